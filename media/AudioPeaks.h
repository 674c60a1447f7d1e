#pragma once
// The waveform under the editor timeline's video rows: one peak per 10 ms of
// a recording's system sound and of its microphone, decoded by an ffmpeg
// child on a pool thread and cached per source file in the session's editor
// cache, so that a session opened again draws its waveforms without decoding.
//
// Threads: the object lives on the GUI thread; start(), cancel() and the
// `ready` signal belong to it. computeJob() and the static helpers run on a
// pool thread and touch only their Job, the files named in it and their
// ffmpeg/ffprobe children. A job's cancel flag is shared between the two: the
// GUI thread sets it, the job reads it.

#include <QByteArray>
#include <QFileInfo>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

namespace velmarinth::media {

// Folds mono signed 16-bit little-endian samples, fed in chunks of any size
// (a sample may straddle two chunks), into one peak per 80 samples (10 ms at
// 8 kHz): the largest |sample| / 32768, so -32768 gives exactly 1.0. A last,
// shorter group counts when it holds at least one sample.
class PeakAccumulator {
public:
    static constexpr int kSamplesPerPeak = 80;
    void add(const QByteArray &chunk);
    QList<float> finish();

private:
    QList<float> m_peaks;
    float m_peak = 0.0f;
    int m_count = 0;
    bool m_haveOddByte = false;
    unsigned char m_oddByte = 0;
    void addSample(qint16 sample);
};

class AudioPeaks : public QObject {
    Q_OBJECT
public:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;

    struct Job {
        QString videoPath;
        QString micPath; // may be empty
        QString cacheDir;
        int generation = 0;
        QString ffmpeg;  // the tools to run
        QString ffprobe;
        CancelFlag cancelled; // set once the job's result would be dropped
    };
    struct Result {
        QList<float> systemPeaks;
        QList<float> micPeaks;
        QString sourcePath;
        int generation = 0;
    };

    explicit AudioPeaks(QObject *parent = nullptr);
    // Stops the children of jobs still in flight; they deliver nothing.
    ~AudioPeaks() override;

    // Does nothing for an empty videoPath. Otherwise makes every earlier job
    // stale (its children are ended, it writes no cache) and starts a new one.
    void start(const QString &videoPath, const QString &micPath, const QString &cacheDir);
    // Makes every job in flight stale and ends its children.
    void cancel();
    int generation() const { return m_generation; }

    // The tools to run; AppPaths' by default. Tests put a counting wrapper here.
    void setToolPaths(const QString &ffmpeg, const QString &ffprobe);

    static Result computeJob(const Job &job);
    static int countAudioStreams(const Job &job, const QString &path);
    static QList<float> decodePeaks(const Job &job, const QString &sourcePath, int streamIndex, const QString &tag);
    // "peaks_<tag>_100_<mtime s>_<size>.f32" of `source` in `cacheDir`.
    static QString cachePath(const QString &cacheDir, const QString &tag, const QFileInfo &source);

    // A cache larger than this (about 46 hours of peaks) is not a cache of ours.
    static constexpr qint64 kMaxCacheBytes = qint64(64) * 1024 * 1024;
    // A cache file's values (little-endian floats; a remainder of fewer than
    // four bytes is ignored), or nothing when it is missing, a link, not a
    // regular file, too big or holds a value no decode could have made (not
    // finite, outside [0, 1]): then the source is decoded again.
    static std::optional<QList<float>> readCache(const QString &path);
    // Written whole or not at all: a full disk keeps whatever was there. Not
    // written when the session folder (the cache folder's parent) is gone or
    // a link stands at `path` (never written through).
    static void writeCache(const QString &cacheDir, const QString &path, const QList<float> &values);

signals:
    void ready(QList<float> sys, QList<float> mic, QString videoPath);

private:
    void finishJob(int generation, const Result &result);
    void cancelInFlight();

    int m_generation = 0;
    QString m_ffmpeg;
    QString m_ffprobe;
    std::vector<CancelFlag> m_inFlight; // GUI thread
};

// Shared by the waveform and the thumbnail jobs: a path ffmpeg and ffprobe
// read as a plain file whatever its name ("file:" plus the absolute path), and
// whether `path` is a regular file (a FIFO or device in a copied session
// would block or feed a child forever).
QString toolFileArgument(const QString &path);
bool isRegularFile(const QString &path);

} // namespace velmarinth::media
