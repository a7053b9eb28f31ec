/*
 * Feeds hand-built SIP messages, as raw bytes, to the request check and to the function that names
 * the caller; no socket or running line is involved. Invite() starts from an acceptable request
 * and varies it, so a table row states just its deviation and the result expected. Check() reduces
 * a verdict to its number: 0 for acceptable, a SIP status for a refusal, negative for bytes that
 * are no request. The caller table reuses Invite() but compares text instead.
 */
#include "control/lines/sip/sipcheck.h"

#include <gtest/gtest.h>

#include <string>

namespace norvakctl::sip {
namespace {

// A well-formed INVITE with one header replaced, removed or added.
std::string Invite(const std::string& drop = "", const std::string& add = "", const std::string& body = "")
{
    const char* headers[] = {
        "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK1234",
        "Max-Forwards: 70",
        "From: <sip:caller@127.0.0.1>;tag=abc",
        "To: <sip:line1@127.0.0.1>",
        "Call-ID: 42@127.0.0.1",
        "CSeq: 1 INVITE",
        "Contact: <sip:caller@127.0.0.1:5070>",
    };
    std::string m = "INVITE sip:line1@127.0.0.1 SIP/2.0\r\n";
    // The drop is a case-sensitive prefix match, so a short prefix such as "C" would remove
    // Call-ID, CSeq and Contact together.
    for (const char* h : headers)
        if (drop.empty() || std::string(h).rfind(drop, 0) != 0)
            m += std::string(h) + "\r\n";
    // Pasted in unchanged, so each added header must bring its own CRLF.
    m += add;
    if (!body.empty())
        m += "Content-Type: application/sdp\r\n";
    // A length given in add wins, which lets a case announce 10 bytes and send none. Otherwise the
    // real size is written: "v=0\r\n" gives 5.
    if (add.find("Content-Length") == std::string::npos)
        m += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    m += "\r\n" + body;
    return m;
}

int Check(const std::string& m)
{
    return CheckRawRequest(reinterpret_cast<const std::uint8_t*>(m.data()), m.size()).status;
}

TEST(SipCheck, WellFormedRequestsPass)
{
    EXPECT_EQ(Check(Invite()), 0);
    // A lone version line is enough of a body to pass here.
    EXPECT_EQ(Check(Invite("", "", "v=0\r\n")), 0);
    EXPECT_EQ(Check(Invite("", "Require: timer\r\nSession-Expires: 1800\r\n")), 0);
    // There is no Contact here: its absence is accepted for OPTIONS, while an INVITE without one
    // gets 400.
    EXPECT_EQ(Check("OPTIONS sip:line1@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK9\r\n"
                    "From: <sip:a@b>;tag=1\r\nTo: <sip:c@d>\r\nCall-ID: x\r\nCSeq: 5 OPTIONS\r\n"
                    "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n"),
              0);
}

TEST(SipCheck, MissingOrBrokenRequiredHeadersGetTheirStatus)
{
    struct Case {
        const char* what;
        std::string msg;
        int status;
    } cases[] = {
        {"no Via", Invite("Via"), 400},
        {"no From", Invite("From"), 400},
        {"no To", Invite("To"), 400},
        {"no Call-ID", Invite("Call-ID"), 400},
        {"no CSeq", Invite("CSeq"), 400},
        {"CSeq of another method", Invite("CSeq", "CSeq: 1 BYE\r\n"), 400},
        {"no Contact on INVITE", Invite("Contact"), 400},
        {"Max-Forwards 0", Invite("Max-Forwards", "Max-Forwards: 0\r\n"), 483},
        {"Max-Forwards not a number", Invite("Max-Forwards", "Max-Forwards: lots\r\n"), 400},
        {"Content-Length longer than body", Invite("", "Content-Length: 10\r\n"), 400},
        {"body that is not SDP", Invite("", "Content-Type: text/plain\r\nContent-Length: 2\r\n") + "hi", 415},
        {"unsupported Require", Invite("", "Require: 100rel, foo\r\n"), 420},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Check(c.msg), c.status) << c.what << "\n" << c.msg;
    // Check() drops everything but the status, so the verdict is fetched again. Index 11 is the
    // Require row, the last one; inserting a row before it means changing the index.
    auto v = CheckRawRequest(reinterpret_cast<const std::uint8_t*>(cases[11].msg.data()), cases[11].msg.size());
    EXPECT_EQ(v.unsupported, "100rel, foo");
}

TEST(SipCheck, GarbageAndResponsesAreNotRequests)
{
    EXPECT_EQ(Check(""), -1);
    EXPECT_EQ(Check("\x01\x02\x03 hello"), -1);
    // A response is told apart from garbage by -2 instead of -1.
    EXPECT_EQ(Check("SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 1.2.3.4;branch=z9hG4bK1\r\n\r\n"), -2);
}

} // namespace
} // namespace norvakctl::sip

namespace norvakctl::sip {
namespace {

// Who calls: From's display name and user; P-Asserted-Identity only when
// the peer's assertions are trusted.
TEST(SipCaller, FromAndAssertedIdentity)
{
    const struct {
        const char* name;
        std::string from;  // the From header's value before ";tag="
        std::string extra; // more headers
        bool trusted;
        // The form is "name <user>", with escapes in both parts decoded (%2B becomes +). The user
        // stands alone when there is no name or the name equals it, and without a user the result
        // is empty.
        std::string caller;
    } cases[] = {
        {"user only", "<sip:1133334444@gw.example.com>", "", false, "1133334444"},
        {"quoted name", "\"Ana Souza\" <sip:1133334444@gw.example.com>", "", false, "Ana Souza <1133334444>"},
        {"bare name", "Ana <sip:ana@example.com>", "", false, "Ana <ana>"},
        {"escapes in the name", "\"Jo\\\"a\\\\o\" <sip:joao@example.com>", "", false, "Jo\"a\\o <joao>"},
        {"escaped user", "<sip:%2B5511999990000@gw>", "", false, "+5511999990000"},
        {"name is the number", "\"1133334444\" <sip:1133334444@gw>", "", false, "1133334444"},
        {"no user", "<sip:gw.example.com>", "", false, ""},
        {"asserted, untrusted peer", "<sip:anonymous@anonymous.invalid>",
         "P-Asserted-Identity: \"Real Name\" <sip:+5511888887777@pbx>\r\n", false, "anonymous"},
        {"asserted, trusted peer", "<sip:anonymous@anonymous.invalid>",
         "P-Asserted-Identity: \"Real Name\" <sip:+5511888887777@pbx>\r\n", true, "Real Name <+5511888887777>"},
        {"asserted tel: URI", "<sip:anonymous@anonymous.invalid>", "P-Asserted-Identity: <tel:+5511888887777>\r\n",
         true, "+5511888887777"},
        {"trusted, nothing asserted", "\"Ana\" <sip:ana@example.com>", "", true, "Ana <ana>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The replacement From lands after the other fixed headers, so the lookup can't depend on
        // header order.
        std::string m = Invite("From:", "From: " + c.from + ";tag=abc\r\n" + c.extra);
        EXPECT_EQ(RawInviteCaller(reinterpret_cast<const std::uint8_t*>(m.data()), m.size(), c.trusted), c.caller);
    }
}

} // namespace
} // namespace norvakctl::sip
