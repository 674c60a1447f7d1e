#pragma once
// The gallery programs' side of their line protocol with a test (see
// GalleryProcess.h): commands arrive on standard input a line at a time,
// replies and signal lines leave on standard output, flushed at once.
//
// Threads: the GUI thread only.

#include <QByteArray>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QString>
#include <QWidget>

#include <cstdio>
#include <functional>
#include <unistd.h>

namespace velmarinth::test {

inline void say(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// The visible widget under `root` with that accessible name, or null.
inline QWidget *byAccessible(QWidget *root, const QString &name)
{
    for (QWidget *w : root->findChildren<QWidget *>())
        if (w->accessibleName() == name && w->isVisible())
            return w;
    return nullptr;
}

// Hands each line of standard input, trimmed, to `handle`; the end of the
// input (the test closed it) quits the application.
class GalleryInput {
public:
    explicit GalleryInput(std::function<void(const QString &line)> handle) : m_handle(std::move(handle))
    {
        QObject::connect(&m_notifier, &QSocketNotifier::activated, [this] { readSome(); });
    }

private:
    void readSome()
    {
        char buf[512];
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) {
            QCoreApplication::quit();
            return;
        }
        m_pending.append(buf, int(n));
        int nl;
        while ((nl = m_pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(m_pending.left(nl)).trimmed();
            m_pending.remove(0, nl + 1);
            m_handle(line);
        }
    }

    QSocketNotifier m_notifier{STDIN_FILENO, QSocketNotifier::Read};
    QByteArray m_pending;
    std::function<void(const QString &line)> m_handle;
};

} // namespace velmarinth::test
