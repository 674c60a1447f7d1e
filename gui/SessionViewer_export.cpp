// The session viewer's exports: the MP4 and GIF routes, the export sheet's
// fill and wiring, the export bar and the end of an export.
//
// No export removes the user's earlier file at the target: the plain copy
// writes a partial file beside it and renames it over the target only when
// the copy is whole, and the exporters do the same for their own files. An
// edited project's GIF is baked first into a private folder of its own,
// which goes when the GIF ends, fails, or the take is closed.
//
// GUI thread only.

#include "gui/SessionViewer.h"
#include "gui/ViewerDialogs.h"
#include "gui/stagekit/ClockText.h"

#include "foundation/AppPaths.h"
#include "foundation/ThreadHandOff.h"
#include "media/SoftwareVideoWidget.h"
#include "platform/filemanager/FileManager.h"
#include "recording/edit/ExportRequest.h"
#include "recording/export/ExportOutputFile.h"
#include "recording/export/VideoExporter.h"
#include "stage/CompositorPreview.h"
#include "stage/ExportSheet.h"
#include "stage/StageControlPanel.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmarinth {

namespace {

// A trim end this close to the end of the take is no trim for the route.
constexpr double kRouteTrimTolerance = 0.001;
// The summary's and the sheet's tolerance for a trim worth naming.
constexpr double kSummaryTrimTolerance = 0.05;
// The shortest selected object that counts as a range of its own.
constexpr double kMinSpanSec = 0.05;

// The desktop's Videos folder when the user has one; otherwise home. A
// folder that does not exist would leave the save dialog in the program's
// working directory.
QString proposedFolder()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    // Both tests are needed: writableLocation() can return an empty string, and it can name a
    // folder that was never created.
    if (!folder.isEmpty() && QFileInfo(folder).isDir())
        return folder;
    return QDir::homePath();
}

// "m:ss" of the summary: whole minutes, seconds truncated, negative as 0.
QString summaryClock(double seconds)
{
    // The cast drops the fraction, so 65.9 becomes 65 and prints as "1:05". Minutes are not split
    // into hours, so 3725 seconds reads "62:05".
    const qint64 whole = seconds > 0 ? static_cast<qint64>(seconds) : 0;
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

bool diskFull(int error)
{
    // A used-up quota counts as a full disk, because either way the user has to free space or
    // choose another place.
    return error == ENOSPC || error == EDQUOT;
}

// Copies `from` into the already created file `to`, whole or not at all;
// errno of the failure in *error (0 for a short read, ECANCELED when
// `cancel` was set meanwhile). Runs on a pool job.
bool copyFileContents(const QString &from, const QString &to, int *error, const std::atomic<bool> &cancel)
{
    *error = 0;
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        *error = errno;
        return false;
    }
    // O_CREAT is absent on purpose of the contract that the caller has already created the file.
    // O_NOFOLLOW makes the open fail if a symbolic link stands at that name, so the bytes cannot
    // land in some other file.
    const int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (out < 0) {
        *error = errno;
        ::close(in);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(in, &st) == 0;
    if (!ok)
        *error = errno;
    // The size is read once, at the start. Bytes appended to the source later are not copied, and
    // a source that ends earlier fails the copy. An empty recording skips the loop and gives an
    // empty, successful copy.
    off_t left = ok ? st.st_size : 0;
    // The kernel copies without bringing the bytes up here (and shares
    // extents where the file system can); plain reads and writes where it
    // cannot.
    bool kernelCopy = true;
    std::vector<char> buffer;
    while (ok && left > 0) {
        // The flag is looked at once per piece. A cancel that arrives after the last piece is no
        // longer seen here, and the copy then ends as a normal success.
        if (cancel.load(std::memory_order_relaxed)) {
            *error = ECANCELED;
            ok = false;
            break;
        }
        // A 150 MiB recording goes through as pieces of 64, 64 and 22 MiB. The flag stays true
        // until the kernel declines, and from then on the loop uses the buffer below.
        if (kernelCopy) {
            // In pieces, so that a cancel is seen between them.
            const size_t piece = static_cast<size_t>(std::min<off_t>(left, off_t(64) << 20));
            // Null offsets make the call use and advance the file positions of both descriptors.
            // That is what lets the read and write fallback carry on at the right byte if the
            // kernel declines after some pieces.
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, piece, 0);
            if (n > 0) {
                left -= n;
                continue;
            }
            // Zero means end of file although bytes were still due. *error stays 0, which callers
            // see as a failure without an errno.
            if (n == 0) {
                ok = false; // the source shrank under us
                break;
            }
            if (errno == EINTR)
                continue;
            // These codes say that this pair of files or this kernel cannot do the copy, not that
            // the data is bad, so the loop goes round again with a 4 MiB buffer. Other codes, such
            // as ENOSPC, end the copy.
            if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL) {
                kernelCopy = false;
                // The buffer is allocated here and not at the top, so a copy done by the kernel
                // never holds these 4 MiB.
                buffer.resize(4 << 20);
                continue;
            }
            *error = errno;
            ok = false;
            break;
        }
        const ssize_t got = ::read(in, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        // An end of file is a failure too, since the loop runs only while bytes are still due.
        // errno means nothing after a read of 0, so 0 is reported instead.
        if (got <= 0) {
            *error = got < 0 ? errno : 0;
            ok = false;
            break;
        }
        ssize_t done = 0;
        // write() may take fewer bytes than it was offered, so the rest is offered again from
        // `done` on. With 4 MiB read and 1 MiB taken, the next call starts 1 MiB into the buffer.
        while (done < got) {
            const ssize_t put = ::write(out, buffer.data() + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR)
                continue;
            if (put <= 0) {
                *error = put < 0 ? errno : ENOSPC;
                ok = false;
                // This leaves the inner loop only. The outer loop then ends because `ok` is false,
                // and the descriptors are closed on the common path below.
                break;
            }
            done += put;
        }
        left -= got;
    }
    // A write-back failure (a full disk on a network file system) shows here.
    if (ok && ::fsync(out) != 0) {
        *error = errno;
        ok = false;
    }
    // close() can be the first call to report a failed write, so its result counts. The test of
    // `ok` comes second, so the file is closed in any case while an earlier error keeps its place
    // in *error.
    if (::close(out) != 0 && ok) {
        *error = errno;
        ok = false;
    }
    ::close(in);
    // On failure the incomplete target is left lying there. The caller has to discard it, as
    // copyRecordingTo does.
    return ok;
}

} // namespace

ViewerDialogs &SessionViewer::dialogs() const
{
    // Dialogs set on the viewer take precedence over the shared desktop ones, so the export code
    // works the same with either.
    return m_dialogs ? *m_dialogs : DesktopViewerDialogs::instance();
}

// ---- starting exports -------------------------------------------------------

bool SessionViewer::exportBusy() const
{
    // Each term covers a different phase: an MP4 export or plain copy, the bake that precedes a
    // project's GIF, and the conversion to GIF itself. Leaving one out would let a second export
    // start in that phase.
    return m_exportRunning || m_pendingGif.active || (m_gifExporter && m_gifExporter->isRunning());
}

// Collects the files an export must not write over, for refuseTargetOfSession. The same path may
// appear more than once, which does no harm in a list used for a membership test.
QStringList SessionViewer::sessionInputs() const
{
    QStringList inputs;
    const QString recording = findRecordingPath();
    if (!recording.isEmpty())
        inputs << recording;
    if (!m_recordingPath.isEmpty())
        inputs << m_recordingPath;
    if (!m_sessionDir.isEmpty()) {
        // Whatever lies in the take's folder or its layer folders is the
        // take's: recordings, webcam and phone files, project and recap.
        const QDir dir(m_sessionDir);
        for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot)) {
            // The search goes one folder deep. isDir() follows links, so a linked folder matches
            // neither branch and its contents are not counted as the take's.
            if (entry.isDir() && !entry.isSymLink()) {
                for (const QFileInfo &inner : QDir(entry.absoluteFilePath()).entryInfoList(QDir::Files))
                    inputs << inner.absoluteFilePath();
            } else if (!entry.isDir()) {
                inputs << entry.absoluteFilePath();
            }
        }
    }
    return inputs;
}

// Returns true when the target is refused, and the user has then been told. The caller must stop,
// and reports on its own signal if it has one, as exportGifTo does.
bool SessionViewer::refuseTargetOfSession(const QString &target)
{
    if (!recording::outputHitsInput(target, sessionInputs()))
        return false;
    showToast(tr("Choose another file — that one belongs to this session"), false);
    return true;
}

// Picks one of two routes once the target is known: an unedited take at its own size is copied
// byte for byte, and the rest goes to the controller as an EditSpec. A negative or zero width or
// height means no resizing.
void SessionViewer::exportVideo(int width, int height)
{
    // What was typed in the inspector a moment ago belongs in the file.
    flushInspectorEdits();
    if (exportBusy()) {
        showToast(tr("An export is already running"), false);
        return;
    }
    const QString recording = findRecordingPath();
    if (recording.isEmpty())
        return;
    const QString proposed = QDir(proposedFolder()).filePath(QFileInfo(recording).fileName());
    const QString target =
        dialogs().saveFilePath(this, tr("Export MP4"), proposed, tr("MPEG-4 video (*.mp4)"));
    if (target.isEmpty())
        return;
    if (refuseTargetOfSession(target))
        return;

    // In a 60 s take an end at 59.9995 is not below 59.999, so it counts as untrimmed and the
    // plain copy stays possible. When the duration is unknown, any end above 0 counts as a trim.
    const bool trimmed = !m_projectMounted
                         && (m_trimIn > 0
                             || (m_trimOut > 0 && (m_durationSec <= 0 || m_trimOut < m_durationSec - kRouteTrimTolerance)));
    const bool resized = !m_projectMounted && width > 0 && height > 0;
    // A mounted project never takes the copy, even without edits, because the recording alone does
    // not show what the project says.
    if (!m_projectMounted && !trimmed && !resized) {
        copyRecordingTo(recording, target);
        return;
    }

    const double start = std::max(0.0, m_trimIn);
    // An end of -1 means up to the end of the take, and it is passed on as such instead of being
    // replaced by the duration.
    const double end = m_trimOut >= 0 ? m_trimOut : -1.0;
    // The settings forced below go into this copy, so exporting a plain take does not alter the
    // project held by the viewer.
    recording::SmartProject copy = m_project;
    if (trimmed || resized) {
        // A plain take goes the composite way without pointer effects; a
        // project is exported exactly as edited.
        copy.smartCapture = true;
        copy.cursor.enabled = false;
    }
    const recording::EditSpec spec = recording::buildExportSpec(copy, m_sessionDir, target, start, end,
                                                                std::max(0, width), std::max(0, height));
    // The state is set and the bar shown before the signal goes out. A handler that refuses at
    // once calls notifyExportFinished within the emit, and setting the flag afterwards would leave
    // the viewer busy for good.
    m_exportRunning = true;
    m_exportPercent = -1;
    showExportBar();
    emit exportProjectRequested(recording, spec);
}

void SessionViewer::copyRecordingTo(const QString &recording, const QString &target)
{
    // A take of gigabytes is copied on a pool job, the export bar up (its
    // Cancel stops the copy between pieces); the outcome comes back here.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // The shared flag has two uses: cancelPlainCopy sets it, and its address tells finishPlainCopy
    // which copy is reporting. The job holds its own reference, so the flag outlives the viewer if
    // need be.
    m_plainCopyCancel = cancel;
    m_exportRunning = true;
    m_exportPercent = -1;
    showExportBar();
    QPointer<SessionViewer> viewer(this);
    handoff::startJob([viewer, recording, target, cancel] {
        PlainCopyOutcome outcome = PlainCopyOutcome::Failed;
        QString error;
        // The partial file is created next to the target so that it can be renamed over it, which
        // works only within one file system.
        const QString partial = recording::createPartialFileKeepingSuffix(target, &error);
        int copyError = 0;
        if (partial.isEmpty()) {
            qCWarning(lcViewer) << "Export: no partial file beside" << target << error;
        } else if (!copyFileContents(recording, partial, &copyError, *cancel)) {
            recording::discardPartialFile(partial);
            if (copyError == ECANCELED) {
                outcome = PlainCopyOutcome::Cancelled;
            } else {
                qCWarning(lcViewer) << "Export: copying the recording failed:" << qt_error_string(copyError);
                // Failed is the value from the start, so an error that is neither a cancel nor a
                // full disk needs no branch of its own.
                if (diskFull(copyError))
                    outcome = PlainCopyOutcome::DiskFull;
            }
        } else if (!recording::replaceWithPartial(partial, target, &error)) {
            // The rename did not happen, so the target still holds what it held before, and the
            // whole but unused copy is removed.
            recording::discardPartialFile(partial);
            qCWarning(lcViewer) << "Export: could not put the copy in place:" << error;
        } else {
            outcome = PlainCopyOutcome::Done;
        }
        // The result is posted to the application object because the viewer may be gone by then.
        // The QPointer is tested in the posted call, on the thread that deletes widgets. Capturing
        // `cancel` keeps its address from being reused before the comparison.
        handoff::postTo(QCoreApplication::instance(), [viewer, cancel, target, outcome] {
            if (viewer)
                viewer->finishPlainCopy(cancel.get(), target, outcome);
        });
    });
}

void SessionViewer::finishPlainCopy(const void *copy, const QString &target, PlainCopyOutcome outcome)
{
    // A report from a copy that is no longer the current one is dropped, so it cannot take down
    // the bar or clear the state of a later export.
    if (copy != m_plainCopyCancel.get())
        return;
    // All state is cleared before the toast and the telemetry signal, so code reached from them
    // finds exportBusy() no longer held by this copy.
    m_plainCopyCancel.reset();
    m_exportRunning = false;
    m_exportPercent = -1;
    hideExportBar();
    switch (outcome) {
    case PlainCopyOutcome::Done:
        showToast(tr("Exported to %1").arg(QFileInfo(target).fileName()), false);
        emit telemetryEvent(QStringLiteral("export_completed"), {{QStringLiteral("format"), QStringLiteral("mp4")}});
        break;
    case PlainCopyOutcome::Cancelled:
        showToast(tr("Export cancelled"), false);
        break;
    case PlainCopyOutcome::DiskFull:
        showToast(recording::diskFullMessage(target), false);
        break;
    case PlainCopyOutcome::Failed:
        showToast(tr("Export failed — could not write the file"), false);
        break;
    }
}

void SessionViewer::cancelPlainCopy()
{
    // This only raises the flag. The viewer stays busy and the bar stays up until the job notices
    // and finishPlainCopy runs.
    if (m_plainCopyCancel)
        m_plainCopyCancel->store(true);
}

void SessionViewer::exportGif(bool useSelection, int width, int fps)
{
    flushInspectorEdits();
    const QString recording = findRecordingPath();
    if (recording.isEmpty())
        return;
    // completeBaseName() strips only the last suffix, so "demo.v2.mp4" is proposed as
    // "demo.v2.gif".
    const QString proposed =
        QDir(proposedFolder()).filePath(QFileInfo(recording).completeBaseName() + QStringLiteral(".gif"));
    QString target = dialogs().saveFilePath(this, tr("Export GIF"), proposed, tr("Animated GIF (*.gif)"));
    if (target.isEmpty())
        return;
    // A name typed without the suffix gets it, so "clip" becomes "clip.gif", while "clip.GIF" is
    // left as it is.
    if (!target.endsWith(QLatin1String(".gif"), Qt::CaseInsensitive))
        target += QStringLiteral(".gif");
    exportGifTo(target, useSelection, width, fps);
}

// Starts a GIF at a known path without asking. A plain take is converted directly, while a project
// is first baked to MP4 by the controller. Most early exits also emit gifExportFinished(false), so
// a caller waiting on that signal is not left hanging.
void SessionViewer::exportGifTo(const QString &outputPath, bool useSelection, int width, int fps)
{
    flushInspectorEdits();
    const QString recording = findRecordingPath();
    if (recording.isEmpty() || outputPath.isEmpty()) {
        emit gifExportFinished(false, tr("No recording to export"));
        return;
    }
    // No gifExportFinished here: a listener would take it for the end of the export that is still
    // running.
    if (exportBusy()) {
        showToast(tr("An export is already running"), false);
        return;
    }
    if (refuseTargetOfSession(outputPath)) {
        emit gifExportFinished(false, tr("Choose another file — that one belongs to this session"));
        return;
    }
    double start = std::max(0.0, m_trimIn);
    double end = m_trimOut >= 0 ? m_trimOut : -1.0;
    if (useSelection) {
        double spanStart = 0;
        double spanEnd = 0;
        // A selection that is missing or too short leaves start and end alone, so the export falls
        // back to the trim range.
        if (selectionExportRange(&spanStart, &spanEnd, nullptr)) {
            start = spanStart;
            end = spanEnd;
        }
    }

    if (!m_projectMounted) {
        startGifConversion(recording, start, end, width, fps, outputPath);
        return;
    }

    // Two stages: the controller bakes the edited take into a private
    // folder, then the bake becomes the GIF (notifyExportFinished).
    dropGifBakeFolder();
    // QTemporaryDir replaces the X's with random characters and creates the folder, so two viewers
    // baking at once do not share one.
    auto folder = std::make_unique<QTemporaryDir>(QDir(QDir::tempPath()).filePath(QStringLiteral("velmarinth-gif-XXXXXX")));
    if (!folder->isValid()) {
        qCWarning(lcViewer) << "GIF export: no private folder for the bake:" << folder->errorString();
        showToast(tr("GIF export failed — %1").arg(tr("could not bake the video")), false);
        emit gifExportFinished(false, tr("could not bake the video"));
        return;
    }
    m_gifBakeDir = std::move(folder);
    // The request is complete before the signal is emitted, because notifyExportFinished may be
    // called from within it and reads these fields.
    m_pendingGif.active = true;
    // This path is also the key by which notifyExportFinished knows that a finished file is the
    // bake and not an ordinary MP4.
    m_pendingGif.bakePath = m_gifBakeDir->filePath(
        QStringLiteral("velmarinth-gif-%1.mp4").arg(QDateTime::currentMSecsSinceEpoch()));
    m_pendingGif.gifPath = outputPath;
    m_pendingGif.width = width;
    m_pendingGif.fps = fps;
    // The zeros leave the bake unscaled. The requested width and frame rate wait in m_pendingGif
    // for the second stage, while the range is applied here, in the first.
    const recording::EditSpec spec =
        recording::buildExportSpec(m_project, m_sessionDir, m_pendingGif.bakePath, start, end, 0, 0);
    emit exportProjectRequested(recording, spec);
    // A controller that refused at once has already reported the failure.
    if (m_pendingGif.active)
        showToast(tr("Exporting GIF…"), false);
}

QStringList SessionViewer::exportSummaryText() const
{
    QStringList lines;
    // For a 60 s take an end of 59.97 is not listed and 59.9 is. This test must match the one in
    // showExportSheet, or the sheet would call a take trimmed without a trim line, or the reverse.
    if (m_trimIn > kSummaryTrimTolerance
        || (m_trimOut > 0 && m_durationSec > 0 && m_trimOut < m_durationSec - kSummaryTrimTolerance)) {
        // A trim may have only a start. With -1 as the end, the line shows the take's duration
        // instead, such as "Trim 0:05–1:00".
        const double out = m_trimOut < 0 ? m_durationSec : m_trimOut;
        lines << tr("Trim %1–%2").arg(summaryClock(std::max(0.0, m_trimIn)), summaryClock(out));
    }
    if (m_projectMounted) {
        const recording::SmartProject &p = m_project;
        if (p.background.enabled)
            lines << tr("Background");
        if (!p.zoom.segments.isEmpty())
            lines << tr("%n zoom(s)", nullptr, int(p.zoom.segments.size()));
        if (p.cursor.enabled)
            lines << tr("Cursor");
        // Camera and phone layers are listed only when switched on and backed by a track or path,
        // since a switch alone puts nothing in the picture.
        if (p.camera.enabled && !p.camera.track.isEmpty())
            lines << tr("Camera");
        if (p.iphone.enabled && !p.iphone.path.isEmpty())
            lines << tr("iPhone layer");
        if (!p.blurs.isEmpty())
            lines << tr("%n blur(s)", nullptr, int(p.blurs.size()));
        if (p.captionsEnabled && !p.captions.isEmpty())
            lines << tr("%n text banner(s)", nullptr, int(p.captions.size()));
        if (p.audio.system.denoise || p.audio.mic.denoise)
            lines << tr("Noise reduction");
    } else if (lines.isEmpty()) {
        // Reached only by a plain take without a trim, so the list is never empty for a plain
        // take. A project without edits can give an empty list.
        lines << tr("Original recording");
    }
    return lines;
}

// ---- the GIF exporter -------------------------------------------------------

void SessionViewer::ensureExporter()
{
    // The exporter is made at the first GIF and then reused. Without this return the signals would
    // be connected again and each toast would appear several times.
    if (m_gifExporter)
        return;
    m_gifExporter = std::make_unique<recording::VideoExporter>();
    m_gifExporter->setFfmpegPath(AppPaths::ffmpegPath());
    connect(m_gifExporter.get(), &recording::VideoExporter::exportProgress, this, &SessionViewer::onGifProgress);
    connect(m_gifExporter.get(), &recording::VideoExporter::exportComplete, this, &SessionViewer::onGifExported);
    connect(m_gifExporter.get(), &recording::VideoExporter::exportError, this, &SessionViewer::onGifFailed);
}

void SessionViewer::startGifConversion(const QString &source, double startSec, double endSec, int width, int fps,
                                       const QString &gifPath)
{
    ensureExporter();
    recording::GifExportOptions options;
    options.startSec = startSec;
    options.endSec = endSec;
    options.width = width;
    options.fps = fps;
    options.outputPath = gifPath;
    // The last GIF may have left this at 90 or more, so it is reset or the first notices of the
    // new one could be swallowed.
    m_gifPercent = -1;
    showToast(tr("Exporting GIF…"), false);
    m_gifExporter->startGifExport(source, options);
}

void SessionViewer::onGifProgress(int percent)
{
    // One notice per tenth; -1 falls with 0..9, so the first comes at 10 %.
    if (percent >= 100 || percent / 10 == m_gifPercent / 10)
        return;
    // Only reported values are stored, so after 10 the values 11 to 19 are silent and 20 speaks
    // again. 100 is left to the completion toast.
    m_gifPercent = percent;
    showToast(tr("Exporting GIF… %1%").arg(percent), false);
}

void SessionViewer::onGifExported(const QString &path)
{
    // The conversion has finished reading the bake by now. For a GIF made straight from a plain
    // take there is no folder, and the call does nothing.
    dropGifBakeFolder();
    showToast(tr("Exported to %1").arg(QFileInfo(path).fileName()), false);
    revealExportedFile(path);
    emit telemetryEvent(QStringLiteral("export_completed"), {{QStringLiteral("format"), QStringLiteral("gif")}});
    emit gifExportFinished(true, path);
}

void SessionViewer::onGifFailed(const QString &message)
{
    dropGifBakeFolder();
    showToast(tr("GIF export failed — %1").arg(message), false);
    emit gifExportFinished(false, message);
}

void SessionViewer::dropGifBakeFolder()
{
    m_gifTempFile.clear();
    // QTemporaryDir removes the folder and the bake (whole or partial) in it.
    m_gifBakeDir.reset();
}

// Call this when the take is unloaded or the viewer goes away. It withdraws a GIF still waiting
// for its bake and removes the bake folder.
void SessionViewer::resetExportForUnload()
{
    if (m_pendingGif.active) {
        // The bake is of the take going away; nobody waits for it now. A
        // viewer being destroyed takes no report any more: the controller
        // finds it gone and its bake fails into a folder that is gone too.
        m_pendingGif = PendingGif();
        if (!m_beingDestroyed)
            emit exportCancelRequested();
    }
    // A conversion already running keeps its open bake until it ends.
    dropGifBakeFolder();
}

// ---- the end of an export ---------------------------------------------------

void SessionViewer::setExportProgress(int percent)
{
    // exportGifTo does not set m_exportRunning, so progress from a GIF's bake ends here and shows
    // no bar.
    if (!m_exportRunning)
        return;
    // The value is kept even when no bar exists, because showEvent writes it into the bar it
    // builds.
    m_exportPercent = std::clamp(percent, 0, 100);
    if (m_exportLabel) {
        m_exportLabel->setText(tr("Exporting… %1%").arg(m_exportPercent));
        positionExportBar();
    }
}

// The one entry for the controller's result, for MP4 exports and GIF bakes alike. On success
// pathOrError is the written file, otherwise the reason. `report` affects only the telemetry of an
// MP4, not what the user sees.
void SessionViewer::notifyExportFinished(bool ok, const QString &pathOrError, bool report)
{
    m_exportRunning = false;
    m_exportPercent = -1;
    hideExportBar();

    // While a GIF waits, any failure is taken as its own, since a failure carries no path to
    // compare. A success must name the bake, or it is handled as a normal export below.
    if (m_pendingGif.active && (!ok || pathOrError == m_pendingGif.bakePath)) {
        // The request is copied and then cleared before the conversion starts, so from here on
        // exportBusy() depends on the exporter itself.
        const PendingGif request = m_pendingGif;
        m_pendingGif = PendingGif();
        if (ok) {
            m_gifTempFile = request.bakePath;
            // The bake is already cut, so it is converted whole. A range of 5 to 12 s gave a 7 s
            // bake, and applying 5 to 12 again would lose its first 5 s.
            startGifConversion(request.bakePath, 0, -1, request.width, request.fps, request.gifPath);
            return;
        }
        dropGifBakeFolder();
        const QString reason = pathOrError.isEmpty() ? tr("could not bake the video") : pathOrError;
        showToast(tr("GIF export failed — %1").arg(reason), false);
        emit gifExportFinished(false, pathOrError);
        return;
    }

    if (ok) {
        showToast(tr("Exported to %1").arg(QFileInfo(pathOrError).fileName()), false);
        revealExportedFile(pathOrError);
        if (report)
            emit telemetryEvent(QStringLiteral("export_completed"), {{QStringLiteral("format"), QStringLiteral("mp4")}});
    } else if (pathOrError == QLatin1String("cancelled")) {
        // The controller marks a cancel with this exact, untranslated word. Changing it on one
        // side alone would show the cancel as a failed export.
        showToast(tr("Export cancelled"), false);
    } else {
        showToast(tr("Export failed — %1").arg(pathOrError.isEmpty() ? tr("could not bake the video") : pathOrError),
                  false);
    }
}

void SessionViewer::showExportNote(const QString &text)
{
    if (!text.isEmpty())
        showToast(text, false);
}

void SessionViewer::revealExportedFile(const QString &path)
{
    if (path.isEmpty() || !QFileInfo::exists(path))
        return;
    static DesktopFileManager desktop;
    // A file manager set on the viewer wins. Otherwise all viewers share one desktop instance,
    // made at the first call.
    FileManager &fileManager = m_fileManager ? *m_fileManager : desktop;
    if (!fileManager.showInFolder(QFileInfo(path).absoluteFilePath()))
        qCInfo(lcViewer) << "Export: the file manager could not be asked to show" << path;
}

QMetaObject::Connection SessionViewer::connectExportProjectRequested(QObject *context, ExportProjectHandler handler)
{
    // Passing `context` ties the connection to that object: when it is destroyed Qt drops the
    // connection, so the handler is not called with dead captures.
    return connect(this, &SessionViewer::exportProjectRequested, context,
                   [handler = std::move(handler)](const QString &input, const recording::EditSpec &spec) {
                       handler(input, spec);
                   });
}

QMetaObject::Connection SessionViewer::connectExportCancelRequested(QObject *context, std::function<void()> handler)
{
    return connect(this, &SessionViewer::exportCancelRequested, context, [handler = std::move(handler)] { handler(); });
}

// ---- the export bar ---------------------------------------------------------

QWidget *SessionViewer::exportBarHost() const
{
    // The bar goes on the composite's host only while that can really be seen, and on the video
    // surface otherwise. The answer can change when the window is shown or minimized, so it is
    // asked anew each time the bar is built.
    const QWidget *top = window();
    if (m_compositeMounted && m_hostWidget && m_hostWidget->isVisible() && top && top->isVisible()
        && !top->isMinimized())
        return m_hostWidget;
    return m_videoSurface;
}

void SessionViewer::hideExportBar()
{
    if (m_exportBar) {
        m_exportBar->hide();
        // Deletion is deferred because this can run inside the Cancel button's own click: the
        // cancel signal may bring the final report straight back, and deleting the button there
        // would pull it from under its handler.
        m_exportBar->deleteLater();
    }
    m_exportBar = nullptr;
    m_exportLabel = nullptr;
    m_exportCancelButton = nullptr;
}

void SessionViewer::showExportBar()
{
    QWidget *host = exportBarHost();
    if (!host)
        return;
    // An old bar may sit on another host, so it is replaced and not moved. m_exportPercent is
    // untouched, and the new label starts without a number.
    hideExportBar();

    auto *bar = new QWidget(host);
    bar->setObjectName(QStringLiteral("exportBar"));
    // Lets a plain QWidget paint the background given by the style sheet.
    bar->setAttribute(Qt::WA_StyledBackground);
    bar->setStyleSheet(
        QStringLiteral("#exportBar { background: %1; border-radius: %2px; }").arg(QStringLiteral("#7C6CF5")).arg(16));
    auto *layout = new QHBoxLayout(bar);
    layout->setContentsMargins(14, 8, 8, 8);
    layout->setSpacing(10);

    auto *label = new QLabel(tr("Exporting…"), bar);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(
        QStringLiteral("QLabel { color: #FFFFFF; font-size: %1px; font-weight: 600;   background: transparent; }")
            .arg(12));
    layout->addWidget(label);

    auto *cancel = new QPushButton(tr("Cancel"), bar);
    cancel->setObjectName(QStringLiteral("exportCancelButton"));
    cancel->setCursor(Qt::PointingHandCursor);
    cancel->setToolTip(tr("Stop this export"));
    // With focus, a 2px border plus 2px and 10px of padding equals the normal 4px and 12px, so the
    // button keeps its size when the focus reaches it.
    cancel->setStyleSheet(QStringLiteral("QPushButton { color: #FFFFFF; font-size: %1px; font-weight: 700;   "
                                         "background: rgba(255,255,255,0.18); border: none;   border-radius: %2px; "
                                         "padding: 4px 12px; }QPushButton:hover { background: rgba(255,255,255,0.30); }"
                                         "QPushButton:focus { border: %3px solid #FFFFFF; padding: %4px %5px; }")
                              .arg(12)
                              .arg(10)
                              .arg(2)
                              .arg(2)
                              .arg(10));
    connect(cancel, &QPushButton::clicked, this, &SessionViewer::onExportCancelClicked);
    layout->addWidget(cancel);

    m_exportBar = bar;
    m_exportLabel = label;
    m_exportCancelButton = cancel;
    positionExportBar();
    bar->show();
    bar->raise();
}

void SessionViewer::positionExportBar()
{
    if (!m_exportBar)
        return;
    QWidget *host = m_exportBar->parentWidget();
    // The size must be settled first, since the position depends on it. A 200 px bar in an 800 px
    // host lands at x = 300. Call this after each change of the label, whose width moves the
    // centre.
    m_exportBar->adjustSize();
    const int x = host ? (host->width() - m_exportBar->width()) / 2 : 0;
    m_exportBar->move(x, 16);
    m_exportBar->raise();
}

void SessionViewer::onExportCancelClicked()
{
    if (m_exportLabel)
        m_exportLabel->setText(tr("Cancelling…"));
    // The bar stays up but can't be clicked again. It goes when the export reports its end, not
    // here.
    if (m_exportCancelButton)
        m_exportCancelButton->setEnabled(false);
    positionExportBar();
    if (m_plainCopyCancel) {
        // A plain copy runs here, not in the controller.
        cancelPlainCopy();
        return;
    }
    // Nothing may follow this that uses the bar, as the report can arrive within the emit and
    // remove it.
    emit exportCancelRequested();
}

void SessionViewer::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_exportRunning)
        return;
    const int percent = m_exportPercent;
    // The window may have been hidden when the export began, and the right host may differ now, so
    // the bar is built afresh on each show.
    showExportBar();
    // -1 means that no progress has come yet, and the label then keeps its text without a number.
    // A plain copy stays that way throughout.
    if (percent >= 0 && m_exportRunning) {
        m_exportPercent = std::min(percent, 100);
        if (m_exportLabel)
            m_exportLabel->setText(tr("Exporting… %1%").arg(m_exportPercent));
        positionExportBar();
    }
}

// ---- the export sheet -------------------------------------------------------

stage::ExportSheet *SessionViewer::exportSheet() const
{
    return m_exportSheet.data();
}

void SessionViewer::wireExportSheetButton()
{
    connect(m_inspector, &stage::StageControlPanel::exportSheetRequested, this, &SessionViewer::openExportSheet);
}

void SessionViewer::openExportSheet()
{
    // A snapshot session offers no video in the sheet, so it opens on the guide.
    showExportSheet(m_isSnapshotSession ? QStringLiteral("guide") : QStringLiteral("video"));
}

// Gives the time range of the object selected in the inspector, in seconds. On false the outputs
// are not written, so callers keep their defaults. Each output pointer may be null.
bool SessionViewer::selectionExportRange(double *start, double *end, QString *label) const
{
    if (!m_inspector)
        return false;
    const int kind = m_inspector->selectionKind();
    const int index = m_inspector->selectionIndex();
    // A negative index means nothing is selected. The upper bound is tested in each case, against
    // that kind's own list, because the inspector's index can lie beyond it.
    if (index < 0)
        return false;
    const recording::SmartProject &p = m_project;
    double from = 0;
    double to = 0;
    QString name;
    // Project times here are in milliseconds and exports take seconds, so 1500 to 4000 becomes 1.5
    // to 4.0.
    auto msSpan = [&](qint64 a, qint64 b) {
        from = double(a) / 1000.0;
        to = double(b) / 1000.0;
    };
    switch (kind) {
    case 1:
        if (index >= p.zoom.segments.size())
            return false;
        msSpan(p.zoom.segments.at(index).startMs, p.zoom.segments.at(index).endMs);
        name = tr("zoom");
        break;
    case 2:
        if (index >= p.blurs.size())
            return false;
        msSpan(p.blurs.at(index).startMs, p.blurs.at(index).endMs);
        name = tr("blur");
        break;
    case 3:
        if (index >= p.camera.spans.size())
            return false;
        msSpan(p.camera.spans.at(index).start, p.camera.spans.at(index).end);
        name = tr("camera span");
        break;
    case 4:
        if (index >= p.captions.size())
            return false;
        // Captions already hold seconds, so they skip msSpan. Passing them through it would shrink
        // them a thousandfold.
        from = p.captions.at(index).tStart;
        to = p.captions.at(index).tEnd;
        name = tr("text");
        break;
    case 5:
        if (index >= p.iphone.spans.size())
            return false;
        msSpan(p.iphone.spans.at(index).start, p.iphone.spans.at(index).end);
        name = tr("iPhone span");
        break;
    default:
        return false;
    }
    // A span from 1.00 to 1.04 s is refused. The negated form also turns away NaN, for which the
    // comparison is false.
    if (!(to > from + kMinSpanSec))
        return false;
    if (start)
        *start = from;
    if (end)
        *end = to;
    if (label)
        *label = tr("Selected %1 · %2–%3").arg(name, formatClock(from), formatClock(to));
    return true;
}

void SessionViewer::showExportSheet(const QString &tab)
{
    if (m_sessionDir.isEmpty())
        return;
    emit featureUsed(QStringLiteral("export_sheet"));
    // The sheet is made and wired once and then refilled at each opening, so the connections below
    // are not doubled.
    if (!m_exportSheet) {
        auto *sheet = new stage::ExportSheet(this);
        m_exportSheet = sheet;
        // Every request but a reset closes the sheet before it is carried out.
        connect(sheet, &stage::ExportSheet::exportVideoRequested, this, [this, sheet](int w, int h) {
            sheet->dismiss();
            exportVideo(w, h);
        });
        connect(sheet, &stage::ExportSheet::exportGifRequested, this, [this, sheet](bool span, int w, int fps) {
            sheet->dismiss();
            exportGif(span, w, fps);
        });
        connect(sheet, &stage::ExportSheet::guideExportRequested, this, [this, sheet](const QString &format) {
            sheet->dismiss();
            emit recapExportRequested(format);
        });
        connect(sheet, &stage::ExportSheet::resetEditsRequested, this, [this] {
            // -1 and -1 stand for no trim. The sheet is then filled again, so its summary and
            // range no longer show the trim just removed.
            setTrimRange(-1, -1, true);
            emit trimChanged(-1, -1);
            onSeek(0);
            showToast(tr("Edits reset"), false);
            showExportSheet(QStringLiteral("video"));
        });
        // Closing the sheet would otherwise leave the viewer without the keyboard focus its
        // shortcuts may need.
        connect(sheet, &stage::ExportSheet::closed, this, [this] { setFocus(Qt::OtherFocusReason); });
        wireShareSheet(sheet);
    }

    stage::ExportRequest request;
    // Without a compositor the size stays invalid, which says that the source's dimensions are not
    // known.
    request.sourceSize = m_compositor ? m_compositor->videoSize() : QSize();
    request.durationSec = m_durationSec;
    const bool trim = m_trimIn > kSummaryTrimTolerance
                      || (m_trimOut > 0 && m_durationSec > 0 && m_trimOut < m_durationSec - kSummaryTrimTolerance);
    request.trimmed = trim;
    request.trimInSec = trim ? std::max(m_trimIn, 0.0) : -1.0;
    // An open end is replaced by the duration here, because the sheet shows this value.
    // exportVideo works from the trim members and still passes -1 on.
    request.trimOutSec = trim ? (m_trimOut < 0 ? m_durationSec : m_trimOut) : -1.0;
    const QString recording = findRecordingPath();
    request.hasVideo = !m_isSnapshotSession && !recording.isEmpty();
    request.isProject = m_projectMounted;
    request.includes = exportSummaryText();
    request.sourceBytes = recording.isEmpty() ? 0 : QFileInfo(recording).size();
    double spanStart = 0;
    double spanEnd = 0;
    QString spanLabel;
    // The sheet and exportGifTo use the same function, so the range named in the sheet is the one
    // exported while the selection stays the same.
    request.hasSpan = selectionExportRange(&spanStart, &spanEnd, &spanLabel);
    if (request.hasSpan) {
        request.spanLabel = spanLabel;
        request.spanStartSec = spanStart;
        request.spanEndSec = spanEnd;
    }
    const int items = snapshotCount();
    // Snapshots are reported as 0 until the recap can be exported, even if some already exist.
    request.snapshotCount = m_recapExportReady ? items : 0;
    request.selectedSnapshot = -1;
    request.canExtractText = false;
    request.hasRecapText = false;
    request.snapshotOnly = m_isSnapshotSession;
    // The sharing fields are filled before setState, so the sheet receives one complete request,
    // and it opens only after that.
    fillShareRequest(request);
    m_exportSheet->setState(request);
    m_exportSheet->open(stage::ExportSheet::tabIndexFor(tab));
}

} // namespace velmarinth
