/*
 * Builds the draggable control bar of the console and shows the state of the take in it. A button
 * click just emits a signal; the look changes when setRecordingState or setPresenterActive is
 * called. setRecordingState moves the stack page, the take clock, the tick timer and the pill
 * together, and while a take runs the timer calls updateElapsed, which writes the clock's time
 * into the pill. The panel paints its own rounded background and moves itself inside its parent
 * when dragged.
 */
#include "gui/ControlPanel.h"

#include "foundation/ThemePalette.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

namespace velmarinth {

namespace {

// plainRoundStyle and filledStyle write half of this, 18, as a fixed radius; change them along
// with it or the buttons stop being circles.
constexpr int kRoundButtonSize = 36;

// A radius of half the side turns the square button into a circle: size 36 gives 18.
QString roundStyle(int size)
{
    const ThemePalette p;
    return QStringLiteral("QPushButton { background-color: %1; border: 1px solid %2; border-radius: %3px; padding: 0; } "
                          "QPushButton:hover { background-color: %4; border: 2px solid %5; } "
                          "QPushButton:pressed { background-color: %5; }")
        .arg(QLatin1String(p.surfaceRaised), QLatin1String(p.border), QString::number(size / 2),
             QLatin1String(p.surfaceHover), QLatin1String(p.accent));
}

// The round styles clear the padding the application style sheet gives every
// push button (8px 16px): in a 36 px button it would leave no room for the
// emoji label.

// No pressed rule: used for the webcam button when the presenter turns off.
QString plainRoundStyle()
{
    // The pause button wears this style as well while a take is running.
    const ThemePalette p;
    return QStringLiteral("QPushButton { background-color: %1; border: 1px solid %2; border-radius: %3px; padding: 0; } "
                          "QPushButton:hover { background-color: %4; border: 2px solid %5; }")
        .arg(QLatin1String(p.surfaceRaised), QLatin1String(p.border), QString::number(18),
             QLatin1String(p.surfaceHover), QLatin1String(p.accent));
}

// Filled look of the paused pause button and the webcam button while on.
QString filledStyle(const char *colour)
{
    // One argument fills both %1 places, so the border has the fill's colour and stands out just
    // on hover, when it turns white.
    return QStringLiteral("QPushButton { background-color: %1; border: 1px solid %1; border-radius: 18px; "
                          "color: #FFFFFF; padding: 0; } QPushButton:hover { border: 2px solid #FFFFFF; }")
        .arg(QLatin1String(colour));
}

QString recordStyle()
{
    const ThemePalette p;
    // The radius of 26 is half the 52 px side the constructor gives the record button. Normal and
    // hover fill are the same colour, so hovering shows through the border alone.
    return QStringLiteral("QPushButton { background-color: %1; border: none; border-radius: 26px; } "
                          "QPushButton:hover { background-color: %2; border: 2px solid %3; } "
                          "QPushButton:pressed { background-color: %4; }")
        .arg(QLatin1String(p.danger), QLatin1String(p.danger), QLatin1String(p.accent), QLatin1String(p.accent));
}

const QString kPauseToolTip = QStringLiteral("Pause recording  (P)");
const QString kResumeToolTip = QStringLiteral("Resume \u2014 click to continue recording");

} // namespace

QPushButton *ControlPanel::makeRoundButton(int size, const QString &toolTip, QWidget *parent)
{
    auto *button = new QPushButton(parent);
    button->setFixedSize(size, size);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(toolTip);
    button->setStyleSheet(roundStyle(size));
    return button;
}

QFrame *ControlPanel::makeCard(QWidget *parent)
{
    const ThemePalette p;
    auto *card = new QFrame(parent);
    // The QFrame selector also matches frames and labels inside the card, because QLabel is a
    // QFrame. The recording pill and its labels therefore need sheets of their own to escape this
    // background, border and radius.
    card->setStyleSheet(QStringLiteral("QFrame { background-color: %1; border: 1px solid %2; border-radius: 22px; }")
                            .arg(QLatin1String(p.surfaceRaised), QLatin1String(p.border)));
    return card;
}

ControlPanel::ControlPanel(QWidget *parent)
    : QWidget(parent)
{
    const ThemePalette palette;
    // Leaves the corners outside the rounded shape drawn by paintEvent see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    // The 52 px stack plus the 6 px margins above and below; a taller stack needs a taller panel.
    setFixedHeight(64);
    setMinimumWidth(360);

    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(12, 6, 12, 6);
    outer->setSpacing(0);

    // Screenshot and webcam on the left.
    QFrame *leftCard = makeCard(this);
    auto *leftLayout = new QHBoxLayout(leftCard);
    leftLayout->setContentsMargins(4, 4, 4, 4);
    leftLayout->setSpacing(4);
    m_screenshotButton = makeRoundButton(kRoundButtonSize, QStringLiteral("Take screenshot  (S)"), leftCard);
    m_screenshotButton->setObjectName(QStringLiteral("screenshotButton"));
    m_screenshotButton->setText(QStringLiteral("\U0001F4F7"));
    m_screenshotButton->setAccessibleName(QStringLiteral("Take screenshot"));
    m_webcamButton = makeRoundButton(kRoundButtonSize, QStringLiteral("Webcam"), leftCard);
    m_webcamButton->setObjectName(QStringLiteral("webcamButton"));
    m_webcamButton->setText(QStringLiteral("\U0001F464"));
    m_webcamButton->setAccessibleName(QStringLiteral("Webcam"));
    leftLayout->addWidget(m_screenshotButton);
    leftLayout->addWidget(m_webcamButton);
    outer->addWidget(leftCard);
    outer->addSpacing(12);
    // Shares the spare width with the stretch after the confirmation label, which keeps the middle
    // part between the side buttons.
    outer->addStretch();

    // The middle: record while idle, pause / pill / stop during a take.
    m_stack = new QStackedWidget(this);
    m_stack->setObjectName(QStringLiteral("recordingStack"));
    m_stack->setFixedHeight(52);
    // The application's QWidget background must not show behind the pages.
    m_stack->setStyleSheet(QStringLiteral("QStackedWidget#recordingStack { background: transparent; }"));

    auto *idlePage = new QWidget(m_stack);
    idlePage->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *idleLayout = new QHBoxLayout(idlePage);
    idleLayout->setContentsMargins(0, 0, 0, 0);
    m_recordButton = new QPushButton(idlePage);
    m_recordButton->setObjectName(QStringLiteral("recordButton"));
    m_recordButton->setFixedSize(52, 52);
    m_recordButton->setCursor(Qt::PointingHandCursor);
    m_recordButton->setToolTip(QStringLiteral("Start recording  (R)"));
    m_recordButton->setAccessibleName(QStringLiteral("Start recording"));
    m_recordButton->setStyleSheet(recordStyle());
    idleLayout->addStretch();
    idleLayout->addWidget(m_recordButton);
    idleLayout->addStretch();

    QFrame *recordingCard = makeCard(m_stack);
    auto *recordingLayout = new QHBoxLayout(recordingCard);
    recordingLayout->setContentsMargins(4, 4, 4, 4);
    recordingLayout->setSpacing(6);
    m_pauseButton = makeRoundButton(kRoundButtonSize, kPauseToolTip, recordingCard);
    m_pauseButton->setObjectName(QStringLiteral("pauseButton"));
    m_pauseButton->setText(QStringLiteral("\u275A\u275A"));
    m_pauseButton->setAccessibleName(QStringLiteral("Pause recording"));

    // Fills in m_dot and m_timeLabel by reference, so this must come before updateRecordingPill
    // and anything else that uses them.
    m_pill = makeRecordingPill(recordingCard, 10, 6, m_dot, m_timeLabel);

    m_stopButton = makeRoundButton(kRoundButtonSize, QStringLiteral("Stop recording  (Shift+R)"), recordingCard);
    m_stopButton->setObjectName(QStringLiteral("stopButton"));
    m_stopButton->setText(QStringLiteral("\u25A0"));
    m_stopButton->setAccessibleName(QStringLiteral("Stop recording"));
    recordingLayout->addWidget(m_pauseButton);
    recordingLayout->addWidget(m_pill);
    recordingLayout->addWidget(m_stopButton);

    // The order of these two calls fixes the page numbers setRecordingState uses: 0 for idle, 1
    // for a take.
    m_stack->addWidget(idlePage);
    m_stack->addWidget(recordingCard);
    m_stack->setCurrentIndex(0);
    outer->addWidget(m_stack);

    m_confirmationLabel = new QLabel(QStringLiteral("Your screen recording is saved"), this);
    m_confirmationLabel->setObjectName(QStringLiteral("confirmationLabel"));
    m_confirmationLabel->setStyleSheet(
        QStringLiteral("QLabel { color: %1; font-size: 14px; font-weight: 600; background: transparent; "
                       "border: none; padding: 0 8px; }")
            .arg(QLatin1String(palette.success)));
    // A hidden widget takes no room in the layout, so the label widens the middle part just while
    // it is shown after a take.
    m_confirmationLabel->hide();
    outer->addWidget(m_confirmationLabel);

    outer->addStretch();
    outer->addSpacing(12);
    m_sessionsButton = makeRoundButton(kRoundButtonSize, QStringLiteral("Saved recordings"), this);
    m_sessionsButton->setObjectName(QStringLiteral("sessionsButton"));
    m_sessionsButton->setText(QStringLiteral("\U0001F552"));
    m_sessionsButton->setAccessibleName(QStringLiteral("Saved recordings"));
    outer->addWidget(m_sessionsButton);

    // makeRecordingPill leaves the pill uncoloured; this gives it its first look.
    updateRecordingPill();

    m_tickTimer = new QTimer(this);
    // Shorter than the second it displays, so a new second appears about 0.2 s late at most; a 1 s
    // tick could lag by nearly a whole second.
    m_tickTimer->setInterval(200);
    connect(m_tickTimer, &QTimer::timeout, this, &ControlPanel::updateElapsed);
    m_confirmationTimer = new QTimer(this);
    // Starting a single-shot timer that is still running begins its wait again, so a second take
    // ending soon after the first gets the full display time.
    m_confirmationTimer->setSingleShot(true);
    m_confirmationTimer->setInterval(4000);
    connect(m_confirmationTimer, &QTimer::timeout, m_confirmationLabel, &QLabel::hide);

    connect(m_recordButton, &QPushButton::clicked, this, &ControlPanel::recordClicked);
    connect(m_screenshotButton, &QPushButton::clicked, this, &ControlPanel::screenshotClicked);
    connect(m_webcamButton, &QPushButton::clicked, this, &ControlPanel::presenterClicked);
    connect(m_stopButton, &QPushButton::clicked, this, &ControlPanel::stopClicked);
    connect(m_sessionsButton, &QPushButton::clicked, this, &ControlPanel::sessionsClicked);
    // One button serves two signals, chosen by the state at the moment of the click; while idle it
    // emits neither. The state itself stays as it is until setRecordingState is called.
    connect(m_pauseButton, &QPushButton::clicked, this, [this] {
        if (m_state == RecordingActive)
            emit pauseClicked();
        else if (m_state == RecordingPaused)
            emit resumeClicked();
    });
}

void ControlPanel::setClock(MonotonicClock clock)
{
    // Set the clock before a take starts: the take's start stamp is kept, and elapsed time would
    // otherwise mix readings of two clocks.
    m_takeClock.setClock(std::move(clock));
}

// Both values are in milliseconds and replace the 200 and 4000 set in the constructor.
void ControlPanel::setTimings(const Timings &timings)
{
    m_tickTimer->setInterval(timings.tickMs);
    m_confirmationTimer->setInterval(timings.confirmationMs);
}

// What happens depends on the state being left as well as the one entered. Repeating
// RecordingActive during a take leaves the clock untouched, so the elapsed time runs on.
void ControlPanel::setRecordingState(int state)
{
    const ThemePalette palette;
    const int previous = m_state;
    // Stored before the branches because updateRecordingPill reads m_state to pick its colours.
    m_state = state;

    if (state == RecordingActive) {
        m_stack->setCurrentIndex(1);
        // A new take starts the clock, while a paused one carries on. Started at 1000 ms, paused
        // at 6000 and resumed at 9000, the clock counts 3000 ms as pause, so at 10000 it gives
        // 9000 - 3000 = 6000 ms, shown as "00:06".
        if (previous == RecordingIdle) {
            m_takeClock.start();
            m_timeLabel->setText(QStringLiteral("00:00"));
        } else if (previous == RecordingPaused) {
            m_takeClock.resume();
        }
        m_tickTimer->start();
        updateRecordingPill();
        m_pauseButton->setStyleSheet(plainRoundStyle());
        m_pauseButton->setToolTip(kPauseToolTip);
    } else if (state == RecordingPaused) {
        // The clock adds a pause to its total on resume, so elapsedMs keeps growing while paused.
        // Stopping the ticks is what freezes the label at its last text.
        m_tickTimer->stop();
        m_takeClock.pause();
        updateRecordingPill();
        m_pauseButton->setStyleSheet(filledStyle(palette.warning));
        m_pauseButton->setToolTip(kResumeToolTip);
    } else if (state == RecordingIdle) {
        m_stack->setCurrentIndex(0);
        m_tickTimer->stop();
        m_timeLabel->setText(QStringLiteral("00:00"));
        m_takeClock.reset();
        m_pauseButton->setStyleSheet(roundStyle(kRoundButtonSize));
        // Confirms just when a take has ended; setting idle while already idle shows nothing.
        if (previous == RecordingActive || previous == RecordingPaused) {
            m_confirmationLabel->show();
            m_confirmationTimer->start();
        }
    }
    update();
}

// Changes the look of the webcam button and emits nothing, so a caller can answer presenterClicked
// with it without causing a loop.
void ControlPanel::setPresenterActive(bool on)
{
    const ThemePalette palette;
    m_presenterActive = on;
    if (on) {
        m_webcamButton->setStyleSheet(filledStyle(palette.accent));
        m_webcamButton->setToolTip(QStringLiteral("Webcam ON \u2014 click to disable"));
    } else {
        m_webcamButton->setStyleSheet(plainRoundStyle());
        m_webcamButton->setToolTip(QStringLiteral("Webcam"));
    }
}

void ControlPanel::updateRecordingPill()
{
    // Any state other than paused gets the recording colours, idle included.
    styleRecordingPill(m_pill, m_dot, m_timeLabel, m_state == RecordingPaused, 12);
}

void ControlPanel::updateElapsed()
{
    // Keeps a call outside a running take from overwriting the frozen time or the "00:00" of the
    // idle state.
    if (m_state != RecordingActive)
        return;
    // Integer division drops the started second: 65900 ms gives 65, shown as "01:05".
    m_timeLabel->setText(formatTakeTime(m_takeClock.elapsedMs() / 1000));
}

void ControlPanel::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_dragging = true;
        // Kept in the panel's own coordinates: it is the spot that has to stay under the cursor
        // during the drag.
        m_pressPos = event->position().toPoint();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void ControlPanel::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragging) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    // Pressed at (20, 10) with the cursor now at (50, 10), a panel at (100, 200) goes to (130,
    // 200). After the move the cursor is over (20, 10) again, so the offsets do not add up from
    // event to event.
    QPoint topLeft = mapToParent(event->position().toPoint() - m_pressPos);
    if (QWidget *parent = parentWidget()) {
        // The lower bound is applied last and wins when the panel is larger than its parent: a 360
        // px panel in a 300 px parent gives -60, then 0, which keeps the left edge in view.
        topLeft.setX(std::max(std::min(topLeft.x(), parent->width() - width()), 0));
        topLeft.setY(std::max(std::min(topLeft.y(), parent->height() - height()), 0));
    }
    move(topLeft);
    event->accept();
}

void ControlPanel::mouseReleaseEvent(QMouseEvent *event)
{
    // Releasing any button ends the drag, not just the left one.
    m_dragging = false;
    QWidget::mouseReleaseEvent(event);
}

void ControlPanel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // Fill and outline share one path so that their corners match. The fill's alpha of 217 out of
    // 255 lets about 15 % of what lies behind show through.
    path.addRoundedRect(QRectF(rect()), 16, 16);
    painter.fillPath(path, QColor(30, 30, 30, 217));
    QPen pen(QColor(QLatin1String(ThemePalette().border)), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
    painter.strokePath(path, pen);
}

} // namespace velmarinth
