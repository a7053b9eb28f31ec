// busytone.h - the exchange's busy tone after the far end hung up, as every
// kind of line gives it to its port.
//
// What it does: like an analogue exchange, a line whose far end went stays
// quiet for busy_delay_ms, then sends the busy cadence for busy_tone_ms (0:
// until the port hangs up), then falls silent.  The cadence is the board's
// country's busy tone in the cp_default.cfg that the start found (the start
// refuses to run without one; a file that can no longer be read when a kind
// of line is made counts as the built-in copy), and for a country that has
// none the default country's.
//
// How it works: ExchangeBusySpec picks the tone once, when a kind of line is
// made; each line keeps a BusyToneAfterHangup and gives it every frame after
// the far end went, with the time since.  The generator is made at the
// tone's first frame, so that its cadence starts there.  Header only: the
// simulated and the SIP lines are built into different libraries.
#pragma once

#include "control/board/config.h"
#include "control/dsp/callprogress.h"
#include "control/dsp/tonegen.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace norvakctl {

// The busy tone of the board's country (a tone of no frequencies when not
// even the built-in configuration has one).  StartLibrary has refused a
// broken cp_default.cfg already; a file that cannot be read counts as none.
inline ToneSpec ExchangeBusySpec(const BoardConfig& config, const std::string& dataDir)
{
    CallProgressConfig tones;
    std::string err;
    if (!LoadCallProgressConfig(dataDir + "/cp_default.cfg", &tones, &err))
        tones = BuiltInCallProgressConfig();
    const CountryTones* country = tones.Find(config.country);
    if (!country)
        country = tones.Find("");
    const ToneSpec* busy = country ? country->Find(Tone::Busy) : nullptr;
    if (!busy) {
        country = BuiltInCallProgressConfig().Find("");
        busy = country ? country->Find(Tone::Busy) : nullptr;
    }
    return busy ? *busy : ToneSpec{};
}

// One line's busy tone after its far end went.
class BusyToneAfterHangup {
public:
    // The frame `goneMs` after the far end went: the tone written into
    // `line` while it sounds; `line` left as it is before and after.
    void Frame(const ToneSpec& tone, const BoardConfig& config, std::int64_t goneMs, std::span<std::int16_t> line)
    {
        if (goneMs < config.busyDelayMs)
            return;
        if (config.busyToneMs != 0 && goneMs >= static_cast<std::int64_t>(config.busyDelayMs) + config.busyToneMs)
            return;
        if (!generator_)
            generator_ = std::make_unique<ToneGenerator>(tone, config.toneLevelDbfs);
        generator_->Generate(line);
    }

    // A new call: the next tone starts its cadence afresh.
    void Reset() { generator_.reset(); }

private:
    std::unique_ptr<ToneGenerator> generator_;
};

} // namespace norvakctl
