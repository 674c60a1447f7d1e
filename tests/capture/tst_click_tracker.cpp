// The click tracker: how much of the picture a click changed, when that
// promotes the click to a snapshot, the text read around the click (through
// a stand-in engine, since the real one has no backend), and a tracker that
// goes away while a check is pending. Also the text engine itself.

#include "ai/ocr/OCREngine.h"
#include "media/FrameCapture.h"
#include "recording/capture/ClickTracker.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>
#include <QSignalSpy>

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// Exactly what the click tracker calls on the snapshot tracker.
class SnapshotTrackerDouble : public QObject, public media::ClickPromotionTarget {
    Q_OBJECT
    Q_INTERFACES(velmarinth::media::ClickPromotionTarget)
public:
    struct Call {
        QImage frame;
        QPoint point;
        QString target;
    };
    QList<Call> calls;

public slots:
    void onClickPromoted(const QImage &frame, const QPoint &clickPosition, const QString &clickTarget) override
    {
        calls.append({frame, clickPosition, clickTarget});
    }
};

// An engine that reads whatever it is told and remembers what it was shown.
class StandInEngine : public ai::OCREngine {
public:
    QString text;
    QList<QSize> shown;
    bool isAvailable() const override { return true; }
    QString extractText(const QImage &image) override
    {
        shown.append(image.size());
        return text;
    }
};

// 1024 x 1024 grey: steps of 32, so 1024 samples on a grid of 32 x 32.
QImage grey(const QSize &size = QSize(1024, 1024))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(100, 100, 100));
    return image;
}

// `count` grid samples changed by `delta` in the green channel.
QImage withChangedSamples(int count, int delta)
{
    QImage image = grey();
    for (int i = 0; i < count; ++i)
        image.setPixel((i % 32) * 32, (i / 32) * 32, qRgb(100, 100 + delta, 100));
    return image;
}

} // namespace

class TstClickTracker : public QObject {
    Q_OBJECT

private slots:
    void changedFraction_data();
    void changedFraction();
    void promotesOnlyVisibleChanges_data();
    void promotesOnlyVisibleChanges();
    void clickWithoutPictureDoesNothing();
    void targetTextIsClippedTrimmedAndShort_data();
    void targetTextIsClippedTrimmedAndShort();
    void targetTextNeedsAnAvailableEngine();
    void destroyedTrackerCancelsItsCheck();
    void refusesATrackerWithoutTheSlot();
    void ocrEngineHasNoBackend();
};

void TstClickTracker::changedFraction_data()
{
    QTest::addColumn<QImage>("before");
    QTest::addColumn<QImage>("after");
    QTest::addColumn<double>("fraction");
    QTest::newRow("unchanged") << grey() << grey() << 0.0;
    QTest::newRow("one sample of 1024") << grey() << withChangedSamples(1, 40) << 1.0 / 1024;
    QTest::newRow("six samples") << grey() << withChangedSamples(6, 40) << 6.0 / 1024;
    QTest::newRow("channel delta 8 does not count") << grey() << withChangedSamples(1, 8) << 0.0;
    QTest::newRow("channel delta 9 counts") << grey() << withChangedSamples(1, 9) << 1.0 / 1024;
    QTest::newRow("negative delta 9 counts") << grey() << withChangedSamples(1, -9) << 1.0 / 1024;
    QTest::newRow("between samples unseen") << grey() << [] {
        QImage i = grey();
        i.setPixel(5, 5, qRgb(255, 0, 0));
        return i;
    }() << 0.0;
    QTest::newRow("alpha ignored") << grey() << [] {
        QImage i = grey().convertToFormat(QImage::Format_ARGB32);
        i.setPixel(0, 0, qRgba(100, 100, 100, 0));
        return i;
    }() << 0.0;
    QTest::newRow("size change (rotation)") << grey() << grey(QSize(1024, 768)) << 1.0;
    QTest::newRow("null picture") << grey() << QImage() << 1.0;
    // 20 x 10: steps of 1, every pixel is a sample.
    QTest::newRow("small picture") << grey(QSize(20, 10)) << [] {
        QImage i = grey(QSize(20, 10));
        i.setPixel(19, 9, qRgb(0, 0, 0));
        return i;
    }() << 1.0 / 200;
}

void TstClickTracker::changedFraction()
{
    QFETCH(QImage, before);
    QFETCH(QImage, after);
    QFETCH(double, fraction);
    QCOMPARE(ClickTracker::changedFraction(before, after), fraction);
}

void TstClickTracker::promotesOnlyVisibleChanges_data()
{
    QTest::addColumn<QImage>("after");
    QTest::addColumn<bool>("promoted");
    QTest::newRow("no change") << grey() << false;
    QTest::newRow("1/1024 changed") << withChangedSamples(1, 40) << false;
    QTest::newRow("6/1024 changed") << withChangedSamples(6, 40) << true;
    QTest::newRow("rotated") << grey(QSize(1024, 768)) << true;
}

void TstClickTracker::promotesOnlyVisibleChanges()
{
    QFETCH(QImage, after);
    QFETCH(bool, promoted);
    media::FrameCapture frames;
    SnapshotTrackerDouble snapshots;
    ai::OCREngine engine; // no backend: empty target text, still promoted
    ClickTracker tracker;
    tracker.setFrameCapture(&frames);
    QVERIFY(tracker.setSnapshotTracker(&snapshots));
    tracker.setOcrEngine(&engine);
    LogCapture log;

    frames.updateFrame(grey());
    QElapsedTimer sinceClick;
    sinceClick.start();
    tracker.onClickRecorded(QPoint(500, 400));
    frames.updateFrame(after); // the screen answers the click
    spin(250);
    // The check waits half a second (judged only when this thread got back
    // before then: a busy machine can hold it past that).
    if (sinceClick.elapsed() < 450)
        QVERIFY(snapshots.calls.isEmpty());
    QVERIFY(spinUntil([&] { return !snapshots.calls.isEmpty() || log.count(QStringLiteral("click at")) > 0; }, 5000));
    spin(50);
    if (promoted) {
        QCOMPARE(snapshots.calls.size(), 1);
        QCOMPARE(snapshots.calls.first().frame, after);
        QCOMPARE(snapshots.calls.first().point, QPoint(500, 400));
        QCOMPARE(snapshots.calls.first().target, QString());
        QCOMPARE(log.count(QStringLiteral("→ promoting")), 1);
    } else {
        QVERIFY(snapshots.calls.isEmpty());
        QCOMPARE(log.count(QStringLiteral("below threshold; not promoted")), 1);
    }
}

void TstClickTracker::clickWithoutPictureDoesNothing()
{
    media::FrameCapture frames;
    SnapshotTrackerDouble snapshots;
    ClickTracker tracker;
    tracker.setFrameCapture(&frames);
    tracker.setSnapshotTracker(&snapshots);
    LogCapture log;
    tracker.onClickRecorded(QPoint(10, 10));
    frames.updateFrame(grey(QSize(64, 64))); // arrives only after the click
    spin(800);
    QVERIFY(snapshots.calls.isEmpty());
    QCOMPARE(log.count(QStringLiteral("click at")), 0); // nothing was scheduled

    // Without a snapshot tracker there is nothing to promote to.
    ClickTracker lonely;
    lonely.setFrameCapture(&frames);
    lonely.onClickRecorded(QPoint(10, 10));
    spin(700);
    QCOMPARE(log.count(QStringLiteral("click at")), 0);
}

void TstClickTracker::targetTextIsClippedTrimmedAndShort_data()
{
    QTest::addColumn<QPoint>("click");
    QTest::addColumn<QString>("recognised");
    QTest::addColumn<QSize>("crop");
    QTest::addColumn<QString>("target");
    // The picture is 400 x 300.
    QTest::newRow("middle") << QPoint(200, 150) << QStringLiteral("Send") << QSize(240, 240) << QStringLiteral("Send");
    QTest::newRow("near the top left") << QPoint(50, 30) << QStringLiteral("  Settings \n")
                                       << QSize(170, 150) << QStringLiteral("Settings");
    QTest::newRow("near the bottom right") << QPoint(390, 290) << QStringLiteral("Done\nCancel")
                                           << QSize(130, 130) << QStringLiteral("Done");
    // px - 120 = 1: not below 1, so the square starts at 1.
    QTest::newRow("edge case x0 = 1") << QPoint(121, 150) << QStringLiteral("A") << QSize(240, 240) << QStringLiteral("A");
    QTest::newRow("long text") << QPoint(200, 150) << QString(100, QLatin1Char('x')) << QSize(240, 240)
                               << QString(60, QLatin1Char('x'));
}

void TstClickTracker::targetTextIsClippedTrimmedAndShort()
{
    QFETCH(QPoint, click);
    QFETCH(QString, recognised);
    QFETCH(QSize, crop);
    QFETCH(QString, target);
    StandInEngine engine;
    engine.text = recognised;
    ClickTracker tracker;
    tracker.setOcrEngine(&engine);
    QCOMPARE(tracker.targetText(grey(QSize(400, 300)), click), target);
    QCOMPARE(engine.shown, QList<QSize>{crop});
    QCOMPARE(ClickTracker::textCrop(QPoint(121, 150), QSize(400, 300)).left(), 1);
    QCOMPARE(ClickTracker::textCrop(QPoint(600, 150), QSize(400, 300)), QRect()); // off the picture
}

void TstClickTracker::targetTextNeedsAnAvailableEngine()
{
    ClickTracker tracker;
    QCOMPARE(tracker.targetText(grey(), QPoint(10, 10)), QString()); // no engine
    ai::OCREngine unavailable;
    tracker.setOcrEngine(&unavailable);
    QCOMPARE(tracker.targetText(grey(), QPoint(10, 10)), QString());
    StandInEngine engine;
    engine.text = QStringLiteral("text");
    tracker.setOcrEngine(&engine);
    QCOMPARE(tracker.targetText(QImage(), QPoint(10, 10)), QString()); // no picture
    QVERIFY(engine.shown.isEmpty());

    // A promoted click carries the text of the picture after the click.
    media::FrameCapture frames;
    SnapshotTrackerDouble snapshots;
    tracker.setFrameCapture(&frames);
    tracker.setSnapshotTracker(&snapshots);
    frames.updateFrame(grey());
    tracker.onClickRecorded(QPoint(600, 600));
    frames.updateFrame(grey(QSize(1024, 768)));
    QVERIFY(spinUntil([&] { return !snapshots.calls.isEmpty(); }, 5000));
    QCOMPARE(snapshots.calls.first().target, QStringLiteral("text"));
    QCOMPARE(engine.shown, QList<QSize>{QSize(240, 240)});
}

void TstClickTracker::destroyedTrackerCancelsItsCheck()
{
    media::FrameCapture frames;
    SnapshotTrackerDouble snapshots;
    auto *tracker = new ClickTracker;
    tracker->setFrameCapture(&frames);
    tracker->setSnapshotTracker(&snapshots);
    LogCapture log;
    frames.updateFrame(grey());
    tracker->onClickRecorded(QPoint(5, 5));
    frames.updateFrame(grey(QSize(1024, 768))); // a change that would be promoted
    // Gone before the event loop ran once, so inside the delay however
    // slowly this machine runs (even one pass of the loop could come after
    // the delay under a sanitizer on a busy machine and run the check).
    delete tracker;
    spin(800);
    QVERIFY(snapshots.calls.isEmpty());
    QCOMPARE(log.count(QStringLiteral("click at")), 0);
}

void TstClickTracker::refusesATrackerWithoutTheSlot()
{
    ClickTracker tracker;
    QObject notATracker;
    LogCapture log;
    QVERIFY(!tracker.setSnapshotTracker(&notATracker));
    QCOMPARE(log.count(QStringLiteral("has no slot onClickPromoted")), 1);
    QVERIFY(tracker.setSnapshotTracker(nullptr));
}

void TstClickTracker::ocrEngineHasNoBackend()
{
    LogCapture log;
    ai::OCREngine engine;
    QCOMPARE(log.count(QStringLiteral("No OCR backend available")), 1);
    QSignalSpy extracted(&engine, &ai::OCREngine::textExtracted);
    QSignalSpy failed(&engine, &ai::OCREngine::error);
    QVERIFY(!engine.isAvailable());
    QCOMPARE(engine.extractText(grey()), QString());
    QCOMPARE(engine.extractText(QImage()), QString());
    QVERIFY(!engine.isAvailable());
    QCOMPARE(extracted.count() + failed.count(), 0);
}

VELMARINTH_TEST_MAIN(TstClickTracker)
#include "tst_click_tracker.moc"
