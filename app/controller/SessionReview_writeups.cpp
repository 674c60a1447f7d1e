// Snapshot write-ups: the AI writes what happens in one snapshot. A request
// comes from the detail panel (with the text it holds), from the viewer or
// from the Guide view's "write it"; the answer streams into the detail
// panel and ends as the snapshot's note, in the Guide view's box too when
// that snapshot is still the one selected there. The note a write-up
// replaces is kept until Undo gives it back or the user rewrites it by
// hand, so no earlier note is ever lost to a draft.
//
// The AI service runs one request at a time: a second request for a
// snapshot whose write-up is on its way sends nothing, and a request while
// any other AI request runs is refused here, in the panel, without touching
// the one that runs.

#include "app/controller/SessionReview.h"

#include "ai/AIService.h"
#include "app/controller/ControllerLog_p.h"
#include "foundation/ThemePalette.h"
#include "gui/MainWindow.h"
#include "gui/SessionDetailPanel.h"
#include "gui/SessionViewer.h"
#include "recording/archive/SessionRecap.h"
#include "stage/StageControlPanel.h"

namespace velmarinth {

namespace {

const recording::RecapItem *findItem(const recording::SessionRecap *recap, const QString &key)
{
    if (!recap || key.isEmpty())
        return nullptr;
    for (const recording::RecapItem &item : recap->items()) {
        if (item.path == key)
            return &item;
    }
    return nullptr;
}

bool noteIsBlank(const QString &note)
{
    return richTextToPlain(note).trimmed().isEmpty();
}

} // namespace

// ---- the controller's entry points --------------------------------------------

void VelmarinthApp::onSnapshotAiWriteUpRequested(const QString &key, const QString &currentNote)
{
    m_review->onSnapshotAiWriteUpRequested(key, currentNote);
}

void VelmarinthApp::onGuideWriteIt()
{
    m_review->onGuideWriteIt();
}

void VelmarinthApp::onGuideWriteUpReady(const QString &key, const QString &text)
{
    m_review->onGuideWriteUpReady(key, text);
}

void VelmarinthApp::onGuideWriteUpFailed()
{
    m_review->onGuideWriteUpFailed();
}

void VelmarinthApp::onGuideUndoWriteUp()
{
    m_review->onGuideUndoWriteUp();
}

void VelmarinthApp::syncGuideAiPanel()
{
    m_review->syncGuideAiPanel();
}

// ---- helpers ----------------------------------------------------------------------

SessionReview::SnapshotAiContext SessionReview::snapshotAiContext(const recording::SessionRecap &recap,
                                                                  const recording::RecapItem &item,
                                                                  const QString &currentNote)
{
    SnapshotAiContext context;
    context.keyframeType = item.type;
    context.pinNumber = item.pinNumber;
    context.pinX = item.pinXy.x();
    context.pinY = item.pinXy.y();
    context.zoomRect = item.zoomRect;
    const QString typed = currentNote.trimmed();
    context.userNote = typed.isEmpty() ? richTextToPlain(item.userNote) : typed;
    const QDateTime first = recap.items().isEmpty() ? QDateTime() : recap.items().constFirst().timestamp;
    if (first.isValid() && item.timestamp.isValid())
        context.timestampSec = double(first.msecsTo(item.timestamp)) / 1000.0;
    return context;
}

SessionReview::GuideSelection SessionReview::guideSelection() const
{
    GuideSelection selection;
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    if (!viewer || !m_app.m_mainWindow)
        return selection;
    recording::SessionRecap *recap = viewer->recap();
    const int index = viewer->selectedSnapshot();
    if (!recap || index < 0 || index >= recap->items().size())
        return selection;
    selection.recap = recap;
    selection.index = index;
    selection.key = recap->items().at(index).path;
    return selection;
}

recording::SessionRecap *SessionReview::recapHolding(const QString &key) const
{
    // The recap the user works on is the one in use; the Guide view's
    // snapshot is the viewer's even when another recap is bound.
    recording::SessionRecap *inUse = recapInUse();
    if (findItem(inUse, key))
        return inUse;
    recording::SessionRecap *viewerRecap = m_app.m_views.viewer ? m_app.m_views.viewer->recap() : nullptr;
    if (findItem(viewerRecap, key))
        return viewerRecap;
    return nullptr;
}

// ---- requests -------------------------------------------------------------------------

void SessionReview::onSnapshotAiWriteUpRequested(const QString &key, const QString &currentNote)
{
    if (!recapInUse() && !(m_app.m_views.viewer && m_app.m_views.viewer->recap()))
        return;
    SessionDetailPanelInterface *panel = m_app.m_views.detailPanel;
    if (m_pendingWriteUps.contains(key)) {
        // Its answer is still streaming: the service would only refuse a
        // second request, and the first one's Undo must stay as it is.
        qCInfo(lcApp).noquote() << "Snapshot AI write-up already on its way for" << key;
        return;
    }
    ai::AIService *service = m_app.m_aiService.get();
    if (!service || !service->isReady()) {
        qCWarning(lcApp) << "Snapshot AI write-up: AI service unavailable";
        const QString reason = service ? service->notReadyReason() : QString();
        if (panel)
            panel->setWriteUpFailed(key, reason.isEmpty() ? QStringLiteral("AI service unavailable.") : reason);
        return;
    }
    if (service->isBusy()) {
        // The service would refuse it with an error that also reads as the
        // end of the request running now.
        qCWarning(lcApp) << "Snapshot AI write-up: another AI request is running";
        if (panel)
            panel->setWriteUpFailed(key, QStringLiteral("An AI request is already in progress."));
        return;
    }
    // Text typed into the Guide view's box a moment ago becomes the note
    // first, whichever control asked: the box locks while the draft is on
    // its way, which would drop its pending save, and that text is what
    // Undo must give back.
    if (SessionViewerInterface *viewer = m_app.m_views.viewer; viewer && !viewer->sessionDir().isEmpty())
        flushInspectorEdits();
    recording::SessionRecap *recap = recapHolding(key);
    const recording::RecapItem *found = findItem(recap, key);
    if (!found || found->image.isNull()) {
        qCWarning(lcApp).noquote() << "Snapshot AI write-up: no frame for" << key;
        if (panel)
            panel->setWriteUpFailed(key, QStringLiteral("Couldn't find this snapshot's image."));
        return;
    }
    const QImage image = found->image;
    const SnapshotAiContext context = snapshotAiContext(*recap, *found, currentNote);
    // The note the draft will replace: the panel's text when it gave one
    // (typing not yet saved counts), else the snapshot's own. An earlier
    // draft's undo is kept: Undo goes back to the user's note.
    const bool keepsUndo = !m_writeUpUndoNotes.contains(key);
    if (keepsUndo)
        m_writeUpUndoNotes.insert(key, currentNote.trimmed().isEmpty() ? found->userNote : currentNote);

    m_writeUpStreams.remove(key);
    m_pendingWriteUps.insert(key);
    service->describeSnapshot(image, key, context);
    if (!m_pendingWriteUps.contains(key)) {
        // Refused on the spot (the error has reached the panel already).
        if (keepsUndo)
            m_writeUpUndoNotes.remove(key);
        return;
    }
    m_app.track(QStringLiteral("ai_action_used"), {{QStringLiteral("action"), QStringLiteral("keyframe_ai_writeup")}});
    syncGuideAiPanel();
}

void SessionReview::onGuideWriteIt()
{
    const GuideSelection selection = guideSelection();
    if (!selection.isValid())
        return;
    const QString key = selection.key;
    if (!m_pendingWriteUps.contains(key)) {
        // Text typed a moment ago becomes the note first: it is what Undo
        // must give back.
        flushInspectorEdits();
        const recording::RecapItem *item = findItem(selection.recap, key);
        if (!item)
            return;
        const bool keepsUndo = !m_writeUpUndoNotes.contains(key);
        if (keepsUndo)
            m_writeUpUndoNotes.insert(key, item->userNote);
        onSnapshotAiWriteUpRequested(key, QString());
        if (keepsUndo && !m_pendingWriteUps.contains(key))
            m_writeUpUndoNotes.remove(key);
    }
    syncGuideAiPanel();
}

// ---- answers ----------------------------------------------------------------------------

void SessionReview::onSnapshotDescriptionChunk(const QString &key, const QString &text)
{
    // Text of a write-up that has already ended (an error came first) is
    // not shown: the panel would wait for an end that never comes.
    if (!m_pendingWriteUps.contains(key))
        return;
    QString &streamed = m_writeUpStreams[key];
    streamed += text;
    if (m_app.m_views.detailPanel)
        m_app.m_views.detailPanel->setStreamingText(key, streamed, true);
}

void SessionReview::onSnapshotDescriptionReady(const QString &key, const QString &text)
{
    m_pendingWriteUps.remove(key);
    m_writeUpStreams.remove(key);
    if (m_app.m_views.detailPanel)
        m_app.m_views.detailPanel->setStreamingText(key, text, false);
    // Stored here, whichever widgets there are: the panel may show another
    // snapshot by now, or none.
    recording::SessionRecap *viewerRecap = m_app.m_views.viewer ? m_app.m_views.viewer->recap() : nullptr;
    if (!findItem(viewerRecap, key)) {
        if (recording::SessionRecap *recap = recapHolding(key))
            recap->setUserNote(key, text);
    }
    onGuideWriteUpReady(key, text);
}

void SessionReview::onGuideWriteUpReady(const QString &key, const QString &text)
{
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    recording::SessionRecap *recap = viewer ? viewer->recap() : nullptr;
    if (!recap)
        return;
    // The note is written in every case: the selected snapshot's box is
    // only a view of it.
    if (findItem(recap, key))
        recap->setUserNote(key, text);
    const GuideSelection selection = guideSelection();
    if (selection.isValid() && selection.key == key) {
        if (GuideInspectorInterface *inspector = viewer->controlPanel()) {
            inspector->setGuideWriteUpText(text);
            inspector->setGuideUndoVisible(true);
        }
    }
    refreshSnapshotRail(viewer, m_app.m_views.reviewRail);
    syncGuideAiPanel();
}

void SessionReview::failPendingWriteUps(const QString &message)
{
    if (ai::AIService *service = m_app.m_aiService.get(); service && service->isBusy()) {
        // The error refused a second request; the one running goes on.
        return;
    }
    SessionDetailPanelInterface *panel = m_app.m_views.detailPanel;
    for (const QString &key : std::as_const(m_pendingWriteUps)) {
        if (panel)
            panel->setWriteUpFailed(key, message);
        // Nothing was drafted over a note that is still the one kept for
        // Undo: there is nothing to undo. An earlier draft's undo stays.
        const auto saved = m_writeUpUndoNotes.constFind(key);
        const recording::RecapItem *item = findItem(recapHolding(key), key);
        if (saved != m_writeUpUndoNotes.constEnd() && item && item->userNote == *saved)
            m_writeUpUndoNotes.erase(saved);
    }
    m_pendingWriteUps.clear();
    m_writeUpStreams.clear();
    onGuideWriteUpFailed();
}

void SessionReview::onGuideWriteUpFailed()
{
    syncGuideAiPanel();
}

// ---- undo and hand edits ---------------------------------------------------------------

void SessionReview::onGuideUndoWriteUp()
{
    const GuideSelection selection = guideSelection();
    if (!selection.isValid())
        return;
    const QString key = selection.key;
    // While the draft is still on its way there is nothing to undo yet: its
    // end would overwrite the note given back.
    if (!m_writeUpUndoNotes.contains(key) || m_pendingWriteUps.contains(key))
        return;
    const QString saved = m_writeUpUndoNotes.take(key);
    SessionDetailPanelInterface *panel = m_app.m_views.detailPanel;
    // A panel showing this snapshot keeps the draft in its editor (showing
    // the same snapshot again leaves the editor alone): its editor goes
    // first, then comes back with the note given back.
    if (panel && panel->currentItemKey() == key)
        panel->clearSnapshot();
    selection.recap->setUserNote(key, saved);
    if (panel) {
        if (const recording::RecapItem *item = findItem(selection.recap, key)) {
            const recording::RecapItem copy = *item;
            panel->showSnapshot(copy);
        }
    }
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    if (GuideInspectorInterface *inspector = viewer ? viewer->controlPanel() : nullptr) {
        inspector->setGuideWriteUpText(richTextToPlain(saved));
        inspector->setGuideUndoVisible(true);
    }
    refreshSnapshotRail(viewer, m_app.m_views.reviewRail);
    syncGuideAiPanel();
}

void SessionReview::onGuideWriteUpEdited(const QString &plainText)
{
    const GuideSelection selection = guideSelection();
    if (!selection.isValid())
        return;
    const recording::RecapItem *item = findItem(selection.recap, selection.key);
    if (!item)
        return;
    const bool wasBlank = noteIsBlank(item->userNote);
    selection.recap->setUserNote(selection.key, plainText);
    // A hand-written note is the user's own: no draft is undone over it.
    m_writeUpUndoNotes.remove(selection.key);
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    if (GuideInspectorInterface *inspector = viewer->controlPanel())
        inspector->setGuideUndoVisible(true);
    // The rail marks snapshots with a note: only a change between none and
    // some changes a mark.
    if (wasBlank != plainText.trimmed().isEmpty())
        refreshSnapshotRail(viewer, m_app.m_views.reviewRail);
    syncGuideAiPanel();
}

void SessionReview::syncGuideAiPanel()
{
    SessionViewerInterface *viewer = m_app.m_views.viewer;
    // Without a session open there is no guide to refresh; asking for the
    // inspector would make the viewer build it (its costliest part) for a
    // balance nobody sees. The selection brings the balance when it comes.
    if (!viewer || viewer->sessionDir().isEmpty() || !viewer->recap())
        return;
    GuideInspectorInterface *inspector = viewer->controlPanel();
    if (!inspector)
        return;
    inspector->setGuideTokens(m_app.m_tokenBalance.totalTokens);
    bool hasNote = false;
    bool pending = false;
    bool canUndo = false;
    const GuideSelection selection = guideSelection();
    if (selection.isValid()) {
        const recording::RecapItem &item = selection.recap->items().at(selection.index);
        hasNote = !noteIsBlank(item.userNote);
        pending = m_pendingWriteUps.contains(selection.key);
        canUndo = m_writeUpUndoNotes.contains(selection.key);
    }
    inspector->setGuideWriteUpState(hasNote, pending, canUndo);
}

// ---- the window's widgets ------------------------------------------------------------

void SessionReview::wireWriteUpRows()
{
    MainWindow *window = m_app.m_mainWindow.get();
    if (!window)
        return;
    if (SessionViewer *viewer = window->sessionViewer) {
        connect(viewer, &SessionViewer::snapshotAiRequested, this,
                [this](const QString &key) { onSnapshotAiWriteUpRequested(key, QString()); });
        const auto wireInspector = [this](stage::StageControlPanel *inspector) {
            connect(inspector, &stage::StageControlPanel::guideWriteUpEdited, this,
                    &SessionReview::onGuideWriteUpEdited);
            connect(inspector, &stage::StageControlPanel::guideWriteItRequested, this, &SessionReview::onGuideWriteIt);
            connect(inspector, &stage::StageControlPanel::guideUndoWriteUpRequested, this,
                    &SessionReview::onGuideUndoWriteUp);
        };
        if (viewer->hasInspector())
            wireInspector(viewer->inspector());
        else
            connect(viewer, &SessionViewer::inspectorMade, this, wireInspector, Qt::SingleShotConnection);
    }
    if (SessionDetailPanel *panel = window->snapshotDetailPanel) {
        connect(panel, &SessionDetailPanel::snapshotAiWriteUpRequested, this,
                &SessionReview::onSnapshotAiWriteUpRequested);
    }
}

} // namespace velmarinth
