// The time of day as the user's regional settings write it (the long time
// format of the log lines): hours, minutes and seconds, never a date, a time
// zone or a fraction of a second.
#pragma once

#include <QString>

#include <string_view>

struct TimeFormatSettings {
    bool twelveHour = false;       // 12-hour clock (12, 1, ... 11) with a marker
    bool leadingZeroHours = true;  // hours always with two digits
    QString separator = QStringLiteral(":");
    QString amText;                // marker for hours 0 to 11
    QString pmText;                // marker for hours 12 to 23
    bool markerFirst = false;      // marker before the time instead of after it

    bool operator==(const TimeFormatSettings&) const = default;
};

// The settings that a C library time format describes (the locale's T_FMT,
// with %r standing for its T_FMT_AMPM and %T, %R, %X expanded), with the
// locale's AM_STR and PM_STR texts.
TimeFormatSettings TimeFormatFromLangInfo(std::string_view timeFormat, std::string_view timeFormatAmPm,
                                          std::string_view amText, std::string_view pmText);

// The settings of the process's LC_TIME category.
TimeFormatSettings TimeFormatFromLocale();

// Renders hours (0 to 23), minutes and seconds with the settings.
QString FormatTimeOfDay(int hours, int minutes, int seconds, const TimeFormatSettings& settings);
