/*
 * Runs one list of edit operations over three fixed projects and aborts at the first broken rule.
 * exerciseOps drives it: each project is copied, edited, and checked by checkProject against fixed
 * ranges and against the untouched original. The trim, the description and the request context
 * then follow on the same copy. A shared vector of per-operation flags ties the steps together:
 * the edit pass sets it, the trim pass adds to it and the description reads it, so their order
 * matters.
 */
#pragma once
// What every edit-language fuzz input goes through after it became
// operations: applied to a few projects (a full one, one of unknown length,
// one read from a strange file), trimmed, described and put into a request
// context, with the invariants the viewer and the renderers rely on checked
// after each step. A broken invariant aborts, which libFuzzer reports.

#include "recording/edit/EditApplier.h"
#include "recording/edit/EditContext.h"
#include "recording/edit/EditDescriptions.h"
#include "recording/edit/EditReplyReader.h"
#include "tests/edit/EditLanguageFixtures.h"

#include <QJsonObject>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

namespace velmarinth::fuzz {

[[noreturn]] inline void broken(const char *what)
{
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The do/while wrapper makes the macro a single statement, so it can be the body of an if or a
// loop without braces. Unlike assert it stays active when NDEBUG is defined, and the full name of
// broken lets code outside this namespace use it.
#define EDIT_FUZZ_CHECK(cond)                                                                                         \
    do {                                                                                                              \
        if (!(cond))                                                                                                  \
            ::velmarinth::fuzz::broken(#cond);                                                                        \
    } while (0)

// Builds the starting projects. They must themselves pass checkProject, since values no operation
// touched are checked along with the edited ones.
inline std::vector<recording::SmartProject> fuzzProjects()
{
    using namespace recording;
    std::vector<SmartProject> projects;
    SmartProject full = test::fullProject();
    full.camera.segments = {CameraSegmentFile{"webcam.mov", 2000, 10000}, CameraSegmentFile{"webcam_2.mov", 20000, 0}};
    full.camera.spans = {CameraSpan{6200, 8000, "hidden", {}, 300}};
    full.iphone.spans = {CameraSpan{1000, 3000, "focus", {}, 300}};
    projects.push_back(full);
    projects.push_back(SmartProject{}); // nothing, length unknown
    SmartProject strange = test::fullProject();
    strange.duration = std::numeric_limits<double>::quiet_NaN();
    // Start still lies before end, but the difference no longer fits in a qint64, so code that
    // subtracts the two without care overflows. Indexing the first segment relies on the full
    // fixture having at least one zoom.
    strange.zoom.segments[0].startMs = std::numeric_limits<qint64>::min() + 1;
    strange.zoom.segments[0].endMs = std::numeric_limits<qint64>::max() - 1;
    projects.push_back(strange);
    return projects;
}

inline bool finite(double v)
{
    return std::isfinite(v);
}

// Values the applier may have written are in their documented ranges.
inline void checkProject(const recording::SmartProject &p, const recording::SmartProject &before)
{
    using namespace recording;
    for (const ZoomSegment &z : p.zoom.segments) {
        EDIT_FUZZ_CHECK(finite(z.cx) && finite(z.cy) && finite(z.level));
        EDIT_FUZZ_CHECK(z.startMs < z.endMs);
        EDIT_FUZZ_CHECK(z.level >= 1.0 && z.level <= kMaxZoomLevel);
        // Only appended segments are held to the time and centre limits. The strange project's
        // first segment starts near the lowest qint64 and would fail them without any edit.
        if (z.edit) { // appended by an edit
            EDIT_FUZZ_CHECK(z.startMs >= 0 && z.endMs <= qint64(kMaxEditSeconds * 1000));
            EDIT_FUZZ_CHECK(z.cx >= 0 && z.cx <= 1 && z.cy >= 0 && z.cy <= 1);
        }
    }
    for (const BlurItem &b : p.blurs) {
        EDIT_FUZZ_CHECK(b.startMs < b.endMs);
        EDIT_FUZZ_CHECK(finite(b.x) && finite(b.y) && finite(b.w) && finite(b.h) && finite(b.strength));
        // The 1e-12 leaves room for rounding when x and w are added for a box that touches the
        // right or bottom edge.
        EDIT_FUZZ_CHECK(b.x >= 0 && b.y >= 0 && b.x + b.w <= 1.0 + 1e-12 && b.y + b.h <= 1.0 + 1e-12);
        EDIT_FUZZ_CHECK(b.strength >= 0 && b.strength <= 1);
    }
    for (const CaptionItem &c : p.captions) {
        EDIT_FUZZ_CHECK(finite(c.tStart) && finite(c.tEnd) && c.tStart < c.tEnd);
        EDIT_FUZZ_CHECK(!c.text.trimmed().isEmpty());
    }
    for (const QList<CameraSpan> *spans : {&p.camera.spans, &p.iphone.spans}) {
        // Applies to the fixture's own spans as well, which last 1800 and 2000 ms, so any span
        // added to the fixtures must be at least 499 ms long.
        for (const CameraSpan &s : *spans)
            EDIT_FUZZ_CHECK(s.start < s.end && s.end - s.start >= 499);
    }
    // A NaN fails both comparisons, so these range checks need no separate finite test.
    EDIT_FUZZ_CHECK(p.cursor.size >= 0.5 && p.cursor.size <= kMaxCursorSize);
    EDIT_FUZZ_CHECK(p.camera.size >= 0.05 && p.camera.size <= 0.6);
    EDIT_FUZZ_CHECK(p.camera.round >= 0 && p.camera.round <= 1);
    EDIT_FUZZ_CHECK(p.audio.system.gain >= 0 && p.audio.system.gain <= 2);
    EDIT_FUZZ_CHECK(p.audio.mic.gain >= 0 && p.audio.mic.gain <= 2);
    // A size outside the range passes only if it is the one the project started with. The two
    // colours below follow the same pattern: valid hex, or unchanged.
    EDIT_FUZZ_CHECK(p.iphone.size == before.iphone.size || (p.iphone.size >= 0.05 && p.iphone.size <= 0.9));
    EDIT_FUZZ_CHECK(isHexColor(p.cursor.color) || p.cursor.color == before.cursor.color);
    EDIT_FUZZ_CHECK(isHexColor(p.background.color) || p.background.color == before.background.color);
}

// Applies, trims, describes and remembers `ops` on every fuzz project.
inline void exerciseOps(const std::vector<recording::EditOp> &ops, int selectedZoom, const QString &asked)
{
    using namespace recording;
    for (const EditOp &op : ops)
        EDIT_FUZZ_CHECK(isKnownEditTarget(op.target));
    // Built once and kept for later inputs. Each round edits its own copy, so nothing one input
    // changes reaches the next.
    static const std::vector<SmartProject> projects = fuzzProjects();
    for (const SmartProject &before : projects) {
        SmartProject p = before;
        std::vector<bool> flags;
        const int changed = applyEditOps(p, ops, selectedZoom, &flags);
        EDIT_FUZZ_CHECK(flags.size() == ops.size());
        // The returned count must match the flags exactly, with one flag per operation, whether or
        // not it changed anything.
        EDIT_FUZZ_CHECK(changed == int(std::count(flags.begin(), flags.end(), true)));
        checkProject(p, before);

        double trimIn = 0.0;
        double trimOut = -1.0;
        // Receives the flags already set by the edit pass. The project's duration may be NaN here,
        // yet both trim ends must come out finite.
        const int trimmed = applyTrimOps(p.duration, &trimIn, &trimOut, ops, &flags);
        EDIT_FUZZ_CHECK(trimmed >= 0 && finite(trimIn) && finite(trimOut) && trimIn >= 0);
        // Holds only if the trim pass keeps the earlier flags and marks other operations: with two
        // edits applied and one trim, three flags are set. An operation counted by both passes
        // would break the sum.
        EDIT_FUZZ_CHECK(changed + trimmed == int(std::count(flags.begin(), flags.end(), true)));
        if (trimmed > 0)
            EDIT_FUZZ_CHECK(trimOut - trimIn >= 0.1 - 1e-9 || trimOut <= 0);

        const QString summary = describeEditOps(ops, flags, p.duration, &p);
        // An empty summary always passes; what fails is text describing a change when no operation
        // took effect.
        EDIT_FUZZ_CHECK(summary.isEmpty() == (changed + trimmed == 0) || summary.isEmpty());
        const QString context = editHistoryJson(QJsonObject{{"playheadSec", 1}}, {{asked, summary}}, 2000);
        EDIT_FUZZ_CHECK(!context.isEmpty());

        std::vector<std::pair<double, double>> spans;
        for (const CaptionItem &c : p.captions)
            spans.emplace_back(c.tStart, c.tEnd);
        // Caption times serve as the sample spans. Each must get exactly one lane from 0 to 3,
        // however many captions overlap.
        const std::vector<int> lanes = mapSpanIndices(spans, 4);
        EDIT_FUZZ_CHECK(lanes.size() == spans.size());
        for (int lane : lanes)
            EDIT_FUZZ_CHECK(lane >= 0 && lane < 4);
    }
}

} // namespace velmarinth::fuzz
