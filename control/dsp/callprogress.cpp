// callprogress.cpp - see callprogress.h; the format is in CALLPROGRESS.md.
#include "control/dsp/callprogress.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "control/dsp/audioformat.h"
#include "control/dsp/correlationpass.h"
#include "control/dsp/goertzelbank.h"
#include "control/dsp/levelmeter.h"

namespace norvakctl {

namespace {

// Limits that the parser enforces.
constexpr int kMinToneFrequencyHz = 50;
constexpr int kMaxToneFrequencyHz = 3900;  // below the 4 kHz Nyquist limit
// At this limit one frequency needs 21 probes: 400 Hz of band in steps of 20 Hz, plus one for the
// far edge.
constexpr int kMaxToneToleranceHz = 200;
constexpr int kMinToneLevelDbfs = -90;
constexpr int kMaxCadenceElements = 8;
// Also the longest 'continuous' duration, and the value from which a tracker starts its search for
// the shortest element.
constexpr int kMaxCadenceElementMs = 60000;
// Together with kMaxCadenceElements this bounds a tracker's run history: 8 elements times 10
// cycles plus one is 81 runs.
constexpr int kMaxToneCycles = 10;
// Largest spacing between the Goertzel probes that cover a tolerance band.
// With 20 ms blocks a bin is 50 Hz wide; a tone 10 Hz off a probe keeps
// about 88% of its energy.
constexpr double kMaxProbeSpacingHz = 20.0;
// Slack on every cadence duration: a run is measured in whole frames.
constexpr int kCadenceSlackMs = kFrameMs;

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters because std::tolower is undefined for negative values, which
  // a plain char may hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Accepts a decimal integer that fills the whole of s. An empty string, trailing characters
// ("25x") and values too large for an int are refused. *value may have been written even when the
// result is false, as with "25x".
bool ParseInt(std::string_view s, int* value) {
  if (s.empty()) return false;
  const char* first = s.data();
  // std::from_chars takes a minus sign but no plus sign, so a plus is stepped over here.
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, s.data() + s.size(), *value);
  return ec == std::errc() && ptr == s.data() + s.size();
}

bool ValidCode(std::string_view code) {
  if (code.empty() || code.size() > 16) return false;
  return std::all_of(code.begin(), code.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// Where and why parsing failed; line is 1-based, with 0 for a problem of the text as a whole.
struct ParseError {
  int line;
  std::string text;
};

// Parses "N" or "MIN..MAX".
bool ParseRange(std::string_view s, int* minMs, int* maxMs) {
  // "250" gives 250 for both ends and "200..300" gives 200 and 300. A missing end, as in "..300",
  // fails in ParseInt. Order and limits are left to the caller, so "300..200" passes here.
  size_t dots = s.find("..");
  if (dots == std::string_view::npos) {
    if (!ParseInt(s, minMs)) return false;
    *maxMs = *minMs;
    return true;
  }
  return ParseInt(s.substr(0, dots), minMs) && ParseInt(s.substr(dots + 2), maxMs);
}

// Builds the configuration line by line in config_ and hands it over only after the checks on the
// whole text have passed. A Parser serves for one Run, since success moves config_ out and the
// recorded line numbers are not cleared.
class Parser {
 public:
  bool Run(std::string_view text, CallProgressConfig* out, ParseError* err) {
    err_ = err;
    int lineNo = 0;
    size_t pos = 0;
    // The <= lets an empty text, or the empty rest after a final newline, pass through as one
    // blank line, which Line accepts. The break below ends the loop when a line has no newline
    // after it.
    while (pos <= text.size()) {
      size_t end = text.find('\n', pos);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(pos, end - pos);
      ++lineNo;
      if (!Line(line, lineNo)) return false;
      if (end == text.size()) break;
      pos = end + 1;
    }
    if (config_.countries.empty()) return Fail(0, "no country defined");
    // Line numbers start at 1, so 0 means that no 'default' was seen. The lookup waits until the
    // end of the text, which allows 'default' to stand before the country it names.
    if (defaultLine_ > 0) {
      if (!config_.Find(config_.defaultCountry))
        return Fail(defaultLine_, "default country '" + config_.defaultCountry + "' is not defined");
      // Takes over the spelling of the country line: "default br" with "country BR" is stored as
      // "BR".
      config_.defaultCountry = config_.Find(config_.defaultCountry)->code;
    } else {
      config_.defaultCountry = config_.countries.front().code;
    }
    // The distance of c from the start of the vector is its index, which also selects its entry in
    // countryLines_.
    for (const CountryTones& c : config_.countries)
      if (c.tones.empty()) return Fail(countryLines_[&c - config_.countries.data()], "country " + c.code + " has no tone");
    *out = std::move(config_);
    return true;
  }

 private:
  // The false result lets callers write "return Fail(...)". Each failing path of Run comes through
  // here, so the caller's ParseError is filled whenever Run returns false.
  bool Fail(int line, std::string text) {
    if (err_) *err_ = ParseError{line, std::move(text)};
    return false;
  }

  // The words are views into the line, not copies, so they are valid only as long as the
  // configuration text. A carriage return counts as white space, so CRLF line ends need no
  // handling of their own.
  static std::vector<std::string_view> Split(std::string_view line) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      size_t start = i;
      while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
      if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
  }

  bool Line(std::string_view line, int n) {
    // A '#' starts a comment anywhere in the line, even inside a country name; a line with nothing
    // before it is skipped as blank.
    size_t hash = line.find('#');
    if (hash != std::string_view::npos) line = line.substr(0, hash);
    std::vector<std::string_view> w = Split(line);
    if (w.empty()) return true;
    std::string directive = Lower(w[0]);
    if (directive == "default") {
      if (w.size() != 2) return Fail(n, "'default' takes one country code");
      if (defaultLine_ > 0) return Fail(n, "second 'default' (first on line " + std::to_string(defaultLine_) + ")");
      if (!ValidCode(w[1])) return Fail(n, "invalid country code '" + std::string(w[1]) + "'");
      config_.defaultCountry = std::string(w[1]);
      defaultLine_ = n;
      return true;
    }
    if (directive == "country") {
      if (w.size() < 2) return Fail(n, "'country' needs a code");
      if (!ValidCode(w[1])) return Fail(n, "invalid country code '" + std::string(w[1]) + "'");
      // ValidCode must come first: it refuses the empty code, which Find would take as a request
      // for the default country.
      if (config_.Find(w[1])) return Fail(n, "country " + std::string(w[1]) + " defined twice");
      CountryTones c;
      c.code = std::string(w[1]);
      // The name is the rest of the line, spaces kept.
      if (w.size() > 2) {
        // The words all point into the same line, so the stretch from the start of the third to
        // the end of the last is one valid range. Spacing inside the name survives, while a
        // comment and trailing blanks are left out.
        const char* from = w[2].data();
        const char* to = w.back().data() + w.back().size();
        c.name.assign(from, to);
      }
      config_.countries.push_back(std::move(c));
      // Pushed together with the country, so that both vectors keep the same indexes.
      countryLines_.push_back(n);
      return true;
    }
    if (directive == "tone") return ToneLine(w, n);
    return Fail(n, "unknown directive '" + std::string(w[0]) + "' (expected default, country or tone)");
  }

  bool ToneLine(const std::vector<std::string_view>& w, int n) {
    if (config_.countries.empty()) return Fail(n, "'tone' before any 'country'");
    // A tone belongs to the nearest 'country' line above it. The reference holds throughout the
    // method, as no country is added here.
    CountryTones& country = config_.countries.back();
    if (w.size() < 3) return Fail(n, "'tone' needs a kind, frequencies and a cadence");
    ToneSpec t;
    t.line = n;
    std::string kind = Lower(w[1]);
    if (kind == "dial") t.kind = Tone::DialTone;
    else if (kind == "ringback") t.kind = Tone::Ringback;
    else if (kind == "busy") t.kind = Tone::Busy;
    else return Fail(n, "unknown tone '" + std::string(w[1]) + "' (expected dial, ringback or busy)");
    if (country.Find(t.kind)) return Fail(n, "tone " + kind + " defined twice for country " + country.code);

    // Frequencies: "f" or "f1+f2".
    std::string_view freqs = w[2];
    // "440+480" gives 440, then 480. Without a '+', substr takes the whole rest and the loop ends;
    // an empty part, as in "440+", is refused by ParseInt.
    while (true) {
      size_t plus = freqs.find('+');
      std::string_view one = freqs.substr(0, plus);
      int hz = 0;
      if (!ParseInt(one, &hz)) return Fail(n, "invalid frequency '" + std::string(one) + "'");
      if (hz < kMinToneFrequencyHz || hz > kMaxToneFrequencyHz)
        return Fail(n, "frequency " + std::to_string(hz) + " Hz outside " + std::to_string(kMinToneFrequencyHz) + ".." + std::to_string(kMaxToneFrequencyHz));
      t.frequenciesHz.push_back(hz);
      if (plus == std::string_view::npos) break;
      freqs = freqs.substr(plus + 1);
    }
    if (static_cast<int>(t.frequenciesHz.size()) > kMaxToneFrequencies)
      return Fail(n, "at most " + std::to_string(kMaxToneFrequencies) + " frequencies per tone");

    bool haveContinuous = false;
    // Options come as key and value pairs in free order. Repeating a plain option lets the last
    // value win, whereas each 'on' or 'off' appends an element to the cadence.
    for (size_t i = 3; i < w.size(); i += 2) {
      std::string key = Lower(w[i]);
      if (i + 1 >= w.size()) return Fail(n, "'" + key + "' needs a value");
      std::string_view value = w[i + 1];
      // Stores the value before checking its range, which does no harm because a failure discards
      // the whole ToneSpec.
      auto number = [&](int lo, int hi, int* out) {
        if (!ParseInt(value, out) || *out < lo || *out > hi) {
          Fail(n, "'" + key + "' must be an integer in " + std::to_string(lo) + ".." + std::to_string(hi) + ", not '" + std::string(value) + "'");
          return false;
        }
        return true;
      };
      if (key == "tol") {
        if (!number(0, kMaxToneToleranceHz, &t.toleranceHz)) return false;
      } else if (key == "level") {
        if (!number(kMinToneLevelDbfs, 0, &t.minLevelDbfs)) return false;
      } else if (key == "purity") {
        if (!number(1, 100, &t.purityPercent)) return false;
      } else if (key == "cycles") {
        if (!number(1, kMaxToneCycles, &t.cycles)) return false;
      } else if (key == "continuous") {
        if (!number(kFrameMs, kMaxCadenceElementMs, &t.continuousMs)) return false;
        haveContinuous = true;
      } else if (key == "on" || key == "off") {
        CadenceElement e;
        e.on = key == "on";
        // An even number of elements so far means that the next one must be 'on'.
        bool expectOn = t.cadence.size() % 2 == 0;
        if (e.on != expectOn)
          return Fail(n, "cadence must alternate on and off, starting with on");
        if (!ParseRange(value, &e.minMs, &e.maxMs))
          return Fail(n, "invalid duration '" + std::string(value) + "' (expected MS or MIN..MAX)");
        if (e.minMs <= 0 || e.maxMs > kMaxCadenceElementMs)
          return Fail(n, "duration '" + std::string(value) + "' outside 1.." + std::to_string(kMaxCadenceElementMs) + " ms");
        // With the test above this ensures 1 <= minMs <= maxMs <= 60000. A range such as "5..-3"
        // gets past the first test and is caught here.
        if (e.minMs > e.maxMs) return Fail(n, "duration '" + std::string(value) + "': minimum above maximum");
        t.cadence.push_back(e);
        if (static_cast<int>(t.cadence.size()) > kMaxCadenceElements)
          return Fail(n, "more than " + std::to_string(kMaxCadenceElements) + " cadence elements");
      } else {
        return Fail(n, "unknown option '" + std::string(w[i]) + "'");
      }
    }
    if (haveContinuous && !t.cadence.empty())
      return Fail(n, "a tone is either continuous or cadenced, not both");
    if (!haveContinuous && t.cadence.empty())
      return Fail(n, "no cadence (expected 'continuous MS' or 'on MS off MS ...')");
    // CadenceComplete relies on the last element being 'off': it reports during that pause. A
    // continuous tone passes with its zero elements.
    if (t.cadence.size() % 2 != 0) return Fail(n, "cadence must end with an off element");
    // Keeps the lowest probe, at frequency minus tolerance, above 0 Hz: 50 Hz with a tolerance of
    // 49 is accepted, with 50 it is refused.
    for (int hz : t.frequenciesHz)
      if (t.toleranceHz >= hz) return Fail(n, "tolerance must be below the frequency");
    country.tones.push_back(std::move(t));
    return true;
  }

  CallProgressConfig config_;
  std::vector<int> countryLines_;
  int defaultLine_ = 0;
  ParseError* err_ = nullptr;
};

}  // namespace

const char* ToneName(Tone tone) {
  // There is no default label, so that a compiler can warn when a new Tone is not handled here.
  switch (tone) {
    case Tone::DialTone: return "dial";
    case Tone::Ringback: return "ringback";
    case Tone::Busy: return "busy";
    case Tone::None: break;
  }
  return "none";
}

int ToneSpec::NominalCycleMs() const {
  int ms = 0;
  for (const CadenceElement& e : cadence) ms += e.NominalMs();
  return ms;
}

// The pointer refers to an element of tones and is valid only until that vector changes. The
// parser admits one tone per kind, so the first match is the only one in a parsed country.
const ToneSpec* CountryTones::Find(Tone kind) const {
  for (const ToneSpec& t : tones)
    if (t.kind == kind) return &t;
  return nullptr;
}

const CountryTones* CallProgressConfig::Find(std::string_view code) const {
  if (code.empty()) code = defaultCountry;
  std::string wanted = Lower(code);
  for (const CountryTones& c : countries)
    if (Lower(c.code) == wanted) return &c;
  return nullptr;
}

bool ParseCallProgressConfig(std::string_view text, CallProgressConfig* config,
                             std::string* error) {
  Parser parser;
  ParseError err;
  // Parsing goes into a local object, which leaves *config as it was when the text is refused.
  CallProgressConfig parsed;
  if (!parser.Run(text, &parsed, &err)) {
    if (error) *error = "line " + std::to_string(err.line) + ": " + err.text;
    return false;
  }
  *config = std::move(parsed);
  return true;
}

bool LoadCallProgressConfig(const std::string& path, CallProgressConfig* config,
                            std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (error) *error = path + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string inner;
  if (!ParseCallProgressConfig(text.str(), config, &inner)) {
    if (error) *error = path + ": " + inner;
    return false;
  }
  return true;
}

const CallProgressConfig& BuiltInCallProgressConfig() {
  // Parsed once, on first use; C++ makes the initialisation of a local static thread-safe. A
  // built-in text that does not parse ends the program, as there is nothing to fall back on.
  static const CallProgressConfig config = [] {
    CallProgressConfig c;
    std::string error;
    if (!ParseCallProgressConfig(BuiltInCallProgressText(), &c, &error)) std::abort();
    return c;
  }();
  return config;
}

// ---------------------------------------------------------------------------
// Detector

struct CallProgressDetector::Impl {
  // One Goertzel probe per distinct frequency, all run by one bank.
  struct Probe {
    double hz;
  };
  typedef uint32_t LaneMask __attribute__((vector_size(16)));
  // One classifier per distinct (frequencies, tolerance, level, purity).
  static constexpr int kMaxClassifierProbes =
      kMaxToneFrequencies * (2 * kMaxToneToleranceHz / static_cast<int>(kMaxProbeSpacingHz) + 1);
  struct Classifier {
    std::vector<std::vector<int>> probesPerFrequency;
    double minComponentMeanSquare;
    double purity;
    bool on = false;
    // The level condition on the bank's raw result (see MinResultFor), and
    // on half of it.
    float minResult = 0;
    float minHalfResult = 0;
    // probesPerFrequency flattened for the frame's verdict: frequency k's
    // probes are probes[k == 0 ? 0 : ends[k - 1]] up to probes[ends[k]].
    int frequencies = 0;
    uint8_t ends[kMaxToneFrequencies] = {};
    uint16_t probes[kMaxClassifierProbes] = {};
    // For plans of up to four probes, whose energies are the lanes of one
    // vector: frequency k's probes as a mask of lanes.
    LaneMask lanes[kMaxToneFrequencies] = {};
  };
  // The completed runs of a tracker, newest last, in a ring of fixed size
  // (the most a cadence check looks back at, plus one).
  struct Run { bool on; int ms; };
  static constexpr size_t kMaxRuns = kMaxCadenceElements * kMaxToneCycles + 1;
  struct Runs {
    Run ring[kMaxRuns];
    size_t first = 0, size = 0, keep = 0;
    // k-th newest (1 = newest), k in 1..size.
    const Run& Back(size_t k) const { return ring[(first + size - k) % kMaxRuns]; }
    void Push(Run run) {
      if (size == keep) {
        first = (first + 1) % kMaxRuns;
        --size;
      }
      ring[(first + size) % kMaxRuns] = run;
      ++size;
    }
    void Clear() { first = size = 0; }
  };
  // One tracker per tone.
  struct Tracker {
    const ToneSpec* tone;
    const Classifier* classifier;
    bool continuous;
    bool state = false;     // current run: on or off
    int runMs = 0;          // length of the current run
    bool started = false;   // a frame has been seen since Reset()
    bool truncated = true;  // the current run began before Reset()
    Runs history;           // completed, whole runs
    bool latched = false;
    int longestOnMs = 0, longestOffMs = 0, shortestOnMs = 0, shortestOffMs = 0;
    size_t needed = 0;                  // runs in `cycles` cycles, the current one included
    int lastMinMs = 0, lastMaxMs = 0;   // the cadence's last (off) element with its slack
    // While the run goes on, nothing can be recognised nor broken before it
    // reaches this length (see NextCheckMs).
    int nextCheckMs = 0;
  };

  CountryTones country;
  std::vector<Probe> probes;
  GoertzelBank bank;              // the probes' filters, in the same order
  std::vector<float> results;     // the bank's goertzel_result per probe
  double meanSquare = 0;          // of the last frame
  std::vector<Classifier> classifiers;
  std::vector<Tracker> trackers;
  std::vector<Tone> pending;
  // Frames after the trackers' last step in which no classifier changed its
  // verdict: every tracker's run went on, and none reached a length at which
  // it can decide anything (the frames are added to the runs at the next
  // step). idleBudget: how many more such frames may be left this way.
  int idleFrames = 0;
  int idleBudget = 0;
  // The frame's pass and verdicts (Analyse), chosen once for the plan.
  bool (*analyse)(Impl& impl, const int16_t* frame) = &AnalyseAny;

  explicit Impl(const CountryTones& c) : country(c) {
    std::vector<int> classifierOf;
    for (const ToneSpec& t : country.tones) classifierOf.push_back(ClassifierFor(t));
    // The classifiers are complete: their addresses no longer move.
    for (size_t i = 0; i < country.tones.size(); ++i) {
      const ToneSpec& t = country.tones[i];
      Tracker tr;
      tr.tone = &t;
      tr.classifier = &classifiers[classifierOf[i]];
      tr.continuous = t.Continuous();
      if (!t.Continuous()) {
        tr.shortestOnMs = tr.shortestOffMs = kMaxCadenceElementMs;
        for (const CadenceElement& e : t.cadence) {
          int& longest = e.on ? tr.longestOnMs : tr.longestOffMs;
          int& shortest = e.on ? tr.shortestOnMs : tr.shortestOffMs;
          longest = std::max(longest, e.maxMs);
          shortest = std::min(shortest, e.minMs);
        }
        tr.needed = t.cadence.size() * t.cycles;
        tr.lastMinMs = t.cadence.back().minMs - kCadenceSlackMs;
        tr.lastMaxMs = t.cadence.back().maxMs + kCadenceSlackMs;
        tr.history.keep = tr.needed + 1;
      }
      trackers.push_back(std::move(tr));
    }
    bool halvesExact = true;
    for (const Classifier& c : classifiers) halvesExact &= c.minHalfResult + c.minHalfResult == c.minResult;
    switch (bank.TableSamples() == static_cast<size_t>(kFrameSamples) && halvesExact ? bank.Size() : 0) {
      case 1: analyse = &AnalyseInLanes<1>; break;
      case 2: analyse = &AnalyseInLanes<2>; break;
      case 3: analyse = &AnalyseInLanes<3>; break;
      case 4: analyse = &AnalyseInLanes<4>; break;
      default: break;
    }
  }

  // Returns the index of the probe for this frequency, adding one if needed. bank, results and
  // probes must grow together, because Analyse matches them by position.
  int ProbeFor(double hz) {
    for (size_t i = 0; i < probes.size(); ++i)
      if (std::abs(probes[i].hz - hz) < 0.01) return static_cast<int>(i);
    Probe p;
    p.hz = hz;
    bank.Add(hz, kFrameSamples);
    results.push_back(0);
    probes.push_back(p);
    return static_cast<int>(probes.size() - 1);
  }

  int ClassifierFor(const ToneSpec& t) {
    Classifier c;
    for (int f : t.frequenciesHz) {
      std::vector<int> set;
      int count = t.toleranceHz <= kMaxProbeSpacingHz / 2
                      ? 1
                      : static_cast<int>(std::ceil(2.0 * t.toleranceHz / kMaxProbeSpacingHz)) + 1;
      for (int i = 0; i < count; ++i) {
        double hz = count == 1 ? f : f - t.toleranceHz + 2.0 * t.toleranceHz * i / (count - 1);
        set.push_back(ProbeFor(hz));
      }
      c.probesPerFrequency.push_back(std::move(set));
    }
    c.minComponentMeanSquare = kFullScaleSineMeanSquare * std::pow(10.0, t.minLevelDbfs / 10.0);
    c.purity = t.purityPercent / 100.0;
    for (size_t i = 0; i < classifiers.size(); ++i) {
      const Classifier& o = classifiers[i];
      if (o.probesPerFrequency == c.probesPerFrequency &&
          o.minComponentMeanSquare == c.minComponentMeanSquare && o.purity == c.purity)
        return static_cast<int>(i);
    }
    c.minResult = MinResultFor(c.minComponentMeanSquare);
    c.minHalfResult = c.minResult / 2;  // exact: a normal float, 0 or +inf
    size_t probes = 0;
    for (const std::vector<int>& set : c.probesPerFrequency) {
      for (int probe : set) c.probes[probes++] = static_cast<uint16_t>(probe);
      for (int probe : set)
        if (probe < 4) c.lanes[c.frequencies][probe] = ~uint32_t{0};
      c.ends[c.frequencies++] = static_cast<uint8_t>(probes);
    }
    classifiers.push_back(std::move(c));
    return static_cast<int>(classifiers.size() - 1);
  }

  static constexpr double kNorm = 1.0 / (double(kFrameSamples) * kFrameSamples);

  // A probe's energy as a mean square: goertzel_result / N^2, in float.
  static double ProbeMeanSquare(float result) { return static_cast<float>(result * kNorm); }

  // The least result whose mean square reaches minMeanSquare: a probe is at
  // the tone's level exactly when its result is at least this. The scaling
  // and its rounding keep the order, so the least such float is found by
  // bisection over the ordered bit patterns of the non-negative floats
  // (+inf always reaches it).
  static float MinResultFor(double minMeanSquare) {
    if (ProbeMeanSquare(0.0f) >= minMeanSquare) return 0.0f;
    uint32_t low = std::bit_cast<uint32_t>(0.0f);
    uint32_t high = std::bit_cast<uint32_t>(std::numeric_limits<float>::infinity());
    while (high - low > 1) {
      const uint32_t mid = low + (high - low) / 2;
      (ProbeMeanSquare(std::bit_cast<float>(mid)) >= minMeanSquare ? high : low) = mid;
    }
    return std::bit_cast<float>(high);
  }

  void Reset() {
    for (Tracker& t : trackers) {
      t.started = false;
      t.state = false;
      t.runMs = 0;
      t.truncated = true;
      t.history.Clear();
      t.latched = false;
      t.nextCheckMs = 0;
    }
    for (Classifier& c : classifiers) c.on = false;
    pending.clear();
    meanSquare = 0;
    idleFrames = 0;
    idleBudget = 0;
  }

  // The frame's verdicts from its sum of squares and, per classifier and
  // frequency, the energy of its largest probe (largestOf(c, k)): the bank's
  // result or, with Halves, half of it (correlationpass.h), compared with
  // halved thresholds: the same comparisons, halving being exact.
  // Each frequency's energy is its largest probe's; all must be at the
  // tone's level (compared on the raw result), and together carry the share
  // of the frame's energy. Computed for every frequency, without branches:
  // a frequency below its level makes the frame off whatever the others add
  // (the energies are never negative: the first frequency's share is the
  // tone's energy so far). Returns whether any verdict differs from the
  // previous frame's.
  template <bool Halves>
  static bool Verdicts(Impl& impl, int64_t sum, auto largestOf) {
    constexpr double kScaledNorm = Halves ? 2 * kNorm : kNorm;
    const double meanSquare = static_cast<double>(sum) / kFrameSamples;
    impl.meanSquare = meanSquare;
    bool changed = false;
    for (Classifier& c : impl.classifiers) {
      const float minimum = Halves ? c.minHalfResult : c.minResult;
      const float first = largestOf(c, 0);
      bool levelOk = !(first < minimum);
      double toneEnergy = static_cast<float>(first * kScaledNorm);
      for (int k = 1; k < c.frequencies; ++k) {
        const float largest = largestOf(c, k);
        levelOk &= !(largest < minimum);
        toneEnergy += static_cast<float>(largest * kScaledNorm);
      }
      const bool on = levelOk & (sum > 0) & (toneEnergy >= c.purity * meanSquare);
      changed |= on != c.on;
      c.on = on;
    }
    return changed;
  }

  // Any plan: the bank's pass, the probes' energies in `results`.
  static bool AnalyseAny(Impl& impl, const int16_t* frame) {
    const int64_t sum = impl.bank.Correlate({frame, static_cast<size_t>(kFrameSamples)}, impl.results.data());
    return Verdicts<false>(impl, sum, [&impl](const Classifier& c, int k) {
      const uint16_t* probe = c.probes + (k == 0 ? 0 : c.ends[k - 1]);
      const uint16_t* end = c.probes + c.ends[k];
      float largest = impl.results[*probe++];
      for (; probe < end; ++probe) largest = std::max(largest, impl.results[*probe]);
      return largest;
    });
  }

  // A plan of Filters probes (1 to 4): the bank's pass inlined, the halved
  // energies the lanes of one vector, a frequency's largest probe the
  // largest of its lanes (the others masked to 0).
  template <int Filters>
  static bool AnalyseInLanes(Impl& impl, const int16_t* frame) {
    CorrelationLanes halves;
    const int64_t sum = CorrelationPass<Filters, true, kFrameSamples>(impl.bank.Table(), frame, kFrameSamples, &halves);
    return Verdicts<true>(impl, sum, [halves](const Classifier& c, int k) {
      const CorrelationLanes v = reinterpret_cast<CorrelationLanes>(reinterpret_cast<LaneMask>(halves) & c.lanes[k]);
#if defined(__SSE2__)
      const __m128 m = _mm_max_ps(v, _mm_movehl_ps(v, v));
      return _mm_cvtss_f32(_mm_max_ss(m, _mm_shuffle_ps(m, m, 1)));
#else
      return std::max(std::max(v[0], v[1]), std::max(v[2], v[3]));
#endif
    });
  }

  static bool Fits(const CadenceElement& e, int ms) {
    // An element of 250 ms accepts 230 to 270 ms, which in whole frames means runs of 240 or 260
    // ms.
    return ms >= e.minMs - kCadenceSlackMs && ms <= e.maxMs + kCadenceSlackMs;
  }

  // Whether the completed runs plus the current one end with `cycles` whole
  // cycles of the cadence, the current run being its last (off) element and
  // long enough already.
  static bool CadenceComplete(const Tracker& t) {
    if (t.state || t.runMs < t.lastMinMs || t.runMs > t.lastMaxMs) return false;
    if (t.truncated || t.history.size + 1 < t.needed) return false;
    const std::vector<CadenceElement>& cad = t.tone->cadence;
    const size_t m = cad.size();
    const size_t needed = t.needed;
    // The newest run is element m-2, the one before it element m-3, ...
    for (size_t k = 1; k < needed; ++k) {
      const Run& run = t.history.Back(k);
      const CadenceElement& e = cad[(m - 1 + needed * m - k) % m];
      if (run.on != e.on || !Fits(e, run.ms)) return false;
    }
    return true;
  }

  // A run ended: keep it (unless cut short) and start the next.
  void Turn(Tracker& t, bool on) {
    if (!t.truncated && !t.continuous) t.history.Push({t.state, t.runMs});
    // A continuous tone is recognised again after it stopped; a cadenced
    // one after a run too short for its cadence.
    if (t.latched) {
      if (t.continuous) {
        if (t.state) t.latched = false;
      } else if (t.runMs < (t.state ? t.shortestOnMs : t.shortestOffMs) - kCadenceSlackMs) {
        t.latched = false;
      }
    }
    t.state = on;
    t.runMs = 0;
    t.truncated = false;
  }

  void Step(Tracker& t) {
    const bool on = t.classifier->on;
    if (t.started && on == t.state) {
      // The run goes on: most frames end here.
      t.runMs += kFrameMs;
      if (t.runMs < t.nextCheckMs) return;
    } else {
      if (!t.started) {
        t.started = true;
        t.state = on;
      }
      if (on != t.state) Turn(t, on);
      t.runMs += kFrameMs;
    }
    Check(t);
    t.nextCheckMs = NextCheckMs(t);
  }

  // What the current run's length decides: a tone recognised, or a reported
  // cadence broken by a run longer than any of it allows.
  void Check(Tracker& t) {
    if (t.continuous) {
      if (!t.latched && t.state && t.runMs >= t.tone->continuousMs) Report(t);
      return;
    }
    if (t.latched) {
      if (t.runMs > (t.state ? t.longestOnMs : t.longestOffMs) + kCadenceSlackMs) t.latched = false;
      return;
    }
    if (CadenceComplete(t)) Report(t);
  }

  // The shortest length of the current run at which Check() can change
  // anything; until the run ends (Turn) only its length changes. A continuous
  // tone: its duration, when on and not reported. A reported cadence: the
  // first length beyond the longest run of this kind. A cadence not reported:
  // an off run within the last element's range.
  static int NextCheckMs(const Tracker& t) {
    constexpr int kNever = std::numeric_limits<int>::max();
    if (t.continuous) return !t.latched && t.state ? t.tone->continuousMs : kNever;
    if (t.latched) return (t.state ? t.longestOnMs : t.longestOffMs) + kCadenceSlackMs + 1;
    if (t.state || t.runMs > t.lastMaxMs) return kNever;
    return t.lastMinMs;
  }

  void Report(Tracker& t) {
    t.latched = true;
    pending.push_back(t.tone->kind);
  }

  // How many of the next frames may be left out of the trackers' steps
  // should no classifier change its verdict: while a run goes on, a step
  // adds a frame to it and returns while the run is shorter than its
  // nextCheckMs. Right after a step, every tracker's run is its
  // classifier's current verdict.
  int IdleBudget() const {
    constexpr int64_t kMost = 1 << 20;  // frames; keeps idleFrames * kFrameMs small
    int64_t budget = kMost;
    for (const Tracker& t : trackers) {
      const int64_t room = int64_t{t.nextCheckMs} - t.runMs;
      budget = std::min(budget, room <= 0 ? 0 : (room + kFrameMs - 1) / kFrameMs - 1);
    }
    return static_cast<int>(budget);
  }

  Tone Process(std::span<const int16_t> frame) {
    if (frame.size() == static_cast<size_t>(kFrameSamples)) [[likely]] {
      if (!analyse(*this, frame.data()) & (idleBudget > 0)) [[likely]] {
        // Most frames end here: the same verdicts, nothing to decide.
        --idleBudget;
        ++idleFrames;
      } else {
        StepAll();
      }
    }
    if (pending.empty()) [[likely]]
      return Tone::None;
    return NextPending();
  }

  // The frames left out and this one through every tracker. Out of line,
  // like NextPending, so that the frames that need neither stay short.
  __attribute__((noinline)) void StepAll() {
    for (Tracker& t : trackers) {
      t.runMs += idleFrames * kFrameMs;
      Step(t);
    }
    idleFrames = 0;
    idleBudget = IdleBudget();
  }

  __attribute__((noinline)) Tone NextPending() {
    const Tone tone = pending.front();
    pending.erase(pending.begin());
    return tone;
  }
};

CallProgressDetector::CallProgressDetector(const CallProgressConfig& config,
                                           std::string_view country) {
  const CountryTones* c = config.Find(country);
  // An unknown code falls back to the default country, then to the first one listed. With no
  // countries at all, the detector has no tones and recognises nothing.
  if (!c) c = config.Find({});
  if (!c && !config.countries.empty()) c = &config.countries.front();
  impl_ = std::make_unique<Impl>(c ? *c : CountryTones{});
}

CallProgressDetector::CallProgressDetector(const CountryTones& country)
    : impl_(std::make_unique<Impl>(country)) {}

CallProgressDetector::~CallProgressDetector() = default;

const std::string& CallProgressDetector::Country() const { return impl_->country.code; }

void CallProgressDetector::Reset() {
  impl_->Reset();
  lastMeanSquare_ = 0;
}

Tone CallProgressDetector::ProcessFrame(std::span<const int16_t> frame) {
  const Tone tone = impl_->Process(frame);
  lastMeanSquare_ = impl_->meanSquare;
  return tone;
}

bool CallProgressDetector::LastFrameOn(Tone kind) const {
  for (const Impl::Tracker& t : impl_->trackers)
    if (t.tone->kind == kind) return t.classifier->on;
  return false;
}

}  // namespace norvakctl
