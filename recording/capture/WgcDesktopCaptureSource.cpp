#include "recording/capture/WgcDesktopCaptureSource.h"

#include "foundation/AppPaths.h"
#include "foundation/WorkerThread.h"
#include "platform/x11/X11ScreenGrabber.h"
#include "recording/capture/CpuH264Writer.h"
#include "recording/capture/DesktopTakeFinalizer.h"
#include "recording/capture/DesktopTakeMath.h"
#include "recording/capture/InputCapture.h"
#include "recording/capture/WasapiCapture.h"
#include "recording/capture/WindowUtilities.h"
#include "recording/dx/DxCanvas.h"
#include "recording/dx/DxCaptureEncoder.h"
#include "recording/dx/DxDevice.h"
#include "recording/edit/PauseLedger.h"
#include "foundation/ThreadHandOff.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStorageInfo>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <time.h>

Q_LOGGING_CATEGORY(lcRecordingWgc, "velmarinth.recording.wgc")

namespace velmarinth::recording {

using namespace desktoptake;
namespace x11 = platform::x11;

namespace {

// The capture thread reads the screen at 50 Hz, faster for a 60 fps take.
int captureIntervalMs(int fps)
{
    return std::min(20, 1000 / fps);
}
constexpr qint64 kDefaultDiskReserve = 256ll * 1024 * 1024;

qint64 monotonicNs()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double primaryRatio()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const double r = screen ? screen->devicePixelRatio() : 1.0;
    return r > 0 ? r : 1.0;
}

// A picture scaled into an output frame with its aspect ratio kept, centred
// on black.
QImage fitIntoFrame(const QImage &picture, const QSize &out)
{
    if (picture.size() == out && (picture.format() == QImage::Format_RGB32 || picture.format() == QImage::Format_ARGB32))
        return picture;
    QImage frame(out, QImage::Format_RGB32);
    frame.fill(Qt::black);
    if (!picture.isNull()) {
        const QImage scaled = picture.scaled(out, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        QPainter painter(&frame);
        painter.drawImage((out.width() - scaled.width()) / 2, (out.height() - scaled.height()) / 2, scaled);
    }
    return frame;
}

} // namespace

// What the capture thread shares with the GUI thread; guarded by `mutex`.
struct CaptureShared {
    std::mutex mutex;
    QImage latest; // RGB32, as read
    bool hasFrame = false;
    qint64 counter = 0;
    QImage poster;
    double posterFirst = -1.0;
    bool posterFrozen = false;
    QSize frameSize;
    DesktopFrameSink sink;
    QList<quint64> excepted; // client ids never masked
    quint64 capturedWindow = 0;
    int masked = 0;
    std::string lastError;
    // The take whose pictures are taken in (0: none). stop() clears it, so a
    // picture the thread finishes after the stop never reaches the next take;
    // the thread itself is joined by the finishing job, off the GUI thread.
    quint64 takeSerial = 0;
    // Wakes the thread's sleep when it is asked to stop.
    std::mutex waitMutex;
    std::condition_variable wake;
};

namespace {

// One picture of what the take captures, as every picture of it is made: the
// display area or the window (its frame's place in `origin`), the program's
// own windows masked out when asked (the count in `masked`, else -1), the
// pointer drawn in.
bool readPicture(x11::X11ScreenGrabber &grabber, CaptureShared &shared, const QRect &rect, quint64 window, bool layers,
                 QImage *picture, int *masked, QString *failure)
{
    QPoint origin = rect.topLeft();
    *masked = -1;
    bool ok;
    if (window) {
        QRect frame;
        ok = grabber.grabWindow(window, picture, &frame, failure);
        origin = frame.topLeft();
    } else {
        ok = grabber.grabRoot(rect, picture, failure);
        if (ok && layers) {
            QList<quint64> excepted;
            {
                std::lock_guard<std::mutex> lock(shared.mutex);
                excepted = shared.excepted;
            }
            // The frames are asked of the server with each picture, not
            // taken from the set: the GUI thread records a window's frame
            // when it hears of the window, and a window manager frames a
            // window only once it is mapped. Until the GUI thread gets back
            // to its events (a long while on a busy machine) the set still
            // names the bare window, whose place is then inside its frame.
            QList<xcb_window_t> clients;
            for (const x11::OwnWindow &own : ownWindowSet().windows())
                if (!excepted.contains(own.client) && own.client <= 0xffffffffu)
                    clients.append(xcb_window_t(own.client));
            QList<quint64> frames;
            for (xcb_window_t frame : grabber.xcb().topLevelAncestors(clients))
                if (frame != 0)
                    frames.append(frame);
            *masked = grabber.maskFrames(picture, origin, frames);
        }
    }
    if (ok)
        grabber.drawCursor(picture, origin);
    return ok;
}

// Hands a picture read at `ns` (CLOCK_MONOTONIC) to the take: the latest
// picture, the poster, the frame size. Called with shared.mutex held.
void publishPicture(CaptureShared &shared, const QImage &picture, int masked, qint64 ns)
{
    shared.latest = picture;
    shared.hasFrame = true;
    ++shared.counter;
    shared.frameSize = picture.size();
    if (masked >= 0)
        shared.masked = masked;
    if (!shared.posterFrozen) {
        // The poster: the first picture 2 s or more into the take, or the
        // last of a shorter one.
        const double t = double(ns) * 1e-9;
        if (shared.posterFirst < 0)
            shared.posterFirst = t;
        shared.poster = picture;
        if (t - shared.posterFirst >= 2.0)
            shared.posterFrozen = true;
    }
}

} // namespace

struct WgcDesktopCaptureSource::Impl {
    // Configuration.
    CaptureMode mode = CaptureMode::FullDisplay;
    QRect region;
    quint64 windowId = 0;
    QString sessionsDir;
    bool captureSystemAudio = true;
    bool captureMicrophone = false;
    bool micMuted = false;
    AnnotationProvider annotationProvider;
    bool inputCaptureEnabled = true;
    bool layers = false;
    std::function<void()> fileReady;
    std::function<void(const QString &)> interrupted;
    qint64 diskReserve = kDefaultDiskReserve;
    int fps = kFps;
    bool fit1080 = false;
    QString ffmpegOverride;
    int muxTimeoutOverrideMs = 0;

    // Capture.
    std::shared_ptr<CaptureShared> shared = std::make_shared<CaptureShared>();
    std::shared_ptr<x11::X11ScreenGrabber> grabber;
    std::unique_ptr<WorkerThread> captureThread;
    QRect captureRect; // root pixels (FullDisplay, Region)

    // Writers.
    bool gpuPath = false;
    std::shared_ptr<dx::DxDevice> device;
    std::unique_ptr<dx::DxCaptureEncoder> gpuEncoder;
    std::unique_ptr<dx::DxCanvas> canvas;
    platform::gpu::TexturePtr upload;
    bool canvasChanged = false;
    bool gpuErrorLogged = false;
    bool gpuWriteFailed = false; // a failed write (not a busy encoder): nothing more goes in
    std::function<void(bool)> encoderHold; // the test hook's switch, of the last take
    std::unique_ptr<CpuH264Writer> cpuWriter;
    bool cpuErrorLogged = false;
    qint64 framesWritten = 0;
    qint64 lastIndex = -1;
    qint64 repeated = 0;
    QImage composite;
    qint64 compositeCounter = -1;
    int outW = 2;
    int outH = 2;
    QString ffmpegPath;
    bool audioWanted = false;
    QString videoTempPath;
    QString systemPcmPath;
    QString micPcmPath;

    std::unique_ptr<WasapiCapture> systemCapture;
    std::unique_ptr<WasapiCapture> micCapture;

    QFuture<void> finalisation;
    std::atomic<bool> finishing{false};

    QTimer *paceTimer = nullptr;
    bool paceTimerEnabled = true;
    QTimer *diskTimer = nullptr;
    bool running = false;
    quint64 takeSerial = 0;
    PauseLedger pauses;
    QString sessionId;
    QString sessionFolder;
    QString outputPath;
    QString startFailure; // why the last start failed, for the user
    QDateTime startTime;
    std::function<qint64()> clock = &WasapiCapture::currentTicks;
    qint64 clockStart = 0;
    bool clockValid = false;
    QString takeKind;

    bool geometryValid = false;
    // The captured area in desktop points: where pen strokes are placed.
    QRectF capturePoints;
    double originX = 0.0;
    double originY = 0.0;
    double pxPerPt = 1.0;
    std::unique_ptr<InputCapture> inputCapture;

    qint64 ticks() const { return clockValid ? clock() - clockStart : 0; }
};

WgcDesktopCaptureSource::WgcDesktopCaptureSource(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>())
{
}

WgcDesktopCaptureSource::~WgcDesktopCaptureSource()
{
    stop();
    waitForPending(true);
    // Release order: input, the tracks (microphone first; each joined before
    // it goes), the canvas before the encoder, the writer, the capture, and
    // last the callbacks.
    d->inputCapture.reset();
    if (d->micCapture)
        d->micCapture->stop();
    d->micCapture.reset();
    if (d->systemCapture)
        d->systemCapture->stop();
    d->systemCapture.reset();
    d->canvas.reset();
    d->upload.reset();
    d->gpuEncoder.reset();
    d->cpuWriter.reset();
    d->captureThread.reset();
    d->grabber.reset();
    d->device.reset();
}

void WgcDesktopCaptureSource::setCaptureMode(CaptureMode mode) { d->mode = mode; }
void WgcDesktopCaptureSource::setRegion(const QRect &region) { d->region = region; }
void WgcDesktopCaptureSource::setWindowId(quint64 windowId) { d->windowId = windowId; }
void WgcDesktopCaptureSource::setSessionsDir(const QString &dir) { d->sessionsDir = dir; }
void WgcDesktopCaptureSource::setCaptureSystemAudio(bool on) { d->captureSystemAudio = on; }
void WgcDesktopCaptureSource::setCaptureMicrophone(bool on) { d->captureMicrophone = on; }
void WgcDesktopCaptureSource::setInputCapture(bool on) { d->inputCaptureEnabled = on; }
void WgcDesktopCaptureSource::setExtraLayers(bool on) { d->layers = on; }
void WgcDesktopCaptureSource::setAnnotationProvider(AnnotationProvider provider) { d->annotationProvider = std::move(provider); }
void WgcDesktopCaptureSource::setInterruptionCallback(std::function<void(const QString &)> callback) { d->interrupted = std::move(callback); }
void WgcDesktopCaptureSource::setDiskReserveBytes(qint64 bytes) { d->diskReserve = qMax<qint64>(0, bytes); }
void WgcDesktopCaptureSource::setFfmpegPath(const QString &path) { d->ffmpegOverride = path; }
void WgcDesktopCaptureSource::setFrameRate(int fps) { d->fps = takeFps(fps); }
void WgcDesktopCaptureSource::setFitTo1080(bool fit) { d->fit1080 = fit; }
void WgcDesktopCaptureSource::setFileReadyCallback(std::function<void()> callback) { d->fileReady = std::move(callback); }
void WgcDesktopCaptureSource::setMuxTimeoutMsForTesting(int ms) { d->muxTimeoutOverrideMs = qMax(0, ms); }

void WgcDesktopCaptureSource::setFrameSink(DesktopFrameSink sink)
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    d->shared->sink = std::move(sink);
}

bool WgcDesktopCaptureSource::isRunning() const { return d->running; }
bool WgcDesktopCaptureSource::isFinalizing() const { return d->finishing.load(); }
QString WgcDesktopCaptureSource::sessionDir() const { return d->sessionFolder; }
QString WgcDesktopCaptureSource::startFailure() const { return d->startFailure; }
bool WgcDesktopCaptureSource::providesRecordingTime() const { return d->running; }
QString WgcDesktopCaptureSource::takeKind() const { return d->takeKind; }
QString WgcDesktopCaptureSource::outputPath() const { return d->outputPath; }
bool WgcDesktopCaptureSource::usesGpuPath() const { return d->gpuPath; }
qint64 WgcDesktopCaptureSource::framesWritten() const { return d->framesWritten; }
qint64 WgcDesktopCaptureSource::framesRepeated() const { return d->repeated; }

int WgcDesktopCaptureSource::maskedWindowCount() const
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    return d->shared->masked;
}

QSize WgcDesktopCaptureSource::frameSize() const
{
    std::lock_guard<std::mutex> lock(d->shared->mutex);
    return d->shared->frameSize.isValid() ? d->shared->frameSize : QSize();
}

bool WgcDesktopCaptureSource::capturesMicrophone() const
{
    return d->running && d->micCapture != nullptr;
}

float WgcDesktopCaptureSource::takeMicLevel()
{
    return d->micCapture ? d->micCapture->takeLevel() : 0.0f;
}

bool WgcDesktopCaptureSource::captureGeometry(double &originXpts, double &originYpts, double &pxPerPt, int &videoW,
                                              int &videoH) const
{
    if (!d->running || !d->geometryValid)
        return false;
    originXpts = d->originX;
    originYpts = d->originY;
    pxPerPt = d->pxPerPt;
    videoW = d->outW;
    videoH = d->outH;
    return true;
}

qint64 WgcDesktopCaptureSource::recordingTimeMs() const
{
    if (!d->running || !d->clockValid || d->framesWritten < 1)
        return -1;
    return activeTicks(d->ticks(), d->pauses) / 10000;
}

void WgcDesktopCaptureSource::setClockForTesting(std::function<qint64()> ticks)
{
    if (ticks && !d->running)
        d->clock = std::move(ticks);
}

void WgcDesktopCaptureSource::setPaceTimerEnabledForTesting(bool enabled)
{
    d->paceTimerEnabled = enabled;
    if (d->paceTimer) {
        if (enabled)
            d->paceTimer->start();
        else
            d->paceTimer->stop();
    }
}

void WgcDesktopCaptureSource::paceTickForTesting()
{
    onPaceTick();
}

void WgcDesktopCaptureSource::holdEncoderForTesting(bool hold)
{
    // Kept past stop(), which hands the encoder to the finishing job.
    if (d->gpuEncoder)
        d->encoderHold = d->gpuEncoder->workerHoldForTesting();
    if (d->encoderHold)
        d->encoderHold(hold);
}

QStringList WgcDesktopCaptureSource::recoverInterruptedTakes(const QString &sessionsRoot, const QString &ffmpegPath,
                                                             const std::function<bool(const QString &)> &onlyFolders)
{
    return recoverInterruptedDesktopTakes(sessionsRoot, ffmpegPath, onlyFolders);
}

bool WgcDesktopCaptureSource::start()
{
    if (d->running)
        return true;
    d->startFailure.clear();
    QString why;
    if (!x11::desktopCaptureSupported(&why)) {
        qCWarning(lcRecordingWgc).noquote() << why;
        return false;
    }
    // A source left half-started by an earlier failed start is cleaned first.
    releaseHalfStarted();

    // The writer path.
    d->gpuPath = false;
    d->device.reset();
    d->canvas.reset();
    d->upload.reset();
    d->gpuEncoder.reset();
    d->gpuErrorLogged = false;
    d->gpuWriteFailed = false;
    d->cpuErrorLogged = false;
    QString reason;
    if (!qEnvironmentVariableIsSet("VELMARINTH_RECORD_CPU")) {
        if (dx::DxCaptureEncoder::isAvailable(&reason))
            d->device = dx::DxDevice::acquireShared(&reason);
        d->gpuPath = d->device != nullptr;
    }
    if (d->gpuPath)
        qCInfo(lcRecordingWgc).noquote() << "Recording on the GPU path:" << reason;
    else
        qCInfo(lcRecordingWgc).noquote() << "Recording on the CPU path:" << reason;

    // The X connection and what is captured.
    auto grabber = std::make_shared<x11::X11ScreenGrabber>();
    if (!grabber->open(QString(), &why)) {
        qCWarning(lcRecordingWgc).noquote() << "Desktop capture is not available on this display:" << why;
        return false;
    }
    const double ratio = primaryRatio();
    QRect frameRect;
    QSize pixels;
    const bool windowMode = d->mode == CaptureMode::Window && d->windowId != 0;
    if (windowMode) {
        if (!grabber->frameOf(d->windowId, nullptr, &frameRect) || frameRect.isEmpty()) {
            qCWarning(lcRecordingWgc).noquote()
                << QStringLiteral("No capture item; aborting. (window 0x%1 does not exist)").arg(d->windowId, 0, 16);
            return false;
        }
        d->takeKind = QStringLiteral("desktop_wgc_window");
        pixels = frameRect.size();
    } else if (d->mode == CaptureMode::Region && d->region.isValid() && !d->region.isEmpty()) {
        d->takeKind = QStringLiteral("desktop_wgc_region");
        // Physical pixels straight from the root: a region on any monitor.
        d->captureRect = physicalRect(d->region, ratio);
        pixels = d->captureRect.size();
    } else {
        d->takeKind = QStringLiteral("desktop_wgc_fulldisplay");
        d->captureRect = grabber->primaryOutputRect();
        pixels = d->captureRect.size();
    }
    const QSize out = takeOutputSize(pixels, d->fit1080);
    d->outW = out.width();
    d->outH = out.height();

    // The take folder.
    d->startTime = QDateTime::currentDateTimeUtc();
    const QString root = QDir(d->sessionsDir.isEmpty() ? AppPaths::sessionsDir() : d->sessionsDir).absolutePath();
    QString id;
    QString folder;
    if (!createTakeFolder(root, d->startTime.toString(QStringLiteral("yyyyMMdd_HHmmss")), &id, &folder, &why,
                          &d->startFailure)) {
        qCWarning(lcRecordingWgc).noquote() << "Could not create the take folder:" << why;
        return false;
    }
    d->sessionId = id;
    d->sessionFolder = folder;
    d->outputPath = folder + QStringLiteral("/recording.mp4");
    writeTakeInfo(folder, d->takeKind, d->startTime, d->outW, d->outH, d->fps);
    {
        std::lock_guard<std::mutex> lock(d->shared->mutex);
        d->shared->poster = QImage();
        d->shared->posterFirst = -1.0;
        d->shared->posterFrozen = false;
        d->shared->latest = QImage();
        d->shared->hasFrame = false;
        d->shared->frameSize = QSize();
        d->shared->capturedWindow = windowMode ? d->windowId : 0;
        d->shared->masked = 0;
    }
    d->audioWanted = d->captureSystemAudio || d->captureMicrophone;
    d->videoTempPath = folder + QLatin1Char('/') + QLatin1String(kVideoTempName);
    d->ffmpegPath = d->ffmpegOverride.isEmpty() ? AppPaths::ffmpegPath() : d->ffmpegOverride;
    d->framesWritten = 0;
    d->lastIndex = -1;
    d->repeated = 0;
    d->composite = QImage();
    d->compositeCounter = -1;
    ++d->takeSerial;
    {
        std::lock_guard<std::mutex> lock(d->shared->mutex);
        d->shared->takeSerial = d->takeSerial;
    }

    // The video writer.
    const QString target = d->audioWanted ? d->videoTempPath : d->outputPath;
    const int bitrate = captureBitrate(d->outW, d->outH, d->fps);
    if (d->gpuPath) {
        dx::DxCaptureEncoder::Config config;
        config.path = target;
        config.width = d->outW;
        config.height = d->outH;
        config.fps = d->fps;
        config.bitrate = bitrate;
        config.fragmentMs = kFragmentMs;
        auto encoder = std::make_unique<dx::DxCaptureEncoder>();
        auto canvas = std::make_unique<dx::DxCanvas>(d->device);
        QString failure;
        if (encoder->open(d->device, config, &failure) && canvas->init(d->outW, d->outH, &failure)) {
            d->gpuEncoder = std::move(encoder);
            d->canvas = std::move(canvas);
            d->canvasChanged = false;
        } else {
            qCWarning(lcRecordingWgc).noquote() << "GPU recording path unavailable for this take, using the CPU writer:"
                                                << failure;
            encoder->abort();
            d->gpuPath = false;
        }
    }
    if (!d->gpuPath) {
        auto writer = std::make_unique<CpuH264Writer>();
        QString failure;
        if (!writer->open(target, d->outW, d->outH, d->fps, bitrate, &failure)) {
            qCWarning(lcRecordingWgc).noquote() << "The H.264 writer failed to open" << target << "-" << failure;
            writer->close();
            // Nothing of this take was written: no folder is left behind.
            d->device.reset();
            QFile::remove(folder + QLatin1Char('/') + QLatin1String(kTakeInfoName));
            QDir().rmdir(folder);
            return false;
        }
        d->cpuWriter = std::move(writer);
    }

    // The first picture proves the capture works before anything runs, and
    // is the take's first frame: the screen as it is now, when the
    // countdown has ended, so the take never opens on black while the
    // capture thread warms up. What this program changed on the screen a
    // moment ago (the countdown's window hidden) reaches the X server
    // first; the picture is read on another connection.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        QGuiApplication::sync();
    // The program's own windows are known before the first picture masks
    // them.
    if (d->layers)
        trackOwnWindows();
    {
        QImage first;
        QString failure;
        int masked = -1;
        if (!readPicture(*grabber, *d->shared, d->captureRect, windowMode ? d->windowId : 0, d->layers, &first,
                         &masked, &failure)) {
            qCWarning(lcRecordingWgc).noquote() << "StartCapture failed:" << failure;
            d->grabber = grabber; // released by stop
            return false;
        }
        std::lock_guard<std::mutex> lock(d->shared->mutex);
        publishPicture(*d->shared, first, masked, monotonicNs());
    }

    // The capture thread.
    d->grabber = grabber;
    d->captureThread = std::make_unique<WorkerThread>(QStringLiteral("desktop-capture"));
    {
        std::shared_ptr<CaptureShared> shared = d->shared;
        d->captureThread->keepAlive(shared);
        d->captureThread->keepAlive(grabber);
        d->captureThread->setWakeHook([shared] {
            std::lock_guard<std::mutex> lock(shared->waitMutex);
            shared->wake.notify_all();
        });
        const QRect rect = d->captureRect;
        const quint64 window = windowMode ? d->windowId : 0;
        const bool layers = d->layers;
        const quint64 serial = d->takeSerial;
        const int intervalMs = captureIntervalMs(d->fps);
        d->captureThread->start([shared, grabber, rect, window, layers, serial,
                                 intervalMs](const std::atomic<bool> &stopRequested) {
            auto next = std::chrono::steady_clock::now();
            // Pictures are read into buffers nobody else holds any more, so a
            // read costs the copy out of shared memory and not a fresh 8 MB
            // allocation (and its page faults) 50 times a second. A buffer
            // still held (the latest picture, the CPU path's composite, the
            // frozen poster) is left to its holders.
            //
            // Qt checks "held by nobody else" with a relaxed load of the
            // reference count; the fence after it pairs with the last
            // holder's release of its reference, so that holder's reads of
            // the pixels end before this thread writes new ones. A thread
            // sanitizer sees neither Qt's count nor fences, so its builds
            // read into fresh buffers instead.
            QImage buffers[4];
            while (!stopRequested.load(std::memory_order_acquire)) {
                QImage *slot = nullptr;
#if !defined(VELMARINTH_THREAD_SANITIZER)
                for (QImage &buffer : buffers)
                    if (!buffer.isNull() && buffer.isDetached()) {
                        std::atomic_thread_fence(std::memory_order_acquire);
                        slot = &buffer;
                        break;
                    }
#endif
                if (!slot) {
                    slot = &buffers[0];
                    for (QImage &buffer : buffers)
                        if (buffer.isNull()) {
                            slot = &buffer;
                            break;
                        }
                    *slot = QImage(); // the grab allocates a new one
                }
                QImage &picture = *slot;
                QString failure;
                int masked = -1;
                const bool ok = readPicture(*grabber, *shared, rect, window, layers, &picture, &masked, &failure);
                if (ok) {
                    const qint64 ns = monotonicNs();
                    DesktopFrameSink sink;
                    {
                        std::lock_guard<std::mutex> lock(shared->mutex);
                        if (shared->takeSerial != serial)
                            break; // the take was stopped meanwhile
                        publishPicture(*shared, picture, masked, ns);
                        sink = shared->sink;
                    }
                    if (sink)
                        sink(DesktopFrame{picture.convertToFormat(QImage::Format_RGB888), ns});
                } else {
                    // A closed or hidden window keeps its last picture.
                    std::lock_guard<std::mutex> lock(shared->mutex);
                    shared->lastError = failure.toStdString();
                }
                grabber->xcb().discardEvents();
                next += std::chrono::milliseconds(intervalMs);
                const auto now = std::chrono::steady_clock::now();
                if (next < now)
                    next = now; // behind: no burst of reads to catch up
                std::unique_lock<std::mutex> lock(shared->waitMutex);
                shared->wake.wait_until(lock, next, [&] { return stopRequested.load(std::memory_order_acquire); });
            }
        });
    }

    // Sound.
    if (d->captureSystemAudio) {
        d->systemPcmPath = folder + QLatin1Char('/') + QLatin1String(kSystemPcmName);
        auto capture = std::make_unique<WasapiCapture>();
        if (capture->start(true, d->systemPcmPath)) {
            d->systemCapture = std::move(capture);
        } else {
            qCWarning(lcRecordingWgc).noquote() << WasapiCapture::unavailableText(true);
            capture->stop();
        }
    }
    if (d->captureMicrophone) {
        d->micPcmPath = folder + QLatin1Char('/') + QLatin1String(kMicPcmName);
        auto capture = std::make_unique<WasapiCapture>();
        capture->setMuted(d->micMuted);
        if (capture->start(false, d->micPcmPath)) {
            d->micCapture = std::move(capture);
        } else {
            qCWarning(lcRecordingWgc).noquote() << WasapiCapture::unavailableText(false);
            capture->stop();
        }
    }

    // The take clock and the pace.
    d->pauses.clear();
    d->clockStart = d->clock();
    d->clockValid = true;
    d->paceTimer = new QTimer(this);
    d->paceTimer->setTimerType(Qt::PreciseTimer);
    // A tick a frame; a late one catches up by its frame indices.
    d->paceTimer->setInterval(int(1000 / d->fps));
    connect(d->paceTimer, &QTimer::timeout, this, &WgcDesktopCaptureSource::onPaceTick);
    if (d->paceTimerEnabled)
        d->paceTimer->start();
    d->diskTimer = new QTimer(this);
    d->diskTimer->setInterval(1000);
    connect(d->diskTimer, &QTimer::timeout, this, &WgcDesktopCaptureSource::checkDiskSpace);
    d->diskTimer->start();

    if (d->layers)
        refreshOwnWindowMasks();

    // Where the picture lies in desktop points, for the pointer track.
    d->geometryValid = false;
    QRectF points;
    if (d->mode == CaptureMode::Region && d->region.isValid() && !d->region.isEmpty())
        points = QRectF(d->region);
    else if (windowMode)
        points = QRectF(frameRect.x() / ratio, frameRect.y() / ratio, frameRect.width() / ratio, frameRect.height() / ratio);
    else
        points = QRectF(d->captureRect.x() / ratio, d->captureRect.y() / ratio, d->captureRect.width() / ratio,
                        d->captureRect.height() / ratio);
    d->capturePoints = points;
    if (points.width() > 0 && points.height() > 0) {
        d->originX = points.x();
        d->originY = points.y();
        d->pxPerPt = double(d->outW) / points.width();
        d->geometryValid = true;
        if (d->inputCaptureEnabled) {
            d->inputCapture = std::make_unique<InputCapture>();
            d->inputCapture->start(d->originX, d->originY, d->pxPerPt, d->outW, d->outH);
        }
    } else {
        qCWarning(lcRecordingWgc).noquote() << "No usable capture geometry — input capture off.";
    }

    d->running = true;
    qCInfo(lcRecordingWgc).noquote() << "WGC capture started:" << d->takeKind << "output" << d->outW << "x" << d->outH
                                     << "→" << d->outputPath;
    return true;
}

void WgcDesktopCaptureSource::releaseHalfStarted()
{
    if (d->running)
        return;
    const bool any = d->cpuWriter || d->gpuEncoder || d->grabber || d->systemCapture || d->micCapture;
    if (!any)
        return;
    if (d->captureThread)
        d->captureThread->stop();
    d->captureThread.reset();
    d->grabber.reset();
    d->canvas.reset();
    d->upload.reset();
    if (d->cpuWriter)
        d->cpuWriter->close(); // deletes its file
    d->cpuWriter.reset();
    if (d->gpuEncoder)
        d->gpuEncoder->abort(); // deletes its file
    d->gpuEncoder.reset();
    d->device.reset();
    if (d->micCapture)
        d->micCapture->stop();
    d->micCapture.reset();
    if (d->systemCapture)
        d->systemCapture->stop();
    d->systemCapture.reset();
    if (!d->sessionFolder.isEmpty()) {
        QFile::remove(d->sessionFolder + QLatin1Char('/') + QLatin1String(kTakeInfoName));
        QDir().rmdir(d->sessionFolder); // only when nothing else is in it
    }
}

void WgcDesktopCaptureSource::stop()
{
    if (!d->running) {
        // A start that failed half-way: release it, with no job, no
        // session.json and no callback.
        releaseHalfStarted();
        return;
    }
    QElapsedTimer stopwatch;
    stopwatch.start();
    const double takeSeconds = double(activeTicks(d->ticks(), d->pauses)) / double(kTicksPerSecond);
    // The video reaches the current time. The video device's encoder works
    // on its own thread, so its last tick runs here, and what it refused
    // while busy is owed still; the CPU writer encodes in the caller, so its
    // last frames (a late tick may owe up to 31) are owed too. The finishing
    // job writes what is owed, rather than the GUI thread waiting here:
    // tailFrame for the CPU writer, the encoder's last picture again once it
    // takes frames. A writer that already failed (a full disk) is given no
    // more.
    QImage tailFrame;
    PaceStep tail;
    if (d->paceTimer) {
        const bool gpu = d->gpuPath || !d->cpuWriter;
        if (gpu)
            onPaceTick();
        const bool owes = gpu ? d->gpuEncoder && !d->gpuWriteFailed && d->gpuEncoder->lastSample() >= 0
                              : !d->cpuErrorLogged;
        if (owes && !d->pauses.isPaused()) {
            tail = paceStep(activeTicks(d->ticks(), d->pauses), d->lastIndex, d->fps);
            if (tail.writes()) {
                if (!gpu)
                    tailFrame = cpuFrame();
                d->framesWritten += tail.count();
                d->repeated += tail.end - tail.first;
                d->lastIndex = tail.end;
            }
        }
    }
    if (d->systemCapture)
        d->systemCapture->requestStop();
    if (d->micCapture)
        d->micCapture->requestStop();
    if (d->paceTimer) {
        d->paceTimer->stop();
        d->paceTimer->deleteLater();
        d->paceTimer = nullptr;
    }
    if (d->diskTimer) {
        d->diskTimer->stop();
        d->diskTimer->deleteLater();
        d->diskTimer = nullptr;
    }
    // The capture thread and the pointer reader are only asked to end here:
    // joining them (a read of the screen may be under way) and writing
    // clicks.json (a synced write) are the finishing job's first steps, so
    // the GUI thread does not wait on them. Nothing they still produce
    // reaches the take: pictures of a stopped take are turned away, and the
    // pointer track holds from this moment.
    if (d->captureThread)
        d->captureThread->requestStop();
    if (d->inputCapture)
        d->inputCapture->setPaused(true);
    d->canvas.reset();
    d->upload.reset();

    const QString encoderStats = d->gpuEncoder ? QStringLiteral("GPU ") + d->gpuEncoder->stats()
                                 : d->cpuWriter ? d->cpuWriter->stats()
                                                : QStringLiteral("none");
    qCInfo(lcRecordingWgc).noquote()
        << QStringLiteral("WGC stop: %1 s take · frames written %2 of %3 expected (%4 repeated for missed ticks) · encoder %5")
               .arg(takeSeconds, 0, 'f', 3).arg(d->framesWritten).arg(qint64(takeSeconds * d->fps)).arg(d->repeated)
               .arg(encoderStats);

    auto job = std::make_shared<FinalizeJob>();
    job->captureThread = std::move(d->captureThread);
    job->captureConnection = std::move(d->grabber);
    job->inputCapture = std::move(d->inputCapture);
    if (d->inputCaptureEnabled && job->inputCapture && !d->sessionFolder.isEmpty())
        job->clicksPath = d->sessionFolder + QStringLiteral("/clicks.json");
    job->cpuWriter = std::move(d->cpuWriter);
    job->tailFrame = tailFrame;
    job->tailFirst = tail.first;
    job->tailEnd = tail.end;
    job->gpuEncoder = std::move(d->gpuEncoder);
    job->systemCapture = std::move(d->systemCapture);
    job->micCapture = std::move(d->micCapture);
    job->audioWanted = d->audioWanted;
    job->ffmpegPath = d->ffmpegPath;
    job->outputPath = d->outputPath;
    job->videoTempPath = d->videoTempPath;
    job->systemPcmPath = d->systemPcmPath;
    job->micPcmPath = d->micPcmPath;
    job->sessionFolder = d->sessionFolder;
    job->sessionId = d->sessionId;
    job->takeKind = d->takeKind;
    job->startTime = d->startTime;
    job->endTime = QDateTime::currentDateTimeUtc();
    job->takeSeconds = takeSeconds;
    job->pictureSeconds = pictureSeconds(d->lastIndex, d->fps);
    job->fps = d->fps;
    job->outputWidth = d->outW;
    job->outputHeight = d->outH;
    job->muxTimeoutOverrideMs = d->muxTimeoutOverrideMs;
    {
        std::lock_guard<std::mutex> lock(d->shared->mutex);
        job->poster = d->shared->poster.isNull() ? d->shared->latest : d->shared->poster;
        d->shared->latest = QImage();
        d->shared->poster = QImage();
        d->shared->posterFirst = -1.0;
        d->shared->posterFrozen = false;
        d->shared->hasFrame = false;
        d->shared->takeSerial = 0;
    }
    d->running = false;
    d->clockValid = false;
    d->finishing.store(true);

    auto *watcher = new QFutureWatcher<void>(this);
    connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher] {
        watcher->deleteLater();
        onFinalizeFinished();
    });
    d->finalisation = handoff::runJob([job] { finalizeTake(*job); });
    watcher->setFuture(d->finalisation);
    d->device.reset();
    qCInfo(lcRecordingWgc).noquote() << "WGC stop: capture closed in" << stopwatch.elapsed()
                                     << "ms on the GUI thread; finishing" << d->outputPath << "in the background.";
}

void WgcDesktopCaptureSource::onFinalizeFinished()
{
    if (!d->finishing.exchange(false))
        return;
    if (d->fileReady) {
        const std::function<void()> callback = d->fileReady;
        callback();
    }
}

void WgcDesktopCaptureSource::waitForFinalize()
{
    waitForPending(false);
}

void WgcDesktopCaptureSource::waitForPending(bool fromDestructor)
{
    Q_UNUSED(fromDestructor)
    if (d->finalisation.isFinished()) {
        d->finishing.store(false);
        return;
    }
    qCInfo(lcRecordingWgc).noquote() << "Waiting for the recording to finish saving:" << d->outputPath;
    QElapsedTimer waited;
    waited.start();
    handoff::waitFor(d->finalisation);
    d->finishing.store(false);
    qCInfo(lcRecordingWgc).noquote() << "Recording saved after a" << waited.elapsed() << "ms wait.";
}

void WgcDesktopCaptureSource::setPaused(bool paused)
{
    if (!d->running)
        return;
    const qint64 t = d->ticks();
    if (paused)
        d->pauses.beginPause(t);
    else
        d->pauses.endPause(t);
    const qint64 audioNow = WasapiCapture::currentTicks();
    for (WasapiCapture *capture : {d->systemCapture.get(), d->micCapture.get()}) {
        if (!capture)
            continue;
        if (paused)
            capture->pauses().beginPause(audioNow);
        else
            capture->pauses().endPause(audioNow);
    }
    if (d->inputCapture)
        d->inputCapture->setPaused(paused);
    qCInfo(lcRecordingWgc).noquote() << (paused ? "Paused: screen, sound and clicks hold — nothing is recorded until Resume."
                                                : "Resumed.");
}

void WgcDesktopCaptureSource::setMicMuted(bool muted)
{
    d->micMuted = muted;
    if (d->micCapture)
        d->micCapture->setMuted(muted);
    qCInfo(lcRecordingWgc).noquote() << (muted ? "Microphone muted (silence in its place)." : "Microphone unmuted.");
}

void WgcDesktopCaptureSource::setExceptedWindowIds(const QList<quint64> &ids)
{
    {
        std::lock_guard<std::mutex> lock(d->shared->mutex);
        d->shared->excepted = ids;
    }
    if (d->running)
        refreshOwnWindowMasks();
}

void WgcDesktopCaptureSource::refreshCaptureExceptions()
{
    if (d->running)
        refreshOwnWindowMasks();
}

void WgcDesktopCaptureSource::refreshOwnWindowMasks()
{
    if (!d->layers)
        return;
    // The capture thread reads the own-window set and the excepted ids with
    // every picture; here only the count is reported.
    QList<quint64> excepted;
    quint64 captured = 0;
    {
        std::lock_guard<std::mutex> lock(d->shared->mutex);
        excepted = d->shared->excepted;
        captured = d->shared->capturedWindow;
    }
    int count = 0;
    for (const x11::OwnWindow &own : ownWindowSet().windows())
        if (!excepted.contains(own.client) && own.client != captured)
            ++count;
    qCInfo(lcRecordingWgc).noquote() << "Smart Capture: excluded" << count << "own window(s) from the capture.";
}

void WgcDesktopCaptureSource::onPaceTick()
{
    if (!d->cpuWriter && !d->gpuEncoder)
        return;
    if (d->pauses.isPaused())
        return;
    const PaceStep step = paceStep(activeTicks(d->ticks(), d->pauses), d->lastIndex, d->fps);
    if (!step.writes())
        return;
    if (d->gpuPath && d->gpuEncoder && d->canvas) {
        encodeGpuTick(step.end, step.first);
        return;
    }
    if (!d->cpuWriter)
        return;
    const QImage frame = cpuFrame();
    for (qint64 i = step.first; i <= step.end; ++i) {
        QString failure;
        const qint64 ticks = frameTicks(d->fps);
        if (d->cpuWriter->writeFrame(frame, i * ticks, ticks, &failure)) {
            ++d->framesWritten;
            continue;
        }
        if (!d->cpuErrorLogged) {
            d->cpuErrorLogged = true;
            qCWarning(lcRecordingWgc).noquote() << "CPU writer write failed:" << failure;
        }
        interrupt(failure);
        break;
    }
    d->repeated += step.end - step.first;
    d->lastIndex = step.end;
}

QImage WgcDesktopCaptureSource::cpuFrame()
{
    QImage latest;
    qint64 counter = 0;
    {
        std::lock_guard<std::mutex> lock(d->shared->mutex);
        if (d->shared->hasFrame) {
            latest = d->shared->latest;
            counter = d->shared->counter;
        }
    }
    if (d->composite.isNull() || counter != d->compositeCounter) {
        d->composite = fitIntoFrame(latest, QSize(d->outW, d->outH));
        d->compositeCounter = counter;
    }
    QImage frame = d->composite;
    paintAnnotations(frame);
    return frame;
}

void WgcDesktopCaptureSource::encodeGpuTick(qint64 end, qint64 first)
{
    QImage latest;
    qint64 counter = 0;
    {
        std::lock_guard<std::mutex> lock(d->shared->mutex);
        if (d->shared->hasFrame) {
            latest = d->shared->latest;
            counter = d->shared->counter;
        }
    }
    AnnotationSnapshot snapshot;
    snapshot.color = QColor(108, 99, 255);
    snapshot.width = 4;
    if (d->annotationProvider && d->mode != CaptureMode::Window)
        snapshot = d->annotationProvider();
    else
        snapshot.strokes.clear();
    const bool strokes = !snapshot.strokes.isEmpty();
    if (counter != d->compositeCounter || strokes) {
        QString failure;
        bool ok;
        if (!latest.isNull() && latest.width() == d->outW && latest.height() == d->outH) {
            // The usual case (an even-sized screen or region): the picture
            // goes straight into the canvas, with no staging texture and no
            // scaling pass.
            std::lock_guard<std::mutex> lock(d->device->contextMutex());
            ok = d->device->context()->updateSubresource(d->canvas->texture(), 0, nullptr, latest.constBits(),
                                                         int(latest.bytesPerLine()), &failure);
        } else if (!latest.isNull()) {
            ok = true;
            if (!d->upload || d->upload->width() != latest.width() || d->upload->height() != latest.height())
                d->upload = d->device->createTexture(latest.width(), latest.height(), platform::gpu::Format::BGRA8,
                                                     platform::gpu::kBindRenderTargetShaderResource, &failure);
            if (!d->upload) {
                ok = false;
            } else {
                std::lock_guard<std::mutex> lock(d->device->contextMutex());
                ok = d->device->context()->updateSubresource(d->upload.get(), 0, nullptr, latest.constBits(),
                                                             int(latest.bytesPerLine()), &failure);
            }
            ok = ok && d->canvas->renderSource(d->upload.get(), QRect(), &failure);
        } else {
            ok = d->canvas->clear(&failure);
        }
        if (!ok) {
            if (!d->gpuErrorLogged) {
                d->gpuErrorLogged = true;
                qCWarning(lcRecordingWgc).noquote() << "GPU canvas failed:" << failure;
            }
            return;
        }
        if (strokes) {
            const QRectF ref = d->capturePoints;
            if (ref.width() > 0 && ref.height() > 0) {
                QList<QList<QPointF>> mapped;
                for (const QList<QPointF> &stroke : snapshot.strokes) {
                    QList<QPointF> points;
                    for (const QPointF &p : stroke)
                        points.append(QPointF((p.x() - ref.x()) * d->outW / ref.width(),
                                              (p.y() - ref.y()) * d->outH / ref.height()));
                    mapped.append(points);
                }
                QString why;
                if (!d->canvas->drawStrokes(mapped, snapshot.color, double(snapshot.width) * d->outW / ref.width(), &why))
                    qCWarning(lcRecordingWgc).noquote() << "GPU annotation strokes failed:" << why;
            }
        }
        d->compositeCounter = counter;
        d->canvasChanged = true;
    }
    qint64 written = first - 1;
    for (qint64 i = first; i <= end; ++i) {
        QString failure;
        const bool ok = d->canvasChanged || d->gpuEncoder->lastSample() < 0
                            ? d->gpuEncoder->writeFrame(d->canvas->texture(), i, &failure)
                            : d->gpuEncoder->repeatLastFrame(i, &failure);
        if (!ok) {
            if (!d->gpuErrorLogged) {
                d->gpuErrorLogged = true;
                qCWarning(lcRecordingWgc).noquote() << "GPU encoder write failed:" << failure;
            }
            // A refused frame (a busy encoder, as while it starts) is
            // written by the next ticks, which catch up as late ticks do:
            // frame times stay regular and the picture where the take's
            // clock and its sound are. A failed write (a full disk) ends
            // the take.
            if (!failure.contains(QLatin1String("backlog"))) {
                d->gpuWriteFailed = true;
                interrupt(failure);
                written = end;
            }
            break;
        }
        d->canvasChanged = false;
        ++d->framesWritten;
        written = i;
    }
    if (written >= first) {
        d->repeated += written - first;
        d->lastIndex = written;
    }
}

void WgcDesktopCaptureSource::paintAnnotations(QImage &frame)
{
    if (!d->annotationProvider || d->mode == CaptureMode::Window)
        return;
    const AnnotationSnapshot snapshot = d->annotationProvider();
    if (snapshot.strokes.isEmpty())
        return;
    // The captured area in points: the region, or the primary display.
    const QRectF ref = d->capturePoints;
    if (ref.width() <= 0 || ref.height() <= 0)
        return;
    const double sx = double(frame.width()) / ref.width();
    const double sy = double(frame.height()) / ref.height();
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(snapshot.color, sx * snapshot.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (const QList<QPointF> &stroke : snapshot.strokes) {
        if (stroke.size() < 2)
            continue;
        QPolygonF line;
        for (const QPointF &p : stroke)
            line.append(QPointF(sx * (p.x() - ref.x()), sy * (p.y() - ref.y())));
        painter.drawPolyline(line);
    }
}

void WgcDesktopCaptureSource::checkDiskSpace()
{
    if (!d->running)
        return;
    for (WasapiCapture *capture : {d->systemCapture.get(), d->micCapture.get()})
        if (capture && capture->hasWriteFailed()) {
            interrupt(QStringLiteral("a sound track could not be written"));
            return;
        }
    QStorageInfo storage(d->sessionFolder);
    if (storage.isValid() && storage.bytesAvailable() <= d->diskReserve)
        interrupt(QStringLiteral("%1 bytes free, reserve %2").arg(storage.bytesAvailable()).arg(d->diskReserve));
}

void WgcDesktopCaptureSource::interrupt(const QString &reason)
{
    if (!d->running)
        return;
    const quint64 serial = d->takeSerial;
    const QString folder = d->sessionFolder;
    qCWarning(lcRecordingWgc).noquote() << "The disk holding" << folder << "is full (" << reason
                                        << ") — stopping the take.";
    // Nothing more is written from here; the stop runs from the event loop,
    // outside the write that noticed.
    if (d->paceTimer)
        d->paceTimer->stop();
    if (d->diskTimer)
        d->diskTimer->stop();
    QTimer::singleShot(0, this, [this, serial, folder] {
        if (serial != d->takeSerial || !d->running)
            return;
        stop();
        if (d->interrupted) {
            const auto callback = d->interrupted;
            callback(tr("Recording stopped: the disk holding %1 is full. The recording up to this moment was saved.")
                         .arg(QDir::toNativeSeparators(folder)));
        }
    });
}

} // namespace velmarinth::recording
