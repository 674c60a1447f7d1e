/*
 * Answers window queries by asking the X server over one connection per thread, then filtering or
 * converting what comes back. When connection() yields null, the functions that talk to the server
 * return an empty, null or false answer, or do nothing. Listing and thumbnails both read a
 * window's facts first and then apply their own refusal rules, while isOwnWindow looks in the
 * shared own-window set before it turns to the server.
 */
#include "recording/capture/WindowUtilities.h"

#include "platform/x11/OwnWindowTracker.h"
#include "platform/x11/X11Windows.h"
#include "platform/x11/XcbConnection.h"

#include <QGuiApplication>
#include <QScreen>

#include <unistd.h>

namespace velmarinth::recording {
namespace {

using platform::x11::XcbConnection;

constexpr int kTitleLimit = 511;
// A side may be exactly 16384, but the area limit equals 4096 x 4096 and applies as well: 16384 x
// 1024 just passes, 16384 x 1025 is refused.
constexpr int kMaxThumbnailSide = 16384;
constexpr qint64 kMaxThumbnailPixels = 16777216;
constexpr int kPingTimeoutMs = 120;

// This thread's private connection, opened on first use and again after it
// broke (the server restarted). Null without a display.
XcbConnection *connection()
{
    thread_local XcbConnection xcb;
    if (!xcb.isUsable() && !xcb.open())
        return nullptr;
    // Whatever events queued up since the last call are dropped here, so each caller starts with
    // none left over from earlier work.
    xcb.discardEvents();
    return &xcb;
}

// The result is above zero even without a GUI application or a screen, so enumerateWindows can
// divide by it.
double primaryDevicePixelRatio()
{
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        return 1.0;
    const QScreen *screen = QGuiApplication::primaryScreen();
    const double ratio = screen ? screen->devicePixelRatio() : 1.0;
    return ratio > 0.0 ? ratio : 1.0;
}

} // namespace

QList<WindowRecord> enumerateWindows()
{
    QList<WindowRecord> records;
    XcbConnection *xcb = connection();
    if (!xcb)
        return records;
    const double ratio = primaryDevicePixelRatio();
    const QList<quint64> clients = platform::x11::topLevelClients(*xcb);
    for (quint64 client : clients) {
        const platform::x11::ClientWindowFacts facts = platform::x11::readClientWindowFacts(*xcb, client, kTitleLimit);
        // Popups and input-only windows are no windows a user picks (they
        // only turn up in the list when no window manager runs).
        if (!facts.exists || facts.overrideRedirect || facts.inputOnly)
            continue;
        if (!facts.viewable || facts.hidden)
            continue;
        if (facts.otherDesktop)
            continue;
        if (facts.owned || facts.toolWindow)
            continue;
        if (facts.frameBounds.width() <= 0 || facts.frameBounds.height() <= 0)
            continue;
        if (facts.title.isEmpty())
            continue;
        WindowRecord record;
        record.handle = client;
        const QRect &b = facts.frameBounds;
        // Each value is cut towards zero on its own: at a ratio of 1.5, a width of 1001 becomes
        // 667. A right edge computed from x and width can therefore differ slightly from the true
        // one.
        record.geometry = QRect(int(b.x() / ratio), int(b.y() / ratio), int(b.width() / ratio),
                                int(b.height() / ratio));
        record.processName = platform::x11::executableBaseName(facts.pid);
        record.title = facts.title;
        records.append(record);
    }
    return records;
}

void raiseWindowTopmost(quint64 window, bool alsoToTop)
{
    if (window == 0)
        return;
    if (XcbConnection *xcb = connection())
        platform::x11::raiseAbove(*xcb, window, alsoToTop);
}

bool setWindowExcludedFromCapture(quint64, bool)
{
    return false;
}

QImage windowThumbnail(quint64 window, QSize maxSize)
{
    if (window == 0)
        return {};
    XcbConnection *xcb = connection();
    if (!xcb)
        return {};
    const platform::x11::ClientWindowFacts facts = platform::x11::readClientWindowFacts(*xcb, window, 0);
    if (!facts.exists || !facts.viewable || facts.hidden)
        return {};
    quint64 frame = 0;
    QRect bounds;
    // The client id has to be turned into its frame first, because the grab below reads the
    // frame's picture within these bounds.
    if (!platform::x11::frameOf(*xcb, window, &frame, &bounds))
        return {};
    const int w = bounds.width();
    const int h = bounds.height();
    if (w <= 1 || h <= 1 || w > kMaxThumbnailSide || h > kMaxThumbnailSide || qint64(w) * h > kMaxThumbnailPixels)
        return {};
    // Our own windows are answered by this very thread, which is busy
    // waiting: the probe would always time out for them.
    if (facts.pid != qint64(getpid()) && !platform::x11::answersPing(*xcb, window, kPingTimeoutMs))
        return {};
    const QImage picture = platform::x11::grabFrame(*xcb, frame, bounds);
    if (picture.isNull())
        return {};
    // A picture smaller than maxSize is enlarged too: 100 x 50 into 200 x 200 gives 200 x 100.
    return picture.scaled(maxSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

bool isOwnWindow(quint64 window)
{
    if (window == 0)
        return false;
    // A hit here needs no X connection, so the program's tracked windows are recognised even when
    // none can be opened.
    if (platform::x11::OwnWindowSet::instance().containsClient(window))
        return true;
    XcbConnection *xcb = connection();
    return xcb && platform::x11::isOwnProcessWindow(*xcb, window);
}

platform::x11::OwnWindowSet &ownWindowSet()
{
    return platform::x11::OwnWindowSet::instance();
}

bool trackOwnWindows()
{
    return platform::x11::OwnWindowTracker::ensureInstalled();
}

} // namespace velmarinth::recording
