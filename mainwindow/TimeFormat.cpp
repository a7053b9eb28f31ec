#include "TimeFormat.h"

#include <langinfo.h>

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
        const std::size_t start = i++;
        while (i < format.size() && std::string_view("-_0^#EO").find(format[i]) != std::string_view::npos)
            ++i;
        if (i >= format.size())
            break;
        switch (format[i]) {
        case 'r':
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
    const auto twoDigits = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    int shownHours = hours;
    if (settings.twelveHour)
        shownHours = hours % 12 == 0 ? 12 : hours % 12;
    const QString time = (settings.leadingZeroHours ? twoDigits(shownHours) : QString::number(shownHours))
                         + settings.separator + twoDigits(minutes) + settings.separator + twoDigits(seconds);
    if (!settings.twelveHour)
        return time;
    const QString& marker = hours < 12 ? settings.amText : settings.pmText;
    return settings.markerFirst ? marker + QLatin1Char(' ') + time : time + QLatin1Char(' ') + marker;
}
