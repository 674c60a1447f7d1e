#pragma once
// How a worker hands its result back to an object on the GUI thread that
// may be gone by then: the owner holds a Liveness, workers hold a shared
// pointer to it. post() queues a function object on the owner while the
// owner lives; revoke() (in the owner's destructor) makes every later post()
// a no-op. Posting and revoking take one mutex, so a post never races the
// owner's destruction; a call already queued when the owner dies is dropped
// by Qt with the owner.

#include "foundation/ThreadHandOff.h"

#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>

#include <memory>
#include <utility>

namespace velmarinth::Auth {

class Liveness {
public:
    explicit Liveness(QObject *owner)
        : m_owner(owner)
    {
    }

    static std::shared_ptr<Liveness> make(QObject *owner) { return std::make_shared<Liveness>(owner); }

    template <typename Fn>
    bool post(Fn &&fn)
    {
        QMutexLocker lock(&m_mutex);
        if (!m_owner)
            return false;
        handoff::postTo(m_owner, std::forward<Fn>(fn), Qt::QueuedConnection);
        return true;
    }

    void revoke()
    {
        QMutexLocker lock(&m_mutex);
        m_owner = nullptr;
    }

    bool alive() const
    {
        QMutexLocker lock(&m_mutex);
        return m_owner != nullptr;
    }

private:
    mutable QMutex m_mutex;
    QObject *m_owner;
};

} // namespace velmarinth::Auth
