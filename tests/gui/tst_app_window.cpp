// The controller's part in the window: it builds the main window, applies the
// style sheet, installs the dark tool tips and puts the PIN overlay on the
// console page. Before the sign-in state is known the window stays on its
// sign-in page, with the sign-in modal (hidden) over the content area.

#include "app/controller/VelmarinthApp.h"
#include "gui/DarkTooltip.h"
#include "tests/support/TestMain.h"

#include <QStackedWidget>

using namespace velmarinth;

class AppWindowTest : public QObject {
    Q_OBJECT
private slots:
    void controllerBuildsTheWindow();
};

void AppWindowTest::controllerBuildsTheWindow()
{
    VelmarinthApp app;
    MainWindow *window = app.mainWindow();
    QVERIFY(window);
    QCOMPARE(app.mainWidget(), window);
    QCOMPARE(window->currentPage(), MainWindow::WelcomePage);
    QCOMPARE(app.welcomeScreen(), window->signInPage);
    QVERIFY(app.authGate() && app.authGate()->isHidden());
    QCOMPARE(app.authGate()->parentWidget(), window->contentArea);
    window->showMainPage();
    QVERIFY(DarkTooltip::instance());
    QVERIFY(qApp->styleSheet().startsWith(QStringLiteral("QWidget { background-color: #111114;")));

    PinOverlay *pin = app.pinOverlay();
    QVERIFY(pin);
    QCOMPARE(pin->parentWidget(), window->pageStack->widget(MainWindow::MainPage));
    QVERIFY(pin->isHidden());

    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    pin->showPin(QStringLiteral("0427"));
    QCOMPARE(pin->geometry(), window->pageStack->widget(MainWindow::MainPage)->rect());
}

VELMARINTH_TEST_MAIN(AppWindowTest)
#include "tst_app_window.moc"
