// Reads every time query of one composite (a project and a cursor track) and
// prints it beside the value the edit model is meant to give; exits 1 on any
// difference. With --overlay FILE it also writes one 1920x1080 annotation
// overlay, composed over a grey frame, for a look at the marks.

#include "bench/edit/BenchTracks.h"
#include "recording/edit/AnnotationOverlay.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <cstdio>

using namespace velmarinth::recording;

namespace {

// Mismatches counted by both check functions. main turns the total into the exit status.
int failures = 0;

// Compares within an absolute 1e-4 and prints the row either way. Booleans and indexes are passed
// as doubles. A NaN fails the comparison and so counts as a mismatch.
void check(const char *query, double t, double value, double expected)
{
    const bool ok = std::abs(value - expected) <= 1e-4;
    failures += ok ? 0 : 1;
    std::printf("%-34s t=%-8.4g %12.6f  expected %12.6f  %s\n", query, t, value, expected, ok ? "ok" : "MISMATCH");
}

void checkText(const char *query, double t, const QString &value, const QString &expected)
{
    const bool ok = value == expected;
    failures += ok ? 0 : 1;
    std::printf("%-34s t=%-8.4g %s  expected %s  %s\n", query, t, qPrintable(value), qPrintable(expected),
                ok ? "ok" : "MISMATCH");
}

// Starts from the shared bench project and replaces the parts under test. The expected numbers in
// main are worked out from these values, so a change here needs one there.
SmartProject probeProject()
{
    SmartProject p = velmarinth::bench::benchProject();
    // The second centre, 0.95, is too close to the edge for a half-width view: 0.95 - 0.25 would
    // start it at 0.70, and the check expects it held at 0.5.
    p.zoom.segments = {ZoomSegment{0, 1000, 0.5, 0.5, 2.0, 350, 350, false},
                       ZoomSegment{2000, 3000, 0.95, 0.5, 2.0, 350, 350, false}};
    BlurItem blur;
    blur.endMs = 1000;
    // Reaches from 0.9 to 1.2, past the right edge, so only 0.1 of the width should remain.
    blur.x = 0.9;
    blur.w = 0.3;
    p.blurs = {blur};
    CaptionItem caption;
    caption.tStart = 0;
    caption.tEnd = 2;
    caption.text = QStringLiteral("one two three four five six seven eight nine ten eleven twelve thirteen fourteen "
                                  "fifteen sixteen seventeen eighteen nineteen twenty twenty-one twenty-two");
    p.captions = {caption};
    p.camera.enabled = true;
    // Leaves a gap from 3 to 5 s. The second segment has an end of 0 and is still expected to be
    // active at 6 s.
    p.camera.segments = {CameraSegmentFile{"webcam.mov", 0, 3000}, CameraSegmentFile{"webcam_2.mov", 5000, 0}};
    p.camera.spans = {CameraSpan{10000, 12000, "hidden", {}, 300}, CameraSpan{20000, 24000, "focus", {}, 300}};
    p.iphone.enabled = true;
    p.iphone.path = QStringLiteral("iphone.mp4");
    // Halfway between the samples, at 4 s, y should be 0.15.
    p.iphone.track = {TrackSample{0, 0.6, 0.1, 0.2, 0.5}, TrackSample{8000, 0.6, 0.2, 0.2, 0.5}};
    AnnotationMark pin;
    pin.kind = AnnotationMark::Pin;
    pin.points = {QPointF(0.5, 0.5)};
    pin.number = 1;
    AnnotationMark text;
    text.kind = AnnotationMark::Text;
    text.points = {QPointF(0.52, 0.42)};
    text.text = QStringLiteral("Tap here");
    AnnotationMark arrow;
    arrow.kind = AnnotationMark::Arrow;
    arrow.points = {QPointF(0.35, 0.7), QPointF(0.42, 0.62), QPointF(0.48, 0.53)};
    arrow.barbs = {QPointF(0.46, 0.57), QPointF(0.445, 0.535)};
    arrow.width = 0.006;
    AnnotationMark stroke;
    for (int i = 0; i <= 40; ++i)
        stroke.points.append(QPointF(0.56 + i * 0.004, 0.6 + 0.03 * std::sin(i * 0.3)));
    stroke.color = QColor(0xF5, 0xA6, 0x23);
    stroke.width = 0.006;
    // Span 1 has no marks. It starts at 0.5 s, yet the overlay key expected at that time lists
    // span 0 alone.
    p.annotations = {AnnotationSpan{0, 1000, {pin, text, arrow, stroke}},
                     AnnotationSpan{500, 1500, {}}, AnnotationSpan{800, 4000, {pin}}};
    return p;
}

} // namespace

int main(int argc, char **argv)
{
    // Must be set before the application object, which picks its platform plugin when constructed.
    // Offscreen lets the probe run without a display, and a value set by the user is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);

    // The cursor rests at the origin, then jumps to (960, 540) within 1 ms and clicks there at
    // 1.001 s. Halfway through the jump, x is 480.
    QList<CursorSample> track{{0.0, 0, 0, false}, {1.0, 0, 0, false}, {1.001, 960, 540, true}, {9.0, 960, 540, false}};
    const SmartComposite c(probeProject(), std::move(track));

    check("zoomLevelAt", 0.0, c.zoomLevelAt(0.0), 1.0);
    // Half of the 350 ms ease-in, so halfway from level 1 to 2.
    check("zoomLevelAt", 0.175, c.zoomLevelAt(0.175), 1.5);
    check("zoomLevelAt", 0.5, c.zoomLevelAt(0.5), 2.0);
    check("zoomLevelAt", 1.0, c.zoomLevelAt(1.0), 1.0);
    check("zoomRectAt.x (centre 0.95)", 2.5, c.zoomRectAt(2.5).x, 0.5);
    check("sourceScaleAt", 0.5, c.sourceScaleAt(0.5), 0.5);
    // At level 2 the view starts at 0.25 and is 0.5 wide, so the right edge of the output maps to
    // 0.25 + 0.5 = 0.75.
    check("mapFromOutput.x", 0.5, c.mapFromOutput(0.5, 1.0, 0.0).x(), 0.75);
    check("backgroundContentRect.w", 0.0, c.backgroundContentRect().w, 1.0);
    check("interpolateCursor.x", 1.0005, c.interpolateCursor(1.0005).x(), 480.0);
    check("cursorPositionAt.x (lags the jump)", 1.05, c.cursorPositionAt(1.05).x() < 0.25 ? 1 : 0, 1);
    check("cursorPositionAt.x (settled)", 3.0, c.cursorPositionAt(3.0).x(), 0.5);
    check("cursorVisibleAt (click 2 s ago)", 3.0, c.cursorVisibleAt(3.0), 1);
    check("cursorVisibleAt (idle)", 8.0, c.cursorVisibleAt(8.0), 0);
    // 0.2 s after the click, in an effect lasting 0.45 s. The next check, at 0.5 s, is past its
    // end.
    check("clickEffectAt.progress", 1.201, c.clickEffectAt(1.201).progress, 0.2 / 0.45);
    check("clickEffectAt.active (0.5 s on)", 1.501, c.clickEffectAt(1.501).active, 0);
    check("blursAt.w (cut at the edge)", 0.5, c.blursAt(0.5).value(0).w, 0.1);
    const CaptionLayout caption = c.captionLayoutAt(1.0, 42);
    check("captionLayoutAt.lines", 1.0, caption.lines.size(), 3);
    // value(2) gives an empty string if there are fewer lines, so a short layout shows up as a
    // mismatch and does not read out of range.
    checkText("captionLayoutAt.lines[2] ends", 1.0, caption.lines.value(2).right(1), QStringLiteral("\u2026"));
    check("captionLayoutAt.alpha (fade in)", 0.125, c.captionLayoutAt(0.125, 42).alpha, 0.5);
    check("cameraTrackIndexAt (gap)", 4.0, c.cameraTrackIndexAt(4.0), -1);
    check("cameraTrackIndexAt", 6.0, c.cameraTrackIndexAt(6.0), 1);
    // 0.15 s into the 300 ms ease of the hidden span, so halfway.
    check("cameraHiddenAt", 10.15, c.cameraHiddenAt(10.15), 0.5);
    check("cameraStateAt.x (resting br)", 6.0, c.cameraStateAt(6.0).x, 0.82);
    // The box is 0.15 of the width, 288 pixels, and as tall as it is wide: 288 / 1080 is 0.267 of
    // the height. Less the 0.03 margin, y is about 0.703.
    check("cameraStateAt.y (resting br)", 6.0, c.cameraStateAt(6.0).y, 1 - 1920 * 0.15 / 1080 - 0.03);
    check("cameraStateAt.w (focus)", 22.0, c.cameraStateAt(22.0).w, 0.405);
    // Centred: (1 - 0.405) / 2.
    check("cameraStateAt.x (focus)", 22.0, c.cameraStateAt(22.0).x, 0.2975);
    check("iphoneStateAt.y (tracked)", 4.0, c.iphoneStateAt(4.0).y, 0.15);
    check("iphoneStateAt.w (gone after 9.5 s)", 9.6, c.iphoneStateAt(9.6).w, 0.0);
    check("iphoneHiddenAt", 4.0, c.iphoneHiddenAt(4.0), 1.0);
    checkText("annotationOverlayKey", 0.5, annotationOverlayKey(c, 0.5),
              QStringLiteral("0,|p1.000|z0.2500,0.2500,0.5000,0.5000|b0"));
    checkText("annotationOverlayKey", 2.0, annotationOverlayKey(c, 2.0),
              QStringLiteral("2,|p1.000|z0.0000,0.0000,1.0000,1.0000|b0"));

    if (argc == 3 && QByteArray(argv[1]) == "--overlay") {
        const QImage overlay = renderAnnotationOverlay(c, 0.5, QSize(1920, 1080));
        QImage frame(1920, 1080, QImage::Format_ARGB32_Premultiplied);
        frame.fill(QColor(0x30, 0x34, 0x3C));
        QPainter painter(&frame);
        painter.drawImage(0, 0, overlay);
        // Painting has to be finished before the image is saved.
        painter.end();
        if (!frame.save(QString::fromLocal8Bit(argv[2]))) {
            std::fprintf(stderr, "could not write %s\n", argv[2]);
            // A failed write exits with 2, even if mismatches were counted, which sets it apart
            // from the 1 for a wrong value.
            return 2;
        }
    }
    std::printf("%s\n", failures ? "MISMATCHES" : "all queries as specified");
    return failures ? 1 : 0;
}
