#include "tests/controller/ScreenReader.h"

#include "tests/controller/ProgramRig.h"
#include "tests/gui/DesktopSession.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QRegularExpression>
#include <QTest>
#include <QVector>

#include <algorithm>
#include <utility>

namespace velmarinth::test {

bool near(const QColor &a, const QColor &b, int tolerance)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

int countNear(const QImage &shot, const QColor &colour, const QRect &within, int tolerance)
{
    const QRect area = within.intersected(shot.rect());
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += near(shot.pixelColor(x, y), colour, tolerance);
    return n;
}

QRect boundsOf(const QImage &shot, const QColor &colour, const QRect &within, int tolerance)
{
    const QRect area = within.intersected(shot.rect());
    QRect box;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (near(shot.pixelColor(x, y), colour, tolerance))
                box |= QRect(x, y, 1, 1);
    return box;
}

QList<Blob> blobsWithPixels(const QImage &shot, const QColor &colour, int tolerance, const QRect &within,
                            int minPixels)
{
    const QRect area = within.intersected(shot.rect());
    QList<Blob> found;
    QVector<bool> seen(qsizetype(shot.width()) * shot.height(), false);
    const auto index = [&](int x, int y) { return qsizetype(y) * shot.width() + x; };
    QList<QPoint> stack;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (seen[index(x, y)] || !near(shot.pixelColor(x, y), colour, tolerance))
                continue;
            Blob blob;
            seen[index(x, y)] = true;
            stack = {QPoint(x, y)};
            while (!stack.isEmpty()) {
                const QPoint p = stack.takeLast();
                blob.box |= QRect(p, QSize(1, 1));
                ++blob.pixels;
                for (const QPoint &d : {QPoint(1, 0), QPoint(-1, 0), QPoint(0, 1), QPoint(0, -1)}) {
                    const QPoint q = p + d;
                    if (area.contains(q) && !seen[index(q.x(), q.y())] && near(shot.pixelColor(q), colour, tolerance)) {
                        seen[index(q.x(), q.y())] = true;
                        stack.append(q);
                    }
                }
            }
            if (blob.pixels >= minPixels)
                found.append(blob);
        }
    }
    return found;
}

QList<QRect> blobs(const QImage &shot, const QColor &colour, int tolerance, const QRect &within, int minPixels)
{
    QList<QRect> found;
    for (const Blob &blob : blobsWithPixels(shot, colour, tolerance, within, minPixels))
        found.append(blob.box);
    std::sort(found.begin(), found.end(), [](const QRect &a, const QRect &b) { return a.top() < b.top(); });
    return found;
}

QList<QRect> switchTracks(const QImage &shot, const QRect &within, const QColor &on, const QColor &off)
{
    QList<QRect> boxes;
    const QRect area = within.intersected(shot.rect());
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            if (!near(c, on, 3) && !near(c, off, 1))
                continue;
            const QRect p(x, y, 1, 1);
            bool joined = false;
            for (QRect &box : boxes)
                if (box.adjusted(-3, -3, 3, 3).contains(x, y)) {
                    box |= p;
                    joined = true;
                    break;
                }
            if (!joined)
                boxes << p;
        }
    QList<QRect> tracks;
    for (const QRect &box : std::as_const(boxes))
        if (box.width() >= 26 && box.width() <= 40 && box.height() >= 14 && box.height() <= 26)
            tracks << box;
    std::sort(tracks.begin(), tracks.end(), [](const QRect &a, const QRect &b) { return a.top() < b.top(); });
    return tracks;
}

QString describe(const QRect &r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QRect absoluteArea(const QString &xwininfoReport)
{
    const auto field = [&xwininfoReport](const char *name) {
        const QRegularExpression re(QLatin1String(name) + QStringLiteral(":\\s+(-?\\d+)"));
        return re.match(xwininfoReport).captured(1).toInt();
    };
    return QRect(field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"));
}

QString exactName(const QString &title)
{
    return QStringLiteral("^%1$").arg(title);
}

ScreenReader::ScreenReader(const DesktopSession &desktop, const QSize &screen, const QString &folder,
                           const QString &keepPrefix)
    : m_desktop(desktop)
    , m_screen(screen)
    , m_folder(folder)
    , m_keepPrefix(keepPrefix)
{
}

QImage ScreenReader::screenshot(const QString &name) const
{
    return grabScreen(m_desktop.display(), m_screen, m_folder + QLatin1Char('/') + name + QStringLiteral(".png"),
                      m_keepPrefix + name);
}

int ScreenReader::xdotool(const QStringList &args, QByteArray *output) const
{
    return m_desktop.x(QStringLiteral("xdotool"), args, output);
}

bool ScreenReader::click(const QPoint &at, bool pointerMayBeThere) const
{
    if (pointerMayBeThere) {
        QByteArray where;
        xdotool({"getmouselocation", "--shell"}, &where);
        const QString shell = QString::fromUtf8(where);
        if (shell.contains(QStringLiteral("X=%1\n").arg(at.x())) && shell.contains(QStringLiteral("Y=%1\n").arg(at.y())))
            return xdotool({"click", "1"}) == 0;
    }
    return xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y()), "click", "1"}) == 0;
}

bool ScreenReader::key(const QString &window, const QString &keys, bool warnIfRefused) const
{
    if (xdotool({"windowactivate", "--sync", window}) != 0 && warnIfRefused)
        qWarning() << "could not activate the window for" << keys;
    return xdotool({"key", "--clearmodifiers", keys}) == 0;
}

QString ScreenReader::findWindow(const QString &namePattern) const
{
    QByteArray found;
    if (xdotool({"search", "--onlyvisible", "--name", namePattern}, &found) != 0)
        return {};
    return QString::fromUtf8(found).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
}

QString ScreenReader::waitForWindow(const QString &namePattern, int timeoutMs, int pollMs, const QElapsedTimer *clock,
                                   qint64 *seenAt) const
{
    QDeadlineTimer by(timeoutMs);
    do {
        const QString id = findWindow(namePattern);
        if (!id.isEmpty()) {
            if (clock && seenAt)
                *seenAt = clock->elapsed();
            return id;
        }
        QTest::qWait(pollMs);
    } while (!by.hasExpired());
    return {};
}

QRect ScreenReader::windowArea(const QString &window) const
{
    QByteArray out;
    m_desktop.x(QStringLiteral("xwininfo"), {QStringLiteral("-id"), window}, &out);
    return absoluteArea(QString::fromLocal8Bit(out));
}

} // namespace velmarinth::test
