// The sessions drawer: its requests reach the library handlers, and a
// session folder deleted by any route leaves the drawer and the console's
// shelf.

#include "app/controller/VelmarinthApp.h"

#include "app/controller/ControllerLog_p.h"
#include "gui/CameraBubble.h"
#include "gui/FloatingToolbar.h"
#include "gui/MainWindow.h"
#include "gui/SessionsDrawer.h"
#include "recording/archive/SessionArchive.h"

namespace velmarinth {

void VelmarinthApp::wireSessionsDrawer()
{
    MainWindow *window = m_mainWindow.get();
    auto *drawer = window ? qobject_cast<SessionsDrawer *>(window->sessionsDrawer) : nullptr;
    // Views given before init (a test's double) are kept.
    if (drawer && !m_views.sessionsDrawer) {
        LibraryViews views = m_views;
        views.sessionsDrawer = drawer;
        setLibraryViews(views);
    }
    if (drawer) {
        connect(drawer, &SessionsDrawer::sessionSelected, this, &VelmarinthApp::onSessionClicked);
        // Every delete from the drawer asks first and removes only folders of
        // the library's root.
        connect(drawer, &SessionsDrawer::deleteRequested, this, &VelmarinthApp::onSessionDeleteRequested);
        connect(drawer, &SessionsDrawer::bulkDeleteRequested, this, &VelmarinthApp::onBulkSessionDeleteRequested);
        connect(drawer, &SessionsDrawer::browseRequested, this, [this] {
            if (m_mainWindow)
                m_mainWindow->showStage();
        });
        connect(drawer, &SessionsDrawer::drawerClosed, this, [this] {
            if (m_floatingToolbar)
                m_floatingToolbar->showTransient();
            if (m_cameraBubble && m_presenterActive)
                m_cameraBubble->show();
        });
    }
    if (m_sessionArchive)
        connect(m_sessionArchive.get(), &recording::SessionArchive::sessionDeleted, this,
                &VelmarinthApp::onSessionFolderDeleted);
}

void VelmarinthApp::onSessionFolderDeleted(const QString &sessionId)
{
    if (!m_sessionArchive)
        return;
    const QString path = m_sessionArchive->root() + QLatin1Char('/') + sessionId;
    if (m_views.sessionsDrawer)
        m_views.sessionsDrawer->removeSession(path);
    if (m_mainWindow)
        buildHomeSessions(m_sessionArchive.get(), m_views.consoleHome);
}

} // namespace velmarinth
