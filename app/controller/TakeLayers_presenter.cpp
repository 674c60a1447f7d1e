// Presenter mode: the camera bubble and the microphone beside the mirrored
// phone. The microphone goes into the mirror take's microphone track, the
// bubble is painted into the take's frames, both rest while the review page
// shows, and the settings' microphone test records the microphone and plays
// it back at a normalised level.
//
// Everything here runs on the GUI thread, except the camera composite's
// painting, which runs wherever the recorder composes its frames: it paints
// from a snapshot of the widgets made on the GUI thread.

#include "app/controller/TakeLayers.h"
#include "app/controller/SessionReview.h"
#include "gui/Sidebar.h"
#include "recording/edit/SessionLayout.h"

#include "app/controller/ControllerLog_p.h"
#include "foundation/AppPaths.h"
#include "media/VideoWidget.h"
#include "recording/capture/DesktopRecordingController.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/capture/WebcamSidecarRecorder.h"
#include "foundation/ThreadHandOff.h"

#include <QAudioSink>
#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMediaDevices>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmarinth {

namespace {

// Fallback rate for the microphone test, used when the capture format or the caller gives no
// positive sample rate.
constexpr int kMicTestRate = 44100;
const QString kRecordingColour = QStringLiteral("#FF5252");
const QString kWarningColour = QStringLiteral("#FF9800");
const QString kGoodColour = QStringLiteral("#4CAF50");

// Shared by the take's microphone track and the microphone test, so both scale alike. Full scale
// is symmetric: 1.0 gives 32767, -1.0 gives -32767, -0.5 gives -16383, and a sample of 1.5 is
// first clamped to 1.0.
inline qint16 toInt16(float sample)
{
    // NaN counts as silence; the clamp keeps the product inside 16 bits and
    // the cast truncates toward zero.
    if (!(sample == sample))
        return 0;
    const float clamped = std::clamp(sample, -1.0f, 1.0f);
    return static_cast<qint16>(clamped * 32767.0f);
}

} // namespace

// ---- the microphone into the take ------------------------------------------

QByteArray VelmarinthApp::presenterMicToInt16(const QByteArray &pcmFloat32, bool muted)
{
    // Integer division drops a trailing partial sample: 10 bytes hold two whole floats, so the
    // result is two 16-bit samples, 4 bytes.
    const qsizetype n = pcmFloat32.size() / qsizetype(sizeof(float));
    // Left uninitialised because both paths below fill it completely, either with zeros or sample
    // by sample.
    QByteArray out(n * qsizetype(sizeof(qint16)), Qt::Uninitialized);
    auto *dst = reinterpret_cast<qint16 *>(out.data());
    // Muting yields silence of the same length rather than an empty block, so the microphone track
    // keeps advancing in step with the picture while the switch is off.
    if (muted) {
        std::memset(dst, 0, size_t(out.size()));
        return out;
    }
    const char *src = pcmFloat32.constData();
    for (qsizetype i = 0; i < n; ++i) {
        float sample;
        // Copied out byte by byte because a QByteArray gives no promise that its data is aligned
        // for a float.
        std::memcpy(&sample, src + i * qsizetype(sizeof(float)), sizeof(float));
        dst[i] = toInt16(sample);
    }
    return out;
}

// Replaces the take's connection instead of adding one. Both a take's start and a presenter switch
// call this, possibly in the same take, and a second live connection would write each microphone
// block twice.
void TakeLayers::connectMicToRecorder()
{
    if (!m_app.m_micCapture || !m_app.m_sessionRecorder)
        return;
    // Only the take's own connection goes: the microphone test keeps its
    // buffer connected while a take starts or presenter mode ends.
    disconnect(m_app.m_micTakeConnection);
    // The mute flag is read for each block, so a change from the strip's chip applies from the
    // next block without reconnecting. The recorder is checked again because the connection may
    // outlive it.
    m_app.m_micTakeConnection = connect(m_app.m_micCapture.get(), &MicCapture::audioReady, this, [this](const QByteArray &pcm) {
        if (m_app.m_sessionRecorder)
            m_app.m_sessionRecorder->writeMicAudio(VelmarinthApp::presenterMicToInt16(pcm, m_presenterMuted));
    });
}

// Resets the per-take webcam state, then starts the layers. The order matters: the flags are
// cleared before the webcam layer starts, because that start sets them again. The webcam layer
// depends only on a running camera, whereas the painted composite and the microphone need
// presenter mode.
void TakeLayers::presenterTakeStarted()
{
    // A new take: no webcam layer yet (an earlier take's stretch may still
    // be finishing; its own handler folds it into that take).
    m_app.m_sidecarActive = false;
    m_app.m_sidecarRanThisTake = false;
    m_sidecarEndMs = 0;
    m_app.setWebcamSwitchOffMs(0);
    // The camera that runs as the take starts records beside it.
    if (m_app.m_cameraBubble && m_app.m_cameraBubble->isRunning())
        startMirrorWebcamLayer(false);
    // The console's microphone switch decides the take's microphone track;
    // the strip's chip may change it while the take runs.
    m_presenterMuted = m_presenterViews.stageHome && !m_presenterViews.stageHome->micEnabled();
    if (!m_app.m_presenterActive)
        return;
    // Installed even when the webcam layer has just started: the snapshot comes back empty while
    // that layer is active, so the camera is not shown twice, and painting takes over if the layer
    // failed to start.
    if (m_app.m_cameraBubble && m_app.m_sessionRecorder)
        installCameraComposite();
    connectMicToRecorder();
}

// Only schedules the smart-capture project. The folder is captured by value, so a new take started
// during the wait cannot redirect it, and the recording's existence is checked after the wait, not
// before.
void TakeLayers::presenterTakeStopped(const QString &folder, bool emitProject)
{
    if (!emitProject || folder.isEmpty())
        return;
    QTimer::singleShot(800, this, [this, folder] {
        if (QFileInfo::exists(QDir(folder).filePath(recording::SessionLayout::recording())))
            emitSmartProject(folder);
    });
}

// ---- the mirror take's webcam layer ---------------------------------------------

void TakeLayers::startMirrorWebcamLayer(bool midTake)
{
    // Starts one stretch of the camera as a separate file beside the mirror take. It does nothing
    // when a stretch is already active or the camera is not running, so callers need not check
    // first.
    recording::WebcamSidecarRecorder *sidecar = m_app.m_webcamSidecar;
    if (!sidecar || sidecar->isActive() || !m_app.m_cameraBubble || !m_app.m_cameraBubble->isRunning())
        return;
    // The stretch is written in the sessions folder's private folder until
    // the take folds it in: never under a fixed name in the shared temp.
    const QString dir = sidecarTempDir();
    // Read before the recorder starts, so the stretch is placed on the take's timeline at the
    // moment the camera was asked for: a camera switched on 12 s into the take gets an offset of
    // about 12000 ms.
    const qint64 offsetMs = m_app.presenterElapsedMs();
    if (!dir.isEmpty()) {
        QPointer<VelmarinthApp> self(&m_app);
        // The clock and the frame source below hold guarded pointers, because the recorder may
        // call them after the controller or the bubble is gone. They then yield 0 and a null image
        // instead of touching a deleted object.
        sidecar->setRecordingClock([self] { return self ? self->presenterElapsedMs() : qint64(0); });
        QPointer<CameraBubble> bubble = m_app.m_cameraBubble;
        const QString path = dir
                             + QStringLiteral("/velmarinth_webcam_sidecar_mirror_%1.mov")
                                   .arg(QDateTime::currentMSecsSinceEpoch());
        sidecar->start(path, [bubble] { return bubble ? bubble->latestFrame() : QImage(); }, 256,
                       AppPaths::ffmpegPath(), offsetMs);
    }
    // Taken from the recorder itself, so an empty folder and a failed start both leave the flag
    // false. That flag is what keeps the bubble out of the frames, so after a failure the camera
    // is still painted into the take.
    m_app.m_sidecarActive = sidecar->isActive();
    // Sticky for the whole take: a later failed attempt cannot clear it, and presenter mode reads
    // it to allow a single webcam stretch per take.
    m_app.m_sidecarRanThisTake |= m_app.m_sidecarActive;
    // A stretch started while the take is paused has to begin paused too, or it would run ahead of
    // the picture.
    if (m_app.m_sidecarActive && m_app.m_sessionRecorder && m_app.m_sessionRecorder->isPaused())
        sidecar->setPaused(true);
    if (midTake)
        qCInfo(lcRecFlow).noquote() << "Sidecar(mirror): MID-TAKE camera activation \u00b7"
                                    << (m_app.m_sidecarActive ? "sidecar started (bake bypassed)"
                                                        : "sidecar start FAILED (bake kept)")
                                    << "\u00b7 offsetMs=" << offsetMs;
    else
        qCInfo(lcRecFlow).noquote() << "Mirror take: webcam sidecar"
                                    << (m_app.m_sidecarActive ? "started (bake bypassed)" : "failed (bake kept)");
}

// Ends the webcam stretch and leaves the rest to its finalized signal, which arrives once the file
// is complete. Three outcomes follow: the stretch is folded into the folder's session, removed
// because it is empty or has no session, or left where it is because the encoder failed.
void TakeLayers::stopMirrorWebcamLayer(const QString &folder, qint64 endMs, bool atTakeStop)
{
    recording::WebcamSidecarRecorder *sidecar = m_app.m_webcamSidecar;
    const bool wasActive = m_app.m_sidecarActive;
    m_app.m_sidecarActive = false;
    // A mid-take stop leaves this flag set, so switching the camera on again in the same take
    // paints it into the frames instead of starting a second stretch.
    if (atTakeStop)
        m_app.m_sidecarRanThisTake = false;
    if (!wasActive || !sidecar)
        return;
    recording::SessionRecorder *recorder = m_app.m_sessionRecorder.get();
    const int w = recorder ? recorder->canvasWidth() : 0;
    const int h = recorder ? recorder->canvasHeight() : 0;
    // The bubble's width as a fraction of the canvas width, from 22% of the shorter side. A 1080 x
    // 1920 canvas gives 0.22; 1920 x 1080 gives 1080 * 0.22 / 1920, about 0.124. An unknown canvas
    // gives 0.
    const double camSize = (w < 1 || h < 1) ? 0.0 : std::min(h, w) * 0.22 / w;
    if (!sidecar->isActive() || folder.isEmpty()) {
        qCWarning(lcRecFlow).noquote() << "Sidecar(mirror): camera take but no fold \u2014 sidecarActive="
                                       << sidecar->isActive() << "\u00b7 dir=" << folder;
        if (!sidecar->isActive())
            return;
        // The recorder still runs but there is no session to receive the stretch. It has to be
        // stopped all the same, and its file is removed only after finalized, when the recorder
        // has finished with it.
        const QString orphan = sidecar->outputPath();
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = connect(sidecar, &recording::WebcamSidecarRecorder::finalized, this,
                              [orphan, connection](const QString &path, bool) {
                                  if (path != orphan)
                                      return;
                                  disconnect(*connection);
                                  qCInfo(lcRecFlow).noquote() << "Sidecar(mirror): orphan discarded \u00b7"
                                                              << QFile::remove(path) << path;
                              });
        sidecar->stop();
        return;
    }
    // Decided before the stop and carried into the handler, together with the path that identifies
    // this stretch among later ones.
    const bool empty = sidecar->framesWritten() == 0;
    const QString stretch = sidecar->outputPath();
    if (atTakeStop) {
        qCInfo(lcRecFlow).noquote() << "Sidecar(mirror): active at stop \u2192 connect move + stop() \u00b7 dir="
                                    << folder;
    } else {
        // Only a stretch that holds frames records when the camera went off. An empty one is
        // dropped, so it must not leave an end time behind for a layer that will not exist.
        if (!empty) {
            m_sidecarEndMs = endMs;
            m_app.setWebcamSwitchOffMs(endMs);
        }
        qCInfo(lcRecFlow).noquote() << "Sidecar(mirror): camera OFF mid-take \u2192 stopping sidecar NOW (privacy) \u00b7 dir="
                                    << folder << "\u00b7 ends at" << endMs << "ms"
                                    << (empty ? "\u00b7 EMPTY (dropped)" : "");
    }
    // Each stretch's handler holds its own connection: a stretch of the
    // next take may start before this one is finished.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(
        sidecar, &recording::WebcamSidecarRecorder::finalized, this,
        [this, stretch, folder, camSize, endMs, empty, atTakeStop, connection](const QString &path, bool ok) {
            // The recorder object is reused for each stretch, so this handler may hear about
            // another file. Without the comparison, one take's camera could be folded into another
            // take's folder.
            if (path != stretch)
                return;
            disconnect(*connection);
            if (empty) {
                QFile::remove(path);
                qCInfo(lcRecFlow).noquote() << (atTakeStop ? "Sidecar(mirror): empty camera stretch dropped at stop \u00b7"
                                                           : "Sidecar(mirror): empty camera stretch dropped \u00b7")
                                            << path;
                return;
            }
            if (!ok) {
                // A file the encoder did not finish is never put into the
                // session.
                qCWarning(lcRecFlow).noquote() << "Sidecar(mirror): camera stretch encoder FAILED \u2014 not folded, left at"
                                               << path;
                return;
            }
            qCInfo(lcRecFlow).noquote() << (atTakeStop ? "Sidecar(mirror): finalized received \u00b7"
                                                       : "Sidecar(mirror): mid-take-off finalized \u00b7")
                                        << path;
            foldWebcamSidecarIntoSession(path, folder, camSize, endMs);
        });
    // Called last, after the handler is connected, so that a finalized signal sent during the stop
    // is not missed.
    sidecar->stop();
}

// ---- the camera composite ----------------------------------------------------

VelmarinthApp::CameraCompositeSnapshot TakeLayers::cameraCompositeSnapshot() const
{
    // The default snapshot has a null camera image, and that is how every early return below says
    // there is nothing to paint. All widget access happens here; the painter later sees only these
    // copied values.
    CameraCompositeSnapshot snapshot;
    CameraBubble *bubble = m_app.m_cameraBubble;
    // A webcam layer of its own replaces the painted circle; a hidden
    // bubble or a stopped camera shows nothing.
    if (m_app.m_sidecarActive || !bubble || !bubble->isVisible() || !bubble->isRunning())
        return snapshot;
    QWidget *parent = bubble->parentWidget();
    if (!parent || parent->width() <= 0)
        return snapshot;
    const QImage camera = bubble->latestFrame();
    if (camera.isNull())
        return snapshot;
    snapshot.bubble = bubble->geometry();
    snapshot.diameter = bubble->diameter();
    VideoWidget *view = m_app.m_liveView;
    if (view && view->hasFrame() && parent->isAncestorOf(view)) {
        // The picture's rectangle in the bubble's parent's coordinates, where
        // the bubble's own rectangle is.
        const QRect picture = view->videoRect();
        // The view need not start at the parent's origin, so the picture's corner is mapped into
        // the parent. Bubble and reference then share one coordinate system, which the painter's
        // ratios rely on.
        if (!picture.isEmpty())
            snapshot.reference = QRect(view->mapTo(parent, picture.topLeft()), picture.size());
    }
    // Without a usable picture, the bubble is placed relative to the whole parent. Its width was
    // checked above, so the painter does not divide by zero on that axis.
    if (snapshot.reference.isEmpty())
        snapshot.reference = parent->rect();
    if (view)
        snapshot.mirrorSize = view->frameSize();
    snapshot.camera = camera;
    return snapshot;
}

// Carries the bubble's place on screen over to the frame: its centre is expressed as a fraction of
// the reference rectangle and applied to the mirrored picture inside the frame. It works on the
// snapshot alone, which lets it run off the GUI thread.
void VelmarinthApp::paintCameraComposite(QImage &frame, const CameraCompositeSnapshot &s)
{
    if (s.camera.isNull() || frame.isNull() || s.reference.width() <= 0 || s.reference.height() <= 0)
        return;
    // Where the mirrored picture sits in the frame: the largest rectangle
    // of its aspect, even sides, centred; the whole frame when unknown.
    QRectF content(0, 0, frame.width(), frame.height());
    if (s.mirrorSize.width() > 0 && s.mirrorSize.height() > 0) {
        const double aspect = double(s.mirrorSize.width()) / double(s.mirrorSize.height());
        const double frameAspect = double(frame.width()) / double(frame.height());
        int w;
        int h;
        // A picture wider than the frame fills its width, otherwise its height. A 1170 x 2532
        // phone in a 1920 x 1080 frame gives h = 1080 and w = 499, evened to 498, so the content
        // starts at x = 711.
        if (aspect > frameAspect) {
            w = frame.width();
            h = int(frame.width() / aspect);
        } else {
            h = frame.height();
            w = int(frame.height() * aspect);
        }
        w &= ~1;
        h &= ~1;
        content = QRectF((frame.width() - w) / 2, (frame.height() - h) / 2, w, h);
    }
    // Scaled by width alone, so the bubble stays a circle even if the two rectangles differ
    // slightly in aspect. With a content width of 498 and a reference width of 300, a 90-pixel
    // bubble becomes int(149.4) = 149.
    const int diameter = int(s.diameter * (content.width() / double(s.reference.width())));
    if (diameter <= 0)
        return;
    // Horizontal centre in the frame. With the content at x = 711 and 498 wide, and a reference
    // 300 wide starting at 0, a bubble at x = 200 that is 90 wide has its centre at 245 / 300,
    // which lands near 1117.7.
    const double cx =
        content.width() * ((s.bubble.x() + s.bubble.width() * 0.5 - s.reference.x()) / s.reference.width())
        + content.left();
    const double cy =
        content.height() * ((s.bubble.y() + s.bubble.height() * 0.5 - s.reference.y()) / s.reference.height())
        + content.top();
    const double radius = diameter / 2.0;
    // A circle wholly outside the frame is skipped before the costly smooth scaling; one that is
    // partly outside is still drawn and cut by the frame's edge.
    if (cx + radius <= 0 || cx - radius >= frame.width() || cy + radius <= 0 || cy - radius >= frame.height())
        return;
    // Expanding fills the circle with no gaps: a 1280 x 720 camera frame for a 180-pixel circle
    // becomes 320 x 180. It is drawn centred, so the clip cuts 70 pixels from each side.
    const QImage scaled =
        s.camera.scaled(diameter, diameter, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    const QPointF centre(cx, cy);
    QPainter painter(&frame);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath circle;
    circle.addEllipse(centre, radius, radius);
    painter.setClipPath(circle);
    painter.drawImage(QPointF(cx - scaled.width() / 2.0, cy - scaled.height() / 2.0), scaled);
    // The clip goes before the ring is drawn, so the path's edge does not cut into the ring's
    // smoothed outline. With a 2-pixel pen, the radius less 1 puts the ring's outer edge exactly
    // on the circle's.
    painter.setClipping(false);
    QPen ring(QColor(255, 255, 255, 200), 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    painter.setPen(ring);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(centre, radius - 1, radius - 1);
}

void TakeLayers::installCameraComposite()
{
    if (!m_app.m_sessionRecorder)
        return;
    // The snapshot is taken on the GUI thread at each frame tick; the
    // recorder's frame worker paints it.
    QPointer<TakeLayers> self(this);
    // The outer function decides per frame whether there is anything to paint, and returns an
    // empty painter when there is not. The inner one owns its snapshot by move, so it stays valid
    // whatever happens to the widgets before the frame is painted.
    m_app.m_sessionRecorder->setCameraCompositor([self]() -> recording::SessionRecorder::FramePainter {
        if (!self)
            return {};
        CameraCompositeSnapshot snapshot = self->cameraCompositeSnapshot();
        if (snapshot.camera.isNull())
            return {};
        return [snapshot = std::move(snapshot)](QImage &frame) { VelmarinthApp::paintCameraComposite(frame, snapshot); };
    });
}

// ---- presenter mode ------------------------------------------------------------

void TakeLayers::onPresenterClicked()
{
    // A toggle, not a setter: callers that know the wanted state must compare it first, as the
    // strip's camera chip does. The flag flips before anything else because the steps below, and
    // what they call, read it.
    m_app.m_presenterActive = !m_app.m_presenterActive;
    qCInfo(lcApp) << "Presenter mode:" << (m_app.m_presenterActive ? "ON" : "OFF");
    if (m_app.m_controlPanel)
        m_app.m_controlPanel->setPresenterActive(m_app.m_presenterActive);
    if (m_app.m_floatingToolbar)
        m_app.m_floatingToolbar->setPresenterActive(m_app.m_presenterActive);
    if (m_presenterViews.stageHome)
        m_presenterViews.stageHome->setPresenterActive(m_app.m_presenterActive);

    if (m_app.m_presenterActive) {
        if (CameraBubble *bubble = m_app.m_cameraBubble) {
            // A bubble that has no size yet gets the default one; otherwise the user's diameter is
            // applied again. A camera that fails to start is only logged, and presenter mode stays
            // on with the microphone.
            bubble->setDiameter(bubble->diameter() < 1 ? CameraBubble::kDefaultDiameter : bubble->diameter());
            if (!bubble->start(m_chosenCameraId))
                qCWarning(lcApp) << "Failed to start camera bubble";
        }
        if (m_app.m_desktopTakeOwnsMic) {
            qCInfo(lcApp) << "Presenter mic suppressed: a desktop recording owns the audio input device (avoids "
                             "macOS-26 CoreAudio deadlock); will resume after the recording stops.";
        } else if (m_app.m_micCapture && !m_app.m_micCapture->start(m_chosenMicId)) {
            qCWarning(lcApp) << "Failed to start mic capture";
        }
        // Connected even when the microphone was held back or failed to start; blocks flow into
        // the take as soon as the capture runs.
        connectMicToRecorder();
        if (m_app.m_cameraBubble && m_app.m_sessionRecorder)
            installCameraComposite();
        // Mid-take: the camera becomes the take's webcam layer, once per
        // take; a second activation is painted into the frames instead.
        if (m_app.m_sessionRecorder && m_app.m_sessionRecorder->isRecording() && !m_app.m_desktopTakeOwnsMic) {
            if (m_app.m_sidecarRanThisTake && !(m_app.m_webcamSidecar && m_app.m_webcamSidecar->isActive()))
                qCInfo(lcRecFlow) << "Sidecar(mirror): SECOND camera activation this take \u2014 sidecar already ran; "
                                     "baking the remainder (multi-segment camera not supported)";
            else
                startMirrorWebcamLayer(true);
        }
        if (m_app.m_echoCanceller)
            m_app.m_echoCanceller->reset();
    } else {
        // The bubble stops first, then the webcam stretch, and the compositor is removed last. The
        // end time is at least 1 ms because 0 is the value a new take resets the switch-off time
        // to, so a camera switched off at once must still differ from it.
        if (m_app.m_cameraBubble)
            m_app.m_cameraBubble->stop();
        // The webcam layer stops now, for privacy; the take keeps what it
        // recorded up to here.
        if (m_app.m_sidecarActive && m_app.m_webcamSidecar && m_app.m_webcamSidecar->isActive() && m_app.m_sessionRecorder
            && m_app.m_sessionRecorder->isRecording())
            stopMirrorWebcamLayer(m_app.m_sessionRecorder->sessionDir(), std::max<qint64>(1, m_app.presenterElapsedMs()), false);
        if (m_app.m_micCapture) {
            disconnect(m_app.m_micTakeConnection);
            m_app.m_micTakeConnection = {};
            m_app.m_micCapture->stop();
        }
        if (m_app.m_sessionRecorder)
            m_app.m_sessionRecorder->setCameraCompositor({});
    }

    // The recording strip's microphone chip follows: the strip of a desktop
    // take and the strip of a mirror take alike.
    recording::DesktopRecordingController *desktop = m_app.m_desktopRecording.get();
    // The availability is reported afresh on each switch. If the microphone is not running yet,
    // the report is false and the level handler in wirePresenterStrip tries again.
    if (desktop && (desktop->isRecording() || desktop->iPhoneStripActive())) {
        m_stripMicAvailable = m_app.m_presenterActive && m_app.m_micCapture && m_app.m_micCapture->isRunning();
        m_stripMicReported = m_stripMicAvailable;
        desktop->setIPhoneStripMicAvailable(m_stripMicAvailable);
    }
}

void TakeLayers::wirePresenter()
{
    if (m_app.m_controlPanel)
        connect(m_app.m_controlPanel, &ControlPanel::presenterClicked, this, &TakeLayers::onPresenterClicked);
    if (m_app.m_floatingToolbar)
        connect(m_app.m_floatingToolbar, &FloatingToolbar::presenterClicked, this, &TakeLayers::onPresenterClicked);
    if (m_app.m_mainWindow)
        connect(m_app.m_mainWindow.get(), &MainWindow::pageChanged, this, &TakeLayers::onPageChanged);
}

// Links the strip's chips to presenter mode and the microphone's level to the strip. It needs the
// desktop recording controller to exist already; without a microphone, only the two chips are
// wired.
void TakeLayers::wirePresenterStrip()
{
    recording::DesktopRecordingController *desktop = m_app.m_desktopRecording.get();
    if (!desktop)
        return;
    using recording::DesktopRecordingController;
    connect(desktop, &DesktopRecordingController::iPhoneStripCamera, this, [this](bool on) {
        qCInfo(lcRecFlow) << "iPhoneStripCamera on=" << on << "presenterActive=" << m_app.m_presenterActive;
        // onPresenterClicked flips the state, so calling it when the strip already agrees would
        // switch presenter mode the wrong way.
        if (on != m_app.m_presenterActive)
            onPresenterClicked();
    });
    connect(desktop, &DesktopRecordingController::iPhoneStripMic, this, [this](bool on) {
        qCInfo(lcRecFlow) << "iPhoneStripMic on=" << on;
        m_presenterMuted = !on;
    });
    if (!m_app.m_micCapture)
        return;
    connect(m_app.m_micCapture.get(), &MicCapture::levelChanged, desktop, &DesktopRecordingController::setIPhoneStripMicLevel);
    connect(m_app.m_micCapture.get(), &MicCapture::levelChanged, this, [this](float) {
        // A false report is asked again on the next level; a true one
        // stands until presenter mode is switched.
        if (m_stripMicReported || !m_app.m_desktopRecording || !m_app.m_desktopRecording->iPhoneStripActive())
            return;
        const bool available = m_app.m_presenterActive && m_app.m_micCapture && m_app.m_micCapture->isRunning();
        m_stripMicReported = available;
        m_stripMicAvailable = available;
        m_app.m_desktopRecording->setIPhoneStripMicAvailable(available);
    });
}

// ---- page changes ----------------------------------------------------------------

void TakeLayers::onPageChanged(MainWindow::Page page)
{
    // The sidebar's settings belong to the console; the review page has a
    // settings page of its own.
    if (Sidebar *sidebar = m_app.sidebarView())
        sidebar->setSettingsButtonVisible(page != MainWindow::StagePage);
    // Leaving the review page pauses its playback, so a take does not go on playing behind another
    // page.
    if (page != MainWindow::StagePage) {
        if (SessionViewerExportInterface *viewer = m_app.m_review->exportViewer())
            viewer->pausePlayback();
    }

    if (page == MainWindow::StagePage) {
        // Presenter mode stays on while reviewing; only its bubble is hidden and its microphone
        // stopped. The camera is not stopped, and a hidden bubble is left out of the composite.
        // The flag also keeps the end of a microphone test from restarting the microphone on this
        // page.
        if (m_app.m_presenterActive) {
            qCInfo(lcApp) << "Pausing presenter mode for session viewer";
            m_presenterPausedForViewer = true;
            if (m_app.m_cameraBubble)
                m_app.m_cameraBubble->hide();
            if (m_app.m_micCapture)
                m_app.m_micCapture->stop();
        }
        if (m_app.m_views.viewer)
            m_app.bindSidebarToRecap(m_app.m_views.viewer->recap());
    } else if (page == MainWindow::MainPage) {
        // Each part is resumed only if it still applies: presenter mode may have been switched off
        // meanwhile, and a desktop take may now own the microphone. The flag is cleared in either
        // case, so a pause is undone at most once.
        if (m_presenterPausedForViewer) {
            qCInfo(lcApp) << "Resuming presenter mode after session viewer";
            m_presenterPausedForViewer = false;
            if (m_app.m_presenterActive && m_app.m_cameraBubble && m_app.m_mainWindow && m_app.m_mainWindow->mainPageLive)
                m_app.m_cameraBubble->show();
            if (m_app.m_presenterActive && !m_app.m_desktopTakeOwnsMic && m_app.m_micCapture && !m_app.m_micCapture->isRunning())
                m_app.m_micCapture->start(m_chosenMicId);
        }
        const bool iphone = m_app.m_desktopRecording && m_app.m_desktopRecording->iPhoneConnected();
        m_app.bindSidebarToRecap(iphone ? m_app.m_liveRecap.get() : nullptr);
    }
}

// ---- the microphone test ---------------------------------------------------------

void TakeLayers::setPresenterTimings(const PresenterTimings &timings)
{
    m_app.m_presenterTimings = timings;
    // Applied to the existing timer as well. On a running QTimer, setInterval restarts the wait
    // with the new length.
    if (m_app.m_zoomDwellTimer)
        m_app.m_zoomDwellTimer->setInterval(timings.zoomDwellMs);
}

// Only stores the ids. They are used the next time the camera or the microphone is started, so
// devices already running are not switched here.
void TakeLayers::setChosenCaptureDevices(const QByteArray &cameraId, const QByteArray &micId)
{
    m_chosenCameraId = cameraId;
    m_chosenMicId = micId;
}

QAudioSink *TakeLayers::micTestSink() const
{
    return m_micTestSink;
}

// Works in two passes: the first finds the peak, the second applies one gain to the whole
// recording, so its loud and quiet parts keep their proportions. A NaN sample fails the comparison
// and cannot become the peak.
VelmarinthApp::MicTestPlayback VelmarinthApp::micTestPlayback(const QByteArray &pcmFloat32)
{
    MicTestPlayback playback;
    const qsizetype n = pcmFloat32.size() / qsizetype(sizeof(float));
    const char *src = pcmFloat32.constData();
    auto sampleAt = [src](qsizetype i) {
        float sample;
        std::memcpy(&sample, src + i * qsizetype(sizeof(float)), sizeof(float));
        return sample;
    };
    for (qsizetype i = 0; i < n; ++i) {
        const float magnitude = std::fabs(sampleAt(i));
        if (magnitude > playback.peak)
            playback.peak = magnitude;
    }
    // Brings the peak to 0.9 of full scale: a peak of 0.3 gives a gain of 3, and one of 1.5 gives
    // 0.6. Near silence keeps a gain of 1, which avoids dividing by zero and blowing faint noise
    // up to full volume.
    playback.gain = playback.peak > 0.0001f ? 0.9f / playback.peak : 1.0f;
    playback.pcm16.resize(n * qsizetype(sizeof(qint16)));
    auto *dst = reinterpret_cast<qint16 *>(playback.pcm16.data());
    for (qsizetype i = 0; i < n; ++i)
        dst[i] = toInt16(sampleAt(i) * playback.gain);
    return playback;
}

// Has to match what micTestPlayback produces: one channel of 16-bit samples at the capture's own
// rate. A different rate would change the pitch and speed of the playback.
QAudioFormat VelmarinthApp::micTestPlaybackFormat(int captureRate)
{
    QAudioFormat format;
    format.setSampleFormat(QAudioFormat::Int16);
    format.setChannelCount(1);
    format.setSampleRate(captureRate > 0 ? captureRate : kMicTestRate);
    return format;
}

// One button drives the whole test: a click while idle starts recording, a click while recording
// ends it early, and a click during playback is ignored. The sidebar is required, but the settings
// page may be absent.
void TakeLayers::onTestMicClicked()
{
    SidebarDevicesInterface *sidebar = m_presenterViews.sidebar;
    MicTestViewInterface *settings = m_presenterViews.settingsPage;
    if (!m_app.m_micCapture || !sidebar)
        return;
    if (m_micTestState == 2)
        return;
    if (m_micTestState == 1) {
        finishMicTest();
        return;
    }
    sidebar->populateDeviceLists();
    m_micTestSamples.clear();
    m_micTestState = 1;
    // Captured by the limit timer below. If run 1 is stopped by hand and run 2 begins before the
    // first timer fires, that timer sees 2 instead of 1 and leaves the new recording alone.
    const int run = ++m_micTestRun;
    for (MicTestViewInterface *view : {static_cast<MicTestViewInterface *>(sidebar), settings}) {
        if (!view)
            continue;
        view->setMicTestButton(VelmarinthApp::tr("Stop"));
        view->setMicTestLabel(VelmarinthApp::tr("Recording\u2026 speak now"), kRecordingColour);
        view->setMicTestActive(true);
        m_micTestConnections.append(
            connect(m_app.m_micCapture.get(), &MicCapture::levelChanged, this, [view](float level) { view->setMicLevel(level); }));
    }
    // Appends raw float blocks as delivered; conversion waits until the peak of the whole
    // recording is known. This connection is kept in the test's own list, apart from the take's,
    // so ending the test does not cut the take's microphone.
    m_micTestConnections.append(connect(m_app.m_micCapture.get(), &MicCapture::audioReady, this, [this](const QByteArray &pcm) {
        if (m_micTestState == 1)
            m_micTestSamples.append(pcm);
    }));
    m_app.m_micCapture->start(m_chosenMicId);
    QTimer::singleShot(m_app.m_presenterTimings.micTestLimitMs, this, [this, run] {
        if (m_micTestState == 1 && m_micTestRun == run)
            finishMicTest();
    });
}

// Reached from the button and from the limit timer; the state check lets only the first one
// through. It ends the capture, detaches the test's connections and either reports that nothing
// was heard or goes on to playback.
void TakeLayers::finishMicTest()
{
    if (m_micTestState != 1)
        return;
    // The rate the microphone delivered in: the playback uses it.
    const int rate = m_app.m_micCapture ? m_app.m_micCapture->format().sampleRate() : 0;
    m_micTestRate = rate > 0 ? rate : kMicTestRate;
    if (m_app.m_micCapture)
        m_app.m_micCapture->stop();
    for (const QMetaObject::Connection &connection : std::as_const(m_micTestConnections))
        disconnect(connection);
    m_micTestConnections.clear();
    for (MicTestViewInterface *view :
         {static_cast<MicTestViewInterface *>(m_presenterViews.sidebar), m_presenterViews.settingsPage}) {
        if (!view)
            continue;
        view->setMicLevel(0.0f);
        view->setMicTestActive(false);
    }
    if (m_micTestSamples.isEmpty()) {
        qCWarning(lcApp) << "Mic test: no audio captured";
        for (MicTestViewInterface *view :
             {static_cast<MicTestViewInterface *>(m_presenterViews.sidebar), m_presenterViews.settingsPage}) {
            if (!view)
                continue;
            view->setMicTestLabel(VelmarinthApp::tr("No audio captured \u2014 check mic selection"), kWarningColour);
            view->setMicTestButton(VelmarinthApp::tr("Test Microphone"));
        }
        m_micTestState = 0;
        restartPresenterMicAfterTest();
        return;
    }
    // Four bytes per float sample: 192000 bytes at 48000 Hz are logged as one second.
    qCInfo(lcApp) << "Mic test: captured" << m_micTestSamples.size() << "bytes ("
                  << double(m_micTestSamples.size()) / 4.0 / double(m_micTestRate) << "seconds)";
    restartPresenterMicAfterTest();
    playMicTestRecording();
}

void TakeLayers::restartPresenterMicAfterTest()
{
    // The test borrowed the presenter's microphone: presenter mode gets it
    // back, or a take running meanwhile would record silence from here on.
    if (m_app.m_presenterActive && !m_presenterPausedForViewer && !m_app.m_desktopTakeOwnsMic && m_app.m_micCapture
        && !m_app.m_micCapture->isRunning())
        m_app.m_micCapture->start(m_chosenMicId);
}

// Moves the test to its playback state before anything else, so clicks are ignored from here on.
// The state returns to idle when there is no output device or when the sink reports the end.
void TakeLayers::playMicTestRecording()
{
    m_micTestState = 2;
    const auto views = {static_cast<MicTestViewInterface *>(m_presenterViews.sidebar), m_presenterViews.settingsPage};
    for (MicTestViewInterface *view : views) {
        if (!view)
            continue;
        view->setMicTestLabel(VelmarinthApp::tr("Playing back\u2026"), kGoodColour);
        view->setMicTestButton(VelmarinthApp::tr("Test Microphone"));
    }
    const MicTestPlayback playback = VelmarinthApp::micTestPlayback(m_micTestSamples);
    qCInfo(lcApp) << "Mic test playback: peak=" << playback.peak << "gain=" << playback.gain;
    m_micTestSamples.clear();

    // A supplied function may choose the output device; otherwise the system default is used.
    const QAudioDevice output = m_micTestOutput ? m_micTestOutput() : QMediaDevices::defaultAudioOutput();
    if (output.isNull()) {
        qCWarning(lcApp) << "Mic test: no audio output device";
        for (MicTestViewInterface *view : views) {
            if (view)
                view->setMicTestLabel(VelmarinthApp::tr("No audio output device found"), kWarningColour);
        }
        m_micTestState = 0;
        return;
    }
    // The previous playback may still be waiting for its delayed release. It is let go here,
    // before the members are pointed at the new sink and buffer.
    releaseMicTestPlayback(m_micTestSink, m_micTestDevice);
    auto *device = new QBuffer(this);
    device->setData(playback.pcm16);
    device->open(QIODevice::ReadOnly);
    auto *sink = new QAudioSink(output, VelmarinthApp::micTestPlaybackFormat(m_micTestRate), this);
    m_micTestSink = sink;
    m_micTestDevice = device;
    // Connected before start, so a state change during the start is seen as well.
    connect(sink, &QAudioSink::stateChanged, this, &TakeLayers::onMicTestPlaybackStateChanged);
    sink->start(device);
    qCInfo(lcApp) << "Mic test: playback started," << playback.pcm16.size() << "bytes int16 audio at"
                  << m_micTestRate << "Hz";
}

// Handles the first idle or stopped signal of a playback. The state then drops to 0, so a stopped
// signal that follows idle does not update the labels or schedule a release again.
void TakeLayers::onMicTestPlaybackStateChanged(QAudio::State state)
{
    if ((state != QAudio::StoppedState && state != QAudio::IdleState) || m_micTestState != 2)
        return;
    qCInfo(lcApp) << "Mic test playback finished";
    m_micTestState = 0;
    for (MicTestViewInterface *view :
         {static_cast<MicTestViewInterface *>(m_presenterViews.sidebar), m_presenterViews.settingsPage}) {
        if (!view)
            continue;
        view->setMicTestLabel(VelmarinthApp::tr("Done \u2014 mic is working"), kGoodColour);
        view->setMicTestButton(VelmarinthApp::tr("Test Microphone"));
    }
    // Idle means the sink has read everything, not that the sound server
    // has played it: the release waits, and takes only this playback's sink
    // (a new test may have started its own meanwhile).
    QPointer<QAudioSink> sink = m_micTestSink;
    QPointer<QBuffer> device = m_micTestDevice;
    QTimer::singleShot(m_app.m_presenterTimings.micTestReleaseMs, this,
                       [this, sink, device] { releaseMicTestPlayback(sink, device); });
}

// Accepts null for either argument, since a guarded pointer may have been cleared before the
// delayed call. The signal is disconnected before stop, so stopping does not come back as a
// finished playback, and the sink stops before the buffer it reads from is deleted.
void TakeLayers::releaseMicTestPlayback(QAudioSink *sink, QBuffer *device)
{
    if (sink) {
        disconnect(sink, nullptr, this, nullptr);
        sink->stop();
        sink->deleteLater();
    }
    if (device)
        device->deleteLater();
    // Cleared only if they still point at what was released; a newer playback's sink and buffer
    // are left in place.
    if (m_micTestSink == sink)
        m_micTestSink = nullptr;
    if (m_micTestDevice == device)
        m_micTestDevice = nullptr;
}

} // namespace velmarinth
