// The take windows on a real X server, as a user meets them: a private Xvfb
// with openbox, with and without a compositing manager (xcompmgr), other
// programs' windows (xterm), and independent readers: xprop for the window
// manager's state, xdotool for the pointer, keys and focus, ffmpeg's x11grab
// for what the screen shows. The wide screen is split into two monitors
// (xrandr --setmonitor) before the application starts where the server
// allows it.
//
// Every X client this test starts (Xvfb, openbox, xcompmgr, xterm) ends
// with it, also on failure.

#include "gui/CountdownOverlay.h"
#include "gui/DesktopAnnotationOverlay.h"
#include "gui/FloatingWindow.h"
#include "gui/IPhonePipBubble.h"
#include "gui/RecordingStrip.h"
#include "gui/RegionSelectOverlay.h"
#include "gui/SelectionOverlayLook.h"
#include "gui/WindowSelectOverlay.h"
#include "app/shell/Application.h"
#include "recording/capture/WindowUtilities.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/TestEnv.h"

#include <QApplication>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace velmarinth;

namespace {

test::DesktopSession *g_session = nullptr;

int x(const QString &program, const QStringList &args, QByteArray *out = nullptr)
{
    return g_session->x(program, args, out);
}

QString winIdText(QWidget *w)
{
    return QString::number(quint64(w->winId()));
}

QByteArray wmState(QWidget *w)
{
    QByteArray out;
    x(QStringLiteral("xprop"), {QStringLiteral("-id"), winIdText(w), QStringLiteral("_NET_WM_STATE")}, &out);
    return out;
}

QByteArray focusedWindow()
{
    QByteArray out;
    x(QStringLiteral("xdotool"), {QStringLiteral("getwindowfocus")}, &out);
    return out.trimmed();
}

void pointerTo(const QPoint &global)
{
    x(QStringLiteral("xdotool"),
      {QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y())});
}

// One frame of the whole screen through ffmpeg's x11grab.
QImage grabScreen(const QTemporaryDir &dir, const QString &name = QStringLiteral("screen"))
{
    const QString png = dir.filePath(QStringLiteral("screen.png"));
    QFile::remove(png);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), g_session->display());
    const int rc = test::runProcess(
        QStringLiteral("ffmpeg"),
        {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-y"), QStringLiteral("-f"),
         QStringLiteral("x11grab"), QStringLiteral("-i"), g_session->display(), QStringLiteral("-frames:v"),
         QStringLiteral("1"), png},
        nullptr, 30000, {}, env);
    if (rc != 0)
        return QImage();
    QImage image(png);
    if (!qEnvironmentVariableIsEmpty("VELMARINTH_GUI_SHOTS"))
        image.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/take_windows_x11_%1.png")
                                                                     .arg(QString(name).replace(QLatin1Char(' '), QLatin1Char('_'))));
    return image.convertToFormat(QImage::Format_RGB32);
}

// Lets the window manager and the compositor catch up.
void settle(int ms = 400)
{
    QTest::qWait(ms);
}

} // namespace

class TakeWindowsX11Test : public QObject {
    Q_OBJECT
public:
    ~TakeWindowsX11Test() override
    {
        stopCompositor();
        for (auto &term : m_terms) {
            term->kill();
            term->waitForFinished(3000);
        }
    }

private slots:
    void initTestCase();
    void floatingWindowsStayAboveWithoutTakingFocus();
    void countdownLetsClicksThrough();
    void countdownDimOverRedWithCompositor();
    void nothingBlackWithoutCompositor();
    void windowSelectorOverThreeTerminals();
    void regionOnTheSecondMonitor();
    void penStrokesAtTheOverlaysOffset();

private:
    bool startCompositor();
    void stopCompositor();
    QWidget *redBackdrop();

    std::vector<std::unique_ptr<QProcess>> m_terms;
    std::unique_ptr<QWidget> m_red;
    QTemporaryDir m_dir;
};

bool TakeWindowsX11Test::startCompositor()
{
    if (!g_session->startCompositor()) {
        qWarning("%s", qPrintable(g_session->error()));
        return false;
    }
    // This process's own look at the selection is remembered: look again.
    setCompositorPresentForTests(-1);
    return true;
}

void TakeWindowsX11Test::stopCompositor()
{
    if (g_session)
        g_session->stopCompositor();
}

QWidget *TakeWindowsX11Test::redBackdrop()
{
    if (!m_red) {
        m_red = std::make_unique<QWidget>();
        m_red->setWindowFlags(Qt::FramelessWindowHint);
        m_red->setStyleSheet(QStringLiteral("background: #FF0000"));
        m_red->setAutoFillBackground(true);
        QPalette palette = m_red->palette();
        palette.setColor(QPalette::Window, Qt::red);
        m_red->setPalette(palette);
    }
    // One pixel narrower than the monitor: openbox lifts a focused
    // undecorated window that covers the whole monitor into its full-screen
    // layer, above every window that stays on top.
    m_red->setGeometry(QGuiApplication::primaryScreen()->geometry().adjusted(0, 0, -1, 0));
    m_red->show();
    settle();
    return m_red.get();
}

void TakeWindowsX11Test::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(recording::trackOwnWindows());
    QVERIFY2(startCompositor(), "xcompmgr did not claim the screen");
}

void TakeWindowsX11Test::floatingWindowsStayAboveWithoutTakingFocus()
{
    // A window of the user's has the focus.
    QWidget user;
    user.setWindowTitle(QStringLiteral("user window"));
    user.setGeometry(100, 100, 400, 300);
    user.show();
    user.activateWindow();
    QTRY_VERIFY(user.isActiveWindow());
    settle();
    const QByteArray focus = focusedWindow();
    QVERIFY(!focus.isEmpty());

    RecordingStrip strip;
    IPhonePipBubble bubble;
    CountdownOverlay countdown;
    strip.startTake(false);
    bubble.showOverDesktop();
    countdown.start(10); // long enough for a slow grab
    settle(600);
    for (QWidget *w : {(QWidget *)&strip, (QWidget *)&bubble, (QWidget *)&countdown}) {
        // The window manager sets the state in its own time.
        QTRY_VERIFY2_WITH_TIMEOUT(wmState(w).contains("_NET_WM_STATE_ABOVE"), wmState(w).constData(), 10000);
        QVERIFY(recording::ownWindowSet().containsClient(quint64(w->winId())));
        QVERIFY(recording::isOwnWindow(quint64(w->winId())));
    }
    QCOMPARE(focusedWindow(), focus);
    // The strip is on top of the screen, centred.
    const QRect area = strip.screen()->availableGeometry();
    QCOMPARE(strip.y(), area.top() + 16);
    countdown.cancel();
    strip.endTake();
    bubble.hideBubble();
}

void TakeWindowsX11Test::countdownLetsClicksThrough()
{
    QPushButton button(QStringLiteral("beneath"));
    button.setGeometry(200, 200, 300, 120);
    button.show();
    settle();
    QSignalSpy clicked(&button, &QPushButton::clicked);
    // The button takes a click of its own first.
    pointerTo(button.mapToGlobal(button.rect().center()));
    x(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("1")});
    QTRY_COMPARE(clicked.count(), 1);
    CountdownOverlay countdown;
    countdown.start(10); // long enough for a slow grab
    settle(500);
    QVERIFY(countdown.isVisible());
    // The window manager may frame the countdown late on a busy machine (the
    // frame is shaped once it is there): click until one reaches the button.
    QDeadlineTimer deadline(6000);
    while (clicked.count() < 2 && !deadline.hasExpired()) {
        x(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("1")});
        for (int i = 0; i < 10 && clicked.count() < 2; ++i)
            QTest::qWait(50);
    }
    QCOMPARE(clicked.count(), 2);
    QVERIFY(countdown.isVisible());
    countdown.cancel();
}

void TakeWindowsX11Test::countdownDimOverRedWithCompositor()
{
    QVERIFY(startCompositor());
    redBackdrop();
    CountdownOverlay countdown;
    pointerTo(QGuiApplication::primaryScreen()->geometry().topLeft() + QPoint(50, 50));
    countdown.start(30); // long enough for slow grabs
    settle(700);
    // Away from the disc: red under black at alpha 115 is about 55 % red,
    // once the compositor has drawn the countdown (late on a loaded machine).
    const QPoint probe = countdown.geometry().topLeft() + QPoint(400, 300);
    const auto dimmedRed = [](const QColor &c) {
        return c.red() >= 130 && c.red() <= 160 && c.green() < 25 && c.blue() < 25;
    };
    QImage screen;
    for (QDeadlineTimer by(20000);;) {
        screen = grabScreen(m_dir);
        if ((!screen.isNull() && dimmedRed(screen.pixelColor(probe))) || by.hasExpired())
            break;
        QTest::qWait(200);
    }
    QVERIFY(!screen.isNull());
    const QColor c = screen.pixelColor(probe);
    QVERIFY2(dimmedRed(c), qPrintable(c.name()));
    countdown.cancel();
    m_red->hide();
}

void TakeWindowsX11Test::nothingBlackWithoutCompositor()
{
    stopCompositor();
    setCompositorPresentForTests(-1);
    QTRY_VERIFY(!compositorPresent());
    redBackdrop();
    const QRect red = m_red->geometry();
    const auto noBlack = [&](const char *what) {
        const QImage screen = grabScreen(m_dir, QLatin1String(what));
        QVERIFY(!screen.isNull());
        // Corners and edges of the red window, away from any shape a window
        // may draw: never black.
        const QList<QPoint> probes {red.topLeft() + QPoint(5, 5), red.topRight() + QPoint(-5, 5),
                                    red.bottomLeft() + QPoint(5, -5), red.bottomRight() + QPoint(-5, -5),
                                    QPoint(red.center().x(), red.top() + 5)};
        for (const QPoint &p : probes) {
            const QColor c = screen.pixelColor(p);
            QVERIFY2(c.red() > 100, qPrintable(QStringLiteral("%1 at %2,%3: %4").arg(QLatin1String(what)).arg(p.x()).arg(p.y()).arg(c.name())));
        }
    };
    pointerTo(red.center());

    CountdownOverlay countdown;
    countdown.start(10); // long enough for a slow grab
    settle(700);
    noBlack("countdown");
    countdown.cancel();

    RecordingStrip strip;
    strip.startTake(false);
    IPhonePipBubble bubble;
    bubble.showOverDesktop();
    settle(500);
    noBlack("strip and bubble");
    strip.endTake();
    bubble.hideBubble();

    RegionSelectOverlay region;
    region.begin();
    QTRY_VERIFY(region.showsDesktopStill());
    settle(500);
    noBlack("region selector");
    region.reset();

    DesktopAnnotationOverlay pen;
    pen.setActive(true);
    QTRY_VERIFY(pen.showsDesktopStill());
    settle(500);
    noBlack("pen overlay");
    pen.setActive(false);
    m_red->hide();
    QVERIFY(startCompositor());
}

void TakeWindowsX11Test::windowSelectorOverThreeTerminals()
{
    QStringList ids;
    for (int i = 1; i <= 3; ++i) {
        const QString title = QStringLiteral("velmarinth-picker-term-%1").arg(i);
        auto term = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), g_session->display());
        term->setProcessEnvironment(env);
        term->start(QStringLiteral("xterm"),
                    {QStringLiteral("-title"), title, QStringLiteral("-geometry"),
                     QStringLiteral("60x15+%1+%2").arg(100 + i * 250).arg(100 + i * 120)});
        QVERIFY(term->waitForStarted(5000));
        m_terms.push_back(std::move(term));
        QByteArray out;
        QDeadlineTimer deadline(15000);
        while (!deadline.hasExpired()) {
            if (x(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--name"), title}, &out) == 0
                && !out.trimmed().isEmpty())
                break;
            QTest::qWait(100);
        }
        QVERIFY2(!out.trimmed().isEmpty(), qPrintable(title));
        ids << QString::fromLatin1(out.trimmed().split('\n').first());
    }
    settle();

    // Our own windows must never be offered.
    QWidget own;
    own.setWindowTitle(QStringLiteral("own window"));
    own.setGeometry(50, 600, 300, 200);
    own.show();
    settle();

    WindowSelectOverlay overlay;
    QSignalSpy confirmed(&overlay, &WindowSelectOverlay::windowConfirmed);
    QSignalSpy cancelled(&overlay, &WindowSelectOverlay::windowCancelled);
    overlay.begin();
    settle(700);
    const auto offered = [&overlay] {
        QStringList handles;
        for (const auto &record : overlay.windows())
            handles << QString::number(record.handle);
        handles.sort();
        return handles;
    };
    QStringList expected = ids;
    expected.sort();
    QTRY_COMPARE_WITH_TIMEOUT(offered(), expected, 10000);

    // Click the card of the second terminal.
    int index = -1;
    for (int i = 0; i < overlay.windows().size(); ++i)
        if (QString::number(overlay.windows().at(i).handle) == ids.at(1))
            index = i;
    QVERIFY(index >= 0);
    const auto grid = selection::cardGrid(overlay.width(), overlay.height(), overlay.windows().size());
    const QPoint card = overlay.geometry().topLeft() + grid.cards.at(index).center();
    pointerTo(card);
    settle(200);
    x(QStringLiteral("xdotool"), {QStringLiteral("click"), QStringLiteral("1")});
    QTRY_COMPARE(confirmed.count(), 1);
    QCOMPARE(QString::number(confirmed.at(0).at(0).value<quint64>()), ids.at(1));

    // Escape cancels once.
    overlay.begin();
    settle(500);
    x(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Escape")});
    QTRY_COMPARE(cancelled.count(), 1);
    settle(300);
    QCOMPARE(cancelled.count(), 1);
    QVERIFY(!overlay.isVisible());
    for (auto &term : m_terms) {
        term->kill();
        term->waitForFinished(3000);
    }
    m_terms.clear();
}

void TakeWindowsX11Test::regionOnTheSecondMonitor()
{
    const auto screens = QGuiApplication::screens();
    RegionSelectOverlay overlay;
    QSignalSpy confirmed(&overlay, &RegionSelectOverlay::regionConfirmed);
    overlay.begin();
    settle(700);
    QTRY_COMPARE_WITH_TIMEOUT(overlay.geometry(), desktopGeometry(), 10000);
    // On the second monitor when there is one, else on the right half.
    const QRect target = screens.size() > 1 ? screens.at(1)->geometry() : QRect(1920, 0, 1920, 1080);
    const QPoint from = target.topLeft() + QPoint(100, 200);
    const QPoint to = from + QPoint(299, 149);
    pointerTo(from);
    x(QStringLiteral("xdotool"), {QStringLiteral("mousedown"), QStringLiteral("1")});
    pointerTo(from + QPoint(50, 50));
    pointerTo(to);
    x(QStringLiteral("xdotool"), {QStringLiteral("mouseup"), QStringLiteral("1")});
    QTRY_VERIFY(overlay.startButton()->isVisible());
    x(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("Return")});
    QTRY_COMPARE(confirmed.count(), 1);
    QCOMPARE(confirmed.at(0).at(0).toRect(), QRect(from, to));
    if (screens.size() < 2)
        QWARN("the X server kept one monitor: the region was checked on the right half of one wide screen");
}

void TakeWindowsX11Test::penStrokesAtTheOverlaysOffset()
{
    DesktopAnnotationOverlay pen;
    pen.setActive(true);
    settle(600);
    const QPoint origin = pen.geometry().topLeft();
    const QPoint a = origin + QPoint(300, 300);
    pointerTo(a);
    x(QStringLiteral("xdotool"), {QStringLiteral("mousedown"), QStringLiteral("1")});
    pointerTo(a + QPoint(40, 0));
    pointerTo(a + QPoint(40, 30));
    x(QStringLiteral("xdotool"), {QStringLiteral("mouseup"), QStringLiteral("1")});
    QTRY_COMPARE(pen.strokeCount(), 1);
    const auto strokes = pen.screenStrokes();
    QCOMPARE(strokes.size(), 1);
    QCOMPARE(strokes.first().first(), QPointF(a));
    QCOMPARE(strokes.first().last(), QPointF(a + QPoint(40, 30)));
    pen.setActive(false);
}

int main(int argc, char *argv[])
{
    test::TestEnv::setUp();
    test::DesktopSession session;
    if (!session.start(QSize(3840, 1080))) {
        std::fprintf(stderr, "FAIL: no private desktop: %s\n", qPrintable(session.error()));
        return 1;
    }
    g_session = &session;
    // Two monitors on the one wide screen, before Qt looks at the screens.
    session.x(QStringLiteral("xrandr"), {QStringLiteral("--setmonitor"), QStringLiteral("left"),
                                         QStringLiteral("1920/508x1080/286+0+0"), QStringLiteral("none")});
    session.x(QStringLiteral("xrandr"), {QStringLiteral("--setmonitor"), QStringLiteral("right"),
                                         QStringLiteral("1920/508x1080/286+1920+0"), QStringLiteral("none")});
    qputenv("DISPLAY", session.display().toLatin1());
    qputenv("QT_QPA_PLATFORM", "xcb");
    int rc = 0;
    {
        QApplication app(argc, argv);
        applyApplicationIdentity();
        TakeWindowsX11Test test;
        QTest::setMainSourcePath(__FILE__);
        rc = QTest::qExec(&test, argc, argv);
    }
    g_session = nullptr;
    return rc;
}

#include "tst_take_windows_x11.moc"
