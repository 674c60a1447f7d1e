// The presenter echo canceller on a real echo path against PulseAudio's own
// canceller (module-echo-cancel with the WebRTC audio processing library),
// on the same private daemon and the same room: the player's output goes to
// "speakers", a loopback carries it into "room" 30 ms later at half volume,
// and the microphone "mic" hears the room. For each canceller: the echo left
// after it (ERLE over a stretch with a steady path, echo only) and the CPU it
// costs (ours: this process's CPU time with the canceller on against off;
// WebRTC's: the daemon's CPU time with the module loaded against without).
//
// Usage: bench_echo_path [--seconds=N]   (N seconds per run, default 20)

#include "media/AudioPlayer.h"
#include "recording/presenter/EchoCanceller.h"
#include "tests/presenter/EchoRoom.h"
#include "tests/presenter/PresenterSignals.h"
#include "tests/support/AudioAnalysis.h"
#include "tests/support/PulseAudioServer.h"

#include <QAudioSource>
#include <QCoreApplication>
#include <QMediaDevices>
#include <QEventLoop>
#include <QFile>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>

using namespace velmarinth;
using velmarinth::test::PulseAudioServer;
using velmarinth::test::PulseRecorder;

namespace {

constexpr int kRate = 44100;

double processCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double daemonCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0.0;
    const QByteArray text = stat.readAll();
    // Fields after the command's closing parenthesis: utime and stime are
    // the 12th and 13th of them.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0.0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Runs the event loop for `ms` (sleeping between events: the CPU figures
// must not count a busy wait).
void waitMs(qint64 ms)
{
    QEventLoop loop;
    QTimer::singleShot(int(ms), &loop, &QEventLoop::quit);
    loop.exec();
}

QVector<float> floats(const QByteArray &bytes)
{
    QVector<float> out(bytes.size() / 4);
    if (!out.isEmpty())
        std::memcpy(out.data(), bytes.constData(), size_t(out.size()) * 4);
    return out;
}

// The microphone through the canceller alone: no gate, no drive, so that
// what is measured is what the canceller leaves.
class CancelOnly : public QIODevice {
public:
    explicit CancelOnly(EchoCanceller &echo)
        : m_echo(echo)
    {
        open(QIODevice::WriteOnly);
    }
    QByteArray collected;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 length) override
    {
        QByteArray block(data, qsizetype(length - length % 4));
        m_echo.process(reinterpret_cast<float *>(block.data()), int(block.size() / 4));
        collected += block;
        return length;
    }

private:
    EchoCanceller &m_echo;
};

struct Result {
    double echoRms = 0;
    double leftRms = 0;
    double cpuSeconds = 0;
    double seconds = 0;
    double erle() const { return 20.0 * std::log10(echoRms / std::max(leftRms, 1e-9)); }
};

} // namespace

int main(int argc, char **argv)
{
    int seconds = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--seconds=", 10) == 0)
            seconds = std::max(8, std::atoi(argv[i] + 10));
    }
    PulseAudioServer pulse;
    pulse.addSink(QStringLiteral("speakers"));
    pulse.addSink(QStringLiteral("room"), kRate, 1);
    QString error;
    if (!pulse.start(&error)) {
        std::fprintf(stderr, "no PulseAudio: %s\n", qPrintable(error));
        return 1;
    }
    pulse.exportToEnvironment();
    pulse.pactl({QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
                 QStringLiteral("master=room.monitor"), QStringLiteral("source_name=mic"),
                 QStringLiteral("channels=1")});
    pulse.pactl({QStringLiteral("set-default-source"), QStringLiteral("mic")});
    QCoreApplication app(argc, argv);
    test::EchoRoom room(pulse);
    if (!room.open(kRate, &error)) {
        std::fprintf(stderr, "no echo room: %s\n", qPrintable(error));
        return 1;
    }

    const QVector<float> far = test::speechLikeNoise(kRate, seconds * 3 + 10, 41, 0.3f);
    const qint64 runMs = qint64(seconds) * 1000;

    // Ours: the microphone through the canceller, fed as the mirror session
    // feeds it.
    Result ours;
    Result oursOff;
    int pathMs = 0;
    // Re-buffering moves the echo under the canceller: a run with any in
    // its measured stretch says so.
    int rebuffered = 0;
    {
        AudioPlayer player;
        player.configure(kRate, test::PacedFarEnd::kChannels);
        player.start();
        EchoCanceller echo(kRate, 256, 8192);
        CancelOnly sink(echo);
        QByteArray &collected = sink.collected;
        QAudioFormat format;
        format.setSampleRate(kRate);
        format.setChannelCount(1);
        format.setSampleFormat(QAudioFormat::Float);
        QAudioDevice mic = QMediaDevices::defaultAudioInput();
        for (const QAudioDevice &input : QMediaDevices::audioInputs()) {
            if (input.id() == "mic")
                mic = input;
        }
        QAudioSource capture(mic, format);
        capture.setBufferSize(26460);
        echo.disable();
        capture.start(&sink);
        test::PacedFarEnd farEnd(player, &echo, far, kRate);
        waitMs(2000);
        // Canceller off: the echo as the microphone has it, and the CPU of
        // everything but the canceller.
        qsizetype from = collected.size() / 4;
        double cpu = processCpuSeconds();
        waitMs(runMs / 2);
        oursOff.cpuSeconds = processCpuSeconds() - cpu;
        oursOff.seconds = runMs / 2000.0;
        oursOff.echoRms = test::rms(floats(collected), from, collected.size() / 4 - from);
        echo.reset();
        echo.enable();
        // Learning, then the steady part.
        waitMs(runMs / 4);
        from = collected.size() / 4;
        cpu = processCpuSeconds();
        const int underruns = player.underruns();
        waitMs(runMs / 2);
        rebuffered = player.underruns() - underruns;
        ours.cpuSeconds = processCpuSeconds() - cpu;
        ours.seconds = runMs / 2000.0;
        ours.echoRms = oursOff.echoRms;
        ours.leftRms = test::rms(floats(collected), from, collected.size() / 4 - from);
        pathMs = echo.playbackLatencyMs();
        capture.stop();
        player.stop();
    }

    // WebRTC in the daemon: the player plays into the canceller's sink (it
    // forwards to the speakers) and the canceller's source is recorded.
    Result webrtc;
    {
        const qint64 pid = pulse.daemonPid();
        // The daemon's CPU for the same playback without the module.
        double baseline = 0;
        {
            QProcess player;
            player.setProcessEnvironment(pulse.clientEnvironment());
            player.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("-d"),
                                                   QStringLiteral("speakers"), QStringLiteral("--raw"),
                                                   QStringLiteral("--format=float32le"), QStringLiteral("--rate=44100"),
                                                   QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=100")});
            player.waitForStarted();
            player.write(reinterpret_cast<const char *>(far.constData()), qint64(far.size()) * 4);
            PulseRecorder raw(pulse);
            raw.start(QStringLiteral("mic"), kRate, 1);
            waitMs(2000);
            const double cpu = daemonCpuSeconds(pid);
            waitMs(runMs / 2);
            baseline = daemonCpuSeconds(pid) - cpu;
            raw.stop();
            player.kill();
            player.waitForFinished();
        }
        QByteArray module;
        pulse.pactl({QStringLiteral("load-module"), QStringLiteral("module-echo-cancel"),
                     QStringLiteral("aec_method=webrtc"), QStringLiteral("source_master=mic"),
                     QStringLiteral("sink_master=speakers"), QStringLiteral("source_name=ec_mic"),
                     QStringLiteral("sink_name=ec_speakers"), QStringLiteral("use_volume_sharing=false")},
                    &module);
        if (module.trimmed().isEmpty()) {
            std::fprintf(stderr, "module-echo-cancel did not load:\n%s\n", qPrintable(pulse.log().right(2000)));
            return 1;
        }
        QProcess player;
        player.setProcessEnvironment(pulse.clientEnvironment());
        player.start(QStringLiteral("pacat"), {QStringLiteral("--playback"), QStringLiteral("-d"),
                                               QStringLiteral("ec_speakers"), QStringLiteral("--raw"),
                                               QStringLiteral("--format=float32le"), QStringLiteral("--rate=44100"),
                                               QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=100")});
        player.waitForStarted();
        player.write(reinterpret_cast<const char *>(far.constData()), qint64(far.size()) * 4);
        PulseRecorder raw(pulse);
        PulseRecorder cancelled(pulse);
        raw.start(QStringLiteral("mic"), kRate, 1);
        cancelled.start(QStringLiteral("ec_mic"), kRate, 1);
        waitMs(runMs / 4 + 2000);
        const qsizetype rawFrom = raw.takeSoFar().size() / 4;
        const qsizetype cancelledFrom = cancelled.takeSoFar().size() / 4;
        const double cpu = daemonCpuSeconds(pid);
        waitMs(runMs / 2);
        webrtc.cpuSeconds = daemonCpuSeconds(pid) - cpu - baseline;
        webrtc.seconds = runMs / 2000.0;
        const QVector<float> rawSamples = floats(raw.stop());
        const QVector<float> cancelledSamples = floats(cancelled.stop());
        webrtc.echoRms = test::rms(rawSamples, rawFrom, rawSamples.size() - rawFrom);
        webrtc.leftRms = test::rms(cancelledSamples, cancelledFrom, cancelledSamples.size() - cancelledFrom);
        player.kill();
        player.waitForFinished();
    }
    pulse.endWithProcess();

    std::printf("echo path through PulseAudio (speakers -> loopback 30 ms, half volume -> room -> mic), %d s runs\n",
                seconds);
    std::printf("ours (speexdsp, path measured at %d ms): echo %.4f RMS -> %.4f RMS, ERLE %.1f dB; CPU %.2f%% of a "
                "core (this process %.3f s with the canceller against %.3f s without, per %.0f s)%s\n",
                pathMs, ours.echoRms, ours.leftRms, ours.erle(),
                100.0 * (ours.cpuSeconds - oursOff.cpuSeconds) / ours.seconds, ours.cpuSeconds, oursOff.cpuSeconds,
                ours.seconds, rebuffered > 0 ? "; the player re-buffered while measured: the echo moved" : "");
    std::printf("module-echo-cancel aec_method=webrtc: echo %.4f RMS -> %.4f RMS, ERLE %.1f dB; CPU %.2f%% of a core "
                "(daemon, over its own playback)\n",
                webrtc.echoRms, webrtc.leftRms, webrtc.erle(), 100.0 * webrtc.cpuSeconds / webrtc.seconds);
    std::printf("ratios (ours / webrtc): ERLE %.2f, CPU %.2f\n", ours.erle() / std::max(webrtc.erle(), 1e-9),
                (ours.cpuSeconds - oursOff.cpuSeconds) / std::max(webrtc.cpuSeconds, 1e-9));
    return 0;
}
