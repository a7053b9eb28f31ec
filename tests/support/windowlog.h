// The main window's log as the end-to-end tests read it: every line checked
// for the time stamp the window puts before it, and returned without it; the
// expected texts written with {G} for the greeting's path and {M} for the
// message's, and the handlers' lines along a call.  Header only: its users link Qt and gtest already.
#pragma once

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QString>

#include <initializer_list>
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

// The handlers' log lines along a call, as the tests expect them on a port
// ({G}, {M}: the greeting's and the message's paths): answered and the
// greeting played; the recording started; the recording ended and the line
// hung up; the endings by the maximum time, by busy tone, by silence.
inline const std::vector<std::string> kAnswered = {"Atendeu a chamada...",
                                                   "AfterPickup -> Reproduzindo mensagem {G}"};
inline const std::vector<std::string> kRecording = {"OnPlayStop -> Habilitou supervisão de linha com sucesso",
                                                    "OnPlayStop -> Gravando Mensagem em {M}"};
inline const std::vector<std::string> kRecordStop = {"OnRecordStop -> InputBuffer desabilitado com sucesso",
                                                     "OnRecordStop -> Desligou..."};
inline const std::vector<std::string> kByTime = {"OnRecording -> Parou gravação, esperando OnRecordStop",
                                                 "OnRecording -> Parando a gravacao por tempo maximo"};
inline const std::vector<std::string> kByBusy = {"OnBusyDetected -> Ocupado...Parando a gravacao..."};
inline const std::vector<std::string> kBySilence = {"Silencio", "Desligou..."};

// The parts' lines one after the other.
inline std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace e2e
