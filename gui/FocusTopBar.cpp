/*
 * Works out the Focus Mode window's size and runs the bar that fades in over the picture.
 * m_revealed holds the intent, not what is visible: it turns true as a fade-in starts and false as
 * a fade-out starts, and the end of a fade reads it to decide whether to hide the widget. The path
 * is reveal, scheduleHide or a leaving pointer, the timer, the fade-out, then hide.
 */
#include "gui/FocusTopBar.h"

#include "gui/MainWindow.h"

#include <QEasingCurve>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>

#include <algorithm>
#include <cmath>

namespace velmarinth {

QRect focusWindowGeometry(QSize video, const QRect &available)
{
    // Guards the divisions below; the caller gets a null rectangle and must not apply it.
    if (video.width() <= 0 || video.height() <= 0)
        return {};
    const double scale = std::min({double(available.width()) / video.width(),
                                   double(available.height() - 80) / video.height(), 1.0});
    // Truncated as the product comes out: 2532 * (960 / 2532) is a hair
    // below 960 in doubles and gives 959.
    const int w = std::max(320, int(video.width() * scale));
    // For a video of 1170 x 2532 on 1920 x 1040 at the origin the height decides: the scale is 960
    // / 2532, giving 443 x 1039 at (738, 0). The minimums apply after scaling, so they also hold
    // for tiny videos.
    const int h = std::max(400, int(video.height() * scale) + 80);
    return QRect(available.x() + (available.width() - w) / 2, available.y() + (available.height() - h) / 2, w, h);
}

FocusTopBar::FocusTopBar(QWidget *parent) : QWidget(parent)
{
    setFixedHeight(36);
    setObjectName(QStringLiteral("focusTopBar"));
    // An explicit hide keeps the bar from appearing along with its parent.
    hide();
    m_effect = new QGraphicsOpacityEffect(this);
    m_effect->setOpacity(0.0);
    setGraphicsEffect(m_effect);
    m_fade = new QPropertyAnimation(m_effect, "opacity", this);
    m_fade->setDuration(200);
    m_fade->setEasingCurve(QEasingCurve::InOutCubic);
    connect(m_fade, &QPropertyAnimation::finished, this, &FocusTopBar::onFadeFinished);
    m_hideTimer.setSingleShot(true);
    m_hideTimer.setInterval(1500);
    connect(&m_hideTimer, &QTimer::timeout, this, &FocusTopBar::onHideTimer);

    const auto makeButton = [this](const QString &label, const char *colour) {
        auto *button = new QPushButton(this);
        button->setFixedSize(14, 14);
        button->setToolTip(label);
        // The dots carry no text, so screen readers need the name.
        button->setAccessibleName(label);
        button->setCursor(Qt::PointingHandCursor);
        button->setStyleSheet(QStringLiteral("QPushButton {  background: %1;  border: none;  border-radius: 7px;}"
                                             "QPushButton:hover {  border: 1px solid rgba(255,255,255,0.3);}")
                                  .arg(QLatin1String(colour)));
        return button;
    };
    m_close = makeButton(tr("Close"), "#FF5F57");
    m_minimise = makeButton(tr("Minimise"), "#FEBC2E");
    m_fullScreen = makeButton(tr("Full Screen"), "#28C840");
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(14, 8, 14, 4);
    layout->setSpacing(8);
    layout->addWidget(m_close);
    layout->addWidget(m_minimise);
    layout->addWidget(m_fullScreen);
    layout->addStretch();
    m_fullScreen->hide();

    connect(m_close, &QPushButton::clicked, this, &FocusTopBar::onClose);
    connect(m_minimise, &QPushButton::clicked, this, [this] { window()->showMinimized(); });
    connect(m_fullScreen, &QPushButton::clicked, this, [this] {
        QWidget *w = window();
        if (w->isFullScreen())
            w->showNormal();
        else
            w->showFullScreen();
    });
}

void FocusTopBar::setTimings(int fadeMs, int hideMs)
{
    // Negative values count as 0, since an animation doesn't accept a negative duration.
    m_fade->setDuration(std::max(0, fadeMs));
    m_hideTimer.setInterval(std::max(0, hideMs));
}

double FocusTopBar::opacity() const
{
    return m_effect->opacity();
}

void FocusTopBar::reset()
{
    m_revealed = false;
    m_hideTimer.stop();
    // The fade must stop before the opacity is set, or its next step would overwrite the value.
    m_fade->stop();
    m_effect->setOpacity(0.0);
    hide();
}

void FocusTopBar::reveal()
{
    // A pending hide keeps running in this case; cancelHide stops it. During a fade-out the flag
    // is already false, so the bar starts over from 0.
    if (m_revealed)
        return;
    m_revealed = true;
    m_hideTimer.stop();
    m_fade->stop();
    m_effect->setOpacity(0.0);
    show();
    raise();
    fadeTo(1.0);
}

void FocusTopBar::scheduleHide()
{
    if (m_revealed)
        m_hideTimer.start();
}

void FocusTopBar::cancelHide()
{
    m_hideTimer.stop();
}

void FocusTopBar::fadeTo(double target)
{
    m_fade->stop();
    // Starting from the present opacity avoids a jump when a fade turns round midway, say from 0.4
    // back to 0.
    m_fade->setStartValue(m_effect->opacity());
    m_fade->setEndValue(target);
    m_fade->start();
}

void FocusTopBar::onHideTimer()
{
    if (!m_revealed)
        return;
    // Must precede the fade, whose end hides the bar only if the flag is false.
    m_revealed = false;
    fadeTo(0.0);
}

void FocusTopBar::onFadeFinished()
{
    // A bar left shown at opacity 0 would still catch clicks meant for the picture.
    if (!m_revealed)
        hide();
}

void FocusTopBar::onClose()
{
    auto *mainWindow = qobject_cast<MainWindow *>(window());
    // In Focus Mode the dot asks to end the session and leaves the window open; elsewhere it
    // simply closes the window.
    if (mainWindow && mainWindow->focusModeActive) {
        emit mainWindow->endSessionRequested();
        return;
    }
    window()->close();
}

void FocusTopBar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(30, 30, 32, 200));
    painter.drawRect(rect());
}

void FocusTopBar::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    m_dragging = true;
    // Measured from the frame's corner because move() places the frame. Pressed at (500, 300) with
    // the window at (420, 290), the offset is (80, 10); a pointer at (530, 320) then moves the
    // window to (450, 310).
    m_dragOffset = event->globalPosition().toPoint() - window()->frameGeometry().topLeft();
    event->accept();
}

void FocusTopBar::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    window()->move(event->globalPosition().toPoint() - m_dragOffset);
    event->accept();
}

void FocusTopBar::mouseReleaseEvent(QMouseEvent *event)
{
    // Releasing another button in mid-drag doesn't end the drag.
    if (event->button() == Qt::LeftButton)
        m_dragging = false;
    QWidget::mouseReleaseEvent(event);
}

void FocusTopBar::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    // Stops the wait only; a bar already fading out carries on until reveal is called.
    m_hideTimer.stop();
}

void FocusTopBar::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    // The pointer can also leave during a fade-out, when no new wait is wanted.
    if (m_revealed)
        m_hideTimer.start();
}

} // namespace velmarinth
