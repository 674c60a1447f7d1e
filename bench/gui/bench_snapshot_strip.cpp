// The session viewer's filmstrip of snapshot cards, offscreen, over a take
// without a recording whose session.json lists 100 or 1,000 snapshots of
// 1920 x 1080 (JPEG, as the recorder writes them):
//
// - rebuild: rebuildKeyframeStrip on the GUI thread (timeline markers, the
//   cards with their plates, placeholders, header, hint) with no thumbnail
//   known, against a 100 ms UI budget ("of_budget" below 1 is within it);
// - landed: the same rebuild until every thumbnail has been decoded (on a
//   pool thread) and set on its card;
// - cached: the rebuild when every thumbnail is already known (a reload
//   after a pin or a rename), against the same budget;
// - baseline: the 100 thumbnails made one after another on the GUI thread
//   with roundedCoverThumbnail, what a strip that decoded in place would
//   cost before it could show.
// Between the uncached rounds the pictures' file times are moved on, which
// is what makes the strip treat them as new pictures.
#include "gui/SessionViewer.h"
#include "gui/StageReviewLeftRail.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

using namespace velmarinth;

namespace {

QTemporaryDir &root()
{
    static QTemporaryDir dir;
    return dir;
}

QImage picture()
{
    // Detail (gradients, text, lines) so decoding and scaling have work.
    QImage image(1920, 1080, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, 1920, 1080);
    g.setColorAt(0, QColor(30, 60, 120));
    g.setColorAt(1, QColor(220, 180, 40));
    p.fillRect(image.rect(), g);
    p.setPen(Qt::white);
    for (int y = 0; y < 1080; y += 24)
        p.drawText(20, y + 18, QStringLiteral("Settings · General · About · %1").arg(y));
    for (int x = 0; x < 1920; x += 37)
        p.drawLine(x, 0, 1920 - x, 1080);
    return image;
}

struct Take {
    QString dir;
    QStringList pictures;
    std::unique_ptr<SessionViewer> viewer;
    int touches = 0;

    explicit Take(int count)
    {
        dir = root().filePath(QStringLiteral("take_%1").arg(count));
        QDir().mkpath(dir + "/keyframes");
        const QString first = dir + "/keyframes/kf_0.jpg";
        picture().save(first, "JPEG", 88);
        QJsonArray keyframes;
        for (int i = 0; i < count; ++i) {
            const QString rel = QStringLiteral("keyframes/kf_%1.jpg").arg(i);
            if (i > 0)
                QFile::copy(first, dir + "/" + rel);
            pictures.append(dir + "/" + rel);
            keyframes.append(QJsonObject{{"frame_path", rel}, {"timestamp_ms", i * 2000}, {"source", "scene"}});
        }
        QFile json(dir + "/session.json");
        json.open(QIODevice::WriteOnly);
        json.write(QJsonDocument(QJsonObject{{"duration", 0.0}, {"keyframes", keyframes}}).toJson());
        json.close();
        viewer = std::make_unique<SessionViewer>();
        viewer->resize(1920, 1080);
        viewer->show();
        viewer->loadSession(dir);
        viewer->reloadSnapshots();
        settle();
    }

    // New file times: every thumbnail is unknown to the strip again.
    void touch()
    {
        ++touches;
        const QDateTime when = QDateTime::currentDateTime().addSecs(touches);
        for (const QString &path : std::as_const(pictures)) {
            QFile f(path);
            if (f.open(QIODevice::ReadWrite))
                f.setFileTime(when, QFileDevice::FileModificationTime);
        }
    }

    void settle()
    {
        while (viewer->stripThumbnailsPending())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
};

// Dropped before the application goes (the viewers need it).
std::map<int, std::unique_ptr<Take>> takes;

Take &take(int count)
{
    auto &t = takes[count];
    if (!t)
        t = std::make_unique<Take>(count);
    return *t;
}

void budget(benchmark::State &state)
{
    state.counters["of_budget"] = benchmark::Counter(double(state.iterations()) * 0.100,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_StripRebuild(benchmark::State &state)
{
    Take &t = take(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        t.settle();
        t.touch();
        state.ResumeTiming();
        t.viewer->rebuildKeyframeStrip();
    }
    t.settle();
    budget(state);
}
BENCHMARK(BM_StripRebuild)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_StripThumbnailsLanded(benchmark::State &state)
{
    Take &t = take(int(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        t.settle();
        t.touch();
        state.ResumeTiming();
        t.viewer->rebuildKeyframeStrip();
        t.settle();
    }
}
BENCHMARK(BM_StripThumbnailsLanded)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_StripRebuildCached(benchmark::State &state)
{
    Take &t = take(int(state.range(0)));
    // One full round makes every thumbnail known.
    t.viewer->rebuildKeyframeStrip();
    t.settle();
    for (auto _ : state) {
        t.viewer->rebuildKeyframeStrip();
        state.PauseTiming();
        const bool decoded = t.viewer->stripThumbnailsPending();
        t.settle();
        state.ResumeTiming();
        if (decoded)
            state.SkipWithError("a cached rebuild decoded pictures again");
    }
    budget(state);
}
BENCHMARK(BM_StripRebuildCached)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SyncThumbnails100(benchmark::State &state)
{
    const Take &t = take(100);
    for (auto _ : state)
        for (const QString &path : t.pictures)
            benchmark::DoNotOptimize(roundedCoverThumbnail(path, QSize(156, 88), 8, 1.0, QColor(0x13, 0x14, 0x19)));
    budget(state);
}
BENCHMARK(BM_SyncThumbnails100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    // The viewer remembers editor preferences: they go to a folder of this
    // run, not to the user's settings.
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", home.filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", home.filePath("data").toUtf8());
    qputenv("XDG_CACHE_HOME", home.filePath("cache").toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QT_LOGGING_RULES"))
        qputenv("QT_LOGGING_RULES", "velmarinth.*.info=false");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    takes.clear();
    return 0;
}
