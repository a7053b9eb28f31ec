/*
 * Turns an offer's text into an answer's text in three steps that share no state beyond what the
 * caller passes along. ParseSdp builds an SdpOffer and marks the usable audio stream by index;
 * ChooseCodec reads that stream and mirrors its direction; BuildSdpAnswer walks the same offer
 * again, so it must get the offer the choice was made from. Parsing and choosing fill a local
 * object and copy it out only on success, so a refused offer leaves the caller's output untouched.
 */
#include "control/lines/sip/sdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace norvakctl::sip {

namespace {

constexpr std::size_t kMaxLines = 256;
constexpr std::size_t kMaxMedia = 16;
constexpr std::size_t kMaxFormats = 64;

// The cast to unsigned char matters: tolower is undefined for negative char values, which bytes
// above 127 would be where char is signed. ChooseCodec compares against lower-case names, so
// "PCMU" and "pcmu" must end up equal.
std::string Lower(std::string_view s)
{
    std::string r(s);
    for (auto& c : r)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// The whole text must be the number: from_chars stops at the first odd character, and the end
// check then refuses "8x". Empty text, a leading blank or plus sign, and values too large for int
// fail too. On failure *out keeps its old value.
bool ToInt(std::string_view s, int lo, int hi, int* out)
{
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Drops empty fields, so doubled blanks do no harm: "audio  4000" gives two fields. The results
// are views into s and must not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep)
{
    std::vector<std::string_view> r;
    std::size_t at = 0;
    while (at <= s.size()) {
        auto next = s.find(sep, at);
        if (next == std::string_view::npos)
            next = s.size();
        if (next > at)
            r.push_back(s.substr(at, next - at));
        at = next + 1;
    }
    return r;
}

// "IN IP4 192.0.2.1" -> address; false when it is not IN IP4/IP6.
bool ParseConnection(std::string_view v, std::string* address)
{
    auto f = Split(v, ' ');
    if (f.size() < 3 || f[0] != "IN" || (f[1] != "IP4" && f[1] != "IP6"))
        return false;
    auto a = f[2];
    if (auto slash = a.find('/'); slash != std::string_view::npos) // multicast TTL
        a = a.substr(0, slash);
    if (a.empty() || a.size() > 64)
        return false;
    // Only hex digits, dots and colons pass, so a host name such as "pbx.example" is refused at
    // its first letter.
    for (char c : a)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.' && c != ':')
            return false;
    *address = std::string(a);
    return true;
}

// Returns a pointer into m.formats, which stays good only until the vector grows. nullptr means
// the payload type was not on the m= line.
SdpFormat* FindFormat(SdpMedia& m, int pt)
{
    for (auto& f : m.formats)
        if (f.payloadType == pt)
            return &f;
    return nullptr;
}

} // namespace

const char* DirectionName(MediaDirection d)
{
    switch (d) {
    case MediaDirection::SendRecv: return "sendrecv";
    case MediaDirection::SendOnly: return "sendonly";
    case MediaDirection::RecvOnly: return "recvonly";
    case MediaDirection::Inactive: return "inactive";
    }
    // Reached only by a value outside the enumerators; it gives the direction SDP assumes when
    // none is stated.
    return "sendrecv";
}

bool ParseSdp(std::string_view text, SdpOffer* out, std::string* error)
{
    // Returns false so that callers can write "return fail(...)"; a null error pointer just drops
    // the reason.
    auto fail = [&](std::string why) {
        if (error)
            *error = std::move(why);
        return false;
    };
    if (text.size() > kMaxSdpBytes)
        return fail("SDP too large");
    SdpOffer offer;
    std::string sessionAddress;
    MediaDirection sessionDirection = MediaDirection::SendRecv;
    bool sawVersion = false;
    std::size_t lines = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(at, end - at);
        // Stepping past the newline also ends the loop: on a last line without one, end is
        // text.size() and at becomes one more.
        at = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        // Blank lines are skipped before this and do not count towards the limit.
        if (++lines > kMaxLines)
            return fail("SDP has too many lines");
        if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0])))
            return fail("SDP line without type");
        const char type = line[0];
        const std::string_view v = line.substr(2);
        // The first line that is not blank must be exactly "v=0". Later v= lines fall through to
        // the default case and are ignored.
        if (!sawVersion) {
            if (type != 'v' || v != "0")
                return fail("SDP does not start with v=0");
            sawVersion = true;
            continue;
        }
        // Null until the first m= line. After that, c= and a= lines belong to the latest media,
        // which is how SDP scopes them. The pointer is taken anew for each line because push_back
        // can move the vector.
        SdpMedia* m = offer.media.empty() ? nullptr : &offer.media.back();
        switch (type) {
        case 'c': {
            std::string a;
            if (!ParseConnection(v, &a))
                return fail("bad c= line");
            (m ? m->address : sessionAddress) = a;
            break;
        }
        case 'm': {
            if (offer.media.size() >= kMaxMedia)
                return fail("SDP has too many media lines");
            auto f = Split(v, ' ');
            if (f.size() < 4)
                return fail("bad m= line");
            SdpMedia nm;
            nm.media = std::string(f[0]);
            auto portText = f[1];
            // "49170/2" gives a port count after the slash; only the base port 49170 is used.
            if (auto slash = portText.find('/'); slash != std::string_view::npos)
                portText = portText.substr(0, slash);
            if (!ToInt(portText, 0, 65535, &nm.port))
                return fail("bad port in m= line");
            nm.proto = std::string(f[2]);
            if (f.size() - 3 > kMaxFormats)
                return fail("too many formats");
            std::string ft;
            for (std::size_t i = 3; i < f.size(); ++i) {
                if (!ft.empty())
                    ft += ' ';
                ft += f[i];
            }
            // Kept for every protocol, since a refused line must still repeat a format in the
            // answer, even where formats stays empty.
            nm.formatText = ft;
            if (nm.proto == "RTP/AVP" || nm.proto == "RTP/AVPF") {
                for (std::size_t i = 3; i < f.size(); ++i) {
                    SdpFormat sf;
                    if (!ToInt(f[i], 0, 127, &sf.payloadType))
                        return fail("bad payload type");
                    // Payload types 0 and 8 have fixed meanings and may come without an rtpmap, so
                    // they are filled in here. A later rtpmap for the same number overwrites this.
                    if (sf.payloadType == 0) {
                        sf.encoding = "pcmu";
                        sf.clockRateHz = 8000;
                    } else if (sf.payloadType == 8) {
                        sf.encoding = "pcma";
                        sf.clockRateHz = 8000;
                    }
                    // A repeated number is stored once: "0 0 8" gives formats 0 and 8, while
                    // formatText keeps all three.
                    if (!FindFormat(nm, sf.payloadType))
                        nm.formats.push_back(sf);
                }
            }
            // The session's direction is copied now, so a session-level a=sendonly reaches media
            // that follow it, and each media's own attribute can still override it.
            nm.direction = sessionDirection;
            offer.media.push_back(std::move(nm));
            break;
        }
        case 'a': {
            auto colon = v.find(':');
            const std::string_view name = v.substr(0, colon);
            const std::string_view value = colon == std::string_view::npos ? std::string_view{} : v.substr(colon + 1);
            MediaDirection* dir = m ? &m->direction : &sessionDirection;
            if (name == "sendrecv")
                *dir = MediaDirection::SendRecv;
            else if (name == "sendonly")
                *dir = MediaDirection::SendOnly;
            else if (name == "recvonly")
                *dir = MediaDirection::RecvOnly;
            else if (name == "inactive")
                *dir = MediaDirection::Inactive;
            else if (m && name == "rtpmap") {
                // "<pt> <encoding>/<rate>[/<channels>]"
                auto sp = value.find(' ');
                int pt = 0;
                if (sp == std::string_view::npos || !ToInt(value.substr(0, sp), 0, 127, &pt))
                    return fail("bad rtpmap");
                auto enc = Split(value.substr(sp + 1), '/');
                int rate = 0;
                if (enc.size() < 2 || !ToInt(enc[1], 1, 1000000, &rate))
                    return fail("bad rtpmap");
                // "101 telephone-event/8000" names format 101 if the m= line listed it; a mapping
                // for an unlisted number is ignored. A malformed rtpmap, however, fails the whole
                // offer.
                if (SdpFormat* sf = FindFormat(*m, pt)) {
                    sf->encoding = Lower(enc[0]);
                    sf->clockRateHz = rate;
                }
            } else if (m && name == "ptime") {
                int ms = 0;
                // An unreadable or out-of-range ptime is ignored rather than refused, leaving
                // ptimeMs at 0.
                if (ToInt(value, 1, 1000, &ms))
                    m->ptimeMs = ms;
            }
            break;
        }
        default:
            break; // o, s, t, b, k, i, u, e, p, z, r: not needed to answer
        }
    }
    if (!sawVersion)
        return fail("empty SDP");
    // Done after the loop because a media's own c= line comes after its m= line; only then is it
    // known whether the session address is needed. The first match wins, and audio with port 0 is
    // passed over because the offerer has it switched off.
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        auto& m = offer.media[i];
        if (m.address.empty())
            m.address = sessionAddress;
        if (offer.audioIndex < 0 && m.media == "audio" && m.port > 0 && !m.address.empty() &&
            (m.proto == "RTP/AVP" || m.proto == "RTP/AVPF"))
            offer.audioIndex = static_cast<int>(i);
    }
    *out = std::move(offer);
    return true;
}

bool ChooseCodec(const SdpOffer& offer, SdpChoice* out)
{
    if (offer.audioIndex < 0)
        return false;
    const SdpMedia& m = offer.media[static_cast<std::size_t>(offer.audioIndex)];
    SdpChoice c;
    bool found = false;
    // The offer's order is its preference, so the first match is kept. With formats "8 0 101" and
    // 101 mapped to telephone-event/8000, the result is A-law, payload type 8, and events on 101.
    // An event format may come before the codec, so the loop runs to the end.
    for (const auto& f : m.formats) {
        if (f.clockRateHz != 8000)
            continue;
        if (!found && (f.encoding == "pcmu" || f.encoding == "pcma")) {
            c.law = f.encoding == "pcmu" ? G711Law::Ulaw : G711Law::Alaw;
            c.payloadType = f.payloadType;
            found = true;
        } else if (c.telephoneEventPt < 0 && f.encoding == "telephone-event") {
            c.telephoneEventPt = f.payloadType;
        }
    }
    if (!found)
        return false;
    c.remoteAddress = m.address;
    c.remotePort = m.port;
    const bool nullAddress = m.address == "0.0.0.0" || m.address == "::";
    switch (m.direction) {
    case MediaDirection::SendRecv: c.ours = nullAddress ? MediaDirection::RecvOnly : MediaDirection::SendRecv; break;
    case MediaDirection::SendOnly: c.ours = MediaDirection::RecvOnly; break;
    case MediaDirection::RecvOnly: c.ours = MediaDirection::SendOnly; break;
    case MediaDirection::Inactive: c.ours = MediaDirection::Inactive; break;
    }
    // The address is tested again because a recvonly offer with a null address still gives ours =
    // SendOnly, yet nothing may be sent.
    c.sendAudio = !nullAddress && (c.ours == MediaDirection::SendRecv || c.ours == MediaDirection::SendOnly);
    *out = c;
    return true;
}

// Expects a choice that ChooseCodec filled from this offer. With audioIndex -1 every media line is
// refused. Under RFC 3264 the caller raises sessionVersion when the description changes.
std::string BuildSdpAnswer(const SdpOffer& offer, const SdpChoice& choice, const std::string& localAddress,
                           int localPort, std::uint64_t sessionId, std::uint64_t sessionVersion)
{
    // Only IPv6 addresses contain a colon, so this picks the address family for both the o= and c=
    // lines.
    const bool v6 = localAddress.find(':') != std::string::npos;
    const std::string ipv = v6 ? "IP6" : "IP4";
    std::string s;
    s.reserve(256);
    s += "v=0\r\n";
    s += "o=- " + std::to_string(sessionId) + " " + std::to_string(sessionVersion) + " IN " + ipv + " " +
         localAddress + "\r\n";
    s += "s=-\r\n";
    s += "c=IN " + ipv + " " + localAddress + "\r\n";
    s += "t=0 0\r\n";
    // One m= line is written per offered line, in order, because the peer matches answers to
    // offers by position.
    for (std::size_t i = 0; i < offer.media.size(); ++i) {
        const SdpMedia& m = offer.media[i];
        if (static_cast<int>(i) != offer.audioIndex) {
            // Refused: port 0, the offer's first format kept for syntax.
            auto first = m.formatText.substr(0, m.formatText.find(' '));
            // The "0" stands in only when formatText is empty, which ParseSdp never produces, as
            // it demands at least one format.
            s += "m=" + m.media + " 0 " + m.proto + " " + (first.empty() ? std::string("0") : first) + "\r\n";
            continue;
        }
        const char* name = choice.law == G711Law::Ulaw ? "PCMU" : "PCMA";
        s += "m=audio " + std::to_string(localPort) + " " + m.proto + " " + std::to_string(choice.payloadType);
        if (choice.telephoneEventPt >= 0)
            s += " " + std::to_string(choice.telephoneEventPt);
        s += "\r\n";
        // The attributes must follow their m= line directly; after the next m= line they would
        // describe that stream instead.
        s += "a=rtpmap:" + std::to_string(choice.payloadType) + " " + name + "/8000\r\n";
        if (choice.telephoneEventPt >= 0) {
            s += "a=rtpmap:" + std::to_string(choice.telephoneEventPt) + " telephone-event/8000\r\n";
            // Events 0-15 are the telephone keys: digits, star, hash and A to D.
            s += "a=fmtp:" + std::to_string(choice.telephoneEventPt) + " 0-15\r\n";
        }
        s += "a=ptime:20\r\n";
        s += std::string("a=") + DirectionName(choice.ours) + "\r\n";
    }
    return s;
}

} // namespace norvakctl::sip
