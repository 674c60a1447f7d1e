#pragma once
// One way to run and stop a thread.
//
// A WorkerThread runs either a body (a loop that checks stopRequested()) or an
// event loop for objects moved onto thread(). Stopping asks the thread to end,
// wakes it through the owner's wake hook (shutdown() of a blocked socket, a
// condition's wakeAll) and joins it within a bound.
//
// A thread that has not ended within its bound is never terminated: ending a
// thread from outside can stop it inside libavcodec or while it holds a mutex,
// leaving the heap half-written or the next lock deadlocked. It is logged and
// abandoned instead: the thread object and everything handed to keepAlive()
// move to a process-wide list that is never destroyed, so the thread can finish
// its call later (or end with the process) without touching freed memory.
// An owner whose thread may block in a long call therefore keeps what the
// thread uses in shared pointers given to keepAlive(), never in plain members
// the thread reaches through `this`.
//
// Threads: start, stop, requestStop, setWakeHook and keepAlive are called by
// the owning thread (usually the GUI thread). stopRequested() and isRunning()
// may be called from any thread; the body calls stopRequested().

#include <QString>
#include <QThread>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace velmarinth {

class WorkerThread {
public:
    static constexpr std::chrono::milliseconds kDefaultStopBound{3000};

    // `name` is the thread's name (shown by debuggers and top).
    explicit WorkerThread(QString name, QThread::Priority priority = QThread::InheritPriority);
    // Stops within the default bound.
    ~WorkerThread();

    WorkerThread(const WorkerThread &) = delete;
    WorkerThread &operator=(const WorkerThread &) = delete;

    // Runs `body` once on a new thread. False when a thread is already running.
    // The second form hands the body this run's stop flag, which stays valid
    // for as long as the body runs, even after the thread was abandoned.
    bool start(std::function<void()> body);
    bool start(std::function<void(const std::atomic<bool> &stopRequested)> body);
    // Runs an event loop on a new thread; objects moved onto thread() are
    // served there until stop(). False when a thread is already running.
    bool startEventLoop();

    // The thread objects are moved onto. Made at construction, so objects can
    // move onto it before it starts; after an abandoned stop it is a new,
    // unstarted thread.
    QThread *thread() const { return m_thread; }

    // Called by requestStop() after the stop flag is set, on the calling
    // thread. It must only wake the worker (shutdown() a socket, notify a
    // condition); the worker still owns everything it uses.
    void setWakeHook(std::function<void()> wake);

    // Objects the worker uses that must live as long as the thread, even when
    // it has to be abandoned.
    void keepAlive(std::shared_ptr<void> object);

    // Sets the stop flag, leaves the event loop and calls the wake hook.
    void requestStop();
    bool stopRequested() const { return m_stopRequested->load(std::memory_order_acquire); }

    // requestStop(), then waits up to `bound` for the thread to end. True when
    // it ended (or never ran). False when it did not end in time: the thread is
    // logged and abandoned (see above), and this object can start again.
    bool stop(std::chrono::milliseconds bound = kDefaultStopBound);

    bool isRunning() const;
    QString name() const { return m_name; }

    // Threads abandoned so far in this process.
    static int abandonedCount();

private:
    void makeThread();
    bool launch(std::function<void(const std::atomic<bool> &)> body, bool eventLoop);

    QString m_name;
    QThread::Priority m_priority;
    QThread *m_thread = nullptr;
    bool m_started = false;
    std::function<void()> m_wake;
    std::vector<std::shared_ptr<void>> m_keepAlive;
    // Shared with the running body so that an abandoned thread still reads a
    // live flag.
    std::shared_ptr<std::atomic<bool>> m_stopRequested;
};

} // namespace velmarinth
