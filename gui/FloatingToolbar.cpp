/*
 * Builds a floating bar with a row of buttons, a hint row beneath it and a "More actions" menu for
 * buttons that find no room. Setters such as setRecordingState() and setConnected() store a flag,
 * restyle what depends on it and end in arrange(), which works out afresh what is shown, what
 * moves to the menu and how wide the bar is. User clicks leave as signals, and the recording state
 * changes only when the owner calls back with a new one. Separately, a timer and an opacity
 * animation fade the idle bar out, held off by the pointer, a pin, an active tool, a take or the
 * open menu.
 */
#include "gui/FloatingToolbar.h"

#include "foundation/ThemePalette.h"

#include <QEasingCurve>
#include <QFile>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSpacerItem>
#include <QSvgRenderer>
#include <QTimer>
#include <QVBoxLayout>

// Q_INIT_RESOURCE cannot be used inside a namespace, which is why this helper stands outside
// velmarinth. It makes the icons available even when the resources are linked in from a static
// library.
static void initGuiResources()
{
    Q_INIT_RESOURCE(gui);
}

Q_LOGGING_CATEGORY(lcToolbar, "velmarinth.gui.toolbar")

namespace velmarinth {

namespace {

constexpr int kIconSize = 17;
constexpr int kStateIconSize = 20;
const char *const kUnavailableIconColour = "#5C6170";
// Name of the dynamic property in which setFocusModeAvailable() keeps the button's normal tool
// tip.
const char *const kFocusToolTipProperty = "velmarinthFocusToolTip";

// %1 is the button's background colour.
const QString kCommonStyle = QStringLiteral(
    "QPushButton {   background-color: %1;   border: 1px solid rgba(255,255,255,0.08);   border-radius: 8px; "
    "padding: 0; } QPushButton:hover {   background-color: rgba(108,99,255,0.22);   border-color: "
    "rgba(108,99,255,0.35); } QPushButton:pressed {   background-color: rgba(108,99,255,0.30);   border-color: "
    "rgba(108,99,255,0.50); }");
const QString kNeutralStyle = QStringLiteral(
    "QPushButton {   background-color: %1;   border: 1px solid rgba(255,255,255,0.08);   border-radius: 8px; } "
    "QPushButton:hover {   background-color: rgba(108,99,255,0.22);   border-color: rgba(108,99,255,0.35); } "
    "QPushButton:pressed {   background-color: rgba(108,99,255,0.30);   border-color: rgba(108,99,255,0.50); }");
const QString kActiveToolStyle = QStringLiteral(
    "QPushButton {   background-color: rgba(108,99,255,0.45);   border: 1px solid rgba(108,99,255,0.65);   "
    "border-radius: 8px; } QPushButton:hover {   background-color: rgba(108,99,255,0.55);   border-color: "
    "rgba(108,99,255,0.75); }");
const QString kOnStyle = QStringLiteral(
    "QPushButton {   background-color: rgba(108,99,255,0.30);   border: 1px solid rgba(108,99,255,0.50);   "
    "border-radius: 8px; } QPushButton:hover {   background-color: rgba(108,99,255,0.35);   border-color: "
    "rgba(108,99,255,0.60); }");
// The radius is half of the 36 pixel button, which makes it a circle; the two have to change
// together. The swatches do the same with 9 and 18.
const QString kRecordStyle = QStringLiteral(
    "QPushButton { background-color: %1; border: none; border-radius: 18px; } QPushButton:hover { "
    "background-color: #F26B6F; } QPushButton:pressed { background-color: #C9363A; }");
const QString kResumeStyle = QStringLiteral(
    "QPushButton { background-color: %1; border: none; border-radius: 8px; } QPushButton:hover { border: 1px "
    "solid #FFFFFF; }");
const QString kSwatchStyle = QStringLiteral(
    "QPushButton { background-color: %1; border: 2px solid %2; border-radius: 9px; } QPushButton:hover { border: "
    "2px solid %3; }");

// These strings serve as tool tip, menu text and the value sent by annotateColorChanged, and the
// chosen one is found by comparing text, so spelling and letter case matter.
const char *const kSwatchColours[] = {"#E74C3C", "#F39C12", "#2ECC71", "#3498DB", "#9B59B6", "#FFFFFF"};

// The actions that may leave the row, least important first: the order in
// which they move into the "More actions" menu when the room runs short.
// The colour swatches go before the annotate button they belong to, so an
// annotating user keeps the pen longest. "Record screen instead" lives in
// the hint row and leaves it only when that row is too wide by itself.
enum Spare {
    SpareSessions,
    SpareZoom,
    SpareSpotlight,
    SpareWebcam,
    SpareScreenshot,
    SpareColours,
    SpareAnnotate,
    // Has to stay after the entries of the button row: arrange() stops its narrowing loop at this
    // value, and an entry placed behind it would not leave that row for lack of room.
    SpareRecordInstead,
    // Gives the length of the three lists that are indexed by these values, so it stays last.
    SpareCount
};

QString common() { return kCommonStyle.arg(QLatin1String(ThemePalette().toolButton)); }
QString neutral() { return kNeutralStyle.arg(QLatin1String(ThemePalette().toolButton)); }

QFrame *makeSeparator(QWidget *parent)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(QFrame::VLine);
    line->setFixedWidth(1);
    line->setFixedHeight(24);
    line->setStyleSheet(QStringLiteral("QFrame { background-color: rgba(255,255,255,0.08); border: none; max-width: 1px; }"));
    return line;
}

} // namespace

// A missing icon gives a warning and an empty string. setSvgIcon() then finds no valid picture and
// sets a transparent icon, so the button stays usable, only blank.
QString FloatingToolbar::iconSvg(const QString &name)
{
    initGuiResources();
    QFile file(QStringLiteral(":/icons/toolbar/%1.svg").arg(name));
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcToolbar) << "toolbar icon missing:" << name;
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

// Draws the SVG into a pixmap of the given logical size. The colour is put into the text before
// parsing and so is baked into the pixmap; a new tint means calling this again. An empty colour
// stands for the theme's icon colour, and a null button is ignored.
void FloatingToolbar::setSvgIcon(QPushButton *button, const QString &svg, int size, const QString &colour)
{
    if (!button)
        return;
    const QString fill = colour.isEmpty() ? QString::fromLatin1(ThemePalette().icon) : colour;
    QString text = svg;
    text.replace(QStringLiteral("currentColor"), fill);
    QSvgRenderer renderer(text.toUtf8());
    // Rendered for the screen's density so icons stay sharp on HiDPI displays.
    const qreal dpr = std::max<qreal>(button->devicePixelRatioF(), 1.0);
    // At a density of 2 a size of 17 gives a pixmap of 34 x 34 device pixels. Setting the ratio on
    // the pixmap lets the drawing below keep using 17 x 17 coordinates.
    QPixmap pixmap(QSize(size, size) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    if (renderer.isValid()) {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        renderer.render(&painter, QRectF(0, 0, size, size));
    }
    button->setIcon(QIcon(pixmap));
    button->setIconSize(QSize(size, size));
}

// The button is made without a parent and belongs to the bar only once the constructor adds it to
// a layout. TabFocus keeps it reachable by keyboard while a mouse click leaves the focus where it
// was.
QPushButton *FloatingToolbar::makeToolButton(const QString &icon, const QString &toolTip,
                                             const QString &accessibleName, const QString &objectName)
{
    auto *button = new QPushButton;
    button->setObjectName(objectName);
    button->setFixedSize(36, 36);
    button->setFocusPolicy(Qt::TabFocus);
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(toolTip);
    button->setAccessibleName(accessibleName);
    button->setStyleSheet(common());
    setSvgIcon(button, iconSvg(icon), kIconSize);
    return button;
}

// The order matters: timers and animation first, then the buttons, then the menu, whose entries
// copy names from the buttons, and arrange() at the very end, since it touches all of them.
FloatingToolbar::FloatingToolbar(QWidget *parent)
    : QWidget(parent)
{
    const ThemePalette palette;
    // Leaves the corners outside the rounded body drawn by paintEvent() see-through.
    setAttribute(Qt::WA_TranslucentBackground);
    // No minimum width: the row's contents decide, and the room narrows them.
    setFixedHeight(56);

    m_opacityEffect = new QGraphicsOpacityEffect(this);
    m_opacityEffect->setOpacity(1.0);
    setGraphicsEffect(m_opacityEffect);
    // Animates the effect and not windowOpacity, which has no effect on a widget that is not a
    // window of its own.
    m_fadeAnimation = new QPropertyAnimation(m_opacityEffect, "opacity", this);
    m_fadeAnimation->setDuration(300);
    m_fadeAnimation->setEasingCurve(QEasingCurve::InOutCubic);
    // Both fades end here, and m_shown tells which one it was. A fade-out cut short by
    // showAnimated() has m_shown back at true, so the bar keeps taking clicks.
    connect(m_fadeAnimation, &QPropertyAnimation::finished, this, [this] {
        // A faded-out bar lets clicks through to the live view beneath.
        if (!m_shown)
            setAttribute(Qt::WA_TransparentForMouseEvents, true);
    });

    m_autoHideTimer = new QTimer(this);
    m_autoHideTimer->setSingleShot(true);
    m_autoHideTimer->setInterval(m_autoHideMs);
    connect(m_autoHideTimer, &QTimer::timeout, this, &FloatingToolbar::onAutoHideTimeout);
    m_tickTimer = new QTimer(this);
    // The time is shown in whole seconds; five looks a second keep the label at most about 0.2 s
    // behind the clock.
    m_tickTimer->setInterval(200);
    connect(m_tickTimer, &QTimer::timeout, this, &FloatingToolbar::updateElapsed);
    m_savedTimer = new QTimer(this);
    m_savedTimer->setSingleShot(true);
    m_savedTimer->setInterval(4000);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(2);
    // Ties the bar's size to its contents, so it grows and shrinks as buttons come and go.
    // arrange() activates the layouts itself to have the new size at once.
    outer->setSizeConstraint(QLayout::SetFixedSize);

    auto *buttonRow = new QWidget(this);
    m_buttonRow = buttonRow;
    buttonRow->setObjectName(QStringLiteral("toolbarButtonRow"));
    // Without this the application's QWidget background would cover the
    // bar's own translucent rounded body.
    buttonRow->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *row = new QHBoxLayout(buttonRow);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(6);
    row->setSizeConstraint(QLayout::SetFixedSize);

    m_recordButton = new QPushButton(buttonRow);
    m_recordButton->setObjectName(QStringLiteral("recordButton"));
    m_recordButton->setFixedSize(36, 36);
    m_recordButton->setCursor(Qt::PointingHandCursor);
    m_recordButton->setToolTip(QStringLiteral("Start recording  (R)"));
    m_recordButton->setAccessibleName(QStringLiteral("Start recording"));
    m_recordButton->setStyleSheet(kRecordStyle.arg(QLatin1String(palette.danger)));
    setSvgIcon(m_recordButton, iconSvg(QStringLiteral("record")).arg(QLatin1String(palette.danger)), 16);

    m_screenshotButton = makeToolButton(QStringLiteral("camera"), QStringLiteral("Take screenshot  (S)"),
                                        QStringLiteral("Take screenshot"), QStringLiteral("screenshotButton"));
    m_webcamButton = makeToolButton(QStringLiteral("person"), QStringLiteral("Webcam  (show your camera)"),
                                    QStringLiteral("Webcam"), QStringLiteral("webcamButton"));

    m_recordingGroup = new QFrame(buttonRow);
    m_recordingGroup->setObjectName(QStringLiteral("recordingGroup"));
    m_recordingGroup->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *groupLayout = new QHBoxLayout(m_recordingGroup);
    groupLayout->setContentsMargins(0, 0, 0, 0);
    groupLayout->setSpacing(4);
    m_pauseButton = makeToolButton(QStringLiteral("pause"), QStringLiteral("Pause recording  (P)"),
                                   QStringLiteral("Pause recording"), QStringLiteral("pauseButton"));
    m_pill = makeRecordingPill(m_recordingGroup, 8, 5, m_dot, m_timeLabel);
    m_stopButton = makeToolButton(QStringLiteral("stop"), QStringLiteral("Stop recording  (Shift+R)"),
                                  QStringLiteral("Stop recording"), QStringLiteral("stopButton"));
    groupLayout->addWidget(m_pauseButton);
    groupLayout->addWidget(m_pill);
    groupLayout->addWidget(m_stopButton);
    m_recordingGroup->hide();

    m_separatorB = makeSeparator(buttonRow);
    m_separatorB->setObjectName(QStringLiteral("separatorB"));
    m_separatorB->hide();

    m_spotlightButton = makeToolButton(QStringLiteral("sun"), QStringLiteral("Spotlight mode  (click to focus)"),
                                       QStringLiteral("Spotlight"), QStringLiteral("spotlightButton"));
    m_annotateButton = makeToolButton(QStringLiteral("pen"), QStringLiteral("Annotate  (draw on screen)"),
                                      QStringLiteral("Annotate"), QStringLiteral("annotateButton"));
    m_zoomButton = makeToolButton(QStringLiteral("zoom-in"), QStringLiteral("Zoom  (scroll to adjust, double-click)"),
                                  QStringLiteral("Zoom"), QStringLiteral("zoomButton"));
    m_spotlightButton->hide();
    m_zoomButton->hide();

    m_swatchRow = new QWidget(buttonRow);
    m_swatchRow->setObjectName(QStringLiteral("swatchRow"));
    m_swatchRow->setFixedHeight(36);
    m_swatchRow->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *swatchLayout = new QHBoxLayout(m_swatchRow);
    swatchLayout->setContentsMargins(2, 0, 2, 0);
    swatchLayout->setSpacing(3);
    for (const char *colour : kSwatchColours) {
        auto *swatch = new QPushButton(m_swatchRow);
        swatch->setFixedSize(18, 18);
        swatch->setCursor(Qt::PointingHandCursor);
        // The tool tip doubles as the swatch's colour when it is restyled.
        swatch->setToolTip(QString::fromLatin1(colour));
        // The colour is read from the tool tip at the moment of the click, so tip, ring and
        // emitted value cannot drift apart.
        connect(swatch, &QPushButton::clicked, this, [this, swatch] { selectAnnotateColor(swatch->toolTip()); });
        swatchLayout->addWidget(swatch);
        m_swatches.append(swatch);
    }
    restyleSwatches();
    m_swatchRow->hide();

    m_focusButton = makeToolButton(
        QStringLiteral("eye"),
        QStringLiteral("Focus Mode  (%1)")
            .arg(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F).toString(QKeySequence::NativeText)),
        QStringLiteral("Focus Mode"), QStringLiteral("focusModeButton"));
    m_sessionsButton = makeToolButton(QStringLiteral("monitor"), QStringLiteral("Saved recordings"),
                                      QStringLiteral("Saved recordings"), QStringLiteral("sessionsButton"));
    m_moreButton = makeToolButton(QStringLiteral("more"), QStringLiteral("More actions"), QStringLiteral("More actions"),
                                  QStringLiteral("moreButton"));
    m_moreButton->hide();

    m_savedLabel = new QLabel(QStringLiteral("Saved"), buttonRow);
    m_savedLabel->setObjectName(QStringLiteral("savedLabel"));
    m_savedLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 14px; font-weight: 600; background: "
                                               "transparent; border: none; padding: 0 4px; }")
                                    .arg(QLatin1String(palette.success)));
    m_savedLabel->hide();
    connect(m_savedTimer, &QTimer::timeout, m_savedLabel, &QLabel::hide);

    row->addWidget(m_recordButton);
    row->addWidget(m_screenshotButton);
    row->addWidget(m_webcamButton);
    row->addSpacing(4);
    // addSpacing() returns nothing, so the spacer is fetched back as the last item of the row.
    // arrange() shrinks the two gaps to 0 while the separator between them is hidden; otherwise 8
    // empty pixels would remain.
    m_toolsSeparatorGaps << row->itemAt(row->count() - 1)->spacerItem();
    m_toolsSeparator = makeSeparator(buttonRow);
    m_toolsSeparator->setObjectName(QStringLiteral("toolsSeparator"));
    row->addWidget(m_toolsSeparator);
    row->addSpacing(4);
    m_toolsSeparatorGaps << row->itemAt(row->count() - 1)->spacerItem();
    row->addWidget(m_recordingGroup);
    row->addWidget(m_separatorB);
    row->addWidget(m_spotlightButton);
    row->addWidget(m_annotateButton);
    row->addWidget(m_zoomButton);
    row->addWidget(m_swatchRow);
    row->addSpacing(4);
    // Needs no pointer kept for it: the Focus Mode button behind it is not one of the spare
    // actions and stays in the row, so this separator has a group to its right in each state.
    row->addWidget(makeSeparator(buttonRow));
    row->addSpacing(4);
    row->addWidget(m_focusButton);
    row->addWidget(m_sessionsButton);
    row->addWidget(m_moreButton);
    row->addWidget(m_savedLabel);

    auto *hintRow = new QWidget(this);
    m_hintRow = hintRow;
    hintRow->setObjectName(QStringLiteral("toolbarHintRow"));
    hintRow->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *hint = new QHBoxLayout(hintRow);
    hint->setContentsMargins(12, 0, 12, 4);
    hint->setSpacing(10);
    m_hintLabel = new QLabel(QStringLiteral("Records your screen"), hintRow);
    m_hintLabel->setObjectName(QStringLiteral("hintLabel"));
    m_hintLabel->setAlignment(Qt::AlignCenter);
    m_hintLabel->setFocusPolicy(Qt::NoFocus);
    // The label is plain text, so the mouse passes through it to what lies behind.
    m_hintLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_hintLabel->setAccessibleName(QString());
    m_hintLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 11px; background: transparent; border: none; }")
                                   .arg(QLatin1String(palette.textSecondary)));
    m_recordScreenInsteadButton = new QPushButton(QStringLiteral("Record screen instead"), hintRow);
    m_recordScreenInsteadButton->setObjectName(QStringLiteral("recordScreenInsteadButton"));
    m_recordScreenInsteadButton->setFlat(true);
    m_recordScreenInsteadButton->setCursor(Qt::PointingHandCursor);
    m_recordScreenInsteadButton->setMinimumHeight(44);
    m_recordScreenInsteadButton->setFocusPolicy(Qt::StrongFocus);
    m_recordScreenInsteadButton->setAccessibleName(QStringLiteral("Record screen instead"));
    m_recordScreenInsteadButton->setToolTip(QStringLiteral("Record your %1 screen instead of the iPhone").arg(QStringLiteral("PC")));
    m_recordScreenInsteadButton->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: %1; border: none; padding: 0 6px; font-size: 11px; "
                       "text-align: center; } QPushButton:hover { color: %2; text-decoration: underline; } "
                       "QPushButton:focus { outline: none; border: 1px solid %3; border-radius: 6px; padding: 0 5px; }")
            .arg(QLatin1String(palette.textSecondary), QLatin1String(palette.textPrimary), QLatin1String(palette.accent)));
    m_recordScreenInsteadButton->hide();
    hint->addStretch();
    hint->addWidget(m_hintLabel);
    hint->addWidget(m_recordScreenInsteadButton);
    hint->addStretch();

    outer->addWidget(buttonRow);
    outer->addWidget(hintRow);

    connect(m_recordButton, &QPushButton::clicked, this, &FloatingToolbar::recordClicked);
    connect(m_screenshotButton, &QPushButton::clicked, this, &FloatingToolbar::screenshotClicked);
    connect(m_webcamButton, &QPushButton::clicked, this, &FloatingToolbar::presenterClicked);
    connect(m_stopButton, &QPushButton::clicked, this, &FloatingToolbar::stopClicked);
    connect(m_sessionsButton, &QPushButton::clicked, this, &FloatingToolbar::sessionsClicked);
    connect(m_focusButton, &QPushButton::clicked, this, &FloatingToolbar::focusModeClicked);
    connect(m_recordScreenInsteadButton, &QPushButton::clicked, this, &FloatingToolbar::recordScreenInsteadClicked);
    // One button serves both ways, and the state decides which signal goes out. The look does not
    // change here but in setRecordingState(), so a request the owner turns down leaves the button
    // as it was.
    connect(m_pauseButton, &QPushButton::clicked, this, [this] {
        if (m_state == RecordingActive)
            emit pauseClicked();
        else if (m_state == RecordingPaused)
            emit resumeClicked();
    });
    connect(m_spotlightButton, &QPushButton::clicked, this, [this] { toggleTool(QStringLiteral("spotlight")); });
    connect(m_annotateButton, &QPushButton::clicked, this, [this] { toggleTool(QStringLiteral("annotate")); });
    connect(m_zoomButton, &QPushButton::clicked, this, [this] { toggleTool(QStringLiteral("zoom")); });

    // The "More actions" menu holds an entry for every action that may leave
    // the row, in row order; an entry is visible only while its action is
    // offered and out of the row. Each entry clicks the row's own button, so
    // both run the same code and emit the same signals.
    m_moreMenu = new QMenu(this);
    m_moreMenu->setObjectName(QStringLiteral("moreActionsMenu"));
    m_colourMenu = new QMenu(QStringLiteral("Annotate colour"), m_moreMenu);
    m_colourMenu->setObjectName(QStringLiteral("annotateColourMenu"));
    for (QPushButton *swatch : std::as_const(m_swatches)) {
        QAction *action = m_colourMenu->addAction(swatch->toolTip());
        action->setCheckable(true);
        // click() works on a hidden button too, which is the usual case here, as the swatch row is
        // out of the row when this menu is offered. syncMenu() follows because choosing the
        // current colour again would otherwise untick it.
        connect(action, &QAction::triggered, this, [this, swatch] {
            swatch->click();
            syncMenu();
        });
        m_colourActions << action;
    }
    // Three lists share one index, the Spare value: the widget in the row, its menu entry, and
    // whether it currently has a place in the row. A new action needs an entry in each.
    m_spareWidgets.resize(SpareCount);
    m_spareActions.resize(SpareCount);
    m_spareInRow.fill(true, SpareCount);
    m_spareWidgets[SpareScreenshot] = m_screenshotButton;
    m_spareWidgets[SpareWebcam] = m_webcamButton;
    m_spareWidgets[SpareSpotlight] = m_spotlightButton;
    m_spareWidgets[SpareAnnotate] = m_annotateButton;
    // The one entry that is a container and not a QPushButton. Code that casts these widgets to
    // buttons has to leave it out, as syncMenu() does.
    m_spareWidgets[SpareColours] = m_swatchRow;
    m_spareWidgets[SpareZoom] = m_zoomButton;
    m_spareWidgets[SpareSessions] = m_sessionsButton;
    m_spareWidgets[SpareRecordInstead] = m_recordScreenInsteadButton;
    // Takes the entry's text from the accessible name and its object name from the button, with
    // "Action" added, so screenshotButton gives screenshotButtonAction. The button must already be
    // in m_spareWidgets.
    const auto addEntry = [this](int spare, bool checkable) {
        auto *button = static_cast<QPushButton *>(m_spareWidgets[spare]);
        QAction *action = m_moreMenu->addAction(button->accessibleName());
        action->setObjectName(button->objectName() + QStringLiteral("Action"));
        action->setCheckable(checkable);
        connect(action, &QAction::triggered, this, [this, button] {
            button->click();
            // A checkable entry flips itself; the toolbar's state says what
            // it shows.
            syncMenu();
        });
        m_spareActions[spare] = action;
    };
    // The order of these calls is the order in the menu and follows the row, unlike the enum,
    // which is sorted by what leaves first.
    addEntry(SpareScreenshot, false);
    addEntry(SpareWebcam, true);
    addEntry(SpareSpotlight, true);
    addEntry(SpareAnnotate, true);
    // addMenu() returns the action that stands for the submenu, so hiding that action hides the
    // colours as a whole.
    m_spareActions[SpareColours] = m_moreMenu->addMenu(m_colourMenu);
    addEntry(SpareZoom, true);
    addEntry(SpareSessions, false);
    addEntry(SpareRecordInstead, false);
    connect(m_moreButton, &QPushButton::clicked, this, &FloatingToolbar::showMoreMenu);
    // Closing the menu with the pointer elsewhere lets the idle bar hide again.
    connect(m_moreMenu, &QMenu::aboutToHide, this, [this] {
        if (!m_hovered)
            startAutoHideIfIdle();
    });
    // Slots run in the order they were connected, so the label is already hidden when arrange()
    // measures, and the room it took can go back to a button.
    connect(m_savedTimer, &QTimer::timeout, this, &FloatingToolbar::arrange);

    updateRecordingPill();
    updateRecordTarget();
    arrange();
}

// ---- room and the "More actions" menu ---------------------------------------

bool FloatingToolbar::offered(int spare) const
{
    // Says whether an action makes sense in the present state, regardless of where it has room.
    // What is not offered shows neither in the row nor in the menu. Screenshot, webcam and
    // annotate fall to the default and are offered in each state.
    switch (spare) {
    case SpareSessions:
        return !(m_focusModeActive && m_connected);
    case SpareZoom:
    case SpareSpotlight:
        return m_connected;
    case SpareColours:
        return m_activeTool == QLatin1String("annotate");
    case SpareRecordInstead:
        return m_connected && m_state == RecordingIdle;
    default:
        return true;
    }
}

// True as soon as one offered action sits in the menu. Actions that are not offered do not count,
// even if they are marked as out of the row.
bool FloatingToolbar::isCompact() const
{
    for (int i = 0; i < SpareCount; ++i) {
        if (offered(i) && !m_spareInRow[i])
            return true;
    }
    return false;
}

void FloatingToolbar::setRoom(int width)
{
    // A width of 0 or less means no limit, and arrange() then skips the measuring altogether.
    const int room = width > 0 ? width : QWIDGETSIZE_MAX;
    if (room == m_room)
        return;
    m_room = room;
    // Changes the size without emitting toolbarResized, so the caller that sets the room reads the
    // new size itself afterwards.
    arrange();
}

int FloatingToolbar::settledWidth(QWidget *row) const
{
    // Widgets were just shown or hidden and the layout would only catch up in a later event.
    // Dropping its cached sizes makes the hint below count the current contents, margins included.
    // The row must have a layout.
    QLayout *layout = row->layout();
    layout->invalidate();
    return layout->totalSizeHint().width();
}

void FloatingToolbar::arrange()
{
    // Widths below come from fonts and style sheets, which apply on polish.
    ensurePolished();
    // Carries m_spareInRow over to the widgets and can be run again after each change to it. It
    // asks isHidden() and not isVisible(), because the latter is false for each child while the
    // bar itself is not on screen.
    const auto apply = [this] {
        bool out = false;
        for (int i = 0; i < SpareCount; ++i) {
            m_spareWidgets[i]->setVisible(offered(i) && m_spareInRow[i]);
            out = out || (offered(i) && !m_spareInRow[i]);
        }
        m_moreButton->setVisible(out);
        // A separator stands only between two groups that both show.
        const bool tools = !m_spotlightButton->isHidden() || !m_annotateButton->isHidden()
            || !m_zoomButton->isHidden() || !m_swatchRow->isHidden();
        const bool recording = m_state != RecordingIdle;
        // While idle the record button stands at the left, so that group has something to show.
        // During a take it is hidden, and only the screenshot or webcam button can fill the group.
        const bool leading = !recording || !m_screenshotButton->isHidden() || !m_webcamButton->isHidden();
        // Right of this separator comes the recording group or, without a take, the tools. If both
        // are missing, or the left group is empty, the line would border on nothing.
        const bool first = leading && (recording || tools);
        m_toolsSeparator->setVisible(first);
        // A changed spacer counts only after its layout is invalidated, which settledWidth() and
        // the end of arrange() take care of.
        for (QSpacerItem *gap : std::as_const(m_toolsSeparatorGaps))
            gap->changeSize(first ? 4 : 0, 0, QSizePolicy::Fixed, QSizePolicy::Minimum);
        m_separatorB->setVisible(recording && tools);
    };

    // Starts from everything in the row each time, so actions return from the menu as soon as the
    // room or the state allows, with no record of earlier moves.
    m_spareInRow.fill(true);
    apply();
    if (m_room < QWIDGETSIZE_MAX) {
        // The hint row is judged by its own width, since moving its button out would not make the
        // button row any narrower.
        if (settledWidth(m_hintRow) > m_room && offered(SpareRecordInstead)) {
            m_spareInRow[SpareRecordInstead] = false;
            apply();
        }
        int width = settledWidth(m_buttonRow);
        // Moves one action at a time and measures again. Idle, unconnected, 500 wide with room for
        // 470: Sessions leaves (42 with its spacing) but "More actions" appears (also 42), so the
        // width stays 500. Zoom and Spotlight are not offered and are skipped; Webcam leaves, 458
        // fits and the loop stops. If all have left and it is still too wide, the bar simply stays
        // wider than the room.
        for (int i = 0; i < SpareRecordInstead && width > m_room; ++i) {
            if (!offered(i))
                continue;
            m_spareInRow[i] = false;
            apply();
            width = settledWidth(m_buttonRow);
        }
    }
    syncMenu();

    // Settle the rows' own fixed-size layouts first, then the outer one, so
    // that the size is final now and not at the next layout pass.
    for (QWidget *row : {m_buttonRow, m_hintRow}) {
        row->layout()->invalidate();
        row->layout()->activate();
    }
    layout()->invalidate();
    layout()->activate();
}

// Brings the menu in line with the row: which entries show, and their icon, tool tip, enabled
// state and ticks. It takes everything from the toolbar's own state, so it can be called at any
// time once the constructor has filled the lists.
void FloatingToolbar::syncMenu()
{
    bool any = false;
    for (int i = 0; i < SpareCount; ++i) {
        QAction *action = m_spareActions[i];
        const bool inMenu = offered(i) && !m_spareInRow[i];
        action->setVisible(inMenu);
        any = any || inMenu;
        // The swatch row is no QPushButton, so the cast below must not reach it; its submenu needs
        // only the visibility set above.
        if (i == SpareColours)
            continue;
        auto *button = static_cast<QPushButton *>(m_spareWidgets[i]);
        action->setEnabled(button->isEnabled());
        action->setIcon(button->icon());
        action->setToolTip(button->toolTip());
    }
    // Clicking a checkable entry flips its tick by itself. Setting the ticks from the state puts
    // right an entry whose click did not lead to a change.
    m_spareActions[SpareWebcam]->setChecked(m_presenterActive);
    m_spareActions[SpareSpotlight]->setChecked(m_activeTool == QLatin1String("spotlight"));
    m_spareActions[SpareAnnotate]->setChecked(m_activeTool == QLatin1String("annotate"));
    m_spareActions[SpareZoom]->setChecked(m_activeTool == QLatin1String("zoom"));
    for (QAction *colour : std::as_const(m_colourActions))
        colour->setChecked(colour->text() == m_annotateColor);
    // The last entry can go while the menu is open, for instance when the room grows. An empty
    // menu would otherwise stay on screen.
    if (!any)
        m_moreMenu->hide();
}

void FloatingToolbar::showMoreMenu()
{
    // Comes before the size is asked for, because the height depends on which entries are visible.
    syncMenu();
    // The toolbar sits at the bottom of the picture: the menu opens upwards.
    const QSize menu = m_moreMenu->sizeHint();
    // Right edges line up, with 4 pixels between menu and button. For a menu of 180 x 120 and the
    // 36 wide button the offset is (-144, -124) from the button's top left corner.
    m_moreMenu->popup(m_moreButton->mapToGlobal(QPoint(m_moreButton->width() - menu.width(), -menu.height() - 4)));
}

void FloatingToolbar::setClock(MonotonicClock clock)
{
    m_takeClock.setClock(std::move(clock));
}

void FloatingToolbar::setTimings(const Timings &timings)
{
    // The delay is kept in the field as well as in the timer, because the later calls start the
    // timer with the field's value.
    m_autoHideMs = timings.autoHideMs;
    m_autoHideTimer->setInterval(timings.autoHideMs);
    m_fadeAnimation->setDuration(timings.fadeMs);
    m_savedTimer->setInterval(timings.savedMs);
    m_tickTimer->setInterval(timings.tickMs);
}

double FloatingToolbar::opacity() const
{
    return m_opacityEffect->opacity();
}

// ---- fading and auto-hide ---------------------------------------------------

void FloatingToolbar::showAnimated()
{
    // Leaves a bar that is already up alone, so repeated calls do not restart the animation. In
    // the first moments of a fade-out the opacity is above 0.95 too, but m_shown is false then and
    // the fade is turned round.
    if (m_shown && m_opacityEffect->opacity() > 0.95)
        return;
    m_shown = true;
    m_fadeAnimation->stop();
    // Starting from the present opacity avoids a jump when a running fade is reversed: one stopped
    // at 0.4 climbs from 0.4.
    m_fadeAnimation->setStartValue(m_opacityEffect->opacity());
    m_fadeAnimation->setEndValue(1.0);
    m_fadeAnimation->start();
    // Clicks count again at once, not at the end of the fade as in the other direction, so the bar
    // can be used while it is still appearing.
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void FloatingToolbar::fadeOut()
{
    // Set before the animation starts, because its finished handler reads this flag to decide
    // whether clicks pass through.
    m_shown = false;
    // The menu is a window of its own and would not fade with the bar. Closing an open one can
    // start the auto-hide timer through aboutToHide; its timeout finds m_shown false and does
    // nothing.
    m_moreMenu->hide();
    m_fadeAnimation->stop();
    m_fadeAnimation->setStartValue(m_opacityEffect->opacity());
    m_fadeAnimation->setEndValue(0.0);
    m_fadeAnimation->start();
}

// Checks the whole state again instead of relying on the moment the timer was started: a take may
// have begun or a tool been chosen since, and neither stops the timer.
void FloatingToolbar::onAutoHideTimeout()
{
    // An open "More actions" menu holds the bar like the pointer over it.
    if (m_shown && !m_pinned && m_state == RecordingIdle && !m_hovered && m_activeTool.isEmpty()
        && !m_moreMenu->isVisible())
        fadeOut();
}

// Starts the countdown or begins it anew. The pointer is not looked at here: if it rests on the
// bar, the timeout leaves the bar up and leaveEvent() starts the next countdown.
void FloatingToolbar::startAutoHideIfIdle()
{
    if (m_state == RecordingIdle && m_activeTool.isEmpty() && !m_pinned)
        m_autoHideTimer->start(m_autoHideMs);
}

void FloatingToolbar::showTransient()
{
    showAnimated();
    startAutoHideIfIdle();
}

// Hides on request, whatever the pin, the take or the active tool say; those hold back only the
// automatic hiding.
void FloatingToolbar::hideAnimated()
{
    if (!m_shown)
        return;
    m_autoHideTimer->stop();
    fadeOut();
}

void FloatingToolbar::setPinned(bool pinned)
{
    m_pinned = pinned;
    if (pinned) {
        m_autoHideTimer->stop();
        showAnimated();
    } else {
        // Started without looking at the state, since onAutoHideTimeout() does that before it
        // hides anything.
        m_autoHideTimer->start(m_autoHideMs);
    }
}

// The bar still takes the pointer while it fades out, so moving onto it brings it back. Once the
// fade has ended the mouse passes through, and showAnimated(), showTransient() or setPinned() has
// to bring it up.
void FloatingToolbar::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    showAnimated();
    m_autoHideTimer->stop();
    QWidget::enterEvent(event);
}

void FloatingToolbar::leaveEvent(QEvent *event)
{
    m_hovered = false;
    if (m_state == RecordingIdle && !m_pinned)
        m_autoHideTimer->start(m_autoHideMs);
    QWidget::leaveEvent(event);
}

// ---- tools ------------------------------------------------------------------

void FloatingToolbar::toggleTool(const QString &toolId)
{
    // At most one tool is active. Choosing it again switches it off and sends an empty id;
    // choosing another replaces it with a single signal for the new one. Buttons and row are up to
    // date before the signal goes out, so a slot sees the finished bar.
    if (m_activeTool == toolId) {
        m_activeTool.clear();
        refreshToolButtons();
        arrange();
        emit toolActivated(QString());
    } else {
        m_activeTool = toolId;
        refreshToolButtons();
        // The swatch row comes with annotate and goes with any other tool.
        arrange();
        emit toolActivated(toolId);
    }
    showAnimated();
    startAutoHideIfIdle();
}

// Changes only the bar and does not emit toolActivated, unlike switching a tool off by its button.
void FloatingToolbar::clearActiveTool()
{
    m_activeTool.clear();
    refreshToolButtons();
    arrange();
}

void FloatingToolbar::refreshToolButtons()
{
    // The tool names here must match the ids that the constructor passes to toggleTool(), or a
    // button would not light up. Icons are drawn again along with the style, as their colour is
    // part of the pixmap.
    const struct {
        QPushButton *button;
        const char *tool;
        const char *icon;
    } tools[] = {{m_spotlightButton, "spotlight", "sun"}, {m_annotateButton, "annotate", "pen"}, {m_zoomButton, "zoom", "zoom-in"}};
    for (const auto &t : tools) {
        const bool active = m_activeTool == QLatin1String(t.tool);
        t.button->setStyleSheet(active ? kActiveToolStyle : neutral());
        setSvgIcon(t.button, iconSvg(QLatin1String(t.icon)), kIconSize,
                   active ? QString::fromLatin1(ThemePalette().textPrimary) : QString());
    }
}

void FloatingToolbar::selectAnnotateColor(const QString &color)
{
    m_annotateColor = color;
    emit annotateColorChanged(color);
    restyleSwatches();
}

// The ring is a border in each case, only transparent on the swatches not chosen, so the coloured
// area keeps its size when the choice moves.
void FloatingToolbar::restyleSwatches()
{
    for (QPushButton *swatch : std::as_const(m_swatches)) {
        const QString colour = swatch->toolTip();
        swatch->setStyleSheet(kSwatchStyle.arg(colour, colour == m_annotateColor ? QStringLiteral("#FFFFFF")
                                                                                 : QStringLiteral("transparent"),
                                               QStringLiteral("#FFFFFF")));
    }
}

// ---- recording --------------------------------------------------------------

void FloatingToolbar::setRecordingState(int state)
{
    const ThemePalette palette;
    // The old state is kept because the same new state means different things: active after idle
    // starts the clock at a new take, active after a pause goes on with the old one.
    const int previous = m_state;
    m_state = state;

    if (state == RecordingActive) {
        m_recordButton->hide();
        m_recordingGroup->show();
        // Being told "active" while already active does neither, so the running time is not
        // disturbed.
        if (previous == RecordingIdle) {
            m_takeClock.start();
        } else if (previous == RecordingPaused) {
            m_takeClock.resume();
        }
        m_tickTimer->start();
        updateRecordingPill();
        setSvgIcon(m_pauseButton, iconSvg(QStringLiteral("pause")), kStateIconSize);
        m_pauseButton->setToolTip(QStringLiteral("Pause recording  (P)"));
        m_pauseButton->setStyleSheet(common());
        showAnimated();
    } else if (state == RecordingPaused) {
        m_recordButton->hide();
        m_recordingGroup->show();
        // Stops the ticking along with the clock; the label keeps the last time written to it.
        m_tickTimer->stop();
        m_takeClock.pause();
        updateRecordingPill();
        setSvgIcon(m_pauseButton, iconSvg(QStringLiteral("play")), kStateIconSize);
        m_pauseButton->setToolTip(QStringLiteral("Resume recording"));
        m_pauseButton->setStyleSheet(kResumeStyle.arg(QLatin1String(palette.warning)));
        showAnimated();
    } else if (state == RecordingIdle) {
        m_recordButton->show();
        m_recordingGroup->hide();
        m_tickTimer->stop();
        // Written by hand, because updateElapsed() does nothing outside an active take and the old
        // time would show at the start of the next one.
        m_timeLabel->setText(QStringLiteral("00:00"));
        m_takeClock.reset();
        // "Saved" appears only on the way out of a take. Setting idle on an idle bar, as at
        // startup, does not show it.
        if (previous == RecordingActive || previous == RecordingPaused) {
            m_savedLabel->show();
            m_savedTimer->start();
        }
    }
    updateRecordTarget();
    // Comes last, when the group, the label and the hint text have their new state, so that the
    // widths are measured on what will really be shown.
    fitToContents();
}

void FloatingToolbar::fitToContents()
{
    // The size is final before the signal, so that whoever places the
    // toolbar on toolbarResized reads the new size, not the previous one.
    arrange();
    adjustSize();
    emit toolbarResized();
}

// Writes the label and leaves the clock alone, so in an active take the next tick replaces the
// text with the clock's own time.
void FloatingToolbar::setElapsed(int seconds)
{
    m_timeLabel->setText(formatTakeTime(seconds));
}

void FloatingToolbar::updateElapsed()
{
    if (m_state != RecordingActive)
        return;
    m_timeLabel->setText(formatTakeTime(m_takeClock.elapsedMs() / 1000));
}

void FloatingToolbar::updateRecordingPill()
{
    styleRecordingPill(m_pill, m_dot, m_timeLabel, m_state == RecordingPaused, 14);
}

void FloatingToolbar::updateRecordTarget()
{
    // During a take the wording stays as it was, even if the phone connects or drops out.
    // setRecordingState() calls this again on the return to idle, which then picks up the current
    // connection.
    if (m_state == RecordingIdle) {
        m_hintLabel->setText(m_connected ? QStringLiteral("Records your iPhone") : QStringLiteral("Records your screen"));
        m_recordButton->setAccessibleName(m_connected ? QStringLiteral("Start recording iPhone")
                                                      : QStringLiteral("Start recording screen"));
    }
}

// ---- connection, presenter, Focus Mode --------------------------------------

void FloatingToolbar::setConnected(bool connected)
{
    if (connected == m_connected)
        return;
    m_connected = connected;
    // Spotlight and zoom are offered only with a connection. Left active, such a tool would have
    // no button to switch it off and would keep the bar from hiding. Annotate works without a
    // phone and stays on.
    if (!connected && (m_activeTool == QLatin1String("spotlight") || m_activeTool == QLatin1String("zoom")))
        clearActiveTool();
    updateRecordTarget();
    fitToContents();
}

void FloatingToolbar::setPresenterActive(bool on)
{
    m_presenterActive = on;
    m_webcamButton->setStyleSheet(on ? kOnStyle : neutral());
    // Only the look changes and no width, so the menu's tick is brought up to date without a new
    // arrangement.
    syncMenu();
}

void FloatingToolbar::setFocusModeActive(bool on)
{
    m_focusButton->setStyleSheet(on ? kOnStyle : neutral());
    setSvgIcon(m_focusButton, iconSvg(QStringLiteral("eye")), kIconSize,
               on ? QString::fromLatin1(ThemePalette().textPrimary) : QString());
    // Has to be set before fitToContents(), because offered() reads it: with a phone connected,
    // Focus Mode takes the Sessions button off the bar.
    m_focusModeActive = on;
    fitToContents();
}

void FloatingToolbar::setFocusModeAvailable(bool available)
{
    m_focusButton->setEnabled(available);
    setSvgIcon(m_focusButton, iconSvg(QStringLiteral("eye")), kIconSize,
               available ? QString() : QString::fromLatin1(kUnavailableIconColour));
    // Remembers the normal tool tip on the first call only. A later call may find the "connect
    // your iPhone first" text on the button, and saving that would lose the original for good.
    if (!m_focusToolTipRemembered) {
        m_focusButton->setProperty(kFocusToolTipProperty, m_focusButton->toolTip());
        m_focusToolTipRemembered = true;
    }
    m_focusButton->setToolTip(available ? m_focusButton->property(kFocusToolTipProperty).toString()
                                        : QStringLiteral("Focus Mode \u2014 connect your iPhone first"));
}

// ---- painting ---------------------------------------------------------------

void FloatingToolbar::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 16, 16);
    // An alpha of 242 out of 255 makes the body about 95 % opaque, so the picture beneath shows
    // through faintly; the edge, with 15, is barely more than a hint of white.
    painter.fillPath(path, QColor(34, 34, 40, 242));
    painter.strokePath(path, QPen(QColor(255, 255, 255, 15), 1, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
}

} // namespace velmarinth
