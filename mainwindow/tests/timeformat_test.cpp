// The time of the log lines: regional settings read from C library time
// formats, and the rendering of a time of day with them.
#include "mainwindow/TimeFormat.h"

#include <gtest/gtest.h>

namespace {

TimeFormatSettings Settings(bool twelveHour, bool leadingZero, const char* separator, const char* am = "",
                            const char* pm = "", bool markerFirst = false)
{
    return {twelveHour, leadingZero, QString::fromUtf8(separator), QString::fromUtf8(am), QString::fromUtf8(pm),
            markerFirst};
}

struct RenderCase {
    int h, m, s;
    TimeFormatSettings settings;
    const char* expected;
};

TEST(TimeFormat, RendersHoursMinutesSecondsWithTheSettings)
{
    const auto h24 = Settings(false, true, ":");
    const auto h24NoZero = Settings(false, false, ":");
    const auto h12 = Settings(true, true, ":", "AM", "PM");
    const auto h12NoZero = Settings(true, false, ":", "AM", "PM");
    const auto h12First = Settings(true, false, ":", "AM", "PM", true);
    const RenderCase cases[] = {
        {0, 0, 0, h24, "00:00:00"},
        {9, 5, 7, h24, "09:05:07"},
        {13, 5, 7, h24, "13:05:07"},
        {23, 59, 59, h24, "23:59:59"},
        {9, 5, 7, h24NoZero, "9:05:07"},
        {0, 0, 0, h24NoZero, "0:00:00"},
        {0, 0, 0, h12, "12:00:00 AM"},
        {11, 59, 59, h12, "11:59:59 AM"},
        {12, 0, 0, h12, "12:00:00 PM"},
        {13, 5, 7, h12, "01:05:07 PM"},
        {13, 5, 7, h12NoZero, "1:05:07 PM"},
        {9, 5, 7, h12NoZero, "9:05:07 AM"},
        {13, 5, 7, h12First, "PM 1:05:07"},
        {0, 0, 0, h12First, "AM 12:00:00"},
        {9, 5, 7, Settings(false, true, "."), "09.05.07"},
    };
    for (const RenderCase& c : cases)
        EXPECT_EQ(FormatTimeOfDay(c.h, c.m, c.s, c.settings), QString::fromUtf8(c.expected))
            << c.h << ":" << c.m << ":" << c.s << " expected " << c.expected;
}

struct LangInfoCase {
    const char* timeFormat;
    const char* timeFormatAmPm;
    const char* am;
    const char* pm;
    TimeFormatSettings expected;
};

TEST(TimeFormat, ReadsTheSettingsFromTheLocaleTimeFormats)
{
    const LangInfoCase cases[] = {
        {"%H:%M:%S", "%I:%M:%S %p", "AM", "PM", Settings(false, true, ":")},  // C
        {"%T", "", "", "", Settings(false, true, ":")},                        // pt_BR
        {"%r", "%I:%M:%S %p", "AM", "PM", Settings(true, true, ":", "AM", "PM")}, // en_US
        {"%r", "", "AM", "PM", Settings(true, true, ":", "AM", "PM")},
        {"%l:%M:%S %P", "", "AM", "PM", Settings(true, false, ":", "am", "pm")},
        {"%p %I:%M:%S", "", "AM", "PM", Settings(true, true, ":", "AM", "PM", true)},
        {"%k.%M.%S", "", "", "", Settings(false, false, ".")},
        {"%-H:%M:%S", "", "", "", Settings(false, false, ":")},
        {"%0k:%M:%S", "", "", "", Settings(false, true, ":")},
        {"%I:%M:%S", "", "AM", "PM", Settings(true, true, ":")},                 // no marker in the format
        {"", "", "", "", Settings(false, true, ":")},
    };
    for (const LangInfoCase& c : cases)
        EXPECT_EQ(TimeFormatFromLangInfo(c.timeFormat, c.timeFormatAmPm, c.am, c.pm), c.expected)
            << "T_FMT \"" << c.timeFormat << "\"";
}

} // namespace
