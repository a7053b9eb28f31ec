// Fuzz harness of a SIP line's incoming media: any datagram as RTP or RTCP;
// RTP payloads go through G.711 into the jitter buffer, which must keep
// giving whole frames.
#include "control/dsp/audioformat.h"
#include "control/lines/sip/g711.h"
#include "control/lines/sip/jitterbuffer.h"
#include "control/lines/sip/rtp.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

using namespace norvakctl::sip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The input is a run of datagrams, each prefixed by its length byte.
    JitterBuffer jb;
    std::vector<std::int16_t> pcm, frame(norvakctl::kFrameSamples);
    std::size_t at = 0;
    std::int64_t now = 0;
    while (at < size) {
        const std::size_t len = data[at++];
        if (len > size - at)
            break;
        std::span<const std::uint8_t> d(data + at, len);
        at += len;
        IsRtcp(d);
        RtpPacket p;
        if (!ParseRtp(d, &p))
            continue;
        FUZZ_CHECK(p.payload.data() >= d.data() && p.payload.data() + p.payload.size() <= d.data() + d.size(),
                   "payload outside the datagram");
        pcm.resize(p.payload.size());
        G711Decode(p.payloadType == 8 ? G711Law::Alaw : G711Law::Ulaw, p.payload, pcm.data());
        jb.Put(p.timestamp, pcm, now);
        now += 20'000'000;
        jb.Get(frame.data());
        FUZZ_CHECK(jb.BufferedSamples() <= JitterBuffer::kRing, "buffered %d", jb.BufferedSamples());
        FUZZ_CHECK(jb.CurrentDelayFrames() >= 1 && jb.CurrentDelayFrames() <= 10, "delay %d",
                   jb.CurrentDelayFrames());
    }
    return 0;
}
