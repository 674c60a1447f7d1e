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

QRect largestBlob(const QImage &shot, const QColor &colour, int tolerance, const QRect &within, int minPixels)
{
    Blob best;
    for (const Blob &blob : blobsWithPixels(shot, colour, tolerance, within, minPixels))
        if (blob.pixels > best.pixels)
            best = blob;
    return best.box;
}

QList<QRect> bands(const QImage &shot, const QColor &colour, int tolerance, int minRun, int from, int to)
{
    const QImage image = shot.format() == QImage::Format_RGB32 || shot.format() == QImage::Format_ARGB32
        ? shot
        : shot.convertToFormat(QImage::Format_RGB32);
    if (to < 0)
        to = image.width();
    from = std::max(0, from);
    to = std::min(to, image.width());
    QList<QRect> out;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb *row = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        int best = 0, bestStart = 0, run = 0;
        for (int x = from; x < to; ++x) {
            run = near(QColor(row[x]), colour, tolerance) ? run + 1 : 0;
            if (run > best) {
                best = run;
                bestStart = x - run + 1;
            }
        }
        if (best < minRun)
            continue;
        const QRect line(bestStart, y, best, 1);
        if (!out.isEmpty() && out.last().bottom() == y - 1)
            out.last() |= line;
        else
            out << line;
    }
    return out;
}

QRect welcomeButton(const QImage &shot, const QColor &button)
{
    const QList<QRect> found = bands(shot, button, 12, 200);
    return found.isEmpty() ? QRect() : found.last();
}

QList<QRect> welcomeFields(const QImage &shot, const QColor &field, const QRect &button)
{
    QList<QRect> fields;
    for (const QRect &band : bands(shot, field, 12, button.width() / 3, button.left(), button.right() + 1))
        if (band.bottom() < button.top() && band.height() >= 20)
            fields << band;
    return fields;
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

QRect tourCard(const QRect &tour, const QSize &card)
{
    return QRect(tour.topLeft()
                     + QPoint(std::max(0, (tour.width() - card.width()) / 2),
                              std::max(0, (tour.height() - card.height()) / 2)),
                 card);
}

QRect tourPrimaryButton(const QImage &shot, const QRect &card, const QColor &accent)
{
    return boundsOf(shot, accent, QRect(card.left(), card.top() + 380, card.width(), card.height() - 380), 24);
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

bool ScreenReader::clickTourPrimaryAndWait(const QRect &card, const QColor &accent, const QString &name,
                                           int timeoutMs, QImage *next) const
{
    QDeadlineTimer by(timeoutMs);
    QImage before;
    for (;;) {
        before = screenshot(name + QStringLiteral("_before"));
        if (tourPrimaryButton(before, card, accent).width() >= 60 || by.hasExpired())
            break;
        QTest::qWait(200);
    }
    const QRect button = tourPrimaryButton(before, card, accent);
    if (button.width() < 60 || button.height() < 20) {
        qWarning() << "no primary button on" << name << button;
        return false;
    }
    if (!click(button.center()))
        return false;
    // The headline area (under the art) changes with the screen.
    const QRect headline(card.left() + 40, card.top() + 292, card.width() - 80, 70);
    by.setRemainingTime(timeoutMs);
    QImage shot;
    do {
        QTest::qWait(200);
        shot = screenshot(name);
        if (before.copy(headline) != shot.copy(headline)) {
            if (next)
                *next = shot;
            return true;
        }
    } while (!by.hasExpired());
    if (next)
        *next = shot;
    qWarning() << "the screen did not change after" << name;
    return false;
}

} // namespace velmarinth::test
