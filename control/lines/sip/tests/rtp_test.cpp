/*
 * Checks the RTP reader and writer and the RTCP builder on packets laid out byte by byte: a header
 * must survive writing and reading, optional parts must be stripped, and lengths that overrun the
 * datagram must be refused.
 */
#include "control/lines/sip/rtp.h"

#include <gtest/gtest.h>

namespace norvakctl::sip {
namespace {

// A 12-byte header with zero sequence, timestamp and SSRC, then rest. pt fills the whole second
// byte, marker bit included, which lets a case pass 200 for RTCP.
std::vector<std::uint8_t> Packet(std::uint8_t b0, int pt, std::vector<std::uint8_t> rest)
{
    std::vector<std::uint8_t> p(12, 0);
    p[0] = b0;
    p[1] = static_cast<std::uint8_t>(pt);
    p.insert(p.end(), rest.begin(), rest.end());
    return p;
}

TEST(Rtp, HeaderWrittenThenRead)
{
    std::vector<std::uint8_t> d(12 + 160, 0x55);
    WriteRtpHeader(d.data(), true, 8, 0xBEEF, 0x01020304, 0xCAFEF00D);
    RtpPacket p;
    ASSERT_TRUE(ParseRtp(d, &p));
    EXPECT_TRUE(p.marker);
    EXPECT_EQ(p.payloadType, 8);
    EXPECT_EQ(p.sequence, 0xBEEF);
    EXPECT_EQ(p.timestamp, 0x01020304u);
    EXPECT_EQ(p.ssrc, 0xCAFEF00Du);
    EXPECT_EQ(p.payload.size(), 160u);
    // The payload is a view into the datagram, not a copy, so d must outlive p.
    EXPECT_EQ(p.payload.data(), d.data() + 12);
}

TEST(Rtp, CsrcExtensionAndPaddingAreTakenOff)
{
    // 2 CSRCs, an extension of 1 word, 3 bytes of payload and 2 of padding.
    auto d = Packet(0x80 | 0x20 | 0x10 | 2, 0,
                    {0, 0, 0, 1, 0, 0, 0, 2, 0xBE, 0xDE, 0, 1, 9, 9, 9, 9, 7, 7, 7, 0, 2});
    // Of 33 bytes, 12 + 8 + 4 + 4 = 28 come before the payload and 2 after it, which leaves 3.
    RtpPacket p;
    ASSERT_TRUE(ParseRtp(d, &p));
    ASSERT_EQ(p.payload.size(), 3u);
    EXPECT_EQ(p.payload[0], 7);
}

TEST(Rtp, MalformedDatagramsAreRefused)
{
    struct Case {
        const char* what;
        std::vector<std::uint8_t> d;
    } cases[] = {
        {"short", std::vector<std::uint8_t>(11, 0x80)},
        {"version 1", Packet(0x40, 0, {1})},
        {"csrc past end", Packet(0x80 | 15, 0, {1, 2, 3})},
        {"extension past end", Packet(0x90, 0, {0xBE, 0xDE, 0, 9})},
        {"padding longer than payload", Packet(0xA0, 0, {1, 50})},
        {"zero padding", Packet(0xA0, 0, {1, 0})},
        {"rtcp sender report", Packet(0x80, 200, {})},
    };
    for (const auto& c : cases) {
        RtpPacket p;
        EXPECT_FALSE(ParseRtp(c.d, &p)) << c.what;
    }
}

TEST(Rtcp, ReportsAreWellFormedCompounds)
{
    RtcpReport r;
    r.ssrc = 7;
    EXPECT_TRUE(IsRtcp(BuildRtcp(r, "line1@pelmora", false))); // RR, no blocks
    r.packetsSent = 100;
    r.octetsSent = 16000;
    r.remoteSsrc = 9;
    r.cumulativeLost = -3;
    auto sr = BuildRtcp(r, "x", true);
    EXPECT_TRUE(IsRtcp(sr));
    EXPECT_EQ(sr[1], 200);                 // SR first
    EXPECT_EQ(sr[0] & 0x1F, 1);            // one report block
    EXPECT_EQ(sr.size() % 4, 0u);
    // The BYE is 8 bytes, header word and SSRC, so its type byte is the seventh from the end.
    EXPECT_EQ(sr[sr.size() - 7], 203);     // BYE last
    auto broken = sr;
    // The length field counts 32-bit words less one: 40 claims 164 bytes.
    broken[3] = 40; // first length past the end
    EXPECT_FALSE(IsRtcp(broken));
    EXPECT_FALSE(IsRtcp(std::vector<std::uint8_t>(4, 0x80)));
}

} // namespace
} // namespace norvakctl::sip
