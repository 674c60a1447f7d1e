// Inserting at the playhead over real take folders, offscreen: zooms,
// blurs and marks clamped to the clip and refused without room, camera and
// iPhone moments cut at the next moment and at the webcam file's end, text
// banners, the insert menu (entries, enabling, tooltips, acting on the
// viewer as it is when an entry is chosen), the inspector's moment chips
// with text still being typed, the timeline's carve gestures and times that
// are not numbers. project.json is read back by Python.
#include "foundation/AppPaths.h"
#include "gui/PlaybackControlBar.h"
#include "gui/SessionViewer.h"
#include "gui/TimelineBar.h"
#include "recording/edit/ProjectFile.h"
#include "stage/StageControlPanel.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidgetAction>
#include <QtTest>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>

using namespace velmarinth;
using velmarinth::test::readJsonByPython;
using velmarinth::test::writeJson;
using velmarinth::test::runProcess;

namespace {

// NaN compares false with every number, so a range check or clamp written with < and > can let it
// pass. nonFiniteTimesAreIgnored feeds this value and both infinities to the inserts, which have
// to refuse them outright.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// These sentences are compared whole with what the inspector shows, so a change of wording, dash
// or full stop in the viewer has to be made here too.
const QString kZoomNoRoom = QStringLiteral("No room for a zoom at the playhead — move it back from the end of the clip.");
const QString kBlurNoRoom = QStringLiteral("No room for a blur at the playhead — move it back from the end of the clip.");
const QString kMarkNoRoom = QStringLiteral("No room for a mark at the playhead — move it back from the end of the clip.");
const QString kCameraNoRoom =
    QStringLiteral("No room for a camera span at the playhead — move it or free up the stretch first.");
const QString kIphoneNoRoom =
    QStringLiteral("No room for an iPhone span at the playhead — move it or free up the stretch first.");
// Expected when a camera moment starts where no webcam file records, such as 13.0 s in
// cameraAndPhoneProject. A start inside a file with too little left after it gets kCameraNoRoom
// instead.
const QString kCameraOffHere = QStringLiteral("The camera is off here — move into a camera segment.");

// The order is the menu's order, and other tests count on it: menuEnabling's letters and its fixed
// indexes 2, 3, 5 and 6 refer to positions in this list.
const QStringList kEntryTexts{"Zoom here",          "Blur a region",        "Camera off from here",
                              "Feature the camera", "Text banner here",     "iPhone off from here",
                              "Feature the iPhone", QStringLiteral("◇ Snapshot here")};
// Runs parallel to kEntryTexts: menuLayout uses one index for both, so an entry added to one list
// needs its icon at the same place here.
const QStringList kEntryIcons{"zoom-in", "blur", "eye-off", "star", "text-banner", "eye-off", "star", "screenshot"};

// Renders a moving test pattern at 10 frames a second with ffmpeg, so no media files need to be
// kept with the tests. The ending of the path picks the container, mp4 or mov. The "file:" prefix
// keeps ffmpeg from reading a colon in the path as a protocol name.
bool makeVideo(const QString &path, double seconds, const QString &size)
{
    QByteArray output;
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               QStringLiteral("testsrc2=s=%1:r=10:d=%2").arg(size).arg(seconds), "-c:v", "libx264",
                               "-preset", "ultrafast", "-pix_fmt", "yuv420p", "file:" + path},
                              &output, 180000);
    if (rc != 0)
        qWarning() << output;
    return rc == 0;
}

// Searches the whole widget tree below root and returns the first widget of type T whose
// accessible name matches exactly, or null. Changing an accessible name in the inspector therefore
// breaks the tests that look it up.
template <typename T> T *named(QWidget *root, const QString &accessibleName)
{
    for (T *w : root->findChildren<T *>())
        if (w->accessibleName() == accessibleName)
            return w;
    return nullptr;
}

// The inspector's command status line (empty while hidden).
QString statusText(stage::StageControlPanel *panel)
{
    // Two labels can carry a message; when both do, aiStatusLabel wins because it comes first.
    // isHidden() asks whether the label itself was hidden, so a label inside a panel that is not
    // on screen at the moment still counts.
    for (const char *name : {"aiStatusLabel", "directorStatus"}) {
        auto *label = panel->findChild<QLabel *>(QString::fromLatin1(name));
        if (label && !label->isHidden() && !label->text().isEmpty())
            return label->text();
    }
    return {};
}

// Ends the offer of an undo of the assistant's last edit by making one.
void makeAiUndo(SessionViewer &viewer)
{
    // The op asks for a text from 0.1 to 0.6 s, which fits even the 0.8 s clip. It can change the
    // project, so tests take their "before" counts after this call. Afterwards isAiUndoAvailable()
    // is expected to be true: an accepted insert must end that, a refused one must leave it.
    recording::EditOp op;
    op.target = QStringLiteral("text.add");
    op.str = QStringLiteral("From the assistant");
    op.atSec = 0.1;
    op.endSec = 0.6;
    viewer.applyEditDeltas({op}, false, QString());
}

// Times are in milliseconds. Camera and iPhone lanes both hold CameraSpan, so the tests use this
// for either one; the fields not set here keep their defaults.
recording::CameraSpan moment(qint64 start, qint64 end, const QString &mode = QStringLiteral("focus"))
{
    recording::CameraSpan s;
    s.start = start;
    s.end = end;
    s.mode = mode;
    return s;
}

// A webcam in two files: 0 to 12.2 s and from 15 s on; an iPhone layer.
recording::SmartProject cameraAndPhoneProject()
{
    recording::SmartProject p;
    p.camera.enabled = true;
    p.camera.track = "webcam.mov";
    p.sources.camera = "webcam.mov";
    // Each segment is file, start and end in milliseconds, and an end of 0 means open-ended. The
    // hole from 12200 to 15000 is what the tests use as "camera off". The files on disk last only
    // a second, so the expected cuts come from these numbers and not from the length of the video.
    p.camera.segments = {{"webcam.mov", 0, 12200}, {"webcam_2.mov", 15000, 0}};
    p.iphone.enabled = true;
    p.iphone.path = "iphone.mp4";
    return p;
}

QList<QAction *> entries(QMenu *menu)
{
    QList<QAction *> out;
    // The header row is a QWidgetAction, which is itself a QAction, so it has to be filtered out
    // by a cast. What remains are the entries a user can choose, in menu order.
    for (QAction *a : menu->actions())
        if (!a->isSeparator() && !qobject_cast<QWidgetAction *>(a))
            out << a;
    return out;
}

// Matches the full text of an entry and gives null when none has it, so callers pass texts that
// stand in kEntryTexts.
QAction *entry(QMenu *menu, const QString &text)
{
    for (QAction *a : entries(menu))
        if (a->text() == text)
            return a;
    return nullptr;
}

// Closes the insert menu once it shows, keeping its header.
struct MenuCloser {
    QString header;
    // Counts the menus closed. The tests expect exactly 1, which catches both a menu that never
    // opened and one that opened twice.
    int seen = 0;
    QTimer timer;
    MenuCloser()
    {
        // The tests read the result right after the emit that opens the menu, so the menu runs its
        // own event loop inside that emit. Code after the emit cannot close it; a timer started
        // beforehand still fires within that loop.
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            for (QWidget *w : QApplication::topLevelWidgets()) {
                auto *menu = qobject_cast<QMenu *>(w);
                // Skips other top-level widgets and menus already closed. A closed menu object may
                // live on for a while, and without the visibility check it would be counted again
                // at the next tick.
                if (!menu || !menu->isVisible() || menu->objectName() != "insertAtPlayheadMenu")
                    continue;
                // The header has to be read before close(), as the menu may be gone once its event
                // loop has ended.
                if (auto *label = menu->findChild<QLabel *>("insertMenuHeader"))
                    header = label->text();
                ++seen;
                menu->close();
            }
        });
        timer.start();
    }
};

} // namespace

using ProjectEdit = std::function<void(recording::SmartProject &)>;
// Lets a QVariant hold the function, which the data table in menuEnabling_data needs for its
// "edit" column. The macro has to stand outside any namespace and after the alias it names.
Q_DECLARE_METATYPE(ProjectEdit)

class SessionViewerInsertTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this slot first. A slot with a partner of the same name plus "_data" is run
    // once for each row that partner adds, with a new viewer and take folder each time, as both
    // are made in the test body.
    void initTestCase();
    void objectInserts_data();
    void objectInserts();
    void moments_data();
    void moments();
    void momentsAtThePlayhead();
    void banners_data();
    void banners();
    void bannerTakesTheInspectorsStyle();
    void menuLayout();
    void menuEnabling_data();
    void menuEnabling();
    void menuEntriesAct();
    void menuEntryGoneStaleDoesNothing();
    void menuOpensFromTheBars();
    void momentRequests_data();
    void momentRequests();
    void momentRequestKeepsTypedText();
    void carvedStretchesBecomeHiddenMoments();
    void projectJsonWritten();
    void nonFiniteTimesAreIgnored();

private:
    // A take folder with the clip of `seconds` (10, 20 or 0.8) and the
    // webcam and phone files; a project.json when `project` is given.
    QString take(const QString &name, double seconds, const recording::SmartProject *project = nullptr);
    void open(SessionViewer &viewer, const QString &dir);

    // Holds the rendered clips and all the take folders, and removes them from disk when the test
    // object is destroyed.
    QTemporaryDir m_root;
    QString m_clip10;
    QString m_clip20;
    QString m_clipShort;
    // One small video stands in for both webcam files and the iPhone file; take() copies it under
    // the three names.
    QString m_webcam;
};

// Encoding is the slow part, so each clip is rendered once here and copied afterwards. If a check
// in this slot fails, Qt Test does not run the test functions, which could not work without the
// clips.
void SessionViewerInsertTest::initTestCase()
{
    QVERIFY(m_root.isValid());
    m_clip10 = m_root.filePath("clip10.mp4");
    m_clip20 = m_root.filePath("clip20.mp4");
    m_clipShort = m_root.filePath("clipShort.mp4");
    m_webcam = m_root.filePath("webcam.mov");
    QVERIFY(makeVideo(m_clip10, 10, "320x240"));
    QVERIFY(makeVideo(m_clip20, 20, "320x240"));
    QVERIFY(makeVideo(m_clipShort, 0.8, "320x240"));
    QVERIFY(makeVideo(m_webcam, 1, "160x160"));
}

// Builds a fresh take folder and returns its path, or an empty string when a step fails; open()
// turns the empty path into a test failure.
QString SessionViewerInsertTest::take(const QString &name, double seconds, const recording::SmartProject *project)
{
    const QString dir = m_root.filePath(name);
    // Rows of a data table reuse one folder name. QFile::copy does not overwrite, so without this
    // removal the second row would fail at its first copy, and a project.json from the row before
    // could leak into the next.
    QDir(dir).removeRecursively();
    // Picks the clip by threshold: 20 gives the 20 s clip, 10 the 10 s one and 0.8 the short one.
    // The same number is written to session.json as the duration, so it should match one of the
    // three.
    const QString clip = seconds >= 20 ? m_clip20 : seconds >= 10 ? m_clip10 : m_clipShort;
    if (!QDir().mkpath(dir) || !QFile::copy(clip, dir + "/recording.mp4"))
        return {};
    if (!QFile::copy(m_webcam, dir + "/webcam.mov") || !QFile::copy(m_webcam, dir + "/webcam_2.mov")
        || !QFile::copy(m_webcam, dir + "/iphone.mp4"))
        return {};
    // A plain take has a session.json without any mention of a project, webcam or phone. The extra
    // video files still lie in the folder, yet the menu is expected to say that there is no camera
    // or iPhone in the recording.
    if (!project) {
        writeJson(dir + "/session.json", {{"duration", seconds}, {"start_time", "2024-05-01T09:30:00"}});
        return dir;
    }
    // Works on a copy, so that the screen file can be filled in without changing the caller's
    // project.
    recording::SmartProject p = *project;
    p.sources.screen = "recording.mp4";
    if (!recording::saveProject(dir, p))
        return {};
    // Points the session at project.json, which is what makes the viewer load the project instead
    // of treating the folder as a plain take.
    writeJson(dir + "/session.json", {{"format", "project"}, {"project_path", "project.json"}, {"duration", seconds}});
    return dir;
}

// Shows a viewer and loads the take into it, then checks that the video is mounted and has a
// length, since the inserts are clamped to that length. A failed check marks the test as failed
// but leaves only this function.
void SessionViewerInsertTest::open(SessionViewer &viewer, const QString &dir)
{
    QVERIFY(!dir.isEmpty());
    viewer.resize(1200, 800);
    viewer.show();
    viewer.inspector();
    viewer.loadSession(dir);
    QVERIFY(viewer.isCompositeMounted());
    QVERIFY(viewer.duration() > 0.5);
}

// --- zoom, blur and mark ------------------------------------------------------------

void SessionViewerInsertTest::objectInserts_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<double>("t");
    QTest::addColumn<double>("projectLevel");
    QTest::addColumn<int>("index"); // -1: refused
    QTest::addColumn<qint64>("startMs");
    QTest::addColumn<qint64>("endMs");
    QTest::addColumn<QString>("warning");

    // A 10 s clip throughout.
    QTest::newRow("zoom at 2 s") << "zoom" << 2.0 << 2.0 << 0 << qint64(2000) << qint64(5000) << QString();
    QTest::newRow("zoom at 9.8 s") << "zoom" << 9.8 << 2.0 << -1 << qint64(0) << qint64(0) << kZoomNoRoom;
    QTest::newRow("blur at 9.8 s") << "blur" << 9.8 << 2.0 << -1 << qint64(0) << qint64(0) << kBlurNoRoom;
    QTest::newRow("mark at 9.8 s") << "mark" << 9.8 << 2.0 << -1 << qint64(0) << qint64(0) << kMarkNoRoom;
    // The shortest accepted length differs by kind. From 9.6 s there are 400 ms left: enough for a
    // mark, as here, but not for the zoom in the next row. From 9.8 s only 200 ms are left, and
    // all three kinds are refused.
    QTest::newRow("mark at 9.6 s") << "mark" << 9.6 << 2.0 << 0 << qint64(9600) << qint64(10000) << QString();
    QTest::newRow("zoom at 9.6 s") << "zoom" << 9.6 << 2.0 << -1 << qint64(0) << qint64(0) << kZoomNoRoom;
    // Exactly 500 ms remain and the zoom is accepted, so the limit for a zoom is inclusive.
    QTest::newRow("zoom at 9.5 s (exactly enough)")
        << "zoom" << 9.5 << 2.0 << 0 << qint64(9500) << qint64(10000) << QString();
    // 7.25 + 3 would be 10.25 s; the end is cut to the clip's 10000 ms while the start stays where
    // the playhead is.
    QTest::newRow("blur at 7.25 s") << "blur" << 7.25 << 2.0 << 0 << qint64(7250) << qint64(10000) << QString();
    // A playhead past the end (a clip that got shorter) is the end.
    QTest::newRow("mark past the end") << "mark" << 14.0 << 2.0 << -1 << qint64(0) << qint64(0) << kMarkNoRoom;
    // The start is clamped to 0 before the 3 s are added, giving 0 to 3000. Adding them to -3.0
    // first would leave a zoom of no length.
    QTest::newRow("zoom before the start") << "zoom" << -3.0 << 2.0 << 0 << qint64(0) << qint64(3000) << QString();
    QTest::newRow("zoom, project level 2.5") << "zoom" << 1.0 << 2.5 << 0 << qint64(1000) << qint64(4000) << QString();
    QTest::newRow("zoom, project level 1.0") << "zoom" << 1.0 << 1.0 << 0 << qint64(1000) << qint64(4000) << QString();
    // A project level below 1 is raised to 1.0 for the new segment; see the level check in
    // objectInserts.
    QTest::newRow("zoom, project level 0.8") << "zoom" << 1.0 << 0.8 << 0 << qint64(1000) << qint64(4000) << QString();
    // 1.2345 s is 1234.5 ms, which rounds up to 1235; the end is 3000 ms later, at 4235.
    QTest::newRow("mark rounds to whole ms")
        << "mark" << 1.2345 << 2.0 << 0 << qint64(1235) << qint64(4235) << QString();
}

void SessionViewerInsertTest::objectInserts()
{
    QFETCH(QString, kind);
    QFETCH(double, t);
    QFETCH(double, projectLevel);
    QFETCH(int, index);
    QFETCH(qint64, startMs);
    QFETCH(qint64, endMs);
    QFETCH(QString, warning);

    recording::SmartProject p;
    // The level is set in the project and not passed to the insert, so the test shows that
    // insertZoomAtPlayhead reads it from there.
    p.zoom.level = projectLevel;
    SessionViewer viewer;
    open(viewer, take("object", 10, &p));
    makeAiUndo(viewer);
    QVERIFY(viewer.isAiUndoAvailable());
    // A copy by value, so that it keeps the state from before the insert for the refusal checks
    // below.
    const recording::SmartProject before = viewer.project();
    QSignalSpy features(&viewer, &SessionViewer::featureUsed);

    // Neither a valid index nor the -1 of a refusal, so a call that never assigned it could not
    // pass the comparison.
    int got = -2;
    if (kind == "zoom")
        got = viewer.insertZoomAtPlayhead(t);
    else if (kind == "blur")
        got = viewer.insertBlurAtPlayhead(t);
    else
        got = viewer.insertMarkAtPlayhead(t);
    QCOMPARE(got, index);
    const recording::SmartProject &after = viewer.project();

    if (index < 0) {
        // Nothing changed, and the assistant's edit can still be undone.
        QCOMPARE(statusText(viewer.inspector()), warning);
        QVERIFY(viewer.isAiUndoAvailable());
        QCOMPARE(after.zoom.segments.size(), before.zoom.segments.size());
        QCOMPARE(after.blurs.size(), before.blurs.size());
        QCOMPARE(after.annotations.size(), before.annotations.size());
        QCOMPARE(features.count(), 0);
        return;
    }

    // An accepted insert ends the offer to undo the assistant's edit and reports exactly one use
    // of the feature.
    QVERIFY(!viewer.isAiUndoAvailable());
    QCOMPARE(features.count(), 1);
    EditObjectKind selected = EditObjectKind::Zoom;
    if (kind == "zoom") {
        QCOMPARE(after.zoom.segments.size(), 1);
        const recording::ZoomSegment &z = after.zoom.segments.at(index);
        QCOMPARE(z.startMs, startMs);
        QCOMPARE(z.endMs, endMs);
        QCOMPARE(z.cx, 0.5);
        QCOMPARE(z.cy, 0.5);
        // The level is the project's, but at least 1: 2.5 stays 2.5, while 1.0 and 0.8 both give
        // 1.0.
        QCOMPARE(z.level, projectLevel > 1 ? projectLevel : 1.0);
        QCOMPARE(z.easeInMs, 350);
        QCOMPARE(z.easeOutMs, 350);
        // projectJsonWritten expects a zoom inserted this way to be saved with the source "edit".
        QVERIFY(z.edit);
        QCOMPARE(features.at(0).at(0).toString(), QStringLiteral("zoom"));
    } else if (kind == "blur") {
        selected = EditObjectKind::Blur;
        QCOMPARE(after.blurs.size(), 1);
        const recording::BlurItem &b = after.blurs.at(index);
        QCOMPARE(b.startMs, startMs);
        QCOMPARE(b.endMs, endMs);
        // A blur starts as a centred box half the frame wide and high: 0.25 + 0.5 / 2 = 0.5, the
        // middle of the frame in both directions.
        QCOMPARE(b.x, 0.25);
        QCOMPARE(b.y, 0.25);
        QCOMPARE(b.w, 0.5);
        QCOMPARE(b.h, 0.5);
        QCOMPARE(b.strength, 0.8);
        QCOMPARE(b.shape, QStringLiteral("rect"));
        QCOMPARE(features.at(0).at(0).toString(), QStringLiteral("blur"));
    } else {
        selected = EditObjectKind::Annotation;
        QCOMPARE(after.annotations.size(), 1);
        QCOMPARE(after.annotations.at(index).startMs, startMs);
        QCOMPARE(after.annotations.at(index).endMs, endMs);
        // A new mark is only a stretch of time; it holds no drawings yet.
        QVERIFY(after.annotations.at(index).marks.isEmpty());
        QCOMPARE(features.at(0).at(0).toString(), QStringLiteral("annotate"));
    }
    // The new object is selected on the timeline and known to the inspector.
    QCOMPARE(viewer.timeline()->selection(), qMakePair(int(selected), index));
    QCOMPARE(viewer.timeline()->laneCount(selected), 1);
    // The inspector keeps a project of its own. If it missed the insert, its next change would
    // hand the viewer a project without the new object.
    QCOMPARE(viewer.inspector()->smartProject().zoom.segments.size(), after.zoom.segments.size());
    QCOMPARE(viewer.inspector()->smartProject().blurs.size(), after.blurs.size());
    QCOMPARE(viewer.inspector()->smartProject().annotations.size(), after.annotations.size());
}

// --- camera and iPhone moments -----------------------------------------------------------

void SessionViewerInsertTest::moments_data()
{
    QTest::addColumn<bool>("iphone");
    QTest::addColumn<bool>("segments"); // the webcam in two files, else one without segments
    // The neighbour lasts 200 ms and lies in the lane being tested; it acts as an obstacle whose
    // start cuts or blocks the new moment.
    QTest::addColumn<qint64>("existingStart"); // a moment of the same lane from here to +0.2 s; -1 none
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    QTest::addColumn<qint64>("startMs"); // -1: refused
    QTest::addColumn<qint64>("endMs");
    QTest::addColumn<QString>("warning");

    // 20 s clip; webcam files 0–12.2 s and 15 s to the end.
    QTest::newRow("camera up to the next moment") << false << true << qint64(11000) << 10.0 << 13.0 << qint64(10000)
                                                  << qint64(11000) << QString();
    // Asked for 10 to 13 s, but the first webcam file stops at 12.2 s, so the moment ends at
    // 12200.
    QTest::newRow("camera up to the file's end") << false << true << qint64(-1) << 10.0 << 13.0 << qint64(10000)
                                                 << qint64(12200) << QString();
    QTest::newRow("camera where no file records") << false << true << qint64(-1) << 13.0 << 16.0 << qint64(-1)
                                                  << qint64(0) << kCameraOffHere;
    // The next moment starts 300 ms after the requested start, which leaves too little room. The
    // moment is refused rather than shortened that far or placed elsewhere.
    QTest::newRow("camera, next moment too close") << false << true << qint64(10300) << 10.0 << 13.0 << qint64(-1)
                                                   << qint64(0) << kCameraNoRoom;
    // The start lies inside the first file, so this is not "camera off"; the file just has only
    // 400 ms left, from 11.8 to 12.2 s, and that is too short.
    QTest::newRow("camera, file ends too soon") << false << true << qint64(-1) << 11.8 << 14.8 << qint64(-1)
                                                << qint64(0) << kCameraNoRoom;
    // A neighbour with the same start counts as the next moment too, so no room is left at all. If
    // only later starts were looked at, the two would overlap.
    QTest::newRow("camera, a moment starting at the same time") << false << true << qint64(10000) << 10.0 << 13.0
                                                                << qint64(-1) << qint64(0) << kCameraNoRoom;
    // The second webcam file has no end of its own, so the clip's end at 20 s cuts the requested
    // 22.0.
    QTest::newRow("camera, open-ended file to the clip's end") << false << true << qint64(-1) << 18.0 << 22.0
                                                               << qint64(18000) << qint64(20000) << QString();
    // The same 13.0 s that is refused with two files is accepted here: without segments there is
    // no recorded range to check against.
    QTest::newRow("camera without segments: no file check") << false << false << qint64(-1) << 13.0 << 16.0
                                                             << qint64(13000) << qint64(16000) << QString();
    // Only the start is clamped, from -2.0 to 0; the end stays at 1.0 s. The moment shrinks from 3
    // s to 1 s, unlike an inserted zoom, which keeps its 3 s after clamping.
    QTest::newRow("camera before the start") << false << false << qint64(-1) << -2.0 << 1.0 << qint64(0)
                                             << qint64(1000) << QString();
    QTest::newRow("iphone up to the next moment") << true << true << qint64(11000) << 10.0 << 13.0 << qint64(10000)
                                                  << qint64(11000) << QString();
    // 13.0 s lies in the webcam's gap, which concerns the camera lane alone; an iPhone moment
    // there is kept in full.
    QTest::newRow("iphone ignores the webcam files") << true << true << qint64(-1) << 13.0 << 16.0 << qint64(13000)
                                                     << qint64(16000) << QString();
    QTest::newRow("iphone at the clip's end") << true << true << qint64(-1) << 19.8 << 22.0 << qint64(-1) << qint64(0)
                                              << kIphoneNoRoom;
}

void SessionViewerInsertTest::moments()
{
    QFETCH(bool, iphone);
    QFETCH(bool, segments);
    QFETCH(qint64, existingStart);
    QFETCH(double, start);
    QFETCH(double, end);
    QFETCH(qint64, startMs);
    QFETCH(qint64, endMs);
    QFETCH(QString, warning);

    recording::SmartProject p = cameraAndPhoneProject();
    if (!segments)
        p.camera.segments.clear();
    // The neighbour goes into the lane under test, set up in the project before loading so that it
    // does not count as an insert.
    if (existingStart >= 0)
        (iphone ? p.iphone.spans : p.camera.spans).append(moment(existingStart, existingStart + 200));
    SessionViewer viewer;
    open(viewer, take("moment", 20, &p));
    // Several rows depend on the clip being 20 s long; with another clip the expected cuts would
    // be wrong for a reason unrelated to moments.
    QVERIFY(viewer.duration() > 19);
    makeAiUndo(viewer);
    QSignalSpy features(&viewer, &SessionViewer::featureUsed);
    const qsizetype spansBefore = (iphone ? viewer.project().iphone.spans : viewer.project().camera.spans).size();

    const bool added = iphone ? viewer.createIphoneSpan("hidden", start, end) : viewer.createCameraSpan("focus", start, end);
    // startMs doubles as the expected result: -1 in the table means that the call has to return
    // false.
    QCOMPARE(added, startMs >= 0);
    const QList<recording::CameraSpan> &spans = iphone ? viewer.project().iphone.spans : viewer.project().camera.spans;
    if (!added) {
        QCOMPARE(spans.size(), spansBefore);
        QCOMPARE(statusText(viewer.inspector()), warning);
        QVERIFY(viewer.isAiUndoAvailable());
        QCOMPARE(features.count(), 0);
        return;
    }
    QCOMPARE(spans.size(), spansBefore + 1);
    // New moments are appended, not sorted by time. In the "next moment" rows the new one starts
    // at 10000 and still comes after the neighbour at 11000, so code reading the list cannot take
    // its order for time order.
    const recording::CameraSpan &s = spans.last();
    QCOMPARE(s.start, startMs);
    QCOMPARE(s.end, endMs);
    QCOMPARE(s.mode, iphone ? QStringLiteral("hidden") : QStringLiteral("focus"));
    QVERIFY(s.layout.isEmpty());
    QCOMPARE(s.easeMs, 300);
    QVERIFY(!viewer.isAiUndoAvailable());
    QCOMPARE(features.count(), 1);
    QCOMPARE(features.at(0).at(0).toString(), iphone ? QStringLiteral("iphone_layer") : QStringLiteral("camera_moments"));
    const EditObjectKind kind = iphone ? EditObjectKind::IphoneMoment : EditObjectKind::CameraMoment;
    // The selection is the kind and the place in the list, so the appended moment is found at size
    // - 1.
    QCOMPARE(viewer.timeline()->selection(), qMakePair(int(kind), int(spans.size()) - 1));
}

void SessionViewerInsertTest::momentsAtThePlayhead()
{
    recording::SmartProject p = cameraAndPhoneProject();
    p.camera.spans = {moment(1000, 2000)};
    p.iphone.spans = {moment(1000, 2000)};
    SessionViewer viewer;
    open(viewer, take("playhead", 20, &p));
    stage::StageControlPanel *panel = viewer.inspector();

    QCOMPARE(viewer.cameraSpanIndexAt(1.0), 0);
    // Both ends belong to the moment: at exactly 2.0 s the playhead is still inside one that runs
    // from 1000 to 2000 ms.
    QCOMPARE(viewer.cameraSpanIndexAt(2.0), 0);
    QCOMPARE(viewer.cameraSpanIndexAt(2.0004), 0); // 2000 ms, rounded
    // 2000.6 ms rounds to 2001, which is past the end at 2000, so no moment is found.
    QCOMPARE(viewer.cameraSpanIndexAt(2.0006), -1);
    QCOMPARE(viewer.cameraSpanIndexAt(kNaN), -1);
    QCOMPARE(viewer.iphoneSpanIndexAt(0.9), -1);

    // Inside a moment: featuring says why; hiding stays silent.
    viewer.seekTo(1.5);
    viewer.onFeatureCamera();
    QCOMPARE(statusText(panel), QStringLiteral("The playhead is already inside a camera span."));
    viewer.onFeatureIphone();
    QCOMPARE(statusText(panel), QStringLiteral("The playhead is already inside an iPhone span."));
    // Clears the message left by onFeatureIphone; otherwise the check for silence below would read
    // that old text.
    panel->setCommandStatus(QString(), false);
    viewer.onHideCamera();
    viewer.onHideIphone();
    QCOMPARE(statusText(panel), QString());
    QCOMPARE(viewer.project().camera.spans.size(), 1);
    QCOMPARE(viewer.project().iphone.spans.size(), 1);

    // Featured for 3 s, hidden for 4 s.
    viewer.seekTo(3.0);
    viewer.onFeatureCamera();
    viewer.onHideIphone();
    // Has to lie past both new moments: the hidden iPhone one ends at 7.0 s, and a playhead still
    // inside it would make the next calls do nothing. The camera moment from here ends at 11.5 s,
    // still within the first webcam file.
    viewer.seekTo(7.5);
    viewer.onHideCamera();
    viewer.onFeatureIphone();
    const auto describe = [](const QList<recording::CameraSpan> &spans) {
        QStringList out;
        for (const recording::CameraSpan &s : spans)
            out << QStringLiteral("%1-%2 %3").arg(s.start).arg(s.end).arg(s.mode);
        return out;
    };
    QCOMPARE(describe(viewer.project().camera.spans),
             QStringList({"1000-2000 focus", "3000-6000 focus", "7500-11500 hidden"}));
    QCOMPARE(describe(viewer.project().iphone.spans),
             QStringList({"1000-2000 focus", "3000-7000 hidden", "7500-10500 focus"}));
}

// --- text banners --------------------------------------------------------------------

void SessionViewerInsertTest::banners_data()
{
    QTest::addColumn<double>("clip");
    QTest::addColumn<double>("playhead");
    QTest::addColumn<double>("start"); // -1: refused
    QTest::addColumn<double>("end");
    QTest::addColumn<double>("seekTo");

    // After the insert the playhead moves half a second into the banner, here from 2.0 to 2.5 s.
    QTest::newRow("three seconds") << 10.0 << 2.0 << 2.0 << 5.0 << 2.5;
    QTest::newRow("shortened by the end") << 10.0 << 8.5 << 8.5 << 10.0 << 9.0;
    // A banner has to last at least one second. With 0.4 s left, its start moves back from 9.6 to
    // 9.0 s; a zoom at the same place would be refused instead.
    QTest::newRow("0.4 s before the end: one second ending there") << 10.0 << 9.6 << 9.0 << 10.0 << 9.5;
    QTest::newRow("at the end") << 10.0 << 10.0 << 9.0 << 10.0 << 9.5;
    // 0.8 s cannot hold a one-second banner even when the start moves back to 0, so this is
    // refused. The zeros for end and seekTo are not read in that case.
    QTest::newRow("clip under a second") << 0.8 << 0.2 << -1.0 << 0.0 << 0.0;
}

void SessionViewerInsertTest::banners()
{
    QFETCH(double, clip);
    QFETCH(double, playhead);
    QFETCH(double, start);
    QFETCH(double, end);
    QFETCH(double, seekTo);

    SessionViewer viewer;
    open(viewer, take("banner", clip));
    stage::StageControlPanel *panel = viewer.inspector();
    makeAiUndo(viewer);
    // Counted after makeAiUndo, which may itself add a caption; the new banner has to be one more
    // than this.
    const qsizetype before = viewer.project().captions.size();
    viewer.seekTo(playhead);
    QSignalSpy features(&viewer, &SessionViewer::featureUsed);
    viewer.onAddTextBanner();

    const QList<recording::CaptionItem> &captions = viewer.project().captions;
    if (start < 0) {
        QCOMPARE(captions.size(), before);
        QCOMPARE(statusText(panel), QStringLiteral("The clip is too short for a banner."));
        QVERIFY(viewer.isAiUndoAvailable());
        QCOMPARE(features.count(), 0);
        return;
    }
    QCOMPARE(captions.size(), before + 1);
    const int index = int(captions.size()) - 1;
    const recording::CaptionItem &c = captions.at(index);
    // Banners store their times as seconds in doubles, so they are compared with a small
    // tolerance; zooms, blurs, marks and moments use whole milliseconds and are compared exactly.
    QVERIFY2(std::abs(c.tStart - start) < 1e-9, qPrintable(QString::number(c.tStart)));
    QVERIFY2(std::abs(c.tEnd - end) < 1e-9, qPrintable(QString::number(c.tEnd)));
    QCOMPARE(c.text, QStringLiteral("Your text"));
    QCOMPARE(c.position, QStringLiteral("bottom"));
    QCOMPARE(c.scale, 1.0);
    QCOMPARE(c.cx, -1.0);
    QCOMPARE(c.cy, -1.0);
    QVERIFY(c.font.isEmpty());
    // Captions have to be switched on as well when a banner is added.
    QVERIFY(viewer.project().captionsEnabled);
    QVERIFY(!viewer.isAiUndoAvailable());
    QCOMPARE(features.count(), 1);
    QCOMPARE(features.at(0).at(0).toString(), QStringLiteral("text_overlay"));
    QVERIFY(std::abs(viewer.playbackPosition() - seekTo) < 1e-9);
    QCOMPARE(viewer.timeline()->selection(), qMakePair(int(EditObjectKind::TextBanner), index));

    // The inspector's text field holds the banner's text, ready to be typed
    // over, and what is typed reaches the project.
    QCOMPARE(panel->selectionKind(), 4);
    QCOMPARE(panel->selectionIndex(), index);
    auto *edit = named<QLineEdit>(panel, "Banner text");
    QVERIFY(edit);
    QCOMPARE(edit->text(), QStringLiteral("Your text"));
    // The whole placeholder is selected, so the first key typed replaces it. Without that the text
    // would end up as a mix of "Your text" and "Launch day".
    QCOMPARE(edit->selectedText(), QStringLiteral("Your text"));
    QTest::keyClicks(edit, QStringLiteral("Launch day"));
    // Typed text reaches the project with a delay; flushing hands it over now, so the test does
    // not have to wait for the timer.
    panel->flushPendingEdits();
    QCOMPARE(viewer.project().captions.at(index).text, QStringLiteral("Launch day"));
}

void SessionViewerInsertTest::bannerTakesTheInspectorsStyle()
{
    SessionViewer viewer;
    open(viewer, take("styled", 10));
    stage::StageControlPanel *panel = viewer.inspector();
    auto *top = named<QPushButton>(panel, "Default banner position: Top");
    auto *serif = named<QPushButton>(panel, "Default caption font: Serif");
    QVERIFY(top && serif);
    top->click();
    serif->click();
    // Confirms that the clicks changed the inspector's defaults before the banner is made, so a
    // failure further down points at the insert and not at the buttons.
    QCOMPARE(panel->defaultCaptionPosition(), QStringLiteral("top"));
    QCOMPARE(panel->defaultCaptionFont(), QStringLiteral("serif"));

    viewer.seekTo(1.0);
    viewer.onAddTextBanner();
    QCOMPARE(viewer.project().captions.size(), 1);
    // The position and font come from those defaults at the moment of the insert; with untouched
    // defaults, banners() expects "bottom" and an empty font.
    QCOMPARE(viewer.project().captions.at(0).position, QStringLiteral("top"));
    QCOMPARE(viewer.project().captions.at(0).font, QStringLiteral("serif"));
}

// --- the insert menu ----------------------------------------------------------------------

void SessionViewerInsertTest::menuLayout()
{
    SessionViewer viewer;
    open(viewer, take("layout", 10));
    // The caller owns the menu that buildInsertMenu returns. It is declared after the viewer and
    // so destroyed before it.
    const std::unique_ptr<QMenu> menu(viewer.buildInsertMenu(2.0));
    // Qt menus do not show the tooltips of their actions unless this is switched on, and the
    // tooltips are where a disabled entry gives its reason.
    QVERIFY(menu->toolTipsVisible());
    // The whole style sheet is compared as one string, so even the runs of spaces inside it have
    // to match.
    QCOMPARE(menu->styleSheet(),
             QStringLiteral("QMenu { background-color: #1D1F27; border: 1px solid #2B2D34;   border-radius: 12px; "
                            "padding: 6px; min-width: 190px; }QMenu::item { color: #F4F5F8; padding: 8px 28px 8px "
                            "12px;   border-radius: 10px; font-size: 13px; }QMenu::item:selected { background-color: "
                            "rgba(124,108,245,0.18); color: #F4F5F8; }QMenu::item:disabled { color: #9A9EA8; "
                            "}QMenu::separator { height: 1px; background: #2B2D34; margin: 2px 6px; }"));

    // A disabled header row, one separator, then the eight entries.
    const QList<QAction *> all = menu->actions();
    QCOMPARE(all.size(), 10);
    auto *header = qobject_cast<QWidgetAction *>(all.at(0));
    QVERIFY(header);
    // The header is disabled so that it cannot be chosen like an entry.
    QVERIFY(!header->isEnabled());
    auto *label = qobject_cast<QLabel *>(header->defaultWidget());
    QVERIFY(label);
    QCOMPARE(label->text(), QStringLiteral("INSERT AT 0:02.0"));
    QVERIFY(label->styleSheet().contains("color: #9A9EA8"));
    QVERIFY(label->styleSheet().contains("font-size: 11px"));
    QVERIFY(all.at(1)->isSeparator());
    const QList<QAction *> items = entries(menu.get());
    QStringList texts;
    for (QAction *a : items)
        texts << a->text();
    QCOMPARE(texts, kEntryTexts);
    for (int i = 0; i < items.size(); ++i) {
        QVERIFY2(QFile::exists(":/icons/stage/" + kEntryIcons.at(i) + ".svg"), qPrintable(kEntryIcons.at(i)));
        QVERIFY2(!items.at(i)->icon().isNull(), qPrintable(texts.at(i)));
        // An icon made from a path need not be null when its file cannot be drawn. Asking for a 16
        // by 16 pixmap shows that the picture really renders.
        QVERIFY2(!items.at(i)->icon().pixmap(16, 16).isNull(), qPrintable(texts.at(i)));
    }

    // The header reads minutes, seconds and tenths of the time it was asked for.
    const std::unique_ptr<QMenu> later(viewer.buildInsertMenu(75.36));
    // 75.36 s is 1 minute and 15.36 s. The tenths are cut, not rounded, so it reads 1:15.3 and not
    // 1:15.4.
    QCOMPARE(qobject_cast<QLabel *>(qobject_cast<QWidgetAction *>(later->actions().at(0))->defaultWidget())->text(),
             QStringLiteral("INSERT AT 1:15.3"));
}

void SessionViewerInsertTest::menuEnabling_data()
{
    // When false, the take is made without a project and the row's "edit" has no effect on it.
    QTest::addColumn<bool>("asProject");
    QTest::addColumn<ProjectEdit>("edit");
    QTest::addColumn<double>("t");
    // The letters follow kEntryTexts: 3 and 4 are the camera entries, 6 and 7 the iPhone entries.
    // "yynnynny" therefore means that neither a camera nor an iPhone is available.
    QTest::addColumn<QString>("enabled"); // one letter per entry: y / n
    QTest::addColumn<QString>("cameraTip");
    QTest::addColumn<QString>("iphoneTip");

    // Written with the type ProjectEdit and not auto, since Qt Test checks that each value
    // streamed into a row has its column's type; the lambdas in the rows are wrapped for the same
    // reason.
    const ProjectEdit none = [](recording::SmartProject &) {};
    QTest::newRow("plain take") << false << none << 2.0 << "yynnynny" << "No camera in this recording."
                                << "No iPhone in this recording.";
    QTest::newRow("camera and iPhone free") << true << none << 2.0 << "yyyyyyyy" << QString() << QString();
    QTest::newRow("camera switched off")
        << true << ProjectEdit([](recording::SmartProject &p) { p.camera.enabled = false; }) << 2.0 << "yynnyyyy"
        << "The camera is switched off in the Camera card." << QString();
    // 13.0 s falls between 12.2 and 15 s. Only the camera entries are disabled; the iPhone has no
    // such gap.
    QTest::newRow("between the webcam files") << true << none << 13.0 << "yynnyyyy"
                                              << "The camera is off at the playhead." << QString();
    QTest::newRow("inside a camera moment")
        << true << ProjectEdit([](recording::SmartProject &p) { p.camera.spans = {moment(1000, 4000)}; }) << 2.0
        << "yynnyyyy" << "Already inside a camera moment." << QString();
    // Again 13.0 s, but without segments nothing says that the camera is off there, so the entries
    // stay enabled.
    QTest::newRow("one webcam file, no segments")
        << true << ProjectEdit([](recording::SmartProject &p) { p.camera.segments.clear(); }) << 13.0 << "yyyyyyyy"
        << QString() << QString();
    QTest::newRow("inside an iPhone moment")
        << true << ProjectEdit([](recording::SmartProject &p) { p.iphone.spans = {moment(1000, 4000)}; }) << 2.0
        << "yyyyynny" << QString() << "Already inside an iPhone moment.";
    // The layer is switched on but has no file, which is treated like having no iPhone at all.
    QTest::newRow("iPhone layer without a file")
        << true << ProjectEdit([](recording::SmartProject &p) { p.iphone.path.clear(); }) << 2.0 << "yyyyynny"
        << QString() << "No iPhone in this recording.";
}

void SessionViewerInsertTest::menuEnabling()
{
    QFETCH(bool, asProject);
    QFETCH(ProjectEdit, edit);
    QFETCH(double, t);
    QFETCH(QString, enabled);
    QFETCH(QString, cameraTip);
    QFETCH(QString, iphoneTip);

    recording::SmartProject p = cameraAndPhoneProject();
    edit(p);
    SessionViewer viewer;
    open(viewer, take("menu", 20, asProject ? &p : nullptr));
    const std::unique_ptr<QMenu> menu(viewer.buildInsertMenu(t));
    const QList<QAction *> items = entries(menu.get());
    QCOMPARE(items.size(), 8);
    QString got;
    for (QAction *a : items)
        got += a->isEnabled() ? 'y' : 'n';
    QCOMPARE(got, enabled);
    // Enabled entries carry no tooltip of their own.
    const auto tip = [](QAction *a) { return a->toolTip() == a->text() ? QString() : a->toolTip(); };
    // QAction falls back to its text when no tooltip was set, which tip() turns into an empty
    // string. Entries 2 and 3 share the camera's reason, 5 and 6 the iPhone's.
    QCOMPARE(tip(items.at(2)), cameraTip);
    QCOMPARE(tip(items.at(3)), cameraTip);
    QCOMPARE(tip(items.at(5)), iphoneTip);
    QCOMPARE(tip(items.at(6)), iphoneTip);
    QCOMPARE(tip(items.at(0)), QString());
}

void SessionViewerInsertTest::menuEntriesAct()
{
    recording::SmartProject p = cameraAndPhoneProject();
    SessionViewer viewer;
    open(viewer, take("act", 20, &p));

    // Zoom and blur take the menu's time; the others the playhead.
    viewer.seekTo(1.0);
    // The menu is built for 3.0 s while the playhead stands at 1.0 s, so the start of each new
    // object tells which of the two times its entry used.
    std::unique_ptr<QMenu> menu(viewer.buildInsertMenu(3.0));
    entry(menu.get(), "Zoom here")->trigger();
    entry(menu.get(), "Blur a region")->trigger();
    entry(menu.get(), "Feature the camera")->trigger();
    // Comes last because adding a banner moves the playhead, here to 1.5 s; a camera moment added
    // after it would no longer start at 1000.
    entry(menu.get(), "Text banner here")->trigger();
    QCOMPARE(viewer.project().zoom.segments.size(), 1);
    QCOMPARE(viewer.project().zoom.segments.at(0).startMs, 3000);
    QCOMPARE(viewer.project().blurs.size(), 1);
    QCOMPARE(viewer.project().blurs.at(0).startMs, 3000);
    QCOMPARE(viewer.project().camera.spans.size(), 1);
    QCOMPARE(viewer.project().camera.spans.at(0).start, 1000);
    QCOMPARE(viewer.project().camera.spans.at(0).mode, QStringLiteral("focus"));
    QCOMPARE(viewer.project().captions.size(), 1);
    QCOMPARE(viewer.project().captions.at(0).tStart, 1.0);

    viewer.seekTo(6.0);
    // At 6.0 s the playhead is past the camera moment from 1 to 4 s, so the camera entries apply
    // again. reset() deletes the first menu once the new one has been built.
    menu.reset(viewer.buildInsertMenu(6.0));
    entry(menu.get(), "Camera off from here")->trigger();
    entry(menu.get(), "iPhone off from here")->trigger();
    QCOMPARE(viewer.project().camera.spans.size(), 2);
    QCOMPARE(viewer.project().camera.spans.at(1).start, 6000);
    // Switching the camera off lasts 4 s, from 6000 to 10000.
    QCOMPARE(viewer.project().camera.spans.at(1).end, 10000);
    QCOMPARE(viewer.project().camera.spans.at(1).mode, QStringLiteral("hidden"));
    QCOMPARE(viewer.project().iphone.spans.size(), 1);
    QCOMPARE(viewer.project().iphone.spans.at(0).mode, QStringLiteral("hidden"));
}

void SessionViewerInsertTest::menuEntryGoneStaleDoesNothing()
{
    recording::SmartProject p = cameraAndPhoneProject();
    SessionViewer viewer;
    open(viewer, take("stale", 20, &p));
    const QString other = take("other", 10);

    // The camera moment is taken while the menu is open: its entry no longer applies.
    viewer.seekTo(2.0);
    std::unique_ptr<QMenu> menu(viewer.buildInsertMenu(2.0));
    // An entry is enabled or disabled when the menu is built and keeps that state afterwards, so
    // trigger() still runs it later. The handler has to check the viewer again at that moment.
    QVERIFY(entry(menu.get(), "Camera off from here")->isEnabled());
    // Covers the playhead at 2.0 s, so both camera entries below have become out of date.
    QVERIFY(viewer.createCameraSpan("focus", 1.0, 4.0));
    entry(menu.get(), "Camera off from here")->trigger();
    entry(menu.get(), "Feature the camera")->trigger();
    QCOMPARE(viewer.project().camera.spans.size(), 1);
    QCOMPARE(viewer.project().camera.spans.at(0).mode, QStringLiteral("focus"));

    // The camera switched off in its card while the menu was open.
    viewer.seekTo(6.0);
    menu.reset(viewer.buildInsertMenu(6.0));
    QVERIFY(entry(menu.get(), "Feature the camera")->isEnabled());
    // Changes the inspector's own project and then emits changed(), the signal through which the
    // viewer takes over edits made in the inspector.
    recording::SmartProject off = viewer.inspector()->smartProject();
    off.camera.enabled = false;
    viewer.inspector()->setSmartProject(off);
    emit viewer.inspector()->changed();
    QVERIFY(!viewer.project().camera.enabled);
    entry(menu.get(), "Feature the camera")->trigger();
    entry(menu.get(), "Camera off from here")->trigger();
    // Still only the moment created directly above; neither entry added one while the camera was
    // off.
    QCOMPARE(viewer.project().camera.spans.size(), 1);

    // Another take opened while the menu was open: nothing lands in it.
    menu.reset(viewer.buildInsertMenu(2.0));
    viewer.loadSession(other);
    QVERIFY(viewer.isCompositeMounted());
    // These entries were made for the take that was open before. They must recognise that another
    // one is loaded now, since a time chosen in the old clip means nothing in the new one.
    for (QAction *a : entries(menu.get()))
        a->trigger();
    QVERIFY(viewer.project().zoom.segments.isEmpty());
    QVERIFY(viewer.project().blurs.isEmpty());
    QVERIFY(viewer.project().captions.isEmpty());
    QVERIFY(viewer.project().camera.spans.isEmpty());
    // The other take is a plain folder, and a first insert would have turned it into a project by
    // writing this file.
    QVERIFY(!QFile::exists(other + "/project.json"));

    // And after the take was closed.
    menu.reset(viewer.buildInsertMenu(2.0));
    // With no take loaded there is no clip to clamp to, so the entry must do nothing.
    viewer.unloadSession();
    entry(menu.get(), "Zoom here")->trigger();
    QVERIFY(viewer.project().zoom.segments.isEmpty());
}

void SessionViewerInsertTest::menuOpensFromTheBars()
{
    SessionViewer viewer;
    open(viewer, take("bars", 10));
    viewer.seekTo(2.0);
    QSignalSpy features(&viewer, &SessionViewer::featureUsed);

    {
        // Has to exist before the emit, which does not return until the menu is closed. The braces
        // stop its timer before the next part starts a closer of its own.
        MenuCloser closer;
        emit viewer.timeline()->insertAtPlayheadRequested(2.0, QPoint(40, 40));
        QCOMPARE(closer.seen, 1);
        QCOMPARE(closer.header, QStringLiteral("INSERT AT 0:02.0"));
    }
    // Opening the menu is counted once as a feature, even though nothing was chosen from it.
    QCOMPARE(features.count(), 1);
    QCOMPARE(features.at(0).at(0).toString(), QStringLiteral("insert_at_playhead"));

    viewer.seekTo(4.5);
    {
        MenuCloser closer;
        // The button's signal carries no time, so the viewer takes the playhead: 4.5 s after the
        // seek above.
        emit viewer.transport()->insertClicked();
        QCOMPARE(closer.seen, 1);
        QCOMPARE(closer.header, QStringLiteral("INSERT AT 0:04.5"));
    }
    {
        MenuCloser closer;
        QKeyEvent plus(QEvent::KeyPress, Qt::Key_Plus, Qt::ShiftModifier, QStringLiteral("+"));
        // sendEvent delivers the key to the viewer at once and returns after the menu has closed,
        // so the closer can be read on the next line.
        QApplication::sendEvent(&viewer, &plus);
        QCOMPARE(closer.seen, 1);
        QCOMPARE(closer.header, QStringLiteral("INSERT AT 0:04.5"));
    }
    QCOMPARE(features.count(), 3);

    // A time that is not a number opens nothing.
    emit viewer.timeline()->insertAtPlayheadRequested(kNaN, QPoint(40, 40));
    // Still 3, so the request was dropped. No MenuCloser is running for it: a menu that did open
    // would wait in its loop with nothing to close it.
    QCOMPARE(features.count(), 3);
}

// --- the inspector's moment chips ------------------------------------------------------

void SessionViewerInsertTest::momentRequests_data()
{
    // The number says which part of the inspector the chip belongs to; the row names tell which
    // one each number stands for. The same word can act in one context and do nothing in another.
    QTest::addColumn<int>("context");
    QTest::addColumn<QString>("what");
    QTest::addColumn<QString>("added"); // "zoom", "blur", "text", "camera focus", …; empty: nothing

    QTest::newRow("video zoom") << 1 << "zoom" << "zoom";
    QTest::newRow("video blur") << 1 << "blur" << "blur";
    QTest::newRow("video text") << 1 << "text" << "text";
    QTest::newRow("zooms zoom") << 5 << "zoom" << "zoom";
    QTest::newRow("blurs blur") << 6 << "blur" << "blur";
    QTest::newRow("text text") << 7 << "text" << "text";
    // Context 1 accepts the three words above and ignores others.
    QTest::newRow("video, unknown word") << 1 << "sparkle" << QString();
    QTest::newRow("camera focus") << 3 << "focus" << "camera focus";
    QTest::newRow("camera hidden") << 3 << "hidden" << "camera hidden";
    // In the camera context only "focus" features the camera; another word falls through to hiding
    // it, where the video context would ignore it.
    QTest::newRow("camera, any other word hides") << 3 << "whatever" << "camera hidden";
    QTest::newRow("iphone focus") << 4 << "focus" << "iphone focus";
    QTest::newRow("iphone hidden") << 4 << "hidden" << "iphone hidden";
    // Contexts 2, 8 and 9 add nothing, even for words such as "zoom" and "blur" that work
    // elsewhere.
    QTest::newRow("background") << 2 << "zoom" << QString();
    QTest::newRow("annotate") << 9 << "zoom" << QString();
    QTest::newRow("sound") << 8 << "blur" << QString();
}

void SessionViewerInsertTest::momentRequests()
{
    QFETCH(int, context);
    QFETCH(QString, what);
    QFETCH(QString, added);

    recording::SmartProject p = cameraAndPhoneProject();
    SessionViewer viewer;
    open(viewer, take("chips", 20, &p));
    viewer.seekTo(2.0);
    emit viewer.inspector()->momentRequested(context, what);

    const recording::SmartProject &after = viewer.project();
    // Collects the objects of every lane a chip could fill, so one added to the wrong lane or
    // added twice shows up in the comparison.
    QStringList got;
    for (const recording::ZoomSegment &z : after.zoom.segments)
        got << QStringLiteral("zoom@%1").arg(z.startMs);
    for (const recording::BlurItem &b : after.blurs)
        got << QStringLiteral("blur@%1").arg(b.startMs);
    // Captions hold seconds, so they are converted to whole milliseconds to be written like the
    // other kinds.
    for (const recording::CaptionItem &c : after.captions)
        got << QStringLiteral("text@%1").arg(std::llround(c.tStart * 1000));
    for (const recording::CameraSpan &s : after.camera.spans)
        got << QStringLiteral("camera %1@%2").arg(s.mode).arg(s.start);
    for (const recording::CameraSpan &s : after.iphone.spans)
        got << QStringLiteral("iphone %1@%2").arg(s.mode).arg(s.start);
    // Whatever is added has to start at the playhead, 2.0 s, hence "@2000" for each kind.
    QCOMPARE(got, added.isEmpty() ? QStringList() : QStringList{added + "@2000"});
}

void SessionViewerInsertTest::momentRequestKeepsTypedText()
{
    recording::SmartProject p;
    recording::CaptionItem hello;
    hello.text = "Hello";
    hello.tStart = 0.1;
    hello.tEnd = 1.5;
    p.captions = {hello};
    SessionViewer viewer;
    open(viewer, take("typed", 10, &p));
    stage::StageControlPanel *panel = viewer.inspector();
    panel->setSelection(4, 0);
    auto *edit = named<QLineEdit>(panel, "Banner text");
    QVERIFY(edit);
    // Selects the old "Hello" so that the typed keys replace it instead of being added to it.
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("Typed here"));

    // The chip is pressed before the banner's own timer ran.
    viewer.seekTo(3.0);
    // The viewer has to collect the text still waiting in the inspector before it adds the zoom
    // and hands the project back. In the other order the refresh would put "Hello" back over what
    // was typed.
    emit panel->momentRequested(5, QStringLiteral("zoom"));
    QCOMPARE(viewer.project().captions.at(0).text, QStringLiteral("Typed here"));
    QCOMPARE(viewer.project().zoom.segments.size(), 1);
    // The inspector knows the zoom: its next change keeps it.
    QCOMPARE(panel->smartProject().zoom.segments.size(), 1);
    emit panel->changed();
    QCOMPARE(viewer.project().zoom.segments.size(), 1);
    QCOMPARE(viewer.project().captions.at(0).text, QStringLiteral("Typed here"));
}

// --- the timeline's carve gestures --------------------------------------------------

void SessionViewerInsertTest::carvedStretchesBecomeHiddenMoments()
{
    recording::SmartProject p = cameraAndPhoneProject();
    SessionViewer viewer;
    open(viewer, take("carve", 20, &p));
    emit viewer.timeline()->cameraOffCarved(3.0, 6.25);
    emit viewer.timeline()->iphoneOffCarved(4.0, 5.0);
    // A carve that starts where no webcam file records is refused.
    emit viewer.timeline()->cameraOffCarved(13.0, 14.0);
    // Two camera carves were sent but only the first is stored. It keeps the exact stretch that
    // was drawn, 3.0 to 6.25 s, and not one of the fixed lengths used at the playhead.
    QCOMPARE(viewer.project().camera.spans.size(), 1);
    QCOMPARE(viewer.project().camera.spans.at(0).start, 3000);
    QCOMPARE(viewer.project().camera.spans.at(0).end, 6250);
    QCOMPARE(viewer.project().camera.spans.at(0).mode, QStringLiteral("hidden"));
    QCOMPARE(viewer.project().iphone.spans.size(), 1);
    QCOMPARE(viewer.project().iphone.spans.at(0).start, 4000);
    QCOMPARE(viewer.project().iphone.spans.at(0).end, 5000);
    QCOMPARE(viewer.project().iphone.spans.at(0).mode, QStringLiteral("hidden"));
    // The refused carve was sent last, so its reason is the message still showing.
    QCOMPARE(statusText(viewer.inspector()), kCameraOffHere);
}

// --- what reaches the disk ----------------------------------------------------------------

void SessionViewerInsertTest::projectJsonWritten()
{
    // A plain take becomes a project with its first insert.
    const QString dir = take("written", 20);
    QVERIFY(!dir.isEmpty());
    SessionViewer viewer;
    open(viewer, dir);
    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);
    // Each kind has a list of its own, so the first zoom, blur and mark all get index 0.
    QCOMPARE(viewer.insertZoomAtPlayhead(2.0), 0);
    QCOMPARE(viewer.insertBlurAtPlayhead(4.0), 0);
    QCOMPARE(viewer.insertMarkAtPlayhead(6.0), 0);
    // The insert menu disables its camera entries for a take like this, but createCameraSpan
    // itself accepts the moment.
    QVERIFY(viewer.createCameraSpan("focus", 8.0, 11.0)); // a take without a webcam: no file check
    QVERIFY(viewer.createIphoneSpan("hidden", 9.0, 13.0));
    viewer.seekTo(12.0);
    viewer.onAddTextBanner();
    // The first insert was written at once (the take became a project);
    // the others follow in one write.
    QTRY_VERIFY_WITH_TIMEOUT(saved.count() >= 2, 20000);
    // The signal's first argument tells whether the write succeeded; the last one matters, as it
    // covers all the inserts.
    QVERIFY(saved.last().at(0).toBool());

    // Reading the file with Python checks it with a JSON parser other than the one in Qt.
    const QJsonObject json = readJsonByPython(dir + "/project.json");
    QVERIFY(!json.isEmpty());
    const QJsonObject zoom = json.value("zoom").toObject().value("segments").toArray().at(0).toObject();
    QCOMPARE(zoom.value("startMs").toInteger(), 2000);
    QCOMPARE(zoom.value("endMs").toInteger(), 5000);
    QCOMPARE(zoom.value("cx").toDouble(), 0.5);
    QCOMPARE(zoom.value("cy").toDouble(), 0.5);
    // The take had no project, so 2.0 is the level a new project starts with.
    QCOMPARE(zoom.value("level").toDouble(), 2.0);
    QCOMPARE(zoom.value("easeInMs").toInteger(), 350);
    QCOMPARE(zoom.value("easeOutMs").toInteger(), 350);
    QCOMPARE(zoom.value("source").toString(), QStringLiteral("edit"));
    const QJsonObject blur = json.value("blurs").toArray().at(0).toObject();
    QCOMPARE(blur.value("startMs").toInteger(), 4000);
    QCOMPARE(blur.value("endMs").toInteger(), 7000);
    QCOMPARE(blur.value("x").toDouble(), 0.25);
    QCOMPARE(blur.value("w").toDouble(), 0.5);
    QCOMPARE(blur.value("strength").toDouble(), 0.8);
    QCOMPARE(blur.value("shape").toString(), QStringLiteral("rect"));
    const QJsonObject mark = json.value("annotations").toArray().at(0).toObject();
    QCOMPARE(mark.value("startMs").toInteger(), 6000);
    QCOMPARE(mark.value("endMs").toInteger(), 9000);
    const QJsonObject cam = json.value("camera").toObject().value("spans").toArray().at(0).toObject();
    QCOMPARE(cam.value("start").toInteger(), 8000);
    QCOMPARE(cam.value("end").toInteger(), 11000);
    QCOMPARE(cam.value("mode").toString(), QStringLiteral("focus"));
    QCOMPARE(cam.value("layout").toString(), QString());
    QCOMPARE(cam.value("easeMs").toInteger(), 300);
    const QJsonObject banner = json.value("captions").toArray().at(0).toObject();
    // Captions are stored in seconds, while the entries checked above are stored in milliseconds.
    QCOMPARE(banner.value("tStart").toDouble(), 12.0);
    QCOMPARE(banner.value("tEnd").toDouble(), 15.0);
    QCOMPARE(banner.value("text").toString(), QStringLiteral("Your text"));
    QCOMPARE(banner.value("position").toString(), QStringLiteral("bottom"));
    // take() wrote this session.json without a format; the first insert has to change it too, or
    // the folder would not be opened as a project next time.
    QCOMPARE(readJsonByPython(dir + "/session.json").value("format").toString(), QStringLiteral("project"));
}

void SessionViewerInsertTest::nonFiniteTimesAreIgnored()
{
    recording::SmartProject p = cameraAndPhoneProject();
    const QString dir = take("nan", 20, &p);
    SessionViewer viewer;
    open(viewer, dir);
    makeAiUndo(viewer);
    QSignalSpy features(&viewer, &SessionViewer::featureUsed);
    // Finite times outside the clip are clamped, as -3.0 and 22.0 are in the tables above. These
    // are refused instead, even where clamping would give a usable number, such as an infinite end
    // cut to the clip's end.
    for (const double bad : {kNaN, kInf, -kInf}) {
        QCOMPARE(viewer.insertZoomAtPlayhead(bad), -1);
        QCOMPARE(viewer.insertBlurAtPlayhead(bad), -1);
        QCOMPARE(viewer.insertMarkAtPlayhead(bad), -1);
        QVERIFY(!viewer.createCameraSpan("focus", bad, 3.0));
        // A good start does not rescue a bad end; both times have to be finite.
        QVERIFY(!viewer.createCameraSpan("focus", 1.0, bad));
        QVERIFY(!viewer.createIphoneSpan("hidden", bad, bad));
        // The carve signals return nothing, so their refusal shows only in the feature count below
        // and in the empty lists of the saved file.
        emit viewer.timeline()->cameraOffCarved(bad, 4.0);
        emit viewer.timeline()->iphoneOffCarved(1.0, bad);
    }
    // None of the refused calls counts as a use of a feature, and none of them ends the undo
    // offer.
    QCOMPARE(features.count(), 0);
    QVERIFY(viewer.isAiUndoAvailable());

    // The one good insert after them is all that is written.
    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);
    QCOMPARE(viewer.insertZoomAtPlayhead(1.0), 0);
    QTRY_VERIFY_WITH_TIMEOUT(saved.count() >= 1, 20000);
    const QJsonObject json = readJsonByPython(dir + "/project.json");
    // A single zoom proves that nothing from the loop was kept in memory and then saved along with
    // the good insert.
    QCOMPARE(json.value("zoom").toObject().value("segments").toArray().size(), 1);
    QCOMPARE(json.value("blurs").toArray().size(), 0);
    QCOMPARE(json.value("annotations").toArray().size(), 0);
    QCOMPARE(json.value("camera").toObject().value("spans").toArray().size(), 0);
    QCOMPARE(json.value("iphone").toObject().value("spans").toArray().size(), 0);
}

// Supplies main() for this test class. The class is declared in a .cpp file, so the code that moc
// generates for its slots has to be included below.
VELMARINTH_TEST_MAIN(SessionViewerInsertTest)
#include "tst_session_viewer_insert.moc"
