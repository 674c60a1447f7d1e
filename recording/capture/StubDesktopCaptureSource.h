#pragma once
// A capture source that needs no capture system: while running it hands a
// dark 1280 x 720 picture to its frame sink every 33 ms and records nothing.
// The controller holds one between takes and builds one for a mode that is
// no capture mode.
//
// Threads: GUI thread only; the frame sink is called there, from the timer.

#include "recording/capture/DesktopCaptureSource.h"

#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QSize>

class QTimer;

namespace velmarinth::recording {

class StubDesktopCaptureSource : public QObject, public DesktopCaptureSource {
    Q_OBJECT
public:
    explicit StubDesktopCaptureSource(QObject *parent = nullptr);
    ~StubDesktopCaptureSource() override;

    void setFrameSink(DesktopFrameSink sink) override;
    bool start() override;
    void stop() override;
    bool isRunning() const override { return m_running; }
    QSize frameSize() const override;
    void setExceptedWindowIds(const QList<quint64> &) override {}
    void refreshCaptureExceptions() override {}
    bool captureGeometry(double &, double &, double &, int &, int &) const override { return false; }
    bool capturesMicrophone() const override { return false; }
    bool canStartMicrophoneLate() const override { return false; }
    void startMicrophoneLate() override {}
    bool microphoneFailed() const override { return false; }
    void setMicMuted(bool) override {}
    float takeMicLevel() override { return 0.0f; }
    bool isFinalizing() const override { return false; }
    void setFileReadyCallback(std::function<void()>) override {}
    void waitForFinalize() override {}
    QString sessionDir() const override { return {}; }
    void setPaused(bool) override {}
    bool providesRecordingTime() const override { return false; }
    qint64 recordingTimeMs() const override { return -1; }

private:
    void onTick();

    DesktopFrameSink m_sink;
    QTimer *m_timer = nullptr;
    QElapsedTimer m_clock;
    bool m_running = false;
    QSize m_size {1280, 720};
    QImage m_picture;
};

} // namespace velmarinth::recording
