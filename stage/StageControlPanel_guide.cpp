// Guide mode: the guide card that replaces the object stack (the selected
// snapshot's title, write-up and tools; the guide's intro and export) and
// the snapshot page of the context card. The controller owns the guide's
// data and feeds the card through the guide setters; the card only shows
// it and reports edits.

#include "stage/StageControlPanel.h"

#include "stage/DirectorDrawer.h"
#include "stage/InspectorBlocks.h"
#include "stage/InspectorWidgets_p.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

namespace velmarinth::stage {

namespace {

// The arg calls fill the lowest numbered marker left each time, so their order must follow %1 to
// %4: type, radius, padding, font size. Both uses of %1 take the type, which has to be the Qt
// class name of the widget for the selector to match. With "QLineEdit", "0 10px" and 13 the radius
// falls back to 8px.
QString fieldStyle(const char *type, const QString &padding, int fontPx, int radius = 8)
{
    return QStringLiteral("%1 { background: #131419; color: #F4F5F8; border: 1px solid #2A2C34; border-radius: %2px; "
                          "padding: %3; font-size: %4px; }%1:focus { border: 1px solid #7C6CF5; }")
        .arg(QLatin1String(type))
        .arg(radius)
        .arg(padding)
        .arg(fontPx);
}

// The label comes back without a parent, so the caller has to put it in a layout, which then gives
// it an owner.
QLabel *plainLabel(const QString &text, const char *colour, int px)
{
    auto *label = new QLabel(text);
    label->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: %1; font-size: %2px; }")
                             .arg(QLatin1String(colour))
                             .arg(px));
    return label;
}

QPushButton *aiButton(const QString &text)
{
    QPushButton *button = outlineButton(text, 28);
    // Appending keeps the outline look. In a Qt style sheet the later of two equally specific
    // rules wins, so the AI tint replaces the text colour and leaves the rest in place.
    button->setStyleSheet(button->styleSheet() + QStringLiteral("QPushButton { color: #C9C2FF; }"));
    return button;
}

// Has no parent until the caller hands it to addLayout, which takes ownership. The zero margins
// keep its content flush with the fields above and below.
QHBoxLayout *row()
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

} // namespace

// Builds one accordion header and hands its summary and chevron labels back through the two
// pointers, which must not be null. The section number has to agree with setGuideOpenSection: 0 is
// the snapshot body, 1 the guide body.
QFrame *StageControlPanel::makeGuideRow(const QString &title, const QString &colour, QLabel **summary,
                                        QLabel **chevron, int section)
{
    auto *head = new QFrame;
    head->setObjectName(QStringLiteral("guideRow"));
    head->setAttribute(Qt::WA_StyledBackground);
    head->setFixedHeight(40);
    head->setCursor(Qt::PointingHandCursor);
    // The button covers just part of the header. The dot, summary and chevron let mouse events
    // through, so a press on them lands on this frame, and the filter lets the panel see it.
    head->installEventFilter(this);
    const QColor c(colour);
    // The open state is a dynamic property called "on" that the second selector reads, so
    // setGuideRowOpen has to write that same name. The colour is used twice: split into red, green
    // and blue for the faint fill, and whole for the border. "#C9C2FF" gives
    // rgba(201,194,255,0.16).
    head->setStyleSheet(
        QStringLiteral("QFrame#guideRow { background: #1D1F27; border: 1px solid #3A3F4D; border-radius: 12px; }"
                       "QFrame#guideRow[on=\"true\"] { background: rgba(%1,%2,%3,0.16); border: 1px solid %4; }"
                       "QPushButton#objectPillBtn { background: transparent; border: none; color: #F4F5F8; "
                       "font-size: 13px; font-weight: 600; text-align: left; padding: 0; }"
                       "QLabel#objectPillSum { background: transparent; border: none; color: #9A9EA8; font-size: 12px; }"
                       "QLabel#objectPillChev { background: transparent; border: none; color: #9A9EA8; font-size: 15px; }")
            .arg(c.red())
            .arg(c.green())
            .arg(c.blue())
            .arg(colour));
    auto *layout = new QHBoxLayout(head);
    layout->setContentsMargins(14, 0, 10, 0);
    layout->setSpacing(8);
    auto *dot = new QLabel;
    dot->setFixedSize(8, 8);
    dot->setStyleSheet(QStringLiteral("QLabel { background: %1; border-radius: 4px; }").arg(colour));
    dot->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *button = new QPushButton(title);
    button->setFlat(true);
    button->setObjectName(QStringLiteral("objectPillBtn"));
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(QStringLiteral("Open %1").arg(title));
    // The open section is read at click time, not when the row is built. Clicking the header of
    // the open section passes -1, which closes both; clicking the other header swaps them.
    connect(button, &QPushButton::clicked, this,
            [this, section] { setGuideOpenSection(m_guideOpenSection == section ? -1 : section); });
    *summary = new QLabel;
    (*summary)->setObjectName(QStringLiteral("objectPillSum"));
    (*summary)->setAttribute(Qt::WA_TransparentForMouseEvents);
    (*summary)->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    *chevron = new QLabel(QStringLiteral("▸"));
    (*chevron)->setObjectName(QStringLiteral("objectPillChev"));
    (*chevron)->setFixedWidth(14);
    (*chevron)->setAlignment(Qt::AlignCenter);
    (*chevron)->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(dot);
    layout->addWidget(button);
    // The summary takes the spare width, which pins the chevron to the right edge whatever the
    // length of the text.
    layout->addWidget(*summary, 1);
    layout->addWidget(*chevron);
    return head;
}

// Brings a header, its chevron and its body to the same state. Each pointer may be null and is
// then skipped.
void StageControlPanel::setGuideRowOpen(QFrame *head, QLabel *chevron, QWidget *body, bool open)
{
    if (head) {
        head->setProperty("on", open);
        // Qt does not look at property selectors again when a dynamic property changes. Without
        // the unpolish and polish pair the header would keep its old fill and border.
        head->style()->unpolish(head);
        head->style()->polish(head);
    }
    if (chevron)
        chevron->setText(open ? QStringLiteral("▾") : QStringLiteral("▸"));
    if (body)
        body->setVisible(open);
}

// At most one body is open: 0 opens the snapshot, 1 the guide, and another value such as -1 closes
// both. Both rows are rewritten on each call, so calling it again with the same value does no
// harm.
void StageControlPanel::setGuideOpenSection(int section)
{
    m_guideOpenSection = section;
    setGuideRowOpen(m_snapshotSectionRow, m_snapshotSectionChevron, m_snapshotSectionBody, section == 0);
    setGuideRowOpen(m_guideSectionRow, m_guideSectionChevron, m_guideSectionBody, section == 1);
}

// Builds both sections and wires their edits to signals, then puts the card in its empty state
// through the same setters the controller uses. The returned host has no parent yet, so the caller
// must place it.
QWidget *StageControlPanel::makeGuideCard()
{
    auto *host = new QWidget;
    host->setObjectName(QStringLiteral("guideRows"));
    auto *layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    m_snapshotSectionRow = makeGuideRow(QStringLiteral("Snapshot"), QStringLiteral("#C9C2FF"), &m_snapshotSectionSummary,
                                        &m_snapshotSectionChevron, 0);
    layout->addWidget(m_snapshotSectionRow);
    m_snapshotSectionBody = new QWidget;
    auto *snap = new QVBoxLayout(m_snapshotSectionBody);
    snap->setContentsMargins(4, 2, 4, 10);
    snap->setSpacing(8);
    auto *title = new QLineEdit;
    title->setStyleSheet(fieldStyle("QLineEdit", QStringLiteral("0 10px"), 13));
    title->setFixedHeight(32);
    title->setPlaceholderText(QStringLiteral("Title"));
    title->setAccessibleName(QStringLiteral("Guide snapshot title"));
    // QLineEdit sends editingFinished on Return and again when focus leaves. The new title is
    // stored before the signal goes out, so the second round finds no difference and stays silent.
    // Titles are compared trimmed, so added outer spaces are no edit, while an emptied field is
    // sent as an empty title.
    connect(title, &QLineEdit::editingFinished, this, [this, title] {
        const QString text = title->text().trimmed();
        if (!m_guideHasSnapshot || text == m_guideSnapshotTitle.trimmed())
            return;
        m_guideSnapshotTitle = text;
        emit guideSnapshotTitleEdited(text);
    });
    m_guideTitleEdit = title;
    snap->addWidget(title);
    auto *writeUpHead = row();
    writeUpHead->addWidget(eyebrowLabel(QStringLiteral("WRITE-UP"), QStringLiteral("#C9CDD8")));
    writeUpHead->addStretch(1);
    // Starts hidden. setGuideUndoVisible shows it, and the next real change to the write-up hides
    // it again.
    m_guideSavedLabel = plainLabel(QStringLiteral("Saved"), "#2ECC6A", 11);
    m_guideSavedLabel->hide();
    writeUpHead->addWidget(m_guideSavedLabel);
    snap->addLayout(writeUpHead);
    auto *writeUp = new QPlainTextEdit;
    writeUp->setObjectName(QStringLiteral("guideWriteUpBox"));
    writeUp->setStyleSheet(fieldStyle("QPlainTextEdit", QStringLiteral("6px 8px"), 13));
    writeUp->setMinimumHeight(132);
    writeUp->setPlaceholderText(QStringLiteral("What happens in this snapshot? Type it, or let AI write it."));
    writeUp->setAccessibleName(QStringLiteral("Write-up"));
    writeUp->installEventFilter(this);
    m_guideWriteUpTimer = new QTimer(this);
    // Named, so that a test on a loaded desktop can lengthen the pause.
    m_guideWriteUpTimer->setObjectName(QStringLiteral("guideWriteUpTimer"));
    m_guideWriteUpTimer->setSingleShot(true);
    // Each change restarts the single shot, so a save waits for 600 ms without typing. Keystrokes
    // at 0, 400 and 800 ms lead to one save at 1400 ms.
    m_guideWriteUpTimer->setInterval(600);
    connect(m_guideWriteUpTimer, &QTimer::timeout, this, [this] { saveGuideWriteUp(); });
    connect(writeUp, &QPlainTextEdit::textChanged, this, [this, writeUp] {
        // Changes made while the box is read-only, as it is during AI writing, are not user edits.
        // Text equal to the last known version needs no save either; a timer already running from
        // an earlier keystroke is left to fire, and saveGuideWriteUp then finds nothing new.
        if (writeUp->isReadOnly() || writeUp->toPlainText() == m_guideWriteUpText)
            return;
        m_guideSavedLabel->hide();
        m_guideWriteUpTimer->start();
    });
    m_guideWriteUpEdit = writeUp;
    snap->addWidget(writeUp);
    auto *writeRow = row();
    m_guideWriteItButton = aiButton(QStringLiteral("✦ Write it · 1 token"));
    m_guideWriteItButton->setAccessibleName(QStringLiteral("Write this snapshot's write-up with AI"));
    m_guideWriteItButton->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(m_guideWriteItButton, &QPushButton::clicked, this, [this] { emit guideWriteItRequested(); });
    m_guideWriteStatusLabel = plainLabel(QString(), "#9A9EA8", 12);
    m_guideWriteStatusLabel->setObjectName(QStringLiteral("guideWriteStatus"));
    m_guideWriteStatusLabel->setTextFormat(Qt::RichText);
    m_guideWriteStatusLabel->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // With external opening off, a click on the link arrives as linkActivated. Turned on, Qt would
    // try to open "undo" as an address and the handler below would not run.
    m_guideWriteStatusLabel->setOpenExternalLinks(false);
    m_guideWriteStatusLabel->hide();
    // The word compared here must match the href that setGuideWriteUpState puts in the label.
    connect(m_guideWriteStatusLabel, &QLabel::linkActivated, this, [this](const QString &link) {
        if (link == QLatin1String("undo"))
            emit guideUndoWriteUpRequested();
    });
    m_guideWriteUpReportLink = makeReportLink();
    m_guideWriteUpReportLink->hide();
    connect(m_guideWriteUpReportLink, &QPushButton::clicked, this,
            [this] { emit aiReportRequested(QStringLiteral("Snapshot write-up")); });
    writeRow->addWidget(m_guideWriteItButton, 0, Qt::AlignLeft);
    writeRow->addWidget(m_guideWriteStatusLabel, 1);
    writeRow->addWidget(m_guideWriteUpReportLink);
    snap->addLayout(writeRow);
    snap->addWidget(eyebrowLabel(QStringLiteral("ANNOTATE"), QStringLiteral("#C9CDD8")));
    // The Draw and Pin buttons are appended to m_guideToolButtons and the colours to
    // m_guideColorSwatches, so this card keeps lists separate from those of the video tools.
    QWidget *tools = buildAnnotateTools(m_guideToolButtons, m_guideColorSwatches);
    tools->setObjectName(QStringLiteral("guideAnnotateTools"));
    snap->addWidget(tools);
    snap->addWidget(eyebrowLabel(QStringLiteral("TEXT"), QStringLiteral("#C9CDD8")));
    auto *textTools = new QWidget;
    textTools->setObjectName(QStringLiteral("guideTextTools"));
    auto *textRow = new QHBoxLayout(textTools);
    textRow->setContentsMargins(0, 0, 0, 0);
    textRow->setSpacing(8);
    QPushButton *addText = toolButton(QStringLiteral("text"), QStringLiteral("Add text"));
    // Add text joins the same list as Draw and Pin. That makes it exclusive with them in
    // setGuideAnnotateTool and lets setGuideSnapshot enable or disable it along with them.
    m_guideToolButtons.append(addText);
    textRow->addWidget(addText);
    textRow->addWidget(plainLabel(QStringLiteral("Click the frame, type, Return."), "#9A9EA8", 12), 1);
    snap->addWidget(textTools);
    auto *showRow = row();
    m_guideShowInVideoButton = outlineButton(QStringLiteral("Show in video"), 28);
    m_guideShowInVideoButton->setAccessibleName(QStringLiteral("Show this snapshot in the video"));
    connect(m_guideShowInVideoButton, &QPushButton::clicked, this, [this] { emit guideShowInVideoRequested(); });
    showRow->addWidget(m_guideShowInVideoButton);
    showRow->addStretch(1);
    snap->addLayout(showRow);
    layout->addWidget(m_snapshotSectionBody);

    m_guideSectionRow = makeGuideRow(QStringLiteral("Guide"), QStringLiteral("#F4F5F8"), &m_guideSectionSummary,
                                     &m_guideSectionChevron, 1);
    layout->addWidget(m_guideSectionRow);
    m_guideSectionBody = new QWidget;
    auto *guide = new QVBoxLayout(m_guideSectionBody);
    guide->setContentsMargins(4, 2, 4, 10);
    guide->setSpacing(8);
    guide->addWidget(eyebrowLabel(QStringLiteral("INTRO"), QStringLiteral("#C9CDD8")));
    auto *intro = new QPlainTextEdit;
    intro->setStyleSheet(fieldStyle("QPlainTextEdit", QStringLiteral("4px 6px"), 12));
    intro->setFixedHeight(72);
    intro->setPlaceholderText(QStringLiteral("The opening paragraph of the exported guide — optional"));
    intro->setAccessibleName(QStringLiteral("Guide intro"));
    intro->installEventFilter(this);
    m_guideIntroEdit = intro;
    guide->addWidget(intro);
    auto *introRow = row();
    m_guideIntroButton = aiButton(QStringLiteral("✦ Write an intro · 1 token"));
    m_guideIntroButton->setAccessibleName(QStringLiteral("Write the intro with AI"));
    connect(m_guideIntroButton, &QPushButton::clicked, this, [this] { emit guideWriteIntroRequested(); });
    m_guideIntroReportLink = makeReportLink();
    m_guideIntroReportLink->hide();
    // The quoted text tells the receiver which AI output is being reported; the write-up link
    // sends a different one through the same signal.
    connect(m_guideIntroReportLink, &QPushButton::clicked, this,
            [this] { emit aiReportRequested(QStringLiteral("Session summary")); });
    introRow->addWidget(m_guideIntroButton);
    introRow->addStretch(1);
    introRow->addWidget(m_guideIntroReportLink);
    guide->addLayout(introRow);
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setMaximumHeight(1);
    line->setStyleSheet(QStringLiteral("QFrame { color: #2A2C34; background: #2A2C34; border: none; }"));
    guide->addWidget(line);
    QLabel *exportNote = plainLabel(QStringLiteral("Exports keep this order, these titles, the intro and the write-ups."),
                                    "#C9CDD8", 11);
    exportNote->setWordWrap(true);
    guide->addWidget(exportNote);
    auto *exportRow = row();
    QPushButton *exportButton = outlineButton(QStringLiteral("Export…"), 28);
    exportButton->setAccessibleName(QStringLiteral("Export the guide"));
    connect(exportButton, &QPushButton::clicked, this, [this] { emit exportSheetRequested(); });
    exportRow->addWidget(exportButton);
    exportRow->addStretch(1);
    guide->addLayout(exportRow);
    layout->addWidget(m_guideSectionBody);

    // These calls must stay last. They touch the rows, bodies, fields, tool buttons and write-up
    // timer made above, and setGuideSnapshot stops that timer without checking that it exists. The
    // empty position marks the card as having no snapshot.
    setGuideOpenSection(0);
    setGuideSnapshot(QString(), QString(), QString(), QString());
    setGuideCounts(0, 0);
    return host;
}

// Builds the context page for renaming the selected snapshot. Its title has its own field and
// stored copy, separate from the guide card's, and reports through snapshotRenamed instead of
// guideSnapshotTitleEdited.
QWidget *StageControlPanel::buildSnapshotPanel()
{
    auto *page = new anon::ContextPageWidget;
    page->setObjectName(QStringLiteral("snapshotPage"));
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *title = new QLineEdit;
    title->setStyleSheet(fieldStyle("QLineEdit", QStringLiteral("0 10px"), 12, 7));
    title->setFixedHeight(28);
    title->setPlaceholderText(QStringLiteral("Snapshot title…"));
    title->setAccessibleName(QStringLiteral("Snapshot title"));
    connect(title, &QLineEdit::editingFinished, this, [this, title] {
        const QString text = title->text().trimmed();
        // Nothing is sent while the panel is syncing, when no snapshot is shown, or when the title
        // is unchanged. Storing the text before the signal keeps the second editingFinished, from
        // focus leaving after Return, from sending the rename twice.
        if (m_syncing || !m_snapshotShown || text == m_snapshotTitle)
            return;
        m_snapshotTitle = text;
        refreshContextHeader();
        emit snapshotRenamed(text);
    });
    m_snapshotTitleEdit = title;
    layout->addWidget(title);
    QLabel *hint = hintLabel(
        QStringLiteral("Snapshots are the story: they become guide slides and auto-captions. %1 to write it up.")
            .arg(QStringLiteral("<a href=\"guide\" style=\"color:#C9CDD8;font-weight:600;text-decoration:none;\">"
                                "Open in Guide</a>")));
    hint->setTextFormat(Qt::RichText);
    hint->setOpenExternalLinks(false);
    hint->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // The hint holds a single link, so the handler ignores which href was activated.
    connect(hint, &QLabel::linkActivated, this, [this] { emit openInGuideRequested(); });
    layout->addWidget(hint);
    return page;
}

void StageControlPanel::setGuideMode(bool on)
{
    // Typed but unsaved guide text is kept before the card goes.
    if (!on)
        flushPendingEdits();
    // The flag changes after the flush and before the two refresh calls below. Those take no
    // argument for the mode, whereas the drawer is given it directly.
    m_guideMode = on;
    if (m_directorDrawer)
        m_directorDrawer->setGuideMode(on);
    refreshContextHeader();
    applyGuideModeToStack();
}

// The position decides whether a snapshot is selected: an empty one means none, whatever the other
// arguments hold. The write-up is not passed here; for a selected snapshot it comes through
// setGuideWriteUpText. Text still waiting on the timer is not saved by this call, so any save has
// to come first.
void StageControlPanel::setGuideSnapshot(const QString &title, const QString &source, const QString &time,
                                         const QString &position)
{
    // Both values are set before the field is touched. Disabling a focused line edit can take its
    // focus away and fire editingFinished, and that handler then sees that no snapshot is selected
    // and returns.
    m_guideHasSnapshot = !position.isEmpty();
    m_guideSnapshotTitle = title;
    if (auto *edit = qobject_cast<QLineEdit *>(m_guideTitleEdit)) {
        // setText does not emit editingFinished, so filling the field from here is not reported as
        // a user edit.
        edit->setText(title);
        edit->setEnabled(m_guideHasSnapshot);
        edit->setPlaceholderText(m_guideHasSnapshot ? QStringLiteral("Title") : QStringLiteral("No snapshot selected"));
        // The source is one of our own texts, but a tooltip stays plain.
        edit->setToolTip(m_guideHasSnapshot ? Qt::convertFromPlainText(source) : QString());
    }
    // Needs a time as well as a snapshot: one that comes with an empty time can still be titled
    // and written up, but not shown in the video.
    if (m_guideShowInVideoButton)
        m_guideShowInVideoButton->setEnabled(m_guideHasSnapshot && !time.isEmpty());
    // Position "2 of 5" with time "0:12" reads "2 of 5 · 0:12"; with an empty time it reads "2 of
    // 5". The two-argument arg fills both markers in one pass, so a percent sign in the position
    // cannot be taken for a marker.
    if (m_snapshotSectionSummary)
        m_snapshotSectionSummary->setText(!m_guideHasSnapshot ? QStringLiteral("none selected")
                                          : time.isEmpty()    ? position
                                                              : QStringLiteral("%1 · %2").arg(position, time));
    for (QPushButton *tool : std::as_const(m_guideToolButtons))
        tool->setEnabled(m_guideHasSnapshot);
    // Unchecks the tool in both rows. The setter emits nothing, so this does not go out as a tool
    // request.
    if (!m_guideHasSnapshot)
        setGuideAnnotateTool(QString());
    if (auto *box = qobject_cast<QPlainTextEdit *>(m_guideWriteUpEdit)) {
        box->setEnabled(m_guideHasSnapshot);
        if (!m_guideHasSnapshot) {
            // The timer, the stored text and the box are emptied together, so that the cleared box
            // is not taken for an edit. The earlier blocking state is put back afterwards, in case
            // a caller had already blocked the box.
            m_guideWriteUpTimer->stop();
            m_guideWriteUpText.clear();
            const bool blocked = box->blockSignals(true);
            box->clear();
            box->blockSignals(blocked);
        }
    }
}

// Sends the write-up at once if it differs from the last known text, and stops the timer so the
// same edit is not handled again. It uses the timer unchecked, so makeGuideCard must have run.
// Nothing is sent without a snapshot or while the box is read-only for AI writing.
void StageControlPanel::saveGuideWriteUp()
{
    m_guideWriteUpTimer->stop();
    auto *box = qobject_cast<QPlainTextEdit *>(m_guideWriteUpEdit);
    if (!box || !m_guideHasSnapshot || box->isReadOnly())
        return;
    const QString text = box->toPlainText();
    if (text == m_guideWriteUpText)
        return;
    // Stored before the signal, so that if the receiver answers with setGuideWriteUpText and the
    // same text, the box and cursor stay as they are.
    m_guideWriteUpText = text;
    emit guideWriteUpEdited(text);
}

// Makes the given text the new baseline for the change checks. Stopping the timer drops a pending
// save, which would otherwise belong to the text being replaced.
void StageControlPanel::setGuideWriteUpText(const QString &text)
{
    m_guideWriteUpText = text;
    if (m_guideWriteUpTimer)
        m_guideWriteUpTimer->stop();
    if (auto *box = qobject_cast<QPlainTextEdit *>(m_guideWriteUpEdit)) {
        // The same text leaves the box, its cursor and its undo history alone.
        if (box->toPlainText() != text) {
            // Blocking keeps the textChanged handler from hiding the Saved label or starting the
            // timer for text that did not come from the user.
            const bool blocked = box->blockSignals(true);
            box->setPlainText(text);
            box->blockSignals(blocked);
        }
    }
}

// Shows or hides the Saved label next to the write-up heading. The Undo link is separate and is
// controlled by the drafted argument of setGuideWriteUpState.
void StageControlPanel::setGuideUndoVisible(bool visible)
{
    if (m_guideSavedLabel)
        m_guideSavedLabel->setVisible(visible);
}

// Writing takes precedence over the other two flags. While it is true the button reads "Writing…"
// and is disabled, the status says "a moment…" and the report link is hidden. Afterwards hasText
// picks Rewrite or Write it, and drafted alone decides whether the Undo link appears.
void StageControlPanel::setGuideWriteUpState(bool hasText, bool writing, bool drafted)
{
    if (m_guideWriteItButton) {
        m_guideWriteItButton->setText(writing   ? QStringLiteral("✦ Writing…")
                                      : hasText ? QStringLiteral("✦ Rewrite · 1 token")
                                                : QStringLiteral("✦ Write it · 1 token"));
        // Reads the selection flag left by setGuideSnapshot, which does not update this button
        // itself. On a change of selection, call this after that setter.
        m_guideWriteItButton->setEnabled(!writing && m_guideHasSnapshot);
    }
    auto *box = qobject_cast<QPlainTextEdit *>(m_guideWriteUpEdit);
    if (box) {
        // Read-only does more than stop typing: the textChanged handler and saveGuideWriteUp both
        // test it, so nothing is saved until writing ends. Text can still be set from code
        // meanwhile.
        box->setReadOnly(writing);
        box->setPlaceholderText(writing ? QStringLiteral("✦ Writing…")
                                        : QStringLiteral("What happens in this snapshot? Type it, or let AI write it."));
    }
    if (m_guideWriteStatusLabel) {
        if (writing) {
            m_guideWriteStatusLabel->setText(QStringLiteral("a moment…"));
            m_guideWriteStatusLabel->show();
        } else if (drafted) {
            m_guideWriteStatusLabel->setText(
                QStringLiteral("Drafted · <a href=\"undo\" style=\"color:#C9C2FF;font-weight:600;"
                               "text-decoration:none;\">Undo</a>"));
            m_guideWriteStatusLabel->show();
        } else {
            m_guideWriteStatusLabel->clear();
            m_guideWriteStatusLabel->hide();
        }
    }
    if (m_guideWriteUpReportLink)
        m_guideWriteUpReportLink->setVisible(!writing
                                             && (hasText || (box && !box->toPlainText().trimmed().isEmpty())));
}

// Rebuilds the Guide header's summary from the stored count and tokens, so either can change
// without the other being passed again. Three snapshots and 12 tokens give "3 snapshots · 12
// tokens left".
void StageControlPanel::updateGuideSummary()
{
    if (!m_guideSectionSummary)
        return;
    QString text = m_guideSnapshotCount == 0   ? QStringLiteral("empty")
                   : m_guideSnapshotCount == 1 ? QStringLiteral("1 snapshot")
                                               : QStringLiteral("%1 snapshots").arg(m_guideSnapshotCount);
    // A negative token count leaves this part out; zero is a real value and reads "0 tokens left".
    if (m_guideTokens >= 0)
        text += QStringLiteral(" · %1 tokens left").arg(m_guideTokens);
    m_guideSectionSummary->setText(text);
}

// The number of snapshots with notes is accepted but does not affect the summary.
void StageControlPanel::setGuideCounts(int snapshots, int withNotes)
{
    Q_UNUSED(withNotes)
    m_guideSnapshotCount = snapshots;
    updateGuideSummary();
}

void StageControlPanel::setGuideTokens(int tokens)
{
    m_guideTokens = tokens;
    updateGuideSummary();
}

// Keeps the text so that setGuideIntroWriting can bring it back later. An intro of nothing but
// spaces counts as none: the button offers to write one and the report link stays hidden.
void StageControlPanel::setGuideIntro(const QString &text)
{
    m_guideIntroText = text;
    if (auto *box = qobject_cast<QPlainTextEdit *>(m_guideIntroEdit)) {
        // Setting equal text again would reset the cursor and the undo history, so the box is left
        // alone.
        if (box->toPlainText() != text)
            box->setPlainText(text);
    }
    const bool has = !text.trimmed().isEmpty();
    if (m_guideIntroButton)
        m_guideIntroButton->setText(has ? QStringLiteral("✦ Rewrite the intro · 1 token")
                                        : QStringLiteral("✦ Write an intro · 1 token"));
    if (m_guideIntroReportLink)
        m_guideIntroReportLink->setVisible(has);
}

// Locks the intro box and button while the AI writes. The end of writing goes through
// setGuideIntro, which works out the button text and report link again instead of remembering what
// they were.
void StageControlPanel::setGuideIntroWriting(bool writing)
{
    if (auto *box = qobject_cast<QPlainTextEdit *>(m_guideIntroEdit))
        box->setReadOnly(writing);
    if (m_guideIntroButton)
        m_guideIntroButton->setEnabled(!writing);
    if (writing) {
        if (m_guideIntroButton)
            m_guideIntroButton->setText(QStringLiteral("Writing…"));
        if (m_guideIntroReportLink)
            m_guideIntroReportLink->hide();
    } else {
        // Puts the stored intro back in the box, so text there that never reached m_guideIntroText
        // is replaced. The argument is the very member the setter assigns to, which QString
        // allows.
        setGuideIntro(m_guideIntroText);
    }
}

void StageControlPanel::setGuideAnnotateTool(const QString &tool)
{
    // Both tool rows follow the one tool; an unknown tool checks none.
    m_guideAnnotateTool = tool;
    // The list holds pointers, so the member lists are walked without being copied. Checking a
    // button from code does not emit clicked, so toolButton's handler is not run again, and this
    // method emits no request of its own. An empty tool unchecks all buttons in both rows.
    for (const QList<QPushButton *> *row : {&m_guideToolButtons, &m_videoToolButtons}) {
        for (QPushButton *button : *row)
            anon::setCheckedQuietly(button, !tool.isEmpty() && button->property("tool").toString() == tool);
    }
}

// The tool key is kept as the "tool" property, which setGuideAnnotateTool compares. The caller
// must append the button to one of the two tool lists, or choosing another tool will not uncheck
// it.
QPushButton *StageControlPanel::toolButton(const QString &tool, const QString &label)
{
    QPushButton *button = outlineButton(label, 28);
    button->setCheckable(true);
    button->setProperty("tool", tool);
    button->setAccessibleName(QStringLiteral("Annotate: %1").arg(label));
    connect(button, &QPushButton::clicked, this, [this, tool](bool checked) {
        // A click on the active tool unchecks it, and the empty string sent then means no tool.
        // Clicking Pin while Draw is active sends "pin", and Draw is unchecked in both rows first.
        const QString chosen = checked ? tool : QString();
        setGuideAnnotateTool(chosen);
        emit guideAnnotateToolRequested(chosen);
    });
    return button;
}

// Serves both the guide card and the video tools, appending the buttons it makes to the caller's
// lists. It does not clear them, so calling it twice with the same lists would leave the earlier
// buttons in them.
QWidget *StageControlPanel::buildAnnotateTools(QList<QPushButton *> &tools, QList<QPushButton *> &swatches)
{
    auto *host = new QWidget;
    auto *layout = new QVBoxLayout(host);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto *toolRow = new QHBoxLayout;
    toolRow->setSpacing(6);
    for (const auto &[key, label] : {std::pair{"draw", "Draw"}, std::pair{"pin", "Pin"}}) {
        QPushButton *button = toolButton(QLatin1String(key), QLatin1String(label));
        toolRow->addWidget(button);
        tools.append(button);
    }
    toolRow->addStretch(1);
    layout->addLayout(toolRow);
    auto *flow = new anon::FlowLayout(6, 6);
    flow->setContentsMargins(0, 0, 0, 0);
    // The click handler runs long after this method returns and keeps this pointer, so the caller
    // must pass a list that lives as long as the panel, such as a member, never a local one. It
    // also sees swatches added after its own.
    QList<QPushButton *> *list = &swatches;
    for (const char *hex : {"#7B6CF6", "#E74C3C", "#F39C12", "#2ECC71", "#3498DB", "#FFFFFF"}) {
        auto *swatch = new QPushButton;
        // A side of 22 with a radius of 11 makes a circle. The border is there but transparent
        // when unchecked, so checking changes its colour and not the size of the disc.
        swatch->setFixedSize(22, 22);
        swatch->setCheckable(true);
        swatch->setCursor(Qt::PointingHandCursor);
        swatch->setProperty("hex", QLatin1String(hex));
        swatch->setAccessibleName(QStringLiteral("Annotation colour %1").arg(QLatin1String(hex)));
        swatch->setStyleSheet(QStringLiteral("QPushButton { background: %1; border: 2px solid transparent; "
                                             "border-radius: 11px; }QPushButton:checked { border: 2px solid #F4F5F8; }")
                                  .arg(QLatin1String(hex)));
        // Radio within its own row: a re-click keeps it checked and sends the colour again.
        connect(swatch, &QPushButton::clicked, this, [this, swatch, list] {
            for (QPushButton *other : *list)
                anon::setCheckedQuietly(other, other == swatch);
            emit guideAnnotateColorRequested(QColor(swatch->property("hex").toString()));
        });
        flow->addWidget(swatch);
        swatches.append(swatch);
    }
    // Marks the first colour without emitting guideAnnotateColorRequested. Whoever draws has to
    // start with the same colour for the row to be right before the first click.
    if (!swatches.isEmpty())
        anon::setCheckedQuietly(swatches.first(), true);
    flow->addItem(new QSpacerItem(0, 1, QSizePolicy::Minimum, QSizePolicy::Minimum));
    QPushButton *undo = outlineButton(QStringLiteral("Undo"), 24);
    undo->setAccessibleName(QStringLiteral("Undo the last annotation"));
    connect(undo, &QPushButton::clicked, this, [this] { emit guideAnnotateUndoRequested(); });
    QPushButton *clear = outlineButton(QStringLiteral("Clear"), 24);
    clear->setAccessibleName(QStringLiteral("Clear every annotation here"));
    connect(clear, &QPushButton::clicked, this, [this] { emit guideAnnotateClearRequested(); });
    flow->addWidget(undo);
    flow->addWidget(clear);
    auto *flowHost = new QWidget;
    flowHost->setLayout(flow);
    layout->addWidget(flowHost);
    return host;
}

// Uses the video lists, so setGuideSnapshot does not disable these buttons when no snapshot is
// selected. The chosen tool is still shared with the guide card through setGuideAnnotateTool.
// There is no Add text button here.
QWidget *StageControlPanel::makeAnnotateTools()
{
    return buildAnnotateTools(m_videoToolButtons, m_videoColorSwatches);
}

// Building the card leaves both entrance buttons unchecked. They are kept in m_entranceButtons,
// and their "entrance" property tells which one matches a given value.
QWidget *StageControlPanel::makeAnnotationsCard()
{
    auto *card = new anon::InspectorCard(QStringLiteral("pen"), QColor(QStringLiteral("#FF8A5B")),
                                         QStringLiteral("Annotations"), devicePixelRatioF());
    card->setProperty("card", QStringLiteral("annotations"));
    card->bodyLayout->addWidget(eyebrowLabel(QStringLiteral("ENTRANCE"), QStringLiteral("#C9CDD8")));
    auto *entrances = new QHBoxLayout;
    entrances->setSpacing(6);
    for (const auto &[key, label] : {std::pair{"appear", "Appear"}, std::pair{"animate", "Animate in"}}) {
        QPushButton *button = outlineButton(QLatin1String(label), 28);
        button->setCheckable(true);
        button->setProperty("entrance", QLatin1String(key));
        button->setAccessibleName(QStringLiteral("Marks %1").arg(QLatin1String(label)));
        // Copied to a named QString because a lambda cannot capture a structured binding before
        // C++20.
        const QString entrance = QLatin1String(key);
        // The viewer stores and saves the entrance itself: the copy is
        // written and the key goes out, without changed().
        connect(button, &QPushButton::clicked, this, [this, entrance] {
            // A checkable button flips itself before clicked arrives, so a click on the chosen
            // entrance would leave none checked. Setting both from the key keeps exactly one
            // checked.
            for (QPushButton *b : std::as_const(m_entranceButtons))
                anon::setCheckedQuietly(b, b->property("entrance").toString() == entrance);
            m_project.annotationEntrance = entrance;
            emit annotationEntranceChanged(entrance);
        });
        entrances->addWidget(button);
        m_entranceButtons.append(button);
    }
    entrances->addStretch(1);
    card->bodyLayout->addLayout(entrances);
    card->bodyLayout->addWidget(hintLabel(QStringLiteral(
        "Appear cuts each mark in. Animate in draws strokes on and pops text and pins in over half a second.")));
    return card;
}

} // namespace velmarinth::stage
