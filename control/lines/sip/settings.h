// settings.h - the settings of one SIP line, as norvak.conf gives them.
//
// What it does:
//   Holds how a SIP line is reached (listen: an address where a gateway or
//   PBX sends its calls, with the peers it takes calls from; register: an
//   account at a registrar), its transports and its media ports; reads them
//   from "key = value" pairs (the keys after "sip." or "sip.N."); reads the
//   account's password from its file, which must be a regular file of the
//   user's own, readable by nobody else (mode 0600 or 0400).
//
// How it works:
//   Every value is checked when it is read; errors name the key.  The
//   password file is opened without following a symbolic link and checked
//   on the open descriptor (fstat), so it cannot be swapped in between.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace norvakctl::sip {

enum class SipMode { Listen, Register };

struct AddressRange {
    // An IPv4 or IPv6 network: bytes in network order, prefix length.
    std::uint8_t bytes[16] = {};
    bool v6 = false;
    int prefixBits = 0;
};

struct SipLineSettings {
    SipMode mode = SipMode::Listen;
    // listen: where calls arrive; register: the local address to use
    // ("0.0.0.0:0": any address, a free port).
    std::string listenAddress = "127.0.0.1";
    int listenPort = 5060;
    bool udp = true;
    bool tcp = true;
    // Peers whose requests are taken; everything else gets 403.  Empty in
    // listen mode: nobody.  In register mode the registrar's addresses are
    // always allowed.
    std::vector<AddressRange> allow;
    std::string allowText;
    // Peers whose P-Asserted-Identity names the caller (a proxy, a PBX that
    // asserts its callers); from any other peer the caller is From's.  In
    // register mode the registrar's addresses are always trusted.
    std::vector<AddressRange> trustIdentity;
    // register
    std::string registrar;     // host[:port]
    std::string user;
    std::string authUser;      // empty: user
    std::string domain;        // empty: the registrar's host
    std::string passwordFile;
    int registerExpiresS = 600;
    // The first wait after a failed registration (it doubles up to 10 min).
    int registerRetryS = 30;
    // media
    std::string rtpAddress;    // empty: the SIP address (or 127.0.0.1 when that is any)
    int rtpPortMin = 20000;
    int rtpPortMax = 39999;
    // Symmetric RTP: the call's audio is latched to the first RTP packet
    // that comes from the signalling peer's address (any port), in place of
    // the SDP's address and port (a caller behind NAT, a media port of its
    // own); every other address stays refused.  false: the SDP's only.
    bool symmetricRtp = true;
    // Session timers: the shortest interval we accept (Min-SE).
    int minSessionExpiresS = 90;
};

// Sets one key ("mode", "listen", ...) of the line; false with a reason.
bool SetSipLineKey(const std::string& key, const std::string& value, SipLineSettings* s, std::string* error);
// Checks the whole line (register mode needs registrar, user, password_file).
bool CheckSipLine(const SipLineSettings& s, std::string* error);

// Parses "a.b.c.d", "a.b.c.d/n", IPv6 likewise.
bool ParseAddressRange(const std::string& text, AddressRange* out);
// True when `address` (numeric) lies in one of the ranges.
bool AddressAllowed(const std::vector<AddressRange>& allow, const std::string& address);

// Reads the password: false with a reason (never the password) when the
// file is missing, not a regular file, not the user's own, readable or
// writable by group or others, or empty.  The first line, without its end.
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* error);

} // namespace norvakctl::sip
