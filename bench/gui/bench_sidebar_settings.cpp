// The sidebar settings page's first opening, in two figures:
//   - page shown: the gear's click until the page is laid out and painted.
//     The camera and microphone lists are read on the device reader thread,
//     so the page shows at once with its lists saying they are looking;
//   - lists filled: the same click until both lists hold the devices (Qt
//     Multimedia's camera query, the sound server asked about each input so
//     that sink monitors stay out) and the page is painted again.
// Measured in a fresh process each round, since Qt Multimedia keeps what it
// learnt for the rest of a process, and set against two baselines:
//   - `pactl list short sources` run as a program (start, connect, list),
//     the cheapest outside way to list the same microphones;
//   - 100 ms, the delay a click starts to feel slow at.
// Also the same lists read again in the warm process (the camera test asks
// for them once more), until they are filled. For contrast, `GUI read`: the
// same system lists read on the GUI thread before the page is painted (what
// every opening cost while the page waited for its lists), as one figure.
//
// A private PulseAudio daemon with two microphones (null sources) and a
// speaker sink whose monitor is left out; two GStreamer test cameras where
// the test plugin is built (`with cameras`), and none (`no cameras`, as on a
// machine without one). Offscreen platform.
//
//   bench_sidebar_settings [rounds, default 8]

#include "gui/Sidebar.h"
#include "gui/GearButton.h"
#include "tests/support/PulseAudioServer.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

using namespace velmarinth;

namespace {

constexpr double kPerceptibleMs = 100.0;

// Spins the event loop until the sidebar's device lists are filled; false
// after a minute.
bool waitForLists(Sidebar &sidebar)
{
    QElapsedTimer bound;
    bound.start();
    while (sidebar.deviceListsLoading()) {
        if (bound.elapsed() > 60000)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// One round in this process: prints
// "shown_ms filled_ms again_ms cameras microphones cameras_ms microphones_ms".
int openOnce(int argc, char **argv)
{
    QApplication app(argc, argv);
    Sidebar sidebar;
    // "--no-devices": the same opening with empty lists, the page's own
    // layout and paint alone. Otherwise the system's lists, each timed (on
    // the reader thread; read here only once the lists are back).
    const CaptureDeviceSource system = CaptureDeviceSource::system();
    double camerasMs = 0, microphonesMs = 0;
    if (argc > 2 && std::strcmp(argv[2], "--gui-thread") == 0) {
        // The page opened with its lists read where it stands, then painted.
        sidebar.setDeviceSource({[] { return QList<CaptureDevice>(); }, [] { return QList<CaptureDevice>(); }});
        sidebar.resize(Sidebar::kOpenWidth, 900);
        sidebar.show();
        QApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        CaptureDeviceLists lists {system.cameras(), system.microphones()};
        fillCaptureDeviceLists(sidebar.cameraCombo, sidebar.micCombo, lists);
        sidebar.gearButton->click();
        sidebar.repaint();
        QApplication::processEvents();
        const double ms = timer.nsecsElapsed() / 1e6;
        if (!waitForLists(sidebar))
            return 3;
        std::printf("%.3f %.3f %.3f %lld %lld 0 0\n", ms, ms, 0.0, static_cast<long long>(lists.cameras.size()),
                    static_cast<long long>(lists.microphones.size()));
        return 0;
    }
    if (argc > 2 && std::strcmp(argv[2], "--no-devices") == 0) {
        sidebar.setDeviceSource({[] { return QList<CaptureDevice>(); }, [] { return QList<CaptureDevice>(); }});
    } else {
        const auto timed = [](const std::function<QList<CaptureDevice>()> &read, double *ms) {
            return [read, ms] {
                QElapsedTimer t;
                t.start();
                QList<CaptureDevice> list = read();
                *ms = t.nsecsElapsed() / 1e6;
                return list;
            };
        };
        sidebar.setDeviceSource({timed(system.cameras, &camerasMs), timed(system.microphones, &microphonesMs)});
    }
    sidebar.resize(Sidebar::kOpenWidth, 900);
    sidebar.show();
    QApplication::processEvents();

    QElapsedTimer timer;
    timer.start();
    sidebar.gearButton->click();
    sidebar.repaint();
    QApplication::processEvents();
    const double shownMs = timer.nsecsElapsed() / 1e6;
    if (!sidebar.settingsOpen || !sidebar.deviceListsPopulated)
        return 2;
    if (!waitForLists(sidebar))
        return 3;
    sidebar.repaint();
    const double filledMs = timer.nsecsElapsed() / 1e6;

    const double firstCamerasMs = camerasMs, firstMicrophonesMs = microphonesMs;
    timer.restart();
    sidebar.populateDeviceLists();
    if (!waitForLists(sidebar))
        return 3;
    sidebar.repaint();
    const double againMs = timer.nsecsElapsed() / 1e6;
    int cameras = 0, microphones = 0;
    for (int i = 0; i < sidebar.cameraCombo->count(); ++i)
        cameras += !sidebar.cameraCombo->itemData(i).toByteArray().isEmpty();
    for (int i = 0; i < sidebar.micCombo->count(); ++i)
        microphones += !sidebar.micCombo->itemData(i).toByteArray().isEmpty();
    std::printf("%.3f %.3f %.3f %d %d %.3f %.3f\n", shownMs, filledMs, againMs, cameras, microphones, firstCamerasMs,
                firstMicrophonesMs);
    return 0;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Round {
    double shownMs = 0;
    double filledMs = 0;
    double againMs = 0;
    int cameras = 0;
    int microphones = 0;
    double camerasMs = 0;
    double microphonesMs = 0;
};

bool runRound(const QString &self, const QProcessEnvironment &env, bool devices, bool guiThread, Round *round)
{
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::SeparateChannels);
    QStringList args {QStringLiteral("--open-once")};
    if (!devices)
        args << QStringLiteral("--no-devices");
    else if (guiThread)
        args << QStringLiteral("--gui-thread");
    child.start(self, args);
    if (!child.waitForFinished(120000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        std::fprintf(stderr, "round failed (exit %d): %s\n", child.exitCode(),
                     child.readAllStandardError().right(2000).constData());
        return false;
    }
    const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
    if (fields.size() != 7)
        return false;
    round->shownMs = fields[0].toDouble();
    round->filledMs = fields[1].toDouble();
    round->againMs = fields[2].toDouble();
    round->cameras = fields[3].toInt();
    round->microphones = fields[4].toInt();
    round->camerasMs = fields[5].toDouble();
    round->microphonesMs = fields[6].toDouble();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QT_LOGGING_RULES", "*.debug=false;qt.multimedia*=false");
    if (argc > 1 && std::strcmp(argv[1], "--open-once") == 0)
        return openOnce(argc, argv);

    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    QCoreApplication app(argc, argv);
    const QString self = QCoreApplication::applicationFilePath();

    test::PulseAudioServer pulse;
    pulse.addSink(QStringLiteral("speakers"));
    pulse.addSource(QStringLiteral("headset"));
    pulse.addSource(QStringLiteral("array"));
    QString error;
    if (!pulse.start(&error)) {
        std::fprintf(stderr, "no PulseAudio: %s\n", qPrintable(error));
        return 1;
    }

    // A private home: the page reads the settings store and QSettings.
    QTemporaryDir home;
    QProcessEnvironment env = pulse.clientEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_MEDIA_BACKEND"), QStringLiteral("gstreamer"));
    env.insert(QStringLiteral("GST_REGISTRY_FORK"), QStringLiteral("no"));

    // The baseline: pactl as a program, listing the same daemon's sources.
    std::vector<double> pactlMs;
    for (int i = 0; i < std::max(rounds, 10); ++i) {
        QProcess pactl;
        pactl.setProcessEnvironment(pulse.clientEnvironment());
        QElapsedTimer timer;
        timer.start();
        pactl.start(QStringLiteral("pactl"), {QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources")});
        if (!pactl.waitForFinished(30000) || pactl.exitCode() != 0) {
            std::fprintf(stderr, "pactl failed\n");
            return 1;
        }
        pactlMs.push_back(timer.nsecsElapsed() / 1e6);
        if (i == 0)
            std::printf("pactl list short sources:\n%s", pactl.readAllStandardOutput().constData());
    }
    const double pactlMedian = median(pactlMs);

    struct Setup {
        const char *name;
        QByteArray cameras;
        bool devices = true;
        bool guiThread = false;
    };
    const QByteArray plugins = QByteArrayLiteral(VELMARINTH_BENCH_GST_PLUGINS);
    std::vector<Setup> setups {{"page only", {}, false}, {"no cameras", {}}};
    const QByteArray twoCameras = "Desk Cam|bars|video/x-raw,format=YUY2,width=640,height=480,framerate=30/1\n"
                                  "Doc Cam|halves|video/x-raw,format=YUY2,width=640,height=480,framerate=30/1\n";
    setups.push_back({"no cameras", {}, true, true});
    if (QFileInfo::exists(QString::fromUtf8(plugins))) {
        setups.push_back({"with cameras", twoCameras});
        setups.push_back({"with cameras", twoCameras, true, true});
    } else {
        std::printf("(the GStreamer test camera plugin is not built: %s; only \"no cameras\")\n", plugins.constData());
    }

    std::printf("\n%-13s %-12s %7s %9s %9s %9s %9s %9s %5s %5s\n", "setup", "figure", "rounds", "median_ms",
                "min_ms", "max_ms", "x_pactl", "x_100ms", "cams", "mics");
    const auto line = [&](const char *setup, const char *figure, const std::vector<double> &v, const Round *counts) {
        const double m = median(v);
        std::printf("%-13s %-12s %7d %9.1f %9.1f %9.1f %9.2f %9.2f", setup, figure, rounds, m,
                    *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()), m / pactlMedian,
                    m / kPerceptibleMs);
        if (counts)
            std::printf(" %5d %5d", counts->cameras, counts->microphones);
        std::printf("\n");
    };
    for (const Setup &setup : setups) {
        QProcessEnvironment roundEnv = env;
        if (!setup.cameras.isEmpty()) {
            roundEnv.insert(QStringLiteral("GST_PLUGIN_PATH"), QString::fromUtf8(plugins));
            roundEnv.insert(QStringLiteral("VELMARINTH_TEST_CAMERAS"), QString::fromUtf8(setup.cameras));
        }
        roundEnv.insert(QStringLiteral("GST_REGISTRY"),
                        home.filePath(QStringLiteral("registry-%1.bin").arg(setup.cameras.isEmpty() ? 0 : 1)));
        // One round unmeasured: GStreamer builds its plugin registry once
        // per machine, not per opening.
        Round round;
        if (!runRound(self, roundEnv, setup.devices, setup.guiThread, &round))
            return 1;
        std::vector<double> shown, filled, again, camerasMs, microphonesMs;
        for (int i = 0; i < rounds; ++i) {
            if (!runRound(self, roundEnv, setup.devices, setup.guiThread, &round))
                return 1;
            shown.push_back(round.shownMs);
            filled.push_back(round.filledMs);
            again.push_back(round.againMs);
            camerasMs.push_back(round.camerasMs);
            microphonesMs.push_back(round.microphonesMs);
        }
        if (setup.guiThread) {
            line(setup.name, "GUI read", shown, &round);
            continue;
        }
        line(setup.name, "page shown", shown, nullptr);
        line(setup.name, "lists filled", filled, &round);
        if (setup.devices)
            std::printf("%-13s %-12s of which camera list %.1f ms, microphone list %.1f ms (medians, reader thread)\n",
                        "", "", median(camerasMs), median(microphonesMs));
        line(setup.name, "filled again", again, nullptr);
    }
    std::printf("\npactl list short sources: median %.1f ms (min %.1f, max %.1f, %zu runs); perceptible delay %.0f ms\n",
                pactlMedian, *std::min_element(pactlMs.begin(), pactlMs.end()),
                *std::max_element(pactlMs.begin(), pactlMs.end()), pactlMs.size(), kPerceptibleMs);
    pulse.stop();
    return 0;
}
