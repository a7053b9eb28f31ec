// Message store: valid WAV at every checkpoint, archive, shared paths, kill.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <fcntl.h>
#include <signal.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/media/messagestore.h"
#include "control/media/wavwriter.h"
#include "control/media/tests/support.h"

namespace norvakctl {
namespace {

namespace fs = std::filesystem;
using mediatest::Clock;

// hour:minute:second on 18.12.2026, local time.
Clock::time_point At(int hour, int minute, int second) { return mediatest::December2026(18, hour, minute, second); }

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

using mediatest::FileBytes;

bool SameBytes(const std::string& a, const std::string& b) { return FileBytes(a) == FileBytes(b); }

// Whether two paths are one file (a hard link): a write to one changes both.
bool SharesStorage(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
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
  const auto headerBytes = fs::file_size(message_);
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
  EXPECT_EQ(fs::file_size(message_), headerBytes + 2 * size_t(position));
  // The message and its archive file: the same bytes, two files.
  EXPECT_TRUE(SameBytes(message_, r.ArchivePath()));
  EXPECT_FALSE(SharesStorage(message_, r.ArchivePath()));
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

// A port starts on the path while another port's recording there is between
// a second in its archive file and the same second in the message (the
// moment at which the two files differ): the message is that recording,
// which its archive file will hold whole; the start takes no copy of it and
// does not touch the files being written.
TEST_F(MessageStoreTest, AStartWhileAnotherPortWritesThePathTakesNoCopy) {
  MessageRecorder::Options options;
  MessageRecorder second;
  int blocks = 0;
  bool secondStarted = false;
  std::string error, archivedBefore, archivedAfter;
  std::string firstArchive;
  options.afterArchiveBlock = [&] {
    if (++blocks != 2) return;
    archivedBefore = FileBytes(firstArchive);
    secondStarted = second.Start(message_, archive_, 2, At(12, 30, 1), &error);
    archivedAfter = FileBytes(firstArchive);
  };
  MessageRecorder first(options);
  ASSERT_TRUE(first.Start(message_, archive_, 1, At(12, 30, 0), nullptr));
  firstArchive = first.ArchivePath();
  int64_t a = 0, b = 0;
  Feed(first, 1, &a, 2.5);
  ASSERT_TRUE(secondStarted) << error;
  EXPECT_TRUE(archivedBefore == archivedAfter) << "the other start changed the archive file being written";
  Feed(second, 2, &b, 1);
  Feed(first, 1, &a, 1);
  ASSERT_TRUE(first.Finish());
  ASSERT_TRUE(second.Finish());
  EXPECT_EQ(ArchiveNames(), (std::set<std::string>{"2026-12-18_12-30-00_porta1.wav", "2026-12-18_12-30-01_porta2.wav"}));
  std::vector<int16_t> read;
  ASSERT_TRUE(ReadWav(first.ArchivePath(), &read));
  EXPECT_EQ(read.size(), size_t(a));
  EXPECT_TRUE(IsRecording(read, 1));
  ASSERT_TRUE(ReadWav(message_, &read));
  EXPECT_EQ(read.size(), size_t(b));
  EXPECT_TRUE(IsRecording(read, 2));
}

TEST_F(MessageStoreTest, StartFailures) {
  MessageRecorder r;
  std::string error;
  EXPECT_FALSE(r.Start((dir_ / "missing" / "gravacao.wav").string(), archive_, 1, At(1, 0, 0), &error));
  EXPECT_NE(error.find("folder does not exist"), std::string::npos) << error;
  fs::create_directories(message_);  // a folder where the message should be
  EXPECT_FALSE(r.Start(message_, archive_, 1, At(1, 0, 0), &error));
  EXPECT_NE(error.find(message_ + ": is a folder"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(archive_ + "/" + ArchiveFileName(At(1, 0, 0), 1)));  // nothing left behind
  fs::remove(message_);
  fs::create_symlink("/dev/null", message_);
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
    const size_t atPath = read.size();
    // The killed recording in the archive, to the same second.
    ASSERT_TRUE(ReadWav(archive_ + "/" + ArchiveFileName(At(7, 30, seconds), 2), &read));
    EXPECT_GE(read.size(), atPath);
    EXPECT_LE(read.size(), atPath + kSampleRateHz);
    EXPECT_TRUE(IsRecording(read, 4));
    // The message before it is whole in the archive.
    ASSERT_TRUE(ReadWav(archive_ + "/" + ArchiveFileName(At(7, 0, seconds), 1), &read));
    EXPECT_EQ(read.size(), size_t(kSampleRateHz));
    EXPECT_TRUE(IsRecording(read, 3));
  }
}

// The archive on another file system than the message (/dev/shm against
// the temporary folder): the message path holds the recording all along.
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
  int64_t p = 0;
  Feed(r, 5, &p, 1.5);
  std::vector<int16_t> read;
  ASSERT_TRUE(ReadWav(message_, &read));
  EXPECT_EQ(read.size(), size_t(kSampleRateHz));  // the recording, to its last whole second
  EXPECT_TRUE(IsRecording(read, 5));
  ASSERT_TRUE(r.Finish(&error)) << error;
  ASSERT_TRUE(ReadWav(message_, &read));
  EXPECT_EQ(read.size(), size_t(p));
  EXPECT_TRUE(IsRecording(read, 5));
  ASSERT_TRUE(ReadWav((other / "2026-12-18_06-00-00_porta1.wav").string(), &read));
  EXPECT_EQ(read.size(), size_t(p));
  // The previous message was copied to the archive, and the recording is
  // recognised as archived: no "porta0" duplicate next time.
  MessageRecorder again;
  ASSERT_TRUE(again.Start(message_, other.string(), 2, At(6, 1, 0), &error)) << error;
  ASSERT_TRUE(again.Finish());
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(other)) names.insert(e.path().filename().string());
  std::string old0;
  for (const auto& n : names)
    if (n.find("_porta0.wav") != std::string::npos) old0 = n;
  EXPECT_EQ(names.size(), 3u);  // the old message, and the two recordings
  ASSERT_FALSE(old0.empty());
  ASSERT_TRUE(ReadWav((other / old0).string(), &read));
  EXPECT_EQ(read, old);
  fs::remove_all(other);
}

// Whatever is done to the message file - a file copied over it, a program
// that rewrites it in place - the archive keeps what was recorded, during
// the recording and after it.
TEST_F(MessageStoreTest, WritesToTheMessageNeverChangeTheArchive) {
  const std::string other = (dir_ / "other.wav").string();
  ASSERT_TRUE(WriteWavFile(other, std::vector<int16_t>(3 * kSampleRateHz, -321), nullptr));
  const std::string cp = "cp '" + other + "' '" + message_ + "'";
  MessageRecorder r;
  ASSERT_TRUE(r.Start(message_, archive_, 1, At(13, 0, 0), nullptr));
  EXPECT_FALSE(SharesStorage(message_, r.ArchivePath()));
  int64_t a = 0;
  Feed(r, 1, &a, 2);
  ASSERT_EQ(std::system(cp.c_str()), 0);  // during the recording
  Feed(r, 1, &a, 1);
  const std::string archived = r.ArchivePath();
  ASSERT_TRUE(r.Finish());
  std::vector<int16_t> read;
  ASSERT_TRUE(ReadWav(archived, &read));
  EXPECT_EQ(read.size(), size_t(a));
  EXPECT_TRUE(IsRecording(read, 1));
  const std::string before = FileBytes(archived);
  ASSERT_EQ(std::system(cp.c_str()), 0);  // after it
  {  // in place, as an editor saving the file does
    std::fstream f(message_, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.write("scribble", 8);
  }
  EXPECT_EQ(FileBytes(archived), before);
  // The next recording keeps the changed file too: it is not the archived
  // recording any more.
  MessageRecorder next;
  ASSERT_TRUE(next.Start(message_, archive_, 2, At(13, 5, 0), nullptr));
  ASSERT_TRUE(next.Finish());
  EXPECT_EQ(FileBytes(archived), before);
  size_t porta0 = 0;
  for (const auto& name : ArchiveNames()) porta0 += name.find("_porta0") != std::string::npos;
  EXPECT_EQ(porta0, 1u);
}

// The start of a recording does not read the archive folder: with a folder
// that cannot be listed, the message at the path is still recognised as the
// archived recording (its tags name its archive file) and not copied again.
TEST_F(MessageStoreTest, StartNeverListsTheArchive) {
  {
    MessageRecorder r;
    int64_t a = 0;
    ASSERT_TRUE(r.Start(message_, archive_, 1, At(14, 0, 0), nullptr));
    Feed(r, 1, &a, 1);
  }
  MessageTags tags;
  ASSERT_TRUE(ReadMessageTags(message_, &tags));
  EXPECT_EQ(tags.archiveName, "2026-12-18_14-00-00_porta1.wav");
  EXPECT_EQ(tags.port, 1);
  EXPECT_EQ(tags.date.rfind("2026-12-18 14:00:00 ", 0), 0u) << tags.date;
  EXPECT_EQ(tags.software.rfind("norvak", 0), 0u) << tags.software;  // libsndfile adds its name
  // A second process would see the same: nothing but the file's own tags.
  ASSERT_EQ(::chmod(archive_.c_str(), 0300), 0);  // write and search, no listing
  MessageRecorder r;
  std::string error;
  const bool started = r.Start(message_, archive_, 2, At(14, 1, 0), &error);
  ASSERT_TRUE(r.Finish());
  ::chmod(archive_.c_str(), 0755);
  ASSERT_TRUE(started) << error;
  EXPECT_EQ(ArchiveNames(), (std::set<std::string>{"2026-12-18_14-00-00_porta1.wav",
                                                   "2026-12-18_14-01-00_porta2.wav"}));
}

TEST(MessageStoreNames, ParseArchiveFileName) {
  const struct {
    const char* name;
    bool ok;
    int port;
  } cases[] = {
      {"2026-12-18_11-22-33_porta3.wav", true, 3},
      {"2026-12-18_11-22-33_porta0-2.wav", true, 0},
      {"2026-12-18_11-22-33_porta12-15.wav", true, 12},
      {"2026-12-18_11-22-33_porta3.txt", false, 0},
      {"2026-12-18_11-22-33_porta3-1.wav", false, 0},
      {"gravacao.wav", false, 0},
      {"2026-12-18_11-22_porta3.wav", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point when;
    int port = -1;
    EXPECT_EQ(ParseArchiveFileName(c.name, &when, &port), c.ok);
    if (c.ok) {
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(when, At(11, 22, 33));
    }
  }
}

// Names with the program's instance, and the older form without one; the
// sequence in the second comes after the port, so that an instance may end
// in "-2" without being taken for it.
TEST(MessageStoreNames, InstanceInTheName) {
  EXPECT_EQ(ArchiveFileName(At(11, 22, 33), 3, "recepcao"), "2026-12-18_11-22-33_porta3_recepcao.wav");
  EXPECT_EQ(ArchiveFileName(At(11, 22, 33), 3, "vm-2", 4), "2026-12-18_11-22-33_porta3-4_vm-2.wav");
  EXPECT_EQ(ArchiveFileName(At(11, 22, 33), 3, "", 2), "2026-12-18_11-22-33_porta3-2.wav");
  const struct {
    const char* name;
    bool ok;
    int port;
    int sequence;
    const char* instance;
  } cases[] = {
      {"2026-12-18_11-22-33_porta3_recepcao.wav", true, 3, 1, "recepcao"},
      {"2026-12-18_11-22-33_porta3-4_vm-2.wav", true, 3, 4, "vm-2"},
      {"2026-12-18_11-22-33_porta12_a.b_c-d.wav", true, 12, 1, "a.b_c-d"},
      {"2026-12-18_11-22-33_porta1_x.wav.wav", true, 1, 1, "x.wav"},
      {"2026-12-18_11-22-33_porta3.wav", true, 3, 1, ""},
      {"2026-12-18_11-22-33_porta3-2.wav", true, 3, 2, ""},
      {"2026-12-18_11-22-33_porta3_.wav", false, 0, 0, ""},
      {"2026-12-18_11-22-33_porta3_.hidden.wav", false, 0, 0, ""},
      {"2026-12-18_11-22-33_porta3_a b.wav", false, 0, 0, ""},
      {"2026-12-18_11-22-33_porta3_a/b.wav", false, 0, 0, ""},
      {"2026-12-18_11-22-33_porta3-1_a.wav", false, 0, 0, ""},
      {"2026-12-18_11-22-33_porta3-_a.wav", false, 0, 0, ""},
      {"2026-12-18_11-22-33_porta3-2x.wav", false, 0, 0, ""},
      {"2026-12-18_11-22-33_porta3_abcdefghijklmnopqrstuvwxyz0123456.wav", false, 0, 0, ""},  // 33
      {"2026-12-18_11-22-33_porta3_abcdefghijklmnopqrstuvwxyz012345.wav", true, 3, 1,
       "abcdefghijklmnopqrstuvwxyz012345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point when;
    int port = -1, sequence = 0;
    std::string instance = "?";
    EXPECT_EQ(ParseArchiveFileName(c.name, &when, &port, &sequence, &instance), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(when, At(11, 22, 33));
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(sequence, c.sequence);
    EXPECT_EQ(instance, c.instance);
    EXPECT_EQ(ArchiveFileName(when, port, instance, sequence), c.name);
  }
}

// A recording of a named program carries the name in its archive file's
// name and in its strings (ISRC); a second one in the same second is "-2"
// after the port.
TEST_F(MessageStoreTest, RecordingCarriesItsInstance) {
  MessageRecorder::Options options;
  options.instance = "sala-2";
  std::string error;
  std::string first;
  for (int port : {4, 4}) {
    MessageRecorder r(options);
    ASSERT_TRUE(r.Start(message_, archive_, port, At(9, 0, 0), &error)) << error;
    ASSERT_TRUE(r.Write(Frame(1, 0)));
    ASSERT_TRUE(r.Finish(&error)) << error;
    if (first.empty()) first = r.ArchivePath();
  }
  EXPECT_EQ(ArchiveNames(), (std::set<std::string>{"2026-12-18_09-00-00_porta4_sala-2.wav",
                                                   "2026-12-18_09-00-00_porta4-2_sala-2.wav"}));
  for (const std::string& path : {first, message_, archive_ + "/2026-12-18_09-00-00_porta4-2_sala-2.wav"}) {
    SCOPED_TRACE(path);
    MessageTags tags;
    ASSERT_TRUE(ReadMessageTags(path, &tags));
    EXPECT_EQ(tags.instance, "sala-2");
    EXPECT_EQ(tags.port, 4);
  }
  MessageTags tags;
  ASSERT_TRUE(ReadMessageTags(first, &tags));
  EXPECT_EQ(tags.archiveName, "2026-12-18_09-00-00_porta4_sala-2.wav");
  // Without an instance: no ISRC at all, the name of the older form.
  MessageRecorder plain;
  ASSERT_TRUE(plain.Start(message_, archive_, 1, At(9, 1, 0), &error)) << error;
  ASSERT_TRUE(plain.Finish());
  EXPECT_EQ(fs::path(plain.ArchivePath()).filename(), "2026-12-18_09-01-00_porta1.wav");
  ASSERT_TRUE(ReadMessageTags(plain.ArchivePath(), &tags));
  EXPECT_EQ(tags.instance, "");
  EXPECT_EQ(FileBytes(plain.ArchivePath()).find("ISRC"), std::string::npos);
  // A name that is not a safe word is refused.
  options.instance = "../x";
  MessageRecorder bad(options);
  EXPECT_FALSE(bad.Start(message_, archive_, 1, At(9, 2, 0), &error));
  EXPECT_NE(error.find("not an instance name"), std::string::npos) << error;
}

// A message found at the path goes into the archive under a name that says
// what its strings say: a recording of another program (or of this one into
// another folder) under its own title - date, port and instance as recorded
// -, a file of no recording as port 0 at its modification time without an
// instance, its strings saying nothing either.
TEST_F(MessageStoreTest, MessageFoundAtThePathIsArchivedUnderTheNameItsStringsGive) {
  const fs::path own = dir_ / "b_arquivo";
  MessageRecorder::Options b;
  b.instance = "maquina-b";
  {
    MessageRecorder r(b);
    ASSERT_TRUE(r.Start(message_, own.string(), 2, At(7, 15, 0), nullptr));
    ASSERT_TRUE(r.Write(Frame(3, 0)));
    ASSERT_TRUE(r.Finish());
  }
  // The program moves to a shared folder, whose retention long removed
  // nothing of it: the message at the path is copied in as recorded.
  const struct timespec later[2] = {{0, UTIME_OMIT}, {Clock::to_time_t(At(8, 0, 0)), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, message_.c_str(), later, 0), 0);
  const std::string recorded = FileBytes(message_);
  {
    MessageRecorder r(b);
    ASSERT_TRUE(r.Start(message_, archive_, 1, At(8, 30, 0), nullptr));
    ASSERT_TRUE(r.Finish());
  }
  EXPECT_EQ(ArchiveNames(), (std::set<std::string>{"2026-12-18_07-15-00_porta2_maquina-b.wav",
                                                   "2026-12-18_08-30-00_porta1_maquina-b.wav"}));
  const std::string copied = archive_ + "/2026-12-18_07-15-00_porta2_maquina-b.wav";
  EXPECT_EQ(FileBytes(copied), recorded);
  MessageTags tags;
  ASSERT_TRUE(ReadMessageTags(copied, &tags));
  Clock::time_point when;
  int port = -1;
  std::string instance;
  ASSERT_TRUE(ParseArchiveFileName(fs::path(copied).filename().string(), &when, &port, nullptr, &instance));
  EXPECT_EQ(tags.archiveName, fs::path(copied).filename().string());
  EXPECT_EQ(tags.port, port);
  EXPECT_EQ(tags.instance, instance);
  EXPECT_EQ(tags.date.substr(0, 19), "2026-12-18 07:15:00");

  // The same name taken by another file: the copy is the next in its second.
  fs::remove_all(archive_);
  fs::create_directories(archive_);
  std::ofstream(archive_ + "/2026-12-18_07-15-00_porta2_maquina-b.wav") << "another file";
  fs::remove(message_);
  {
    MessageRecorder r(b);
    ASSERT_TRUE(r.Start((dir_ / "m2.wav").string(), own.string(), 2, At(7, 15, 0), nullptr));
    ASSERT_TRUE(r.Finish());
    fs::copy_file(r.ArchivePath(), message_);
  }
  {
    MessageRecorder r;
    ASSERT_TRUE(r.Start(message_, archive_, 3, At(9, 0, 0), nullptr));
    ASSERT_TRUE(r.Finish());
  }
  EXPECT_TRUE(ArchiveNames().count("2026-12-18_07-15-00_porta2-2_maquina-b.wav"));

  // A file that is no recording: unknown port and instance in name and strings.
  fs::remove_all(archive_);
  ASSERT_TRUE(WriteWavFile(message_, std::vector<int16_t>(800, 9), nullptr));
  ASSERT_EQ(::utimensat(AT_FDCWD, message_.c_str(), later, 0), 0);
  {
    MessageRecorder r(b);
    ASSERT_TRUE(r.Start(message_, archive_, 1, At(8, 30, 0), nullptr));
    ASSERT_TRUE(r.Finish());
  }
  EXPECT_EQ(ArchiveNames(), (std::set<std::string>{"2026-12-18_08-00-00_porta0.wav",
                                                   "2026-12-18_08-30-00_porta1_maquina-b.wav"}));
  ASSERT_TRUE(ReadMessageTags(archive_ + "/2026-12-18_08-00-00_porta0.wav", &tags));
  EXPECT_EQ(tags.instance, "");
  EXPECT_EQ(tags.port, -1);
}

// Runs fn in a child process whose permissions apply (as "nobody" when the
// tests run as root, owning `tree`); returns what fn reported ("" = fine).
std::string InChildWithoutPrivileges(const fs::path& tree, const std::function<std::string()>& fn) {
  return mediatest::InChild([&]() -> std::string {
    if (::geteuid() == 0) {
      constexpr uid_t kNobody = 65534;
      bool ok = ::chown(tree.c_str(), kNobody, kNobody) == 0;
      for (const auto& e : fs::recursive_directory_iterator(tree))
        ok = ::lchown(e.path().c_str(), kNobody, kNobody) == 0 && ok;
      if (!ok || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
        return "cannot drop privileges";
    }
    return fn();
  });
}

// A folder that refuses new files (no links, no temporaries): the message
// reaches the path all the same when the message file can be written, and
// Start() says why when it cannot.
TEST_F(MessageStoreTest, ReadOnlyFolder) {
  const std::vector<int16_t> old(1600, 42);
  ASSERT_TRUE(WriteWavFile(message_, old, nullptr));
  fs::create_directories(archive_);
  const fs::path empty = dir_ / "empty";
  const fs::path locked = dir_ / "locked";
  fs::create_directories(empty);
  fs::create_directories(locked);
  ASSERT_TRUE(WriteWavFile((locked / "gravacao.wav").string(), old, nullptr));
  std::string report = InChildWithoutPrivileges(dir_, [&]() -> std::string {
    if (::chmod(dir_.c_str(), 0555) != 0 || ::chmod(empty.c_str(), 0555) != 0 ||
        ::chmod((locked / "gravacao.wav").c_str(), 0444) != 0 || ::chmod(locked.c_str(), 0555) != 0)
      return "chmod failed";
    if (::access((dir_ / "probe").c_str(), F_OK) == 0 || ::mkdir((dir_ / "probe").c_str(), 0755) == 0)
      return "the folder is not read-only for this process";
    std::string error, out;
    {
      MessageRecorder r;
      if (!r.Start(message_, archive_, 1, At(15, 0, 0), &error)) return "start failed: " + error;
      if (!r.InPlace()) out += "not written in place; ";
      int64_t p = 0;
      for (int i = 0; i < 60; ++i, p += kFrameSamples)  // 1.2 s
        if (!r.Write(Frame(6, p))) return "write failed: " + r.LastError();
      std::vector<int16_t> read;
      if (!ReadWav(message_, &read) || read.size() != size_t(kSampleRateHz) || !IsRecording(read, 6))
        out += "the message path does not hold the recording's first second; ";
      if (!r.Finish(&error)) return "finish failed: " + error;
      if (!ReadWav(message_, &read) || read.size() != size_t(p) || !IsRecording(read, 6))
        out += "the message path does not hold the recording; ";
      if (!SameBytes(message_, r.ArchivePath()) || SharesStorage(message_, r.ArchivePath()))
        out += "the archive file is not a copy of its own; ";
      bool oldKept = false;
      for (const auto& e : fs::directory_iterator(archive_))
        if (e.path().filename().string().find("_porta0") != std::string::npos)
          oldKept = ReadWav(e.path().string(), &read) && read == old;
      if (!oldKept) out += "the previous message is not in the archive; ";
    }
    struct {
      std::string path;
      std::string expect;
    } failures[] = {
        {(empty / "gravacao.wav").string(), empty.string() + ": cannot create gravacao.wav: Permission denied"},
        {(locked / "gravacao.wav").string(), "the message cannot be written: Permission denied"},
    };
    for (const auto& f : failures) {
      MessageRecorder r;
      if (r.Start(f.path, archive_, 1, At(15, 1, 0), &error))
        out += f.path + ": started; ";
      else if (error.find(f.expect) == std::string::npos)
        out += "unexpected error: " + error + "; ";
    }
    ::chmod(dir_.c_str(), 0755);
    ::chmod(empty.c_str(), 0755);
    ::chmod(locked.c_str(), 0755);
    return out;
  });
  EXPECT_EQ(report, "");
}

// An immutable folder (chattr +i: no entry may be added, removed or
// renamed; needs root and a file system with the flag): the message is
// written in place, the archive elsewhere gets both files.
TEST_F(MessageStoreTest, ImmutableFolder) {
  const fs::path locked = dir_ / "imutavel";
  fs::create_directories(locked);
  const std::string message = (locked / "gravacao.wav").string();
  const std::vector<int16_t> old(800, 9);
  ASSERT_TRUE(WriteWavFile(message, old, nullptr));
  int fd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    ::close(fd);
    GTEST_SKIP() << "no inode flags here: " << std::strerror(errno);
  }
  int immutable = flags | FS_IMMUTABLE_FL;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0) {
    ::close(fd);
    GTEST_SKIP() << "cannot make a folder immutable (root only): " << std::strerror(errno);
  }
  std::string error;
  bool started, finished = false, inPlace = false;
  int64_t p = 0;
  std::vector<int16_t> read;
  bool readOk = false;
  {
    MessageRecorder r;
    started = r.Start(message, archive_, 2, At(16, 0, 0), &error);
    if (started) {
      inPlace = r.InPlace();
      Feed(r, 7, &p, 1.5);
      finished = r.Finish(&error);
      readOk = ReadWav(message, &read);
    }
  }
  ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
  ::close(fd);
  ASSERT_TRUE(started) << error;
  EXPECT_TRUE(inPlace);
  EXPECT_TRUE(finished) << error;
  ASSERT_TRUE(readOk);
  EXPECT_EQ(read.size(), size_t(p));
  EXPECT_TRUE(IsRecording(read, 7));
  EXPECT_EQ(ArchiveNames().size(), 2u);  // the previous message, and this one
}

}  // namespace
}  // namespace norvakctl
