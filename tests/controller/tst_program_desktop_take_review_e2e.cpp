// A desktop take in the real program, from the console's record bar to the
// editor: a private Xvfb desktop with openbox whose background is one plain
// colour, the program signed in through the fake web service and two older
// sessions in its sessions folder. Record is clicked on the console, the
// window steps aside while the desktop is recorded, and the recording
// controls' stop ends the take. The window comes back in the editor with
// that take open: the program's log names the take's folder for the review
// and the viewer's load of its recording, xdotool reads the window's title
// and the screen shows the editor page with the take's first frame (the
// desktop's background) in its preview at 0:00; ffmpeg reads the recording
// as the desktop's background. Independent readers only: x11grab screenshots,
// xdotool, ffprobe, ffmpeg and the program's log.

#include "foundation/AppPaths.h"
#include "tests/controller/ProgramRig.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <functional>

using namespace velmarinth;

namespace {

const QSize kScreen(1920, 1080);
// The program's window, placed by the test; the rest of the screen is the
// desktop's background.
const QRect kWindow(0, 0, 1600, 1000);
const QColor kRecordRed(0xF0, 0x41, 0x4B);
// The theme's accent (the editor's Export button).
const QColor kAccent(0x7C, 0x6C, 0xF5);
// The desktop's background: a green far from every colour of the program's
// dark theme, so the recording's picture is told apart in the editor.
const QColor kBackground(0x20, 0xB0, 0x50);
// Every wait on the program: CI's machine is slow and loaded.
constexpr int kWaitMs = 90000;

using test::largestBlob;

} // namespace

class ProgramDesktopTakeReviewEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void desktopTakeLandsInTheEditor();

private:
    QImage screenshot(const QString &name) { return m_screen.screenshot(name); }
    // Screenshots retaken for up to kWaitMs until `shows` accepts one.
    QImage screenshotUntil(const QString &name, const std::function<bool(const QImage &)> &shows);
    int x(const QStringList &args, QByteArray *output = nullptr) { return m_screen.xdotool(args, output); }
    QString windowTitle();

    QString m_window;

    test::ProgramRig m_rig;
    test::DesktopSession m_desktop;
    QTemporaryDir m_dir;
    test::ScreenReader m_screen {m_desktop, kScreen, m_dir.path(), QStringLiteral("desktop_review_e2e_")};
    QString m_sessions;
};

void ProgramDesktopTakeReviewEndToEndTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    for (const char *tool : {"Xvfb", "openbox", "xdotool", "xsetroot", "ffmpeg", "ffprobe"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_rig.prepare(&error), qPrintable(error));
    QVERIFY2(m_desktop.start(kScreen), qPrintable(m_desktop.error()));
    QCOMPARE(m_desktop.x(QStringLiteral("xsetroot"), {QStringLiteral("-solid"), kBackground.name()}), 0);
    // The program shares this process's private settings: no Focus Mode
    // offer comes up in the middle of the take.
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    QSettings().sync();

    // Two older sessions (no recording): the take's own folder is newer.
    m_sessions = m_dir.filePath(QStringLiteral("sessions"));
    for (const char *name : {"20250101_090000", "20250102_090000"}) {
        const QString dir = m_sessions + QLatin1Char('/') + QLatin1String(name);
        QVERIFY(QDir().mkpath(dir));
        QFile file(dir + QStringLiteral("/session.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(QJsonObject {{"session_id", QLatin1String(name)}, {"duration", 30}}).toJson());
    }
}

void ProgramDesktopTakeReviewEndToEndTest::cleanupTestCase()
{
    m_rig.kill();
    m_desktop.stop();
}

QString ProgramDesktopTakeReviewEndToEndTest::windowTitle()
{
    QByteArray name;
    x({"getwindowname", m_window}, &name);
    return QString::fromUtf8(name).trimmed();
}

QImage ProgramDesktopTakeReviewEndToEndTest::screenshotUntil(const QString &name,
                                                             const std::function<bool(const QImage &)> &shows)
{
    QImage shot;
    QDeadlineTimer by(kWaitMs);
    do {
        shot = screenshot(name);
        if (shows(shot))
            break;
        QTest::qWait(300);
    } while (!by.hasExpired());
    return shot;
}

void ProgramDesktopTakeReviewEndToEndTest::desktopTakeLandsInTheEditor()
{
    QVERIFY(m_rig.start(m_desktop.display(), m_sessions, false, m_dir.filePath(QStringLiteral("program.stderr"))));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Connection status: Waiting for AirPlay connection..."), kWaitMs));
    const QString window = m_screen.waitForWindow(QStringLiteral("^Velmarinth$"), kWaitMs, 200);
    QVERIFY(!window.isEmpty());
    m_window = window;
    QCOMPARE(x({"windowsize", "--sync", window, QString::number(kWindow.width()), QString::number(kWindow.height())}),
             0);
    QCOMPARE(x({"windowmove", "--sync", window, "0", "0"}), 0);

    // The console covers its part of the screen: none of the background
    // there, and its record bar in the record red.
    const auto recordShown = [](const QImage &shot) {
        return !largestBlob(shot, kRecordRed, 6, kWindow, 1500).isEmpty()
            && test::countNear(shot, kBackground, kWindow, 30) < 2000;
    };
    // Ctrl+1 chooses the full-screen take.
    QVERIFY(m_screen.key(window, QStringLiteral("ctrl+1"), true));
    QImage shot = screenshotUntil(QStringLiteral("console"), recordShown);
    QVERIFY2(recordShown(shot), "no console with its record bar over the window's area");
    // A click the console has not yet taken (a loaded desktop maps and
    // places it late) is given again, but only while its record bar is still
    // on the screen and the program has not logged the request.
    const QString requested = QStringLiteral("Console record requested (mode: full");
    QDeadlineTimer requestBy(kWaitMs);
    do {
        const QRect record = largestBlob(shot, kRecordRed, 6, kWindow, 1500);
        QVERIFY(m_screen.click(record.center()));
        if (m_rig.waitForLog(requested, 10000))
            break;
        shot = screenshot(QStringLiteral("console_again"));
    } while (recordShown(shot) && !m_rig.log().contains(requested.toUtf8()) && !requestBy.hasExpired());
    QVERIFY(m_rig.waitForLog(requested, kWaitMs));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Desktop recording started"), kWaitMs));

    // The window steps aside and the recording controls show at the top of
    // the screen, over the recorded background.
    QDeadlineTimer hiddenBy(kWaitMs);
    while (!m_screen.findWindow(QStringLiteral("^Velmarinth$")).isEmpty() && !hiddenBy.hasExpired())
        QTest::qWait(300);
    QVERIFY(m_screen.findWindow(QStringLiteral("^Velmarinth$")).isEmpty());
    const QRect top(0, 0, kScreen.width(), 200);
    const auto controlsShown = [&top](const QImage &s) {
        return !largestBlob(s, kRecordRed, 6, top, 300).isEmpty()
            && test::countNear(s, kBackground, kWindow, 30) > kWindow.width() * kWindow.height() / 2;
    };
    shot = screenshotUntil(QStringLiteral("recording"), controlsShown);
    QVERIFY2(controlsShown(shot), "no recording controls over the desktop");
    // A few seconds of take (nothing is judged on their length), then the
    // controls' stop, in the record red.
    QTest::qWait(3000);
    shot = screenshotUntil(QStringLiteral("recording_stop"), controlsShown);
    const QRect stop = largestBlob(shot, kRecordRed, 6, top, 300);
    QVERIFY2(!stop.isEmpty(), "the recording controls went away");
    QVERIFY(m_screen.click(stop.center()));

    // The take's folder, as the take's end reports it: a new folder in the
    // sessions folder with a playable recording.
    QVERIFY2(m_rig.waitForLog(QStringLiteral("Desktop take stopped"), kWaitMs), m_rig.log().right(3000).constData());
    const QRegularExpressionMatch stopped =
        QRegularExpression(QStringLiteral("Desktop take stopped \u00b7 dir= (\\S+)")).match(QString::fromUtf8(m_rig.log()));
    QVERIFY2(stopped.hasMatch(), m_rig.log().right(3000).constData());
    const QString take = stopped.captured(1);
    QVERIFY2(take.startsWith(m_sessions + QLatin1Char('/')), qPrintable(take));
    QVERIFY(!take.endsWith(QLatin1String("20250102_090000")));
    QByteArray probe;
    QCOMPARE(test::runProcess(QStringLiteral("ffprobe"),
                              {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=codec_name", "-of",
                               "csv=p=0", QStringLiteral("file:") + take + QStringLiteral("/recording.mp4")},
                              &probe, 60000),
             0);
    QCOMPARE(probe.trimmed(), QByteArray("h264"));

    // The review of that take: the program says so, the viewer loads its
    // folder, and the window is back, named for the editor.
    QVERIFY2(m_rig.waitForLog(QStringLiteral("Session end: landing directly in review for ") + take, kWaitMs),
             m_rig.log().right(3000).constData());
    QVERIFY(m_rig.waitForLog(QStringLiteral("loadSession dir= \"") + take + QLatin1Char('"'), kWaitMs));
    QDeadlineTimer titleBy(kWaitMs);
    while (windowTitle() != QStringLiteral("Velmarinth \u2014 Editor") && !titleBy.hasExpired())
        QTest::qWait(300);
    QCOMPARE(windowTitle(), QStringLiteral("Velmarinth \u2014 Editor"));

    // The viewer's load mounted the take's own recording.
    const QRegularExpressionMatch loaded =
        QRegularExpression(QStringLiteral("loadSession dir= \"%1\" project= \\w+ compositor= (\\w+) mp4Path= \"([^\"]+)\"")
                               .arg(QRegularExpression::escape(take)))
            .match(QString::fromUtf8(m_rig.log()));
    QVERIFY2(loaded.hasMatch(), m_rig.log().right(3000).constData());
    QCOMPARE(loaded.captured(1), QStringLiteral("true"));
    QCOMPARE(QDir::cleanPath(loaded.captured(2)), QDir::cleanPath(take + QStringLiteral("/recording.mp4")));

    // The screen shows the editor page over the window's area: no record
    // bar, its Export button in the accent, and none of the desktop's
    // background but in the editor's preview (and the timeline's
    // thumbnails of the take beneath it), which at 0:00 shows the
    // take's first frame (a recording of that background: the desktop as it
    // was when the countdown ended, not black): a picture inside the window,
    // smaller than half of it, not the whole area showing through. The
    // window came back after stepping aside, and the window manager may have
    // placed it anew: its area is read with each look.
    QRect area;
    int outside = 0;
    const auto editorShown = [&](const QImage &s) {
        area = m_screen.windowArea(m_window).intersected(QRect(QPoint(0, 0), kScreen));
        if (area.width() < 800 || area.height() < 600)
            return false;
        const QRect preview = largestBlob(s, kBackground, 30, area, 2000);
        const bool previewInside = !preview.isEmpty() && area.adjusted(40, 40, -40, -40).contains(preview)
            && qint64(preview.width()) * preview.height() < qint64(area.width()) * area.height() / 2;
        // The take's own pictures: the preview, and below it the timeline's
        // video track, whose thumbnails are frames of the take (a flat
        // strip). Anything else of the background is the desktop showing
        // through.
        int pictures = 0;
        if (!preview.isEmpty())
            for (const test::Blob &blob : test::blobsWithPixels(s, kBackground, 30, area, 1))
                if (blob.box == preview
                    || (blob.box.top() > preview.bottom() && blob.box.height() * 4 < preview.height()
                        && blob.box.width() > blob.box.height() * 4))
                    pictures += blob.pixels;
        outside = test::countNear(s, kBackground, area, 30) - pictures;
        return previewInside && outside < 2000 && largestBlob(s, kRecordRed, 6, area, 1500).isEmpty()
            && !largestBlob(s, kAccent, 12, area, 800).isEmpty();
    };
    shot = screenshotUntil(QStringLiteral("editor"), editorShown);
    QVERIFY2(editorShown(shot),
             qPrintable(QStringLiteral("the window (at %1,%2 %3x%4) shows no editor page with the take's first frame in "
                                       "its preview (%5 pixels of the background elsewhere); the program's log ends: %6")
                            .arg(area.x()).arg(area.y()).arg(area.width()).arg(area.height()).arg(outside)
                            .arg(QString::fromUtf8(m_rig.log().right(1500)))));

    // And what it opened is the desktop as recorded: a frame from the
    // middle of the take is the background's colour (ffmpeg reads it).
    const QString frame = m_dir.filePath(QStringLiteral("middle.png"));
    QCOMPARE(test::runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-ss", "2", "-i",
                               QStringLiteral("file:") + take + QStringLiteral("/recording.mp4"), "-frames:v", "1",
                               QStringLiteral("file:") + frame},
                              nullptr, 60000),
             0);
    const QImage middle(frame);
    QVERIFY(!middle.isNull());
    const QColor centre = middle.pixelColor(middle.width() / 2, middle.height() / 2);
    QVERIFY2(test::near(centre, kBackground, 30), qPrintable(centre.name()));
}

VELMARINTH_NETNS_TEST_MAIN(ProgramDesktopTakeReviewEndToEndTest)
#include "tst_program_desktop_take_review_e2e.moc"
