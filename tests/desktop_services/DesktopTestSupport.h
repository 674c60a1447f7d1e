#pragma once
// Helpers of the desktop service tests: child programs that end with the
// test (openbox, xterm, xcompmgr, pacat, the probe), the window manager's
// view read through wmctrl and xprop, and the sound in a raw track read by
// ffmpeg's silencedetect and astats.

#include "platform/x11/XcbConnection.h"
#include "tests/support/TestEnv.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <memory>
#include <sys/prctl.h>
#include <vector>

namespace velmarinth::test {

// Programs a test starts; every one is ended (TERM, then KILL) when the
// object goes, and also dies with the test process if that is killed.
class ChildPrograms {
public:
    ChildPrograms() = default;
    ~ChildPrograms() { stopAll(); }
    ChildPrograms(const ChildPrograms &) = delete;
    ChildPrograms &operator=(const ChildPrograms &) = delete;

    void setEnvironment(const QProcessEnvironment &env) { m_env = env; }
    QProcessEnvironment environment() const { return m_env; }

    QProcess *start(const QString &program, const QStringList &args, bool mergeOutput = true)
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(m_env.isEmpty() ? QProcessEnvironment::systemEnvironment() : m_env);
        process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
        if (mergeOutput)
            process->setProcessChannelMode(QProcess::MergedChannels);
        process->start(program, args);
        if (!process->waitForStarted(10000))
            return nullptr;
        m_processes.push_back(std::move(process));
        return m_processes.back().get();
    }

    void stop(QProcess *process)
    {
        for (auto it = m_processes.begin(); it != m_processes.end(); ++it) {
            if (it->get() == process) {
                end(*process);
                m_processes.erase(it);
                return;
            }
        }
    }

    void stopAll()
    {
        // Newest first: clients before the servers they talk to.
        while (!m_processes.empty()) {
            end(*m_processes.back());
            m_processes.pop_back();
        }
    }

    // Runs a program to its end with this environment; exit code, -1 when
    // it did not start or crashed.
    int run(const QString &program, const QStringList &args, QByteArray *output = nullptr, int timeoutMs = 20000)
    {
        return runProcess(program, args, output, timeoutMs, {}, m_env.isEmpty() ? QProcessEnvironment() : m_env);
    }

private:
    static void end(QProcess &process)
    {
        if (process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process.processId()), SIGCONT); // a stopped program cannot end
        process.terminate();
        if (!process.waitForFinished(3000)) {
            process.kill();
            process.waitForFinished(3000);
        }
    }

    QProcessEnvironment m_env;
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

// Polls `condition` until it holds or `timeoutMs` passed, serving events.
template <typename Condition>
bool waitUntil(Condition condition, int timeoutMs = 10000)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

// Starts openbox on `display` and returns once it manages new windows. (It
// names itself in _NET_SUPPORTING_WM_CHECK before it takes map requests on:
// a window mapped in between may never be shown.)
inline bool startWindowManager(ChildPrograms &programs, const QString &display)
{
    platform::x11::XcbConnection xcb;
    if (!xcb.open(display))
        return false;
    if (!programs.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")}))
        return false;
    xcb_connection_t *c = xcb.get();
    const xcb_atom_t wmState = xcb.atom("WM_STATE");
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired()) {
        if (xcb.windowManagerCheckWindow() == 0) {
            QThread::msleep(20);
            continue;
        }
        // A window the manager takes on gets WM_STATE.
        const xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, xcb.root(), 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_map_window(c, w);
        xcb_flush(c);
        bool managed = false;
        for (int i = 0; i < 50 && !managed; ++i) {
            QThread::msleep(20);
            quint32 state = 0;
            managed = xcb.cardinal(w, wmState, wmState, &state);
        }
        xcb_destroy_window(c, w);
        xcb_flush(c);
        if (managed)
            return true;
    }
    return false;
}

// A stretch of sound in a track, in seconds from its first frame.
struct SoundSpan {
    double start = 0;
    double end = 0;
};

// The sound in a raw f32le 48000 Hz stereo file, as ffmpeg's silencedetect
// sees it (quieter than -40 dB for 50 ms counts as silence).
inline QList<SoundSpan> soundSpans(const QString &pcmPath, double *durationOut = nullptr)
{
    QList<SoundSpan> spans;
    const double duration = double(QFileInfo(pcmPath).size()) / 8.0 / 48000.0;
    if (durationOut)
        *durationOut = duration;
    QByteArray output;
    const int rc = runProcess(QStringLiteral("ffmpeg"),
                              {QStringLiteral("-hide_banner"), QStringLiteral("-nostats"), QStringLiteral("-f"),
                               QStringLiteral("f32le"), QStringLiteral("-ar"), QStringLiteral("48000"),
                               QStringLiteral("-ac"), QStringLiteral("2"), QStringLiteral("-i"),
                               QStringLiteral("file:") + pcmPath, QStringLiteral("-af"),
                               QStringLiteral("silencedetect=n=-40dB:d=0.05"), QStringLiteral("-f"),
                               QStringLiteral("null"), QStringLiteral("-")},
                              &output, 60000);
    if (rc != 0)
        return spans;
    const QRegularExpression startRe(QStringLiteral("silence_start: (-?[0-9.e+-]+)"));
    const QRegularExpression endRe(QStringLiteral("silence_end: (-?[0-9.e+-]+)"));
    double soundStart = 0.0;
    bool inSilence = false;
    for (const QByteArray &line : output.split('\n')) {
        const QString text = QString::fromUtf8(line);
        const auto s = startRe.match(text);
        if (s.hasMatch()) {
            const double at = std::max(0.0, s.captured(1).toDouble());
            if (at > soundStart + 0.01)
                spans.append({soundStart, at});
            inSilence = true;
            continue;
        }
        const auto e = endRe.match(text);
        if (e.hasMatch()) {
            soundStart = e.captured(1).toDouble();
            inSilence = false;
        }
    }
    // At the end of the input ffmpeg closes an open silence (a last
    // silence_end at the very end): no sound follows it.
    if (!inSilence && duration > soundStart + 0.01)
        spans.append({soundStart, duration});
    return spans;
}

// ffmpeg's astats "Peak level dB" over the whole track (-inf for digital
// silence, returned as a very low number).
inline double peakLevelDb(const QString &pcmPath)
{
    QByteArray output;
    runProcess(QStringLiteral("ffmpeg"),
               {QStringLiteral("-hide_banner"), QStringLiteral("-nostats"), QStringLiteral("-f"),
                QStringLiteral("f32le"), QStringLiteral("-ar"), QStringLiteral("48000"), QStringLiteral("-ac"),
                QStringLiteral("2"), QStringLiteral("-i"), QStringLiteral("file:") + pcmPath, QStringLiteral("-af"),
                QStringLiteral("astats=measure_perchannel=none"), QStringLiteral("-f"), QStringLiteral("null"),
                QStringLiteral("-")},
               &output, 60000);
    const QRegularExpression re(QStringLiteral("Peak level dB: (-?inf|-?[0-9.]+)"));
    double level = 1000.0; // not found
    for (const QByteArray &line : output.split('\n')) {
        const auto m = re.match(QString::fromUtf8(line));
        if (m.hasMatch())
            level = m.captured(1).contains(QLatin1String("inf")) ? -1000.0 : m.captured(1).toDouble();
    }
    return level;
}

// Interleaved f32le stereo: a 1 kHz tone at half scale.
inline QByteArray toneBytes(double seconds, int rate = 48000)
{
    const qsizetype frames = qsizetype(seconds * rate);
    QByteArray bytes(frames * 8, Qt::Uninitialized);
    auto *samples = reinterpret_cast<float *>(bytes.data());
    for (qsizetype i = 0; i < frames; ++i) {
        const float v = 0.5f * float(std::sin(2.0 * M_PI * 1000.0 * double(i) / rate));
        samples[2 * i] = v;
        samples[2 * i + 1] = v;
    }
    return bytes;
}

} // namespace velmarinth::test
