#pragma once
// The row of small frames the editor timeline draws along its video row: one
// ffmpeg run extracts a frame every few seconds at the row's height into JPEG
// files in the session's editor cache, and a finished extraction is marked
// ("done" holding "ok") so that later requests for the same source, step and
// height only read the files.
//
// Each run extracts into a private sibling folder of its own and renames it
// into place once it made frames and holds its marker: two runs for the same
// folder never delete or half-read each other's files, and a folder under
// its final name is always complete.
//
// Threads: the object lives on the GUI thread; start(), cancel() and `ready`
// belong to it. buildStrip() runs on a pool thread with its Job, the cache
// folder and its ffmpeg child only; the cancel flag is shared as in
// AudioPeaks.

#include <QImage>
#include <QList>
#include <QObject>
#include <QString>

#include <atomic>
#include <memory>
#include <vector>

class QFileInfo;

namespace velmarinth::media {

class ThumbnailStrip : public QObject {
    Q_OBJECT
public:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;

    struct Job {
        QString sourcePath;
        QString cacheDir;
        double intervalSec = 1.0;
        int height = 36;
        int generation = 0;
        QString ffmpeg;
        CancelFlag cancelled;
    };
    struct Result {
        QList<QImage> frames; // in time order, Format_RGB32
        double intervalSec = 1.0;
        QString sourcePath;
        int generation = 0;
    };

    // A strip holds about 600 frames (see intervalFor); a folder with more
    // is not one of ours.
    static constexpr int kMaxFrames = 2000;
    // A frame is `height` tall and at most this many heights wide (the
    // extraction keeps the video's shape; no recording is wider than 8:1).
    static constexpr int kMaxFrameAspect = 8;

    explicit ThumbnailStrip(QObject *parent = nullptr);
    ~ThumbnailStrip() override;

    // Does nothing for an empty path, durationSec <= 0 or height < 1.
    // Earlier jobs become stale: their ffmpeg is ended and they complete no
    // cache folder.
    void start(const QString &sourcePath, const QString &cacheDir, double durationSec, double minIntervalSec,
               int height);
    void cancel();
    int generation() const { return m_generation; }
    void setToolPath(const QString &ffmpeg);

    // max(0.04, max(duration / 600, minInterval)): at most about 600 frames
    // and 25 per second.
    static double intervalFor(double durationSec, double minIntervalSec);
    // "s<step ms>_h<height>_<mtime s>_<size>", the step rounded half away
    // from zero.
    static QString folderName(double intervalSec, int height, const QFileInfo &source);
    // The image2 output pattern for `folder`: a '%' in the folder is doubled
    // so that ffmpeg reads it as itself.
    static QString outputPattern(const QString &folder);
    static Result buildStrip(const Job &job);

signals:
    void ready(QList<QImage> frames, double secPerThumb, QString videoPath);

private:
    void cancelInFlight();

    int m_generation = 0;
    QString m_ffmpeg;
    std::vector<CancelFlag> m_inFlight; // GUI thread
};

} // namespace velmarinth::media
