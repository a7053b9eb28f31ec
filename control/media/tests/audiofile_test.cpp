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

// Each test makes its own sound files in a folder named after the process id and reads them back,
// so no sample files have to be supplied.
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
  // For writing, libsndfile needs rate, channels and format filled in beforehand.
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // A failed ASSERT leaves only this function, not the calling test; the caller then fails at its
  // own check when it opens the file.
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  const int frames = int(seconds * rateHz);
  // Level to peak amplitude: -6 dBFS gives 10^(-0.3), about 0.501 of full scale.
  const double amplitude = std::pow(10.0, levelDbfs / 20.0);
  // Samples are interleaved, so frame i of a stereo file lies at 2i (left) and 2i + 1 (right).
  std::vector<float> data(size_t(frames) * channels);
  for (int i = 0; i < frames; ++i) {
    float v = float(amplitude * std::sin(2 * M_PI * 1000.0 * i / rateHz));
    data[size_t(i) * channels] = v;
    if (channels == 2) data[size_t(i) * 2 + 1] = float(v * rightGain);
  }
  ASSERT_EQ(sf_writef_float(f, data.data(), frames), frames);
  // Closing completes the header, so the file can be read only after this.
  sf_close(f);
}

TEST_F(AudioFileTest, FormatsRatesAndChannels) {
  const struct {
    const char* name;
    int format;
    int rateHz;
    int channels;
    double rightGain;
    // The channels are averaged. Equal sides keep -6 dBFS, while a silent right side halves the
    // amplitude, 6.02 dB less, which gives -12.02.
    double expectDbfs;  // after the mix-down
    // Tight only for 16-bit PCM at 8 kHz, which needs no resampling; the other cases leave room
    // for the resampler or the coarser µ-law and A-law steps.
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
    // 8000 samples are 24 blocks of 333 and 8 left over, so the last read is short and only the n
    // samples returned may be appended.
    std::vector<int16_t> block(333);  // an odd block size on purpose
    while (size_t n = reader->Read(block)) all.insert(all.end(), block.begin(), block.begin() + n);
    EXPECT_TRUE(reader->AtEnd());
    // The resampler may round the length by a sample or so.
    EXPECT_NEAR(double(all.size()), kSampleRateHz, 2.0);
    // Level and frequency in the steady middle part (resampler edges aside).
    std::span<const int16_t> middle(all.data() + 800, 6400);
    EXPECT_NEAR(LevelDbfs(middle), c.expectDbfs, c.toleranceDb);
    // A level check alone would miss a wrong speed. A 1 kHz sine changes sign twice a period, so
    // 6400 samples, 0.8 s, must show about 1600 changes.
    int crossings = 0;
    for (size_t i = 1; i < middle.size(); ++i) crossings += (middle[i - 1] < 0) != (middle[i] < 0);
    EXPECT_NEAR(crossings, 2 * 1000 * 6400 / kSampleRateHz, 2);
  }
}

TEST_F(AudioFileTest, NotAudioOrMissing) {
  const std::string text = Path("notes.wav");
  // The unnamed stream is closed at the end of the statement, so the text is on disk before the
  // reader opens it.
  std::ofstream(text) << "this is not a sound file, only text\n";
  const std::string empty = Path("empty.wav");
  std::ofstream(empty).flush();
  const std::string truncated = Path("truncated.wav");
  {
    std::ofstream out(truncated, std::ios::binary);
    // Stops right after the "fmt " tag, while the size field announces 36 more bytes.
    out.write("RIFF\x24\x00\x00\x00WAVEfmt ", 16);
  }
  for (const std::string& path : {text, empty, truncated, Path("missing.wav")}) {
    std::string error;
    EXPECT_EQ(AudioFileReader::Open(path, &error), nullptr) << path;
    // rfind from position 0 tests for a prefix: the error has to begin with the path.
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    std::vector<int16_t> samples;
    // The whole-file function must refuse the same files, and its error argument may be null.
    EXPECT_FALSE(ReadAudioFile(path, &samples, nullptr));
  }
}

// A PCM 16-bit WAV header as a hostile file may carry it: any rate and
// channel count, followed by `dataBytes` of zeros.
std::string CraftedWav(uint32_t rateHz, uint16_t channels, uint32_t dataBytes) {
  // Shifting writes the bytes in little-endian order, as WAV requires, whatever the machine's own
  // order.
  auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
  auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
  // The RIFF size leaves out its own 8 bytes, so it is 36 plus the data for a 44-byte header.
  std::string w = "RIFF" + u32(36 + dataBytes) + "WAVEfmt " + u32(16) + u16(1) + u16(channels) +
                  u32(rateHz) + u32(rateHz * 2u * channels) + u16(uint16_t(2 * channels)) + u16(16) +
                  "data" + u32(dataBytes);
  return w + std::string(dataBytes, '\0');
}

TEST_F(AudioFileTest, RatesAndChannelsWhoseDecodingCostsTooMuchAreRefused) {
  // The 45-byte greeting at 705,768,192 Hz that froze every port (its data
  // chunk holds a single byte), as it was found.
  const unsigned char absurd[] = {
      0x52, 0x49, 0x46, 0x46, 0x25, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74,
      0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x2b, 0x11, 0x2a, 0x00, 0x2b,
      0x11, 0x2a, 0x01, 0x00, 0x08, 0x00, 0x64, 0x61, 0x74, 0x61, 0x01, 0x00, 0x00, 0x00, 0x00};
  // Catches a byte lost or added when the array is edited.
  static_assert(sizeof absurd == 45);
  {
    std::ofstream out(Path("absurd.wav"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(absurd), sizeof absurd);
  }
  const struct {
    const char* name;
    uint32_t rateHz;
    uint16_t channels;
    // Rate times channels alone does not decide: 384000 x 2 and 96000 x 8, both 768000, are
    // accepted, but 8000 x 33 is refused although it is only 264000.
    bool accepted;
    const char* why;  // part of the error text when refused
  } cases[] = {
      {"rate_999.wav", 999, 1, false, "sample rate 999 Hz is outside 1000..384000 Hz"},
      {"rate_1000.wav", 1000, 1, true, ""},
      {"rate_384000.wav", 384000, 1, true, ""},
      {"rate_384000_stereo.wav", 384000, 2, true, ""},
      {"rate_384001.wav", 384001, 1, false, "sample rate 384001 Hz is outside"},
      {"rate_96000_8ch.wav", 96000, 8, true, ""},
      {"rate_384000_4ch.wav", 384000, 4, false, "4 channels at 384000 Hz cost too much"},
      {"rate_8000_33ch.wav", 8000, 33, false, "33 channels at 8000 Hz cost too much"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 400 frames of 16-bit samples for every channel count, so the files differ in cost and not in
    // length.
    std::ofstream(Path(c.name), std::ios::binary) << CraftedWav(c.rateHz, c.channels, 2u * c.channels * 400);
  }
  std::string error;
  EXPECT_EQ(AudioFileReader::Open(Path("absurd.wav"), &error), nullptr);
  EXPECT_NE(error.find("absurd.wav: sample rate 705768192 Hz is outside 1000..384000 Hz"), std::string::npos)
      << error;
  // Both ways into the reader have to refuse the file, not only Open.
  std::vector<int16_t> samples;
  EXPECT_FALSE(ReadAudioFile(Path("absurd.wav"), &samples, nullptr));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    error.clear();
    auto reader = AudioFileReader::Open(Path(c.name), &error);
    EXPECT_EQ(reader != nullptr, c.accepted) << error;
    if (c.accepted) {
      // EXPECT above goes on after a failure, so this stops the test before a null reader is used.
      ASSERT_NE(reader, nullptr);
      EXPECT_EQ(reader->SourceRateHz(), int(c.rateHz));
      // The length scales with the rate: 400 frames at 1000 Hz become 3200 samples, while at
      // 384000 Hz only about 8 are left, within the tolerance of 2.
      std::vector<int16_t> all;
      ASSERT_TRUE(ReadAudioFile(Path(c.name), &all, &error)) << error;
      // 400 source frames, at 8 kHz.
      EXPECT_NEAR(double(all.size()), 400.0 * kSampleRateHz / c.rateHz, 2.0);
    } else {
      // The reason has to name the actual values, so a user can see what to change in the file.
      EXPECT_NE(error.find(c.why), std::string::npos) << error;
      EXPECT_EQ(error.rfind(Path(c.name) + ": ", 0), 0u) << error;
    }
  }
}

TEST_F(AudioFileTest, EmptyWavIsWrittenAndRead) {
  // No samples at all: a 44-byte file that libsndfile and the reader take
  // as an empty WAV (the writer must not hand stdio a null buffer).
  const std::string path = Path("empty_message.wav");
  std::string error;
  ASSERT_TRUE(WriteWavFile(path, {}, &error)) << error;
  EXPECT_EQ(fs::file_size(path), size_t(kWavHeaderBytes));
  // The same empty file made step by step: a Write with no samples has to succeed and Close still
  // has to leave a complete header.
  auto w = WavWriter::Create(Path("empty2.wav"), &error);
  ASSERT_NE(w, nullptr) << error;
  EXPECT_TRUE(w->Write({}));
  EXPECT_TRUE(w->Close(&error)) << error;
  for (const std::string& p : {path, Path("empty2.wav")}) {
    auto reader = AudioFileReader::Open(p, &error);
    ASSERT_NE(reader, nullptr) << error;
    EXPECT_EQ(reader->SourceFrames(), 0);
    std::vector<int16_t> block(160);
    // The first Read already returns 0, so a playing loop ends at once.
    EXPECT_EQ(reader->Read(block), 0u);
  }
}

TEST_F(AudioFileTest, WavWriterRoundTrip) {
  std::vector<int16_t> samples(12345);
  // The ramp starts at -30000 and wraps round in 16 bits: sample 8966 is 32762 and the next is
  // -32767. Both signs and nearly the full range are covered, and neighbours always differ, so a
  // shifted or lost sample shows.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(i * 7 - 30000);
  const std::string path = Path("written.wav");
  std::string error;
  ASSERT_TRUE(WriteWavFile(path, samples, &error)) << error;
  std::vector<int16_t> back;
  ASSERT_TRUE(ReadAudioFile(path, &back, &error)) << error;
  // Equal to the last bit, because 16-bit samples at the line rate need no resampling.
  EXPECT_EQ(back, samples);
  // Two bytes a sample: 44 + 24690 = 24734 bytes.
  EXPECT_EQ(fs::file_size(path), kWavHeaderBytes + 2 * samples.size());
}

// Floating-point files may hold values that are no sample at all: NaN reads
// as silence, anything beyond full scale is clipped, also through the
// resampler, and the samples after them are unharmed.
TEST_F(AudioFileTest, FloatSamplesThatAreNotNumbersOrBeyondFullScale) {
  // Stores the given floats as they are. The lambda returns nothing, which the ASSERT macros
  // inside it need.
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
  // At the line rate, so the conversion to 16 bits is tested without the resampler.
  write(line, kSampleRateHz, {0.5f, nan, inf, -inf, 1e30f, -1e30f, 2.0f, -0.25f});
  std::vector<int16_t> samples;
  std::string error;
  ASSERT_TRUE(ReadAudioFile(line, &samples, &error)) << error;
  // Full scale is 32768: 0.5 gives 16384 and -0.25 gives -8192. Too large values stop at 32767 or
  // -32768, and the last sample shows that those before it did no harm.
  EXPECT_EQ(samples, (std::vector<int16_t>{16384, 0, 32767, -32768, 32767, -32768, 32767, -8192}));

  // At 16 kHz through the resampler: a quarter-scale sine with a NaN and an
  // infinity in the middle.
  std::vector<float> sine(1600);
  for (size_t i = 0; i < sine.size(); ++i) sine[i] = float(0.25 * std::sin(2 * M_PI * 1000.0 * double(i) / 16000));
  // The rate is halved on reading, so input samples 800 and 900 fall near output samples 400 and
  // 450, inside the range 380 to 500 checked last.
  sine[800] = nan;
  sine[900] = inf;
  const std::string resampled = Path("special_16k.wav");
  write(resampled, 16000, sine);
  ASSERT_TRUE(ReadAudioFile(resampled, &samples, &error)) << error;
  ASSERT_EQ(samples.size(), 800u);
  int16_t peakBefore = 0, peakAfter = 0;
  // Begins at 100 to leave out the resampler's start and stops before the bad values can have an
  // effect.
  for (size_t i = 100; i < 380; ++i) peakBefore = std::max<int16_t>(peakBefore, int16_t(std::abs(samples[i])));
  for (size_t i = 500; i < 780; ++i) peakAfter = std::max<int16_t>(peakAfter, int16_t(std::abs(samples[i])));
  // A quarter of full scale is 8192, give or take about 1640.
  EXPECT_NEAR(peakBefore, 0.25 * 32768, 0.05 * 32768);
  // A NaN kept in the resampler's state would spoil everything after it, so the level has to come
  // back to what it was.
  EXPECT_NEAR(peakAfter, peakBefore, 0.02 * 32768);
  for (size_t i = 380; i < 500; ++i)
    EXPECT_LT(std::abs(samples[i]), 32767) << "sample " << i << ": the NaN or the infinity spread";
}

}  // namespace
}  // namespace norvakctl
