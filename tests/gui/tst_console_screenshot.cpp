// The console as a user sees it: the gallery program draws each driven state
// on a private Xvfb server, ffmpeg's x11grab captures the screen, and a few
// pixels of the capture are checked (PIN card and digits, toolbar body and
// record pill, control panel body and webcam-on button, placement above the
// bottom edge).

#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"
#include "tests/support/XvfbServer.h"

#include <QDeadlineTimer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

class ConsoleScreenshotTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void idleScreen();
    void liveViewBeforeTheFirstFrame();
    void pinCard();
    void toolbarWhileRecording();
    void controlPanelWhileRecording();

private:
    // Runs the gallery in a mode, captures the screen; returns the report.
    QJsonObject capture(const QString &mode, QImage *shot);
    static QRect rectOf(const QJsonObject &report, const char *key);

    // Its output goes nowhere and it never resets between galleries: an
    // unread stderr pipe fills with keymap warnings and stalls the server.
    velmarinth::test::XvfbServer m_xvfb;
    QString m_display;
    QTemporaryDir m_dir;
};

void ConsoleScreenshotTest::initTestCase()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    const QString ffmpeg = QStandardPaths::findExecutable(QStringLiteral("ffmpeg"));
    if (xvfb.isEmpty() || ffmpeg.isEmpty())
        QSKIP("Xvfb and ffmpeg are needed to look at the window");
    QVERIFY(m_dir.isValid());
    QVERIFY2(m_xvfb.start(QSize(1920, 1080)), qPrintable(m_xvfb.error()));
    m_display = m_xvfb.display();
}

void ConsoleScreenshotTest::cleanupTestCase()
{
    m_xvfb.stop();
}

QRect ConsoleScreenshotTest::rectOf(const QJsonObject &report, const char *key)
{
    const QJsonArray a = report.value(QLatin1String(key)).toArray();
    return {a.at(0).toInt(), a.at(1).toInt(), a.at(2).toInt(), a.at(3).toInt()};
}

QJsonObject ConsoleScreenshotTest::capture(const QString &mode, QImage *shot)
{
    QProcess gallery;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    gallery.setProcessEnvironment(env);
    gallery.setProgram(velmarinth::test::TestEnv::binaryDir() + QStringLiteral("/tests/gui/console_gallery"));
    // Generous times: under the sanitizers on a loaded machine the gallery
    // can take many seconds to show its window; it is ended after the capture.
    gallery.setArguments({mode, QStringLiteral("90000")});
    gallery.start();
    if (!gallery.waitForStarted(5000))
        return {};
    QByteArray line;
    // Its report comes once the window is up and painted: minutes, not
    // seconds, on a starved machine under the sanitizers.
    QDeadlineTimer reportBy(240000);
    while (!line.contains('\n') && !reportBy.hasExpired() && gallery.state() != QProcess::NotRunning) {
        gallery.waitForReadyRead(1000);
        line += gallery.readAllStandardOutput();
    }
    const QJsonObject report = QJsonDocument::fromJson(line.trimmed()).object();
    if (report.isEmpty())
        qWarning() << "console_gallery gave no report:" << line << gallery.readAllStandardError().right(4000);

    const QString png = m_dir.filePath(mode + QStringLiteral(".png"));
    QByteArray grabOutput;
    const int grab = velmarinth::test::runProcess(
        QStringLiteral("ffmpeg"), {QStringLiteral("-loglevel"), QStringLiteral("error"), QStringLiteral("-y"),
                                   QStringLiteral("-f"), QStringLiteral("x11grab"), QStringLiteral("-draw_mouse"), QStringLiteral("0"),
                                   QStringLiteral("-video_size"),
                                   QStringLiteral("1920x1080"), QStringLiteral("-i"), m_display, QStringLiteral("-frames:v"),
                                   QStringLiteral("1"), png},
        &grabOutput, 30000);
    gallery.kill();
    gallery.waitForFinished(3000);
    if (grab != 0)
        qWarning() << "ffmpeg:" << grabOutput;
    shot->load(png);
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        shot->save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/screen_") + mode + QStringLiteral(".png"));
    return report;
}

void ConsoleScreenshotTest::idleScreen()
{
    QImage shot;
    const QJsonObject report = capture(QStringLiteral("idle"), &shot);
    QVERIFY2(!shot.isNull() && !report.isEmpty(), "no capture");
    // Idle, the console home takes the page from its top; the live view
    // waits hidden for the mirror.
    QVERIFY(report.value(QStringLiteral("consoleVisible")).toBool());
    QVERIFY(!report.value(QStringLiteral("liveViewVisible")).toBool());
    const QRect console = rectOf(report, "console");
    const QRect content = rectOf(report, "content");
    QCOMPARE(console.topLeft(), content.topLeft());
    QCOMPARE(console.width(), content.width());
    QVERIFY(console.height() > content.height() / 2);
    // Painted by the console, not left black.
    int lit = 0;
    for (int y = console.top(); y < console.bottom(); y += 4)
        for (int x = console.left(); x < console.right(); x += 4)
            lit += shot.pixelColor(x, y) != QColor(Qt::black);
    QVERIFY2(lit > (console.width() / 4) * (console.height() / 4) / 2, qPrintable(QString::number(lit)));
}

void ConsoleScreenshotTest::liveViewBeforeTheFirstFrame()
{
    QImage shot;
    const QJsonObject report = capture(QStringLiteral("live"), &shot);
    QVERIFY2(!shot.isNull() && !report.isEmpty(), "no capture");
    // Live before a frame came: the live view's idle screen fills the page.
    QVERIFY(report.value(QStringLiteral("liveViewVisible")).toBool());
    QVERIFY(!report.value(QStringLiteral("consoleVisible")).toBool());
    const QRect live = rectOf(report, "liveView");
    QCOMPARE(live, rectOf(report, "content"));
    const QPoint c = live.topLeft() + QPoint(live.width() / 2, live.height() / 2);
    // The violet badge in the middle (its gradient's midpoint).
    const QColor badge = shot.pixelColor(c);
    QVERIFY2(qAbs(badge.red() - 0x73) <= 8 && qAbs(badge.green() - 0x6B) <= 8 && badge.blue() > 240,
             qPrintable(badge.name()));
    QCOMPARE(shot.pixelColor(c + QPoint(0, -40)), QColor(Qt::black));
    // The headline under it, light grey (232, 232, 234), and the name at the
    // top in (68, 68, 68).
    int headline = 0;
    for (int y = c.y() + 52; y < c.y() + 80; ++y)
        for (int x = live.left(); x <= live.right(); ++x) {
            const QColor p = shot.pixelColor(x, y);
            headline += qAbs(p.red() - 232) < 12 && qAbs(p.blue() - 234) < 12;
        }
    QVERIFY2(headline > 150, qPrintable(QString::number(headline)));
    int name = 0;
    for (int y = live.top() + 20; y < live.top() + 44; ++y)
        for (int x = live.left(); x <= live.right(); ++x) {
            const QColor p = shot.pixelColor(x, y);
            name += qAbs(p.red() - 68) < 6 && p.red() == p.blue();
        }
    QVERIFY2(name > 30, qPrintable(QString::number(name)));
}

void ConsoleScreenshotTest::pinCard()
{
    QImage shot;
    const QJsonObject report = capture(QStringLiteral("pin"), &shot);
    QVERIFY2(!shot.isNull() && !report.isEmpty(), "no capture");
    QCOMPARE(rectOf(report, "window").size(), QSize(1440, 860));
    const QRect card = rectOf(report, "pinCard");
    // A 1440 x 860 console gives the full 400 x 240 card, centred on the
    // page it covers (the sidebar, when shown, sits beside that page).
    QCOMPARE(card.size(), QSize(400, 240));
    const QRect page = rectOf(report, "mainPage");
    QCOMPARE(card.center(), page.center());

    const QColor inside = shot.pixelColor(card.left() + 12, card.top() + 30);
    QVERIFY2(qAbs(inside.red() - 28) <= 4 && qAbs(inside.red() - inside.blue()) <= 2, qPrintable(inside.name()));
    int violet = 0;
    for (int y = card.top() + 60; y < card.top() + 160; ++y)
        for (int x = card.left(); x <= card.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            violet += c.blue() > 200 && c.red() < 140;
        }
    QVERIFY2(violet > 400, qPrintable(QString::number(violet)));
}

void ConsoleScreenshotTest::toolbarWhileRecording()
{
    QImage shot;
    const QJsonObject report = capture(QStringLiteral("toolbar"), &shot);
    QVERIFY2(!shot.isNull() && !report.isEmpty(), "no capture");
    QVERIFY(report.value(QStringLiteral("toolbarVisible")).toBool());
    const QRect bar = rectOf(report, "toolbar");
    const QRect content = rectOf(report, "content");
    QCOMPARE(content.bottom() - bar.bottom(), 16);
    QVERIFY(qAbs(bar.center().x() - content.center().x()) <= 1);

    // Body (34, 34, 40) nearly opaque over black, corners left black.
    const QColor body = shot.pixelColor(bar.left() + 4, bar.center().y());
    QVERIFY2(qAbs(body.red() - 32) <= 3 && qAbs(body.blue() - 38) <= 3, qPrintable(body.name()));
    QCOMPARE(shot.pixelColor(bar.topLeft()), QColor(0, 0, 0));
    // The recording pill's red text somewhere in the button row.
    int red = 0;
    for (int y = bar.top() + 8; y < bar.top() + 44; ++y)
        for (int x = bar.left(); x <= bar.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            red += c.red() > 180 && c.green() < 110;
        }
    QVERIFY2(red > 20, qPrintable(QString::number(red)));
}

void ConsoleScreenshotTest::controlPanelWhileRecording()
{
    QImage shot;
    const QJsonObject report = capture(QStringLiteral("panel"), &shot);
    QVERIFY2(!shot.isNull() && !report.isEmpty(), "no capture");
    QVERIFY(report.value(QStringLiteral("panelVisible")).toBool());
    QVERIFY(!report.value(QStringLiteral("toolbarVisible")).toBool());
    const QRect panel = rectOf(report, "panel");
    const QRect content = rectOf(report, "content");
    QCOMPARE(content.bottom() - panel.bottom(), 16);
    QCOMPARE(panel.height(), 64);

    // Body (30, 30, 30) at 85 % over whatever the page shows under it (the
    // console, while a desktop take runs).
    const QColor body = shot.pixelColor(panel.left() + 6, panel.center().y());
    const QColor under = shot.pixelColor(panel.left() + 6, panel.top() - 8);
    const auto over = [](int below) { return qRound(30 * 217 / 255.0 + below * 38 / 255.0); };
    QVERIFY2(qAbs(body.red() - over(under.red())) <= 3 && qAbs(body.green() - over(under.green())) <= 3
                 && qAbs(body.blue() - over(under.blue())) <= 3,
             qPrintable(body.name() + QStringLiteral(" over ") + under.name()));
    // The webcam button is on: a violet (#6C63FF) disc in the left card.
    int violet = 0;
    for (int y = panel.top(); y <= panel.bottom(); ++y)
        for (int x = panel.left(); x < panel.left() + 120; ++x) {
            const QColor c = shot.pixelColor(x, y);
            violet += qAbs(c.red() - 0x6C) < 12 && qAbs(c.green() - 0x63) < 12 && c.blue() > 230;
        }
    QVERIFY2(violet > 300, qPrintable(QString::number(violet)));
}

VELMARINTH_TEST_MAIN(ConsoleScreenshotTest)
#include "tst_console_screenshot.moc"
