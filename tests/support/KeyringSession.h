#pragma once
// A private Secret Service for keyring tests: a session bus of the test's
// own (a configuration without service folders, so nothing is started on
// demand behind the test's back) and, when asked, gnome-keyring-daemon with
// its "login" collection in the private data folder, unlocked by a password
// on stdin. The bus address is exported to this process (and so to its
// children) before anything uses D-Bus. Reads go through python3's
// secretstorage, an independent client.
//
// Every daemon is a child process kept in the foreground and ended with
// this object, also when a test fails half-way; stop() checks that nobody
// owns the Secret Service name any more before the bus goes.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace velmarinth::test {

class KeyringSession {
public:
    KeyringSession() = default;
    ~KeyringSession();
    KeyringSession(const KeyringSession &) = delete;
    KeyringSession &operator=(const KeyringSession &) = delete;

    // The private bus, exported as DBUS_SESSION_BUS_ADDRESS.
    bool startBus(QString *error = nullptr);
    // gnome-keyring-daemon with an unlocked "login" collection.
    bool startKeyring(QString *error = nullptr);
    // Locks every collection (python3-secretstorage).
    bool lock(QString *error = nullptr);
    // A replacement daemon that unlocks with the password.
    bool unlock(QString *error = nullptr);
    // Ends the keyring daemons (the bus stays).
    void stopKeyring();
    void stop();

    // The secret under attribute key=<key> (python3-secretstorage), or a
    // null array when there is none; `locked` is set when it cannot be read.
    QByteArray lookup(const QString &key, bool *found = nullptr);
    // `secret-tool lookup key <key>`: exit code and output.
    int secretTool(const QString &key, QByteArray *output);
    // Whether someone owns org.freedesktop.secrets on the bus.
    bool serviceRunning();
    QString busAddress() const { return m_address; }

private:
    bool startDaemon(bool replace, QString *error);
    bool waitForService(bool running, int timeoutMs);
    qint64 servicePid();

    QTemporaryDir m_dir;
    QProcess m_bus;
    QString m_address;
    std::vector<std::unique_ptr<QProcess>> m_daemons;
    QByteArray m_password = "velmarinth-test-keyring";
};

} // namespace velmarinth::test
