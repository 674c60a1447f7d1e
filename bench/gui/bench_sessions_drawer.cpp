// The sessions drawer's rebuild, offscreen: repopulate (through
// loadSessions) with 80 sessions, each holding a 1920 x 1080 thumbnail.png.
// The cards are built on the GUI thread; their pictures are read, scaled and
// cropped on a pool thread. Reported as ratios:
// - "of_budget": the rebuild's GUI-thread time over the 100 ms a click may
//   take before it feels slow (below 1 is within it);
// - "landed_vs_ffmpeg": the time until every card shows its picture over
//   `ffmpeg -i thumbnail.png -vf
//   scale=236:132:force_original_aspect_ratio=increase,crop=236:132` run
//   for the same 80 files one after another;
// - "peak_vs_ffmpeg": the resident memory the rebuild added at its peak
//   (until the pictures landed) over the peak resident size of the largest
//   of those ffmpeg runs.

#include "foundation/AppPaths.h"
#include "gui/DrawerCard.h"
#include "gui/SessionsDrawer.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QLinearGradient>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstring>

#include <sys/resource.h>

using namespace velmarinth;

namespace {

constexpr int kSessions = 80;

struct Fixture {
    QTemporaryDir dir;
    QJsonArray records;
    QStringList pictures;
    Fixture()
    {
        // A picture with detail so that decoding and scaling have work.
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
        p.end();
        for (int i = 0; i < kSessions; ++i) {
            const QString session = dir.filePath(QStringLiteral("202601%1_100000").arg(i + 1, 2, 10, QLatin1Char('0')));
            QDir().mkpath(session);
            const QString picture = session + QStringLiteral("/thumbnail.png");
            image.save(picture);
            pictures << picture;
            records.append(QJsonObject{{"session_dir", session},
                                       {"type", "recorded"},
                                       {"start_time", QStringLiteral("2026-01-%1T10:00:00").arg(1 + i % 28, 2, 10,
                                                                                                QLatin1Char('0'))},
                                       {"duration", 60.0 + i},
                                       {"has_ai", i % 2 == 0}});
        }
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

qint64 statusKb(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(int(std::strlen(field))).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

void resetPeakRss()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// The same 80 thumbnails made by ffmpeg, one run per file: seconds, and the
// largest run's peak resident size in KiB.
double ffmpegThumbnails(long *peakKb)
{
    QTemporaryDir out;
    QElapsedTimer t;
    t.start();
    int n = 0;
    for (const QString &picture : std::as_const(fixture().pictures)) {
        QProcess ffmpeg;
        ffmpeg.setStandardOutputFile(QProcess::nullDevice());
        ffmpeg.setStandardErrorFile(QProcess::nullDevice());
        ffmpeg.start(AppPaths::ffmpegPath(),
                     {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-i"), picture,
                      QStringLiteral("-vf"),
                      QStringLiteral("scale=236:132:force_original_aspect_ratio=increase,crop=236:132"),
                      out.filePath(QStringLiteral("t%1.png").arg(n++))});
        if (!ffmpeg.waitForFinished(60000) || ffmpeg.exitCode() != 0)
            return -1;
    }
    const double seconds = t.nsecsElapsed() / 1e9;
    rusage usage{};
    getrusage(RUSAGE_CHILDREN, &usage);
    *peakKb = usage.ru_maxrss;
    return seconds;
}

void BM_DrawerRepopulate80(benchmark::State &state)
{
    Fixture &f = fixture();
    long ffmpegPeakKb = 0;
    const double ffmpegSeconds = ffmpegThumbnails(&ffmpegPeakKb);
    if (ffmpegSeconds <= 0) {
        state.SkipWithError("ffmpeg did not make the thumbnails");
        return;
    }
    SessionsDrawer drawer;
    drawer.resize(1400, SessionsDrawer::kOpenHeight);
    drawer.show();
    // One rebuild first, so that the pass measured is a rebuild of a full
    // grid, as when the list is refreshed.
    drawer.loadSessions(f.records);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    while (drawer.thumbnailsPending())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents();
    double seconds = 0;
    double landed = 0;
    qint64 addedKb = 0;
    for (auto _ : state) {
        const qint64 before = statusKb("VmRSS:");
        resetPeakRss();
        QElapsedTimer t;
        t.start();
        drawer.loadSessions(f.records);
        seconds += t.nsecsElapsed() / 1e9;
        while (drawer.thumbnailsPending())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::processEvents();
        landed += t.nsecsElapsed() / 1e9;
        addedKb = std::max(addedKb, statusKb("VmHWM:") - before);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    if (drawer.cards().size() != kSessions || drawer.cards().first()->thumbnail().isNull()) {
        state.SkipWithError("the cards have no thumbnails");
        return;
    }
    const double perRebuild = seconds / double(state.iterations());
    state.counters["of_budget"] = perRebuild / 0.100;
    state.counters["landed_vs_ffmpeg"] = landed / double(state.iterations()) / ffmpegSeconds;
    state.counters["landed_of_budget"] = landed / double(state.iterations()) / 0.100;
    state.counters["peak_vs_ffmpeg"] = ffmpegPeakKb > 0 ? double(addedKb) / double(ffmpegPeakKb) : -1;
}
BENCHMARK(BM_DrawerRepopulate80)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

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
