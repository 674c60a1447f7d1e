// Not a test: the editor's inspector in a 420 x 760 window, played the way
// the session viewer plays it, for real input on a private desktop
// (tst_stage_inspector_x11). Argument: a session folder holding
// project.json. The project is read with loadProject and handed over; a
// pill's objectSelected is answered with setSelectionContext; on changed()
// the panel's copy is saved with saveProject. The picture chooser answers
// with the path in the second argument (the file dialog is Qt's own).
// Every signal is printed as one line ("changed()", "objectSelected(2,-1)");
// commands on standard input get one reply line without parentheses:
//   where <accessible name>   -> "at X Y" (global centre of that visible widget,
//                                scrolled into view)
//   pill <title>              -> "at X Y" (centre of the stack's pill of that title,
//                                scrolled into view)
//   shot <png path>           -> "ok" once the window's picture is saved
//   scroll <value>            -> "ok" once the stack is scrolled there
//   sticky                    -> "sticky 1 <title>" while the sticky pill shows, else "sticky 0"
//   baseline <folder>         -> "ok" once the project as loaded is saved there
//   select <kind> <index>     -> "ok" once pending typing is applied and the
//                                timeline selection is set (as the viewer does)
//   state <accessible name>   -> "state 1" / "state 0": checked state of that button
//   text <accessible name>    -> "text <content>" of that line edit or text box
//                                (line breaks as spaces), "text none" without one
//   focus                     -> "focus <accessible name or object name>" of the focused widget
//   flush                     -> "ok" once pending typing is applied (as a selection change does)
//   writeuppause <ms>         -> "ok" once the write-up's save pause is that long
//   drawer                    -> "drawer <visible 1/0> <x> <y>" of the Director drawer
//   guide                     -> "ok" once guide mode is on with snapshot "1 of 3" selected
// A directorToggleRequested is answered with setDirectorOpen, as the viewer does.
// The first line is "ready".

#include "tests/gui/GalleryStdio.h"
#include "stage/DirectorDrawer.h"
#include "stage/StageControlPanel.h"

#include "recording/edit/ProjectFile.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWindow>

#include <cstdio>

using namespace velmarinth;
using velmarinth::test::say;
using velmarinth::test::byAccessible;

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fputs("usage: inspector_gallery SESSION_DIR [PICTURE]\n", stderr);
        return 2;
    }
    const QString session = QString::fromLocal8Bit(argv[1]);
    const QString picture = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    recording::SmartProject project;
    QString error;
    if (!recording::loadProject(session, project, &error)) {
        std::fprintf(stderr, "cannot load the project: %s\n", qPrintable(error));
        return 1;
    }

    const recording::SmartProject loaded = project;
    stage::StageControlPanel panel;
    panel.setWindowTitle(QStringLiteral("Inspector"));
    panel.resize(420, 760);
    panel.setSessionFolder(session);
    panel.setImageChooser([picture](QWidget *, const QString &, const QString &) { return picture; });
    panel.setSmartProject(project);
    panel.setTime(3.0);

    QObject::connect(&panel, &stage::StageControlPanel::changed, [&] {
        project = panel.smartProject();
        QString why;
        if (!recording::saveProject(session, project, &why))
            std::fprintf(stderr, "save failed: %s\n", qPrintable(why));
        say(QStringLiteral("changed()"));
    });
    QObject::connect(&panel, &stage::StageControlPanel::objectSelected, [&](int object, int index) {
        say(QStringLiteral("objectSelected(%1,%2)").arg(object).arg(index));
        panel.setSelectionContext(object, index);
    });
    QObject::connect(&panel, &stage::StageControlPanel::momentRequested, [&](int object, const QString &kind) {
        say(QStringLiteral("momentRequested(%1,%2)").arg(object).arg(kind));
    });
    QObject::connect(&panel, &stage::StageControlPanel::resetRequested, [] { say(QStringLiteral("resetRequested()")); });
    QObject::connect(&panel, &stage::StageControlPanel::textContentEdited,
                     [] { say(QStringLiteral("textContentEdited()")); });
    QObject::connect(&panel, &stage::StageControlPanel::directorToggleRequested, [&] {
        say(QStringLiteral("directorToggleRequested()"));
        panel.setDirectorOpen(!panel.isDirectorOpen());
    });
    QObject::connect(&panel, &stage::StageControlPanel::guideWriteUpEdited,
                     [](const QString &text) { say(QStringLiteral("guideWriteUpEdited(%1)").arg(text)); });
    QObject::connect(&panel, &stage::StageControlPanel::directorOpenChanged,
                     [](bool open) { say(QStringLiteral("directorOpenChanged(%1)").arg(open)); });

    test::GalleryInput input([&](const QString &line) {
        const QString cmd = line.section(QLatin1Char(' '), 0, 0);
        const QString rest = line.section(QLatin1Char(' '), 1);
        if (cmd == QLatin1String("where")) {
            QWidget *w = byAccessible(&panel, rest);
            if (w) {
                auto *area = panel.findChild<QScrollArea *>(QStringLiteral("inspectorStack"));
                if (area->widget()->isAncestorOf(w)) {
                    area->ensureWidgetVisible(w, 0, 60);
                    QCoreApplication::processEvents();
                }
            }
            const QPoint g = w ? w->mapToGlobal(w->rect().center()) : QPoint(-1, -1);
            say(QStringLiteral("at %1 %2").arg(g.x()).arg(g.y()));
        } else if (cmd == QLatin1String("pill")) {
            QPoint g(-1, -1);
            auto *host = panel.findChild<QWidget *>(QStringLiteral("inspectorStackHost"));
            auto *area = panel.findChild<QScrollArea *>(QStringLiteral("inspectorStack"));
            for (QPushButton *b : host->findChildren<QPushButton *>(QStringLiteral("objectPillBtn"))) {
                if (b->text() != rest || !b->isVisible())
                    continue;
                // Scrolled into view first, as a user would.
                area->ensureWidgetVisible(b->parentWidget(), 0, 60);
                QCoreApplication::processEvents();
                g = b->parentWidget()->mapToGlobal(b->parentWidget()->rect().center());
            }
            say(QStringLiteral("at %1 %2").arg(g.x()).arg(g.y()));
        } else if (cmd == QLatin1String("shot")) {
            say(panel.grab().save(rest) ? QStringLiteral("ok") : QStringLiteral("failed"));
        } else if (cmd == QLatin1String("scroll")) {
            auto *area = panel.findChild<QScrollArea *>(QStringLiteral("inspectorStack"));
            area->verticalScrollBar()->setValue(rest.toInt());
            QCoreApplication::processEvents();
            say(QStringLiteral("ok"));
        } else if (cmd == QLatin1String("sticky")) {
            auto *host = panel.findChild<QWidget *>(QStringLiteral("stickyRowHost"));
            auto *button = host->findChild<QPushButton *>(QStringLiteral("objectPillBtn"));
            say(host->isVisible() && button ? QStringLiteral("sticky 1 %1").arg(button->text())
                                            : QStringLiteral("sticky 0"));
        } else if (cmd == QLatin1String("baseline")) {
            say(recording::saveProject(rest, loaded) ? QStringLiteral("ok") : QStringLiteral("failed"));
        } else if (cmd == QLatin1String("select")) {
            panel.flushPendingEdits();
            panel.setSelection(rest.section(QLatin1Char(' '), 0, 0).toInt(),
                               rest.section(QLatin1Char(' '), 1, 1).toInt());
            say(QStringLiteral("ok"));
        } else if (cmd == QLatin1String("state")) {
            QAbstractButton *button = nullptr;
            for (QAbstractButton *b : panel.findChildren<QAbstractButton *>())
                if (b->accessibleName() == rest)
                    button = b;
            say(!button ? QStringLiteral("state none")
                        : QStringLiteral("state %1").arg(button->isChecked() ? 1 : 0));
        } else if (cmd == QLatin1String("text")) {
            QWidget *w = byAccessible(&panel, rest);
            if (auto *line = qobject_cast<QLineEdit *>(w))
                say(QStringLiteral("text ") + line->text());
            else if (auto *box = qobject_cast<QPlainTextEdit *>(w))
                say(QStringLiteral("text ") + box->toPlainText().replace(QLatin1Char('\n'), QLatin1Char(' ')));
            else
                say(QStringLiteral("text none"));
        } else if (cmd == QLatin1String("flush")) {
            panel.flushPendingEdits();
            say(QStringLiteral("ok"));
        } else if (cmd == QLatin1String("writeuppause")) {
            auto *timer = panel.findChild<QTimer *>(QStringLiteral("guideWriteUpTimer"));
            if (timer)
                timer->setInterval(rest.toInt());
            say(timer ? QStringLiteral("ok") : QStringLiteral("none"));
        } else if (cmd == QLatin1String("focus")) {
            QWidget *w = QApplication::focusWidget();
            say(QStringLiteral("focus %1").arg(!w ? QStringLiteral("none")
                                                  : !w->accessibleName().isEmpty() ? w->accessibleName()
                                                                                   : w->objectName()));
        } else if (cmd == QLatin1String("guide")) {
            panel.setGuideMode(true);
            panel.setGuideSnapshot(QStringLiteral("First step"), QStringLiteral("Snapshot"),
                                   QStringLiteral("0:03"), QStringLiteral("1 of 3"));
            panel.setGuideCounts(3, 0);
            panel.setGuideWriteUpText(QString());
            QCoreApplication::processEvents();
            say(QStringLiteral("ok"));
        } else if (cmd == QLatin1String("drawer")) {
            stage::DirectorDrawer *drawer = panel.directorDrawer();
            say(QStringLiteral("drawer %1 %2 %3").arg(drawer->isVisible() ? 1 : 0).arg(drawer->x()).arg(drawer->y()));
        } else {
            say(QStringLiteral("unknown"));
        }
    });

    panel.show();
    // Ready once the window manager has mapped and placed the window.
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (panel.windowHandle() && panel.windowHandle()->isExposed()) {
            poll.stop();
            QTimer::singleShot(400, [] { say(QStringLiteral("ready")); });
        }
    });
    poll.start();
    return app.exec();
}
