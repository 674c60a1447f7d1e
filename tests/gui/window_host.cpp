// Hosts the main window as the program builds it, for driving it with real
// key presses and mouse moves on an X server:
//   window_host [--frameless]
// Prints one JSON line per event on standard output: {"ready": …} once the
// window is on screen, {"signal": name, "args": […]} for every signal of
// the window, {"unhandledKey": key, "modifiers": n} for a key press the
// window left to its base class, and {"reply": command, …} for each command
// read from standard input, one per line:
//   page N      show page N (0 sign-in, 1 console, 2 stage, 3 settings)
//   state       the window's state and the screen rectangles of its parts
//   zoom F      zoom the live view to F
//   quit        end the program

#include "app/shell/Application.h"
#include "gui/DarkTooltip.h"
#include "gui/MainWindow.h"
#include "media/VideoWidget.h"

#include <QApplication>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStackedWidget>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

using namespace velmarinth;

namespace {

void emitLine(const QJsonObject &object)
{
    std::printf("%s\n", QJsonDocument(object).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

QJsonArray globalRect(const QWidget *w)
{
    if (!w)
        return {};
    const QPoint topLeft = w->mapToGlobal(QPoint(0, 0));
    return {topLeft.x(), topLeft.y(), w->width(), w->height()};
}

// Reports every key press the window does not take itself.
class HostWindow : public MainWindow {
public:
    using MainWindow::MainWindow;

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        MainWindow::keyPressEvent(event);
        if (!event->isAccepted())
            emitLine({{"unhandledKey", event->key()}, {"modifiers", int(event->modifiers())}});
    }
};

// Logs each signal of the window with its arguments.
void logSignals(MainWindow *w)
{
    const auto log = [](const char *name, const QJsonArray &args) {
        emitLine({{"signal", QLatin1String(name)}, {"args", args}});
    };
    using Plain = void (MainWindow::*)();
    const std::pair<Plain, const char *> plain[] = {
        {&MainWindow::snapshotsTabClicked, "snapshotsTabClicked"},
        {&MainWindow::exportRequested, "exportRequested"},
        {&MainWindow::directorRequested, "directorRequested"},
        {&MainWindow::undoRequested, "undoRequested"},
        {&MainWindow::redoRequested, "redoRequested"},
        {&MainWindow::toggleRecordingRequested, "toggleRecordingRequested"},
        {&MainWindow::screenshotRequested, "screenshotRequested"},
        {&MainWindow::pauseRecordingRequested, "pauseRecordingRequested"},
        {&MainWindow::stopRecordingRequested, "stopRecordingRequested"},
        {&MainWindow::clearOverlaysRequested, "clearOverlaysRequested"},
        {&MainWindow::quitRequested, "quitRequested"},
        {&MainWindow::endSessionRequested, "endSessionRequested"},
        {&MainWindow::showWelcomeWizardRequested, "showWelcomeWizardRequested"},
        {&MainWindow::checkForUpdatesRequested, "checkForUpdatesRequested"},
        {&MainWindow::aiReportRequested, "aiReportRequested"},
        {&MainWindow::openEditorRequested, "openEditorRequested"},
        {&MainWindow::libraryDrawerRequested, "libraryDrawerRequested"},
        {&MainWindow::focusModeExited, "focusModeExited"},
        {&MainWindow::focusModeEntered, "focusModeEntered"},
    };
    for (const auto &[signal, name] : plain)
        QObject::connect(w, signal, w, [log, name = name] { log(name, {}); });
    using Flag = void (MainWindow::*)(bool);
    const std::pair<Flag, const char *> flags[] = {
        {&MainWindow::snapshotsRailToggled, "snapshotsRailToggled"},
        {&MainWindow::sidebarVisibilityChanged, "sidebarVisibilityChanged"},
        {&MainWindow::focusModeChanged, "focusModeChanged"},
        {&MainWindow::focusModeAvailableChanged, "focusModeAvailableChanged"},
    };
    for (const auto &[signal, name] : flags)
        QObject::connect(w, signal, w, [log, name = name](bool value) { log(name, {value}); });
    QObject::connect(w, &MainWindow::showInVideoRequested, w, [log](double t) { log("showInVideoRequested", {t}); });
    QObject::connect(w, &MainWindow::pageChanged, w, [log](MainWindow::Page p) { log("pageChanged", {int(p)}); });
    QObject::connect(w, &MainWindow::connectionStatusChanged, w,
                     [log](const QString &s) { log("connectionStatusChanged", {s}); });
}

QJsonObject stateOf(MainWindow &window)
{
    QJsonObject state;
    state.insert(QStringLiteral("page"), int(window.currentPage()));
    state.insert(QStringLiteral("title"), window.windowTitle());
    state.insert(QStringLiteral("stageView"), window.stageView);
    state.insert(QStringLiteral("railExpanded"), window.railExpanded);
    state.insert(QStringLiteral("sidebarOpen"), window.sidebarOpen);
    state.insert(QStringLiteral("fullScreen"), window.isFullScreen());
    state.insert(QStringLiteral("winId"), QString::number(window.winId()));
    state.insert(QStringLiteral("minimumSize"), QJsonArray{window.minimumWidth(), window.minimumHeight()});
    state.insert(QStringLiteral("window"), globalRect(&window));
    state.insert(QStringLiteral("zoom"), double(window.videoWidget->zoomLevel()));
    state.insert(QStringLiteral("slideHeaderVisible"), window.slideHeaderContainer->isVisible());
    state.insert(QStringLiteral("emptyGuideHintVisible"), window.emptyGuideHint->isVisible());
    state.insert(QStringLiteral("helpVisible"), window.shortcutsHelpDialog && window.shortcutsHelpDialog->isVisible());
    QJsonObject rects;
    const auto add = [&rects](const char *name, const QWidget *w) { rects.insert(QLatin1String(name), globalRect(w)); };
    add("editorHeader", window.editorHeader);
    add("libraryPill", window.libraryPill);
    add("headerTitle", window.headerTitle);
    add("videoButton", window.videoButton);
    add("guideButton", window.guideButton);
    add("exportPill", window.exportPill);
    add("doneButton", window.doneButton);
    add("slideHeader", window.slideHeaderContainer);
    add("slideTitle", window.slideTitleLabel);
    add("emptyGuideHint", window.emptyGuideHint);
    add("videoStack", window.videoStackContainer);
    add("recapRail", window.findChild<QWidget *>(QStringLiteral("stageReviewRecapRail")));
    if (window.shortcutsHelpDialog && window.shortcutsHelpDialog->isVisible()) {
        add("helpDialog", window.shortcutsHelpDialog);
        QJsonArray sections;
        for (const QLabel *label : window.shortcutsHelpDialog->findChildren<QLabel *>(QStringLiteral("shortcutSection")))
            sections.append(QJsonObject{{"text", label->text()}, {"rect", globalRect(label)}});
        state.insert(QStringLiteral("helpSections"), sections);
    }
    state.insert(QStringLiteral("rects"), rects);
    return state;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    applyApplicationIdentity();
    const bool frameless = app.arguments().contains(QStringLiteral("--frameless"));

    HostWindow window(frameless);
    MainWindow::applyAppStyleSheet();
    DarkTooltip::install();
    logSignals(&window);
    window.show();
    window.raise();
    window.activateWindow();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) {
            input.setEnabled(false);
            app.quit();
            return;
        }
        pending.append(buffer, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QString line = QString::fromUtf8(pending.left(end)).trimmed();
            pending.remove(0, end + 1);
            const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
            if (words.isEmpty())
                continue;
            const QString command = words.first();
            if (command == QLatin1String("page") && words.size() == 2) {
                switch (words.at(1).toInt()) {
                case 0: window.showWelcome(); break;
                case 1: window.showMainPage(); break;
                case 2: window.showStage(); break;
                default: window.showStageSettings(); break;
                }
                QApplication::processEvents();
                emitLine({{"reply", command}});
            } else if (command == QLatin1String("state")) {
                QApplication::processEvents();
                QJsonObject state = stateOf(window);
                state.insert(QStringLiteral("reply"), command);
                emitLine(state);
            } else if (command == QLatin1String("zoom") && words.size() == 2) {
                window.videoWidget->setZoom(words.at(1).toFloat(), 0.5f, 0.5f);
                emitLine({{"reply", command}});
            } else if (command == QLatin1String("quit")) {
                app.quit();
            } else {
                emitLine({{"reply", command}, {"error", QStringLiteral("unknown command")}});
            }
        }
    });

    // Ready once the window has been mapped and painted.
    QTimer::singleShot(300, &app, [&] {
        QApplication::processEvents();
        emitLine({{"ready", true}, {"winId", QString::number(window.winId())}});
    });
    return app.exec();
}
