// The session viewer over a one-hour take, each figure beside its outside
// baseline:
//
// - opening: loadSession until the take's first frame is on screen, in a
//   fresh viewer and in one that showed another take before, against
//   `ffprobe` of the recording followed by `ffmpeg -frames:v 1` of its first
//   frame, and against a bare QJsonDocument parse of project.json and of
//   clicks.json; the parts of the open that read the two files
//   (loadProject, readCursorSamples, the composite made from them) are timed
//   alone as well;
// - 20 seeks across the hour, each until the sought frame is on screen,
//   against `ffmpeg -ss T -frames:v 1` and a bare QMediaPlayer with a video
//   sink (paused, setPosition until the sought frame reaches the sink);
// - playback: process CPU (all threads) per second and per frame of the
//   recording while the viewer plays, against the bare QMediaPlayer playing
//   the same stretch and `ffmpeg -f null` decoding it.
// Opening and playing are also run on the same recording with an empty
// project (argument 1), which separates what the cursor track and the
// objects cost from what the viewer costs anyway.
//
// The take: 216,000 cursor samples (60 Hz for an hour) in clicks.json and
// 500 objects in project.json (zoom segments, blurs, captions and
// annotation spans, one every 7.2 s). The recording is a cheap synthetic
// 640 x 360, 10 fps, video-only H.264 file with a keyframe every 2 s (the
// recorder's fragment spacing, so a seek decodes what it decodes in a real
// take), made once by ffmpeg into the cache folder under the build tree
// (a few minutes and about 260 MiB, then reused). Its low resolution and
// rate keep decoding small beside what the viewer does with the cursor
// track and the project, which is what these figures are about.
//
// "On screen" is read from the preview itself: the recording carries a
// block at its centre whose colour changes with time, and a frame counts as
// shown when a grab of the preview's centre has the colour ffmpeg decodes
// at that time. The grab is taken only after the preview has painted, so it
// adds at most one small paint to each figure. Seek times sit between the
// project's objects, where nothing is drawn over the centre.
//
// VELMARINTH_BENCH_CACHE overrides the cache folder; VELMARINTH_BENCH_SHOWN_PNG
// names a file that gets the whole preview each time a frame counts as shown
// (to see what the figures call "on screen"); --cores=N pins the process
// and the programs it starts to the first N allowed cores.

#include "bench/support/BenchCores.h"
#include "foundation/AppPaths.h"
#include "foundation/ToolRunner.h"
#include "gui/SessionViewer.h"
#include "media/ThumbnailStrip.h"
#include "recording/edit/CursorTrack.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/SmartComposite.h"
#include "stage/CompositorPreview.h"
#include "stage/CompositorView.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMediaPlayer>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoSink>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmarinth;

namespace {

constexpr int kSeconds = 3600;
constexpr int kFps = 10;
constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kCursorSamples = 216000;
constexpr int kObjects = 500;
constexpr qint64 kObjectSlotMs = 7200;
constexpr int kSeeks = 20;
constexpr double kPlaySeconds = 10.0;
constexpr double kPlayFrom = 600.0;
// The colour block at the centre of the recording.
constexpr int kBlockW = 160;
constexpr int kBlockH = 90;
// Sum of the three channel differences that still counts as the same colour
// (scaling and the preview's colour conversion move it a little).
constexpr int kColourTolerance = 36;
// Every wait is bounded: a frame that never comes fails the benchmark, it
// does not hang it.
constexpr int kWaitMs = 60000;

struct Rgb {
    int r = -1, g = -1, b = -1;
    bool valid() const { return r >= 0; }
};

int distance(const Rgb &a, const Rgb &b)
{
    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
}

recording::ToolResult ffmpeg(const QStringList &args, bool capture = false)
{
    return recording::runTool(AppPaths::ffmpegPath(),
                              QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + args, -1, capture);
}

QString cacheRoot()
{
    const QString over = qEnvironmentVariable("VELMARINTH_BENCH_CACHE");
    return over.isEmpty() ? QStringLiteral(VELMARINTH_BENCH_CACHE_DIR) : over;
}

// The one-hour recording, made once: testsrc2 with a block at its centre
// whose hue turns with time (a full turn every 100 s).
QString cachedRecording(QString *error)
{
    const QString dir = cacheRoot();
    QDir().mkpath(dir);
    const QString path = QStringLiteral("%1/screen-%2s-%3x%4-%5fps.mp4")
                             .arg(dir)
                             .arg(kSeconds)
                             .arg(kWidth)
                             .arg(kHeight)
                             .arg(kFps);
    if (QFileInfo(path).size() > 0)
        return path;
    std::printf("making the one-hour recording once in %s ...\n", qPrintable(dir));
    std::fflush(stdout);
    const QString part = path + QStringLiteral(".part.mp4");
    const recording::ToolResult made = ffmpeg(
        {"-f", "lavfi", "-i", QStringLiteral("testsrc2=s=%1x%2:r=%3:d=%4").arg(kWidth).arg(kHeight).arg(kFps).arg(kSeconds),
         "-f", "lavfi", "-i",
         QStringLiteral("color=c=red:s=%1x%2:r=%3:d=%4").arg(kBlockW).arg(kBlockH).arg(kFps).arg(kSeconds),
         "-filter_complex",
         QStringLiteral("[1]hue=H=2*PI*t/100[b];[0][b]overlay=%1:%2").arg((kWidth - kBlockW) / 2).arg((kHeight - kBlockH) / 2),
         "-c:v", "libx264", "-preset", "ultrafast", "-crf", "30", "-g", QString::number(2 * kFps), "-pix_fmt", "yuv420p",
         "-movflags", "+faststart", "-f", "mp4", "file:" + part});
    if (made.exitCode != 0 || !QFile::rename(part, path)) {
        QFile::remove(part);
        *error = QStringLiteral("ffmpeg could not make the recording");
        return {};
    }
    return path;
}

QByteArray oneHourClicksJson()
{
    QRandomGenerator rng(60);
    QJsonArray events;
    double x = kWidth / 2.0, y = kHeight / 2.0;
    for (int i = 0; i < kCursorSamples; ++i) {
        x = std::clamp(x + rng.bounded(8.0) - 4.0, 0.0, double(kWidth));
        y = std::clamp(y + rng.bounded(6.0) - 3.0, 0.0, double(kHeight));
        events.append(QJsonObject{{"t", std::round(i * 1000.0 / 60.0 * 1000.0) / 1000.0},
                                  {"x", std::round(x * 10) / 10},
                                  {"y", std::round(y * 10) / 10},
                                  {"type", rng.bounded(100) == 0 ? 1 : 0}});
    }
    const QJsonObject root{{"geometry", QJsonObject{{"originXpts", 0},
                                                    {"originYpts", 0},
                                                    {"pxPerPt", 1},
                                                    {"videoW", kWidth},
                                                    {"videoH", kHeight}}},
                           {"events", events}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// 500 objects, one per 7.2 s slot, each shown from 1 s to 4 s into its slot:
// zoom segments, blurs, captions and annotation spans in turn.
recording::SmartProject oneHourProject()
{
    QRandomGenerator rng(500);
    recording::SmartProject p;
    p.smartCapture = true;
    p.duration = kSeconds;
    p.geometry.videoW = kWidth;
    p.geometry.videoH = kHeight;
    p.sources.screen = QStringLiteral("recording.mp4");
    p.sources.events = QStringLiteral("clicks.json");
    p.background.enabled = true;
    for (int i = 0; i < kObjects; ++i) {
        const qint64 start = i * kObjectSlotMs + 1000;
        const qint64 end = start + 3000;
        switch (i % 4) {
        case 0: {
            recording::ZoomSegment z;
            z.startMs = start;
            z.endMs = end;
            z.cx = 0.2 + rng.generateDouble() * 0.6;
            z.cy = 0.2 + rng.generateDouble() * 0.6;
            z.level = 1.5 + rng.generateDouble();
            z.edit = true;
            p.zoom.segments.append(z);
            break;
        }
        case 1: {
            recording::BlurItem b;
            b.startMs = start;
            b.endMs = end;
            b.x = rng.generateDouble() * 0.6;
            b.y = rng.generateDouble() * 0.6;
            p.blurs.append(b);
            break;
        }
        case 2: {
            recording::CaptionItem c;
            c.tStart = start / 1000.0;
            c.tEnd = end / 1000.0;
            c.text = QStringLiteral("Step %1: open the settings and choose the folder").arg(i / 4 + 1);
            p.captions.append(c);
            break;
        }
        default: {
            recording::AnnotationSpan span;
            span.startMs = start;
            span.endMs = end;
            for (int m = 0; m < 3; ++m) {
                recording::AnnotationMark mark;
                mark.kind = m;
                double x = rng.generateDouble() * 0.8, y = rng.generateDouble() * 0.8;
                const int points = mark.kind <= recording::AnnotationMark::Arrow ? 12 : 1;
                for (int k = 0; k < points; ++k) {
                    mark.points.append(QPointF(x, y));
                    x += 0.01;
                    y += rng.generateDouble() * 0.01;
                }
                if (mark.kind == recording::AnnotationMark::Arrow)
                    mark.barbs = {QPointF(x - 0.01, y - 0.02), QPointF(x - 0.02, y - 0.01)};
                if (mark.kind == recording::AnnotationMark::Text)
                    mark.text = QStringLiteral("Note %1").arg(i);
                mark.number = m + 1;
                span.marks.append(mark);
            }
            p.annotations.append(span);
            break;
        }
        }
    }
    return p;
}

bool writeAtomically(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit();
}

// The block's colour in the frame ffmpeg decodes at `seconds`.
Rgb decodedColour(const QString &video, double seconds)
{
    const recording::ToolResult r = ffmpeg({"-ss", QString::number(seconds, 'f', 3), "-i", "file:" + video,
                                            "-frames:v", "1", "-vf",
                                            QStringLiteral("crop=8:8:%1:%2").arg(kWidth / 2 - 4).arg(kHeight / 2 - 4),
                                            "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"},
                                           true);
    if (r.exitCode != 0 || r.output.size() < 8 * 8 * 3)
        return {};
    long long sum[3] = {0, 0, 0};
    for (int i = 0; i < 64; ++i)
        for (int c = 0; c < 3; ++c)
            sum[c] += uchar(r.output.at(i * 3 + c));
    return Rgb{int(sum[0] / 64), int(sum[1] / 64), int(sum[2] / 64)};
}

struct Take {
    QString dir;
    QString plainDir;
    QString video;
    QByteArray projectBytes;
    QByteArray clicksBytes;
    Rgb firstColour;
    std::vector<double> seekTimes;
    std::vector<Rgb> seekColours;
    QString error;
    bool ok() const { return error.isEmpty(); }
};

// Places the recording in `dir` as recording.mp4, linked where it can be
// (a session folder's media must be files inside it; a symbolic link out of
// it would be refused).
bool placeRecording(const QString &source, const QString &dir, QString *video)
{
    QDir().mkpath(dir);
    *video = dir + QStringLiteral("/recording.mp4");
    struct stat a {}, b {};
    if (::stat(QFile::encodeName(source).constData(), &a) == 0
        && ::stat(QFile::encodeName(*video).constData(), &b) == 0 && a.st_ino == b.st_ino)
        return true;
    QFile::remove(*video);
    return ::link(QFile::encodeName(source).constData(), QFile::encodeName(*video).constData()) == 0
           || QFile::copy(source, *video);
}

QJsonObject sessionJson()
{
    return QJsonObject{{"format", "project"},
                       {"project_path", "project.json"},
                       {"duration", double(kSeconds)},
                       {"start_time", "2026-03-02T09:30:00.000Z"},
                       {"canvas", QStringLiteral("%1x%2").arg(kWidth).arg(kHeight)},
                       {"capture_mode", "screen"}};
}

Take makeTake()
{
    Take take;
    const QString source = cachedRecording(&take.error);
    if (source.isEmpty())
        return take;
    take.dir = cacheRoot() + QStringLiteral("/take");
    take.plainDir = cacheRoot() + QStringLiteral("/take-plain");
    QString plainVideo;
    if (!placeRecording(source, take.dir, &take.video) || !placeRecording(source, take.plainDir, &plainVideo)) {
        take.error = QStringLiteral("cannot place the recording in the take");
        return take;
    }
    // The same recording with a project of nothing: no cursor track, no
    // objects.
    recording::SmartProject plain;
    plain.duration = kSeconds;
    plain.geometry.videoW = kWidth;
    plain.geometry.videoH = kHeight;
    plain.sources.screen = QStringLiteral("recording.mp4");
    plain.background.enabled = true;
    if (!recording::saveProject(take.plainDir, plain, &take.error))
        return take;
    if (!writeAtomically(take.plainDir + QStringLiteral("/session.json"), QJsonDocument(sessionJson()).toJson())) {
        take.error = QStringLiteral("cannot write the take's files");
        return take;
    }
    if (!recording::saveProject(take.dir, oneHourProject(), &take.error))
        return take;
    take.clicksBytes = oneHourClicksJson();
    if (!writeAtomically(take.dir + QStringLiteral("/clicks.json"), take.clicksBytes)
        || !writeAtomically(take.dir + QStringLiteral("/session.json"), QJsonDocument(sessionJson()).toJson())) {
        take.error = QStringLiteral("cannot write the take's files");
        return take;
    }
    QFile project(take.dir + QStringLiteral("/project.json"));
    if (project.open(QIODevice::ReadOnly))
        take.projectBytes = project.readAll();

    take.firstColour = decodedColour(take.video, 0.0);
    // Seek times 5.6 s into a slot (every object has ended and the next has
    // not begun), spread over the hour; each one's colour far from the one
    // before so that the old frame never passes for the new.
    QRandomGenerator rng(20);
    Rgb previous = take.firstColour;
    int guard = 0;
    while (int(take.seekTimes.size()) < kSeeks && ++guard < 2000) {
        const int slot = int(rng.bounded(kObjects - 1));
        const double t = slot * (kObjectSlotMs / 1000.0) + 5.6;
        const Rgb colour = decodedColour(take.video, t);
        if (!colour.valid() || distance(colour, previous) < 4 * kColourTolerance)
            continue;
        take.seekTimes.push_back(t);
        take.seekColours.push_back(colour);
        previous = colour;
    }
    if (!take.firstColour.valid() || int(take.seekTimes.size()) < kSeeks)
        take.error = QStringLiteral("ffmpeg could not read the recording's colours");
    return take;
}

Take &take()
{
    static Take t = makeTake();
    return t;
}

// Paints of a widget since the last look.
class PaintWatch : public QObject {
public:
    explicit PaintWatch(QWidget *w) { w->installEventFilter(this); }
    bool painted = false;
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (e->type() == QEvent::Paint) {
            painted = true;
            ++paints;
        }
        return false;
    }
};

// The waits sleep in the event loop (a spinning wait would be charged to
// the CPU figures); this timer wakes them at least every 10 ms to look.
struct WakeUp {
    QTimer timer;
    WakeUp()
    {
        timer.setInterval(10);
        timer.start();
    }
};

// Whether the preview's centre shows `want`: three of five points around it.
bool previewShows(SessionViewer &viewer, const Rgb &want)
{
    stage::CompositorPreview *preview = viewer.compositor();
    if (!preview || !preview->view())
        return false;
    const QRectF video = preview->videoRect();
    if (video.isEmpty())
        return false;
    const QPointF c = video.center();
    const double dx = video.width() * 0.04, dy = video.height() * 0.04;
    const QRect area = QRectF(c.x() - dx - 2, c.y() - dy - 2, 2 * dx + 4, 2 * dy + 4).toAlignedRect();
    const QImage image = preview->view()->grab(area).toImage();
    if (image.isNull())
        return false;
    const qreal dpr = image.devicePixelRatio();
    int hits = 0;
    for (const QPointF &p : {c, c + QPointF(dx, dy), c + QPointF(-dx, dy), c + QPointF(dx, -dy), c + QPointF(-dx, -dy)}) {
        const QPoint at(int((p.x() - area.x()) * dpr), int((p.y() - area.y()) * dpr));
        if (!image.rect().contains(at))
            continue;
        const QColor got = image.pixelColor(at);
        if (distance(Rgb{got.red(), got.green(), got.blue()}, want) <= kColourTolerance)
            ++hits;
    }
    if (hits >= 3 && qEnvironmentVariableIsSet("VELMARINTH_BENCH_SHOWN_PNG"))
        preview->view()->grab().save(qEnvironmentVariable("VELMARINTH_BENCH_SHOWN_PNG"));
    return hits >= 3;
}

// Runs the event loop until the preview shows `want`, looking after each
// paint only.
bool waitShown(SessionViewer &viewer, PaintWatch &watch, const Rgb &want)
{
    QElapsedTimer cap;
    cap.start();
    const WakeUp wake;
    watch.painted = true;
    while (cap.elapsed() < kWaitMs) {
        if (watch.painted) {
            watch.painted = false;
            if (previewShows(viewer, want))
                return true;
            watch.painted = false; // the grab's own paint
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return false;
}

bool waitFor(const std::function<bool()> &done, int ms = kWaitMs)
{
    QElapsedTimer cap;
    cap.start();
    const WakeUp wake;
    while (!done() && cap.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    return done();
}

double nowMs(const QElapsedTimer &t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

double cpuSeconds(int who)
{
    rusage use {};
    getrusage(who, &use);
    return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

std::unique_ptr<SessionViewer> shownViewer()
{
    auto viewer = std::make_unique<SessionViewer>();
    viewer->resize(1280, 800);
    viewer->show();
    QCoreApplication::processEvents();
    return viewer;
}

// An opened viewer on the take, its first frame on screen and its timeline's
// thumbnails made (they are kept in the take's editor cache, so only the
// first run of the benchmark waits for them).
std::unique_ptr<SessionViewer> openedViewer(std::unique_ptr<PaintWatch> &watch, QString *error,
                                           const QString &dir = take().dir)
{
    auto viewer = shownViewer();
    media::ThumbnailStrip *strip = viewer->thumbnailStrip();
    bool thumbnails = false;
    if (strip)
        QObject::connect(strip, &media::ThumbnailStrip::ready, viewer.get(), [&thumbnails] { thumbnails = true; });
    viewer->loadSession(dir);
    if (!viewer->compositor()) {
        *error = QStringLiteral("the take did not open");
        return {};
    }
    watch = std::make_unique<PaintWatch>(viewer->compositor()->view());
    if (!waitShown(*viewer, *watch, take().firstColour)) {
        *error = QStringLiteral("the first frame never showed");
        return {};
    }
    // The timeline asks for its thumbnails once its view settles.
    if (strip && waitFor([&] { return strip->generation() > 0; }, 5000))
        waitFor([&] { return thumbnails; }, 180000);
    if (strip)
        QObject::disconnect(strip, nullptr, viewer.get(), nullptr);
    return viewer;
}

// --- opening -----------------------------------------------------------------

// Arg 0: the one-hour take; 1: the same recording with an empty project
// (no cursor track, no objects). A fresh viewer each time, as for the first
// take a window opens (the inspector is made then).
void BM_OpenToFirstFrame(benchmark::State &state)
{
    if (!take().ok())
        return state.SkipWithError(qPrintable(take().error));
    const QString dir = state.range(0) == 0 ? take().dir : take().plainDir;
    {
        // The editor cache is filled once, outside the figure.
        std::unique_ptr<PaintWatch> watch;
        QString error;
        if (!openedViewer(watch, &error, dir))
            return state.SkipWithError(qPrintable(error));
    }
    double returned = 0;
    for (auto _ : state) {
        auto viewer = shownViewer();
        QElapsedTimer t;
        t.start();
        viewer->loadSession(dir);
        returned += nowMs(t);
        if (!viewer->compositor())
            return state.SkipWithError("the take did not open");
        PaintWatch watch(viewer->compositor()->view());
        if (!waitShown(*viewer, watch, take().firstColour))
            return state.SkipWithError("the first frame never showed");
        state.SetIterationTime(nowMs(t) / 1000.0);
    }
    state.counters["loadSession_returned_ms"] = returned / double(state.iterations());
}

// The take opened again in a viewer that has shown another (its inspector
// and preview already made).
void BM_ReopenToFirstFrame(benchmark::State &state)
{
    if (!take().ok())
        return state.SkipWithError(qPrintable(take().error));
    const QString dir = state.range(0) == 0 ? take().dir : take().plainDir;
    const QString other = state.range(0) == 0 ? take().plainDir : take().dir;
    std::unique_ptr<PaintWatch> watch;
    QString error;
    auto viewer = openedViewer(watch, &error, dir);
    if (!viewer)
        return state.SkipWithError(qPrintable(error));
    double returned = 0;
    for (auto _ : state) {
        viewer->loadSession(other);
        if (!waitShown(*viewer, *watch, take().firstColour))
            return state.SkipWithError("the other take never showed");
        QElapsedTimer t;
        t.start();
        viewer->loadSession(dir);
        returned += nowMs(t);
        // The preview drops the old take's frame as it loads the new one.
        if (!waitShown(*viewer, *watch, take().firstColour))
            return state.SkipWithError("the first frame never showed");
        state.SetIterationTime(nowMs(t) / 1000.0);
    }
    state.counters["loadSession_returned_ms"] = returned / double(state.iterations());
}

void BM_OpenPart_LoadProject(benchmark::State &state)
{
    if (!take().ok())
        return state.SkipWithError(qPrintable(take().error));
    for (auto _ : state) {
        recording::SmartProject p;
        benchmark::DoNotOptimize(recording::loadProject(take().dir, p));
    }
    state.SetBytesProcessed(state.iterations() * take().projectBytes.size());
}

void BM_OpenPart_ReadCursorSamples(benchmark::State &state)
{
    if (!take().ok())
        return state.SkipWithError(qPrintable(take().error));
    qsizetype n = 0;
    for (auto _ : state) {
        QList<recording::CursorSample> samples;
        recording::readCursorSamples(take().dir, samples);
        n = samples.size();
    }
    state.counters["samples"] = double(n);
    state.SetBytesProcessed(state.iterations() * take().clicksBytes.size());
}

void BM_OpenPart_Composite(benchmark::State &state)
{
    if (!take().ok())
        return state.SkipWithError(qPrintable(take().error));
    recording::SmartProject project;
    QList<recording::CursorSample> samples;
    recording::loadProject(take().dir, project);
    recording::readCursorSamples(take().dir, samples);
    for (auto _ : state) {
        // The viewer copies both into the composite it hands the preview.
        recording::SmartProject p = project;
        QList<recording::CursorSample> s = samples;
        recording::SmartComposite composite(std::move(p), std::move(s));
        benchmark::DoNotOptimize(&composite);
    }
}

void BM_Baseline_FfprobeThenFirstFrame(benchmark::State &state)
{
    if (!take().ok())
        return state.SkipWithError(qPrintable(take().error));
    QTemporaryDir out;
    double probeMs = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        const recording::ToolResult probe =
            recording::runTool(AppPaths::ffprobePath(),
                               {"-v", "error", "-show_format", "-show_streams", "-of", "json", "file:" + take().video},
                               -1, true);
        probeMs += nowMs(t);
        const recording::ToolResult frame = ffmpeg({"-i", "file:" + take().video, "-frames:v", "1", "-f", "rawvideo",
                                                    "-pix_fmt", "bgra", out.filePath("frame.bgra")});
        if (probe.exitCode != 0 || frame.exitCode != 0)
            return state.SkipWithError("ffprobe or ffmpeg failed");
    }
    state.counters["ffprobe_ms"] = probeMs / double(state.iterations());
}

void BM_Baseline_ParseProjectJson(benchmark::State &state)
{
    if (!take().ok())
        return state.SkipWithError(qPrintable(take().error));
    for (auto _ : state) {
        QFile f(take().dir + QStringLiteral("/project.json"));
        f.open(QIODevice::ReadOnly);
        benchmark::DoNotOptimize(QJsonDocument::fromJson(f.readAll()));
    }
    state.SetBytesProcessed(state.iterations() * take().projectBytes.size());
}

void BM_Baseline_ParseClicksJson(benchmark::State &state)
{
    if (!take().ok())
        return state.SkipWithError(qPrintable(take().error));
    for (auto _ : state) {
        QFile f(take().dir + QStringLiteral("/clicks.json"));
        f.open(QIODevice::ReadOnly);
        benchmark::DoNotOptimize(QJsonDocument::fromJson(f.readAll()));
    }
    state.SetBytesProcessed(state.iterations() * take().clicksBytes.size());
}

// --- seeking -------------------------------------------------------------------

struct SeekTimes {
    std::vector<double> ms;
    void report(benchmark::State &state)
    {
        if (ms.empty())
            return;
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        state.counters["median_ms"] = sorted[sorted.size() / 2];
        state.counters["max_ms"] = sorted.back();
    }
};

void BM_ViewerSeek(benchmark::State &state)
{
    if (!take().ok())
        return state.SkipWithError(qPrintable(take().error));
    std::unique_ptr<PaintWatch> watch;
    QString error;
    auto viewer = openedViewer(watch, &error);
    if (!viewer)
        return state.SkipWithError(qPrintable(error));
    SeekTimes times;
    size_t i = 0;
    for (auto _ : state) {
        const size_t k = i++ % take().seekTimes.size();
        QElapsedTimer t;
        t.start();
        viewer->seekTo(take().seekTimes[k]);
        if (!waitShown(*viewer, *watch, take().seekColours[k]))
            return state.SkipWithError("a sought frame never showed");
        times.ms.push_back(nowMs(t));
        state.SetIterationTime(times.ms.back() / 1000.0);
    }
    times.report(state);
}

void BM_Baseline_FfmpegSeek(benchmark::State &state)
{
    if (!take().ok())
        return state.SkipWithError(qPrintable(take().error));
    QTemporaryDir out;
    SeekTimes times;
    size_t i = 0;
    for (auto _ : state) {
        const size_t k = i++ % take().seekTimes.size();
        QElapsedTimer t;
        t.start();
        const recording::ToolResult r =
            ffmpeg({"-ss", QString::number(take().seekTimes[k], 'f', 3), "-i", "file:" + take().video, "-frames:v",
                    "1", "-f", "rawvideo", "-pix_fmt", "bgra", out.filePath("frame.bgra")});
        if (r.exitCode != 0)
            return state.SkipWithError("ffmpeg failed");
        times.ms.push_back(nowMs(t));
        state.SetIterationTime(times.ms.back() / 1000.0);
    }
    times.report(state);
}

// A bare Qt Multimedia player with a video sink, nothing drawn.
struct BarePlayer {
    QMediaPlayer player;
    QVideoSink sink;
    int frames = 0;
    Rgb lastCentre;
    bool lookAtFrames = false;

    BarePlayer()
    {
        player.setVideoSink(&sink);
        QObject::connect(&sink, &QVideoSink::videoFrameChanged, &sink, [this](const QVideoFrame &frame) {
            ++frames;
            if (!lookAtFrames || !frame.isValid())
                return;
            const QImage image = frame.toImage();
            if (image.isNull())
                return;
            const QColor c = image.pixelColor(image.width() / 2, image.height() / 2);
            lastCentre = Rgb{c.red(), c.green(), c.blue()};
        });
    }
    bool open(const QString &path)
    {
        player.setSource(QUrl::fromLocalFile(path));
        player.pause();
        return waitFor([this] { return player.duration() > 0 && frames > 0; });
    }
};

void BM_Baseline_QMediaPlayerSeek(benchmark::State &state)
{
    if (!take().ok())
        return state.SkipWithError(qPrintable(take().error));
    BarePlayer bare;
    if (!bare.open(take().video))
        return state.SkipWithError("QMediaPlayer did not load the recording");
    bare.lookAtFrames = true;
    SeekTimes times;
    size_t i = 0;
    for (auto _ : state) {
        const size_t k = i++ % take().seekTimes.size();
        QElapsedTimer t;
        t.start();
        bare.player.setPosition(qint64(std::llround(take().seekTimes[k] * 1000.0)));
        if (!waitFor([&] {
                return bare.lastCentre.valid() && distance(bare.lastCentre, take().seekColours[k]) <= kColourTolerance;
            }))
            return state.SkipWithError("QMediaPlayer never showed a sought frame");
        times.ms.push_back(nowMs(t));
        state.SetIterationTime(times.ms.back() / 1000.0);
    }
    times.report(state);
}

// --- playback ------------------------------------------------------------------

struct PlayFigures {
    double wallS = 0, cpuS = 0, played = 0, shown = 0;
    void report(benchmark::State &state, const char *shownName)
    {
        const double frames = played * kFps;
        state.counters["played_s"] = played;
        state.counters["cpu_ms_per_s"] = played > 0 ? cpuS * 1000.0 / played : 0;
        state.counters["cpu_ms_per_frame"] = frames > 0 ? cpuS * 1000.0 / frames : 0;
        state.counters[shownName] = wallS > 0 ? shown / wallS : 0;
    }
};

// Arg 0: the one-hour take; 1: the same recording with an empty project.
void BM_ViewerPlay(benchmark::State &state)
{
    if (!take().ok())
        return state.SkipWithError(qPrintable(take().error));
    std::unique_ptr<PaintWatch> watch;
    QString error;
    auto viewer = openedViewer(watch, &error, state.range(0) == 0 ? take().dir : take().plainDir);
    if (!viewer)
        return state.SkipWithError(qPrintable(error));
    PlayFigures f;
    for (auto _ : state) {
        viewer->seekTo(kPlayFrom);
        waitFor([&] { return std::abs(viewer->playbackPosition() - kPlayFrom) < 0.5; });
        const int paintsBefore = watch->paints;
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        QElapsedTimer t;
        t.start();
        viewer->onPlayPause();
        waitFor([&] { return nowMs(t) >= kPlaySeconds * 1000.0; }, int(kPlaySeconds * 1000.0) + 1000);
        const double played = viewer->playbackPosition() - kPlayFrom;
        viewer->pauseAndRemember();
        f.wallS += nowMs(t) / 1000.0;
        f.cpuS += cpuSeconds(RUSAGE_SELF) - cpuBefore;
        f.played += played;
        f.shown += watch->paints - paintsBefore;
        state.SetIterationTime(nowMs(t) / 1000.0);
    }
    f.report(state, "paints_per_s");
}

void BM_Baseline_QMediaPlayerPlay(benchmark::State &state)
{
    if (!take().ok())
        return state.SkipWithError(qPrintable(take().error));
    BarePlayer bare;
    if (!bare.open(take().video))
        return state.SkipWithError("QMediaPlayer did not load the recording");
    PlayFigures f;
    for (auto _ : state) {
        const qint64 from = qint64(kPlayFrom * 1000.0);
        bare.player.setPosition(from);
        waitFor([&] { return std::abs(bare.player.position() - from) < 500; });
        const int framesBefore = bare.frames;
        const double cpuBefore = cpuSeconds(RUSAGE_SELF);
        QElapsedTimer t;
        t.start();
        bare.player.play();
        waitFor([&] { return nowMs(t) >= kPlaySeconds * 1000.0; }, int(kPlaySeconds * 1000.0) + 1000);
        const double played = double(bare.player.position() - from) / 1000.0;
        bare.player.pause();
        f.wallS += nowMs(t) / 1000.0;
        f.cpuS += cpuSeconds(RUSAGE_SELF) - cpuBefore;
        f.played += played;
        f.shown += bare.frames - framesBefore;
        state.SetIterationTime(nowMs(t) / 1000.0);
    }
    f.report(state, "frames_per_s");
}

void BM_Baseline_FfmpegDecodeStretch(benchmark::State &state)
{
    if (!take().ok())
        return state.SkipWithError(qPrintable(take().error));
    PlayFigures f;
    for (auto _ : state) {
        const double cpuBefore = cpuSeconds(RUSAGE_CHILDREN);
        QElapsedTimer t;
        t.start();
        const recording::ToolResult r = ffmpeg({"-ss", QString::number(kPlayFrom), "-t", QString::number(kPlaySeconds),
                                                "-i", "file:" + take().video, "-an", "-f", "null", "-"});
        if (r.exitCode != 0)
            return state.SkipWithError("ffmpeg failed");
        f.wallS += nowMs(t) / 1000.0;
        f.cpuS += cpuSeconds(RUSAGE_CHILDREN) - cpuBefore;
        f.played += kPlaySeconds;
        f.shown += kPlaySeconds * kFps;
        state.SetIterationTime(nowMs(t) / 1000.0);
    }
    f.report(state, "frames_per_s");
}

void printTake()
{
    if (!take().ok()) {
        std::printf("take: %s\n", qPrintable(take().error));
        return;
    }
    std::printf("take %s: %d s of %dx%d at %d fps (%.1f MiB), clicks.json %.1f MiB (%d samples), project.json "
                "%.1f MiB (%d objects)\n",
                qPrintable(take().dir), kSeconds, kWidth, kHeight, kFps,
                QFileInfo(take().video).size() / 1048576.0, take().clicksBytes.size() / 1048576.0, kCursorSamples,
                take().projectBytes.size() / 1048576.0, kObjects);
    std::fflush(stdout);
}

} // namespace

BENCHMARK(BM_OpenToFirstFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReopenToFirstFrame)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_OpenPart_LoadProject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPart_ReadCursorSamples)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenPart_Composite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_FfprobeThenFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Baseline_ParseProjectJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_ParseClicksJson)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ViewerSeek)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kSeeks);
BENCHMARK(BM_Baseline_FfmpegSeek)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kSeeks);
BENCHMARK(BM_Baseline_QMediaPlayerSeek)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kSeeks);
BENCHMARK(BM_ViewerPlay)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Baseline_QMediaPlayerPlay)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_Baseline_FfmpegDecodeStretch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

QtMessageHandler defaultHandler = nullptr;

// The offscreen platform's note on every top-level show says nothing here.
void quietHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.contains(QLatin1String("propagateSizeHints")))
        return;
    defaultHandler(type, context, message);
}

int main(int argc, char **argv)
{
    defaultHandler = qInstallMessageHandler(quietHandler);
    std::vector<char *> rest;
    bench::takeCoresArgument(argc, argv, rest, 0);
    int benchArgc = int(rest.size());
    // The viewer remembers editor preferences: they go to a folder of this
    // run, not to the user's settings.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    qputenv("XDG_CACHE_HOME", home.filePath("cache").toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "velmarinth.*.info=false;qt.multimedia.*=false");
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    printTake();
    benchmark::Initialize(&benchArgc, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
