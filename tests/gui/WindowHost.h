#pragma once
// Drives tests/gui/window_host (the main window as the program builds it)
// from a test: starts it on a display, sends it commands and collects the
// signals it reports, one JSON object per line. The program is killed when
// the object goes.

#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <functional>

namespace velmarinth::test {

class WindowHost {
public:
    WindowHost() = default;
    ~WindowHost();

    // Starts the host on the display and waits for its window.
    bool start(const QString &display, const QStringList &args = {});
    void stop();

    QString winId() const { return m_winId; }
    // Sends one command and returns its reply (empty on time-out); the
    // events printed before the reply are kept.
    QJsonObject command(const QString &line, int timeoutMs = 30000);
    QJsonObject state() { return command(QStringLiteral("state")); }
    // Polls the state until the predicate holds; the last state read.
    QJsonObject waitForState(const std::function<bool(const QJsonObject &)> &holds, int timeoutMs = 15000);
    // Waits for a signal of that name (reading further lines as needed) and
    // returns the events up to and including it; empty on time-out.
    QList<QJsonObject> eventsUntilSignal(const QString &name, int timeoutMs = 20000);
    void clearEvents() { m_events.clear(); }
    QByteArray errorOutput() { return m_process.readAllStandardError().right(4000); }

private:
    // Reads one line; false on time-out or when the program ended.
    bool readLine(QJsonObject *line, int timeoutMs);

    QProcess m_process;
    QByteArray m_buffer;
    QList<QJsonObject> m_events;
    QString m_winId;
};

QStringList signalNames(const QList<QJsonObject> &events);

} // namespace velmarinth::test
