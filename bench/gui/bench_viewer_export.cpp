// The session viewer's exports, each figure beside its outside baseline:
//
// - the plain copy of an untouched take (exportVideo with no trim and no
//   size: a partial file beside the target, then a rename over it) against
//   `cp` of the same recording to the same folder, and `cp` followed by
//   `sync` of the copy (the viewer flushes its copy before the rename), all
//   with the recording in the page cache;
// - the two-stage GIF of an edited 1080p project (exportGifTo: the
//   composite exporter bakes the project into a private folder, then the
//   viewer's own exporter converts the bake at 480 px and 10 fps) against the
//   two ffmpeg commands a person would type for the same result: an H.264
//   encode of the take with the exporter's own x264 settings, then the GIF
//   command the viewer's exporter runs, taken from the exporter itself.
//
// The recordings are synthetic and made once by ffmpeg into the cache folder
// under the build tree: one of about 200 MB (1280 x 720, 30 fps, a high
// bitrate, 40 s) for the copy, and one 1920 x 1080, 30 fps take for the GIF,
// of VELMARINTH_BENCH_GIF_SECONDS seconds (60 unless set). The project has
// one zoom so the composite really redraws every frame.
//
// VELMARINTH_BENCH_CACHE overrides the cache folder.

#include "foundation/AppPaths.h"
#include "gui/SessionViewer.h"
#include "gui/ViewerDialogs.h"
#include "platform/filemanager/FileManager.h"
#include "recording/edit/ProjectFile.h"
#include "recording/export/SmartCompositeExporter.h"
#include "recording/export/VideoExporter.h"
#include "recording/render/ExportEncoderProbe.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

#include <unistd.h>

using namespace velmarinth;

namespace {

class FixedDialogs : public ViewerDialogs {
public:
    QString answer;
    QString saveFilePath(QWidget *, const QString &, const QString &, const QString &) override { return answer; }
    bool confirmDestructive(QWidget *, const QString &, const QString &, const QString &, const QString &) override
    {
        return false;
    }
};

class QuietFileManager : public FileManager {
public:
    bool showInFolder(const QString &) override { return true; }
};

// The controller's part of a viewer export: the composite exporter, its
// end handed back to the viewer.
class Controller : public QObject {
public:
    explicit Controller(SessionViewer *viewer)
    {
        connect(&m_composite, &recording::SmartCompositeExporter::completed, this,
                [viewer](const QString &path) { viewer->notifyExportFinished(true, path, true); });
        connect(&m_composite, &recording::SmartCompositeExporter::failed, this,
                [viewer](const QString &why) { viewer->notifyExportFinished(false, why, true); });
        viewer->connectExportProjectRequested(
            this, [this](const QString &input, const recording::EditSpec &spec) { m_composite.startExport(input, spec); });
    }

private:
    recording::SmartCompositeExporter m_composite;
};

QString cacheDir()
{
    QString dir = qEnvironmentVariable("VELMARINTH_BENCH_CACHE");
    if (dir.isEmpty())
        dir = QStringLiteral(VELMARINTH_BENCH_CACHE_DIR);
    QDir().mkpath(dir);
    return dir;
}

int gifSeconds()
{
    bool ok = false;
    const int s = qEnvironmentVariableIntValue("VELMARINTH_BENCH_GIF_SECONDS", &ok);
    return ok && s > 0 ? s : 60;
}

bool run(const QString &program, const QStringList &args, int timeoutMs = 3600000)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000) || !p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return false;
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        std::fprintf(stderr, "%s failed: %s\n", qPrintable(program), p.readAll().right(2000).constData());
        return false;
    }
    return true;
}

QString makeRecording(const QString &name, const QString &size, int seconds, const QStringList &rate,
                      const QString &filter = QString())
{
    const QString path = QDir(cacheDir()).filePath(name);
    if (QFileInfo(path).size() > 0)
        return path;
    const QString partial = path + QStringLiteral(".making.mp4");
    QStringList args{"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     QStringLiteral("testsrc2=s=%1:r=30:d=%2").arg(size).arg(seconds) + filter, "-f", "lavfi", "-i",
                     QStringLiteral("sine=f=440:d=%1").arg(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                     "-pix_fmt", "yuv420p"};
    args << rate << QStringList{"-c:a", "aac", "-shortest", "file:" + partial};
    if (!run(AppPaths::ffmpegPath(), args) || !QFile::rename(partial, path))
        return {};
    return path;
}

void writeJson(const QString &path, const QJsonObject &object)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(QJsonDocument(object).toJson());
}

// A take folder holding (a hard link to, else a copy of) `recording`.
QString takeFolder(const QString &root, const QString &recording, bool project, double seconds)
{
    const QString dir = QDir(root).filePath(QStringLiteral("take"));
    QDir().mkpath(dir);
    const QString inside = dir + QStringLiteral("/recording.mp4");
    if (::link(QFile::encodeName(recording).constData(), QFile::encodeName(inside).constData()) != 0)
        QFile::copy(recording, inside);
    if (!project) {
        writeJson(dir + "/session.json", {{"duration", seconds}});
        return dir;
    }
    recording::SmartProject p;
    p.smartCapture = true;
    p.sources.screen = QStringLiteral("recording.mp4");
    p.zoom.segments << recording::ZoomSegment{1000, qint64(seconds * 1000) - 1000};
    recording::saveProject(dir, p);
    writeJson(dir + "/session.json", {{"format", "project"}, {"project_path", "project.json"}, {"duration", seconds}});
    return dir;
}

void BM_PlainCopyByViewer(benchmark::State &state)
{
    // Noise keeps the encoder at its bitrate: 40 Mbit/s for 40 s.
    const QString recording = makeRecording("copy_source.mp4", "1280x720", 40,
                                            {"-b:v", "40M", "-minrate", "40M", "-maxrate", "40M", "-bufsize", "80M"},
                                            QStringLiteral(",noise=alls=60:allf=t"));
    if (recording.isEmpty()) {
        state.SkipWithError("no recording");
        return;
    }
    QTemporaryDir root(QDir(cacheDir()).filePath("run-XXXXXX"));
    const QString dir = takeFolder(root.path(), recording, false, 40);
    FixedDialogs dialogs;
    QuietFileManager files;
    SessionViewer viewer;
    viewer.setDialogs(&dialogs);
    viewer.setFileManager(&files);
    viewer.loadSession(dir);
    dialogs.answer = root.filePath("copy.mp4");
    for (auto _ : state) {
        viewer.exportVideo(0, 0);
        state.PauseTiming();
        if (QFileInfo(dialogs.answer).size() != QFileInfo(recording).size())
            state.SkipWithError("copy incomplete");
        QFile::remove(dialogs.answer);
        state.ResumeTiming();
    }
    state.counters["MB"] = double(QFileInfo(recording).size()) / 1e6;
    state.SetBytesProcessed(int64_t(state.iterations()) * QFileInfo(recording).size());
}
BENCHMARK(BM_PlainCopyByViewer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_PlainCopyByCp(benchmark::State &state)
{
    const QString recording = QDir(cacheDir()).filePath("copy_source.mp4");
    QTemporaryDir root(QDir(cacheDir()).filePath("run-XXXXXX"));
    const QString target = root.filePath("copy.mp4");
    for (auto _ : state) {
        if (!run(QStringLiteral("cp"), {QStringLiteral("--"), recording, target}))
            state.SkipWithError("cp failed");
        state.PauseTiming();
        QFile::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * QFileInfo(recording).size());
}
BENCHMARK(BM_PlainCopyByCp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// cp, then the copy flushed to the disk as the viewer's copy is before it
// replaces the target.
void BM_PlainCopyByCpAndSync(benchmark::State &state)
{
    const QString recording = QDir(cacheDir()).filePath("copy_source.mp4");
    QTemporaryDir root(QDir(cacheDir()).filePath("run-XXXXXX"));
    const QString target = root.filePath("copy.mp4");
    for (auto _ : state) {
        if (!run(QStringLiteral("cp"), {QStringLiteral("--"), recording, target})
            || !run(QStringLiteral("sync"), {QStringLiteral("--"), target}))
            state.SkipWithError("cp or sync failed");
        state.PauseTiming();
        QFile::remove(target);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * QFileInfo(recording).size());
}
BENCHMARK(BM_PlainCopyByCpAndSync)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

QString gifSource()
{
    return makeRecording(QStringLiteral("gif_source_%1s.mp4").arg(gifSeconds()), "1920x1080", gifSeconds(), {});
}

void BM_TwoStageGifByViewer(benchmark::State &state)
{
    const QString recording = gifSource();
    if (recording.isEmpty()) {
        state.SkipWithError("no recording");
        return;
    }
    QTemporaryDir root(QDir(cacheDir()).filePath("run-XXXXXX"));
    const QString dir = takeFolder(root.path(), recording, true, gifSeconds());
    FixedDialogs dialogs;
    QuietFileManager files;
    SessionViewer viewer;
    viewer.setDialogs(&dialogs);
    viewer.setFileManager(&files);
    Controller controller(&viewer);
    viewer.loadSession(dir);
    const QString gif = root.filePath("anim.gif");
    for (auto _ : state) {
        bool ended = false;
        bool ok = false;
        const auto c = QObject::connect(&viewer, &SessionViewer::gifExportFinished, &viewer, [&](bool good, const QString &) {
            ended = true;
            ok = good;
        });
        viewer.exportGifTo(gif, false, 480, 10);
        while (!ended)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
        QObject::disconnect(c);
        if (!ok)
            state.SkipWithError("GIF failed");
        state.PauseTiming();
        QFile::remove(gif);
        state.ResumeTiming();
    }
    state.counters["seconds_of_video"] = gifSeconds();
}
BENCHMARK(BM_TwoStageGifByViewer)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_TwoStageGifByHand(benchmark::State &state)
{
    const QString recording = gifSource();
    QTemporaryDir root(QDir(cacheDir()).filePath("run-XXXXXX"));
    const QString bake = root.filePath("bake.mp4");
    const QString gif = root.filePath("anim.gif");
    recording::VideoExporter exporter;
    exporter.setFfmpegPath(AppPaths::ffmpegPath());
    recording::GifExportOptions options;
    options.width = 480;
    options.fps = 10;
    options.outputPath = gif;
    QStringList gifCommand = exporter.buildGifCommand(bake, options);
    // The exporter's command may name its program first.
    if (!gifCommand.isEmpty() && QFileInfo(gifCommand.first()).fileName().startsWith(QLatin1String("ffmpeg")))
        gifCommand.removeFirst();
    QStringList bakeCommand{"-hide_banner", "-loglevel", "error", "-y", "-i", "file:" + recording};
    bakeCommand << recording::exportX264CodecArgs() << QStringList{"-c:a", "aac", "file:" + bake};
    for (auto _ : state) {
        if (!run(AppPaths::ffmpegPath(), bakeCommand) || !run(AppPaths::ffmpegPath(), gifCommand))
            state.SkipWithError("ffmpeg failed");
        state.PauseTiming();
        QFile::remove(bake);
        QFile::remove(gif);
        state.ResumeTiming();
    }
    state.counters["seconds_of_video"] = gifSeconds();
}
BENCHMARK(BM_TwoStageGifByHand)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
