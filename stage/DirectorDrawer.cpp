/*
 * Builds the drawer in which the user types edit commands, reads the replies and ticks the items
 * of a proposed polish plan. It edits no recording itself: typed commands, recap chips and buttons
 * leave as signals, and results come back through setters such as setHistory, setStatus, setTokens
 * and setPolishPlan. The constructor builds the fixed widgets once, while bubbles, chips and plan
 * rows are thrown away and rebuilt from the stored state. Tick state lives in m_planSteps, where
 * onTick writes it and checkedPlanOps reads it. One event filter serves the input's keys and
 * focus, and the resizes on which the bubble widths and the gauge fill depend.
 */
#include "stage/DirectorDrawer.h"

#include "stage/PlainLabel_p.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velmarinth::stage {

namespace {

// A wrapping left-to-right layout for the example chips.
class ChipFlow : public QLayout {
public:
    // The margins are zeroed because arrange and minimumSize work on the bare rectangle and add no
    // margins of their own.
    explicit ChipFlow(QWidget *parent) : QLayout(parent) { setContentsMargins(0, 0, 0, 0); }
    // The layout owns its items, so it deletes what is left. The chip widgets belong to their
    // parent widget and are not deleted here.
    ~ChipFlow() override
    {
        while (QLayoutItem *item = takeAt(0))
            delete item;
    }
    void addItem(QLayoutItem *item) override { m_items.append(item); }
    // Qt walks a layout by raising the index until it gets null, so an index out of range must
    // give null and not assert.
    QLayoutItem *itemAt(int index) const override
    {
        return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
    }
    // Hands ownership of the item to the caller. Null on an empty layout is what ends the
    // takeAt(0) loops in the destructor and in clearLayoutLater.
    QLayoutItem *takeAt(int index) override
    {
        return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
    }
    int count() const override { return int(m_items.size()); }
    QSize sizeHint() const override { return minimumSize(); }
    // The widest and the tallest item taken together, not their sum: at worst each chip stands on
    // a line of its own, so the layout can shrink to its widest chip.
    QSize minimumSize() const override
    {
        QSize size;
        for (QLayoutItem *item : m_items)
            size = size.expandedTo(item->minimumSize());
        return size;
    }
    Qt::Orientations expandingDirections() const override { return {}; }
    void setGeometry(const QRect &rect) override
    {
        QLayout::setGeometry(rect);
        arrange(rect, false);
    }
    // The height depends on how many lines the chips need, so the parent layout has to ask
    // heightForWidth instead of relying on sizeHint.
    bool hasHeightForWidth() const override { return true; }
    // Runs the same pass as setGeometry without moving anything, so the height promised and the
    // height used cannot drift apart.
    int heightForWidth(int width) const override { return arrange(QRect(0, 0, width, 0), true); }

private:
    // Places the items from left to right and returns the height used. With r 200 wide at 0,0 and
    // chips 90, 80 and 60 wide, all 22 high, the first two end at 90 and 175. The third would end
    // at 240, so it wraps to y = 22 + 5 = 27, and the result is 27 + 22 = 49.
    int arrange(const QRect &r, bool measureOnly) const
    {
        int x = r.left();
        int y = r.top();
        int lineHeight = 0;
        for (QLayoutItem *item : m_items) {
            const QSize hint = item->sizeHint();
            // The right edge leaves out the spacing that follows the item, so a chip that fits
            // exactly stays on its line.
            int right = x + hint.width();
            // The first item of a line never wraps, even when wider than r.
            if (right - r.left() > r.width() && lineHeight > 0) {
                x = r.left();
                y = y + lineHeight + m_vSpacing;
                right = x + hint.width();
                // Zero marks the new line as empty. That makes the next item its first one and
                // starts the line's height afresh.
                lineHeight = 0;
            }
            if (!measureOnly)
                item->setGeometry(QRect(QPoint(x, y), hint));
            x = right + m_hSpacing;
            // The tallest item so far sets the line's height, and with it where the next line
            // begins.
            lineHeight = std::max(lineHeight, hint.height());
        }
        return y + lineHeight - r.top();
    }

    QList<QLayoutItem *> m_items;
    int m_hSpacing = 5;
    int m_vSpacing = 5;
};

const QString kDim = QStringLiteral("#9A9EA8");
const QString kText = QStringLiteral("#F4F5F8");
const QString kWarn = QStringLiteral("#F5A623");
const QString kPlanNoteText =
    QStringLiteral("A priced, per-item checklist built from your recording. Nothing is applied until you say so.");
const QString kPolishText = QStringLiteral("✦ Polish this recording · 1 token");

// Background and border are spelled out so that a label keeps no frame or fill from a style sheet
// further up.
QString labelStyle(const QString &colour, int px, int weight = 400)
{
    return QStringLiteral("color: %1; font-size: %2px; font-weight: %3; background: transparent; border: none;")
        .arg(colour)
        .arg(px)
        .arg(weight);
}

// The radius is half the side, which turns the 8 pixel square into a circle.
QLabel *colourDot(const QString &colour)
{
    auto *dot = new QLabel;
    dot->setFixedSize(8, 8);
    dot->setStyleSheet(QStringLiteral("background: %1; border: none; border-radius: 4px;").arg(colour));
    return dot;
}

// Makes a small rounded button without a parent; the layout it is added to provides one. The focus
// rule widens the border from 1 to 2 pixels and cuts the padding from 10 to 9, so the sides still
// take 11 pixels and the text does not shift when focus arrives.
QPushButton *pill(const QString &text, bool primary, const QString &accessible)
{
    auto *button = new QPushButton(text);
    button->setFixedHeight(22);
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(accessible);
    if (primary) {
        button->setStyleSheet(QStringLiteral(
            "QPushButton { background: #7C6CF5; border: 1px solid #7C6CF5; color: white; border-radius: 11px;"
            " padding: 0 10px; font-size: 11px; font-weight: bold; }"
            "QPushButton:hover { background: #8B7BFF; }"
            "QPushButton:focus { border: 2px solid white; padding: 0 9px; }"));
    } else {
        button->setStyleSheet(QStringLiteral(
            "QPushButton { background: transparent; color: #F4F5F8; border: 1px solid #2A2C34; border-radius: 11px;"
            " padding: 0 10px; font-size: 11px; font-weight: bold; }"
            "QPushButton:hover { color: #F4F5F8; border-color: #3A3F4D; }"
            "QPushButton:focus { border: 2px solid #7C6CF5; padding: 0 9px; }"));
    }
    return button;
}

// Takes every item out of a layout; widgets are deleted later, since the
// button that asked for the rebuild may be one of them.
void clearLayoutLater(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) {
            // Deletion waits for the event loop, so the widget is hidden now; otherwise it would
            // still be painted beside its replacement for a moment.
            w->hide();
            w->deleteLater();
        }
        // An item may itself be a layout. Its contents are emptied first, and the delete below
        // then removes the inner layout, which is the item.
        if (QLayout *inner = item->layout())
            clearLayoutLater(inner);
        delete item;
    }
}

// One row of the verb menu: entry is the text shown, fill is what goes into the input when it is
// chosen. A fill ends in a space so that the user can type straight on.
struct Verb {
    const char *entry;
    const char *fill;
};
constexpr Verb kVerbs[] = {
    {"zoom in on … at m:ss", "zoom in on "},
    {"trim the first / last N seconds", "trim the first "},
    {"blur … (region or whole frame)", "blur "},
    {"hide the camera at m:ss", "hide the camera at "},
    {"feature the camera at m:ss", "feature the camera at "},
    {"hide / feature the iPhone", "feature the iPhone at "},
    {"add a banner saying …", "add a banner saying "},
    {"mute the mic / system audio", "mute the "},
    {"make the cursor bigger", "make the cursor "},
    {"change the background to …", "change the background to "},
    {"remove all zooms / blurs", "remove all "},
};

} // namespace

// Builds the widgets from top to bottom: header, token row, scrolling conversation with the plan
// card and the guide slot, then the input section. The parts that depend on data start hidden and
// are shown by their setters.
DirectorDrawer::DirectorDrawer(QWidget *parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("directorDrawer"));
    setAccessibleName(QStringLiteral("Director — AI edits and write-ups"));
    setAttribute(Qt::WA_StyledBackground, true);
    // Lets the drawer itself take focus, by Tab or by a click, so that keyPressEvent sees Escape
    // even when no child has focus.
    setFocusPolicy(Qt::StrongFocus);
    // The bare QWidget rule reaches all descendants, so menus and the named frames need their own
    // backgrounds. The three-string arg fills %1 to %3 at once, the next fills %4 with the radius
    // and the last fills %5; a new placeholder has to respect that order.
    setStyleSheet(
        QStringLiteral(
            "QWidget { background: transparent; }QMenu { background: %3; }#directorDrawer { background: %1; border: "
            "none; }QScrollArea#directorConvo { background: transparent; border: none; }QScrollBar:vertical { "
            "background: transparent; width: 8px; margin: 0; }QScrollBar::handle:vertical { background: %2; "
            "border-radius: 4px; min-height: 24px; }QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { "
            "height: 0; }QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; "
            "}QFrame#directorPlan { background: %3; border: 1px solid rgba(124,108,245,0.45);   border-radius: %4px; "
            "}QFrame#directorInput { background: %3; border: 1px solid rgba(124,108,245,0.5);   border-radius: %4px; "
            "}QFrame#directorInput[inputFocus=\"true\"] { border-color: %5; }")
            .arg(QStringLiteral("#14161C"), QStringLiteral("#2A2D38"), QStringLiteral("#1D1F27"))
            .arg(12)
            .arg(QStringLiteral("#7C6CF5")));

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header.
    auto *head = new QWidget;
    head->setObjectName(QStringLiteral("directorHead"));
    head->setAttribute(Qt::WA_StyledBackground, true);
    head->setStyleSheet(QStringLiteral("#directorHead { background: transparent; border-bottom: 1px solid %1; }")
                            .arg(QStringLiteral("#2B2D34")));
    auto *headRow = new QHBoxLayout(head);
    headRow->setContentsMargins(12, 12, 12, 8);
    headRow->setSpacing(8);
    headRow->addWidget(plainLabel(QStringLiteral("✦"), labelStyle(QStringLiteral("#A99FFF"), 15)));
    headRow->addWidget(plainLabel(QStringLiteral("Director"), labelStyle(kText, 13, 700)));
    QLabel *subtitle = plainLabel(QStringLiteral("edits your real recording · preview = export"), labelStyle(kDim, 10));
    subtitle->setWordWrap(true);
    headRow->addWidget(subtitle, 1);
    auto *report = new QPushButton(QStringLiteral("Report"));
    report->setObjectName(QStringLiteral("directorReport"));
    report->setFlat(true);
    report->setCursor(Qt::PointingHandCursor);
    report->setFixedHeight(28);
    report->setAccessibleName(QStringLiteral("Report AI content"));
    report->setToolTip(QStringLiteral("Report AI output that is offensive, harmful or wrong"));
    report->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; color: #9A9EA8; border: none; font-size: 12px; padding: 0 6px; }"
        "QPushButton:hover { color: #F4F5F8; }"
        "QPushButton:focus { border: 2px solid #7C6CF5; border-radius: 6px; }"));
    // The drawer only passes the click on; what a report does is up to whoever is connected.
    connect(report, &QPushButton::clicked, this, &DirectorDrawer::reportRequested);
    headRow->addWidget(report, 0, Qt::AlignVCenter);
    auto *close = new QPushButton(QStringLiteral("✕"));
    close->setObjectName(QStringLiteral("directorClose"));
    close->setCursor(Qt::PointingHandCursor);
    close->setFixedSize(28, 28);
    close->setAccessibleName(QStringLiteral("Close the Director"));
    close->setToolTip(QStringLiteral("Close (Esc)"));
    close->setStyleSheet(QStringLiteral(
        "QPushButton { background: #1D1F27; color: #9A9EA8; border: 1px solid #2A2C34; border-radius: 8px;"
        " font-size: 13px; padding: 0; }"
        "QPushButton:hover { color: #F4F5F8; border-color: #3A3F4D; }"
        "QPushButton:focus { border: 2px solid #7C6CF5; }"));
    connect(close, &QPushButton::clicked, this, &DirectorDrawer::closeRequested);
    headRow->addWidget(close, 0, Qt::AlignVCenter);
    root->addWidget(head, 0);

    // Token row.
    m_tokenRow = new QWidget;
    auto *tokenLayout = new QHBoxLayout(m_tokenRow);
    tokenLayout->setContentsMargins(12, 10, 12, 0);
    tokenLayout->setSpacing(8);
    m_tokenLabel = new QLabel;
    m_tokenLabel->setObjectName(QStringLiteral("directorTokens"));
    // Rich text because setTokens wraps the count in a bold, coloured span. Only numbers and a
    // constant colour go into it.
    m_tokenLabel->setTextFormat(Qt::RichText);
    m_tokenLabel->setStyleSheet(labelStyle(kDim, 11));
    m_tokenLabel->setAccessibleName(QStringLiteral("AI tokens remaining"));
    tokenLayout->addWidget(m_tokenLabel);
    m_gaugeTrack = new QWidget;
    m_gaugeTrack->setObjectName(QStringLiteral("directorGauge"));
    m_gaugeTrack->setFixedHeight(5);
    m_gaugeTrack->setAttribute(Qt::WA_StyledBackground, true);
    m_gaugeTrack->setStyleSheet(QStringLiteral("background: #2A2C34; border-radius: 2px;"));
    // The fill below is placed by hand and is in no layout, so a resize of the track has to be
    // caught in eventFilter to bring the fill back to scale.
    m_gaugeTrack->installEventFilter(this);
    m_gaugeFill = new QWidget(m_gaugeTrack);
    m_gaugeFill->setObjectName(QStringLiteral("directorGaugeFill"));
    m_gaugeFill->setAttribute(Qt::WA_StyledBackground, true);
    m_gaugeFill->setStyleSheet(QStringLiteral("background: #7C6CF5; border-radius: 2px;"));
    m_gaugeFill->setGeometry(0, 0, 0, 5);
    tokenLayout->addWidget(m_gaugeTrack, 1);
    // Stays hidden until setTokens is given a count that is not negative.
    m_tokenRow->hide();
    root->addWidget(m_tokenRow, 0);

    // Conversation.
    m_convo = new QScrollArea;
    m_convo->setObjectName(QStringLiteral("directorConvo"));
    // The host widget follows the viewport's width, so text wraps; with the horizontal bar off,
    // wider content would be cut.
    m_convo->setWidgetResizable(true);
    m_convo->setFrameShape(QFrame::NoFrame);
    m_convo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Keeps the scroll area itself out of the Tab order, so focus moves between the controls.
    m_convo->setFocusPolicy(Qt::NoFocus);
    auto *host = new QWidget;
    host->setObjectName(QStringLiteral("directorConvoHost"));
    host->setStyleSheet(QStringLiteral("#directorConvoHost { background: transparent; }"));
    m_hostLayout = new QVBoxLayout(host);
    m_hostLayout->setContentsMargins(12, 10, 12, 10);
    m_hostLayout->setSpacing(8);
    // The bubbles get a container of their own so that rebuildConversation can empty its layout
    // without touching the plan card and the guide slot beside it.
    m_bubbleList = new QWidget;
    m_bubbleLayout = new QVBoxLayout(m_bubbleList);
    m_bubbleLayout->setContentsMargins(0, 0, 0, 0);
    m_bubbleLayout->setSpacing(8);
    m_hostLayout->addWidget(m_bubbleList);

    // Polish plan card.
    m_plan = new QFrame;
    m_plan->setObjectName(QStringLiteral("directorPlan"));
    auto *planLayout = new QVBoxLayout(m_plan);
    planLayout->setContentsMargins(12, 10, 12, 10);
    planLayout->setSpacing(6);
    m_planTitle = plainLabel(QStringLiteral("✦ Polish this recording"), labelStyle(kText, 12, 700));
    m_planTitle->setWordWrap(true);
    m_planTitle->hide();
    planLayout->addWidget(m_planTitle);
    // The note is outside text (a summary the viewer builds from the AI reply):
    // plain. It stays hidden as the card was designed; the viewer may show it.
    m_planNote = plainLabel(kPlanNoteText, labelStyle(QStringLiteral("#C9CDD8"), 11));
    m_planNote->setObjectName(QStringLiteral("directorPlanNote"));
    m_planNote->setWordWrap(true);
    m_planNote->hide();
    planLayout->addWidget(m_planNote);
    // Holds one row per plan step. clearPlanRows empties its layout and setPolishPlan fills it
    // again.
    m_planRows = new QWidget;
    auto *rowsLayout = new QVBoxLayout(m_planRows);
    rowsLayout->setContentsMargins(0, 0, 0, 0);
    rowsLayout->setSpacing(2);
    m_planRows->hide();
    planLayout->addWidget(m_planRows);
    auto *buttonRow = new QWidget;
    auto *buttonLayout = new QHBoxLayout(buttonRow);
    buttonLayout->setContentsMargins(0, 2, 0, 0);
    buttonLayout->setSpacing(8);
    m_polishBtn = new QPushButton(kPolishText);
    m_polishBtn->setObjectName(QStringLiteral("directorPolish"));
    m_polishBtn->setFixedHeight(24);
    m_polishBtn->setCursor(Qt::PointingHandCursor);
    m_polishBtn->setAccessibleName(QStringLiteral("Polish this recording — costs 1 AI token"));
    m_polishBtn->setToolTip(QStringLiteral("Costs 1 token · nothing applied until you press Apply"));
    m_polishBtn->setStyleSheet(QStringLiteral(
        "QPushButton { background: rgba(124,108,245,0.14); color: #C9C2FF; border: 1px solid rgba(124,108,245,0.4);"
        " border-radius: 12px; padding: 0 10px; font-size: 11px; font-weight: bold; }"
        "QPushButton:hover { background: rgba(124,108,245,0.26); }"
        "QPushButton:disabled { color: #9A9EA8; }"
        "QPushButton:focus { border: 2px solid #7C6CF5; padding: 0 9px; }"));
    connect(m_polishBtn, &QPushButton::clicked, this, &DirectorDrawer::polishRequested);
    buttonLayout->addWidget(m_polishBtn);
    buttonLayout->addStretch();
    m_applyBtn = new QPushButton(QStringLiteral("Apply"));
    m_applyBtn->setObjectName(QStringLiteral("directorApply"));
    m_applyBtn->setFixedHeight(24);
    m_applyBtn->setCursor(Qt::PointingHandCursor);
    m_applyBtn->setStyleSheet(QStringLiteral(
        "QPushButton { background: #7C6CF5; border: 1px solid #7C6CF5; color: white; border-radius: 12px;"
        " padding: 0 12px; font-size: 11px; font-weight: bold; }"
        "QPushButton:hover { background: #8B7BFF; }"
        "QPushButton:disabled { background: #2A2D38; border-color: #2A2D38; color: #9A9EA8; }"
        "QPushButton:focus { border: 2px solid white; padding: 0 11px; }"));
    m_applyBtn->hide();
    // The click says nothing about which items are ticked; checkedPlanOps returns their
    // operations.
    connect(m_applyBtn, &QPushButton::clicked, this, &DirectorDrawer::applyPlanRequested);
    buttonLayout->addWidget(m_applyBtn);
    planLayout->addWidget(buttonRow);
    m_hostLayout->addWidget(m_plan);

    m_guideSlot = new QWidget;
    m_guideSlot->setObjectName(QStringLiteral("directorGuideSlot"));
    auto *slotLayout = new QVBoxLayout(m_guideSlot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    slotLayout->setSpacing(8);
    // The slot stands below the plan card and hidden until setGuideMode moves it to the top and
    // shows it.
    m_guideSlot->hide();
    m_hostLayout->addWidget(m_guideSlot);
    // The stretch takes the spare height and keeps the cards at the top. It has to stay the last
    // item, because setGuideMode inserts at count() - 1 to land just before it.
    m_hostLayout->addStretch();
    m_convo->setWidget(host);
    // The viewport is watched, not the scroll area, because its width also changes when the
    // vertical scroll bar comes or goes.
    m_convo->viewport()->installEventFilter(this);
    root->addWidget(m_convo, 1);

    // Input section.
    auto *inputSection = new QWidget;
    auto *inputSectionLayout = new QVBoxLayout(inputSection);
    inputSectionLayout->setContentsMargins(12, 8, 12, 12);
    inputSectionLayout->setSpacing(6);
    m_inputFrame = new QFrame;
    m_inputFrame->setObjectName(QStringLiteral("directorInput"));
    // The style sheet matches this property through its inputFocus selector. eventFilter switches
    // it, because the frame that shows the highlight is not the widget that gets the focus.
    m_inputFrame->setProperty("inputFocus", false);
    auto *inputLayout = new QVBoxLayout(m_inputFrame);
    inputLayout->setContentsMargins(12, 8, 12, 10);
    inputLayout->setSpacing(8);
    auto *editRow = new QHBoxLayout;
    editRow->setContentsMargins(0, 0, 0, 0);
    editRow->setSpacing(8);
    m_input = new QPlainTextEdit;
    m_input->setObjectName(QStringLiteral("directorInputEdit"));
    m_input->setMinimumHeight(40);
    m_input->setMaximumHeight(76);
    m_input->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_input->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab leaves the editor instead of typing a tab character, so the keyboard can reach the chips
    // and buttons.
    m_input->setTabChangesFocus(true);
    m_input->setFrameShape(QFrame::NoFrame);
    m_input->setAccessibleName(QStringLiteral("Director command — describe the change you want"));
    m_input->setStyleSheet(QStringLiteral(
        "QPlainTextEdit { color: #F4F5F8; font-size: 12px; background: transparent; border: none; padding: 0; }"));
    // The filter sees keys before the editor does, which lets Return submit and Escape close.
    m_input->installEventFilter(this);
    // A lone slash opens the verb menu. The menu runs its own event loop, so it is started from a
    // zero timer once the editor has finished its change, not from inside the signal. A slash
    // within longer text does nothing.
    connect(m_input, &QPlainTextEdit::textChanged, this, [this] {
        if (m_input->toPlainText() == QLatin1String("/"))
            QTimer::singleShot(0, this, [this] {
                // The text may have changed again before this turn.
                if (m_input->toPlainText() == QLatin1String("/") && !m_verbMenu)
                    openVerbMenu();
            });
    });
    editRow->addWidget(m_input, 1);
    QLabel *verbHint = plainLabel(QStringLiteral("/ for verbs"),
                                  QStringLiteral("font-family: 'SF Mono', 'Menlo', monospace; color: #9A9EA8; "
                                                 "font-size: 11px; background: transparent; border: none;"));
    verbHint->setToolTip(QStringLiteral("Type / to list the verbs the Director knows"));
    editRow->addWidget(verbHint, 0, Qt::AlignVCenter);
    inputLayout->addLayout(editRow);
    m_chipHost = new QWidget;
    m_chipHost->setObjectName(QStringLiteral("directorChips"));
    // Constructing a layout with a widget installs it there; from then on buildChips reaches it
    // through m_chipHost->layout().
    new ChipFlow(m_chipHost);
    inputLayout->addWidget(m_chipHost);
    inputSectionLayout->addWidget(m_inputFrame);
    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("directorStatus"));
    // Status text is shown literally, so markup characters in a message have no effect.
    m_status->setTextFormat(Qt::PlainText);
    m_status->setWordWrap(true);
    m_status->setStyleSheet(labelStyle(kDim, 11));
    m_status->hide();
    inputSectionLayout->addWidget(m_status);
    root->addWidget(inputSection, 0);

    // Both calls come last because they use widgets built above: buildChips sets the placeholder
    // of m_input, and rebuildConversation needs the bubble layout and the viewport of m_convo.
    buildChips();
    rebuildConversation();
}

DirectorDrawer::~DirectorDrawer() = default;

// Tells from the result text whether a command failed. The two "Nothing" phrases must be the whole
// text, while "Couldn't" and "Could not" need only start it: "nothing matched " counts as failed,
// "Nothing matched the toolbar" does not. A new failure wording has to be added here, or its
// bubble will read as applied.
bool DirectorDrawer::didFailed(const QString &did)
{
    const QString t = did.trimmed();
    return t.compare(QLatin1String("Nothing matched"), Qt::CaseInsensitive) == 0
           || t.compare(QLatin1String("Nothing changed"), Qt::CaseInsensitive) == 0
           || t.startsWith(QLatin1String("Couldn't"), Qt::CaseInsensitive)
           || t.startsWith(QLatin1String("Could not"), Qt::CaseInsensitive);
}

// The whole text must match, apart from case and outer spaces, so a longer sentence that mentions
// undoing still counts as an edit.
bool DirectorDrawer::didUndone(const QString &did)
{
    return did.trimmed().compare(QLatin1String("Undone"), Qt::CaseInsensitive) == 0;
}

// Picks a dot colour by searching free text, and the first hit wins. "Blur the camera" gets the
// camera's #4AA3FF because camera is tested before blur, so moving a test changes colours. Text
// without a known word gets the neutral grey, which is also the colour for blur.
QString DirectorDrawer::detailColour(const QString &part)
{
    const QString p = part.toLower();
    if (p.contains(QLatin1String("iphone")) || p.contains(QLatin1String("phone")))
        return QStringLiteral("#3BC8E0");
    if (p.contains(QLatin1String("camera")))
        return QStringLiteral("#4AA3FF");
    if (p.contains(QLatin1String("blur")))
        return QStringLiteral("#9A9EA8");
    if (p.contains(QLatin1String("banner")) || p.contains(QLatin1String("caption")) || p.contains(QLatin1String("text")))
        return QStringLiteral("#C9C2FF");
    if (p.contains(QLatin1String("zoom")))
        return QStringLiteral("#7C6CF5");
    return QStringLiteral("#9A9EA8");
}

// The counterpart of detailColour for plan steps. It compares a fixed keyword exactly, so "Camera"
// with a capital falls through to the grey. The colours are written out in both functions and have
// to be changed together to keep the two lists alike.
QString DirectorDrawer::kindColour(const QString &kind)
{
    if (kind == QLatin1String("iphone"))
        return QStringLiteral("#3BC8E0");
    if (kind == QLatin1String("camera"))
        return QStringLiteral("#4AA3FF");
    if (kind == QLatin1String("blur"))
        return QStringLiteral("#9A9EA8");
    if (kind == QLatin1String("text"))
        return QStringLiteral("#C9C2FF");
    if (kind == QLatin1String("zoom"))
        return QStringLiteral("#7C6CF5");
    return QStringLiteral("#9A9EA8");
}

// Does nothing when asked and did are the same in each entry. This spares the user a rebuild that
// would drop a text selection and scroll back to the end, so the same history may be set
// repeatedly.
void DirectorDrawer::setHistory(const std::vector<recording::EditHistoryEntry> &history)
{
    // The size is compared first because this form of std::equal reads as many entries from
    // m_history as the new list has.
    if (history.size() == m_history.size()
        && std::equal(history.begin(), history.end(), m_history.begin(), [](const auto &a, const auto &b) {
               return a.asked == b.asked && a.did == b.did;
           }))
        return;
    m_history = history;
    rebuildConversation();
}

// The wish is stored as well as applied, since each rebuild creates a new row and sets it from
// m_outcomeVisible. There is no row when the history is empty or its last entry failed or was
// undone.
void DirectorDrawer::setOutcomeActionsVisible(bool visible)
{
    m_outcomeVisible = visible;
    if (m_outcomeRow)
        m_outcomeRow->setVisible(visible);
}

// An empty text hides the line. The warning flag picks only the colour, and it is set anew with
// each message, so a warning does not tint the next one.
void DirectorDrawer::setStatus(const QString &text, bool warning)
{
    if (text.isEmpty()) {
        m_status->hide();
        return;
    }
    m_status->setStyleSheet(labelStyle(warning ? kWarn : kDim, 11));
    m_status->setText(text);
    m_status->show();
}

// A negative left means the count is unknown and hides the whole row. A total below 1 shows the
// count without a gauge. Otherwise both appear: 3 and 10 give "3 of 10 tokens" and a gauge filled
// to 30 per cent.
void DirectorDrawer::setTokens(int left, int total)
{
    m_tokensLeft = left;
    m_tokensTotal = total;
    if (left < 0) {
        m_tokenRow->hide();
        return;
    }
    m_tokenRow->show();
    if (total < 1) {
        m_tokenLabel->setText(QStringLiteral("<b style=\"color:%1;\">%2</b> tokens left").arg(kText).arg(left));
        m_gaugeTrack->hide();
    } else {
        m_tokenLabel->setText(
            QStringLiteral("<b style=\"color:%1;\">%2</b> of %3 tokens").arg(kText).arg(left).arg(total));
        m_gaugeTrack->show();
        // If the track gets its final width only in a later layout pass, the resize event calls
        // this again with the right width.
        updateTokenFill();
    }
    m_tokenLabel->setToolTip(QStringLiteral("%1 AI tokens left").arg(left));
}

// Sets the fill from the stored counts and the track's current width: 5 of 20 tokens on a 200
// pixel track give 50 pixels.
void DirectorDrawer::updateTokenFill()
{
    // A resize can arrive while there is no usable total, and the division below needs one above
    // zero.
    if (m_tokensTotal <= 0 || m_tokensLeft < 0)
        return;
    // The clamp keeps the fill inside the track when more tokens are left than the total says: 25
    // of 20 fills it completely. The casts avoid an integer division, which would give 0 for any
    // partial share.
    const double share = std::min(1.0, std::max(0.0, double(m_tokensLeft) / double(m_tokensTotal)));
    m_gaugeFill->setGeometry(0, 0, int(std::lround(m_gaugeTrack->width() * share)), 5);
}

// Swaps the plan card for the guide slot, or back, and offers the matching chips. The plan is only
// hidden, so its steps and ticks are still there when the mode is switched off.
void DirectorDrawer::setGuideMode(bool on)
{
    if (on == m_guideMode)
        return;
    m_guideMode = on;
    // The slot is taken out first so that the count below does not include it. Bubble list, plan
    // card and stretch make 3 items, so switching off inserts at index 2, between the card and the
    // stretch.
    m_hostLayout->removeWidget(m_guideSlot);
    if (on)
        m_hostLayout->insertWidget(0, m_guideSlot);
    else
        m_hostLayout->insertWidget(m_hostLayout->count() - 1, m_guideSlot); // before the final stretch
    m_guideSlot->setVisible(on);
    m_plan->setVisible(!on);
    buildChips();
    rebuildConversation();
}

// Submitting with Return leaves the text in the input, so a command that was not accepted can be
// corrected; this call empties it.
void DirectorDrawer::clearInput()
{
    m_input->clear();
}

void DirectorDrawer::focusInput()
{
    m_input->setFocus(Qt::OtherFocusReason);
}

// Replaces the whole text, including a slash that opened the verb menu, and leaves the cursor at
// the end so that typing goes on after a fill such as "blur ".
void DirectorDrawer::fillInput(const QString &text)
{
    m_input->setPlainText(text);
    m_input->setFocus(Qt::OtherFocusReason);
    m_input->moveCursor(QTextCursor::End);
}

// Replaces the example chips by those for the current mode and sets the placeholder to match. The
// old buttons are only scheduled for deletion, since a click on one of them may be what led here.
void DirectorDrawer::buildChips()
{
    clearLayoutLater(m_chipHost->layout());
    struct Chip {
        QString text;
        int recap; // -1 fill, 1 per snapshot, 0 whole session
    };
    QList<Chip> chips;
    if (m_guideMode) {
        chips = {{QStringLiteral("write up this snapshot"), 1},
                 {QStringLiteral("summarise the session"), 0},
                 {QStringLiteral("add a banner saying Welcome at 0:05"), -1}};
    } else {
        chips = {{QStringLiteral("zoom in on the toolbar at 0:12"), -1},
                 {QStringLiteral("trim the first 5 seconds"), -1},
                 {QStringLiteral("feature the iPhone at 0:56"), -1}};
    }
    for (const Chip &chip : chips) {
        auto *button = new QPushButton(chip.text);
        button->setObjectName(QStringLiteral("directorChip"));
        button->setFixedHeight(22);
        button->setCursor(Qt::PointingHandCursor);
        button->setAccessibleName(QStringLiteral("Example: %1").arg(chip.text));
        button->setStyleSheet(QStringLiteral(
            "QPushButton { background: transparent; color: #C9CDD8; border: 1px solid #2A2C34; border-radius: 11px;"
            " padding: 0 8px; font-size: 11px; }"
            "QPushButton:hover { color: #F4F5F8; border-color: #3A3F4D; }"
            "QPushButton:focus { border: 2px solid #7C6CF5; padding: 0 7px; }"));
        // The handler outlives the local chip list, so it captures copies of the text and the
        // recap value.
        const QString text = chip.text;
        const int recap = chip.recap;
        // A negative recap only fills the input and leaves the user to submit it. The other two
        // send a request at once: 1 arrives as true, for one snapshot, and 0 as false, for the
        // whole session.
        connect(button, &QPushButton::clicked, this, [this, text, recap] {
            if (recap < 0)
                fillInput(text);
            else
                emit recapShortcutRequested(recap == 1);
        });
        m_chipHost->layout()->addWidget(button);
    }
    m_input->setPlaceholderText(m_guideMode ? QStringLiteral("Ask for a recap or write-up, or describe an edit…")
                                            : QStringLiteral("Describe the change you want…"));
}

// Appends one bubble, the user's on the right and a reply on the left. The text is rendered as
// markup, so a caller must escape outside text first. contentHost, if given, receives the bubble's
// frame, whose vertical layout takes further widgets below the text.
QFrame *DirectorDrawer::addBubble(bool user, const QString &richText, QWidget **contentHost)
{
    auto *row = new QWidget;
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);
    auto *frame = new QFrame;
    frame->setAttribute(Qt::WA_StyledBackground, true);
    if (user) {
        frame->setObjectName(QStringLiteral("bubbleU"));
        frame->setStyleSheet(QStringLiteral("#bubbleU { background: %1; border: 1px solid rgba(124,108,245,0.35); "
                                            "border-radius: %2px; }")
                                 .arg(QStringLiteral("rgba(124,108,245,0.18)"))
                                 .arg(12));
    } else {
        frame->setObjectName(QStringLiteral("bubbleA"));
        frame->setStyleSheet(QStringLiteral("#bubbleA { background: %1; border: 1px solid %2; border-radius: %3px; }")
                                 .arg(QStringLiteral("#1D1F27"), QStringLiteral("#2B2D34"))
                                 .arg(12));
    }
    auto *frameLayout = new QVBoxLayout(frame);
    frameLayout->setContentsMargins(11, 8, 11, 8);
    frameLayout->setSpacing(0);
    auto *label = new QLabel;
    label->setObjectName(user ? QStringLiteral("bubbleText") : QStringLiteral("bubbleReply"));
    label->setWordWrap(true);
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setStyleSheet(labelStyle(kText, 12));
    label->setText(richText);
    frameLayout->addWidget(label);
    // The side on which the stretch stands decides the side of the bubble: before the frame it
    // pushes it right, after the frame it holds it left.
    if (user) {
        rowLayout->addStretch();
        rowLayout->addWidget(frame);
    } else {
        rowLayout->addWidget(frame);
        rowLayout->addStretch();
    }
    m_bubbleLayout->addWidget(row);
    // The list is what capBubbles walks to limit the widths.
    m_bubbles.append(frame);
    if (contentHost)
        *contentHost = frame;
    return frame;
}

// Rebuilds all bubbles from m_history. An entry gives the user's bubble, if asked is not empty,
// and then a reply: failed, undone or applied. Only an applied reply lists its details, and only
// the last entry can get the Keep, Undo and Adjust row.
void DirectorDrawer::rebuildConversation()
{
    ++m_rebuilds;
    // The list and the row pointer are dropped before the widgets go, so that neither capBubbles
    // nor setOutcomeActionsVisible works on bubbles that are waiting for deletion.
    m_bubbles.clear();
    m_outcomeRow = nullptr;
    clearLayoutLater(m_bubbleLayout);
    if (m_history.empty())
        return;
    for (size_t i = 0; i < m_history.size(); ++i) {
        const recording::EditHistoryEntry &entry = m_history[i];
        if (!entry.asked.isEmpty())
            addBubble(true, entry.asked.toHtmlEscaped(), nullptr);
        const bool failed = didFailed(entry.did);
        const bool undone = !failed && didUndone(entry.did);
        QString text;
        // The hint is escaped because the label renders markup. The three-string arg fills all
        // places in one pass, so a percent sign with a digit inside the hint is not taken for a
        // placeholder.
        if (failed)
            text = QStringLiteral("<span style=\"color:%1;\">I couldn't map that to an edit.</span> %2 <span "
                                  "style=\"color:%3;\">No tokens charged.</span>")
                       .arg(kWarn, recording::editCommandHint().toHtmlEscaped(), kDim);
        else if (undone)
            text = QStringLiteral("↶ Undone.");
        else
            text = QStringLiteral("✓ Applied.");
        QWidget *frame = nullptr;
        addBubble(false, text, &frame);
        // A failed or undone entry changed nothing that could be listed or kept. When it is the
        // last one, m_outcomeRow stays null and no buttons are offered.
        if (failed || undone)
            continue;
        auto *details = new QWidget;
        details->setObjectName(QStringLiteral("bubbleDetails"));
        auto *detailLayout = new QVBoxLayout(details);
        detailLayout->setContentsMargins(0, 6, 0, 0);
        detailLayout->setSpacing(5);
        // The result text holds several edits joined by " · ", and each becomes a line with its
        // own dot: "Zoom at 0:12 · Blur added" gives two lines. An empty text gives none, and the
        // bubble just says that the edit was applied.
        const QStringList parts = entry.did.split(QStringLiteral(" · "), Qt::SkipEmptyParts);
        for (const QString &part : parts) {
            auto *line = new QHBoxLayout;
            line->setContentsMargins(0, 0, 0, 0);
            line->setSpacing(7);
            QLabel *dot = colourDot(detailColour(part));
            dot->setObjectName(QStringLiteral("detailDot"));
            dot->setProperty("dotColour", detailColour(part));
            line->addWidget(dot);
            // What the edit did is shown as it is, never as markup.
            QLabel *label = plainLabel(part.trimmed(), labelStyle(kText, 11));
            label->setObjectName(QStringLiteral("detailLine"));
            label->setWordWrap(true);
            line->addWidget(label, 1);
            detailLayout->addLayout(line);
        }
        frame->layout()->addWidget(details);
        // The buttons speak of the last AI edit, so an older bubble must not carry them.
        if (i + 1 == m_history.size()) {
            auto *outcome = new QWidget;
            outcome->setObjectName(QStringLiteral("directorOutcome"));
            auto *outcomeLayout = new QHBoxLayout(outcome);
            outcomeLayout->setContentsMargins(0, 8, 0, 0);
            outcomeLayout->setSpacing(6);
            QPushButton *keep = pill(QStringLiteral("Keep"), true, QStringLiteral("Keep the last AI edit"));
            QPushButton *undo = pill(QStringLiteral("Undo"), false, QStringLiteral("Undo the last AI edit"));
            QPushButton *adjust =
                pill(QStringLiteral("Adjust…"), false, QStringLiteral("Adjust the last AI edit in the inspector"));
            connect(keep, &QPushButton::clicked, this, &DirectorDrawer::keepRequested);
            connect(undo, &QPushButton::clicked, this, &DirectorDrawer::undoRequested);
            connect(adjust, &QPushButton::clicked, this, &DirectorDrawer::adjustRequested);
            outcomeLayout->addWidget(keep);
            outcomeLayout->addWidget(undo);
            outcomeLayout->addWidget(adjust);
            outcomeLayout->addStretch();
            frame->layout()->addWidget(outcome);
            // Kept so that setOutcomeActionsVisible can switch this row later without a rebuild.
            m_outcomeRow = outcome;
            outcome->setVisible(m_outcomeVisible);
        }
    }
    // The new frames have no width limit yet, and a resize event may not come for a while.
    capBubbles();
    // Scroll once the new bubbles have been laid out.
    QTimer::singleShot(0, this, [guard = QPointer<QScrollArea>(m_convo)] {
        if (guard)
            guard->verticalScrollBar()->setValue(guard->verticalScrollBar()->maximum());
    });
}

// Limits bubbles to 92 per cent of the usable width, so a long text still leaves a gap on the far
// side. The 24 is the host layout's left and right margin of 12 each: a viewport of 324 gives 300
// * 0.92 = 276. The floor of 120 keeps text readable in a very narrow drawer.
void DirectorDrawer::capBubbles()
{
    const int cap = std::max(120, int(std::lround((m_convo->viewport()->width() - 24) * 0.92)));
    for (QFrame *frame : std::as_const(m_bubbles))
        frame->setMaximumWidth(cap);
}

// Shows the verbs below the input and blocks in the menu's own event loop until one is chosen or
// the menu closes. A choice replaces the input's text; closing without one leaves the text alone
// and returns the focus.
void DirectorDrawer::openVerbMenu()
{
    QMenu menu(this);
    menu.setObjectName(QStringLiteral("directorVerbMenu"));
    menu.setStyleSheet(QStringLiteral(
        "QMenu { background: #1D1F27; border: 1px solid #2B2D34; border-radius: 12px; padding: 6px; }"
        "QMenu::item { color: #C9CDD8; font-size: 12px; padding: 6px 10px; border-radius: 8px; }"
        "QMenu::item:selected { background: rgba(124,108,245,0.18); color: #F4F5F8; }"));
    for (const Verb &verb : kVerbs) {
        // The table holds UTF-8 bytes with characters such as the ellipsis, so they are converted
        // explicitly.
        QAction *action = menu.addAction(QString::fromUtf8(verb.entry));
        action->setData(QString::fromUtf8(verb.fill));
    }
    QAction *chosen = nullptr;
    connect(&menu, &QMenu::triggered, this, [&chosen](QAction *action) { chosen = action; });
    // Set only while the menu is open, which stops the slash handler from opening a second one.
    // The menu lives on the stack, so the pointer must be cleared before this function returns.
    m_verbMenu = &menu;
    menu.exec(m_input->mapToGlobal(QPoint(0, m_input->height())));
    m_verbMenu = nullptr;
    // The chosen action belongs to the menu, so its data is read here, while the menu still
    // exists.
    if (chosen)
        fillInput(chosen->data().toString());
    else
        m_input->setFocus(Qt::OtherFocusReason);
}

// Serves three watched widgets: the input for keys and focus, the conversation's viewport and the
// gauge track for resizes. Returning true swallows an event, which happens only for Escape and for
// a submitting Return; the rest goes on to the widget.
bool DirectorDrawer::eventFilter(QObject *watched, QEvent *event)
{
    // The filter is installed on the gauge track before the conversation and the input are
    // created, hence the null checks.
    if (m_input && watched == m_input) {
        if (event->type() == QEvent::KeyPress) {
            auto *key = static_cast<QKeyEvent *>(event);
            if (key->key() == Qt::Key_Escape) {
                emit closeRequested();
                return true;
            }
            // Return and the keypad's Enter submit. With Shift held the key passes through, and
            // the editor inserts a line break.
            if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
                && !(key->modifiers() & Qt::ShiftModifier)) {
                const QString text = m_input->toPlainText().trimmed();
                // Text of nothing but spaces is empty after trimming. It brings up a warning and
                // sends no command.
                if (text.isEmpty())
                    setStatus(QStringLiteral("Type what you want changed first."), true);
                else
                    emit commandSubmitted(text);
                return true;
            }
        } else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            // Qt does not restyle a widget when a property used in a selector changes. Taking the
            // style off and putting it on again makes the border follow the focus.
            m_inputFrame->setProperty("inputFocus", event->type() == QEvent::FocusIn);
            m_inputFrame->style()->unpolish(m_inputFrame);
            m_inputFrame->style()->polish(m_inputFrame);
        }
    } else if (m_convo && watched == m_convo->viewport() && event->type() == QEvent::Resize) {
        capBubbles();
    } else if (watched == m_gaugeTrack && event->type() == QEvent::Resize) {
        updateTokenFill();
    }
    return QFrame::eventFilter(watched, event);
}

// Closes on Escape when the drawer has the focus or a child passed the key up. For the input,
// eventFilter has already dealt with it.
void DirectorDrawer::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        emit closeRequested();
        event->accept();
        return;
    }
    QFrame::keyPressEvent(event);
}

// --- Polish plan checklist -------------------------------------------------

void DirectorDrawer::setPending(bool pending)
{
    // The button is disabled while a request runs, so a second click cannot ask for, and pay for,
    // another plan. setPending(false) has to follow on failure too, or the button stays locked.
    m_polishBtn->setEnabled(!pending);
    m_polishBtn->setText(pending ? QStringLiteral("Thinking…") : kPolishText);
}

// Removes the rows but leaves m_planSteps alone; both callers set the steps themselves before
// calling this.
void DirectorDrawer::clearPlanRows()
{
    // The old boxes live on until deleted later; cut them off so a late
    // toggle cannot write into the next plan's steps.
    for (QPushButton *tick : std::as_const(m_planChecks))
        disconnect(tick, nullptr, this, nullptr);
    m_planChecks.clear();
    clearLayoutLater(m_planRows->layout());
}

// Shows a new proposal in place of the old one. Row i, m_planChecks[i] and m_planSteps[i] belong
// together, so rows are built in step order and none is skipped. An empty list hides the rows, the
// title and the Apply button. The note's text is set, but its visibility is left as it is.
void DirectorDrawer::setPolishPlan(const QList<recording::PolishStep> &steps, const QString &note, bool applicable)
{
    // A copy of its own: the ticks are written into it, and the caller's list stays unchanged.
    m_planSteps = steps;
    m_planApplicable = applicable;
    clearPlanRows();
    m_planTitle->setText(QStringLiteral("✦ Polish this recording · proposal, nothing applied yet"));
    m_planNote->setText(note);
    for (int i = 0; i < steps.size(); ++i) {
        const recording::PolishStep &step = steps.at(i);
        auto *row = new QWidget;
        row->setObjectName(QStringLiteral("directorPlanRow"));
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 4, 0, 4);
        rowLayout->setSpacing(8);
        auto *tick = new QPushButton;
        tick->setObjectName(QStringLiteral("directorPlanTick"));
        tick->setCheckable(true);
        // The initial state is set before the signal is connected, so it does not reach onTick.
        // That is why the tick mark is also written by hand below.
        tick->setChecked(step.checked);
        tick->setFixedSize(16, 16);
        tick->setCursor(Qt::PointingHandCursor);
        // A step that is not timed can be read but not ticked. Even if it arrives checked, the
        // count and checkedPlanOps leave it out.
        tick->setEnabled(step.timed);
        tick->setAccessibleName(QStringLiteral("Include: %1").arg(step.label));
        tick->setText(step.checked ? QStringLiteral("✓") : QString());
        tick->setStyleSheet(QStringLiteral(
            "QPushButton { background: #131419; border: 1px solid #2A2C34; border-radius: 4px; color: white;"
            " font-size: 11px; font-weight: bold; padding: 0; }"
            "QPushButton:checked { background: #7C6CF5; border-color: #7C6CF5; }"
            "QPushButton:disabled { background: transparent; border-color: #2A2C34; }"
            "QPushButton:focus { border: 2px solid #7C6CF5; }"));
        // The handler keeps the row's index, which is valid only for this plan; clearPlanRows cuts
        // the connection before the next one is built.
        connect(tick, &QPushButton::toggled, this, [this, i](bool on) { onTick(i, on); });
        rowLayout->addWidget(tick);
        QLabel *dot = colourDot(kindColour(step.kind));
        dot->setProperty("dotColour", kindColour(step.kind));
        rowLayout->addWidget(dot);
        // The step text comes from the AI service: plain.
        QLabel *label = plainLabel(step.label, labelStyle(step.timed ? QStringLiteral("#C9CDD8") : kDim, 11));
        label->setObjectName(QStringLiteral("directorPlanLabel"));
        label->setWordWrap(true);
        rowLayout->addWidget(label, 1);
        m_planChecks.append(tick);
        m_planRows->layout()->addWidget(row);
    }
    const bool any = !steps.isEmpty();
    m_planRows->setVisible(any);
    m_planTitle->setVisible(any);
    m_applyBtn->setVisible(any);
    // Runs last because the count needs the new steps and the state needs the new
    // m_planApplicable.
    updateApplyButton();
}

// Carries a user's tick into the plan. The button's text is only display; the flag in m_planSteps
// decides what is counted and applied.
void DirectorDrawer::onTick(int index, bool on)
{
    if (index < m_planChecks.size())
        m_planChecks.at(index)->setText(on ? QStringLiteral("✓") : QString());
    if (index >= 0 && index < m_planSteps.size())
        m_planSteps[index].checked = on;
    updateApplyButton();
}

// Counts the steps that would be applied and puts the number on the button. With three steps
// ticked, one of them not timed, n is 2 and the button reads "Apply 2"; with none it reads "Apply"
// and is disabled.
void DirectorDrawer::updateApplyButton()
{
    if (!m_applyBtn)
        return;
    int n = 0;
    for (const recording::PolishStep &step : std::as_const(m_planSteps))
        n += (step.checked && step.timed) ? 1 : 0;
    m_applyBtn->setText(n < 1 ? QStringLiteral("Apply") : QStringLiteral("Apply %1").arg(n));
    // A plan that is not applicable can still be ticked and counted, but the button stays disabled
    // and its tooltip says why.
    m_applyBtn->setEnabled(m_planApplicable && n > 0);
    m_applyBtn->setToolTip(m_planApplicable ? QStringLiteral("Apply the ticked items (undoable)")
                                            : QStringLiteral("Can't be applied automatically yet"));
}

// Returns the operations in plan order. The condition must stay the same as in updateApplyButton,
// or the number on the button would differ from what is applied. Whether the plan is applicable is
// not checked here; the disabled button takes care of that.
std::vector<recording::EditOp> DirectorDrawer::checkedPlanOps() const
{
    std::vector<recording::EditOp> ops;
    for (const recording::PolishStep &step : m_planSteps)
        if (step.checked && step.timed)
            ops.push_back(step.op);
    return ops;
}

// Returns the card to its state before a proposal, with its first title and note, while the Polish
// button stays for a new request. The steps go too, so checkedPlanOps gives an empty list
// afterwards.
void DirectorDrawer::clearPlan()
{
    m_planSteps.clear();
    clearPlanRows();
    m_planRows->hide();
    m_planTitle->hide();
    m_applyBtn->hide();
    m_planTitle->setText(QStringLiteral("✦ Polish this recording"));
    m_planNote->setText(kPlanNoteText);
}

} // namespace velmarinth::stage
