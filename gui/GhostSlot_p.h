#pragma once
// The snapshot placeholder card of the viewer's keyframe strip: a dashed
// rounded outline whose opacity pulses while snapshots are still being
// extracted, and "Analysing…" on the card that marks work in progress.
// Private to the session viewer (and its test); the review rail's GhostRow
// reuses only the pulse. GUI thread only.

#include <QPaintEvent>
#include <QPainter>
#include <QPen>
#include <QTimer>
#include <QWidget>

#include <cmath>

namespace velmarinth {

// Opacity of the placeholder outline at a shimmer phase (radians): between
// 0.4 and 0.7, 0.55 at phase 0. One pulse takes 2π / 0.09 ≈ 70 ticks.
inline double ghostPulseOpacity(double phase)
{
    return (std::sin(phase) + 1) * 0.15 + 0.4;
}

namespace {

class GhostSlot : public QWidget
{
public:
    explicit GhostSlot(bool analysingCard, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_analysing(analysingCard)
    {
        setAccessibleName(m_analysing ? QStringLiteral("Snapshot slot, analysing") : QString());
        setToolTip(QStringLiteral("Analysing\u2026"));
        auto *timer = new QTimer(this);
        timer->setInterval(90);
        QObject::connect(timer, &QTimer::timeout, this, [this] { onShimmerTick(); });
        timer->start();
    }

    double phase() const { return m_phase; }
    void onShimmerTick()
    {
        m_phase += 0.09;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        QColor outline(0x3A, 0x3F, 0x4D);
        outline.setAlphaF(float(ghostPulseOpacity(m_phase)));
        QPen pen(outline, 1.5);
        pen.setStyle(Qt::DashLine);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
        if (m_analysing) {
            QFont f = font();
            f.setPixelSize(11);
            p.setFont(f);
            p.setPen(QColor(0x9A, 0x9E, 0xA8));
            p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Analysing\u2026"));
        }
    }

private:
    bool m_analysing;
    double m_phase = 0;
};

} // namespace

} // namespace velmarinth
