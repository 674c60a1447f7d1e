/*
 * Exchanges newline-terminated JSON with the phone script over its standard input and output.
 * start() launches the script, each call() writes one command line and takes the next complete
 * line as its answer, and stop() closes the input and waits for the exit. Bytes read past an
 * answer stay in m_out for the next call, so answers match commands purely by their order.
 */
#pragma once
// The scripted iPhone (tests/support/phone_sender.py) driven from a Qt test
// one JSON command at a time. While it waits for an answer the test's event
// loop keeps running, so a receiver in the test process keeps serving.

#include "tests/support/TestEnv.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>
#include <QtDebug>

namespace velmarinth::test {

class PhoneSender {
public:
    ~PhoneSender() { stop(); }

    bool start(const QProcessEnvironment &env = QProcessEnvironment())
    {
        // With an empty environment nothing is set, and the child inherits the one of the test
        // process.
        if (!env.isEmpty())
            m_process.setProcessEnvironment(env);
        m_process.setProgram(TestEnv::python());
        m_process.setArguments({TestEnv::sourceDir() + QStringLiteral("/tests/support/phone_sender.py")});
        m_process.start();
        return m_process.waitForStarted(10000);
    }

    // One command; the answer, or an empty object on time-out or exit.
    QJsonObject call(const QJsonObject &command, int timeoutMs = 30000)
    {
        m_process.write(QJsonDocument(command).toJson(QJsonDocument::Compact) + '\n');
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            m_out += m_process.readAllStandardOutput();
            const qsizetype nl = m_out.indexOf('\n');
            if (nl >= 0) {
                // With {"ok":1}, a newline and {"a" in the buffer, nl is 8: the line is the first
                // 8 bytes, 9 are removed, and {"a" waits for its remainder.
                const QByteArray line = m_out.left(nl);
                m_out.remove(0, nl + 1);
                const QJsonObject answer = QJsonDocument::fromJson(line).object();
                // Only a warning: an answer with an error still goes back to the caller, which has
                // to check for it.
                if (answer.isEmpty() || answer.contains(QStringLiteral("error")))
                    qWarning().noquote() << "phone:" << line;
                return answer;
            }
            // Checked after the read above, so an answer written just before the script exited is
            // still returned.
            if (m_process.state() == QProcess::NotRunning)
                break;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            m_process.waitForReadyRead(5);
        }
        qWarning().noquote() << "phone: no answer to" << QJsonDocument(command).toJson(QJsonDocument::Compact)
                             << m_process.readAllStandardError();
        return {};
    }
    QJsonObject call(const char *op, QJsonObject args = {}, int timeoutMs = 30000)
    {
        // Replaces any "op" already present in args.
        args.insert(QStringLiteral("op"), QString::fromLatin1(op));
        return call(args, timeoutMs);
    }

    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        // End of input is the script's cue to finish; the kill below is for one that has not done
        // so within 5 seconds.
        m_process.closeWriteChannel();
        QDeadlineTimer deadline(5000);
        while (m_process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            m_process.waitForFinished(10);
        }
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }

    // Reading drains the buffer, so each call returns only what came since the last one; the
    // warning for a missing answer drains it as well.
    QString errors() { return QString::fromUtf8(m_process.readAllStandardError()); }

private:
    QProcess m_process;
    QByteArray m_out;
};

} // namespace velmarinth::test
