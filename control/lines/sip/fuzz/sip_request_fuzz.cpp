// Fuzz harness of the checks a SIP line makes on a request before libre
// acts on it: any datagram, parsed by libre then checked; and who calls, as
// the line reads it from From and P-Asserted-Identity, kept as the board
// keeps it (text only, at most 64 characters).
#include "control/lines/sip/sipcheck.h"
#include "control/media/caller.h"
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
    for (bool trusted : {false, true}) {
        const std::string caller = norvakctl::CallerText(norvakctl::sip::RawInviteCaller(data, size, trusted));
        FUZZ_CHECK(norvakctl::Utf8Length(caller) <= norvakctl::kMaxCallerChars, "caller of %zu characters",
                   norvakctl::Utf8Length(caller));
        for (unsigned char c : caller)
            FUZZ_CHECK(c >= 0x20 && c != 0x7F, "control byte 0x%02X in the caller", c);
        FUZZ_CHECK(norvakctl::CallerText(caller) == caller, "the caller's text is not kept as it is");
    }
    return 0;
}
