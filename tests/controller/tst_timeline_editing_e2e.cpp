// Timeline editing in the session viewer as a user does it: the real
// controller and main window on a private desktop (Xvfb, openbox) with a
// private PulseAudio daemon. The insert menu is opened with the timeline's
// insert button, its entries chosen, chips and trim handles dragged and the
// inspector's buttons pressed with xdotool; the outcome is judged on x11grab
// screenshots, on a recording of the null sink's monitor and on project.json
// as Python's json reads it.
//
// The takes' picture tells the checks apart: four quadrants of distinct
// colours inside a white frame, and a black bar in the upper band that walks
// from left to right as the take plays (its place gives the time of the frame
// shown). A zoom into the middle pushes the frame and the bar out of the
// picture and enlarges the quadrants to the edges; a banner changes only the
// lower band.
#include "app/controller/VelmarinthApp.h"
#include "app/shell/Application.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/PlaybackControlBar.h"
#include "gui/SessionViewer.h"
#include "gui/TimelineBar.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/ProjectFromRecording.h"
#include "recording/edit/SmartComposite.h"
#include "recording/edit/SmartProject.h"
#include "stage/CompositorPreview.h"
#include "stage/StageControlPanel.h"
#include "tests/controller/ScreenReader.h"
#include "tests/controller/DesktopTestMain.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/AudioAnalysis.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestEnv.h"

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidgetAction>
#include <QtTest>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>

using namespace velmarinth;

namespace {

test::DesktopSession *g_desktop = nullptr;
const QSize kScreen(1920, 1080);
// Every wait in here is at least this long: a starved machine shows and
// plays everything late, never not at all.
constexpr int kWaitMs = 60000;
constexpr double kDuration = 10.0;
constexpr double kToneHz = 440;

// The picture: 640 x 360, a white frame 40 px wide around four quadrants,
// and a 12 x 40 black bar at y 40 whose left edge is 40 + t / 10 * 548.
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFrame = 40;
constexpr int kBarWidth = 12;
constexpr int kBarTravel = kWidth - 2 * kFrame - kBarWidth;
const QColor kTopLeft(0xDC, 0x28, 0x28);
const QColor kTopRight(0x28, 0xB4, 0x3C);
const QColor kBottomLeft(0x28, 0x46, 0xDC);
const QColor kBottomRight(0xE6, 0xC8, 0x28);
const QColor kWhite(0xFF, 0xFF, 0xFF);
// Colours come back through H.264, the preview's scaling and x11grab.
constexpr int kTolerance = 48;

// The insert menu's entries in their order, and its background.
const QStringList kEntries{QStringLiteral("Zoom here"),         QStringLiteral("Blur a region"),
                           QStringLiteral("Camera off from here"), QStringLiteral("Feature the camera"),
                           QStringLiteral("Text banner here"),  QStringLiteral("iPhone off from here"),
                           QStringLiteral("Feature the iPhone"), QStringLiteral("◇ Snapshot here")};
const QColor kMenuGround(0x1D, 0x1F, 0x27);

bool runFfmpeg(const QStringList &args)
{
    QByteArray output;
    const int rc = test::runProcess(AppPaths::ffmpegPath(), QStringList{"-hide_banner", "-loglevel", "error", "-y"} + args,
                                    &output, 240000);
    if (rc != 0)
        qWarning() << "ffmpeg:" << output;
    return rc == 0;
}

// The screen recording: the quadrants, frame and walking bar of the header
// with a steady tone on its sound track (the system audio), a keyframe every
// second as the recorder writes them.
bool makeScreenRecording(const QString &mp4)
{
    const QString d = QString::number(kDuration);
    const QString quadrant = QStringLiteral("color=c=0x%1:s=%2x%3:r=25:d=%4");
    const QString graph =
        quadrant.arg(kTopLeft.name().mid(1)).arg(kWidth / 2).arg(kHeight / 2).arg(d) + QStringLiteral("[tl];")
        + quadrant.arg(kTopRight.name().mid(1)).arg(kWidth / 2).arg(kHeight / 2).arg(d) + QStringLiteral("[tr];")
        + quadrant.arg(kBottomLeft.name().mid(1)).arg(kWidth / 2).arg(kHeight / 2).arg(d) + QStringLiteral("[bl];")
        + quadrant.arg(kBottomRight.name().mid(1)).arg(kWidth / 2).arg(kHeight / 2).arg(d) + QStringLiteral("[br];")
        + QStringLiteral("[tl][tr]hstack[top];[bl][br]hstack[bottom];[top][bottom]vstack,"
                         "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=%1[picture];")
              .arg(kFrame)
        + QStringLiteral("color=c=black:s=%1x40:r=25:d=%2[bar];").arg(kBarWidth).arg(d)
        + QStringLiteral("[picture][bar]overlay=x='%1+t/%2*%3':y=%1:eval=frame,format=yuv420p[v];")
              .arg(kFrame)
              .arg(d)
              .arg(kBarTravel)
        + QStringLiteral("sine=f=%1:d=%2[a]").arg(kToneHz).arg(d);
    return runFfmpeg({"-filter_complex", graph, "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-preset",
                      "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "file:" + mp4});
}

bool makeClip(const QString &path, const QString &source)
{
    return runFfmpeg({"-f", "lavfi", "-i", source, "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-pix_fmt",
                      "yuv420p", "file:" + path});
}

bool writeJson(const QString &path, const QJsonObject &o)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(o).toJson()) > 0;
}

// Python's json reading the take's project.json and running `check` on it
// as `d`: empty when every assertion held, else what Python said.
QString pythonCheck(const QString &take, const QString &check)
{
    const QString script = QStringLiteral("import json,sys\nd=json.load(open(sys.argv[1]))\n") + check;
    QByteArray output;
    const int rc = test::runProcess(test::TestEnv::python(), {"-c", script, take + QStringLiteral("/project.json")},
                                    &output, kWaitMs);
    return rc == 0 ? QString() : QStringLiteral("python: rc %1: %2").arg(rc).arg(QString::fromUtf8(output));
}

QPoint globalCentre(const QWidget *w, const QRectF &local)
{
    return w->mapToGlobal(local.center().toPoint());
}

// Mean colour of a 5 x 5 patch; invalid outside the picture.
QColor colourAt(const QImage &shot, const QPoint &at)
{
    int r = 0, g = 0, b = 0;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            if (!shot.valid(at.x() + dx, at.y() + dy))
                return {};
            const QRgb c = shot.pixel(at.x() + dx, at.y() + dy);
            r += qRed(c);
            g += qGreen(c);
            b += qBlue(c);
        }
    return QColor(r / 25, g / 25, b / 25);
}

// A point of the take's picture on the screen.
QPoint inPicture(const QRectF &video, double fx, double fy)
{
    return QPointF(video.left() + fx * video.width(), video.top() + fy * video.height()).toPoint();
}

struct Probe {
    double fx;
    double fy;
    QColor colour;
};

// Unzoomed: the white frame at the picture's edges, each quadrant where it
// stands. Zoomed twice into the middle: the same edge points show the
// quadrants, enlarged over where the frame was.
const QList<Probe> kUnzoomed{{0.03, 0.35, kWhite},      {0.97, 0.65, kWhite},       {0.25, 0.04, kWhite},
                            {0.75, 0.96, kWhite},      {0.25, 0.35, kTopLeft},     {0.75, 0.35, kTopRight},
                            {0.25, 0.7, kBottomLeft},  {0.75, 0.7, kBottomRight}};
const QList<Probe> kZoomed{{0.03, 0.35, kTopLeft},     {0.97, 0.65, kBottomRight}, {0.25, 0.04, kTopLeft},
                          {0.75, 0.96, kBottomRight}, {0.03, 0.65, kBottomLeft},  {0.97, 0.35, kTopRight}};

// Empty when every probe shows its colour, else the first one that does not.
QString probesMiss(const QImage &shot, const QRectF &video, const QList<Probe> &probes)
{
    if (shot.isNull() || video.isEmpty())
        return QStringLiteral("no screenshot or no picture on the screen");
    for (const Probe &p : probes) {
        const QColor seen = colourAt(shot, inPicture(video, p.fx, p.fy));
        if (!seen.isValid() || !test::near(seen, p.colour, kTolerance))
            return QStringLiteral("at %1,%2 of the picture %3 where %4 belongs")
                .arg(p.fx)
                .arg(p.fy)
                .arg(seen.isValid() ? seen.name() : QStringLiteral("nothing"), p.colour.name());
    }
    return {};
}

// The time of the frame shown, read from the walking bar; -1 when the upper
// band shows no single bar (a zoomed picture, or no picture).
double barTime(const QImage &shot, const QRectF &video)
{
    if (shot.isNull() || video.isEmpty())
        return -1;
    const int y = int(video.top() + video.height() * (kFrame + 20.0) / kHeight);
    const int from = int(video.left() + video.width() * kFrame / kWidth) + 2;
    const int to = int(video.right() - video.width() * kFrame / kWidth) - 2;
    int first = -1, last = -1, runs = 0;
    bool inRun = false;
    for (int x = from; x <= to; ++x) {
        const bool dark = shot.valid(x, y) && qGray(shot.pixel(x, y)) < 50;
        if (dark && !inRun) {
            ++runs;
            first = first < 0 ? x : first;
        }
        if (dark)
            last = x;
        inRun = dark;
    }
    if (runs != 1)
        return -1;
    const double centre = ((first + last) / 2.0 - video.left()) / video.width() * kWidth;
    return (centre - kFrame - kBarWidth / 2.0) / kBarTravel * kDuration;
}

// Pixels of `area` whose colour moved by more than `by` on some channel.
int changedPixels(const QImage &a, const QImage &b, const QRect &area, int by)
{
    int changed = 0;
    const QRect r = area.intersected(a.rect()).intersected(b.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) > by || std::abs(qGreen(p) - qGreen(q)) > by
                || std::abs(qBlue(p) - qBlue(q)) > by)
                ++changed;
        }
    return changed;
}

// What the insert menu showed while it was open.
struct MenuSeen {
    QString header;
    QStringList entries;
    QHash<QString, bool> enabled;
    QHash<QString, QString> tips;
    int withIcons = 0;
    bool tooltipsShown = false;
    QRect area;
    QImage shot;
};

} // namespace

class TimelineEditingEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void zoomFromTheMenuDraggedAndRemoved();
    void textBannerDrawnAndRetyped();
    void cameraEntriesFollowTheRecording();
    void mutingTheSystemTrackSilencesIt();
    void draggingTheTrimHandlesSetsTheTrim();

private:
    // A new take folder holding the screen recording as a project; `layers`
    // adds two webcam segments (0-4.2 s and 6 s to the end) and an iPhone
    // clip.
    QString newTake(bool layers);
    void openTake(const QString &take, bool readBar = true);
    QRectF videoOnScreen() const;
    // Seeks the viewer and waits until the preview shows that frame (read
    // from the bar, unless the take's layers may cover it).
    void seekAndShow(double t, bool readBar = true);
    // The pointer off the picture and the timeline: hovering them shows
    // chrome and tooltips that screenshots would take for the program's
    // answer.
    void parkPointer();
    QImage shotShowing(const QString &name, const std::function<bool(const QImage &)> &shows);
    // Clicks the timeline's insert button and, once the menu shows, records
    // what it shows and hands it to `inMenu`, which must close it (choose an
    // entry or press Escape). The menu may run its own event loop, so this
    // happens from a timer, never from the test's own code. False when no
    // menu opened or it stayed open.
    bool visitInsertMenu(const QString &shotName, const std::function<void(QMenu *)> &inMenu, MenuSeen *seen);
    void chooseEntry(QMenu *menu, const QString &text);
    void closeMenu();
    // A press at `from`, moves to `to` (in steps), and the release; `whileHeld`
    // runs before the release.
    bool drag(const QPoint &from, const QPoint &to, const std::function<void()> &whileHeld = {});
    // Brings the audio rows' mute badge of the system track into view.
    QRectF systemMuteBadge();

    std::unique_ptr<test::PulseAudioServer> m_pulse;
    std::unique_ptr<test::ScreenReader> m_screen;
    QTemporaryDir m_dir;
    QString m_media;
    QString m_root;
    QString m_shots;
    int m_takes = 0;
    std::unique_ptr<VelmarinthApp> m_app;
    MainWindow *m_window = nullptr;
    SessionViewer *m_viewer = nullptr;
};

void TimelineEditingEndToEndTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A starved machine can hold a key down past the repeat delay: typed
    // text would then carry doubled letters.
    QCOMPARE(g_desktop->x(QStringLiteral("xset"), {QStringLiteral("r"), QStringLiteral("off")}), 0);
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    QSettings().setValue(QStringLiteral("viewer/keyframeCoachmarkShown"), true);
    m_pulse = std::make_unique<test::PulseAudioServer>();
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();

    // Screenshots stay beside the test's binary for whoever looks into a
    // failure (the menu's is kept on success too).
    m_shots = QDir::current().filePath(QStringLiteral("tst_timeline_editing_e2e-shots"));
    QVERIFY(QDir().mkpath(m_shots));
    m_screen = std::make_unique<test::ScreenReader>(*g_desktop, kScreen, m_shots, QStringLiteral("timeline_editing_"));

    m_media = m_dir.filePath(QStringLiteral("media"));
    QVERIFY(QDir().mkpath(m_media));
    QVERIFY(makeScreenRecording(m_media + QStringLiteral("/recording.mp4")));
    QVERIFY(makeClip(m_media + QStringLiteral("/webcam.mov"), QStringLiteral("testsrc=s=160x120:r=25:d=4.2")));
    QVERIFY(makeClip(m_media + QStringLiteral("/webcam_2.mov"), QStringLiteral("testsrc=s=160x120:r=25:d=4")));
    QVERIFY(makeClip(m_media + QStringLiteral("/iphone.mp4"), QStringLiteral("testsrc2=s=180x390:r=25:d=10")));

    m_root = m_dir.filePath(QStringLiteral("sessions"));
    QVERIFY(QDir().mkpath(m_root));
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), m_root},
                                    {QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});

    m_app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
    m_window = m_app->mainWindow();
    QVERIFY(m_window);
    m_window->setGeometry(0, 0, 1600, 1000);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window, kWaitMs));
    m_viewer = m_window->sessionViewer;
    QVERIFY(m_viewer);
}

void TimelineEditingEndToEndTest::cleanupTestCase()
{
    m_viewer = nullptr;
    m_window = nullptr;
    m_app.reset();
}

QString TimelineEditingEndToEndTest::newTake(bool layers)
{
    const QString take = m_root + QStringLiteral("/20240601_1000%1").arg(++m_takes, 2, 10, QLatin1Char('0'));
    if (!QDir().mkpath(take))
        return {};
    QStringList files{QStringLiteral("recording.mp4")};
    if (layers)
        files << QStringLiteral("webcam.mov") << QStringLiteral("webcam_2.mov") << QStringLiteral("iphone.mp4");
    for (const QString &name : files)
        if (!QFile::copy(m_media + QLatin1Char('/') + name, take + QLatin1Char('/') + name))
            return {};
    if (!writeJson(take + QStringLiteral("/session.json"),
                   {{"duration", kDuration},
                    {"start_time", "2024-06-01T10:00:00"},
                    {"canvas", QStringLiteral("%1x%2").arg(kWidth).arg(kHeight)},
                    {"source", "screen"}}))
        return {};
    // A smart capture take: its zooms, blurs and banners take effect.
    recording::SmartProject project;
    project.smartCapture = true;
    project.duration = kDuration;
    project.sources.screen = QStringLiteral("recording.mp4");
    project.background.enabled = false;
    project.cursor.enabled = false;
    if (layers) {
        project.sources.camera = QStringLiteral("webcam.mov");
        project.camera.enabled = true;
        project.camera.track = QStringLiteral("webcam.mov");
        project.camera.segments = {{QStringLiteral("webcam.mov"), 0, 4200}, {QStringLiteral("webcam_2.mov"), 6000, 0}};
        project.iphone.enabled = true;
        project.iphone.path = QStringLiteral("iphone.mp4");
    }
    QString error;
    if (!recording::saveProject(take, project, &error) || !recording::markSessionAsProject(take, &error)) {
        qWarning() << error;
        return {};
    }
    return take;
}

QRectF TimelineEditingEndToEndTest::videoOnScreen() const
{
    const QRectF local = m_viewer->compositor() ? m_viewer->compositor()->videoRect() : QRectF();
    if (local.isEmpty())
        return {};
    return local.translated(m_viewer->compositorHost()->mapToGlobal(QPoint(0, 0)));
}

QImage TimelineEditingEndToEndTest::shotShowing(const QString &name, const std::function<bool(const QImage &)> &shows)
{
    return test::retakeUntil([&] { return m_screen->screenshot(name); }, shows, kWaitMs);
}

void TimelineEditingEndToEndTest::openTake(const QString &take, bool readBar)
{
    QVERIFY(!take.isEmpty());
    m_app->onSessionClicked(take);
    QCOMPARE(m_window->currentPage(), MainWindow::StagePage);
    QCOMPARE(m_viewer->sessionDir(), take);
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isCompositeMounted(), kWaitMs);
    QVERIFY(m_viewer->isProjectMounted());
    QTRY_VERIFY_WITH_TIMEOUT(qAbs(m_viewer->timeline()->duration() - kDuration) < 0.2, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->timeline()->isVisible(), kWaitMs);
    seekAndShow(1.0, readBar);
}

void TimelineEditingEndToEndTest::seekAndShow(double t, bool readBar)
{
    m_viewer->onSeek(t);
    QTRY_VERIFY_WITH_TIMEOUT(qAbs(m_viewer->timeline()->playhead() - t) < 0.02, kWaitMs);
    if (!readBar)
        return;
    parkPointer();
    QString why;
    const QImage shot = shotShowing(QStringLiteral("seek"), [&](const QImage &s) {
        const double shown = barTime(s, videoOnScreen());
        why = QStringLiteral("bar at %1 s for %2 s").arg(shown).arg(t);
        // A zoomed picture hides the bar: its quadrants show instead.
        return qAbs(shown - t) < 0.25 || probesMiss(s, videoOnScreen(), kZoomed).isEmpty();
    });
    QVERIFY2(qAbs(barTime(shot, videoOnScreen()) - t) < 0.25 || probesMiss(shot, videoOnScreen(), kZoomed).isEmpty(),
             qPrintable(why));
}

void TimelineEditingEndToEndTest::parkPointer()
{
    const QPoint corner = m_window->mapToGlobal(QPoint(m_window->width() / 2, 4));
    m_screen->xdotool({"mousemove", "--sync", QString::number(corner.x()), QString::number(corner.y())});
}

bool TimelineEditingEndToEndTest::visitInsertMenu(const QString &shotName, const std::function<void(QMenu *)> &inMenu,
                                                  MenuSeen *seen)
{
    TimelineBar *timeline = m_viewer->timeline();
    bool visited = false;
    QTimer poll;
    poll.setInterval(50);
    connect(&poll, &QTimer::timeout, this, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (visited || !menu || !menu->isVisible())
            return;
        poll.stop();
        visited = true;
        for (QLabel *label : menu->findChildren<QLabel *>())
            if (label->text().startsWith(QStringLiteral("INSERT AT")))
                seen->header = label->text();
        for (QAction *action : menu->actions()) {
            if (action->isSeparator() || qobject_cast<QWidgetAction *>(action))
                continue;
            seen->entries << action->text();
            seen->enabled.insert(action->text(), action->isEnabled());
            seen->tips.insert(action->text(), action->toolTip());
            seen->withIcons += action->icon().isNull() ? 0 : 1;
        }
        seen->tooltipsShown = menu->toolTipsVisible();
        seen->area = QRect(menu->mapToGlobal(QPoint(0, 0)), menu->size());
        // The menu is painted some passes after it shows: the screenshot is
        // retaken until its ground covers most of it.
        const QRect inside = seen->area.adjusted(8, 8, -8, -8);
        seen->shot = shotShowing(shotName, [&](const QImage &s) {
            return test::countNear(s, kMenuGround, inside, 6) > inside.width() * inside.height() / 3;
        });
        inMenu(menu);
    });
    poll.start();
    const QPoint button = globalCentre(timeline, timeline->insertButtonRect());
    // A tooltip left under the pointer can catch a click: clicked again then.
    for (QDeadlineTimer by(kWaitMs); !visited && !by.hasExpired();) {
        if (!m_screen->click(button, true))
            return false;
        (void)QTest::qWaitFor([&] { return visited; }, 5000);
    }
    poll.stop();
    return visited && QTest::qWaitFor([] { return QApplication::activePopupWidget() == nullptr; }, kWaitMs);
}

void TimelineEditingEndToEndTest::chooseEntry(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text) {
            const QPoint at = menu->mapToGlobal(menu->actionGeometry(action).center());
            // Hover first: the menu takes the click on the entry it has
            // made active.
            m_screen->xdotool({"mousemove", "--sync", QString::number(at.x() + 1), QString::number(at.y())});
            m_screen->click(at);
            return;
        }
    qWarning() << "no entry" << text;
    closeMenu();
}

void TimelineEditingEndToEndTest::closeMenu()
{
    m_screen->xdotool({"key", "Escape"});
}

bool TimelineEditingEndToEndTest::drag(const QPoint &from, const QPoint &to, const std::function<void()> &whileHeld)
{
    auto move = [&](const QPoint &p) {
        return m_screen->xdotool({"mousemove", "--sync", QString::number(p.x()), QString::number(p.y())}) == 0;
    };
    if (!move(from) || m_screen->xdotool({"mousedown", "1"}) != 0)
        return false;
    constexpr int kSteps = 6;
    for (int i = 1; i <= kSteps; ++i)
        if (!move(from + (to - from) * i / kSteps))
            break;
    QCoreApplication::processEvents(); // the last move is in before anything looks
    if (whileHeld)
        whileHeld();
    return m_screen->xdotool({"mouseup", "1"}) == 0;
}

QRectF TimelineEditingEndToEndTest::systemMuteBadge()
{
    TimelineBar *timeline = m_viewer->timeline();
    const QPoint lanes = timeline->mapToGlobal(QPoint(timeline->width() / 2, 100));
    // A short timeline shows the audio rows only once its lanes are
    // scrolled: the wheel does that, as for a user.
    for (int i = 0; i < 20 && timeline->muteBadgeRect(0).bottom() > timeline->height() - 4; ++i) {
        m_screen->xdotool({"mousemove", "--sync", QString::number(lanes.x()), QString::number(lanes.y())});
        m_screen->xdotool({"click", "5"});
        (void)QTest::qWaitFor([&] { return timeline->muteBadgeRect(0).bottom() <= timeline->height() - 4; }, 1000);
    }
    return timeline->muteBadgeRect(0);
}

void TimelineEditingEndToEndTest::zoomFromTheMenuDraggedAndRemoved()
{
    const QString take = newTake(false);
    openTake(take);
    TimelineBar *timeline = m_viewer->timeline();

    // Before: at 6.5 s the picture is not zoomed.
    seekAndShow(6.5);
    const QImage plain = shotShowing(QStringLiteral("zoom_before"),
                                     [&](const QImage &s) { return probesMiss(s, videoOnScreen(), kUnzoomed).isEmpty(); });
    QVERIFY2(probesMiss(plain, videoOnScreen(), kUnzoomed).isEmpty(),
             qPrintable(probesMiss(plain, videoOnScreen(), kUnzoomed)));

    // The insert button at the playhead opens the menu: its header names
    // the playhead, then the eight entries with their icons.
    seekAndShow(2.0);
    QSignalSpy saves(m_viewer, &SessionViewer::projectSaved);
    QSignalSpy features(m_viewer, &SessionViewer::featureUsed);
    MenuSeen menu;
    QVERIFY(visitInsertMenu(QStringLiteral("insert_menu"),
                            [&](QMenu *m) { chooseEntry(m, QStringLiteral("Zoom here")); }, &menu));
    QCOMPARE(menu.header, QStringLiteral("INSERT AT 0:02.0"));
    QCOMPARE(menu.entries, kEntries);
    QCOMPARE(menu.withIcons, kEntries.size());
    QVERIFY(menu.tooltipsShown);
    for (const QString &entry : {QStringLiteral("Zoom here"), QStringLiteral("Blur a region"),
                                 QStringLiteral("Text banner here"), QStringLiteral("◇ Snapshot here")})
        QVERIFY2(menu.enabled.value(entry), qPrintable(entry));
    const QRect menuInside = menu.area.adjusted(8, 8, -8, -8);
    QVERIFY2(test::countNear(menu.shot, kMenuGround, menuInside, 6) > menuInside.width() * menuInside.height() / 3,
             qPrintable(QStringLiteral("the menu at %1 is not on the screenshot").arg(test::describe(menu.area))));
    QVERIFY(QFile::exists(m_shots + QStringLiteral("/insert_menu.png")));

    // "Zoom here": a chip on the zoom lane and the zoom in project.json.
    QTRY_COMPARE_WITH_TIMEOUT(timeline->laneCount(EditObjectKind::Zoom), 1, kWaitMs);
    QVERIFY(features.contains(QVariantList{QStringLiteral("insert_at_playhead")}));
    QVERIFY(features.contains(QVariantList{QStringLiteral("zoom")}));
    QTRY_VERIFY_WITH_TIMEOUT(saves.count() >= 1, kWaitMs);
    QCOMPARE(saves.last().at(0).toBool(), true);
    QString failed = pythonCheck(take, QStringLiteral("z=d['zoom']['segments']\n"
                                                      "assert len(z)==1, z\n"
                                                      "z=z[0]\n"
                                                      "assert z['startMs']==2000 and z['endMs']==5000, z\n"
                                                      "assert z['level']==d['zoom']['level']==2.0, z\n"
                                                      "assert z['easeInMs']==350 and z['easeOutMs']==350, z\n"
                                                      "assert z['cx']==0.5 and z['cy']==0.5, z\n"
                                                      "assert z['source']=='edit', z\n"));
    QVERIFY2(failed.isEmpty(), qPrintable(failed));

    // The preview in the zoom: the quadrants enlarged over the frame.
    seekAndShow(3.0);
    QImage zoomed = shotShowing(QStringLiteral("zoom_inside"),
                                [&](const QImage &s) { return probesMiss(s, videoOnScreen(), kZoomed).isEmpty(); });
    QVERIFY2(probesMiss(zoomed, videoOnScreen(), kZoomed).isEmpty(), qPrintable(probesMiss(zoomed, videoOnScreen(), kZoomed)));

    // Dragging the chip's right edge out to 8 s: the preview follows the
    // edge while the button is held and nothing is written; the release
    // writes project.json once.
    seekAndShow(6.5);
    const int savesBefore = int(saves.count());
    const QRectF chip = timeline->chipRect(EditObjectKind::Zoom, 0);
    QVERIFY(!chip.isEmpty());
    const QPoint edge = timeline->mapToGlobal(QPointF(chip.right() - 2, chip.center().y()).toPoint());
    const QPoint target = timeline->mapToGlobal(QPointF(timeline->timeToX(8.0), chip.center().y()).toPoint());
    double heldEnd = -1;
    QString heldWhy;
    QVERIFY(drag(edge, target, [&] {
        // The preview takes the dragged edge: the project in memory and the
        // frame shown there. Moves come in paced, so the pointer is nudged
        // until the last one is in.
        for (QDeadlineTimer by(kWaitMs); !by.hasExpired();) {
            const double chipEnd = timeline->laneSpan(EditObjectKind::Zoom, 0).second;
            const auto &zooms = m_viewer->project().zoom.segments;
            if (chipEnd > 7.5 && !zooms.isEmpty() && zooms.first().endMs == std::llround(chipEnd * 1000))
                break;
            m_screen->xdotool({"mousemove", "--sync", QString::number(target.x() + 1), QString::number(target.y())});
            m_screen->xdotool({"mousemove", "--sync", QString::number(target.x()), QString::number(target.y())});
            QTest::qWait(50);
        }
        heldEnd = timeline->laneSpan(EditObjectKind::Zoom, 0).second;
        const QImage held = shotShowing(QStringLiteral("zoom_drag_held"), [&](const QImage &s) {
            return qAbs(barTime(s, videoOnScreen()) - heldEnd) < 0.25;
        });
        heldWhy = QStringLiteral("held at %1 s: the preview shows %2 s, the project in memory ends at %3 ms, "
                                 "%4 saves, gesture %5")
                      .arg(heldEnd)
                      .arg(barTime(held, videoOnScreen()))
                      .arg(m_viewer->project().zoom.segments.value(0).endMs)
                      .arg(saves.count() - savesBefore)
                      .arg(timeline->gestureMode());
        // The preview's own composite carries the dragged end.
        const auto shown = m_viewer->compositor()->composite();
        const qint64 previewEndMs =
            shown && !shown->project().zoom.segments.isEmpty() ? shown->project().zoom.segments.first().endMs : -1;
        heldWhy += QStringLiteral(", the preview's zoom ends at %1 ms").arg(previewEndMs);
        if (qAbs(barTime(held, videoOnScreen()) - heldEnd) >= 0.25 || timeline->gestureMode() == 0
            || saves.count() != savesBefore || m_viewer->project().zoom.segments.value(0).endMs != std::llround(heldEnd * 1000)
            || previewEndMs != std::llround(heldEnd * 1000))
            heldWhy.prepend(QStringLiteral("FAILED "));
        else if (const QString onDisk = pythonCheck(take, QStringLiteral("assert d['zoom']['segments'][0]['endMs']==5000, "
                                                                          "d['zoom']['segments']\n"));
                 !onDisk.isEmpty())
            heldWhy.prepend(QStringLiteral("FAILED written during the drag: ") + onDisk);
    }));
    QVERIFY2(!heldWhy.startsWith(QStringLiteral("FAILED")), qPrintable(heldWhy));
    QVERIFY2(heldEnd > 7.5 && heldEnd < 8.5, qPrintable(heldWhy));
    QTRY_COMPARE_WITH_TIMEOUT(int(saves.count()), savesBefore + 1, kWaitMs);
    const qint64 endMs = m_viewer->project().zoom.segments.value(0).endMs;
    QVERIFY2(qAbs(endMs - std::llround(heldEnd * 1000)) <= 50, qPrintable(QString::number(endMs)));
    failed = pythonCheck(take, QStringLiteral("z=d['zoom']['segments']\n"
                                              "assert len(z)==1 and z[0]['startMs']==2000 and z[0]['endMs']==%1, z\n")
                                   .arg(endMs));
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    // At 6.5 s the picture is zoomed now.
    seekAndShow(6.5);
    zoomed = shotShowing(QStringLiteral("zoom_after_drag"),
                         [&](const QImage &s) { return probesMiss(s, videoOnScreen(), kZoomed).isEmpty(); });
    QVERIFY2(probesMiss(zoomed, videoOnScreen(), kZoomed).isEmpty(), qPrintable(probesMiss(zoomed, videoOnScreen(), kZoomed)));
    QCOMPARE(int(saves.count()), savesBefore + 1);

    // The inspector shows the zoom; its Remove deletes it.
    auto *remove = m_viewer->inspector()->findChild<QPushButton *>(QStringLiteral("removeButton"));
    QVERIFY(remove);
    QTRY_VERIFY_WITH_TIMEOUT(remove->isVisible(), kWaitMs);
    QCOMPARE(m_viewer->inspector()->selectionKind(), int(EditObjectKind::Zoom));
    QVERIFY(m_screen->click(globalCentre(remove, remove->rect())));
    QTRY_COMPARE_WITH_TIMEOUT(timeline->laneCount(EditObjectKind::Zoom), 0, kWaitMs);
    parkPointer();
    QTRY_VERIFY_WITH_TIMEOUT(int(saves.count()) >= savesBefore + 2, kWaitMs);
    failed = pythonCheck(take, QStringLiteral("assert d['zoom']['segments']==[], d['zoom']\n"));
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    const QImage removed = shotShowing(QStringLiteral("zoom_removed"),
                                       [&](const QImage &s) { return probesMiss(s, videoOnScreen(), kUnzoomed).isEmpty(); });
    QVERIFY2(probesMiss(removed, videoOnScreen(), kUnzoomed).isEmpty(),
             qPrintable(probesMiss(removed, videoOnScreen(), kUnzoomed)));
}

void TimelineEditingEndToEndTest::textBannerDrawnAndRetyped()
{
    const QString take = newTake(false);
    openTake(take);
    // The banner's preview stands half a second into it: the same frame
    // without the banner first.
    seekAndShow(2.5);
    const QImage before = m_screen->screenshot(QStringLiteral("banner_before"));
    QCOMPARE(barTime(before, videoOnScreen()) >= 0, true);

    seekAndShow(2.0);
    QSignalSpy features(m_viewer, &SessionViewer::featureUsed);
    MenuSeen menu;
    QVERIFY(visitInsertMenu(QStringLiteral("banner_menu"),
                            [&](QMenu *m) { chooseEntry(m, QStringLiteral("Text banner here")); }, &menu));
    QCOMPARE(menu.header, QStringLiteral("INSERT AT 0:02.0"));
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->project().captions.size(), qsizetype(1), kWaitMs);
    const recording::CaptionItem banner = m_viewer->project().captions.first();
    QCOMPARE(banner.text, QStringLiteral("Your text"));
    QCOMPARE(banner.tStart, 2.0);
    QCOMPARE(banner.tEnd, 5.0);
    QVERIFY(features.contains(QVariantList{QStringLiteral("text_overlay")}));
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->timeline()->laneCount(EditObjectKind::TextBanner), 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(qAbs(m_viewer->playbackPosition() - 2.5) < 0.05, kWaitMs);
    parkPointer();

    // Drawn at the bottom: the lower band changed, the upper one did not.
    const QRectF video = videoOnScreen();
    const QRect lower = QRectF(video.left(), video.top() + video.height() * 0.7, video.width(), video.height() * 0.3).toRect();
    const QRect upper = QRectF(video.left(), video.top(), video.width(), video.height() * 0.55).toRect();
    const int lowerArea = lower.width() * lower.height();
    const QImage drawn = shotShowing(QStringLiteral("banner_drawn"),
                                     [&](const QImage &s) { return changedPixels(before, s, lower, 60) > lowerArea / 100; });
    const QString changes = QStringLiteral("%1 of %2 pixels changed below, %3 above")
                                .arg(changedPixels(before, drawn, lower, 60))
                                .arg(lowerArea)
                                .arg(changedPixels(before, drawn, upper, 60));
    QVERIFY2(changedPixels(before, drawn, lower, 60) > lowerArea / 100, qPrintable(changes));
    QVERIFY2(changedPixels(before, drawn, upper, 60) < upper.width() * upper.height() / 200, qPrintable(changes));
    QString failed;
    QTRY_VERIFY2_WITH_TIMEOUT((failed = pythonCheck(take, QStringLiteral("c=d['captions']\n"
                                                                         "assert len(c)==1 and c[0]['text']=='Your text', c\n"
                                                                         "assert c[0]['tStart']==2.0 and c[0]['tEnd']==5.0, c\n"
                                                                         "assert c[0]['position']=='bottom', c\n")))
                                  .isEmpty(),
                              qPrintable(failed), kWaitMs);

    // The inspector's text field has the keyboard with its text selected:
    // typing replaces "Your text".
    QLineEdit *field = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((field = qobject_cast<QLineEdit *>(QApplication::focusWidget())) != nullptr
                                 && m_viewer->inspector()->isAncestorOf(field),
                             kWaitMs);
    QCOMPARE(field->text(), QStringLiteral("Your text"));
    QCOMPARE(field->selectedText(), QStringLiteral("Your text"));
    const QString typed = QStringLiteral("Welcome aboard");
    QCOMPARE(m_screen->xdotool({"type", "--delay", "30", typed}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(field->text(), typed, kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT((failed = pythonCheck(take, QStringLiteral("c=d['captions']\n"
                                                                         "assert len(c)==1 and c[0]['text']=='%1', c\n")
                                                              .arg(typed)))
                                  .isEmpty(),
                              qPrintable(failed), kWaitMs);
}

void TimelineEditingEndToEndTest::cameraEntriesFollowTheRecording()
{
    const QStringList camera{QStringLiteral("Camera off from here"), QStringLiteral("Feature the camera")};
    const QStringList iphone{QStringLiteral("iPhone off from here"), QStringLiteral("Feature the iPhone")};
    auto entriesSay = [&](const MenuSeen &menu, const QStringList &entries, bool enabled, const QString &tip) {
        QStringList wrong;
        for (const QString &entry : entries)
            if (menu.enabled.value(entry, !enabled) != enabled || (!enabled && menu.tips.value(entry) != tip))
                wrong << QStringLiteral("%1: %2, \"%3\"")
                             .arg(entry, menu.enabled.value(entry) ? QStringLiteral("enabled") : QStringLiteral("disabled"),
                                  menu.tips.value(entry));
        return wrong.join(QStringLiteral("; "));
    };

    // A take without a camera or a phone: both pairs disabled, saying so.
    openTake(newTake(false));
    seekAndShow(2.0);
    MenuSeen plain;
    QVERIFY(visitInsertMenu(QStringLiteral("menu_no_camera"), [&](QMenu *) { closeMenu(); }, &plain));
    QCOMPARE(plain.entries, kEntries);
    QString wrong = entriesSay(plain, camera, false, QStringLiteral("No camera in this recording."));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    wrong = entriesSay(plain, iphone, false, QStringLiteral("No iPhone in this recording."));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

    // The take with two webcam segments and a phone clip. Between the
    // segments the camera was not recording.
    const QString take = newTake(true);
    openTake(take, false);
    seekAndShow(5.0, false);
    MenuSeen gap;
    QVERIFY(visitInsertMenu(QStringLiteral("menu_camera_gap"), [&](QMenu *) { closeMenu(); }, &gap));
    wrong = entriesSay(gap, camera, false, QStringLiteral("The camera is off at the playhead."));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    wrong = entriesSay(gap, iphone, true, {});
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));

    // In the first segment: "Feature the camera" asks for 3 s from the
    // playhead and stops where the segment ends (4.2 s).
    seekAndShow(2.0, false);
    MenuSeen inSegment;
    QVERIFY(visitInsertMenu(QStringLiteral("menu_camera"),
                            [&](QMenu *m) { chooseEntry(m, QStringLiteral("Feature the camera")); }, &inSegment));
    wrong = entriesSay(inSegment, camera + iphone, true, {});
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->timeline()->laneCount(EditObjectKind::CameraMoment), 1, kWaitMs);
    QString failed;
    QTRY_VERIFY2_WITH_TIMEOUT((failed = pythonCheck(take, QStringLiteral("s=d['camera']['spans']\n"
                                                                         "assert len(s)==1, s\n"
                                                                         "s=s[0]\n"
                                                                         "assert s['start']==2000 and s['end']==4200, s\n"
                                                                         "assert s['mode']=='focus' and s['easeMs']==300, s\n")))
                                  .isEmpty(),
                              qPrintable(failed), kWaitMs);

    // Inside the new moment both camera entries say so.
    seekAndShow(3.0, false);
    MenuSeen inside;
    QVERIFY(visitInsertMenu(QStringLiteral("menu_camera_inside"), [&](QMenu *) { closeMenu(); }, &inside));
    wrong = entriesSay(inside, camera, false, QStringLiteral("Already inside a camera moment."));
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
}

void TimelineEditingEndToEndTest::mutingTheSystemTrackSilencesIt()
{
    const QString take = newTake(false);
    openTake(take);
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->timeline()->audioPeakCounts().first > 0, kWaitMs);
    PlaybackControlBar *transport = m_viewer->transport();
    auto playButton = [&]() -> QPushButton * {
        for (QPushButton *b : transport->findChildren<QPushButton *>())
            if (b->accessibleName() == QStringLiteral("Play") || b->accessibleName() == QStringLiteral("Pause"))
                return b;
        return nullptr;
    };
    QVERIFY(playButton());
    test::PulseRecorder recorder(*m_pulse);
    QString error;
    QVERIFY2(recorder.start(m_pulse->monitorOf(m_pulse->defaultSink()), 44100, 2, &error), qPrintable(error));
    // What the monitor carried from byte `from` of the recording on.
    QString heard;
    auto listen = [&](qsizetype from) {
        const QByteArray pcm = recorder.takeSoFar().mid(from);
        const QVector<float> left = test::channelOf(pcm, 2, 0);
        const test::ToneReading tone = test::readTone(left, 44100, kToneHz, 0, left.size(), 2048, 0.01);
        heard = QStringLiteral("%1 s recorded, %2 of %3 windows audible at %4 Hz")
                    .arg(double(left.size()) / 44100, 0, 'f', 2)
                    .arg(tone.audibleWindows)
                    .arg(tone.windows)
                    .arg(tone.frequency, 0, 'f', 1);
        return tone;
    };

    // Playing from the start, the tone reaches the null sink.
    seekAndShow(0.0);
    qsizetype from = recorder.takeSoFar().size();
    QVERIFY(m_screen->click(globalCentre(playButton(), playButton()->rect())));
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isPlaying(), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(listen(from).audibleWindows >= 4, qPrintable(heard), kWaitMs);
    QVERIFY2(qAbs(listen(from).frequency - kToneHz) < 20, qPrintable(heard));

    // While it plays, the system track's MUTE badge on the timeline: the
    // flag is written.
    QSignalSpy mutes(m_viewer, SIGNAL(audioMuteToggled(bool, bool)));
    QVERIFY(mutes.isValid());
    const QRectF badge = systemMuteBadge();
    QVERIFY2(badge.bottom() <= m_viewer->timeline()->height(), qPrintable(test::describe(badge.toRect())));
    QVERIFY(m_screen->click(globalCentre(m_viewer->timeline(), badge)));
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->project().audio.system.muted, kWaitMs);
    QVERIFY(!m_viewer->project().audio.mic.muted);
    QCOMPARE(mutes.count(), 1);
    QCOMPARE(mutes.first(), (QVariantList{true, true}));
    QString failed;
    QTRY_VERIFY2_WITH_TIMEOUT((failed = pythonCheck(take, QStringLiteral("a=d['audio']\n"
                                                                         "assert a['system']['muted'] is True, a\n"
                                                                         "assert a['mic']['muted'] is False, a\n")))
                                  .isEmpty(),
                              qPrintable(failed), kWaitMs);

    // From then on the monitor is silent while the take moves on. What the
    // sound server already held at the click may still play out (on a
    // loaded machine for longer than the take's clock says): once the
    // monitor has fallen silent, it stays silent over a second and a half
    // of the take. A starved machine that reached the end first plays the
    // take again, still muted. Fallen silent means a second without the
    // tone: a starved player's output runs dry for half a second before
    // what it held plays on.
    constexpr qsizetype kWindowBytes = 2048 * 2 * 4;
    constexpr qsizetype kSilentWindows = 22;
    auto fellSilent = [&](qsizetype since) {
        const QByteArray pcm = recorder.takeSoFar().mid(since);
        if (pcm.size() < kSilentWindows * kWindowBytes)
            return false;
        const QVector<float> left = test::channelOf(pcm.right(kSilentWindows * kWindowBytes), 2, 0);
        return test::readTone(left, 44100, kToneHz, 0, left.size(), 2048, 0.01).audibleWindows == 0;
    };
    double started = 0, reached = 0;
    test::ToneReading tone;
    for (int round = 0; round < 2; ++round) {
        if (!m_viewer->isPlaying()) {
            seekAndShow(0.0);
            QVERIFY(m_screen->click(globalCentre(playButton(), playButton()->rect())));
            QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isPlaying(), kWaitMs);
        }
        const qsizetype since = recorder.takeSoFar().size();
        QTRY_VERIFY_WITH_TIMEOUT(!m_viewer->isPlaying() || fellSilent(since), kWaitMs);
        from = recorder.takeSoFar().size();
        started = m_viewer->playbackPosition();
        QTRY_VERIFY_WITH_TIMEOUT(!m_viewer->isPlaying() || m_viewer->playbackPosition() >= started + 1.5, kWaitMs);
        reached = m_viewer->playbackPosition();
        // The monitor's recording trails the take on a starved machine: what
        // the sound server played over those seconds is waited for.
        QTRY_VERIFY_WITH_TIMEOUT(recorder.takeSoFar().size() - from >= 10 * kWindowBytes, kWaitMs);
        tone = listen(from);
        if (reached >= started + 1.5)
            break;
    }
    recorder.stop();
    QVERIFY2(reached >= started + 1.5, qPrintable(QStringLiteral("played from %1 s to %2 s").arg(started).arg(reached)));
    QVERIFY2(tone.windows >= 10 && tone.audibleWindows == 0, qPrintable(heard));
    if (m_viewer->isPlaying())
        QVERIFY(m_screen->click(globalCentre(playButton(), playButton()->rect())));
}

void TimelineEditingEndToEndTest::draggingTheTrimHandlesSetsTheTrim()
{
    const QString take = newTake(false);
    openTake(take);
    TimelineBar *timeline = m_viewer->timeline();
    QSignalSpy trims(m_viewer, &SessionViewer::trimChanged);
    QSignalSpy features(m_viewer, &SessionViewer::featureUsed);

    // The handles sit on the video row at the clip's ends.
    const int row = 70;
    QVERIFY(drag(timeline->mapToGlobal(QPointF(timeline->timeToX(0.0), row).toPoint()),
                 timeline->mapToGlobal(QPointF(timeline->timeToX(1.5), row).toPoint())));
    QTRY_VERIFY_WITH_TIMEOUT(qAbs(m_viewer->trimIn() - 1.5) < 0.1, kWaitMs);
    QVERIFY(drag(timeline->mapToGlobal(QPointF(timeline->timeToX(kDuration), row).toPoint()),
                 timeline->mapToGlobal(QPointF(timeline->timeToX(8.0), row).toPoint())));
    QTRY_VERIFY_WITH_TIMEOUT(qAbs(m_viewer->trimOut() - 8.0) < 0.1, kWaitMs);
    QVERIFY2(qAbs(m_viewer->trimIn() - 1.5) < 0.1, qPrintable(QString::number(m_viewer->trimIn())));

    // Reported with the range the viewer holds, which the timeline shows.
    QVERIFY(!trims.isEmpty());
    QCOMPARE(trims.last().at(0).toDouble(), m_viewer->trimIn());
    QCOMPARE(trims.last().at(1).toDouble(), m_viewer->trimOut());
    QCOMPARE(timeline->trimRange(), TimelineBar::Span(m_viewer->trimIn(), m_viewer->trimOut()));
    QVERIFY(features.contains(QVariantList{QStringLiteral("trim")}));
    // The playhead went with the handle; the transport shows the range.
    QCOMPARE(m_viewer->transport()->trimInSec, m_viewer->trimIn());
    QCOMPARE(m_viewer->transport()->trimOutSec, m_viewer->trimOut());
    m_screen->screenshot(QStringLiteral("trimmed"));
}

int main(int argc, char *argv[])
{
    return test::runOnPrivateDesktop<TimelineEditingEndToEndTest>(argc, argv, kScreen, g_desktop, __FILE__);
}

#include "tst_timeline_editing_e2e.moc"
