// PrjPelmora started where no window system can be opened: no DISPLAY nor
// WAYLAND_DISPLAY, a display that does not exist, a platform that cannot
// start.  Each time the program writes exactly one line on the standard
// error stream, naming what it tried and how to run it without a desktop
// (the ways in which "Inicia Norvak" can be pressed, and that in xvfb-run
// and offscreen it cannot), nothing of Qt's own, nothing on the standard
// output, and ends with exit code 1 instead of Qt's abort.
#include "support/process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Runs the program with the display variables removed, then `set` added.
e2e::CommandResult RunProgram(const std::vector<std::string>& set, const std::string& dir)
{
    std::vector<std::string> env = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "PELMORA_ANSWER_BOXES"};
    env.insert(env.end(), set.begin(), set.end());
    return e2e::RunCommand({PRJPELMORA_EXE}, env, dir, 30s);
}

struct NoDisplayCase {
    const char* name;
    std::vector<std::string> env;
    const char* says;  // what the line names
};

class NoDisplayTest : public ::testing::TestWithParam<NoDisplayCase> {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pelmora-nodisplay-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string dir_;
};

TEST_P(NoDisplayTest, OneLineThatSaysHowToRunItAndExitCodeOne)
{
    const NoDisplayCase& c = GetParam();
    const e2e::CommandResult r = RunProgram(c.env, dir_);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "");
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n') << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "more than one line:\n" << r.err;
    EXPECT_EQ(r.err.rfind("PrjPelmora: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // The command to type: as the program was started (here by its path).
    for (const std::string hint : {"\"xvfb-run -a " PRJPELMORA_EXE "\"", "QT_QPA_PLATFORM=offscreen",
                                   "QT_QPA_PLATFORM=vnc"})
        EXPECT_NE(r.err.find(hint), std::string::npos) << hint << " missing in: " << r.err;
    // The ways in which "Inicia Norvak" can be pressed, with their packages
    // and where the recipe is; and that in the others it cannot.
    for (const std::string hint :
         {"\"QT_QPA_PLATFORM=vnc " PRJPELMORA_EXE "\" and press \"Inicia Norvak\" in a VNC viewer",
          "(package qt6-qpa-plugins)", "on Xvfb with xdotool pressing it (packages xvfb and xdotool;",
          "PrjPelmora(1) or README.md, \"Without a desktop\"",
          "QT_QPA_PLATFORM=offscreen the window is shown to nobody, and nothing can press \"Inicia Norvak\""})
        EXPECT_NE(r.err.find(hint), std::string::npos) << hint << " missing in: " << r.err;
    EXPECT_EQ(r.err.find("qt.qpa"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    WindowSystems, NoDisplayTest,
    ::testing::Values(
        NoDisplayCase{"NothingSet", {}, "DISPLAY and WAYLAND_DISPLAY are not set"},
        NoDisplayCase{"EmptyDisplay", {"DISPLAY="}, "DISPLAY and WAYLAND_DISPLAY are not set"},
        // No X server listens on display 4711 (its socket would be
        // /tmp/.X11-unix/X4711).
        NoDisplayCase{"DisplayNotThere", {"DISPLAY=:4711"}, "no display could be opened (DISPLAY=:4711)"},
        NoDisplayCase{"WaylandNotThere", {"WAYLAND_DISPLAY=pelmora-no-such-wayland"},
                      "WAYLAND_DISPLAY=pelmora-no-such-wayland"},
        NoDisplayCase{"XcbWithoutDisplay", {"QT_QPA_PLATFORM=xcb"}, "(QT_QPA_PLATFORM=xcb)"},
        NoDisplayCase{"UnknownPlatform", {"QT_QPA_PLATFORM=pelmora-no-such-platform"},
                      "QT_QPA_PLATFORM=pelmora-no-such-platform"}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
