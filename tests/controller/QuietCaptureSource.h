#pragma once
// A desktop capture source for controller tests: it needs no display and
// records nothing; the take folder, whether it records the microphone and
// the take time it reports are the test's to set.
//
// Threads: GUI thread only.

#include "recording/capture/DesktopCaptureSource.h"

#include <QList>
#include <QObject>
#include <QSize>
#include <QString>

namespace velmarinth::test {

class QuietCaptureSource : public QObject, public recording::DesktopCaptureSource {
    Q_OBJECT
public:
    explicit QuietCaptureSource(QObject *parent) : QObject(parent) {}

    QString dir;               // the take folder it reports
    bool microphone = false;   // whether it records the microphone
    bool providesTime = false; // whether it reports the take time below
    qint64 timeMs = -1;
    // When valid: the captured area is the screen from (0, 0) at one pixel
    // a point, this many pixels wide and high.
    QSize videoSize;

    void setFrameSink(recording::DesktopFrameSink) override {}
    bool refuseStart = false;  // the capture cannot start (the take fails)
    bool start() override { return m_running = !refuseStart; }
    void stop() override { m_running = false; }
    bool isRunning() const override { return m_running; }
    QSize frameSize() const override { return QSize(-1, -1); }
    // The windows the capture was last told to keep in, and how often the
    // running capture was asked to apply them.
    QList<quint64> exceptedIds;
    int exceptionRefreshes = 0;
    void setExceptedWindowIds(const QList<quint64> &ids) override { exceptedIds = ids; }
    void refreshCaptureExceptions() override { ++exceptionRefreshes; }
    bool captureGeometry(double &originX, double &originY, double &pxPerPt, int &videoW, int &videoH) const override
    {
        if (!videoSize.isValid())
            return false;
        originX = 0;
        originY = 0;
        pxPerPt = 1.0;
        videoW = videoSize.width();
        videoH = videoSize.height();
        return true;
    }
    bool capturesMicrophone() const override { return microphone; }
    bool canStartMicrophoneLate() const override { return false; }
    void startMicrophoneLate() override {}
    bool microphoneFailed() const override { return false; }
    void setMicMuted(bool) override {}
    float takeMicLevel() override { return 0; }
    bool isFinalizing() const override { return false; }
    void setFileReadyCallback(std::function<void()>) override {}
    void waitForFinalize() override {}
    QString sessionDir() const override { return dir; }
    void setPaused(bool) override {}
    bool providesRecordingTime() const override { return providesTime; }
    qint64 recordingTimeMs() const override { return timeMs; }

private:
    bool m_running = false;
};

} // namespace velmarinth::test
