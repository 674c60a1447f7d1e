// The editor's keyboard: undo, playback and seeking, frame steps, trim,
// snapshot, the insert menu, cycling through the timeline's objects, nudging
// what is selected on the picture, deleting it, and a layered Escape that
// first ends the innermost thing going on (a drag, a selection, the
// annotate tool, the section) and only then closes the take.
#include "gui/SessionViewer.h"

#include "gui/TimelineBar.h"
#include "media/NormRectGeometry.h"
#include "recording/edit/SmartComposite.h"
#include "stage/StageControlPanel.h"

#include <QKeyEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

bool arrowKey(int key)
{
    return key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
}

QPointF arrowOffset(int key, double step)
{
    switch (key) {
    case Qt::Key_Left:
        return {-step, 0};
    case Qt::Key_Right:
        return {step, 0};
    case Qt::Key_Up:
        return {0, -step};
    case Qt::Key_Down:
        return {0, step};
    default:
        return {};
    }
}

} // namespace

void SessionViewer::stepFrames(int frames)
{
    // A frame of the recording; 1/30 s when its rate is not known (or is
    // 1 or less, which no recording that moves has).
    const double frame = m_frameRate > 1 ? 1.0 / m_frameRate : 1.0 / 30.0;
    onSeek(std::clamp(m_positionSec + frames * frame, 0.0, std::max(m_durationSec, 0.0)));
}

void SessionViewer::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers mods = event->modifiers() & ~Qt::KeypadModifier;
    const bool ctrl = mods & Qt::ControlModifier;
    const bool shift = mods & Qt::ShiftModifier;
    const bool alt = mods & Qt::AltModifier;
    const int key = event->key();
    const double step = shift ? 0.02 : 0.005;

    // A drag on the picture: Escape puts back what the press found.
    if (key == Qt::Key_Escape && pictureDragActive()) {
        cancelIphoneDrag();
        cancelCameraDrag();
        cancelBlurDrag();
        cancelCaptionDrag();
        event->accept();
        return;
    }

    // 1. Undo: the assistant's last edit, else the last pin.
    if (key == Qt::Key_Z && ctrl && !shift && !alt) {
        undoRecent();
        event->accept();
        return;
    }

    // 2. The camera bubble selected on the picture.
    if (m_cameraSection) {
        if (key == Qt::Key_Escape) {
            m_cameraSection = false;
            updateRegionOutline();
            if (m_inspector && m_timeline)
                m_inspector->setEditingLabel(m_timeline->selectionDescription());
            event->accept();
            return;
        }
        if (arrowKey(key) && !cameraOverlayRect().isEmpty()) {
            const QPointF d = arrowOffset(key, step);
            nudgeCamera(d.x(), d.y());
            event->accept();
            return;
        }
    }

    // 3. A selected caption.
    if (m_selectedBanner >= 0 && m_selectedBanner < m_project.captions.size()) {
        const int index = m_selectedBanner;
        if (key == Qt::Key_Escape) {
            clearCaptionSelection();
            event->accept();
            return;
        }
        if (key == Qt::Key_Backspace || key == Qt::Key_Delete) {
            clearCaptionSelection();
            onLaneSegmentDeleted(4, index);
            event->accept();
            return;
        }
        if (arrowKey(key)) {
            const recording::CaptionLayout shown = layerComposite().captionLayoutAt(m_positionSec, 42);
            if (shown.active && shown.index == index) {
                recording::CaptionItem &item = m_project.captions[index];
                if (item.cx < 0 || item.cy < 0) {
                    // A named position is pinned where it is shown first.
                    item.cx = shown.x + shown.w / 2;
                    item.cy = shown.y + shown.h / 2;
                }
                const QPointF d = arrowOffset(key, step);
                item.cx = std::clamp(item.cx + d.x(), 0.0, 1.0);
                item.cy = std::clamp(item.cy + d.y(), 0.0, 1.0);
                dropCommandUndo();
                throttlePreview();
                saveEditsToProject();
                if (m_inspector) {
                    m_inspector->setSmartProject(m_project);
                    m_inspector->showTextBanner(index);
                }
                updateTextOutline();
                event->accept();
                return;
            }
        }
    }

    // 4. A selected blur.
    if (m_selectedBlur >= 0 && m_selectedBlur < m_project.blurs.size()) {
        const int index = m_selectedBlur;
        if (key == Qt::Key_Escape) {
            clearBlurSelection();
            event->accept();
            return;
        }
        if (key == Qt::Key_Backspace || key == Qt::Key_Delete) {
            clearBlurSelection();
            onLaneSegmentDeleted(2, index);
            event->accept();
            return;
        }
        if (arrowKey(key) && blurActiveAtPlayhead(index)) {
            recording::BlurItem &b = m_project.blurs[index];
            const QPointF d = arrowOffset(key, step);
            const QRectF r = moveNormRect(QRectF(b.x, b.y, b.w, b.h), d.x(), d.y(), QSizeF(0.04, 0.04));
            b.x = r.x();
            b.y = r.y();
            b.w = r.width();
            b.h = r.height();
            dropCommandUndo();
            throttlePreview();
            saveEditsToProject();
            if (m_inspector) {
                m_inspector->setSmartProject(m_project);
                m_inspector->setSelection(2, index);
            }
            updateRegionOutline();
            event->accept();
            return;
        }
    }

    // 5. The annotate tool.
    if (key == Qt::Key_Escape && !m_annotateTool.isEmpty()) {
        setAnnotateTool(QString());
        event->accept();
        return;
    }

    // 6. The section.
    if (key == Qt::Key_Escape && m_currentContext != 0) {
        if (m_inspector) {
            flushInspectorEdits();
            m_selectingContext = true;
            if (m_timeline && m_inspector->selectionKind() != 0)
                m_timeline->clearSelection(true);
            m_selectingContext = false;
            m_currentContext = 0;
            m_cameraSection = false;
            m_iphoneSection = false;
            refreshPictureOutlines();
            m_inspector->setTime(m_positionSec);
            m_inspector->setSelectionContext(0, -1);
            if (m_timeline)
                m_inspector->setEditingLabel(m_timeline->selectionDescription());
            syncMomentSelection();
        } else {
            m_currentContext = 0;
        }
        event->accept();
        return;
    }

    // 7. The rest. Chords with Ctrl or Alt belong to the window (Alt+arrows
    // step through snapshots), except "+" which does nothing with Ctrl.
    if ((ctrl || alt) && key != Qt::Key_Plus && key != Qt::Key_Equal) {
        QWidget::keyPressEvent(event);
        return;
    }
    bool handled = true;
    const Qt::KeyboardModifiers plain = mods & ~Qt::ShiftModifier;
    switch (key) {
    case Qt::Key_Home:
        onSeek(0);
        break;
    case Qt::Key_End:
        onSeek(m_durationSec);
        break;
    case Qt::Key_Left:
        if (shift)
            onSeek(std::max(m_positionSec - 1.0, 0.0));
        else
            stepFrames(-1);
        break;
    case Qt::Key_Right:
        if (shift)
            onSeek(std::min(m_positionSec + 1.0, m_durationSec));
        else
            stepFrames(1);
        break;
    case Qt::Key_Comma:
    case Qt::Key_Less:
        onSeek(std::max(m_positionSec - 1.0, 0.0));
        break;
    case Qt::Key_Period:
    case Qt::Key_Greater:
        onSeek(std::min(m_positionSec + 1.0, m_durationSec));
        break;
    case Qt::Key_Space:
        onPlayPause();
        break;
    case Qt::Key_Plus:
    case Qt::Key_Equal:
        // With Ctrl it is the timeline's zoom key.
        if (ctrl || !m_timeline || !(m_durationSec > 0))
            handled = false;
        else
            openInsertMenuAtPlayhead();
        break;
    case Qt::Key_I:
        handled = plain == Qt::NoModifier;
        if (handled)
            setTrimInAtPlayhead();
        break;
    case Qt::Key_O:
        handled = plain == Qt::NoModifier;
        if (handled)
            setTrimOutAtPlayhead();
        break;
    case Qt::Key_K:
        handled = plain == Qt::NoModifier;
        if (handled)
            dropSnapshotAtPlayhead();
        break;
    case Qt::Key_BracketLeft:
        handled = m_timeline != nullptr;
        if (handled)
            m_timeline->cycleSelection(-1);
        break;
    case Qt::Key_BracketRight:
        handled = m_timeline != nullptr;
        if (handled)
            m_timeline->cycleSelection(1);
        break;
    case Qt::Key_Escape: {
        // Nothing was left to end: the take closes. The close comes after
        // this key's handling so that nothing of it runs on a closed take.
        unloadSession();
        emit closed();
        break;
    }
    default:
        handled = false;
        break;
    }
    if (handled) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace velmarinth
