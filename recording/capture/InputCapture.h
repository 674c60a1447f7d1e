#pragma once
// Where the pointer went and where it was clicked during a desktop take,
// for the editor's cursor, click effects and automatic zoom: moves (thinned
// to one per 33 ms) and left and right button presses, timed on the take's
// clock with pauses removed and written at the end as clicks.json in the
// take folder.
//
// On X11 the events are XInput2 raw events of every master pointer, read on
// a private X connection by a thread of the capture's own; the position
// comes from a pointer query (raw events carry none), in physical pixels
// divided by the primary screen's device pixel ratio (screen points).
// Events over one of the program's own windows (ownWindowSet()) are left
// out. Without XInput2 (another Qt platform, no display) the take goes on
// without pointer events, with a warning, and clicks.json holds an empty
// "events" array.
//
// clicks.json: {"events": [{"t": ms, "type": 0 move / 1 left press / 2 right
// press, "x", "y": screen points}], "geometry": {"originXpts", "originYpts",
// "pxPerPt", "videoH", "videoW"}, "t0_basis": "recording_start",
// "version": 1}, compact, written atomically.
//
// Threads: start, stop, setPaused and the destructor on the owner's thread
// (the GUI thread: start reads the primary screen). A stopped take hands its
// reader over whole to its finishing job, whose thread then owns it and
// calls stop and the destructor. The reading thread
// appends events under the event lock and reads the pause ledger, which has
// its own lock; the event lock is always taken before the ledger's.
// writeJson, events, clickCount and counters may be called from any thread.

#include "foundation/MonotonicClock.h"

#include <QByteArray>
#include <QList>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QtGlobal>

#include <memory>

namespace velmarinth {
class WorkerThread;
}

namespace velmarinth::recording {

struct InputEvent {
    qint64 t = 0;  // take time in ms, pauses removed
    int type = 0;  // 0 move, 1 left button pressed, 2 right button pressed
    double x = 0.0; // screen points
    double y = 0.0;

    bool operator==(const InputEvent &) const = default;
};

// The "geometry" of clicks.json: the captured area's origin in screen
// points, video pixels per point, the video's size.
struct ClicksGeometry {
    double originXpts = 0.0;
    double originYpts = 0.0;
    double pxPerPt = 1.0;
    int videoW = 0;
    int videoH = 0;
};

// The clicks.json text of a desktop take, compact (what writeJson writes),
// built without a document. Numbers take their shortest exact form, so for
// every value a take holds (below 1e15) the text is byte for byte what
// QJsonDocument writes.
QByteArray desktopClicksJson(const ClicksGeometry &geometry, const QList<InputEvent> &events);

class InputCapture {
public:
    // `clock` gives milliseconds (tests drive it); the take clock counts
    // from start().
    explicit InputCapture(MonotonicClock clock = steadyClock());
    ~InputCapture(); // stops
    InputCapture(const InputCapture &) = delete;
    InputCapture &operator=(const InputCapture &) = delete;

    // Begins capturing for a take whose captured area starts at (originX,
    // originY) screen points, with pxPerPt video pixels per point and a
    // video of videoW x videoH. Ignored while running. Discards the events
    // and pauses of an earlier take.
    void start(double originX, double originY, double pxPerPt, int videoW, int videoH);
    // Ends capturing; the events stay until the next start.
    void stop();
    // Opens or closes a pause span at the take clock's time.
    void setPaused(bool paused);
    // Writes clicks.json; false (with a warning) when it cannot be written.
    bool writeJson(const QString &path);

    bool isRunning() const;
    QList<InputEvent> events() const;
    int clickCount() const;

    struct Counters {
        qint64 rawEvents = 0;     // raw events received and handled
        qint64 pointerQueries = 0; // round trips to the server for a position
    };
    Counters counters() const;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
    std::unique_ptr<WorkerThread> m_thread;
};

// A tap on the live mirror during a mirror take: take time in ms and the
// position as fractions (0..1) of the mirrored content.
struct MirrorTap {
    double t = 0.0;
    double x = 0.0;
    double y = 0.0;
};

// The clicks.json of a mirror take, in canvas pixels: geometry {0, 0, 1,
// canvas}, one left press per tap in the order given, at the tap's place in
// `content` (the mirrored picture's rectangle on the canvas; the whole
// canvas when empty). Written compact and atomically; false when it cannot
// be written (the reason in `errorText`).
bool writeMirrorClicksJson(const QString &path, const QList<MirrorTap> &taps, QSize canvas, const QRectF &content,
                           QString *errorText = nullptr);

} // namespace velmarinth::recording
