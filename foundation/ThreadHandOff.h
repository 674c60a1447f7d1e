#pragma once
// Hand-offs between threads that ThreadSanitizer can follow.
//
// Qt orders a posted call (invokeMethod into another thread's event loop, a
// queued signal) and a thread-pool job with locks inside its own library. A
// ThreadSanitizer build does not instrument that library, so the detector sees
// the posting thread's writes and the receiving thread's reads with nothing
// between them and reports races that are not there. The functions here post
// and start work the way Qt does and, in such a build only, add the ordering
// Qt really provides in a form the detector sees (in every other build they
// are the plain Qt calls):
//
// - postTo(): a queued call of a functor on the receiver's thread. The poster
//   releases that thread's mark once the call is built; every event a thread
//   handles begins by acquiring its own mark (one hook in Qt's event delivery,
//   installed with the first hand-off). That is what the receiving thread's
//   event-queue lock gives: the call sees everything its poster did before
//   posting.
// - announce(): before finishing work whose end reaches another thread as an
//   event (such as a future's watcher): every thread's next event sees what
//   the announcing thread did before. Every signal emission announces by
//   itself (a second hook, on Qt's signal emission), as the receivers of a
//   signal are not known where it is emitted. The mark is shared by all
//   threads; it only ever adds ordering that an event queue could have given.
// - startJob() / runJob(): a job on a thread pool (QThreadPool::start,
//   QtConcurrent::run). The job sees what the starter did before starting it
//   (the pool's queue lock), and its end is announced, so a watcher's finished
//   signal and its result are seen in order; waitFor() and waitForDone() do
//   the same for a thread that blocks on a job's future or its pool instead.
//
// Threads: every function may be called from any thread.

#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QRunnable>
#include <QThreadPool>

#include <exception>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_THREAD__)
#define VELMARINTH_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMARINTH_THREAD_SANITIZER 1
#endif
#endif

namespace velmarinth::handoff {

#if defined(VELMARINTH_THREAD_SANITIZER)
// Orders this thread's past before whoever acquires `mark` later.
void release(const void *mark);
// Orders everything released on `mark` so far before this thread's future.
void acquire(const void *mark);
// The mark of the thread `object` lives in (events for it are handled there).
const void *threadMark(const QObject *object);
// The shared mark of announce() and of jobs' ends.
const void *announceMark();
#else
inline void release(const void *) {}
inline void acquire(const void *) {}
inline const void *threadMark(const QObject *) { return nullptr; }
inline const void *announceMark() { return nullptr; }
#endif

inline void announce()
{
    release(announceMark());
}

// Before reading what a pool job left behind without an event in between (a
// future waited on or read directly). waitFor() and waitForDone() below are
// the waits that come with it.
inline void awaited()
{
    acquire(announceMark());
}

// future.waitForFinished(), then what the job did is seen here, also when the
// wait rethrows what the job threw.
template <typename T>
void waitFor(QFuture<T> future)
{
    struct Seen {
        ~Seen() { awaited(); }
    } seen;
    future.waitForFinished();
}

// pool.waitForDone(timeoutMs), then what its jobs did is seen here.
inline bool waitForDone(QThreadPool &pool, int timeoutMs = -1)
{
    const bool done = pool.waitForDone(timeoutMs);
    awaited();
    return done;
}

namespace detail {

// Qt builds the call it posts (a slot object holding the functor) in the
// poster's thread and hands it over inside its own library. The functor is
// moved into that object last; this wrapper releases the receiving thread's
// mark once it stands there, so every write of the poster, the call's own
// included, is ordered before the receiver's first read. The other way
// round, Qt's reference count on that object decides which thread deletes
// it: when the poster's is the last, the poster deletes a call the receiver
// has just run, so the call releases itself once run and the deletion
// acquires it.
template <typename F>
class Parcel {
public:
    Parcel(F f, const void *mark)
        : m_f(std::move(f))
        , m_mark(mark)
    {
    }
    Parcel(Parcel &&other)
        : m_f(std::move(other.m_f))
        , m_mark(other.m_mark)
    {
        release(m_mark);
    }
    Parcel(const Parcel &other)
        : m_f(other.m_f)
        , m_mark(other.m_mark)
    {
        release(m_mark);
    }
    ~Parcel() { acquire(this); }
    Parcel &operator=(const Parcel &) = delete;
    Parcel &operator=(Parcel &&) = delete;
    void operator()()
    {
        m_f();
        release(this);
    }

private:
    F m_f;
    const void *m_mark;
};

} // namespace detail

// Runs `f` on `receiver`'s thread through its event loop (Qt::QueuedConnection),
// or at once on this thread when `type` says so and it lives here.
template <typename F>
bool postTo(QObject *receiver, F &&f, Qt::ConnectionType type = Qt::QueuedConnection)
{
    detail::Parcel<std::decay_t<F>> parcel(std::forward<F>(f), threadMark(receiver));
    return QMetaObject::invokeMethod(receiver, std::move(parcel), type);
}

namespace detail {

// A job's mark is the job: its starter releases it once the job is built,
// and the job acquires it before touching anything of its own.
template <typename F>
class Job final : public QRunnable {
public:
    explicit Job(F f)
        : m_f(std::move(f))
    {
        setAutoDelete(true);
    }
    void run() override
    {
        // The pool calls run() from its own library; the first access of
        // ours comes after this.
        acquire(this);
        m_f();
        announce();
    }

private:
    F m_f;
};

template <typename R, typename F>
class PromiseJob final : public QRunnable {
public:
    explicit PromiseJob(F f)
        : m_f(std::move(f))
    {
        setAutoDelete(true);
    }
    QFuture<R> start()
    {
        m_promise.start();
        return m_promise.future();
    }
    void run() override
    {
        acquire(this);
        if (!m_promise.isCanceled()) {
            try {
                if constexpr (std::is_void_v<R>)
                    m_f();
                else
                    m_promise.addResult(m_f());
            } catch (...) {
                m_promise.setException(std::current_exception());
            }
        }
        announce();
        m_promise.finish();
    }

private:
    F m_f;
    QPromise<R> m_promise;
};

} // namespace detail

// pool.start(f), ordered as above.
template <typename F>
void startJob(QThreadPool &pool, F &&f)
{
    auto *job = new detail::Job<std::decay_t<F>>(std::forward<F>(f));
    release(job);
    pool.start(job);
}

// QThreadPool::globalInstance()->start(f), ordered as above.
template <typename F>
void startJob(F &&f)
{
    startJob(*QThreadPool::globalInstance(), std::forward<F>(f));
}

// QtConcurrent::run(&pool, f), ordered as above: the future holds f's result
// (or what it threw) and is finished once f returned; a future cancelled
// before the job started skips f.
template <typename F>
auto runJob(QThreadPool &pool, F &&f) -> QFuture<std::invoke_result_t<std::decay_t<F> &>>
{
    using R = std::invoke_result_t<std::decay_t<F> &>;
    auto *job = new detail::PromiseJob<R, std::decay_t<F>>(std::forward<F>(f));
    QFuture<R> future = job->start();
    release(job);
    pool.start(job);
    return future;
}

// QtConcurrent::run(f) on the global pool.
template <typename F>
auto runJob(F &&f) -> QFuture<std::invoke_result_t<std::decay_t<F> &>>
{
    return runJob(*QThreadPool::globalInstance(), std::forward<F>(f));
}

} // namespace velmarinth::handoff
