// What follows an archived message: the words of on_message, the user's
// program with its arguments and environment, a program that fails or hangs
// (reported, never holding up the next message), the bounded queue, and the
// removal of messages of only silence or tone (discard_empty).
#include "control/board/onmessage.h"

#include "control/dsp/audioformat.h"
#include "control/dsp/callprogress.h"
#include "control/dsp/tonegen.h"
#include "control/media/messagestore.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using norvakctl::ArchivedMessageInfo;
using norvakctl::MessageActions;
using norvakctl::MessageNotifier;

TEST(OnMessageWords, SplitAsDocumented)
{
    const struct {
        std::string line;
        std::vector<std::string> words;
    } cases[] = {
        {"notify", {"notify"}},
        {"  /usr/bin/notify   -u  low\t", {"/usr/bin/notify", "-u", "low"}},
        {"mail 'Ana Souza' \"x y\"", {"mail", "Ana Souza", "x y"}},
        {"a'b c'd \"e\"f", {"ab cd", "ef"}},
        {"'' \"\"", {"", ""}},
        {"'$HOME \\n'", {"$HOME \\n"}},
        {"\"a \\\"quoted\\\" \\\\ \\n\"", {"a \"quoted\" \\ \\n"}},
        {"a\\ b c\\'d", {"a b", "c'd"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::vector<std::string> words;
        std::string error;
        ASSERT_TRUE(norvakctl::SplitCommandWords(c.line, &words, &error)) << error;
        EXPECT_EQ(words, c.words);
    }
    for (const char* bad : {"a 'b", "a \"b", "a \"b\\\"", "a\\"}) {
        std::vector<std::string> words;
        std::string error;
        EXPECT_FALSE(norvakctl::SplitCommandWords(bad, &words, &error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

class OnMessageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::temp_directory_path() / ("onmessage_test." + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        archive_ = (dir_ / "arquivo").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A notifier whose reports this test reads.
    std::unique_ptr<MessageNotifier> Notifier(int maxRunning = 4, std::size_t maxQueued = 64)
    {
        MessageNotifier::Limits limits;
        limits.maxRunning = maxRunning;
        limits.maxQueued = maxQueued;
        limits.killGraceMs = 300;
        limits.report = [this](const std::string& line) {
            std::lock_guard lk(mu_);
            reports_.push_back(line);
        };
        return std::make_unique<MessageNotifier>(limits);
    }
    std::vector<std::string> Reports()
    {
        std::lock_guard lk(mu_);
        return reports_;
    }
    bool Reported(const std::string& part)
    {
        for (const auto& r : Reports())
            if (r.find(part) != std::string::npos)
                return true;
        return false;
    }

    // A message recorded by the control's store; its archive file.
    std::string Record(const std::vector<std::int16_t>& samples, int port = 2, const std::string& caller = "")
    {
        norvakctl::MessageRecorder r;
        std::string error;
        EXPECT_TRUE(r.Start((dir_ / "gravacao.wav").string(), archive_, port, caller,
                            std::chrono::system_clock::now() + std::chrono::hours(24 * ++n_), &error))
            << error;
        EXPECT_TRUE(r.Write(samples));
        EXPECT_TRUE(r.Finish(&error)) << error;
        return r.ArchivePath();
    }
    static std::vector<std::int16_t> Speech(double seconds)
    {
        norvakctl::SpeechLikeGenerator g(-18, 7, 400);
        return g.Take(static_cast<std::size_t>(seconds * norvakctl::kSampleRateHz));
    }
    static std::vector<std::int16_t> Busy(double seconds)
    {
        const auto& br = *norvakctl::BuiltInCallProgressConfig().Find("BR");
        norvakctl::ToneGenerator g(*br.Find(norvakctl::Tone::Busy), -13);
        return g.Take(static_cast<std::size_t>(seconds * norvakctl::kSampleRateHz));
    }

    // A shell script in the test's folder.
    std::string Script(const std::string& name, const std::string& body)
    {
        const std::string path = (dir_ / name).string();
        std::ofstream(path) << "#!/bin/sh\n" << body;
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
    std::shared_ptr<MessageActions> Actions(std::vector<std::string> program, int timeoutMs = 60000)
    {
        auto a = std::make_shared<MessageActions>();
        a->program = std::move(program);
        a->timeoutMs = timeoutMs;
        a->country = "BR";
        a->machine = "recepcao-2";
        a->tones = std::make_shared<norvakctl::CallProgressConfig>(norvakctl::BuiltInCallProgressConfig());
        return a;
    }
    // The "key=value" lines a recording script wrote.
    static std::map<std::string, std::string> ReadRecord(const std::string& path)
    {
        std::map<std::string, std::string> kv;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) {
            const auto eq = line.find('=');
            if (eq != std::string::npos)
                kv[line.substr(0, eq)] = line.substr(eq + 1);
        }
        return kv;
    }
    // Waits (without a time that the check depends on) for a file a script makes.
    static bool AppearsSoon(const std::string& path)
    {
        for (int i = 0; i < 6000 && !fs::exists(path); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return fs::exists(path);
    }

    // A script that records its arguments and NORVAK_MESSAGE_* into OUT
    // (written once: a program may be running it).
    std::string Recorder()
    {
        if (fs::exists(dir_ / "record.sh"))
            return (dir_ / "record.sh").string();
        return Script("record.sh", "out=\"$1\"; shift\n"
                                   "{ echo \"args=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done\n"
                                   "  env | grep '^NORVAK_MESSAGE_' | sort; } > \"$out.tmp\"\n"
                                   "mv \"$out.tmp\" \"$out\"\n");
    }

    fs::path dir_;
    std::string archive_;
    std::mutex mu_;
    std::vector<std::string> reports_;
    int n_ = 0;
};

TEST_F(OnMessageTest, TheProgramGetsTheMessageInItsEnvironmentAndLastArgument)
{
    auto notifier = Notifier();
    const std::string speech = Record(Speech(2.6), 3, "Ana Souza <1133334444>");
    const std::string silence = Record(std::vector<std::int16_t>(8000 * 2, 0), 12);
    const std::string tone = Record(Busy(3), 1);
    const std::string out = (dir_ / "out").string();
    const std::string script = Recorder();
    for (const auto& [file, port, caller] :
         {std::tuple{speech, 3, "Ana Souza <1133334444>"}, std::tuple{silence, 12, ""}, std::tuple{tone, 1, ""}})
        notifier->Post(Actions({script, out + std::to_string(port)}), ArchivedMessageInfo{file, port, caller});
    notifier->WaitIdle();
    const struct {
        std::string file;
        int port;
        const char* caller;
        const char* seconds;
        const char* content;
    } expected[] = {{speech, 3, "Ana Souza <1133334444>", "3", "sound"},
                    {silence, 12, "", "2", "silence"},
                    {tone, 1, "", "3", "tone"}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.file);
        auto kv = ReadRecord(out + std::to_string(e.port));
        EXPECT_EQ(kv["args"], "1");
        EXPECT_EQ(kv["arg"], e.file); // the archive file, last
        EXPECT_EQ(kv["NORVAK_MESSAGE_FILE"], e.file);
        EXPECT_EQ(kv["NORVAK_MESSAGE_PORT"], std::to_string(e.port));
        EXPECT_EQ(kv["NORVAK_MESSAGE_CALLER"], e.caller);
        EXPECT_EQ(kv["NORVAK_MESSAGE_SECONDS"], e.seconds);
        EXPECT_EQ(kv["NORVAK_MESSAGE_MACHINE"], "recepcao-2"); // the program's instance
        EXPECT_EQ(kv["NORVAK_MESSAGE_CONTENT"], e.content);
        EXPECT_TRUE(fs::exists(e.file)); // kept: discard_empty is off
    }
    EXPECT_TRUE(Reports().empty());
}

// Words of the program's own come before the file; a name without '/' is
// found in PATH; what the program writes, on either output, goes to the
// control's standard error after "norvak: on_message: ".
TEST_F(OnMessageTest, WordsPathAndOutput)
{
    auto notifier = Notifier();
    const std::string file = Record(Speech(1));
    notifier->Post(Actions({"sh", "-c", "echo \"to out $0\"; echo 'to err' >&2; printf 'no newline'", "the name"}),
                   ArchivedMessageInfo{file, 2, ""});
    notifier->WaitIdle();
    const auto reports = Reports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0], "on_message: to out the name");
    EXPECT_EQ(reports[1], "on_message: to err");
    EXPECT_EQ(reports[2], "on_message: no newline");
}

// A descriptor of the control's that is not close-on-exec is not handed
// down to the program.
TEST_F(OnMessageTest, TheProgramGetsNoDescriptorOfTheControls)
{
    auto notifier = Notifier();
    const std::string file = Record(Speech(1));
    const int fd = ::open("/dev/null", O_RDONLY); // no O_CLOEXEC
    ASSERT_GE(fd, 3);
    const std::string probe = "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo inherited; else echo closed; fi";
    notifier->Post(Actions({"sh", "-c", probe}), ArchivedMessageInfo{file, 2, ""});
    notifier->WaitIdle();
    ::close(fd);
    EXPECT_EQ(Reports(), std::vector<std::string>{"on_message: closed"});
}

TEST_F(OnMessageTest, AFailingProgramIsReported)
{
    auto notifier = Notifier();
    const std::string file = Record(Speech(1));
    const std::string failing = Script("fail.sh", "echo 'cannot send' >&2\nexit 3\n");
    const std::string killed = Script("killed.sh", "kill -9 $$\n");
    notifier->Post(Actions({failing}), ArchivedMessageInfo{file, 2, ""});
    notifier->Post(Actions({killed}), ArchivedMessageInfo{file, 2, ""});
    notifier->Post(Actions({(dir_ / "missing").string()}), ArchivedMessageInfo{file, 2, ""});
    notifier->WaitIdle();
    EXPECT_TRUE(Reported("on_message: cannot send"));
    EXPECT_TRUE(Reported("on_message: " + failing + " failed for " + file + ": exit status 3"));
    EXPECT_TRUE(Reported("on_message: " + killed + " failed for " + file + ": killed by signal 9"));
    EXPECT_TRUE(Reported("on_message: cannot run " + (dir_ / "missing").string() + " for " + file +
                         ": No such file or directory"));
}

// A program that does not end is stopped after its time (SIGTERM, then
// SIGKILL for one that ignores it) and reported; the next message's program
// runs as if nothing had happened, and meanwhile another message's program
// does not wait for it.
TEST_F(OnMessageTest, AHangingProgramIsStoppedAndHoldsUpNoOther)
{
    auto notifier = Notifier();
    const std::string file = Record(Speech(1));
    const std::string stop = (dir_ / "stop").string();
    const std::string waiting = Script("wait.sh", "while [ ! -e '" + stop + "' ]; do sleep 0.05; done\n");
    const std::string stubborn = Script("stubborn.sh", "trap '' TERM\nwhile :; do sleep 0.05; done\n");
    const std::string out = (dir_ / "out").string();
    // One waits until the test lets it go; the next message's program runs
    // while it waits.
    notifier->Post(Actions({waiting}), ArchivedMessageInfo{file, 2, ""});
    notifier->Post(Actions({Recorder(), out + "1"}), ArchivedMessageInfo{file, 3, ""});
    ASSERT_TRUE(AppearsSoon(out + "1"));
    EXPECT_EQ(ReadRecord(out + "1")["NORVAK_MESSAGE_PORT"], "3");
    std::ofstream(stop).put('\n');
    notifier->WaitIdle();
    EXPECT_TRUE(Reports().empty());
    // One never ends and ignores SIGTERM: stopped after its second.
    notifier->Post(Actions({stubborn}, 1000), ArchivedMessageInfo{file, 2, ""});
    notifier->WaitIdle();
    EXPECT_TRUE(Reported("on_message: " + stubborn + " still running for " + file + " after 1 s: stopped (SIGTERM)"));
    EXPECT_TRUE(Reported("on_message: " + stubborn + " did not stop on SIGTERM: killed (SIGKILL)"));
    EXPECT_FALSE(Reported("failed"));
    notifier->Post(Actions({Recorder(), out + "2"}), ArchivedMessageInfo{file, 4, ""});
    notifier->WaitIdle();
    EXPECT_EQ(ReadRecord(out + "2")["NORVAK_MESSAGE_PORT"], "4");
}

// At most maxRunning programs run; maxQueued messages wait; one more gets
// no program, and says so.
TEST_F(OnMessageTest, TheQueueIsBounded)
{
    auto notifier = Notifier(1, 2);
    const std::string file = Record(Speech(1));
    const std::string stop = (dir_ / "stop").string();
    const std::string started = (dir_ / "started").string();
    const std::string waiting =
        Script("wait.sh", "touch '" + started + "'\nwhile [ ! -e '" + stop + "' ]; do sleep 0.05; done\n");
    const std::string out = (dir_ / "out").string();
    notifier->Post(Actions({waiting}), ArchivedMessageInfo{file, 1, ""});
    ASSERT_TRUE(AppearsSoon(started));
    EXPECT_TRUE(notifier->Post(Actions({Recorder(), out + "2"}), ArchivedMessageInfo{file, 2, ""}));
    EXPECT_TRUE(notifier->Post(Actions({Recorder(), out + "3"}), ArchivedMessageInfo{file, 3, ""}));
    EXPECT_FALSE(notifier->Post(Actions({Recorder(), out + "4"}), ArchivedMessageInfo{file, 4, ""}));
    EXPECT_TRUE(Reported("on_message: 2 messages already wait for their program: " + file + " gets none"));
    EXPECT_FALSE(fs::exists(out + "2")); // waits for the running one
    std::ofstream(stop).put('\n');
    notifier->WaitIdle();
    EXPECT_TRUE(fs::exists(out + "2"));
    EXPECT_TRUE(fs::exists(out + "3"));
    EXPECT_FALSE(fs::exists(out + "4"));
}

// discard_empty: a message of only silence or tone leaves the archive,
// reported with its length and why, and gets no program; one with sound is
// kept and gets it.
TEST_F(OnMessageTest, DiscardEmptyRemovesSilenceAndToneOnly)
{
    auto notifier = Notifier();
    const std::string speech = Record(Speech(2), 1);
    const std::string silence = Record(std::vector<std::int16_t>(8000 * 5 / 2, 0), 2);
    const std::string tone = Record(Busy(3), 3);
    const std::string out = (dir_ / "out").string();
    for (const auto& [file, port] : {std::pair{speech, 1}, std::pair{silence, 2}, std::pair{tone, 3}}) {
        auto a = Actions({Recorder(), out + std::to_string(port)});
        a->discardEmpty = true;
        notifier->Post(a, ArchivedMessageInfo{file, port, ""});
    }
    notifier->WaitIdle();
    EXPECT_TRUE(fs::exists(speech));
    EXPECT_EQ(ReadRecord(out + "1")["NORVAK_MESSAGE_CONTENT"], "sound");
    EXPECT_FALSE(fs::exists(silence));
    EXPECT_FALSE(fs::exists(tone));
    EXPECT_FALSE(fs::exists(out + "2"));
    EXPECT_FALSE(fs::exists(out + "3"));
    EXPECT_TRUE(Reported("discard_empty: port 2: discarded " + silence + " (2.5 s, only silence)"));
    EXPECT_TRUE(Reported("discard_empty: port 3: discarded " + tone + " (3.0 s, only tone)"));
    EXPECT_EQ(Reports().size(), 2u);
    // Without a program, discard_empty alone still removes them.
    const std::string again = Record(std::vector<std::int16_t>(8000, 0), 4);
    auto a = Actions({});
    a->discardEmpty = true;
    notifier->Post(a, ArchivedMessageInfo{again, 4, ""});
    notifier->WaitIdle();
    EXPECT_FALSE(fs::exists(again));
}

} // namespace
