// The board's recordings: where the archive is, what it keeps, a recording
// cut by a write error; and a greeting whose decoding would cost out of all
// proportion.
#include "fixture.h"

#include "control/media/archive.h"
#include "control/media/audiofile.h"
#include "control/media/messagestore.h"
#include "control/media/recordingwriter.h"
#include "control/status.h"

#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <future>
#include <set>

using namespace simtest;
using norvakctl::CallerScript;

namespace {

class RecordingTest : public ControlTest {
protected:
    // Starts the library and answers a caller on the port who stays silent
    // and never hangs up.
    void AnswerSilentCaller(int port)
    {
        ASSERT_EQ(Do(Op::StartLibrary), 0);
        CallerScript s;
        s.voice = CallerScript::Voice::Silence;
        s.then = CallerScript::Then::KeepTalking;
        s.start = CallerScript::Start::AtAnswer;
        std::string err;
        ASSERT_EQ(Exchange()->PlaceCall(port, s, &call, &err), norvakctl::PlaceStatus::Ok) << err;
        ASSERT_TRUE(PumpUntil([&] { return sink.Count(Ev::OnRingDetected, port) == 1; }));
        ASSERT_EQ(Do(Op::Pickup, {Arg::I2(static_cast<SHORT>(port)), Arg::I4(0)}), 0);
        ASSERT_TRUE(PumpUntil([&] { return sink.Count(Ev::OnAfterPickup, port) == 1; }));
    }

    // Records `seconds` on the port (answered) into the message path.
    void RecordSeconds(int port, const std::string& path, int seconds)
    {
        const int stops = sink.Count(Ev::OnRecordStop, port);
        const int before = sink.Count(Ev::OnRecording, port);
        ASSERT_EQ(Do(Op::RecordFile, {Arg::I2(static_cast<SHORT>(port)), Arg::Str(path), Arg::Str("")}), 0);
        ASSERT_TRUE(PumpUntil([&] { return sink.Count(Ev::OnRecording, port) >= before + seconds; }));
        ASSERT_EQ(Do(Op::StopRecordFile, {Arg::I2(static_cast<SHORT>(port))}), 0);
        ASSERT_TRUE(PumpUntil([&] { return sink.Count(Ev::OnRecordStop, port) == stops + 1; }));
    }

    static std::set<std::string> Names(const fs::path& d)
    {
        std::set<std::string> names;
        if (fs::exists(d))
            for (const auto& e : fs::directory_iterator(d))
                names.insert(e.path().filename().string());
        return names;
    }

    std::shared_ptr<norvakctl::Call> call;
};

// A full disk, as a file size limit makes it: the recording ends with
// OnRecordStop 4, the reason on standard error, and the files stay valid.
TEST_F(RecordingTest, ACutByAWriteErrorEndsWithStatus4AndSaysWhy)
{
    ASSERT_NO_FATAL_FAILURE(AnswerSilentCaller(1));
    const std::string message = (dir / "gravacao.wav").string();
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 3 * 16000 + 4000; // 3 s of samples and the headers
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_EQ(Do(Op::RecordFile, {Arg::I2(1), Arg::Str(message), Arg::Str("")}), 0);
    const bool stopped = PumpUntil([&] { return sink.Count(Ev::OnRecordStop, 1) == 1; });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, oldSignal);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(sink.events.back().ev, Ev::OnRecordStop);
    EXPECT_EQ(sink.events.back().value, 4);
    EXPECT_EQ(Do(Op::IsRecording, {Arg::I2(1)}), 0);
    EXPECT_EQ(err.rfind("norvak: port 1: the recording stopped on a write error: ", 0), 0u) << err;
    EXPECT_NE(err.find(": File too large\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // GetErrorMessage(1112) gives the same reason.
    EXPECT_EQ(norvakctl::ErrorMessageUtf8(1112),
              norvakctl::StatusTextUtf8(1112) + ": " + err.substr(8, err.size() - 9));
    // What was written before stays a valid message, in whole seconds.
    std::vector<int16_t> rec;
    ASSERT_TRUE(norvakctl::ReadAudioFile(message, &rec, nullptr));
    EXPECT_GE(rec.size(), 2u * 8000);
    EXPECT_EQ(rec.size() % 8000, 0u);
    // The port records again once the disk has room.
    ASSERT_NO_FATAL_FAILURE(RecordSeconds(1, message, 1));
    EXPECT_EQ(sink.events.back().value, 1);
    EXPECT_EQ(Do(Op::ShutdownLibrary), 0);
}

// RecordFile and StopRecordFile return without the file system: with the
// recording writer held up, RecordFile has made no file yet, the recording
// runs (its seconds wait for the writer), StopRecordFile ends it, and only
// once the writer goes on are the files made and completed, then
// OnRecordStop comes and the message holds what was recorded.
TEST_F(RecordingTest, StartAndEndOfARecordingLeaveTheFilesToTheWriter)
{
    ASSERT_NO_FATAL_FAILURE(AnswerSilentCaller(1));
    const std::string message = (dir / "gravacao.wav").string();
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::atomic<bool> held{false};
    norvakctl::RunOnRecordingWriter([gate, &held] {
        held = true;
        gate.wait();
    });
    ASSERT_TRUE(PumpUntil([&] { return held.load(); }));
    EXPECT_EQ(Do(Op::RecordFile, {Arg::I2(1), Arg::Str(message), Arg::Str("")}), 0);
    EXPECT_FALSE(fs::exists(message));
    EXPECT_NE(Do(Op::IsRecording, {Arg::I2(1)}), 0);
    const bool recorded = PumpUntil([&] { return sink.Count(Ev::OnRecording, 1) >= 2; });
    EXPECT_EQ(Do(Op::StopRecordFile, {Arg::I2(1)}), 0);
    EXPECT_EQ(Do(Op::IsRecording, {Arg::I2(1)}), 0);
    EXPECT_EQ(sink.Count(Ev::OnRecordStop, 1), 0);
    EXPECT_FALSE(fs::exists(message));
    release.set_value();
    ASSERT_TRUE(recorded);
    ASSERT_TRUE(PumpUntil([&] { return sink.Count(Ev::OnRecordStop, 1) == 1; }));
    EXPECT_EQ(sink.events.back().value, 1);
    std::vector<int16_t> rec;
    ASSERT_TRUE(norvakctl::ReadAudioFile(message, &rec, nullptr));
    EXPECT_GE(rec.size(), 2u * 8000);
    EXPECT_EQ(Do(Op::ShutdownLibrary), 0);
}

// The message path is a folder: RecordFile refuses with the reason, and the
// port stays free to record elsewhere.
TEST_F(RecordingTest, AMessagePathThatIsAFolderIsRefusedWithItsReason)
{
    ASSERT_NO_FATAL_FAILURE(AnswerSilentCaller(2));
    const std::string folder = (dir / "gravacao.wav").string();
    fs::create_directories(folder);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Do(Op::RecordFile, {Arg::I2(2), Arg::Str(folder), Arg::Str("")}), 1112);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "norvak: " + norvakctl::StatusTextUtf8(1112) + ": " + folder + ": is a folder, not a file\n");
    EXPECT_EQ(Do(Op::IsRecording, {Arg::I2(2)}), 0);
    ASSERT_NO_FATAL_FAILURE(RecordSeconds(2, (dir / "outro.wav").string(), 1));
    EXPECT_EQ(Do(Op::ShutdownLibrary), 0);
}

// `archive =` with "~" and retention from norvak.conf: the last two
// messages are kept, the message at the path stays whole.
TEST_F(RecordingTest, ArchiveSettingAndRetention)
{
    Configure("time_scale = lockstep\narchive = ~/recados\nkeep_messages = 2\n");
    const char* oldHome = std::getenv("HOME");
    const std::string savedHome = oldHome ? oldHome : "";
    ::setenv("HOME", dir.c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(AnswerSilentCaller(3));
    const std::string message = (dir / "gravacao.wav").string();
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_FATAL_FAILURE(RecordSeconds(3, message, 1 + i));
    EXPECT_EQ(Do(Op::ShutdownLibrary), 0);
    norvakctl::WaitForRecordingWriter();
    ::setenv("HOME", savedHome.c_str(), 1);
    std::vector<norvakctl::ArchivedMessage> kept;
    ASSERT_TRUE(norvakctl::ListArchive((dir / "recados").string(), &kept, nullptr));
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(Names(dir / "recados").size(), 2u);
    EXPECT_FALSE(fs::exists(dir / "gravacao_arquivo"));
    // The two newest: 3 s and 2 s; the newest is the message at the path,
    // sample for sample, in a file of its own.
    std::vector<int16_t> atPath, newest, older;
    ASSERT_TRUE(norvakctl::ReadAudioFile(message, &atPath, nullptr));
    ASSERT_TRUE(norvakctl::ReadAudioFile(kept[0].path, &newest, nullptr));
    ASSERT_TRUE(norvakctl::ReadAudioFile(kept[1].path, &older, nullptr));
    EXPECT_EQ(atPath, newest);
    EXPECT_GE(newest.size(), 3u * 8000);
    EXPECT_LT(older.size(), 3u * 8000);
    EXPECT_GE(older.size(), 2u * 8000);
}

// The 45-byte greeting at 705,768,192 Hz: PlayFile refuses it at once with
// the reason (1111), the program's handler hangs up, and the call lasts the
// settle time of the pickup.
TEST_F(RecordingTest, AGreetingWhoseDecodingCostsTooMuchIsRefusedAtOnce)
{
    const unsigned char absurd[] = {
        0x52, 0x49, 0x46, 0x46, 0x25, 0x00, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74,
        0x20, 0x10, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x2b, 0x11, 0x2a, 0x00, 0x2b,
        0x11, 0x2a, 0x01, 0x00, 0x08, 0x00, 0x64, 0x61, 0x74, 0x61, 0x01, 0x00, 0x00, 0x00, 0x00};
    greeting = (dir / "Fraseatendimento.wav").string();
    message = (dir / "gravacao.wav").string();
    std::ofstream(greeting, std::ios::binary).write(reinterpret_cast<const char*>(absurd), sizeof absurd);
    ASSERT_EQ(Do(Op::StartLibrary), 0);
    Answer();
    CallerScript s;
    std::string err;
    std::shared_ptr<norvakctl::Call> c;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(Exchange()->PlaceCall(1, s, &c, &err), norvakctl::PlaceStatus::Ok) << err;
    const bool ended = PumpUntil([&] { return c->Ended(); });
    const std::string line = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ended);
    EXPECT_EQ(line, "norvak: " + norvakctl::StatusTextUtf8(1111) + ": " + greeting +
                        ": sample rate 705768192 Hz is outside 1000..384000 Hz\n");
    std::int64_t answeredMs = -1, endedMs = -1;
    for (const auto& p : c->History()) {
        if (p.event == norvakctl::CallEvent::Answered)
            answeredMs = p.mediaMs;
        if (p.event == norvakctl::CallEvent::Ended)
            endedMs = p.mediaMs;
    }
    ASSERT_GE(answeredMs, 0);
    // Pickup(port, 1000): OnAfterPickup 1 s after the answer, then the hang-up.
    EXPECT_GE(endedMs - answeredMs, 1000);
    EXPECT_LE(endedMs - answeredMs, 1100);
    EXPECT_EQ(sink.Count(Ev::OnPlayStop, 1), 0);
    EXPECT_EQ(sink.Count(Ev::OnRecording, 1), 0);
    EXPECT_EQ(Do(Op::ShutdownLibrary), 0);
}

} // namespace
