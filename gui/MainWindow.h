#pragma once
// The program's one top-level window: the stage top bar above a stack of four
// pages (sign-in, live console, stage, settings) with the sidebar beside it.
// The window builds its pages, bars and panels and exposes them as public
// members; the application controller wires and drives them. GUI thread only.
//
// Every page, bar and panel is built with the window; the session viewer
// makes its inspector on first use, and the window hosts it when it comes.
// Operations still skip a missing widget (a null member), so that the
// controller's handlers need not know what a view that was taken away held.
// What the window reads of the session viewer goes through
// stageViewerState(), and the decisions made from it are the functions of
// StagePageRules.h.

#include "gui/FocusTopBar.h"
#include "stage/StageSettingsHost.h"

#include <QList>
#include <QMainWindow>
#include <QPair>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSizePolicy>

#include <functional>

class QAbstractButton;
class QAction;
class QDialog;
class QHBoxLayout;
class QKeySequence;
class QLabel;
class QPushButton;
class QScrollArea;
class QShortcut;
class QStackedWidget;

namespace velmarinth {

class ControlPanel;
class EditPanel;
class FloatingToolbar;
class SessionDetailPanel;
class SessionViewer;
class Sidebar;
class SidebarPullTab;
class SystemBar;
class StageReviewLeftRail;
class VideoWidget;
class WelcomeScreen;
struct ShortcutGroup;

// Why Focus Mode is switched; the window keeps the last reason given.
enum class FocusModeReason : int { Console = 0, RecordingIPhone = 3 };

namespace stage {
class ShortcutsSheet;
class StageControlPanel;
class StageHomeWidget;
class StageToolsCapsule;
} // namespace stage

// What the stage page reads of the session viewer; the defaults stand for
// "no viewer".
struct StageViewerState {
    bool exists = false;
    bool snapshotOnly = false;
    int currentSnapshot = -1;
    QList<double> snapshotTimes; // seconds, negative when unknown
    bool playing = false;
    double positionSec = 0.0;
    QString recordingPath;
    QString captureModeText;
};

class MainWindow : public QMainWindow, public stage::StageSettingsHost {
    Q_OBJECT
public:
    enum Page { WelcomePage = 0, MainPage = 1, StagePage = 2, SettingsPage = 3 };
    Q_ENUM(Page)

    explicit MainWindow(bool frameless = false, QWidget *parent = nullptr);
    ~MainWindow() override;

    // Builds the application-wide style sheet from the theme palette and sets
    // it on the application.
    static void applyAppStyleSheet();
    static QString appStyleSheet();

    // Page switching: page, minimum size, title, top bar, then pageChanged.
    void showWelcome();
    void showMainPage();
    void showStage();
    void showStageSettings();
    Page currentPage() const;

    // Switches the console page between the live mirror and the idle console.
    void setMainPageLive(bool live);

    // Placement of the console page's floating widgets; each is a no-op while
    // the widget or the content area does not exist.
    void placeSystemBar();
    void placeControlPanel();
    void placeFloatingToolbar();
    void placeSessionsDrawer();

    // Where the live view shows the video inside itself (empty without a frame
    // or a live view).
    QRect liveVideoRect() const;

    // A shortcut that works on the stage page only (disabled on every other).
    QShortcut *addStageShortcut(const QKeySequence &keys, std::function<void()> action);

    // ---- stage page ----
    // Video (0) or Guide (1); a snapshot-only session always shows Guide.
    void applyStageView(int view, bool autoSelectFirst);
    void setViewTab(int view);
    void setSnapshotCount(int count);
    // meta replaces the "Snapshot n of m" line while not empty.
    void setSlideTitle(const QString &title, const QString &meta);
    void setClipDuration(double seconds);
    void updateSlideHeader();
    // 25..400 percent; 100 is "Fit".
    void setPhoneFrameZoom(int percent);
    // Re-places the overlays of the video stack container.
    void layoutStageSurfaces();
    StageViewerState stageViewerState() const;

    // ---- behaviour ----
    void setTokenBalance(int balance);
    void setSnapshotsRailVisible(bool visible);
    void showSnapshotInVideo();
    void toggleSidebar();
    void applySidebarPolicy();
    void toggleShortcutsHelp();
    static QList<ShortcutGroup> shortcutGroups();

    // ---- Focus Mode: the window as a borderless, always-on-top frame of the
    // picture and the floating toolbar, masked to them ----
    void setFocusMode(bool on, FocusModeReason reason);
    void toggleFocusMode(FocusModeReason reason);
    void setFocusModeAvailable(bool available);
    // What the settings page asks of the window.
    void setFocusModeFromSettings(bool enabled) override;
    void requestUpdateCheck() override;
    void activateFocusMode(FocusModeReason reason);
    void activateFocusModeAndEnable(FocusModeReason reason);
    void deactivateFocusMode();
    // Fits the window to the video (its pixel size) while active.
    void adaptFocusGeometry(int width, int height);
    void setTransientSidebar(bool show);
    // The window mask: picture, toolbar, top bar and pull tab while active,
    // none otherwise.
    void refreshFocusMask();
    void setTimings(const FocusTimings &timings);
    // The live overlay lies over the picture and takes the pointer; its
    // moves reach the window's filter as moves of the content area, so the
    // toolbar and the top bar still reveal under it.
    void attachLiveOverlay(QWidget *overlay);

    // ---- members read and driven by the application controller ----
    bool frameless = false;
    bool focusModeSetting = false;
    bool focusModeActive = false;
    bool focusModeAvailable = false;
    int focusModeReason = 0;
    bool transientSidebar = false;
    QRect savedNormalGeometry;
    FocusTopBar *focusTopBar = nullptr;
    QStackedWidget *pageStack = nullptr;
    QDialog *shortcutsHelpDialog = nullptr;
    stage::StageHomeWidget *stageConsole = nullptr;
    QScrollArea *stageScroll = nullptr;
    QWidget *settingsPage = nullptr;       // stage::StageSettingsPage
    QWidget *stageTopBar = nullptr;        // stage::StageTopBar
    bool mainPageLive = false;
    VideoWidget *videoWidget = nullptr;    // the live view
    WelcomeScreen *signInPage = nullptr;   // page 0
    Sidebar *sidebar = nullptr;
    ControlPanel *controlPanel = nullptr;
    FloatingToolbar *floatingToolbar = nullptr;
    SystemBar *systemBar = nullptr;
    SidebarPullTab *sidebarPullTab = nullptr;
    QWidget *sessionsDrawer = nullptr;     // SessionsDrawer: its maximum height is its open height
    QList<QShortcut *> stageShortcuts;
    int stageView = 0;                     // 0 Video, 1 Guide
    std::function<void()> actionAfterFullScreen;
    QString deviceKind;
    QWidget *contentArea = nullptr;
    bool sidebarOpen = true;
    QLabel *statusDot = nullptr;
    QLabel *statusText = nullptr;
    bool dragging = false;
    QPoint dragOffset;

    // Stage page.
    SessionViewer *sessionViewer = nullptr;
    SessionDetailPanel *snapshotDetailPanel = nullptr;
    QAbstractButton *deviceFrameButton = nullptr;
    QLabel *aiTokenLabel = nullptr;
    EditPanel *editPanel = nullptr;
    QWidget *editorHeader = nullptr;
    QWidget *slideHeaderContainer = nullptr;
    QWidget *videoColumn = nullptr;
    QWidget *videoStackContainer = nullptr;
    stage::StageToolsCapsule *toolsCapsule = nullptr;
    QHBoxLayout *slideHeaderLayout = nullptr;
    QWidget *safeAreaOverlay = nullptr;
    QLabel *emptyGuideHint = nullptr;
    QWidget *guidePrompt = nullptr;
    QLabel *guidePromptLabel = nullptr;
    bool scanning = false;
    int phoneFrameZoom = 100;
    StageReviewLeftRail *leftRail = nullptr;
    bool railExpanded = false; // the snapshots rail's state chosen for the Video view
    QStackedWidget *inspectorStack = nullptr;
    stage::ShortcutsSheet *stageShortcutsSheet = nullptr;

    // Editor header and slide header.
    QPushButton *libraryPill = nullptr;
    QLabel *headerTitle = nullptr;
    QLabel *headerDetails = nullptr;
    QAbstractButton *videoButton = nullptr;
    QAbstractButton *guideButton = nullptr;
    QLabel *snapshotCountLabel = nullptr;
    QPushButton *undoButton = nullptr;
    QPushButton *redoButton = nullptr;
    QPushButton *shortcutsButton = nullptr;
    QPushButton *exportPill = nullptr;
    QPushButton *doneButton = nullptr;
    QLabel *slideTitleLabel = nullptr;
    QPushButton *renameButton = nullptr;
    QLabel *slideMetaLabel = nullptr;
    QString slideMetaPrefix;
    QPushButton *previousButton = nullptr;
    QPushButton *nextButton = nullptr;
    QPushButton *showInVideoButton = nullptr;
    QString slideTitle = QStringLiteral("Snapshot");

    // Menu actions.
    QAction *toggleRecordingAction = nullptr;
    QAction *takeScreenshotAction = nullptr;
    QAction *fullScreenAction = nullptr;
    QAction *focusModeAction = nullptr;

signals:
    void snapshotsTabClicked();
    void exportRequested();
    void directorRequested();
    void undoRequested();
    void redoRequested();
    void snapshotsRailToggled(bool expanded);
    void showInVideoRequested(double sec);
    void toggleRecordingRequested();
    void screenshotRequested();
    void pauseRecordingRequested();
    void stopRecordingRequested();
    void clearOverlaysRequested();
    void quitRequested();
    void endSessionRequested();
    void showWelcomeWizardRequested();
    void checkForUpdatesRequested();
    void aiReportRequested();
    void openEditorRequested();
    void libraryDrawerRequested();
    // Another page is about to show (nothing has changed yet); pageChanged
    // follows once it does.
    void pageAboutToChange(velmarinth::MainWindow::Page page);
    void pageChanged(velmarinth::MainWindow::Page page);
    // The stage is about to show the Video (0) or Guide (1) view (before
    // anything changes): text still being typed is handed over now.
    void stageViewAboutToChange(int view);
    void connectionStatusChanged(const QString &status);
    void sidebarVisibilityChanged(bool visible);
    void focusModeChanged(bool enabled);
    void focusModeExited();
    void focusModeEntered();
    void focusModeAvailableChanged(bool available);

public slots:
    // An empty colour paints the dot "#71717a".
    void setConnectionStatus(const QString &text, const QString &colour);
    void setConnectionStatus(const QString &text);
    void toggleFullScreen();
    // Runs action once the window has left full screen: at once when it is
    // not full screen; else the window goes back to normal and the action
    // runs a settle time (400 ms) after the window system reports the normal
    // state (hiding or moving a full-screen window before that is undone by
    // the state change), or at the latest after 2000 ms. A second call before
    // that replaces the action; it runs once.
    void leaveFullScreenThen(std::function<void()> action);

protected:
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void setupUi();
    QWidget *buildMainPage();
    QWidget *buildSessionViewerPage();
    QWidget *buildEditorHeader(QWidget *parent);
    QWidget *buildSlideHeader(QWidget *parent);
    void sizeModeButtons();
    void trackGuidePlayhead(double seconds);
    // The rail's and the guide prompt's add: a snapshot at the playhead.
    void addSnapshotAtPlayhead();
    void leaveScanning();
    void setSafeAreaGuides(bool on);
    void toggleSnapshotsRail();
    void runEscapeChain();
    void buildMenus();
    void buildStatusBar();
    void setupShortcuts();
    void applyPageShortcuts(Page page);
    void finishPageSwitch(Page page);
    void applyTopBarVisibility();
    void applyConsoleSurfaces();
    void applyShelfCompact();
    void saveWindowGeometry();
    void restoreWindowGeometry();

    QAction *m_openEditorAction = nullptr;
    // Playback was running when the Guide view showed the detail panel.
    bool m_pausedForGuide = false;
    QShortcut *m_escapeShortcut = nullptr;

    // Focus Mode.
    void enterFocusChrome();
    void recreateNativeWindow(bool translucent);
    void runPendingFullScreenAction();
    void onVideoRectChanged(const QRect &rect);
    void placeTopBarOver(const QRect &videoRect);
    void focusPointerMoved(const QPointF &contentPos);
    FocusTimings m_focusTimings;
    QSize m_normalMinimumSize;
    QSize m_liveViewMinimumSize;
    QList<QPair<QPointer<QWidget>, QSizePolicy>> m_pagePolicies;
    // Guarded: the overlay is a child of the content area and goes in the
    // window's own teardown, after MainWindow's part of it has ended.
    QPointer<QWidget> m_liveOverlay;
};

// The stage page's square icon button and the style of its 28 px pills.
QPushButton *makeStageIconButton(const QString &text, const QString &toolTip, QWidget *parent);
QString pillStyleSheet(const QString &selector, bool primary);

// Where a window of geometry `window` lands on a screen whose available area
// is `available`: no larger than the area (30 px kept free at the top) and
// moved inside it.
QRect clampWindowToScreen(const QRect &window, const QRect &available);

} // namespace velmarinth
