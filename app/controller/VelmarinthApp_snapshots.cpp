// Screenshots and the actions on the live picture: the screenshot with its
// flash and shutter sound, Save Frame, Copy Frame, Copy Text and Smart
// Extract. Then the snapshots of the open session: selecting, stepping,
// renaming, duplicating and deleting them, keeping the session viewer, the
// detail panel, the review rail, the inspector and the sidebar in step.

#include "app/controller/VelmarinthApp.h"

#include "ai/AIService.h"
#include "platform/fs/SaveFile.h"

#include "ai/ocr/OCREngine.h"
#include "app/controller/ControllerLog_p.h"
#include "foundation/SettingsStore.h"
#include "foundation/ThemePalette.h"
#include "gui/stagekit/MessageBoxStyle.h"
#include "recording/archive/SessionRecap.h"
#include "recording/archive/SnapshotTracker.h"
#include "media/FrameCapture.h"
#include "media/VideoWidget.h"
#include "recording/capture/SessionRecorder.h"
#include "foundation/ThreadHandOff.h"

#include <QApplication>
#include <QAudioFormat>
#include <QAudioSink>
#include <QBuffer>
#include <QClipboard>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QImageWriter>
#include <QInputDialog>
#include <QPushButton>
#include <QLineEdit>
#include <QMediaDevices>
#include <QPointer>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QStandardPaths>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace velmarinth {
namespace {

constexpr int kShutterRate = 44100;
constexpr int kShutterSamples = 3528; // 80 ms
constexpr int kBurstLength = 661;
// How long a sink is kept after it has handed its last sample to the sound
// server: the sound's own length and the server's buffer, with room.
constexpr int kShutterDrainMs = 1000;

// Two short noisy clicks with a 3 kHz edge: the second, softer one 35 ms
// after the first.
QByteArray shutterSamples()
{
    QByteArray bytes(kShutterSamples * int(sizeof(float)), '\0');
    auto *samples = reinterpret_cast<float *>(bytes.data());
    const auto burst = [samples](int start, float amplitude) {
        for (int i = 0; i < kBurstLength && start + i < kShutterSamples; ++i) {
            const float fade = 1.0f - float(i) / float(kBurstLength);
            const float tone = float(std::sin(18849.541 * i / double(kShutterRate)));
            const float noise = float(int(QRandomGenerator::global()->bounded(2000)) - 1000) / 1000.0f;
            samples[start + i] += fade * fade * amplitude * (0.4f * tone + 0.6f * noise);
        }
    };
    burst(0, 0.35f);
    burst(1543, 0.2f);
    return bytes;
}

struct ScreenshotResult {
    QString path; // empty when nothing was written
    int number = -1;
};

// Writes the picture as folder/manual_NNNN.png at the first number from
// `first` whose file does not exist yet. The file is created exclusively,
// so a screenshot never replaces another (the counter starts again with
// every run while the folder stays). A failed write leaves no file.
ScreenshotResult writeScreenshot(const QImage &image, const QString &folder, int first)
{
    constexpr int kAttempts = 100000;
    for (int number = first; number < first + kAttempts; ++number) {
        const QString path =
            folder + QLatin1Char('/') + QStringLiteral("manual_%1.png").arg(number, 4, 10, QLatin1Char('0'));
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            if (QFileInfo::exists(path))
                continue;
            qCWarning(lcApp).noquote() << "Screenshot: could not create" << path << "-" << file.errorString();
            return {};
        }
        QImageWriter writer(&file, "png");
        if (!writer.write(image) || !file.flush()) {
            qCWarning(lcApp).noquote() << "Screenshot: failed to write" << path << "-" << writer.errorString();
            file.close();
            file.remove();
            return {};
        }
        file.close();
        return {path, number};
    }
    qCWarning(lcApp).noquote() << "Screenshot: no free file name in" << folder;
    return {};
}

} // namespace

struct VelmarinthApp::EngineJobs {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;

    void begin()
    {
        std::lock_guard lock(mutex);
        ++running;
    }
    void end()
    {
        std::lock_guard lock(mutex);
        --running;
        done.notify_all();
    }
    bool wait(int timeoutMs)
    {
        std::unique_lock lock(mutex);
        return done.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return running == 0; });
    }
};

void VelmarinthApp::stopShutterSounds()
{
    for (QAudioSink *sink : findChildren<QAudioSink *>(Qt::FindDirectChildrenOnly))
        sink->stop();
}

void VelmarinthApp::startEngineJob(std::function<void()> job)
{
    if (!m_engineJobs)
        m_engineJobs = std::make_shared<EngineJobs>();
    m_engineJobs->begin();
    handoff::startJob([job = std::move(job), jobs = m_engineJobs] {
        job();
        jobs->end();
    });
}

void VelmarinthApp::waitForEngineJobs()
{
    if (m_engineJobs && !m_engineJobs->wait(10000))
        qCWarning(lcApp) << "Text recognition still running; its result is dropped";
}

void VelmarinthApp::onScreenshotClicked()
{
    takeScreenshot();
    // Counted also when no frame was there to save: the click is the event.
    track(QStringLiteral("screenshot_taken"));
}

void VelmarinthApp::takeScreenshot()
{
    if (!m_frameCapture || !m_frameCapture->hasFrame())
        return;
    // The flash and the shutter say at once that the picture was taken;
    // the file follows from the pool.
    if (m_liveOverlayWidget)
        m_liveOverlayWidget->playCaptureFlash();
    playShutterSound();

    recording::SessionRecorder *recorder =
        (m_sessionRecorder && m_sessionRecorder->isRecording()) ? m_sessionRecorder.get() : nullptr;
    const QString folder = recorder ? recorder->sessionDir() + QStringLiteral("/screenshots")
                                    : SettingsStore::instance().sessionsFolder() + QStringLiteral("/manual_screenshots");
    QDir().mkpath(folder);

    const QImage image = m_frameCapture->currentFrame();
    if (image.isNull())
        return;
    const int first = m_screenshotCounter++;
    ++m_pendingScreenshots;
    QPointer<VelmarinthApp> self(this);
    QPointer<recording::SessionRecorder> takeRecorder(recorder);
    handoff::startJob([self, takeRecorder, image, folder, first] {
        const ScreenshotResult result = writeScreenshot(image, folder, first);
        if (!result.path.isEmpty())
            qCInfo(lcApp).noquote() << "Screenshot saved:" << result.path;
        // Back on the GUI thread: the take's list of screenshots, and the
        // counter moved past a number that was taken already. The guarded
        // pointers are only read there.
        handoff::postTo(
            qApp,
            [self, takeRecorder, result] {
                if (!result.path.isEmpty() && takeRecorder)
                    takeRecorder->addScreenshot(result.path);
                if (!self)
                    return;
                --self->m_pendingScreenshots;
                if (result.number >= self->m_screenshotCounter)
                    self->m_screenshotCounter = result.number + 1;
            },
            Qt::QueuedConnection);
    });
}

void VelmarinthApp::playShutterSound()
{
    QAudioFormat format;
    format.setSampleRate(kShutterRate);
    format.setChannelCount(1);
    format.setSampleFormat(QAudioFormat::Float);

    // Each sound owns its sink and buffer, so several may play at once. The
    // buffer belongs to the sink, so it never goes before the sink that
    // reads it (also when the controller deletes its children).
    auto *sink = new QAudioSink(QMediaDevices::defaultAudioOutput(), format, this);
    auto *buffer = new QBuffer(sink);
    buffer->setData(shutterSamples());
    buffer->open(QIODevice::ReadOnly);
    sink->setVolume(0.7);
    connect(sink, &QAudioSink::stateChanged, sink, [sink](QAudio::State state) {
        if (state == QAudio::StoppedState) {
            sink->deleteLater();
        } else if (state == QAudio::IdleState) {
            // Idle means the sink has read the whole buffer, not that the
            // output has played it: the sound server still holds most of
            // the 80 ms. Deleting the sink now would cut the sound off after
            // a few milliseconds, so it stops (and then goes) once that tail
            // has played. A sink is only ever deleted stopped: Qt's
            // PulseAudio sink aborts when one is destroyed while idle.
            QTimer::singleShot(kShutterDrainMs, sink, [sink] { sink->stop(); });
        }
    });
    sink->start(buffer);
}

bool VelmarinthApp::saveFrameTo(const QString &path)
{
    const QImage image = m_liveView ? m_liveView->currentFrame() : QImage();
    if (image.isNull()) {
        qCWarning(lcApp) << "Save frame: no live frame available.";
        return false;
    }
    // Through a temporary file beside the target: the user's earlier file
    // stays unless the whole picture was written.
    QSaveFile file(path);
    bool ok = file.open(QIODevice::WriteOnly);
    if (ok) {
        QImageWriter writer(&file, "PNG");
        ok = writer.write(image);
        if (!ok)
            file.cancelWriting();
        ok = velmarinth::platform::commitSaveFile(file) && ok;
    }
    if (ok)
        qCInfo(lcApp).noquote() << "Save frame: wrote" << path;
    else
        qCWarning(lcApp).noquote() << "Save frame: failed to write" << path;
    return ok;
}

void VelmarinthApp::onSaveFrameRequested()
{
    if (!m_liveView)
        return;
    if (m_liveView->currentFrame().isNull()) {
        qCWarning(lcApp) << "Save frame: no live frame available.";
        return;
    }
    const QString name = QStringLiteral("Velmarinth-%1.png")
                             .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss")));
    const QString pictures = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    const QString suggested = pictures.isEmpty() ? name : QStringLiteral("%1/%2").arg(pictures, name);
    const QString path = QFileDialog::getSaveFileName(m_mainWindow.get(), tr("Save Frame as PNG"), suggested,
                                                      tr("PNG Image (*.png)"));
    if (path.isEmpty())
        return;
    saveFrameTo(path);
}

void VelmarinthApp::onCopyFrameRequested()
{
    if (!m_liveView)
        return;
    const QImage image = m_liveView->currentFrame();
    if (image.isNull()) {
        qCWarning(lcApp) << "Copy frame: no live frame available.";
        return;
    }
    QGuiApplication::clipboard()->setImage(image, QClipboard::Clipboard);
    qCInfo(lcApp) << "Copy frame:" << image.width() << "x" << image.height() << "copied to clipboard.";
}

void VelmarinthApp::onCopyTextFromScreenRequested()
{
    if (!m_liveView)
        return;
    const QImage image = m_liveView->currentFrame();
    if (image.isNull()) {
        qCWarning(lcApp) << "Copy text: no live frame available.";
        return;
    }
    if (!m_ocrEngine || !m_ocrEngine->isAvailable()) {
        qCWarning(lcApp) << "Copy text: no OCR backend available.";
        return;
    }
    // Recognition takes its time: it runs on the pool with its own copy of
    // the frame, and only the clipboard is touched back here. The engine
    // outlives every job (the destructor waits for them).
    if (!m_engineJobs)
        m_engineJobs = std::make_shared<EngineJobs>();
    QPointer<VelmarinthApp> self(this);
    ai::OCREngine *engine = m_ocrEngine.get();
    m_engineJobs->begin();
    handoff::startJob([self, engine, image, jobs = m_engineJobs] {
        const QString text = engine->extractText(image);
        jobs->end();
        handoff::postTo(
            qApp,
            [self, text] {
                if (!self)
                    return;
                if (text.isEmpty()) {
                    qCInfo(lcApp) << "Copy text: no text recognised in current frame.";
                    return;
                }
                QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
                qCInfo(lcApp) << "Copy text:" << text.size() << "chars copied to clipboard.";
            },
            Qt::QueuedConnection);
    });
}

void VelmarinthApp::onSmartExtractRequested(const QImage &image)
{
    // Ready means a backend and a sign-in's token; the answer comes back
    // through onSmartExtractReady.
    if (!m_aiService || !m_aiService->isReady()) {
        qCWarning(lcApp).noquote() << QStringLiteral("Smart Extract: AI not available — sign in?");
        return;
    }
    if (image.isNull()) {
        qCWarning(lcApp) << "Smart Extract: null frame";
        return;
    }
    qCInfo(lcApp) << "Smart Extract: sending" << image.width() << "x" << image.height();
    m_aiService->smartExtract(image, QStringLiteral("text"));
}

void VelmarinthApp::onSnapshotCaptured(const recording::SnapshotInfo &snapshot)
{
    SidebarInterface *sidebar = m_views.sidebar;
    if (!sidebar || !m_snapshotTracker)
        return;
    // A pin, an annotation or a spotlight is one of the live recap's items:
    // the recap gives it its card, and one moment is one card.
    if (snapshot.source == QLatin1String("pin") || snapshot.source == QLatin1String("annotation")
        || snapshot.source == QLatin1String("spotlight"))
        return;
    // The tracker announces a snapshot at once and again once its pictures
    // and text are made: the card is made once, with them.
    if (snapshot.thumbnailPath.isEmpty() || m_snapshotCards.contains(snapshot.id))
        return;
    m_snapshotCards.insert(snapshot.id);
    const QImage thumbnail(QDir(m_snapshotTracker->sessionDir()).filePath(snapshot.thumbnailPath));
    sidebar->addLiveSnapshotCard(thumbnail, snapshot.ocrTitle, snapshot.timestampMs, snapshot.source);
}

void VelmarinthApp::onSmartExtractReady(const QString &text, const QString &format)
{
    Q_UNUSED(format);
    if (text.isEmpty()) {
        qCWarning(lcApp) << "Smart Extract: empty result";
        return;
    }
    if (text.trimmed().compare(QLatin1String("nothing"), Qt::CaseInsensitive) == 0) {
        qCInfo(lcApp) << "Smart Extract: no extractable content on screen";
        return;
    }
    QGuiApplication::clipboard()->setText(text, QClipboard::Clipboard);
    qCInfo(lcApp) << "Smart Extract:" << text.size() << "chars copied to clipboard";
}

} // namespace velmarinth

// ---- snapshots of the open session ---------------------------------------------
