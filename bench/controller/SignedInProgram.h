#pragma once
// The real program as a returning user starts it, for the whole-program
// benchmarks: a private home and settings (the start-up tour taken, the
// Focus Mode offer and its tips turned down, update checks on loopback),
// signed in through the fake account service with a refresh token in the
// private keyring, on the benchmark's desktop. Header-only; the benchmark's
// thread.

#include "auth/Credentials.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/FakeService.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/TestEnv.h"
#include "tests/support/netns/NetworkLab.h"

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <sys/types.h>

namespace velmarinth::bench {

// The account every run signs in with: the console shows only to a
// signed-in user (signed out, the window stays on the welcome page).
inline constexpr char kBenchEmail[] = "bench@example.com";
inline constexpr char kBenchPassword[] = "bench-password-1";

// Whether the file at `path` holds `text` within `timeoutMs`.
inline bool waitForLog(const QString &path, const QByteArray &text, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(text))
            return true;
        QThread::msleep(50);
    }
    return false;
}

// Runs an X client (xdotool, xwininfo, ffmpeg's x11grab) on the desktop;
// its standard output.
inline QByteArray onDisplay(const test::DesktopSession &desktop, const QString &program, const QStringList &args)
{
    QByteArray out;
    desktop.x(program, args, &out);
    return out;
}

// The program's visible top-level window with the largest area (the main
// window, when dialogs are open too), or empty.
inline QString programWindow(const test::DesktopSession &desktop, qint64 pid)
{
    const QByteArray found =
        onDisplay(desktop, QStringLiteral("xdotool"), {"search", "--onlyvisible", "--pid", QString::number(pid)});
    static const QRegularExpression width(QStringLiteral("Width: (\\d+)")), height(QStringLiteral("Height: (\\d+)"));
    QString best;
    qint64 bestArea = 0;
    for (const QByteArray &id : found.split('\n')) {
        if (id.trimmed().isEmpty())
            continue;
        const QString info = QString::fromLatin1(
            onDisplay(desktop, QStringLiteral("xwininfo"), {"-id", QString::fromLatin1(id.trimmed())}));
        const qint64 area = width.match(info).captured(1).toLongLong() * height.match(info).captured(1).toLongLong();
        if (area > bestArea) {
            bestArea = area;
            best = QString::fromLatin1(id.trimmed());
        }
    }
    return best;
}

// The benchmark process's own set-up, once its arguments are read: it must
// be inside the private network it entered before any thread existed (else
// 77, the skip code, with the reason), and gets the test rigs' source folder
// and private home. 0 to go on.
inline int prepareBenchProcess(const char *name, bool isolated)
{
    if (!isolated) {
        std::fprintf(stderr, "%s: %s\n", name, qPrintable(test::NetworkLab::skipReason()));
        return 77;
    }
    if (qEnvironmentVariableIsEmpty("VELMARINTH_SOURCE_DIR"))
        qputenv("VELMARINTH_SOURCE_DIR", VELMARINTH_DEFAULT_SOURCE_DIR);
    test::TestEnv::setUp();
    return 0;
}

// What every run signs in and draws with: a private keyring, the fake
// account service with the benchmark's account (the program is pointed at
// it through this process's environment) and a desktop with a window
// manager, as a user's has (windows are placed and activated, so keys reach
// the window a user types into).
struct BenchServices {
    test::KeyringSession keyring;
    test::FakeService service;
    test::DesktopSession desktop;

    // False, with the reason on standard error, when one does not start.
    bool start(const QSize &screen)
    {
        QString error;
        if (!keyring.startBus(&error) || !keyring.startKeyring(&error)) {
            std::fprintf(stderr, "no keyring: %s\n", qPrintable(error));
            return false;
        }
        if (!service.start()) {
            std::fprintf(stderr, "the fake web service did not start\n");
            return false;
        }
        qputenv("VELMARINTH_BACKEND_URL", service.baseUrl().toUtf8());
        service.addAccount(QString::fromLatin1(kBenchEmail), QString::fromLatin1(kBenchPassword));
        if (!desktop.start(screen)) {
            std::fprintf(stderr, "no private desktop: %s\n", qPrintable(desktop.error()));
            return false;
        }
        return true;
    }
};

class SignedInProgram {
public:
    // keep: the run's folder (log, stderr, sessions) stays after the run.
    explicit SignedInProgram(bool keep) { m_root.setAutoRemove(!keep); }
    ~SignedInProgram() { stop(); }
    SignedInProgram(const SignedInProgram &) = delete;
    SignedInProgram &operator=(const SignedInProgram &) = delete;

    // Starts `program` and waits until it is initialised and signed in;
    // false with error() otherwise. `environment` is added to the
    // program's (developer switches of the run).
    bool start(const QString &program, const test::DesktopSession &desktop, test::FakeService &service,
               const QList<QPair<QString, QString>> &environment)
    {
        const QString dataDir = dataPath();
        QDir().mkpath(dataDir);
        QFile settings(dataDir + QStringLiteral("/settings.json"));
        if (!settings.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("settings.json cannot be written"));
        // Update checks stay on loopback (refused at once).
        settings.write(R"({"update_feed_url": "http://127.0.0.1:9/appcast.xml"})");
        settings.close();
        const QString configDir = m_root.path() + QStringLiteral("/config/Velmarinth");
        QDir().mkpath(configDir);
        QFile conf(configDir + QStringLiteral("/Velmarinth.conf"));
        if (!conf.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("the native settings cannot be written"));
        conf.write("[ui]\nfocusPromptDismissed=true\nfocusTipsDismissed=true\n\n[wizard]\ncompletedVersion=999\n");
        conf.close();

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"VELMARINTH_MIRROR_PRESENT", "VELMARINTH_MIRROR_TEXTURES", "VELMARINTH_PRESENTER_FAIL",
                                 "VELMARINTH_SHOW_FPS", "QT_LOGGING_RULES", "VELMARINTH_DEBUG", "VELMARINTH_RECORD_CPU"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("HOME"), m_root.path());
        env.insert(QStringLiteral("XDG_DATA_HOME"), m_root.path() + QStringLiteral("/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_root.path() + QStringLiteral("/config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), m_root.path() + QStringLiteral("/cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_root.path());
        env.insert(QStringLiteral("DISPLAY"), desktop.display());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("VELMARINTH_LOG"), logPath());
        for (const auto &[name, value] : environment)
            env.insert(name, value);

        const QJsonObject issued = service.command("tokens", {{"email", QString::fromLatin1(kBenchEmail)}});
        if (Auth::writeCredential("refresh_token", issued.value("refresh_token").toString().toUtf8())
            != Auth::CredentialStatus::Ok)
            return fail(QStringLiteral("the refresh token could not be stored in the keyring"));

        m_process.setProcessEnvironment(env);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.setStandardErrorFile(m_root.path() + QStringLiteral("/program.stderr"));
        m_process.start(program, {});
        if (!m_process.waitForStarted(10000)
            || !waitForLog(logPath(), QByteArrayLiteral("Velmarinth initialisation complete."), 30000))
            return fail(QStringLiteral("the program did not start"));
        if (!waitForLog(logPath(), QByteArrayLiteral("Auth state changed: 3"), 30000))
            return fail(QStringLiteral("the program did not sign in"));
        return true;
    }

    // Ends the program as the desktop does at logout (SIGTERM), killing it
    // when it does not end in time.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(m_process.processId()), SIGTERM);
        if (!m_process.waitForFinished(15000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
        if (!m_root.autoRemove())
            std::fprintf(stderr, "  run folder: %s\n", qPrintable(m_root.path()));
    }

    qint64 pid() const { return m_process.processId(); }
    QString rootPath() const { return m_root.path(); }
    QString dataPath() const { return m_root.path() + QStringLiteral("/data/Velmarinth/Velmarinth"); }
    QString logPath() const { return m_root.path() + QStringLiteral("/program.log"); }
    QString error() const { return m_error; }

private:
    bool fail(const QString &why)
    {
        m_error = why;
        return false;
    }

    QTemporaryDir m_root;
    QProcess m_process;
    QString m_error;
};

} // namespace velmarinth::bench
