// Not a test: shows one state of the sign-in surfaces on a real display so
// that a person (or a screenshot) can look at it.
//   signin_gallery <state> <dark|light>
// states: create, signin, reset, resetsent, error, restoring, modal, tokens

#include "gui/AuthGateModal.h"
#include "gui/TokenDisplay.h"
#include "gui/WelcomeScreen.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

using namespace velmarinth;

// Builds one of three window contents from the first argument: the sign-in gate over a plain
// label, a column of token cards, or the welcome screen pushed into a state by calling its own
// methods. A name that matches no branch shows the welcome screen as "signin" does. The palette is
// set before any widget exists, so all of them start from it.
int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    const QString state = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("create");
    // Only the exact word "light" turns dark off; "Light" still gives dark.
    const bool dark = argc > 2 ? qstrcmp(argv[2], "light") != 0 : true;
    QPalette palette = app.palette();
    palette.setColor(QPalette::Window, QColor(dark ? "#1E1E1E" : "#F0F0F0"));
    palette.setColor(QPalette::WindowText, QColor(dark ? "#FFFFFF" : "#000000"));
    app.setPalette(palette);

    QWidget window;
    window.setWindowTitle(QStringLiteral("gallery"));
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    if (state == QLatin1String("modal")) {
        auto *content = new QLabel(QStringLiteral("Console content behind the modal"));
        content->setAlignment(Qt::AlignCenter);
        content->setStyleSheet(QStringLiteral("background: #3a6ea5; color: white; font-size: 28px;"));
        layout->addWidget(content);
        auto *modal = new AuthGateModal(content);
        // Waits for the event loop, so the gate opens over content that already has its final
        // size.
        QTimer::singleShot(200, modal, [modal] {
            modal->showGate(QStringLiteral("Sign in to ask the AI about this screen"), [] {});
            modal->showError(QStringLiteral("Invalid email or password"));
        });
    } else if (state == QLatin1String("tokens")) {
        window.setStyleSheet(QStringLiteral("background: #18181b;"));
        layout->setContentsMargins(16, 16, 16, 16);
        const int balances[][3] = {{120, 30, 500}, {1, 2, 500}, {0, 0, 500}};
        for (const auto &b : balances) {
            // Created without a parent; adding it to the layout hands it to the window.
            auto *card = new TokenDisplay;
            card->setBalance(b[0], b[1], b[2]);
            layout->addWidget(card);
        }
    } else {
        auto *screen = new WelcomeScreen(state != QLatin1String("create"));
        layout->addWidget(screen);
        // Clicking the button in code runs the same handler as a user's click.
        if (state == QLatin1String("reset"))
            screen->forgotButton()->click();
        if (state == QLatin1String("error")) {
            // Goes through busy and back first, so the error appears on controls that have been
            // through an attempt, not on fresh ones. The bold tag in the message shows whether
            // markup is rendered or printed literally.
            screen->setBusy(true);
            screen->setBusy(false);
            screen->resetOAuthButtons();
            screen->showError(QStringLiteral("<b>Invalid</b> email or password"));
        }
        if (state == QLatin1String("resetsent")) {
            screen->forgotButton()->click();
            screen->showResetSent();
        }
        if (state == QLatin1String("restoring")) {
            // Set before restoring starts, so the short delay already applies to it.
            screen->setSlowHintDelay(300);
            screen->setRestoring(true);
        }
    }
    window.resize(state == QLatin1String("tokens") ? 420 : 1000, state == QLatin1String("tokens") ? 500 : 960);
    window.move(0, 0);
    window.show();
    // Ends the program after 15 seconds, so an unattended screenshot run needs nobody to close it.
    QTimer::singleShot(15000, &app, &QApplication::quit);
    return app.exec();
}
