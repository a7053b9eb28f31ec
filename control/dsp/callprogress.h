// callprogress.h - call-progress tones: configuration and detection.
//
// What it does:
//   Recognises the tones that a telephone exchange sends into a line - dial
//   tone, ringback and busy tone - from their frequencies and their cadence,
//   as configured per country in a text file of our own (CALLPROGRESS.md
//   describes it; cp_default.cfg ships Brazil as default and other countries
//   as examples). Each tone is reported once, when its cadence has been
//   recognised (busy tone after `cycles` complete on/off cycles, 2 for
//   Brazil: about 1 s of busy tone).
//
//   Speech is not mistaken for a tone: a frame counts as "tone on" only when
//   the tone's frequencies carry at least `purity` percent of the frame's
//   whole energy (speech spreads its energy over many harmonics and formants)
//   and each frequency is at least at the tone's minimum level; then the on
//   and off durations must fit the cadence, cycle after cycle.
//
// How it works:
//   Per 20 ms frame (160 samples): the total energy (sum of squares) and, for
//   every configured frequency, the energy found by Goertzel filters spread
//   across frequency +/- tolerance no more than 20 Hz apart (one filter for
//   tolerances up to 10 Hz); the largest of them is the frequency's energy.
//   Filters shared by several tones (all of Brazil's tones are 425 Hz) exist
//   once. The energy and all filters are computed in one pass over the frame
//   (goertzelbank.h's Correlate: the frame's Fourier transform at each
//   filter's frequency, the value spandsp's Goertzel filter gives to float
//   rounding; the energy exact; a plan of up to four filters, as Brazil's,
//   runs that pass inlined, correlationpass.h, and compares the energies in
//   the register they end in, chosen once per plan; the verdict is computed
//   without branches), and the frame's energy is kept for the
//   line's level meter (LastMeanSquare), so a line under supervision reads
//   its samples once. The frame's on/off verdict feeds one run-length
//   tracker per tone: each completed on or off run is compared with the
//   cadence element it should be ([min - 20 ms, max + 20 ms], the 20 ms
//   being the frame granularity). A run that fits none breaks the match. A
//   continuous tone (dial tone) is recognised when one on run reaches its
//   `continuous` duration. The first run seen after Reset() is taken as cut
//   short and is not matched. Once reported, a tone is not reported again
//   until its cadence has been broken (the tone stopped or changed) and then
//   recognised anew, or until Reset(). While a run goes on, a tracker only
//   counts its length until the length at which something can be decided
//   (a continuous tone's duration, the last cadence element's range, a run
//   longer than the cadence allows), and a frame in which no classifier
//   changes its verdict and no tracker reaches such a length is not stepped
//   through the trackers at all: it is counted, and the count added to the
//   runs at the next step. Most frames cost the pass, the verdict and a
//   comparison.
//
// Thread-safety: the configuration is immutable once parsed and may be shared
// by any number of detectors; one detector per line, used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace norvakctl {

/// The call-progress tones the detector reports.
enum class Tone {
  None,      ///< nothing recognised in this frame
  DialTone,  ///< "dial" in the configuration
  Ringback,  ///< "ringback"
  Busy,      ///< "busy"
};

/// Configuration keyword of a tone ("dial", "ringback", "busy"; "none").
const char* ToneName(Tone tone);

/// Default tolerance of a tone frequency, in Hz (+/-).
inline constexpr int kDefaultToneToleranceHz = 25;
/// Default minimum level of each tone frequency, in dBFS.
inline constexpr int kDefaultToneMinLevelDbfs = -40;
/// Default share of the frame energy that the tone frequencies must carry, %.
inline constexpr int kDefaultTonePurityPercent = 70;
/// Default number of complete cadence cycles before a tone is reported.
inline constexpr int kDefaultToneCycles = 2;
/// Largest number of frequencies in one tone.
inline constexpr int kMaxToneFrequencies = 2;

/// One element of a cadence: the tone on (or off) for minMs..maxMs.
struct CadenceElement {
  bool on = true;
  int minMs = 0;
  int maxMs = 0;
  /// Nominal duration, used by the tone generator: the middle of the range.
  int NominalMs() const { return (minMs + maxMs) / 2; }
};

/// One tone of a country, as configured.
struct ToneSpec {
  Tone kind = Tone::None;
  std::vector<int> frequenciesHz;  ///< 1 or 2 frequencies, played together
  int toleranceHz = kDefaultToneToleranceHz;
  int minLevelDbfs = kDefaultToneMinLevelDbfs;
  int purityPercent = kDefaultTonePurityPercent;
  /// Alternating on/off elements starting with "on", an even number of them;
  /// empty for a continuous tone.
  std::vector<CadenceElement> cadence;
  /// For a continuous tone: how long it must last to be recognised, in ms.
  int continuousMs = 0;
  /// Complete cadence cycles before the tone is reported (cadenced tones).
  int cycles = kDefaultToneCycles;
  /// Line of the configuration text that defined it (1-based).
  int line = 0;

  bool Continuous() const { return cadence.empty(); }
  /// Length of one cadence cycle at nominal durations, in ms (0 if
  /// continuous).
  int NominalCycleMs() const;
};

/// The tones of one country.
struct CountryTones {
  std::string code;  ///< e.g. "BR"; compared without regard to case
  std::string name;  ///< free text, e.g. "Brasil"
  std::vector<ToneSpec> tones;
  /// The tone of this kind, or null when the country does not define it.
  const ToneSpec* Find(Tone kind) const;
};

/// A whole configuration file.
struct CallProgressConfig {
  std::vector<CountryTones> countries;
  std::string defaultCountry;  ///< code of the default country
  /// The country with this code (case-insensitive); an empty code names the
  /// default country. Null when there is no such country.
  const CountryTones* Find(std::string_view code) const;
};

/// Parses the configuration text (format in CALLPROGRESS.md). On failure
/// returns false, leaves *config unchanged and sets *error to
/// "line N: what is wrong" (N 1-based; a problem with the file as a whole,
/// such as no country at all, is reported as "line 0: ..."). error may be
/// null.
bool ParseCallProgressConfig(std::string_view text, CallProgressConfig* config,
                             std::string* error);

/// Reads and parses a configuration file; errors are "<path>: line N: ..."
/// or "<path>: <system error text>".
bool LoadCallProgressConfig(const std::string& path, CallProgressConfig* config,
                            std::string* error);

/// The configuration shipped as cp_default.cfg, built into the library
/// (useful when no file is found, and for tests).
const CallProgressConfig& BuiltInCallProgressConfig();
/// Text of the built-in configuration (the same as cp_default.cfg).
std::string_view BuiltInCallProgressText();

/// Recognises a country's tones on one line. See the file comment.
class CallProgressDetector {
 public:
  /// Uses the country with this code, or the default country when the code
  /// is empty or unknown (Country() tells which one is used). The
  /// configuration is copied; it need not outlive the detector.
  CallProgressDetector(const CallProgressConfig& config,
                       std::string_view country = {});
  /// Uses the given country's tones.
  explicit CallProgressDetector(const CountryTones& country);
  ~CallProgressDetector();
  CallProgressDetector(const CallProgressDetector&) = delete;
  CallProgressDetector& operator=(const CallProgressDetector&) = delete;

  /// Code of the country whose tones are detected.
  const std::string& Country() const;

  /// Forgets everything heard so far (call at the start of supervision).
  void Reset();

  /// Processes one frame of kFrameSamples samples (other lengths are ignored
  /// and give Tone::None). Returns the tone recognised with this frame, or
  /// Tone::None. Should two tones be recognised with the same frame, the one
  /// listed first in the configuration is returned and the other with the
  /// next frame.
  Tone ProcessFrame(std::span<const int16_t> frame);

  /// Mean square of the last frame processed (levelmeter.h's MeanSquare,
  /// measured in the same pass as the tones); 0 before any frame and after
  /// Reset().
  double LastMeanSquare() const { return lastMeanSquare_; }

  /// Whether the last frame counted as "on" for the country's tone of this
  /// kind (for diagnostics and tests).
  bool LastFrameOn(Tone kind) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  double lastMeanSquare_ = 0;
};

}  // namespace norvakctl
