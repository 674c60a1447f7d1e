// Desktop takes on a private desktop: Xvfb 2400 x 1080, openbox, PulseAudio with a null sink, and other programs' windows (xterm).
// Each take is judged on its files as a user's player would see them:
// ffprobe for the stream, pixels of decoded frames for what was recorded,
// python for session.json.

#include "foundation/AppPaths.h"
#include "platform/x11/OwnWindowSet.h"
#include "platform/x11/XcbConnection.h"
#include "recording/capture/DesktopTakeFinalizer.h"
#include "recording/capture/WgcDesktopCaptureSource.h"
#include "recording/capture/WindowUtilities.h"
#include "tests/capture/DesktopTakeTestSupport.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/desktop_services/DesktopTestSupport.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/LogCapture.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestEnv.h"
#include "tests/support/XvfbServer.h"

#include "app/shell/Application.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QScreen>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QWidget>
#include <QtGui/qguiapplication_platform.h>
#include <QtTest>


#include <xcb/randr.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

using namespace velmarinth;
using velmarinth::test::readJsonObject;
using namespace velmarinth::recording;
using namespace velmarinth::test;
using namespace velmarinth::test::capture;

namespace {

// Xvfb has one output spanning the root, which is therefore the primary
// display; the region tests read right of x 1920 all the same.
constexpr QRect kRoot(0, 0, 2400, 1080);

// A flat-coloured window of this program.
class ColourWindow : public QWidget {
public:
    explicit ColourWindow(const QColor &colour)
        : m_colour(colour)
    {
        setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        setAttribute(Qt::WA_ShowWithoutActivating);
    }
    void setColour(const QColor &colour)
    {
        m_colour = colour;
        repaint();
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), m_colour); }

private:
    QColor m_colour;
};

// Random pictures of ours, a new one every 33 ms: content the encoder cannot
// squeeze, so the take's file grows at its full bit rate.
class NoiseWindow : public QWidget {
public:
    NoiseWindow()
    {
        setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        setAttribute(Qt::WA_ShowWithoutActivating);
        m_pictures = noisePictures(8, QSize(640, 480));
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_next = (m_next + 1) % int(m_pictures.size());
            repaint();
        });
        m_timer.start(33);
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).drawImage(0, 0, m_pictures.at(m_next)); }

private:
    QList<QImage> m_pictures;
    int m_next = 0;
    QTimer m_timer;
};

// Monitors the test lays over the one Xvfb screen (RandR 1.5), removed
// again when it goes. libxcb 1.15's xcb_randr_set_monitor breaks the
// connection (REQ_LEN_EXCEED), so SetMonitor goes out as plain bytes.
class TestMonitors {
public:
    struct Monitor {
        QByteArray name;
        QRect rect;
        bool primary = false;
    };
    bool set(const QList<Monitor> &monitors)
    {
        if (!m_xcb.open())
            return false;
        xcb_connection_t *c = m_xcb.get();
        for (const Monitor &m : monitors) {
            const xcb_atom_t name = m_xcb.atom(m.name.constData());
            struct Request {
                quint8 major, minor;
                quint16 length;
                quint32 window, name;
                quint8 primary, automatic;
                quint16 outputs;
                qint16 x, y;
                quint16 width, height;
                quint32 widthMm, heightMm;
            } __attribute__((packed)) request{};
            request.window = m_xcb.root();
            request.name = name;
            request.primary = m.primary ? 1 : 0;
            request.x = qint16(m.rect.x());
            request.y = qint16(m.rect.y());
            request.width = quint16(m.rect.width());
            request.height = quint16(m.rect.height());
            request.widthMm = quint32(m.rect.width() / 4);
            request.heightMm = quint32(m.rect.height() / 4);
            iovec parts[4] = {};
            parts[2].iov_base = &request;
            parts[2].iov_len = sizeof request;
            xcb_protocol_request_t protocol{2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1};
            const xcb_void_cookie_t cookie{xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol)};
            xcb_generic_error_t *error = xcb_request_check(c, cookie);
            if (error) {
                std::free(error);
                return false;
            }
            m_names.append(name);
        }
        return true;
    }
    QList<QRect> current()
    {
        QList<QRect> rects;
        xcb_connection_t *c = m_xcb.get();
        auto *reply = xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, m_xcb.root(), 1), nullptr);
        if (!reply)
            return rects;
        for (auto it = xcb_randr_get_monitors_monitors_iterator(reply); it.rem; xcb_randr_monitor_info_next(&it))
            rects.append(QRect(it.data->x, it.data->y, it.data->width, it.data->height));
        std::free(reply);
        return rects;
    }
    ~TestMonitors()
    {
        if (!m_xcb.isUsable())
            return;
        for (xcb_atom_t name : m_names)
            std::free(xcb_request_check(m_xcb.get(), xcb_randr_delete_monitor_checked(m_xcb.get(), m_xcb.root(), name)));
    }

private:
    platform::x11::XcbConnection m_xcb;
    QList<xcb_atom_t> m_names;
};

// A private mount namespace, entered before any thread exists, so the test
// can mount a small tmpfs of its own that vanishes with the process.
bool g_privateMounts = false;
std::string g_noMountsReason;

void enterPrivateMounts()
{
    if (::geteuid() != 0) {
        g_noMountsReason = "needs root to create a private mount namespace (not root here)";
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        g_noMountsReason = std::string("cannot create a private mount namespace: ") + std::strerror(errno);
        return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        g_noMountsReason = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return;
    }
    g_privateMounts = true;
}

constexpr qint64 kMiB = 1024 * 1024;

} // namespace

class TstDesktopCapture : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void cleanupTestCase();

    void fullDisplayTake_data();
    void fullDisplayTake();
    void takeStartsOnThePicture_data();
    void takeStartsOnThePicture();
    void stopWhileTheEncoderIsBusy();
    void regionRightOfThePrimaryArea();
    void windowTakeKeepsCoveredAndClosedWindow();
    void paceWithInjectedClockCutsPauses();
    void maskingOwnWindows_data();
    void maskingOwnWindows();
    void ownWindowMaskedBeforeTheProgramHearsOfItsFrame();
    void finalisationFaults_data();
    void finalisationFaults();
    void halfStartedSourceLeavesNothing();
    void destructionRightAfterStopWaits();
    void waitForFinalizeSuppressesCallback();
    void existingFolderGetsSuffix();
    void diskReserveStopsTheTake();
    void waylandSessionRefused();
    void pictureAndSoundInStep();
    void penStrokesDrawn_data();
    void penStrokesDrawn();
    void killedTakeIsRecovered_data();
    void killedTakeIsRecovered();
    void frameSinkGetsPicturesOffTheGuiThread();
    void fullDisplayIsThePrimaryMonitor_data();
    void fullDisplayIsThePrimaryMonitor();
    void nearlyFullDiskStopsTheTake_data();
    void nearlyFullDiskStopsTheTake();

private:
    QString startXterm(const QString &title, const QString &colour, const QPoint &at, const QString &size = "40x12");
    QRect clientRect(const QString &windowId);
    std::unique_ptr<WgcDesktopCaptureSource> makeSource(CaptureMode mode, bool audio = false);
    // Runs a take of about `ms` of wall time and waits for it to be saved.
    // `wallSeconds`: from just before the take started to just after it
    // stopped, as this process saw it.
    bool runTake(WgcDesktopCaptureSource &source, int ms, int *fileReadyCalls = nullptr, double *wallSeconds = nullptr);

    std::unique_ptr<ChildPrograms> m_programs;
    std::unique_ptr<QTemporaryDir> m_sessions;
    QString m_display;
};


void TstDesktopCapture::initTestCase()
{
    m_display = qEnvironmentVariable("DISPLAY");
    m_programs = std::make_unique<ChildPrograms>();
    QVERIFY(startWindowManager(*m_programs, m_display));
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QVERIFY(trackOwnWindows());
}

void TstDesktopCapture::cleanupTestCase()
{
    m_programs.reset();
}

void TstDesktopCapture::init()
{
    m_sessions = std::make_unique<QTemporaryDir>();
    QVERIFY(m_sessions->isValid());
    qunsetenv("VELMARINTH_RECORD_CPU");
}

void TstDesktopCapture::cleanup()
{
    // Windows of one case never reach the next (openbox stays).
    QByteArray out;
    m_programs->run(QStringLiteral("xdotool"), {"search", "--name", "^take-"}, &out);
    for (const QByteArray &id : out.split('\n'))
        if (!id.trimmed().isEmpty())
            m_programs->run(QStringLiteral("xdotool"), {"windowkill", QString::fromLatin1(id.trimmed())});
    m_sessions.reset();
    qunsetenv("VELMARINTH_RECORD_CPU");
    qunsetenv("VELMARINTH_X11_NO_COMPOSITE");
}

QString TstDesktopCapture::startXterm(const QString &title, const QString &colour, const QPoint &at, const QString &size)
{
    if (!m_programs->start(QStringLiteral("xterm"),
                           {"-title", title, "-bg", colour, "-fg", colour, "-cr", colour, "-b", "0", "-geometry",
                            QStringLiteral("%1+%2+%3").arg(size).arg(at.x()).arg(at.y())}))
        return {};
    // xterm starts, maps its window and the window manager places it: on a
    // loaded machine under the sanitizers that has taken over 20 s. The
    // ceilings are the test's own hang guards, not a judgement of speed.
    QByteArray out;
    m_programs->run(QStringLiteral("xdotool"), {"search", "--sync", "--name", "^" + title + "$"}, &out, 120000);
    const QString id = QString::fromLatin1(out.split('\n').value(0).trimmed());
    // Mapped and drawn.
    waitUntil([&] { return clientRect(id).width() > 0; }, 120000);
    QTest::qWait(300);
    return id;
}

QRect TstDesktopCapture::clientRect(const QString &windowId)
{
    QByteArray out;
    if (windowId.isEmpty() || m_programs->run(QStringLiteral("xwininfo"), {"-id", windowId}, &out) != 0)
        return {};
    auto value = [&out](const char *key) {
        const int at = out.indexOf(key);
        return at < 0 ? -1 : out.mid(at + int(qstrlen(key))).split('\n').value(0).trimmed().toInt();
    };
    if (!out.contains("IsViewable"))
        return {};
    return QRect(value("Absolute upper-left X:"), value("Absolute upper-left Y:"), value("Width:"), value("Height:"));
}

std::unique_ptr<WgcDesktopCaptureSource> TstDesktopCapture::makeSource(CaptureMode mode, bool audio)
{
    auto source = std::make_unique<WgcDesktopCaptureSource>();
    source->setCaptureMode(mode);
    source->setSessionsDir(m_sessions->path());
    source->setCaptureSystemAudio(audio);
    source->setCaptureMicrophone(false);
    return source;
}

bool TstDesktopCapture::runTake(WgcDesktopCaptureSource &source, int ms, int *fileReadyCalls, double *wallSeconds)
{
    int calls = 0;
    source.setFileReadyCallback([&calls] { ++calls; });
    QElapsedTimer wall;
    wall.start();
    if (!source.start())
        return false;
    QTest::qWait(ms);
    source.stop();
    if (wallSeconds)
        *wallSeconds = wall.nsecsElapsed() / 1e9;
    if (!waitUntil([&] { return !source.isFinalizing(); }, 120000))
        return false;
    QTest::qWait(100); // a second call would come now
    if (fileReadyCalls)
        *fileReadyCalls = calls;
    return calls == 1;
}

void TstDesktopCapture::fullDisplayTake_data()
{
    QTest::addColumn<bool>("cpu");
    QTest::newRow("video device's encoder") << false;
    QTest::newRow("CPU writer") << true;
}

// The primary monitor only, a red window of another program where it is,
// our moving square, the pointer; recording.mp4, thumbnail.png,
// session.json and clicks.json.
void TstDesktopCapture::fullDisplayTake()
{
    QFETCH(bool, cpu);
    if (cpu)
        qputenv("VELMARINTH_RECORD_CPU", "1");
    const QString red = startXterm(QStringLiteral("take-red"), QStringLiteral("red"), QPoint(300, 200), "60x20");
    QVERIFY(!red.isEmpty());
    const QRect redRect = clientRect(red);
    QVERIFY(!redRect.isEmpty());
    // Something moves: a blue square of ours crossing the lower half.
    ColourWindow square(Qt::blue);
    square.setGeometry(100, 800, 80, 80);
    square.show();
    QTimer mover;
    connect(&mover, &QTimer::timeout, &square, [&square] { square.move((square.x() + 20) % 1700, 800); });
    mover.start(30);
    m_programs->run(QStringLiteral("xdotool"), {"mousemove", "1500", "300"});

    auto source = makeSource(CaptureMode::FullDisplay);
    LogCapture log;
    int calls = 0;
    double wallSeconds = 0;
    QVERIFY(runTake(*source, 2500, &calls, &wallSeconds));
    QCOMPARE(calls, 1);
    QCOMPARE(source->usesGpuPath(), !cpu);
    QCOMPARE(source->takeKind(), QStringLiteral("desktop_wgc_fulldisplay"));
    const QString folder = source->sessionDir();
    QVERIFY(QFileInfo(folder).isDir());

    const QString mp4 = folder + "/recording.mp4";
    const MediaInfo info = probeMedia(mp4);
    QVERIFY2(info.ok, qPrintable(info.raw));
    QCOMPARE(info.videoCodec, QStringLiteral("h264"));
    QCOMPARE(info.profile, QStringLiteral("Main"));
    QCOMPARE(info.pixFmt, QStringLiteral("yuv420p"));
    QCOMPARE(QSize(info.width, info.height), kRoot.size());
    QCOMPARE(info.frameRate, 30.0);
    QCOMPARE(info.audioStreams, 0);
    // About 30 frames per second of the take, whatever the machine's load:
    // ticks that came late repeat the picture.
    const QJsonObject session = readJsonObject(folder + "/session.json");
    const double seconds = session.value("duration").toDouble();
    // As long as the take ran: at least the 2.5 s asked for, at most what
    // passed here between starting and stopping it (a busy machine stretches
    // that, not the take's own clock).
    QVERIFY2(seconds > 2.0 && seconds <= wallSeconds + 0.1,
             qPrintable(QStringLiteral("%1 s in a take that ran %2 s").arg(seconds).arg(wallSeconds)));
    const int frames = decodedFrames(mp4);
    QCOMPARE(frames, int(source->framesWritten()));
    // Frames keep coming. Not all 30 a second on a loaded machine: the
    // video device's encoder refuses a frame while all its slots are still
    // being encoded, and a tick more than a second late skips indices (gaps
    // in time, so the picture stays in step with the clock and the sound).
    // Under the sanitizers, or beside other heavy work, either writer
    // manages only a few a second.
    const double least = seconds * 2;
    QVERIFY2(frames >= least && frames <= seconds * 30 + 2,
             qPrintable(QStringLiteral("%1 frames for %2 s").arg(frames).arg(seconds)));

    // The red window where it is on the screen (no swap of red and blue).
    const QImage frame = frameAt(mp4, 1.5, kRoot.size());
    QVERIFY(!frame.isNull());
    const QColor inRed = frame.pixelColor(redRect.center());
    QVERIFY2(near(inRed, Qt::red), qPrintable(colourText(inRed)));
    // The pointer is drawn: the pixels around its place are not all one
    // flat root colour... checked against a frame region away from it.
    bool pointerSeen = false;
    for (int y = 295; y < 320 && !pointerSeen; ++y)
        for (int x = 1495; x < 1520 && !pointerSeen; ++x)
            pointerSeen = frame.pixelColor(x, y) != frame.pixelColor(1700, 600) && frame.pixelColor(x, y).lightness() > 200;
    QVERIFY(pointerSeen);

    // session.json with its types as another program reads them.
    const QJsonObject types = pythonJsonTypes(folder + "/session.json");
    QCOMPARE(types.value("fps").toString(), QStringLiteral("int"));
    QCOMPARE(types.value("duration").toString(), QStringLiteral("float"));
    QCOMPARE(types.value("has_audio").toString(), QStringLiteral("bool"));
    QCOMPARE(session.value("session_id").toString(), QFileInfo(folder).fileName());
    QCOMPARE(session.value("source").toString(), QStringLiteral("desktop_wgc_fulldisplay"));
    QCOMPARE(session.value("canvas").toString(), QStringLiteral("2400x1080"));
    QCOMPARE(session.value("mp4_path").toString(), QFileInfo(mp4).absoluteFilePath());
    QCOMPARE(session.value("has_audio").toBool(), false);
    QVERIFY(session.value("start_time").toString().endsWith('Z'));
    QCOMPARE(session.value("screenshot_count").toInt(), 1);
    QCOMPARE(session.value("recordings").toArray().size(), 1);
    const QImage thumbnail(folder + "/thumbnail.png");
    QCOMPARE(thumbnail.size(), QSize(480, 216));
    QVERIFY(near(thumbnail.pixelColor(redRect.center() / 5), Qt::red, 60));
    QVERIFY(readJsonObject(folder + "/clicks.json").contains("events"));
    QVERIFY(!QFile::exists(folder + "/_video_noaudio.mp4"));
    QVERIFY(!QFile::exists(folder + "/" + desktoptake::kTakeInfoName));
    QCOMPARE(log.count(QStringLiteral("WGC capture started:")), 1);
}

void TstDesktopCapture::takeStartsOnThePicture_data()
{
    QTest::addColumn<bool>("cpu");
    QTest::newRow("video device's encoder, busy at first") << false;
    QTest::newRow("CPU writer") << true;
}

// A take of a still red window of another program, on the screen
// throughout: its first frame shows the window (the screen as it was when
// the take started, not black while the capture thread warms up), and its
// frame times run evenly from 0, also when the encoder is busy at first.
// The take's clock is the test's: a tick per frame.
void TstDesktopCapture::takeStartsOnThePicture()
{
    QFETCH(bool, cpu);
    if (cpu)
        qputenv("VELMARINTH_RECORD_CPU", "1");
    // A title of its own: the last row's window may still be on its way out.
    const QString red = startXterm(QStringLiteral("take-first-frame-%1").arg(cpu ? "cpu" : "device"),
                                   QStringLiteral("red"), QPoint(300, 200), "60x20");
    QVERIFY(!red.isEmpty());
    const QRect redRect = clientRect(red);
    QVERIFY(!redRect.isEmpty());
    qint64 now = 1000000000;
    auto source = makeSource(CaptureMode::FullDisplay);
    source->setClockForTesting([&now] { return now; });
    source->setPaceTimerEnabledForTesting(false);
    int fileReady = 0;
    source->setFileReadyCallback([&fileReady] { ++fileReady; });
    QVERIFY(source->start());
    QCOMPARE(source->usesGpuPath(), !cpu);
    // The first tick at once, before the capture thread has read anything.
    source->paceTickForTesting();
    QCOMPARE(source->framesWritten(), 1);
    constexpr qint64 frame = desktoptake::kFrameTicks;
    constexpr int frames = 46;
    // A busy encoder takes no frames: once its slots are full the ticks'
    // frames are refused, and written when it takes them again.
    if (!cpu)
        source->holdEncoderForTesting(true);
    for (int i = 1; i < 16; ++i) {
        now += frame;
        source->paceTickForTesting();
    }
    if (!cpu) {
        QVERIFY2(source->framesWritten() < 16, qPrintable(QString::number(source->framesWritten())));
        source->holdEncoderForTesting(false);
    }
    // The refused ones follow as the encoder frees its slots. The take's
    // clock moves on a frame once the encoder has caught up with it: a
    // slower machine's encoder is then never the second behind after which
    // a tick leaves out the oldest indices.
    for (int i = 16; i < frames; ++i) {
        now += frame;
        QVERIFY2(waitUntil(
                     [&] {
                         source->paceTickForTesting();
                         return source->framesWritten() == i + 1;
                     },
                     60000),
                 qPrintable(QStringLiteral("%1 frames written at tick %2").arg(source->framesWritten()).arg(i)));
    }
    source->stop();
    QVERIFY(waitUntil([&] { return fileReady == 1; }, 120000));

    const QString mp4 = source->sessionDir() + "/recording.mp4";
    QList<double> times = packetTimes(mp4);
    std::sort(times.begin(), times.end());
    QCOMPARE(times.size(), frames);
    for (int i = 0; i < frames; ++i)
        QVERIFY2(qAbs(times.at(i) - i / 30.0) < 0.002,
                 qPrintable(QStringLiteral("frame %1 at %2 s").arg(i).arg(times.at(i), 0, 'f', 4)));
    const QImage first = frameAt(mp4, 0.0, kRoot.size());
    QVERIFY(!first.isNull());
    QVERIFY2(near(first.pixelColor(redRect.center()), Qt::red), qPrintable(colourText(first.pixelColor(redRect.center()))));
}

// A take stopped while the video device's encoder is busy: what it refused
// is written once it takes frames again, by then on the finishing job's
// thread, and the video reaches the stop.
void TstDesktopCapture::stopWhileTheEncoderIsBusy()
{
    qint64 now = 1000000000;
    auto source = makeSource(CaptureMode::Region);
    source->setRegion(QRect(100, 100, 320, 240));
    source->setClockForTesting([&now] { return now; });
    source->setPaceTimerEnabledForTesting(false);
    int fileReady = 0;
    source->setFileReadyCallback([&fileReady] { ++fileReady; });
    QVERIFY(source->start());
    QVERIFY(source->usesGpuPath());
    source->paceTickForTesting();
    QCOMPARE(source->framesWritten(), 1);
    source->holdEncoderForTesting(true);
    constexpr int frames = 20;
    for (int i = 1; i < frames; ++i) {
        now += desktoptake::kFrameTicks;
        source->paceTickForTesting();
    }
    QVERIFY2(source->framesWritten() < frames - 1, qPrintable(QString::number(source->framesWritten())));
    // The stop's own tick is refused too; then the encoder works again.
    source->stop();
    source->holdEncoderForTesting(false);
    QVERIFY(waitUntil([&] { return fileReady == 1; }, 120000));

    const QString folder = source->sessionDir();
    QList<double> times = packetTimes(folder + "/recording.mp4");
    std::sort(times.begin(), times.end());
    QCOMPARE(times.size(), frames);
    QCOMPARE(source->framesWritten(), frames);
    QVERIFY2(qAbs(times.last() - (frames - 1) / 30.0) < 0.002, qPrintable(QString::number(times.last(), 'f', 4)));
    const QJsonObject session = readJsonObject(folder + "/session.json");
    QVERIFY2(qAbs(session.value("duration").toDouble() - frames / 30.0) < 0.002,
             qPrintable(QString::number(session.value("duration").toDouble(), 'f', 4)));
}

void TstDesktopCapture::regionRightOfThePrimaryArea()
{
    qputenv("VELMARINTH_RECORD_CPU", "1");
    const QString green = startXterm(QStringLiteral("take-green"), QStringLiteral("#00ff00"), QPoint(2100, 200));
    const QRect greenRect = clientRect(green);
    QVERIFY(!greenRect.isEmpty());
    const QRect region(2050, 150, 401, 301); // odd: the video is 400 x 300
    auto source = makeSource(CaptureMode::Region);
    source->setRegion(region);
    QVERIFY(runTake(*source, 1800));
    const QString mp4 = source->sessionDir() + "/recording.mp4";
    const MediaInfo info = probeMedia(mp4);
    QCOMPARE(QSize(info.width, info.height), QSize(400, 300));
    QCOMPARE(source->takeKind(), QStringLiteral("desktop_wgc_region"));
    const QImage frame = frameAt(mp4, 1.0, QSize(400, 300));
    QVERIFY(!frame.isNull());
    const QPoint inside = greenRect.center() - region.topLeft();
    QVERIFY2(near(frame.pixelColor(inside), Qt::green), qPrintable(colourText(frame.pixelColor(inside))));
    // Left of the window: not green (the region really starts at x 2050).
    QVERIFY(!near(frame.pixelColor(10, 10), Qt::green));
}

// A window through its Composite pixmap: right where another window covers
// it; when it closes, the take goes on with its last picture.
void TstDesktopCapture::windowTakeKeepsCoveredAndClosedWindow()
{
    qputenv("VELMARINTH_RECORD_CPU", "1");
    const QString red = startXterm(QStringLiteral("take-window"), QStringLiteral("red"), QPoint(400, 300));
    const QString blue = startXterm(QStringLiteral("take-cover"), QStringLiteral("blue"), QPoint(420, 320));
    QVERIFY(!red.isEmpty() && !blue.isEmpty());
    m_programs->run(QStringLiteral("xdotool"), {"windowraise", blue});
    QTest::qWait(300);
    auto source = makeSource(CaptureMode::Window);
    source->setWindowId(red.toULongLong());
    int calls = 0;
    source->setFileReadyCallback([&calls] { ++calls; });
    QVERIFY(source->start());
    QCOMPARE(source->takeKind(), QStringLiteral("desktop_wgc_window"));
    double x = 0, y = 0, px = 0;
    int w = 0, h = 0;
    QVERIFY(source->captureGeometry(x, y, px, w, h));
    QVERIFY(w % 2 == 0 && h % 2 == 0);
    // A second and a half of the take, and a second more after the window
    // closed, by the take's own clock: its first frame may come late.
    QVERIFY(waitUntil([&] { return source->recordingTimeMs() >= 1500; }, 30000));
    m_programs->run(QStringLiteral("xdotool"), {"windowkill", red});
    QTest::qWait(1000);
    QVERIFY(source->isRunning());
    QVERIFY(waitUntil([&] { return source->recordingTimeMs() >= 2500; }, 30000));
    source->stop();
    QVERIFY(waitUntil([&] { return !source->isFinalizing(); }, 120000));
    QCOMPARE(calls, 1);
    const QString mp4 = source->sessionDir() + "/recording.mp4";
    const MediaInfo info = probeMedia(mp4);
    QCOMPARE(QSize(info.width, info.height), QSize(w, h));
    const double seconds = readJsonObject(source->sessionDir() + "/session.json").value("duration").toDouble();
    QVERIFY2(seconds > 2.3, qPrintable(QString::number(seconds))); // on past the window's end
    // The middle of the window is under the blue one, yet recorded red,
    // before and after the window closed.
    for (double t : {1.0, seconds - 0.2}) {
        const QImage frame = frameAt(mp4, t, QSize(w, h));
        QVERIFY(!frame.isNull());
        const QColor c = frame.pixelColor(w / 2, h / 2);
        QVERIFY2(near(c, Qt::red), qPrintable(QStringLiteral("%1 at %2 s").arg(colourText(c)).arg(t)));
    }
}

// The pace tick with a clock the test moves: frame 0 at once, 66 ms later
// frames 1 and 2, a 2 s stall 31 frames, nothing while paused, and the file
// shows the skipped indices as a gap.
void TstDesktopCapture::paceWithInjectedClockCutsPauses()
{
    // The CPU writer takes every index it is given; the video device's
    // encoder may refuse a burst of 31 (see fullDisplayTake).
    qputenv("VELMARINTH_RECORD_CPU", "1");
    qint64 now = 1000000000;
    auto source = makeSource(CaptureMode::Region);
    source->setRegion(QRect(0, 0, 320, 240));
    source->setClockForTesting([&now] { return now; });
    source->setPaceTimerEnabledForTesting(false);
    QVERIFY(source->start());
    QCOMPARE(source->recordingTimeMs(), -1); // nothing written yet
    const qint64 ms = 10000;
    source->paceTickForTesting();
    QCOMPARE(source->framesWritten(), 1);
    now += 66 * ms;
    source->paceTickForTesting();
    QCOMPARE(source->framesWritten(), 3);
    now += 2000 * ms;
    source->paceTickForTesting();
    QCOMPARE(source->framesWritten(), 34);
    QCOMPARE(source->recordingTimeMs(), 2066);
    source->setPaused(true);
    now += 1000 * ms;
    source->paceTickForTesting();
    QCOMPARE(source->framesWritten(), 34);
    QCOMPARE(source->recordingTimeMs(), 2066);
    now += 1000 * ms;
    source->setPaused(false);
    now += 66 * ms;
    source->paceTickForTesting();
    QCOMPARE(source->framesWritten(), 36); // indices 63 and 64, no jump
    source->stop();
    source->waitForFinalize();
    const QString mp4 = source->sessionDir() + "/recording.mp4";
    const QList<double> times = packetTimes(mp4);
    QCOMPARE(times.size(), 36);
    QList<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    // Index i starts at i / 30 s, the first at 0.
    QVERIFY2(qAbs(sorted.first()) < 0.002, qPrintable(QString::number(sorted.first())));
    QVERIFY2(qAbs(sorted.last() - 64.0 / 30.0) < 0.01, qPrintable(QString::number(sorted.last())));
    QVERIFY(qAbs(sorted.at(3) - 32.0 / 30.0) < 0.01); // 3..31 were skipped
    const QJsonObject session = readJsonObject(source->sessionDir() + "/session.json");
    QVERIFY(qAbs(session.value("duration").toDouble() - 65 * 333333 / 1e7) < 1e-6);
}

void TstDesktopCapture::maskingOwnWindows_data()
{
    QTest::addColumn<bool>("layers");
    QTest::addColumn<bool>("excepted");
    QTest::addColumn<bool>("composite");
    QTest::addColumn<QColor>("expected");
    QTest::newRow("layered: what lies beneath") << true << false << true << QColor(Qt::red);
    QTest::newRow("baked: recorded as it is") << false << false << true << QColor(Qt::yellow);
    QTest::newRow("layered, excepted: stays") << true << true << true << QColor(Qt::yellow);
    // Never seen uncovered: black.
    QTest::newRow("layered without Composite") << true << false << false << QColor(Qt::black);
}

void TstDesktopCapture::maskingOwnWindows()
{
    QFETCH(bool, layers);
    QFETCH(bool, excepted);
    QFETCH(bool, composite);
    QFETCH(QColor, expected);
    qputenv("VELMARINTH_RECORD_CPU", "1");
    if (!composite)
        qputenv("VELMARINTH_X11_NO_COMPOSITE", "1");
    const QString red = startXterm(QStringLiteral("take-beneath"), QStringLiteral("red"), QPoint(600, 400));
    const QRect redRect = clientRect(red);
    QVERIFY(!redRect.isEmpty());
    ColourWindow ours(Qt::yellow);
    ours.setGeometry(QRect(redRect.center() - QPoint(50, 40), QSize(100, 80)));
    ours.show();
    QVERIFY(QTest::qWaitForWindowExposed(&ours));
    QVERIFY(waitUntil([&] { return ownWindowSet().containsClient(ours.winId()); }));
    QTest::qWait(200);

    const QRect region(redRect.center() - QPoint(150, 100), QSize(300, 200));
    auto source = makeSource(CaptureMode::Region);
    source->setRegion(region);
    source->setExtraLayers(layers);
    if (excepted)
        source->setExceptedWindowIds({quint64(ours.winId())});
    LogCapture log;
    QVERIFY(runTake(*source, 1500));
    if (layers)
        QCOMPARE(log.count(QStringLiteral("Smart Capture: excluded %1 own window(s)").arg(excepted ? 0 : 1)), 1);
    const QString mp4 = source->sessionDir() + "/recording.mp4";
    const QImage frame = frameAt(mp4, 1.0, QSize(300, 200));
    QVERIFY(!frame.isNull());
    const QColor c = frame.pixelColor(150, 100); // the middle of our window
    QVERIFY2(near(c, expected), qPrintable(colourText(c)));
    // Around our window the red one is recorded in every case.
    QVERIFY(near(frame.pixelColor(150, 30), Qt::red));
}

// A window of ours shown while the GUI thread is busy elsewhere: the window
// manager frames and maps it before the program hears of that (the expose
// comes with the next turn of its event loop), and the pictures read
// meanwhile do not show it either. The window's background is set on the
// server, so it shows yellow without a paint from the blocked GUI thread.
void TstDesktopCapture::ownWindowMaskedBeforeTheProgramHearsOfItsFrame()
{
    qputenv("VELMARINTH_RECORD_CPU", "1");
    const QString red = startXterm(QStringLiteral("take-busy"), QStringLiteral("red"), QPoint(600, 400));
    const QRect redRect = clientRect(red);
    QVERIFY(!redRect.isEmpty());
    auto source = makeSource(CaptureMode::Region);
    source->setRegion(QRect(redRect.center() - QPoint(150, 100), QSize(300, 200)));
    source->setExtraLayers(true);
    std::mutex mutex;
    std::condition_variable delivered;
    QImage latest;
    qint64 pictures = 0;
    source->setFrameSink([&](const DesktopFrame &frame) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            latest = frame.image;
            ++pictures;
        }
        delivered.notify_all();
    });
    // A picture read wholly after the call (not the one being read now).
    // The GUI thread waits here without turning its event loop.
    const auto nextPicture = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        const qint64 seen = pictures;
        delivered.wait_for(lock, std::chrono::seconds(60), [&] { return pictures >= seen + 2; });
        return pictures >= seen + 2 ? latest : QImage();
    };
    QVERIFY(source->start());

    ColourWindow ours(Qt::yellow);
    ours.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus);
    ours.setGeometry(QRect(redRect.center() - QPoint(50, 40), QSize(100, 80)));
    const auto client = xcb_window_t(ours.winId());
    platform::x11::XcbConnection xcb;
    QVERIFY(xcb.open());
    const quint32 yellow = 0xffff00;
    xcb_change_window_attributes(xcb.get(), client, XCB_CW_BACK_PIXEL, &yellow);
    xcb_flush(xcb.get());
    ours.show();
    if (auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
        xcb_flush(x11->connection());
    const auto viewable = [&xcb](xcb_window_t window) {
        auto attributes = platform::x11::makeReply(
            xcb_get_window_attributes_reply(xcb.get(), xcb_get_window_attributes(xcb.get(), window), nullptr));
        return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    };
    // The window manager's frame around our window, both mapped.
    xcb_window_t frame = 0;
    QElapsedTimer guard;
    guard.start();
    while (guard.elapsed() < 60000) {
        const xcb_window_t top = xcb.topLevelAncestor(client);
        if (top != 0 && top != client && viewable(top) && viewable(client)) {
            frame = top;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    QVERIFY2(frame != 0, "the window manager did not frame and map the window");
    QImage picture = nextPicture();
    QVERIFY(!picture.isNull());
    QColor c = picture.pixelColor(150, 100); // the middle of our window
    QVERIFY2(!near(c, Qt::yellow) && near(c, Qt::red), qPrintable(colourText(c)));

    // Once the program has heard of the frame, too.
    QVERIFY(QTest::qWaitForWindowExposed(&ours));
    QVERIFY(waitUntil([&] {
        const QList<platform::x11::OwnWindow> windows = ownWindowSet().windows();
        return std::any_of(windows.begin(), windows.end(),
                           [&](const platform::x11::OwnWindow &own) { return own.client == client && own.frame == frame; });
    }));
    picture = nextPicture();
    QVERIFY(!picture.isNull());
    c = picture.pixelColor(150, 100);
    QVERIFY2(near(c, Qt::red), qPrintable(colourText(c)));
    source->stop();
    source->waitForFinalize();
}

void TstDesktopCapture::finalisationFaults_data()
{
    QTest::addColumn<QString>("ffmpeg"); // "" the real one
    QTest::addColumn<bool>("hasAudio");
    QTest::newRow("real ffmpeg mixes the sound in") << QString() << true;
    QTest::newRow("ffmpeg fails") << QStringLiteral("#!/bin/sh\necho 'no such filter' >&2\nexit 1\n") << false;
    QTest::newRow("ffmpeg hangs") << QStringLiteral("#!/bin/sh\nexec sleep 120\n") << false;
}

void TstDesktopCapture::finalisationFaults()
{
    QFETCH(QString, ffmpeg);
    QFETCH(bool, hasAudio);
    qputenv("VELMARINTH_RECORD_CPU", "1");
    PulseAudioServer pulse;
    QString error;
    QVERIFY2(pulse.start(&error), qPrintable(error));
    pulse.exportToEnvironment();
    auto source = makeSource(CaptureMode::Region, true);
    source->setRegion(QRect(0, 0, 320, 240));
    if (!ffmpeg.isEmpty())
        source->setFfmpegPath(writeScript(m_sessions->path(), QStringLiteral("fake-ffmpeg"), ffmpeg.toUtf8()));
    if (ffmpeg.contains(QLatin1String("sleep")))
        source->setMuxTimeoutMsForTesting(1500);
    QVERIFY(runTake(*source, 1500));
    const QString folder = source->sessionDir();
    const QJsonObject session = readJsonObject(folder + "/session.json");
    QCOMPARE(session.value("has_audio").toBool(), hasAudio);
    const MediaInfo info = probeMedia(folder + "/recording.mp4");
    QVERIFY2(info.ok, qPrintable(info.raw));
    QCOMPARE(info.audioStreams, hasAudio ? 1 : 0);
    QCOMPARE(session.value("mp4_path").toString(), QFileInfo(folder + "/recording.mp4").absoluteFilePath());
    // A failed mix keeps the sound for the user; a good one cleans up.
    QCOMPARE(QFileInfo(folder + "/_system.pcm").size() > 0, !hasAudio);
    QVERIFY(!QFile::exists(folder + "/_video_noaudio.mp4"));
    if (hasAudio) {
        QCOMPARE(info.audioCodec, QStringLiteral("aac"));
        QVERIFY(qAbs(info.duration - session.value("duration").toDouble()) < 0.15);
    }
}

// A start that fails after the writer opened (the window is not shown):
// stop leaves no folder, no encoder file, no session.json and no callback.
void TstDesktopCapture::halfStartedSourceLeavesNothing()
{
    platform::x11::XcbConnection xcb;
    QVERIFY(xcb.open());
    const xcb_window_t hidden = xcb_generate_id(xcb.get());
    xcb_create_window(xcb.get(), XCB_COPY_FROM_PARENT, hidden, xcb.root(), 10, 10, 200, 100, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_flush(xcb.get());
    for (bool cpu : {true, false}) {
        if (cpu)
            qputenv("VELMARINTH_RECORD_CPU", "1");
        else
            qunsetenv("VELMARINTH_RECORD_CPU");
        auto source = makeSource(CaptureMode::Window, true);
        source->setWindowId(hidden);
        int calls = 0;
        source->setFileReadyCallback([&calls] { ++calls; });
        LogCapture log;
        QVERIFY(!source->start());
        QCOMPARE(log.count(QStringLiteral("StartCapture failed:")), 1);
        QVERIFY(!source->isRunning());
        source->stop();
        QVERIFY(!source->isFinalizing());
        QTest::qWait(100);
        QCOMPARE(calls, 0);
        QCOMPARE(QDir(m_sessions->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    }
    xcb_destroy_window(xcb.get(), hidden);
    xcb_flush(xcb.get());
}

void TstDesktopCapture::destructionRightAfterStopWaits()
{
    qputenv("VELMARINTH_RECORD_CPU", "1");
    auto source = makeSource(CaptureMode::Region);
    source->setRegion(QRect(0, 0, 320, 240));
    int calls = 0;
    source->setFileReadyCallback([&calls] { ++calls; });
    QVERIFY(source->start());
    QTest::qWait(800);
    source->stop();
    const QString folder = source->sessionDir();
    QVERIFY(source->isFinalizing());
    LogCapture log;
    source.reset();
    // Saved before the destructor returned; the callback never came.
    QVERIFY(QFile::exists(folder + "/session.json"));
    QVERIFY(decodedFrames(folder + "/recording.mp4") > 10);
    QTest::qWait(200);
    QCOMPARE(calls, 0);
    if (log.count(QStringLiteral("Waiting for the recording to finish saving:")) == 1) {
        QCOMPARE(log.count(QStringLiteral("Recording saved after a")), 1);
        QVERIFY(log.matching(QStringLiteral("Waiting for the recording")).first().contains(QStringLiteral("recording.mp4")));
    }
}

void TstDesktopCapture::waitForFinalizeSuppressesCallback()
{
    qputenv("VELMARINTH_RECORD_CPU", "1");
    auto source = makeSource(CaptureMode::Region);
    source->setRegion(QRect(0, 0, 320, 240));
    int calls = 0;
    source->setFileReadyCallback([&calls] { ++calls; });
    QVERIFY(source->start());
    QVERIFY(source->providesRecordingTime());
    QTRY_VERIFY_WITH_TIMEOUT(source->recordingTimeMs() > 0, 30000);
    source->stop();
    QCOMPARE(source->recordingTimeMs(), -1);
    source->waitForFinalize();
    QVERIFY(!source->isFinalizing());
    QVERIFY(QFile::exists(source->sessionDir() + "/session.json"));
    QTest::qWait(300);
    QCOMPARE(calls, 0);
    // The size of the last frames stays readable after stop.
    QCOMPARE(source->frameSize(), QSize(320, 240));
    source->waitForFinalize(); // nothing pending: returns at once
}

void TstDesktopCapture::existingFolderGetsSuffix()
{
    qputenv("VELMARINTH_RECORD_CPU", "1");
    // Every name the next few seconds could take is in use already.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int s = 0; s < 5; ++s)
        QVERIFY(QDir(m_sessions->path()).mkdir(now.addSecs(s).toString(QStringLiteral("yyyyMMdd_HHmmss"))));
    auto source = makeSource(CaptureMode::Region);
    source->setRegion(QRect(0, 0, 320, 240));
    QVERIFY(runTake(*source, 500));
    const QString id = QFileInfo(source->sessionDir()).fileName();
    QVERIFY2(id.endsWith(QStringLiteral("_2")), qPrintable(id));
    QCOMPARE(readJsonObject(source->sessionDir() + "/session.json").value("session_id").toString(), id);
    // The folders that were there are untouched.
    QCOMPARE(QDir(m_sessions->path() + "/" + id.chopped(2)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList());
}

void TstDesktopCapture::diskReserveStopsTheTake()
{
    qputenv("VELMARINTH_RECORD_CPU", "1");
    auto source = makeSource(CaptureMode::Region);
    source->setRegion(QRect(0, 0, 320, 240));
    source->setDiskReserveBytes(std::numeric_limits<qint64>::max() / 2);
    QStringList reasons;
    source->setInterruptionCallback([&reasons](const QString &reason) { reasons << reason; });
    int calls = 0;
    source->setFileReadyCallback([&calls] { ++calls; });
    QVERIFY(source->start());
    QVERIFY(waitUntil([&] { return !reasons.isEmpty(); }, 10000));
    QVERIFY(!source->isRunning());
    QCOMPARE(reasons.size(), 1);
    QVERIFY(reasons.first().contains(QStringLiteral("full")));
    QVERIFY(waitUntil([&] { return calls == 1; }, 120000));
    // What was written is kept and plays.
    QVERIFY(decodedFrames(source->sessionDir() + "/recording.mp4") > 5);
}

void TstDesktopCapture::waylandSessionRefused()
{
    const QByteArray saved = qgetenv("XDG_SESSION_TYPE");
    qputenv("XDG_SESSION_TYPE", "wayland");
    auto source = makeSource(CaptureMode::FullDisplay);
    LogCapture log;
    const bool started = source->start();
    if (saved.isNull())
        qunsetenv("XDG_SESSION_TYPE");
    else
        qputenv("XDG_SESSION_TYPE", saved);
    QVERIFY(!started);
    QCOMPARE(log.count(QStringLiteral("Wayland sessions cannot be captured")), 1);
    QCOMPARE(QDir(m_sessions->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void TstDesktopCapture::frameSinkGetsPicturesOffTheGuiThread()
{
    qputenv("VELMARINTH_RECORD_CPU", "1");
    auto source = makeSource(CaptureMode::Region);
    source->setRegion(QRect(100, 100, 320, 240));
    std::atomic<int> frames{0};
    std::atomic<bool> rightFormat{true};
    std::atomic<bool> offGui{true};
    QThread *gui = QThread::currentThread();
    source->setFrameSink([&](const DesktopFrame &f) {
        rightFormat = rightFormat && f.image.format() == QImage::Format_RGB888 && f.image.size() == QSize(320, 240);
        offGui = offGui && QThread::currentThread() != gui;
        ++frames;
    });
    QVERIFY(source->start());
    QVERIFY(waitUntil([&] { return frames.load() >= 5; }));
    QCOMPARE(source->frameSize(), QSize(320, 240));
    source->setFrameSink({});
    const int seen = frames.load();
    QTest::qWait(200);
    QVERIFY(frames.load() <= seen + 1);
    source->stop();
    source->waitForFinalize();
    QVERIFY(rightFormat.load());
    QVERIFY(offGui.load());
}

void TstDesktopCapture::penStrokesDrawn_data()
{
    QTest::addColumn<bool>("cpu");
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("drawn");
    QTest::newRow("region, CPU writer") << true << int(CaptureMode::Region) << true;
    QTest::newRow("region, video device") << false << int(CaptureMode::Region) << true;
    QTest::newRow("display, CPU writer") << true << int(CaptureMode::FullDisplay) << true;
    // A window take never shows the pen.
    QTest::newRow("window") << true << int(CaptureMode::Window) << false;
}

// Strokes of the pen (global desktop points) appear where they were drawn.
void TstDesktopCapture::penStrokesDrawn()
{
    QFETCH(bool, cpu);
    QFETCH(int, mode);
    QFETCH(bool, drawn);
    if (cpu)
        qputenv("VELMARINTH_RECORD_CPU", "1");
    const QString red = startXterm(QStringLiteral("take-pen"), QStringLiteral("red"), QPoint(500, 300));
    const QRect redRect = clientRect(red);
    QVERIFY(!redRect.isEmpty());
    const QPoint mid = redRect.center();
    auto source = makeSource(CaptureMode(mode));
    QRect captured(mid - QPoint(150, 100), QSize(300, 200));
    if (mode == int(CaptureMode::Region))
        source->setRegion(captured);
    if (mode == int(CaptureMode::Window))
        source->setWindowId(red.toULongLong());
    int asked = 0;
    source->setAnnotationProvider([&asked, mid] {
        ++asked;
        AnnotationSnapshot snapshot;
        snapshot.strokes = {{QPointF(mid.x() - 60, mid.y()), QPointF(mid.x() + 60, mid.y())}};
        snapshot.color = QColor(0, 255, 0);
        snapshot.width = 12;
        return snapshot;
    });
    QVERIFY(runTake(*source, 1200));
    QCOMPARE(asked > 0, drawn);
    const QString mp4 = source->sessionDir() + "/recording.mp4";
    const MediaInfo info = probeMedia(mp4);
    const QSize size(info.width, info.height);
    QPoint at;
    if (mode == int(CaptureMode::Region))
        at = QPoint(150, 100);
    else if (mode == int(CaptureMode::FullDisplay))
        at = mid;
    else
        at = QPoint(size.width() / 2, size.height() / 2);
    const QImage frame = frameAt(mp4, 0.8, size);
    QVERIFY(!frame.isNull());
    const QColor c = frame.pixelColor(at);
    QVERIFY2(near(c, drawn ? QColor(0, 255, 0) : QColor(Qt::red)), qPrintable(colourText(c)));
}

// A window turns white as a burst of sound plays: in the finished file the
// two happen together.
void TstDesktopCapture::pictureAndSoundInStep()
{
    qputenv("VELMARINTH_RECORD_CPU", "1");
    PulseAudioServer pulse;
    QString error;
    QVERIFY2(pulse.start(&error), qPrintable(error));
    pulse.exportToEnvironment();
    ChildPrograms players;
    players.setEnvironment(pulse.clientEnvironment());
    QProcess *player = players.start(QStringLiteral("pacat"),
                                     {"--playback", "-s", pulse.serverAddress(), "--raw", "--format=float32le",
                                      "--rate=48000", "--channels=2", "--latency-msec=10"},
                                     false);
    QVERIFY(player);
    QVERIFY(waitUntil([&] {
        QByteArray inputs;
        return pulse.pactl({"list", "short", "sink-inputs"}, &inputs) == 0 && !inputs.trimmed().isEmpty();
    }));
    ColourWindow flip(Qt::black);
    flip.setGeometry(100, 100, 200, 150);
    flip.show();
    QVERIFY(QTest::qWaitForWindowExposed(&flip));

    auto source = makeSource(CaptureMode::Region, true);
    source->setRegion(QRect(0, 0, 400, 300));
    // When the screen reader first saw the white window: on a loaded machine
    // its thread can run late, and a picture read late is rightly late in
    // the file, so the sync judged below allows for that measured lag.
    std::atomic<qint64> whiteReadNs{0};
    source->setFrameSink([&whiteReadNs](const DesktopFrame &f) {
        if (whiteReadNs.load() == 0 && qGray(f.image.pixel(200, 175)) > 128)
            whiteReadNs = f.timestampNs;
    });
    QVERIFY(source->start());
    // A second and a half into the take by its own clock (its first frame
    // may come late on a loaded machine).
    QVERIFY(waitUntil([&] { return source->recordingTimeMs() >= 1500; }, 30000));
    // Sound and picture change together: the tone is in the player's pipe
    // (a process's write otherwise waits for the event loop) when the window
    // turns white, painted at once and flushed to the X server.
    player->write(toneBytes(0.5));
    QVERIFY(player->waitForBytesWritten(5000));
    // From here the tone plays; the white window still has to be painted and
    // read, which a loaded machine can hold up.
    const qint64 toneNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count();
    flip.setColour(Qt::white);
    QGuiApplication::sync();
    QTest::qWait(1500);
    QVERIFY(waitUntil([&] { return whiteReadNs.load() > 0; }, 30000));
    source->setFrameSink({});
    source->stop();
    source->waitForFinalize();
    const QString mp4 = source->sessionDir() + "/recording.mp4";
    QVERIFY(readJsonObject(source->sessionDir() + "/session.json").value("has_audio").toBool());
    const double picture = firstBrightFrameSeconds(mp4, QRect(150, 125, 100, 100));
    const double sound = firstSoundSeconds(mp4);
    QVERIFY2(picture > 1.0 && sound > 1.0, qPrintable(QStringLiteral("%1 %2").arg(picture).arg(sound)));
    QVERIFY(whiteReadNs.load() > 0);
    // Painting and one read interval (20 ms together) are normal; beyond that
    // the painting or the reader was held up. The sound may follow the
    // picture by up to 125 ms, where a viewer begins to notice late sound:
    // pacat, which plays it, delivers late on a starved machine, and that
    // delay is not measured here.
    const double readLag = qMax(0.0, double(whiteReadNs.load() - toneNs) * 1e-9 - 0.02);
    QVERIFY2(picture - sound <= 0.07 + readLag && sound - picture <= 0.125,
             qPrintable(QStringLiteral("white at %1 s, sound at %2 s, white read %3 s late")
                            .arg(picture)
                            .arg(sound)
                            .arg(readLag)));
}

void TstDesktopCapture::killedTakeIsRecovered_data()
{
    QTest::addColumn<bool>("cpu");
    QTest::newRow("video device's encoder") << false;
    QTest::newRow("CPU writer") << true;
}

// A recording process killed with SIGKILL leaves a fragmented video and the
// raw sound; the recovery at the next start mixes them into a playable
// recording.mp4 with session.json, and never touches a mirror take's
// folder.
void TstDesktopCapture::killedTakeIsRecovered()
{
    QFETCH(bool, cpu);
    PulseAudioServer pulse;
    QString error;
    QVERIFY2(pulse.start(&error), qPrintable(error));
    QProcessEnvironment env = pulse.clientEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    if (cpu)
        env.insert(QStringLiteral("VELMARINTH_RECORD_CPU"), QStringLiteral("1"));
    else
        env.remove(QStringLiteral("VELMARINTH_RECORD_CPU"));
    ChildPrograms children;
    children.setEnvironment(env);
    QProcess *child = children.start(TestEnv::binaryDir() + QStringLiteral("/tests/capture/desktop_take_child"),
                                     {m_sessions->path()}, false);
    QVERIFY(child);
    QVERIFY(waitUntil([&] { return child->canReadLine() || child->state() != QProcess::Running; }, 60000));
    const QByteArray line = child->readLine().trimmed();
    QVERIFY2(line.startsWith("started "), line.constData());
    const QString folder = QString::fromLocal8Bit(line.mid(8));
    // Past the second fragment of the video (each written one begins with a
    // moof box) and some sound, however slowly the child is served.
    QTest::qWait(4500);
    const auto fragments = [&folder] {
        QFile video(folder + "/_video_noaudio.mp4");
        return video.open(QIODevice::ReadOnly) ? video.readAll().count("moof") : 0;
    };
    QVERIFY(waitUntil([&] { return fragments() >= 2 && QFileInfo(folder + "/_system.pcm").size() > 0; }, 60000));
    ::kill(pid_t(child->processId()), SIGKILL);
    QVERIFY(child->waitForFinished(10000));
    QVERIFY(QFile::exists(folder + "/_video_noaudio.mp4"));
    QVERIFY(QFileInfo(folder + "/_system.pcm").size() > 0);
    QVERIFY(!QFile::exists(folder + "/session.json"));

    // A mirror take's folder, also unfinished: not the desktop recovery's.
    const QString mirror = m_sessions->path() + QStringLiteral("/20200101_000000");
    QVERIFY(QDir().mkpath(mirror));
    QVERIFY(QFile::copy(folder + "/_video_noaudio.mp4", mirror + "/_video_only.mp4"));
    QVERIFY(QFile::copy(folder + "/_system.pcm", mirror + "/_system.pcm"));

    const QStringList finished = WgcDesktopCaptureSource::recoverInterruptedTakes(m_sessions->path());
    QCOMPARE(finished, QStringList{folder});
    QVERIFY(!QFile::exists(mirror + "/session.json"));
    QVERIFY(!QFile::exists(mirror + "/recording.mp4"));

    const QJsonObject session = readJsonObject(folder + "/session.json");
    QCOMPARE(session.value("has_audio").toBool(), true);
    QCOMPARE(session.value("source").toString(), QStringLiteral("desktop_wgc_region"));
    QCOMPARE(session.value("canvas").toString(), QStringLiteral("320x240"));
    QCOMPARE(session.value("session_id").toString(), QFileInfo(folder).fileName());
    const MediaInfo info = probeMedia(folder + "/recording.mp4");
    QVERIFY2(info.ok, qPrintable(info.raw));
    QCOMPARE(info.audioStreams, 1);
    const int frames = decodedFrames(folder + "/recording.mp4");
    QVERIFY2(frames >= 50, qPrintable(QString::number(frames)));
    QVERIFY(qAbs(info.duration - session.value("duration").toDouble()) < 0.15);
    QVERIFY(!QFile::exists(folder + "/_system.pcm"));
    QVERIFY(!QFile::exists(folder + "/_video_noaudio.mp4"));
    QVERIFY(!QFile::exists(folder + "/" + desktoptake::kTakeInfoName));
    // Once finished, never again.
    QCOMPARE(WgcDesktopCaptureSource::recoverInterruptedTakes(m_sessions->path()), QStringList());
}

void TstDesktopCapture::fullDisplayIsThePrimaryMonitor_data()
{
    QTest::addColumn<QRect>("primary");
    QTest::addColumn<QRect>("other");
    QTest::addColumn<QSize>("videoSize");
    // Right of the other: the picture is cut out at the monitor's offset.
    QTest::newRow("primary on the right") << QRect(1600, 0, 800, 600) << QRect(0, 0, 1600, 1080) << QSize(800, 600);
    // Left, with odd sides: the video's sides are made even.
    QTest::newRow("primary on the left, odd size") << QRect(0, 0, 1281, 721) << QRect(1281, 0, 1119, 1080)
                                                   << QSize(1280, 720);
}

// Two monitors on one X screen: a display take records the RandR primary
// monitor, not the whole root and not the other monitor. A red window sits
// on the primary monitor and a green one at the same place on the other,
// so a picture cut from the wrong monitor or at the wrong offset shows
// green or black where red belongs.
void TstDesktopCapture::fullDisplayIsThePrimaryMonitor()
{
    QFETCH(QRect, primary);
    QFETCH(QRect, other);
    QFETCH(QSize, videoSize);
    qputenv("VELMARINTH_RECORD_CPU", "1");
    TestMonitors monitors;
    QVERIFY(monitors.set({{"VELMARINTH-TEST-OTHER", other, false}, {"VELMARINTH-TEST-PRIMARY", primary, true}}));
    QVERIFY(monitors.current().contains(primary));

    const QPoint inside(120, 90);
    const QString red = startXterm(QStringLiteral("take-red"), QStringLiteral("red"), primary.topLeft() + inside, "20x6");
    const QString green = startXterm(QStringLiteral("take-green"), QStringLiteral("green"), other.topLeft() + inside, "20x6");
    QVERIFY(!red.isEmpty() && !green.isEmpty());
    const QRect redRect = clientRect(red);
    const QRect greenRect = clientRect(green);
    QVERIFY2(primary.contains(redRect), qPrintable(QStringLiteral("red window at %1,%2").arg(redRect.x()).arg(redRect.y())));
    QVERIFY(other.contains(greenRect));

    auto source = makeSource(CaptureMode::FullDisplay);
    LogCapture log;
    QVERIFY(runTake(*source, 1500));
    const QString mp4 = source->sessionDir() + "/recording.mp4";
    const MediaInfo info = probeMedia(mp4);
    QVERIFY2(info.ok, qPrintable(info.raw + log.lines().join('\n')));
    QCOMPARE(QSize(info.width, info.height), videoSize);
    QCOMPARE(readJsonObject(source->sessionDir() + "/session.json").value("canvas").toString(),
             QStringLiteral("%1x%2").arg(videoSize.width()).arg(videoSize.height()));

    const QImage frame = frameAt(mp4, 1.0, videoSize);
    QVERIFY(!frame.isNull());
    const QColor atRed = frame.pixelColor(redRect.center() - primary.topLeft());
    QVERIFY2(near(atRed, Qt::red), qPrintable(colourText(atRed)));
    // Just left of the red window: the primary monitor's empty root, not red.
    const QColor besideRed = frame.pixelColor(redRect.left() - primary.left() - 20, redRect.center().y() - primary.top());
    QVERIFY2(!near(besideRed, Qt::red), qPrintable(colourText(besideRed)));
}

void TstDesktopCapture::nearlyFullDiskStopsTheTake_data()
{
    QTest::addColumn<bool>("cpu");
    QTest::addColumn<qint64>("freeBytes");
    QTest::addColumn<qint64>("reserve");
    // Free space falls to the reserve: the once-a-second check stops it.
    QTest::newRow("reserve, CPU writer") << true << 6 * kMiB << 4 * kMiB;
    QTest::newRow("reserve, video device") << false << 6 * kMiB << 4 * kMiB;
    // No reserve: a write fails when nothing is left.
    QTest::newRow("writes fail, CPU writer") << true << 2 * kMiB << qint64(0);
}

// A take on a small tmpfs filled up to a few MiB: noise of ours fills the
// rest. The take stops by itself, says why once, is finished like a stopped
// one, and what was recorded up to then plays.
void TstDesktopCapture::nearlyFullDiskStopsTheTake()
{
    if (!g_privateMounts)
        QSKIP(g_noMountsReason.c_str());
    QFETCH(bool, cpu);
    QFETCH(qint64, freeBytes);
    QFETCH(qint64, reserve);
    if (cpu)
        qputenv("VELMARINTH_RECORD_CPU", "1");

    QTemporaryDir mountPoint;
    QVERIFY(mountPoint.isValid());
    const QByteArray where = QFile::encodeName(mountPoint.path());
    QVERIFY2(::mount("tmpfs", where.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32m,mode=0755") == 0,
             std::strerror(errno));
    struct Unmount {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{where};
    {
        QFile filler(mountPoint.path() + QStringLiteral("/filler"));
        QVERIFY(filler.open(QIODevice::WriteOnly));
        const QByteArray block(int(kMiB / 4), 'f');
        QStorageInfo storage(mountPoint.path());
        while (storage.bytesAvailable() - block.size() >= freeBytes) {
            QCOMPARE(filler.write(block), qint64(block.size()));
            QVERIFY(filler.flush());
            storage.refresh();
        }
    }

    NoiseWindow noise;
    noise.setGeometry(200, 150, 640, 480);
    noise.show();
    QVERIFY(QTest::qWaitForWindowExposed(&noise));

    auto source = makeSource(CaptureMode::Region);
    source->setSessionsDir(mountPoint.path() + QStringLiteral("/sessions"));
    source->setRegion(QRect(200, 150, 640, 480));
    source->setDiskReserveBytes(reserve);
    QStringList reasons;
    source->setInterruptionCallback([&reasons](const QString &reason) { reasons << reason; });
    int calls = 0;
    source->setFileReadyCallback([&calls] { ++calls; });
    LogCapture log;
    QVERIFY(source->start());
    const QString folder = source->sessionDir();
    // 2 Mbit/s of noise: a few MiB last some seconds.
    QVERIFY2(waitUntil([&] { return !reasons.isEmpty(); }, 90000), qPrintable(log.lines().join('\n')));
    QVERIFY(!source->isRunning());
    QCOMPARE(reasons, QStringList{QStringLiteral("Recording stopped: the disk holding %1 is full. The recording up to this "
                                                 "moment was saved.").arg(folder)});
    QVERIFY(waitUntil([&] { return calls == 1; }, 120000));
    QTest::qWait(200);
    QCOMPARE(calls, 1);
    QCOMPARE(reasons.size(), 1);
    QVERIFY(!source->isFinalizing());

    // The video lies at recording.mp4, or, when even the move failed, in
    // the temporary file; either way it plays up to the stop.
    QString video = folder + QStringLiteral("/recording.mp4");
    if (!QFileInfo::exists(video))
        video = folder + QStringLiteral("/_video_noaudio.mp4");
    const int frames = decodedFrames(video);
    QVERIFY2(frames > 5, qPrintable(QStringLiteral("%1 frames in %2\n%3").arg(frames).arg(video, log.lines().join('\n'))));
    const MediaInfo info = probeMedia(video);
    QVERIFY2(info.ok, qPrintable(info.raw));
    QCOMPARE(QSize(info.width, info.height), QSize(640, 480));
    if (reserve > 0) {
        // The reserve leaves room to finish: session.json is written.
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/session.json")));
        QCOMPARE(log.count(QStringLiteral("bytes free, reserve")), 1);
    } else {
        // Nothing left: a failed write (or the check finding 0 bytes free,
        // whichever comes first) is named in the log, once.
        QCOMPARE(log.count(QStringLiteral("CPU writer write failed")) + log.count(QStringLiteral("bytes free, reserve 0")),
                 1);
    }
}

int main(int argc, char *argv[])
{
    // Before anything starts a thread.
    enterPrivateMounts();
    TestEnv::setUp();
    XvfbServer xvfb;
    if (!xvfb.start(kRoot.size())) {
        std::fprintf(stderr, "FAIL: no private X server: %s\n", qPrintable(xvfb.error()));
        return 1;
    }
    qputenv("DISPLAY", xvfb.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    int rc = 0;
    {
        QApplication app(argc, argv);
        applyApplicationIdentity();
        TstDesktopCapture test;
        QTEST_SET_MAIN_SOURCE_PATH
        rc = QTest::qExec(&test, argc, argv);
    }
    return rc;
}

#include "tst_desktop_capture.moc"
