// The snapshot detail panel, offscreen: the phone frame and its scale, the
// write-up that is saved only when it changed (a note that only went through
// the editor's HTML is no change), AI progress for the shown snapshot only
// and its finished draft saved as it lands,
// the navigation buttons and keys, the texts of a shown snapshot.

#include "gui/SessionDetailPanel.h"
#include "gui/SnapshotAnnotator.h"
#include "recording/archive/RecapItem.h"
#include "tests/support/TestMain.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QSignalSpy>
#include <QTextEdit>
#include <QTimer>

#include <cmath>
#include <limits>
#include <memory>

using namespace velmarinth;

namespace {

// NaN makes every ordered comparison false, so a clamp written with plain comparisons can let it
// through; infinity compares normally and lands on the upper bound. The clamp table holds both to
// a finite result: 0.25 for NaN, 4 for infinity.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One flat, opaque colour; RGB32 carries no transparency, so the picture itself can never add a
// hole to a measured run of pixels. The default is an upright 1:2 picture, but callers may ask for
// any shape, and one test passes 1600 by 900.
QImage portrait(int w = 300, int h = 600)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(QColor(200, 40, 40));
    return image;
}

// The path also serves as the item's key: the tests expect it back from currentItemKey() and as
// the first argument of the write-up signals. Two items with the same path are therefore the same
// snapshot to the panel, whatever their note or image.
recording::RecapItem makeItem(const QString &path, const QString &note = {}, const QImage &image = portrait())
{
    recording::RecapItem item;
    item.type = QStringLiteral("manual_pin");
    item.path = path;
    item.image = image;
    item.userNote = note;
    return item;
}

// The navigation buttons share one object name, so only the accessible name tells them apart. A
// renamed accessible name gives null here, which the calling test checks before it clicks.
QPushButton *navButton(SessionDetailPanel &panel, const QString &accessibleName)
{
    for (QPushButton *button : panel.findChildren<QPushButton *>(QStringLiteral("detailNavBtn")))
        if (button->accessibleName() == accessibleName)
            return button;
    return nullptr;
}

QLabel *frameView(SessionDetailPanel &panel)
{
    return panel.findChild<QLabel *>(QStringLiteral("detailFrameView"));
}

// Horizontal and vertical extent of the drawn (non-transparent) pixels
// through the middle of the frame view's canvas, in device pixels.
int opaqueRun(const QImage &canvas, bool horizontal)
{
    // Only the first and last drawn pixels count, so a transparent gap between them is part of the
    // run. With pixels 2 to 6 of a 10 pixel line drawn, the result is 6 - 2 + 1 = 5.
    const int n = horizontal ? canvas.width() : canvas.height();
    int first = -1;
    int last = -1;
    for (int i = 0; i < n; ++i) {
        const QRgb pixel = horizontal ? canvas.pixel(i, canvas.height() / 2) : canvas.pixel(canvas.width() / 2, i);
        if (qAlpha(pixel) > 0) {
            if (first < 0)
                first = i;
            last = i;
        }
    }
    // first stays -1 when nothing on the line is drawn, and also for a null canvas, whose size of
    // 0 skips the loop. Without this case both would give -1 - (-1) + 1 = 1.
    return first < 0 ? 0 : last - first + 1;
}

// The image keeps its pixels after the label is given another pixmap, so a canvas taken before a
// scale change can still be measured afterwards.
QImage canvasOf(SessionDetailPanel &panel)
{
    return frameView(panel)->pixmap().toImage();
}

} // namespace

// Qt Test runs each private slot as a test of its own, and a slot ending in _data fills the table
// for the slot it is named after, which then runs once per row. Tests that need a panel build
// their own, so no state passes from one to the next and their order does not matter.
class SessionDetailPanelTest : public QObject {
    Q_OBJECT
private slots:
    void writeUpNotSavedIsSaidAndHandedOverAgain();
    void frameScaleIsClamped_data();
    void frameScaleIsClamped();
    void kindLabels_data();
    void kindLabels();
    void shownTexts_data();
    void shownTexts();
    void phoneFrameFollowsTheScale();
    void plainPictureAndNullImage();

    void unchangedNoteWritesNothing_data();
    void unchangedNoteWritesNothing();
    void changedNoteWritesOnce();
    void whiteSpaceNoteIsEmpty();
    void autoSaveAfterTyping();
    void sameSnapshotAgainKeepsTheEditor();
    void pendingNoteReportedWhenThePanelGoes();

    void aiProgressForTheShownSnapshotOnly();
    void failedWriteUpLeavesTheEditorWritable();
    void draftIsSavedAsItLands();
    void remainingTokens();

    void navigationButtons_data();
    void navigationButtons();
    void keys_data();
    void keys();
    void windowShortcutsDoNotTakeThePanelsKeys();
};

void SessionDetailPanelTest::frameScaleIsClamped_data()
{
    // QFETCH looks columns up by name and type, so these names must match the variables in the
    // test. The values must be doubles as well: an int literal in a row would not fit the column.
    QTest::addColumn<double>("factor");
    QTest::addColumn<double>("stored");
    QTest::newRow("10 -> 4") << 10.0 << 4.0;
    QTest::newRow("0.1 -> 0.25") << 0.1 << 0.25;
    QTest::newRow("NaN -> 0.25") << kNaN << 0.25;
    QTest::newRow("infinity -> 4") << kInf << 4.0;
    QTest::newRow("negative -> 0.25") << -2.0 << 0.25;
    QTest::newRow("2 kept") << 2.0 << 2.0;
    QTest::newRow("bounds kept") << 4.0 << 4.0;
}

void SessionDetailPanelTest::frameScaleIsClamped()
{
    QFETCH(double, factor);
    QFETCH(double, stored);
    SessionDetailPanel panel;
    // The scale is set once with nothing shown and once with a snapshot, because clamping must not
    // depend on there being something to draw. For a factor of -2 both calls have to store 0.25.
    panel.setPhoneFrameScale(factor);
    QCOMPARE(panel.phoneFrameScale(), stored);
    // Also with a snapshot shown (the drawing runs with the stored value).
    panel.showSnapshot(makeItem(QStringLiteral("/s/a.jpg")));
    panel.setPhoneFrameScale(factor);
    QCOMPARE(panel.phoneFrameScale(), stored);
    QVERIFY(!frameView(panel)->pixmap().isNull());
}

void SessionDetailPanelTest::kindLabels_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("label");
    QTest::newRow("pin") << "pin" << "Pin";
    QTest::newRow("zoom") << "zoom" << "Zoom";
    QTest::newRow("spotlight") << "spotlight" << "Spotlight";
    QTest::newRow("annotation") << "annotation" << "Annotation";
    QTest::newRow("scene") << "scene" << "Scene";
    QTest::newRow("click") << "click" << "Click";
    // These rows pin the fallback: the type is compared whole and with its case. "manual_pin"
    // contains "pin" yet is labelled "Snapshot", and so is "Pin" with a capital.
    QTest::newRow("manual pin") << "manual_pin" << "Snapshot";
    QTest::newRow("scene change") << "scene_change" << "Snapshot";
    QTest::newRow("case matters") << "Pin" << "Snapshot";
    QTest::newRow("empty") << "" << "Snapshot";
}

void SessionDetailPanelTest::kindLabels()
{
    QFETCH(QString, type);
    QFETCH(QString, label);
    QCOMPARE(SessionDetailPanel::kindLabel(type), label);
}

void SessionDetailPanelTest::shownTexts_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("pinNumber");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QDateTime>("timestamp");
    QTest::addColumn<QString>("accessibleName");
    const QDateTime afternoon(QDate(2026, 3, 1), QTime(14, 5));
    // A title wins over kind and number: pin 3 titled "Checkout" is announced without "Pin 3". The
    // time is appended only when the timestamp is valid, so 14:05 reads "2:05 PM" here, while the
    // default QDateTime in the other rows leaves no trailing comma.
    QTest::newRow("titled, with time") << "pin" << 3 << "Checkout" << afternoon
                                       << "Snapshot \u2014 editing Checkout, 2:05 PM";
    QTest::newRow("numbered pin") << "pin" << 3 << "" << QDateTime() << "Snapshot \u2014 editing Pin 3";
    // A pin number of -1 means that there is none, so the label falls back to the bare kind.
    QTest::newRow("pin without number") << "pin" << -1 << "" << QDateTime() << "Snapshot \u2014 editing Pin";
    QTest::newRow("zoom") << "zoom" << -1 << "" << QDateTime() << "Snapshot \u2014 editing Zoom";
    // A title is text, never markup (it may come from an AI reply).
    QTest::newRow("markup title") << "click" << -1 << "<b>Bold</b>" << QDateTime()
                                  << "Snapshot \u2014 editing <b>Bold</b>";
}

void SessionDetailPanelTest::shownTexts()
{
    QFETCH(QString, type);
    QFETCH(int, pinNumber);
    QFETCH(QString, title);
    QFETCH(QDateTime, timestamp);
    QFETCH(QString, accessibleName);
    SessionDetailPanel panel;
    recording::RecapItem item = makeItem(QStringLiteral("/s/a.jpg"), QStringLiteral("Stored"));
    item.type = type;
    item.pinNumber = pinNumber;
    item.title = title;
    item.timestamp = timestamp;
    panel.showSnapshot(item);
    QCOMPARE(panel.accessibleName(), accessibleName);
    QCOMPARE(panel.currentItemKey(), QStringLiteral("/s/a.jpg"));
    // A new top-level widget counts as hidden until something shows it. The test never calls
    // show(), so this holds only if showSnapshot does so itself.
    QVERIFY(!panel.isHidden());
    // A QLabel left at its default format guesses whether its text is markup, and would draw
    // "<b>Bold</b>" as a bold word. Every label that holds the title must therefore be set to
    // plain text.
    for (QLabel *label : panel.findChildren<QLabel *>()) {
        if (label->text() == title && !title.isEmpty())
            QCOMPARE(label->textFormat(), Qt::PlainText);
    }
    // A stored write-up: the saved label starts as "Auto-saved".
    auto *saved = panel.findChild<QLabel *>(QStringLiteral("kfWriteUpSavedLabel"));
    QVERIFY(saved);
    QCOMPARE(saved->text(), QStringLiteral("Auto-saved"));

    // Clearing takes the editor away together with the key, so an editor pointer fetched before
    // this call must not be used after it.
    panel.clearSnapshot();
    QVERIFY(panel.currentItemKey().isEmpty());
    QVERIFY(panel.isHidden());
    QVERIFY(!panel.editor());
}

// The phone is drawn at the frame scale: twice the scale, twice the body;
// and it never gets shorter than 120 pixels however small it is asked.
void SessionDetailPanelTest::phoneFrameFollowsTheScale()
{
    SessionDetailPanel panel;
    panel.resize(1040, 640);
    panel.show();
    // The drawn size depends on the laid-out size of the frame view, so the window has to be up
    // before anything is measured.
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    panel.showSnapshot(makeItem(QStringLiteral("/s/a.jpg")));
    QVERIFY(panel.phoneFrame());
    const QImage one = canvasOf(panel);
    const int widthAtOne = opaqueRun(one, true);
    // This also guards the comparison below: with nothing drawn both widths would be 0, and twice
    // 0 would pass as a correct doubling.
    QVERIFY2(widthAtOne > 100, qPrintable(QString::number(widthAtOne)));
    // The picture sits inside the phone, on its screen.
    const QRectF picture = panel.imageRect();
    QVERIFY(!picture.isEmpty());
    // The picture's rectangle is in logical pixels and the measured run in device pixels, hence
    // the division. At a ratio of 2, a run of 400 is a phone 200 wide.
    QVERIFY(picture.width() < widthAtOne / one.devicePixelRatio());

    panel.setPhoneFrameScale(2.0);
    const int widthAtTwo = opaqueRun(canvasOf(panel), true);
    // The slack of 3 pixels covers edges that round differently at the two scales. A width of 251
    // at scale one accepts 499 to 505 at scale two.
    QVERIFY2(std::abs(widthAtTwo - 2 * widthAtOne) <= 3,
             qPrintable(QStringLiteral("%1 vs %2").arg(widthAtTwo).arg(widthAtOne)));

    // A short area at a quarter: the body (and its shadow, 8 below) stays
    // 120 + 8 tall.
    panel.resize(1040, 400);
    panel.setPhoneFrameScale(0.25);
    // The resize reaches the frame view through the layout, which may take a turn of the event
    // loop. Measuring earlier could read a canvas made for the old height, so the test waits and
    // then sets the scale once more before taking the canvas.
    QTRY_VERIFY_WITH_TIMEOUT(frameView(panel)->height() < 420, 30000);
    panel.setPhoneFrameScale(0.25);
    const QImage small = canvasOf(panel);
    const int tall = opaqueRun(small, false);
    const double ratio = small.devicePixelRatio();
    // The expected 128 logical pixels are turned into device pixels, with room for rounding and
    // soft edges. At a ratio of 1 this accepts 127 to 131, at 1.5 it accepts 191 to 195.
    QVERIFY2(tall >= std::floor((120 + 8) * ratio) - 1, qPrintable(QString::number(tall)));
    QVERIFY2(tall <= std::ceil((120 + 8) * ratio) + 3, qPrintable(QString::number(tall)));
}

void SessionDetailPanelTest::plainPictureAndNullImage()
{
    SessionDetailPanel panel;
    panel.resize(1040, 640);
    panel.show();
    QVERIFY(QTest::qWaitForWindowExposed(&panel));
    recording::RecapItem item = makeItem(QStringLiteral("/s/a.jpg"), {}, portrait(1600, 900));
    panel.setPhoneFrame(false);
    panel.showSnapshot(item);
    // Off the phone: the picture fits the whole area, its aspect kept.
    const QRectF picture = panel.imageRect();
    const QSize view = frameView(panel)->size();
    // A picture scaled to fit touches the area in at least one direction; which one depends on the
    // shape of the view, so either is accepted. The aspect check below rules out a picture
    // stretched to fill both.
    QVERIFY(std::abs(picture.width() - view.width()) <= 1 || std::abs(picture.height() - view.height()) <= 1);
    QVERIFY(std::abs(picture.width() / picture.height() - 16.0 / 9.0) < 0.02);
    // The annotator lies over the frame view and knows where the picture is.
    auto *annotator = panel.annotator();
    QCOMPARE(panel.snapshotAnnotator(), static_cast<SnapshotAnnotatorInterface *>(annotator));
    QCOMPARE(annotator->geometry(), frameView(panel)->geometry());
    // The annotator has to work with exactly the rectangle the panel reports, so a change to where
    // the picture is drawn must reach both.
    QCOMPARE(annotator->imageRect(), picture);

    // A snapshot without a picture says so; the write-up is still there.
    panel.showSnapshot(makeItem(QStringLiteral("/s/b.jpg"), QStringLiteral("Note"), QImage()));
    QCOMPARE(frameView(panel)->text(), QStringLiteral("No image for this snapshot."));
    // A QLabel holds either text or a pixmap, and setting one drops the other. The message
    // therefore also has to remove the previous snapshot's picture.
    QVERIFY(frameView(panel)->pixmap().isNull());
    QVERIFY(panel.editor());
    QCOMPARE(panel.editor()->toPlainText(), QStringLiteral("Note"));
    // Its marks reach the annotator.
    recording::RecapItem marked = makeItem(QStringLiteral("/s/c.jpg"));
    recording::AnnotationMark mark;
    mark.points = {QPointF(0.2, 0.2), QPointF(0.6, 0.6)};
    marked.marks = {mark};
    panel.showSnapshot(marked);
    // The annotator pointer was taken while the first snapshot was shown and is still used two
    // snapshots later, so the panel must keep the same annotator and give it new marks instead of
    // replacing it.
    QCOMPARE(annotator->marks().size(), 1);
}

void SessionDetailPanelTest::unchangedNoteWritesNothing_data()
{
    QTest::addColumn<QString>("stored");
    // QTextEdit hands any content back as a full HTML document of its own making, so no row that
    // holds text would equal its stored form if the strings were compared directly. The panel has
    // to tell a change made by the user from this change of form.
    QTest::newRow("rich text") << QStringLiteral("<p>Tap <b>Continue</b> to pay</p>");
    QTest::newRow("full HTML document") << QStringLiteral(
        "<!DOCTYPE HTML><html><head></head><body><p style=\"margin:0\">Hello <i>there</i></p></body></html>");
    QTest::newRow("plain text") << QStringLiteral("Tap Continue to pay");
    QTest::newRow("plain, two lines") << QStringLiteral("First line\nSecond line");
    QTest::newRow("empty") << QString();
    // White space counts as an empty note when it is saved, but a stored note of white space must
    // not be tidied up just because it was opened.
    QTest::newRow("white space") << QStringLiteral("   \n ");
}

// Opening a snapshot and leaving it (for another one, a clear, or the panel
// going away) rewrites nothing, whatever form the stored write-up had.
void SessionDetailPanelTest::unchangedNoteWritesNothing()
{
    QFETCH(QString, stored);
    auto panel = std::make_unique<SessionDetailPanel>();
    // The panel is on the heap so that it can be destroyed in mid-test. The spies keep what they
    // recorded after their sender is gone, so the counts below include anything the destructor
    // emits.
    QSignalSpy edited(panel.get(), &SessionDetailPanel::snapshotWriteUpEdited);
    QSignalSpy preview(panel.get(), &SessionDetailPanel::notePreviewChanged);
    panel->showSnapshot(makeItem(QStringLiteral("/s/a.jpg"), stored));
    panel->showSnapshot(makeItem(QStringLiteral("/s/b.jpg"), stored));
    panel->clearSnapshot();
    panel->showSnapshot(makeItem(QStringLiteral("/s/c.jpg"), stored));
    // A focus-out runs the same save.
    QFocusEvent focusOut(QEvent::FocusOut);
    // sendEvent delivers the event before it returns and needs no real focus, so a save it caused
    // would already be counted.
    QCoreApplication::sendEvent(panel->editor(), &focusOut);
    panel.reset();
    QCOMPARE(edited.count(), 0);
    QCOMPARE(preview.count(), 0);
}

// The owner could not store the write-up (a full disk): the panel says so
// instead of "Auto-saved", and the text stays unsaved, so that a focus-out
// and leaving the snapshot hand it over again until one is stored.
void SessionDetailPanelTest::writeUpNotSavedIsSaidAndHandedOverAgain()
{
    SessionDetailPanel panel;
    panel.show();
    bool refuse = true;
    QStringList handed;
    // The refusal arrives while the panel is still emitting its signal, since the slot runs
    // directly in the same thread. The panel must not set the label to "Auto-saved" after the emit
    // returns, or it would overwrite the message just reported.
    connect(&panel, &SessionDetailPanel::snapshotWriteUpEdited, &panel, [&](const QString &key, const QString &note) {
        handed << note;
        if (refuse)
            panel.reportWriteUpNotSaved(key, QStringLiteral("the disk holding /s is full"));
    });
    panel.showSnapshot(makeItem(QStringLiteral("/s/a.jpg"), QStringLiteral("Old")));
    panel.editor()->setPlainText(QStringLiteral("Typed"));
    QTRY_COMPARE_WITH_TIMEOUT(handed.size(), 1, 5000); // the delayed save
    QCOMPARE(panel.writeUpStatusText(), QStringLiteral("Not saved: the disk holding /s is full"));
    QFocusEvent focusOut(QEvent::FocusOut);
    QCoreApplication::sendEvent(panel.editor(), &focusOut);
    // The text has not changed since the first attempt. It is handed over again only because a
    // refused text still counts as unsaved.
    QCOMPARE(handed.size(), 2);
    QVERIFY(panel.writeUpStatusText().startsWith(QLatin1String("Not saved")));
    // A refusal for another snapshot is not this one's.
    refuse = false;
    panel.reportWriteUpNotSaved(QStringLiteral("/s/other.jpg"), QStringLiteral("elsewhere"));
    // Leaving the snapshot is the third attempt and the first that is accepted. The refusal for
    // the other key just before must not have altered what is pending here.
    panel.clearSnapshot();
    QCOMPARE(handed.size(), 3);
    QVERIFY(handed.last().contains(QLatin1String("Typed")));
    // The accepted note comes back as the stored one, and the earlier refusal must not stick to
    // this key.
    panel.showSnapshot(makeItem(QStringLiteral("/s/a.jpg"), handed.last()));
    QVERIFY(panel.writeUpStatusText().startsWith(QLatin1String("Auto-saved")));
    panel.editor()->setPlainText(QStringLiteral("Typed more"));
    QTRY_COMPARE_WITH_TIMEOUT(handed.size(), 4, 5000);
    // The space at the end matters: it is followed by the time of a save made just now, whereas a
    // snapshot that was merely opened reads "Auto-saved" alone.
    QVERIFY(panel.writeUpStatusText().startsWith(QLatin1String("Auto-saved ")));
}

void SessionDetailPanelTest::changedNoteWritesOnce()
{
    SessionDetailPanel panel;
    QSignalSpy edited(&panel, &SessionDetailPanel::snapshotWriteUpEdited);
    QSignalSpy preview(&panel, &SessionDetailPanel::notePreviewChanged);
    panel.showSnapshot(makeItem(QStringLiteral("/s/a.jpg"), QStringLiteral("<p>Old <b>text</b></p>")));
    panel.editor()->setPlainText(QStringLiteral("New text"));
    // Showing b has to save a first, at once and under a's key. If the key were switched before
    // the save, a's text would be reported for b.
    panel.showSnapshot(makeItem(QStringLiteral("/s/b.jpg")));
    QCOMPARE(edited.count(), 1);
    QCOMPARE(edited.at(0).at(0).toString(), QStringLiteral("/s/a.jpg"));
    const QString note = edited.at(0).at(1).toString();
    QVERIFY(note.contains(QStringLiteral("New text")));
    // The two signals carry different forms of one note: the write-up is a whole HTML document,
    // the preview is the bare text.
    QVERIFY(note.contains(QStringLiteral("<html")));
    QCOMPARE(preview.count(), 1);
    // The extra parentheses keep the commas inside the braces from being read as separate
    // arguments of the macro.
    QCOMPARE(preview.at(0), (QList<QVariant>{QStringLiteral("/s/a.jpg"), QStringLiteral("New text")}));
    // The note now on b is unchanged: leaving it writes nothing more.
    panel.clearSnapshot();
    QCOMPARE(edited.count(), 1);
}

void SessionDetailPanelTest::whiteSpaceNoteIsEmpty()
{
    SessionDetailPanel panel;
    QSignalSpy edited(&panel, &SessionDetailPanel::snapshotWriteUpEdited);
    QSignalSpy preview(&panel, &SessionDetailPanel::notePreviewChanged);
    panel.showSnapshot(makeItem(QStringLiteral("/s/a.jpg"), QStringLiteral("Something")));
    panel.editor()->setPlainText(QStringLiteral("  \n\t "));
    QFocusEvent focusOut(QEvent::FocusOut);
    QCoreApplication::sendEvent(panel.editor(), &focusOut);
    QCOMPARE(edited.count(), 1);
    // A note of only white space is reported as an empty string, not as an HTML document with
    // nothing visible in it. It still counts as a change, since "Something" was stored before.
    QCOMPARE(edited.at(0), (QList<QVariant>{QStringLiteral("/s/a.jpg"), QString()}));
    QCOMPARE(preview.at(0), (QList<QVariant>{QStringLiteral("/s/a.jpg"), QString()}));
    // The saved label still tells the time of the save.
    auto *saved = panel.findChild<QLabel *>(QStringLiteral("kfWriteUpSavedLabel"));
    QVERIFY(saved->text().startsWith(QStringLiteral("Auto-saved ")));
}

// Typing restarts the one-second timer; a burst ends in one save, after
// which leaving the snapshot has nothing left to write.
void SessionDetailPanelTest::autoSaveAfterTyping()
{
    SessionDetailPanel panel;
    QSignalSpy edited(&panel, &SessionDetailPanel::snapshotWriteUpEdited);
    panel.showSnapshot(makeItem(QStringLiteral("/s/a.jpg")));
    QTextEdit *editor = panel.editor();
    // Each call changes the text and so restarts the timer. Four separate saves would push the
    // count past 1.
    for (const char *text : {"T", "Ty", "Typ", "Typed"})
        editor->setPlainText(QString::fromLatin1(text));
    // The long limit is only an allowance for a slow machine; the wait ends as soon as the count
    // is reached.
    QTRY_COMPARE_WITH_TIMEOUT(edited.count(), 1, 30000);
    QVERIFY(edited.at(0).at(1).toString().contains(QStringLiteral("Typed")));
    panel.clearSnapshot();
    QCOMPARE(edited.count(), 1);
}

void SessionDetailPanelTest::sameSnapshotAgainKeepsTheEditor()
{
    SessionDetailPanel panel;
    QSignalSpy edited(&panel, &SessionDetailPanel::snapshotWriteUpEdited);
    panel.showSnapshot(makeItem(QStringLiteral("/s/a.jpg"), QStringLiteral("Stored")));
    QTextEdit *editor = panel.editor();
    editor->setPlainText(QStringLiteral("Being typed"));
    // The key is the same but the image is now missing, which lets the test tell what the panel
    // takes over from the second item. Reloading the note as well would put "Stored" back over the
    // unsaved typing.
    recording::RecapItem again = makeItem(QStringLiteral("/s/a.jpg"), QStringLiteral("Stored"), QImage());
    panel.showSnapshot(again);
    QCOMPARE(panel.editor(), editor);
    QCOMPARE(editor->toPlainText(), QStringLiteral("Being typed"));
    QCOMPARE(edited.count(), 0);
    // Only the picture was taken over.
    QCOMPARE(frameView(panel)->text(), QStringLiteral("No image for this snapshot."));
}

void SessionDetailPanelTest::pendingNoteReportedWhenThePanelGoes()
{
    auto panel = std::make_unique<SessionDetailPanel>();
    QSignalSpy edited(panel.get(), &SessionDetailPanel::snapshotWriteUpEdited);
    panel->showSnapshot(makeItem(QStringLiteral("/s/a.jpg")));
    panel->editor()->setPlainText(QStringLiteral("Not yet saved"));
    // No event loop runs between the edit and this line, so the timer cannot have fired. The
    // destructor itself has to report the text while the signal connections still stand.
    panel.reset();
    QCOMPARE(edited.count(), 1);
    QCOMPARE(edited.at(0).at(0).toString(), QStringLiteral("/s/a.jpg"));
}

void SessionDetailPanelTest::aiProgressForTheShownSnapshotOnly()
{
    SessionDetailPanel panel;
    QSignalSpy edited(&panel, &SessionDetailPanel::snapshotWriteUpEdited);
    // Nothing shown: ignored.
    panel.setStreamingText(QString(), QStringLiteral("x"), true);
    panel.showSnapshot(makeItem(QStringLiteral("/s/a.jpg"), QStringLiteral("Mine")));
    QTextEdit *editor = panel.editor();
    auto *status = panel.findChild<QLabel *>(QStringLiteral("kfWriteUpAiStatus"));
    QVERIFY(status);

    // Another snapshot's stream and failure change nothing here.
    panel.setStreamingText(QStringLiteral("/s/b.jpg"), QString(), true);
    panel.setStreamingText(QStringLiteral("/s/b.jpg"), QStringLiteral("Their text"), false);
    panel.setWriteUpFailed(QStringLiteral("/s/b.jpg"), QStringLiteral("Their failure"));
    QVERIFY(!editor->isReadOnly());
    QVERIFY(status->isHidden());
    QCOMPARE(editor->toPlainText(), QStringLiteral("Mine"));

    // While the flag is true the text is ignored and the editor is locked, so nothing typed can be
    // lost when the finished reply replaces the content.
    panel.setStreamingText(QStringLiteral("/s/a.jpg"), QStringLiteral("ignored while streaming"), true);
    QVERIFY(editor->isReadOnly());
    QVERIFY(!status->isHidden());
    QCOMPARE(status->text(), QStringLiteral("\u2726 Writing\u2026"));
    QCOMPARE(editor->toPlainText(), QStringLiteral("Mine"));

    panel.setStreamingText(QStringLiteral("/s/a.jpg"), QStringLiteral("The AI's <b>write-up</b>"), false);
    QVERIFY(!editor->isReadOnly());
    QVERIFY(status->isHidden());
    // The reply is text, never markup.
    QCOMPARE(editor->toPlainText(), QStringLiteral("The AI's <b>write-up</b>"));
    QTRY_COMPARE_WITH_TIMEOUT(edited.count(), 1, 30000);
    QCOMPARE(edited.at(0).at(0).toString(), QStringLiteral("/s/a.jpg"));
}

void SessionDetailPanelTest::failedWriteUpLeavesTheEditorWritable()
{
    SessionDetailPanel panel;
    panel.showSnapshot(makeItem(QStringLiteral("/s/a.jpg")));
    QTextEdit *editor = panel.editor();
    auto *status = panel.findChild<QLabel *>(QStringLiteral("kfWriteUpAiStatus"));
    panel.setStreamingText(QStringLiteral("/s/a.jpg"), QString(), true);
    QVERIFY(editor->isReadOnly());
    // An empty reason selects the panel's own message, and a given one replaces it, as the second
    // call shows. Unlike after a finished reply, the status stays visible once the editor is
    // writable again.
    panel.setWriteUpFailed(QStringLiteral("/s/a.jpg"), QString());
    QVERIFY(!editor->isReadOnly());
    QVERIFY(!status->isHidden());
    QCOMPARE(status->text(), QStringLiteral("AI write-up failed \u2014 type one manually, or try again."));
    QCOMPARE(status->textFormat(), Qt::PlainText);
    panel.setWriteUpFailed(QStringLiteral("/s/a.jpg"), QStringLiteral("Out of tokens"));
    QCOMPARE(status->text(), QStringLiteral("Out of tokens"));
    // Typing works again and is saved as usual.
    QSignalSpy edited(&panel, &SessionDetailPanel::snapshotWriteUpEdited);
    editor->setPlainText(QStringLiteral("By hand"));
    panel.clearSnapshot();
    QCOMPARE(edited.count(), 1);
}

// The finished draft is reported the moment it lands, with nothing left
// waiting: a save still pending a second later would put the draft back
// over a hand edit the owner stored meanwhile. Typing afterwards is saved
// as usual.
void SessionDetailPanelTest::draftIsSavedAsItLands()
{
    SessionDetailPanel panel;
    QSignalSpy edited(&panel, &SessionDetailPanel::snapshotWriteUpEdited);
    QSignalSpy previews(&panel, &SessionDetailPanel::notePreviewChanged);
    panel.showSnapshot(makeItem(QStringLiteral("/s/a.jpg"), QStringLiteral("Mine")));
    QTextEdit *editor = panel.editor();
    // The auto-save timer is found as a child of the editor, so moving it to the panel would fail
    // this lookup even if saving still worked.
    auto *autoSave = editor->findChild<QTimer *>();
    QVERIFY(autoSave);

    panel.setStreamingText(QStringLiteral("/s/a.jpg"), QString(), true);
    panel.setStreamingText(QStringLiteral("/s/a.jpg"), QStringLiteral("The draft"), false);
    // No event loop has run since the draft was set, so this save can only come from within
    // setStreamingText, not from the timer.
    QCOMPARE(edited.count(), 1);
    QCOMPARE(edited.at(0).at(0).toString(), QStringLiteral("/s/a.jpg"));
    QVERIFY(edited.at(0).at(1).toString().contains(QStringLiteral("The draft")));
    QCOMPARE(previews.count(), 1);
    QCOMPARE(previews.at(0).at(1).toString(), QStringLiteral("The draft"));
    // Putting the draft into the editor is itself a text change, which normally starts the timer.
    // It must be stopped again, or the same draft would be reported a second time.
    QVERIFY(!autoSave->isActive());

    // Leaving the snapshot (or the panel going) writes nothing more.
    panel.clearSnapshot();
    QCOMPARE(edited.count(), 1);

    // Shown again, the draft landing and then typing: the typing is saved.
    panel.showSnapshot(makeItem(QStringLiteral("/s/a.jpg"), QStringLiteral("Mine")));
    // The editor is fetched anew because clearing the snapshot removed the earlier one.
    editor = panel.editor();
    panel.setStreamingText(QStringLiteral("/s/a.jpg"), QStringLiteral("The draft"), false);
    editor->setPlainText(QStringLiteral("The draft, reworded"));
    panel.clearSnapshot();
    // One save from the first draft, one from the second, which landed without a streaming call
    // before it, and one for the rewording as the snapshot is left.
    QCOMPARE(edited.count(), 3);
    QVERIFY(edited.at(2).at(1).toString().contains(QStringLiteral("The draft, reworded")));
}

void SessionDetailPanelTest::remainingTokens()
{
    SessionDetailPanel panel;
    auto *label = panel.findChild<QLabel *>(QStringLiteral("detailTokenLabel"));
    QVERIFY(label);
    QVERIFY(label->isHidden());
    panel.showRemainingTokens(120);
    QCOMPARE(panel.remainingTokens(), 120);
    // isHidden() tells whether the label itself was hidden. isVisible() would be false here in any
    // case, because the panel is not on screen.
    QVERIFY(!label->isHidden());
    QCOMPARE(label->text(), QStringLiteral("120 AI tokens left"));
    // Zero is a real balance and stays on show; only a negative number means that none is known
    // and hides the label.
    panel.showRemainingTokens(0);
    QCOMPARE(label->text(), QStringLiteral("0 AI tokens left"));
    QVERIFY(!label->isHidden());
    panel.showRemainingTokens(-1);
    QVERIFY(label->isHidden());
}

void SessionDetailPanelTest::navigationButtons_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("previous");
    QTest::addColumn<bool>("next");
    QTest::newRow("first of three") << 0 << 3 << true << false << true;
    QTest::newRow("middle") << 1 << 3 << true << true << true;
    QTest::newRow("last") << 2 << 3 << true << true << false;
    // The index counts from 0 and -1 stands for no selection. The buttons appear only with a
    // selected snapshot and at least one more to go to, so 0 of 1 hides them just as -1 of 3 does.
    QTest::newRow("none selected") << -1 << 3 << false << false << false;
    QTest::newRow("only one") << 0 << 1 << false << false << false;
}

void SessionDetailPanelTest::navigationButtons()
{
    QFETCH(int, index);
    QFETCH(int, count);
    QFETCH(bool, shown);
    QFETCH(bool, previous);
    QFETCH(bool, next);
    SessionDetailPanel panel;
    panel.showNavigation(index, count);
    QPushButton *prev = navButton(panel, QStringLiteral("Previous snapshot"));
    QPushButton *nextButton = navButton(panel, QStringLiteral("Next snapshot"));
    QVERIFY(prev && nextButton);
    QCOMPARE(!prev->isHidden(), shown);
    QCOMPARE(!nextButton->isHidden(), shown);
    if (shown) {
        QCOMPARE(prev->isEnabled(), previous);
        QCOMPARE(nextButton->isEnabled(), next);
    }
    QSignalSpy prevSpy(&panel, &SessionDetailPanel::prevSnapshotRequested);
    QSignalSpy nextSpy(&panel, &SessionDetailPanel::nextSnapshotRequested);
    // click() does nothing on a disabled button but still works on a hidden one. Hiding alone is
    // therefore not enough: in the rows without navigation the buttons must also be disabled or
    // stay silent.
    prev->click();
    nextButton->click();
    QCOMPARE(prevSpy.count(), previous ? 1 : 0);
    QCOMPARE(nextSpy.count(), next ? 1 : 0);
}

void SessionDetailPanelTest::keys_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("embedded");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("raised");
    QTest::addColumn<bool>("accepted");
    const int alt = int(Qt::AltModifier);
    const int none = int(Qt::NoModifier);
    QTest::newRow("Alt+Left") << 3 << false << int(Qt::Key_Left) << alt << "prev" << true;
    QTest::newRow("Alt+Right") << 3 << false << int(Qt::Key_Right) << alt << "next" << true;
    QTest::newRow("Home") << 3 << false << int(Qt::Key_Home) << none << "first" << true;
    QTest::newRow("End with Shift") << 3 << false << int(Qt::Key_End) << int(Qt::ShiftModifier) << "last" << true;
    // Keys the panel does not use must be left unaccepted, so that a parent widget can still
    // handle them. The same goes for navigation keys when there is only one snapshot.
    QTest::newRow("Left alone") << 3 << false << int(Qt::Key_Left) << none << "" << false;
    QTest::newRow("Alt+Left, one snapshot") << 1 << false << int(Qt::Key_Left) << alt << "" << false;
    QTest::newRow("Home, one snapshot") << 1 << false << int(Qt::Key_Home) << none << "" << false;
    QTest::newRow("Escape") << 3 << false << int(Qt::Key_Escape) << none << "close" << true;
    // Embedded, Escape raises no close request yet is still accepted, so it stops at the panel and
    // does not travel on to the widget around it.
    QTest::newRow("Escape, embedded") << 3 << true << int(Qt::Key_Escape) << none << "" << true;
}

void SessionDetailPanelTest::keys()
{
    QFETCH(int, count);
    QFETCH(bool, embedded);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(QString, raised);
    QFETCH(bool, accepted);
    SessionDetailPanel panel;
    // The index is 0 in every row, yet Alt+Left is still expected to raise the request for the
    // previous snapshot. Unlike the buttons, the keys do not check the position, so whoever
    // receives the signal has to handle the ends.
    panel.showNavigation(0, count);
    panel.showEmbedded(embedded);
    QSignalSpy prev(&panel, &SessionDetailPanel::prevSnapshotRequested);
    QSignalSpy next(&panel, &SessionDetailPanel::nextSnapshotRequested);
    QSignalSpy first(&panel, &SessionDetailPanel::firstSnapshotRequested);
    QSignalSpy last(&panel, &SessionDetailPanel::lastSnapshotRequested);
    QSignalSpy close(&panel, &SessionDetailPanel::closeRequested);
    QKeyEvent press(QEvent::KeyPress, key, Qt::KeyboardModifiers(modifiers));
    QCoreApplication::sendEvent(&panel, &press);
    QCOMPARE(press.isAccepted(), accepted);
    const QMap<QString, int> counts{{QStringLiteral("prev"), int(prev.count())},
                                    {QStringLiteral("next"), int(next.count())},
                                    {QStringLiteral("first"), int(first.count())},
                                    {QStringLiteral("last"), int(last.count())},
                                    {QStringLiteral("close"), int(close.count())}};
    // All five signals are checked in every row, so a key that raises a second one fails too. An
    // empty expected name matches no entry and demands that all counts are 0.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        QCOMPARE(it.value(), it.key() == raised ? 1 : 0);
}

// The window binds Escape as a shortcut of its own; with the panel focused
// the key still reaches the panel.
void SessionDetailPanelTest::windowShortcutsDoNotTakeThePanelsKeys()
{
    QWidget window;
    window.resize(900, 700);
    // Qt offers a key to the focused widget as a shortcut override before it triggers a shortcut.
    // Only if the panel accepts that offer does Escape arrive as an ordinary key press; otherwise
    // this shortcut would take it.
    auto *shortcut = new QShortcut(QKeySequence(Qt::Key_Escape), &window);
    QSignalSpy windowEscape(shortcut, &QShortcut::activated);
    auto *panel = new SessionDetailPanel(&window);
    panel->setGeometry(0, 0, 900, 700);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    panel->showNavigation(0, 3);
    panel->showSnapshot(makeItem(QStringLiteral("/s/a.jpg")));
    // The test never sets the focus, so the panel has to obtain it on its own. Keys sent before
    // then would not show who wins, since the override goes to the focused widget.
    QTRY_VERIFY_WITH_TIMEOUT(panel->hasFocus(), 30000);
    QSignalSpy close(panel, &SessionDetailPanel::closeRequested);
    QSignalSpy next(panel, &SessionDetailPanel::nextSnapshotRequested);
    QTest::keyClick(panel, Qt::Key_Escape);
    QTest::keyClick(panel, Qt::Key_Right, Qt::AltModifier);
    QCOMPARE(close.count(), 1);
    QCOMPARE(next.count(), 1);
    // The close request alone would not prove the point: the window's shortcut must also have
    // stayed silent, or one key press would act twice.
    QCOMPARE(windowEscape.count(), 0);
}

// The test class is declared in a source file, not a header, so its generated meta-object code has
// to be included here, after the full class definition.
VELMARINTH_TEST_MAIN(SessionDetailPanelTest)
#include "tst_session_detail_panel.moc"
