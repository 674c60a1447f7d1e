// Process entry: one instance per user, log, proxy, then the controller.

#include "app/controller/VelmarinthApp.h"
#include "foundation/AppPaths.h"
#include "app/shell/Application.h"
#include "app/shell/Logging.h"
#include "app/shell/ProxySetup.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/UrlScheme.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QWidget>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcMain, "velmarinth.app.main")

using namespace velmarinth;

namespace {

int quitSignalPipe[2] = {-1, -1};

// Qt's X11 platform ends the process with exit(1) once its connection to the
// X server breaks, right after logging "The X11 connection broke" (from the
// GUI thread's event processing, or from Xlib's I/O error handler on
// whichever thread used the display). exit() tears the static objects down
// while the program's threads still run and the application still exists,
// and that crashed now and then. The program ends here instead, before
// exit() is reached, as a killed program would: the log is written through
// (and synced), a take that was running is finished at the next start like
// any interrupted take, and every file the program rewrites is replaced
// whole, so a write cut short leaves the earlier file.
void logAndEndWithTheDisplay(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    log::logMessageHandler(type, context, message);
    if (!message.startsWith(QLatin1String("The X11 connection broke")))
        return;
    static std::atomic_flag ending = ATOMIC_FLAG_INIT;
    if (!ending.test_and_set()) {
        const QMessageLogContext here(__FILE__, __LINE__, Q_FUNC_INFO, lcMain().categoryName());
        log::logMessageHandler(QtCriticalMsg, here,
                               QStringLiteral("The display is gone: Velmarinth ends now. A take that was running is "
                                              "finished at the next start."));
        log::syncLogFile();
        ::_exit(1);
    }
    // Another thread is ending the program: this one goes no further.
    for (;;)
        ::pause();
}

void onQuitSignal(int)
{
    const char byte = 1;
    // Only async-signal-safe work here: the event loop does the rest.
    [[maybe_unused]] ssize_t n = ::write(quitSignalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT (Ctrl+C in a terminal) end the event loop the way
// closing the window does, so the controller's shutdown runs in order.
void quitOnTerminationSignals(QCoreApplication *app)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitSignalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(quitSignalPipe[0], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [app, notifier] {
        char byte;
        [[maybe_unused]] ssize_t n = ::read(quitSignalPipe[0], &byte, 1);
        notifier->setEnabled(false);
        qCInfo(lcMain) << "Termination signal received, quitting";
        app->quit();
    });
    struct sigaction action = {};
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

} // namespace

int main(int argc, char *argv[])
{
    qputenv("QT_RHI_BACKEND", "opengl");
    // A peer that vanishes mid-write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Without any display Qt would abort; run offscreen and say so.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")
        && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        std::fputs("velmarinth: no display found, running with the offscreen platform\n", stderr);
    }
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QGuiApplication::setDesktopFileName(QLatin1String(kDesktopEntryId));
    QApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Velmarinth — AirPlay Mirroring Receiver with AI"));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("verbose"), QStringLiteral("Enable verbose (DEBUG) logging.")});
    parser.addOption({QStringLiteral("no-gui"), QStringLiteral("Run in headless mode (no GUI window).")});
    parser.addOption({QStringLiteral("no-ai"), QStringLiteral("Disable AI features.")});
    // URLs are positional arguments handed to us by the desktop.
    parser.addPositionalArgument(QStringLiteral("url"), QStringLiteral("A velmarinth:// link to open."), QStringLiteral("[url]"));

    app.setWindowIcon(QIcon(QStringLiteral(":/icons/app_icon.png")));
    applyApplicationIdentity();
    parser.process(app);

    const QString url = urlscheme::findUrlArgument(QCoreApplication::arguments());

    switch (SingleInstance::claim()) {
    case SingleInstance::Role::Later:
        SingleInstance::handOff(url);
        return 0;
    case SingleInstance::Role::First:
    case SingleInstance::Role::Unprotected:
        break;
    }

    AppPaths::logsDir();
    const QString envLog = qEnvironmentVariable("VELMARINTH_LOG");
    const QString logPath = envLog.isEmpty() ? AppPaths::logFilePath() : envLog;
    log::rotateLogFiles(logPath);
    log::openLogFile(logPath);
    qInstallMessageHandler(logAndEndWithTheDisplay);

    SingleInstance::listen(&app, [](const QUrl &handed) {
        urlscheme::dispatchUrl(urlscheme::handlerStorage(), handed);
    });

    const bool verbose = parser.isSet(QStringLiteral("verbose"));
    configureNetworkProxy();
    applyLogFilter(verbose);

    qCInfo(lcMain) << kAppName << kAppVersion << "starting...";
    qCInfo(lcMain) << "Data directory:" << AppPaths::userDataDir();
    qCInfo(lcMain) << "Log file:" << AppPaths::logFilePath();
    if (removeStaleSettingsLock())
        qCInfo(lcMain) << "Removed the settings lock of an interrupted run";

    quitOnTerminationSignals(&app);

    VelmarinthApp controller;
    if (QWidget *window = controller.mainWidget()) {
        window->show();
        window->raise();
        window->activateWindow();
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    controller.init();
    qCInfo(lcMain) << "Velmarinth initialisation complete.";
    return app.exec();
}
