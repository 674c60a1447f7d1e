/*
 * Builds one feed card and streams an answer into its body label. Text comes in by direct calls or
 * through sigAppend and sigSet, and both ways end in onAppend and onSet. The label's text doubles
 * as state: while it starts with the word in kProcessing the card counts as waiting, so the timer
 * animates it, the first chunk replaces it and copying does nothing. finish() ends the stream,
 * after which chunks are dropped, while a whole text given to onSet still replaces the body.
 */
#include "gui/AIFeedCard.h"

#include "foundation/ThemePalette.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTime>
#include <QTimer>
#include <QVBoxLayout>

namespace velmarinth {

namespace {
// Marks a card that has no answer yet. onAppend, tickTypingIndicator and copyToClipboard test the
// body against this prefix, so the placeholder in buildUi and the text written by each tick must
// both start with exactly this word.
const QString kProcessing = QStringLiteral("Processing");
const QString kCopyGlyph = QString(QChar(0x29C9));
const QString kCheckGlyph = QString(QChar(0x2713));
} // namespace

// Only the hue is filled in: a percent sign followed by a comma or bracket is no place marker for
// arg(), so 210 gives "hsl(210, 55%, 60%)".
QString AIFeedCard::accentFor(int hue) { return QStringLiteral("hsl(%1, 55%, 60%)").arg(hue); }

QString AIFeedCard::iconBackgroundFor(int hue) { return QStringLiteral("hsla(%1, 40%, 55%, 0.15)").arg(hue); }

AIFeedCard::AIFeedCard(const QString &kind, const QString &title, const QString &icon, int hue, QWidget *parent)
    : QFrame(parent)
    , m_kind(kind)
    , m_hue(hue)
{
    // Queued even if the emitter is on the card's own thread: the slot runs later from the event
    // loop of the card's thread, so emitting from a worker does not touch the labels there.
    connect(this, &AIFeedCard::sigAppend, this, &AIFeedCard::onAppend, Qt::QueuedConnection);
    connect(this, &AIFeedCard::sigSet, this, &AIFeedCard::onSet, Qt::QueuedConnection);
    buildUi(title, icon);
    m_typingTimer = new QTimer(this);
    m_typingTimer->setInterval(400);
    connect(m_typingTimer, &QTimer::timeout, this, &AIFeedCard::tickTypingIndicator);
    // Runs from construction until finish(). Ticks after the first chunk return at once, so
    // onAppend need not stop the timer.
    m_typingTimer->start();
}

void AIFeedCard::buildUi(const QString &title, const QString &icon)
{
    const ThemePalette palette;
    const QString accent = accentFor(m_hue);
    // A style sheet writes the namespace separator :: as --, so this selector means
    // velmarinth::AIFeedCard. Naming the class keeps the border and background off the labels and
    // the separator, which are QFrames too.
    setStyleSheet(QStringLiteral("velmarinth--AIFeedCard {  background-color: %1;  border: 1px solid "
                                 "rgba(255,255,255,0.06);  border-top: 2px solid %2;  border-radius: 12px;  "
                                 "margin-bottom: 8px;}")
                      .arg(QLatin1String(palette.surfaceRaised), accent));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(14, 12, 14, 12);
    layout->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    auto *iconLabel = new QLabel(icon, this);
    iconLabel->setObjectName(QStringLiteral("aiCardIcon"));
    // QLabel guesses rich text by default; the plain format shows any tags in the string as they
    // are.
    iconLabel->setTextFormat(Qt::PlainText);
    iconLabel->setFixedSize(24, 24);
    iconLabel->setAlignment(Qt::AlignCenter);
    // The radius is half of the fixed 24 pixels, which turns the square label into a disc.
    iconLabel->setStyleSheet(
        QStringLiteral("QLabel { font-size: 14px; background-color: %1; border-radius: 12px; border: none; }")
            .arg(iconBackgroundFor(m_hue)));
    header->addWidget(iconLabel);

    auto *titleLabel = new QLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("aiCardTitle"));
    titleLabel->setTextFormat(Qt::PlainText);
    titleLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 14px; font-weight: 700; letter-spacing: "
                                             "0.3px; background: transparent; border: none; }")
                                  .arg(accent));
    header->addWidget(titleLabel);
    header->addStretch();

    // The time the card was made; later chunks do not change it.
    m_timeLabel = new QLabel(QTime::currentTime().toString(QStringLiteral("HH:mm")), this);
    m_timeLabel->setObjectName(QStringLiteral("aiCardTime"));
    m_timeLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 13px; font-weight: 400; background: "
                                              "transparent; border: none; }")
                                   .arg(QLatin1String(palette.textMuted)));
    header->addWidget(m_timeLabel);

    m_copyButton = new QPushButton(kCopyGlyph, this);
    m_copyButton->setObjectName(QStringLiteral("aiCardCopy"));
    m_copyButton->setToolTip(QStringLiteral("Copy to clipboard"));
    m_copyButton->setAccessibleName(QStringLiteral("Copy to clipboard"));
    m_copyButton->setFixedSize(26, 26);
    m_copyButton->setCursor(Qt::PointingHandCursor);
    m_copyButton->setStyleSheet(copyButtonStyle(false));
    connect(m_copyButton, &QPushButton::clicked, this, &AIFeedCard::copyToClipboard);
    header->addWidget(m_copyButton);

    auto *report = new QPushButton(QStringLiteral("Report"), this);
    report->setObjectName(QStringLiteral("aiCardReport"));
    report->setToolTip(QStringLiteral("Report AI output that is offensive, harmful or wrong"));
    report->setAccessibleName(QStringLiteral("Report AI content"));
    report->setFixedHeight(26);
    report->setCursor(Qt::PointingHandCursor);
    report->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; font-size: 12px; border: "
                                         "none; border-radius: 6px; padding: 0 6px; } QPushButton:hover { "
                                         "background-color: rgba(255,255,255,0.06); color: %2; }")
                              .arg(QLatin1String(palette.textMuted), QLatin1String(palette.textPrimary)));
    // The click is only passed on as a signal; building the report is up to whoever connects to
    // it.
    connect(report, &QPushButton::clicked, this, &AIFeedCard::reportRequested);
    header->addWidget(report);
    layout->addLayout(header);

    auto *separator = new QFrame(this);
    separator->setFixedHeight(1);
    separator->setStyleSheet(
        QStringLiteral("QFrame { background-color: rgba(255,255,255,0.04); border: none; margin: 0 0; }"));
    layout->addWidget(separator);

    m_bodyLabel = new QLabel(QStringLiteral("Processing") + QChar(0x2026), this);
    m_bodyLabel->setObjectName(QStringLiteral("aiCardBody"));
    m_bodyLabel->setTextFormat(Qt::PlainText);
    m_bodyLabel->setWordWrap(true);
    m_bodyLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Waiting and streaming text has the secondary colour until finish() switches to the primary
    // one.
    applyBodyStyle(palette.textSecondary);
    layout->addWidget(m_bodyLabel);
}

// The copied state has no hover rule, so the check mark keeps the success colour under the mouse
// that has just clicked it.
QString AIFeedCard::copyButtonStyle(bool copied) const
{
    const ThemePalette palette;
    if (copied)
        return QStringLiteral("QPushButton { background: transparent; color: %1; font-size: 13px; border: none; "
                              "border-radius: 6px; }")
            .arg(QLatin1String(palette.success));
    return QStringLiteral("QPushButton { background: transparent; color: %1; font-size: 13px; border: none; "
                          "border-radius: 6px; } QPushButton:hover { background-color: rgba(255,255,255,0.06); "
                          "color: %2; }")
        .arg(QLatin1String(palette.textMuted), QLatin1String(palette.textPrimary));
}

void AIFeedCard::applyBodyStyle(const char *colour)
{
    m_bodyLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 13px; font-weight: 400; line-height: "
                                              "1.5; background: transparent; border: none; padding: 2px 0; }")
                                   .arg(QLatin1String(colour)));
}

QString AIFeedCard::text() const { return m_bodyLabel->text(); }

void AIFeedCard::appendText(const QString &text) { onAppend(text); }

void AIFeedCard::setText(const QString &text) { onSet(text); }

// Leaves the text as it is. Calling it again changes nothing more, so onSet can call it on a
// finished card too.
void AIFeedCard::finish()
{
    m_finished = true;
    m_typingTimer->stop();
    applyBodyStyle(ThemePalette().textPrimary);
}

// With "Processing ••" shown, the chunk "Hel" gives "Hel", and "lo" then gives "Hello". An empty
// first chunk clears the placeholder, and the next one is added to the empty text.
void AIFeedCard::onAppend(const QString &text)
{
    if (m_finished)
        return;
    const QString shown = m_bodyLabel->text();
    if (shown.startsWith(kProcessing))
        m_bodyLabel->setText(text);
    else
        m_bodyLabel->setText(shown + text);
}

// Takes the whole answer at once; finish() then closes the card to chunks still queued from the
// stream.
void AIFeedCard::onSet(const QString &text)
{
    m_bodyLabel->setText(text);
    finish();
}

void AIFeedCard::tickTypingIndicator()
{
    if (m_finished || !m_bodyLabel->text().startsWith(kProcessing))
        return;
    // From its start at 0 the frame runs 1, 2, 3, 0, and the label gets one bullet more than the
    // frame: two, three, four, then one.
    m_typingFrame = (m_typingFrame + 1) % 4;
    m_bodyLabel->setText(QStringLiteral("Processing %1").arg(QString(m_typingFrame + 1, QChar(0x2022))));
}

// Reads the label, so a partly streamed answer is copied as far as it has come.
void AIFeedCard::copyToClipboard()
{
    const QString shown = m_bodyLabel->text();
    if (shown.isEmpty() || shown.startsWith(kProcessing))
        return;
    QApplication::clipboard()->setText(shown);
    m_copyButton->setText(kCheckGlyph);
    m_copyButton->setStyleSheet(copyButtonStyle(true));
    // Passing this as context ties the callback to the card: if the card is deleted within the 1.5
    // seconds, the callback is dropped and the button is not touched.
    QTimer::singleShot(1500, this, [this] {
        m_copyButton->setText(kCopyGlyph);
        m_copyButton->setStyleSheet(copyButtonStyle(false));
    });
}

} // namespace velmarinth
