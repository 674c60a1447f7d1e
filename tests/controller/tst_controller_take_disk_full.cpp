// A take of each kind through the application controller on a nearly full
// disk (a small tmpfs in a private mount namespace, the sessions folder on
// it): the take stops by itself, a warning box over the main window names
// the take's folder, and what was recorded up to then plays. On a private
// Xvfb display, so the desktop take records the screen for real; the same
// display shows a desktop take that is still recording when the program
// shuts down (as SIGTERM does) saved before shutdown returns.

#include "app/controller/VelmarinthApp.h"
#include "app/shell/Application.h"
#include "foundation/SettingsStore.h"
#include "media/FrameCapture.h"
#include "recording/capture/DesktopRecordingController.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/capture/WgcDesktopCaptureSource.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/support/TestEnv.h"
#include "tests/support/XvfbServer.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPainter>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <unistd.h>

using namespace velmarinth;
using namespace velmarinth::test::capture;
using recording::CaptureMode;

namespace {

bool g_privateMounts = false;
std::string g_reason;

// Before any thread exists: mounts made afterwards are this process's own
// and vanish with it.
void enterPrivateMounts()
{
    if (::geteuid() != 0) {
        g_reason = "needs root to create a private mount namespace (not root here)";
        return;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        g_reason = std::string("cannot create a private mount namespace: ") + std::strerror(errno);
        return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        g_reason = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return;
    }
    g_privateMounts = true;
}

constexpr qint64 kMiB = 1024 * 1024;

// Random pictures over the whole screen, so the desktop take's video grows
// fast.
class NoiseWindow : public QWidget {
public:
    NoiseWindow()
    {
        setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        setAttribute(Qt::WA_ShowWithoutActivating);
        for (int i = 0; i < 6; ++i) {
            QImage picture(640, 480, QImage::Format_RGB32);
            auto *pixels = reinterpret_cast<quint32 *>(picture.bits());
            QRandomGenerator::global()->fillRange(pixels, picture.sizeInBytes() / 4);
            m_pictures.append(picture);
        }
        connect(&m_timer, &QTimer::timeout, this, [this] {
            m_next = (m_next + 1) % int(m_pictures.size());
            repaint();
        });
        m_timer.start(33);
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).drawImage(rect(), m_pictures.at(m_next)); }

private:
    QList<QImage> m_pictures;
    int m_next = 0;
    QTimer m_timer;
};

// A tmpfs of its own with `freeBytes` left, unmounted when it goes.
class SmallDisk {
public:
    bool mount(qint64 sizeMiB, qint64 freeBytes)
    {
        if (!m_dir.isValid())
            return false;
        m_where = QFile::encodeName(m_dir.path());
        const QByteArray options = "size=" + QByteArray::number(sizeMiB) + "m,mode=0755";
        if (::mount("tmpfs", m_where.constData(), "tmpfs", MS_NOSUID | MS_NODEV, options.constData()) != 0)
            return false;
        m_mounted = true;
        QFile filler(m_dir.path() + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly))
            return false;
        const QByteArray block(int(kMiB / 4), 'f');
        QStorageInfo storage(m_dir.path());
        while (storage.bytesAvailable() - block.size() >= freeBytes) {
            if (filler.write(block) != block.size() || !filler.flush())
                return false;
            storage.refresh();
        }
        return true;
    }
    ~SmallDisk()
    {
        if (m_mounted)
            ::umount2(m_where.constData(), MNT_DETACH);
    }
    QString sessions() const { return m_dir.path() + QStringLiteral("/sessions"); }

private:
    QTemporaryDir m_dir;
    QByteArray m_where;
    bool m_mounted = false;
};

// The box the controller shows, once it is there.
QMessageBox *warningBox(const VelmarinthApp &app)
{
    return qobject_cast<QMessageBox *>(app.takeWarningBox());
}

} // namespace

class ControllerTakeDiskFullTest : public QObject {
    Q_OBJECT

private slots:
    void init()
    {
        if (!g_privateMounts)
            QSKIP(g_reason.c_str());
    }
    void cleanup() { SettingsStore::instance().save({{QStringLiteral("sessions_folder"), QString()}}); }
    void mirrorTake();
    void desktopTake();
    void desktopTakeSavedAtShutdown();
};

void ControllerTakeDiskFullTest::mirrorTake()
{
    SmallDisk disk;
    QVERIFY(disk.mount(64, 28 * kMiB));
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), disk.sessions()}});
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.mainWindow()->show();
    app.init();
    recording::SessionRecorder *recorder = app.sessionRecorder();
    recorder->setDiskReserveBytes(24 * kMiB);
    QSignalSpy metadata(recorder, &recording::SessionRecorder::sessionMetadataReady);

    app.startOrStopIphoneRecording();
    QTRY_VERIFY_WITH_TIMEOUT(recorder->isRecording(), 20000); // after the countdown
    const QString folder = recorder->sessionDir();
    QVERIFY(folder.startsWith(disk.sessions()));
    TakeDriver::Script script;
    script.noise = true; // about 1.5 MB of video a second
    script.stopAtMs = 60000; // the disk ends the take long before
    TakeDriver driver(*recorder, *app.frameCapture(), script);
    driver.start();
    QTRY_VERIFY_WITH_TIMEOUT(metadata.count() > 0, 120000);
    QVERIFY(!driver.stopped());
    QVERIFY(!recorder->isRecording());

    QMessageBox *box = warningBox(app);
    QVERIFY(box);
    QCOMPARE(box->parentWidget(), app.mainWindow());
    QVERIFY2(box->informativeText().contains(folder), qPrintable(box->informativeText()));
    box->close();
    const MediaInfo media = probeMedia(folder + QStringLiteral("/recording.mp4"));
    QVERIFY2(media.ok, qPrintable(media.raw));
    QCOMPARE(media.videoStreams, 1);
    QVERIFY(decodedFrames(folder + QStringLiteral("/recording.mp4")) >= 15);
    app.shutdown();
}

// The controller builds the real X11 source, without sound (this display
// has no sound server); `*source` is the one it built last. A positive
// `diskReserveBytes` replaces the source's reserve.
static void useSilentScreenSource(recording::DesktopRecordingController *desktop,
                                  recording::WgcDesktopCaptureSource **source,
                                  qint64 diskReserveBytes = 0)
{
    desktop->setSourceFactory(
        [source, diskReserveBytes](CaptureMode mode, QObject *parent, std::function<void(const QString &)> interrupted) {
            auto *x11 = new recording::WgcDesktopCaptureSource(parent);
            x11->setCaptureMode(mode);
            x11->setSessionsDir(SettingsStore::instance().sessionsFolder());
            x11->setInterruptionCallback(std::move(interrupted));
            x11->setCaptureSystemAudio(false);
            x11->setCaptureMicrophone(false);
            if (diskReserveBytes > 0)
                x11->setDiskReserveBytes(diskReserveBytes);
            *source = x11;
            return x11;
        });
}

void ControllerTakeDiskFullTest::desktopTake()
{
    SmallDisk disk;
    QVERIFY(disk.mount(32, 6 * kMiB));
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), disk.sessions()}});
    NoiseWindow noise;
    noise.setGeometry(0, 0, 1280, 720);
    noise.show();
    QVERIFY(QTest::qWaitForWindowExposed(&noise));

    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.mainWindow()->show();
    app.init();
    recording::DesktopRecordingController *desktop = app.desktopRecording();
    QVERIFY(desktop);
    recording::WgcDesktopCaptureSource *source = nullptr;
    // A disk reserve this small disk can reach.
    useSilentScreenSource(desktop, &source, 4 * kMiB);
    QSignalSpy interrupted(desktop, &recording::DesktopRecordingController::recordingInterrupted);
    QSignalSpy stopped(desktop, &recording::DesktopRecordingController::recordingStopped);

    app.onConsoleRecordRequested(QStringLiteral("full"), false, false);
    QTRY_VERIFY_WITH_TIMEOUT(desktop->isRecording(), 20000); // after the countdown
    QVERIFY(source);
    const QString folder = source->sessionDir();
    QVERIFY(folder.startsWith(disk.sessions()));
    QTRY_VERIFY_WITH_TIMEOUT(interrupted.count() == 1, 120000);
    QTRY_VERIFY_WITH_TIMEOUT(stopped.count() == 1 && !desktop->isFinishing(), 120000);

    QMessageBox *box = warningBox(app);
    QVERIFY(box);
    QCOMPARE(box->parentWidget(), app.mainWindow());
    QVERIFY2(box->informativeText().contains(folder), qPrintable(box->informativeText()));
    box->close();
    QString video = folder + QStringLiteral("/recording.mp4");
    if (!QFileInfo::exists(video)) // the move itself found no room
        video = folder + QStringLiteral("/_video_noaudio.mp4");
    const MediaInfo media = probeMedia(video);
    QVERIFY2(media.ok, qPrintable(media.raw));
    QCOMPARE(media.videoStreams, 1);
    QVERIFY(decodedFrames(video) > 5);
    app.shutdown();
}

// The console's "full" take of the real screen, still recording when the
// program shuts down: shutdown waits for the take to be saved, and the
// folder holds what a finished take holds.
void ControllerTakeDiskFullTest::desktopTakeSavedAtShutdown()
{
    QTemporaryDir sessions;
    QVERIFY(sessions.isValid());
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), sessions.path()}});
    NoiseWindow noise;
    noise.setGeometry(0, 0, 1280, 720);
    noise.show();
    QVERIFY(QTest::qWaitForWindowExposed(&noise));

    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    app.mainWindow()->show();
    app.init();
    recording::DesktopRecordingController *desktop = app.desktopRecording();
    QVERIFY(desktop);
    recording::WgcDesktopCaptureSource *source = nullptr;
    useSilentScreenSource(desktop, &source);
    app.onConsoleRecordRequested(QStringLiteral("full"), false, false);
    QTRY_VERIFY_WITH_TIMEOUT(desktop->isRecording(), 20000); // after the countdown
    QVERIFY(source);
    const QString folder = source->sessionDir();
    QVERIFY(folder.startsWith(sessions.path()));
    QTest::qWait(2500);

    app.shutdown();
    QVERIFY(!desktop->isRecording());
    QVERIFY(!desktop->isFinishing());
    for (const char *name : {"recording.mp4", "thumbnail.png", "session.json", "clicks.json"})
        QVERIFY2(QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(name)), name);
    const MediaInfo media = probeMedia(folder + QStringLiteral("/recording.mp4"));
    QVERIFY2(media.ok, qPrintable(media.raw));
    QCOMPARE(media.videoStreams, 1);
    QVERIFY(decodedFrames(folder + QStringLiteral("/recording.mp4")) > 5);
}

int main(int argc, char *argv[])
{
    enterPrivateMounts(); // before anything starts a thread
    test::TestEnv::setUp();
    test::XvfbServer xvfb;
    if (!xvfb.start(QSize(1280, 720))) {
        std::fprintf(stderr, "FAIL: no private X server: %s\n", qPrintable(xvfb.error()));
        return 1;
    }
    qputenv("DISPLAY", xvfb.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    int rc = 0;
    {
        QApplication app(argc, argv);
        applyApplicationIdentity();
        ControllerTakeDiskFullTest test;
        QTEST_SET_MAIN_SOURCE_PATH
        rc = QTest::qExec(&test, argc, argv);
    }
    return rc;
}

#include "tst_controller_take_disk_full.moc"
