// Annotation marks: their JSON form and the painter.

#include "recording/edit/AnnotationMark.h"
#include "tests/support/TestMain.h"

#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>

#include <cmath>
#include <limits>

using namespace velmarinth::recording;

namespace {

// Turns a literal into the expected value for writeMarks. JSON that does not parse gives an empty
// array rather than an error, so a typo here shows up only as a failed comparison.
QJsonArray parseArray(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

// A new QImage holds uninitialised pixels, so the fill is what makes a later "nothing was drawn"
// check meaningful.
QImage blank(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// Paints onto a clear canvas that the marks' 0 to 1 coordinates are stretched over: at the default
// 1000 by 200, the point (0.1, 0.5) lands on pixel (100, 100). The painter is ended before the
// image is returned, so no paint device is still active on it.
QImage paint(const QList<AnnotationMark> &marks, double progress, int w = 1000, int h = 200)
{
    QImage image = blank(w, h);
    QPainter painter(&image);
    paintMarks(painter, QRectF(0, 0, w, h), marks, progress);
    painter.end();
    return image;
}

// Pixels of column x whose alpha is above one half: the drawn line's width there.
int thicknessAt(const QImage &image, int x)
{
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        n += qAlpha(image.pixel(x, y)) > 127 ? 1 : 0;
    return n;
}

// Demands an alpha of exactly 0 everywhere, so even one faint antialiased pixel counts as drawn.
bool transparentImage(const QImage &image)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) != 0)
                return false;
    return true;
}

// Builds a horizontal mark with evenly spaced points. It needs at least two points, because the
// spacing divides by points - 1 and a single point would get a NaN x. With 10 points from 0.1 to
// 0.9, point 4 sits at 0.1 + 0.8 * 4 / 9 = 0.4556, which is pixel 455 on the default canvas.
AnnotationMark line(int kind, int points, double x0, double x1, double y, double width = 0.02)
{
    AnnotationMark m;
    m.kind = kind;
    m.width = width;
    m.color = QColor(255, 0, 0);
    for (int i = 0; i < points; ++i)
        m.points.append(QPointF(x0 + (x1 - x0) * i / (points - 1), y));
    return m;
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. The JSON tests compare values, while the painter tests draw into a small image and
// probe single pixels or columns, so their expected numbers follow from the canvas size passed to
// paint.
class TestAnnotationMarks : public QObject {
    Q_OBJECT

private slots:
    void readMarks_data();
    void readMarks();
    void writeMarks();
    void roundTrip();
    void strokeTapers();
    void arrowKeepsItsEnd();
    void revealAndArrowHead();
    void textLabelStaysInside();
    void textColourFollowsFill_data();
    void textColourFollowsFill();
    void pinNumber();
    void progressBounds();
    void skippedMarks();
    void marksOnImage();
};

// The count column is the number of marks that survive reading; the remaining columns describe the
// last survivor. Rows that leave out the colour or width expect the defaults #7b6cf6 and 0.004.
void TestAnnotationMarks::readMarks_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("points");
    QTest::addColumn<QString>("color");
    QTest::addColumn<double>("width");

    QTest::newRow("arrow") << QByteArray(R"([{"kind":"arrow","points":[[0.1,0.2],[0.3,0.4]],"color":"#ff0000","width":0.01}])")
                           << 1 << 1 << 2 << "#ff0000" << 0.01;
    QTest::newRow("unknown kind is a stroke") << QByteArray(R"([{"kind":"circle","points":[[0.1,0.2]]}])") << 1 << 0 << 1
                                              << "#7b6cf6" << 0.004;
    QTest::newRow("kind not a string") << QByteArray(R"([{"kind":3,"points":[[0.1,0.2]]}])") << 1 << 0 << 1 << "#7b6cf6"
                                       << 0.004;
    QTest::newRow("text") << QByteArray(R"([{"kind":"text","points":[[0.5,0.5]],"text":"hi"}])") << 1 << 2 << 1
                          << "#7b6cf6" << 0.004;
    QTest::newRow("pin") << QByteArray(R"([{"kind":"pin","points":[[0.5,0.5]],"number":4}])") << 1 << 3 << 1 << "#7b6cf6"
                         << 0.004;
    // Six entries go in and two points are expected to remain. The test compares only the number
    // of points, not which entries supplied them.
    QTest::newRow("malformed points skipped")
        << QByteArray(R"([{"points":[[0.1],[0.1,0.2,0.3],"x",{"x":1},[0.5,"y"],[0.6,0.7]]}])") << 1 << 0 << 2
        << "#7b6cf6" << 0.004;
    // Four marks go in, but the first three end up without a usable point: no key, an empty list,
    // and a one-number point. Only the last is kept, and without a kind it reads as a stroke.
    QTest::newRow("no points dropped") << QByteArray(R"([{"kind":"pin"},{"points":[]},{"points":[[1]]},{"points":[[0.2,0.2]]}])")
                                       << 1 << 0 << 1 << "#7b6cf6" << 0.004;
    // A bare number, a string and a nested array are all ignored, so nothing is read. The zeros
    // and the empty colour are fillers that readMarks never compares.
    QTest::newRow("element not an object") << QByteArray(R"([5,"x",[[0.1,0.1]]])") << 0 << 0 << 0 << "" << 0.0;
    QTest::newRow("bad colour keeps the default") << QByteArray(R"([{"points":[[0.1,0.1]],"color":"nonsense"}])") << 1
                                                  << 0 << 1 << "#7b6cf6" << 0.004;
    QTest::newRow("width not a number") << QByteArray(R"([{"points":[[0.1,0.1]],"width":"wide"}])") << 1 << 0 << 1
                                        << "#7b6cf6" << 0.004;
}

// Each row goes through the JSON parser first, so the reader receives the same QJsonArray type
// that a loaded project would give it.
void TestAnnotationMarks::readMarks()
{
    QFETCH(QByteArray, json);
    QFETCH(int, count);
    QFETCH(int, kind);
    QFETCH(int, points);
    QFETCH(QString, color);
    QFETCH(double, width);
    const QList<AnnotationMark> marks = marksFromJson(QJsonDocument::fromJson(json).array());
    QCOMPARE(marks.size(), count);
    // last() must not be called on an empty list, so a row that expects no marks ends here.
    if (count == 0)
        return;
    QCOMPARE(marks.last().kind, kind);
    QCOMPARE(marks.last().points.size(), points);
    QCOMPARE(marks.last().color.name(), color);
    QCOMPARE(marks.last().width, width);
}

// Checks which keys the writer emits for each kind, and that optional keys are left out instead of
// being written with empty values.
void TestAnnotationMarks::writeMarks()
{
    AnnotationMark stroke;
    stroke.points = {QPointF(0.1, 0.2)};
    stroke.color = QColor(255, 0, 0, 128);
    AnnotationMark odd = stroke;
    // Kind 7 matches none of the known kinds. The writer falls back to "stroke" for it, and the
    // negative number does not reach the output.
    odd.kind = 7;
    odd.number = -3;
    AnnotationMark pin;
    pin.kind = AnnotationMark::Pin;
    pin.points = {QPointF(0.5, 0.5)};
    pin.number = 2;
    pin.text = QStringLiteral("note");
    AnnotationMark arrow;
    arrow.kind = AnnotationMark::Arrow;
    arrow.points = {QPointF(0, 0), QPointF(1, 1)};
    arrow.barbs = {QPointF(0.9, 0.8)};

    const QJsonArray out = marksToJson({stroke, odd, pin, arrow});
    QCOMPARE(out.size(), 4);
    const QJsonObject s = out[0].toObject();
    QCOMPARE(s.value("kind").toString(), QStringLiteral("stroke"));
    QCOMPARE(s.value("color").toString(), QStringLiteral("#ff0000")); // alpha is not stored
    QCOMPARE(s.value("width").toDouble(), 0.004);
    QVERIFY(!s.contains("barbs") && !s.contains("text") && !s.contains("number"));
    QCOMPARE(s.value("points").toArray(), parseArray("[[0.1,0.2]]"));
    QCOMPARE(out[1].toObject().value("kind").toString(), QStringLiteral("stroke"));
    QVERIFY(!out[1].toObject().contains("number"));
    QCOMPARE(out[2].toObject().value("kind").toString(), QStringLiteral("pin"));
    QCOMPARE(out[2].toObject().value("number").toInt(), 2);
    QCOMPARE(out[2].toObject().value("text").toString(), QStringLiteral("note"));
    QCOMPARE(out[3].toObject().value("kind").toString(), QStringLiteral("arrow"));
    QCOMPARE(out[3].toObject().value("barbs").toArray(), parseArray("[[0.9,0.8]]"));
    // A second call with the same marks must give the same array, so output does not depend on
    // earlier calls.
    QCOMPARE(marksToJson({stroke, odd, pin, arrow}), out);
}

// Reading and then writing must reproduce the array exactly. Each mark therefore spells out its
// colour and width even where they equal the defaults, because the writer emits both and a shorter
// input would come back with extra keys. Key order inside an object does not matter to the
// comparison.
void TestAnnotationMarks::roundTrip()
{
    const QByteArray json = R"([{"kind":"arrow","points":[[0.1,0.2],[0.3,0.4]],"barbs":[[0.25,0.3]],"color":"#12ab34","width":0.01},)"
                            R"({"kind":"text","points":[[0.5,0.5]],"text":"Look","color":"#ffffff","width":0.004},)"
                            R"({"kind":"pin","points":[[0.7,0.1]],"number":3,"color":"#7b6cf6","width":0.004}])";
    const QJsonArray array = QJsonDocument::fromJson(json).array();
    QCOMPARE(marksToJson(marksFromJson(array)), array);
}

// Checks the drawn width along a stroke. A line with only two points stays thin, about 3 px
// instead of 20, while a long one starts thin, reaches full width and thins out again. The
// one-pixel tolerances leave room for antialiasing at the edges.
void TestAnnotationMarks::strokeTapers()
{
    // D = 0.02 * 1000 = 20 px.
    const QImage two = paint({line(AnnotationMark::Stroke, 2, 0.1, 0.9, 0.5)}, 1.0);
    QVERIFY2(std::abs(thicknessAt(two, 500) - 3) <= 1, qPrintable(QString::number(thicknessAt(two, 500))));

    const QImage hundred = paint({line(AnnotationMark::Stroke, 100, 0.05, 0.95, 0.5)}, 1.0);
    // The line runs from x 50 to 950, and 100 points make 99 segments of about 9.09 px each.
    const double step = 900.0 / 99;
    // Sampling halfway between two points keeps the probe away from the joints where the width
    // changes. Segment 50 gives 50 + 9.09 * 50.5, so column 509.
    auto segmentMiddle = [step](int i) { return int(50 + step * (i + 0.5)); };
    QVERIFY(thicknessAt(hundred, segmentMiddle(0)) <= 4);  // tapered start
    QVERIFY(std::abs(thicknessAt(hundred, segmentMiddle(50)) - 20) <= 1);
    QVERIFY(thicknessAt(hundred, segmentMiddle(98)) <= 4); // tapered end
    // The end taper covers the last 11 segments; the 12th from the end is full.
    QVERIFY(thicknessAt(hundred, segmentMiddle(87)) >= thicknessAt(hundred, segmentMiddle(89)) + 1);
}

// Draws the same line as strokeTapers but as an arrow: the start still tapers, while the last
// segment keeps the full 20 px. No barbs are set, so the width measured at the end is that of the
// shaft alone.
void TestAnnotationMarks::arrowKeepsItsEnd()
{
    const QImage arrow = paint({line(AnnotationMark::Arrow, 100, 0.05, 0.95, 0.5)}, 1.0);
    const double step = 900.0 / 99;
    QVERIFY(thicknessAt(arrow, int(50 + step * 0.5)) <= 4);
    QVERIFY(std::abs(thicknessAt(arrow, int(50 + step * 98.5)) - 20) <= 1);
}

// Progress reveals a line point by point, and the arrow head comes only near the very end. The
// probes at x 300 and 700 lie on either side of the last point revealed at one half.
void TestAnnotationMarks::revealAndArrowHead()
{
    // Ten points from x 100 to 900: at progress 0.5 only the first five (to x 455).
    const QImage half = paint({line(AnnotationMark::Stroke, 10, 0.1, 0.9, 0.5, 0.01)}, 0.5);
    QVERIFY(thicknessAt(half, 300) > 0);
    QCOMPARE(thicknessAt(half, 700), 0);
    // The same column is covered once progress reaches 1, which shows that the empty result above
    // came from the reveal and not from a badly chosen probe.
    QVERIFY(thicknessAt(paint({line(AnnotationMark::Stroke, 10, 0.1, 0.9, 0.5, 0.01)}, 1.0), 700) > 0);

    AnnotationMark arrow = line(AnnotationMark::Arrow, 2, 0.1, 0.5, 0.5, 0.01);
    // The tip is at pixel (500, 100) and the barbs end at (450, 60) and (450, 140). The head must
    // be missing at 0.97 and present at 0.98.
    arrow.barbs = {QPointF(0.45, 0.3), QPointF(0.45, 0.7)};
    // Midpoint of the upper barb line: (475, 80).
    QCOMPARE(qAlpha(paint({arrow}, 0.97).pixel(475, 80)), 0);
    QVERIFY(qAlpha(paint({arrow}, 0.98).pixel(475, 80)) > 0);
    QVERIFY(qAlpha(paint({arrow}, 1.0).pixel(475, 120)) > 0);
    // Without barbs the probed pixel stays clear, so the alpha found there before belongs to the
    // head and not to the shaft, which runs 20 px lower.
    QCOMPARE(qAlpha(paint({line(AnnotationMark::Stroke, 2, 0.1, 0.5, 0.5, 0.01)}, 1.0).pixel(475, 80)), 0);
}

// The anchor falls at pixel (396, 198) of a 400 by 200 image, too close to the corner for a label
// to fit, so the painter has to shift the box back inside.
void TestAnnotationMarks::textLabelStaysInside()
{
    AnnotationMark text;
    text.kind = AnnotationMark::Text;
    text.text = QStringLiteral("Edge label");
    text.points = {QPointF(0.99, 0.99)};
    const QImage image = paint({text}, 1.0, 400, 200);
    // Starting from -1 makes both range checks fail if the label is not drawn at all.
    int rightmost = -1, lowest = -1;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) > 0) {
                rightmost = std::max(rightmost, x);
                lowest = std::max(lowest, y);
            }
    // The box ends 2 px from the right edge; its shadow 2 px below the box.
    QVERIFY2(rightmost >= 395 && rightmost <= 397, qPrintable(QString::number(rightmost)));
    QVERIFY2(lowest >= 197 && lowest <= 199, qPrintable(QString::number(lowest)));

    // Text made only of spaces draws nothing, not even an empty box.
    text.text = QStringLiteral("   ");
    QVERIFY(transparentImage(paint({text}, 1.0, 400, 200)));
}

// The label text turns dark only on a very light fill. In HSL lightness the yellow (255, 250, 200)
// is about 227 and gets dark text, while (255, 240, 120) is about 187 and keeps white, so the
// switch lies somewhere between the two.
void TestAnnotationMarks::textColourFollowsFill_data()
{
    QTest::addColumn<QColor>("fill");
    QTest::addColumn<bool>("darkText");
    QTest::newRow("white fill, dark text") << QColor(Qt::white) << true;
    QTest::newRow("light yellow fill, dark text") << QColor(255, 250, 200) << true;
    QTest::newRow("lightness 187 keeps white text") << QColor(255, 240, 120) << false;
    QTest::newRow("purple fill, white text") << QColor(0x7B, 0x6C, 0xF6) << false;
    QTest::newRow("invalid colour uses the default") << QColor() << false;
}

// Counts near-black, near-white and fill-coloured pixels of a label. Minimum counts are used
// instead of an exact image, since glyph shapes depend on the installed font.
void TestAnnotationMarks::textColourFollowsFill()
{
    QFETCH(QColor, fill);
    QFETCH(bool, darkText);
    AnnotationMark text;
    text.kind = AnnotationMark::Text;
    text.text = QStringLiteral("MMMM");
    text.points = {QPointF(0.1, 0.1)};
    text.color = fill;
    const QImage image = paint({text}, 1.0, 800, 800);
    int dark = 0, white = 0, purple = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // The canvas stores premultiplied colours, so they are converted back before being
            // compared with plain RGB limits. Pixels with an alpha below 200 are skipped, which
            // keeps blended edges out of the counts.
            const QRgb p = qUnpremultiply(image.pixel(x, y));
            if (qAlpha(p) < 200)
                continue;
            if (qRed(p) < 60 && qGreen(p) < 60 && qBlue(p) < 60)
                ++dark;
            if (qRed(p) > 245 && qGreen(p) > 245 && qBlue(p) > 245)
                ++white;
            // The counter named purple holds matches for whichever fill the row uses. An invalid
            // colour is expected to be painted in the default #7b6cf6.
            const QColor wanted = fill.isValid() ? fill : QColor(0x7B, 0x6C, 0xF6);
            if (std::abs(qRed(p) - wanted.red()) < 12 && std::abs(qGreen(p) - wanted.green()) < 12
                && std::abs(qBlue(p) - wanted.blue()) < 12)
                ++purple;
        }
    if (darkText) {
        QVERIFY(dark > 20);
    } else {
        QVERIFY(white > 20);
    }
    QVERIFY(purple > 100); // the label's own fill
}

// A pin whose number was never set must look exactly like number 1, while another number must
// change the picture.
void TestAnnotationMarks::pinNumber()
{
    AnnotationMark pin;
    pin.kind = AnnotationMark::Pin;
    pin.points = {QPointF(0.5, 0.5)};
    pin.color = QColor(255, 0, 0);
    const QImage zero = paint({pin}, 1.0, 400, 400);
    pin.number = 1;
    const QImage one = paint({pin}, 1.0, 400, 400);
    pin.number = 7;
    const QImage seven = paint({pin}, 1.0, 400, 400);
    QCOMPARE(zero, one);
    QVERIFY(one != seven);
    // R = max(9, 400 * 0.012) = 9: inside the disc, away from the digit, the fill.
    const QRgb fill = one.pixel(200 + 6, 200);
    QCOMPARE(qAlpha(fill), 255);
    QVERIFY(qRed(fill) > 200 && qGreen(fill) < 40);
    // This pixel is about 20 px from the centre, well beyond the 9 px radius, so the pin must
    // leave it clear.
    QCOMPARE(qAlpha(one.pixel(200 + 14, 200 - 14)), 0);
}

// Progress at or below 0, or NaN, draws nothing, and anything above 1 is treated as 1.
void TestAnnotationMarks::progressBounds()
{
    AnnotationMark pin;
    pin.kind = AnnotationMark::Pin;
    pin.points = {QPointF(0.5, 0.5)};
    const QList<AnnotationMark> marks{pin, line(AnnotationMark::Stroke, 5, 0.1, 0.9, 0.3)};
    QVERIFY(transparentImage(paint(marks, 0.0)));
    QVERIFY(transparentImage(paint(marks, -1.0)));
    QVERIFY(transparentImage(paint(marks, std::numeric_limits<double>::quiet_NaN())));
    QCOMPARE(paint(marks, 2.0), paint(marks, 1.0));
    // A small progress pops the pin in smaller and fainter.
    const QImage early = paint({pin}, 0.2, 400, 400);
    const QImage full = paint({pin}, 1.0, 400, 400);
    QVERIFY(qAlpha(early.pixel(206, 200)) < qAlpha(full.pixel(206, 200)));
    // Ten pixels from the centre is just past the 9 px disc. The finished pin still has some alpha
    // there, but the shrunken early one does not reach it.
    QCOMPARE(qAlpha(early.pixel(210, 200)), 0);
    QVERIFY(qAlpha(full.pixel(210, 200)) > 0);
}

// Marks that cannot be drawn are passed over silently: one without points, one of an unknown kind
// and one with a broken coordinate.
void TestAnnotationMarks::skippedMarks()
{
    AnnotationMark empty;
    AnnotationMark unknown = line(AnnotationMark::Stroke, 3, 0.1, 0.9, 0.5);
    // The JSON reader and writer treat an unknown kind as a stroke, but the painter leaves it out,
    // so it must not be drawn as a line here.
    unknown.kind = 4;
    AnnotationMark broken = line(AnnotationMark::Stroke, 3, 0.1, 0.9, 0.5);
    // Only the middle point is NaN, yet the whole mark is dropped; the two good points are not
    // joined.
    broken.points[1].setX(std::numeric_limits<double>::quiet_NaN());
    QVERIFY(transparentImage(paint({empty, unknown, broken}, 1.0)));

    QImage image = blank(100, 100);
    QPainter painter(&image);
    // The mark itself is valid here. The empty target rectangle alone is the reason nothing is
    // painted.
    paintMarks(painter, QRectF(), {line(AnnotationMark::Stroke, 3, 0.1, 0.9, 0.5)}, 1.0);
    painter.end();
    QVERIFY(transparentImage(image));
}

// A null image stays null, and an empty mark list returns the image in its own format. Only when
// marks are drawn does the result become premultiplied ARGB.
void TestAnnotationMarks::marksOnImage()
{
    QVERIFY(paintMarksOnImage(QImage(), {line(AnnotationMark::Stroke, 2, 0.1, 0.9, 0.5)}).isNull());

    QImage rgb(200, 100, QImage::Format_RGB32);
    rgb.fill(Qt::black);
    const QImage same = paintMarksOnImage(rgb, {});
    QCOMPARE(same.format(), QImage::Format_RGB32);
    QCOMPARE(same, rgb);

    const QImage marked = paintMarksOnImage(rgb, {line(AnnotationMark::Stroke, 40, 0.1, 0.9, 0.5, 0.05)});
    QCOMPARE(marked.format(), QImage::Format_ARGB32_Premultiplied);
    QCOMPARE(marked.size(), rgb.size());
    QVERIFY(qRed(marked.pixel(100, 50)) > 200);
    QCOMPARE(qRed(rgb.pixel(100, 50)), 0); // the source is untouched

    // This source already has the result's format, so no conversion forces a new buffer. Because
    // QImage shares its data between copies, this case shows that painting still happens on a
    // separate copy.
    QImage premultiplied(200, 100, QImage::Format_ARGB32_Premultiplied);
    premultiplied.fill(Qt::black);
    const QImage copy = paintMarksOnImage(premultiplied, {line(AnnotationMark::Stroke, 40, 0.1, 0.9, 0.5, 0.05)});
    QVERIFY(qRed(copy.pixel(100, 50)) > 200);
    QCOMPARE(qRed(premultiplied.pixel(100, 50)), 0);
}

// The test class is declared in a .cpp file, so its moc output has to be included below for
// Q_OBJECT to link.
VELMARINTH_TEST_MAIN(TestAnnotationMarks)
#include "tst_annotation_marks.moc"
