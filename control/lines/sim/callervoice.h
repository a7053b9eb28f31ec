// callervoice.h - a simulated caller's voice from an audio file.
//
// What it does:
//   Opens the audio file that a caller plays into the line, and gives the
//   media thread its samples (8 kHz mono), looped, frame by frame. The same
//   Open decides whether a file can be a caller's voice, for the check of a
//   request and for the call itself, so both always give the same verdict:
//   whatever the audio reader refuses (a file that is not audio, an absurd
//   sampling rate, a decoding cost out of proportion) and a file without a
//   single sample are refused with the reader's text.
//
// How it works:
//   A file of at most kWholeFileMaxSeconds is decoded whole at Open and
//   looped from memory. A longer one is streamed: Open decodes its first
//   chunk; a feeder thread (one for the process, shared by every streamed
//   voice) decodes ahead into a ring of kStreamAheadSeconds per voice and,
//   at the end of the file, opens it again so that it loops. Take never
//   waits unless asked to (lockstep clocks, which run as fast as they may):
//   samples the feeder has not decoded yet are silence, and are counted.
//   So what one call costs is bounded whatever the file's size: at most
//   kWholeFileMaxSeconds decoded at Open, kStreamAheadSeconds held after.
//   A file held whole is kept decoded (a few files, each while it stays the
//   same file: device, inode, size, modification and change times), also
//   when a check opened it: a burst of calls with one file decodes it once.
//
// Thread-safety: Open on any thread; Take from one thread at a time (the
// media thread); the rest from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace norvakctl {

class CallerVoice {
public:
    // Files up to this long are decoded whole and looped from memory.
    static constexpr int kWholeFileMaxSeconds = 60;
    // A streamed voice keeps at most this much decoded ahead.
    static constexpr int kStreamAheadSeconds = 4;

    enum class Purpose {
        Check, // decides the verdict only: decodes the first chunk
        Play,  // for a call
    };

    // Opens path as a caller's voice. Null, with *error (may be null) naming
    // the file and the reason, when it cannot be one.
    static std::shared_ptr<CallerVoice> Open(const std::string& path, Purpose purpose, std::string* error);

    ~CallerVoice();
    CallerVoice(const CallerVoice&) = delete;
    CallerVoice& operator=(const CallerVoice&) = delete;

    // The file's length at 8 kHz, in ms.
    std::int64_t LengthMs() const;
    // Whether the file is streamed rather than held whole.
    bool Streamed() const;

    // The next samples of the loop. With waitForData, waits for the feeder
    // (never needed in real time); otherwise fills with silence what is not
    // decoded yet.
    void Take(std::span<std::int16_t> out, bool waitForData = false);

    // Samples that Take had to fill with silence.
    std::uint64_t MissedSamples() const;
    // Decoded samples held for this voice now (memory bound of a call).
    std::size_t HeldSamples() const;

    struct Stream; // shared with the feeder thread

private:
    CallerVoice() = default;
    std::shared_ptr<const std::vector<std::int16_t>> whole_;
    std::size_t pos_ = 0;
    std::shared_ptr<Stream> stream_;
    std::int64_t lengthMs_ = 0;
    std::uint64_t missed_ = 0;
};

} // namespace norvakctl
