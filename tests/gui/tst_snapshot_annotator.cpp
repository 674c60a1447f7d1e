// The snapshot annotator, offscreen: strokes through the ink model, pins,
// in-place and prompted text, the key rules, and the saved mark list read
// back by Python's json module.

#include "gui/SnapshotAnnotator.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace velmarinth;
using recording::AnnotationMark;

namespace {

// A 1280x720 picture at (20, 10) inside a 1320x740 annotator.
const QRectF kPicture(20, 10, 1280, 720);

// Host and annotator share an origin and a size of 1320x740, so a point in the tests is both a
// widget and a host position. As a fraction of the picture it is ((x - 20) / 1280, (y - 10) /
// 720). The host owns the annotator through Qt's parent link, so the raw pointer is good only
// while the fixture lives.
struct Fixture {
    QWidget host;
    SnapshotAnnotator *annotator = nullptr;
    Fixture()
    {
        host.resize(1320, 740);
        annotator = new SnapshotAnnotator(&host);
        annotator->setGeometry(0, 0, 1320, 740);
        annotator->setImageRect(kPicture);
        host.show();
    }
};

// Feeds a stroke straight to the ink model, without mouse events. Only the inner points go through
// moveAt: the first is the press and the last the release, so a list of two gives no move at all.
// The list must not be empty.
void drag(SnapshotAnnotator *a, const QList<QPointF> &points)
{
    a->pressAt(points.first());
    for (int i = 1; i < points.size() - 1; ++i)
        a->moveAt(points.at(i));
    a->releaseAt(points.last());
}

} // namespace

// Qt Test runs the private slots one by one in the order declared, so a new test must be listed
// here to run. Each test builds its own annotator and none relies on marks left by another. A
// failed QVERIFY or QCOMPARE returns from its function at once.
class SnapshotAnnotatorTest : public QObject {
    Q_OBJECT

private slots:
    void toolsAndMouseTransparency();
    void dragBecomesOneMarkAndPreviewFollows();
    void twoPointStrokeMakesNoMark();
    void pinsNumberFromTheHighestRemaining();
    void clickOutsideThePictureIsLetThrough();
    void inPlaceTextEndsWithReturn();
    void editorWidthNearTheRightEdge();
    void escapeClosesEditorThenTool();
    void backspaceRemovesTheLastMark();
    void settingTheToolAgainKeepsTheStroke();
    void lockedTextGoesThroughThePrompt();
    void savedMarksReadByPython();
};

void SnapshotAnnotatorTest::toolsAndMouseTransparency()
{
    SnapshotAnnotator a;
    QVERIFY(a.testAttribute(Qt::WA_TransparentForMouseEvents));
    // An unknown tool name is not stored: tool() still gives the empty string.
    a.setTool(QStringLiteral("moments"));
    QCOMPARE(a.tool(), QString());
    a.setTool(QStringLiteral("draw"));
    QCOMPARE(a.tool(), QStringLiteral("draw"));
    QVERIFY(!a.testAttribute(Qt::WA_TransparentForMouseEvents));
    QCOMPARE(a.cursor().shape(), Qt::CrossCursor);
    a.setTool(QStringLiteral("pin"));
    QCOMPARE(a.cursor().shape(), Qt::PointingHandCursor);
    // Locking overrides the tool: the pin tool stays set, yet the mouse passes through. That is
    // why unlocking alone, with no new setTool, makes the annotator take the mouse again.
    a.setLocked(true);
    QVERIFY(a.testAttribute(Qt::WA_TransparentForMouseEvents));
    QVERIFY(a.isHidden());
    a.setLocked(false);
    QVERIFY(!a.testAttribute(Qt::WA_TransparentForMouseEvents));
    // An invalid colour must not get through to color(), which still gives a valid one.
    a.setColor(QColor());
    QCOMPARE(a.color(), QColor(QStringLiteral("#7B6CF6")));
}

void SnapshotAnnotatorTest::dragBecomesOneMarkAndPreviewFollows()
{
    Fixture f;
    SnapshotAnnotator *a = f.annotator;
    a->setTool(QStringLiteral("draw"));
    QSignalSpy changed(a, &SnapshotAnnotator::marksChanged);
    QSignalSpy preview(a, &SnapshotAnnotator::previewChanged);

    // Through real mouse events: a press, moves with the button held, a release.
    const QPoint start(120, 110);
    QTest::mousePress(a, Qt::LeftButton, {}, start);
    QVERIFY(a->isDrawing());
    QVERIFY(a->strokePreview().isEmpty()); // one point only
    for (int i = 1; i <= 20; ++i) {
        // A drag move has no button as its cause but the left one as held, hence NoButton followed
        // by LeftButton. The last move, at i = 20, lands on (520, 250), and the release goes one
        // step further.
        QMouseEvent move(QEvent::MouseMove, QPointF(start + QPoint(i * 20, i * 7)), a->mapToGlobal(QPointF(start)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(a, &move);
    }
    const QList<AnnotationMark> preview1 = a->strokePreview();
    QCOMPARE(preview1.size(), 1);
    QCOMPARE(preview1.first().kind, int(AnnotationMark::Stroke));
    QCOMPARE(preview1.first().width, 0.004);
    // Points are kept as fractions of the picture, not pixels: the press at (120, 110) lies (100,
    // 100) from the picture's corner at (20, 10).
    QCOMPARE(preview1.first().points.first(), QPointF(100.0 / 1280, 100.0 / 720));
    QTest::mouseRelease(a, Qt::LeftButton, {}, start + QPoint(420, 147));

    // The moves are reported only through previewChanged; marksChanged waits for the release and
    // comes once for the whole stroke.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(a->marks().size(), 1);
    QVERIFY(a->marks().first().points.size() >= 2);
    // marks() gives a copy: keep it while walking its points.
    const QList<recording::AnnotationMark> marks = a->marks();
    for (const QPointF &p : marks.first().points)
        QVERIFY(p.x() >= 0 && p.x() <= 1 && p.y() >= 0 && p.y() <= 1);
    QVERIFY(a->strokePreview().isEmpty());
    QCOMPARE(preview.count(), 22); // press, 20 moves, release
}

void SnapshotAnnotatorTest::twoPointStrokeMakesNoMark()
{
    Fixture f;
    SnapshotAnnotator *a = f.annotator;
    a->setTool(QStringLiteral("draw"));
    QSignalSpy changed(a, &SnapshotAnnotator::marksChanged);
    QSignalSpy preview(a, &SnapshotAnnotator::previewChanged);
    // The ends are 200 pixels apart each way, so it is the lack of points between them, not a
    // short distance, that keeps this from becoming a mark.
    drag(a, {QPointF(100, 100), QPointF(300, 300)});
    QCOMPARE(changed.count(), 0);
    QVERIFY(a->marks().isEmpty());
    // One signal for the press and one for the release: the preview is reported as changed even
    // when the stroke is thrown away.
    QCOMPARE(preview.count(), 2);
    QVERIFY(!a->isDrawing());
}

void SnapshotAnnotatorTest::pinsNumberFromTheHighestRemaining()
{
    Fixture f;
    SnapshotAnnotator *a = f.annotator;
    a->setTool(QStringLiteral("pin"));
    for (int i = 0; i < 3; ++i)
        QTest::mouseClick(a, Qt::LeftButton, {}, QPoint(100 + 100 * i, 200));
    QCOMPARE(a->marks().size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(a->marks().at(i).kind, int(AnnotationMark::Pin));
        QCOMPARE(a->marks().at(i).number, i + 1);
    }
    // Undo removes pin 3 and leaves 2 as the highest, so the next pin is 3 again.
    a->undoLast();
    a->pressAt(QPointF(600, 200));
    QCOMPARE(a->marks().last().number, 3);
    // Numbers follow the highest pin, not the count.
    QList<AnnotationMark> marks = a->marks();
    marks[0].number = 7;
    // The edit above touched only a copy, so it has to be handed back. The pins are now 7, 2 and
    // 3: the highest gives 8 for the next one, where a count would give 4.
    a->setMarks(marks);
    a->pressAt(QPointF(700, 200));
    QCOMPARE(a->marks().last().number, 8);
}

void SnapshotAnnotatorTest::clickOutsideThePictureIsLetThrough()
{
    Fixture f;
    SnapshotAnnotator *a = f.annotator;
    for (const QString &tool : {QStringLiteral("draw"), QStringLiteral("pin"), QStringLiteral("text")}) {
        a->setTool(tool);
        // The point (5, 5) is inside the annotator but left of and above the picture. A real event
        // is needed because pressAt would not show whether the press was accepted.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), a->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        press.setAccepted(true);
        // Qt offers an ignored press to the parent next. The host is a plain QWidget, which
        // ignores it as well, so the event comes back unaccepted.
        QApplication::sendEvent(a, &press);
        QVERIFY2(!press.isAccepted(), qPrintable(tool));
        QVERIFY(a->marks().isEmpty());
        QVERIFY(!a->textEditor());
        QVERIFY(!a->isDrawing());
    }
    // An empty picture takes nothing either.
    a->setTool(QStringLiteral("pin"));
    // The point pressed next would lie inside kPicture, so only the empty rectangle can be what
    // refuses it.
    a->setImageRect(QRectF());
    a->pressAt(QPointF(100, 100));
    QVERIFY(a->marks().isEmpty());
}

void SnapshotAnnotatorTest::inPlaceTextEndsWithReturn()
{
    Fixture f;
    SnapshotAnnotator *a = f.annotator;
    QVERIFY(QTest::qWaitForWindowExposed(&f.host));
    a->setTool(QStringLiteral("text"));
    QSignalSpy changed(a, &SnapshotAnnotator::marksChanged);
    QTest::mouseClick(a, Qt::LeftButton, {}, QPoint(660, 370));
    QLineEdit *editor = a->textEditor();
    QVERIFY(editor);
    QCOMPARE(editor->placeholderText(), QStringLiteral("Type, then Return"));
    QCOMPARE(editor->pos(), QPoint(660, 370));
    // The picture ends at x = 1300, which leaves 640 pixels to the right of the click, so the
    // editor gets its full width.
    QCOMPARE(editor->width(), 260);
    QTest::keyClicks(editor, QStringLiteral("  Tap here "));
    QTest::keyClick(editor, Qt::Key_Return);
    QCOMPARE(changed.count(), 1); // Return and the end of editing commit once
    QVERIFY(!a->textEditor());
    QCOMPARE(a->marks().size(), 1);
    QCOMPARE(a->marks().first().kind, int(AnnotationMark::Text));
    // The blanks typed around the text are trimmed before it is stored.
    QCOMPARE(a->marks().first().text, QStringLiteral("Tap here"));
    // The mark sits where the click was: (660 - 20, 370 - 10) is the middle of the picture.
    QCOMPARE(a->marks().first().points.first(), QPointF(640.0 / 1280, 360.0 / 720));

    // An empty text makes no mark; a second click commits the open editor.
    QTest::mouseClick(a, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::keyClick(a->textEditor(), Qt::Key_Return);
    QCOMPARE(a->marks().size(), 1);
    QTest::mouseClick(a, Qt::LeftButton, {}, QPoint(100, 100));
    QTest::keyClicks(a->textEditor(), QStringLiteral("first"));
    QTest::mouseClick(a, Qt::LeftButton, {}, QPoint(300, 300));
    QCOMPARE(a->marks().size(), 2);
    QCOMPARE(a->marks().last().text, QStringLiteral("first"));
    // This is a new editor, opened at (300, 300) by the same click that stored "first".
    QVERIFY(a->textEditor());
}

// The width follows the room left up to the picture's right edge, within limits: 30 pixels of room
// still give 140, 200 give 200, and the 640 of the in-place text test give 260.
void SnapshotAnnotatorTest::editorWidthNearTheRightEdge()
{
    Fixture f;
    SnapshotAnnotator *a = f.annotator;
    a->setTool(QStringLiteral("text"));
    a->pressAt(QPointF(kPicture.right() - 30, 200));
    QCOMPARE(a->textEditor()->width(), 140);
    // Going through the empty tool makes this a real change of tool; setting the current one again
    // may change nothing, as the stroke test shows for drawing.
    a->setTool(QString());
    a->setTool(QStringLiteral("text"));
    a->pressAt(QPointF(kPicture.right() - 200, 200));
    QCOMPARE(a->textEditor()->width(), 200);
}

void SnapshotAnnotatorTest::escapeClosesEditorThenTool()
{
    Fixture f;
    SnapshotAnnotator *a = f.annotator;
    QVERIFY(QTest::qWaitForWindowExposed(&f.host));
    a->setTool(QStringLiteral("text"));
    QSignalSpy cleared(a, &SnapshotAnnotator::toolCleared);
    QSignalSpy changed(a, &SnapshotAnnotator::marksChanged);
    a->pressAt(QPointF(200, 200));
    QTest::keyClicks(a->textEditor(), QStringLiteral("discard me"));
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(a, &escape);
    // Accepting the key matters because Qt passes an ignored key press on to the parent widget.
    QVERIFY(escape.isAccepted());
    QVERIFY(!a->textEditor());
    QCOMPARE(a->tool(), QStringLiteral("text"));
    QCOMPARE(cleared.count(), 0);
    QKeyEvent escape2(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(a, &escape2);
    QCOMPARE(a->tool(), QString());
    QCOMPARE(cleared.count(), 1);
    // Closing the editor with Escape must not count as finishing it, or "discard me" would have
    // become a mark.
    QCOMPARE(changed.count(), 0);
    QVERIFY(a->marks().isEmpty());
}

void SnapshotAnnotatorTest::backspaceRemovesTheLastMark()
{
    Fixture f;
    SnapshotAnnotator *a = f.annotator;
    a->setTool(QStringLiteral("pin"));
    QSignalSpy changed(a, &SnapshotAnnotator::marksChanged);
    QKeyEvent none(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(a, &none);
    // With no marks there is nothing to remove, so no change may be reported.
    QCOMPARE(changed.count(), 0);
    a->pressAt(QPointF(100, 100));
    a->pressAt(QPointF(200, 100));
    QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
    QApplication::sendEvent(a, &del);
    // Two pins added and one removed make three signals. The pin left over has number 1, so it was
    // the newest that went.
    QCOMPARE(changed.count(), 3);
    QCOMPARE(a->marks().size(), 1);
    QCOMPARE(a->marks().first().number, 1);
}

void SnapshotAnnotatorTest::settingTheToolAgainKeepsTheStroke()
{
    Fixture f;
    SnapshotAnnotator *a = f.annotator;
    a->setTool(QStringLiteral("draw"));
    a->pressAt(QPointF(100, 100));
    a->moveAt(QPointF(150, 120));
    a->setTool(QStringLiteral("draw"));
    QVERIFY(a->isDrawing());
    QCOMPARE(a->strokePreview().size(), 1);
    a->setTool(QStringLiteral("pin"));
    QVERIFY(!a->isDrawing());
    QVERIFY(a->strokePreview().isEmpty());
    // The spy starts after the tool change, so it counts only what the stray release does.
    QSignalSpy changed(a, &SnapshotAnnotator::marksChanged);
    a->releaseAt(QPointF(400, 400)); // the dropped stroke cannot end in a mark
    QCOMPARE(changed.count(), 0);
}

void SnapshotAnnotatorTest::lockedTextGoesThroughThePrompt()
{
    Fixture f;
    SnapshotAnnotator *a = f.annotator;
    a->setLocked(true);
    a->setTool(QStringLiteral("text"));
    QVERIFY(a->testAttribute(Qt::WA_TransparentForMouseEvents)); // a tool does not make it take the mouse
    QStringList answers = {QStringLiteral("  Label one "), QStringLiteral("   ")};
    // One answer for each of the three presses. A fourth prompt would take from an empty list, so
    // add an entry here with each new press.
    QList<bool> oks = {true, true, false};
    QWidget *seenParent = nullptr;
    // The prompt writes its text through the pointer and returns false when cancelled. The third
    // call does both, so a mark reading "cancelled text" would show that the result was ignored.
    // The lambda holds references to these locals, so no press may come after they are gone.
    a->setTextPrompt([&](QWidget *parent, QString *text) {
        seenParent = parent;
        *text = answers.isEmpty() ? QStringLiteral("cancelled text") : answers.takeFirst();
        return oks.takeFirst();
    });
    QSignalSpy changed(a, &SnapshotAnnotator::marksChanged);
    a->pressAt(QPointF(660, 370));
    // With no parent passed to pressAt, the prompt gets the host; the third press shows that a
    // parent passed in takes its place.
    QCOMPARE(seenParent, &f.host);
    a->pressAt(QPointF(100, 100)); // blank
    QWidget other;
    a->pressAt(QPointF(100, 100), &other); // cancelled
    QCOMPARE(seenParent, &other);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(a->marks().size(), 1);
    QCOMPARE(a->marks().first().text, QStringLiteral("Label one"));
    QVERIFY(!a->textEditor());
    QVERIFY(a->isHidden());
}

void SnapshotAnnotatorTest::savedMarksReadByPython()
{
    Fixture f;
    SnapshotAnnotator *a = f.annotator;
    a->setTool(QStringLiteral("pin"));
    // The picture's first corner, its middle, a point one pixel inside the far corner, and one
    // whose fractions are not round, which shows any loss of digits in the file.
    const QList<QPointF> pointer = {QPointF(20, 10), QPointF(660, 370), QPointF(1299, 729), QPointF(341, 97)};
    for (const QPointF &p : pointer)
        a->pressAt(p);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("marks.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(recording::marksToJson(a->marks())).toJson());
    // Closing flushes the buffered text to disk, which must happen before Python opens the file.
    file.close();

    // The script turns fractions back into picture pixels, so (660, 370) should print as "pin 2
    // 640.000 360.000". The kind is a word in the file, though it is an int in AnnotationMark.
    const QString script = QStringLiteral(
        "import json,sys\n"
        "for m in json.load(open(sys.argv[1])):\n"
        "    x, y = m['points'][0]\n"
        "    print('%s %d %.3f %.3f' % (m['kind'], m['number'], x * 1280, y * 720))\n");
    QByteArray out;
    QCOMPARE(test::runProcess(qEnvironmentVariable("VELMARINTH_PYTHON", QStringLiteral("python3")),
                              {QStringLiteral("-c"), script, path}, &out),
             0);
    const QList<QByteArray> lines = out.trimmed().split('\n');
    // This must come before the loop: it stops the test when lines are missing, so lines.at(i)
    // stays in range.
    QCOMPARE(lines.size(), pointer.size());
    for (int i = 0; i < pointer.size(); ++i) {
        const QList<QByteArray> parts = lines.at(i).split(' ');
        QCOMPARE(parts.at(0), QByteArray("pin"));
        QCOMPARE(parts.at(1).toInt(), i + 1);
        QVERIFY2(qAbs(parts.at(2).toDouble() - (pointer.at(i).x() - kPicture.x())) <= 1.0, lines.at(i));
        QVERIFY2(qAbs(parts.at(3).toDouble() - (pointer.at(i).y() - kPicture.y())) <= 1.0, lines.at(i));
    }
}

// The .moc include after this is needed because the Q_OBJECT class is declared in a .cpp file;
// without it the class's meta-object code would be missing at link time.
VELMARINTH_TEST_MAIN(SnapshotAnnotatorTest)
#include "tst_snapshot_annotator.moc"
