// The session review's entry points on the controller: each slot and
// accessor forwards to the owner (SessionReview.h).

#include "app/controller/SessionReview.h"
#include "app/controller/VelmarinthApp.h"

namespace velmarinth {

QString VelmarinthApp::currentSnapshotKey() const
{
    // None of these forwarders tests m_review before using it, so it must be set before the first
    // signal or call arrives and must outlive the last one.
    return m_review->currentSnapshotKey();
}

void VelmarinthApp::setToday(std::function<QDate()> today)
{
    // The parameter is this method's own copy, so moving it hands the callable on without copying
    // its captures a second time.
    m_review->setToday(std::move(today));
}

QObject *VelmarinthApp::sessionViewer() const
{
    return m_review->sessionViewer();
}

QWidget *VelmarinthApp::editPanel() const
{
    return m_review->editPanel();
}

recording::VideoExporter *VelmarinthApp::editorExporter() const
{
    return m_review->editorExporter();
}

recording::SmartCompositeExporter *VelmarinthApp::compositeExporter() const
{
    return m_review->compositeExporter();
}

bool VelmarinthApp::isEditedExportPending() const
{
    return m_review->isEditedExportPending();
}

void VelmarinthApp::enterReviewAfterTake(const QString &folder)
{
    m_review->enterReviewAfterTake(folder);
}

// Besides a click on a session, the Open Editor command lands here with the directory of the first
// entry in the archive's list, when that list is not empty.
void VelmarinthApp::onSessionClicked(const QString &sessionDir)
{
    m_review->onSessionClicked(sessionDir);
}

void VelmarinthApp::onSessionsClicked()
{
    m_review->onSessionsClicked();
}

// The archive and the home view come from the caller and are passed on as given; m_sessionArchive
// and m_views are not consulted here.
void VelmarinthApp::buildHomeSessions(recording::SessionArchive *archive, StageHomeInterface *home)
{
    m_review->buildHomeSessions(archive, home);
}

void VelmarinthApp::refreshSessionsList()
{
    m_review->refreshSessionsList();
}

void VelmarinthApp::showSessionsLists()
{
    m_review->showSessionsLists();
}

void VelmarinthApp::onSessionDeleteRequested(const QString &sessionDir)
{
    m_review->onSessionDeleteRequested(sessionDir);
}

void VelmarinthApp::onBulkSessionDeleteRequested(const QStringList &sessionDirs)
{
    m_review->onBulkSessionDeleteRequested(sessionDirs);
}

bool VelmarinthApp::confirmDeleteSessions(const QStringList &sessionDirs)
{
    return m_review->confirmDeleteSessions(sessionDirs);
}

void VelmarinthApp::bindSidebarToRecap(recording::SessionRecap *recap)
{
    m_review->bindSidebarToRecap(recap);
}

void VelmarinthApp::onSnapshotCardActivated(const QString &key)
{
    // The sidebar's card activation: that card gets the focus back when the
    // panel it opened closes.
    m_review->onSnapshotCardActivated(key, true);
}

// The argument may be a snapshot key from the viewer's signals or an item path from the review
// rail. Handlers that follow a new snapshot, an edited title or a rail click flush the inspector's
// text first, so it is stored before the selection moves.
void VelmarinthApp::onSnapshotSelected(const QString &path)
{
    m_review->onSnapshotSelected(path);
}

// The Previous and Next buttons pass -1 and 1 with absolute false, a move relative to the current
// snapshot.
void VelmarinthApp::stepSnapshot(int delta, bool absolute)
{
    m_review->stepSnapshot(delta, absolute);
}

void VelmarinthApp::onDeleteSnapshotRequested(int index)
{
    m_review->onDeleteSnapshotRequested(index);
}

void VelmarinthApp::onDuplicateSnapshotRequested(int index)
{
    m_review->onDuplicateSnapshotRequested(index);
}

// The rename button's click carries no index, unlike the delete and duplicate requests, so the
// target has to come from the review's own state.
void VelmarinthApp::onRenameSnapshotRequested()
{
    m_review->onRenameSnapshotRequested();
}

void VelmarinthApp::maybeAutoOpenFirstSnapshot()
{
    m_review->maybeAutoOpenFirstSnapshot();
}

// Called after a title or the marks change and when the viewer's analysing state changes, in each
// case only once a rail is known to be present.
void VelmarinthApp::refreshSnapshotRail(SessionViewerInterface *viewer, StageReviewLeftRailInterface *rail)
{
    m_review->refreshSnapshotRail(viewer, rail);
}

void VelmarinthApp::setRecapPrompts(RecapPrompts prompts)
{
    m_review->setRecapPrompts(std::move(prompts));
}

void VelmarinthApp::onRecapExportRequested(const QString &format)
{
    m_review->onRecapExportRequested(format);
}

void VelmarinthApp::onRecapExtractTextRequested()
{
    m_review->onRecapExtractTextRequested();
}

void VelmarinthApp::promptSaveSnapshots(const QString &folder, int count)
{
    m_review->promptSaveSnapshots(folder, count);
}

void VelmarinthApp::onRecapItemAdded(velmarinth::recording::RecapItem item)
{
    m_review->onRecapItemAdded(item);
}

void VelmarinthApp::onRecapSummaryRequested()
{
    m_review->onRecapSummaryRequested();
}

QString VelmarinthApp::findLatestRecapDraft(int *count) const
{
    return m_review->findLatestRecapDraft(count);
}

void VelmarinthApp::offerResumeRecap(const QString &draftFolder, int count)
{
    m_review->offerResumeRecap(draftFolder, count);
}

void VelmarinthApp::startFreshRecap()
{
    m_review->startFreshRecap();
}

void VelmarinthApp::setSessionViewer(SessionViewerExportInterface *viewer)
{
    m_review->setSessionViewer(viewer);
}

void VelmarinthApp::setEditPanel(EditPanelExportInterface *panel)
{
    m_review->setEditPanel(panel);
}

void VelmarinthApp::setExportPrompts(ExportPrompts prompts)
{
    m_review->setExportPrompts(std::move(prompts));
}

void VelmarinthApp::setExportClock(std::function<QDateTime()> now)
{
    m_review->setExportClock(std::move(now));
}

// The factory returns a unique_ptr, so whoever calls it owns the exporter it makes.
void VelmarinthApp::setCompositeExporterFactory(std::function<std::unique_ptr<recording::SmartCompositeExporter>()> factory)
{
    m_review->setCompositeExporterFactory(std::move(factory));
}

bool VelmarinthApp::isExportLoadTimerActive() const
{
    return m_review->isExportLoadTimerActive();
}

// This takes recording::EditSpec together with an input, while onExportRequested takes
// velmarinth::EditSpec alone; keep the two names apart when changing either signature.
void VelmarinthApp::onExportProjectRequested(const QString &input, const recording::EditSpec &spec)
{
    m_review->onExportProjectRequested(input, spec);
}

void VelmarinthApp::onViewerExportCancelRequested()
{
    m_review->onViewerExportCancelRequested();
}

void VelmarinthApp::onExportRequested(const velmarinth::EditSpec &request)
{
    m_review->onExportRequested(request);
}

void VelmarinthApp::onExportProgress(int percent)
{
    m_review->onExportProgress(percent);
}

void VelmarinthApp::onExportComplete(const QString &path)
{
    m_review->onExportComplete(path);
}

void VelmarinthApp::onExportError(const QString &message)
{
    m_review->onExportError(message);
}

// This also refills the snapshot rail. onViewerSnapshotCreated relies on that: it calls this
// before selecting the new snapshot and does no rail refresh of its own.
void VelmarinthApp::refreshViewerExportState()
{
    m_review->refreshViewerExportState();
}

} // namespace velmarinth
