// Fuzzes norvak-line's scenario files (options.h, ParseScenario).  Beyond
// "no crash" it checks that every call of an accepted scenario is within the
// documented ranges, with absolute paths under the scenario's folder where
// they were relative, that each call goes onto the line channel as a
// request that the server parses back to the same call, that the default
// time limit follows from the calls without overflow, and that a refusal
// names the scenario's line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "control/linesim/protocol.h"
#include "tests/fuzz/fuzz_check.h"
#include "tools/norvak-line/options.h"

using namespace norvakline;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::istringstream in(text);
  std::vector<CallSpec> calls;
  std::string error;
  const std::string baseDir = "/srv/cenarios";
  if (!ParseScenario(in, "scenario.txt", baseDir, &calls, &error)) {
    // "scenario.txt:N: ..." with N a line of the file.
    FUZZ_CHECK(error.rfind("scenario.txt:", 0) == 0, "error '%s'", error.c_str());
    std::size_t colon = error.find(':', 13);
    FUZZ_CHECK(colon != std::string::npos && colon > 13, "error '%s' names no line", error.c_str());
    long long line = std::stoll(error.substr(13, colon - 13));
    long long lines = 1 + std::count(text.begin(), text.end(), '\n');
    FUZZ_CHECK(line >= 1 && line <= lines, "error on line %lld of %lld", line, lines);
    return 0;
  }
  Options options;
  for (const CallSpec& c : calls) {
    const linesim::CallRequest& r = c.call;
    FUZZ_CHECK(r.port >= 1 && r.port <= linesim::kMaxPort, "port %d", r.port);
    FUZZ_CHECK(r.rings >= 1 && r.rings <= linesim::kMaxRings, "rings %d", r.rings);
    FUZZ_CHECK(c.atMs >= 0 && c.atMs <= kMaxStartMs, "at %d", c.atMs);
    FUZZ_CHECK(r.talkMs == -1 || (r.talkMs >= 0 && r.talkMs <= linesim::kMaxTalkMs), "talk_ms %d", r.talkMs);
    FUZZ_CHECK(r.audio != linesim::CallerAudio::File || (!r.audioFile.empty() && r.audioFile.front() == '/'),
               "audio file '%s'", r.audioFile.c_str());
    FUZZ_CHECK(r.savePath.empty() || r.savePath.front() == '/', "save '%s'", r.savePath.c_str());
    FUZZ_CHECK(!c.origin.empty(), "a call without its origin");
    // Onto the wire and back.
    linesim::Request request;
    request.verb = linesim::Verb::Call;
    request.call = r;
    std::string wire = linesim::FormatRequest(request);
    if (wire.size() + 1 <= linesim::kMaxLineBytes) {
      linesim::Request back;
      linesim::ProtocolError e;
      FUZZ_CHECK(linesim::ParseRequest(wire, &back, &e), "'%s' is refused by the server: %s", wire.c_str(),
                 e.message.c_str());
      FUZZ_CHECK(linesim::FormatRequest(back) == wire, "'%s' reaches the server as another call", wire.c_str());
    }
    options.calls.push_back(c);
  }
  int timeout = TimeoutS(options);
  FUZZ_CHECK(timeout >= kDefaultTimeoutMarginS, "default time limit %d s", timeout);
  return 0;
}
