/*
 * Checks the texts that GetSystemErrorText gives for HRESULTs: exact wording for some codes, no
 * line break at the end for others, and an emptied output for a code without a text. The table
 * tests print the code in hex when they fail.
 */
#include "platform/com/com.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    HRESULT code;
    const char* text;
};

TEST(Errors, TextsAreWordedAsTheSystemWordsThem)
{
    // Compared byte for byte, so the full stop counts: some of these texts end in one and some do
    // not.
    const Case cases[] = {
        {REGDB_E_CLASSNOTREG, "Class not registered"},
        {E_NOINTERFACE, "No such interface supported"},
        {E_FAIL, "Unspecified error"},
        {E_INVALIDARG, "The parameter is incorrect."},
        {DISP_E_MEMBERNOTFOUND, "Member not found."},
        {DISP_E_EXCEPTION, "Exception occurred."},
        {DISP_E_OVERFLOW, "Out of present range."},
        {CO_E_NOTINITIALIZED, "CoInitialize has not been called."},
        {CLASS_E_NOAGGREGATION, "Class does not support aggregation (or class object is remote)"},
        {RPC_E_DISCONNECTED, "The object invoked has disconnected from its clients."},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_TRUE(GetSystemErrorText(c.code, &text)) << std::hex << c.code;
        EXPECT_EQ(text, c.text);
    }
}

TEST(Errors, NoTextEndsInALineBreak)
{
    const HRESULT codes[] = {S_OK, E_NOTIMPL, E_POINTER, E_UNEXPECTED, E_OUTOFMEMORY, RPC_E_WRONG_THREAD,
                             DISP_E_TYPEMISMATCH, DISP_E_BADVARTYPE, STG_E_MEDIUMFULL, OLE_E_NOTRUNNING,
                             REGDB_E_WRITEREGDB, CO_E_DLLNOTFOUND, CO_E_ERRORINDLL};
    for (HRESULT hr : codes) {
        std::string text;
        ASSERT_TRUE(GetSystemErrorText(hr, &text)) << std::hex << hr;
        // Has to stop the test first, since back() on an empty string is undefined.
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.back(), '\n');
        EXPECT_NE(text.back(), '\r');
    }
}

TEST(Errors, UnknownCodeHasNoText)
{
    // Starts filled, so the check below proves that a failed lookup clears it.
    std::string text = "stale";
    EXPECT_FALSE(GetSystemErrorText(HR(0x8BADF00D), &text));
    EXPECT_TRUE(text.empty());
    EXPECT_FALSE(GetSystemErrorText(CONNECT_E_NOCONNECTION, &text));
}

} // namespace
