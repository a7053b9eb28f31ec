// The line channel on real simulated boards: calls placed through the socket
// ring a port of a board, which this test answers and hangs up as the
// answering program would.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "control/board/board.h"
#include "control/board/onmessage.h"
#include "control/dsp/audioformat.h"
#include "control/dsp/tonegen.h"
#include "control/lines/sim/exchange.h"
#include "control/media/audiofile.h"
#include "control/media/messagestore.h"
#include "control/media/wavwriter.h"
#include "control/linesim/client.h"
#include "control/linesim/exchange_backend.h"
#include "control/linesim/protocol.h"
#include "control/linesim/server.h"

namespace linesim {
namespace {

namespace fs = std::filesystem;

// Collects the boards' events for the test thread.
class Outlet final : public norvakctl::EventOutlet {
 public:
  void Post(std::vector<norvakctl::BoardEvent>&& batch) override {
    std::lock_guard<std::mutex> l(mu_);
    for (auto& e : batch) events_.push_back(e);
    cv_.notify_all();
  }
  void WaitDelivered(const std::atomic<bool>&) override {}
  void Wake() override {}
  // Waits for an event of kind ev on port.
  bool Wait(norvak::Ev ev, int port, int ms = 10000) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::milliseconds(ms), [&] {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (it->ev == ev && it->port == port) {
          events_.erase(events_.begin(), it + 1);
          return true;
        }
      }
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<norvakctl::BoardEvent> events_;
};

// Makes a temporary directory from `pattern` (ending in XXXXXX) with the
// boards' data directory in it, data/ with the shipped cp_default.cfg; empty
// when it cannot.
std::string MakeBoardsDir(std::string pattern) {
  if (!mkdtemp(pattern.data())) return "";
  fs::create_directories(pattern + "/data");
  fs::copy_file(LINESIM_CP_DEFAULT_CFG, pattern + "/data/cp_default.cfg");
  return pattern;
}

class ExchangeChannel : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeBoardsDir("/tmp/linesim-exchange-XXXXXX");
    ASSERT_FALSE(dir_.empty());
    norvakctl::BoardConfig cfg;
    cfg.boards = 1;
    cfg.portsPerBoard = 2;
    cfg.timeScale = 50.0;
    cfg.busyDelayMs = 100;
    Configure(cfg);
    outlet_ = std::make_shared<Outlet>();
    board_ = std::make_shared<norvakctl::Board>(cfg, dir_ + "/data", outlet_);
    std::string err;
    ASSERT_TRUE(board_->Start(&err)) << err;
    backend_ = std::make_unique<ExchangeLineBackend>(norvakctl::ExchangeOf(board_));
    server_ = StartLineServer(*backend_, dir_ + "/run/line.sock", &err);
    ASSERT_TRUE(server_) << err;
    conn_ = LineConnection::Connect(server_->SocketPath(), &err);
    ASSERT_TRUE(conn_) << err;
  }
  void TearDown() override {
    conn_.reset();
    server_.reset();
    backend_.reset();
    if (board_) board_->Shutdown();
    board_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  virtual void Configure(norvakctl::BoardConfig&) {}
  std::string Read() {
    std::string line;
    return conn_->ReadLine(&line, 20000) == 1 ? line : "<none>";
  }
  // Reads until a line that starts with prefix; returns it, or "<none>".
  std::string ReadUntil(const std::string& prefix, std::vector<std::string>* seen = nullptr) {
    for (;;) {
      std::string line = Read();
      if (seen) seen->push_back(line);
      if (line == "<none>" || line.rfind(prefix, 0) == 0) return line;
    }
  }

  std::string dir_;
  std::shared_ptr<Outlet> outlet_;
  std::shared_ptr<norvakctl::Board> board_;
  std::unique_ptr<ExchangeLineBackend> backend_;
  std::unique_ptr<LineServer> server_;
  std::unique_ptr<LineConnection> conn_;
};

TEST_F(ExchangeChannel, PortsOfTheBoards) {
  ASSERT_TRUE(conn_->SendLine("PORTS"));
  EXPECT_EQ(Read(), "OK ports=2 boards=1");
  ASSERT_TRUE(conn_->SendLine("CALL port=3"));
  EXPECT_EQ(Read().rfind("ERR 406 ", 0), 0u);
}

TEST_F(ExchangeChannel, AnsweredCallerHangsUpAndTheGreetingIsSaved) {
  std::string heard = dir_ + "/heard.wav";
  ASSERT_TRUE(conn_->SendLine("CALL port=2 rings=3 audio=speech start=answer talk_ms=1000 end=hangup save=" + heard));
  ASSERT_EQ(Read(), "OK call=1");
  EXPECT_EQ(Read(), "EVENT call=1 ringing ring=1");
  ASSERT_TRUE(outlet_->Wait(norvak::Ev::OnRingDetected, 2));
  ASSERT_EQ(board_->Pickup(2, 0), 0);
  std::vector<std::string> seen;
  EXPECT_EQ(ReadUntil("EVENT call=1 hungup", &seen), "EVENT call=1 hungup by=caller");
  EXPECT_NE(std::find(seen.begin(), seen.end(), "EVENT call=1 answered"), seen.end());
  EXPECT_NE(std::find(seen.begin(), seen.end(), "EVENT call=1 talking"), seen.end());
  ASSERT_EQ(board_->Hangup(2), 0);
  EXPECT_EQ(Read(), "EVENT call=1 hungup by=machine");
  std::string saved = Read();
  EXPECT_EQ(saved.rfind("EVENT call=1 saved path=" + heard + " heard_ms=", 0), 0u) << saved;
  EXPECT_EQ(Read(), "END call=1 result=completed");
  struct stat st {};
  ASSERT_EQ(stat(heard.c_str(), &st), 0);
  EXPECT_GE(st.st_size, 44);
}

// STATUS follows a port through a call: idle, ringing, in a call, idle
// again, each since the change (media time, here 50 times real time), with
// the kind of its line.
TEST_F(ExchangeChannel, StatusFollowsThePortThroughACall) {
  std::string error;
  auto monitor = LineConnection::Connect(server_->SocketPath(), &error);  // gets no call's events
  ASSERT_TRUE(monitor) << error;
  auto status = [&](int port) {
    EXPECT_TRUE(monitor->SendLine("STATUS port=" + std::to_string(port)));
    Reply r;
    std::string line;
    EXPECT_EQ(monitor->ReadLine(&line, 20000), 1);
    EXPECT_TRUE(ParseReply(line, &r)) << line;
    EXPECT_EQ(r.kind, Reply::Kind::Ok) << line;
    EXPECT_EQ(r.fields["port"], std::to_string(port)) << line;
    EXPECT_EQ(r.fields["kind"], "sim") << line;
    EXPECT_EQ(r.fields["usable"], "yes") << line;
    EXPECT_EQ(r.fields.count("reason"), 0u) << line;
    long long forMs = -1;
    EXPECT_TRUE(ParseDecimal(r.fields["for_ms"], 0, 1LL << 40, &forMs)) << line;
    return std::make_pair(r.fields["state"], forMs);
  };
  auto idle = status(1);
  EXPECT_EQ(idle.first, "idle");
  ASSERT_TRUE(conn_->SendLine("CALL port=1 rings=3 audio=speech start=answer talk_ms=1000 end=hangup"));
  ASSERT_EQ(Read(), "OK call=1");
  ASSERT_TRUE(outlet_->Wait(norvak::Ev::OnRingDetected, 1));
  EXPECT_EQ(status(1).first, "ringing");
  EXPECT_EQ(status(2).first, "idle");
  ASSERT_EQ(board_->Pickup(1, 0), 0);
  ASSERT_EQ(ReadUntil("EVENT call=1 answered"), "EVENT call=1 answered");
  const auto answered = status(1);
  EXPECT_EQ(answered.first, "call");
  ASSERT_EQ(ReadUntil("EVENT call=1 hungup"), "EVENT call=1 hungup by=caller");
  const auto later = status(1);
  EXPECT_EQ(later.first, "call");  // off hook until the machine hangs up
  EXPECT_GT(later.second, answered.second - 1);  // the same call since it rang
  ASSERT_EQ(board_->Hangup(1), 0);
  ASSERT_EQ(ReadUntil("END call=1"), "END call=1 result=completed");
  const int64_t before = board_->MediaMs();
  std::pair<std::string, long long> after;
  for (int i = 0; i < 500 && (after = status(1)).first != "idle"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(after.first, "idle");
  EXPECT_LE(after.second, board_->MediaMs() - before + 1000);  // idle since the hang-up, not since the start
  // Ports that do not exist, and a board that stopped.
  std::string line;
  ASSERT_TRUE(monitor->SendLine("STATUS port=3"));
  ASSERT_EQ(monitor->ReadLine(&line, 20000), 1);
  EXPECT_EQ(line.rfind("ERR 406 ", 0), 0u) << line;
  board_->Shutdown();
  ASSERT_TRUE(monitor->SendLine("STATUS port=1"));
  ASSERT_EQ(monitor->ReadLine(&line, 20000), 1);
  EXPECT_EQ(line.rfind("ERR 503 ", 0), 0u) << line;
}

// The caller that a call names (from=) is the line's caller: the port's
// recording keeps it in its strings; a call without one records none.
TEST_F(ExchangeChannel, TheCallersNumberGoesIntoTheMessage) {
  const struct {
    const char* from;  // encoded, as on the wire; empty: not given
    const char* caller;
  } cases[] = {{"1133334444", "1133334444"}, {"Ana%20Souza%20%3C1133334444%3E", "Ana Souza <1133334444>"}, {"", ""}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    const std::string no = std::to_string(++n);
    ASSERT_TRUE(conn_->SendLine(std::string("CALL port=1 rings=3 audio=speech start=answer end=talk") +
                                (*c.from ? std::string(" from=") + c.from : std::string())));
    ASSERT_EQ(Read(), "OK call=" + no);
    ASSERT_TRUE(outlet_->Wait(norvak::Ev::OnRingDetected, 1));
    ASSERT_EQ(board_->Pickup(1, 0), 0);
    const std::string message = dir_ + "/gravacao" + no + ".wav";
    ASSERT_EQ(board_->RecordFile(1, message, dir_ + "/arquivo"), 0);
    ASSERT_TRUE(outlet_->Wait(norvak::Ev::OnRecording, 1));
    ASSERT_EQ(board_->StopRecordFile(1), 0);
    ASSERT_EQ(board_->Hangup(1), 0);
    EXPECT_EQ(ReadUntil("END call=" + no), "END call=" + no + " result=completed");
    norvakctl::MessageTags tags;
    ASSERT_TRUE(norvakctl::ReadMessageTags(message, &tags));
    EXPECT_EQ(tags.port, 1);
    EXPECT_EQ(tags.caller, c.caller);
  }
}

// The callers' speech voices asked for by many threads at once (as the
// channel's voice threads and the calls of a burst ask for them): each seed's
// loop is made once, is the speech of its seed, and the seeds' loops differ.
TEST(SpeechVoices, MadeAtOnceOnManyThreadsEachSeedOnceAndItsOwn) {
  constexpr int kSeeds = 6, kThreadsPerSeed = 3;
  const double level = norvakctl::CallerScript{}.speechLevelDbfs + 1.5;  // loops no other test made
  std::vector<std::shared_ptr<const std::vector<std::int16_t>>> got(kSeeds * kThreadsPerSeed);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSeeds * kThreadsPerSeed; ++i)
    threads.emplace_back([&, i] { got[i] = norvakctl::SpeechLoop(static_cast<std::uint32_t>(i % kSeeds + 1), level); });
  for (auto& t : threads) t.join();
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    const auto& loop = got[static_cast<std::size_t>(seed - 1)];
    ASSERT_TRUE(loop);
    for (int k = 1; k < kThreadsPerSeed; ++k) {
      EXPECT_EQ(got[static_cast<std::size_t>(seed - 1 + k * kSeeds)], loop);
    }
    norvakctl::SpeechLikeGenerator alone(level, static_cast<std::uint32_t>(seed));
    EXPECT_TRUE(*loop == alone.Take(loop->size()));
    if (seed > 1) {
      EXPECT_FALSE(*loop == *got[0]);
    }
  }
}

// Calls that come right after the channel starts (its voices still being
// made) carry their callers' speech: the two ports record two different
// voices, neither of them silent.
TEST_F(ExchangeChannel, CallsRightAfterTheStartCarryDistinctSpeech) {
  server_.reset();
  backend_.reset();
  backend_ = std::make_unique<ExchangeLineBackend>(norvakctl::ExchangeOf(board_));
  std::string err;
  server_ = StartLineServer(*backend_, dir_ + "/run/line2.sock", &err);
  ASSERT_TRUE(server_) << err;
  conn_ = LineConnection::Connect(server_->SocketPath(), &err);
  ASSERT_TRUE(conn_) << err;
  ASSERT_TRUE(conn_->SendRaw("CALL port=1 rings=3 audio=speech start=answer end=talk\n"
                             "CALL port=2 rings=3 audio=speech start=answer end=talk\n"));
  ASSERT_EQ(Read(), "OK call=1");
  std::vector<std::vector<std::int16_t>> said;
  for (int port = 1; port <= 2; ++port) {
    ASSERT_TRUE(outlet_->Wait(norvak::Ev::OnRingDetected, port));
    ASSERT_EQ(board_->Pickup(port, 0), 0);
    ASSERT_EQ(board_->RecordFile(port, dir_ + "/said" + std::to_string(port) + ".wav", dir_ + "/arquivo"), 0);
  }
  for (int port = 1; port <= 2; ++port) {
    ASSERT_TRUE(outlet_->Wait(norvak::Ev::OnRecording, port));
    ASSERT_EQ(board_->StopRecordFile(port), 0);
    ASSERT_TRUE(outlet_->Wait(norvak::Ev::OnRecordStop, port));
    ASSERT_EQ(board_->Hangup(port), 0);
    std::vector<std::int16_t> samples;
    std::string error;
    ASSERT_TRUE(norvakctl::ReadAudioFile(dir_ + "/said" + std::to_string(port) + ".wav", &samples, &error)) << error;
    ASSERT_GE(samples.size(), static_cast<std::size_t>(norvakctl::kSampleRateHz));
    samples.resize(norvakctl::kSampleRateHz);
    EXPECT_NE(std::count(samples.begin(), samples.end(), std::int16_t{0}), static_cast<std::ptrdiff_t>(samples.size()))
        << "port " << port << " recorded silence";
    said.push_back(samples);
  }
  EXPECT_FALSE(said[0] == said[1]);
}

// A board with on_message: a program of the user's that records what it
// was given, run for the message of a call placed with from=.
class ExchangeOnMessage : public ExchangeChannel {
 protected:
  void Configure(norvakctl::BoardConfig& cfg) override {
    script_ = dir_ + "/record.sh";
    std::ofstream(script_) << "#!/bin/sh\n"
                              "{ echo \"arg=$2\"; env | grep '^NORVAK_MESSAGE_' | sort; } > \"$1.tmp\"\n"
                              "mv \"$1.tmp\" \"$1\"\n";
    fs::permissions(script_, fs::perms::owner_all);
    cfg.onMessage = {script_, dir_ + "/out"};
  }
  std::string script_;
};

TEST_F(ExchangeOnMessage, TheProgramRunsForTheMessageOfACallWithItsCaller) {
  ASSERT_TRUE(conn_->SendLine("CALL port=2 rings=3 audio=speech start=answer end=talk from=1133334444"));
  ASSERT_EQ(Read(), "OK call=1");
  ASSERT_TRUE(outlet_->Wait(norvak::Ev::OnRingDetected, 2));
  ASSERT_EQ(board_->Pickup(2, 0), 0);
  const std::string message = dir_ + "/gravacao.wav";
  ASSERT_EQ(board_->RecordFile(2, message, dir_ + "/arquivo"), 0);
  ASSERT_TRUE(outlet_->Wait(norvak::Ev::OnRecording, 2));
  ASSERT_TRUE(outlet_->Wait(norvak::Ev::OnRecording, 2));
  ASSERT_EQ(board_->Hangup(2), 0);  // the recording ends with the call
  ASSERT_TRUE(outlet_->Wait(norvak::Ev::OnRecordStop, 2));
  EXPECT_EQ(ReadUntil("END call=1"), "END call=1 result=completed");
  norvakctl::WaitForMessageNotifier();
  std::ifstream in(dir_ + "/out");
  std::map<std::string, std::string> kv;
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  norvakctl::MessageTags tags;
  ASSERT_TRUE(norvakctl::ReadMessageTags(message, &tags));
  const std::string archived = dir_ + "/arquivo/" + tags.archiveName;
  EXPECT_EQ(kv["arg"], archived);
  EXPECT_EQ(kv["NORVAK_MESSAGE_FILE"], archived);
  EXPECT_EQ(kv["NORVAK_MESSAGE_PORT"], "2");
  EXPECT_EQ(kv["NORVAK_MESSAGE_CALLER"], "1133334444");
  EXPECT_EQ(kv["NORVAK_MESSAGE_CONTENT"], "sound");
  EXPECT_GE(std::stoi(kv["NORVAK_MESSAGE_SECONDS"]), 2);
}

// discard_empty: a silent caller's message leaves the archive (and gets no
// program), a talking caller's stays; the message path keeps the last
// recording, and the next recording does not bring the discarded one back.
class ExchangeDiscardEmpty : public ExchangeOnMessage {
 protected:
  void Configure(norvakctl::BoardConfig& cfg) override {
    ExchangeOnMessage::Configure(cfg);
    cfg.discardEmpty = true;
  }
  // A call answered and recorded for two seconds; the recording's archive file.
  std::string CallAndRecord(const std::string& audio, int no) {
    EXPECT_TRUE(conn_->SendLine("CALL port=1 rings=3 start=answer end=talk audio=" + audio));
    EXPECT_EQ(Read(), "OK call=" + std::to_string(no));
    EXPECT_TRUE(outlet_->Wait(norvak::Ev::OnRingDetected, 1));
    EXPECT_EQ(board_->Pickup(1, 0), 0);
    EXPECT_EQ(board_->RecordFile(1, dir_ + "/gravacao.wav", dir_ + "/arquivo"), 0);
    EXPECT_TRUE(outlet_->Wait(norvak::Ev::OnRecording, 1));
    EXPECT_TRUE(outlet_->Wait(norvak::Ev::OnRecording, 1));
    EXPECT_EQ(board_->Hangup(1), 0);
    EXPECT_EQ(ReadUntil("END call=" + std::to_string(no)), "END call=" + std::to_string(no) + " result=completed");
    norvakctl::WaitForMessageNotifier();
    norvakctl::MessageTags tags;
    EXPECT_TRUE(norvakctl::ReadMessageTags(dir_ + "/gravacao.wav", &tags));
    return dir_ + "/arquivo/" + tags.archiveName;
  }
};

TEST_F(ExchangeDiscardEmpty, ASilentMessageLeavesTheArchiveOnly) {
  const std::string silent = CallAndRecord("silence", 1);
  EXPECT_FALSE(fs::exists(silent));
  EXPECT_FALSE(fs::exists(dir_ + "/out"));  // no program for it
  EXPECT_TRUE(fs::exists(dir_ + "/gravacao.wav"));  // still the last recording
  const std::string spoken = CallAndRecord("speech", 2);
  EXPECT_TRUE(fs::exists(spoken));
  EXPECT_TRUE(fs::exists(dir_ + "/out"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ + "/arquivo")) names.push_back(e.path().string());
  EXPECT_EQ(names, std::vector<std::string>{spoken});  // the silent one is not copied back
}

// CHECK refuses what CALL would refuse for the request alone, so that a set
// of calls is refused before any of them is placed.
TEST_F(ExchangeChannel, CheckRefusesWhatCallRefuses) {
  const std::string text = dir_ + "/text.wav", empty = dir_ + "/empty.wav", voice = dir_ + "/voice.wav";
  { std::ofstream(text) << "this is not a sound file\n"; }
  ASSERT_TRUE(norvakctl::WriteWavFile(empty, {}, nullptr));
  ASSERT_TRUE(norvakctl::WriteWavFile(voice, std::vector<std::int16_t>(800, 1000), nullptr));
  // 45 bytes: one sample at 705,768,192 Hz.
  const std::string absurd = dir_ + "/absurd-rate.wav";
  {
    const unsigned char bytes[] = {'R', 'I', 'F', 'F', 0x25, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                   0x10, 0, 0, 0, 1, 0, 1, 0, 0, 0x2b, 0x11, 0x2a, 0, 0x2b, 0x11, 0x2a,
                                   1, 0, 8, 0, 'd', 'a', 't', 'a', 1, 0, 0, 0, 0};
    static_assert(sizeof bytes == 45);
    std::ofstream(absurd, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  }
  const struct {
    std::string keys;
    std::string reply;  // start of CHECK's and CALL's reply
  } cases[] = {
      {"port=1 audio=file file=" + absurd, "ERR 407 "},
      {"port=1 audio=file file=" + text, "ERR 407 "},
      {"port=1 audio=file file=" + empty, "ERR 407 "},
      {"port=3 audio=speech", "ERR 406 "},
      {"port=1 audio=file file=" + voice, "OK "},
      {"port=2 audio=speech", "OK "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.keys);
    ASSERT_TRUE(conn_->SendLine("CHECK " + k.keys));
    const std::string checked = Read();
    EXPECT_EQ(checked.rfind(k.reply, 0), 0u) << checked;
    EXPECT_FALSE(board_->Status(1).line.callPresent);  // CHECK places nothing
    ASSERT_TRUE(conn_->SendLine("CALL " + k.keys));
    const std::string placed = Read();
    EXPECT_EQ(placed.rfind(k.reply, 0), 0u) << placed;
    if (checked.rfind("ERR ", 0) == 0) EXPECT_EQ(checked, placed);  // the same reason
    if (placed.rfind("OK call=", 0) == 0) {
      ASSERT_TRUE(conn_->SendLine("HANGUP " + placed.substr(3)));
      ReadUntil("END " + placed.substr(3));
    }
  }
}

// A caller's file of 1 GiB (sparse: its data reads as zeros) is checked and
// placed without decoding it whole: the process's memory does not grow by
// the file's size, and another client is answered meanwhile.
TEST_F(ExchangeChannel, HugeCallerFileIsStreamed) {
  const std::string huge = dir_ + "/huge.wav";
  const std::uint32_t gib = 1u << 30;
  {
    auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    std::ofstream(huge, std::ios::binary) << "RIFF" + le32(36 + gib) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                                                 le32(8000) + le32(16000) + le16(2) + le16(16) + "data" + le32(gib);
    ASSERT_EQ(truncate(huge.c_str(), 44 + static_cast<off_t>(gib)), 0);
  }
  auto peakMiB = [] {
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss / 1024;  // ru_maxrss is in KiB
  };
  const long before = peakMiB();
  std::string err;
  auto other = LineConnection::Connect(server_->SocketPath(), &err);
  ASSERT_TRUE(other) << err;
  ASSERT_TRUE(conn_->SendLine("CHECK port=1 audio=file file=" + huge));
  ASSERT_TRUE(conn_->SendLine("CALL port=1 audio=file file=" + huge + " end=talk"));
  ASSERT_TRUE(other->SendLine("PING"));
  std::string line;
  ASSERT_EQ(other->ReadLine(&line, 20000), 1);
  EXPECT_EQ(line, "OK pong");
  EXPECT_EQ(Read(), "OK valid");
  EXPECT_EQ(Read(), "OK call=1");
  EXPECT_LT(peakMiB() - before, 256) << "the caller's file was held in memory";
  ASSERT_TRUE(conn_->SendLine("HANGUP call=1"));
  EXPECT_EQ(ReadUntil("END call=1").rfind("END call=1 result=cancelled", 0), 0u);
}

TEST_F(ExchangeChannel, UnansweredAndWithdrawnCalls) {
  ASSERT_TRUE(conn_->SendLine("CALL port=1 rings=1 audio=silence"));
  ASSERT_EQ(Read(), "OK call=1");
  std::vector<std::string> seen;
  EXPECT_EQ(ReadUntil("END call=1", &seen), "END call=1 result=unanswered");
  ASSERT_TRUE(conn_->SendLine("CALL port=1 rings=5"));
  ASSERT_EQ(Read(), "OK call=2");
  ASSERT_TRUE(conn_->SendLine("CALL port=1 rings=5"));
  EXPECT_EQ(ReadUntil("ERR").rfind("ERR 409 ", 0), 0u);
  ASSERT_TRUE(conn_->SendLine("HANGUP call=2"));
  EXPECT_EQ(ReadUntil("OK"), "OK call=2");
  EXPECT_EQ(ReadUntil("END call=2").rfind("END call=2 result=cancelled", 0), 0u);
}

TEST_F(ExchangeChannel, ShutdownEndsTheCalls) {
  ASSERT_TRUE(conn_->SendLine("CALL port=1 rings=5"));
  ASSERT_EQ(Read(), "OK call=1");
  board_->Shutdown();
  EXPECT_EQ(ReadUntil("END call=1").rfind("END call=1 result=failed reason=", 0), 0u);
  ASSERT_TRUE(conn_->SendLine("PORTS"));
  EXPECT_EQ(ReadUntil("OK"), "OK ports=0 boards=0");
}

// Where the control serves the channel: $NORVAK_LINE_SOCKET when set, else
// the configured line_socket, else the default place.
TEST(SocketPathForBoardsTest, EnvironmentThenConfigurationThenDefault) {
  const char* saved = std::getenv(kSocketEnv);
  const std::string keep = saved ? saved : "";
  const struct {
    const char* env;  // null: unset
    std::string configured;
    std::string expected;  // empty: DefaultSocketPath()
  } cases[] = {
      {nullptr, "", ""},
      {"", "", ""},
      {nullptr, "/tmp/conf/line.sock", "/tmp/conf/line.sock"},
      {"", "/tmp/conf/line.sock", "/tmp/conf/line.sock"},
      {"/tmp/env/line.sock", "/tmp/conf/line.sock", "/tmp/env/line.sock"},
      {"/tmp/env/line.sock", "", "/tmp/env/line.sock"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.env ? k.env : "(unset)") + " / " + k.configured);
    if (k.env) ::setenv(kSocketEnv, k.env, 1);
    else ::unsetenv(kSocketEnv);
    norvakctl::BoardConfig cfg;
    cfg.lineSocket = k.configured;
    auto board = std::make_shared<norvakctl::Board>(cfg, "/nonexistent", std::make_shared<Outlet>());
    EXPECT_EQ(SocketPathForBoards(*norvakctl::ExchangeOf(board)), k.expected.empty() ? DefaultSocketPath() : k.expected);
  }
  if (saved) ::setenv(kSocketEnv, keep.c_str(), 1);
  else ::unsetenv(kSocketEnv);
}

// Line services beside boards of the test's own: their data in data/, the
// channel's socket in run/ of a temporary directory (removed after).
class LineServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeBoardsDir("/tmp/linesim-service-XXXXXX");
    ASSERT_FALSE(dir_.empty());
    sock_ = dir_ + "/run/line.sock";
  }
  void TearDown() override {
    if (board_) board_->Shutdown();
    board_.reset();
    if (!dir_.empty()) std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Starts one board of `ports` ports on the data, published to the services.
  void StartBoards(int ports) {
    norvakctl::BoardConfig cfg;
    cfg.boards = 1;
    cfg.portsPerBoard = ports;
    board_ = std::make_shared<norvakctl::Board>(cfg, dir_ + "/data", std::make_shared<Outlet>());
    std::string err;
    ASSERT_TRUE(board_->Start(&err)) << err;
    norvakctl::PublishBoards(board_);
  }

  std::string dir_, sock_;
  std::shared_ptr<norvakctl::Board> board_;
};

TEST_F(LineServiceTest, FollowsTheLibrary) {
  std::vector<std::string> errors;
  auto service = StartLineService(sock_, [&](const std::string& e) { errors.push_back(e); });
  EXPECT_EQ(service->SocketPath(), "");
  ASSERT_NO_FATAL_FAILURE(StartBoards(4));
  EXPECT_EQ(service->SocketPath(), sock_);
  std::string err;
  auto c = LineConnection::Connect(sock_, &err);
  ASSERT_TRUE(c) << err;
  ASSERT_TRUE(c->SendLine("PORTS"));
  std::string line;
  ASSERT_EQ(c->ReadLine(&line, 5000), 1);
  EXPECT_EQ(line, "OK ports=4 boards=1");
  board_->Shutdown();  // unpublishes: the channel closes
  EXPECT_EQ(service->SocketPath(), "");
  EXPECT_EQ(c->ReadLine(&line, 5000), -1);
  EXPECT_FALSE(LineConnection::Connect(sock_, &err));
  EXPECT_TRUE(errors.empty());
  service.reset();
}

// A second program (here: a second service in this process) finds the
// channel's lock held: it serves nothing and its note names the program
// that does.
TEST_F(LineServiceTest, SecondServiceNamesTheOneThatServes) {
  std::vector<std::string> first, second;
  auto one = StartLineService(sock_, [&](const std::string& e) { first.push_back(e); });
  auto two = StartLineService(sock_, [&](const std::string& e) { second.push_back(e); });
  ASSERT_NO_FATAL_FAILURE(StartBoards(2));
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  EXPECT_EQ(one->SocketPath(), sock_);
  EXPECT_EQ(two->SocketPath(), "");
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second, (std::vector<std::string>{"line channel not served: process " + std::to_string(getpid()) + " (" +
                                              exe + ") serves " + sock_}));
  board_->Shutdown();
  one.reset();
  two.reset();
}

}  // namespace
}  // namespace linesim
