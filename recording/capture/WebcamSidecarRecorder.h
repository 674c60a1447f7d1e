#pragma once
// Records the camera bubble's picture as its own file: one per camera
// stretch of a desktop take, or one beside a mirror take. The same design
// as IPhoneSidecarRecorder (see there): a square canvas of the side the
// owner asks for, the picture covering it, 1 Mbit/s, no bubble track, and
// an ffmpeg that exits while recording ends the recording at once (no file
// will come; a later stop reports the exited encoder with ok false unless
// it exited cleanly).
//
// Threads: a GUI-thread object, as IPhoneSidecarRecorder.

#include "foundation/MonotonicClock.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <functional>

namespace velmarinth::recording {

namespace sidecar {
class SidecarRecorderCore;
}

class WebcamSidecarRecorder : public QObject {
    Q_OBJECT
public:
    explicit WebcamSidecarRecorder(QObject *parent = nullptr);
    ~WebcamSidecarRecorder() override;

    void setRecordingClock(std::function<qint64()> clock);
    // The side becomes even and at least 64. The caller reads isActive()
    // afterwards to learn whether the recording runs.
    void start(const QString &outputPath, std::function<QImage()> frameSource, int canvasSide,
               const QString &ffmpegPath, qint64 startOffsetMs);
    void stop();
    void setPaused(bool paused);

    bool isActive() const;
    qint64 framesWritten() const;
    QString outputPath() const;
    qint64 startOffsetMs() const;
    qint64 measuredOffsetMs() const;
    qint64 effectiveOffsetMs() const;
    int canvasSide() const;

    // For tests, as on IPhoneSidecarRecorder.
    void setTimeSource(MonotonicClock clock);
    void setFrameIntervalMs(int ms);
    void setWatchdogTimes(int tickMs, int giveUpMs);
    void pumpFrame();

signals:
    void finalized(const QString &path, bool ok);

private:
    sidecar::SidecarRecorderCore *m_core = nullptr;
};

} // namespace velmarinth::recording
