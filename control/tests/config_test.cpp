// norvak.conf: what the parser accepts and refuses, with the line it names;
// which kind of line each board's ports hang on.
#include "control/board/config.h"
#include "control/media/messagestore.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using norvakctl::BoardConfig;
using norvakctl::DefaultInstanceName;
using norvakctl::InstanceName;
using norvakctl::IsInstanceName;
using norvakctl::ParseBoardConfig;

// Each text runs through ParseBoardConfig into a config that already holds values; the parser must
// return false, give exactly the expected error and leave those values alone.
TEST(BoardConfigText, RefusedTextsNameTheirLineAndChangeNothing)
{
    struct Case {
        // A std::string and not a char pointer, because some texts hold a NUL byte that would end
        // a C string early.
        std::string text;
        // The whole error text, compared for equality, so a change of wording in the parser has to
        // be made here too.
        std::string error;
    };
    // The texts with a NUL pass their length by hand: "boards = 2" is 10 bytes, the NUL 1, "junk"
    // 4 and the line feed 1, which makes 16. Change such a text and its length must change with
    // it, or the string is cut short or reads past the literal. Of the repeated keys, lines.1 and
    // lines.01 count as one key because they name the same board, and an empty second value still
    // counts as given. 64 boards of 1024 ports would be 65536 ports, refused at the line that
    // brings the total about.
    const Case cases[] = {
        {std::string("boards = 2\0junk\n", 16), "line 1: NUL byte in the line"},
        {std::string("# ok\narchive = /srv/a\0/b\n", 25), "line 2: NUL byte in the line"},
        {std::string("boards = 3\n# \0 in a comment\n", 28), "line 2: NUL byte in the line"},
        {"boards = 65\n", "line 1: boards must be 1..64"},
        {"\nbord = 3\n", "line 2: unknown key \"bord\""},
        {"boards\n", "line 1: expected key = value"},
        {"time_scale = nan\n", "line 1: time_scale must be a number from 0.01 to 1000000, or \"lockstep\""},
        {"time_scale = 0.001\n", "line 1: time_scale must be a number from 0.01 to 1000000, or \"lockstep\""},
        {"time_scale = 2e6\n", "line 1: time_scale must be a number from 0.01 to 1000000, or \"lockstep\""},
        {"boards = 64\nports_per_board = 1024\n", "line 2: too many ports"},
        // A key twice: which one was meant is not known.
        {"boards = 2\n# more\nboards = 3\n", "line 3: boards given twice (first on line 1)"},
        {"archive = /a\narchive =\n", "line 2: archive given twice (first on line 1)"},
        {"boards = 2\nlines.1 = sim\nlines.01 = sim\n", "line 3: lines.01 given twice (first on line 2)"},
        {"lines = sip\nsip.allow = 127.0.0.1\nsip.allow = 10.0.0.1\n",
         "line 3: sip.allow given twice (first on line 2)"},
        // Comments have lines of their own.
        {"boards = 2 # two boards\n", "line 1: a comment must be on a line of its own (\"# two boards\" after "
                                       "\"boards = 2\")"},
        {"archive = /srv/recados\t# the archive\n", "line 1: a comment must be on a line of its own (\"# the "
                                                    "archive\" after \"archive = /srv/recados\")"},
        {"country = # none\n", "line 1: a comment must be on a line of its own (\"# none\" after \"country =\")"},
        {"boards # two\n", "line 1: a comment must be on a line of its own (\"# two\" after \"boards\")"},
        {"archive =#1\n", "line 1: a comment must be on a line of its own (\"#1\" after \"archive =\")"},
        // The instance names files: a safe word of a file name only.
        {"instance = ../x\n", "line 1: instance must be 1 to 32 of A-Z a-z 0-9 . _ - without a leading dot (\"../x\")"},
        {"boards = 2\ninstance = .hidden\n",
         "line 2: instance must be 1 to 32 of A-Z a-z 0-9 . _ - without a leading dot (\".hidden\")"},
        {"instance = recepção\n",
         "line 1: instance must be 1 to 32 of A-Z a-z 0-9 . _ - without a leading dot (\"recepção\")"},
        {"instance = a b\n", "line 1: instance must be 1 to 32 of A-Z a-z 0-9 . _ - without a leading dot (\"a b\")"},
        {"instance = " + std::string(33, 'a') + "\n",
         "line 1: instance must be 1 to 32 of A-Z a-z 0-9 . _ - without a leading dot (\"" + std::string(33, 'a') +
             "\")"},
        // A byte-order mark is taken at the start only.
        {"boards = 2\n\xEF\xBB\xBFports_per_board = 2\n",
         "line 2: a UTF-8 byte-order mark (EF BB BF) is taken only at the start of the file"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" "boards = 2\n",
         "line 1: a UTF-8 byte-order mark (EF BB BF) is taken only at the start of the file"},
    };
    for (const Case& c : cases) {
        BoardConfig config;
        config.boards = 7;
        config.archive = "kept";
        std::string error;
        EXPECT_FALSE(ParseBoardConfig(c.text, &config, &error)) << c.error;
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(config.boards, 7) << c.error;
        EXPECT_EQ(config.archive, "kept") << c.error;
    }
}

// Blanks around the key and the value go, and so does the CR before the line feed. Only the first
// '=' of a line divides key from value, so the archive keeps its second one.
TEST(BoardConfigText, ValuesAreTrimmedAndKeepTheirOtherBytes)
{
    BoardConfig config;
    std::string error;
    ASSERT_TRUE(ParseBoardConfig("  boards=3 \r\narchive = /srv/recados = antigos\ntime_scale = lockstep\n", &config,
                                 &error))
        << error;
    EXPECT_EQ(config.boards, 3);
    EXPECT_EQ(config.archive, "/srv/recados = antigos");
    // The word lockstep in place of a number sets a flag of its own.
    EXPECT_TRUE(config.lockstep);
}

// What editors write: a byte-order mark at the start, CR LF line ends; a
// '#' that follows no blank is part of the value.
TEST(BoardConfigText, AcceptedTexts)
{
    // A byte-order mark directly before "boards" is written as a separate literal: a \x escape
    // takes in every hex digit that follows, and the 'b' would become part of it. Where a text
    // doesn't set a key, the expected value is the default: 2 boards and an empty archive.
    const struct {
        const char* name;
        std::string text;
        int boards;
        std::string archive;
    } cases[] = {
        {"byte-order mark", "\xEF\xBB\xBF" "boards = 3\n", 3, ""},
        {"byte-order mark before a comment", "\xEF\xBB\xBF# boards\r\nboards = 5\r\n", 5, ""},
        {"byte-order mark alone", "\xEF\xBB\xBF", 2, ""},
        {"'#' inside a value", "archive = /srv/recados#1\n", 2, "/srv/recados#1"},
        {"comment lines, indented", "  # boards\n\t#\nboards = 4\n", 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BoardConfig config;
        std::string error;
        // ASSERT ends the whole test at the first refused text, so the cases after it don't run.
        ASSERT_TRUE(ParseBoardConfig(c.text, &config, &error)) << error;
        EXPECT_EQ(config.boards, c.boards);
        EXPECT_EQ(config.archive, c.archive);
    }
}

// The instance: given, or the host's name up to its first dot.
TEST(BoardConfigText, InstanceGivenOrTheHostName)
{
    BoardConfig config;
    // The field stays empty when no name is given; InstanceName puts the host's name in its place
    // when asked, and the config itself isn't filled in.
    EXPECT_EQ(config.instance, "");
    const std::string host = DefaultInstanceName();
    // The host's name has to meet the same rule as a configured one, since it is used in the same
    // place.
    EXPECT_TRUE(IsInstanceName(host)) << host;
    EXPECT_EQ(host.find('.'), std::string::npos) << host;
    EXPECT_EQ(InstanceName(config), host);
    std::string error;
    // The accepted side of the rule: the shortest name, the longest at 32 characters (33 is
    // refused above), and a dot that isn't the leading character.
    for (const std::string& name : {std::string("a"), std::string("pelmora-2"), std::string("Sala_3.b"), std::string(32, 'z')}) {
        BoardConfig c;
        ASSERT_TRUE(ParseBoardConfig("instance = " + name + "\n", &c, &error)) << error;
        EXPECT_EQ(InstanceName(c), name);
    }
    BoardConfig empty; // "instance =": the host name, as without the key
    ASSERT_TRUE(ParseBoardConfig("instance =\n", &empty, &error)) << error;
    EXPECT_EQ(InstanceName(empty), host);
}

TEST(BoardConfigLines, KindPerPort)
{
    // Without a lines key every port is simulated.
    BoardConfig def;
    // A null error pointer is allowed; the caller then learns only whether the text was taken.
    ASSERT_TRUE(ParseBoardConfig("boards = 2\nports_per_board = 3\n", &def, nullptr));
    // Ports count from 1 across all boards, so 2 boards of 3 ports give ports 1 to 6.
    for (int port = 1; port <= def.PortCount(); ++port)
        EXPECT_EQ(def.LineKindOf(port), "sim") << port;

    BoardConfig c;
    std::string err;
    // The general lines key comes after lines.2 here and must not wipe out the board's own entry.
    ASSERT_TRUE(ParseBoardConfig("lines.2 = sim\nboards = 3\nports_per_board = 2\nlines = sim\n", &c, &err)) << err;
    // Only boards with a lines.N key have an entry; boards 1 and 3 fall back to the general kind.
    EXPECT_EQ(c.boardLines.size(), 1u);
    EXPECT_EQ(c.boardLines.at(2), "sim");
    for (int port = 1; port <= 6; ++port)
        EXPECT_EQ(c.LineKindOf(port), "sim") << port;
}

TEST(BoardConfigLines, Refused)
{
    struct Case {
        const char* text;
        // Matched as a substring, so the list of known kinds may grow after "sim" without breaking
        // the case.
        const char* error; // part of the error text
    } cases[] = {
        {"lines = carrier-pigeon\n", "line 1: lines: unknown kind of line \"carrier-pigeon\" (known: sim"},
        {"lines =\n", "unknown kind of line \"\""},
        {"boards = 1\nlines.2 = sim\n", "lines.2: there are only 1 boards"},
        {"lines.0 = sim\n", "lines.N: N must be a board number 1..64"},
        {"lines.x = sim\n", "lines.N: N must be a board number 1..64"},
        {"lines.65 = sim\n", "lines.N: N must be a board number 1..64"},
        {"lines.1 = SIM\n", "unknown kind of line \"SIM\""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        BoardConfig c;
        // A value that is no kind of line, so it can't be mistaken for a default or for something
        // read from the text.
        c.lines = "kept";
        std::string err;
        EXPECT_FALSE(ParseBoardConfig(k.text, &c, &err));
        EXPECT_NE(err.find(k.error), std::string::npos) << err;
        EXPECT_EQ(c.lines, "kept"); // a refused file changes nothing
        EXPECT_TRUE(c.boardLines.empty());
    }
}

// SIP keys are kept as pairs of text, and a key with a port number is taken only if that port
// hangs on a SIP line.
TEST(BoardConfigSip, KeysForEverySipLineAndForOnePort)
{
    BoardConfig c;
    std::string err;
    ASSERT_TRUE(ParseBoardConfig("boards = 2\nports_per_board = 2\nlines.2 = sip\nsip.listen = 127.0.0.1:5060\n"
                                 "sip.allow = 127.0.0.1\nsip.4.mode = register\nsip.4.user = 1001\n",
                                 &c, &err))
        << err;
    // The pairs stand in the order of the text with "sip." cut off, so index 0 is listen and index
    // 3 is the last line, "4.user".
    ASSERT_EQ(c.sip.size(), 4u);
    EXPECT_EQ(c.sip[0], (std::pair<std::string, std::string>{"listen", "127.0.0.1:5060"}));
    EXPECT_EQ(c.sip[3], (std::pair<std::string, std::string>{"4.user", "1001"}));
    // With 2 ports per board, ports 3 and 4 belong to board 2, which lines.2 makes SIP. That is
    // why the sip.4 keys are accepted, while port 1 on board 1 stays simulated.
    EXPECT_EQ(c.LineKindOf(3), "sip");
    EXPECT_EQ(c.LineKindOf(1), "sim");
    struct Case {
        // The values are checked while the config is parsed, not when a line starts: a prefix of
        // /40 exceeds the 32 bits of an IPv4 address, and a host name isn't taken where an address
        // is needed.
        const char* text;
        const char* error;
    } cases[] = {
        {"lines = sip\nsip.colour = red\n", "sip.colour: unknown SIP key colour"},
        {"lines = sip\nsip.listen = gateway\n", "sip.listen: listen: a numeric address"},
        {"lines = sip\nsip.allow = 10.0.0.0/40\n", "sip.allow: allow:"},
        {"lines = sip\nsip.trust_identity = proxy.example.com\n", "sip.trust_identity: trust_identity:"},
        {"boards = 2\nlines.2 = sip\nsip.1.user = 1001\n", "sip.1.user: port 1 is not a SIP line"},
        {"lines = sip\nsip.99.user = 1001\n", "sip.99.user: port 99 is not a SIP line"},
        {"lines = sip\nsip.0.user = 1001\n", "PORT must be a port number"},
        {"lines = sip\nsip.password_file = relative/pw\n", "an absolute path"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.text);
        BoardConfig r;
        EXPECT_FALSE(ParseBoardConfig(k.text, &r, &err));
        EXPECT_NE(err.find(k.error), std::string::npos) << err;
        // No pair may remain from a refused text, or a caller that keeps its old config would
        // carry half of the new one.
        EXPECT_TRUE(r.sip.empty());
    }
}

} // namespace

// What follows each message: the program (split into words), its time
// limit, and whether empty messages are removed.
TEST(BoardConfigMessages, OnMessageTimeoutAndDiscardEmpty)
{
    BoardConfig config;
    std::string error;
    // The defaults, checked before parsing: no program, 60 seconds, and empty messages kept.
    EXPECT_TRUE(config.onMessage.empty());
    EXPECT_EQ(config.onMessageTimeoutS, 60);
    EXPECT_FALSE(config.discardEmpty);
    ASSERT_TRUE(ParseBoardConfig("on_message = /usr/bin/notify \"a b\" 'c \"d\"' e\\ f\n"
                                 "on_message_timeout_s = 5\ndiscard_empty = yes\n",
                                 &config, &error))
        << error;
    EXPECT_EQ(config.onMessage, (std::vector<std::string>{"/usr/bin/notify", "a b", "c \"d\"", "e f"}));
    EXPECT_EQ(config.onMessageTimeoutS, 5);
    EXPECT_TRUE(config.discardEmpty);
    // An open quote or a trailing backslash is an error and doesn't run on into the next line. The
    // time limit is tried just outside both ends, 0 and 86401 seconds, 86400 being one day.
    const struct {
        std::string text;
        std::string error;
    } refused[] = {
        {"on_message = notify \"open\n", "line 1: on_message: a \" that is not closed"},
        {"on_message = notify 'open\n", "line 1: on_message: a ' that is not closed"},
        {"on_message = notify \\\n", "line 1: on_message: a \\ at the end of the line"},
        {"on_message_timeout_s = 0\n", "line 1: on_message_timeout_s must be 1..86400"},
        {"on_message_timeout_s = 86401\n", "line 1: on_message_timeout_s must be 1..86400"},
        {"discard_empty = true\n", "line 1: discard_empty must be yes or no"},
        {"discard_empty = yes\ndiscard_empty = no\n", "line 2: discard_empty given twice (first on line 1)"},
    };
    for (const auto& c : refused) {
        BoardConfig kept;
        EXPECT_FALSE(ParseBoardConfig(c.text, &kept, &error)) << c.text;
        // The same error string serves every case, so the parser has to replace the old text;
        // appending to it would fail here.
        EXPECT_EQ(error, c.error);
    }
}
