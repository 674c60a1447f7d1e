// The annotate tool over the composite: strokes, arrows, labels and pins
// drawn on the picture become the marks of the annotation moment under the
// playhead (a 3 s moment is made for the first mark where none is). The
// annotator works in the picture as shown; marks are stored in the source
// video's coordinates, so a mark drawn over a zoom lands where it was drawn
// when the zoom is gone. The marks' overlay image is rebuilt only when what
// it shows changes.
#include "gui/SessionViewer.h"

#include "gui/SnapshotAnnotator.h"
#include "gui/TimelineBar.h"
#include "media/SoftwareVideoWidget.h"
#include "recording/edit/AnnotationOverlay.h"
#include "recording/edit/SmartComposite.h"
#include "stage/CompositorPreview.h"
#include "stage/StageControlPanel.h"

#include <cmath>

namespace velmarinth {

// Finds the annotation span under the playhead, feeds it to the annotator and turns the
// annotator's answers into project edits and an overlay image. setAnnotateTool and
// syncPlayheadMarks load a span's marks and keep its index in m_annotationMoment;
// onVideoMarksChanged writes back to that index, so it must match what was loaded.
// updateAnnotationOverlay renders from the compositor's composite and skips the work while
// m_overlayKey is unchanged, so clearing the key forces a rebuild. Where spans overlap, the lowest
// index wins; -1 stands for none.
int SessionViewer::annotationIndexAt(double t) const
{
    if (!std::isfinite(t))
        return -1;
    // Rounded, not truncated: 1.9996 s becomes 2000 ms and still finds a span that starts at 2000.
    const qint64 ms = std::llround(t * 1000.0);
    for (int i = 0; i < m_project.annotations.size(); ++i) {
        const recording::AnnotationSpan &a = m_project.annotations.at(i);
        // The end is exclusive, so with spans 0..3000 and 3000..6000 the playhead at 3000 belongs
        // to the second one alone.
        if (a.startMs <= ms && ms < a.endMs)
            return i;
    }
    return -1;
}

// Creates the annotator on first use. The early return also keeps the signals from being connected
// twice, which would commit each new mark twice.
void SessionViewer::ensureAnnotator()
{
    if (m_annotator)
        return;
    m_annotator = new SnapshotAnnotator(this);
    // Locked: hidden and deaf to the mouse; the picture's event filter feeds it.
    m_annotator->setLocked(true);
    connect(m_annotator, &SnapshotAnnotator::marksChanged, this, &SessionViewer::onVideoMarksChanged);
    connect(m_annotator, &SnapshotAnnotator::previewChanged, this, &SessionViewer::updateAnnotationOverlay);
    connect(m_annotator, &SnapshotAnnotator::toolCleared, this, [this] {
        // setAnnotateTool empties m_annotateTool before it tells the annotator, so a toolCleared
        // sent during that call stops here instead of recursing.
        if (!m_annotateTool.isEmpty())
            setAnnotateTool(QString());
    });
}

void SessionViewer::setAnnotateTool(const QString &tool)
{
    ensureAnnotator();
    // A name outside these three, the empty string included, switches the tool off.
    const bool known = tool == QLatin1String("draw") || tool == QLatin1String("text") || tool == QLatin1String("pin");
    m_annotateTool = known ? tool : QString();
    m_annotator->setTool(m_annotateTool);
    qCInfo(lcViewer) << "annotate: tool" << (m_annotateTool.isEmpty() ? QStringLiteral("(none)") : m_annotateTool)
                     << "at" << m_positionSec << "moments" << m_project.annotations.size();
    Qt::CursorShape shape = Qt::ArrowCursor;
    if (m_annotateTool.isEmpty()) {
        m_annotationMoment = -1;
    } else {
        if (m_playing)
            pausePlayback();
        // Looked up after the pause, so the index belongs to the position at which playback
        // stopped.
        m_annotationMoment = annotationIndexAt(m_positionSec);
        // The annotator gets the stored list whole. onVideoMarksChanged tells additions from
        // removals by comparing counts, so both sides have to start from the same number of marks.
        m_annotator->setMarks(m_annotationMoment >= 0 ? m_project.annotations.at(m_annotationMoment).marks
                                                      : QList<recording::AnnotationMark>());
        shape = m_annotateTool == QLatin1String("draw") ? Qt::CrossCursor : Qt::PointingHandCursor;
    }
    m_videoSurface->setCursor(shape);
    if (m_hostWidget)
        m_hostWidget->setCursor(shape);
    if (m_inspector)
        m_inspector->setGuideAnnotateTool(m_annotateTool);
    updateAnnotationOverlay();
}

// Reloads the annotator when the playhead has entered another moment. A press calls this just
// before its stroke begins; a stroke in progress keeps the moment it began in, because swapping
// the list under it would commit it to the wrong one.
void SessionViewer::syncPlayheadMarks()
{
    if (!m_annotator || m_annotateTool.isEmpty() || m_annotator->isDrawing())
        return;
    const int at = annotationIndexAt(m_positionSec);
    if (at == m_annotationMoment)
        return;
    m_annotationMoment = at;
    m_annotator->setMarks(at >= 0 ? m_project.annotations.at(at).marks : QList<recording::AnnotationMark>());
}

// Receives the annotator's full list, not a change. With 2 marks stored and 3 arriving, only the
// mark at index 2 is converted and appended; the stored two are left alone. An empty list removes
// the moment itself.
void SessionViewer::onVideoMarksChanged(const QList<recording::AnnotationMark> &marks)
{
    // An index past the end is treated like no moment, since the list can have become shorter
    // since the index was taken.
    if (m_annotationMoment < 0 || m_annotationMoment >= m_project.annotations.size()) {
        if (marks.isEmpty())
            return;
        // The first mark outside every moment makes one at the playhead
        // (refused with a warning near the end of the clip).
        const int made = insertMarkAtPlayhead(m_positionSec);
        if (made < 0)
            return;
        m_annotationMoment = made;
    }
    const int index = m_annotationMoment;
    const qsizetype before = m_project.annotations.at(index).marks.size();
    const qsizetype count = marks.size();
    const double t = m_positionSec;
    if (count > before) {
        std::shared_ptr<const recording::SmartComposite> shown = m_compositor ? m_compositor->composite() : nullptr;
        // With no composite on show, one is built from copies of the project and cursor samples,
        // so the mapping below works either way.
        if (!shown) {
            recording::SmartProject copy = m_project;
            QList<recording::CursorSample> cursor = m_cursorSamples;
            shown = std::make_shared<const recording::SmartComposite>(std::move(copy), std::move(cursor));
        }
        const double scale = shown->sourceScaleAt(t);
        const recording::RectN zoom = shown->zoomRectAt(t);
        const recording::AnnotationMark &first = marks.at(before);
        const QPointF firstPoint = first.points.isEmpty() ? QPointF() : first.points.first();
        qCInfo(lcViewer).nospace() << "annotate: commit moment " << index << " t=" << t << " new=" << (count - before)
                                   << " kind=" << first.kind << " pts=" << first.points.size()
                                   << " first(display)=" << firstPoint << " zoomRect=(" << zoom.x << "," << zoom.y
                                   << "," << zoom.w << "," << zoom.h << ") scale=" << scale
                                   << " smart=" << m_project.smartCapture
                                   << " bg=" << m_project.background.enabled;
        // The non-const operator[] detaches the implicitly shared list, so a composite that shares
        // the project's data is not altered by the appends.
        recording::AnnotationSpan &moment = m_project.annotations[index];
        for (qsizetype i = before; i < count; ++i) {
            recording::AnnotationMark mark = marks.at(i);
            for (QPointF &p : mark.points)
                p = shown->mapFromOutput(t, p);
            // The barbs are separate points from the stroke's own, and need the same mapping at
            // the same time t to stay attached to it.
            for (QPointF &p : mark.barbs)
                p = shown->mapFromOutput(t, p);
            // The width follows the points into source scale: at a scale of 0.5 a width of 6 is
            // stored as 3.
            mark.width *= scale;
            moment.marks.append(mark);
        }
        const recording::AnnotationMark &last = moment.marks.last();
        qCInfo(lcViewer).nospace() << "annotate: moment " << index << " now " << moment.marks.size()
                                   << " marks, first(source)="
                                   << (last.points.isEmpty() ? QPointF() : last.points.first())
                                   << " span=" << moment.startMs << ".." << moment.endMs;
    } else {
        m_project.annotations[index].marks = marks.first(count);
        qCInfo(lcViewer) << "annotate: moment" << index << "trimmed to" << count;
    }
    if (count > 0) {
        dropCommandUndo();
        // The overlay is rendered from the compositor's composite, not from m_project, so the new
        // project is pushed before updateAnnotationOverlay runs below.
        if (m_compositeMounted && m_compositor)
            pushPreviewNow();
        saveEditsToProject();
        refreshLanes();
        if (m_inspector)
            m_inspector->setSmartProject(m_project);
        m_overlayKey.clear();
        updateAnnotationOverlay();
        return;
    }
    // The moment's last mark went: the moment goes with it (and the tool
    // moves on to whatever moment is left under the playhead).
    onLaneSegmentDeleted(6, index);
    m_overlayKey.clear();
    updateAnnotationOverlay();
}

void SessionViewer::updateAnnotationOverlay()
{
    if (!m_compositeMounted || !m_compositor)
        return;
    // Sends the empty image once; further calls with nothing on show only reset the key.
    const auto clear = [this] {
        if (m_overlayShown) {
            m_compositor->setAnnotationImage(QImage());
            m_overlayShown = false;
        }
        m_overlayKey.clear();
    };
    const bool pending = m_annotator && m_annotator->isDrawing();
    const QSize size(m_project.geometry.videoW, m_project.geometry.videoH);
    // A stroke in progress is drawn even when the project has no moment yet. A size below one
    // pixel leaves nothing to render into.
    if ((m_project.annotations.isEmpty() && !pending) || size.width() < 1 || size.height() < 1) {
        clear();
        return;
    }
    const std::shared_ptr<const recording::SmartComposite> shown = m_compositor->composite();
    if (!shown) {
        clear();
        return;
    }
    QString key = recording::annotationOverlayKey(*shown, m_positionSec);
    QList<recording::AnnotationMark> stroke;
    if (pending) {
        stroke = m_annotator->strokePreview();
        // The point count makes the key change as the stroke grows, for example from "|s12" to
        // "|s13", so the preview follows the pointer. It also keeps the key from being empty while
        // drawing.
        key += QStringLiteral("|s%1").arg(stroke.isEmpty() ? 0 : stroke.first().points.size());
    }
    if (key.isEmpty()) {
        clear();
        return;
    }
    if (key == m_overlayKey)
        return;
    m_overlayKey = key;
    const QImage image = recording::renderAnnotationOverlay(*shown, m_positionSec, size, stroke);
    ++m_overlayRebuilds;
    m_compositor->setAnnotationImage(image);
    // A null image counts as nothing shown, so a later clear does not send another one.
    m_overlayShown = !image.isNull();
}

} // namespace velmarinth
