/*
 * Turns a C library time format into settings, writes times of day with them, and keeps a local
 * clock that seldom needs the C library. The locale's strings pass through Expand, then one scan
 * fills a TimeFormatSettings, which FormatTimeOfDay renders. LocalClock caches the offset from UTC
 * between readings. Its ZoneFileWatch reports a changed zone from the event loop, which merely
 * sets a flag; the next call of At() acts on it with tzset().
 */
#include "TimeFormat.h"

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include <langinfo.h>
#include <cstdint>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

// Replaces the composite conversions by the simple ones they stand for, so
// that the scanner below sees only hours, minutes, seconds and the marker.
std::string Expand(std::string_view format, std::string_view ampmFormat, int depth = 0)
{
    std::string out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        // The start of the conversion is kept so that its flags travel with its letter: "%-I" is
        // copied whole, while flags on an expanded conversion such as "%-T" are dropped.
        const std::size_t start = i++;
        while (i < format.size() && std::string_view("-_0^#EO").find(format[i]) != std::string_view::npos)
            ++i;
        if (i >= format.size())
            break;
        switch (format[i]) {
        case 'r':
            // The depth ends the recursion when the AM/PM format itself contains %r: with "%r" as
            // that format, two expansions are made and the third meeting writes "%I:%M:%S %p".
            out += depth < 2 && !ampmFormat.empty() ? Expand(ampmFormat, ampmFormat, depth + 1) : "%I:%M:%S %p";
            break;
        case 'T':
        case 'X':
            out += "%H:%M:%S";
            break;
        case 'R':
            out += "%H:%M";
            break;
        default:
            out += format.substr(start, i - start + 1);
        }
    }
    return out;
}

} // namespace

TimeFormatSettings TimeFormatFromLangInfo(std::string_view timeFormat, std::string_view timeFormatAmPm,
                                          std::string_view amText, std::string_view pmText)
{
    const std::string format = Expand(timeFormat.empty() ? "%H:%M:%S" : timeFormat, timeFormatAmPm);

    TimeFormatSettings settings;
    bool hourSeen = false, minuteSeen = false, markerSeen = false, lowerMarker = false;
    std::string separator;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%' || i + 1 >= format.size()) {
            // Text between the first hour and the minute after it becomes the separator, which
            // FormatTimeOfDay also puts before the seconds: "%H.%M:%S" gives "." in both places.
            // With nothing between them the default ":" stays.
            if (hourSeen && !minuteSeen)
                separator += format[i];
            continue;
        }
        char flag = 0;
        ++i;
        while (i < format.size() && std::string_view("-_0^#EO").find(format[i]) != std::string_view::npos) {
            if (format[i] == '-' || format[i] == '_' || format[i] == '0')
                flag = format[i];
            ++i;
        }
        if (i >= format.size())
            break;
        // A flag asks for padding ('0') or for none ('-', '_': no leading zero).
        const char letter = format[i];
        switch (letter) {
        case 'H':
        case 'I':
        case 'k':
        case 'l':
            if (hourSeen)
                break;
            hourSeen = true;
            settings.twelveHour = letter == 'I' || letter == 'l';
            settings.leadingZeroHours = (letter == 'H' || letter == 'I') ? (flag != '-' && flag != '_') : flag == '0';
            break;
        case 'M':
            // A minute counts only after an hour, so one standing before the hour does not end the
            // separator too early.
            minuteSeen = minuteSeen || hourSeen;
            break;
        case 'p':
        case 'P':
            if (!markerSeen) {
                markerSeen = true;
                lowerMarker = letter == 'P';
                settings.markerFirst = !hourSeen;
            }
            break;
        case '%':
            if (hourSeen && !minuteSeen)
                separator += '%';
            break;
        default:
            break;
        }
    }
    if (!separator.empty())
        settings.separator = QString::fromLocal8Bit(separator.data(), static_cast<qsizetype>(separator.size()));
    if (settings.twelveHour && markerSeen) {
        settings.amText = QString::fromLocal8Bit(amText.data(), static_cast<qsizetype>(amText.size()));
        settings.pmText = QString::fromLocal8Bit(pmText.data(), static_cast<qsizetype>(pmText.size()));
        if (lowerMarker) {
            settings.amText = settings.amText.toLower();
            settings.pmText = settings.pmText.toLower();
        }
    }
    return settings;
}

TimeFormatSettings TimeFormatFromLocale()
{
    return TimeFormatFromLangInfo(nl_langinfo(T_FMT), nl_langinfo(T_FMT_AMPM), nl_langinfo(AM_STR),
                                  nl_langinfo(PM_STR));
}

QString FormatTimeOfDay(int hours, int minutes, int seconds, const TimeFormatSettings& settings)
{
    int shownHours = hours;
    // Hours 0 and 12 both show as 12, and 13 shows as 1. The marker below is therefore chosen from
    // the unconverted hour.
    if (settings.twelveHour)
        shownHours = hours % 12 == 0 ? 12 : hours % 12;
    const auto twoDigits = [](QString& out, int v) {
        out += QLatin1Char(static_cast<char>('0' + v / 10));
        out += QLatin1Char(static_cast<char>('0' + v % 10));
    };
    QString time;
    time.reserve(10 + 2 * settings.separator.size() + std::max(settings.amText.size(), settings.pmText.size()));
    const QString& marker = hours < 12 ? settings.amText : settings.pmText;
    if (settings.twelveHour && settings.markerFirst) {
        time += marker;
        time += QLatin1Char(' ');
    }
    if (settings.leadingZeroHours || shownHours >= 10)
        twoDigits(time, shownHours);
    else
        time += QLatin1Char(static_cast<char>('0' + shownHours));
    time += settings.separator;
    twoDigits(time, minutes);
    time += settings.separator;
    twoDigits(time, seconds);
    if (settings.twelveHour && !settings.markerFirst) {
        time += QLatin1Char(' ');
        time += marker;
    }
    return time;
}

// ---------------------------------------------------------------------------
// The watch on the zone file

namespace {

// The first mask is for the file itself, the second for entries of its folder. inotify_add_watch
// follows a symbolic link, so replacing the link is seen through the folder and not through the
// file's watch.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB;
constexpr std::size_t kEventBufferBytes = 4096;

} // namespace

ZoneFileWatch::ZoneFileWatch(const QString& path, std::function<void()> changed)
    : path_(QFile::encodeName(path)), changed_(std::move(changed))
{
    // "/etc/localtime" splits into "/etc" and "localtime", "/zone" into "/" and "zone", and a bare
    // "zone" is looked for in ".".
    const int slash = path_.lastIndexOf('/');
    const QByteArray folder = slash > 0 ? path_.left(slash) : slash == 0 ? QByteArray("/") : QByteArray(".");
    name_ = path_.mid(slash + 1);
    if (!QCoreApplication::instance())
        return;
    // The descriptor must not block: readEvents() reads until a read fails, and on a blocking one
    // it would hang the event loop once the queue is empty.
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0)
        return;
    folderWatch_ = inotify_add_watch(fd_, folder.constData(), kFolderEvents);
    watchFile();
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { readEvents(); });
}

ZoneFileWatch::~ZoneFileWatch()
{
    // The notifier goes before its descriptor is closed, so that it never watches a closed number
    // or one the system has given out again.
    notifier_.reset();
    if (fd_ >= 0)
        ::close(fd_);
}

// The file's watch follows the file of that name now (a watch on the same
// file gives back the watch it has).
void ZoneFileWatch::watchFile()
{
    fileWatch_ = inotify_add_watch(fd_, path_.constData(), kFileEvents);
}

void ZoneFileWatch::readEvents()
{
    alignas(inotify_event) char buffer[kEventBufferBytes];
    bool changed = false;
    bool replaced = false;
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            // An event is a header followed by len bytes of name, padding included, so the step to
            // the next one differs from event to event.
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            if (e->mask & IN_Q_OVERFLOW) { // events were lost: take it as a new zone
                changed = true;
                replaced = true;
            } else if (e->wd == fileWatch_ && (e->mask & kFileEvents)) {
                // The mask test keeps out IN_IGNORED, which the kernel sends for a watch that has
                // ended and which says nothing new about the file.
                changed = true;
                replaced = replaced || (e->mask & (IN_MOVE_SELF | IN_DELETE_SELF));
            } else if (e->wd == folderWatch_ && e->len > 0 && name_ == e->name) {
                changed = true;
                replaced = true;
            }
        }
    }
    // The new watch is set once for the whole batch and before the callback, however many events
    // told of the replacement.
    if (replaced)
        watchFile();
    if (changed && changed_)
        changed_();
}

// ---------------------------------------------------------------------------
// The clock

LocalClock::LocalClock()
    : watch_(std::make_unique<ZoneFileWatch>(QStringLiteral("/etc/localtime"), [this] { ZoneChanged(); }))
{
}

LocalClock::~LocalClock() = default;

TimeOfDay LocalClock::Now()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return At(static_cast<long long>(now.tv_sec));
}

TimeOfDay LocalClock::At(long long utcSeconds)
{
    constexpr long long kQuarterHour = 15 * 60;
    if (reread_ || utcSeconds < validFrom_ || utcSeconds >= validUntil_) {
        if (reread_) {
            // localtime_r need not look at the zone settings again by itself, so a changed zone
            // takes effect through this call.
            tzset();
            reread_ = false;
        }
        const time_t t = static_cast<time_t>(utcSeconds);
        struct tm local {};
        localtime_r(&t, &local);
        offsetSeconds_ = local.tm_gmtoff;
        // Rounds down to the quarter hour, before 1970 too: 1000 gives 900 to 1800, and -1 gives
        // -900 to 0, where a plain remainder would round towards zero.
        validFrom_ = utcSeconds - ((utcSeconds % kQuarterHour) + kQuarterHour) % kQuarterHour;
        validUntil_ = validFrom_ + kQuarterHour;
    }
    constexpr long long kDay = 24 * 60 * 60;
    // The second remainder keeps the result between 0 and 86399: at UTC 0 with an offset of -10800
    // it is 75600, which is 21:00:00.
    const long long ofDay = ((utcSeconds + offsetSeconds_) % kDay + kDay) % kDay;
    return TimeOfDay{static_cast<int>(ofDay / 3600), static_cast<int>(ofDay / 60 % 60), static_cast<int>(ofDay % 60)};
}
