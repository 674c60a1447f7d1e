#pragma once
// The editor page of the stage: one recorded take shown through its
// composite preview, with the header line, the timeline, the transport row
// and the inspector beside it. The controller opens takes through
// SessionViewerInterface; the viewer finds the take's video, mounts its
// project (or a default one for a plain recording), plays and trims it, and
// writes the project back 250 ms after the inspector's last change.
//
// Media paths are only ever taken from inside the session folder
// (sessionMediaPath): a session.json or project.json may have come from
// elsewhere.
//
// GUI thread only. The preview's frames and the save timer run on it too;
// the waveform and thumbnail jobs work on pool threads but report back on
// the GUI thread (their objects are the viewer's children). The pictures of
// a polish or recap request are read (and rendered) on a pool job that works
// on copies and hands its result back to the GUI thread, where a stale one
// is dropped.

#include "foundation/MonotonicClock.h"
#include "gui/ExportViewInterfaces.h"
#include "gui/LibraryViewInterfaces.h"
#include "recording/edit/TimelineRecords.h"
#include "recording/edit/EditContext.h"
#include "recording/edit/EditRecords.h"
#include "recording/edit/PolishFrame.h"
#include "recording/edit/SmartProject.h"

#include <QDateTime>
#include <QImage>
#include <QList>
#include <QLoggingCategory>
#include <QPointer>
#include <QVariantMap>
#include <QWidget>

#include <functional>
#include <atomic>
#include <memory>
#include <optional>
#include <vector>

class QElapsedTimer;
class QFileSystemWatcher;
class QFrame;
class QJsonObject;
class QKeyEvent;
class QMouseEvent;
class QLabel;
class QMenu;
class QPoint;
class QScrollArea;
class QPushButton;
class QTemporaryDir;
class QTimer;

namespace velmarinth {

class KeyframeStripParts;
class PlaybackControlBar;
class PreviewChrome;
class RecapCardParts;
class SnapshotAnnotator;
class SoftwareVideoWidget;
class TimelineBar;
class FileManager;
class ViewerDialogs;

namespace ai {
class AIService;
class OCREngine;
struct SummaryFrame;
} // namespace ai
namespace media {
class AudioPeaks;
class ThumbnailStrip;
} // namespace media
namespace recording {
class SmartComposite;
struct CaptionLayout;
class VideoExporter;
}
namespace stage {
class CompositorPreview;
class ExportSheet;
struct ExportRequest;
class StageControlPanel;
} // namespace stage

class SessionViewer : public QWidget, public SessionViewerInterface, public SessionViewerExportInterface {
    Q_OBJECT
public:
    explicit SessionViewer(QWidget *parent = nullptr);
    ~SessionViewer() override;

    static const QLoggingCategory &lcViewer();

    // The video of the take in `sessionDir`, by the fixed order of
    // candidates; empty when the folder holds no viable one. Only regular,
    // non-empty files inside the folder count.
    static QString findRecordingPath(const QString &sessionDir);
    QString findRecordingPath() const override;
    static QString captureModeLabel(const QString &mode, bool toolsBaked);

    // --- Snapshot strip and write-up card (SessionViewer_strip.cpp,
    // SessionViewer_writeup.cpp) ---------------------------------------------
    // The filmstrip shelf (kept current, shown by no page of its own) and
    // its cards' thumbnails still being decoded.
    QWidget *snapshotShelf() const;
    const QList<QPointer<QWidget>> &snapshotCards() const { return m_cards; }
    bool stripThumbnailsPending() const;
    // A long strip makes its cards a batch per turn of the event loop: true
    // until the last is in (snapshotCardsReady then goes out).
    bool snapshotCardsPending() const;
    // A large recap.json is read on a pool job: true until its items are in
    // and the strip rebuilt from them (recapLoaded then goes out).
    bool isRecapReading() const { return m_recapReading; }
    // The one-time hint over the video on how to pin a snapshot; offered
    // 900 ms after a take with a recording has loaded.
    void showKeyframeCoachmark();
    // The write-up card: in the inspector's AI drawer once the inspector
    // exists, hidden on the viewer before.
    QFrame *recapCard() const;
    QString recapText() const { return m_summaryText; }
    void setRecapText(const QString &text);
    // A recap or write-up request of the card is running.
    void setRecapBusy(bool busy);
    bool isRecapBusy() const { return m_recapBusy; }

    // SessionViewerInterface
    void loadSession(const QString &sessionDir) override;
    void unloadSession() override;
    void reloadSnapshots() override;
    void reloadRecap() override;
    QString snapshotPathAt(int index) const override;
    int snapshotIndexForPath(const QString &path) const override;
    void setSelectedSnapshot(int index) override;
    void setClipTitle(const QString &title) override;
    GuideInspectorInterface *controlPanel() override;
    // Pauses playback and remembers to resume it (resumeIfPaused); nothing
    // in a snapshot session or while paused.
    void pauseAndRemember() override;
    void resumeIfPaused() override;
    void seekTo(double seconds) override;
    void absorbCameraSegment(const QString &path, qint64 offsetMs, qint64 endMs, double size) override;
    void absorbIphoneLayer(const QString &path, qint64 offsetMs,
                           const QList<recording::TrackSample> &track) override;
    void reloadProject() override;
    QString sessionDir() const override { return m_sessionDir; }
    recording::SessionRecap *recap() const override;
    int snapshotCount() const override;
    bool isSnapshotOnly() const override { return m_isSnapshotSession; }
    double playbackPosition() const override { return m_positionSec; }
    bool isAnalysing() const override { return m_analysing; }
    // The guide's introduction is the session recap.
    QString guideIntroText() const override { return m_summaryText; }
    void generateSessionRecap() override;

    // The inspector, made on first use: the first take opened, or whoever
    // shows it first. It is the costliest part of the viewer and a window
    // may never open a take. Made, it sits at the right of the viewer's row
    // and inspectorMade tells a host that wants it elsewhere.
    stage::StageControlPanel *inspector();
    bool hasInspector() const { return m_inspector != nullptr; }
    // Host of the composite preview, made on first use.
    QWidget *compositorHost();
    // Stops a pending project save without writing it (the controller wrote
    // project.json itself and reloads the take next).
    void discardPendingSave();
    // Escape while the editor shows: closes a visible export sheet, else
    // an open Director drawer; true when it closed something.
    bool dismissOverlay();
    QString captureModeText() const { return m_captureModeCaption; }
    // What the last project.json write reported; empty after a good one.
    QString saveError() const { return m_saveError; }
    // The take's folder takes no writes (a read-only disk or folder): it
    // plays, and an edit is refused with a notice (the take is shown again
    // as it is on disk).
    bool isReadOnlySession() const { return m_readOnlySession; }

    // --- The AI director's command loop (SessionViewer_director.cpp) --------
    // A typed instruction goes to the AI service (or, without a ready
    // service, to the offline parser); its answer becomes edit operations
    // applied to the project with one undo record. The service is the
    // controller's and shared with its live actions: the viewer only takes
    // answers to requests it sent itself, and a session switch, an unload or
    // the viewer's end forgets whatever it still waits for.
    //
    // The controller attaches the service once (null detaches it). Not owned.
    void setAiService(ai::AIService *service) override;
    ai::AIService *aiService() const;
    // The signed-in user's tokens (monthly remaining plus bonus) and monthly
    // allowance, for the drawer's token row.
    void setTokenBalance(int tokensLeft, int monthlyLimit) override;
    int tokenLimit() const { return m_tokenLimit; }
    Q_INVOKABLE void setDirectorOpen(bool open) override;
    bool isDirectorOpen() const override;
    void toggleDirector();
    void onCommandSubmitted(const QString &text);
    void onEditCommandReady(const QString &reply);
    void onAiError(const QString &message);
    void onCommandUndo();
    // Ctrl+Z: the AI edit when one can be undone, else the last pin.
    void undoRecent() override;
    void onDirectorAdjust();
    void onDirectorKeep();
    // The drawer's "Apply" of the polish checklist.
    void onApplyPolishPlan();
    void recordDirectorExchange(const QString &asked, const QString &did);
    void syncDirectorDrawer();
    // The compact JSON context sent with an instruction.
    QString buildEditContext() const;
    // Validates and applies `ops`: one undo record, the status line, the
    // exchange list and the preview moved to what was added. fromService:
    // an answer of the AI service; `note` names why the offline parser
    // answered instead (empty otherwise).
    void applyEditDeltas(const std::vector<recording::EditOp> &ops, bool fromService, const QString &note);
    // Wall-clock milliseconds of the refund window (the service's answer
    // time against the undo); tests inject their own.
    void setDirectorClock(std::function<qint64()> clock);
    // An edit command has gone to the assistant: its reply is awaited until
    // the command time-out (45 s) gives up on it.
    void startCommandWait();
    // Sends a command whose picture the pool job has made (serial: which
    // submission).
    void sendEditCommand(quint64 serial, const QString &text, const QString &context, const QImage &frame);
    bool isCommandPending() const { return m_commandPending; }
    bool isAiUndoAvailable() const { return m_aiUndoAvailable; }
    const std::vector<recording::EditHistoryEntry> &editHistory() const { return m_editHistory; }
    QString lastInstruction() const { return m_lastInstruction; }
    QString undoUsageId() const { return m_undoUsageId; }
    // Where an automatic preview started by an edit stops; -1 = none.
    double playUntilSec() const { return m_playUntilSec; }
    // Made with the inspector; null before. Hosts and tests may shorten it.
    QTimer *commandTimeoutTimer() const { return m_commandTimeoutTimer; }
    // Any manual edit ends the offer to undo the last command and starts a
    // fresh command history.
    void dropCommandUndo();
    // The inspector's "reset": the look goes back to its defaults while the
    // timed objects, trims and recorded layers stay.
    void resetLook();

    // The take's ".editor-cache" folder (waveform peaks and thumbnail
    // strips, kept between openings); empty without a take.
    QString editorCacheDir() const;
    // Starts the waveform job for the mounted recording (and the take's
    // "mic.wav" when there is one). Its result reaches the timeline only
    // while that recording is still the one on screen.
    void startAudioPeaks();
    // The page's Guide view (true) or Video view (false). Guide collapses
    // the lanes without remembering it; Video restores the user's choice.
    void setShowEditor(bool guide);
    // The inspector follows the page's view (once it exists).
    void setControlPanelState(bool guide);
    bool isGuideMode() const { return m_guideMode; }

    // State for the stage page and tests.
    bool isProjectMounted() const override { return m_projectMounted; }
    bool isCompositeMounted() const { return m_compositeMounted; }
    bool isPlaying() const { return m_playing; }
    double duration() const { return m_durationSec; }
    // The header's trim line: "0:02 → 0:06 · exports 0:04", or
    // "Whole clip · 0:10" while the trim keeps the whole take.
    QString trimRangeLabel() const;
    double trimIn() const { return m_trimIn; }
    double trimOut() const { return m_trimOut; }
    const recording::SmartProject &project() const { return m_project; }
    QString metaText() const;
    // The facts row's recording file: "name · size MB"; hidden without a
    // recording and in the Guide view.
    QLabel *fileLabel() const { return m_fileLabel; }
    TimelineBar *timeline() const { return m_timeline; }
    PlaybackControlBar *transport() const { return m_transport; }
    stage::CompositorPreview *compositor() const { return m_compositor.get(); }
    media::ThumbnailStrip *thumbnailStrip() const { return m_thumbnailStrip; }
    media::AudioPeaks *audioPeaks() const { return m_audioPeaks; }
    // The video mounted in the preview (canonical); empty without one.
    QString mountedRecording() const { return m_recordingPath; }
    QWidget *placeholderWidget();

    // A short notice over the video: over the composite preview while it
    // shows a take in a visible, unminimised window, else over the plain
    // video view. The next notice replaces it. withUndo adds an "Undo"
    // button (pinUndoRequested) and keeps the notice up longer.
    void showToast(const QString &text, bool withUndo);
    // The notice shown last (hidden once its time is up); null before the
    // first one.
    QWidget *toast() const { return m_toast; }
    // Made with the first notice; null before.
    QTimer *toastTimer() const { return m_toastTimer; }

    // --- Stage page (MainWindow_stage.cpp) -----------------------------------
    // The area that shows the picture (the playback surface, the composite
    // preview's host and the placeholder); the detail panel lies over it.
    QWidget *pictureArea() const { return m_videoArea; }

    // --- Snapshot model (SessionViewer_snapshots.cpp) -----------------------
    // A session's snapshots are the items of the viewer's own recap store;
    // every snapshot view (timeline strip, filmstrip, inspector, write-up
    // card) shares one marker list built from them, in the recap's order.
    //
    // The timeline's event list of a session folder: session.json's
    // "screenshots" (not scene changes) and "keyframes", ocr_results.json
    // and overlay_events.json, in seconds, ordered by time. Unreadable files
    // and entries without a finite time contribute nothing.
    static QList<recording::TimelineEvent> loadSnapshots(const QString &sessionDir);
    // Click times in seconds, in file order: clicks.json's presses, or the
    // overlay's "click" events when clicks.json cannot be opened.
    static QList<double> loadClickTimes(const QString &sessionDir);
    // "keyframes" + "screenshots" of session.json; 0 when it does not open.
    static int countSessionSnapshots(const QString &sessionDir);
    int countSessionSnapshots() const { return countSessionSnapshots(m_sessionDir); }
    // The timeline's event list from the open session's files.
    void loadTimelineEvents();
    // The recap store from recap.json, else from session.json's snapshots.
    void loadRecap();
    // One marker per recap item; clears the playback highlight. The
    // selection and the anchored snapshot stay on their snapshots (by
    // picture) when those are still listed.
    void loadSessionMarkers();
    // The timeline's click ticks from the open session's files.
    void loadClickTimes();
    // The timeline markers, then the cards (rebuildSnapshotCards), then the
    // selection or the playback highlight again.
    void rebuildKeyframeStrip();
    // The card playback has reached (0.25 s ahead of the position).
    void updateActiveCard();
    // The last of the first `cards` markers whose time is at or before
    // position + 0.25 s; -1 when the first is later.
    static int cardAtPosition(const QList<recording::TimelineMarker> &markers, qsizetype cards, double position);
    // The marker nearest `t` (the first of equals) when at most 0.75 s
    // away; -1 otherwise.
    static int snapshotNear(const QList<recording::TimelineMarker> &markers, double t);
    // Anchors the inspector's snapshot context to the marker nearest `t`
    // (at most 0.75 s away; the first of equals).
    void selectSnapshotAt(double t);
    // The project's captions from the snapshots' own titles; saves and
    // refreshes only when they changed.
    void rebuildCaptions();
    // On opening: captions from the snapshot titles for a mounted project
    // without captions (a plain take is never made a project by this).
    void captionsFromSnapshotsOnLoad();
    // The recap card's scope: true = the whole session, which needs more
    // than one snapshot.
    void setRecapWholeSession(bool whole);
    // The inspector renamed the anchored snapshot.
    void onSnapshotRenamed(const QString &title);
    // The write-up card's Report button.
    void onRecapReport();
    bool hasRecapItems() const override;
    bool recapWholeSession() const { return m_recapWholeSession; }
    void setAnalysing(bool analysing);
    const QList<recording::TimelineMarker> &markers() const { return m_markers; }
    int activeCard() const { return m_activeCard; }
    int selectedSnapshot() const override { return m_selectedSnapshot; }
    int anchoredSnapshot() const { return m_anchoredSnapshot; }
    const QList<double> &pinTimes() const { return m_pinTimes; }
    // Card hooks the write-up card and the filmstrip fill in.
    void refreshRecapCard();
    void refreshRecapScope();
    void rebuildSnapshotCards();
    void continueSnapshotCards(quint64 generation);
    // Up to `most` of the cards still to make, and no more once `slice` (when
    // given) has run its time; the last one starts the thumbnails' decode.
    void makeSnapshotCards(int most, const QElapsedTimer *slice);
    // The result of a recap read on a pool job, for the take it was started
    // for (the serial).
    void finishRecapRead(quint64 serial, const QString &folder, const QList<recording::RecapItem> &items,
                         const QJsonArray &unrestored);

    // --- Share, delete and text extraction (SessionViewer_share.cpp) ---
    // The text recogniser the controller gives (not owned: it outlives every
    // viewer). Text extraction is offered only while it is set and says it
    // is available.
    // setOcrEngine is declared with the pins (below).
    ai::OCREngine *ocrEngine() const;
    bool canExtractText() const;
    // The folder a delete may move to the Trash: `sessionDir` when it is a
    // folder (or a link, which goes as the link) directly inside
    // `sessionsRoot`; empty for the root itself, anything outside it or a
    // path that is neither.
    static QString trashableSessionFolder(const QString &sessionDir, const QString &sessionsRoot);
    // The extracted-text file for the recognised texts of consecutive
    // snapshots, the first numbered `firstNumber`; a whole-session run has
    // a title line. `copied` gets the texts found, for the clipboard.
    static QString extractedTextFile(const QStringList &texts, int firstNumber, bool wholeSession,
                                     QString *copied);
    // Reads the text of every snapshot (true) or of the selected one into a
    // file the user picks, and onto the clipboard. The recogniser runs on
    // the global thread pool on copies of the pictures.
    void runExtractText(bool allSnapshots);
    // --- end Share ---

    // --- Export (SessionViewer_export.cpp) ---
    // Save dialogs and the delete confirmation go through `dialogs`; null
    // (the default) means the desktop's own dialogs. Not owned: the giver
    // keeps it alive while the viewer may ask.
    void setDialogs(ViewerDialogs *dialogs) { m_dialogs = dialogs; }
    ViewerDialogs &dialogs() const;
    // Where a finished export is shown; null (the default) means the
    // desktop's file manager. Not owned.
    void setFileManager(FileManager *fileManager) { m_fileManager = fileManager; }

    // An MP4 of the take: width and height above 0 ask for that size, else
    // the recording's own. Asks for the target, then copies the recording
    // (an untouched plain take) or hands an export request to the controller.
    void exportVideo(int width, int height);
    // A GIF: asks for the target, then exportGifTo.
    void exportGif(bool useSelection, int width, int fps);
    // A GIF to `outputPath`: of the recording directly for a plain take; an
    // edited project is first baked to an MP4 in a private folder by the
    // controller, then converted.
    void exportGifTo(const QString &outputPath, bool useSelection, int width, int fps);
    // Short lines naming what a video export will contain.
    QStringList exportSummaryText() const;
    void ensureExporter();
    // The export sheet on "guide" for a take without video, else "video".
    void openExportSheet() override;
    void showExportSheet(const QString &tab);
    // The inspector's selected object as a range to export: false without
    // one lasting more than 0.05 s.
    bool selectionExportRange(double *start, double *end, QString *label) const;
    // The widget the export bar sits on: the composite preview's host while
    // it is what the user sees, else the plain video view.
    QWidget *exportBarHost() const;
    void showExportBar();
    void positionExportBar();
    void onExportCancelClicked();
    void revealExportedFile(const QString &path);

    // SessionViewerExportInterface (the controller's side of an export)
    QObject *exportViewerObject() override { return this; }
    QMetaObject::Connection connectExportProjectRequested(QObject *context, ExportProjectHandler handler) override;
    QMetaObject::Connection connectExportCancelRequested(QObject *context, std::function<void()> handler) override;
    void notifyExportFinished(bool ok, const QString &pathOrError, bool report) override;
    void setExportProgress(int percent) override;
    void showExportNote(const QString &text) override;
    void setRecapExportReady(bool ready) override { m_recapExportReady = ready; }
    void pausePlayback() override;

    // State for the stage page and tests.
    bool isExportRunning() const { return m_exportRunning; }
    int exportPercent() const { return m_exportPercent; }
    bool isGifBakePending() const { return m_pendingGif.active; }
    QString pendingGifBakePath() const { return m_pendingGif.bakePath; }
    bool recapExportReady() const { return m_recapExportReady; }
    QWidget *exportBar() const { return m_exportBar; }
    stage::ExportSheet *exportSheet() const;
    recording::VideoExporter *gifExporter() const { return m_gifExporter.get(); }
    // --- end Export ---

public slots:
    void onPlayPause();
    void onSeek(double seconds);
    void onScrubSeek(double seconds);
    // The take is unloaded (players and jobs stopped, the export sheet put
    // away, a pending save written), then closed() goes out; browsing asks
    // for the sessions list on the next pass of the event loop after that.
    void onClose() override;
    void onBrowseSessions();
    // Share (SessionViewer_share.cpp): the recording's file or the recap
    // text to the clipboard, a file or the recording shown in its folder,
    // the open session to the Trash after the user confirms.
    void onCopyMp4();
    void onCopyRecap();
    void onRevealInFinder();
    void onDeleteSession();

signals:
    // Every card of the strip is made.
    void snapshotCardsReady();
    // A recap read on a pool job is in the recap, the markers and the strip.
    void recapLoaded();
    void closed();
    void deviceResolved(QString device);
    void browseSessionsRequested();
    void positionUpdated(double seconds);
    void trimChanged(double start, double end);
    void sessionMetadataReady(double duration, int canvasWidth, int canvasHeight);
    // A project.json write ended (ok false: its reason is saveError()).
    void projectSaved(bool ok);
    // The open take's folder went away (deleted, renamed, its disk
    // unplugged): the take is unloaded and closed() follows; `message`
    // names the folder.
    void sessionFolderLost(QString message);
    // The inspector has just been made (once per viewer).
    void inspectorMade(velmarinth::stage::StageControlPanel *inspector);
    // A feature the user touched, once per inspector change.
    void featureUsed(QString feature);
    void telemetryEvent(QString name, QVariantMap properties);
    void aiReportRequested(QString feature);
    void directorOpenChanged(bool open);
    // The Undo button of a notice was clicked; the notice is already hidden.
    void pinUndoRequested();
    // Snapshot model: a card of a session without a recording was clicked
    // (its image path); the timeline strip selected a marker; the inspector
    // renamed a snapshot (its image path); the inspector asked to open the
    // anchored snapshot in the guide (empty without one).
    void snapshotSelected(QString imagePath);
    void timelineSnapshotSelected(int index);
    void snapshotTitleEdited(QString key);
    void openInGuideRequested(QString imagePath);

    // --- Export signals (SessionViewer_export.cpp) ---
    // The controller exports (or bakes, for a GIF) `spec` from recordingPath.
    void exportProjectRequested(QString recordingPath, velmarinth::recording::EditSpec spec);
    void exportCancelRequested();
    void gifExportFinished(bool ok, QString pathOrMessage);
    void recapExportRequested(QString format);
    // --- end Export signals ---

protected:
    void hideEvent(QHideEvent *event) override;
    // Export: the bar comes back on the host the page shows now.
    void showEvent(QShowEvent *event) override;

private:
    void setupUi();
    QWidget *buildMetaRow(QWidget *parent);
    void updateFileLabel();
    void setEditorChromeHidden(bool hidden);
    void applySessionChrome();
    void wireTransport();
    void wireTimelineMedia();
    void restoreEditorPreferences();
    void restoreLanes();
    void onZoomFactorRequested(double factor);
    void onThumbnailsNeeded(double step, int height);
    void onThumbnailsReady(const QList<QImage> &frames, double interval, const QString &source);
    void onAudioPeaksReady(const QList<float> &system, const QList<float> &mic, const QString &source);
    void cancelMediaJobs();
    // editorCacheDir() when it is a plain folder of the take (or not made
    // yet); empty, with a warning, when it leads anywhere else.
    QString confinedCacheDir() const;
    void resetSessionState();
    bool tryMountProject(const QString &dir);
    bool mountRecordingFile(const QString &path);
    // false when the recording turned out unplayable: nothing is mounted.
    bool finishCompositorMount(const QString &screenPath, const recording::SmartComposite &composite);
    void applyCameraSegmentsToPreview();
    void syncTimelineFromProject();
    // SessionViewer_summary.cpp: the inspector's clip header (title, trim,
    // output size, edits), refreshed on every change of one of them.
    void refreshClipSummary();
    QString clipEditsText() const;
    // The timeline's lanes from the project's timed objects (zooms, blurs,
    // annotation, camera and phone moments, banners), the zoom levels, the
    // camera's coverage and the phone's lane; no file is read.
    void refreshLanes();
    // The timeline's camera lane: on or off, and the stretches of the take
    // the webcam files cover.
    void syncCameraLane();
    // SessionViewer_foldins.cpp: the folder-relative name of a late layer
    // file when a fold-in may go ahead; empty when it is to be ignored.
    QString foldInFileName(const QString &path, const char *what) const;
    // Writes a fold-in at once (a pending save goes with it).
    void saveFoldIn();
    void onPreviewFrame(double seconds);
    // The mounted composite preview shows the project as it stands now.
    void pushProjectToPreview();
    // SessionViewer_inspector.cpp: the inspector's signals, adopting its
    // changes and the per-take state cleared before a take opens.
    void wireInspector();
    void onPanelChanged();
    void onAiEditTimeout();
    // SessionViewer_director.cpp: the service's answers and what ends them.
    void onEditUndoRefundResult(bool refunded);
    // The service's error while a command of the viewer waits for its answer.
    void onCommandError(const QString &message);
    void onTokensChanged(int remaining);
    qint64 directorNow() const;
    void onSessionMetadataForDirector();
    // Forgets a command or refund still awaited (session switch, unload, end).
    void cancelDirectorRequests();
    // Ends the offer to undo the last command (Keep, and any manual edit).
    void forgetCommandUndo();
    // The service runs a request this viewer sent as an edit command.
    bool serviceRunsOurCommand() const;
    std::vector<recording::EditOp> offlineOps(const QString &text) const;
    void refuseEditDeltas(const std::vector<recording::EditOp> &ops, bool zoomOpWithoutZoom);
    void revealAddedObjects(const std::vector<recording::EditOp> &ops, const std::vector<bool> &applied);
    void sendCommandTelemetry(const QString &outcome, int count);

    // Typed text still waiting in the inspector goes to the take on screen.
    // Called before whatever replaces that take or the inspector's project,
    // never from inside one of the inspector's own signals.
    void flushInspectorEdits();
    // The inspector shows `m_project` from now on. Callers flush the
    // inspector before they replace `m_project` (loadSession does so first).
    void handInspectorProject();
    void saveEditsToProject();
    void flushPendingSave();
    bool saveNow();
    // The open take's folder, watched so that its removal is noticed.
    void watchSessionFolder(const QString &dir);
    void onSessionFolderChanged(const QString &path);
    // An edit of a read-only take: refused, and the take shown as on disk.
    void refuseReadOnlyEdit();
    QFileSystemWatcher *m_folderWatcher = nullptr;
    bool m_readOnlySession = false;
    bool m_readOnlyRefusalPending = false;

    // --- Snapshot strip and write-up card -----------------------------------
    QWidget *buildSnapshotShelf(QWidget *parent);
    void onKeyframeCardClicked(int index);
    void scheduleKeyframeCoachmark();
    QWidget *coachmarkHost() const;
    void buildRecapCard();
    void placeRecapCard();
    void syncWrappedLabelHeights();
    void trackWrappingLabel(QLabel *label);
    bool fitWrappingLabel(QLabel *label);
    QList<QPointer<QLabel>> m_wrappingLabels;
    KeyframeStripParts *m_strip = nullptr;
    RecapCardParts *m_recapParts = nullptr;
    QString m_summaryText;
    bool m_recapBusy = false;

    SoftwareVideoWidget *m_videoSurface = nullptr;
    std::unique_ptr<PreviewChrome> m_softwareChrome;
    QWidget *m_hostWidget = nullptr;
    std::unique_ptr<PreviewChrome> m_compositorChrome;
    std::unique_ptr<stage::CompositorPreview> m_compositor;
    stage::StageControlPanel *m_inspector = nullptr;
    QWidget *m_videoArea = nullptr;
    QWidget *m_placeholder = nullptr;
    QLabel *m_placeholderTitle = nullptr; // child of m_placeholder
    // The take's recording was found but its media could not be played.
    bool m_unplayableRecording = false;
    QWidget *m_transportPlate = nullptr;
    PlaybackControlBar *m_transport = nullptr;
    TimelineBar *m_timeline = nullptr;
    QLabel *m_metaLabel = nullptr;
    QLabel *m_titleLabel = nullptr;
    QLabel *m_fileLabel = nullptr;
    QTimer *m_saveTimer = nullptr;
    QTimer *m_commandTimeoutTimer = nullptr;
    media::ThumbnailStrip *m_thumbnailStrip = nullptr;
    media::AudioPeaks *m_audioPeaks = nullptr;
    // The notice lives on its host (the preview's host or the plain video
    // view), which may go before the viewer does.
    QPointer<QWidget> m_toast;
    QTimer *m_toastTimer = nullptr;

    QString m_sessionDir;
    QString m_recordingPath;
    bool m_guideMode = false;
    double m_durationSec = 0;
    // The canvas session.json names, for a take whose project has no size.
    int m_canvasWidth = 0;
    int m_canvasHeight = 0;
    double m_positionSec = 0;
    bool m_playing = false;
    // Playback was paused by pauseAndRemember and resumes on resumeIfPaused.
    bool m_resumePending = false;
    bool m_scrubbing = false;
    double m_playUntilSec = -1;
    // The mounted recording's frames per second (0: not known), the size of
    // a frame step.
    double m_frameRate = 0;
    double m_trimIn = -1;
    double m_trimOut = -1;
    QDateTime m_startTime;
    bool m_isSnapshotSession = false;
    bool m_projectMounted = false;
    bool m_compositeMounted = false;
    QString m_captureModeCaption;
    QString m_saveError;
    recording::SmartProject m_project;
    QList<recording::CursorSample> m_cursorSamples;
    // Calls arriving while a load waits for its media are held until it
    // returns; the last folder wins.
    bool m_loading = false;
    bool m_deferredLoad = false;
    bool m_deferredUnload = false;
    QString m_deferredDir;
    bool m_beingDestroyed = false;
    // Set while a look reset hands its result to onPanelChanged: a reset is
    // not a use of the features it touches.
    bool m_resettingLook = false;
    // The assistant's side of editing: a command waiting for its reply, the
    // undo record of the last applied one and the short command history.
    bool m_commandPending = false;
    // Bumped by every command sent: a picture made for an older one is
    // dropped.
    quint64 m_commandSerial = 0;
    // Set from a submission until its picture is back and it is sent.
    bool m_commandAwaitingFrame = false;
    // Set while resolveEditCommand runs: an error it emits at once is the
    // answer to this command.
    bool m_sendingCommand = false;
    QString m_lastInstruction;
    bool m_aiUndoAvailable = false;
    recording::SmartProject m_undoProject;
    double m_undoTrimIn = -1;
    double m_undoTrimOut = -1;
    // The sessions of the refunds this viewer asked for, oldest first: an
    // answer arriving after a switch reports nothing into the next take.
    QStringList m_refundSessions;
    int m_tokenLimit = 0;
    // The balance the controller gave last (-1: none yet).
    int m_tokensLeft = -1;
    QPointer<ai::AIService> m_aiService;
    std::function<qint64()> m_directorClock;
    QString m_undoUsageId;
    qint64 m_undoReplyMs = 0;
    QString m_replyUsageId;
    qint64 m_replyMs = 0;
    std::vector<recording::EditHistoryEntry> m_editHistory;

    // --- Snapshot model state (SessionViewer_snapshots.cpp) ------------------
    // The open session's recap, made with the viewer (its child).
    recording::SessionRecap *m_recap = nullptr;
    // The recap read on a pool job, and its number (a later take's or the
    // viewer's reset makes an older result go unused).
    quint64 m_recapReadSerial = 0;
    bool m_recapReading = false;
    QList<recording::TimelineMarker> m_markers;
    // The filmstrip's cards, one per marker in the same order, and its
    // scroll area; filled by the strip.
    QList<QPointer<QWidget>> m_cards;
    QScrollArea *m_filmstripScroll = nullptr;
    int m_activeCard = -1;
    int m_selectedSnapshot = -1;
    int m_anchoredSnapshot = -1;
    // Write-up scope: false = the open snapshot, true = the whole session.
    bool m_recapWholeSession = false;
    // Snapshots are still being found.
    bool m_analysing = false;
    // Manual pins of the session (seconds) and the last pin dropped here.
    QList<double> m_pinTimes;
    QString m_lastPinPath;
    double m_lastPinTime = -1;
    void loadPinTimes();
    void setCardActive(int index, bool active);
    void wireSnapshotModel();
    void wireSnapshotInspector();
    void resetSnapshotModel();

    // --- Share, delete and text extraction (SessionViewer_share.cpp) ---
    struct TextExtractJob;
    static void textExtractJob(const TextExtractJob &job);
    static void onTextExtracted(const QPointer<SessionViewer> &viewer, const QString &copied,
                                const QString &fileName, bool written);
    // "Show in Folder": setFileManager's manager, else the desktop's.
    FileManager &fileManager();
    // The export sheet's share rows: their facts and their signals.
    void fillShareRequest(stage::ExportRequest &request) const;
    void wireShareSheet(stage::ExportSheet *sheet);
    // --- end Share ---

    // --- Export (SessionViewer_export.cpp) ---
    struct PendingGif {
        bool active = false;
        QString bakePath;
        QString gifPath;
        int width = 720;
        int fps = 15;
    };
    // Everything the session's files may be: an export never writes over one.
    QStringList sessionInputs() const;
    // Refuses (with a notice) a target that is one of the session's files.
    bool refuseTargetOfSession(const QString &target);
    bool exportBusy() const;
    void copyRecordingTo(const QString &recording, const QString &target);
    enum class PlainCopyOutcome { Done, Cancelled, DiskFull, Failed };
    // The end of the copy `copy` (its cancel flag) started by copyRecordingTo.
    void finishPlainCopy(const void *copy, const QString &target, PlainCopyOutcome outcome);
    void cancelPlainCopy();
    void startGifConversion(const QString &source, double startSec, double endSec, int width, int fps,
                            const QString &gifPath);
    void onGifProgress(int percent);
    void onGifExported(const QString &path);
    void onGifFailed(const QString &message);
    void dropGifBakeFolder();
    void hideExportBar();
    // Called from unloading: a pending bake and its folder belong to the take.
    void resetExportForUnload();
    void wireExportSheetButton();

    ViewerDialogs *m_dialogs = nullptr;
    FileManager *m_fileManager = nullptr;
    bool m_exportRunning = false;
    int m_exportPercent = -1;
    QPointer<QWidget> m_exportBar;
    QPointer<QLabel> m_exportLabel;
    QPointer<QPushButton> m_exportCancelButton;
    PendingGif m_pendingGif;
    // The bake a running GIF conversion reads, inside m_gifBakeDir.
    QString m_gifTempFile;
    std::unique_ptr<QTemporaryDir> m_gifBakeDir;
    int m_gifPercent = -1;
    std::unique_ptr<recording::VideoExporter> m_gifExporter;
    // Set while a plain copy of the recording runs on a pool job.
    std::shared_ptr<std::atomic<bool>> m_plainCopyCancel;
    QPointer<stage::ExportSheet> m_exportSheet;
    bool m_recapExportReady = false;
    // --- end Export ---
    // Inserting at the playhead (SessionViewer_insert.cpp): zooms, blurs,
    // marks, camera and iPhone moments and text banners added where the
    // playhead stands, and the menu that offers them. Each insert is clamped
    // to the clip and refused with a warning in the inspector's status line
    // when there is no room; a refusal leaves the project and the offer to
    // undo the assistant's last edit as they were. Times that are not
    // numbers are ignored, and nothing is inserted into a take whose video
    // is not mounted (it could never be saved).
public:
    // The new object's index in its list, -1 when refused.
    int insertZoomAtPlayhead(double t);
    int insertBlurAtPlayhead(double t);
    int insertMarkAtPlayhead(double t);
    // A camera or iPhone moment ("focus" or "hidden") from start to end
    // (seconds), cut short before the next moment of its lane and, for the
    // camera, at the end of the webcam file recording at start.
    bool createCameraSpan(const QString &mode, double start, double end);
    bool createIphoneSpan(const QString &mode, double start, double end);
    // The first moment of the lane that holds t (whole milliseconds), -1
    // when none does.
    int cameraSpanIndexAt(double t) const;
    int iphoneSpanIndexAt(double t) const;
    // The menu of things to add at t, built but not shown; the caller owns
    // it. Its entries act on the viewer as it is when one is chosen: one
    // that no longer applies then (another take opened, the moment now
    // taken) does nothing.
    QMenu *buildInsertMenu(double t);
    // The insert menu at `anchor` (global), run to its end.
    void onInsertAtPlayhead(double t, const QPoint &anchor);
    void onFeatureCamera();
    void onHideCamera();
    void onFeatureIphone();
    void onHideIphone();
    // A three-second "Your text" banner at the playhead, selected with its
    // text ready to be typed over in the inspector.
    void onAddTextBanner();
    // The inspector's moment chips: context 1 and 5 to 7 take "zoom",
    // "blur" and "text"; 3 the camera's and 4 the iPhone's "focus" or
    // anything else (hide).
    void onMomentRequested(int context, const QString &what);

private:
    enum class MomentLane { Camera, Iphone };
    // The clip length inserts are clamped to: the video's duration, else
    // the project's.
    double insertLimit() const;
    // The webcam files of the take that exist, as the preview plays them.
    std::vector<recording::CameraSegmentFile> cameraSegmentFiles() const;
    // Whether the camera entries of the menu apply at t; `why` gets the
    // tooltip of a disabled entry.
    bool cameraInsertAllowed(double t, QString *why) const;
    bool iphoneInsertAllowed(double t, QString *why) const;
    bool createMomentSpan(MomentLane lane, const QString &mode, double start, double end);
    void onMomentAtPlayhead(MomentLane lane, bool focus);
    void insertWarning(const QString &text);
    // Where a new zoom, blur or mark at t lies: up to 3 s from t within the
    // clip. False, with `refusal` in the inspector's status line, when less
    // than minSec is left; false without a word for a non-finite t or no
    // mounted video.
    bool objectRoomAt(double t, double minSec, const QString &refusal, double *start, double *end);
    void wireInserts();
    // The insert menu at the playhead, under the timeline's insert button
    // (the transport's insert button and the "+" key); none without a clip.
    void openInsertMenuAtPlayhead();
    // Preview, inspector, save and lanes after an insert; the new object
    // ends selected on the timeline.
    void finishInsert(EditObjectKind kind, int index);

    // ---- Pins at the playhead (SessionViewer_pins.cpp) ----
public:
    // Pins the frame under the playhead as one of the session's snapshots:
    // the picture in "screenshots", an entry in session.json and
    // session_meta.json, a recap item, and a notice offering Undo. K, the
    // transport's snapshot button and a click on the picture come here.
    void dropSnapshotAtPlayhead();
    // The picture's and the guide's "add" come here: the same pin.
    void onVideoClickedForPin();
    // Takes the last pin back out of both files, the recap and the folder.
    void undoPin();
    bool canUndoPin() const { return !m_lastPinPath.isEmpty() && !m_sessionDir.isEmpty(); }
    // A pin's frame is being made on a pool job; its files come when it is
    // back, and no other pin starts meanwhile.
    bool isPinPending() const { return m_pinPending; }
    QString lastPinPath() const { return m_lastPinPath; }
    double lastPinTime() const { return m_lastPinTime; }
    // The text recogniser that names pins; none by default. It is asked
    // only when it says it can recognise anything.
    void setOcrEngine(ai::OCREngine *engine);
    // The clock of the pin guards (steadyClock() by default; tests step it).
    void setPinClock(MonotonicClock clock);

signals:
    // A pin became a recap item; key is its picture's path.
    void snapshotCreated(QString key);

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    struct PinFileState;
    struct PinUndoState;
    void wirePins();
    void resetPinState();
    void onVideoSurfaceClicked(const QPoint &pos);
    struct OcrLease;
    struct PinShot;
    static PinShot makePinShot(const QImage &shown, const QString &recording, double t,
                               const std::shared_ptr<OcrLease> &ocr);
    // The text the lease's engine reads in `frame`; nothing without one.
    static std::optional<QString> readPinText(const std::shared_ptr<OcrLease> &ocr, const QImage &frame);
    void finishPin(quint64 serial, double t, const PinShot &shot, std::optional<qint64> previousPinAt);
    bool appendPinEntry(const QString &name, const QString &key, const QJsonObject &entry, PinFileState &state,
                        QString *why) const;
    bool removePinEntry(const QString &name, const QString &key, const QString &field, const QString &picture,
                        const PinFileState &state, QString *why) const;
    bool removePinPicture(const QString &picture) const;
    void refreshAfterPinChange();

    MonotonicClock m_pinClock;
    QPointer<ai::OCREngine> m_ocrEngine;
    // The engine as pool jobs reach it (SessionViewer_share.cpp): retired
    // when the engine is replaced or goes, never read by a job after that.
    std::shared_ptr<OcrLease> m_ocrLease;
    bool m_pinPending = false;
    // Bumped by every pin and every reset: a job's result for an older
    // serial is dropped.
    quint64 m_pinSerial = 0;
    // Steady-clock instants of the last pin and play/pause toggle; none yet
    // while unset, so a clock that starts at 0 blocks nothing.
    std::optional<qint64> m_lastPinAt;
    std::optional<qint64> m_lastPlayPauseAt;
    // What the last pin changed in the two files, so that Undo can put them
    // back as they were.
    std::shared_ptr<PinUndoState> m_pinUndo;
    // Timeline edits and selection (SessionViewer_lanes.cpp) ------------------
public:
    // Writes a timeline object's span into the project: zooms, blurs,
    // camera and phone moments and annotation moments as whole milliseconds
    // (rounded), text banners in seconds as they are. False, with nothing
    // written, for an unknown kind, an index that no longer names an object
    // and times that are not finite numbers (or beyond any take's length).
    bool setProjectSpan(int kind, int index, double start, double end);
    // A chip being dragged: the project in memory and the preview follow,
    // nothing is saved. Until the drag ends, every save writes the dragged
    // object where it was before the drag.
    void onLaneSegmentPreview(int kind, int index, double start, double end);
    // A drag or a keyboard nudge ended: written, saved, lanes and inspector
    // brought up to date.
    void onLaneSegmentEdited(int kind, int index, double start, double end);
    void onLaneSegmentDeleted(int kind, int index);
    // The inspector's length control for its selected moment; a negative
    // length means "as long as it can be".
    void onMomentLengthRequested(double seconds);
    // The timeline's selection: caption and blur selection, the inspector's
    // object and context.
    void onTimelineSegmentSelected(int kind, int index);
    // The camera or phone moment under the playhead becomes the timeline's
    // selection while the inspector shows that layer.
    void syncMomentSelection();
    // The kept range in seconds; anything that keeps the whole clip (within
    // 0.05 s of its end) is stored as (-1, -1). updateTimeline: the
    // timeline's handles move too (false when the handles were dragged).
    // A playhead outside the range is moved into it.
    void setTrimRange(double in, double out, bool updateTimeline);
    void setTrimInAtPlayhead();
    void setTrimOutAtPlayhead();

    // The selection as the preview's outlines and the keyboard see it.
    int currentContext() const { return m_currentContext; }
    int selectedBanner() const { return m_selectedBanner; }
    int selectedBlur() const { return m_selectedBlur; }
    // The grabbed handle of the selected blur (0: its body).
    int blurHandle() const { return m_blurHandle; }
    bool cameraSection() const { return m_cameraSection; }
    bool iphoneSection() const { return m_iphoneSection; }
    bool dragPreviewPending() const { return m_dragOrigin.kind != 0; }

signals:
    void audioMuteToggled(bool system, bool muted);
    void openSnapshotInGuideRequested(int index);

private:
    // Where the object under a drag preview stood before the drag (kind 0:
    // no drag pending). Times in the project's own units for that kind.
    struct DragOrigin {
        int kind = 0;
        int index = -1;
        double start = 0;
        double end = 0;
    };
    void wireLanes();
    void wireLaneInspector();
    void onTimelineMuteToggled(bool system);
    void onTimelineTrimChanged(double start, double end);
    void onAnnotationEntranceChanged(const QString &entrance);
    void onOpenSnapshotInGuide(int index);
    // Puts a pending drag preview's object back where it was and forgets
    // the drag.
    void restoreDragOrigin();
    // True for a preview or release of a drag abandoned with its take (a
    // release also ends it).
    bool dropsAbandonedDrag(int kind, int index, bool release);
    // What a save writes: the project, with a pending drag undone.
    recording::SmartProject projectForSave() const;
    // The outlines over the preview follow the selection. The outlines
    // themselves belong to editing on the video; this is where the
    // selection hands over to them.
    void refreshSelectionOutlines();
    // The inspector's camera card: whether the webcam recorded at the
    // playhead, and where it starts again when it did not.
    void syncCameraAnchor();
    double editLimit() const;

    DragOrigin m_dragOrigin;
    // A drag that was under way when its take closed: the timeline's gesture
    // goes on until the release, and its indexes are the old take's. Its
    // remaining previews and its release are dropped.
    DragOrigin m_abandonedDrag;
    int m_currentContext = 0;
    int m_selectedBanner = -1;
    int m_selectedBlur = -1;
    int m_blurHandle = 0;
    bool m_cameraSection = false;
    bool m_iphoneSection = false;
    // Set while a section is being chosen: the timeline selection that
    // choice clears does not switch the section again.
    bool m_selectingContext = false;
    // --- end Timeline edits and selection ---

    // ---- Polish plan, session recap and analysis poll (SessionViewer_polish.cpp) ----
public:
    // Samples frames of the take (the snapshots, else evenly spread frames of
    // the recording, rendered on a pool job) and asks for a polish plan; the
    // answer becomes the drawer's checklist.
    void requestPolish();
    void onPolishReady(const QJsonObject &plan);
    bool isPolishPending() const { return m_polishPending; }
    // The write-up card's button and the drawer's recap shortcut: the
    // selected snapshot's write-up (per snapshot) or the session recap.
    void onGenerateRecap();
    void onAiAnalysisComplete(const QString &text, const QString &action);
    // summary.json of the open session: {"summary", "generated_at"}, written
    // atomically; a file that cannot be read is left alone. A failed write is
    // logged and the text stays in memory.
    void persistSummary(const QString &text);

    // The poll that follows the background analysis of a fresh take.
    void startAnalysisPoll();
    void onAnalysisPollTick();
    // The poll's interval (2500 ms unless a test shortens it).
    void setAnalysisPollInterval(int ms);
    QTimer *analysisPollTimer() const { return m_pollTimer; }

    // The frames a polish request samples, taken apart so that they can be
    // made on a pool thread: snapshot pictures (regular files inside the
    // session folder) and, when none loads, frames rendered from the
    // recording at evenly spread times.
    struct PolishSampling {
        struct Snapshot {
            int index = 0;        // the marker's index (skipped ones count)
            QString path;         // the picture as the marker names it
            qint64 timestampMs = 0;
            QString ocrTitle;
        };
        QString sessionDir;
        QList<Snapshot> snapshots;
        QString recordingPath;    // empty: no uniform frames
        double durationSec = 0;
    };
    static QList<recording::PolishFrame> samplePolishFrames(const PolishSampling &sampling);
    // The times (seconds) of the evenly spread frames of a recording.
    static QList<double> uniformPolishTimes(double durationSec);
    // The checklist of a polish answer: its steps (at most kMaxPolishSteps)
    // and how many of them map to timeline edits.
    static QList<recording::PolishStep> polishStepsFromPlan(const QJsonObject &plan, double durationSec,
                                                            int *timedCount = nullptr);
    static constexpr int kMaxPolishSteps = 50;
    // Which recap items a whole-session recap sends, of `count`.
    static QList<int> recapPicks(int count);

signals:
    void recapTextChanged(QString text);
    void analysingChanged(bool analysing);
    void snapshotAiRequested(QString imagePath);

private:
    void wirePolishInspector();
    // The service's error while a polish or recap request of the viewer is out.
    void onPolishRecapError(const QString &message);
    void onRecapShortcut(bool perSnapshot);
    void onPolishFramesSampled(quint64 serial, const QList<recording::PolishFrame> &frames);
    void onRecapFramesRead(quint64 serial, const QList<ai::SummaryFrame> &frames);
    // Ends every polish or recap request of the viewer (a session switch,
    // unload or the viewer's end): an answer that still arrives is nobody's.
    void cancelViewerAiRequests();
    void stopAnalysisPoll();
    // summary.json of the open session into the recap text (on load).
    void loadSummary();
    void setPolishStatus(const QString &text, bool warning);

    bool m_polishPending = false;
    // The polish request has left for the service (its frames are made).
    bool m_polishInFlight = false;
    // Bumped by each polish request and by every cancel: a sampling job that
    // ends under another serial is dropped.
    quint64 m_polishSerial = 0;
    // The recap request has left for the service (its pictures are read);
    // the serial drops a picture job that ends after a cancel.
    bool m_recapInFlight = false;
    quint64 m_recapSerial = 0;
    QTimer *m_pollTimer = nullptr;
    int m_pollIntervalMs = 2500;
    int m_pollTicks = 0;
    int m_pollStableTicks = 0;
    int m_lastSnapshotCount = -1;

    // ---- Editing on the video (SessionViewer_canvas.cpp) ----
    // The camera bubble, the iPhone layer, blurs and captions are grabbed,
    // moved and resized on the picture; the selection's outlines and the
    // snap guides are drawn over it through the active preview's adapter.
    // A drag changes the project in memory and refreshes the preview at
    // most about 30 times a second; its release saves, Escape puts back
    // what was there before the press, and nothing is saved in between.
public:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // The inspector's section: 0 none, 1 video, 2 background, 3 camera,
    // 4 iPhone, 5 zoom, 6 blur, 7 text, 8 sound, 9 marks. For zoom, blur
    // and text an index below 0 picks the object under the playhead (else
    // the first), which the timeline then selects. Typed text waiting in
    // the inspector is applied first.
    void selectContext(int context, int index);
    // A lane's name clicked on the timeline ("video", "zoom", "blur",
    // "camera", "iphone", "text", "sound", "marks").
    void onLaneClicked(const QString &lane);

    // On-screen rectangles in the active preview's widget; empty when the
    // object is not there.
    QRectF cameraOverlayRect() const;
    QRectF iphoneOverlayRect() const;
    QRectF blurOverlayRect(int index) const;
    QRectF videoRectFromNorm(const QRectF &norm) const;
    bool blurActiveAtPlayhead(int index) const;
    // Hit tests in the active preview's widget coordinates.
    int pointOnBlur(const QPointF &point, int *handle) const;
    bool pointOnCamera(const QPointF &point, bool *onResize) const;
    bool pointOnIphone(const QPointF &point, bool *onResize) const;
    bool pointOnTextBanner(const QPointF &point, recording::CaptionLayout *layout) const;

    void updateIphoneOutline();
    void updateRegionOutline();
    void updateTextOutline();
    // Moves the camera bubble by normalised steps (arrow keys), starting
    // from where it is shown when it has no position of its own.
    void nudgeCamera(double dx, double dy);
    // The preview shows the project now when the last refresh is more than
    // 32 ms old, else on a 33 ms timer.
    void throttlePreview();
    // The clock of the preview throttle (steadyClock() by default).
    void setPreviewClock(MonotonicClock clock);
    QTimer *previewTimer() const { return m_previewTimer; }
    int previewRefreshCount() const { return m_previewRefreshes; }

    void cancelCameraDrag();
    void cancelBlurDrag();
    void cancelCaptionDrag();
    void cancelIphoneDrag();
    void clearBlurSelection();
    void clearCaptionSelection();
    // Any drag on the picture that has become a real move or resize.
    bool pictureDragActive() const;
    bool cameraBubbleSelected() const { return m_cameraSection; }
    // Seeks by whole frames of the recording (1/30 s each when its rate is
    // not known), within the clip.
    void stepFrames(int frames);
    double frameRate() const { return m_frameRate; }
    bool iphoneLayerSelected() const { return m_iphoneSection; }

    // The annotate tool over the composite: "draw", "text", "pin" or empty.
    void setAnnotateTool(const QString &tool);
    QString annotateTool() const { return m_annotateTool; }
    SnapshotAnnotator *videoAnnotator() const { return m_annotator; }
    int annotationMoment() const { return m_annotationMoment; }
    // The annotation moment whose [start, end) holds t in whole ms; -1 none.
    int annotationIndexAt(double t) const;
    void onVideoMarksChanged(const QList<recording::AnnotationMark> &marks);
    void updateAnnotationOverlay();
    void syncPlayheadMarks();
    QString overlayKey() const { return m_overlayKey; }
    int overlayRebuildCount() const { return m_overlayRebuilds; }

protected:
    bool event(QEvent *event) override;

private:
    struct PictureDrag {
        int state = 0; // 0 idle, 1 pressed, 2 moving, 3 resizing
        QPointF press;
        QPointF grab;
        QRectF pressRect;
        int handle = -1;
        bool corner = false;
        // camera and iPhone before the press
        double cx = -1;
        double cy = -1;
        double size = 0;
        int layoutCode = 0;
        QString layoutText;
        int preset = -1;
        // blur before the press
        QRectF normRect;
        // caption before the press
        QString position;
        int snapX = -1;
        int snapY = -1;
    };
    enum class DragTarget { None, Iphone, Camera, Blur, Caption };
    void wirePicture();
    void wirePictureInspector();
    PreviewChrome *activeChrome() const;
    QRectF compositorVideoRect() const;
    // The project's layers as drawn now (no cursor: the layer geometry does
    // not depend on it).
    recording::SmartComposite layerComposite() const;
    bool onPicturePress(QWidget *widget, QMouseEvent *event);
    bool onPictureMove(QWidget *widget, QMouseEvent *event);
    bool onPictureRelease(QWidget *widget, QMouseEvent *event);
    void onPictureHover(QWidget *widget, const QPointF &point);
    void dragIphone(const QPointF &point);
    void dragCameraBubble(const QPointF &point, Qt::KeyboardModifiers mods);
    void dragBlur(const QPointF &point, Qt::KeyboardModifiers mods);
    void dragCaption(const QPointF &point, Qt::KeyboardModifiers mods);
    void finishIphoneDrag();
    void finishCameraDrag();
    void releaseRegionDrag();
    void pushPreviewAtOnce();
    void finishBlurDrag();
    void finishCaptionDrag();
    void refreshPictureOutlines();
    void onPreviewTimer();
    void pushPreviewNow();
    void selectCameraOnPicture();
    void selectIphoneOnPicture();
    void ensureAnnotator();
    bool keyOnPicture(QKeyEvent *event);
    // What a save writes while a drag on the picture is under way: the
    // dragged object where the press found it.
    void undoPictureDrag(recording::SmartProject &project) const;
    // A closing take ends any drag on its picture without a word.
    void abandonPictureDrag();
    bool shortcutSheetOpen() const;

    DragTarget m_dragTarget = DragTarget::None;
    PictureDrag m_drag;
    // A press on the composite's empty picture that becomes a pin on its
    // release, unless it moved first.
    bool m_pinPressPending = false;
    QPointF m_pinPressPoint;
    QTimer *m_previewTimer = nullptr;
    MonotonicClock m_previewClock;
    std::optional<qint64> m_lastPreviewMs;
    int m_previewRefreshes = 0;
    QString m_annotateTool;
    SnapshotAnnotator *m_annotator = nullptr;
    int m_annotationMoment = -1;
    QString m_overlayKey;
    bool m_overlayShown = false;
    int m_overlayRebuilds = 0;
    QString m_hoverTip;
};

} // namespace velmarinth
