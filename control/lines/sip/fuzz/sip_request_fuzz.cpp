// Fuzz harness of the checks a SIP line makes on a request before libre
// acts on it: any datagram, parsed by libre then checked.
#include "control/lines/sip/sipcheck.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto v = norvakctl::sip::CheckRawRequest(data, size);
    FUZZ_CHECK(v.status == -2 || v.status == -1 || v.status == 0 || (v.status >= 400 && v.status < 500),
               "status %d", v.status);
    FUZZ_CHECK(v.status <= 0 || !v.reason.empty(), "status %d without a reason", v.status);
    FUZZ_CHECK(v.status == 420 || v.unsupported.empty(), "Unsupported without 420");
    return 0;
}
