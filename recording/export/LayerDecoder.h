#pragma once
// The videos a composite export reads at once (the screen recording, the
// iPhone layer, the camera segments), each decoded on a thread of its own
// into a queue of at most two pictures from which the export's job thread
// takes them; how each layer follows the export's clock; the opening of the
// optional layers with the notes the user sees when one is missing or
// unreadable; and the sizes layers are decoded at.
//
// The queue is a plain deque under one mutex and one condition variable
// rather than a BoundedQueue: a decoder that gets ahead must wait for the
// export, never drop a picture.
//
// Threads: each LayerDecoder has one producer (its decode thread, which
// alone uses the source while it runs) and one consumer (the job thread).
// The shared part (source, queue, error, flags) lives in a block the decode
// thread keeps alive, so a thread abandoned at stop never touches freed
// memory. Every other field and every function here belong to the job
// thread. The cancel flag is read without a lock.

#include "recording/edit/RectN.h"
#include "recording/edit/SmartProject.h"
#include "recording/render/LibavFrameSource.h"

#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmarinth {
class WorkerThread;
}

namespace velmarinth::recording {

inline constexpr int kLayerQueueFrames = 2;
inline constexpr int kExportFps = 30;

struct LayerDecoder {
    struct Shared {
        LibavFrameSource source;
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<QImage> frames; // at most kLayerQueueFrames
        QString error;
        bool stopRequested = false;
        bool finished = false;
        qint64 pushed = 0; // frames the thread queued (tests)
    };

    LayerDecoder();
    ~LayerDecoder(); // stops the thread and closes the source
    LayerDecoder(const LayerDecoder &) = delete;
    LayerDecoder &operator=(const LayerDecoder &) = delete;

    std::shared_ptr<Shared> shared;
    std::unique_ptr<WorkerThread> thread;
    QSize targetSize;
    const std::atomic<bool> *cancelFlag = nullptr;
    bool ended = false;
    qint64 framesRead = 0;
    // Layer state (not used for the screen).
    bool active = false;
    double offsetSec = 0.0;
    double startSec = 0.0;
    qint64 framesTaken = 0;
    QImage current;
    QSize decodeSize;
};

// Starts decoding `path` from startSec for durationSec (-1: to the end) at
// `size` (invalid: native) on a new thread. False with decoderError() set.
bool startDecoder(LayerDecoder &decoder, const QString &path, double startSec, double durationSec, const QSize &size,
                  int threads, const std::atomic<bool> *cancelFlag);
// The next picture, waiting in slices of `slice`; false at the end or once
// the cancel flag is set.
bool popFrame(LayerDecoder &decoder, QImage &image, const std::atomic<bool> *cancelFlag,
              std::chrono::milliseconds slice = std::chrono::milliseconds(500));
// Stops and joins the thread and closes the source; harmless when idle.
void stopDecoder(LayerDecoder &decoder);
QString decoderError(LayerDecoder &decoder);
// Frames waiting in the queue (tests).
int queuedFrames(LayerDecoder &decoder);

// The layer's picture at recording time t, advancing it as needed; null
// before the layer's offset.
QImage layerFrameAt(LayerDecoder &decoder, double t);

// What opening a layer needs of the export.
struct LayerContext {
    QString sessionDir;
    double exportStartSec = 0.0;
    int decoderThreads = 1;
    const std::atomic<bool> *cancelFlag = nullptr;
    std::function<void(const QString &)> note;
    QSize cameraTargetSize;
};

// Opens an optional layer video (relative paths inside the session folder;
// a path outside it counts as missing).
void openLayerTrack(LayerDecoder &decoder, bool enabled, const QString &path, qint64 offsetMs, const QString &label,
                    const QSize &targetSize, const LayerContext &context);

struct CameraSegmentTrack {
    QString path;
    qint64 offsetMs = 0;
    qint64 endMs = 0; // 0 = open to the end
    bool opened = false;
    std::unique_ptr<LayerDecoder> decoder;
};

// One track per existing segment file; one note when any is missing.
std::vector<CameraSegmentTrack> buildCameraTracks(const SmartProject &project, const LayerContext &context);
// The camera picture at t: opens the segment that covers t on first use,
// ends the decoders of segments that are over; null outside every segment.
QImage cameraFrameAt(std::vector<CameraSegmentTrack> &tracks, double t, const LayerContext &context);

QSize layerDecodeSize(const QSize &sourceSize, const QSize &targetSize, double oversample);
// The largest drawn size of a layer whose normalised rectangle at time t is
// rectAt(t), over [startSec, endSec], also at the midpoints of `spans`.
QSize maxLayerExtent(const std::function<RectN(double)> &rectAt, const QRectF &frameRect, double startSec,
                     double endSec, const QList<CameraSpan> &spans);

struct VideoProbe {
    int width = 0;
    int height = 0;
    double durationSec = 0.0;
    bool hasAudio = false;
    bool ok = false;
};
VideoProbe probeVideo(const QString &path);

QString sizeText(const QSize &size);

} // namespace velmarinth::recording
