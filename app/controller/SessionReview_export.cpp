// Exports through the controller: the session viewer's export of its
// project (the composite exporter for a composite project, else the editor's
// exporter) and the edit panel's edited export, which replaces the session's
// recording or saves the result as a new session and then puts the
// session's files in place (session.json, poster, chapter list).
//
// Everything here runs on the GUI thread, where both exporters deliver
// their signals.

#include "app/controller/ControllerLog_p.h"
#include "app/controller/SessionReview.h"
#include "platform/fs/SaveFile.h"

#include "foundation/AppPaths.h"
#include "foundation/ToolRunner.h"
#include "recording/archive/VideoChapters.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"
#include "recording/export/SmartCompositeExporter.h"
#include "recording/export/VideoExporter.h"

#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QSpacerItem>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace velmarinth {

namespace {

// The largest ffprobe document read for a duration.
constexpr qsizetype kMaxProbeJson = 1 << 20;

// Object name that setExportButton looks up among the edit panel's children. A panel with no push
// button of this name is left alone without a message.
const QString kExportButton = QStringLiteral("exportBtn");

// POSIX rename: replaces `to` in one step when it exists.
bool renameOver(const QString &from, const QString &to)
{
    // Unlike QFile::rename, which refuses when the target exists, this overwrites it, so a reader
    // finds either the old file or the new one and never a gap. Both names must be on the same
    // file system; the callers rename within one folder.
    return std::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// "recording.mp4" → "recording_original.mp4" in the same folder.
QString backupNameOf(const QString &path)
{
    const QFileInfo info(path);
    // completeBaseName cuts only at the last dot, so "take.1.mp4" becomes "take.1_original.mp4",
    // and a name without a suffix simply gains "_original".
    QString name = info.completeBaseName() + QStringLiteral("_original");
    if (!info.suffix().isEmpty())
        name += QLatin1Char('.') + info.suffix();
    return info.absoluteDir().filePath(name);
}

// True when `path` is a folder directly inside `base` (links followed).
bool isFolderInside(const QString &path, const QString &base)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QString canonicalBase = QFileInfo(base).canonicalFilePath();
    // canonicalFilePath is empty for a path that doesn't exist. Without this test a missing folder
    // could be compared as if it were a real location, and onExportError deletes recursively on a
    // true result.
    if (canonical.isEmpty() || canonicalBase.isEmpty())
        return false;
    // Only a direct child passes: for base /s, /s/a is accepted, while /s/a/b and /s itself are
    // not.
    return QFileInfo(canonical).absolutePath() == canonicalBase;
}

// A message box at least `width` pixels wide (its own layout otherwise
// shrinks it to the longest line).
void widenMessageBox(QMessageBox &box, int width)
{
    // Relies on QMessageBox laying itself out in a grid. If the cast fails the box keeps its
    // natural width and still works.
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout()))
        grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0, 1,
                      grid->columnCount());
}

} // namespace

// Reads format.duration from ffprobe's JSON and returns seconds, with 0.0 standing for "unknown".
// Missing keys, a wrong type, malformed JSON and negative or non-finite values all end as 0.0, so
// callers need only test for a positive result.
double VelmarinthApp::durationFromProbeJson(const QByteArray &json)
{
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject())
        return 0.0;
    const QJsonValue value = doc.object().value(QStringLiteral("format")).toObject().value(QStringLiteral("duration"));
    bool ok = false;
    double seconds = 0.0;
    // ffprobe writes the duration as a string such as "12.480000"; a plain JSON number is accepted
    // as well. Any other type leaves ok false and yields 0.0.
    if (value.isString())
        seconds = value.toString().toDouble(&ok);
    else if (value.isDouble()) {
        seconds = value.toDouble();
        ok = true;
    }
    // A file from elsewhere may claim anything; only a real length counts.
    if (!ok || !std::isfinite(seconds) || seconds < 0.0)
        return 0.0;
    return seconds;
}

SessionReview::SessionReview(VelmarinthApp &app) : QObject(&app), m_app(app)
{
    constructExporters();
}

SessionReview::~SessionReview() = default;

// Builds only the editor's exporter. The composite exporter waits for the first composite request,
// in ensureCompositeExporter.
void SessionReview::constructExporters()
{
    recording::registerEditSpecMetaType();
    // Two different EditSpec types are in use: the edit panel's request, with trimIn and trimOut,
    // and the exporters' recording::EditSpec, with trimStart and trimEnd. onExportRequested
    // converts the first into the second.
    qRegisterMetaType<velmarinth::EditSpec>("velmarinth::EditSpec");
    // The default is local time. It names new session folders directly and is converted to UTC for
    // session.json.
    m_exportClock = [] { return QDateTime::currentDateTime(); };
    m_editorExporter = std::make_unique<recording::VideoExporter>();
    // The ffmpeg the program found (beside it first), with its ffprobe.
    m_editorExporter->setFfmpegPath(AppPaths::ffmpegPath());
    // For every run of the editor's exporter, also those a viewer export
    // starts: the handlers themselves tell an edited export from the rest.
    connect(m_editorExporter.get(), &recording::VideoExporter::exportProgress, this,
            &SessionReview::onExportProgress);
    connect(m_editorExporter.get(), &recording::VideoExporter::exportComplete, this,
            &SessionReview::onExportComplete);
    connect(m_editorExporter.get(), &recording::VideoExporter::exportError, this, &SessionReview::onExportError);
}

// ---- the parts of the editor page ------------------------------------------

void SessionReview::setSessionViewer(SessionViewerExportInterface *viewer)
{
    // The old viewer's connections go first, so that setting a viewer again, even the same one,
    // can't make one request start two exports.
    for (const QMetaObject::Connection &c : std::as_const(m_viewerConnections))
        disconnect(c);
    m_viewerConnections.clear();
    m_exportViewerCalls = viewer;
    m_exportViewer = viewer ? viewer->exportViewerObject() : nullptr;
    if (!viewer)
        return;
    // Made whenever a viewer exists: a composite export needs no edit panel,
    // and a missing editor exporter is answered to the viewer.
    const QMetaObject::Connection request = viewer->connectExportProjectRequested(
        this, [this](const QString &input, const recording::EditSpec &spec) { onExportProjectRequested(input, spec); });
    const QMetaObject::Connection cancel =
        viewer->connectExportCancelRequested(this, [this] { onViewerExportCancelRequested(); });
    if (!request || !cancel)
        qCWarning(lcApp) << "Session viewer: its export signals could not be connected";
    m_viewerConnections << request << cancel;
}

// Passing null detaches the panel. An edited export already running carries on, since its state is
// in m_pendingExport and setExportButton does nothing without a panel.
void SessionReview::setEditPanel(EditPanelExportInterface *panel)
{
    disconnect(m_editPanelConnection);
    m_editPanel = panel ? panel->editPanelWidget() : nullptr;
    if (!panel)
        return;
    m_editPanelConnection = panel->connectExportRequested(
        this, [this](const velmarinth::EditSpec &request) { onExportRequested(request); });
    if (!m_editPanelConnection)
        qCWarning(lcApp) << "Edit panel: its export signal could not be connected";
}

void SessionReview::setExportPrompts(ExportPrompts prompts)
{
    m_exportPrompts = std::move(prompts);
}

void SessionReview::setExportClock(std::function<QDateTime()> now)
{
    // An empty function is ignored, because m_exportClock is called without a check when folders
    // are named and session.json is written.
    if (now)
        m_exportClock = std::move(now);
}

void SessionReview::setCompositeExporterFactory(
    std::function<std::unique_ptr<recording::SmartCompositeExporter>()> factory)
{
    // Takes effect only if set before the first composite export: ensureCompositeExporter creates
    // the exporter once and keeps it.
    m_compositeFactory = std::move(factory);
}

// Can stay true for up to one interval after a composite export has ended, because the timer stops
// itself at its next tick.
bool SessionReview::isExportLoadTimerActive() const
{
    return m_exportLoadTimer && m_exportLoadTimer->isActive();
}

// Every call to the viewer goes through here, so its interface pointer is never used once the
// tracked object is gone. Callers must handle null; the small wrappers below turn it into no
// action or an empty string.
SessionViewerExportInterface *SessionReview::exportViewer() const
{
    // The viewer's object going away takes the interface with it.
    return m_exportViewer ? m_exportViewerCalls : nullptr;
}

void SessionReview::viewerExportFinished(bool ok, const QString &text, bool report)
{
    if (SessionViewerExportInterface *viewer = exportViewer())
        viewer->notifyExportFinished(ok, text, report);
}

void SessionReview::viewerExportProgress(int percent)
{
    if (SessionViewerExportInterface *viewer = exportViewer())
        viewer->setExportProgress(percent);
}

void SessionReview::viewerExportNote(const QString &text)
{
    if (SessionViewerExportInterface *viewer = exportViewer())
        viewer->showExportNote(text);
}

QString SessionReview::viewerSessionDir() const
{
    SessionViewerExportInterface *viewer = exportViewer();
    return viewer ? viewer->sessionDir() : QString();
}

QString SessionReview::viewerRecordingPath() const
{
    SessionViewerExportInterface *viewer = exportViewer();
    return viewer ? viewer->findRecordingPath() : QString();
}

void SessionReview::viewerLoadSession(const QString &folder)
{
    if (SessionViewerExportInterface *viewer = exportViewer())
        viewer->loadSession(folder);
}

// Sets text and enabled state together, so each change of export state passes both. Progress
// updates pass false and thereby keep the button disabled for the whole run.
void SessionReview::setExportButton(const QString &text, bool enabled)
{
    if (!m_editPanel)
        return;
    if (auto *button = m_editPanel->findChild<QPushButton *>(kExportButton)) {
        button->setText(text);
        button->setEnabled(enabled);
    }
}

// With no main window nothing is shown, not even through the replaceable prompt. The message box
// is modal and runs its own event loop, so other events can be handled before this returns; the
// export handlers therefore clear m_pendingExport only afterwards.
void SessionReview::warnExportFailed(const QString &text)
{
    if (!m_app.m_mainWindow)
        return;
    const QString title = VelmarinthApp::tr("Export Failed");
    if (m_exportPrompts.warn) {
        m_exportPrompts.warn(title, text);
        return;
    }
    QMessageBox::warning(m_app.m_mainWindow.get(), title, text, QMessageBox::Ok);
}

// A replacement prompt, when set, answers instead of the dialog. Closing the dialog in any way
// other than the two named buttons counts as Cancel.
VelmarinthApp::ExportChoice SessionReview::askReplaceOrNew()
{
    if (m_exportPrompts.askReplaceOrNew)
        return m_exportPrompts.askReplaceOrNew();
    QMessageBox box(m_app.m_mainWindow.get());
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(VelmarinthApp::tr("Export Edited Video"));
    box.setText(VelmarinthApp::tr("How would you like to save the edited video?"));
    box.setInformativeText(VelmarinthApp::tr("Replace will overwrite the original recording.") + QLatin1Char('\n')
                           + VelmarinthApp::tr("Save as New keeps the original and creates a separate edited copy."));
    QPushButton *replace = box.addButton(VelmarinthApp::tr("Replace Original"), QMessageBox::DestructiveRole);
    QPushButton *saveNew = box.addButton(VelmarinthApp::tr("Save as New"), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    // Pressing Enter picks the choice that keeps the original recording.
    box.setDefaultButton(saveNew);
    widenMessageBox(box, 380);
    box.exec();
    if (box.clickedButton() == replace)
        return ExportChoice::ReplaceOriginal;
    if (box.clickedButton() == saveNew)
        return ExportChoice::SaveAsNew;
    return ExportChoice::Cancel;
}

// ---- the viewer's export of its project ---------------------------------------

void SessionReview::ensureCompositeExporter()
{
    if (m_compositeExporter)
        return;
    // Created on first use and then reused, so the signals below are connected exactly once and
    // each result reaches the viewer a single time.
    m_compositeExporter =
        m_compositeFactory ? m_compositeFactory() : std::make_unique<recording::SmartCompositeExporter>();
    recording::SmartCompositeExporter *exporter = m_compositeExporter.get();
    connect(exporter, &recording::SmartCompositeExporter::completed, this, [this](const QString &path) {
        qCInfo(lcApp).noquote() << "Project export complete:" << path;
        viewerExportFinished(true, path, true);
    });
    connect(exporter, &recording::SmartCompositeExporter::failed, this, [this](const QString &error) {
        qCWarning(lcApp).noquote() << "Project export failed:" << error;
        viewerExportFinished(false, error, true);
    });
    connect(exporter, &recording::SmartCompositeExporter::note, this, [this](const QString &text) {
        qCInfo(lcApp).noquote() << "Project export note:" << text;
        viewerExportNote(text);
    });
    connect(exporter, &recording::SmartCompositeExporter::progress, this, [this](int percent) {
        // The log gets only the multiples of ten, while the viewer gets each value the exporter
        // emits.
        if (percent % 10 == 0)
            qCInfo(lcApp).noquote() << "Project export progress:" << QStringLiteral("%1%").arg(percent);
        viewerExportProgress(percent);
    });
}

// Tells the composite exporter what else is going on: whether the phone is connected, and whether
// a desktop or session recording is active. It reads the state afresh at each call, so it is
// called at the start and then on every timer tick.
void SessionReview::pushExportLoadFlags()
{
    if (!m_compositeExporter)
        return;
    m_compositeExporter->setMirroringActive(m_app.m_iphoneConnected);
    m_compositeExporter->setRecordingActive(m_app.m_desktopRecordingActive
                                            || (m_app.m_sessionRecorder && m_app.m_sessionRecorder->isRecording()));
}

void SessionReview::onExportProjectRequested(const QString &input, const recording::EditSpec &spec)
{
    // The two kinds use different exporters. The composite exporter's running check below
    // therefore doesn't consider a plain export, and a plain start doesn't look at the composite
    // one.
    if (!spec.smartComposite) {
        startPlainExport(input, spec);
        return;
    }
    ensureCompositeExporter();
    if (!m_exportLoadTimer) {
        m_exportLoadTimer = new QTimer(this);
        m_exportLoadTimer->setInterval(m_app.m_timings.exportLoadTickMs);
        connect(m_exportLoadTimer, &QTimer::timeout, this, [this] {
            // The timer has no link to the exporter's end signals. It notices at a tick that the
            // run is over and stops, and the next composite start restarts it.
            if (!m_compositeExporter || !m_compositeExporter->isRunning()) {
                m_exportLoadTimer->stop();
                return;
            }
            pushExportLoadFlags();
        });
    }
    // Done before startExport so that the run begins with current flags instead of waiting for the
    // first tick. If an export is already running, this simply refreshes its flags.
    pushExportLoadFlags();
    if (m_compositeExporter->isRunning()) {
        viewerExportFinished(false, VelmarinthApp::tr("an export is already running"), true);
        return;
    }
    m_compositeExporter->startExport(input, spec);
    // Started without checking that the exporter accepted the job. If it refused at once, the
    // first tick finds it idle and stops the timer.
    m_exportLoadTimer->start();
}

// Runs the viewer's non-composite export on the exporter that the edit panel also uses. Since its
// signals don't say whose run they belong to, each start gets a PlainExportRun with its own
// connections, and m_exportStarting and m_startingRun mark whose start is in progress.
void SessionReview::startPlainExport(const QString &input, const recording::EditSpec &spec)
{
    if (!m_editorExporter) {
        if (m_exportViewer)
            viewerExportFinished(false, VelmarinthApp::tr("no exporter available"), true);
        return;
    }
    // Shared, because the signal handlers, m_plainRun and a cancel poll may each hold the run, and
    // it has to outlive whichever lets go first.
    auto run = std::make_shared<PlainExportRun>();
    // Reports one run exactly once, then drops its connections, so that the
    // viewer's cancel no longer reaches the exporter for it.
    auto finish = [this](const std::shared_ptr<PlainExportRun> &r, bool ok, const QString &text, bool report) {
        if (r->reported)
            return;
        r->reported = true;
        for (const QMetaObject::Connection &c : std::as_const(r->connections))
            disconnect(c);
        r->connections.clear();
        if (m_plainRun == r)
            m_plainRun.reset();
        viewerExportFinished(ok, text, report);
    };
    // While another start is inside the exporter, its refusal belongs to
    // that start alone.
    auto mine = [this](const std::shared_ptr<PlainExportRun> &r) {
        // Example: run A is exporting and the viewer asks for B. While B is inside startExport,
        // m_startingRun is B, so the refusal ends B alone and A stays in m_plainRun. During an
        // edit panel start m_startingRun is null, so no viewer run claims that refusal.
        return !r->reported && (m_exportStarting == ExportStarter::None || m_startingRun == r.get());
    };
    // With no viewer there is nobody to report to, so the export runs without connections and is
    // not kept in m_plainRun.
    if (m_exportViewer) {
        recording::VideoExporter *exporter = m_editorExporter.get();
        run->connections << connect(exporter, &recording::VideoExporter::exportProgress, this,
                                    [this, run, mine](int percent) {
                                        if (mine(run))
                                            viewerExportProgress(percent);
                                    });
        run->connections << connect(exporter, &recording::VideoExporter::exportComplete, this,
                                    [run, mine, finish](const QString &path) {
                                        if (mine(run))
                                            finish(run, true, path, false);
                                    });
        run->connections << connect(exporter, &recording::VideoExporter::exportError, this,
                                    [run, mine, finish](const QString &message) {
                                        if (mine(run))
                                            finish(run, false,
                                                   run->cancelled ? QStringLiteral("cancelled") : message, true);
                                    });
        // Holds the run weakly because the run itself owns this function; a shared pointer here
        // would form a cycle and the run would never be freed.
        run->finish = [weak = std::weak_ptr<PlainExportRun>(run), finish] {
            if (const std::shared_ptr<PlainExportRun> r = weak.lock())
                finish(r, false, QStringLiteral("cancelled"), true);
        };
    }
    // Both markers must be set before startExport and cleared right after it, since the exporter
    // can emit a refusal from inside that call. onExportError uses the same marker to leave a
    // viewer's refusal alone.
    m_exportStarting = ExportStarter::Viewer;
    m_startingRun = run.get();
    m_editorExporter->startExport(input, spec);
    m_exportStarting = ExportStarter::None;
    m_startingRun = nullptr;
    // A run that already ended inside startExport was reported there. Storing it would put a dead
    // run in place of one that may still be exporting, and cancel would then miss the live one.
    if (m_exportViewer && !run->reported)
        m_plainRun = run;
}

void SessionReview::onViewerExportCancelRequested()
{
    if (m_compositeExporter && m_compositeExporter->isRunning())
        m_compositeExporter->cancel();
    // A local copy keeps the run alive, because finishing it resets m_plainRun.
    const std::shared_ptr<PlainExportRun> run = m_plainRun;
    if (!run || run->reported || run->cancelled || !m_editorExporter)
        return;
    // Set before cancel() so that an error signal raised by the cancelling itself reaches the
    // viewer as "cancelled" and not as a failure message. It also makes a second cancel request
    // return early.
    run->cancelled = true;
    m_editorExporter->cancel();
    // The exporter ends a cancelled run without a signal; the viewer is told
    // "cancelled" once the exporter has stopped (unless the run still ended
    // on its own first).
    auto *poll = new QTimer(this);
    poll->setInterval(20);
    // Ends when the run has been reported, the exporter is gone or it has stopped. If the run
    // completed by itself in the meantime, finish sees the reported flag and does nothing, so the
    // viewer never gets two results.
    connect(poll, &QTimer::timeout, this, [this, run, poll] {
        if (!run->reported && m_editorExporter && m_editorExporter->isRunning())
            return;
        poll->stop();
        poll->deleteLater();
        if (run->finish)
            run->finish();
        run->finish = nullptr;
    });
    poll->start();
}

// ---- the edit panel's export ---------------------------------------------------

void SessionReview::onExportRequested(const velmarinth::EditSpec &request)
{
    qCInfo(lcApp) << "Export requested";
    // The session comes from the viewer, not from the edit panel, so without a live viewer an
    // edited export can't start.
    const QString sessionDir = m_exportViewer ? viewerSessionDir() : QString();
    if (sessionDir.isEmpty()) {
        qCWarning(lcApp) << "No session loaded for export";
        return;
    }
    if (m_pendingExport.active) {
        // The button is disabled while one runs; a second request would
        // take over the first one's files.
        qCWarning(lcApp) << "Export requested while an edited export runs; ignored";
        return;
    }
    const QString recordingPath = viewerRecordingPath();
    if (recordingPath.isEmpty() || !QFileInfo::exists(recordingPath)) {
        qCWarning(lcApp).noquote() << "Export aborted — no recording found in" << sessionDir;
        warnExportFailed(VelmarinthApp::tr("No recording file was found for this session, so there is nothing to export."));
        return;
    }
    const ExportChoice choice = askReplaceOrNew();
    if (choice == ExportChoice::Cancel) {
        qCInfo(lcApp) << "Export cancelled by user";
        return;
    }

    // Filled in locally and stored only once the target folder exists. A cancelled choice or a
    // failed mkpath thus leaves m_pendingExport inactive and the next request isn't blocked.
    PendingExport pending;
    pending.active = true;
    pending.sourceSessionDir = sessionDir;
    pending.sourceRecording = recordingPath;
    pending.replace = choice == ExportChoice::ReplaceOriginal;
    // Seconds, kept for two later uses: the fallback duration in onExportComplete and the chapter
    // times in writeChapters.
    pending.trimStart = request.trimIn;
    pending.trimEnd = request.trimOut;
    pending.speed = 1.0;
    if (pending.replace) {
        pending.targetSessionDir = sessionDir;
        // The exporter reads the recording while it writes, so the output needs a name of its own.
        // Being in the same folder, it can later be renamed into place instead of copied.
        pending.outputPath = sessionDir + QStringLiteral("/recording_edited.mp4");
    } else {
        // Beside the session folders; a folder of the same second gets a
        // suffix, so two exports never share one.
        pending.baseFolder = QFileInfo(sessionDir).absolutePath();
        const QString stem = m_exportClock().toString(QStringLiteral("yyyyMMdd_HHmmss")) + QStringLiteral("_edited");
        QString name = stem;
        // Counting starts at 2: if "<stamp>_edited" exists, the next tries are "<stamp>_edited_2",
        // then "<stamp>_edited_3". A plain file of that name also counts as taken.
        for (int n = 2; QFileInfo::exists(pending.baseFolder + QLatin1Char('/') + name); ++n)
            name = stem + QStringLiteral("_%1").arg(n);
        pending.newSessionName = name;
        pending.targetSessionDir = pending.baseFolder + QLatin1Char('/') + name;
        if (!QDir().mkpath(pending.targetSessionDir)) {
            qCWarning(lcApp).noquote() << "Export failed: cannot create" << pending.targetSessionDir;
            warnExportFailed(VelmarinthApp::tr("Video export failed: %1").arg(VelmarinthApp::tr("cannot create the folder %1")
                                                                   .arg(pending.targetSessionDir)));
            return;
        }
        // Gives onExportError leave to delete the folder if the export fails.
        pending.madeTargetFolder = true;
        pending.outputPath = pending.targetSessionDir + QStringLiteral("/recording.mp4");
    }
    // Must be stored before startExport: if the exporter refuses at once, onExportError runs
    // inside that call and needs this record to remove the folder and reset the button.
    m_pendingExport = pending;

    recording::EditSpec spec;
    spec.trimStart = float(request.trimIn);
    spec.trimEnd = float(request.trimOut);
    spec.systemVolume = float(request.systemVolume);
    spec.micVolume = float(request.micVolume);
    spec.outputPath = pending.outputPath;
    const QString systemAudio = sessionDir + QStringLiteral("/_audio.pcm");
    if (QFileInfo::exists(systemAudio))
        spec.systemAudioPath = systemAudio;
    // The path is set only when the file exists; otherwise the spec keeps its default and the
    // exporter isn't pointed at a missing file.
    const QString micAudio = sessionDir + QStringLiteral("/mic_audio.pcm");
    if (QFileInfo::exists(micAudio))
        spec.micAudioPath = micAudio;

    // Set before the start on purpose. A refusal inside startExport restores "Export MP4"; setting
    // the text afterwards would overwrite that and leave the button disabled at 0%.
    setExportButton(VelmarinthApp::tr("Exporting… 0%"), false);
    if (m_editorExporter) {
        m_exportStarting = ExportStarter::EditPanel;
        m_editorExporter->startExport(recordingPath, spec);
        m_exportStarting = ExportStarter::None;
        if (m_pendingExport.active) // a refusal has already been handled
            qCInfo(lcApp).noquote() << "Export started:" << recordingPath << "→" << pending.outputPath;
    }
}

void SessionReview::onExportProgress(int percent)
{
    qCInfo(lcApp).noquote() << "Export progress:" << QStringLiteral("%1%").arg(percent);
    // Progress from a viewer export arrives here too, since the exporter is shared. It is only
    // logged unless an edited export is pending.
    if (m_pendingExport.active && m_exportStarting != ExportStarter::Viewer)
        setExportButton(VelmarinthApp::tr("Exporting… %1%").arg(percent), false);
}

// Returns the file's length in seconds, or 0.0 if ffprobe can't be run, overruns its time limit,
// fails or prints too much. The call waits for the tool, so the GUI thread is held for as long as
// that takes.
double SessionReview::probeExportDuration(const QString &path) const
{
    recording::ToolOptions options;
    options.finishMs = m_app.m_timings.exportProbeMs;
    options.capture = recording::ToolCapture::StandardOutput;
    options.outputLimit = kMaxProbeJson;
    const recording::ToolResult result =
        recording::runTool(AppPaths::ffprobePath(),
                           {QStringLiteral("-v"), QStringLiteral("quiet"), QStringLiteral("-print_format"),
                            QStringLiteral("json"), QStringLiteral("-show_format"),
                            QFileInfo(path).absoluteFilePath()},
                           options);
    // Output cut off at the limit is treated as a failure even with exit code 0, because the JSON
    // would be incomplete.
    if (!result.started || result.timedOut || result.exitCode != 0 || result.outputTruncated)
        return 0.0;
    return VelmarinthApp::durationFromProbeJson(result.output);
}

// Puts the export where the recording was and keeps the first original as a backup. First edit:
// recording.mp4 becomes recording_original.mp4 and the export becomes recording.mp4. Later edits
// overwrite recording.mp4 and leave the backup untouched. finalPath is written only on success,
// error only on failure.
bool SessionReview::replaceRecording(const QString &exported, QString *finalPath, QString *error)
{
    const PendingExport &p = m_pendingExport;
    const QString previous = QFileInfo(p.sourceRecording.isEmpty() ? p.targetSessionDir + QStringLiteral("/recording.mp4")
                                                                    : p.sourceRecording)
                                 .absoluteFilePath();
    // The recording may be named by a session.json from elsewhere: only a
    // file of this session's own folder is renamed.
    if (QFileInfo(previous).dir().canonicalPath() != QDir(p.targetSessionDir).canonicalPath()) {
        *error = VelmarinthApp::tr("the recording %1 lies outside the session folder").arg(previous);
        return false;
    }
    if (QFileInfo::exists(previous)) {
        const QString backup = backupNameOf(previous);
        if (QFileInfo::exists(backup)) {
            // The backup is the true original: keep it, and replace the
            // earlier edit in one step.
            if (!renameOver(exported, previous)) {
                *error = VelmarinthApp::tr("cannot replace %1").arg(previous);
                return false;
            }
        } else {
            if (!QFile::rename(previous, backup)) {
                *error = VelmarinthApp::tr("cannot move %1 to %2").arg(previous, backup);
                return false;
            }
            if (!QFile::rename(exported, previous)) {
                // Put the recording back: the session never loses it.
                if (!QFile::rename(backup, previous))
                    qCWarning(lcApp).noquote() << "Export: the recording stays as" << backup;
                *error = VelmarinthApp::tr("cannot move %1 to %2").arg(exported, previous);
                return false;
            }
        }
    } else if (!QFile::rename(exported, previous)) {
        *error = VelmarinthApp::tr("cannot move %1 to %2").arg(exported, previous);
        return false;
    }
    *finalPath = previous;
    return true;
}

// Replacing updates three keys in the existing object; a new session gets a complete object of its
// own. Problems are only logged, because by now the video is already in its final place.
void SessionReview::writeEditedSessionJson(const QString &finalPath, double duration)
{
    const PendingExport &p = m_pendingExport;
    // Only the folder's own session.json is read and written: a link that
    // leads out of the folder is neither.
    const QString path = recording::sessionJsonPath(p.targetSessionDir);
    QString error;
    if (p.replace) {
        const recording::JsonObjectFile file =
            recording::readSessionJson(p.targetSessionDir);
        // An unreadable or malformed file is not overwritten, as writing a fresh object would
        // destroy whatever data it still holds.
        if (path.isEmpty() || file.state == recording::JsonObjectFile::State::Unreadable
            || file.state == recording::JsonObjectFile::State::Malformed) {
            qCWarning(lcApp).noquote() << "session.json left as it is:"
                                       << p.targetSessionDir + QLatin1Char('/') + recording::SessionLayout::sessionJson() << file.errorText;
            return;
        }
        // Starting from the object that was read keeps the other keys. writeChapters depends on
        // this: when replacing, the source session is this same folder, and it reads "keyframes"
        // from the file just written.
        QJsonObject object = file.object;
        object.insert(QStringLiteral("duration"), duration);
        object.insert(QStringLiteral("is_edited"), true);
        object.insert(QStringLiteral("mp4_path"), finalPath);
        if (!recording::writeJsonObjectFile(path, object, &error))
            qCWarning(lcApp).noquote() << "session.json not written:" << error;
        qCInfo(lcApp).noquote() << "Replaced original recording in:" << p.targetSessionDir;
        return;
    }
    if (p.targetSessionDir.isEmpty() || p.newSessionName.isEmpty())
        return;
    if (path.isEmpty()) {
        qCWarning(lcApp).noquote() << "session.json not written: no session.json inside" << p.targetSessionDir;
        return;
    }
    QString editedFrom;
    if (!p.sourceSessionDir.isEmpty()) {
        const recording::JsonObjectFile source =
            recording::readSessionJson(p.sourceSessionDir);
        // Stays an empty string when the source file can't be read or has no session_id; the new
        // session is written regardless.
        editedFrom = source.object.value(QStringLiteral("session_id")).toString();
    }
    // Start and end both take this one moment, the time of finishing the export in UTC. The length
    // is therefore found only in "duration", not in the difference between the two.
    const QString now = m_exportClock().toUTC().toString(Qt::ISODate);
    QJsonObject object;
    object.insert(QStringLiteral("session_id"), p.newSessionName);
    object.insert(QStringLiteral("start_time"), now);
    object.insert(QStringLiteral("end_time"), now);
    object.insert(QStringLiteral("duration"), duration);
    object.insert(QStringLiteral("mp4_path"), finalPath);
    object.insert(QStringLiteral("screenshots"), QJsonArray());
    object.insert(QStringLiteral("edited_from"), editedFrom);
    object.insert(QStringLiteral("source_session_dir"), p.sourceSessionDir);
    object.insert(QStringLiteral("is_edited"), true);
    if (!recording::writeJsonObjectFile(path, object, &error))
        qCWarning(lcApp).noquote() << "session.json not written:" << error;
    qCInfo(lcApp).noquote() << "Created edited session:" << p.newSessionName;
}

// Grabs one frame as the session's first screenshot, replacing an earlier thumbnail_001.png. It is
// optional: any failure leaves an existing poster as it was and the export still counts as done.
void SessionReview::extractPoster(const QString &finalPath, double duration)
{
    const QString folder = m_pendingExport.targetSessionDir + QStringLiteral("/screenshots");
    if (!QDir().mkpath(folder)) {
        qCWarning(lcApp).noquote() << "Export: cannot create" << folder;
        return;
    }
    const QString poster = folder + QStringLiteral("/thumbnail_001.png");
    // Written beside the poster and put in place only when whole.
    const QString partial = folder + QStringLiteral("/.thumbnail_001.partial.png");
    QFile::remove(partial);
    recording::ToolOptions options;
    options.finishMs = m_app.m_timings.exportPosterMs;
    // Thirty percent into the video but at least half a second: 10 s gives 3 s, 1 s gives 0.5 s,
    // and an unknown length of 0 also gives 0.5 s.
    const double at = std::max(0.3 * duration, 0.5);
    const recording::ToolResult result = recording::runTool(
        AppPaths::ffmpegPath(),
        {QStringLiteral("-y"), QStringLiteral("-ss"), QString::number(at, 'g', 6), QStringLiteral("-i"),
         QFileInfo(finalPath).absoluteFilePath(), QStringLiteral("-frames:v"), QStringLiteral("1"),
         QStringLiteral("-q:v"), QStringLiteral("2"), partial},
        options);
    // The size is checked because ffmpeg can exit with 0 without writing a frame, for instance
    // when the seek point lies past the end. The rename comes last in the condition, so it runs
    // only after every other check has passed.
    if (!result.started || result.timedOut || result.exitCode != 0 || QFileInfo(partial).size() <= 0
        || !renameOver(partial, poster)) {
        QFile::remove(partial);
        return;
    }
    qCInfo(lcApp).noquote() << "Thumbnail extracted:" << poster;
}

// Builds the chapter list from the source session's keyframes, writes chapters.txt beside the
// final video and copies the text to the clipboard. Returns true whenever there was chapter text;
// a failed file write is logged and doesn't change the result.
bool SessionReview::writeChapters(const QString &finalPath)
{
    const PendingExport &p = m_pendingExport;
    if (p.sourceSessionDir.isEmpty())
        return false;
    const recording::JsonObjectFile source =
        recording::readSessionJson(p.sourceSessionDir);
    if (source.state != recording::JsonObjectFile::State::Object)
        return false;
    const QString chapters =
        recording::buildVideoChapters(source.object.value(QStringLiteral("keyframes")).toArray(), p.trimStart,
                                      p.trimEnd > 0 ? p.trimEnd : 0.0, p.speed, 0.0);
    if (chapters.isEmpty())
        return false;
    const QString path = QFileInfo(finalPath).absoluteDir().filePath(QStringLiteral("chapters.txt"));
    QSaveFile file(path);
    // QSaveFile writes to a temporary file until the commit, so a failed write leaves an earlier
    // chapters.txt intact.
    if (file.open(QIODevice::WriteOnly) && file.write(chapters.toUtf8()) >= 0 && velmarinth::platform::commitSaveFile(file))
        qCInfo(lcApp).noquote() << "Chapters written:" << path;
    else
        qCWarning(lcApp).noquote() << "Chapters not written:" << path << file.errorString();
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(chapters);
    return true;
}

// Finishes an edited export in a fixed order: measure, move into place, write session.json, make
// the poster, write chapters, then open the session. Each step uses the results of earlier ones,
// and all of them read m_pendingExport, which is why it is cleared last.
void SessionReview::onExportComplete(const QString &path)
{
    qCInfo(lcApp).noquote() << "Export complete:" << path;
    // Counted for each completed run of this exporter, including the viewer's, since the test for
    // an edited export comes after it.
    m_app.track(QStringLiteral("export_completed"), {{QStringLiteral("format"), QStringLiteral("mp4")}});
    // The rest finishes an edited export only: a viewer export through the
    // same exporter is the viewer's own.
    if (!m_pendingExport.active
        || QFileInfo(path).absoluteFilePath() != QFileInfo(m_pendingExport.outputPath).absoluteFilePath())
        return;

    // Probed before replaceRecording, because that renames the file and this path would no longer
    // exist.
    double duration = probeExportDuration(path);
    if (duration <= 0.0) {
        // A probe that failed (a starved machine can outlast its wait) must
        // not leave the session saying it is 0 s long: the trimmed range at
        // its speed is the export's length.
        const PendingExport &p = m_pendingExport;
        // Trimming from 5 s to 20 s at speed 1.0 gives 15 s. Without a usable range, such as a
        // trim end of 0, the duration stays 0.
        if (p.trimEnd > p.trimStart && p.speed > 0.0)
            duration = (p.trimEnd - p.trimStart) / p.speed;
        qCWarning(lcApp).noquote() << "Export duration probe failed for" << path << "- session.json takes"
                                   << duration << "s from the edit";
    }
    QString finalPath = path;
    if (m_pendingExport.replace) {
        QString error;
        if (!replaceRecording(path, &finalPath, &error)) {
            // The edit stays in recording_edited.mp4; the session keeps its
            // recording.
            qCWarning(lcApp).noquote() << "Export failed:" << error;
            setExportButton(VelmarinthApp::tr("Export MP4"), true);
            warnExportFailed(VelmarinthApp::tr("Video export failed: %1").arg(error));
            clearPendingExport();
            return;
        }
    }
    // Written with finalPath, not path: after a replacement the export no longer has the name the
    // exporter reported.
    writeEditedSessionJson(finalPath, duration);
    if (!m_pendingExport.targetSessionDir.isEmpty())
        extractPoster(finalPath, duration);
    const bool chapters = writeChapters(finalPath);

    setExportButton(chapters ? VelmarinthApp::tr("Exported · chapters copied") : VelmarinthApp::tr("Exported!"), true);
    // The delayed reset applies only if the same panel is still set. A panel that was destroyed or
    // exchanged during the wait is not touched.
    QTimer::singleShot(m_app.m_timings.exportButtonResetMs, this, [this, panel = QPointer<QWidget>(m_editPanel)] {
        // Not over the progress of an export started since.
        if (panel && panel == m_editPanel && !m_pendingExport.active)
            setExportButton(VelmarinthApp::tr("Export MP4"), true);
    });

    // Copied, so the name stays valid whatever happens to m_pendingExport while the session is
    // being loaded.
    const QString target = m_pendingExport.targetSessionDir;
    // The new or replaced session shows in the library lists (and the
    // rail's Switch menu) when the scan lands.
    refreshSessionsList();
    if (m_exportViewer && !target.isEmpty() && QFileInfo(target).isDir()) {
        // Loaded only now, with video, session.json, poster and chapters already handled, so that
        // the viewer doesn't open a half-finished session.
        viewerLoadSession(target);
        qCInfo(lcApp).noquote() << "Opened session:" << target;
        refreshViewerExportState();
    }
    clearPendingExport();
}

// Also called from inside startExport when the exporter refuses. It undoes what onExportRequested
// prepared: the new folder or the partial output, the disabled button and the pending record.
void SessionReview::onExportError(const QString &message)
{
    qCWarning(lcApp).noquote() << "Export failed:" << message;
    // A refusal of a viewer export's start, or any viewer export's failure,
    // is the viewer's.
    if (m_exportStarting == ExportStarter::Viewer || !m_pendingExport.active)
        return;
    const PendingExport &p = m_pendingExport;
    if (!p.replace) {
        // Only the folder this export made, and only inside the sessions
        // folder it was made in.
        if (p.madeTargetFolder && QFileInfo(p.targetSessionDir).isDir()
            && isFolderInside(p.targetSessionDir, p.baseFolder)) {
            // Deletes recursively, hence the three conditions: this export made the folder, it is
            // still a directory, and it resolves to a direct child of the folder recorded in
            // baseFolder.
            QDir(p.targetSessionDir).removeRecursively();
            qCInfo(lcApp).noquote() << "Cleaned up failed export session:" << p.targetSessionDir;
        }
    } else if (!p.targetSessionDir.isEmpty()) {
        // Only the unfinished output is removed. The recording itself hasn't been touched, since
        // it is moved only after a completed export.
        QFile::remove(p.targetSessionDir + QStringLiteral("/recording_edited.mp4"));
    }
    setExportButton(VelmarinthApp::tr("Export MP4"), true);
    warnExportFailed(VelmarinthApp::tr("Video export failed: %1").arg(message));
    // Comes last because p refers to m_pendingExport and would read empty fields after the reset.
    // Until then, a request arriving while the warning is open is ignored.
    clearPendingExport();
}

void SessionReview::clearPendingExport()
{
    m_pendingExport = PendingExport();
}

// Brings the parts around the viewer in line with the session just loaded: the recap export state,
// the token balance, the session card and the snapshot rail. It must follow viewerLoadSession,
// because it asks the viewer for its current folder and items.
void SessionReview::refreshViewerExportState()
{
    if (SessionViewerExportInterface *viewer = exportViewer())
        viewer->setRecapExportReady(viewer->hasRecapItems());
    if (!m_app.m_mainWindow)
        return;
    m_app.m_mainWindow->setTokenBalance(m_app.m_tokenBalance.totalTokens);
    if (m_app.m_views.reviewRail) {
        // Without a viewer the card is rebuilt with an empty folder name, so it doesn't go on
        // showing the previous session.
        m_app.m_views.reviewRail->rebuildSessionCard(m_app.m_views.viewer ? m_app.m_views.viewer->sessionDir() : QString());
        if (m_app.m_views.viewer)
            refreshSnapshotRail(m_app.m_views.viewer, m_app.m_views.reviewRail);
    }
}

} // namespace velmarinth
