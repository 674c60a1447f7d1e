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
    // The live overlay's capture flash joins with the overlay.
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

namespace velmarinth {

namespace {

// The item at index, or null when the recap is missing or the index is out
// of its list.
const recording::RecapItem *itemAt(const recording::SessionRecap *recap, int index)
{
    if (!recap || index < 0 || index >= recap->items().size())
        return nullptr;
    return &recap->items().at(index);
}

} // namespace

void VelmarinthApp::setSidebarRecap(recording::SessionRecap *recap)
{
    m_sidebarRecap = recap;
}

recording::SessionRecap *VelmarinthApp::recapInUse() const
{
    if (m_sidebarRecap)
        return m_sidebarRecap.data();
    return m_liveRecap.get();
}

void VelmarinthApp::onSnapshotCardActivated(const QString &key)
{
    SessionDetailPanelInterface *panel = m_views.detailPanel;
    recording::SessionRecap *recap = recapInUse();
    if (!panel || !recap)
        return;
    const recording::RecapItem *found = nullptr;
    for (const recording::RecapItem &candidate : recap->items()) {
        if (candidate.path == key) {
            found = &candidate;
            break;
        }
    }
    if (!found) {
        qCWarning(lcApp) << "Snapshot tile activated for unknown key" << key;
        return;
    }
    // A copy: the calls below may change the recap's list.
    const recording::RecapItem item = *found;
    panel->showRemainingTokens(m_tokenBalance.totalTokens);
    m_currentSnapshotKey = key;
    if (m_views.viewer)
        m_views.viewer->pauseAndRemember();
    panel->showSnapshot(item);
    if (m_views.sidebar)
        m_views.sidebar->setSelectedSnapshot(key);
}

void VelmarinthApp::onSnapshotSelected(const QString &path)
{
    onSnapshotCardActivated(path);

    SessionViewerInterface *viewer = m_views.viewer;
    const int index = viewer ? viewer->snapshotIndexForPath(path) : -1;
    const int count = viewer ? viewer->snapshotCount() : 0;
    if (viewer)
        viewer->setSelectedSnapshot(index);
    if (m_views.detailPanel)
        m_views.detailPanel->showNavigation(index, count);

    MainWindow *window = m_mainWindow.get();
    if (!window)
        return;
    if (m_views.reviewRail)
        m_views.reviewRail->setCurrentSnapshot(index);

    const recording::SessionRecap *recap = recapInUse();
    if (const recording::RecapItem *found = itemAt(recap, index)) {
        const recording::RecapItem item = *found;
        const int total = int(recap->items().size());
        const bool guideView = window->stageView == 1;
        const QString title = snapshotTitle(item, index);
        const QString source = recapItemSourceLabel(item);
        const QString time = snapshotTimeText(item);
        QString subtitle = tr("Snapshot %1 of %2").arg(index + 1).arg(total) + QStringLiteral(" · ") + source;
        if (!time.isEmpty())
            subtitle += QStringLiteral(" · ") + time;
        window->setSlideTitle(title, subtitle);
        if (viewer)
            viewer->setClipTitle(title);

        if (GuideInspectorInterface *inspector = viewer ? viewer->controlPanel() : nullptr) {
            inspector->setGuideSnapshot(item.title, source, minutesSecondsLabel(item.sec),
                                        QStringLiteral("%1 of %2").arg(index + 1).arg(total));
            inspector->setGuideWriteUpText(richTextToPlain(item.userNote));
            inspector->setGuideUndoVisible(false);
            SnapshotAnnotatorInterface *annotator =
                m_views.detailPanel ? m_views.detailPanel->snapshotAnnotator() : nullptr;
            if (guideView && annotator) {
                if (annotator->tool().isEmpty())
                    annotator->setTool(QStringLiteral("draw"));
                inspector->setGuideAnnotateTool(annotator->tool());
            }
        }
        // The Guide view shows the video at the snapshot's moment; a
        // playhead already there is left alone.
        if (guideView && viewer && item.sec >= 0 && std::abs(viewer->playbackPosition() - item.sec) > 0.05)
            viewer->seekTo(item.sec);
    }

    if (window->previousButton)
        window->previousButton->setEnabled(index > 0);
    if (window->nextButton)
        window->nextButton->setEnabled(viewer && index < count - 1);
}

void VelmarinthApp::stepSnapshot(int delta, bool absolute)
{
    SessionViewerInterface *viewer = m_views.viewer;
    if (!viewer)
        return;
    const int count = viewer->snapshotCount();
    if (count < 1)
        return;
    const QString key = m_views.detailPanel ? m_views.detailPanel->currentItemKey() : QString();
    const int current = key.isEmpty() ? -1 : viewer->snapshotIndexForPath(key);
    const int target = snapshotStepTarget(current, delta, absolute, count);
    if (target < 0)
        return;
    const QString path = viewer->snapshotPathAt(target);
    if (!path.isEmpty())
        onSnapshotSelected(path);
}

void VelmarinthApp::onDeleteSnapshotRequested(int index)
{
    SessionViewerInterface *viewer = m_views.viewer;
    MainWindow *window = m_mainWindow.get();
    if (!viewer || !window)
        return;
    recording::SessionRecap *recap = viewer->recap();
    const recording::RecapItem *item = itemAt(recap, index);
    if (!item || item->path.isEmpty())
        return;
    const QString path = item->path;
    recap->removeByPath(path);
    viewer->reloadSnapshots();
    if (m_views.reviewRail)
        refreshSnapshotRail(viewer, m_views.reviewRail);

    const int left = viewer->snapshotCount();
    if (left > 0) {
        const QString next = viewer->snapshotPathAt(qMax(0, qMin(left - 1, index)));
        if (!next.isEmpty())
            onSnapshotSelected(next);
        return;
    }
    if (m_views.detailPanel)
        m_views.detailPanel->clearSnapshot();
    viewer->setSelectedSnapshot(-1);
    window->setSlideTitle(tr("Snapshot"), QString());
    if (window->previousButton)
        window->previousButton->setEnabled(false);
    if (window->nextButton)
        window->nextButton->setEnabled(false);
    if (m_views.reviewRail)
        m_views.reviewRail->setCurrentSnapshot(-1);
    if (GuideInspectorInterface *inspector = viewer->controlPanel())
        inspector->setGuideSnapshot(QString(), QString(), QString(), QString());
}

void VelmarinthApp::onDuplicateSnapshotRequested(int index)
{
    SessionViewerInterface *viewer = m_views.viewer;
    if (!viewer || !m_mainWindow)
        return;
    recording::SessionRecap *recap = viewer->recap();
    const recording::RecapItem *item = itemAt(recap, index);
    if (!item || item->path.isEmpty())
        return;
    const QString copy = recap->duplicateItem(item->path);
    if (copy.isEmpty())
        return;
    viewer->reloadSnapshots();
    if (m_views.reviewRail)
        refreshSnapshotRail(viewer, m_views.reviewRail);
    onSnapshotSelected(copy);
}

void VelmarinthApp::onRenameSnapshotRequested()
{
    SessionDetailPanelInterface *panel = m_views.detailPanel;
    SessionViewerInterface *viewer = m_views.viewer;
    if (!panel || !viewer)
        return;
    const QString key = panel->currentItemKey();
    if (key.isEmpty())
        return;
    const int index = viewer->snapshotIndexForPath(key);
    recording::SessionRecap *recap = recapInUse();
    const recording::RecapItem *item = itemAt(recap, index);
    if (!item)
        return;
    const QString itemPath = item->path;
    bool accepted = false;
    const QString entered = QInputDialog::getText(m_mainWindow.get(), tr("Rename snapshot"), tr("Title:"),
                                                  QLineEdit::Normal, snapshotTitle(*item, index), &accepted);
    // The dialog ran an event loop: the recap may have gone meanwhile.
    recap = recapInUse();
    if (!accepted || !recap)
        return;
    recap->setTitle(itemPath, entered.trimmed());
    if (m_views.reviewRail && m_views.viewer)
        refreshSnapshotRail(m_views.viewer, m_views.reviewRail);
    onSnapshotSelected(key);
}

void VelmarinthApp::scheduleFirstSnapshotOpen()
{
    QTimer::singleShot(0, this, [this] {
        SessionViewerInterface *viewer = m_views.viewer;
        if (!viewer || !m_views.detailPanel || !viewer->isSnapshotOnly() || viewer->snapshotCount() < 1)
            return;
        m_views.detailPanel->showEmbedded(true);
        const QString first = viewer->snapshotPathAt(0);
        if (!first.isEmpty())
            onSnapshotSelected(first);
    });
}

void VelmarinthApp::maybeAutoOpenFirstSnapshot()
{
    if (m_views.viewer && m_views.detailPanel && m_views.viewer->isSnapshotOnly())
        scheduleFirstSnapshotOpen();
}

void VelmarinthApp::refreshSnapshotRail(SessionViewerInterface *viewer, StageReviewLeftRailInterface *rail)
{
    if (!viewer || !rail)
        return;
    recording::SessionRecap *recap = viewer->recap();
    QList<SnapshotRailEntry> entries;
    int withNotes = 0;
    if (recap) {
        // A copy: writing annotated copies may touch the recap's list.
        const QList<recording::RecapItem> items = recap->items();
        entries.reserve(items.size());
        for (int i = 0; i < items.size(); ++i) {
            const recording::RecapItem &item = items.at(i);
            SnapshotRailEntry entry;
            entry.imagePath = item.path;
            if (!item.marks.isEmpty()) {
                const QString annotated = recap->saveAnnotatedCopy(item);
                if (!annotated.isEmpty())
                    entry.imagePath = annotated;
            }
            entry.title = snapshotTitle(item, i);
            entry.subtitle = recapItemSourceLabel(item);
            const QString time = snapshotTimeText(item);
            if (!time.isEmpty())
                entry.subtitle += QStringLiteral(" · ") + time;
            entry.hasNote = !richTextToPlain(item.userNote).trimmed().isEmpty();
            if (entry.hasNote)
                ++withNotes;
            entries.append(entry);
        }
    }
    rail->setSnapshots(entries);
    rail->setAnalysing(viewer->isAnalysing());
    if (GuideInspectorInterface *inspector = viewer->controlPanel()) {
        inspector->setGuideCounts(int(entries.size()), withNotes);
        inspector->setGuideIntro(viewer->guideIntroText());
    }
    rail->setAddSnapshotEnabled(!viewer->isSnapshotOnly());
    if (m_mainWindow)
        m_mainWindow->setSnapshotCount(int(entries.size()));
}

} // namespace velmarinth
