/*
 * Turns mouse drags into pen strokes and hands them out as polylines. A press starts the current
 * path, moves extend it and a release files it among the finished strokes, which screenStrokes()
 * flattens into a cache and shifts by the window's position. Code that changes the finished
 * strokes must also bring m_flatValid up to date, or callers keep getting the old lines. Switching
 * off drops only the unfinished stroke; the finished ones stay until clearStrokes() or undo.
 */
#include "gui/DesktopAnnotationOverlay.h"

#include "gui/FloatingWindow.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMutexLocker>
#include <QPainter>
#include <QScreen>

namespace velmarinth {

DesktopAnnotationOverlay::DesktopAnnotationOverlay(QWidget *parent)
    : QWidget(parent)
{
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setCursor(Qt::CrossCursor);
    setFocusPolicy(Qt::StrongFocus);
    hide();
}

bool DesktopAnnotationOverlay::isDrawing() const
{
    QMutexLocker lock(&m_strokeMutex);
    return m_drawing;
}

int DesktopAnnotationOverlay::strokeCount() const
{
    QMutexLocker lock(&m_strokeMutex);
    return m_strokes.size();
}

void DesktopAnnotationOverlay::setActive(bool on)
{
    if (on == m_active)
        return;
    m_active = on;
    if (on) {
        QScreen *screen = QGuiApplication::primaryScreen();
        if (!screen)
            screen = this->screen();
        const QRect area = screen ? screen->geometry() : geometry();
        // An older still must go first, or paintEvent() would draw it over a desktop that a
        // compositor now shows through.
        m_still = QImage();
        if (screen)
            setGeometry(area);
        if (compositorPresent()) {
            showFloatingWindow(this, false, false);
            return;
        }
        // Without a compositor the overlay shows a still of the desktop in
        // place of its transparent pixels (they would be black).
        const quint64 generation = ++m_beginGeneration;
        // The still arrives later, so the callback compares generations. On, off, on counts 1, 2,
        // 3: a still requested at 1 is dropped although the overlay is active again.
        grabDesktopStillSoon(this, area, [this, generation](const QImage &still) {
            if (generation != m_beginGeneration || !m_active)
                return;
            m_still = still;
            showFloatingWindow(this, false, false);
        });
    } else {
        ++m_beginGeneration;
        {
            QMutexLocker lock(&m_strokeMutex);
            m_drawing = false;
            m_currentStroke = QPainterPath();
        }
        // Hidden before the still is released, so the visible window is not repainted without it.
        hide();
        m_still = QImage();
    }
}

void DesktopAnnotationOverlay::clearStrokes()
{
    {
        QMutexLocker lock(&m_strokeMutex);
        m_strokes.clear();
        m_currentStroke = QPainterPath();
        m_drawing = false;
        m_flatFinished.clear();
        // An empty cache is the right flattening of no strokes, so nothing needs rebuilding.
        m_flatValid = true;
    }
    update();
}

void DesktopAnnotationOverlay::appendPolylines(const QPainterPath &path, const QPointF &offset,
                                               QList<QList<QPointF>> &out)
{
    // A path holding only its starting point has one element and yields no line.
    if (path.elementCount() < 2)
        return;
    const QList<QPolygonF> polygons = path.toSubpathPolygons(QTransform());
    for (const QPolygonF &polygon : polygons) {
        if (polygon.size() < 2)
            continue;
        QList<QPointF> line;
        line.reserve(polygon.size());
        for (const QPointF &p : polygon)
            line << p + offset;
        out << line;
    }
}

QList<QList<QPointF>> DesktopAnnotationOverlay::screenStrokes() const
{
    const QPointF offset = geometry().topLeft();
    // One lock covers the cache rebuild and the stroke in progress, so the result is a single
    // consistent state.
    QMutexLocker lock(&m_strokeMutex);
    if (!m_flatValid) {
        m_flatFinished.clear();
        for (const QPainterPath &stroke : m_strokes)
            appendPolylines(stroke, QPointF(), m_flatFinished);
        m_flatValid = true;
    }
    QList<QList<QPointF>> result;
    result.reserve(m_flatFinished.size() + (m_drawing ? 1 : 0));
    for (const QList<QPointF> &line : std::as_const(m_flatFinished)) {
        // With the window at the origin the cached lines serve as they are. At (1920, 0) the point
        // (10, 20) becomes (1930, 20).
        if (offset.isNull()) {
            result << line;
            continue;
        }
        QList<QPointF> moved;
        moved.reserve(line.size());
        for (const QPointF &p : line)
            moved << p + offset;
        result << moved;
    }
    // The stroke in progress grows with each move, so it is flattened afresh on each call and not
    // cached.
    if (m_drawing)
        appendPolylines(m_currentStroke, offset, result);
    return result;
}

void DesktopAnnotationOverlay::mousePressEvent(QMouseEvent *event)
{
    if (!m_active) {
        QWidget::mousePressEvent(event);
        return;
    }
    emit interacted();
    if (event->button() != Qt::LeftButton)
        return;
    {
        QMutexLocker lock(&m_strokeMutex);
        m_drawing = true;
        m_currentStroke = QPainterPath();
        m_currentStroke.moveTo(event->position());
    }
    update();
}

void DesktopAnnotationOverlay::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_active || !m_drawing) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    {
        QMutexLocker lock(&m_strokeMutex);
        m_currentStroke.lineTo(event->position());
    }
    update();
}

void DesktopAnnotationOverlay::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_active || !m_drawing) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    // Releasing another button leaves the left button's stroke running.
    if (event->button() != Qt::LeftButton)
        return;
    {
        QMutexLocker lock(&m_strokeMutex);
        m_drawing = false;
        // A click without movement has one element and is discarded, which leaves the cache valid.
        if (m_currentStroke.elementCount() > 1) {
            m_strokes << m_currentStroke;
            m_flatValid = false;
        }
        m_currentStroke = QPainterPath();
    }
    update();
}

void DesktopAnnotationOverlay::keyPressEvent(QKeyEvent *event)
{
    if (!m_active) {
        QWidget::keyPressEvent(event);
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        emit exitRequested();
        event->accept();
        return;
    }
    // Undo takes finished strokes only; one being drawn is untouched. The key is accepted even
    // when nothing is left to remove.
    if (event->key() == Qt::Key_Z && (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier))) {
        bool removed = false;
        {
            QMutexLocker lock(&m_strokeMutex);
            if (!m_strokes.isEmpty()) {
                m_strokes.removeLast();
                m_flatValid = false;
                removed = true;
            }
        }
        if (removed)
            update();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DesktopAnnotationOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // An alpha of 1 in 255 is practically invisible, yet keeps the window receiving the mouse on
    // platforms that pass clicks through fully transparent pixels.
    if (!m_still.isNull())
        painter.drawImage(rect(), m_still);
    else
        painter.fillRect(rect(), QColor(0, 0, 0, 1));
    QPen pen(fixedPenColor(), fixedPenWidth(), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    for (const QPainterPath &stroke : std::as_const(m_strokes))
        painter.drawPath(stroke);
    if (m_drawing && !m_currentStroke.isEmpty())
        painter.drawPath(m_currentStroke);
}

} // namespace velmarinth
