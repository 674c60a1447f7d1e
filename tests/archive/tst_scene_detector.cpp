// The scene detector: the grey-level similarity and the timing of its
// reports, driven by a hand-moved clock (no test sleeps).

#include "recording/archive/SceneDetector.h"
#include "tests/archive/ArchiveTestSupport.h"
#include "tests/support/TestMain.h"

#include <QSignalSpy>
#include <QTest>

using namespace velmarinth;
using namespace velmarinth::recording;
using velmarinth::test::ManualClock;

class SceneDetectorTest : public QObject {
    Q_OBJECT
private slots:
    void similarity_data();
    void similarity();
    void onlyEveryFifthOfASecondIsAnalysed();
    void motionReportsAtMostOnceASecond();
    void stillScreenReportsOneDwell();
    void resetKeepsOnlyAReference();
};

void SceneDetectorTest::similarity_data()
{
    QTest::addColumn<QImage>("a");
    QTest::addColumn<QImage>("b");
    QTest::addColumn<double>("low");
    QTest::addColumn<double>("high");

    const QImage picture = test::detailed(7);
    QTest::newRow("identical detailed") << picture << picture.copy() << 0.9999 << 1.0;
    QTest::newRow("identical flat") << test::flat(40) << test::flat(40) << 1.0 << 1.0;
    // Flat pictures compare by level: 1 - 4 * 10 / 255, below the threshold.
    QTest::newRow("flat 10 vs 20") << test::flat(10) << test::flat(20) << 0.8431 << 0.8432;
    QTest::newRow("flat 0 vs 255 (clamped)") << test::flat(0) << test::flat(255) << 0.0 << 0.0;
    QTest::newRow("negative") << picture << test::negative(picture) << 0.0 << 0.0;
    QTest::newRow("other picture") << picture << test::detailed(8) << 0.0 << 0.2;
    // The aspect ratio is ignored: the same content at another size.
    QTest::newRow("resized") << picture << picture.scaled(picture.size() * 2) << 0.97 << 1.0;
    QTest::newRow("null first") << QImage() << picture << 0.0 << 0.0;
    QTest::newRow("null second") << picture << QImage() << 0.0 << 0.0;
}

void SceneDetectorTest::similarity()
{
    QFETCH(QImage, a);
    QFETCH(QImage, b);
    QFETCH(double, low);
    QFETCH(double, high);
    const double s = SceneDetector::similarity(a, b);
    QVERIFY2(s >= low && s <= high, qPrintable(QString::number(s, 'f', 6)));
    // The order of the two does not matter, nor does comparing reduced copies.
    QCOMPARE(SceneDetector::similarity(b, a), float(s));
    if (!a.isNull() && !b.isNull())
        QCOMPARE(SceneDetector::similarityOfReduced(SceneDetector::reduced(a), SceneDetector::reduced(b)), float(s));
}

void SceneDetectorTest::onlyEveryFifthOfASecondIsAnalysed()
{
    ManualClock clock;
    SceneDetector detector;
    detector.setClock(clock.function());
    QSignalSpy scenes(&detector, &SceneDetector::sceneChanged);

    // Frames 0.1 s apart. The odd ones differ from the even ones, so
    // analysing an odd frame would report a change: only every second frame
    // may be analysed, whether or not the caller asks wantsFrame first.
    QList<bool> wanted;
    for (int i = 0; i <= 40; ++i) {
        clock.set(5000 + i * 100);
        wanted << detector.wantsFrame();
        detector.processFrame(i % 2 ? test::detailed(1) : test::detailed(2));
    }
    QCOMPARE(detector.framesSeen(), 41);
    QCOMPARE(scenes.count(), 0);
    QList<bool> expected;
    for (int i = 0; i <= 40; ++i)
        expected << (i % 2 == 0);
    QCOMPARE(wanted, expected);

    // Same pictures, but now even frames change: every analysis sees it.
    SceneDetector second;
    second.setClock(clock.function());
    QSignalSpy changes(&second, &SceneDetector::sceneChanged);
    for (int i = 0; i <= 40; ++i) {
        clock.set(100000 + i * 100);
        second.processFrame(test::detailed(i % 4 < 2 ? 1 : 2)); // analysed frames alternate
    }
    QVERIFY(changes.count() >= 3);
}

void SceneDetectorTest::motionReportsAtMostOnceASecond()
{
    ManualClock clock;
    SceneDetector detector;
    detector.setClock(clock.function());
    QList<qint64> reports;
    QList<double> similarities;
    connect(&detector, &SceneDetector::sceneChanged, this, [&](const QImage &frame, double s) {
        QVERIFY(!frame.isNull());
        reports << *clock.now;
        similarities << s;
    });
    QSignalSpy dwells(&detector, &SceneDetector::dwellDetected);

    // A new picture at every analysis for 6 s.
    for (int i = 0; i <= 30; ++i) {
        clock.set(i * 200);
        QVERIFY(detector.wantsFrame());
        detector.processFrame(test::detailed(100 + i));
    }
    // Changes in the first second after the start are absorbed; then one
    // report a second.
    QCOMPARE(reports, (QList<qint64> {1000, 2000, 3000, 4000, 5000, 6000}));
    for (double s : similarities)
        QVERIFY(s < 0.85);
    QCOMPARE(detector.scenesReported(), 6);
    QCOMPARE(dwells.count(), 0);
}

void SceneDetectorTest::stillScreenReportsOneDwell()
{
    ManualClock clock;
    SceneDetector detector;
    detector.setClock(clock.function());
    QList<qint64> scenes;
    QList<qint64> dwells;
    connect(&detector, &SceneDetector::sceneChanged, this, [&] { scenes << *clock.now; });
    connect(&detector, &SceneDetector::dwellDetected, this, [&] { dwells << *clock.now; });

    const auto feed = [&](qint64 from, qint64 to, const QImage &picture) {
        for (qint64 t = from; t < to; t += 100) {
            clock.set(t);
            if (detector.wantsFrame())
                detector.processFrame(picture);
        }
    };
    feed(0, 2000, test::detailed(1));   // reference at 0.2 s, still since
    feed(2000, 9000, test::detailed(2)); // a cut at 2.0 s, then still
    feed(9000, 16000, test::detailed(3)); // another cut at 9.0 s
    QCOMPARE(scenes, (QList<qint64> {2000, 9000}));
    // Each dwell comes 3 s after the last change, once per still stretch
    // (the first stretch, 1.8 s long, has none).
    QCOMPARE(dwells, (QList<qint64> {5000, 12000}));
    QCOMPARE(detector.dwellsReported(), 2);
}

void SceneDetectorTest::resetKeepsOnlyAReference()
{
    ManualClock clock;
    SceneDetector detector;
    detector.setClock(clock.function());
    QSignalSpy scenes(&detector, &SceneDetector::sceneChanged);
    for (int i = 0; i < 10; ++i) {
        clock.set(i * 500);
        detector.processFrame(test::detailed(i));
    }
    const int reported = detector.scenesReported();
    QVERIFY(reported > 0);
    QCOMPARE(scenes.count(), reported);

    detector.reset();
    QVERIFY(detector.wantsFrame());
    // After the reset: the clock restarts with the next frame, the first
    // analysed frame only becomes the reference, and the first second
    // reports nothing whatever changes.
    for (int i = 0; i < 5; ++i) {
        clock.set(10000 + i * 200);
        detector.processFrame(test::detailed(50 + i));
    }
    QCOMPARE(scenes.count(), reported);
    clock.set(11000);
    detector.processFrame(test::detailed(99));
    QCOMPARE(scenes.count(), reported + 1);
    // The counters only count.
    QCOMPARE(detector.scenesReported(), reported + 1);
    QCOMPARE(detector.framesSeen(), 16);
}

VELMARINTH_TEST_MAIN(SceneDetectorTest)
#include "tst_scene_detector.moc"
