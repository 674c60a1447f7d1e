/*
 * Records camera pictures into a square video file by handing the work to a SidecarRecorderCore
 * set up with webcam-specific traits. The class adds little of its own: it turns the requested
 * side into a square canvas, passes calls straight to the core and re-emits the core's finalized
 * signal as its own. The core is created in the constructor and lives as long as this object, so
 * calls need no null check.
 */
#include "recording/capture/WebcamSidecarRecorder.h"

#include "recording/capture/SidecarCanvas.h"
#include "recording/capture/SidecarRecorderCore_p.h"

Q_LOGGING_CATEGORY(lcWebcamSidecar, "velmarinth.recording.webcam")

namespace velmarinth::recording {

namespace {

sidecar::Traits webcamTraits()
{
    sidecar::Traits t;
    t.category = &lcWebcamSidecar;
    t.name = QStringLiteral("webcam sidecar");
    t.gpuUnavailable = QStringLiteral("GPU encoder unavailable for the webcam sidecar (");
    t.sizeWords = QStringLiteral("size");
    t.fill = QColor(20, 20, 24, 255);
    // Fills the square and lets the longer dimension overhang: a 1280x720 picture on a 400 canvas
    // scales to about 711x400.
    t.placement = Qt::KeepAspectRatioByExpanding;
    t.antialias = true;
    // The same rate as ffmpegBitrate, here in bits per second; change both together so the two
    // encoders match.
    t.gpuBitrate = 1000000;
    t.ffmpegBitrate = QStringLiteral("1M");
    t.faststart = false;
    t.offsetKey = QStringLiteral("camera.offset_ms");
    t.immediateExitTail = QStringLiteral("treating as a start failure so the caller can fall back.");
    t.watchEncoderWhileRecording = true;
    return t;
}

} // namespace

WebcamSidecarRecorder::WebcamSidecarRecorder(QObject *parent)
    : QObject(parent), m_core(new sidecar::SidecarRecorderCore(webcamTraits(), this))
{
    connect(m_core, &sidecar::SidecarRecorderCore::finalized, this, &WebcamSidecarRecorder::finalized);
}

WebcamSidecarRecorder::~WebcamSidecarRecorder()
{
    // The core is a QObject child, deleted only after this body has run, so it can still be
    // stopped here.
    stop();
}

void WebcamSidecarRecorder::setRecordingClock(std::function<qint64()> clock)
{
    m_core->setRecordingClock(std::move(clock));
}

void WebcamSidecarRecorder::start(const QString &outputPath, std::function<QImage()> frameSource, int canvasSide,
                                  const QString &ffmpegPath, qint64 startOffsetMs)
{
    // The adjusted side is what the core gets, so canvasSide() may differ from the value asked
    // for.
    const int side = sidecar::webcamCanvasSide(canvasSide);
    m_core->start(outputPath, std::move(frameSource), QSize(side, side), startOffsetMs, ffmpegPath);
}

void WebcamSidecarRecorder::stop() { m_core->stop(); }
void WebcamSidecarRecorder::setPaused(bool paused) { m_core->setPaused(paused); }
bool WebcamSidecarRecorder::isActive() const { return m_core->isActive(); }
qint64 WebcamSidecarRecorder::framesWritten() const { return m_core->framesWritten(); }
QString WebcamSidecarRecorder::outputPath() const { return m_core->outputPath(); }
qint64 WebcamSidecarRecorder::startOffsetMs() const { return m_core->startOffsetMs(); }
qint64 WebcamSidecarRecorder::measuredOffsetMs() const { return m_core->measuredOffsetMs(); }
qint64 WebcamSidecarRecorder::effectiveOffsetMs() const { return m_core->effectiveOffsetMs(); }
// Width stands for both sides, as start() passes only squares.
int WebcamSidecarRecorder::canvasSide() const { return m_core->canvasSize().width(); }
void WebcamSidecarRecorder::setTimeSource(MonotonicClock clock) { m_core->setTimeSource(std::move(clock)); }
void WebcamSidecarRecorder::setFrameIntervalMs(int ms) { m_core->setFrameIntervalMs(ms); }
void WebcamSidecarRecorder::setWatchdogTimes(int tickMs, int giveUpMs) { m_core->setWatchdogTimes(tickMs, giveUpMs); }
void WebcamSidecarRecorder::pumpFrame() { m_core->pumpFrame(); }

} // namespace velmarinth::recording
