#pragma once
// The real local account service (service/velmarinth_local_service.py) as
// a child process of the test: on 127.0.0.1 with a port the system chose
// (read from its port file), its data in a folder of the test's private
// tree, and the clock of its sign-in throttle moved by the test through
// --clock-file instead of waited through. Its log goes to the test's
// stderr. It ends with this object, and with the test process.

#include <QProcess>
#include <QString>
#include <QStringList>

namespace velmarinth::test {

class LocalAccountService {
public:
    LocalAccountService() = default;
    ~LocalAccountService();
    LocalAccountService(const LocalAccountService &) = delete;
    LocalAccountService &operator=(const LocalAccountService &) = delete;

    // `name` keeps the data folders of several services in one test apart.
    bool start(const QString &name = QStringLiteral("local-service"), const QStringList &extraArgs = {},
               QString *error = nullptr);
    // SIGTERM, then the wait for its exit: true when it stopped by itself
    // with status 0.
    bool stop();
    QString baseUrl() const { return m_base; }
    QString dataDir() const { return m_dataDir; }
    QString databasePath() const { return m_dataDir + QStringLiteral("/accounts.sqlite3"); }
    // Moves the sign-in throttle's clock forward by `seconds`.
    bool advanceClock(double seconds);

private:
    QProcess m_proc;
    QString m_dataDir;
    QString m_clockFile;
    QString m_base;
    double m_clock = 0;
};

} // namespace velmarinth::test
