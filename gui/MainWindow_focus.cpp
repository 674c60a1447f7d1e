// Focus Mode: the setting and its availability, entering and leaving (with
// the full-screen guard), the window's geometry and mask, and the top bar's
// placement and reveal.

#include "gui/MainWindow.h"

#include "gui/Sidebar.h"
#include "gui/SidebarPullTab.h"
#include "gui/SystemBar.h"

#include "gui/FloatingToolbar.h"
#include "media/VideoWidget.h"

#include <QGuiApplication>
#include <QMenuBar>
#include <QRegion>
#include <QScreen>
#include <QSettings>
#include <QStackedWidget>
#include <QStatusBar>
#include <QTimer>

namespace velmarinth {

namespace {

void storeFocusSetting(bool on)
{
    QSettings settings;
    settings.setValue(QStringLiteral("FocusMode/enabled"), on);
}

} // namespace

void MainWindow::setTimings(const FocusTimings &timings)
{
    m_focusTimings = timings;
    if (focusTopBar)
        focusTopBar->setTimings(timings.fadeMs, timings.hideMs);
}

void MainWindow::attachLiveOverlay(QWidget *overlay)
{
    if (m_liveOverlay == overlay)
        return;
    if (m_liveOverlay)
        m_liveOverlay->removeEventFilter(this);
    m_liveOverlay = overlay;
    if (overlay)
        overlay->installEventFilter(this);
}

// ---- setting and availability ------------------------------------------------

void MainWindow::setFocusMode(bool on, FocusModeReason reason)
{
    focusModeReason = int(reason);
    if (on && !focusModeAvailable) {
        if (focusModeAction)
            focusModeAction->setChecked(focusModeSetting);
        return;
    }
    if (on == focusModeSetting)
        return;
    focusModeSetting = on;
    if (focusModeAction)
        focusModeAction->setChecked(on);
    storeFocusSetting(on);
    emit focusModeChanged(on);
}

void MainWindow::toggleFocusMode(FocusModeReason reason)
{
    focusModeReason = int(reason);
    if (!focusModeSetting && !focusModeAvailable) {
        if (focusModeAction)
            focusModeAction->setChecked(false);
        return;
    }
    focusModeSetting = !focusModeSetting;
    if (focusModeAction)
        focusModeAction->setChecked(focusModeSetting);
    storeFocusSetting(focusModeSetting);
    emit focusModeChanged(focusModeSetting);
}

void MainWindow::setFocusModeAvailable(bool available)
{
    if (available == focusModeAvailable)
        return;
    focusModeAvailable = available;
    if (focusModeAction)
        focusModeAction->setEnabled(available);
    if (floatingToolbar)
        floatingToolbar->setFocusModeAvailable(available);
    if (!available && focusModeSetting && !focusModeActive) {
        focusModeSetting = false;
        if (focusModeAction)
            focusModeAction->setChecked(false);
        emit focusModeChanged(false);
    }
    emit focusModeAvailableChanged(available);
}

// ---- entering and leaving ----------------------------------------------------

void MainWindow::activateFocusMode(FocusModeReason reason)
{
    focusModeReason = int(reason);
    if (!focusModeSetting || focusModeActive)
        return;
    if (isFullScreen()) {
        leaveFullScreenThen([this, reason] { activateFocusMode(reason); });
        return;
    }
    enterFocusChrome();
}

void MainWindow::activateFocusModeAndEnable(FocusModeReason reason)
{
    focusModeReason = int(reason);
    if (!focusModeSetting) {
        focusModeSetting = true;
        if (focusModeAction)
            focusModeAction->setChecked(true);
        emit focusModeChanged(true);
    }
    activateFocusMode(reason);
}

void MainWindow::enterFocusChrome()
{
    focusModeActive = true;
    savedNormalGeometry = geometry();
    if (sidebar) {
        if (sidebarOpen)
            toggleSidebar();
        sidebar->hide();
    }
    if (stageTopBar)
        stageTopBar->hide();
    if (systemBar)
        systemBar->setBarVisible(false);
    menuBar()->hide();
    statusBar()->hide();
    if (sidebarPullTab)
        sidebarPullTab->hide();
    if (floatingToolbar)
        floatingToolbar->clearActiveTool();
    // The window's minimum belongs to the console, and the page stack is as
    // wide as its widest page: the picture-sized frame is smaller (down to
    // 320 x 400), so the other pages give up their minimum meanwhile.
    m_normalMinimumSize = minimumSize();
    setMinimumSize(320, 400);
    if (videoWidget) {
        // The live view's own minimum (640 x 360) is wider than a phone
        // picture's frame.
        m_liveViewMinimumSize = videoWidget->minimumSize();
        videoWidget->setMinimumSize(0, 0);
    }
    m_pagePolicies.clear();
    for (int i = 0; pageStack && i < pageStack->count(); ++i) {
        QWidget *page = pageStack->widget(i);
        if (i == MainPage || !page)
            continue;
        m_pagePolicies.append({page, page->sizePolicy()});
        page->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    }
    // The visual of a native window is fixed when it is made, and only a
    // window made after the translucent attribute is set gets one with
    // alpha: the new flags go with a new native window, made by the show.
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    recreateNativeWindow(true);
    if (videoWidget)
        videoWidget->setTransparentBackground(true);
    if (focusTopBar)
        focusTopBar->reset();
    setAttribute(Qt::WA_MouseTracking, true);
    QTimer::singleShot(0, this, &MainWindow::refreshFocusMask);
    raise();
    activateWindow();
    emit focusModeEntered();
}

void MainWindow::recreateNativeWindow(bool translucent)
{
    // Changing the flags keeps Qt's window but can leave the widget painting
    // into a native window that is gone; starting from no native window at
    // all gives one window, made with the attribute in place.
    hide();
    destroy(true, true);
    setAttribute(Qt::WA_TranslucentBackground, translucent);
    show();
}

void MainWindow::deactivateFocusMode()
{
    if (!focusModeActive)
        return;
    focusModeActive = false;
    transientSidebar = false;
    if (focusTopBar)
        focusTopBar->reset();
    Qt::WindowFlags flags = windowFlags() & ~Qt::WindowStaysOnTopHint;
    if (!frameless)
        flags &= ~Qt::FramelessWindowHint;
    setWindowFlags(flags);
    recreateNativeWindow(false);
    if (videoWidget)
        videoWidget->setTransparentBackground(false);
    if (systemBar)
        systemBar->setBarVisible(true);
    menuBar()->show();
    for (const auto &[page, policy] : std::as_const(m_pagePolicies)) {
        if (page)
            page->setSizePolicy(policy);
    }
    m_pagePolicies.clear();
    if (videoWidget && m_liveViewMinimumSize.isValid())
        videoWidget->setMinimumSize(m_liveViewMinimumSize);
    if (sidebar && !sidebarOpen && mainPageLive && currentPage() == MainPage)
        toggleSidebar();
    applySidebarPolicy();
    applyTopBarVisibility();
    setAttribute(Qt::WA_MouseTracking, false);
    clearMask();
    if (m_normalMinimumSize.isValid())
        setMinimumSize(m_normalMinimumSize);
    if (savedNormalGeometry.isValid()) {
        setGeometry(savedNormalGeometry);
        savedNormalGeometry = QRect();
    }
    placeFloatingToolbar();
    emit focusModeExited();
}

void MainWindow::setTransientSidebar(bool show)
{
    if (!focusModeActive)
        return;
    transientSidebar = show;
    if (show) {
        if (systemBar)
            systemBar->setBarVisible(true);
        if (sidebar) {
            sidebar->show();
            if (!sidebarOpen)
                toggleSidebar();
        }
    } else {
        if (systemBar)
            systemBar->setBarVisible(false);
        if (sidebar) {
            if (sidebarOpen)
                toggleSidebar();
            sidebar->hide();
        }
        if (sidebarPullTab)
            sidebarPullTab->hide();
    }
}

// ---- geometry and mask -------------------------------------------------------

void MainWindow::adaptFocusGeometry(int width, int height)
{
    if (!focusModeActive || width <= 0 || height <= 0)
        return;
    const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    setGeometry(focusWindowGeometry(QSize(width, height), screen->availableGeometry()));
}

void MainWindow::refreshFocusMask()
{
    if (!focusModeActive || !videoWidget) {
        clearMask();
        return;
    }
    QRegion region;
    const QRect picture = videoWidget->videoRect();
    if (!picture.isEmpty())
        region += QRect(videoWidget->mapTo(this, picture.topLeft()), picture.size());
    else
        region += QRect(videoWidget->mapTo(this, QPoint(0, 0)), videoWidget->size());
    const auto add = [this, &region](QWidget *w, int grow) {
        if (w && w->isVisible())
            region += QRect(w->mapTo(this, QPoint(0, 0)), w->size()).adjusted(-grow, -grow, grow, grow);
    };
    add(floatingToolbar, 4);
    add(focusTopBar, 0);
    add(sidebarPullTab, 0);
    setMask(region);
}

// ---- top bar -----------------------------------------------------------------

void MainWindow::placeTopBarOver(const QRect &videoRect)
{
    if (!focusTopBar || videoRect.isEmpty())
        return;
    focusTopBar->setFixedWidth(videoRect.width());
    focusTopBar->move(videoRect.topLeft());
}

void MainWindow::onVideoRectChanged(const QRect &rect)
{
    if (!focusModeActive)
        return;
    if (focusTopBar && focusTopBar->isVisible() && !rect.isEmpty()
        && (focusTopBar->pos() != rect.topLeft() || focusTopBar->width() != rect.width())) {
        focusTopBar->hide();
        placeTopBarOver(rect);
        focusTopBar->show();
    }
    // The toolbar's room is the picture's width.
    placeFloatingToolbar();
    refreshFocusMask();
    update();
}

void MainWindow::focusPointerMoved(const QPointF &contentPos)
{
    if (!focusModeActive || transientSidebar || !focusTopBar || !contentArea)
        return;
    // The mask leaves only the picture (and the toolbar) under the pointer,
    // so the edge that reveals the bar is the picture's top, not the
    // content area's.
    const QRect picture = liveVideoRect();
    const double y = contentPos.y() - (picture.isEmpty() ? 0 : picture.top());
    if (y <= 12) {
        if (!picture.isEmpty()) {
            placeTopBarOver(picture);
        } else {
            focusTopBar->setFixedWidth(contentArea->width());
            focusTopBar->move(0, 0);
        }
        if (!focusTopBar->isRevealed()) {
            focusTopBar->reveal();
            refreshFocusMask();
        }
    } else if (y > 60) {
        focusTopBar->scheduleHide();
    }
}

} // namespace velmarinth
