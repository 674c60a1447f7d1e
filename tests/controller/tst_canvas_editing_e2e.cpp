// Editing on the video as a user does it: the real controller and main
// window on a private desktop (Xvfb, openbox with no Alt binding), the
// mouse and the real keymap driven by xdotool. The camera bubble is dragged
// to a corner (the snap guides on an x11grab screenshot, the stored preset
// read by Python's json), resized against its limit and dragged again with
// Escape pressed before the release (project.json compared byte for byte);
// the editor's keys are typed as keys, not as Qt key codes ("+" is Shift+=
// on the US layout), down to the three Escapes that end the selection, the
// section and the take.
#include "app/controller/VelmarinthApp.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/SessionViewer.h"
#include "gui/TimelineBar.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/ProjectFromRecording.h"
#include "recording/edit/SmartComposite.h"
#include "recording/edit/SmartProject.h"
#include "stage/CompositorPreview.h"
#include "stage/DirectorDrawer.h"
#include "stage/StageControlPanel.h"
#include "tests/controller/DesktopTestMain.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>

using namespace velmarinth;

namespace {

// Stays null until main hands it to runOnPrivateDesktop. initTestCase dereferences it straight
// away, so the tests can run only through that entry point.
test::DesktopSession *g_desktop = nullptr;
// Also fixes where the resize drag ends: 5 px from the right edge, x = 1915, which lies beyond the
// 1600 px wide window.
const QSize kScreen(1920, 1080);
// An upper limit and not a delay: the QTRY macros go on as soon as their condition holds, so a
// generous value costs time only when a test fails.
constexpr int kWaitMs = 60000;
// Has to agree with the d=10 of the generated clips. It is written to both session.json and the
// project, and the End key is checked against the length the viewer reports.
constexpr double kDuration = 10.0;
// The preview reports the time of the frame it shows, in whole
// milliseconds: within this much of where a key put the playhead.
constexpr double kNear = 0.008;
// The size of the generated recording and, as "640x360", the canvas in session.json. Both sides
// must stay even, since the clip is encoded as yuv420p.
constexpr int kWidth = 640;
constexpr int kHeight = 360;
// A plain grey picture: the guide lines, in the violet accent, stand out on
// it as pixels far bluer than they are red.

bool runFfmpeg(const QStringList &args)
{
    QByteArray output;
    // -y overwrites an existing output without asking; a question on the terminal would otherwise
    // block the run. The caller's arguments come last because ffmpeg expects the output file at
    // the end.
    const int rc = test::runProcess(AppPaths::ffmpegPath(),
                                    QStringList{"-hide_banner", "-loglevel", "error", "-y"} + args, &output, 240000);
    if (rc != 0)
        qWarning() << "ffmpeg:" << output;
    return rc == 0;
}

bool writeJson(const QString &path, const QJsonObject &o)
{
    QFile f(path);
    // An empty object still gives a few bytes of text, so a count of zero or less can only mean a
    // failed write. The file is flushed and closed when f goes out of scope, before the caller
    // goes on.
    return f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(o).toJson()) > 0;
}

// Returns the raw bytes without parsing them, so a comparison also notices a changed key order,
// number format or line break.
QByteArray fileBytes(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Python's json on the take's project.json with `check` run on it as `d`:
// empty when every assertion held.
QString pythonCheck(const QString &take, const QString &check)
{
    // The check is appended at the left margin after two complete lines, so it must be unindented
    // Python with its own newlines between statements. A failed assert ends the interpreter with a
    // nonzero code.
    const QString script = QStringLiteral("import json,sys\nd=json.load(open(sys.argv[1]))\n") + check;
    QByteArray output;
    // With -c, Python puts the first argument after the script into sys.argv[1], which is the path
    // that the script opens.
    const int rc = test::runProcess(test::TestEnv::python(), {"-c", script, take + QStringLiteral("/project.json")},
                                    &output, kWaitMs);
    return rc == 0 ? QString() : QStringLiteral("python: rc %1: %2").arg(rc).arg(QString::fromUtf8(output));
}

// Pixels of `area` tinted by the accent (an antialiased line half on a
// pixel row still counts).
int tinted(const QImage &shot, const QRect &area)
{
    int count = 0;
    // Clipping keeps pixel() inside the image. For a null screenshot or an area wholly outside it
    // the rectangle is empty, the loops do not run and the result is 0, so a caller waiting for a
    // line simply takes another picture.
    const QRect r = area.intersected(shot.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb p = shot.pixel(x, y);
            // Grey has equal red and blue, so its difference is 0, and 25 leaves room for small
            // colour errors from the codec. A line whose blue exceeds its red by 60 still gives 30
            // when it is blended half and half with the grey.
            if (qBlue(p) - qRed(p) > 25)
                ++count;
        }
    return count;
}

// Looks the label up by object name. A drawer or label that does not exist yet gives an empty
// string, so a waiting comparison tries again instead of dereferencing null.
QString drawerStatus(SessionViewer *viewer)
{
    stage::DirectorDrawer *drawer = viewer->inspector()->directorDrawer();
    auto *label = drawer ? drawer->findChild<QLabel *>(QStringLiteral("directorStatus")) : nullptr;
    return label ? label->text() : QString();
}

} // namespace

// Qt Test runs the slots in the order declared, with initTestCase first; if that fails, the tests
// are not run. The tests share one application, window and viewer, but each opens a take of its
// own, so edits do not carry over from one test to the next.
class CanvasEditingEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cameraBubbleToTheCorner();
    void phoneBlurCaptionAndMarks();
    void keysThroughTheKeymap();

private:
    // Builds a take on disk from common defaults, lets `edit` change the project before it is
    // saved, and returns the folder. An empty string means that some step failed; openTake checks
    // for it.
    QString newTake(const std::function<void(recording::SmartProject &)> &edit);
    // Returns void because the QVERIFY family leaves the function with a plain return. The helpers
    // below return bool instead, and their callers wrap them in QVERIFY.
    void openTake(const QString &take);
    // The viewer's host rectangle `local` on the screen.
    QPoint onScreen(const QPointF &local) const;
    bool mouseTo(const QPoint &p);
    bool keys(const QString &keys);

    // Declared before m_app, as are the screen reader and the temporary folder, so they are
    // destroyed after it and outlive the application that uses them.
    std::unique_ptr<test::PulseAudioServer> m_pulse;
    std::unique_ptr<test::ScreenReader> m_screen;
    QTemporaryDir m_dir;
    QString m_media;
    QString m_root;
    // Counts the takes made so far and gives each folder a new number.
    int m_takes = 0;
    std::unique_ptr<VelmarinthApp> m_app;
    // Borrowed from m_app, like m_viewer: neither is deleted here, and both are cleared before the
    // application goes.
    MainWindow *m_window = nullptr;
    SessionViewer *m_viewer = nullptr;
};

void CanvasEditingEndToEndTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Turns key repeat off on the X server. On a slow machine a key could otherwise stay down long
    // enough to repeat, and the tests count presses: two Rights must be two frames.
    QCOMPARE(g_desktop->x(QStringLiteral("xset"), {QStringLiteral("r"), QStringLiteral("off")}), 0);
    // Both flags are stored before the application object exists, so its code finds them set from
    // its first read.
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    QSettings().setValue(QStringLiteral("viewer/keyframeCoachmarkShown"), true);
    m_pulse = std::make_unique<test::PulseAudioServer>();
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    // The environment has to name the private sound server before VelmarinthApp is built below,
    // since a client looks there when it connects.
    m_pulse->exportToEnvironment();

    // Under the working directory and not in m_dir, so the screenshots are still there after the
    // temporary folder has been removed.
    const QString shots = QDir::current().filePath(QStringLiteral("tst_canvas_editing_e2e-shots"));
    QVERIFY(QDir().mkpath(shots));
    m_screen = std::make_unique<test::ScreenReader>(*g_desktop, kScreen, shots, QStringLiteral("canvas_editing_"));

    m_media = m_dir.filePath(QStringLiteral("media"));
    QVERIFY(QDir().mkpath(m_media));
    // The clips are made once and copied into each take. 25 frames a second for 10 seconds is 250
    // frames, and the frame step in keysThroughTheKeymap relies on that rate. -g 25 puts a
    // keyframe at least every second, so a seek has few frames to decode.
    QVERIFY(runFfmpeg({"-f", "lavfi", "-i", QStringLiteral("color=c=0x808080:s=%1x%2:r=25:d=10").arg(kWidth).arg(kHeight),
                       "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt", "yuv420p",
                       "file:" + m_media + "/recording.mp4"}));
    QVERIFY(runFfmpeg({"-f", "lavfi", "-i", "testsrc=s=160x120:r=25:d=10", "-c:v", "libx264", "-preset", "ultrafast",
                       "-pix_fmt", "yuv420p", "file:" + m_media + "/webcam.mov"}));
    // An upright picture, 180 by 390, unlike the 4:3 camera clip: a resize that lost the shape
    // would show in the ratio of width to height.
    QVERIFY(runFfmpeg({"-f", "lavfi", "-i", "testsrc2=s=180x390:r=25:d=10", "-c:v", "libx264", "-preset", "ultrafast",
                       "-pix_fmt", "yuv420p", "file:" + m_media + "/iphone.mp4"}));

    m_root = m_dir.filePath(QStringLiteral("sessions"));
    QVERIFY(QDir().mkpath(m_root));
    // Saved before the application is built, so that it starts with the folder newTake writes to.
    // The update feed points at this machine, which keeps a check for updates off the network.
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), m_root},
                                    {QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});
    m_app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
    m_window = m_app->mainWindow();
    QVERIFY(m_window);
    // Leaves 320 px of the screen free on the right, which the resize drag needs to pull the
    // pointer out past the window.
    m_window->setGeometry(0, 0, 1600, 1000);
    m_window->show();
    // The mouse, the keys and the screenshots all work on the real screen, so nothing may start
    // before the window is shown there.
    QVERIFY(QTest::qWaitForWindowExposed(m_window, kWaitMs));
    m_viewer = m_window->sessionViewer;
    QVERIFY(m_viewer);
}

void CanvasEditingEndToEndTest::cleanupTestCase()
{
    m_viewer = nullptr;
    m_window = nullptr;
    // Destroyed here and not with the test object, so the application shuts down while the desktop
    // and the sound server are still up.
    m_app.reset();
}

QString CanvasEditingEndToEndTest::newTake(const std::function<void(recording::SmartProject &)> &edit)
{
    // Pads the counter to two digits: the first take is 20240601_110001, the second
    // 20240601_110002.
    const QString take = m_root + QStringLiteral("/20240601_1100%1").arg(++m_takes, 2, 10, QLatin1Char('0'));
    if (!QDir().mkpath(take))
        return {};
    // QFile::copy refuses to overwrite, so it depends on the fresh folder name. Each take gets all
    // three clips, whether or not its project uses them.
    for (const char *name : {"recording.mp4", "webcam.mov", "iphone.mp4"})
        if (!QFile::copy(m_media + QLatin1Char('/') + name, take + QLatin1Char('/') + name))
            return {};
    if (!writeJson(take + QStringLiteral("/session.json"),
                   {{"duration", kDuration},
                    {"start_time", "2024-06-01T11:00:00"},
                    {"canvas", QStringLiteral("%1x%2").arg(kWidth).arg(kHeight)},
                    {"source", "screen"}}))
        return {};
    recording::SmartProject project;
    project.smartCapture = true;
    project.duration = kDuration;
    project.sources.screen = QStringLiteral("recording.mp4");
    project.background.enabled = false;
    project.cursor.enabled = false;
    // Runs after the defaults above, so a test can override any of them, and before the save, so
    // its changes reach project.json.
    edit(project);
    QString error;
    // The order matters: the session is marked as a project only once project.json has been saved,
    // because a failed save skips the second call.
    if (!recording::saveProject(take, project, &error) || !recording::markSessionAsProject(take, &error)) {
        qWarning() << error;
        return {};
    }
    return take;
}

void CanvasEditingEndToEndTest::openTake(const QString &take)
{
    QVERIFY(!take.isEmpty());
    m_app->onSessionClicked(take);
    QCOMPARE(m_window->currentPage(), MainWindow::StagePage);
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isCompositeMounted(), kWaitMs);
    // Being mounted is not enough: the tests turn videoRect into mouse positions, so the layout
    // must first have given the picture a real size.
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->compositor()->videoRect().width() > 200, kWaitMs);
    // At 2 s the blurs, the caption and the camera or phone of the tests are on show, and the zoom
    // that starts at 6 s is not yet active, so positions map to the picture unscaled.
    m_viewer->onSeek(2.0);
}

QPoint CanvasEditingEndToEndTest::onScreen(const QPointF &local) const
{
    // Rounds to whole pixels, so the pointer can be up to half a pixel away from the computed
    // point. The pixel tolerances in the tests allow for that.
    return m_viewer->compositorHost()->mapToGlobal(local.toPoint());
}

bool CanvasEditingEndToEndTest::mouseTo(const QPoint &p)
{
    const bool moved =
        m_screen->xdotool({"mousemove", "--sync", QString::number(p.x()), QString::number(p.y())}) == 0;
    // Lets the application handle each move before the next one is sent. Otherwise the steps of a
    // drag could pile up and be merged into a single jump.
    QCoreApplication::processEvents();
    return moved;
}

// Takes X key names separated by single spaces, so "period period" is two presses. True means only
// that xdotool ran; what a key did must be waited for by the caller.
bool CanvasEditingEndToEndTest::keys(const QString &keys)
{
    const int rc = m_screen->xdotool(QStringList{"key", "--delay", "40"} + keys.split(QLatin1Char(' ')));
    QCoreApplication::processEvents();
    return rc == 0;
}

void CanvasEditingEndToEndTest::cameraBubbleToTheCorner()
{
    // The bubble starts in the opposite corner, so the "br" found in the file later can only come
    // from the drag.
    const QString take = newTake([](recording::SmartProject &p) {
        p.sources.camera = QStringLiteral("webcam.mov");
        p.camera.enabled = true;
        p.camera.track = QStringLiteral("webcam.mov");
        p.camera.layout = recording::CameraLayout::TopLeft;
        p.camera.size = 0.15;
    });
    openTake(take);
    const QRectF area = m_viewer->compositor()->videoRect();
    QRectF bubble;
    // The macro evaluates its condition again until it holds, and the assignment inside it leaves
    // the last rectangle in `bubble`.
    QTRY_VERIFY_WITH_TIMEOUT(!(bubble = m_viewer->cameraOverlayRect()).isEmpty(), kWaitMs);
    // The bottom-right preset's centre, 3 px off.
    const recording::RectN preset = recording::cameraCornerRect(
        recording::CameraLayout::BottomRight, bubble.width() / area.width(), bubble.height() / area.height());
    // The preset is in fractions of the picture. With a picture 1000 px wide, x = 0.8 and w =
    // 0.15, the centre is at 875 px and the target at 872. Being slightly off shows that the snap,
    // not the pointer, finishes the move.
    const QPointF target(area.left() + (preset.x + preset.w / 2) * area.width() - 3,
                         area.top() + (preset.y + preset.h / 2) * area.height() + 2);

    QVERIFY(mouseTo(onScreen(bubble.center())));
    QCOMPARE(m_screen->xdotool({"mousedown", "1"}), 0);
    // Moves in eighths of the way: step 4 is halfway and step 8 is the target itself.
    for (int i = 1; i <= 8; ++i)
        QVERIFY(mouseTo(onScreen(bubble.center() + (target - bubble.center()) * (i / 8.0))));
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->pictureDragActive(), kWaitMs);
    // Checked with the button still down, because the guides belong to the running drag. A
    // negative position means that there is no guide.
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->compositor()->overlays().guideX >= 0, kWaitMs);
    const stage::CompositorPreview::Overlays o = m_viewer->compositor()->overlays();
    QVERIFY(o.guideY >= 0);
    // Both guide lines on the screen.
    const QPoint vertical = onScreen(QPointF(o.guideX, area.top()));
    const QPoint horizontal = onScreen(QPointF(area.left(), o.guideY));
    // A band 3 px wide centred on the guide, over the top third of the picture. The row below
    // covers the left third, so both stay clear of the bubble at the bottom right.
    const QRect column(vertical.x() - 1, vertical.y() + 4, 3, int(area.height() / 3));
    const QRect row(horizontal.x() + 4, horizontal.y() - 1, int(area.width() / 3), 3);
    // A line runs along each: most of a 3 px band across it is tinted.
    const auto shows = [&](const QImage &s) {
        // A full line gives at least one tinted pixel per row of the band. With a column 200 px
        // high that is 200 or more, and over 100 are required, so stray pixels do not pass and
        // small gaps do no harm.
        return tinted(s, column) > column.height() / 2 && tinted(s, row) > row.width() / 2;
    };
    const QImage shot =
        test::retakeUntil([&] { return m_screen->screenshot(QStringLiteral("camera_guides")); }, shows, kWaitMs);
    QVERIFY2(tinted(shot, column) > column.height() / 2, "no vertical guide on the screen");
    QVERIFY2(tinted(shot, row) > row.width() / 2, "no horizontal guide on the screen");
    // Created before the release, so the save that the drop causes cannot be missed.
    QSignalSpy saved(m_viewer, &SessionViewer::projectSaved);
    QCOMPARE(m_screen->xdotool({"mouseup", "1"}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!saved.isEmpty(), kWaitMs);
    QCOMPARE(saved.first().first().toBool(), true);
    // Dropping on the preset must store its name and no free centre. The default in get lets a
    // missing cx or cy count the same as -1.
    QString why = pythonCheck(take, "c=d['camera']\n"
                                    "assert c['layout']=='br', c\n"
                                    "assert c.get('cx',-1)==-1 and c.get('cy',-1)==-1, c\n");
    QVERIFY2(why.isEmpty(), qPrintable(why));

    // Resized from its corner far to the right: half the width at most.
    QRectF r;
    QTRY_VERIFY_WITH_TIMEOUT(!(r = m_viewer->cameraOverlayRect()).isEmpty(), kWaitMs);
    // Two pixels inside the corner, so that the press lands on the bubble and not on the picture
    // beside it.
    const QPointF corner = r.bottomRight() - QPointF(2, 2);
    QVERIFY(mouseTo(onScreen(corner)));
    QCOMPARE(m_screen->xdotool({"mousedown", "1"}), 0);
    // Small steps of 8 to 32 px get the resize going before the long jump to the edge of the
    // screen. The held button keeps the pointer with the window even when it is outside it.
    for (int i = 1; i <= 4; ++i)
        QVERIFY(mouseTo(onScreen(corner + QPointF(i * 8, 0))));
    QVERIFY(mouseTo(QPoint(kScreen.width() - 5, onScreen(corner).y())));
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->project().camera.size, 0.5, kWaitMs);
    // The list still holds the save from the first drop, which would satisfy the wait below at
    // once.
    saved.clear();
    QCOMPARE(m_screen->xdotool({"mouseup", "1"}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!saved.isEmpty(), kWaitMs);
    why = pythonCheck(take, "assert d['camera']['size']==0.5, d['camera']\n");
    QVERIFY2(why.isEmpty(), qPrintable(why));

    // Dragged again, Escape before the release: nothing moves or is written.
    const QByteArray before = fileBytes(take + QStringLiteral("/project.json"));
    QTRY_VERIFY_WITH_TIMEOUT(!(r = m_viewer->cameraOverlayRect()).isEmpty(), kWaitMs);
    const QPointF centre = r.center();
    QVERIFY(mouseTo(onScreen(centre)));
    QCOMPARE(m_screen->xdotool({"mousedown", "1"}), 0);
    for (int i = 1; i <= 4; ++i)
        QVERIFY(mouseTo(onScreen(centre - QPointF(i * 20, i * 10))));
    // Escape must not be sent before the drag is active, or it would act on the selection or the
    // section, as in the last test.
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->pictureDragActive(), kWaitMs);
    QVERIFY(keys("Escape"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_viewer->pictureDragActive(), kWaitMs);
    // The button is still physically down after the cancel. Its release must not count as a drop.
    QCOMPARE(m_screen->xdotool({"mouseup", "1"}), 0);
    QCOMPARE(m_viewer->cameraOverlayRect(), r);
    // The take is still open: Escape went to the drag, not to the window.
    QCOMPARE(m_window->currentPage(), MainWindow::StagePage);
    QCOMPARE(m_viewer->sessionDir(), take);
    // The take is closed before the file is compared, so a write caused by closing it would be
    // caught as well.
    m_viewer->unloadSession();
    QCOMPARE(fileBytes(take + QStringLiteral("/project.json")), before);
}

// Works through one take in sequence: phone, blur, caption, then marks. The items sit in different
// parts of the picture, so a press reaches the one intended, and the zoom lies after the caption
// and the blur have ended.
void CanvasEditingEndToEndTest::phoneBlurCaptionAndMarks()
{
    const QString take = newTake([](recording::SmartProject &p) {
        p.iphone.enabled = true;
        p.iphone.path = QStringLiteral("iphone.mp4");
        p.iphone.size = 0.2;
        p.iphone.cx = 0.75;
        p.iphone.cy = 0.5;
        recording::BlurItem b;
        b.startMs = 0;
        b.endMs = 5000;
        b.x = 0.05;
        b.y = 0.55;
        p.blurs << b;
        recording::CaptionItem c;
        c.tStart = 0;
        c.tEnd = 5;
        c.text = QStringLiteral("Open the settings");
        c.position = QStringLiteral("top");
        p.captions << c;
        recording::ZoomSegment z;
        z.startMs = 6000;
        z.endMs = 9500;
        z.level = 2.0;
        z.edit = true;
        p.zoom.segments << z;
    });
    openTake(take);
    const QRectF area = m_viewer->compositor()->videoRect();
    // Presses, moves in sixths of the way and releases. It does not wait for the save, so `saved`
    // must be empty before the call and waited on after it.
    const auto drag = [&](const QPointF &from, const QPointF &to) {
        QVERIFY(mouseTo(onScreen(from)));
        QCOMPARE(m_screen->xdotool({"mousedown", "1"}), 0);
        for (int i = 1; i <= 6; ++i)
            QVERIFY(mouseTo(onScreen(from + (to - from) * (i / 6.0))));
        QCOMPARE(m_screen->xdotool({"mouseup", "1"}), 0);
    };
    QSignalSpy saved(m_viewer, &SessionViewer::projectSaved);

    // The iPhone layer from its corner, 40 px to the right: the top-left corner and
    // the shape stay.
    QRectF phone;
    QTRY_VERIFY_WITH_TIMEOUT(!(phone = m_viewer->iphoneOverlayRect()).isEmpty(), kWaitMs);
    // Both points lie 3 px above the bottom edge, so the move is purely sideways: from 3 px inside
    // the right edge to 37 px outside it, 40 px in all.
    drag(phone.bottomRight() - QPointF(3, 3), phone.bottomRight() + QPointF(37, -3));
    QTRY_VERIFY_WITH_TIMEOUT(!saved.isEmpty(), kWaitMs);
    const QRectF grown = m_viewer->iphoneOverlayRect();
    QVERIFY2(std::abs(grown.left() - phone.left()) < 1.5 && std::abs(grown.top() - phone.top()) < 1.5,
             qPrintable(QStringLiteral("%1,%2 from %3,%4").arg(grown.left()).arg(grown.top()).arg(phone.left()).arg(phone.top())));
    // The new width reaches from the left edge to the pointer.
    QVERIFY2(std::abs(grown.width() - (phone.right() + 37 - phone.left())) < 2,
             qPrintable(QStringLiteral("%1 for %2").arg(grown.width()).arg(phone.width())));
    QVERIFY(std::abs(grown.width() / grown.height() - phone.width() / phone.height()) < 0.03);
    // Seventeen significant digits are enough to write a double without loss, so the file is
    // compared with the value the viewer really holds.
    QString why = pythonCheck(take, QStringLiteral("i=d['iphone']\nassert abs(i['size']-%1)<1e-6, i\nassert i['layout']=='', i\n")
                                        .arg(m_viewer->project().iphone.size, 0, 'g', 17));
    QVERIFY2(why.isEmpty(), qPrintable(why));

    // The blur: selected with its eight handles, its centre dropped 3 px off
    // the picture's centre snaps onto both centre lines.
    QRectF blur = m_viewer->blurOverlayRect(0);
    QVERIFY(mouseTo(onScreen(blur.center())));
    m_screen->click(onScreen(blur.center()), true);
    QTRY_VERIFY2_WITH_TIMEOUT(m_viewer->selectedBlur() == 0,
                              qPrintable(QStringLiteral("banner %1, context %2")
                                             .arg(m_viewer->selectedBanner())
                                             .arg(m_viewer->currentContext())),
                              kWaitMs);
    QCOMPARE(m_viewer->compositor()->overlays().regionHandleMask, 0xFF);
    saved.clear();
    blur = m_viewer->blurOverlayRect(0);
    // The check below allows only 1e-9. On a picture 1000 px wide, a drop 3 px off without the
    // snap would store a centre of 0.503 and fail.
    drag(blur.center(), area.center() + QPointF(3, -2));
    QTRY_VERIFY_WITH_TIMEOUT(!saved.isEmpty(), kWaitMs);
    why = pythonCheck(take, "b=d['blurs'][0]\nassert abs(b['x']+b['w']/2-0.5)<1e-9 and abs(b['y']+b['h']/2-0.5)<1e-9, b\n");
    QVERIFY2(why.isEmpty(), qPrintable(why));

    // The caption dropped on the bottom line becomes "bottom".
    recording::CaptionLayout shown;
    // Called for the layout it fills in, not for the hit: the point need not lie on the caption,
    // and shown.active ends the wait once a caption is on show.
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->pointOnTextBanner(QPointF(), &shown) || shown.active, kWaitMs);
    const QRectF banner = m_viewer->videoRectFromNorm(QRectF(shown.x, shown.y, shown.w, shown.h));
    // Puts the caption's lower edge at 0.94 of the height. For a height of 0.1 the centre is at
    // 0.94 - 0.05 = 0.89, and the drop is 2 px and 3 px off the exact point.
    const QPointF bottomLine(area.center().x() + 2, area.top() + (0.94 - shown.h / 2) * area.height() - 3);
    saved.clear();
    drag(banner.center(), bottomLine);
    QTRY_VERIFY_WITH_TIMEOUT(!saved.isEmpty(), kWaitMs);
    why = pythonCheck(take, "c=d['captions'][0]\nassert c['position']=='bottom', c\nassert c.get('cy',-1)==-1, c\n");
    QVERIFY2(why.isEmpty(), qPrintable(why));

    // A click on the timeline's marks lane turns drawing on.
    m_viewer->onSeek(7.5);
    TimelineBar *timeline = m_viewer->timeline();
    // The height is 92 + 104 + 13 = 209 px from the timeline's top, where 13 is half of the 26 px
    // step and so aims at the middle of a lane. It must follow any change in the timeline's
    // layout.
    const QPoint marksLane = timeline->mapToGlobal(QPoint(60, 92 + 4 * 26 + 13));
    QVERIFY(mouseTo(marksLane));
    m_screen->click(marksLane, true);
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->annotateTool(), QStringLiteral("draw"), kWaitMs);
    QCOMPARE(m_viewer->currentContext(), 9);
    // Sets the playhead again after the click on the timeline, so that the stroke falls inside the
    // zoom from 6 to 9.5 s.
    m_viewer->onSeek(7.5);
    // The stroke's expected length and width both depend on the zoom being exactly 2 here, so
    // drawing waits for it.
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(m_viewer->compositor()->composite()->zoomLevelAt(7.5) - 2.0) < 1e-6, kWaitMs);

    // A stroke across a fifth of the zoomed picture: stored over a tenth of
    // the source, its width halved, and drawn over the picture.
    saved.clear();
    const QPointF from(area.left() + 0.4 * area.width(), area.top() + 0.7 * area.height());
    QVERIFY(mouseTo(onScreen(from)));
    QCOMPARE(m_screen->xdotool({"mousedown", "1"}), 0);
    // Ten steps of 0.02 make 0.2 of the shown width, which at zoom 2 is 0.1 of the source. Odd
    // steps lie 6 px lower, so the line is a zigzag.
    for (int i = 1; i <= 10; ++i)
        QVERIFY(mouseTo(onScreen(from + QPointF(0.02 * i * area.width(), (i % 2) * 6.0))));
    QCOMPARE(m_screen->xdotool({"mouseup", "1"}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!saved.isEmpty(), kWaitMs);
    // Accepts points stored either as lists or as objects with an x, so only the extent of the
    // stroke matters and not the form of the file.
    why = pythonCheck(take, "a=d['annotations']\nassert len(a)==1, a\nm=a[0]['marks'][0]\n"
                            "xs=[p[0] if isinstance(p,list) else p['x'] for p in m['points']]\n"
                            "assert abs((max(xs)-min(xs))-0.1)<0.02, xs\n"
                            "assert abs(m['width']-0.002)<1e-6, m\n");
    QVERIFY2(why.isEmpty(), qPrintable(why));
    // Reaches from 10 px above the start to 16 px below it, which holds the 6 px zigzag and the
    // thickness of the line.
    const QRect strokeBand(onScreen(from).x(), onScreen(from).y() - 10, int(0.2 * area.width()), 26);
    const QImage drawn = test::retakeUntil([&] { return m_screen->screenshot(QStringLiteral("marks_stroke")); },
                                           [&](const QImage &s) { return tinted(s, strokeBand) > 40; }, kWaitMs);
    QVERIFY2(tinted(drawn, strokeBand) > 40, "the stroke is not on the screen");

    // Cleared from the inspector: the moment goes.
    saved.clear();
    // Emits the inspector's signal directly, so this step tests the handling of the request and
    // not the control that sends it.
    emit m_viewer->inspector()->guideAnnotateClearRequested();
    QTRY_VERIFY_WITH_TIMEOUT(!saved.isEmpty(), kWaitMs);
    why = pythonCheck(take, "assert d.get('annotations',[])==[], d.get('annotations')\n");
    QVERIFY2(why.isEmpty(), qPrintable(why));
    QVERIFY(keys("Escape"));
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->annotateTool().isEmpty(), kWaitMs);
}

void CanvasEditingEndToEndTest::keysThroughTheKeymap()
{
    // Two identical blurs, so that "[" has another one to go to and one remains after Delete. Both
    // last from 1 to 9 s, which includes the 3 s used below.
    const QString take = newTake([](recording::SmartProject &p) {
        p.sources.camera = QStringLiteral("webcam.mov");
        p.camera.enabled = true;
        p.camera.track = QStringLiteral("webcam.mov");
        p.camera.layout = recording::CameraLayout::TopRight;
        recording::BlurItem b;
        b.startMs = 1000;
        b.endMs = 9000;
        b.x = 0.1;
        b.y = 0.1;
        p.blurs << b << b;
    });
    openTake(take);
    SessionViewer *v = m_viewer;
    // Keys go where the user last clicked: the picture, beside the blurs.
    QVERIFY(mouseTo(onScreen(m_viewer->compositor()->videoRect().center())));
    m_screen->click(onScreen(m_viewer->compositor()->videoRect().center()), true);
    // Keys go to the widget that has the focus, so none may be typed before the viewer has it.
    QTRY_VERIFY_WITH_TIMEOUT(v->hasFocus(), kWaitMs);
    // That click pinned a snapshot at 2 s.
    QTRY_COMPARE_WITH_TIMEOUT(v->pinTimes().size(), 1, kWaitMs);

    // A frame of the take's recording (25 frames a second).
    const double frame = 1.0 / 25.0;
    QVERIFY(keys("Home"));
    // A frame lasts 0.04 s and kNear is 0.008, so being a single frame off fails. Each check below
    // starts from the position the previous key left.
    QTRY_VERIFY_WITH_TIMEOUT(v->playbackPosition() < kNear, kWaitMs);
    QVERIFY(keys("Right Right"));
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(v->playbackPosition() - 2 * frame) < kNear, kWaitMs);
    QVERIFY(keys("Left"));
    QTRY_VERIFY2_WITH_TIMEOUT(std::abs(v->playbackPosition() - frame) < kNear,
                              qPrintable(QString("at %1, focus %2")
                                             .arg(v->playbackPosition())
                                             .arg(QApplication::focusWidget()
                                                      ? QApplication::focusWidget()->metaObject()->className()
                                                      : "none")),
                              kWaitMs);
    // Full stop and comma move by a second: from 0.04 to 2.04, then back to 1.04.
    QVERIFY(keys("period period"));
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(v->playbackPosition() - (2 + frame)) < kNear, kWaitMs);
    QVERIFY(keys("comma"));
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(v->playbackPosition() - (1 + frame)) < kNear, kWaitMs);
    QVERIFY(keys("End"));
    // The wider margin of 0.058 s admits the start of the last frame, which at 25 frames a second
    // is 0.04 s before the end.
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(v->playbackPosition() - v->duration()) < kNear + 0.05, kWaitMs);
    v->onSeek(1.5);
    QVERIFY(keys("i"));
    v->onSeek(8.5);
    QVERIFY(keys("o"));
    QTRY_COMPARE_WITH_TIMEOUT(v->trimOut(), 8.5, kWaitMs);
    // Needs no wait of its own: "i" was typed before "o", so it has been handled by the time the
    // out point is there.
    QCOMPARE(v->trimIn(), 1.5);
    v->onSeek(5.0);
    QVERIFY(keys("k"));
    QTRY_COMPARE_WITH_TIMEOUT(v->pinTimes().size(), 2, kWaitMs);

    // Space plays and pauses.
    QVERIFY(keys("space"));
    QTRY_VERIFY_WITH_TIMEOUT(v->isPlaying(), kWaitMs);
    QVERIFY(keys("space"));
    QTRY_VERIFY_WITH_TIMEOUT(!v->isPlaying(), kWaitMs);

    // "+" is Shift and "=" on this keymap: the insert menu opens. It runs
    // its own event loop, so it is looked for from a timer, which closes it
    // with Escape: the menu takes that key, the take stays open.
    bool menuSeen = false;
    QTimer poll;
    poll.setInterval(50);
    connect(&poll, &QTimer::timeout, this, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (menuSeen || !menu || !menu->isVisible())
            return;
        // Set, and the timer stopped, before the key is sent. A second Escape would find no menu
        // and go to the viewer instead.
        menuSeen = true;
        poll.stop();
        m_screen->xdotool({"key", "Escape"});
    });
    // Must run before the key is typed, because keys() may not return until the menu has been
    // closed.
    poll.start();
    QVERIFY(keys("plus"));
    QTRY_VERIFY_WITH_TIMEOUT(menuSeen, kWaitMs);
    poll.stop();
    QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activePopupWidget(), kWaitMs);
    QCOMPARE(v->sessionDir(), take);

    // "]" selects the first blur, the arrows move it, "[" goes back round.
    v->onSeek(3.0);
    QVERIFY(keys("bracketright"));
    QTRY_VERIFY_WITH_TIMEOUT(v->selectedBlur() >= 0, kWaitMs);
    const int blur = v->selectedBlur();
    // Puts the playhead back inside the blur in case selecting it moved the time.
    v->onSeek(3.0);
    const double y = v->project().blurs.at(blur).y;
    QVERIFY(keys("Down"));
    // One press of Down adds 0.005 of the height, here from 0.1 to 0.105.
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(v->project().blurs.at(blur).y - (y + 0.005)) < 1e-9, kWaitMs);
    QVERIFY(keys("bracketleft"));
    // With two blurs, a different index can only be the other one.
    QTRY_VERIFY_WITH_TIMEOUT(v->selectedBlur() != blur, kWaitMs);
    // Delete removes the selected blur.
    QVERIFY(keys("Delete"));
    QTRY_COMPARE_WITH_TIMEOUT(v->project().blurs.size(), 1, kWaitMs);
    QCOMPARE(v->selectedBlur(), -1);

    // Ctrl+Z: an AI edit first (the offline parser answers here), then the
    // last pin, then there is nothing to undo.
    const qsizetype zooms = v->project().zoom.segments.size();
    // Submits the text through the inspector's signal without typing it. One more zoom segment
    // than before shows that the command was carried out.
    emit v->inspector()->commandSubmitted(QStringLiteral("zoom in at 0:02"));
    QTRY_VERIFY_WITH_TIMEOUT(v->isAiUndoAvailable(), kWaitMs);
    QCOMPARE(v->project().zoom.segments.size(), zooms + 1);
    // The command may have left the focus elsewhere or nowhere. For a null focus widget
    // isAncestorOf is false, so the viewer takes the focus in that case too, and Ctrl+Z reaches
    // it.
    if (!v->isAncestorOf(QApplication::focusWidget()) && QApplication::focusWidget() != v)
        v->setFocus();
    QVERIFY(keys("ctrl+z"));
    QTRY_VERIFY_WITH_TIMEOUT(!v->isAiUndoAvailable(), kWaitMs);
    QCOMPARE(v->project().zoom.segments.size(), zooms);
    // The first undo took back only the AI edit; both pins are untouched.
    QCOMPARE(v->pinTimes().size(), 2);
    QVERIFY(keys("ctrl+z"));
    QTRY_COMPARE_WITH_TIMEOUT(v->pinTimes().size(), 1, kWaitMs);
    // One pin is left, the one from the first click, yet it cannot be undone: only the latest pin
    // can be taken back. The third Ctrl+Z therefore changes nothing but the status text.
    QVERIFY(!v->canUndoPin());
    QVERIFY(keys("ctrl+z"));
    QTRY_COMPARE_WITH_TIMEOUT(drawerStatus(v), QStringLiteral("Nothing to undo"), kWaitMs);

    // Three Escapes: the camera bubble's selection, its section, the take.
    v->onSeek(3.0);
    QRectF camera;
    QTRY_VERIFY_WITH_TIMEOUT(!(camera = v->cameraOverlayRect()).isEmpty(), kWaitMs);
    QVERIFY(mouseTo(onScreen(camera.center())));
    m_screen->click(onScreen(camera.center()), true);
    QTRY_VERIFY_WITH_TIMEOUT(v->cameraBubbleSelected(), kWaitMs);
    // Clicking the bubble opens section 3 as well as selecting it. The first Escape drops only the
    // selection, the second returns to section 0 with the take still open, and the third closes
    // the take.
    QCOMPARE(v->currentContext(), 3);
    QVERIFY(keys("Escape"));
    QTRY_VERIFY_WITH_TIMEOUT(!v->cameraBubbleSelected(), kWaitMs);
    QCOMPARE(v->currentContext(), 3);
    QVERIFY(keys("Escape"));
    QTRY_COMPARE_WITH_TIMEOUT(v->currentContext(), 0, kWaitMs);
    QCOMPARE(v->sessionDir(), take);
    QVERIFY(keys("Escape"));
    QTRY_VERIFY_WITH_TIMEOUT(v->sessionDir().isEmpty(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->currentPage() != MainWindow::StagePage, kWaitMs);
}

int main(int argc, char *argv[])
{
    // The desktop is passed through g_desktop, which has to be set before initTestCase uses it.
    return test::runOnPrivateDesktop<CanvasEditingEndToEndTest>(argc, argv, kScreen, g_desktop, __FILE__);
}

#include "tst_canvas_editing_e2e.moc"
