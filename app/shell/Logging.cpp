/*
 * Turns each Qt message into one text line and writes it straight to file descriptors, with no
 * buffer of its own in between. The calling thread builds the line first; the shared state's lock
 * then covers the stderr switch, the file descriptor and both writes. Rotation works on names
 * alone and knows nothing of an open descriptor, so it has to run before the file is opened:
 * opening empties whatever still stands at the path.
 */
#include "app/shell/Logging.h"

#include <QFile>
#include <QMutex>

#include <cstdio>
#include <cstring>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmarinth::log {
namespace {

struct LogState {
    QMutex mutex;
    int fd = -1;
    bool toStderr = true;
};

LogState &state()
{
    // Deliberately leaked: threads may log during static destruction.
    static LogState *s = new LogState;
    return *s;
}

void writeAll(int fd, const char *data, qsizetype size)
{
    // write() may take fewer bytes than asked, so the loop moves on by what was taken. An
    // interrupted call is repeated; another error drops the rest of the line without a report.
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        size -= n;
    }
}

const char *levelWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return "DEBUG";
    case QtWarningMsg: return "WARN ";
    case QtCriticalMsg: return "CRIT ";
    case QtFatalMsg: return "FATAL";
    case QtInfoMsg: return "INFO ";
    }
    // Reached only for a value outside the five above; it is five characters wide too, so the
    // columns still line up.
    return "?????";
}

// "HH:mm:ss" of the local time, formatted once per second per thread.
void appendNow(QByteArray &line)
{
    // Kept per thread, so the cache needs no lock. The start value -1 differs from the current
    // time, which makes a thread's first call format the text.
    thread_local time_t cachedSecond = -1;
    thread_local char cached[9] = {};
    const time_t now = ::time(nullptr);
    if (now != cachedSecond) {
        struct tm local {};
        ::localtime_r(&now, &local);
        std::snprintf(cached, sizeof cached, "%02d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
        cachedSecond = now;
    }
    line.append(cached, 8);
}

void appendBody(QByteArray &line, QtMsgType type, const char *category, const QString &message)
{
    line += " [";
    line += levelWord(type);
    line += "] ";
    const char *cat = (category && *category) ? category : "default";
    const qsizetype bytes = qsizetype(std::strlen(cat));
    line.append(cat, bytes);
    // Pad by characters, not bytes, so a UTF-8 name lines up like an ASCII one.
    qsizetype chars = 0;
    // UTF-8 continuation bytes have the bit pattern 10xxxxxx and are not counted: "é" is the two
    // bytes C3 A9 and counts as one character.
    for (qsizetype i = 0; i < bytes; ++i)
        chars += (static_cast<unsigned char>(cat[i]) & 0xC0) != 0x80;
    // "velmarinth.app.main" has 19 characters and gets one space. A category of 20 or more is
    // neither padded nor cut, so its bar moves to the right.
    if (chars < 20)
        line.append(20 - chars, ' ');
    line += " | ";
    line += message.toUtf8();
    line += '\n';
}

} // namespace

QString rotatedLogName(const QString &logPath, int generation)
{
    QString base = logPath;
    if (base.endsWith(QLatin1String(".log")))
        base.chop(4);
    if (generation <= 1)
        return base + QLatin1String(".prev.log");
    return base + QStringLiteral(".prev%1.log").arg(generation);
}

void rotateLogFiles(const QString &logPath)
{
    // Oldest first, because QFile::rename refuses to replace an existing file: each name must be
    // vacated before the next generation moves into it.
    QFile::remove(rotatedLogName(logPath, 3));
    QFile::rename(rotatedLogName(logPath, 2), rotatedLogName(logPath, 3));
    QFile::rename(rotatedLogName(logPath, 1), rotatedLogName(logPath, 2));
    if (QFile::exists(logPath))
        QFile::rename(logPath, rotatedLogName(logPath, 1));
    for (int n = 1; n <= 3; ++n)
        QFile::remove(QStringLiteral("%1.%2").arg(logPath).arg(n));
}

bool openLogFile(const QString &logPath)
{
    const QByteArray native = QFile::encodeName(logPath);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_APPEND, 0600);
    if (fd < 0)
        return false;
    ::fchmod(fd, 0600); // an older file may have been created with wider rights
    // A failed open has returned by now, so a descriptor opened earlier is given up only once its
    // replacement exists.
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.fd >= 0)
        ::close(s.fd);
    s.fd = fd;
    return true;
}

void closeLogFile()
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.fd >= 0)
        ::close(s.fd);
    // Marks the file as absent for the handler. The old number must not stay here, since the
    // system may give it to the next file opened.
    s.fd = -1;
}

void syncLogFile()
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    if (s.fd >= 0)
        ::fdatasync(s.fd);
}

void setStderrEnabled(bool enabled)
{
    LogState &s = state();
    QMutexLocker lock(&s.mutex);
    s.toStderr = enabled;
}

QByteArray formatLogLine(QtMsgType type, const char *category, const QString &message,
                         const QTime &time)
{
    QByteArray line = time.toString(QStringLiteral("HH:mm:ss")).toLatin1();
    appendBody(line, type, category, message);
    return line;
}

void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QByteArray line;
    line.reserve(message.size() + 64);
    appendNow(line);
    appendBody(line, type, context.category, message);
    LogState &s = state();
    // QMutex is not recursive: code that runs under this lock must not log through Qt, or the
    // thread would wait for itself.
    QMutexLocker lock(&s.mutex);
    if (s.toStderr)
        writeAll(STDERR_FILENO, line.constData(), line.size());
    if (s.fd >= 0)
        writeAll(s.fd, line.constData(), line.size());
}

} // namespace velmarinth::log
