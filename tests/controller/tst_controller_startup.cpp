// The controller's start-up of the receiver's network front, inside a
// private network namespace with Avahi: discovery registers before the
// control server listens on 7100, the media ports are written first, the
// TXT "pk" always equals the "pk" of /info (also after a pairing reset), a
// busy control port is logged once and start-up goes on; and the real
// program, started as a process, is seen by avahi-browse.

#include "tests/airplay/AirPlayTestSupport.h"

#include "airplay/AirPlayDiscovery.h"
#include "airplay/AirPlayServer.h"
#include "app/controller/VelmarinthApp.h"
#include "foundation/SettingsStore.h"
#include "tests/support/netns/NetworkLab.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTcpServer>

#include <memory>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

// Bounds on events, not speed: a sanitizer build on a busy 2-core machine
// takes many seconds to start the program and reach the network.
constexpr int kEventBoundMs = 90000;

// The whole captured log is searched on each poll, so a line written before the call counts too.
// Returns false once the time runs out.
bool waitForLog(const LogCapture &log, const QString &text, int timeoutMs = kEventBoundMs)
{
    return spinUntil([&] { return log.contains(text); }, timeoutMs);
}

// Gives the first line that contains the text, or -1. The ordering check in
// startUpPublishesThenListens relies on the -1: a missing line can't be greater than the one
// before it, so the chain fails.
int indexOf(const QStringList &lines, const QString &text)
{
    for (int i = 0; i < lines.size(); ++i) {
        if (lines[i].contains(text))
            return i;
    }
    return -1;
}

// The TXT "pk" of the receiver as avahi-browse resolves it, once it equals `expected`.
QByteArray browsedKey(const NetworkLab &lab, const QString &name, const QByteArray &expected)
{
    QByteArray pk;
    QElapsedTimer clock;
    clock.start();
    // Browses again until the expected key turns up, since a changed TXT record may take a while
    // to reach the browser. On timeout the last key seen is returned, so the caller's QCOMPARE
    // shows the stale value, or an empty one if the name was never found. The clock is read only
    // between browses, so a slow browse can overrun the bound.
    while (clock.elapsed() < kEventBoundMs) {
        for (const NetworkLab::Service &s : lab.browse("_airplay._tcp", name)) {
            if (s.name == name)
                pk = s.txtValue("pk");
        }
        if (pk == expected)
            break;
    }
    return pk;
}

// The "pk" and "deviceID" of GET /info on the control port, read by plistlib.
QPair<QByteArray, QString> infoIdentity()
{
    // Needs a control server listening on 7100. An absent key in the plist ends as an empty value,
    // which then fails the caller's comparison.
    const QJsonArray replies = runPythonClient(7100, QJsonArray {request("GET", "/info")});
    const QJsonObject items = replies.first().toObject().value("plist").toObject().value("items").toObject();
    return {items.value("pk").toObject().value("value").toString().toLatin1(),
            items.value("deviceID").toObject().value("value").toString()};
}

} // namespace

// The slots run in the order written and share one lab network. Each in-process app is a local of
// its slot, so it is gone, and port 7100 with it, before the next slot starts. A skip in
// initTestCase skips them all.
class TestControllerStartup : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<NetworkLab> m_lab;

private slots:
    void initTestCase()
    {
        if (!NetworkLab::isolated())
            QSKIP(qPrintable(NetworkLab::skipReason()));
        QString error;
        m_lab = NetworkLab::withLan("198.18.0.2/24", &error);
        QVERIFY2(m_lab, qPrintable(error));
        NetworkLab::AvahiOptions options;
        options.allowInterfaces = {"eth0"};
        QVERIFY2(m_lab->startAvahi(options, &error), qPrintable(error));
        // Update checks stay on loopback, where they are refused at once.
        QVERIFY(SettingsStore::instance().save({{"receiver_name", "Startup Receiver"},
                                                {"update_feed_url", "http://127.0.0.1:9/appcast.xml"}}));
    }

    void startUpPublishesThenListens()
    {
        // Declared outside the block so that it outlives the app: the two checks after the block
        // read what was logged up to and including the app's destruction.
        LogCapture log;
        {
            VelmarinthApp app;
            app.init();
            AirPlayDiscovery *discovery = app.discovery();
            AirPlayServer *server = app.controlServer();
            QVERIFY(discovery->isRegistered());
            QVERIFY(server->isListening());
            QCOMPARE(server->serverPort(), quint16(7100));
            QCOMPARE(server->videoDataPort, quint16(7200));
            // This port has no fixed number, so it is only checked for being set; its actual value
            // is put into the expected "Ports:" line below.
            QVERIFY(server->timingPort != 0);

            const QStringList lines = log.lines();
            const int first = indexOf(lines, "Initialising VelmarinthApp...");
            const int key = indexOf(lines, "Identity public key: " + discovery->publicKeyHex().left(16) + "...");
            const int pin = indexOf(lines, "PIN mode: OFF | Receiver: Startup Receiver");
            const int registered = indexOf(lines, "AirPlayDiscovery: registered _airplay._tcp + _raop._tcp as 'Startup Receiver'");
            const int ports = indexOf(lines, QStringLiteral("Ports: video= 7200 ntp= %1 audio= 6000 audioCtrl= 6001")
                                                 .arg(server->timingPort));
            const int listening = indexOf(lines, "[AirPlay] Control server listening on");
            const int done = indexOf(lines, "VelmarinthApp initialised. Waiting for AirPlay connections...");
            // Each index must be greater than the one before, so this proves both that all seven
            // lines exist and that they came in this order. Had "Identity public key" not been
            // logged, key would be -1 and key > first false.
            QVERIFY2(first >= 0 && key > first && pin > key && registered > pin && ports > registered
                         && listening > ports && done > listening,
                     qPrintable(lines.join('\n')));

            QVERIFY(waitForLog(log, "AirPlayDiscovery: IPv4 self-check OK - 'Startup Receiver'"));

            // What phones see on the network and what /info says agree.
            const QByteArray pk = discovery->publicKeyHex().toLatin1();
            QCOMPARE(browsedKey(*m_lab, "Startup Receiver", pk), pk);
            const auto info = infoIdentity();
            QCOMPARE(info.first, pk);
            QCOMPARE(info.second, discovery->deviceId());
        }
        QVERIFY(log.contains("AirPlayDiscovery: services unregistered"));
        QVERIFY(log.contains("VelmarinthApp stopped."));
    }

    void pairingResetKeepsTxtAndInfoInStep()
    {
        LogCapture log;
        VelmarinthApp app;
        app.init();
        AirPlayDiscovery *discovery = app.discovery();
        const QByteArray before = discovery->publicKeyHex().toLatin1();
        // Waits until the first registration has been confirmed, so that the reset replaces a
        // service that is already published.
        QVERIFY(waitForLog(log, "IPv4 self-check OK"));

        // The test raises the signal itself instead of failing SRP repeatedly. The checks that
        // follow don't run the event loop, so the whole rotation has to happen inside the emit; a
        // queued connection would fail them.
        emit app.controlServer()->pairingResetNeeded();
        QVERIFY(log.contains("Pairing reset: rotating identity after repeated SRP failures"));
        QVERIFY(log.contains("Server identity updated from discovery rotation"));
        const QByteArray after = discovery->publicKeyHex().toLatin1();
        QVERIFY(after != before);

        // Goes before the single browse below, which doesn't retry: by then the new record is
        // known to be visible.
        QCOMPARE(browsedKey(*m_lab, "Startup Receiver", after), after);
        const auto info = infoIdentity();
        QCOMPARE(info.first, after);
        QCOMPARE(info.second, discovery->deviceId());
        const QList<NetworkLab::Service> browsed = m_lab->browse("_airplay._tcp", "Startup Receiver");
        QVERIFY(!browsed.isEmpty());
        QCOMPARE(browsed.first().txtValue("deviceid"), discovery->deviceId().toLatin1());
        QCOMPARE(browsed.first().txtValue("pw"), QByteArray("1"));

        // A second reset rotates again.
        emit app.controlServer()->pairingResetNeeded();
        QVERIFY(discovery->publicKeyHex().toLatin1() != after);
        QCOMPARE(infoIdentity().first, discovery->publicKeyHex().toLatin1());
    }

    void busyControlPortIsLoggedOnce()
    {
        // Takes the port before the app exists and, being declared first, is destroyed after it,
        // so the port stays busy for the app's whole life.
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::Any, 7100));
        LogCapture log;
        VelmarinthApp app;
        app.init();
        QCOMPARE(log.count("Failed to start AirPlay server on port 7100"), 1);
        QVERIFY(log.contains("VelmarinthApp initialised. Waiting for AirPlay connections..."));
        QVERIFY(!app.controlServer()->isListening());
        QVERIFY(app.discovery()->isRegistered());
    }

    void theProgramIsSeenOnTheNetwork()
    {
        const QString program = TestEnv::binaryDir() + "/app/velmarinth";
        QVERIFY2(QFile::exists(program), qPrintable(program));
        const QString logFile = TestEnv::root() + "/program.log";
        // Starting from this process's environment lets the program find the settings saved in
        // initTestCase, including the receiver name looked for below.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("VELMARINTH_LOG", logFile);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        QProcess velmarinth;
        velmarinth.setProcessEnvironment(env);
        velmarinth.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        velmarinth.setStandardOutputFile(QProcess::nullDevice());
        velmarinth.start(program, {});
        QVERIFY(velmarinth.waitForStarted());

        // Reads the file afresh on each call; until the program has created it, the result is
        // empty.
        auto logText = [&] {
            QFile f(logFile);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        // The result is kept and checked only after the program has been stopped, because a
        // failing QVERIFY leaves the slot at once and would skip the orderly terminate.
        const bool checked = spinUntil([&] { return logText().contains("IPv4 self-check OK - 'Startup Receiver'"); },
                                       kEventBoundMs);
        // Both browses have to come before terminate, as the services disappear with the program.
        const QList<NetworkLab::Service> airplay = m_lab->browse("_airplay._tcp", "Startup Receiver");
        const QList<NetworkLab::Service> raop = m_lab->browse("_raop._tcp");
        velmarinth.terminate();
        if (!velmarinth.waitForFinished(30000))
            velmarinth.kill();
        QVERIFY2(checked, logText().constData());
        QVERIFY(logText().contains("which resolves to 198.18.0.2 (this PC)"));
        QVERIFY(!airplay.isEmpty());
        QCOMPARE(airplay.first().port, quint16(7100));
        QVERIFY(!airplay.first().txtValue("pk").isEmpty());
        QVERIFY(!raop.isEmpty());
        // The _raop._tcp name has a prefix before "@", so the browse above couldn't filter by the
        // plain receiver name and only the ending is compared.
        QVERIFY(raop.first().name.endsWith("@Startup Receiver"));
        QCOMPARE(raop.first().port, quint16(7100));
    }
};

VELMARINTH_NETNS_TEST_MAIN(TestControllerStartup)
#include "tst_controller_startup.moc"
