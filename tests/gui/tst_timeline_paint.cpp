// What the editor timeline paints, probed on grab() over a black
// background: ruler steps, the playhead line and label, chips, hatched off
// chips, the STORY strip, thumbnails and their placeholder, trim shading,
// waveform scaling, the audio rows' badges; and the snapshot placeholder
// card's pulse. A 1036 px wide bar has a 900 px time area from x 124.

#include "gui/GhostSlot_p.h"
#include "gui/TimelineBar.h"
#include "gui/stagekit/ClockText.h"
#include "tests/gui/TimelineSignalLog.h"
#include "tests/support/PaintChecks.h"
#include "tests/support/TestMain.h"

#include <QFontInfo>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>

#include <cmath>

using namespace velmarinth;
using namespace velmarinth::test;
using Seg = recording::TimelineSegment;

namespace {

void blackBackground(QWidget &w)
{
    QPalette pal = w.palette();
    pal.setColor(QPalette::Window, Qt::black);
    w.setPalette(pal);
    w.setAutoFillBackground(true);
}

QImage shot(QWidget &w)
{
    return w.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

bool near(QRgb got, const QColor &want, int tolerance)
{
    return qAbs(qRed(got) - want.red()) <= tolerance && qAbs(qGreen(got) - want.green()) <= tolerance
           && qAbs(qBlue(got) - want.blue()) <= tolerance;
}

QString text(QRgb c)
{
    return QColor(c).name();
}

int brightness(QRgb c)
{
    return std::max({qRed(c), qGreen(c), qBlue(c)});
}

// Height of the waveform bar in one pixel column of an audio row.
int barHeight(const QImage &img, int x, int top)
{
    int rows = 0;
    for (int y = top + 1; y < top + 29; ++y)
        rows += qBlue(img.pixel(x, y)) > 30;
    return rows;
}

// Four text rows: the lanes' content is 294 px, 104 px more than shown.
void setSpanListForScroll(TimelineBar &bar)
{
    QList<Seg> banners;
    for (int i = 0; i < 4; ++i)
        banners.append(Seg{double(i), 50, QStringLiteral("b")});
    bar.setSegments(EditObjectKind::TextBanner, banners);
}

struct Bar {
    TimelineBar bar;
    explicit Bar(double duration)
    {
        blackBackground(bar);
        bar.resize(1036, 284);
        bar.setDuration(duration);
    }
};

} // namespace

class TimelinePaintTest : public QObject {
    Q_OBJECT

private slots:
    void rulerSteps_data();
    void rulerSteps();
    void playheadLabelStaysInside();
    void waveformScale_data();
    void waveformScale();
    void thumbnailsAndPlaceholder();
    void lookOfAFilledBar();
    void scrollIndicatorForSixHundredMilliseconds();
    void cardsOverTheLanes();
    void glyphsAndMonoFontResolve();
    void ghostSlotPulse();
};

void TimelinePaintTest::rulerSteps_data()
{
    QTest::addColumn<double>("duration");
    QTest::addColumn<double>("stepPx");
    QTest::addColumn<int>("ticks");
    QTest::newRow("4 s: 0.31 s per 70 px → every 1 s") << 4.0 << 225.0 << 5;
    QTest::newRow("2 h: 560 s per 70 px → every 600 s") << 7200.0 << 75.0 << 13;
}

void TimelinePaintTest::rulerSteps()
{
    QFETCH(double, duration);
    QFETCH(double, stepPx);
    QFETCH(int, ticks);
    Bar b(duration);
    b.bar.setPlayhead(duration * 0.05); // its line well away from a tick
    const double playheadX = b.bar.timeToX(b.bar.playhead());
    const QImage img = shot(b.bar);
    // Row 18 crosses the ticks (y 14–19) below the labels.
    for (int k = 1; k < ticks; ++k) {
        const int x = int(124 + k * stepPx);
        QVERIFY2(brightness(img.pixel(x - 1, 18)) > 10 || brightness(img.pixel(x, 18)) > 10,
                 qPrintable(QStringLiteral("no tick at %1").arg(x)));
        const int between = int(124 + (k - 0.5) * stepPx);
        if (qAbs(between - playheadX) > 3)
            QVERIFY2(brightness(img.pixel(between, 18)) < 10,
                     qPrintable(QStringLiteral("a tick between steps at %1").arg(between)));
    }
}

void TimelinePaintTest::playheadLabelStaysInside()
{
    Bar b(100);
    // Centred on the line at the clip's start (it may reach over the gutter).
    b.bar.setPlayhead(0);
    const QRectF start = b.bar.playheadLabelRect();
    QCOMPARE(start.center().x(), 124.0);
    // A window that starts right of the playhead keeps it 4 px inside.
    b.bar.zoomAt(10, 100);
    b.bar.setPlayhead(0);
    b.bar.setViewStart(50);
    QCOMPARE(b.bar.playheadLabelRect().left(), 4.0);
    b.bar.zoomAt(0.1, 0);
    b.bar.setPlayhead(100);
    const QRectF label = b.bar.playheadLabelRect();
    QCOMPARE(label.right(), 1036.0 - 4);
    QCOMPARE(label.top(), 2.0);
    const QImage img = shot(b.bar);
    // Its fill right of the text, drawn over the playhead line.
    QVERIFY2(near(img.pixel(int(label.right()) - 3, 9), QColor("#2A2D38"), 2), qPrintable(text(img.pixel(1029, 9))));
    // The ruler label of the last tick ("1:40", which would reach into the
    // playhead label's margin) is left out: nothing light just left of it.
    for (int x = int(label.left()) - 4; x < int(label.left()); ++x)
        QVERIFY2(brightness(img.pixel(x, 9)) < 60, qPrintable(QStringLiteral("ruler text at %1").arg(x)));
}

void TimelinePaintTest::waveformScale_data()
{
    QTest::addColumn<float>("peak");
    QTest::addColumn<double>("height");
    QTest::newRow("maximum 0.1 is raised by 1/0.35") << 0.1f << 0.1 / 0.35 * 22;
    QTest::newRow("maximum 0.01 is drawn raw (at least 1 px)") << 0.01f << 1.0;
    QTest::newRow("maximum 0.5 fills the row") << 0.5f << 22.0;
    QTest::newRow("a peak above 1 is clamped") << 5.0f << 22.0;
}

void TimelinePaintTest::waveformScale()
{
    QFETCH(float, peak);
    QFETCH(double, height);
    Bar b(100);
    b.bar.setPlayhead(95);
    b.bar.setAudioPeaks(QList<float>(100, peak), {});
    const QImage img = shot(b.bar);
    const int top = 92 + 6 * 26;
    const int got = barHeight(img, 300, top);
    QVERIFY2(qAbs(got - height) <= 1.6, qPrintable(QStringLiteral("bar %1 px, want %2").arg(got).arg(height)));
    // Quieter columns of the same row scale with it.
    QList<float> mixed(100, peak);
    for (int i = 50; i < 100; ++i)
        mixed[i] = peak / 2;
    b.bar.setAudioPeaks(mixed, {});
    const QImage half = shot(b.bar);
    if (peak < 1)
        QVERIFY(qAbs(barHeight(half, 700, top) - std::max(height / 2, 1.0)) <= 1.6);
}

void TimelinePaintTest::thumbnailsAndPlaceholder()
{
    Bar b(100);
    // Without thumbnails: the striped placeholder.
    QImage img = shot(b.bar);
    QVERIFY2(near(img.pixel(140, 70), QColor("#343949"), 1), qPrintable(text(img.pixel(140, 70))));
    QVERIFY2(near(img.pixel(160, 70), QColor("#2E3340"), 1), qPrintable(text(img.pixel(160, 70))));
    QVERIFY2(near(img.pixel(177, 70), QColor("#2B2F3B"), 1), qPrintable(text(img.pixel(177, 70))));
    // A null thumbnail leaves the background of its cell.
    QImage red(64, 36, QImage::Format_RGB32);
    red.fill(Qt::red);
    b.bar.setThumbnails({red, QImage(), red}, 100.0 / 3);
    img = shot(b.bar);
    QVERIFY2(near(img.pixel(274, 70), QColor(Qt::red), 1), qPrintable(text(img.pixel(274, 70))));
    QVERIFY2(near(img.pixel(574, 70), QColor("#131419"), 1), qPrintable(text(img.pixel(574, 70))));
    QVERIFY2(near(img.pixel(874, 70), QColor(Qt::red), 1), qPrintable(text(img.pixel(874, 70))));
    // Cropped around the centre: a tall picture keeps its middle band.
    QImage striped(40, 400, QImage::Format_RGB32);
    striped.fill(Qt::blue);
    for (int y = 150; y < 250; ++y)
        for (int x = 0; x < 40; ++x)
            striped.setPixel(x, y, qRgb(0, 255, 0));
    b.bar.setThumbnails({striped}, 100);
    img = shot(b.bar);
    QVERIFY2(near(img.pixel(574, 70), QColor(0, 255, 0), 2), qPrintable(text(img.pixel(574, 70))));
}

void TimelinePaintTest::lookOfAFilledBar()
{
    Bar b(100);
    b.bar.setSpans(EditObjectKind::Zoom, {{10, 20}, {30, 40}});
    b.bar.setZoomLevels({2.0, 0});
    b.bar.selectSegment(EditObjectKind::Zoom, 0, false);
    b.bar.setCameraEnabled(true);
    b.bar.setSegments(EditObjectKind::CameraMoment, {Seg{50, 60, QStringLiteral("hidden")}});
    recording::TimelineMarker m;
    m.timeSec = 50;
    b.bar.setMarkers({m});
    b.bar.setTrim(20, 80);
    b.bar.setAudioPeaks(QList<float>(100, 0.5f), {});
    b.bar.setAudioMuted(true, false);
    b.bar.setPlayhead(90.5);
    QImage img = shot(b.bar);

    // Playhead line: white at alpha 235 at timeToX.
    const int px = int(std::floor(b.bar.timeToX(90.5)));
    QCOMPARE(px, 938);
    QVERIFY2(near(img.pixel(px, 30), QColor(235, 235, 235), 3), qPrintable(text(img.pixel(px, 30))));
    QVERIFY(brightness(img.pixel(px - 2, 30)) < 10);

    // The selected zoom chip is the accent; an unselected one slightly
    // translucent over its track.
    QVERIFY2(near(img.pixel(290, 105), QColor("#7C6CF5"), 1), qPrintable(text(img.pixel(290, 105))));
    const QColor track(8, 8, 8);
    QVERIFY2(near(img.pixel(474, 105), blend(QColor("#7C6CF5"), 217 / 255.0, track), 3),
             qPrintable(text(img.pixel(474, 105))));

    // The off camera chip is hatched: lines and gaps (the footage band
    // shows through), no fill.
    int lit = 0, dark = 0;
    for (int x = 580; x < 660; ++x) {
        const QRgb c = img.pixel(x, 157);
        (qBlue(c) > 90 ? lit : dark) += 1;
        if (qBlue(c) > 90)
            QVERIFY(qBlue(c) > qRed(c)); // in the camera's blue
    }
    QVERIFY2(lit > 15 && dark > 15, qPrintable(QStringLiteral("lit %1, dark %2").arg(lit).arg(dark)));

    // STORY diamond in its lavender.
    QVERIFY2(near(img.pixel(569, 35), QColor("#C9C2FF"), 2), qPrintable(text(img.pixel(569, 35))));

    // Trim shading over the placeholder, left of the in point; none inside.
    const QColor shade = blend(QColor(10, 11, 14), 166 / 255.0, QColor("#343949"));
    QVERIFY2(near(img.pixel(140, 70), shade, 2), qPrintable(text(img.pixel(140, 70))));
    QVERIFY2(near(img.pixel(450, 70), QColor("#343949"), 1), qPrintable(text(img.pixel(450, 70))));

    // Scroll the audio rows into view: "no mic" and the muted badge.
    b.bar.setLaneScroll(26);
    img = shot(b.bar);
    const int micTop = 92 + 6 * 26 + 30 - 26;
    int micText = 0;
    for (int y = micTop; y < micTop + 30; ++y)
        for (int x = 132; x < 212; ++x)
            micText += qRed(img.pixel(x, y)) > 40;
    QVERIFY2(micText > 10, "no \"no mic\" text");
    const QRectF badge = b.bar.muteBadgeRect(0);
    const QColor mutedFill = blend(QColor("#7C6CF5"), 46 / 255.0, QColor("#14161C"));
    const QRgb inBadge = img.pixel(int(badge.left()) + 3, int(badge.center().y()));
    QVERIFY2(near(inBadge, mutedFill, 3), qPrintable(text(inBadge)));
    // The system waveform is dimmed while muted.
    const int sysTop = 92 + 6 * 26 - 26;
    int strongest = 0;
    for (int y = sysTop; y < sysTop + 30; ++y)
        strongest = std::max(strongest, qBlue(img.pixel(300, y)));
    b.bar.setAudioMuted(false, false);
    const QImage loud = shot(b.bar);
    int loudest = 0;
    for (int y = sysTop; y < sysTop + 30; ++y)
        loudest = std::max(loudest, qBlue(loud.pixel(300, y)));
    QVERIFY2(loudest > strongest * 2, qPrintable(QStringLiteral("%1 against %2").arg(loudest).arg(strongest)));
}

void TimelinePaintTest::scrollIndicatorForSixHundredMilliseconds()
{
    Bar b(100);
    qint64 now = 5000;
    b.bar.setClock([&now] { return now; });
    setSpanListForScroll(b.bar);
    const int x = 1036 - 4;
    auto thumbRows = [x](const QImage &img) {
        int rows = 0;
        for (int y = 92; y < 282; ++y)
            rows += near(img.pixel(x, y), blend(QColor("#9A9EA8"), 150 / 255.0, Qt::black), 3);
        return rows;
    };
    QCOMPARE(thumbRows(shot(b.bar)), 0); // not scrolled yet
    b.bar.setLaneScroll(30);
    // Thumb length 190 * 190 / 294 = 122.8 px.
    const int shown = thumbRows(shot(b.bar));
    QVERIFY2(qAbs(shown - 122.8) <= 2, qPrintable(QString::number(shown)));
    now += 599;
    QVERIFY(thumbRows(shot(b.bar)) > 100);
    now += 1;
    QCOMPARE(thumbRows(shot(b.bar)), 0);
}

void TimelinePaintTest::cardsOverTheLanes()
{
    // Counts card-coloured pixels (the card fill over the dark lanes) and
    // light text pixels in a band of rows.
    auto card = [](const QImage &img, int x0, int x1, int y0, int y1, int *text) {
        int fill = 0;
        *text = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) {
                const QRgb c = img.pixel(x, y);
                fill += near(c, blend(QColor("#1B1D23"), 242 / 255.0, QColor(8, 8, 8)), 3)
                        || near(c, blend(QColor("#1B1D23"), 242 / 255.0, Qt::black), 3);
                *text += qRed(c) > 120;
            }
        return fill;
    };
    Bar b(100);
    b.bar.setCameraEnabled(true);
    // The carve hint above the camera band, centred on the pointer.
    sendMouse(&b.bar, QEvent::MouseMove, QPointF(b.bar.timeToX(50), 157), Qt::NoButton, Qt::NoButton);
    int text = 0;
    QImage img = shot(b.bar);
    const int px = int(b.bar.timeToX(50));
    QVERIFY(card(img, px - 90, px + 90, 130, 150, &text) > 200);
    QVERIFY(text > 20);
    // Off the band: no hint.
    sendMouse(&b.bar, QEvent::MouseMove, QPointF(b.bar.timeToX(50), 105), Qt::NoButton, Qt::NoButton);
    img = shot(b.bar);
    QCOMPARE(card(img, px - 90, px + 90, 130, 150, &text), 0);
    // The selected chip's information card above its row.
    b.bar.setSpans(EditObjectKind::Blur, {{30, 40}});
    b.bar.selectSegment(EditObjectKind::Blur, 0, false);
    img = shot(b.bar);
    const int left = int(b.bar.timeToX(30));
    QVERIFY(card(img, left, left + 100, 110, 122, &text) > 200);
    QVERIFY(text > 20);
}

void TimelinePaintTest::glyphsAndMonoFontResolve()
{
    // The chip labels' symbols and the ellipsis must come from a real font
    // through fontconfig, not a missing-glyph box.
    TimelineBar bar;
    QFont chip = bar.font();
    chip.setPixelSize(11);
    const QString wanted = QStringLiteral("\u2726\u270e\u00d7\u2026\u2013");
    QTextLayout layout(wanted, chip);
    layout.beginLayout();
    layout.createLine();
    layout.endLayout();
    for (const QChar ch : wanted) {
        bool found = false;
        for (const QGlyphRun &run : layout.glyphRuns())
            found = found || run.rawFont().supportsCharacter(ch);
        QVERIFY2(found, qPrintable(QStringLiteral("no font for U+%1").arg(ch.unicode(), 4, 16, QLatin1Char('0'))));
    }
    QVERIFY(QFontInfo(monoFont(bar.font(), 10)).fixedPitch());
}

void TimelinePaintTest::ghostSlotPulse()
{
    QCOMPARE(ghostPulseOpacity(0), 0.55);
    QVERIFY(qAbs(ghostPulseOpacity(M_PI / 2) - 0.7) < 1e-12);
    QVERIFY(qAbs(ghostPulseOpacity(-M_PI / 2) - 0.4) < 1e-12);

    GhostSlot slot(true);
    blackBackground(slot);
    slot.resize(168, 120);
    QCOMPARE(slot.accessibleName(), QStringLiteral("Snapshot slot, analysing"));
    QCOMPARE(slot.toolTip(), QStringLiteral("Analysing\u2026"));
    auto strongestOutline = [](const QImage &img) {
        int m = 0;
        for (int x = 20; x < 148; ++x)
            m = std::max(m, qBlue(img.pixel(x, 1)));
        return m;
    };
    const QImage first = shot(slot);
    const int atZero = strongestOutline(first);
    QVERIFY(atZero > 0);
    // The text in the centre.
    int textPixels = 0;
    for (int y = 50; y < 70; ++y)
        for (int x = 40; x < 128; ++x)
            textPixels += qRed(first.pixel(x, y)) > 60;
    QVERIFY(textPixels > 10);
    for (int i = 0; i < 17; ++i) // phase 1.53, near the brightest
        slot.onShimmerTick();
    QVERIFY(qAbs(slot.phase() - 1.53) < 1e-9);
    const double ratio = double(strongestOutline(shot(slot))) / atZero;
    QVERIFY2(qAbs(ratio - ghostPulseOpacity(1.53) / 0.55) < 0.1, qPrintable(QString::number(ratio)));

    GhostSlot quiet(false);
    blackBackground(quiet);
    quiet.resize(168, 120);
    QVERIFY(quiet.accessibleName().isEmpty());
    QCOMPARE(quiet.toolTip(), QStringLiteral("Analysing\u2026"));
    const QImage plain = shot(quiet);
    int quietText = 0;
    for (int y = 50; y < 70; ++y)
        for (int x = 40; x < 128; ++x)
            quietText += qRed(plain.pixel(x, y)) > 60;
    QCOMPARE(quietText, 0);
    // The pulse runs on its own 90 ms timer.
    QTRY_VERIFY_WITH_TIMEOUT(quiet.phase() > 0, 5000);
}

VELMARINTH_TEST_MAIN(TimelinePaintTest)
#include "tst_timeline_paint.moc"
