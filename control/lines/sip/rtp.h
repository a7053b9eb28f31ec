// rtp.h - RTP and RTCP packets of one audio stream (RFC 3550).
//
// What it does:
//   Reads the fixed RTP header of a datagram (with CSRCs, header extension
//   and padding taken off, every length checked against the datagram) and
//   writes the 12-byte header of the packets we send.  Writes the compound
//   RTCP packet we send every few seconds (sender report or receiver report,
//   then SDES CNAME) and the BYE at the end; checks that a datagram is an
//   RTCP compound packet at all.
//
// How it works:
//   Plain byte arithmetic on network order; nothing is allocated when
//   reading (the payload is a view into the datagram).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace norvakctl::sip {

inline constexpr std::size_t kRtpHeaderBytes = 12;

struct RtpPacket {
    bool marker = false;
    int payloadType = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::span<const std::uint8_t> payload;
};

// False when the datagram is no RTP version 2 packet or its lengths do not
// add up.
bool ParseRtp(std::span<const std::uint8_t> datagram, RtpPacket* out);
// Writes the 12-byte header into out[0..11].
void WriteRtpHeader(std::uint8_t* out, bool marker, int payloadType, std::uint16_t sequence,
                    std::uint32_t timestamp, std::uint32_t ssrc);

// True when the datagram is an RTCP compound packet: version 2, first packet
// SR or RR, every packet's length inside the datagram.
bool IsRtcp(std::span<const std::uint8_t> datagram);

struct RtcpReport {
    std::uint32_t ssrc = 0;
    // Sender part (an SR when packetsSent > 0, else an RR).
    std::uint32_t packetsSent = 0;
    std::uint32_t octetsSent = 0;
    std::uint32_t rtpTimestamp = 0;
    std::uint64_t ntpTime = 0; // 32.32 fixed point
    // One report block about the stream we receive (none when remoteSsrc 0).
    std::uint32_t remoteSsrc = 0;
    std::uint8_t fractionLost = 0;
    std::int32_t cumulativeLost = 0;
    std::uint32_t highestSequence = 0;
    std::uint32_t jitter = 0; // timestamp units
};

// SR/RR + SDES CNAME, optionally followed by BYE.
std::vector<std::uint8_t> BuildRtcp(const RtcpReport& report, const std::string& cname, bool bye);

} // namespace norvakctl::sip
