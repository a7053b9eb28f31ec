// Fuzzes the parser of norvak.conf (config.h).  Beyond "no crash" it checks
// that an accepted file gives values within the documented ranges, that the
// configuration written back as "key = value" lines parses to the same
// configuration, that a refused file leaves the caller's configuration
// untouched and names a line of the file, and that no byte the text cannot
// carry (NUL) slips into an accepted value.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "control/board/config.h"
#include "control/lines/line.h"
#include "tests/fuzz/config_checks.h"
#include "tests/fuzz/fuzz_check.h"

using namespace norvakctl;

namespace {

std::string Number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string Format(const BoardConfig& c) {
  std::string s;
  s += "boards = " + std::to_string(c.boards) + "\n";
  s += "ports_per_board = " + std::to_string(c.portsPerBoard) + "\n";
  s += "time_scale = " + (c.lockstep ? std::string("lockstep") : Number(c.timeScale)) + "\n";
  s += "media_threads = " + std::to_string(c.mediaThreads) + "\n";
  s += "country = " + c.country + "\n";
  s += "tone_level_dbfs = " + Number(c.toneLevelDbfs) + "\n";
  s += "busy_delay_ms = " + std::to_string(c.busyDelayMs) + "\n";
  s += "archive = " + c.archive + "\n";
  s += "line_socket = " + c.lineSocket + "\n";
  s += "busy_tone_ms = " + std::to_string(c.busyToneMs) + "\n";
  s += "disconnect_release_ms = " + std::to_string(c.disconnectReleaseMs) + "\n";
  s += "lines = " + c.lines + "\n";
  for (const auto& [board, kind] : c.boardLines) s += "lines." + std::to_string(board) + " = " + kind + "\n";
  return s;
}

bool Same(const BoardConfig& a, const BoardConfig& b) {
  return a.boards == b.boards && a.portsPerBoard == b.portsPerBoard && a.lockstep == b.lockstep &&
         (a.lockstep || a.timeScale == b.timeScale) && a.mediaThreads == b.mediaThreads && a.country == b.country &&
         a.toneLevelDbfs == b.toneLevelDbfs && a.busyDelayMs == b.busyDelayMs && a.archive == b.archive &&
         a.lineSocket == b.lineSocket && a.busyToneMs == b.busyToneMs &&
         a.disconnectReleaseMs == b.disconnectReleaseMs && a.lines == b.lines && a.boardLines == b.boardLines;
}

void CheckRanges(const BoardConfig& c) {
  FUZZ_CHECK(c.boards >= 1 && c.boards <= 64, "boards %d", c.boards);
  FUZZ_CHECK(c.portsPerBoard >= 1 && c.portsPerBoard <= 1024, "ports_per_board %d", c.portsPerBoard);
  FUZZ_CHECK(c.PortCount() <= 32767, "%d ports", c.PortCount());
  FUZZ_CHECK(c.lockstep || (c.timeScale >= 0.01 && c.timeScale <= 1e6), "time_scale %g", c.timeScale);
  FUZZ_CHECK(c.mediaThreads >= 1 && c.mediaThreads <= 64, "media_threads %d", c.mediaThreads);
  FUZZ_CHECK(c.toneLevelDbfs >= -60 && c.toneLevelDbfs <= 0, "tone_level_dbfs %g", c.toneLevelDbfs);
  FUZZ_CHECK(c.busyDelayMs >= 0 && c.busyDelayMs <= 60000, "busy_delay_ms %d", c.busyDelayMs);
  FUZZ_CHECK(c.busyToneMs >= 0 && c.busyToneMs <= 3600000, "busy_tone_ms %d", c.busyToneMs);
  FUZZ_CHECK(c.disconnectReleaseMs >= 0 && c.disconnectReleaseMs <= 3600000, "disconnect_release_ms %d",
             c.disconnectReleaseMs);
  FUZZ_CHECK(LineKinds().count(c.lines) == 1, "lines %s", c.lines.c_str());
  for (const auto& [board, kind] : c.boardLines) {
    FUZZ_CHECK(board >= 1 && board <= c.boards, "lines.%d of %d boards", board, c.boards);
    FUZZ_CHECK(LineKinds().count(kind) == 1, "lines.%d %s", board, kind.c_str());
  }
  for (const std::string* s : {&c.country, &c.archive, &c.lineSocket})
    FUZZ_CHECK(s->find('\0') == std::string::npos && s->find('\n') == std::string::npos,
               "NUL or LF in a value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  // A configuration that differs from the defaults everywhere, so that a
  // refused file that changed anything shows.
  BoardConfig before;
  before.boards = 3;
  before.portsPerBoard = 5;
  before.timeScale = 7.5;
  before.mediaThreads = 2;
  before.country = "PT";
  before.toneLevelDbfs = -20;
  before.busyDelayMs = 1234;
  before.busyToneMs = 4321;
  before.disconnectReleaseMs = 5678;
  before.boardLines[2] = "sim";
  before.archive = "arquivo";
  before.lineSocket = "/tmp/fuzz.sock";
  BoardConfig config = before;
  std::string error;
  if (!ParseBoardConfig(text, &config, &error)) {
    FUZZ_CHECK(Same(config, before), "a refused file changed the configuration");
    fuzzcheck::CheckRefusalNamesALine(text, error);
    return 0;
  }
  CheckRanges(config);
  fuzzcheck::CheckWrittenBackParsesTheSame(config, Format, ParseBoardConfig, Same);
  return 0;
}
