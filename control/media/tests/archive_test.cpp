// Archive: where it is, listing newest first, retention; recordings written
// off the media thread, and what a write error (a full disk) leaves.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/media/archive.h"
#include "control/media/audiofile.h"
#include "control/media/messagestore.h"
#include "control/media/recordingwriter.h"
#include "control/media/tests/support.h"

namespace norvakctl {
namespace {

namespace fs = std::filesystem;
using mediatest::Clock;

Clock::time_point At(int day, int hour, int minute, int second = 0) {
  return mediatest::December2026(day, hour, minute, second);
}

// Gives the frame count as libsndfile sees it, or -1 when the file cannot be opened. A missing or
// broken WAV therefore differs from an empty one, which gives 0.
int64_t WavFrames(const std::string& path) {
  // libsndfile wants the format field zero when it opens a file for reading.
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return -1;
  sf_close(f);
  return info.frames;
}

using mediatest::ScopedEnv;

// The cases fix the precedence: the recording's own text, then the setting, then a default folder.
// Relative results are placed in the folder of the recording file passed as the third argument.
TEST(ArchivePlace, SettingsAndDefaults) {
  ScopedEnv home("HOME", "/home/ana");
  const struct {
    const char* dataHome;  // null: unset
    const char* text;
    const char* setting;
    // Decides only the default here: with both texts empty it picks the data folder instead of the
    // folder beside the recording. "antigos" stays under /opt/pelmora even when this is true.
    bool installed;
    const char* expect;
  } cases[] = {
      {nullptr, "", "", false, "/opt/pelmora/gravacao_arquivo"},
      {nullptr, "", "", true, "/home/ana/.local/share/pelmora/gravacao_arquivo"},
      {"/data", "", "", true, "/data/pelmora/gravacao_arquivo"},
      {"relative", "", "", true, "/home/ana/.local/share/pelmora/gravacao_arquivo"},  // not absolute: ignored
      {nullptr, "", "~/recados", false, "/home/ana/recados"},
      {nullptr, "", "~", true, "/home/ana"},
      {"/data", "", "$XDG_DATA_HOME/pelmora/recados", false, "/data/pelmora/recados"},
      {"/data", "", "${XDG_DATA_HOME}/x", false, "/data/x"},
      {nullptr, "", "$XDG_DATA_HOME", false, "/home/ana/.local/share"},
      {nullptr, "", "$XDG_DATA_HOMEX/a", false, "/opt/pelmora/$XDG_DATA_HOMEX/a"},
      {nullptr, "", "~ana/x", false, "/opt/pelmora/~ana/x"},
      {nullptr, "", "antigos", true, "/opt/pelmora/antigos"},
      {nullptr, "", "/srv/recados", true, "/srv/recados"},
      {nullptr, "porta1", "/srv/recados", false, "/opt/pelmora/porta1"},  // RecordFile's text first
      {nullptr, "~/p1", "/srv/recados", false, "/home/ana/p1"},
  };
  for (const auto& c : cases) {
    // A std::string cannot be built from a null pointer, so an unset variable is traced as "-".
    SCOPED_TRACE(std::string(c.text) + " | " + c.setting + " | " + (c.dataHome ? c.dataHome : "-"));
    ScopedEnv data("XDG_DATA_HOME", c.dataHome);
    // The variable's name must match in full: $XDG_DATA_HOMEX/a is kept as written and, being
    // relative, lands under /opt/pelmora. ~ana/x does the same, because only a bare ~ or a leading
    // ~/ stands for HOME.
    EXPECT_EQ(ResolveArchiveDir(c.text, c.setting, "/opt/pelmora/gravacao.wav", c.installed), c.expect);
  }
}

// The archive is a subfolder of dir_ and the message files lie beside it, so listing and retention
// of archive_ do not meet them. The process id in the name keeps parallel runs apart.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("archive_test." + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id would add files to the listings and
    // change the counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "arquivo");
    archive_ = (dir_ / "arquivo").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The content is no WAV, so tests built on these files also show that listing and retention go
  // by the name alone.
  void Touch(const std::string& name) { std::ofstream(archive_ + "/" + name) << "x"; }
  // Keeps the order ListArchive gives, so callers check sorting too. ASSERT macros need a void
  // function, hence EXPECT here.
  std::vector<std::string> Names() const {
    std::vector<ArchivedMessage> all;
    std::string error;
    EXPECT_TRUE(ListArchive(archive_, &all, &error)) << error;
    std::vector<std::string> names;
    for (const auto& m : all) names.push_back(m.name);
    return names;
  }
  fs::path dir_;
  std::string archive_;
};

TEST_F(ArchiveTest, ListsNewestFirstAndOnlyRecordings) {
  for (const char* n : {"2026-12-10_08-00-00_porta1.wav", "2026-12-18_09-30-00_porta2.wav",
                        "2026-12-18_09-30-00_porta2-2.wav", "2026-12-17_23-59-59_porta0.wav",
                        "notas.txt", "gravacao.wav", ".2026-12-18_10-00-00_porta1.wav"})
    Touch(n);
  // Sorting the names backwards as text would not give this order: '-' sorts before '.', so
  // "porta2.wav" would come ahead of "porta2-2.wav". The sequence number has to be compared as a
  // number.
  EXPECT_EQ(Names(), (std::vector<std::string>{"2026-12-18_09-30-00_porta2-2.wav",  // the later of the second
                                               "2026-12-18_09-30-00_porta2.wav",
                                               "2026-12-17_23-59-59_porta0.wav",
                                               "2026-12-10_08-00-00_porta1.wav"}));
  std::vector<ArchivedMessage> all;
  ASSERT_TRUE(ListArchive(archive_, &all, nullptr));
  EXPECT_EQ(all[0].port, 2);
  EXPECT_EQ(all[0].sequence, 2);
  // A name without a suffix counts as sequence 1, and "-2" marks the second recording of that port
  // in the same second.
  EXPECT_EQ(all[1].sequence, 1);
  EXPECT_EQ(all[0].started, At(18, 9, 30));
  EXPECT_EQ(all[0].path, archive_ + "/2026-12-18_09-30-00_porta2-2.wav");
  std::string error;
  // A missing folder is an error, not an empty archive.
  EXPECT_FALSE(ListArchive(archive_ + "/missing", &all, &error));
  EXPECT_NE(error.find("missing: No such file"), std::string::npos) << error;
}

TEST_F(ArchiveTest, RetentionByCountAndAge) {
  // Newest first, so the first `kept` entries are the expected survivors in the order Names()
  // returns.
  const std::vector<std::string> files = {
      "2026-12-18_10-00-00_porta1.wav", "2026-12-17_10-00-00_porta1.wav", "2026-12-15_10-00-00_porta2.wav",
      "2026-12-11_10-00-00_porta1.wav", "2026-12-01_10-00-00_porta3.wav"};
  const struct {
    // Message limit, then day limit; 0 switches a limit off. With {4, 3} the cut-off is the 15th
    // at 12:00, so the file of the 15th at 10:00 goes although it is among the four newest, and
    // two stay.
    RetentionPolicy policy;
    size_t kept;  // the newest `kept` files stay
  } cases[] = {
      {{0, 0}, 5},   // the default: everything
      {{3, 0}, 3},
      {{10, 0}, 5},
      {{0, 2}, 2},   // two days before 2026-12-18 12:00: the 17th at 10:00 is inside
      {{0, 7}, 3},
      {{2, 7}, 2},   // both apply
      {{4, 3}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.policy.keepMessages) + " messages, " + std::to_string(c.policy.keepDays) + " days");
    // Each case deletes files, so the next one starts from a fresh folder.
    fs::remove_all(archive_);
    fs::create_directories(archive_);
    for (const auto& f : files) Touch(f);
    Touch("notas.txt");
    std::string error;
    auto removed = ApplyRetention(archive_, c.policy, At(18, 12, 0), &error);
    // The result lists only what was removed, so an error has to be looked for separately.
    EXPECT_EQ(error, "");
    EXPECT_EQ(removed.size(), files.size() - c.kept);
    EXPECT_EQ(Names(), std::vector<std::string>(files.begin(), files.begin() + long(c.kept)));
    EXPECT_TRUE(fs::exists(archive_ + "/notas.txt"));
  }
}

// Retention at the end of each recording, from memory: the folder is listed
// once however many recordings end; a file that the user deletes is no
// longer counted (the policy keeps as many files as it says), a file that
// another program adds is, and a file already gone is simply dropped.
TEST_F(ArchiveTest, KeptRetentionListsTheFolderOnceAndFollowsItsFiles) {
  for (int day = 1; day <= 5; ++day) Touch(ArchiveFileName(At(day, 10, 0), 1));
  auto present = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(archive_)) names.insert(e.path().filename().string());
    return names;
  };
  const RetentionPolicy keepThree{3, 0};
  long listings = 0;
  auto recordAndRetain = [&](Clock::time_point when) {
    MessageRecorder r;
    EXPECT_TRUE(r.Start((dir_ / "gravacao.wav").string(), archive_, 2, when, nullptr));
    EXPECT_TRUE(r.Finish());
    std::string error;
    const long before = ArchiveListings();
    ApplyKeptRetention(archive_, keepThree, At(18, 12, 0), r.ArchivePath(), &error);
    listings += ArchiveListings() - before;
    EXPECT_EQ(error, "");
    return fs::path(r.ArchivePath()).filename().string();
  };
  std::vector<std::string> made;
  for (int i = 0; i < 6; ++i) made.push_back(recordAndRetain(At(18, 9, i)));
  EXPECT_EQ(present(), (std::set<std::string>{made[3], made[4], made[5]}));
  fs::remove(archive_ + "/" + made[4]);  // the user deletes a message that is kept
  made.push_back(recordAndRetain(At(18, 9, 10)));
  EXPECT_EQ(present(), (std::set<std::string>{made[3], made[5], made[6]}));
  const std::string copied = ArchiveFileName(At(18, 9, 20), 7);  // another program's file
  Touch(copied);
  made.push_back(recordAndRetain(At(18, 9, 15)));
  EXPECT_EQ(present(), (std::set<std::string>{made[6], made[7], copied}));
  EXPECT_EQ(listings, 1);
}

// Without retention nothing follows the archive: the files that recordings
// make are not kept in memory for it (in a process of its own, where no
// folder was followed before); once a folder is followed they are, and
// taken in at its next use.
TEST_F(ArchiveTest, RecordingsWithoutRetentionLeaveNothingInMemory) {
  // "threadsafe": the child runs this test alone in a fresh process.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        for (int i = 0; i < 50; ++i) {
          MessageRecorder r;
          if (!r.Start((dir_ / "gravacao.wav").string(), archive_, 1, At(18, 9, i), nullptr)) std::_Exit(2);
          r.Finish();
        }
        if (ArchiveNotesWaiting() != 0) std::_Exit(3);
        std::string error;
        ApplyKeptRetention(archive_, {100, 0}, At(18, 12, 0), "", &error);
        MessageRecorder r;
        if (!r.Start((dir_ / "gravacao.wav").string(), archive_, 1, At(18, 10, 0), nullptr)) std::_Exit(2);
        r.Finish();
        if (ArchiveNotesWaiting() != 1) std::_Exit(4);
        ApplyKeptRetention(archive_, {100, 0}, At(18, 12, 0), "", &error);
        std::_Exit(ArchiveNotesWaiting() == 0 && Names().size() == 51 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
  GTEST_FLAG_SET(death_test_style, style.c_str());
}

// Programs sharing an archive folder: each one's retention counts and
// removes its own messages only (its instance in the names); the others',
// and those named without an instance, stay - listed or from memory.
TEST_F(ArchiveTest, RetentionTouchesOnlyItsOwnInstance) {
  const std::vector<std::string> files = {
      "2026-12-18_10-00-00_porta1_a.wav",   "2026-12-18_09-00-00_porta1_b.wav",
      "2026-12-17_10-00-00_porta2_a.wav",   "2026-12-17_09-00-00_porta2_b.wav",
      "2026-12-16_10-00-00_porta1-2_a.wav", "2026-12-16_09-00-00_porta1.wav",
      "2026-12-01_10-00-00_porta3_a.wav",   "2026-12-01_09-00-00_porta3_ab.wav"};
  const struct {
    RetentionPolicy policy;
    std::set<std::string> removed;
  } cases[] = {
      {{1, 0, "a"},
       {"2026-12-17_10-00-00_porta2_a.wav", "2026-12-16_10-00-00_porta1-2_a.wav", "2026-12-01_10-00-00_porta3_a.wav"}},
      {{0, 7, "b"}, {}},
      {{1, 0, "b"}, {"2026-12-17_09-00-00_porta2_b.wav"}},
      {{0, 7, "ab"}, {"2026-12-01_09-00-00_porta3_ab.wav"}},
      {{0, 1, ""}, {"2026-12-16_09-00-00_porta1.wav"}},  // those without an instance
      {{1, 0, "c"}, {}},
  };
  for (bool kept : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.policy.instance + (kept ? ", from memory" : ", listed"));
      fs::remove_all(archive_);
      fs::create_directories(archive_);
      for (const auto& f : files) Touch(f);
      std::string error;
      auto removed = kept ? ApplyKeptRetention(archive_, c.policy, At(18, 12, 0), "", &error)
                          : ApplyRetention(archive_, c.policy, At(18, 12, 0), &error);
      EXPECT_EQ(error, "");
      std::set<std::string> names;
      for (const auto& path : removed) names.insert(fs::path(path).filename().string());
      EXPECT_EQ(names, c.removed);
      EXPECT_EQ(Names().size(), files.size() - c.removed.size());
    }
  }
}

TEST_F(ArchiveTest, RetentionNeverRemovesARecordingInProgress) {
  Touch("2026-12-18_10-00-00_porta1.wav");
  MessageRecorder old;  // started long ago, still recording
  // The start time is given by hand, which makes this recording break both limits used below: it
  // is 17 days old and not the newest.
  ASSERT_TRUE(old.Start((dir_ / "m.wav").string(), archive_, 2, At(1, 9, 0), nullptr));
  auto removed = ApplyRetention(archive_, {1, 1}, At(18, 12, 0), nullptr);
  EXPECT_TRUE(removed.empty());
  // A recording in progress is already listed in the archive.
  EXPECT_EQ(Names().size(), 2u);
  ASSERT_TRUE(old.Finish());
  // Same policy and same moment as before; only Finish lies between the two calls, so being in
  // progress is what protected the file.
  removed = ApplyRetention(archive_, {1, 1}, At(18, 12, 0), nullptr);
  EXPECT_EQ(removed, (std::vector<std::string>{old.ArchivePath()}));
}

// CheckRecordingTarget, the board's check before a recording started on
// the writer thread, refuses what MessageRecorder::Start refuses, with the
// same text, and lets through what it starts.
TEST_F(ArchiveTest, TheTargetCheckSaysWhatTheStartSays) {
  fs::create_directories(dir_ / "pasta.wav");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.wav").c_str(), 0644), 0);
  std::ofstream(dir_ / "texto.txt") << "x";
  std::ofstream(dir_ / "antigo.wav") << "not a recording";
  fs::create_symlink(dir_ / "antigo.wav", dir_ / "link.wav");
  const std::string d = dir_.string();
  const struct {
    const char* name;
    std::string message, archive;
  } cases[] = {
      {"a new message", d + "/gravacao.wav", archive_},
      {"over a file of another program", d + "/antigo.wav", archive_},
      {"an archive folder to be made", d + "/novo.wav", d + "/novo/arquivo"},
      {"the folder missing", d + "/no/gravacao.wav", archive_},
      {"the path a folder", d + "/pasta.wav", archive_},
      {"the path a pipe", d + "/fifo.wav", archive_},
      {"the path a link", d + "/link.wav", archive_},
      {"the archive a file", d + "/gravacao.wav", d + "/texto.txt"},
      {"no name", d + "/", archive_},
      {"a doubled slash", d + "//gravacao.wav", archive_},
      {"the folder missing, a doubled slash", d + "/no//gravacao.wav", archive_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string checked, started;
    const bool fit = CheckRecordingTarget(c.message, c.archive, &checked);
    MessageRecorder r;
    const bool ok = r.Start(c.message, c.archive, 1, Clock::now(), &started);
    EXPECT_EQ(fit, ok);
    EXPECT_EQ(checked, started);
    r.Finish();
  }
}

TEST_F(ArchiveTest, QueuedRecorderWritesOffTheCallersThreadAndAppliesRetention) {
  // With the new recording these make three, one more than the policy's limit of two.
  for (const char* n : {"2026-12-01_10-00-00_porta1.wav", "2026-12-02_10-00-00_porta1.wav"}) Touch(n);
  auto started = std::make_unique<MessageRecorder>();
  const std::string message = (dir_ / "gravacao.wav").string();
  ASSERT_TRUE(started->Start(message, archive_, 1, Clock::now(), nullptr));
  // The recorder is started first and then handed over; from here on it is used only through the
  // queue.
  QueuedRecorder r(std::move(started), RetentionPolicy{2, 0});
  std::vector<int16_t> frame(kFrameSamples, 1000);
  for (int i = 0; i < 125; ++i) ASSERT_TRUE(r.Write(frame));  // 2.5 s
  // Counts what was accepted, whether or not the writer thread has reached it yet.
  EXPECT_EQ(r.SamplesReceived(), 125 * kFrameSamples);
  // The files are written on another thread, so their lengths mean nothing until the queue is
  // empty.
  r.Drain();
  // 2.5 s were fed, but only whole seconds reach the files while recording: 16000 samples are
  // readable and the last half second waits for Finish.
  EXPECT_EQ(WavFrames(message), 2 * kSampleRateHz);  // what a kill would leave
  EXPECT_EQ(WavFrames(r.ArchivePath()), 2 * kSampleRateHz);
  EXPECT_EQ(Names().size(), 3u);  // retention only once the recording ends
  std::string error;
  ASSERT_TRUE(r.Finish(&error)) << error;
  EXPECT_EQ(WavFrames(message), 125 * kFrameSamples);  // complete when Finish returns
  // Retention runs on the writer thread after the recording ends, so Finish returning does not
  // mean the old file is gone.
  WaitForRecordingWriter();
  EXPECT_EQ(Names(), (std::vector<std::string>{fs::path(r.ArchivePath()).filename().string(),
                                               "2026-12-02_10-00-00_porta1.wav"}));
  EXPECT_FALSE(r.Write(frame));  // finished
}

// The writer thread busy with other work (another recording's disk, the
// retention of a large archive): ending a recording does not wait for it.
TEST_F(ArchiveTest, FinishDoesNotWaitForTheWritersOtherWork) {
  // mu guards both flags: `blocked` tells the test that the writer is held, `release` lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, blocked = false;
  RunOnRecordingWriter([&] {
    std::unique_lock<std::mutex> lock(mu);
    blocked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    // Without this wait the recording could be written before the blocking task starts, and the
    // test would prove nothing.
    cv.wait(lock, [&] { return blocked; });
  }
  auto started = std::make_unique<MessageRecorder>();
  const std::string message = (dir_ / "gravacao.wav").string();
  ASSERT_TRUE(started->Start(message, archive_, 1, Clock::now(), nullptr));
  QueuedRecorder r(std::move(started));
  std::vector<int16_t> frame(kFrameSamples, 700);
  for (int i = 0; i < 160; ++i) ASSERT_TRUE(r.Write(frame));  // 3.2 s, queued behind the block
  // The file exists as an empty WAV; -1 would mean that it is not there at all.
  EXPECT_EQ(WavFrames(message), 0);
  std::string error;
  // Called while the writer is still held, so a Finish that waited for the queue would hang here.
  // The result is asserted only after the release, because a failing ASSERT returns at once and
  // would leave the writer blocked.
  const bool finished = r.Finish(&error);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(finished) << error;
  EXPECT_EQ(WavFrames(message), 160 * kFrameSamples);
  EXPECT_EQ(WavFrames(r.ArchivePath()), 160 * kFrameSamples);
  // The blocking task refers to mu, cv and release on this stack, so it must have ended before
  // they are destroyed.
  WaitForRecordingWriter();
}

using mediatest::InChild;

// Records until the write fails; checks what the failure says and leaves.
std::string RecordUntilFull(const std::string& folder, const std::string& expectReason) {
  // Problems are returned as text, empty when all is well, because this also runs in a child
  // process whose gtest failures the parent would not see.
  const std::string message = folder + "/gravacao.wav";
  auto started = std::make_unique<MessageRecorder>();
  std::string error;
  if (!started->Start(message, folder + "/arquivo", 3, Clock::now(), &error)) return "start: " + error;
  QueuedRecorder r(std::move(started));
  std::vector<int16_t> frame(kFrameSamples, 500);
  int frames = 0;
  // Bounded at 30000 frames, ten minutes of sound, so a limit that never bites ends in a report
  // and not in an endless loop. The error arises on the writer thread and shows up in a later
  // Write.
  for (; frames < 50 * 60 * 10 && r.Write(frame); ++frames)
    if (frames % 50 == 49) r.Drain();  // as the writer keeps up with the line
  if (!r.Failed()) return "no write error after " + std::to_string(frames) + " frames";
  std::string out;
  if (r.Failure().find(expectReason) == std::string::npos) out += "reason: " + r.Failure() + "; ";
  // Finish has to fail as well and repeat the reason, since a caller may look only there.
  if (r.Finish(&error)) out += "finish succeeded; ";
  if (error.find(expectReason) == std::string::npos) out += "finish error: " + error + "; ";
  // Both files stay valid WAVs to a whole second.
  int64_t atPath = WavFrames(message), archived = WavFrames(r.ArchivePath());
  if (atPath < kSampleRateHz || atPath % kSampleRateHz != 0) out += "message frames " + std::to_string(atPath) + "; ";
  // The archive file may run past the message, but never be shorter.
  if (archived < atPath) out += "archive frames " + std::to_string(archived) + "; ";
  return out;
}

// A file size limit makes every write past it fail, as a full disk does (in
// this process, restored after).
TEST_F(ArchiveTest, WriteErrorEndsTheRecordingWithItsReason) {
  // The limit holds for the whole process, the writer thread included.
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG, whose
  // text is "File too large".
  auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so it can be raised again without privileges. A second takes
  // 16000 bytes: four seconds and the header fit into 65536, the fifth does not.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string report = RecordUntilFull(dir_.string(), "File too large");
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldSignal);
  // Checked only once the limit and the signal handler are back, so a failure cannot leave them
  // changed for later tests.
  EXPECT_EQ(report, "");
}

// Several seconds handed over at once (a writer that fell behind) with the
// disk filling up in the middle of them: the files end at the last whole
// second before the failure, and no later second is written after the gap,
// not even once the disk has room again.
TEST_F(ArchiveTest, AWriteErrorAmongSeveralSecondsLeavesTheSecondsBeforeItOnly) {
  const std::string message = (dir_ / "gravacao.wav").string();
  // Used without the queue, so a single Write call gets all four seconds.
  MessageRecorder r;
  ASSERT_TRUE(r.Start(message, archive_, 2, Clock::now(), nullptr));
  std::vector<int16_t> seconds;
  // Each second has its own constant value (100, 200, 300, 400), so a second written after the gap
  // would show in the content and not only in the length.
  for (int16_t s = 1; s <= 4; ++s) seconds.insert(seconds.end(), kSampleRateHz, int16_t(100 * s));
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // That is 36000 bytes: the header and two seconds take 32044, and the third second fails
  // partway.
  small.rlim_cur = 2 * 2 * kSampleRateHz + 4000;  // 2 s of samples and the headers
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool wrote = r.Write(seconds);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldSignal);
  EXPECT_FALSE(wrote);
  EXPECT_NE(r.LastError().find("File too large"), std::string::npos) << r.LastError();
  EXPECT_FALSE(r.Write(std::vector<int16_t>(kSampleRateHz, 500)));  // room again: still nothing
  std::string error;
  EXPECT_FALSE(r.Finish(&error));
  std::vector<int16_t> atPath, archived;
  ASSERT_TRUE(ReadAudioFile(message, &atPath, nullptr));
  const std::vector<int16_t> firstTwo(seconds.begin(), seconds.begin() + 2 * kSampleRateHz);
  EXPECT_EQ(atPath.size(), firstTwo.size());
  // Compared with == inside EXPECT_TRUE, so a failure does not print thousands of samples.
  EXPECT_TRUE(atPath == firstTwo) << "the message is not the first two seconds";
  std::vector<ArchivedMessage> all;
  ASSERT_TRUE(ListArchive(archive_, &all, nullptr));
  ASSERT_EQ(all.size(), 1u);
  ASSERT_TRUE(ReadAudioFile(all[0].path, &archived, nullptr));
  // The archive file may keep part of the third second. This check also keeps std::equal below
  // from reading past the end.
  ASSERT_GE(archived.size(), firstTwo.size());
  ASSERT_LT(archived.size(), 3u * kSampleRateHz);
  EXPECT_TRUE(std::equal(firstTwo.begin(), firstTwo.end(), archived.begin()));
}

#if defined(__SANITIZE_THREAD__)
// GCC defines this macro. Clang is asked through __has_feature, in a nested #if because a compiler
// without it could not parse the call.
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif

// A kill while the writer thread writes: the message path and the archive
// file hold a valid WAV with every second fed but the last one.
TEST_F(ArchiveTest, KillDuringAQueuedRecordingLosesAtMostTheLastSecond) {
  if (kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer does not start threads in a child forked from a threaded process";
  const std::string message = (dir_ / "gravacao.wav").string();
  // The child sends one byte for each second it has fed, so the parent knows when to kill it
  // without guessing at times.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto started = std::make_unique<MessageRecorder>();
    // _exit skips destructors and exit handlers, so the child neither runs the fixture's TearDown,
    // which would delete the folder under test, nor flushes gtest's output a second time.
    if (!started->Start(message, archive_, 5, Clock::now(), nullptr)) ::_exit(2);
    QueuedRecorder r(std::move(started));
    std::vector<int16_t> frame(kFrameSamples, 900);
    // There is no way out of this loop but a failed pipe write or the kill. Fifty frames make one
    // second.
    for (int i = 1;; ++i) {  // twice as fast as a line
      r.Write(frame);
      ::usleep(10000);
      if (i % 50 == 0 && ::write(fds[1], "s", 1) != 1) ::_exit(3);
    }
  }
  ::close(fds[1]);
  const int seconds = 3;
  char c;
  // The parent has closed its own write end, so read returns 0 if the child dies early and the
  // test fails here instead of hanging.
  for (int i = 0; i < seconds; ++i) ASSERT_EQ(::read(fds[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  // Shows that the child was still recording when killed; its own exits with 2 or 3 would not
  // count as signalled.
  ASSERT_TRUE(WIFSIGNALED(status));
  std::vector<ArchivedMessage> all;
  ASSERT_TRUE(ListArchive(archive_, &all, nullptr));
  ASSERT_EQ(all.size(), 1u);
  for (const std::string& path : {message, all[0].path}) {
    SCOPED_TRACE(path);
    const int64_t frames = WavFrames(path);
    // Three seconds were announced as fed, not as written: at least two must be on disk. The child
    // runs on until the signal arrives, so up to four may be.
    EXPECT_GE(frames, (seconds - 1) * kSampleRateHz);
    EXPECT_LE(frames, (seconds + 1) * kSampleRateHz);
    EXPECT_EQ(frames % kSampleRateHz, 0);
  }
}

// The sizes in a WAV file's header against its length, read byte by byte:
// what Python's wave and sox go by.
struct HeaderSizes {
  uint64_t fileBytes = 0, riffBytes = 0, dataOffset = 0, dataBytes = 0;
  bool found = false;
  bool Match() const { return found && riffBytes + 8 == fileBytes && dataOffset + dataBytes == fileBytes; }
  std::string Text() const {
    return "file " + std::to_string(fileBytes) + ", RIFF " + std::to_string(riffBytes) + ", data " +
           std::to_string(dataBytes) + " at " + std::to_string(dataOffset);
  }
};
HeaderSizes ReadHeaderSizes(const std::string& path) {
  const std::string b = mediatest::FileBytes(path);
  auto get32 = [&](size_t at) {
    return uint64_t(uint8_t(b[at])) | uint64_t(uint8_t(b[at + 1])) << 8 | uint64_t(uint8_t(b[at + 2])) << 16 |
           uint64_t(uint8_t(b[at + 3])) << 24;
  };
  HeaderSizes h;
  h.fileBytes = b.size();
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) return h;
  h.riffBytes = get32(4);
  for (size_t pos = 12; pos + 8 <= b.size();) {
    const uint64_t size = get32(pos + 4);
    if (b.compare(pos, 4, "data") == 0) {
      h.dataOffset = pos + 8;
      h.dataBytes = size;
      h.found = true;
      break;
    }
    pos += 8 + size + (size & 1);
  }
  return h;
}

// Frames that a program other than libsndfile reads in each file, in one
// run of it: -1 for a file it refuses; empty when it is not installed.
std::vector<int64_t> FramesReadBy(const std::string& program, const std::vector<std::string>& paths) {
  const bool python = program == "python3";
  if (std::system(("command -v " + std::string(python ? "python3" : "soxi") + " >/dev/null").c_str()) != 0)
    return {};
  std::string command = python ? "python3 -c 'import sys, wave\nfor p in sys.argv[1:]:\n"
                                 " try: print(wave.open(p).getnframes())\n except Exception: print(-1)'"
                               : "for f in";
  for (const auto& p : paths) command += " '" + p + "'";
  if (!python) command += "; do soxi -s \"$f\" 2>/dev/null || echo -1; done";
  std::vector<int64_t> frames;
  if (std::FILE* p = ::popen(command.c_str(), "r")) {
    char line[64];
    while (std::fgets(line, sizeof line, p)) frames.push_back(std::strtoll(line, nullptr, 10));
    ::pclose(p);
  }
  return frames;
}

// Kills at moments of a recording - before its first second is written,
// inside later seconds, just after a second - with the killed recording of
// the moment before at the path: after each kill, the message and its
// archive file open in libsndfile, Python's wave and sox with sizes that
// count the file exactly, holding every second the child fed but the last;
// the next start finds the killed message in the archive (no copy of it).
TEST_F(ArchiveTest, KillAtAnyMomentLeavesBothFilesSizedToTheirLength) {
  if (kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer does not start threads in a child forked from a threaded process";
  const std::string message = (dir_ / "gravacao.wav").string();
  const double moments[] = {0.3, 0.8, 1.5, 0.02, 1.0, 1.02, 2.3, 3.7};
  int windows = 0;  // kills between a block and its header (counted at the next start)
  std::vector<std::string> checked;
  std::vector<int64_t> expected;
  for (size_t k = 0; k < std::size(moments); ++k) {
    const int framesAtKill = int(moments[k] * kSampleRateHz / kFrameSamples);
    SCOPED_TRACE("kill at " + std::to_string(moments[k]) + " s");
    const Clock::time_point started = At(20, 10, int(k));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto recorder = std::make_unique<MessageRecorder>();
      if (!recorder->Start(message, archive_, 4, started, nullptr)) ::_exit(2);
      QueuedRecorder r(std::move(recorder));
      for (int i = 0;; ++i) {  // four times as fast as a line; one byte a frame fed
        std::vector<int16_t> frame(kFrameSamples, int16_t(100 + i % 50));
        r.Write(frame);
        if (::write(fds[1], "f", 1) != 1) ::_exit(3);
        ::usleep(5000);
      }
    }
    ::close(fds[1]);
    char c;
    for (int i = 0; i < framesAtKill; ++i) ASSERT_EQ(::read(fds[0], &c, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    int fed = framesAtKill;
    for (; ::read(fds[0], &c, 1) == 1;) ++fed;
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status));
    const int64_t fedSeconds = fed * kFrameSamples / kSampleRateHz;
    const std::string archived = archive_ + "/" + ArchiveFileName(started, 4);
    int64_t atPath = -1;
    for (const std::string& path : {message, archived}) {
      SCOPED_TRACE(path);
      HeaderSizes h = ReadHeaderSizes(path);
      const bool matched = h.Match();
      if (!matched) {  // only a kill between a block and its header, which the next start counts
        ++windows;
        EXPECT_TRUE(h.found && h.riffBytes + 8 == h.dataOffset + h.dataBytes && h.dataOffset + h.dataBytes < h.fileBytes)
            << h.Text();
        bool repaired = false;
        EXPECT_TRUE(RepairRecording(path, &repaired));
        EXPECT_TRUE(repaired);
        h = ReadHeaderSizes(path);
      }
      ASSERT_TRUE(h.Match()) << h.Text();
      const int64_t frames = int64_t(h.dataBytes / 2);
      EXPECT_EQ(WavFrames(path), frames);
      const std::string kept = (dir_ / ("kept-" + std::to_string(checked.size()) + ".wav")).string();
      fs::copy_file(path, kept);  // for Python's wave and sox, once all are made
      checked.push_back(kept);
      expected.push_back(frames);
      if (matched) EXPECT_EQ(frames % kSampleRateHz, 0);  // whole seconds (a kill may cut a block)
      EXPECT_GE(frames, (fedSeconds - 1) * kSampleRateHz) << fed << " frames fed";
      EXPECT_LE(frames, fedSeconds * kSampleRateHz) << fed << " frames fed";
      if (path == message) atPath = frames;
      else EXPECT_GE(frames, atPath);
      std::printf("kill at %.2f s (%d frames fed): %s: %s, %lld samples\n", moments[k], fed,
                  path == message ? "message" : "archive", h.Text().c_str(), (long long)frames);
    }
  }
  for (const char* program : {"python3", "sox"}) {
    const std::vector<int64_t> read = FramesReadBy(program, checked);
    if (read.empty()) {
      std::printf("%s is not installed: not checked\n", program);
      continue;
    }
    EXPECT_EQ(read, expected) << program;
  }
  // The next start: every killed recording is in the archive once, none as
  // a copy of a message found at the path.
  MessageRecorder next;
  ASSERT_TRUE(next.Start(message, archive_, 4, At(20, 11, 0), nullptr));
  ASSERT_TRUE(next.Finish());
  EXPECT_EQ(Names().size(), std::size(moments) + 1);
  for (const auto& name : Names()) EXPECT_EQ(name.find("_porta0"), std::string::npos) << name;
  std::printf("kills between a block and its header: %d of %zu files\n", windows, 2 * std::size(moments));
}

// Runs fn in a child with a small tmpfs at mountPoint, in a mount namespace
// of the child's own (a user namespace too when the tests do not run as
// root); "skip: ..." where neither can be made.
std::string InSmallFileSystem(const std::string& mountPoint, const std::string& size,
                              const std::function<std::string()>& fn) {
  fs::create_directories(mountPoint);
  return InChild([&]() -> std::string {
    uid_t uid = ::geteuid();
    gid_t gid = ::getegid();
    int flags = CLONE_NEWNS | (uid == 0 ? 0 : CLONE_NEWUSER);
    if (::unshare(flags) != 0) return "skip: no mount namespace (" + std::string(std::strerror(errno)) + ")";
    if (uid != 0) {
      std::ofstream("/proc/self/setgroups") << "deny";
      std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
      std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0)
      return "skip: cannot mount a tmpfs (" + std::string(std::strerror(errno)) + ")";
    return fn();
  });
}

// A full file system: a small tmpfs.
TEST_F(ArchiveTest, FullDiskEndsTheRecordingWithItsReason) {
  if (kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer does not start threads in a child forked from a threaded process";
  const std::string mountPoint = (dir_ / "small").string();
  std::string report = InSmallFileSystem(mountPoint, "96k", [&] {
    return RecordUntilFull(mountPoint, "No space left on device");
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

// A recording cut by a full disk is the same in the message and in the
// archive, and the next recording on the path does not copy it again: not
// once the disk has room again, and not after the user deleted its archive
// file to make room (that file stays deleted).
TEST_F(ArchiveTest, AMessageCutByAFullDiskIsKeptOnceAndADeletedOneStaysDeleted) {
  if (kThreadSanitizer)
    GTEST_SKIP() << "ThreadSanitizer does not start threads in a child forked from a threaded process";
  const std::string mountPoint = (dir_ / "small").string();
  std::string report = InSmallFileSystem(mountPoint, "192k", [&]() -> std::string {
    const std::string message = mountPoint + "/gravacao.wav", archive = mountPoint + "/arquivo";
    const std::string filler = mountPoint + "/filler";
    std::ofstream(filler) << std::string(48 * 1024, 'x');
    std::string out;
    // Records on the port until the disk is full; the archive file's name.
    auto recordUntilFull = [&](int port, Clock::time_point when) -> std::string {
      auto started = std::make_unique<MessageRecorder>();
      std::string error;
      if (!started->Start(message, archive, port, when, &error)) {
        out += "start: " + error + "; ";
        return "";
      }
      QueuedRecorder r(std::move(started));
      std::vector<int16_t> frame(kFrameSamples, int16_t(300 + port));
      for (int frames = 0; frames < 50 * 600 && r.Write(frame); ++frames)
        if (frames % 50 == 49) r.Drain();
      if (r.Finish(&error) || error.find("No space left on device") == std::string::npos)
        out += "port " + std::to_string(port) + " finish: " + error + "; ";
      const std::string atPath = mediatest::FileBytes(message), archived = mediatest::FileBytes(r.ArchivePath());
      if (WavFrames(message) < kSampleRateHz) out += "nothing recorded; ";
      if (atPath != archived)
        out += "message " + std::to_string(WavFrames(message)) + " frames, archive " +
               std::to_string(WavFrames(r.ArchivePath())) + "; ";
      return r.ArchivePath();
    };
    auto names = [&] {
      std::set<std::string> all;
      for (const auto& e : fs::directory_iterator(archive)) all.insert(e.path().filename().string());
      return all;
    };
    auto text = [](const std::set<std::string>& all) {
      std::string t;
      for (const auto& n : all) t += n + " ";
      return t;
    };
    auto startAndFinish = [&](int port, Clock::time_point when) {
      MessageRecorder r;
      std::string error;
      if (!r.Start(message, archive, port, when, &error) || !r.Finish(&error))
        out += "port " + std::to_string(port) + ": " + error + "; ";
    };
    const std::string first = recordUntilFull(1, At(20, 9, 0));
    fs::remove(filler);  // room again
    startAndFinish(2, At(20, 9, 10));
    std::set<std::string> want = {"2026-12-20_09-00-00_porta1.wav", "2026-12-20_09-10-00_porta2.wav"};
    if (names() != want) out += "after room: " + text(names()) + "; ";
    const std::string third = recordUntilFull(3, At(20, 9, 20));
    fs::remove(third);  // the user deletes the cut message to make room
    startAndFinish(4, At(20, 9, 30));
    want.insert("2026-12-20_09-30-00_porta4.wav");
    if (names() != want) out += "after the deletion: " + text(names()) + "; ";
    return out;
  });
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report;
  EXPECT_EQ(report, "");
}

}  // namespace
}  // namespace norvakctl
