#pragma once
// Reading the real program's screen as a user sees it, and reaching it as a
// user does: colours near a given one in screenshots (their bounds, counts,
// connected areas, the settings pages' switch tracks), ffmpeg's x11grab for
// the screenshots, xdotool for the pointer and the windows, xwininfo for
// where a window stands. The end-to-end tests share these so that each
// judges the screen the same way; what a test looks for (its colours,
// places, tolerances and waits) stays in the test.

#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>

namespace velmarinth::test {

class DesktopSession;

// Whether each channel of `a` is within `tolerance` of `b`'s.
bool near(const QColor &a, const QColor &b, int tolerance);

// The pixels near the colour within `within` (clipped to the shot).
int countNear(const QImage &shot, const QColor &colour, const QRect &within, int tolerance);

// The bounding box of the pixels near the colour within `within` (clipped
// to the shot); empty when there are none.
QRect boundsOf(const QImage &shot, const QColor &colour, const QRect &within, int tolerance);

// A connected area of one colour: its bounding box and pixel count.
struct Blob {
    QRect box;
    int pixels = 0;
};

// The connected areas (four neighbours) of the colour within `within` of
// at least `minPixels` pixels, in the order their first pixel is met row by
// row.
QList<Blob> blobsWithPixels(const QImage &shot, const QColor &colour, int tolerance, const QRect &within,
                            int minPixels);

// The boxes of the same areas, top to bottom.
QList<QRect> blobs(const QImage &shot, const QColor &colour, int tolerance, const QRect &within, int minPixels);

// The box of the largest of the same areas, or an empty box.
QRect largestBlob(const QImage &shot, const QColor &colour, int tolerance, const QRect &within, int minPixels);

// The rows holding a run of at least `minRun` pixels near the colour within
// the columns [from, to) (`to` < 0: the shot's width), grouped into bands
// of consecutive rows; each band spans the longest runs of its rows.
QList<QRect> bands(const QImage &shot, const QColor &colour, int tolerance, int minRun, int from = 0, int to = -1);

// The welcome page's "Create your account" form: its primary button, the
// lowest band of at least 200 px of `button` (empty when none shows), and
// the text fields above it, top to bottom: bands of `field` at least 20 px
// tall and a third of the button wide (the placeholder text takes the left
// of a field) within the button's columns.
QRect welcomeButton(const QImage &shot, const QColor &button);
QList<QRect> welcomeFields(const QImage &shot, const QColor &field, const QRect &button);

// The switch tracks in `within`, top to bottom: clusters (pixels at most 3
// apart) of the "on" track colour (within 3) or the "off" one (within 1)
// about 32 x 18 (the knob inside, a focus ring around a focused one).
QList<QRect> switchTracks(const QImage &shot, const QRect &within, const QColor &on, const QColor &off);

// "x,y wxh", for messages.
QString describe(const QRect &r);

// The window's absolute place and size in xwininfo's report of it.
QRect absoluteArea(const QString &xwininfoReport);

// A name pattern for xdotool's search that matches exactly `title`.
QString exactName(const QString &title);

// The start-up tour's card of size `card` in the tour window's area `tour`,
// placed as the tour's centring layout places it: half of what is left
// over on each axis, rounded down. (QRect::moveCenter rounds the other way
// for an odd-sized window, one pixel off.)
QRect tourCard(const QRect &tour, const QSize &card);

// The card's primary button: the bounds of the accent below the art (28 +
// 4 + 240 px from the card's top) and the headline.
QRect tourPrimaryButton(const QImage &shot, const QRect &card, const QColor &accent);

// The desktop of one test as its user reaches it. Screenshots go to
// `folder` as NAME.png (and, with VELMARINTH_GUI_SHOTS set, are kept there
// as `keepPrefix`NAME.png).
class ScreenReader {
public:
    ScreenReader(const DesktopSession &desktop, const QSize &screen, const QString &folder, const QString &keepPrefix);

    QImage screenshot(const QString &name) const;
    // xdotool with these arguments on the desktop; its exit code.
    int xdotool(const QStringList &args, QByteArray *output = nullptr) const;
    // A left click at the point. xdotool's --sync waits for the pointer to
    // move, which it never does when it is there already (the same switch
    // clicked twice): `pointerMayBeThere` clicks without a move then.
    bool click(const QPoint &at, bool pointerMayBeThere = false) const;
    // Keys typed into the window, activated first. Activation may be
    // refused while another of the program's windows goes away; the keys
    // then still reach the focused window (`warnIfRefused` says so in the
    // test's output).
    bool key(const QString &window, const QString &keys, bool warnIfRefused = false) const;
    // The first visible window whose name matches the pattern, or empty.
    QString findWindow(const QString &namePattern) const;
    // The same, looked for every `pollMs` until one shows or `timeoutMs`
    // have passed. With a clock, `seenAt` gets its reading when the window
    // was found.
    QString waitForWindow(const QString &namePattern, int timeoutMs, int pollMs, const QElapsedTimer *clock = nullptr,
                          qint64 *seenAt = nullptr) const;
    // Clicks the tour card's primary button once one shows and waits until
    // the headline under the art changes (the next screen shows); `next`,
    // when given, gets the last screenshot. False, with a warning, when no
    // button shows or the headline stays within `timeoutMs`. Screenshots
    // are NAME_before and NAME.
    bool clickTourPrimaryAndWait(const QRect &card, const QColor &accent, const QString &name, int timeoutMs,
                                 QImage *next = nullptr) const;
    // The window's client area on the screen (xwininfo); empty when it is
    // gone.
    QRect windowArea(const QString &window) const;

private:
    const DesktopSession &m_desktop;
    QSize m_screen;
    QString m_folder;
    QString m_keepPrefix;
};

} // namespace velmarinth::test
