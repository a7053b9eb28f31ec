// Call progress: configuration parsing and tone recognition.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "control/dsp/audioformat.h"
#include "control/dsp/callprogress.h"
#include "control/dsp/goertzelbank.h"
#include "control/dsp/levelmeter.h"
#include "control/dsp/tonegen.h"
#include "control/media/audiofile.h"

namespace norvakctl {
namespace {

// One report from the detector and where it came. The number counts frames within a single Listen
// call and starts at 1 again in the next, so frame 50 ends 1000 ms after that call began.
struct Heard {
  int frame;  // 1-based
  Tone tone;
};

// Feeds `frames` frames of `source` (plus optional background noise) and
// returns every tone reported.
std::vector<Heard> Listen(CallProgressDetector& d, SignalSource& source, int frames,
                          SignalSource* background = nullptr) {
  // The detector and the source are taken by reference and keep their state, so consecutive calls
  // with one detector act as one uninterrupted line.
  std::vector<Heard> heard;
  std::vector<int16_t> frame(kFrameSamples), noise(kFrameSamples);
  for (int i = 1; i <= frames; ++i) {
    source.Generate(frame);
    if (background) {
      background->Generate(noise);
      for (int k = 0; k < kFrameSamples; ++k) frame[k] = int16_t(frame[k] + noise[k]);
    }
    Tone t = d.ProcessFrame(frame);
    // None is dropped, so an empty result means that nothing was reported, and a size of 1 also
    // proves that a lasting tone was not reported twice.
    if (t != Tone::None) heard.push_back({i, t});
  }
  return heard;
}

// Integer division drops a part frame: 250 ms gives 12 frames of 20 ms, not 12.5.
constexpr int FramesFor(int ms) { return ms / kFrameMs; }

const CallProgressConfig& Config() { return BuiltInCallProgressConfig(); }

TEST(CallProgressConfig, BuiltInDefaultIsBrazil) {
  const CallProgressConfig& c = Config();
  EXPECT_EQ(c.defaultCountry, "BR");
  // An empty code selects the default country, hence the Brazilian entry.
  const CountryTones* br = c.Find("");
  ASSERT_NE(br, nullptr);
  EXPECT_EQ(br->name, "Brasil");
  const ToneSpec* busy = br->Find(Tone::Busy);
  ASSERT_NE(busy, nullptr);
  EXPECT_EQ(busy->frequenciesHz, std::vector<int>{425});
  // ASSERT stops the test here, so the indexing below cannot run past a shorter cadence.
  ASSERT_EQ(busy->cadence.size(), 2u);
  EXPECT_EQ(busy->cadence[0].NominalMs(), 250);
  EXPECT_EQ(busy->cadence[1].NominalMs(), 250);
  const ToneSpec* ringback = br->Find(Tone::Ringback);
  ASSERT_NE(ringback, nullptr);
  EXPECT_EQ(ringback->cadence[0].NominalMs(), 1000);
  EXPECT_EQ(ringback->cadence[1].NominalMs(), 4000);
  ASSERT_NE(br->Find(Tone::DialTone), nullptr);
  EXPECT_TRUE(br->Find(Tone::DialTone)->Continuous());
  // The lookup ignores case: "us" finds the entry whose code is "US".
  ASSERT_NE(c.Find("us"), nullptr);
  EXPECT_EQ(c.Find("us")->Find(Tone::Busy)->frequenciesHz, (std::vector<int>{480, 620}));
}

// The path comes from a macro that the build must define. Only the number of countries is compared
// with the built-in configuration, so a tone that differs between the two would not fail here.
TEST(CallProgressConfig, ShippedFileParses) {
  CallProgressConfig c;
  std::string error;
  ASSERT_TRUE(LoadCallProgressConfig(SIMBOARDS_CP_DEFAULT_CFG, &c, &error)) << error;
  EXPECT_EQ(c.countries.size(), Config().countries.size());
  // A file that cannot be opened must fail with its path in the message, so that the user sees
  // which file was meant.
  EXPECT_FALSE(LoadCallProgressConfig("/nonexistent/cp.cfg", &c, &error));
  EXPECT_NE(error.find("/nonexistent/cp.cfg: "), std::string::npos) << error;
}

TEST(CallProgressConfig, ErrorsNameTheLine) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"", "line 0: no country defined"},
      {"# only a comment\n\n", "line 0: no country defined"},
      {"tone busy 425 on 250 off 250\n", "line 1: 'tone' before any 'country'"},
      {"country BR\n\nbogus 1\n", "line 3: unknown directive 'bogus'"},
      {"country BR\ntone beep 425 continuous 100\n", "line 2: unknown tone 'beep'"},
      {"country BR\ntone busy 4x5 on 250 off 250\n", "line 2: invalid frequency '4x5'"},
      {"country BR\ntone busy 4000 on 250 off 250\n", "line 2: frequency 4000 Hz outside"},
      {"country BR\ntone busy 400+450+500 on 250 off 250\n", "line 2: at most 2 frequencies"},
      {"country BR\ntone busy 425 off 250 on 250\n", "line 2: cadence must alternate"},
      {"country BR\ntone busy 425 on 250\n", "line 2: cadence must end with an off"},
      {"country BR\ntone busy 425 on 300..200 off 250\n", "line 2: duration '300..200': minimum above maximum"},
      {"country BR\ntone busy 425 on abc off 250\n", "line 2: invalid duration 'abc'"},
      {"country BR\ntone busy 425 tol\n", "line 2: 'tol' needs a value"},
      {"country BR\ntone busy 425 level 5 on 250 off 250\n", "line 2: 'level' must be an integer in -90..0"},
      {"country BR\ntone busy 425\n", "line 2: no cadence"},
      {"country BR\ntone dial 425 continuous 1000 on 250 off 250\n", "line 2: a tone is either continuous"},
      {"country BR\ntone busy 425 colour red on 250 off 250\n", "line 2: unknown option 'colour'"},
      {"country BR\ntone busy 425 on 250 off 250\ntone busy 425 on 500 off 500\n", "line 3: tone busy defined twice"},
      {"country BR\ntone busy 425 on 250 off 250\ncountry br\n", "line 3: country br defined twice"},
      {"default XX\ncountry BR\ntone busy 425 on 250 off 250\n", "line 1: default country 'XX' is not defined"},
      {"country BR\ncountry PT\ntone busy 425 on 250 off 250\n", "line 1: country BR has no tone"},
  };
  for (const auto& c : cases) {
    CallProgressConfig config;
    std::string error;
    EXPECT_FALSE(ParseCallProgressConfig(c.text, &config, &error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << "text: " << c.text << "\nerror: " << error;
  }
}

TEST(CallProgressConfig, OptionsAndDefaults) {
  CallProgressConfig c;
  std::string error;
  // The text also covers the loose parts of the syntax: an indented line, a directive in capitals,
  // a country name of two words followed by a comment, and a default given in lower case after the
  // country it names.
  ASSERT_TRUE(ParseCallProgressConfig(
      "country XY Somewhere Else  # comment\n"
      "  TONE Busy 480+620 tol 10 level -35 purity 80 cycles 3 on 500 off 400..600\n"
      "country ZZ\ntone dial 350+440 continuous 1500\ndefault xy\n",
      &c, &error))
      << error;
  EXPECT_EQ(c.defaultCountry, "XY");
  EXPECT_EQ(c.countries[0].name, "Somewhere Else");
  const ToneSpec& t = c.countries[0].tones[0];
  EXPECT_EQ(t.line, 2);
  EXPECT_EQ(t.toleranceHz, 10);
  EXPECT_EQ(t.minLevelDbfs, -35);
  EXPECT_EQ(t.purityPercent, 80);
  EXPECT_EQ(t.cycles, 3);
  // A single duration sets both limits, so "on 500" becomes 500..500.
  EXPECT_EQ(t.cadence[0].minMs, 500);
  EXPECT_EQ(t.cadence[0].maxMs, 500);
  // A range counts with its middle: 500 on plus 500 for "400..600" makes a cycle of 1000 ms.
  EXPECT_EQ(t.NominalCycleMs(), 1000);
  const ToneSpec& dial = c.countries[1].tones[0];
  // The dial tone gives neither "tol" nor "level", so both must come from the defaults.
  EXPECT_EQ(dial.toleranceHz, kDefaultToneToleranceHz);
  EXPECT_EQ(dial.minLevelDbfs, kDefaultToneMinLevelDbfs);
  EXPECT_EQ(dial.continuousMs, 1500);
}

// Every tone of every shipped country is recognised as itself, once, in time.
TEST(CallProgressDetector, EveryShippedToneIsRecognised) {
  for (const CountryTones& country : Config().countries) {
    for (const ToneSpec& toneSpec : country.tones) {
      SCOPED_TRACE(country.code + " " + ToneName(toneSpec.kind));
      // A new detector for each tone keeps the cadence history of one tone from helping or hiding
      // the next.
      CallProgressDetector d(Config(), country.code);
      // A moment of quiet line, then the exchange starts the tone.
      constexpr int kQuietMs = 300;
      SilenceGenerator quiet;
      ASSERT_TRUE(Listen(d, quiet, FramesFor(kQuietMs)).empty());
      ToneGenerator tone(toneSpec);
      // The time limit follows from the tone itself. A continuous tone gets its required duration
      // plus one frame; a cadenced one gets its cycles at nominal length, so two cycles of 250 ms
      // on and 250 ms off allow 1000 ms, or 50 frames.
      int allowedMs = toneSpec.Continuous() ? toneSpec.continuousMs + kFrameMs
                                        : toneSpec.cycles * toneSpec.NominalCycleMs();
      // Listening goes on for three times the limit, and at least 3 s, so that a second report of
      // the same tone would be caught by the size check.
      int listenMs = std::max(allowedMs, 1000) * 3;
      std::vector<Heard> heard = Listen(d, tone, FramesFor(listenMs));
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].tone, toneSpec.kind);
      // Frames are counted from the start of the tone, since the quiet time was heard in a
      // separate Listen call.
      EXPECT_LE(heard[0].frame, FramesFor(allowedMs));
    }
  }
}

TEST(CallProgressDetector, BrazilBusyWithinTwoCyclesInNoise) {
  NoiseGenerator hiss(NoiseGenerator::Color::Pink, -45, 3);
  // With 250 ms on and 250 ms off, these offsets join at the start of the on part, inside it, at
  // the start of the off part and inside that.
  for (int startMs : {0, 100, 250, 400}) {
    SCOPED_TRACE(startMs);
    CallProgressDetector d(Config(), "BR");
    ToneGenerator busy(*Config().Find("BR")->Find(Tone::Busy), -20);
    // The samples taken are thrown away to advance the generator: 100 ms is 800 samples at 8000
    // Hz.
    busy.Take(startMs * kSampleRateHz / 1000);  // join the cadence part-way
    std::vector<Heard> heard = Listen(d, busy, FramesFor(10000), &hiss);
    ASSERT_EQ(heard.size(), 1u);
    // The limit below is two cycles (1000 ms), the rest of the cycle that was joined, and one
    // frame. Joining at 0 allows 1520 ms, or 76 frames; joining at 400 allows 1120 ms, or 56
    // frames.
    EXPECT_EQ(heard[0].tone, Tone::Busy);
    // Two whole cycles after the first run that was cut short.
    EXPECT_LE(heard[0].frame, FramesFor(1000 + 500 - startMs % 500 + kFrameMs));
  }
}

TEST(CallProgressDetector, NotMistakenForBusy) {
  struct Case {
    const char* what;
    std::unique_ptr<SignalSource> source;
  };
  // Filled by push_back because a Case owns its source through a unique_ptr and so cannot be
  // copied out of an initializer list.
  std::vector<Case> cases;
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u})
    cases.push_back({"speech-like", std::make_unique<SpeechLikeGenerator>(kDefaultSpeechLevelDbfs, seed)});
  cases.push_back({"loud speech-like", std::make_unique<SpeechLikeGenerator>(-8, 9)});
  // The tone cases each break one condition of Brazil's busy tone and keep the others: the
  // frequency here and in the next two, then the level (-46 dBFS against a minimum of -40), then
  // the cadence, at half the right length.
  cases.push_back({"600 Hz busy cadence", std::make_unique<ToneGenerator>(std::vector<double>{600}, std::vector<int>{250, 250}, -13)});
  cases.push_back({"1 kHz busy cadence", std::make_unique<ToneGenerator>(std::vector<double>{1000}, std::vector<int>{250, 250}, -13)});
  cases.push_back({"500 Hz busy cadence", std::make_unique<ToneGenerator>(std::vector<double>{500}, std::vector<int>{250, 250}, -13)});
  cases.push_back({"425 Hz below the minimum level", std::make_unique<ToneGenerator>(std::vector<double>{425}, std::vector<int>{250, 250}, -46)});
  cases.push_back({"425 Hz, 125 ms cadence", std::make_unique<ToneGenerator>(std::vector<double>{425}, std::vector<int>{125, 125}, -13)});
  cases.push_back({"white noise", std::make_unique<NoiseGenerator>(NoiseGenerator::Color::White, -20, 4)});
  cases.push_back({"pink noise", std::make_unique<NoiseGenerator>(NoiseGenerator::Color::Pink, -20, 5)});
  for (Case& c : cases) {
    CallProgressDetector d(Config(), "BR");
    std::vector<Heard> heard = Listen(d, *c.source, FramesFor(60000));
    // Only Busy is ruled out; a report of another tone does not fail the test.
    for (const Heard& h : heard) EXPECT_NE(h.tone, Tone::Busy) << c.what << " at frame " << h.frame;
  }
}

// Recorded speech (the shipped sample message and the greeting, synthetic
// voices with a steady pitch whose harmonics pass near 425 Hz), played in a
// loop for a minute, is never taken for busy tone in any shipped country.
TEST(CallProgressDetector, RecordedSpeechIsNotBusy) {
  for (const char* name : {"recado-exemplo.wav", "Fraseatendimento.wav"}) {
    std::string error;
    std::vector<int16_t> speech;
    ASSERT_TRUE(ReadAudioFile(std::string(SIMBOARDS_SOUNDS_DIR) + "/" + name, &speech, &error)) << error;
    // Asks for more than one second of sound, which also keeps the modulo below from dividing by
    // zero.
    ASSERT_GT(speech.size(), size_t{8000});
    for (const CountryTones& country : Config().countries) {
      CallProgressDetector d(country);
      std::vector<int16_t> frame(kFrameSamples);
      // The position carries over from frame to frame, so a frame may hold the end of the
      // recording followed by its beginning.
      size_t at = 0;
      for (int i = 1; i <= FramesFor(60000); ++i) {
        for (int16_t& x : frame) {
          x = speech[at];
          at = (at + 1) % speech.size();
        }
        EXPECT_NE(d.ProcessFrame(frame), Tone::Busy) << name << " in " << country.code << " at frame " << i;
      }
    }
  }
}

TEST(CallProgressDetector, RingbackAndBusyAreTold) {
  const CountryTones& br = *Config().Find("BR");
  CallProgressDetector d(br);
  ToneGenerator ringback(*br.Find(Tone::Ringback));
  // 15 s holds three ringback cycles of 5 s, yet one report is expected.
  std::vector<Heard> heard = Listen(d, ringback, FramesFor(15000));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].tone, Tone::Ringback);
  // The far end answers and hangs up: busy tone on the same detector.
  ToneGenerator busy(*br.Find(Tone::Busy));
  // The detector is not reset in between: a ringback already reported must not keep the busy tone
  // from being recognised.
  heard = Listen(d, busy, FramesFor(5000));
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].tone, Tone::Busy);
}

TEST(CallProgressDetector, ReportedAgainAfterTheToneStops) {
  CallProgressDetector d(Config(), "BR");
  ToneGenerator busy(*Config().Find("BR")->Find(Tone::Busy));
  SilenceGenerator silence;
  EXPECT_EQ(Listen(d, busy, FramesFor(3000)).size(), 1u);
  // The pause is what allows a second report; while the tone lasts it is reported once.
  EXPECT_EQ(Listen(d, silence, FramesFor(1000)).size(), 0u);
  // Restarts the cadence at its on part.
  busy.Reset();
  EXPECT_EQ(Listen(d, busy, FramesFor(3000)).size(), 1u);
  // Reset forgets the report already made, so the same busy tone is reported again although no
  // silence came between.
  d.Reset();
  EXPECT_EQ(Listen(d, busy, FramesFor(3000)).size(), 1u);
}

TEST(CallProgressDetector, UnknownCountryUsesDefault) {
  CallProgressDetector d(Config(), "XX");
  EXPECT_EQ(d.Country(), "BR");
  CallProgressDetector us(Config(), "us");
  EXPECT_EQ(us.Country(), "US");
  // A frame of 10 samples instead of 160 must be accepted and give None.
  std::vector<int16_t> shortFrame(10, 1000);
  EXPECT_EQ(d.ProcessFrame(shortFrame), Tone::None);
}

TEST(CallProgressDetector, LastMeanSquareIsTheFramesLevel) {
  CallProgressDetector d(Config(), "BR");
  EXPECT_EQ(d.LastMeanSquare(), 0.0);
  SpeechLikeGenerator speech(kDefaultSpeechLevelDbfs, 5);
  for (int i = 0; i < 50; ++i) {
    std::vector<int16_t> frame = speech.Take(kFrameSamples);
    d.ProcessFrame(frame);
    // Compared for exact equality, so the detector's value can stand in for MeanSquare, as
    // SilenceDetector::ProcessMeanSquare expects.
    EXPECT_EQ(d.LastMeanSquare(), MeanSquare(frame)) << "frame " << i;
  }
  d.Reset();
  EXPECT_EQ(d.LastMeanSquare(), 0.0);
}

// A frame is "on" for Brazil's tones (425 Hz +/- 25, at least -40 dBFS, 70 %
// of the frame) from the tone's level up, across the tolerance band, and off
// below it or outside the band. The probes are at 400, 416.7, 433.3 and
// 450 Hz: a tone at 425 Hz, 8.3 Hz from the nearest, loses 0.4 dB in it.
TEST(CallProgressDetector, FrameOnAtTheTonesLevelAndBand) {
  // The levels sit just either side of -40 dBFS after the probe loss. At 425 Hz, -39.3 less 0.4 is
  // -39.7 and on, while -39.9 gives -40.3 and off. At 400 and 450 Hz a probe is hit exactly, so
  // -39.7 itself is on. 300 and 550 Hz are loud but outside the band.
  const struct {
    double hz;
    double levelDbfs;
    bool on;
  } cases[] = {
      {425, -39.3, true}, {425, -39.9, false}, {425, -20, true},    {425, -60, false},
      {400, -39.7, true}, {400, -40.3, false}, {450, -39.7, true},  {433, -39.7, true},
      {402, -40.5, false}, {300, -10, false},  {550, -10, false},
  };
  for (const auto& c : cases) {
    CallProgressDetector d(Config(), "BR");
    ToneGenerator sine = ToneGenerator::Sine(c.hz, c.levelDbfs);
    // The verdict must hold from the first frame on, since it concerns the frame alone and not the
    // cadence.
    for (int i = 0; i < 5; ++i) {
      d.ProcessFrame(sine.Take(kFrameSamples));
      EXPECT_EQ(d.LastFrameOn(Tone::Busy), c.on) << c.hz << " Hz at " << c.levelDbfs << " dBFS, frame " << i;
    }
  }
}

// Brazil's verdict, frame after frame, is the documented one computed from
// the bank's results: the largest of the four probes at least at -40 dBFS
// and at least 70 % of the frame's mean square (the probe's energy scaled
// to a mean square in float), over speech, 425 Hz at levels around the
// minimum, tones across and beyond the band, tone in noise around the
// purity limit and noise alone: thousands of frames, many near a boundary.
TEST(CallProgressDetector, FrameVerdictIsTheBanksEnergiesCompared) {
  GoertzelBank bank;
  for (double hz : {400.0, 425.0 - 25.0 / 3.0, 425.0 + 25.0 / 3.0, 450.0}) bank.Add(hz, kFrameSamples);
  const double minMeanSquare = kFullScaleSineMeanSquare * std::pow(10.0, -40 / 10.0);
  auto expected = [&](std::span<const int16_t> frame) {
    float r[4];
    const int64_t sum = bank.Correlate(frame, r);
    const float largest = std::max(std::max(r[0], r[1]), std::max(r[2], r[3]));
    // Dividing by N squared turns the energy into a mean square: a sine of amplitude A centred on
    // a probe gives A²N²/2, hence A²/2. The rounding to float matters, because frames close to a
    // limit could otherwise get a different verdict here than in the detector.
    const double probe = static_cast<float>(largest * (1.0 / (double(kFrameSamples) * kFrameSamples)));
    const double meanSquare = static_cast<double>(sum) / kFrameSamples;
    return probe >= minMeanSquare && sum > 0 && probe >= 0.7 * meanSquare;
  };
  std::vector<std::unique_ptr<SignalSource>> sources;
  for (uint32_t seed : {1u, 2u, 3u}) sources.push_back(std::make_unique<SpeechLikeGenerator>(kDefaultSpeechLevelDbfs, seed));
  sources.push_back(std::make_unique<SpeechLikeGenerator>(-8, 4));
  // Steps of 0.05 dB cross the point near -39.6 dBFS where a 425 Hz tone, less its 0.4 dB loss,
  // just reaches the minimum.
  for (double level = -41; level <= -38.9; level += 0.05) sources.push_back(std::make_unique<ToneGenerator>(ToneGenerator::Sine(425, level)));
  for (double hz = 380; hz <= 470; hz += 2.5) sources.push_back(std::make_unique<ToneGenerator>(ToneGenerator::Sine(hz, -39.5)));
  sources.push_back(std::make_unique<NoiseGenerator>(NoiseGenerator::Color::Pink, -30, 6));
  int frames = 0, on = 0;
  for (const auto& source : sources) {
    CallProgressDetector d(Config(), "BR");
    // Created anew with the same seed, so each source meets the same noise.
    NoiseGenerator hiss(NoiseGenerator::Color::White, -27, 7);  // about the tone's share at -20 dBFS
    std::vector<int16_t> frame(kFrameSamples), noise(kFrameSamples);
    for (int i = 0; i < 100; ++i) {
      source->Generate(frame);
      if (i >= 50) {  // the second half in noise
        hiss.Generate(noise);
        // Ten times the amplitude is 20 dB more, which lifts a tone at -39.5 dBFS to -19.5, well
        // above the minimum, so that purity decides. The sum is clamped before narrowing: a speech
        // sample of 5000 becomes 50000 and is held at 32767 instead of wrapping.
        for (int k = 0; k < kFrameSamples; ++k) frame[k] = static_cast<int16_t>(std::clamp(frame[k] * 10 + noise[k], -32768, 32767));
      }
      d.ProcessFrame(frame);
      const bool want = expected(frame);
      EXPECT_EQ(d.LastFrameOn(Tone::Busy), want) << "source " << (&source - sources.data()) << ", frame " << i;
      EXPECT_EQ(d.LastMeanSquare(), MeanSquare(frame));
      ++frames;
      on += want;
    }
  }
  // Both verdicts, plenty of each.
  EXPECT_GT(on, frames / 5);
  // Together the two bounds keep the share of on frames between a fifth and four fifths; otherwise
  // a detector stuck on one verdict could agree with nearly all frames.
  EXPECT_LT(on, frames * 4 / 5);
}

}  // namespace
}  // namespace norvakctl
