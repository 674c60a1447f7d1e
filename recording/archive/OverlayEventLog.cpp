/*
 * Keeps the state of one take's overlay log and turns events into JSON. Times are measured from
 * m_clockStartMs, and takeTimeMs subtracts what the pause ledger holds. start opens a take and
 * finish clears it, so toJson has to be called before finish.
 */
#include "recording/archive/OverlayEventLog.h"

namespace velmarinth::recording {

QString OverlayEvent::typeName(int type)
{
    switch (type) {
    case Pin:
        return QStringLiteral("pin");
    case Zoom:
        return QStringLiteral("zoom");
    case Spotlight:
        return QStringLiteral("spotlight");
    case Annotation:
        return QStringLiteral("annotation");
    case Clear:
        return QStringLiteral("clear");
    case AiAction:
        return QStringLiteral("ai_action");
    default:
        return QStringLiteral("unknown");
    }
}

OverlayEventLog::OverlayEventLog(QObject *parent) : QObject(parent), m_clock(steadyClock())
{
    // Registration lets the event type travel through queued signal connections.
    qRegisterMetaType<OverlayEvent>();
    m_clockStartMs = m_clock();
}

void OverlayEventLog::setClock(MonotonicClock clock)
{
    // An empty clock falls back to the steady one. The start is read again because two clocks need
    // not share an origin; pauses already stored are not converted, so a clock belongs in place
    // before start.
    m_clock = clock ? std::move(clock) : steadyClock();
    m_clockStartMs = m_clock();
}

qint64 OverlayEventLog::elapsedMs() const
{
    return m_clock() - m_clockStartMs;
}

void OverlayEventLog::start()
{
    m_clockStartMs = m_clock();
    m_pauses.clear();
    m_active = true;
}

void OverlayEventLog::setPaused(bool paused)
{
    if (!m_active)
        return;
    // Pauses are stored in milliseconds since start, the same scale takeTimeMs uses.
    if (paused)
        m_pauses.beginPause(elapsedMs());
    else
        m_pauses.endPause(elapsedMs());
}

void OverlayEventLog::finish()
{
    m_events.clear();
    m_pauses.clear();
    m_active = false;
}

qint64 OverlayEventLog::takeTimeMs() const
{
    // The clock is read once so that both terms refer to the same instant. At 10000 ms with a
    // pause from 2000 to 5000, the take time is 7000.
    const qint64 now = elapsedMs();
    return now - m_pauses.pausedBefore(now);
}

QJsonArray OverlayEventLog::toJson() const
{
    QJsonArray array;
    for (const OverlayEvent &event : m_events)
        array.append(eventToJson(event));
    return array;
}

QJsonObject OverlayEventLog::eventToJson(const OverlayEvent &event)
{
    QJsonObject o;
    o.insert(QStringLiteral("type"), OverlayEvent::typeName(event.type));
    o.insert(QStringLiteral("time"), event.time);
    switch (event.type) {
    case OverlayEvent::Pin:
        o.insert(QStringLiteral("number"), event.number);
        o.insert(QStringLiteral("x"), event.x);
        o.insert(QStringLiteral("y"), event.y);
        break;
    case OverlayEvent::Zoom:
        o.insert(QStringLiteral("x"), event.x);
        o.insert(QStringLiteral("y"), event.y);
        o.insert(QStringLiteral("scale"), event.scale);
        break;
    case OverlayEvent::Spotlight:
        o.insert(QStringLiteral("x"), event.x);
        o.insert(QStringLiteral("y"), event.y);
        o.insert(QStringLiteral("radius"), event.radius);
        break;
    case OverlayEvent::Annotation: {
        QJsonArray points;
        // Each point becomes an [x, y] pair, in drawing order as stored.
        for (const QPointF &p : event.points)
            points.append(QJsonArray {p.x(), p.y()});
        o.insert(QStringLiteral("points"), points);
        o.insert(QStringLiteral("color"), event.color);
        o.insert(QStringLiteral("width"), double(event.width));
        break;
    }
    case OverlayEvent::AiAction:
        o.insert(QStringLiteral("action"), event.action);
        // An empty data string leaves the key out, so a reader has to accept its absence.
        if (!event.data.isEmpty())
            o.insert(QStringLiteral("data"), event.data);
        break;
    // A clear, like an unknown type, carries only "type" and "time".
    case OverlayEvent::Clear:
    default:
        break;
    }
    return o;
}

} // namespace velmarinth::recording
