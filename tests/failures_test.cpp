// Failures through the real main window on the simulated boards
// (libnorvak.so through the manifest beside this executable):
//   - what the user reads when the boards refuse their files: the program's
//     own log line for a failed start ("Erro ao inicializar a Norvak. Erro -> "
//     and the control's text) carries the reason (file, line, key) that the
//     control also writes on standard error;
//   - a long call whose maximum recording time is no integer: every
//     OnRecording raises the conversion error, also inside the open report's
//     loop, and still at most one report box is open at any time.
#include "mainwindow/uPelmora.h"
#include "mainwindow/LogMemo.h"
#include "platform/vcl/Forms.h"
#include "telephony/norvakLib_TLB.h"
#include "support/eventloop.h"

#include <gtest/gtest.h>

#include "control/linesim/client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using e2e::PumpUntil;

int argc = 1;
char programName[] = "failures_test";
char* argv[] = {programName, nullptr};

struct Refused {
    const char* name;
    const char* conf;  // norvak.conf
    const char* tones; // cp_default.cfg (nullptr: the shipped one)
    std::string line;  // the log line, $H standing for the data directory
};

class FailuresTest : public ::testing::TestWithParam<Refused> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pelmora-failures-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        fs::copy_file(NORVAK_CP_DEFAULT_CFG, home_ + "/cp_default.cfg");
        if (GetParam().tones)
            std::ofstream(home_ + "/cp_default.cfg") << GetParam().tones;
        std::ofstream(home_ + "/norvak.conf") << GetParam().conf;
        ::setenv("NORVAK_HOME", home_.c_str(), 1);
        app_ = std::make_unique<TApplication>(argc, argv);
        Application->Initialize();
        Application->SetMessageBoxHook([this](const MessageBoxRequest& box) {
            boxes_.push_back(box.text.toStdString());
            return IDOK;
        });
        Application->CreateForm(Form1);
        ASSERT_NE(Form1, nullptr);
    }
    void TearDown() override
    {
        app_.reset();
        Form1 = nullptr;
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    std::string home_;
    std::unique_ptr<TApplication> app_;
    std::vector<std::string> boxes_;
};

TEST_P(FailuresTest, TheLogLineOfAFailedStartGivesTheReason)
{
    Form1->memStatus->clear();
    ::testing::internal::CaptureStderr();
    Form1->cmdIniciaNorvak->click();
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::string expected = GetParam().line;
    for (std::size_t at; (at = expected.find("$H")) != std::string::npos;)
        expected.replace(at, 2, home_);
    const QStringList lines = Form1->memStatus->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 1) << Form1->memStatus->toPlainText().toStdString();
    const QString line = lines[0].mid(lines[0].indexOf(QStringLiteral("> - ")) + 4);
    EXPECT_EQ(line.toStdString(), "Erro ao inicializar a Norvak. Erro -> " + expected);
    EXPECT_EQ(err, "norvak: " + expected + "\n");
    EXPECT_TRUE(boxes_.empty());
    EXPECT_FALSE(Form1->norvak1->DriverEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Files, FailuresTest,
    ::testing::Values(
        Refused{"UnknownKey", "time_scale = lockstep\nbords = 2\n", nullptr,
                "Erro no arquivo de configuração norvak.conf: $H/norvak.conf: line 2: unknown key \"bords\""},
        Refused{"UnknownCountry", "country = AR\n", nullptr,
                "Erro no arquivo de configuração norvak.conf: $H/norvak.conf: line 1: unknown country \"AR\" "
                "($H/cp_default.cfg defines BR, PT, DE, US, UK)"},
        Refused{"BrokenToneFile", "time_scale = lockstep\n", "# tones\nbusy 425\n",
                "Arquivo de configuração de supervisão de linha não encontrado ou inválido: $H/cp_default.cfg: "
                "line 2: unknown directive 'busy' (expected default, country or tone)"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return std::string(info.param.name); });

// A caller who talks for two minutes and then hangs up (busy tone follows,
// which stops the recording), on a line where the maximum recording time
// reads "10,5": 120 OnRecording events, each failing.  Each report box
// stays "open" while the loop runs for a while (a person reading it), so
// about five events of the call come inside it.  The call still ends as the
// handlers end it, and no box ever opens inside another.
TEST(LongCall, FailingRecordingEventsOpenOneReportAtATime)
{
    constexpr int kTalkMs = 120000;
    constexpr auto kBoxOpen = 250ms; // real time each box stays open: 5 s of the call
    constexpr auto kTick = 20ms;     // how often the loop looks at the box's time
    char tmpl[] = "/tmp/pelmora-longcall-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string home = tmpl, socket = home + "/line.sock";
    fs::copy_file(NORVAK_CP_DEFAULT_CFG, home + "/cp_default.cfg");
    // Twenty times real time, not lockstep: in lockstep the clock waits for
    // the handler (and its box) to return, and no event could arrive inside.
    std::ofstream(home + "/norvak.conf") << "boards = 1\nports_per_board = 1\ntime_scale = 20\nline_socket = "
                                         << socket << "\n";
    ::setenv("NORVAK_HOME", home.c_str(), 1);
    ::unsetenv("NORVAK_LINE_SOCKET");
    std::string programDir;
    {
        auto app = std::make_unique<TApplication>(argc, argv);
        programDir = QCoreApplication::applicationDirPath().toStdString();
        const std::string message = programDir + "/gravacao.wav";
        Application->Initialize();
        int open = 0, mostOpen = 0, shown = 0;
        std::vector<std::string> texts;
        std::atomic<bool> ended{false};
        Application->SetMessageBoxHook([&](const MessageBoxRequest& box) {
            mostOpen = std::max(mostOpen, ++open);
            ++shown;
            if (texts.empty() || texts.back() != box.text.toStdString())
                texts.push_back(box.text.toStdString());
            const auto until = std::chrono::steady_clock::now() + kBoxOpen;
            PumpUntil([&] { return ended || std::chrono::steady_clock::now() > until; }, 10s, kTick);
            --open;
            return IDOK;
        });
        Application->CreateForm(Form1);
        ASSERT_NE(Form1, nullptr);
        Form1->txtTempoGravacao->setText("10,5");
        Form1->cmdIniciaNorvak->click();
        ASSERT_TRUE(fs::exists(socket)) << Form1->memStatus->toPlainText().toStdString();

        std::mutex mu;
        std::vector<std::string> lines;
        std::string error;
        std::thread client([&] {
            auto conn = linesim::LineConnection::Connect(socket, &error);
            if (conn && conn->SendLine("CALL port=1 rings=1 audio=speech talk_ms=" + std::to_string(kTalkMs) +
                                       " end=hangup")) {
                const auto deadline = std::chrono::steady_clock::now() + 120s;
                std::string line;
                while (std::chrono::steady_clock::now() < deadline && conn->ReadLine(&line, 1000) >= 0) {
                    std::lock_guard lk(mu);
                    lines.push_back(line);
                    if (line.rfind("END ", 0) == 0 || line.rfind("ERR", 0) == 0)
                        break;
                }
                conn->SendLine("QUIT");
            }
            ended = true;
            QMetaObject::invokeMethod(qApp, [] {}, Qt::QueuedConnection);
        });
        const bool done = PumpUntil([&] { return ended.load(); }, 150s, kTick);
        client.join();
        ASSERT_TRUE(done);
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("END ", 0), 0u) << lines.back();
        // Every box the conversion report; never two open at once.
        EXPECT_EQ(mostOpen, 1);
        EXPECT_GE(shown, 1);
        std::printf("%d report boxes during the call, at most %d open at once\n", shown, mostOpen);
        EXPECT_EQ(texts, std::vector<std::string>{"'10,5' is not a valid integer value."});
        // The call ended as the handlers end it: busy tone stopped the
        // recording, the stop hung up.
        PumpUntil([] { return Form1->memStatus->toPlainText().contains(QStringLiteral("OnRecordStop -> Desligou")); },
                  10s, kTick);
        const QString log = Form1->memStatus->toPlainText();
        EXPECT_TRUE(log.contains(QStringLiteral("OnBusyDetected -> Ocupado...Parando a gravacao..."))) << log.toStdString();
        EXPECT_TRUE(log.contains(QStringLiteral("OnRecordStop -> Desligou..."))) << log.toStdString();
        // The whole two minutes were recorded (8 kHz, 16 bits).
        EXPECT_GE(fs::file_size(message), std::uintmax_t{kTalkMs} * 16);
        Form1->cmdFinalizaNorvak->click();
        app.reset();
        Form1 = nullptr;
    }
    std::error_code ec;
    fs::remove_all(home, ec);
    fs::remove(programDir + "/gravacao.wav", ec);
    fs::remove_all(programDir + "/gravacao_arquivo", ec);
}

} // namespace
