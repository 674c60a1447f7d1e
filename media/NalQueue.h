#pragma once
// The short queue of H.264 access units between the mirroring receiver and
// the "video-decode" thread, so that the receiver never waits for decoding.
//
// A bounded queue of at most kMaxUnits entries whose drop rule removes the
// oldest unit that is not an IDR unit (the oldest unit when all are IDR): a
// decoder can always resume from an IDR unit, so those are kept. The new unit
// is always accepted and the order of the others never changes.
//
// The controller closes it when a mirroring session ends, so that a unit
// still on its way from the ended stream cannot reach the decoder of the next
// one, and opens it again when the next session's keys arrive.
//
// Threads: push runs on the receiver's worker thread, waitPop on the decode
// thread (see BoundedQueue).

#include "foundation/BoundedQueue.h"

#include <QByteArray>

namespace velmarinth {

// One entry of the queue: an Annex-B access unit exactly as the receiver
// emitted it, and whether it carries an IDR picture.
struct QueuedNalUnit {
    QByteArray data;
    bool isIDR = false;
};

class NalQueue : public BoundedQueue<QueuedNalUnit> {
public:
    static constexpr int kMaxUnits = 60;

    NalQueue();

    using BoundedQueue::push;
    void push(const QByteArray &data, bool isIDR) { BoundedQueue::push({data, isIDR}); }
};

} // namespace velmarinth
