// Screenshots and the actions on the live picture: the screenshot with its
// flash and shutter sound, Save Frame, Copy Frame, Copy Text and Smart
// Extract. Then the snapshots of the open session: selecting, stepping,
// renaming, duplicating and deleting them, keeping the session viewer, the
// detail panel, the review rail, the inspector and the sidebar in step.

#include "app/controller/SessionReview.h"

#include "ai/AIService.h"
#include "platform/fs/SaveFile.h"

#include "ai/ocr/OCREngine.h"
#include "app/controller/ControllerLog_p.h"
#include "foundation/SettingsStore.h"
#include "foundation/UserText.h"
#include "foundation/ThemePalette.h"
#include "gui/stagekit/MessageBoxStyle.h"
#include "recording/archive/SessionRecap.h"
#include "media/FrameCapture.h"
#include "media/VideoWidget.h"
#include "recording/capture/SessionRecorder.h"
#include "foundation/ThreadHandOff.h"

#include <QApplication>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImageWriter>
#include <QInputDialog>
#include <QPushButton>
#include <QLineEdit>
#include <QMediaDevices>
#include <QPointer>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace velmarinth {

namespace {

// The item at index, or null when the recap is missing or the index is out
// of its list.
const recording::RecapItem *itemAt(const recording::SessionRecap *recap, int index)
{
    // The null test comes first, so items() is not called on a missing recap. With 3 items,
    // indexes 0 to 2 pass, while -1 and 3 give null.
    if (!recap || index < 0 || index >= recap->items().size())
        return nullptr;
    // Points into the recap's own list and holds until that list changes. Callers that go on to
    // change the list or open a dialog copy out what they still need.
    return &recap->items().at(index);
}

} // namespace

// Makes the sidebar follow one recap. The old connections are cut, the sidebar is emptied, the new
// signals are connected, and the items already there are replayed through the handler that also
// serves new ones. A null recap leaves the sidebar with its placeholder.
void SessionReview::bindSidebarToRecap(recording::SessionRecap *recap)
{
    const QString folder = recap ? recap->recapDir() : QString();
    // Skips the work when the same recap, in the same folder, is already connected. The folder is
    // compared too, because one recap object can report a different recapDir() later. The
    // connection handle stays empty after a bind that had no sidebar or no recap, so a later call
    // with the same recap still does the full setup.
    if (recap == m_sidebarRecap.data() && folder == m_sidebarRecapDir && m_sidebarItemAdded)
        return;
    // Must come before the new connections, otherwise the previous recap would go on adding and
    // removing tiles in this sidebar.
    dropSidebarBinding();
    // Held even without a sidebar: the snapshot and recap flows act on the
    // recap the user sees.
    m_sidebarRecap = recap;
    m_sidebarRecapDir = folder;
    SidebarInterface *sidebar = m_app.m_views.sidebar;
    if (!sidebar)
        return;
    // The panel may still show a snapshot of the recap that is being left.
    if (m_app.m_views.detailPanel)
        m_app.m_views.detailPanel->clearSnapshot();
    sidebar->clearSession();
    if (!recap) {
        sidebar->setRecapPlaceholderVisible(true);
        sidebar->setRecapActionsEnabled(false);
        return;
    }
    // With this object as context, Qt ends the connection when either the recap or this object is
    // destroyed.
    m_sidebarItemAdded = connect(recap, &recording::SessionRecap::itemAdded, this,
                                 [this](const recording::RecapItem &item) { onRecapItemAdded(item); });
    m_sidebarItemRemoved = connect(recap, &recording::SessionRecap::itemRemoved, this, [this](const QString &path) {
        // Looked up again at each signal instead of captured, because the sidebar may be gone or
        // replaced by then.
        SidebarInterface *sidebar = m_app.m_views.sidebar;
        if (!sidebar)
            return;
        sidebar->removeLiveSnapshot(path);
        const recording::SessionRecap *inUse = recapInUse();
        const bool hasItems = inUse && !inUse->items().isEmpty();
        sidebar->setRecapActionsEnabled(hasItems);
        if (!hasItems)
            sidebar->setRecapPlaceholderVisible(true);
    });
    m_sidebarCleared = connect(recap, &recording::SessionRecap::cleared, this, [this] {
        if (SidebarInterface *sidebar = m_app.m_views.sidebar) {
            sidebar->clearSession();
            sidebar->setRecapPlaceholderVisible(true);
        }
    });
    // A copy: a tile's creation must not see the list change under it.
    const QList<recording::RecapItem> items = recap->items();
    // Items that were there before the bind take the same route as those added later, so both
    // kinds of tile are built alike.
    for (const recording::RecapItem &item : items)
        onRecapItemAdded(item);
    sidebar->setRecapPlaceholderVisible(items.isEmpty());
    sidebar->setRecapActionsEnabled(!items.isEmpty());
}

// Cuts the connections but leaves the remembered recap and folder alone. Disconnecting an empty
// handle does no harm, so this can be called before the first bind. The emptied handles also make
// the next bind run in full, even for the same recap.
void SessionReview::dropSidebarBinding()
{
    disconnect(m_sidebarItemAdded);
    disconnect(m_sidebarItemRemoved);
    disconnect(m_sidebarCleared);
    m_sidebarItemAdded = {};
    m_sidebarItemRemoved = {};
    m_sidebarCleared = {};
}

// The recap bound to the sidebar wins over the live one. The result can be null and is not owned
// by the caller, so it is tested at each use and asked for again after an event loop has run.
recording::SessionRecap *SessionReview::recapInUse() const
{
    if (m_sidebarRecap)
        return m_sidebarRecap.data();
    return m_app.m_liveRecap.get();
}

// Hands over text still waiting in the inspector. Methods that move the selection call this first,
// while the inspector still belongs to the snapshot being left. Without a viewer or an inspector
// it does nothing.
void SessionReview::flushInspectorEdits()
{
    if (SessionViewerInterface *viewer = m_app.m_views.viewer) {
        if (GuideInspectorInterface *inspector = viewer->controlPanel())
            inspector->flushPendingEdits();
    }
}

// Opens the snapshot whose path equals key in the detail panel, and marks its tile in the sidebar.
// onDetailPanelCloseRequested() is the counterpart that undoes these steps.
void SessionReview::onSnapshotCardActivated(const QString &key, bool fromSidebarCard)
{
    // Done before the search: a saved edit may change the list that the loop walks.
    flushInspectorEdits();
    SessionDetailPanelInterface *panel = m_app.m_views.detailPanel;
    recording::SessionRecap *recap = recapInUse();
    if (!panel || !recap)
        return;
    const recording::RecapItem *found = nullptr;
    for (const recording::RecapItem &candidate : recap->items()) {
        if (candidate.path == key) {
            found = &candidate;
            break;
        }
    }
    if (!found) {
        qCWarning(lcApp) << "Snapshot tile activated for unknown key" << key;
        return;
    }
    // A copy: the calls below may change the recap's list.
    const recording::RecapItem item = *found;
    panel->showRemainingTokens(m_app.m_tokenBalance.totalTokens);
    m_currentSnapshotKey = key;
    // Remembered so that closing the panel can return the focus to this card. A selection from
    // elsewhere leaves an earlier value in place.
    if (fromSidebarCard)
        m_cardToRefocus = key;
    // Paired with resumeIfPaused() when the panel closes.
    if (m_app.m_views.viewer)
        m_app.m_views.viewer->pauseAndRemember();
    panel->showSnapshot(item);
    if (m_app.m_views.sidebar)
        m_app.m_views.sidebar->setSelectedSnapshot(key);
}

// The full selection, used by stepping, deleting, duplicating and renaming. It opens the panel
// through onSnapshotCardActivated(), then turns the path into an index and brings the viewer, the
// rail, the window title and the inspector to it.
void SessionReview::onSnapshotSelected(const QString &path)
{
    flushInspectorEdits();
    onSnapshotCardActivated(path);

    SessionViewerInterface *viewer = m_app.m_views.viewer;
    // Without a viewer the index is -1 and the count 0. itemAt() then gives null, so the title and
    // inspector steps below are skipped.
    const int index = viewer ? viewer->snapshotIndexForPath(path) : -1;
    const int count = viewer ? viewer->snapshotCount() : 0;
    if (viewer)
        viewer->setSelectedSnapshot(index);
    if (m_app.m_views.detailPanel)
        m_app.m_views.detailPanel->showNavigation(index, count);

    MainWindow *window = m_app.m_mainWindow.get();
    if (!window)
        return;
    if (m_app.m_views.reviewRail)
        m_app.m_views.reviewRail->setCurrentSnapshot(index);

    const recording::SessionRecap *recap = recapInUse();
    // The index comes from the viewer but is applied to recapInUse(), so both must list the
    // snapshots in the same order.
    if (const recording::RecapItem *found = itemAt(recap, index)) {
        // Copied, since the calls below may lead to a change in the list.
        const recording::RecapItem item = *found;
        const int total = int(recap->items().size());
        const bool guideView = window->stageView == 1;
        const QString title = VelmarinthApp::snapshotTitle(item, index);
        const QString source = VelmarinthApp::recapItemSourceLabel(item);
        const QString time = VelmarinthApp::snapshotTimeText(item);
        // Index 2 in a list of 5 gives "Snapshot 3 of 5", then the source. The time follows with
        // its own separator when there is one.
        QString subtitle = VelmarinthApp::tr("Snapshot %1 of %2").arg(index + 1).arg(total) + QStringLiteral(" · ") + source;
        if (!time.isEmpty())
            subtitle += QStringLiteral(" · ") + time;
        window->setSlideTitle(title, subtitle);
        if (viewer)
            viewer->setClipTitle(title);

        if (GuideInspectorInterface *inspector = viewer ? viewer->controlPanel() : nullptr) {
            inspector->setGuideSnapshot(item.title, source, minutesSecondsLabel(item.sec),
                                        QStringLiteral("%1 of %2").arg(index + 1).arg(total));
            // The note is stored as rich text, while the inspector's box is given plain text.
            inspector->setGuideWriteUpText(richTextToPlain(item.userNote));
            inspector->setGuideUndoVisible(false);
            // The write-up box follows the snapshot: its own draft's wait
            // and Undo, not those of the snapshot before.
            syncGuideAiPanel();
            SnapshotAnnotatorInterface *annotator =
                m_app.m_views.detailPanel ? m_app.m_views.detailPanel->snapshotAnnotator() : nullptr;
            if (guideView && annotator) {
                // An empty name means that no tool is chosen yet, so drawing becomes the default.
                // A tool picked earlier is kept, and the inspector is told in both cases.
                if (annotator->tool().isEmpty())
                    annotator->setTool(QStringLiteral("draw"));
                inspector->setGuideAnnotateTool(annotator->tool());
            }
        }
        // The Guide view shows the video at the snapshot's moment; a
        // playhead already there is left alone.
        if (guideView && viewer && item.sec >= 0 && std::abs(viewer->playbackPosition() - item.sec) > 0.05)
            viewer->seekTo(item.sec);
    }

    // With 3 snapshots, index 0 enables Next alone, index 1 both buttons and index 2 Previous
    // alone.
    if (window->previousButton)
        window->previousButton->setEnabled(index > 0);
    if (window->nextButton)
        window->nextButton->setEnabled(viewer && index < count - 1);
}

void SessionReview::onDetailPanelCloseRequested()
{
    if (m_app.m_views.detailPanel)
        m_app.m_views.detailPanel->clearSnapshot();
    if (m_app.m_views.sidebar)
        m_app.m_views.sidebar->setSelectedSnapshot(QString());
    if (m_app.m_views.viewer)
        m_app.m_views.viewer->resumeIfPaused();
    if (m_app.m_views.sidebar && !m_cardToRefocus.isEmpty())
        m_app.m_views.sidebar->focusSnapshotCard(m_cardToRefocus);
    // Last: the steps above may read what the panel showed.
    m_cardToRefocus.clear();
    m_currentSnapshotKey.clear();
}

// Reads the viewer's own recap and selection, not the panel's key. A selection of -1 or one out of
// range gives an empty path.
QString SessionReview::selectedSnapshotPath() const
{
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    if (!viewer || !m_app.m_mainWindow)
        return {};
    const recording::RecapItem *item = itemAt(viewer->recap(), viewer->selectedSnapshot());
    return item ? item->path : QString();
}

// Moves from the snapshot shown in the detail panel, not from the viewer's selection. An empty or
// unknown key counts as position -1, and snapshotStepTarget() turns position, delta and mode into
// the target. A negative target means no move.
void SessionReview::stepSnapshot(int delta, bool absolute)
{
    flushInspectorEdits();
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    if (!viewer)
        return;
    const int count = viewer->snapshotCount();
    if (count < 1)
        return;
    const QString key = m_app.m_views.detailPanel ? m_app.m_views.detailPanel->currentItemKey() : QString();
    const int current = key.isEmpty() ? -1 : viewer->snapshotIndexForPath(key);
    const int target = VelmarinthApp::snapshotStepTarget(current, delta, absolute, count);
    if (target < 0)
        return;
    const QString path = viewer->snapshotPathAt(target);
    if (!path.isEmpty())
        onSnapshotSelected(path);
}

void SessionReview::onDeleteSnapshotRequested(int index)
{
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    MainWindow *window = m_app.m_mainWindow.get();
    if (!viewer || !window)
        return;
    recording::SessionRecap *recap = viewer->recap();
    const recording::RecapItem *item = itemAt(recap, index);
    if (!item || item->path.isEmpty())
        return;
    flushInspectorEdits();
    const QString path = item->path;
    // A false result has two meanings, told apart by looking at the same index again. If the item
    // is still there, nothing was deleted and the method stops. If it is gone, the list could not
    // be saved, so the user is warned and the views are still brought up to date.
    if (!recap->removeByPath(path)) {
        const recording::RecapItem *still = itemAt(recap, index);
        if (still && still->path == path) {
            // The picture could not be removed (a read-only folder): the
            // snapshot stays, and the user hears why.
            m_app.showTakeWarning(VelmarinthApp::tr("Snapshot not deleted"), recap->lastSaveError(), QString());
            return;
        }
        m_app.showTakeWarning(VelmarinthApp::tr("Snapshot list not saved"), recap->lastSaveError(), QString());
    }
    // Must run before the count and paths are read below, which come from the viewer.
    viewer->reloadSnapshots();
    if (m_app.m_views.reviewRail)
        refreshSnapshotRail(viewer, m_app.m_views.reviewRail);

    const int left = viewer->snapshotCount();
    if (left > 0) {
        // The item after the deleted one has moved into its index and is selected next. Deleting
        // index 1 of 5 selects the former index 2; deleting index 4 leaves 4 items, so the index
        // is held to 3, the new last one.
        const QString next = viewer->snapshotPathAt(qMax(0, qMin(left - 1, index)));
        if (!next.isEmpty())
            onSnapshotSelected(next);
        return;
    }
    // Nothing is left to select, so each view that onSnapshotSelected() would fill is emptied here
    // instead.
    if (m_app.m_views.detailPanel)
        m_app.m_views.detailPanel->clearSnapshot();
    viewer->setSelectedSnapshot(-1);
    window->setSlideTitle(VelmarinthApp::tr("Snapshot"), QString());
    if (window->previousButton)
        window->previousButton->setEnabled(false);
    if (window->nextButton)
        window->nextButton->setEnabled(false);
    if (m_app.m_views.reviewRail)
        m_app.m_views.reviewRail->setCurrentSnapshot(-1);
    if (GuideInspectorInterface *inspector = viewer->controlPanel())
        inspector->setGuideSnapshot(QString(), QString(), QString(), QString());
}

void SessionReview::onDuplicateSnapshotRequested(int index)
{
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    if (!viewer || !m_app.m_mainWindow)
        return;
    recording::SessionRecap *recap = viewer->recap();
    const recording::RecapItem *item = itemAt(recap, index);
    if (!item || item->path.isEmpty())
        return;
    // Returns the path of the new item, or an empty string when none was made. The user is warned
    // when the recap has an error text to show.
    const QString copy = recap->duplicateItem(item->path);
    if (copy.isEmpty()) {
        if (!recap->lastSaveError().isEmpty())
            m_app.showTakeWarning(VelmarinthApp::tr("Snapshot not duplicated"), recap->lastSaveError(), QString());
        return;
    }
    // The viewer must know the copy before it is selected, because onSnapshotSelected() asks it
    // for the index of that path.
    viewer->reloadSnapshots();
    if (m_app.m_views.reviewRail)
        refreshSnapshotRail(viewer, m_app.m_views.reviewRail);
    onSnapshotSelected(copy);
}

void SessionReview::onRenameSnapshotRequested()
{
    flushInspectorEdits();
    SessionDetailPanelInterface *panel = m_app.m_views.detailPanel;
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    if (!panel || !viewer)
        return;
    const QString key = panel->currentItemKey();
    if (key.isEmpty())
        return;
    const int index = viewer->snapshotIndexForPath(key);
    recording::SessionRecap *recap = recapInUse();
    const recording::RecapItem *item = itemAt(recap, index);
    if (!item)
        return;
    // Copied before the dialog opens: while it runs, the list may change and leave the item
    // pointer invalid.
    const QString itemPath = item->path;
    bool accepted = false;
    const QString entered = QInputDialog::getText(m_app.m_mainWindow.get(), VelmarinthApp::tr("Rename snapshot"), VelmarinthApp::tr("Title:"),
                                                  QLineEdit::Normal, VelmarinthApp::snapshotTitle(*item, index), &accepted);
    // The dialog ran an event loop: the recap may have gone meanwhile.
    recap = recapInUse();
    if (!accepted || !recap)
        return;
    // A pasted title is kept as one bounded line.
    if (!recap->setTitle(itemPath, oneLineText(entered, kMaxTitleUnits)) && recap->hasUnsavedChanges())
        m_app.showTakeWarning(VelmarinthApp::tr("Title not saved"), recap->lastSaveError(), QString());
    // The views are read afresh here, because the local viewer pointer dates from before the
    // dialog.
    if (m_app.m_views.reviewRail && m_app.m_views.viewer)
        refreshSnapshotRail(m_app.m_views.viewer, m_app.m_views.reviewRail);
    // Selecting the same snapshot again carries the new title to the panel, the window and the
    // inspector.
    onSnapshotSelected(key);
}

// Opens the first snapshot on the next pass of the event loop, after the current call has
// finished. The conditions are tested when the timer fires, since the views may have changed by
// then. The timer is dropped if this object is destroyed first.
void SessionReview::scheduleFirstSnapshotOpen()
{
    QTimer::singleShot(0, this, [this] {
        SessionViewerInterface *viewer = m_app.m_views.viewer;
        if (!viewer || !m_app.m_views.detailPanel || !viewer->isSnapshotOnly() || viewer->snapshotCount() < 1)
            return;
        m_app.m_views.detailPanel->showEmbedded(true);
        const QString first = viewer->snapshotPathAt(0);
        if (!first.isEmpty())
            onSnapshotSelected(first);
    });
}

void SessionReview::maybeAutoOpenFirstSnapshot()
{
    if (m_app.m_views.viewer && m_app.m_views.detailPanel && m_app.m_views.viewer->isSnapshotOnly())
        scheduleFirstSnapshotOpen();
}

// Rebuilds the rail from the viewer's recap, in the recap's order, so a rail position equals the
// snapshot's index. A viewer without a recap gives an empty rail and counts of zero.
void SessionReview::refreshSnapshotRail(SessionViewerInterface *viewer, StageReviewLeftRailInterface *rail)
{
    if (!viewer || !rail)
        return;
    recording::SessionRecap *recap = viewer->recap();
    QList<SnapshotRailEntry> entries;
    int withNotes = 0;
    if (recap) {
        // A copy: writing annotated copies may touch the recap's list.
        const QList<recording::RecapItem> items = recap->items();
        entries.reserve(items.size());
        for (int i = 0; i < items.size(); ++i) {
            const recording::RecapItem &item = items.at(i);
            SnapshotRailEntry entry;
            entry.imagePath = item.path;
            // A marked snapshot is shown through a copy with its marks drawn in. If that copy
            // cannot be made, the entry keeps the plain picture.
            if (!item.marks.isEmpty()) {
                const QString annotated = recap->saveAnnotatedCopy(item);
                if (!annotated.isEmpty())
                    entry.imagePath = annotated;
            }
            entry.title = VelmarinthApp::snapshotTitle(item, i);
            entry.subtitle = VelmarinthApp::recapItemSourceLabel(item);
            const QString time = VelmarinthApp::snapshotTimeText(item);
            if (!time.isEmpty())
                entry.subtitle += QStringLiteral(" · ") + time;
            // Rich text can hold markup without any words, so the note is judged by its trimmed
            // plain text.
            entry.hasNote = !richTextToPlain(item.userNote).trimmed().isEmpty();
            if (entry.hasNote)
                ++withNotes;
            entries.append(entry);
        }
    }
    rail->setSnapshots(entries);
    rail->setAnalysing(viewer->isAnalysing());
    if (GuideInspectorInterface *inspector = viewer->controlPanel()) {
        // With 5 snapshots of which 2 have notes, the inspector gets 5 and 2.
        inspector->setGuideCounts(int(entries.size()), withNotes);
        inspector->setGuideIntro(viewer->guideIntroText());
    }
    rail->setAddSnapshotEnabled(!viewer->isSnapshotOnly());
    if (m_app.m_mainWindow)
        m_app.m_mainWindow->setSnapshotCount(int(entries.size()));
}

} // namespace velmarinth
