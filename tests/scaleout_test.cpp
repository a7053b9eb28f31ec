// Many answering machines behind one number: the recipe of docs/scale-out
// (kamailio.cfg, dispatcher.list, each machine's norvak.conf) run as it is
// shipped, with the machines' addresses moved onto loopback, in a network
// namespace of the test's own.  Three "programs" - this executable run
// again with --program HOME, each hosting the control's boards on SIP lines
// with its own norvak.conf and instance name, answering every call and
// recording it into one shared archive folder - behind kamailio's
// dispatcher; callers of raw datagrams call the proxy.
//
// Checks, in one run:
//   - calls spread: six calls at once are answered two by each machine;
//   - a full machine fails over: with one machine's lines all busy, new
//     calls are answered by the others, and the full machine answers
//     OPTIONS 486 with Retry-After (so that the probing leaves it out);
//   - kill -9 of a machine: every new call is answered by the others (the
//     first ones after the INVITE timeout, the later ones at once); only
//     the call in progress on the killed machine is lost;
//   - the archive: every answered call's message once, its name and its
//     strings naming the machine that answered it; norvak-messages lists
//     them all with their machine.
// The waits are generous bounds, never timing assertions.
#include "control/board/board.h"
#include "control/board/config.h"
#include "control/lines/sip/tests/netns.h"
#include "control/lines/sip/tests/rawua.h"
#include "control/media/archive.h"
#include "control/media/messagestore.h"
#include "control/status.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvakctl::sip::test::RawCaller;
using norvakctl::sip::test::RawUdp;

namespace {

// ------------------------------------------------------------- a program

std::atomic<bool> gStop{false};

// The boards' events, for the program's loop.
class Events final : public norvakctl::EventOutlet {
public:
    void Post(std::vector<norvakctl::BoardEvent>&& batch) override
    {
        std::lock_guard lk(mu_);
        for (auto& e : batch)
            queue_.push_back(e);
    }
    void WaitDelivered(const std::atomic<bool>&) override {}
    void Wake() override {}
    std::deque<norvakctl::BoardEvent> Take()
    {
        std::lock_guard lk(mu_);
        std::deque<norvakctl::BoardEvent> taken;
        taken.swap(queue_);
        return taken;
    }

private:
    std::mutex mu_;
    std::deque<norvakctl::BoardEvent> queue_;
};

// An answering machine reduced to what the dispatcher sees: the boards of
// HOME/norvak.conf started; every ringing port answered at once, recorded
// into HOME/gravacao.wav (the archive as norvak.conf says) from the
// caller's ACK on, and hung up as soon as the caller has gone.  "ready" on
// standard output once it answers calls; SIGTERM ends it.
int RunProgram(const std::string& home)
{
    std::signal(SIGTERM, [](int) { gStop = true; });
    norvakctl::BoardConfig config;
    std::string error;
    if (!norvakctl::LoadBoardConfig(home + "/norvak.conf", &config, &error) ||
        !norvakctl::CheckArchiveSetting(config, &error)) {
        std::fprintf(stderr, "program: %s\n", error.c_str());
        return 2;
    }
    auto events = std::make_shared<Events>();
    auto board = std::make_shared<norvakctl::Board>(config, home, events);
    if (!board->Start(&error)) {
        std::fprintf(stderr, "program: the boards did not start: %s\n", error.c_str());
        return 2;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const std::string message = home + "/gravacao.wav";
    while (!gStop) {
        for (const auto& e : events->Take()) {
            int status = norvakctl::kOk;
            if (e.ev == norvak::Ev::OnRingDetected)
                status = board->Pickup(e.port, 0);
            else if (e.ev == norvak::Ev::OnAfterPickup)
                status = board->RecordFile(e.port, message, "");
            if (status != norvakctl::kOk)
                std::fprintf(stderr, "program: port %d: event %d: status %d\n", e.port, static_cast<int>(e.ev), status);
        }
        for (int port = 1; port <= board->PortCount(); ++port) {
            const norvakctl::PortStatus s = board->Status(port);
            if (s.offHook && s.line.farEndGone)
                board->Hangup(port);
        }
        std::this_thread::sleep_for(10ms);
    }
    board->Shutdown();
    return 0;
}

// --------------------------------------------------------------- the test

std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// text with every `from` replaced by `to`; the count in *n.
std::string Replace(std::string text, const std::string& from, const std::string& to, int* n = nullptr)
{
    int count = 0;
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size(), ++count)
        text.replace(at, from.size(), to);
    if (n)
        *n = count;
    return text;
}

constexpr int kProxyPort = 5060;
constexpr int kLinesPerMachine = 2;
const char* const kMachines[] = {"pelmora-a", "pelmora-b", "pelmora-c"};

// The loopback port of machine i (0, 1, 2) in place of 192.0.2.1{1,2,3}:5060.
int MachinePort(int i) { return 5071 + i; }

// One caller: INVITE through the proxy, then ACK and BYE of the dialog.
struct Caller {
    explicit Caller(int n)
        : ua("127.0.0.1", 6000 + n, 41000 + 2 * n, "127.0.0.1", kProxyPort)
    {
    }
    RawCaller ua;
    int status = 0;       // the INVITE's final answer
    std::string machine;  // the instance that answered it (by its Contact's port)
    double setupMs = 0;   // from the INVITE to its final answer

    // Sends the INVITE and waits for its final answer; a 2xx is acknowledged.
    void Call()
    {
        const auto sent = std::chrono::steady_clock::now();
        ua.Send(ua.Invite());
        const auto until = sent + 20s;
        std::string m;
        while (std::chrono::steady_clock::now() < until) {
            if (!ua.WaitFor("SIP/2.0", &m, 1000))
                continue;
            if (RawCaller::Header(m, "CSeq").find("INVITE") == std::string::npos || RawCaller::Status(m) < 200)
                continue;
            status = RawCaller::Status(m);
            setupMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count();
            break;
        }
        if (status == 200) {
            ua.Send(ua.Ack());
            for (int i = 0; i < 3; ++i)
                if (ua.remoteUri.find(":" + std::to_string(MachinePort(i))) != std::string::npos)
                    machine = kMachines[i];
        }
    }
    // The caller hangs up; the BYE's answer (0: none within the wait).
    int HangUp(int timeoutMs = 5000)
    {
        ua.Send(ua.Bye());
        std::string m;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < until)
            if (ua.WaitFor("SIP/2.0", &m, 500) && RawCaller::Header(m, "CSeq").find("BYE") != std::string::npos &&
                RawCaller::Status(m) >= 200)
                return RawCaller::Status(m);
        return 0;
    }
};

class ScaleOut : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!norvakctl::sip::test::PrivateNetworkError().empty())
            GTEST_SKIP() << "no private network namespace: " << norvakctl::sip::test::PrivateNetworkError();
        kamailio_ = e2e::FindInPath("kamailio");
        if (kamailio_.empty() && fs::exists("/usr/sbin/kamailio"))
            kamailio_ = "/usr/sbin/kamailio";
        if (kamailio_.empty())
            GTEST_SKIP() << "kamailio is not installed (apt-get install kamailio)";
        char tmpl[] = "/tmp/pelmora-scaleout-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        shared_ = dir_ + "/recados";
        for (int i = 0; i < 3; ++i)
            ASSERT_NO_FATAL_FAILURE(StartMachine(i));
        ASSERT_NO_FATAL_FAILURE(StartProxy());
    }

    void TearDown() override
    {
        for (auto& p : programs_)
            p.Stop();
        proxy_.Stop();
        if (!dir_.empty() && !HasFailure())
            fs::remove_all(dir_);
        else if (!dir_.empty())
            std::fprintf(stderr, "scaleout_test: files kept in %s\n", dir_.c_str());
    }

    // Machine i's norvak.conf as shipped, on loopback: its own SIP port and
    // RTP ports, the proxy's address allowed, two lines, the shared archive.
    void StartMachine(int i)
    {
        const std::string name = kMachines[i];
        const std::string home = dir_ + "/" + name;
        fs::create_directories(home);
        fs::remove(home + "/out.txt");
        std::string conf = ReadAll(SCALE_OUT_DIR "/norvak-" + name.substr(8) + ".conf");
        ASSERT_NE(conf.find("instance = " + name + "\n"), std::string::npos) << conf;
        int n = 0;
        conf = Replace(conf, "192.0.2.1" + std::to_string(i + 1) + ":5060", "127.0.0.1:" + std::to_string(MachinePort(i)), &n);
        ASSERT_EQ(n, 1);
        conf = Replace(conf, "sip.allow = 192.0.2.10\n", "sip.allow = 127.0.0.1\n", &n);
        ASSERT_EQ(n, 1);
        conf = Replace(conf, "archive = /srv/pelmora/recados\n", "archive = " + shared_ + "\n", &n);
        ASSERT_EQ(n, 1);
        conf = Replace(conf, "ports_per_board = 4\n", "ports_per_board = " + std::to_string(kLinesPerMachine) + "\n", &n);
        ASSERT_EQ(n, 1);
        const int rtp = 20000 + 1000 * i;
        conf = Replace(conf, "sip.rtp_ports = 20000-20999\n",
                       "sip.rtp_ports = " + std::to_string(rtp) + "-" + std::to_string(rtp + 999) + "\n", &n);
        ASSERT_EQ(n, 1);
        std::ofstream(home + "/norvak.conf") << conf;
        fs::copy_file(NORVAK_CP_DEFAULT_CFG, home + "/cp_default.cfg", fs::copy_options::overwrite_existing);
        if (programs_.size() <= std::size_t(i))
            programs_.resize(std::size_t(i) + 1);
        e2e::Child& program = programs_[std::size_t(i)];
        program = e2e::Child::Start({fs::read_symlink("/proc/self/exe").string(), "--program", home},
                                    {"NORVAK_HOME=" + home}, home + "/out.txt", home + "/err.txt");
        ASSERT_GT(program.pid, 0);
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (ReadAll(home + "/out.txt").find("ready") == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), until) << name << " did not start: " << ReadAll(home + "/err.txt");
            ASSERT_EQ(program.Wait(20ms), -1) << name << " ended: " << ReadAll(home + "/err.txt");
        }
    }

    // kamailio with the shipped kamailio.cfg and dispatcher.list, the
    // machines on loopback, probing every second.
    void StartProxy()
    {
        const std::string kdir = dir_ + "/kamailio";
        fs::create_directories(kdir);
        std::string list = ReadAll(SCALE_OUT_DIR "/dispatcher.list");
        for (int i = 0; i < 3; ++i) {
            int n = 0;
            list = Replace(list, "sip:192.0.2.1" + std::to_string(i + 1) + ":5060",
                           "sip:127.0.0.1:" + std::to_string(MachinePort(i)), &n);
            ASSERT_EQ(n, 1) << list;
        }
        std::ofstream(kdir + "/dispatcher.list") << list;
        const std::vector<std::string> args = {kamailio_,
                                               "-f",
                                               SCALE_OUT_DIR "/kamailio.cfg",
                                               "-A",
                                               "LISTEN=udp:127.0.0.1:" + std::to_string(kProxyPort),
                                               "-A",
                                               "DS_LIST=\"" + kdir + "/dispatcher.list\"",
                                               "-A",
                                               "PING_INTERVAL_S=1",
                                               "-A",
                                               "INVITE_TIMEOUT_MS=1000"};
        std::vector<std::string> check = args;
        check.push_back("-c");
        const auto checked = e2e::RunCommand(check, {}, kdir, 30s);
        ASSERT_EQ(checked.exitCode, 0) << "kamailio refused the configuration:\n" << checked.out << checked.err;
        std::vector<std::string> run = args;
        for (const std::string& a : {std::string("-DD"), std::string("-E"), std::string("-Y"), kdir, std::string("-w"), kdir})
            run.push_back(a);
        proxy_ = e2e::Child::Start(run, {}, kdir + "/out.txt", kdir + "/err.txt");
        ASSERT_GT(proxy_.pid, 0);
        // Ready once it answers OPTIONS.
        RawUdp probe("127.0.0.1", 5999);
        bool up = false;
        for (int i = 0; i < 300 && !up; ++i) {
            probe.SendTo(Options("127.0.0.1", kProxyPort, i), "127.0.0.1", kProxyPort);
            std::vector<std::uint8_t> d;
            up = probe.Receive(&d, 100);
        }
        ASSERT_TRUE(up) << "kamailio does not answer: " << ReadAll(kdir + "/err.txt");
    }

    static std::string Options(const std::string& host, int port, int n, int from = 5999)
    {
        return "OPTIONS sip:" + host + ":" + std::to_string(port) + " SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
               std::to_string(from) + ";branch=z9hG4bKo" +
               std::to_string(n) + "\r\nFrom: <sip:monitor@127.0.0.1>;tag=o" + std::to_string(n) +
               "\r\nTo: <sip:" + host + ">\r\nCall-ID: o" + std::to_string(n) + "@test\r\nCSeq: 1 OPTIONS\r\n"
               "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    }

    // Machine i's answer to OPTIONS (the whole message; empty: none).
    std::string AskOptions(int i)
    {
        RawUdp probe("127.0.0.1", 5998);
        probe.SendTo(Options("127.0.0.1", MachinePort(i), 1000 + ++probes_, 5998), "127.0.0.1", MachinePort(i));
        std::vector<std::uint8_t> d;
        return probe.Receive(&d, 3000) ? std::string(d.begin(), d.end()) : std::string();
    }

    // Waits until every line of the living machines is free again (their
    // OPTIONS answered 200): the calls hung up and their recordings ended.
    bool WaitAllFree(const std::set<int>& machines)
    {
        const auto until = std::chrono::steady_clock::now() + 20s;
        for (int i : machines)
            while (RawCaller::Status(AskOptions(i)) != 200)
                if (std::chrono::steady_clock::now() > until)
                    return false;
                else
                    std::this_thread::sleep_for(50ms);
        return true;
    }

    // Waits until the shared archive holds every answered call's message
    // (their recordings started).
    bool WaitAllRecorded(const std::map<std::string, int>& answered)
    {
        for (const auto& [machine, count] : answered)
            if (!WaitRecorded(machine, count))
                return false;
        return true;
    }

    // Waits until the shared archive holds `count` messages of `machine`.
    bool WaitRecorded(const std::string& machine, int count)
    {
        const auto until = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            std::vector<norvakctl::ArchivedMessage> all;
            int n = 0;
            if (norvakctl::ListArchive(shared_, &all, nullptr))
                for (const auto& m : all)
                    n += m.instance == machine;
            if (n >= count)
                return true;
            if (std::chrono::steady_clock::now() > until)
                return false;
            std::this_thread::sleep_for(20ms);
        }
    }

    std::unique_ptr<Caller> NewCaller() { return std::make_unique<Caller>(++callers_); }

    std::string kamailio_, dir_, shared_;
    std::vector<e2e::Child> programs_;
    e2e::Child proxy_;
    int callers_ = 0;
    int probes_ = 0;
};

TEST_F(ScaleOut, CallsSpreadFailOverAndTheMergedArchiveNamesEachMachine)
{
    std::map<std::string, int> answered;  // by machine: every call answered

    // Calls spread: six at once, two on each machine (round robin).
    std::vector<std::unique_ptr<Caller>> held;
    for (int n = 0; n < 6; ++n) {
        held.push_back(NewCaller());
        held.back()->Call();
        ASSERT_EQ(held.back()->status, 200) << "call " << n;
        ++answered[held.back()->machine];
    }
    EXPECT_EQ(answered, (std::map<std::string, int>{{"pelmora-a", 2}, {"pelmora-b", 2}, {"pelmora-c", 2}}));

    // Every line busy: OPTIONS says so (486 with Retry-After), and a seventh
    // caller is refused, not left ringing.
    const std::string full = AskOptions(0);
    EXPECT_EQ(RawCaller::Status(full), 486) << full;
    EXPECT_FALSE(RawCaller::Header(full, "Retry-After").empty()) << full;
    {
        auto extra = NewCaller();
        extra->Call();
        EXPECT_TRUE(extra->status == 486 || extra->status == 503 || extra->status == 480) << extra->status;
        std::printf("a call while every line is busy: %d in %.1f ms\n", extra->status, extra->setupMs);
    }

    // A full machine fails over: a's two calls stay, one call of b and one
    // of c end; the next two calls are answered by b and c.
    ASSERT_TRUE(WaitAllRecorded(answered));
    std::vector<std::unique_ptr<Caller>> onA;
    for (auto& c : held) {
        if (c->machine == "pelmora-a") {
            onA.push_back(std::move(c));
        } else if (c->machine == "pelmora-b" || c->machine == "pelmora-c") {
            EXPECT_EQ(c->HangUp(), 200);
        }
    }
    held.clear();
    ASSERT_TRUE(WaitAllFree({1, 2}));
    std::map<std::string, int> failedOver;
    for (int n = 0; n < 4; ++n) {
        auto c = NewCaller();
        c->Call();
        ASSERT_EQ(c->status, 200) << "call " << n << " while pelmora-a is full";
        ++failedOver[c->machine];
        ++answered[c->machine];
        held.push_back(std::move(c));
    }
    EXPECT_EQ(failedOver, (std::map<std::string, int>{{"pelmora-b", 2}, {"pelmora-c", 2}}));
    std::printf("calls while pelmora-a is full:");
    for (auto& c : held)
        std::printf(" %s in %.1f ms", c->machine.c_str(), c->setupMs);
    std::printf("\n");
    ASSERT_TRUE(WaitAllRecorded(answered));
    for (auto& c : onA)
        EXPECT_EQ(c->HangUp(), 200);
    for (auto& c : held)
        EXPECT_EQ(c->HangUp(), 200);
    onA.clear();
    held.clear();
    ASSERT_TRUE(WaitAllFree({0, 1, 2}));

    // kill -9 of b while it carries a call: the calls after it are all
    // answered by a and c; the one on b is lost.
    std::unique_ptr<Caller> onB;
    for (int n = 0; n < 3; ++n) {
        auto c = NewCaller();
        c->Call();
        ASSERT_EQ(c->status, 200);
        ++answered[c->machine];
        if (c->machine == "pelmora-b")
            onB = std::move(c);
        else
            held.push_back(std::move(c));
    }
    ASSERT_TRUE(onB) << "no call reached pelmora-b";
    ASSERT_TRUE(WaitAllRecorded(answered));
    for (auto& c : held)
        EXPECT_EQ(c->HangUp(), 200);
    held.clear();
    ASSERT_TRUE(WaitAllFree({0, 2}));
    ASSERT_EQ(::kill(programs_[1].pid, SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    EXPECT_EQ(programs_[1].Wait(10s), 128 + SIGKILL);
    programs_[1].pid = -1;
    std::map<std::string, int> afterKill;
    std::string timings;
    for (int n = 0; n < 4; ++n) {
        auto c = NewCaller();
        const double atMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - killed).count();
        c->Call();
        ASSERT_EQ(c->status, 200) << "call " << n << " after pelmora-b was killed";
        char t[96];
        std::snprintf(t, sizeof t, " [%.0f ms after the kill: answered by %s in %.1f ms]", atMs, c->machine.c_str(),
                      c->setupMs);
        timings += t;
        ++afterKill[c->machine];
        ++answered[c->machine];
        held.push_back(std::move(c));
    }
    std::printf("calls after the kill:%s\n", timings.c_str());
    ASSERT_TRUE(WaitAllRecorded(answered));
    EXPECT_EQ(afterKill.count("pelmora-b"), 0u);
    EXPECT_EQ(afterKill["pelmora-a"] + afterKill["pelmora-c"], 4);
    for (auto& c : held)
        EXPECT_EQ(c->HangUp(), 200);
    held.clear();
    ASSERT_TRUE(WaitAllFree({0, 2}));

    // b starts again: the dispatcher takes it back once it answers OPTIONS,
    // and the BYE of the call it lost gets 481 (it knows no such call).
    ASSERT_NO_FATAL_FAILURE(StartMachine(1));
    const auto restarted = std::chrono::steady_clock::now();
    EXPECT_EQ(onB->HangUp(), 481);
    bool reached = false;
    for (int n = 0; n < 40 && !reached; ++n) {
        auto c = NewCaller();
        c->Call();
        ASSERT_EQ(c->status, 200) << "call " << n << " after pelmora-b started again";
        ++answered[c->machine];
        reached = c->machine == "pelmora-b";
        if (reached)
            std::printf("pelmora-b answers again %.0f ms after its start\n",
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - restarted).count());
        ASSERT_TRUE(WaitAllRecorded(answered));
        EXPECT_EQ(c->HangUp(), 200);
        ASSERT_TRUE(WaitAllFree({0, 1, 2}));
        if (!reached)
            std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(reached) << "the dispatcher does not use pelmora-b again";

    // The shared archive: every answered call's message once, its name and
    // its strings naming the machine that answered it (b's last one too:
    // recorded up to the kill).
    std::vector<norvakctl::ArchivedMessage> all;
    std::string error;
    ASSERT_TRUE(norvakctl::ListArchive(shared_, &all, &error)) << error;
    std::map<std::string, int> archived;
    std::set<std::string> names;
    for (const auto& m : all) {
        ++archived[m.instance];
        EXPECT_TRUE(names.insert(m.name).second) << m.name;
        norvakctl::MessageTags tags;
        ASSERT_TRUE(norvakctl::ReadMessageTags(m.path, &tags)) << m.path;
        EXPECT_EQ(tags.instance, m.instance) << m.name;
        EXPECT_EQ(tags.archiveName, m.name);
        EXPECT_EQ(tags.port, m.port) << m.name;
    }
    EXPECT_EQ(archived, answered);
    // norvak-messages lists them all, each with its machine.
    const auto listed = e2e::RunCommand({NORVAK_MESSAGES_EXE, "--archive", shared_}, {}, dir_, 60s);
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    std::map<std::string, int> shown;
    std::istringstream lines(listed.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream row(line);
        std::string number, date, time, port, seconds, holds, file, machine;
        if (row >> number >> date >> time >> port >> seconds >> holds >> file >> machine && number != "#")
            ++shown[machine];
    }
    EXPECT_EQ(shown, answered) << listed.out;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "--program")
        return RunProgram(argv[2]);  // in the test's network namespace, inherited
    norvakctl::sip::test::EnterPrivateNetwork(nullptr);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
