#pragma once
// The per-take log of live-overlay events (pins, zooms, spotlights,
// annotations, clears and AI actions) on a clock that leaves paused spans
// out, and the record of one event. The log's array is what the take's
// overlay_events.json holds; nothing in the program logs events into it yet,
// so the array is empty, but its element format is fixed here.
//
// Threads: a QObject of the GUI thread; the pause ledger guards its own
// intervals.

#include "foundation/MonotonicClock.h"
#include "recording/edit/PauseLedger.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointF>
#include <QString>

namespace velmarinth::recording {

struct OverlayEvent {
    // Fixed to int: a record read from elsewhere may carry any number, which
    // is then "unknown".
    enum Type : int { Pin = 0, Zoom = 1, Spotlight = 2, Annotation = 3, Clear = 4, AiAction = 5 };

    Type type = Pin;
    double time = 0;
    int number = 0;
    double x = 0;
    double y = 0;
    double scale = 1.0;
    double radius = 0;
    QList<QPointF> points;
    QString color;
    float width = 2.5f;
    QString action;
    QString data;

    // "pin", "zoom", "spotlight", "annotation", "clear", "ai_action"; any
    // other value "unknown".
    static QString typeName(int type);
};

class OverlayEventLog : public QObject {
    Q_OBJECT
public:
    explicit OverlayEventLog(QObject *parent = nullptr);

    // Milliseconds from any fixed origin; the steady clock unless a test
    // gives its own.
    void setClock(MonotonicClock clock);

    // Restarts the clock and forgets the pauses; the events are kept.
    void start();
    // Ignored while inactive. Two pauses in a row open one interval; a
    // resume without a pause changes nothing.
    void setPaused(bool paused);
    // Forgets events and pauses and ends the take.
    void finish();

    bool isActive() const { return m_active; }
    bool isPaused() const { return m_pauses.isPaused(); }
    // Clock milliseconds since start with the paused time left out: the time
    // base for events.
    qint64 takeTimeMs() const;
    QList<PauseLedger::Interval> pauses() const { return m_pauses.intervals(); }

    QJsonArray toJson() const;
    // The JSON element of one event: "type" and "time", then the keys of
    // its type.
    static QJsonObject eventToJson(const OverlayEvent &event);

signals:
    void eventLogged(const velmarinth::recording::OverlayEvent &event);

private:
    qint64 elapsedMs() const;

    MonotonicClock m_clock;
    qint64 m_clockStartMs = 0;
    PauseLedger m_pauses;
    bool m_active = false;
    QList<OverlayEvent> m_events;
};

} // namespace velmarinth::recording

Q_DECLARE_METATYPE(velmarinth::recording::OverlayEvent)
