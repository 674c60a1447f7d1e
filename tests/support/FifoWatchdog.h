#pragma once
// A hang guard that needs no event loop, for work that reads where a FIFO
// may lie: when the guarded work has not finished by the deadline, every
// FIFO of the list is opened for reading and writing (which lets a reader
// blocked on it go on and then read its end), and the guard remembers
// that it had to. A test checks stop() (false: nothing was released), so a
// reader that blocks fails its test instead of hanging it.
//
// Owns one thread of its own; construct, stop and destroy on one thread.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmarinth::test {

class FifoWatchdog {
public:
    FifoWatchdog(QList<QByteArray> fifos, std::chrono::seconds deadline)
        : m_fifos(std::move(fifos))
        , m_thread([this, deadline] { run(deadline); })
    {
    }
    ~FifoWatchdog() { stop(); }
    // True when the work had to be released.
    bool stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
        return m_fired;
    }

private:
    void run(std::chrono::seconds deadline)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_wake.wait_for(lock, deadline, [this] { return m_done; }))
            return;
        m_fired = true;
        while (!m_done) {
            for (const QByteArray &fifo : std::as_const(m_fifos)) {
                const int fd = ::open(fifo.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
            }
            m_wake.wait_for(lock, std::chrono::milliseconds(200), [this] { return m_done; });
        }
    }

    QList<QByteArray> m_fifos;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::atomic<bool> m_fired {false};
    std::thread m_thread;
};

// Puts what a session folder may hold in place of one of its files at
// `path`: "fifo" a FIFO nobody writes to; otherwise a link to a file
// holding `text`, `inside` ("inside") or `outside` (any other setup). The
// link's target, or an empty text for the FIFO; an empty text also when
// the FIFO cannot be made (then nothing is at `path`).
inline QString placeStandIn(const QString &path, const QString &setup, const QByteArray &text, const QString &inside,
                            const QString &outside)
{
    if (setup == QLatin1String("fifo")) {
        ::mkfifo(QFile::encodeName(path).constData(), 0600);
        return {};
    }
    const QString target = setup == QLatin1String("inside") ? inside : outside;
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        return {};
    file.close();
    return QFile::link(target, path) ? target : QString();
}

} // namespace velmarinth::test
