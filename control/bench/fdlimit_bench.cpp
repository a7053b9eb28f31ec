// fdlimit_bench - how many messages of N simultaneous calls on N ports are
// kept at a given open-file limit (a desktop's `ulimit -n 1024`).
//
// The boards start as StartLibrary starts them (norvak.conf of the bench's
// own: one board of N ports, lockstep time, its own archive); N callers ring
// at once through the line channel's backend, and the bench answers each as
// the answering program does: a greeting, then the caller recorded for two
// seconds.  It prints how many messages were kept (archive file complete,
// the call's END "completed"), how many were lost with their
// loss reported (a failed status with its reason, END "failed ...
// message=lost"), and how many were lost silently (neither).  The set-up,
// the calls and the answering are the line channel limits test's
// (RunAnsweringAtLimit, control/linesim/tests/answering_at_limit.h).
//
//   fdlimit_bench [--calls N] [--soft S] [--hard H]
//     --soft: the soft RLIMIT_NOFILE set before the start (default 1024);
//     --hard: also lower the hard limit to H (default: left as it is).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "control/linesim/tests/answering_at_limit.h"
#include "control/status.h"

int main(int argc, char** argv) {
  int calls = 700;
  long long soft = 1024, hard = -1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--calls") calls = std::atoi(argv[i + 1]);
    else if (a == "--soft") soft = std::atoll(argv[i + 1]);
    else if (a == "--hard") hard = std::atoll(argv[i + 1]);
    else {
      std::fprintf(stderr, "usage: fdlimit_bench [--calls N] [--soft S] [--hard H]\n");
      return 1;
    }
  }
  linesim::testing::AnsweringAtLimit opts;
  opts.ports = calls;
  opts.folderPattern = "/tmp/norvak-fdlimit-XXXXXX";
  opts.cpDefaultCfg = SIMBOARDS_CP_DEFAULT_CFG;
  opts.softLimit = static_cast<rlim_t>(soft);
  if (hard >= 0) opts.hardLimit = static_cast<rlim_t>(hard);
  opts.talkMs = 5000;
  opts.recordSeconds = 2;
  opts.deadline = std::chrono::seconds(600);
  const linesim::testing::AnsweringAtLimitRun r = linesim::testing::RunAnsweringAtLimit(opts);
  using Stage = linesim::testing::AtLimitStage;
  switch (r.stoppedAt) {
    case Stage::Answered: break;
    case Stage::Folder: return 1;
    case Stage::Start:
      std::fprintf(stderr, "start: %s\n", norvakctl::ErrorMessageUtf8(r.startStatus).c_str());
      return 1;
    default: std::fprintf(stderr, "%s\n", r.why.c_str()); return 1;
  }
  std::printf("%d calls, open-file limit %lld/%lld before the start, %lld/%lld after\n", calls, soft,
              static_cast<long long>(r.limitSet.rlim_max), static_cast<long long>(r.afterStart.soft),
              static_cast<long long>(r.afterStart.hard));
  std::printf("messages kept %d (archive files %zu), lost and reported %d, lost silently %d\n", r.kept,
              r.archiveFiles, r.reported, r.silent);
  std::printf("line channel: %d ended completed, %d ended message=lost\n", r.endsCompleted, r.endsLost);
  std::error_code ec;
  std::filesystem::remove_all(r.dir, ec);
  return r.silent == 0 ? 0 : 2;
}
