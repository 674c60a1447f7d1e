// The session viewer as a user sees and hears it: the real controller and
// main window on a private desktop (Xvfb, openbox) with a private PulseAudio
// daemon, takes opened from the library, judged on x11grab screenshots and on
// a recording of the null sink's monitor.
//
// The takes' pictures carry their frame index: eight columns, each white
// (bit set) or black above the middle and the opposite below it, so a
// reading is only accepted when every column is clearly one or the other and
// the two halves disagree; a blend of two frames, a scaled edge or anything
// that is not the video gives no index at all.
//
// Playback runs in real time while the screen is read: screenshots are taken
// by an ffmpeg child waited for with the event loop running, so the viewer
// keeps painting and feeding its sound meanwhile.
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
#include "stage/CompositorPreview.h"
#include "tests/gui/ClickUntil.h"
#include "tests/controller/DesktopTestMain.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/AudioAnalysis.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSet>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <memory>

using namespace velmarinth;

namespace {

test::DesktopSession *g_desktop = nullptr;

constexpr int kFps = 25;
constexpr double kToneHz = 440;
// Every wait in here is at least this long: a starved machine shows and
// plays everything late, never not at all.
constexpr int kWaitMs = 60000;

// A take of `seconds` whose every frame shows its index (see the header) and
// a steady tone; a keyframe every second, as the recorder writes them.
bool makeIndexedTake(const QString &mp4, double seconds)
{
    const QString bit = QStringLiteral("bitand(N,pow(2,7-floor(X*8/W)))");
    const QString lum = QStringLiteral("if(lt(Y,H/2),if(%1,235,16),if(%1,16,235))").arg(bit);
    QByteArray output;
    const int rc = test::runProcess(
        AppPaths::ffmpegPath(),
        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         QStringLiteral("color=c=gray:s=320x240:r=%1:d=%2,format=yuv420p,geq=lum='%3':cb=128:cr=128")
             .arg(kFps)
             .arg(seconds)
             .arg(lum),
         "-f", "lavfi", "-i", QStringLiteral("sine=f=%1:d=%2").arg(kToneHz).arg(seconds), "-c:v", "libx264",
         "-preset", "ultrafast", "-g", QString::number(kFps), "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
         "file:" + mp4},
        &output, 120000);
    if (rc != 0)
        qWarning() << output;
    return rc == 0;
}

bool writeJson(const QString &path, const QJsonObject &o)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(o).toJson()) > 0;
}

// One picture of the whole screen by x11grab. The event loop runs while
// ffmpeg works, so what is playing goes on playing.
QImage screenshot(const QString &dir, const QString &name)
{
    const QString png = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    QFile::remove(png);
    QProcess grab;
    grab.setProcessChannelMode(QProcess::MergedChannels);
    grab.start(QStringLiteral("ffmpeg"), {"-loglevel", "error", "-y", "-f", "x11grab", "-draw_mouse", "0", "-i",
                                          g_desktop->display(), "-frames:v", "1", png});
    for (QDeadlineTimer by(kWaitMs); grab.state() != QProcess::NotRunning && !by.hasExpired();)
        QTest::qWait(20);
    if (grab.state() != QProcess::NotRunning) {
        grab.kill();
        grab.waitForFinished(5000);
        return {};
    }
    QImage shot(png);
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        shot.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/viewer_") + name
                  + QStringLiteral(".png"));
    return shot.convertToFormat(QImage::Format_RGB32);
}

QRect globalRect(const QWidget *w, const QRect &local)
{
    return QRect(w->mapToGlobal(local.topLeft()), local.size());
}

QRect globalRect(const QWidget *w)
{
    return globalRect(w, w->rect());
}

// Mean grey level of a 5 x 5 patch; -1 outside the picture.
int greyAt(const QImage &img, int x, int y)
{
    int sum = 0;
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            if (!img.valid(x + dx, y + dy))
                return -1;
            sum += qGray(img.pixel(x + dx, y + dy));
        }
    return sum / 25;
}

// The frame index shown in `video` (screen coordinates), or -1 when the
// area does not clearly show one frame of the take.
int frameIndexIn(const QImage &shot, const QRectF &video)
{
    if (shot.isNull() || video.width() < 80 || video.height() < 40)
        return -1;
    int index = 0;
    for (int column = 0; column < 8; ++column) {
        const int x = int(video.left() + (column + 0.5) * video.width() / 8);
        const int top = greyAt(shot, x, int(video.top() + video.height() * 0.25));
        const int bottom = greyAt(shot, x, int(video.top() + video.height() * 0.75));
        const bool topWhite = top > 185, topBlack = top >= 0 && top < 70;
        const bool bottomWhite = bottom > 185, bottomBlack = bottom >= 0 && bottom < 70;
        if (!((topWhite && bottomBlack) || (topBlack && bottomWhite)))
            return -1;
        index = index * 2 + (topWhite ? 1 : 0);
    }
    return index;
}

// The waveform's blue (#4AA3FF over the timeline's dark ground), told apart
// from the accent violet and the greys.
bool isWaveBlue(QRgb c)
{
    return qBlue(c) > 100 && qGreen(c) > qRed(c) + 30 && qBlue(c) > qGreen(c) + 30;
}

// Pixels of `area` that `pick` accepts: how many, and the horizontal extent
// they cover.
struct Found {
    int count = 0;
    int left = INT_MAX;
    int right = INT_MIN;
    int span() const { return count ? right - left + 1 : 0; }
};

Found findPixels(const QImage &shot, const QRect &area, const std::function<bool(QRgb)> &pick)
{
    Found found;
    const QRect r = area.intersected(shot.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (pick(shot.pixel(x, y))) {
                ++found.count;
                found.left = std::min(found.left, x);
                found.right = std::max(found.right, x);
            }
    return found;
}

QString indicesText(const QList<int> &indices)
{
    QStringList parts;
    for (int i : indices)
        parts << QString::number(i);
    return QStringLiteral("indices seen: ") + parts.join(QLatin1Char(' '));
}

bool isTextGrey(QRgb c)
{
    return qGray(c) > 110;
}

// Text of `label` drawn on the screen: its light pixels cover about the
// width the label's font gives its text (antialiasing and hinting allowed).
bool showsText(const QImage &shot, const QLabel *label, QString *why = nullptr)
{
    const QRect area = globalRect(label);
    const Found text = findPixels(shot, area, isTextGrey);
    const int advance = label->fontMetrics().horizontalAdvance(label->text());
    const bool ok = text.count > 40 && text.span() > advance * 0.7 && text.span() < advance * 1.3 + 4;
    if (why)
        *why = QStringLiteral("text \"%1\" at %2,%3 %4x%5: %6 light pixels over %7 px, its advance %8 px")
                   .arg(label->text())
                   .arg(area.x())
                   .arg(area.y())
                   .arg(area.width())
                   .arg(area.height())
                   .arg(text.count)
                   .arg(text.span())
                   .arg(advance);
    return ok;
}

QLabel *labelWithText(QWidget *root, const QString &text)
{
    for (QLabel *label : root->findChildren<QLabel *>())
        if (label->text() == text && label->isVisible())
            return label;
    return nullptr;
}

QPushButton *transportButton(PlaybackControlBar *bar, const QString &accessibleName)
{
    for (QPushButton *b : bar->findChildren<QPushButton *>())
        if (b->accessibleName() == accessibleName)
            return b;
    return nullptr;
}

// A real click of the X server's pointer on the middle of `w`.
bool click(QWidget *w)
{
    if (!w || !w->isVisible())
        return false;
    const QPoint at = w->mapToGlobal(w->rect().center());
    return g_desktop->x(QStringLiteral("xdotool"), {"mousemove", "--sync", QString::number(at.x()),
                                                    QString::number(at.y()), "click", "1"})
           == 0;
}

bool clickUntil(QWidget *w, const std::function<bool()> &done)
{
    return test::clickUntil(w, click, done, kWaitMs);
}

} // namespace

class ViewerDesktopTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void plainTakeShowsPlaysAndHonoursItsTrim();
    void smartCaptureTakeShowsItsBackground();
    void folderWithoutVideoOpensWithoutThePlayer();

private:
    // The take's video area on the screen (the canvas the preview draws).
    QRectF videoOnScreen() const;
    QImage shotShowing(const QString &name, const std::function<bool(const QImage &)> &shows);
    // Plays from where the viewer stands, screenshots while it plays, until
    // it stops by itself; the indices read on the way, in order.
    QList<int> playAndWatch(const QString &name);
    QString readTone(const QByteArray &pcm, test::ToneReading *reading) const;

    std::unique_ptr<test::PulseAudioServer> m_pulse;
    QTemporaryDir m_dir;
    QString m_root;
    std::unique_ptr<VelmarinthApp> m_app;
    SessionViewer *m_viewer = nullptr;
    int m_shots = 0;
};

void ViewerDesktopTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    m_pulse = std::make_unique<test::PulseAudioServer>();
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    m_root = m_dir.filePath(QStringLiteral("sessions"));
    QVERIFY(QDir().mkpath(m_root));
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), m_root},
                                    {QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});
}

void ViewerDesktopTest::init()
{
    m_app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
    MainWindow *window = m_app->mainWindow();
    QVERIFY(window);
    window->setGeometry(0, 0, 1600, 1000);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window, kWaitMs));
    m_viewer = window->sessionViewer;
    QVERIFY(m_viewer);
}

void ViewerDesktopTest::cleanup()
{
    m_viewer = nullptr;
    m_app.reset();
}

QRectF ViewerDesktopTest::videoOnScreen() const
{
    const QRectF local = m_viewer->compositor() ? m_viewer->compositor()->videoRect() : QRectF();
    if (local.isEmpty())
        return {};
    return local.translated(m_viewer->compositorHost()->mapToGlobal(QPoint(0, 0)));
}

QImage ViewerDesktopTest::shotShowing(const QString &name, const std::function<bool(const QImage &)> &shows)
{
    return test::retakeUntil([&] { return screenshot(m_dir.path(), name); }, shows, kWaitMs);
}

QList<int> ViewerDesktopTest::playAndWatch(const QString &name)
{
    QList<int> seen;
    PlaybackControlBar *bar = m_viewer->transport();
    if (!click(transportButton(bar, QStringLiteral("Play"))))
        return seen;
    for (QDeadlineTimer by(kWaitMs); !m_viewer->isPlaying() && !by.hasExpired();)
        QTest::qWait(5);
    if (!m_viewer->isPlaying())
        return seen;
    for (QDeadlineTimer by(kWaitMs); !by.hasExpired();) {
        const bool wasPlaying = m_viewer->isPlaying();
        const int index = frameIndexIn(screenshot(m_dir.path(), name + QString::number(++m_shots % 4)), videoOnScreen());
        if (index >= 0 && (seen.isEmpty() || seen.last() != index))
            seen << index;
        if (!wasPlaying && !seen.isEmpty())
            break;
        QTest::qWait(30);
    }
    return seen;
}

QString ViewerDesktopTest::readTone(const QByteArray &pcm, test::ToneReading *reading) const
{
    const QVector<float> left = test::channelOf(pcm, 2, 0);
    *reading = test::readTone(left, 44100, kToneHz, 0, left.size(), 2048, 0.01);
    return QStringLiteral("%1 s recorded, %2 of %3 windows audible, %4 Hz, amplitude %5")
        .arg(double(left.size()) / 44100, 0, 'f', 1)
        .arg(reading->audibleWindows)
        .arg(reading->windows)
        .arg(reading->frequency, 0, 'f', 1)
        .arg(reading->amplitude, 0, 'f', 3);
}

void ViewerDesktopTest::plainTakeShowsPlaysAndHonoursItsTrim()
{
    const QString take = m_root + QStringLiteral("/20240501_093000");
    QVERIFY(QDir().mkpath(take));
    QVERIFY(makeIndexedTake(take + QStringLiteral("/recording.mp4"), 4));
    QVERIFY(writeJson(take + QStringLiteral("/session.json"), {{"duration", 4.0},
                                                               {"start_time", "2024-05-01T09:30:00"},
                                                               {"canvas", "320x240"},
                                                               {"source", "screen"}}));

    m_app->onSessionClicked(take);
    QCOMPARE(m_app->mainWindow()->currentPage(), MainWindow::StagePage);
    QCOMPARE(m_viewer->sessionDir(), take);
    QVERIFY(m_viewer->isCompositeMounted());
    const QString header = QStringLiteral("0:04 · 01 May 2024, 09:30");
    QCOMPARE(m_viewer->metaText(), header);
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->timeline()->thumbnailCount() > 0, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->timeline()->audioPeakCounts().first > 0, kWaitMs);
    QLabel *headerLabel = labelWithText(m_viewer, header);
    QVERIFY(headerLabel);

    // What the user sees: the first frame, the header, the thumbnails and
    // the waveform of the steady tone across the whole take.
    TimelineBar *timeline = m_viewer->timeline();
    const QRect band = globalRect(timeline, QRect(130, 53, timeline->width() - 150, 34));
    const QRect lanes = globalRect(timeline, QRect(130, 92, timeline->width() - 150, timeline->height() - 92));
    QString why;
    const QImage opened = shotShowing(QStringLiteral("plain_opened"), [&](const QImage &shot) {
        const Found bright = findPixels(shot, band, [](QRgb c) { return qGray(c) > 200; });
        const Found wave = findPixels(shot, lanes, isWaveBlue);
        return frameIndexIn(shot, videoOnScreen()) == 0 && showsText(shot, headerLabel) && bright.count > 100
               && wave.count > 300 && wave.span() > band.width() / 2;
    });
    QCOMPARE(frameIndexIn(opened, videoOnScreen()), 0);
    QVERIFY2(showsText(opened, headerLabel, &why), qPrintable(why));
    const Found bright = findPixels(opened, band, [](QRgb c) { return qGray(c) > 200; });
    QVERIFY2(bright.count > 100, qPrintable(QString::number(bright.count) + " bright thumbnail pixels"));
    const Found wave = findPixels(opened, lanes, isWaveBlue);
    QVERIFY2(wave.count > 300 && wave.span() > band.width() / 2,
             qPrintable(QStringLiteral("%1 waveform pixels over %2 px of %3").arg(wave.count).arg(wave.span()).arg(band.width())));

    // Play: the picture moves on and the tone reaches the sound server while
    // it plays. A starved machine may let the output run dry for a moment,
    // never for the whole take; should one playing be missed entirely, the
    // user's next Play (which starts over from the end) is listened to.
    test::PulseRecorder recorder(*m_pulse);
    QString error;
    QVERIFY2(recorder.start(m_pulse->monitorOf(m_pulse->defaultSink()), 44100, 2, &error), qPrintable(error));
    QList<int> played;
    bool moving = false;
    test::ToneReading tone;
    QString heard;
    for (QDeadlineTimer by(kWaitMs * 2); !by.hasExpired();) {
        const QList<int> seen = playAndWatch(QStringLiteral("plain_playing"));
        played += seen;
        QTRY_VERIFY_WITH_TIMEOUT(!m_viewer->isPlaying(), kWaitMs);
        // A frame inside the take, neither the first one it stood on nor
        // the last one it stops on: the picture moved while playing.
        moving = moving || std::any_of(seen.begin(), seen.end(), [](int i) { return i > 0 && i < 95; });
        heard = readTone(recorder.takeSoFar(), &tone);
        if (tone.audibleWindows >= 2 && moving)
            break;
    }
    recorder.stop();
    QVERIFY2(tone.audibleWindows >= 2 && qAbs(tone.frequency - kToneHz) < 20, qPrintable(heard));
    QVERIFY2(moving, qPrintable(indicesText(played)));
    // Played to the end and stopped on the last frame.
    const QImage ended = shotShowing(QStringLiteral("plain_ended"),
                                     [&](const QImage &shot) { return frameIndexIn(shot, videoOnScreen()) >= 95; });
    QVERIFY2(frameIndexIn(ended, videoOnScreen()) >= 95, qPrintable(QString::number(frameIndexIn(ended, videoOnScreen()))));

    // Trim 1-3 s with the transport's In and Out at the playhead, then
    // Play: from the trim's in, stopping on its out.
    m_viewer->onSeek(1.0);
    QVERIFY(clickUntil(transportButton(m_viewer->transport(), QStringLiteral("Set trim in point")),
                       [&] { return m_viewer->trimIn() == 1.0; }));
    m_viewer->onSeek(3.0);
    QVERIFY(clickUntil(transportButton(m_viewer->transport(), QStringLiteral("Set trim out point")),
                       [&] { return m_viewer->trimOut() == 3.0; }));
    QCOMPARE(m_viewer->trimIn(), 1.0);
    const int out = 3 * kFps;
    const QImage atOut = shotShowing(QStringLiteral("trim_out"), [&](const QImage &shot) {
        return qAbs(frameIndexIn(shot, videoOnScreen()) - out) <= 1;
    });
    QVERIFY(qAbs(frameIndexIn(atOut, videoOnScreen()) - out) <= 1);

    // Each playing of the range starts over at the in (the playhead stands
    // on the out); one that passes unseen by the slow screenshots is played
    // again. No frame before the in is ever shown, and every playing ends on
    // the out.
    QList<int> trimmed;
    bool between = false;
    for (QDeadlineTimer by(kWaitMs * 2); !between && !by.hasExpired();) {
        const QList<int> seen = playAndWatch(QStringLiteral("trim_playing"));
        trimmed += seen;
        QTRY_VERIFY_WITH_TIMEOUT(!m_viewer->isPlaying(), kWaitMs);
        QCOMPARE(m_viewer->playbackPosition(), 3.0);
        between = std::any_of(seen.begin(), seen.end(), [&](int i) { return i >= kFps - 1 && i < out - 2; });
    }
    const QString trail = indicesText(trimmed);
    QVERIFY2(between, qPrintable(trail));
    QVERIFY2(std::all_of(trimmed.begin(), trimmed.end(), [&](int i) { return i >= kFps - 1 && i <= out + 1; }),
             qPrintable(trail));
    const QImage stopped = shotShowing(QStringLiteral("trim_stopped"), [&](const QImage &shot) {
        return qAbs(frameIndexIn(shot, videoOnScreen()) - out) <= 1;
    });
    QVERIFY2(qAbs(frameIndexIn(stopped, videoOnScreen()) - out) <= 1, qPrintable(trail));
}

void ViewerDesktopTest::smartCaptureTakeShowsItsBackground()
{
    const QString take = m_root + QStringLiteral("/20240501_100000");
    QVERIFY(QDir().mkpath(take));
    QVERIFY(makeIndexedTake(take + QStringLiteral("/recording.mp4"), 2));
    QVERIFY(writeJson(take + QStringLiteral("/session.json"),
                      {{"duration", 2.0}, {"start_time", "2024-05-01T10:00:00"}, {"source", "screen"}}));
    recording::SmartProject project;
    project.smartCapture = true;
    project.sources.screen = QStringLiteral("recording.mp4");
    project.background.enabled = true;
    project.background.style = QStringLiteral("solid");
    project.background.color = QStringLiteral("#D03080");
    project.background.padding = 0.15;
    QVERIFY(recording::saveProject(take, project));
    QVERIFY(recording::markSessionAsProject(take));

    m_app->onSessionClicked(take);
    QCOMPARE(m_viewer->sessionDir(), take);
    QVERIFY(m_viewer->isProjectMounted());
    QVERIFY(m_viewer->project().background.enabled);

    // The background's colour at the canvas's margins on all four sides, the
    // take's picture (its black and white columns) in the middle.
    const QColor ground(0xD0, 0x30, 0x80);
    auto isGround = [&](const QImage &shot, const QPointF &at) {
        if (!shot.valid(at.toPoint()))
            return false;
        const QColor c = shot.pixelColor(at.toPoint());
        return qAbs(c.red() - ground.red()) < 30 && qAbs(c.green() - ground.green()) < 30
               && qAbs(c.blue() - ground.blue()) < 30;
    };
    auto margins = [&](const QRectF &canvas) {
        const double dx = canvas.width() * 0.04, dy = canvas.height() * 0.04;
        return QList<QPointF>{{canvas.center().x(), canvas.top() + dy},
                              {canvas.center().x(), canvas.bottom() - dy},
                              {canvas.left() + dx, canvas.center().y()},
                              {canvas.right() - dx, canvas.center().y()},
                              {canvas.left() + dx, canvas.top() + dy},
                              {canvas.right() - dx, canvas.bottom() - dy}};
    };
    auto showsVideo = [&](const QImage &shot, const QRectF &canvas) {
        const QRect middle = canvas.adjusted(canvas.width() * 0.3, canvas.height() * 0.3, -canvas.width() * 0.3,
                                             -canvas.height() * 0.3)
                                 .toRect();
        const Found white = findPixels(shot, middle, [](QRgb c) { return qGray(c) > 200; });
        const Found black = findPixels(shot, middle, [](QRgb c) { return qGray(c) < 50; });
        return white.count > 200 && black.count > 200;
    };
    const QImage shot = shotShowing(QStringLiteral("smart_opened"), [&](const QImage &s) {
        const QRectF canvas = videoOnScreen();
        const QList<QPointF> points = margins(canvas);
        return !canvas.isEmpty() && showsVideo(s, canvas)
               && std::all_of(points.begin(), points.end(), [&](const QPointF &p) { return isGround(s, p); });
    });
    const QRectF canvas = videoOnScreen();
    QVERIFY(!canvas.isEmpty());
    for (const QPointF &p : margins(canvas))
        QVERIFY2(isGround(shot, p), qPrintable(QStringLiteral("at %1,%2: %3")
                                                   .arg(p.x())
                                                   .arg(p.y())
                                                   .arg(shot.pixelColor(p.toPoint()).name())));
    QVERIFY(showsVideo(shot, canvas));
}

void ViewerDesktopTest::folderWithoutVideoOpensWithoutThePlayer()
{
    // First a take with video, so that what the folder without one must
    // take off the screen is there to begin with.
    const QString video = m_root + QStringLiteral("/20240501_103000");
    QVERIFY(QDir().mkpath(video));
    QVERIFY(makeIndexedTake(video + QStringLiteral("/recording.mp4"), 2));
    QVERIFY(writeJson(video + QStringLiteral("/session.json"), {{"duration", 2.0}, {"source", "screen"}}));
    m_app->onSessionClicked(video);
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->timeline()->audioPeakCounts().first > 0, kWaitMs);
    MainWindow *window = m_app->mainWindow();
    const QRect timelineArea = globalRect(m_viewer->timeline());
    const QImage before = shotShowing(QStringLiteral("before_snapshots"), [&](const QImage &s) {
        return findPixels(s, timelineArea, isWaveBlue).count > 300;
    });
    QVERIFY(findPixels(before, timelineArea, isWaveBlue).count > 300);

    const QString take = m_root + QStringLiteral("/20240501_110000");
    QVERIFY(QDir().mkpath(take));
    QVERIFY(writeJson(take + QStringLiteral("/session.json"), {{"duration", 12.0}, {"device", "iphone"}}));
    m_app->onSessionClicked(take);
    QCOMPARE(m_viewer->sessionDir(), take);
    QVERIFY(m_viewer->isSnapshotOnly());
    QVERIFY(!m_viewer->isCompositeMounted());

    // Nothing to play: the stage shows the Guide view, the player with its
    // transport and timeline is gone, and the Video view cannot be chosen,
    // not even by clicking it.
    QCOMPARE(window->stageView, 1);
    QVERIFY(!m_viewer->isVisible());
    QVERIFY(!m_viewer->timeline()->isVisible());
    QVERIFY(!m_viewer->transport()->isVisible());
    QVERIFY(window->videoButton);
    QVERIFY(!window->videoButton->isEnabled());
    QCOMPARE(window->videoButton->toolTip(), QStringLiteral("No video in this session"));
    const QPoint videoTab = window->videoButton->mapToGlobal(window->videoButton->rect().center());
    QCOMPARE(g_desktop->x(QStringLiteral("xdotool"), {"mousemove", "--sync", QString::number(videoTab.x()),
                                                      QString::number(videoTab.y()), "click", "1"}),
             0);

    // On the screen: where the timeline was, no waveform of the previous
    // take. The screenshot runs the event loop, so the click has been
    // handled by the time it is back.
    const QImage shot = shotShowing(QStringLiteral("snapshots"), [&](const QImage &s) {
        return findPixels(s, timelineArea, isWaveBlue).count < 50;
    });
    QVERIFY2(findPixels(shot, timelineArea, isWaveBlue).count < 50,
             qPrintable(QString::number(findPixels(shot, timelineArea, isWaveBlue).count) + " waveform pixels"));
    QCOMPARE(window->stageView, 1);
    QVERIFY(!m_viewer->isVisible());
}

int main(int argc, char *argv[])
{
    return test::runOnPrivateDesktop<ViewerDesktopTest>(argc, argv, QSize(1920, 1080), g_desktop, __FILE__);
}

#include "tst_viewer_desktop_e2e.moc"
