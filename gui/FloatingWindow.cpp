#include "gui/FloatingWindow.h"

#include "platform/x11/X11Windows.h"
#include "platform/x11/XcbConnection.h"
#include "recording/capture/WindowUtilities.h"

#include <QBitmap>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <memory>

namespace velmarinth {

namespace {

int g_compositorForTests = -1;

// One private connection of the GUI thread, opened on first use; null off
// X11 or without a server.
platform::x11::XcbConnection *guiConnection()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return nullptr;
    static std::unique_ptr<platform::x11::XcbConnection> connection;
    if (!connection || !connection->isUsable()) {
        connection = std::make_unique<platform::x11::XcbConnection>();
        if (!connection->open()) {
            connection.reset();
            return nullptr;
        }
    }
    return connection.get();
}

} // namespace

bool compositorPresent()
{
    if (g_compositorForTests >= 0)
        return g_compositorForTests == 1;
    platform::x11::XcbConnection *connection = guiConnection();
    // No server to ask: nothing we could improve.
    return !connection || connection->compositingManagerRunning();
}

void passInputThrough(QWidget *window)
{
    if (!window || !guiConnection())
        return;
    // The window manager frames the window a moment after it is mapped (on
    // a busy machine, seconds later): look again a few times until the frame
    // is there. Shaping a frame again changes nothing.
    QPointer<QWidget> guarded(window);
    for (int delay : {0, 50, 200, 600, 1500, 3000}) {
        QTimer::singleShot(delay, window, [guarded] {
            if (!guarded || !guarded->isVisible())
                return;
            if (platform::x11::XcbConnection *connection = guiConnection())
                platform::x11::passInputThroughFrame(*connection, quint64(guarded->winId()));
        });
    }
}

void setCompositorPresentForTests(int present)
{
    g_compositorForTests = present;
}

void showFloatingWindow(QWidget *window, bool alsoToTop, bool activate)
{
    if (!window)
        return;
    // The tracker sees the show event, so the window is in the own-window
    // set from its first frame on (layered takes mask it).
    recording::trackOwnWindows();
    window->show();
    window->raise();
    if (activate) {
        window->activateWindow();
        window->setFocus(Qt::OtherFocusReason);
    }
    recording::raiseWindowTopmost(quint64(window->winId()), alsoToTop);
}

QRect desktopGeometry()
{
    QRect all;
    const auto screens = QGuiApplication::screens();
    for (QScreen *screen : screens)
        all = all.united(screen->geometry());
    if (all.isNull()) {
        if (QScreen *primary = QGuiApplication::primaryScreen())
            all = primary->geometry();
    }
    return all;
}

QImage grabDesktopStill(const QRect &globalArea)
{
    if (globalArea.isEmpty())
        return QImage();
    QImage still(globalArea.size(), QImage::Format_ARGB32_Premultiplied);
    still.fill(Qt::black);
    bool any = false;
    QPainter painter(&still);
    const auto screens = QGuiApplication::screens();
    for (QScreen *screen : screens) {
        const QRect part = screen->geometry().intersected(globalArea);
        if (part.isEmpty())
            continue;
        const QPoint local = part.topLeft() - screen->geometry().topLeft();
        const QPixmap grab = screen->grabWindow(0, local.x(), local.y(), part.width(), part.height());
        if (grab.isNull())
            continue;
        painter.drawPixmap(QRect(part.topLeft() - globalArea.topLeft(), part.size()), grab);
        any = true;
    }
    painter.end();
    return any ? still : QImage();
}

void grabDesktopStillSoon(QWidget *context, const QRect &globalArea, std::function<void(const QImage &)> done)
{
    // Other programs repaint what our hidden windows uncovered on their own
    // time; a quarter of a second is ample for a window that answers at all.
    QTimer::singleShot(250, context, [globalArea, done = std::move(done)] { done(grabDesktopStill(globalArea)); });
}

void coverDesktop(QWidget *window, QImage *still, quint64 *generation)
{
    const QRect all = desktopGeometry();
    *still = QImage();
    if (!all.isNull())
        window->setGeometry(all);
    if (compositorPresent()) {
        showFloatingWindow(window, false, true);
        window->update();
        return;
    }
    const quint64 current = ++*generation;
    grabDesktopStillSoon(window, all, [window, still, generation, current](const QImage &image) {
        if (current != *generation)
            return;
        *still = image;
        showFloatingWindow(window, false, true);
        window->update();
    });
}

void applyShapeMask(QWidget *window, const QRegion &shape)
{
    if (!window)
        return;
    if (compositorPresent())
        window->clearMask();
    else
        window->setMask(shape);
}

QRegion roundedRegion(const QRect &rect, qreal radius)
{
    if (rect.isEmpty())
        return QRegion();
    QBitmap bits(rect.size());
    bits.fill(Qt::color0);
    QPainter painter(&bits);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::color1);
    painter.drawRoundedRect(QRectF(0, 0, rect.width(), rect.height()), radius, radius);
    painter.end();
    QRegion region(bits);
    region.translate(rect.topLeft());
    return region;
}

} // namespace velmarinth

namespace velmarinth {

QPoint clampTopLeft(const QPoint &target, const QSize &size, const QRect &area)
{
    const int x = qMax(area.left(), qMin(target.x(), area.right() - size.width()));
    const int y = qMax(area.top(), qMin(target.y(), area.bottom() - size.height()));
    return QPoint(x, y);
}

void dragWindowTo(QWidget *window, const QPoint &globalPointer, const QPoint &grabOffset)
{
    QPoint target = globalPointer - grabOffset;
    QScreen *screen = QGuiApplication::screenAt(globalPointer);
    if (!screen)
        screen = window->screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen)
        target = clampTopLeft(target, window->size(), screen->availableGeometry());
    window->move(target);
}

} // namespace velmarinth
