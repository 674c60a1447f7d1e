// The system track's capture thread against parec recording the same
// monitor in the same format (float32, 48000 Hz, stereo, 10 ms fragments)
// into a file, side by side for the same minute: CPU time of our thread and
// of the whole parec process. A private PulseAudio daemon plays a sine into
// its null sink the whole time.
//
//   bench_take_audio [seconds, default 60]

#include "recording/capture/WasapiCapture.h"
#include "tests/support/PulseAudioServer.h"
#include "bench/desktop_services/ThreadCpu.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>

using namespace velmarinth;
using namespace velmarinth::recording;

// Runs the capture thread and a parec process at the same time on the monitor of one null sink,
// then prints the CPU time and the seconds of audio for each. The daemon, its sink and the sine
// come first, then the two recorders, and a failure in any of these steps ends the program with 1.
// The figures are differences between two sets of readings around one sleep, so the start-up work
// of both recorders stays out of them.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Text that isn't a number makes atoi return 0, which becomes 1, so the divisions by seconds
    // below never see zero.
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
    test::PulseAudioServer pulse;
    pulse.addSink(QStringLiteral("bench_out"), 48000, 2);
    QString error;
    if (!pulse.start(&error)) {
        std::fprintf(stderr, "no PulseAudio: %s\n", qPrintable(error));
        return 1;
    }
    pulse.exportToEnvironment();
    if (pulse.pactl({QStringLiteral("load-module"), QStringLiteral("module-sine"), QStringLiteral("sink=bench_out"),
                     QStringLiteral("frequency=440")})
        != 0) {
        std::fprintf(stderr, "module-sine did not load\n");
        return 1;
    }
    // Declared before both recorders, so it is destroyed after them and its files outlive their
    // writers.
    QTemporaryDir dir;
    const QString trackPath = dir.filePath(QStringLiteral("_system.pcm"));
    const QString parecPath = dir.filePath(QStringLiteral("parec.raw"));

    WasapiCapture track;
    if (!track.start(true, trackPath)) {
        std::fprintf(stderr, "the system track did not start\n");
        return 1;
    }
    QProcess parec;
    parec.setProcessEnvironment(pulse.clientEnvironment());
    parec.setStandardOutputFile(parecPath);
    parec.start(QStringLiteral("parec"),
                {QStringLiteral("-s"), pulse.serverAddress(), QStringLiteral("--device=bench_out.monitor"),
                 QStringLiteral("--format=float32le"), QStringLiteral("--rate=48000"), QStringLiteral("--channels=2"),
                 QStringLiteral("--latency-msec=10"), QStringLiteral("--raw")});
    if (!parec.waitForStarted(5000)) {
        std::fprintf(stderr, "parec did not start\n");
        return 1;
    }
    QThread::msleep(500); // both streams running
    // The thread is found by name. If none matches, both readings are -1 and the printed time is
    // 0.
    const qint64 oursBefore = bench::threadCpuNs(QStringLiteral("system-audio"));
    const qint64 parecBefore = bench::processCpuNs(parec.processId());
    const qint64 framesBefore = track.framesWritten();
    const qint64 parecBytesBefore = QFileInfo(parecPath).size();
    QThread::sleep(seconds);
    // Read in the same order as before the sleep, so the windows match, and before the stops
    // below, while the thread and the process still have entries in /proc.
    const qint64 ours = bench::threadCpuNs(QStringLiteral("system-audio")) - oursBefore;
    const qint64 theirs = bench::processCpuNs(parec.processId()) - parecBefore;
    const qint64 frames = track.framesWritten() - framesBefore;
    const qint64 parecBytes = QFileInfo(parecPath).size() - parecBytesBefore;
    track.stop();
    parec.terminate();
    parec.waitForFinished(3000);

    std::printf("system track capture over %d s (f32le, 48000 Hz, stereo, 10 ms fragments)\n", seconds);
    std::printf("%-34s %12s %12s %14s\n", "", "cpu ms", "% of a core", "audio s written");
    // Nanoseconds / 1e7 / seconds is a percentage of one core: 60 ms over 60 s is 6e7 / 1e7 / 60 =
    // 0.1 %.
    std::printf("%-34s %12.1f %12.3f %14.2f\n", "WasapiCapture thread", ours / 1e6, ours / 1e7 / seconds,
                double(frames) / 48000.0);
    // A stereo float32 frame takes 8 bytes, so 23,040,000 bytes are 2,880,000 frames, or 60 s.
    std::printf("%-34s %12.1f %12.3f %14.2f\n", "baseline: parec (whole process)", theirs / 1e6,
                theirs / 1e7 / seconds, double(parecBytes) / 8.0 / 48000.0);
    return 0;
}
