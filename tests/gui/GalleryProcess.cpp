/*
 * Sorts a gallery's mixed output into replies and signals. command() reads until a line passes
 * isReply and queues the others in m_signals, apart from background lines; signalLines() later
 * hands over that queue and empties it. Replies carry nothing that ties them to a command, so
 * commands go out one at a time, each waiting for its answer.
 */
#include "tests/gui/GalleryProcess.h"

#include "tests/support/TestEnv.h"

#include <QDeadlineTimer>
#include <QTest>

#include <algorithm>

namespace velmarinth::test {

GalleryProcess::GalleryProcess(const QString &program, Protocol protocol)
    : m_program(program), m_protocol(std::move(protocol))
{
}

GalleryProcess::~GalleryProcess()
{
    stop();
}

bool GalleryProcess::start(const QString &display, const QStringList &args, QProcessEnvironment environment)
{
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    m_process.setProcessEnvironment(environment);
    m_process.start(TestEnv::binaryDir() + QLatin1Char('/') + m_program, args);
    if (!m_process.waitForStarted(10000))
        return false;
    QString line;
    QDeadlineTimer by(90000);
    // One 90 s budget covers all lines together. Those printed before the ready line are
    // discarded, not queued as signals.
    while (readLine(&line, int(by.remainingTime())))
        if (line == QLatin1String("ready") || line.startsWith(QLatin1String("ready "))) {
            m_readyLine = line;
            return true;
        }
    return false;
}

void GalleryProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // End of input is what makes a gallery built on GalleryInput quit by itself; the kill is for
    // one that does not.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

QString GalleryProcess::command(const QString &line)
{
    m_process.write((line + QLatin1Char('\n')).toUtf8());
    QString got;
    QDeadlineTimer by(30000);
    while (readLine(&got, int(by.remainingTime()))) {
        if (m_protocol.isReply(got))
            return got;
        if (!isDropped(got))
            m_signals.append(got);
    }
    return QString();
}

QString GalleryProcess::settledReply(const QString &line, const QString &want, int timeoutMs)
{
    QDeadlineTimer by(timeoutMs);
    QString got = command(line);
    for (;;) {
        if (got == want) {
            QTest::qWait(300);
            got = command(line);
            if (got == want)
                return got;
        }
        // Tested only after a mismatch, so a reply confirmed by the second ask is returned even
        // when the time has run out meanwhile.
        if (by.hasExpired())
            return got;
        QTest::qWait(50);
        got = command(line);
    }
}

QPoint GalleryProcess::point(const QString &line)
{
    const QStringList w = command(line).split(QLatin1Char(' '));
    // For "at 40 25" this gives (40, 25). Missing words count as 0, so a command that timed out
    // yields (0, 0).
    return QPoint(w.value(1).toInt(), w.value(2).toInt());
}

QStringList GalleryProcess::signalLines(int count)
{
    QString got;
    QDeadlineTimer by(20000);
    while (m_signals.size() < count && readLine(&got, int(by.remainingTime())))
        if (!m_protocol.isReply(got) && !isDropped(got))
            m_signals.append(got);
    // Its reply comes after all signals printed earlier, and command() queues those on the way.
    // With count 2 and three signals printed, the loop may stop at two and this call adds the
    // third.
    command(m_protocol.syncCommand);
    const QStringList out = m_signals;
    m_signals.clear();
    return out;
}

QByteArray GalleryProcess::errors()
{
    return m_process.readAllStandardError().right(3000);
}

bool GalleryProcess::readLine(QString *line, int timeoutMs)
{
    // Clamped because QDeadlineTimer takes -1 as "never expires".
    QDeadlineTimer by(std::max(timeoutMs, 0));
    // Buffered lines are tested first, so output left by an ended program is still delivered.
    while (!m_process.canReadLine()) {
        if (m_process.state() == QProcess::NotRunning || by.hasExpired())
            return false;
        m_process.waitForReadyRead(int(std::min<qint64>(by.remainingTime(), 200)));
    }
    *line = QString::fromUtf8(m_process.readLine()).trimmed();
    return true;
}

bool isReplyWithoutParenthesis(const QString &line)
{
    return !line.contains(QLatin1Char('('));
}

} // namespace velmarinth::test
