// Process entry: one instance per user, log, proxy, then the controller.

#include "app/controller/VelmarinthApp.h"
#include "app/shell/AppPaths.h"
#include "app/shell/Application.h"
#include "app/shell/Logging.h"
#include "app/shell/ProxySetup.h"
#include "app/shell/SingleInstance.h"
#include "app/shell/UrlScheme.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QLoggingCategory>
#include <QWidget>

#include <csignal>
#include <cstdio>

Q_LOGGING_CATEGORY(lcMain, "velmarinth.app.main")

using namespace velmarinth;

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
    qInstallMessageHandler(log::logMessageHandler);

    SingleInstance::listen(&app, [](const QUrl &handed) {
        urlscheme::dispatchUrl(urlscheme::handlerStorage(), handed);
    });

    const bool verbose = parser.isSet(QStringLiteral("verbose"));
    configureNetworkProxy();
    applyLogFilter(verbose);

    qCInfo(lcMain) << kAppName << kAppVersion << "starting...";
    qCInfo(lcMain) << "Data directory:" << AppPaths::userDataDir();
    qCInfo(lcMain) << "Log file:" << AppPaths::logFilePath();

    VelmarinthApp controller(&app);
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
