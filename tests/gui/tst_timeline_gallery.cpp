// The timeline gallery (the timeline filled from project_full.json, a small
// owner applying seeks, trims, edits and deletions) on a private desktop:
// real pointer and key input through xdotool, judged by the signals the
// gallery prints in order, and its picture probed. The clip is 61.25 s over
// a 900 px time area starting at x 124 of the timeline.

#include "tests/gui/DesktopSession.h"
#include "tests/gui/GalleryProcess.h"
#include "tests/support/PaintChecks.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace velmarinth::test;

namespace {

constexpr double kDuration = 61.25;

double xOf(double t)
{
    return 124 + t / kDuration * 900;
}

double timeOf(int x)
{
    return (x - 124) / 900.0 * kDuration;
}

QString num(double v)
{
    return QString::number(v, 'g', 6);
}

// Timer-driven requests come whenever the window changes; the sequences
// below are judged without them.
bool isBackground(const QString &line)
{
    return line.startsWith(QLatin1String("thumbnailsNeeded")) || line.startsWith(QLatin1String("audioPeaksNeeded"));
}

class Gallery : public GalleryProcess {
public:
    Gallery()
        : GalleryProcess(QStringLiteral("tests/gui/timeline_gallery"), {isReplyWithoutParenthesis, isBackground, QStringLiteral("height")})
    {
    }

    bool start(const QString &display, bool reducedMotion)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (reducedMotion)
            env.insert(QStringLiteral("VELMARINTH_REDUCED_MOTION"), QStringLiteral("1"));
        else
            env.remove(QStringLiteral("VELMARINTH_REDUCED_MOTION"));
        return GalleryProcess::start(display, {}, env);
    }

    QPoint origin() { return point(QStringLiteral("where")); }
};

bool near(QRgb got, const QColor &want, int tolerance)
{
    return qAbs(qRed(got) - want.red()) <= tolerance && qAbs(qGreen(got) - want.green()) <= tolerance
           && qAbs(qBlue(got) - want.blue()) <= tolerance;
}

} // namespace

class TimelineGalleryTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void gesturesPrintTheirSequences();
    void pictureOfTheFilledTimeline();
    void collapseWithAndWithoutMotion();

private:
    bool xdotool(const QStringList &args) { return m_desktop.x(QStringLiteral("xdotool"), args) == 0; }
    // A left-button drag from local a to local b of the timeline.
    void drag(QPointF a, QPointF b);
    void click(QPointF p);
    void key(const QString &k) { QVERIFY(xdotool({QStringLiteral("key"), k})); }

    DesktopSession m_desktop;
    Gallery m_gallery;
    QPoint m_origin;
    QTemporaryDir m_dir;
};

void TimelineGalleryTest::initTestCase()
{
    for (const char *tool : {"Xvfb", "openbox", "xdotool"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    QVERIFY2(m_desktop.start(QSize(1400, 700)), qPrintable(m_desktop.error()));
    QVERIFY2(m_gallery.start(m_desktop.display(), false), m_gallery.errors().constData());
    QCOMPARE(m_gallery.command(QStringLiteral("focus")), QStringLiteral("ok"));
    m_origin = m_gallery.origin();
}

void TimelineGalleryTest::cleanupTestCase()
{
    m_gallery.stop();
    m_desktop.stop();
}

void TimelineGalleryTest::drag(QPointF a, QPointF b)
{
    m_origin = m_gallery.origin();
    const QPoint ga = m_origin + a.toPoint();
    const QPoint gb = m_origin + b.toPoint();
    QVERIFY(xdotool({"mousemove", QString::number(ga.x()), QString::number(ga.y())}));
    QVERIFY(xdotool({"mousedown", "1"}));
    QVERIFY(xdotool({"mousemove", QString::number(gb.x()), QString::number(gb.y())}));
    QVERIFY(xdotool({"mouseup", "1"}));
}

void TimelineGalleryTest::click(QPointF p)
{
    m_origin = m_gallery.origin();
    const QPoint g = m_origin + p.toPoint();
    QVERIFY(xdotool({"mousemove", QString::number(g.x()), QString::number(g.y()), "click", "1"}));
}

void TimelineGalleryTest::gesturesPrintTheirSequences()
{
    // A zoom moved right stops where the next zoom begins (its length kept).
    drag({xOf(1.75), 105}, {xOf(5.0), 105});
    QStringList lines = m_gallery.signalLines(3);
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines.at(0), QStringLiteral("segmentSelected(1,0)"));
    const QRegularExpression edited(QStringLiteral("^segmentEdited\\(1,0,([0-9.]+),([0-9.]+)\\)$"));
    const QRegularExpressionMatch m = edited.match(lines.at(2));
    QVERIFY2(m.hasMatch(), qPrintable(lines.join(' ')));
    QVERIFY(qAbs(m.captured(2).toDouble() - m.captured(1).toDouble() - 1.5) < 1e-3);
    QVERIFY(qAbs(m.captured(2).toDouble() - 4.0) < 0.002); // the neighbour's start
    QCOMPARE(lines.at(1), QString(lines.at(2)).replace(QStringLiteral("Edited"), QStringLiteral("Preview")));

    // The end edge of the "Plain" banner stops at the banner's 1 s minimum.
    drag({xOf(7.5), 235}, {xOf(3.0), 235});
    QCOMPARE(m_gallery.signalLines(4), QStringList({"segmentSelected(4,1)", "seekRequested(6)",
                                                    "segmentPreview(4,1,5,6)", "segmentEdited(4,1,5,6)"}));

    // The out trim handle of the untrimmed clip, dragged to about 50 s.
    const int trimX = 859;
    drag({xOf(kDuration), 70}, {double(trimX), 70});
    const QString t = num(timeOf(trimX));
    QCOMPARE(m_gallery.signalLines(3), QStringList({"trimChanged(0," + t + ")", "seekRequested(" + t + ")",
                                                    "trimChanged(0," + t + ")"}));

    // The camera's 9–9.5 s span: a click selects it, Delete removes it.
    click({xOf(9.25), 157});
    QCOMPARE(m_gallery.signalLines(2), QStringList({"segmentSelected(3,1)", "seekRequested(9)"}));
    key(QStringLiteral("Delete"));
    QCOMPARE(m_gallery.signalLines(1), QStringList({"segmentDeleted(3,1)"}));

    // A carve from 12 s (a STORY marker) back to 8 s (the end of the
    // featured camera span, its neighbour).
    drag({xOf(12) + 0.4, 157}, {xOf(8) + 0.4, 157});
    QCOMPARE(m_gallery.signalLines(2), QStringList({"seekRequested(8)", "cameraOffCarved(8,12)"}));

    // A scrub over the VIDEO row.
    drag({430, 70}, {560, 70});
    lines = m_gallery.signalLines(5);
    QCOMPARE(lines.size(), 5);
    QCOMPARE(lines.at(0), QStringLiteral("scrubBegan()"));
    QCOMPARE(lines.at(1), "seekRequested(" + num(timeOf(430)) + ")");
    QCOMPARE(lines.at(2), "scrubSeek(" + num(timeOf(560)) + ")");
    QCOMPARE(lines.at(3), "seekRequested(" + num(timeOf(560)) + ")");
    QCOMPARE(lines.at(4), QStringLiteral("scrubEnded()"));

    // Zoom in with the keyboard, then drag the ruler: the window pans.
    QCOMPARE(m_gallery.command(QStringLiteral("focus")), QStringLiteral("ok"));
    key(QStringLiteral("ctrl+equal"));
    QCOMPARE(m_gallery.signalLines(1), QStringList({"viewZoomChanged(1.5)"}));
    const QStringList before = m_gallery.command(QStringLiteral("view")).split(' ');
    drag({600, 10}, {500, 10});
    m_gallery.signalLines(0);
    const QStringList after = m_gallery.command(QStringLiteral("view")).split(' ');
    const double moved = after.value(1).toDouble() - before.value(1).toDouble();
    QVERIFY2(qAbs(moved - 100.0 / 900 * kDuration / 1.5) < 0.05, qPrintable(after.join(' ')));
    QVERIFY(qAbs((after.value(2).toDouble() - after.value(1).toDouble()) - kDuration / 1.5) < 1e-3);
    key(QStringLiteral("ctrl+0"));
    QCOMPARE(m_gallery.signalLines(1), QStringList({"viewZoomChanged(1)"}));

    // "]" with nothing selected takes the earliest object (a blur and an
    // iPhone span both start at 0.1 s: the blur's kind number is lower);
    // "[" from there wraps to the latest: the camera span and the "Plain"
    // banner both start at 5 s, and the banner's kind number is higher.
    key(QStringLiteral("bracketright"));
    QCOMPARE(m_gallery.signalLines(2), QStringList({"segmentSelected(2,0)", "seekRequested(0.1)"}));
    key(QStringLiteral("bracketleft"));
    QCOMPARE(m_gallery.signalLines(2), QStringList({"segmentSelected(4,1)", "seekRequested(5)"}));
    key(QStringLiteral("Delete"));
    QCOMPARE(m_gallery.signalLines(1), QStringList({"segmentDeleted(4,1)"}));
    key(QStringLiteral("bracketright"));
    m_gallery.signalLines(2);
    key(QStringLiteral("Right"));
    key(QStringLiteral("shift+Left"));
    QCOMPARE(m_gallery.signalLines(2), QStringList({"segmentEdited(2,0,0.2,5.1)", "segmentEdited(2,0,0,4.9)"}));
}

void TimelineGalleryTest::pictureOfTheFilledTimeline()
{
    // The playhead half a pixel into column 700, a zoom chip selected.
    QCOMPARE(m_gallery.command(QStringLiteral("view")), QStringLiteral("view 0 61.25"));
    const double playhead = timeOf(700) + 0.5 / 900 * kDuration;
    QCOMPARE(m_gallery.command("playhead " + QString::number(playhead, 'g', 17)), QStringLiteral("ok"));
    QCOMPARE(m_gallery.command(QStringLiteral("select 1 1")), QStringLiteral("ok"));
    m_gallery.signalLines(0);
    const QString path = m_dir.filePath(QStringLiteral("timeline.png"));
    QCOMPARE(m_gallery.command("grab " + path), "grabbed " + path);
    QImage img(path);
    QVERIFY(!img.isNull());
    img = img.convertToFormat(QImage::Format_RGB32);
    const QColor surface(0x15, 0x16, 0x1B);

    // Playhead line: white at alpha 235 over the strip.
    QVERIFY2(near(img.pixel(700, 30), blend(Qt::white, 235 / 255.0, surface), 3),
             qPrintable(QColor(img.pixel(700, 30)).name()));
    // The selected zoom chip in the accent.
    const int zoomRight = int(xOf(6.0));
    QVERIFY2(near(img.pixel(zoomRight - 4, 100), QColor("#7C6CF5"), 2), qPrintable(QColor(img.pixel(zoomRight - 4, 100)).name()));
    // The hidden iPhone span (0.1–0.9 s) is hatched: lines and gaps.
    int lit = 0, dark = 0;
    for (int x = int(xOf(0.1)) + 2; x < int(xOf(0.9)) - 1; ++x)
        lit += qBlue(img.pixel(x, 183)) > 55, dark += qBlue(img.pixel(x, 183)) < 40;
    QVERIFY2(lit > 0 && dark > 0, qPrintable(QStringLiteral("lit %1 dark %2").arg(lit).arg(dark)));
    // STORY diamonds.
    QVERIFY2(near(img.pixel(int(xOf(19.5)) - 5, 35), QColor("#C9C2FF"), 3), qPrintable(QColor(img.pixel(int(xOf(19.5)) - 5, 35)).name()));
    // Trim shading right of the out point over the thumbnails: darker than
    // the same thumbnail's colour would be.
    const QRgb shaded = img.pixel(int(xOf(55)), 70);
    QVERIFY2(std::max({qRed(shaded), qGreen(shaded), qBlue(shaded)}) < 90, qPrintable(QColor(shaded).name()));
    // The audio rows scrolled into view: the muted system MUTE badge and
    // "no mic".
    QCOMPARE(m_gallery.command(QStringLiteral("scroll 26")), QStringLiteral("ok"));
    QCOMPARE(m_gallery.command("grab " + path), "grabbed " + path);
    img = QImage(path).convertToFormat(QImage::Format_RGB32);
    const int systemTop = 92 + 6 * 26 - 26;
    bool badgeFill = false;
    for (int x = 70; x < 116 && !badgeFill; ++x)
        badgeFill = near(img.pixel(x, systemTop + 9), blend(QColor("#7C6CF5"), 46 / 255.0, QColor("#14161C")), 3);
    QVERIFY(badgeFill);
    int micText = 0;
    for (int y = systemTop + 30; y < systemTop + 60; ++y)
        for (int x = 132; x < 212; ++x)
            micText += qRed(img.pixel(x, y)) > 50;
    QVERIFY(micText > 10);
}

void TimelineGalleryTest::collapseWithAndWithoutMotion()
{
    // Animated: still full height as it starts, 94 px within a moment.
    QCOMPARE(m_gallery.command(QStringLiteral("collapse")), QStringLiteral("ok 284"));
    QCOMPARE(m_gallery.settledReply(QStringLiteral("height"), QStringLiteral("height 94"), 10000), QStringLiteral("height 94"));
    QCOMPARE(m_gallery.command(QStringLiteral("expand")), QStringLiteral("ok 94"));
    QCOMPARE(m_gallery.settledReply(QStringLiteral("height"), QStringLiteral("height 284"), 10000), QStringLiteral("height 284"));
    m_gallery.stop();

    // Reduced motion: at once.
    Gallery still;
    QVERIFY2(still.start(m_desktop.display(), true), still.errors().constData());
    QCOMPARE(still.command(QStringLiteral("collapse")), QStringLiteral("ok 94"));
}

VELMARINTH_TEST_MAIN(TimelineGalleryTest)
#include "tst_timeline_gallery.moc"
