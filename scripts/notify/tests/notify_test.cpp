// The on_message recipes end to end: a call on a simulated line, answered
// and recorded by the boards, whose message norvak-notify-mail sends through
// msmtp to an SMTP server that this test starts on loopback (the mail
// arrives with the recording attached, byte for byte, and names the caller
// and the length); and norvak-notify-desktop's notification (notify-send's
// arguments, through a notify-send of the test's in PATH).
#include "control/board/board.h"
#include "control/board/onmessage.h"
#include "control/lines/sim/exchange.h"
#include "control/media/messagestore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class Outlet final : public norvakctl::EventOutlet {
public:
    void Post(std::vector<norvakctl::BoardEvent>&& batch) override
    {
        std::lock_guard l(mu_);
        for (auto& e : batch)
            events_.push_back(e);
        cv_.notify_all();
    }
    void WaitDelivered(const std::atomic<bool>&) override {}
    void Wake() override {}
    bool Wait(norvak::Ev ev, int port)
    {
        std::unique_lock l(mu_);
        return cv_.wait_for(l, std::chrono::seconds(30), [&] {
            for (auto it = events_.begin(); it != events_.end(); ++it)
                if (it->ev == ev && it->port == port) {
                    events_.erase(events_.begin(), it + 1);
                    return true;
                }
            return false;
        });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<norvakctl::BoardEvent> events_;
};

std::string FileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool AppearsSoon(const std::string& path)
{
    for (int i = 0; i < 6000 && !fs::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return fs::exists(path);
}

class NotifyRecipes : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("notify_test." + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "data");
        fs::copy_file(NOTIFY_CP_DEFAULT_CFG, dir_ / "data/cp_default.cfg");
    }
    void TearDown() override
    {
        if (board_)
            board_->Shutdown();
        if (sink_ > 0) {
            ::kill(sink_, SIGTERM);
            ::waitpid(sink_, nullptr, 0);
        }
        fs::remove_all(dir_);
    }

    // Places a call from `caller` on port 2 of a board whose on_message is
    // `program`, records 2 s of it and hangs up; the archive file.
    std::string CallAndRecord(std::vector<std::string> program, const std::string& caller)
    {
        norvakctl::BoardConfig cfg;
        cfg.boards = 1;
        cfg.portsPerBoard = 2;
        cfg.timeScale = 50.0;
        cfg.onMessage = std::move(program);
        outlet_ = std::make_shared<Outlet>();
        board_ = std::make_shared<norvakctl::Board>(cfg, (dir_ / "data").string(), outlet_);
        std::string err;
        EXPECT_TRUE(board_->Start(&err)) << err;
        norvakctl::CallerScript script;
        script.ringsBeforeGiveUp = 3;
        script.start = norvakctl::CallerScript::Start::AtAnswer;
        script.then = norvakctl::CallerScript::Then::KeepTalking;
        script.caller = caller;
        std::shared_ptr<norvakctl::Call> call;
        EXPECT_EQ(norvakctl::ExchangeOf(board_)->PlaceCall(2, script, &call, &err), norvakctl::PlaceStatus::Ok) << err;
        EXPECT_TRUE(outlet_->Wait(norvak::Ev::OnRingDetected, 2));
        EXPECT_EQ(board_->Pickup(2, 0), 0);
        const std::string message = (dir_ / "gravacao.wav").string();
        EXPECT_EQ(board_->RecordFile(2, message, (dir_ / "arquivo").string()), 0);
        EXPECT_TRUE(outlet_->Wait(norvak::Ev::OnRecording, 2));
        EXPECT_TRUE(outlet_->Wait(norvak::Ev::OnRecording, 2));
        EXPECT_EQ(board_->Hangup(2), 0);
        norvakctl::WaitForMessageNotifier();
        norvakctl::MessageTags tags;
        EXPECT_TRUE(norvakctl::ReadMessageTags(message, &tags));
        return (dir_ / "arquivo" / tags.archiveName).string();
    }

    // Starts the SMTP server on loopback; its port (0: it did not start).
    int StartSmtpSink()
    {
        const std::string folder = (dir_ / "smtp").string();
        fs::create_directories(folder);
        sink_ = ::fork();
        if (sink_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM); // never outlives the test
            ::execl("/usr/bin/python3", "python3", NOTIFY_SMTP_SINK, folder.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (!AppearsSoon(folder + "/port"))
            return 0;
        return std::atoi(FileText(folder + "/port").c_str());
    }

    fs::path dir_;
    std::shared_ptr<Outlet> outlet_;
    std::shared_ptr<norvakctl::Board> board_;
    pid_t sink_ = -1;
};

TEST_F(NotifyRecipes, TheMessageArrivesByMailWithTheRecordingAttached)
{
    ASSERT_EQ(std::system("/usr/bin/python3 -c 'import aiosmtpd' && command -v msmtp >/dev/null"), 0)
        << "the mail recipe's test needs msmtp and python3-aiosmtpd (scripts/test-packages.txt)";
    const int port = StartSmtpSink();
    ASSERT_GT(port, 0);
    // msmtp configured for the server on loopback.
    const std::string rc = (dir_ / "msmtprc").string();
    std::ofstream(rc) << "account default\nhost 127.0.0.1\nport " << port
                      << "\nfrom norvak@pelmora.test\nauth off\ntls off\n";
    fs::permissions(rc, fs::perms::owner_read | fs::perms::owner_write);
    const std::string archived = CallAndRecord({NOTIFY_MAIL, "--to", "ana@example.com", "--sendmail", "msmtp",
                                                "--sendmail-option=--file=" + rc},
                                               "Ana Souza <1133334444>");
    const std::string mail = (dir_ / "smtp/mail-1").string();
    ASSERT_TRUE(fs::exists(mail + ".done")) << "no mail arrived";
    EXPECT_FALSE(fs::exists(dir_ / "smtp/mail-2.done"));
    // The recording, decoded from the mail, is the archive file.
    ASSERT_TRUE(fs::exists(mail + "-1.bin"));
    EXPECT_EQ(FileText(mail + "-1.bin"), FileText(archived));
    EXPECT_EQ(FileText(mail + "-1.type"), "audio/wav " + fs::path(archived).filename().string() + "\n");
    // Its text names the caller and the length.
    const std::string text = FileText(mail + ".txt");
    EXPECT_NE(text.find("Subject: New message from Ana Souza <1133334444> (2 s, port 2)"), std::string::npos) << text;
    EXPECT_NE(text.find("Envelope-To: ana@example.com"), std::string::npos) << text;
    EXPECT_NE(text.find("Caller:  Ana Souza <1133334444>\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Length:  2 s\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Port:    2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Holds:   sound\n"), std::string::npos) << text;
}

TEST_F(NotifyRecipes, TheDesktopNotificationNamesTheCallerAndTheLength)
{
    // A notify-send of the test's that writes down its arguments, first in PATH.
    fs::create_directories(dir_ / "bin");
    const std::string args = (dir_ / "notify-send.args").string();
    std::ofstream((dir_ / "bin/notify-send").string())
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > '" << args << "'\n";
    fs::permissions(dir_ / "bin/notify-send", fs::perms::owner_all);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + path).c_str(), 1);
    const std::string archived = CallAndRecord({NOTIFY_DESKTOP, "-u", "critical"}, "1133334444");
    ::setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(FileText(args), "--app-name=Pelmora\n--\n--icon=pelmora\n--\n-u\n--\ncritical\n--\n"
                              "New message from 1133334444\n--\n2 s on port 2 (sound)\n" +
                                  fs::path(archived).filename().string() + "\n--\n");
}

// The mail script alone, with a mail program of the test's that keeps what
// it is given: a recording over --max-attach-mb is named, not attached; a
// mail program that fails makes the script fail (the boards report it); a
// file that cannot be read is exit status 3.
TEST_F(NotifyRecipes, TheMailScriptsLimitsAndFailures)
{
    const std::string wav = (dir_ / "m.wav").string();
    {
        norvakctl::MessageRecorder r;
        ASSERT_TRUE(r.Start((dir_ / "g.wav").string(), (dir_ / "a").string(), 1, std::chrono::system_clock::now(), nullptr));
        ASSERT_TRUE(r.Write(std::vector<std::int16_t>(8000 * 3, 100)));
        ASSERT_TRUE(r.Finish());
        fs::copy_file(r.ArchivePath(), wav);
    }
    const std::string keep = (dir_ / "sendmail.sh").string();
    std::ofstream(keep) << "#!/bin/sh\necho \"$@\" > '" << dir_.string() << "/args'\ncat > '" << dir_.string()
                        << "/mail'\nexit ${SENDMAIL_STATUS:-0}\n";
    fs::permissions(keep, fs::perms::owner_all);
    auto run = [&](const std::string& extra, const std::string& env) {
        const std::string command = env + " NORVAK_MESSAGE_CALLER= NORVAK_MESSAGE_PORT=1 NORVAK_MESSAGE_SECONDS=3 '" +
                                    std::string(NOTIFY_MAIL) + "' --to a@example.com --sendmail '" + keep + "' " + extra +
                                    " 2>'" + dir_.string() + "/err'";
        const int status = std::system(command.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run("--max-attach-mb 0.01 '" + wav + "'", ""), 0);
    const std::string small = FileText((dir_ / "mail").string());
    EXPECT_NE(small.find("Subject: New message from unknown (3 s, port 1)"), std::string::npos) << small;
    EXPECT_NE(small.find("is larger than 0.01 MB and is not attached"), std::string::npos) << small;
    EXPECT_EQ(small.find("Content-Disposition: attachment"), std::string::npos) << small;
    EXPECT_EQ(FileText((dir_ / "args").string()), "-t -i\n");
    EXPECT_EQ(run("'" + wav + "'", "SENDMAIL_STATUS=75"), 75);
    EXPECT_NE(FileText((dir_ / "err").string()).find("failed (exit status 75)"), std::string::npos);
    EXPECT_EQ(run("'" + (dir_ / "missing.wav").string() + "'", ""), 3);
}

} // namespace
