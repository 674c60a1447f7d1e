/*
 * A timer runs between start() and stop(), and each tick hands the sink the one picture start()
 * drew, with the time elapsed since start(). Ticks without a sink do nothing, so it can be set
 * before or after the start. stop() keeps the picture; the next start() draws it anew and counts
 * time from zero.
 */
#include "recording/capture/StubDesktopCaptureSource.h"

#include <QTimer>

namespace velmarinth::recording {

QString captureModeName(CaptureMode mode)
{
    switch (mode) {
    case CaptureMode::FullDisplay:
        return QStringLiteral("FullDisplay");
    case CaptureMode::Window:
        return QStringLiteral("Window");
    case CaptureMode::Region:
        return QStringLiteral("Region");
    }
    // Reached by a number cast to the enum that names none of the three modes: 7 gives Mode7.
    return QStringLiteral("Mode%1").arg(int(mode));
}

StubDesktopCaptureSource::StubDesktopCaptureSource(QObject *parent)
    : QObject(parent)
    , m_timer(new QTimer(this))
{
    m_timer->setInterval(33);
    connect(m_timer, &QTimer::timeout, this, &StubDesktopCaptureSource::onTick);
}

StubDesktopCaptureSource::~StubDesktopCaptureSource()
{
    if (m_running)
        m_timer->stop();
    m_picture = QImage();
    m_sink = nullptr;
}

void StubDesktopCaptureSource::setFrameSink(DesktopFrameSink sink)
{
    m_sink = std::move(sink);
}

bool StubDesktopCaptureSource::start()
{
    if (m_running)
        return true;
    m_picture = QImage(m_size, QImage::Format_RGB888);
    m_picture.fill(QColor(14, 15, 19));
    m_running = true;
    m_clock.restart();
    m_timer->start();
    return true;
}

void StubDesktopCaptureSource::stop()
{
    if (!m_running)
        return;
    m_running = false;
    m_timer->stop();
}

QSize StubDesktopCaptureSource::frameSize() const
{
    // A default QSize is -1 x -1, so isValid() is false while stopped.
    return m_running ? m_size : QSize();
}

void StubDesktopCaptureSource::onTick()
{
    if (!m_running || !m_sink)
        return;
    // The picture is shared, not copied: QImage is implicitly shared.
    m_sink(DesktopFrame{m_picture, m_clock.nsecsElapsed()});
}

} // namespace velmarinth::recording
