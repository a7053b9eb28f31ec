// Fuzzes the call-progress configuration parser (cp_default.cfg, format in
// CALLPROGRESS.md).  Beyond "no crash" it checks that an accepted file is
// within the documented limits, that the configuration written back as
// text in the documented format parses to the same configuration, that a
// refused file names a line of the file and leaves the caller's
// configuration untouched, and that a detector built on the default country
// recognises only tones that the country defines while it hears each of
// them from the tone generator.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/dsp/callprogress.h"
#include "control/dsp/tonegen.h"
#include "tests/fuzz/config_checks.h"
#include "tests/fuzz/fuzz_check.h"

using namespace norvakctl;

namespace {

// Frames the detector hears per input, over all the tones of the country.
constexpr int kDetectorFramesPerInput = 120;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Checks an accepted configuration against the limits as plain numbers, because the parser's own
// constants are private to its source file. A limit changed there must be changed here as well.
// Detect relies on two of these checks: that the default country exists and that it has tones.
void CheckLimits(const CallProgressConfig& c) {
  FUZZ_CHECK(!c.countries.empty(), "no country");
  FUZZ_CHECK(c.Find(c.defaultCountry) != nullptr, "default country '%s' not defined", c.defaultCountry.c_str());
  for (std::size_t i = 0; i < c.countries.size(); ++i) {
    const CountryTones& k = c.countries[i];
    FUZZ_CHECK(!k.code.empty() && k.code.size() <= 16, "code '%s'", k.code.c_str());
    for (char ch : k.code)
      FUZZ_CHECK(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-', "code '%s'", k.code.c_str());
    // Compares each code with all earlier ones in lower case, since lookup ignores case and "br"
    // would hide a later "BR".
    for (std::size_t j = 0; j < i; ++j)
      FUZZ_CHECK(Lower(c.countries[j].code) != Lower(k.code), "country %s twice", k.code.c_str());
    FUZZ_CHECK(!k.tones.empty(), "country %s without tones", k.code.c_str());
    for (std::size_t t = 0; t < k.tones.size(); ++t) {
      const ToneSpec& s = k.tones[t];
      FUZZ_CHECK(s.kind == Tone::DialTone || s.kind == Tone::Ringback || s.kind == Tone::Busy, "tone kind");
      // Find returns the first tone of a kind, so getting back this very element shows that no
      // earlier tone shares its kind.
      FUZZ_CHECK(k.Find(s.kind) == &s, "tone %s twice in %s", ToneName(s.kind), k.code.c_str());
      FUZZ_CHECK(s.frequenciesHz.size() >= 1 && s.frequenciesHz.size() <= static_cast<std::size_t>(kMaxToneFrequencies), "%zu frequencies",
                 s.frequenciesHz.size());
      for (int hz : s.frequenciesHz) {
        FUZZ_CHECK(hz >= 50 && hz <= 3900, "frequency %d", hz);
        // Must hold for both frequencies of a two-frequency tone, as the single tolerance applies
        // to each.
        FUZZ_CHECK(s.toleranceHz < hz, "tolerance %d at %d Hz", s.toleranceHz, hz);
      }
      FUZZ_CHECK(s.toleranceHz >= 0 && s.toleranceHz <= 200, "tol %d", s.toleranceHz);
      FUZZ_CHECK(s.minLevelDbfs >= -90 && s.minLevelDbfs <= 0, "level %d", s.minLevelDbfs);
      FUZZ_CHECK(s.purityPercent >= 1 && s.purityPercent <= 100, "purity %d", s.purityPercent);
      FUZZ_CHECK(s.cycles >= 1 && s.cycles <= 10, "cycles %d", s.cycles);
      FUZZ_CHECK(s.line >= 1, "line %d", s.line);
      if (s.Continuous()) {
        FUZZ_CHECK(s.continuousMs >= kFrameMs && s.continuousMs <= 60000, "continuous %d", s.continuousMs);
      } else {
        FUZZ_CHECK(s.cadence.size() % 2 == 0 && s.cadence.size() <= 8, "%zu cadence elements", s.cadence.size());
        for (std::size_t e = 0; e < s.cadence.size(); ++e) {
          const CadenceElement& el = s.cadence[e];
          FUZZ_CHECK(el.on == (e % 2 == 0), "cadence does not alternate");
          FUZZ_CHECK(el.minMs >= 1 && el.minMs <= el.maxMs && el.maxMs <= 60000, "duration %d..%d", el.minMs,
                     el.maxMs);
        }
      }
    }
  }
}

// The configuration as text, in the documented format.
std::string Format(const CallProgressConfig& c) {
  // Written even when the input had no 'default' line; the parser then chose the first country,
  // and naming it gives the same result.
  std::string s = "default " + c.defaultCountry + "\n";
  for (const CountryTones& k : c.countries) {
    s += "country " + k.code;
    // One space is enough: the parser drops the blanks before the name and keeps those inside it.
    if (!k.name.empty()) s += " " + k.name;
    s += "\n";
    for (const ToneSpec& t : k.tones) {
      s += std::string("tone ") + ToneName(t.kind) + " ";
      for (std::size_t i = 0; i < t.frequenciesHz.size(); ++i)
        s += (i ? "+" : "") + std::to_string(t.frequenciesHz[i]);
      // Spells out every option, including those left at their defaults, so the comparison does
      // not depend on the input having named them.
      s += " tol " + std::to_string(t.toleranceHz) + " level " + std::to_string(t.minLevelDbfs) + " purity " +
           std::to_string(t.purityPercent) + " cycles " + std::to_string(t.cycles);
      if (t.Continuous()) {
        s += " continuous " + std::to_string(t.continuousMs);
      } else {
        for (const CadenceElement& e : t.cadence)
          s += std::string(e.on ? " on " : " off ") + std::to_string(e.minMs) + ".." + std::to_string(e.maxMs);
      }
      s += "\n";
    }
  }
  return s;
}

// Compares every field except line, which may differ because Format lays the text out anew,
// without the blank lines and comments of the input.
bool SameTone(const ToneSpec& a, const ToneSpec& b) {
  if (a.kind != b.kind || a.frequenciesHz != b.frequenciesHz || a.toleranceHz != b.toleranceHz ||
      a.minLevelDbfs != b.minLevelDbfs || a.purityPercent != b.purityPercent || a.cycles != b.cycles ||
      a.continuousMs != b.continuousMs || a.cadence.size() != b.cadence.size())
    return false;
  for (std::size_t i = 0; i < a.cadence.size(); ++i)
    if (a.cadence[i].on != b.cadence[i].on || a.cadence[i].minMs != b.cadence[i].minMs ||
        a.cadence[i].maxMs != b.cadence[i].maxMs)
      return false;
  return true;
}

// Order and spelling count: the countries and tones must come back in the same sequence, and codes
// are compared with regard to case.
bool Same(const CallProgressConfig& a, const CallProgressConfig& b) {
  if (a.defaultCountry != b.defaultCountry || a.countries.size() != b.countries.size()) return false;
  for (std::size_t i = 0; i < a.countries.size(); ++i) {
    const CountryTones &x = a.countries[i], &y = b.countries[i];
    if (x.code != y.code || x.name != y.name || x.tones.size() != y.tones.size()) return false;
    for (std::size_t t = 0; t < x.tones.size(); ++t)
      if (!SameTone(x.tones[t], y.tones[t])) return false;
  }
  return true;
}

void Detect(const CountryTones& country) {
  CallProgressDetector detector(country);
  // Shares the frames among the tones: three tones get 40 frames each, or 800 ms. The division
  // needs at least one tone, which CheckLimits has checked before.
  int framesPerTone = std::max<int>(1, kDetectorFramesPerInput / static_cast<int>(country.tones.size()));
  std::vector<int16_t> frame(kFrameSamples);
  for (const ToneSpec& t : country.tones) {
    ToneGenerator gen(t, kDefaultToneLevelDbfs);
    // Each tone starts with empty run histories, so runs left from the previous tone cannot
    // complete a cadence of this one.
    detector.Reset();
    for (int i = 0; i < framesPerTone; ++i) {
      gen.Generate(frame);
      Tone heard = detector.ProcessFrame(frame);
      // Hearing nothing is accepted, since the frames may be too few for the cadence, and so is
      // another tone of the same country. Only a tone that the country lacks is an error.
      FUZZ_CHECK(heard == Tone::None || country.Find(heard) != nullptr, "detected %s, not defined in %s",
                 ToneName(heard), country.code.c_str());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // Starts from a filled configuration rather than an empty one, so that a refused text which
  // altered the caller's object would show up in the comparison below.
  CallProgressConfig config = BuiltInCallProgressConfig();
  std::string error;
  if (!ParseCallProgressConfig(text, &config, &error)) {
    FUZZ_CHECK(Same(config, BuiltInCallProgressConfig()), "a refused file changed the configuration");
    fuzzcheck::CheckRefusalNamesALine(text, error);
    return 0;
  }
  CheckLimits(config);
  fuzzcheck::CheckWrittenBackParsesTheSame(config, Format, ParseCallProgressConfig, Same);
  // An empty code selects the default country. The pointer can be dereferenced because CheckLimits
  // has already looked that country up.
  Detect(*config.Find(""));
  return 0;
}
