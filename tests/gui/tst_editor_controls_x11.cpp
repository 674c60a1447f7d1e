// The editor's transport bar, snapshot annotator and crop overlay on a
// private desktop (Xvfb, openbox): real pointer and key input through
// xdotool, judged by the signals the gallery prints, the transport bar's
// texts in both forms, an x11grab picture of it, and the annotator's saved
// marks read back by Python's json module.

#include "tests/gui/DesktopSession.h"
#include "tests/gui/GalleryProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

using namespace velmarinth::test;

namespace {

// Tells the gallery's answers to commands from the signal lines it prints, by how the line starts:
// "at none" is a reply, "snapToggled(0)" is not. A new kind of reply needs its prefix in the list,
// and no signal name may begin with one of these words.
bool isReply(const QString &line)
{
    static const QStringList replies = {"ready ", "at ", "slider ", "ok", "texts ", "json ", "grabbed ", "unknown "};
    for (const QString &r : replies)
        if (line.startsWith(r))
            return true;
    return false;
}

// One run of the gallery program, with the mode as its only argument to choose what it shows. The
// tests turn positions inside the widget into screen positions by adding them to the top left of
// rect, so rect is of use only once start() has returned true.
class Gallery : public GalleryProcess {
public:
    Gallery() : GalleryProcess(QStringLiteral("tests/gui/editor_controls_gallery"), {isReply, {}, QStringLiteral("texts")}) {}

    // The ready line carries the shown widget's place: "ready x y w h".
    bool start(const QString &display, const QString &mode)
    {
        if (!GalleryProcess::start(display, {mode}))
            return false;
        const QStringList w = readyLine().split(QLatin1Char(' '));
        // Word 0 is "ready" itself, so the numbers start at 1. value() gives an empty string for a
        // missing word, which makes a short line end in zeros instead of an index out of range.
        rect = QRect(w.value(1).toInt(), w.value(2).toInt(), w.value(3).toInt(), w.value(4).toInt());
        return true;
    }
    // The transport test takes a result of (0, 0) to mean that the control was not found.
    QPoint where(const QString &name) { return point(QStringLiteral("where ") + name); }

    QRect rect;
};

} // namespace

// The tests share one desktop and one temporary directory, while each starts its own gallery, so
// marks, zoom and mode do not carry over from one test to the next.
class EditorControlsX11Test : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void transportBar();
    void annotatorOverAPicture();
    void cropConfirmedWithReturn();

private:
    bool xdotool(const QStringList &args) { return m_desktop.x(QStringLiteral("xdotool"), args) == 0; }
    void click(QPoint g);
    void drag(const QList<QPoint> &points);
    QImage screenshot(const QString &name, const QRect &area);

    DesktopSession m_desktop;
    // Holds the grabbed pictures and is deleted along with the test object.
    QTemporaryDir m_dir;
};

void EditorControlsX11Test::initTestCase()
{
    // Checked before anything starts, with the tool's name as the failure message. When
    // initTestCase fails, Qt Test runs none of the test functions.
    for (const char *tool : {"Xvfb", "openbox", "xdotool", "ffmpeg"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    // The desktop has to be larger than the widgets shown on it, the largest being the 1280x720
    // picture.
    QVERIFY2(m_desktop.start(QSize(1400, 900)), qPrintable(m_desktop.error()));
}

void EditorControlsX11Test::cleanupTestCase()
{
    m_desktop.stop();
}

// Takes screen coordinates. A failing QVERIFY here marks the test as failed but returns only from
// this helper, so the calling test goes on to its next line.
void EditorControlsX11Test::click(QPoint g)
{
    QVERIFY(xdotool({"mousemove", QString::number(g.x()), QString::number(g.y()), "click", "1"}));
}

// Presses at the first point, passes through the others in order and releases at the last. Each
// move is its own xdotool run, so the widget gets a series of moves and not one jump. The list
// must not be empty, because first() needs an element.
void EditorControlsX11Test::drag(const QList<QPoint> &points)
{
    QVERIFY(xdotool({"mousemove", QString::number(points.first().x()), QString::number(points.first().y())}));
    QVERIFY(xdotool({"mousedown", "1"}));
    for (int i = 1; i < points.size(); ++i)
        QVERIFY(xdotool({"mousemove", QString::number(points.at(i).x()), QString::number(points.at(i).y())}));
    QVERIFY(xdotool({"mouseup", "1"}));
}

// Grabs one frame of the given screen area. A failed grab only prints ffmpeg's output: the file is
// then missing, the image loads as null and stays null through the conversion, so a caller that
// depends on the picture has to check isNull().
QImage EditorControlsX11Test::screenshot(const QString &name, const QRect &area)
{
    const QString png = m_dir.filePath(name + QStringLiteral(".png"));
    QByteArray output;
    // The x11grab input is the display followed by the offset, so display :5 with an area at (10,
    // 20) becomes ":5+10,20". The pointer is left out of the picture, since it may still rest on a
    // control.
    const int rc = runProcess(QStringLiteral("ffmpeg"),
                              {"-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-video_size",
                               QStringLiteral("%1x%2").arg(area.width()).arg(area.height()), "-i",
                               QStringLiteral("%1+%2,%3").arg(m_desktop.display()).arg(area.x()).arg(area.y()),
                               "-frames:v", "1", png},
                              &output, 30000);
    if (rc != 0)
        qWarning() << output;
    QImage shot(png);
    // When the variable names a directory, a copy is kept there for looking at after the run.
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        shot.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/controls_") + name
                  + QStringLiteral(".png"));
    return shot.convertToFormat(QImage::Format_RGB32);
}

void EditorControlsX11Test::transportBar()
{
    Gallery g;
    QVERIFY2(g.start(m_desktop.display(), QStringLiteral("transport")), g.errors().constData());

    // Full form at 1200 px, compact at 979 px.
    const QString full = g.command(QStringLiteral("texts"));
    for (const QString &t : {QStringLiteral("1:15.3 / 1:00 (3:20 raw)"), QStringLiteral("\u2295 Insert at playhead"),
                             QStringLiteral("\u25C7 Snapshot (K)"), QStringLiteral("1.0\u00D7"),
                             QStringLiteral("\u22A2 In"), QStringLiteral("Out \u22A3"), QStringLiteral("Tracks \u2304")})
        QVERIFY2(full.contains(t), qPrintable(full));
    const QImage shot = screenshot(QStringLiteral("transport_full"), g.rect);
    QVERIFY(!shot.isNull());
    // The bar is drawn: its light readout text and button borders stand out
    // from the dark background.
    int light = 0;
    // Counts pixels with a grey value above 150. A bar that stayed blank and dark would give about
    // none, and more than 200 are required.
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (qGray(shot.pixel(x, y)) > 150)
                ++light;
    QVERIFY2(light > 200, qPrintable(QString::number(light)));

    QCOMPARE(g.command(QStringLiteral("width 979")), QStringLiteral("ok"));
    const QString compact = g.command(QStringLiteral("texts"));
    // The texts are joined by "|", so the sign directly followed by "|" means a label that ends
    // there. The full label "⊕ Insert at playhead" has a space after the sign and cannot match.
    QVERIFY2(compact.contains(QStringLiteral("|\u2295|")) || compact.contains(QStringLiteral("\u2295|")),
             qPrintable(compact));
    QVERIFY2(compact.contains(QStringLiteral("1:15.3 / 3:20")) && !compact.contains(QStringLiteral("raw")),
             qPrintable(compact));
    QVERIFY2(!compact.contains(QStringLiteral("1.0\u00D7")), qPrintable(compact));
    screenshot(QStringLiteral("transport_compact"), QRect(g.rect.topLeft(), QSize(979, 46)));
    // Back to the full width before any control is looked up and clicked.
    QCOMPARE(g.command(QStringLiteral("width 1200")), QStringLiteral("ok"));

    // Clicks print their signals.
    const QList<QPair<QString, QString>> clicks = {
        {"Back 5 seconds", "stepBackClicked"},
        {"Play", "playPauseClicked"},
        {"Forward 5 seconds", "stepForwardClicked"},
        {"Set trim in point", "trimInClicked"},
        {"Set trim out point", "trimOutClicked"},
        {"Insert at playhead", "insertClicked"},
        {"Snap while dragging", "snapToggled(0)"},
        {"Drop a snapshot at the playhead", "dropSnapshotClicked"},
        {"Zoom timeline in", "zoomFactorRequested(1.5)"},
        {"Collapse tracks", "collapseToggled(1)"},
    };
    // Each position is asked for just before its click, in case an earlier click moved the layout.
    // The order matters for the values: snapping starts switched on, so its first click reports 0,
    // and the first zoom step reports 1.5.
    for (const auto &c : clicks) {
        const QPoint at = g.where(c.first);
        QVERIFY2(at != QPoint(0, 0), qPrintable(c.first));
        click(at);
        // The whole list is compared, so a second signal returned with the expected one fails as
        // well.
        QCOMPARE(g.signalLines(1), QStringList{c.second});
    }

    // Dragging the zoom slider from end to end requests 1.0 … 10.0.
    const QStringList s = g.command(QStringLiteral("slider")).split(QLatin1Char(' '));
    // The reply is "slider x y w h" in screen coordinates, again with the word itself at index 0.
    const QRect slider(s.value(1).toInt(), s.value(2).toInt(), s.value(3).toInt(), s.value(4).toInt());
    const int cy = slider.center().y();
    // Starts 4 px inside the left end so that the press lands on the slider, then moves right in
    // steps of 10 px.
    QList<QPoint> path = {QPoint(slider.left() + 4, cy)};
    for (int x = slider.left() + 10; x < slider.right() + 40; x += 10)
        path << QPoint(x, cy);
    // Overshoots the left end by 40 px and then the right end by 60 px. Going past both ends makes
    // the slider reach its limits, so both 1.0 and 10.0 must be requested whatever the handle's
    // width.
    path << QPoint(slider.left() - 40, cy) << QPoint(slider.right() + 60, cy);
    drag(path);
    const QStringList zooms = g.signalLines(3);
    QVERIFY2(zooms.size() >= 3, qPrintable(zooms.join(',')));
    QVERIFY2(zooms.contains(QStringLiteral("zoomFactorRequested(10.0)")), qPrintable(zooms.join(',')));
    QVERIFY2(zooms.contains(QStringLiteral("zoomFactorRequested(1.0)")), qPrintable(zooms.join(',')));
    for (const QString &z : zooms) {
        QVERIFY2(z.startsWith(QLatin1String("zoomFactorRequested(")), qPrintable(z));
        // "zoomFactorRequested(" is 20 characters long, and the 21 taken off the size also drops
        // the closing bracket: "zoomFactorRequested(10.0)" has 25 characters and leaves "10.0".
        // Text that is not a number becomes 0 and fails the lower bound.
        const double f = z.mid(20, z.size() - 21).toDouble();
        QVERIFY2(f >= 1.0 && f <= 10.0, qPrintable(z));
    }

    // Guide mode: skip, play, the readout and the zoom controls remain.
    QCOMPARE(g.command(QStringLiteral("guide 1")), QStringLiteral("ok"));
    // The first 6 characters are the word "texts" and its space.
    const QStringList guide = g.command(QStringLiteral("texts")).mid(6).split(QLatin1Char('|'));
    QStringList expected = {QStringLiteral("\u23EE\uFE0E"), QStringLiteral("\u23ED\uFE0E"),
                            QStringLiteral("1:15.3 / 1:00 (3:20 raw)"), QStringLiteral("\u2212"),
                            QStringLiteral("[slider]"), QStringLiteral("+")};
    QStringList got = guide;
    // Its value depends on where the drag left the zoom, so it is taken out. Both lists are then
    // sorted, because only which controls remain is checked here, not their order.
    got.removeIf([](const QString &t) { return t.endsWith(QStringLiteral("\u00D7")); }); // the zoom readout
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(got, expected);
    for (const char *hidden : {"Set trim in point", "Insert at playhead", "Snap while dragging", "Collapse tracks"})
        QCOMPARE(g.command(QStringLiteral("where ") + QLatin1String(hidden)), QStringLiteral("at none"));
    screenshot(QStringLiteral("transport_guide"), g.rect);
}

void EditorControlsX11Test::annotatorOverAPicture()
{
    Gallery g;
    QVERIFY2(g.start(m_desktop.display(), QStringLiteral("annotator")), g.errors().constData());
    const QPoint o = g.rect.topLeft(); // the 1280x720 picture
    // At this size one screen pixel is one picture pixel, which lets the click offsets be compared
    // with the saved positions below.
    QCOMPARE(g.rect.size(), QSize(1280, 720));

    QCOMPARE(g.command(QStringLiteral("tool draw")), QStringLiteral("ok"));
    QList<QPoint> stroke;
    // 21 points on a straight line from (200, 200) to (700, 360).
    for (int i = 0; i <= 20; ++i)
        stroke << o + QPoint(200 + i * 25, 200 + i * 8);
    drag(stroke);
    // The number is the total of marks so far, and the whole drag adds just one.
    QCOMPARE(g.signalLines(1), QStringList{QStringLiteral("marksChanged(1)")});

    QCOMPARE(g.command(QStringLiteral("tool pin")), QStringLiteral("ok"));
    // The last pin sits on the picture's bottom right pixel, so the edge has to accept a click and
    // keep its position.
    const QList<QPoint> pins = {QPoint(100, 500), QPoint(640, 360), QPoint(1279, 719)};
    for (const QPoint &p : pins)
        click(o + p);
    QCOMPARE(g.signalLines(3), (QStringList{"marksChanged(2)", "marksChanged(3)", "marksChanged(4)"}));

    QCOMPARE(g.command(QStringLiteral("tool text")), QStringLiteral("ok"));
    click(o + QPoint(300, 100));
    // The click above opens the text entry, and the mark is counted once Return ends it. The 40 ms
    // between keys gives the widget time to take each one.
    QVERIFY(xdotool({"type", "--delay", "40", "Login button"}));
    QVERIFY(xdotool({"key", "Return"}));
    QCOMPARE(g.signalLines(1), QStringList{QStringLiteral("marksChanged(5)")});
    screenshot(QStringLiteral("annotator"), g.rect);

    const QString json = g.command(QStringLiteral("json")).mid(5);
    // Prints a line per mark: kind, number, count of points, x, y and text. The saved points are
    // fractions of the picture, so 0.5 across becomes 640. Spaces in the text become underscores,
    // otherwise splitting the line at spaces would break the text into several fields.
    const QString script = QStringLiteral(
        "import json,sys\n"
        "for m in json.loads(sys.stdin.read()):\n"
        "    x, y = m['points'][0]\n"
        "    print(m['kind'], m.get('number', 0), len(m['points']), round(x * 1280, 2), round(y * 720, 2), "
        "m.get('text', '-').replace(' ', '_'))\n");
    QByteArray out;
    // The marks go in through standard input. If they are not valid JSON, Python exits with an
    // error and the comparison with 0 fails.
    QCOMPARE(runProcess(qEnvironmentVariable("VELMARINTH_PYTHON", QStringLiteral("python3")), {"-c", script}, &out,
                        30000, json.toUtf8()),
             0);
    const QList<QByteArray> lines = out.trimmed().split('\n');
    QCOMPARE(lines.size(), 5);
    const QList<QByteArray> first = lines.at(0).split(' ');
    // Either kind is accepted for the straight drag, as long as it kept at least two points.
    QVERIFY2(first.at(0) == "stroke" || first.at(0) == "arrow", lines.at(0));
    QVERIFY(first.at(2).toInt() >= 2);
    for (int i = 0; i < 3; ++i) {
        const QList<QByteArray> f = lines.at(1 + i).split(' ');
        QCOMPARE(f.at(0), QByteArray("pin"));
        QCOMPARE(f.at(1).toInt(), i + 1);
        QVERIFY2(qAbs(f.at(3).toDouble() - pins.at(i).x()) <= 1.0, lines.at(1 + i));
        QVERIFY2(qAbs(f.at(4).toDouble() - pins.at(i).y()) <= 1.0, lines.at(1 + i));
    }
    const QList<QByteArray> text = lines.at(4).split(' ');
    QCOMPARE(text.at(0), QByteArray("text"));
    QCOMPARE(text.at(5), QByteArray("Login_button"));
    QVERIFY(qAbs(text.at(3).toDouble() - 300) <= 1.0);
    QVERIFY(qAbs(text.at(4).toDouble() - 100) <= 1.0);
}

// The confirmed rectangle is in video pixels, twice the size of the area on screen. The press at
// (241, 135) becomes (482, 270), and the drag of 480 by 270 to (721, 405) becomes 960 by 540. The
// middle point only adds motion and does not affect the result.
void EditorControlsX11Test::cropConfirmedWithReturn()
{
    Gallery g;
    QVERIFY2(g.start(m_desktop.display(), QStringLiteral("crop")), g.errors().constData());
    const QPoint o = g.rect.topLeft(); // the 960x540 video area
    drag({o + QPoint(241, 135), o + QPoint(500, 300), o + QPoint(721, 405)});
    QVERIFY(xdotool({"key", "Return"}));
    const QStringList got = g.signalLines(1);
    // Checked first, since first() on an empty list is not allowed.
    QCOMPARE(got.size(), 1);
    QCOMPARE(got.first(), QStringLiteral("cropConfirmed(482,270,960,540)"));
}

VELMARINTH_TEST_MAIN(EditorControlsX11Test)
#include "tst_editor_controls_x11.moc"
