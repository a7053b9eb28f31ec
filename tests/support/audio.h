// Audio checks of the end-to-end tests: reading and writing the WAV files
// that the answering machine records, telling whether a recording holds
// a caller's samples, and what the program left in its folders.  No Qt, no
// gtest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

constexpr int kRate = 8000;          // the line's sample rate
constexpr int kSamplesPerMs = kRate / 1000;

struct Wav {
    int rate = 0;
    int channels = 0;
    int bits = 0;
    int format = 0; // 1: PCM
    std::vector<std::int16_t> samples;
    double Seconds() const { return rate ? static_cast<double>(samples.size()) / rate : 0.0; }
};

// Reads a RIFF WAVE file of 16-bit PCM; false with *error on anything else.
bool ReadWav(const std::string& path, Wav* out, std::string* error);
// Writes 8 kHz 16-bit mono PCM.
bool WriteWav(const std::string& path, const std::vector<std::int16_t>& samples);

// The whole bytes of a file (empty when it cannot be read).
std::string FileBytes(const std::string& path);

// Index of the first sample whose magnitude exceeds `floor` (size when none).
std::size_t FirstSound(const std::vector<std::int16_t>& s, int floor = 0);
// RMS level of s[from, to) in dBFS (full-scale sine = 0 dBFS); -200 when silent.
double LevelDbfs(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to);
// True when s[from, to) is all zero.
bool AllZero(const std::vector<std::int16_t>& s, std::size_t from, std::size_t to);

// Where a caller's voice lies in a recording: the caller's audio (looped,
// as the exchange plays it) is found by its first sound; `start` is the
// recording index of the caller's sample 0.
struct CallerSpan {
    bool found = false;
    std::size_t start = 0;      // caller's first sample in the recording
    std::size_t compared = 0;   // samples compared, from start to the end of the talk or of the recording
    std::size_t mismatched = 0; // of those, samples that differ from the caller's
    double correlation = 0.0;   // normalised correlation of the compared samples
};
CallerSpan FindCaller(const std::vector<std::int16_t>& recording, const std::vector<std::int16_t>& caller,
                      std::size_t talkSamples);

// The files of an archive folder named "YYYY-MM-DD_HH-MM-SS_portaN[-k]
// [_instance].wav": name, port and instance; port -1 for a name of another
// form.
struct ArchiveEntry {
    std::string name;
    std::string path;
    int port = -1;
    std::string instance; // "" for a name without one
};
std::vector<ArchiveEntry> ArchiveEntries(const std::string& dir);

// The names of the entries of a folder, sorted: what a test compares before
// and after to see that nothing else was written there.
std::vector<std::string> DirectoryNames(const std::string& dir);

} // namespace e2e
