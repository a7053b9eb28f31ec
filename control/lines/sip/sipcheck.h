// sipcheck.h - the checks a SIP line makes on every request before libre
// acts on it.
//
// What it does:
//   libre's parser is lenient: it takes requests without Via or CSeq,
//   ignores a Content-Length that does not match over UDP, and fails later
//   (500) on a missing Call-ID, From or Contact.  These checks answer such
//   requests at once, with the status RFC 3261 asks for: 400 for a missing
//   or malformed required header (Via, From, To, Call-ID, CSeq whose method
//   is not the request's, Max-Forwards, Content-Length, Contact of an
//   INVITE), 483 when Max-Forwards is 0, 415 for an INVITE body that is not
//   SDP, 420 for a Require we do not support.
//
// How it works:
//   On libre's parsed message (struct sip_msg): the cached fields and the
//   header table.  CheckRawRequest parses a datagram first (for tests and
//   fuzzing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct sip_msg;

namespace norvakctl::sip {

struct RequestVerdict {
    int status = 0;       // 0: go on; else the final response to send
    std::string reason;   // its reason phrase
    std::string unsupported; // for 420: the Unsupported header's value
};

RequestVerdict CheckRequest(const struct sip_msg* msg);

// Parses a datagram with libre and checks it; status -1 when libre cannot
// parse it at all (nothing would be answered), -2 when it is a response.
RequestVerdict CheckRawRequest(const std::uint8_t* data, std::size_t size);

// Who calls, as an INVITE names the caller: the display name and the user of
// P-Asserted-Identity (its first value) when the request came from a peer
// whose assertions are trusted (`trustIdentity`: sip.trust_identity, the
// registrar) and it has one, else of From; as "Name <user>", "user" or
// "Name" (quotes and escapes of the display name undone, the user's %XX
// decoded; a tel: URI's number as its user); empty when it names nobody.
// Raw text from outside: the board keeps it as CallerText.
std::string InviteCaller(const struct sip_msg* msg, bool trustIdentity);
// The same of a datagram (tests); empty when libre cannot parse it.
std::string RawInviteCaller(const std::uint8_t* data, std::size_t size, bool trustIdentity);
// "Name <user>", "user", "Name" or empty, from a display name as written
// (quoted or not) and a user as written (%XX escapes).
std::string FormatSipCaller(std::string_view displayName, std::string_view user);

} // namespace norvakctl::sip
