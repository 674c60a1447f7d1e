// The editor's media caches in a take's ".editor-cache" folder, from any
// bytes: a waveform's peaks file, the peak folding that makes one, and a
// thumbnail strip folder (its "done" marker and JPEG frames).
//
// Invariants, peaks: a cache is taken exactly when its values (a remainder
// of fewer than four bytes ignored) all lie within [0, 1] and gives those; the waveform job gives
// the cached values or (rejected, its ffmpeg absent) nothing; a cache
// written and read back is the same, bit for bit. Folding samples gives
// one peak per 80 samples within [0, 1], however the samples are cut into
// chunks. Thumbnails: a strip read from a cache has at most the frame bound,
// every frame the strip's height and a bounded width, decoded from headers
// checked first; a folder that is not such a strip is made again (here:
// nothing, with no ffmpeg) and its marker is gone; a strip folder that is a
// link is never read, and nothing outside the take changes. A link under
// a peaks cache's name is neither read nor written through.
//
// Input, first byte: bit 0 thumbnails (else peaks); bit 1 writes the
// marker; bit 2 makes the strip folder a link to a strip outside.

#include "fuzz/support/FuzzSupport.h"
#include "media/AudioPeaks.h"
#include "media/ThumbnailStrip.h"

#include <QBuffer>
#include <QImage>

#include <cmath>
#include <cstring>

using namespace velmarinth;
using namespace velmarinth::media;

namespace {

QString g_session;
QString g_cache;
QString g_source;
QString g_outside;
const QString kNoTool = QStringLiteral("/nonexistent/velmarinth-fuzz-ffmpeg");

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile::remove(path);
    QFile file(path);
    FUZZ_CHECK(file.open(QIODevice::WriteOnly));
    FUZZ_CHECK(file.write(bytes) == bytes.size());
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray jpeg(int width, int height, uint8_t shade)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(shade, 255 - shade, 128));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    FUZZ_CHECK(image.save(&buffer, "JPEG", 80));
    return bytes;
}

void checkPeaks(fuzz::Reader &in)
{
    const QByteArray cache = in.record();
    const QString path = AudioPeaks::cachePath(g_cache, QStringLiteral("sys"), QFileInfo(g_source));
    writeFile(path, cache);

    // What a reader must take: the whole values (a remainder is ignored),
    // each finite and within [0, 1].
    bool valid = true;
    QList<float> expected;
    for (qsizetype i = 0; valid && i + 4 <= cache.size(); i += 4) {
        float v;
        std::memcpy(&v, cache.constData() + i, 4); // the host is little-endian, as the file
        valid = std::isfinite(v) && v >= 0.0f && v <= 1.0f;
        expected.append(v);
    }
    const std::optional<QList<float>> read = AudioPeaks::readCache(path);
    FUZZ_CHECK(read.has_value() == valid);
    if (read)
        FUZZ_CHECK(*read == expected);

    AudioPeaks::Job job;
    job.videoPath = g_source;
    job.cacheDir = g_cache;
    job.ffmpeg = kNoTool;
    job.ffprobe = kNoTool;
    const QList<float> decoded = AudioPeaks::decodePeaks(job, g_source, 0, QStringLiteral("sys"));
    FUZZ_CHECK(decoded == (valid ? expected : QList<float>()));
    FUZZ_CHECK(fileBytes(path) == cache); // a rejected cache is not rewritten without a decode

    if (read) {
        const QString copy = g_cache + QStringLiteral("/copy.f32");
        AudioPeaks::writeCache(g_cache, copy, *read);
        FUZZ_CHECK(fileBytes(copy) == cache.left(cache.size() / 4 * 4));
        FUZZ_CHECK(AudioPeaks::readCache(copy) == read);
        QFile::remove(copy);
    }
    QFile::remove(path);

    // A link under the cache's name, to a file outside holding the same
    // bytes: never read, never written through.
    const QString victim = g_outside + QStringLiteral("/victim.f32");
    writeFile(victim, cache);
    FUZZ_CHECK(QFile::link(victim, path));
    FUZZ_CHECK(!AudioPeaks::readCache(path));
    FUZZ_CHECK(AudioPeaks::decodePeaks(job, g_source, 0, QStringLiteral("sys")).isEmpty());
    AudioPeaks::writeCache(g_cache, path, {0.5f, 0.25f});
    FUZZ_CHECK(fileBytes(victim) == cache);
    FUZZ_CHECK(QFileInfo(path).isSymLink());
    QFile::remove(path);

    // Folding: one pass against the same samples in the chunks the input
    // asks for.
    const uint8_t cut = in.u8();
    const QByteArray pcm = in.rest();
    PeakAccumulator whole;
    whole.add(pcm);
    const QList<float> peaks = whole.finish();
    const qsizetype samples = pcm.size() / 2;
    FUZZ_CHECK(peaks.size() == (samples + PeakAccumulator::kSamplesPerPeak - 1) / PeakAccumulator::kSamplesPerPeak);
    for (float v : peaks)
        FUZZ_CHECK(std::isfinite(v) && v >= 0.0f && v <= 1.0f);
    PeakAccumulator pieces;
    const qsizetype step = 1 + cut % 7;
    for (qsizetype at = 0; at < pcm.size(); at += step)
        pieces.add(pcm.mid(at, step));
    FUZZ_CHECK(pieces.finish() == peaks);
}

void checkThumbnails(uint8_t flags, fuzz::Reader &in)
{
    const int height = 1 + in.u8() % 48;
    ThumbnailStrip::Job job;
    job.sourcePath = g_source;
    job.cacheDir = g_cache;
    job.intervalSec = 1.0;
    job.height = height;
    job.ffmpeg = kNoTool;
    const QString thumbs = g_cache + QStringLiteral("/thumbs");
    const QString folder = thumbs + QLatin1Char('/') + ThumbnailStrip::folderName(1.0, height, QFileInfo(g_source));
    QDir(folder).removeRecursively();
    QFile::remove(folder);
    QDir().mkpath(thumbs);

    const bool linked = flags & 4;
    const QString target = linked ? g_outside + QStringLiteral("/strip") : folder;
    if (linked) {
        FUZZ_CHECK(QFile::link(target, folder));
    } else {
        QDir().mkpath(folder);
    }
    const auto outsideBefore = fuzz::folderSnapshot(g_outside);

    if (!linked) {
        if (flags & 2)
            writeFile(folder + QStringLiteral("/done"), "ok");
        const int count = in.u8() % 6;
        for (int i = 0; i < count; ++i) {
            QByteArray bytes = in.record();
            // A short record stands for a real picture of a chosen shape:
            // the strip's own, or another.
            if (bytes.size() < 3) {
                const uint8_t w = bytes.size() > 0 ? uint8_t(bytes.at(0)) : 1;
                const uint8_t h = bytes.size() > 1 ? uint8_t(bytes.at(1)) : 0;
                const int width = 1 + w % (height * ThumbnailStrip::kMaxFrameAspect + 4);
                const int tall = h & 1 ? height + 1 + h % 5 : height;
                bytes = jpeg(width, tall, uint8_t(i * 40));
            }
            writeFile(folder + QStringLiteral("/%1.jpg").arg(i, 5, 10, QLatin1Char('0')), bytes);
        }
    }

    const ThumbnailStrip::Result result = ThumbnailStrip::buildStrip(job);
    FUZZ_CHECK(result.frames.size() <= ThumbnailStrip::kMaxFrames);
    for (const QImage &frame : result.frames) {
        FUZZ_CHECK(frame.format() == QImage::Format_RGB32);
        FUZZ_CHECK(frame.height() == height);
        FUZZ_CHECK(frame.width() >= 1 && frame.width() <= height * ThumbnailStrip::kMaxFrameAspect);
    }
    if (linked) {
        FUZZ_CHECK(result.frames.isEmpty());
        FUZZ_CHECK(QFileInfo(folder).isSymLink());
    } else if (!(flags & 2)) {
        FUZZ_CHECK(result.frames.isEmpty()); // no marker: not a cache, and no ffmpeg to make one
    } else if (result.frames.isEmpty() && QFileInfo::exists(folder + QStringLiteral("/done"))) {
        // Kept as a strip: then its pictures were all the strip's shape and
        // none decoded.
        for (const QString &name : QDir(folder).entryList({QStringLiteral("*.jpg")}, QDir::Files))
            FUZZ_CHECK(QImage(folder + QLatin1Char('/') + name).isNull()
                       || QImage(folder + QLatin1Char('/') + name).height() == height);
    }
    FUZZ_CHECK(fuzz::folderUnchanged(g_outside, outsideBefore));
    QFile::remove(folder);
    QDir(folder).removeRecursively();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setUpProcess(true);
    static QTemporaryDir root(QDir::tempPath() + QStringLiteral("/velmarinth-fuzz-cache-XXXXXX"));
    g_session = root.filePath(QStringLiteral("take"));
    g_cache = g_session + QStringLiteral("/.editor-cache");
    g_source = g_session + QStringLiteral("/recording.mp4");
    g_outside = root.filePath(QStringLiteral("outside"));
    QDir().mkpath(g_cache);
    QDir().mkpath(g_outside + QStringLiteral("/strip"));
    writeFile(g_source, QByteArray(1000, 'v'));
    // A complete strip outside the take, which a link must not lead to.
    writeFile(g_outside + QStringLiteral("/strip/done"), "ok");
    for (int height = 1; height <= 48; ++height)
        writeFile(g_outside + QStringLiteral("/strip/%1.jpg").arg(height, 5, 10, QLatin1Char('0')),
                  jpeg(height, height, 200));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    const uint8_t flags = in.u8();
    if (flags & 1)
        checkThumbnails(flags, in);
    else
        checkPeaks(in);
    return 0;
}
