// Message store: valid WAV at every checkpoint, archive, shared paths, kill.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/media/messagestore.h"
#include "control/media/wavwriter.h"

namespace norvakctl {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// 2026-12-18 11:22:33 local time.
Clock::time_point At(int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 18;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm));
}

// A recognisable signal: sample i of the recording with tag t.
int16_t Sample(int tag, int64_t i) { return int16_t(tag * 1000 + i % 977); }

std::vector<int16_t> Frame(int tag, int64_t first) {
  std::vector<int16_t> f(kFrameSamples);
  for (int i = 0; i < kFrameSamples; ++i) f[i] = Sample(tag, first + i);
  return f;
}

// Reads a WAV with libsndfile; false when libsndfile rejects it.
bool ReadWav(const std::string& path, std::vector<int16_t>* samples) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return false;
  bool ok = info.channels == 1 && info.samplerate == kSampleRateHz &&
            (info.format & SF_FORMAT_SUBMASK) == SF_FORMAT_PCM_16;
  samples->assign(size_t(info.frames), 0);
  if (ok && info.frames > 0) ok = sf_readf_short(f, samples->data(), info.frames) == info.frames;
  sf_close(f);
  return ok;
}

// Whether `samples` are the first samples.size() samples of recording `tag`.
bool IsRecording(const std::vector<int16_t>& samples, int tag) {
  for (size_t i = 0; i < samples.size(); ++i)
    if (samples[i] != Sample(tag, int64_t(i))) return false;
  return true;
}

class MessageStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("messagestore_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    message_ = (dir_ / "gravacao.wav").string();
    archive_ = (dir_ / "arquivo").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::set<std::string> ArchiveNames() const {
    std::set<std::string> names;
    if (fs::exists(archive_))
      for (const auto& e : fs::directory_iterator(archive_)) names.insert(e.path().filename().string());
    return names;
  }

  // Records `seconds` of recording `tag` in whole frames.
  static void Feed(MessageRecorder& r, int tag, int64_t* position, double seconds) {
    int frames = int(seconds * kSampleRateHz / kFrameSamples);
    for (int i = 0; i < frames; ++i) {
      ASSERT_TRUE(r.Write(Frame(tag, *position)));
      *position += kFrameSamples;
    }
  }

  fs::path dir_;
  std::string message_;
  std::string archive_;
};

TEST(MessageStoreNames, ArchiveFileNameAndDefaultFolder) {
  EXPECT_EQ(ArchiveFileName(At(11, 22, 33), 3), "2026-12-18_11-22-33_porta3.wav");
  EXPECT_EQ(ArchiveFileName(At(0, 0, 5), 12), "2026-12-18_00-00-05_porta12.wav");
  EXPECT_EQ(DefaultArchiveDir("/opt/pelmora/gravacao.wav"), "/opt/pelmora/gravacao_arquivo");
}

TEST_F(MessageStoreTest, PathIsValidAtEveryWholeSecond) {
  MessageRecorder r;
  std::string error;
  ASSERT_TRUE(r.Start(message_, archive_, 3, At(11, 22, 33), &error)) << error;
  EXPECT_EQ(fs::path(r.ArchivePath()).filename(), "2026-12-18_11-22-33_porta3.wav");
  EXPECT_TRUE(r.OwnsMessagePath());
  std::vector<int16_t> read;
  ASSERT_TRUE(ReadWav(message_, &read));  // valid and empty from the start
  EXPECT_TRUE(read.empty());
  int64_t position = 0;
  for (int second = 1; second <= 3; ++second) {
    Feed(r, 1, &position, 0.5);
    ASSERT_TRUE(ReadWav(message_, &read));
    EXPECT_EQ(read.size(), size_t(second - 1) * kSampleRateHz);  // not the half second
    Feed(r, 1, &position, 0.5);
    ASSERT_TRUE(ReadWav(message_, &read));
    EXPECT_EQ(read.size(), size_t(second) * kSampleRateHz);
    EXPECT_TRUE(IsRecording(read, 1));
    EXPECT_EQ(r.ElapsedSeconds(), second);
  }
  Feed(r, 1, &position, 0.26);
  ASSERT_TRUE(r.Checkpoint());
  ASSERT_TRUE(ReadWav(message_, &read));
  EXPECT_EQ(read.size(), size_t(position));
  ASSERT_TRUE(r.Finish(&error)) << error;
  ASSERT_TRUE(ReadWav(message_, &read));
  EXPECT_EQ(read.size(), size_t(position));
  EXPECT_TRUE(IsRecording(read, 1));
  EXPECT_EQ(fs::file_size(message_), kWavHeaderBytes + 2 * size_t(position));
}

TEST_F(MessageStoreTest, SamplesBeyondTheHeaderAreIgnored) {
  // The state a kill leaves between a block and its header update.
  std::vector<int16_t> first(kSampleRateHz, 1234);
  ASSERT_TRUE(WriteWavFile(message_, first, nullptr));
  {
    std::ofstream out(message_, std::ios::binary | std::ios::app);
    std::vector<int16_t> extra(kSampleRateHz / 2, -5);
    out.write(reinterpret_cast<const char*>(extra.data()), std::streamsize(extra.size() * 2));
  }
  std::vector<int16_t> read;
  ASSERT_TRUE(ReadWav(message_, &read));
  EXPECT_EQ(read, first);
}

TEST_F(MessageStoreTest, NewRecordingKeepsThePreviousInTheArchive) {
  int64_t a = 0, b = 0;
  {
    MessageRecorder r;
    ASSERT_TRUE(r.Start(message_, archive_, 1, At(10, 0, 0), nullptr));
    Feed(r, 1, &a, 2);
    ASSERT_TRUE(r.Finish());
  }
  MessageRecorder r;
  ASSERT_TRUE(r.Start(message_, archive_, 2, At(10, 5, 0), nullptr));
  Feed(r, 2, &b, 1);
  // No copy of the first message as "porta0": it was already in the archive.
  EXPECT_EQ(ArchiveNames(), (std::set<std::string>{"2026-12-18_10-00-00_porta1.wav",
                                                   "2026-12-18_10-05-00_porta2.wav"}));
  std::vector<int16_t> read;
  ASSERT_TRUE(ReadWav(archive_ + "/2026-12-18_10-00-00_porta1.wav", &read));
  EXPECT_EQ(read.size(), size_t(a));
  EXPECT_TRUE(IsRecording(read, 1));
  ASSERT_TRUE(ReadWav(message_, &read));
  EXPECT_EQ(read.size(), size_t(b));
  EXPECT_TRUE(IsRecording(read, 2));
}

// A whole WAV written to the message path (what a caller heard, saved there)
// replaces the message; the message's archive file keeps the recording.
TEST_F(MessageStoreTest, FileWrittenOverTheMessageLeavesTheArchiveWhole) {
  int64_t a = 0;
  std::string archived;
  {
    MessageRecorder r;
    ASSERT_TRUE(r.Start(message_, archive_, 1, At(10, 0, 0), nullptr));
    Feed(r, 1, &a, 2);
    archived = r.ArchivePath();
    ASSERT_TRUE(r.Finish());
  }
  const std::vector<int16_t> other(kSampleRateHz / 2, -77);
  std::string error;
  ASSERT_TRUE(WriteWavFile(message_, other, &error)) << error;
  std::vector<int16_t> read;
  ASSERT_TRUE(ReadWav(message_, &read));
  EXPECT_EQ(read, other);
  ASSERT_TRUE(ReadWav(archived, &read));
  EXPECT_EQ(read.size(), size_t(a));
  EXPECT_TRUE(IsRecording(read, 1));
  // Nothing is left beside the path.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"arquivo", "gravacao.wav"}));
  // A folder that does not exist: an error that names the path, no file.
  EXPECT_FALSE(WriteWavFile((dir_ / "nodir" / "x.wav").string(), other, &error));
  EXPECT_NE(error.find("nodir/x.wav"), std::string::npos) << error;
}

TEST_F(MessageStoreTest, SameSecondSamePortGetsASuffix) {
  for (int i = 0; i < 3; ++i) {
    MessageRecorder r;
    ASSERT_TRUE(r.Start(message_, archive_, 4, At(9, 0, 0), nullptr));
  }
  EXPECT_EQ(ArchiveNames(), (std::set<std::string>{"2026-12-18_09-00-00_porta4.wav",
                                                   "2026-12-18_09-00-00_porta4-2.wav",
                                                   "2026-12-18_09-00-00_porta4-3.wav"}));
}

TEST_F(MessageStoreTest, PreExistingMessageIsArchivedFirst) {
  std::vector<int16_t> old(4000, 77);
  ASSERT_TRUE(WriteWavFile(message_, old, nullptr));
  struct timespec times[2] = {{0, UTIME_OMIT}, {Clock::to_time_t(At(8, 1, 2)), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, message_.c_str(), times, 0), 0);
  MessageRecorder r;
  std::string error;
  ASSERT_TRUE(r.Start(message_, archive_, 1, At(8, 30, 0), &error)) << error;
  EXPECT_EQ(ArchiveNames(), (std::set<std::string>{"2026-12-18_08-01-02_porta0.wav",
                                                   "2026-12-18_08-30-00_porta1.wav"}));
  std::vector<int16_t> read;
  ASSERT_TRUE(ReadWav(archive_ + "/2026-12-18_08-01-02_porta0.wav", &read));
  EXPECT_EQ(read, old);
  ASSERT_TRUE(ReadWav(message_, &read));
  EXPECT_TRUE(read.empty());
}

TEST_F(MessageStoreTest, TwoPortsOnOnePathNeverMix) {
  // Both finishing orders; the path ends with the recording started last.
  for (bool laterFinishesFirst : {false, true}) {
    SCOPED_TRACE(laterFinishesFirst);
    TearDown();
    SetUp();
    MessageRecorder first, second;
    ASSERT_TRUE(first.Start(message_, archive_, 1, At(12, 0, 0), nullptr));
    int64_t a = 0, b = 0;
    Feed(first, 1, &a, 1.5);
    ASSERT_TRUE(second.Start(message_, archive_, 2, At(12, 0, 1), nullptr));
    for (int i = 0; i < 200; ++i) {  // interleaved frames, as two ports do
      Feed(first, 1, &a, 0.02);
      Feed(second, 2, &b, 0.02);
    }
    EXPECT_FALSE(first.OwnsMessagePath());
    EXPECT_TRUE(second.OwnsMessagePath());
    if (laterFinishesFirst) {
      ASSERT_TRUE(second.Finish());
      Feed(first, 1, &a, 2);
      ASSERT_TRUE(first.Finish());
    } else {
      ASSERT_TRUE(first.Finish());
      Feed(second, 2, &b, 2);
      ASSERT_TRUE(second.Finish());
    }
    std::vector<int16_t> read;
    ASSERT_TRUE(ReadWav(message_, &read));
    EXPECT_EQ(read.size(), size_t(b));
    EXPECT_TRUE(IsRecording(read, 2));
    ASSERT_TRUE(ReadWav(first.ArchivePath(), &read));
    EXPECT_EQ(read.size(), size_t(a));
    EXPECT_TRUE(IsRecording(read, 1));
    EXPECT_EQ(ArchiveNames().size(), 2u);
  }
}

TEST_F(MessageStoreTest, StartFailures) {
  MessageRecorder r;
  std::string error;
  EXPECT_FALSE(r.Start((dir_ / "missing" / "gravacao.wav").string(), archive_, 1, At(1, 0, 0), &error));
  EXPECT_NE(error.find("folder does not exist"), std::string::npos) << error;
  fs::create_directories(message_);  // a folder where the message should be
  EXPECT_FALSE(r.Start(message_, archive_, 1, At(1, 0, 0), &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
  fs::remove(message_);
  ASSERT_TRUE(r.Start(message_, archive_, 1, At(1, 0, 0), &error)) << error;
  EXPECT_FALSE(r.Start(message_, archive_, 1, At(1, 0, 0), &error));
}

TEST_F(MessageStoreTest, KilledRecordingLeavesAValidWav) {
  // The child records without end and reports each whole second through a
  // pipe; the parent kills it at some point inside the following second.
  for (int seconds : {1, 2, 3}) {
    SCOPED_TRACE(seconds);
    {  // a previous message, so the path existed before the recording
      MessageRecorder r;
      int64_t p = 0;
      ASSERT_TRUE(r.Start(message_, archive_, 1, At(7, 0, seconds), nullptr));
      Feed(r, 3, &p, 1);
    }
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipeFds[0]);
      MessageRecorder r;
      if (!r.Start(message_, archive_, 2, At(7, 30, seconds), nullptr)) ::_exit(2);
      for (int64_t p = 0;; p += kFrameSamples) {
        r.Write(Frame(4, p));
        if ((p + kFrameSamples) % kSampleRateHz == 0 && ::write(pipeFds[1], "s", 1) != 1) ::_exit(3);
      }
    }
    ::close(pipeFds[1]);
    char c;
    for (int i = 0; i < seconds; ++i) ASSERT_EQ(::read(pipeFds[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));

    std::vector<int16_t> read;
    ASSERT_TRUE(ReadWav(message_, &read));
    EXPECT_EQ(read.size() % kSampleRateHz, 0u);
    EXPECT_GE(read.size(), size_t(seconds) * kSampleRateHz);
    EXPECT_TRUE(IsRecording(read, 4));
    // The message before it is whole in the archive.
    ASSERT_TRUE(ReadWav(archive_ + "/" + ArchiveFileName(At(7, 0, seconds), 1), &read));
    EXPECT_EQ(read.size(), size_t(kSampleRateHz));
    EXPECT_TRUE(IsRecording(read, 3));
  }
}

// Copy mode: the archive on another file system than the message.
TEST_F(MessageStoreTest, ArchiveOnAnotherFileSystem) {
  fs::path other = fs::path("/dev/shm") / ("messagestore_test." + std::to_string(::getpid()));
  struct stat a, b;
  if (::stat(dir_.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system at /dev/shm";
  fs::remove_all(other);
  std::vector<int16_t> old(800, 5);
  ASSERT_TRUE(WriteWavFile(message_, old, nullptr));
  MessageRecorder r;
  std::string error;
  ASSERT_TRUE(r.Start(message_, other.string(), 1, At(6, 0, 0), &error)) << error;
  EXPECT_TRUE(r.CopyMode());
  int64_t p = 0;
  Feed(r, 5, &p, 1.5);
  std::vector<int16_t> read;
  ASSERT_TRUE(ReadWav(message_, &read));
  EXPECT_EQ(read, old);  // the previous message until the end
  ASSERT_TRUE(r.Finish(&error)) << error;
  ASSERT_TRUE(ReadWav(message_, &read));
  EXPECT_EQ(read.size(), size_t(p));
  EXPECT_TRUE(IsRecording(read, 5));
  // The copy is recognised as archived: no "porta0" duplicate next time.
  MessageRecorder again;
  ASSERT_TRUE(again.Start(message_, other.string(), 2, At(6, 1, 0), &error)) << error;
  ASSERT_TRUE(again.Finish());
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(other)) files += e.is_regular_file();
  EXPECT_EQ(files, 3u);  // the old message, and the two recordings
  fs::remove_all(other);
}

}  // namespace
}  // namespace norvakctl
