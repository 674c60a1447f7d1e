// The main window's menus, keyboard shortcuts, the keys it handles itself,
// the Esc chain and the keyboard shortcuts help.

#include "gui/MainWindow.h"
#include "gui/SessionViewer.h"

#include "gui/Sidebar.h"
#include "gui/SidebarPullTab.h"
#include "gui/ShortcutsHelp.h"
#include "media/VideoWidget.h"
#include "stage/ShortcutsSheet.h"

#include <QAction>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QMessageBox>
#include <QShortcut>

namespace velmarinth {

namespace {

const QKeySequence kOpenEditorKeys(Qt::CTRL | Qt::Key_E);
const QKeySequence kFocusModeKeys(Qt::CTRL | Qt::SHIFT | Qt::Key_F);

} // namespace

void MainWindow::buildMenus()
{
    QMenu *file = menuBar()->addMenu(tr("&File"));
    toggleRecordingAction = file->addAction(tr("Toggle &Recording"));
    toggleRecordingAction->setShortcut(QKeySequence(Qt::Key_R));
    connect(toggleRecordingAction, &QAction::triggered, this, &MainWindow::toggleRecordingRequested);
    takeScreenshotAction = file->addAction(tr("Take &Screenshot"));
    takeScreenshotAction->setShortcut(QKeySequence(Qt::Key_S));
    connect(takeScreenshotAction, &QAction::triggered, this, &MainWindow::screenshotRequested);
    file->addSeparator();
    QAction *quit = file->addAction(tr("&Quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    connect(quit, &QAction::triggered, this, &QWidget::close);

    QMenu *view = menuBar()->addMenu(tr("&View"));
    m_openEditorAction = view->addAction(tr("Open &Editor"));
    m_openEditorAction->setShortcut(kOpenEditorKeys);
    m_openEditorAction->setToolTip(tr("Open the most recent session in the editor"));
    connect(m_openEditorAction, &QAction::triggered, this, &MainWindow::openEditorRequested);
    view->addSeparator();
    fullScreenAction = view->addAction(tr("Toggle &Full Screen"));
    // The platform's full-screen key is empty on a plain X11 desktop (and
    // Ctrl+F11 on GNOME, Ctrl+Shift+F on KDE), so F11 is always bound; the
    // platform's own key joins unless the window uses it for something else.
    QList<QKeySequence> fullScreenKeys{QKeySequence(Qt::Key_F11)};
    for (const QKeySequence &platformKey : QKeySequence::keyBindings(QKeySequence::FullScreen)) {
        if (!platformKey.isEmpty() && !fullScreenKeys.contains(platformKey) && platformKey != kFocusModeKeys
            && platformKey != kOpenEditorKeys)
            fullScreenKeys << platformKey;
    }
    fullScreenAction->setShortcuts(fullScreenKeys);
    connect(fullScreenAction, &QAction::triggered, this, &MainWindow::toggleFullScreen);
    view->addSeparator();
    focusModeAction = view->addAction(tr("&Focus Mode"));
    focusModeAction->setShortcut(kFocusModeKeys);
    focusModeAction->setCheckable(true);
    focusModeAction->setChecked(focusModeSetting);
    // Focus Mode can be chosen only while an iPhone is connected
    // (setFocusModeAvailable); the check mark always follows the setting.
    focusModeAction->setEnabled(focusModeAvailable);
    connect(focusModeAction, &QAction::triggered, this, [this] {
        toggleFocusMode(FocusModeReason::Console);
        if (focusModeAction)
            focusModeAction->setChecked(focusModeSetting);
    });

    QMenu *help = menuBar()->addMenu(tr("&Help"));
    QAction *about = help->addAction(tr("&About Velmarinth"));
    about->setMenuRole(QAction::AboutRole);
    connect(about, &QAction::triggered, this, [this] {
        QMessageBox::about(this, tr("About Velmarinth"),
                           tr("Velmarinth\nVersion %1").arg(QCoreApplication::applicationVersion()));
    });
    QAction *welcome = help->addAction(tr("Show &Welcome\u2026"));
    connect(welcome, &QAction::triggered, this, &MainWindow::showWelcomeWizardRequested);
    QAction *updates = help->addAction(tr("Check for &Updates\u2026"));
    connect(updates, &QAction::triggered, this, &MainWindow::checkForUpdatesRequested);
    help->addSeparator();
    QAction *report = help->addAction(tr("&Report AI Content\u2026"));
    connect(report, &QAction::triggered, this, &MainWindow::aiReportRequested);
}

void MainWindow::setupShortcuts()
{
    const auto windowShortcut = [this](const QKeySequence &keys) {
        return new QShortcut(keys, this, nullptr, nullptr, Qt::WindowShortcut);
    };
    connect(windowShortcut(QKeySequence(Qt::Key_P)), &QShortcut::activated, this, &MainWindow::pauseRecordingRequested);
    connect(windowShortcut(QKeySequence(Qt::SHIFT | Qt::Key_R)), &QShortcut::activated, this,
            &MainWindow::stopRecordingRequested);
    m_escapeShortcut = windowShortcut(QKeySequence(Qt::Key_Escape));
    connect(m_escapeShortcut, &QShortcut::activated, this, &MainWindow::runEscapeChain);
    connect(windowShortcut(QKeySequence(Qt::CTRL | Qt::Key_B)), &QShortcut::activated, this, &MainWindow::toggleSidebar);
    // On X11 "?" is Shift plus the "/" key, so one press matches both
    // bindings and Qt reports it as ambiguous instead of activating either.
    // Qt delivers exactly one activation per press, ambiguous or not, so
    // both lead to one toggle.
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Question), QKeySequence(Qt::SHIFT | Qt::Key_Slash)}) {
        QShortcut *help = windowShortcut(keys);
        connect(help, &QShortcut::activated, this, &MainWindow::toggleShortcutsHelp);
        connect(help, &QShortcut::activatedAmbiguously, this, &MainWindow::toggleShortcutsHelp);
    }

    addStageShortcut(QKeySequence(Qt::CTRL | Qt::Key_1), [this] { applyStageView(0, true); });
    addStageShortcut(QKeySequence(Qt::CTRL | Qt::Key_2), [this] {
        if (stageView != 1)
            emit snapshotsTabClicked();
        applyStageView(1, true);
    });
    addStageShortcut(QKeySequence(Qt::CTRL | Qt::Key_K), [this] { emit directorRequested(); });
    addStageShortcut(kOpenEditorKeys, [this] { emit exportRequested(); });
    addStageShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_1), [this] { toggleSnapshotsRail(); });

    connect(this, &MainWindow::pageChanged, this, &MainWindow::applyPageShortcuts);
    applyPageShortcuts(currentPage());
}

void MainWindow::applyPageShortcuts(Page page)
{
    if (m_escapeShortcut)
        m_escapeShortcut->setEnabled(page != SettingsPage);
    for (QShortcut *shortcut : std::as_const(stageShortcuts))
        shortcut->setEnabled(page == StagePage);
    // Two enabled bindings of one key in one window cancel each other out.
    // On the stage page Ctrl+E keeps the Export pill's promise; elsewhere it
    // opens the editor from the View menu.
    if (m_openEditorAction)
        m_openEditorAction->setShortcut(page == StagePage ? QKeySequence() : kOpenEditorKeys);
}

// ---- keys of the window itself --------------------------------------------------

void MainWindow::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers mods = event->modifiers();
    const bool ctrl = mods & Qt::ControlModifier;
    const bool shift = mods & Qt::ShiftModifier;
    const bool alt = mods & Qt::AltModifier;
    if (event->key() == Qt::Key_L && ctrl && !shift && !alt) {
        emit libraryDrawerRequested();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Z && ctrl && !alt && currentPage() == StagePage) {
        if (shift)
            emit redoRequested();
        else
            emit undoRequested();
        event->accept();
        return;
    }
    QMainWindow::keyPressEvent(event);
}

void MainWindow::runEscapeChain()
{
    if (stageShortcutsSheet && stageShortcutsSheet->isVisible()) {
        stageShortcutsSheet->hideSheet();
        return;
    }
    // The open take's export sheet, else its Director drawer, closes before
    // anything else of the stage.
    if (sessionViewer && currentPage() == StagePage && sessionViewer->dismissOverlay())
        return;
    if (focusModeActive) {
        deactivateFocusMode();
        return;
    }
    if (videoWidget && videoWidget->zoomLevel() > 1.05f) {
        videoWidget->resetZoom();
        return;
    }
    emit clearOverlaysRequested();
}

// ---- help ---------------------------------------------------------------------

QList<ShortcutGroup> MainWindow::shortcutGroups()
{
    const auto s = [](const char *text) { return QString::fromUtf8(text); };
    return {
        {s("Recording"),
         {{s("R"), s("Toggle recording")},
          {s("Shift+R"), s("Stop recording")},
          {s("P"), s("Pause / resume recording")},
          {s("S"), s("Take a screenshot")}}},
        {s("Drag & extract  (over the live frame)"),
         {{s("Ctrl + drag"), s("Drag the current frame as an image")},
          {s("Ctrl+Shift + drag"), s("Drag text from the screen (OCR)")},
          {s("Ctrl+Alt + drag"), s("Smart Extract \u2014 well-formatted Markdown \u00B7 1 token")}}},
        {s("Annotation & navigation"),
         {{s("Click"), s("Drop a chapter pin at this moment")},
          {s("Shift+click"), s("Annotation stroke (drag to draw)")},
          {s("Alt+click"), s("Spotlight a region")},
          {s("Alt+scroll"), s("Adjust spotlight radius")}}},
        {s("Window"),
         {{s("Ctrl+E"), s("Open the editor (most recent session)")},
          {s("Ctrl+Shift+F"), s("Focus Mode (hide chrome)")},
          {s("Ctrl+B"), s("Toggle sidebar")},
          {s("F11"), s("Toggle full screen")},
          {s("Esc"), s("Exit focus / zoom / dismiss modal")},
          {s("Ctrl+Q"), s("Quit Velmarinth")}}},
        {s("Help"), {{s("?"), s("Toggle this dialog")}}},
    };
}

void MainWindow::toggleShortcutsHelp()
{
    if (currentPage() == StagePage && stageShortcutsSheet) {
        stageShortcutsSheet->toggle();
        return;
    }
    if (!shortcutsHelpDialog)
        shortcutsHelpDialog = new ShortcutsHelpDialog(shortcutGroups(), this);
    else if (shortcutsHelpDialog->isVisible()) {
        shortcutsHelpDialog->close();
        return;
    }
    shortcutsHelpDialog->show();
    shortcutsHelpDialog->raise();
    shortcutsHelpDialog->activateWindow();
}

// ---- sidebar --------------------------------------------------------------------

void MainWindow::toggleSidebar()
{
    if (sidebar) {
        // The sidebar reports its opening and closing itself; the window's
        // flag, the tab and sidebarVisibilityChanged follow that report, so
        // one toggle is reported once.
        if (sidebar->isOpen())
            sidebar->closeSidebar();
        else
            sidebar->openSidebar();
        return;
    }
    sidebarOpen = !sidebarOpen;
    if (sidebarPullTab)
        sidebarPullTab->setSidebarOpen(sidebarOpen);
    emit sidebarVisibilityChanged(sidebarOpen);
}

void MainWindow::applySidebarPolicy()
{
    if (!sidebar || focusModeActive)
        return;
    const Page page = currentPage();
    const bool offered = page == MainPage && mainPageLive;
    sidebar->setFeedMayOpen(offered);
    // A sidebar hidden behind the sign-in page that is about to close stays
    // hidden: showing it first would flash it open for the length of the slide.
    const bool wasVisible = sidebar->isVisible();
    sidebar->setVisible(page != WelcomePage && sidebar->isOpen() && (offered || wasVisible));
    if (page != WelcomePage && offered) {
        if (sidebarPullTab) {
            sidebarPullTab->show();
            sidebarPullTab->reposition();
        }
        return;
    }
    if (sidebarPullTab)
        sidebarPullTab->hide();
    // On the sign-in page the sidebar is only hidden, so it comes back open.
    if (page != WelcomePage && sidebar->isOpen())
        sidebar->closeSidebar();
}

} // namespace velmarinth
