/*
 * Shows a frameless strip above other windows that times a take, displays its state and offers
 * pause, stop, camera, pen and microphone controls. startTake() resets the state, shows the strip
 * and starts two timers: one recomputes the active time from the clock less the pauses, the other
 * blinks the dot; endTake() stops both and hides the strip. The click handlers for pause and the
 * chips change the strip first and then emit the new state, while the matching setters make the
 * same change without a signal. The small widgets in stripinternal only paint or position
 * themselves from fields that the strip writes.
 */
#include "gui/RecordingStrip.h"

#include "gui/FloatingWindow.h"
#include "gui/stagekit/StageIcons.h"

#include <QCursor>
#include <QElapsedTimer>
#include <QFontInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#include <cmath>

namespace velmarinth {

namespace stripinternal {

GripDots::GripDots(QWidget *parent)
    : QWidget(parent)
{
}

// The flag just picks the dot colour in paintEvent(), so each change has to ask for a repaint.
void GripDots::enterEvent(QEnterEvent *event)
{
    hovered = true;
    update();
    QWidget::enterEvent(event);
}

void GripDots::leaveEvent(QEvent *event)
{
    hovered = false;
    update();
    QWidget::leaveEvent(event);
}

// Draws two columns and three rows of 3 pixel dots, 6 pixels apart. The block is 6 + 3 = 9 wide
// and 12 + 3 = 15 high, which is what gets subtracted to centre it; in the 21 by 31 grip it starts
// at x 6, y 8.
void GripDots::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(hovered ? "#9A9EA8" : "#6B7080"));
    for (int c = 0; c < 2; ++c) {
        for (int r = 0; r < 3; ++r)
            painter.drawEllipse(QRectF(6 * c + (width() - 9) / 2.0, 6 * r + (height() - 15) / 2.0, 3, 3));
    }
}

MicMeter::MicMeter(QWidget *parent)
    : QWidget(parent)
{
}

// Gives the fraction of full height for the bars, with muted taking priority over paused. The
// square root lifts quiet sound: level 0 gives 0.3, 0.25 gives 0.65 and 1 gives 1.0. The level
// must not be negative, which setMicLevel() ensures.
double MicMeter::scale() const
{
    if (muted)
        return 0.3;
    if (paused)
        return 0.5;
    return 0.3 + 0.7 * std::sqrt(double(level));
}

void MicMeter::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor((paused || muted) ? "#6B7080" : "#2ECC6A"));
    const double k = scale();
    // Full heights of the three bars, which stand on the bottom edge. They are 3 wide at x 0, 5
    // and 10, which fills the 13 pixel width MicChip gives the meter.
    const int bases[3] = {6, 11, 8};
    for (int i = 0; i < 3; ++i) {
        const double h = k * bases[i];
        painter.drawRoundedRect(QRectF(5 * i, height() - h, 3, h), 1.5, 1.5);
    }
}

MicChip::MicChip(QWidget *parent)
    : QPushButton(parent)
{
    meter = new MicMeter(this);
    meter->setFixedSize(13, 14);
    // Lets clicks on the bars reach the button beneath, so the whole chip toggles.
    meter->setAttribute(Qt::WA_TransparentForMouseEvents);
}

void MicChip::resizeEvent(QResizeEvent *event)
{
    QPushButton::resizeEvent(event);
    // Keeps the meter 10 pixels from the right edge and centred in height. With its 13 pixels that
    // takes 23 of the 29 pixels of right padding the strip asks for, leaving a gap of 6 after the
    // text.
    meter->move(width() - meter->width() - 10, (height() - meter->height()) / 2);
}

} // namespace stripinternal

namespace {

const char *kLabelStyle = "QLabel { color: %1; background: transparent; }";

// The focus border is a pixel thicker and the padding a pixel smaller, 1 + 11 against 2 + 10, so
// the button keeps its width when focus arrives.
QString neutralButtonStyle()
{
    return QStringLiteral("QPushButton { background-color: transparent; border: 1px solid %1; border-radius: 14px; "
                          "padding: 0 11px; color: %2; font-size: 12px; font-weight: 600; }QPushButton:hover { "
                          "background-color: %3; }QPushButton:focus { border: 2px solid %4; padding: 0 10px; }")
        .arg(QStringLiteral("#2A2C34"), QStringLiteral("#F4F5F8"), QStringLiteral("#232732"), QStringLiteral("#7C6CF5"));
}

QString accentButtonStyle()
{
    return QStringLiteral("QPushButton { background-color: %1; border: 1px solid %2; border-radius: 14px; padding: 0 "
                          "11px; color: %3; font-size: 12px; font-weight: 600; }QPushButton:hover { background-color: "
                          "%4; }QPushButton:focus { border: 2px solid %2; padding: 0 10px; }")
        .arg(QStringLiteral("rgba(124,108,245,0.18)"), QStringLiteral("#7C6CF5"), QStringLiteral("#F4F5F8"),
             QStringLiteral("rgba(124,108,245,0.26)"));
}

// The first arg() call fills %1 to %7 and leaves %8 and %9, which the two single calls then fill
// in number order. For a padding of 29 that gives 29 normally and 28 with the thicker focus
// border.
QString chipStyle(int rightPadding)
{
    return QStringLiteral(
               "QPushButton { background-color: transparent; border: 1px solid %1; border-radius: 14px; padding: 0 %8px "
               "0 10px; color: %2; font-size: 12px; font-weight: 600; }QPushButton:hover { background-color: %3; "
               "}QPushButton:focus { border: 2px solid %4; padding: 0 %9px 0 9px; }QPushButton:disabled { color: "
               "#6B7080; }QPushButton[chipOn=\"true\"] { background-color: %5; border-color: %4; color: %6; "
               "}QPushButton[chipOn=\"true\"]:hover { background-color: %7; }")
        .arg(QStringLiteral("#2A2C34"), QStringLiteral("#9A9EA8"), QStringLiteral("#232732"), QStringLiteral("#7C6CF5"),
             QStringLiteral("rgba(124,108,245,0.18)"), QStringLiteral("#F4F5F8"), QStringLiteral("rgba(124,108,245,0.26)"))
        .arg(rightPadding)
        .arg(rightPadding - 1);
}

void setLabelColour(QLabel *label, const char *colour)
{
    label->setStyleSheet(QString::fromLatin1(kLabelStyle).arg(QLatin1String(colour)));
}

// Milliseconds since the first call, not a time of day, so only differences between two readings
// mean anything.
qint64 monotonicMs()
{
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

} // namespace

RecordingStrip::RecordingStrip(QWidget *parent)
    : QWidget(parent)
    , m_now(&monotonicMs)
{
    // A tool window that floats above others and is shown without activation, so keyboard focus
    // stays with the program being recorded. The translucent background lets the corners outside
    // the painted pill show through.
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setCursor(Qt::OpenHandCursor);
    setAccessibleName(tr("Recording controls"));
    buildUi();
    hide();
    m_tickTimer = new QTimer(this);
    // Polls four times a second so that a new second shows up soon after it begins. refreshTime()
    // does nothing more when the shown second hasn't changed.
    m_tickTimer->setInterval(250);
    connect(m_tickTimer, &QTimer::timeout, this, &RecordingStrip::refreshTime);
    m_blinkTimer = new QTimer(this);
    m_blinkTimer->setInterval(1000);
    connect(m_blinkTimer, &QTimer::timeout, this, &RecordingStrip::onBlinkTimer);
}

QWidget *RecordingStrip::grip() const
{
    return m_grip;
}

// An empty function brings back the built-in clock. Set the source before startTake(): the start
// reading is kept from whichever source was in use then, and mixing two clocks gives a meaningless
// difference.
void RecordingStrip::setTimeSource(std::function<qint64()> nowMs)
{
    m_now = nowMs ? std::move(nowMs) : std::function<qint64()>(&monotonicMs);
}

// Raw milliseconds since the take began, with pauses still included; 0 when no take is running.
qint64 RecordingStrip::clockElapsed() const
{
    return m_clockStarted ? m_now() - m_clockStart : 0;
}

// Hours appear only from 3600 seconds on: 75 gives 01:15, 3599 gives 59:59 and 3725 gives
// 01:02:05. Expects a count that is not negative.
QString RecordingStrip::formatTakeTime(int s)
{
    const auto two = [](int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); };
    if (s < 3600)
        return QStringLiteral("%1:%2").arg(two(s % 3600 / 60), two(s % 60));
    return QStringLiteral("%1:%2:%3").arg(two(s / 3600), two(s % 3600 / 60), two(s % 60));
}

QString RecordingStrip::timeText() const
{
    return m_timeLabel->text();
}

QString RecordingStrip::statusText() const
{
    return m_statusLabel->text();
}

QIcon RecordingStrip::icon(const QString &name, int size, const QColor &color) const
{
    // A pixmap that could not be produced becomes an empty icon, so the button shows its text
    // alone.
    const QPixmap pixmap = stageIcon(name, size, devicePixelRatioF(), color);
    return pixmap.isNull() ? QIcon() : QIcon(pixmap);
}

QFrame *RecordingStrip::makeDivider()
{
    auto *divider = new QFrame(this);
    divider->setFixedSize(1, 20);
    divider->setFrameShape(QFrame::NoFrame);
    divider->setStyleSheet(QStringLiteral("QFrame { background-color: %1; border: none; }").arg(QLatin1String("#2A2C34")));
    return divider;
}

// Each chip is assigned before its setter runs, because the setters fill in the text, icon and
// tooltip of the chip they find.
void RecordingStrip::buildUi()
{
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(5, 6, 8, 6);
    outer->setSpacing(6);
    // Ties the strip's size to its contents. Changing Pause to Resume, or reaching an hour-long
    // time, resizes the window itself, and resizeEvent() then renews the mask.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    m_grip = new stripinternal::GripDots(this);
    m_grip->setFixedSize(21, 31);
    m_grip->setCursor(Qt::OpenHandCursor);
    m_grip->setToolTip(tr("Drag to move the recording controls anywhere on the screen."));
    m_grip->setAccessibleName(tr("Move the recording controls"));
    outer->addWidget(m_grip, 0, Qt::AlignVCenter);

    auto *inner = new QHBoxLayout;
    inner->setContentsMargins(3, 0, 6, 0);
    inner->setSpacing(7);
    m_dot = new QLabel(this);
    m_dot->setFixedSize(8, 8);
    inner->addWidget(m_dot, 0, Qt::AlignVCenter);
    m_statusLabel = new QLabel(tr("REC"), this);
    QFont statusFont = m_statusLabel->font();
    statusFont.setPixelSize(11);
    statusFont.setWeight(QFont::Weight(700));
    statusFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.8);
    m_statusLabel->setFont(statusFont);
    setLabelColour(m_statusLabel, "#F0414B");
    inner->addWidget(m_statusLabel, 0, Qt::AlignVCenter);
    m_timeLabel = new QLabel(QStringLiteral("00:00"), this);
    QFont timeFont(QStringLiteral("SF Mono"));
    // Falls back to Menlo when the first family isn't installed. The hint, size and weight come
    // afterwards so that they apply to whichever font was chosen.
    if (!QFontInfo(timeFont).exactMatch())
        timeFont = QFont(QStringLiteral("Menlo"));
    timeFont.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    timeFont.setPixelSize(13);
    timeFont.setWeight(QFont::Weight(600));
    m_timeLabel->setFont(timeFont);
    m_timeLabel->setMinimumWidth(44);
    m_timeLabel->setAlignment(Qt::AlignCenter);
    setLabelColour(m_timeLabel, "#F4F5F8");
    inner->addWidget(m_timeLabel, 0, Qt::AlignVCenter);
    outer->addLayout(inner);

    outer->addWidget(makeDivider(), 0, Qt::AlignVCenter);

    m_pauseButton = new QPushButton(tr("Pause"), this);
    m_pauseButton->setCursor(Qt::PointingHandCursor);
    m_pauseButton->setFixedHeight(28);
    // Reachable with the Tab key, but a mouse click doesn't move focus here. The other buttons
    // follow the same policy.
    m_pauseButton->setFocusPolicy(Qt::TabFocus);
    m_pauseButton->setIconSize(QSize(14, 14));
    m_pauseButton->setIcon(icon(QStringLiteral("pause"), 14, QColor("#9A9EA8")));
    m_pauseButton->setStyleSheet(neutralButtonStyle());
    m_pauseButton->setToolTip(tr("Pause the recording. The timer and audio hold until you resume."));
    m_pauseButton->setAccessibleName(tr("Pause recording"));
    connect(m_pauseButton, &QPushButton::clicked, this, &RecordingStrip::onPauseClicked);
    outer->addWidget(m_pauseButton, 0, Qt::AlignVCenter);

    m_stopButton = new QPushButton(tr("Stop"), this);
    m_stopButton->setCursor(Qt::PointingHandCursor);
    m_stopButton->setFixedHeight(32);
    m_stopButton->setFocusPolicy(Qt::TabFocus);
    m_stopButton->setIconSize(QSize(11, 11));
    m_stopButton->setIcon(icon(QStringLiteral("stop"), 11, QColor("#FFFFFF")));
    m_stopButton->setStyleSheet(
        QStringLiteral("QPushButton { background-color: %1; color: #FFFFFF; border: none; border-radius: 16px; padding: 0 "
                       "13px; font-size: 12px; font-weight: 700; }QPushButton:hover { background-color: %2; "
                       "}QPushButton:pressed { background-color: %1; }QPushButton:focus { border: 2px solid %3; "
                       "padding: 0 12px; }")
            .arg(QStringLiteral("#F0414B"), QStringLiteral("#FF525C"), QStringLiteral("#7C6CF5")));
    m_stopButton->setToolTip(tr("Stop the recording and open the session."));
    m_stopButton->setAccessibleName(tr("Stop recording"));
    // Stopping has no state of its own here: the signal goes straight out, and the strip stays up
    // with its timers running until endTake() is called.
    connect(m_stopButton, &QPushButton::clicked, this, &RecordingStrip::stopPressed);
    outer->addWidget(m_stopButton, 0, Qt::AlignVCenter);

    outer->addWidget(makeDivider(), 0, Qt::AlignVCenter);

    // The chipOn property, not the checked state, selects the lit rules in chipStyle();
    // setChipOn() keeps it current.
    const auto makeChip = [this](const QString &text, int padding) {
        auto *chip = new QPushButton(text, this);
        chip->setCursor(Qt::PointingHandCursor);
        chip->setFixedHeight(28);
        chip->setFocusPolicy(Qt::TabFocus);
        chip->setCheckable(true);
        chip->setIconSize(QSize(14, 14));
        chip->setStyleSheet(chipStyle(padding));
        chip->setProperty("chipOn", false);
        return chip;
    };
    m_cameraChip = makeChip(tr("Cam \u00b7 Off"), 10);
    outer->addWidget(m_cameraChip, 0, Qt::AlignVCenter);
    setCameraOn(false);
    // The strip's own flag decides the new state, and setCameraOn() then sets the button's check
    // to match. The signal comes last, so a listener already sees the strip updated.
    connect(m_cameraChip, &QPushButton::clicked, this, [this] {
        setCameraOn(!m_cameraOn);
        emit cameraToggled(m_cameraOn);
    });
    m_penChip = makeChip(tr("Pen \u00b7 Off"), 10);
    outer->addWidget(m_penChip, 0, Qt::AlignVCenter);
    setPenOn(false);
    connect(m_penChip, &QPushButton::clicked, this, [this] {
        setPenOn(!m_penOn);
        emit annotateToggled(m_penOn);
    });

    outer->addWidget(makeDivider(), 0, Qt::AlignVCenter);

    m_micChip = new stripinternal::MicChip(this);
    m_micChip->setCursor(Qt::PointingHandCursor);
    m_micChip->setFixedHeight(28);
    m_micChip->setFocusPolicy(Qt::TabFocus);
    m_micChip->setCheckable(true);
    m_micChip->setIconSize(QSize(14, 14));
    m_micChip->setStyleSheet(chipStyle(29));
    m_micChip->setProperty("chipOn", false);
    outer->addWidget(m_micChip, 0, Qt::AlignVCenter);
    // Whether the microphone is wanted and whether it is available are kept apart. These lines end
    // with wanted true and available false, so the chip is disabled and reads Off until
    // setMicAvailable(true) makes it live.
    setMicOn(true);
    m_micAvailable = false;
    m_micUnavailableTip.clear();
    m_micChip->setEnabled(false);
    setMicOn(m_micOn);
    connect(m_micChip, &QPushButton::clicked, this, [this] {
        setMicOn(!m_micOn);
        emit micToggled(m_micOn);
    });
    setDotLit(true);
}

// Resets state left by the previous take before the strip is shown. The clock starts at this call,
// so time spent in the rest of the method counts towards the take.
void RecordingStrip::startTake(bool cameraOn)
{
    // The label is set to zero directly further down, so no tick is emitted for second 0; the
    // first one normally carries 1.
    m_shownSeconds = 0;
    m_paused = false;
    m_pauses.clear();
    m_clockStart = m_now();
    m_clockStarted = true;
    // The pen starts off in each take, while the camera follows the caller's choice. Neither call
    // emits a signal, so the caller has to bring the real pen and bubble into line itself.
    setPenOn(false);
    setCameraOn(cameraOn);
    m_micOn = true;
    // Availability doesn't carry over between takes. setMicAvailable() must be called after
    // startTake(), since an earlier call would be wiped here.
    m_micAvailable = false;
    m_micUnavailableTip.clear();
    m_micChip->setEnabled(false);
    setMicOn(true);
    m_timeLabel->setText(formatTakeTime(0));
    refreshPauseLook();
    setDotLit(true);
    // Placing comes first because it settles the size that the mask is cut from. The mask is
    // applied by hand since resizeEvent() skips it while the strip is hidden.
    placeTopCentre();
    applyShapeMask(this, roundedRegion(rect(), height() / 2.0));
    showFloatingWindow(this, true, false);
    m_tickTimer->start();
    m_blinkTimer->start();
}

// Leaves the pause state and the last shown time as they are; startTake() clears them for the next
// take.
void RecordingStrip::endTake()
{
    m_clockStarted = false;
    m_tickTimer->stop();
    m_blinkTimer->stop();
    hide();
}

void RecordingStrip::placeTopCentre()
{
    // The width is needed for centring, so the size is brought up to date first.
    adjustSize();
    QScreen *screen = this->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    // The available area leaves out space the system reserves, such as a menu bar. For an area of
    // x 0 to 1439 and a strip 500 wide, the centre is 719 and the left edge lands at 469.
    const QRect area = screen->availableGeometry();
    move(area.center().x() - width() / 2, area.top() + 16);
}

void RecordingStrip::moveToTopCentre()
{
    placeTopCentre();
}

// Follows a pause decided elsewhere, without emitting pauseToggled. The early return keeps a
// repeated call from opening or closing the same pause twice.
void RecordingStrip::setPaused(bool paused)
{
    if (paused == m_paused)
        return;
    m_paused = paused;
    if (clockValid()) {
        // Pause marks are raw clock readings with earlier pauses included, the same scale
        // refreshTime() uses when it subtracts them.
        const qint64 t = clockElapsed();
        if (paused)
            m_pauses.beginPause(t);
        else
            m_pauses.endPause(t);
    }
    refreshPauseLook();
    update();
}

// Flips the state and records the pause before emitting. If a listener answers by calling
// setPaused() with the same value, that call returns at once.
void RecordingStrip::onPauseClicked()
{
    m_paused = !m_paused;
    if (clockValid()) {
        const qint64 t = clockElapsed();
        if (m_paused)
            m_pauses.beginPause(t);
        else
            m_pauses.endPause(t);
    }
    refreshPauseLook();
    update();
    emit pauseToggled(m_paused);
}

void RecordingStrip::refreshTime()
{
    // Leaves the time frozen on screen for as long as the pause lasts.
    if (m_paused)
        return;
    qint64 active = 0;
    if (clockValid()) {
        const qint64 e = clockElapsed();
        // With one pause from 10000 to 14000 ms, a reading of 15500 has 4000 paused, leaving 11500
        // ms, which shows as 11 seconds.
        active = e - m_pauses.pausedBefore(e);
    }
    const int seconds = int(active / 1000);
    // Keeps tick to one emission per change of the shown second, although this runs four times a
    // second. A stalled GUI thread can make the number jump, so a listener shouldn't count ticks.
    if (seconds == m_shownSeconds)
        return;
    m_shownSeconds = seconds;
    m_timeLabel->setText(formatTakeTime(seconds));
    emit tick(seconds);
}

void RecordingStrip::onBlinkTimer()
{
    if (!m_paused)
        setDotLit(!m_dotLit);
}

// Sets each label, colour, icon and tooltip that depends on m_paused, so m_paused must be updated
// first. Both branches have to cover the same items, or something from the other state would stay
// on screen.
void RecordingStrip::refreshPauseLook()
{
    if (m_paused) {
        m_statusLabel->setText(tr("PAUSED"));
        setLabelColour(m_statusLabel, "#F5A623");
        setLabelColour(m_timeLabel, "#9A9EA8");
        m_pauseButton->setText(tr("Resume"));
        m_pauseButton->setIcon(icon(QStringLiteral("play"), 14, QColor("#C9C2FF")));
        m_pauseButton->setStyleSheet(accentButtonStyle());
        m_pauseButton->setToolTip(tr("Resume the recording. It picks up the same take."));
        m_pauseButton->setAccessibleName(tr("Resume recording"));
    } else {
        m_statusLabel->setText(tr("REC"));
        setLabelColour(m_statusLabel, "#F0414B");
        setLabelColour(m_timeLabel, "#F4F5F8");
        m_pauseButton->setText(tr("Pause"));
        m_pauseButton->setIcon(icon(QStringLiteral("pause"), 14, QColor("#9A9EA8")));
        m_pauseButton->setStyleSheet(neutralButtonStyle());
        m_pauseButton->setToolTip(tr("Pause the recording. The timer and audio hold until you resume."));
        m_pauseButton->setAccessibleName(tr("Pause recording"));
    }
    // The meter's fields are written directly and don't trigger a repaint, hence the explicit
    // update(), made only on a change.
    if (m_micChip->meter->paused != m_paused) {
        m_micChip->meter->paused = m_paused;
        m_micChip->meter->update();
    }
    setDotLit(true);
}

// The paused colour wins over lit, so the dot stays steady during a pause. refreshPauseLook()
// finishes with this call to switch the colour at once instead of at the next blink.
void RecordingStrip::setDotLit(bool lit)
{
    m_dotLit = lit;
    const char *colour = m_paused ? "#F5A623" : (lit ? "#F0414B" : "rgba(229,72,77,0.35)");
    m_dot->setStyleSheet(QStringLiteral("QLabel { background-color: %1; border-radius: 4px; }").arg(QLatin1String(colour)));
}

// Qt doesn't look at property selectors again when a property changes, so the style is taken off
// and put back to make the chipOn rules apply.
void RecordingStrip::setChipOn(QWidget *chip, bool on)
{
    chip->setProperty("chipOn", on);
    chip->style()->unpolish(chip);
    chip->style()->polish(chip);
}

// Records the state and redraws the chip to match without emitting cameraToggled, so the click
// handler and startTake() can both use it.
void RecordingStrip::setCameraOn(bool on)
{
    m_cameraOn = on;
    if (!m_cameraChip)
        return;
    m_cameraChip->setChecked(on);
    m_cameraChip->setText(on ? tr("Cam \u00b7 On") : tr("Cam \u00b7 Off"));
    m_cameraChip->setIcon(icon(QStringLiteral("camera"), 14, QColor(on ? "#F4F5F8" : "#9A9EA8")));
    m_cameraChip->setToolTip(on ? tr("The camera bubble is on. Click to hide it.")
                                : tr("The camera bubble is off. Click to show it."));
    m_cameraChip->setAccessibleName(on ? tr("Camera bubble on") : tr("Camera bubble off"));
    setChipOn(m_cameraChip, on);
}

void RecordingStrip::setPenOn(bool on)
{
    m_penOn = on;
    if (!m_penChip)
        return;
    m_penChip->setChecked(on);
    m_penChip->setText(on ? tr("Pen \u00b7 On") : tr("Pen \u00b7 Off"));
    m_penChip->setIcon(icon(QStringLiteral("pen"), 14, QColor(on ? "#F4F5F8" : "#9A9EA8")));
    m_penChip->setToolTip(on ? tr("The pen is on \u2014 strokes are recorded into the take. Press Escape or click here "
                                  "to exit.")
                             : tr("Draw over the screen \u2014 strokes are recorded into the take."));
    m_penChip->setAccessibleName(on ? tr("Pen on") : tr("Pen off"));
    setChipOn(m_penChip, on);
}

// Stores what the user wants, then shows one of three looks: live when wanted and available, muted
// when available but not wanted, and unavailable otherwise. The wish outlives unavailability, so a
// microphone that becomes available later goes live without another click.
void RecordingStrip::setMicOn(bool on)
{
    m_micOn = on;
    if (!m_micChip)
        return;
    const bool live = m_micOn && m_micAvailable;
    m_micChip->setChecked(live);
    m_micChip->setText(live ? tr("Mic \u00b7 On") : tr("Mic \u00b7 Off"));
    const QColor colour(live ? "#F4F5F8" : (m_micAvailable ? "#9A9EA8" : "#6B7080"));
    QPixmap pixmap = stageIcon(QStringLiteral("mic"), 14, devicePixelRatioF(), colour);
    // The off look is the same symbol with a diagonal line in the same colour drawn over it. An
    // empty pixmap is skipped because nothing can be painted on it.
    if (!live && !pixmap.isNull()) {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(2, 2), QPointF(12, 12));
    }
    m_micChip->setIcon(pixmap.isNull() ? QIcon() : QIcon(pixmap));
    if (m_micChip->meter->muted != !live) {
        m_micChip->meter->muted = !live;
        // Clears the last level so that the bars start from rest after unmuting and not from an
        // old reading.
        m_micChip->meter->level = 0;
        m_micChip->meter->update();
    }
    if (!m_micAvailable) {
        // A reason given through setMicAvailable() replaces the general explanation; an empty one
        // falls back to it.
        m_micChip->setToolTip(m_micUnavailableTip.isEmpty()
                                  ? tr("This recording isn\u2019t using your microphone. Turn on Microphone before you "
                                       "record to include your voice.")
                                  : m_micUnavailableTip);
        m_micChip->setAccessibleName(tr("Microphone not recording"));
    } else if (live) {
        m_micChip->setToolTip(tr("Your microphone is on. Click to mute it \u2014 the recording carries on, silent until "
                                 "you unmute."));
        m_micChip->setAccessibleName(tr("Microphone on"));
    } else {
        m_micChip->setToolTip(
            tr("Your microphone is muted, so this part of the recording is silent. Click to unmute."));
        m_micChip->setAccessibleName(tr("Microphone muted"));
    }
    setChipOn(m_micChip, live);
}

// Passing the current wish back to setMicOn() redraws the chip for the new availability and leaves
// the wish itself unchanged. No signal is emitted.
void RecordingStrip::setMicAvailable(bool available, const QString &unavailableTip)
{
    m_micAvailable = available;
    m_micUnavailableTip = unavailableTip;
    if (m_micChip)
        m_micChip->setEnabled(available);
    setMicOn(m_micOn);
}

void RecordingStrip::setMicLevel(float level)
{
    // Readings that arrive while the microphone is unavailable, muted or paused are dropped, so
    // the bars hold still in those states.
    if (!m_micChip || !m_micAvailable || !m_micOn)
        return;
    stripinternal::MicMeter *meter = m_micChip->meter;
    if (meter->paused || meter->muted)
        return;
    // NaN becomes 0 and the rest is limited to 0 to 1, so 1.7 counts as 1 and -0.2 as 0.
    // MicMeter::scale() takes the square root and relies on this.
    meter->level = std::isnan(level) ? 0.0f : qBound(0.0f, level, 1.0f);
    meter->update();
}

void RecordingStrip::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        bool onButton = false;
        // Walks up from the innermost child because that may sit inside a button, as the meter
        // does in the mic chip. A press over a button never starts a drag; labels, dividers, the
        // grip and bare background do.
        for (QWidget *w = childAt(event->position().toPoint()); w && w != this; w = w->parentWidget()) {
            if (qobject_cast<QPushButton *>(w)) {
                onButton = true;
                break;
            }
        }
        if (!onButton) {
            m_dragging = true;
            // The grabbed point within the strip, passed along with the global cursor position on
            // each move of the drag.
            m_dragOffset = event->position().toPoint();
            setCursor(Qt::ClosedHandCursor);
        }
    }
    QWidget::mousePressEvent(event);
}

void RecordingStrip::mouseMoveEvent(QMouseEvent *event)
{
    if (m_dragging) {
        dragWindowTo(this, event->globalPosition().toPoint(), m_dragOffset);
    }
    QWidget::mouseMoveEvent(event);
}

void RecordingStrip::mouseReleaseEvent(QMouseEvent *event)
{
    // Releasing whichever mouse button ends the drag, and the open hand comes back even if no drag
    // was under way.
    m_dragging = false;
    setCursor(Qt::OpenHandCursor);
    QWidget::mouseReleaseEvent(event);
}

void RecordingStrip::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // Renews the rounded mask when the contents change the strip's size during a take. While it is
    // hidden, startTake() takes care of the mask.
    if (isVisible())
        applyShapeMask(this, roundedRegion(rect(), height() / 2.0));
}

void RecordingStrip::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const qreal radius = height() / 2.0;
    // Inset by half a pixel so that the one pixel outline falls on whole pixels inside the window.
    // A radius of half the height makes both ends full half circles, matching the mask's radius.
    path.addRoundedRect(QRectF(0.5, 0.5, width() - 1, height() - 1), radius, radius);
    painter.fillPath(path, QColor(14, 15, 19, 240));
    painter.setPen(QPen(QColor("#2A2C34"), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

} // namespace velmarinth
