// Copying a file's bytes between open descriptors: every byte from the
// current position, across several blocks and a short last one; the side
// that failed named in the error.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "control/media/filecopy.h"
#include "control/media/tests/support.h"

namespace norvakctl {
namespace {

namespace fs = std::filesystem;

// Each test copies between files in its own folder, which is emptied first because a leftover
// "out" could hide a copy that wrote nothing.
class FileCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("filecopy_test." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // A file of `size` bytes that differ from block to block.
  std::string Make(const std::string& name, size_t size) const {
    std::string bytes(size, '\0');
    // i * 7 alone repeats every 256 bytes, which would make all blocks of 65536 alike. Adding the
    // block number shifts each one, so a block skipped or copied twice is noticed.
    for (size_t i = 0; i < size; ++i) bytes[i] = char(i * 7 + i / 65536);
    std::ofstream(Path(name), std::ios::binary) << bytes;
    return bytes;
  }

  fs::path dir_;
};

TEST_F(FileCopyTest, CopiesEveryByteFromThePosition) {
  // Nothing, one byte, exactly 65536, one more, and several blocks with a short end. The last case
  // starts inside the second block and copies 196731 - 70000 = 126731 bytes.
  const struct {
    size_t size, from;
  } cases[] = {{0, 0}, {1, 0}, {65536, 0}, {65537, 0}, {3 * 65536 + 123, 0}, {3 * 65536 + 123, 70000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes from " + std::to_string(c.from));
    const std::string bytes = Make("in", c.size);
    // O_EXCL below fails if the previous case's file is still there.
    fs::remove(Path("out"));
    const int in = ::open(Path("in").c_str(), O_RDONLY);
    const int out = ::open(Path("out").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    ASSERT_EQ(::lseek(in, off_t(c.from), SEEK_SET), off_t(c.from));
    std::string error;
    EXPECT_TRUE(CopyFileBytes(in, "in", out, "out", &error)) << error;
    ::close(in);
    ::close(out);
    EXPECT_TRUE(mediatest::FileBytes(Path("out")) == bytes.substr(c.from));
  }
}

TEST_F(FileCopyTest, NamesTheSideThatFailed) {
  // Not empty, since without any bytes no write would be tried and the full device could not fail.
  Make("in", 1000);
  {  // reading a directory
    // A directory can be opened for reading, but read on it fails with EISDIR, so the error comes
    // from the input side.
    const int in = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    const int out = ::open(Path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string error;
    EXPECT_FALSE(CopyFileBytes(in, "the folder", out, "out", &error));
    // The error starts with the label passed in, not with a path.
    EXPECT_EQ(error, "the folder: " + std::string(std::strerror(EISDIR)));
    ::close(in);
    ::close(out);
  }
  {  // writing to a full device
    const int in = ::open(Path("in").c_str(), O_RDONLY);
    // On Linux every write to /dev/full fails with ENOSPC, so no disk has to be filled.
    const int out = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(out, 0) << "no /dev/full";
    std::string error;
    EXPECT_FALSE(CopyFileBytes(in, "in", out, "the disk", &error));
    EXPECT_EQ(error, "the disk: " + std::string(std::strerror(ENOSPC)));
    ::close(in);
    ::close(out);
  }
}

}  // namespace
}  // namespace norvakctl
