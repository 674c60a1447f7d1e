#pragma once
// The paint workers of a composite export: each output frame in flight has
// a slot (its inputs, a canvas, a converter and the NV12 bytes); a batch of
// slots is painted in parallel, slot 0 by the job thread itself and slot k
// by extra worker k, each with the composite frame renderer followed by the
// NV12 conversion.
//
// Threads: the job thread fills the slots, runs a batch and reads the
// slots afterwards; during a batch each slot is touched by its one painter.
// The pool's mutex guards the batch fields (slots, composite, count,
// pending, generation, stop); `work` wakes the extra workers for a batch or
// for stopping and `done` wakes the job thread when the last has finished.
// The slots, the composite and the pool's state are shared with the worker
// threads, so a worker abandoned at stop never touches freed memory.

#include "recording/edit/SmartComposite.h"
#include "recording/render/BgraToNv12.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace velmarinth {
class WorkerThread;
}

namespace velmarinth::recording {

struct CompositeSlot {
    double t = 0.0;
    std::array<QImage, 4> frames; // screen, camera, iPhone, annotation overlay
    QImage canvas;                // output size, RGB32, allocated once
    BgraToNv12 converter;
    QByteArray nv12;
    bool ok = true;
    QString error;
    qint64 paintNs = 0;
    qint64 convertNs = 0;
};

using CompositeSlots = std::vector<CompositeSlot>;

// `count` slots with canvases of `outputSize`; empty canvases mean the
// memory could not be had.
std::shared_ptr<CompositeSlots> makeCompositeSlots(int count, const QSize &outputSize);

// Paints and converts one slot; never throws. The slot's input frames are
// released afterwards.
void paintSlot(CompositeSlot &slot, const SmartComposite &composite);

class PaintPool {
public:
    // `paint` painters: the calling thread and paint - 1 extra workers.
    explicit PaintPool(int paint);
    // stop().
    ~PaintPool();
    PaintPool(const PaintPool &) = delete;
    PaintPool &operator=(const PaintPool &) = delete;

    // Paints slots 0 … n-1 (n at most the painter count) and returns when
    // all are done.
    void runBatch(const std::shared_ptr<CompositeSlots> &paintSlots, const std::shared_ptr<const SmartComposite> &composite,
                  int n);
    // Asks every worker to leave and joins them; harmless when repeated.
    void stop();

    int extraWorkers() const { return int(m_workers.size()); }
    // Batches each extra worker painted (tests).
    std::vector<int> paintedBatches() const;

    struct State {
        std::mutex mutex;
        std::condition_variable work;
        std::condition_variable done;
        std::shared_ptr<CompositeSlots> paintSlots;
        std::shared_ptr<const SmartComposite> composite;
        int count = 0;
        int pending = 0;
        int generation = 0;
        bool stop = false;
        std::vector<int> painted; // per worker index
    };

private:
    std::shared_ptr<State> m_state;
    std::vector<std::unique_ptr<WorkerThread>> m_workers;
};

} // namespace velmarinth::recording
