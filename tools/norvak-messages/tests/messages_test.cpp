// norvak-messages: listing, content, selection, play, export, delete, and
// where the archive is found.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/dsp/callprogress.h"
#include "control/dsp/tonegen.h"
#include "control/media/messagestore.h"
#include "control/media/tests/support.h"
#include "tools/norvak-messages/messages.h"

namespace norvakmessages {
namespace {

namespace fs = std::filesystem;
using mediatest::Clock;
using norvakctl::kSampleRateHz;

// hour:minute on 18.12.2026, local time.
Clock::time_point At(int hour, int minute) { return mediatest::December2026(18, hour, minute); }

// Tests the content against a fixed country's tones, independent of any configuration on the
// machine.
const norvakctl::CountryTones& Brazil() { return *norvakctl::BuiltInCallProgressConfig().Find("BR"); }

std::vector<int16_t> Speech(double seconds) {
  norvakctl::SpeechLikeGenerator g(-18, 7, 400);
  return g.Take(size_t(seconds * kSampleRateHz));
}
// Made from the same tone table that the detector is given, so the test signal and the recognised
// cadence cannot drift apart.
std::vector<int16_t> Busy(double seconds) {
  norvakctl::ToneGenerator g(*Brazil().Find(norvakctl::Tone::Busy), -13);
  return g.Take(size_t(seconds * kSampleRateHz));
}
// Zero samples, which stay below the sound threshold and match no tone.
std::vector<int16_t> Silence(double seconds) { return std::vector<int16_t>(size_t(seconds * kSampleRateHz), 0); }

using mediatest::FileBytes;
using mediatest::ScopedEnv;

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running at the same time out of each other's folder.
    dir_ = fs::temp_directory_path() / ("norvak_messages_test." + std::to_string(::getpid()));
    // Removes what an aborted run with the same process id may have left, which would otherwise
    // add messages to the counts.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    archive_ = (dir_ / "arquivo").string();
    // Three calls recorded by the control's own store, oldest first.
    Record(3, At(9, 0), Speech(4));
    Record(1, At(10, 30), Silence(2));
    // Half a second of silence and 3 seconds of busy tone make 3.5 seconds, the length the list
    // test expects. The silent start must not keep it from being judged a tone.
    Record(2, At(11, 15), [] {
      auto s = Silence(0.5);
      auto b = Busy(3);
      s.insert(s.end(), b.begin(), b.end());
      return s;
    }());
    // A file in the archive that is no recording. It must not be listed, numbered or deletable,
    // though it lies in the same folder.
    std::ofstream(archive_ + "/notas.txt") << "not a message\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Record(int port, Clock::time_point when, const std::vector<int16_t>& samples,
              const std::string& caller = "") {
    norvakctl::MessageRecorder r;
    std::string error;
    ASSERT_TRUE(r.Start((dir_ / "gravacao.wav").string(), archive_, port, caller, when, &error)) << error;
    ASSERT_TRUE(r.Write(samples));
    ASSERT_TRUE(r.Finish(&error)) << error;
  }

  // Runs the tool inside the test process and catches both streams. What a child process prints
  // does not pass through them, so the play test starts the built program instead.
  int Tool(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr) {
    // Placed first so that the tests' arguments follow it as typed. With an archive given, neither
    // norvak.conf's archive setting nor the message path decides the folder.
    args.insert(args.begin(), {"--archive", archive_});
    std::ostringstream o, e;
    int rc = norvakmessages::Run(args, o, e);
    if (out) *out = o.str();
    if (err) *err = e.str();
    return rc;
  }

  std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  fs::path dir_;
  std::string archive_;
};

TEST(MessagesContent, SoundSilenceOrTone) {
  // This test has no fixture, so it makes and removes a folder under a name of its own.
  const auto dir = fs::temp_directory_path() / ("norvak_messages_content." + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto join = [](std::vector<int16_t> a, const std::vector<int16_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // Noise at -55 lies well below the -30 dBFS threshold: a line that hisses but carries no voice
  // counts as silence.
  norvakctl::NoiseGenerator hiss(norvakctl::NoiseGenerator::Color::White, -55, 3);
  // The cases cover both sides of each decision in Classify. Speech before a tone wins over the
  // tone, a click of 60 ms is shorter than the required 100 ms, and an empty recording has no
  // frame at all and ends as silence.
  const struct {
    const char* name;
    std::vector<int16_t> samples;
    Content expect;
  } cases[] = {
      {"silence", Silence(3), Content::Silence},
      {"line noise", hiss.Take(3 * kSampleRateHz), Content::Silence},
      {"busy tone", Busy(4), Content::Tone},
      {"speech", Speech(3), Content::Sound},
      {"speech then busy tone", join(Speech(2), Busy(3)), Content::Sound},
      {"a click of 60 ms", join(Silence(1), join(Speech(0.06), Silence(1))), Content::Silence},
      {"empty", {}, Content::Silence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = (dir / "m.wav").string();
    norvakctl::MessageRecorder r;
    // Archive names carry the time only to the second, and these cases can follow one another
    // faster. An empty folder for each case keeps their recordings apart.
    fs::remove_all(dir / "a");
    ASSERT_TRUE(r.Start(path, (dir / "a").string(), 1, Clock::now(), nullptr));
    ASSERT_TRUE(r.Write(c.samples));
    ASSERT_TRUE(r.Finish());
    // Compares the names rather than the enum values, so a failure prints words such as "tone" and
    // "sound".
    EXPECT_STREQ(ContentName(Classify(path, Brazil())), ContentName(c.expect));
  }
  // A .wav name with no audio inside: the reader refuses the content, which must be told apart
  // from silence.
  std::ofstream((dir / "text.wav").string()) << "text";
  EXPECT_EQ(Classify((dir / "text.wav").string(), Brazil()), Content::Unreadable);
  fs::remove_all(dir);
}

TEST_F(MessagesTest, ListsNewestFirst) {
  std::string out, err;
  ASSERT_EQ(Tool({}, &out, &err), kExitOk) << err;
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0], "Messages in " + archive_ + ", newest first:");
  const struct {
    const char* number;
    const char* when;
    const char* port;
    const char* seconds;
    const char* holds;
    const char* file;
  } rows[] = {
      {"1", "2026-12-18 11:15:00", "2", "3.5", "tone", "2026-12-18_11-15-00_porta2.wav"},
      {"2", "2026-12-18 10:30:00", "1", "2.0", "silence", "2026-12-18_10-30-00_porta1.wav"},
      {"3", "2026-12-18 09:00:00", "3", "4.0", "sound", "2026-12-18_09-00-00_porta3.wav"},
  };
  for (size_t i = 0; i < 3; ++i) {
    std::istringstream row(lines[i + 2]);
    std::string number, date, time, port, seconds, holds, file;
    row >> number >> date >> time >> port >> seconds >> holds >> file;
    SCOPED_TRACE(lines[i + 2]);
    EXPECT_EQ(number, rows[i].number);
    EXPECT_EQ(date + " " + time, rows[i].when);
    EXPECT_EQ(port, rows[i].port);
    EXPECT_EQ(seconds, rows[i].seconds);
    EXPECT_EQ(holds, rows[i].holds);
    EXPECT_EQ(file, rows[i].file);
  }
  // A recording renamed in the archive is listed as its new name says (its
  // WAV strings still name the old date and port 3).
  fs::rename(archive_ + "/2026-12-18_09-00-00_porta3.wav", archive_ + "/2026-12-01_08-00-00_porta7.wav");
  std::string renamed;
  ASSERT_EQ(Tool({}, &renamed), kExitOk);
  auto last = Lines(renamed).back();
  EXPECT_NE(last.find("2026-12-01 08:00:00     7"), std::string::npos) << last;
  EXPECT_NE(last.find("2026-12-01_08-00-00_porta7.wav"), std::string::npos) << last;
  fs::rename(archive_ + "/2026-12-01_08-00-00_porta7.wav", archive_ + "/2026-12-18_09-00-00_porta3.wav");
  // The default command is "list".
  std::string again;
  ASSERT_EQ(Tool({"list"}, &again), kExitOk);
  EXPECT_EQ(again, out);
}

// A message's date, time and port are its file name's, the same that orders
// the list: never the WAV's strings, which a copy carries from elsewhere. A
// message found at the message path is archived under the name its strings
// give, so that there the two agree.
TEST_F(MessagesTest, DateAndPortAreTheFileNames) {
  // Another program's recording (port 1, 06:00) copied over the message
  // path, last changed at 08:00; the next call archives it first as a
  // message found at the path, under its own name (06:00, port 1).
  const std::string other = (dir_ / "outro.wav").string();
  {
    norvakctl::MessageRecorder r;
    ASSERT_TRUE(r.Start(other, (dir_ / "outro_arquivo").string(), 1, At(6, 0), nullptr));
    ASSERT_TRUE(r.Write(Speech(1)));
    ASSERT_TRUE(r.Finish());
  }
  fs::copy_file(other, dir_ / "gravacao.wav", fs::copy_options::overwrite_existing);
  const std::time_t changed = Clock::to_time_t(At(8, 0));
  const timespec times[2] = {{changed, 0}, {changed, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir_ / "gravacao.wav").c_str(), times, 0), 0);
  Record(2, At(12, 0), Speech(1));
  ASSERT_TRUE(fs::exists(archive_ + "/2026-12-18_06-00-00_porta1.wav"));
  ASSERT_FALSE(fs::exists(archive_ + "/2026-12-18_08-00-00_porta0.wav"));
  // A copy of the 09:00 recording of port 3 under a newer name.
  fs::copy_file(archive_ + "/2026-12-18_09-00-00_porta3.wav", archive_ + "/2026-12-19_07-00-00_porta5.wav");

  std::string out, err;
  ASSERT_EQ(Tool({}, &out, &err), kExitOk) << err;
  const auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 2u + 6u) << out;  // heading, column names, six messages
  const struct {
    const char* when;
    const char* port;
    const char* seconds;
    const char* file;
  } rows[] = {
      {"2026-12-19 07:00:00", "5", "4.0", "2026-12-19_07-00-00_porta5.wav"},
      {"2026-12-18 12:00:00", "2", "1.0", "2026-12-18_12-00-00_porta2.wav"},
      {"2026-12-18 11:15:00", "2", "3.5", "2026-12-18_11-15-00_porta2.wav"},
      {"2026-12-18 10:30:00", "1", "2.0", "2026-12-18_10-30-00_porta1.wav"},
      {"2026-12-18 09:00:00", "3", "4.0", "2026-12-18_09-00-00_porta3.wav"},
      {"2026-12-18 06:00:00", "1", "1.0", "2026-12-18_06-00-00_porta1.wav"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    std::istringstream row(lines[i + 2]);
    std::string number, date, time, port, seconds, holds, file;
    row >> number >> date >> time >> port >> seconds >> holds >> file;
    SCOPED_TRACE(lines[i + 2]);
    EXPECT_EQ(number, std::to_string(i + 1));
    EXPECT_EQ(date + " " + time, rows[i].when);
    EXPECT_EQ(port, rows[i].port);
    EXPECT_EQ(seconds, rows[i].seconds);
    EXPECT_EQ(file, rows[i].file);
  }
  // The numbers name the same messages as the list shows.
  ASSERT_EQ(Tool({"path", "6"}, &out), kExitOk);
  EXPECT_EQ(out, archive_ + "/2026-12-18_06-00-00_porta1.wav\n");
}

// Several machines' archives, named one by one or gathered in one folder
// (each archive a subfolder), are listed merged newest first with the
// machine that recorded each message; a message is named by its number or
// by a name that only one archive holds.
TEST_F(MessagesTest, SeveralArchivesMergedWithTheirMachines) {
  const fs::path all = dir_ / "todos";
  auto record = [&](const std::string& instance, int port, Clock::time_point when, const fs::path& into) {
    norvakctl::MessageRecorder::Options options;
    options.instance = instance;
    norvakctl::MessageRecorder r(options);
    std::string error;
    ASSERT_TRUE(r.Start((dir_ / ("m_" + instance + ".wav")).string(), into.string(), port, when, &error)) << error;
    ASSERT_TRUE(r.Write(Speech(1)));
    ASSERT_TRUE(r.Finish(&error)) << error;
  };
  record("pelmora-a", 1, At(9, 30), all / "a");
  record("pelmora-b", 1, At(9, 30), all / "b");  // the same second and port: names differ by machine
  record("pelmora-b", 2, At(12, 0), all / "b");
  record("pelmora-a", 4, At(8, 0), all / "a");
  fs::create_directories(all / ".partial");  // hidden folders are not archives
  std::ofstream((all / ".partial/2026-12-18_13-00-00_porta1_x.wav").string()) << "x";
  const std::vector<std::string> expect = {
      "2026-12-18_12-00-00_porta2_pelmora-b.wav pelmora-b", "2026-12-18_09-30-00_porta1_pelmora-b.wav pelmora-b",
      "2026-12-18_09-30-00_porta1_pelmora-a.wav pelmora-a", "2026-12-18_08-00-00_porta4_pelmora-a.wav pelmora-a"};
  auto rows = [&](const std::vector<std::string>& args, std::vector<std::string>* folders) {
    std::ostringstream o, e;
    EXPECT_EQ(norvakmessages::Run(args, o, e), kExitOk) << e.str();
    std::vector<std::string> got;
    for (const auto& line : Lines(o.str())) {
      std::istringstream row(line);
      std::string number, date, time, port, seconds, holds, file, machine, caller, status, folder;
      if (!(row >> number >> date >> time >> port >> seconds >> holds >> file >> machine >> caller >> status) ||
          number == "#")
        continue;
      EXPECT_EQ(caller, "unknown") << line;
      EXPECT_EQ(status, "new") << line;
      row >> folder;
      got.push_back(file + " " + machine);
      folders->push_back(folder);
    }
    return got;
  };
  std::vector<std::string> folders;
  EXPECT_EQ(rows({"--archive", all.string()}, &folders), expect);
  EXPECT_EQ(folders, (std::vector<std::string>{(all / "b").string(), (all / "b").string(), (all / "a").string(),
                                               (all / "a").string()}));
  folders.clear();
  EXPECT_EQ(rows({"--archive", (all / "a").string(), "--archive", (all / "b").string(), "--archive",
                  (all / "a").string()},
                 &folders),
            expect);  // an archive named twice is read once

  // By number and by a name that one archive holds.
  auto tool = [&](std::vector<std::string> args, std::string* out, std::string* err) {
    args.insert(args.begin(), {"--archive", all.string()});
    std::ostringstream o, e;
    int rc = norvakmessages::Run(args, o, e);
    *out = o.str();
    *err = e.str();
    return rc;
  };
  std::string out, err;
  ASSERT_EQ(tool({"path", "3"}, &out, &err), kExitOk) << err;
  EXPECT_EQ(out, (all / "a" / "2026-12-18_09-30-00_porta1_pelmora-a.wav").string() + "\n");
  ASSERT_EQ(tool({"path", "2026-12-18_12-00-00_porta2_pelmora-b.wav"}, &out, &err), kExitOk) << err;
  EXPECT_EQ(out, (all / "b" / "2026-12-18_12-00-00_porta2_pelmora-b.wav").string() + "\n");
  // Each archive keeps its own marks: exporting message 3 marks it heard
  // in a's folder, and --count-new counts the new ones of every archive.
  ASSERT_EQ(tool({"--count-new"}, &out, &err), kExitNewMessages) << err;
  EXPECT_EQ(out, "4\n");
  ASSERT_EQ(tool({"export", "3", (dir_ / "copia.wav").string()}, &out, &err), kExitOk) << err;
  EXPECT_TRUE(fs::exists(all / "a" / ".ouvidas" / "2026-12-18_09-30-00_porta1_pelmora-a.wav"));
  EXPECT_FALSE(fs::exists(all / "b" / ".ouvidas" / "2026-12-18_09-30-00_porta1_pelmora-a.wav"));
  ASSERT_EQ(tool({"--count-new"}, &out, &err), kExitNewMessages) << err;
  EXPECT_EQ(out, "3\n");
  // A name in two archives (a copy gathered twice) is refused, naming both.
  fs::create_directories(all / "c");
  fs::copy_file(all / "b" / "2026-12-18_12-00-00_porta2_pelmora-b.wav",
                all / "c" / "2026-12-18_12-00-00_porta2_pelmora-b.wav");
  EXPECT_EQ(tool({"delete", "2026-12-18_12-00-00_porta2_pelmora-b.wav"}, &out, &err), kExitAmbiguous);
  EXPECT_NE(err.find("is in 2 archives (1 in " + (all / "b").string() + ", 2 in " + (all / "c").string() +
                     "): name it by its number"),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::exists(all / "b" / "2026-12-18_12-00-00_porta2_pelmora-b.wav"));
  ASSERT_EQ(tool({"delete", "2"}, &out, &err), kExitOk) << err;
  EXPECT_FALSE(fs::exists(all / "c" / "2026-12-18_12-00-00_porta2_pelmora-b.wav"));
  EXPECT_TRUE(fs::exists(all / "b" / "2026-12-18_12-00-00_porta2_pelmora-b.wav"));
  // An archive named that cannot be read fails, as with one.
  EXPECT_EQ(tool({"--archive", (dir_ / "missing").string(), "list"}, &out, &err), kExitNoArchive);
}

// Who called has a column of its own between the file and the status: the
// recording's caller as text, or "unknown"; every row's caller starts under
// the heading and its status after the widest caller, so a caller never
// shifts another column.
TEST_F(MessagesTest, ListsTheCaller) {
  Record(4, At(12, 0), Speech(1), "Ana Souza <1133334444>");
  Record(12, At(12, 1), Speech(1), "1133334444");
  Record(12, At(12, 1), Speech(1), "line\nport=9 \x1B[2J");  // same second: "-2"
  Record(5, At(12, 2), Speech(1), "Jo\xC3\xA3o");
  std::string out, err;
  ASSERT_EQ(Tool({}, &out, &err), kExitOk) << err;
  const auto lines = Lines(out);
  ASSERT_EQ(lines.size(), 2u + 7u) << out;
  const size_t column = lines[1].find("Caller");
  const size_t status = lines[1].find("Status");
  ASSERT_NE(column, std::string::npos) << lines[1];
  ASSERT_NE(status, std::string::npos) << lines[1];
  ASSERT_EQ(status, column + std::string("Ana Souza <1133334444>").size() + 2) << lines[1];
  const struct {
    const char* file;
    std::string caller;
  } rows[] = {
      {"2026-12-18_12-02-00_porta5.wav", "Jo\xC3\xA3o"},
      {"2026-12-18_12-01-00_porta12-2.wav", "line port=9 [2J"},
      {"2026-12-18_12-01-00_porta12.wav", "1133334444"},
      {"2026-12-18_12-00-00_porta4.wav", "Ana Souza <1133334444>"},
      {"2026-12-18_11-15-00_porta2.wav", "unknown"},
      {"2026-12-18_10-30-00_porta1.wav", "unknown"},
      {"2026-12-18_09-00-00_porta3.wav", "unknown"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const std::string& line = lines[i + 2];
    SCOPED_TRACE(line);
    ASSERT_GE(line.size(), status);
    EXPECT_EQ(line.substr(column, rows[i].caller.size()), rows[i].caller);
    EXPECT_EQ(line[column - 1], ' ');
    // The status after the widest caller (counted in characters).
    const size_t extraBytes = rows[i].caller == "Jo\xC3\xA3o" ? 1 : 0;
    EXPECT_EQ(line.substr(status + extraBytes), "new");
    std::istringstream row(line);
    std::string number, date, time, port, seconds, holds, file;
    row >> number >> date >> time >> port >> seconds >> holds >> file;
    EXPECT_EQ(file, rows[i].file);
    for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c != 0x7F);
  }
}

TEST_F(MessagesTest, PathExportDelete) {
  std::string out, err;
  ASSERT_EQ(Tool({"path", "1"}, &out), kExitOk);
  // Nothing but the path and a line end, so that the output can be used by other programs.
  EXPECT_EQ(out, archive_ + "/2026-12-18_11-15-00_porta2.wav\n");
  // A file name selects the same message as its number, here 3.
  ASSERT_EQ(Tool({"path", "2026-12-18_09-00-00_porta3.wav"}, &out), kExitOk);
  EXPECT_EQ(out, archive_ + "/2026-12-18_09-00-00_porta3.wav\n");

  const std::string exported = (dir_ / "copia.wav").string();
  ASSERT_EQ(Tool({"export", "3", exported}, &out, &err), kExitOk) << err;
  // The export is a copy byte for byte, with the WAV strings included.
  EXPECT_EQ(FileBytes(exported), FileBytes(archive_ + "/2026-12-18_09-00-00_porta3.wav"));
  EXPECT_EQ(Tool({"export", "1", exported}, &out, &err), kExitFailed);  // never over a file unasked
  EXPECT_NE(err.find("File exists (--force replaces it)"), std::string::npos) << err;
  // The refused export must have left the earlier copy of message 3 in place, neither truncated
  // nor removed.
  EXPECT_EQ(FileBytes(exported), FileBytes(archive_ + "/2026-12-18_09-00-00_porta3.wav"));
  ASSERT_EQ(Tool({"--force", "export", "1", exported}, &out, &err), kExitOk) << err;
  // With --force the same file now holds message 1.
  EXPECT_EQ(FileBytes(exported), FileBytes(archive_ + "/2026-12-18_11-15-00_porta2.wav"));

  ASSERT_EQ(Tool({"delete", "2"}, &out, &err), kExitOk) << err;
  EXPECT_EQ(out, "Deleted 2026-12-18_10-30-00_porta1.wav\n");
  EXPECT_FALSE(fs::exists(archive_ + "/2026-12-18_10-30-00_porta1.wav"));
  // Numbers are positions in the current list, not fixed names: with the old number 2 gone, the
  // 9:00 recording moves from 3 to 2.
  ASSERT_EQ(Tool({"path", "2"}, &out), kExitOk);
  EXPECT_EQ(out, archive_ + "/2026-12-18_09-00-00_porta3.wav\n");
  EXPECT_TRUE(fs::exists(archive_ + "/notas.txt"));
}

TEST_F(MessagesTest, MessagesAreNamedOnlyByNumberOrArchiveName) {
  // Covers both edges of the number range, names that are not in the list, paths to files that do
  // exist, and wrong commands or operand counts. Only part of each error text is compared.
  const struct {
    std::vector<std::string> args;
    int rc;
    const char* error;
  } cases[] = {
      {{"path", "0"}, kExitNoSuchMessage, "no message number 0 (the archive holds 3)"},
      {{"delete", "4"}, kExitNoSuchMessage, "no message number 4"},
      {{"delete", "notas.txt"}, kExitNoSuchMessage, "no message named \"notas.txt\""},
      {{"delete", "../gravacao.wav"}, kExitNoSuchMessage, "no message named"},
      {{"delete", (fs::path(archive_) / "2026-12-18_09-00-00_porta3.wav").string()}, kExitNoSuchMessage, "no message named"},
      {{"remove", "1"}, kExitUsage, "unknown command \"remove\""},
      {{"delete"}, kExitUsage, "delete takes a message"},
      {{"export", "1"}, kExitUsage, "export takes a message and a file"},
      {{"list", "1"}, kExitUsage, "list takes no message"},
      {{"--loud"}, kExitUsage, "unknown option --loud"},
  };
  for (const auto& c : cases) {
    std::string err;
    // Names just the command in a failure, so several cases share the same trace.
    SCOPED_TRACE(c.args[0]);
    EXPECT_EQ(Tool(c.args, nullptr, &err), c.rc);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
  // The target of "../gravacao.wav" exists, so its survival shows that the name was refused and
  // not merely missing.
  EXPECT_TRUE(fs::exists(dir_ / "gravacao.wav"));
  EXPECT_EQ(fs::directory_iterator(archive_) == fs::directory_iterator(), false);
  std::string out;
  ASSERT_EQ(Tool({}, &out), kExitOk);
  EXPECT_EQ(Lines(out).size(), 5u);  // nothing removed
  // Run directly because Tool would put the fixture's archive first. A missing folder fails for
  // "path", whereas "list" reports it as no messages yet.
  std::ostringstream o, e;
  EXPECT_EQ(norvakmessages::Run({"--archive", (dir_ / "none").string(), "path", "1"}, o, e), kExitNoArchive);
  EXPECT_NE(e.str().find("the archive cannot be read"), std::string::npos) << e.str();
}

// Runs the built tool; returns its exit status and output. byName: run as
// "norvak-messages" found through $PATH, from the root folder.
int RunBinary(const std::vector<std::string>& args, std::string* out, const std::string& path = "",
              bool byName = false) {
  // Carries the child's stdout and stderr together, so tests see both in one text and can also
  // show that nothing else was printed.
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    // Set in the child only; the test process keeps its own search path.
    if (!path.empty()) ::setenv("PATH", path.c_str(), 1);
    // The first element is the name the program sees itself called by. With byName it has no
    // folder part, so the tool cannot derive its location from it.
    std::vector<char*> argv{const_cast<char*>(byName ? "norvak-messages" : NORVAK_MESSAGES_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (byName) {
      // Leaves the build folder, so a lookup relative to the current directory would not find the
      // program's folder by chance.
      if (::chdir("/") != 0) ::_exit(125);
      ::execvp("norvak-messages", argv.data());
    }
    ::execv(NORVAK_MESSAGES_BIN, argv.data());
    ::_exit(126);
  }
  ::close(fds[1]);
  out->clear();
  char buffer[4096];
  // Reads until the child's end of the pipe closes, and only then waits. Waiting first could block
  // for good once the output filled the pipe. The parent's own write end must be closed before
  // this, or the end would never come.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out->append(buffer, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives -1, which matches none of the tool's exit codes.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(MessagesTest, PlaysThroughXdgOpenWithoutAShell) {
  // A stand-in for xdg-open that writes down its arguments, one a line.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  const std::string record = (dir_ / "xdg-open.args").string();
  {
    std::ofstream script(bin / "xdg-open");
    // Quoting "$@" keeps each argument whole, so a path that had been split by a shell would fill
    // several lines of the record.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  std::string out;
  // The search path is replaced, not extended, so the desktop's real player cannot start during
  // the test.
  EXPECT_EQ(RunBinary({"--archive", archive_, "play", "3"}, &out, bin.string()), kExitOk) << out;
  // Exactly one line, so xdg-open received the path as its one argument and nothing more.
  EXPECT_EQ(FileBytes(record), archive_ + "/2026-12-18_09-00-00_porta3.wav\n");
  // No player at all: said, and the status tells.
  const fs::path empty = dir_ / "nobin";
  fs::create_directories(empty);
  // Here execvp fails in the child, which prints the reason and exits with 127; the tool turns
  // that into kExitFailed.
  EXPECT_EQ(RunBinary({"--archive", archive_, "play", "1"}, &out, empty.string()), kExitFailed);
  EXPECT_NE(out.find("cannot run xdg-open"), std::string::npos) << out;
  // The player failing.
  {
    // Opening the existing script empties it but keeps its permissions, so it need not be made
    // executable again.
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nexit 3\n";
  }
  EXPECT_EQ(RunBinary({"--archive", archive_, "play", "1"}, &out, bin.string()), kExitFailed);
  // The player did start and returned 3, so this message comes from the parent, unlike the one
  // above.
  EXPECT_NE(out.find("xdg-open could not open"), std::string::npos) << out;
}

TEST_F(MessagesTest, HelpVersionAndUsage) {
  std::string out;
  EXPECT_EQ(RunBinary({"--help"}, &out), kExitOk);
  // Searching backwards from position 0 can match only at the start, so this tests the beginning
  // of the text.
  EXPECT_EQ(out.rfind("Usage: norvak-messages", 0), 0u) << out;
  EXPECT_EQ(RunBinary({"--version"}, &out), kExitOk);
  EXPECT_EQ(out.rfind("norvak-messages ", 0), 0u) << out;
  EXPECT_EQ(RunBinary({"--frobnicate"}, &out), kExitUsage);
  EXPECT_NE(out.find("Try 'norvak-messages --help'"), std::string::npos) << out;
}

// The archive as the control finds it: norvak.conf's `archive`, with "~".
TEST_F(MessagesTest, FindsTheArchiveFromTheConfiguration) {
  const fs::path data = dir_ / "norvak";
  fs::create_directories(data);
  // Written into a folder of its own, beside the recordings, so that the lookup has one
  // configuration to find.
  std::ofstream(data / "norvak.conf") << "archive = ~/arquivo\n";
  // "~" now means the test folder, and "~/arquivo" is therefore the fixture's archive.
  ScopedEnv home("HOME", dir_.string());
  ScopedEnv norvakHome("NORVAK_HOME", data.string());
  std::ostringstream out, err;
  // No --archive here: it would win over the configuration that is being tested.
  ASSERT_EQ(norvakmessages::Run({"path", "1"}, out, err), kExitOk) << err.str();
  EXPECT_EQ(out.str(), archive_ + "/2026-12-18_11-15-00_porta2.wav\n");
  // Replaces the whole file, so the unknown key is its only content.
  std::ofstream(data / "norvak.conf") << "archive_typo = x\n";
  std::ostringstream out2, err2;
  // A faulty configuration stops even a plain list, instead of showing some default archive.
  EXPECT_EQ(norvakmessages::Run({}, out2, err2), kExitNoArchive);
  EXPECT_NE(err2.str().find("unknown key"), std::string::npos) << err2.str();
}

// Run by its name through $PATH from another folder, the tool still finds
// the program's folder (its own) and the archive beside it.
TEST_F(MessagesTest, FindsTheProgramsFolderWhenRunThroughPath) {
  const fs::path data = dir_ / "norvak";
  fs::create_directories(data);
  // Set but empty, so the place of the archive follows from the message path rather than from a
  // configured folder.
  std::ofstream(data / "norvak.conf") << "archive =\n";
  ScopedEnv norvakHome("NORVAK_HOME", data.string());
  const std::string binDir = fs::path(NORVAK_MESSAGES_BIN).parent_path().string();
  std::string out;
  EXPECT_EQ(RunBinary({}, &out, binDir, true), kExitOk) << out;
  // Only the folder's path is checked, since whether recordings lie beside the built program
  // depends on earlier runs; each form of the list names it.
  EXPECT_NE(out.find(binDir + "/gravacao_arquivo"), std::string::npos) << out;
  // --message names another program's message: its archive beside it.
  EXPECT_EQ(RunBinary({"--message", (dir_ / "recado.wav").string()}, &out, binDir, true), kExitOk);
  // The archive's name comes from the message's: recado.wav leads to recado_arquivo, and neither
  // has to exist. Comparing the whole output also shows that no error was printed.
  EXPECT_EQ(out, "No messages (" + (dir_ / "recado_arquivo").string() + " does not exist yet).\n");
}

}  // namespace
}  // namespace norvakmessages
