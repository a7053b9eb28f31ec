/*
 * Reads and writes RTP headers and recognises and builds compound RTCP, all in network byte order.
 * ParseRtp narrows a start and an end over the datagram, checking each length before it is used,
 * and hands back the payload as a view, so nothing is copied. IsRtcp only walks the packet lengths
 * and leaves the contents alone. BuildRtcp writes a report first, then an SDES packet, then an
 * optional BYE, an order that IsRtcp itself accepts.
 */
#include "control/lines/sip/rtp.h"

namespace norvakctl::sip {

namespace {

// Neither reader checks bounds; callers make sure the bytes exist first.
std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t Get32(const std::uint8_t* p)
{
    // Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 as an int
    // would reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
void Put16(std::vector<std::uint8_t>& v, std::uint16_t x)
{
    v.push_back(static_cast<std::uint8_t>(x >> 8));
    v.push_back(static_cast<std::uint8_t>(x));
}
void Put32(std::vector<std::uint8_t>& v, std::uint32_t x)
{
    Put16(v, static_cast<std::uint16_t>(x >> 16));
    Put16(v, static_cast<std::uint16_t>(x));
}
void Put32At(std::uint8_t* p, std::uint32_t x)
{
    p[0] = static_cast<std::uint8_t>(x >> 24);
    p[1] = static_cast<std::uint8_t>(x >> 16);
    p[2] = static_cast<std::uint8_t>(x >> 8);
    p[3] = static_cast<std::uint8_t>(x);
}

constexpr int kRtcpSr = 200;
constexpr int kRtcpRr = 201;
constexpr int kRtcpSdes = 202;
constexpr int kRtcpBye = 203;
constexpr int kSdesCname = 1;

} // namespace

// Returns false on a malformed packet and leaves `out` untouched, as the fields are written only
// after the last check.
bool ParseRtp(std::span<const std::uint8_t> d, RtpPacket* out)
{
    if (d.size() < kRtpHeaderBytes)
        return false;
    const std::uint8_t b0 = d[0];
    if ((b0 >> 6) != 2)
        return false;
    // Without the marker bit an RTCP type of 200 reads as 72, which is why the refused range
    // starts there.
    const int pt = d[1] & 0x7F;
    // 72..76 would be RTCP SR/RR/SDES/BYE/APP on a shared port.
    if (pt >= 72 && pt <= 76)
        return false;
    // The low four bits count contributing sources of 4 bytes each, so a count of 2 moves the
    // payload 8 bytes on.
    std::size_t start = kRtpHeaderBytes + 4u * (b0 & 0x0F);
    if (start > d.size())
        return false;
    if (b0 & 0x10) { // header extension
        if (start + 4 > d.size())
            return false;
        // The extension's own 4-byte header is not part of its length field, which counts 32-bit
        // words: a value of 2 skips 12 bytes.
        start += 4 + 4u * Get16(&d[start + 2]);
        if (start > d.size())
            return false;
    }
    std::size_t end = d.size();
    if (b0 & 0x20) { // padding: the last byte counts it
        const std::size_t pad = d[d.size() - 1];
        // The count includes its own byte, so 0 is invalid. Comparing with end - start keeps
        // padding out of the header; padding that fills the whole payload is accepted and leaves
        // it empty.
        if (pad == 0 || pad > end - start)
            return false;
        end -= pad;
    }
    out->marker = (d[1] & 0x80) != 0;
    out->payloadType = pt;
    out->sequence = Get16(&d[2]);
    out->timestamp = Get32(&d[4]);
    out->ssrc = Get32(&d[8]);
    // The view points into `d` and is valid only as long as the datagram's buffer.
    out->payload = d.subspan(start, end - start);
    return true;
}

// Writes 12 bytes, which `out` must have room for. The first byte says version 2 with no padding,
// extension or contributing sources, so the payload follows directly.
void WriteRtpHeader(std::uint8_t* out, bool marker, int payloadType, std::uint16_t sequence,
                    std::uint32_t timestamp, std::uint32_t ssrc)
{
    out[0] = 0x80;
    out[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
    out[2] = static_cast<std::uint8_t>(sequence >> 8);
    out[3] = static_cast<std::uint8_t>(sequence);
    Put32At(out + 4, timestamp);
    Put32At(out + 8, ssrc);
}

bool IsRtcp(std::span<const std::uint8_t> d)
{
    if (d.size() < 8)
        return false;
    if ((d[0] >> 6) != 2 || (d[1] != kRtcpSr && d[1] != kRtcpRr))
        return false;
    std::size_t at = 0;
    while (at < d.size()) {
        if (d.size() - at < 4 || (d[at] >> 6) != 2)
            return false;
        // The length field is in words minus one, so 7 means 32 bytes. A packet is thus at least 4
        // bytes and the walk always advances; the last one must end exactly at the datagram's end.
        const std::size_t len = 4u * (Get16(&d[at + 2]) + 1u);
        if (len > d.size() - at)
            return false;
        at += len;
    }
    return true;
}

std::vector<std::uint8_t> BuildRtcp(const RtcpReport& r, const std::string& cname, bool bye)
{
    std::vector<std::uint8_t> v;
    v.reserve(128);
    const bool sender = r.packetsSent > 0;
    // A remote SSRC of 0 stands for no source to report on, so the block is left out.
    const int blocks = r.remoteSsrc ? 1 : 0;
    // A sender report with one block has 1 + 5 + 6 = 12, that is 52 bytes with the header word.
    const int words = 1 + (sender ? 5 : 0) + 6 * blocks; // length in 32-bit words minus one
    v.push_back(static_cast<std::uint8_t>(0x80 | blocks));
    v.push_back(sender ? kRtcpSr : kRtcpRr);
    Put16(v, static_cast<std::uint16_t>(words));
    Put32(v, r.ssrc);
    if (sender) {
        Put32(v, static_cast<std::uint32_t>(r.ntpTime >> 32));
        Put32(v, static_cast<std::uint32_t>(r.ntpTime));
        Put32(v, r.rtpTimestamp);
        Put32(v, r.packetsSent);
        Put32(v, r.octetsSent);
    }
    if (blocks) {
        Put32(v, r.remoteSsrc);
        // The field is a signed 24-bit number: the value is clamped to that range and then masked,
        // so -1 goes out as 0xFFFFFF.
        std::int32_t lost = r.cumulativeLost;
        if (lost > 0x7FFFFF)
            lost = 0x7FFFFF;
        if (lost < -0x800000)
            lost = -0x800000;
        Put32(v, static_cast<std::uint32_t>(r.fractionLost) << 24 | (static_cast<std::uint32_t>(lost) & 0xFFFFFF));
        Put32(v, r.highestSequence);
        Put32(v, r.jitter);
        Put32(v, 0); // LSR: we do not track the peer's sender reports
        Put32(v, 0); // DLSR
    }
    // SDES: one chunk with CNAME, padded to a word boundary with zeros
    // (at least one zero ends the item list).
    const std::string name = cname.substr(0, 255);
    const std::size_t chunk = 4 + 2 + name.size();
    // A 5-byte name makes a chunk of 11, padded to 12; a 6-byte name makes 12, padded to 16
    // because a zero must still follow. The header word cancels the minus one in the length,
    // leaving padded / 4.
    const std::size_t padded = (chunk + 1 + 3) / 4 * 4;
    v.push_back(0x81);
    v.push_back(kRtcpSdes);
    Put16(v, static_cast<std::uint16_t>(padded / 4));
    Put32(v, r.ssrc);
    v.push_back(kSdesCname);
    v.push_back(static_cast<std::uint8_t>(name.size()));
    v.insert(v.end(), name.begin(), name.end());
    for (std::size_t i = chunk; i < padded; ++i)
        v.push_back(0);
    if (bye) {
        v.push_back(0x81);
        v.push_back(kRtcpBye);
        // One word after the header: the SSRC that is leaving.
        Put16(v, 1);
        Put32(v, r.ssrc);
    }
    return v;
}

} // namespace norvakctl::sip
