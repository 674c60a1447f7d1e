// Eight threads query one shared composite at once, as the preview and the
// export's paint workers do; every answer equals the one a single thread gets
// from a fresh composite. Built with -DVELMARINTH_SANITIZE=thread this also
// checks the composite and the pause ledger for data races.

#include "recording/edit/AnnotationOverlay.h"
#include "recording/edit/PauseLedger.h"
#include "tests/edit/CompositeFixtures.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestMain.h"

#include <QRandomGenerator>

#include <atomic>
#include <thread>
#include <vector>

using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// Qt's raster engine hands parts of a fill to its own worker pool and
// synchronises with it through primitives that this build of Qt does not
// report to ThreadSanitizer, so under the sanitizer every paint is reported
// against Qt itself. There the threads ask every query but leave the
// rasterising out; the ordinary build paints on all eight threads.
constexpr bool kPaintOverlays = !velmarinth::test::kThreadSanitizer;

// One field per query, so that two runs of ask() can be compared as values. A field that ask()
// leaves alone, such as overlayChecksum when nothing is painted, keeps its default on both sides
// and compares equal.
struct Answer {
    QPointF cursor;
    bool visible = false;
    ClickEffect click;
    double zoom = 1.0;
    RectN zoomRect;
    QPointF mapped;
    int blurs = 0;
    CaptionLayout caption;
    RectN camera;
    double cameraVisible = 0.0;
    int cameraTrack = -1;
    RectN iphone;
    double iphoneVisible = 0.0;
    QString overlayKey;
    qint64 overlayChecksum = 0;

    // Plain doubles must match exactly, because both sides do the same arithmetic on the same
    // input; the QPointF members use Qt's own fuzzy comparison. The fields are listed by hand, so
    // a field added to Answer goes unchecked until it is added here too.
    bool operator==(const Answer &o) const
    {
        return cursor == o.cursor && visible == o.visible && click.active == o.click.active
            && click.progress == o.click.progress && zoom == o.zoom && zoomRect == o.zoomRect && mapped == o.mapped
            && blurs == o.blurs && caption.active == o.caption.active && caption.lines == o.caption.lines
            && caption.x == o.caption.x && caption.y == o.caption.y && caption.alpha == o.caption.alpha
            && camera == o.camera && cameraVisible == o.cameraVisible && cameraTrack == o.cameraTrack
            && iphone == o.iphone && iphoneVisible == o.iphoneVisible && overlayKey == o.overlayKey
            && overlayChecksum == o.overlayChecksum;
    }
};

// Folds the pixels in reading order, so swapped pixels change the sum: a then b gives 31a + b, b
// then a gives 31b + a. A null image gives -1, which no painted image can give.
qint64 checksum(const QImage &image)
{
    if (image.isNull())
        return -1;
    quint64 sum = 0; // wraps by design
    for (int y = 0; y < image.height(); ++y) {
        // Reading a line as QRgb needs an image with 32 bits per pixel. Going line by line through
        // constScanLine keeps any padding at the end of a line out of the sum.
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            sum = sum * 31 + line[x];
    }
    // Clearing the top bit keeps the result at 0 or above, apart from the -1 of a null image.
    return qint64(sum & 0x7fffffffffffffffULL);
}

// Puts the same questions in the same order to whichever composite it gets, so the expected and
// the concurrent answers differ only if the composite does.
Answer ask(const SmartComposite &c, double t, bool paint)
{
    Answer a;
    a.cursor = c.cursorPositionAt(t);
    a.visible = c.cursorVisibleAt(t);
    a.click = c.clickEffectAt(t);
    a.zoom = c.zoomLevelAt(t);
    a.zoomRect = c.zoomRectAt(t);
    a.mapped = c.mapFromOutput(t, 0.3, 0.6);
    // Only the number of blurs is compared, not their rectangles.
    a.blurs = int(c.blursAt(t).size());
    a.caption = c.captionLayoutAt(t, 42);
    a.camera = c.cameraStateAt(t);
    a.cameraVisible = c.cameraHiddenAt(t);
    a.cameraTrack = c.cameraTrackIndexAt(t);
    a.iphone = c.iphoneStateAt(t);
    a.iphoneVisible = c.iphoneHiddenAt(t);
    a.overlayKey = annotationOverlayKey(c, t);
    if (paint && kPaintOverlays)
        a.overlayChecksum = checksum(renderAnnotationOverlay(c, t, QSize(192, 108)));
    return a;
}

// The items overlap in time so that one query meets several of them: at 2.5 s the first zoom, the
// blur, the caption, the first webcam file, the hidden iPhone span and the annotation are all in
// range.
SmartProject busyProject()
{
    SmartProject p = smartProject();
    p.zoom.segments = {zoomSegment(1000, 4000, 2.0, 0.3, 0.6), zoomSegment(6000, 9000, 3.0, 0.8, 0.2)};
    p.background.enabled = true;
    p.background.padding = 0.06;
    BlurItem blur;
    blur.startMs = 2000;
    blur.endMs = 7000;
    p.blurs = {blur};
    CaptionItem caption;
    caption.tStart = 0.5;
    caption.tEnd = 8.0;
    caption.text = QStringLiteral("Eight threads read this caption at the same time as each other");
    p.captions = {caption};
    p.camera.enabled = true;
    p.camera.scaleWhenZoom = true;
    // No webcam file covers 5000 to 5500. The fifth thread's playback, from 4.4 s to about 5.9 s,
    // runs across this gap.
    p.camera.segments = {CameraSegmentFile{"webcam.mov", 0, 5000}, CameraSegmentFile{"webcam_2.mov", 5500, 0}};
    p.camera.spans = {span(3000, 6000, "focus", 400)};
    p.iphone.enabled = true;
    p.iphone.path = QStringLiteral("iphone.mp4");
    p.iphone.track = {TrackSample{0, 0.6, 0.1, 0.2, 0.5}, TrackSample{8000, 0.5, 0.2, 0.2, 0.5}};
    p.iphone.spans = {span(2000, 3000, "hidden")};
    p.annotationEntrance = QStringLiteral("animate");
    AnnotationMark stroke;
    stroke.points = {QPointF(0.2, 0.2), QPointF(0.4, 0.3), QPointF(0.6, 0.5)};
    stroke.width = 0.02;
    AnnotationMark arrow = stroke;
    arrow.kind = AnnotationMark::Arrow;
    arrow.barbs = {QPointF(0.55, 0.4)};
    AnnotationSpan a;
    a.startMs = 1500;
    a.endMs = 7000;
    a.marks = {stroke, arrow};
    p.annotations = {a};
    return p;
}

// A random walk with a fixed seed, held inside 1920 by 1080. The samples depend on the order of
// the rng calls, so an extra call in the loop changes every later sample.
QList<CursorSample> busyTrack()
{
    QRandomGenerator rng(2024);
    QList<CursorSample> track;
    double x = 800, y = 400;
    for (double t = 0.1; t < 10.0; t += 0.02) {
        x = std::clamp(x + double(rng.bounded(-30, 31)), 0.0, 1919.0);
        y = std::clamp(y + double(rng.bounded(-20, 21)), 0.0, 1079.0);
        track.append(CursorSample{t, x, y, rng.bounded(40) == 0});
    }
    return track;
}

} // namespace

class TestCompositeThreads : public QObject {
    Q_OBJECT

private slots:
    void eightThreadsOneComposite();
    void ledgerUnderConcurrentReaders();
};

// The expected answers come first, on one thread, with a new composite for each question, so
// nothing kept from an earlier query can colour them. The same plans then run at once on the
// shared composite.
void TestCompositeThreads::eightThreadsOneComposite()
{
    const SmartProject project = busyProject();
    const QList<CursorSample> track = busyTrack();

    // Each thread plays back a different stretch, seeks and repeats.
    constexpr int kThreads = 8;
    std::vector<std::vector<double>> plans(kThreads);
    // Thread i starts at 1.1 * i seconds and plays 1.5 s in steps of 1/30 s, so neighbours overlap
    // by about 0.4 s: the second covers 1.1 to 2.6, the third begins at 2.2.
    for (int i = 0; i < kThreads; ++i) {
        QRandomGenerator rng(100 + i);
        for (double t = i * 1.1; t < i * 1.1 + 1.5; t += 1.0 / 30)
            plans[i].push_back(t);
        // The seeks reach up to 10.5 s, beyond the last cursor sample, which lies before 10 s.
        for (int k = 0; k < 30; ++k)
            plans[i].push_back(rng.bounded(10.5));
        plans[i].push_back(plans[i].front());
    }

    std::vector<std::vector<Answer>> expected(kThreads);
    // The choice of which threads paint must be the same here and in the thread body, or one side
    // would hold a checksum and the other 0.
    for (int i = 0; i < kThreads; ++i)
        for (double t : plans[i])
            expected[i].push_back(ask(SmartComposite(SmartProject(project), QList<CursorSample>(track)), t, i % 2 == 0));

    const auto shared = composite(project, track);
    std::atomic<int> ready{0};
    // Sized before the threads start, so the outer vector does not move, and each thread appends
    // only to its own entry without a lock.
    std::vector<std::vector<Answer>> got(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop goes on changing it. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            // Spins until the last thread has arrived, so that the queries really overlap.
            while (ready.load() < kThreads) {
            }
            for (double t : plans[i])
                got[i].push_back(ask(*shared, t, i % 2 == 0));
        });
    }
    // Joining comes before the checks: it makes the results visible here, and a failing check
    // returns from the function, which must not destroy a running thread.
    for (std::thread &t : threads)
        t.join();

    for (int i = 0; i < kThreads; ++i) {
        QCOMPARE(got[i].size(), expected[i].size());
        for (std::size_t k = 0; k < got[i].size(); ++k)
            QVERIFY2(got[i][k] == expected[i][k],
                     qPrintable(QStringLiteral("thread %1, t=%2").arg(i).arg(plans[i][k], 0, 'g', 17)));
    }
}

// One owner thread opens and closes pauses while readers compute take time.
void TestCompositeThreads::ledgerUnderConcurrentReaders()
{
    PauseLedger ledger;
    std::atomic<bool> done{false};
    std::vector<std::thread> readers;
    std::atomic<qint64> sink{0};
    for (int r = 0; r < 7; ++r)
        readers.emplace_back([&] {
            while (!done.load())
                sink.fetch_add(ledger.pausedBefore(1'000'000) + (ledger.isPaused() ? 1 : 0));
        });
    // 2000 pauses of 5 each. The clear at 10000 comes after that pause has closed and drops the
    // first 1001, leaving those from 10010 to 19990, which are 999.
    for (qint64 t = 0; t < 20000; t += 10) {
        ledger.beginPause(t);
        ledger.endPause(t + 5);
        if (t == 10000)
            ledger.clear();
    }
    // The readers loop until this is set, so it has to come before the joins.
    done.store(true);
    for (std::thread &t : readers)
        t.join();
    QCOMPARE(ledger.intervals().size(), 999);
    // 1'000'000 lies after the last pause ends at 19995, so each remaining pause counts in full.
    QCOMPARE(ledger.pausedBefore(1'000'000), 999 * 5);
}

VELMARINTH_TEST_MAIN(TestCompositeThreads)
#include "tst_composite_threads.moc"
