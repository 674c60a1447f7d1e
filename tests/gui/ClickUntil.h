#pragma once
// Clicking a widget of the test's own process through the X server until
// what the click should do has happened, as a user clicks again when a click
// did not take (a tooltip the previous button left under the pointer can
// catch one).
//
// A second click goes out only when the first never reached the widget. A
// starved program may take many seconds to handle a click it did receive,
// and clicking again then would do the thing twice (a second snapshot) or
// land on what the first click opened (the shade around a sheet, which
// closes it).
//
// Threads: the test's GUI thread only.

#include "tests/support/Sanitizers.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <QtTest>

#include <functional>

namespace velmarinth::test {

// Counts the mouse presses the application delivers to `target` (or a
// widget inside it) and to any other widget, while it lives.
class PressWatch : public QObject {
public:
    explicit PressWatch(QWidget *target)
        : m_target(target)
    {
        qApp->installEventFilter(this);
    }
    ~PressWatch() override { qApp->removeEventFilter(this); }

    int onTarget() const { return m_onTarget; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress) {
            auto *widget = qobject_cast<QWidget *>(watched);
            if (widget && m_target && (widget == m_target || m_target->isAncestorOf(widget)))
                ++m_onTarget;
        }
        return false;
    }

private:
    QPointer<QWidget> m_target;
    int m_onTarget = 0;
};

// Clicks `w` with `click` until `done` holds, within `waitMs`. A click the
// widget received is waited out to the end; one that never arrived within a
// round (15 s, stretched for sanitizer builds) is sent again. False when
// `done` never held or `click` could not click.
inline bool clickUntil(QWidget *w, const std::function<bool(QWidget *)> &click, const std::function<bool()> &done,
                       int waitMs)
{
    PressWatch watch(w);
    const QDeadlineTimer by(waitMs);
    while (!by.hasExpired()) {
        const int before = watch.onTarget();
        if (!click(w))
            return done();
        const QDeadlineTimer round(sanitizerBound(15000));
        while (!round.hasExpired() && !by.hasExpired()) {
            if (done())
                return true;
            if (watch.onTarget() > before)
                return QTest::qWaitFor(done, int(qMax<qint64>(0, by.remainingTime())));
            QTest::qWait(20);
        }
    }
    return done();
}

} // namespace velmarinth::test
