// The sessions library on the GUI thread, each figure beside its baseline:
//
// - SessionArchive::refresh over 1,000 generated sessions of 50 keyframes
//   each (a rescan the drawer and the console home run on the GUI thread),
//   against the 100 ms budget of a GUI-thread step and beside a Python
//   script that reads the same session.json files with its json module
//   (bench/archive/parse_sessions.py; its own timing, without start-up);
// - SessionRecap::load of a recap of 100 JPEG items (manifest, confinement
//   checks, decoding within the budget), time and peak memory, beside a
//   bare QImageReader loop that decodes the same 100 files.
//
// Peak memory is the growth of the process's resident high-water mark
// during one run (reset through /proc/self/clear_refs before it).
//
// --cores=N pins to the first N CPUs (default 0: leave the affinity as
// started, e.g. under taskset).

#include "bench/support/BenchCores.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <fstream>
#include <memory>
#include <string>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

constexpr int kSessions = 1000;
constexpr int kKeyframes = 50;
constexpr int kRecapItems = 100;

QString g_pythonScript;

// One temporary library of kSessions take folders for the whole run.
struct Library {
    QTemporaryDir dir;
    QString root;
    Library()
    {
        root = dir.path() + QStringLiteral("/sessions");
        QDir().mkpath(root);
        const QDateTime first(QDate(2025, 1, 1), QTime(9, 0));
        for (int s = 0; s < kSessions; ++s) {
            const QDateTime start = first.addSecs(qint64(s) * 3607);
            const QString name = start.toString(QStringLiteral("yyyyMMdd_HHmmss"));
            const QString folder = root + QLatin1Char('/') + name;
            QDir().mkpath(folder);
            QJsonArray keyframes;
            for (int k = 0; k < kKeyframes; ++k) {
                keyframes.append(QJsonObject {
                    {QStringLiteral("path"), QStringLiteral("keyframes/kf_%1.jpg").arg(k, 3, 10, QLatin1Char('0'))},
                    {QStringLiteral("sec"), k * 4.25},
                    {QStringLiteral("source"), QStringLiteral("scene_change")},
                    {QStringLiteral("title"), QStringLiteral("Settings > Privacy & Security")},
                    {QStringLiteral("ocr_text"),
                     QStringLiteral("Location Services  On  Tracking  Analytics & Improvements  Apple Advertising")},
                });
            }
            const QJsonObject session {
                {QStringLiteral("session_id"), name},
                {QStringLiteral("start_time"), start.toString(Qt::ISODateWithMs)},
                {QStringLiteral("duration"), 42.5 + s % 300},
                {QStringLiteral("canvas"), QStringLiteral("1170x2532")},
                {QStringLiteral("mp4_path"), QStringLiteral("recording.mp4")},
                {QStringLiteral("screenshot_count"), 2},
                {QStringLiteral("thumbnail_path"), QStringLiteral("thumbnail.png")},
                {QStringLiteral("keyframes"), keyframes},
                {QStringLiteral("ai_summary"), QStringLiteral("A walk through the privacy settings.")},
            };
            QFile file(folder + QStringLiteral("/session.json"));
            if (!file.open(QIODevice::WriteOnly))
                qFatal("cannot write %s", qPrintable(file.fileName()));
            file.write(QJsonDocument(session).toJson(QJsonDocument::Indented));
        }
    }
};

Library &library()
{
    static Library lib;
    return lib;
}

// A recap folder of kRecapItems 1280 x 720 JPEG items.
struct RecapFolder {
    QTemporaryDir dir;
    QString folder;
    QStringList files;
    RecapFolder()
    {
        folder = dir.path() + QStringLiteral("/20250101_090000");
        QDir().mkpath(folder);
        SessionRecap recap;
        recap.setSessionDir(folder);
        for (int i = 0; i < kRecapItems; ++i) {
            QImage image(1280, 720, QImage::Format_RGB32);
            image.fill(QColor::fromHsv((i * 37) % 360, 160, 200));
            QPainter painter(&image);
            painter.setPen(Qt::black);
            painter.drawText(image.rect(), Qt::AlignCenter, QStringLiteral("Item %1").arg(i));
            painter.end();
            const QString path = folder + QStringLiteral("/pin_%1.jpg").arg(i + 1, 3, 10, QLatin1Char('0'));
            image.save(path, "JPG", 85);
            files << path;
            recap.addPlaybackPin(path, QImage(), QString(), QDateTime::currentDateTime(), i * 2.0);
        }
        recap.save();
    }
};

RecapFolder &recapFolder()
{
    static RecapFolder f;
    return f;
}

long statusKb(const char *key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0)
            return std::stol(line.substr(prefix.size()));
    }
    return -1;
}

void resetPeak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_ArchiveRefresh(benchmark::State &state)
{
    SessionArchive archive(library().root);
    int listed = 0;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        archive.refresh();
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        listed = int(archive.list().size());
    }
    if (listed != kSessions)
        state.SkipWithError("not every session was listed");
    state.counters["sessions"] = listed;
    state.counters["budget_ms"] = 100;
}

// Python's json over the same files (its own timer; the median of its runs
// is reported as each iteration's time).
void BM_PythonBaseline(benchmark::State &state)
{
    for (auto _ : state) {
        QProcess python;
        python.start(QStringLiteral("python3"), {g_pythonScript, library().root, QStringLiteral("5")});
        if (!python.waitForFinished(300000) || python.exitCode() != 0) {
            state.SkipWithError("python3 failed");
            return;
        }
        const QStringList fields = QString::fromUtf8(python.readAllStandardOutput()).split(QLatin1Char(' '));
        if (fields.size() != 3 || fields[0].toInt() != kSessions) {
            state.SkipWithError("python3 listed another number of sessions");
            return;
        }
        state.SetIterationTime(fields[2].toDouble() / 1000.0);
        state.counters["best_ms"] = fields[1].toDouble();
    }
}

void BM_RecapLoad(benchmark::State &state)
{
    const QString folder = recapFolder().folder;
    long peakKb = 0;
    int loaded = 0;
    for (auto _ : state) {
        auto recap = std::make_unique<SessionRecap>();
        resetPeak();
        const long before = statusKb("VmRSS");
        QElapsedTimer t;
        t.start();
        loaded = recap->load(folder);
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        peakKb = std::max(peakKb, statusKb("VmHWM") - before);
    }
    if (loaded != kRecapItems)
        state.SkipWithError("not every item was loaded");
    state.counters["items"] = loaded;
    state.counters["peak_MiB"] = double(peakKb) / 1024.0;
}

void BM_BareImageReaderLoop(benchmark::State &state)
{
    const QStringList files = recapFolder().files;
    long peakKb = 0;
    for (auto _ : state) {
        QList<QImage> images;
        resetPeak();
        const long before = statusKb("VmRSS");
        QElapsedTimer t;
        t.start();
        for (const QString &file : files) {
            QImageReader reader(file);
            images.append(reader.read());
        }
        state.SetIterationTime(double(t.nsecsElapsed()) / 1e9);
        peakKb = std::max(peakKb, statusKb("VmHWM") - before);
        benchmark::DoNotOptimize(images);
    }
    state.counters["peak_MiB"] = double(peakKb) / 1024.0;
}

} // namespace

BENCHMARK(BM_ArchiveRefresh)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PythonBaseline)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_RecapLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareImageReaderLoop)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char **argv)
{
    std::vector<char *> rest;
    bench::takeCoresArgument(argc, argv, rest, 0);
    int restCount = int(rest.size());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(restCount, rest.data());
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false"));
    g_pythonScript = QStringLiteral(VELMARINTH_SOURCE_DIR "/bench/archive/parse_sessions.py");
    benchmark::Initialize(&restCount, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
