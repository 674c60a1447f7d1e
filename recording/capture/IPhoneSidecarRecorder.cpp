/*
 * Adapts a shared sidecar core to the phone picture and forwards most calls to it; the work done
 * here is sizing the canvas at a start and thinning the bubble's track. Track samples are timed by
 * the host take's clock if one is set, otherwise by the core's unpaused clock plus the start
 * offset. The track stays readable after a stop and is emptied by the next start made while idle,
 * even if that start then fails.
 */
#include "recording/capture/IPhoneSidecarRecorder.h"

#include "recording/capture/SidecarCanvas.h"
#include "recording/capture/SidecarRecorderCore_p.h"

#include <cmath>

Q_LOGGING_CATEGORY(lcIPhoneSidecar, "velmarinth.recording.iphonesidecar")

namespace velmarinth::recording {

namespace {

// An unchanged bubble is stored again only this long after the last sample.
constexpr qint64 kUnchangedSampleEveryMs = 5000;
// Exclusive limit per coordinate: a change of 0.00005 counts as unchanged, one of 0.0002 does not.
constexpr double kSameRect = 0.0001;

sidecar::Traits iphoneTraits()
{
    sidecar::Traits t;
    t.category = &lcIPhoneSidecar;
    t.name = QStringLiteral("iphone sidecar");
    t.gpuUnavailable = QStringLiteral("GPU encoder unavailable for the iPhone sidecar (");
    t.sizeWords = QStringLiteral("canvas");
    t.fill = QColor(0, 0, 0, 255);
    t.placement = Qt::KeepAspectRatio;
    t.antialias = false;
    t.gpuBitrate = 6000000;
    t.ffmpegBitrate = QStringLiteral("6M");
    t.faststart = true;
    t.offsetKey = QStringLiteral("iphone.offset_ms");
    t.immediateExitTail = QStringLiteral("falling back to the BAKED path.");
    t.watchEncoderWhileRecording = false;
    return t;
}

} // namespace

IPhoneSidecarRecorder::IPhoneSidecarRecorder(QObject *parent)
    : QObject(parent), m_core(new sidecar::SidecarRecorderCore(iphoneTraits(), this))
{
    connect(m_core, &sidecar::SidecarRecorderCore::finalized, this, &IPhoneSidecarRecorder::finalized);
}

IPhoneSidecarRecorder::~IPhoneSidecarRecorder()
{
    // Must run here, while the track still exists: the core is a QObject child, deleted only later
    // by the base destructor.
    stop();
}

void IPhoneSidecarRecorder::setMirrorFrameProvider(std::function<media::MirrorFramePtr()> provider)
{
    // A copy is kept because start() pulls a frame itself to size the canvas; it has to be taken
    // before the move below empties the argument.
    m_mirrorFrameProvider = provider;
    m_core->setMirrorFrameProvider(std::move(provider));
}

void IPhoneSidecarRecorder::setRecordingClock(std::function<qint64()> clock)
{
    m_core->setRecordingClock(std::move(clock));
}

bool IPhoneSidecarRecorder::start(const QString &outputPath, std::function<QImage()> frameSource,
                                  qint64 startOffsetMs, const QString &ffmpegPath)
{
    // Leaving before the clear keeps the running recording's track intact.
    if (m_core->isActive())
        return m_core->start(outputPath, {}, {}, startOffsetMs, ffmpegPath); // logs and refuses
    m_track.clear();
    QSize base;
    if (m_mirrorFrameProvider) {
        if (const media::MirrorFramePtr frame = m_mirrorFrameProvider();
            frame && frame->size().width() > 0 && frame->size().height() > 0)
            base = frame->size();
    }
    // The image source is asked only when the provider gave no usable size, and before it is moved
    // into the core below. With no picture from either, base stays empty and iphoneCanvas()
    // receives that.
    if (base.isEmpty() && frameSource) {
        const QImage picture = frameSource();
        if (!picture.isNull() && picture.width() > 0 && picture.height() > 0)
            base = picture.size();
    }
    return m_core->start(outputPath, std::move(frameSource), sidecar::iphoneCanvas(base), startOffsetMs, ffmpegPath);
}

void IPhoneSidecarRecorder::stop()
{
    m_core->stop(QStringLiteral("· trackSamples= %1").arg(m_track.size()));
}

void IPhoneSidecarRecorder::setPaused(bool paused)
{
    m_core->setPaused(paused);
}

void IPhoneSidecarRecorder::addTrackSample(double x, double y, double w, double h)
{
    if (!m_core->isActive() || m_core->hasPauseOpen())
        return;
    qint64 t = 0;
    if (m_core->hasRecordingClock()) {
        t = m_core->recordingClockMs();
        if (t < 0)
            return;
    } else {
        // With a start offset of 200 ms, a sample 1500 ms into unpaused time gets t = 1700.
        t = m_core->unpausedClockMs() + m_core->startOffsetMs();
    }
    if (!m_track.isEmpty()) {
        const TrackSample &last = m_track.constLast();
        // Compared with the last stored sample, not the last call, so slow drift adds up: after
        // two steps of 0.00006 the difference is 0.00012 and the sample is stored.
        const bool same = std::abs(x - last.x) < kSameRect && std::abs(y - last.y) < kSameRect
            && std::abs(w - last.w) < kSameRect && std::abs(h - last.h) < kSameRect;
        // After a sample at 1000 ms, an unchanged one is dropped at 5999 and stored at 6000.
        if (same && t - last.tMs < kUnchangedSampleEveryMs)
            return;
    }
    m_track.append(TrackSample{t, x, y, w, h});
}

bool IPhoneSidecarRecorder::isActive() const { return m_core->isActive(); }
qint64 IPhoneSidecarRecorder::framesWritten() const { return m_core->framesWritten(); }
QString IPhoneSidecarRecorder::outputPath() const { return m_core->outputPath(); }
qint64 IPhoneSidecarRecorder::startOffsetMs() const { return m_core->startOffsetMs(); }
qint64 IPhoneSidecarRecorder::measuredOffsetMs() const { return m_core->measuredOffsetMs(); }
qint64 IPhoneSidecarRecorder::effectiveOffsetMs() const { return m_core->effectiveOffsetMs(); }
QSize IPhoneSidecarRecorder::canvasSize() const { return m_core->canvasSize(); }
void IPhoneSidecarRecorder::setTimeSource(MonotonicClock clock) { m_core->setTimeSource(std::move(clock)); }
void IPhoneSidecarRecorder::setFrameIntervalMs(int ms) { m_core->setFrameIntervalMs(ms); }
void IPhoneSidecarRecorder::setWatchdogTimes(int tickMs, int giveUpMs) { m_core->setWatchdogTimes(tickMs, giveUpMs); }
void IPhoneSidecarRecorder::pumpFrame() { m_core->pumpFrame(); }

} // namespace velmarinth::recording
