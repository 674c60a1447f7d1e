// The editor page of the real window with real takes, as a user works it:
// the real controller and main window on a private desktop (Xvfb, openbox)
// with a sound server of its own, signed out (typed edits go to the offline
// parser). Takes are made by ffmpeg at test time and opened from the library;
// everything after that goes through the window's own event path: xdotool
// keys and clicks and pointer moves, and, where a control has no place on
// the screen (the edit panel the window keeps hidden, the rail's and the
// transport bar's requests that no button of theirs sends), the sender's
// own signal or click. What the program stored is read back by Python's
// json; recordings by ffprobe.
//
// Covered: the header's title and details line for a phone, a desktop and a
// snapshot-only take, with the hidden edit panel's length and size; the edit
// panel following trims, its Reset, and a close that resets it and puts the
// shortcuts sheet away; the rail's expand and collapse requests acting once;
// Escape closing the export sheet before the Director drawer; "Show in
// video" moving the playhead; Done, the rail's back request, the close and
// browse requests unloading the take (pending save written, sheet gone,
// player stopped) and the take opening again; frame steps at the
// recording's own rate, the ±5 s steps at the ends and the timeline zoom
// around the playhead or the view's middle; a preview of a typed edit that
// no longer stops playback after the user paused and sought; a plain take
// written as a project at its first edit; the recording-file label; the
// surface and transport plate colours; the marks' entrance redrawn on a
// paused picture; rich tool tips read as text; a title typed while a fresh
// take's snapshots are reloaded; the video area's height after the export
// sheet; a refused background picture explained in the inspector.
#include "app/controller/VelmarinthApp.h"
#include "app/shell/Application.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/DarkTooltip.h"
#include "gui/EditPanel.h"
#include "gui/MainWindow.h"
#include "gui/PlaybackControlBar.h"
#include "gui/SessionDetailPanel.h"
#include "gui/SessionViewer.h"
#include "gui/StageReviewLeftRail.h"
#include "gui/TimelineBar.h"
#include "recording/archive/SessionRecap.h"
#include "stage/CompositorPreview.h"
#include "stage/DirectorDrawer.h"
#include "stage/ExportSheet.h"
#include "stage/ShortcutsSheet.h"
#include "stage/StageControlPanel.h"
#include "tests/controller/DesktopTestMain.h"
#include "tests/controller/ScreenReader.h"
#include "tests/controller/TrackedKeyframes.h"
#include "tests/gui/ClickUntil.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestEnv.h"

#include <QAccessible>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <functional>
#include <memory>

using namespace velmarinth;
using velmarinth::test::readJsonByPython;

namespace {

test::DesktopSession *g_desktop = nullptr;
const QSize kScreen(1920, 1080);
// Every wait on the program is at least this long: a starved machine does
// everything late, never not at all.
constexpr int kWaitMs = 60000;
// The marks' colour in the take with annotations: nothing else is this.
const QColor kMarkColour(0xFF, 0x00, 0xFF);

// A take's video: `seconds` of one colour (or of a moving test pattern) at
// `fps`, with a tone, a keyframe every second.
bool makeVideo(const QString &mp4, const QString &colour, const QSize &size, int fps, double seconds)
{
    QByteArray output;
    const int rc = test::runProcess(
        AppPaths::ffmpegPath(),
        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         QStringLiteral("color=c=%1:s=%2x%3:r=%4:d=%5,format=yuv420p")
             .arg(colour)
             .arg(size.width())
             .arg(size.height())
             .arg(fps)
             .arg(seconds),
         "-f", "lavfi", "-i", QStringLiteral("sine=f=440:d=%1").arg(seconds), "-c:v", "libx264", "-preset",
         "ultrafast", "-g", QString::number(fps), "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "file:" + mp4},
        &output, 120000);
    if (rc != 0)
        qWarning() << output;
    return rc == 0;
}

bool writeJsonFile(const QString &path, const QJsonObject &o)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(QJsonDocument(o).toJson()) > 0;
}

// ffprobe's view of a recording's first video stream.
struct Probe {
    double seconds = -1;
    int width = 0;
    int height = 0;
    double fps = 0;
};

Probe probe(const QString &mp4)
{
    QByteArray out;
    Probe p;
    if (test::runProcess(QStringLiteral("ffprobe"),
                         {"-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=width,height,avg_frame_rate:format=duration", "-of", "json", "file:" + mp4},
                         &out, 60000)
        != 0)
        return p;
    const QJsonObject doc = QJsonDocument::fromJson(out).object();
    const QJsonObject stream = doc.value("streams").toArray().at(0).toObject();
    p.width = stream.value("width").toInt();
    p.height = stream.value("height").toInt();
    const QStringList rate = stream.value("avg_frame_rate").toString().split(QLatin1Char('/'));
    if (rate.size() == 2 && rate.at(1).toDouble() > 0)
        p.fps = rate.at(0).toDouble() / rate.at(1).toDouble();
    p.seconds = doc.value("format").toObject().value("duration").toString().toDouble();
    return p;
}

// The length as the header writes it: m:ss, rounded to whole seconds.
QString clockText(double seconds)
{
    const int s = int(std::floor(seconds + 0.5));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

QString megabytes(const QString &path)
{
    return QString::number(double(QFileInfo(path).size()) / 1048576.0, 'f', 1);
}

QRect globalRect(const QWidget *w)
{
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

// What a screen reader reads of a label: its text as shown (markup
// rendered), by Qt's own accessibility.
QString readAloud(QWidget *w)
{
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
    return iface ? iface->text(QAccessible::Name) : QString();
}

} // namespace

class EditorWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void headerNamesTheOpenTake();
    // First of all to open the export sheet: its first opening is the one
    // that moved the page.
    void videoAreaKeepsItsHeightAfterTheSheet();
    void editPanelFollowsTrimResetAndClose();
    void railRequestsActOnlyFromTheOtherState();
    void escapeClosesTheSheetBeforeTheDrawer();
    void showInVideoMovesThePlayhead();
    void closingUnloadsTheTakeEveryWay();
    void browsingClosesThenAsksForTheList();
    void frameStepsUseTheRecordingsRate();
    void fiveSecondStepsStopAtTheEnds();
    void zoomKeepsThePlayheadOrTheMiddle();
    void previewStopEndsWithPauseAndSeek();
    void firstEditWritesTheProjectAtOnce();
    void recordingFileLabelAndSurfaces();
    void marksEntranceRedrawsAPausedPicture();
    void richTipsAreReadAsText();
    void titleTypedDuringAReloadIsKept();
    void refusedBackgroundIsExplained();

private:
    // Opens a take from the library and waits until its video is on the
    // page (or, for one without video, its placeholder).
    void open(const QString &dir);
    bool clickWidget(QWidget *w);
    bool clickUntil(QWidget *w, const std::function<bool()> &done);
    bool pressKeys(const QString &keys);
    bool typeText(const QString &text);
    // A click on the timeline's video row at a time: a plain seek.
    bool clickTimelineAt(double seconds);
    // Keys of the viewer: the keyboard focus is given to it first, as a
    // click on its own row would.
    bool viewerKeys(const QString &keys);
    QPushButton *transportButton(const QString &accessibleName) const;
    // The play button, whatever it is called now ("Play" or "Pause").
    QPushButton *playButton() const;
    // A drag along the timeline's top edge: the zoomed view pans by `dx`
    // pixels the other way.
    bool panTimeline(int dx);
    // The export sheet opened from the header's Export pill.
    bool openExportSheet();
    // A phone take of three keyframes (1, 3.5 and 6 s) with the phone
    // recording, its pictures listed in `pictures`.
    QString makePhoneTake(const QString &name, QStringList *pictures);
    QList<QPushButton *> railRows() const;
    template<typename T>
    T *inspectorWidget(const QString &accessibleName) const;
    // The inspector's section by its stack pill; true once `shown` holds.
    bool openInspectorCard(const QString &pillName, const std::function<bool()> &shown);
    // Copies a take folder (its files, not its subfolders) under a new name.
    QString copyTake(const QString &from, const QString &name);

    std::unique_ptr<test::PulseAudioServer> m_pulse;
    std::unique_ptr<test::ScreenReader> m_screen;
    QTemporaryDir m_dir;
    QString m_root;
    QString m_phoneVideo; // the phone takes' recording
    QString m_phone;      // 8 s portrait phone take at 25 fps, three keyframes
    QString m_desktop;    // 10 s desktop take at 50 fps, no snapshots
    QString m_snapshots;  // keyframes, no recording
    QString m_marks;      // a project with marks from 2 to 6 s, "animate"
    QStringList m_phoneKeyframes;
    std::unique_ptr<VelmarinthApp> m_app;
    MainWindow *m_window = nullptr;
    SessionViewer *m_viewer = nullptr;
};

void EditorWindowTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A starved machine can hold a key down past the repeat delay.
    QCOMPARE(g_desktop->x(QStringLiteral("xset"), {QStringLiteral("r"), QStringLiteral("off")}), 0);
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    QSettings().setValue(QStringLiteral("viewer/keyframeCoachmarkShown"), true);
    // The Director drawer opens in place instead of sliding in, so a click
    // lands where its input stands.
    qputenv("VELMARINTH_REDUCED_MOTION", "1");
    m_pulse = std::make_unique<test::PulseAudioServer>();
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    m_screen = std::make_unique<test::ScreenReader>(*g_desktop, kScreen, m_dir.path(), QStringLiteral("editor_"));
    m_root = m_dir.filePath(QStringLiteral("sessions"));
    QVERIFY(QDir().mkpath(m_root));
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), m_root},
                                    {QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});

    // A phone take with three keyframes and their recap.
    m_phoneVideo = m_dir.filePath(QStringLiteral("phone.mp4"));
    QVERIFY(makeVideo(m_phoneVideo, QStringLiteral("0x28303C"), QSize(240, 480), 25, 8));
    m_phone = makePhoneTake(QStringLiteral("20240601_100000"), &m_phoneKeyframes);
    QVERIFY(!m_phone.isEmpty());

    // A desktop take: its session.json names a capture source, no device.
    m_desktop = m_root + QStringLiteral("/20240601_110000");
    QVERIFY(QDir().mkpath(m_desktop));
    QVERIFY(makeVideo(m_desktop + QStringLiteral("/recording.mp4"), QStringLiteral("0x3C5A28"), QSize(640, 360), 50,
                      10));
    QVERIFY(writeJsonFile(m_desktop + QStringLiteral("/session.json"),
                          {{"duration", 10.0}, {"start_time", "2024-06-01T11:00:00"},
                           {"source", "desktop_wgc_fulldisplay"}, {"canvas", "640x360"}}));

    // Keyframes without any recording.
    m_snapshots = m_root + QStringLiteral("/20240601_120000");
    QStringList pictures;
    QJsonArray still;
    QVERIFY(test::writeTrackedKeyframes(m_snapshots, {{0.0, QColor(0x80, 0x80, 0x20)}, {0.0, QColor(0x20, 0x80, 0x80)}},
                                        &still, &pictures));
    QVERIFY(writeJsonFile(m_snapshots + QStringLiteral("/session.json"),
                          {{"duration", 0.0}, {"start_time", "2024-06-01T12:00:00"}, {"device", "iphone"},
                           {"keyframes", still}}));

    // A project whose marks come in from 1.8 s to 6 s, drawn on.
    m_marks = m_root + QStringLiteral("/20240601_130000");
    QVERIFY(QDir().mkpath(m_marks));
    QVERIFY(makeVideo(m_marks + QStringLiteral("/recording.mp4"), QStringLiteral("0x202020"), QSize(640, 360), 25, 8));
    QVERIFY(writeJsonFile(m_marks + QStringLiteral("/session.json"),
                          {{"duration", 8.0}, {"start_time", "2024-06-01T13:00:00"}, {"source", "desktop_wgc_fulldisplay"},
                           {"canvas", "640x360"}, {"format", "project"}, {"project_path", "project.json"}}));
    const QJsonArray stroke{QJsonArray{0.1, 0.5}, QJsonArray{0.5, 0.5}, QJsonArray{0.9, 0.5}};
    QVERIFY(writeJsonFile(
        m_marks + QStringLiteral("/project.json"),
        {{"version", 1},
         {"smartCapture", true},
         {"duration", 8.0},
         {"geometry", QJsonObject{{"videoW", 640}, {"videoH", 360}}},
         {"sources", QJsonObject{{"screen", "recording.mp4"}}},
         {"background", QJsonObject{{"enabled", false}}},
         {"annotations",
          QJsonArray{QJsonObject{{"startMs", 1800},
                                 {"endMs", 6000},
                                 {"marks", QJsonArray{QJsonObject{{"kind", "stroke"},
                                                                  {"points", stroke},
                                                                  {"color", kMarkColour.name()},
                                                                  {"width", 0.03}}}}}}},
         {"annotationEntrance", "animate"}}));

    m_app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
    m_window = m_app->mainWindow();
    QVERIFY(m_window);
    m_window->setGeometry(0, 0, 1600, 1000);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window, kWaitMs));
    m_viewer = m_window->sessionViewer;
    QVERIFY(m_viewer);
}

void EditorWindowTest::cleanupTestCase()
{
    m_viewer = nullptr;
    m_window = nullptr;
    m_app.reset();
}

void EditorWindowTest::init()
{
    // Each case starts on the console, with the pointer off the window and
    // the Director drawer put away (it stays open from one take to the
    // next, over the inspector's cards).
    if (m_viewer->isDirectorOpen())
        m_viewer->setDirectorOpen(false);
    if (m_window->currentPage() == MainWindow::StagePage && !m_viewer->sessionDir().isEmpty())
        m_viewer->unloadSession();
    m_window->showMainPage();
    QCOMPARE(m_screen->xdotool({"mousemove", "--sync", "1800", "1060"}), 0);
}

void EditorWindowTest::open(const QString &dir)
{
    m_app->onSessionClicked(dir);
    QCOMPARE(m_window->currentPage(), MainWindow::StagePage);
    QCOMPARE(m_viewer->sessionDir(), dir);
    if (!SessionViewer::findRecordingPath(dir).isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isCompositeMounted(), kWaitMs);
    QVERIFY(m_viewer->inspector());
}

bool EditorWindowTest::clickWidget(QWidget *w)
{
    if (!w || !w->isVisible())
        return false;
    // A control scrolled out of its panel (the inspector's column keeps its
    // scroll position from card to card) is scrolled to first, as a user
    // scrolls to what they want to click.
    for (QWidget *p = w->parentWidget(); p; p = p->parentWidget())
        if (auto *area = qobject_cast<QScrollArea *>(p))
            area->ensureWidgetVisible(w, 0, 8);
    QCoreApplication::processEvents();
    return m_screen->click(w->mapToGlobal(w->rect().center()), true);
}

bool EditorWindowTest::clickUntil(QWidget *w, const std::function<bool()> &done)
{
    return test::clickUntil(w, [this](QWidget *target) { return clickWidget(target); }, done, kWaitMs);
}

bool EditorWindowTest::pressKeys(const QString &keys)
{
    return m_screen->key(QString::number(m_window->winId()), keys, true);
}

bool EditorWindowTest::typeText(const QString &text)
{
    return m_screen->xdotool({"type", "--delay", "30", text}) == 0;
}

bool EditorWindowTest::clickTimelineAt(double seconds)
{
    TimelineBar *timeline = m_viewer->timeline();
    if (!timeline || !timeline->isVisible())
        return false;
    // A view zoomed in earlier (the zoom stays from take to take) is zoomed
    // out until the time shows, as a user would.
    QPushButton *zoomOut = transportButton(QStringLiteral("Zoom timeline out"));
    while (zoomOut && (seconds < timeline->viewWindow().first || seconds > timeline->viewWindow().second)) {
        const double span = timeline->viewWindow().second - timeline->viewWindow().first;
        if (!zoomOut->isVisible()
            || !clickUntil(zoomOut, [&] { return timeline->viewWindow().second - timeline->viewWindow().first > span; }))
            return false;
    }
    const QPoint at = timeline->mapToGlobal(QPoint(int(std::lround(timeline->timeToX(seconds))), 60));
    return m_screen->click(at, true);
}

bool EditorWindowTest::viewerKeys(const QString &keys)
{
    m_viewer->activateWindow();
    m_viewer->setFocus(Qt::MouseFocusReason);
    if (!QTest::qWaitFor([this] { return m_viewer->hasFocus(); }, kWaitMs))
        return false;
    const QStringList each = keys.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    for (const QString &key : each)
        if (!pressKeys(key))
            return false;
    return true;
}

QPushButton *EditorWindowTest::transportButton(const QString &accessibleName) const
{
    for (QPushButton *b : m_viewer->transport()->findChildren<QPushButton *>())
        if (b->accessibleName() == accessibleName)
            return b;
    return nullptr;
}

QList<QPushButton *> EditorWindowTest::railRows() const
{
    QList<QPushButton *> rows;
    for (QPushButton *b : m_window->leftRail->findChildren<QPushButton *>(QStringLiteral("stageKfRow")))
        if (b->isVisible())
            rows << b;
    std::sort(rows.begin(), rows.end(),
              [](QWidget *a, QWidget *b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
    return rows;
}

template<typename T>
T *EditorWindowTest::inspectorWidget(const QString &accessibleName) const
{
    for (T *w : m_viewer->inspector()->findChildren<T *>())
        if (w->accessibleName() == accessibleName && w->isVisible())
            return w;
    return nullptr;
}

bool EditorWindowTest::openInspectorCard(const QString &pillName, const std::function<bool()> &shown)
{
    if (shown())
        return true;
    QWidget *pill = nullptr;
    for (QWidget *w : m_viewer->inspector()->findChildren<QWidget *>())
        if (w->isVisible() && w->accessibleName() == pillName)
            pill = w;
    if (pill && clickUntil(pill, shown))
        return true;
    QStringList names;
    for (QWidget *w : m_viewer->inspector()->findChildren<QWidget *>())
        if (w->isVisible() && !w->accessibleName().isEmpty())
            names << w->accessibleName();
    qWarning().noquote() << "no" << pillName << "opening its card among" << names.join(QStringLiteral(" | "));
    return false;
}

QString EditorWindowTest::makePhoneTake(const QString &name, QStringList *pictures)
{
    const QString take = m_root + QLatin1Char('/') + name;
    QJsonArray keyframes;
    if (!QDir().mkpath(take) || !QFile::copy(m_phoneVideo, take + QStringLiteral("/recording.mp4"))
        || !test::writeTrackedKeyframes(take,
                                        {{1.0, QColor(0xD0, 0x40, 0x40)}, {3.5, QColor(0x40, 0xB0, 0x40)},
                                         {6.0, QColor(0x40, 0x60, 0xE0)}},
                                        &keyframes, pictures)
        || !writeJsonFile(take + QStringLiteral("/session.json"),
                          {{"duration", 8.0}, {"start_time", "2024-06-01T10:00:00"}, {"device", "iphone"},
                           {"canvas", "240x480"}, {"keyframes", keyframes}}))
        return {};
    recording::SessionRecap recap;
    recap.setSessionDir(take);
    if (recap.ingest(take) != 3)
        return {};
    recap.save();
    return recap.waitForPendingWrites(kWaitMs) ? take : QString();
}

QPushButton *EditorWindowTest::playButton() const
{
    QPushButton *play = transportButton(QStringLiteral("Play"));
    return play ? play : transportButton(QStringLiteral("Pause"));
}

bool EditorWindowTest::panTimeline(int dx)
{
    TimelineBar *timeline = m_viewer->timeline();
    const QPoint from = timeline->mapToGlobal(QPoint(timeline->width() / 2, 10));
    const auto move = [this](const QPoint &at) {
        return m_screen->xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}) == 0;
    };
    if (!move(from) || m_screen->xdotool({"mousedown", "1"}) != 0)
        return false;
    for (int step = 1; step <= 6; ++step) {
        if (!move(from + QPoint(-dx * step / 6, 0)))
            return false;
        QTest::qWait(20);
    }
    return m_screen->xdotool({"mouseup", "1"}) == 0;
}

bool EditorWindowTest::openExportSheet()
{
    return clickUntil(m_window->exportPill,
                      [this] { return m_viewer->exportSheet() && m_viewer->exportSheet()->isVisible(); });
}

QString EditorWindowTest::copyTake(const QString &from, const QString &name)
{
    const QString to = m_root + QLatin1Char('/') + name;
    QDir().mkpath(to);
    for (const QFileInfo &file : QDir(from).entryInfoList(QDir::Files))
        QFile::copy(file.absoluteFilePath(), to + QLatin1Char('/') + file.fileName());
    return to;
}

// ---- the header and the edit panel ---------------------------------------------------

void EditorWindowTest::headerNamesTheOpenTake()
{
    struct Case {
        QString dir;
        QString title;
        QString mode; // the capture mode the details name; empty: no details
        QSize canvas;
    };
    const QList<Case> cases = {
        {m_phone, QStringLiteral("iOS Recording"), QStringLiteral("iPhone"), QSize(240, 480)},
        {m_desktop, QStringLiteral("Screen Recording"), QStringLiteral("Desktop"), QSize(640, 360)},
        {m_snapshots, QStringLiteral("Snapshot capture"), QString(), QSize()},
    };
    for (const Case &c : cases) {
        open(c.dir);
        QTRY_COMPARE_WITH_TIMEOUT(m_window->headerTitle->text(), c.title, kWaitMs);
        if (c.mode.isEmpty()) {
            QCOMPARE(m_window->headerDetails->text(), QString());
            continue;
        }
        const QString mp4 = c.dir + QStringLiteral("/recording.mp4");
        const Probe p = probe(mp4);
        QVERIFY(p.seconds > 0);
        const QString details = QStringLiteral("recording.mp4 \u00B7 %1 \u00B7 %2 \u00B7 %3 MB")
                                    .arg(clockText(p.seconds), c.mode, megabytes(mp4));
        QCOMPARE(m_window->headerDetails->text(), details);
        // The edit panel the window keeps hidden has the take's length and
        // the size its session.json names.
        EditPanel *panel = m_window->editPanel;
        QVERIFY(panel->isHidden());
        QVERIFY(std::abs(panel->duration() - p.seconds) < 0.1);
        QCOMPARE(panel->trimOut(), panel->duration());
        QCOMPARE(panel->sourceSize(), c.canvas);
    }
}

void EditorWindowTest::editPanelFollowsTrimResetAndClose()
{
    open(m_phone);
    EditPanel *panel = m_window->editPanel;
    const double duration = m_viewer->duration();
    QVERIFY(duration > 7);
    // I at 2 s and O at 5 s, from the keyboard.
    QVERIFY(viewerKeys(QStringLiteral("Home period period i")));
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->trimIn(), 2.0, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(panel->trimIn(), 2.0, kWaitMs);
    QCOMPARE(panel->trimOut(), duration);
    QVERIFY(viewerKeys(QStringLiteral("period period period o")));
    QTRY_COMPARE_WITH_TIMEOUT(panel->trimOut(), 5.0, kWaitMs);
    QCOMPARE(panel->trimIn(), 2.0);

    // The panel's Reset puts the take's trim back to the whole clip.
    QPushButton *reset = nullptr;
    for (QPushButton *b : panel->findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("Reset"))
            reset = b;
    QVERIFY(reset);
    reset->click();
    QCOMPARE(m_viewer->trimIn(), -1.0);
    QCOMPARE(m_viewer->trimOut(), -1.0);
    QCOMPARE(m_viewer->timeline()->trimRange(), TimelineBar::Span(-1.0, -1.0));
    QCOMPARE(panel->trimIn(), 0.0);

    // A trim again, the shortcuts sheet over the page, and the take closed
    // from under it: the console shows, without the sheet, and the panel
    // holds no trim of the closed take.
    QVERIFY(viewerKeys(QStringLiteral("i")));
    QTRY_VERIFY_WITH_TIMEOUT(panel->trimIn() > 4.9, kWaitMs);
    QVERIFY(pressKeys(QStringLiteral("shift+slash")));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->stageShortcutsSheet->isVisible(), kWaitMs);
    emit m_viewer->transport()->closeClicked();
    QCOMPARE(m_window->currentPage(), MainWindow::MainPage);
    QVERIFY(!m_window->stageShortcutsSheet->isVisible());
    QCOMPARE(panel->trimIn(), 0.0);
}

void EditorWindowTest::railRequestsActOnlyFromTheOtherState()
{
    open(m_phone);
    StageReviewLeftRail *rail = m_window->leftRail;
    QCOMPARE(m_window->stageView, 0);
    if (m_window->railExpanded)
        emit rail->collapseRequested();
    QTRY_VERIFY_WITH_TIMEOUT(rail->isCollapsed(), kWaitMs);
    QSignalSpy toggled(m_window, &MainWindow::snapshotsRailToggled);
    // Two requests to expand (a double click, the button and the key
    // together): the rail opens once and stays open.
    emit rail->expandRequested();
    emit rail->expandRequested();
    QVERIFY(!rail->isCollapsed());
    QVERIFY(m_window->railExpanded);
    QCOMPARE(toggled.size(), 1);
    emit rail->collapseRequested();
    emit rail->collapseRequested();
    QVERIFY(rail->isCollapsed());
    QVERIFY(!m_window->railExpanded);
    QCOMPARE(toggled.size(), 2);
}

void EditorWindowTest::escapeClosesTheSheetBeforeTheDrawer()
{
    open(m_phone);
    if (!m_viewer->isDirectorOpen())
        QVERIFY(viewerKeys(QStringLiteral("ctrl+k")));
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isDirectorOpen(), kWaitMs);
    QVERIFY(openExportSheet());

    // The sheet lies over the drawer: the first Escape takes the sheet only.
    QVERIFY(pressKeys(QStringLiteral("Escape")));
    QTRY_VERIFY_WITH_TIMEOUT(!m_viewer->exportSheet()->isVisible(), kWaitMs);
    QVERIFY(m_viewer->isDirectorOpen());
    QCOMPARE(m_window->currentPage(), MainWindow::StagePage);
    // The next one the drawer.
    QVERIFY(pressKeys(QStringLiteral("Escape")));
    QTRY_VERIFY_WITH_TIMEOUT(!m_viewer->isDirectorOpen(), kWaitMs);
    QCOMPARE(m_window->currentPage(), MainWindow::StagePage);
    QCOMPARE(m_viewer->sessionDir(), m_phone);
}

void EditorWindowTest::showInVideoMovesThePlayhead()
{
    open(m_phone);
    QVERIFY(pressKeys(QStringLiteral("ctrl+2")));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->stageView, 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(railRows().size(), 3, kWaitMs);
    const QList<QPushButton *> rows = railRows();
    QVERIFY(clickUntil(rows.at(2), [this] { return m_viewer->selectedSnapshot() == 2; }));
    const double at = m_viewer->markers().at(2).timeSec;
    QCOMPARE(at, 6.0);
    // The user scans the video away from the snapshot.
    QVERIFY(clickTimelineAt(2.3));
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(m_viewer->playbackPosition() - 2.3) < 0.2, kWaitMs);
    QCOMPARE(m_viewer->selectedSnapshot(), 2);

    auto *show = inspectorWidget<QPushButton>(QStringLiteral("Show this snapshot in the video"));
    QVERIFY(show);
    QVERIFY(clickUntil(show, [this] { return m_window->stageView == 0; }));
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(m_viewer->playbackPosition() - at) < 0.05, kWaitMs);
    QVERIFY(std::abs(m_viewer->timeline()->playhead() - at) < 0.05);
}

// ---- closing -------------------------------------------------------------------------

void EditorWindowTest::closingUnloadsTheTakeEveryWay()
{
    const QString take = copyTake(m_marks, QStringLiteral("20240602_090000"));
    struct Closer {
        const char *name;
        // Closes the take; true when a pending save was flushed by it
        // (checked on the spot, before the event loop runs).
        std::function<void()> close;
        bool sheetOpen; // the export sheet is up when it closes
        bool synchronous;
    };
    const QList<Closer> closers = {
        {"Done", [this] { QVERIFY(clickWidget(m_window->doneButton)); }, false, false},
        {"rail back", [this] { emit m_window->leftRail->backRequested(); }, true, true},
        {"close button", [this] { emit m_viewer->transport()->closeClicked(); }, true, true},
    };
    int round = 0;
    for (const Closer &closer : closers) {
        ++round;
        open(take);
        // Playing, with an edit whose save is still pending (the project's
        // system sound muted or unmuted from the timeline's badge).
        QVERIFY(viewerKeys(QStringLiteral("space")));
        QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isPlaying(), kWaitMs);
        const bool mutedBefore = readJsonByPython(take + QStringLiteral("/project.json"))
                                     .value("audio").toObject().value("system").toObject().value("muted").toBool();
        TimelineBar *timeline = m_viewer->timeline();
        QTest::mouseClick(timeline, Qt::LeftButton, Qt::NoModifier, timeline->muteBadgeRect(0).center().toPoint());
        QCOMPARE(m_viewer->project().audio.system.muted, !mutedBefore);
        if (closer.sheetOpen)
            QVERIFY(openExportSheet());
        closer.close();
        if (closer.synchronous) {
            // Written by the close itself, not by a timer later.
            const QJsonObject written = test::readJsonObject(take + QStringLiteral("/project.json"));
            QVERIFY2(written.value("audio").toObject().value("system").toObject().value("muted").toBool() != mutedBefore,
                     closer.name);
        }
        QTRY_COMPARE_WITH_TIMEOUT(m_window->currentPage(), MainWindow::MainPage, kWaitMs);
        QVERIFY2(m_viewer->sessionDir().isEmpty(), closer.name);
        QVERIFY2(!m_viewer->isPlaying(), closer.name);
        QVERIFY2(!m_viewer->compositor() || !m_viewer->compositor()->isPlaying(), closer.name);
        QVERIFY2(!m_viewer->exportSheet() || !m_viewer->exportSheet()->isVisible(), closer.name);
        QVERIFY2(!m_viewer->analysisPollTimer() || !m_viewer->analysisPollTimer()->isActive(), closer.name);
        QCOMPARE(readJsonByPython(take + QStringLiteral("/project.json"))
                     .value("audio").toObject().value("system").toObject().value("muted").toBool(),
                 !mutedBefore);

        // The take opens again and plays.
        open(take);
        QVERIFY(viewerKeys(QStringLiteral("space")));
        const double from = m_viewer->playbackPosition();
        QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isPlaying() && m_viewer->playbackPosition() > from + 0.3, kWaitMs);
        QVERIFY(viewerKeys(QStringLiteral("space")));
        QTRY_VERIFY_WITH_TIMEOUT(!m_viewer->isPlaying(), kWaitMs);
        m_window->doneButton->click();
        QCOMPARE(m_window->currentPage(), MainWindow::MainPage);
    }
    QCOMPARE(round, 3);
}

void EditorWindowTest::browsingClosesThenAsksForTheList()
{
    open(m_phone);
    QVERIFY(openExportSheet());
    test::LogCapture log;
    QStringList order;
    connect(m_viewer, &SessionViewer::closed, this, [&order] { order << QStringLiteral("closed"); });
    connect(m_viewer, &SessionViewer::browseSessionsRequested, this, [&order] { order << QStringLiteral("browse"); });
    emit m_viewer->transport()->browseSessionsClicked();
    // Unloaded and closed at once; the list is asked for on the next pass.
    QCOMPARE(order, QStringList{QStringLiteral("closed")});
    QVERIFY(m_viewer->sessionDir().isEmpty());
    QVERIFY(!m_viewer->exportSheet()->isVisible());
    QCOMPARE(m_window->currentPage(), MainWindow::MainPage);
    QTRY_COMPARE_WITH_TIMEOUT(order, (QStringList{QStringLiteral("closed"), QStringLiteral("browse")}), kWaitMs);
    disconnect(m_viewer, nullptr, this, nullptr);
    // The controller heard the request once, after the close.
    QCOMPARE(log.count(QStringLiteral("Sessions button clicked")), 1);
    // And the take opens again.
    open(m_phone);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->headerTitle->text(), QStringLiteral("iOS Recording"), kWaitMs);
}

// ---- playback ----------------------------------------------------------------------------

void EditorWindowTest::frameStepsUseTheRecordingsRate()
{
    open(m_desktop);
    const Probe p = probe(m_desktop + QStringLiteral("/recording.mp4"));
    QCOMPARE(p.fps, 50.0);
    QCOMPARE(m_viewer->frameRate(), 50.0);
    // One frame of this recording is 1/50 s.
    QVERIFY(viewerKeys(QStringLiteral("Home Right")));
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(m_viewer->playbackPosition() - 0.02) < 1e-6, kWaitMs);
    QVERIFY(viewerKeys(QStringLiteral("Right")));
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(m_viewer->playbackPosition() - 0.04) < 1e-6, kWaitMs);
    QVERIFY(viewerKeys(QStringLiteral("Left Left Left")));
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->playbackPosition(), 0.0, kWaitMs);
    // At the end a step forward stays there.
    QVERIFY(viewerKeys(QStringLiteral("End")));
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->playbackPosition(), m_viewer->duration(), kWaitMs);
    QVERIFY(viewerKeys(QStringLiteral("Right")));
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->playbackPosition(), m_viewer->duration(), kWaitMs);
    QVERIFY(viewerKeys(QStringLiteral("Left")));
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(m_viewer->playbackPosition() - (m_viewer->duration() - 0.02)) < 1e-6, kWaitMs);

    // A take of another rate steps by its own frames (1/25 s).
    open(m_phone);
    QCOMPARE(m_viewer->frameRate(), 25.0);
    QVERIFY(viewerKeys(QStringLiteral("Home Right")));
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(m_viewer->playbackPosition() - 0.04) < 1e-6, kWaitMs);
}

void EditorWindowTest::fiveSecondStepsStopAtTheEnds()
{
    open(m_desktop);
    const double duration = m_viewer->duration();
    QPushButton *back = transportButton(QStringLiteral("Back 5 seconds"));
    QPushButton *forward = transportButton(QStringLiteral("Forward 5 seconds"));
    QVERIFY(back && forward);
    // 3 s back: 0, not below.
    QVERIFY(viewerKeys(QStringLiteral("Home period period period")));
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->playbackPosition(), 3.0, kWaitMs);
    QVERIFY(clickUntil(back, [this] { return m_viewer->playbackPosition() == 0.0; }));
    // 2 s before the end forward: the end, not past it.
    QVERIFY(viewerKeys(QStringLiteral("End comma comma")));
    QTRY_VERIFY_WITH_TIMEOUT(std::abs(m_viewer->playbackPosition() - (duration - 2)) < 1e-6, kWaitMs);
    QVERIFY(clickUntil(forward, [this, duration] { return m_viewer->playbackPosition() == duration; }));
    // And 5 s back from there.
    QVERIFY(clickUntil(back, [this, duration] { return std::abs(m_viewer->playbackPosition() - (duration - 5)) < 1e-6; }));
}

void EditorWindowTest::zoomKeepsThePlayheadOrTheMiddle()
{
    open(m_desktop);
    TimelineBar *timeline = m_viewer->timeline();
    QPushButton *zoomIn = transportButton(QStringLiteral("Zoom timeline in"));
    QVERIFY(zoomIn);
    QVERIFY(viewerKeys(QStringLiteral("Home period period")));
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->playbackPosition(), 2.0, kWaitMs);
    const auto span = [timeline] { return timeline->viewWindow().second - timeline->viewWindow().first; };

    // The playhead inside the view: the zoom keeps it where it stands on
    // the timeline, and shows a third less of the clip.
    TimelineBar::Span view = timeline->viewWindow();
    QVERIFY(view.first <= 2.0 && 2.0 <= view.second);
    const double before = span();
    const double relative = (2.0 - view.first) / before;
    QVERIFY(clickUntil(zoomIn, [&] { return std::abs(span() - before / 1.5) < 0.01; }));
    view = timeline->viewWindow();
    QVERIFY(view.first <= 2.0 && 2.0 <= view.second);
    QVERIFY2(std::abs((2.0 - view.first) / span() - relative) < 0.01,
             qPrintable(QStringLiteral("%1..%2").arg(view.first).arg(view.second)));

    // The view moved away from the playhead: the zoom goes around the
    // view's middle.
    QVERIFY(panTimeline(400));
    QTRY_VERIFY_WITH_TIMEOUT(timeline->viewWindow().first > 2.5, kWaitMs);
    QCOMPARE(m_viewer->playbackPosition(), 2.0);
    view = timeline->viewWindow();
    const double middle = (view.first + view.second) / 2;
    const double panned = span();
    QVERIFY(clickUntil(zoomIn, [&] { return std::abs(span() - panned / 1.5) < 0.01; }));
    view = timeline->viewWindow();
    QVERIFY2(std::abs((view.first + view.second) / 2 - middle) < 0.01,
             qPrintable(QStringLiteral("%1..%2 around %3").arg(view.first).arg(view.second).arg(middle)));
    QVERIFY(!(view.first <= 2.0 && 2.0 <= view.second));
}

void EditorWindowTest::previewStopEndsWithPauseAndSeek()
{
    // Seek past the preview's end, and before it: either way the next play
    // runs on past where the preview would have stopped.
    struct Case {
        const char *name;
        double seekTo;
        double passes;
    };
    const QList<Case> cases = {{"past the end", 6.0, 6.8}, {"before the end", 2.0, 4.6}};
    int n = 0;
    for (const Case &c : cases) {
        const QString take = copyTake(m_desktop, QStringLiteral("20240602_10000%1").arg(n++));
        open(take);
        QVERIFY(viewerKeys(QStringLiteral("Home period")));
        QTRY_COMPARE_WITH_TIMEOUT(m_viewer->playbackPosition(), 1.0, kWaitMs);
        // The drawer stays open from one take to the next.
        if (!m_viewer->isDirectorOpen())
            QVERIFY(pressKeys(QStringLiteral("ctrl+k")));
        QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isDirectorOpen(), kWaitMs);
        auto *box =
            m_viewer->inspector()->directorDrawer()->findChild<QPlainTextEdit *>(QStringLiteral("directorInputEdit"));
        QVERIFY(box);
        QTRY_VERIFY_WITH_TIMEOUT(box->isVisible(), kWaitMs);
        QVERIFY(clickUntil(box, [box] { return box->hasFocus(); }));
        QVERIFY(typeText(QStringLiteral("add a banner saying Hello")));
        QTRY_COMPARE_WITH_TIMEOUT(box->toPlainText(), QStringLiteral("add a banner saying Hello"), kWaitMs);
        QCOMPARE(m_screen->xdotool({"key", "Return"}), 0);
        // The banner (1 s to 4 s) is shown once: playback up to its end.
        QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isPlaying() && m_viewer->playUntilSec() > 0, kWaitMs);
        const double stop = m_viewer->playUntilSec();
        QVERIFY2(stop < c.passes, c.name);
        // The user pauses it, moves the playhead and plays again.
        QPushButton *play = playButton();
        QVERIFY(play);
        QVERIFY(clickUntil(play, [this] { return !m_viewer->isPlaying(); }));
        QVERIFY(clickTimelineAt(c.seekTo));
        QVERIFY2(QTest::qWaitFor([&] { return std::abs(m_viewer->playbackPosition() - c.seekTo) < 0.2; }, kWaitMs),
                 qPrintable(QStringLiteral("at %1; view %2..%3, timeline %4 wide")
                                .arg(m_viewer->playbackPosition())
                                .arg(m_viewer->timeline()->viewWindow().first)
                                .arg(m_viewer->timeline()->viewWindow().second)
                                .arg(m_viewer->timeline()->width())));
        QVERIFY(clickUntil(play, [this] { return m_viewer->isPlaying(); }));
        QVERIFY(QTest::qWaitFor([&] { return !m_viewer->isPlaying() || m_viewer->playbackPosition() > c.passes; },
                                kWaitMs));
        QVERIFY2(m_viewer->isPlaying(), c.name);
        QVERIFY2(m_viewer->playbackPosition() > c.passes, c.name);
        QVERIFY(clickUntil(play, [this] { return !m_viewer->isPlaying(); }));
    }
}

// ---- saving, chrome and marks ---------------------------------------------------------

void EditorWindowTest::firstEditWritesTheProjectAtOnce()
{
    const QString take = copyTake(m_desktop, QStringLiteral("20240602_110000"));
    QVERIFY(!QFile::exists(take + QStringLiteral("/project.json")));
    open(take);
    QVERIFY(!m_viewer->isProjectMounted());
    test::LogCapture log;
    TimelineBar *timeline = m_viewer->timeline();
    QVERIFY(timeline->isVisible() && !timeline->isCollapsed());
    // The first hand edit: the take's sound muted on the timeline.
    QTest::mouseClick(timeline, Qt::LeftButton, Qt::NoModifier, timeline->muteBadgeRect(0).center().toPoint());
    // Before the event loop runs again (no save timer can have fired): the
    // project is on disk and session.json names it.
    QVERIFY(QFile::exists(take + QStringLiteral("/project.json")));
    QCOMPARE(test::readJsonObject(take + QStringLiteral("/session.json")).value("format").toString(),
             QStringLiteral("project"));
    QVERIFY(test::readJsonObject(take + QStringLiteral("/project.json"))
                .value("audio").toObject().value("system").toObject().value("muted").toBool());
    // A second edit (unmuted again): the promotion was told once, and the
    // later edit reaches the file too.
    QTest::mouseClick(timeline, Qt::LeftButton, Qt::NoModifier, timeline->muteBadgeRect(0).center().toPoint());
    QTRY_VERIFY_WITH_TIMEOUT(!readJsonByPython(take + QStringLiteral("/project.json"))
                                  .value("audio").toObject().value("system").toObject().value("muted").toBool(),
                             kWaitMs);
    QCOMPARE(log.count(QStringLiteral("plain session promoted to project on first manual edit")), 1);
    const QJsonObject session = readJsonByPython(take + QStringLiteral("/session.json"));
    QCOMPARE(session.value("format").toString(), QStringLiteral("project"));
    QCOMPARE(session.value("project_path").toString(), QStringLiteral("project.json"));
}

void EditorWindowTest::recordingFileLabelAndSurfaces()
{
    open(m_desktop);
    QLabel *file = m_viewer->fileLabel();
    QVERIFY(file);
    const QString mp4 = m_desktop + QStringLiteral("/recording.mp4");
    QTRY_VERIFY_WITH_TIMEOUT(file->isVisible(), kWaitMs);
    QCOMPARE(file->text(), QStringLiteral("recording.mp4 \u00B7 %1 MB").arg(megabytes(mp4)));
    QCOMPARE(file->accessibleName(), QStringLiteral("Recording file: recording.mp4, %1 megabytes.").arg(megabytes(mp4)));

    // The surface and the transport plate in their colours, on the screen.
    QWidget *plate = m_viewer->findChild<QWidget *>(QStringLiteral("stageTransportPlate"));
    QVERIFY(plate && plate->isVisible());
    QCOMPARE(m_viewer->objectName(), QStringLiteral("stageReviewSurface"));
    const QRect plateRect = globalRect(plate);
    const QPoint surfacePoint = m_viewer->mapToGlobal(QPoint(4, 4));
    // The plate's top line, across its width (the page before the editor
    // has no such line there).
    const QRect borderRow(plateRect.left(), plateRect.top(), plateRect.width(), 1);
    const auto editorShown = [&](const QImage &s) {
        return test::near(s.pixelColor(surfacePoint), QColor(QStringLiteral("#15161B")), 2)
            && test::countNear(s, QColor(QStringLiteral("#2B2D34")), borderRow, 2) > plateRect.width() * 9 / 10
            && test::countNear(s, QColor(QStringLiteral("#1B1D23")), plateRect, 2) > plateRect.width() * 4;
    };
    const QImage shot =
        test::retakeUntil([this] { return m_screen->screenshot(QStringLiteral("surfaces")); }, editorShown, kWaitMs);
    QVERIFY(editorShown(shot));

    // Not in the Guide view; back in the Video view.
    QVERIFY(pressKeys(QStringLiteral("ctrl+2")));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->stageView == 1 && !file->isVisible(), kWaitMs);
    QVERIFY(pressKeys(QStringLiteral("ctrl+1")));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->stageView == 0 && file->isVisible(), kWaitMs);
    // Not for a take without a recording.
    open(m_snapshots);
    QVERIFY(!file->isVisible());
    QVERIFY(file->text().isEmpty());
}

void EditorWindowTest::marksEntranceRedrawsAPausedPicture()
{
    const QString take = copyTake(m_marks, QStringLiteral("20240602_120000"));
    open(take);
    QCOMPARE(m_viewer->project().annotationEntrance, QStringLiteral("animate"));
    QVERIFY(pressKeys(QStringLiteral("ctrl+1")));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->stageView, 0, kWaitMs);
    // Paused 0.2 s into the marks' stretch: drawn on, they are partly there.
    QVERIFY(viewerKeys(QStringLiteral("Home period period")));
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->playbackPosition(), 2.0, kWaitMs);
    QVERIFY(!m_viewer->isPlaying());
    QVERIFY(openInspectorCard(QStringLiteral("Edit Annotate"), [this] {
        return inspectorWidget<QPushButton>(QStringLiteral("Marks Appear")) != nullptr;
    }));
    QPushButton *appear = inspectorWidget<QPushButton>(QStringLiteral("Marks Appear"));
    QVERIFY(appear);
    QWidget *host = m_viewer->compositorHost();
    const QRect picture = globalRect(host);
    const auto markPixels = [&](const QImage &s) { return test::countNear(s, kMarkColour, picture, 40); };
    const QImage before = test::retakeUntil([this] { return m_screen->screenshot(QStringLiteral("marks_animate")); },
                                            [&](const QImage &s) { return markPixels(s) > 50; }, kWaitMs);
    const int drawnOn = markPixels(before);
    QVERIFY(drawnOn > 50);
    const int rebuilds = m_viewer->overlayRebuildCount();
    QVERIFY(clickUntil(appear, [this] { return m_viewer->project().annotationEntrance == QLatin1String("appear"); }));
    // On the same paused picture, the marks are there whole at once.
    QVERIFY(!m_viewer->isPlaying());
    QCOMPARE(m_viewer->playbackPosition(), 2.0);
    QVERIFY(m_viewer->overlayRebuildCount() > rebuilds);
    const QImage after = test::retakeUntil([this] { return m_screen->screenshot(QStringLiteral("marks_appear")); },
                                           [&](const QImage &s) { return markPixels(s) > drawnOn * 3 / 2; }, kWaitMs);
    QVERIFY2(markPixels(after) > drawnOn * 3 / 2,
             qPrintable(QStringLiteral("%1 mark pixels before, %2 after").arg(drawnOn).arg(markPixels(after))));
    QTRY_COMPARE_WITH_TIMEOUT(readJsonByPython(take + QStringLiteral("/project.json")).value("annotationEntrance").toString(),
                              QStringLiteral("appear"), kWaitMs);
}

// ---- tool tips, titles, layout, background ----------------------------------------------

void EditorWindowTest::richTipsAreReadAsText()
{
    QStringList pictures;
    const QString take = makePhoneTake(QStringLiteral("20240602_130000"), &pictures);
    QVERIFY(!take.isEmpty());
    open(take);
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->snapshotCount(), 3, kWaitMs);

    // The first snapshot gets a title with markup characters in it.
    const QString title = QStringLiteral("Q&A <notes>");
    QVERIFY(pressKeys(QStringLiteral("ctrl+2")));
    QTRY_COMPARE_WITH_TIMEOUT(railRows().size(), 3, kWaitMs);
    QVERIFY(clickUntil(railRows().at(0), [this] { return m_viewer->selectedSnapshot() == 0; }));
    auto *field = inspectorWidget<QLineEdit>(QStringLiteral("Guide snapshot title"));
    QVERIFY(field);
    QVERIFY(clickUntil(field, [field] { return field->hasFocus(); }));
    QVERIFY(pressKeys(QStringLiteral("ctrl+a")));
    QVERIFY(typeText(title));
    QTRY_COMPARE_WITH_TIMEOUT(field->text(), title, kWaitMs);
    QVERIFY(pressKeys(QStringLiteral("Return")));
    QTRY_COMPARE_WITH_TIMEOUT(
        test::readJsonObject(take + QStringLiteral("/recap.json")).value("items").toArray().at(0).toObject().value("title").toString(),
        title, kWaitMs);

    DarkTooltip *tips = DarkTooltip::instance();
    QVERIFY(tips);

    const auto hoverUntilTip = [&](QWidget *over, const QString &expected) {
        // The pointer onto the widget, through its window (xdotool's moves
        // without a button reach Qt as an enter only), and left to rest.
        QTest::mouseMove(m_window, m_window->mapFromGlobal(QPoint(1800, 1060) - QPoint(300, 100)));
        QTest::mouseMove(over, over->rect().center() + QPoint(1, 0));
        QTest::mouseMove(over, over->rect().center());
        const bool shown = QTest::qWaitFor(
            [&] { return tips->label() && tips->label()->isVisible() && readAloud(tips->label()) == expected; }, kWaitMs);
        if (!shown)
            qWarning().noquote() << "the tip over" << over << "reads"
                                 << (tips->label() ? readAloud(tips->label()) : QStringLiteral("<none>"));
        return shown;
    };

    // Hovering the Title field: where the snapshot came from, as text.
    QVERIFY(hoverUntilTip(field, QStringLiteral("Annotation while recording")));
    QVERIFY(!tips->label()->text().isEmpty());

    // Over the video the rail is folded to small cells; hovering the first
    // one shows the title as typed, markup characters and all, no tags.
    QVERIFY(pressKeys(QStringLiteral("ctrl+1")));
    QTRY_VERIFY_WITH_TIMEOUT(m_window->leftRail->isCollapsed(), kWaitMs);
    QWidget *cell = nullptr;
    QTRY_VERIFY_WITH_TIMEOUT((cell = [this]() -> QWidget * {
                                 QList<QWidget *> cells;
                                 for (QWidget *w : m_window->leftRail->findChildren<QWidget *>(QStringLiteral("stageMiniCell")))
                                     if (w->isVisible())
                                         cells << w;
                                 std::sort(cells.begin(), cells.end(), [](QWidget *a, QWidget *b) {
                                     return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y();
                                 });
                                 return cells.isEmpty() ? nullptr : cells.first();
                             }()) != nullptr,
                             kWaitMs);
    QVERIFY(hoverUntilTip(cell, title));
    // The label is as wide as the title, not as the markup around it.
    QLabel *label = tips->label();
    QVERIFY2(label->width() < label->fontMetrics().horizontalAdvance(cell->toolTip()),
             qPrintable(QStringLiteral("%1 px for %2").arg(label->width()).arg(cell->toolTip())));
    QCOMPARE(m_screen->xdotool({"mousemove", "--sync", "1800", "1060"}), 0);
}

void EditorWindowTest::titleTypedDuringAReloadIsKept()
{
    // A take just recorded: its analysis still adds keyframes, which the
    // editor picks up while the user works.
    const QString take = m_root + QStringLiteral("/20240602_140000");
    QVERIFY(QDir().mkpath(take));
    QVERIFY(QFile::copy(m_phoneVideo, take + QStringLiteral("/recording.mp4")));
    QJsonArray keyframes;
    QStringList pictures;
    QVERIFY(test::writeTrackedKeyframes(take, {{1.0, QColor(0xD0, 0x40, 0x40)}}, &keyframes, &pictures));
    const QString now = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    QJsonObject session{{"duration", 8.0}, {"start_time", now}, {"device", "iphone"}, {"canvas", "240x480"},
                        {"keyframes", keyframes}};
    QVERIFY(writeJsonFile(take + QStringLiteral("/session.json"), session));
    open(take);
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isAnalysing(), kWaitMs);

    // A pin at 2 s, opened at once in the guide.
    QVERIFY(viewerKeys(QStringLiteral("Home period period k")));
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->snapshotCount(), 2, kWaitMs);
    QVERIFY(pressKeys(QStringLiteral("ctrl+2")));
    QTRY_COMPARE_WITH_TIMEOUT(railRows().size(), 2, kWaitMs);
    const QString pin = m_viewer->snapshotPathAt(1);
    QVERIFY(!pin.isEmpty());
    QVERIFY(clickUntil(railRows().at(1), [this] { return m_viewer->selectedSnapshot() == 1; }));
    auto *field = inspectorWidget<QLineEdit>(QStringLiteral("Guide snapshot title"));
    QVERIFY(field);
    QVERIFY(clickUntil(field, [field] { return field->hasFocus(); }));
    QVERIFY(typeText(QStringLiteral("Login form")));
    QTRY_COMPARE_WITH_TIMEOUT(field->text(), QStringLiteral("Login form"), kWaitMs);

    // The analysis adds a keyframe meanwhile; the editor reloads its
    // snapshots (the rail lists it) while the title is still being typed.
    QVERIFY(test::writeTrackedKeyframes(take, {{1.0, QColor(0xD0, 0x40, 0x40)}, {6.0, QColor(0x40, 0x60, 0xE0)}},
                                        &(keyframes = QJsonArray()), &(pictures = QStringList())));
    session = test::readJsonObject(take + QStringLiteral("/session.json"));
    session.insert("keyframes", keyframes);
    QVERIFY(writeJsonFile(take + QStringLiteral("/session.json"), session));
    QTRY_COMPARE_WITH_TIMEOUT(railRows().size(), 3, kWaitMs);
    QVERIFY(field->hasFocus());
    QCOMPARE(field->text(), QStringLiteral("Login form"));

    QVERIFY(pressKeys(QStringLiteral("Return")));
    // recap.json and the list hold it, on the pin it was typed for.
    const auto titleOf = [&](const QJsonObject &recap) {
        for (const QJsonValue &v : recap.value("items").toArray())
            if (QFileInfo(v.toObject().value("file").toString()).fileName() == QFileInfo(pin).fileName())
                return v.toObject().value("title").toString();
        return QString();
    };
    QTRY_COMPARE_WITH_TIMEOUT(titleOf(test::readJsonObject(take + QStringLiteral("/recap.json"))),
                              QStringLiteral("Login form"), kWaitMs);
    QCOMPARE(titleOf(readJsonByPython(take + QStringLiteral("/recap.json"))), QStringLiteral("Login form"));
    const int index = m_viewer->snapshotIndexForPath(pin);
    QVERIFY(index >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(railRows().size() > index
                                 && [&] {
                                        for (QLabel *l : railRows().at(index)->findChildren<QLabel *>())
                                            if (l->text() == QStringLiteral("Login form"))
                                                return true;
                                        return false;
                                    }(),
                             kWaitMs);
}

void EditorWindowTest::videoAreaKeepsItsHeightAfterTheSheet()
{
    open(m_phone);
    // The page's layout: the picture, the column it stands in, the
    // transport and the timeline under it.
    const QList<QWidget *> parts{m_viewer->pictureArea(), m_window->videoStackContainer,
                                 m_viewer->transport(), m_viewer->timeline()};
    const auto layout = [&] {
        QList<QRect> rects;
        for (QWidget *w : parts)
            rects << globalRect(w);
        return rects;
    };
    // As it settles after the take opened.
    QList<QRect> before;
    QVERIFY(QTest::qWaitFor(
        [&] {
            QCoreApplication::sendPostedEvents();
            const QList<QRect> now = layout();
            const bool same = now == before;
            before = now;
            return same;
        },
        kWaitMs));
    QVERIFY(openExportSheet());
    // Closed with a click on the shade around its card.
    stage::ExportSheet *sheet = m_viewer->exportSheet();
    QVERIFY(m_screen->click(sheet->mapToGlobal(QPoint(10, sheet->height() / 2)), true));
    QTRY_VERIFY_WITH_TIMEOUT(!sheet->isVisible(), kWaitMs);
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QCOMPARE(layout(), before);
}

void EditorWindowTest::refusedBackgroundIsExplained()
{
    const QString take = copyTake(m_marks, QStringLiteral("20240602_150000"));
    open(take);
    stage::StageControlPanel *inspector = m_viewer->inspector();
    // Something that is not a picture, chosen in the file dialog.
    const QString notAPicture = m_dir.filePath(QStringLiteral("holiday.png"));
    {
        QFile f(notAPicture);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("this is no picture");
    }
    inspector->setImageChooser([notAPicture](QWidget *, const QString &, const QString &) { return notAPicture; });
    const QString styleBefore = m_viewer->project().background.style;
    QVERIFY(pressKeys(QStringLiteral("ctrl+1")));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->stageView, 0, kWaitMs);
    QVERIFY(openInspectorCard(QStringLiteral("Edit Background"), [this] {
        return inspectorWidget<QPushButton>(QStringLiteral("Background style: Image")) != nullptr;
    }));
    QPushButton *image = inspectorWidget<QPushButton>(QStringLiteral("Background style: Image"));
    QVERIFY(image);
    auto *notice = inspector->findChild<QLabel *>(QStringLiteral("backgroundNotice"));
    QVERIFY(notice);
    QVERIFY(!notice->isVisible());
    QVERIFY(clickUntil(image, [notice] { return notice->isVisible(); }));
    QVERIFY2(notice->text().startsWith(QStringLiteral("holiday.png can't be used as the background: ")),
             qPrintable(notice->text()));
    QCOMPARE(m_viewer->project().background.style, styleBefore);
    // Another choice ends the notice.
    QPushButton *none = inspectorWidget<QPushButton>(QStringLiteral("Background style: None"));
    QVERIFY(none);
    QVERIFY(clickUntil(none, [notice] { return !notice->isVisible(); }));
}

int main(int argc, char *argv[])
{
    return test::runOnPrivateDesktop<EditorWindowTest>(argc, argv, kScreen, g_desktop, __FILE__);
}

#include "tst_editor_window_e2e.moc"
