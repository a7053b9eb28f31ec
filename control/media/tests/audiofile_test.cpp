// Audio file reader: formats, rates and channels written with libsndfile.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/dsp/levelmeter.h"
#include "control/media/audiofile.h"
#include "control/media/wavwriter.h"

namespace norvakctl {
namespace {

namespace fs = std::filesystem;

class AudioFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("audiofile_test." + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

// Writes `seconds` of a 1 kHz sine at levelDbfs in the given format; with two
// channels the right one holds `rightGain` times the left.
void WriteFixture(const std::string& path, int format, int rateHz, int channels,
                  double seconds, double levelDbfs, double rightGain = 1.0) {
  SF_INFO info{};
  info.samplerate = rateHz;
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const int frames = int(seconds * rateHz);
  const double amplitude = std::pow(10.0, levelDbfs / 20.0);
  std::vector<float> data(size_t(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    float v = float(amplitude * std::sin(2 * M_PI * 1000.0 * i / rateHz));
    data[size_t(i) * channels] = v;
    if (channels == 2) data[size_t(i) * 2 + 1] = float(v * rightGain);
  }
  ASSERT_EQ(sf_writef_float(f, data.data(), frames), frames);
  sf_close(f);
}

TEST_F(AudioFileTest, FormatsRatesAndChannels) {
  const struct {
    const char* name;
    int format;
    int rateHz;
    int channels;
    double rightGain;
    double expectDbfs;  // after the mix-down
    double toleranceDb;
  } cases[] = {
      {"pcm16_44k_stereo.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 1.0, -6, 0.1},
      {"pcm16_44k_stereo_one_side.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, 0.0, -12.02, 0.1},
      {"pcm16_8k_mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, 1.0, -6, 0.01},
      {"ulaw_8k_mono.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 8000, 1, 1.0, -6, 0.1},
      {"alaw_8k_mono.wav", SF_FORMAT_WAV | SF_FORMAT_ALAW, 8000, 1, 1.0, -6, 0.1},
      {"float_16k_mono.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 16000, 1, 1.0, -6, 0.1},
      {"pcm24_48k_mono.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 48000, 1, 1.0, -6, 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path(c.name);
    WriteFixture(path, c.format, c.rateHz, c.channels, 1.0, -6, c.rightGain);
    std::string error;
    auto reader = AudioFileReader::Open(path, &error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_EQ(reader->SourceRateHz(), c.rateHz);
    EXPECT_EQ(reader->SourceChannels(), c.channels);
    EXPECT_NEAR(reader->DurationSeconds(), 1.0, 1e-3);
    std::vector<int16_t> all;
    std::vector<int16_t> block(333);  // an odd block size on purpose
    while (size_t n = reader->Read(block)) all.insert(all.end(), block.begin(), block.begin() + n);
    EXPECT_TRUE(reader->AtEnd());
    EXPECT_NEAR(double(all.size()), kSampleRateHz, 2.0);
    // Level and frequency in the steady middle part (resampler edges aside).
    std::span<const int16_t> middle(all.data() + 800, 6400);
    EXPECT_NEAR(LevelDbfs(middle), c.expectDbfs, c.toleranceDb);
    int crossings = 0;
    for (size_t i = 1; i < middle.size(); ++i) crossings += (middle[i - 1] < 0) != (middle[i] < 0);
    EXPECT_NEAR(crossings, 2 * 1000 * 6400 / kSampleRateHz, 2);
  }
}

TEST_F(AudioFileTest, NotAudioOrMissing) {
  const std::string text = Path("notes.wav");
  std::ofstream(text) << "this is not a sound file, only text\n";
  const std::string empty = Path("empty.wav");
  std::ofstream(empty).flush();
  const std::string truncated = Path("truncated.wav");
  {
    std::ofstream out(truncated, std::ios::binary);
    out.write("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
  }
  for (const std::string& path : {text, empty, truncated, Path("missing.wav")}) {
    std::string error;
    EXPECT_EQ(AudioFileReader::Open(path, &error), nullptr) << path;
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    std::vector<int16_t> samples;
    EXPECT_FALSE(ReadAudioFile(path, &samples, nullptr));
  }
}

TEST_F(AudioFileTest, WavWriterRoundTrip) {
  std::vector<int16_t> samples(12345);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(i * 7 - 30000);
  const std::string path = Path("written.wav");
  std::string error;
  ASSERT_TRUE(WriteWavFile(path, samples, &error)) << error;
  std::vector<int16_t> back;
  ASSERT_TRUE(ReadAudioFile(path, &back, &error)) << error;
  EXPECT_EQ(back, samples);
  EXPECT_EQ(fs::file_size(path), kWavHeaderBytes + 2 * samples.size());
}

// Floating-point files may hold values that are no sample at all: NaN reads
// as silence, anything beyond full scale is clipped, also through the
// resampler, and the samples after them are unharmed.
TEST_F(AudioFileTest, FloatSamplesThatAreNotNumbersOrBeyondFullScale) {
  auto write = [&](const std::string& path, int rateHz, const std::vector<float>& data) {
    SF_INFO info{};
    info.samplerate = rateHz;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Exactly these values: no normalisation, no clipping on the way in.
    sf_command(f, SFC_SET_NORM_FLOAT, nullptr, SF_FALSE);
    ASSERT_EQ(sf_writef_float(f, data.data(), sf_count_t(data.size())), sf_count_t(data.size()));
    sf_close(f);
  };
  const float nan = std::nanf(""), inf = INFINITY;

  const std::string line = Path("special_8k.wav");
  write(line, kSampleRateHz, {0.5f, nan, inf, -inf, 1e30f, -1e30f, 2.0f, -0.25f});
  std::vector<int16_t> samples;
  std::string error;
  ASSERT_TRUE(ReadAudioFile(line, &samples, &error)) << error;
  EXPECT_EQ(samples, (std::vector<int16_t>{16384, 0, 32767, -32768, 32767, -32768, 32767, -8192}));

  // At 16 kHz through the resampler: a quarter-scale sine with a NaN and an
  // infinity in the middle.
  std::vector<float> sine(1600);
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = float(0.25 * std::sin(2 * M_PI * 1000.0 * double(i) / 16000));
  sine[800] = nan;
  sine[900] = inf;
  const std::string resampled = Path("special_16k.wav");
  write(resampled, 16000, sine);
  ASSERT_TRUE(ReadAudioFile(resampled, &samples, &error)) << error;
  ASSERT_EQ(samples.size(), 800u);
  int16_t peakBefore = 0, peakAfter = 0;
  for (size_t i = 100; i < 380; ++i) peakBefore = std::max<int16_t>(peakBefore, int16_t(std::abs(samples[i])));
  for (size_t i = 500; i < 780; ++i) peakAfter = std::max<int16_t>(peakAfter, int16_t(std::abs(samples[i])));
  EXPECT_NEAR(peakBefore, 0.25 * 32768, 0.05 * 32768);
  EXPECT_NEAR(peakAfter, peakBefore, 0.02 * 32768);
  for (size_t i = 380; i < 500; ++i)
    EXPECT_LT(std::abs(samples[i]), 32767) << "sample " << i << ": the NaN or the infinity spread";
}

}  // namespace
}  // namespace norvakctl
