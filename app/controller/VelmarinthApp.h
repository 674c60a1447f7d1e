#pragma once
// The application controller: the one object that owns every component,
// brings the receiver on line, connects the components' signals to its own
// slots and carries the product's flows. The entry function constructs it on
// its stack after the QApplication, shows the main window, calls init and
// enters the event loop; the destructor runs shutdown.
//
// A mirroring session through the controller: the control server reports a
// sender connecting (an attempt of the connection funnel opens, watched by a
// 20 s watchdog), connected, RECORD and the stream keys; the keys go to the
// media receivers together with the address of the sender that set the
// streams up (nobody else's media is taken); the video receiver's access
// units enter the NAL queue on the receiver's thread and the "video-decode"
// thread feeds them to the decoder; decoded frames and audio come back to
// the GUI thread and are fanned out to their consumers; TEARDOWN resets the
// media path and the interface for the next sender.
//
// Threads (the object lives on the GUI thread, and so does everything not
// listed here):
// - onNalDataReady runs on the video receiver's worker thread (a direct
//   connection) and only hands the unit to the mirror video chain.
// - The chain's "video-decode" thread feeds the video decoder, which emits
//   its frames there; they reach onMirrorFrameReady through a queued
//   connection, which hands them to the chain (and so to the latest-frame
//   holder, the one owner of the latest mirror frame) and the live view.
// - The mirror audio chain's decoder lives on its "AudioDecodeThread" from
//   init on and is only reached through queued calls; its output reaches
//   onAudioDecoded queued, which hands each block to the chain (player and
//   echo reference) and the take.
// - Account requests (portal token) run on pool workers that hold the REST
//   client by shared ownership and return through a liveness token.
// - The decoders are shared with their threads (an abandoned thread keeps
//   its decoder alive); every other component pointer is set by the
//   constructor and released only after shutdown has stopped every thread.
//
// Owners: the flows that keep state of their own live in objects the
// controller owns, each made by construct() in this order (the header of
// each says its thread and what it owns); the controller's slots for them
// are entry points that forward:
// - TakeLayers (TakeLayers.h, GUI thread): presenter, sidecar layers,
//   Focus chrome and smart capture. Made first, released first.
// - media::MirrorVideoChain (its "video-decode" thread, the NAL queue and
//   the latest-frame holder).
// - media::MirrorAudioChain (its "AudioDecodeThread", the player feed and
//   the echo reference).
// - SessionReview (SessionReview.h, GUI thread): the sessions library, the
//   open session's snapshots, the recap and the editor page's exports.
//
// The receiver's name, PIN mode, identity.key location and ports reach
// discovery and the control server as one ReceiverConfig: at their creation
// and from then on only through applyReceiverConfig (init and the settings,
// name, PIN and pairing-reset slots).

#include "airplay/ReceiverConfig.h"
#include "app/controller/AirPlayFunnel.h"
#include "app/controller/UpdateNotices.h"
#include "auth/UserProfile.h"
#include "foundation/MonotonicClock.h"
#include "foundation/SettingsStore.h"
#include "foundation/WorkerThread.h"
#include "media/NalQueue.h"
#include "gui/AuthGateModal.h"
#include "gui/CameraBubble.h"
#include "gui/ControlPanel.h"
#include "gui/EditPanelRequest.h"
#include "gui/ExportViewInterfaces.h"
#include "gui/CountdownOverlay.h"
#include "gui/DesktopAnnotationOverlay.h"
#include "gui/FloatingToolbar.h"
#include "gui/IPhonePipBubble.h"
#include "gui/RecordingStrip.h"
#include "gui/SourcePickerPopover.h"
#include "gui/StartupWizard.h"
#include "gui/LibraryViewInterfaces.h"
#include "gui/MainWindow.h"
#include "gui/OverlayWidget.h"
#include "gui/PinOverlay.h"
#include "gui/WelcomeScreen.h"
#include "media/MirrorFrame.h"
#include "recording/capture/DesktopCaptureTypes.h"
#include "recording/capture/DesktopCameraSegments.h"
#include "recording/archive/RecapItem.h"
#include "recording/archive/SessionInfo.h"
#include "recording/edit/EditRecords.h"
#include "recording/edit/PauseLedger.h"
#include "recording/presenter/EchoCanceller.h"
#include "recording/presenter/MicCapture.h"
#include "recording/presenter/VoiceClarity.h"
#include "gui/PresenterViewInterfaces.h"
#include "gui/LiveOverlayCaptureAdapter.h"
#include "gui/LiveOverlayCaptureInterface.h"
#include "recording/capture/InputCapture.h"

#include <QAudio>
#include <QAudioDevice>

#include <QDialog>
#include <QDir>
#include <QFuture>
#include <QFutureWatcher>
#include <QJsonArray>
#include <QDate>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QImage>
#include <QJsonObject>
#include <QSet>
#include <QList>
#include <QThreadPool>
#include <QMessageBox>
#include <QMetaObject>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>

class QAudioSink;
class QBuffer;
class QPainter;
class QTimer;

namespace velmarinth {

class AirPlayDiscovery;
class AirPlayServer;
class VideoWidget;
class Sidebar;
class OverlayWidget;
class AudioDecoder;
class AudioPlayer;
class AudioReceiver;
class NtpTimingServer;
class SessionReview;
class SessionViewer;
class TakeLayers;
class SparkleUpdater;

namespace Auth {
class ApiClient;
class AuthManager;
class Liveness;
}

namespace ai {
class AIService;
class OCREngine;
}

namespace recording {
class SessionArchive;
class SessionRecap;
class ClickTracker;
class DesktopRecordingController;
class SmartCompositeExporter;
class VideoExporter;
class OverlayEventLog;
class SceneDetector;
class SessionRecorder;
class SnapshotTracker;
struct SnapshotInfo;
class IPhoneSidecarRecorder;
class WebcamSidecarRecorder;
}

namespace analytics {
class AnalyticsManager;
}

namespace stage {
class StageControlPanel;
}

namespace mcp {
class LocalApiServer;
}

namespace media {
class FrameCapture;
class MirrorAudioChain;
class MirrorVideoChain;
class VideoDecoder;
class VideoReceiver;
}

// Where the camera bubble goes while an iPhone take in Focus Mode stows it
// in the live picture `picture`: a diameter of 22 % of the picture's smaller
// side (60 to 300), the bubble's widget 20 pixels in from the picture's
// bottom-right corner. Both in the picture's own coordinates.
struct CameraBubbleStow {
    int diameter = 0;
    QPoint position;
};
CameraBubbleStow cameraBubbleStowPlace(const QRect &picture);

class VelmarinthApp : public QObject {
    Q_OBJECT
    // The owners of the flows reach the components through the controller.
    friend class SessionReview;
    friend class TakeLayers;

public:
    // Where the receiver listens. The defaults are the product's; tests give
    // their own (0 means any free port).
    struct NetworkPorts {
        QHostAddress controlAddress = QHostAddress::Any;
        quint16 control = 7100;
        quint16 video = 7200;
        quint16 audioData = 6000;
        quint16 audioControl = 6001;
        quint16 timing = 0;
        // The local HTTP interface for local tools (loopback only).
        quint16 localApi = 19876;

        // Every port chosen by the system, the control server on loopback
        // only: for tests and benchmarks that run side by side.
        static NetworkPorts anyOnLoopback()
        {
            NetworkPorts ports;
            ports.controlAddress = QHostAddress::LocalHost;
            ports.control = ports.video = ports.audioData = ports.audioControl = ports.localApi = 0;
            return ports;
        }
    };

    // The controller's waits; tests shorten them.
    struct Timings {
        int attemptWatchdogMs = 20000;
        // A connection this long after the last counted one starts a fresh session.
        qint64 freshConnectionGapMs = 10000;
        std::chrono::milliseconds decodeWaitSlice {50};
        int decodeThreadStopMs = 3000;
        int audioThreadStopMs = 3000;
        int profileRefreshMs = 600000;
        // Exports: the live-flags tick of a composite export, the edit
        // panel's "Exported!" before it reads "Export MP4" again, and the
        // duration probe and poster runs after an edited export.
        int exportLoadTickMs = 500;
        int exportButtonResetMs = 5000;
        int exportProbeMs = 5000;
        int exportPosterMs = 10000;
        // From a smart-capture desktop take's end to its post-processing
        // (the take's files are complete by then).
        int smartPostProcessDelayMs = 600;
        // From a mirror take's stop to the AI summary of its recap
        // (session.json is written in between).
        int recapSummaryDelayMs = 800;
        // From init to the start-up check of the tour (a first start or a
        // new major version shows it then).
        int startupWizardDelayMs = 400;
        // A phone that connects again within this many seconds of the last
        // snapshot draft's end is offered that draft back.
        qint64 resumeDraftWindowS = 300;
    };

    explicit VelmarinthApp(QObject *parent = nullptr);
    explicit VelmarinthApp(const NetworkPorts &ports, QObject *parent = nullptr);
    ~VelmarinthApp() override;

    // Brings the receiver on line once the main window is shown. Called once.
    void init();
    // Stops everything in order, with bounded waits. Runs only after init,
    // and at most once.
    void shutdown();
    bool isInitialised() const { return m_initialised; }

    // Injectable time for the connection funnel (milliseconds, monotonic).
    void setClock(MonotonicClock clock);
    void setTimings(const Timings &timings);

    // ---- components (owned here; null when one could not be made) --------
    QWidget *mainWidget() const;
    MainWindow *mainWindow() const { return m_mainWindow.get(); }
    AirPlayDiscovery *discovery() const { return m_discovery.get(); }
    PinOverlay *pinOverlay() const { return m_pinOverlay; }
    AirPlayServer *controlServer() const { return m_server.get(); }
    NtpTimingServer *timingServer() const { return m_timingServer.get(); }
    media::VideoReceiver *videoReceiver() const { return m_videoReceiver.get(); }
    media::VideoDecoder *videoDecoder() const { return m_videoDecoder.get(); }
    media::FrameCapture *frameCapture() const { return m_frameCapture.get(); }
    AudioReceiver *audioReceiver() const { return m_audioReceiver.get(); }
    AudioDecoder *audioDecoder() const;
    AudioPlayer *audioPlayer() const;
    // The presenter's devices: the camera bubble (on the console page) and
    // the microphone with its two stages.
    CameraBubble *cameraBubble() const { return m_cameraBubble; }
    MicCapture *micCapture() const { return m_micCapture.get(); }
    EchoCanceller *echoCanceller() const { return m_echoCanceller.get(); }
    VoiceClarity *voiceClarity() const { return m_voiceClarity.get(); }
    bool isPresenterActive() const { return m_presenterActive; }
    // The last presenter device error shown to the user (null when none is
    // open).
    QWidget *presenterErrorBox() const { return m_presenterErrorBox; }
    Auth::ApiClient *apiClient() const { return m_apiClient.get(); }
    Auth::AuthManager *authManager() const { return m_authManager.get(); }
    // The mirror take's companions: the recorder, the scene detector, the
    // overlay event log, the snapshot tracker and the click tracker, with
    // the one text-recognition engine they share.
    recording::SessionRecorder *sessionRecorder() const { return m_sessionRecorder.get(); }
    recording::SceneDetector *sceneDetector() const { return m_sceneDetector.get(); }
    recording::OverlayEventLog *overlayEventLog() const { return m_overlayEventLog.get(); }
    recording::SnapshotTracker *snapshotTracker() const { return m_snapshotTracker.get(); }
    recording::ClickTracker *clickTracker() const { return m_clickTracker.get(); }
    ai::OCREngine *ocrEngine() const { return m_ocrEngine.get(); }
    // The live recap (items made on the live picture) and the sessions library.
    recording::SessionRecap *liveRecap() const { return m_liveRecap.get(); }
    recording::SessionArchive *sessionArchive() const { return m_sessionArchive.get(); }

    // Texts of the snapshot rail, headers and the sessions lists.
    static QString snapshotTitle(const recording::RecapItem &item, int index);
    static QString recapItemSourceLabel(const recording::RecapItem &item);
    // "1:16" from the video time, else the local time of day, else empty.
    static QString snapshotTimeText(const recording::RecapItem &item);
    // The index stepSnapshot moves to, or -1 when it stays (current -1: none shown).
    static int snapshotStepTarget(int current, int delta, bool absolute, int count);
    // The sidebar tile's badge of a live recap item.
    static QString recapBadgeText(const recording::RecapItem &item);
    static QString sessionDateLabel(const QDateTime &time, const QDate &today = QDate::currentDate());
    static QString sessionKindLabel(const recording::SessionInfo &info);
    static QString sessionMetaText(const recording::SessionInfo &info, const QDate &today = QDate::currentDate());
    static QString sessionBadgeText(const recording::SessionInfo &info);
    static bool sessionHasContent(const QString &sessionDir);
    // The sessions drawer's record of one session.
    static QJsonObject sessionRecordJson(const recording::SessionInfo &info);

    // The library widgets the snapshot and session flows drive (each may be
    // null; a missing one is skipped). The caller clears a widget here
    // before it is destroyed.
    // A new review rail gets the sessions library here, once.
    void setLibraryViews(const LibraryViews &views);
    const LibraryViews &libraryViews() const { return m_views; }
    // Binds the sidebar's feed to a recap (the live one, the viewer's, or
    // null): the feed is cleared and refilled unless that recap, with the
    // same folder, is bound already. The recap flows use the bound recap,
    // else the live one.
    void bindSidebarToRecap(recording::SessionRecap *recap);
    // The image path of the snapshot last shown in the detail panel.
    QString currentSnapshotKey() const;
    // Today's date for the sessions lists' labels (tests fix it).
    void setToday(std::function<QDate()> today);
    // Replaces the text-recognition engine (tests give a stand-in; the
    // controller keeps ownership) and hands it to the trackers. Waits for
    // Copy Text jobs on the old engine; call it while no take is running.
    void setOcrEngine(std::unique_ptr<ai::OCREngine> engine);
    analytics::AnalyticsManager *analytics() const { return m_analytics.get(); }
    mcp::LocalApiServer *localApi() const { return m_localApi.get(); }
    // The take records of usage telemetry: a take flow starts one (its clock
    // and source) when its take begins and feeds it the take's pauses.
    recording::PausableTimer &mirrorTakeTelemetry() { return m_mirrorTakeTelemetry; }
    recording::PausableTimer &desktopTakeTelemetry() { return m_desktopTakeTelemetry; }
    ai::AIService *aiService() const { return m_aiService.get(); }
    // The sign-in page (page 0 of the main window) and the sign-in modal over
    // the content area (null when the window has none).
    WelcomeScreen *welcomeScreen() const { return m_welcomeScreen; }
    AuthGateModal *authGate() const { return m_authGate; }
    // Set by the start-up wizard when it starts a sign-in: the next
    // completed sign-in is reported as the wizard's.
    void setWizardSignIn(bool wizard) { m_wizardSignIn = wizard; }
    bool isWizardSignIn() const { return m_wizardSignIn; }

    // ---- the start-up tour (VelmarinthApp_wizard.cpp) ----------------------
    // The tour, made at its first showing with the main window as parent and
    // kept (null before).
    StartupWizard *startupWizard() const { return m_startupWizard; }
    // Whether start-up shows the tour: the stored "wizard/completedVersion"
    // is absent, or below `major` read as a decimal number (text that is no
    // number reads as 0).
    static bool startupWizardDue(const QVariant &completedVersion, int major);
    // A usage event's properties as the analytics payload: one member per
    // entry, each value through QJsonValue::fromVariant.
    static QJsonObject telemetryPayload(const QVariantMap &props);
    // The desktop take's flow (made by the wiring when the floating toolbar
    // exists; null before init or without one).
    recording::DesktopRecordingController *desktopRecording() const { return m_desktopRecording.get(); }

    // ---- take clocks (GUI thread) ---------------------------------------------
    // The running mirror take's time without its pauses, on the monotonic
    // clock (setClock); 0 before the first take.
    qint64 presenterElapsedMs() const;
    // The running desktop take's time without its pauses: the capture
    // source's own time while it gives one, else the controller's desktop
    // take clock; 0 between takes.
    qint64 currentTakeElapsedMs() const;
    // The desktop take holds the microphone (set when the take starts,
    // cleared when it ends or fails).
    bool desktopTakeOwnsMic() const { return m_desktopTakeOwnsMic; }
    // The last "Recording interrupted" or "Recording couldn’t start" box
    // shown over the main window (null when none is open).
    QWidget *takeWarningBox() const { return m_takeWarningBox; }
    // After a mirror take: "Keep mirroring" (then the record-again pill) or
    // "Disconnect & review" the take in sessionDir.
    void showIphoneStopChoice(const QString &sessionDir);
    // The small floating "Record again" pill while mirroring goes on; one
    // at most.
    void showRecordAgainPill();
    void hideRecordAgainPill();
    QWidget *recordAgainPill() const { return m_recordAgainPill; }
    QDialog *recordingFinishingCard() const { return m_recordingFinishingCard; }
    // Windows the take flows made, for tests: the iPhone bubble over the
    // desktop and the desktop take's windows (null until wired).
    IPhonePipBubble *iPhoneBubble() const { return m_iPhoneBubble.get(); }
    RecordingStrip *recordingStrip() const { return m_recordingStrip.get(); }
    CountdownOverlay *countdownOverlay() const { return m_countdownOverlay.get(); }
    SourcePickerPopover *sourcePicker() const { return m_sourcePicker; }
    // Test hook: runs on the pool thread of the recovery of interrupted
    // takes after the folders are listed, before any of them is looked at.
    void setTakeRecoveryGate(std::function<void()> gate) { m_takeRecoveryGate = std::move(gate); }

    // The account's AI token balance as the controller last knew it: set by
    // each profile update, lowered by each balance an answer reports.
    struct TokenBalance {
        int monthlyRemaining = 0;
        int bonusTokens = 0;
        int monthlyLimit = 0;
        int totalTokens = 0;
    };
    TokenBalance tokenBalance() const { return m_tokenBalance; }
    // The balance after an answer reported `remaining` tokens in all: what
    // was spent comes off the monthly part first, then the bonus; a report
    // at or above the known total changes nothing.
    static TokenBalance balanceAfter(TokenBalance balance, int remaining);
    // The hue of live AI cards: the theme accent's.
    static int aiCardHue();
    // The last message meant for the live AI card (a refusal, a missing
    // picture, an AI error), for the sidebar's feed.
    QString lastAiNotice() const { return m_lastAiNotice; }

    // ---- state others may read (GUI thread) --------------------------------
    int airPlayAttemptStage() const { return m_attemptStage; }
    bool isAttemptWatchdogActive() const;
    bool isIphoneConnected() const { return m_iphoneConnected; }
    // From the latest-frame holder.
    media::MirrorFramePtr latestMirrorFrame() const;
    // The mirror video chain's NAL queue (any thread).
    const NalQueue &nalQueue() const;
    // The port the control server listens on (0 before init or on failure).
    quint16 controlPort() const;
    // The 10-minute profile refresh runs (only while signed in).
    bool isProfileRefreshActive() const;

    // Update checks: a silent one after start-up and sign-in, one the user
    // asks for (Help menu, the settings page's "Check now"). What they find
    // is told in message boxes (see UpdateNotices); nothing is downloaded.
    void checkForUpdatesInBackground();
    void checkForUpdatesInteractive();
    // Null until the first check.
    SparkleUpdater *updater() const { return m_updater.get(); }
    // How a notice reaches the user; the default is a message box over the
    // main window (tests capture the notices without it). An empty show
    // restores the box.
    using UpdateNotice = UpdateNotices::Notice;
    struct UpdatePrompts {
        std::function<void(const UpdateNotice &notice)> show;
    };
    void setUpdatePrompts(UpdatePrompts prompts);
    // The update box last shown (null once closed).
    QWidget *updateNoticeBox() const;

    // ---- exports ------------------------------------------------------------
    // The session viewer and the edit panel belong to the editor page, which
    // a later part of the window makes; until then they are null and every
    // call to them is skipped. Both are reached through the interfaces of
    // gui/ExportViewInterfaces.h: the viewer's export calls and signals, and
    // the edit panel's exportRequested with its push button named
    // "exportBtn". Setting either again replaces the earlier one's
    // connections.
    void setSessionViewer(velmarinth::SessionViewerExportInterface *viewer);
    void setEditPanel(velmarinth::EditPanelExportInterface *panel);
    QObject *sessionViewer() const;
    QWidget *editPanel() const;

    // What the user answers when an edited export starts, and how an export
    // failure is shown. The defaults are modal message boxes over the main
    // window; tests answer without them.
    enum class ExportChoice { ReplaceOriginal, SaveAsNew, Cancel };
    struct ExportPrompts {
        std::function<ExportChoice()> askReplaceOrNew;
        std::function<void(const QString &title, const QString &text)> warn;
    };
    void setExportPrompts(ExportPrompts prompts);
    // The local time that names a "Save as New" session and the recap
    // exports' default file names (tests fix it).
    void setExportClock(std::function<QDateTime()> now);
    // The recap exports' save dialog and "Show in Folder" (the defaults are
    // the file dialog and the desktop's file manager; tests answer without
    // them).
    struct RecapPrompts {
        std::function<QString(const QString &title, const QString &defaultPath, const QString &filter)> saveFileName;
        std::function<void(const QString &filePath)> showInFolder;
    };
    void setRecapPrompts(RecapPrompts prompts);

    // Texts and pieces of the recap exports.
    // "%1. %2": the slide number and the item's trimmed title, else its badge text.
    static QString recapSlideTitle(const recording::RecapItem &item, int number);
    // "Pin %1", "Pinned moment" or "Annotation %1" with the item's number.
    static QString recapExtractHeading(const recording::RecapItem &item, int number);
    // summary.json's "summary" of a recap folder as plain text; empty when
    // missing, unreadable or too large.
    static QString readRecapSummary(const QString &recapDir);
    // The PDF of the recap (A4: a summary page when there is a summary, then
    // two snapshots a page); false when the file cannot be painted.
    static bool writeRecapPdf(const QString &path, const QString &summary, const QList<recording::RecapItem> &items);
    // One snapshot of the PDF, in rect.
    static void paintRecapSnapshotPage(QPainter &painter, const recording::RecapItem &item, int index,
                                       const QRect &rect);
    // A sidebar tile's picture: within 320 x 180, a zoom's rectangle outlined.
    static QImage recapTileThumbnail(const recording::RecapItem &item);
    // The text extraction's text and its file (written whole, replacing an
    // earlier one); recognise reads the text of one picture.
    static QString recapExtractText(const QList<recording::RecapItem> &items,
                                    const std::function<QString(const QImage &)> &recognise);
    static bool extractRecapText(const QList<recording::RecapItem> &items, const QString &outputPath,
                                 const std::function<QString(const QImage &)> &recognise, QString *error = nullptr);
    // Makes the composite exporter on the first composite export (tests give
    // their own encoder program and waits).
    void setCompositeExporterFactory(std::function<std::unique_ptr<recording::SmartCompositeExporter>()> factory);
    recording::VideoExporter *editorExporter() const;
    recording::SmartCompositeExporter *compositeExporter() const;
    bool isExportLoadTimerActive() const;
    // A desktop take runs (its flow sets this); composite exports slow down.
    void setDesktopRecordingActive(bool active) { m_desktopRecordingActive = active; }
    // An edited export from the edit panel is waiting for its result.
    bool isEditedExportPending() const;
    // The seconds of ffprobe's "format"."duration" in its JSON output; 0
    // when it is missing, not a number, not finite or negative.
    static double durationFromProbeJson(const QByteArray &json);

    // ---- presenter mode (TakeLayers_presenter.cpp) ---------------------------
    // The waits of the microphone test and of the live overlay's captures;
    // tests shorten them.
    struct PresenterTimings {
        int micTestLimitMs = 10000;  // the longest test recording
        int micTestReleaseMs = 500;  // from the playback's end to its release
        int clickZoomGuardMs = 400;  // at most one click zoom capture per guard
        int zoomDwellMs = 700;       // a zoom held this long becomes a capture
    };
    void setPresenterTimings(const PresenterTimings &timings);
    // The settings widgets of the microphone test and the console's
    // presenter switches (each may be null and is then skipped).
    void setPresenterViews(const PresenterViews &views);
    PresenterViews presenterViews() const;
    // The device ids chosen in the settings (empty: the system default).
    void setChosenCaptureDevices(const QByteArray &cameraId, const QByteArray &micId);
    // ---- the sidebar (VelmarinthApp_sidebar.cpp) ----
    // Whether mirror takes record the phone's sound (the sidebar's switch).
    void setSystemAudioCaptured(bool on);
    bool systemAudioCaptured() const { return m_captureSystemAudio; }
    // How long the sidebar's camera test keeps the bubble on (5000 ms).
    void setCameraTestDuration(int ms) { m_cameraTestMs = ms; }
    QByteArray chosenCameraId() const;
    QByteArray chosenMicId() const;
    void onSessionsFolderChanged(const QString &path);
    void onCameraDeviceChanged(const QByteArray &id);
    void onMicDeviceChanged(const QByteArray &id);
    void onTestCameraClicked();
    // The output the microphone test plays on (default: the system's
    // default output; a null device means there is none).
    void setMicTestOutput(std::function<QAudioDevice()> output);
    // The take's microphone track is written as silence while set: the
    // console's microphone switch sets it at take start, the recording
    // strip's microphone chip while the take runs.
    bool isPresenterMuted() const;
    void setPresenterMuted(bool muted);
    bool isPresenterPausedForViewer() const;
    // The webcam records as a layer of its own in this take: nothing is
    // painted into the frames then.
    bool isWebcamLayerRecording() const { return m_sidecarActive; }
    bool webcamLayerRanThisTake() const { return m_sidecarRanThisTake; }
    qint64 webcamLayerEndMs() const;
    void setWebcamLayerRecording(bool recording) { m_sidecarActive = recording; }
    // The microphone test: 0 idle, 1 recording, 2 playing back.
    int micTestState() const;
    QAudioSink *micTestSink() const;
    // The last availability given to the recording strip's microphone chip.
    bool stripMicAvailable() const;

    // One block of presenter microphone samples (32-bit float) as the take's
    // 16-bit track: clamped to -1..1, times 32767, truncated toward zero;
    // zeros of the same length while muted.
    static QByteArray presenterMicToInt16(const QByteArray &pcmFloat32, bool muted);
    // The test recording as it is played back: normalised to a peak of 0.9
    // (gain 1 for a recording at or below 0.0001), as 16-bit samples.
    struct MicTestPlayback {
        QByteArray pcm16;
        float peak = 0.0f;
        float gain = 1.0f;
    };
    static MicTestPlayback micTestPlayback(const QByteArray &pcmFloat32);
    // The playback format of a test captured at captureRate (16-bit, mono,
    // at the captured rate; 44100 Hz when the rate is unknown).
    static QAudioFormat micTestPlaybackFormat(int captureRate);

    // Everything the camera composite needs, read from the widgets on the
    // GUI thread: the camera picture (null: paint nothing), the bubble's
    // rectangle and diameter, the reference rectangle the bubble's place is
    // measured against (both in the bubble's parent's coordinates) and the
    // mirrored picture's size (empty when unknown).
    struct CameraCompositeSnapshot {
        QImage camera;
        QRect bubble;
        int diameter = 0;
        QRect reference;
        QSize mirrorSize;
    };
    CameraCompositeSnapshot cameraCompositeSnapshot() const;
    // Paints the camera circle into a recorded frame (any thread).
    static void paintCameraComposite(QImage &frame, const CameraCompositeSnapshot &snapshot);

    // ---- the camera bubble in an iPhone take in Focus Mode
    // (TakeLayers_focuschrome.cpp) --------------------------------------------
    // Shows (on) or takes away what an iPhone take in Focus Mode adds: the
    // desktop-recording controller's iPhone recording strip, and the camera
    // bubble (when its camera runs) stowed in the live picture's corner;
    // taking it away puts the bubble back where it was, at its old size. A
    // call made from inside a call (through a signal of the bubble or the
    // strip) is refused.
    void applyIPhoneFocusRecordingChrome(bool on);
    // In Focus Mode, after the live picture moved or resized (a rotation),
    // Focus Mode changed or the bubble was shown: a stowed bubble is fitted
    // to the picture's corner again, any other shown bubble is kept inside
    // the live area. Never a bubble floating as a window of its own.
    void reanchorCameraBubble();
    bool isCameraBubbleStowed() const;

private:

    // Set while applyIPhoneFocusRecordingChrome or reanchorCameraBubble runs:
    // what they do to the bubble makes it emit, which calls back in.
    // The console's microphone switch was off when the strip was shown.

public:

    // ---- live overlay captures (VelmarinthApp_overlay.cpp) ----------------------
    // The live overlay as the captures read it (null: no overlay; its
    // signals go to the onOverlay… handlers).
    void setLiveOverlayCapture(LiveOverlayCaptureInterface *overlay) { m_overlayCapture = overlay; }
    // Gives the controller the live overlay over the live view (null: none):
    // its captures read it through an adapter, and its clicks, pins,
    // finished annotations, spotlights and zoom changes reach the onOverlay…
    // handlers (click positions mapped into the live view). A later call
    // replaces the earlier overlay and its connections. The program's wiring
    // calls it once it has made the overlay.
    void setLiveOverlay(OverlayWidget *overlay);
    OverlayWidget *liveOverlay() const;
    // The running mirror take's taps on the live picture: take time and the
    // place as fractions of the mirrored picture.
    QList<recording::MirrorTap> taps() const { return m_taps; }
    bool isZoomDwellActive() const;
    // The part of a frame a click zoom capture keeps: 1/1.8 of each side
    // (at least 2 pixels) centred on the click, moved inside the frame.
    static QRect clickZoomRect(const QSize &frame, const QPoint &at);
    // A held zoom as a square of side 1/level in fractions of the overlay,
    // around its centre and inside the overlay; empty when not zoomed.
    static QRectF dwellZoomRect(float level, const QPointF &centre, const QSize &overlay);
    // Writes a take's overlay_events.json (replacing an earlier one); false,
    // with a warning, when it cannot be written.
    static bool writeOverlayEventsFile(const QString &folder, const QJsonArray &events);

public slots:
    // ---- live overlay captures (VelmarinthApp_overlay.cpp) ----------------------
    void onOverlayClickRecorded(const QPoint &position);
    void onOverlayPinPlaced(int number, const QPoint &position);
    void onOverlayAnnotationCompleted();
    void onOverlaySpotlightCommitted();
    void onOverlayZoomChanged(float level);
    void onZoomDwellElapsed();
    // Waits for the recap captures still being made and adds them to the
    // live recap, so that what reads or ends the recap sees every capture
    // made before it.
    void settleRecapCaptures();

public slots:
    // ---- presenter mode (TakeLayers_presenter.cpp) ---------------------------
    void onPresenterClicked();
    // The settings' "Test Microphone": records up to the limit, then plays
    // the recording back; a second click ends the recording early.
    void onTestMicClicked();
    void finishMicTest();
    void playMicTestRecording();
    void onMicTestPlaybackStateChanged(QAudio::State state);
    void onPageChanged(velmarinth::MainWindow::Page page);
    // The presenter microphone into the mirror take (exactly one
    // connection, however often called).
    void connectMicToRecorder();
    // Gives the mirror take recorder the camera composite.
    void installCameraComposite();

public slots:
    // "Finishing your recording…" while a stopped take is still written;
    // a second request only raises it.
    void showRecordingFinishingCard();
    // Closes that card when it is still open.
    void closeRecordingFinishingCard();
    // ---- mirror take ------------------------------------------------------------
    // The record action for the mirror: countdown, then the recorder; or stop.
    void startOrStopIphoneRecording();
    void onRecordClicked();
    void onStopClicked();
    // Toggles between pause and resume.
    void onPauseClicked();
    void onResumeClicked();
    void onRecordingStarted();
    void onRecordingStopped();
    // A mirror take's session.json is written: the sessions lists show it,
    // and a signed-in user's take is reported to the web service.
    void onSessionMetadataReady(const QJsonObject &metadata);
    void onDurationUpdated(int seconds);
    // The recorder's own pause and resume: the take clock's ledger.
    void onMirrorRecordingPaused();
    void onMirrorRecordingResumed();
    // A take that stopped itself (a full disk), mirror or desktop: a warning
    // box over the main window.
    void onTakeInterrupted(const QString &message);
    // A mirror take that could not make its folder: the same kind of box.
    void onTakeStartFailed(const QString &message);

    // ---- desktop take -------------------------------------------------------------
    void onDesktopRecordingStarted(velmarinth::recording::CaptureMode mode);
    void onDesktopCaptureBegan(velmarinth::recording::CaptureMode mode);
    void onDesktopCaptureEnding();
    void onDesktopRecordingStopped();
    void onDesktopRecordingFailed(const QString &reason);
    void onDesktopPauseChanged(bool paused);
    // The console's record bar: "full", "window", "region" or "iphone".
    void onConsoleRecordRequested(const QString &mode, bool micEnabled, bool systemAudioEnabled);
    void onConsoleSourceChanged(const QString &source);

    // ---- take telemetry -------------------------------------------------------------
    // "mirror" selects the mirror record, anything else the desktop one.
    void beginRecordingTelemetry(const QString &source);
    void endRecordingTelemetry(bool mirrorPath);

    // ---- connection attempts and pairing prompts ----------------------------
    void onClientConnecting(const QString &deviceName);
    void onClientConnected(const QString &deviceName);
    // A refused pairing: the indicators leave "connecting" for the idle
    // state, unless a phone mirrors.
    void onPairingRefused();
    void onRecordStarted();
    void beginAirPlayAttempt();
    void noteAirPlayStage(int stage);
    void resolveAirPlayAttempt(const char *trigger);
    // Ends the session from the receiver's side ("user" when the user asked).
    void disconnectIphone(const char *reason);
    // Header, pill, console and system bar with no phone connected, as a
    // teardown or a refused pairing leaves them.
    void showNoPhoneIndicators(bool takePausedForPhone);
    void applyIdleConnectionStatus();
    void onPinDisplayRequested(const QString &pin);
    void onPinDismissRequested();
    void onPairingResetNeeded();
    void onIdentityChanged();
    void onInboundStatusReady();
    void onSettingsApplied(const velmarinth::AppSettings &settings);

    // ---- the start-up tour (VelmarinthApp_wizard.cpp) ----------------------
    // Shows the tour: manual for a replay the user asked for, otherwise the
    // start-up check's automatic showing (first start or version bump).
    void showStartupWizard(bool manual);
    // Records that the tour was completed for the running major version.
    void markWizardCompleted();
    // Tracks a usage event of a widget (the tour, the session viewer) under
    // its own name.
    void forwardTelemetry(const QString &eventName, const QVariantMap &props);
    void onReceiverNameChanged(const QString &name);
    void onPinToggleChanged(bool on);

    // ---- stream set-up and teardown ----------------------------------------
    void onVideoKeysReady(const QByteArray &key, const QByteArray &iv);
    void onAudioKeysReady(const QByteArray &key, const QByteArray &iv);
    void onAudioStreamReady(int codecType, int sampleRate, int channels, int samplesPerFrame);
    void onClientTimingReady(const QString &clientAddress, quint16 clientTimingPort);
    void onNtpSyncEstablished();
    void onTeardown();
    void onSelectiveTeardown(int streamType);

    // ---- mirror frames and audio --------------------------------------------
    // The receiver's worker thread: the NAL producer.
    void onNalDataReady(const QByteArray &data, bool isIDR);
    void onMirrorFrameReady(const velmarinth::media::MirrorFramePtr &frame);
    void onResolutionChanged(int width, int height);
    void onAudioDecoded(const QByteArray &pcm, int sampleRate, int channels);
    // A new scene on the live picture (from the scene detector).
    void onSceneChanged(const QImage &frame, double similarity);
    // A snapshot of the take from the snapshot tracker (a promoted click):
    // its card in the sidebar's feed, once its thumbnail is written.
    void onSnapshotCaptured(const velmarinth::recording::SnapshotInfo &snapshot);

    // ---- snapshots of the open session ------------------------------------------------
    void onSnapshotSelected(const QString &path);
    // A sidebar card asks for its snapshot in the detail panel.
    void onSnapshotCardActivated(const QString &key);
    void onDeleteSnapshotRequested(int index);
    void onDuplicateSnapshotRequested(int index);
    void onRenameSnapshotRequested();
    void stepSnapshot(int delta, bool absolute = false);
    void maybeAutoOpenFirstSnapshot();
    void refreshSnapshotRail(velmarinth::SessionViewerInterface *viewer,
                             velmarinth::StageReviewLeftRailInterface *rail);

    // ---- sessions library ----------------------------------------------------------
    void onSessionClicked(const QString &sessionDir);
    void onSessionsClicked();
    void buildHomeSessions(recording::SessionArchive *archive, velmarinth::StageHomeInterface *home);
    // Rescans the library off the GUI thread; the drawer and the console
    // home show the new list when it arrives (showSessionsLists).
    void refreshSessionsList();
    void showSessionsLists();
    void onSessionDeleteRequested(const QString &sessionDir);
    void onBulkSessionDeleteRequested(const QStringList &sessionDirs);
    // Asks once for all the folders (Cancel is the default) and deletes them
    // through the archive; true when the user confirmed.
    bool confirmDeleteSessions(const QStringList &sessionDirs);

    // ---- screenshots and frame actions ------------------------------------------
    void onScreenshotClicked();
    // A PNG of the latest mirror frame: with the take's screenshots while
    // the mirror take records, else in the sessions folder's
    // manual_screenshots. Written on a pool job.
    void takeScreenshot();
    void onSaveFrameRequested();
    void onCopyFrameRequested();
    void onCopyTextFromScreenRequested();
    void onSmartExtractRequested(const QImage &image);
    void onSmartExtractReady(const QString &text, const QString &format);

    // ---- account ---------------------------------------------------------------
    // Opens the account page in the browser, with a one-time portal token
    // when the service gives one; nothing while signed out.
    void onManageAccountClicked();
    // From the sign-in page and the modal: each logs what was asked (never
    // the password) and hands it to the account manager; the page shows
    // itself busy until the manager answers.
    void onLoginRequested(const QString &email, const QString &password);
    void onRegisterRequested(const QString &email, const QString &password, const QString &displayName);
    void onOAuthRequested(const QString &provider);
    void onPasswordResetRequested(const QString &email);
    void onPasswordResetSent();
    void onSignOut();
    // The sign-in state decides the page shown, the profile refresh, the AI
    // service's token and the work that waits for an account.
    void onAuthStateChanged(velmarinth::Auth::AuthState state);
    void onAuthError(const QString &message);
    // The keyring could not keep the sign-in: the user is told in a box
    // over the main window (once a run), not only in the log.
    void onSignInNotRemembered(const QString &message);
    void onUserProfileUpdated(const velmarinth::Auth::UserProfile &profile);
    void onTokenBalanceUpdated(int totalTokens);

    // ---- usage analytics and session sync -------------------------------------
    void trackMirroringStarted();
    void syncAnalyticsUserContext();
    // Sends the takes waiting in "pendingSessionSyncs" (signed in only) and
    // keeps exactly those whose upload failed.
    void flushSessionSyncQueue();
    // Links the anonymous analytics device to the signed-in account (sharing on only).
    void linkAnalyticsDeviceToAccount();

    // ---- recap exports and results (SessionReview_recap.cpp) ------------------------
    // "recap_mp4", "pptx" or "key" (both write the .pptx) or "pdf", of the
    // recap in use: the editor's while the review page shows a recap with
    // items, else the sidebar's, else the live one.
    void onRecapExportRequested(const QString &format);
    // Writes extracted_text.txt into the recap's folder on the pool, when the
    // text-recognition engine is available.
    void onRecapExtractTextRequested();
    // After a mirroring session that captured snapshots: keep them as a
    // snapshot session (opened for review) or discard the folder.
    void promptSaveSnapshots(const QString &folder, int count);

    // ---- the live recap view (SessionReview_recap.cpp) ------------------------------
    // A new item of the bound recap becomes a sidebar tile.
    void onRecapItemAdded(velmarinth::recording::RecapItem item);
    // Asks the AI service for a summary of the recap in use.
    void onRecapSummaryRequested();
    // A mirror take that ended with recap items asks for their summary a
    // moment later, named after the take's folder; the next take's start
    // or stop drops a request still waiting.
    void scheduleTakeRecapSummary(const QString &takeFolder);
    void cancelTakeRecapSummary();
    // The newest "recap_*" folder of the sessions folder whose recap.json
    // holds items, with their count; empty (count 0) when there is none.
    QString findLatestRecapDraft(int *count = nullptr) const;
    // Asks whether to resume that draft into the live recap or start fresh.
    void offerResumeRecap(const QString &draftFolder, int count);
    // Empties the live recap and the sidebar's session page.
    void startFreshRecap();

    // ---- smart capture (TakeLayers_smartcapture.cpp) ---------------------------
    // The post-process job's generated snapshots for the take in sessionDir:
    // they replace session.json's "keyframes" (nothing happens for an empty
    // array), then the library and an editor showing the take are refreshed.
    // The watcher is released here.
    void onSmartCaptureKeyframesReady(QFutureWatcher<QJsonArray> *watcher, const QString &sessionDir);
    // After a take in dir (which must hold clicks.json and recording.mp4):
    // writes its project when emitProject is set, and when extractSnapshots
    // is set starts the click-snapshot job on the pool, whose result goes
    // to onSmartCaptureKeyframesReady. cursorStyle is not used here.
    void runSmartCapturePostProcess(const QString &dir, bool emitProject, bool extractSnapshots, int cursorStyle);

    // ---- AI ----------------------------------------------------------------
    void handleAIAction(const QString &action, const QImage &region, const QPoint &position);
    void onAskSubmitted(const QString &question);
    void onAIAnalysisComplete(const QString &fullText, const QString &action);
    void onAITokensChanged(int remaining);
    void onAIError(const QString &message);
    void openAiReport(const QString &feature);

    // ---- snapshot write-ups (SessionReview_writeups.cpp) ------------------------
    // The AI write-up of the snapshot `key` (currentNote: the detail panel's
    // text, empty from elsewhere). A snapshot whose write-up is on its way
    // is not asked for again; a request that cannot go out (no service,
    // another AI request running, no picture) is reported in the detail
    // panel and leaves nothing pending.
    void onSnapshotAiWriteUpRequested(const QString &key, const QString &currentNote);
    // The Guide view's "write it" for its selected snapshot: the note it has
    // now is kept for Undo.
    void onGuideWriteIt();
    // A finished write-up: the snapshot's note, and the Guide view's box
    // when that snapshot is still the one selected there.
    void onGuideWriteUpReady(const QString &key, const QString &text);
    void onGuideWriteUpFailed();
    // Gives the selected snapshot the note its last write-up replaced.
    void onGuideUndoWriteUp();
    // The Guide view's write-up box: tokens left, and whether the selected
    // snapshot has a note, a write-up on its way, a write-up to undo.
    void syncGuideAiPanel();

    // ---- exports (GUI thread) ------------------------------------------------
    // The viewer's export of its project: the composite exporter for a
    // composite project, else the editor's exporter.
    void onExportProjectRequested(const QString &input, const velmarinth::recording::EditSpec &spec);
    void onViewerExportCancelRequested();
    // The edit panel's export: replace the session's recording or save the
    // result as a new session.
    void onExportRequested(const velmarinth::EditSpec &request);
    void onExportProgress(int percent);
    void onExportComplete(const QString &path);
    void onExportError(const QString &message);
    void refreshViewerExportState();

signals:
    // The balance to show: monthly part, bonus part, monthly limit.
    void tokenBalanceChanged(int monthlyRemaining, int bonusTokens, int monthlyLimit);
    // The recovery of interrupted takes after start-up is over: the take
    // folders it finished (mirror takes first).
    void interruptedTakesRecovered(const QStringList &folders);

public:
    // Saves the frame the live view shows to path (what Save Frame does once
    // the user has chosen the file): replaced only when the whole picture
    // was written. False when there is no frame or the write failed.
    bool saveFrameTo(const QString &path);
    // Screenshots taken since construction; the next file's number starts
    // here.
    int screenshotCounter() const { return m_screenshotCounter; }
    // Screenshot files being written by pool jobs (GUI thread).
    int pendingScreenshots() const { return m_pendingScreenshots; }

    // ---- usage analytics ----------------------------------------------------------
    void trackAppUpdated();
    void trackFeatureFirstUse(const QString &feature);
    // Reports a take's end once ("recording_ended"); reason may be null.
    void reportRecordingEnded(recording::PausableTimer &record, const char *reason);
    // The "recording_ended" properties of a take measured for elapsedMs with
    // pausedMs of pauses: the active seconds to one decimal, the paused ones
    // (from half a second on) to whole seconds.
    static QJsonObject recordingEndedPayload(const QString &source, qint64 elapsedMs, qint64 pausedMs,
                                             const char *reason);
    void trackQuit();
    // The body of a finished take's sync job (a pool job, signed in only).
    void syncSessionMetadata(const QJsonObject &metadata);

private:
    void construct();

    void constructTakeCompanions();
    void playShutterSound();
    void waitForEngineJobs();
    // Stops the shutter sounds still playing (before their sinks go).
    void stopShutterSounds();
    void constructPresenterDevices();
    void onPresenterDeviceError(const QString &title, const QString &message);
    // The stage area the camera bubble keeps inside, in the console page's
    // coordinates (empty while the live view is not on that page).
    QRect cameraBubbleAnchor() const;
    // On a phone's connect: the live snapshots are kept, or the last
    // session's draft is offered back when it ended a moment ago, or the
    // feed starts fresh.
    void offerLastSnapshotsOnConnect();
    // The playback reference at the level the player outputs it.
    void emitAirPlayFailure(const analytics::AirPlayFunnel::Outcome &outcome, const char *trigger);
    void startAttemptClock();
    void handIdentityToServer();
    // The receiver's settings as they stand, over the ports known so far.
    ReceiverConfig receiverConfigFromSettings() const;
    // The one way the receiver's settings reach discovery and the control
    // server: discovery first (a PIN switch there hands the server its new
    // identity), then the server.
    void applyReceiverConfig(const ReceiverConfig &config);
    void showConnectionStatus(const QString &text, const QString &colour);
    void wireSignals();
    void wireSidebar();
    // ---- the stage top bar and settings page (VelmarinthApp_stagesettings.cpp) ----
    void wireStageSettings();
    void showStageAccount();
    void showProfileOnStage(const QString &email);
    void showReceiverNameOnStage();
    // The PIN requirement on both settings views (the sidebar's page and the
    // full page), so that neither shows a stale switch after the other changed it.
    void showPinOnSettingsViews(bool on);
    void showConnectionOnStage(bool connected, const QString &deviceName);
    // The console home: its signals to the handlers, the connection, the
    // receiver name and the bay's picture pushed into it.
    void wireConsole();
    // The sessions drawer's requests, and session folders deleted by any
    // route leaving the drawer and the console's shelf.
    void wireSessionsDrawer();
    void onSessionFolderDeleted(const QString &sessionId);
    void showConsoleConnection(bool connected, const QString &deviceName);
    void showConsoleReceiverName();
    // The frame into the console's bay while the bay can be seen; the size
    // it was drawn at, or an empty size when the bay got nothing.
    QSize feedConsoleBay(const velmarinth::media::MirrorFramePtr &frame);
    Sidebar *sidebarView() const;
    void adoptSidebar();
    void wireSidebarAccountRows();
    void wireSidebarSettingsRows();
    // The feed's recap actions, delete, activation and report requests, and
    // the library's deletions reaching the feed.
    void wireSidebarRecapRows();
    void wireSidebarLibraryRows();
    // A setting could not be stored: the sidebar says it holds until quit.
    void noteSettingNotSaved();
    void showSidebarConnection(const QString &text, const QString &state);
    void closeSidebarForTake();
    void wireAccount();
    void wireTakes();
    // Shows a modal warning over the main window (kept in m_takeWarningBox).
    void showTakeWarning(const QString &title, const QString &text, const QString &informative);
    void restoreMainWindowAfterDesktopTake();
    void restartPresenterMicAfterDesktopTake();
    // Finishes takes a killed program left, on the pool: the folders that
    // were in the sessions folder at start-up only.
    void recoverInterruptedTakes();
    void waitForTakeRecovery();
    void startVideoDecodeThread();
    void stopVideoDecodeThread();
    void stopAudioDecodeThread();
    bool listenForSenders();
    void routeSchemeUrl(const QUrl &url);
    void createAccountServices();
    void createLocalTools();
    void track(const QString &eventName, const QJsonObject &payload = {});
    void storePendingSessionSyncs(const QList<QJsonObject> &records);
    void createAiServices();
    void wireAiService();
    // The common start of a live AI action; false when the service cannot
    // take it.
    bool prepareAiAction(const QString &action);
    // A live AI card on top of the sidebar's feed (revealed in Focus Mode);
    // the answer's chunks and end go to it while it is open.
    void openLiveAiCard(const QString &kind, const QString &title, const QString &icon);
    // Ends the open live card with a notice in place of an answer.
    void finishLiveAiCard(const QString &text);
    void startAccountServices();
    // A stored sign-in that init's restore will likely find (a settings
    // hint: the keyring itself is never asked on the GUI thread).
    bool expectsStoredSignIn() const;
    void stopAccountServices();
    void ensureUpdater(bool userInitiated);
    // Tells the updater whether any take records (mirror or desktop); at a
    // take's end an update notice held back during it is shown.
    void updateRecordingInFlight();
    void noteVideoTiming(int width, int height);
    // Tells the decoder the sizes the views showing the phone will draw the
    // next frames at, so that it makes them where it decodes.
    void noteDrawnSizes(const velmarinth::media::MirrorFramePtr &frame, const QSize &bay, const QSize &bubble);
    void noteAudioTiming(qsizetype bytes, int sampleRate, int channels);

    // The recap video job (a pool job): renders into a partial file beside
    // output and puts it in place only when the render succeeded. Empty on
    // success, else why not, for the user.
    static QString renderRecapVideo(const QString &folder, const QString &output, const QString &ffmpeg,
                                    const QStringList &images, const QString &sessionsRoot);
    // Why a recap video failed when the renderer gives no reason of its own.
    static QString recapRenderFailedText();
    // Runs job on the pool as one of the jobs that use the recognition
    // engine (the destructor waits for them before the engine goes).
    void startEngineJob(std::function<void()> job);

    // Puts keyframes into sessionDir's session.json (written compactly
    // through a temporary file, every other key kept; a missing file gets a
    // new one). False with the reason when the file is there but cannot be
    // read, or the write failed: the file is then left as it was.
    static bool mergeGeneratedKeyframes(const QString &sessionDir, const QJsonArray &keyframes,
                                        QString *errorText = nullptr);


    NetworkPorts m_ports;
    // What discovery and the control server were last given.
    ReceiverConfig m_receiverConfig;
    Timings m_timings;
    MonotonicClock m_clock;

    // Components, in construction order; released in reverse. The REST
    // client is shared with the account workers (which may outlive a call).
    std::shared_ptr<Auth::ApiClient> m_apiClient;
    std::unique_ptr<Auth::AuthManager> m_authManager;
    std::unique_ptr<analytics::AnalyticsManager> m_analytics;
    std::unique_ptr<mcp::LocalApiServer> m_localApi;
    std::unique_ptr<ai::AIService> m_aiService;
    std::unique_ptr<AirPlayDiscovery> m_discovery;
    std::unique_ptr<AirPlayServer> m_server;
    std::unique_ptr<NtpTimingServer> m_timingServer;
    std::unique_ptr<media::VideoReceiver> m_videoReceiver;
    std::shared_ptr<media::VideoDecoder> m_videoDecoder;
    std::unique_ptr<media::FrameCapture> m_frameCapture;
    std::unique_ptr<media::MirrorVideoChain> m_videoChain;
    std::unique_ptr<AudioReceiver> m_audioReceiver;
    // The phone's sound: decoder on "AudioDecodeThread", player, echo
    // reference (media/MirrorAudioChain.h).
    std::unique_ptr<media::MirrorAudioChain> m_audioChain;
    // The presenter microphone's stages, then the capture that uses them
    // (destroyed first).
    std::unique_ptr<EchoCanceller> m_echoCanceller;
    std::unique_ptr<VoiceClarity> m_voiceClarity;
    std::unique_ptr<MicCapture> m_micCapture;
    bool m_presenterActive = false;
    // The mirror take's companions. The engine is declared first so that it
    // outlives the trackers, whose jobs may still be reading text.
    std::unique_ptr<ai::OCREngine> m_ocrEngine;
    std::unique_ptr<recording::SessionRecorder> m_sessionRecorder;
    std::unique_ptr<recording::SceneDetector> m_sceneDetector;
    std::unique_ptr<recording::OverlayEventLog> m_overlayEventLog;
    std::unique_ptr<recording::SnapshotTracker> m_snapshotTracker;
    std::unique_ptr<recording::ClickTracker> m_clickTracker;
    std::unique_ptr<recording::SessionRecap> m_liveRecap;
    std::unique_ptr<recording::SessionArchive> m_sessionArchive;
    // The take's snapshots that have their sidebar card (by snapshot id).
    QSet<QString> m_snapshotCards;
    // Screenshots (GUI thread): the next number, and the jobs still writing.
    int m_screenshotCounter = 0;
    int m_pendingScreenshots = 0;
    // Pool jobs that use the recognition engine (Copy Text): the destructor
    // waits for them, bounded, before the engine goes.
    struct EngineJobs;
    std::shared_ptr<EngineJobs> m_engineJobs;
    // Widgets owned by the main window's tree.
    QPointer<VideoWidget> m_liveView;
    QPointer<ControlPanel> m_controlPanel;
    QPointer<FloatingToolbar> m_floatingToolbar;
    QPointer<PinOverlay> m_pinOverlay;
    QPointer<CameraBubble> m_cameraBubble;
    QPointer<QWidget> m_cameraBubbleHome;
    QPointer<QWidget> m_presenterErrorBox;
    std::unique_ptr<MainWindow> m_mainWindow;
    std::unique_ptr<SparkleUpdater> m_updater;
    std::unique_ptr<UpdateNotices> m_updateNotices;
    // A mirror take records (between the recorder's start and stop).
    bool m_mirrorTakeInFlight = false;

    // Connection attempt and session (GUI thread).
    int m_attemptStage = analytics::AirPlayFunnel::NoAttempt;
    qint64 m_attemptStartMs = -1; // the attempt clock; -1 when invalid
    QTimer *m_attemptWatchdog = nullptr;
    qint64 m_lastCountedConnectionMs = -1;
    QString m_pendingDisconnectReason;
    bool m_iphoneConnected = false;
    // Usage analytics of a mirroring session: the session clock (monotonic
    // ms, -1 while no session runs) and whether its start is still to be
    // reported.
    qint64 m_mirroringStartMs = -1;
    bool m_mirroringStartPending = false;
    QSet<QString> m_firstUseThisRun;
    recording::PausableTimer m_mirrorTakeTelemetry;
    recording::PausableTimer m_desktopTakeTelemetry;

    // The take windows over the desktop, made once by wireTakes. The picker
    // is a child of the main window; the controller deletes the two
    // selectors itself.
    std::unique_ptr<CountdownOverlay> m_countdownOverlay;
    std::unique_ptr<RecordingStrip> m_recordingStrip;
    std::unique_ptr<DesktopAnnotationOverlay> m_annotationOverlay;
    QPointer<SourcePickerPopover> m_sourcePicker;
    // The iPhone picture over the desktop: fed mirror frames while shown.
    std::unique_ptr<IPhonePipBubble> m_iPhoneBubble;

    // The record-again pill and the finishing card (at most one of each).
    QPointer<QWidget> m_recordAgainPill;
    QPointer<QDialog> m_recordingFinishingCard;
    // The user kept mirroring after a take (its review waits), or chose to
    // disconnect and review it from the stop choice.
    bool m_reviewDeferred = false;
    bool m_endSessionRequested = false;
    // The recap summary a finished mirror take waits for: a request is
    // current while its number is the latest.
    quint64 m_takeRecapSummarySerial = 0;

    // Takes (GUI thread). The desktop-recording controller is destroyed
    // before the windows it was given.
    std::unique_ptr<recording::DesktopRecordingController> m_desktopRecording;
    // When a mirror take was last asked to stop (monotonic ms, -1 never): a
    // record press within 1200 ms of it is ignored.
    qint64 m_stopRequestedAtMs = -1;
    // The mirror take clock: its start (monotonic ms, -1 before the first
    // take) and its pauses in the same milliseconds.
    qint64 m_mirrorTakeStartMs = -1;
    recording::PauseLedger m_mirrorTakePauses;
    // The desktop take clock (started when capture begins) and its pauses
    // in the clock's milliseconds.
    QElapsedTimer m_desktopTakeClock;
    recording::PauseLedger m_desktopTakePauses;
    bool m_desktopRecordingActive = false;
    bool m_desktopCaptureRunning = false;
    bool m_desktopTakeOwnsMic = false;
    QPointer<QWidget> m_takeWarningBox;
    // The pool job finishing takes a killed program left (waited for at
    // shutdown: it reports back to this object).
    QFuture<void> m_takeRecovery;
    std::function<void()> m_takeRecoveryGate;

    QMetaObject::Connection m_nalConnection;

    // Account (GUI thread): the profile refresh while signed in, and the way
    // back for account workers.
    QTimer *m_profileTimer = nullptr;
    int m_lastAuthState = 0;
    bool m_wizardSignIn = false;
    // The tour (child of the main window) and whether its current showing
    // is a replay the user asked for (read when that showing is dismissed).
    QPointer<StartupWizard> m_startupWizard;
    bool m_wizardShowingManual = false;
    void scheduleStartupWizard();
    void onStartupWizardDismissed();
    QPointer<WelcomeScreen> m_welcomeScreen;
    QPointer<AuthGateModal> m_authGate;
    QPointer<QWidget> m_signInNoticeBox;
    std::shared_ptr<Auth::Liveness> m_accountReturn;

    // The library widgets (GUI thread), which the take flows fill too.
    LibraryViews m_views;

    // AI (GUI thread).
    TokenBalance m_tokenBalance;
    QString m_lastAiNotice;
    // A live AI card waits for its answer: the service's streamed text goes
    // there only then (other requests' text, a polish plan, a content
    // draft, belongs to no card).
    bool m_liveAiCardOpen = false;
    // Session review: the library, snapshots, recap and exports, with their
    // state, helpers and jobs (SessionReview.h).
    std::unique_ptr<SessionReview> m_review;

    PresenterTimings m_presenterTimings;
    bool m_captureSystemAudio = true;
    int m_cameraTestMs = 5000;
    bool m_sidecarActive = false;
    // The mirror take's webcam layer: a stretch ran in this take (a second
    // activation is painted into the frames instead), and where the
    // stretch ended when the presenter switched the camera off (0: it did
    // not).
    bool m_sidecarRanThisTake = false;
    // The take's one microphone connection (the test has its own).
    QMetaObject::Connection m_micTakeConnection;
    // Each test run's number: a limit timer of an earlier run finds a
    // different number and does nothing.
    // Live overlay captures (GUI thread).
    bool smartCaptureTapPoint(const QPoint &viewPoint, QPointF *fraction) const;
    void captureRecapItem(const QString &kind, int number, const QPointF &position);
    // A recap capture takes the latest picture and the overlay's marks as
    // they stand (cheap: shared values); a job of its own one-thread pool
    // turns them into the still (the phone frame's pixels, the crop, the
    // marks burned in), and the still becomes the recap item back on the
    // GUI thread, in the order the captures were made. `add` runs there.
    using RecapStillAdder = std::function<void(recording::SessionRecap &, const QImage &)>;
    // `crop`, when given, picks the part of the frame (by its size) kept.
    bool queueRecapCapture(const char *kind, bool burn, std::function<QRect(const QSize &)> crop,
                           RecapStillAdder add);
    void deliverRecapCaptures();
    struct PendingRecapCapture;
    std::deque<std::shared_ptr<PendingRecapCapture>> m_recapCaptures;
    QThreadPool m_recapCapturePool;
    bool writeTakeTaps(const QString &folder);
    LiveOverlayCaptureInterface *m_overlayCapture = nullptr;
    std::unique_ptr<LiveOverlayCaptureAdapter> m_overlayAdapter;
    QList<QMetaObject::Connection> m_overlayConnections;
    QList<recording::MirrorTap> m_taps;
    qint64 m_lastClickZoomMs = -1;
    QTimer *m_zoomDwellTimer = nullptr;

    bool m_initCalled = false;
    bool m_initialised = false;

    // ---- Focus Mode from the console: the offer on connect, the tips, the
    // disconnect prompt, the live overlay's place, and where the user lands
    // when a session or take ends (VelmarinthApp_focus.cpp; the routing in
    // SessionReview_library.cpp, the overlay's place in
    // VelmarinthApp_mirrorstream.cpp). GUI thread.
public:
    // Runs a modal dialog to its end and returns its result (default:
    // QDialog::exec). Tests answer through it without a nested event loop;
    // the runner may destroy the dialog or the controller.
    using DialogRunner = std::function<int(QDialog *)>;
    void setDialogRunner(DialogRunner runner);
    struct FocusTimings {
        int offerDelayMs = 900;       // connect → the offer
        int tipsDelayMs = 700;        // Focus Mode entered → the tips
        int overlayPlaceMs = 100;     // console focus → the overlay re-placed
        int overlayRetryMs = 50;      // a picture rectangle not known yet
    };
    void setFocusTimings(const FocusTimings &timings) { m_focusTimings = timings; }
    // The open dialogs (null when none is open).
    QDialog *focusPrompt() const { return m_focusPrompt; }
    QDialog *focusTips() const { return m_focusTips; }
    QDialog *focusDisconnectPrompt() const { return m_focusDisconnectPrompt; }
    bool isConsoleFocusEntered() const { return m_consoleFocusEntered; }
    // The phone counts as connected: the desktop-recording controller's
    // flag, else the controller's own (the same fact).
    bool iphoneConnectedForFocus() const;
    // The folder of the last finished mirror take of this mirroring session.
    QString lastTakeFolder() const { return m_lastTakeFolder; }
    // The live overlay the program made over the content area (null before
    // construction made it or when there is no main window).
    OverlayWidget *liveOverlayWidget() const { return m_liveOverlayWidget; }

public slots:
    void enterConsoleFocus();
    void maybeOfferFocusOnConnect();
    void maybeShowFocusTips();
    void showFocusDisconnectPrompt();
    // Lands in the review of what folder holds, or back on the idle console.
    void enterReviewAfterTake(const QString &folder);
    // Interactive exactly in Focus Mode; over the picture there, else over
    // the whole content area.
    void placeLiveOverlay();
    void onEndSessionRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void showFocusPrompt();
    int runDialog(QDialog *dialog);
    // The teardown's part: no prompt outlives the mirroring session.
    void closeFocusPromptsForTeardown();
    void onFocusModeToggled(bool enabled);
    void onFocusModeExited();
    void onLiveZoomChanged(float level);
    void createLiveOverlay();
    // Fills the library views from the main window's widgets and wires the
    // review rail; widgets added to the window later are added here.
    void adoptWindowViews();
    // The inspector's guide intro and the viewer's session recap.
    void wireGuideIntro(SessionViewer *viewer);
    void raiseChromeAboveOverlay();
    void wireLiveView();
    void wireLiveOverlayActions();
    void wireMainWindowCommands();
    bool anyTakeRecording() const;
    // A take's recorder writes into `folder`: a mirror or desktop take that
    // records, is paused or is still being saved there.
    bool takeOwnsFolder(const QString &folder) const;
    DialogRunner m_dialogRunner;
    FocusTimings m_focusTimings;
    QPointer<QDialog> m_focusPrompt;
    bool m_focusPromptClosedByDisconnect = false;
    QPointer<QDialog> m_focusTips;
    QPointer<QDialog> m_focusDisconnectPrompt;
    bool m_consoleFocusEntered = false;
    QString m_lastTakeFolder;
    QPointer<OverlayWidget> m_liveOverlayWidget;
    // ---- sidecar layers of a take (TakeLayers_sidecars.cpp) and the
    // smart-capture project and composites (TakeLayers_smartcapture.cpp)
public slots:
    // Turns a saved smart-capture take's folder into a project: project.json
    // from what the recorders left (camera stretches before webcam.mov),
    // earlier layer blocks kept, session.json linked only after the write.
    void emitSmartProject(const QString &sessionDir);
    // The bake exporter's exportComplete: composites the webcam bubble (and
    // an armed cursor layer) into the polished file, then refreshes.
    void onPolishedVideoReady(const QString &path);
    void startIphoneSidecar(qlonglong offsetMs);
    void stopIphoneSidecar(bool discard, const QString &sessionDir);
    void sampleIphonePipGeometry();
    void foldIPhoneSidecarIntoSession(const QString &tmpPath, const QString &sessionDir);
    void onDesktopRecordingCamera(bool on);
    bool startDesktopCameraSegment(qlonglong offsetMs);
    // ok false: the encoder failed; such a file is never folded.
    void onWebcamSidecarFinalized(const QString &tmpPath, bool ok = true);
    void foldReadyDesktopCameraSegments();
    void foldWebcamSidecarIntoSession(const QString &tmpPath, const QString &sessionDir, double camSize,
                                      qlonglong endMs = 0);
    void exceptCameraBubbleIntoCapture();
    void promoteCameraBubbleToFloat(bool useDefaultPosition);
    void restoreCameraBubbleToChild(bool keepRunning);

public:
    recording::IPhoneSidecarRecorder *iphoneSidecar() const { return m_iphoneSidecar; }
    recording::WebcamSidecarRecorder *webcamSidecar() const { return m_webcamSidecar; }
    // The smart-capture bake exporter (its exportComplete drives the
    // composites).
    recording::VideoExporter *smartCaptureExporter() const;
    // Where sidecar recordings are written until they are folded: a hidden
    // 0700 folder inside the sessions folder (same file system as the
    // sessions, the same across runs so a crashed run's files are found).
    // Made on first use; empty when it cannot be made private.
    QString sidecarTempDir() const;
    QList<recording::CameraSegmentFile> pendingCameraSegments(const QString &sessionDir) const;
    // The take time at which the presenter switched the mirror take's
    // webcam off (0: it stayed on); set by the mirror take's presenter flow.
    void setWebcamSwitchOffMs(qint64 ms);
    bool isIphoneLayerTake() const { return m_iphoneLayerTake; }
    bool isCameraBubbleFloating() const;
    QList<quint64> exceptedWindowIds() const;
    // The cursor layer of a polished file; nothing arms it yet (the chain
    // runs only the bubble stage until a bake trigger decides it).
    struct PendingCursorComposite {
        bool pending = false;
        QString videoPath;
        QString clicksPath;
        int cursorStyle = 1;
        int width = 0;
        int height = 0;
        double frameRate = 30.0;
    };
    PendingCursorComposite &pendingCursorComposite();
    // Where a bubble at `bubble` (global screen points) sits on the captured
    // video, normalised to 0..1 (unclamped); all zero when hidden or wholly
    // outside the captured area.
    static QRectF bubbleTrackSample(const QRect &bubble, bool visible, double originX, double originY,
                                    double pxPerPt, int videoW, int videoH);

private:

    recording::IPhoneSidecarRecorder *m_iphoneSidecar = nullptr; // child of the controller
    recording::WebcamSidecarRecorder *m_webcamSidecar = nullptr; // child of the controller
    bool m_iphoneLayerTake = false;
    // ---- the review page's rows (VelmarinthApp_reviewwiring.cpp): the
    // session viewer, the stage header's commands and buttons, the detail
    // panel, the review rail, the inspector's guide card and the snapshot
    // annotator, each signal connected once. GUI thread.
public:
    // The key of the sidebar card that opened the detail panel (empty when
    // none did); refocused and cleared when the panel closes.
    QString cardToRefocus() const;

private:
    // Made by the constructor once the window's views are adopted.
    void wireReviewRows();
    void wireReviewViewerRows(SessionViewer *viewer);
    void wireReviewDetailPanelRows();
    void wireReviewRailRows();
    void wireReviewInspectorRows(stage::StageControlPanel *inspector);
    void wireReviewAnnotatorRows(stage::StageControlPanel *inspector);
    void wireReviewWindowButtons();
    // The main window's "Open Editor": the newest session in the editor.
    void wireOpenEditor();
    void onViewerSnapshotCreated(const QString &key);
    void onViewerClosed();
    void onReviewRailSnapshotActivated(int index);
    void onGuideSnapshotTitleEdited(const QString &title);
    void onAnnotatorMarksChanged(const QList<recording::AnnotationMark> &marks);
    void onOpenEditorRequested();
    // Disconnects every row above (the destructor's first step).
    void dropReviewRows();
    QList<QMetaObject::Connection> m_reviewRows;

    // Take layers: presenter, sidecars, Focus chrome and smart capture, with
    // their state, helpers and jobs (TakeLayers.h). Declared last, so it goes
    // first.
    std::unique_ptr<TakeLayers> m_layers;
};

} // namespace velmarinth
