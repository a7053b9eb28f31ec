// The actual PrjPelmora executable, as a user runs it: copied with its
// libraries, side-by-side manifest and greeting into a directory of its own,
// started on a virtual X display (Xvfb, no window manager), "Inicia Norvak"
// pressed with the mouse at the button's place on the window's stored
// position, a call placed with the built norvak-line, the window closed
// through the window system.  Checks: norvak-line's exit code, gravacao.wav
// (length at the maximum recording time, the caller's samples), the archive,
// no message box, no file written beside the program other than the message
// and the archive, exit code 0.
#include "support/audio.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The button "Inicia Norvak" in the stored form: its panel lies at (0, 1),
// the button at (8, 6) in it, 105 x 25; the window at (322, 165).
constexpr int kWindowLeft = 322, kWindowTop = 165;
constexpr int kButtonX = kWindowLeft + 0 + 8 + 105 / 2;
constexpr int kButtonY = kWindowTop + 1 + 6 + 25 / 2;

// Asks the window to close, as the window manager's close button does.
bool CloseWindow(const std::string& display, unsigned long window)
{
    Display* d = XOpenDisplay(display.c_str());
    if (!d)
        return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(d, window, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return sent != 0;
}

// A text property of a window (STRING or UTF8_STRING), as xprop shows it;
// several strings (WM_CLASS) are joined with '|'.  Empty when it is not set.
std::string WindowText(const std::string& display, unsigned long window, const char* property)
{
    Display* d = XOpenDisplay(display.c_str());
    if (!d)
        return "(no display)";
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty(d, window, XInternAtom(d, property, False), 0, 4096, False, AnyPropertyType, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 8) {
        text.assign(reinterpret_cast<const char*>(data), count);
        if (!text.empty() && text.back() == '\0')
            text.pop_back();
        std::replace(text.begin(), text.end(), '\0', '|');
    }
    if (data)
        XFree(data);
    XCloseDisplay(d);
    return text;
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        xvfb_ = e2e::FindInPath("Xvfb");
        xdotool_ = e2e::FindInPath("xdotool");
        if (xvfb_.empty())
            GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
        ASSERT_FALSE(xdotool_.empty()) << "xdotool is not installed (apt-get install xdotool)";
        char tmpl[] = "/tmp/pelmora-program-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        temp_ = tmpl;
        prog_ = temp_ + "/prog";
        fs::create_directories(prog_);
        fs::create_directories(temp_ + "/norvak");
        for (const char* file : {PRJPELMORA_EXE, PELCOM_LIB, NORVAK_LIB, NORVAK_BOARD_LIB, BIN_DIR "/PrjPelmora.manifest",
                                 BIN_DIR "/Fraseatendimento.wav"})
            fs::copy_file(file, prog_ + "/" + fs::path(file).filename().string());
        fs::copy_file(BIN_DIR "/norvak/cp_default.cfg", temp_ + "/norvak/cp_default.cfg");
        // One board of two ports, twenty times faster than real time.
        std::ofstream(temp_ + "/norvak/norvak.conf") << "boards = 1\nports_per_board = 2\ntime_scale = 20\n";
        socket_ = temp_ + "/line/line.sock";
        fs::create_directory(temp_ + "/line");
        fs::permissions(temp_ + "/line", fs::perms::owner_all, fs::perm_options::replace);
        copied_ = e2e::DirectoryNames(prog_);

        // The display: Xvfb tells its number once it is ready.
        xserver_ = e2e::StartVirtualDisplay(xvfb_, temp_, &display_);
        ASSERT_FALSE(display_.empty()) << "Xvfb did not start: " << e2e::FileBytes(temp_ + "/xvfb.err");
    }

    void TearDown() override
    {
        program_.Stop();
        xserver_.Stop();
        std::error_code ec;
        if (!temp_.empty() && !HasFailure())
            fs::remove_all(temp_, ec);
    }

    std::string xvfb_, xdotool_, temp_, prog_, socket_, display_;
    std::vector<std::string> copied_;
    e2e::Child xserver_, program_;
};

TEST_F(ProgramTest, AnswersRecordsAndExitsWithZero)
{
    // The program finds the boards through its manifest alone.
    ::unsetenv("PELCOM_REGISTRY");
    const std::vector<std::string> env = {"DISPLAY=" + display_, "QT_QPA_PLATFORM=xcb", "PELMORA_ANSWER_BOXES=1",
                                          "NORVAK_HOME=" + temp_ + "/norvak", "NORVAK_LINE_SOCKET=" + socket_};
    program_ = e2e::Child::Start({prog_ + "/PrjPelmora"}, env, temp_ + "/program.out", temp_ + "/program.err");
    ASSERT_GT(program_.pid, 0);

    e2e::CommandResult r = e2e::RunCommand(
        {"/usr/bin/timeout", "20", xdotool_, "search", "--sync", "--onlyvisible", "--name", "Exemplo Pelmora"}, env,
        temp_, 30s);
    ASSERT_EQ(r.exitCode, 0) << "the main window did not appear: " << r.out << r.err
                             << e2e::FileBytes(temp_ + "/program.err");
    const unsigned long window = std::stoul(r.out);
    r = e2e::RunCommand({xdotool_, "getwindowgeometry", std::to_string(window)}, env, temp_, 10s);
    ASSERT_EQ(r.exitCode, 0);
    EXPECT_NE(r.out.find("Position: 322,165"), std::string::npos) << r.out;
    // The caption is the window's own; the application title ("Prjpelmora",
    // from the executable's name) is its icon name, the text a taskbar
    // shows, and the class of its windows.
    EXPECT_EQ(WindowText(display_, window, "WM_NAME"), "->Exemplo Pelmora para placas Tamsel FXO");
    EXPECT_EQ(WindowText(display_, window, "_NET_WM_NAME"), "->Exemplo Pelmora para placas Tamsel FXO");
    EXPECT_EQ(WindowText(display_, window, "WM_ICON_NAME"), "Prjpelmora");
    EXPECT_EQ(WindowText(display_, window, "_NET_WM_ICON_NAME"), "Prjpelmora");
    EXPECT_EQ(WindowText(display_, window, "WM_CLASS"), "PrjPelmora|Prjpelmora");

    // "Inicia Norvak": the library starts and the line channel is served.
    r = e2e::RunCommand({xdotool_, "mousemove", std::to_string(kButtonX), std::to_string(kButtonY), "click", "1"},
                        env, temp_, 10s);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    ASSERT_TRUE(e2e::WaitForFile(socket_, 20s));
    ASSERT_TRUE(fs::exists(socket_)) << "no line channel after pressing the start button; stderr: "
                                     << e2e::FileBytes(temp_ + "/program.err");

    // A caller talks past the maximum recording time (10 s).
    const std::string caller = BIN_DIR "/recado-exemplo.wav";
    r = e2e::RunCommand({NORVAK_LINE_EXE, "--socket", socket_, "--timeout", "60", "--call", "1", "--rings", "3",
                         "--audio", caller, "--talk-ms", "20000"},
                        env, temp_, 90s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    ASSERT_TRUE(CloseWindow(display_, window));
    EXPECT_EQ(program_.Wait(20s), 0) << e2e::FileBytes(temp_ + "/program.err");
    const std::string err = e2e::FileBytes(temp_ + "/program.err");
    EXPECT_EQ(err.find("box 0x"), std::string::npos) << err;

    // The message: 10 s, silence until the caller spoke, then the caller's
    // own samples.
    //
    // The boards' clock runs here (twenty times real time, not in lockstep),
    // and the program starts and stops the recording from handlers on its
    // user-interface thread: each millisecond that thread runs late (a loaded
    // machine) starts the recording 20 ms later after the greeting - the
    // caller's speech comes earlier in it - and stops it 20 ms later past the
    // maximum time.  The bounds that such a delay moves are therefore what
    // no delay can break: the recording began before the caller spoke (its
    // very first sample is there) and ended by the maximum time while the
    // caller still talked.  Where it begins and ends to the frame is checked
    // in lockstep by the answering tests (calls_test).
    e2e::Wav rec, voice;
    std::string error;
    ASSERT_TRUE(e2e::ReadWav(prog_ + "/gravacao.wav", &rec, &error)) << error;
    ASSERT_TRUE(e2e::ReadWav(caller, &voice, &error)) << error;
    EXPECT_EQ(rec.rate, 8000);
    constexpr std::size_t kTalkSamples = 20000u * e2e::kSamplesPerMs;
    const e2e::CallerSpan span = e2e::FindCaller(rec.samples, voice.samples, kTalkSamples);
    ASSERT_TRUE(span.found);
    EXPECT_GE(rec.samples.size(), 10u * e2e::kRate);
    EXPECT_LT(rec.samples.size(), span.start + kTalkSamples) << "stopped by the maximum time, the caller talking";
    // The caller waits for 2 s of quiet after the greeting, then 300 ms: at
    // most that much silence, none of the greeting; a late start only
    // shortens it.
    EXPECT_GT(span.start, 0u) << "the recording started after the caller spoke";
    EXPECT_LE(span.start, 2700u * e2e::kSamplesPerMs);
    EXPECT_TRUE(e2e::AllZero(rec.samples, 0, span.start));
    EXPECT_EQ(span.mismatched, 0u) << "of " << span.compared;
    EXPECT_EQ(span.compared, rec.samples.size() - span.start);

    // The archive: this recording, whole, under its port.
    const auto archive = e2e::ArchiveEntries(prog_ + "/gravacao_arquivo");
    ASSERT_EQ(archive.size(), 1u);
    EXPECT_EQ(archive[0].port, 1) << archive[0].name;
    EXPECT_EQ(e2e::FileBytes(archive[0].path), e2e::FileBytes(prog_ + "/gravacao.wav"));

    // Nothing else beside the program: no log file.
    std::vector<std::string> expected = copied_;
    expected.push_back("gravacao.wav");
    expected.push_back("gravacao_arquivo");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(e2e::DirectoryNames(prog_), expected);
}

} // namespace
