/*
 * Covers both ends of a gesture test: helpers that put mouse events straight into a widget, and a
 * log of what the timeline emits in response. Events are delivered synchronously, so signals
 * emitted directly from the widget's handlers are logged by the time press(), move() or release()
 * returns. Signals emitted from a timer appear only once the event loop has run.
 */
#pragma once
// Records every signal of a TimelineBar, in the order they fire, as text
// such as "seekRequested(8)" (numbers in the shortest form that reads back
// the same up to 6 significant digits). The order is the contract the
// viewer relies on, so the gesture tests compare whole sequences.

#include "gui/TimelineBar.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QStringList>

namespace velmarinth::test {

inline QString num(double v)
{
    // 8.0 becomes "8", 0.1 + 0.2 becomes "0.3" and 12.3456789 becomes "12.3457". Rounding noise
    // thus disappears from comparisons, and so does any real difference beyond the sixth
    // significant digit.
    return QString::number(v, 'g', 6);
}

// The connections hold a pointer to this object but are tied to the bar's lifetime, so the log has
// to outlive the bar's last signal and stay where it was built. A copy would receive nothing new.
class TimelineSignalLog {
public:
    QStringList lines;

    explicit TimelineSignalLog(TimelineBar *bar)
    {
        // Each connection below takes its own copy of this lambda, so it remains usable after the
        // constructor returns.
        auto add = [this](const QString &s) { lines.append(s); };
        QObject::connect(bar, &TimelineBar::snapshotSelected, bar, [add](int i) { add(QStringLiteral("snapshotSelected(%1)").arg(i)); });
        QObject::connect(bar, &TimelineBar::openSnapshotInGuide, bar, [add](int i) { add(QStringLiteral("openSnapshotInGuide(%1)").arg(i)); });
        QObject::connect(bar, &TimelineBar::audioMuteToggled, bar, [add](bool s) { add(QStringLiteral("audioMuteToggled(%1)").arg(s ? "true" : "false")); });
        QObject::connect(bar, &TimelineBar::thumbnailsNeeded, bar, [add](double s, int h) { add(QStringLiteral("thumbnailsNeeded(%1,%2)").arg(num(s)).arg(h)); });
        QObject::connect(bar, &TimelineBar::audioPeaksNeeded, bar, [add] { add(QStringLiteral("audioPeaksNeeded()")); });
        QObject::connect(bar, &TimelineBar::viewZoomChanged, bar, [add](double f) { add(QStringLiteral("viewZoomChanged(%1)").arg(num(f))); });
        QObject::connect(bar, &TimelineBar::seekRequested, bar, [add](double t) { add(QStringLiteral("seekRequested(%1)").arg(num(t))); });
        QObject::connect(bar, &TimelineBar::scrubSeek, bar, [add](double t) { add(QStringLiteral("scrubSeek(%1)").arg(num(t))); });
        QObject::connect(bar, &TimelineBar::trimChanged, bar, [add](double a, double b) { add(QStringLiteral("trimChanged(%1,%2)").arg(num(a), num(b))); });
        QObject::connect(bar, &TimelineBar::scrubBegan, bar, [add] { add(QStringLiteral("scrubBegan()")); });
        QObject::connect(bar, &TimelineBar::scrubEnded, bar, [add] { add(QStringLiteral("scrubEnded()")); });
        // The two-argument arg() fills both places in one pass, so a "%2" inside the type text
        // would not be replaced by the time.
        QObject::connect(bar, &TimelineBar::markerSelected, bar, [add](const QString &type, double t) { add(QStringLiteral("markerSelected(%1,%2)").arg(type, num(t))); });
        QObject::connect(bar, &TimelineBar::segmentSelected, bar, [add](int k, int i) { add(QStringLiteral("segmentSelected(%1,%2)").arg(k).arg(i)); });
        // The single calls fill %1 and %2, then the pair takes the lowest places left, %3 and %4:
        // k 1, i 0, s 2.5 and e 4 read "segmentPreview(1,0,2.5,4)".
        QObject::connect(bar, &TimelineBar::segmentPreview, bar, [add](int k, int i, double s, double e) { add(QStringLiteral("segmentPreview(%1,%2,%3,%4)").arg(k).arg(i).arg(num(s), num(e))); });
        QObject::connect(bar, &TimelineBar::segmentEdited, bar, [add](int k, int i, double s, double e) { add(QStringLiteral("segmentEdited(%1,%2,%3,%4)").arg(k).arg(i).arg(num(s), num(e))); });
        QObject::connect(bar, &TimelineBar::segmentDeleted, bar, [add](int k, int i) { add(QStringLiteral("segmentDeleted(%1,%2)").arg(k).arg(i)); });
        QObject::connect(bar, &TimelineBar::cameraOffCarved, bar, [add](double s, double e) { add(QStringLiteral("cameraOffCarved(%1,%2)").arg(num(s), num(e))); });
        QObject::connect(bar, &TimelineBar::iphoneOffCarved, bar, [add](double s, double e) { add(QStringLiteral("iphoneOffCarved(%1,%2)").arg(num(s), num(e))); });
        QObject::connect(bar, &TimelineBar::laneClicked, bar, [add](const QString &lane) { add(QStringLiteral("laneClicked(%1)").arg(lane)); });
        // The point is left out of the text, so sequences compare equal wherever it lies.
        QObject::connect(bar, &TimelineBar::insertAtPlayheadRequested, bar, [add](double t, const QPoint &) { add(QStringLiteral("insertAtPlayheadRequested(%1)").arg(num(t))); });
    }

    QStringList take()
    {
        // Emptying the log on reading lets a test compare each gesture by itself.
        QStringList out = lines;
        lines.clear();
        return out;
    }
};

// Mouse events with modifiers (QTest's mouse moves carry none).
inline void sendMouse(QWidget *w, QEvent::Type type, QPointF pos, Qt::MouseButton button, Qt::MouseButtons buttons,
                      Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    // `button` is the one that caused the event, `buttons` those held once it has happened. The
    // event goes to the widget directly, so the real pointer does not move.
    QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, mods);
    QCoreApplication::sendEvent(w, &e);
}

inline void press(QWidget *w, QPointF pos, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    sendMouse(w, QEvent::MouseButtonPress, pos, Qt::LeftButton, Qt::LeftButton, mods);
}

inline void move(QWidget *w, QPointF pos, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    // A move is caused by no button; the left one is reported as held, which makes this a drag and
    // not a hover.
    sendMouse(w, QEvent::MouseMove, pos, Qt::NoButton, Qt::LeftButton, mods);
}

inline void release(QWidget *w, QPointF pos, Qt::KeyboardModifiers mods = Qt::NoModifier)
{
    // The left button caused the release and is already up, so none is held.
    sendMouse(w, QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton, mods);
}

} // namespace velmarinth::test
