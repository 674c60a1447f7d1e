#pragma once
// Reading an AI service's reply to a typed edit command into edit
// operations, and the small lookups the edit language shares with the viewer
// (colour check, lanes of overlapping spans, the zoom segment at a time).
//
// Replies are untrusted: they are read with a size cap, the search for JSON
// inside prose is one linear pass with a bracket stack, parse attempts are
// capped, numbers that are not finite read as absent, and a background image
// is accepted only from the session folder or the program's own background
// folders. Free functions without state; safe on any thread.

#include "recording/edit/EditRecords.h"
#include "recording/edit/SmartProject.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace velmarinth::recording {

// Replies longer than this are not read at all.
inline constexpr qsizetype kMaxEditReplyBytes = 4 * 1024 * 1024;
// At most this many embedded candidates are handed to the JSON parser...
inline constexpr int kMaxEditReplyParseAttempts = 64;
// ...and together they may hold at most this many times the reply's bytes.
inline constexpr int kEditReplyParseBudgetFactor = 4;

// Reads a reply: the whole (trimmed) text as JSON, else the first embedded
// "[…]" block, then the first "{…}" block, that is an accepted edit document.
// `ok` is false at entry and true when a document was accepted (its list may
// be empty). A "background.image" op is kept only when its path is empty or
// names an existing image inside `sessionDir` or a program background folder
// (programBackgroundDirs); the kept op carries the image's canonical path.
std::vector<EditOp> parseEditOpsReply(const QByteArray &reply, bool *ok = nullptr,
                                      const QString &sessionDir = QString());

// The three accepted shapes: an array of ops, {"edits": [...]}, one op. The
// list is replaced only when the document is accepted.
bool editOpsFromDocument(const QJsonDocument &doc, std::vector<EditOp> &ops);
// The valid ops of the array, in order; other elements are skipped.
std::vector<EditOp> editOpsFromJsonArray(const QJsonArray &array);
// True when "target" is a known target; `op` is then reset and filled.
bool editOpFromJson(const QJsonObject &object, EditOp &op);

// The targets of the edit language, in their documented order.
enum class EditTarget : int {
    Unknown = -1,
    ZoomAdd,
    ZoomExtendMs,
    ZoomLevel,
    ZoomRemove,
    CursorSize,
    CursorStyle,
    CursorColor,
    BackgroundEnabled,
    BackgroundImage,
    BackgroundStyle,
    BackgroundColor,
    BackgroundColor2,
    AudioSystemMuted,
    AudioMicMuted,
    AudioSystemGain,
    AudioMicGain,
    CameraSize,
    CameraRound,
    CameraEnabled,
    CameraLayout,
    CameraSpanAdd,
    CameraSpanRemove,
    IphoneEnabled,
    IphonePosition,
    IphoneSize,
    IphoneFrame,
    IphoneSpanAdd,
    IphoneSpanRemove,
    CaptionsEnabled,
    BlurAdd,
    BlurRemove,
    TextAdd,
    TextRemove,
    TrimStart,
    TrimEnd,
};

// Exact, case-sensitive, whole string; Unknown for every other text.
EditTarget editTargetOf(const QString &target);
bool isKnownEditTarget(const QString &target);
// The 35 targets of the edit language, in their documented order.
const QStringList &knownEditTargets();
// "#" and six or eight ASCII hexadecimal digits.
bool isHexColor(const QString &text);

// One lane per span (start, end seconds) so that overlapping spans sit in
// different lanes, at most max(maxLanes, 1) of them; in input order.
std::vector<int> mapSpanIndices(const std::vector<std::pair<double, double>> &spans, int maxLanes);
// The last segment with startMs <= t×1000 (truncated) <= endMs, or -1.
int zoomSegmentIndexAt(const QList<ZoomSegment> &segments, double t);

// One balanced block found in a reply: byte offsets of its opening and its
// matching closing bracket.
struct JsonBlock {
    qsizetype begin = 0;
    qsizetype end = 0; // inclusive

    bool operator==(const JsonBlock &) const = default;
};

// Every block that opens with `open` ('[' or '{') and closes within the
// text, in the order of the openings. Each opening is matched as if a scan
// started there: strings (double quotes, backslash escapes) are tracked from
// that opening, and only brackets of its own kind are counted. Linear time:
// scans that reach the same string state merge. Blocks nested deeper than the
// JSON parser accepts are left out (they could never parse).
std::vector<JsonBlock> embeddedJsonBlocks(const QByteArray &text, char open);

// The program's own background folders: "backgrounds" under each of the
// program's data locations that exists.
QStringList programBackgroundDirs();

// Checks a background image path from a reply: true when it is empty, or
// names an existing, readable image file whose canonical path lies inside
// `sessionDir` or one of `backgroundDirs` (a relative path is resolved
// against those folders in that order); `path` then becomes the canonical
// path. False for anything else (other folders, `..` or symlink escapes,
// URLs, control characters, non-images, special files).
bool acceptReplyBackgroundImage(QString &path, const QString &sessionDir, const QStringList &backgroundDirs);

} // namespace velmarinth::recording
