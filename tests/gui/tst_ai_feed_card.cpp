// The AI feed card on a real X display: the "Processing" indicator and its
// steps, chunks replacing and extending it, the final text and colour, the
// copy button with the real clipboard and its check mark, the hue's colours
// in the painted card, and that AI output is shown as plain text.

#include "gui/AIFeedCard.h"
#include "tests/support/TestEnv.h"
#include "tests/support/XvfbServer.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

using namespace velmarinth;

namespace {
// The untouched card shows the word and a single ellipsis character with no space, while the
// stepped texts have a space and bullets, so a test can tell "no step yet" from a step.
const QString kIndicator = QStringLiteral("Processing") + QChar(0x2026);
// bullets(3) gives "Processing •••"; the count is the step the animation has reached.
QString bullets(int n) { return QStringLiteral("Processing ") + QString(n, QChar(0x2022)); }
// findChild() returns null when no child has this name and type, and the tests use the result
// unchecked, so the names here must match the object names the card sets.
QPushButton *copyButton(AIFeedCard &card) { return card.findChild<QPushButton *>("aiCardCopy"); }
QLabel *body(AIFeedCard &card) { return card.findChild<QLabel *>("aiCardBody"); }
// The search is case-sensitive, so a colour must be spelled here with the same letter case as in
// the card's style sheet.
bool hasColour(const QString &sheet, const char *colour) { return sheet.contains(QLatin1String(colour)); }
} // namespace

class AiFeedCardTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before every test function. The known text lets a test prove that a
    // refused copy left the clipboard alone.
    void init() { QApplication::clipboard()->setText(QStringLiteral("before")); }
    void indicatorSteps();
    void chunksReplaceThenAppend();
    void processingChunksReplace();
    void finalText();
    void finishWithoutChunk();
    void nothingAfterFinish();
    void copyWhilePending();
    void copyShowsCheckMark();
    void twoCopiesEachRestore();
    void plainTextOnly();
    void hueColours();
    void queuedSignalsAndReport();
    void streamedOnScreen();
};

void AiFeedCardTest::indicatorSteps()
{
    AIFeedCard card("ask", "AI answer", "✦", 243);
    QCOMPARE(card.text(), kIndicator);
    // The steps are called by hand without running the event loop, so the timer cannot slip one in
    // between. The first goes straight to two bullets, and after four it wraps to one.
    const QStringList expected {bullets(2), bullets(3), bullets(4), bullets(1), bullets(2)};
    for (const QString &step : expected) {
        card.tickTypingIndicator();
        QCOMPARE(card.text(), step);
    }
    // And the real timer steps too.
    const QString now = card.text();
    // Waiting runs the event loop, so here the timer does the stepping. The check asks for a
    // change, not for a certain step, because the moment it fires is not fixed.
    QTRY_VERIFY_WITH_TIMEOUT(card.text() != now, 5000);
    QVERIFY(card.text().startsWith("Processing "));
}

void AiFeedCardTest::chunksReplaceThenAppend()
{
    AIFeedCard card("ask", "AI answer", "✦", 243);
    card.tickTypingIndicator();
    card.appendText("Hel");
    // The first chunk takes the place of "Processing ••" instead of following it; the second is
    // joined on, "Hel" + "lo".
    QCOMPARE(card.text(), QStringLiteral("Hel"));
    card.appendText("lo");
    QCOMPARE(card.text(), QStringLiteral("Hello"));
    // Once replaced, the indicator's timer changes nothing.
    card.tickTypingIndicator();
    QCOMPARE(card.text(), QStringLiteral("Hello"));
    QVERIFY(!card.isFinished());
}

void AiFeedCardTest::processingChunksReplace()
{
    AIFeedCard card("ask", "AI answer", "✦", 243);
    card.appendText("Processing your screen");
    QCOMPARE(card.text(), QStringLiteral("Processing your screen"));
    // The shown answer begins with "Processing": the next chunk replaces it.
    card.appendText("Done.");
    QCOMPARE(card.text(), QStringLiteral("Done."));
}

void AiFeedCardTest::finalText()
{
    AIFeedCard card("ask", "AI answer", "✦", 243);
    card.appendText("partial");
    // Grey marks an answer still arriving and white a finished one; the style sheet is read
    // because the text alone does not show the state.
    QVERIFY(hasColour(body(card)->styleSheet(), "#a1a1aa"));
    card.setText("The full answer.");
    QCOMPARE(card.text(), QStringLiteral("The full answer."));
    QVERIFY(card.isFinished());
    QVERIFY(hasColour(body(card)->styleSheet(), "#FFFFFF"));
    // setText() has already finished the card, so this second call must leave the text and the
    // state as they are.
    card.finish(); // the sidebar's usual pair
    QCOMPARE(card.text(), QStringLiteral("The full answer."));
}

void AiFeedCardTest::finishWithoutChunk()
{
    AIFeedCard card("ask", "AI answer", "✦", 243);
    card.tickTypingIndicator();
    card.finish();
    // With no chunk to replace it, the last indicator step stays as the card's text; finishing
    // does not clear it.
    QCOMPARE(card.text(), bullets(2));
    QVERIFY(hasColour(body(card)->styleSheet(), "#FFFFFF"));
    // qWait() keeps the event loop running, so a timer still active would get its chance to change
    // the text; a blocking sleep would prove nothing.
    QTest::qWait(900); // the animation has stopped
    QCOMPARE(card.text(), bullets(2));
}

void AiFeedCardTest::nothingAfterFinish()
{
    AIFeedCard card("ask", "AI answer", "✦", 243);
    // setText() alone closes the card to further chunks. The second card shows that finish() does
    // the same after streamed text.
    card.setText("final");
    card.appendText(" more");
    QCOMPARE(card.text(), QStringLiteral("final"));
    AIFeedCard other("ask", "AI answer", "✦", 243);
    other.appendText("a");
    other.finish();
    other.appendText("b");
    QCOMPARE(other.text(), QStringLiteral("a"));
}

void AiFeedCardTest::copyWhilePending()
{
    AIFeedCard card("ask", "AI answer", "✦", 243);
    QTest::mouseClick(copyButton(card), Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    QCOMPARE(copyButton(card)->text(), QString(QChar(0x29C9)));
    // An empty answer finishes the card but leaves nothing to copy. The user's clipboard must not
    // be emptied, and no check mark may claim a copy.
    card.setText(QString());
    card.copyToClipboard();
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("before"));
    QCOMPARE(copyButton(card)->text(), QString(QChar(0x29C9)));
}

void AiFeedCardTest::copyShowsCheckMark()
{
    AIFeedCard card("ask", "AI answer", "✦", 243);
    card.show();
    card.setText("Copy me");
    QTest::mouseClick(copyButton(card), Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::clipboard()->text(), QStringLiteral("Copy me"), 5000);
    // The check mark lasts 1500 ms, so these checks must come right after the copy. The wait above
    // ends as soon as the clipboard matches.
    QCOMPARE(copyButton(card)->text(), QString(QChar(0x2713)));
    QVERIFY(hasColour(copyButton(card)->styleSheet(), "#34D399"));
    // While the check mark shows, the sheet has no hover rule, so the pointer still resting on the
    // button cannot recolour it. The rule's return below shows that the normal style is back.
    QVERIFY(!copyButton(card)->styleSheet().contains(":hover"));
    QTRY_COMPARE_WITH_TIMEOUT(copyButton(card)->text(), QString(QChar(0x29C9)), 5000);
    QVERIFY(copyButton(card)->styleSheet().contains(":hover"));
}

void AiFeedCardTest::twoCopiesEachRestore()
{
    AIFeedCard card("ask", "AI answer", "✦", 243);
    card.setText("x");
    card.copyToClipboard();
    // The second copy falls at about 700 ms, inside the first one's 1500 ms, so its own restore is
    // due near 2200 ms. The last check accepts whichever restore brings the glyph back.
    QTest::qWait(700);
    card.copyToClipboard();
    QCOMPARE(copyButton(card)->text(), QString(QChar(0x2713)));
    // The first restore comes 1500 ms after the first copy.
    QTRY_COMPARE_WITH_TIMEOUT(copyButton(card)->text(), QString(QChar(0x29C9)), 5000);
}

void AiFeedCardTest::plainTextOnly()
{
    AIFeedCard card("ask", "<i>title</i>", "<b>!</b>", 243);
    card.setText("<b>bold</b> <img src=x> &amp;");
    // A QLabel left on its default format guesses, and would render this string as rich text.
    // Comparing text() alone would miss that, since it returns the source string either way.
    QCOMPARE(body(card)->textFormat(), Qt::PlainText);
    QCOMPARE(card.findChild<QLabel *>("aiCardTitle")->textFormat(), Qt::PlainText);
    QCOMPARE(card.findChild<QLabel *>("aiCardIcon")->textFormat(), Qt::PlainText);
    QCOMPARE(card.text(), QStringLiteral("<b>bold</b> <img src=x> &amp;"));
}

void AiFeedCardTest::hueColours()
{
    AIFeedCard card("ask", "AI answer", "✦", 200);
    QCOMPARE(AIFeedCard::accentFor(200), QStringLiteral("hsl(200, 55%, 60%)"));
    QVERIFY(card.styleSheet().contains("border-top: 2px solid hsl(200, 55%, 60%)"));
    QVERIFY(card.findChild<QLabel *>("aiCardTitle")->styleSheet().contains("color: hsl(200, 55%, 60%)"));
    QVERIFY(card.findChild<QLabel *>("aiCardIcon")->styleSheet().contains("hsla(200, 40%, 55%, 0.15)"));
    // Painted: the top edge carries the hue, the face the raised surface.
    card.resize(320, 120);
    const QImage shot = card.grab().toImage();
    // The top border is 2 px, so row 1 is still inside it, and the middle column keeps clear of
    // the corners.
    const QColor edge = shot.pixelColor(shot.width() / 2, 1);
    // fromHsl() takes saturation and lightness from 0 to 255, so 55% becomes 140 and 60% becomes
    // 153. The tolerance below allows for rounding between this conversion and the style sheet's.
    const QColor expected = QColor::fromHsl(200, int(0.55 * 255), int(0.60 * 255));
    QVERIFY2(qAbs(edge.red() - expected.red()) < 12 && qAbs(edge.green() - expected.green()) < 12
                 && qAbs(edge.blue() - expected.blue()) < 12,
             qPrintable(edge.name()));
}

void AiFeedCardTest::queuedSignalsAndReport()
{
    AIFeedCard card("ask", "AI answer", "✦", 243);
    // Queued delivery runs the slot from the card's own event loop, which is what widgets need
    // when the sender is on another thread.
    emit card.sigAppend("queued");
    QCOMPARE(card.text(), kIndicator); // not yet: it arrives through the event loop
    QTRY_COMPARE(card.text(), QStringLiteral("queued"));
    emit card.sigSet("done");
    QTRY_VERIFY(card.isFinished());
    QCOMPARE(card.text(), QStringLiteral("done"));
    QSignalSpy report(&card, &AIFeedCard::reportRequested);
    QTest::mouseClick(card.findChild<QPushButton *>("aiCardReport"), Qt::LeftButton);
    QCOMPARE(report.size(), 1);
}

void AiFeedCardTest::streamedOnScreen()
{
    // The card as a user sees it, through its states.
    AIFeedCard card("ask", "AI answer", "✦", 243);
    card.resize(360, 140);
    card.show();
    QVERIFY(QTest::qWaitForWindowExposed(&card));
    // This waits for the timer's first step, so the pending picture shows the bullets and not the
    // starting ellipsis.
    QTRY_VERIFY_WITH_TIMEOUT(card.text().startsWith("Processing " + QString(QChar(0x2022))), 5000);
    const QImage pending = card.grab().toImage();
    card.appendText("Streaming the answer");
    card.appendText(" word by word…");
    const QImage streamed = card.grab().toImage();
    card.setText("Streaming the answer word by word. Done.");
    card.finish();
    const QImage finished = card.grab().toImage();
    QVERIFY(pending != streamed);
    QVERIFY(streamed != finished);
    // Pictures are written when this variable names a directory; unset or empty, the test runs the
    // same without them. The directory must exist, since QImage::save() does not create it.
    const QString shots = qEnvironmentVariable("VELMARINTH_GUI_SHOTS");
    if (!shots.isEmpty()) {
        pending.save(shots + "/ai_card_pending.png");
        streamed.save(shots + "/ai_card_streamed.png");
        finished.save(shots + "/ai_card_finished.png");
    }
    card.copyToClipboard();
    QTRY_COMPARE(QApplication::clipboard()->text(), QStringLiteral("Streaming the answer word by word. Done."));
}

VELMARINTH_TEST_MAIN_XVFB(AiFeedCardTest)
#include "tst_ai_feed_card.moc"
