// The session viewer's exports, offscreen, over ffmpeg-made take folders:
// which route each take and trim goes (judged by the request it emits), the
// plain copy checked byte for byte with cmp, the end-of-export routing, the
// export bar's progress and Cancel, GIF notices, the selected object as a
// range, refused and unwritable targets, and real files made through a small
// stand-in for the controller (the composite exporter and the viewer's own
// GIF exporter), checked with ffprobe.
#include "foundation/AppPaths.h"
#include "foundation/ThreadHandOff.h"
#include "gui/SessionViewer.h"
#include "gui/ViewerDialogs.h"
#include "platform/filemanager/FileManager.h"
#include "recording/edit/ProjectFile.h"
#include "recording/export/SmartCompositeExporter.h"
#include "recording/export/VideoExporter.h"
#include "stage/ExportSheet.h"
#include "stage/StageControlPanel.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <memory>

#include <unistd.h>

using namespace velmarinth;
using velmarinth::test::runProcess;


namespace {

// Answers the save dialogs with a prepared path and remembers what was asked.
class AnsweringDialogs : public ViewerDialogs {
public:
    // Handed back unchanged by each save dialog. prepare() replaces the whole object, so a test
    // has to set this after calling prepare(), or the path is lost.
    QString answer;
    QStringList titles;
    QStringList proposed;
    QStringList filters;
    // The three lists grow together, one entry per dialog, before the answer is given. Comparing
    // one of them with a one-element list therefore proves both the text and that the user was
    // asked exactly once.
    QString saveFilePath(QWidget *, const QString &title, const QString &proposedPath, const QString &filter) override
    {
        titles << title;
        proposed << proposedPath;
        filters << filter;
        return answer;
    }
    // Declines without a record, so an action that needs confirming does not go ahead under these
    // tests.
    bool confirmDestructive(QWidget *, const QString &, const QString &, const QString &, const QString &) override
    {
        return false;
    }
};

// Stands in for the desktop's file manager: no window opens, success is reported, and the paths
// are kept so that a test can check which finished file was revealed.
class RecordingFileManager : public FileManager {
public:
    QStringList shown;
    bool showInFolder(const QString &filePath) override
    {
        shown << filePath;
        return true;
    }
};

// The controller's part of a viewer export, as small as it gets: the
// composite exporter for a composite request, else the ffmpeg exporter;
// progress and the end go back to the viewer; a cancel is reported as such.
class ControllerStandIn : public QObject {
public:
    explicit ControllerStandIn(SessionViewer *viewer) : m_viewer(viewer)
    {
        connect(&m_composite, &recording::SmartCompositeExporter::progress, this,
                [this](int p) { m_viewer->setExportProgress(p); });
        connect(&m_composite, &recording::SmartCompositeExporter::completed, this,
                [this](const QString &path) { m_viewer->notifyExportFinished(true, path, true); });
        connect(&m_composite, &recording::SmartCompositeExporter::failed, this,
                [this](const QString &why) { m_viewer->notifyExportFinished(false, why, true); });
        connect(&m_plain, &recording::VideoExporter::exportProgress, this,
                [this](int p) { m_viewer->setExportProgress(p); });
        connect(&m_plain, &recording::VideoExporter::exportComplete, this,
                [this](const QString &path) { m_viewer->notifyExportFinished(true, path, true); });
        connect(&m_plain, &recording::VideoExporter::exportError, this,
                [this](const QString &why) { m_viewer->notifyExportFinished(false, why, true); });
        m_plain.setFfmpegPath(AppPaths::ffmpegPath());
        // Runs inside the viewer's own call to export, so the count is already up when
        // exportVideo() or exportGif() returns. That is why tests compare it without waiting.
        viewer->connectExportProjectRequested(this, [this](const QString &input, const recording::EditSpec &spec) {
            ++requests;
            if (spec.smartComposite)
                m_composite.startExport(input, spec);
            else
                m_plain.startExport(input, spec);
        });
        viewer->connectExportCancelRequested(this, [this] {
            m_composite.cancel();
            m_plain.cancel();
            m_viewer->notifyExportFinished(false, QStringLiteral("cancelled"), true);
        });
    }
    int requests = 0;

private:
    // Not owned, and it must outlive this object.
    SessionViewer *m_viewer;
    recording::SmartCompositeExporter m_composite;
    recording::VideoExporter m_plain;
};

// True only if the file opened and at least one byte was written. Opening for writing truncates,
// so a second call on the same path replaces the earlier contents.
bool writeJson(const QString &path, const QJsonObject &object)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(object).toJson()) > 0;
}

// A file that cannot be opened gives an empty array, the same as an empty file.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// cmp exits with 0 only for identical files; a difference and a missing file both give another
// code and so false. The "--" keeps a path that starts with a dash from being read as an option.
bool sameBytes(const QString &a, const QString &b)
{
    return runProcess(QStringLiteral("cmp"), {QStringLiteral("--"), a, b}) == 0;
}

// ffprobe's view of a file's first video stream and its format.
QJsonObject probe(const QString &path)
{
    QByteArray out;
    // The ffprobe next to the configured ffmpeg is preferred, so that both come from the same
    // build: /opt/x/ffmpeg leads to /opt/x/ffprobe. If there is no such file, the bare name is
    // left to the search path.
    const QString ffprobe = QFileInfo(AppPaths::ffmpegPath()).absoluteDir().filePath(QStringLiteral("ffprobe"));
    const QString program = QFileInfo::exists(ffprobe) ? ffprobe : QStringLiteral("ffprobe");
    // -count_frames decodes the whole stream to fill nb_read_frames, which gives a real count even
    // where the container stores none. The "file:" prefix keeps a colon in the path from being
    // taken for a protocol.
    if (runProcess(program,
                   {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                    "stream=codec_name,width,height,r_frame_rate,avg_frame_rate,nb_read_frames:format=duration,format_name",
                    "-of", "json", "file:" + path},
                   &out, 120000)
        != 0)
        return {};
    const QJsonObject doc = QJsonDocument::fromJson(out).object();
    // The stream's fields become the result, and the container's values are added beside them.
    // ffprobe writes the duration as a JSON string, so it is turned into a number here;
    // nb_read_frames stays a string and callers convert it themselves. With no video stream the
    // codec and size fields are simply absent.
    QJsonObject result = doc.value("streams").toArray().first().toObject();
    result.insert("duration", doc.value("format").toObject().value("duration").toString().toDouble());
    result.insert("format_name", doc.value("format").toObject().value("format_name"));
    return result;
}

// Empty when no toast is up or it has no label, so a missing notice fails a comparison with the
// expected text instead of crashing.
QString toastText(const SessionViewer &viewer)
{
    QWidget *toast = viewer.toast();
    QLabel *label = toast ? toast->findChild<QLabel *>() : nullptr;
    return label ? label->text() : QString();
}

// Lists the bake folders in the temporary folder by name. Tests take the list before and after a
// step and compare the two: one more entry while a bake waits, the same list once it is cleaned
// up.
QStringList bakeFolders()
{
    return QDir(QDir::tempPath()).entryList({"velmarinth-gif-*"}, QDir::AllEntries | QDir::NoDotAndDotDot);
}

} // namespace

class SessionViewerExportTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void routeFollowsTrimSizeAndProject_data();
    void routeFollowsTrimSizeAndProject();
    void exportHoldsTextJustTyped();
    void endOfExportIsRouted_data();
    void endOfExportIsRouted();
    void progressIsClampedAndCancelAsksOnce();
    void gifNoticesComeOncePerTenth();
    void selectedObjectAsRange_data();
    void selectedObjectAsRange();
    void summaryNamesWhatTheExportHolds();
    void refusedAndUnwritableTargetsKeepEverything();
    void plainCopyStopsWhenCancelledOrTheViewerGoes_data();
    void plainCopyStopsWhenCancelledOrTheViewerGoes();
    void trimmedTakeBecomesRealMp4();
    void projectGifIsBakedThenConverted();
    void cancelKeepsTheEarlierTarget();
    void unloadDropsThePendingBake_data();
    void unloadDropsThePendingBake();
    void bakeRefusedAtOnceIsReported();
    void sheetButtonOpensTheSheet();
    // Qt Test runs the slots in the order declared here. This one removes the Videos folder that
    // other tests expect, so being last means that a failure halfway cannot upset them.
    void proposedFolderIsVideosOnlyWhenItExists();

private:
    QString plainTake(const QString &dir, const QString &mp4);
    QString projectTake(const QString &dir, const recording::SmartProject &project);
    // A shown viewer with the test's dialogs and file manager.
    void prepare(SessionViewer &viewer);

    // Holds the two generated videos for the whole run. Tests work on copies made by plainTake(),
    // so one test cannot spoil the material of the next.
    QTemporaryDir m_templates;
    QString m_mp4;
    QString m_longMp4;
    // Shared by all tests and handed to each viewer by address. It is reset by assignment, which
    // keeps that address valid.
    AnsweringDialogs m_dialogs;
    RecordingFileManager m_files;
};

void SessionViewerExportTest::initTestCase()
{
    // Bake folders go to the temporary folder: a private one, to count them.
    const QString tmp = test::TestEnv::root() + "/tmp";
    QVERIFY(QDir().mkpath(tmp));
    // QDir::tempPath() reads TMPDIR, so this has to be set before a viewer creates a bake folder
    // or bakeFolders() looks for one.
    qputenv("TMPDIR", QFile::encodeName(tmp));
    QVERIFY(m_templates.isValid());
    // The user's Videos folder exists, as on most desktops.
    QVERIFY(QDir().mkpath(QStandardPaths::writableLocation(QStandardPaths::MoviesLocation)));
    // QSignalSpy stores arguments as QVariant, and the tests read the spec back with
    // value<EditSpec>(). For that the type must be known to the meta-object system before the
    // first spy is made.
    qRegisterMetaType<recording::EditSpec>();
    m_mp4 = m_templates.filePath("take.mp4");
    m_longMp4 = m_templates.filePath("long.mp4");
    // The short take serves nearly all tests. The 40 s one is for the cancel test, which needs an
    // export that is still busy when Cancel is clicked.
    for (const auto &[path, seconds] : {std::pair{m_mp4, 6}, std::pair{m_longMp4, 40}}) {
        QByteArray output;
        // A moving test picture of 640x360 at 25 frames a second with a sine tone: 6 s make 150
        // frames, 40 s make 1000. ffmpeg's output is captured so that a failure here shows its
        // message instead of a string of puzzling failures later.
        const int rc = runProcess(AppPaths::ffmpegPath(),
                                  {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                   QString("testsrc2=s=640x360:r=25:d=%1").arg(seconds), "-f", "lavfi", "-i",
                                   QString("sine=f=440:d=%1").arg(seconds), "-c:v", "libx264", "-preset",
                                   "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "file:" + path},
                                  &output, 240000);
        QVERIFY2(rc == 0, output.constData());
    }
}

// Returns the folder, or an empty string on failure. QFile::copy() does not overwrite, so a folder
// that already holds a recording.mp4 fails too; give each take its own folder.
QString SessionViewerExportTest::plainTake(const QString &dir, const QString &mp4)
{
    if (!QDir().mkpath(dir) || !QFile::copy(mp4, dir + "/recording.mp4"))
        return {};
    // The length is chosen by comparing paths, so it is right for the two templates only. A third
    // template would be described as 40 s long unless this line learns about it.
    writeJson(dir + "/session.json", {{"duration", mp4 == m_mp4 ? 6.0 : 40.0}});
    return dir;
}

// Builds a plain take first and then turns it into a project. The caller's project is copied and
// its screen source set to the recording just placed there, so callers fill in only the edits they
// care about.
QString SessionViewerExportTest::projectTake(const QString &dir, const recording::SmartProject &project)
{
    if (plainTake(dir, m_mp4).isEmpty())
        return {};
    recording::SmartProject p = project;
    p.sources.screen = "recording.mp4";
    if (!recording::saveProject(dir, p))
        return {};
    // Replaces the session.json that plainTake() wrote. The order matters: written earlier, this
    // version would be overwritten by the plain one, which does not mention the project.
    writeJson(dir + "/session.json", {{"format", "project"}, {"project_path", "project.json"}, {"duration", 6.0}});
    return dir;
}

void SessionViewerExportTest::prepare(SessionViewer &viewer)
{
    // Clears the answer and the records left by the previous test. Assigning keeps the object in
    // place, so no viewer is left with a stale pointer.
    m_dialogs = AnsweringDialogs();
    m_files.shown.clear();
    viewer.setDialogs(&m_dialogs);
    viewer.setFileManager(&m_files);
    viewer.resize(1000, 640);
    viewer.show();
}

void SessionViewerExportTest::routeFollowsTrimSizeAndProject_data()
{
    QTest::addColumn<bool>("project");
    QTest::addColumn<double>("trimIn");
    QTest::addColumn<double>("trimOutFromEnd"); // below 0: no trim end
    QTest::addColumn<QSize>("size");
    QTest::addColumn<bool>("copied");

    QTest::newRow("untouched take: copy") << false << -1.0 << -1.0 << QSize() << true;
    // 30 ms is less than one frame of the 25 fps take (40 ms), and still it must count as a trim.
    // A plain copy would ignore what the user asked for.
    QTest::newRow("in at 0.03 s: trimmed") << false << 0.03 << -1.0 << QSize() << false;
    // Half a millisecond short of the end is still the whole take.
    QTest::newRow("out at end - 0.0005 s: copy") << false << -1.0 << 0.0005 << QSize() << true;
    QTest::newRow("out at end - 0.5 s: trimmed") << false << -1.0 << 0.5 << QSize() << false;
    // The template is 640x360 already, so this row shows that asking for a size leads to an export
    // even when the size equals the source's.
    QTest::newRow("size only") << false << -1.0 << -1.0 << QSize(640, 360) << false;
    QTest::newRow("edited project") << true << -1.0 << -1.0 << QSize(1280, 720) << false;
}

// No controller is connected here. A request is only recorded by the spy, nothing encodes, and the
// viewer stays in its running state, which the checks at the end rely on.
void SessionViewerExportTest::routeFollowsTrimSizeAndProject()
{
    QFETCH(bool, project);
    QFETCH(double, trimIn);
    QFETCH(double, trimOutFromEnd);
    QFETCH(QSize, size);
    QFETCH(bool, copied);

    QTemporaryDir root;
    recording::SmartProject edited;
    edited.smartCapture = true;
    // The pointer and a zoom are switched on so that the request can later be shown to carry both.
    // With default values a lost project would be harder to tell from a kept one.
    edited.cursor.enabled = true;
    edited.zoom.segments << recording::ZoomSegment{1000, 2500};
    const QString dir = project ? projectTake(root.filePath("take"), edited) : plainTake(root.filePath("take"), m_mp4);
    QVERIFY(!dir.isEmpty());
    SessionViewer viewer;
    prepare(viewer);
    viewer.loadSession(dir);
    QCOMPARE(viewer.isProjectMounted(), project);
    // A little slack, as the encoded file need not come out at exactly 6 s. The trim end is worked
    // out from the viewer's own figure for the same reason.
    QVERIFY(viewer.duration() > 5.9);
    // With a duration of 6 s, 0.5 gives an end of 5.5 and 0.0005 gives 5.9995, while -1 gives the
    // full 6.
    const double out = trimOutFromEnd >= 0 ? viewer.duration() - trimOutFromEnd : viewer.duration();
    // The rows without a trim also pass a range here, from 0 to the full length. They show that a
    // range covering the whole take still counts as untouched.
    viewer.setTrimRange(std::max(trimIn, 0.0), out, true);

    // An earlier file at the target: a copy or an export replaces it only
    // when whole.
    const QString target = root.filePath("out/result.mp4");
    QVERIFY(QDir().mkpath(root.filePath("out")));
    m_dialogs.answer = target;
    // The request is emitted within exportVideo(), so the spies have to exist before that call.
    QSignalSpy requests(&viewer, &SessionViewer::exportProjectRequested);
    QSignalSpy telemetry(&viewer, &SessionViewer::telemetryEvent);
    // An invalid QSize is -1 by -1, so rows without a size pass negative numbers. The viewer must
    // take them as "keep the size", and the spec then carries 0 by 0, as checked further down.
    viewer.exportVideo(size.width(), size.height());

    QCOMPARE(m_dialogs.titles, QStringList{"Export MP4"});
    QCOMPARE(m_dialogs.filters, QStringList{"MPEG-4 video (*.mp4)"});
    QCOMPARE(m_dialogs.proposed.value(0), QStandardPaths::writableLocation(QStandardPaths::MoviesLocation) + "/recording.mp4");
    if (copied) {
        QCOMPARE(requests.size(), 0);
        // The copy runs on a pool job with the export bar up.
        QVERIFY(viewer.isExportRunning());
        QTRY_VERIFY_WITH_TIMEOUT(!viewer.isExportRunning(), 60000);
        QVERIFY(sameBytes(dir + "/recording.mp4", target));
        QCOMPARE(toastText(viewer), QStringLiteral("Exported to result.mp4"));
        // One event for one finished export. Its second argument is a map that names the format.
        QCOMPARE(telemetry.size(), 1);
        QCOMPARE(telemetry.at(0).at(1).toMap().value("format").toString(), QStringLiteral("mp4"));
        QVERIFY(!viewer.isExportRunning());
        QVERIFY(!viewer.exportBar());
        // No partial file stays beside the target.
        QCOMPARE(QDir(root.filePath("out")).entryList(QDir::Files | QDir::Hidden), QStringList{"result.mp4"});
        return;
    }
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.at(0).at(0).toString(), QFileInfo(dir + "/recording.mp4").absoluteFilePath());
    const auto spec = requests.at(0).at(1).value<recording::EditSpec>();
    QCOMPARE(spec.outputPath, target);
    // Emitting the request writes nothing by itself; the file is left to whoever handles it.
    QVERIFY(!QFile::exists(target));
    QVERIFY(viewer.isExportRunning());
    QVERIFY(viewer.exportBar());
    if (project) {
        // Exported as edited: its pointer stays on, its zoom goes along.
        QCOMPARE(spec.smartComposite, true);
        QCOMPARE(spec.project.cursor.enabled, true);
        QCOMPARE(spec.project.zoom.segments.size(), 1);
    } else {
        // A plain take has no project of its own, yet when it is trimmed or resized it goes to the
        // composite exporter too. It does so under a project made for the export, with the pointer
        // off.
        QCOMPARE(spec.smartComposite, true);
        QCOMPARE(spec.project.smartCapture, true);
        QCOMPARE(spec.project.cursor.enabled, false);
    }
    QCOMPARE(spec.outputWidth, size.isValid() ? size.width() : 0);
    QCOMPARE(spec.outputHeight, size.isValid() ? size.height() : 0);
    // Shows that a start of 0.03 s arrives as it is and is not rounded to 0. The tolerance leaves
    // room for the spec's number type.
    QVERIFY(qAbs(double(spec.trimStart) - std::max(0.0, trimIn)) < 1e-4);
    // Of the rows that get this far, only the one ending half a second early has a trim end to
    // compare: 5.5 s for a 6 s take.
    if (trimOutFromEnd >= 0.001)
        QVERIFY(qAbs(double(spec.trimEnd) - out) < 0.001);
    // A second export while this one runs is refused.
    viewer.exportVideo(0, 0);
    QCOMPARE(requests.size(), 1);
    QCOMPARE(toastText(viewer), QStringLiteral("An export is already running"));
}

// The panel passes typed text on after a short delay. An export asked for within that delay has to
// fetch the pending text first, or the video would show the old caption.
void SessionViewerExportTest::exportHoldsTextJustTyped()
{
    QTemporaryDir root;
    recording::SmartProject p;
    p.smartCapture = true;
    recording::CaptionItem caption;
    caption.tStart = 0.5;
    caption.tEnd = 2.0;
    caption.text = "Hello";
    p.captions << caption;
    SessionViewer viewer;
    prepare(viewer);
    viewer.loadSession(projectTake(root.filePath("take"), p));
    stage::StageControlPanel *panel = viewer.inspector();
    // Kind 4 is a caption and 0 the first in the list; selecting it brings up the panel's text
    // field.
    panel->setSelection(4, 0);
    QLineEdit *edit = nullptr;
    // The field is found by its accessible name, as the panel may hold other line edits. If that
    // name changes, the check below fails rather than the test typing into the wrong field.
    for (QLineEdit *candidate : panel->findChildren<QLineEdit *>())
        if (candidate->accessibleName() == QLatin1String("Banner text"))
            edit = candidate;
    QVERIFY(edit);
    // Typed, and the export asked for before the banner's own timer ran.
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("Typed here"));
    QSignalSpy requests(&viewer, &SessionViewer::exportProjectRequested);
    m_dialogs.answer = root.filePath("typed.mp4");
    viewer.exportVideo(0, 0);
    QCOMPARE(requests.size(), 1);
    const auto spec = requests.at(0).at(1).value<recording::EditSpec>();
    QCOMPARE(spec.project.captions.value(0).text, QStringLiteral("Typed here"));
}

void SessionViewerExportTest::endOfExportIsRouted_data()
{
    QTest::addColumn<bool>("pendingGif");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("reported"); // "<bake>" stands for the pending bake path
    QTest::addColumn<QString>("toast");
    QTest::addColumn<bool>("stillPending");
    QTest::addColumn<int>("telemetry");

    QTest::newRow("video done") << false << true << "<out>" << "Exported to done.mp4" << false << 1;
    // The word "cancelled" is told apart from other failure texts: it gives its own toast, without
    // the "Export failed" lead.
    QTest::newRow("video cancelled") << false << false << "cancelled" << "Export cancelled" << false << 0;
    QTest::newRow("video failed, no text") << false << false << "" << "Export failed — could not bake the video"
                                           << false << 0;
    QTest::newRow("video failed") << false << false << "disk gone" << "Export failed — disk gone" << false << 0;
    QTest::newRow("bake failed") << true << false << "encoder died" << "GIF export failed — encoder died" << false
                                 << 0;
    QTest::newRow("bake failed, no text") << true << false << ""
                                          << "GIF export failed — could not bake the video" << false << 0;
    // Another file's success while a bake waits is an ordinary export's end.
    QTest::newRow("other path while baking") << true << true << "<out>" << "Exported to done.mp4" << true << 1;
}

// Calls notifyExportFinished() directly, with no controller, so each outcome can be reported at
// will. What decides the route is whether a GIF bake is pending and whether the reported path is
// the one it waits for.
void SessionViewerExportTest::endOfExportIsRouted()
{
    QFETCH(bool, pendingGif);
    QFETCH(bool, ok);
    QFETCH(QString, reported);
    QFETCH(QString, toast);
    QFETCH(bool, stillPending);
    QFETCH(int, telemetry);

    QTemporaryDir root;
    recording::SmartProject edited;
    const QString dir = projectTake(root.filePath("take"), edited);
    SessionViewer viewer;
    prepare(viewer);
    viewer.loadSession(dir);
    QVERIFY(viewer.isProjectMounted());
    const QString done = root.filePath("done.mp4");
    QVERIFY(QFile::copy(m_mp4, done));
    const QStringList bakesBefore = bakeFolders();
    if (pendingGif) {
        // A project's GIF is first baked to a video. As nobody handles the request, the bake stays
        // pending until the end is reported below.
        viewer.exportGifTo(root.filePath("anim.gif"), false, 480, 10);
        QVERIFY(viewer.isGifBakePending());
        QCOMPARE(bakeFolders().size(), bakesBefore.size() + 1);
        QVERIFY(QFileInfo(viewer.pendingGifBakePath()).absolutePath().startsWith(QDir::tempPath()));
        // The bake holds the user's recording, so its folder must be closed to others. Of the
        // masked bits none may be set: mode 0700 passes, while 0755 would leave all three.
        QCOMPARE(QFile(QFileInfo(viewer.pendingGifBakePath()).absolutePath()).permissions()
                     & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeOther),
                 QFileDevice::Permissions());
    }
    QSignalSpy telemetrySpy(&viewer, &SessionViewer::telemetryEvent);
    QSignalSpy gifEnd(&viewer, &SessionViewer::gifExportFinished);
    viewer.notifyExportFinished(ok, reported == "<out>" ? done : reported, true);

    QCOMPARE(toastText(viewer), toast);
    QCOMPARE(viewer.isGifBakePending(), stillPending);
    QCOMPARE(telemetrySpy.size(), telemetry);
    QVERIFY(!viewer.isExportRunning());
    // -1 means that no export is under way, as opposed to 0, which is an export that has just
    // begun.
    QCOMPARE(viewer.exportPercent(), -1);
    // The rows that expect an event are those where a video was finished, and the same file must
    // then be revealed in the file manager.
    if (telemetry)
        QCOMPARE(m_files.shown, QStringList{done});
    if (pendingGif && !ok) {
        QCOMPARE(gifEnd.size(), 1);
        QCOMPARE(gifEnd.at(0).at(0).toBool(), false);
        // The signal passes on the text exactly as reported, even when empty. The fallback wording
        // is put in for the toast only.
        QCOMPARE(gifEnd.at(0).at(1).toString(), reported);
        QCOMPARE(bakeFolders(), bakesBefore);
    }
}

// The test plays the controller itself: it feeds progress, watches the bar and reports the end. No
// encoder runs, so each figure on the bar comes from here.
void SessionViewerExportTest::progressIsClampedAndCancelAsksOnce()
{
    QTemporaryDir root;
    const QString dir = plainTake(root.filePath("take"), m_mp4);
    SessionViewer viewer;
    prepare(viewer);
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    viewer.loadSession(dir);
    // The bar is placed on the compositor's host, so that has to be visible before the bar's
    // parent and position can be checked.
    QTRY_VERIFY_WITH_TIMEOUT(viewer.compositorHost()->isVisible(), 30000);

    // No bar, no progress before an export.
    viewer.setExportProgress(40);
    QCOMPARE(viewer.exportPercent(), -1);

    m_dialogs.answer = root.filePath("out.mp4");
    // The explicit size keeps this off the plain-copy route, which would finish by itself and take
    // the bar away in the middle of the test.
    viewer.exportVideo(640, 360);
    QWidget *bar = viewer.exportBar();
    QVERIFY(bar);
    QCOMPARE(bar->parentWidget(), viewer.exportBarHost());
    QCOMPARE(bar->parentWidget(), viewer.compositorHost());
    QCOMPARE(bar->objectName(), QStringLiteral("exportBar"));
    // Centred with integer division, so an odd remainder is dropped: a host of 901 and a bar of
    // 300 give x = 300.
    QCOMPARE(bar->x(), (bar->parentWidget()->width() - bar->width()) / 2);
    QCOMPARE(bar->y(), 16);
    auto *label = bar->findChild<QLabel *>();
    auto *cancel = bar->findChild<QPushButton *>();
    QVERIFY(label && cancel);
    QCOMPARE(label->text(), QStringLiteral("Exporting…"));
    QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
    QCOMPARE(cancel->toolTip(), QStringLiteral("Stop this export"));

    // Figures outside 0 to 100 are clamped: 150 shows as 100 and -5 as 0. The last step also shows
    // that the bar may go back, as it follows 100 with 0.
    const struct {
        int in;
        int shown;
    } steps[] = {{37, 37}, {150, 100}, {-5, 0}};
    for (const auto &step : steps) {
        viewer.setExportProgress(step.in);
        QCOMPARE(viewer.exportPercent(), step.shown);
        QCOMPARE(label->text(), QStringLiteral("Exporting… %1%").arg(step.shown));
    }

    // The page hidden and shown again during the export: the bar comes back
    // on the host shown now, with the last figure.
    viewer.setExportProgress(37);
    viewer.hide();
    viewer.show();
    QVERIFY(QTest::qWaitForWindowExposed(&viewer));
    QTRY_VERIFY_WITH_TIMEOUT(viewer.exportBar() && viewer.exportBar() != bar, 30000);
    bar = viewer.exportBar();
    QCOMPARE(bar->parentWidget(), viewer.exportBarHost());
    // The old label and button belonged to the old bar, so both are looked up again before use.
    label = bar->findChild<QLabel *>();
    cancel = bar->findChild<QPushButton *>();
    QVERIFY(label && cancel);
    QCOMPARE(label->text(), QStringLiteral("Exporting… 37%"));
    QCOMPARE(viewer.exportPercent(), 37);

    QSignalSpy cancelled(&viewer, &SessionViewer::exportCancelRequested);
    // After one click the button is disabled, so a second click cannot send another request while
    // the first is being carried out.
    QTest::mouseClick(cancel, Qt::LeftButton);
    QCOMPARE(cancelled.size(), 1);
    QCOMPARE(label->text(), QStringLiteral("Cancelling…"));
    QVERIFY(!cancel->isEnabled());
    // The bar stays until the controller reports the end.
    QVERIFY(viewer.exportBar());
    // The bar may be deleted later than the call that ends the export. A QPointer turns null when
    // that happens, so the wait can end without touching a dead widget.
    QPointer<QWidget> gone = bar;
    viewer.notifyExportFinished(false, "cancelled", true);
    QTRY_VERIFY_WITH_TIMEOUT(!gone, 30000);
    QCOMPARE(toastText(viewer), QStringLiteral("Export cancelled"));
    // Progress after the end changes nothing.
    viewer.setExportProgress(50);
    QCOMPARE(viewer.exportPercent(), -1);
}

void SessionViewerExportTest::gifNoticesComeOncePerTenth()
{
    QTemporaryDir root;
    SessionViewer viewer;
    prepare(viewer);
    viewer.loadSession(plainTake(root.filePath("take"), m_mp4));
    viewer.ensureExporter();
    recording::VideoExporter *exporter = viewer.gifExporter();
    QVERIFY(exporter);
    // A second call must keep the exporter it finds. A new one would leave the pointer held here,
    // and any running conversion, behind.
    viewer.ensureExporter();
    QCOMPARE(viewer.gifExporter(), exporter);

    QStringList notices;
    // By tenths: 3 and 7 fall in the first and stay silent, 12 opens the next, 18 adds nothing, 25
    // and 99 each open another. 100 brings no notice, as the end of the export has a toast of its
    // own.
    for (int p : {3, 7, 12, 18, 25, 99, 100}) {
        QWidget *before = viewer.toast();
        // The exporter's signal is emitted by hand, so the notices are tested without running
        // ffmpeg. A notice counts as new when toast() returns another widget than before.
        emit exporter->exportProgress(p);
        if (viewer.toast() != before)
            notices << toastText(viewer);
    }
    QCOMPARE(notices, (QStringList{"Exporting GIF… 12%", "Exporting GIF… 25%", "Exporting GIF… 99%"}));
}

void SessionViewerExportTest::selectedObjectAsRange_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("index");
    QTest::addColumn<bool>("found");
    QTest::addColumn<QString>("label");

    // 2040 - 2000 = 40 ms, too little to export as a range. The second zoom starts at the same
    // time, so its index alone decides which of the two is meant.
    QTest::newRow("zoom 2.0-2.04 s: too short") << 1 << 0 << false << "";
    QTest::newRow("zoom 2-5 s") << 1 << 1 << true << "Selected zoom · 0:02–0:05";
    QTest::newRow("text 2-5 s") << 4 << 0 << true << "Selected text · 0:02–0:05";
    QTest::newRow("blur 1-3 s") << 2 << 0 << true << "Selected blur · 0:01–0:03";
    QTest::newRow("index past the list") << 4 << 3 << false << "";
    QTest::newRow("no kind") << 0 << 0 << false << "";
}

void SessionViewerExportTest::selectedObjectAsRange()
{
    QFETCH(int, kind);
    QFETCH(int, index);
    QFETCH(bool, found);
    QFETCH(QString, label);

    QTemporaryDir root;
    recording::SmartProject p;
    p.smartCapture = true;
    // Zooms and blurs are timed in milliseconds, captions in seconds. The range comes back in
    // seconds for all of them, so 2000 ms and 2.0 s must both read as 0:02.
    p.zoom.segments << recording::ZoomSegment{2000, 2040} << recording::ZoomSegment{2000, 5000};
    recording::BlurItem blur;
    blur.startMs = 1000;
    blur.endMs = 3000;
    p.blurs << blur;
    recording::CaptionItem caption;
    caption.tStart = 2.0;
    caption.tEnd = 5.0;
    caption.text = "Hello";
    p.captions << caption;
    SessionViewer viewer;
    prepare(viewer);
    viewer.loadSession(projectTake(root.filePath("take"), p));
    QVERIFY(viewer.isProjectMounted());
    viewer.inspector()->setSelection(kind, index);

    // When nothing is found the text stays empty, which is what the rows with an empty label
    // compare against.
    double start = -1;
    double end = -1;
    QString text;
    QCOMPARE(viewer.selectionExportRange(&start, &end, &text), found);
    QCOMPARE(text, label);
    if (found)
        QVERIFY(end > start + 0.05);
}

void SessionViewerExportTest::summaryNamesWhatTheExportHolds()
{
    QTemporaryDir root;
    SessionViewer viewer;
    prepare(viewer);
    viewer.loadSession(plainTake(root.filePath("plain"), m_mp4));
    QCOMPARE(viewer.exportSummaryText(), QStringList{"Original recording"});
    // 0.03 s counts for the route, not for the summary.
    viewer.setTrimRange(0.03, viewer.duration(), true);
    QCOMPARE(viewer.exportSummaryText(), QStringList{"Original recording"});
    // Times are cut to whole seconds, not rounded: 1.9 reads as 0:01 and 4.5 as 0:04.
    viewer.setTrimRange(1.9, 4.5, true);
    QCOMPARE(viewer.exportSummaryText(), QStringList{"Trim 0:01–0:04"});

    recording::SmartProject p;
    p.background.enabled = true;
    p.zoom.segments << recording::ZoomSegment{0, 1000} << recording::ZoomSegment{2000, 3000};
    p.cursor.enabled = false;
    // A default blur has no times set, and still it is counted; the summary goes by the number of
    // items.
    p.blurs << recording::BlurItem();
    p.audio.mic.denoise = true;
    // Loaded into the same viewer, straight after a trim. The list below has no trim line, so the
    // range of the previous take must not carry over.
    viewer.loadSession(projectTake(root.filePath("project"), p));
    QVERIFY(viewer.isProjectMounted());
    // No translation is loaded: the plural forms read as written.
    QCOMPARE(viewer.exportSummaryText(), (QStringList{"Background", "2 zoom(s)", "1 blur(s)", "Noise reduction"}));
}

void SessionViewerExportTest::refusedAndUnwritableTargetsKeepEverything()
{
    QTemporaryDir root;
    const QString dir = plainTake(root.filePath("take"), m_mp4);
    const QByteArray original = readAll(dir + "/recording.mp4");
    SessionViewer viewer;
    prepare(viewer);
    viewer.loadSession(dir);
    QSignalSpy requests(&viewer, &SessionViewer::exportProjectRequested);

    // The recording itself, by another spelling, and another file of the take.
    for (const QString &target : {dir + "/../take/recording.mp4", dir + "/session.json"}) {
        for (QSize size : {QSize(), QSize(640, 360)}) {
            m_dialogs.answer = target;
            viewer.exportVideo(size.width(), size.height());
            QCOMPARE(toastText(viewer), QStringLiteral("Choose another file — that one belongs to this session"));
        }
    }
    QSignalSpy gifEnd(&viewer, &SessionViewer::gifExportFinished);
    // Names the target directly, without a dialog. A refusal still has to end with
    // gifExportFinished(false), or a caller waiting for that signal would wait forever.
    viewer.exportGifTo(dir + "/recording.mp4", false, 480, 10);
    QCOMPARE(gifEnd.size(), 1);
    QCOMPARE(gifEnd.at(0).at(0).toBool(), false);
    QVERIFY(!viewer.gifExporter() || !viewer.gifExporter()->isRunning());
    QCOMPARE(requests.size(), 0);
    // Read before the first attempt and again after the last, so a write by any of the refused
    // routes would show.
    QCOMPARE(readAll(dir + "/recording.mp4"), original);

    // A folder that cannot hold the file: a regular file stands in its way.
    QFile blocker(root.filePath("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    m_dialogs.answer = root.filePath("blocker/out.mp4");
    QSignalSpy telemetry(&viewer, &SessionViewer::telemetryEvent);
    // Untrimmed and without a size, so this is the plain copy. The failure arrives when the pool
    // job reports back, hence the wait.
    viewer.exportVideo(0, 0);
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isExportRunning(), 60000);
    QCOMPARE(toastText(viewer), QStringLiteral("Export failed — could not write the file"));
    QCOMPARE(telemetry.size(), 0);
    QVERIFY(!viewer.isExportRunning());
}

void SessionViewerExportTest::trimmedTakeBecomesRealMp4()
{
    QTemporaryDir root;
    const QString dir = plainTake(root.filePath("take"), m_mp4);
    SessionViewer viewer;
    prepare(viewer);
    // Has to be connected before the export starts: the request is emitted once, and one made
    // earlier would go unanswered.
    ControllerStandIn controller(&viewer);
    viewer.loadSession(dir);
    viewer.setTrimRange(1.0, 3.0, true);
    const QString target = root.filePath("trimmed.mp4");
    m_dialogs.answer = target;
    QSignalSpy telemetry(&viewer, &SessionViewer::telemetryEvent);
    viewer.exportVideo(0, 0);
    QCOMPARE(controller.requests, 1);
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isExportRunning(), 240000);
    QCOMPARE(toastText(viewer), QStringLiteral("Exported to trimmed.mp4"));
    QCOMPARE(m_files.shown, QStringList{target});
    QCOMPARE(telemetry.size(), 1);
    const QJsonObject info = probe(target);
    QCOMPARE(info.value("codec_name").toString(), QStringLiteral("h264"));
    // From 1.0 to 3.0 s is 2 s. The tolerance of 0.05 s allows for one frame more or less, as a
    // frame at 25 fps lasts 0.04 s.
    QVERIFY2(qAbs(info.value("duration").toDouble() - 2.0) <= 0.05,
             qPrintable(QString::number(info.value("duration").toDouble())));
}

void SessionViewerExportTest::projectGifIsBakedThenConverted()
{
    QTemporaryDir root;
    recording::SmartProject p;
    p.smartCapture = true;
    p.zoom.segments << recording::ZoomSegment{500, 2500};
    const QString dir = projectTake(root.filePath("take"), p);
    SessionViewer viewer;
    prepare(viewer);
    ControllerStandIn controller(&viewer);
    viewer.loadSession(dir);
    QVERIFY(viewer.isProjectMounted());
    viewer.setTrimRange(1.0, 4.0, true);
    const QStringList bakesBefore = bakeFolders();

    // Typed without the extension: ".gif" is added.
    m_dialogs.answer = root.filePath("anim");
    QSignalSpy gifEnd(&viewer, &SessionViewer::gifExportFinished);
    viewer.exportGif(false, 480, 10);
    QCOMPARE(m_dialogs.titles, QStringList{"Export GIF"});
    QCOMPARE(m_dialogs.proposed.value(0), QStandardPaths::writableLocation(QStandardPaths::MoviesLocation) + "/recording.gif");
    QCOMPARE(controller.requests, 1);
    QVERIFY(viewer.isGifBakePending());
    // While it bakes, a GIF export is marked by the pending flag alone. The running state and the
    // bar belong to video exports.
    QVERIFY(!viewer.isExportRunning());
    QVERIFY(!viewer.exportBar());
    QTRY_COMPARE_WITH_TIMEOUT(gifEnd.size(), 1, 240000);
    QVERIFY2(gifEnd.at(0).at(0).toBool(), qPrintable(gifEnd.at(0).at(1).toString()));
    const QString gif = root.filePath("anim.gif");
    QCOMPARE(gifEnd.at(0).at(1).toString(), gif);
    QCOMPARE(toastText(viewer), QStringLiteral("Exported to anim.gif"));

    const QJsonObject info = probe(gif);
    QCOMPARE(info.value("codec_name").toString(), QStringLiteral("gif"));
    QCOMPARE(info.value("width").toInt(), 480);
    const double frames = info.value("nb_read_frames").toString().toDouble();
    const double seconds = info.value("duration").toDouble();
    QVERIFY2(qAbs(seconds - 3.0) <= 0.25, qPrintable(QString::number(seconds)));
    // 3 s at 10 frames a second make about 30 frames. Dividing by the measured length, not by 3,
    // keeps a slightly long GIF from failing twice.
    QVERIFY2(qAbs(frames / seconds - 10.0) <= 1.0, qPrintable(QString("%1 frames").arg(frames)));
    // The bake and its private folder are gone.
    QCOMPARE(bakeFolders(), bakesBefore);
}

void SessionViewerExportTest::cancelKeepsTheEarlierTarget()
{
    QTemporaryDir root;
    const QString dir = plainTake(root.filePath("take"), m_longMp4);
    SessionViewer viewer;
    prepare(viewer);
    ControllerStandIn controller(&viewer);
    viewer.loadSession(dir);
    // 36 s of video to encode, so the export is still under way when the click below reaches it.
    viewer.setTrimRange(2.0, 38.0, true);
    const QString target = root.filePath("earlier.mp4");
    // The file already at the target is the 6 s template, which makes it easy to prove that it was
    // left as it was.
    QVERIFY(QFile::copy(m_mp4, target));
    m_dialogs.answer = target;
    viewer.exportVideo(0, 0);
    QVERIFY(viewer.isExportRunning());
    QPushButton *cancel = viewer.exportBar()->findChild<QPushButton *>();
    QTest::mouseClick(cancel, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!viewer.isExportRunning(), 60000);
    QCOMPARE(toastText(viewer), QStringLiteral("Export cancelled"));
    QVERIFY(sameBytes(m_mp4, target));
    // The exporter's partial file goes too.
    QTRY_COMPARE_WITH_TIMEOUT(QDir(root.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"earlier.mp4"},
                              60000);
}

void SessionViewerExportTest::unloadDropsThePendingBake_data()
{
    QTest::addColumn<bool>("anotherTake");
    QTest::newRow("unloaded") << false;
    QTest::newRow("another take loaded") << true;
}

// A pending bake belongs to the take it was started from. Unloading and loading another take must
// both drop it, or a late result would be turned into a GIF of a take that is no longer shown.
void SessionViewerExportTest::unloadDropsThePendingBake()
{
    QFETCH(bool, anotherTake);
    QTemporaryDir root;
    recording::SmartProject p;
    SessionViewer viewer;
    prepare(viewer);
    viewer.loadSession(projectTake(root.filePath("take"), p));
    const QStringList bakesBefore = bakeFolders();
    QSignalSpy cancel(&viewer, &SessionViewer::exportCancelRequested);
    viewer.exportGifTo(root.filePath("a.gif"), false, 480, 10);
    QVERIFY(viewer.isGifBakePending());
    QCOMPARE(bakeFolders().size(), bakesBefore.size() + 1);
    // Refused while the bake waits, for a GIF and for an MP4.
    QSignalSpy requests(&viewer, &SessionViewer::exportProjectRequested);
    viewer.exportGifTo(root.filePath("b.gif"), false, 480, 10);
    m_dialogs.answer = root.filePath("c.mp4");
    viewer.exportVideo(0, 0);
    QCOMPARE(requests.size(), 0);
    QCOMPARE(toastText(viewer), QStringLiteral("An export is already running"));

    if (anotherTake)
        viewer.loadSession(plainTake(root.filePath("second"), m_mp4));
    else
        viewer.unloadSession();
    QVERIFY(!viewer.isGifBakePending());
    // The controller is asked once to stop the bake. The folder is already gone when the call
    // returns, so it is compared without waiting.
    QCOMPARE(cancel.size(), 1);
    QCOMPARE(bakeFolders(), bakesBefore);
}

void SessionViewerExportTest::bakeRefusedAtOnceIsReported()
{
    QTemporaryDir root;
    SessionViewer viewer;
    prepare(viewer);
    viewer.loadSession(projectTake(root.filePath("take"), recording::SmartProject()));
    const QStringList bakesBefore = bakeFolders();
    // The controller says no inside the request itself.
    viewer.connectExportProjectRequested(&viewer, [&viewer](const QString &, const recording::EditSpec &) {
        viewer.notifyExportFinished(false, QStringLiteral("an export is already running"), true);
    });
    QSignalSpy gifEnd(&viewer, &SessionViewer::gifExportFinished);
    viewer.exportGifTo(root.filePath("a.gif"), false, 480, 10);
    QCOMPARE(gifEnd.size(), 1);
    QCOMPARE(toastText(viewer), QStringLiteral("GIF export failed — an export is already running"));
    QVERIFY(!viewer.isGifBakePending());
    QCOMPARE(bakeFolders(), bakesBefore);
}

void SessionViewerExportTest::sheetButtonOpensTheSheet()
{
    QTemporaryDir root;
    SessionViewer viewer;
    prepare(viewer);
    viewer.loadSession(plainTake(root.filePath("take"), m_mp4));
    viewer.setTrimRange(1.0, 3.0, true);
    QSignalSpy features(&viewer, &SessionViewer::featureUsed);
    // Emitted on the panel's behalf, as its export button would do.
    emit viewer.inspector()->exportSheetRequested();
    stage::ExportSheet *sheet = viewer.exportSheet();
    QVERIFY(sheet);
    QCOMPARE(sheet->currentTab(), int(stage::ExportSheet::VideoTab));
    // Looks for the entry instead of counting, as other features may be reported on the same
    // signal.
    QVERIFY(features.contains(QVariantList{QStringLiteral("export_sheet")}));
    // A reference into the sheet, so it is read before the sheet is asked to close below.
    const stage::ExportRequest &state = sheet->state();
    QVERIFY(state.hasVideo);
    QVERIFY(state.trimmed);
    QCOMPARE(state.trimInSec, 1.0);
    QCOMPARE(state.trimOutSec, 3.0);
    // The take is an untouched copy of the template, so both have the same size in bytes.
    QCOMPARE(state.sourceBytes, QFileInfo(m_mp4).size());
    QCOMPARE(state.includes, QStringList{"Trim 0:01–0:03"});

    // The sheet's GIF request closes it and goes to the GIF dialog.
    m_dialogs.answer.clear();
    emit sheet->exportGifRequested(false, 480, 10);
    QCOMPARE(m_dialogs.titles, QStringList{"Export GIF"});
    // The sheet is hidden, not deleted, by the time the signal returns, so the pointer can still
    // be asked.
    QVERIFY(!sheet->isVisible());
}

// Without a Videos folder the save dialog starts at home: a folder that
// does not exist would leave it in the program's working directory.
void SessionViewerExportTest::proposedFolderIsVideosOnlyWhenItExists()
{
    const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    QVERIFY(QDir(videos).removeRecursively());
    QTemporaryDir root;
    SessionViewer viewer;
    prepare(viewer);
    viewer.loadSession(plainTake(root.filePath("take"), m_mp4));
    m_dialogs = AnsweringDialogs();
    // Without an answer no export goes ahead; the dialogs only record the path they were offered,
    // first for the video and then for the GIF.
    viewer.exportVideo(0, 0);
    viewer.exportGif(false, 480, 10);
    QCOMPARE(m_dialogs.proposed,
             (QStringList{QDir::homePath() + "/recording.mp4", QDir::homePath() + "/recording.gif"}));

    // The folder comes back while the same viewer is still open. The new proposal shows that its
    // existence is checked at each export and not remembered from the first.
    QVERIFY(QDir().mkpath(videos));
    m_dialogs = AnsweringDialogs();
    viewer.exportVideo(0, 0);
    QCOMPARE(m_dialogs.proposed, QStringList{videos + "/recording.mp4"});
}

// The plain copy of a take of 2 GB runs on a pool job: Cancel, or the
// viewer going, stops it between pieces; neither the target nor a partial
// file stays, and the take is left as it was.
void SessionViewerExportTest::plainCopyStopsWhenCancelledOrTheViewerGoes_data()
{
    QTest::addColumn<bool>("viewerGoes");
    QTest::newRow("cancelled") << false;
    QTest::newRow("the viewer goes") << true;
}

void SessionViewerExportTest::plainCopyStopsWhenCancelledOrTheViewerGoes()
{
    QFETCH(bool, viewerGoes);
    QTemporaryDir root;
    const QString dir = plainTake(root.filePath("take"), m_mp4);
    // Extends the small recording to 2 GiB, 2147483648 bytes, without writing them. The copy then
    // takes long enough to be caught midway. The cast comes before the shift, as 2 << 30 does not
    // fit an int.
    QVERIFY(::truncate(QFile::encodeName(dir + "/recording.mp4").constData(), off_t(2) << 30) == 0);
    const QString target = root.filePath("out/copy.mp4");
    QVERIFY(QDir().mkpath(root.filePath("out")));
    // Held by pointer so that one row can destroy the viewer while its copy is still running.
    auto viewer = std::make_unique<SessionViewer>();
    prepare(*viewer);
    viewer->loadSession(dir);
    m_dialogs.answer = target;
    viewer->exportVideo(0, 0);
    QVERIFY(viewer->isExportRunning());
    QVERIFY(viewer->exportBar());
    if (viewerGoes) {
        // From here on the pool job runs without its viewer, so it must neither touch it nor
        // deliver a result to it.
        viewer.reset();
    } else {
        QPushButton *cancel = viewer->exportBar()->findChild<QPushButton *>();
        QVERIFY(cancel);
        QTest::mouseClick(cancel, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!viewer->isExportRunning(), 60000);
        QCOMPARE(toastText(*viewer), QStringLiteral("Export cancelled"));
    }
    // The job may end a little after the cancel or the viewer's end, and the folder can be judged
    // only once it has. Events are processed next, so that anything it queued is delivered before
    // the checks.
    QVERIFY(handoff::waitForDone(*QThreadPool::globalInstance(), 60000));
    QCoreApplication::processEvents();
    // Hidden and system entries are listed too, so a partial file under a dotted name would be
    // found.
    QCOMPARE(QDir(root.filePath("out")).entryList(QDir::Files | QDir::Hidden | QDir::System), QStringList());
    QCOMPARE(QFileInfo(dir + "/recording.mp4").size(), qint64(2) << 30);
}

VELMARINTH_TEST_MAIN(SessionViewerExportTest)
#include "tst_session_viewer_export.moc"
