// The session recap: live item names, playback pins, duplicates, edits,
// recap.json as Python reads it, restoring and merging with session.json,
// removal with the session.json strip, and hostile recap folders.

#include "recording/archive/ArchivePaths.h"
#include "recording/archive/SessionRecap.h"
#include "foundation/SettingsStore.h"
#include "tests/support/FifoWatchdog.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <chrono>
#include <thread>

#include <sys/stat.h>

using namespace velmarinth;
using velmarinth::test::readJsonObject;
using namespace velmarinth::recording;
using velmarinth::test::LogCapture;
using velmarinth::test::TestEnv;

namespace {

// Red equals `level`, green is its complement and blue half of it, so level 90 gives (90, 165,
// 45). Tests read the red channel back to tell which picture landed in which file, within a few
// steps because JPEG is lossy. Levels must stay within 0 to 255.
QImage picture(int level, QSize size = QSize(64, 48))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(qRgb(level, 255 - level, level / 2));
    return image;
}

// The bytes are PNG whatever the extension says, so a `pin_001.jpg` made here holds PNG data.
// Missing parent folders are created first. A failed check returns from this helper alone: the
// test is marked failed, but the calling function goes on.
void writePng(const QString &path, int level = 90)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QVERIFY(picture(level).save(path, "PNG"));
}

// Replaces the file at `path`; the folder must already exist. The file is closed when the helper
// returns, so a recap that loads right afterwards sees the complete document.
void writeJson(const QString &path, const QJsonObject &object)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(object).toJson());
}

// Keeps the list's order, so comparing against an expected list checks the position of each item
// as well as which files are present.
QStringList names(const QList<RecapItem> &items)
{
    QStringList result;
    for (const RecapItem &item : items)
        result << QFileInfo(item.path).fileName();
    return result;
}

// Times in list order, with -1 for an item that has no time. Used to check where timed and untimed
// items end up relative to each other.
QList<double> secs(const QList<RecapItem> &items)
{
    QList<double> result;
    for (const RecapItem &item : items)
        result << item.sec;
    return result;
}

// Python's own json module reads the file, and answers `expression` over
// the document `d`.
QByteArray python(const QString &path, const QString &expression)
{
    // The expression is pasted into `print(...)`, so a comma in it prints two values with a space
    // between: `d['version'], len(d['items'])` on four items gives `1 4`. The path travels as an
    // argument and needs no quoting.
    QByteArray output;
    const int code = test::runProcess(TestEnv::python(),
                                      {QStringLiteral("-c"),
                                       QStringLiteral("import json,sys\nd=json.load(open(sys.argv[1]))\nprint(%1)")
                                           .arg(expression),
                                       path},
                                      &output);
    // A failed run returns text that cannot equal an expected answer, so the comparison in the
    // test fails and shows what Python printed.
    return code == 0 ? output.trimmed() : QByteArray("python failed: ") + output;
}

} // namespace

// Each test builds its own folder and its own recaps, so tests share just the temporary directory,
// the folder counter and the saved sessions folder setting. A test that changes that setting has
// to put it back.
class TestSessionRecap : public QObject {
    Q_OBJECT

private:
    // Owns everything the tests write and removes it when the test object goes. Files placed
    // directly under it, outside a case folder, serve as the "outside" files that a recap may
    // neither list from a manifest nor delete.
    QTemporaryDir m_tmp;
    QString m_root;
    // Raised before use, so the first folder is `case1`. Data-driven tests take a new folder for
    // each row, which keeps names on disk in one row from shifting the names in the next.
    int m_counter = 0;

    // The folders lie beside `m_root`, not inside it, so a recap working in one is tied to it by
    // `setSessionDir`, `load`, `ingest` or `adoptItems` and not by the sessions folder setting.
    QString freshFolder()
    {
        const QString folder = m_tmp.path() + QStringLiteral("/case%1").arg(++m_counter);
        QDir().mkpath(folder);
        return folder;
    }

private slots:
    // Qt Test runs this before the other slots and stops the run if it fails. Recaps that get no
    // folder of their own create one under the sessions folder saved here, so without this step
    // they would write into whatever folder the settings name.
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        m_root = m_tmp.path() + QStringLiteral("/sessions");
        QVERIFY(QDir().mkpath(m_root));
        QVERIFY(SettingsStore::instance().save({{QStringLiteral("sessions_folder"), m_root}}));
    }

    // A pin is named after its pin number, other types after the number of listed items plus one,
    // padded to three digits. A name already on disk pushes the number up until one is free.
    void liveNames_data()
    {
        QTest::addColumn<int>("listed");
        QTest::addColumn<QString>("type");
        QTest::addColumn<int>("pinNumber");
        QTest::addColumn<QStringList>("onDisk");
        QTest::addColumn<QString>("expected");
        // Two items are listed, so the spotlight takes 2 + 1 = 3.
        QTest::newRow("spotlight after two") << 2 << "spotlight" << -1 << QStringList() << "spotlight_003.jpg";
        QTest::newRow("pin 12") << 0 << "pin" << 12 << QStringList() << "pin_012.jpg";
        // The padding is a minimum width: four digits are written in full and not cut to three.
        QTest::newRow("pin 1234") << 0 << "pin" << 1234 << QStringList() << "pin_1234.jpg";
        QTest::newRow("pin 7") << 1 << "pin" << 7 << QStringList() << "pin_007.jpg";
        // The list is empty, so counting starts at 001; 001 and 002 are taken on disk and 003 is
        // the first free name.
        QTest::newRow("annotation name on disk") << 0 << "annotation" << -1
                                                 << QStringList {"annotation_001.jpg", "annotation_002.jpg"}
                                                 << "annotation_003.jpg";
        // The file name moves on to 002 but the item's pin number stays 1, so the number in a file
        // name is not a source for the pin number.
        QTest::newRow("pin name on disk") << 0 << "pin" << 1 << QStringList {"pin_001.jpg"} << "pin_002.jpg";
        QTest::newRow("zoom") << 3 << "zoom" << -1 << QStringList() << "zoom_004.jpg";
    }
    void liveNames()
    {
        QFETCH(int, listed);
        QFETCH(QString, type);
        QFETCH(int, pinNumber);
        QFETCH(QStringList, onDisk);
        QFETCH(QString, expected);
        const QString folder = freshFolder();
        for (const QString &name : onDisk) {
            QFile file(folder + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("user file");
        }
        SessionRecap recap;
        recap.setSessionDir(folder);
        // The filler items are annotations whatever type the row tests. The count runs over the
        // whole list and not per type, which is why a zoom after three annotations becomes
        // `zoom_004.jpg`.
        for (int i = 0; i < listed; ++i)
            recap.addAnnotation(picture(10 * i + 40));
        // Created after the filler items, so the one signal counted belongs to the item under
        // test.
        QSignalSpy added(&recap, &SessionRecap::itemAdded);
        recap.addLiveItem(type, pinNumber, picture(200), type == "zoom" ? QRectF(0.1, 0.2, 0.3, 0.4) : QRectF(),
                          type == "pin" ? QPointF(0.25, 0.75) : QPointF(-1, -1));
        QCOMPARE(added.size(), 1);
        // The item is listed as soon as `addLiveItem` returns, but its picture and recap.json are
        // written afterwards. Reading either file without this wait would race with the writer.
        QVERIFY(recap.waitForPendingWrites(30000));
        const RecapItem item = recap.items().last();
        QCOMPARE(QFileInfo(item.path).fileName(), expected);
        QCOMPARE(QFileInfo(item.path).absolutePath(), folder);
        QCOMPARE(item.pinNumber, type == "pin" ? pinNumber : -1);
        QVERIFY(item.timestamp.isValid());
        QCOMPARE(QImage(item.path, "JPG").size(), QSize(64, 48));
        // Files that were there stay as they were.
        for (const QString &name : onDisk) {
            QFile file(folder + QLatin1Char('/') + name);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), QByteArray("user file"));
        }
        QCOMPARE(readJsonObject(folder + "/recap.json").value("items").toArray().size(), listed + 1);
    }

    // A count-based name repeats after a removal; the listed item keeps its file.
    void liveNameOfListedItemMovesOn()
    {
        const QString folder = freshFolder();
        SessionRecap recap;
        recap.setSessionDir(folder);
        recap.addAnnotation(picture(10));
        recap.addAnnotation(picture(20));
        recap.addAnnotation(picture(30));
        // Leaves 002 and 003 in the list, two items. The next count-based number is therefore 3
        // again, although `annotation_003.jpg` is still in use.
        recap.removeByPath(recap.items().at(0).path);
        recap.addAnnotation(picture(40)); // count 2 + 1 = annotation_003, which is listed
        QVERIFY(recap.waitForPendingWrites(30000));
        QCOMPARE(names(recap.items()),
                 (QStringList {"annotation_002.jpg", "annotation_003.jpg", "annotation_004.jpg"}));
        // The third picture has red 30 and the fourth red 40. Had the new capture overwritten the
        // file, the difference would be 10, well past the 4 allowed for JPEG rounding.
        QVERIFY(qAbs(QImage(folder + "/annotation_003.jpg").pixelColor(5, 5).red() - 30) <= 4); // the third picture
    }

    // Two inputs that must leave no trace: a null picture, and a type that is not one of the known
    // ones. The type becomes the start of the file name, so a value such as `../evil` must be
    // turned down before a path is built from it.
    void nullFrameAndUnknownType()
    {
        const QString folder = freshFolder();
        SessionRecap recap;
        recap.setSessionDir(folder);
        LogCapture log;
        recap.addSpotlight(QImage());
        recap.addLiveItem(QStringLiteral("../evil"), -1, picture(50), QRectF(), QPointF(-1, -1));
        QVERIFY(recap.items().isEmpty());
        // One message for two refused calls: the unknown type is not reported as a null frame.
        QCOMPARE(log.count("Skipping null frame for"), 1);
        // Not even a recap.json appears, so a refused item does not trigger a save either.
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 0);
    }

    // Covers where a playback pin is inserted. The recap has no folder here and the paths do not
    // exist; the list works on the paths and pictures passed in.
    void playbackPinsByTime()
    {
        SessionRecap recap;
        recap.addPlaybackPin("/x/a", picture(1), {}, {}, 3);
        recap.addPlaybackPin("/x/b", picture(1), {}, {}, -1);
        recap.addPlaybackPin("/x/c", picture(1), {}, {}, 20);
        QSignalSpy added(&recap, &SessionRecap::itemAdded);
        // The list holds 3, -1, 20 at this point. A timed pin goes before the first item with a
        // later time, so 12.5 lands before 20. The next pin at 3 lands before 12.5, since an equal
        // time does not count as later, and the untimed one goes to the end.
        QCOMPARE(recap.addPlaybackPin("/x/d", picture(1), "note", {}, 12.5), QString("/x/d"));
        QCOMPARE(recap.addPlaybackPin("/x/e", picture(1), {}, {}, 3), QString("/x/e"));
        QCOMPARE(recap.addPlaybackPin("/x/f", picture(1), {}, {}, -1), QString("/x/f"));
        QCOMPARE(secs(recap.items()), (QList<double> {3, -1, 3, 12.5, 20, -1}));
        QCOMPARE(recap.items().at(3).path, QString("/x/d"));
        QCOMPARE(recap.items().at(3).origin, QString("manual_pin"));
        QCOMPARE(recap.items().at(3).userNote, QString("note"));
        QVERIFY(recap.items().at(3).timestamp.isValid());
        // Three signals for the three pins added since the spy was made; the first three came
        // before it.
        QCOMPARE(added.size(), 3);
        // The same path again: one item, the path back, no signal.
        QCOMPARE(recap.addPlaybackPin("/x/d", picture(1), {}, {}, 1), QString("/x/d"));
        QCOMPARE(recap.items().size(), 6);
        QCOMPARE(added.size(), 3);
        // Without a path there is nothing to identify the item by, so the call returns an empty
        // string.
        QCOMPARE(recap.addPlaybackPin({}, picture(1), {}, {}, 1), QString());
        // No folder set: nothing written anywhere.
        QVERIFY(recap.recapDir().isEmpty());
    }

    // A duplicate goes directly behind its source and gets its own `dup_` file. It copies the
    // picture and the pin position, but not the pin number, the note or the origin, so it does not
    // pass for the original pin.
    void duplicates()
    {
        const QString folder = freshFolder();
        SessionRecap recap;
        recap.setSessionDir(folder);
        recap.addPin(1, picture(60), QPointF(0.5, 0.5));
        recap.addAnnotation(picture(70));
        const QString pin = recap.items().at(0).path;
        recap.setTitle(pin, "Login");
        recap.setUserNote(pin, "write-up");
        const QString first = recap.duplicateItem(pin);
        QCOMPARE(QFileInfo(first).fileName(), QString("dup_001.jpg"));
        const QString second = recap.duplicateItem(pin);
        QCOMPARE(QFileInfo(second).fileName(), QString("dup_002.jpg"));
        // Both copies were inserted right after the pin, so the second one pushed the first
        // further down. The annotation is numbered 002 because one item was already listed when it
        // was taken.
        QCOMPARE(names(recap.items()),
                 (QStringList {"pin_001.jpg", "dup_002.jpg", "dup_001.jpg", "annotation_002.jpg"}));
        // Index 2 is the first copy, `dup_001.jpg`, made while the pin carried both a title and a
        // note.
        const RecapItem copy = recap.items().at(2);
        QCOMPARE(copy.title, QString("Login copy"));
        QVERIFY(copy.userNote.isEmpty());
        QCOMPARE(copy.pinNumber, -1);
        QCOMPARE(copy.pinXy, QPointF(0.5, 0.5));
        QVERIFY(copy.origin.isEmpty());
        // Untitled source, and a source whose file is gone: the picture in memory is written.
        const QString annotation = recap.items().at(3).path;
        // The edits above have waited for the writer, so the annotation's file is on disk and can
        // be removed. That leaves the picture held by the item as the one source for the next
        // duplicate.
        QVERIFY(QFile::remove(annotation));
        const QString third = recap.duplicateItem(annotation);
        QCOMPARE(QFileInfo(third).fileName(), QString("dup_003.jpg"));
        // The list is now pin, dup_002, dup_001, annotation, dup_003, which puts the new copy at
        // index 4. An untitled source gives an untitled copy, not one called " copy".
        QVERIFY(recap.items().at(4).title.isEmpty());
        QVERIFY(!QImage(third).isNull());
        // A path that is not in the list yields an empty string.
        QCOMPARE(recap.duplicateItem("/nowhere.jpg"), QString());
    }

    // Pins down which edits write and which signals they send. Deleting recap.json before a call
    // makes a write visible: if the file is back afterwards, the call saved.
    void editsAndSignals()
    {
        const QString folder = freshFolder();
        SessionRecap recap;
        recap.setSessionDir(folder);
        recap.addZoom(picture(80), QRectF(0.1, 0.1, 0.5, 0.5));
        const QString path = recap.items().at(0).path;
        QSignalSpy titles(&recap, &SessionRecap::titleChanged);
        QSignalSpy notes(&recap, &SessionRecap::userNoteChanged);
        QSignalSpy marks(&recap, &SessionRecap::marksChanged);
        QSignalSpy cleared(&recap, &SessionRecap::cleared);
        recap.setTitle(path, "A");
        const QDateTime written = QFileInfo(folder + "/recap.json").lastModified();
        QFile::remove(folder + "/recap.json");
        recap.setTitle(path, "A"); // unchanged: no write, no signal
        QVERIFY(!QFile::exists(folder + "/recap.json"));
        // One signal for two calls with the same title; views can rely on `titleChanged` meaning a
        // real change.
        QCOMPARE(titles.size(), 1);
        recap.setUserNote(path, "note");
        recap.setUserNote(path, "note");
        QCOMPARE(notes.size(), 1);
        AnnotationMark mark;
        mark.points = {QPointF(0.1, 0.1), QPointF(0.9, 0.9)};
        recap.setMarks(path, {mark});
        QFile::remove(folder + "/recap.json");
        // Marks differ from titles and notes here: setting an equal list is not filtered out, so
        // each call saves and signals.
        recap.setMarks(path, {mark}); // the same marks still write and emit
        QVERIFY(QFile::exists(folder + "/recap.json"));
        QCOMPARE(marks.size(), 2);
        Q_UNUSED(written);
        // An unknown path is ignored without a signal.
        recap.setTitle("/unknown", "x");
        QCOMPARE(titles.size(), 1);

        QSignalSpy removed(&recap, &SessionRecap::itemRemoved);
        // Takes the item out of the list and announces it, without touching the disk.
        // `removeByPath` is the call that also deletes the file and saves the shorter list.
        recap.removeInMemory(path);
        QCOMPARE(removed.size(), 1);
        QVERIFY(QFile::exists(path)); // the file and the manifest stay
        QCOMPARE(readJsonObject(folder + "/recap.json").value("items").toArray().size(), 1);
        recap.clear();
        // `removeInMemory` has already emptied the list, and clearing an empty list stays silent.
        QCOMPARE(cleared.size(), 0); // nothing to clear
    }

    void annotatedCopyDrawsOnlyWhenMarksChange()
    {
        const QString folder = freshFolder();
        SessionRecap recap;
        recap.setSessionDir(folder);
        recap.addAnnotation(picture(30, QSize(200, 100)));
        // A copy of the listed item. The marks below are set on this copy alone, so
        // `saveAnnotatedCopy` works from the item it is given and not from the list.
        RecapItem item = recap.items().at(0);
        // An item without marks needs no drawn copy, so the path of the original comes back.
        QCOMPARE(recap.saveAnnotatedCopy(item), item.path); // no marks
        AnnotationMark mark;
        mark.kind = AnnotationMark::Stroke;
        // Points are fractions of the picture's size. On this 200 by 100 picture the stroke runs
        // from (20, 50) to (180, 50), through the pixel checked at (100, 50) and well clear of
        // (100, 5).
        mark.points = {QPointF(0.1, 0.5), QPointF(0.9, 0.5)};
        mark.width = 0.05;
        mark.color = Qt::red;
        item.marks = {mark};
        const QString copy = recap.saveAnnotatedCopy(item);
        QCOMPARE(copy, folder + "/annotated/annotation_001.jpg");
        // The stroke crosses the middle; the top edge keeps the picture's green.
        QVERIFY(QImage(copy).pixelColor(100, 50).green() < 180);
        QVERIFY(QImage(copy).pixelColor(100, 5).green() > 200);
        // Unchanged marks: the copy is not drawn again (a marker on it stays).
        QImage marked(copy);
        // Picture level 30 has the colour (30, 225, 15), a lightness of about 120. A white pixel
        // is far above that, so lightness over 200 means the old copy is still there and under 200
        // means it was drawn afresh.
        marked.setPixelColor(5, 5, Qt::white);
        // Quality 100 keeps a single white pixel bright enough to be found after JPEG compression.
        QVERIFY(marked.save(copy, "JPEG", 100));
        QCOMPARE(recap.saveAnnotatedCopy(item), copy);
        QVERIFY(QImage(copy).pixelColor(5, 5).lightness() > 200);
        // Changed marks: drawn again, the marks file holds the new marks.
        item.marks[0].color = Qt::green;
        QCOMPARE(recap.saveAnnotatedCopy(item), copy);
        QVERIFY(QImage(copy).pixelColor(5, 5).lightness() < 200);
        // The marks used for the drawing lie beside the copy as compact JSON. The comparison is
        // byte for byte, so a change to how marks are serialised shows up here.
        QFile marksFile(copy + ".marks");
        QVERIFY(marksFile.open(QIODevice::ReadOnly));
        QCOMPARE(marksFile.readAll(), QJsonDocument(marksToJson(item.marks)).toJson(QJsonDocument::Compact));
    }

    // recap.json as another program reads it: keys written only when set,
    // file names relative to the folder where they can be.
    void manifestAsPythonReadsIt()
    {
        // The extra `take` level puts `sibling/outside.png` outside the recap folder while both
        // share the temporary directory. That gives the manifest one file it can name relatively
        // and one it cannot.
        const QString folder = freshFolder() + "/take";
        QDir().mkpath(folder + "/keyframes");
        writePng(folder + "/keyframes/kf_001.png");
        writePng(m_tmp.path() + "/sibling/outside.png");
        SessionRecap recap;
        recap.setSessionDir(folder);
        recap.addPin(3, picture(100), QPointF(0.25, 0.5));
        recap.addZoom(picture(110), QRectF(0.1, 0.2, 0.3, 0.4));
        recap.addPlaybackPin(folder + "/keyframes/kf_001.png", picture(1), {}, {}, 4.5);
        recap.addPlaybackPin(m_tmp.path() + "/sibling/outside.png", picture(1), {}, {}, -1);
        // The edit saves the whole list and has finished writing when it returns, including the
        // two live captures before it. Python can therefore open the manifest straight away.
        recap.setTitle(recap.items().at(0).path, "Title");
        const QString manifest = folder + "/recap.json";
        QCOMPARE(python(manifest, "d['version'], len(d['items'])"), QByteArray("1 4"));
        // Files below the folder, subfolders included, are listed relative to it, so the folder
        // can be moved. The sibling file keeps its absolute path.
        QCOMPARE(python(manifest, "[i['file'] for i in d['items']]"),
                 QStringLiteral("['pin_003.jpg', 'zoom_002.jpg', 'keyframes/kf_001.png', '%1']")
                     .arg(m_tmp.path() + "/sibling/outside.png").toUtf8());
        // The zoom has no time, title, note or pin position, so those keys are missing.
        // `pinNumber` is written even though it is -1 for an item that is not a pin.
        QCOMPARE(python(manifest, "sorted(d['items'][1].keys())"),
                 QByteArray("['file', 'pinNumber', 'timestamp', 'type', 'zoomRect']"));
        QCOMPARE(python(manifest, "sorted(d['items'][1]['zoomRect'].items())"),
                 QByteArray("[('h', 0.4), ('w', 0.3), ('x', 0.1), ('y', 0.2)]"));
        QCOMPARE(python(manifest, "d['items'][0]['pinXy'], d['items'][0]['pinNumber'], d['items'][0]['title']"),
                 QByteArray("{'x': 0.25, 'y': 0.5} 3 Title"));
        // The playback pin has an origin and a time but an empty label, so `label` is left out
        // instead of being written as an empty string.
        QCOMPARE(python(manifest, "d['items'][2]['sec'], d['items'][2]['origin'], 'label' in d['items'][2]"),
                 QByteArray("4.5 manual_pin False"));
        QCOMPARE(python(manifest, "d['items'][3]['type'], d['items'][3]['pinNumber']"), QByteArray("pin -1"));
    }

    void manifestReadingRules()
    {
        // Loading tolerates fields that are missing or of the wrong kind: each falls back to its
        // own default and the entry stays. What an entry cannot do without is a file name.
        const QString folder = freshFolder();
        writePng(folder + "/a.png");
        writePng(folder + "/b.png");
        writePng(folder + "/c.png");
        QJsonArray items;
        items.append(QJsonObject {{"file", "a.png"}});
        // Values of the wrong kind: a numeric type becomes `pin`, the pin number 2.5 becomes -1
        // because it is not whole, and an unreadable timestamp becomes an invalid one. The
        // rectangle lacks x and y, which count as 0, while an empty `pinXy` gives the "no
        // position" value (-1, -1).
        items.append(QJsonObject {{"file", "b.png"}, {"type", 5}, {"pinNumber", 2.5}, {"timestamp", "garbage"},
                                  {"zoomRect", QJsonObject {{"w", 0.5}, {"h", 0.25}}}, {"pinXy", QJsonObject {}}});
        items.append(QJsonObject {{"file", "c.png"}, {"type", "zoom"}, {"pinNumber", 4}, {"sec", 2},
                                  {"timestamp", "2024-01-05T09:30:00"}, {"userNote", "n"}, {"title", "t"}});
        items.append(QJsonObject {{"type", "pin"}});             // no file: skipped
        items.append(QJsonObject {{"file", ""}});                // empty: skipped
        items.append(QJsonObject {{"file", "missing.png"}});     // kept, null picture
        writeJson(folder + "/recap.json", {{"items", items}});
        SessionRecap recap;
        QSignalSpy added(&recap, &SessionRecap::itemAdded);
        // Six entries, two without a usable file name, leave four. The entry whose picture is
        // missing counts as restored.
        QCOMPARE(recap.load(folder), 4);
        QCOMPARE(added.size(), 4);
        QCOMPARE(recap.recapDir(), folder);
        const QList<RecapItem> list = recap.items();
        // Without session.json snapshots the manifest's order stays.
        QCOMPARE(names(list), (QStringList {"a.png", "b.png", "c.png", "missing.png"}));
        QCOMPARE(list.at(0).type, QString("pin"));
        QCOMPARE(list.at(0).sec, -1.0);
        QCOMPARE(list.at(0).pinNumber, -1);
        QVERIFY(!list.at(0).image.isNull());
        QCOMPARE(list.at(1).type, QString("pin"));
        QCOMPARE(list.at(1).pinNumber, -1);
        QVERIFY(!list.at(1).timestamp.isValid());
        QCOMPARE(list.at(1).zoomRect, QRectF(0, 0, 0.5, 0.25));
        QCOMPARE(list.at(1).pinXy, QPointF(-1, -1));
        QCOMPARE(list.at(2).type, QString("zoom"));
        QCOMPARE(list.at(2).pinNumber, 4);
        QCOMPARE(list.at(2).sec, 2.0);
        // The timestamp carries no zone and is read as local time.
        QCOMPARE(list.at(2).timestamp, QDateTime(QDate(2024, 1, 5), QTime(9, 30)));
        QCOMPARE(list.at(2).title, QString("t"));
        QVERIFY(list.at(3).image.isNull());
    }

    void malformedManifests_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("array") << QByteArray("[1,2]");
        QTest::newRow("empty file") << QByteArray("");
        QTest::newRow("cut short") << QByteArray("{\"items\": [");
    }
    // A manifest that is not a JSON object restores nothing and says so once in the log. The list
    // the recap had before the load stays as it was.
    void malformedManifests()
    {
        QFETCH(QByteArray, content);
        const QString folder = freshFolder();
        QFile file(folder + "/recap.json");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        SessionRecap recap;
        // Added before the load, so the test can tell a failed load that leaves the list alone
        // from one that clears it first.
        recap.addPlaybackPin("/x/kept", picture(1), {}, {}, 1);
        LogCapture log;
        QCOMPARE(recap.load(folder), 0);
        QCOMPARE(recap.items().size(), 1);
        QCOMPARE(log.count("load: malformed manifest"), 1);
        // The empty file is left out of this check; the two rows with content must keep their
        // bytes.
        if (!content.isEmpty()) {
            // The damaged file stays for the user; the recap does not replace it.
            recap.setTitle("/x/kept", "t");
            QFile again(folder + "/recap.json");
            QVERIFY(again.open(QIODevice::ReadOnly));
            QCOMPARE(again.readAll(), content);
            QCOMPARE(log.count("Could not write manifest:"), 1);
        }
    }

    // Two manifest entries and three keyframes, one of them shared: four
    // items, timed first; load counts the two restored, merge names two.
    void loadMergesSessionSnapshots()
    {
        // The manifest lists `pin_001.jpg` and `kf_002.png`; session.json adds `kf_001.png` and,
        // through its thumbnail, `kf_003.png`. Where both describe the same file, the manifest's
        // values win and the snapshot fills in what the manifest left open.
        const QString folder = freshFolder();
        for (int i = 1; i <= 3; ++i)
            writePng(folder + QStringLiteral("/keyframes/kf_00%1.png").arg(i), 40 * i);
        writePng(folder + "/pin_001.jpg");
        writePng(folder + "/screenshots/pin_x.jpg");
        writeJson(folder + "/recap.json",
                  {{"version", 1},
                   {"items", QJsonArray {QJsonObject {{"file", "pin_001.jpg"}, {"type", "pin"}, {"pinNumber", 1}},
                                         QJsonObject {{"file", "keyframes/kf_002.png"}, {"type", "annotation"},
                                                      {"title", "Mine"}}}}});
        // Times are in milliseconds here and in seconds on the items, so 2000 becomes 2.0. The
        // third keyframe's own picture does not exist, so its thumbnail stands in. The screenshot
        // with source `recorder` is not brought in.
        writeJson(folder + "/session.json",
                  {{"keyframes", QJsonArray {QJsonObject {{"frame_path", "keyframes/kf_001.png"}, {"source", "pin"},
                                                          {"pin_number", 1}, {"timestamp_ms", 9000},
                                                          {"ocr_title", "One"}},
                                             QJsonObject {{"frame_path", "keyframes/kf_002.png"},
                                                          {"source", "scene"}, {"timestamp_ms", 2000},
                                                          {"ocr_title", "Two"}},
                                             QJsonObject {{"frame_path", "keyframes/gone.png"},
                                                          {"thumbnail_path", "keyframes/kf_003.png"},
                                                          {"timestamp_ms", 5000}}}},
                   {"screenshots", QJsonArray {QJsonObject {{"path", "screenshots/pin_x.jpg"},
                                                            {"source", "recorder"}}}}});
        SessionRecap recap;
        LogCapture log;
        QCOMPARE(recap.load(folder), 2);
        QCOMPARE(recap.items().size(), 4);
        // Sorted by time the snapshots give 2, 5 and 9 seconds, and the untimed pin follows. The
        // manifest's order does not survive a merge that brings in snapshots.
        QCOMPARE(names(recap.items()), (QStringList {"kf_002.png", "kf_003.png", "kf_001.png", "pin_001.jpg"}));
        const RecapItem shared = recap.items().at(0);
        QCOMPARE(shared.title, QString("Mine"));
        QCOMPARE(shared.sec, 2.0);      // gaps filled from the snapshot
        QCOMPARE(shared.label, QString("Two"));
        QCOMPARE(shared.origin, QString("scene"));
        QCOMPARE(shared.type, QString("annotation"));
        QCOMPARE(recap.items().at(2).type, QString("pin"));
        QCOMPARE(recap.items().at(2).pinNumber, 1);
        QCOMPARE(log.matching("merge: brought in").size(), 1);
        // `kf_001.png` and `kf_003.png` are the two new items. `kf_002.png` was in the manifest
        // already and is not counted as brought in.
        QVERIFY(log.matching("merge: brought in").first().contains(" 2 "));
        // Nothing written by load.
        QCOMPARE(readJsonObject(folder + "/recap.json").value("items").toArray().size(), 2);
    }

    // A live pin whose picture session.json also lists (as a scene keyframe)
    // beside the take's own snapshot of the pin: one item, and still one
    // after the recap is saved and loaded again (the saved pin stays a live
    // item, so the take's copy of it is not added then either).
    void liveItemStaysLiveThroughASave()
    {
        const QString folder = freshFolder();
        writePng(folder + "/pin_001.jpg");
        writePng(folder + "/keyframes/kf_001.png", 40);
        writeJson(folder + "/recap.json",
                  {{"version", 1},
                   {"items", QJsonArray {QJsonObject {{"file", "pin_001.jpg"}, {"type", "pin"}, {"pinNumber", 1},
                                                      {"timestamp", "2026-03-01T10:15:03"}}}}});
        writeJson(folder + "/session.json",
                  {{"keyframes", QJsonArray {QJsonObject {{"frame_path", "pin_001.jpg"}, {"source", "scene"},
                                                          {"timestamp_ms", 3000}, {"ocr_title", "Login"}},
                                             QJsonObject {{"frame_path", "keyframes/kf_001.png"}, {"source", "pin"},
                                                          {"pin_number", 1}, {"timestamp_ms", 3000}}}}});
        // The first pass reads the manifest written above, the second reads what `save` made of
        // it. Equal checks in both passes show that saving does not turn the live pin into
        // something the next load treats differently.
        for (int pass = 1; pass <= 2; ++pass) {
            SessionRecap recap;
            QCOMPARE(recap.load(folder), 1);
            QCOMPARE(names(recap.items()), QStringList {"pin_001.jpg"});
            const RecapItem pin = recap.items().at(0);
            // The snapshot supplies time and label but not its source `scene`. If the origin were
            // filled in too, the saved pin would no longer count as live, and the take's
            // `kf_001.png` would show up as a second item.
            QCOMPARE(pin.origin, QString());   // a live item's
            QCOMPARE(pin.sec, 3.0);            // gaps filled from the snapshot
            QCOMPARE(pin.label, QString("Login"));
            recap.save();
        }
    }

    // The list read for a viewer on another thread is the one load, then
    // (when it restored nothing) ingest, leave; adopting it gives the recap
    // those items, its folder and one itemAdded each.
    void readItemsMatchesLoadThenIngest_data()
    {
        // The row name doubles as the setup: the test compares it to decide which files to write.
        // A new name here needs a matching branch in `readItemsMatchesLoadThenIngest`.
        QTest::addColumn<QString>("setup");
        for (const char *setup : {"manifest and session.json", "manifest only", "session.json only",
                                  "malformed manifest", "manifest naming only outside files", "nothing"})
            QTest::newRow(setup) << QString::fromLatin1(setup);
    }
    void readItemsMatchesLoadThenIngest()
    {
        QFETCH(QString, setup);
        const QString folder = freshFolder();
        writePng(folder + "/pin_001.jpg", 10);
        writePng(folder + "/keyframes/kf_001.png", 40);
        writePng(folder + "/keyframes/kf_002.png", 80);
        writePng(m_tmp.path() + "/outside.png", 120);
        // `pin_001.jpg` also appears in the manifest and `kf_002.png` in both files, so the
        // combined setup exercises merging, while each file on its own still gives a list.
        const QJsonObject session {
            {"keyframes", QJsonArray {QJsonObject {{"frame_path", "keyframes/kf_001.png"}, {"source", "pin"},
                                                   {"pin_number", 1}, {"timestamp_ms", 9000}, {"ocr_title", "One"}},
                                      QJsonObject {{"frame_path", "keyframes/kf_002.png"}, {"source", "scene"},
                                                   {"timestamp_ms", 2000}, {"ocr_title", "Two"}}}},
            {"screenshots", QJsonArray {QJsonObject {{"path", "pin_001.jpg"}, {"source", "manual_pin"},
                                                     {"timestamp", 4}, {"label", "Pinned"}}}}};
        const QJsonObject manifest {
            {"version", 1},
            {"items", QJsonArray {QJsonObject {{"file", "pin_001.jpg"}, {"type", "pin"}, {"pinNumber", 1}},
                                  QJsonObject {{"file", "keyframes/kf_002.png"}, {"title", "Mine"}}}}};
        if (setup == "manifest and session.json" || setup == "session.json only"
            || setup == "malformed manifest" || setup == "manifest naming only outside files")
            writeJson(folder + "/session.json", session);
        if (setup == "manifest and session.json" || setup == "manifest only")
            writeJson(folder + "/recap.json", manifest);
        if (setup == "malformed manifest") {
            QFile file(folder + "/recap.json");
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("{\"items\": [");
        }
        // The named picture exists but lies outside both the recap folder and the sessions folder.
        // Loading restores nothing from it, so the list has to come from session.json.
        if (setup == "manifest naming only outside files")
            writeJson(folder + "/recap.json",
                      {{"items", QJsonArray {QJsonObject {{"file", m_tmp.path() + "/outside.png"}}}}});

        // The reference result, made through the two calls in sequence. `ingest` runs when `load`
        // restored nothing, which covers a missing, malformed or unusable manifest.
        SessionRecap loaded;
        if (loaded.load(folder) == 0)
            loaded.ingest(folder);

        // Read on a thread of its own, as the viewer does; joined, so the
        // list is handed over as ThreadSanitizer can see.
        QList<RecapItem> read;
        // `readItems` is static and touches no recap object, so it can run away from the GUI
        // thread. The lambda writes to `read` by reference, so the list may be used only after the
        // join.
        std::thread reader([&] { read = SessionRecap::readItems(folder, m_root); });
        reader.join();

        const QList<RecapItem> &expected = loaded.items();
        // A different length fails this comparison and ends the test, so the loop below can index
        // both lists with the same `i`.
        QCOMPARE(names(read), names(expected));
        QCOMPARE(secs(read), secs(expected));
        for (int i = 0; i < read.size(); ++i) {
            const RecapItem &a = read.at(i);
            const RecapItem &b = expected.at(i);
            QCOMPARE(a.path, b.path);
            QCOMPARE(a.type, b.type);
            QCOMPARE(a.pinNumber, b.pinNumber);
            QCOMPARE(a.title, b.title);
            QCOMPARE(a.label, b.label);
            QCOMPARE(a.origin, b.origin);
            QCOMPARE(a.image.isNull(), b.image.isNull());
            QCOMPARE(a.image.size(), b.image.size());
        }
        // The pin takes 4 seconds from its screenshot entry, `kf_002.png` has 2 and `kf_001.png`
        // has 9, which gives this order.
        if (setup == "manifest and session.json")
            QCOMPARE(names(read), (QStringList {"kf_002.png", "pin_001.jpg", "kf_001.png"}));
        if (setup == "nothing")
            QVERIFY(read.isEmpty());

        SessionRecap adopted;
        QSignalSpy added(&adopted, &SessionRecap::itemAdded);
        // Adopting works on the finished list: the recap takes over the items and the folder, and
        // announces each item as if it had loaded them itself.
        adopted.adoptItems(folder, read);
        QCOMPARE(names(adopted.items()), names(expected));
        QCOMPARE(added.size(), read.size());
        QCOMPARE(adopted.recapDir(), QDir::cleanPath(folder));
        // Nothing written by reading.
        QCOMPARE(QFile::exists(folder + "/recap.json"),
                 setup != "session.json only" && setup != "nothing");
    }

    void ingestAndItsFolder()
    {
        const QString folder = freshFolder();
        writePng(folder + "/screenshots/manual.jpg");
        writePng(folder + "/keyframes/kf.png");
        // `manual.jpg` appears twice, as a keyframe without a time and as a manual pin at 1
        // second. The second picture is given by absolute path, which has to work like a relative
        // one.
        writeJson(folder + "/session.json",
                  {{"keyframes", QJsonArray {QJsonObject {{"frame_path", "screenshots/manual.jpg"},
                                                          {"source", "click"}}}},
                   {"screenshots", QJsonArray {QJsonObject {{"path", "screenshots/manual.jpg"},
                                                            {"source", "manual_pin"}, {"timestamp", 1}},
                                               QJsonObject {{"path", folder + "/keyframes/kf.png"},
                                                            {"source", "manual_pin"}, {"timestamp", 0.5},
                                                            {"label", "Pinned at 00:00"}}}}});
        SessionRecap recap;
        // Loading without a recap.json returns 0 and leaves session.json alone; bringing in its
        // pictures is the job of `ingest`.
        QCOMPARE(recap.load(folder), 0); // no manifest
        QVERIFY(recap.items().isEmpty());
        QCOMPARE(recap.ingest(folder), 2); // the manual pin on a keyframe's path is listed once
        QCOMPARE(names(recap.items()), (QStringList {"kf.png", "manual.jpg"}));
        QCOMPARE(recap.items().at(0).origin, QString("manual_pin"));
        QCOMPARE(recap.items().at(0).label, QString("Pinned at 00:00"));
        // The keyframe entry is the one that was kept, and it has no `timestamp_ms`. The
        // screenshot's time of 1 second is not taken over, so the item stays untimed and sorts
        // behind the one at 0.5.
        QCOMPARE(recap.items().at(1).sec, -1.0);
        QVERIFY(!QFile::exists(folder + "/recap.json"));

        // A folder with nothing: it still becomes the recap folder.
        const QString empty = freshFolder();
        SessionRecap other;
        QCOMPARE(other.load(empty), 0);
        QCOMPARE(other.ingest(empty), 0);
        other.addPlaybackPin(empty + "/p.jpg", picture(5), {}, {}, 1);
        // The edit saves the list, and the file turning up in `empty` shows that the recap took
        // that folder although it found nothing there.
        other.setTitle(empty + "/p.jpg", "T");
        QCOMPARE(readJsonObject(empty + "/recap.json").value("items").toArray().size(), 1);
    }

    // Removing a surfaced keyframe drops its entry from session.json and
    // leaves every other entry and key as it was (compared by Python).
    void removeStripsSessionJson()
    {
        const QString folder = freshFolder();
        writePng(folder + "/keyframes/kf_001.png");
        writePng(folder + "/keyframes/kf_002.png");
        writePng(folder + "/keyframes/kf_002_thumb.png");
        const QJsonObject session {
            {"session_id", "20240105_093000"},
            {"duration", 12.5},
            {"custom", QJsonObject {{"keep", true}}},
            {"keyframes", QJsonArray {QJsonObject {{"frame_path", "keyframes/kf_001.png"}, {"timestamp_ms", 1000}},
                                      QJsonObject {{"frame_path", "keyframes/kf_002.png"},
                                                   {"thumbnail_path", "keyframes/kf_002_thumb.png"},
                                                   {"timestamp_ms", 2000}}}},
            {"screenshots", QJsonArray {QJsonObject {{"path", folder + "/keyframes/kf_002.png"},
                                                     {"source", "manual_pin"}},
                                        QJsonObject {{"path", "other.jpg"}}}}};
        writeJson(folder + "/session.json", session);
        // A copy from before the removal, so Python can apply the expected change to it and
        // compare the whole documents.
        QFile::copy(folder + "/session.json", folder + "/before.json");
        SessionRecap recap;
        // The two keyframes. The first screenshot entry names the same file as `kf_002.png` by
        // absolute path and is merged with it, and `other.jpg`, which has no source, is not
        // listed.
        QCOMPARE(recap.ingest(folder), 2);
        recap.removeByPath(folder + "/keyframes/kf_002.png");
        QVERIFY(!QFile::exists(folder + "/keyframes/kf_002.png"));
        QCOMPARE(recap.items().size(), 1);
        QByteArray output;
        // Applies the expected removal to the old document: the second keyframe goes, and so does
        // the first screenshot, which names the same file by absolute path. Any other difference,
        // such as a lost `custom` key, prints `differ`.
        const QString script = QStringLiteral(
            "import json,sys\n"
            "a=json.load(open(sys.argv[1])); b=json.load(open(sys.argv[2]))\n"
            "a['keyframes']=a['keyframes'][:1]; a['screenshots']=a['screenshots'][1:]\n"
            "print('same' if a==b else 'differ')\n");
        QCOMPARE(test::runProcess(TestEnv::python(), {"-c", script, folder + "/before.json", folder + "/session.json"},
                                  &output),
                 0);
        QCOMPARE(output.trimmed(), QByteArray("same"));
        // The manifest now exists with the one item left.
        QCOMPARE(readJsonObject(folder + "/recap.json").value("items").toArray().size(), 1);
    }

    void removeFromRecapFolderWithoutSessionJson()
    {
        const QString folder = freshFolder();
        SessionRecap recap;
        recap.setSessionDir(folder);
        recap.addAnnotation(picture(33));
        // The picture has to be on disk before the test can take it away again.
        QVERIFY(recap.waitForPendingWrites(30000));
        const QString path = recap.items().at(0).path;
        QVERIFY(QFile::remove(path)); // a missing file still leaves
        recap.removeByPath(path);
        QVERIFY(recap.items().isEmpty());
        // With no session.json to edit, the removal does not create one. The manifest is still
        // rewritten, now with an empty list.
        QVERIFY(!QFile::exists(folder + "/session.json"));
        QCOMPARE(readJsonObject(folder + "/recap.json").value("items").toArray().size(), 0);
    }

    // An item whose file lies outside the recap folder leaves the list; the
    // file stays. A link inside the folder goes as a link.
    void removeNeverDeletesOutside()
    {
        const QString outside = m_tmp.path() + "/user/keep.jpg";
        writePng(outside);
        const QString folder = freshFolder();
        QVERIFY(QFile::link(outside, folder + "/link.jpg"));
        SessionRecap recap;
        recap.setSessionDir(folder);
        recap.addPlaybackPin(outside, picture(1), {}, {}, 1);
        recap.addPlaybackPin(folder + "/link.jpg", picture(1), {}, {}, 2);
        // Resolves to the same file as `outside` but is spelled differently, so it becomes an item
        // of its own. It begins with the folder's path, so comparing the beginning of the text
        // would not be enough to see that it leads outside.
        recap.addPlaybackPin(folder + "/../user/keep.jpg", picture(1), {}, {}, 3);
        LogCapture log;
        recap.removeByPath(outside);
        recap.removeByPath(folder + "/../user/keep.jpg");
        QVERIFY(QFile::exists(outside));
        QCOMPARE(log.count("outside the recap folder"), 2);
        recap.removeByPath(folder + "/link.jpg");
        // `isSymLink` looks at the link itself and not at its target, so it shows that the link is
        // gone while the next line shows that the picture behind it stayed.
        QVERIFY(!QFileInfo(folder + "/link.jpg").isSymLink());
        QVERIFY(QFile::exists(outside));
        QVERIFY(recap.items().isEmpty());
    }

    // Manifest entries that point elsewhere, at a FIFO or at a huge picture,
    // and a manifest with 100,000 entries.
    void hostileManifest()
    {
        // This folder lies inside the sessions folder, unlike the `freshFolder` ones. The parent
        // references and the absolute path in the manifest still lead out of both.
        const QString folder = m_root + "/recap_hostile";
        QDir().mkpath(folder);
        writePng(folder + "/ok.png");
        writePng(m_tmp.path() + "/private/secret.png");
        // Opening a FIFO for reading blocks until something opens it for writing. A load that
        // simply opened the entry would hang the test at this point.
        QVERIFY(::mkfifo(QFile::encodeName(folder + "/fifo.png").constData(), 0600) == 0);
        // A 20000 × 20000 PNG: small on disk, 1.6 GB decoded.
        QByteArray huge;
        {
            QFile f(folder + "/huge.png");
            QVERIFY(f.open(QIODevice::WriteOnly));
            QByteArray out;
            // The header declares 20000 by 20000 at 8 bits, while the data holds 64 rows of zeros,
            // each with one leading filter byte, hence `w+1`. The size can be read from the header
            // without decoding anything.
            QCOMPARE(test::runProcess(TestEnv::python(),
                                      {"-c",
                                       "import zlib,struct,sys\n"
                                       "w=h=20000\n"
                                       "raw=zlib.compress(b'\\x00'*(w+1)*64,9)\n"
                                       "def c(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d))\n"
                                       "sys.stdout.buffer.write(b'\\x89PNG\\r\\n\\x1a\\n'+c(b'IHDR',struct.pack('>IIBBBBB',w,h,8,0,0,0,0))+c(b'IDAT',raw)+c(b'IEND',b''))\n"},
                                      &out),
                     0);
            f.write(out);
        }
        QJsonArray items;
        items.append(QJsonObject {{"file", "../../x.png"}});
        items.append(QJsonObject {{"file", m_tmp.path() + "/private/secret.png"}});
        items.append(QJsonObject {{"file", "fifo.png"}});
        items.append(QJsonObject {{"file", "huge.png"}});
        items.append(QJsonObject {{"file", "ok.png"}});
        writeJson(folder + "/recap.json", {{"items", items}});
        SessionRecap recap;
        // The two paths that lead outside and the FIFO are dropped. The huge picture stays as an
        // item, because its file is a regular one within the folder; just its picture is left out.
        QCOMPARE(recap.load(folder), 2);
        QCOMPARE(names(recap.items()), (QStringList {"huge.png", "ok.png"}));
        QVERIFY(recap.items().at(0).image.isNull()); // over the allocation limit
        QVERIFY(!recap.items().at(1).image.isNull());

        // 100,000 entries: at most the limit is restored.
        QJsonArray many;
        for (int i = 0; i < 100000; ++i)
            many.append(QJsonObject {{"file", QStringLiteral("missing_%1.png").arg(i)}});
        const QString big = freshFolder();
        writeJson(big + "/recap.json", {{"items", many}});
        SessionRecap large;
        // None of these files exist, and a missing picture does not drop an entry, so the limit
        // alone decides the count.
        QCOMPARE(large.load(big), SessionRecap::kMaxRestoredItems);
    }

    // A recap.json longer than the item limit: a change to a shown item is
    // saved without losing the entries that were never shown, read in place
    // or off the GUI thread, and a reset forgets them with their folder.
    void longRecapKeepsEntriesPastTheLimit_data()
    {
        QTest::addColumn<bool>("offThread");
        QTest::newRow("read in place") << false;
        QTest::newRow("read off the GUI thread") << true;
    }

    void longRecapKeepsEntriesPastTheLimit()
    {
        QFETCH(bool, offThread);
        // 25 entries more than are restored, so exactly 25 have to be carried along unseen and
        // written back with each save.
        const int total = SessionRecap::kMaxRestoredItems + 25;
        const QString folder = freshFolder();
        writePng(folder + "/shown.png");
        QJsonArray entries;
        // The one entry with a real file. At 0.5 seconds it comes before the others, which start
        // at 2.0, so it is within the restored part and can be renamed.
        entries.append(QJsonObject {{"file", "shown.png"}, {"type", "pin"}, {"sec", 0.5}});
        for (int i = 1; i < total; ++i)
            entries.append(QJsonObject {{"file", QStringLiteral("entry_%1.png").arg(i)}, {"type", "pin"},
                                        {"sec", 1.0 + i}, {"title", QStringLiteral("t%1").arg(i)}});
        writeJson(folder + "/recap.json", {{"items", entries}});

        SessionRecap recap;
        if (offThread) {
            // Receives the raw entries past the limit. They have to be handed to `adoptItems` with
            // the list; adopted without them, the recap would not know about them at the next
            // save.
            QJsonArray unrestored;
            QList<RecapItem> read;
            std::thread reader([&] { read = SessionRecap::readItems(folder, m_root, &unrestored); });
            reader.join();
            recap.adoptItems(folder, read, unrestored);
        } else {
            QVERIFY(recap.load(folder) > 0);
        }
        QCOMPARE(int(recap.items().size()), SessionRecap::kMaxRestoredItems);
        QCOMPARE(int(recap.unrestoredEntries().size()), total - SessionRecap::kMaxRestoredItems);

        // Saving is the moment at which the entries past the limit could be lost, since the list
        // in memory is shorter than the file. The return value is true when the change reached the
        // disk.
        QVERIFY(recap.setTitle(folder + "/shown.png", "Renamed"));
        QVERIFY(recap.waitForPendingWrites(30000));
        // Every entry is still in the file, the renamed one changed, the
        // last one as it was.
        QCOMPARE(python(folder + "/recap.json", "len(d['items'])"), QByteArray::number(total));
        QCOMPARE(python(folder + "/recap.json", "[i.get('title') for i in d['items'] if i['file'].endswith('shown.png')][0]"),
                 QByteArray("Renamed"));
        // The last entry was made with `i` equal to `total - 1`, so its title is `t` and that
        // number. Finding it at the end also shows that the entries kept their order.
        QCOMPARE(python(folder + "/recap.json", "d['items'][-1]['title']"), QByteArray::number(total - 1).prepend('t'));

        // Another folder: the old folder's entries are not written there.
        const QString other = freshFolder();
        recap.setSessionDir(other);
        QVERIFY(recap.unrestoredEntries().isEmpty());
    }

    // Decoding a recap picture whose name a FIFO took after the path was
    // checked: the picture stays null at once, and a regular
    // picture (also through a link) still decodes.
    void decodingNeverWaitsOnAFifo_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("decoded");
        QTest::newRow("picture") << "png" << true;
        QTest::newRow("link to a picture") << "png-link" << true;
        QTest::newRow("FIFO nobody writes to") << "fifo" << false;
        QTest::newRow("link to a FIFO") << "fifo-link" << false;
    }
    // Opening a FIFO without a writer would block the calling thread. Each row checks the full
    // decoder and the thumbnail decoder, and also what they take from the byte budget passed in.
    void decodingNeverWaitsOnAFifo()
    {
        QFETCH(QString, setup);
        QFETCH(bool, decoded);
        const QString folder = freshFolder();
        const QString path = folder + "/pin_001.jpg";
        const QString other = folder + "/other";
        if (setup == "png") {
            writePng(path);
        } else if (setup == "png-link") {
            // The target has no extension, and the link is named `.jpg` although the data is PNG,
            // so decoding has to go by the content.
            writePng(other);
            QVERIFY(QFile::link(other, path));
        } else if (setup == "fifo-link") {
            QCOMPARE(::mkfifo(QFile::encodeName(other).constData(), 0600), 0);
            QVERIFY(QFile::link(other, path));
        } else {
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        }
        // Started before decoding, so that a wait on the FIFO ends in a failed check instead of a
        // hung run. Both names are given because the FIFO may be the path itself or the target of
        // the link.
        test::FifoWatchdog watchdog({QFile::encodeName(path), QFile::encodeName(other)}, std::chrono::seconds(30));
        // Passed by pointer and lowered by what a decoded picture takes up, so several pictures
        // can share one limit. A picture that is not decoded leaves it unchanged.
        qint64 budget = SessionRecap::kMaxDecodedBytes;
        const QImage image = archive::decodePicture(path, &budget);
        QVERIFY2(!watchdog.stop(), "decoding waited on a FIFO");
        QCOMPARE(!image.isNull(), decoded);
        QCOMPARE(budget < SessionRecap::kMaxDecodedBytes, decoded);
        // The thumbnail decoder takes the same care, and covers its size.
        test::FifoWatchdog thumbWatchdog({QFile::encodeName(path), QFile::encodeName(other)}, std::chrono::seconds(30));
        // A budget of its own, so what the full picture used does not affect the thumbnail.
        qint64 thumbBudget = SessionRecap::kMaxDecodedBytes;
        const QImage thumb = archive::decodePictureCovering(path, QSize(36, 25), &thumbBudget);
        QVERIFY2(!thumbWatchdog.stop(), "thumbnail decoding waited on a FIFO");
        QCOMPARE(!thumb.isNull(), decoded);
        if (decoded) {
            // Covering means at least as large as the asked size on both sides, with one side
            // matching exactly. For 64 by 48 against 36 by 25 the larger factor is 36/64, which
            // gives 36 by 27.
            QVERIFY(thumb.width() >= 36 && thumb.height() >= 25);
            QVERIFY(thumb.width() == 36 || thumb.height() == 25);
            // 16 bytes are too few even for the thumbnail. The result is null and the budget keeps
            // its value, so a refused picture costs nothing.
            qint64 tiny = 16;
            QVERIFY(archive::decodePictureCovering(path, QSize(36, 25), &tiny).isNull());
            QCOMPARE(tiny, qint64(16));
        }
    }

    // Two recaps started within the same second never share a folder; the
    // suffixed one keeps its own items.
    // Live captures in a burst: each takes its place, number and name at
    // once and is announced on the GUI thread; the pictures and recap.json
    // follow from the writer in the same order.
    void liveCapturesInABurstKeepOrderAndNumbers()
    {
        const QString folder = freshFolder();
        SessionRecap recap;
        recap.setSessionDir(folder);
        QStringList announced;
        bool onGuiThread = true;
        // The direct connection runs the lambda in the thread that emits. A queued one would move
        // it to the recap's thread and the thread check would pass whatever the emitter was.
        connect(&recap, &SessionRecap::itemAdded, &recap, [&](const RecapItem &item) {
            announced << QFileInfo(item.path).fileName();
            onGuiThread = onGuiThread && QThread::currentThread() == recap.thread();
        }, Qt::DirectConnection);
        QStringList expected;
        constexpr int kCaptures = 30;
        // Pins follow their own numbers and the other types follow the list count. The names
        // therefore begin pin_001, annotation_002, zoom_003, pin_002, annotation_005, zoom_006.
        for (int i = 0; i < kCaptures; ++i) {
            // Levels go up in steps of 8 to 8 × 29 = 232, so each picture can be recognised by its
            // red value and stays within the colour range.
            const QImage frame = picture(8 * i, QSize(320, 240));
            switch (i % 3) {
            case 0:
                recap.addPin(i / 3 + 1, frame, QPointF(0.5, 0.5));
                expected << QStringLiteral("pin_%1.jpg").arg(i / 3 + 1, 3, 10, QLatin1Char('0'));
                break;
            case 1:
                recap.addAnnotation(frame);
                expected << QStringLiteral("annotation_%1.jpg").arg(i + 1, 3, 10, QLatin1Char('0'));
                break;
            default:
                recap.addZoom(frame, QRectF(0.1, 0.1, 0.5, 0.5));
                expected << QStringLiteral("zoom_%1.jpg").arg(i + 1, 3, 10, QLatin1Char('0'));
                break;
            }
        }
        // Checked before waiting for the writer: order, names and signals must be settled by the
        // time each call returns.
        QCOMPARE(names(recap.items()), expected);
        QCOMPARE(announced, expected);
        QVERIFY(onGuiThread);

        QVERIFY(recap.waitForPendingWrites(60000));
        for (int i = 0; i < kCaptures; ++i) {
            // Opened without naming a format, so the check is on what the file holds and not on
            // its extension.
            QImageReader reader(folder + QLatin1Char('/') + expected.at(i));
            QCOMPARE(reader.format(), QByteArray("jpeg"));
            const QImage written = reader.read();
            QCOMPARE(written.size(), QSize(320, 240));
            // Neighbouring pictures are 8 apart, so a picture written under the next one's name
            // misses the tolerance of 4.
            QVERIFY2(qAbs(written.pixelColor(10, 10).red() - 8 * i) <= 4, qPrintable(expected.at(i)));
        }
        QCOMPARE(python(folder + "/recap.json", "[i['file'] for i in d['items']]"),
                 QByteArray("['") + expected.join(QStringLiteral("', '")).toUtf8() + "']");
    }

    // A recap that goes right after its captures (the program quitting, a
    // take's folder closed) writes them all first.
    void goingRightAfterCapturesLosesNothing()
    {
        // The inner block ends the recap's life with writes possibly still pending. There is no
        // `waitForPendingWrites` here: the destructor has to finish them before the folder is
        // read.
        const QString folder = freshFolder();
        {
            SessionRecap recap;
            recap.setSessionDir(folder);
            for (int i = 0; i < 8; ++i)
                recap.addAnnotation(picture(20 * i, QSize(640, 480)));
        }
        const QJsonArray listed = readJsonObject(folder + "/recap.json").value("items").toArray();
        QCOMPARE(listed.size(), 8);
        for (int i = 0; i < 8; ++i) {
            const QString file = listed.at(i).toObject().value("file").toString();
            QCOMPARE(file, QStringLiteral("annotation_%1.jpg").arg(i + 1, 3, 10, QLatin1Char('0')));
            QVERIFY2(!QImage(folder + QLatin1Char('/') + file, "JPG").isNull(), qPrintable(file));
        }
        // An edit right after a capture waits for it: the list it writes
        // is the newest.
        SessionRecap again;
        again.setSessionDir(freshFolder());
        again.addPin(1, picture(10), QPointF(0.5, 0.5));
        again.addPin(2, picture(20), QPointF(0.5, 0.5));
        // The title is set while the two pictures may still be queued. recap.json is read right
        // after it, without a wait, and must hold both pins and the new title.
        again.setTitle(again.items().at(0).path, "First");
        const QJsonArray items = readJsonObject(again.recapDir() + "/recap.json").value("items").toArray();
        QCOMPARE(items.size(), 2);
        QCOMPARE(items.at(0).toObject().value("title").toString(), QString("First"));
    }

    // A picture the disk refuses takes its item out again, on the GUI thread.
    void unwritablePictureTakesItsItemOut()
    {
        SessionRecap recap;
        recap.setSessionDir(QStringLiteral("/proc/self")); // a folder nobody may add files to
        QSignalSpy removed(&recap, &SessionRecap::itemRemoved);
        LogCapture log;
        recap.addAnnotation(picture(10));
        // The item is accepted before its picture is written, so it is listed first and taken out
        // later. Code that handles `itemAdded` has to be ready for an `itemRemoved` of the same
        // path.
        QCOMPARE(recap.items().size(), 1);
        // The failure is reported back to the GUI thread through its event loop, which this macro
        // keeps running while it waits. A plain comparison would be too early.
        QTRY_COMPARE(removed.size(), 1);
        QVERIFY(recap.items().isEmpty());
        QCOMPARE(removed.first().first().toString(), QStringLiteral("/proc/self/annotation_001.jpg"));
        QCOMPARE(log.count("Failed to save baked frame:"), 1);
    }

    void recapFoldersAreExclusive()
    {
        // Folder names have a resolution of one second. A fixed clock gives both recaps the same
        // name to ask for, without depending on how fast the test runs.
        const QDateTime fixed(QDate(2024, 1, 5), QTime(9, 30, 0));
        SessionRecap first;
        SessionRecap second;
        // Set before the first capture, because that is when a recap without a folder creates one
        // and reads the clock.
        first.setClock([fixed] { return fixed; });
        second.setClock([fixed] { return fixed; });
        first.addAnnotation(picture(10));
        second.addAnnotation(picture(20));
        QCOMPARE(first.recapDir(), m_root + "/recap_20240105_093000");
        QCOMPARE(second.recapDir(), m_root + "/recap_20240105_093000_2");
        QVERIFY(first.waitForPendingWrites(30000) && second.waitForPendingWrites(30000));
        QCOMPARE(readJsonObject(first.recapDir() + "/recap.json").value("items").toArray().size(), 1);
        QCOMPARE(readJsonObject(second.recapDir() + "/recap.json").value("items").toArray().size(), 1);
        // A recap folder that disappeared: the next live item makes another.
        QVERIFY(QDir(first.recapDir()).removeRecursively());
        // The folder was deleted, so its name is free again and the same clock value leads to it
        // without a suffix. The earlier item stays in the list although its file went with the
        // folder.
        first.addSpotlight(picture(30));
        QCOMPARE(first.recapDir(), m_root + "/recap_20240105_093000");
        QCOMPARE(first.items().size(), 2);
        // An unusable sessions folder: no folder, no item.
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), QStringLiteral("/proc/none")}});
        // With no folder to write to, the capture is refused outright instead of being listed and
        // withdrawn later.
        SessionRecap third;
        LogCapture log;
        third.addAnnotation(picture(40));
        QVERIFY(third.items().isEmpty());
        QCOMPARE(log.count("Failed to create recap dir:"), 1);
        // The settings are shared by the whole run, so the working sessions folder goes back in
        // before the next test.
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), m_root}});
    }

    void stripFailureIsLogged()
    {
        const QString folder = freshFolder();
        writePng(folder + "/keyframes/kf.png");
        writeJson(folder + "/session.json",
                  {{"keyframes", QJsonArray {QJsonObject {{"frame_path", "keyframes/kf.png"}}}}});
        SessionRecap recap;
        QCOMPARE(recap.ingest(folder), 1);
        // The folder refuses new files: the manifest and the strip cannot be written.
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
        LogCapture log;
        recap.removeByPath(folder + "/keyframes/kf.png");
        // Restored before the checks, since a failing check or the skip leaves the function at
        // once and the temporary directory could then not be cleaned up.
        QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Root is not bound by these permission bits, so the write goes through and there is no
        // failure to look for.
        if (::geteuid() == 0)
            QSKIP("root writes into read-only folders");
        QCOMPARE(log.count("from session.json"), 1);
        // The strip failed as a whole: session.json is still readable and keeps its entry.
        QCOMPARE(readJsonObject(folder + "/session.json").value("keyframes").toArray().size(), 1);
    }

    // A recap.json that cannot be written (a full disk, here a folder in its
    // place): every change says so, naming the folder, and is kept in memory
    // (a duplicate that could not be listed is not made); once the way is
    // clear, making the same change again writes them all.
    void failedSaveIsReportedAndKeptForTheNextSave()
    {
        const QString folder = freshFolder();
        const QString a = folder + "/a.png";
        const QString b = folder + "/b.png";
        writePng(a);
        writePng(b);
        SessionRecap recap;
        recap.setSessionDir(folder);
        recap.addPlaybackPin(a, picture(1), {}, {}, 1);
        recap.addPlaybackPin(b, picture(2), {}, {}, 2);
        // Shows that saving works in this folder, so the failures below come from the blocked
        // recap.json and nothing else.
        QVERIFY(recap.save());
        QVERIFY(QFile::remove(folder + "/recap.json"));
        // The subfolder keeps the folder in recap.json's place from being empty, so it cannot be
        // swapped out or removed in one simple step.
        QVERIFY(QDir().mkpath(folder + "/recap.json/blocked"));

        QSignalSpy failed(&recap, &SessionRecap::saveFailed);
        QSignalSpy titled(&recap, &SessionRecap::titleChanged);
        QVERIFY(!recap.setTitle(a, "New title"));
        QCOMPARE(failed.count(), 1);
        QVERIFY2(recap.lastSaveError().contains(folder), qPrintable(recap.lastSaveError()));
        // The signal carries the same text that `lastSaveError` returns, so a view can show
        // either.
        QCOMPARE(failed.first().first().toString(), recap.lastSaveError());
        QVERIFY(recap.hasUnsavedChanges());
        QCOMPARE(recap.items().first().title, QStringLiteral("New title"));
        QVERIFY(!recap.setUserNote(a, "A note"));
        // Unlike an edit, a duplicate is undone when it cannot be saved: an empty path, an
        // unchanged list of two and no `dup_` file. Hidden files are searched as well, to catch a
        // leftover that was written under a dotted name.
        QCOMPARE(recap.duplicateItem(a), QString());
        QCOMPARE(recap.items().size(), 2);
        QCOMPARE(QDir(folder).entryList({"dup_*"}, QDir::Files | QDir::Hidden), QStringList());

        QVERIFY(QDir(folder + "/recap.json").removeRecursively());
        // The title already equals this text, and normally such a call writes nothing. Unsaved
        // changes are pending, so it saves all the same and carries the earlier note along with
        // it.
        QVERIFY(recap.setTitle(a, "New title"));
        QVERIFY(!recap.hasUnsavedChanges());
        QCOMPARE(recap.lastSaveError(), QString());
        QCOMPARE(titled.count(), 1); // the second call changed nothing the views show
        // A second recap reads the file from scratch, so what it finds is what reached the disk
        // and not what the first one holds in memory.
        SessionRecap disk;
        QCOMPARE(disk.load(folder), 2);
        QCOMPARE(disk.items().first().title, QStringLiteral("New title"));
        QCOMPARE(disk.items().first().userNote, QStringLiteral("A note"));
    }
};

VELMARINTH_TEST_MAIN(TestSessionRecap)
#include "tst_session_recap.moc"
