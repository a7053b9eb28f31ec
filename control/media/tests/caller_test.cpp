// Who called: the caller's text as kept, and as a recording's strings hold it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "control/media/caller.h"
#include "control/media/messagestore.h"
#include "control/media/tests/support.h"

namespace norvakctl {
namespace {

namespace fs = std::filesystem;

std::string Repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(CallerText, PlainTextOfBoundedLength) {
  const struct {
    const char* name;
    std::string raw;
    std::string text;
  } cases[] = {
      {"a number", "1133334444", "1133334444"},
      {"name and number", "Ana Souza <1133334444>", "Ana Souza <1133334444>"},
      {"accents kept", "Jo\xC3\xA3o Concei\xC3\xA7\xC3\xA3o", "Jo\xC3\xA3o Concei\xC3\xA7\xC3\xA3o"},
      {"empty", "", ""},
      {"only blanks and controls", " \t\r\n\x01 ", ""},
      {"line breaks become one space", "Ana\r\nport=9", "Ana port=9"},
      {"escape sequence loses its ESC", "\x1B[31mred", "[31mred"},
      {"DEL and C1 controls", "a\x7F" "b\xC2\x85" "c", "a b c"},
      {"bidirectional override", "abc\xE2\x80\xAE" "fed", "abc fed"},
      {"runs of spaces and ends", "  Ana    Souza  ", "Ana Souza"},
      {"invalid bytes", "a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"overlong form", "a\xC0\xAF" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"surrogate", "a\xED\xA0\x80" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"cut at 64 characters", Repeat("0123456789", 8), Repeat("0123456789", 6) + "0123"},
      {"cut never inside a character", Repeat("\xE2\x82\xAC", 70), Repeat("\xE2\x82\xAC", 64)},
      {"four-byte characters", Repeat("\xF0\x9F\x93\x9E", 65), Repeat("\xF0\x9F\x93\x9E", 64)},
      {"no space left at the cut", Repeat("a", 63) + " b", Repeat("a", 63)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = CallerText(c.raw);
    EXPECT_EQ(text, c.text);
    EXPECT_LE(Utf8Length(text), kMaxCallerChars);
    EXPECT_EQ(CallerText(text), text);  // kept text is kept as it is
  }
}

class CallerTagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("caller_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Records one second from `caller` into a new archive; its archive file.
  std::string Record(const std::string& caller, const std::string& archive) {
    MessageRecorder r;
    std::string error;
    EXPECT_TRUE(r.Start((dir_ / "gravacao.wav").string(), archive, 3, caller,
                        mediatest::December2026(18, 9, 0, n_++), &error))
        << error;
    EXPECT_TRUE(r.Write(std::vector<int16_t>(8000, 100)));
    EXPECT_TRUE(r.Finish(&error)) << error;
    return r.ArchivePath();
  }

  static std::string Comment(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return "?";
    const char* s = sf_get_string(f, SF_STR_COMMENT);
    std::string c = s ? s : "";
    sf_close(f);
    return c;
  }

  fs::path dir_;
  int n_ = 0;
};

// The caller goes into the comment beside the port, escaped so that the
// comment stays "port=N caller=TEXT": a caller cannot add a word or a port
// of its own, and a reader that takes the port from the comment's start
// reads the true one.
TEST_F(CallerTagsTest, TheCommentNamesTheCallerBesidePort) {
  const std::string archive = (dir_ / "arquivo").string();
  const struct {
    const char* name;
    std::string raw;
    std::string comment;
    std::string caller;  // as ReadMessageTags gives it
  } cases[] = {
      {"unknown", "", "port=3", ""},
      {"number", "1133334444", "port=3 caller=1133334444", "1133334444"},
      {"name", "Ana Souza <sip:ana@example.com>", "port=3 caller=Ana%20Souza%20<sip:ana@example.com>",
       "Ana Souza <sip:ana@example.com>"},
      {"a forged port", "x port=9", "port=3 caller=x%20port%3D9", "x port=9"},
      {"quotes, percent and backslash", "\"a\\b\" 100%", "port=3 caller=%22a%5Cb%22%20100%25", "\"a\\b\" 100%"},
      {"controls", "a\nport=9\x01", "port=3 caller=a%20port%3D9", "a port=9"},
      {"accents", "Jos\xC3\xA9", "port=3 caller=Jos\xC3\xA9", "Jos\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Record(c.raw, archive);
    EXPECT_EQ(Comment(path), c.comment);
    MessageTags tags;
    ASSERT_TRUE(ReadMessageTags(path, &tags));
    EXPECT_EQ(tags.port, 3);
    EXPECT_EQ(tags.caller, c.caller);
    // Where an older reader looks: "port=" and a number at the start.
    EXPECT_EQ(std::strtol(Comment(path).c_str() + 5, nullptr, 10), 3);
  }
}

// The longest caller in its widest escaping, beside a long archive folder
// (900 bytes; libsndfile opens paths of up to 1 KiB), still leaves the
// header in the first page; the file stays a recording of the control's.
TEST_F(CallerTagsTest, TheLongestCallerKeepsTheHeaderInItsPage) {
  std::string archive = (dir_ / "a").string();
  while (archive.size() < 900) archive += "/pasta_de_arquivo";
  std::string raw;
  for (int i = 0; i < 80; ++i) raw += "%\"";
  const std::string path = Record(raw, archive);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RecordingLayout layout;
  ASSERT_TRUE(ReadRecordingLayout(fd, &layout));
  ::close(fd);
  EXPECT_LE(layout.dataOffset, 4096u);
  EXPECT_TRUE(layout.SizesMatchLength());
  EXPECT_EQ(layout.archiveDir, archive);
  EXPECT_EQ(layout.dataBytes, 16000u);
  MessageTags tags;
  ASSERT_TRUE(ReadMessageTags(path, &tags));
  EXPECT_EQ(tags.caller.size(), kMaxCallerChars);
  EXPECT_EQ(tags.port, 3);
}

// A comment that another program wrote is read as text too: no control
// characters and no more than 64 characters come out of a file.
TEST(CallerTags, ACommentFromElsewhereIsReadAsText) {
  const auto dir = fs::temp_directory_path() / ("caller_tags." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "m.wav").string();
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  const std::string comment = "port=2 caller=%1B[2J%0A" + Repeat("9", 100) + " caller=second";
  sf_set_string(f, SF_STR_COMMENT, comment.c_str());
  short samples[80] = {};
  sf_write_short(f, samples, 80);
  sf_close(f);
  MessageTags tags;
  ASSERT_TRUE(ReadMessageTags(path, &tags));
  EXPECT_EQ(tags.port, 2);
  EXPECT_EQ(tags.caller, "[2J " + Repeat("9", 60));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace norvakctl
