// What the user reads when the boards refuse their files: the program's own
// log line for a failed start ("Erro ao inicializar a Norvak. Erro -> " and
// the control's text) carries the reason (file, line, key) that the control
// also writes on standard error.  The real main window on the simulated
// boards (libnorvak.so through the manifest beside this executable).
#include "mainwindow/uPelmora.h"
#include "mainwindow/LogMemo.h"
#include "platform/vcl/Forms.h"
#include "telephony/norvakLib_TLB.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPushButton>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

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

} // namespace
