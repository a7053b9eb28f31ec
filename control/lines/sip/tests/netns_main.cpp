// main of the SIP tests: the process enters its own network namespace
// before any thread starts (tests that need it skip when it failed).
#include "control/lines/sip/tests/netns.h"

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    norvakctl::sip::test::EnterPrivateNetwork(nullptr);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
