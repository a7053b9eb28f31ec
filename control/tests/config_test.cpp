// norvak.conf: what the parser accepts and refuses, with the line it names.
#include "control/config.h"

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

} // namespace
