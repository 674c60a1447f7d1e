// The review page's connections: the session viewer's signals, the stage
// header's commands and buttons, the detail panel's note preview and close,
// the review rail, the inspector's guide card and the snapshot annotator.
// Each signal is connected here once; the rows the window views had from the
// start (stepping, write-up edits, the rail's session and snapshot actions,
// the guide intro) are made beside the views' adoption. The handlers reach
// the views through the controller's interfaces (m_views), so a view that is
// missing, or was taken away, only disables its part.
//
// Text still being typed in the inspector's guide card is handed over before
// anything here moves the guide to another snapshot, a view or a page, so it
// lands on the snapshot it was typed for; never from inside such a switch,
// when the selection it would be stored under is already the new one.

#include "app/controller/VelmarinthApp.h"
#include "app/controller/SessionReview.h"

#include "app/controller/ControllerLog_p.h"
#include "gui/FloatingToolbar.h"
#include "gui/MainWindow.h"
#include "gui/SessionDetailPanel.h"
#include "gui/SessionViewer.h"
#include "gui/SnapshotAnnotator.h"
#include "gui/StageReviewLeftRail.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"
#include "recording/capture/DesktopRecordingController.h"
#include "stage/StageControlPanel.h"
#include "stage/StageHomeWidget.h"

#include <QAbstractButton>
#include <QPushButton>

namespace velmarinth {

QString VelmarinthApp::cardToRefocus() const
{
    return m_review->cardToRefocus();
}

void VelmarinthApp::dropReviewRows()
{
    // The window's widgets outlive the controller's other members while the
    // controller goes: nothing of theirs may reach these handlers then.
    for (const QMetaObject::Connection &row : std::as_const(m_reviewRows))
        disconnect(row);
    m_reviewRows.clear();
}

void VelmarinthApp::wireReviewRows()
{
    if (!m_mainWindow)
        return;
    if (SessionViewer *viewer = m_mainWindow->sessionViewer)
        wireReviewViewerRows(viewer);
    wireReviewDetailPanelRows();
    wireReviewRailRows();
    // The inspector is made on first use; its rows join when it is.
    if (SessionViewer *viewer = m_mainWindow->sessionViewer) {
        const auto wire = [this](stage::StageControlPanel *inspector) {
            wireReviewInspectorRows(inspector);
            wireReviewAnnotatorRows(inspector);
        };
        if (viewer->hasInspector())
            wire(viewer->inspector());
        else
            m_reviewRows << connect(viewer, &SessionViewer::inspectorMade, this, wire, Qt::SingleShotConnection);
    }
    wireReviewWindowButtons();
    wireOpenEditor();

    // Another page hides the guide card, and the page change binds the
    // sidebar to another recap.
    m_reviewRows << connect(
        m_mainWindow.get(), &MainWindow::pageAboutToChange, this, [this] { m_review->flushInspectorEdits(); });
    // The Video/Guide switch (its buttons, Ctrl+1, Ctrl+2) takes the guide
    // card away or shows another snapshot in it.
    m_reviewRows << connect(
        m_mainWindow.get(), &MainWindow::stageViewAboutToChange, this, [this] { m_review->flushInspectorEdits(); });
}

void VelmarinthApp::wireReviewViewerRows(SessionViewer *viewer)
{
    MainWindow *window = m_mainWindow.get();
    m_reviewRows << connect(viewer, &SessionViewer::snapshotCreated, this, &VelmarinthApp::onViewerSnapshotCreated);
    m_reviewRows << connect(viewer, &SessionViewer::snapshotSelected, this, &VelmarinthApp::onSnapshotSelected);
    // The rail shows whether a fresh take's snapshots are still coming.
    m_reviewRows << connect(viewer, &SessionViewer::analysingChanged, this, [this] {
        if (m_mainWindow && m_views.viewer && m_views.reviewRail)
            refreshSnapshotRail(m_views.viewer, m_views.reviewRail);
    });
    // The header's "Export" pill and Ctrl+E on the stage page.
    m_reviewRows << connect(window, &MainWindow::exportRequested, this, [this] {
        if (m_views.viewer)
            m_views.viewer->openExportSheet();
    });
    // Ctrl+K: the assistant's drawer opens, or closes when it is open.
    m_reviewRows << connect(window, &MainWindow::directorRequested, this, [this] {
        if (SessionViewerInterface *viewer = m_views.viewer)
            viewer->setDirectorOpen(!viewer->isDirectorOpen());
    });
    m_reviewRows << connect(viewer, &SessionViewer::openInGuideRequested, this, [this](const QString &key) {
        if (m_mainWindow)
            m_mainWindow->setViewTab(1);
        if (!key.isEmpty())
            onSnapshotSelected(key);
    });
    // Ctrl+Z and the header's Undo: the assistant's last edit, else the
    // last pin.
    m_reviewRows << connect(window, &MainWindow::undoRequested, this, [this] {
        if (m_views.viewer)
            m_views.viewer->undoRecent();
    });
    m_reviewRows << connect(viewer, &SessionViewer::snapshotTitleEdited, this, [this](const QString &key) {
        if (!m_mainWindow || !m_views.viewer)
            return;
        m_review->flushInspectorEdits();
        if (m_views.reviewRail)
            refreshSnapshotRail(m_views.viewer, m_views.reviewRail);
        onSnapshotSelected(key);
    });
    m_reviewRows << connect(viewer, &SessionViewer::featureUsed, this, &VelmarinthApp::trackFeatureFirstUse);
    m_reviewRows << connect(viewer, &SessionViewer::aiReportRequested, this, &VelmarinthApp::openAiReport);
    m_reviewRows << connect(viewer, &SessionViewer::telemetryEvent, this, &VelmarinthApp::forwardTelemetry);
    m_reviewRows << connect(viewer, &SessionViewer::recapExportRequested, this, &VelmarinthApp::onRecapExportRequested);
    m_reviewRows << connect(viewer, &SessionViewer::browseSessionsRequested, this, &VelmarinthApp::onSessionsClicked);
    m_reviewRows << connect(viewer, &SessionViewer::closed, this, &VelmarinthApp::onViewerClosed);
}

void VelmarinthApp::onViewerSnapshotCreated(const QString &key)
{
    trackFeatureFirstUse(QStringLiteral("editor_snapshot"));
    m_review->flushInspectorEdits();
    // The export state's refresh refills the rail as well: done first, it
    // is the one refill before the new snapshot is selected (a second one
    // rebuilt every row again, most of a signal's cost while an analysis
    // adds keyframes one by one).
    refreshViewerExportState();
    // In the Guide view the new snapshot becomes the one shown. Over the
    // video it waits in the rail: the detail panel lies over the picture
    // here, and would hide the pin's notice with its Undo and stop the
    // playback the user is pinning from.
    if (m_mainWindow && m_mainWindow->stageView == 1)
        onSnapshotSelected(key);
}

void VelmarinthApp::onViewerClosed()
{
    FloatingToolbar *toolbar = m_floatingToolbar;
    if (!toolbar)
        return;
    // Back on the console the toolbar stays put, unless a phone is
    // connected (mirroring brings its own toolbar behaviour).
    const bool iphone = m_desktopRecording && m_desktopRecording->iPhoneConnected();
    if (!iphone)
        toolbar->setPinned(true);
    toolbar->showTransient();
}

void VelmarinthApp::wireReviewDetailPanelRows()
{
    SessionDetailPanel *panel = m_mainWindow->snapshotDetailPanel;
    if (!panel)
        return;
    m_reviewRows << connect(
        panel, &SessionDetailPanel::notePreviewChanged, this, [this](const QString &key, const QString &note) {
            if (m_views.sidebar)
                m_views.sidebar->setSnapshotNote(key, note);
        });
    m_reviewRows << connect(
        panel, &SessionDetailPanel::closeRequested, this, [this] { m_review->onDetailPanelCloseRequested(); });
}

void VelmarinthApp::wireReviewRailRows()
{
    StageReviewLeftRail *rail = m_mainWindow->leftRail;
    if (!rail)
        return;
    m_reviewRows << connect(rail, &StageReviewLeftRail::backRequested, this, [this] {
        if (m_views.viewer)
            m_views.viewer->onClose();
    });
    m_reviewRows << connect(
        rail, &StageReviewLeftRail::snapshotActivated, this, &VelmarinthApp::onReviewRailSnapshotActivated);
}

void VelmarinthApp::onReviewRailSnapshotActivated(int index)
{
    SessionViewerInterface *viewer = m_views.viewer;
    if (!viewer)
        return;
    m_review->flushInspectorEdits();
    // The rail lists the viewer's recap; a row past it (the recap changed
    // under the rail) is looked up in the viewer's own snapshot list.
    QString path;
    const recording::SessionRecap *recap = viewer->recap();
    if (recap && index >= 0 && index < recap->items().size())
        path = recap->items().at(index).path;
    else
        path = viewer->snapshotPathAt(index);
    if (!path.isEmpty())
        onSnapshotSelected(path);
}

void VelmarinthApp::wireReviewInspectorRows(stage::StageControlPanel *inspector)
{
    using stage::StageControlPanel;
    m_reviewRows << connect(
        inspector, &StageControlPanel::guideSnapshotTitleEdited, this, &VelmarinthApp::onGuideSnapshotTitleEdited);
    m_reviewRows << connect(inspector, &StageControlPanel::guideShowInVideoRequested, this, [this] {
        if (m_mainWindow)
            m_mainWindow->showSnapshotInVideo();
    });
}

void VelmarinthApp::onGuideSnapshotTitleEdited(const QString &title)
{
    // A title typed for a snapshot that is no longer there (removed while
    // it was typed) has nowhere to go: the user hears so, it is not lost
    // without a word.
    const auto notStored = [this] {
        qCWarning(lcApp).noquote() << "Snapshot title not stored: no snapshot is selected any more.";
        showTakeWarning(tr("Title not saved"),
                        tr("The snapshot this title was typed for is no longer selected, so the title was not saved."),
                        tr("Select the snapshot and type its title again."));
    };
    const QString path = m_review->selectedSnapshotPath();
    if (path.isEmpty()) {
        notStored();
        return;
    }
    m_review->flushInspectorEdits();
    // The write-up just handed over may have changed the recap: look the
    // snapshot up again.
    if (m_review->selectedSnapshotPath() != path) {
        notStored();
        return;
    }
    m_views.viewer->recap()->setTitle(path, title);
    if (m_views.reviewRail)
        refreshSnapshotRail(m_views.viewer, m_views.reviewRail);
    onSnapshotSelected(path);
}

void VelmarinthApp::wireReviewAnnotatorRows(stage::StageControlPanel *inspector)
{
    using stage::StageControlPanel;
    SessionDetailPanel *panel = m_mainWindow->snapshotDetailPanel;
    SnapshotAnnotator *annotator = panel ? panel->annotator() : nullptr;
    if (!annotator)
        return;
    // The inspector's tools act on the annotator itself.
    m_reviewRows << connect(
        inspector, &StageControlPanel::guideAnnotateToolRequested, annotator, &SnapshotAnnotator::setTool);
    m_reviewRows << connect(
        inspector, &StageControlPanel::guideAnnotateColorRequested, annotator, &SnapshotAnnotator::setColor);
    m_reviewRows << connect(
        inspector, &StageControlPanel::guideAnnotateUndoRequested, annotator, &SnapshotAnnotator::undoLast);
    m_reviewRows << connect(
        inspector, &StageControlPanel::guideAnnotateClearRequested, annotator, &SnapshotAnnotator::clearMarks);
    m_reviewRows << connect(annotator, &SnapshotAnnotator::toolCleared, this, [this] {
        if (GuideInspectorInterface *guide = m_views.viewer ? m_views.viewer->controlPanel() : nullptr)
            guide->setGuideAnnotateTool(QString());
    });
    m_reviewRows << connect(annotator, &SnapshotAnnotator::marksChanged, this, &VelmarinthApp::onAnnotatorMarksChanged);
}

void VelmarinthApp::onAnnotatorMarksChanged(const QList<recording::AnnotationMark> &marks)
{
    const QString path = m_review->selectedSnapshotPath();
    if (path.isEmpty())
        return;
    m_views.viewer->recap()->setMarks(path, marks);
    if (m_views.reviewRail)
        refreshSnapshotRail(m_views.viewer, m_views.reviewRail);
}

void VelmarinthApp::wireReviewWindowButtons()
{
    MainWindow *window = m_mainWindow.get();
    if (window->previousButton)
        m_reviewRows << connect(
            window->previousButton, &QAbstractButton::clicked, this, [this] { stepSnapshot(-1, false); });
    if (window->nextButton)
        m_reviewRows << connect(
            window->nextButton, &QAbstractButton::clicked, this, [this] { stepSnapshot(1, false); });
    if (window->doneButton) {
        m_reviewRows << connect(window->doneButton, &QAbstractButton::clicked, this, [this] {
            if (m_views.viewer)
                m_views.viewer->onClose();
        });
    }
    if (window->renameButton)
        m_reviewRows << connect(
            window->renameButton, &QAbstractButton::clicked, this, &VelmarinthApp::onRenameSnapshotRequested);
}

void VelmarinthApp::wireOpenEditor()
{
    // Ctrl+E off the stage page (the View menu's "Open Editor").
    if (m_mainWindow)
        m_reviewRows << connect(
            m_mainWindow.get(), &MainWindow::openEditorRequested, this, &VelmarinthApp::onOpenEditorRequested);
}

void VelmarinthApp::onOpenEditorRequested()
{
    MainWindow *window = m_mainWindow.get();
    if (!window || window->currentPage() == MainWindow::StagePage)
        return;
    // The newest session of the library; without one the sessions browser
    // opens instead.
    if (m_sessionArchive) {
        const QList<recording::SessionInfo> sessions = m_sessionArchive->list();
        if (!sessions.isEmpty()) {
            onSessionClicked(sessions.first().dir);
            return;
        }
    }
    if (stage::StageHomeWidget *home = window->stageConsole)
        emit home->viewAllRequested();
}

} // namespace velmarinth
