// The write-up card: the viewer's panel for AI text about the take, either
// the write-up of one snapshot or a one-paragraph recap of the whole
// session. It lives in the inspector's AI drawer (its guide slot) once the
// inspector exists, and waits hidden on the viewer before that. Every
// update recomputes it from the viewer's state; it keeps none of its own.
#include "gui/SessionViewer.h"

#include "recording/archive/SessionRecap.h"
#include "stage/DirectorDrawer.h"
#include "stage/StageControlPanel.h"
#include "stage/StageKit.h"
#include "gui/stagekit/MessageBoxStyle.h"

#include <QApplication>
#include <QButtonGroup>
#include <QClipboard>
#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScroller>
#include <QVBoxLayout>

namespace velmarinth {

namespace {

const QString kSecondary = QStringLiteral("#9A9EA8");
const QString kSparkleIcon = QStringLiteral(":/icons/stage/sparkle.svg");

// The visible text doubles as the accessible name, and the strong focus policy lets the button be
// reached by Tab as well as by a click, which is when the focus rule in the style shows.
QPushButton *makeLinkButton(const QString &text, const QString &tooltip, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setObjectName(QStringLiteral("stageLinkBtn"));
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::StrongFocus);
    button->setToolTip(tooltip);
    button->setAccessibleName(text);
    // The single arg() calls fill %1 and %2, and the last call fills %3 to %5 in one pass, so the
    // text from focusRingStyle is not searched for markers again. A marker added to the sheet
    // shifts which value lands where.
    button->setStyleSheet(QStringLiteral("QPushButton#stageLinkBtn {  background-color: transparent; color: %1;  "
                                         "border: 1px solid transparent; border-radius: 6px;  padding: 2px 4px; "
                                         "font-size: %2px; font-weight: 500;  text-align: left;}"
                                         "QPushButton#stageLinkBtn:hover { color: %3;   text-decoration: underline; }"
                                         "QPushButton#stageLinkBtn:focus { %4 }"
                                         "QPushButton#stageLinkBtn:disabled { color: %5; }")
                              .arg(QStringLiteral("#A99FFF"))
                              .arg(12)
                              .arg(QStringLiteral("#C9C2FF"), focusRingStyle(2, 4, 1), kSecondary));
    return button;
}

// Plain text matters because titles and AI text end up in these labels: a "<b>" in them is shown
// as typed, not read as markup. Wrapping alone does not keep the height right, so a label placed
// in a layout also goes to trackWrappingLabel.
QLabel *makeWrappedLabel(const QString &style, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setStyleSheet(style);
    return label;
}

} // namespace

// The card's widgets. A child of the viewer; the card itself is parented to
// whichever host shows it.
class RecapCardParts : public QObject {
public:
    using QObject::QObject;
    // The card is reparented into the inspector's drawer and can be destroyed with it while this
    // object lives on, so it is held by a guarded pointer. The raw pointers below are widgets
    // inside the card and die with it: check card before using any of them.
    QPointer<QFrame> card;
    QLabel *statusPill = nullptr;
    QFrame *scopeRow = nullptr;
    QPushButton *perSnapshot = nullptr;
    QPushButton *wholeSession = nullptr;
    QFrame *scopeInset = nullptr;
    QLabel *scopeTitle = nullptr;
    QLabel *scopeNote = nullptr;
    // Shown only when a whole-session recap is ready; the other states of refreshRecapCard hide
    // it.
    QScrollArea *recapScroll = nullptr;
    QLabel *recapLabel = nullptr;
    // Written by two methods: refreshRecapCard for the empty, busy and whole-session states, and
    // refreshRecapScope for the per-snapshot ones.
    QLabel *hint = nullptr;
    QPushButton *copy = nullptr;
    QPushButton *regenerate = nullptr;
    QPushButton *report = nullptr;
    // Gives way to regenerate once a recap is ready, so the two are not offered together.
    QPushButton *generate = nullptr;
};

// Builds the widgets once, with no state in them, then lets the two refresh methods fill in texts
// and visibility. The card starts as a hidden child of the viewer and moves to the drawer when
// placeRecapCard finds a slot for it.
void SessionViewer::buildRecapCard()
{
    // A second build would leave two cards and connect inspectorMade twice.
    if (m_recapParts)
        return;
    auto *parts = new RecapCardParts(this);
    m_recapParts = parts;

    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("stageRecapCard"));
    card->setStyleSheet(
        QStringLiteral("QFrame#stageRecapCard {  background-color: %1;  border: 1px solid %2;  border-radius: %3px;}")
            .arg(QStringLiteral("#1D1F27"), QStringLiteral("#2B2D34"))
            .arg(12));
    card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Until it is placed, no layout holds the card, so if shown it would lie over the viewer's own
    // content.
    card->hide();
    parts->card = card;
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(14, 14, 14, 14);
    column->setSpacing(8);

    // Header: badge, title and subtitle, the status pill.
    auto *header = new QWidget(card);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(6);
    auto *badge = new QLabel(header);
    badge->setFixedSize(24, 24);
    badge->setAlignment(Qt::AlignCenter);
    // If the icon is absent from the resources, the badge stays a plain tinted square.
    if (QFile::exists(kSparkleIcon))
        badge->setPixmap(QIcon(kSparkleIcon).pixmap(QSize(14, 14)));
    badge->setStyleSheet(
        QStringLiteral("QLabel { background-color: %1; border-radius: 7px; }").arg(QStringLiteral("rgba(124,108,245,0.18)")));
    headerRow->addWidget(badge);
    auto *titles = new QVBoxLayout;
    titles->setContentsMargins(0, 0, 0, 0);
    titles->setSpacing(0);
    auto *title = new QLabel(QStringLiteral("Write-up"), header);
    title->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 13px; font-weight: 700; background: transparent; }")
                             .arg(QStringLiteral("#F4F5F8")));
    titles->addWidget(title);
    auto *subtitle = makeWrappedLabel(
        QStringLiteral("QLabel { color: %1; font-size: 11px; background: transparent; }").arg(kSecondary), header);
    subtitle->setText(QStringLiteral("AI writes the text for your slides & doc"));
    titles->addWidget(subtitle);
    trackWrappingLabel(subtitle);
    headerRow->addLayout(titles, 1);
    headerRow->addStretch();
    parts->statusPill = new QLabel(QStringLiteral("None yet"), header);
    parts->statusPill->setObjectName(QStringLiteral("stageRecapStatus"));
    parts->statusPill->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: 600; "
                                                    "background-color: %3; border-radius: 9px; padding: 1px 7px; }")
                                         .arg(QStringLiteral("#C9C2FF"))
                                         .arg(11)
                                         .arg(QStringLiteral("rgba(124,108,245,0.14)")));
    headerRow->addWidget(parts->statusPill, 0, Qt::AlignVCenter);
    column->addWidget(header);

    // Scope row: the open snapshot or the whole session.
    parts->scopeRow = new QFrame(card);
    parts->scopeRow->setObjectName(QStringLiteral("stageAiScopeRow"));
    parts->scopeRow->setStyleSheet(QStringLiteral("QFrame#stageAiScopeRow { background-color: %1; border: 1px solid %2;   "
                                                  "border-radius: %3px; }")
                                       .arg(QStringLiteral("#2A2D38"), QStringLiteral("#2B2D34"))
                                       .arg(10));
    auto *scopeLayout = new QHBoxLayout(parts->scopeRow);
    scopeLayout->setContentsMargins(3, 3, 3, 3);
    scopeLayout->setSpacing(3);
    // %1 occurs twice, for the resting and the disabled text, and arg() replaces each occurrence
    // of a marker, so the colour is passed once. The last call fills %4 and %5 together.
    const QString toggleStyle =
        QStringLiteral("QPushButton { color: %1; font-size: %2px; font-weight: 600;   background: transparent; "
                       "border: none; border-radius: %3px;   padding: 5px 10px; }"
                       "QPushButton:checked { color: #FFFFFF; background-color: %4; }"
                       "QPushButton:hover:!checked { color: %5; }QPushButton:disabled { color: %1; }")
            .arg(kSecondary)
            .arg(11)
            .arg(9)
            .arg(QStringLiteral("#7C6CF5"), QStringLiteral("#F4F5F8"));
    // Captures by reference, which holds only because it is called within this method. The
    // expanding width policy lets the two halves share the row.
    auto makeToggle = [&](const QString &text, const QString &name) {
        auto *b = new QPushButton(text, parts->scopeRow);
        b->setObjectName(name);
        b->setCheckable(true);
        b->setCursor(Qt::PointingHandCursor);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setStyleSheet(toggleStyle);
        scopeLayout->addWidget(b);
        return b;
    };
    parts->perSnapshot = makeToggle(QStringLiteral("Per-snapshot"), QStringLiteral("stageAiScopePerSnapshot"));
    parts->perSnapshot->setToolTip(QStringLiteral("Write up the open snapshot"));
    parts->wholeSession = makeToggle(QStringLiteral("Whole session"), QStringLiteral("stageAiScopeWholeSession"));
    auto *group = new QButtonGroup(parts->scopeRow);
    // Exclusive, so a click on the half that is already selected leaves it selected and one scope
    // is in force at a time.
    group->setExclusive(true);
    group->addButton(parts->perSnapshot);
    group->addButton(parts->wholeSession);
    // Connected to clicked, not toggled: refreshRecapScope calls setChecked to mirror the state,
    // which emits toggled but not clicked, so a refresh cannot start another scope change.
    connect(parts->perSnapshot, &QPushButton::clicked, this, [this] { setRecapWholeSession(false); });
    connect(parts->wholeSession, &QPushButton::clicked, this, [this] { setRecapWholeSession(true); });
    column->addWidget(parts->scopeRow);

    // Scope inset: what the AI will read.
    parts->scopeInset = new QFrame(card);
    parts->scopeInset->setObjectName(QStringLiteral("stageAiScopeInset"));
    parts->scopeInset->setAttribute(Qt::WA_StyledBackground);
    parts->scopeInset->setStyleSheet(QStringLiteral("QFrame#stageAiScopeInset { background-color: %1; border: 1px "
                                                    "solid %2;   border-radius: %3px; }")
                                         .arg(QStringLiteral("#131419"), QStringLiteral("#2B2D34"))
                                         .arg(10));
    auto *insetLayout = new QVBoxLayout(parts->scopeInset);
    insetLayout->setContentsMargins(8, 8, 8, 8);
    insetLayout->setSpacing(2);
    // Both inset labels start empty; refreshRecapScope writes them according to the scope and the
    // selected snapshot.
    parts->scopeTitle = makeWrappedLabel(QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: 600;   "
                                                        "background: transparent; }")
                                             .arg(kSecondary)
                                             .arg(11),
                                         parts->scopeInset);
    parts->scopeTitle->setObjectName(QStringLiteral("stageAiScopeTitle"));
    parts->scopeNote = makeWrappedLabel(
        QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; }").arg(kSecondary).arg(11),
        parts->scopeInset);
    parts->scopeNote->setObjectName(QStringLiteral("stageAiScopeNote"));
    insetLayout->addWidget(parts->scopeTitle);
    insetLayout->addWidget(parts->scopeNote);
    trackWrappingLabel(parts->scopeTitle);
    trackWrappingLabel(parts->scopeNote);
    column->addWidget(parts->scopeInset);

    // The recap text.
    parts->recapScroll = new QScrollArea(card);
    parts->recapScroll->setObjectName(QStringLiteral("stageRecapScroll"));
    parts->recapScroll->setWidgetResizable(true);
    parts->recapScroll->setFrameShape(QFrame::NoFrame);
    parts->recapScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    parts->recapScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    parts->recapScroll->setStyleSheet(QStringLiteral("QScrollArea#stageRecapScroll { background: transparent; }"));
    parts->recapScroll->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // A long recap scrolls inside this height and does not push the buttons below it out of the
    // drawer.
    parts->recapScroll->setMaximumHeight(220);
    // Both scroll bars are switched off, so dragging with the left button is set up as a way to
    // move the text.
    QScroller::grabGesture(parts->recapScroll->viewport(), QScroller::LeftMouseButtonGesture);
    parts->recapLabel = makeWrappedLabel(
        QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; }").arg(QStringLiteral("#C9CDD8")).arg(12),
        parts->recapScroll);
    parts->recapLabel->setObjectName(QStringLiteral("stageRecapText"));
    parts->recapLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    parts->recapLabel->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    parts->recapLabel->setAccessibleName(QStringLiteral("AI recap text"));
    // This label is not given to trackWrappingLabel: the scroll area resizes its widget itself,
    // and text taller than the view is scrolled, not cut off.
    parts->recapScroll->setWidget(parts->recapLabel);
    column->addWidget(parts->recapScroll, 1);

    // Hints and empty states.
    parts->hint = makeWrappedLabel(
        QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; }").arg(kSecondary).arg(12), card);
    parts->hint->setObjectName(QStringLiteral("stageRecapHint"));
    trackWrappingLabel(parts->hint);
    column->addWidget(parts->hint);

    auto *buttons = new QWidget(card);
    auto *buttonRow = new QHBoxLayout(buttons);
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->setSpacing(8);
    parts->copy = makeLinkButton(QStringLiteral("Copy recap"), QStringLiteral("Copy the recap text to the clipboard."),
                                 buttons);
    parts->regenerate = makeLinkButton(QStringLiteral("Regenerate · 1 token"),
                                       QStringLiteral("Re-run the recap — costs 1 AI token."), buttons);
    parts->report = makeLinkButton(QStringLiteral("Report"),
                                   QStringLiteral("Report AI output that is offensive, harmful or wrong."), buttons);
    buttonRow->addWidget(parts->copy);
    buttonRow->addWidget(parts->regenerate);
    buttonRow->addStretch();
    buttonRow->addWidget(parts->report);
    // Copies m_summaryText and not the label's text, because refreshRecapCard adds curly quotes
    // for display. A recap shown as “Two pins.” reaches the clipboard as Two pins. without the
    // quotes.
    connect(parts->copy, &QPushButton::clicked, this, [this] {
        if (m_summaryText.isEmpty())
            return;
        QApplication::clipboard()->setText(m_summaryText);
        showToast(QStringLiteral("Recap copied"), false);
    });
    connect(parts->report, &QPushButton::clicked, this, [this] { onRecapReport(); });
    // Leads to the same slot as the generate button below, so a repeated run and a first one take
    // the same path.
    connect(parts->regenerate, &QPushButton::clicked, this, &SessionViewer::onGenerateRecap);
    column->addWidget(buttons);

    parts->generate = new stage::StagePillButton(QStringLiteral("Generate recap · 1 token"), stage::Primary, card);
    parts->generate->setObjectName(QStringLiteral("stageRecapGenerate"));
    parts->generate->setToolTip(QStringLiteral("Costs 1 AI token"));
    column->addWidget(parts->generate);
    connect(parts->generate, &QPushButton::clicked, this, &SessionViewer::onGenerateRecap);

    // The inspector hosts it from the moment it exists.
    connect(this, &SessionViewer::inspectorMade, this, [this] { placeRecapCard(); });
    // An inspector made before the card has already sent its signal, so the connection above would
    // miss it. The two together cover both orders of creation.
    if (m_inspector)
        placeRecapCard();
    // Scope first: it drops a whole-session choice that no longer fits and sets the toggles. With
    // no snapshots refreshRecapCard returns before reaching the scope part, so the toggles would
    // otherwise stay unset.
    refreshRecapScope();
    refreshRecapCard();
}

// Does nothing until the card, the inspector and the drawer's slot with its layout all exist, so
// an early call is harmless and a later one can finish the move.
void SessionViewer::placeRecapCard()
{
    if (!m_recapParts || !m_recapParts->card || !m_inspector)
        return;
    stage::DirectorDrawer *drawer = m_inspector->directorDrawer();
    QWidget *slot = drawer ? drawer->guideSlot() : nullptr;
    if (!slot || !slot->layout())
        return;
    QFrame *card = m_recapParts->card;
    // setParent hides a widget that changes parent, which is why show() must follow. The slot
    // becomes the owner, so the card is deleted with it.
    card->setParent(slot);
    slot->layout()->addWidget(card);
    card->show();
    // Comes after show() because only visible labels are fitted.
    syncWrappedLabelHeights();
}

// Null before buildRecapCard has run, and again after the card was destroyed with its host.
QFrame *SessionViewer::recapCard() const
{
    return m_recapParts ? m_recapParts->card.data() : nullptr;
}

// An unchanged text stops here, so a listener that hands the same text back neither saves it again
// nor starts a loop. The signal goes last: listeners run when the text is stored and the card
// already shows it. An empty text takes the same path and clears the recap.
void SessionViewer::setRecapText(const QString &text)
{
    if (text == m_summaryText)
        return;
    m_summaryText = text;
    persistSummary(text);
    refreshRecapCard();
    emit recapTextChanged(m_summaryText);
}

void SessionViewer::setRecapBusy(bool busy)
{
    // Leaving the busy state goes through refreshRecapCard as well, which enables the generate
    // button again and gives it back its normal text.
    if (busy == m_recapBusy)
        return;
    m_recapBusy = busy;
    refreshRecapCard();
}

// Picks one state, and the first match wins: no snapshots, per-snapshot scope, recap running,
// recap ready, no recap yet. Each branch must set the visibility of what the others change, since
// the widgets keep whatever the previous state left.
void SessionViewer::refreshRecapCard()
{
    RecapCardParts *p = m_recapParts;
    if (!p || !p->card)
        return;
    const int n = int(m_markers.size());
    // This branch returns without refreshRecapScope, which would replace its texts, and so has to
    // fit the label heights itself.
    if (n == 0) {
        p->statusPill->setText(m_analysing ? QStringLiteral("Analysing…") : QStringLiteral("None yet"));
        p->scopeRow->hide();
        p->scopeInset->hide();
        p->recapScroll->hide();
        p->recapLabel->clear();
        if (m_analysing)
            p->hint->setText(QStringLiteral(
                "Snapshots are still being found — the write-up tools light up with the first one."));
        else if (m_isSnapshotSession)
            p->hint->setText(QStringLiteral("No snapshots in this session yet."));
        else
            p->hint->setText(QStringLiteral("No snapshots yet. Press K, use ◇ Snapshot in the timeline tools, or "
                                            "click the frame to save the moments worth writing about."));
        p->hint->show();
        p->copy->hide();
        p->regenerate->hide();
        // The button stays visible but disabled, and its tooltip names what is missing.
        p->generate->show();
        p->generate->setEnabled(false);
        p->generate->setToolTip(QStringLiteral("Capture a snapshot first"));
        syncWrappedLabelHeights();
        return;
    }

    // Undoes what the branch for no snapshots did to the button, and keeps a second run from being
    // started while one is in progress.
    p->generate->setEnabled(!m_recapBusy);
    p->generate->setToolTip(QStringLiteral("Costs 1 AI token"));
    p->generate->show();
    p->scopeRow->show();
    p->scopeInset->show();
    // With fewer than two snapshots the scope counts as per-snapshot even if the flag still says
    // whole session. With n = 1 and the flag set, this branch is taken and refreshRecapScope then
    // clears the flag.
    if (!m_recapWholeSession || n < 2) {
        p->statusPill->setText(m_recapBusy ? QStringLiteral("Drafting…") : QStringLiteral("Per-snapshot"));
        p->recapScroll->hide();
        p->recapLabel->clear();
        // The hint is shown here but its text comes from refreshRecapScope just below, which knows
        // the selection.
        p->hint->show();
        p->copy->hide();
        p->regenerate->hide();
        refreshRecapScope();
        return;
    }
    // Tested before the stored text, so during a regenerate the old recap is hidden and cannot be
    // copied as if it were the new one.
    if (m_recapBusy) {
        p->statusPill->setText(QStringLiteral("Generating…"));
        p->recapScroll->hide();
        p->hint->setText(QStringLiteral("Writing a one-paragraph recap of the take…"));
        p->hint->show();
        p->copy->hide();
        p->regenerate->hide();
        // refreshRecapScope leaves this text alone while m_recapBusy is set, so selecting another
        // snapshot during a run does not bring the normal label back.
        p->generate->setText(QStringLiteral("Generating…"));
        syncWrappedLabelHeights();
        return;
    }
    if (!m_summaryText.isEmpty()) {
        p->statusPill->setText(QStringLiteral("Ready"));
        // The quotes are for display only; m_summaryText stays without them.
        p->recapLabel->setText(QStringLiteral("\u201C%1\u201D").arg(m_summaryText));
        p->recapScroll->show();
        p->hint->hide();
        p->copy->show();
        p->regenerate->show();
        // regenerate takes over from here. The other states show this button again, so clearing
        // the recap brings it back.
        p->generate->hide();
        refreshRecapScope();
        return;
    }
    p->statusPill->setText(QStringLiteral("None yet"));
    p->recapScroll->hide();
    // This text survives the refreshRecapScope call below, because that method writes the hint
    // only in the per-snapshot scope.
    p->hint->setText(m_analysing ? QStringLiteral("Snapshots are appearing below as analysis runs. Once it finishes, "
                                                  "you can recap the whole session in one paragraph.")
                                 : QStringLiteral("No recap yet — recap the whole session in one paragraph, with "
                                                  "timecodes for its key moments."));
    p->hint->show();
    p->copy->hide();
    p->regenerate->hide();
    refreshRecapScope();
}

// More than a redraw: it may also clear m_recapWholeSession. After it has run past the card check,
// a whole-session scope means there are at least two snapshots.
void SessionViewer::refreshRecapScope()
{
    RecapCardParts *p = m_recapParts;
    if (!p || !p->card)
        return;
    const int n = int(m_markers.size());
    // A whole-session scope left from a session with more snapshots.
    if (m_recapWholeSession && n < 2)
        m_recapWholeSession = false;
    // In an exclusive group the checked button ignores setChecked(false). Going to the whole
    // session, this line has no effect and the next one unchecks this button by checking the
    // other, so both calls are needed to cover both directions.
    p->perSnapshot->setChecked(!m_recapWholeSession);
    p->wholeSession->setChecked(m_recapWholeSession);
    p->wholeSession->setEnabled(n >= 2);
    p->wholeSession->setToolTip(n < 2 ? QStringLiteral("Needs two or more snapshots")
                                      : QStringLiteral("Recap the whole session"));
    if (m_recapWholeSession) {
        p->scopeTitle->setText(QStringLiteral("Recap across %1 snapshots").arg(n));
        p->scopeNote->setText(QStringLiteral("AI reads every snapshot in this session to write the recap."));
    } else {
        QString name;
        // Without a recap object the list is empty, so the range test below fails and the title
        // falls back to the general wording.
        const QList<recording::RecapItem> items = m_recap ? m_recap->items() : QList<recording::RecapItem>();
        // Negative means nothing is selected. The upper bound covers a selection that points past
        // the end of the current list.
        if (m_selectedSnapshot >= 0 && m_selectedSnapshot < items.size()) {
            const recording::RecapItem &item = items.at(m_selectedSnapshot);
            name = item.title;
            // An untitled pin is named after its own number, any other item after its place
            // counted from 1. At index 2, a pin numbered 4 becomes "Pin 4", while a pin numbered 0
            // becomes "Snapshot 3".
            if (name.isEmpty())
                name = item.type == QLatin1String("pin") && item.pinNumber > 0
                           ? QStringLiteral("Pin %1").arg(item.pinNumber)
                           : QStringLiteral("Snapshot %1").arg(m_selectedSnapshot + 1);
        }
        p->scopeTitle->setText(name.isEmpty() ? QStringLiteral("Context for this snapshot")
                                              : QStringLiteral("Context for %1").arg(name));
        p->scopeNote->setText(QStringLiteral("AI reads this snapshot's screenshot and your write-up."));
        // The hint names what the selection changes, and a selection
        // refreshes only this part of the card.
        if (n > 0)
            p->hint->setText(m_selectedSnapshot < 0
                                 ? QStringLiteral("Open a snapshot below, then let AI draft its write-up — or type "
                                                  "your own context in the snapshot's write-up box.")
                                 : QStringLiteral("AI will draft a write-up for the selected snapshot and drop it "
                                                  "into its write-up box — edit it, or type your own."));
    }
    // Without snapshots the card's disabled button keeps its own text.
    if (!m_recapBusy && n > 0) {
        // Reached only when no run is in progress, so this is also where "Generating…" is replaced
        // once a run ends.
        p->generate->setText(m_recapWholeSession ? QStringLiteral("Generate recap · 1 token")
                                                 : QStringLiteral("Generate write-up · 1 token"));
        p->generate->setToolTip(QStringLiteral("Costs 1 AI token"));
    }
    // A new text at an unchanged width need not resize a label, so the resize watch alone could
    // miss it. The heights are therefore fitted again after the texts change.
    syncWrappedLabelHeights();
}

void SessionViewer::trackWrappingLabel(QLabel *label)
{
    // A word-wrapped label in a layout is given the height of its text at
    // the width it had when the layout last asked; narrowed later, its last
    // lines would be cut off. The viewer watches its resizes (see
    // fitWrappingLabel) so the label always asks for the height its text
    // needs at its current width.
    if (!label)
        return;
    label->installEventFilter(this);
    // The list holds guarded pointers, so labels destroyed with the card turn null there and
    // syncWrappedLabelHeights skips them.
    m_wrappingLabels.append(label);
}

// Sets the label's minimum height to what its text needs at its present width, and returns true
// only if that height changed. A label with no width yet has not been laid out, so there is
// nothing to measure.
bool SessionViewer::fitWrappingLabel(QLabel *label)
{
    if (!label || !label->wordWrap() || label->width() <= 0)
        return false;
    const int current = label->minimumHeight();
    int h = label->heightForWidth(label->width());
    // Example: narrow, the label was given 48. Widened so that 32 would do, it still answers 48,
    // equal to its minimum. With the minimum at 0 it answers 32, which becomes the new minimum,
    // and the result is true. If it answers 48 again, the minimum is put back and the result is
    // false.
    if (h == current && current > 0) {
        // A label never answers less than its own minimum, so a label
        // widened to fewer lines would keep the height it was given when
        // narrow. Ask again without the minimum.
        label->setMinimumHeight(0);
        h = label->heightForWidth(label->width());
        // The minimum was dropped just to measure, so it must be set again on each path; an answer
        // of zero or less puts the old one back.
        label->setMinimumHeight(h > 0 ? h : current);
        return h > 0 && h != current;
    }
    if (h <= 0 || h == current)
        return false;
    // The usual case of a first fit or of growth: from a minimum of 0 or 32, a label that now
    // needs 48 is given 48.
    label->setMinimumHeight(h);
    return true;
}

void SessionViewer::syncWrappedLabelHeights()
{
    // Labels that are hidden, or inside a hidden parent, are skipped because their width may not
    // be the one they will be shown with. std::as_const keeps the loop from detaching the list,
    // which would copy it if it were shared.
    for (const QPointer<QLabel> &label : std::as_const(m_wrappingLabels))
        if (label && label->isVisible())
            fitWrappingLabel(label);
}

} // namespace velmarinth
