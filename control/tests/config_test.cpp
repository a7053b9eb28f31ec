// norvak.conf: what the parser accepts and refuses, with the line it names;
// which kind of line each board's ports hang on.
#include "control/board/config.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using norvakctl::BoardConfig;
using norvakctl::ParseBoardConfig;

TEST(BoardConfigText, RefusedTextsNameTheirLineAndChangeNothing)
{
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {std::string("boards = 2\0junk\n", 16), "line 1: NUL byte in the line"},
        {std::string("# ok\narchive = /srv/a\0/b\n", 25), "line 2: NUL byte in the line"},
        {std::string("boards = 3\n# \0 in a comment\n", 28), "line 2: NUL byte in the line"},
        {"boards = 65\n", "line 1: boards must be 1..64"},
        {"\nbord = 3\n", "line 2: unknown key \"bord\""},
        {"boards\n", "line 1: expected key = value"},
        {"time_scale = nan\n", "line 1: time_scale must be a number from 0.01 or \"lockstep\""},
        {"boards = 64\nports_per_board = 1024\n", "line 2: too many ports"},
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

TEST(BoardConfigText, ValuesAreTrimmedAndKeepTheirOtherBytes)
{
    BoardConfig config;
    std::string error;
    ASSERT_TRUE(ParseBoardConfig("  boards=3 \r\narchive = /srv/recados = antigos\ntime_scale = lockstep\n", &config,
                                 &error))
        << error;
    EXPECT_EQ(config.boards, 3);
    EXPECT_EQ(config.archive, "/srv/recados = antigos");
    EXPECT_TRUE(config.lockstep);
}

TEST(BoardConfigLines, KindPerPort)
{
    // Without a lines key every port is simulated.
    BoardConfig def;
    ASSERT_TRUE(ParseBoardConfig("boards = 2\nports_per_board = 3\n", &def, nullptr));
    for (int port = 1; port <= def.PortCount(); ++port)
        EXPECT_EQ(def.LineKindOf(port), "sim") << port;

    BoardConfig c;
    std::string err;
    ASSERT_TRUE(ParseBoardConfig("lines.2 = sim\nboards = 3\nports_per_board = 2\nlines = sim\n", &c, &err)) << err;
    EXPECT_EQ(c.boardLines.size(), 1u);
    EXPECT_EQ(c.boardLines.at(2), "sim");
    for (int port = 1; port <= 6; ++port)
        EXPECT_EQ(c.LineKindOf(port), "sim") << port;
}

TEST(BoardConfigLines, Refused)
{
    struct Case {
        const char* text;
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
        c.lines = "kept";
        std::string err;
        EXPECT_FALSE(ParseBoardConfig(k.text, &c, &err));
        EXPECT_NE(err.find(k.error), std::string::npos) << err;
        EXPECT_EQ(c.lines, "kept"); // a refused file changes nothing
        EXPECT_TRUE(c.boardLines.empty());
    }
}

TEST(BoardConfigSip, KeysForEverySipLineAndForOnePort)
{
    BoardConfig c;
    std::string err;
    ASSERT_TRUE(ParseBoardConfig("boards = 2\nports_per_board = 2\nlines.2 = sip\nsip.listen = 127.0.0.1:5060\n"
                                 "sip.allow = 127.0.0.1\nsip.4.mode = register\nsip.4.user = 1001\n",
                                 &c, &err))
        << err;
    ASSERT_EQ(c.sip.size(), 4u);
    EXPECT_EQ(c.sip[0], (std::pair<std::string, std::string>{"listen", "127.0.0.1:5060"}));
    EXPECT_EQ(c.sip[3], (std::pair<std::string, std::string>{"4.user", "1001"}));
    EXPECT_EQ(c.LineKindOf(3), "sip");
    EXPECT_EQ(c.LineKindOf(1), "sim");
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"lines = sip\nsip.colour = red\n", "sip.colour: unknown SIP key colour"},
        {"lines = sip\nsip.listen = gateway\n", "sip.listen: listen: a numeric address"},
        {"lines = sip\nsip.allow = 10.0.0.0/40\n", "sip.allow: allow:"},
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
        EXPECT_TRUE(r.sip.empty());
    }
}

} // namespace
