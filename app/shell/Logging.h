#pragma once
// Process-wide log: one message handler writes every line to stderr and to
// the log file. Called from any thread; each line is written whole under one
// lock. The state lives on the heap and is never destroyed, so messages logged
// while static objects tear down still find a valid device.

#include <QString>
#include <QTime>
#include <QtGlobal>

namespace velmarinth::log {

// Name of rotated generation n (1..3) of a log path: "x.log" -> "x.prev.log",
// "x.prev2.log", "x.prev3.log"; a path without ".log" keeps its name and gains
// the suffix.
QString rotatedLogName(const QString &logPath, int generation);

// Shifts the generations of logPath by one; the oldest is dropped. Failures
// are skipped silently.
void rotateLogFiles(const QString &logPath);

// Opens (truncating) the log file, private to the user, and makes it the
// handler's file output. Returns false when it cannot be opened; the handler
// then writes to stderr alone.
bool openLogFile(const QString &logPath);

// Closes the file output (tests; the program keeps it open for its life).
void closeLogFile();

// Puts what the log file holds on the disk (lines are written through as
// they come; this waits for the disk), for a program about to end at once.
void syncLogFile();

// "%1 [%2] %3 | %4\n": time, five-character level word, category padded to 20.
QByteArray formatLogLine(QtMsgType type, const char *category, const QString &message,
                         const QTime &time);

// The handler installed with qInstallMessageHandler.
void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// Whether lines also go to stderr (on by default; benchmarks switch it off).
void setStderrEnabled(bool enabled);

} // namespace velmarinth::log
