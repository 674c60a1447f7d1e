#pragma once
// A private network for tests that send multicast DNS or bind fixed ports.
//
// A test process enters its own network and mount namespaces as the very
// first thing it does (VELMARINTH_NETNS_TEST_MAIN[_CORE], before any thread
// exists), with a private tmpfs on /run. Inside, NetworkLab builds what the
// test needs: loopback, veth pairs named like LAN ports (lan.sh), a private
// system D-Bus and an avahi-daemon with a test configuration
// (--no-drop-root --no-chroot). Everything the process and its children send
// stays in that namespace, which disappears with the process; fixed ports
// such as 5353 and 7100 are free in each, so such tests run in parallel
// with each other and with everything else.
//
// Creating the namespaces needs root. Where that fails, isolated() is false
// and every test that needs the lab must QSKIP with skipReason(): nothing
// is ever sent on the real network.
//
// Not thread-safe: use it from the test's main thread.

#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace velmarinth::test {

class NetworkLab {
public:
    // Enters the private namespaces. Call before QCoreApplication exists.
    static bool enterPrivateNetwork();
    static bool isolated();
    static QString skipReason();

    NetworkLab();
    ~NetworkLab();
    NetworkLab(const NetworkLab &) = delete;
    NetworkLab &operator=(const NetworkLab &) = delete;

    // Loopback up, the private system bus running. False with `error` set
    // when the lab cannot be built.
    bool setUp(QString *error = nullptr);
    // A set-up lab with one LAN port, "eth0" carrying `cidr` with the
    // multicast route: what most tests need. Null with `error` set when it
    // cannot be built.
    static std::unique_ptr<NetworkLab> withLan(const QString &cidr, QString *error);

    // A veth pair whose `name` end carries `cidr` (for example "eth0",
    // "198.18.0.2/24"); `multicastRoute` sends multicast without a chosen
    // interface out of it.
    bool addLan(const QString &name, const QString &cidr, bool multicastRoute = false, QString *error = nullptr);
    bool removeLan(const QString &name);

    struct AvahiOptions {
        QStringList allowInterfaces; // empty: every interface
        QString hostName = QStringLiteral("velmarinth-lab");
    };
    bool startAvahi(const AvahiOptions &options, QString *error = nullptr);
    bool startAvahi(QString *error = nullptr) { return startAvahi(AvahiOptions(), error); }
    void stopAvahi();
    // Ends the daemon without its clean-up (the pid file stays).
    void killAvahi();
    bool avahiRunning() const;
    qint64 avahiPid() const;
    QString avahiLog() const;

    // One resolved service as avahi-browse reports it.
    struct Service {
        QString interfaceName;
        QString name; // unescaped
        QString type;
        QString hostName;
        QString address;
        quint16 port = 0;
        QList<QByteArray> txt; // "key=value" items
        QByteArray txtValue(const QByteArray &key) const;
    };
    // `avahi-browse -rpkt type`, repeated until a service named `name`
    // (any when empty) is resolved or `timeoutMs` has passed.
    QList<Service> browse(const QString &type, const QString &name = QString(), int timeoutMs = 15000) const;
    // Unescapes avahi-browse's parseable output (\DDD and \X).
    static QByteArray unescape(const QByteArray &text);

    // Runs a program in the lab (argument list), output merged.
    static int run(const QString &program, const QStringList &args, QByteArray *output = nullptr,
                   int timeoutMs = 20000);
    // The same while this thread's event loop keeps running, so that
    // sockets of the process under test keep answering.
    static int runServing(const QString &program, const QStringList &args, QByteArray *output = nullptr,
                          int timeoutMs = 20000);
    // Loads an nftables ruleset text into the lab's kernel (`nft -f`).
    bool loadRuleset(const QByteArray &ruleset, QString *error = nullptr);

private:
    bool startDbus(QString *error);
    bool startDbusOnce(QString *why);
    QString scriptPath() const;

    QTemporaryDir m_dir;
    std::unique_ptr<QProcess> m_dbus;
    std::unique_ptr<QProcess> m_avahi;
    QByteArray m_avahiLog;
    QStringList m_lans;
};

} // namespace velmarinth::test

// Test mains for tests that need the lab: they enter the private namespaces
// before anything else, then run like VELMARINTH_TEST_MAIN(_CORE).
#define VELMARINTH_NETNS_TEST_MAIN_IMPL(TestObject, AppType)                                                       \
    VELMARINTH_TEST_MAIN_FIRST(TestObject, AppType, velmarinth::test::NetworkLab::enterPrivateNetwork())

#define VELMARINTH_NETNS_TEST_MAIN_CORE(TestObject) VELMARINTH_NETNS_TEST_MAIN_IMPL(TestObject, QCoreApplication)
#define VELMARINTH_NETNS_TEST_MAIN(TestObject) VELMARINTH_NETNS_TEST_MAIN_IMPL(TestObject, QApplication)
