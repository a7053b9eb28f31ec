// The time of the log lines: regional settings read from C library time
// formats, and the rendering of a time of day with them.
#include "mainwindow/TimeFormat.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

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


// The local clock against the C library's own localtime_r, second by second
// around changes of summer time and in zones whose offsets are not whole
// hours; a change of zone is seen after ZoneChanged().
struct ZoneCase {
    const char* zone;
    long long utcFrom; // seconds since the epoch
};

TimeOfDay Expected(long long utc)
{
    const time_t t = static_cast<time_t>(utc);
    struct tm local {};
    localtime_r(&t, &local);
    return {local.tm_hour, local.tm_min, local.tm_sec};
}

class ZoneSetting {
public:
    explicit ZoneSetting(const char* zone)
    {
        if (const char* old = std::getenv("TZ"))
            old_ = old, had_ = true;
        Set(zone);
    }
    ~ZoneSetting()
    {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        tzset();
    }
    static void Set(const char* zone)
    {
        ::setenv("TZ", zone, 1);
        tzset();
    }

private:
    std::string old_;
    bool had_ = false;
};

TEST(LocalClock, FollowsTheZoneAcrossItsChangesOfOffset)
{
    const ZoneCase cases[] = {
        {"Europe/Berlin", 1711846800 - 3 * 3600},   // 2024-03-31 01:00 UTC, summer time begins
        {"Europe/Berlin", 1729990800 - 3 * 3600},   // 2024-10-27 01:00 UTC, summer time ends
        {"America/Sao_Paulo", 1550368800 - 3600},   // 2019-02-17 02:00 UTC, the last summer time ended
        {"Australia/Lord_Howe", 1712415600 - 3600}, // 2024-04-06 15:00 UTC, a change of 30 minutes
        {"Asia/Kathmandu", 1700000000},             // +05:45
        {"UTC", 0},
    };
    for (const ZoneCase& c : cases) {
        ZoneSetting zone(c.zone);
        LocalClock clock;
        for (long long t = c.utcFrom; t < c.utcFrom + 4 * 3600; t += 7) {
            const TimeOfDay got = clock.At(t);
            const TimeOfDay want = Expected(t);
            ASSERT_TRUE(got.hours == want.hours && got.minutes == want.minutes && got.seconds == want.seconds)
                << c.zone << " at " << t << ": " << got.hours << ':' << got.minutes << ':' << got.seconds << " against "
                << want.hours << ':' << want.minutes << ':' << want.seconds;
        }
    }
}

TEST(LocalClock, ReadsTheZoneAgainOnlyWhenToldItChanged)
{
    ZoneSetting zone("UTC");
    LocalClock clock;
    const long long t = 1700000000; // 22:13:20 UTC
    EXPECT_EQ(clock.At(t).hours, 22);
    ZoneSetting::Set("Asia/Tokyo");
    EXPECT_EQ(clock.At(t + 1).hours, 22); // the zone read at the start still holds
    clock.ZoneChanged();
    EXPECT_EQ(clock.At(t + 2).hours, 7);
    const TimeOfDay now = clock.Now();
    const TimeOfDay want = Expected(std::time(nullptr));
    EXPECT_TRUE(now.hours == want.hours && std::abs(now.minutes * 60 + now.seconds - want.minutes * 60 - want.seconds) <= 1);
}

// The watch on a zone file in a folder of its own: each way a zone is
// changed is seen once the event loop has read the watch, and a file of
// another name in the folder is not a change.
class ZoneFileWatchTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QCoreApplication::instance())
            app_.emplace(argc_, argv_);
        ASSERT_TRUE(folder_.isValid());
        Write(zone_, "first zone");
        watch_.emplace(zone_, [this] { ++changes_; });
    }

    static void Write(const QString& path, const QByteArray& text)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    // Runs the event loop for a while.
    static void Settle(int ms)
    {
        QDeadlineTimer quiet(ms);
        while (!quiet.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    }

    // Runs the event loop until the watch has called back, for at most 5 s.
    bool ChangeSeen()
    {
        const int before = changes_;
        QDeadlineTimer deadline(5000);
        while (changes_ == before && !deadline.hasExpired())
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return changes_ > before;
    }

    int argc_ = 1;
    char arg0_[16] = "timeformat_test";
    char* argv_[2] = {arg0_, nullptr};
    std::optional<QCoreApplication> app_;
    QTemporaryDir folder_;
    const QString zone_ = folder_.filePath(QStringLiteral("localtime"));
    int changes_ = 0;
    std::optional<ZoneFileWatch> watch_;
};

TEST_F(ZoneFileWatchTest, SeesTheZoneWrittenReplacedRemovedAndCreatedAgain)
{
    Write(zone_, "written in place");
    EXPECT_TRUE(ChangeSeen()) << "written";

    // A new zone is written beside the old one and renamed over it.
    const QString next = folder_.filePath(QStringLiteral("localtime.new"));
    Write(next, "replacing zone");
    Settle(100);
    ASSERT_EQ(std::rename(QFile::encodeName(next).constData(), QFile::encodeName(zone_).constData()), 0);
    EXPECT_TRUE(ChangeSeen()) << "replaced";

    Write(zone_, "the replacing file written"); // the watch follows the new file
    EXPECT_TRUE(ChangeSeen()) << "new file written";

    ASSERT_TRUE(QFile::remove(zone_));
    EXPECT_TRUE(ChangeSeen()) << "removed";
    Write(zone_, "created again");
    EXPECT_TRUE(ChangeSeen()) << "created again";
    Write(zone_, "and written");
    EXPECT_TRUE(ChangeSeen()) << "created file written";
}

TEST_F(ZoneFileWatchTest, OtherFilesOfTheFolderAreNoChange)
{
    Write(folder_.filePath(QStringLiteral("hostname")), "another file");
    QFile::remove(folder_.filePath(QStringLiteral("hostname")));
    Settle(300);
    EXPECT_EQ(changes_, 0);
}

} // namespace
