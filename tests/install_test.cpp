// The install, as a user makes it: "cmake --install" of this build into a
// temporary prefix, then what lands there is checked as the desktop and its
// tools see it.
//
// Checks: every installed executable and library is stripped (no symbol
// table, no debugging sections); the desktop entry passes
// desktop-file-validate, names the installed executable by its full path
// (Exec= quoted as a desktop entry's command line: the prefix holds a
// space), starts the program through GLib's launcher (gio launch) with the
// prefix's bin folder not on PATH, and its StartupWMClass is the class of
// the window's WM_CLASS; the entry's Exec= and TryExec= for paths with the
// characters that a command line quotes; the README's autostart recipe
// makes an entry that validates; the README's uninstall lines remove every
// installed file and the folders left empty, and nothing of another
// program; every manual page (one per scdoc source, PrjPelmora(1),
// norvak-line(1), norvak-messages(1), pelregsvr(1) and norvak.conf(5) among
// them) renders with "man -l" without a warning; the icon is there at 16, 32, 48, 64, 128 and 256 px (PNG of
// that size) and scalable; the read-me, the greeting and the sample message
// lie beside the executable, the same bytes as shipped; the tools print
// their version; the installed PrjPelmora, on a virtual display (Xvfb), with
// no registry, no NORVAK_HOME and the user's directories empty, finds its
// control through its manifest and its data where they were installed:
// "Inicia Norvak" starts the boards and the installed norvak-line counts
// their ports.
//
// The install runs as the component that every install rule of the project
// has (CMake's default, "Unspecified"), so that its list of installed files
// goes to install_manifest_Unspecified.txt and a user's install_manifest.txt
// (the README's uninstall lines read it) is left alone.
#include "support/audio.h"
#include "support/process.h"

#include <gtest/gtest.h>

#include <elf.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// "Inicia Norvak" in the stored form: its panel at (0, 1), the button at
// (8, 6) in it, 105 x 25; the window at (322, 165).
constexpr int kButtonX = 322 + 0 + 8 + 105 / 2;
constexpr int kButtonY = 165 + 1 + 6 + 25 / 2;
// "Finaliza Norvak": the button at (8, 30).
constexpr int kStopButtonY = 165 + 1 + 30 + 25 / 2;
constexpr int kIconSizesPx[] = {16, 32, 48, 64, 128, 256};

// Names of the sections of an ELF file; false when it is not one.
bool ElfSectionNames(const std::string& path, std::vector<std::string>* names)
{
    const std::string bytes = e2e::FileBytes(path);
    if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0
        || bytes[EI_CLASS] != ELFCLASS64)
        return false;
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    auto section = [&](std::size_t i, Elf64_Shdr* sh) {
        const std::size_t at = eh.e_shoff + i * eh.e_shentsize;
        if (at + sizeof *sh > bytes.size())
            return false;
        std::memcpy(sh, bytes.data() + at, sizeof *sh);
        return true;
    };
    Elf64_Shdr strings;
    if (eh.e_shstrndx >= eh.e_shnum || !section(eh.e_shstrndx, &strings) || strings.sh_offset > bytes.size())
        return false;
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh;
        if (!section(i, &sh))
            return false;
        const std::size_t at = strings.sh_offset + sh.sh_name;
        if (at < bytes.size())
            names->push_back(std::string(bytes.c_str() + at, strnlen(bytes.c_str() + at, bytes.size() - at)));
    }
    return true;
}

// Width and height of a PNG file.
bool PngSize(const std::string& path, int* width, int* height)
{
    const std::string b = e2e::FileBytes(path);
    if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || b.compare(12, 4, "IHDR") != 0)
        return false;
    auto be32 = [&](std::size_t at) {
        return int(std::uint8_t(b[at]) << 24 | std::uint8_t(b[at + 1]) << 16 | std::uint8_t(b[at + 2]) << 8
                   | std::uint8_t(b[at + 3]));
    };
    *width = be32(16);
    *height = be32(20);
    return true;
}

// The value of a key of the desktop entry's main group.
std::string DesktopValue(const std::string& path, const std::string& key)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return {};
}

class InstallTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // A space in the prefix: the desktop entry must quote the path.
        char tmpl[] = "/tmp/pelmora install-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        temp_ = tmpl;
        prefix_ = temp_ + "/prefix";
        install_ = e2e::RunCommand({CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", prefix_, "--component",
                                    "Unspecified"},
                                   {}, temp_, 120s);
    }
    static void TearDownTestSuite()
    {
        std::error_code ec;
        if (!temp_.empty() && !::testing::UnitTest::GetInstance()->failed_test_count())
            fs::remove_all(temp_, ec);
    }
    void SetUp() override
    {
        ASSERT_EQ(install_.exitCode, 0) << "cmake --install failed:\n" << install_.out << install_.err;
    }

    static std::string temp_, prefix_;
    static e2e::CommandResult install_;
};
std::string InstallTest::temp_, InstallTest::prefix_;
e2e::CommandResult InstallTest::install_;

TEST_F(InstallTest, BinariesAreStripped)
{
    for (const char* file : {"bin/PrjPelmora", "bin/norvak-line", "bin/norvak-messages", "bin/pelregsvr",
                             "lib/pelmora/libnorvak.so", "lib/pelmora/libnorvak-board.so",
                             "lib/pelmora/libpelcom.so"}) {
        SCOPED_TRACE(file);
        std::vector<std::string> sections;
        ASSERT_TRUE(ElfSectionNames(prefix_ + "/" + file, &sections)) << "not an ELF file";
        EXPECT_FALSE(sections.empty());
        for (const std::string& s : sections)
            EXPECT_TRUE(s != ".symtab" && s.rfind(".debug", 0) != 0) << "section " << s << " left in";
    }
}

TEST_F(InstallTest, DesktopEntryValidates)
{
    const std::string validate = e2e::FindInPath("desktop-file-validate");
    if (validate.empty())
        GTEST_SKIP() << "desktop-file-validate is not installed (apt-get install desktop-file-utils)";
    const std::string entry = prefix_ + "/share/applications/pelmora.desktop";
    ASSERT_TRUE(fs::exists(entry));
    const e2e::CommandResult r = e2e::RunCommand({validate, entry}, {}, temp_, 30s);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "") << "hints or warnings";
    // The installed executable by its full path: found before the prefix's
    // bin folder is on PATH.
    EXPECT_EQ(DesktopValue(entry, "Exec"), "\"" + prefix_ + "/bin/PrjPelmora\"");
    EXPECT_EQ(DesktopValue(entry, "TryExec"), prefix_ + "/bin/PrjPelmora");
    EXPECT_EQ(DesktopValue(entry, "Icon"), "pelmora");
    EXPECT_FALSE(DesktopValue(entry, "StartupWMClass").empty());
}

// The entry's Exec= and TryExec= for an executable's path, as the install
// writes them (cmake/PelmoraDesktopEntry.cmake run as a script): Exec= is a
// command line, quoted where the path holds a reserved character, then
// escaped as a string value; TryExec= is a string value.
TEST_F(InstallTest, DesktopEntryQuotesTheExecutablesPath)
{
    const std::string validate = e2e::FindInPath("desktop-file-validate");
    const struct {
        const char* path;
        const char* exec;     // as written in the file
        const char* tryExec;  // as written in the file
    } cases[] = {
        {"/usr/local/bin/PrjPelmora", "/usr/local/bin/PrjPelmora", "/usr/local/bin/PrjPelmora"},
        {"/home/ana/.local/bin/PrjPelmora", "/home/ana/.local/bin/PrjPelmora", "/home/ana/.local/bin/PrjPelmora"},
        {"/opt/Pelmora 1.0/bin/PrjPelmora", "\"/opt/Pelmora 1.0/bin/PrjPelmora\"", "/opt/Pelmora 1.0/bin/PrjPelmora"},
        {"/opt/it's/PrjPelmora", "\"/opt/it's/PrjPelmora\"", "/opt/it's/PrjPelmora"},
        {"/opt/a~b&c;d/PrjPelmora", "\"/opt/a~b&c;d/PrjPelmora\"", "/opt/a~b&c;d/PrjPelmora"},
        {"/opt/50%/PrjPelmora", "/opt/50%%/PrjPelmora", "/opt/50%/PrjPelmora"},
        {"/opt/a$b/PrjPelmora", R"("/opt/a\\$b/PrjPelmora")", "/opt/a$b/PrjPelmora"},
        {"/opt/a\"b/PrjPelmora", R"("/opt/a\\"b/PrjPelmora")", "/opt/a\"b/PrjPelmora"},
        {"/opt/a`b/PrjPelmora", R"("/opt/a\\`b/PrjPelmora")", "/opt/a`b/PrjPelmora"},
        {"/opt/a\\b/PrjPelmora", R"("/opt/a\\\\b/PrjPelmora")", R"(/opt/a\\b/PrjPelmora)"},
    };
    const std::string script = SOURCE_DIR "/cmake/PelmoraDesktopEntry.cmake";
    const std::string made = temp_ + "/made.desktop";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fs::remove(made);
        const e2e::CommandResult r =
            e2e::RunCommand({CMAKE_COMMAND, "-DENTRY=" SOURCE_DIR "/assets/pelmora.desktop",
                             std::string("-DEXECUTABLE=") + c.path, "-DOUTPUT=" + made, "-P", script},
                            {}, temp_, 30s);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(DesktopValue(made, "Exec"), c.exec);
        EXPECT_EQ(DesktopValue(made, "TryExec"), c.tryExec);
        if (!validate.empty()) {
            const e2e::CommandResult v = e2e::RunCommand({validate, made}, {}, temp_, 30s);
            EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
            EXPECT_EQ(v.out + v.err, "") << "hints or warnings";
        }
    }
    // A path that no entry can hold stops the install.
    for (const char* path : {"bin/PrjPelmora", "/opt/a\nb/PrjPelmora"}) {
        SCOPED_TRACE(path);
        const e2e::CommandResult r =
            e2e::RunCommand({CMAKE_COMMAND, "-DENTRY=" SOURCE_DIR "/assets/pelmora.desktop",
                             std::string("-DEXECUTABLE=") + path, "-DOUTPUT=" + made, "-P", script},
                            {}, temp_, 30s);
        EXPECT_NE(r.exitCode, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("desktop entry: "), std::string::npos) << r.err;
    }
}

// The README's recipe for starting the program at login, run as written
// for an install into ~/.local (here a link to the test's prefix), makes an
// entry in ~/.config/autostart that validates and runs the installed
// program.
TEST_F(InstallTest, AutostartRecipeValidates)
{
    const std::string validate = e2e::FindInPath("desktop-file-validate");
    if (validate.empty())
        GTEST_SKIP() << "desktop-file-validate is not installed (apt-get install desktop-file-utils)";
    const std::string readme = e2e::FileBytes(SOURCE_DIR "/README.md");
    const std::size_t section = readme.find("\n## Start at login\n");
    ASSERT_NE(section, std::string::npos) << "README.md has no section \"Start at login\"";
    const std::size_t begin = readme.find("```sh\n", section);
    ASSERT_NE(begin, std::string::npos);
    const std::size_t end = readme.find("```\n", begin + 6);
    ASSERT_NE(end, std::string::npos);
    const std::string recipe = readme.substr(begin + 6, end - begin - 6);

    const std::string home = temp_ + "/autostart home";
    fs::create_directories(home);
    fs::create_directory_symlink(prefix_, home + "/.local");
    const e2e::CommandResult r = e2e::RunCommand({"/bin/sh", "-euc", recipe},
                                                 {"HOME=" + home, "XDG_CONFIG_HOME", "XDG_DATA_HOME"}, temp_, 30s);
    ASSERT_EQ(r.exitCode, 0) << recipe << r.out << r.err;
    const std::string entry = home + "/.config/autostart/pelmora.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry)) << recipe;
    const e2e::CommandResult v = e2e::RunCommand({validate, entry}, {}, temp_, 30s);
    EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
    EXPECT_EQ(v.out + v.err, "") << "hints or warnings";
    EXPECT_EQ(DesktopValue(entry, "Exec"), "\"" + prefix_ + "/bin/PrjPelmora\"");
}

// The README's uninstall lines, run as written after an install into
// ~/.local (a home of the test's own) that holds another program's entry
// and icon: every installed file goes, and every folder it left empty, up to
// the prefix's bin, lib and share; the other program's files stay.
TEST_F(InstallTest, UninstallRecipeLeavesNoEmptyFolders)
{
    const std::string readme = e2e::FileBytes(SOURCE_DIR "/README.md");
    const std::size_t section = readme.find("\nTo uninstall,");
    ASSERT_NE(section, std::string::npos) << "README.md says nowhere \"To uninstall,\"";
    const std::size_t begin = readme.find("```sh\n", section);
    ASSERT_NE(begin, std::string::npos);
    const std::size_t end = readme.find("```\n", begin + 6);
    ASSERT_NE(end, std::string::npos);
    const std::string recipe = readme.substr(begin + 6, end - begin - 6);

    const std::string home = temp_ + "/uninstall home", local = home + "/.local";
    const std::vector<std::string> others = {"share/applications/other.desktop",
                                             "share/icons/hicolor/48x48/apps/other.png"};
    for (const std::string& other : others) {
        fs::create_directories(fs::path(local + "/" + other).parent_path());
        std::ofstream(local + "/" + other) << "another program's\n";
    }
    const e2e::CommandResult install = e2e::RunCommand(
        {CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", local, "--component", "Unspecified"}, {}, temp_, 120s);
    ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    ASSERT_TRUE(fs::exists(local + "/lib/pelmora/libnorvak.so"));
    // The recipe reads build/install_manifest.txt: that install's list.
    const std::string cwd = temp_ + "/uninstall cwd";
    fs::create_directories(cwd + "/build");
    fs::copy_file(BUILD_DIR "/install_manifest_Unspecified.txt", cwd + "/build/install_manifest.txt");

    const e2e::CommandResult r = e2e::RunCommand({"/bin/sh", "-euc", "cd \"$0\" && " + recipe, cwd},
                                                 {"HOME=" + home}, temp_, 60s);
    ASSERT_EQ(r.exitCode, 0) << recipe << r.out << r.err;
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(local))
        left.insert(fs::relative(e.path(), local).string());
    const std::set<std::string> expected = {"bin", "lib", "share", "share/applications",
                                            "share/applications/other.desktop", "share/icons",
                                            "share/icons/hicolor", "share/icons/hicolor/48x48",
                                            "share/icons/hicolor/48x48/apps",
                                            "share/icons/hicolor/48x48/apps/other.png"};
    EXPECT_EQ(left, expected);
}

TEST_F(InstallTest, EveryManualPageRenders)
{
    const std::string man = e2e::FindInPath("man");
    if (man.empty())
        GTEST_SKIP() << "man is not installed (apt-get install man-db)";
    // One page per scdoc source, and these five whatever else is there.
    std::set<std::string> expected = {"man1/PrjPelmora.1", "man1/norvak-line.1", "man1/norvak-messages.1",
                                      "man1/pelregsvr.1", "man5/norvak.conf.5"};
    for (const auto& e : fs::directory_iterator(SOURCE_DIR "/docs/man"))
        if (e.path().extension() == ".scd") {
            const std::string page = e.path().stem().string();  // name.section
            expected.insert("man" + page.substr(page.rfind('.') + 1) + "/" + page);
        }
    std::set<std::string> installed;
    for (const auto& e : fs::recursive_directory_iterator(prefix_ + "/share/man"))
        if (e.is_regular_file())
            installed.insert(fs::relative(e.path(), prefix_ + "/share/man").string());
    EXPECT_EQ(installed, expected);
    for (const std::string& page : installed) {
        SCOPED_TRACE(page);
        const e2e::CommandResult r =
            e2e::RunCommand({man, "--warnings", "-l", prefix_ + "/share/man/" + page},
                            {"MANPAGER=cat", "PAGER=cat", "MANWIDTH=80", "LC_ALL=C.UTF-8", "MAN_KEEP_FORMATTING"},
                            temp_, 30s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "") << "warnings";
        const std::string name = fs::path(page).stem().string();
        EXPECT_NE(r.out.find("NAME\n       " + name + " - "), std::string::npos) << r.out.substr(0, 400);
        EXPECT_NE(r.out.find("SEE ALSO"), std::string::npos);
    }
}

TEST_F(InstallTest, IconAtEverySizeAndScalable)
{
    for (int size : kIconSizesPx) {
        const std::string dim = std::to_string(size) + "x" + std::to_string(size);
        SCOPED_TRACE(dim);
        int w = 0, h = 0;
        ASSERT_TRUE(PngSize(prefix_ + "/share/icons/hicolor/" + dim + "/apps/pelmora.png", &w, &h));
        EXPECT_EQ(w, size);
        EXPECT_EQ(h, size);
    }
    const std::string svg = e2e::FileBytes(prefix_ + "/share/icons/hicolor/scalable/apps/pelmora.svg");
    EXPECT_NE(svg.find("<svg"), std::string::npos);
}

TEST_F(InstallTest, ProgramFilesLieBesideTheExecutable)
{
    for (const auto& [installed, shipped] :
         {std::pair{"bin/Leiame.txt", "assets/Leiame.txt"},
          std::pair{"bin/Fraseatendimento.wav", "assets/audio/Fraseatendimento.wav"},
          std::pair{"bin/recado-exemplo.wav", "assets/audio/recado-exemplo.wav"}}) {
        SCOPED_TRACE(installed);
        const std::string bytes = e2e::FileBytes(prefix_ + "/" + installed);
        EXPECT_FALSE(bytes.empty());
        EXPECT_EQ(bytes, e2e::FileBytes(std::string(SOURCE_DIR) + "/" + shipped));
    }
    // The manifest names the installed module, relative to itself.
    std::ifstream manifest(prefix_ + "/bin/PrjPelmora.manifest");
    std::string line, module;
    while (std::getline(manifest, line))
        if (!line.empty() && line[0] == '{')
            module = line.substr(line.find('\t') + 1, line.rfind('\t') - line.find('\t') - 1);
    ASSERT_FALSE(module.empty());
    EXPECT_TRUE(fs::path(module).is_relative()) << module;
    EXPECT_TRUE(fs::exists(prefix_ + "/bin/" + module)) << module;
}

TEST_F(InstallTest, ToolsPrintTheirVersion)
{
    for (const char* tool : {"norvak-line", "norvak-messages", "pelregsvr"}) {
        const e2e::CommandResult r = e2e::RunCommand({prefix_ + "/bin/" + tool, "--version"}, {}, temp_, 30s);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out.rfind(std::string(tool) + " " PROJECT_VERSION, 0), 0u) << r.out;
    }
}

TEST_F(InstallTest, InstalledProgramFindsItsControlAndMatchesItsDesktopEntry)
{
    const std::string xvfb = e2e::FindInPath("Xvfb"), xdotool = e2e::FindInPath("xdotool"),
                      xprop = e2e::FindInPath("xprop"), gio = e2e::FindInPath("gio");
    if (xvfb.empty())
        GTEST_SKIP() << "Xvfb is not installed (apt-get install xvfb)";
    ASSERT_FALSE(xdotool.empty()) << "xdotool is not installed (apt-get install xdotool)";
    ASSERT_FALSE(xprop.empty()) << "xprop is not installed (apt-get install x11-utils)";
    ASSERT_FALSE(gio.empty()) << "gio is not installed (apt-get install libglib2.0-bin)";

    const std::string run = temp_ + "/run";
    for (const char* d : {"config", "data", "etc-xdg", "share-xdg", "line"})
        fs::create_directories(run + "/" + d);
    fs::permissions(run + "/line", fs::perms::owner_all, fs::perm_options::replace);
    const std::string socket = run + "/line/line.sock";

    std::string display;
    e2e::Child xserver = e2e::StartVirtualDisplay(xvfb, run, &display);
    ASSERT_FALSE(display.empty()) << "Xvfb did not start: " << e2e::FileBytes(run + "/xvfb.err");

    // Nothing but the install tells where the control and its data are; the
    // prefix's bin folder is not on PATH.
    const std::vector<std::string> env = {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "PELMORA_ANSWER_BOXES=1",
                                          "PELCOM_REGISTRY", "NORVAK_HOME", "HOME=" + run,
                                          "XDG_CONFIG_HOME=" + run + "/config", "XDG_DATA_HOME=" + run + "/data",
                                          "XDG_CONFIG_DIRS=" + run + "/etc-xdg",
                                          "XDG_DATA_DIRS=" + run + "/share-xdg", "NORVAK_LINE_SOCKET=" + socket,
                                          "PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + run + "/no-bus"};
    // Started as the desktop starts it: GLib's launcher reads the installed
    // entry (it refuses one whose TryExec= or Exec= names no program) and
    // runs its Exec= line. gio ends once the program is started, and the
    // program, orphaned, becomes a child of this process (a subreaper), so
    // that it can be stopped at the end.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const std::string entry = prefix_ + "/share/applications/pelmora.desktop";
    e2e::Child launcher = e2e::Child::Start({gio, "launch", entry}, env, run + "/program.out", run + "/program.err");
    ASSERT_EQ(launcher.Wait(30s), 0) << "gio launch " << entry << ": " << e2e::FileBytes(run + "/program.err");
    e2e::Child program;
    struct StopAll {
        e2e::Child &a, &b;
        ~StopAll() { a.Stop(), b.Stop(); }
    } stop{program, xserver};

    // A click of the mouse at a place of the screen; norvak-line's count of
    // the served ports.
    auto click = [&](int x, int y) {
        return e2e::RunCommand({xdotool, "mousemove", std::to_string(x), std::to_string(y), "click", "1"}, env, run,
                               10s);
    };
    auto ports = [&] {
        return e2e::RunCommand({prefix_ + "/bin/norvak-line", "--socket", socket, "--ports"}, env, run, 30s);
    };

    e2e::CommandResult r = e2e::RunCommand(
        {"/usr/bin/timeout", "20", xdotool, "search", "--sync", "--onlyvisible", "--name", "Exemplo Pelmora"}, env,
        run, 30s);
    ASSERT_EQ(r.exitCode, 0) << "the main window did not appear: " << e2e::FileBytes(run + "/program.err");
    const std::string window = r.out.substr(0, r.out.find('\n'));

    r = e2e::RunCommand({xprop, "-id", window, "WM_CLASS"}, env, run, 10s);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"|(WM_CLASS\(STRING\) = "([^"]*)", "([^"]*)")|")))
        << r.out;
    EXPECT_EQ(DesktopValue(prefix_ + "/share/applications/pelmora.desktop", "StartupWMClass"), m[2].str())
        << "the window's WM_CLASS: " << r.out;

    r = click(kButtonX, kButtonY);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(e2e::WaitForFile(socket, 20s)) << "no line channel after pressing the start button; stderr: "
                                               << e2e::FileBytes(run + "/program.err");
    r = ports();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The installed norvak.conf: 2 boards of 4 ports, served by the
    // installed program.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "8 ports on 2 boards\n") << r.err;
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\nserved by process ([0-9]+) \\(" + prefix_ + "/bin/PrjPelmora\\) on " +
                                                       socket + "\n$")))
        << r.out;
    program.pid = std::stoi(m[1].str());
    program.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, program.pid, 0));

    // A user's own norvak.conf ($XDG_CONFIG_HOME/pelmora/norvak.conf) is
    // read in place of the installed one, at the next start.
    fs::create_directories(run + "/config/pelmora");
    std::ofstream(run + "/config/pelmora/norvak.conf") << "boards = 1\nports_per_board = 3\n";
    r = click(kButtonX, kStopButtonY);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         fs::exists(socket) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(fs::exists(socket)) << "the line channel is still served after the stop button";
    r = click(kButtonX, kButtonY);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(e2e::WaitForFile(socket, 20s)) << "no line channel after starting again; stderr: "
                                               << e2e::FileBytes(run + "/program.err");
    r = ports();
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "3 ports on 1 board\n") << r.err;

    const std::string err = e2e::FileBytes(run + "/program.err");
    EXPECT_EQ(err.find("box 0x"), std::string::npos) << err;
}

}  // namespace
