// The offline edit-command parser: a fixed cascade of substring tests. The
// order of the steps matters (earlier steps decide what later ones see), so
// it follows the cascade exactly; see the header for the contract.

#include "recording/edit/EditCommandParser.h"

#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace velmarinth::recording {
namespace {

// Compiled once per process; matching only reads them.
struct Patterns {
    // Minutes and seconds, as in "1:05". The patterns without the case option are matched against
    // lowered text or hold no letters.
    QRegularExpression clock{QStringLiteral("(\\d+):(\\d{1,2})")};
    QRegularExpression atSeconds{QStringLiteral("at\\s+(\\d+)\\s*s")};
    QRegularExpression quoted{QStringLiteral("[\"\u201C'][^\"\u201D']+[\"\u201D']")};
    // Takes everything up to the end of the command. It runs on the text as typed, so that the
    // banner keeps its capitals, and therefore has to ignore case itself.
    QRegularExpression introduced{QStringLiteral("(?:saying|that says|which says|reading)\\s+(.+)$"),
                                  QRegularExpression::CaseInsensitiveOption};
    // Cuts a time phrase off an unquoted banner text, together with whatever follows it.
    QRegularExpression trailingTime{QStringLiteral("\\s+(?:from|at|between)\\s+\\d+(?::\\d{1,2})?.*$"),
                                    QRegularExpression::CaseInsensitiveOption};
    QRegularExpression first{QStringLiteral("(?:first|opening)\\s+(\\d+(?:\\.\\d+)?)\\s*s")};
    QRegularExpression last{QStringLiteral("(?:last|final)\\s+(\\d+(?:\\.\\d+)?)\\s*s")};

    Patterns()
    {
        // Compiles the patterns up front, so the first command does not pay for it in the middle
        // of matching.
        for (QRegularExpression *re : {&clock, &atSeconds, &quoted, &introduced, &trailingTime, &first, &last})
            re->optimize();
    }
};

const Patterns &patterns()
{
    // A function-local static is initialised once, even when several threads arrive together.
    static const Patterns p;
    return p;
}

// Whole numbers as typed; one too large for an int reads as 0.
double wholeNumber(QStringView digits)
{
    bool ok = false;
    const int n = digits.toInt(&ok);
    // An oversized part is dropped rather than the whole time: "99999999999:05" reads as 5
    // seconds.
    return ok ? double(n) : 0.0;
}

// A number with optional decimals; one too large to represent reads as 0.
double decimalNumber(QStringView digits)
{
    bool ok = false;
    const double d = digits.toDouble(&ok);
    return ok && std::isfinite(d) ? d : 0.0;
}

struct ColorWord {
    const char *name;
    const char *color;
};

// Table order decides, not word order in the command: "blue and red" gives red.
constexpr ColorWord kColorWords[] = {
    {"red", "#C0392B"},    {"orange", "#E67E22"}, {"yellow", "#F1C40F"}, {"green", "#27AE60"},
    {"teal", "#16A085"},   {"blue", "#2980B9"},   {"purple", "#8E44AD"}, {"pink", "#E91E63"},
    {"white", "#FFFFFF"},  {"black", "#000000"},  {"grey", "#7F8C8D"},   {"gray", "#7F8C8D"},
};

// Substring tests on the lowered command, so "caption" also finds "captions". The string is held
// by reference and must outlive this object.
class Words {
public:
    explicit Words(const QString &lowered) : m_text(lowered) {}
    bool has(const char *word) const { return m_text.contains(QLatin1StringView(word)); }
    bool any(std::initializer_list<const char *> words) const
    {
        return std::any_of(words.begin(), words.end(), [this](const char *w) { return has(w); });
    }

private:
    const QString &m_text;
};

EditOp makeOp(const char *target)
{
    EditOp op;
    op.target = QLatin1StringView(target).toString();
    return op;
}

} // namespace

// Finds the times in a command: "from 0:10 to 0:20" returns 10 and sets `end` to 20. Clock times
// win over the "at 12 s" form, which has no end. The result is -1 when there is no time, and `end`
// is left alone unless a second clock time follows, so the caller has to initialise it.
double parseCommandTimes(const QString &lowered, double *end)
{
    const Patterns &p = patterns();
    QRegularExpressionMatchIterator it = p.clock.globalMatch(lowered);
    if (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        const double start = wholeNumber(m.capturedView(1)) * 60.0 + wholeNumber(m.capturedView(2));
        if (end && it.hasNext()) {
            const QRegularExpressionMatch m2 = it.next();
            *end = wholeNumber(m2.capturedView(1)) * 60.0 + wholeNumber(m2.capturedView(2));
        }
        return start;
    }
    const QRegularExpressionMatch m = p.atSeconds.match(lowered);
    if (m.hasMatch())
        return wholeNumber(m.capturedView(1));
    return -1.0;
}

QString extractQuotedText(const QString &command)
{
    const Patterns &p = patterns();
    const QRegularExpressionMatch quoted = p.quoted.match(command);
    // Quoted text wins over an introducing word, so in a command that says "saying" and also has
    // quotes only the quoted part is used.
    if (quoted.hasMatch()) {
        const QString whole = quoted.captured(0);
        // The match includes both quote marks; one character comes off each side.
        return whole.mid(1, whole.size() - 2).trimmed();
    }
    const QRegularExpressionMatch introduced = p.introduced.match(command);
    if (introduced.hasMatch()) {
        QString text = introduced.captured(1).trimmed();
        // "saying Hello at 0:05" captures "Hello at 0:05" and leaves "Hello".
        text.remove(p.trailingTime);
        return text.trimmed();
    }
    return QString();
}

QString colorForWord(const QString &lowered)
{
    for (const ColorWord &c : kColorWords) {
        if (lowered.contains(QLatin1StringView(c.name)))
            return QLatin1StringView(c.color).toString();
    }
    return QString();
}

CommandPlace placeForCommand(const QString &lowered, double time, const QList<CursorSample> &cursor, QSize videoSize)
{
    const Words w(lowered);
    CommandPlace place;
    // A named region wins over the cursor. Its last two numbers are its centre: the sidebar is
    // 0.28 wide and 1 high, so its centre is 0.14, 0.5. The corner is the top right one.
    if (w.has("sidebar")) {
        place = CommandPlace{true, 0.0, 0.0, 0.28, 1.0, 0.14, 0.5};
    } else if (w.has("toolbar")) {
        place = CommandPlace{true, 0.0, 0.0, 1.0, 0.16, 0.5, 0.08};
    } else if (w.has("corner")) {
        place = CommandPlace{true, 0.66, 0.0, 0.34, 0.3, 0.83, 0.15};
    } else if (!cursor.isEmpty() && videoSize.width() > 0 && videoSize.height() > 0) {
        // Samples whose numbers are not finite are not positions.
        auto usable = [](const CursorSample &s) {
            return std::isfinite(s.t) && std::isfinite(s.x) && std::isfinite(s.y);
        };
        const CursorSample *pick = nullptr;
        if (time >= 0.0) {
            double best = 1e18;
            // The track is in file order and may be unsorted, so every sample is compared. On a
            // tie the earlier one in the list stays.
            for (const CursorSample &s : cursor) {
                if (!usable(s))
                    continue;
                const double d = std::abs(s.t - time);
                if (d < best) {
                    best = d;
                    pick = &s;
                }
            }
        } else {
            // Without a time the last usable sample in the list is taken.
            for (qsizetype i = cursor.size() - 1; i >= 0 && !pick; --i) {
                if (usable(cursor.at(i)))
                    pick = &cursor.at(i);
            }
        }
        if (pick) {
            // Samples are in video pixels, and one outside the frame is moved to its edge.
            place.cx = std::clamp(pick->x / videoSize.width(), 0.0, 1.0);
            place.cy = std::clamp(pick->y / videoSize.height(), 0.0, 1.0);
            // Only these words turn the cursor into a region, a 0.3 by 0.24 box around it that is
            // shifted to stay in the frame: a centre at 0.05 gives x 0, and one at 0.95 gives 0.7.
            // Otherwise `has` stays false and only the centre is filled in, which is enough for a
            // zoom but leaves a blur without a rect.
            if (w.any({"here", "this", "the cursor"})) {
                place.has = true;
                place.x = std::clamp(place.cx - 0.15, 0.0, 0.7);
                place.y = std::clamp(place.cy - 0.12, 0.0, 0.76);
                place.w = 0.3;
                place.h = 0.24;
            }
        }
    }
    return place;
}

// Runs every step over the same lowered text and appends what each finds, so one command can give
// several ops, or none. The ops are meant to be applied in the order they are appended.
std::vector<EditOp> parseEditCommand(const QString &command, double playheadSec, const QList<CursorSample> &cursor,
                                     QSize videoSize, double durationSec)
{
    std::vector<EditOp> ops;
    const double playhead = std::isfinite(playheadSec) ? playheadSec : 0.0;
    const double duration = std::isfinite(durationSec) ? durationSec : 0.0;
    const QString lowered = command.toLower();
    const Words w(lowered);
    const Patterns &p = patterns();

    double end = -1.0;
    double start = parseCommandTimes(lowered, &end);
    // Additions use `time`, which falls back to the playhead. Removals and trims look at `start`,
    // where a negative value still tells that no time was typed.
    const double time = start >= 0.0 ? start : playhead;

    // "caption" belongs to both groups, so step 1 can claim it as a switch before step 2 reads it
    // as a banner.
    const bool textWord = w.any({"banner", "caption", "title"});
    const bool captionsWord = w.any({"caption", "subtitle"});
    const bool cameraWord = w.any({"camera", "webcam"});
    const bool phoneWord = w.any({"iphone", "phone"});
    const bool removeWord = w.any({"remove", "delete", "clear"});

    bool quotedDone = false;
    QString quotedText;
    // Extracted on first use and kept, from the command as typed rather than the lowered copy.
    auto quoted = [&]() -> const QString & {
        if (!quotedDone) {
            quotedText = extractQuotedText(command);
            quotedDone = true;
        }
        return quotedText;
    };
    bool placeDone = false;
    CommandPlace placeFound;
    auto place = [&]() -> const CommandPlace & {
        if (!placeDone) {
            placeFound = placeForCommand(lowered, time, cursor, videoSize);
            placeDone = true;
        }
        return placeFound;
    };

    // Without a second time endSec keeps its default, and the applier then picks the length: 4
    // seconds for a hidden moment, 3 for a focus moment or a banner.
    auto playheadSpan = [&](EditOp &op) {
        op.atSec = time;
        if (end > time)
            op.endSec = end;
    };
    // A negative start goes through as it is and means every item: "remove the blurs" clears them
    // all, while "remove the blur at 0:05" takes those that touch 5 seconds. `start` is captured
    // by reference, so removals after step 12 see the playhead it may have put there.
    auto removalWindow = [&](EditOp &op) {
        op.atSec = start;
        if (start >= 0.0 && end > start)
            op.endSec = end;
    };
    auto threeSecondWindow = [&](EditOp &op) {
        op.atSec = time;
        op.endSec = end > time ? end : time + 3.0;
    };
    auto append = [&](const char *target, auto &&fill) {
        EditOp op = makeOp(target);
        fill(op);
        ops.push_back(std::move(op));
    };
    auto appendValue = [&](const char *target, double value) { append(target, [&](EditOp &op) { op.value = value; }); };
    auto appendStr = [&](const char *target, const QString &str) { append(target, [&](EditOp &op) { op.str = str; }); };

    // 1. Captions on or off.
    bool captionsSwitched = false;
    if (captionsWord) {
        // With a time, "hide the caption at 0:10" is about one moment, so it is left for step 2 to
        // remove.
        if (!removeWord && start < 0.0 && w.any({"hide", "turn off", "disable"})) {
            appendValue("captions.enabled", 0.0);
            captionsSwitched = true;
        } else if (w.any({"turn on", "enable", "back on"}) || (w.has("show") && quoted().isEmpty())) {
            appendValue("captions.enabled", 1.0);
            captionsSwitched = true;
        }
    }

    // 2. Text banners.
    if (!captionsSwitched) {
        auto textAdd = [&]() {
            // No text means no op, so "add a title" alone does nothing here.
            const QString text = quoted();
            if (text.isEmpty())
                return;
            append("text.add", [&](EditOp &op) {
                op.str = text;
                playheadSpan(op);
                if (w.has("top"))
                    op.pos = QStringLiteral("top");
                else if (w.any({"center", "centre", "middle"}))
                    op.pos = QStringLiteral("center");
            });
        };
        if (textWord) {
            // Hiding a banner removes it, since banners have no hidden state of their own.
            if (removeWord || w.has("hide"))
                append("text.remove", removalWindow);
            else
                textAdd();
        } else if (w.any({"saying", "that says"})) {
            textAdd();
        }
    }

    // 3. Trims (not when the command is about text).
    if (!textWord) {
        const bool trimWord = w.any({"trim", "cut", "skip", "crop"});
        QRegularExpressionMatch m;
        // "trim the first 2.5 s" sets the start to 2.5. The relative forms come before typed clock
        // times, so they win when a command has both.
        if (trimWord && (m = p.first.match(lowered)).hasMatch()) {
            appendValue("trim.start", decimalNumber(m.capturedView(1)));
        } else if (trimWord && durationSec > 0.0 && (m = p.last.match(lowered)).hasMatch()) {
            // Counting from the end needs a known length: "cut the last 3 s" of a 60 second take
            // gives 57.
            appendValue("trim.end", std::max(0.0, duration - decimalNumber(m.capturedView(1))));
        } else if (start >= 0.0) {
            // "start at 0:05" is a trim even without a trim word, whereas the end needs one.
            if ((trimWord && w.any({"start", "beginning"})) || w.any({"start at", "start from", "begin at"}))
                appendValue("trim.start", start);
            else if (trimWord && w.has("end"))
                appendValue("trim.end", start);
        }
    }

    // 4. Camera moments.
    if (cameraWord) {
        // Showing the camera means removing its hidden moments. This test has to precede the one
        // for "hide", because "unhide" contains that word.
        if (w.any({"show", "unhide", "bring back", "back on"})
            || (removeWord && w.any({"hide", "hidden", " off"}))) {
            append("camera.span.remove", [&](EditOp &op) {
                op.str = QStringLiteral("hidden");
                removalWindow(op);
            });
        } else if (w.any({"hide", "turn off", " off"})) {
            append("camera.span.add", [&](EditOp &op) {
                op.str = QStringLiteral("hidden");
                playheadSpan(op);
            });
        } else if (w.any({"feature", "highlight", "focus"})) {
            append("camera.span.add", [&](EditOp &op) {
                op.str = QStringLiteral("focus");
                playheadSpan(op);
            });
        }
    }

    // 5. The iPhone layer (the camera wins when both are named).
    if (phoneWord && !cameraWord) {
        // Tested in the same order as the camera and for the same reason.
        if (w.any({"show", "unhide", "bring back", "back on"})
            || (removeWord && w.any({"hide", "hidden", " off"}))) {
            append("iphone.span.remove", [&](EditOp &op) {
                op.str = QStringLiteral("hidden");
                removalWindow(op);
            });
        } else if (w.any({"hide", "turn off", " off"})) {
            append("iphone.span.add", [&](EditOp &op) {
                op.str = QStringLiteral("hidden");
                playheadSpan(op);
            });
        } else if (w.any({"feature", "highlight", "focus", "centre stage", "center stage"})) {
            append("iphone.span.add", [&](EditOp &op) {
                op.str = QStringLiteral("focus");
                playheadSpan(op);
            });
        }
        // Sizes are fixed values rather than steps, so asking for "bigger" twice changes nothing
        // the second time.
        if (w.any({"bigger", "larger"}))
            appendValue("iphone.size", 0.42);
        else if (w.has("smaller"))
            appendValue("iphone.size", 0.18);
        // Naming the frame turns it on unless a negative word is present; the space in "no " keeps
        // "now" from counting as one.
        if (w.any({"frame", "bezel"}))
            appendValue("iphone.frame", w.any({"no ", "without", "remove", " off"}) ? 0.0 : 1.0);
    }

    // 6. Camera size and shape; each line on its own.
    if (cameraWord) {
        // These tests do not exclude each other: "bigger" and "smaller" together append both
        // sizes, and the later one, 0.22, is what remains after applying.
        if (w.any({"bigger", "larger"}))
            appendValue("camera.size", 0.42);
        if (w.has("smaller"))
            appendValue("camera.size", 0.22);
        if (w.has("square"))
            appendValue("camera.round", 0.0);
        if (w.any({"round", "circle"}))
            appendValue("camera.round", 0.5);
    }

    // 7. The cursor.
    if (w.any({"cursor", "pointer"})) {
        if (w.any({"bigger", "larger"}))
            appendValue("cursor.size", 2.0);
        if (w.has("smaller"))
            appendValue("cursor.size", 1.0);
        if (w.has("arrow"))
            appendStr("cursor.style", QStringLiteral("arrow"));
        else if (w.has("ring"))
            appendStr("cursor.style", QStringLiteral("ring"));
        else if (w.has("glow"))
            appendStr("cursor.style", QStringLiteral("glow"));
        // A colour can accompany a size and a style, so one command may set all three.
        const QString color = colorForWord(lowered);
        if (!color.isEmpty())
            appendStr("cursor.color", color);
    }

    // 8. The background.
    {
        const bool background = w.has("background");
        if (background && w.any({"off", "turn off", "no background"}))
            appendValue("background.enabled", 0.0);
        else if (background && w.any({"on", "show"}))
            appendValue("background.enabled", 1.0);
        // A colour alone implies the solid style: "make the background blue" sends "solid" and
        // then #2980B9.
        if ((background || w.has("backdrop")) && !w.has("off")) {
            const QString color = colorForWord(lowered);
            QString style;
            if (w.any({"animated", "moving"}))
                style = QStringLiteral("animated");
            else if (w.has("gradient"))
                style = QStringLiteral("gradient");
            else if (w.has("solid") || !color.isEmpty())
                style = QStringLiteral("solid");
            if (!style.isEmpty()) {
                appendStr("background.style", style);
                if (!color.isEmpty())
                    appendStr("background.color", color);
            }
        }
    }

    // 9. Mute ("unmute" asks for the opposite).
    if (w.has("mute")) {
        // "unmute" contains "mute", so both get here. Without a named source nothing is sent.
        const double muted = w.has("unmute") ? 0.0 : 1.0;
        if (w.any({"system", "computer"}))
            appendValue("audio.system.muted", muted);
        if (w.any({"mic", "microphone"}))
            appendValue("audio.mic.muted", muted);
    }

    // 10. Volume; an up word wins over a down word.
    {
        const bool up = w.any({"louder", "volume up", "turn up", "boost"});
        const bool down = w.any({"quieter", "softer", "volume down", "turn down"});
        if (up || down) {
            // The gain is absolute, not a factor on the current one, and goes only to the sources
            // that are named.
            const double gain = up ? 1.5 : 0.6;
            if (w.any({"mic", "microphone"}))
                appendValue("audio.mic.gain", gain);
            if (w.any({"system", "computer"}))
                appendValue("audio.system.gain", gain);
        }
    }

    // 11. Hold the zoom longer.
    if (w.has("hold") && w.has("zoom") && w.any({"longer", "more"}))
        appendValue("zoom.extendMs", 1500.0);

    // 12. "this" or "here" without a time means the playhead, for removals.
    if (start < 0.0 && w.any({"this", "here"}))
        start = playhead;

    // 13, 14. Removing zooms and blurs.
    if (w.has("zoom") && removeWord)
        append("zoom.remove", removalWindow);
    const bool blurWord = w.any({"blur", "redact"});
    if (blurWord && removeWord)
        append("blur.remove", removalWindow);

    // 15. Blurring (also "hide" with no other subject).
    if ((blurWord && !removeWord) || (w.has("hide") && !textWord && !captionsWord && !cameraWord && !phoneWord)) {
        // "hide the sidebar at 0:10" ends up here and blurs the left 0.28 of the frame from 10 to
        // 13 seconds.
        append("blur.add", [&](EditOp &op) {
            op.value = 0.8;
            threeSecondWindow(op);
            const CommandPlace &where = place();
            // Without a region the op carries no rect, which the applier takes as the whole frame.
            if (where.has) {
                op.rect = RectN{where.x, where.y, where.w, where.h};
                op.hasRect = true;
                op.spatial = true;
            }
        });
    }

    // 16. Zooming in.
    if (w.has("zoom") && !w.has("hold") && !w.has("blur") && !removeWord) {
        append("zoom.add", [&](EditOp &op) {
            op.value = 2.0;
            threeSecondWindow(op);
            const CommandPlace &where = place();
            // The centre travels in x and y with a size of 0, the form in which the applier reads
            // a zoom's rect.
            op.rect = RectN{where.cx, where.cy, 0.0, 0.0};
            op.hasRect = true;
            op.spatial = true;
        });
    }
    return ops;
}

} // namespace velmarinth::recording
