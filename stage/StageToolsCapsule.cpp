/*
 * Builds a row of small tool buttons and passes their toggles and clicks on as the capsule's own
 * signals, without acting on them. The on/off states live in the buttons themselves, which the
 * owner can reach through two accessors. The owner also feeds back the zoom text and chooses the
 * compact form, in which the device frame and zoom tools disappear.
 */
#include "stage/StageToolsCapsule.h"

#include "gui/stagekit/StageIcons.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QPushButton>

namespace velmarinth::stage {

namespace {

// The rules select by object name, so a button has to carry one of these two names to be styled.
// Only stageTool has a checked look. The radius of 12 is half the fixed height of 24, which gives
// round ends.
const QString kToolStyle = QStringLiteral(
    "QPushButton#stageTool, QPushButton#stageToolMono { color: #9A9EA8; background: transparent; border: none; "
    "border-radius: 12px; padding: 0 9px; font-size: 11px; font-weight: 500; }"
    "QPushButton#stageTool:hover, QPushButton#stageToolMono:hover { color: #F4F5F8; }"
    "QPushButton#stageTool:checked { background-color: rgba(124,108,245,0.18); color: #F4F5F8; }");

} // namespace

StageToolsCapsule::StageToolsCapsule(QWidget *parent)
    : QFrame(parent)
{
    ensureStageIconResources();
    setObjectName(QStringLiteral("stageToolsCapsule"));
    setAttribute(Qt::WA_StyledBackground, true);
    // The first rule also reaches the children and keeps them clear; the second names the capsule,
    // so its fill and border are not repeated on the separators, which are QFrames too.
    setStyleSheet(QStringLiteral("QWidget { background: transparent; }QFrame#stageToolsCapsule { "
                                 "background-color: rgba(27,29,35,0.92);   border: 1px solid %1; border-radius: 17px; }")
                      .arg(QStringLiteral("#2A2C34")));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(8, 4, 8, 4);
    row->setSpacing(6);

    m_deviceFrame = makeToolButton(QStringLiteral("  Device frame"), true);
    m_deviceFrame->setIcon(QIcon(QStringLiteral(":/icons/stage/iphone.svg")));
    m_deviceFrame->setIconSize(QSize(13, 13));
    // Set before the signals are connected, so deviceFrameToggled is not emitted for it: the owner
    // has to start from a shown frame.
    m_deviceFrame->setChecked(true);
    m_deviceFrame->setToolTip(QStringLiteral("Show or hide the iPhone device frame."));
    m_deviceFrame->setAccessibleName(QStringLiteral("Toggle iPhone device frame"));
    m_firstSeparator = makeSeparator();
    m_zoomOut = makeToolButton(QStringLiteral("\u2212"), false);
    m_zoomOut->setToolTip(QStringLiteral("Zoom out"));
    m_fit = makeToolButton(QStringLiteral("Fit"), false);
    m_fit->setObjectName(QStringLiteral("stageToolMono"));
    // Setting the sheet again after the rename makes Qt match the rules against the new name; the
    // shared rules are kept and only the font is added.
    m_fit->setStyleSheet(m_fit->styleSheet()
                         + QStringLiteral("QPushButton#stageToolMono { font-family: 'SF Mono', Menlo, monospace; }"));
    m_fit->setToolTip(QStringLiteral("Fit to window"));
    m_fit->setAccessibleName(QStringLiteral("Fit to window"));
    m_zoomIn = makeToolButton(QStringLiteral("+"), false);
    m_zoomIn->setToolTip(QStringLiteral("Zoom in"));
    m_secondSeparator = makeSeparator();
    m_safeArea = makeToolButton(QStringLiteral("\u229E Safe area"), true);
    m_safeArea->setToolTip(QStringLiteral("Show the 90% and 80% safe-area guides over the preview."));
    m_safeArea->setAccessibleName(QStringLiteral("Toggle safe-area guides"));
    m_fullscreen = makeToolButton(QString(), false);
    m_fullscreen->setIcon(QIcon(QStringLiteral(":/icons/stage/fullscreen.svg")));
    m_fullscreen->setIconSize(QSize(14, 14));
    m_fullscreen->setToolTip(QStringLiteral("Fullscreen"));
    // The button has no text, so this name is what a screen reader can announce.
    m_fullscreen->setAccessibleName(QStringLiteral("Fullscreen"));

    // The order of this list is the order on screen, left to right.
    for (QWidget *w : std::initializer_list<QWidget *>{m_deviceFrame, m_firstSeparator, m_zoomOut, m_fit, m_zoomIn,
                                                       m_secondSeparator, m_safeArea, m_fullscreen})
        row->addWidget(w);

    connect(m_deviceFrame, &QPushButton::toggled, this, &StageToolsCapsule::deviceFrameToggled);
    connect(m_zoomOut, &QPushButton::clicked, this, &StageToolsCapsule::zoomOutClicked);
    connect(m_fit, &QPushButton::clicked, this, &StageToolsCapsule::fitClicked);
    connect(m_zoomIn, &QPushButton::clicked, this, &StageToolsCapsule::zoomInClicked);
    connect(m_safeArea, &QPushButton::toggled, this, &StageToolsCapsule::safeAreaToggled);
    connect(m_fullscreen, &QPushButton::clicked, this, &StageToolsCapsule::fullscreenClicked);

    // Starts hidden, and setCompact leaves it alone, so its visibility is controlled separately,
    // through safeAreaButton().
    m_safeArea->hide();
    m_safeArea->setChecked(false);
}

// The capsule is the parent and owns the button, but the caller still has to add it to the row.
QPushButton *StageToolsCapsule::makeToolButton(const QString &text, bool checkable)
{
    auto *b = new QPushButton(text, this);
    b->setObjectName(QStringLiteral("stageTool"));
    b->setCursor(Qt::PointingHandCursor);
    b->setCheckable(checkable);
    b->setFixedHeight(24);
    b->setStyleSheet(kToolStyle);
    return b;
}

QFrame *StageToolsCapsule::makeSeparator()
{
    auto *line = new QFrame(this);
    line->setObjectName(QStringLiteral("stageToolSeparator"));
    line->setFixedSize(1, 14);
    line->setStyleSheet(QStringLiteral("background-color: %1; border: none;").arg(QStringLiteral("#2A2C34")));
    return line;
}

// The Fit button doubles as the zoom readout. Its tooltip and accessible name stay "Fit to
// window", so its action remains named whatever the text says.
void StageToolsCapsule::setZoomText(const QString &text)
{
    m_fit->setText(text);
}

void StageToolsCapsule::setCompact(bool compact)
{
    for (QWidget *w : std::initializer_list<QWidget *>{m_deviceFrame, m_firstSeparator, m_zoomOut, m_fit, m_zoomIn,
                                                       m_secondSeparator})
        w->setVisible(!compact);
    // Hidden widgets take no room in the layout, so the capsule shrinks to what is left, or grows
    // back when the tools return.
    adjustSize();
}

// A setChecked() on the returned button that changes its state emits deviceFrameToggled just as a
// click does, so an owner that mirrors a state into it must expect the signal.
QAbstractButton *StageToolsCapsule::deviceFrameButton() const
{
    return m_deviceFrame;
}

QAbstractButton *StageToolsCapsule::safeAreaButton() const
{
    return m_safeArea;
}

} // namespace velmarinth::stage
