#pragma once
// Pictures and a hand-driven clock for the snapshot and scene tests.

#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace velmarinth::test {

// A clock the test moves by hand (milliseconds).
struct ManualClock {
    std::shared_ptr<qint64> now = std::make_shared<qint64>(0);
    std::function<qint64()> function() const
    {
        return [n = now] { return *n; };
    }
    void set(qint64 ms) { *now = ms; }
    void advance(qint64 ms) { *now += ms; }
};

// One flat grey level.
inline QImage flat(int level, QSize size = QSize(120, 260))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(qRgb(level, level, level));
    return image;
}

// A detailed picture: blocks of random colours with text on top, different
// for every seed.
inline QImage detailed(quint32 seed, QSize size = QSize(234, 506))
{
    QImage image(size, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    QPainter p(&image);
    const int block = 18;
    for (int y = 0; y < size.height(); y += block)
        for (int x = 0; x < size.width(); x += block)
            p.fillRect(x, y, block, block, QColor::fromRgb(random.bounded(256), random.bounded(256), random.bounded(256)));
    p.setPen(Qt::white);
    p.drawText(QRect(QPoint(0, 0), size), Qt::AlignCenter, QString::number(seed));
    p.end();
    return image;
}

// Every pixel's complement.
inline QImage negative(QImage image)
{
    image.invertPixels();
    return image;
}

} // namespace velmarinth::test
