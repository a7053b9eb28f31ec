// sdp.h - the SDP offers a SIP line receives and the answers it gives.
//
// What it does:
//   Reads an SDP offer (RFC 4566): the connection address, every media line,
//   and for the first usable audio stream (RTP/AVP) its port, formats,
//   rtpmap, ptime and direction.  Chooses the codec: the first of the
//   offer's formats that is PCMU or PCMA at 8 kHz, and telephone-event at
//   8 kHz when it is offered.  Writes the answer (RFC 3264): the same media
//   lines in the same order, the chosen codec alone (plus telephone-event),
//   our direction matching theirs (hold: sendonly -> recvonly), every other
//   media line refused with port 0.
//
// How it works:
//   Line by line over the text, every number range-checked; bounded sizes
//   (text, lines, formats) so that hostile input costs little.
#pragma once

#include "control/lines/sip/g711.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace norvakctl::sip {

enum class MediaDirection { SendRecv, SendOnly, RecvOnly, Inactive };

struct SdpFormat {
    int payloadType = 0;
    std::string encoding; // lower case; empty when unknown (dynamic without rtpmap)
    int clockRateHz = 0;
};

struct SdpMedia {
    std::string media;    // "audio", "video", ...
    int port = 0;
    std::string proto;    // "RTP/AVP", ...
    std::string formatText; // the formats as written
    std::vector<SdpFormat> formats;
    std::string address;  // its c= (else the session's)
    MediaDirection direction = MediaDirection::SendRecv;
    int ptimeMs = 0;
};

struct SdpOffer {
    std::vector<SdpMedia> media;
    int audioIndex = -1; // the stream we take: first RTP/AVP audio with a port
};

inline constexpr std::size_t kMaxSdpBytes = 16384;

// False with a reason when the text is no SDP we can read.
bool ParseSdp(std::string_view text, SdpOffer* out, std::string* error);

struct SdpChoice {
    G711Law law = G711Law::Ulaw;
    int payloadType = 0;
    int telephoneEventPt = -1;      // -1: not offered
    MediaDirection ours = MediaDirection::SendRecv;
    std::string remoteAddress;      // where to send RTP
    int remotePort = 0;
    bool sendAudio = true;          // false on hold (they send only, or nothing)
};

// False when the offer has no audio stream with PCMU or PCMA (488).
bool ChooseCodec(const SdpOffer& offer, SdpChoice* out);

std::string BuildSdpAnswer(const SdpOffer& offer, const SdpChoice& choice, const std::string& localAddress,
                           int localPort, std::uint64_t sessionId, std::uint64_t sessionVersion);

const char* DirectionName(MediaDirection d);

} // namespace norvakctl::sip
