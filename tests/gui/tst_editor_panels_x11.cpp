// The Director drawer and the export sheet on a private desktop (Xvfb,
// openbox): real clicks and keys through xdotool, judged by the signal lines
// the gallery prints (editor_panels_gallery).

#include "tests/gui/DesktopSession.h"
#include "tests/gui/GalleryProcess.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QStandardPaths>

using namespace velmarinth::test;

namespace {

// Gives the base class one mode, "drawer" or "sheet", as the program's single argument, and turns
// widget names into points to click. A test starts its own Gallery, sends it text commands and
// reads back the replies and the printed signal lines.
class Gallery : public GalleryProcess {
public:
    Gallery()
        : GalleryProcess(QStringLiteral("tests/gui/editor_panels_gallery"),
                         {isReplyWithoutParenthesis, {}, QStringLiteral("origin")})
    {
    }
    bool start(const QString &display, const QString &mode) { return GalleryProcess::start(display, {mode}); }
    QPoint where(const QString &name) { return point(QStringLiteral("where ") + name); }
};

} // namespace

// Both tests share one desktop, but each starts a fresh gallery, so nothing done to the widgets
// carries over.
class EditorPanelsX11Test : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Looking for the tools first makes a failure name the absent program instead of surfacing
        // later as a failed click.
        for (const char *tool : {"Xvfb", "openbox", "xdotool"})
            QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
        QVERIFY2(m_desktop.start(QSize(1400, 900)), qPrintable(m_desktop.error()));
    }
    void cleanupTestCase() { m_desktop.stop(); }

    void drawer()
    {
        Gallery g;
        QVERIFY2(g.start(m_desktop.display(), QStringLiteral("drawer")), g.errors().constData());
        // Applied, "Nothing changed", "Undone": the failure bubble, no outcome row.
        QCOMPARE(g.command(QStringLiteral("state")), QStringLiteral("state failure=1 outcome=0"));
        QCOMPARE(g.command(QStringLiteral("applied")), QStringLiteral("ok"));
        QCOMPARE(g.command(QStringLiteral("state")), QStringLiteral("state failure=0 outcome=1"));
        for (const char *name : {"Keep the last AI edit", "Undo the last AI edit", "Adjust the last AI edit in the inspector"})
            click(g.where(QLatin1String(name)));
        QCOMPARE(g.signalLines(3),
                 (QStringList{"keepRequested()", "undoRequested()", "adjustRequested()"}));
        // "/" opens the verb menu; the first entry fills the box.
        click(g.where(QStringLiteral("Director command — describe the change you want")));
        QVERIFY(xdotool({"type", "--delay", "50", "/"}));
        // Nothing is polled here, so the menu gets a fixed time to open; the Down key below is
        // meant for it and not for the text box.
        QTest::qWait(800);
        key(QStringLiteral("Down"));
        key(QStringLiteral("Return"));
        QTRY_COMPARE_WITH_TIMEOUT(g.command(QStringLiteral("input")), QStringLiteral("input zoom in on"), 10000);
        // The typed text ends in two spaces and the submitted command has none: the end is trimmed
        // before the line is printed.
        QVERIFY(xdotool({"type", "--delay", "30", "the toolbar  "}));
        key(QStringLiteral("Return"));
        QCOMPARE(g.signalLines(1), QStringList{"commandSubmitted(zoom in on the toolbar)"});
    }

    void exportSheet()
    {
        Gallery g;
        QVERIFY2(g.start(m_desktop.display(), QStringLiteral("sheet")), g.errors().constData());
        QCOMPARE(g.command(QStringLiteral("open")), QStringLiteral("ok"));
        // Only the end is compared, which leaves the source and output part of the text open.
        QVERIFY(g.command(QStringLiteral("estimate")).endsWith(QStringLiteral("~1:00 · 50.0 MB")));
        click(g.where(QStringLiteral("Vertical")));
        click(g.where(QStringLiteral("4K")));
        click(g.where(QStringLiteral("Export video")));
        QCOMPARE(g.signalLines(1), QStringList{"exportVideoRequested(2160x3840)"});
        // Esc, then a click on where the scrim was: one closed.
        key(QStringLiteral("Escape"));
        // The reply is the word "origin", then x and y. The point 10 px in from that corner lies
        // outside the card.
        const QStringList o = g.command(QStringLiteral("origin")).split(QLatin1Char(' '));
        click(QPoint(o.value(1).toInt() + 10, o.value(2).toInt() + 10));
        // Leaves time for a second closed() to be printed before the lines are read.
        QTest::qWait(500);
        QCOMPARE(g.signalLines(1), QStringList{"closed()"});
    }

private:
    bool xdotool(const QStringList &args) { return m_desktop.x(QStringLiteral("xdotool"), args) == 0; }
    void key(const QString &k) { QVERIFY(xdotool({QStringLiteral("key"), k})); }
    // QVERIFY returns from this helper only: a failed click marks the test as failed, yet its
    // caller runs on.
    void click(QPoint p)
    {
        QVERIFY(p.x() >= 0);
        QVERIFY(xdotool({"mousemove", QString::number(p.x()), QString::number(p.y())}));
        QVERIFY(xdotool({"click", "1"}));
        // Lets the gallery handle the click before the next step.
        QTest::qWait(150);
    }
    DesktopSession m_desktop;
};

VELMARINTH_TEST_MAIN(EditorPanelsX11Test)
#include "tst_editor_panels_x11.moc"
