// audioformat.h - the audio format of the simulated boards' lines.
//
// What it does:
//   Fixes the one format in which every simulated line carries audio: 8 kHz,
//   16-bit signed linear PCM, mono, handled in frames of 20 ms. Playback,
//   recording and listening all work on these frames, so a frame is also the
//   time step of every detector (a silence of 3000 ms is 150 frames).
//
// How it works:
//   Plain compile-time constants; no code.
#pragma once

namespace norvakctl {

/// Sampling rate of every line, in hertz (narrow-band telephony).
inline constexpr int kSampleRateHz = 8000;

/// Duration of one frame, in milliseconds.
inline constexpr int kFrameMs = 20;

/// Samples in one frame: kSampleRateHz * kFrameMs / 1000 = 160.
inline constexpr int kFrameSamples = kSampleRateHz * kFrameMs / 1000;

/// Samples in one second of line audio.
inline constexpr int kSamplesPerSecond = kSampleRateHz;

static_assert(kFrameSamples == 160);

}  // namespace norvakctl
