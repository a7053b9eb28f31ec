// jitterbuffer.h - the jitter buffer of a SIP line's incoming audio.
//
// What it does:
//   Takes the decoded audio of RTP packets as they arrive (in any order,
//   duplicated, late, lost) and gives the port one 20 ms frame of 8 kHz audio
//   per media frame, in timestamp order.  The delay it adds follows the
//   jitter it sees: it starts at one frame, grows by as much as a packet
//   came late (when only concealment was played since it was due, the
//   packet is still played and everything after it moves back, unless
//   audio already stored lies more than a ring ahead of it), and shrinks
//   by one frame when for a second every frame was there with more than the
//   target (three times the measured jitter) to spare.  Audio that waits
//   only because the reader came late (a frame taken after its due time,
//   `lateSamples`) is not spare: a media thread that falls behind and
//   catches up again drops nothing.  A
//   lost packet is concealed (the last frame repeated, fading out over
//   `concealFrames` frames, then silence).  When the stream ends the buffer
//   is drained: every frame that arrived is still given out, then silence.
//
// How it works:
//   A ring of samples indexed by the (unwrapped) RTP timestamp, with a flag
//   per sample telling whether it arrived.  The playout point moves 160
//   samples per Get (each frame's samples in at most two contiguous pieces
//   of the ring, so that the loops vectorise).  The interarrival jitter is estimated as in RFC 3550
//   (6.4.1) and sets the target delay.  A timestamp far outside the window
//   (a new stream, a jump after hold) re-anchors the playout point.
//   Single-threaded: the media thread owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace norvakctl::sip {

class JitterBuffer {
public:
    struct Settings {
        int minDelayFrames = 1;
        int maxDelayFrames = 10;  // 200 ms
        int concealFrames = 3;    // after that many lost frames in a row: silence
    };
    struct Stats {
        std::int64_t received = 0;
        std::int64_t late = 0;       // arrived after their playout time
        std::int64_t duplicates = 0;
        std::int64_t concealed = 0;  // frames made up for lost packets
        std::int64_t stretched = 0;  // frames the delay grew by
        std::int64_t dropped = 0;    // frames skipped to shrink the delay
        std::int64_t resyncs = 0;
    };
    enum class Frame { Audio, Concealed, Silence };

    JitterBuffer();
    explicit JitterBuffer(Settings s);

    // One packet's samples at RTP timestamp `timestamp` (8 kHz units),
    // arrived at `arrivalNs` (steady clock).
    void Put(std::uint32_t timestamp, std::span<const std::int16_t> samples, std::int64_t arrivalNs);
    // The next 160 samples, taken lateSamples (8 kHz units) after the
    // frame was due: what arrived in that time does not count as spare.
    Frame Get(std::int16_t* out, int lateSamples = 0);
    // The stream has ended: give out what is buffered without waiting.
    void SetEnded();
    // Forget everything (a new stream).
    void Reset();

    // Audio buffered ahead of the playout point, in samples.
    int BufferedSamples() const;
    int TargetDelayFrames() const { return targetFrames_; }
    int CurrentDelayFrames() const { return delayFrames_; }
    double JitterSamples() const { return jitter_; }
    const Stats& GetStats() const { return stats_; }

    static constexpr int kRing = 8192; // samples, about 1 s

private:
    static std::size_t Slot(std::int64_t ts);
    template <class F>
    static void ForPieces(std::int64_t ts, std::int64_t n, F f);
    void Anchor(std::int64_t ts);
    std::int64_t Unwrap(std::uint32_t ts);
    void UpdateTarget();

    Settings s_;
    std::vector<std::int16_t> ring_;
    std::vector<std::uint8_t> filled_;
    bool started_ = false;
    bool ended_ = false;
    std::int64_t playTs_ = 0;
    std::int64_t highestEnd_ = 0;
    std::int64_t anchorTs_ = 0;
    std::int64_t lastAudioEnd_ = 0; // end of the last frame played from real audio
    std::uint32_t lastRawTs_ = 0;
    std::int64_t tsBase_ = 0; // unwrapping
    // Jitter (RFC 3550): transit of the previous packet, in samples.
    bool haveTransit_ = false;
    double lastTransit_ = 0;
    double jitter_ = 0;
    int targetFrames_ = 1;
    int delayFrames_ = 1;
    // Shrinking: the least audio ahead over the current window of frames.
    int windowFrames_ = 0;
    int windowMinAhead_ = 0;
    // Concealment.
    std::vector<std::int16_t> last_;
    int lostRun_ = 0;
    Stats stats_;
};

} // namespace norvakctl::sip
