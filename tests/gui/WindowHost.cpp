/*
 * Exchanges lines with the window host and keeps what arrives out of turn. readLine() alone takes
 * the host's standard output and cuts it into JSON objects; command() picks the reply bearing its
 * command's name and queues everything else in m_events; eventsUntilSignal() consumes that queue
 * from the front and reads on when it runs dry. A reply and a signal can therefore arrive in
 * either order without being lost.
 */
#include "tests/gui/WindowHost.h"

#include "tests/support/TestEnv.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QThread>

namespace velmarinth::test {

WindowHost::~WindowHost()
{
    stop();
}

bool WindowHost::start(const QString &display, const QStringList &args)
{
    stop();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    m_process.setProcessEnvironment(env);
    m_process.start(TestEnv::binaryDir() + QStringLiteral("/tests/gui/window_host"), args);
    if (!m_process.waitForStarted(10000))
        return false;
    QJsonObject line;
    // Generous: under the sanitizers on a loaded machine the first window
    // takes many seconds.
    QDeadlineTimer deadline(90000);
    // Objects that come before the ready one are dropped, not queued as events.
    while (readLine(&line, int(deadline.remainingTime()))) {
        if (line.contains(QStringLiteral("ready"))) {
            m_winId = line.value(QStringLiteral("winId")).toString();
            return true;
        }
    }
    return false;
}

void WindowHost::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // Ended outright, so none of the host's own shutdown code runs.
    m_process.kill();
    m_process.waitForFinished(5000);
    m_buffer.clear();
    m_events.clear();
}

bool WindowHost::readLine(QJsonObject *line, int timeoutMs)
{
    QDeadlineTimer deadline(std::max(timeoutMs, 0));
    for (;;) {
        // A read may end in the middle of a line; the rest waits in m_buffer for its newline.
        // Complete lines are served before the deadline and the process state are looked at, so
        // they come through even after the host has ended.
        const qsizetype end = m_buffer.indexOf('\n');
        if (end >= 0) {
            const QByteArray text = m_buffer.left(end);
            m_buffer.remove(0, end + 1);
            *line = QJsonDocument::fromJson(text).object();
            if (line->isEmpty())
                continue; // not one of ours (a library's message on stdout)
            return true;
        }
        if (deadline.hasExpired() || m_process.state() == QProcess::NotRunning)
            return false;
        if (m_process.waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 1000))))
            m_buffer += m_process.readAllStandardOutput();
    }
}

QJsonObject WindowHost::command(const QString &line, int timeoutMs)
{
    m_process.write(line.toUtf8() + '\n');
    // Only the first word identifies the reply: "resize 800 600" waits for an object whose "reply"
    // is "resize". A late reply to another command is queued like an event.
    const QString name = line.section(QLatin1Char(' '), 0, 0);
    QDeadlineTimer deadline(timeoutMs);
    QJsonObject read;
    while (readLine(&read, int(deadline.remainingTime()))) {
        if (read.value(QStringLiteral("reply")).toString() == name)
            return read;
        m_events.append(read);
    }
    return {};
}

QJsonObject WindowHost::waitForState(const std::function<bool(const QJsonObject &)> &holds, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QJsonObject last;
    do {
        // Read at least once, even with a time-out of 0. An unanswered state command yields an
        // empty object, which the predicate has to cope with.
        last = state();
        if (holds(last))
            return last;
        QThread::msleep(100);
    } while (!deadline.hasExpired());
    return last;
}

QList<QJsonObject> WindowHost::eventsUntilSignal(const QString &name, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    QJsonObject read;
    for (;;) {
        for (qsizetype i = 0; i < m_events.size(); ++i) {
            if (m_events.at(i).value(QStringLiteral("signal")).toString() == name) {
                // With a, b and c queued, asking for b returns a and b and leaves c for the next
                // call. On time-out nothing is removed, so the events read so far stay available.
                const QList<QJsonObject> upTo = m_events.mid(0, i + 1);
                m_events.remove(0, i + 1);
                return upTo;
            }
        }
        if (!readLine(&read, int(deadline.remainingTime())))
            return {};
        m_events.append(read);
    }
}

QStringList signalNames(const QList<QJsonObject> &events)
{
    QStringList names;
    for (const QJsonObject &event : events)
        if (event.contains(QStringLiteral("signal")))
            names << event.value(QStringLiteral("signal")).toString();
    return names;
}

} // namespace velmarinth::test
