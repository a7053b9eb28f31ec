// Whole files kept decoded: found again while the file's stat fields stay
// as they were (each field a case), not kept when changed in the last
// 100 ms or longer than the bound, the least recently used one leaving
// when the cache is full.  The stat records are made up: no file is read.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "control/media/decodedfiles.h"

namespace norvakctl {
namespace {

// A file as stat describes it, last changed a day ago.
struct stat OldFile(ino_t ino) {
  struct stat st {};
  st.st_dev = 3;
  st.st_ino = ino;
  st.st_size = 4000;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto dayAgoSec = std::chrono::duration_cast<std::chrono::seconds>(now).count() - 86400;
  st.st_mtim = {dayAgoSec, 100};
  st.st_ctim = {dayAgoSec, 200};
  return st;
}

DecodedFiles::Samples Samples(std::size_t n) { return std::make_shared<const std::vector<std::int16_t>>(n, 7); }

TEST(DecodedFiles, AFileKeptIsFoundWhileItsStatFieldsStayTheSame) {
  struct Case {
    const char* change;
    void (*apply)(struct stat&);
  };
  const Case cases[] = {
      {"device", [](struct stat& s) { s.st_dev += 1; }},
      {"inode", [](struct stat& s) { s.st_ino += 1; }},
      {"size", [](struct stat& s) { s.st_size += 2; }},
      {"modification seconds", [](struct stat& s) { s.st_mtim.tv_sec += 1; }},
      {"modification nanoseconds", [](struct stat& s) { s.st_mtim.tv_nsec += 1; }},
      {"change seconds", [](struct stat& s) { s.st_ctim.tv_sec += 1; }},
      {"change nanoseconds", [](struct stat& s) { s.st_ctim.tv_nsec += 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    DecodedFiles files(8, 1000);
    const struct stat st = OldFile(10);
    const auto samples = Samples(100);
    ASSERT_TRUE(files.Keep("/g/hello.wav", st, samples));
    EXPECT_EQ(files.Find("/g/hello.wav", st), samples);
    EXPECT_EQ(files.Find("/g/other.wav", st), nullptr);
    struct stat changed = st;
    c.apply(changed);
    EXPECT_EQ(files.Find("/g/hello.wav", changed), nullptr);
  }
}

TEST(DecodedFiles, AFileChangedInTheLast100MsOrLongerThanTheBoundIsNotKept) {
  DecodedFiles files(8, 1000);
  struct stat fresh = OldFile(10);  // changed "now": 5 s ahead, so a stall does not age it
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  fresh.st_ctim = {static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count() + 5), 0};
  EXPECT_TRUE(DecodedFiles::RecentlyChanged(fresh));
  EXPECT_FALSE(files.Keep("/g/fresh.wav", fresh, Samples(100)));
  EXPECT_EQ(files.Find("/g/fresh.wav", fresh), nullptr);

  const struct stat st = OldFile(11);
  EXPECT_FALSE(DecodedFiles::RecentlyChanged(st));
  EXPECT_FALSE(files.Keep("/g/long.wav", st, Samples(1001)));
  EXPECT_EQ(files.Find("/g/long.wav", st), nullptr);
  EXPECT_TRUE(files.Keep("/g/long.wav", st, Samples(1000)));
  EXPECT_NE(files.Find("/g/long.wav", st), nullptr);
}

TEST(DecodedFiles, TheLeastRecentlyUsedFileMakesRoomWhenFull) {
  DecodedFiles files(2, 1000);
  const struct stat a = OldFile(1), b = OldFile(2), c = OldFile(3);
  ASSERT_TRUE(files.Keep("/a", a, Samples(1)));
  ASSERT_TRUE(files.Keep("/b", b, Samples(1)));
  ASSERT_NE(files.Find("/a", a), nullptr);  // b is now the least recently used
  ASSERT_TRUE(files.Keep("/c", c, Samples(1)));
  EXPECT_NE(files.Find("/a", a), nullptr);
  EXPECT_EQ(files.Find("/b", b), nullptr);
  EXPECT_NE(files.Find("/c", c), nullptr);
  // Keeping a path again replaces its entry, and takes no other's room.
  const auto again = Samples(2);
  ASSERT_TRUE(files.Keep("/a", a, again));
  EXPECT_EQ(files.Find("/a", a), again);
  EXPECT_NE(files.Find("/c", c), nullptr);
}

}  // namespace
}  // namespace norvakctl
