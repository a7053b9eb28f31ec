/*
 * Turns WAV files into samples and back, measures stretches of samples, and lists what a folder
 * holds. ReadWav takes the whole file from FileBytes and decodes its little-endian fields with U32
 * and U16; WriteWav builds the complete image in memory with Put32 and Put16 before it opens the
 * file. FindCaller aligns a recording with the caller's audio through FirstSound, then compares
 * the two sample by sample. Sample ranges are half-open, and an end beyond the data is clamped.
 */
#include "audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

namespace e2e {

namespace {

// The top byte is widened to unsigned before the shift, because an int shifted by 24 could run
// into the sign bit. Reading byte by byte also works at any offset and on any host byte order.
std::uint32_t U32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

void Put32(std::string& s, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s.push_back(static_cast<char>(v >> (8 * i)));
}
void Put16(std::string& s, std::uint16_t v)
{
    s.push_back(static_cast<char>(v));
    s.push_back(static_cast<char>(v >> 8));
}

} // namespace

std::string FileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool ReadWav(const std::string& path, Wav* out, std::string* error)
{
    const std::string bytes = FileBytes(path);
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    if (bytes.size() < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) {
        *error = path + ": not a RIFF WAVE file";
        return false;
    }
    Wav w;
    bool haveFormat = false;
    std::size_t pos = 12;
    // Walks the chunks, skipping unknown ones, and stops at the first data chunk. The format must
    // come before it, since the samples cannot be judged without it.
    while (pos + 8 <= bytes.size()) {
        const std::uint32_t size = U32(b + pos + 4);
        const std::size_t body = pos + 8;
        if (std::memcmp(b + pos, "fmt ", 4) == 0 && size >= 16 && body + 16 <= bytes.size()) {
            w.format = U16(b + body);
            w.channels = U16(b + body + 2);
            w.rate = static_cast<int>(U32(b + body + 4));
            w.bits = U16(b + body + 14);
            haveFormat = true;
        } else if (std::memcmp(b + pos, "data", 4) == 0) {
            if (!haveFormat || w.format != 1 || w.bits != 16) {
                *error = path + ": not 16-bit PCM";
                return false;
            }
            // A size field larger than the rest of the file is cut to what is there, so a
            // truncated recording still yields its samples. The count covers all channels
            // together.
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - body) / 2;
            w.samples.resize(n);
            for (std::size_t i = 0; i < n; ++i)
                w.samples[i] = static_cast<std::int16_t>(U16(b + body + 2 * i));
            *out = std::move(w);
            return true;
        }
        // Chunks start at even offsets: a chunk of 5 bytes is followed by one pad byte, so the
        // walk moves on by 6.
        pos = body + size + (size & 1);
    }
    *error = path + ": no data chunk";
    return false;
}

bool WriteWav(const std::string& path, const std::vector<std::int16_t>& samples)
{
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string s = "RIFF";
    // The RIFF size leaves out its own 8-byte header: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36. Three samples give 36 + 6 = 42.
    Put32(s, 36 + dataBytes);
    s += "WAVEfmt ";
    Put32(s, 16);
    Put16(s, 1);
    Put16(s, 1);
    Put32(s, kRate);
    Put32(s, kRate * 2);
    Put16(s, 2);
    Put16(s, 16);
    s += "data";
    Put32(s, dataBytes);
    for (std::int16_t v : samples)
        Put16(s, static_cast<std::uint16_t>(v));
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(s.data(), static_cast<std::streamsize>(s.size()));
    return static_cast<bool>(f);
}

std::size_t FirstSound(const std::vector<std::int16_t>& s, int floor)
{
    for (std::size_t i = 0; i < s.size(); ++i)
        if (std::abs(static_cast<int>(s[i])) > floor)
            return i;
    return s.size();
}

double LevelDbfs(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to)
{
    to = std::min(to, s.size());
    if (from >= to)
        return -200.0;
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += static_cast<double>(s[i]) * s[i];
    const double rms = std::sqrt(sum / static_cast<double>(to - from));
    if (rms <= 0)
        return -200.0;
    // The factor sqrt(2) puts a full-scale sine at 0 dBFS. A constant 16384 therefore gives about
    // -3 dBFS, not -6.
    return 20.0 * std::log10(rms * std::sqrt(2.0) / 32768.0);
}

bool AllZero(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to)
{
    to = std::min(to, s.size());
    for (std::size_t i = from; i < to; ++i)
        if (s[i] != 0)
            return false;
    return true;
}

CallerSpan FindCaller(const std::vector<std::int16_t>& recording, const std::vector<std::int16_t>& caller,
                      std::size_t talkSamples)
{
    CallerSpan span;
    const std::size_t firstInCaller = FirstSound(caller);
    const std::size_t firstInRecording = FirstSound(recording);
    if (caller.empty() || firstInCaller == caller.size() || firstInRecording == recording.size()
        || firstInRecording < firstInCaller)
        return span;
    span.found = true;
    // If the caller's first sound is at index 3 and the recording's at 1003, the caller's sample 0
    // lies at 1000.
    span.start = firstInRecording - firstInCaller;
    const std::size_t end = std::min(recording.size(), span.start + talkSamples);
    double rr = 0, cc = 0, rc = 0;
    for (std::size_t i = span.start; i < end; ++i) {
        const double r = recording[i];
        const double c = caller[(i - span.start) % caller.size()];
        rr += r * r;
        cc += c * c;
        rc += r * c;
        if (recording[i] != caller[(i - span.start) % caller.size()])
            ++span.mismatched;
    }
    span.compared = end > span.start ? end - span.start : 0;
    // The correlation ignores a constant positive gain, while the mismatch count does not. Silence
    // on either side gives 0 instead of a division by zero.
    span.correlation = rr > 0 && cc > 0 ? rc / std::sqrt(rr * cc) : 0.0;
    return span;
}

std::vector<ArchiveEntry> ArchiveEntries(const std::string& dir)
{
    // Group 1 is the port and group 4 the instance: "_porta2-1_casa.wav" at the end of a name
    // gives port 2 and "casa".
    static const std::regex name(R"(^\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}_porta(\d+)(-\d+)?(_([A-Za-z0-9_-][A-Za-z0-9._-]{0,31}))?\.wav$)");
    std::vector<ArchiveEntry> entries;
    std::error_code ec;
    // A folder that cannot be opened gives an empty list here, whereas DirectoryNames throws.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        ArchiveEntry a;
        a.name = e.path().filename().string();
        a.path = e.path().string();
        std::smatch m;
        if (std::regex_match(a.name, m, name)) {
            a.port = std::stoi(m[1].str());
            a.instance = m[4].str();
        }
        entries.push_back(a);
    }
    // Names of another form keep port -1 and so come first.
    std::sort(entries.begin(), entries.end(), [](const ArchiveEntry& x, const ArchiveEntry& y) {
        return x.port != y.port ? x.port < y.port : x.name < y.name;
    });
    return entries;
}

std::vector<std::string> DirectoryNames(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace e2e
