// clicks.json of an hour's take at the start's reservation (108,000 events):
// the program's writer against QJsonDocument, the obvious way to write the
// same file. Text only, and text plus the atomic write writeJson does.

#include "recording/capture/InputCapture.h"
#include "recording/edit/SessionFile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace velmarinth::recording;

namespace {

// Times two ways of turning one fixed list of pointer events into JSON text, first the text alone
// and then the text with a file write. events() builds the list on its first call and hands out
// the same object afterwards, so both ways serialise identical input with the same kGeometry. The
// text runs also report throughput from the size of the result.
constexpr int kEvents = 108000;

const QList<InputEvent> &events()
{
    // Moves every 33 ms with a press now and then, positions at 150 %
    // (fractions, as on a scaled screen).
    static const QList<InputEvent> list = [] {
        QList<InputEvent> out;
        out.reserve(kEvents);
        // Times run up to 107,999 * 33 = 3,563,967 ms, just under an hour. Event 0 gets type 1,
        // event 40 type 2, event 80 type 1 again, and those between get 0. Dividing by 1.5 gives
        // positions such as 7 / 1.5 = 4.666..., so the text has long fractions to print.
        for (int i = 0; i < kEvents; ++i)
            out.append({qint64(i) * 33, i % 40 == 0 ? 1 + (i / 40) % 2 : 0, (i * 7 % 2880) / 1.5,
                        (i * 13 % 1620) / 1.5});
        return out;
    }();
    return list;
}

const ClicksGeometry kGeometry{120.0, 80.0, 1.5, 1920, 1080};

// Builds the whole tree in memory, one small object per event, before any text exists. QJsonObject
// keeps its keys sorted, so the output begins with "events", not with "version" as written here.
QByteArray documentText(const QList<InputEvent> &list)
{
    QJsonArray array;
    for (const InputEvent &e : list)
        array.append(QJsonObject{{"t", e.t}, {"type", e.type}, {"x", e.x}, {"y", e.y}});
    const QJsonObject object{{"version", 1},
                             {"t0_basis", "recording_start"},
                             {"geometry", QJsonObject{{"originXpts", kGeometry.originXpts},
                                                      {"originYpts", kGeometry.originYpts},
                                                      {"pxPerPt", kGeometry.pxPerPt},
                                                      {"videoW", kGeometry.videoW},
                                                      {"videoH", kGeometry.videoH}}},
                             {"events", array}};
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

void BM_ClicksText_Writer(benchmark::State &state)
{
    qsizetype bytes = 0;
    for (auto _ : state) {
        const QByteArray text = desktopClicksJson(kGeometry, events());
        bytes = text.size();
        benchmark::DoNotOptimize(text.constData());
    }
    // The input is the same in each iteration, so the last size times the iteration count is the
    // total.
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ClicksText_Writer)->Unit(benchmark::kMillisecond);

void BM_ClicksText_QJsonDocument(benchmark::State &state)
{
    qsizetype bytes = 0;
    for (auto _ : state) {
        const QByteArray text = documentText(events());
        bytes = text.size();
        benchmark::DoNotOptimize(text.constData());
    }
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["bytes"] = double(bytes);
}
BENCHMARK(BM_ClicksText_QJsonDocument)->Unit(benchmark::kMillisecond);

// What writeJson does: a snapshot of the list, the text, the atomic write.
void BM_WriteJson_Writer(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clicks.json"));
    for (auto _ : state) {
        // QList is implicitly shared: this copy raises a reference count and doesn't duplicate the
        // events.
        const QList<InputEvent> snapshot = events();
        if (!writeJsonTextFile(path, desktopClicksJson(kGeometry, snapshot)))
            state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_WriteJson_Writer)->Unit(benchmark::kMillisecond);

void BM_WriteJson_QJsonDocument(benchmark::State &state)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("clicks.json"));
    for (auto _ : state) {
        const QList<InputEvent> snapshot = events();
        // An error ends the loop, so a failed write isn't reported as a fast one.
        if (!writeJsonTextFile(path, documentText(snapshot)))
            state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_WriteJson_QJsonDocument)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
