#include "foundation/WorkerThread.h"

#include <QLoggingCategory>
#include <QMutex>

Q_LOGGING_CATEGORY(lcWorker, "velmarinth.foundation.thread")

namespace velmarinth {
namespace {

// A thread that runs one body, or an event loop when it has none.
class BodyThread final : public QThread {
public:
    // Only while the thread is not running.
    void setBody(std::function<void(const std::atomic<bool> &)> body, std::shared_ptr<std::atomic<bool>> stopFlag)
    {
        m_body = std::move(body);
        m_stopFlag = std::move(stopFlag);
        m_ended.store(false, std::memory_order_relaxed);
    }

    // After wait() returned true: everything the body did is seen by the
    // caller. QThread::wait orders it already, but inside Qt, where
    // ThreadSanitizer cannot follow; this pair of atomics states it where it
    // can, so the owner tearing down what the body used is not taken for a
    // race.
    void joined() const { (void)m_ended.load(std::memory_order_acquire); }

protected:
    void run() override
    {
        if (m_body)
            m_body(*m_stopFlag);
        else
            exec();
        m_ended.store(true, std::memory_order_release);
    }

private:
    std::function<void(const std::atomic<bool> &)> m_body;
    std::shared_ptr<std::atomic<bool>> m_stopFlag;
    std::atomic<bool> m_ended {false};
};

// What an abandoned thread still uses. Held by a list that is never
// destroyed: neither the QThread (whose destructor would abort while it
// runs) nor the objects its body reaches may go away before it does.
struct Abandoned {
    QThread *thread = nullptr;
    std::vector<std::shared_ptr<void>> keepAlive;
    std::shared_ptr<std::atomic<bool>> stopFlag;
};

QMutex &abandonedMutex()
{
    static QMutex *mutex = new QMutex;
    return *mutex;
}

std::vector<Abandoned> &abandonedThreads()
{
    static auto *list = new std::vector<Abandoned>;
    return *list;
}

} // namespace

WorkerThread::WorkerThread(QString name, QThread::Priority priority)
    : m_name(std::move(name))
    , m_priority(priority)
    , m_stopRequested(std::make_shared<std::atomic<bool>>(false))
{
    makeThread();
}

WorkerThread::~WorkerThread()
{
    stop();
    delete m_thread;
}

void WorkerThread::makeThread()
{
    // The body is given at start; until then the thread object only serves
    // as the target of moveToThread.
    m_thread = new BodyThread;
    m_thread->setObjectName(m_name);
}

bool WorkerThread::start(std::function<void()> body)
{
    return launch([body = std::move(body)](const std::atomic<bool> &) { body(); }, false);
}

bool WorkerThread::start(std::function<void(const std::atomic<bool> &stopRequested)> body)
{
    return launch(std::move(body), false);
}

bool WorkerThread::startEventLoop()
{
    return launch({}, true);
}

bool WorkerThread::launch(std::function<void(const std::atomic<bool> &)> body, bool eventLoop)
{
    if (m_thread->isRunning())
        return false;
    // A finished QThread starts again; objects moved onto it stay there.
    m_thread->wait();
    static_cast<BodyThread *>(m_thread)->joined();
    m_stopRequested = std::make_shared<std::atomic<bool>>(false);
    if (eventLoop)
        body = nullptr;
    static_cast<BodyThread *>(m_thread)->setBody(std::move(body), m_stopRequested);
    m_started = true;
    m_thread->start(m_priority);
    return true;
}

void WorkerThread::setWakeHook(std::function<void()> wake)
{
    m_wake = std::move(wake);
}

void WorkerThread::keepAlive(std::shared_ptr<void> object)
{
    if (object)
        m_keepAlive.push_back(std::move(object));
}

void WorkerThread::requestStop()
{
    m_stopRequested->store(true, std::memory_order_release);
    if (m_thread)
        m_thread->quit();
    if (m_wake)
        m_wake();
}

bool WorkerThread::isRunning() const
{
    return m_started && m_thread && m_thread->isRunning();
}

bool WorkerThread::stop(std::chrono::milliseconds bound)
{
    if (!m_started)
        return true;
    requestStop();
    if (m_thread->wait(QDeadlineTimer(bound.count()))) {
        static_cast<BodyThread *>(m_thread)->joined();
        m_started = false;
        return true;
    }
    qCCritical(lcWorker).noquote() << QStringLiteral("Thread \"%1\" did not stop within %2 ms; it is left to end with "
                                                     "the process")
                                          .arg(m_name)
                                          .arg(bound.count());
    {
        QMutexLocker lock(&abandonedMutex());
        abandonedThreads().push_back({m_thread, std::move(m_keepAlive), m_stopRequested});
    }
    m_keepAlive.clear();
    m_started = false;
    makeThread();
    return false;
}

int WorkerThread::abandonedCount()
{
    QMutexLocker lock(&abandonedMutex());
    return int(abandonedThreads().size());
}

} // namespace velmarinth
