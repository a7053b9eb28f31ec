// controldata.h - the control's stored state ("ControlData").
//
// The block that the host keeps in its stored form and hands to the control
// through IPersistStreamInit::Load.  Integers are little-endian:
//
//   offset  size    field
//   0       4       version: low 16 bits the minor version (any value is
//                   read), high 16 bits the major version (must be 4)
//   4       4       width of the control in hundredths of a millimetre
//   8       4       height, same unit
//   12      4       reserved word; this board keeps it and writes it back
//                   unchanged (0 in every block it creates)
//   16      1 + L1  StockSigPath: length byte L1, then L1 single-byte
//                   (Latin-1) characters, no terminator
//   17+L1   1 + L2  ConfigPath, in the same form
//
// The block ends after the second path: 18 + L1 + L2 bytes (93 with the
// default paths).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace norvakctl {

inline constexpr std::uint32_t kControlDataVersion = 0x00040000;  // 4.0
inline constexpr std::uint16_t kControlDataMajor = 4;
inline constexpr std::int32_t kDefaultExtentCx = 2646;  // 100 px at 96 dpi
inline constexpr std::int32_t kDefaultExtentCy = 1323;  // 50 px
inline constexpr char kDefaultStockSigPath[] = "C:\\Arquivos de programas\\Norvak4\\StockSigs\\";
inline constexpr char kDefaultConfigPath[] = "C:\\Arquivos de programas\\Norvak4";

struct ControlData {
    std::uint32_t version = kControlDataVersion;
    std::int32_t cx = kDefaultExtentCx;
    std::int32_t cy = kDefaultExtentCy;
    std::uint32_t reserved = 0;
    std::string stockSigPath = kDefaultStockSigPath; // Latin-1 bytes
    std::string configPath = kDefaultConfigPath;     // Latin-1 bytes
};

enum class ControlDataError { None, Short, BadVersion, PathTooLong };

// Reads a block from a byte source: `read(buf, n)` returns how many bytes it
// delivered (fewer than n only at the end).  Never reads past what is there.
template <class ReadFn>
ControlDataError ReadControlData(ReadFn&& read, ControlData* out)
{
    unsigned char head[16];
    if (read(head, 16) != 16)
        return ControlDataError::Short;
    auto u32 = [&](int at) {
        return static_cast<std::uint32_t>(head[at]) | static_cast<std::uint32_t>(head[at + 1]) << 8 |
               static_cast<std::uint32_t>(head[at + 2]) << 16 | static_cast<std::uint32_t>(head[at + 3]) << 24;
    };
    ControlData d;
    d.version = u32(0);
    if ((d.version >> 16) != kControlDataMajor)
        return ControlDataError::BadVersion;
    d.cx = static_cast<std::int32_t>(u32(4));
    d.cy = static_cast<std::int32_t>(u32(8));
    d.reserved = u32(12);
    for (std::string* s : {&d.stockSigPath, &d.configPath}) {
        unsigned char len = 0;
        if (read(&len, 1) != 1)
            return ControlDataError::Short;
        s->assign(len, '\0');
        if (len && read(reinterpret_cast<unsigned char*>(s->data()), len) != len)
            return ControlDataError::Short;
    }
    *out = std::move(d);
    return ControlDataError::None;
}

// Parses a whole block held in memory.
ControlDataError ParseControlData(std::span<const unsigned char> bytes, ControlData* out);
// The block for `d`; PathTooLong when a path exceeds 255 bytes.
ControlDataError SerializeControlData(const ControlData& d, std::vector<unsigned char>* out);

// Latin-1 <-> UTF-16 for the single-byte paths (characters above U+00FF
// become '?').
std::u16string Latin1ToUtf16(const std::string& s);
std::string Utf16ToLatin1(std::u16string_view s);
// Latin-1 <-> UTF-8 (file names on Linux are UTF-8).
std::string Latin1ToUtf8(const std::string& s);
std::string Utf8ToLatin1(std::string_view s);

} // namespace norvakctl
