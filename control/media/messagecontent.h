// messagecontent.h - what a recorded message holds: sound, or only silence
// or tone.
//
// What it does:
//   Judges a message file with the control's own listening, as the
//   answering program hears a line: the frame level against the silence
//   threshold the program uses (kSoundThresholdDbfs, SetSilenceThreshold's
//   default) and the call-progress detector of the configured country. A
//   message that has no kMinSoundMs of sound in a row that is not a
//   recognised tone (busy, dial tone, ringback) holds only silence, or tone
//   when some frames were such a tone. norvak-messages lists it; the
//   boards' on_message and discard_empty settings act on it.
//
// How it works:
//   The file is decoded (AudioFileReader: any format the boards play, at
//   8 kHz) frame by frame (20 ms); the first run of sound decides at once,
//   so a message with speech near its start costs little to read.
//
// Thread-safety: pure; any thread.
#pragma once

#include <string>

namespace norvakctl {

struct CountryTones;

/// The level from which a frame is sound (the program's silence threshold).
inline constexpr double kSoundThresholdDbfs = -30.0;
/// The shortest sound that counts (EnableSilenceDetection's 100 ms).
inline constexpr int kMinSoundMs = 100;

enum class MessageContent { Sound, Silence, Tone, Unreadable };

/// "sound", "silence", "tone", "unreadable".
const char* MessageContentName(MessageContent content);

/// What the message file at `path` holds, judged as described above.
MessageContent ClassifyMessage(const std::string& path, const CountryTones& tones);

}  // namespace norvakctl
