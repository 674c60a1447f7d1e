#pragma once
// Session review: the sessions library, the open session's snapshots, the
// recap (its live view, its exports and the draft offered for resuming) and
// the exports of the editor page (the viewer's project export and the edit
// panel's edited export, which replaces a session's recording or saves a new
// session). The application controller owns it, creates it after its
// components and keeps its public slots as thin entry points that
// forward here; the components it reads (archive, live recap, recorder, AI
// service, recognition engine, main window, library views) stay the
// controller's and are reached through it.
//
// Owns: the editor's exporter and the composite exporter (with the latter's
// live-flags timer), the viewer and edit panel it exports for and their
// connections, the pending edited export and the running plain export, the
// export and recap prompts, the export clock, the recap the sidebar is bound
// to, the snapshot shown in the detail panel, the snapshot write-ups on
// their way (with their streamed text and the notes they replaced) and the
// sessions lists' date.
//
// Threads: a QObject of the GUI thread; every member runs there, and both
// exporters deliver their signals there. Its pool jobs (the animated recap
// render, the recap text extraction, the duration probe and poster of an
// edited export, the library rescan) hold no pointer to it: they report
// back through a guarded pointer, or through the controller's engine jobs
// (which the controller waits for before the recognition engine goes).

#include "ai/AiRequestRecords.h"
#include "app/controller/VelmarinthApp.h"

#include <QFutureWatcher>
#include <QHash>
#include <QList>
#include <QMessageBox>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

namespace velmarinth {

class SessionReview : public QObject {
public:
    using ExportChoice = VelmarinthApp::ExportChoice;
    using ExportPrompts = VelmarinthApp::ExportPrompts;
    using RecapPrompts = VelmarinthApp::RecapPrompts;

    // Makes the editor's exporter and sets the default clock. A child of
    // the controller, released by it as an owned member.
    explicit SessionReview(VelmarinthApp &app);
    ~SessionReview() override;

    // What the controller's accessors report.
    QString currentSnapshotKey() const { return m_currentSnapshotKey; }
    void setToday(std::function<QDate()> today) { m_today = std::move(today); }
    QObject *sessionViewer() const { return m_exportViewer; }
    QWidget *editPanel() const { return m_editPanel; }
    recording::VideoExporter *editorExporter() const { return m_editorExporter.get(); }
    recording::SmartCompositeExporter *compositeExporter() const { return m_compositeExporter.get(); }
    bool isEditedExportPending() const { return m_pendingExport.active; }

    // ---- The sessions library (SessionReview_library.cpp)
    void enterReviewAfterTake(const QString &folder);
    // The folder a take's end reviews: the one the take reports while it is
    // there, else the newest session of the library that is still there;
    // empty when there is none.
    QString takeFolderOrNewest(const QString &reported);
    void onSessionClicked(const QString &sessionDir);
    void onSessionsClicked();
    void buildHomeSessions(recording::SessionArchive *archive, StageHomeInterface *home);
    void refreshSessionsList();
    void showSessionsLists();
    void onSessionDeleteRequested(const QString &sessionDir);
    void onBulkSessionDeleteRequested(const QStringList &sessionDirs);
    bool confirmDeleteSessions(const QStringList &sessionDirs);

    // ---- The open session's snapshots (SessionReview_snapshots.cpp)
    // The sidebar's feed follows one recap: its items replayed as tiles,
    // its additions, removals and clearing followed through three stored
    // connections. Binding the recap already bound (same folder, still
    // connected) changes nothing; null unbinds.
    void bindSidebarToRecap(recording::SessionRecap *recap);
    // Drops the three connections (shutdown: no recap reaches the sidebar).
    void dropSidebarBinding();
    recording::SessionRecap *recapInUse() const;
    // fromSidebarCard: a sidebar card opened the panel, and gets the focus
    // back when the panel closes.
    void onSnapshotCardActivated(const QString &key, bool fromSidebarCard = false);
    void onSnapshotSelected(const QString &path);
    // The detail panel's close: the panel, the sidebar's selection, the
    // viewer's playback and the card to refocus, in that order; then the
    // panel's keys are forgotten.
    void onDetailPanelCloseRequested();
    QString cardToRefocus() const { return m_cardToRefocus; }
    // The image path of the viewer's selected snapshot: empty without a
    // viewer, a main window, a viewer recap or a selection inside it.
    QString selectedSnapshotPath() const;
    void stepSnapshot(int delta, bool absolute = false);
    void onDeleteSnapshotRequested(int index);
    void onDuplicateSnapshotRequested(int index);
    void onRenameSnapshotRequested();
    void scheduleFirstSnapshotOpen();
    void maybeAutoOpenFirstSnapshot();
    void refreshSnapshotRail(SessionViewerInterface *viewer, StageReviewLeftRailInterface *rail);
    // Text still being typed in the inspector's guide card reaches the
    // snapshot it was typed for, before another snapshot replaces it.
    void flushInspectorEdits();

    // ---- The recap: its live view and its exports (SessionReview_recap.cpp)
    void setRecapPrompts(RecapPrompts prompts);
    recording::SessionRecap *recapForExport() const;
    QString askRecapSavePath(const QString &title, const QString &defaultPath, const QString &filter);
    void showInFolder(const QString &filePath);
    void showRecapBox(QMessageBox::Icon icon, const QString &title, const QString &text);
    void showRecapExportedBox(const QString &text, const QString &path);
    void onRecapExportRequested(const QString &format);
    void exportAnimatedRecap(recording::SessionRecap *recap);
    void finishAnimatedRecapExport(QFutureWatcher<QString> *watcher, const QString &outputPath);
    void exportRecapDeck(recording::SessionRecap *recap, const QString &summary);
    void exportRecapPdf(recording::SessionRecap *recap, const QString &summary);
    void onRecapExtractTextRequested();
    void showTextExtractResult(const QString &outputPath, bool written, const QString &error);
    void promptSaveSnapshots(const QString &folder, int count);
    void onRecapItemAdded(velmarinth::recording::RecapItem item);
    void onRecapSummaryRequested();
    // The summary of the recap in use; a live recap is named after
    // takeFolder when one is given, else after the recorder's folder.
    void requestRecapSummary(const QString &takeFolder);
    QString findLatestRecapDraft(int *count = nullptr) const;
    void offerResumeRecap(const QString &draftFolder, int count);
    void startFreshRecap();

    // ---- Exports of the editor page (SessionReview_export.cpp)
    void constructExporters();
    void setSessionViewer(SessionViewerExportInterface *viewer);
    void setEditPanel(EditPanelExportInterface *panel);
    void setExportPrompts(ExportPrompts prompts);
    void setExportClock(std::function<QDateTime()> now);
    void setCompositeExporterFactory(std::function<std::unique_ptr<recording::SmartCompositeExporter>()> factory);
    bool isExportLoadTimerActive() const;
    SessionViewerExportInterface *exportViewer() const;
    void viewerExportFinished(bool ok, const QString &text, bool report);
    void viewerExportProgress(int percent);
    void viewerExportNote(const QString &text);
    QString viewerSessionDir() const;
    QString viewerRecordingPath() const;
    void viewerLoadSession(const QString &folder);
    void setExportButton(const QString &text, bool enabled);
    void warnExportFailed(const QString &text);
    ExportChoice askReplaceOrNew();
    void ensureCompositeExporter();
    void pushExportLoadFlags();
    void onExportProjectRequested(const QString &input, const recording::EditSpec &spec);
    void startPlainExport(const QString &input, const recording::EditSpec &spec);
    void onViewerExportCancelRequested();
    void onExportRequested(const velmarinth::EditSpec &request);
    void onExportProgress(int percent);
    double probeExportDuration(const QString &path) const;
    bool replaceRecording(const QString &exported, QString *finalPath, QString *error);
    void writeEditedSessionJson(const QString &finalPath, double duration);
    void extractPoster(const QString &finalPath, double duration);
    bool writeChapters(const QString &finalPath);
    void onExportComplete(const QString &path);
    void onExportError(const QString &message);
    void clearPendingExport();
    void refreshViewerExportState();

    // ---- Snapshot write-ups (SessionReview_writeups.cpp)
    // The AI write-up of one snapshot: asked for from the detail panel, the
    // viewer or the Guide view's "write it"; streamed into the detail
    // panel; placed as the snapshot's note (and in the Guide view's box when
    // that snapshot is still the one selected there). The note a write-up
    // replaced is kept until Undo gives it back or the user edits the
    // write-up by hand.
    // What the AI is told about the snapshot besides its picture.
    using SnapshotAiContext = ai::KeyframeMeta;
    // The context of `item` of `recap`: a non-blank currentNote (the
    // panel's text) is the note, else the item's own note as plain text;
    // the time is counted from the recap's first item (-1 when either time
    // is unknown).
    static SnapshotAiContext snapshotAiContext(const recording::SessionRecap &recap, const recording::RecapItem &item,
                                               const QString &currentNote);
    // The Guide view's selected snapshot: the item the viewer selects in
    // its recap; its key is the item's path. Invalid (index -1) without a
    // viewer, a main window, a viewer recap or a selected index inside it.
    struct GuideSelection {
        recording::SessionRecap *recap = nullptr;
        int index = -1;
        QString key;
        bool isValid() const { return recap && index >= 0; }
    };
    GuideSelection guideSelection() const;
    void onSnapshotAiWriteUpRequested(const QString &key, const QString &currentNote);
    void onGuideWriteIt();
    void onGuideWriteUpReady(const QString &key, const QString &text);
    void onGuideWriteUpFailed();
    void onGuideUndoWriteUp();
    void syncGuideAiPanel();
    // The Guide view's write-up box edited by hand (plain text).
    void onGuideWriteUpEdited(const QString &plainText);
    // The AI service's streamed write-up text, its end, and an AI error
    // that ends every write-up still on its way.
    void onSnapshotDescriptionChunk(const QString &key, const QString &text);
    void onSnapshotDescriptionReady(const QString &key, const QString &text);
    void failPendingWriteUps(const QString &message);
    // The write-up requests and edits of the window's viewer, detail panel
    // and inspector (the inspector may come later: wired when it is made).
    void wireWriteUpRows();

private:
    VelmarinthApp &m_app;

    // Snapshots and the sessions library.
    QPointer<recording::SessionRecap> m_sidebarRecap;
    QString m_sidebarRecapDir;
    QMetaObject::Connection m_sidebarItemAdded;
    QMetaObject::Connection m_sidebarItemRemoved;
    QMetaObject::Connection m_sidebarCleared;
    QString m_currentSnapshotKey;
    // The key of the sidebar card that opened the detail panel (empty when
    // something else opened it).
    QString m_cardToRefocus;
    std::function<QDate()> m_today;

    // Exports. The editor's exporter is made by the constructor; the
    // composite exporter and its live-flags timer on the first composite
    // export.
    struct PendingExport {
        bool active = false;
        QString sourceSessionDir;
        QString sourceRecording;
        QString targetSessionDir;
        QString newSessionName;
        QString outputPath; // what the exporter writes
        bool replace = false;
        double trimStart = 0.0;
        double trimEnd = -1.0;
        double speed = 1.0;
        // "Save as New": the folder this export made, and the sessions
        // folder it was made in (a failed export removes only that folder).
        bool madeTargetFolder = false;
        QString baseFolder;
    };
    // One plain viewer export: its connections and whether the viewer
    // cancelled it; reported to the viewer exactly once.
    struct PlainExportRun {
        QList<QMetaObject::Connection> connections;
        bool cancelled = false;
        bool reported = false;
        // Reports "cancelled" (set while the viewer is there to be told).
        std::function<void()> finish;
    };
    std::unique_ptr<recording::VideoExporter> m_editorExporter;
    std::unique_ptr<recording::SmartCompositeExporter> m_compositeExporter;
    std::function<std::unique_ptr<recording::SmartCompositeExporter>()> m_compositeFactory;
    QTimer *m_exportLoadTimer = nullptr;
    QPointer<QObject> m_exportViewer;
    velmarinth::SessionViewerExportInterface *m_exportViewerCalls = nullptr;
    QList<QMetaObject::Connection> m_viewerConnections;
    QPointer<QWidget> m_editPanel;
    QMetaObject::Connection m_editPanelConnection;
    std::shared_ptr<PlainExportRun> m_plainRun;
    PendingExport m_pendingExport;
    ExportPrompts m_exportPrompts;
    std::function<QDateTime()> m_exportClock;
    RecapPrompts m_recapPrompts;
    // Set while this object itself starts the editor's exporter: a refusal
    // arrives inside that call and belongs to the starter only.
    enum class ExportStarter { None, Viewer, EditPanel };
    ExportStarter m_exportStarting = ExportStarter::None;
    PlainExportRun *m_startingRun = nullptr;

    // Write-ups, by snapshot key: the requests on their way, the text
    // streamed so far, and the note each write-up replaced.
    QSet<QString> m_pendingWriteUps;
    QHash<QString, QString> m_writeUpStreams;
    QHash<QString, QString> m_writeUpUndoNotes;
    // The recap that holds `key`: the one in use, else the viewer's.
    recording::SessionRecap *recapHolding(const QString &key) const;
};

} // namespace velmarinth
