// A test fixture of a line server over a FakeBackend: a temporary directory
// of the test's own (removed after the test) with the server's socket in it;
// Start() starts the server.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "fake_backend.h"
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

  std::string dir_, path_;  // the temporary directory, the server's socket
  FakeBackend backend_;
  std::unique_ptr<LineServer> server_;

 private:
  std::string dirPattern_;
};

}  // namespace linesim::testing
