// Runs one job of the capture-and-review side on a session folder, for the
// fault drills: the drill kills it (SIGKILL) at the point it reports, or lets
// it run into a full disk and reads what it reports.
//
// Usage: drill_runner <job> <sessions folder> <earlier session folder>
//   job: mirror, desktop, composite, mp4, recap, project, tool, ffmpeg-run,
//        or one of the review side's (drill_review_jobs.cpp)
// DRILL_DISK_RESERVE (bytes) sets the free space a take must leave.
// DRILL_EXPORT_FOLDER makes the edited MP4 export write there instead
// (a folder the user picked outside the sessions folder).
//
// Output lines (stdout):
//   "ready"            the job is writing: the killing point
//   "interrupted <t>"  a take stopped itself (the text the user sees)
//   "ok <path>"        the job reported success
//   "failed <t>"       the job reported failure (the text the user sees)
// The exit code is 0 after "ok", 1 after "failed", 2 on bad usage.
//
// The takes run until killed or interrupted, for at most 90 s, then stop
// (a busy machine's encoder may take that long to fill a small disk).
// Exports write over "<earlier>/recording_edited.mp4" (or the recap deck
// "<earlier>/recap.pptx"); the project job saves "<earlier>/project.json"
// over and over, alternating the two projects drillProject(0) and (1).
// The tool job runs an outside tool the way jobs do (runTool, on a thread
// of its own) that appends a line to "<earlier>/tool.log" ten times a
// second until it is ended; the ffmpeg-run job runs the same tool under the
// supervised ffmpeg run (superviseFfmpegProcess).

#include "app/shell/Application.h"
#include "foundation/FfmpegProcess.h"
#include "foundation/ToolRunner.h"
#include "media/FrameCapture.h"
#include "recording/capture/SessionRecorder.h"
#include "recording/capture/WgcDesktopCaptureSource.h"
#include "recording/dx/Mp4Box.h"
#include "recording/edit/EditRecords.h"
#include "recording/edit/ProjectFile.h"
#include "recording/export/RecapDeck.h"
#include "recording/export/SmartCompositeExporter.h"
#include "recording/export/VideoExporter.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/hardening/DrillProject.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <memory>
#include <thread>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

constexpr int kTakeLimitMs = 90000;

void say(const char *what, const QString &text = QString())
{
    if (text.isEmpty())
        std::printf("%s\n", what);
    else
        std::printf("%s %s\n", what, qPrintable(QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '))));
    std::fflush(stdout);
}

// The free bytes a take must leave on its disk: DRILL_DISK_RESERVE, else
// the product's (-1).
qint64 diskReserve()
{
    bool ok = false;
    const qint64 bytes = qEnvironmentVariable("DRILL_DISK_RESERVE").toLongLong(&ok);
    return ok ? bytes : -1;
}

int finish(bool ok, const QString &text)
{
    say(ok ? "ok" : "failed", text);
    return ok ? 0 : 1;
}

// "ready" once a partial file of the export has bytes in `folder`.
void reportReadyWhenWriting(const QString &folder, QObject *owner)
{
    auto *timer = new QTimer(owner);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, folder] {
        const QFileInfoList files =
            QDir(folder).entryInfoList({QStringLiteral(".*.part*")}, QDir::Files | QDir::Hidden);
        for (const QFileInfo &file : files) {
            if (file.size() > 0) {
                say("ready");
                timer->stop();
                return;
            }
        }
    });
    timer->start(10);
}

// Whether the fragmented MP4 at `path` holds a movie fragment ("moof")
// followed by the whole of its media data ("mdat").
bool holdsWholeFragment(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 size = file.size();
    bool afterMoof = false;
    for (qint64 at = 0;;) {
        const std::optional<recording::dx::Mp4Box> box = recording::dx::readMp4Box(file, at, size);
        if (!box || box->end > size)
            return false; // still being written
        if (box->type == "mdat" && afterMoof)
            return true;
        afterMoof = box->type == "moof";
        at = box->end;
    }
}

// "ready" once the take's video file (`videoFile()`, empty while unknown)
// holds a whole fragment: a busy encoder can be seconds behind the take's
// clock, and a take killed before its first fragment has no picture to
// recover.
void reportReadyAtFirstFragment(QObject *owner, std::function<QString()> videoFile)
{
    auto *timer = new QTimer(owner);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, videoFile = std::move(videoFile)] {
        const QString path = videoFile();
        if (!path.isEmpty() && holdsWholeFragment(path)) {
            say("ready");
            timer->stop();
        }
    });
    timer->start(50);
}

EditSpec compositeSpec(const QString &earlier, const QString &output)
{
    EditSpec spec;
    spec.smartComposite = true;
    spec.sessionDir = earlier;
    spec.outputPath = output;
    SmartProject &p = spec.project;
    p.geometry.videoW = 640;
    p.geometry.videoH = 360;
    p.duration = 2.0;
    p.background.enabled = true;
    p.background.style = QStringLiteral("solid");
    p.background.color = QStringLiteral("#336699");
    p.background.padding = 0.1;
    return spec;
}

int runMirrorTake(QGuiApplication &app, const QString &root)
{
    media::FrameCapture frames;
    SessionRecorder recorder(root);
    recorder.setFrameCapture(&frames);
    if (diskReserve() >= 0)
        recorder.setDiskReserveBytes(diskReserve());
    bool interrupted = false;
    QObject::connect(&recorder, &SessionRecorder::recordingInterrupted, &app, [&](const QString &message) {
        interrupted = true;
        say("interrupted", message);
    });
    reportReadyAtFirstFragment(&app, [&recorder] {
        return recorder.sessionDir().isEmpty()
            ? QString()
            : QDir(recorder.sessionDir()).filePath(QStringLiteral("_video_only.mp4"));
    });
    test::capture::TakeDriver::Script script;
    script.whiteAtMs = 1000;
    script.noise = true; // fills a small disk quickly
    test::capture::TakeDriver driver(recorder, frames, script);
    if (recorder.startRecording().isEmpty())
        return finish(false, QStringLiteral("the take did not start"));
    driver.start();
    QTimer::singleShot(kTakeLimitMs, &app, &QCoreApplication::quit);
    QObject::connect(&recorder, &SessionRecorder::recordingInterrupted, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    app.exec();
    const QString recording = recorder.isRecording() ? recorder.stopRecording(true) : QString();
    // An interrupted take finishes on the pool: wait for it.
    while (recorder.isFinishing())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    const QString path = QDir(recorder.sessionDir()).filePath(QStringLiteral("recording.mp4"));
    if (interrupted)
        return 1;
    return finish(!recording.isEmpty() && QFileInfo(path).size() > 0, recording.isEmpty() ? QStringLiteral("no recording") : recording);
}

int runDesktopTake(QGuiApplication &app, const QString &root)
{
    WgcDesktopCaptureSource source;
    source.setCaptureMode(CaptureMode::Region);
    source.setRegion(QRect(0, 0, 640, 360));
    source.setSessionsDir(root);
    source.setCaptureSystemAudio(false);
    source.setInputCapture(false);
    if (diskReserve() >= 0)
        source.setDiskReserveBytes(diskReserve());
    bool interrupted = false;
    source.setInterruptionCallback([&](const QString &reason) {
        interrupted = true;
        say("interrupted", reason);
        QCoreApplication::quit();
    });
    if (!source.start())
        return finish(false, source.startFailure().isEmpty() ? QStringLiteral("the take did not start")
                                                             : source.startFailure());
    reportReadyAtFirstFragment(&app, [&source] { return source.outputPath(); });
    QTimer::singleShot(kTakeLimitMs, &app, &QCoreApplication::quit);
    app.exec();
    if (source.isRunning())
        source.stop();
    source.waitForFinalize();
    if (interrupted)
        return 1;
    const QString output = source.outputPath();
    return finish(!output.isEmpty() && QFileInfo(output).size() > 0, output);
}

int runCompositeExport(QGuiApplication &app, const QString &earlier)
{
    const QString output = QDir(earlier).filePath(QStringLiteral("recording_edited.mp4"));
    SmartCompositeExporter exporter;
    // Live mirroring paces the export: the drill has time to land mid-job.
    exporter.setMirroringActive(true);
    int result = 1;
    QObject::connect(&exporter, &SmartCompositeExporter::completed, &app, [&](const QString &path) {
        result = finish(true, path);
        QCoreApplication::quit();
    });
    QObject::connect(&exporter, &SmartCompositeExporter::failed, &app, [&](const QString &reason) {
        result = finish(false, reason);
        QCoreApplication::quit();
    });
    reportReadyWhenWriting(earlier, &app);
    exporter.startExport(QDir(earlier).filePath(QStringLiteral("recording.mp4")), compositeSpec(earlier, output));
    app.exec();
    return result;
}

int runMp4Export(QGuiApplication &app, const QString &earlier)
{
    VideoExporter exporter;
    // DRILL_PACED_FFMPEG: the real ffmpeg, reading its input at a fifth of
    // its speed, so that it is still at work long after the program died
    // (were it left running).
    QTemporaryDir paced;
    if (qEnvironmentVariableIsSet("DRILL_PACED_FFMPEG")) {
        const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
        QFile script(paced.filePath(QStringLiteral("ffmpeg")));
        if (ffmpeg.isEmpty() || !script.open(QIODevice::WriteOnly)
            || !QFile::link(QStandardPaths::findExecutable(QStringLiteral("ffprobe")),
                            paced.filePath(QStringLiteral("ffprobe"))))
            return finish(false, QStringLiteral("cannot set up the paced ffmpeg"));
        script.write("#!/bin/sh\nexec '" + QFile::encodeName(ffmpeg) + "' -readrate 0.2 \"$@\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        exporter.setFfmpegPath(script.fileName());
    }
    const QString folder = qEnvironmentVariableIsSet("DRILL_EXPORT_FOLDER")
        ? qEnvironmentVariable("DRILL_EXPORT_FOLDER")
        : earlier;
    EditSpec spec;
    spec.outputPath = QDir(folder).filePath(QStringLiteral("recording_edited.mp4"));
    spec.speed = 0.5f; // twice as long: more time to land mid-job
    spec.introTitle = QStringLiteral("Drill");
    int result = 1;
    QObject::connect(&exporter, &VideoExporter::exportComplete, &app, [&](const QString &path) {
        result = finish(true, path);
        QCoreApplication::quit();
    });
    QObject::connect(&exporter, &VideoExporter::exportError, &app, [&](const QString &message) {
        result = finish(false, message);
        QCoreApplication::quit();
    });
    reportReadyWhenWriting(folder, &app);
    exporter.startExport(QDir(earlier).filePath(QStringLiteral("recording.mp4")), spec);
    if (exporter.isRunning())
        app.exec();
    return result;
}

int runRecapExport(const QString &earlier)
{
    // Pictures of noise compress badly: writing the deck takes a while and
    // needs room.
    RecapDeck deck;
    deck.summary = QStringLiteral("Drill recap");
    QRandomGenerator random(45);
    for (int i = 0; i < 12; ++i) {
        QImage image(1280, 720, QImage::Format_RGB32);
        for (int y = 0; y < image.height(); ++y) {
            auto *line = reinterpret_cast<quint32 *>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x)
                line[x] = random.generate() | 0xFF000000u;
        }
        RecapDeckSlide slide;
        slide.image = image;
        slide.title = QStringLiteral("Snapshot %1").arg(i + 1);
        slide.notes = QStringLiteral("Line one\nLine two");
        deck.slides << slide;
    }
    const QString path = QDir(earlier).filePath(QStringLiteral("recap.pptx"));
    // The deck is written on this thread: a watcher thread reports the
    // partial file.
    std::atomic<bool> done {false};
    std::thread watcher([&done, earlier] {
        while (!done.load()) {
            const QFileInfoList files =
                QDir(earlier).entryInfoList({QStringLiteral(".*.part*")}, QDir::Files | QDir::Hidden);
            for (const QFileInfo &file : files) {
                if (file.size() > 0) {
                    say("ready");
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    QString error;
    const bool ok = writeRecapDeck(path, deck, &error);
    done = true;
    watcher.join();
    const int result = finish(ok, ok ? path : error);
    return result;
}

int runProjectSave(const QString &earlier, bool once)
{
    QString error;
    if (once) {
        const bool ok = saveProject(earlier, test::drillProject(1), &error);
        return finish(ok, ok ? QDir(earlier).filePath(QStringLiteral("project.json")) : error);
    }
    for (int n = 0;; ++n) {
        if (!saveProject(earlier, test::drillProject(n % 2 ? 0 : 1), &error))
            return finish(false, error);
        if (n == 20)
            say("ready");
    }
}

int runToolJob(QGuiApplication &app, const QString &earlier, bool supervised)
{
    const QString log = QDir(earlier).filePath(QStringLiteral("tool.log"));
    std::thread tool([log, supervised] {
        const QString shell = QStringLiteral("/bin/sh");
        const QStringList args {QStringLiteral("-c"),
                                QStringLiteral("while :; do echo busy >> \"$0\"; sleep 0.1; done"), log};
        if (supervised) {
            FfmpegRunTimings timings;
            timings.overallMs = 30000;
            superviseFfmpegProcess(shell, args, log, timings);
        } else {
            ToolOptions options;
            options.finishMs = 30000;
            recording::runTool(shell, args, options);
        }
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    });
    // Writing once the log has a line.
    auto *timer = new QTimer(&app);
    QObject::connect(timer, &QTimer::timeout, &app, [timer, log] {
        if (QFileInfo(log).size() > 0) {
            say("ready");
            timer->stop();
        }
    });
    timer->start(20);
    app.exec();
    tool.join();
    return finish(true, log);
}

} // namespace

int runReviewJob(QApplication &app, const QString &job, const QString &root, const QString &earlier, bool once);

int main(int argc, char *argv[])
{
    // Widgets: the review side's jobs drive its views (offscreen).
    QApplication app(argc, argv);
    // The program's own data folder: where its records of work in progress
    // are kept.
    applyApplicationIdentity();
    if (argc < 4) {
        std::fprintf(stderr, "usage: drill_runner JOB SESSIONS_FOLDER EARLIER_SESSION [once]\n");
        return 2;
    }
    const QString job = QString::fromLocal8Bit(argv[1]);
    const QString root = QString::fromLocal8Bit(argv[2]);
    const QString earlier = QString::fromLocal8Bit(argv[3]);
    const bool once = argc > 4 && qstrcmp(argv[4], "once") == 0;
    if (job == QLatin1String("mirror"))
        return runMirrorTake(app, root);
    if (job == QLatin1String("desktop"))
        return runDesktopTake(app, root);
    if (job == QLatin1String("composite"))
        return runCompositeExport(app, earlier);
    if (job == QLatin1String("mp4"))
        return runMp4Export(app, earlier);
    if (job == QLatin1String("recap"))
        return runRecapExport(earlier);
    if (job == QLatin1String("project"))
        return runProjectSave(earlier, once);
    if (job == QLatin1String("tool") || job == QLatin1String("ffmpeg-run"))
        return runToolJob(app, earlier, job == QLatin1String("ffmpeg-run"));
    if (const int result = runReviewJob(app, job, root, earlier, once); result >= 0)
        return result;
    std::fprintf(stderr, "unknown job %s\n", argv[1]);
    return 2;
}
