/*
 * Counts down over one screen and emits finished when the count runs out. start() picks the
 * screen, resets the count and starts two timers: the step timer lowers m_remaining, while the
 * animation timer advances m_progress between steps. Their handlers change state and call
 * update(), and paintEvent draws the ring and number from those two values. The window mask and
 * the painting share the same geometry helpers, so they agree on where the disc and pill lie.
 */
#include "gui/CountdownOverlay.h"

#include "gui/FloatingWindow.h"

#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>

namespace velmarinth {

namespace {

constexpr int kStepMs = 900;
// One 16 ms frame's share of a 900 ms step, so about 56 frames fill the ring once per step. It
// repeats kStepMs and the animation timer's interval and has to change with them.
constexpr double kProgressPerFrame = 16.0 / 900.0;

QFont pillFont(const QFont &base)
{
    QFont font = base;
    font.setPixelSize(12);
    return font;
}

QRectF discRect(const QPointF &centre)
{
    return QRectF(centre.x() - 84, centre.y() - 84, 168, 168);
}

// Sized from the translated hint in the pill font, with 14 px of padding at the sides and 6 px
// above and below. The mask and paintEvent must pass the same font, or the mask could cut into the
// pill.
QRectF pillRect(const QRectF &disc, const QFont &base)
{
    const QFontMetrics metrics(pillFont(base));
    const double width = metrics.horizontalAdvance(CountdownOverlay::hintText()) + 28;
    const double height = metrics.height() + 12;
    return QRectF(disc.center().x() - width / 2, disc.bottom() + 20, width, height);
}

} // namespace

CountdownOverlay::CountdownOverlay(QWidget *parent)
    : QWidget(parent)
{
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowTransparentForInput);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAccessibleName(tr("Recording countdown"));
    setAccessibleDescription(tr("Recording starts when the count reaches zero."));
    m_stepTimer = new QTimer(this);
    m_stepTimer->setInterval(kStepMs);
    connect(m_stepTimer, &QTimer::timeout, this, &CountdownOverlay::onStep);
    m_animTimer = new QTimer(this);
    m_animTimer->setInterval(16);
    connect(m_animTimer, &QTimer::timeout, this, &CountdownOverlay::onAnimate);
    hide();
}

QString CountdownOverlay::hintText()
{
    return tr("Get set \u2014 recording starts at zero");
}

QRegion CountdownOverlay::visibleShape(const QSize &size, const QFont &baseFont)
{
    const QPointF centre(size.width() / 2.0, size.height() / 2.0);
    const QRectF disc = discRect(centre);
    QRegion shape(disc.toAlignedRect(), QRegion::Ellipse);
    const QRectF pill = pillRect(disc, baseFont);
    shape += roundedRegion(pill.toAlignedRect(), pill.height() / 2);
    return shape;
}

void CountdownOverlay::start(int seconds)
{
    m_stepTimer->stop();
    m_animTimer->stop();
    // Zero or negative counts become 1, so the overlay still runs for one step before finished.
    m_remaining = qMax(seconds, 1);
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = this->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen)
        setGeometry(screen->geometry());
    // Comes after setGeometry because the mask is built from size(), which must already match the
    // chosen screen.
    applyShapeMask(this, visibleShape(size(), font()));
    showFloatingWindow(this, false, false);
    passInputThrough(this);
    m_progress = 0;
    m_animTimer->start();
    update();
    m_stepTimer->start();
}

void CountdownOverlay::cancel()
{
    m_stepTimer->stop();
    m_animTimer->stop();
    hide();
}

void CountdownOverlay::onAnimate()
{
    // Capped because timers are not exact: a late step would otherwise push the arc past a full
    // turn.
    m_progress = qMin(1.0, m_progress + kProgressPerFrame);
    update();
}

void CountdownOverlay::onStep()
{
    // start(3) shows 3, 2 and 1 for about 900 ms each, so finished comes after roughly 2.7 s.
    --m_remaining;
    if (m_remaining > 0) {
        m_progress = 0;
        m_animTimer->start();
        update();
        return;
    }
    m_stepTimer->stop();
    m_animTimer->stop();
    hide();
    emit finished();
}

void CountdownOverlay::resizeEvent(QResizeEvent *)
{
}

void CountdownOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.fillRect(rect(), QColor(10, 11, 14, 115));
    if (m_remaining <= 0)
        return;
    const QPointF centre(width() / 2.0, height() / 2.0);
    const QRectF disc = discRect(centre);

    QPen thin(QColor("#2A2C34"), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    painter.setPen(thin);
    painter.setBrush(QColor(14, 15, 19, 235));
    painter.drawEllipse(disc);

    const QRectF track(centre.x() - 79, centre.y() - 79, 158, 158);
    QPen trackPen(QColor("#2A2C34"), 3, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    painter.setPen(trackPen);
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(track);
    if (m_progress > 0) {
        QPen arc(QColor("#7C6CF5"), 3, Qt::SolidLine, Qt::RoundCap);
        painter.setPen(arc);
        // Qt measures arcs in sixteenths of a degree, anticlockwise from three o'clock. 90 * 16
        // starts at the top and the negative span runs clockwise: progress 0.5 gives -2880, half a
        // turn.
        painter.drawArc(track, 90 * 16, int(-5760 * m_progress));
    }

    QFont number = font();
    number.setPixelSize(64);
    number.setWeight(QFont::Weight(700));
    number.setLetterSpacing(QFont::AbsoluteSpacing, -1);
    painter.setFont(number);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(disc.left(), disc.top() + 34, 168, 70), Qt::AlignCenter, QString::number(m_remaining));

    QFont label = font();
    label.setPixelSize(11);
    label.setWeight(QFont::Weight(600));
    label.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
    painter.setFont(label);
    painter.setPen(QColor("#9A9EA8"));
    painter.drawText(QRectF(disc.left(), disc.top() + 106, 168, 16), Qt::AlignCenter, tr("STARTING"));

    const QRectF pill = pillRect(disc, font());
    painter.setPen(QPen(QColor("#2A2C34"), 1));
    painter.setBrush(QColor(14, 15, 19, 230));
    painter.drawRoundedRect(pill, pill.height() / 2, pill.height() / 2);
    painter.setFont(pillFont(font()));
    painter.setPen(QColor("#9A9EA8"));
    painter.drawText(pill, Qt::AlignCenter, hintText());
}

} // namespace velmarinth
