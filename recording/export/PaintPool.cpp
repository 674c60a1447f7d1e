/*
 * Paints a batch of slots in parallel: runBatch publishes the slots and composite under the mutex,
 * raises the generation, paints slot 0 itself and waits until pending reaches 0. Each extra worker
 * sleeps until the generation differs from the one it last saw, paints the slot with its own index
 * and counts pending down. Failures stay in the slots as ok and error, so the caller has to check
 * each slot after a batch.
 */
#include "recording/export/PaintPool.h"

#include "foundation/WorkerThread.h"
#include "recording/render/CompositeRenderer.h"
#include "recording/render/ExportProcess.h"

#include <QElapsedTimer>

#include <exception>

namespace velmarinth::recording {
namespace {

// A worker painting a single frame is given this long to leave.
constexpr std::chrono::milliseconds kPaintStopBound{30000};

// Takes its own share of the state: the body's capture is read only here,
// before the worker's last unlock, which the owner's lock after the join
// orders before it frees the body.
void paintWorker(std::shared_ptr<PaintPool::State> state, int index)
{
    lowerThreadPriority();
    std::unique_lock lock(state->mutex);
    // Equal to the initial generation, so a new worker waits for the first batch. If that batch
    // was posted before the worker got here, 1 differs from 0 and it starts at once.
    int seen = 0;
    for (;;) {
        state->work.wait(lock, [&] { return state->stop || state->generation != seen; });
        if (state->stop)
            return;
        const int g = state->generation;
        if (index < state->count) {
            // Copied under the lock because painting runs without it; the copies keep the slots
            // and composite alive whatever happens to the state's own pointers.
            const std::shared_ptr<CompositeSlots> paintSlots = state->paintSlots;
            const std::shared_ptr<const SmartComposite> composite = state->composite;
            lock.unlock();
            paintSlot((*paintSlots)[size_t(index)], *composite);
            lock.lock();
            ++state->painted[size_t(index)];
            --state->pending;
            if (state->pending <= 0) {
                lock.unlock();
                state->done.notify_all();
                lock.lock();
            }
        }
        seen = g;
    }
}

} // namespace

std::shared_ptr<CompositeSlots> makeCompositeSlots(int count, const QSize &outputSize)
{
    auto paintSlots = std::make_shared<CompositeSlots>(size_t(std::max(count, 1)));
    for (CompositeSlot &slot : *paintSlots) {
        slot.canvas = QImage(outputSize, QImage::Format_RGB32);
        slot.ok = true;
    }
    return paintSlots;
}

void paintSlot(CompositeSlot &slot, const SmartComposite &composite)
{
    QElapsedTimer timer;
    timer.start();
    try {
        // These copies share pixels with the slot's frames and end with the try block, so clearing
        // the frames below gives up the slot's last references.
        const QImage layers[4] = {slot.frames[0], slot.frames[1], slot.frames[2], slot.frames[3]};
        renderSmartFrame(slot.canvas, composite, slot.t, layers);
        slot.paintNs = timer.nsecsElapsed();
        timer.restart();
        QString error;
        slot.ok = slot.converter.convert(slot.canvas, slot.nv12, &error);
        slot.error = slot.ok ? QString() : QStringLiteral("could not convert a frame: ") + error;
        slot.convertNs = timer.nsecsElapsed();
    } catch (const std::exception &e) {
        slot.ok = false;
        slot.error = QStringLiteral("could not render a frame: ") + QString::fromUtf8(e.what());
    } catch (...) {
        // No exception may leave this function: a worker would then skip its decrement of pending
        // and the batch could not complete.
        slot.ok = false;
        slot.error = QStringLiteral("could not render a frame");
    }
    for (QImage &frame : slot.frames)
        frame = QImage();
}

PaintPool::PaintPool(int paint) : m_state(std::make_shared<State>())
{
    // With paint = 4 there are three workers with indices 1 to 3 and four counters; index 0 is the
    // calling thread. Zero or less means no workers.
    const int extra = std::max(paint, 1) - 1;
    m_state->painted.assign(size_t(extra + 1), 0);
    for (int index = 1; index <= extra; ++index) {
        auto worker = std::make_unique<WorkerThread>(QStringLiteral("export-paint-%1").arg(index));
        worker->keepAlive(m_state);
        const std::shared_ptr<State> state = m_state;
        worker->setWakeHook([state] {
            {
                // Changed under the mutex, or a worker between testing its condition and falling
                // asleep could miss the wake-up.
                std::lock_guard lock(state->mutex);
                state->stop = true;
                ++state->generation;
            }
            state->work.notify_all();
        });
        worker->start([state, index] { paintWorker(state, index); });
        m_workers.push_back(std::move(worker));
    }
}

PaintPool::~PaintPool()
{
    stop();
}

void PaintPool::runBatch(const std::shared_ptr<CompositeSlots> &paintSlots,
                         const std::shared_ptr<const SmartComposite> &composite, int n)
{
    // With four painters, three slots and n = 5, three slots are painted and pending starts at 2.
    // After stop() no workers remain, so at most slot 0 is painted.
    n = std::clamp(n, 0, std::min(int(paintSlots->size()), extraWorkers() + 1));
    if (n == 0)
        return;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->paintSlots = paintSlots;
        m_state->composite = composite;
        m_state->count = n;
        m_state->pending = n - 1;
        ++m_state->generation;
    }
    if (n > 1)
        m_state->work.notify_all();
    paintSlot((*paintSlots)[0], *composite);
    std::unique_lock lock(m_state->mutex);
    ++m_state->painted[0];
    m_state->done.wait(lock, [&] { return m_state->pending <= 0; });
    // The slots and composite stay with the job between batches.
    m_state->paintSlots.reset();
    m_state->composite.reset();
}

void PaintPool::stop()
{
    {
        std::lock_guard lock(m_state->mutex);
        if (!m_state->stop) {
            m_state->stop = true;
            ++m_state->generation;
        }
    }
    m_state->work.notify_all();
    // The bound applies to each worker in turn, not to the whole loop.
    for (auto &worker : m_workers)
        worker->stop(kPaintStopBound);
    {
        // Pairs with each worker's last unlock (a lock the thread checkers see).
        std::lock_guard lock(m_state->mutex);
    }
    m_workers.clear();
}

std::vector<int> PaintPool::paintedBatches() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->painted;
}

} // namespace velmarinth::recording
