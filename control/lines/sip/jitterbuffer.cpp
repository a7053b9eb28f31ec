#include "control/lines/sip/jitterbuffer.h"

#include "control/dsp/audioformat.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace norvakctl::sip {

namespace {
constexpr int kShrinkWindowFrames = 50; // 1 s
constexpr double kJitterMarginFactor = 3.0;
} // namespace

// Slot masks with kRing - 1, which equals a modulo only for a power of two.
static_assert((JitterBuffer::kRing & (JitterBuffer::kRing - 1)) == 0, "the ring's size is a power of two");

std::size_t JitterBuffer::Slot(std::int64_t ts)
{
    // Also right for the negative timestamps of the lead-in before the first packet.
    return static_cast<std::size_t>(ts & (kRing - 1));
}

// Calls f(slot, count, offset) for the ring's contiguous pieces of the
// samples [ts, ts + n): at most two, the second from slot 0.
template <class F>
void JitterBuffer::ForPieces(std::int64_t ts, std::int64_t n, F f)
{
    if (n <= 0)
        return;
    const std::size_t slot = Slot(ts);
    const auto count = static_cast<std::size_t>(n);
    const std::size_t first = std::min(count, static_cast<std::size_t>(kRing) - slot);
    f(slot, first, 0);
    if (first < count)
        f(0, count - first, first);
}

JitterBuffer::JitterBuffer() : JitterBuffer(Settings{}) {}

JitterBuffer::JitterBuffer(Settings s)
    : s_(s), ring_(kRing, 0), filled_(kRing, 0), last_(kFrameSamples, 0)
{
    s_.minDelayFrames = std::max(1, s_.minDelayFrames);
    // The minimum is raised first because it is the lower bound here. The upper bound is 8192 /
    // 160 / 2 = 25 frames, which leaves half the ring for audio that comes early.
    s_.maxDelayFrames = std::clamp(s_.maxDelayFrames, s_.minDelayFrames, kRing / kFrameSamples / 2);
    targetFrames_ = delayFrames_ = s_.minDelayFrames;
}

// The statistics are kept. Old samples and timestamps may stay, because the flags are cleared and
// the next Put starts numbering from 0 and calls Anchor.
void JitterBuffer::Reset()
{
    std::fill(filled_.begin(), filled_.end(), 0);
    started_ = false;
    ended_ = false;
    haveTransit_ = false;
    jitter_ = 0;
    targetFrames_ = delayFrames_ = s_.minDelayFrames;
    windowFrames_ = 0;
    lostRun_ = 0;
}

// Its one effect is in Get, which then stops skipping frames to shorten the delay, so the tail of
// the stream is not cut.
void JitterBuffer::SetEnded() { ended_ = true; }

std::int64_t JitterBuffer::Unwrap(std::uint32_t ts)
{
    // Nearest to the last timestamp seen, across the 32-bit wrap.
    const auto delta = static_cast<std::int32_t>(ts - lastRawTs_);
    const std::int64_t value = tsBase_ + delta;
    if (delta > 0) {
        tsBase_ = value;
        lastRawTs_ = ts;
    }
    return value;
}

void JitterBuffer::Anchor(std::int64_t ts)
{
    std::fill(filled_.begin(), filled_.end(), 0);
    delayFrames_ = targetFrames_;
    // With a delay of 2 frames and ts 0, playout starts at -320: two silent frames, then the
    // packet.
    playTs_ = ts - static_cast<std::int64_t>(delayFrames_) * kFrameSamples;
    highestEnd_ = ts;
    anchorTs_ = ts;
    lastAudioEnd_ = playTs_;
    lostRun_ = s_.concealFrames; // nothing to repeat before the first packet
    windowFrames_ = 0;
}

void JitterBuffer::UpdateTarget()
{
    // One frame is the base and the jitter margin is rounded up: a jitter of 80 samples gives 1 +
    // ceil(240 / 160) = 3 frames.
    const int frames = 1 + static_cast<int>(std::ceil(kJitterMarginFactor * jitter_ / kFrameSamples));
    targetFrames_ = std::clamp(frames, s_.minDelayFrames, s_.maxDelayFrames);
}

void JitterBuffer::Put(std::uint32_t timestamp, std::span<const std::int16_t> samples, std::int64_t arrivalNs)
{
    if (samples.empty() || samples.size() > static_cast<std::size_t>(kRing / 4))
        return;
    ++stats_.received;
    std::int64_t ts;
    if (!started_) {
        lastRawTs_ = timestamp;
        tsBase_ = 0;
        ts = 0;
    } else {
        ts = Unwrap(timestamp);
    }
    // Jitter, in samples.
    const double arrival = static_cast<double>(arrivalNs) * kSampleRateHz / 1e9;
    const double transit = arrival - static_cast<double>(ts);
    if (haveTransit_) {
        const double d = std::fabs(transit - lastTransit_);
        if (d < kRing) // a jump of the stream is no jitter
            jitter_ += (d - jitter_) / 16.0;
        UpdateTarget();
    }
    haveTransit_ = true;
    lastTransit_ = transit;

    const auto n = static_cast<std::int64_t>(samples.size());
    if (!started_) {
        started_ = true;
        Anchor(ts);
    } else if (ts + n <= playTs_) {
        // Behind the playout point: either late, or a stream that jumped back.
        const auto lateFrames = static_cast<int>((playTs_ - ts + kFrameSamples - 1) / kFrameSamples);
        if (playTs_ - ts > kRing) {
            ++stats_.resyncs;
            Anchor(ts);
        } else if (ts >= lastAudioEnd_ && delayFrames_ + lateFrames <= s_.maxDelayFrames &&
                   highestEnd_ - ts <= kRing) {
            // Only made-up audio was played since it was due: the delay
            // grows by what it was late, and it is played after all.  Not
            // when audio is stored more than a ring ahead of it: that
            // audio's slots would fall inside the new window and it would
            // play a ring early.
            playTs_ = ts;
            delayFrames_ += lateFrames;
            stats_.stretched += lateFrames;
            windowFrames_ = 0;
        } else {
            ++stats_.late;
            return;
        }
    } else if (ts + n > playTs_ + kRing) {
        ++stats_.resyncs;
        Anchor(ts);
    }
    // The samples not yet played, in the ring's contiguous pieces; a slot
    // already filled keeps what came first.
    const std::int64_t skip = std::max<std::int64_t>(0, playTs_ - ts);
    unsigned fresh = 0;
    ForPieces(ts + skip, n - skip, [&](std::size_t slot, std::size_t count, std::size_t offset) {
        std::int16_t* ring = &ring_[slot];
        std::uint8_t* filled = &filled_[slot];
        const std::int16_t* in = samples.data() + skip + offset;
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned empty = filled[i] ^ 1u;
            ring[i] = empty ? in[i] : ring[i];
            filled[i] = 1;
            fresh |= empty;
        }
    });
    if (!fresh) {
        ++stats_.duplicates;
        return;
    }
    highestEnd_ = std::max(highestEnd_, ts + n);
}

int JitterBuffer::BufferedSamples() const
{
    // Measured to the latest end, so gaps from missing packets count too. Playout can run past
    // that end while nothing arrives, hence the floor of 0.
    return started_ ? static_cast<int>(std::max<std::int64_t>(0, highestEnd_ - playTs_)) : 0;
}

JitterBuffer::Frame JitterBuffer::Get(std::int16_t* out, int lateSamples)
{
    if (!started_) {
        std::memset(out, 0, sizeof(std::int16_t) * kFrameSamples);
        return Frame::Silence;
    }
    int present = 0;
    ForPieces(playTs_, kFrameSamples, [&](std::size_t slot, std::size_t count, std::size_t) {
        const std::uint8_t* filled = &filled_[slot];
        for (std::size_t i = 0; i < count; ++i)
            present += filled[i];
    });

    if (present == 0 && playTs_ + kFrameSamples <= anchorTs_) {
        // Before the first packet: the delay's lead-in.
        std::memset(out, 0, sizeof(std::int16_t) * kFrameSamples);
        playTs_ += kFrameSamples;
        return Frame::Silence;
    }
    if (present == 0) {
        const bool conceal = lostRun_ < s_.concealFrames;
        if (conceal) {
            const float gain = 1.0f - static_cast<float>(lostRun_ + 1) / static_cast<float>(s_.concealFrames + 1);
            for (int i = 0; i < kFrameSamples; ++i)
                out[i] = static_cast<std::int16_t>(static_cast<float>(last_[static_cast<std::size_t>(i)]) * gain);
            ++stats_.concealed;
        } else {
            std::memset(out, 0, sizeof(std::int16_t) * kFrameSamples);
        }
        ++lostRun_;
        const Frame kind = conceal ? Frame::Concealed : Frame::Silence;
        playTs_ += kFrameSamples;
        return kind;
    }

    ForPieces(playTs_, kFrameSamples, [&](std::size_t slot, std::size_t count, std::size_t offset) {
        const std::int16_t* ring = &ring_[slot];
        std::uint8_t* filled = &filled_[slot];
        std::int16_t* o = out + offset;
        for (std::size_t i = 0; i < count; ++i)
            o[i] = filled[i] ? ring[i] : std::int16_t{0};
        std::memset(filled, 0, count);
    });
    std::memcpy(last_.data(), out, sizeof(std::int16_t) * kFrameSamples);
    lostRun_ = 0;
    playTs_ += kFrameSamples;
    lastAudioEnd_ = playTs_;

    // Shrink when a whole window had more than the target to spare; what
    // waits only because this frame was taken late is not spare.
    const int ahead = std::max(0, BufferedSamples() - std::max(0, lateSamples));
    if (windowFrames_ == 0 || ahead < windowMinAhead_)
        windowMinAhead_ = ahead;
    if (++windowFrames_ >= kShrinkWindowFrames) {
        // At the target delay, `targetFrames_` frames wait behind each
        // frame played; a whole frame more than that all along is spare.
        const int spareFrames = windowMinAhead_ / kFrameSamples - targetFrames_;
        if (spareFrames >= 1 && !ended_) {
            ForPieces(playTs_, kFrameSamples,
                      [&](std::size_t slot, std::size_t count, std::size_t) { std::memset(&filled_[slot], 0, count); });
            playTs_ += kFrameSamples;
            delayFrames_ = std::max(1, delayFrames_ - 1);
            ++stats_.dropped;
        }
        windowFrames_ = 0;
    }
    return Frame::Audio;
}

} // namespace norvakctl::sip
