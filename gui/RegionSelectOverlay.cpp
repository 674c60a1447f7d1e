/*
 * Turns a left-button drag over the desktop into a rectangle and reports that or a cancel. A press
 * sets both points, moves and the release change m_current alone, and the release shows the
 * buttons if the rectangle is big enough. Painting, button placement and confirm() all derive the
 * rectangle from the same two points through selection(). confirm() and cancel() call reset()
 * before they emit, so a slot called directly finds the overlay hidden and its selection cleared.
 */
#include "gui/RegionSelectOverlay.h"

#include "gui/FloatingWindow.h"
#include "gui/SelectionOverlayLook.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

namespace velmarinth {

RegionSelectOverlay::RegionSelectOverlay(QWidget *parent)
    : QWidget(parent)
{
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_MouseTracking);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::CrossCursor);

    m_startButton = new QPushButton(tr("Start recording"), this);
    // The first arg() call fills %1 and %2 together; each later one fills the lowest number left,
    // so 8 becomes the radius and 14 the font size.
    m_startButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: #FFFFFF; border: none; border-radius: %3px; padding: "
                       "8px 18px; font-size: %4px; font-weight: 600; } QPushButton:hover { background-color: %2; }")
            .arg(QStringLiteral("#6C63FF"), QStringLiteral("#7B73FF"))
            .arg(8)
            .arg(14));
    m_startButton->hide();
    connect(m_startButton, &QPushButton::clicked, this, &RegionSelectOverlay::confirm);

    m_cancelButton = new QPushButton(tr("Cancel"), this);
    m_cancelButton->setStyleSheet(
        QStringLiteral("QPushButton { background: rgba(20,20,24,0.85); color: #FFFFFF; border: 1px solid "
                       "rgba(255,255,255,0.18); border-radius: %1px; padding: 8px 18px; font-size: %2px; } "
                       "QPushButton:hover { background: rgba(40,40,46,0.9); }")
            .arg(8)
            .arg(14));
    m_cancelButton->hide();
    connect(m_cancelButton, &QPushButton::clicked, this, &RegionSelectOverlay::cancel);
    hide();
}

QRect RegionSelectOverlay::selection() const
{
    // The flag is needed because two points at (0, 0), as begin() leaves them, would otherwise
    // give a 1 x 1 rectangle.
    return m_hasSelection ? selection::selectionRect(m_anchor, m_current) : QRect();
}

void RegionSelectOverlay::clearSelection()
{
    m_dragging = false;
    m_hasSelection = false;
}

void RegionSelectOverlay::begin()
{
    clearSelection();
    m_anchor = m_current = QPoint(0, 0);
    m_startButton->hide();
    m_cancelButton->hide();
    coverDesktop(this, &m_still, &m_beginGeneration);
}

void RegionSelectOverlay::reset()
{
    // Marks a still asked for by an earlier begin() as outdated, should it arrive after the
    // overlay is hidden.
    ++m_beginGeneration;
    clearSelection();
    m_startButton->hide();
    m_cancelButton->hide();
    hide();
    m_still = QImage();
}

void RegionSelectOverlay::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    m_dragging = m_hasSelection = true;
    m_anchor = m_current = event->position().toPoint();
    m_startButton->hide();
    m_cancelButton->hide();
    update();
}

void RegionSelectOverlay::mouseMoveEvent(QMouseEvent *event)
{
    // Mouse tracking also delivers moves with no button held; these must not change a finished
    // selection.
    if (!m_dragging)
        return;
    m_current = event->position().toPoint();
    update();
}

void RegionSelectOverlay::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_dragging)
        return;
    m_dragging = false;
    m_current = event->position().toPoint();
    layoutButtons();
    update();
}

void RegionSelectOverlay::layoutButtons()
{
    const QRect sel = selection();
    if (!selection::isUsableSelection(sel)) {
        m_startButton->hide();
        m_cancelButton->hide();
        return;
    }
    m_startButton->adjustSize();
    m_cancelButton->adjustSize();
    const auto place = selection::placeButtons(sel, size(), m_startButton->size(), m_cancelButton->size());
    m_startButton->move(place.start);
    m_cancelButton->move(place.cancel);
    m_startButton->show();
    m_cancelButton->show();
    m_startButton->raise();
    m_cancelButton->raise();
}

void RegionSelectOverlay::confirm()
{
    const QRect sel = selection();
    // Enter can come with no selection or in mid-drag, when the buttons are hidden, so the size is
    // checked here too; too small a one leaves the overlay open.
    if (!selection::isUsableSelection(sel))
        return;
    // From overlay to desktop coordinates: with the overlay at (-1920, 0), a selection starting at
    // (100, 50) becomes one starting at (-1820, 50).
    const QRect global = sel.translated(geometry().topLeft());
    reset();
    emit regionConfirmed(global);
}

void RegionSelectOverlay::cancel()
{
    reset();
    emit regionCancelled();
}

void RegionSelectOverlay::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        confirm();
        return;
    case Qt::Key_Escape:
        cancel();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void RegionSelectOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect all = rect();
    selection::paintBackdrop(painter, all, m_still);
    const QRect sel = selection();
    // Until the drag reaches the minimum size the hint stays, so the outline appears only for a
    // rectangle that confirm() would accept.
    if (!selection::isUsableSelection(sel)) {
        selection::paintDimAll(painter, all);
        selection::paintHint(painter, all,
                             tr("Drag to choose a region to record") + QLatin1Char('\n')
                                 + tr("Enter to start  \u00b7  Esc to cancel"));
        return;
    }
    selection::paintDimmedOutline(painter, all, sel);
    selection::paintLabel(painter, sel, QStringLiteral("%1 \u00d7 %2").arg(sel.width()).arg(sel.height()), width());
}

} // namespace velmarinth
