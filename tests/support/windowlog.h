// The main window's log as the end-to-end tests read it: every line checked
// for the time stamp the window puts before it, and returned without it; the
// expected texts written with {G} for the greeting's path and {M} for the
// message's.  Header only: its users link Qt and gtest already.
#pragma once

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>

#include <string>
#include <utility>
#include <vector>

namespace e2e {

// The lines of the log's text, each without its time stamp ("<hh:mm:ss> - "
// or with a suffix in the brackets); a line without one fails the test.
inline std::vector<std::string> UnstampedLines(const QString& text)
{
    static const QRegularExpression stamp(QStringLiteral(R"(^<\d{1,2}\D\d{2}\D\d{2}( ?[^>]*)?> - )"));
    std::vector<std::string> lines;
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const auto m = stamp.match(line);
        EXPECT_TRUE(m.hasMatch()) << "no time stamp: " << line.toStdString();
        lines.push_back(line.mid(m.capturedLength()).toStdString());
    }
    return lines;
}

// An expected log text with {G} and {M} (the first of each) replaced by the
// greeting's and the message's paths.
inline std::string ExpandPaths(std::string text, const std::string& greeting, const std::string& message)
{
    for (const auto& [key, value] : {std::pair{"{G}", greeting}, std::pair{"{M}", message}})
        if (const auto at = text.find(key); at != std::string::npos)
            text.replace(at, 3, value);
    return text;
}

}  // namespace e2e
