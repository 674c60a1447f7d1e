// The session viewer's snapshot model over small take folders made here:
// the timeline's events (the keyframe tracker's own output included), the
// click ticks, the snapshot markers and their captions, the playback
// highlight and the inspector's anchor, selection with typed text kept,
// captions from snapshot titles on opening, rename and the write-up scope;
// a large recap.json read on a pool job, and its result dropped for a take
// no longer open.
#include "foundation/AppPaths.h"
#include "gui/SessionViewer.h"
#include "gui/TimelineBar.h"
#include "recording/archive/SessionRecap.h"
#include "recording/archive/SnapshotTracker.h"
#include "recording/edit/ProjectFile.h"
#include "stage/StageControlPanel.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <cmath>
#include <memory>

using namespace velmarinth;
using velmarinth::test::readJsonByPython;
using velmarinth::test::runProcess;

namespace {

// Creates missing parent folders first, so callers can name nested paths such as "shots/s0.png".
// The mkpath result needs no check, as open fails when the folder is missing. An existing file is
// truncated, and a short write counts as failure.
bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    return f.write(bytes) == bytes.size();
}

// Replaces the whole file. A test that wants to keep keys already in a session.json has to read
// it, change the object and write that back, as captionsOnOpening and markersAndTicksArePainted
// do.
bool writeJson(const QString &path, const QJsonObject &o)
{
    return writeBytes(path, QJsonDocument(o).toJson());
}

// QImage::save picks the format from the file suffix, so the same helper makes the .png keyframes
// and the .jpg pin. A path without a usable suffix gives false.
bool writePicture(const QString &path, QColor color = QColor(40, 120, 200))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(64, 36, QImage::Format_RGB32);
    image.fill(color);
    return image.save(path);
}

// A keyframe entry exactly as the tracker writes it.
QJsonObject keyframe(const QString &id, qint64 ms, const QString &source, const QString &title = {},
                     int pinNumber = -1)
{
    // Going through snapshotToJson leaves key names and the handling of unset fields to the
    // tracker, so these tests follow a change of its format without being edited.
    recording::SnapshotInfo s;
    s.id = id;
    s.timestampMs = ms;
    s.source = source;
    s.framePath = QStringLiteral("keyframes/%1.png").arg(id);
    // Only named here: snapshotTake makes the picture at frame_path and no thumbnail file, so the
    // takes in these tests have entries whose thumbnail is absent on disk.
    s.thumbnailPath = QStringLiteral("keyframes/%1_thumb.png").arg(id);
    s.ocrTitle = title;
    // -1 stands for "no number"; the marker caption then falls back to the snapshot's place in the
    // list instead of "Pin N".
    s.pinNumber = pinNumber;
    return recording::SnapshotTracker::snapshotToJson(s);
}

// A take folder without video whose session.json holds `keyframes` (their
// pictures made too) and `extra` keys.
QString snapshotTake(const QString &dir, const QJsonArray &keyframes, QJsonObject extra = {})
{
    // Each entry needs a frame_path relative to the take folder, since that is where its picture
    // is saved. An entry without one makes the save fail, and the whole call returns an empty
    // string, which callers test before they load the take.
    for (const QJsonValue &k : keyframes)
        if (!writePicture(dir + "/" + k.toObject().value("frame_path").toString()))
            return {};
    // Inserted last, so a "keyframes" key inside `extra` is replaced. The folder path is returned
    // only once session.json is written.
    extra.insert("keyframes", keyframes);
    return writeJson(dir + "/session.json", extra) ? dir : QString();
}

// "time|type|label" per event, for readable comparisons.
QStringList describe(const QList<recording::TimelineEvent> &events)
{
    // QString::arg prints a double in its short form with six significant digits: 4.0 becomes "4",
    // and 1.5e308 ms, turned into 1.5e305 s, becomes "1.5e+305". Expected strings have to be
    // written in that form. Type and label go in with one two-argument call, so a "%3" inside a
    // type would not be replaced by the label.
    QStringList out;
    for (const recording::TimelineEvent &e : events)
        out << QStringLiteral("%1|%2|%3").arg(e.timeSec).arg(e.eventType, e.label);
    return out;
}

// The suffix keeps a made-up name apart from a real title with the same words: a snapshot titled
// "Pin 4" gives "Pin 4", an untitled fourth pin gives "Pin 4 (generic)".
QStringList captions(const QList<recording::TimelineMarker> &markers)
{
    QStringList out;
    for (const recording::TimelineMarker &m : markers)
        out << QStringLiteral("%1%2").arg(m.caption, m.captionIsGeneric ? QStringLiteral(" (generic)") : QString());
    return out;
}

// Fills in the time alone, which is enough for cardAtPosition and snapshotNear as tested here:
// both are asked about times and list positions, not captions.
recording::TimelineMarker at(double t)
{
    recording::TimelineMarker m;
    m.timeSec = t;
    return m;
}

// Searches all descendants and returns the first match, or null when there is none, so callers
// must check before use. Changing an accessible name in the inspector breaks the tests that look
// it up.
template <typename T> T *named(QWidget *root, const QString &accessibleName)
{
    for (T *w : root->findChildren<T *>())
        if (w->accessibleName() == accessibleName)
            return w;
    return nullptr;
}

// Compares channel by channel and ignores alpha. The tolerance is inclusive: with 12, a red of
// 0xC9 (201) accepts 189 to 213.
bool near(QRgb got, const QColor &want, int tolerance)
{
    return qAbs(qRed(got) - want.red()) <= tolerance && qAbs(qGreen(got) - want.green()) <= tolerance
           && qAbs(qBlue(got) - want.blue()) <= tolerance;
}

// Pixels of a colour in a small box of an image.
int countNear(const QImage &img, int cx, int cy, int half, const QColor &want, int tolerance)
{
    // Both ends of the box are included, so half = 6 looks at 13 x 13 = 169 pixels and half = 2 at
    // 25. Points outside the image are skipped, as QImage::pixel must not be asked for them; a box
    // at the edge therefore has a lower possible count.
    int n = 0;
    for (int y = cy - half; y <= cy + half; ++y)
        for (int x = cx - half; x <= cx + half; ++x)
            if (img.rect().contains(x, y) && near(img.pixel(x, y), want, tolerance))
                ++n;
    return n;
}

} // namespace

// Tests build their take folders in a temporary directory of their own and hand them either to the
// viewer's static loaders or to a fresh viewer, so they share no viewer state and can run alone.
// The one thing shared is the video made in initTestCase. Qt Test pairs each slot with its _data
// slot by name and runs it once per row.
class SessionViewerSnapshotsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void timelineEvents_data();
    void timelineEvents();
    void keyframesFromTheTracker();
    void snapshotCount_data();
    void snapshotCount();
    void clickTimes_data();
    void clickTimes();
    void markerCaptions_data();
    void markerCaptions();
    void untitledSnapshotsAreNumbered();
    void largeRecapIsReadOffTheGuiThread();
    void placeholderForATakeWithoutVideo();
    void interfaceLookups();
    void playbackHighlight_data();
    void playbackHighlight();
    void anchor_data();
    void anchor();
    void anchorShowsTheSnapshotsName();
    void selectionKeepsTypedText();
    void renameTheAnchoredSnapshot();
    void writeUpScope();
    void captionsOnOpening();
    void markersAndTicksArePainted();

private:
    // A 4 s take with picture, made once and copied per test.
    QString plainTake(const QString &dir);
    // A plainTake turned into a project: the same video, a project.json without captions, and a
    // session.json that points to it.
    QString projectTake(const QString &dir);

    // Lives as long as the test object, since m_mp4 points into it and plainTake copies from
    // there; the folder is removed with the object.
    QTemporaryDir m_templates;
    QString m_mp4;
};

// Qt Test runs this before the test functions and skips them all if it fails, so plainTake can
// rely on m_mp4 being there.
void SessionViewerSnapshotsTest::initTestCase()
{
    QVERIFY(m_templates.isValid());
    m_mp4 = m_templates.filePath("take.mp4");
    QByteArray output;
    // The lavfi test source generates the picture, so no input file is needed. Its d=4 has to
    // agree with the "duration" of 4.0 that plainTake and projectTake write. The "file:" prefix
    // keeps ffmpeg from reading a colon in the path as a protocol.
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=s=320x240:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                               "yuv420p", "file:" + m_mp4},
                              &output, 120000);
    // Passing the output as the message puts ffmpeg's complaint into the test log, where a bare
    // exit code would say nothing about the cause.
    QVERIFY2(rc == 0, output.constData());
}

// Returns the folder, or an empty string if any step fails. Each take gets its own copy of the
// video, so whatever a viewer does in the folder cannot reach the shared template.
QString SessionViewerSnapshotsTest::plainTake(const QString &dir)
{
    // QFile::copy does not overwrite, so calling this twice for one folder fails the second time.
    if (!QDir().mkpath(dir) || !QFile::copy(m_mp4, dir + "/recording.mp4"))
        return {};
    return writeJson(dir + "/session.json", {{"duration", 4.0}}) ? dir : QString();
}

QString SessionViewerSnapshotsTest::projectTake(const QString &dir)
{
    // Has to come first: it creates the folder for saveProject and writes a plain session.json,
    // which the last step replaces. In the other order the project keys would be lost.
    if (plainTake(dir).isEmpty())
        return {};
    // Only the screen source is set, with a path relative to the take folder. The caption list
    // stays empty, which captionsOnOpening depends on when it counts captions made on opening.
    recording::SmartProject p;
    p.sources.screen = "recording.mp4";
    if (!recording::saveProject(dir, p))
        return {};
    return writeJson(dir + "/session.json", {{"format", "project"}, {"project_path", "project.json"}, {"duration", 4.0}})
               ? dir
               : QString();
}

// --- loaders ---------------------------------------------------------------------

void SessionViewerSnapshotsTest::timelineEvents_data()
{
    // An empty value in the first three columns means the file is not written at all, not that an
    // empty file exists. Expected entries are "time|type|label" with the time in seconds, whatever
    // unit the source file uses.
    QTest::addColumn<QByteArray>("session");
    QTest::addColumn<QByteArray>("ocr");
    QTest::addColumn<QByteArray>("overlay");
    QTest::addColumn<QStringList>("expected");

    // Screenshot times are already seconds, and an entry without one lands at 0. The filter
    // matches "scene_change" in lower case only, which is why Scene_Change_002.jpg stays while
    // scene_change_001.jpg goes. The absolute path is cut down to its file name.
    QTest::newRow("screenshots: bare file names, scene changes left out")
        << QByteArray(R"({"screenshots": [
               {"path": "/home/u/s/screenshots/pin_20240501_093000123.jpg", "timestamp": 2.5},
               {"path": "screenshots/scene_change_001.jpg", "timestamp": 1.0},
               {"path": "screenshots/Scene_Change_002.jpg", "timestamp": 1.5},
               {"path": "screenshots/plain.jpg"}]})")
        << QByteArray() << QByteArray()
        << QStringList {"0|screenshot|plain.jpg", "1.5|screenshot|Scene_Change_002.jpg",
                        "2.5|screenshot|pin_20240501_093000123.jpg"};
    // 3250 ms becomes 3.25 s and 500 ms becomes 0.5 s, so the second entry comes first. Its empty
    // title counts as no title and the file name takes its place.
    QTest::newRow("keyframes: milliseconds, recognised title else file name")
        << QByteArray(R"({"keyframes": [
               {"id": "kf_001", "timestamp_ms": 3250, "frame_path": "keyframes/kf_001.png", "ocr_title": "Login"},
               {"id": "kf_002", "timestamp_ms": 500, "frame_path": "keyframes/kf_002.png", "ocr_title": ""}]})")
        << QByteArray() << QByteArray() << QStringList {"0.5|keyframe|kf_002.png", "3.25|keyframe|Login"};
    // The long text is 40 digits followed by "TAIL"; the cut removes exactly the tail. The bare 7
    // in the list is not an object and is skipped without spoiling the two entries before it.
    QTest::newRow("text recognition cut to 40 characters")
        << QByteArray() << QByteArray(R"([{"timestamp": 4, "text": "0123456789012345678901234567890123456789TAIL"},
                                          {"timestamp": 1, "text": "short"}, 7])")
        << QByteArray()
        << QStringList {"1|ocr|short", "4|ocr|0123456789012345678901234567890123456789"};
    // A missing label gives an empty string, hence the bar at the end of "0.5|key|". The event
    // keeps the type written in the file instead of a fixed one such as "ocr".
    QTest::newRow("overlay events: milliseconds, their own type")
        << QByteArray() << QByteArray()
        << QByteArray(R"([{"time": 2500, "type": "click", "label": "Save"}, {"time": 500, "type": "key"}])")
        << QStringList {"0.5|key|", "2.5|click|Save"};
    // Two sources count in seconds and two in milliseconds, so the order 0, 1, 2, 3, 4 comes out
    // right only if each is converted before sorting. The overlay file also lists its later event
    // first.
    QTest::newRow("sources merged in time order")
        << QByteArray(R"({"screenshots": [{"path": "a.jpg", "timestamp": 3}],
                          "keyframes": [{"timestamp_ms": 1000, "frame_path": "keyframes/k.png"}]})")
        << QByteArray(R"([{"timestamp": 2, "text": "mid"}])")
        << QByteArray(R"([{"time": 4000, "type": "click", "label": "late"}, {"time": 0, "type": "click"}])")
        << QStringList {"0|click|", "1|keyframe|k.png", "2|ocr|mid", "3|screenshot|a.jpg", "4|click|late"};
    // A time beyond any number spoils its whole file, never a neighbour's.
    QTest::newRow("times out of range")
        << QByteArray(R"({"keyframes": [{"timestamp_ms": 1e400, "frame_path": "k.png"},
                                         {"timestamp_ms": 2000, "frame_path": "gone.png"}]})")
        << QByteArray(R"([{"timestamp": -1e999, "text": "gone"}])")
        << QByteArray(R"([{"time": 1.5e308, "type": "click"}, {"time": 3000, "type": "note"}])")
        << QStringList {"3|note|", "1.5e+305|click|"};
    // Two kinds of bad file: a session.json that does not parse, and an OCR file that parses but
    // holds an object where a list is expected. Both count as empty, and the overlay event at 1000
    // ms still arrives as 1 s.
    QTest::newRow("unreadable files add nothing, the others still count")
        << QByteArray("{not json") << QByteArray(R"({"timestamp": 1, "text": "an object, not a list"})")
        << QByteArray(R"([{"time": 1000, "type": "note", "label": "kept"}])") << QStringList {"1|note|kept"};
    QTest::newRow("no files") << QByteArray() << QByteArray() << QByteArray() << QStringList {};
}

void SessionViewerSnapshotsTest::timelineEvents()
{
    QFETCH(QByteArray, session);
    QFETCH(QByteArray, ocr);
    QFETCH(QByteArray, overlay);
    QFETCH(QStringList, expected);
    QTemporaryDir dir;
    // Files are written only for non-empty columns, so a row can tell a missing file from a broken
    // one.
    if (!session.isEmpty())
        QVERIFY(writeBytes(dir.filePath("session.json"), session));
    if (!ocr.isEmpty())
        QVERIFY(writeBytes(dir.filePath("ocr_results.json"), ocr));
    if (!overlay.isEmpty())
        QVERIFY(writeBytes(dir.filePath("overlay_events.json"), overlay));
    // loadSnapshots needs only the folder, no viewer. Comparing whole lists checks order and count
    // along with the contents, so an extra event fails the row as well.
    QCOMPARE(describe(SessionViewer::loadSnapshots(dir.path())), expected);
}

void SessionViewerSnapshotsTest::keyframesFromTheTracker()
{
    // session.json as a finished take has it: the tracker's own entries
    // beside a pin dropped later; the viewer's timeline gets them all.
    QTemporaryDir root;
    // The keyframes are listed as 1200, 4800, 2500 ms, out of time order, and the screenshot at
    // 3.0 s belongs between two of them. Both the event list and the markers must therefore sort
    // across the two arrays.
    const QString dir = snapshotTake(root.filePath("take"),
                                     {keyframe("kf_001", 1200, "scene_change", "Dashboard"),
                                      keyframe("kf_002", 4800, "click"), keyframe("kf_003", 2500, "pin", {}, 2)},
                                     {{"screenshots", QJsonArray {QJsonObject {{"path", "screenshots/pin_1.jpg"},
                                                                               {"timestamp", 3.0},
                                                                               {"source", "manual_pin"}}}}});
    QVERIFY(!dir.isEmpty());
    // snapshotTake makes pictures for keyframes only, so the one for the screenshots entry is made
    // here, before the viewer opens the take.
    QVERIFY(writePicture(dir + "/screenshots/pin_1.jpg"));
    // These labels differ from the marker captions checked further down: the untitled pin is
    // "kf_003.png" as an event but "Pin 2" as a marker. A change to one naming rule does not carry
    // over to the other.
    QCOMPARE(describe(SessionViewer::loadSnapshots(dir)),
             (QStringList {"1.2|keyframe|Dashboard", "2.5|keyframe|kf_003.png", "3|screenshot|pin_1.jpg",
                           "4.8|keyframe|kf_002.png"}));

    SessionViewer viewer;
    viewer.loadSession(dir);
    QVERIFY(viewer.isSnapshotOnly());
    // Three keyframes and one screenshot make 4.
    QCOMPARE(viewer.countSessionSnapshots(), 4);
    // The markers come from the recap, in time order, with their own texts.
    QCOMPARE(captions(viewer.markers()),
             (QStringList {"Dashboard", "Pin 2 (generic)", "Snapshot 3 (generic)", "Click (generic)"}));
    // The strip holds the marker times in marker order, so a position in the strip names the same
    // snapshot as that position in markers(). The handling of snapshotSelected depends on this.
    QCOMPARE(viewer.timeline()->stripItems(), (QList<double> {1.2, 2.5, 3.0, 4.8}));
}

void SessionViewerSnapshotsTest::snapshotCount_data()
{
    // The count is of array entries, without a look inside them: even `{}` counts, so 4 keyframes
    // and 2 screenshots give 6. Input that cannot be read gives 0, not an error.
    QTest::addColumn<QByteArray>("session");
    QTest::addColumn<int>("expected");
    QTest::newRow("4 keyframes + 2 screenshots") << QByteArray(R"({"keyframes": [{}, {}, {}, {}],
                                                                  "screenshots": [{}, {}]})")
                                                 << 6;
    QTest::newRow("only screenshots") << QByteArray(R"({"screenshots": [{}, {}]})") << 2;
    // A number or an object under either key is not an array and adds nothing.
    QTest::newRow("arrays of another type count 0") << QByteArray(R"({"keyframes": 3, "screenshots": {}})") << 0;
    QTest::newRow("not JSON") << QByteArray("[1, 2") << 0;
    QTest::newRow("no session.json") << QByteArray() << 0;
}

void SessionViewerSnapshotsTest::snapshotCount()
{
    QFETCH(QByteArray, session);
    QFETCH(int, expected);
    QTemporaryDir dir;
    if (!session.isEmpty())
        QVERIFY(writeBytes(dir.filePath("session.json"), session));
    QCOMPARE(SessionViewer::countSessionSnapshots(dir.path()), expected);
    // An empty path means no take and must give 0, whatever the row's own folder holds.
    QCOMPARE(SessionViewer::countSessionSnapshots(QString()), 0);
}

void SessionViewerSnapshotsTest::clickTimes_data()
{
    QTest::addColumn<QByteArray>("clicks");
    QTest::addColumn<QByteArray>("overlay");
    QTest::addColumn<QList<double>>("expected");
    // Kept out of time order, with a key event between the clicks, so that a row can show both the
    // filter on "click" and the order of the result.
    const QByteArray overlay = R"([{"time": 3000, "type": "click"}, {"time": 500, "type": "key"},
                                  {"time": 1250, "type": "click"}])";
    // Events of type 1 and 2 become ticks, type 0 does not: 1500 and 2500 ms give 1.5 and 2.5, and
    // 500 is dropped. The overlay clicks at 3.0 and 1.25 are not mixed in, because clicks.json
    // exists.
    QTest::newRow("presses of clicks.json in milliseconds")
        << QByteArray(R"({"events": [{"t": 500, "type": 0}, {"t": 1500, "type": 1}, {"t": 2500, "type": 2}]})")
        << overlay << QList<double> {1.5, 2.5};
    // The result is not sorted: 3000 ms stands first in the file and stays first. Code that needs
    // rising times cannot take them from this list as it is.
    QTest::newRow("overlay clicks when clicks.json is missing, file order")
        << QByteArray() << overlay << QList<double> {3.0, 1.25};
    // What decides is that clicks.json exists, not whether it yields ticks. Its single event is of
    // type 0, so the list is empty, and the overlay's two clicks are still not used.
    QTest::newRow("a clicks.json without presses has the last word")
        << QByteArray(R"({"events": [{"t": 100, "type": 0}]})") << overlay << QList<double> {};
    // The same holds for a file with the wrong shape: an array at the top gives no ticks and no
    // fallback to the overlay.
    QTest::newRow("a clicks.json that is not an object has no ticks")
        << QByteArray("[1, 2, 3]") << overlay << QList<double> {};
    QTest::newRow("neither file") << QByteArray() << QByteArray() << QList<double> {};
}

void SessionViewerSnapshotsTest::clickTimes()
{
    QFETCH(QByteArray, clicks);
    QFETCH(QByteArray, overlay);
    QFETCH(QList<double>, expected);
    QTemporaryDir dir;
    // An empty column must leave the file out altogether, as an existing clicks.json of any
    // content would switch off the overlay fallback that two of the rows look at.
    if (!clicks.isEmpty())
        QVERIFY(writeBytes(dir.filePath("clicks.json"), clicks));
    if (!overlay.isEmpty())
        QVERIFY(writeBytes(dir.filePath("overlay_events.json"), overlay));
    QCOMPARE(SessionViewer::loadClickTimes(dir.path()), expected);
}

// --- markers -----------------------------------------------------------------------

void SessionViewerSnapshotsTest::markerCaptions_data()
{
    // The rows walk down the order of choice: the user's title, the recognised label, the
    // write-up, and last a made-up name from the source and pin number. Only the made-up ones are
    // marked generic.
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("recognised");
    QTest::addColumn<int>("pinNumber");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("note");
    QTest::addColumn<QString>("expected");

    QTest::newRow("title first, even on a click") << "click" << "Recognised" << -1 << "Mine" << "Note" << "Mine";
    QTest::newRow("then the recognised label") << "click" << "Recognised" << -1 << "" << "Note" << "Recognised";
    // The tags go, the run of three spaces shrinks to one and the end is trimmed, leaving "Sign in
    // first". Pin number 3 is not used, as a write-up ranks above a made-up name.
    QTest::newRow("then the write-up as plain text")
        << "pin" << "" << 3 << "" << "<p><b>Sign</b>   in first </p>" << "Sign in first";
    QTest::newRow("click") << "click" << "" << -1 << "" << "" << "Click (generic)";
    QTest::newRow("scene change") << "scene_change" << "" << -1 << "" << "" << "Scene change (generic)";
    QTest::newRow("numbered pin") << "pin" << "" << 4 << "" << "" << "Pin 4 (generic)";
    // Without a number a pin is named by its place in the list, counted from 1; with one snapshot
    // in the take that is "Snapshot 1".
    QTest::newRow("pin without a number") << "pin" << "" << -1 << "" << "" << "Snapshot 1 (generic)";
    // Only the write-up is treated as markup. A title is taken literally, so its angle brackets
    // have to survive.
    QTest::newRow("markup in a title stays text") << "click" << "" << -1 << "<b>x</b>" << "" << "<b>x</b>";
}

void SessionViewerSnapshotsTest::markerCaptions()
{
    QFETCH(QString, source);
    QFETCH(QString, recognised);
    QFETCH(int, pinNumber);
    QFETCH(QString, title);
    QFETCH(QString, note);
    QFETCH(QString, expected);
    QTemporaryDir root;
    const QString dir = snapshotTake(root.filePath("take"), {keyframe("kf_001", 1000, source, recognised, pinNumber)});
    QVERIFY(!dir.isEmpty());
    SessionViewer viewer;
    viewer.loadSession(dir);
    QCOMPARE(viewer.snapshotCount(), 1);
    recording::SessionRecap *recap = viewer.recap();
    QVERIFY(recap);
    // The recap finds its items by picture path, so the key is taken from the viewer instead of
    // being put together here, where a different spelling of the path would match nothing.
    const QString key = viewer.snapshotPathAt(0);
    if (!title.isEmpty())
        recap->setTitle(key, title);
    if (!note.isEmpty())
        recap->setUserNote(key, note);
    // The markers are built from the recap when they are loaded, so title and note set directly on
    // the recap reach the captions through this call.
    viewer.reloadSnapshots();
    QCOMPARE(captions(viewer.markers()), QStringList {expected});
    // The tracker's 1000 ms arrive as 1.0 s and are not moved by a changed caption.
    QCOMPARE(viewer.markers().at(0).timeSec, 1.0);
}

// A recap.json of thousands of entries is read on a pool job: the take
// opens at once, and the markers and cards that arrive are those a recap
// read in place gives. A result for a take no longer open (another take,
// the take closed, the viewer gone) is never used.
void SessionViewerSnapshotsTest::largeRecapIsReadOffTheGuiThread()
{
    QTemporaryDir root;
    const QString large = snapshotTake(root.filePath("large"), {keyframe("kf_001", 1000, "motion", "Seen")});
    QVERIFY(!large.isEmpty());
    // The 80 padding characters alone make 240,000 bytes over 3000 entries, and the keys and paths
    // lift the file above 256 KiB. Times run from 0 to 69.9 s and then repeat, so entries 0 and
    // 700 share the time 0 and the order of equal times is compared too.
    QJsonArray items;
    for (int i = 0; i < 3000; ++i)
        items.append(QJsonObject {{"file", QStringLiteral("shots/s%1.png").arg(i)},
                                  {"sec", (i % 700) / 10.0},
                                  {"title", QStringLiteral("Shot %1 ").arg(i) + QString(80, QLatin1Char('x'))}});
    QVERIFY(writeJson(large + "/recap.json", {{"version", 1}, {"items", items}}));
    // Guards the test itself: with a smaller file the recap might be read in place, and the
    // isRecapReading checks below would fail for a reason that is hard to see.
    QVERIFY(QFileInfo(large + "/recap.json").size() > 256 * 1024);
    // Only the first five pictures exist; the other entries name files that are not there.
    for (int i = 0; i < 5; ++i)
        QVERIFY(writePicture(large + QStringLiteral("/shots/s%1.png").arg(i)));
    const QString small = snapshotTake(root.filePath("small"), {keyframe("kf_001", 1000, "motion", "Small")});
    QVERIFY(!small.isEmpty());

    // The same folder read directly on this thread gives the expected result, so the test needs no
    // knowledge of how items are ordered or merged.
    recording::SessionRecap reference;
    QVERIFY(reference.load(large) > 0);
    QStringList expected;
    for (const recording::RecapItem &item : reference.items())
        expected << item.path + '|' + item.title + '|' + QString::number(item.sec);
    // The 3000 entries exceed the limit, so the list must be cut to exactly kMaxRestoredItems.
    // This also shows that the comparison below covers a full list.
    QCOMPARE(expected.size(), recording::SessionRecap::kMaxRestoredItems);

    SessionViewer viewer;
    // Connected before the load, so that the signal cannot slip by however fast the read ends.
    QSignalSpy loaded(&viewer, &SessionViewer::recapLoaded);
    viewer.loadSession(large);
    // Checked right after loadSession returns, with no event loop run in between. Until the result
    // arrives the viewer shows no snapshots, rather than part of a list.
    QVERIFY(viewer.isRecapReading());
    QCOMPARE(viewer.snapshotCount(), 0);
    // wait() runs the event loop, without which a result from the pool could not be taken over by
    // this thread.
    QVERIFY(loaded.wait(30000));
    QVERIFY(!viewer.isRecapReading());
    QStringList got;
    for (const recording::RecapItem &item : viewer.recap()->items())
        got << item.path + '|' + item.title + '|' + QString::number(item.sec);
    QCOMPARE(got, expected);
    QCOMPARE(viewer.snapshotCount(), int(expected.size()));
    QCOMPARE(viewer.snapshotPathAt(0), reference.items().first().path);
    // Compares only the first six characters, which leaves the caption free to shorten the padded
    // title.
    QVERIFY(viewer.markers().first().caption.startsWith(reference.items().first().title.left(6)));
    // Cards are finished later than markers, so their number is final only when none is pending.
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.snapshotCardsPending(), 30000);
    QCOMPARE(viewer.snapshotCards().size(), expected.size());

    // Another take, and the take closed, before the read ends.
    auto settle = [] {
        // First the jobs end, then the events they posted are handled; the second round takes
        // events posted during the first. Without this the checks for "nothing arrived" would pass
        // simply because the result was still on its way.
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    };
    // The successful load above left one entry in the spy, and the checks below expect zero.
    loaded.clear();
    viewer.loadSession(large);
    QVERIFY(viewer.isRecapReading());
    // The small take has no recap.json, so it is read in place and the flag drops at once, even
    // though the job for the large take may still be running.
    viewer.loadSession(small);
    QVERIFY(!viewer.isRecapReading());
    settle();
    // Zero means two things: the stale result was dropped without a signal, and a recap read in
    // place does not emit recapLoaded either.
    QCOMPARE(loaded.size(), 0);
    QCOMPARE(captions(viewer.markers()), QStringList {"Small"});
    QCOMPARE(viewer.recap()->items().size(), 1);

    viewer.loadSession(large);
    // Closing while the read is pending must leave the viewer empty for good; a late result would
    // fill the count and the recap again.
    viewer.unloadSession();
    settle();
    QCOMPARE(loaded.size(), 0);
    QCOMPARE(viewer.snapshotCount(), 0);
    QVERIFY(viewer.recap()->items().isEmpty());

    // The viewer goes while its read runs.
    auto gone = std::make_unique<SessionViewer>();
    gone->loadSession(large);
    // Makes sure the read is pending when the viewer is destroyed; otherwise the step would prove
    // nothing.
    QVERIFY(gone->isRecapReading());
    gone.reset();
    // Nothing is compared afterwards: the test passes if the job ends and its events are handled
    // without touching the destroyed viewer. It also lets the job finish before the temporary
    // folder is removed.
    settle();
}

void SessionViewerSnapshotsTest::untitledSnapshotsAreNumbered()
{
    QTemporaryDir root;
    // Neither "motion" nor an empty source has a made-up name of its own, as "click" and
    // "scene_change" have, so all three fall back to their place in the list.
    const QString dir = snapshotTake(root.filePath("take"), {keyframe("kf_001", 1000, "motion"),
                                                             keyframe("kf_002", 2000, "motion"),
                                                             keyframe("kf_003", 3000, "")});
    QVERIFY(!dir.isEmpty());
    SessionViewer viewer;
    viewer.loadSession(dir);
    QCOMPARE(captions(viewer.markers()),
             (QStringList {"Snapshot 1 (generic)", "Snapshot 2 (generic)", "Snapshot 3 (generic)"}));
    QVERIFY(viewer.hasRecapItems());

    // Closing forgets them all.
    viewer.unloadSession();
    // The count, the recap, the markers and the timeline strip are checked one by one, because
    // each could keep old entries while the others are empty.
    QCOMPARE(viewer.snapshotCount(), 0);
    QVERIFY(!viewer.hasRecapItems());
    QVERIFY(viewer.markers().isEmpty());
    QVERIFY(viewer.timeline()->stripItems().isEmpty());
}

void SessionViewerSnapshotsTest::placeholderForATakeWithoutVideo()
{
    QTemporaryDir root;
    const QString dir = snapshotTake(root.filePath("take"), {keyframe("kf_001", 1000, "click")});
    QVERIFY(!dir.isEmpty());
    SessionViewer viewer;
    viewer.resize(900, 600);
    // Shown before loading because isVisible() is true only when the parents are visible as well.
    viewer.show();
    viewer.loadSession(dir);
    QVERIFY(viewer.isSnapshotOnly());
    QWidget *placeholder = viewer.placeholderWidget();
    QCOMPARE(viewer.placeholderWidget(), placeholder); // made once
    QCOMPARE(placeholder->objectName(), QStringLiteral("snapshotSessionPlaceholder"));
    // Waits through the event loop, as the placeholder need not be visible when loadSession
    // returns.
    QTRY_VERIFY_WITH_TIMEOUT(placeholder->isVisible(), 30000);
    QStringList texts;
    for (QLabel *label : placeholder->findChildren<QLabel *>()) {
        // Plain text keeps Qt from guessing the format and reading a label as rich text. It is
        // required of empty labels too, before they are skipped.
        QCOMPARE(label->textFormat(), Qt::PlainText);
        if (!label->text().isEmpty())
            texts << label->text();
    }
    QCOMPARE(texts, (QStringList {"This is a snapshot session — no recording", "Its snapshots are on the shelf below ↓"}));

    // A take with video hides it again.
    const QString video = plainTake(root.filePath("video"));
    QVERIFY(!video.isEmpty());
    // Uses the same viewer again, since the point is the change from one kind of take to the
    // other. The placeholder has to be hidden when loadSession returns, with no waiting.
    viewer.loadSession(video);
    QVERIFY(!viewer.isSnapshotOnly());
    QVERIFY(!placeholder->isVisible());
}

void SessionViewerSnapshotsTest::interfaceLookups()
{
    QTemporaryDir root;
    const QString dir = snapshotTake(root.filePath("take"),
                                     {keyframe("kf_001", 1000, "click"), keyframe("kf_002", 2000, "click")});
    QVERIFY(!dir.isEmpty());
    SessionViewer viewer;
    // The calls go through the base class, so the test covers what code holding only the interface
    // can reach.
    SessionViewerInterface &face = viewer;
    face.loadSession(dir);
    QCOMPARE(face.snapshotCount(), 2);
    const QString first = face.snapshotPathAt(0);
    const QString second = face.snapshotPathAt(1);
    QVERIFY(first.endsWith("kf_001.png"));
    QVERIFY(second.endsWith("kf_002.png"));
    // An index outside the list, on either side, gives an empty string, and an unknown or empty
    // path gives -1. Callers can test the result instead of checking the range beforehand.
    QCOMPARE(face.snapshotPathAt(-1), QString());
    QCOMPARE(face.snapshotPathAt(2), QString());
    QCOMPARE(face.snapshotIndexForPath(second), 1);
    QCOMPARE(face.snapshotIndexForPath(second + "x"), -1);
    QCOMPARE(face.snapshotIndexForPath(QString()), -1);
    QCOMPARE(face.recap(), viewer.recap());

    // Someone else removed a snapshot and rewrote the files: the recap and
    // then the markers follow on request.
    face.recap()->removeInMemory(first);
    // Rebuilds the markers from the recap in memory, where one item is now missing. The second
    // snapshot moves from index 1 to 0: an index is good only until the next reload, while the
    // path stays the same.
    face.reloadSnapshots();
    QCOMPARE(face.snapshotCount(), 1);
    QCOMPARE(face.snapshotIndexForPath(second), 0);
    // The removal was in memory only, so reading the files again brings the first snapshot back.
    // The order matters: the markers are built from the recap, and reloading them first would show
    // the old single item.
    face.reloadRecap();
    face.reloadSnapshots();
    QCOMPARE(face.snapshotCount(), 2);
}

// --- highlight, anchor and selection ---------------------------------------------------

void SessionViewerSnapshotsTest::playbackHighlight_data()
{
    // The rows follow from one rule: among the first `cards` snapshots, take the last whose time
    // is at most position + 0.25 s. At 1.7 the limit is 1.95 and the snapshot at 2 s is not
    // reached; at 1.8 it is 2.05 and it is; 1.75 gives exactly 2.0, which counts.
    QTest::addColumn<double>("position");
    QTest::addColumn<int>("cards");
    QTest::addColumn<int>("expected");
    // Snapshots at 1, 2, 4 and 4 s.
    QTest::newRow("before the first") << 0.5 << 4 << -1;
    QTest::newRow("0.3 s before the second: the first") << 1.7 << 4 << 0;
    QTest::newRow("0.2 s before the second: already the second") << 1.8 << 4 << 1;
    QTest::newRow("0.25 s before: already") << 1.75 << 4 << 1;
    QTest::newRow("equal times: the last of them") << 4.0 << 4 << 3;
    QTest::newRow("past the last") << 99.0 << 4 << 3;
    // Markers can outnumber the cards. With 2 cards the answer stops at index 1, so that it can be
    // used as a card index.
    QTest::newRow("only as many as there are cards") << 99.0 << 2 << 1;
    QTest::newRow("no cards") << 99.0 << 0 << -1;
}

void SessionViewerSnapshotsTest::playbackHighlight()
{
    QFETCH(double, position);
    QFETCH(int, cards);
    QFETCH(int, expected);
    QCOMPARE(SessionViewer::cardAtPosition({at(1), at(2), at(4), at(4)}, cards, position), expected);
}

void SessionViewerSnapshotsTest::anchor_data()
{
    // Unlike the playback highlight, this takes the nearest snapshot on either side and accepts a
    // distance of 0.75 s but not 0.8 s. At 1.6 the distances are 0.6 and 0.4, so index 1 wins; at
    // 1.5 both are 0.5 and the earlier one stays.
    QTest::addColumn<double>("t");
    QTest::addColumn<int>("expected");
    // Snapshots at 1, 2, 5 and 5 s.
    QTest::newRow("exactly on one") << 2.0 << 1;
    QTest::newRow("nearest wins") << 1.6 << 1;
    QTest::newRow("tie: the earlier in the list") << 1.5 << 0;
    // Opposite to cardAtPosition, which picks the last of equal times: here the first of the two
    // at 5 s is taken.
    QTest::newRow("equal times: the first") << 5.0 << 2;
    QTest::newRow("0.75 s away still counts") << 5.75 << 2;
    QTest::newRow("0.8 s away does not") << 5.8 << -1;
    // Comparisons with NaN are false, so a search has to be written so that it ends with "none"
    // instead of keeping its first candidate.
    QTest::newRow("not a number") << std::nan("") << -1;
}

void SessionViewerSnapshotsTest::anchor()
{
    QFETCH(double, t);
    QFETCH(int, expected);
    QCOMPARE(SessionViewer::snapshotNear({at(1), at(2), at(5), at(5)}, t), expected);
    // With no snapshots the answer is -1 for every row's time, NaN included.
    QCOMPARE(SessionViewer::snapshotNear({}, t), -1);
}

void SessionViewerSnapshotsTest::anchorShowsTheSnapshotsName()
{
    QTemporaryDir root;
    const QString dir = snapshotTake(root.filePath("take"),
                                     {keyframe("kf_001", 1000, "click"), keyframe("kf_002", 2000, "pin", {}, 7),
                                      keyframe("kf_003", 3000, "motion", "Settings")});
    QVERIFY(!dir.isEmpty());
    SessionViewer viewer;
    viewer.loadSession(dir);
    stage::StageControlPanel *panel = viewer.inspector();
    auto *title = named<QLineEdit>(panel, "Snapshot title");
    QVERIFY(title);

    struct Case {
        double t;
        int anchored;
        QString name;
    };
    // The steps run on one viewer in this order, so each also shows that the former name is
    // replaced. The last lies 6 s from the nearest snapshot and must clear both the anchor and the
    // title field.
    const Case cases[] = {
        {1.1, 0, "Snapshot 1"}, // a generic caption is not a name
        {2.0, 1, "Pin 7"},
        {3.2, 2, "Settings"},
        {9.0, -1, ""},
    };
    for (const Case &c : cases) {
        viewer.selectSnapshotAt(c.t);
        QCOMPARE(viewer.anchoredSnapshot(), c.anchored);
        QCOMPARE(title->text(), c.name);
    }

    // The timeline's strip and a keyframe marker anchor the same way.
    QSignalSpy fromStrip(&viewer, &SessionViewer::timelineSnapshotSelected);
    // Emitting the timeline's own signal stands in for a click on the strip. The viewer anchors
    // the snapshot and passes the index on once through timelineSnapshotSelected.
    emit viewer.timeline()->snapshotSelected(2);
    QCOMPARE(viewer.anchoredSnapshot(), 2);
    QCOMPARE(fromStrip.count(), 1);
    QCOMPARE(fromStrip.at(0).at(0).toInt(), 2);
    emit viewer.timeline()->markerSelected("keyframe", 1.0);
    QCOMPARE(viewer.anchoredSnapshot(), 0);
    // The time matches the snapshot at 3 s exactly, yet the anchor stays at 0: only the marker
    // type decides whether a marker selects a snapshot.
    emit viewer.timeline()->markerSelected("zoom", 3.0);
    QCOMPARE(viewer.anchoredSnapshot(), 0);
}

void SessionViewerSnapshotsTest::selectionKeepsTypedText()
{
    QTemporaryDir root;
    const QString dir = snapshotTake(root.filePath("take"),
                                     {keyframe("kf_001", 1000, "click"), keyframe("kf_002", 2000, "click")});
    QVERIFY(!dir.isEmpty());
    SessionViewer viewer;
    viewer.show();
    viewer.loadSession(dir);
    stage::StageControlPanel *panel = viewer.inspector();
    viewer.setControlPanelState(true);
    GuideInspectorInterface *guide = viewer.controlPanel();
    // Gives the inspector a snapshot to show before anything is typed into its write-up field.
    guide->setGuideSnapshot("Login", "From the video", "0:01", "1 of 2");
    auto *writeUp = named<QPlainTextEdit>(panel, "Write-up");
    QVERIFY(writeUp);
    // Connected before typing, so that text sent out too early would be counted as well.
    QSignalSpy written(panel, &stage::StageControlPanel::guideWriteUpEdited);
    viewer.setSelectedSnapshot(0);
    writeUp->setFocus();
    QTest::keyClicks(writeUp, QStringLiteral("Typed for the first"));
    // Typing alone sends nothing. The text waits in the field, which is why a change of selection
    // has to flush it or it would be lost.
    QCOMPARE(written.count(), 0);

    // Choosing another snapshot sends the text out for the one it was typed
    // for before anything changes.
    viewer.setSelectedSnapshot(1);
    // Sent exactly once, for one change of selection.
    QCOMPARE(written.count(), 1);
    QCOMPARE(written.at(0).at(0).toString(), QStringLiteral("Typed for the first"));
    QCOMPARE(viewer.selectedSnapshot(), 1);
    QCOMPARE(viewer.timeline()->highlightedMarker(), 1);
    // The chosen card is the lit one.
    const QList<QPointer<QWidget>> &cards = viewer.snapshotCards();
    QCOMPARE(cards.size(), 2);
    // The list holds QPointers, which turn null when a card is deleted, so they are checked before
    // use.
    QVERIFY(cards.at(0) && cards.at(1));
    QCOMPARE(cards.at(0)->property("kfActive").toBool(), false);
    QCOMPARE(cards.at(1)->property("kfActive").toBool(), true);

    // Out of range: nothing is highlighted on the timeline.
    viewer.setSelectedSnapshot(5);
    // An index past the end must not reach the timeline as it is; the highlight is cleared with
    // -1, as it is when nothing is selected.
    QCOMPARE(viewer.timeline()->highlightedMarker(), -1);
    viewer.setSelectedSnapshot(-1);
    QCOMPARE(viewer.selectedSnapshot(), -1);
    QCOMPARE(viewer.timeline()->highlightedMarker(), -1);
    // Deselecting has to clear the card that was lit as well, not only stop lighting a new one.
    for (const QPointer<QWidget> &card : cards)
        QCOMPARE(card->property("kfActive").toBool(), false);
}

// --- inspector actions and scope -----------------------------------------------------

void SessionViewerSnapshotsTest::renameTheAnchoredSnapshot()
{
    QTemporaryDir root;
    const QString dir = snapshotTake(root.filePath("take"),
                                     {keyframe("kf_001", 1000, "click"), keyframe("kf_002", 2000, "click")});
    QVERIFY(!dir.isEmpty());
    SessionViewer viewer;
    viewer.loadSession(dir);
    stage::StageControlPanel *panel = viewer.inspector();
    QSignalSpy edited(&viewer, &SessionViewer::snapshotTitleEdited);

    // Nothing inspected: nothing renamed, nothing said.
    QCOMPARE(viewer.anchoredSnapshot(), -1);
    // Without an anchor there is no picture path to file the title under, so the signal must end
    // here: no item changes and snapshotTitleEdited is not emitted.
    emit panel->snapshotRenamed("Ignored");
    QCOMPARE(edited.count(), 0);
    for (const recording::RecapItem &item : viewer.recap()->items())
        QVERIFY(item.title.isEmpty());

    // 2.1 is 0.1 s from the second snapshot, so that one is anchored.
    viewer.selectSnapshotAt(2.1);
    emit panel->snapshotRenamed("Checkout");
    QCOMPARE(edited.count(), 1);
    const QString key = edited.at(0).at(0).toString();
    // The signal carries the picture path, the key that the recap uses, so a receiver can find the
    // item without knowing its index.
    QCOMPARE(key, viewer.snapshotPathAt(1));
    QCOMPARE(viewer.recap()->items().at(1).title, QStringLiteral("Checkout"));
    // The title is kept in recap.json: another viewer reads it back.
    SessionViewer other;
    // The first viewer is still open with the take loaded, so the title must have been written at
    // the rename and not only on closing.
    other.loadSession(dir);
    QCOMPARE(captions(other.markers()), (QStringList {"Click (generic)", "Checkout"}));

    // The inspector's "open in guide" names the anchored snapshot's picture.
    QSignalSpy open(&viewer, &SessionViewer::openInGuideRequested);
    emit panel->openInGuideRequested();
    // The panel's signal has no argument; the viewer adds the path of the anchored snapshot when
    // it passes the request on.
    QCOMPARE(open.count(), 1);
    QCOMPARE(open.at(0).at(0).toString(), key);
}

void SessionViewerSnapshotsTest::writeUpScope()
{
    QTemporaryDir root;
    const QString one = snapshotTake(root.filePath("one"), {keyframe("kf_001", 1000, "click")});
    const QString two = snapshotTake(root.filePath("two"),
                                     {keyframe("kf_001", 1000, "click"), keyframe("kf_002", 2000, "click")});
    QVERIFY(!one.isEmpty() && !two.isEmpty());
    SessionViewer viewer;
    QVERIFY(!viewer.recapWholeSession()); // per snapshot at first

    viewer.loadSession(one);
    // The request is refused without an error, so callers should read recapWholeSession() back
    // instead of assuming that it took effect.
    viewer.setRecapWholeSession(true);
    QVERIFY2(!viewer.recapWholeSession(), "a single snapshot has no whole session to write up");

    viewer.loadSession(two);
    viewer.setRecapWholeSession(true);
    QVERIFY(viewer.recapWholeSession());
    // Choosing one snapshot brings the scope back to it.
    viewer.setSelectedSnapshot(1);
    QVERIFY(!viewer.recapWholeSession());
    viewer.setRecapWholeSession(true);
    // Deselecting is not choosing: -1 leaves the whole-session scope as it is, while index 1 above
    // switched it off.
    viewer.setSelectedSnapshot(-1);
    QVERIFY(viewer.recapWholeSession());
    viewer.setRecapWholeSession(false);
    QVERIFY(!viewer.recapWholeSession());

    QSignalSpy reports(&viewer, &SessionViewer::aiReportRequested);
    // The scope was switched off just before, and the request still carries "Session summary".
    viewer.onRecapReport();
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reports.at(0).at(0).toString(), QStringLiteral("Session summary"));
}

// --- captions from snapshot titles ----------------------------------------------------

void SessionViewerSnapshotsTest::captionsOnOpening()
{
    QTemporaryDir root;
    const QJsonArray titled {keyframe("kf_001", 1000, "click", "Login screen"), keyframe("kf_002", 2500, "click")};
    const QJsonArray generic {keyframe("kf_001", 1000, "click"), keyframe("kf_002", 2500, "scene_change")};
    // Adds keyframes to a session.json that plainTake or projectTake has already written, reading
    // it first so that "format", "project_path" and "duration" stay. Writing a fresh object would
    // turn a project take into a plain one.
    auto withSnapshots = [](const QString &dir, const QJsonArray &keyframes) {
        QJsonObject session = readJsonByPython(dir + "/session.json");
        session.insert("keyframes", keyframes);
        for (const QJsonValue &k : keyframes)
            if (!writePicture(dir + "/" + k.toObject().value("frame_path").toString()))
                return false;
        return writeJson(dir + "/session.json", session);
    };

    // A plain take with a titled snapshot stays a plain take.
    const QString plain = plainTake(root.filePath("plain"));
    QVERIFY(!plain.isEmpty() && withSnapshots(plain, titled));
    // A project whose snapshots have only made-up names gets no captions.
    const QString untitled = projectTake(root.filePath("untitled"));
    QVERIFY(!untitled.isEmpty() && withSnapshots(untitled, generic));
    // A project with a real title gets its caption, saved.
    const QString project = projectTake(root.filePath("project"));
    QVERIFY(!project.isEmpty() && withSnapshots(project, titled));

    SessionViewer viewer;
    viewer.show();
    // One viewer and one spy serve all the takes that follow, so the count adds up: 0 after the
    // first two, 1 after the third, and still 1 at the end.
    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);

    viewer.loadSession(plain);
    QVERIFY(viewer.isCompositeMounted());
    // Even with a real title in its snapshots, a take that is not a project is not made into one
    // by opening it.
    QVERIFY(!viewer.isProjectMounted());
    QVERIFY(viewer.project().captions.isEmpty());
    viewer.unloadSession(); // a pending save would be written now
    QCOMPARE(saved.count(), 0);
    // The files are checked as well as the signal, so that a write without projectSaved would be
    // noticed too.
    QVERIFY(!QFile::exists(plain + "/project.json"));
    QCOMPARE(readJsonByPython(plain + "/session.json").value("format").toString(), QString());

    viewer.loadSession(untitled);
    QVERIFY(viewer.isProjectMounted());
    // "Click" and "Scene change" are generic captions and do not count as titles.
    QVERIFY(viewer.project().captions.isEmpty());
    viewer.unloadSession();
    QCOMPARE(saved.count(), 0);

    viewer.loadSession(project);
    QVERIFY(viewer.isProjectMounted());
    // The titled snapshot at 1000 ms gives one caption that starts at 1.0 s; the untitled click at
    // 2500 ms gives none.
    QCOMPARE(viewer.project().captions.size(), 1);
    QCOMPARE(viewer.project().captions.at(0).text, QStringLiteral("Login screen"));
    QCOMPARE(viewer.project().captions.at(0).tStart, 1.0);
    viewer.unloadSession();
    // Closing writes the pending change, and the count shows that it is written once.
    QCOMPARE(saved.count(), 1);
    QCOMPARE(saved.at(0).at(0).toBool(), true);
    // Read from the file, since the viewer's own project would show the caption even if it had
    // never been saved.
    const QJsonArray written = readJsonByPython(project + "/project.json").value("captions").toArray();
    QCOMPARE(written.size(), 1);
    QCOMPARE(written.at(0).toObject().value("text").toString(), QStringLiteral("Login screen"));

    // Opened again it has captions: nothing is made or written, and asking
    // for captions from the same titles changes nothing and saves nothing.
    viewer.loadSession(project);
    // Still one: opening must not add a second caption for a snapshot that already has its own.
    QCOMPARE(viewer.project().captions.size(), 1);
    emit viewer.inspector()->buildCaptionsRequested();
    viewer.unloadSession();
    // The count is the save from the first opening. Neither the second opening nor the repeated
    // request left a change to be written.
    QCOMPARE(saved.count(), 1);
}

// --- what the timeline paints ------------------------------------------------------------

void SessionViewerSnapshotsTest::markersAndTicksArePainted()
{
    QTemporaryDir root;
    const QString dir = plainTake(root.filePath("take"));
    QVERIFY(!dir.isEmpty());
    // Read first to keep the "duration" that plainTake wrote; only the keyframes are added.
    QJsonObject session = readJsonByPython(dir + "/session.json");
    const QJsonArray keyframes {keyframe("kf_001", 1000, "click"), keyframe("kf_002", 3000, "click")};
    for (const QJsonValue &k : keyframes)
        QVERIFY(writePicture(dir + "/" + k.toObject().value("frame_path").toString()));
    session.insert("keyframes", keyframes);
    QVERIFY(writeJson(dir + "/session.json", session));
    // The event at 2600 ms has type 0 and serves as the counter-example: the file names it, but no
    // tick may be painted there.
    QVERIFY(writeBytes(dir + "/clicks.json", R"({"events": [{"t": 2000, "type": 1}, {"t": 2600, "type": 0}]})"));

    SessionViewer viewer;
    viewer.resize(1400, 900);
    viewer.show();
    viewer.loadSession(dir);
    QVERIFY(viewer.isCompositeMounted());
    TimelineBar *bar = viewer.timeline();
    // Checks the data before the picture, so that a failure below points to the painting and not
    // to the loading.
    QCOMPARE(bar->stripItems(), (QList<double> {1.0, 3.0}));
    QCOMPARE(bar->clickTimes(), QList<double> {2.0});
    // timeToX and grab both depend on the laid-out size, so the bar has to be visible and wide
    // before either is used.
    QTRY_VERIFY_WITH_TIMEOUT(bar->isVisible() && bar->width() > 400, 30000);

    // A fixed 32-bit format without alpha gives the same kind of pixel values whatever format
    // grab() returns.
    const QImage img = bar->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // These two colours have to match what the timeline paints; a change of its palette needs a
    // change here.
    const QColor markerFill(0xC9, 0xC2, 0xFF);
    const QColor tick(0xF5, 0xA6, 0x23);
    for (double t : {1.0, 3.0}) {
        const int x = int(std::lround(bar->timeToX(t)));
        // Looks at the 169 pixels around y = 35, where the markers are drawn, and asks for more
        // than 20 in the fill colour, which leaves room for outline and text.
        QVERIFY2(countNear(img, x, 35, 6, markerFill, 12) > 20, qPrintable(QStringLiteral("marker at %1 s").arg(t)));
    }
    // At 2 s there is a click but no snapshot. Zero here shows that the fill colour comes from the
    // markers and not from the background of their row.
    QCOMPARE(countNear(img, int(std::lround(bar->timeToX(2.0))), 35, 6, markerFill, 12), 0);
    // A tick is small, so the box at y = 85 has only 25 pixels and four matches are enough. The
    // tolerance of 40, against 12 for the markers, allows for edges blended with the background.
    QVERIFY2(countNear(img, int(std::lround(bar->timeToX(2.0))), 85, 2, tick, 40) > 3, "click tick at 2 s");
    // The same box and colour as for the tick at 2 s, so the result differs only through the
    // event's type.
    QCOMPARE(countNear(img, int(std::lround(bar->timeToX(2.6))), 85, 2, tick, 40), 0);
}

// The class with Q_OBJECT is declared in a .cpp, so the .moc that follows has to be included here
// or its meta-object code would be missing at link time.
VELMARINTH_TEST_MAIN(SessionViewerSnapshotsTest)
#include "tst_session_viewer_snapshots.moc"
