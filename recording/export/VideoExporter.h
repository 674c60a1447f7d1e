#pragma once
// The ffmpeg-command exporter: one recording plus an EditSpec becomes an
// edited MP4, or a video (or a time range of it) becomes a looping GIF, by
// one ffmpeg process on an ExportWorker. Progress, the finished file or one
// readable error arrive through the signals.
//
// Each export ends in exactly one of exportComplete or exportError, except a
// cancelled one, which ends silently: callers that cancel report it
// themselves. Refusals (an export already running, a missing input, a bad
// range) arrive at once through exportError and start nothing.
//
// The target is written only on success (see ExportWorker); card texts go
// through files in a private folder of the export (see DrawtextFiles).
//
// Threads: made and used on the GUI thread; every member is called there,
// and the signals are emitted there. The start blocks it for the probes
// (up to Timings::mediaProbeMs, and the first start after construction or
// setFfmpegPath up to Timings::drawtextProbeMs). The mutex guards m_worker
// (isRunning may be asked from another thread).

#include "recording/edit/EditRecords.h"
#include "recording/export/ExportFilters.h"
#include "recording/export/ExportWorker.h"
#include "recording/export/MediaProbe.h"

#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>

namespace velmarinth::recording {

struct GifExportOptions {
    double startSec = 0.0; // 0 or below: the beginning
    double endSec = -1.0;  // 0 or below: the end of the input
    int width = 720;       // before clamping (16 or more, even); the height keeps the aspect
    int fps = 15;          // before clamping to 1..50
    QString outputPath;
};

class VideoExporter : public QObject {
    Q_OBJECT
public:
    struct Timings {
        int mediaProbeMs = 10000;
        int drawtextProbeMs = 2000;
        ExportWorker::Timings worker;
    };

    // The default ffmpeg is probed for drawtext when that is first needed:
    // a program makes its exporters at start and may never export.
    explicit VideoExporter(QObject *parent = nullptr);
    // Cancels a running export (silently) and waits for its worker.
    ~VideoExporter() override;

    // Empty: ignored. Otherwise ffprobe is taken from the same folder and
    // drawtext is probed again when next needed.
    void setFfmpegPath(const QString &path);
    void setTimings(const Timings &timings);

    QString ffmpegPath() const { return m_ffmpegPath; }
    QString ffprobePath() const { return m_ffprobePath; }
    // Probes first when the current ffmpeg has not been probed yet (blocks
    // up to Timings::drawtextProbeMs).
    bool drawtextAvailable();

    void startExport(const QString &inputPath, const EditSpec &spec);
    void startGifExport(const QString &inputPath, const GifExportOptions &options);
    // Stops a running export without a result signal; nothing when idle.
    void cancel();
    bool isRunning() const;

    // ffprobe of a file; the default record when it cannot be learned.
    MediaProbe probeMedia(const QString &path) const;
    // Updates drawtextAvailable from `ffmpeg -filters`; unchanged when that
    // does not run.
    void probeDrawtext();

    // The edited-MP4 command: the program, then its arguments. Pure: card
    // texts are only registered with `texts`, to be written before the run.
    static QStringList buildExportCommand(const QString &ffmpegPath, const QString &inputPath,
                                          const QString &outputPath, const EditSpec &spec, const MediaProbe &probe,
                                          bool drawtextAvailable, DrawtextFiles &texts);
    // The GIF command for options.outputPath.
    QStringList buildGifCommand(const QString &inputPath, const GifExportOptions &options) const;
    static QString titleFontName();

signals:
    void exportProgress(int percent);
    void exportComplete(const QString &outputPath);
    void exportError(const QString &message);

private slots:
    void onWorkerCompleted(const QString &outputPath);
    void onWorkerFailed(const QString &message);

private:
    bool busy() const;
    // Starts `worker` (already set up) as the current one.
    void launch(ExportWorker *worker);
    void onWorkerFinished(ExportWorker *worker);
    // Forgets `worker` as the current one.
    void release(QObject *worker);

    QString m_ffmpegPath = QStringLiteral("ffmpeg");
    QString m_ffprobePath = QStringLiteral("ffprobe");
    bool m_drawtextAvailable = true;
    bool m_drawtextProbePending = true; // the current ffmpeg has not been asked yet
    ExportWorker *m_worker = nullptr; // a Qt child; null when idle
    mutable QMutex m_mutex;           // guards m_worker
    Timings m_timings;
};

} // namespace velmarinth::recording
