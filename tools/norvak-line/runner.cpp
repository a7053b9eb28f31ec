// The call loop of norvak-line.
#include "tools/norvak-line/runner.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <map>
#include <sstream>

#include "control/linesim/client.h"
#include "control/linesim/protocol.h"
#include "control/linesim/server.h"

namespace norvakline {
namespace {

using Clock = std::chrono::steady_clock;
using linesim::CallerAudio;
using linesim::CallerEnd;
using linesim::LineConnection;
using linesim::Reply;
using linesim::Request;

// Set by RequestInterrupt and polled by the loop in Session::Run; atomic because the setter may
// run outside that loop. Nothing here clears it, so once set it also makes a later Run in the same
// process hang up on its first turn.
std::atomic<bool> gInterrupted{false};

// This limits each single read, not the whole exchange: a line that ReadReply skips starts the
// wait again.
constexpr int kReplyWaitMs = 5000;   // for replies to VERSION, PORTS, CHECK
constexpr int kHangupGraceMs = 5000; // after hanging up, wait this for the ends
// With nothing sent for this long (or a third of the server's idle time,
// when shorter) the tool sends PING, so that the boards do not close the
// connection as idle while calls wait for their start.
constexpr int kKeepAliveMs = 20000;
// Both are negative so that they cannot collide with an index into calls_, which starts at 0.
constexpr int kAwaitHangup = -1, kAwaitPing = -2;  // in awaiting_, for replies that are not a CALL's

// A call goes from Waiting to Sent when its CALL is written, to Placed when the reply gives its
// number, and to Done at its END event. It can reach Done earlier through a refusal, an unusable
// reply, a hang-up before it was sent, or the end of Run.
enum class State { Waiting, Sent, Placed, Done };

struct Call {
  // Points into Options::calls, so the caller's Options must outlive the Session and that vector
  // must not change during the run.
  const CallSpec* plan = nullptr;
  int index = 0;  // 1-based, in the order given
  State state = State::Waiting;
  // 0 means that the boards gave no number. OnLine accepts numbers from 1 up, and the final count
  // in Run relies on that to tell placed calls from others.
  std::uint64_t callNo = 0;
  bool rejected = false;
  bool completed = false;
  std::string result;  // how it ended, for the summary
  std::string stage = "not answered yet";  // where it stands, for a time-out
};

// Builds the text shown when a call is placed. With from "12", 3 rings, the file /a.wav, a start
// at the answer, a hang-up end and no talk time, it gives "from 12, 3 rings, /a.wav, talks at the
// answer, hangs up after the file's length".
std::string Describe(const linesim::CallRequest& c) {
  std::string s = c.from.empty() ? std::string() : "from " + c.from + ", ";
  s += std::to_string(c.rings) + " rings, ";
  s += c.audio == CallerAudio::File ? c.audioFile : std::string(linesim::AudioWord(c.audio));
  s += c.start == linesim::CallerStart::AtAnswer ? ", talks at the answer" : ", talks after the greeting";
  if (c.start == linesim::CallerStart::AfterGreeting && c.greetingQuietMs >= 0)
    s += " and " + std::to_string(c.greetingQuietMs) + " ms of quiet";
  // A negative talkMs means that none was given. The 5000 ms is only wording here and sets
  // nothing, so it has to be kept in step with the length really used.
  std::string talk = c.talkMs >= 0 ? std::to_string(c.talkMs) + " ms"
                                   : (c.audio == CallerAudio::File ? std::string("the file's length") : "5000 ms");
  switch (c.end) {
    case CallerEnd::Hangup: s += ", hangs up after " + talk; break;
    case CallerEnd::Silent: s += ", falls silent after " + talk; break;
    case CallerEnd::Talk: s += ", keeps talking"; break;
  }
  if (!c.savePath.empty()) s += ", heard saved to " + c.savePath;
  return s;
}

// "served by process 1234 (/usr/bin/PrjPelmora)", from a VERSION reply.
std::string ServedBy(const Reply& version) {
  // Uses find because the reply is const; a missing field reads as an empty string, which the
  // tests below treat as "not told".
  auto field = [&](const char* k) {
    auto it = version.fields.find(k);
    return it == version.fields.end() ? std::string() : it->second;
  };
  std::string pid = field("pid"), exe = field("exe");
  if (pid.empty()) return "served by a program that does not name itself (line protocol revision 1)";
  return "served by process " + pid + " (" + (exe.empty() ? std::string("executable unknown") : exe) + ")";
}

// One connection and the calls made over it, run by a single loop without threads. Replies carry
// no call index, so they are matched to requests purely by order through awaiting_; events carry a
// call number and are matched through byNo_. Every request sent inside the loop must therefore add
// exactly one entry to awaiting_, in the order sent.
class Session {
 public:
  Session(const Options& o, std::ostream& out, std::ostream& err) : o_(o), out_(out), err_(err) {}
  int Run();
  void ReportServer();

 private:
  // Stamps the text with the time since start_, so 12345 ms prints as [+12.345s]. With --quiet
  // only texts marked always get through, which are the ways calls ended.
  void Print(const Call& c, const std::string& text, bool always = false) {
    if (o_.quiet && !always) return;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[+%lld.%03llds]", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    out_ << stamp << " #" << c.index << " port " << c.plan->call.port << ": " << text << std::endl;
  }
  void Error(const std::string& text) { err_ << "norvak-line: " << text << std::endl; }

  // Sends a request and waits for its reply, printing nothing.
  int Ask(const std::string& line, Reply* reply);
  // Reads the reply to a request sent (1), skipping anything else.
  int ReadReply(Reply* reply);
  // VERSION, its reply in *version; kExitOk, or the exit status after
  // saying why the boards cannot be used.
  int Hello(const std::string& path, Reply* version);
  void OnLine(const std::string& line);
  void OnEvent(Call& c, const Reply& r);
  // --status: every port's STATUS, as a table.
  int Status(const std::string& path, const std::string& server, long long ports, long long boards);
  void HangUpAll();

  // Notes the time for the keep-alive even when sending fails. Callers that queue an entry in
  // awaiting_ do so only on success, otherwise the next reply would be given to the wrong request.
  bool Send(const std::string& line) {
    lastSent_ = Clock::now();
    return conn_->SendLine(line);
  }

  const Options& o_;
  std::ostream& out_;
  std::ostream& err_;
  std::unique_ptr<LineConnection> conn_;
  std::vector<Call> calls_;
  std::deque<int> awaiting_;  // call indexes whose CALL awaits a reply, or kAwaitHangup, kAwaitPing
  // From the boards' call number to the index in calls_; filled when a CALL is accepted, and used
  // to route events.
  std::map<std::uint64_t, int> byNo_;
  // Run sets this again once all checks have passed, so that connecting and checking do not eat
  // into the start offsets or the time limit.
  Clock::time_point start_ = Clock::now();
  Clock::time_point lastSent_ = Clock::now();
  long long keepAliveMs_ = kKeepAliveMs;
  bool lost_ = false;
  // Set by HangUpAll; tells OnLine to hang up a call whose acceptance arrives only afterwards.
  bool hangingUp_ = false;
};

// Tells three failures apart in order: no answer, a server that refuses the client, and a server
// of another protocol. The reply stays in *r on success, because Run takes the server's name and
// idle time from it.
int Session::Hello(const std::string& path, Reply* r) {
  int rc = Ask("VERSION", r);
  if (rc != 1) {
    Error("no running boards: " + path + " does not answer");
    return kExitNoBoards;
  }
  // A server that cannot take this client says so at once and closes.
  if (r->kind == Reply::Kind::Err && r->errCode == static_cast<int>(linesim::ErrCode::Unavailable)) {
    Error("the boards refused the connection: " + r->message);
    return kExitNoBoards;
  }
  if (r->kind != Reply::Kind::Ok || r->fields["proto"] != std::to_string(linesim::kProtocolVersion)) {
    Error("the boards speak line protocol " + (r->fields.count("proto") ? r->fields["proto"] : std::string("?")) +
          ", this tool speaks " + std::to_string(linesim::kProtocolVersion));
    return kExitRejected;
  }
  return kExitOk;
}

// Works only while no other request is open, since ReadReply takes the next OK or ERR as the
// answer. That holds before the call loop starts; inside the loop, Send and awaiting_ are used
// instead.
int Session::Ask(const std::string& line, Reply* reply) {
  // A server that refuses this client has sent why and closed: that line
  // is still read when the request can no longer be sent.
  Send(line);
  return ReadReply(reply);
}

// Returns 1 with an OK or ERR in *reply, -2 for a line that cannot be parsed, or else what
// ReadLine returned. An ERR still counts as 1, so callers must look at the kind as well.
int Session::ReadReply(Reply* reply) {
  std::string got;
  for (;;) {
    int rc = conn_->ReadLine(&got, kReplyWaitMs);
    if (rc != 1) return rc;
    if (!linesim::ParseReply(got, reply)) return -2;
    if (reply->kind == Reply::Kind::Ok || reply->kind == Reply::Kind::Err) return 1;
    // No call is placed yet, so no event can come; anything else is ignored.
  }
}

// An END event settles the call; any other event updates the stage used in time-out messages and
// prints progress.
void Session::OnEvent(Call& c, const Reply& r) {
  auto field = [&](const char* k) {
    auto it = r.fields.find(k);
    return it == r.fields.end() ? std::string() : it->second;
  };
  if (r.kind == Reply::Kind::End) {
    c.state = State::Done;
    std::string result = field("result");
    std::string reason = field("reason");
    // Only the exact word "completed" counts as success. Any other result is kept as text with its
    // reason, so result=failed with reason=busy becomes "failed: busy".
    c.completed = result == "completed";
    if (result == "unanswered")
      c.result = "unanswered: the caller gave up after " + std::to_string(c.plan->call.rings) + " rings";
    else
      c.result = result + (reason.empty() ? "" : ": " + reason);
    Print(c, c.result, true);
    return;
  }
  const std::string& e = r.event;
  // The stage is set apart from the printing below, so that a time-out message is right under
  // --quiet too. Events not named here, and a hang-up by the answering side, leave the stage as it
  // was.
  if (e == "ringing") c.stage = "ringing, not answered yet";
  else if (e == "answered") c.stage = "answered";
  else if (e == "talking") c.stage = "answered, caller talking";
  else if (e == "silent") c.stage = "answered, caller silent on the line";
  else if (e == "hungup" && field("by") == "caller") c.stage = "the caller hung up, the line is still off hook";
  // An event with no wording of its own is printed under its raw name by the last branch, rather
  // than dropped.
  if (e == "ringing") Print(c, "ringing (" + field("ring") + " of " + std::to_string(c.plan->call.rings) + ")");
  else if (e == "answered") Print(c, "answered");
  else if (e == "greeting_heard") Print(c, "caller heard the greeting (" + field("sound_ms") + " ms of sound)");
  else if (e == "talking") Print(c, "caller talking");
  else if (e == "silent") Print(c, "caller fell silent");
  else if (e == "hungup") Print(c, field("by") == "caller" ? "caller hung up (busy tone on the line)" : "answering side hung up");
  else if (e == "saved") Print(c, "what the caller heard saved to " + field("path") + " (" + field("heard_ms") + " ms)");
  else Print(c, e);
}

// Sorts a line from the boards: OK and ERR answer the oldest open request, anything else is an
// event for the call whose number it carries.
void Session::OnLine(const std::string& line) {
  Reply r;
  if (!linesim::ParseReply(line, &r)) {
    Error("unexpected line from the boards: " + line);
    return;
  }
  if (r.kind == Reply::Kind::Ok || r.kind == Reply::Kind::Err) {
    // With no request open, an ERR is taken as the server's parting message. The loop is not ended
    // here; Run notices the loss when a later read or send fails.
    if (awaiting_.empty()) {
      if (r.kind == Reply::Kind::Err) Error("the boards closed the connection: " + r.message);
      else Error("unexpected reply from the boards: " + line);
      return;
    }
    // The entry is removed before any of the returns below, so one reply always uses up one entry
    // and later replies stay matched.
    int idx = awaiting_.front();
    awaiting_.pop_front();
    if (idx == kAwaitPing) return;
    // NoSuchCall is expected and not reported: the call may have ended by itself while the HANGUP
    // was on its way.
    if (idx == kAwaitHangup) {
      if (r.kind == Reply::Kind::Err && r.errCode != static_cast<int>(linesim::ErrCode::NoSuchCall))
        Error("hang-up refused: " + r.message);
      return;
    }
    Call& c = calls_[idx];
    // Reported through Error rather than Print, so a refusal goes to the error stream and shows
    // under --quiet.
    if (r.kind == Reply::Kind::Err) {
      c.state = State::Done;
      c.rejected = true;
      c.result = "rejected: " + r.message;
      Error("#" + std::to_string(c.index) + " port " + std::to_string(c.plan->call.port) + ": " + c.result);
      return;
    }
    auto it = r.fields.find("call");
    long long n = 0;
    if (it == r.fields.end() || !linesim::ParseDecimal(it->second, 1, 999999999999999LL, &n)) {
      Error("unexpected reply from the boards: " + line);
      c.state = State::Done;
      c.result = "failed: bad reply";
      return;
    }
    // From here events can find the call. The number must be in byNo_ before the next line is
    // handled, or the call's first events would be ignored as foreign.
    c.callNo = static_cast<std::uint64_t>(n);
    c.state = State::Placed;
    byNo_[c.callNo] = idx;
    Print(c, "calling (" + Describe(c.plan->call) + ")");
    if (hangingUp_) {  // placed while everything is being hung up
      Request h;
      h.verb = linesim::Verb::Hangup;
      h.callNo = c.callNo;
      if (Send(linesim::FormatRequest(h))) awaiting_.push_back(kAwaitHangup);
    }
    return;
  }
  // Uses find, not [], which would add an entry of index 0 for an unknown number and hand later
  // events of a foreign call to the first call.
  auto it = byNo_.find(r.callNo);
  if (it == byNo_.end()) return;  // not one of ours
  OnEvent(calls_[it->second], r);
}

// "22:15:03" (local time), `ago` ms before now.
std::string ClockTimeAgo(long long ago) {
  // The steady clock used elsewhere has no calendar time, so the moment is counted back from this
  // machine's system clock.
  const auto when = std::chrono::system_clock::now() - std::chrono::milliseconds(ago);
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  // This gives 19 characters, the width of the Since column in Status.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
  return text;
}

// Asks for one port at a time and prints only after the last answer, so a failure midway leaves no
// partial table on the output.
int Session::Status(const std::string& path, const std::string& server, long long ports, long long boards) {
  std::ostringstream table;
  table << ports << " ports on " << boards << (boards == 1 ? " board" : " boards") << ", " << server << " on "
        << path << "\n";
  table << "Port  Kind  Usable  State    Since                For (s)  Why not\n";
  for (long long port = 1; port <= ports; ++port) {
    Request req;
    req.verb = linesim::Verb::Status;
    req.port = static_cast<int>(port);
    Reply r;
    if (Ask(linesim::FormatRequest(req), &r) != 1) {
      Error("no running boards: the connection to " + path + " was lost");
      return kExitNoBoards;
    }
    if (r.kind != Reply::Kind::Ok) {
      // Unavailable means that the boards as a whole are gone, hence kExitNoBoards; any other
      // refusal concerns this port and gives kExitRejected.
      if (r.errCode == static_cast<int>(linesim::ErrCode::Unavailable)) {
        Error("no running boards: " + r.message);
        return kExitNoBoards;
      }
      Error("port " + std::to_string(port) + ": " + r.message);
      return kExitRejected;
    }
    long long forMs = 0;
    linesim::ParseDecimal(r.fields["for_ms"], 0, 1LL << 62, &forMs);
    char line[256];
    // The widths match the heading above. A for_ms of 90500 shows as 90.5. The reason is appended
    // outside this buffer, so its length is not cut by it.
    std::snprintf(line, sizeof line, "%4lld  %-4s  %-6s  %-7s  %-19s  %7.1f", port, r.fields["kind"].c_str(),
                  r.fields["usable"].c_str(), r.fields["state"].c_str(), ClockTimeAgo(forMs).c_str(),
                  static_cast<double>(forMs) / 1000.0);
    table << line;
    if (r.fields.count("reason")) table << "  " << r.fields["reason"];
    table << "\n";
  }
  out_ << table.str() << std::flush;
  return kExitOk;
}

// Closes what can be closed now. Waiting calls are dropped unsent and Placed ones get a HANGUP,
// but they become Done only with their END event. A Sent call has no number yet, so it is left to
// OnLine, which hangs it up when its reply comes.
void Session::HangUpAll() {
  hangingUp_ = true;
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    Call& c = calls_[i];
    if (c.state == State::Waiting) {
      c.state = State::Done;
      c.result = "not placed";
    } else if (c.state == State::Placed) {
      Request h;
      h.verb = linesim::Verb::Hangup;
      h.callNo = c.callNo;
      if (Send(linesim::FormatRequest(h))) awaiting_.push_back(kAwaitHangup);
    }
  }
}

// Goes from local checks to the connection, VERSION, PORTS and the CHECKs before any call is
// placed, so a scenario with a bad line does not leave half its calls running. Then the loop sends
// calls at their offsets and reads lines until every call is Done, the grace time ends or the
// connection is lost. Returns the exit status.
int Session::Run() {
  // Files first: a call that cannot work is refused before anything happens.
  for (const CallSpec& s : o_.calls) {
    linesim::ProtocolError pe;
    if (!linesim::CheckCallPaths(s.call, &pe)) {
      Error(s.origin + ": " + pe.message);
      return kExitUsage;
    }
  }

  std::string path = o_.socketPath.empty() ? linesim::ClientSocketPath(linesim::DefaultSocketPath()) : o_.socketPath;
  std::string why;
  int connErr = 0;
  conn_ = LineConnection::Connect(path, &why, &connErr);
  if (!conn_) {
    Error("no running boards: cannot connect to " + why +
          "\n  (start PrjPelmora on the simulated boards and start its library, or give --socket PATH)");
    return kExitNoBoards;
  }

  Reply r;
  int rc = Hello(path, &r);
  if (rc != kExitOk) return rc;
  const std::string server = ServedBy(r);
  long long idleMs = 0;
  // Idle times of 30000 and 90000 ms give a PING after 10000 and 20000 ms, the second being
  // capped. The floor of 1 keeps an idle time below 3 ms from giving an interval of 0, which would
  // send a PING on every turn.
  if (r.fields.count("idle_ms") && linesim::ParseDecimal(r.fields["idle_ms"], 1, 86400000LL, &idleMs))
    keepAliveMs_ = std::min<long long>(kKeepAliveMs, std::max<long long>(1, idleMs / 3));
  rc = Ask("PORTS", &r);
  if (rc != 1 || r.kind != Reply::Kind::Ok) {
    Error("no running boards: " + path + " does not report its ports");
    return kExitNoBoards;
  }
  long long ports = 0, boards = 0;
  linesim::ParseDecimal(r.fields["ports"], 0, 1000000, &ports);
  linesim::ParseDecimal(r.fields["boards"], 0, 1000000, &boards);
  if (ports <= 0) {
    Error("no running boards: the library of the boards is not started");
    return kExitNoBoards;
  }
  if (o_.mode == Options::Mode::Ports) {
    out_ << ports << " ports on " << boards << (boards == 1 ? " board" : " boards") << std::endl;
    out_ << server << " on " << path << std::endl;
    return kExitOk;
  }
  if (o_.mode == Options::Mode::Status) return Status(path, server, ports, boards);

  // Every call is checked by the boards before the first one is placed.
  // The CHECKs go out together (up to a port the boards do not have) and
  // their replies are read in order: the first refusal is told, as if they
  // had been sent one by one.
  std::size_t checks = 0;
  while (checks < o_.calls.size() && o_.calls[checks].call.port <= ports) ++checks;
  std::string batch;
  // Only calls before the first one with a port beyond the last are checked. With 8 ports and
  // calls to ports 3, 9 and 2, one CHECK goes out; if it passes, port 9 is reported below and port
  // 2 is never looked at.
  for (std::size_t i = 0; i < checks; ++i) {
    Request req;
    req.verb = linesim::Verb::Check;
    req.call = o_.calls[i].call;
    batch += linesim::FormatRequest(req) + "\n";
  }
  if (!batch.empty()) {
    lastSent_ = Clock::now();
    conn_->SendRaw(batch);  // a refusal that closed is still read below
  }
  // All CHECK replies must be read before the loop starts, because they have no entries in
  // awaiting_ and would otherwise be taken as answers to the first CALLs.
  for (std::size_t i = 0; i < checks; ++i) {
    rc = ReadReply(&r);
    if (rc != 1) {
      Error("no running boards: the connection to " + path + " was lost");
      return kExitNoBoards;
    }
    if (r.kind == Reply::Kind::Err) {
      Error(o_.calls[i].origin + ": rejected by the boards: " + r.message);
      return kExitRejected;
    }
  }
  if (checks < o_.calls.size()) {
    const CallSpec& s = o_.calls[checks];
    Error(s.origin + ": port " + std::to_string(s.call.port) + " does not exist (the boards have ports 1 to " +
          std::to_string(ports) + ")");
    return kExitRejected;
  }

  // calls_ is filled completely here and not resized later; awaiting_, byNo_ and order all hold
  // indexes into it.
  for (std::size_t i = 0; i < o_.calls.size(); ++i) {
    Call c;
    c.plan = &o_.calls[i];
    c.index = static_cast<int>(i) + 1;
    calls_.push_back(c);
  }
  // The sending order is kept apart so that calls_ stays in the order given, which the printed
  // numbers follow. The sort is stable: offsets 500, 0 and 500 give the order 1, 0, 2, so calls
  // due together go out as listed.
  std::vector<int> order(calls_.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return calls_[a].plan->atMs < calls_[b].plan->atMs; });
  std::size_t nextToSend = 0;

  start_ = Clock::now();
  const int timeoutS = TimeoutS(o_);
  const bool limited = timeoutS > 0;
  // Without a limit this equals start_ and means nothing; it is used only together with limited.
  const auto deadline = start_ + std::chrono::seconds(timeoutS);
  bool hungUp = false;
  Clock::time_point graceEnd{};
  bool timedOut = false, interrupted = false;

  auto allDone = [&] {
    return std::all_of(calls_.begin(), calls_.end(), [](const Call& c) { return c.state == State::Done; });
  };

  while (!allDone()) {
    auto now = Clock::now();
    // Entered at most once, as hungUp is set below. If an interrupt and the deadline fall
    // together, the interrupt is the one reported.
    if (!hungUp && (gInterrupted || (limited && now >= deadline))) {
      if (gInterrupted) {
        interrupted = true;
        Error("interrupted: hanging up");
      } else {
        timedOut = true;
        for (const Call& c : calls_)
          if (c.state == State::Placed)
            Error("timed out after " + std::to_string(timeoutS) + " s: call #" + std::to_string(c.index) +
                  " on port " + std::to_string(c.plan->call.port) + " (call=" + std::to_string(c.callNo) +
                  ") is still open: " + c.stage);
        Error("timed out after " + std::to_string(timeoutS) + " s: hanging up");
      }
      HangUpAll();
      hungUp = true;
      // The loop condition is tested again right after this, so when no call was sent yet the run
      // ends without waiting for the grace time.
      graceEnd = now + std::chrono::milliseconds(kHangupGraceMs);
      continue;
    }
    // Calls still open at this point are reported after the loop as having no end.
    if (hungUp && now >= graceEnd) break;

    // Also covers the time after a hang-up. The PING is queued before the CALLs that this turn may
    // send, matching the order on the wire.
    if (Clock::now() - lastSent_ >= std::chrono::milliseconds(keepAliveMs_)) {
      if (!Send("PING")) {
        lost_ = true;
        break;
      }
      awaiting_.push_back(kAwaitPing);
    }

    // Calls that are due, sent together (the boards answer them in order).
    std::string due;
    std::vector<int> dueCalls;
    while (!hungUp && nextToSend < order.size()) {
      Call& c = calls_[order[nextToSend]];
      // The order is sorted by offset, so the first call not yet due ends the search.
      if (start_ + std::chrono::milliseconds(c.plan->atMs) > now) break;
      Request req;
      req.verb = linesim::Verb::Call;
      req.call = c.plan->call;
      due += linesim::FormatRequest(req) + "\n";
      dueCalls.push_back(order[nextToSend]);
      ++nextToSend;
    }
    if (!dueCalls.empty()) {
      lastSent_ = Clock::now();
      // States and queue entries change only after the whole batch is sent. On failure the calls
      // stay Waiting and are reported as failed after the loop.
      if (!conn_->SendRaw(due)) {
        lost_ = true;
        break;
      }
      for (int i : dueCalls) {
        calls_[i].state = State::Sent;
        awaiting_.push_back(i);
      }
    }
    if (lost_) break;

    // Wait for a line, the next start or the deadline.
    Clock::time_point wake = Clock::time_point::max();
    if (!hungUp && nextToSend < order.size())
      wake = start_ + std::chrono::milliseconds(calls_[order[nextToSend]].plan->atMs);
    if (!hungUp && limited) wake = std::min(wake, deadline);
    if (hungUp) wake = std::min(wake, graceEnd);
    // The keep-alive always bounds the wait, even with no limit and no call left to start.
    wake = std::min(wake, lastSent_ + std::chrono::milliseconds(keepAliveMs_));
    int waitMs = -1;
    if (wake != Clock::time_point::max()) {
      // The cast cuts off fractions, so 1 is added to avoid waking just early and spinning: 4.6 ms
      // left gives a wait of 5. The wait is held between 0 and 1000 ms, so an interrupt is noticed
      // within about a second.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(wake - Clock::now()).count() + 1;
      waitMs = static_cast<int>(std::max<long long>(0, std::min<long long>(left, 1000)));
    } else {
      waitMs = 1000;  // to notice an interrupt
    }
    std::string line;
    rc = conn_->ReadLine(&line, waitMs);
    if (rc == -1) {
      lost_ = true;
      break;
    }
    if (rc == 1) {
      // Lines that have already arrived are handled in the same turn, so a burst of events does
      // not go through the timing steps once per line.
      OnLine(line);
      while (conn_->HasLine() && conn_->ReadLine(&line, 0) == 1) OnLine(line);
    }
  }

  if (lost_) Error("the connection to the boards was lost");
  int placed = 0, completed = 0, rejected = 0;
  for (Call& c : calls_) {
    // Reached after a lost connection or an expired grace time. These ends are printed even under
    // --quiet, as END events are.
    if (c.state != State::Done) {
      c.state = State::Done;
      c.result = lost_ ? "failed: the connection to the boards was lost" : "failed: no end reported";
      Print(c, c.result, true);
    }
    if (c.rejected) ++rejected;
    else if (c.callNo) ++placed;
    if (c.completed) ++completed;
  }
  // Calls that were neither completed nor rejected make up the rest: of 4 calls with 2 completed
  // and 1 rejected, 1 is not completed. A single call gets no summary.
  if (calls_.size() > 1)
    out_ << calls_.size() << " calls: " << completed << " completed, " << rejected << " rejected, "
         << (calls_.size() - completed - rejected) << " not completed" << std::endl;
  // The order matters: one rejected call decides the status even if the others completed. A
  // time-out or interrupt prevents kExitOk even when every call completed. A connection lost
  // before any call got its number counts as having no boards.
  if (rejected) return kExitRejected;
  if (completed == static_cast<int>(calls_.size()) && !timedOut && !interrupted) return kExitOk;
  if (lost_ && placed == 0) return kExitNoBoards;
  return kExitCallFailed;
}

// Which program serves the line channel, if any; nothing here is an error.
void Session::ReportServer() {
  std::string path = o_.socketPath.empty() ? linesim::ClientSocketPath(linesim::DefaultSocketPath()) : o_.socketPath;
  std::string why;
  conn_ = LineConnection::Connect(path, &why);
  if (!conn_) {
    out_ << "line channel " << path << ": no running boards (" << why << ")" << std::endl;
    return;
  }
  Reply r;
  // Uses Ask rather than Hello, so a server of another protocol version is described instead of
  // being turned down.
  int rc = Ask("VERSION", &r);
  if (rc != 1) {
    out_ << "line channel " << path << ": does not answer" << std::endl;
  } else if (r.kind != Reply::Kind::Ok) {
    out_ << "line channel " << path << ": refused: " << r.message << std::endl;
  } else {
    // A server that sends no revision is shown as revision 1, in line with the wording in
    // ServedBy.
    std::string revision = r.fields.count("revision") ? r.fields["revision"] : std::string("1");
    out_ << "line channel " << path << ": " << ServedBy(r) << ", version " << r.fields["server"]
         << ", line protocol " << r.fields["proto"] << " revision " << revision << std::endl;
  }
}

}  // namespace

// Only sets the flag. The hang-up is done by the loop in Run, so the connection is used from one
// place; an interrupt during the checks takes effect once the loop starts.
void RequestInterrupt() { gInterrupted = true; }

void ReportServer(const Options& options, std::ostream& out, std::ostream& err) {
  Session s(options, out, err);
  s.ReportServer();
}

// Each run gets a fresh Session and with it its own connection and queues; only the interrupt flag
// is shared between runs.
int Run(const Options& options, std::ostream& out, std::ostream& err) {
  Session s(options, out, err);
  return s.Run();
}

}  // namespace norvakline
