// The inspector stack: the object pills, the body of the open object and
// the one routine that lays the body out for the open object, the timeline
// selection and the playhead.

#include "stage/StageControlPanel.h"

#include "stage/InspectorBlocks.h"
#include "stage/InspectorWidgets_p.h"
#include "stage/RgbText_p.h"
#include "stage/StageSwitch.h"

#include "recording/edit/SmartComposite.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace velmarinth::stage {

namespace {

// Builds the inspector's column of object pills and lays it out again whenever the open object,
// the timeline selection or the playhead changes. makeInspectorStack() creates the long-lived
// widgets once and ends with rebuildObjectView(), which derives visibility, texts and placement
// from m_openObject, m_openObjectIndex, m_selectionKind and the project. A single body widget
// serves all objects and is moved under the open pill. A click on a pill changes no state here: it
// emits objectSelected, and the layout follows once the members are updated and a rebuild runs.
// Guide mode is applied last, because it overrides visibility the rebuild has just set.
struct StackRow {
    // Compared with m_openObject and sent through objectSelected. No row uses 0, because 0 stands
    // for no open object.
    int kind;
    // Read with fromLatin1(), so keep it to plain ASCII; a multi-byte UTF-8 character would come
    // out as several wrong ones.
    const char *label;
    // When false, makeObjectPill() leaves the pill's toggle pointer null.
    bool hasSwitch;
};

// The stack's rows, top to bottom (Annotate stands above Sound).
const StackRow kStackRows[] = {
    {1, "Screen video", false}, {2, "Background", true}, {3, "Camera", true},
    {4, "iPhone", true},        {5, "Zooms", true},      {6, "Blurs", false},
    {7, "Text", true},          {9, "Annotate", false},  {8, "Sound", false},
};

// Moves `widget` to the end of `layout` unless it is already there.
void placeIn(QWidget *widget, QLayout *layout)
{
    // A widget already in the layout keeps its position, so repeated rebuilds do not reorder
    // anything. A null layout is accepted because callers pass one when a holder does not exist.
    if (!widget || !layout || layout->indexOf(widget) >= 0)
        return;
    // The old layout gives the widget up first; addWidget() then reparents it to the widget that
    // owns the new layout.
    if (QWidget *old = widget->parentWidget(); old && old->layout())
        old->layout()->removeWidget(widget);
    layout->addWidget(widget);
}

} // namespace

// Adds the parts in their top-to-bottom order: pills, shared object body, context card dock, guide
// rows, reset link. The returned scroll area has no parent yet, so the caller must place it in a
// layout or give it one.
QWidget *StageControlPanel::makeInspectorStack()
{
    auto *area = new anon::WidthLockedScrollArea;
    area->setObjectName(QStringLiteral("inspectorStack"));
    area->setWidgetResizable(true);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setFocusPolicy(Qt::NoFocus);
    m_stack = area;

    m_stackHost = new QWidget;
    m_stackHost->setObjectName(QStringLiteral("inspectorStackHost"));
    // The rule names the host by its object name because style sheets cascade: a bare background
    // rule would reach the widgets inside it too.
    m_stackHost->setStyleSheet(QStringLiteral("#inspectorStackHost { background: transparent; }"));
    m_stackLayout = new QVBoxLayout(m_stackHost);
    m_stackLayout->setContentsMargins(12, 10, 12, 12);
    m_stackLayout->setSpacing(8);

    for (const StackRow &row : kStackRows) {
        ObjectPill pill = makeObjectPill(row.kind, QString::fromLatin1(row.label), row.hasSwitch);
        m_stackLayout->addWidget(pill.frame);
        m_objectPills.append(pill);
    }
    syncObjectRows();

    // One body for all objects. It starts hidden below the last pill, and rebuildObjectView()
    // moves it directly under the pill that is open.
    m_objectBody = new QWidget;
    m_objectBody->setObjectName(QStringLiteral("objectBody"));
    auto *body = new QVBoxLayout(m_objectBody);
    body->setContentsMargins(4, 2, 4, 10);
    body->setSpacing(8);
    body->addWidget(makeObjectHeader());
    // A fixed slot for the context card. placeIn() can only append, so without this holder a card
    // coming back from another place would land below the cards instead of between the header and
    // the AT section.
    m_contextCardHolder = new QWidget;
    m_contextCardHolder->setObjectName(QStringLiteral("contextCardHolder"));
    auto *holder = new QVBoxLayout(m_contextCardHolder);
    holder->setContentsMargins(0, 0, 0, 0);
    holder->setSpacing(0);
    holder->addWidget(makeContextCard());
    body->addWidget(m_contextCardHolder);
    body->addWidget(makeAtSection());
    body->addWidget(makeWholeRecordingHead());
    m_zoomCard = makeZoomCard();
    m_backgroundCard = makeBackgroundCard();
    m_cursorCard = makeCursorCard();
    m_cameraCard = makeCameraCard();
    m_iphoneCard = makeIPhoneCard();
    m_textCard = makeTextCard();
    m_audioCard = makeAudioCard();
    m_annotationsCard = makeAnnotationsCard();
    // The order of this list is the order on screen. It matters for Screen video, which shows the
    // zoom card and the cursor card together.
    for (QWidget *card : {m_zoomCard, m_backgroundCard, m_cursorCard, m_cameraCard, m_iphoneCard, m_textCard,
                          m_audioCard, m_annotationsCard}) {
        // A card builder may return null; such a card is skipped here, and showCard() in
        // rebuildObjectView() tolerates it as well.
        if (!card)
            continue;
        body->addWidget(card);
        // No card of the inspector collapses.
        if (auto *inspectorCard = dynamic_cast<anon::InspectorCard *>(card))
            inspectorCard->pinOpen();
    }
    // The cards' own head switches stay hidden: the pills carry them.
    for (QWidget *headSwitch : {static_cast<QWidget *>(m_cameraSwitch), static_cast<QWidget *>(m_iphoneSwitch),
                                static_cast<QWidget *>(m_autoZoomSwitch), static_cast<QWidget *>(m_captionsSwitch)}) {
        if (headSwitch)
            headSwitch->hide();
    }
    // Added after all cards so that it closes the body whichever card is visible. Its text is set
    // on each rebuild, and it stays hidden while that text is empty.
    m_wholeFoot = noteLabel(QString());
    m_wholeFoot->setObjectName(QStringLiteral("wholeFoot"));
    m_wholeFoot->hide();
    body->addWidget(m_wholeFoot);
    m_objectBody->hide();
    m_stackLayout->addWidget(m_objectBody);

    // The context card's place while no object is open: below the pills, outside the hidden body.
    m_contextCardDock = new QWidget;
    m_contextCardDock->setObjectName(QStringLiteral("contextCardDock"));
    auto *dock = new QVBoxLayout(m_contextCardDock);
    dock->setContentsMargins(0, 4, 0, 0);
    dock->setSpacing(0);
    m_stackLayout->addWidget(m_contextCardDock);
    // Shown by applyGuideModeToStack() only, in place of the pills and the body.
    m_guideRowsHost = makeGuideCard();
    if (m_guideRowsHost) {
        m_guideRowsHost->hide();
        m_stackLayout->addWidget(m_guideRowsHost);
    }

    m_resetStylingRow = new QWidget;
    m_resetStylingRow->setObjectName(QStringLiteral("resetStylingRow"));
    auto *resetRow = new QHBoxLayout(m_resetStylingRow);
    resetRow->setContentsMargins(0, 0, 0, 0);
    // This stretch and the one after the button keep the link centred in the row.
    resetRow->addStretch();
    auto *reset = new QPushButton(QStringLiteral("Reset all styling"));
    reset->setObjectName(QStringLiteral("stackResetLink"));
    reset->setFlat(true);
    reset->setCursor(Qt::PointingHandCursor);
    reset->setAccessibleName(QStringLiteral("Reset all styling"));
    reset->setToolTip(QStringLiteral("Styling only — timeline edits stay"));
    reset->setStyleSheet(QStringLiteral("QPushButton#stackResetLink { background: transparent; border: none; color: "
                                        "#9A9EA8; font-size: 11px; font-weight: 600; padding: 2px 4px; }"
                                        "QPushButton#stackResetLink:hover { color: #F4F5F8; }"));
    connect(reset, &QPushButton::clicked, this, [this] { emit resetRequested(); });
    resetRow->addWidget(reset);
    resetRow->addStretch();
    m_stackLayout->addWidget(m_resetStylingRow);
    // The scroll area resizes the host to at least the viewport's height. The stretch takes up the
    // spare room, so a short stack stays at the top with its rows at their natural height.
    m_stackLayout->addStretch();

    // The scroll area takes ownership of the host. The rebuild has to come after this and after
    // all the parts above, since it sets the first visibility of almost everything built here.
    area->setWidget(m_stackHost);
    rebuildObjectView();
    return area;
}

// Builds a row of the stack and also the sticky copy of the open row, so both look and behave
// alike. The struct is returned by value and only points at the widgets; they belong to the frame,
// which has no parent until the caller adds it to a layout.
StageControlPanel::ObjectPill StageControlPanel::makeObjectPill(int kind, const QString &label, bool hasSwitch)
{
    ObjectPill pill;
    pill.kind = kind;
    pill.label = label;
    pill.hasSwitch = hasSwitch;

    const QColor accent(objectKindColor(kind));
    auto *frame = new QFrame;
    frame->setObjectName(QStringLiteral("objectPill"));
    frame->setAttribute(Qt::WA_StyledBackground);
    frame->setFixedHeight(40);
    frame->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    frame->setCursor(Qt::PointingHandCursor);
    // A QFrame has no clicked signal, so the panel watches the frame's events itself. The dot,
    // summary, caption and chevron are transparent to the mouse, which lets a press on them reach
    // the frame.
    frame->installEventFilter(this);
    // The looks hang on the dynamic properties "on" and "dim", and Qt re-evaluates such selectors
    // only when the style is polished again after a change. Rule order matters, as these selectors
    // weigh the same: "on" follows hover, so an open pill keeps its accent border under the
    // pointer, and "dim" comes last, so its transparent background wins over the accent fill.
    frame->setStyleSheet(
        QStringLiteral("QFrame#objectPill { background: #1D1F27; border: 1px solid #3A3F4D; border-radius: 12px; }"
                       "QFrame#objectPill:hover { border: 1px solid rgba(255,255,255,0.30); }"
                       "QFrame#objectPill[on=\"true\"] { background: rgba(%1,0.16); border: 1px solid %2; }"
                       "QFrame#objectPill[dim=\"true\"] { background: transparent; }"
                       "QPushButton#objectPillBtn { background: transparent; border: none; color: #F4F5F8; "
                       "font-size: 13px; font-weight: 600; text-align: left; padding: 0px; }"
                       "QFrame#objectPill[dim=\"true\"] QPushButton#objectPillBtn { color: #9A9EA8; }"
                       "QLabel#objectPillSum, QLabel#objectPillCap { background: transparent; border: none; "
                       "color: #9A9EA8; font-size: 12px; }"
                       "QLabel#objectPillChev { background: transparent; border: none; color: #9A9EA8; "
                       "font-size: 15px; }")
            .arg(rgbText(accent), accent.name(QColor::HexRgb).toUpper()));
    auto *layout = new QHBoxLayout(frame);
    layout->setContentsMargins(14, 0, 10, 0);
    layout->setSpacing(8);

    auto *dot = new QLabel;
    dot->setFixedSize(8, 8);
    dot->setAttribute(Qt::WA_TransparentForMouseEvents);
    dot->setStyleSheet(QStringLiteral("QLabel { background: %1; border: none; border-radius: 4px; }")
                           .arg(objectKindColor(kind)));
    layout->addWidget(dot);

    auto *button = new QPushButton(label);
    button->setObjectName(QStringLiteral("objectPillBtn"));
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    // Reachable with the Tab key, while a mouse click does not take the focus away from where it
    // was.
    button->setFocusPolicy(Qt::TabFocus);
    button->setAccessibleName(QStringLiteral("Edit %1").arg(label));
    button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Compares with m_openObject at click time, so a second click closes the object. With Camera
    // (3) open, its own pill emits (0, -1), while the Text pill emits (7, -1). The -1 means that
    // no single item is chosen.
    connect(button, &QPushButton::clicked, this, [this, kind] {
        if (kind == m_openObject)
            emit objectSelected(0, -1);
        else
            emit objectSelected(kind, -1);
    });
    layout->addWidget(button);

    auto *summary = new anon::ElideLabel;
    summary->setObjectName(QStringLiteral("objectPillSum"));
    summary->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The summary takes all spare width and thereby pushes the switch and the chevron to the right
    // edge.
    summary->setSizePolicy(QSizePolicy::Expanding, summary->sizePolicy().verticalPolicy());
    layout->addWidget(summary, 1);

    // Stays null for rows without a switch; whoever reads pill.toggle must check it.
    StageSwitch *toggle = nullptr;
    if (hasSwitch) {
        // The Zooms switch governs auto-zoom, not the object as a whole, so it gets a caption and
        // its own accessible name.
        if (kind == 5) {
            auto *caption = new QLabel(QStringLiteral("auto"));
            caption->setObjectName(QStringLiteral("objectPillCap"));
            caption->setAttribute(Qt::WA_TransparentForMouseEvents);
            layout->addWidget(caption);
        }
        toggle = new StageSwitch;
        toggle->setAccessibleName(kind == 5 ? QStringLiteral("Auto-zoom on") : QStringLiteral("%1 on").arg(label));
        // toggled also fires when code changes the check state, not just on a click. Code that
        // merely mirrors the project into the switch must block the signal, or it ends up in
        // setObjectEnabled().
        connect(toggle, &QCheckBox::toggled, this, [this, kind](bool checked) { setObjectEnabled(kind, checked); });
        layout->addWidget(toggle);
    }

    auto *chevron = new QLabel(QStringLiteral("▸"));
    chevron->setObjectName(QStringLiteral("objectPillChev"));
    chevron->setFixedWidth(14);
    chevron->setAlignment(Qt::AlignCenter);
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(chevron);

    pill.frame = frame;
    pill.button = button;
    pill.summary = summary;
    pill.toggle = toggle;
    pill.chevron = chevron;
    return pill;
}

// Holds the line that objectMetaText() produces. It starts hidden, and a rebuild shows it only
// when an object is open and that text is not empty.
QWidget *StageControlPanel::makeObjectHeader()
{
    m_objectHeader = new QWidget;
    m_objectHeader->setObjectName(QStringLiteral("objectHeader"));
    auto *layout = new QVBoxLayout(m_objectHeader);
    layout->setContentsMargins(0, 0, 0, 2);
    layout->setSpacing(6);
    m_objectMetaLabel = new QLabel;
    m_objectMetaLabel->setObjectName(QStringLiteral("objectMeta"));
    m_objectMetaLabel->setWordWrap(true);
    // Banner texts come from the project: never rich text.
    m_objectMetaLabel->setTextFormat(Qt::PlainText);
    m_objectMetaLabel->setStyleSheet(
        QStringLiteral("QLabel { background: transparent; border: none; color: #9A9EA8; font-size: 12px; }"));
    layout->addWidget(m_objectMetaLabel);
    m_objectHeader->hide();
    return m_objectHeader;
}

// Separates the settings that apply everywhere from the AT section above them. Title, note and
// visibility are rewritten by rebuildObjectView() for each object.
QWidget *StageControlPanel::makeWholeRecordingHead()
{
    m_wholeRecordingHead = new QWidget;
    m_wholeRecordingHead->setObjectName(QStringLiteral("wholeRecordingHead"));
    auto *layout = new QVBoxLayout(m_wholeRecordingHead);
    layout->setContentsMargins(0, 6, 0, 0);
    layout->setSpacing(6);
    m_wholeHead = eyebrowLabel(QStringLiteral("WHOLE RECORDING"), QStringLiteral("#C9CDD8"));
    m_wholeHead->setObjectName(QStringLiteral("wholeHead"));
    layout->addWidget(m_wholeHead);
    m_wholeHeadNote = noteLabel(QString());
    m_wholeHeadNote->setObjectName(QStringLiteral("wholeHeadNote"));
    layout->addWidget(m_wholeHeadNote);
    m_wholeRecordingHead->hide();
    return m_wholeRecordingHead;
}

// The section for what happens at the playhead. Its box holds alternatives that
// rebuildObjectView() switches between: the tile grid, the annotate tools, the camera-off message,
// or the context card while a moment is edited. Objects without a time of their own show only the
// info label instead of heading, note and box.
QWidget *StageControlPanel::makeAtSection()
{
    m_atSection = new QWidget;
    m_atSection->setObjectName(QStringLiteral("atSection"));
    auto *layout = new QVBoxLayout(m_atSection);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    m_atHeadLabel = eyebrowLabel(QStringLiteral("AT 0:00"), QStringLiteral("#C9CDD8"));
    m_atHeadLabel->setObjectName(QStringLiteral("atHead"));
    layout->addWidget(m_atHeadLabel);
    m_atNoteLabel = noteLabel(QString());
    m_atNoteLabel->setObjectName(QStringLiteral("atNote"));
    layout->addWidget(m_atNoteLabel);

    m_atBox = new QFrame;
    m_atBox->setObjectName(QStringLiteral("atBox"));
    m_atBox->setAttribute(Qt::WA_StyledBackground);
    // Kept as a member because rebuildObjectView() appends the context card to this layout while a
    // moment is being edited.
    m_atBoxLayout = new QVBoxLayout(m_atBox);
    m_atBoxLayout->setContentsMargins(10, 10, 10, 10);
    m_atBoxLayout->setSpacing(8);
    m_atGridHost = new QWidget;
    m_atGridHost->setObjectName(QStringLiteral("atGridHost"));
    m_atGridLayout = new QGridLayout(m_atGridHost);
    m_atGridLayout->setContentsMargins(0, 0, 0, 0);
    m_atGridLayout->setHorizontalSpacing(8);
    m_atGridLayout->setVerticalSpacing(8);
    m_atBoxLayout->addWidget(m_atGridHost);
    m_videoAnnotateTools = makeAnnotateTools();
    if (m_videoAnnotateTools) {
        m_videoAnnotateTools->setObjectName(QStringLiteral("videoAnnotateTools"));
        m_videoAnnotateTools->hide();
        m_atBoxLayout->addWidget(m_videoAnnotateTools);
    }
    m_cameraOffBox = new QWidget;
    m_cameraOffBox->setObjectName(QStringLiteral("cameraOffBox"));
    auto *offLayout = new QVBoxLayout(m_cameraOffBox);
    offLayout->setContentsMargins(0, 0, 0, 0);
    offLayout->setSpacing(8);
    m_cameraOffLabel = new QLabel;
    m_cameraOffLabel->setWordWrap(true);
    m_cameraOffLabel->setStyleSheet(
        QStringLiteral("QLabel { background: transparent; border: none; color: #F4F5F8; font-size: 13px; }"));
    offLayout->addWidget(m_cameraOffLabel);
    auto *jumpRow = new QHBoxLayout;
    m_nextStretchButton = outlineButton(QStringLiteral("Jump to the next camera stretch"), 24);
    m_nextStretchButton->setObjectName(QStringLiteral("nextStretchButton"));
    m_nextStretchButton->setAccessibleName(QStringLiteral("Jump to the next camera stretch"));
    // Reads the target at click time, so it follows the latest playhead state. A negative value
    // means there is no later stretch, while 0 is a valid place to jump to.
    connect(m_nextStretchButton, &QPushButton::clicked, this, [this] {
        if (m_nextCameraStretchSec >= 0)
            emit jumpRequested(m_nextCameraStretchSec);
    });
    jumpRow->addWidget(m_nextStretchButton);
    jumpRow->addStretch();
    offLayout->addLayout(jumpRow);
    m_cameraOffBox->hide();
    m_atBoxLayout->addWidget(m_cameraOffBox);
    layout->addWidget(m_atBox);

    m_atInfoLabel = new QLabel;
    m_atInfoLabel->setObjectName(QStringLiteral("atInfo"));
    m_atInfoLabel->setWordWrap(true);
    m_atInfoLabel->setAttribute(Qt::WA_StyledBackground);
    m_atInfoLabel->setStyleSheet(QStringLiteral("QLabel#atInfo { background: #1D1F27; border: 1px solid #2A2C34; "
                                                "border-radius: 12px; padding: 10px 12px; color: #C9CDD8; "
                                                "font-size: 12px; }"));
    layout->addWidget(m_atInfoLabel);
    m_atSection->hide();
    return m_atSection;
}

// Looks a pill up by kind, because kind and position differ: Annotate is kind 9 but stands at
// index 7, above Sound. Returns -1 for kind 0 and for unknown kinds, so callers must check before
// using the index.
int StageControlPanel::objectPillIndex(int kind) const
{
    for (int i = 0; i < m_objectPills.size(); ++i) {
        if (m_objectPills.at(i).kind == kind)
            return i;
    }
    return -1;
}

// Describes the stretch under the playhead, or says that the camera is off there. Example: with
// stretches 0 to 10 s and 20 s to an open end, a playhead at 25 s gives t = 25000, the first
// stretch fails t < 10000, the second matches, and the text names stretch 2 of 2, running from 20
// s to the project's duration.
QString StageControlPanel::cameraMetaText() const
{
    const auto stretches = recording::normalizedCameraSegments(m_project.camera);
    if (stretches.isEmpty())
        return QStringLiteral("No camera in this recording");
    if (m_cameraOffAtPlayhead) {
        if (m_nextCameraStretchSec >= 0)
            return QStringLiteral("Off at %1 · next stretch %2")
                .arg(clockText(m_playheadSec), clockText(m_nextCameraStretchSec));
        return QStringLiteral("Off at %1 · no later stretch").arg(clockText(m_playheadSec));
    }
    // Segment times are in milliseconds and the playhead is in seconds; the cast drops the
    // fraction of a millisecond.
    const auto t = static_cast<qint64>(m_playheadSec * 1000);
    // The first stretch is the fallback when none contains the playhead, which keeps the index
    // valid because the list is not empty here.
    int current = 0;
    for (int i = 0; i < stretches.size(); ++i) {
        const auto &s = stretches.at(i);
        // The start is inclusive and the end exclusive, so the instant where one stretch ends and
        // the next begins belongs to the later one. An end of 0 or less means the stretch runs to
        // the end of the recording.
        if (s.offsetMs <= t && (s.endMs <= 0 || t < s.endMs))
            current = i;
    }
    const auto &s = stretches.at(current);
    const QString range = QStringLiteral("%1 → %2").arg(
        clockText(s.offsetMs / 1000.0), s.endMs <= 0 ? clockText(m_project.duration) : clockText(s.endMs / 1000.0));
    if (stretches.size() == 1)
        return range;
    return QStringLiteral("Stretch %1 of %2 · %3").arg(current + 1).arg(stretches.size()).arg(range);
}

// Gives the header line for the open object; an empty result makes rebuildObjectView() hide the
// header. For the lane objects a negative index means no item is picked and yields a general hint,
// while an index past the end of the list yields empty text instead of an out-of-range read.
QString StageControlPanel::objectMetaText() const
{
    const recording::SmartProject &p = m_project;
    const int i = m_openObjectIndex;
    switch (m_openObject) {
    case 1:
        return QStringLiteral("%1 × %2 · %3").arg(p.geometry.videoW).arg(p.geometry.videoH).arg(clockText(p.duration));
    case 2:
        return QStringLiteral("Behind the video · whole recording");
    case 3:
        return cameraMetaText();
    case 4:
        if (p.iphone.path.isEmpty())
            return QStringLiteral("No iPhone in this recording");
        return p.iphone.layout.isEmpty() ? QStringLiteral("Whole recording · moves as it did live")
                                         : QStringLiteral("Whole recording · anchored");
    case 5:
        // A negative index must be dealt with before at(i) is reached; the test against the size
        // then covers an index the list no longer has.
        if (i < 0)
            return p.zoom.segments.isEmpty() ? QStringLiteral("None yet — add one at the playhead")
                                             : QStringLiteral("Pick a zoom on the ZOOM lane");
        if (i >= p.zoom.segments.size())
            return {};
        return QStringLiteral("%1 → %2 · %3")
            .arg(clockText(p.zoom.segments.at(i).startMs / 1000.0), clockText(p.zoom.segments.at(i).endMs / 1000.0),
                 p.zoom.segments.at(i).edit ? QStringLiteral("your zoom") : QStringLiteral("auto-zoom from a click"));
    case 6:
        if (i < 0)
            return p.blurs.isEmpty() ? QStringLiteral("None yet — add one at the playhead")
                                     : QStringLiteral("Pick a blur on the BLUR lane");
        if (i >= p.blurs.size())
            return {};
        return QStringLiteral("Hides part of the screen · %1 → %2")
            .arg(clockText(p.blurs.at(i).startMs / 1000.0), clockText(p.blurs.at(i).endMs / 1000.0));
    case 7:
        if (i < 0) {
            // The empty list is tested first, so a project without banners says so whether
            // captions are on or off.
            if (p.captions.isEmpty())
                return QStringLiteral("No banners yet");
            if (p.captionsEnabled)
                return QStringLiteral("Pick a banner on the TEXT lane");
            return QStringLiteral("%1 banners · captions off").arg(p.captions.size());
        }
        if (i >= p.captions.size())
            return {};
        // The three-argument arg() fills all places in one pass, so a banner text that itself
        // contains "%2" is shown as typed; chained calls would substitute into it. Banner times
        // are already in seconds, unlike the zoom and blur times, which are divided by 1000.
        return QStringLiteral("“%1” · %2 → %3")
            .arg(p.captions.at(i).text.left(40), clockText(p.captions.at(i).tStart), clockText(p.captions.at(i).tEnd));
    case 8:
        return p.iphone.path.isEmpty() ? QStringLiteral("Computer · microphone")
                                       : QStringLiteral("Computer · microphone · iPhone");
    case 9:
        if (p.annotations.isEmpty())
            return QStringLiteral("No marks yet");
        // Any entrance value other than "animate" is described as "appear".
        return QStringLiteral("%1 %2 · %3")
            .arg(p.annotations.size())
            .arg(p.annotations.size() == 1 ? QStringLiteral("moment") : QStringLiteral("moments"),
                 p.annotationEntrance == QLatin1String("animate") ? QStringLiteral("animate in")
                                                                   : QStringLiteral("appear"));
    default:
        return {};
    }
}

// Can be called as often as needed: everything is worked out afresh from the current state, and
// only a change of object or item rebuilds the sticky pill and scrolls. The numbered steps depend
// on their order: the context card is moved before its visibility is read, the body before the
// scroll target is measured, and guide mode comes at the end.
void StageControlPanel::rebuildObjectView()
{
    if (!m_stackLayout || !m_atSection || !m_objectHeader)
        return;
    const int K = m_openObject;
    const int I = m_openObjectIndex;
    const int S = m_selectionKind;
    // Three groups drive the layout. Lane objects (Zooms, Blurs, Text) offer tiles until something
    // is selected, moment objects (Camera, iPhone, Annotate) are also edited inside the AT box,
    // and whole-only objects (Background, Sound) have nothing at the playhead. Screen video
    // belongs to none of them and is tested as K == 1.
    const bool lane = K == 5 || K == 6 || K == 7;
    const bool moment = K == 3 || K == 4 || K == 9;
    const bool wholeOnly = K == 2 || K == 8;
    const bool editingMoment = moment && (S == 3 || S == 5 || S == 6);
    // Requires an empty selection, so it can never be true together with editingMoment: a selected
    // moment stays editable even where the camera is off.
    const bool cameraOff = K == 3 && m_cameraOffAtPlayhead && S == 0;
    const QColor accent(objectKindColor(K));
    const QString accentRgb = rgbText(accent);

    // 1-2. The header line.
    const QString meta = objectMetaText();
    m_objectHeader->setVisible(K != 0 && !meta.isEmpty());
    if (m_objectMetaLabel)
        m_objectMetaLabel->setText(meta);

    // 3. Where the context card sits.
    if (m_contextCard) {
        // The card has one home at a time. In the AT box it is appended last, but the grid, the
        // annotate tools and the camera-off box are all hidden while a moment is edited, so it
        // stands there alone.
        if (editingMoment)
            placeIn(m_contextCard, m_atBoxLayout);
        else if (K != 0)
            placeIn(m_contextCard, m_contextCardHolder ? m_contextCardHolder->layout() : nullptr);
        else
            placeIn(m_contextCard, m_contextCardDock ? m_contextCardDock->layout() : nullptr);
    }
    // 4-5.
    refreshContextHeader();
    // isHidden() reads the card's own flag. isVisible() would also be false while the holder or
    // the dock is hidden, and then neither of them could ever be shown again.
    const bool cardShown = m_contextCard && !m_contextCard->isHidden();
    if (m_contextCardHolder)
        m_contextCardHolder->setVisible(!editingMoment && K != 0 && cardShown);
    if (m_contextCardDock)
        m_contextCardDock->setVisible(K == 0 && cardShown);

    // 6. The AT section.
    m_atSection->setVisible(moment || K == 1 || wholeOnly || (lane && S == 0));
    // For Background and Sound the heading, note and box all give way to the info label.
    if (m_atHeadLabel)
        m_atHeadLabel->setVisible(!wholeOnly);
    if (m_atNoteLabel)
        m_atNoteLabel->setVisible(!wholeOnly);
    if (m_atBox)
        m_atBox->setVisible(!wholeOnly);
    if (m_atInfoLabel)
        m_atInfoLabel->setVisible(wholeOnly);
    if (m_atGridHost) {
        // Examples: Camera with no selection shows tiles unless the camera is off at the playhead;
        // Screen video shows them whatever is selected; Zooms shows them only without a selection.
        // Annotate is left out because its drawing tools take the grid's place.
        const bool tiles = ((moment && S == 0 && !cameraOff) || K == 1 || (lane && S == 0)) && !(K == 9 && S == 0);
        m_atGridHost->setVisible(tiles);
        // The tiles are refilled only while they are shown, so a hidden grid may hold outdated
        // ones.
        if (tiles)
            rebuildMomentList();
    }
    if (m_cameraOffBox)
        m_cameraOffBox->setVisible(cameraOff);
    if (m_videoAnnotateTools)
        m_videoAnnotateTools->setVisible(K == 9 && S == 0);

    // 7-8.
    if (m_atHeadLabel) {
        m_atHeadLabel->setText(QStringLiteral("AT %1").arg(clockText(m_playheadSec)));
        m_atHeadLabel->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: %1; "
                                                    "font-size: 11px; font-weight: 800; letter-spacing: 1.2px; }")
                                         .arg(moment ? objectKindColor(K) : QStringLiteral("#C9CDD8")));
    }
    if (m_atBox) {
        // Moment objects tint the box with their accent, to match the heading above it; the others
        // keep the neutral card colours.
        if (moment)
            m_atBox->setStyleSheet(QStringLiteral("QFrame#atBox { background: rgba(%1,0.10); border: 1px solid "
                                                  "rgba(%1,0.45); border-radius: 12px; }")
                                       .arg(accentRgb));
        else
            m_atBox->setStyleSheet(QStringLiteral("QFrame#atBox { background: #1D1F27; border: 1px solid #2A2C34; "
                                                  "border-radius: 12px; }"));
    }

    // 9. The hint under the heading.
    if (m_atNoteLabel) {
        // Kinds without a case leave the note empty, which does not show: the label is hidden for
        // Background and Sound, and the whole section when nothing is open.
        QString note;
        switch (K) {
        case 1:
            note = QStringLiteral("Starts at the playhead; the dot shows the lane it lands on.");
            break;
        case 3:
            note = cameraOff ? QStringLiteral("Nothing to add here — the camera is off at the playhead.")
                   : editingMoment
                       ? QStringLiteral("The playhead is inside this moment, so this is where you edit it. Drag its "
                                        "edges on the CAM lane for exact timing.")
                       : QStringLiteral("Starts at the playhead and lands on the CAM lane.");
            break;
        case 4:
            note = editingMoment ? QStringLiteral("The playhead is inside this moment, so this is where you edit it. "
                                                  "Drag its edges on the IPHONE lane for exact timing.")
                                 : QStringLiteral("Starts at the playhead and lands on the IPHONE lane.");
            break;
        case 5:
            note = QStringLiteral("Starts at the playhead and lands on the ZOOM lane.");
            break;
        case 6:
            note = QStringLiteral("Starts at the playhead and lands on the BLUR lane.");
            break;
        case 7:
            note = QStringLiteral("Starts at the playhead and lands on the TEXT lane.");
            break;
        case 9:
            note = editingMoment ? QStringLiteral("The playhead is inside this moment: draw, add text or pins and they "
                                                  "join it. Drag its edges on the MARKS lane for exact timing.")
                                 : QStringLiteral("The pen is ready: draw on the video. The marks show for 3 s from "
                                                  "the playhead and land on the MARKS lane.");
            break;
        default:
            break;
        }
        m_atNoteLabel->setText(note);
    }

    // 10-11.
    if (cameraOff) {
        if (m_cameraOffLabel)
            m_cameraOffLabel->setText(
                QStringLiteral("The camera is off here — this stretch of the recording has no camera."));
        // Without a later stretch the value is negative and the button is hidden. The text is
        // still set, so std::max keeps a negative time away from clockText().
        if (m_nextStretchButton) {
            m_nextStretchButton->setVisible(m_nextCameraStretchSec >= 0);
            m_nextStretchButton->setText(QStringLiteral("Jump to the next camera stretch · %1")
                                             .arg(clockText(std::max(m_nextCameraStretchSec, 0.0))));
        }
    }
    if (wholeOnly && m_atInfoLabel) {
        m_atInfoLabel->setText(
            K == 2 ? QStringLiteral("The background stays the same for the whole recording, so there's nothing to add "
                                    "at the playhead — every change here applies everywhere.")
                   : QStringLiteral("Levels apply to the whole recording, so the sources sit side by side here. Noise "
                                    "reduction is applied on export."));
    }

    // 12. Which cards show.
    auto showCard = [](QWidget *card, bool on) {
        if (card)
            card->setVisible(on);
    };
    // Kinds 5 and 6 match no card, which is why headShown below leaves them out as well.
    showCard(m_zoomCard, K == 1);
    showCard(m_cursorCard, K == 1);
    showCard(m_backgroundCard, K == 2);
    showCard(m_cameraCard, K == 3);
    showCard(m_iphoneCard, K == 4);
    showCard(m_textCard, K == 7);
    showCard(m_audioCard, K == 8);
    showCard(m_annotationsCard, K == 9);
    if (K == 9) {
        for (QPushButton *b : std::as_const(m_entranceButtons))
            anon::setCheckedQuietly(b, b->property("entrance").toString() == m_project.annotationEntrance);
    }

    // 13. The whole-recording head and foot.
    const bool headShown = K == 1 || K == 2 || K == 3 || K == 4 || K == 7 || K == 8 || K == 9;
    if (m_wholeRecordingHead)
        m_wholeRecordingHead->setVisible(headShown);
    if (m_wholeHead)
        m_wholeHead->setText(K == 7 ? QStringLiteral("ALL TEXT") : QStringLiteral("WHOLE RECORDING"));
    // Both start empty on every rebuild, so nothing from the previous object survives. Text sets
    // no foot, and its foot label is therefore hidden.
    QString note;
    QString foot;
    switch (K) {
    case 1:
        note = QStringLiteral("How the screen itself behaves, start to finish.");
        foot = QStringLiteral("Computer sound is under Sound.");
        break;
    case 2:
        note = QStringLiteral("The frame around the video.");
        foot = QStringLiteral("With None, the video fills the frame.");
        break;
    case 3: {
        note = QStringLiteral("The camera's look, everywhere it appears.");
        // With no stretch or a single one, a count would add nothing, so only the hint about the
        // voice appears; with three, the foot reads "Applies to all 3 camera stretches."
        const auto n = recording::normalizedCameraSegments(m_project.camera).size();
        foot = n < 2 ? QStringLiteral("Your voice is under Sound.")
                     : QStringLiteral("Applies to all %1 camera stretches. Your voice is under Sound.").arg(n);
        break;
    }
    case 4:
        note = QStringLiteral("The iPhone's look, everywhere it appears.");
        foot = QStringLiteral("The iPhone's sound is under Sound.");
        break;
    case 7:
        note = QStringLiteral("Captions, and the defaults for new banners.");
        break;
    case 8:
        note = QStringLiteral("Every source, balanced side by side.");
        break;
    case 9:
        note = QStringLiteral("How every mark arrives, in the preview and the export.");
        foot = QStringLiteral("Marks are baked into the exported video.");
        break;
    default:
        break;
    }
    if (m_wholeHeadNote) {
        m_wholeHeadNote->setText(note);
        m_wholeHeadNote->setVisible(!note.isEmpty());
    }
    if (m_wholeFoot) {
        m_wholeFoot->setText(foot);
        m_wholeFoot->setVisible(headShown && !foot.isEmpty());
    }

    // 14-15.
    if (m_resetStylingRow)
        m_resetStylingRow->setVisible(K == 0);
    syncObjectRows();

    // 16. The sticky pill follows a new object or item.
    bool moved = false;
    // Remembers what was last laid out. A rebuild caused by the playhead alone finds both values
    // unchanged and leaves the sticky pill and the scroll position as they are.
    if (K != m_shownObject || I != m_shownObjectIndex) {
        m_shownObject = K;
        m_shownObjectIndex = I;
        moved = true;
        if (m_stickyRowHost) {
            // Deleted later, not at once, because this rebuild may be running inside a click
            // signal from a button of that very pill.
            if (m_stickyPill.frame)
                m_stickyPill.frame->deleteLater();
            // Drops the pointers to the widgets that are about to go. With nothing open, the
            // sticky pill stays empty.
            m_stickyPill = ObjectPill();
            const int index = objectPillIndex(K);
            if (K != 0 && index >= 0) {
                const ObjectPill &source = m_objectPills.at(index);
                m_stickyPill = makeObjectPill(source.kind, source.label, source.hasSwitch);
                m_stickyRowLayout->addWidget(m_stickyPill.frame);
                // Run again because the new sticky pill did not exist at the call above.
                syncObjectRows();
            }
            m_stickyRowHost->hide();
        }
    }

    // 17. The body sits right under its pill.
    const int pillIndex = objectPillIndex(K);
    if (K != 0 && pillIndex >= 0 && m_objectBody) {
        // Looks for the pill's place in the layout, not in m_objectPills, since the body itself
        // may sit among the pills and shift those below it.
        const int pillAt = m_stackLayout->indexOf(m_objectPills.at(pillIndex).frame);
        if (pillAt >= 0 && m_stackLayout->indexOf(m_objectBody) != pillAt + 1) {
            m_stackLayout->removeWidget(m_objectBody);
            // The position is looked up again because removing the body may have moved the pill
            // up. With the body at 1 under the first pill, Camera is at 3; after the removal it is
            // at 2, and the body goes to 3. The old position plus one would be 4, below the iPhone
            // pill.
            m_stackLayout->insertWidget(m_stackLayout->indexOf(m_objectPills.at(pillIndex).frame) + 1, m_objectBody);
        }
    }
    if (m_objectBody)
        m_objectBody->setVisible(K != 0);

    // 18. Bring the open pill to the top, now and once the layouts ran.
    auto *area = qobject_cast<QScrollArea *>(m_stack);
    // Scrolls only after a change of object or item, so a moving playhead never pulls the view
    // away from where the user scrolled.
    if (moved && area && area->verticalScrollBar()) {
        QScrollBar *bar = area->verticalScrollBar();
        int target = 0;
        if (K != 0 && pillIndex >= 0 && m_stackHost) {
            // The visibility changes above have only queued layout work. Activating the layout and
            // delivering the pending layout requests brings the pill's position up to date before
            // it is measured.
            m_stackLayout->activate();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            // The 10 matches the host's top margin: the first pill sits at y = 10 and gives 0, the
            // second at 10 + 40 + 8 = 58 and gives 48.
            target = m_objectPills.at(pillIndex).frame->mapTo(m_stackHost, QPoint(0, 0)).y() - 10;
        }
        // std::clamp needs its lower bound not to exceed the upper one, which the inner std::max
        // guarantees. Closing the object leaves the target at 0, the top.
        bar->setValue(std::clamp(target, bar->minimum(), std::max(bar->minimum(), bar->maximum())));
        QPointer<QScrollBar> guard(bar);
        // The bar's range may still be too small at this point: a target of 300 with a maximum of
        // 120 stops at 120, and this second try reaches 300 once the range has grown. Passing this
        // as context drops the call if the panel is destroyed, and the QPointer covers the bar
        // going first.
        QTimer::singleShot(0, this, [this, guard, target] {
            if (!guard)
                return;
            guard->setValue(std::clamp(target, guard->minimum(), std::max(guard->minimum(), guard->maximum())));
            updateStickyRow();
        });
    }

    // 19-20.
    updateStickyRow();
    // Must stay last, because the steps above have set the body, the dock and the reset row
    // without regard to guide mode.
    if (m_guideMode)
        applyGuideModeToStack();
}

// Swaps the stack for the guide rows, or back again when m_guideMode is false. rebuildObjectView()
// calls it only while guide mode is on, so leaving the mode needs a direct call: nothing in a
// rebuild shows the pills again or hides the guide rows.
void StageControlPanel::applyGuideModeToStack()
{
    const bool g = m_guideMode;
    for (const ObjectPill &pill : std::as_const(m_objectPills)) {
        if (pill.frame)
            pill.frame->setVisible(!g);
    }
    // Repeats the rebuild's own condition, so that leaving guide mode does not open an empty body.
    if (m_objectBody)
        m_objectBody->setVisible(!g && m_openObject != 0);
    // The dock, like the sticky row below, is only ever hidden here. Whether it shows outside
    // guide mode also depends on the context card, so its return is left to the next
    // rebuildObjectView().
    if (g && m_contextCardDock)
        m_contextCardDock->hide();
    if (m_resetStylingRow)
        m_resetStylingRow->setVisible(!g && m_openObject == 0);
    if (g && m_stickyRowHost)
        m_stickyRowHost->hide();
    if (m_guideRowsHost)
        m_guideRowsHost->setVisible(g);
    if (m_aiLauncherHolder)
        m_aiLauncherHolder->setVisible(!g);
}

} // namespace velmarinth::stage
