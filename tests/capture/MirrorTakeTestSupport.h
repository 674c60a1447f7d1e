#pragma once
// Helpers for the mirror take tests: phone pictures, a driver that plays the
// controller's part during a take (mirror frames into the latest-frame
// holder, phone audio into the recorder, pause, resume and stop at given take
// times), and readings of the finished files by ffprobe, ffmpeg and Python.

#include "media/FrameCapture.h"
#include "media/MirrorFrame.h"
#include "recording/capture/SessionRecorder.h"

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QRect>
#include <QString>
#include <QTimer>

namespace velmarinth::test::capture {

// A phone-sized picture of one flat colour.
QImage phonePicture(const QColor &colour, const QSize &size = QSize(1170, 2532));
// Pictures of random pixels (hard to compress), of the fitted phone size.
QList<QImage> noisePictures(int count, const QSize &size = QSize(498, 1080));

// Plays a take from the outside. Times are take times (pauses excluded), as
// the recorder reports them; -1 leaves a step out.
class TakeDriver : public QObject {
    Q_OBJECT
public:
    struct Script {
        qint64 pauseAtMs = -1;
        int pauseForMs = 0;    // wall time paused
        qint64 whiteAtMs = -1; // the picture turns white (dark grey before)
        qint64 burstAtMs = -1; // a 1 kHz tone at half scale begins
        // The tone begins at the take time the picture really turned white
        // (a tick of the driver comes late on a busy machine), not at
        // burstAtMs: the file must then show both at the same moment.
        bool burstWithWhite = false;
        int burstMs = 600;
        qint64 stopAtMs = -1;  // stopRecording(false)
        bool audio = true;
        bool noise = false;    // random pictures in place of the grey
    };

    TakeDriver(recording::SessionRecorder &recorder, media::FrameCapture &frames, const Script &script);
    // Begins feeding (the recorder is already recording).
    void start();
    bool stopped() const { return m_stopped; }
    qint64 samplesWritten() const { return m_written; }
    // Take time at which the picture turned white; -1 before.
    qint64 whiteShownAtMs() const { return m_whiteShownAt; }
    // Take time at which the driver stopped the take (its tick may come
    // late on a busy machine); -1 before.
    qint64 stoppedAtMs() const { return m_stoppedAt; }

private:
    void tick();

    recording::SessionRecorder &m_recorder;
    media::FrameCapture &m_frames;
    Script m_script;
    QTimer m_timer;
    QElapsedTimer m_pauseClock;
    bool m_pausedOnce = false;
    bool m_stopped = false;
    qint64 m_written = 0; // stereo sample frames
    qint64 m_whiteShownAt = -1;
    qint64 m_stoppedAt = -1;
    qint64 m_burstAt = -1;
    int m_tick = 0;
    media::MirrorFramePtr m_dark;
    media::MirrorFramePtr m_white;
    QList<media::MirrorFramePtr> m_noise;
};

struct MediaInfo {
    bool ok = false;
    int videoStreams = 0;
    int audioStreams = 0;
    QString videoCodec;
    QString profile;
    QString pixFmt;
    int width = 0;
    int height = 0;
    double frameRate = 0.0; // r_frame_rate
    QString audioCodec;
    int sampleRate = 0;
    int channels = 0;
    double duration = 0.0;      // the container's
    double videoDuration = 0.0; // the video stream's
    QString raw;
};
MediaInfo probeMedia(const QString &path);

// Frames ffmpeg decodes from the file, -1 when it cannot read it at all.
int decodedFrames(const QString &path);
// How long the decoded video lasts: from its first to its last decoded frame,
// plus one frame at 30 fps; 0 when nothing decodes.
double decodedSeconds(const QString &path);
// Time of the first frame whose mean luma inside `crop` exceeds the
// threshold (signalstats), -1 when none.
double firstBrightFrameSeconds(const QString &path, const QRect &crop, double threshold = 128.0);
// End of the first silence (silencedetect at -30 dB): the onset of the first
// sound, -1 when none.
double firstSoundSeconds(const QString &path);
// Each key of a JSON object file with its Python type name ("str", "int",
// "float", "bool", "list", "dict").
QJsonObject pythonJsonTypes(const QString &path);

// Writes an executable script.
QString writeScript(const QString &dir, const QString &name, const QByteArray &text);

} // namespace velmarinth::test::capture
