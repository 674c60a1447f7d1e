#pragma once
// The offline edit-command parser: one typed English command ("zoom in
// here", "trim the first 5 seconds", "add a title saying Welcome at 0:05")
// becomes edit operations without any network service.
//
// Not a grammar: a fixed cascade of substring tests on the lower-cased
// command; a word is found anywhere, also inside a longer word, and one
// command can yield several ops. It never fails: an unrecognised command
// yields an empty list. The ops go through the same applier as an AI
// reply's. Free functions without state; the patterns are compiled once per
// process (thread-safe) and only read afterwards.

#include "recording/edit/EditRecords.h"

#include <QList>
#include <QSize>
#include <QString>

#include <vector>

namespace velmarinth::recording {

// A place named in a command: a normalised rectangle (when `has`) and a
// normalised centre to zoom into.
struct CommandPlace {
    bool has = false;
    double x = 0.0;
    double y = 0.0;
    double w = 1.0;
    double h = 1.0;
    double cx = 0.5;
    double cy = 0.5;
};

// `playheadSec`: the editor's position; `cursor`: the take's cursor track in
// video pixels; `videoSize`: the project's video width and height;
// `durationSec`: the take's length (0 or less when unknown).
std::vector<EditOp> parseEditCommand(const QString &command, double playheadSec, const QList<CursorSample> &cursor,
                                     QSize videoSize, double durationSec);

// The first "m:ss" time of the lowered text (else "at N s"), in seconds, or
// -1. `end`, when given, receives a second "m:ss" time and is left untouched
// when there is none.
double parseCommandTimes(const QString &lowered, double *end = nullptr);

// The text in quotation marks ("…", “…”, '…'), else what follows "saying",
// "that says", "which says" or "reading" (without a trailing "from/at/between
// <time>…"); trimmed. Empty when there is none.
QString extractQuotedText(const QString &command);

// The colour of the first colour word of the table found in the lowered
// text ("red" "#C0392B" … "gray" "#7F8C8D"), or empty.
QString colorForWord(const QString &lowered);

// The sidebar, toolbar or corner; else, with a cursor track and a known
// video size, the cursor position nearest to `time` (the last one for a
// negative time) as the centre, plus a 0.3 × 0.24 box around it when the
// text says "here", "this" or "the cursor".
CommandPlace placeForCommand(const QString &lowered, double time, const QList<CursorSample> &cursor,
                             QSize videoSize);

} // namespace velmarinth::recording
