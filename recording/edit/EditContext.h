#pragma once
// Small helpers around the edit language: the context of the next AI edit
// request with the last few exchanges, the hint line of example commands,
// chapter banners and whole seconds. Free functions without state.

#include "recording/edit/SmartProject.h"

#include <QJsonObject>
#include <QString>

#include <vector>

namespace velmarinth::recording {

// One exchange of an editing session.
struct EditHistoryEntry {
    QString asked; // the command as typed
    QString did;   // what was applied (describeEditOps), or a short outcome
};

// A chapter of a take.
struct ChapterEntry {
    double t = 0.0; // start, seconds on the take timeline
    QString title;
};

// The compact JSON text of `context` with "recent": the last three entries
// (oldest first; each text simplified and cut to 119 characters plus "…"
// when longer than 120). While the text is longer than `maxChars` the oldest
// entry is dropped; with none left "recent" is removed and the context is
// returned whatever its length. Only "recent" is added or removed.
QString editHistoryJson(QJsonObject context, const std::vector<EditHistoryEntry> &history, int maxChars);

// The translated hint line of example commands.
QString editCommandHint();

// One bottom banner per chapter with a title, from its start until the next
// chapter, at most 7 s and at least 1.5 s, never past a known end of the take
// (`duration` 0 or less = unknown). Chapters whose time is not finite are
// left out.
std::vector<CaptionItem> captionsFromChapters(std::vector<ChapterEntry> chapters, double duration);

// The whole units of a non-negative amount: 0 for x <= 0, else
// floor(x + 1e-9) (so 2.9999999999 counts as 3), at most INT_MAX.
int wholeSeconds(double x);

} // namespace velmarinth::recording
