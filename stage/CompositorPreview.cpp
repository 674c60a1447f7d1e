/*
 * Drives several players from the clock of one: the screen recording's position is the playhead,
 * and the camera and iPhone players are moved to match it. Frame handlers put the newest picture
 * of each layer into the view and ask for a repaint, while the poll gives the view its paint time,
 * corrects the cameras and calls the frame callback. A call to load comes first, because it sets
 * the session folder against which setCameraSegments, setIphoneLayer and updateComposite check
 * their paths. The view paints from the address of the composite held here, so the composite is
 * assigned in place, and callers get separate shared snapshots.
 */
#include "stage/CompositorPreview.h"

#include "foundation/AppPaths.h"
#include "foundation/ToolRunner.h"
#include "media/AudioPeaks.h"
#include "recording/edit/CameraSegments.h"
#include "recording/edit/EditReplyReader.h"
#include "recording/edit/SmartComposite.h"
#include "stage/CompositorView.h"
#include "stage/LibavPreviewPlayer.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QImageReader>
#include <QLoggingCategory>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcCompositor, "velmarinth.stage.compositor.win")

namespace velmarinth::stage {
namespace {

constexpr int kLoadWaitMs = 4000;
constexpr int kPollMs = 33;
// How far a camera may stray before the poll moves it. With a target of 2.00 s a player at 1.80 s
// is left alone and one at 1.70 s is sought, which spares playback a seek at each small
// difference.
constexpr double kDriftSec = 0.25;
constexpr int kStillFrameMs = 8000;

// Keeps the view at the host's size.
class ResizeRelay final : public QObject {
public:
    // The relay is a child of the host, so the host deletes it; the preview keeps no pointer to
    // it.
    ResizeRelay(QWidget *host, CompositorView *view)
        : QObject(host)
        , m_view(view)
    {
        host->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Resize && m_view) {
            if (auto *widget = qobject_cast<QWidget *>(watched))
                m_view->setGeometry(widget->rect());
        }
        // False passes the event on, so the host still handles its own resize.
        return false;
    }

private:
    // The preview deletes the view while the relay lives on with the host; the pointer then reads
    // null and later resizes do nothing.
    QPointer<CompositorView> m_view;
};

// Clears the lowest bit of each side, so 1921x1081 becomes 1920x1080. A side of 1 becomes 0, which
// makes the size empty.
QSize evenSize(const QSize &size)
{
    return QSize(size.width() & ~1, size.height() & ~1);
}

// Pictures already in one of the two 32-bit formats pass unconverted; others become ARGB32. A
// frame that can't be turned into an image comes back null, and the handlers then keep the picture
// they had.
QImage frameImage(const QVideoFrame &frame)
{
    QImage image = frame.toImage();
    if (!image.isNull() && image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32)
        image = image.convertToFormat(QImage::Format_ARGB32);
    return image;
}

// A copy of the composite whose wallpaper, if any, lies in the session or the
// program's own backgrounds; anything else is dropped, as in the exports.
recording::SmartComposite checkedComposite(const recording::SmartComposite &composite, const QString &sessionDir)
{
    const QString wanted = composite.project().background.image;
    if (wanted.isEmpty())
        return composite;
    // The check works on a copy, so the wanted path stays available for the warning and for the
    // comparison below.
    QString accepted = wanted;
    if (!recording::acceptReplyBackgroundImage(accepted, sessionDir, recording::programBackgroundDirs())) {
        qCWarning(lcCompositor).noquote() << "background image refused:" << wanted;
        accepted.clear();
    }
    if (accepted == wanted)
        return composite;
    // A changed path needs a new composite, built from the edited project and the same cursor
    // samples; the caller's composite stays as it was.
    recording::SmartProject project = composite.project();
    project.background.image = accepted;
    QList<recording::CursorSample> cursor = composite.cursor();
    return recording::SmartComposite(std::move(project), std::move(cursor));
}

// One camera file and its place on the recording's timeline. The file's own position is the
// playhead minus offsetMs. Owning the player makes a slot movable but not copyable, and dropping
// the slot destroys the player.
struct CameraSlot {
    QString path;
    qint64 offsetMs = 0;
    qint64 endMs = 0;
    std::unique_ptr<PreviewPlayer> player;
};

} // namespace

struct CompositorPreview::Private {
    QPointer<QWidget> host;
    CompositorView *view = nullptr;
    PreviewPlayerFactory makePlayer;
    std::unique_ptr<PreviewPlayer> player;
    std::vector<CameraSlot> cameraSlots;
    // Index into cameraSlots of the segment under the playhead. It starts at -1 and goes back
    // there whenever the slots are replaced, so the next sync counts as a change of segment.
    int activeCamera = -1;
    std::unique_ptr<PreviewPlayer> iphonePlayer;
    // Seconds of the recording that pass before the layer starts; setIphoneLayer keeps it finite
    // and not negative.
    double iphoneOffset = 0.0;
    QTimer *pollTimer = nullptr;
    // Differs from a position of 0, so the first poll already reports the start of the recording.
    double lastPolledTime = -1.0;
    std::function<void(double)> onFrame;
    // The view holds this member's address. Assign to it rather than moving it elsewhere, or the
    // view would paint from a stale pointer.
    recording::SmartComposite composite{recording::SmartProject{}, QList<recording::CursorSample>{}};
    // The snapshot given to callers. Each change allocates a new one, so somebody still holding
    // the old one sees no change under them.
    std::shared_ptr<const recording::SmartComposite> sharedComposite;
    QString recordingPath;
    QString sessionDir;
    // Invalid until the player reports a resolution or, failing that, until the first screen frame
    // shows its size.
    QSize videoSize;
    // A load waiting for its media; cleared when the wait ends.
    QEventLoop *loadLoop = nullptr;
    // Number of the newest load. A load that waited compares its own number with this one to learn
    // whether it was overtaken.
    int loadSerial = 0;
    // False once the preview is gone: a load waiting in its loop then
    // returns without touching it.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);

    bool playing() const { return player && player->isPlaying(); }
    double position() const { return player ? double(player->positionMs()) / 1000.0 : 0.0; }
    void applyAudioSettings();
    void onScreenFrame(const QVideoFrame &frame);
    void onIphoneFrame(const QVideoFrame &frame);
    void onCameraFrame(int index, const QVideoFrame &frame);
    void syncCameraPlayers(double t, bool playing, bool force);
    void resyncSidePlayers();
    void repaint()
    {
        if (view)
            view->update();
    }
};

void CompositorPreview::Private::applyAudioSettings()
{
    if (!player)
        return;
    const recording::AudioTrackMix &system = composite.project().audio.system;
    // A gain that is not finite counts as 1.0, then the value is held between 0 and 1: 1.6 plays
    // at 1.0 and -0.5 at 0.
    const double gain = std::isfinite(system.gain) ? system.gain : 1.0;
    player->setAudio(system.muted, std::min(1.0, std::max(0.0, gain)));
}

void CompositorPreview::Private::onScreenFrame(const QVideoFrame &frame)
{
    if (!frame.isValid() || !view)
        return;
    QElapsedTimer timer;
    timer.start();
    const QImage image = frameImage(frame);
    if (image.isNull())
        return;
    // The time covers turning the frame into an image, including a format conversion, and is noted
    // after the null check so that failed frames don't enter the average.
    view->noteDecode(double(timer.nsecsElapsed()) / 1e6);
    view->m_screenFrame = image;
    // Stands in when the player gave no resolution at load. Without a size the view has no video
    // rectangle and would paint the background alone.
    if (!videoSize.isValid() || videoSize.isEmpty()) {
        videoSize = evenSize(image.size());
        view->m_videoSize = videoSize;
    }
    repaint();
}

void CompositorPreview::Private::onIphoneFrame(const QVideoFrame &frame)
{
    if (!frame.isValid() || !view)
        return;
    QElapsedTimer timer;
    timer.start();
    const QImage image = frameImage(frame);
    if (image.isNull())
        return;
    view->noteDecode(double(timer.nsecsElapsed()) / 1e6);
    view->m_iphoneFrame = image;
    repaint();
}

void CompositorPreview::Private::onCameraFrame(int index, const QVideoFrame &frame)
{
    // The index was fixed when the slot was made, so it is checked against the slots that exist
    // now.
    if (!frame.isValid() || index < 0 || index >= int(cameraSlots.size()) || !view)
        return;
    const QImage image = frameImage(frame);
    // A paused segment's player can still deliver a frame, for instance after a seek; it must not
    // replace the picture of the segment under the playhead.
    if (image.isNull() || index != activeCamera)
        return;
    view->m_cameraFrame = image;
    repaint();
}

// Brings the camera players in line with playhead t: the segment found there is sought and takes
// on the given play state, and the others are paused. With force the seek happens even within the
// drift tolerance, as after a jump of the playhead.
void CompositorPreview::Private::syncCameraPlayers(double t, bool playingNow, bool force)
{
    std::vector<recording::CameraSegmentFile> files;
    files.reserve(cameraSlots.size());
    for (const CameraSlot &slot : cameraSlots)
        files.push_back({slot.path, slot.offsetMs, slot.endMs});
    const int c = recording::cameraSegmentIndexAt(files, t);
    for (int i = 0; i < int(cameraSlots.size()); ++i) {
        PreviewPlayer *p = cameraSlots[size_t(i)].player.get();
        if (!p)
            continue;
        if (i == c) {
            // With an offset of 1500 ms and t at 4.0 s the target is 2.5 s. A player at 2.4 s is
            // left alone unless forced, and one at 2.0 s is sought to 2500 ms.
            const double target = std::max(0.0, t - double(cameraSlots[size_t(i)].offsetMs) / 1000.0);
            if (force || c != activeCamera || std::abs(double(p->positionMs()) / 1000.0 - target) > kDriftSec)
                p->setPositionMs(std::llround(target * 1000.0));
            if (playingNow && !p->isPlaying())
                p->play();
            else if (!playingNow && p->isPlaying())
                p->pause();
        } else if (p->isPlaying()) {
            // It keeps its old position. That does no harm, since becoming the active segment
            // again always causes a seek.
            p->pause();
        }
    }
    // Compared and updated after the loop, because the loop needs the previous index to notice
    // that the segment changed.
    if (c != activeCamera) {
        activeCamera = c;
        // Without this the last picture of the previous segment would stay on screen until the new
        // player delivers a frame, or for good where no segment follows.
        if (view)
            view->m_cameraFrame = QImage();
        repaint();
    }
}

// Moves the side players to the screen player's position without regard to drift. The iPhone
// player is sought nowhere else; the poll corrects the cameras alone.
void CompositorPreview::Private::resyncSidePlayers()
{
    if (!player)
        return;
    const double t = position();
    // While the playhead is still before the layer's start the player waits at 0: at t 1.0 s with
    // an offset of 2.5 s the difference of -1.5 is raised to 0.
    if (iphonePlayer && !iphonePlayer->source().isEmpty())
        iphonePlayer->setPositionMs(std::llround(std::max(0.0, t - iphoneOffset) * 1000.0));
    syncCameraPlayers(t, playing(), true);
}

CompositorPreview::CompositorPreview(QWidget *host, PreviewPlayerFactory players)
    : d(std::make_unique<Private>())
{
    d->host = host;
    d->makePlayer = players ? std::move(players) : PreviewPlayerFactory(&makePreviewPlayer);
    d->sharedComposite.reset();

    d->view = new CompositorView(host);
    // Set before the view is shown, so its first paint finds a composite, though an empty one.
    d->view->m_composite = &d->composite;
    d->view->setGeometry(host ? host->rect() : QRect());
    d->view->show();
    if (host)
        new ResizeRelay(host, d->view);

    d->player = d->makePlayer(host, true);
    d->applyAudioSettings();
    // The handler keeps a raw pointer to the private data. This holds because the destructor
    // destroys the players while that data still exists.
    d->player->setFrameHandler([p = d.get()](const QVideoFrame &frame) { p->onScreenFrame(frame); });

    d->pollTimer = new QTimer(host);
    d->pollTimer->setInterval(kPollMs);
    QObject::connect(d->pollTimer, &QTimer::timeout, d->pollTimer, [this] { pollTick(); });
    // The timer runs for the preview's whole life, not just during playback, so a seek made while
    // paused reaches the callback too.
    d->pollTimer->start();
}

CompositorPreview::~CompositorPreview()
{
    *d->alive = false;
    // The load further up the stack gets control back once its loop has ended, and then finds the
    // flag false.
    if (d->loadLoop)
        d->loadLoop->quit();
    // The teardown order matters: first the timer and the callback, so no poll starts; then the
    // players, whose handlers write into the view; the view goes last.
    delete d->pollTimer;
    d->pollTimer = nullptr;
    d->onFrame = {};
    d->player.reset();
    d->cameraSlots.clear();
    d->iphonePlayer.reset();
    delete d->view;
    d->view = nullptr;
}

void CompositorPreview::load(const QString &recordingPath, const QString &cameraPath,
                             const recording::SmartComposite &composite)
{
    // Taken before anything else changes, so an earlier load still waiting will see that it is out
    // of date.
    const int serial = ++d->loadSerial;
    d->recordingPath = recordingPath;
    d->sessionDir = recordingPath.isEmpty() ? QString() : QFileInfo(recordingPath).absolutePath();
    d->composite = checkedComposite(composite, d->sessionDir);
    d->sharedComposite = std::make_shared<const recording::SmartComposite>(d->composite);
    d->videoSize = QSize();

    // Takes away what belonged to the previous recording, so that its pictures, selection, region
    // and guides don't show over the new one while it opens.
    if (CompositorView *view = d->view) {
        view->m_composite = &d->composite;
        view->m_screenFrame = QImage();
        view->m_cameraFrame = QImage();
        view->m_videoSize = QSize();
        view->m_paintTime = 0.0;
        view->m_selectionShown = false;
        view->m_guideX = view->m_guideY = -1.0;
        view->m_regionShown = false;
        view->m_regionRect = QRectF();
    }

    // Only a regular file is handed to the player.
    d->player->setSource(media::isRegularFile(recordingPath) ? QFileInfo(recordingPath).absoluteFilePath()
                                                             : QString());
    d->player->pause();

    // The wait lets the media back end report; the user's clicks and keys
    // stay queued, so nothing the user does runs inside it. A load called
    // from within the wait (a timer, a queued call) swaps the source and the
    // running wait covers it; a preview destroyed meanwhile ends the wait.
    // (The state right after a new source may still read "no media": only
    // a change reported by the player ends the wait early.)
    if (d->player->durationMs() < 1 && !d->player->source().isEmpty() && !d->loadLoop) {
        QEventLoop loop;
        // The loop is the timer's context object, so a wait that ends early takes the pending shot
        // with it.
        QTimer::singleShot(kLoadWaitMs, &loop, &QEventLoop::quit);
        PreviewPlayer *player = d->player.get();
        // The handler refers to the loop on this stack frame, which is why it is removed as soon
        // as the wait is over. If the preview was destroyed, the player has already gone and the
        // handler with it.
        player->setMediaHandler([&loop, player] {
            if (player->durationMs() > 0 || player->mediaState() == PreviewPlayer::MediaState::Failed)
                loop.quit();
        });
        d->loadLoop = &loop;
        // A copy of its own, because the private data that holds the flag may be gone when the
        // loop returns.
        const std::shared_ptr<bool> alive = d->alive;
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        if (!*alive)
            return;
        d->loadLoop = nullptr;
        d->player->setMediaHandler({});
        // Say load 1 waits and load 2 is called inside the wait: load 2 finds a loop running,
        // skips its own wait and sets up its cameras at once. Load 1 then sees 1 against 2 and
        // must not put its own camera back.
        if (serial != d->loadSerial)
            return; // a later load took over while this one waited
    }

    const QSize resolution = d->player->resolution();
    // If the resolution isn't known yet, the size stays invalid and the first screen frame
    // supplies it.
    if (resolution.isValid() && resolution.width() > 0 && resolution.height() > 0) {
        d->videoSize = evenSize(resolution);
        if (d->view)
            d->view->m_videoSize = d->videoSize;
    }

    // A single camera file starts together with the recording, hence offset 0. The list is passed
    // on even when empty, which drops the slots of the recording loaded before.
    std::vector<recording::CameraSegmentFile> camera;
    if (!cameraPath.isEmpty())
        camera.push_back({cameraPath, 0, 0});
    setCameraSegments(camera);

    qCInfo(lcCompositor) << "loaded" << QFileInfo(recordingPath).fileName() << "duration=" << duration()
                         << "size=" << d->videoSize << "cam=" << (d->cameraSlots.empty() ? "none" : "yes");
    d->repaint();
}

void CompositorPreview::updateComposite(const recording::SmartComposite &composite)
{
    d->composite = checkedComposite(composite, d->sessionDir);
    // Replaced, not modified, since a caller may still hold the previous snapshot.
    d->sharedComposite = std::make_shared<const recording::SmartComposite>(d->composite);
    d->applyAudioSettings();
    if (d->view)
        d->view->m_composite = &d->composite;
    d->repaint();
}

std::shared_ptr<const recording::SmartComposite> CompositorPreview::composite() const
{
    return d->sharedComposite;
}

void CompositorPreview::setCameraSegments(const std::vector<recording::CameraSegmentFile> &segments)
{
    // The old players go before new slots are numbered, so no handler with an old index remains to
    // deliver into a new slot.
    d->cameraSlots.clear();
    d->activeCamera = -1;
    if (d->view)
        d->view->m_cameraFrame = QImage();
    d->repaint();

    for (const recording::CameraSegmentFile &segment : segments) {
        // Inside the session and a regular file, else skipped as missing.
        const QString path = segment.path.isEmpty() ? QString()
                                                    : recording::sessionMediaPath(d->sessionDir, segment.path);
        if (path.isEmpty())
            continue;
        CameraSlot slot;
        slot.path = path;
        slot.offsetMs = segment.offsetMs;
        slot.endMs = segment.endMs;
        slot.player = d->makePlayer(d->host, false);
        // Counts the accepted slots, not the segments given: if the second of three files is
        // skipped, the third gets index 1. The handler needs this number to match the slot's place
        // in the vector.
        const int index = int(d->cameraSlots.size());
        slot.player->setFrameHandler(
            [p = d.get(), index](const QVideoFrame &frame) { p->onCameraFrame(index, frame); });
        slot.player->setSource(path);
        slot.player->pause();
        d->cameraSlots.push_back(std::move(slot));
    }
    // The new players stand at their start, so the one under the playhead is sought at once and
    // started if the recording is playing.
    d->syncCameraPlayers(d->position(), d->playing(), true);
    qCInfo(lcCompositor) << "camera PiP ·" << d->cameraSlots.size() << "segment(s)";
}

void CompositorPreview::setIphoneLayer(const QString &path, double offsetSec)
{
    d->iphoneOffset = std::isfinite(offsetSec) ? std::max(0.0, offsetSec) : 0.0;
    const QString checked = path.isEmpty() ? QString() : recording::sessionMediaPath(d->sessionDir, path);
    // An empty or refused path turns the layer off. The player is kept with an empty source, which
    // play, pause and the resync treat as no layer.
    if (checked.isEmpty()) {
        if (d->iphonePlayer) {
            d->iphonePlayer->stop();
            d->iphonePlayer->setSource(QString());
        }
        if (d->view)
            d->view->m_iphoneFrame = QImage();
        d->repaint();
        return;
    }
    // Made when a layer is first set and reused for later ones; a new path just changes its
    // source.
    if (!d->iphonePlayer) {
        d->iphonePlayer = d->makePlayer(d->host, false);
        d->iphonePlayer->setFrameHandler([p = d.get()](const QVideoFrame &frame) { p->onIphoneFrame(frame); });
    }
    d->iphonePlayer->setSource(checked);
    d->iphonePlayer->pause();
    d->resyncSidePlayers();
}

void CompositorPreview::setAnnotationImage(const QImage &image)
{
    // Null over null changes nothing and saves a repaint. A null image over an existing one
    // removes it.
    if (!d->view || (image.isNull() && d->view->m_annotationImage.isNull()))
        return;
    d->view->m_annotationImage = image;
    d->repaint();
}

void CompositorPreview::setOnFrame(std::function<void(double)> onFrame)
{
    d->onFrame = std::move(onFrame);
}

void CompositorPreview::play()
{
    if (!d->player)
        return;
    d->player->play();
    d->resyncSidePlayers();
    // Given true outright, so the active camera starts even if the screen player does not yet
    // report that it is playing.
    d->syncCameraPlayers(d->position(), true, true);
    if (d->iphonePlayer && !d->iphonePlayer->source().isEmpty())
        d->iphonePlayer->play();
}

void CompositorPreview::pause()
{
    if (!d->player)
        return;
    d->player->pause();
    // The side players are paused here and not left to the poll, which returns early once the
    // position stands still and would let a camera run on.
    for (CameraSlot &slot : d->cameraSlots) {
        if (slot.player && slot.player->isPlaying())
            slot.player->pause();
    }
    if (d->iphonePlayer && !d->iphonePlayer->source().isEmpty())
        d->iphonePlayer->pause();
}

void CompositorPreview::seek(double t)
{
    if (!d->player || !std::isfinite(t))
        return;
    // Rounded to whole milliseconds: 2.3456 s becomes 2346.
    d->player->setPositionMs(std::llround(std::max(0.0, t) * 1000.0));
    d->resyncSidePlayers();
    if (d->view)
        d->view->m_paintTime = t;
    d->repaint();
}

bool CompositorPreview::isPlaying() const
{
    return d->playing();
}

double CompositorPreview::duration() const
{
    if (!d->player || d->player->durationMs() < 1)
        return 0.0;
    return double(d->player->durationMs()) / 1000.0;
}

QSize CompositorPreview::videoSize() const
{
    return d->videoSize;
}

bool CompositorPreview::mediaFailed() const
{
    // No source is not a failure: a missing file was never given to the player, so it reads as
    // false here.
    return !d->player->source().isEmpty() && d->player->mediaState() == PreviewPlayer::MediaState::Failed;
}

QRectF CompositorPreview::videoRect() const
{
    if (!d->view)
        return {};
    const QRectF rect = d->view->videoRect();
    if (rect.isEmpty())
        return {};
    return rect.translated(d->view->pos());
}

void CompositorPreview::setSelectionRect(const QRectF &rect, double radius, bool shown)
{
    if (!d->view)
        return;
    // Kept in the view's own coordinates, in which it is painted; overlays() adds the view's
    // position back.
    d->view->m_selectionRect = rect.translated(-QPointF(d->view->pos()));
    d->view->m_selectionRadius = radius;
    d->view->m_selectionShown = shown;
    d->repaint();
}

void CompositorPreview::setSnapGuides(double x, double y)
{
    if (!d->view)
        return;
    // A negative value means no guide and is stored as exactly -1 rather than shifted. With the
    // view at x 10, a guide at 110 is stored as 100.
    d->view->m_guideX = x < 0 ? -1.0 : x - d->view->x();
    d->view->m_guideY = y < 0 ? -1.0 : y - d->view->y();
    d->repaint();
}

void CompositorPreview::setRegionChrome(const QRectF &rect, bool shown, int handleMask, bool dashed, double radius)
{
    if (!d->view)
        return;
    d->view->m_regionRect = rect.translated(-QPointF(d->view->pos()));
    d->view->m_regionShown = shown;
    d->view->m_regionHandleMask = handleMask;
    d->view->m_regionDashed = dashed;
    d->view->m_regionRadius = radius;
    d->repaint();
}

CompositorPreview::Overlays CompositorPreview::overlays() const
{
    Overlays o;
    if (!d->view)
        return o;
    const QPointF at(d->view->pos());
    o.selectionRect = d->view->m_selectionRect.translated(at);
    o.selectionRadius = d->view->m_selectionRadius;
    o.selectionShown = d->view->m_selectionShown;
    o.regionRect = d->view->m_regionRect.translated(at);
    o.regionShown = d->view->m_regionShown;
    o.regionHandleMask = d->view->m_regionHandleMask;
    o.regionDashed = d->view->m_regionDashed;
    o.regionRadius = d->view->m_regionRadius;
    o.guideX = d->view->m_guideX < 0 ? -1.0 : d->view->m_guideX + at.x();
    o.guideY = d->view->m_guideY < 0 ? -1.0 : d->view->m_guideY + at.y();
    o.annotationImage = d->view->m_annotationImage;
    return o;
}

QImage CompositorPreview::renderStillFrame(double t) const
{
    return stillFrameOf(d->recordingPath, t);
}

QImage CompositorPreview::stillFrameOf(const QString &recordingPath, double t)
{
    if (recordingPath.isEmpty() || !media::isRegularFile(recordingPath))
        return {};
    // The folder and the picture in it are deleted when this returns, so the image is read
    // completely before then.
    QTemporaryDir dir; // private (0700)
    if (!dir.isValid())
        return {};
    const QString output = dir.filePath(QStringLiteral("frame.png"));
    // A time that is not finite, or is negative, asks for the first frame.
    const double at = std::isfinite(t) ? std::max(t, 0.0) : 0.0;
    recording::ToolOptions options;
    options.finishMs = kStillFrameMs;
    options.capture = recording::ToolCapture::Merged;
    options.outputLimit = 2048;
    // Placed before the input, -ss makes ffmpeg seek in the file instead of decoding everything up
    // to that point. The time is written with three decimals and a dot in any locale.
    const recording::ToolResult run = recording::runTool(
        AppPaths::ffmpegPath(),
        {QStringLiteral("-nostdin"), QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-ss"),
         QString::number(at, 'f', 3), QStringLiteral("-i"), media::toolFileArgument(recordingPath),
         QStringLiteral("-frames:v"), QStringLiteral("1"), QStringLiteral("-update"), QStringLiteral("1"),
         QStringLiteral("-y"), media::toolFileArgument(output)},
        options);
    if (!run.started || run.timedOut || run.exitCode != 0)
        return {};
    // The format is named, so only PNG data is decoded; a file that is missing or can't be read
    // gives a null image.
    QImageReader reader(output, "png");
    return reader.read();
}

CompositorView *CompositorPreview::view() const
{
    return d->view;
}

int CompositorPreview::cameraSlotCount() const
{
    return int(d->cameraSlots.size());
}

int CompositorPreview::activeCamera() const
{
    return d->activeCamera;
}

void CompositorPreview::pollTick()
{
    const double t = d->position();
    // An unmoved playhead costs nothing: no repaint, no camera sync and no callback while paused.
    if (t == d->lastPolledTime)
        return;
    // Stored before the callback runs, so a poll made from within it returns here unless the
    // position moved again.
    d->lastPolledTime = t;
    if (d->view)
        d->view->m_paintTime = t;
    d->repaint();
    // Not forced, so during normal playback a camera is sought only past the drift tolerance or
    // when the segment changes.
    d->syncCameraPlayers(t, d->playing(), false);
    if (d->onFrame)
        d->onFrame(t);
}

} // namespace velmarinth::stage
