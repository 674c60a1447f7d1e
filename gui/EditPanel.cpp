/*
 * Builds a bar whose values live in two places: the trim range, clip length and source size in
 * plain fields, the two volumes in the popover's sliders. The owner feeds the fields through
 * setDuration() and setTrim(), which keep the end of the range within the clip. Muting means both
 * sliders at 0, with their old positions kept aside for unmuting. An export click runs onExport(),
 * which turns fields and sliders into an EditSpec and sends it out as a signal. Set the length
 * before the range, because setTrim() measures the end against it.
 */
#include "gui/EditPanel.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

// Needed ahead of the clamps below: every comparison with NaN is false, so std::max(NaN, 0.0)
// would hand the NaN on, and it would then slip through the range checks.
double finiteOr0(double v)
{
    return std::isfinite(v) ? v : 0.0;
}

} // namespace

EditPanel::EditPanel(QWidget *parent) : QFrame(parent)
{
    // Registered under the same qualified name that the exportRequested signal spells out, so the
    // type can also travel through queued connections.
    qRegisterMetaType<velmarinth::EditSpec>("velmarinth::EditSpec");
    setObjectName(QStringLiteral("editPanel"));
    setFrameShape(QFrame::NoFrame);
    setMinimumHeight(52);
    setMaximumHeight(52);
    // Qt style sheets write the "::" of a namespaced class as "--"; with the plain class name the
    // rule would not match this widget.
    setStyleSheet(QStringLiteral("velmarinth--EditPanel { background-color: %1; border-top: 1px solid %2; }")
                      .arg(QStringLiteral("#1a1a1e"), QStringLiteral("#27272a")));

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 8);
    layout->setSpacing(10);
    auto *caption = new QLabel(tr("Edit"), this);
    caption->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 12px; font-weight: 600; letter-spacing: "
                                          "0.6px; text-transform: uppercase; background: transparent; border: none; }")
                               .arg(QStringLiteral("#71717a")));
    layout->addWidget(caption);
    auto *separator = new QFrame(this);
    separator->setFrameShape(QFrame::VLine);
    separator->setFixedSize(1, 20);
    separator->setStyleSheet(QStringLiteral("background: %1;").arg(QStringLiteral("#27272a")));
    layout->addWidget(separator);

    m_audioBtn = new QPushButton(tr("Audio"), this);
    m_audioBtn->setObjectName(QStringLiteral("audioBtn"));
    m_audioBtn->setFixedHeight(30);
    m_audioBtn->setMinimumWidth(64);
    m_audioBtn->setCursor(Qt::PointingHandCursor);
    m_audioBtn->setToolTip(tr("System / mic volume + mute"));
    m_audioBtn->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; padding: "
                       "4px 14px; font-size: 13px; } QPushButton:hover { background: %4; border-color: %5; } "
                       "QPushButton:checked { background: %5; color: #FFFFFF; border-color: %5; }")
            .arg(QStringLiteral("#242428"), QStringLiteral("#FFFFFF"), QStringLiteral("#27272a"),
                 QStringLiteral("#2c2c32"), QStringLiteral("#6C63FF")));
    connect(m_audioBtn, &QPushButton::clicked, this, &EditPanel::showAudioMenu);
    layout->addWidget(m_audioBtn);
    // The stretch takes up the spare width, which keeps Reset and the export buttons at the right
    // edge.
    layout->addStretch();

    m_resetBtn = new QPushButton(tr("Reset"), this);
    m_resetBtn->setObjectName(QStringLiteral("resetBtn"));
    m_resetBtn->setFlat(true);
    m_resetBtn->setCursor(Qt::PointingHandCursor);
    m_resetBtn->setToolTip(tr("Reset all edits"));
    m_resetBtn->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-size: 13px; background: transparent; "
                                             "border: none; padding: 4px 8px; } QPushButton:hover { color: %2; }")
                                  .arg(QStringLiteral("#71717a"), QStringLiteral("#FFFFFF")));
    // The values go back first and the signal follows, so a directly connected slot already reads
    // the reset state. Calling resetEdits() from code emits nothing; resetRequested stands for the
    // user's click alone.
    connect(m_resetBtn, &QPushButton::clicked, this, [this] {
        resetEdits();
        emit resetRequested();
    });
    layout->addWidget(m_resetBtn);

    m_exportBtn = new QPushButton(tr("⬇ Export video"), this);
    m_exportBtn->setObjectName(QStringLiteral("exportBtn"));
    m_exportBtn->setMinimumWidth(140);
    m_exportBtn->setFixedHeight(30);
    m_exportBtn->setCursor(Qt::PointingHandCursor);
    m_exportBtn->setToolTip(tr("Export the edited video (trim · crop · audio) to an MP4 file"));
    m_exportBtn->setStyleSheet(
        QStringLiteral("QPushButton { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 %1, stop:1 %2); "
                       "color: #FFFFFF; border: none; border-radius: 6px; padding: 4px 18px; font-weight: 600; "
                       "font-size: 14px; } QPushButton:hover { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, "
                       "stop:0 %2, stop:1 %1); } QPushButton:disabled { background: %3; color: %4; }")
            .arg(QStringLiteral("#6C63FF"), QStringLiteral("#7B73FF"), QStringLiteral("#242428"),
                 QStringLiteral("#71717a")));
    connect(m_exportBtn, &QPushButton::clicked, this, &EditPanel::onExport);
    layout->addWidget(m_exportBtn);

    m_gifBtn = new QPushButton(tr("⬇ GIF"), this);
    m_gifBtn->setObjectName(QStringLiteral("gifBtn"));
    m_gifBtn->setFixedHeight(30);
    m_gifBtn->setEnabled(false);
    m_gifBtn->setToolTip(tr("Export an animated GIF — coming soon."));
    m_gifBtn->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; "
                                           "border-radius: 6px; padding: 4px 14px; font-weight: 600; font-size: 13px; "
                                           "} QPushButton:disabled { color: %3; border-color: %2; }")
                                .arg(QStringLiteral("#FFFFFF"), QStringLiteral("#27272a"), QStringLiteral("#71717a")));
    layout->addWidget(m_gifBtn);

    // The audio popover.
    m_popover = new QFrame(this, Qt::Popup);
    m_popover->setObjectName(QStringLiteral("audioPopover"));
    // The selector names the object because QLabel is itself a QFrame: a bare QFrame rule would
    // draw the border round the labels in the popover too.
    m_popover->setStyleSheet(QStringLiteral("QFrame#audioPopover { background: %1; border: 1px solid %2; "
                                            "border-radius: 8px; }")
                                 .arg(QStringLiteral("#242428"), QStringLiteral("#27272a")));
    m_popover->hide();
    auto *pop = new QVBoxLayout(m_popover);
    pop->setContentsMargins(14, 12, 14, 12);
    pop->setSpacing(10);
    // Builds one volume row and hands its slider and percentage label back through the two
    // pointers. The slider counts in percent from 0 to 200, which onExport() divides by 100, so
    // the loudest setting is a gain of 2.0. Both start at 100; the label gets its first text by
    // hand because the slider is set before the two are connected.
    auto addRow = [&](const QString &text, QSlider **slider, QLabel **value, const QString &name) {
        auto *row = new QHBoxLayout;
        row->setSpacing(10);
        auto *label = new QLabel(text, m_popover);
        label->setStyleSheet(QStringLiteral("color: %1; font-size: 13px;").arg(QStringLiteral("#a1a1aa")));
        label->setFixedWidth(48);
        row->addWidget(label);
        *slider = new QSlider(Qt::Horizontal, m_popover);
        (*slider)->setObjectName(name);
        (*slider)->setRange(0, 200);
        (*slider)->setValue(100);
        (*slider)->setFixedSize(160, 18);
        (*slider)->setStyleSheet(
            QStringLiteral("QSlider::groove:horizontal { background: %1; height: 4px; border-radius: 2px; } "
                           "QSlider::handle:horizontal { background: %2; width: 12px; margin: -4px 0; border-radius: "
                           "6px; } QSlider::sub-page:horizontal { background: %2; border-radius: 2px; }")
                .arg(QStringLiteral("#2c2c32"), QStringLiteral("#6C63FF")));
        row->addWidget(*slider);
        *value = new QLabel(QStringLiteral("100%"), m_popover);
        (*value)->setObjectName(name + QStringLiteral("Value"));
        (*value)->setStyleSheet(
            QStringLiteral("color: %1; font-size: 13px; font-weight: 600;").arg(QStringLiteral("#FFFFFF")));
        (*value)->setFixedWidth(44);
        row->addWidget(*value);
        // The connection outlives this call, so its lambda takes a copy of the label pointer; a
        // reference to the parameter would dangle once the row is built.
        QLabel *valueLabel = *value;
        // The label is the connection's context object, so the link ends with the label. Mute and
        // reset move the sliders by setValue() and get their percentages updated through here as
        // well.
        connect(*slider, &QSlider::valueChanged, valueLabel,
                [valueLabel](int v) { valueLabel->setText(QStringLiteral("%1%").arg(v)); });
        pop->addLayout(row);
    };
    addRow(tr("System"), &m_systemSlider, &m_systemValue, QStringLiteral("systemSlider"));
    addRow(tr("Mic"), &m_micSlider, &m_micValue, QStringLiteral("micSlider"));
    m_muteBtn = new QPushButton(tr("🔊 Mute"), m_popover);
    m_muteBtn->setObjectName(QStringLiteral("muteBtn"));
    m_muteBtn->setFixedHeight(28);
    m_muteBtn->setCursor(Qt::PointingHandCursor);
    m_muteBtn->setStyleSheet(
        QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; padding: "
                       "4px 12px; font-size: 13px; } QPushButton:hover { background: %4; border-color: %5; }")
            .arg(QStringLiteral("#242428"), QStringLiteral("#FFFFFF"), QStringLiteral("#27272a"),
                 QStringLiteral("#2c2c32"), QStringLiteral("#6C63FF")));
    connect(m_muteBtn, &QPushButton::clicked, this, &EditPanel::toggleMute);
    pop->addWidget(m_muteBtn);
}

void EditPanel::setDuration(double seconds)
{
    // A range that ran to the end of the clip (the reset before a take's
    // length is known leaves it at 0) runs to the end of the new length;
    // kept as it was it would cut the next take short, to nothing.
    const bool toTheEnd = m_trimOut < 0 || m_trimOut >= m_duration;
    // Only now may the old length be overwritten: the test above compares the range with the
    // length it was set for.
    m_duration = std::max(finiteOr0(seconds), 0.0);
    // With a trim of 2 to 10 s in a 30 s clip, a new length of 20 leaves the range alone, while a
    // new length of 5 pulls the end in to 5.
    if (toTheEnd || m_trimOut > m_duration)
        m_trimOut = m_duration;
    // Same trim of 2 to 10 s, new length 1: the end becomes 1, which lies before the start, so the
    // start falls back to 0 and the range covers the whole clip.
    if (m_trimIn < 0 || m_trimOut < m_trimIn)
        m_trimIn = 0;
}

// An end of 0 or less, or one past the clip, means the end of the clip. While the length is still
// 0 each positive end counts as past it, so setTrim(2, 10) stores an end of 0, and a later
// setDuration(30) stretches that to 30.
void EditPanel::setTrim(double in, double out)
{
    in = finiteOr0(in);
    out = finiteOr0(out);
    m_trimIn = in > 0 ? in : 0.0;
    m_trimOut = (out <= 0 || out > m_duration) ? m_duration : out;
}

void EditPanel::setSourceSize(int width, int height)
{
    m_sourceWidth = width;
    m_sourceHeight = height;
}

// Goes back to the whole clip at its current length. The mute state is cleared directly instead of
// through toggleMute(), which would put the saved volumes back over the 100 just set.
void EditPanel::resetEdits()
{
    m_trimIn = 0;
    m_trimOut = m_duration;
    m_systemSlider->setValue(100);
    m_micSlider->setValue(100);
    m_muted = false;
    m_savedSystemVolume = 100;
    m_savedMicVolume = 100;
    m_muteBtn->setText(tr("🔊 Mute"));
}

// Muting has no flag of its own in the export: it works by setting both sliders to 0, so
// onExport() sends gains of 0. With System at 150 and Mic at 80, the first call stores those and
// shows 0% twice, and the second restores 150 and 80.
void EditPanel::toggleMute()
{
    if (!m_muted) {
        m_savedSystemVolume = m_systemSlider->value();
        m_savedMicVolume = m_micSlider->value();
        m_systemSlider->setValue(0);
        m_micSlider->setValue(0);
        m_muteBtn->setText(tr("🔇 Unmute"));
        m_muted = true;
    } else {
        m_systemSlider->setValue(m_savedSystemVolume);
        m_micSlider->setValue(m_savedMicVolume);
        m_muteBtn->setText(tr("🔊 Mute"));
        m_muted = false;
    }
}

void EditPanel::onExport()
{
    // Emitted before anything is read, so a directly connected slot can still change the trim or
    // the volumes and have that count in this export.
    emit preExport();
    EditSpec spec;
    spec.trimIn = std::max(m_trimIn, 0.0);
    // An end within 0.05 s of the clip's end is sent as -1, the marker for no cut at the end. In a
    // 30 s clip 29.96 becomes -1, while 29.9 is sent as it is.
    spec.trimOut = m_trimOut >= m_duration - 0.05 ? -1.0 : m_trimOut;
    spec.systemVolume = m_systemSlider->value() / 100.0;
    spec.micVolume = m_micSlider->value() / 100.0;
    emit exportRequested(spec);
}

QPoint EditPanel::popoverPosition(QSize popover, QPoint buttonGlobal, QSize buttonSize, const QRect &bounds)
{
    const int w = popover.width();
    const int h = popover.height();
    // Right edges line up, then x is kept 8 pixels inside the bounds. A 300 wide popover for a 64
    // wide button at x 100 starts at -136 and is moved to 8 when the bounds begin at 0. The
    // right-hand check runs last, so it wins when the popover is too wide for both.
    int x = buttonGlobal.x() + buttonSize.width() - w;
    if (x < bounds.left() + 8)
        x = bounds.left() + 8;
    if (x + w > bounds.right() - 8)
        x = bounds.right() - (w + 8);
    int y = buttonGlobal.y() - h - 6;
    // With a popover 130 high, a button at y 500 puts it at 364. A button at y 100 would give -36,
    // so it goes below a 30 high button, at 136, and is pulled up if that runs past the bottom.
    if (y < bounds.top() + 8) {
        y = buttonGlobal.y() + buttonSize.height() + 6;
        if (h + y > bounds.bottom() - 8)
            y = bounds.bottom() - (h + 8);
    }
    return {x, y};
}

void EditPanel::showAudioMenu()
{
    m_popover->adjustSize();
    const QSize size = m_popover->sizeHint();
    const QPoint global = m_audioBtn->mapToGlobal(QPoint(0, 0));
    QScreen *screen = m_audioBtn->screen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    const QRect windowGeometry = m_audioBtn->window()->frameGeometry();
    // Limits the popover to the part of the window that is on the screen's usable area, so it
    // neither leaves the window nor slides under a task bar. A null window frame leaves the screen
    // alone as the limit.
    const QRect bounds = windowGeometry.isNull() ? available : windowGeometry.intersected(available);
    m_popover->move(popoverPosition(size, global, m_audioBtn->size(), bounds));
    m_popover->show();
    m_popover->raise();
    m_popover->activateWindow();
}

} // namespace velmarinth
