// The line channel's calls on real simulated boards at a low open-file
// limit: more simultaneous calls than the descriptors allow.  Each scenario
// runs in a child process of its own (gtest's threadsafe death-test style
// re-runs this binary), which lowers RLIMIT_NOFILE, starts the boards as
// StartLibrary does, places the calls through the channel's backend and
// answers them as the answering program does (greeting, then the caller
// recorded for a second; RunAnsweringAtLimit of answering_at_limit.h,
// shared with the fdlimit bench).  Every message is either kept (its
// archive file complete, the call's END "completed") or its loss is
// reported by a status with its reason, and the call's END says so: no
// silent loss.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "control/linesim/tests/answering_at_limit.h"

namespace linesim {
namespace {

// The scenario, in the child: `ports` calls at once with the open-file
// limit at soft/hard.  Exits 0 when every message was kept or its loss
// reported, the END of every call telling which; else says why and exits 1.
[[noreturn]] void RunScenario(int ports, rlim_t soft, rlim_t hard, bool expectLosses) {
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "scenario failed: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  };
  testing::AnsweringAtLimit opts;
  opts.ports = ports;
  opts.folderPattern = "/tmp/linesim-fdlimit-XXXXXX";
  opts.cpDefaultCfg = LINESIM_CP_DEFAULT_CFG;
  opts.softLimit = soft;
  opts.hardLimit = hard;
  opts.recordOnceBefore = true;  // see RecordThroughTheWriterOnce
  opts.talkMs = 3000;
  opts.recordSeconds = 1;
  opts.deadline = std::chrono::seconds(120);
  testing::AnsweringAtLimitRun r = testing::RunAnsweringAtLimit(opts);
  if (r.stoppedAt != testing::AtLimitStage::Answered) fail(r.why);
  if (!r.allEnded) fail("the calls did not end");

  const std::string tooMany = std::strerror(EMFILE);
  for (int p = 1; p <= ports; ++p) {
    const testing::PortOutcome& o = r.outcomes[p];
    const std::string where = "port " + std::to_string(p) + ": ";
    if (!o.answered) fail(where + "not answered; " + o.end);
    if (o.kept == o.reported) fail(where + "kept and reported alike (" + std::to_string(o.kept) + ")");
    if (o.kept) {
      if (o.end != "END call=1 result=completed") fail(where + o.end);
    } else {
      if (o.reportedText.find(tooMany) == std::string::npos) fail(where + "reported as " + o.reportedText);
      const bool told = o.end.rfind("END call=1 result=failed reason=the%20message%20was%20not%20kept:", 0) == 0 &&
                        o.end.find(" message=lost") != std::string::npos;
      // A recording that failed is told in the call's END; a greeting that
      // failed was told by PlayFile's status, and nothing was recorded.
      if (o.greetingFailed ? o.end != "END call=1 result=completed" : !told)
        fail(where + "lost, yet the call ended " + o.end);
    }
  }
  const int kept = r.kept, lost = ports - r.kept;
  if (r.archiveError) fail("the archive: " + r.archiveError.message());
  if (r.archiveFiles != static_cast<std::size_t>(kept))
    fail(std::to_string(kept) + " messages kept, " + std::to_string(r.archiveFiles) + " in the archive");
  if (expectLosses != (lost > 0)) fail(std::to_string(lost) + " messages lost");
  std::fprintf(stderr, "kept %d, lost and reported %d of %d\n", kept, lost, ports);
  std::filesystem::remove_all(r.dir);
  std::fflush(stderr);
  std::_Exit(0);
}

class FdLimit : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The hard limit itself is low: the boards say once that it is below what
// their ports need, and every message that cannot be kept is reported.
TEST_F(FdLimit, BelowWhatThePortsNeedEveryLossIsReported) {
  EXPECT_EXIT(RunScenario(40, 64, 64, true), ::testing::ExitedWithCode(0),
              "norvak: the open-file limit \\(64\\) is below what 40 ports need \\(328\\)");
}

// Only the soft limit is low (1024 on most desktops): the boards raise it
// to the hard one when they start, and every message is kept.
TEST_F(FdLimit, ALowSoftLimitIsRaisedAndEveryMessageKept) {
  rlimit now{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
  if (now.rlim_max < 1024) GTEST_SKIP() << "the hard limit is " << now.rlim_max;
  EXPECT_EXIT(RunScenario(40, 64, now.rlim_max, false), ::testing::ExitedWithCode(0), "kept 40, lost and reported 0 of 40");
}

}  // namespace
}  // namespace linesim
