// Applying edit operations: each target's effect and when it takes none,
// the per-operation flags, the trims, and numbers from outside (not finite,
// far too large) that must neither crash nor corrupt the project.

#include "recording/edit/EditApplier.h"
#include "tests/edit/EditLanguageFixtures.h"
#include "tests/support/TestMain.h"

#include <cmath>
#include <limits>

using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// The rectangle counts only with hasRect set. Zoom operations take x and y from it as the centre,
// blurs take it as the area.
EditOp rectOp(const char *target, double x, double y, double w, double h, double value = 0.0)
{
    EditOp o = op(target, value);
    o.rect = RectN{x, y, w, h};
    o.hasRect = true;
    return o;
}

// Applies one op to a copy of `p`; returns whether it took effect.
bool applyTo(SmartProject &p, const EditOp &o, int selectedZoom = -1)
{
    // The operation changes p itself, so later calls in a test see the result of earlier ones.
    std::vector<bool> flags;
    const int n = applyEditOps(p, {o}, selectedZoom, &flags);
    // The QtTest macros return without a value on failure and so cannot be used in a function that
    // returns bool; qFatal ends the run instead. Comparing with n == 1 ties the flag to the count.
    if (flags.size() != 1 || flags[0] != (n == 1))
        qFatal("flags disagree with the count");
    return n == 1;
}

CaptionItem caption(double start, double end, const char *text)
{
    CaptionItem c;
    c.tStart = start;
    c.tEnd = end;
    c.text = QString::fromLatin1(text);
    return c;
}

// Writes the spans in list order, so a comparison also checks where a new span was put. Ease times
// and layouts are left out and need their own checks.
QString spans(const QList<CameraSpan> &list)
{
    QStringList out;
    for (const CameraSpan &s : list)
        out << QStringLiteral("%1-%2 %3").arg(s.start).arg(s.end).arg(s.mode);
    return out.join(QStringLiteral(", "));
}

} // namespace

// The arguments of op() after the target are the value, the text, the start and the end in
// seconds; -1 stands for a time not given. Tests that use fullProject() start from a 60 s take
// with one zoom at 5-9 s, one blur at 20-25 s and one caption at 30-33 s.
class TestEditApplier : public QObject {
    Q_OBJECT

private slots:
    void zoomAdd();
    void zoomSelected();
    void removals_data();
    void removals();
    void cursor();
    void background();
    void audio();
    void cameraLayer();
    void cameraSpans();
    void iphoneLayer();
    void captionsAndText();
    void blurAdd();
    void trims();
    void flagsAndCounts();
    void unknownTargets();
    void numbersFromOutside();
    void layoutCodes();
};

// A zoom without an end lasts 3 s, is cut at the end of the take and is refused when less than
// 0.05 s remains.
void TestEditApplier::zoomAdd()
{
    SmartProject p = fullProject();
    p.zoom.segments.clear();
    QVERIFY(applyTo(p, op("zoom.add", 0, {}, 10)));
    // This reference points into the list and is used only before the next zoom is added, since
    // appending can move the elements.
    const ZoomSegment &z = p.zoom.segments.last();
    QCOMPARE(z.startMs, 10000);
    QCOMPARE(z.endMs, 13000);
    QCOMPARE(z.level, 2.0);
    QCOMPARE(z.cx, 0.5);
    QCOMPARE(z.cy, 0.5);
    QCOMPARE(z.easeInMs, 350);
    QCOMPARE(z.easeOutMs, 350);
    QVERIFY(z.edit);

    // 59 + 3 would be 62 s, so the segment is cut at the 60 s take.
    QVERIFY(applyTo(p, op("zoom.add", 0, {}, 59)));
    QCOMPARE(p.zoom.segments.last().startMs, 59000);
    QCOMPARE(p.zoom.segments.last().endMs, 60000);
    QVERIFY(!applyTo(p, op("zoom.add", 0, {}, 59.97))); // shorter than 0.05 s
    QCOMPARE(p.zoom.segments.size(), 2);

    // Not given = time 0; an end after the start is taken; level > 1 kept.
    QVERIFY(applyTo(p, op("zoom.add", 2.5, {}, -1, 4.2)));
    QCOMPARE(p.zoom.segments.last().startMs, 0);
    QCOMPARE(p.zoom.segments.last().endMs, 4200);
    QCOMPARE(p.zoom.segments.last().level, 2.5);
    // A level of 1 or less gets 2; a centre from the rectangle, clamped.
    QVERIFY(applyTo(p, rectOp("zoom.add", 1.7, -0.2, 0, 0, 1.0)));
    QCOMPARE(p.zoom.segments.last().level, 2.0);
    QCOMPARE(p.zoom.segments.last().cx, 1.0);
    QCOMPARE(p.zoom.segments.last().cy, 0.0);
    // Appended at the end, never re-sorted.
    QCOMPARE(p.zoom.segments.first().startMs, 10000);
    // An end past the take is cut to it.
    QVERIFY(applyTo(p, op("zoom.add", 0, {}, 50, 90)));
    QCOMPARE(p.zoom.segments.last().endMs, 60000);
}

// These operations act on the segment whose index is passed as the selection. An index of -1, or
// one past the list, makes them take no effect.
void TestEditApplier::zoomSelected()
{
    SmartProject p = fullProject(); // one segment 5000-9000
    // The end cannot come closer than 50 ms to the start: 5000 + 50 = 5050, however large the
    // negative value.
    QVERIFY(applyTo(p, op("zoom.extendMs", -100000), 0));
    QCOMPARE(p.zoom.segments[0].endMs, 5050);
    // 5050 + 1500 = 6550; the .9 is dropped before adding.
    QVERIFY(applyTo(p, op("zoom.extendMs", 1500.9), 0)); // the value is truncated
    QCOMPARE(p.zoom.segments[0].endMs, 6550);
    QVERIFY(applyTo(p, op("zoom.extendMs", 1e7), 0));
    QCOMPARE(p.zoom.segments[0].endMs, 60000); // at most the take
    QVERIFY(!applyTo(p, op("zoom.extendMs", 100), -1));
    QVERIFY(!applyTo(p, op("zoom.extendMs", 100), 1));

    // Here a level below 1 is raised to 1, whereas zoom.add replaces a level of 1 or less with 2.
    QVERIFY(applyTo(p, op("zoom.level", 0.5), 0));
    QCOMPARE(p.zoom.segments[0].level, 1.0);
    QVERIFY(applyTo(p, op("zoom.level", 3), 0));
    QCOMPARE(p.zoom.segments[0].level, 3.0);
    QVERIFY(!applyTo(p, op("zoom.level", 3), 7));
}

// Without a start time the whole list goes. With a start alone, an item goes if that instant lies
// in it; with both, if it touches the range. Edges count as inside in both cases.
void TestEditApplier::removals_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<double>("atSec");
    QTest::addColumn<double>("endSec");
    QTest::addColumn<bool>("took");
    QTest::addColumn<int>("left");
    // The project has one zoom 5-9 s, one blur 20-25 s and one caption 30-33 s.
    QTest::newRow("all zooms") << "zoom.remove" << -1.0 << -1.0 << true << 0;
    QTest::newRow("zoom at an instant inside") << "zoom.remove" << 7.0 << -1.0 << true << 0;
    QTest::newRow("zoom at its end edge") << "zoom.remove" << 9.0 << -1.0 << true << 0;
    QTest::newRow("zoom range touching its start") << "zoom.remove" << 1.0 << 5.0 << true << 0;
    // The range stops 0.01 s before the zoom starts, so nothing is touched.
    QTest::newRow("zoom range before it") << "zoom.remove" << 1.0 << 4.99 << false << 1;
    // An end before the start is ignored, which leaves the instant 9.5, outside the zoom at 5-9 s.
    QTest::newRow("zoom end before start is an instant") << "zoom.remove" << 9.5 << 2.0 << false << 1;
    QTest::newRow("blur in range") << "blur.remove" << 24.0 << 40.0 << true << 0;
    QTest::newRow("blur elsewhere") << "blur.remove" << 26.0 << -1.0 << false << 1;
    // An end without a start does not make a range: the blur at 20-25 s goes although 3 lies well
    // before it.
    QTest::newRow("all blurs") << "blur.remove" << -1.0 << 3.0 << true << 0;
    QTest::newRow("caption at its end edge") << "text.remove" << 33.0 << -1.0 << true << 0;
    QTest::newRow("caption elsewhere") << "text.remove" << 33.5 << -1.0 << false << 1;
    QTest::newRow("all captions") << "text.remove" << -1.0 << -1.0 << true << 0;
}

void TestEditApplier::removals()
{
    QFETCH(QString, target);
    QFETCH(double, atSec);
    QFETCH(double, endSec);
    QFETCH(bool, took);
    QFETCH(int, left);
    SmartProject p = fullProject();
    EditOp o = op("", 0, {}, atSec, endSec);
    o.target = target;
    QCOMPARE(applyTo(p, o), took);
    // The target's prefix tells which list to count; text.remove works on the captions.
    const qsizetype remaining = target.startsWith("zoom") ? p.zoom.segments.size()
        : target.startsWith("blur")                       ? p.blurs.size()
                                                          : p.captions.size();
    QCOMPARE(int(remaining), left);
}

// A size out of range is moved to the nearest limit and the operation still counts. An unknown
// style or colour refuses it and leaves the old value in place.
void TestEditApplier::cursor()
{
    SmartProject p;
    QVERIFY(applyTo(p, op("cursor.size", 0.1)));
    QCOMPARE(p.cursor.size, 0.5);
    QVERIFY(applyTo(p, op("cursor.size", 3.5)));
    QCOMPARE(p.cursor.size, 3.5);
    QVERIFY(applyTo(p, op("cursor.size", 1e9))); // a sane maximum
    QCOMPARE(p.cursor.size, kMaxCursorSize);
    for (const char *style : {"arrow", "glow", "ring"}) {
        QVERIFY(applyTo(p, op("cursor.style", 0, style)));
        QCOMPARE(p.cursor.styleId, QString::fromLatin1(style));
    }
    // Style names must match exactly, upper and lower case included.
    QVERIFY(!applyTo(p, op("cursor.style", 0, "spotlight")));
    QVERIFY(!applyTo(p, op("cursor.style", 0, "Arrow")));
    QCOMPARE(p.cursor.styleId, QStringLiteral("ring"));
    QVERIFY(applyTo(p, op("cursor.color", 0, "#C0392B")));
    QCOMPARE(p.cursor.color, QStringLiteral("#C0392B"));
    QVERIFY(!applyTo(p, op("cursor.color", 0, "red")));
    QCOMPARE(p.cursor.color, QStringLiteral("#C0392B"));
}

// Setting an image, a style or a colour also switches the background on, so each of these is
// checked against a background that was off before.
void TestEditApplier::background()
{
    SmartProject p;
    // The image style needs an image to show. The refusal must not switch the background on
    // either.
    QVERIFY(!applyTo(p, op("background.style", 0, "image"))); // no image
    QVERIFY(!p.background.enabled);
    QVERIFY(applyTo(p, op("background.image", 0, "/x/wall.png")));
    QVERIFY(p.background.enabled);
    QCOMPARE(p.background.image, QStringLiteral("/x/wall.png"));
    QVERIFY(applyTo(p, op("background.enabled", 0)));
    QVERIFY(!p.background.enabled);
    QVERIFY(applyTo(p, op("background.style", 0, "image")));
    QCOMPARE(p.background.style, QStringLiteral("image"));
    QCOMPARE(p.background.image, QStringLiteral("/x/wall.png")); // kept
    QVERIFY(p.background.enabled);
    // Choosing a style other than the image drops the stored path, so going back to the image
    // style needs a new image.
    QVERIFY(applyTo(p, op("background.style", 0, "gradient")));
    QCOMPARE(p.background.style, QStringLiteral("gradient"));
    QVERIFY(p.background.image.isEmpty()); // cleared
    QVERIFY(!applyTo(p, op("background.style", 0, "Solid")));
    QVERIFY(!applyTo(p, op("background.style", 0, "")));
    QCOMPARE(p.background.style, QStringLiteral("gradient"));

    p.background.enabled = false;
    QVERIFY(applyTo(p, op("background.color", 0, "#112233")));
    QVERIFY(p.background.enabled);
    // Six or eight hex digits are accepted; the five digits tried below are refused.
    QVERIFY(applyTo(p, op("background.color2", 0, "#44556677")));
    QCOMPARE(p.background.color, QStringLiteral("#112233"));
    QCOMPARE(p.background.color2, QStringLiteral("#44556677"));
    QVERIFY(!applyTo(p, op("background.color", 0, "blue")));
    QVERIFY(!applyTo(p, op("background.color2", 0, "#12345")));
    QCOMPARE(p.background.color2, QStringLiteral("#44556677"));

    QVERIFY(applyTo(p, op("background.image", 0, ""))); // clearing also counts
    QVERIFY(p.background.image.isEmpty());
    // Any value other than 0 means on, negative ones included.
    QVERIFY(applyTo(p, op("background.enabled", -2)));
    QVERIFY(p.background.enabled);
}

// Gains are held between 0 and 2. A gain above 0 also unmutes the track, while a gain of 0 leaves
// the mute state alone in either direction.
void TestEditApplier::audio()
{
    SmartProject p;
    p.audio.mic.muted = true;
    QVERIFY(applyTo(p, op("audio.mic.gain", 3)));
    QCOMPARE(p.audio.mic.gain, 2.0);
    QVERIFY(!p.audio.mic.muted);
    p.audio.mic.muted = true;
    QVERIFY(applyTo(p, op("audio.mic.gain", 0)));
    QCOMPARE(p.audio.mic.gain, 0.0);
    QVERIFY(p.audio.mic.muted); // left as it was
    p.audio.system.muted = false;
    // -1 is raised to 0 and then treated as 0, so the track is silent but not marked as muted.
    QVERIFY(applyTo(p, op("audio.system.gain", -1)));
    QCOMPARE(p.audio.system.gain, 0.0);
    QVERIFY(!p.audio.system.muted);
    QVERIFY(applyTo(p, op("audio.system.muted", 1)));
    QVERIFY(p.audio.system.muted);
    QVERIFY(applyTo(p, op("audio.system.gain", 0.7)));
    QCOMPARE(p.audio.system.gain, 0.7);
    QVERIFY(!p.audio.system.muted);
    QVERIFY(applyTo(p, op("audio.mic.muted", 0)));
    QVERIFY(!p.audio.mic.muted);
}

// Size is held between 0.05 and 0.6 and roundness between 0 and 1; values outside are moved to the
// limit and the operation counts.
void TestEditApplier::cameraLayer()
{
    SmartProject p;
    QVERIFY(applyTo(p, op("camera.size", 2.0)));
    QCOMPARE(p.camera.size, 0.6);
    QVERIFY(applyTo(p, op("camera.size", 0.01)));
    QCOMPARE(p.camera.size, 0.05);
    QVERIFY(applyTo(p, op("camera.round", 1.5)));
    QCOMPARE(p.camera.round, 1.0);
    QVERIFY(applyTo(p, op("camera.round", -1)));
    QCOMPARE(p.camera.round, 0.0);

    // Switching on needs footage; switching off always works.
    QVERIFY(!applyTo(p, op("camera.enabled", 1)));
    QVERIFY(!p.camera.enabled);
    QVERIFY(applyTo(p, op("camera.enabled", 0)));
    p.sources.camera = QStringLiteral("webcam.mov");
    QVERIFY(applyTo(p, op("camera.enabled", 1)));
    QVERIFY(p.camera.enabled);
    // Clearing the first source shows that a camera track alone is enough footage to switch the
    // layer on.
    p.sources.camera.clear();
    p.camera.track = QStringLiteral("webcam.mov");
    QVERIFY(applyTo(p, op("camera.enabled", 1)));

    // A centre is set by hand first, so that the layout operation has something to reset: both
    // coordinates go back to -1.
    p.camera.cx = 0.3;
    p.camera.cy = 0.4;
    QVERIFY(applyTo(p, op("camera.layout", 0, "cc")));
    QCOMPARE(p.camera.layout, CameraLayout::Center);
    QCOMPARE(p.camera.cx, -1.0);
    QCOMPARE(p.camera.cy, -1.0);
    QVERIFY(!applyTo(p, op("camera.layout", 0, "CC")));
    QVERIFY(!applyTo(p, op("camera.layout", 0, "centre")));
    QCOMPARE(p.camera.layout, CameraLayout::Center);
}

// A new span must start where there is footage and no other span. It is then cut at the next span,
// at the end of the webcam file and at the end of the take, and refused if less than 0.5 s is
// left.
void TestEditApplier::cameraSpans()
{
    // One webcam file covering the whole take.
    SmartProject p = fullProject();
    p.camera.spans.append(CameraSpan{6200, 8000, QStringLiteral("hidden"), {}, 300});
    QVERIFY(applyTo(p, op("camera.span.add", 0, "focus", 5)));
    // The new span is cut at 6200, where the existing one begins, and goes to the end of the list
    // although it is earlier in time.
    QCOMPARE(spans(p.camera.spans), QStringLiteral("6200-8000 hidden, 5000-6200 focus"));
    QCOMPARE(p.camera.spans.last().easeMs, 300);
    QVERIFY(p.camera.spans.last().layout.isEmpty());

    p.camera.spans = {CameraSpan{5300, 8000, QStringLiteral("hidden"), {}, 300}};
    // Only 5000 to 5300 is free, which is 0.3 s.
    QVERIFY(!applyTo(p, op("camera.span.add", 0, "focus", 5))); // shorter than 0.5 s
    QVERIFY(!applyTo(p, op("camera.span.add", 0, "hidden", 6))); // inside a span
    QVERIFY(!applyTo(p, op("camera.span.add", 0, "layout", 20)));
    QVERIFY(!applyTo(p, op("camera.span.add", 0, "Hidden", 20)));
    // A span's end does not belong to it, so 8 s is free. Without an end time the hidden span
    // lasts 4 s, up to 12000.
    QVERIFY(applyTo(p, op("camera.span.add", 0, "hidden", 8))); // starts where the other ends
    QCOMPARE(spans(p.camera.spans), QStringLiteral("5300-8000 hidden, 8000-12000 hidden"));
    QVERIFY(applyTo(p, op("camera.span.add", 0, "hidden", 40, 45.5)));
    QCOMPARE(p.camera.spans.last().end, 45500);
    QVERIFY(applyTo(p, op("camera.span.add", 0, "focus", 58)));
    QCOMPARE(p.camera.spans.last().end, 60000); // cut at the take's end
    // From 59.7 s to the end of the take is 0.3 s.
    QVERIFY(!applyTo(p, op("camera.span.add", 0, "focus", 59.7))); // too short after the cut

    p.camera.enabled = false;
    QVERIFY(!applyTo(p, op("camera.span.add", 0, "hidden", 30)));
    p.camera.enabled = true;

    // Webcam in pieces: 2-10 s and from 20 s to the end.
    p.camera.spans.clear();
    // An end of 0 marks a file that is still open, so it limits nothing; read as a time, it would
    // cut every span in that file to nothing.
    p.camera.segments = {CameraSegmentFile{"webcam.mov", 2000, 10000}, CameraSegmentFile{"webcam_2.mov", 20000, 0}};
    QVERIFY(!applyTo(p, op("camera.span.add", 0, "hidden", 1))); // before the first file
    // The end of a file is exclusive as well: at exactly 10 s there is no footage left.
    QVERIFY(!applyTo(p, op("camera.span.add", 0, "hidden", 10))); // after that file stopped
    QVERIFY(!applyTo(p, op("camera.span.add", 0, "hidden", 15)));
    QVERIFY(!applyTo(p, op("camera.span.add", 0, "focus", 9.6))); // 0.4 s left in the file
    // The usual 4 s would run to 12000, but the file stops at 10000.
    QVERIFY(applyTo(p, op("camera.span.add", 0, "hidden", 8)));
    QCOMPARE(spans(p.camera.spans), QStringLiteral("8000-10000 hidden"));
    QVERIFY(applyTo(p, op("camera.span.add", 0, "focus", 25, 50)));
    QCOMPARE(p.camera.spans.last().end, 50000); // the open file does not cut

    // Removal by mode.
    p.camera.spans = {CameraSpan{1000, 2000, "hidden", {}, 300}, CameraSpan{3000, 4000, "focus", {}, 300},
                      CameraSpan{5000, 6000, "hidden", {}, 300}};
    // Each removal starts from a copy of the same three spans.
    SmartProject q = p;
    // A mode without a time removes every span of that mode, here the first and the third. Asked
    // again, it finds nothing and takes no effect.
    QVERIFY(applyTo(q, op("camera.span.remove", 0, "hidden")));
    QCOMPARE(spans(q.camera.spans), QStringLiteral("3000-4000 focus"));
    QVERIFY(!applyTo(q, op("camera.span.remove", 0, "hidden")));
    q = p;
    QVERIFY(applyTo(q, op("camera.span.remove", 0, QString(), 3.5)));
    QCOMPARE(spans(q.camera.spans), QStringLiteral("1000-2000 hidden, 5000-6000 hidden"));
    q = p;
    // Mode and time must both match: the span at 3.5 s is a focus. Since nothing was removed, the
    // next line still starts from all three spans.
    QVERIFY(!applyTo(q, op("camera.span.remove", 0, "hidden", 3.5)));
    // The range 2-5 s touches the first span at its end and the third at its start, and edges
    // count, so all three go.
    QVERIFY(applyTo(q, op("camera.span.remove", 0, QString(), 2, 5)));
    QCOMPARE(q.camera.spans.size(), 0);
}

// Without a recording only switching off takes effect; with one, the layer must also be on before
// spans can be added.
void TestEditApplier::iphoneLayer()
{
    SmartProject p;
    for (const EditOp &o : {op("iphone.position", 0, "bl"), op("iphone.size", 0.5), op("iphone.frame", 1),
                            op("iphone.enabled", 1), op("iphone.span.add", 0, "hidden", 3)})
        QVERIFY2(!applyTo(p, o), qPrintable(o.target)); // no iPhone recording
    QVERIFY(applyTo(p, op("iphone.enabled", 0)));

    p.iphone.path = QStringLiteral("iphone.mp4");
    p.iphone.cx = 0.2;
    QVERIFY(applyTo(p, op("iphone.position", 0, "bl")));
    QCOMPARE(p.iphone.layout, QStringLiteral("bl"));
    QCOMPARE(p.iphone.cx, -1.0);
    QCOMPARE(p.iphone.cy, -1.0);
    QVERIFY(!applyTo(p, op("iphone.position", 0, "bottom left")));
    // A size of 0 is refused, not raised, whereas 0.01 below is raised to the smallest size, 0.05.
    QVERIFY(!applyTo(p, op("iphone.size", 0)));
    QVERIFY(applyTo(p, op("iphone.size", 2)));
    QCOMPARE(p.iphone.size, 0.9);
    QVERIFY(applyTo(p, op("iphone.size", 0.01)));
    QCOMPARE(p.iphone.size, 0.05);
    QVERIFY(applyTo(p, op("iphone.frame", 1)));
    QVERIFY(p.iphone.frame);

    QVERIFY(!applyTo(p, op("iphone.span.add", 0, "hidden", 3))); // layer off
    QVERIFY(applyTo(p, op("iphone.enabled", 1)));
    QVERIFY(applyTo(p, op("iphone.span.add", 0, "focus", 5)));
    // The hidden span is cut at 5000, where the focus added before it begins. The list keeps the
    // order of adding, not of time.
    QVERIFY(applyTo(p, op("iphone.span.add", 0, "hidden", 3))); // ends where the focus begins
    QVERIFY(!applyTo(p, op("iphone.span.add", 0, "hidden", 6))); // inside a span
    QCOMPARE(spans(p.iphone.spans), QStringLiteral("5000-8000 focus, 3000-5000 hidden"));
    QVERIFY(applyTo(p, op("iphone.span.remove", 0, "focus")));
    QCOMPARE(spans(p.iphone.spans), QStringLiteral("3000-5000 hidden"));
}

// A caption lasts at least a second where the take allows it, and its text is trimmed. Switching
// captions on or off takes no effect while there are none, so that case has to come before the
// first text.add.
void TestEditApplier::captionsAndText()
{
    SmartProject p;
    p.duration = 60.0;
    QVERIFY(!applyTo(p, op("captions.enabled", 0))); // no captions yet
    QVERIFY(!applyTo(p, op("text.remove")));

    EditOp hi = op("text.add", 0, "  Hi  ", 10, 10.2);
    // 10 to 10.2 s is too short, so the end moves to 11.
    QVERIFY(applyTo(p, hi));
    QCOMPARE(p.captions.last().text, QStringLiteral("Hi"));
    QCOMPARE(p.captions.last().tStart, 10.0);
    QCOMPARE(p.captions.last().tEnd, 11.0);
    QCOMPARE(p.captions.last().position, QStringLiteral("bottom"));
    QCOMPARE(p.captions.last().scale, 1.0); // the caption defaults
    hi.pos = QStringLiteral("centre");
    // An unknown position does not refuse the operation, unlike an unknown cursor style; the
    // caption goes to the bottom.
    QVERIFY(applyTo(p, hi));
    QCOMPARE(p.captions.last().position, QStringLiteral("bottom"));
    hi.pos = QStringLiteral("center");
    QVERIFY(applyTo(p, hi));
    QCOMPARE(p.captions.last().position, QStringLiteral("center"));
    hi.pos = QStringLiteral("top");
    hi.atSec = 59.5;
    hi.endSec = -1;
    // 59.5 s leaves only half a second, so the start moves back to 59 instead of the caption
    // becoming shorter.
    QVERIFY(applyTo(p, hi));
    QCOMPARE(p.captions.last().tStart, 59.0); // a full second before the end
    QCOMPARE(p.captions.last().tEnd, 60.0);
    QCOMPARE(p.captions.last().position, QStringLiteral("top"));
    QVERIFY(!applyTo(p, op("text.add", 0, " \t ", 5)));

    QVERIFY(applyTo(p, op("captions.enabled", 0)));
    QVERIFY(!p.captionsEnabled);
    QVERIFY(applyTo(p, op("captions.enabled", 1)));
    QVERIFY(p.captionsEnabled);

    // Removal at an instant: edges count.
    SmartProject q;
    q.duration = 60.0;
    q.captions = {caption(10.0, 12.0, "a"), caption(12.5, 14.0, "b")};
    // The first caption ends at exactly 12 and goes; the second starts at 12.5 and stays.
    QVERIFY(applyTo(q, op("text.remove", 0, {}, 12)));
    QCOMPARE(q.captions.size(), 1);
    QCOMPARE(q.captions.first().text, QStringLiteral("b"));

    // A take shorter than a second: the banner fills it; shorter than 0.05 s: none.
    SmartProject shortTake;
    shortTake.duration = 0.5;
    // The start moves back from 0.3 to 0, and the caption still gets only the 0.5 s there is.
    QVERIFY(applyTo(shortTake, op("text.add", 0, "x", 0.3)));
    QCOMPARE(shortTake.captions.last().tStart, 0.0);
    QCOMPARE(shortTake.captions.last().tEnd, 0.5);
    shortTake.duration = 0.03;
    QVERIFY(!applyTo(shortTake, op("text.add", 0, "x", 0)));
}

// Without times a blur starts at 0 and lasts 3 s. Its rectangle is cut at the frame's edge: from x
// = 0.8 only 0.2 of the width of 0.5 fits.
void TestEditApplier::blurAdd()
{
    SmartProject p;
    p.duration = 60.0;
    QVERIFY(applyTo(p, rectOp("blur.add", 0.8, 0.9, 0.5, 0.5, 0.4)));
    // A copy, so it does not depend on the list, which grows below.
    BlurItem b = p.blurs.last();
    QCOMPARE(b.startMs, 0);
    QCOMPARE(b.endMs, 3000);
    QCOMPARE(b.x, 0.8);
    QCOMPARE(b.y, 0.9);
    QCOMPARE(b.w, 1.0 - 0.8); // kept inside the frame
    QCOMPARE(b.h, 1.0 - 0.9);
    QCOMPARE(b.strength, 0.4);
    QCOMPARE(b.shape, QStringLiteral("rect"));

    // A width of 0.00005 is too thin to be meant as an area, so the blur covers the whole frame,
    // although the height of 0.5 would do. The strength of 7 is cut to 1.
    EditOp tiny = rectOp("blur.add", 0.1, 0.1, 0.00005, 0.5, 7);
    tiny.str = QStringLiteral("ellipse");
    tiny.atSec = 10;
    QVERIFY(applyTo(p, tiny));
    b = p.blurs.last();
    QCOMPARE(b.x, 0.0); // too thin: the whole frame
    QCOMPARE(b.w, 1.0);
    QCOMPARE(b.h, 1.0);
    QCOMPARE(b.strength, 1.0);
    QCOMPARE(b.shape, QStringLiteral("ellipse"));
    // A strength of 0 counts as not given and becomes 0.8.
    QVERIFY(applyTo(p, op("blur.add", 0, {}, 5)));
    QCOMPARE(p.blurs.last().strength, 0.8);
    QCOMPARE(p.blurs.last().w, 1.0); // no rectangle
    QVERIFY(!applyTo(p, op("blur.add", 0, {}, 59.99)));
}

// The in and out points are in seconds, and -1 as the out point means open, up to the end of the
// take. An operation counts only if it changes the resolved trim, and at least 0.1 s is kept
// between the two points.
void TestEditApplier::trims()
{
    const std::vector<EditOp> twice{op("trim.start", 0, {}, 5), op("trim.start", 0, {}, 5)};
    double in = 0.0;
    double out = -1.0;
    std::vector<bool> flags;
    // The second operation finds the in point already at 5, so the count is 1 and its flag is
    // false.
    QCOMPARE(applyTrimOps(30.0, &in, &out, twice, &flags), 1);
    QCOMPARE(in, 5.0);
    QCOMPARE(out, 30.0); // the open end became the resolved end
    QCOMPARE(flags, (std::vector<bool>{true, false}));

    in = 4.0;
    out = 20.0;
    // An end at 2 would lie before the in point at 4, so it is held at 4 + 0.1 = 4.1.
    QCOMPARE(applyTrimOps(30.0, &in, &out, {op("trim.end", 2)}, nullptr), 1);
    QCOMPARE(in, 4.0);
    QCOMPARE(out, 4.1);

    // Times past the take, before the in point, and a start past the out point.
    in = 2.0;
    out = -1.0;
    // 99 is cut to 30, which is where the open end already resolves to. Nothing changes, so the
    // out point stays -1 instead of being written as 30.
    QCOMPARE(applyTrimOps(30.0, &in, &out, {op("trim.end", 0, {}, 99)}, nullptr), 0); // already at 30
    QCOMPARE(out, -1.0);
    // 45 is held at 30 - 0.1 = 29.9, and since this does change the trim, the open end is written
    // as 30.
    QCOMPARE(applyTrimOps(30.0, &in, &out, {op("trim.start", 45)}, nullptr), 1);
    QCOMPARE(in, 29.9);
    QCOMPARE(out, 30.0);
    QCOMPARE(applyTrimOps(30.0, &in, &out, {op("trim.start", -3)}, nullptr), 1);
    QCOMPARE(in, 0.0);
    // Later ops see earlier ones; atSec wins over value.
    in = 0.0;
    out = -1.0;
    // The end moves to 20 first, so the start asked for at 25 is held at 19.9. In the other order
    // the start would have been 25.
    QCOMPARE(applyTrimOps(30.0, &in, &out, {op("trim.end", 20), op("trim.start", 99, {}, 25)}, nullptr), 2);
    QCOMPARE(in, 19.9);
    QCOMPARE(out, 20.0);
    // Without a known duration an open end stays open.
    in = 1.0;
    out = -1.0;
    // A duration of 0 means unknown, so 12 is not cut.
    QCOMPARE(applyTrimOps(0.0, &in, &out, {op("trim.end", 12)}, nullptr), 1);
    QCOMPARE(out, 12.0);

    // Entries already set stay set; a short list is extended.
    flags = {true};
    in = 0.0;
    out = -1.0;
    // The first flag belongs to an operation that is not a trim and is left as found. The end at
    // 30 equals the resolved end and takes no effect, so only the start is counted.
    QCOMPARE(applyTrimOps(30.0, &in, &out, {op("zoom.add"), op("trim.start", 1), op("trim.end", 0, {}, 30)}, &flags),
             1);
    QCOMPARE(flags, (std::vector<bool>{true, true, false}));
    // Without a place for the in point nothing is applied, even though the out point is there.
    QCOMPARE(applyTrimOps(30.0, nullptr, &out, {op("trim.start", 1)}, nullptr), 0);
}

// Both functions take the same list and each skips the other's operations. applyEditOps() has to
// run first, because it resets the flags, while applyTrimOps() only adds to them.
void TestEditApplier::flagsAndCounts()
{
    SmartProject p = fullProject();
    // The first span is refused because the line before it has just switched the camera off; the
    // same span is accepted once the camera is on again.
    const std::vector<EditOp> ops{op("camera.enabled", 0), op("camera.span.add", 0, "hidden", 10),
                                  op("camera.enabled", 1), op("camera.span.add", 0, "hidden", 10),
                                  op("trim.start", 3),     op("cursor.style", 0, "sparkle")};
    // Eight stale entries for six operations: the list must come back with six, and none of the
    // old values may survive.
    std::vector<bool> flags{true, true, true, true, true, true, true, true};
    QCOMPARE(applyEditOps(p, ops, -1, &flags), 3);
    // Each op sees the project as the earlier ones left it.
    QCOMPARE(flags, (std::vector<bool>{true, false, true, true, false, false}));
    double in = 0;
    double out = -1;
    QCOMPARE(applyTrimOps(p.duration, &in, &out, ops, &flags), 1);
    QCOMPARE(flags, (std::vector<bool>{true, false, true, true, true, false}));
    QCOMPARE(applyEditOps(p, {}, -1, &flags), 0);
    QVERIFY(flags.empty());
    // Off and on again count as two. The span is refused now, because the one from the first run
    // covers 10 s.
    QCOMPARE(applyEditOps(p, ops, -1, nullptr), 2); // the span now exists
}

void TestEditApplier::unknownTargets()
{
    SmartProject p = fullProject();
    const SmartProject before = p;
    std::vector<bool> flags;
    // Targets must match exactly: other case, an unknown action, an empty name and a trailing
    // space are each refused. A valid zoom is selected, so the missing effect comes from the names
    // alone.
    QCOMPARE(applyEditOps(p, {op("Zoom.Add", 0, {}, 3), op("zoom.spin"), op(""), op("zoom.add ")}, 0, &flags), 0);
    QCOMPARE(flags, std::vector<bool>(4, false));
    QCOMPARE(p.zoom.segments.size(), before.zoom.segments.size());
    QCOMPARE(p.zoom.segments[0].endMs, before.zoom.segments[0].endMs);
}

// Values from outside are checked and bounded before they become integers, since converting a
// double that is too large or not finite to an integer is undefined in C++.
void TestEditApplier::numbersFromOutside()
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Ops carrying numbers that are not finite never take effect.
    for (const double bad : {inf, -inf, nan}) {
        SmartProject p = fullProject();
        // The bad number sits in turn in the value, the start, the end and the rectangle. It
        // refuses the operation even in a field that would have no use, such as the value of
        // text.add.
        std::vector<EditOp> ops{op("zoom.add", bad), op("zoom.add", 0, {}, bad), op("zoom.add", 0, {}, 1, bad),
                                rectOp("blur.add", bad, 0, 1, 1), op("cursor.size", bad),
                                op("zoom.extendMs", bad),         op("text.add", bad, "x", 3)};
        std::vector<bool> flags;
        QCOMPARE(applyEditOps(p, ops, 0, &flags), 0);
        QCOMPARE(p.cursor.size, 1.4);
        QCOMPARE(p.zoom.segments.size(), 1);
        QCOMPARE(p.zoom.segments[0].endMs, 9000);
        double in = 1.0;
        double out = 10.0;
        // The second operation has a usable start of 5, but its end is bad, so it is refused as a
        // whole.
        QCOMPARE(applyTrimOps(30.0, &in, &out, {op("trim.start", bad), op("trim.end", 0, {}, 5, bad)}, &flags), 0);
        QCOMPARE(in, 1.0);
        QCOMPARE(out, 10.0);
    }

    // Times far beyond any take, with the take's length unknown: bounded
    // before they become milliseconds.
    SmartProject p;
    // The start is moved to the largest time allowed, which leaves no room for a segment.
    QVERIFY(!applyTo(p, op("zoom.add", 0, {}, 1e300))); // bounded start, nothing left
    // The start is ordinary, so only the end and the level are brought down to their limits.
    QVERIFY(applyTo(p, op("zoom.add", 1e300, {}, 100, 1e300)));
    QCOMPARE(p.zoom.segments.last().startMs, 100000);
    QCOMPARE(p.zoom.segments.last().endMs, qint64(kMaxEditSeconds * 1000));
    QCOMPARE(p.zoom.segments.last().level, kMaxZoomLevel);
    QVERIFY(applyTo(p, op("zoom.level", 1e300), 0));
    QCOMPARE(p.zoom.segments.last().level, kMaxZoomLevel);
    // An extension never reaches past the credible bound, also when the
    // take's length is unknown.
    p.zoom.segments.last().endMs = 20000;
    QVERIFY(applyTo(p, op("zoom.extendMs", 1e300), 0));
    QCOMPARE(p.zoom.segments.last().endMs, qint64(kMaxEditSeconds * 1000));
    // Sums saturate, also on a segment read from a strange file.
    p.zoom.segments.last().endMs = std::numeric_limits<qint64>::max() - 10;
    // Adding to an end this close to the largest qint64 would overflow, so the sum has to saturate
    // before it is brought down to the bound.
    QVERIFY(applyTo(p, op("zoom.extendMs", 1e300), 0));
    QCOMPARE(p.zoom.segments.last().endMs, qint64(kMaxEditSeconds * 1000));
    p.zoom.segments.last().startMs = std::numeric_limits<qint64>::min() + 10;
    // The end is held just after the start, and the start is hugely negative, so the end stays
    // negative. A sum that wrapped around would turn up as a positive time.
    QVERIFY(applyTo(p, op("zoom.extendMs", -1e300), 0));
    QVERIFY(p.zoom.segments.last().endMs < 0);
    QVERIFY(applyTo(p, op("blur.add", 0, {}, 5, 1e300)));
    QCOMPARE(p.blurs.last().endMs, qint64(kMaxEditSeconds * 1000));
    QVERIFY(applyTo(p, op("text.add", 0, "late", 1e300))); // the last second before the bound
    QCOMPARE(p.captions.last().tStart, kMaxEditSeconds - 1);
    QCOMPARE(p.captions.last().tEnd, kMaxEditSeconds);
    p.camera.enabled = true;
    QVERIFY(!applyTo(p, op("camera.span.add", 0, "hidden", 1e12)));
    // The start of 700,000 s lies below the bound, so a span fits, and its end is brought down to
    // the bound.
    QVERIFY(applyTo(p, op("camera.span.add", 0, "hidden", 7e5, 1e200)));
    QCOMPARE(p.camera.spans.last().end, qint64(kMaxEditSeconds * 1000));
    // A project whose duration is not a number counts as of unknown length.
    p.duration = nan;
    // 30 s plus the usual 3 s gives 33000: an unknown length cuts nothing.
    QVERIFY(applyTo(p, op("zoom.add", 0, {}, 30)));
    QCOMPARE(p.zoom.segments.last().endMs, 33000);
    double in = nan;
    double out = nan;
    // An in point that is not a number is read as 0 and replaced, even though the operation only
    // moves the end.
    QCOMPARE(applyTrimOps(nan, &in, &out, {op("trim.end", 1e300)}, nullptr), 1);
    QCOMPARE(in, 0.0);
    QCOMPARE(out, kMaxEditSeconds);
}

// The position of a code in this list is its number in CameraLayout, so the list and the enum must
// keep the same order. Turning the number back into text must give the same code.
void TestEditApplier::layoutCodes()
{
    const QStringList codes{"br", "bl", "tr", "tl", "tc", "ml", "mr", "bc", "cc"};
    for (int i = 0; i < codes.size(); ++i) {
        int code = -7;
        QVERIFY(parseLayoutCode(codes.at(i), &code));
        QCOMPARE(code, i);
        QCOMPARE(cameraLayoutToString(CameraLayout(code)), codes.at(i));
    }
    for (const QString &bad : {QString(), QStringLiteral("BR"), QStringLiteral("b"), QStringLiteral("brr"),
                               QStringLiteral("top left")}) {
        // -7 is not the number of any code, so finding it unchanged shows that a refused text
        // leaves the output alone.
        int code = -7;
        QVERIFY(!parseLayoutCode(bad, &code));
        QCOMPARE(code, -7);
    }
}

VELMARINTH_TEST_MAIN_CORE(TestEditApplier)
#include "tst_edit_applier.moc"
