/*
 * Judges a decoded SIP request before it is acted on and works out the caller text of an INVITE.
 * CheckRequest runs its tests in a fixed order and the first that fails decides the status and
 * reason; unsupported Require tags are gathered last. InviteCaller picks the identity to show and
 * passes its name and user through FormatSipCaller. The two Raw functions decode a plain byte
 * buffer with libre first and then use the same code, so both ways in give the same results.
 */
#include "control/lines/sip/sipcheck.h"

#include "control/lines/sip/libre.h"

#include <charconv>
#include <string_view>

namespace norvakctl::sip {

namespace {

// A pl is a pointer and length into the message buffer, not a terminated string, so the view is
// good only while the message lives. A null pointer becomes an empty view.
std::string_view View(const struct pl& p) { return p.p ? std::string_view(p.p, p.l) : std::string_view{}; }

// Folds ASCII letters by hand, which keeps the result independent of the process locale.
bool EqualNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

bool ToNumber(std::string_view s, long* out)
{
    s = Trim(s);
    // Nine digits at most, so the value fits even a 32-bit long (999999999 is below 2^31). A
    // negative number is refused further down, as from_chars accepts a minus sign.
    if (s.empty() || s.size() > 9)
        return false;
    long v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < 0)
        return false;
    *out = v;
    return true;
}

RequestVerdict Bad(int status, std::string reason)
{
    RequestVerdict v;
    v.status = status;
    v.reason = std::move(reason);
    return v;
}

// Option tags of Require that we honour.
bool Supported(std::string_view tag) { return EqualNoCase(tag, "timer"); }

} // namespace

// The header tests come in pairs: sip_msg_hdr tells whether the header is there, the length of a
// decoded field whether libre could make sense of it. Either failure gives the same 400.
RequestVerdict CheckRequest(const struct sip_msg* msg)
{
    if (!msg || !msg->req)
        return Bad(400, "Bad Request");
    if (!sip_msg_hdr(msg, SIP_HDR_VIA) || msg->via.sentby.l == 0 || msg->via.tp == SIP_TRANSP_NONE)
        return Bad(400, "Missing or Malformed Via");
    if (!sip_msg_hdr(msg, SIP_HDR_FROM) || msg->from.auri.l == 0)
        return Bad(400, "Missing or Malformed From");
    if (!sip_msg_hdr(msg, SIP_HDR_TO) || msg->to.auri.l == 0)
        return Bad(400, "Missing or Malformed To");
    if (msg->callid.l == 0 || Trim(View(msg->callid)).empty())
        return Bad(400, "Missing Call-ID");
    if (!sip_msg_hdr(msg, SIP_HDR_CSEQ) || msg->cseq.met.l == 0)
        return Bad(400, "Missing or Malformed CSeq");
    const std::string_view method = View(msg->met);
    // Compared with case, since SIP methods are case-sensitive.
    if (View(msg->cseq.met) != method)
        return Bad(400, "CSeq Method Does Not Match");
    if (sip_msg_hdr(msg, SIP_HDR_MAX_FORWARDS)) {
        long hops = 0;
        if (!ToNumber(View(msg->maxfwd), &hops))
            return Bad(400, "Malformed Max-Forwards");
        // ACK and CANCEL are let through with zero hops: an ACK never gets a response, and a
        // CANCEL has to reach the INVITE it belongs to.
        if (hops == 0 && method != "ACK" && method != "CANCEL")
            return Bad(483, "Too Many Hops");
    }
    // Bytes between the buffer's position and its end, which is the body once the header has been
    // decoded. A Content-Length of 142 with 140 bytes left is refused below; when the header is
    // absent, no length is compared.
    const std::size_t body = msg->mb ? mbuf_get_left(msg->mb) : 0;
    if (sip_msg_hdr(msg, SIP_HDR_CONTENT_LENGTH)) {
        long length = 0;
        if (!ToNumber(View(msg->clen), &length) || static_cast<std::size_t>(length) != body)
            return Bad(400, "Content-Length Does Not Match The Body");
    }
    if (method == "INVITE") {
        const struct sip_hdr* contact = sip_msg_hdr(msg, SIP_HDR_CONTACT);
        if (!contact || Trim(View(contact->val)).empty())
            return Bad(400, "Missing Contact");
        struct sip_addr addr {};
        // Decoded only to see that it parses; addr isn't used afterwards.
        if (sip_addr_decode(&addr, &contact->val))
            return Bad(400, "Malformed Contact");
        // The type matters only when there is a body: an INVITE without one carries no offer and
        // passes.
        if (body > 0 && !msg_ctype_cmp(&msg->ctyp, "application", "sdp"))
            return Bad(415, "Unsupported Media Type");
    }
    // Require: every option tag must be one we support.
    RequestVerdict verdict;
    // Walks the whole header list because Require may appear several times, each with a
    // comma-separated list. "timer, 100rel" skips timer, collects 100rel and ends as 420 with
    // "100rel" in unsupported.
    struct le* le = list_head(&msg->hdrl);
    for (; le; le = le->next) {
        const auto* h = static_cast<const struct sip_hdr*>(le->data);
        if (h->id != SIP_HDR_REQUIRE)
            continue;
        std::string_view v = View(h->val);
        while (!v.empty()) {
            auto comma = v.find(',');
            std::string_view tag = Trim(v.substr(0, comma));
            v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
            if (!tag.empty() && !Supported(tag)) {
                if (!verdict.unsupported.empty())
                    verdict.unsupported += ", ";
                verdict.unsupported += std::string(tag);
            }
        }
    }
    // ACK and CANCEL can't be refused for an extension, so for them the collected tags are cleared
    // and the verdict stays a pass.
    if (!verdict.unsupported.empty() && method != "ACK" && method != "CANCEL") {
        verdict.status = 420;
        verdict.reason = "Bad Extension";
    } else {
        verdict.unsupported.clear();
    }
    return verdict;
}

// Builds "name <number>" when both parts exist and differ, for example "Reception <100>". If they
// are equal or one is empty, a single text is returned, which is empty when both are.
std::string FormatSipCaller(std::string_view display, std::string_view user)
{
    display = Trim(display);
    // libre gives a quoted name without its quotes; the escapes are undone
    // here (a name that is a token holds no backslash).
    if (display.size() >= 2 && display.front() == '"' && display.back() == '"')
        display = display.substr(1, display.size() - 2);
    std::string name;
    for (std::size_t i = 0; i < display.size(); ++i) {
        // Drops the backslash and keeps the character after it; a lone backslash at the end has
        // nothing to escape and stays.
        if (display[i] == '\\' && i + 1 < display.size())
            ++i;
        name.push_back(display[i]);
    }
    std::string number;
    for (std::size_t i = 0; i < user.size(); ++i) {
        auto hex = [](char c) {
            return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        };
        // Undoes URI escapes: "%2B15" becomes "+15". A percent sign without two hex digits after
        // it, as in "5%2", is copied as it stands.
        if (user[i] == '%' && i + 2 < user.size() && hex(user[i + 1]) >= 0 && hex(user[i + 2]) >= 0) {
            number.push_back(static_cast<char>(hex(user[i + 1]) * 16 + hex(user[i + 2])));
            i += 2;
        } else {
            number.push_back(user[i]);
        }
    }
    if (!name.empty() && !number.empty() && name != number)
        return name + " <" + number + ">";
    return name.empty() ? number : name;
}

namespace {

// Who an address names: its display name and user (a tel: URI's number).
std::string AddressCaller(const struct pl& dname, const struct uri& uri)
{
    // The host is taken as the number for tel: only; a sip: URI without a user yields no number,
    // so its host is never shown as one.
    std::string_view user = View(uri.user);
    if (user.empty() && EqualNoCase(View(uri.scheme), "tel"))
        user = View(uri.host);
    return FormatSipCaller(View(dname), user);
}

} // namespace

// An asserted identity is used only when the caller of this function vouches for the peer. If that
// header is absent, can't be decoded or names nobody, the From header decides.
std::string InviteCaller(const struct sip_msg* msg, bool trustIdentity)
{
    if (!msg)
        return {};
    if (trustIdentity)
        if (const struct sip_hdr* pai = sip_msg_hdr(msg, SIP_HDR_P_ASSERTED_IDENTITY)) {
            struct sip_addr addr;
            if (sip_addr_decode(&addr, &pai->val) == 0) {
                std::string who = AddressCaller(addr.dname, addr.uri);
                if (!who.empty())
                    return who;
            }
        }
    return AddressCaller(msg->from.dname, msg->from.uri);
}

std::string RawInviteCaller(const std::uint8_t* data, std::size_t size, bool trustIdentity)
{
    struct mbuf* mb = mbuf_alloc(size + 1);
    if (!mb)
        return {};
    mbuf_write_mem(mb, data, size);
    // Writing moved the position to the end; decoding starts at the position, so it has to go back
    // to 0.
    mbuf_set_pos(mb, 0);
    struct sip_msg* msg = nullptr;
    std::string who;
    if (sip_msg_decode(&msg, mb) == 0 && msg && msg->req)
        who = InviteCaller(msg, trustIdentity);
    // mem_deref accepts null, so this also covers a failed decode. The result is a string of its
    // own and outlives the message.
    mem_deref(msg);
    mem_deref(mb);
    return who;
}

// Negative statuses mark input that never reached CheckRequest (-1 no memory or unparsable, -2 a
// response), so they can't be mistaken for a SIP status code.
RequestVerdict CheckRawRequest(const std::uint8_t* data, std::size_t size)
{
    struct mbuf* mb = mbuf_alloc(size + 1);
    if (!mb)
        return Bad(-1, "no memory");
    mbuf_write_mem(mb, data, size);
    mbuf_set_pos(mb, 0);
    struct sip_msg* msg = nullptr;
    RequestVerdict v;
    if (sip_msg_decode(&msg, mb) != 0 || !msg) {
        v = Bad(-1, "unparsable");
    } else if (!msg->req) {
        v = Bad(-2, "response");
    } else {
        v = CheckRequest(msg);
    }
    mem_deref(msg);
    mem_deref(mb);
    return v;
}

} // namespace norvakctl::sip
