// The session viewer's filmstrip of snapshot cards and its write-up card,
// offscreen, over take folders the test makes (an ffmpeg test recording,
// session.json keyframes and their pictures): cards, placeholders, the
// playback highlight, card clicks, thumbnails read pixel by pixel, a long
// strip made over several turns of the event loop, the
// one-time pin hint across a restart, and the write-up card's states and
// scope.
#include "foundation/AppPaths.h"
#include "gui/SessionViewer.h"
#include "recording/archive/SessionRecap.h"
#include "stage/DirectorDrawer.h"
#include "stage/StageControlPanel.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFrame>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QtTest>

using namespace velmarinth;
using velmarinth::test::runProcess;

namespace {

// One keyframe as makeTake() writes it. Values that mean "not given" leave their key out of
// session.json: a negative sec writes no timestamp_ms, and a pinNumber of 0 or less writes no
// pin_number. The takes below fill it by position, as in {3, Qt::green, "pin", 3}, so the order of
// the fields matters.
struct Shot {
    double sec;
    QColor colour;          // solid picture; invalid: no picture file
    QString source = QStringLiteral("scene");
    int pinNumber = -1;
};

// A take folder: with `recordSec` > 0 a test recording of that length,
// otherwise a session without a recording; one keyframe per shot.
bool makeTake(const QString &dir, double recordSec, const QList<Shot> &shots)
{
    // mkpath() makes the take folder along with its keyframes folder, and also succeeds when both
    // exist already.
    if (!QDir().mkpath(dir + "/keyframes"))
        return false;
    if (recordSec > 0) {
        QByteArray output;
        // The picture is small and slow (160x120, 10 frames a second, so 150 frames for a 15 s
        // take) to keep encoding quick. -y overwrites without asking, since a question would leave
        // the process waiting for input. The "file:" prefix makes ffmpeg take the rest as a plain
        // path, even if it holds a colon.
        const int rc = runProcess(AppPaths::ffmpegPath(),
                                  {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   QStringLiteral("testsrc2=s=160x120:r=10:d=%1").arg(recordSec), "-c:v", "libx264",
                                   "-preset", "ultrafast", "-pix_fmt", "yuv420p", "file:" + dir + "/recording.mp4"},
                                  &output, 120000);
        if (rc != 0) {
            // What ffmpeg printed goes to the test log, since the caller only sees that makeTake()
            // returned false.
            qWarning() << output;
            return false;
        }
    }
    QJsonArray keyframes;
    for (int i = 0; i < shots.size(); ++i) {
        // The path is relative to the take folder: the same string goes into frame_path and,
        // behind dir, names the file written here.
        const QString rel = QStringLiteral("keyframes/kf_%1.jpg").arg(i);
        if (shots[i].colour.isValid()) {
            // 640x360 in one solid colour at quality 95, so the middle pixel of a thumbnail still
            // comes out close to the shot's colour after JPEG coding and scaling.
            QImage picture(640, 360, QImage::Format_RGB32);
            picture.fill(shots[i].colour);
            if (!picture.save(dir + "/" + rel, "JPEG", 95))
                return false;
        } else {
            // Listed, but the picture is not a picture.
            QFile broken(dir + "/" + rel);
            // The file must exist and hold some bytes. If it could not be written, the take would
            // test a missing picture instead of an unreadable one, so that fails the whole take.
            if (!broken.open(QIODevice::WriteOnly) || broken.write("not a jpeg") <= 0)
                return false;
        }
        QJsonObject kf{{"frame_path", rel}, {"source", shots[i].source}};
        // Seconds become milliseconds: 14.5 is stored as 14500. A shot at 0 s still gets its key,
        // since only negative values stand for "no time".
        if (shots[i].sec >= 0)
            kf.insert("timestamp_ms", shots[i].sec * 1000);
        if (shots[i].pinNumber > 0)
            kf.insert("pin_number", shots[i].pinNumber);
        keyframes.append(kf);
    }
    // A take without a recording is written with duration 0 and, below, without a source key of
    // its own.
    QJsonObject session{{"duration", recordSec > 0 ? recordSec : 0.0}, {"keyframes", keyframes}};
    if (recordSec > 0)
        session.insert("source", "screen");
    QFile json(dir + "/session.json");
    // The comparison runs before json goes out of scope. Its destructor then closes the file,
    // which flushes it, so the data is written by the time the caller can load the take.
    return json.open(QIODevice::WriteOnly) && json.write(QJsonDocument(session).toJson()) > 0;
}

// The cards the viewer lists, in its order. A card deleted in the meantime leaves a null QPointer,
// which qobject_cast passes on as null, so it is skipped and the indexes count living cards only.
// Fetch the list again after each rebuild, as the old pointers may dangle.
QList<QPushButton *> cards(SessionViewer &viewer)
{
    QList<QPushButton *> result;
    for (const QPointer<QWidget> &w : viewer.snapshotCards())
        if (auto *b = qobject_cast<QPushButton *>(w.data()))
            result.append(b);
    return result;
}

// Placeholder cards still in the strip (those being deleted are hidden).
QList<QWidget *> ghosts(SessionViewer &viewer)
{
    QList<QWidget *> result;
    // isHidden() asks whether the widget itself was hidden. isVisible() would not do: it is false
    // for every child of a window that was never shown, and several tests here never show the
    // viewer.
    for (QWidget *w : viewer.snapshotShelf()->findChildren<QWidget *>(QStringLiteral("stageKfGhost")))
        if (!w->isHidden())
            result.append(w);
    return result;
}

QString labelText(QWidget *root, const char *name)
{
    auto *label = root->findChild<QLabel *>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<none>");
}

// Reads the highlight off the widgets themselves, through their kfActive property. -1 means no
// card is lit and -2 that more than one is. No test expects -2, so a highlight that was set on a
// new card but not cleared on the old one fails any comparison.
int activeIndex(SessionViewer &viewer)
{
    const QList<QPushButton *> all = cards(viewer);
    int found = -1;
    for (int i = 0; i < all.size(); ++i)
        if (all[i]->property("kfActive").toBool()) {
            if (found >= 0)
                return -2; // two highlighted cards
            found = i;
        }
    return found;
}

// Works in device pixels, so it finds the middle at any device pixel ratio. For a null pixmap,
// pixelColor() gives an invalid colour, which a comparison with a real one can then reject.
QColor centreOf(const QPixmap &pixmap)
{
    const QImage image = pixmap.toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

// Compares channel by channel, as JPEG coding and scaling shift colours slightly. With the
// tolerance of 12, a red of 228 or 252 still matches 240, while 227 does not. Alpha is not
// compared, so rounded corners need a check of their own.
bool near(const QColor &a, const QColor &b, int tolerance = 12)
{
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

// Null when the card has no button of that name. Callers that use the result at once rely on the
// button being there.
QPushButton *button(QWidget *card, const char *name)
{
    return card->findChild<QPushButton *>(QLatin1String(name));
}

} // namespace

// longStripFillsInBatches() needs this to be more than the viewer makes in its first pass. It must
// also stay above 120, since that test reads the picture of card 120, one of those initTestCase()
// paints (every 40th: 0, 40, 80 and 120).
constexpr int kManyCards = 130;

// Qt Test runs the private slots in the order they are declared, initTestCase() first, and calls a
// slot once for each row of its _data function. The take folders are made once and shared, so a
// change to one is seen by later tests: "broken" is repainted by its test, and no other test loads
// it. Q_OBJECT in a .cpp file is why the .moc is included at the end.
class SessionViewerStripTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void stripShowsCardsAndPlaceholders_data();
    void stripShowsCardsAndPlaceholders();
    void thumbnailsCoverTheCardOrShowThePlate();
    void longStripFillsInBatches();
    void highlightFollowsPlayback_data();
    void highlightFollowsPlayback();
    void cardClickSeeksWithRunUp_data();
    void cardClickSeeksWithRunUp();
    void snapshotSessionCardSelectsWithoutSeeking();
    void pinHintShowsOnceAcrossARestart();
    void pinHintNeverInASnapshotSession();
    void writeUpCardStates_data();
    void writeUpCardStates();
    void scopeTogglesAndSnapshotNames();
    void wrappedLabelsFollowTheirWidth();
    void cardLivesInTheInspectorDrawerAndCopiesTheRecap();

private:
    // Only builds the path. A name that initTestCase() did not make gives a folder that does not
    // exist.
    QString take(const QString &name) const { return m_root.filePath(name); }
    // Removes the folder with all takes in it when the test object is destroyed.
    QTemporaryDir m_root;
};

void SessionViewerStripTest::initTestCase()
{
    // Every take lies below this folder. A failure in initTestCase() makes Qt Test skip the test
    // functions, so none of them runs on half-made takes.
    QVERIFY(m_root.isValid());
    QVERIFY(makeTake(take("none"), 15, {}));
    QVERIFY(makeTake(take("one"), 15, {{5, Qt::red}}));
    // The times fit the tests that use them: far enough apart for highlightFollowsPlayback() to
    // stand between two cards, and the first close enough to 0 for a click's run-up to reach below
    // the start.
    QVERIFY(makeTake(take("three"), 15, {{1, QColor(200, 30, 30)}, {5, QColor(30, 200, 30)}, {12, QColor(30, 30, 200)}}));
    // A missing picture, and a picture whose file is not an image.
    QVERIFY(makeTake(take("broken"), 15, {{2, QColor(240, 200, 0)}, {6, QColor()}}));
    // Half a second before the end of the recording, for a click on a card near the far edge.
    QVERIFY(makeTake(take("late"), 15, {{14.5, Qt::white}}));
    // Times of -1 write no timestamps, so these cards can only be told apart by their place in the
    // list.
    QVERIFY(makeTake(take("snaps"), 0, {{-1, Qt::red}, {-1, Qt::green}, {-1, Qt::blue}}));
    QVERIFY(makeTake(take("snaps0"), 0, {}));
    // More cards than a rebuild makes at once; a few real pictures.
    QList<Shot> many;
    // Four real pictures among 126 unreadable ones. The list is made with no recording, so its
    // cards carry the numbers 1 to 130 as badges.
    for (int i = 0; i < kManyCards; ++i)
        many.append({-1, i % 40 == 0 ? QColor(Qt::green) : QColor()});
    QVERIFY(makeTake(take("many"), 0, many));
    // The pin stands at index 1 but has the number 3. That lets scopeTogglesAndSnapshotNames()
    // tell "Pin 3", named by number, from a name made from its place, which would say 2.
    QVERIFY(makeTake(take("four"), 15,
                     {{1, Qt::red}, {3, Qt::green, QStringLiteral("pin"), 3}, {5, Qt::blue}, {7, Qt::white}}));
}

void SessionViewerStripTest::stripShowsCardsAndPlaceholders_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("analysing");
    QTest::addColumn<int>("cardCount");
    QTest::addColumn<int>("ghostCount");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QString>("hint");
    // One badge per card, so a row's list must be as long as its cardCount: the test reads
    // badges[i] for each card.
    QTest::addColumn<QStringList>("badges");

    const QString jump = QStringLiteral("Click a frame to jump there");
    const QString analysing = QStringLiteral("New frames appear as analysis runs — no token cost");
    QTest::newRow("0 markers") << "none" << false << 0 << 0 << "AI SNAPSHOTS · 0"
                               << "No snapshots in this session" << QStringList();
    QTest::newRow("1 marker") << "one" << false << 1 << 0 << "AI SNAPSHOTS · 1" << jump << QStringList{"0:05"};
    QTest::newRow("3 markers") << "three" << false << 3 << 0 << "AI SNAPSHOTS · 3" << jump
                               << QStringList{"0:01", "0:05", "0:12"};
    QTest::newRow("0 markers, analysing") << "none" << true << 0 << 4 << "AI SNAPSHOTS · EXTRACTING" << analysing
                                          << QStringList();
    // With cards present, analysing adds two placeholders behind them; an empty strip gets four.
    // The header says EXTRACTING in both cases and gives no count.
    QTest::newRow("3 markers, analysing") << "three" << true << 3 << 2 << "AI SNAPSHOTS · EXTRACTING" << analysing
                                          << QStringList{"0:01", "0:05", "0:12"};
    // Without a recording there are no times to show, so the badges count 1, 2, 3 where a recorded
    // take shows 0:01, 0:05, 0:12.
    QTest::newRow("snapshot session") << "snaps" << false << 3 << 0 << "AI SNAPSHOTS · 3"
                                      << "Captured live while presenting — no recording in this take"
                                      << QStringList{"1", "2", "3"};
}

void SessionViewerStripTest::stripShowsCardsAndPlaceholders()
{
    QFETCH(QString, folder);
    QFETCH(bool, analysing);
    QFETCH(int, cardCount);
    QFETCH(int, ghostCount);
    QFETCH(QString, header);
    QFETCH(QString, hint);
    QFETCH(QStringList, badges);

    SessionViewer viewer;
    viewer.resize(1000, 700);
    // A strip that had more cards before: the rebuild leaves none behind.
    viewer.loadSession(take("four"));
    viewer.reloadSnapshots();
    // Makes sure there really were four cards. Without this, the check for leftovers after the
    // next load could pass with nothing to leave behind.
    QCOMPARE(cards(viewer).size(), 4);
    viewer.loadSession(take(folder));
    if (analysing)
        viewer.setAnalysing(true);
    viewer.reloadSnapshots();
    // An object passed to deleteLater() is deleted only when the event is delivered, and this test
    // runs no event loop of its own. Delivering these events by hand means the findChildren()
    // counts below see only widgets that are meant to stay.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    QWidget *shelf = viewer.snapshotShelf();
    QVERIFY(shelf);
    const QList<QPushButton *> all = cards(viewer);
    QCOMPARE(all.size(), cardCount);
    // The viewer's own list and the widgets actually in the shelf must agree. A card that was
    // dropped from the list but never deleted would show up only in the second count.
    QCOMPARE(all.size(), shelf->findChildren<QPushButton *>(QStringLiteral("stageKfCard")).size());
    QCOMPARE(labelText(shelf, "stageFilmstripHeader"), header);
    QCOMPARE(labelText(shelf, "stageFilmstripHint"), hint);

    for (int i = 0; i < all.size(); ++i) {
        QPushButton *card = all[i];
        QCOMPARE(card->size(), QSize(168, 120));
        QCOMPARE(labelText(card, "stageKfBadge"), badges[i]);
        // The card is the only button: nothing inside it opens anything.
        QVERIFY(card->findChildren<QAbstractButton *>().isEmpty());
        // Cards come before the placeholders, in marker order.
        const auto *strip = card->parentWidget()->layout();
        // Index i for card i means that nothing stands before or between the cards.
        QCOMPARE(strip->indexOf(card), i);
    }

    const QList<QWidget *> placeholders = ghosts(viewer);
    QCOMPARE(placeholders.size(), ghostCount);
    int analysingSlots = 0;
    for (QWidget *slot : placeholders) {
        QCOMPARE(slot->size(), QSize(168, 120));
        QCOMPARE(slot->toolTip(), QStringLiteral("Analysing…"));
        if (slot->accessibleName() == QStringLiteral("Snapshot slot, analysing"))
            ++analysingSlots;
        else
            QVERIFY(slot->accessibleName().isEmpty());
        // The cards fill indexes 0 to cardCount - 1, so this places each placeholder behind them:
        // with three cards, at 3 or later.
        QVERIFY(slot->parentWidget()->layout()->indexOf(slot) >= cardCount);
    }
    // Only the first of four empty slots says it is analysing.
    QCOMPARE(analysingSlots, ghostCount == 4 ? 1 : 0);

    // Analysis ends: the placeholders go.
    if (analysing) {
        // The same viewer goes on, so this also checks that a strip with placeholders can be
        // rebuilt without them. shelf stays valid because a reload replaces its contents and not
        // the shelf.
        viewer.setAnalysing(false);
        viewer.reloadSnapshots();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(ghosts(viewer).size(), 0);
        QVERIFY(labelText(shelf, "stageFilmstripHeader") != QStringLiteral("AI SNAPSHOTS · EXTRACTING"));
    }
}

// A long strip makes its cards over several turns of the event loop: the
// same cards in the same order and numbers as one pass would, a selection
// made meanwhile lands on its card once it exists, and a rebuild or another
// take meanwhile leaves no card of the earlier pass behind.
void SessionViewerStripTest::longStripFillsInBatches()
{
    SessionViewer viewer;
    viewer.resize(1000, 700);
    viewer.loadSession(take("many"));
    // Set up after the load, so it counts only the signals sent from here on.
    QSignalSpy ready(&viewer, &SessionViewer::snapshotCardsReady);
    QWidget *shelf = viewer.snapshotShelf();
    // No event has been processed since the load, so the strip has only what the first pass made.
    // These checks must stay ahead of the first processEvents(), which could add more cards.
    QVERIFY(viewer.snapshotCardsPending());
    QVERIFY(viewer.stripThumbnailsPending());
    QVERIFY(!cards(viewer).isEmpty());
    QVERIFY(cards(viewer).size() < kManyCards);
    // The count and the header cover the whole take from the start, not just the cards made so
    // far.
    QCOMPARE(viewer.snapshotCount(), kManyCards);
    QCOMPARE(labelText(shelf, "stageFilmstripHeader"), QStringLiteral("AI SNAPSHOTS · %1").arg(kManyCards));

    // Rebuilt twice before the first pass ends, then a card not made yet
    // is selected.
    viewer.reloadSnapshots();
    // One turn of the event loop lets the restarted fill get under way, so the next reload
    // interrupts it in the middle.
    QCoreApplication::processEvents();
    viewer.reloadSnapshots();
    viewer.setSelectedSnapshot(kManyCards - 5);
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.snapshotCardsPending(), 30000);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // The fill was started three times, by the load and by two reloads, yet it reports once: a
    // pass that was replaced must not say it is ready.
    QCOMPARE(ready.size(), 1);

    const QList<QPushButton *> all = cards(viewer);
    QCOMPARE(all.size(), kManyCards);
    // Counts the widgets in the shelf again: cards left over from the two abandoned passes would
    // push this above 130.
    QCOMPARE(shelf->findChildren<QPushButton *>(QStringLiteral("stageKfCard")).size(), kManyCards);
    for (int i = 0; i < all.size(); ++i) {
        QCOMPARE(labelText(all[i], "stageKfBadge"), QString::number(i + 1));
        QCOMPARE(all[i]->parentWidget()->layout()->indexOf(all[i]), i);
        QVERIFY2(all[i]->accessibleName().startsWith(QStringLiteral("Snapshot %1: ").arg(i + 1)),
                 qPrintable(all[i]->accessibleName()));
    }
    // Index 125, badge 126. The selection was made before that card existed, so it must have been
    // kept and applied when the card was made.
    QCOMPARE(activeIndex(viewer), kManyCards - 5);

    // Every card's thumbnail is decoded once the cards are in: a picture
    // past the first batch shows.
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.stripThumbnailsPending(), 30000);
    QCoreApplication::processEvents();
    // Card 120 is the last one with a real picture, and it lies well down the strip.
    const QPixmap late = all[120]->findChild<QLabel *>(QStringLiteral("stageKfThumb"))->pixmap();
    QVERIFY2(near(centreOf(late), QColor(Qt::green)), qPrintable(centreOf(late).name()));

    // Another take while the strip is still filling: only its cards.
    viewer.loadSession(take("many"));
    // Loading the same take again starts the fill afresh, which gives the next load something to
    // interrupt.
    QVERIFY(viewer.snapshotCardsPending());
    viewer.loadSession(take("snaps"));
    // Three cards fit in one pass, so nothing is pending even before the event loop has run.
    QVERIFY(!viewer.snapshotCardsPending());
    // Gives a step left over from the abandoned fill time to run. Without the wait, a card it
    // added late would be missed by the counts below.
    QTest::qWait(100);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(cards(viewer).size(), 3);
    QCOMPARE(shelf->findChildren<QPushButton *>(QStringLiteral("stageKfCard")).size(), 3);
}

void SessionViewerStripTest::thumbnailsCoverTheCardOrShowThePlate()
{
    const QString dir = take("broken");
    SessionViewer viewer;
    viewer.loadSession(dir);
    viewer.reloadSnapshots();
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.stripThumbnailsPending(), 30000);
    QCoreApplication::processEvents();
    QList<QPushButton *> all = cards(viewer);
    QCOMPARE(all.size(), 2);
    // Captures all by reference: after a rebuild, assigning the new cards to all is enough for
    // thumb() to read them. Leave that out and it would follow pointers to cards that may be gone.
    auto thumb = [&](int i) { return all[i]->findChild<QLabel *>(QStringLiteral("stageKfThumb"))->pixmap(); };

    // The picture covers the card, with rounded (transparent) corners.
    QPixmap first = thumb(0);
    // The size is taken without the device pixel ratio, so the check holds on any screen: at a
    // ratio of 2 the pixmap has 312x176 pixels and still measures 156x88 here.
    QCOMPARE(first.deviceIndependentSize().toSize(), QSize(156, 88));
    QVERIFY2(near(centreOf(first), QColor(240, 200, 0)), qPrintable(centreOf(first).name()));
    QCOMPARE(first.toImage().pixelColor(0, 0).alpha(), 0);
    // A file that is not a picture leaves the dark plate; the card is made.
    QPixmap second = thumb(1);
    // An exact comparison, unlike the one for the picture, since the plate's colour does not pass
    // through JPEG coding.
    QCOMPARE(centreOf(second), QColor(0x13, 0x14, 0x19));
    QCOMPARE(second.toImage().pixelColor(0, 0).alpha(), 0);

    // A rebuild shows the known thumbnail at once, without decoding again.
    viewer.reloadSnapshots();
    // Asked before any event is processed, so a decode started by the reload would still be
    // pending and fail here.
    QVERIFY(!viewer.stripThumbnailsPending());
    all = cards(viewer);
    QVERIFY(near(centreOf(thumb(0)), QColor(240, 200, 0)));

    // A picture rewritten in place is decoded anew, never shown stale.
    QImage repainted(640, 360, QImage::Format_RGB32);
    repainted.fill(QColor(20, 160, 220));
    // Writing to the path the viewer itself gives makes sure the file replaced is the one behind
    // card 0.
    const QString path = viewer.snapshotPathAt(0);
    QVERIFY(repainted.save(path, "JPEG", 95));
    QFile touched(path);
    // The file must be open for its time to be set. ReadWrite leaves the contents alone, while
    // WriteOnly by itself would truncate the new picture to nothing.
    QVERIFY(touched.open(QIODevice::ReadWrite));
    // Moves the time a minute ahead, so the old and the new picture cannot share a modification
    // time when the test runs faster than the file system's clock ticks.
    QVERIFY(touched.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
    touched.close();
    viewer.reloadSnapshots();
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.stripThumbnailsPending(), 30000);
    QCoreApplication::processEvents();
    all = cards(viewer);
    QVERIFY2(near(centreOf(thumb(0)), QColor(20, 160, 220)), qPrintable(centreOf(thumb(0)).name()));
}

void SessionViewerStripTest::highlightFollowsPlayback_data()
{
    QTest::addColumn<double>("position");
    QTest::addColumn<int>("active");
    // Snapshots at 1, 5 and 12 s; a card lights up 0.25 s before its time.
    QTest::newRow("before the first") << 0.0 << -1;
    // Together with the next row this brackets the switching point: the first card lights up from
    // 1 - 0.25 = 0.75 s, so 0.7 is still dark and 0.8 is lit.
    QTest::newRow("0.3 s before the first") << 0.7 << -1;
    QTest::newRow("0.2 s before the first") << 0.8 << 0;
    QTest::newRow("between") << 3.0 << 0;
    // The same bracket around the second card, which takes over at 5 - 0.25 = 4.75 s: at 4.7 the
    // first one still holds the highlight.
    QTest::newRow("0.3 s before the second") << 4.7 << 0;
    QTest::newRow("0.2 s before the second") << 4.8 << 1;
    QTest::newRow("after the last") << 14.0 << 2;
}

void SessionViewerStripTest::highlightFollowsPlayback()
{
    QFETCH(double, position);
    QFETCH(int, active);
    SessionViewer viewer;
    viewer.loadSession(take("three"));
    viewer.reloadSnapshots();
    QCOMPARE(cards(viewer).size(), 3);
    // From the far end, so a highlight that never moves back is caught.
    viewer.seekTo(14.0);
    // 14.0 lies past 12 - 0.25 = 11.75, so the last card is lit. Each row then has to move away
    // from it, except the last row, which stays.
    QCOMPARE(activeIndex(viewer), 2);
    viewer.seekTo(position);
    // The viewer's own answer and the state of the widgets are checked separately, so a highlight
    // that is tracked correctly but not drawn on the cards is caught too.
    QCOMPARE(viewer.activeCard(), active);
    QCOMPARE(activeIndex(viewer), active);
}

void SessionViewerStripTest::cardClickSeeksWithRunUp_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<int>("card");
    QTest::addColumn<double>("expected");
    // A click lands two seconds before the snapshot, but never before the start: 1 - 2 = -1
    // becomes 0.
    QTest::newRow("1 s goes to 0, not below") << "three" << 0 << 0.0;
    QTest::newRow("12 s goes to 10 s") << "three" << 2 << 10.0;
    QTest::newRow("5 s goes to 3 s") << "three" << 1 << 3.0;
    // 14.5 - 2 = 12.5: being near the end of the recording changes nothing about the run-up.
    QTest::newRow("14.5 s of 15 s goes to 12.5 s") << "late" << 0 << 12.5;
}

void SessionViewerStripTest::cardClickSeeksWithRunUp()
{
    QFETCH(QString, folder);
    QFETCH(int, card);
    QFETCH(double, expected);
    SessionViewer viewer;
    viewer.loadSession(take(folder));
    viewer.reloadSnapshots();
    // In a take with a recording a click only seeks. snapshotSessionCardSelectsWithoutSeeking()
    // covers the other case, where it sends this signal and leaves the position alone.
    QSignalSpy opened(&viewer, &SessionViewer::snapshotSelected);
    // No row expects 7.0, so a click that does nothing fails in all of them. Starting at 0 would
    // let the first row pass by accident.
    viewer.seekTo(7.0);
    cards(viewer).at(card)->click();
    QCOMPARE(viewer.playbackPosition(), expected);
    QCOMPARE(opened.size(), 0);
}

void SessionViewerStripTest::snapshotSessionCardSelectsWithoutSeeking()
{
    SessionViewer viewer;
    viewer.loadSession(take("snaps"));
    viewer.reloadSnapshots();
    QVERIFY(viewer.isSnapshotOnly());
    // The controller's side: a card's path comes back as a selection.
    connect(&viewer, &SessionViewer::snapshotSelected, &viewer,
            [&viewer](const QString &path) { viewer.setSelectedSnapshot(viewer.snapshotIndexForPath(path)); });
    // Connected after the lambda above. Both run directly inside click(), so by the time it
    // returns the signal is counted and the selection is made.
    QSignalSpy opened(&viewer, &SessionViewer::snapshotSelected);
    const QList<QPushButton *> all = cards(viewer);
    QCOMPARE(all.size(), 3);
    // The tip takes markup: the caption goes in converted, read as written.
    QTextDocument tip;
    tip.setHtml(all[1]->toolTip());
    QVERIFY2(tip.toPlainText().startsWith(QStringLiteral("Show snapshot 2 — ")), qPrintable(all[1]->toolTip()));
    QVERIFY(all[1]->accessibleName().endsWith(QStringLiteral(". Opens it in the main view.")));

    all[1]->click();
    QCOMPARE(opened.size(), 1);
    QCOMPARE(opened[0][0].toString(), viewer.snapshotPathAt(1));
    // The position is still where the load left it, so the click has not seeked.
    QCOMPARE(viewer.playbackPosition(), 0.0);
    QCOMPARE(viewer.selectedSnapshot(), 1);
    QCOMPARE(activeIndex(viewer), 1);

    // Playback never moves the highlight of a session without a recording,
    // and a rebuild of the strip (analysis starting) keeps the selection.
    viewer.seekTo(0);
    QCOMPARE(activeIndex(viewer), 1);
    // This rebuilds the strip with no reloadSnapshots() call. From here on all may point to
    // deleted cards, which is why cards() is asked again. The placeholders that analysis adds are
    // not cards, so the count stays at 3.
    viewer.setAnalysing(true);
    QCOMPARE(cards(viewer).size(), 3);
    QCOMPARE(activeIndex(viewer), 1);
}

void SessionViewerStripTest::pinHintShowsOnceAcrossARestart()
{
    const QString key = QStringLiteral("viewer/keyframeCoachmarkShown");
    // The key is what stops the hint from coming up again, so a value left by an earlier run would
    // make the test wait for nothing.
    QSettings().remove(key);
    {
        // The inner scope destroys this viewer before the next one is made, so only the settings
        // carry over, as they would across a restart.
        SessionViewer viewer;
        viewer.resize(900, 600);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        viewer.loadSession(take("three"));
        QVERIFY(viewer.isCompositeMounted());
        // Offered after the take has loaded, over the preview.
        QPointer<QLabel> hint;
        // The lookup is repeated until the label turns up. Because hint is a QPointer, it goes
        // back to null when the label is deleted, and the wait for the hint's end relies on that.
        QTRY_VERIFY_WITH_TIMEOUT(
            (hint = viewer.compositorHost()->findChild<QLabel *>(QStringLiteral("snapshotCoachmark"))), 30000);
        QCOMPARE(hint->text(), QStringLiteral("Click the frame to drop a snapshot here  ·  or press K"));
        QCOMPARE(hint->textFormat(), Qt::PlainText);
        QWidget *box = hint->parentWidget();
        // The hint lies over the very frame it asks the user to click, so mouse events have to
        // pass through it.
        QVERIFY(box->testAttribute(Qt::WA_TransparentForMouseEvents));
        // Centred with whole-number division: a box 401 wide in a host of 900 stands at 249.
        QCOMPARE(box->x(), (viewer.compositorHost()->width() - box->width()) / 2);
        QCOMPARE(box->y(), 24);
        // The key is set while the hint is still on screen, so closing the viewer before it fades
        // does not bring it back next time.
        QCOMPARE(QSettings().value(key).toBool(), true);
        // It goes by itself.
        QTRY_VERIFY_WITH_TIMEOUT(!hint, 30000);

        // A second take in the same run: no hint.
        viewer.loadSession(take("one"));
        // Asked for directly, so the test need not wait to find out whether the load would have
        // offered it.
        viewer.showKeyframeCoachmark();
        QVERIFY(!viewer.compositorHost()->findChild<QLabel *>(QStringLiteral("snapshotCoachmark")));
    }
    // A "restart": a new viewer with the same settings never shows it.
    SessionViewer again;
    again.resize(900, 600);
    again.show();
    QVERIFY(QTest::qWaitForWindowExposed(&again));
    again.loadSession(take("three"));
    again.showKeyframeCoachmark();
    QVERIFY(!again.findChild<QLabel *>(QStringLiteral("snapshotCoachmark")));
}

void SessionViewerStripTest::pinHintNeverInASnapshotSession()
{
    const QString key = QStringLiteral("viewer/keyframeCoachmarkShown");
    QSettings().remove(key);
    SessionViewer viewer;
    viewer.resize(900, 600);
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    viewer.loadSession(take("snaps"));
    QVERIFY(viewer.isSnapshotOnly());
    viewer.showKeyframeCoachmark();
    QVERIFY(!viewer.findChild<QLabel *>(QStringLiteral("snapshotCoachmark")));
    // Not showing the hint must not use it up: with the key unset, a later take with a recording
    // can still offer it.
    QVERIFY(!QSettings().contains(key));
}


void SessionViewerStripTest::writeUpCardStates_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("analysing");
    QTest::addColumn<bool>("whole");
    QTest::addColumn<bool>("busy");
    // Set in every scope, but shown only for the whole session: the "per snapshot" row passes
    // "kept" and expects the text to stay hidden.
    QTest::addColumn<QString>("recapText");
    // Index of the snapshot to select, or -1 to select none.
    QTest::addColumn<int>("selected");
    QTest::addColumn<QString>("pill");
    QTest::addColumn<bool>("scopeShown");
    QTest::addColumn<QString>("shownRecap");   // empty: the recap text is hidden
    QTest::addColumn<QString>("hint");         // empty: the hint is hidden
    // Covers both Copy recap and Regenerate, which come and go together. In each row it is the
    // opposite of generateShown, as Regenerate takes the place of the generate button once there
    // is a recap.
    QTest::addColumn<bool>("copyShown");
    QTest::addColumn<bool>("generateShown");
    QTest::addColumn<bool>("generateEnabled");
    QTest::addColumn<QString>("generateText");

    const QString none = QStringLiteral("No snapshots yet. Press K, use ◇ Snapshot in the timeline tools, or click the "
                                        "frame to save the moments worth writing about.");
    const QString recapGen = QStringLiteral("Generate recap · 1 token");
    const QString writeUpGen = QStringLiteral("Generate write-up · 1 token");
    // No snapshots.
    QTest::newRow("none") << "none" << false << false << false << "" << -1 << "None yet" << false << "" << none
                          << false << true << false << recapGen;
    QTest::newRow("none, analysing")
        << "none" << true << false << false << "" << -1 << "Analysing…" << false << ""
        << "Snapshots are still being found — the write-up tools light up with the first one." << false << true
        << false << recapGen;
    // This take has no recording, so the hint leaves out the timeline and the K key that the row
    // "none" mentions.
    QTest::newRow("none, no recording") << "snaps0" << false << false << false << "" << -1 << "None yet" << false
                                        << "" << "No snapshots in this session yet." << false << true << false
                                        << recapGen;
    // Whole session: generating, ready, no recap yet.
    QTest::newRow("whole, busy") << "three" << false << true << true << "" << -1 << "Generating…" << true << ""
                                 << "Writing a one-paragraph recap of the take…" << false << true << false
                                 << "Generating…";
    // The tags must come through as typed, inside curly quotes the card adds, so recap text is
    // never read as markup. The generate button is hidden in this row but still expected to be
    // enabled.
    QTest::newRow("whole, ready") << "three" << false << true << false << "Three <b>steps</b> done." << -1 << "Ready"
                                  << true << "\u201CThree <b>steps</b> done.\u201D" << "" << true << false << true
                                  << recapGen;
    QTest::newRow("whole, no recap")
        << "three" << false << true << false << "" << -1 << "None yet" << true << ""
        << "No recap yet — recap the whole session in one paragraph, with timecodes for its key moments." << false
        << true << true << recapGen;
    // Analysis still running changes the hint only; the generate button stays enabled, since three
    // snapshots are there already.
    QTest::newRow("whole, no recap, analysing")
        << "three" << true << true << false << "" << -1 << "None yet" << true << ""
        << "Snapshots are appearing below as analysis runs. Once it finishes, you can recap the whole session in "
           "one paragraph."
        << false << true << true << recapGen;
    // Per snapshot, with and without a selection, and drafting.
    QTest::newRow("per snapshot")
        << "three" << false << false << false << "kept" << -1 << "Per-snapshot" << true << ""
        << "Open a snapshot below, then let AI draft its write-up — or type your own context in the snapshot's "
           "write-up box."
        << false << true << true << writeUpGen;
    QTest::newRow("per snapshot, selected")
        << "three" << false << false << false << "" << 1 << "Per-snapshot" << true << ""
        << "AI will draft a write-up for the selected snapshot and drop it into its write-up box — edit it, or type "
           "your own."
        << false << true << true << writeUpGen;
    // Busy in this scope changes the pill to Drafting and disables the button but leaves its text,
    // while the busy whole-session row expects "Generating…" on the button as well.
    QTest::newRow("per snapshot, drafting")
        << "three" << false << false << true << "" << -1 << "Drafting…" << true << ""
        << "Open a snapshot below, then let AI draft its write-up — or type your own context in the snapshot's "
           "write-up box."
        << false << true << false << writeUpGen;
}

void SessionViewerStripTest::writeUpCardStates()
{
    QFETCH(QString, folder);
    QFETCH(bool, analysing);
    QFETCH(bool, whole);
    QFETCH(bool, busy);
    QFETCH(QString, recapText);
    QFETCH(int, selected);
    QFETCH(QString, pill);
    QFETCH(bool, scopeShown);
    QFETCH(QString, shownRecap);
    QFETCH(QString, hint);
    QFETCH(bool, copyShown);
    QFETCH(bool, generateShown);
    QFETCH(bool, generateEnabled);
    QFETCH(QString, generateText);

    SessionViewer viewer;
    viewer.loadSession(take(folder));
    if (analysing)
        viewer.setAnalysing(true);
    viewer.reloadSnapshots();
    if (selected >= 0)
        viewer.setSelectedSnapshot(selected);
    // Comes after the selection because selecting a snapshot switches the scope back to per
    // snapshot. The other way round, a row with both a selection and the whole scope would lose
    // the scope.
    viewer.setRecapWholeSession(whole);
    viewer.setRecapText(recapText);
    viewer.setRecapBusy(busy);

    QFrame *card = viewer.recapCard();
    QVERIFY(card);
    QCOMPARE(labelText(card, "stageRecapStatus"), pill);
    // As the viewer is never shown here, isHidden() is what tells a row the card has hidden from
    // one that is just not on screen.
    QCOMPARE(!card->findChild<QFrame *>(QStringLiteral("stageAiScopeRow"))->isHidden(), scopeShown);
    QCOMPARE(!card->findChild<QFrame *>(QStringLiteral("stageAiScopeInset"))->isHidden(), scopeShown);
    auto *scroll = card->findChild<QScrollArea *>(QStringLiteral("stageRecapScroll"));
    QCOMPARE(!scroll->isHidden(), !shownRecap.isEmpty());
    auto *text = card->findChild<QLabel *>(QStringLiteral("stageRecapText"));
    if (!shownRecap.isEmpty()) {
        QCOMPARE(text->text(), shownRecap);
        QCOMPARE(text->textFormat(), Qt::PlainText);
    }
    auto *hintLabel = card->findChild<QLabel *>(QStringLiteral("stageRecapHint"));
    QCOMPARE(!hintLabel->isHidden(), !hint.isEmpty());
    if (!hint.isEmpty())
        QCOMPARE(hintLabel->text(), hint);
    QPushButton *copy = nullptr;
    QPushButton *regenerate = nullptr;
    // The link buttons share one object name, so they can only be told apart by their text. One
    // that is renamed stays null and fails the check after the loop.
    for (QPushButton *b : card->findChildren<QPushButton *>(QStringLiteral("stageLinkBtn"))) {
        if (b->text() == QStringLiteral("Copy recap"))
            copy = b;
        else if (b->text() == QStringLiteral("Regenerate · 1 token"))
            regenerate = b;
    }
    QVERIFY(copy && regenerate);
    QCOMPARE(!copy->isHidden(), copyShown);
    QCOMPARE(!regenerate->isHidden(), copyShown);
    QPushButton *generate = button(card, "stageRecapGenerate");
    QCOMPARE(!generate->isHidden(), generateShown);
    QCOMPARE(generate->isEnabled(), generateEnabled);
    QCOMPARE(generate->text(), generateText);
    if (folder == QLatin1String("none") || folder == QLatin1String("snaps0"))
        QCOMPARE(generate->toolTip(), QStringLiteral("Capture a snapshot first"));
}

void SessionViewerStripTest::scopeTogglesAndSnapshotNames()
{
    SessionViewer viewer;
    viewer.loadSession(take("four"));
    viewer.reloadSnapshots();
    QFrame *card = viewer.recapCard();
    QPushButton *per = button(card, "stageAiScopePerSnapshot");
    QPushButton *whole = button(card, "stageAiScopeWholeSession");
    // These pointers are used to the end of the test, across the load of another take: the card
    // and its buttons are kept and updated, not made anew.
    QVERIFY(per && whole);
    // Per snapshot at first.
    QVERIFY(!viewer.recapWholeSession());
    QVERIFY(per->isChecked() && !whole->isChecked());
    QCOMPARE(labelText(card, "stageAiScopeTitle"), QStringLiteral("Context for this snapshot"));
    QCOMPARE(whole->toolTip(), QStringLiteral("Recap the whole session"));

    whole->click();
    QVERIFY(viewer.recapWholeSession());
    QVERIFY(whole->isChecked() && !per->isChecked());
    // The title counts the snapshots of the take, here the four of "four".
    QCOMPARE(labelText(card, "stageAiScopeTitle"), QStringLiteral("Recap across 4 snapshots"));
    QCOMPARE(labelText(card, "stageAiScopeNote"),
             QStringLiteral("AI reads every snapshot in this session to write the recap."));
    QCOMPARE(labelText(card, "stageRecapStatus"), QStringLiteral("None yet"));

    // Selecting a snapshot ends the whole-session scope and names it: a pin
    // without a title by its number, another item by its place.
    viewer.setSelectedSnapshot(1);
    QVERIFY(!viewer.recapWholeSession());
    QVERIFY(per->isChecked());
    QCOMPARE(labelText(card, "stageAiScopeTitle"), QStringLiteral("Context for Pin 3"));
    QCOMPARE(labelText(card, "stageAiScopeNote"), QStringLiteral("AI reads this snapshot's screenshot and your write-up."));
    // Index 3 is not a pin and has no title, so it is named by its place, counted from 1.
    viewer.setSelectedSnapshot(3);
    QCOMPARE(labelText(card, "stageAiScopeTitle"), QStringLiteral("Context for Snapshot 4"));
    // A title wins, shown as written.
    viewer.recap()->setTitle(viewer.snapshotPathAt(3), QStringLiteral("<i>Login</i> screen"));
    // The title was set on the recap object and not through the viewer, so the strip is reloaded
    // before the name is read again.
    viewer.reloadSnapshots();
    viewer.setSelectedSnapshot(3);
    QCOMPARE(labelText(card, "stageAiScopeTitle"), QStringLiteral("Context for <i>Login</i> screen"));
    QCOMPARE(card->findChild<QLabel *>(QStringLiteral("stageAiScopeTitle"))->textFormat(), Qt::PlainText);

    per->click();
    QVERIFY(!viewer.recapWholeSession());

    // Report names the feature.
    QSignalSpy report(&viewer, &SessionViewer::aiReportRequested);
    // Clicks by text, as the link buttons share their object name. The count of 1 below also fails
    // if there is no Report button at all.
    for (QPushButton *b : card->findChildren<QPushButton *>(QStringLiteral("stageLinkBtn")))
        if (b->text() == QStringLiteral("Report"))
            b->click();
    QCOMPARE(report.size(), 1);
    QCOMPARE(report[0][0].toString(), QStringLiteral("Session summary"));

    // One snapshot: the whole-session toggle is off and a scope left from
    // before falls back to per snapshot.
    whole->click();
    // Puts the whole-session scope on first, so the load of a single-snapshot take has something
    // to fall back from.
    QVERIFY(viewer.recapWholeSession());
    viewer.loadSession(take("one"));
    viewer.reloadSnapshots();
    QVERIFY(!whole->isEnabled());
    QCOMPARE(whole->toolTip(), QStringLiteral("Needs two or more snapshots"));
    QVERIFY(!viewer.recapWholeSession());
    QVERIFY(per->isChecked());
    QCOMPARE(labelText(card, "stageRecapStatus"), QStringLiteral("Per-snapshot"));
    // The setter keeps the same rule as the button: with a single snapshot the request is ignored.
    viewer.setRecapWholeSession(true);
    QVERIFY(!viewer.recapWholeSession());
}

void SessionViewerStripTest::cardLivesInTheInspectorDrawerAndCopiesTheRecap()
{
    SessionViewer viewer;
    viewer.resize(1200, 800);
    viewer.loadSession(take("three"));
    viewer.reloadSnapshots();
    stage::StageControlPanel *panel = viewer.inspector();
    QVERIFY(panel && panel->directorDrawer());
    QFrame *card = viewer.recapCard();
    QCOMPARE(card->parentWidget(), panel->directorDrawer()->guideSlot());
    // Being a child of the slot is not enough: a widget outside the layout would get no place or
    // size from it.
    QVERIFY(panel->directorDrawer()->guideSlot()->layout()->indexOf(card) >= 0);

    // Copy recap is offered only for the whole session with a text set, so both calls are needed
    // before the click.
    viewer.setRecapWholeSession(true);
    viewer.setRecapText(QStringLiteral("A recap."));
    // Emptied first, so text left on the clipboard cannot make the last check pass.
    QApplication::clipboard()->clear();
    for (QPushButton *b : card->findChildren<QPushButton *>(QStringLiteral("stageLinkBtn")))
        if (b->text() == QStringLiteral("Copy recap"))
            b->click();
    // The recap is copied as it was set, without the curly quotes the card puts around it on
    // screen.
    QCOMPARE(QApplication::clipboard()->text(), QStringLiteral("A recap."));
}

// The class is complete from its declaration, so it can be named here although its last slot is
// defined below.
VELMARINTH_TEST_MAIN(SessionViewerStripTest)
void SessionViewerStripTest::wrappedLabelsFollowTheirWidth()
{
    // The card's word-wrapped labels ask for the height their text needs at
    // the width they have now: narrowed after the text was set, a label
    // that kept its old height would cut its last lines off.
    SessionViewer viewer;
    viewer.loadSession(take("four"));
    viewer.reloadSnapshots();
    QFrame *card = viewer.recapCard();
    QVERIFY(card);
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    // Takes the card out of the drawer, so this host alone sets its width. host now owns it and,
    // declared after viewer, is destroyed first, along with the card.
    card->setParent(&host);
    layout->addWidget(card);
    // The stretch takes up the spare height, so the card is not pulled taller than its contents
    // ask for.
    layout->addStretch();
    host.resize(640, 900);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    // Switches the note to its whole-session text while the card is wide, so its first height is
    // worked out for the wide layout.
    button(card, "stageAiScopeWholeSession")->click();
    auto *note = card->findChild<QLabel *>(QStringLiteral("stageAiScopeNote"));
    QVERIFY(note && note->wordWrap() && note->isVisible());
    // True when the label's minimum height is just what its text needs at its present width. This
    // is tried repeatedly below, as the label may adjust in a later turn of the event loop.
    const auto fitted = [note] { return note->minimumHeight() == note->heightForWidth(note->width()); };
    QTRY_VERIFY(fitted());
    // A height, despite its name: what the note needs while the card is wide.
    const int wide = note->minimumHeight();

    // As narrow as the card's other rows allow.
    const int wideWidth = note->width();
    // The layout's minimum width is as far as the host can shrink without squeezing the card's
    // other rows.
    host.resize(layout->minimumSize().width(), 900);
    QTRY_VERIFY(note->width() < wideWidth);
    QTRY_VERIFY(fitted());
    // At the narrow width the text has to wrap onto more lines. If it still fitted on the same
    // number, the test would prove nothing about the height following the width.
    QVERIFY2(note->minimumHeight() > wide, qPrintable(QStringLiteral("%1 at %2 px, %3 wide").arg(note->minimumHeight()).arg(note->width()).arg(wide)));
    QVERIFY(note->height() >= note->minimumHeight());

    // Widened again, it gives the room back (a label never answers less
    // than its minimum, so the narrow height must not stick).
    host.resize(640, 900);
    QTRY_COMPARE(note->width(), wideWidth);
    QTRY_VERIFY(fitted());
    // fitted() alone cannot see a height that stuck: with the narrow minimum still set,
    // heightForWidth() would answer with that same minimum and the two would agree. Only the
    // comparison with the first wide height shows that it was given back.
    QCOMPARE(note->minimumHeight(), wide);
}

#include "tst_session_viewer_strip.moc"
