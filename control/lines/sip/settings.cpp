/*
 * Turns the text of a SIP line's configuration into typed settings, matches peer addresses against
 * the networks it names, and loads the account password. Pairs go one at a time through
 * SetSipLineKey, which checks each value on its own and fills a SipLineSettings. CheckSipLine then
 * looks at what depends on several keys together, so it belongs after the last pair. The networks
 * parsed by ParseAddressRange are what AddressAllowed later compares a peer with. Failures are
 * returned as false with an optional reason; the error pointer may be null.
 */
#include "control/lines/sip/settings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <algorithm>
#include <cctype>
#include <cstring>

namespace norvakctl::sip {

namespace {

std::string Trim(std::string s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The whole string has to be one decimal number within lo..hi: from_chars stops at the first
// character it can't use, so "5060x" leaves p short of the end and fails. Spaces fail too, hence
// the Trim calls before it. *out is written on success only, which lets callers pass a settings
// field or a preset default directly.
bool ToInt(const std::string& s, int lo, int hi, int* out)
{
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi)
        return false;
    *out = v;
    return true;
}

// Tries both address families without any name lookup; the parsed bytes are thrown away. The
// buffer is 16 bytes because the IPv6 form needs that many.
bool IsNumericAddress(const std::string& a)
{
    std::uint8_t buf[16];
    return inet_pton(AF_INET, a.c_str(), buf) == 1 || inet_pton(AF_INET6, a.c_str(), buf) == 1;
}

// "host:port", "[v6]:port", "host" (port 5060 unless `defaultPort`).
bool SplitHostPort(const std::string& text, std::string* host, int* port, int defaultPort)
{
    std::string h = text;
    std::string p;
    if (!h.empty() && h[0] == '[') {
        const auto close = h.find(']');
        if (close == std::string::npos)
            return false;
        // A bracketed host may be followed by nothing or by a colon and port. "[2001:db8::1]:5061"
        // gives host 2001:db8::1 and port 5061, while any other character after the bracket is
        // refused just below.
        p = close + 1 < h.size() && h[close + 1] == ':' ? h.substr(close + 2) : "";
        if (close + 1 < h.size() && h[close + 1] != ':')
            return false;
        h = h.substr(1, close - 1);
    } else if (std::count(h.begin(), h.end(), ':') == 1) {
        // Exactly one colon means host:port. A bare IPv6 address such as "::1" has at least two,
        // so it skips this branch and is kept whole as the host with the default port.
        const auto colon = h.find(':');
        p = h.substr(colon + 1);
        h = h.substr(0, colon);
    }
    if (h.empty())
        return false;
    *host = h;
    *port = defaultPort;
    // An empty port, as in "host:", keeps the default set just above. Port 0 is accepted, since a
    // listen address may ask for a free port.
    if (!p.empty() && !ToInt(p, 0, 65535, port))
        return false;
    return true;
}

// Checks length and characters only, not whether the name resolves. The colon is allowed because
// SplitHostPort hands over IPv6 addresses without their brackets.
bool HostnameOk(const std::string& h)
{
    if (h.empty() || h.size() > 253)
        return false;
    for (char c : h)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':'))
            return false;
    return true;
}

bool UserOk(const std::string& u)
{
    // The user part of a SIP URI, unreserved characters only (nothing to escape).
    if (u.empty() || u.size() > 64)
        return false;
    for (char c : u)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_.!~*'()&=+$,;?/", c)))
            return false;
    return true;
}

} // namespace

bool ParseAddressRange(const std::string& textIn, AddressRange* out)
{
    std::string text = Trim(textIn);
    AddressRange r;
    std::string addr = text;
    // -1 stands for "no slash given" and becomes the full length of the family below, so a plain
    // address matches itself alone. An explicit /0 stays 0 and matches the whole family.
    int bits = -1;
    if (auto slash = text.find('/'); slash != std::string::npos) {
        addr = text.substr(0, slash);
        if (!ToInt(text.substr(slash + 1), 0, 128, &bits))
            return false;
    }
    if (inet_pton(AF_INET, addr.c_str(), r.bytes) == 1) {
        r.v6 = false;
        if (bits > 32)
            return false;
        r.prefixBits = bits < 0 ? 32 : bits;
    } else if (inet_pton(AF_INET6, addr.c_str(), r.bytes) == 1) {
        r.v6 = true;
        r.prefixBits = bits < 0 ? 128 : bits;
    } else {
        return false;
    }
    *out = r;
    return true;
}

// An empty list allows nobody, and an address that is not numeric is refused whatever the list
// holds.
bool AddressAllowed(const std::vector<AddressRange>& allow, const std::string& address)
{
    std::uint8_t b[16] = {};
    bool v6 = false;
    if (inet_pton(AF_INET, address.c_str(), b) != 1) {
        if (inet_pton(AF_INET6, address.c_str(), b) != 1)
            return false;
        v6 = true;
        // An IPv4-mapped IPv6 address is its IPv4 address.
        static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(b, mapped, 12) == 0) {
            std::memmove(b, b + 12, 4);
            v6 = false;
        }
    }
    for (const auto& r : allow) {
        if (r.v6 != v6)
            continue;
        // Whole bytes are compared first, then the leftover bits. For a /20, full is 2 and rest is
        // 4, so two bytes must be equal and the third is compared under mask 0xF0.
        const int full = r.prefixBits / 8;
        const int rest = r.prefixBits % 8;
        if (std::memcmp(r.bytes, b, static_cast<std::size_t>(full)) != 0)
            continue;
        // Needed for /128 as well: full is then 16, and reading bytes[16] would run past the
        // array.
        if (rest) {
            const std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
            if ((r.bytes[full] & mask) != (b[full] & mask))
                continue;
        }
        return true;
    }
    return false;
}

// Applies one pair to *s. A refused value leaves the field it was meant for unchanged, because
// each branch validates before it assigns. A key given again replaces the earlier value, lists
// included.
bool SetSipLineKey(const std::string& key, const std::string& rawValue, SipLineSettings* s, std::string* error)
{
    const std::string v = Trim(rawValue);
    auto bad = [&](const char* why) {
        if (error)
            *error = key + ": " + why;
        return false;
    };
    if (key == "mode") {
        if (v == "listen")
            s->mode = SipMode::Listen;
        else if (v == "register")
            s->mode = SipMode::Register;
        else
            return bad("listen or register");
    } else if (key == "listen") {
        std::string host;
        int port = 0;
        if (!SplitHostPort(v, &host, &port, 5060) || !IsNumericAddress(host))
            return bad("a numeric address and port, e.g. 192.0.2.10:5060");
        s->listenAddress = host;
        s->listenPort = port;
    } else if (key == "transport") {
        if (v == "udp")
            s->udp = true, s->tcp = false;
        else if (v == "tcp")
            s->udp = false, s->tcp = true;
        else if (v == "udp,tcp" || v == "tcp,udp" || v == "both")
            s->udp = s->tcp = true;
        else
            return bad("udp, tcp or udp,tcp");
    } else if (key == "allow" || key == "trust_identity") {
        // Collected in a local list, so one bad item among good ones changes nothing in the
        // settings.
        std::vector<AddressRange> list;
        std::size_t at = 0;
        // The test is <= so that the last item is handled: with no comma left, comma becomes
        // v.size() and at ends one past it, which stops the loop. An empty value makes one pass,
        // skips its empty item and stores an empty list.
        while (at <= v.size()) {
            auto comma = v.find(',', at);
            if (comma == std::string::npos)
                comma = v.size();
            const std::string item = Trim(v.substr(at, comma - at));
            at = comma + 1;
            if (item.empty())
                continue;
            AddressRange r;
            if (!ParseAddressRange(item, &r))
                return bad("addresses or networks (a.b.c.d/n), separated by commas");
            list.push_back(r);
        }
        if (key == "trust_identity") {
            s->trustIdentity = std::move(list);
        } else {
            s->allow = std::move(list);
            s->allowText = v;
        }
    } else if (key == "registrar") {
        std::string host;
        int port = 0;
        if (!SplitHostPort(v, &host, &port, 5060) || !HostnameOk(host))
            return bad("host[:port]");
        // Host and port were split only to check them; the text is stored whole, port included.
        s->registrar = v;
    } else if (key == "user") {
        if (!UserOk(v))
            return bad("a SIP user name");
        s->user = v;
    } else if (key == "auth_user") {
        // Quotes and backslashes would need escaping inside a quoted string, and a line break
        // would end a header line. An empty value is accepted and means the user name is used.
        if (!v.empty() && (v.size() > 128 || v.find_first_of("\"\\\r\n") != std::string::npos))
            return bad("a user name without quotes or line breaks");
        s->authUser = v;
    } else if (key == "domain") {
        if (!v.empty() && !HostnameOk(v))
            return bad("a domain name");
        s->domain = v;
    } else if (key == "password_file") {
        if (v.empty() || v[0] != '/')
            return bad("an absolute path");
        s->passwordFile = v;
    } else if (key == "register_expires_s") {
        if (!ToInt(v, 60, 86400, &s->registerExpiresS))
            return bad("60..86400");
    } else if (key == "rtp_address") {
        if (!v.empty() && !IsNumericAddress(v))
            return bad("a numeric address");
        s->rtpAddress = v;
    } else if (key == "symmetric_rtp") {
        if (v != "yes" && v != "no")
            return bad("yes or no");
        s->symmetricRtp = v == "yes";
    } else if (key == "rtp_ports") {
        const auto dash = v.find('-');
        int lo = 0, hi = 0;
        // The difference must be 3 or more, so 20000-20003 passes and 20000-20002 doesn't. A
        // reversed range gives a negative difference and fails the same test.
        if (dash == std::string::npos || !ToInt(Trim(v.substr(0, dash)), 1024, 65534, &lo) ||
            !ToInt(Trim(v.substr(dash + 1)), 1025, 65535, &hi) || hi - lo < 3)
            return bad("LOW-HIGH within 1024..65535, room for two ports at least");
        s->rtpPortMin = lo;
        s->rtpPortMax = hi;
    } else {
        if (error)
            *error = "unknown SIP key " + key;
        return false;
    }
    return true;
}

bool CheckSipLine(const SipLineSettings& s, std::string* error)
{
    if (s.mode == SipMode::Register) {
        if (s.registrar.empty() || s.user.empty() || s.passwordFile.empty()) {
            if (error)
                *error = "register mode needs registrar, user and password_file";
            return false;
        }
    }
    if (s.mode == SipMode::Listen && (s.listenAddress == "0.0.0.0" || s.listenAddress == "::")) {
        if (error)
            *error = "listen mode needs an address of this machine (not " + s.listenAddress + ")";
        return false;
    }
    // The transport key can't produce this state, as each accepted value turns on at least one; it
    // catches settings filled in some other way.
    if (!s.udp && !s.tcp) {
        if (error)
            *error = "no transport";
        return false;
    }
    return true;
}

// Does its checks on the open descriptor and closes it on every path. *password is written only on
// success, and the reasons passed to fail name the path and cause but none of the content.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = "password file " + path + ": " + why;
        return false;
    };
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; both kinds are turned away by the S_ISREG test
    // afterwards. O_NOFOLLOW makes a link as the last path component fail with ELOOP.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return fail(errno == ELOOP ? "is a symbolic link" : std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return fail(std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail("not a regular file");
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        return fail("not owned by this user");
    }
    // Any group or other bit refuses the file: 0640 & 077 is 040, whereas 0600 and 0400 give 0.
    if (st.st_mode & 077) {
        ::close(fd);
        return fail("readable or writable by others (chmod 600 it)");
    }
    std::string text;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        // Bounds the memory used for a large file: at most 4096 bytes plus one 512-byte block are
        // held.
        if (text.size() > 4096)
            break;
    }
    ::close(fd);
    std::memset(buf, 0, sizeof buf);
    // Cuts at the first CR or LF, so both line-ending styles work and later lines are ignored. A
    // file that starts with a line break counts as empty.
    const auto eol = text.find_first_of("\r\n");
    if (eol != std::string::npos)
        text.resize(eol);
    if (text.empty())
        return fail("empty");
    *password = std::move(text);
    return true;
}

} // namespace norvakctl::sip
