/*
 * Watches the application's window events and mirrors the visible top-level windows into the
 * shared set. Installing it opens a separate X connection, hooks the event filter and then reads
 * the windows already there; after that, events either update an entry or remove it. Two
 * file-level variables make sure there is one tracker and that a failed connection is not tried
 * again.
 */
#include "platform/x11/OwnWindowTracker.h"

#include "platform/x11/OwnWindowSet.h"
#include "platform/x11/X11Windows.h"

#include <QEvent>
#include <QGuiApplication>
#include <QLoggingCategory>
#include <QPlatformSurfaceEvent>
#include <QWindow>

Q_LOGGING_CATEGORY(lcOwnWindows, "velmarinth.platform.ownwindows")

namespace velmarinth::platform::x11 {
namespace {

OwnWindowTracker *g_tracker = nullptr;
// Set once a connection is attempted, so that a display that cannot be opened is not tried, and
// warned about, on each call.
bool g_tried = false;

} // namespace

bool OwnWindowTracker::ensureInstalled()
{
    if (g_tracker)
        return true;
    if (g_tried)
        return false;
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    // Returns without marking the attempt, so a call made before the application exists does not
    // spoil a later one.
    if (!app || QGuiApplication::platformName() != QLatin1String("xcb"))
        return false;
    g_tried = true;
    auto *tracker = new OwnWindowTracker;
    QString error;
    if (!tracker->m_connection.open({}, &error)) {
        qCWarning(lcOwnWindows).noquote() << "Own windows cannot be tracked:" << error;
        delete tracker;
        return false;
    }
    // A child of the application: it goes with it.
    tracker->setParent(app);
    app->installEventFilter(tracker);
    g_tracker = tracker;
    // Resets both variables so that a later application object can install a tracker again, and
    // empties the set of ids that have no more meaning.
    QObject::connect(tracker, &QObject::destroyed, [] {
        g_tracker = nullptr;
        g_tried = false;
        OwnWindowSet::instance().clear();
    });
    tracker->readAll();
    return true;
}

void OwnWindowTracker::refresh()
{
    if (g_tracker)
        g_tracker->readAll();
}

void OwnWindowTracker::readAll()
{
    // Clearing first drops entries whose QWindow no longer exists, which the loop below could not
    // reach.
    OwnWindowSet::instance().clear();
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (QWindow *window : windows)
        update(window);
}

bool OwnWindowTracker::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Expose:
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::PlatformSurface:
        break;
    default:
        return false;
    }
    auto *window = qobject_cast<QWindow *>(watched);
    // Only top-level windows that have an X window already: winId() on one
    // without would make it.
    if (!window || window->parent() != nullptr || !window->handle())
        return false;
    if (event->type() == QEvent::Hide) {
        OwnWindowSet::instance().remove(window->winId());
    } else if (event->type() == QEvent::PlatformSurface) {
        // This is the last moment at which the window still has its X id to remove the entry by.
        if (static_cast<QPlatformSurfaceEvent *>(event)->surfaceEventType()
            == QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed)
            OwnWindowSet::instance().remove(window->winId());
    } else if (event->type() == QEvent::Show) {
        update(window);
    } else if (event->type() == QEvent::Expose) {
        // Unexposed: unmapped (minimised, on another desktop).
        if (window->isExposed())
            update(window);
        else
            OwnWindowSet::instance().remove(window->winId());
    } else if (OwnWindowSet::instance().containsClient(window->winId())) {
        update(window); // moved or resized while shown
    }
    // The filter only observes; returning true would keep the event from its window.
    return false;
}

void OwnWindowTracker::update(QWindow *window)
{
    // Only windows that have an X window already; winId() would make one.
    if (!window->handle() || !window->isVisible() || window->parent() != nullptr)
        return;
    const quint64 client = window->winId();
    quint64 frame = 0;
    QRect bounds;
    m_connection.discardEvents();
    // When the frame cannot be found, the entry is removed rather than left with an outdated
    // rectangle.
    if (!m_connection.isUsable() || !frameOf(m_connection, client, &frame, &bounds)) {
        OwnWindowSet::instance().remove(client);
        return;
    }
    OwnWindowSet::instance().insertOrUpdate({client, frame, bounds});
}

} // namespace velmarinth::platform::x11
