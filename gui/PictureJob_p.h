#pragma once
// Card pictures decoded one by one on the global thread pool, each handed to a
// QFutureWatcher's resultReadyAt as soon as it is ready, so that the first
// row of cards fills first. Shared by the review rail, the library drawer and
// the viewer's snapshot strip.
//
// The job is started and its results handed over through ThreadHandOff, so a
// ThreadSanitizer build sees the ordering Qt's future and pool provide: the
// job sees the starter's captures, and each picture is announced before it is
// added, so the watcher's slot on the GUI thread sees the finished picture.
//
// Threads: startPictureJob() and stopPictureJob() on the owner's thread; the
// decode functor runs on a pool thread and must touch nothing of the owner.

#include "foundation/ThreadHandOff.h"

#include <QFuture>
#include <QImage>
#include <QPromise>

#include <memory>
#include <utility>

namespace velmarinth {

// Decodes pictures 0..count-1 with decode(i) -> QImage, in order, until the
// returned future is cancelled. `decode` may be stateful (a byte budget).
template <typename Decode>
QFuture<QImage> startPictureJob(int count, Decode decode)
{
    auto promise = std::make_shared<QPromise<QImage>>();
    promise->start();
    QFuture<QImage> future = promise->future();
    handoff::startJob([promise, count, decode = std::move(decode)]() mutable {
        for (int i = 0; i < count; ++i) {
            if (promise->isCanceled())
                break;
            QImage image = decode(i);
            handoff::announce();
            promise->addResult(std::move(image), i);
        }
        handoff::announce();
        promise->finish();
    });
    return future;
}

// Cancels the job and waits for it (at most the picture it is decoding), so
// nothing of the owner is used once this returns. For destructors.
inline void stopPictureJob(QFuture<QImage> &future)
{
    if (!future.isValid())
        return;
    future.cancel();
    handoff::waitFor(future);
}

} // namespace velmarinth
