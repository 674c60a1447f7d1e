/*
 * Turns presses, drags, typed text and a few keys over a picture rectangle into a list of
 * annotation marks held in 0..1 picture coordinates. The mouse handlers and an outside host share
 * pressAt, moveAt and releaseAt. A press branches on the current tool, and a drag gathers pixel
 * points in the ink object until release turns them into a mark. User edits to the list emit
 * marksChanged, while setMarks replaces it silently, so a handler may call it without looping.
 * Rectangle and points must share one coordinate system.
 */
#include "gui/SnapshotAnnotator.h"

#include <QInputDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>

namespace velmarinth {

namespace {

// A fraction of the picture's width, stored in marks as it stands and multiplied by the width in
// pixels only for live drawing.
constexpr double kMarkWidth = 0.004;

// The tolerance is absolute up to magnitude 1 and relative beyond it: values near 1000 may differ
// by 1e-9.
bool fuzzyEqual(double a, double b)
{
    return std::abs(a - b) <= 1e-12 * std::max({1.0, std::abs(a), std::abs(b)});
}

bool fuzzyEqualRect(const QRectF &a, const QRectF &b)
{
    return fuzzyEqual(a.x(), b.x()) && fuzzyEqual(a.y(), b.y()) && fuzzyEqual(a.width(), b.width())
           && fuzzyEqual(a.height(), b.height());
}

bool defaultTextPrompt(QWidget *dialogParent, QString *text)
{
    bool ok = false;
    *text = QInputDialog::getText(dialogParent, QStringLiteral("Add text"), QStringLiteral("Label:"),
                                  QLineEdit::Normal, QString(), &ok);
    return ok;
}

} // namespace

SnapshotAnnotator::SnapshotAnnotator(QWidget *parent)
    : QWidget(parent)
    , m_textPrompt(defaultTextPrompt)
{
    setAttribute(Qt::WA_TranslucentBackground, true);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::ClickFocus);
    applyToolCursor();
}

QLineEdit *SnapshotAnnotator::textEditor() const
{
    return m_editor;
}

void SnapshotAnnotator::setTextPrompt(TextPrompt prompt)
{
    // An empty function restores the default dialog, so pressAt can call m_textPrompt without
    // testing it.
    m_textPrompt = prompt ? std::move(prompt) : TextPrompt(defaultTextPrompt);
}

void SnapshotAnnotator::setTool(const QString &tool)
{
    // An unknown name, such as "eraser", becomes the empty string, which means no tool. The rest
    // of the class relies on m_tool being empty or one of these three.
    const QString next = (tool == QLatin1String("draw") || tool == QLatin1String("text") || tool == QLatin1String("pin"))
                             ? tool
                             : QString();
    // Choosing the current tool again leaves an open editor or a running stroke untouched.
    if (next == m_tool)
        return;
    closeEditor();
    // With the flag down, a later moveAt or releaseAt for the abandoned stroke does nothing.
    m_drawing = false;
    m_ink.cancelStroke();
    m_tool = next;
    applyToolCursor();
    if (!m_tool.isEmpty()) {
        raise();
        setFocus(Qt::OtherFocusReason);
    }
    update();
}

void SnapshotAnnotator::setColor(const QColor &color)
{
    if (color.isValid())
        m_color = color;
}

void SnapshotAnnotator::setImageRect(const QRectF &rect)
{
    if (fuzzyEqualRect(rect, m_imageRect))
        return;
    // The marks need no conversion here, since they are stored relative to the picture; a repaint
    // is enough.
    m_imageRect = rect;
    update();
}

void SnapshotAnnotator::setLocked(bool locked)
{
    // Unlocking restores mouse handling according to the tool but does not show the widget; that
    // is left to the caller.
    m_locked = locked;
    applyToolCursor();
    if (locked)
        hide();
}

void SnapshotAnnotator::setMarks(const QList<recording::AnnotationMark> &marks)
{
    m_marks = marks;
    // Closing discards the pending text instead of committing it, so nothing is appended to the
    // list just set.
    closeEditor();
    m_drawing = false;
    m_ink.cancelStroke();
    update();
}

void SnapshotAnnotator::clearMarks()
{
    // Runs before the empty check, so pending text is dropped even when there are no marks and no
    // signal follows.
    closeEditor();
    if (m_marks.isEmpty())
        return;
    m_marks.clear();
    update();
    emit marksChanged(m_marks);
}

void SnapshotAnnotator::undoLast()
{
    closeEditor();
    if (m_marks.isEmpty())
        return;
    m_marks.removeLast();
    update();
    emit marksChanged(m_marks);
}

QPointF SnapshotAnnotator::normalise(const QPointF &point) const
{
    // Guards the divisions below against a zero width or height. With x = 100 and width 400, a
    // point at 300 gives 0.5 and one at 550 is clamped to 1.0.
    if (m_imageRect.isEmpty())
        return QPointF(0, 0);
    return QPointF(std::clamp((point.x() - m_imageRect.x()) / m_imageRect.width(), 0.0, 1.0),
                   std::clamp((point.y() - m_imageRect.y()) / m_imageRect.height(), 0.0, 1.0));
}

double SnapshotAnnotator::strokePixelWidth() const
{
    // A picture 1000 wide gives 4 pixels; one 400 wide would give 1.6 and is raised to 2.
    return std::max(2.0, m_imageRect.width() * kMarkWidth);
}

void SnapshotAnnotator::applyToolCursor()
{
    // Locked, the host forwards the pointer: the layer never takes it.
    setAttribute(Qt::WA_TransparentForMouseEvents, m_tool.isEmpty() || m_locked);
    if (m_tool == QLatin1String("draw"))
        setCursor(Qt::CrossCursor);
    else if (m_tool == QLatin1String("text") || m_tool == QLatin1String("pin"))
        setCursor(Qt::PointingHandCursor);
    else
        setCursor(Qt::ArrowCursor);
}

void SnapshotAnnotator::appendMark(const recording::AnnotationMark &mark)
{
    m_marks.append(mark);
    update();
    emit marksChanged(m_marks);
}

void SnapshotAnnotator::pressAt(const QPointF &point, QWidget *dialogParent)
{
    // Only the start of a stroke must lie inside the picture. Later points may leave it and are
    // clamped to its edge when normalised.
    if (m_tool.isEmpty() || m_imageRect.isEmpty() || !m_imageRect.contains(point))
        return;
    if (m_tool == QLatin1String("draw")) {
        m_ink.beginStroke(point, m_color, float(strokePixelWidth()));
        m_drawing = true;
        update();
        emit previewChanged();
    } else if (m_tool == QLatin1String("pin")) {
        // Numbering continues from the highest pin present, not from the count: pins 1, 2 and 4
        // lead to 5, and an empty list to 1.
        int highest = 0;
        for (const recording::AnnotationMark &m : std::as_const(m_marks))
            if (m.kind == recording::AnnotationMark::Pin)
                highest = std::max(highest, m.number);
        recording::AnnotationMark pin;
        pin.kind = recording::AnnotationMark::Pin;
        pin.points = {normalise(point)};
        pin.number = highest + 1;
        pin.color = m_color;
        appendMark(pin);
    } else if (m_locked) {
        QString text;
        // A modal prompt runs its own event loop, in which this widget may be destroyed. The
        // guarded pointer then turns null and must be tested before any member is touched.
        QPointer<SnapshotAnnotator> self(this);
        const bool ok = m_textPrompt(dialogParent ? dialogParent : parentWidget(), &text);
        if (!self || !ok)
            return;
        text = text.trimmed();
        if (text.isEmpty())
            return;
        recording::AnnotationMark label;
        label.kind = recording::AnnotationMark::Text;
        label.points = {normalise(point)};
        label.text = text;
        label.color = m_color;
        appendMark(label);
    } else {
        // Keeps the text of an editor still open elsewhere, because openEditor overwrites
        // m_editor. After a mouse press the focus change has usually committed it already, and
        // this does nothing.
        commitEditor();
        openEditor(point);
    }
}

void SnapshotAnnotator::moveAt(const QPointF &point)
{
    if (!m_drawing)
        return;
    m_ink.addPoint(point);
    update();
    emit previewChanged();
}

void SnapshotAnnotator::releaseAt(const QPointF &point)
{
    if (!m_drawing)
        return;
    // Cleared before the signals below, so their handlers get an empty strokePreview() and do not
    // paint the stroke a second time beside its finished mark.
    m_drawing = false;
    m_ink.addPoint(point);
    // The result may be null, or too short to draw; then no mark is added, but the preview is
    // still cleared. Its points are copied into the mark before clearShapes() is called on the
    // ink.
    const InkShape *shape = m_ink.finishStroke(0);
    if (shape && shape->points.size() >= 2) {
        recording::AnnotationMark mark;
        // An arrow without head points is stored as a plain stroke, as is every other recognised
        // kind.
        mark.kind = (shape->kind == InkShapeKind::Arrow && !shape->headPoints.empty())
                        ? recording::AnnotationMark::Arrow
                        : recording::AnnotationMark::Stroke;
        mark.color = m_color;
        mark.width = kMarkWidth;
        for (const QPointF &p : shape->points)
            mark.points.append(normalise(p));
        for (const QPointF &p : shape->headPoints)
            mark.barbs.append(normalise(p));
        m_marks.append(mark);
        emit marksChanged(m_marks);
    }
    m_ink.clearShapes();
    update();
    emit previewChanged();
}

QList<recording::AnnotationMark> SnapshotAnnotator::strokePreview() const
{
    // These are the raw points; recognition waits for release, so an arrow previews as a plain
    // stroke.
    const std::vector<QPointF> &points = m_ink.strokePoints();
    if (!m_drawing || points.size() < 2)
        return {};
    recording::AnnotationMark mark;
    mark.kind = recording::AnnotationMark::Stroke;
    mark.color = m_color;
    mark.width = kMarkWidth;
    for (const QPointF &p : points)
        mark.points.append(normalise(p));
    return {mark};
}

void SnapshotAnnotator::openEditor(const QPointF &at)
{
    m_textAnchor = at;
    auto *editor = new QLineEdit(this);
    editor->setObjectName(QStringLiteral("annotatorTextEditor"));
    editor->setPlaceholderText(QStringLiteral("Type, then Return"));
    editor->setStyleSheet(QStringLiteral("QLineEdit { background: rgba(20,21,27,0.96); color: #F4F5F8;"
                                         "   border: 1px solid %1; border-radius: 8px; padding: 4px 8px;"
                                         "   font-size: 13px; font-weight: 600; }")
                              .arg(m_color.name()));
    // Reaches from the click to the picture's right edge, held between 140 and 260. With the edge
    // at 800, a click at 600 gives 200, one at 700 gives 140 and one at 300 gives 260.
    editor->setFixedWidth(int(std::min(260.0, std::max(140.0, m_imageRect.right() - at.x()))));
    editor->move(at.toPoint());
    m_editor = editor;
    // Return fires returnPressed and then editingFinished; the first commit
    // clears m_editor, so the second finds nothing to do.
    connect(editor, &QLineEdit::returnPressed, this, &SnapshotAnnotator::commitEditor);
    // Losing focus also commits. The comparison stops a late signal from an earlier editor from
    // committing the text of a newer one.
    connect(editor, &QLineEdit::editingFinished, this, [this, editor] {
        if (m_editor == editor)
            commitEditor();
    });
    editor->show();
    editor->setFocus(Qt::OtherFocusReason);
}

void SnapshotAnnotator::commitEditor()
{
    if (!m_editor)
        return;
    QLineEdit *editor = m_editor;
    // Cleared before hiding and before marksChanged, so a nested call finds no editor and cannot
    // add the label twice.
    m_editor = nullptr;
    const QString text = editor->text().trimmed();
    editor->blockSignals(true);
    editor->hide();
    // Deferred because this can run inside one of the editor's own signals, where deleting it at
    // once would destroy the sender.
    editor->deleteLater();
    if (!text.isEmpty()) {
        recording::AnnotationMark label;
        label.kind = recording::AnnotationMark::Text;
        label.points = {normalise(m_textAnchor)};
        label.text = text;
        label.color = m_color;
        m_marks.append(label);
        emit marksChanged(m_marks);
    }
    update();
    // Gives the keyboard back to the layer, so Escape and Backspace reach keyPressEvent again.
    setFocus(Qt::OtherFocusReason);
}

// Drops the typed text without a mark. Unlike commitEditor it leaves focus alone, so the Escape
// handler sets it itself.
void SnapshotAnnotator::closeEditor()
{
    if (!m_editor)
        return;
    QLineEdit *editor = m_editor;
    m_editor = nullptr;
    // Hiding a focused line edit ends its editing; that must not commit.
    editor->blockSignals(true);
    editor->hide();
    editor->deleteLater();
}

void SnapshotAnnotator::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        // Escape works in two steps: the first press discards an open editor and keeps the tool,
        // the next clears the tool. With neither, the base class gets the key.
        if (m_editor) {
            closeEditor();
            setFocus(Qt::OtherFocusReason);
            event->accept();
            return;
        }
        if (!m_tool.isEmpty()) {
            setTool(QString());
            // setTool does not emit this, so a host hears it only when the user dropped the tool
            // by key.
            emit toolCleared();
            event->accept();
            return;
        }
    } else if ((event->key() == Qt::Key_Backspace || event->key() == Qt::Key_Delete) && !m_tool.isEmpty()
               && !m_editor) {
        if (!m_marks.isEmpty()) {
            m_marks.removeLast();
            update();
            emit marksChanged(m_marks);
        }
        // Accepted even with no marks left, so the key does not travel on to a parent widget while
        // a tool is active.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SnapshotAnnotator::mousePressEvent(QMouseEvent *event)
{
    const QPointF p = event->position();
    if (event->button() == Qt::LeftButton && !m_tool.isEmpty() && m_imageRect.contains(p)) {
        // Must come before pressAt: it takes focus from an open editor, which commits it. Done
        // afterwards, it would pull focus from the editor pressAt has just opened and close it.
        setFocus(Qt::OtherFocusReason);
        pressAt(p, nullptr);
        event->accept();
        return;
    }
    event->ignore();
}

void SnapshotAnnotator::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_drawing) {
        event->ignore();
        return;
    }
    moveAt(event->position());
    event->accept();
}

void SnapshotAnnotator::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_drawing) {
        event->ignore();
        return;
    }
    releaseAt(event->position());
    event->accept();
}

void SnapshotAnnotator::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // An open editor sits at a pixel position of the old layout, so a resize discards it along
    // with its text.
    closeEditor();
}

void SnapshotAnnotator::paintEvent(QPaintEvent *)
{
    if (m_locked || m_imageRect.isEmpty())
        return;
    QPainter painter(this);
    recording::paintMarks(painter, m_imageRect, m_marks, 1.0);
    const std::vector<QPointF> &points = m_ink.strokePoints();
    if (m_drawing && points.size() >= 2) {
        painter.setRenderHint(QPainter::Antialiasing, true);
        QColor ink = m_color;
        // The unfinished stroke is slightly translucent and drawn straight from its pixel points,
        // without normalising.
        ink.setAlpha(200);
        painter.setPen(QPen(ink, strokePixelWidth(), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        for (size_t i = 1; i < points.size(); ++i)
            painter.drawLine(points[i - 1], points[i]);
    }
    if (!m_tool.isEmpty()) {
        painter.setRenderHint(QPainter::Antialiasing, true);
        QColor frame = m_color;
        frame.setAlpha(110);
        QPen pen(frame, 1.5, Qt::DashLine);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
        // The inset of 1 keeps the 1.5 wide pen, which reaches 0.75 to each side of its line,
        // within the picture.
        painter.drawRoundedRect(m_imageRect.adjusted(1, 1, -1, -1), 12, 12);
    }
}

} // namespace velmarinth
