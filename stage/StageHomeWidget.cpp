/*
 * Builds the record console once in the constructor, then keeps its texts and Record button in
 * step with two inputs: the checked source card and the phone's connection state. A card that
 * gains its check runs selectSource, which refreshes the take line and the record bar;
 * setConnectionState stores its values and runs the same two refreshes. Both read the cards,
 * m_connected and m_deviceName, so state has to be stored before they are called. Choices in the
 * capture settings are read when needed or relayed as the console's own signals.
 */
#include "stage/StageHomeWidget.h"

#include "gui/stagekit/StageIcons.h"
#include "stage/StageCaptureSettings.h"
#include "stage/StageIphoneBay.h"
#include "stage/StageKit.h"
#include "stage/StageSourceCard.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QResizeEvent>
#include <QShortcut>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>

namespace velmarinth::stage {

namespace {

// The console's root box: its word-wrapped labels must not make the whole
// console depend on height-for-width, or the scroll area around it would
// re-measure it at every width.
class NoHfwVBox : public QVBoxLayout {
public:
    using QVBoxLayout::QVBoxLayout;
    bool hasHeightForWidth() const override { return false; }
};

// NativeText spells the keys the way the platform does, for example "Ctrl+Shift+R" on Windows and
// modifier symbols on macOS.
QString nativeKeys(const QKeySequence &keys)
{
    return keys.toString(QKeySequence::NativeText);
}

// Shared by the shortcut, the Record tooltip, the countdown hint and the key cap, so the keys
// shown cannot drift from the keys that work.
const QKeySequence kRecordKeys(Qt::CTRL | Qt::SHIFT | Qt::Key_R);

// Placeholders: %1 is the normal background, %2 the hover background and %3 the text colour while
// disabled; buildRecordBar fills them in that order. The selectors match the object name
// stagePillButton, so a button under another name would get none of these rules.
const char kRecordStyle[] =
    "QPushButton#stagePillButton { background: %1; color: #FFFFFF; border: none; border-radius: 11px;"
    " padding: 0 28px; font-size: 15px; font-weight: 700; }"
    "QPushButton#stagePillButton:hover { background: %2; }"
    "QPushButton#stagePillButton:disabled { background: #3A2A2E; color: %3; }";

const char kRecordDot[] = "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'>"
                          "<circle cx='12' cy='12' r='6' fill='#FFFFFF'/></svg>";

} // namespace

StageHomeWidget::StageHomeWidget(QWidget *parent)
    : QWidget(parent)
    , m_receiverName(QStringLiteral("Velmarinth"))
{
    // Comes before the cards are built, because they are handed ":/icons/..." resource paths.
    ensureStageIconResources();
    setObjectName(QStringLiteral("stageConsole"));
    // Without this attribute a QWidget subclass does not paint the background its style sheet
    // gives it.
    setAttribute(Qt::WA_StyledBackground);
    setMinimumWidth(900);

    auto *root = new NoHfwVBox(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *baysHost = new QWidget(this);
    baysHost->setObjectName(QStringLiteral("baysHost"));
    auto *hostBox = new QHBoxLayout(baysHost);
    hostBox->setContentsMargins(24, 4, 24, 4);
    hostBox->setSpacing(0);
    m_baysRow = new QWidget(baysHost);
    auto *rowBox = new QHBoxLayout(m_baysRow);
    rowBox->setContentsMargins(0, 0, 0, 0);
    rowBox->setSpacing(22);
    rowBox->addWidget(buildRecordConsole(), 1);
    rowBox->addWidget(buildBayColumn(), 0);
    // The 1 : 1000 : 1 stretches give the row practically the whole width until it reaches the
    // maximum set by clampContentWidths; whatever is left then goes to both sides equally and
    // centres it.
    hostBox->addStretch(1);
    hostBox->addWidget(m_baysRow, 1000);
    hostBox->addStretch(1);

    // Spare height is split one third above the row and two thirds below: 300 spare pixels put 100
    // above and 200 below.
    root->addStretch(1);
    root->addWidget(baysHost);
    root->addStretch(2);

    m_shelf = buildSessionsShelf();
    // The shelf has no parent yet and will be laid out by whoever places it, so its resizes reach
    // the console only through this filter.
    m_shelf->installEventFilter(this);
    clampContentWidths();
    applyConsoleStyle();
    setupShortcuts();

    // Has to stay behind the builders: selecting a source writes to the bay, the headline, the
    // take line and the record bar, and those pointers are null until their builder has run.
    m_fullCard->setChecked(true);
    selectSource(QStringLiteral("full"));
}

StageHomeWidget::~StageHomeWidget()
{
    // The shelf normally belongs to the window that placed it; one that was
    // never placed dies with the console.
    if (m_shelf && !m_shelf->parent())
        delete m_shelf;
}

// The rules go by object name and a widget's sheet also covers its descendants, so the labels
// named rcLead, rcSub and takeLine are styled from here. The joins="true" variant depends on a
// dynamic property that refreshTakeLine sets. The shelf is not a child and carries its own sheet.
void StageHomeWidget::applyConsoleStyle()
{
    const QString sheet =
        QStringLiteral("QWidget#stageConsole { background: #15161B; }"
                       "QWidget#baysHost { background: #15161B; }"
                       "QLabel#rcLead { background: transparent; border: none; color: #F4F5F8; font-size: 23px;"
                       " font-weight: 700; }"
                       "QLabel#rcSub { background: transparent; border: none; color: #9A9EA8; font-size: 13px; }"
                       "QLabel#takeLine { background: #14161C; border: 1px solid #2B2D34; border-radius: 12px;"
                       " padding: 12px 14px; color: #C9CDD8; font-size: 12px; }"
                       "QLabel#takeLine[joins=\"true\"] { background: rgba(124,108,245,.08);"
                       " border: 1px solid rgba(124,108,245,.4); color: #C9CDD8; }");
    setStyleSheet(sheet);

    // The tooltips of the whole program share the console's dark look; the
    // marker keeps a second console from adding the rule again.
    const QString current = qApp->styleSheet();
    if (!current.contains(QLatin1String("vm-tooltip-dark")))
        qApp->setStyleSheet(current + QLatin1Char('\n') + darkTooltipRule());
}

// The leading marker is a style sheet comment: the parser ignores it, but applyConsoleStyle
// searches the application's sheet for its text. Change the two together, or a second console
// would append the rule again.
QString StageHomeWidget::darkTooltipRule()
{
    return QStringLiteral("/* vm-tooltip-dark */\n")
        + QStringLiteral("QToolTip { background-color: %1; color: %2; border: 1px solid %3;"
                         " border-radius: 6px; padding: 5px 9px; font-size: 12px; }")
              .arg(QStringLiteral("#1D1F27"), QStringLiteral("#F4F5F8"), QStringLiteral("#2B2D34"));
}

// Builds the left column from top to bottom and stores the parts that change later in members. The
// column is returned without a parent; the row layout it is added to takes it over.
QWidget *StageHomeWidget::buildRecordConsole()
{
    auto *column = new QWidget;
    column->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *box = new QVBoxLayout(column);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);

    m_headline = new QLabel(tr("Record your %1").arg(QStringLiteral("PC")), column);
    m_headline->setObjectName(QStringLiteral("rcLead"));
    box->addWidget(m_headline);
    m_description = new QLabel(tr("Pick a source, tune the take below, then hit Record."), column);
    m_description->setObjectName(QStringLiteral("rcSub"));
    m_description->setWordWrap(true);
    box->addWidget(m_description);
    box->addSpacing(16);
    box->addWidget(makeStepHeader(QStringLiteral("1"), tr("CHOOSE A SOURCE")));
    box->addSpacing(8);

    auto *sources = new QHBoxLayout;
    sources->setContentsMargins(0, 0, 0, 0);
    sources->setSpacing(11);
    // One source card to build. The last field points at the member that receives the card, so a
    // single loop can both create the cards and store them.
    struct Source {
        const char *key;
        QString title;
        const char *icon;
        QString tip;
        StageSourceCard **card;
    };
    // The order of the rows sets the shortcut named in each tooltip, so it has to match the Ctrl+1
    // to Ctrl+4 assignments in setupShortcuts.
    const Source rows[] = {
        {"full", tr("Full screen"), ":/icons/stage/console/src-full.svg", tr("Capture the whole display · %1"),
         &m_fullCard},
        {"window", tr("Window"), ":/icons/stage/console/src-window.svg", tr("Capture a single window · %1"),
         &m_windowCard},
        {"region", tr("Region"), ":/icons/stage/console/src-region.svg", tr("Capture a region you draw · %1"),
         &m_regionCard},
        {"iphone", tr("iPhone"), ":/icons/stage/console/src-iphone.svg",
         tr("Record the iPhone alone — targets the bay on the right · %1"), &m_iphoneCard},
    };
    int n = 0;
    for (const Source &row : rows) {
        // The digit key codes are consecutive, so the row index can be added to Key_1: "region" is
        // the third row, n is 2, and its tooltip names Ctrl+3.
        const QKeySequence keys(Qt::CTRL | Qt::Key(Qt::Key_1 + n++));
        auto *card = new StageSourceCard(QString::fromLatin1(row.key), row.title, QString::fromLatin1(row.icon),
                                         row.tip.arg(nativeKeys(keys)), column);
        *row.card = card;
        // Captured by value, because the rows table is gone once this method returns while the
        // connection lives as long as the card.
        const QString key = card->key();
        connect(card, &QAbstractButton::toggled, this, [this, key](bool checked) {
            // A card that loses its check emits toggled as well; reacting to that would select the
            // source just left.
            if (checked)
                selectSource(key);
        });
        sources->addWidget(card, 1);
    }
    box->addLayout(sources);

    box->addSpacing(8);
    m_takeLine = new QLabel(column);
    m_takeLine->setObjectName(QStringLiteral("takeLine"));
    m_takeLine->setWordWrap(true);
    m_takeLine->setTextFormat(Qt::RichText);
    box->addWidget(m_takeLine);
    box->addSpacing(16);
    box->addWidget(makeStepHeader(QStringLiteral("2"), tr("SET UP THE CAPTURE")));
    box->addSpacing(8);

    m_capture = new StageCaptureSettings(column);
    // A changed setting refreshes the record bar; the other signals are passed on as the console's
    // own, so an owner connects to the console alone. Both device clicks end in the same
    // settingsRequested. presenterRequested carries no on or off state.
    connect(m_capture, &StageCaptureSettings::settingChanged, this, &StageHomeWidget::refreshRecordBar);
    connect(m_capture, &StageCaptureSettings::cameraToggled, this, &StageHomeWidget::presenterRequested);
    connect(m_capture, &StageCaptureSettings::cameraDeviceClicked, this, &StageHomeWidget::settingsRequested);
    connect(m_capture, &StageCaptureSettings::micDeviceClicked, this, &StageHomeWidget::settingsRequested);
    connect(m_capture, &StageCaptureSettings::laserPointerToggled, this, &StageHomeWidget::laserPointerToggled);
    connect(m_capture, &StageCaptureSettings::micToggled, this, &StageHomeWidget::micToggled);
    connect(m_capture, &StageCaptureSettings::systemAudioToggled, this, &StageHomeWidget::systemAudioToggled);
    connect(m_capture, &StageCaptureSettings::animateClicksToggled, this, &StageHomeWidget::animateClicksToggled);
    connect(m_capture, &StageCaptureSettings::snapshotOnClickToggled, this,
            &StageHomeWidget::snapshotOnClickToggled);
    connect(m_capture, &StageCaptureSettings::cursorStyleChanged, this, &StageHomeWidget::cursorStyleChanged);
    box->addWidget(m_capture);
    box->addSpacing(10);
    box->addWidget(buildRecordBar());
    box->addStretch(1);
    return column;
}

// Builds the bar with the Record button, the summary and the key hints. The summary stays empty
// here; refreshRecordBar fills it when the constructor selects the first source.
QWidget *StageHomeWidget::buildRecordBar()
{
    auto *bar = new QFrame;
    bar->setObjectName(QStringLiteral("recBar"));
    bar->setAttribute(Qt::WA_StyledBackground);
    // QLabel derives from QFrame, so the object name in the selector is what keeps this background
    // and border off the labels inside the bar.
    bar->setStyleSheet(QStringLiteral("QFrame#recBar { background: %1; border: 1px solid %2; border-radius: 14px; }")
                           .arg(QStringLiteral("#1D1F27"), QStringLiteral("#2B2D34")));
    auto *box = new QHBoxLayout(bar);
    box->setContentsMargins(16, 9, 16, 9);
    box->setSpacing(16);

    m_record = new StagePillButton(tr("  Record"), Danger, bar);
    m_record->setMinimumHeight(50);
    m_record->setMinimumWidth(168);
    m_record->setStyleSheet(QString::fromLatin1(kRecordStyle)
                                .arg(QStringLiteral("#F0414B"), QStringLiteral("#FF525C"), QStringLiteral("#9A9EA8")));
    m_record->setIcon(QIcon(renderSvgIcon(QByteArray(kRecordDot), 12, devicePixelRatioF(), QColor())));
    // Names the button without the two leading spaces that set the visible word off from the dot.
    // The name also stays "Record" while refreshRecordBar shows the waiting text.
    m_record->setAccessibleName(tr("Record"));
    // Source, microphone and system audio are read at the moment of the click, so the signal
    // carries the choices as they stand then.
    connect(m_record, &QAbstractButton::clicked, this, [this] {
        emit recordRequested(currentSource(), m_capture->micEnabled(), m_capture->systemAudioEnabled());
    });
    box->addWidget(m_record, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setContentsMargins(0, 0, 0, 0);
    texts->setSpacing(3);
    m_summary = new QLabel(bar);
    // It may carry the sender's device name.
    m_summary->setTextFormat(Qt::PlainText);
    m_summary->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: %1;"
                                            " font-size: 13px; font-weight: 600; }")
                                 .arg(QStringLiteral("#F4F5F8")));
    texts->addWidget(m_summary);
    m_countdownHint = new QLabel(tr("%1 · 3-second countdown").arg(nativeKeys(kRecordKeys)), bar);
    m_countdownHint->setStyleSheet(
        QStringLiteral("QLabel { background: transparent; border: none; color: %1; font-size: 12px; }")
            .arg(QStringLiteral("#9A9EA8")));
    texts->addWidget(m_countdownHint);
    box->addLayout(texts);
    box->addStretch(1);

    auto *keyCap = new QLabel(nativeKeys(kRecordKeys), bar);
    keyCap->setStyleSheet(QStringLiteral("QLabel { background: rgba(255,255,255,.07); border: 1px solid "
                                         "rgba(255,255,255,.1); border-radius: 5px; padding: 3px 7px; color: %1;"
                                         " font-size: 12px; }")
                              .arg(QStringLiteral("#9A9EA8")));
    box->addWidget(keyCap, 0, Qt::AlignVCenter);
    return bar;
}

// Makes the numbered badge and title above a step. The header has no parent until the caller adds
// it to a layout.
QWidget *StageHomeWidget::makeStepHeader(const QString &number, const QString &title)
{
    auto *header = new QWidget;
    header->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *box = new QHBoxLayout(header);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(9);
    auto *badge = new QLabel(number, header);
    badge->setFixedSize(18, 18);
    badge->setAlignment(Qt::AlignCenter);
    // The radius of 9 is half the badge's fixed 18 pixels, which makes it a circle; change both
    // together.
    badge->setStyleSheet(QStringLiteral("QLabel { background: %1; border: none; border-radius: 9px; color: #fff;"
                                        " font-size: 11px; font-weight: 700; }")
                             .arg(QStringLiteral("#7C6CF5")));
    box->addWidget(badge, 0, Qt::AlignVCenter);
    auto *label = new QLabel(title, header);
    label->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: %1; font-size: 11px;"
                                        " font-weight: 700; letter-spacing: 1.4px; }")
                             .arg(QStringLiteral("#9A9EA8")));
    box->addWidget(label, 0, Qt::AlignVCenter);
    box->addStretch();
    return header;
}

QWidget *StageHomeWidget::buildBayColumn()
{
    auto *column = new QWidget;
    column->setFixedWidth(320);
    auto *box = new QVBoxLayout(column);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(14);
    m_bayCaption = new QLabel(tr("SECOND SCREEN · IPHONE"), column);
    m_bayCaption->setAlignment(Qt::AlignCenter);
    m_bayCaption->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: %1;"
                                               " font-size: 11px; font-weight: 700; letter-spacing: 1.3px; }")
                                    .arg(QStringLiteral("#9A9EA8")));
    // A hidden widget normally gives up its place in the layout. Keeping the size stops the bay
    // from jumping up when setDevicePillVisible hides the caption.
    QSizePolicy keep = m_bayCaption->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_bayCaption->setSizePolicy(keep);
    box->addWidget(m_bayCaption);
    m_bay = new StageIphoneBay(column);
    connect(m_bay, &StageIphoneBay::focusRequested, this, &StageHomeWidget::focusRequested);
    // Goes through the card instead of calling selectSource, so the check mark, the texts and
    // sourceChanged follow the same path as a click on the card.
    connect(m_bay, &StageIphoneBay::useIphoneRequested, this, [this] { m_iphoneCard->setChecked(true); });
    box->addWidget(m_bay);
    box->addStretch(1);
    return column;
}

// Runs after the builders, since the actions use the Record button and the cards. Picking a source
// that is already checked changes nothing and emits no further sourceChanged.
void StageHomeWidget::setupShortcuts()
{
    addShortcut(kRecordKeys, [this] {
        // animateClick shows the press and ends in clicked, so the keys take the same route as the
        // mouse. While the bar waits for an iPhone the button is disabled and the keys do nothing.
        if (m_record->isEnabled())
            m_record->animateClick();
    });
    // The one shortcut kept in a member, because setViewAllShortcutEnabled has to reach it later.
    m_viewAllShortcut = addShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), [this] { emit viewAllRequested(); });
    addShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S), [this] { emit screenshotRequested(); });
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] { emit settingsRequested(); });
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_1), [this] { m_fullCard->setChecked(true); });
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_2), [this] { m_windowCard->setChecked(true); });
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_3), [this] { m_regionCard->setChecked(true); });
    addShortcut(QKeySequence(Qt::CTRL | Qt::Key_4), [this] { m_iphoneCard->setChecked(true); });
}

QShortcut *StageHomeWidget::addShortcut(const QKeySequence &keys, const std::function<void()> &action)
{
    auto *shortcut = new QShortcut(keys, this);
    // The keys work while the focus is on the console or one of its children, not while it is
    // elsewhere in the window, such as in a shelf placed outside the console.
    shortcut->setContext(Qt::WidgetWithChildrenShortcut);
    connect(shortcut, &QShortcut::activated, this, action);
    return shortcut;
}

// Qt fires neither of two enabled shortcuts that match the same keys in the same situation but
// reports them as ambiguous. A window with its own Ctrl+L therefore has to switch this one off.
void StageHomeWidget::setViewAllShortcutEnabled(bool enabled)
{
    m_viewAllShortcut->setEnabled(enabled);
}

// The cards are the sole record of the choice; no copy is kept that could fall out of step. "full"
// is also the answer when no card is checked.
QString StageHomeWidget::currentSource() const
{
    if (m_windowCard->isChecked())
        return QStringLiteral("window");
    if (m_regionCard->isChecked())
        return QStringLiteral("region");
    if (m_iphoneCard->isChecked())
        return QStringLiteral("iphone");
    return QStringLiteral("full");
}

// Returns null for a key that no card has, so callers with a free-form key must check the result.
StageSourceCard *StageHomeWidget::sourceCard(const QString &key) const
{
    for (StageSourceCard *card : {m_fullCard, m_windowCard, m_regionCard, m_iphoneCard}) {
        if (card->key() == key)
            return card;
    }
    return nullptr;
}

// The card for mode must already be checked: the texts here follow the argument, but the two
// refreshes ask currentSource. The signal comes last, so a receiver finds the console already
// updated.
void StageHomeWidget::selectSource(const QString &mode)
{
    const bool isIphone = mode == QLatin1String("iphone");
    m_bay->setIphoneSourceSelected(isIphone);
    m_headline->setText(isIphone ? tr("Record your iPhone") : tr("Record your %1").arg(QStringLiteral("PC")));
    m_description->setText(isIphone ? tr("Mirror your iPhone over AirPlay and record it full-frame — no cable. "
                                         "Connect a phone on the right to begin.")
                                    : tr("Pick a source, tune the take below, then hit Record."));
    refreshTakeLine();
    refreshRecordBar();
    emit sourceChanged(mode);
}

// The iPhone source is tested first, then the connection, then the kind of source. A window source
// with a phone connected therefore shows the "joins" text in the accent style, while the iPhone
// source never sets joins, connected or not.
void StageHomeWidget::refreshTakeLine()
{
    const QString mode = currentSource();
    QString text;
    bool joins = false;
    if (mode == QLatin1String("iphone")) {
        // The device name is the sender's own text: escaped, it shows
        // literally inside the rich-text line.
        text = m_connected ? tr("Recording <b>%1</b> full-frame over AirPlay.")
                                 .arg(m_deviceName.isEmpty() ? tr("your iPhone") : m_deviceName.toHtmlEscaped())
                           : tr("Connect an iPhone on the right to record it full-frame — no cable.");
    } else if (m_connected) {
        text = tr("<b>Your iPhone joins this recording.</b> Focus brings it forward as a positionable "
                  "picture-in-picture on the stage.");
        joins = true;
    } else if (mode == QLatin1String("window")) {
        text = tr("Recording a <b>single window</b> you pick. Connect an iPhone on the right to add it to this take.");
    } else if (mode == QLatin1String("region")) {
        text = tr("Recording a <b>region you draw</b>. Connect an iPhone on the right to add it to this take.");
    } else {
        text = tr("Recording the <b>whole display</b>. Connect an iPhone on the right to add it to this take.");
    }
    m_takeLine->setText(text);
    m_takeLine->setProperty("joins", joins);
    // Qt does not re-evaluate property selectors when a dynamic property changes. Unpolishing and
    // polishing after setProperty makes the joins rule take effect or go away.
    m_takeLine->style()->unpolish(m_takeLine);
    m_takeLine->style()->polish(m_takeLine);
}

// Recording is blocked in one case: the iPhone is the source and none is connected. With a
// display, window or region source the button stays enabled, whatever the connection.
void StageHomeWidget::refreshRecordBar()
{
    const QString mode = currentSource();
    const bool isIphone = mode == QLatin1String("iphone");
    if (isIphone && !m_connected) {
        m_record->setEnabled(false);
        m_record->setText(tr("Waiting for your iPhone…"));
        // Tooltips guess whether a text is rich text. The conversion escapes the receiver name, so
        // characters such as "<" in it show literally.
        m_record->setToolTip(Qt::convertFromPlainText(
            tr("Connect an iPhone on the right (Control Centre → Screen Mirroring → %1) before recording it.")
                .arg(m_receiverName)));
    } else {
        // Text and tooltip are set again along with the enabled state, because the waiting branch
        // may have replaced all three.
        m_record->setEnabled(true);
        m_record->setText(tr("  Record"));
        m_record->setToolTip(
            tr("Start recording %1 — begins after a 3-second countdown.").arg(nativeKeys(kRecordKeys)));
    }
    QString summary;
    // The device name goes in unescaped, as m_summary is a plain-text label; the rich-text take
    // line escapes the same name.
    if (isIphone)
        summary = m_connected ? tr("iPhone · %1").arg(m_deviceName.isEmpty() ? tr("Connected") : m_deviceName)
                              : tr("iPhone · not connected");
    else if (mode == QLatin1String("window"))
        summary = tr("Window · pick when you start");
    else if (mode == QLatin1String("region"))
        summary = tr("Region · draw when you start");
    else
        summary = tr("Full screen · Built-in Display");
    m_summary->setText(summary);
}

// An empty name is ignored and the previous one kept, starting with the default from the
// constructor. The record bar is refreshed because its waiting tooltip quotes the name.
void StageHomeWidget::setReceiverName(const QString &name)
{
    if (name.isEmpty() || name == m_receiverName)
        return;
    m_receiverName = name;
    m_bay->setReceiverName(name);
    refreshRecordBar();
}

// The fields are stored before the refreshes, which read them. An empty name while connected is
// allowed: the take line then says "your iPhone" and the summary "Connected".
void StageHomeWidget::setConnectionState(bool connected, const QString &deviceName)
{
    m_connected = connected;
    m_deviceName = deviceName;
    m_bay->setConnectionState(connected, deviceName);
    refreshTakeLine();
    refreshRecordBar();
}

// The switch lives in the capture settings; the console keeps no copy of its state.
void StageHomeWidget::setPresenterActive(bool active)
{
    m_capture->setCameraEnabled(active);
}

// The caption and the pill take turns: showing the pill hides the caption, whose room stays
// reserved by the size policy set in buildBayColumn.
void StageHomeWidget::setDevicePillVisible(bool visible)
{
    m_bayCaption->setVisible(!visible);
}

void StageHomeWidget::setIphoneFrame(const QImage &frame)
{
    m_bay->setIphoneFrame(frame);
}

void StageHomeWidget::setMicLevel(float)
{
}

void StageHomeWidget::setCameraFrame(const QImage &)
{
}

void StageHomeWidget::setRecapQuote(const QString &)
{
}

bool StageHomeWidget::smartCaptureEnabled() const
{
    return m_capture->smartCaptureEnabled();
}

bool StageHomeWidget::micEnabled() const
{
    return m_capture->micEnabled();
}

int StageHomeWidget::cursorStyle() const
{
    return m_capture->cursorStyle();
}

// Caps both content widths at their host's width less 96, held between 1560 and 2040. A console
// 1400 wide gives 1560, 1800 gives 1704 and 2400 gives 2040. These are maximums, so a narrow
// window still squeezes the row. The shelf is measured by its own width, since it is laid out
// apart from the console.
void StageHomeWidget::clampContentWidths()
{
    m_baysRow->setMaximumWidth(std::clamp(width() - 96, 1560, 2040));
    if (m_shelf && m_shelfContent)
        m_shelfContent->setMaximumWidth(std::clamp(m_shelf->width() - 96, 1560, 2040));
}

void StageHomeWidget::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    clampContentWidths();
    // Costs little on later resizes, as rebuildShelf returns when nothing has changed. The first
    // resize fills a shelf that setSessions has not filled yet, with the folder tile alone.
    rebuildShelf();
}

// Only observes: the base class returns false, so the shelf still handles its own resize.
bool StageHomeWidget::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_shelf && event->type() == QEvent::Resize)
        clampContentWidths();
    return QWidget::eventFilter(watched, event);
}

} // namespace velmarinth::stage
