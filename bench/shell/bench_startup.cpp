// Time from process start to "Velmarinth initialisation complete." of the
// real program, offscreen, in a fresh private data tree each run.

#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// Starts the real program once per iteration and measures until its completion message appears in
// the output. The environment and the temporary home are prepared with the timing paused, and the
// process is killed with it paused again.
void BM_StartupToInitComplete(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir root;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), root.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), root.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), root.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), root.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        state.ResumeTiming();

        p.start(QStringLiteral(VELMARINTH_PROGRAM), {});
        QByteArray out;
        // Output is collected because the message may arrive split over two reads. The loop also
        // ends when ten seconds pass without output or the program exits.
        while (!out.contains("Velmarinth initialisation complete.") && p.waitForReadyRead(10000))
            out += p.readAll();

        state.PauseTiming();
        p.kill();
        // The process must be gone before root is destroyed, since that removes the directory it
        // runs in.
        p.waitForFinished();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartupToInitComplete)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
