// A test fixture of a line server over a FakeBackend: a temporary directory
// of the test's own (removed after the test) with the server's socket in it;
// Start() starts the server, Connect() connects a client to it,
// LeaveStaleSocket() leaves the socket file of a server that has gone.
#pragma once

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "fake_backend.h"
#include "control/linesim/client.h"
#include "control/linesim/server.h"

namespace linesim::testing {

class FakeServerTest : public ::testing::Test {
 protected:
  // dirPattern: the directory for mkdtemp, ending in XXXXXX.
  explicit FakeServerTest(std::string dirPattern) : dirPattern_(std::move(dirPattern)) {}

  void SetUp() override {
    std::string tmpl = dirPattern_;
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/run/line.sock";
  }
  void TearDown() override {
    server_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  void Start() {
    std::string err;
    server_ = StartLineServer(backend_, path_, &err);
    ASSERT_TRUE(server_) << err;
  }
  // A client of the server's socket; null (and the test failed) when the
  // connection is refused.
  std::unique_ptr<LineConnection> Connect() {
    std::string err;
    auto c = LineConnection::Connect(path_, &err);
    EXPECT_TRUE(c) << err;
    return c;
  }
  // Makes the socket's directory and leaves a socket file there that nobody
  // listens on (bound, then closed), as a server that has gone leaves it.
  bool LeaveStaleSocket() {
    if (mkdir((dir_ + "/run").c_str(), 0700) != 0) return false;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return bound;
  }

  std::string dir_, path_;  // the temporary directory, the server's socket
  FakeBackend backend_;
  std::unique_ptr<LineServer> server_;

 private:
  std::string dirPattern_;
};

}  // namespace linesim::testing
