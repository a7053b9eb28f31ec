// sipline.h - a port's line of kind "sip": the far end is a SIP peer.
//
// What it does:
//   Implements the board's Line for a SIP line.  An incoming call rings the
//   port with the analogue cadence (a ring burst at once, then every 5 s
//   until it is answered or the caller gives up); the port going off hook
//   answers it (200 OK) and the caller's ACK establishes it (the board's
//   settle time before OnAfterPickup starts there), on hook ends it (BYE,
//   or 480 while it still rings).  The caller's audio comes out of the call's jitter buffer; what
//   the port sends goes out as RTP.  When the caller hangs up (BYE) or the
//   session expires, the line signals the far end gone, plays out what the
//   jitter buffer still holds, and after the configured busy delay brings
//   the exchange's busy tone of the configured country into the port for
//   busy_tone_ms, as an analogue line does, then silence until the port
//   hangs up (or the board's disconnect supervision releases it).
//
// How it works:
//   The SIP side (SipAgent, agent.h) runs on its own thread; the line
//   takes its events and its media in Step with try_lock (the media thread
//   never waits for it) and sends commands through the agent's queue.  The
//   kind ("sip", MakeSipLineKind) reads every line's settings from
//   norvak.conf ("sip.KEY" for every SIP line, "sip.PORT.KEY" for one port)
//   and runs one agent for all the SIP lines of the board.
#pragma once

#include "control/board/config.h"
#include "control/lines/line.h"

#include <memory>
#include <string>

namespace norvakctl {

std::unique_ptr<LineKind> MakeSipLineKind(const BoardConfig& config, const std::string& dataDir);

// Checks one "sip." key of norvak.conf (the key without "sip."); false with
// a reason.  Used by the configuration parser.
bool CheckSipConfigKey(const std::string& key, const std::string& value, std::string* error);

} // namespace norvakctl
