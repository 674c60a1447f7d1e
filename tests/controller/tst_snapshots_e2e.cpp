// Snapshots in the editor as a user meets them: the real controller and
// main window on a private desktop (Xvfb, openbox), a phone take with three
// keyframes as the keyframe tracker records them, its recap, clicks.json
// and overlay events, judged on x11grab screenshots, by real clicks and keys
// (xdotool) and by reading the files the program writes with Python's json
// and ffprobe.
//
// The take's own picture is one flat colour, so the timeline's thumbnails
// never look like a marker or a click tick; the keyframe pictures are flat
// colours of their own, so the detail panel's picture says which snapshot
// it shows.
#include "app/controller/VelmarinthApp.h"
#include "app/shell/Application.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/PlaybackControlBar.h"
#include "gui/SessionDetailPanel.h"
#include "gui/SessionViewer.h"
#include "gui/TimelineBar.h"
#include "recording/archive/SessionRecap.h"
#include "recording/archive/SnapshotTracker.h"
#include "stage/StageControlPanel.h"
#include "tests/controller/ScreenReader.h"
#include "tests/controller/TrackedKeyframes.h"
#include "tests/gui/ClickUntil.h"
#include "tests/controller/DesktopTestMain.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <memory>

using namespace velmarinth;

namespace {

test::DesktopSession *g_desktop = nullptr;
const QSize kScreen(1920, 1080);

// Every wait in here is at least this long: a starved machine shows
// everything late, never not at all.
constexpr int kWaitMs = 60000;
constexpr double kDuration = 8.0;

// The keyframes (seconds), the presses of clicks.json (ms) and an overlay
// click that clicks.json overrides.
const QList<double> kKeyframes {1.0, 4.0, 6.0};
const QList<int> kClicksMs {1500, 3300, 5200};
constexpr int kOverlayClickMs = 7000;
// The keyframe pictures' colours, in the keyframes' order.
const QList<QColor> kKeyframeColours {QColor(0xD0, 0x40, 0x40), QColor(0x40, 0xB0, 0x40), QColor(0x40, 0x60, 0xE0)};

const QColor kMarkerFill(0xC9, 0xC2, 0xFF);
const QColor kClickTick(0xF5, 0xA6, 0x23);
// The phone body's gradient halfway down.
const QColor kPhoneBodyMiddle(0x32, 0x36, 0x40);

const QString kCoachmarkKey = QStringLiteral("viewer/keyframeCoachmarkShown");

bool writeJson(const QString &path, const QJsonDocument &doc)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(doc.toJson()) > 0;
}

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A portrait take of one flat colour with a steady tone, a keyframe every
// second, as a phone's mirror take is recorded.
bool makeTake(const QString &mp4)
{
    QByteArray output;
    const int rc = test::runProcess(
        AppPaths::ffmpegPath(),
        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         QStringLiteral("color=c=0x28303C:s=240x480:r=25:d=%1,format=yuv420p").arg(kDuration), "-f", "lavfi", "-i",
         QStringLiteral("sine=f=440:d=%1").arg(kDuration), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
         "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "file:" + mp4},
        &output, 120000);
    if (rc != 0)
        qWarning() << output;
    return rc == 0;
}

// Python's json reading `path`, running `check` on it as `d`; its output
// (empty when every assertion held) or the reason it could not run.
QString pythonJsonCheck(const QString &path, const QString &check)
{
    const QString script = QStringLiteral("import json,sys\nd=json.load(open(sys.argv[1]))\n") + check;
    QByteArray output;
    const int rc = test::runProcess(test::TestEnv::python(), {"-c", script, path}, &output, kWaitMs);
    return rc == 0 ? QString() : QStringLiteral("python on %1: rc %2: %3").arg(path).arg(rc).arg(QString::fromUtf8(output));
}

QString ffprobeCodec(const QString &path)
{
    QByteArray output;
    test::runProcess(QStringLiteral("ffprobe"),
                     {"-v", "error", "-show_entries", "stream=codec_name", "-of", "default=nw=1:nk=1", path}, &output,
                     kWaitMs);
    return QString::fromUtf8(output).trimmed();
}

QRect globalRect(const QWidget *w)
{
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

// Light pixels of `label`'s text on the screen cover about the width its
// font gives the text.
bool showsText(const QImage &shot, const QLabel *label, QString *why = nullptr)
{
    const QRect area = globalRect(label).intersected(shot.rect());
    int count = 0, left = INT_MAX, right = INT_MIN;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(shot.pixel(x, y)) > 110) {
                ++count;
                left = std::min(left, x);
                right = std::max(right, x);
            }
    const int span = count ? right - left + 1 : 0;
    const int advance = label->fontMetrics().horizontalAdvance(label->text());
    if (why)
        *why = QStringLiteral("\"%1\" at %2: %3 light pixels over %4 px, its advance %5 px")
                   .arg(label->text(), test::describe(area))
                   .arg(count)
                   .arg(span)
                   .arg(advance);
    return count > 20 && span > advance * 0.6 && span < advance * 1.4 + 6;
}

// The visible label of the window with exactly this text.
QLabel *visibleLabel(QWidget *root, const QString &text)
{
    for (QLabel *label : root->findChildren<QLabel *>())
        if (label->text() == text && label->isVisible())
            return label;
    return nullptr;
}

// The viewer's notice on the screen as it stands now: its violet ground,
// on its middle row, spans the notice's own width. A notice before it with
// other text (and an Undo button) was wider or narrower.
bool showsToast(const QImage &shot, const QWidget *toast, QString *why = nullptr)
{
    if (!toast || !toast->isVisible())
        return false;
    const QRect area = globalRect(toast);
    const QLine ground = [&] {
        int left = INT_MAX, right = INT_MIN;
        const int y = area.center().y();
        for (int x = std::max(0, area.left() - 80); x <= std::min(shot.width() - 1, area.right() + 80); ++x)
            if (shot.valid(x, y) && test::near(shot.pixelColor(x, y), QColor(0x7C, 0x6C, 0xF5), 12)) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
        return left <= right ? QLine(left, y, right, y) : QLine();
    }();
    const int span = ground.isNull() ? 0 : ground.x2() - ground.x1() + 1;
    if (why)
        *why = QStringLiteral("notice at %1: its ground spans %2 px").arg(test::describe(area)).arg(span);
    return qAbs(span - area.width()) <= 6 && qAbs(ground.x1() - area.left()) <= 4;
}

// The transport's "◇ Snapshot (K)" button, found as assistive tools find it.
QPushButton *snapshotButton(PlaybackControlBar *bar)
{
    for (QPushButton *b : bar->findChildren<QPushButton *>())
        if (b->accessibleName() == QStringLiteral("Drop a snapshot at the playhead"))
            return b;
    return nullptr;
}

// The extent, on row `y` of the screen, of the phone body's colour within
// `within`: its leftmost and rightmost pixel; a null line when none.
QLine bodyExtent(const QImage &shot, int y, const QRect &within)
{
    int left = INT_MAX, right = INT_MIN;
    const QRect area = within.intersected(shot.rect());
    for (int x = area.left(); x <= area.right(); ++x)
        if (test::near(shot.pixelColor(x, y), kPhoneBodyMiddle, 8)) {
            left = std::min(left, x);
            right = std::max(right, x);
        }
    return left <= right ? QLine(left, y, right, y) : QLine();
}

} // namespace

class SnapshotsEditorTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void openingShowsMarkersTicksAndTheHintOnce();
    void pinAtThePlayheadAndItsUndo();
    void pinNearAnotherIsRefused();
    void guideViewShowsTheSnapshotInThePhoneAndTheWriteUpCard();
    void hintNeverAfterARestart();

private:
    void startProgram();
    void openTake();
    QPoint timelinePoint(double t, double y) const;
    QImage shotShowing(const QString &name, const std::function<bool(const QImage &)> &shows);
    bool clickWidget(QWidget *w);
    bool clickUntil(QWidget *w, const std::function<bool()> &done);
    bool pressKeys(const QString &keys);
    bool seekAndWait(double t);
    QStringList screenshotsOnDisk() const;
    // Waits until every click sent has reached the program: a click sent
    // again by clickUntil may still be on its way when the first one took.
    bool clicksHandled();
    bool eventFilter(QObject *watched, QEvent *event) override;
    int m_clicksSent = 0;
    int m_releasesSeen = 0;

    std::unique_ptr<test::PulseAudioServer> m_pulse;
    std::unique_ptr<test::ScreenReader> m_screen;
    QTemporaryDir m_dir;
    QString m_root;
    QString m_take;
    QStringList m_keyframePaths;
    std::unique_ptr<VelmarinthApp> m_app;
    MainWindow *m_window = nullptr;
    SessionViewer *m_viewer = nullptr;
};

void SnapshotsEditorTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    QSettings().remove(kCoachmarkKey);
    m_pulse = std::make_unique<test::PulseAudioServer>();
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    qApp->installEventFilter(this);
    m_screen = std::make_unique<test::ScreenReader>(*g_desktop, kScreen, m_dir.path(), QStringLiteral("snapshots_"));
    m_root = m_dir.filePath(QStringLiteral("sessions"));
    QVERIFY(QDir().mkpath(m_root));
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), m_root},
                                    {QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});

    // The take: its video, three keyframes as the tracker writes them, the
    // pointer's presses in clicks.json and an overlay click the presses
    // override.
    m_take = m_root + QStringLiteral("/20240502_101500");
    QVERIFY(QDir().mkpath(m_take));
    QVERIFY(makeTake(m_take + QStringLiteral("/recording.mp4")));
    QList<test::TrackedKeyframe> tracked;
    for (int i = 0; i < kKeyframes.size(); ++i)
        tracked.append({kKeyframes.at(i), kKeyframeColours.at(i),
                        i == 1 ? QStringLiteral("click") : QStringLiteral("scene")});
    QJsonArray keyframes;
    QVERIFY(test::writeTrackedKeyframes(m_take, tracked, &keyframes, &m_keyframePaths));
    QJsonObject session {{"duration", kDuration},
                         {"start_time", "2024-05-02T10:15:00"},
                         {"device", "iphone"},
                         {"canvas", "240x480"},
                         {"keyframes", keyframes}};
    QVERIFY(writeJson(m_take + QStringLiteral("/session.json"), QJsonDocument(session)));
    QJsonArray presses;
    for (int ms : kClicksMs) {
        // A move before each press: only presses are clicks.
        presses.append(QJsonObject {{"t", ms - 100}, {"x", 10}, {"y", 10}, {"type", 0}});
        presses.append(QJsonObject {{"t", ms}, {"x", 20}, {"y", 30}, {"type", 1}});
    }
    QVERIFY(writeJson(m_take + QStringLiteral("/clicks.json"),
                      QJsonDocument(QJsonObject {{"geometry", QJsonObject {{"pxPerPt", 1.0}}}, {"events", presses}})));
    QVERIFY(writeJson(m_take + QStringLiteral("/overlay_events.json"),
                      QJsonDocument(QJsonArray {QJsonObject {{"type", "click"}, {"time", kOverlayClickMs}}})));

    // Its recap, as the recap store makes it from the keyframes.
    {
        recording::SessionRecap recap;
        recap.setSessionDir(m_take);
        QCOMPARE(recap.ingest(m_take), 3);
        recap.save();
        QVERIFY(recap.waitForPendingWrites(kWaitMs));
    }
    QVERIFY(QFileInfo::exists(m_take + QStringLiteral("/recap.json")));

    startProgram();
}

void SnapshotsEditorTest::cleanupTestCase()
{
    m_viewer = nullptr;
    m_window = nullptr;
    m_app.reset();
}

void SnapshotsEditorTest::startProgram()
{
    m_app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
    m_window = m_app->mainWindow();
    QVERIFY(m_window);
    m_window->setGeometry(0, 0, 1600, 1000);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window, kWaitMs));
    m_viewer = m_window->sessionViewer;
    QVERIFY(m_viewer);
}

void SnapshotsEditorTest::openTake()
{
    m_app->onSessionClicked(m_take);
    QCOMPARE(m_window->currentPage(), MainWindow::StagePage);
    QCOMPARE(m_viewer->sessionDir(), m_take);
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->snapshotCount(), 3, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->timeline()->thumbnailCount() > 0, kWaitMs);
}

QPoint SnapshotsEditorTest::timelinePoint(double t, double y) const
{
    TimelineBar *timeline = m_viewer->timeline();
    return timeline->mapToGlobal(QPoint(int(std::lround(timeline->timeToX(t))), int(std::lround(y))));
}

QImage SnapshotsEditorTest::shotShowing(const QString &name, const std::function<bool(const QImage &)> &shows)
{
    return test::retakeUntil([&] { return m_screen->screenshot(name); }, shows, kWaitMs);
}

bool SnapshotsEditorTest::clickWidget(QWidget *w)
{
    if (!w || !w->isVisible() || !m_screen->click(w->mapToGlobal(w->rect().center()), true))
        return false;
    ++m_clicksSent;
    return true;
}

bool SnapshotsEditorTest::eventFilter(QObject *watched, QEvent *event)
{
    // Each press of the X pointer reaches one of the program's windows once,
    // whichever widget (or tooltip) then takes it.
    if (event->type() == QEvent::MouseButtonRelease && watched->isWindowType())
        ++m_releasesSeen;
    return false;
}

bool SnapshotsEditorTest::clicksHandled()
{
    for (QDeadlineTimer by(kWaitMs); m_releasesSeen < m_clicksSent && !by.hasExpired();)
        QTest::qWait(20);
    return m_releasesSeen >= m_clicksSent;
}

bool SnapshotsEditorTest::clickUntil(QWidget *w, const std::function<bool()> &done)
{
    return test::clickUntil(w, [this](QWidget *target) { return clickWidget(target); }, done, kWaitMs);
}

bool SnapshotsEditorTest::pressKeys(const QString &keys)
{
    const QString window = QString::number(m_window->winId());
    return m_screen->key(window, keys, true);
}

bool SnapshotsEditorTest::seekAndWait(double t)
{
    m_viewer->onSeek(t);
    for (QDeadlineTimer by(kWaitMs); !by.hasExpired(); QTest::qWait(20))
        if (qAbs(m_viewer->playbackPosition() - t) < 1e-6)
            return true;
    return false;
}

QStringList SnapshotsEditorTest::screenshotsOnDisk() const
{
    return QDir(m_take + QStringLiteral("/screenshots")).entryList(QDir::Files | QDir::System | QDir::Hidden);
}

void SnapshotsEditorTest::openingShowsMarkersTicksAndTheHintOnce()
{
    openTake();

    // The pin hint comes with the first take ever opened, once: the
    // setting that says so is written at once.
    QTRY_VERIFY_WITH_TIMEOUT(m_window->findChild<QLabel *>(QStringLiteral("snapshotCoachmark")), kWaitMs);
    QVERIFY(QSettings().value(kCoachmarkKey).toBool());
    QLabel *hint = m_window->findChild<QLabel *>(QStringLiteral("snapshotCoachmark"));
    QVERIFY(hint->isVisible());
    QCOMPARE(hint->text(), QStringLiteral("Click the frame to drop a snapshot here  ·  or press K"));

    // The pointer away from the timeline: a hovered marker is drawn white.
    QCOMPARE(m_screen->xdotool({"mousemove", "--sync", "1700", "1050"}), 0);

    const QList<recording::TimelineMarker> &markers = m_viewer->markers();
    QCOMPARE(markers.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(markers.at(i).timeSec, kKeyframes.at(i));
        QCOMPARE(QFileInfo(markers.at(i).imagePath).canonicalFilePath(),
                 QFileInfo(m_keyframePaths.at(i)).canonicalFilePath());
    }

    // On the screen: a marker diamond at each keyframe's time and nowhere
    // between; a click tick at each press of clicks.json and none at the
    // overlay's click, which clicks.json overrides.
    const auto markerAt = [&](const QImage &shot, double t) {
        const QPoint at = timelinePoint(t, 35);
        return test::countNear(shot, kMarkerFill, QRect(at - QPoint(8, 8), QSize(17, 17)), 40);
    };
    const auto tickAt = [&](const QImage &shot, double t) {
        const QPoint at = timelinePoint(t, 85);
        return test::countNear(shot, kClickTick, QRect(at - QPoint(3, 3), QSize(7, 7)), 60);
    };
    const auto showsLanes = [&](const QImage &shot) {
        for (double t : kKeyframes)
            if (markerAt(shot, t) < 20)
                return false;
        for (int ms : kClicksMs)
            if (tickAt(shot, ms / 1000.0) < 4)
                return false;
        return true;
    };
    const QImage shot = shotShowing(QStringLiteral("opened"), showsLanes);
    for (double t : kKeyframes)
        QVERIFY2(markerAt(shot, t) >= 20, qPrintable(QStringLiteral("marker at %1 s (x %2): %3 pixels")
                                                         .arg(t)
                                                         .arg(timelinePoint(t, 35).x())
                                                         .arg(markerAt(shot, t))));
    for (double t : {2.5, 5.0, 7.0})
        QVERIFY2(markerAt(shot, t) == 0, qPrintable(QStringLiteral("marker colour at %1 s").arg(t)));
    for (int ms : kClicksMs)
        QVERIFY2(tickAt(shot, ms / 1000.0) >= 4, qPrintable(QStringLiteral("tick at %1 ms (x %2): %3 pixels")
                                                                 .arg(ms)
                                                                 .arg(timelinePoint(ms / 1000.0, 85).x())
                                                                 .arg(tickAt(shot, ms / 1000.0))));
    for (double t : {kOverlayClickMs / 1000.0, 2.5})
        QVERIFY2(tickAt(shot, t) == 0, qPrintable(QStringLiteral("tick colour at %1 s").arg(t)));

}

void SnapshotsEditorTest::pinAtThePlayheadAndItsUndo()
{
    QVERIFY(m_viewer->sessionDir() == m_take);
    QVERIFY(screenshotsOnDisk().isEmpty());
    const QString sessionJson = m_take + QStringLiteral("/session.json");
    const QString metaJson = m_take + QStringLiteral("/session_meta.json");
    const QString recapJson = m_take + QStringLiteral("/recap.json");
    const QByteArray sessionBefore = bytesOf(sessionJson);
    QVERIFY(!QFileInfo::exists(metaJson));

    QVERIFY(seekAndWait(2.0));
    QPushButton *button = snapshotButton(m_viewer->transport());
    QVERIFY(button);
    QVERIFY(clickUntil(button, [&] { return !m_viewer->lastPinPath().isEmpty(); }));
    const QString picture = m_viewer->lastPinPath();
    QCOMPARE(m_viewer->lastPinTime(), 2.0);
    // The Guide tab counts the pin with the keyframes.
    QVERIFY(m_window->snapshotCountLabel);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->snapshotCountLabel->text(), QStringLiteral("· 4"), kWaitMs);

    // The notice offers Undo for a while; a starved machine may need longer
    // than that to reach the button, and what matters here is what Undo
    // does.
    QVERIFY(m_viewer->toast());
    if (QTimer *timer = m_viewer->toastTimer())
        timer->stop();

    // What the pin wrote, kept before Undo takes it back.
    const QString kept = m_dir.filePath(QStringLiteral("after_pin"));
    QVERIFY(QDir().mkpath(kept));
    QVERIFY(QFileInfo(picture).fileName().startsWith(QStringLiteral("pin_")));
    QVERIFY(picture.endsWith(QStringLiteral(".jpg")));
    QCOMPARE(QFileInfo(picture).canonicalPath(), QFileInfo(m_take + QStringLiteral("/screenshots")).canonicalFilePath());
    for (const QString &path : {sessionJson, metaJson, recapJson, picture}) {
        QFile::remove(kept + QLatin1Char('/') + QFileInfo(path).fileName());
        QVERIFY2(QFile::copy(path, kept + QLatin1Char('/') + QFileInfo(path).fileName()), qPrintable(path));
    }
    const QString recapBeforeUndo = bytesOf(recapJson);

    QPushButton *undo = nullptr;
    for (QPushButton *b : m_viewer->toast()->findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("Undo"))
            undo = b;
    QVERIFY(undo);
    QLabel *toastText = m_viewer->toast()->findChild<QLabel *>();
    QVERIFY(toastText);
    QCOMPARE(toastText->text(), QStringLiteral("✓ Snapshot at 00:02"));
    const QImage withToast = shotShowing(QStringLiteral("pin_toast"), [&](const QImage &s) {
        return showsToast(s, m_viewer->toast()) && showsText(s, toastText);
    });
    QString why;
    QVERIFY2(showsToast(withToast, m_viewer->toast(), &why), qPrintable(why));
    QVERIFY2(showsText(withToast, toastText, &why), qPrintable(why));
    QVERIFY(clickUntil(undo, [&] { return !QFileInfo::exists(picture); }));
    QVERIFY(clicksHandled());

    // The pin as the files held it: the picture a JPEG, the pin in both
    // JSON files and in the recap.
    const QString keptPicture = kept + QLatin1Char('/') + QFileInfo(picture).fileName();
    QCOMPARE(ffprobeCodec(keptPicture), QStringLiteral("mjpeg"));
    const QString quotedPicture = QString::fromUtf8(QJsonDocument(QJsonArray {picture}).toJson(QJsonDocument::Compact));
    QString failed = pythonJsonCheck(
        kept + QStringLiteral("/session.json"),
        QStringLiteral("p=(%1)[0]\n"
                       "s=[e for e in d['screenshots'] if e['path']==p]\n"
                       "assert len(s)==1 and s[0]['timestamp']==2.0 and s[0]['source']=='manual_pin', d['screenshots']\n"
                       "assert len(d['keyframes'])==3\n")
            .arg(quotedPicture));
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    failed = pythonJsonCheck(kept + QStringLiteral("/session_meta.json"),
                             QStringLiteral("p=(%1)[0]\n"
                                            "assert [e['t_ms'] for e in d['pins'] if e['image_path']==p]==[2000], d\n")
                                 .arg(quotedPicture));
    QVERIFY2(failed.isEmpty(), qPrintable(failed));
    failed = pythonJsonCheck(kept + QStringLiteral("/recap.json"),
                             QStringLiteral("p=(%1)[0].split('/')[-1]\n"
                                            "assert p in json.dumps(d), d\n")
                                 .arg(quotedPicture));
    QVERIFY2(failed.isEmpty(), qPrintable(failed));

    // Undo: both files as they were, the picture gone, the recap without it.
    QTRY_COMPARE_WITH_TIMEOUT(bytesOf(sessionJson), sessionBefore, kWaitMs);
    QVERIFY(!QFileInfo::exists(metaJson));
    QVERIFY(screenshotsOnDisk().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->snapshotCount(), 3, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->snapshotCountLabel->text(), QStringLiteral("· 3"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!bytesOf(recapJson).contains(QFileInfo(picture).fileName().toUtf8()), kWaitMs);
    QVERIFY(recapBeforeUndo.contains(QFileInfo(picture).fileName()));
}

void SnapshotsEditorTest::pinNearAnotherIsRefused()
{
    QVERIFY(seekAndWait(2.0));
    QPushButton *button = snapshotButton(m_viewer->transport());
    QVERIFY(clickUntil(button, [&] { return !m_viewer->lastPinPath().isEmpty(); }));
    const QString first = m_viewer->lastPinPath();
    QCOMPARE(screenshotsOnDisk().size(), 1);
    // A second press right after a pin is taken for a double press; the
    // refusal asked about comes after that quiet time.
    QElapsedTimer sincePin;
    sincePin.start();
    QTRY_VERIFY_WITH_TIMEOUT(sincePin.elapsed() > 500, kWaitMs);

    QVERIFY(seekAndWait(2.5));
    QLabel *refusal = nullptr;
    QVERIFY(clickUntil(button, [&] {
        refusal = visibleLabel(m_window, QStringLiteral("Snapshot already here"));
        return refusal != nullptr;
    }));
    // Read on the screen however long a starved machine takes to get there.
    if (QTimer *timer = m_viewer->toastTimer())
        timer->stop();
    QString why;
    const QImage shot = shotShowing(QStringLiteral("pin_refused"), [&](const QImage &s) {
        return showsToast(s, m_viewer->toast()) && showsText(s, refusal);
    });
    QVERIFY2(showsToast(shot, m_viewer->toast(), &why), qPrintable(why));
    QVERIFY2(showsText(shot, refusal, &why), qPrintable(why));
    QVERIFY(!m_viewer->toast()->findChild<QPushButton *>());
    QCOMPARE(screenshotsOnDisk().size(), 1);
    QCOMPARE(m_viewer->lastPinPath(), first);
    QCOMPARE(m_viewer->snapshotCount(), 4);

    // Back to the three keyframes for what follows, once no second click on
    // the button is still on its way (it would pin at 2.5 s after the undo).
    QVERIFY(clicksHandled());
    QCOMPARE(m_viewer->snapshotCount(), 4);
    m_viewer->undoPin();
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->snapshotCount(), 3, kWaitMs);
    QVERIFY(screenshotsOnDisk().isEmpty());
}

void SnapshotsEditorTest::guideViewShowsTheSnapshotInThePhoneAndTheWriteUpCard()
{
    SessionDetailPanel *panel = m_window->snapshotDetailPanel;
    QVERIFY(panel);
    // The pointer off the window while only keys are used: no button under
    // it can take a stray press.
    QCOMPARE(m_screen->xdotool({"mousemove", "--sync", "1700", "1050"}), 0);
    QCOMPARE(m_viewer->snapshotCount(), 3);
    QVERIFY(pressKeys(QStringLiteral("ctrl+2")));
    QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible() && !panel->currentItemKey().isEmpty(), kWaitMs);
    QCOMPARE(m_window->stageView, 1);
    // Opening the Guide view pins nothing.
    QCOMPARE(m_viewer->snapshotCount(), 3);
    QVERIFY(panel->phoneFrame());

    const auto shownIndex = [&] {
        const QString key = QFileInfo(panel->currentItemKey()).canonicalFilePath();
        for (int i = 0; i < m_keyframePaths.size(); ++i)
            if (QFileInfo(m_keyframePaths.at(i)).canonicalFilePath() == key)
                return i;
        return -1;
    };
    const int shown = shownIndex();
    QVERIFY2(shown >= 0 && shown < 2, qPrintable(panel->currentItemKey()));

    // The frame view: the panel's largest label, where the picture is drawn.
    QLabel *frameView = nullptr;
    for (QLabel *label : panel->findChildren<QLabel *>())
        if (label->isVisible() && (!frameView || label->width() * label->height() > frameView->width() * frameView->height()))
            frameView = label;
    QVERIFY(frameView);

    // On the screen: the snapshot's colour in the middle of the picture,
    // and the phone's dark body on both sides of it.
    const auto judge = [&](const QImage &s, int index, QLine *body, QString *why) {
        const QRectF image = panel->imageRect();
        if (image.isEmpty())
            return false;
        const QRect picture = image.toRect().translated(frameView->mapToGlobal(QPoint(0, 0)));
        const int y = picture.center().y();
        const QColor middle = s.valid(picture.center()) ? s.pixelColor(picture.center()) : QColor();
        *body = bodyExtent(s, y, globalRect(frameView));
        if (why)
            *why = QStringLiteral("picture at %1 shows %2 (want %3); body on its row %4..%5")
                       .arg(test::describe(picture), middle.name(), kKeyframeColours.at(index).name())
                       .arg(body->x1())
                       .arg(body->x2());
        return test::near(middle, kKeyframeColours.at(index), 30) && !body->isNull()
               && body->x1() < picture.left() && body->x1() > picture.left() - 20 && body->x2() > picture.right()
               && body->x2() < picture.right() + 20;
    };
    QLine body100, body200;
    QString why;
    QImage shot = shotShowing(QStringLiteral("detail_phone"), [&](const QImage &s) { return judge(s, shown, &body100, nullptr); });
    QVERIFY2(judge(shot, shown, &body100, &why), qPrintable(why));

    // Twice the zoom, twice the phone.
    m_window->setPhoneFrameZoom(200);
    QCOMPARE(panel->phoneFrameScale(), 2.0);
    const int width100 = body100.x2() - body100.x1() + 1;
    const auto doubled = [&](const QImage &s) {
        QLine line;
        judge(s, shown, &line, nullptr);
        const int w = line.isNull() ? 0 : line.x2() - line.x1() + 1;
        return qAbs(w - 2 * width100) <= 6;
    };
    shot = shotShowing(QStringLiteral("detail_phone_200"), doubled);
    QVERIFY2(judge(shot, shown, &body200, &why), qPrintable(why));
    const int width200 = body200.x2() - body200.x1() + 1;
    QVERIFY2(qAbs(width200 - 2 * width100) <= 6,
             qPrintable(QStringLiteral("phone %1 px wide at 100 %, %2 px at 200 %").arg(width100).arg(width200)));
    m_window->setPhoneFrameZoom(100);

    // Alt+Right: the next marker's snapshot, on the screen too.
    const QString before = panel->currentItemKey();
    QCOMPARE(m_viewer->snapshotIndexForPath(before), shown);
    const QString next = m_viewer->snapshotPathAt(shown + 1);
    panel->setFocus();
    QVERIFY(pressKeys(QStringLiteral("alt+Right")));
    QTRY_COMPARE_WITH_TIMEOUT(panel->currentItemKey(), next, kWaitMs);
    QCOMPARE(m_viewer->snapshotCount(), 3);
    QCOMPARE(shownIndex(), shown + 1);
    QLine bodyNext;
    shot = shotShowing(QStringLiteral("detail_next"), [&](const QImage &s) { return judge(s, shown + 1, &bodyNext, nullptr); });
    QVERIFY2(judge(shot, shown + 1, &bodyNext, &why), qPrintable(why));

    // The write-up card, in the director drawer of the Guide view: per
    // snapshot, with three snapshots to write about. Nothing in the program
    // opens the drawer yet (its key and its row in the inspector reach no
    // receiver), so the test opens it as that wiring will.
    QFrame *card = m_viewer->recapCard();
    QVERIFY(card);
    QVERIFY(m_viewer->inspector());
    m_viewer->inspector()->setDirectorOpen(true);
    QTRY_VERIFY_WITH_TIMEOUT(card->isVisible(), kWaitMs);
    QLabel *status = card->findChild<QLabel *>(QStringLiteral("stageRecapStatus"));
    QVERIFY(status);
    QCOMPARE(status->text(), QStringLiteral("Per-snapshot"));
    const QImage withCard =
        shotShowing(QStringLiteral("writeup_card"), [&](const QImage &s) { return showsText(s, status); });
    QVERIFY2(showsText(withCard, status, &why), qPrintable(why));
    m_viewer->inspector()->setDirectorOpen(false);

    QVERIFY(pressKeys(QStringLiteral("ctrl+1")));
    QTRY_VERIFY_WITH_TIMEOUT(!panel->isVisible(), kWaitMs);
}

void SnapshotsEditorTest::hintNeverAfterARestart()
{
    m_viewer = nullptr;
    m_window = nullptr;
    m_app.reset();
    startProgram();
    openTake();
    // The same profile: the hint was shown once, and asking for it again
    // shows nothing.
    QVERIFY(QSettings().value(kCoachmarkKey).toBool());
    m_viewer->showKeyframeCoachmark();
    QVERIFY(!m_window->findChild<QLabel *>(QStringLiteral("snapshotCoachmark")));
    const QImage shot = m_screen->screenshot(QStringLiteral("restarted"));
    QVERIFY(!shot.isNull());
    QVERIFY(!m_window->findChild<QLabel *>(QStringLiteral("snapshotCoachmark")));
}

int main(int argc, char *argv[])
{
    return test::runOnPrivateDesktop<SnapshotsEditorTest>(argc, argv, kScreen, g_desktop, __FILE__);
}

#include "tst_snapshots_e2e.moc"
