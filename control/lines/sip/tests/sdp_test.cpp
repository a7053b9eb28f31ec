/*
 * Checks the SDP side of a call in its three steps: ParseSdp reads the offer, ChooseCodec picks a
 * G.711 format, the direction and the remote address from it, and BuildSdpAnswer writes the reply.
 * The offers are literal text, so each expectation can be checked against the lines above it. Bad
 * offers may fail at either of the first two steps, and the tests tell which.
 */
#include "control/lines/sip/sdp.h"

#include <gtest/gtest.h>

namespace norvakctl::sip {
namespace {

// Formats 0 and 8 have no rtpmap on purpose: they are static payload types, and the parser must
// know them without one.
const char* kBaresipLikeOffer =
    "v=0\r\n"
    "o=- 123 456 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 10000 RTP/AVP 9 0 8 101\r\n"
    "a=rtpmap:9 G722/8000\r\n"
    "a=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n"
    "a=ptime:20\r\n"
    "a=sendrecv\r\n";

TEST(Sdp, OfferIsReadAndTheFirstG711FormatChosen)
{
    SdpOffer o;
    std::string err;
    ASSERT_TRUE(ParseSdp(kBaresipLikeOffer, &o, &err)) << err;
    ASSERT_EQ(o.audioIndex, 0);
    EXPECT_EQ(o.media[0].port, 10000);
    // The audio section has no c= line of its own, so this address comes from the session level.
    EXPECT_EQ(o.media[0].address, "127.0.0.1");
    EXPECT_EQ(o.media[0].ptimeMs, 20);
    SdpChoice c;
    ASSERT_TRUE(ChooseCodec(o, &c));
    EXPECT_EQ(c.law, G711Law::Ulaw); // G722 first, but we take the first G.711
    EXPECT_EQ(c.payloadType, 0);
    EXPECT_EQ(c.telephoneEventPt, 101);
    EXPECT_EQ(c.ours, MediaDirection::SendRecv);
    EXPECT_TRUE(c.sendAudio);
    EXPECT_EQ(c.remotePort, 10000);
}

// An answer must keep one m= line for each of the offer's, in the same order; a refused stream
// stays in it with port 0.
TEST(Sdp, AnswerHoldsOnlyTheChosenCodecAndRefusesOtherStreams)
{
    std::string offer = std::string(kBaresipLikeOffer) + "m=video 10002 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n";
    // PCMA first this time.
    offer.replace(offer.find("9 0 8 101"), 9, "8 0 101 9");
    SdpOffer o;
    ASSERT_TRUE(ParseSdp(offer, &o, nullptr));
    SdpChoice c;
    ASSERT_TRUE(ChooseCodec(o, &c));
    EXPECT_EQ(c.law, G711Law::Alaw);
    const std::string a = BuildSdpAnswer(o, c, "127.0.0.2", 20000, 1, 2);
    // Of the offered 8 0 101 9 only PCMA and the telephone events remain, with our port in place
    // of the caller's.
    EXPECT_NE(a.find("m=audio 20000 RTP/AVP 8 101\r\n"), std::string::npos) << a;
    EXPECT_NE(a.find("a=rtpmap:8 PCMA/8000\r\n"), std::string::npos);
    EXPECT_EQ(a.find("PCMU"), std::string::npos);
    EXPECT_NE(a.find("m=video 0 RTP/AVP 96\r\n"), std::string::npos);
    EXPECT_NE(a.find("c=IN IP4 127.0.0.2\r\n"), std::string::npos);
    // The answer is itself an SDP we read back.
    SdpOffer back;
    ASSERT_TRUE(ParseSdp(a, &back, nullptr));
    EXPECT_EQ(back.media.size(), 2u);
    // Formats 8 and 101.
    EXPECT_EQ(back.media[0].formats.size(), 2u);
}

TEST(Sdp, HoldAndDirectionsAreAnsweredInKind)
{
    struct Case {
        const char* what;
        const char* conn;
        const char* attr;
        MediaDirection ours;
        bool send;
    } cases[] = {
        {"sendonly hold", "127.0.0.1", "a=sendonly\r\n", MediaDirection::RecvOnly, false},
        {"old-style hold", "0.0.0.0", "", MediaDirection::RecvOnly, false},
        {"inactive", "127.0.0.1", "a=inactive\r\n", MediaDirection::Inactive, false},
        {"recvonly", "127.0.0.1", "a=recvonly\r\n", MediaDirection::SendOnly, true},
        {"resumed", "127.0.0.9", "a=sendrecv\r\n", MediaDirection::SendRecv, true},
    };
    for (const auto& k : cases) {
        std::string text = std::string("v=0\r\no=- 1 1 IN IP4 x\r\ns=-\r\nc=IN IP4 ") + k.conn +
                           "\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0\r\n" + k.attr;
        SdpOffer o;
        ASSERT_TRUE(ParseSdp(text, &o, nullptr)) << k.what;
        SdpChoice c;
        ASSERT_TRUE(ChooseCodec(o, &c)) << k.what;
        EXPECT_EQ(c.ours, k.ours) << k.what;
        EXPECT_EQ(c.sendAudio, k.send) << k.what;
        EXPECT_EQ(c.remoteAddress, k.conn) << k.what;
    }
}

// parses tells which step must refuse the offer. False: ParseSdp fails on the text itself, for
// instance port 70000 (above 65535) or payload type 300 (above 127). True: the text is sound SDP,
// but ChooseCodec finds no stream it can use.
TEST(Sdp, MalformedOrUnusableOffersAreRefused)
{
    struct Case {
        const char* what;
        std::string text;
        bool parses;
    } cases[] = {
        {"empty", "", false},
        {"no version", "o=- 1 1 IN IP4 1.2.3.4\r\n", false},
        {"garbage line", "v=0\r\nhello\r\n", false},
        {"port too big", "v=0\r\nc=IN IP4 1.2.3.4\r\nm=audio 70000 RTP/AVP 0\r\n", false},
        {"payload type too big", "v=0\r\nc=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP 300\r\n", false},
        {"bad connection", "v=0\r\nc=IN IP4 1.2.3.4;rm -rf\r\nm=audio 4000 RTP/AVP 0\r\n", false},
        {"bad rtpmap", "v=0\r\nc=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP 96\r\na=rtpmap:96\r\n", false},
        {"too large", "v=0\r\n" + std::string(kMaxSdpBytes, 'x'), false},
        {"no G.711", "v=0\r\nc=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP 9\r\n", true},
        {"no address", "v=0\r\nm=audio 4000 RTP/AVP 0\r\n", true},
        {"secure profile only", "v=0\r\nc=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/SAVP 0\r\n", true},
        {"PCMU at 16 kHz", "v=0\r\nc=IN IP4 1.2.3.4\r\nm=audio 4000 RTP/AVP 96\r\na=rtpmap:96 PCMU/16000\r\n", true},
    };
    for (const auto& k : cases) {
        SdpOffer o;
        std::string err;
        const bool parsed = ParseSdp(k.text, &o, &err);
        EXPECT_EQ(parsed, k.parses) << k.what;
        if (parsed) {
            SdpChoice c;
            // PCMU at 16 kHz ends here too: the encoding name alone is not enough, the clock rate
            // must fit as well.
            EXPECT_FALSE(ChooseCodec(o, &c)) << k.what;
        } else {
            // A refusal must come with a reason in err.
            EXPECT_FALSE(err.empty()) << k.what;
        }
    }
}

} // namespace
} // namespace norvakctl::sip
