#include "media/AudioPeaks.h"

#include "foundation/AppPaths.h"
#include "foundation/ThreadHandOff.h"
#include "foundation/ToolRunner.h"
#include "platform/fs/SaveFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>

#include <sys/stat.h>

Q_LOGGING_CATEGORY(lcPeaks, "velmarinth.media.peaks")

namespace velmarinth::media {
namespace {

constexpr int kProbeMs = 30000;
constexpr int kDecodeMs = 180000;

} // namespace

std::optional<QList<float>> AudioPeaks::readCache(const QString &path)
{
    QFile file(path);
    // A link in a copied take's cache would be read wherever it points.
    if (!isRegularFile(path) || QFileInfo(path).isSymLink() || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const qint64 size = file.size();
    if (size > kMaxCacheBytes)
        return std::nullopt;
    const QByteArray bytes = file.read(size);
    if (bytes.size() != size || !file.atEnd())
        return std::nullopt;
    QList<float> values;
    const qsizetype count = bytes.size() / 4;
    values.reserve(count);
    for (qsizetype i = 0; i < count; ++i) {
        const quint32 bits = qFromLittleEndian<quint32>(bytes.constData() + i * 4);
        float v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v) || v < 0.0f || v > 1.0f)
            return std::nullopt;
        values.append(v);
    }
    return values;
}

void AudioPeaks::writeCache(const QString &cacheDir, const QString &path, const QList<float> &values)
{
    const QString sessionDir = QFileInfo(cacheDir).absolutePath();
    if (!QFileInfo(sessionDir).isDir())
        return; // the session went away: leave no folder behind
    if (!QDir().mkpath(cacheDir))
        return;
    // QSaveFile writes through a link to its target: a link a copied take
    // holds under a cache's name would have us overwrite any file.
    if (QFileInfo(path).isSymLink()) {
        qCWarning(lcPeaks) << "peaks cache not written: a link stands at" << path;
        return;
    }
    QByteArray bytes(values.size() * 4, Qt::Uninitialized);
    for (qsizetype i = 0; i < values.size(); ++i) {
        quint32 bits;
        std::memcpy(&bits, &values[i], sizeof bits);
        qToLittleEndian<quint32>(bits, bytes.data() + i * 4);
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()
        || !platform::commitSaveFile(file)) {
        qCInfo(lcPeaks) << "peaks cache not written" << path << file.errorString();
        file.cancelWriting();
    }
}

QString toolFileArgument(const QString &path)
{
    return QStringLiteral("file:") + QFileInfo(path).absoluteFilePath();
}

bool isRegularFile(const QString &path)
{
    struct stat st {};
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

void PeakAccumulator::addSample(qint16 sample)
{
    const float v = std::abs(float(sample)) / 32768.0f;
    m_peak = std::max(m_peak, v);
    if (++m_count == kSamplesPerPeak) {
        m_peaks.append(m_peak);
        m_peak = 0.0f;
        m_count = 0;
    }
}

void PeakAccumulator::add(const QByteArray &chunk)
{
    const auto *p = reinterpret_cast<const unsigned char *>(chunk.constData());
    qsizetype n = chunk.size();
    if (n == 0)
        return;
    if (m_haveOddByte) {
        addSample(qint16(quint16(m_oddByte) | quint16(quint16(p[0]) << 8)));
        m_haveOddByte = false;
        ++p;
        --n;
    }
    for (; n >= 2; p += 2, n -= 2)
        addSample(qint16(quint16(p[0]) | quint16(quint16(p[1]) << 8)));
    if (n == 1) {
        m_haveOddByte = true;
        m_oddByte = p[0];
    }
}

QList<float> PeakAccumulator::finish()
{
    if (m_count > 0)
        m_peaks.append(m_peak);
    m_peak = 0.0f;
    m_count = 0;
    m_haveOddByte = false;
    return std::exchange(m_peaks, {});
}

AudioPeaks::AudioPeaks(QObject *parent)
    : QObject(parent)
    , m_ffmpeg(AppPaths::ffmpegPath())
    , m_ffprobe(AppPaths::ffprobePath())
{
}

AudioPeaks::~AudioPeaks()
{
    cancelInFlight();
}

void AudioPeaks::setToolPaths(const QString &ffmpeg, const QString &ffprobe)
{
    m_ffmpeg = ffmpeg;
    m_ffprobe = ffprobe;
}

void AudioPeaks::cancelInFlight()
{
    for (const CancelFlag &flag : m_inFlight)
        flag->store(true);
    m_inFlight.clear();
}

void AudioPeaks::start(const QString &videoPath, const QString &micPath, const QString &cacheDir)
{
    if (videoPath.isEmpty())
        return;
    cancelInFlight();
    ++m_generation;
    Job job;
    job.videoPath = videoPath;
    job.micPath = micPath;
    job.cacheDir = cacheDir;
    job.generation = m_generation;
    job.ffmpeg = m_ffmpeg;
    job.ffprobe = m_ffprobe;
    job.cancelled = std::make_shared<std::atomic<bool>>(false);
    m_inFlight.push_back(job.cancelled);

    auto *watcher = new QFutureWatcher<Result>(this);
    const int generation = m_generation;
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        const QFuture<Result> future = watcher->future();
        watcher->deleteLater();
        if (future.resultCount() > 0)
            finishJob(generation, future.result());
    });
    watcher->setFuture(handoff::runJob([job] { return computeJob(job); }));
}

void AudioPeaks::cancel()
{
    ++m_generation;
    cancelInFlight();
}

void AudioPeaks::finishJob(int generation, const Result &result)
{
    if (generation != m_generation || result.generation != m_generation)
        return;
    m_inFlight.clear();
    emit ready(result.systemPeaks, result.micPeaks, result.sourcePath);
}

AudioPeaks::Result AudioPeaks::computeJob(const Job &job)
{
    Result result;
    result.sourcePath = job.videoPath;
    result.generation = job.generation;
    const int streams = isRegularFile(job.videoPath) ? countAudioStreams(job, job.videoPath) : 0;
    if (streams >= 1)
        result.systemPeaks = decodePeaks(job, job.videoPath, 0, QStringLiteral("sys"));
    if (streams >= 2)
        result.micPeaks = decodePeaks(job, job.videoPath, 1, QStringLiteral("mic"));
    else if (!job.micPath.isEmpty() && QFileInfo::exists(job.micPath))
        result.micPeaks = decodePeaks(job, job.micPath, 0, QStringLiteral("micfile"));
    return result;
}

int AudioPeaks::countAudioStreams(const Job &job, const QString &path)
{
    if (job.cancelled && job.cancelled->load())
        return 0;
    recording::ToolOptions options;
    options.finishMs = kProbeMs;
    options.capture = recording::ToolCapture::StandardOutput;
    options.cancel = job.cancelled.get();
    const recording::ToolResult run = recording::runTool(
        job.ffprobe,
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"), QStringLiteral("a"),
         QStringLiteral("-show_entries"), QStringLiteral("stream=index"), QStringLiteral("-of"),
         QStringLiteral("csv=p=0"), toolFileArgument(path)},
        options);
    if (!run.started || run.timedOut || run.cancelled || run.exitCode != 0)
        return 0;
    int count = 0;
    for (const QByteArray &line : run.output.split('\n')) {
        bool ok = false;
        line.trimmed().toInt(&ok);
        if (ok)
            ++count;
    }
    return count;
}

QString AudioPeaks::cachePath(const QString &cacheDir, const QString &tag, const QFileInfo &source)
{
    const QString key = QStringLiteral("%1_%2_%3_%4")
                            .arg(tag)
                            .arg(100)
                            .arg(source.lastModified().toSecsSinceEpoch())
                            .arg(source.size());
    return cacheDir + QStringLiteral("/peaks_") + key + QStringLiteral(".f32");
}

QList<float> AudioPeaks::decodePeaks(const Job &job, const QString &sourcePath, int streamIndex, const QString &tag)
{
    // Only a regular file is decoded: a FIFO or device copied into a session
    // folder counts as missing.
    if (!isRegularFile(sourcePath))
        return {};
    const QFileInfo source(sourcePath);
    const QString path = cachePath(job.cacheDir, tag, source);
    if (std::optional<QList<float>> cached = readCache(path))
        return *cached;
    if (job.cancelled && job.cancelled->load())
        return {};

    // The samples come through a pipe and are folded as they arrive: no
    // file in a shared temporary folder, nothing held whole in memory.
    PeakAccumulator peaks;
    recording::ToolOptions options;
    options.finishMs = kDecodeMs;
    options.outputLimit = 4096;
    options.sinkChunk = 262144;
    options.standardOutputSink = [&peaks](const QByteArray &chunk) { peaks.add(chunk); };
    options.cancel = job.cancelled.get();
    const recording::ToolResult run = recording::runTool(
        job.ffmpeg,
        {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
         QStringLiteral("-nostdin"), QStringLiteral("-i"), toolFileArgument(sourcePath), QStringLiteral("-map"),
         QStringLiteral("0:a:%1").arg(streamIndex), QStringLiteral("-vn"), QStringLiteral("-ac"), QStringLiteral("1"),
         QStringLiteral("-ar"), QStringLiteral("8000"), QStringLiteral("-f"), QStringLiteral("s16le"),
         QStringLiteral("pipe:1")},
        options);
    if (run.cancelled)
        return {}; // nobody wants it; and a cut-off decode must not be cached
    if (!run.started || run.timedOut || run.exitCode != 0) {
        qCWarning(lcPeaks).noquote() << "ffmpeg decode failed for" << sourcePath << "stream" << streamIndex
                                     << (run.timedOut ? "(timed out)" : "") << "exit" << run.exitCode
                                     << QString::fromUtf8(run.output.left(300));
        return {};
    }
    QList<float> values = peaks.finish();
    if (!(job.cancelled && job.cancelled->load()))
        writeCache(job.cacheDir, path, values);
    qCInfo(lcPeaks) << "decoded" << QFileInfo(path).completeBaseName().mid(6) << values.size() << "buckets";
    return values;
}

} // namespace velmarinth::media
