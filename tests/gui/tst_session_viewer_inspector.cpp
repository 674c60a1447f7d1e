// The session viewer and its inspector over real take folders: edits
// adopted into the take's project (features reported, one project.json
// write per burst, read back by Python), the look reset, the inspector
// showing each opened take's project, the command time-out, and text still
// being typed reaching the take, the view and the snapshot it was typed for.
#include "foundation/AppPaths.h"
#include "gui/SessionViewer.h"
#include "gui/TimelineBar.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/SmartComposite.h"
#include "stage/CompositorPreview.h"
#include "stage/DirectorDrawer.h"
#include "stage/StageControlPanel.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QSlider>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

using namespace velmarinth;
using velmarinth::test::readJsonByPython;
using velmarinth::test::writeJson;
using velmarinth::test::runProcess;

namespace {

// Searches all descendants of root, hidden ones too, and returns the first T whose accessible name
// is exactly this one, or nullptr. Two widgets of one type sharing a name would make the result
// depend on the order of the tree.
template <typename T> T *named(QWidget *root, const QString &accessibleName)
{
    for (T *w : root->findChildren<T *>())
        if (w->accessibleName() == accessibleName)
            return w;
    return nullptr;
}

// Matches part of a label's text, and counts hidden labels too. A check that a text is gone
// therefore passes only once the label is destroyed or its text replaced, not when it is merely
// hidden.
bool showsText(QWidget *root, const QString &text)
{
    for (QLabel *label : root->findChildren<QLabel *>())
        if (label->text().contains(text))
            return true;
    return false;
}

// Times are in seconds here, while zoom() below takes milliseconds: banner("Kept", 0.2, 1.0) runs
// from 200 ms to 1000 ms in zoom's units.
recording::CaptionItem banner(const QString &text, double start, double end)
{
    recording::CaptionItem c;
    c.text = text;
    c.tStart = start;
    c.tEnd = end;
    return c;
}

recording::ZoomSegment zoom(qint64 startMs, qint64 endMs, double level)
{
    recording::ZoomSegment z;
    z.startMs = startMs;
    z.endMs = endMs;
    z.level = level;
    return z;
}

} // namespace

using ProjectEdit = std::function<void(recording::SmartProject &)>;
// Lets a std::function travel through QtTest's data table, which stores each cell by its metatype.
// The alias above gives the type one name, so that addColumn and QFETCH agree on it.
Q_DECLARE_METATYPE(ProjectEdit)

class SessionViewerInspectorTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void wiringIsMadeOnce();
    void changesReportTheFeaturesTouched_data();
    void changesReportTheFeaturesTouched();
    void burstOfSliderMovesWritesOnce();
    void resetLookKeepsObjectsAndTracks_data();
    void resetLookKeepsObjectsAndTracks();
    void inspectorShowsEachOpenedTake();
    void commandTimeOut();
    void manualEditEndsTheCommandHistory();
    void bannerTypedBeforeSwitchLandsInFirstTake();
    void viewSwitchHandsOverTypedText();

private:
    // A 2 s take with picture and sound, made once and copied per test.
    QString plainTake(const QString &dir);
    // Writes the given project into a fresh take. Like plainTake(), it answers with the folder, or
    // with an empty string on failure, so callers check isEmpty() before loading.
    QString projectTake(const QString &dir, const recording::SmartProject &project);

    // Owns the folder holding the template recording and removes it with the test object, so m_mp4
    // stays valid for every test.
    QTemporaryDir m_templates;
    QString m_mp4;
};

// QtTest runs this before the first test and skips the tests if it fails, so a missing or failing
// ffmpeg shows up once here, with its output, instead of in each test.
void SessionViewerInspectorTest::initTestCase()
{
    QVERIFY(m_templates.isValid());
    m_mp4 = m_templates.filePath("take.mp4");
    QByteArray output;
    // Generated picture and tone, 25 frames a second for 2 s, so 50 frames. The "file:" prefix
    // keeps ffmpeg from reading a colon in the path as the end of a protocol name.
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=s=320x240:r=25:d=2", "-f", "lavfi", "-i", "sine=f=440:d=2", "-c:v",
                               "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                               "file:" + m_mp4},
                              &output, 120000);
    QVERIFY2(rc == 0, output.constData());
}

// The folder must not hold a recording yet: QFile::copy never overwrites, so a second call for the
// same folder returns an empty string.
QString SessionViewerInspectorTest::plainTake(const QString &dir)
{
    if (!QDir().mkpath(dir) || !QFile::copy(m_mp4, dir + "/recording.mp4"))
        return {};
    // No "format" or "project_path" here. That is what sets a plain take apart from the one
    // projectTake() makes, and the viewer opens it as a composite without a project file.
    writeJson(dir + "/session.json", {{"duration", 2.0}, {"start_time", "2024-05-01T09:30:00"}});
    return dir;
}

// Starts as a plain take, then gains a project.json and a session.json that points to it.
QString SessionViewerInspectorTest::projectTake(const QString &dir, const recording::SmartProject &project)
{
    if (plainTake(dir).isEmpty())
        return {};
    // Works on a copy, as the screen source has to name the file plainTake() just placed in the
    // folder, and the caller's project stays as it was.
    recording::SmartProject p = project;
    p.sources.screen = "recording.mp4";
    if (!recording::saveProject(dir, p))
        return {};
    // Replaces the session.json from plainTake(), and only after the project was saved, so the
    // session never names a project file that could not be written.
    writeJson(dir + "/session.json", {{"format", "project"}, {"project_path", "project.json"}, {"duration", 2.0}});
    return dir;
}

void SessionViewerInspectorTest::wiringIsMadeOnce()
{
    QTemporaryDir root;
    const QString dir = plainTake(root.filePath("take"));
    QVERIFY(!dir.isEmpty());
    SessionViewer viewer;
    viewer.show();
    viewer.loadSession(dir);
    QVERIFY(viewer.isCompositeMounted());
    stage::StageControlPanel *panel = viewer.inspector();
    // Asking again must give the same panel. A second one would leave the viewer and the test
    // holding different inspectors.
    QCOMPARE(viewer.inspector(), panel);
    // Guide code reaches the inspector through this interface. The cast is needed for comparing
    // pointers of the same type, since a base class may sit at another address within the object.
    QCOMPARE(viewer.controlPanel(), static_cast<GuideInspectorInterface *>(panel));
    QVERIFY(viewer.commandTimeoutTimer());
    QVERIFY(viewer.commandTimeoutTimer()->isSingleShot());
    // 45 s is the real waiting time; commandTimeOut() shortens it on this same timer.
    QCOMPARE(viewer.commandTimeoutTimer()->interval(), 45000);

    QSignalSpy features(&viewer, &SessionViewer::featureUsed);
    QSignalSpy reports(&viewer, &SessionViewer::aiReportRequested);
    QSignalSpy director(&viewer, &SessionViewer::directorOpenChanged);
    // Edits a copy and hands it back, then emits changed() by hand: this stands in for a user
    // moving a control, as the viewer acts on the signal.
    recording::SmartProject edited = panel->smartProject();
    edited.audio.mic.muted = true;
    panel->setSmartProject(edited);
    emit panel->changed();
    QCOMPARE(features.count(), 1); // one connection, one report

    emit panel->jumpRequested(1.0);
    QCOMPARE(viewer.playbackPosition(), 1.0);

    emit panel->aiReportRequested("edit_command");
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reports.at(0).at(0).toString(), QStringLiteral("edit_command"));

    // Drops the report of the mute above, so the counts below belong to the assistant alone.
    features.clear();
    panel->setDirectorOpen(true);
    QCOMPARE(features.count(), 1);
    QCOMPARE(features.at(0).at(0).toString(), QStringLiteral("director"));
    panel->setDirectorOpen(false);
    QCOMPARE(features.count(), 1); // closing is no use of the assistant
    // Both directions are announced here, unlike the feature report, which comes for opening only.
    QCOMPARE(director.count(), 2);
    QCOMPARE(director.at(0).at(0).toBool(), true);
    QCOMPARE(director.at(1).at(0).toBool(), false);
}

// Each row holds one edit and the features it must report, in order. The edits run on a project
// with a single zoom from 200 to 1200 ms at level 2.0, which is why segments[0] can be used
// without a check.
void SessionViewerInspectorTest::changesReportTheFeaturesTouched_data()
{
    using Edit = ProjectEdit;
    QTest::addColumn<Edit>("edit");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("system volume") << Edit([](auto &p) { p.audio.system.gain = 0.5; }) << QStringList{"audio_mix"};
    QTest::newRow("microphone muted") << Edit([](auto &p) { p.audio.mic.muted = true; })
                                      << QStringList{"audio_mix"};
    // Flipped rather than set, so the row is a real change whatever the stored value was.
    QTest::newRow("microphone noise reduction") << Edit([](auto &p) { p.audio.mic.denoise = !p.audio.mic.denoise; })
                                                << QStringList{"noise_reduction"};
    QTest::newRow("iPhone picture dragged") << Edit([](auto &p) {
        p.iphone.cx = 0.3;
        p.iphone.cy = 0.6;
    }) << QStringList{"iphone_layer"};
    QTest::newRow("iPhone frame") << Edit([](auto &p) { p.iphone.frame = true; }) << QStringList{"iphone_layer"};
    QTest::newRow("zoom level") << Edit([](auto &p) { p.zoom.segments[0].level = 3.0; }) << QStringList{"zoom"};
    // Moves the end from 1200 to 1800 ms and leaves the number of segments alone. Changing an
    // existing segment counts as use of zoom.
    QTest::newRow("zoom end") << Edit([](auto &p) { p.zoom.segments[0].endMs = 1800; }) << QStringList{"zoom"};
    // Going from one segment to two reports nothing, and neither does going to none in the next
    // row: only a change within an existing segment is reported from here.
    QTest::newRow("zoom added") << Edit([](auto &p) { p.zoom.segments.append(zoom(1500, 1900, 2.0)); })
                                << QStringList{};
    QTest::newRow("zoom removed") << Edit([](auto &p) { p.zoom.segments.clear(); }) << QStringList{};
    QTest::newRow("background only") << Edit([](auto &p) { p.background.padding = 0.2; }) << QStringList{};
    // The edits are made in nearly the reverse of the expected order, which shows that the order
    // of reports is fixed by the viewer and not by the edit. Two audio changes still give one
    // entry each, as muting is "audio_mix" and denoising is "noise_reduction".
    QTest::newRow("all at once, in order") << Edit([](auto &p) {
        p.zoom.segments[0].level = 4.0;
        p.iphone.enabled = true;
        p.audio.system.denoise = true;
        p.audio.system.muted = true;
    }) << QStringList{"audio_mix", "noise_reduction", "iphone_layer", "zoom"};
}

void SessionViewerInspectorTest::changesReportTheFeaturesTouched()
{
    QFETCH(ProjectEdit, edit);
    QFETCH(QStringList, expected);

    QTemporaryDir root;
    recording::SmartProject start;
    // The one segment that the rows change, remove or add to.
    start.zoom.segments = {zoom(200, 1200, 2.0)};
    const QString dir = projectTake(root.filePath("take"), start);
    QVERIFY(!dir.isEmpty());
    SessionViewer viewer;
    viewer.show();
    viewer.loadSession(dir);
    QVERIFY(viewer.isProjectMounted());
    stage::StageControlPanel *panel = viewer.inspector();
    QCOMPARE(panel->smartProject().zoom.segments.size(), 1);

    QSignalSpy features(&viewer, &SessionViewer::featureUsed);
    // The edit goes into a copy, so the viewer still has the old project to compare with when
    // changed() arrives.
    recording::SmartProject edited = panel->smartProject();
    edit(edited);
    panel->setSmartProject(edited);
    emit panel->changed();
    QStringList reported;
    // as_const keeps the range loop from detaching the spy's list, which a loop over a non-const
    // Qt container may do.
    for (const QList<QVariant> &args : std::as_const(features))
        reported << args.at(0).toString();
    // Compares the whole list, so a missing, extra, repeated or misplaced report fails the row.
    QCOMPARE(reported, expected);

    // The inspector's copy is the take's project now, in the preview too.
    QCOMPARE(viewer.project().zoom.segments.size(), edited.zoom.segments.size());
    QCOMPARE(viewer.project().audio.system.muted, edited.audio.system.muted);
    QCOMPARE(viewer.project().iphone.cx, edited.iphone.cx);
    QCOMPARE(viewer.project().background.padding, edited.background.padding);
    QVERIFY(viewer.compositor());
    // The preview holds a composite with its own view of the project. Checking it as well catches
    // an edit that reached the viewer but would not be drawn.
    const auto composite = viewer.compositor()->composite();
    QVERIFY(composite);
    QCOMPARE(composite->project().background.padding, edited.background.padding);
    QCOMPARE(composite->project().zoom.segments.size(), edited.zoom.segments.size());
}

void SessionViewerInspectorTest::burstOfSliderMovesWritesOnce()
{
    QTemporaryDir root;
    const QString dir = plainTake(root.filePath("take"));
    QVERIFY(!dir.isEmpty());
    SessionViewer viewer;
    viewer.show();
    viewer.loadSession(dir);
    QVERIFY(viewer.isCompositeMounted());
    stage::StageControlPanel *panel = viewer.inspector();
    auto *level = named<QSlider>(panel, "System level");
    QVERIFY(level);

    // The spies have to exist before the drag, because the first save happens during it.
    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);
    QSignalSpy features(&viewer, &SessionViewer::featureUsed);
    // The user drags the system volume through three positions.
    for (int value : {300, 350, 420})
        level->setValue(value);
    // Feature reports are not gathered like the writes: three different slider values give three
    // reports.
    QCOMPARE(features.count(), 3);
    // The first move made the plain take a project on disk at once.
    QCOMPARE(saved.count(), 1);
    QVERIFY(QFile::exists(dir + "/project.json"));
    // The gain is read from the viewer, so the test does not depend on how slider positions map to
    // gain. It only needs to differ from 1.0, the untouched level, for the comparisons below to
    // mean something.
    const double gain = viewer.project().audio.system.gain;
    QVERIFY(gain != 1.0);
    QCOMPARE(panel->smartProject().audio.system.gain, gain);

    // The rest of the burst is written once.
    QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 2, 15000);
    QVERIFY(saved.at(1).at(0).toBool());
    // Whatever comes after the burst's single write is not another write.
    QTest::qWait(600);
    QCOMPARE(saved.count(), 2);
    const QJsonObject project = readJsonByPython(dir + "/project.json");
    // Holds the gain of the last position, 420. If the later write were lost, the file would still
    // have the gain of the first position, 300.
    QCOMPARE(project.value("audio").toObject().value("system").toObject().value("gain").toDouble(), gain);
    // plainTake() wrote no "format", so this value shows that saving also turned the session into
    // a project session.
    QCOMPARE(readJsonByPython(dir + "/session.json").value("format").toString(), QStringLiteral("project"));
}

void SessionViewerInspectorTest::resetLookKeepsObjectsAndTracks_data()
{
    // Only the track's name goes into the project; no camera file is made. The name alone decides
    // whether the reset turns the camera on.
    QTest::addColumn<QString>("cameraTrack");
    QTest::addColumn<bool>("cameraAfter");
    QTest::newRow("with a webcam recording") << QStringLiteral("camera.mp4") << true;
    QTest::newRow("without one") << QString() << false;
}

// Gives nearly every look setting an unusual value, resets, and checks that the look returns to
// its defaults while banners, zooms, camera spans, recordings and trim stay.
void SessionViewerInspectorTest::resetLookKeepsObjectsAndTracks()
{
    QFETCH(QString, cameraTrack);
    QFETCH(bool, cameraAfter);

    QTemporaryDir root;
    recording::SmartProject styled;
    styled.smartCapture = true;
    styled.background.enabled = true;
    styled.background.padding = 0.3;
    styled.background.style = "gradient";
    styled.background.color = "#FF0000";
    styled.cursor.size = 2.5;
    styled.cursor.styleId = "arrow";
    // Off in both rows, so a camera that is on after the reset was switched on by the reset and
    // not just left alone.
    styled.camera.enabled = false;
    styled.camera.track = cameraTrack;
    styled.camera.size = 0.4;
    styled.camera.mirror = true;
    styled.camera.cx = 0.2;
    recording::CameraSpan span;
    span.start = 100;
    span.end = 900;
    span.mode = "focus";
    styled.camera.spans = {span};
    styled.iphone.enabled = true;
    styled.iphone.path = "iphone.mp4"; // a layer is stored only with its recording named
    styled.iphone.frame = true;
    styled.iphone.size = 0.3;
    styled.iphone.layout = "tl";
    styled.audio.system.gain = 0.4;
    styled.audio.system.denoise = true;
    styled.audio.mic.muted = true;
    styled.audio.mic.denoise = false;
    styled.zoom.autoZoom = false;
    styled.zoom.segments = {zoom(200, 1200, 3.0)};
    styled.captions = {banner("Kept", 0.2, 1.0)};
    const QString dir = projectTake(root.filePath("take"), styled);
    QVERIFY(!dir.isEmpty());

    SessionViewer viewer;
    viewer.show();
    viewer.loadSession(dir);
    QVERIFY(viewer.isProjectMounted());
    // The trim is set on the viewer and is not part of the styled project, so it needs its own
    // check after the reset.
    viewer.setTrimRange(0.5, 1.5, true);
    // The styled look arrived as stored.
    QCOMPARE(viewer.project().background.padding, 0.3);
    QCOMPARE(viewer.project().audio.mic.denoise, false);
    QCOMPARE(viewer.project().iphone.frame, true);
    QCOMPARE(viewer.project().camera.mirror, true);
    // Read after loading instead of assumed to be true, since iphone.mp4 is only named and never
    // created here. The reset must leave whatever the load made of it.
    const bool iphoneShown = viewer.project().iphone.enabled;
    stage::StageControlPanel *panel = viewer.inspector();
    QSignalSpy features(&viewer, &SessionViewer::featureUsed);
    QSignalSpy saved(&viewer, &SessionViewer::projectSaved);
    emit panel->resetRequested();
    // The reset changes audio and iPhone settings, which would be reported if the user had edited
    // them. A reset must not count as use of those features.
    QCOMPARE(features.count(), 0);

    const recording::SmartProject &p = viewer.project();
    QCOMPARE(p.background.enabled, false);
    QCOMPARE(p.background.padding, 0.05);
    QCOMPARE(p.background.style, QStringLiteral("solid"));
    QCOMPARE(p.background.color, QStringLiteral("#0B0B0F"));
    QCOMPARE(p.cursor.size, 1.4);
    QCOMPARE(p.cursor.styleId, QStringLiteral("glow"));
    // Unlike the other look settings this has no fixed default: true when a camera track is named,
    // false when it is empty.
    QCOMPARE(p.camera.enabled, cameraAfter);
    QCOMPARE(p.camera.size, 0.15);
    QCOMPARE(p.camera.mirror, false);
    QCOMPARE(p.camera.cx, -1.0);
    QCOMPARE(p.camera.track, cameraTrack);
    QCOMPARE(p.camera.spans.size(), 1);
    // Whether the iPhone layer is shown is kept, while its frame, size and layout go back to their
    // defaults.
    QCOMPARE(p.iphone.enabled, iphoneShown);
    QCOMPARE(p.iphone.frame, false);
    QCOMPARE(p.iphone.size, -1.0);
    QCOMPARE(p.iphone.layout, QString());
    QCOMPARE(p.iphone.path, QStringLiteral("iphone.mp4"));
    QCOMPARE(p.audio.system.gain, 1.0);
    QCOMPARE(p.audio.system.denoise, false);
    QCOMPARE(p.audio.mic.muted, false);
    QCOMPARE(p.audio.mic.denoise, true);
    // Automatic zoom is a setting and comes back on, but the segment made by hand keeps its level
    // of 3.0.
    QCOMPARE(p.zoom.autoZoom, true);
    QCOMPARE(p.zoom.segments.size(), 1);
    QCOMPARE(p.zoom.segments.at(0).level, 3.0);
    QCOMPARE(p.captions.size(), 1);
    QCOMPARE(viewer.trimIn(), 0.5);
    QCOMPARE(viewer.trimOut(), 1.5);
    // The inspector shows the reset look.
    QCOMPARE(panel->smartProject().background.padding, 0.05);
    QCOMPARE(panel->smartProject().audio.mic.denoise, true);
    // The control itself must have moved, not just the panel's copy of the project: padding 0.05
    // is position 250 on this slider.
    QCOMPARE(named<QSlider>(panel, "Background padding")->value(), 250);

    QTRY_COMPARE_WITH_TIMEOUT(saved.count(), 1, 15000);
    const QJsonObject json = readJsonByPython(dir + "/project.json");
    const QJsonObject audio = json.value("audio").toObject();
    QCOMPARE(audio.value("mic").toObject().value("denoise").toBool(), true);
    QCOMPARE(audio.value("system").toObject().value("denoise").toBool(), false);
    QCOMPARE(json.value("captions").toArray().size(), 1);
    // Read from disk, so the banner is known to have survived the save and not just the reset in
    // memory.
    QCOMPARE(json.value("captions").toArray().at(0).toObject().value("text").toString(), QStringLiteral("Kept"));
}

void SessionViewerInspectorTest::inspectorShowsEachOpenedTake()
{
    QTemporaryDir root;
    recording::SmartProject styled;
    styled.background.padding = 0.25;
    styled.captions = {banner("Hello", 0.1, 1.0)};
    const QString project = projectTake(root.filePath("project"), styled);
    const QString plain = plainTake(root.filePath("plain"));
    const QString snaps = root.filePath("snaps");
    QVERIFY(QDir().mkpath(snaps));
    // A session without any recording in its folder, which the viewer opens as snapshots only.
    writeJson(snaps + "/session.json", {{"duration", 3.0}});
    QVERIFY(!project.isEmpty() && !plain.isEmpty());

    SessionViewer viewer;
    viewer.show();
    // Fetched before any take is loaded and used to the end: the same panel has to follow each
    // switch.
    stage::StageControlPanel *panel = viewer.inspector();
    stage::DirectorDrawer *drawer = panel->directorDrawer();
    viewer.loadSession(project);
    QCOMPARE(panel->smartProject().background.padding, 0.25);
    QCOMPARE(panel->smartProject().captions.size(), 1);
    viewer.setTrimRange(0.5, 1.5, true);

    // The last take's trim, project and command history do not follow the
    // user into the next take.
    QVERIFY(drawer);
    // Put in directly, without running a command. The text has to be seen first, or its absence
    // after the switch would prove nothing.
    drawer->setHistory({{"zoom in at 0:01", "Added a zoom"}});
    QTRY_VERIFY_WITH_TIMEOUT(showsText(drawer, "zoom in at 0:01"), 10000);
    viewer.loadSession(plain);
    QVERIFY(viewer.isCompositeMounted());
    // -1.0 stands for no trim, so the 0.5 to 1.5 range set on the first take is gone.
    QCOMPARE(viewer.trimIn(), -1.0);
    QCOMPARE(viewer.trimOut(), -1.0);
    // Compared with a freshly built project rather than a number, so the test follows the default
    // if it changes.
    QCOMPARE(viewer.project().background.padding, recording::SmartProject().background.padding);
    QCOMPARE(panel->smartProject().background.padding, recording::SmartProject().background.padding);
    QVERIFY(panel->smartProject().captions.isEmpty());
    // A plain take has no project file, yet the project made for it already names its recording.
    QCOMPARE(panel->smartProject().sources.screen, QStringLiteral("recording.mp4"));
    QTRY_VERIFY_WITH_TIMEOUT(!showsText(drawer, "zoom in at 0:01"), 10000);

    // Back to the take with a banner, so the inspector has one to lose when the snapshot session
    // opens.
    viewer.loadSession(project);
    QCOMPARE(panel->smartProject().captions.size(), 1);
    viewer.loadSession(snaps);
    QVERIFY(viewer.isSnapshotOnly());
    QVERIFY(panel->smartProject().captions.isEmpty());
}

void SessionViewerInspectorTest::commandTimeOut()
{
    SessionViewer viewer;
    viewer.show();
    stage::StageControlPanel *panel = viewer.inspector();
    QSignalSpy telemetry(&viewer, &SessionViewer::telemetryEvent);

    // A time-out with nothing waiting says nothing.
    QTimer *timer = viewer.commandTimeoutTimer();
    // 10 ms instead of 45 s, and it stays for the rest of the test. startCommandWait() must start
    // the timer with this interval, or the 10 s waits below would run out first.
    timer->setInterval(10);
    timer->start();
    QTRY_VERIFY_WITH_TIMEOUT(!timer->isActive(), 10000);
    QCOMPARE(telemetry.count(), 0);
    QVERIFY(!showsText(panel, "Timed out"));

    viewer.startCommandWait();
    // No events are handled between the start and these checks, so even a 10 ms timer cannot have
    // fired yet.
    QVERIFY(viewer.isCommandPending());
    QVERIFY(timer->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isCommandPending(), 10000);
    QCOMPARE(telemetry.count(), 1);
    QCOMPARE(telemetry.at(0).at(0).toString(), QStringLiteral("ai_action_used"));
    const QVariantMap props = telemetry.at(0).at(1).toMap();
    // A time-out is reported as an edit command that failed and changed nothing, hence the delta
    // count of 0.
    QCOMPARE(props.value("action").toString(), QStringLiteral("edit_command"));
    QCOMPARE(props.value("outcome").toString(), QStringLiteral("error"));
    QCOMPARE(props.value("delta_count").toInt(), 0);
    QVERIFY(showsText(panel, QStringLiteral("Timed out — try again.")));

    // A second wait restarts the clock from its own start.
    viewer.startCommandWait();
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isCommandPending(), 10000);
    QCOMPARE(telemetry.count(), 2);
}

void SessionViewerInspectorTest::manualEditEndsTheCommandHistory()
{
    QTemporaryDir root;
    const QString dir = plainTake(root.filePath("take"));
    QVERIFY(!dir.isEmpty());
    SessionViewer viewer;
    viewer.show();
    viewer.loadSession(dir);
    stage::StageControlPanel *panel = viewer.inspector();
    stage::DirectorDrawer *drawer = panel->directorDrawer();
    QVERIFY(drawer);
    panel->setDirectorOpen(true);
    // Stands in for an earlier command. It must be visible before the edit, as the test is about
    // it disappearing.
    drawer->setHistory({{"blur the email at 0:01", "Added a blur"}});
    QTRY_VERIFY_WITH_TIMEOUT(showsText(drawer, "blur the email at 0:01"), 10000);

    recording::SmartProject edited = panel->smartProject();
    // Any edit by hand will do; this one has nothing to do with the command in the history.
    edited.cursor.size = 2.0;
    panel->setSmartProject(edited);
    emit panel->changed();
    QTRY_VERIFY_WITH_TIMEOUT(!showsText(drawer, "blur the email at 0:01"), 10000);
}

void SessionViewerInspectorTest::bannerTypedBeforeSwitchLandsInFirstTake()
{
    QTemporaryDir root;
    recording::SmartProject withBanner;
    withBanner.smartCapture = true;
    withBanner.captions = {banner("Hello", 0.1, 1.5)};
    const QString first = projectTake(root.filePath("first"), withBanner);
    const QString second = plainTake(root.filePath("second"));
    QVERIFY(!first.isEmpty() && !second.isEmpty());

    SessionViewer viewer;
    viewer.show();
    viewer.loadSession(first);
    stage::StageControlPanel *panel = viewer.inspector();
    // Selects the first banner, index 0, which fills the "Banner text" field. The check of "Hello"
    // below confirms that the right item is selected.
    panel->setSelection(4, 0);
    auto *edit = named<QLineEdit>(panel, "Banner text");
    QVERIFY(edit);
    QCOMPARE(edit->text(), QStringLiteral("Hello"));

    // Typed, and another take opened before the banner's own timer ran.
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("Typed here"));
    viewer.loadSession(second);
    QCOMPARE(viewer.sessionDir(), second);
    // Read at once, without waiting: loadSession() has to take over the typed text and write it to
    // the first folder before it returns.
    QJsonObject json = readJsonByPython(first + "/project.json");
    QCOMPARE(json.value("captions").toArray().at(0).toObject().value("text").toString(), QStringLiteral("Typed here"));
    // Nothing of the first take's text reaches the second take, later either.
    QTest::qWait(600);
    // The second take was never edited, so a project file in its folder could only come from the
    // first take's late text.
    QVERIFY(!QFile::exists(second + "/project.json"));
    QVERIFY(viewer.project().captions.isEmpty());

    // The same when the take is closed.
    viewer.loadSession(first);
    panel->setSelection(4, 0);
    // The field is the same widget as before the switches; selecting the banner fills it again
    // from the reloaded take, which also shows that the text was read back from disk.
    QCOMPARE(edit->text(), QStringLiteral("Typed here"));
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("Closed with it"));
    // Closing has the same duty as switching: the file is read right after this, with no wait for
    // a delayed save.
    viewer.unloadSession();
    json = readJsonByPython(first + "/project.json");
    QCOMPARE(json.value("captions").toArray().at(0).toObject().value("text").toString(),
             QStringLiteral("Closed with it"));
}

void SessionViewerInspectorTest::viewSwitchHandsOverTypedText()
{
    QTemporaryDir root;
    recording::SmartProject withBanner;
    withBanner.smartCapture = true;
    withBanner.captions = {banner("Hello", 0.1, 1.5)};
    const QString dir = projectTake(root.filePath("take"), withBanner);
    QVERIFY(!dir.isEmpty());
    SessionViewer viewer;
    viewer.show();
    viewer.loadSession(dir);
    stage::StageControlPanel *panel = viewer.inspector();

    // Video to Guide: the banner being typed is the take's at once.
    panel->setSelection(4, 0);
    auto *edit = named<QLineEdit>(panel, "Banner text");
    QVERIFY(edit);
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("Before Guide"));
    viewer.setShowEditor(true);
    // Checked without waiting, so the switch itself must hand over the text rather than leave it
    // to a timer. The file is checked at the end of the test.
    QCOMPARE(viewer.project().captions.at(0).text, QStringLiteral("Before Guide"));
    viewer.setControlPanelState(true);

    // Guide to Video: the write-up being typed goes out for its snapshot
    // before the view (and then the inspector) changes.
    GuideInspectorInterface *guide = viewer.controlPanel();
    guide->setGuideSnapshot("Login", "From the video", "0:01", "1 of 2");
    auto *writeUp = named<QPlainTextEdit>(panel, "Write-up");
    QVERIFY(writeUp);
    // Has to listen before the typing starts, so that a signal sent too early would be counted.
    QSignalSpy written(panel, &stage::StageControlPanel::guideWriteUpEdited);
    writeUp->setFocus();
    QTest::keyClicks(writeUp, QStringLiteral("Sign in first"));
    // Typing alone has sent nothing so far, which ties the single signal below to
    // setShowEditor(false).
    QCOMPARE(written.count(), 0);
    viewer.setShowEditor(false);
    QCOMPARE(written.count(), 1);
    QCOMPARE(written.at(0).at(0).toString(), QStringLiteral("Sign in first"));
    viewer.setControlPanelState(false);
    // The text already went out with the view change, so the inspector's own change must not send
    // it a second time.
    QCOMPARE(written.count(), 1);

    // Typed, then the snapshot left: the controller's flush comes first, so
    // the text is out before the card forgets it.
    viewer.setControlPanelState(true);
    guide->setGuideSnapshot("Login", "From the video", "0:01", "1 of 2");
    // Filling in the text from code is not an edit and must not emit; the count would otherwise
    // pass 2 below. The cursor has to end up behind the text, as " again" is expected at its end.
    guide->setGuideWriteUpText("Sign in first");
    QTest::keyClicks(writeUp, QStringLiteral(" again"));
    // Must come before the snapshot is cleared: the empty strings on the next line make the card
    // forget its snapshot and the text typed for it. The clearing itself sends nothing, so the
    // count stops at 2.
    guide->flushPendingEdits();
    guide->setGuideSnapshot(QString(), QString(), QString(), QString());
    QCOMPARE(written.count(), 2);
    QCOMPARE(written.at(1).at(0).toString(), QStringLiteral("Sign in first again"));

    // Everything typed reached the project file once the save ran.
    QTRY_VERIFY_WITH_TIMEOUT(readJsonByPython(dir + "/project.json")
                                     .value("captions")
                                     .toArray()
                                     .at(0)
                                     .toObject()
                                     .value("text")
                                     .toString()
                                 == QStringLiteral("Before Guide"),
                             15000);
}

// The test class with its Q_OBJECT lives in this .cpp, so the moc file has to be included here at
// the end, after the class is declared.
VELMARINTH_TEST_MAIN(SessionViewerInspectorTest)
#include "tst_session_viewer_inspector.moc"
