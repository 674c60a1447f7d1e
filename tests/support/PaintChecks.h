#pragma once
// Small helpers for tests that judge what a widget painted.

#include <QColor>
#include <QEvent>
#include <QObject>

namespace velmarinth::test {

// Counts the paint events of the widget it is installed on.
class PaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        paints += event->type() == QEvent::Paint;
        return false;
    }
};

// `over` drawn with opacity `alpha` on `under`, as the painter blends it.
inline QColor blend(const QColor &over, double alpha, const QColor &under)
{
    return QColor(int(over.red() * alpha + under.red() * (1 - alpha)),
                  int(over.green() * alpha + under.green() * (1 - alpha)),
                  int(over.blue() * alpha + under.blue() * (1 - alpha)));
}

} // namespace velmarinth::test
