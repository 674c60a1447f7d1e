#pragma once
// The program's one top-level window: the stage top bar above a stack of four
// pages (sign-in, live console, stage, settings) with the sidebar beside it.
// The window builds its pages, bars and panels and exposes them as public
// members; the application controller wires and drives them. GUI thread only.
//
// Widgets of subsystems that are not part of this build yet (stage console,
// top bar, settings page, sign-in page, sidebar, system bar, sessions drawer,
// Focus Mode top bar) stay null members; every operation skips a missing
// widget, and their builders join here as those subsystems arrive.

#include <QList>
#include <QMainWindow>
#include <QPoint>
#include <QRect>

#include <functional>

class QDialog;
class QKeySequence;
class QLabel;
class QScrollArea;
class QShortcut;
class QStackedWidget;

namespace velmarinth {

class ControlPanel;
class FloatingToolbar;
class VideoWidget;

class MainWindow : public QMainWindow {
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

    // ---- members read and driven by the application controller ----
    bool frameless = false;
    bool focusModeSetting = false;
    bool focusModeActive = false;
    bool focusModeAvailable = false;
    int focusModeReason = 0;
    bool transientSidebar = false;
    QRect savedNormalGeometry;
    QWidget *focusTopBar = nullptr;        // FocusTopBar, with Focus Mode
    QStackedWidget *pageStack = nullptr;
    QDialog *shortcutsHelpDialog = nullptr;
    QWidget *stageConsole = nullptr;       // stage::StageHomeWidget
    QScrollArea *stageScroll = nullptr;
    QWidget *settingsPage = nullptr;       // stage::StageSettingsPage
    QWidget *stageTopBar = nullptr;        // stage::StageTopBar
    bool mainPageLive = false;
    VideoWidget *videoWidget = nullptr;    // the live view
    QWidget *signInPage = nullptr;         // WelcomeScreen
    QWidget *sidebar = nullptr;            // Sidebar
    ControlPanel *controlPanel = nullptr;
    FloatingToolbar *floatingToolbar = nullptr;
    QWidget *systemBar = nullptr;          // SystemBar
    QWidget *sidebarPullTab = nullptr;     // SidebarPullTab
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
    void pageChanged(velmarinth::MainWindow::Page page);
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

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private:
    void setupUi();
    QWidget *buildMainPage();
    QWidget *buildSessionViewerPage();
    void buildStatusBar();
    void setupShortcuts();
    void finishPageSwitch(Page page);
    void applyTopBarVisibility();
    void applyConsoleSurfaces();
    void saveWindowGeometry();
    void restoreWindowGeometry();
};

// Where a window of geometry `window` lands on a screen whose available area
// is `available`: no larger than the area (30 px kept free at the top) and
// moved inside it.
QRect clampWindowToScreen(const QRect &window, const QRect &available);

} // namespace velmarinth
