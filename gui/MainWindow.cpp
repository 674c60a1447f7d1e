#include "gui/MainWindow.h"

#include "gui/SessionViewer.h"
#include "gui/SessionsDrawer.h"
#include "gui/Sidebar.h"
#include "gui/SidebarPullTab.h"
#include "gui/SystemBar.h"

#include "gui/WelcomeScreen.h"

#include "foundation/ThemePalette.h"
#include "gui/ConsolePlacement.h"
#include "gui/ControlPanel.h"
#include "gui/FloatingToolbar.h"
#include "media/VideoWidget.h"
#include "stage/StageHomeWidget.h"
#include "stage/StageSettingsPage.h"
#include "stage/StageTopBar.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QShortcut>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcMainWindow, "velmarinth.gui.mainwindow")

namespace velmarinth {

namespace {

const char *const kDefaultStatusColour = "#71717a";

QString statusDotStyle(const QString &colour)
{
    return QStringLiteral("QLabel {  background-color: %1;  border-radius: 5px;  min-width: 10px; max-width: 10px;  "
                          "min-height: 10px; max-height: 10px;}")
        .arg(colour);
}

} // namespace

QRect clampWindowToScreen(const QRect &window, const QRect &available)
{
    const int w = std::min(window.width(), available.width());
    const int h = std::min(window.height(), available.height() - 30);
    const int x = std::max(available.left(), std::min(window.x(), available.right() + 1 - w));
    const int y = std::max(available.top() + 30, std::min(window.y(), available.bottom() + 1 - h));
    return {x, y, w, h};
}

MainWindow::MainWindow(bool frameless, QWidget *parent)
    : QMainWindow(parent)
    , frameless(frameless)
{
    setWindowTitle(QStringLiteral("Velmarinth"));
    resize(1440, 860);
    setMinimumSize(900, 760);
    if (frameless) {
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
        setAttribute(Qt::WA_TranslucentBackground, false);
    }
    setupUi();
    buildMenus();
    buildStatusBar();
    statusBar()->hide();
    setupShortcuts();
    applyAppStyleSheet();
    restoreWindowGeometry();
}

MainWindow::~MainWindow()
{
    saveWindowGeometry();
}

QString MainWindow::appStyleSheet()
{
    const ThemePalette p;
    const auto c = [](const char *colour) { return QString::fromLatin1(colour); };
    return QStringLiteral(
               "QWidget { background-color: %1; color: %2; font-size: %3px; }"
               "QMainWindow { background-color: %1; }"
               "QMenuBar { background-color: %4; color: %2; border-bottom: 1px solid %5; padding: 2px 0px; }"
               "QMenuBar::item:selected { background-color: %6; }"
               "QMenu { background-color: %4; color: %2; border: 1px solid %5; border-radius: 4px; padding: 4px 0px; }"
               "QMenu::item { padding: 6px 28px 6px 20px; }"
               "QMenu::item:selected { background-color: %6; }"
               "QMenu::separator { height: 1px; background: %5; margin: 4px 8px; }"
               "QStatusBar { background-color: %4; color: %7; border-top: 1px solid %5; font-size: %8px; }"
               "QScrollBar:vertical { background: transparent; width: 8px; margin: 0; }"
               "QScrollBar::handle:vertical { background: %5; border-radius: 4px; min-height: 30px; }"
               "QScrollBar::handle:vertical:hover { background: %7; }"
               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
               "QScrollBar:horizontal { background: transparent; height: 8px; }"
               "QScrollBar::handle:horizontal { background: %5; border-radius: 4px; min-width: 30px; }"
               "QPushButton { background-color: %6; color: %2; border: 1px solid %5; border-radius: 8px; "
               "padding: 8px 16px; font-size: %3px; }"
               "QPushButton:hover { background-color: %9; border-color: %10; }"
               "QPushButton:pressed { background-color: %10; }"
               "QPushButton:focus { border: %11px solid %12; padding: %13px %14px; }"
               "QLineEdit { background-color: %6; color: %2; border: 1px solid %5; border-radius: 8px; "
               "padding: 8px 12px; selection-background-color: %10; }"
               "QLineEdit:focus { border: 2px solid %10; }"
               "QLabel { background: transparent; border: none; }")
        .arg(c(p.background), c(p.textPrimary), QString::number(16), c(p.surface), c(p.border), c(p.surfaceRaised),
             c(p.textSecondary), QString::number(14), c(p.surfaceHover))
        .arg(c(p.accent), QString::number(3), QStringLiteral("#6C63FF"), QString::number(6), QString::number(14))
        // The console's tooltip rule is part of the sheet from the start:
        // a console built later then never changes the sheet (a change
        // re-polishes every widget there is).
        + QLatin1Char('\n') + stage::StageHomeWidget::darkTooltipRule();
}

void MainWindow::applyAppStyleSheet()
{
    // Setting the same sheet again would re-polish every widget there is.
    auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
    const QString sheet = appStyleSheet();
    if (app && app->styleSheet() != sheet)
        app->setStyleSheet(sheet);
}

// ---- construction -----------------------------------------------------------

void MainWindow::setupUi()
{
    auto *central = new QWidget(this);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    stageTopBar = new stage::StageTopBar(central);
    column->addWidget(stageTopBar);

    auto *row = new QWidget(central);
    auto *rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);
    pageStack = new QStackedWidget(row);
    rowLayout->addWidget(pageStack, 1);
    sidebar = new Sidebar(row);
    rowLayout->addWidget(sidebar, 0);
    column->addWidget(row, 1);
    setCentralWidget(central);

    // Page indices are the Page values; a page whose subsystem is not in this
    // build holds an empty widget so that the indices stay put.
    // The sign-in page opens on "create account": a first start has no account.
    signInPage = new WelcomeScreen(false);
    pageStack->addWidget(signInPage);
    pageStack->addWidget(buildMainPage());
    pageStack->addWidget(buildSessionViewerPage());
    auto *settings = new stage::StageSettingsPage;
    connect(settings, &stage::StageSettingsPage::backRequested, this, &MainWindow::showMainPage);
    settingsPage = settings;
    pageStack->addWidget(settingsPage);
    pageStack->setCurrentIndex(WelcomePage);

    sidebarPullTab = new SidebarPullTab(pageStack);
    sidebarPullTab->setSidebarOpen(true);
    connect(sidebarPullTab, &SidebarPullTab::clicked, this, &MainWindow::toggleSidebar);
    sidebarPullTab->raise();
    // The sidebar reports its own opening and closing (also when asked by
    // someone else than the window): the window's flag and the tab follow.
    const auto follow = [this](bool open) {
        sidebarOpen = open;
        sidebarPullTab->setSidebarOpen(open);
        emit sidebarVisibilityChanged(open);
    };
    connect(sidebar, &Sidebar::sidebarClosed, this, [follow] { follow(false); });
    connect(sidebar, &Sidebar::sidebarOpened, this, [this, follow] {
        follow(true);
        // In Focus Mode the window is the picture alone: a sidebar that opens
        // itself for news (an AI card arriving after a take) would squeeze
        // the picture into what is left of the masked window. It closes
        // again at once; its feed keeps the card for when the user opens it.
        // Only the top bar's own reveal shows it there.
        if (focusModeActive && !transientSidebar) {
            sidebar->closeSidebar();
            sidebar->hide();
        }
    });

    pageStack->installEventFilter(this);
    applySidebarPolicy();
    applyTopBarVisibility();
}

QWidget *MainWindow::buildMainPage()
{
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("mainPage"));
    auto *pageLayout = new QHBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);

    contentArea = new QWidget;
    contentArea->setObjectName(QStringLiteral("contentArea"));
    contentArea->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    contentArea->setStyleSheet(QStringLiteral("QWidget#contentArea { background-color: #000000; }"));
    auto *contentLayout = new QVBoxLayout(contentArea);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->setSpacing(0);

    // The idle console scrolls; its recent-sessions shelf stays under it, so
    // that the newest sessions remain in view at any window height.
    stageScroll = new QScrollArea(contentArea);
    stageScroll->setObjectName(QStringLiteral("stageScroll"));
    stageConsole = new stage::StageHomeWidget;
    // Ctrl+L is the window's on every page (libraryDrawerRequested, which
    // the controller routes to the console's view-all).
    stageConsole->setViewAllShortcutEnabled(false);
    stageScroll->setWidget(stageConsole);
    stageScroll->setWidgetResizable(true);
    stageScroll->setFrameShape(QFrame::NoFrame);
    stageScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    stageScroll->setStyleSheet(QStringLiteral("QScrollArea#stageScroll { background: transparent; border: none; }"));
    stageScroll->setMinimumWidth(0);
    contentLayout->addWidget(stageScroll, 1);
    if (QWidget *shelf = stageConsole->sessionsShelf())
        contentLayout->addWidget(shelf, 0);

    // The live view takes the console's place while the mirror is live. Its
    // videoRectChanged matters only to Focus Mode.
    videoWidget = new VideoWidget(contentArea);
    videoWidget->setObjectName(QStringLiteral("liveView"));
    contentLayout->addWidget(videoWidget, 0);
    videoWidget->hide();
    connect(videoWidget, &VideoWidget::videoRectChanged, this, &MainWindow::onVideoRectChanged);

    pageLayout->addWidget(contentArea, 1);

    controlPanel = new ControlPanel(contentArea);
    controlPanel->setFixedHeight(64);
    controlPanel->hide();

    floatingToolbar = new FloatingToolbar(contentArea);
    floatingToolbar->raise();
    floatingToolbar->setFocusModeAvailable(focusModeAvailable);
    floatingToolbar->installEventFilter(this);
    connect(floatingToolbar, &FloatingToolbar::toolbarResized, this, &MainWindow::placeFloatingToolbar);

    systemBar = new SystemBar(contentArea);
    systemBar->raise();
    connect(systemBar, &SystemBar::sizeChanged, this, &MainWindow::placeSystemBar);
    // While the bar shows the connected phone, the bay's own caption would
    // say it twice.
    connect(systemBar, &SystemBar::visibilityChanged, stageConsole, &stage::StageHomeWidget::setDevicePillVisible);

    focusTopBar = new FocusTopBar(contentArea);
    focusTopBar->setTimings(m_focusTimings.fadeMs, m_focusTimings.hideMs);

    // The session library slides up over the bottom of the content area;
    // the controls above it move with it.
    auto *drawer = new SessionsDrawer(contentArea);
    sessionsDrawer = drawer;
    drawer->raise();
    connect(drawer, &SessionsDrawer::drawerHeightChanged, this, [this] {
        placeSessionsDrawer();
        placeControlPanel();
        placeFloatingToolbar();
    });

    contentArea->installEventFilter(this);
    contentArea->setAttribute(Qt::WA_MouseTracking);

    applyConsoleSurfaces();
    return page;
}

void MainWindow::buildStatusBar()
{
    const ThemePalette palette;
    QStatusBar *bar = statusBar();
    bar->setSizeGripEnabled(true);
    statusDot = new QLabel(bar);
    statusDot->setFixedSize(10, 10);
    statusDot->setStyleSheet(statusDotStyle(QString::fromLatin1(kDefaultStatusColour)));
    statusText = new QLabel(QStringLiteral("Not Connected"), bar);
    statusText->setTextFormat(Qt::PlainText);
    statusText->setStyleSheet(QStringLiteral("color: %1; font-size: %2px;").arg(QLatin1String(palette.textSecondary)).arg(14));
    bar->addWidget(statusDot, 0);
    bar->addWidget(statusText, 0);
}

QShortcut *MainWindow::addStageShortcut(const QKeySequence &keys, std::function<void()> action)
{
    auto *shortcut = new QShortcut(keys, this, nullptr, nullptr, Qt::WindowShortcut);
    shortcut->setContext(Qt::WindowShortcut);
    shortcut->setEnabled(currentPage() == StagePage);
    connect(shortcut, &QShortcut::activated, this, [action = std::move(action)] {
        if (action)
            action();
    });
    stageShortcuts.append(shortcut);
    return shortcut;
}

// ---- pages ------------------------------------------------------------------

MainWindow::Page MainWindow::currentPage() const
{
    return static_cast<Page>(pageStack ? pageStack->currentIndex() : WelcomePage);
}

void MainWindow::finishPageSwitch(Page page)
{
    applySidebarPolicy();
    applyTopBarVisibility();
    emit pageChanged(page);
}

void MainWindow::showWelcome()
{
    emit pageAboutToChange(WelcomePage);
    setMinimumSize(900, 760);
    pageStack->setCurrentIndex(WelcomePage);
    setWindowTitle(QStringLiteral("Velmarinth"));
    finishPageSwitch(WelcomePage);
}

void MainWindow::showMainPage()
{
    emit pageAboutToChange(MainPage);
    pageStack->setCurrentIndex(MainPage);
    setMinimumSize(900, 760);
    setWindowTitle(QStringLiteral("Velmarinth"));
    // The console's keys (Ctrl+1 to Ctrl+4, Ctrl+Shift+R) work while the
    // focus is in it: the idle console takes it unless it already holds it.
    if (!mainPageLive && !stageConsole->isAncestorOf(QApplication::focusWidget()))
        stageConsole->setFocus(Qt::OtherFocusReason);
    finishPageSwitch(MainPage);
}

void MainWindow::showStage()
{
    emit pageAboutToChange(StagePage);
    // The page shows whole, inspector included, even before a take opens.
    if (sessionViewer)
        sessionViewer->inspector();
    pageStack->setCurrentIndex(StagePage);
    QSize minimum(1360, 820);
    const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (screen) {
        const QRect available = screen->availableGeometry();
        minimum = QSize(std::min(available.width(), 1360), std::min(available.height(), 820));
    }
    setMinimumSize(minimum);
    setWindowTitle(stageView == 1 ? QStringLiteral("Velmarinth \u2014 Guide") : QStringLiteral("Velmarinth \u2014 Editor"));
    finishPageSwitch(StagePage);
}

void MainWindow::showStageSettings()
{
    emit pageAboutToChange(SettingsPage);
    setMinimumSize(900, 760);
    pageStack->setCurrentIndex(SettingsPage);
    finishPageSwitch(SettingsPage);
}

void MainWindow::setFocusModeFromSettings(bool enabled)
{
    setFocusMode(enabled, FocusModeReason::Console);
}

void MainWindow::requestUpdateCheck()
{
    emit checkForUpdatesRequested();
}

void MainWindow::applyTopBarVisibility()
{
    if (stageTopBar)
        stageTopBar->setVisible(!focusModeActive && currentPage() == MainPage);
}

void MainWindow::applyConsoleSurfaces()
{
    stageScroll->setVisible(!mainPageLive);
    if (QWidget *shelf = stageConsole->sessionsShelf())
        shelf->setVisible(!mainPageLive);
    videoWidget->setVisible(mainPageLive);
}

void MainWindow::applyShelfCompact()
{
    // The shelf goes compact when the full shelf would squeeze the console
    // below what it needs.
    const int needed = stageConsole->minimumSizeHint().height() + stageConsole->fullShelfHeight();
    const bool compact = contentArea->height() < needed;
    qCDebug(lcMainWindow) << "[shelf] contentArea height" << contentArea->height() << "needs" << needed << "compact"
                          << compact;
    stageConsole->setShelfCompact(compact);
}

void MainWindow::setMainPageLive(bool live)
{
    if (live == mainPageLive)
        return;
    mainPageLive = live;
    applyConsoleSurfaces();
    if (floatingToolbar) {
        if (live) {
            placeFloatingToolbar();
            floatingToolbar->show();
            floatingToolbar->showTransient();
        } else {
            floatingToolbar->hideAnimated();
            floatingToolbar->hide();
        }
    }
    applySidebarPolicy();
}

// ---- placement --------------------------------------------------------------

void MainWindow::placeSystemBar()
{
    if (!systemBar || !contentArea)
        return;
    systemBar->move(systemBarPosition(contentArea->width(), systemBar->width()));
    systemBar->raise();
}

void MainWindow::placeControlPanel()
{
    if (!controlPanel || !contentArea)
        return;
    const int gap = consoleBottomGap(sessionsDrawer ? sessionsDrawer->maximumHeight() : -1);
    controlPanel->move(controlPanelPosition(contentArea->size(), controlPanel->size(), gap));
    controlPanel->raise();
}

QRect MainWindow::liveVideoRect() const
{
    return videoWidget ? videoWidget->videoRect() : QRect();
}

void MainWindow::placeFloatingToolbar()
{
    if (!floatingToolbar || !contentArea)
        return;
    const int gap = consoleBottomGap(sessionsDrawer ? sessionsDrawer->maximumHeight() : -1);
    const QRect video = liveVideoRect();
    // The toolbar compacts to its room first, so the width placed below is
    // the one it takes: inside the picture, however narrow the phone.
    floatingToolbar->setRoom(
        floatingToolbarRoom(contentArea->width(), focusModeActive, video, FloatingToolbar::kMinimumRoom));
    const ToolbarPlacement placement = floatingToolbarPlacement(
        contentArea->size(), floatingToolbar->sizeHint().width(), floatingToolbar->height(), gap, focusModeActive, video);
    floatingToolbar->move(placement.position);
    floatingToolbar->raise();
    if (focusModeActive && !placement.followsVideo)
        refreshFocusMask();
}

void MainWindow::placeSessionsDrawer()
{
    if (!sessionsDrawer || !contentArea)
        return;
    sessionsDrawer->setFixedWidth(contentArea->width());
    sessionsDrawer->move(sessionsDrawerPosition(contentArea->size(), sessionsDrawer->maximumHeight()));
    sessionsDrawer->raise();
}

// ---- events -----------------------------------------------------------------

bool MainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == floatingToolbar && floatingToolbar) {
        // The toolbar belongs to the live console: on the idle console and on
        // the settings page it stays hidden.
        if (event->type() == QEvent::Show && !mainPageLive
            && (currentPage() == MainPage || currentPage() == SettingsPage)) {
            floatingToolbar->hide();
            return true;
        }
        // The toolbar also changes width on its own (a tool's swatches, the
        // "Saved" note, actions moving into or out of its menu): it is
        // centred again so that it never reaches past the picture.
        if (event->type() == QEvent::Resize && floatingToolbar->isVisible())
            placeFloatingToolbar();
        return QMainWindow::eventFilter(watched, event);
    }
    if (watched == pageStack && pageStack && sidebarPullTab && event->type() == QEvent::Resize)
        sidebarPullTab->reposition();
    if (watched == videoStackContainer && videoStackContainer && event->type() == QEvent::Resize)
        layoutStageSurfaces();
    // The detail panel lies over the viewer's picture area, which moves and
    // resizes with the viewer's rows.
    if (sessionViewer && watched == sessionViewer->pictureArea()
        && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        layoutStageSurfaces();
    if (watched == m_liveOverlay && m_liveOverlay && contentArea && event->type() == QEvent::MouseMove) {
        // The overlay keeps the move; the window sees it as a move of the
        // content area all the same.
        const auto *move = static_cast<QMouseEvent *>(event);
        const QPointF at = contentArea->isAncestorOf(m_liveOverlay)
            ? m_liveOverlay->mapTo(contentArea, move->position())
            : contentArea->mapFromGlobal(move->globalPosition());
        QMouseEvent forwarded(QEvent::MouseMove, at, move->globalPosition(), move->button(), move->buttons(),
                              move->modifiers());
        eventFilter(contentArea, &forwarded);
        return false;
    }
    if (watched == contentArea && contentArea) {
        if (event->type() == QEvent::Resize) {
            applyShelfCompact();
            placeSystemBar();
            placeControlPanel();
            placeFloatingToolbar();
            placeSessionsDrawer();
            if (focusModeActive) {
                placeTopBarOver(liveVideoRect());
                QTimer::singleShot(0, this, &MainWindow::refreshFocusMask);
            }
        } else if (event->type() == QEvent::MouseButtonPress) {
            // A press above the open drawer closes it.
            auto *drawer = qobject_cast<SessionsDrawer *>(sessionsDrawer);
            const auto *press = static_cast<QMouseEvent *>(event);
            if (drawer && drawer->isOpen()
                && press->position().y() < contentArea->height() - drawer->maximumHeight())
                drawer->slideTo();
        } else if (event->type() == QEvent::MouseMove) {
            const auto *move = static_cast<QMouseEvent *>(event);
            if (floatingToolbar && (mainPageLive || currentPage() != MainPage)
                && move->position().y() >= contentArea->height() - 60)
                floatingToolbar->showTransient();
            if (focusModeActive)
                focusPointerMoved(move->position());
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// A frameless window is dragged by its top 40 pixels, a window in Focus
// Mode anywhere.
void MainWindow::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && (focusModeActive || (frameless && event->position().y() <= 40))) {
        dragOffset = event->globalPosition().toPoint() - frameGeometry().topLeft();
        dragging = true;
        event->accept();
        return;
    }
    QMainWindow::mousePressEvent(event);
}

void MainWindow::mouseMoveEvent(QMouseEvent *event)
{
    if (dragging) {
        move(event->globalPosition().toPoint() - dragOffset);
        event->accept();
        return;
    }
    QMainWindow::mouseMoveEvent(event);
}

void MainWindow::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        dragging = false;
    QMainWindow::mouseReleaseEvent(event);
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    saveWindowGeometry();
    emit quitRequested();
    event->accept();
}

// ---- status bar and full screen ----------------------------------------------

void MainWindow::setConnectionStatus(const QString &text, const QString &colour)
{
    if (statusText)
        statusText->setText(text);
    if (statusDot)
        statusDot->setStyleSheet(statusDotStyle(colour.isEmpty() ? QString::fromLatin1(kDefaultStatusColour) : colour));
}

void MainWindow::setConnectionStatus(const QString &text)
{
    setConnectionStatus(text, QString());
}

void MainWindow::toggleFullScreen()
{
    if (focusModeActive)
        return;
    if (isFullScreen())
        showNormal();
    else
        showFullScreen();
}

void MainWindow::leaveFullScreenThen(std::function<void()> action)
{
    if (!isFullScreen()) {
        // A newer request supersedes one still waiting.
        actionAfterFullScreen = nullptr;
        if (action)
            action();
        return;
    }
    actionAfterFullScreen = std::move(action);
    showNormal();
    QTimer::singleShot(m_focusTimings.fullScreenFallbackMs, this, &MainWindow::runPendingFullScreenAction);
}

void MainWindow::runPendingFullScreenAction()
{
    if (!actionAfterFullScreen || isFullScreen())
        return;
    auto pending = std::move(actionAfterFullScreen);
    actionAfterFullScreen = nullptr;
    pending();
}

void MainWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange && actionAfterFullScreen && !isFullScreen())
        QTimer::singleShot(m_focusTimings.settleMs, this, &MainWindow::runPendingFullScreenAction);
}

// ---- geometry ----------------------------------------------------------------

void MainWindow::saveWindowGeometry()
{
    QSettings settings;
    settings.beginGroup(QStringLiteral("MainWindow"));
    settings.setValue(QStringLiteral("geometry"), saveGeometry());
    settings.setValue(QStringLiteral("windowState"), saveState(0));
    settings.endGroup();
}

void MainWindow::restoreWindowGeometry()
{
    QSettings settings;
    settings.beginGroup(QStringLiteral("MainWindow"));
    const QByteArray savedGeometry = settings.value(QStringLiteral("geometry")).toByteArray();
    const QByteArray state = settings.value(QStringLiteral("windowState")).toByteArray();
    settings.endGroup();

    const QScreen *primary = QGuiApplication::primaryScreen();
    if (savedGeometry.isEmpty()) {
        if (primary) {
            const QRect available = primary->availableGeometry();
            move(available.left() + (available.width() - width()) / 2,
                 available.top() + (available.height() - height()) / 2);
        }
    } else {
        restoreGeometry(savedGeometry);
    }
    if (primary) {
        const QRect clamped = clampWindowToScreen(geometry(), primary->availableGeometry());
        if (clamped != this->geometry())
            setGeometry(clamped);
    }
    if (!state.isEmpty())
        restoreState(state, 0);
}

} // namespace velmarinth
