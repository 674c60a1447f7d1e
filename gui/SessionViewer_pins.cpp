// Pins: the user's own snapshots, dropped at the playhead while a recorded
// take plays in the viewer, and the Undo of the last one.
//
// A pin touches three files of the session besides its picture:
// session.json ("screenshots"), session_meta.json ("pins") and recap.json
// (through the recap store). Each JSON file is read whole, changed and
// replaced atomically; a file that exists but holds no JSON object (or
// whose list is something else) is left exactly as it is and the user is
// told, never rebuilt from an empty object. Undo puts a file back byte for
// byte when nobody changed it since the pin, else takes the pin's entry out
// of whatever the file holds now.
//
// The guards against double pins count on a steady clock: a wall clock that
// steps back (or forward) must never block pins or let a double through.
#include "gui/SessionViewer.h"

#include "ai/ocr/OCREngine.h"
#include "foundation/ThreadHandOff.h"
#include "gui/PlaybackControlBar.h"
#include "media/SoftwareVideoWidget.h"
#include "platform/fs/SaveFile.h"
#include "recording/archive/ArchivePaths.h"
#include "recording/archive/SessionRecap.h"
#include "recording/edit/SessionFile.h"
#include "stage/CompositorPreview.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QSaveFile>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

// A pin right after play/pause would catch the frame the toggle was about,
// and a second one right after a pin is a double press.
constexpr qint64 kQuietAfterPlayPauseMs = 249;
constexpr qint64 kQuietAfterPinMs = 399;
// Two pins closer than this on the take show the same moment.
constexpr double kPinSpacingSec = 0.75;
constexpr double kSameTimeSec = 0.001;
constexpr int kPinJpegQuality = 88;
constexpr int kLabelChars = 60;
constexpr int kPinNameTries = 100;

const QString kScreenshotsFolder = QStringLiteral("screenshots");
const QString kSessionJson = QStringLiteral("session.json");
const QString kSessionMeta = QStringLiteral("session_meta.json");

// "mm:ss" of a time on the take; minutes run past 59 (75:03).
QString paddedClockText(double t)
{
    const qint64 whole = std::isfinite(t) && t > 0 ? qint64(t) : 0;
    return QStringLiteral("%1:%2").arg(whole / 60, 2, 10, QLatin1Char('0')).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

QByteArray currentBytes(const QString &path, bool *exists)
{
    recording::FileBytes bytes;
    const recording::FileBytes::Status status = bytes.open(path, recording::kMaxSessionJsonBytes);
    *exists = status != recording::FileBytes::Status::Missing;
    return status == recording::FileBytes::Status::Ok ? bytes.bytes() : QByteArray();
}

// The picture as a JPEG, made on the pin's job; empty when it cannot be.
QByteArray encodeJpeg(const QImage &frame)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpg");
    writer.setQuality(kPinJpegQuality);
    return writer.write(frame) ? bytes : QByteArray();
}

// The JPEG lands whole or not at all: a half-written picture would be
// listed by the next load.
bool writeJpeg(const QByteArray &jpeg, const QString &path)
{
    if (jpeg.isEmpty())
        return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(jpeg) != jpeg.size()) {
        file.cancelWriting();
        return false;
    }
    // A plain commit misses a failed write-out of the buffer (a full disk)
    // and would leave an empty picture reported as saved.
    return platform::commitSaveFile(file);
}

QString joinNames(const QStringList &names)
{
    return names.join(SessionViewer::tr(" and "));
}

} // namespace

// What a pin did to one JSON file: enough to put it back exactly.
struct SessionViewer::PinFileState {
    QString path;         // the file written, empty when it was not
    bool existed = false; // it was there before the pin
    QByteArray before;    // its bytes then
    QByteArray written;   // the bytes the pin wrote
};

struct SessionViewer::PinUndoState {
    PinFileState session;
    PinFileState meta;
};

void SessionViewer::wirePins()
{
    m_pinClock = steadyClock();
    connect(m_transport, &PlaybackControlBar::dropSnapshotClicked, this, &SessionViewer::dropSnapshotAtPlayhead);
    connect(m_videoSurface, &SoftwareVideoWidget::clicked, this, &SessionViewer::onVideoSurfaceClicked);
    connect(this, &SessionViewer::pinUndoRequested, this, &SessionViewer::undoPin);
}

void SessionViewer::setPinClock(MonotonicClock clock)
{
    m_pinClock = clock ? std::move(clock) : steadyClock();
}

void SessionViewer::resetPinState()
{
    // The pin times and the last pin's path and time go with the snapshot
    // model's own reset. A pin still being made is of the take going away.
    ++m_pinSerial;
    m_pinPending = false;
    m_lastPinAt.reset();
    m_lastPlayPauseAt.reset();
    m_pinUndo.reset();
}

void SessionViewer::onVideoSurfaceClicked(const QPoint &pos)
{
    // The bars around a letterboxed picture are not the picture.
    const QRect frame = m_videoSurface->videoRect();
    if (frame.isValid() && frame.contains(pos))
        onVideoClickedForPin();
}

void SessionViewer::onVideoClickedForPin()
{
    dropSnapshotAtPlayhead();
}

// What the pin's job made: the frame, its JPEG and the label.
struct SessionViewer::PinShot {
    QImage frame;
    QByteArray jpeg;
    QString label;
};

SessionViewer::PinShot SessionViewer::makePinShot(const QImage &shown, const QString &recording, double t,
                                                  const std::shared_ptr<OcrLease> &ocr)
{
    PinShot shot;
    // With no picture on the plain video view, the composite's still frame:
    // a decode of the recording by ffmpeg that takes seconds.
    shot.frame = shown.isNull() ? stage::CompositorPreview::stillFrameOf(recording, t) : shown;
    if (shot.frame.isNull())
        return shot;
    shot.jpeg = encodeJpeg(shot.frame);
    if (const std::optional<QString> text = readPinText(ocr, shot.frame)) {
        const QStringList lines = text->trimmed().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        if (!lines.isEmpty())
            shot.label = lines.first().left(kLabelChars).trimmed();
    }
    if (shot.label.isEmpty())
        shot.label = tr("Pinned at %1").arg(paddedClockText(t));
    return shot;
}

bool SessionViewer::appendPinEntry(const QString &name, const QString &key, const QJsonObject &entry,
                                   PinFileState &state, QString *why) const
{
    const QString path = recording::sessionFilePath(m_sessionDir, name);
    if (path.isEmpty()) {
        *why = QStringLiteral("%1 leads out of the session folder").arg(name);
        return false;
    }
    const recording::JsonObjectFile file = recording::readSessionJsonFile(m_sessionDir, name);
    QJsonObject root;
    if (file.state == recording::JsonObjectFile::State::Object)
        root = file.object;
    else if (file.state != recording::JsonObjectFile::State::Missing) {
        *why = QStringLiteral("%1 was left as it is: %2").arg(path, file.errorText);
        return false;
    }
    const QJsonValue list = root.value(key);
    if (!list.isUndefined() && !list.isArray()) {
        *why = QStringLiteral("%1 was left as it is: its \"%2\" is not a list").arg(path, key);
        return false;
    }
    bool existed = false;
    const QByteArray before = currentBytes(path, &existed);
    QJsonArray entries = list.toArray();
    entries.append(entry);
    root.insert(key, entries);
    if (!recording::writeJsonObjectFile(path, root, why))
        return false;
    state.path = path;
    state.existed = existed;
    state.before = before;
    state.written = QJsonDocument(root).toJson(QJsonDocument::Indented);
    return true;
}

void SessionViewer::dropSnapshotAtPlayhead()
{
    if (m_sessionDir.isEmpty() || m_isSnapshotSession || m_pinPending)
        return;
    const double t = m_positionSec;
    if (!std::isfinite(t))
        return;
    if (m_readOnlySession) {
        // Nothing could be written: refused with the reason, not attempted.
        showToast(tr("Snapshot not saved: the folder %1 is read-only.").arg(m_sessionDir), false);
        return;
    }

    // The guards come before the frame: a still frame of the composite is
    // a decode of the recording that may take seconds, and a refused pin
    // should not pay for it.
    const qint64 now = m_pinClock();
    if ((m_lastPlayPauseAt && now - *m_lastPlayPauseAt <= kQuietAfterPlayPauseMs)
        || (m_lastPinAt && now - *m_lastPinAt <= kQuietAfterPinMs))
        return;
    for (double pinned : std::as_const(m_pinTimes)) {
        if (std::abs(pinned - t) < kPinSpacingSec) {
            showToast(tr("Snapshot already here"), false);
            return;
        }
    }
    // A pin joins the take's recap and rewrites its recap.json: not before
    // the recap read on a pool job is in, or the file would lose the rest.
    if (m_recapReading) {
        showToast(tr("Snapshots are still loading — try again"), false);
        return;
    }

    // The frame, its JPEG and the recogniser's label are made on a pool job
    // (the composite's still frame alone is a decode of seconds); the files
    // are written when it is back, for the take it was asked on.
    const QImage shown = m_videoSurface ? m_videoSurface->currentImage() : QImage();
    const QString recording = m_compositeMounted && m_compositor ? m_recordingPath : QString();
    if (shown.isNull() && recording.isEmpty()) {
        showToast(tr("Frame not ready yet — try again"), false);
        return;
    }
    const std::optional<qint64> previousPinAt = m_lastPinAt;
    m_lastPinAt = now;
    m_pinPending = true;
    const quint64 serial = ++m_pinSerial;
    QPointer<SessionViewer> viewer(this);
    handoff::startJob([viewer, serial, shown, recording, t, ocr = m_ocrLease, previousPinAt] {
        PinShot shot = makePinShot(shown, recording, t, ocr);
        handoff::postTo(QCoreApplication::instance(), [viewer, serial, t, shot = std::move(shot), previousPinAt] {
            if (viewer)
                viewer->finishPin(serial, t, shot, previousPinAt);
        });
    });
}

void SessionViewer::finishPin(quint64 serial, double t, const PinShot &made, std::optional<qint64> previousPinAt)
{
    // Another take, or the viewer's reset, since the job started.
    if (serial != m_pinSerial || !m_pinPending)
        return;
    m_pinPending = false;
    if (made.frame.isNull() || m_recapReading) {
        // A pin that did not happen does not hold the next one back.
        m_lastPinAt = previousPinAt;
        showToast(m_recapReading ? tr("Snapshots are still loading — try again") : tr("Frame not ready yet — try again"),
                  false);
        return;
    }
    const QImage &frame = made.frame;

    // The picture goes only into a real "screenshots" folder of this
    // session; a link that leads elsewhere is not followed.
    const QString sessionRoot = recording::archive::canonicalFolder(m_sessionDir);
    const QString folder = QDir(m_sessionDir).filePath(kScreenshotsFolder);
    if (sessionRoot.isEmpty() || !QDir().mkpath(folder)
        || recording::archive::canonicalFolder(folder) != QDir(sessionRoot).filePath(kScreenshotsFolder)) {
        qCWarning(lcViewer) << "Pin not saved: no screenshots folder of its own in" << m_sessionDir;
        showToast(tr("Snapshot not saved: couldn't write in %1").arg(folder), false);
        return;
    }
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmsszzz"));
    QString path;
    for (int n = 1; n <= kPinNameTries && path.isEmpty(); ++n) {
        const QString name = n == 1 ? QStringLiteral("pin_%1.jpg").arg(stamp)
                                    : QStringLiteral("pin_%1_%2.jpg").arg(stamp).arg(n);
        const QString candidate = QDir::cleanPath(folder + QLatin1Char('/') + name);
        if (!QFileInfo(candidate).exists() && !QFileInfo(candidate).isSymLink())
            path = candidate;
    }
    if (path.isEmpty() || !writeJpeg(made.jpeg, path)) {
        qCWarning(lcViewer) << "Pin not saved: could not write a picture in" << folder;
        // (A full disk, most often: the user hears where.)
        showToast(tr("Snapshot not saved: couldn't write a picture in %1").arg(folder), false);
        return;
    }

    const QString label = made.label;
    auto undo = std::make_shared<PinUndoState>();
    QStringList notUpdated;
    QString why;
    const QJsonObject shot {{QStringLiteral("timestamp"), t},
                            {QStringLiteral("path"), path},
                            {QStringLiteral("label"), label},
                            {QStringLiteral("source"), QStringLiteral("manual_pin")}};
    if (!appendPinEntry(kSessionJson, QStringLiteral("screenshots"), shot, undo->session, &why)) {
        qCWarning(lcViewer) << "Pin not recorded in session.json:" << why;
        notUpdated << kSessionJson;
    }
    const QJsonObject pin {{QStringLiteral("t_ms"), qint64(std::trunc(t * 1000.0))},
                           {QStringLiteral("label"), label},
                           {QStringLiteral("image_path"), path},
                           {QStringLiteral("source"), QStringLiteral("playback_click")}};
    if (!appendPinEntry(kSessionMeta, QStringLiteral("pins"), pin, undo->meta, &why)) {
        qCWarning(lcViewer) << "Pin not recorded in session_meta.json:" << why;
        notUpdated << kSessionMeta;
    }

    QString key;
    if (recording::SessionRecap *store = recap()) {
        key = store->addPlaybackPin(path, frame, QString(), QDateTime::currentDateTime(), t);
        if (!key.isEmpty() && !store->save())
            notUpdated << QStringLiteral("recap.json");
    }

    m_pinTimes.append(t);
    m_lastPinPath = path;
    m_lastPinTime = t;
    m_pinUndo = undo;
    refreshAfterPinChange();

    QString text = tr("✓ Snapshot at %1").arg(paddedClockText(t));
    if (!notUpdated.isEmpty())
        text += tr(" · %1 not updated").arg(joinNames(notUpdated));
    showToast(text, true);
    if (!key.isEmpty())
        emit snapshotCreated(key);
}

bool SessionViewer::removePinEntry(const QString &name, const QString &key, const QString &field,
                                   const QString &picture, const PinFileState &state, QString *why) const
{
    const QString path = recording::sessionFilePath(m_sessionDir, name);
    if (path.isEmpty()) {
        *why = QStringLiteral("%1 leads out of the session folder").arg(name);
        return false;
    }
    const recording::JsonObjectFile file = recording::readSessionJsonFile(m_sessionDir, name);
    // Nothing to take the pin out of: the file is gone, or the pin never got
    // into it (it was left alone then, and is now).
    if (file.state == recording::JsonObjectFile::State::Missing || state.path.isEmpty())
        return true;
    if (file.state != recording::JsonObjectFile::State::Object) {
        *why = QStringLiteral("%1 was left as it is: %2").arg(path, file.errorText);
        return false;
    }
    // Untouched since the pin: back to the very bytes it had (or to no file).
    bool exists = false;
    if (state.path == path && currentBytes(path, &exists) == state.written) {
        if (state.existed)
            return recording::writeJsonTextFile(path, state.before, why);
        QFile created(path);
        if (!created.remove()) {
            *why = QStringLiteral("cannot remove %1: %2").arg(path, created.errorString());
            return false;
        }
        return true;
    }
    // Changed since: only the pin's own entries go.
    QJsonObject root = file.object;
    const QJsonValue list = root.value(key);
    if (!list.isArray())
        return true;
    QJsonArray entries = list.toArray();
    bool dropped = false;
    for (qsizetype i = entries.size() - 1; i >= 0; --i) {
        if (entries.at(i).toObject().value(field).toString() == picture) {
            entries.removeAt(i);
            dropped = true;
        }
    }
    if (!dropped)
        return true;
    root.insert(key, entries);
    return recording::writeJsonObjectFile(path, root, why);
}

bool SessionViewer::removePinPicture(const QString &picture) const
{
    // Only a picture directly in this session's own "screenshots" folder
    // goes; a link there goes as a link, its target stays.
    const QFileInfo info(picture);
    if (!info.exists() && !info.isSymLink())
        return true;
    const QString sessionRoot = recording::archive::canonicalFolder(m_sessionDir);
    const QString folder = recording::archive::canonicalFolder(info.absolutePath());
    if (sessionRoot.isEmpty() || folder != QDir(sessionRoot).filePath(kScreenshotsFolder)
        || !(info.isSymLink() || info.isFile())) {
        qCWarning(lcViewer) << "Not deleting a pin picture outside the session's screenshots folder:" << picture;
        return false;
    }
    if (!QFile::remove(info.absoluteFilePath())) {
        qCWarning(lcViewer) << "Could not delete the pin picture" << picture;
        return false;
    }
    return true;
}

void SessionViewer::undoPin()
{
    if (!canUndoPin())
        return;
    const QString picture = m_lastPinPath;
    const double t = m_lastPinTime;
    const std::shared_ptr<PinUndoState> undo = m_pinUndo ? m_pinUndo : std::make_shared<PinUndoState>();
    m_lastPinPath.clear();
    m_lastPinTime = -1;
    m_pinUndo.reset();

    QStringList notUpdated;
    QString why;
    if (!removePinEntry(kSessionJson, QStringLiteral("screenshots"), QStringLiteral("path"), picture, undo->session,
                        &why)) {
        qCWarning(lcViewer) << "Pin left in session.json:" << why;
        notUpdated << kSessionJson;
    }
    if (!removePinEntry(kSessionMeta, QStringLiteral("pins"), QStringLiteral("image_path"), picture, undo->meta,
                        &why)) {
        qCWarning(lcViewer) << "Pin left in session_meta.json:" << why;
        notUpdated << kSessionMeta;
    }

    const bool pictureGone = removePinPicture(picture);
    if (recording::SessionRecap *store = recap()) {
        // The store deletes an item's file itself when it lies in the
        // session; a picture refused above must stay, so then only the item
        // goes.
        if (pictureGone) {
            store->removeByPath(picture);
        } else {
            store->removeInMemory(picture);
            store->save();
        }
    }

    if (t >= 0) {
        m_pinTimes.erase(std::remove_if(m_pinTimes.begin(), m_pinTimes.end(),
                                           [t](double pinned) { return std::abs(pinned - t) < kSameTimeSec; }),
                            m_pinTimes.end());
    }
    refreshAfterPinChange();
    if (!notUpdated.isEmpty())
        showToast(tr("Snapshot removed · %1 not updated").arg(joinNames(notUpdated)), false);
}

void SessionViewer::refreshAfterPinChange()
{
    loadTimelineEvents();
    loadSessionMarkers();
    rebuildKeyframeStrip();
    // The write-up card's state follows the snapshot count (a first pin
    // lights up Generate, undoing the only one puts it out again).
    refreshRecapCard();
}

} // namespace velmarinth
