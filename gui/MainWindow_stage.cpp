// The stage page: the review and editing page of a recorded session, its
// editor header and the Guide view's slide header.

#include "gui/stagekit/KeyChord.h"
#include "gui/MainWindow.h"
#include "stage/StageControlPanel.h"

#include "gui/EditPanel.h"
#include "gui/SessionDetailPanel.h"
#include "gui/SnapshotAnnotator.h"
#include "gui/SessionViewer.h"
#include "gui/StageReviewLeftRail.h"
#include "gui/StagePageRules.h"
#include "gui/stagekit/StageIcons.h"
#include "stage/ShortcutsSheet.h"
#include "stage/StageToolsCapsule.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace velmarinth {

namespace {

const char *const kInk = "#F4F5F8";
const char *const kInkMuted = "#9A9EA8";
const char *const kViolet = "#7C6CF5";

QString labelStyle(const char *colour, int pixelSize, const char *weight = nullptr)
{
    const QString weightRule = weight ? QStringLiteral(" font-weight: %1;").arg(QLatin1String(weight)) : QString();
    return QStringLiteral("QLabel { color: %1; font-size: %2px;%3 background: transparent; border: none; }")
        .arg(QLatin1String(colour))
        .arg(pixelSize)
        .arg(weightRule);
}

// Dashed guides at 90 % and 80 % of the picture area, for keeping titles
// and pointers clear of the edges that players crop.
class SafeAreaOverlay : public QWidget {
public:
    explicit SafeAreaOverlay(QWidget *parent) : QWidget(parent)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_NoSystemBackground);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(Qt::NoBrush);
        const auto guide = [&](double fraction, int alpha) {
            painter.setPen(QPen(QColor(255, 255, 255, alpha), 1, Qt::DashLine, Qt::SquareCap, Qt::BevelJoin));
            const QRectF r(width() * (1 - fraction) / 2, height() * (1 - fraction) / 2, width() * fraction,
                           height() * fraction);
            painter.drawRoundedRect(r, 6, 6);
        };
        guide(0.90, 120);
        guide(0.80, 70);
    }
};

} // namespace

QPushButton *makeStageIconButton(const QString &text, const QString &toolTip, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(QStringLiteral("stageIco"));
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedSize(28, 28);
    button->setToolTip(toolTip);
    button->setStyleSheet(QStringLiteral("QPushButton#stageIco { color: %1; background-color: %2;   border: 1px solid %3; "
                                         "border-radius: 8px; font-size: 13px;   padding: 0; }"
                                         "QPushButton#stageIco:hover { color: %4; border-color: %5; }"
                                         "QPushButton#stageIco:disabled { color: rgba(154,158,168,0.4);   "
                                         "border-color: rgba(42,44,52,0.6); }")
                              .arg(QLatin1String(kInkMuted), QStringLiteral("#1D1F27"), QStringLiteral("#2A2C34"),
                                   QLatin1String(kInk), QStringLiteral("#3A3F4D")));
    return button;
}

QString pillStyleSheet(const QString &selector, bool primary)
{
    if (primary)
        return QStringLiteral("%1 { color: #FFFFFF; background-color: %2; border: 1px solid %2;   border-radius: 14px; "
                              "min-height: 28px; max-height: 28px;   padding: 0 12px; font-size: %3px; font-weight: 600; }"
                              "%1:hover { background-color: #8B7BFF; border-color: #8B7BFF; }"
                              "%1:disabled { background-color: %4; border-color: %4; color: %5; }")
            .arg(selector, QLatin1String(kViolet), QString::number(12), QStringLiteral("#1D1F27"),
                 QLatin1String(kInkMuted));
    return QStringLiteral("%1 { color: %2; background: transparent; border: 1px solid %3;   border-radius: 14px; "
                          "min-height: 28px; max-height: 28px;   padding: 0 12px; font-size: %4px; font-weight: 500; }"
                          "%1:hover { border-color: %5; color: %6; }"
                          "%1:disabled { color: rgba(154,158,168,0.4); }")
        .arg(selector, QLatin1String(kInkMuted), QStringLiteral("#2A2C34"), QString::number(12),
             QStringLiteral("#3A3F4D"), QLatin1String(kInk));
}

// ---- building ---------------------------------------------------------------

QWidget *MainWindow::buildSessionViewerPage()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("sessionViewerPage"));
    page->setAttribute(Qt::WA_StyledBackground);
    page->setStyleSheet(QStringLiteral("QWidget { background: transparent; }QWidget#sessionViewerPage { background-color: %1; }")
                            .arg(QStringLiteral("#15161B")));
    auto *pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);

    auto *row = new QWidget(page);
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);

    // The snapshots rail at the row's left; the Video view collapses it
    // unless the user expanded it, the Guide view always shows it whole.
    leftRail = new StageReviewLeftRail(row);
    rowLayout->addWidget(leftRail, 0);
    // Each request acts only from the other state: a second "expand" (a
    // double click, the key and the button together) must not fold the
    // rail back.
    connect(leftRail, &StageReviewLeftRail::expandRequested, this, [this] { setSnapshotsRailVisible(true); });
    connect(leftRail, &StageReviewLeftRail::collapseRequested, this, [this] { setSnapshotsRailVisible(false); });
    connect(this, &MainWindow::snapshotsRailToggled, leftRail, [this](bool expanded) {
        if (stageView == 0)
            leftRail->setCollapsed(!expanded);
    });
    connect(leftRail, &StageReviewLeftRail::snapshotActivated, this, [this] {
        if (stageView == 0)
            applyStageView(1, false);
    });
    connect(leftRail, &StageReviewLeftRail::addSnapshotRequested, this, &MainWindow::addSnapshotAtPlayhead);

    auto *centre = new QWidget(row);
    centre->setObjectName(QStringLiteral("stageReviewCenter"));
    centre->setAttribute(Qt::WA_StyledBackground);
    centre->setStyleSheet(QStringLiteral("QWidget { background: transparent; }QWidget#stageReviewCenter { background-color: %1; }")
                              .arg(QStringLiteral("#131419")));
    auto *centreLayout = new QVBoxLayout(centre);
    centreLayout->setContentsMargins(0, 0, 0, 0);
    centreLayout->setSpacing(0);

    editorHeader = buildEditorHeader(page);
    pageLayout->addWidget(editorHeader, 0);

    slideHeaderContainer = new QWidget(centre);
    slideHeaderContainer->setObjectName(QStringLiteral("stageSlideHeaderContainer"));
    auto *slideLayout = new QVBoxLayout(slideHeaderContainer);
    slideLayout->setContentsMargins(22, 16, 22, 0);
    slideLayout->setSpacing(0);
    slideLayout->addWidget(buildSlideHeader(slideHeaderContainer));
    slideHeaderContainer->hide();
    centreLayout->addWidget(slideHeaderContainer, 0);

    videoColumn = new QWidget(centre);
    videoColumn->setObjectName(QStringLiteral("stageVideoColumn"));
    auto *columnLayout = new QVBoxLayout(videoColumn);
    columnLayout->setContentsMargins(18, 18, 18, 10);
    columnLayout->setSpacing(0);

    videoStackContainer = new QWidget(videoColumn);
    videoStackContainer->setObjectName(QStringLiteral("videoStackContainer"));
    auto *stack = new QStackedLayout(videoStackContainer);
    stack->setStackingMode(QStackedLayout::StackAll);

    // The open take: its composite preview, transport, timeline and the
    // inspector that edits its project.
    sessionViewer = new SessionViewer(videoStackContainer);
    stack->addWidget(sessionViewer);

    // One snapshot large, over the picture area of the viewer (its timeline
    // stays usable below it in the Guide view); the stage-surface layout
    // places it, and follows the picture area as the viewer's rows change.
    snapshotDetailPanel = new SessionDetailPanel(videoStackContainer);
    snapshotDetailPanel->hide();
    if (sessionViewer->pictureArea())
        sessionViewer->pictureArea()->installEventFilter(this);
    connect(snapshotDetailPanel, &SessionDetailPanel::closeRequested, this, [this] {
        const StageViewerState viewer = stageViewerState();
        if (stageView == 1 && viewer.exists && !viewer.snapshotOnly)
            applyStageView(0, false);
    });
    connect(sessionViewer, &SessionViewer::positionUpdated, this, &MainWindow::trackGuidePlayhead);

    auto *overlay = new SafeAreaOverlay(videoStackContainer);
    overlay->setObjectName(QStringLiteral("stageSafeArea"));
    overlay->hide();
    stack->addWidget(overlay);
    safeAreaOverlay = overlay;

    // Floats over the preview, outside the stacked layers; the stage-surface
    // layout places it.
    toolsCapsule = new stage::StageToolsCapsule(videoStackContainer);
    deviceFrameButton = toolsCapsule->deviceFrameButton();
    connect(toolsCapsule, &stage::StageToolsCapsule::deviceFrameToggled, snapshotDetailPanel,
            &SessionDetailPanel::setPhoneFrame);
    // A desktop take has no phone around its picture.
    connect(sessionViewer, &SessionViewer::deviceResolved, this, [this](const QString &device) {
        deviceKind = device;
        if (deviceFrameButton)
            deviceFrameButton->setChecked(device != QLatin1String("desktop"));
    });
    connect(toolsCapsule, &stage::StageToolsCapsule::zoomOutClicked, this,
            [this] { setPhoneFrameZoom(phoneFrameZoom - 10); });
    connect(toolsCapsule, &stage::StageToolsCapsule::zoomInClicked, this,
            [this] { setPhoneFrameZoom(phoneFrameZoom + 10); });
    connect(toolsCapsule, &stage::StageToolsCapsule::fitClicked, this, [this] { setPhoneFrameZoom(100); });
    connect(toolsCapsule, &stage::StageToolsCapsule::safeAreaToggled, this, &MainWindow::setSafeAreaGuides);
    connect(toolsCapsule, &stage::StageToolsCapsule::fullscreenClicked, this, &MainWindow::toggleFullScreen);

    videoStackContainer->installEventFilter(this);
    columnLayout->addWidget(videoStackContainer, 1);

    emptyGuideHint = new QLabel(videoStackContainer);
    emptyGuideHint->setObjectName(QStringLiteral("stageEmptyGuideHint"));
    emptyGuideHint->setAlignment(Qt::AlignCenter);
    emptyGuideHint->setWordWrap(true);
    emptyGuideHint->setText(QStringLiteral("No pins were dropped while recording.\n"
                                           "Scan the video below and press \uFF0B (or K) at each moment you want in the guide."));
    emptyGuideHint->setStyleSheet(
        QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; border: none; line-height: 1.5; }")
            .arg(QLatin1String(kInkMuted))
            .arg(13));
    emptyGuideHint->hide();
    stack->addWidget(emptyGuideHint);
    // Adding to a stacked layout shows the widget; the hint starts hidden.
    emptyGuideHint->hide();
    overlay->hide();

    guidePrompt = new QWidget(videoStackContainer);
    guidePrompt->setObjectName(QStringLiteral("guideAddCta"));
    guidePrompt->setAttribute(Qt::WA_StyledBackground);
    guidePrompt->setStyleSheet(QStringLiteral("QWidget#guideAddCta { background-color: rgba(29,31,39,0.94);   "
                                              "border: 1px solid %1; border-radius: 22px; }")
                                   .arg(QStringLiteral("#3A3F4D")));
    auto *promptLayout = new QHBoxLayout(guidePrompt);
    promptLayout->setContentsMargins(14, 6, 8, 6);
    promptLayout->setSpacing(10);
    guidePromptLabel = new QLabel(QStringLiteral("Not a snapshot yet"), guidePrompt);
    guidePromptLabel->setStyleSheet(labelStyle(kInkMuted, 12));
    promptLayout->addWidget(guidePromptLabel);
    auto *addButton = new QPushButton(QStringLiteral("\uFF0B Add snapshot"), guidePrompt);
    addButton->setObjectName(QStringLiteral("guideAddBtn"));
    addButton->setCursor(Qt::PointingHandCursor);
    addButton->setAccessibleName(QStringLiteral("Add a snapshot at the playhead"));
    addButton->setToolTip(QStringLiteral("K"));
    addButton->setFixedHeight(28);
    addButton->setStyleSheet(QStringLiteral("QPushButton#guideAddBtn { background-color: %1; color: #FFFFFF;   border: none; "
                                            "border-radius: 14px; padding: 0 12px;   font-size: %2px; font-weight: 600; }"
                                            "QPushButton#guideAddBtn:hover { background-color: %3; }")
                                 .arg(QLatin1String(kViolet))
                                 .arg(12)
                                 .arg(QStringLiteral("#A99FFF")));
    connect(addButton, &QPushButton::clicked, this, &MainWindow::addSnapshotAtPlayhead);
    promptLayout->addWidget(addButton);
    guidePrompt->hide();

    centreLayout->addWidget(videoColumn, 1);
    rowLayout->addWidget(centre, 1);

    // Built and fed, never laid out or shown: its export button is the one
    // the controller's export flow drives, so it keeps the open take's
    // length, size and trim.
    editPanel = new EditPanel(centre);
    editPanel->hide();
    connect(sessionViewer, &SessionViewer::trimChanged, editPanel, &EditPanel::setTrim);
    connect(sessionViewer, &SessionViewer::sessionMetadataReady, this,
            [this](double duration, int canvasWidth, int canvasHeight) {
                setClipDuration(duration);
                editPanel->setDuration(duration);
                if (canvasWidth > 0 && canvasHeight > 0)
                    editPanel->setSourceSize(canvasWidth, canvasHeight);
                editPanel->hide();
            });
    connect(editPanel, &EditPanel::resetRequested, sessionViewer, [this] { sessionViewer->setTrimRange(-1, -1, true); });

    auto *rail = new QWidget(row);
    rail->setObjectName(QStringLiteral("stageReviewRecapRail"));
    rail->setAttribute(Qt::WA_StyledBackground);
    rail->setFixedWidth(340);
    rail->setStyleSheet(QStringLiteral("QWidget { background: transparent; }QWidget#stageReviewRecapRail { background-color: %1;   "
                                       "border-left: 1px solid %2; }")
                            .arg(QStringLiteral("#14161C"), QStringLiteral("#2B2D34")));
    auto *railLayout = new QVBoxLayout(rail);
    railLayout->setContentsMargins(12, 12, 12, 12);
    railLayout->setSpacing(0);
    inspectorStack = new QStackedWidget(rail);
    auto *recapPage = new QWidget(inspectorStack);
    auto *recapLayout = new QVBoxLayout(recapPage);
    recapLayout->setContentsMargins(0, 0, 0, 0);
    recapLayout->setSpacing(0);
    recapLayout->addStretch(1);
    inspectorStack->addWidget(recapPage);
    auto *inspectorPage = new QWidget(inspectorStack);
    auto *inspectorLayout = new QVBoxLayout(inspectorPage);
    inspectorLayout->setContentsMargins(0, 0, 0, 0);
    inspectorLayout->setSpacing(0);
    auto *inspectorScroll = new QScrollArea(inspectorPage);
    inspectorScroll->setWidgetResizable(true);
    inspectorScroll->setFrameShape(QFrame::NoFrame);
    inspectorScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    inspectorScroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    inspectorLayout->addWidget(inspectorScroll, 1);
    // The open take's inspector lives in this column, beside the preview,
    // not in the viewer's own row. The viewer makes it when a take is first
    // opened or the page first shows (showStage).
    if (sessionViewer) {
        connect(sessionViewer, &SessionViewer::inspectorMade, inspectorScroll,
                [inspectorScroll](stage::StageControlPanel *inspector) { inspectorScroll->setWidget(inspector); });
    }
    inspectorStack->addWidget(inspectorPage);
    inspectorStack->setCurrentIndex(1);
    railLayout->addWidget(inspectorStack, 1);

    aiTokenLabel = new QLabel(rail);
    aiTokenLabel->setObjectName(QStringLiteral("stageAiTokens"));
    aiTokenLabel->hide();

    rowLayout->addWidget(rail, 0);
    pageLayout->addWidget(row, 1);

    stageShortcutsSheet = new stage::ShortcutsSheet(page);
    // A closed take leaves nothing of itself on the way back to the console:
    // no trim in the edit panel, no sheet over the next page. A take that
    // closes while another page shows (its folder went away) leaves that
    // page where it is.
    connect(sessionViewer, &SessionViewer::closed, this, [this] {
        editPanel->resetEdits();
        stageShortcutsSheet->hideSheet();
        if (currentPage() == StagePage)
            showMainPage();
    });
    return page;
}

QWidget *MainWindow::buildEditorHeader(QWidget *parent)
{
    auto *header = new QWidget(parent);
    header->setObjectName(QStringLiteral("stageEditorHeader"));
    header->setAttribute(Qt::WA_StyledBackground);
    header->setFixedHeight(48);
    header->setStyleSheet(QStringLiteral("QWidget { background: transparent; }QWidget#stageEditorHeader { background-color: %1;   "
                                         "border-bottom: 1px solid %2; }")
                              .arg(QStringLiteral("#1B1D23"), QStringLiteral("#2B2D34")));
    auto *layout = new QHBoxLayout(header);
    layout->setContentsMargins(14, 0, 14, 0);
    layout->setSpacing(10);

    auto *brand = new QWidget(header);
    auto *brandLayout = new QHBoxLayout(brand);
    brandLayout->setContentsMargins(0, 0, 4, 0);
    brandLayout->setSpacing(8);
    auto *badge = new QLabel(QStringLiteral("V"), brand);
    badge->setObjectName(QStringLiteral("stageBrandBadge"));
    badge->setFixedSize(22, 22);
    badge->setAlignment(Qt::AlignCenter);
    badge->setStyleSheet(QStringLiteral("QLabel { color: #FFFFFF; background-color: %1; border-radius: 7px;   "
                                        "font-size: 12px; font-weight: 700; border: none; }")
                             .arg(QLatin1String(kViolet)));
    auto *name = new QLabel(QStringLiteral("Velmarinth"), brand);
    name->setStyleSheet(labelStyle(kInk, 13, "700"));
    brandLayout->addWidget(badge);
    brandLayout->addWidget(name);
    layout->addWidget(brand, 0, Qt::AlignVCenter);

    libraryPill = new QPushButton(QStringLiteral("\u2039 Library"), header);
    libraryPill->setObjectName(QStringLiteral("stageLibraryPill"));
    libraryPill->setCursor(Qt::PointingHandCursor);
    libraryPill->setToolTip(QStringLiteral("Back to the library"));
    libraryPill->setAccessibleName(QStringLiteral("Back to the library"));
    libraryPill->setStyleSheet(pillStyleSheet(QStringLiteral("QPushButton#stageLibraryPill"), false));
    layout->addWidget(libraryPill, 0, Qt::AlignVCenter);

    auto *titleColumn = new QVBoxLayout;
    titleColumn->setContentsMargins(4, 0, 0, 0);
    titleColumn->setSpacing(1);
    headerTitle = new QLabel(QStringLiteral("Screen Recording"), header);
    headerTitle->setObjectName(QStringLiteral("stageHeaderTitle"));
    headerTitle->setTextFormat(Qt::PlainText);
    headerTitle->setStyleSheet(labelStyle(kInk, 13, "600"));
    headerDetails = new QLabel(header);
    headerDetails->setObjectName(QStringLiteral("stageHeaderDetails"));
    // File names come from session folders a user may have been sent.
    headerDetails->setTextFormat(Qt::PlainText);
    headerDetails->setStyleSheet(labelStyle(kInkMuted, 11));
    titleColumn->addWidget(headerTitle);
    titleColumn->addWidget(headerDetails);
    layout->addLayout(titleColumn);
    layout->setAlignment(titleColumn, Qt::AlignVCenter);
    layout->addStretch(1);

    auto *modeSwitch = new QWidget(header);
    modeSwitch->setObjectName(QStringLiteral("stageReviewModeSwitch"));
    modeSwitch->setAttribute(Qt::WA_StyledBackground);
    modeSwitch->setStyleSheet(QStringLiteral("QWidget#stageReviewModeSwitch { background-color: %1;   border: 1px solid %2; "
                                             "border-radius: 15px; }")
                                  .arg(QStringLiteral("#1D1F27"), QStringLiteral("#2A2C34")));
    auto *switchLayout = new QHBoxLayout(modeSwitch);
    switchLayout->setContentsMargins(2, 2, 2, 2);
    switchLayout->setSpacing(0);
    const QString modeStyle =
        QStringLiteral("QPushButton { background: transparent; color: %1; border: none;   border-radius: 13px; "
                       "padding: 0 14px; min-height: 26px;   max-height: 26px; font-size: %2px; font-weight: 600; }"
                       "QPushButton:hover:!checked { color: %3; }"
                       "QPushButton:checked { background-color: %4; color: %3; }"
                       "QPushButton:disabled { color: rgba(154, 158, 168, 0.45); }")
            .arg(QLatin1String(kInkMuted))
            .arg(12)
            .arg(QLatin1String(kInk), QStringLiteral("rgba(124,108,245,0.18)"));
    auto *video = new QPushButton(QStringLiteral("\u25B6 Video"), modeSwitch);
    video->setObjectName(QStringLiteral("stageVideoButton"));
    auto *guide = new QPushButton(QStringLiteral("\u25C6 Guide"), modeSwitch);
    guide->setObjectName(QStringLiteral("stageGuideButton"));
    for (QPushButton *button : {video, guide}) {
        button->setCheckable(true);
        button->setAutoExclusive(true);
        button->setCursor(Qt::PointingHandCursor);
    }
    video->setStyleSheet(modeStyle);
    guide->setStyleSheet(modeStyle + QStringLiteral("QPushButton { text-align: left; }"));
    auto *guideLayout = new QHBoxLayout(guide);
    guideLayout->setContentsMargins(0, 0, 14, 0);
    guideLayout->addStretch(1);
    snapshotCountLabel = new QLabel(guide);
    snapshotCountLabel->setObjectName(QStringLiteral("stageSnapshotCount"));
    snapshotCountLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    snapshotCountLabel->setStyleSheet(labelStyle("#C9C2FF", 11, "600"));
    guideLayout->addWidget(snapshotCountLabel, 0, Qt::AlignVCenter);
    switchLayout->addWidget(video);
    switchLayout->addWidget(guide);
    videoButton = video;
    guideButton = guide;
    sizeModeButtons();
    video->setChecked(true);
    video->setToolTip(keyChordText(QStringLiteral("Video  \u23181")));
    guide->setToolTip(keyChordText(QStringLiteral("Guide  \u23182")));
    layout->addWidget(modeSwitch, 0, Qt::AlignVCenter);
    layout->addStretch(1);

    auto *actions = new QWidget(header);
    auto *actionsLayout = new QHBoxLayout(actions);
    actionsLayout->setContentsMargins(0, 0, 0, 0);
    actionsLayout->setSpacing(8);
    const QString symbolFont = QStringLiteral("QPushButton#stageIco { font-family: 'Apple Symbols', 'Segoe UI Symbol', "
                                              "'Noto Sans Symbols2', sans-serif; font-size: 15px; }");
    undoButton = makeStageIconButton(QStringLiteral("\u21B6"), QString(), actions);
    undoButton->setStyleSheet(undoButton->styleSheet() + symbolFont);
    undoButton->setAccessibleName(QStringLiteral("Undo"));
    undoButton->setToolTip(keyChordText(QStringLiteral("Undo the last AI change or snapshot (\u2318Z)")));
    redoButton = makeStageIconButton(QStringLiteral("\u21B7"), QStringLiteral("Redo arrives with the full undo stack"), actions);
    redoButton->setStyleSheet(redoButton->styleSheet() + symbolFont);
    redoButton->setAccessibleName(QStringLiteral("Redo"));
    redoButton->setEnabled(false);
    redoButton->hide();
    shortcutsButton = makeStageIconButton(QStringLiteral("?"), QStringLiteral("Keyboard shortcuts (?)"), actions);
    shortcutsButton->setAccessibleName(QStringLiteral("Keyboard shortcuts"));
    exportPill = new QPushButton(QStringLiteral("Export \u25BE"), actions);
    exportPill->setObjectName(QStringLiteral("stageExportPill"));
    exportPill->setCursor(Qt::PointingHandCursor);
    exportPill->setToolTip(keyChordText(QStringLiteral("Export video, GIF, guide or text. \u2318E")));
    exportPill->setAccessibleName(QStringLiteral("Export"));
    exportPill->setStyleSheet(pillStyleSheet(QStringLiteral("QPushButton#stageExportPill"), true));
    doneButton = new QPushButton(QStringLiteral("Done"), actions);
    doneButton->setObjectName(QStringLiteral("stageReviewClose"));
    doneButton->setCursor(Qt::PointingHandCursor);
    doneButton->setToolTip(QStringLiteral("Close session  Esc"));
    doneButton->setAccessibleName(QStringLiteral("Done \u2014 close session"));
    doneButton->setStyleSheet(pillStyleSheet(QStringLiteral("QPushButton#stageReviewClose"), false));
    for (QWidget *w : std::initializer_list<QWidget *>{undoButton, redoButton, shortcutsButton, exportPill, doneButton})
        actionsLayout->addWidget(w, 0, Qt::AlignVCenter);
    layout->addWidget(actions, 0, Qt::AlignVCenter);

    // Both leave the session the same way.
    connect(libraryPill, &QPushButton::clicked, doneButton, &QPushButton::click);
    connect(video, &QPushButton::clicked, this, [this] { applyStageView(0, true); });
    connect(guide, &QPushButton::clicked, this, [this] {
        if (stageView != 1)
            emit snapshotsTabClicked();
        applyStageView(1, true);
    });
    connect(undoButton, &QPushButton::clicked, this, &MainWindow::undoRequested);
    connect(redoButton, &QPushButton::clicked, this, &MainWindow::redoRequested);
    connect(shortcutsButton, &QPushButton::clicked, this, [this] {
        if (stageShortcutsSheet)
            stageShortcutsSheet->toggle();
    });
    connect(exportPill, &QPushButton::clicked, this, &MainWindow::exportRequested);
    return header;
}

QWidget *MainWindow::buildSlideHeader(QWidget *parent)
{
    auto *header = new QWidget(parent);
    header->setObjectName(QStringLiteral("stageSlideHeader"));
    auto *layout = new QHBoxLayout(header);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    slideTitleLabel = new QLabel(slideTitle, header);
    slideTitleLabel->setObjectName(QStringLiteral("stageSlideTitle"));
    // Snapshot titles may come from AI replies or a session someone sent.
    slideTitleLabel->setTextFormat(Qt::PlainText);
    slideTitleLabel->setStyleSheet(labelStyle(kInk, 14, "600"));
    layout->addWidget(slideTitleLabel, 0, Qt::AlignVCenter);

    renameButton = new QPushButton(header);
    renameButton->setObjectName(QStringLiteral("stageRenameSnapshot"));
    renameButton->setCursor(Qt::PointingHandCursor);
    renameButton->setFixedSize(22, 22);
    ensureStageIconResources();
    renameButton->setIcon(QIcon(QStringLiteral(":/icons/stage/pen.svg")));
    renameButton->setIconSize(QSize(13, 13));
    renameButton->setToolTip(QStringLiteral("Rename this snapshot"));
    renameButton->setAccessibleName(QStringLiteral("Rename snapshot"));
    renameButton->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"
                                               "QPushButton:hover { background-color: %1; border-radius: 6px; }")
                                    .arg(QStringLiteral("#232732")));
    layout->addWidget(renameButton, 0, Qt::AlignVCenter);

    slideMetaLabel = new QLabel(header);
    slideMetaLabel->setObjectName(QStringLiteral("stageSlideMeta"));
    slideMetaLabel->setTextFormat(Qt::PlainText);
    slideMetaLabel->setStyleSheet(labelStyle(kInkMuted, 11));
    layout->addWidget(slideMetaLabel, 0, Qt::AlignVCenter);
    layout->addStretch(1);

    previousButton = makeStageIconButton(QStringLiteral("\u2039"), keyChordText(QStringLiteral("Previous snapshot  \u2325\u2190")),
                                         header);
    previousButton->setAccessibleName(QStringLiteral("Previous snapshot"));
    nextButton = makeStageIconButton(QStringLiteral("\u203A"), keyChordText(QStringLiteral("Next snapshot  \u2325\u2192")), header);
    nextButton->setAccessibleName(QStringLiteral("Next snapshot"));
    showInVideoButton = new QPushButton(QStringLiteral("\u25C6 Show in video"), header);
    showInVideoButton->setObjectName(QStringLiteral("stageShowInVideo"));
    showInVideoButton->setCursor(Qt::PointingHandCursor);
    showInVideoButton->setToolTip(QStringLiteral("Show this moment in the video"));
    showInVideoButton->setAccessibleName(QStringLiteral("Show in video"));
    showInVideoButton->setStyleSheet(pillStyleSheet(QStringLiteral("QPushButton#stageShowInVideo"), false));
    connect(showInVideoButton, &QPushButton::clicked, this, &MainWindow::showSnapshotInVideo);
    for (QPushButton *button : {previousButton, nextButton, showInVideoButton}) {
        layout->addWidget(button, 0, Qt::AlignVCenter);
        button->hide();
    }
    slideHeaderLayout = layout;
    return header;
}

// ---- header setters -----------------------------------------------------------

void MainWindow::sizeModeButtons()
{
    if (!videoButton || !guideButton)
        return;
    videoButton->setMinimumWidth(modeButtonMinimumWidth(videoButton->font(), videoButton->text(), QString()));
    const QString count = snapshotCountLabel ? snapshotCountLabel->text() : QString();
    guideButton->setMinimumWidth(modeButtonMinimumWidth(guideButton->font(), guideButton->text(), count));
}

void MainWindow::setSnapshotCount(int count)
{
    if (snapshotCountLabel)
        snapshotCountLabel->setText(count < 1 ? QString() : QStringLiteral("\u00B7 %1").arg(count));
    sizeModeButtons();
    updateSlideHeader();
    if (emptyGuideHint) {
        const bool show = stageView == 1 && count == 0;
        emptyGuideHint->setVisible(show);
        if (show)
            emptyGuideHint->raise();
    }
}

void MainWindow::setSlideTitle(const QString &title, const QString &meta)
{
    slideTitle = title.isEmpty() ? QStringLiteral("Snapshot") : title;
    if (slideTitleLabel)
        slideTitleLabel->setText(slideTitle);
    slideMetaPrefix = meta;
    scanning = false;
    if (guidePrompt)
        guidePrompt->hide();
    updateSlideHeader();
}

void MainWindow::setClipDuration(double seconds)
{
    const StageViewerState viewer = stageViewerState();
    if (!viewer.exists)
        return;
    if (headerTitle)
        headerTitle->setText(stageHeaderTitle(viewer.snapshotOnly, deviceKind));
    if (headerDetails) {
        const QFileInfo file(viewer.recordingPath);
        const qint64 bytes = !viewer.recordingPath.isEmpty() && file.exists() ? file.size() : 0;
        headerDetails->setText(stageHeaderDetails(viewer.snapshotOnly, viewer.recordingPath, seconds,
                                                  viewer.captureModeText, deviceKind, bytes));
    }
    updateSlideHeader();
}

void MainWindow::updateSlideHeader()
{
    const StageViewerState viewer = stageViewerState();
    const int current = viewer.exists ? viewer.currentSnapshot : -1;
    const int count = viewer.exists ? int(viewer.snapshotTimes.size()) : 0;
    if (slideMetaLabel)
        slideMetaLabel->setText(slideMetaText(slideMetaPrefix, current, count));
    const SlideButtons states = slideButtonStates(current, count, viewer.exists && !viewer.snapshotOnly);
    if (previousButton)
        previousButton->setEnabled(states.previous);
    if (nextButton)
        nextButton->setEnabled(states.next);
    if (showInVideoButton)
        showInVideoButton->setEnabled(states.showInVideo);
}

void MainWindow::setViewTab(int view)
{
    applyStageView(view, true);
}

StageViewerState MainWindow::stageViewerState() const
{
    // Only a viewer with a take open counts: before the first take (and
    // after an unload) the stage keeps its neutral texts and both views.
    StageViewerState state;
    if (!sessionViewer || sessionViewer->sessionDir().isEmpty())
        return state;
    state.exists = true;
    state.snapshotOnly = sessionViewer->isSnapshotOnly();
    state.playing = sessionViewer->isPlaying();
    state.positionSec = sessionViewer->playbackPosition();
    state.recordingPath = sessionViewer->mountedRecording();
    state.captureModeText = sessionViewer->captureModeText();
    state.currentSnapshot = sessionViewer->selectedSnapshot();
    for (const recording::TimelineMarker &marker : sessionViewer->markers())
        state.snapshotTimes.append(std::isfinite(marker.timeSec) && marker.timeSec >= 0 ? marker.timeSec : -1.0);
    if (state.currentSnapshot >= state.snapshotTimes.size())
        state.currentSnapshot = -1;
    return state;
}

// ---- view switch and layout ----------------------------------------------------

void MainWindow::applyStageView(int view, bool autoSelectFirst)
{
    emit stageViewAboutToChange(view);
    const StageViewerState viewer = stageViewerState();
    const bool noVideo = viewer.exists && viewer.snapshotOnly;
    if (videoButton) {
        videoButton->setEnabled(!noVideo);
        videoButton->setToolTip(noVideo ? QStringLiteral("No video in this session")
                                        : keyChordText(QStringLiteral("Video  \u23181")));
    }
    const int previousView = stageView;
    stageView = noVideo ? 1 : (view == 1 ? 1 : 0);
    const bool guide = stageView == 1;
    if (sessionViewer)
        sessionViewer->setControlPanelState(guide);
    if (videoButton)
        videoButton->setChecked(!guide);
    if (guideButton)
        guideButton->setChecked(guide);
    if (currentPage() == StagePage)
        setWindowTitle(guide ? QStringLiteral("Velmarinth \u2014 Guide") : QStringLiteral("Velmarinth \u2014 Editor"));
    if (slideHeaderContainer)
        slideHeaderContainer->setVisible(guide);
    if (videoColumn && videoColumn->layout()) {
        if (guide)
            videoColumn->layout()->setContentsMargins(22, 10, 22, 16);
        else
            videoColumn->layout()->setContentsMargins(18, 18, 18, 10);
    }
    if (sessionViewer) {
        // Guide collapses the timeline's lanes; Video brings back the
        // user's own choice. A take without video has nothing to show in
        // Guide but its snapshots.
        sessionViewer->setShowEditor(guide);
        sessionViewer->setVisible(!(guide && sessionViewer->isSnapshotOnly()));
    }
    scanning = false;
    if (guidePrompt)
        guidePrompt->hide();
    // A recording whose rail holds no snapshots: place the Guide view on the
    // playhead once the switch has settled.
    if (guide && viewer.exists && !viewer.snapshotOnly && viewer.snapshotTimes.isEmpty())
        QTimer::singleShot(0, this, [this] { trackGuidePlayhead(stageViewerState().positionSec); });
    // The capsule is compact over the video and full in the slide header.
    if (toolsCapsule) {
        toolsCapsule->setCompact(!guide);
        if (!guide && toolsCapsule->parentWidget() != videoStackContainer) {
            if (slideHeaderLayout)
                slideHeaderLayout->removeWidget(toolsCapsule);
            toolsCapsule->setParent(videoStackContainer);
        } else if (guide && slideHeaderLayout && toolsCapsule->parentWidget() != slideHeaderLayout->parentWidget()) {
            toolsCapsule->setParent(slideHeaderLayout->parentWidget());
            slideHeaderLayout->addWidget(toolsCapsule, 0, Qt::AlignVCenter);
        }
        toolsCapsule->show();
    }
    // A view switch always turns the safe-area guides off.
    if (safeAreaOverlay)
        safeAreaOverlay->hide();
    const int count = int(viewer.snapshotTimes.size());
    if (emptyGuideHint) {
        emptyGuideHint->setVisible(guide && count == 0);
        if (guide && count == 0)
            emptyGuideHint->raise();
    }
    if (leftRail) {
        leftRail->setCollapsed(!guide && !railExpanded);
        leftRail->setCollapseButtonVisible(!guide);
    }
    if (snapshotDetailPanel && sessionViewer) {
        SnapshotAnnotator *annotator = snapshotDetailPanel->annotator();
        stage::StageControlPanel *inspector = sessionViewer->hasInspector() ? sessionViewer->inspector() : nullptr;
        if (!guide) {
            if (previousView == 1 || !snapshotDetailPanel->isHidden()) {
                snapshotDetailPanel->hide();
                annotator->setTool(QString());
                if (inspector)
                    inspector->setGuideAnnotateTool(QString());
                // Playback the Guide view paused goes on.
                if (m_pausedForGuide && !sessionViewer->isPlaying())
                    sessionViewer->onPlayPause();
                m_pausedForGuide = false;
            }
        } else if (viewer.currentSnapshot >= 0) {
            if (snapshotDetailPanel->isHidden()) {
                m_pausedForGuide = m_pausedForGuide || sessionViewer->isPlaying();
                sessionViewer->pauseAndRemember();
                snapshotDetailPanel->show();
                snapshotDetailPanel->raise();
            }
            if (annotator->tool().isEmpty())
                annotator->setTool(QStringLiteral("draw"));
            if (inspector)
                inspector->setGuideAnnotateTool(annotator->tool());
        } else if (autoSelectFirst && count > 0 && leftRail) {
            leftRail->activateSnapshot(0);
        }
    }
    if (editPanel)
        editPanel->hide();
    if (inspectorStack)
        inspectorStack->setCurrentIndex(1);
    updateSlideHeader();
    layoutStageSurfaces();
}

void MainWindow::layoutStageSurfaces()
{
    if (!videoStackContainer)
        return;
    const int w = videoStackContainer->width();
    const int h = videoStackContainer->height();
    if (safeAreaOverlay)
        safeAreaOverlay->setGeometry(0, 0, w, h);
    if (toolsCapsule && toolsCapsule->parentWidget() == videoStackContainer) {
        const QSize hint = toolsCapsule->sizeHint();
        toolsCapsule->resize(hint);
        toolsCapsule->move((w - hint.width()) / 2, h - hint.height() - 14);
        toolsCapsule->raise();
    }
    if (snapshotDetailPanel) {
        // Over the viewer's picture area while the viewer shows; over the
        // whole container when it is hidden (a take without video).
        QRect area(0, 0, w, h);
        QWidget *picture = sessionViewer ? sessionViewer->pictureArea() : nullptr;
        if (picture && !sessionViewer->isHidden() && videoStackContainer->isAncestorOf(picture))
            area = QRect(picture->mapTo(videoStackContainer, QPoint(0, 0)), picture->size());
        snapshotDetailPanel->setGeometry(area);
    }
    if (guidePrompt) {
        const QSize hint = guidePrompt->sizeHint();
        guidePrompt->resize(hint);
        guidePrompt->move((w - hint.width()) / 2, h - hint.height() - 18);
        guidePrompt->raise();
    }
}

void MainWindow::setPhoneFrameZoom(int percent)
{
    phoneFrameZoom = clampPhoneFrameZoom(percent);
    if (toolsCapsule)
        toolsCapsule->setZoomText(phoneFrameZoomText(phoneFrameZoom));
    if (snapshotDetailPanel)
        snapshotDetailPanel->setPhoneFrameScale(phoneFrameZoom / 100.0);
    layoutStageSurfaces();
}

void MainWindow::setSafeAreaGuides(bool on)
{
    if (!safeAreaOverlay)
        return;
    safeAreaOverlay->setVisible(on && stageView == 0);
    if (on)
        safeAreaOverlay->raise();
    layoutStageSurfaces();
}

void MainWindow::leaveScanning()
{
    if (!scanning)
        return;
    if (snapshotDetailPanel) {
        snapshotDetailPanel->show();
        snapshotDetailPanel->raise();
    }
    if (slideTitleLabel)
        slideTitleLabel->setText(slideTitle);
    updateSlideHeader();
}

void MainWindow::trackGuidePlayhead(double seconds)
{
    const StageViewerState viewer = stageViewerState();
    if (stageView != 1 || !viewer.exists || viewer.snapshotOnly || !snapshotDetailPanel)
        return;
    const GuideTrackingStep step =
        guideTrackingStep(viewer.currentSnapshot, viewer.snapshotTimes, viewer.playing, seconds);
    switch (step.action) {
    case GuideTrackingStep::Action::Ignore:
        return;
    case GuideTrackingStep::Action::Settle:
    case GuideTrackingStep::Action::Select:
        // Selecting goes through the rail, which shows the detail panel.
        if (step.action == GuideTrackingStep::Action::Settle || !leftRail) {
            leaveScanning();
        } else {
            leftRail->activateSnapshot(step.snapshot);
            snapshotDetailPanel->show();
            snapshotDetailPanel->raise();
        }
        scanning = false;
        if (guidePrompt)
            guidePrompt->hide();
        return;
    case GuideTrackingStep::Action::Scan:
        if (!scanning && !snapshotDetailPanel->isHidden())
            snapshotDetailPanel->hide();
        scanning = true;
        if (slideTitleLabel)
            slideTitleLabel->setText(step.title);
        if (slideMetaLabel)
            slideMetaLabel->setText(step.meta);
        if (guidePromptLabel)
            guidePromptLabel->setText(step.prompt);
        if (guidePrompt) {
            guidePrompt->show();
            layoutStageSurfaces();
        }
        if (emptyGuideHint && emptyGuideHint->isVisible())
            emptyGuideHint->raise();
        return;
    case GuideTrackingStep::Action::Play:
        if (!scanning && !snapshotDetailPanel->isHidden())
            snapshotDetailPanel->hide();
        scanning = true;
        if (guidePrompt)
            guidePrompt->hide();
        if (slideMetaLabel)
            slideMetaLabel->setText(step.meta);
        return;
    }
}

void MainWindow::addSnapshotAtPlayhead()
{
    if (sessionViewer)
        sessionViewer->onVideoClickedForPin();
}

void MainWindow::setSnapshotsRailVisible(bool visible)
{
    if (visible == railExpanded)
        return;
    railExpanded = visible;
    // In the Video view the rail follows (collapsed = !visible); the Guide
    // view keeps it whole and only remembers the choice.
    emit snapshotsRailToggled(visible);
}

void MainWindow::toggleSnapshotsRail()
{
    railExpanded = !railExpanded;
    emit snapshotsRailToggled(railExpanded);
}

void MainWindow::showSnapshotInVideo()
{
    const StageViewerState viewer = stageViewerState();
    double t = -1.0;
    if (viewer.exists && viewer.currentSnapshot >= 0 && viewer.currentSnapshot < viewer.snapshotTimes.size())
        t = viewer.snapshotTimes.at(viewer.currentSnapshot);
    applyStageView(0, true);
    if (sessionViewer && t >= 0)
        sessionViewer->seekTo(t);
    emit showInVideoRequested(t);
}

void MainWindow::setTokenBalance(int balance)
{
    if (!aiTokenLabel)
        return;
    aiTokenLabel->setText(balance < 0 ? QStringLiteral("\u2014 AI tokens left")
                                      : QStringLiteral("%1 AI tokens left").arg(balance));
}

} // namespace velmarinth
