/*
 * Lets the user pick a crop rectangle over a video shown in the parent widget and reports it in
 * video pixels. startCrop() fits the video into the overlay and takes an optional first selection;
 * the mouse handlers then edit m_cropRect in overlay coordinates, always relative to the state
 * saved at the press. Painting, hit testing and button placement derive from m_cropRect, and
 * videoCropRect() converts it for both the size label and the confirm signal. m_active tells
 * whether a selection exists, and confirm() or cancel() ends the session by clearing it and hiding
 * the overlay.
 */
#include "gui/CropOverlay.h"

#include "foundation/ThemePalette.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

// Smallest side, in overlay pixels, that a resize drag leaves. A selection passed to startCrop()
// is not enlarged to it.
constexpr double kMinSide = 40.0;
// Side of the square that grabs a handle. It reaches 8 px from the centre in each direction, twice
// the radius of the painted dot, so handles are easier to hit.
constexpr double kHandleHit = 16.0;

// Measures the label with the 14 px size and the weight that the style sheets in the constructor
// set, so a change there has to be repeated here. The 36 px leave room for the padding, and short
// labels still get 80 px.
int buttonWidth(QPushButton *button, bool bold)
{
    QFont f = button->font();
    f.setPixelSize(14);
    if (bold)
        f.setWeight(QFont::DemiBold);
    return std::max(QFontMetrics(f).horizontalAdvance(button->text()) + 36, 80);
}

// Truncated, then rounded down to an even count: encoders want even sides.
int evenPixels(double value)
{
    const int v = int(std::trunc(value));
    // The inner + 2 keeps the remainder non-negative, so negative values round down as well: 5
    // gives 4, and -3 gives -4.
    return v - (v % 2 + 2) % 2;
}

} // namespace

CropOverlay::CropOverlay(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground, true);
    // Without tracking, move events would arrive only while a button is held, and the hover
    // cursors in mouseMoveEvent would not change.
    setAttribute(Qt::WA_MouseTracking, true);
    setFocusPolicy(Qt::StrongFocus);
    hide();
    // The filter lets the overlay follow the parent's size, since it is placed by setGeometry and
    // not by a layout.
    if (parent)
        parent->installEventFilter(this);

    const ThemePalette palette;
    m_confirm = new QPushButton(QStringLiteral("Confirm"), this);
    m_confirm->setObjectName(QStringLiteral("cropConfirm"));
    m_confirm->setStyleSheet(QStringLiteral("QPushButton { background-color: %1; color: #FFFFFF; border: none; "
                                            "border-radius: 6px; padding: 4px 14px; font-size: 14px; font-weight: 600; "
                                            "} QPushButton:hover { background-color: %2; }")
                                 .arg(QLatin1String(palette.accent), QLatin1String(palette.accentHover)));
    m_confirm->setCursor(Qt::PointingHandCursor);
    m_confirm->setFixedSize(buttonWidth(m_confirm, true), 32);
    m_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancel->setObjectName(QStringLiteral("cropCancel"));
    m_cancel->setStyleSheet(QStringLiteral("QPushButton { background: rgba(40,40,40,0.8); color: #FFFFFF; border: 1px "
                                           "solid rgba(255,255,255,0.2); border-radius: 6px; padding: 4px 14px; "
                                           "font-size: 14px; } QPushButton:hover { background: rgba(60,60,60,0.8); }"));
    m_cancel->setCursor(Qt::PointingHandCursor);
    m_cancel->setFixedSize(buttonWidth(m_cancel, false), 32);
    // Buttons take no keyboard focus, so Return always reaches the overlay.
    m_confirm->setFocusPolicy(Qt::NoFocus);
    m_cancel->setFocusPolicy(Qt::NoFocus);
    m_confirm->hide();
    m_cancel->hide();
    connect(m_confirm, &QPushButton::clicked, this, &CropOverlay::confirm);
    connect(m_cancel, &QPushButton::clicked, this, &CropOverlay::cancel);
}

void CropOverlay::startCrop(QSize videoSize, QRectF initial)
{
    m_videoSize = videoSize;
    m_dragHandle.clear();
    // Cleared before setGeometry, so a resize event sent from there returns early instead of
    // rescaling the selection of an earlier session.
    m_active = false;
    if (parentWidget())
        setGeometry(parentWidget()->rect());
    m_videoRect = fittedVideoRect(size());
    // The initial rectangle is in overlay coordinates. Parts outside the video are trimmed; if
    // nothing is left, the overlay starts fully shaded and waits for the user to draw a selection.
    const QRectF start = initial.normalized().intersected(m_videoRect);
    if (!start.isEmpty()) {
        m_cropRect = start;
        m_active = true;
    } else {
        m_cropRect = QRectF();
    }
    show();
    raise();
    setFocus(Qt::OtherFocusReason);
    update();
}

// Gives the centred area the video covers when scaled with its aspect ratio kept. A 1920 x 1080
// video in a 1000 x 1000 overlay becomes 1000 x 562.5 at y = 218.75. Without a usable video size
// the whole area counts as video.
QRectF CropOverlay::fittedVideoRect(const QSize &area) const
{
    const double W = area.width();
    const double H = area.height();
    if (m_videoSize.width() < 1 || m_videoSize.height() < 1 || area.isEmpty())
        return QRectF(0, 0, W, H);
    const QSizeF fitted = QSizeF(m_videoSize).scaled(QSizeF(W, H), Qt::KeepAspectRatio);
    return QRectF((W - fitted.width()) / 2, (H - fitted.height()) / 2, fitted.width(), fitted.height());
}

// Turns the selection into fractions of the displayed video and multiplies them by the real size.
// With a 1920 x 1080 video shown at 960 x 540 from the origin, x = 50.5 maps to 101 and becomes
// 100, and a width of 150.7 maps to 301.4 and becomes 300. Returns a null rect when there is no
// selection.
QRect CropOverlay::videoCropRect() const
{
    if (!m_active || !(m_videoRect.width() > 0) || !(m_videoRect.height() > 0))
        return QRect();
    const double fx = std::clamp((m_cropRect.x() - m_videoRect.x()) / m_videoRect.width(), 0.0, 1.0);
    const double fy = std::clamp((m_cropRect.y() - m_videoRect.y()) / m_videoRect.height(), 0.0, 1.0);
    // The width is limited to what remains to the right of fx, so the fractions together never
    // pass the video's edge; fh does the same downwards.
    const double fw = std::max(0.0, std::min(m_cropRect.width() / m_videoRect.width(), 1.0 - fx));
    const double fh = std::max(0.0, std::min(m_cropRect.height() / m_videoRect.height(), 1.0 - fy));
    return QRect(evenPixels(fx * m_videoSize.width()), evenPixels(fy * m_videoSize.height()),
                 std::max(2, evenPixels(fw * m_videoSize.width())), std::max(2, evenPixels(fh * m_videoSize.height())));
}

QList<CropOverlay::Handle> CropOverlay::handlePoints() const
{
    if (!m_active)
        return {};
    const QRectF r = m_cropRect;
    const double cx = r.center().x();
    const double cy = r.center().y();
    return {{"tl", r.topLeft()},          {"tc", QPointF(cx, r.top())},    {"tr", r.topRight()},
            {"ml", QPointF(r.left(), cy)}, {"mr", QPointF(r.right(), cy)}, {"bl", r.bottomLeft()},
            {"bc", QPointF(cx, r.bottom())}, {"br", r.bottomRight()}};
}

QString CropOverlay::handleAt(const QPointF &pos) const
{
    const QList<Handle> handles = handlePoints();
    // Corners come before edges, so they win where hit squares overlap on a small selection. At 10
    // px wide, a point 4 px from the left on the top edge hits both "tl" and "tc" and yields "tl".
    for (const char *name : {"tl", "tr", "bl", "br", "tc", "bc", "ml", "mr"}) {
        for (const Handle &h : handles) {
            if (qstrcmp(h.name, name) != 0)
                continue;
            const QRectF hit(h.point.x() - kHandleHit / 2, h.point.y() - kHandleHit / 2, kHandleHit, kHandleHit);
            if (hit.contains(pos))
                return QString::fromLatin1(name);
        }
    }
    return QString();
}

bool CropOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        const QSize s = static_cast<QResizeEvent *>(event)->size();
        setGeometry(0, 0, s.width(), s.height());
    }
    // The resize is only observed: passing it to the base class lets the parent still handle it.
    return QWidget::eventFilter(watched, event);
}

void CropOverlay::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const QPointF pos = event->position();
    const QString handle = handleAt(pos);
    // The order of the tests matters: handles reach into the selection, so they must be checked
    // before the move case, and a new selection starts only when the press hits neither.
    if (!handle.isEmpty()) {
        m_dragHandle = handle;
        m_pressPos = pos;
        m_pressRect = m_cropRect;
    } else if (m_active && m_cropRect.contains(pos)) {
        m_dragHandle = QStringLiteral("move");
        m_pressPos = pos;
        m_pressRect = m_cropRect;
    } else if (m_videoRect.contains(pos)) {
        m_cropRect = QRectF(pos, QSizeF(0, 0));
        m_pressRect = m_cropRect;
        // A new selection is drawn as a drag of its bottom right corner from an empty rectangle.
        // The first move therefore makes it at least kMinSide on both sides, and dragging up or
        // left does not flip it.
        m_dragHandle = QStringLiteral("br");
        m_pressPos = pos;
        m_active = true;
        update();
    }
}

void CropOverlay::mouseMoveEvent(QMouseEvent *event)
{
    const QPointF pos = event->position();
    if (m_dragHandle.isEmpty()) {
        const QString h = handleAt(pos);
        if (h == QLatin1String("tl") || h == QLatin1String("br"))
            setCursor(Qt::SizeFDiagCursor);
        else if (h == QLatin1String("tr") || h == QLatin1String("bl"))
            setCursor(Qt::SizeBDiagCursor);
        else if (h == QLatin1String("tc") || h == QLatin1String("bc"))
            setCursor(Qt::SizeVerCursor);
        else if (h == QLatin1String("ml") || h == QLatin1String("mr"))
            setCursor(Qt::SizeHorCursor);
        else
            setCursor(m_active && m_cropRect.contains(pos) ? Qt::SizeAllCursor : Qt::CrossCursor);
        return;
    }
    const double dx = pos.x() - m_pressPos.x();
    const double dy = pos.y() - m_pressPos.y();
    // Positions are computed from the rectangle at the press, not from the last move. A pointer
    // that overshoots a limit and comes back thus stays aligned with the edge it grabbed.
    const QRectF p = m_pressRect;
    const QRectF v = m_videoRect;
    if (m_dragHandle == QLatin1String("move")) {
        // A move keeps the size and pushes the rectangle back inside the video. In a video
        // spanning 0 to 960, a 200 px selection at 700 dragged by 100 would end at 1000, so it is
        // shifted to start at 760.
        QRectF r = p.translated(dx, dy);
        if (r.left() < v.left())
            r.moveLeft(v.left());
        if (r.top() < v.top())
            r.moveTop(v.top());
        if (r.right() > v.right())
            r.moveRight(v.right());
        if (r.bottom() > v.bottom())
            r.moveBottom(v.bottom());
        m_cropRect = r;
    } else {
        double L = p.left();
        double T = p.top();
        double R = p.right();
        double B = p.bottom();
        const bool edgeOnly = m_dragHandle == QLatin1String("tc") || m_dragHandle == QLatin1String("bc")
                              || m_dragHandle == QLatin1String("ml") || m_dragHandle == QLatin1String("mr");
        // "tc"/"bc" move only a horizontal edge, "ml"/"mr" only a vertical one.
        const QString letters = edgeOnly ? m_dragHandle.left(1) == QLatin1String("m") ? m_dragHandle.mid(1)
                                                                                    : m_dragHandle.left(1)
                                         : m_dragHandle;
        if (letters.contains(QLatin1Char('l')))
            L = std::max(std::min(R - kMinSide, p.left() + dx), v.left());
        if (letters.contains(QLatin1Char('r')))
            R = std::max(std::min(v.right(), p.right() + dx), L + kMinSide);
        if (letters.contains(QLatin1Char('t')))
            T = std::max(std::min(B - kMinSide, p.top() + dy), v.top());
        if (letters.contains(QLatin1Char('b')))
            B = std::max(std::min(v.bottom(), p.bottom() + dy), T + kMinSide);
        m_cropRect = QRectF(QPointF(L, T), QPointF(R, B)).normalized();
    }
    update();
}

void CropOverlay::mouseReleaseEvent(QMouseEvent *)
{
    m_dragHandle.clear();
    m_cropRect = m_cropRect.normalized();
    update();
}

void CropOverlay::confirm()
{
    // Read before m_active is cleared, because videoCropRect() returns a null rect without a
    // selection. Return pressed before anything is drawn therefore emits a null rect.
    const QRect rect = videoCropRect();
    m_active = false;
    m_dragHandle.clear();
    hide();
    emit cropConfirmed(rect);
}

void CropOverlay::cancel()
{
    m_active = false;
    m_dragHandle.clear();
    hide();
    emit cropCancelled();
}

void CropOverlay::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        cancel();
        break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        confirm();
        break;
    default:
        break;
    }
    // Accepts unhandled keys too, so they do not travel on to the parent while the overlay has
    // focus.
    event->accept();
}

void CropOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (!m_active)
        return;
    // Keeps the selection on the same part of the picture by scaling its offset and size with the
    // video area. If that area shrinks from 960 to 480 px wide at x = 0, a selection at 100 with
    // width 200 moves to 50 with width 100.
    const QRectF old = m_videoRect;
    m_videoRect = fittedVideoRect(event->size());
    if (old.width() > 0 && old.height() > 0) {
        const double sx = m_videoRect.width() / old.width();
        const double sy = m_videoRect.height() / old.height();
        m_cropRect = QRectF(m_videoRect.x() + (m_cropRect.x() - old.x()) * sx,
                            m_videoRect.y() + (m_cropRect.y() - old.y()) * sy, m_cropRect.width() * sx,
                            m_cropRect.height() * sy);
    }
    update();
}

// Prefers the lower right corner inside the selection, with 8 px gaps. A selection too low or too
// narrow for that gets the buttons below it; with 80 px buttons, "too narrow" means under 184 px.
// The window limits are applied last and win, so buttons may land over the selection again when
// there is no room beneath.
void CropOverlay::placeButtons()
{
    const int W = width();
    const int H = height();
    const int bw = m_cancel->width();
    const int bh = m_cancel->height();
    const int left = int(m_cropRect.left());
    const int top = int(m_cropRect.top());
    const int right = int(m_cropRect.right());
    const int bottom = int(m_cropRect.bottom());
    int y = bottom - bh - 8;
    if (y < top + 8)
        y = bottom + 8;
    int confirmX = right - bw - 8;
    int cancelX = confirmX - bw - 8;
    if (cancelX < left + 8) {
        y = bottom + 8;
        cancelX = left + 8;
        confirmX = left + bw + 16;
    }
    if (confirmX + bw > W - 8) {
        confirmX = W - bw - 8;
        cancelX = W - 2 * bw - 16;
    }
    if (y + bh > H - 8)
        y = H - bh - 8;
    y = std::max(y, 8);
    m_cancel->move(std::max(cancelX, 8), y);
    // When Cancel was pushed to x = 8, Confirm goes one button width and a gap further, at bw +
    // 16, so the two do not overlap.
    m_confirm->move(cancelX < 8 ? bw + 16 : confirmX, y);
    m_cancel->show();
    m_confirm->show();
    m_cancel->raise();
    m_confirm->raise();
}

void CropOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QColor shade(0, 0, 0, 140);
    const double W = width();
    const double H = height();
    if (!m_active) {
        painter.fillRect(rect(), shade);
        return;
    }
    const QRectF r = m_cropRect.normalized();
    // The top and bottom strips span the full width and the side strips only the selection's
    // height. Overlapping strips would darken the corners twice, as the shade is translucent.
    painter.fillRect(QRectF(0, 0, W, r.top()), shade);
    painter.fillRect(QRectF(0, r.bottom(), W, H - r.bottom()), shade);
    painter.fillRect(QRectF(0, r.top(), r.left(), r.height()), shade);
    painter.fillRect(QRectF(r.right(), r.top(), W - r.right(), r.height()), shade);

    painter.setPen(QPen(QColor(QStringLiteral("#FFFFFF")), 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(m_cropRect);

    painter.setPen(QPen(QColor(255, 255, 255, 60), 1, Qt::DashLine));
    for (int i = 1; i <= 2; ++i) {
        const double x = m_cropRect.x() + m_cropRect.width() / 3 * i;
        const double y = m_cropRect.y() + m_cropRect.height() / 3 * i;
        painter.drawLine(QPointF(x, m_cropRect.top()), QPointF(x, m_cropRect.bottom()));
        painter.drawLine(QPointF(m_cropRect.left(), y), QPointF(m_cropRect.right(), y));
    }

    const ThemePalette palette;
    painter.setPen(QPen(QColor(QStringLiteral("#FFFFFF")), 2));
    painter.setBrush(QColor(QLatin1String(palette.accent)));
    for (const Handle &h : handlePoints())
        painter.drawEllipse(h.point, 4, 4);

    const QRect video = videoCropRect();
    if (!video.isNull()) {
        QFont font;
        font.setFamilies({QStringLiteral("SF Mono"), QStringLiteral("Menlo"), QStringLiteral("monospace")});
        font.setStyleHint(QFont::Monospace);
        font.setPointSize(10);
        painter.setFont(font);
        const QString text = QStringLiteral("%1 x %2").arg(video.width()).arg(video.height());
        const double boxW = std::max(QFontMetrics(font).horizontalAdvance(text) + 16, 80);
        double x = m_cropRect.left();
        // The label box is 20 px high and sits 4 px above the selection. Near the top edge it
        // moves inside: a selection at y = 10 would put it at -14, so it goes to 16.
        double y = m_cropRect.top() - 24;
        if (y < 0)
            y = m_cropRect.top() + 6;
        if (x + boxW > W - 4)
            x = W - boxW - 4;
        x = std::max(x, 4.0);
        const QRectF box(x, y, boxW, 20);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 180));
        painter.drawRect(box);
        painter.setPen(Qt::white);
        painter.drawText(box, Qt::AlignCenter, text);
    }
    // Placed while painting, so the buttons follow whatever changed the selection, be it a drag, a
    // resize or a new start.
    placeButtons();
}

} // namespace velmarinth
