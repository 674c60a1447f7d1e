// Log handler throughput against a plain fprintf + fflush loop writing the
// same bytes to a file, with 1 and 8 threads.

#include "app/shell/Logging.h"

#include <QLoggingCategory>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>

// Times one log line per iteration, first through the installed Qt message handler and then
// through a plain locked write and flush. Both write into one temporary directory that lasts until
// exit. Thread 0 alone opens and closes the shared file, which works because the library holds all
// threads at the loop's start and end.
Q_LOGGING_CATEGORY(lcBench, "velmarinth.bench.log")

namespace {

QTemporaryDir &dir()
{
    static QTemporaryDir d;
    return d;
}

void BM_LogHandler(benchmark::State &state)
{
    if (state.thread_index() == 0) {
        velmarinth::log::openLogFile(dir().filePath(QStringLiteral("bench.log")));
        // Leaves the file as the output to measure, without the cost of a terminal.
        velmarinth::log::setStderrEnabled(false);
        qInstallMessageHandler(velmarinth::log::logMessageHandler);
    }
    const QString msg = QStringLiteral("[AirPlay] packet 12345 size 1400 type video");
    for (auto _ : state)
        qCInfo(lcBench).noquote() << msg;
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Qt's default handler returns before the log file closes, so later messages do not reach
        // a closed log.
        qInstallMessageHandler(nullptr);
        velmarinth::log::closeLogFile();
    }
}
BENCHMARK(BM_LogHandler)->Threads(1)->Threads(8)->UseRealTime();

// Shared by all threads of a run: set before the loop, cleared after it, and written only under
// g_fileMutex in between.
FILE *g_file = nullptr;
std::mutex g_fileMutex;

void BM_FprintfFflush(benchmark::State &state)
{
    if (state.thread_index() == 0)
        g_file = std::fopen(dir().filePath(QStringLiteral("plain.log")).toLocal8Bit().constData(), "w");
    const char *line = "18:05:36 [INFO ] velmarinth.bench.log | [AirPlay] packet 12345 size 1400 type video\n";
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(g_fileMutex); // whole lines, like the handler
        std::fputs(line, g_file);
        std::fflush(g_file);
    }
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        std::fclose(g_file);
        g_file = nullptr;
    }
}
BENCHMARK(BM_FprintfFflush)->Threads(1)->Threads(8)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
