// The time of day as the user's regional settings write it (the long time
// format of the log lines): hours, minutes and seconds, never a date, a time
// zone or a fraction of a second.
#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <string_view>

class QSocketNotifier;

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

// The local time of day, read from the system clock with the time zone read
// once and again only when it changes.
//
// The zone's offset from UTC is taken (localtime_r) for the current quarter
// of an hour of UTC and kept until the quarter ends: every offset in use and
// every change of summer time falls on a quarter hour, so the offset holds
// for the whole quarter.  The zone itself (TZ, /etc/localtime) is read with
// tzset() at the first reading and after ZoneChanged(); with an application
// object, a ZoneFileWatch on /etc/localtime calls ZoneChanged() when the
// system's zone is changed.  A reading costs the clock and some arithmetic,
// no system call beyond the clock.
struct TimeOfDay {
    int hours = 0;
    int minutes = 0;
    int seconds = 0;
};

// A watch on a zone file (inotify), read in the event loop: calls back when
// the file is written to, or when a file of its name is created in, moved
// into or removed from its folder (a new zone usually replaces the link);
// the watch then follows the new file.  Without an application object, or
// where inotify is not available, it never calls back.
class ZoneFileWatch {
public:
    ZoneFileWatch(const QString& path, std::function<void()> changed);
    ~ZoneFileWatch();
    ZoneFileWatch(const ZoneFileWatch&) = delete;
    ZoneFileWatch& operator=(const ZoneFileWatch&) = delete;

private:
    void readEvents();
    void watchFile();

    QByteArray path_, name_;
    std::function<void()> changed_;
    int fd_ = -1;
    int fileWatch_ = -1;
    int folderWatch_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};

class LocalClock {
public:
    LocalClock();
    ~LocalClock();
    LocalClock(const LocalClock&) = delete;
    LocalClock& operator=(const LocalClock&) = delete;

    // The local time of day now (the fraction of the second left out).
    TimeOfDay Now();
    // The local time of day at a UTC time in seconds since the epoch.
    TimeOfDay At(long long utcSeconds);
    // The zone is read again at the next reading.
    void ZoneChanged() { reread_ = true; }

private:
    std::unique_ptr<ZoneFileWatch> watch_;
    bool reread_ = true;
    long long validFrom_ = 0, validUntil_ = 0; // the quarter hour the offset holds for
    long offsetSeconds_ = 0;
};
