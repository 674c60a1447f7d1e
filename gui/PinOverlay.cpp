/*
 * Fades one opacity effect between 0 and 1 to bring a card with a PIN in and out over the parent
 * widget. showPin stores the text, covers the parent and runs the animation upwards; hideAnimated
 * runs the same animation downwards. Its finished signal is connected just for that second case,
 * where it leads to hiding the widget and emitting dismissed. Painting uses the stored text and
 * the current size, which the event filter and resizeEvent keep equal to the parent's.
 */
#include "gui/PinOverlay.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

#include <algorithm>

namespace velmarinth {

PinOverlay::PinOverlay(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    hide();
    m_opacityEffect = new QGraphicsOpacityEffect(this);
    m_opacityEffect->setOpacity(1.0);
    setGraphicsEffect(m_opacityEffect);
    m_fadeAnimation = new QPropertyAnimation(m_opacityEffect, "opacity", this);
    m_fadeAnimation->setDuration(250);
    // The page under the card changes size while it shows (the sidebar
    // opening or closing beside it): the overlay keeps covering all of it.
    if (parent)
        parent->installEventFilter(this);
}

bool PinOverlay::eventFilter(QObject *watched, QEvent *event)
{
    // The filter only watches: the base call below returns false, so the parent still handles its
    // own resize.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

double PinOverlay::opacity() const
{
    return m_opacityEffect->opacity();
}

void PinOverlay::setFadeDuration(int ms)
{
    m_fadeAnimation->setDuration(ms);
}

QRect PinOverlay::cardRect(QSize overlay)
{
    // Keeps at least 20 px around the card until it reaches 400 x 240. A 1000 x 600 overlay gives
    // 400 x 240 at (300, 180); a 300 x 200 one gives 260 x 160 at (20, 20).
    const int w = std::min(overlay.width() - 40, 400);
    const int h = std::min(overlay.height() - 40, 240);
    return {(overlay.width() - w) / 2, (overlay.height() - h) / 2, w, h};
}

QRect PinOverlay::captionRect(QSize overlay)
{
    const QRect card = cardRect(overlay);
    return {card.x(), card.y() + card.height() - 55, card.width(), 30};
}

void PinOverlay::showPin(const QString &pin)
{
    m_pinText = pin;
    if (QWidget *parent = parentWidget())
        setGeometry(parent->rect());
    show();
    // Siblings created after this widget would otherwise stack above it.
    raise();
    m_opacityEffect->setOpacity(0.0);
    m_fadeAnimation->stop();
    // A fade-out that was interrupted must not hide the overlay later.
    disconnect(m_fadeAnimation, &QPropertyAnimation::finished, this, &PinOverlay::onFadeOutFinished);
    m_fadeAnimation->setStartValue(0.0);
    m_fadeAnimation->setEndValue(1.0);
    m_fadeAnimation->start();
    update();
}

void PinOverlay::hideAnimated()
{
    m_fadeAnimation->stop();
    m_fadeAnimation->setStartValue(1.0);
    m_fadeAnimation->setEndValue(0.0);
    // stop() before the end emits no finished, and the unique connection keeps a repeated call
    // from emitting dismissed twice.
    connect(m_fadeAnimation, &QPropertyAnimation::finished, this, &PinOverlay::onFadeOutFinished, Qt::UniqueConnection);
    m_fadeAnimation->start();
}

void PinOverlay::onFadeOutFinished()
{
    // The fade-in shares this animation, so a connection left in place would hide the card as soon
    // as it had appeared.
    disconnect(m_fadeAnimation, &QPropertyAnimation::finished, this, &PinOverlay::onFadeOutFinished);
    hide();
    emit dismissed();
}

void PinOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Any resize snaps back to the parent's whole rectangle.
    if (QWidget *parent = parentWidget()) {
        // setGeometry can re-enter this handler; the comparison ends the recursion once the sizes
        // agree.
        if (geometry() != parent->rect())
            setGeometry(parent->rect());
    }
    update();
}

void PinOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Alpha 180 of 255 lets about 29% of the page show through at full opacity.
    painter.fillRect(rect(), QColor(0, 0, 0, 180));

    const QRect card = cardRect(size());
    QPainterPath path;
    path.addRoundedRect(QRectF(card), 16, 16);
    painter.fillPath(path, QColor(30, 30, 30, 240));
    painter.setPen(QPen(QColor(80, 80, 80), 1));
    painter.drawPath(path);

    QFont titleFont(QStringLiteral("Arial"));
    titleFont.setPointSize(14);
    painter.setFont(titleFont);
    painter.setPen(QColor(180, 180, 180));
    painter.drawText(QRect(card.x(), card.y() + 20, card.width(), 40), Qt::AlignCenter,
                     QStringLiteral("AirPlay PIN Required"));

    QFont digitsFont(QStringLiteral("Arial"));
    digitsFont.setPointSize(48);
    digitsFont.setWeight(QFont::Bold);
    digitsFont.setLetterSpacing(QFont::AbsoluteSpacing, 24);
    painter.setFont(digitsFont);
    painter.setPen(QColor(106, 99, 255));
    painter.drawText(QRect(card.x(), card.y() + 60, card.width(), 100), Qt::AlignCenter, m_pinText);

    QFont captionFont(QStringLiteral("Arial"));
    captionFont.setPointSize(12);
    painter.setFont(captionFont);
    painter.setPen(QColor(140, 140, 140));
    painter.drawText(captionRect(size()), Qt::AlignCenter, QStringLiteral("Enter this code on your iPhone to connect"));
}

} // namespace velmarinth
