// Builds the main window as the program does and drives one console state,
// for looking at it on a real X server:
//   console_gallery idle|live|toolbar|panel|pin
// (idle: the console home; live: the live view's own idle picture, as the
// page shows it while the mirror is live before a frame came)
// Once the state is on screen it prints one JSON line with the global
// rectangles of the window and of the driven widgets, then stays up until
// killed (or for the milliseconds given as the second argument).

#include "app/shell/Application.h"
#include "gui/ControlPanel.h"
#include "gui/DarkTooltip.h"
#include "gui/FloatingToolbar.h"
#include "gui/MainWindow.h"
#include "gui/PinOverlay.h"
#include "media/VideoWidget.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>

#include <cstdio>

using namespace velmarinth;

namespace {

QJsonArray globalRect(const QWidget *w)
{
    const QPoint topLeft = w->mapToGlobal(QPoint(0, 0));
    return {topLeft.x(), topLeft.y(), w->width(), w->height()};
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    applyApplicationIdentity();
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("idle");
    const int lifetimeMs = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 0;

    MainWindow window;
    MainWindow::applyAppStyleSheet();
    DarkTooltip::install();
    auto *pin = new PinOverlay(window.pageStack->widget(MainWindow::MainPage));
    window.showMainPage();
    window.show();

    QJsonObject report;
    if (mode == QLatin1String("live")) {
        window.setMainPageLive(true);
    } else if (mode == QLatin1String("toolbar")) {
        window.setMainPageLive(true);
        window.floatingToolbar->setConnected(true);
        window.floatingToolbar->setRecordingState(RecordingActive);
        window.floatingToolbar->setElapsed(83);
    } else if (mode == QLatin1String("panel")) {
        window.controlPanel->show();
        window.controlPanel->setRecordingState(RecordingActive);
        window.controlPanel->setPresenterActive(true);
        window.placeControlPanel();
    } else if (mode == QLatin1String("pin")) {
        pin->showPin(QStringLiteral("4821"));
    }

    // Report once the fades are over and the window has been painted.
    QTimer::singleShot(900, &app, [&] {
        QApplication::processEvents();
        report.insert(QStringLiteral("mode"), mode);
        report.insert(QStringLiteral("window"), globalRect(&window));
        report.insert(QStringLiteral("content"), globalRect(window.contentArea));
        report.insert(QStringLiteral("toolbar"), globalRect(window.floatingToolbar));
        report.insert(QStringLiteral("toolbarVisible"), window.floatingToolbar->isVisible());
        report.insert(QStringLiteral("panel"), globalRect(window.controlPanel));
        report.insert(QStringLiteral("panelVisible"), window.controlPanel->isVisible());
        const QRect card = PinOverlay::cardRect(pin->size()).translated(pin->mapToGlobal(QPoint(0, 0)));
        report.insert(QStringLiteral("pinCard"), QJsonArray{card.x(), card.y(), card.width(), card.height()});
        report.insert(QStringLiteral("pinVisible"), pin->isVisible());
        report.insert(QStringLiteral("liveView"), globalRect(window.videoWidget));
        report.insert(QStringLiteral("liveViewVisible"), window.videoWidget->isVisible());
        report.insert(QStringLiteral("console"), globalRect(window.stageScroll));
        report.insert(QStringLiteral("consoleVisible"), window.stageScroll->isVisible());
        report.insert(QStringLiteral("mainPage"), globalRect(window.pageStack->widget(MainWindow::MainPage)));
        std::printf("%s\n", QJsonDocument(report).toJson(QJsonDocument::Compact).constData());
        std::fflush(stdout);
        if (lifetimeMs > 0)
            QTimer::singleShot(lifetimeMs, &app, &QApplication::quit);
    });
    return app.exec();
}
