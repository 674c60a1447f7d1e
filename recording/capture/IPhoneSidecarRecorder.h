#pragma once
// Records the mirrored phone picture beside a desktop take, as a layer the
// editor shows on its own, together with a track of where the phone's
// bubble sat on the captured desktop.
//
// The picture is pulled every 33 ms, fitted into a canvas of 960 on its long
// side (black bars) and encoded at a nominal 30 fps: with the in-process
// image encoder (straight from the mirror frame's texture when there is
// one), or an ffmpeg child fed raw RGBA when that encoder is unavailable or
// VELMARINTH_RECORD_CPU is set. The recorder keeps its own pause spans, so
// its file holds unpaused time only, and reads the host take's clock at its
// first frame to learn where the file begins on the take (measuredOffsetMs).
//
// finalized(path, ok) comes once per recording that had an encoder, when the
// file is as complete as it will get; ok is false when the encoder failed
// (close failed, ffmpeg exited non-zero or was killed) and such a file must
// not be used. An ffmpeg file still empty when the watchdog gives up yields
// no finalized.
//
// Threads: a GUI-thread object. The frame source, the mirror frame provider
// and the recording clock are called on the GUI thread; only the in-process
// encoder's close runs on Qt's global pool.

#include "foundation/MonotonicClock.h"
#include "media/MirrorFrame.h"
#include "recording/edit/SmartProject.h" // TrackSample

#include <QImage>
#include <QList>
#include <QObject>
#include <QSize>
#include <QString>

#include <functional>

namespace velmarinth::recording {

namespace sidecar {
class SidecarRecorderCore;
}


class IPhoneSidecarRecorder : public QObject {
    Q_OBJECT
public:
    explicit IPhoneSidecarRecorder(QObject *parent = nullptr);
    ~IPhoneSidecarRecorder() override;

    // The GPU frame provider; stays installed across recordings.
    void setMirrorFrameProvider(std::function<media::MirrorFramePtr()> provider);
    // The host take's clock (take ms without pauses; negative: not begun)
    // for the next recording; an empty function: no host clock.
    void setRecordingClock(std::function<qint64()> clock);

    // startOffsetMs below 1 is stored as 0. False when a recording runs or
    // ffmpeg could not be started.
    bool start(const QString &outputPath, std::function<QImage()> frameSource, qint64 startOffsetMs,
               const QString &ffmpegPath);
    void stop();
    void setPaused(bool paused);
    void addTrackSample(double x, double y, double w, double h);

    bool isActive() const;
    qint64 framesWritten() const;
    QString outputPath() const;
    qint64 startOffsetMs() const;
    qint64 measuredOffsetMs() const;
    // Where the owner folds the file on the take: the measured offset once a
    // frame was written, else the start offset.
    qint64 effectiveOffsetMs() const;
    QList<TrackSample> trackSamples() const { return m_track; }
    QSize canvasSize() const;

    // For tests: the recorder's own clock, the frame timer's interval (a
    // long one lets a test drive pumpFrame itself) and the ffmpeg watchdog.
    void setTimeSource(MonotonicClock clock);
    void setFrameIntervalMs(int ms);
    void setWatchdogTimes(int tickMs, int giveUpMs);
    // One tick of the frame timer.
    void pumpFrame();

signals:
    void finalized(const QString &path, bool ok);

private:
    sidecar::SidecarRecorderCore *m_core = nullptr;
    std::function<media::MirrorFramePtr()> m_mirrorFrameProvider;
    QList<TrackSample> m_track;
};

} // namespace velmarinth::recording
