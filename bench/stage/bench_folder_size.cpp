// The settings page's sessions-folder size: folderSizeBytes over 50,000
// files in 500 folders, beside the same sum by GNU find piped into awk and by
// du -sb --apparent-size (which also counts the folders' own sizes). Both
// baselines are started with argument lists; the page cache is warm for all
// three after the first round. Read the figures as ratios to the baselines.

#include "stage/StageFolderSize.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

using namespace velmarinth;

namespace {

const QString &tree()
{
    static QTemporaryDir dir;
    static bool built = false;
    if (!built) {
        built = true;
        for (int d = 0; d < 500; ++d) {
            const QString folder = dir.path() + QStringLiteral("/take%1").arg(d);
            QDir().mkpath(folder);
            for (int f = 0; f < 100; ++f) {
                QFile file(folder + QStringLiteral("/part%1.bin").arg(f));
                if (file.open(QIODevice::WriteOnly))
                    file.write(QByteArray(1 + (d * 100 + f) % 4096, 'x'));
            }
        }
    }
    static const QString path = dir.path();
    return path;
}

void BM_FolderSizeBytes(benchmark::State &state)
{
    const QString path = tree();
    for (auto _ : state)
        benchmark::DoNotOptimize(stage::folderSizeBytes(path));
    state.SetLabel("folderSizeBytes, 50,000 files in 500 folders");
}

void BM_FindPrintfAwk(benchmark::State &state)
{
    const QString path = tree();
    for (auto _ : state) {
        QProcess find;
        QProcess awk;
        find.setStandardOutputProcess(&awk);
        find.start(QStringLiteral("find"), {QStringLiteral("-P"), path, QStringLiteral("-type"), QStringLiteral("f"),
                                            QStringLiteral("-printf"), QStringLiteral("%s\\n")});
        awk.start(QStringLiteral("awk"), {QStringLiteral("{s+=$1} END {print s}")});
        find.waitForFinished(-1);
        awk.waitForFinished(-1);
        benchmark::DoNotOptimize(awk.readAllStandardOutput());
    }
    state.SetLabel("find -P DIR -type f -printf '%s\\n' | awk '{s+=$1} END {print s}'");
}

void BM_DuApparentSize(benchmark::State &state)
{
    const QString path = tree();
    for (auto _ : state) {
        QProcess du;
        du.start(QStringLiteral("du"), {QStringLiteral("-sb"), QStringLiteral("--apparent-size"), path});
        du.waitForFinished(-1);
        benchmark::DoNotOptimize(du.readAllStandardOutput());
    }
    state.SetLabel("du -sb --apparent-size DIR");
}

} // namespace

BENCHMARK(BM_FolderSizeBytes)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_FindPrintfAwk)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_DuApparentSize)->Unit(benchmark::kMillisecond)->MinTime(2.0);

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
