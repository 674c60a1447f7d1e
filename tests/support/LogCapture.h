#pragma once
// Records the log lines written while it exists (any thread), for tests that
// check what a component logs, how often, and what it must never log.
// Lines still reach the previous handler.

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace velmarinth::test {

class LogCapture {
public:
    LogCapture()
    {
        QMutexLocker lock(&mutex());
        current() = this;
        m_previous = qInstallMessageHandler(&LogCapture::handler);
    }
    ~LogCapture()
    {
        QMutexLocker lock(&mutex());
        qInstallMessageHandler(m_previous);
        current() = nullptr;
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const
    {
        QMutexLocker lock(&mutex());
        return m_lines;
    }
    // Lines that contain `text`.
    QStringList matching(const QString &text) const { return lines().filter(text); }
    int count(const QString &text) const { return int(matching(text).size()); }
    bool contains(const QString &text) const { return count(text) > 0; }
    void clear()
    {
        QMutexLocker lock(&mutex());
        m_lines.clear();
    }

private:
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }
    static LogCapture *&current()
    {
        static LogCapture *c = nullptr;
        return c;
    }
    static void handler(QtMsgType type, const QMessageLogContext &ctx, const QString &msg)
    {
        QtMessageHandler previous = nullptr;
        {
            QMutexLocker lock(&mutex());
            if (LogCapture *c = current()) {
                c->m_lines.append(msg);
                previous = c->m_previous;
            }
        }
        if (previous)
            previous(type, ctx, msg);
    }

    QtMessageHandler m_previous = nullptr;
    QStringList m_lines;
};

} // namespace velmarinth::test
