#include "gui/ConsoleClock.h"

#include <QElapsedTimer>
#include <QFontInfo>

namespace velmarinth {

MonotonicClock steadyClock()
{
    return [] {
        static const QElapsedTimer origin = [] {
            QElapsedTimer t;
            t.start();
            return t;
        }();
        return origin.elapsed();
    };
}

QString formatTakeTime(qint64 seconds)
{
    if (seconds < 0)
        seconds = 0;
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QFont takeTimeFont()
{
    QFont font(QStringLiteral("SF Mono"));
    if (!QFontInfo(font).exactMatch()) {
        font.setFamily(QStringLiteral("Menlo"));
        if (!QFontInfo(font).exactMatch())
            font.setFamily(QStringLiteral("Consolas"));
    }
    font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
    font.setPixelSize(12);
    font.setWeight(QFont::DemiBold);
    return font;
}

} // namespace velmarinth
