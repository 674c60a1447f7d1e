// Not a test: the Director drawer or the export sheet in a 1280 x 800
// window, for real input on a private desktop (tst_editor_panels_x11).
// Argument "drawer" or "sheet". Every signal is printed as one line
// ("keepRequested", "exportVideoRequested(2160x3840)"); commands on standard
// input get one reply line without parentheses:
//   where <accessible name>   -> "at X Y" (global centre of that widget)
//   applied                   -> the drawer's history ends in an applied edit
//   state                     -> "state failure=F outcome=O" (drawer)
//   input                     -> "input <text>" (drawer)
//   open                      -> the sheet opens on the Video tab
//   estimate                  -> "estimate <text>" (sheet)
// The first line is "ready".

#include "tests/gui/GalleryStdio.h"
#include "stage/DirectorDrawer.h"
#include "stage/ExportSheet.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>


using namespace velmarinth;
using velmarinth::test::say;
using velmarinth::test::byAccessible;

// Puts either the export sheet or the Director drawer in a window and lets another process drive
// it through standard input and output. Only the exact argument "sheet" picks the sheet; anything
// else, or no argument, gives the drawer. The pointer of the panel that was not built stays null,
// and the command chain tests it, so a drawer command sent in sheet mode is answered as unknown.
// Panel signals print as they fire, between the replies to commands.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const bool sheetMode = argc > 1 && QByteArray(argv[1]) == "sheet";
    QWidget window;
    window.setWindowTitle(QStringLiteral("Editor panels"));
    window.resize(1280, 800);
    window.setStyleSheet(QStringLiteral("background: #15161B;"));

    stage::DirectorDrawer *drawer = nullptr;
    stage::ExportSheet *sheet = nullptr;
    if (sheetMode) {
        sheet = new stage::ExportSheet(&window);
        stage::ExportRequest r;
        r.sourceSize = QSize(1920, 1080);
        r.durationSec = 60;
        r.sourceBytes = 52428800;
        r.snapshotCount = 2;
        sheet->setState(r);
        QObject::connect(sheet, &stage::ExportSheet::exportVideoRequested,
                         [](int w, int h) { say(QStringLiteral("exportVideoRequested(%1x%2)").arg(w).arg(h)); });
        QObject::connect(sheet, &stage::ExportSheet::closed, [] { say(QStringLiteral("closed()")); });
    } else {
        drawer = new stage::DirectorDrawer(&window);
        // The left edge is 1280 - 380 = 900, so the drawer fills the right side of the window at
        // full height.
        drawer->setGeometry(1280 - 380, 0, 380, 800);
        drawer->setOutcomeActionsVisible(true);
        drawer->setHistory({{QStringLiteral("zoom in on the toolbar"), QStringLiteral("Zoom 2× at 0:12")},
                            {QStringLiteral("make it pop"), QStringLiteral("Nothing changed")},
                            {QStringLiteral("undo that"), QStringLiteral("Undone")}});
        QObject::connect(drawer, &stage::DirectorDrawer::keepRequested, [] { say(QStringLiteral("keepRequested()")); });
        QObject::connect(drawer, &stage::DirectorDrawer::undoRequested, [] { say(QStringLiteral("undoRequested()")); });
        QObject::connect(drawer, &stage::DirectorDrawer::adjustRequested,
                         [] { say(QStringLiteral("adjustRequested()")); });
        QObject::connect(drawer, &stage::DirectorDrawer::commandSubmitted,
                         [](const QString &text) { say(QStringLiteral("commandSubmitted(%1)").arg(text)); });
    }
    window.show();
    // The timer can only fire once app.exec() runs, so a driver that waits for "ready" finds the
    // window shown and input being handled.
    QTimer::singleShot(300, &window, [] { say(QStringLiteral("ready")); });

    // The handler captures locals of main by reference. It is declared after them, so it is
    // destroyed first.
    test::GalleryInput input([&](const QString &line) {
        const QString cmd = line.section(QLatin1Char(' '), 0, 0);
        // Takes everything after the first space, so names with spaces survive: "where Export
        // video" gives "where" and "Export video".
        const QString rest = line.section(QLatin1Char(' '), 1);
        if (cmd == QLatin1String("where")) {
            QWidget *w = byAccessible(&window, rest);
            // An unknown name still gets a reply, "at -1 -1", so the driver is not left waiting.
            const QPoint g = w ? w->mapToGlobal(w->rect().center()) : QPoint(-1, -1);
            say(QStringLiteral("at %1 %2").arg(g.x()).arg(g.y()));
        } else if (cmd == QLatin1String("origin")) {
            // Top left of the window's contents, without the frame, in the same reply form as
            // "where".
            const QPoint g = window.mapToGlobal(QPoint(0, 0));
            say(QStringLiteral("at %1 %2").arg(g.x()).arg(g.y()));
        } else if (cmd == QLatin1String("applied") && drawer) {
            // The starting history ends in "Undone"; this one ends in an edit that took effect.
            drawer->setHistory({{QStringLiteral("blur the email"), QStringLiteral("Blur whole frame")}});
            say(QStringLiteral("ok"));
        } else if (cmd == QLatin1String("state") && drawer) {
            // Widgets released with deleteLater() stay among the drawer's children until that
            // event is handled. Flushing it first keeps the searches below from counting
            // leftovers.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            bool failure = false;
            // One matching reply anywhere in the history is enough, not just the latest.
            for (QLabel *l : drawer->findChildren<QLabel *>(QStringLiteral("bubbleReply")))
                failure = failure || l->text().contains(QStringLiteral("No tokens charged."));
            // Tests that the widget exists, not that it is visible.
            const bool outcome = drawer->findChild<QWidget *>(QStringLiteral("directorOutcome")) != nullptr;
            say(QStringLiteral("state failure=%1 outcome=%2").arg(failure).arg(outcome));
        } else if (cmd == QLatin1String("input") && drawer) {
            say(QStringLiteral("input ") + drawer->findChild<QPlainTextEdit *>()->toPlainText());
        } else if (cmd == QLatin1String("focusinput") && drawer) {
            // Keyboard input reaches a focused child only while its window is active, so
            // activation goes with the focus request.
            window.activateWindow();
            drawer->focusInput();
            say(QStringLiteral("ok"));
        } else if (cmd == QLatin1String("open") && sheet) {
            window.activateWindow();
            sheet->open(stage::ExportSheet::VideoTab);
            say(QStringLiteral("ok"));
        } else if (cmd == QLatin1String("estimate") && sheet) {
            say(QStringLiteral("estimate ")
                + sheet->findChild<QLabel *>(QStringLiteral("exportVideoEstimate"))->text());
        } else if (!cmd.isEmpty()) {
            // Blank lines get no reply at all.
            say(QStringLiteral("unknown ") + cmd);
        }
    });
    return app.exec();
}
