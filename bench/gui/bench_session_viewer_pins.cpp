// A pin at the playhead in the session viewer, offscreen, over a 1920 x 1080
// take: the whole dropSnapshotAtPlayhead (the frame, the JPEG at quality
// 88, the session.json and session_meta.json rewrites, the recap item and
// recap.json, the timeline refresh and the notice) against a bare
// QImage::save of the same frame as a quality-88 JPEG, and against the
// 400 ms the guard leaves between two pins ("of_guard" below 1 is within
// it). The frame comes two ways: from the plain video view (a copy of the
// frame on screen) and, with none there, from the composite's still frame
// (a decode of the recording by ffmpeg), which is the usual case in the
// editor. Every pin is taken back (untimed) so the next one lands too.
//
// The frame, its JPEG and the label are made on a pool job: the time per
// pin is until its files have landed (the event loop turning meanwhile);
// "call_ms" is the longest the request itself held the GUI thread.
//
// The session holds 50 earlier pins in session.json, session_meta.json and
// recap.json, so the rewrites have a realistic amount to carry.

#include "foundation/AppPaths.h"
#include "foundation/ToolRunner.h"
#include "gui/SessionViewer.h"
#include "media/SoftwareVideoWidget.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QTemporaryDir>
#include <QVideoFrame>
#include <QVideoFrameFormat>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

using namespace velmarinth;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kSeconds = 10;
constexpr int kEarlierPins = 50;

QImage detailedFrame()
{
    QImage image(kWidth, kHeight, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, kWidth, kHeight);
    g.setColorAt(0, QColor(30, 60, 120));
    g.setColorAt(1, QColor(220, 180, 40));
    p.fillRect(image.rect(), g);
    p.setPen(Qt::white);
    for (int y = 0; y < kHeight; y += 24)
        p.drawText(20, y + 18, QStringLiteral("Settings · General · About · %1").arg(y));
    return image;
}

QVideoFrame videoFrame(const QImage &image)
{
    const QImage src = image.convertToFormat(QImage::Format_RGB32);
    QVideoFrame frame(QVideoFrameFormat(src.size(), QVideoFrameFormat::Format_BGRX8888));
    if (!frame.map(QVideoFrame::WriteOnly))
        return {};
    for (int y = 0; y < src.height(); ++y)
        std::memcpy(frame.bits(0) + std::size_t(y) * frame.bytesPerLine(0), src.constScanLine(y),
                    std::size_t(src.width()) * 4);
    frame.unmap();
    return frame;
}

struct Fixture {
    QTemporaryDir dir;
    QString session;
    QImage frame = detailedFrame();
    bool ok = false;

    Fixture()
    {
        session = dir.filePath(QStringLiteral("take"));
        QDir().mkpath(session + QStringLiteral("/screenshots"));
        const recording::ToolResult made = recording::runTool(
            AppPaths::ffmpegPath(),
            {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
             QStringLiteral("testsrc2=s=%1x%2:r=30:d=%3").arg(kWidth).arg(kHeight).arg(kSeconds), "-c:v", "libx264",
             "-preset", "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "file:" + session + "/recording.mp4"},
            -1, false);
        QJsonArray shots, pins, items;
        for (int i = 0; i < kEarlierPins; ++i) {
            const QString path = QStringLiteral("%1/screenshots/earlier_%2.jpg").arg(session).arg(i);
            frame.scaled(320, 180).save(path, "jpg", 88);
            shots.append(QJsonObject {{"timestamp", 100.0 + i},
                                      {"path", path},
                                      {"label", QStringLiteral("Pinned at 01:%1").arg(i)},
                                      {"source", "manual_pin"}});
            pins.append(QJsonObject {{"t_ms", 100000 + i * 1000},
                                     {"label", QStringLiteral("Pinned at 01:%1").arg(i)},
                                     {"image_path", path},
                                     {"source", "playback_click"}});
            items.append(QJsonObject {{"type", "pin"}, {"file", path}, {"sec", 100.0 + i}, {"origin", "manual_pin"}});
        }
        write("session.json", QJsonObject {{"duration", double(kSeconds)}, {"source", "screen"}, {"screenshots", shots}});
        write("session_meta.json", QJsonObject {{"pins", pins}});
        write("recap.json", QJsonObject {{"version", 1}, {"items", items}});
        ok = made.exitCode == 0;
    }

    void write(const char *name, const QJsonObject &o)
    {
        QFile f(session + QLatin1Char('/') + QLatin1String(name));
        if (f.open(QIODevice::WriteOnly))
            f.write(QJsonDocument(o).toJson());
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

void reportAgainstGuard(benchmark::State &state)
{
    state.counters["of_guard"] =
        benchmark::Counter(double(state.iterations()) * 0.400, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void runPins(benchmark::State &state, bool fromSurface)
{
    Fixture &f = fixture();
    if (!f.ok) {
        state.SkipWithError("ffmpeg could not make the take");
        return;
    }
    SessionViewer viewer;
    qint64 clock = 0;
    viewer.setPinClock([&clock] { return clock; });
    viewer.resize(1280, 800);
    viewer.show();
    viewer.loadSession(f.session);
    if (fromSurface) {
        auto *surface = viewer.findChild<SoftwareVideoWidget *>();
        surface->onFrameChanged(videoFrame(f.frame));
    }
    int pinsMade = 0;
    double at = 1.0;
    qint64 longestCallNs = 0;
    QElapsedTimer turn;
    for (auto _ : state) {
        clock += 1000;
        viewer.seekTo(at);
        turn.start();
        viewer.dropSnapshotAtPlayhead();
        longestCallNs = std::max(longestCallNs, turn.nsecsElapsed());
        while (viewer.isPinPending())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        state.PauseTiming();
        if (viewer.canUndoPin()) {
            ++pinsMade;
            viewer.undoPin();
        }
        at = at >= kSeconds - 2 ? 1.0 : at + 1.0;
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();
    }
    if (pinsMade != state.iterations())
        state.SkipWithError("a pin did not land");
    reportAgainstGuard(state);
    state.counters["call_ms"] = double(longestCallNs) / 1e6;
}

void BM_PinFromVideoView(benchmark::State &state)
{
    runPins(state, true);
}
BENCHMARK(BM_PinFromVideoView)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void BM_PinFromCompositeStill(benchmark::State &state)
{
    runPins(state, false);
}
BENCHMARK(BM_PinFromCompositeStill)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The outside baseline: the same frame saved as a quality-88 JPEG, nothing else.
void BM_BareJpegSave(benchmark::State &state)
{
    Fixture &f = fixture();
    const QString path = f.dir.filePath(QStringLiteral("bare.jpg"));
    for (auto _ : state) {
        if (!f.frame.save(path, "jpg", 88))
            state.SkipWithError("QImage::save failed");
    }
    reportAgainstGuard(state);
}
BENCHMARK(BM_BareJpegSave)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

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
