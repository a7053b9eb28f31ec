// What the harnesses of the configuration parsers check alike: a refused
// file names a line of the file ("line N: why", N from 0, the whole file, to
// the file's line count), and an accepted configuration written back as text
// parses to the same configuration.  Failures abort through FUZZ_CHECK.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "tests/fuzz/fuzz_check.h"

namespace fuzzcheck {

// The parser's error for the refused `text` names one of its lines.
inline void CheckRefusalNamesALine(std::string_view text, const std::string& error) {
  FUZZ_CHECK(error.rfind("line ", 0) == 0, "error '%s'", error.c_str());
  std::size_t colon = error.find(": ");
  FUZZ_CHECK(colon != std::string::npos && colon > 5 && colon + 2 < error.size(), "error '%s'", error.c_str());
  long long line = std::stoll(error.substr(5, colon - 5));
  long long lines = 1 + std::count(text.begin(), text.end(), '\n');
  FUZZ_CHECK(line >= 0 && line <= lines, "error on line %lld of %lld", line, lines);
}

// format(config) parses again (parse(text, &config, &error)) to a
// configuration that same() takes for the one written.
template <class Config, class FormatFn, class ParseFn, class SameFn>
void CheckWrittenBackParsesTheSame(const Config& config, FormatFn format, ParseFn parse, SameFn same) {
  std::string error;
  std::string again = format(config);
  Config reparsed;
  FUZZ_CHECK(parse(again, &reparsed, &error), "written back, does not parse: %s\n%s", error.c_str(), again.c_str());
  FUZZ_CHECK(same(config, reparsed), "written back, parses to another configuration:\n%s", again.c_str());
}

}  // namespace fuzzcheck
