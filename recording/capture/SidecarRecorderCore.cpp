/*
 * Turns a picture source into a constant-rate video file. start() opens the in-process encoder or
 * else an ffmpeg child, and beginRecording() sets up the clock and the timer. From then on
 * pumpFrame() works out from the unpaused time how many frames are owed, redraws the canvas if the
 * picture changed and passes it to the writer of the open encoder. Time in the file is the frame
 * count, so the writers advance m_framesWritten only for a frame that was taken, and the rest
 * stays owed. stop() gives the encoder up to finishGpu() or finishFfmpeg(), which report through
 * finalized().
 */
#include "recording/capture/SidecarRecorderCore_p.h"

#include "recording/capture/SidecarCanvas.h"
#include "recording/dx/DxCaptureEncoder.h"
#include "recording/dx/DxImageEncoder.h"
#include "foundation/ThreadHandOff.h"

#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>

#include <algorithm>
#include <cmath>

namespace velmarinth::recording::sidecar {

namespace {

// Also the time base of pumpFrame(): frame n, counted from zero, is owed once n * 1000 / 30 ms of
// unpaused time have passed since the first.
constexpr int kFps = 30;
constexpr int kLongSide = 960;
constexpr int kMinSide = 64;
constexpr int kStartWaitMs = 3000;
// A healthy start on the ffmpeg path waits out this whole time, since only an exit ends the wait
// sooner.
constexpr int kImmediateExitMs = 250;
// A late tick catches up at most one second of video; what remains is owed to the next ticks.
constexpr int kMaxGpuFramesPerTick = 30;
constexpr int kMaxPipeFramesPerTick = 5;
// A 444 x 960 RGBA frame takes 1,704,960 bytes, so the pipe path holds back once more than
// 13,639,680 bytes are waiting to be written.
constexpr int kPipeBacklogFrames = 8;
// A fragment (and keyframe) every second: a killed program leaves a file
// that plays up to its last second.
constexpr int kFragmentMs = 1000;
constexpr int kStderrTail = 400;

// 4:2:0 video needs even sides. Odd values go up by one and the minimum is itself even, so the
// result is too: 443 gives 444, while 50, zero and negative values give 64.
int evenAtLeast64(qint64 side)
{
    if (side % 2 != 0)
        ++side;
    return int(std::max<qint64>(side, kMinSide));
}

QString tail(const QByteArray &bytes)
{
    // The cut is made in bytes before decoding, so a character split by it may show as a
    // replacement character in the log.
    const QString text = QString::fromUtf8(bytes.right(kStderrTail)).trimmed();
    return text.isEmpty() ? QStringLiteral("(no stderr)") : text;
}

// Zero for a missing file as well as for an empty one; the ffmpeg watchdog relies on treating both
// alike.
qint64 fileSize(const QString &path)
{
    return QFileInfo(path).size();
}

QString ffmpegOutput(const QString &path)
{
    // An absolute path behind "file:" is never taken for an option or a
    // protocol, whatever the folder's name holds.
    return QStringLiteral("file:") + QFileInfo(path).absoluteFilePath();
}

} // namespace

// Scales the long side to 960 and the other in proportion: 886 x 1920 becomes 443 x 960 and, made
// even, 444 x 960. A square base takes the second branch and gives 960 x 960. The result can be
// off the exact aspect by the rounding, which the fitter's placement absorbs.
QSize iphoneCanvas(const QSize &base)
{
    QSize b = base;
    if (b.width() <= 0 || b.height() <= 0)
        b = QSize(886, 1920);
    qint64 w = 0;
    qint64 h = 0;
    if (b.width() < b.height()) {
        h = kLongSide;
        w = std::lround(double(b.width()) * kLongSide / b.height());
    } else {
        w = kLongSide;
        h = std::lround(double(b.height()) * kLongSide / b.width());
    }
    return QSize(evenAtLeast64(w), evenAtLeast64(h));
}

int webcamCanvasSide(int side)
{
    return evenAtLeast64(side);
}

// The order matters: ffmpeg applies options before -i to the input and those after it to the
// output, hence the two -pix_fmt. Raw video carries neither size nor timestamps, so -s must match
// the bytes written and the file's timing comes from the number of frames alone.
QStringList ffmpegArguments(const Traits &traits, const QSize &canvas, const QString &outputPath)
{
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                     QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
                     QStringLiteral("rgba"), QStringLiteral("-s"),
                     QStringLiteral("%1x%2").arg(canvas.width()).arg(canvas.height()), QStringLiteral("-framerate"),
                     QString::number(kFps), QStringLiteral("-i"), QStringLiteral("-"),
                     // libx264 Main in 4:2:0: from RGBA it would pick 4:4:4,
                     // which Main cannot carry.
                     QStringLiteral("-c:v"), QStringLiteral("libx264"), QStringLiteral("-profile:v"),
                     QStringLiteral("main"), QStringLiteral("-pix_fmt"), QStringLiteral("yuv420p"),
                     QStringLiteral("-preset"), QString::fromLatin1(dx::DxCaptureEncoder::kX264Preset),
                     QStringLiteral("-b:v"), traits.ffmpegBitrate, QStringLiteral("-r"), QString::number(kFps)};
    // Moving the index to the front happens after the last frame, so it adds to the time between
    // the end of input and ffmpeg's exit.
    if (traits.faststart)
        args << QStringLiteral("-movflags") << QStringLiteral("+faststart");
    args << ffmpegOutput(outputPath);
    return args;
}

SidecarRecorderCore::SidecarRecorderCore(Traits traits, QObject *parent)
    : QObject(parent), m_traits(std::move(traits)), m_timeSource(steadyClock())
{
}

SidecarRecorderCore::~SidecarRecorderCore() = default;

// Both macros call the category function at each use, so Traits::category, null by default, must
// be set before anything here logs.
#define SIDECAR_INFO qCInfo(m_traits.category).noquote()
#define SIDECAR_WARN qCWarning(m_traits.category).noquote()

qint64 SidecarRecorderCore::clockMs() const
{
    return m_timeSource() - m_clockOrigin;
}

// With the clock at 5000 ms and 2000 ms of pause before it, this gives 3000.
qint64 SidecarRecorderCore::unpausedClockMs() const
{
    const qint64 c = clockMs();
    return c - m_pauses.pausedBefore(c);
}

bool SidecarRecorderCore::ffmpegRunning() const
{
    // A child still in the Starting state does not count; start() has already waited past that
    // state.
    return m_ffmpeg && m_ffmpeg->state() == QProcess::Running;
}

bool SidecarRecorderCore::start(const QString &outputPath, FrameSource source, const QSize &canvas,
                                qint64 startOffsetMs, const QString &ffmpegPath)
{
    if (m_active) {
        SIDECAR_WARN << "start() IGNORED — already recording to" << m_outputPath << "(requested" << outputPath
                     << ")";
        return false;
    }
    m_frameSource = std::move(source);
    m_outputPath = outputPath;
    m_ffmpegPath = ffmpegPath;
    // Zero and negative estimates both become 0, so the start offset is never below zero.
    m_startOffsetMs = startOffsetMs < 1 ? 0 : startOffsetMs;
    m_canvas = canvas;
    m_gpuWriteFailureLogged = false;
    m_framesWritten = 0;
    m_measuredOffsetMs = -1;
    m_encodedPictureKey = -1;
    // Forgets the last frame's address, so that a pool frame met again in a new recording is drawn
    // and not taken for the one on the canvas.
    m_canvasFrame = nullptr;

    const QString sizeText = m_traits.sizeWords == QLatin1String("canvas")
        ? QStringLiteral("canvas %1 x %2").arg(canvas.width()).arg(canvas.height())
        : QStringLiteral("size %1").arg(canvas.width());

    // Only the presence of the variable counts: even an empty value or 0 selects the ffmpeg path.
    if (!qEnvironmentVariableIsSet("VELMARINTH_RECORD_CPU")) {
        auto encoder = std::make_unique<dx::DxImageEncoder>();
        dx::DxImageEncoder::Config config;
        config.path = outputPath;
        config.width = canvas.width();
        config.height = canvas.height();
        config.fps = kFps;
        config.bitrate = m_traits.gpuBitrate;
        config.fragmentMs = kFragmentMs;
        QString error;
        // The encoder is kept only once it is open. A failed one is destroyed at the end of this
        // block, before ffmpeg is given the same output path.
        if (encoder->open(config, &error)) {
            m_gpuEncoder = std::move(encoder);
        } else {
            // The trait's text has to open the bracket that is closed here.
            SIDECAR_INFO << m_traits.gpuUnavailable + error + QStringLiteral(") — ffmpeg path");
        }
    }
    if (m_gpuEncoder) {
        beginRecording();
        SIDECAR_INFO << m_traits.name + QStringLiteral(" recording →") << outputPath << sizeText
                     << "· offsetMs=" << m_startOffsetMs << "· GPU encoder";
        return true;
    }

    auto *process = new QProcess(this);
    process->start(ffmpegPath, ffmpegArguments(m_traits, canvas, outputPath), QIODevice::ReadWrite);
    if (!process->waitForStarted(kStartWaitMs)) {
        SIDECAR_WARN << m_traits.name + QStringLiteral(" ffmpeg failed to start") << ffmpegPath;
        process->deleteLater();
        m_frameSource = {};
        return false;
    }
    // True means that ffmpeg has already gone, typically over a bad argument or output path;
    // running into the timeout is the good case. Without this wait such a start would be reported
    // as a success.
    if (process->waitForFinished(kImmediateExitMs)) {
        const QByteArray err = process->readAllStandardError();
        SIDECAR_WARN << QStringLiteral("%1 ffmpeg EXITED IMMEDIATELY (code %2) — %3")
                            .arg(m_traits.name)
                            .arg(process->exitCode())
                            .arg(m_traits.immediateExitTail)
                     << tail(err);
        process->deleteLater();
        m_frameSource = {};
        QFile::remove(outputPath);
        return false;
    }
    m_ffmpeg = process;
    if (m_traits.watchEncoderWhileRecording) {
        m_earlyExitConnection =
            connect(process, &QProcess::finished, this, [this](int code, QProcess::ExitStatus) { onEncoderExitedEarly(code); });
    }
    // Called after the waits above, so that the time spent launching ffmpeg does not count as
    // recording time.
    beginRecording();
    SIDECAR_INFO << m_traits.name + QStringLiteral(" recording →") << outputPath << sizeText
                 << "· offsetMs=" << m_startOffsetMs;
    return true;
}

// The timer can fire only after control returns to the event loop, so no tick sees the half-set
// state. The pause spans are cleared before m_active lets setPaused() add new ones on the new
// clock.
void SidecarRecorderCore::beginRecording()
{
    m_frameTimer = new QTimer(this);
    m_frameTimer->setInterval(m_frameIntervalMs);
    connect(m_frameTimer, &QTimer::timeout, this, &SidecarRecorderCore::pumpFrame);
    m_frameTimer->start();
    m_pauses.clear();
    m_firstFrameTime = -1;
    m_framesWritten = 0;
    m_clockOrigin = m_timeSource();
    // A clock handed to setRecordingClock() serves one recording and must be set before start().
    // The pending one is emptied explicitly because a moved-from std::function has no defined
    // content, and a later start() tests whether it has a clock.
    m_recordingClock = std::move(m_pendingRecordingClock);
    m_pendingRecordingClock = {};
    m_measuredOffsetMs = -1;
    m_active = true;
}

void SidecarRecorderCore::releaseFrameTimer()
{
    if (m_frameTimer) {
        m_frameTimer->stop();
        m_frameTimer->deleteLater();
        m_frameTimer = nullptr;
    }
}

void SidecarRecorderCore::setPaused(bool paused)
{
    if (!m_active)
        return;
    const qint64 t = clockMs();
    if (paused)
        m_pauses.beginPause(t);
    else
        m_pauses.endPause(t);
    SIDECAR_INFO << (paused ? "paused (no frames until resume)" : "resumed");
}

// A negative time means there is no host clock or the first frame is already written. Without a
// measured value effectiveOffsetMs() falls back on the estimate given to start().
void SidecarRecorderCore::noteFirstFrame(qint64 hostMs)
{
    if (hostMs >= 0 && m_measuredOffsetMs == -1) {
        m_measuredOffsetMs = hostMs;
        SIDECAR_INFO << "first frame at recording time" << hostMs
                     << QStringLiteral("ms → %1 (estimate was").arg(m_traits.offsetKey) << m_startOffsetMs << ")";
    }
}

void SidecarRecorderCore::pumpFrame()
{
    // stop() and an early encoder exit both clear the source, so this also keeps a direct call
    // from writing after the recording has ended.
    if (!m_frameSource)
        return;
    if (!m_gpuEncoder && !ffmpegRunning())
        return;
    qint64 h = -1;
    // The host clock is asked only until a first frame is written. While it is negative the tick
    // leaves everything untouched, so the file's first frame falls inside the host take.
    if (m_recordingClock && m_framesWritten == 0) {
        h = m_recordingClock();
        if (h < 0)
            return; // the host take has not begun
    }
    const qint64 c = clockMs();
    if (m_pauses.isPaused())
        return;
    qint64 due = 1;
    if (m_firstFrameTime != -1) {
        const qint64 f = m_firstFrameTime;
        // Pauses are taken off both ends. First frame at 100, a pause of 2000 ms, now 4100: (4100
        // - 2000) - 100 = 2000 ms, as if the pause had not happened.
        const qint64 span = (c - m_pauses.pausedBefore(c)) - (f - m_pauses.pausedBefore(f));
        // Those 2000 ms make 60 frame steps, so 61 frames should exist by now, the first included;
        // with 58 written, 3 are due. At 33 ms after the first frame the division gives 0 and
        // nothing is due, so the rounding never lets the file run ahead of the clock.
        due = span * kFps / 1000 - m_framesWritten + 1;
    }
    if (due <= 0)
        return;

    // RGB32 is the encoder's B, G, R order in memory; the ffmpeg child reads
    // RGBA bytes.
    const QImage::Format canvasFormat = m_gpuEncoder ? QImage::Format_RGB32 : QImage::Format_RGBA8888;
    // A new QImage holds undefined pixels, so every mark of what the canvas shows is dropped with
    // the old one and the picture is drawn again below.
    if (m_canvasImage.size() != m_canvas || m_canvasImage.format() != canvasFormat) {
        m_canvasImage = QImage(m_canvas, canvasFormat);
        m_canvasPictureKey = -1;
        m_encodedPictureKey = -1;
        m_canvasFrame = nullptr;
    }

    if (m_gpuEncoder && m_mirrorFrameProvider) {
        media::MirrorFramePtr frame = m_mirrorFrameProvider();
        if (frame && frame->hasTexture()) {
            // The textures live in memory on the video device: reading a new
            // frame once and scaling it like any picture is far cheaper than
            // rendering the full texture onto the canvas every tick. The same
            // use of the same pool frame is the same picture and is repeated.
            const bool sameFrame = frame.get() == m_canvasFrame && frame->serial() == m_canvasFrameSerial;
            if (!sameFrame) {
                const QImage picture = frame->image();
                if (picture.isNull()) {
                    if (!m_gpuWriteFailureLogged) {
                        m_gpuWriteFailureLogged = true;
                        SIDECAR_WARN << "GPU encoder texture write failed: the frame's texture is busy or could not be read";
                    }
                    return;
                }
                m_fitter.fit(picture, m_canvasImage, m_traits.placement, m_traits.fill, m_traits.antialias);
                m_canvasPictureKey = picture.cacheKey();
                m_canvasFrame = frame.get();
                m_canvasFrameSerial = frame->serial();
            }
            // The recorder never keeps a pool frame past its tick: the
            // decoder has only a few.
            frame.reset();
            noteFirstFrame(h);
            writeImageFrames(m_canvasImage, m_canvasPictureKey != m_encodedPictureKey, due, c);
            return;
        }
    }
    const qint64 frameBytes = qint64(m_canvas.width()) * m_canvas.height() * 4;
    // Skipping the tick before the picture is fetched loses no time in the file: the frames stay
    // due and are written once ffmpeg has drained the pipe.
    if (!m_gpuEncoder && m_ffmpeg->bytesToWrite() > kPipeBacklogFrames * frameBytes)
        return;

    {
        const QImage picture = m_frameSource();
        const qint64 key = picture.isNull() ? 0 : picture.cacheKey();
        if (key == 0 || key != m_canvasPictureKey) {
            m_fitter.fit(picture, m_canvasImage, m_traits.placement, m_traits.fill, m_traits.antialias);
            // A null picture is no stable key: the fill is redrawn and
            // encoded afresh each tick.
            m_canvasPictureKey = key == 0 ? -1 : key;
            m_canvasFrame = nullptr;
        }
    }
    noteFirstFrame(h);
    if (m_gpuEncoder) {
        // The test for -1 is needed on its own: after a null picture both keys are -1 and would
        // compare as unchanged.
        const bool fresh = m_canvasPictureKey == -1 || m_canvasPictureKey != m_encodedPictureKey;
        writeImageFrames(m_canvasImage, fresh, due, c);
    } else {
        writeFfmpegFrames(m_canvasImage, due, c);
    }
}

void SidecarRecorderCore::writeImageFrames(const QImage &canvas, bool fresh, qint64 due, qint64 now)
{
    // An unchanged picture is repeated by the encoder (a copy on the video
    // device) instead of being uploaded and converted again.
    const qint64 k = std::min<qint64>(due, kMaxGpuFramesPerTick);
    for (qint64 i = 1; i <= k; ++i) {
        QString error;
        // The owed slots before the last lie in the past and repeat the earlier picture; only the
        // last gets a new one. With 3 due and a fresh canvas that is repeat, repeat, write. The
        // very first frame has nothing to repeat and is written in any case.
        const bool repeat = m_framesWritten > 0 && (i < k || !fresh);
        const bool ok = repeat ? m_gpuEncoder->repeatLastFrame(m_framesWritten, &error)
                               : m_gpuEncoder->writeImage(canvas, m_framesWritten, &error);
        if (!ok) {
            if (!m_gpuWriteFailureLogged) {
                m_gpuWriteFailureLogged = true;
                SIDECAR_WARN << "GPU encoder write failed:" << error;
            }
            return;
        }
        // The key moves on only when the canvas itself was taken. If a write or a repeat before it
        // fails, the picture still counts as fresh at the next tick.
        if (!repeat)
            m_encodedPictureKey = m_canvasPictureKey;
        if (m_firstFrameTime == -1)
            m_firstFrameTime = now;
        ++m_framesWritten;
    }
}

// Unlike the in-process path, each owed slot gets the current canvas in full, since a raw pipe has
// no way to repeat a frame.
void SidecarRecorderCore::writeFfmpegFrames(const QImage &canvas, qint64 due, qint64 now)
{
    // RGBA rows are four bytes a pixel and so have no padding, which makes this exactly the width
    // x height x 4 that ffmpeg reads as one frame.
    const qint64 frameBytes = canvas.sizeInBytes();
    const qint64 k = std::min<qint64>(due, kMaxPipeFramesPerTick);
    for (qint64 i = 0; i < k; ++i) {
        // pumpFrame() has checked the backlog for the first frame; the later ones are checked here
        // because each write adds to it.
        if (i > 0 && m_ffmpeg->bytesToWrite() > kPipeBacklogFrames * frameBytes)
            return;
        if (m_ffmpeg->write(reinterpret_cast<const char *>(canvas.constBits()), frameBytes) != frameBytes)
            return;
        if (m_firstFrameTime == -1)
            m_firstFrameTime = now;
        ++m_framesWritten;
    }
}

// Ends the recording but keeps m_ffmpeg, so that stop() can still find the dead process and report
// its file through finalized(). Reading stderr empties it, so the text appears in this log line
// and not again at stop().
void SidecarRecorderCore::onEncoderExitedEarly(int exitCode)
{
    if (!m_active)
        return;
    SIDECAR_WARN << QStringLiteral("%1 encoder EXITED EARLY (code %2) — no webcam file will be produced.")
                        .arg(m_traits.name)
                        .arg(exitCode)
                 << tail(m_ffmpeg ? m_ffmpeg->readAllStandardError() : QByteArray());
    m_active = false;
    releaseFrameTimer();
    m_frameSource = {};
}

void SidecarRecorderCore::stop(const QString &extraStopWords)
{
    QString encoderState = QStringLiteral("none");
    if (m_ffmpeg) {
        switch (m_ffmpeg->state()) {
        case QProcess::Running: encoderState = QStringLiteral("running"); break;
        case QProcess::Starting: encoderState = QStringLiteral("starting"); break;
        case QProcess::NotRunning: encoderState = QStringLiteral("not-running"); break;
        }
    }
    SIDECAR_INFO << "stop() · active=" << m_active << "· encoder=" << encoderState << "· out=" << m_outputPath
                 << extraStopWords;
    releaseFrameTimer();
    m_frameSource = {};
    m_active = false;
    // The canvas is only needed while recording.
    m_canvasImage = QImage();
    m_canvasPictureKey = -1;
    m_canvasFrame = nullptr;
    // The exit that follows the end of input is the normal one and must not reach
    // onEncoderExitedEarly().
    if (m_earlyExitConnection)
        disconnect(m_earlyExitConnection);

    if (m_gpuEncoder) {
        finishGpu();
    } else if (m_ffmpeg) {
        QProcess *process = m_ffmpeg;
        m_ffmpeg = nullptr;
        finishFfmpeg(process);
    } else {
        SIDECAR_INFO << "stop(): no encoder (never started or already stopped) — no finalized() will follow";
    }
}

void SidecarRecorderCore::finishGpu()
{
    // Leaves m_gpuEncoder null at once, so a second stop() finds no encoder and start() can open a
    // new one while this one is still closing.
    std::shared_ptr<dx::DxImageEncoder> encoder(m_gpuEncoder.release());
    SIDECAR_INFO << "stop(): finishing the GPU encoder (async) ·" << encoder->stats();
    const QString path = m_outputPath;
    auto *watcher = new QFutureWatcher<bool>(this);
    // Connected before setFuture(), so that a job that ends quickly is not missed. The watcher
    // belongs to the recorder: if the recorder goes first, the job still closes the file but
    // nobody is told.
    connect(watcher, &QFutureWatcher<bool>::finished, this, [this, watcher, path] {
        const bool ok = watcher->result();
        SIDECAR_INFO << "stop(): GPU encoder finished (ok=" << ok << ") → finalized · size=" << fileSize(path);
        watcher->deleteLater();
        emit finalized(path, ok);
    });
    // Copied out so that the job touches no member and may outlive the recorder.
    const auto category = m_traits.category;
    watcher->setFuture(handoff::runJob([encoder, category]() mutable {
        QString error;
        const bool ok = encoder->close(&error);
        if (!ok)
            qCWarning(category).noquote() << "GPU encoder finish failed:" << error;
        encoder.reset();
        return ok;
    }));
}

// Shared by the exit handler, the watchdog and the finalize step, which can run in either order;
// it lives until the last of them is gone.
struct SidecarRecorderCore::FfmpegFinish {
    QString path;
    // Set once the outcome is settled, so that finalized() is emitted at most once per file.
    bool done = false;
    bool killed = false;
    qint64 elapsedMs = 0;
    QPointer<QTimer> watchdog;
};

void SidecarRecorderCore::finishFfmpeg(QProcess *process)
{
    auto state = std::make_shared<FfmpegFinish>();
    state->path = m_outputPath;
    auto finalize = [this, state](const QString &reason, bool ok) {
        if (state->done)
            return;
        state->done = true;
        SIDECAR_INFO << "finalized (" + reason + ") ·" << state->path << "· size=" << fileSize(state->path)
                     << "· ok=" << ok;
        emit finalized(state->path, ok);
    };

    // The channel closes only after the frames still buffered are written; the end of input is
    // what tells ffmpeg to complete the file.
    process->closeWriteChannel();
    if (process->state() == QProcess::NotRunning) {
        const bool ok = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
        if (!ok) {
            SIDECAR_WARN << "encoder exited abnormally · code=" << process->exitCode()
                         << "status=" << process->exitStatus() << "· stderr tail:"
                         << tail(process->readAllStandardError());
        }
        SIDECAR_INFO << "stop(): encoder already exited → finalized (sync) · size=" << fileSize(state->path);
        state->done = true;
        // Here the signal is sent from within stop(), so its receivers run before stop() returns.
        emit finalized(state->path, ok);
        process->deleteLater();
        return;
    }

    SIDECAR_INFO << "stop(): waiting for encoder exit (async finalize)";
    // Unparented, it still gets the end of its input and completes the file
    // when the recorder goes away first; it deletes itself once it exits.
    process->setParent(nullptr);
    connect(process, &QProcess::finished, process, &QObject::deleteLater);
    connect(process, &QProcess::finished, this,
            [this, state, process, finalize](int code, QProcess::ExitStatus status) {
                // A killed encoder counts as failed whatever exit status the platform reports.
                const bool ok = status == QProcess::NormalExit && code == 0 && !state->killed;
                if (code != 0 || status != QProcess::NormalExit) {
                    SIDECAR_WARN << "encoder exited abnormally · code=" << code << "status=" << status
                                 << "· stderr tail:" << tail(process->readAllStandardError());
                }
                if (state->watchdog) {
                    state->watchdog->stop();
                    state->watchdog->deleteLater();
                }
                finalize(QStringLiteral("process exit"), ok);
            });

    // An output that stops growing is no exit: a stuck ffmpeg may not have
    // written its index yet. Only the overall limit gives up on it, and a
    // killed encoder's file is reported as failed.
    auto *watchdog = new QTimer(this);
    state->watchdog = watchdog;
    // The process deletes itself after its exit, so the watchdog may hold only a guarded pointer.
    QPointer<QProcess> guarded(process);
    connect(watchdog, &QTimer::timeout, this, [this, state, guarded, finalize] {
        // Time is counted in ticks: with 500 ms ticks and a limit of 30000 ms the 60th tick gives
        // up.
        state->elapsedMs += m_watchdogTickMs;
        if (state->elapsedMs < m_watchdogGiveUpMs || state->done)
            return;
        if (state->watchdog) {
            state->watchdog->stop();
            state->watchdog->deleteLater();
        }
        if (guarded && guarded->state() != QProcess::NotRunning) {
            // Set before kill(), so that the exit handler finds it however soon the exit is
            // reported.
            state->killed = true;
            guarded->kill();
        }
        const qint64 size = fileSize(state->path);
        if (size > 0) {
            SIDECAR_WARN << "encoder did not exit within" << m_watchdogGiveUpMs << "ms — killed; its file" << state->path
                         << "is incomplete";
            finalize(QStringLiteral("watchdog timeout"), false);
        } else {
            // With nothing on disk no finalized() is sent, and done keeps the exit that follows
            // the kill from sending one.
            state->done = true;
            SIDECAR_WARN << "encoder produced no output after" << m_watchdogGiveUpMs / 1000
                         << "s — giving up (nothing to fold).";
        }
    });
    watchdog->start(m_watchdogTickMs);
}

} // namespace velmarinth::recording::sidecar
