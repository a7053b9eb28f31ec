// Where the control finds norvak.conf and cp_default.cfg (the XDG base
// directory order, as a table of environments), and the reasons it gives
// when they are wrong: one line on standard error and the text that
// GetErrorMessage writes for the status.
#include "fixture.h"

#include "control/controldata.h"
#include "control/board/paths.h"
#include "control/status.h"

#include <cstring>
#include <map>
#include <optional>

using namespace simtest;
using norvakctl::CallerScript;
using norvakctl::SearchEnvironment;
using norvakctl::SearchPathsFor;
using Dirs = std::vector<std::string>;

namespace {

// Sets environment variables for the scope and puts back what was there.
class EnvScope {
public:
    // A value of nullopt removes the variable, which is not the same as setting it to "". A name
    // may be set many times in one scope; the destructor still goes back to the state before the
    // first call.
    void Set(const char* name, const std::optional<std::string>& value)
    {
        // Only the first Set of a name saves the old value. Saving on later calls would store a
        // value the test itself wrote: the loop below that sets NORVAK_HOME once per row would
        // then restore a row's value and not the fixture's.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~EnvScope()
    {
        // Runs when the test body ends, also when an ASSERT leaves it early, and so before the
        // fixture's TearDown. A variable that was not set before is unset again, not left as an
        // empty string.
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Standard error carries UTF-8 and GetErrorMessage gives Latin-1. A letter such as "ç" takes two
// bytes in the first and one in the second, so expected texts are converted before they are cut to
// 255 bytes.
std::string Latin1(const std::string& utf8) { return norvakctl::Utf8ToLatin1(utf8); }

} // namespace

// ------------------------------------------------------------ the order

TEST(SearchPaths, FollowTheXdgBaseDirectoryOrder)
{
    const Dirs builtIn = {"/opt/p/bin/norvak", "/opt/p/share/pelmora/norvak"};
    const struct {
        const char* name;
        SearchEnvironment env;
        Dirs config, data;
    } cases[] = {
        {"nothing set: the defaults below HOME, /etc/xdg, /usr/local/share:/usr/share, then built in",
         {"", "/home/u", "", "", "", "", "", builtIn},
         {"/home/u/.config/pelmora", "/etc/xdg/pelmora", builtIn[0], builtIn[1]},
         {"/home/u/.local/share/pelmora/norvak", "/usr/local/share/pelmora/norvak", "/usr/share/pelmora/norvak",
          builtIn[0], builtIn[1]}},
        {"every variable set",
         {"", "/home/u", "/cfg", "/etc/a:/etc/b", "/data", "/d1:/d2/", "", builtIn},
         {"/cfg/pelmora", "/etc/a/pelmora", "/etc/b/pelmora", builtIn[0], builtIn[1]},
         {"/data/pelmora/norvak", "/d1/pelmora/norvak", "/d2/pelmora/norvak", builtIn[0], builtIn[1]}},
        {"relative and empty entries are ignored, a relative home variable takes its default",
         {"", "/home/u/", "cfg", "rel::/etc/a", "./data", ":d1:/d2", "", builtIn},
         {"/home/u/.config/pelmora", "/etc/a/pelmora", builtIn[0], builtIn[1]},
         {"/home/u/.local/share/pelmora/norvak", "/d2/pelmora/norvak", builtIn[0], builtIn[1]}},
        {"no HOME: no entry below it",
         {"", "", "", "", "", "", "", builtIn},
         {"/etc/xdg/pelmora", builtIn[0], builtIn[1]},
         {"/usr/local/share/pelmora/norvak", "/usr/share/pelmora/norvak", builtIn[0], builtIn[1]}},
        {"a directory twice is looked at once, where it comes first",
         {"", "/home/u", "/x", "/x", "", "/opt/p/share", "", builtIn},
         {"/x/pelmora", builtIn[0], builtIn[1]},
         {"/home/u/.local/share/pelmora/norvak", builtIn[1], builtIn[0]}},
        {"NORVAK_HOME, then only the built-in defaults",
         {"/srv/norvak/", "/home/u", "/cfg", "/etc/a", "/data", "/d1", "", builtIn},
         {"/srv/norvak", builtIn[0], builtIn[1]},
         {"/srv/norvak", builtIn[0], builtIn[1]}},
        {"a ConfigPath that is no directory here is not looked at",
         {"", "/home/u", "/cfg", "/etc/a", "/data", "/d1", "C:\\Arquivos de programas\\Norvak4", builtIn},
         {"/cfg/pelmora", "/etc/a/pelmora", builtIn[0], builtIn[1]},
         {"/data/pelmora/norvak", "/d1/pelmora/norvak", builtIn[0], builtIn[1]}},
        {"a ConfigPath that is a directory, then only the built-in defaults",
         {"", "/home/u", "/cfg", "/etc/a", "/data", "/d1", "/", builtIn},
         {"/", builtIn[0], builtIn[1]},
         {"/", builtIn[0], builtIn[1]}},
        {"NORVAK_HOME goes before ConfigPath",
         {"/srv/norvak", "/home/u", "", "", "", "", "/", builtIn},
         {"/srv/norvak", builtIn[0], builtIn[1]},
         {"/srv/norvak", builtIn[0], builtIn[1]}},
        {"NORVAK_HOME that is a built-in directory is looked at once",
         {builtIn[1], "/home/u", "", "", "", "", "", builtIn},
         {builtIn[1], builtIn[0]},
         {builtIn[1], builtIn[0]}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto paths = SearchPathsFor(c.env);
        EXPECT_EQ(paths.config, c.config);
        EXPECT_EQ(paths.data, c.data);
    }
}

TEST(SearchPaths, TheCurrentEnvironmentIsRead)
{
    // This is a plain TEST without the fixture, so the scope alone keeps these values from
    // reaching the tests that run after it.
    EnvScope env;
    // Unset on purpose: a variable that does not exist must arrive as "", the same as an empty one
    // in the table above.
    env.Set("NORVAK_HOME", std::nullopt);
    env.Set("HOME", "/home/x");
    env.Set("XDG_CONFIG_HOME", "/c");
    env.Set("XDG_CONFIG_DIRS", "/e");
    env.Set("XDG_DATA_HOME", "/d");
    env.Set("XDG_DATA_DIRS", "/s");
    // ConfigPath is no environment variable; the caller hands it over and it is passed through
    // unchanged, even when it is a path of another system.
    const auto e = SearchEnvironment::Current("C:\\x");
    EXPECT_EQ(e.norvakHome, "");
    EXPECT_EQ(e.home, "/home/x");
    EXPECT_EQ(e.xdgConfigHome, "/c");
    EXPECT_EQ(e.xdgConfigDirs, "/e");
    EXPECT_EQ(e.xdgDataHome, "/d");
    EXPECT_EQ(e.xdgDataDirs, "/s");
    EXPECT_EQ(e.configPath, "C:\\x");
    // This test program's built-in directory: bin/norvak, which the build fills.
    ASSERT_FALSE(e.builtIn.empty());
    // FirstHolding returns the directory, not the file's path. The assertion before it matters,
    // because front() of an empty vector is undefined.
    EXPECT_EQ(norvakctl::FirstHolding(e.builtIn, "norvak.conf"), e.builtIn.front());
    EXPECT_EQ(norvakctl::FirstHolding(e.builtIn, "cp_default.cfg"), e.builtIn.front());
}

// ------------------------------------------------- through StartLibrary

// Each place of the order holds a norvak.conf of its own (a port count that
// names it) or none; StartLibrary reads the first that holds one.
TEST_F(ControlTest, StartLibraryReadsTheFirstNorvakConfOfTheOrder)
{
    // These are only names here. Each row creates the folders it needs, and a folder that is
    // absent simply holds no norvak.conf.
    const fs::path home = dir / "home", config = dir / "config", sys1 = dir / "sys1", sys2 = dir / "sys2";
    // Every file sets one board, so the port count equals its ports_per_board and tells which file
    // was read: 3 means sys1. The last row writes no file and gets 2 boards of 4 ports, 8, from
    // the built-in norvak.conf.
    const struct {
        const char* name;
        std::vector<std::pair<fs::path, int>> files; // folder holding a norvak.conf, its port count
        bool norvakHome;
        int ports;
    } cases[] = {
        {"NORVAK_HOME before everything", {{dir, 1}, {config / "pelmora", 2}, {sys1 / "pelmora", 3}}, true, 1},
        {"the user's $XDG_CONFIG_HOME", {{config / "pelmora", 2}, {sys1 / "pelmora", 3}, {sys2 / "pelmora", 4}},
         false, 2},
        {"$XDG_CONFIG_DIRS in order", {{sys1 / "pelmora", 3}, {sys2 / "pelmora", 4}}, false, 3},
        {"the second of $XDG_CONFIG_DIRS", {{sys2 / "pelmora", 4}}, false, 4},
        {"the built-in defaults (bin/norvak: 2 boards of 4 ports)", {}, false, 8},
    };
    EnvScope env;
    env.Set("HOME", home.string());
    env.Set("XDG_CONFIG_HOME", config.string());
    env.Set("XDG_CONFIG_DIRS", sys1.string() + ":" + sys2.string());
    // Neither of the two data folders is created, so with NORVAK_HOME unset the tone file comes
    // from the built-in directories.
    env.Set("XDG_DATA_HOME", (dir / "data").string());
    env.Set("XDG_DATA_DIRS", (dir / "nodata").string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the row before left, and in the first row the norvak.conf that SetUp wrote.
        // Without this, row three would still find row two's file in $XDG_CONFIG_HOME and report 2
        // ports where 3 are expected. Removing a path that does not exist is no error.
        for (const fs::path& d : {dir / "norvak.conf", config / "pelmora", sys1 / "pelmora", sys2 / "pelmora"})
            fs::remove_all(d);
        for (const auto& [folder, ports] : c.files) {
            fs::create_directories(folder);
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement, before StartLibrary reads it.
            std::ofstream(folder / "norvak.conf") << "boards = 1\nports_per_board = " << ports
                                                   << "\ntime_scale = lockstep\n";
        }
        // SetUp pointed NORVAK_HOME at the test's directory. It has to be unset for the other
        // rows, since while it is set it is the only place looked at.
        env.Set("NORVAK_HOME", c.norvakHome ? std::optional<std::string>(dir.string()) : std::nullopt);
        ASSERT_EQ(Do(Op::StartLibrary), 0);
        EXPECT_EQ(Do(Op::GetPortsCount), c.ports);
        // The library must be down before the next row: a start while it runs is refused and would
        // not read the new files.
        ASSERT_EQ(Do(Op::ShutdownLibrary), 0);
    }
}

// cp_default.cfg is taken from the first data directory that holds one: a
// broken one in $XDG_DATA_HOME is refused even though the built-in
// defaults hold a good one; a good one in $XDG_DATA_DIRS serves
// CreateCallProgress's bare name.
TEST_F(ControlTest, DataFilesFollowTheXdgDataDirectories)
{
    EnvScope env;
    // With the fixture's NORVAK_HOME in place only that directory would be searched, and its good
    // cp_default.cfg would hide the broken one.
    env.Set("NORVAK_HOME", std::nullopt);
    env.Set("HOME", (dir / "home").string());
    env.Set("XDG_CONFIG_HOME", (dir / "config").string());
    env.Set("XDG_CONFIG_DIRS", (dir / "sysconfig").string());
    env.Set("XDG_DATA_HOME", (dir / "data").string());
    // sys1 is never created, so the search has to pass over a missing directory to reach sys2.
    env.Set("XDG_DATA_DIRS", (dir / "sys1").string() + ":" + (dir / "sys2").string());
    fs::create_directories(dir / "config/pelmora");
    std::ofstream(dir / "config/pelmora/norvak.conf") << "time_scale = lockstep\n";
    fs::create_directories(dir / "data/pelmora/norvak");
    fs::create_directories(dir / "sys2/pelmora/norvak");
    fs::copy_file(dir / "cp_default.cfg", dir / "sys2/pelmora/norvak/cp_default.cfg");
    std::ofstream(dir / "data/pelmora/norvak/cp_default.cfg") << "this is not a tone plan\n";

    // The search stops at the first directory that has the file, whatever its content. The file
    // there does not parse, so the start fails with 1115 and does not go on to sys2.
    EXPECT_EQ(Do(Op::StartLibrary), 1115);
    EXPECT_FALSE(DriverEnabled());

    // With the broken file gone, the next directory that holds one is sys2, and the same control
    // starts without being made anew.
    fs::remove(dir / "data/pelmora/norvak/cp_default.cfg");
    ASSERT_EQ(Do(Op::StartLibrary), 0);
    EXPECT_EQ(Do(Op::CreateCallProgress, {Arg::I2(1), Arg::Str("cp_default.cfg")}), 0);
    EXPECT_EQ(Do(Op::ShutdownLibrary), 0);
}

// ------------------------------------------------------------ reasons

namespace {

struct Reasoned {
    const char* name;
    std::string conf;      // norvak.conf ($DIR: the data directory)
    const char* tones;     // cp_default.cfg: nullptr keeps the shipped one, "" removes it
    int status;            // of StartLibrary
    std::string reason;    // after "<text>: " ($DIR: the data directory; $BUILTIN: bin/norvak)
    void (*prepare)(const fs::path& dir) = nullptr; // more of the fixture
};

std::string WithDir(std::string s, const std::string& dir)
{
    const std::string builtIn = SearchEnvironment::Current("").builtIn.front();
    for (const auto& [token, path] : {std::pair<std::string, std::string>{"$DIR", dir}, {"$BUILTIN", builtIn}})
        for (std::size_t at; (at = s.find(token)) != std::string::npos;)
            s.replace(at, token.size(), path);
    return s;
}

} // namespace

TEST_F(ControlTest, EveryRefusedFileGivesItsReasonOnStderrAndInGetErrorMessage)
{
    const Reasoned cases[] = {
        {"unknown key", "time_scale = lockstep\nbords = 2\n", nullptr, 1105,
         "$DIR/norvak.conf: line 2: unknown key \"bords\""},
        {"value out of range", "boards = 65\n", nullptr, 1105, "$DIR/norvak.conf: line 1: boards must be 1..64"},
        {"no key = value", "# the boards\nboards\n", nullptr, 1105, "$DIR/norvak.conf: line 2: expected key = value"},
        {"unknown country", "time_scale = lockstep\n\ncountry = XX\n", nullptr, 1105,
         "$DIR/norvak.conf: line 3: unknown country \"XX\" ($DIR/cp_default.cfg defines "},
        {"unknown country, the built-in defaults' tones", "country = ZZ\n", "", 1105,
         "$DIR/norvak.conf: line 1: unknown country \"ZZ\" ($BUILTIN/cp_default.cfg defines "},
        {"broken tone file", "time_scale = lockstep\n", "country BR\nbusy 425 nonsense\n", 1115,
         "$DIR/cp_default.cfg: line "},
        {"a key twice", "time_scale = lockstep\nboards = 1\ntime_scale = 1\n", nullptr, 1105,
         "$DIR/norvak.conf: line 3: time_scale given twice (first on line 1)"},
        {"a comment after a value", "time_scale = lockstep # fast\n", nullptr, 1105,
         "$DIR/norvak.conf: line 1: a comment must be on a line of its own (\"# fast\" after \"time_scale = "
         "lockstep\")"},
        {"a folder named norvak.conf", "", nullptr, 1105, "$DIR/norvak.conf: a folder, not a file",
         [](const fs::path& d) {
             fs::remove(d / "norvak.conf");
             fs::create_directories(d / "norvak.conf");
         }},
        {"a folder named cp_default.cfg", "time_scale = lockstep\n", "", 1115,
         "$DIR/cp_default.cfg: a folder, not a file", [](const fs::path& d) { fs::create_directories(d / "cp_default.cfg"); }},
        {"archive: a file in its place", "time_scale = lockstep\narchive = $DIR/arquivo\n", nullptr, 1105,
         "$DIR/norvak.conf: line 2: archive: $DIR/arquivo: a file, not a folder",
         [](const fs::path& d) { std::ofstream(d / "arquivo") << "not a folder\n"; }},
        {"archive: a file on its way", "archive = $DIR/arquivo/2024\n", nullptr, 1105,
         "$DIR/norvak.conf: line 1: archive: $DIR/arquivo/2024: cannot be made, $DIR/arquivo is a file, not a folder",
         [](const fs::path& d) { std::ofstream(d / "arquivo") << "not a folder\n"; }},
        {"archive: not a folder", "archive = /dev/null\n", nullptr, 1105,
         "$DIR/norvak.conf: line 1: archive: /dev/null: not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Configure(WithDir(c.conf, dir.string()));
        if (c.tones && !*c.tones)
            fs::remove(dir / "cp_default.cfg");
        else if (c.tones)
            std::ofstream(dir / "cp_default.cfg") << c.tones;
        if (c.prepare)
            c.prepare(dir);
        ::testing::internal::CaptureStderr();
        const int status = Do(Op::StartLibrary);
        const std::string stderrText = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        EXPECT_FALSE(DriverEnabled());
        const std::string text = norvakctl::StatusTextUtf8(c.status);
        const std::string reason = WithDir(c.reason, dir.string());
        // One line on stderr, prefixed as the module's other notes are.
        EXPECT_EQ(stderrText.rfind("norvak: " + text + ": " + reason, 0), 0u) << stderrText;
        EXPECT_EQ(std::count(stderrText.begin(), stderrText.end(), '\n'), 1) << stderrText;
        EXPECT_EQ(stderrText.back(), '\n');
        // GetErrorMessage: the status's text, ": ", the reason, in Latin-1.
        char buf[TEXTBUFFER_BYTES];
        TextBufferHandle h(buf);
        Do(Op::GetErrorMessage, {Arg::I2(c.status), Arg::I4(h.Get())});
        // (cut at 255 bytes: the temporary directory's path is long)
        EXPECT_EQ(std::string(buf).rfind(Latin1(text + ": " + reason).substr(0, 255), 0), 0u) << buf;
        EXPECT_EQ(std::string(buf), Latin1(stderrText.substr(8, stderrText.size() - 9)).substr(0, 255));
        for (const char* made : {"norvak.conf", "cp_default.cfg", "arquivo"})
            fs::remove_all(dir / made);
        fs::copy_file(SIMBOARDS_CP_DEFAULT_CFG, dir / "cp_default.cfg", fs::copy_options::overwrite_existing);
    }
    // Fixed, the library starts, and the statuses have their own texts again.
    Configure();
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Do(Op::StartLibrary), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    char buf[TEXTBUFFER_BYTES];
    TextBufferHandle h(buf);
    for (int code : {1105, 1115}) {
        Do(Op::GetErrorMessage, {Arg::I2(code), Arg::I4(h.Get())});
        EXPECT_EQ(std::string(buf), norvakctl::StatusTextLatin1(code));
    }
}

TEST_F(ControlTest, AKnownCountryInAnyCaseStarts)
{
    // The empty string writes "country = " with no value, which is accepted as well and is not
    // reported as an unknown country.
    for (const char* country : {"BR", "br", "US", ""}) {
        SCOPED_TRACE(country);
        Configure(std::string("time_scale = lockstep\ncountry = ") + country + "\n");
        ASSERT_EQ(Do(Op::StartLibrary), 0);
        EXPECT_EQ(Do(Op::ShutdownLibrary), 0);
    }
}

// A NORVAK_HOME that holds only norvak.conf: the tone file, and any data
// file that CreateCallProgress names, come from the next place that holds
// them (here the build's bin/norvak); every port's line supervision is
// made, and a caller who hangs up ends on busy tone.
TEST_F(ControlTest, ANorvakHomeWithOnlyNorvakConfTakesTheDataFilesFromTheBuiltInDefaults)
{
    fs::remove(dir / "cp_default.cfg");
    ASSERT_EQ(fs::directory_iterator(dir)->path().filename(), "norvak.conf");
    ::testing::internal::CaptureStderr();
    StartAndPrepare();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(Board()->DataDir(), SearchEnvironment::Current("").builtIn.front());
    // A file of NORVAK_HOME still goes before one of the built-in defaults.
    std::ofstream(dir / "mine.cfg") << "broken\n";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Do(Op::CreateCallProgress, {Arg::I2(1), Arg::Str("mine.cfg")}), 1115);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(dir.string() + "/mine.cfg: line 1"), std::string::npos);
    ASSERT_EQ(Do(Op::CreateCallProgress, {Arg::I2(1), Arg::Str("cp_default.cfg")}), 0);

    sink.onEvent = [this](const Fired& f) {
        if (f.ev == Ev::OnRingDetected)
            Do(Op::Pickup, {Arg::I2(f.port), Arg::I4(0)});
        if (f.ev == Ev::OnAfterPickup) {
            EXPECT_EQ(Do(Op::EnableCallProgress, {Arg::I2(f.port), Arg::I2(1)}), 0);
        }
        if (f.ev == Ev::OnBusyDetected)
            Do(Op::Hangup, {Arg::I2(f.port)});
    };
    CallerScript s;
    s.voice = CallerScript::Voice::Silence;
    s.start = CallerScript::Start::AtAnswer;
    s.talkMs = 1000;
    s.then = CallerScript::Then::HangUp;
    std::shared_ptr<norvakctl::Call> call;
    std::string err;
    ASSERT_EQ(Exchange()->PlaceCall(1, s, &call, &err), norvakctl::PlaceStatus::Ok) << err;
    ASSERT_TRUE(PumpUntil([&] { return call->Ended(); }));
    EXPECT_EQ(sink.Count(Ev::OnBusyDetected, 1), 1);
    EXPECT_EQ(Do(Op::ShutdownLibrary), 0);
}

// A reason too long for the buffer is cut: 255 bytes and the zero, the
// status's text whole at its start; nothing written beyond the buffer.
TEST(StatusReasons, AreCutToTheBufferAndKeptPerStatus)
{
    const std::string text = norvakctl::StatusTextUtf8(1112);
    ::testing::internal::CaptureStderr();
    // The path alone has more than 400 bytes, so the message must be cut, while the line on
    // standard error is expected whole. The name with "ç" and "ã" shows that this line stays
    // UTF-8.
    norvakctl::ReportStatus(1112, "/" + std::string(400, 'x') + "/gravação.wav: Permission denied");
    // The newline inside the reason has to become a space, or one report would take two lines on
    // standard error.
    norvakctl::ReportStatus(1102, "two\nlines");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "norvak: " + text + ": /" + std::string(400, 'x') + "/gravação.wav: Permission denied\n" +
                       "norvak: " + norvakctl::StatusTextUtf8(1102) + ": two lines\n");
    const std::string message = norvakctl::ErrorMessageLatin1(1112);
    EXPECT_EQ(message.size(), 255u);
    // The expected text can leave out the end of the path: the 400 letters already reach past byte
    // 255.
    EXPECT_EQ(message, Latin1(text + ": /" + std::string(400, 'x')).substr(0, 255));
    EXPECT_EQ(norvakctl::ErrorMessageLatin1(1102), Latin1(norvakctl::StatusTextUtf8(1102) + ": two lines"));
    // No reason was reported for 1101, so its message is the bare text, without ": " behind it.
    EXPECT_EQ(norvakctl::ErrorMessageLatin1(1101), norvakctl::StatusTextLatin1(1101));
    // Short enough: whole, Latin-1.
    ::testing::internal::CaptureStderr();
    // A second report for the same status replaces the first; nothing of the long path may remain.
    norvakctl::ReportStatus(1112, "/tmp/gravação.wav: No such file or directory");
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(norvakctl::ErrorMessageLatin1(1112),
              Latin1(text + ": /tmp/gravação.wav: No such file or directory"));
    // An empty reason clears, and writes nothing.
    ::testing::internal::CaptureStderr();
    // ReportStatus gives back the status it was handed, so a caller can report and return in one
    // statement.
    EXPECT_EQ(norvakctl::ReportStatus(1112, ""), 1112);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(norvakctl::ErrorMessageLatin1(1112), norvakctl::StatusTextLatin1(1112));
    // Reasons are kept per status and not in a control object. Clearing them all here keeps this
    // test's reason for 1102 out of the tests that follow in the same process.
    norvakctl::ClearStatusReasons();
    EXPECT_EQ(norvakctl::StatusReason(1102), "");
}

// DriverEnabled = true fails with the status's text and its reason as the
// exception's description.
TEST_F(ControlTest, DriverEnabledCarriesTheReasonInItsException)
{
    // A value that is no number is refused with the same reason as one out of range, "boards must
    // be 1..64".
    Configure("boards = many\n");
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BOOL;
    v.boolVal = VARIANT_TRUE;
    // A property put passes its new value as a named argument with this ID; DISPPARAMS therefore
    // counts one argument and one named argument.
    DISPID put = DISPID_PROPERTYPUT;
    DISPPARAMS dp{&v, &put, 1, 1};
    EXCEPINFO ei{};
    ::testing::internal::CaptureStderr();
    // A property put has no result in which to return a status, so the failure comes back as
    // DISP_E_EXCEPTION with the text in EXCEPINFO.
    EXPECT_EQ(disp->Invoke(norvak::Info(norvak::Prop::DriverEnabled).dispid, IID_NULL, 0, DISPATCH_PROPERTYPUT, &dp,
                           nullptr, &ei, nullptr),
              DISP_E_EXCEPTION);
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(BstrToUtf8(ei.bstrDescription), norvakctl::StatusTextUtf8(1105) + ": " + (dir / "norvak.conf").string() +
                                                  ": line 1: boards must be 1..64");
    // The strings in EXCEPINFO belong to the caller once Invoke returns.
    ClearExcepInfo(&ei);
}

// The operations of a port that refuse a file say which file and why.
TEST_F(ControlTest, PortOperationsGiveTheFileAndTheSystemsErrorAsTheirReason)
{
    ASSERT_EQ(Do(Op::StartLibrary), 0);
    ASSERT_EQ(Do(Op::Pickup, {Arg::I2(1), Arg::I4(0)}), 0);
    std::ofstream(dir / "text.wav") << "this is not a sound file";
    fs::create_directories(dir / "folder.wav");
    std::ofstream(dir / "broken.cfg") << "# tones\nbusy 425\n";
    const std::string d = dir.string();
    // The status depends on what is wrong: 1102 for a greeting that is missing or no regular file,
    // 1111 for one that is not audio, 1112 for a message path and 1115 for tones. Bare tone file
    // names are reported with the data directory in front.
    const struct {
        const char* name;
        Op op;
        std::vector<Arg> args;
        int status;
        std::string reason;
    } cases[] = {
        {"greeting missing", Op::PlayFile, {Arg::I2(1), Arg::Str(d + "/none.wav"), Arg::Str(""), Arg::I4(0)}, 1102,
         d + "/none.wav: No such file or directory"},
        {"greeting is a folder", Op::PlayFile, {Arg::I2(1), Arg::Str(d + "/folder.wav"), Arg::Str(""), Arg::I4(0)},
         1102, d + "/folder.wav: not a regular file"},
        {"greeting is no audio", Op::PlayFile, {Arg::I2(1), Arg::Str(d + "/text.wav"), Arg::Str(""), Arg::I4(0)},
         1111, d + "/text.wav"},
        {"message folder missing", Op::RecordFile, {Arg::I2(1), Arg::Str(d + "/no/gravacao.wav"), Arg::Str("")}, 1112,
         d + "/no/gravacao.wav: the folder does not exist"},
        {"no message path", Op::RecordFile, {Arg::I2(1), Arg::Str(""), Arg::Str("")}, 1112, "no message path"},
        {"tone file missing", Op::CreateCallProgress, {Arg::I2(1), Arg::Str("none.cfg")}, 1115,
         d + "/none.cfg: No such file or directory"},
        {"tone file broken", Op::CreateCallProgress, {Arg::I2(1), Arg::Str("broken.cfg")}, 1115,
         d + "/broken.cfg: line 2: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(Do(c.op, c.args), c.status);
        const std::string line = ::testing::internal::GetCapturedStderr();
        const std::string text = norvakctl::StatusTextUtf8(c.status);
        EXPECT_EQ(line.rfind("norvak: " + text + ": " + c.reason, 0), 0u) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        char buf[TEXTBUFFER_BYTES];
        TextBufferHandle h(buf);
        Do(Op::GetErrorMessage, {Arg::I2(c.status), Arg::I4(h.Get())});
        // The same cut as in the test of refused files: without "norvak: " and the newline, the
        // line and the message must agree up to 255 bytes.
        EXPECT_EQ(std::string(buf), Latin1(line.substr(8, line.size() - 9)).substr(0, 255));
    }
    EXPECT_EQ(Do(Op::ShutdownLibrary), 0);
}
