// norvak-messages: new and heard messages - the marks that playing and
// exporting leave, the list's column, --count-new, the marks travelling with
// a copied archive, and deleting a message with its mark.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/dsp/tonegen.h"
#include "control/media/archive.h"
#include "control/media/messagestore.h"
#include "control/media/tests/support.h"
#include "tools/norvak-messages/marks.h"
#include "tools/norvak-messages/messages.h"

namespace norvakmessages {
namespace {

namespace fs = std::filesystem;
using mediatest::ScopedEnv;

class MarksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("norvak_marks_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    archive_ = (dir_ / "arquivo").string();
    // Three calls, oldest first: ports 3, 1, 2.
    norvakctl::SpeechLikeGenerator speech(-18, 7, 400);
    const int ports[] = {3, 1, 2};
    for (int i = 0; i < 3; ++i) {
      norvakctl::MessageRecorder r;
      std::string error;
      ASSERT_TRUE(r.Start((dir_ / "gravacao.wav").string(), archive_, ports[i],
                          mediatest::December2026(18, 9 + i, 0), &error))
          << error;
      ASSERT_TRUE(r.Write(speech.Take(norvakctl::kSampleRateHz)));
      ASSERT_TRUE(r.Finish(&error)) << error;
    }
  }
  void TearDown() override { fs::remove_all(dir_); }

  int Tool(std::vector<std::string> args, std::string* out = nullptr, std::string* err = nullptr,
           const std::string& archive = "") {
    args.insert(args.begin(), {"--archive", archive.empty() ? archive_ : archive});
    std::ostringstream o, e;
    int rc = norvakmessages::Run(args, o, e);
    if (out) *out = o.str();
    if (err) *err = e.str();
    return rc;
  }

  // The list's Status column, newest first.
  std::vector<std::string> Statuses(const std::string& archive = "") {
    std::string out;
    EXPECT_EQ(Tool({"list"}, &out, nullptr, archive), kExitOk);
    std::vector<std::string> lines, statuses;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    if (lines.size() < 2) return statuses;
    const size_t column = lines[1].find("Status");
    EXPECT_NE(column, std::string::npos) << out;
    for (size_t i = 2; i < lines.size(); ++i) {
      // Aligned under the header, and the last word of its row.
      EXPECT_GT(lines[i].size(), column) << lines[i];
      statuses.push_back(lines[i].substr(std::min(column, lines[i].size())));
    }
    return statuses;
  }

  std::string Name(int port, int hour) {
    char text[64];
    std::snprintf(text, sizeof text, "2026-12-18_%02d-00-00_porta%d.wav", hour, port);
    return text;
  }

  fs::path dir_;
  std::string archive_;
};

using StatusList = std::vector<std::string>;

TEST_F(MarksTest, PlayingAndExportingMarkHeard) {
  EXPECT_EQ(Statuses(), (StatusList{"new", "new", "new"}));
  std::string out;
  EXPECT_EQ(Tool({"--count-new"}, &out), kExitNewMessages);
  EXPECT_EQ(out, "3\n");

  ASSERT_EQ(Tool({"export", "3", (dir_ / "copia.wav").string()}), kExitOk);
  EXPECT_EQ(Statuses(), (StatusList{"new", "new", "heard"}));
  EXPECT_TRUE(fs::exists(fs::path(archive_) / ".ouvidas" / Name(3, 9)));
  EXPECT_EQ(fs::file_size(fs::path(archive_) / ".ouvidas" / Name(3, 9)), 0u);

  // Played through a stand-in for xdg-open; one that fails marks nothing.
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 0\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  {
    ScopedEnv path("PATH", bin.string());
    ASSERT_EQ(Tool({"play", "1"}), kExitOk);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\nexit 3\n";
    EXPECT_EQ(Tool({"play", "2"}), kExitFailed);
  }
  EXPECT_EQ(Statuses(), (StatusList{"heard", "new", "heard"}));
  EXPECT_EQ(Tool({"--count-new"}, &out), kExitNewMessages);
  EXPECT_EQ(out, "1\n");

  // The marks last across runs and touch no WAV: the recordings' bytes are
  // as they were, and a second mark of the same message changes nothing.
  const std::string before = mediatest::FileBytes(archive_ + "/" + Name(2, 11));
  ASSERT_TRUE(MarkHeard(archive_, Name(1, 10), nullptr));
  ASSERT_TRUE(MarkHeard(archive_, Name(1, 10), nullptr));
  EXPECT_EQ(mediatest::FileBytes(archive_ + "/" + Name(2, 11)), before);
  EXPECT_EQ(Tool({"--count-new"}, &out), kExitOk);
  EXPECT_EQ(out, "0\n");
}

TEST_F(MarksTest, CountNewOfAnArchiveNotMadeYetIsZero) {
  std::string out;
  EXPECT_EQ(Tool({"--count-new"}, &out, nullptr, (dir_ / "none").string()), kExitOk);
  EXPECT_EQ(out, "0\n");
  std::string err;
  EXPECT_EQ(Tool({"--count-new", "list"}, nullptr, &err), kExitUsage);
  EXPECT_EQ(Tool({"list", "--count-new"}, nullptr, &err), kExitUsage);
  EXPECT_NE(err.find("--count-new takes no command"), std::string::npos) << err;
}

// The marks are files in the archive folder: a copy of the folder keeps them.
TEST_F(MarksTest, MarksFollowTheArchiveWhenCopied) {
  ASSERT_EQ(Tool({"export", "2", (dir_ / "copia.wav").string()}), kExitOk);
  const struct {
    const char* how;
    std::string command;
    const char* program;
  } copies[] = {
      {"cp -a", "cp -a '" + archive_ + "' '" + (dir_ / "copia_cp").string() + "'", "cp"},
      {"rsync -a", "rsync -a '" + archive_ + "/' '" + (dir_ / "copia_rsync").string() + "/'", "rsync"},
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.how);
    if (std::system((std::string("command -v ") + c.program + " >/dev/null").c_str()) != 0) {
      ADD_FAILURE() << c.program << " is not installed (scripts/test-packages.txt names it)";
      continue;
    }
    ASSERT_EQ(std::system(c.command.c_str()), 0);
    const std::string copy = c.command.substr(c.command.rfind(" '") + 2, c.command.size() - c.command.rfind(" '") - 3);
    EXPECT_EQ(Statuses(copy), (StatusList{"new", "heard", "new"}));
  }
}

TEST_F(MarksTest, DeletingAMessageRemovesItsMark) {
  ASSERT_EQ(Tool({"export", "1", (dir_ / "copia.wav").string()}), kExitOk);
  ASSERT_EQ(Tool({"export", "2", (dir_ / "copia2.wav").string()}), kExitOk);
  ASSERT_EQ(Tool({"delete", "1"}), kExitOk);
  EXPECT_FALSE(fs::exists(fs::path(archive_) / ".ouvidas" / Name(2, 11)));
  EXPECT_EQ(Statuses(), (StatusList{"heard", "new"}));

  // Removed by other means (retention, by hand): the next list drops its
  // mark, so that a new recording of the same name starts new.
  fs::remove(fs::path(archive_) / Name(1, 10));
  EXPECT_EQ(Statuses(), (StatusList{"new"}));
  EXPECT_FALSE(fs::exists(fs::path(archive_) / ".ouvidas" / Name(1, 10)));
  fs::copy_file(archive_ + "/" + Name(3, 9), archive_ + "/" + Name(1, 10));
  EXPECT_EQ(Statuses(), (StatusList{"new", "new"}));
}

TEST_F(MarksTest, MarksAreNamedOnlyByArchiveNames) {
  const fs::path outside = dir_ / "outside.wav";
  std::ofstream(outside) << "keep";
  const char* names[] = {"", ".", "..", "../outside.wav", "a/b.wav", ".ouvidas"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::string error;
    EXPECT_FALSE(MarkHeard(archive_, name, &error));
    EXPECT_FALSE(DeleteMessage(archive_, name, &error));
    EXPECT_FALSE(IsHeard(archive_, name));
  }
  // A marks' folder that is a link: neither read, written nor pruned, so
  // the folder it points to keeps its files.
  const fs::path elsewhere = dir_ / "documentos";
  fs::create_directories(elsewhere);
  std::ofstream(elsewhere / "2026-12-01_08-00-00_porta1.wav") << "keep";
  std::ofstream(elsewhere / "carta.txt") << "keep";
  fs::remove_all(fs::path(archive_) / ".ouvidas");
  fs::create_directory_symlink(elsewhere, fs::path(archive_) / ".ouvidas");
  EXPECT_EQ(Statuses(), (StatusList{"new", "new", "new"}));
  std::string error;
  EXPECT_FALSE(MarkHeard(archive_, Name(3, 9), &error));
  EXPECT_TRUE(fs::exists(elsewhere / "2026-12-01_08-00-00_porta1.wav"));
  EXPECT_TRUE(fs::exists(elsewhere / "carta.txt"));
  EXPECT_FALSE(fs::exists(elsewhere / Name(3, 9)));
  fs::remove(fs::path(archive_) / ".ouvidas");
  // A link in the archive is removed as a link; what it points to stays.
  fs::create_symlink(outside, fs::path(archive_) / "2026-12-18_12-00-00_porta4.wav");
  EXPECT_TRUE(DeleteMessage(archive_, "2026-12-18_12-00-00_porta4.wav", &error)) << error;
  EXPECT_EQ(mediatest::FileBytes(outside.string()), "keep");
  // A folder of a message's name is not removed.
  fs::create_directories(fs::path(archive_) / "2026-12-18_13-00-00_porta4.wav");
  EXPECT_FALSE(DeleteMessage(archive_, "2026-12-18_13-00-00_porta4.wav", &error));
  EXPECT_TRUE(fs::is_directory(fs::path(archive_) / "2026-12-18_13-00-00_porta4.wav"));
  // A message already gone.
  EXPECT_FALSE(DeleteMessage(archive_, "2026-12-18_14-00-00_porta4.wav", &error));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace norvakmessages
