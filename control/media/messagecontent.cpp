// messagecontent.cpp - see messagecontent.h.
#include "control/media/messagecontent.h"

#include <cstdint>
#include <span>

#include "control/dsp/audioformat.h"
#include "control/dsp/callprogress.h"
#include "control/dsp/levelmeter.h"
#include "control/media/audiofile.h"

namespace norvakctl {

const char* MessageContentName(MessageContent content) {
  switch (content) {
    case MessageContent::Sound: return "sound";
    case MessageContent::Silence: return "silence";
    case MessageContent::Tone: return "tone";
    case MessageContent::Unreadable: return "unreadable";
  }
  return "?";
}

MessageContent ClassifyMessage(const std::string& path, const CountryTones& tones) {
  auto reader = AudioFileReader::Open(path, nullptr);
  if (!reader) return MessageContent::Unreadable;
  CallProgressDetector detector(tones);
  int16_t frame[kFrameSamples];
  int soundRun = 0, toneFrames = 0;  // soundRun: consecutive frames of sound that is no tone
  // With 20 ms frames this is 100 / 20 = 5 frames in a row.
  const int minSoundFrames = kMinSoundMs / kFrameMs;
  // A short read ends the loop, so a last partial frame is not judged, and a file without one full
  // frame comes out as Silence.
  while (reader->Read(std::span<int16_t>(frame, kFrameSamples)) == size_t(kFrameSamples)) {
    std::span<const int16_t> f(frame, kFrameSamples);
    detector.ProcessFrame(f);
    bool tone = detector.LastFrameOn(Tone::Busy) || detector.LastFrameOn(Tone::DialTone) ||
                detector.LastFrameOn(Tone::Ringback);
    // Tone is tested before level, as a loud busy tone would otherwise pass for sound. It also
    // breaks a run: four frames of sound, one of tone and four of sound do not make five.
    if (tone) {
      ++toneFrames;
      soundRun = 0;
    } else if (LevelDbfs(f) >= kSoundThresholdDbfs) {
      if (++soundRun >= minSoundFrames) return MessageContent::Sound;
    } else {
      soundRun = 0;
    }
  }
  // Reached when no run was long enough; a single tone frame is enough for Tone, and shorter
  // bursts of sound leave no trace in the result.
  return toneFrames > 0 ? MessageContent::Tone : MessageContent::Silence;
}

}  // namespace norvakctl
