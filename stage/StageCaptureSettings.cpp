/*
 * Lays out four switch cards in a two-by-two grid and turns their toggles into the widget's
 * signals. A specific signal is emitted first, then settingChanged for listeners that don't care
 * which switch moved. The camera and the microphone are coupled: turning the camera on also turns
 * the microphone on, whether the user or setCameraEnabled did it. The switches themselves hold the
 * state, and the getters read it straight from them. The device subtitles start with generic names
 * and are filled in by the first showEvent.
 */
#include "stage/StageCaptureSettings.h"

#include "platform/camera/VideoInputs.h"
#include "platform/pulse/PulseSources.h"
#include "stage/StageSwitch.h"

#include <QAudioDevice>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMediaDevices>
#include <QShowEvent>
#include <QVBoxLayout>

#include <utility>

namespace velmarinth::stage {

Q_LOGGING_CATEGORY(lcCaptureCard, "velmarinth.stage.capture")

StageCaptureSettings::StageCaptureSettings(QWidget *parent)
    : QWidget(parent)
{
    setStyleSheet(QStringLiteral("background: transparent;"));
    m_camera = new StageSwitch(this);
    m_mic = new StageSwitch(this);
    m_systemAudio = new StageSwitch(this);
    m_smartCapture = new StageSwitch(this);
    // Set before the connections below exist, so these defaults emit nothing from this widget.
    m_mic->setChecked(true);
    m_systemAudio->setChecked(true);

    auto *grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(11);
    grid->setVerticalSpacing(11);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->addWidget(makeCard(QStringLiteral("\U0001F3A5"), tr("Camera"), tr("Default camera"), m_camera, false,
                             &m_cameraLine),
                    0, 0);
    grid->addWidget(makeCard(QStringLiteral("\U0001F399\uFE0F"), tr("Microphone"), tr("Default microphone"), m_mic,
                             false, &m_micLine),
                    0, 1);
    grid->addWidget(makeCard(QStringLiteral("\U0001F50A"), tr("System audio"), tr("App & browser sound"),
                             m_systemAudio, false),
                    1, 0);
    grid->addWidget(makeCard(QStringLiteral("\u2728"), tr("Smart Capture"), tr("Auto-zoom & polish each click"),
                             m_smartCapture, true),
                    1, 1);
    // A QLabel has no clicked signal, so these two lines are made clickable through eventFilter.
    for (QLabel *line : {m_cameraLine, m_micLine}) {
        line->setCursor(Qt::PointingHandCursor);
        line->setToolTip(tr("Change this device in Settings"));
        line->installEventFilter(this);
    }

    // The microphone goes on first, so a directly connected listener to cameraToggled already
    // reads micEnabled as true. If the microphone was off, settingChanged is emitted twice: once
    // by ensureMicOn and once at the end.
    connect(m_camera, &QAbstractButton::toggled, this, [this](bool on) {
        if (on)
            ensureMicOn();
        emit cameraToggled(on);
        emit settingChanged();
    });
    connect(m_mic, &QAbstractButton::toggled, this, [this](bool on) {
        emit micToggled(on);
        emit settingChanged();
    });
    connect(m_systemAudio, &QAbstractButton::toggled, this, [this](bool on) {
        emit systemAudioToggled(on);
        emit settingChanged();
    });
    // One switch drives two features, so both signals carry the same value and go out together.
    connect(m_smartCapture, &QAbstractButton::toggled, this, [this](bool on) {
        emit animateClicksToggled(on);
        emit snapshotOnClickToggled(on);
        emit settingChanged();
    });
}

void StageCaptureSettings::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // The devices' names are asked of Qt Multimedia and the sound server
    // when the card first shows: those queries take a moment (up to the
    // server's timeout) that building the window must not wait for, and a
    // window that never shows its console never needs them.
    if (std::exchange(m_deviceNamesAsked, true))
        return;
    // These calls block the GUI thread while they run. They happen once, so a default device
    // changed later is not picked up by showing the widget again.
    m_cameraLine->setText(defaultCameraName());
    m_micLine->setText(defaultMicrophoneName());
}

QString StageCaptureSettings::defaultCameraName()
{
    // Asked of the kernel, not of Qt Multimedia: its camera list brings up
    // GStreamer's device monitor and every sound provider with it, for a name.
    const QString name = platform::camera::defaultVideoInputName();
    return name.isEmpty() ? tr("Default camera") : name;
}

// Asks in order: the sound server's default source, Qt's entry with the same id, the server's own
// description, then Qt's default input. A source that is no microphone ends the search at the
// generic name, since going on to Qt's default could name a device the server does not use.
QString StageCaptureSettings::defaultMicrophoneName()
{
    // Qt's PulseAudio backend neither lists monitors nor marks the server's
    // default source, so the server is asked which source that is. A system
    // without a microphone names a sink's monitor there; naming it here
    // would promise a voice track that records the speakers.
    platform::pulse::SourceDescription source;
    if (platform::pulse::describeSource(QStringLiteral("@DEFAULT_SOURCE@"), &source, nullptr, 1000)) {
        const QString why = platform::pulse::notAMicrophoneReason(source);
        if (!why.isEmpty()) {
            qCInfo(lcCaptureCard) << "Default audio input is no microphone:" << why;
            return tr("Default microphone");
        }
        // Qt's description is preferred when its device id equals the server's source name. The id
        // is a byte array, hence the conversion.
        for (const QAudioDevice &input : QMediaDevices::audioInputs()) {
            if (input.id() == source.name.toUtf8() && !input.description().isEmpty())
                return input.description();
        }
        if (!source.description.isEmpty())
            return source.description;
    }
    // Reached when the server gave no answer, or when it named a source for which neither side has
    // a description.
    const QAudioDevice input = QMediaDevices::defaultAudioInput();
    if (!input.isNull() && !input.description().isEmpty())
        return input.description();
    return tr("Default microphone");
}

// Builds one card around an existing switch and moves the switch into it, so the card becomes its
// owner. subtitleOut, when given, receives the subtitle label so that its text can be replaced
// later; cards with a fixed subtitle leave it null.
QWidget *StageCaptureSettings::makeCard(const QString &icon, const QString &title, const QString &subtitle,
                                        StageSwitch *toggle, bool accent, QLabel **subtitleOut)
{
    auto *card = new QFrame(this);
    card->setAttribute(Qt::WA_StyledBackground);
    // QLabel derives from QFrame, so this rule also reaches the labels inside the card. That is
    // why each label's own style repeats its background and sets border to none; without it every
    // text would get a box.
    card->setStyleSheet(QStringLiteral("QFrame { background: %1; border: 1px solid %2; border-radius: 12px; }")
                            .arg(QStringLiteral("#1D1F27"), accent ? QStringLiteral("rgba(124,108,245,.22)")
                                                                   : QStringLiteral("rgba(255,255,255,.07)")));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(14, 13, 14, 13);
    row->setSpacing(12);

    auto *tile = new QLabel(icon, card);
    tile->setFixedSize(36, 36);
    tile->setAlignment(Qt::AlignCenter);
    tile->setStyleSheet(
        QStringLiteral("QLabel { background: %1; border: none; border-radius: 9px; font-size: 16px; }")
            .arg(accent ? QStringLiteral("rgba(124,108,245,.16)") : QStringLiteral("rgba(255,255,255,.06)")));
    row->addWidget(tile, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(1);
    auto *titleLabel = new QLabel(title, card);
    titleLabel->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: %1;"
                                             " font-size: 13px; font-weight: 600; }")
                                  .arg(QStringLiteral("#F4F5F8")));
    // The accent card wraps its title in a row of its own, with a stretch after it that keeps the
    // title at its natural width on the left.
    if (accent) {
        auto *titleRow = new QWidget(card);
        titleRow->setStyleSheet(QStringLiteral("background: transparent;"));
        auto *titleBox = new QHBoxLayout(titleRow);
        titleBox->setContentsMargins(0, 0, 0, 0);
        titleBox->setSpacing(6);
        titleLabel->setParent(titleRow);
        titleBox->addWidget(titleLabel, 0, Qt::AlignVCenter);
        titleBox->addStretch();
        texts->addWidget(titleRow);
    } else {
        texts->addWidget(titleLabel);
    }
    auto *subtitleLabel = new QLabel(subtitle, card);
    subtitleLabel->setStyleSheet(
        QStringLiteral("QLabel { background: transparent; border: none; color: %1; font-size: 11px; }")
            .arg(QStringLiteral("#9A9EA8")));
    // Device names come from the system: never rich text.
    subtitleLabel->setTextFormat(Qt::PlainText);
    texts->addWidget(subtitleLabel);
    row->addLayout(texts, 1);

    toggle->setParent(card);
    // The switch is not tied to the title label beside it, so screen readers need the name set
    // here.
    toggle->setAccessibleName(title);
    row->addWidget(toggle, 0, Qt::AlignVCenter);
    if (subtitleOut)
        *subtitleOut = subtitleLabel;
    return card;
}

bool StageCaptureSettings::micEnabled() const
{
    // Reads as off when there is no switch.
    return m_mic && m_mic->isChecked();
}

bool StageCaptureSettings::systemAudioEnabled() const
{
    return m_systemAudio && m_systemAudio->isChecked();
}

bool StageCaptureSettings::smartCaptureEnabled() const
{
    return m_smartCapture && m_smartCapture->isChecked();
}

// Turns the microphone on as a side effect of the camera. The switch's signals are blocked, so
// micToggled is not emitted; settingChanged still gets out because it belongs to this widget, not
// to the switch. Does nothing when the microphone is already on.
void StageCaptureSettings::ensureMicOn()
{
    if (!m_mic || m_mic->isChecked())
        return;
    const bool wasBlocked = m_mic->blockSignals(true);
    m_mic->setChecked(true);
    emit settingChanged();
    m_mic->blockSignals(wasBlocked);
}

// Blocking the switch keeps the presenter's state from echoing back as cameraToggled. When the
// camera is already in the wanted state nothing happens, so a microphone the user turned off stays
// off. Turning the camera off leaves the microphone alone. settingChanged goes out just when
// ensureMicOn had to act.
void StageCaptureSettings::setCameraEnabled(bool on)
{
    if (!m_camera || m_camera->isChecked() == on)
        return;
    const bool wasBlocked = m_camera->blockSignals(true);
    m_camera->setChecked(on);
    if (on)
        ensureMicOn();
    // The earlier blocking state is put back rather than false, so a caller that had already
    // blocked the switch keeps it blocked.
    m_camera->blockSignals(wasBlocked);
}

bool StageCaptureSettings::eventFilter(QObject *watched, QEvent *event)
{
    // Acts on the release and consumes it. Other events on the two labels take their normal
    // course, so the tooltip and the cursor keep working.
    if (event->type() == QEvent::MouseButtonRelease) {
        if (watched == m_cameraLine) {
            emit cameraDeviceClicked();
            return true;
        }
        if (watched == m_micLine) {
            emit micDeviceClicked();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace velmarinth::stage
