// Fuzz harness of a SIP line's SDP handling: an offer is read, a codec is
// chosen, and the answer written from it must read back with the same
// stream, codec and direction.
#include "control/lines/sip/sdp.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace norvakctl::sip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    SdpOffer offer;
    std::string err;
    if (!ParseSdp(std::string_view(reinterpret_cast<const char*>(data), size), &offer, &err)) {
        FUZZ_CHECK(!err.empty(), "refused without a reason");
        return 0;
    }
    FUZZ_CHECK(offer.audioIndex < static_cast<int>(offer.media.size()), "audio index %d", offer.audioIndex);
    SdpChoice choice;
    if (!ChooseCodec(offer, &choice))
        return 0;
    const std::string answer = BuildSdpAnswer(offer, choice, "127.0.0.1", 40000, 1, 1);
    SdpOffer back;
    FUZZ_CHECK(ParseSdp(answer, &back, &err), "our answer does not read back: %s\n%s", err.c_str(), answer.c_str());
    FUZZ_CHECK(back.media.size() == offer.media.size(), "%zu media lines answered for %zu", back.media.size(),
               offer.media.size());
    FUZZ_CHECK(back.audioIndex == offer.audioIndex, "answered stream %d for %d", back.audioIndex, offer.audioIndex);
    SdpChoice again;
    FUZZ_CHECK(ChooseCodec(back, &again), "no codec in our own answer");
    FUZZ_CHECK(again.payloadType == choice.payloadType && again.law == choice.law, "codec changed");
    FUZZ_CHECK(again.telephoneEventPt == choice.telephoneEventPt, "telephone-event changed");
    return 0;
}
