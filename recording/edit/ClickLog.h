#pragma once
// Reading clicks.json, the pointer log a desktop take records beside its
// video: "geometry" {"originXpts", "originYpts", "pxPerPt", "videoW",
// "videoH"} and "events" [{"t" (ms), "x", "y" (screen points), "type"}].
// The cursor track and the session archive's click reader both read it
// through here, in one pass over the text and without a JSON document (an
// hour at 60 Hz is 216,000 events), with exactly the values and fallbacks a
// QJsonDocument reading would give: a value of the wrong JSON type takes its
// fallback, a repeated key its last value, an event that is not an object
// is an event of fallbacks, and a text that is not a JSON object has no
// events and the fallback geometry.
//
// Stateless; any thread.

#include <QString>
#include <QtGlobal>

namespace velmarinth::recording {

struct ClickLogGeometry {
    double originXpts = 0.0;
    double originYpts = 0.0;
    double pxPerPt = 1.0;
    int videoW = 0; // whole 32-bit numbers only; anything else reads as 0
    int videoH = 0;
};

struct ClickLogEvent {
    double t = 0.0; // ms on the take timeline
    double x = 0.0; // screen points
    double y = 0.0;
    int type = 0;   // whole 32-bit numbers only; 0 move, 1 left press, 2 right press
};

// Receives the events in file order. `beginEvents` comes before the events
// of each "events" array with their count (a repeated key starts over) and
// once with 0 when the text turns out not to be a JSON object; a receiver
// drops whatever it held then.
class ClickLogReceiver {
public:
    virtual ~ClickLogReceiver() = default;
    virtual void beginEvents(qsizetype count) = 0;
    virtual void event(const ClickLogEvent &event) = 0;
};

enum class ClickLogStatus {
    Read,       // the file was read (and may still have held no JSON object)
    NotOpened,  // missing, unreadable, not a regular file
    TooLarge,   // more bytes or events than a take can have
};

// Largest clicks.json read (a day of pointer events and more), and most
// events taken from it (77 hours at 60 Hz).
inline constexpr qint64 kMaxClickLogBytes = 512ll * 1024 * 1024;
inline constexpr qint64 kMaxClickLogEvents = 16ll * 1024 * 1024;

ClickLogStatus readClickLog(const QString &path, ClickLogGeometry &geometry, ClickLogReceiver &receiver,
                            QString *errorText = nullptr);

// The same over text already in memory; false when it is not a JSON object
// (the receiver then got beginEvents(0)) or has too many events.
bool scanClickLog(const char *data, qsizetype size, ClickLogGeometry &geometry, ClickLogReceiver &receiver,
                  bool *tooManyEvents = nullptr);

} // namespace velmarinth::recording
