// Edit language figures. The reply reader on 1 MiB adversarial replies (a
// million "[" or "{", many small broken blocks, nested blocks built to make
// every candidate parse long) against one QJsonDocument::fromJson of a
// valid 1 MiB array: it must stay linear. For contrast, the plain
// per-opening definition with no caps on small sizes (quadratic). The
// offline parser per call against a keystroke budget of one 60 Hz frame,
// and applying plus describing a typical list.

#include "bench/edit/BenchTracks.h"
#include "recording/edit/EditApplier.h"
#include "recording/edit/EditCommandParser.h"
#include "recording/edit/EditDescriptions.h"
#include "recording/edit/EditReplyReader.h"
#include "tests/edit/EditLanguageFixtures.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <benchmark/benchmark.h>

using namespace velmarinth::recording;
using namespace velmarinth::bench;

namespace {

constexpr int kMiB = 1 << 20;

// A valid JSON array of edit ops of about `bytes` bytes.
QByteArray validArray(int bytes)
{
    QByteArray out = "[";
    const QByteArray op = R"({"target":"zoom.add","atSec":12.5,"endSec":15,"value":2,"rect":{"x":0.25,"y":0.5,"w":0,"h":0},"spatial":true})";
    while (out.size() + op.size() + 2 < bytes) {
        if (out.size() > 1)
            out += ',';
        out += op;
    }
    out += ']';
    return out;
}

// Blocks nested so that every candidate but the innermost holds the whole
// long string and fails only at its very end (a trailing comma).
QByteArray nestedLongFailures(int bytes, int depth)
{
    QByteArray out(depth, '[');
    out += '"';
    out += QByteArray(bytes - 3 * depth - 2, 'a');
    out += '"';
    out += ']';
    for (int i = 1; i < depth; ++i)
        out += ",]";
    return out;
}

enum Kind { Brackets, Braces, QuotedBrackets, SmallBrokenBlocks, NestedLongFailures, ValidArray, ValidInProse };

QByteArray reply(Kind kind, int bytes)
{
    switch (kind) {
    case Brackets:
        return QByteArray(bytes, '[');
    case Braces:
        return QByteArray(bytes, '{');
    case QuotedBrackets:
        return QByteArray("[\"").repeated(bytes / 2);
    case SmallBrokenBlocks:
        return QByteArray("[x]").repeated(bytes / 3);
    case NestedLongFailures:
        return nestedLongFailures(bytes, 512);
    case ValidArray:
        return validArray(bytes);
    case ValidInProse:
        return "Sure, here are the edits you asked for [see below]:\n```json\n" + validArray(bytes - 200)
            + "\n```\nAnything else?";
    }
    return {};
}

void BM_ReplyReader(benchmark::State &state)
{
    const QByteArray text = reply(Kind(state.range(0)), int(state.range(1)));
    bool ok = false;
    size_t ops = 0;
    for (auto _ : state) {
        const auto result = parseEditOpsReply(text, &ok);
        ops = result.size();
        benchmark::DoNotOptimize(ops);
    }
    state.SetBytesProcessed(qint64(state.iterations()) * text.size());
    state.counters["ok"] = ok;
    state.counters["ops"] = double(ops);
}
BENCHMARK(BM_ReplyReader)
    ->ArgNames({"kind", "bytes"})
    ->Args({Brackets, kMiB})
    ->Args({Braces, kMiB})
    ->Args({QuotedBrackets, kMiB})
    ->Args({SmallBrokenBlocks, kMiB})
    ->Args({NestedLongFailures, kMiB})
    ->Args({ValidArray, kMiB})
    ->Args({ValidInProse, kMiB})
    ->Args({Brackets, 4 * kMiB})
    ->Unit(benchmark::kMillisecond);

// The outside baseline: one parse of a valid 1 MiB array.
void BM_QJsonParseValid1MiB(benchmark::State &state)
{
    const QByteArray text = validArray(kMiB);
    for (auto _ : state) {
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
        benchmark::DoNotOptimize(doc.isArray());
    }
    state.SetBytesProcessed(qint64(state.iterations()) * text.size());
}
BENCHMARK(BM_QJsonParseValid1MiB)->Unit(benchmark::kMillisecond);

// The linear scan alone, and the per-opening definition it replaces.
void BM_EmbeddedBlocksLinear(benchmark::State &state)
{
    const QByteArray text(int(state.range(0)), '[');
    for (auto _ : state)
        benchmark::DoNotOptimize(embeddedJsonBlocks(text, '[').size());
    state.SetBytesProcessed(qint64(state.iterations()) * text.size());
}
BENCHMARK(BM_EmbeddedBlocksLinear)->RangeMultiplier(4)->Range(8 << 10, 128 << 10)->Arg(kMiB)->Unit(benchmark::kMicrosecond);

void BM_EmbeddedBlocksDefinition(benchmark::State &state)
{
    const QByteArray text(int(state.range(0)), '[');
    for (auto _ : state)
        benchmark::DoNotOptimize(velmarinth::test::referenceJsonBlocks(text, '[').size());
    state.SetBytesProcessed(qint64(state.iterations()) * text.size());
}
BENCHMARK(BM_EmbeddedBlocksDefinition)->RangeMultiplier(4)->Range(8 << 10, 128 << 10)->Unit(benchmark::kMicrosecond);

// The definition with a parse of every candidate and no caps, on the
// nested-failure reply: quadratic in parse work.
void BM_NestedFailuresUncapped(benchmark::State &state)
{
    const QByteArray text = nestedLongFailures(int(state.range(0)), int(state.range(0)) / 2048);
    for (auto _ : state) {
        int parsed = 0;
        for (const JsonBlock &b : embeddedJsonBlocks(text, '[')) {
            QJsonParseError error{};
            QJsonDocument::fromJson(text.mid(b.begin, b.end - b.begin + 1), &error);
            ++parsed;
        }
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(qint64(state.iterations()) * text.size());
}
BENCHMARK(BM_NestedFailuresUncapped)->RangeMultiplier(4)->Range(64 << 10, kMiB)->Unit(benchmark::kMillisecond);

// The offline parser, one call per keystroke.
const QStringList &commands()
{
    static const QStringList list{
        "zoom in on the sidebar from 1:05 to 1:12",
        "trim the first 5 seconds",
        "add a title saying Hello world from 0:05",
        "make the cursor red and the background blue",
        "hide the camera at 0:10",
        "louder and quieter mic",
        "remove the zoom here",
        QString::fromUtf8("add a banner \u201CLaunch day\u201D on top"),
    };
    return list;
}

void BM_ParseCommand(benchmark::State &state)
{
    const QList<CursorSample> track;
    size_t i = 0;
    for (auto _ : state) {
        const auto ops = parseEditCommand(commands().at(qsizetype(i++ % size_t(commands().size()))), 30.0, track,
                                          QSize(1920, 1080), 3600.0);
        benchmark::DoNotOptimize(ops.size());
    }
}
BENCHMARK(BM_ParseCommand)->Unit(benchmark::kMicrosecond);

// "zoom in here" looks up the cursor position nearest to the playhead in a
// one-hour track at 60 Hz.
void BM_ParseCommandHourTrack(benchmark::State &state)
{
    const QList<CursorSample> track = oneHourTrack(216000, 3600.0);
    for (auto _ : state) {
        const auto ops = parseEditCommand(QStringLiteral("zoom in here"), 1800.0, track, QSize(1920, 1080), 3600.0);
        benchmark::DoNotOptimize(ops.size());
    }
}
BENCHMARK(BM_ParseCommandHourTrack)->Unit(benchmark::kMicrosecond);

// The keystroke budget: one frame at 60 Hz.
void BM_KeystrokeBudget60Hz(benchmark::State &state)
{
    for (auto _ : state)
        state.SetIterationTime(1.0 / 60.0);
}
BENCHMARK(BM_KeystrokeBudget60Hz)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

// Applying and describing a typical command's ops.
void BM_ApplyAndDescribe(benchmark::State &state)
{
    const SmartProject base = velmarinth::test::fullProject();
    const auto ops = parseEditCommand(QStringLiteral("make the cursor red and the background blue, zoom in here"), 12.0,
                                      {}, QSize(1920, 1080), 60.0);
    for (auto _ : state) {
        SmartProject p = base;
        std::vector<bool> flags;
        applyEditOps(p, ops, -1, &flags);
        benchmark::DoNotOptimize(describeEditOps(ops, flags, p.duration, &p).size());
    }
}
BENCHMARK(BM_ApplyAndDescribe)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
