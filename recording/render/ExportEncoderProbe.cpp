/*
 * Decides between hardware and software H.264 encoding by timing short ffmpeg encodes of a
 * generated test picture. chooseH264MfMode asks the in-process cache first, then the stored
 * settings, and measures only when both have no answer. A measurement times each mode with a short
 * and a longer clip, through an injected runner if one is set, otherwise through a real ffmpeg
 * process. The built-in runner reports hardware as unavailable, so a fresh measurement with it
 * ends in software. The decision lock is held during measuring, and the runner has a separate
 * lock.
 */
#include "recording/render/ExportEncoderProbe.h"

#include "foundation/AppPaths.h"
#include "foundation/ToolRunner.h"
#include "recording/render/ExportProcess.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>

#include <atomic>
#include <cmath>
#include <mutex>

Q_LOGGING_CATEGORY(lcEncoderProbe, "velmarinth.recording.encoderprobe")

namespace velmarinth::recording {
namespace {

constexpr int kDefaultProbeTimeoutMs = 15000;
const char *const kGroup = "export/h264mf_probe/";

// A standard mutex: its waits are visible to the thread checkers, which
// cannot see into Qt's own futex-based one.
std::mutex &decisionMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Guarded by decisionMutex().
QHash<QString, H264MfDecision> &h264MfDecisionCache()
{
    static QHash<QString, H264MfDecision> cache;
    return cache;
}

// Atomic, so the limit can be changed while another thread is probing; a probe already running
// keeps the value it read.
std::atomic<int> g_probeTimeoutMs{kDefaultProbeTimeoutMs};

// Separate from decisionMutex(), which chooseH264MfMode already holds when runProbe gets here;
// locking that one again on the same thread would deadlock.
std::mutex &runnerMutex()
{
    static std::mutex mutex;
    return mutex;
}

EncoderProbeRunner &injectedRunner()
{
    static EncoderProbeRunner runner;
    return runner;
}

EncoderProbeRun runProbe(const QString &ffmpegPath, bool hardware, int seconds)
{
    EncoderProbeRunner runner;
    {
        // The runner is copied under the lock and called after its release, so a slow probe does
        // not block setEncoderProbeRunner.
        std::lock_guard<std::mutex> lock(runnerMutex());
        runner = injectedRunner();
    }
    return runner ? runner(ffmpegPath, hardware, seconds) : runEncoderProbe(ffmpegPath, hardware, seconds);
}

QString fps0(double fps)
{
    return QString::number(fps, 'f', 0);
}

} // namespace

QStringList exportX264CodecArgs()
{
    return {QStringLiteral("-c:v"),     QStringLiteral("libx264"), QStringLiteral("-profile:v"),
            QStringLiteral("main"),     QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
            QStringLiteral("-preset"),  QString::fromLatin1(kExportX264Preset)};
}

H264MfDecision chooseH264MfMode(QString ffmpegPath)
{
    // Resolved before the lookup, so an empty path and the default path written out share one
    // cache entry.
    if (ffmpegPath.isEmpty())
        ffmpegPath = AppPaths::ffmpegPath();

    // Held over the whole measurement: callers arriving meanwhile wait and then find the result
    // instead of starting encodes that would disturb the timing. A probe runner must therefore not
    // call this function or clearH264MfDecisionCache.
    std::lock_guard<std::mutex> lock(decisionMutex());
    const auto cached = h264MfDecisionCache().constFind(ffmpegPath);
    if (cached != h264MfDecisionCache().constEnd())
        return *cached;

    H264MfDecision decision;
    // A failed read may already have filled some fields; the assignment of a new decision replaces
    // them all.
    if (!readH264MfProbe(ffmpegPath, decision)) {
        decision = decideH264MfMode(ffmpegPath);
        writeH264MfProbe(ffmpegPath, decision);
        qCInfo(lcEncoderProbe).noquote() << "export encoder measured:" << decision.detail;
    }
    // Failed measurements are cached too, so they are not repeated in this process until the cache
    // is cleared.
    h264MfDecisionCache().insert(ffmpegPath, decision);
    return decision;
}

QStringList hwEncodingArgs(const bool &hardware)
{
    Q_UNUSED(hardware);
    return {};
}

QString processorIdentifier()
{
    QFile f(QStringLiteral("/proc/cpuinfo"));
    // An empty result is allowed: without this file, or without a "model name" line, the probe key
    // just has an empty last part.
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // The first processor's line is enough; the file is small, but read a
    // bounded amount all the same.
    const QByteArray text = f.read(1 << 20);
    for (const QByteArray &line : text.split('\n')) {
        if (!line.startsWith("model name"))
            continue;
        const qsizetype colon = line.indexOf(':');
        return colon < 0 ? QString() : QString::fromUtf8(line.mid(colon + 1)).trimmed();
    }
    return {};
}

// Size and modification time are part of the key, so replacing ffmpeg at the same path leads to a
// new measurement, as does a change of system or processor. Hashing also keeps the slashes of the
// path out of the settings key, where they would open subgroups; 16 hex digits keep 64 bits of the
// digest.
QString h264MfProbeKey(const QString &ffmpegPath)
{
    const QFileInfo info(ffmpegPath);
    const QString text = ffmpegPath + QLatin1Char('|') + QString::number(info.size()) + QLatin1Char('|')
                         + info.lastModified().toString(Qt::ISODate) + QLatin1Char('|')
                         + QSysInfo::prettyProductName() + QLatin1Char('|') + QSysInfo::currentCpuArchitecture()
                         + QLatin1Char('|') + processorIdentifier();
    const QByteArray digest = QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha1).toHex();
    return QLatin1String(kGroup) + QString::fromLatin1(digest.left(16));
}

bool probeSettingsAvailable()
{
    // A default-constructed QSettings takes its storage location from the organization name, so
    // nothing is read or stored without one.
    return QCoreApplication::instance() && !QCoreApplication::organizationName().isEmpty();
}

bool readH264MfProbe(const QString &ffmpegPath, H264MfDecision &out)
{
    if (!probeSettingsAvailable())
        return false;
    const QString key = h264MfProbeKey(ffmpegPath);
    QSettings settings;
    if (!settings.contains(key + QStringLiteral("/hardware")))
        return false;
    out.hardware = settings.value(key + QStringLiteral("/hardware")).toBool();
    out.softwareFps = settings.value(key + QStringLiteral("/softwareFps")).toDouble();
    out.hardwareFps = settings.value(key + QStringLiteral("/hardwareFps")).toDouble();
    // The suffix is added to the returned text only; the stored text stays as it was measured.
    out.detail = settings.value(key + QStringLiteral("/detail")).toString() + QStringLiteral(" (remembered)");
    // A stored speed that is missing, zero or unreadable counts as no entry, so the caller
    // measures again.
    return out.softwareFps > 0.0;
}

void writeH264MfProbe(const QString &ffmpegPath, const H264MfDecision &decision)
{
    // Without a software speed the measurement failed; not storing it lets the next process try
    // again. The negated test also rejects a value that is not a number.
    if (!probeSettingsAvailable() || !(decision.softwareFps > 0.0))
        return;
    const QString key = h264MfProbeKey(ffmpegPath);
    QSettings settings;
    settings.setValue(key + QStringLiteral("/hardware"), decision.hardware);
    settings.setValue(key + QStringLiteral("/softwareFps"), decision.softwareFps);
    settings.setValue(key + QStringLiteral("/hardwareFps"), decision.hardwareFps);
    settings.setValue(key + QStringLiteral("/detail"), decision.detail);
    // Writes now instead of at some later time, so that status() reports on this write. A failure
    // costs only another measurement.
    settings.sync();
    if (settings.status() != QSettings::NoError)
        qCWarning(lcEncoderProbe).noquote() << "could not store the export encoder decision in"
                                            << settings.fileName() << "- it is measured again next time";
}

H264MfDecision decideH264MfMode(const QString &ffmpegPath)
{
    H264MfDecision decision;
    // Two ways to name ffmpeg are accepted: a path to an existing file, or a bare name found
    // through PATH.
    if (!QFileInfo::exists(ffmpegPath) && QStandardPaths::findExecutable(ffmpegPath).isEmpty()) {
        decision.detail = QStringLiteral("h264_mf probe skipped: ffmpeg not found (%1) -> software").arg(ffmpegPath);
        return decision;
    }

    // Software comes first because it is the baseline: without its speed there is nothing to
    // compare with, and the hardware runs are skipped.
    const EncoderProbeRun software = measureEncoder(ffmpegPath, false);
    if (!software.ok) {
        decision.detail = QStringLiteral("h264_mf software probe failed (%1)").arg(software.error);
        if (!software.stderrLine.isEmpty())
            decision.detail += QStringLiteral(": ") + software.stderrLine;
        decision.detail += QStringLiteral(" -> software");
        return decision;
    }
    decision.softwareFps = software.fps;

    const EncoderProbeRun hardware = measureEncoder(ffmpegPath, true);
    if (!hardware.ok) {
        decision.detail = QStringLiteral("h264_mf software %1 fps, hardware unavailable (%2) -> software")
                              .arg(fps0(decision.softwareFps), hardware.error);
        return decision;
    }
    // With 200 fps in software, hardware at 210 fps is not chosen and at 230 fps it is.
    decision.hardwareFps = hardware.fps;
    // Hardware must be at least 10 % faster; a speed that is not a number
    // never chooses it.
    decision.hardware = decision.hardwareFps >= 1.1 * decision.softwareFps;
    decision.detail = QStringLiteral("h264_mf software %1 fps, hardware %2 fps -> %3")
                          .arg(fps0(decision.softwareFps), fps0(decision.hardwareFps),
                               decision.hardware ? QStringLiteral("hardware") : QStringLiteral("software"));
    return decision;
}

// Times a 1 second and a 3 second clip at 30 fps, 30 and 90 frames, and returns the longer run
// with its speed corrected. If they take 0.8 s and 1.6 s, the 60 extra frames took 0.8 s, which
// gives 75 fps, where the longer run alone would show 56.25. The first failing run is returned as
// it is.
EncoderProbeRun measureEncoder(const QString &ffmpegPath, bool hardware)
{
    const EncoderProbeRun shortRun = runProbe(ffmpegPath, hardware, 1);
    if (!shortRun.ok)
        return shortRun;
    EncoderProbeRun longRun = runProbe(ffmpegPath, hardware, 3);
    if (!longRun.ok)
        return longRun;
    // The longer clip has 60 frames more; the difference of the two runs
    // leaves out process start-up and encoder set-up.
    const double d = longRun.elapsedSec - shortRun.elapsedSec;
    // A difference this small, or a negative one, is timing noise and would give an absurd speed;
    // the longer run then keeps its own figure.
    if (d > 0.05)
        longRun.fps = 60.0 / d;
    return longRun;
}

EncoderProbeRun runEncoderProbe(const QString &ffmpegPath, bool hardware, int seconds)
{
    EncoderProbeRun run;
    if (hardware) {
        // libx264 runs on the CPU only; there is nothing to start.
        run.error = QStringLiteral("failed to start: %1").arg(QStringLiteral("no hardware H.264 encoder here"));
        return run;
    }

    // Read once, so the limit applied and the one named in the error text agree.
    const int timeoutMs = g_probeTimeoutMs.load();
    ToolOptions options;
    options.finishMs = timeoutMs;
    options.capture = ToolCapture::Merged; // the null output writes nothing to stdout
    options.prepare = [](QProcess &process) { startBelowNormalPriority(process); };
    QElapsedTimer timer;
    timer.start();
    const ToolResult result = runTool(ffmpegPath, h264MfProbeArgs(hardware, seconds), options);
    const qint64 nanoseconds = timer.nsecsElapsed();

    if (!result.started) {
        run.error = QStringLiteral("failed to start: %1").arg(result.error);
        return run;
    }
    if (result.timedOut) {
        run.error = QStringLiteral("timed out after %1 s").arg(QString::number(timeoutMs / 1000.0, 'g', 6));
        return run;
    }
    // Taken before the exit code is examined, so a failed run carries ffmpeg's first message
    // along. One line of at most 160 characters fits the single-line detail text.
    QString line = QString::fromUtf8(result.output).trimmed();
    const qsizetype lineEnd = line.indexOf(QRegularExpression(QStringLiteral("[\r\n]")));
    if (lineEnd >= 0)
        line.truncate(lineEnd);
    run.stderrLine = line.trimmed().left(160);

    // Has to come before the general test below, which would report this case as "exit -1".
    if (result.exitCode == -1) {
        run.error = QStringLiteral("crashed");
        return run;
    }
    if (result.exitCode != 0) {
        run.error = QStringLiteral("exit %1").arg(result.exitCode);
        return run;
    }
    const double elapsed = double(nanoseconds) / 1e9;
    if (!(elapsed > 0.0)) {
        run.error = QStringLiteral("zero elapsed time");
        return run;
    }
    run.ok = true;
    run.elapsedSec = elapsed;
    // The 30 is the frame rate of the test clip in h264MfProbeArgs, and the 60 extra frames in
    // measureEncoder depend on it too; change them together. A 3 second clip encoded in 1.5 s
    // gives 60 fps.
    run.fps = seconds * 30.0 / elapsed;
    return run;
}

QStringList h264MfProbeArgs(bool hardware, int seconds)
{
    Q_UNUSED(hardware); // no hardware switch: see hwEncodingArgs
    // The picture is generated by ffmpeg and the encoded result goes to the null muxer, so no
    // input file is needed and disk speed stays out of the timing. The codec arguments come from
    // exportX264CodecArgs, so a change there also changes what is measured.
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                     QStringLiteral("-f"),           QStringLiteral("lavfi"),     QStringLiteral("-i"),
                     QStringLiteral("testsrc2=s=1920x1080:r=30:d=%1").arg(seconds)};
    args << exportX264CodecArgs();
    args << QStringLiteral("-b:v") << QStringLiteral("16M") << QStringLiteral("-f") << QStringLiteral("null")
         << QStringLiteral("-");
    return args;
}

void setEncoderProbeRunner(EncoderProbeRunner runner)
{
    // An empty runner brings the built-in probe back, because runProbe tests for one before
    // calling it.
    std::lock_guard<std::mutex> lock(runnerMutex());
    injectedRunner() = std::move(runner);
}

void setEncoderProbeTimeoutMs(int ms)
{
    // Zero or a negative value restores the default of 15 seconds.
    g_probeTimeoutMs.store(ms > 0 ? ms : kDefaultProbeTimeoutMs);
}

void clearH264MfDecisionCache()
{
    // Waits for a measurement in progress. Stored settings are left alone, so the next choice may
    // still come from them without a new measurement.
    std::lock_guard<std::mutex> lock(decisionMutex());
    h264MfDecisionCache().clear();
}

} // namespace velmarinth::recording
