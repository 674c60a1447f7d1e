// Discovery with Avahi inside a private network namespace: registration
// through Avahi's libdns_sd and the IPv4 self-check, the fall-back to the
// built-in responder (forced, Avahi stopped, Avahi publishing only a
// virtual adapter), re-registration, and what avahi-browse and multicast-dns
// see of it.

#include "DiscoveryTestSupport.h"

#include "airplay/AirPlayDiscovery.h"
#include "airplay/MdnsResponderWin.h"
#include "platform/dnssd/AvahiServiceProbe.h"
#include "platform/dnssd/DnsSd.h"
#include "tests/support/netns/NetworkLab.h"

#include <QElapsedTimer>
#include <QSignalSpy>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>

using namespace velmarinth;
using namespace velmarinth::test;
namespace dnssd = velmarinth::platform::dnssd;

namespace {

// The address this machine has on the lab's LAN, used with /24 to create it. Lookups of the host
// name must return it, and one expected log line repeats it literally, so the two have to be
// changed together.
const QString kLanAddress = QStringLiteral("198.18.0.2");

// Works on its own copy, so the caller's list keeps its order. Comparing sorted lists ignores the
// order of TXT entries but still notices a missing, extra or repeated one.
QList<QByteArray> sorted(QList<QByteArray> items)
{
    std::sort(items.begin(), items.end());
    return items;
}

// Self-check waits short enough for tests.
AirPlayDiscovery::Timings quickTimings()
{
    AirPlayDiscovery::Timings t;
    t.registerReplyWaitMs = 3000;
    t.attemptTimeoutMs = 1500;
    t.fallBackDelayMs = 300;
    return t;
}

// Returns true as soon as the text is in the log and false when the time runs out. A line logged
// before the call counts too, so tests clear the log before an action whose message may already be
// there from an earlier step.
bool waitForLog(const LogCapture &log, const QString &text, int timeoutMs = 15000)
{
    return spinUntil([&] { return log.contains(text); }, timeoutMs);
}

// Returns the first match, or null if there is none. The pointer leads into the list passed in, so
// the caller has to keep that list in a variable for as long as it uses the result.
const NetworkLab::Service *findService(const QList<NetworkLab::Service> &list, const QString &name)
{
    for (const NetworkLab::Service &s : list) {
        if (s.name == name)
            return &s;
    }
    return nullptr;
}

} // namespace

// One network lab serves the whole run: initTestCase() creates it and starts Avahi, and the tests
// then stop, kill or restrict that daemon as they need. cleanup() brings back a running daemon
// after each test. Each discovery test makes its own AirPlayDiscovery and log capture, acts on the
// object, waits for a log line that marks the result and then checks from outside with
// avahi-browse or an mDNS query.
class TestDiscoveryAvahi : public QObject {
    Q_OBJECT

private:
    // Created once in initTestCase() and shared by the tests, so changes made to its interfaces or
    // its daemon last until something undoes them.
    std::unique_ptr<NetworkLab> m_lab;

    // Stops the daemon first so that the new one starts with the given interface list. Avahi
    // publishes only on those interfaces, which is how one test confines it to a virtual adapter.
    void restartAvahi(const QStringList &interfaces = {"eth0"})
    {
        m_lab->stopAvahi();
        NetworkLab::AvahiOptions options;
        options.allowInterfaces = interfaces;
        QString error;
        QVERIFY2(m_lab->startAvahi(options, &error), qPrintable(error));
    }

    // Both services as avahi-browse resolves them, with the TXT records the
    // discovery object advertises for its current identity. Records of an
    // identity just replaced may linger for a moment in Avahi's cache.
    void verifyBrowsed(const AirPlayDiscovery &discovery, const QString &name, bool pin)
    {
        // The expected records come from the identity the object has at this moment, so this has
        // to be called after a change of name or PIN mode, with the matching pin value.
        const QList<QByteArray> airplayTxt =
            sorted(txtEntries(AirPlayDiscovery::airplayTxtRecord(discovery.deviceId(), discovery.publicKeyHex(), pin)));
        // The RAOP instance name is the device ID without colons, an @ and the receiver name:
        // 02:00:00:00:00:01 and "Lab Receiver" would give 020000000001@Lab Receiver.
        const QString raopName = discovery.deviceId().remove(':') + "@" + name;
        const QList<QByteArray> raopTxt = sorted(txtEntries(AirPlayDiscovery::raopTxtRecord(discovery.publicKeyHex(), pin)));

        // Copies that outlive the loop. findService() points into lists that are gone after each
        // pass.
        NetworkLab::Service airplay, raop;
        bool airplayFound = false, raopFound = false;
        QElapsedTimer clock;
        clock.start();
        // Being found is not enough: the loop goes on until both TXT sets match as well, so an old
        // record still in the cache means another try and not a failure. After 20 seconds it gives
        // up, and the checks below tell which part is missing or different.
        while (clock.elapsed() < 20000 && !(airplayFound && raopFound && sorted(airplay.txt) == airplayTxt
                                              && sorted(raop.txt) == raopTxt)) {
            const QList<NetworkLab::Service> airplayList = m_lab->browse("_airplay._tcp", name);
            if (const NetworkLab::Service *a = findService(airplayList, name)) {
                airplay = *a;
                airplayFound = true;
            }
            const QList<NetworkLab::Service> raopList = m_lab->browse("_raop._tcp", raopName);
            if (const NetworkLab::Service *r = findService(raopList, raopName)) {
                raop = *r;
                raopFound = true;
            }
        }
        QVERIFY2(airplayFound, qPrintable("avahi-browse does not resolve " + name + "\n" + m_lab->avahiLog().right(2000)));
        QVERIFY2(raopFound, qPrintable("avahi-browse does not resolve " + raopName));
        QCOMPARE(airplay.type, QString("_airplay._tcp"));
        QCOMPARE(airplay.port, quint16(7100));
        QCOMPARE(sorted(airplay.txt), airplayTxt);
        QCOMPARE(airplay.txtValue("pk"), discovery.publicKeyHex().toLatin1());
        QCOMPARE(raop.port, quint16(7100));
        QCOMPARE(sorted(raop.txt), raopTxt);
    }

private slots:
    // Skipping here skips the whole class. The isolation check comes first because the steps after
    // it create a network and start a daemon, and the tests go on to kill that daemon and rewrite
    // its pid file.
    void initTestCase()
    {
        if (!NetworkLab::isolated())
            QSKIP(qPrintable(NetworkLab::skipReason()));
        QVERIFY2(mdnsPackagesInstalled(), "node with multicast-dns and dns-packet (tests/package.json) is needed");
        QString error;
        m_lab = NetworkLab::withLan(kLanAddress + "/24", &error);
        QVERIFY2(m_lab, qPrintable(error));
        restartAvahi();
    }

    // Runs after each test, including a failed one, so that the next finds a daemon. One that is
    // still running is left as it is, so a test that changes the allowed interfaces has to restart
    // Avahi itself.
    void cleanup()
    {
        // The variable belongs to the process, so left in place it would make the self-check fail
        // in the tests that follow.
        qunsetenv("VELMARINTH_MDNS_SELFCHECK_FORCE_FAIL");
        if (!m_lab->avahiRunning())
            restartAvahi();
    }

    // Takes the probe through three states: a running daemon, a pid file whose process is dead,
    // and a pid file that names a different live process. Only the first may count as running.
    void serviceProbeFollowsTheDaemon()
    {
        platform::BonjourServiceStatus status = platform::probeBonjourService();
        QVERIFY(status.running);
        QVERIFY(status.onLan);
        QCOMPARE(status.detail, QStringLiteral("avahi-daemon is advertising on the LAN (pid %1, bound 0.0.0.0)")
                                    .arg(m_lab->avahiPid()));

        // Killed: its pid file stays behind, naming a dead process.
        m_lab->killAvahi();
        // Makes sure the stale file is really there. Without it, the checks below would only show
        // that a missing file is handled.
        QVERIFY(QFile::exists(platform::kAvahiPidFile));
        status = platform::probeBonjourService();
        QVERIFY(!status.running);
        QVERIFY(!status.onLan);
        QCOMPARE(status.detail, QString("avahi-daemon is not installed or not running"));

        // A pid file naming some other live process.
        QFile pidFile(platform::kAvahiPidFile);
        QVERIFY(pidFile.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The test's own process ID is certain to be alive but is not avahi-daemon, so a probe
        // that only asked whether the process exists would answer wrongly.
        pidFile.write(QByteArray::number(QCoreApplication::applicationPid()) + "\n");
        pidFile.close();
        QVERIFY(!platform::probeBonjourService().running);
        // Takes the made-up pid file away before cleanup() starts a new daemon.
        QFile::remove(platform::kAvahiPidFile);
    }

    // The normal course: start, registration through Avahi, self-check, firewall check and stop,
    // with the signal counts and log lines expected at each point.
    void registersThroughAvahiAndPassesTheSelfCheck()
    {
        LogCapture log;
        AirPlayDiscovery discovery;
        discovery.setTimings(quickTimings());
        discovery.updateReceiverName("Lab Receiver");
        // The spies are attached before start(), since discoveryStarted is emitted during that
        // call and would otherwise be missed.
        QSignalSpy started(&discovery, &AirPlayDiscovery::discoveryStarted);
        QSignalSpy stopped(&discovery, &AirPlayDiscovery::discoveryStopped);
        QSignalSpy inbound(&discovery, &AirPlayDiscovery::inboundStatusReady);
        QSignalSpy errors(&discovery, &AirPlayDiscovery::error);

        discovery.start();
        discovery.start(); // a second start registers nothing more
        QCOMPARE(started.size(), 1);
        QVERIFY(discovery.isRegistered());
        QVERIFY(!discovery.usesBuiltInResponder());
        QVERIFY(log.contains(QStringLiteral("AirPlayDiscovery: avahi-daemon is advertising on the LAN (pid %1, bound 0.0.0.0)")
                                 .arg(m_lab->avahiPid())));
        QVERIFY(log.contains(QStringLiteral("AirPlayDiscovery: registered _airplay._tcp + _raop._tcp as 'Lab Receiver' on "
                                            "port 7100 (deviceId=%1, pk=%2..., pin=off)")
                                 .arg(discovery.deviceId(), discovery.publicKeyHex().left(16))));

        QVERIFY2(waitForLog(log, "AirPlayDiscovery: IPv4 self-check OK - 'Lab Receiver' is advertised at velmarinth-lab.local"),
                 qPrintable(log.lines().join('\n')));
        QVERIFY(log.contains("which resolves to 198.18.0.2 (this PC)"));
        // These words appear in the log only when an attempt fails, so their absence shows that
        // the first check passed.
        QVERIFY(!log.contains("self-check attempt"));

        verifyBrowsed(discovery, "Lab Receiver", false);

        // The firewall probe ran on the pool: no ruleset here, nothing filters.
        QVERIFY(spinUntil([&] { return inbound.size() >= 1; }, 10000));
        QCOMPARE(discovery.inboundVerdict, 1);
        QVERIFY(discovery.inboundStatusText.isEmpty());
        QVERIFY(log.contains("AirPlayDiscovery: firewall check - firewall off for the active input chains (None)"));

        // Same or empty name: nothing is re-registered.
        log.clear();
        discovery.updateReceiverName("Lab Receiver");
        discovery.updateReceiverName(QString());
        QVERIFY(!log.contains("services unregistered"));

        discovery.stop();
        QCOMPARE(stopped.size(), 1);
        QVERIFY(log.contains("AirPlayDiscovery: services unregistered"));
        // A second stop() is a no-op: the count of discoveryStopped stays at 1.
        discovery.stop();
        QCOMPARE(stopped.size(), 1);
        QVERIFY(errors.isEmpty());
        // Waits until no AirPlay service is left to browse, so the next test does not meet records
        // of this one.
        QVERIFY(spinUntil([&] { return m_lab->browse("_airplay._tcp", QString(), 0).isEmpty(); }, 5000));
    }

    // Turning the PIN on gives the receiver another device ID and key, and turning it off brings
    // back the original pair. The count of identityChanged goes 1, 1, 2, 3: the repeated
    // setPinMode(true) adds nothing, and the last step turns the PIN on again through the config.
    void pinModeReRegistersTheRotatedIdentity()
    {
        LogCapture log;
        AirPlayDiscovery discovery;
        discovery.setTimings(quickTimings());
        discovery.updateReceiverName("Pin Receiver");
        QSignalSpy changed(&discovery, &AirPlayDiscovery::identityChanged);
        discovery.start();
        // Waits until the first registration is confirmed, so the change below replaces a service
        // that is really published.
        QVERIFY(waitForLog(log, "IPv4 self-check OK - 'Pin Receiver'"));
        const QString originalId = discovery.deviceId();
        const QString originalKey = discovery.publicKeyHex();

        log.clear();
        discovery.setPinMode(true);
        QCOMPARE(changed.size(), 1);
        QVERIFY(log.contains("AirPlayDiscovery: services unregistered"));
        QVERIFY(discovery.deviceId() != originalId);
        QVERIFY(discovery.publicKeyHex() != originalKey);
        verifyBrowsed(discovery, "Pin Receiver", true);
        // Kept in a variable because the pointers returned by findService() below lead into this
        // list.
        const QList<NetworkLab::Service> browsed = m_lab->browse("_airplay._tcp", "Pin Receiver");
        QCOMPARE(findService(browsed, "Pin Receiver")->txtValue("flags"), QByteArray("0x284"));
        QCOMPARE(findService(browsed, "Pin Receiver")->txtValue("pw"), QByteArray("1"));

        discovery.setPinMode(true);
        QCOMPARE(changed.size(), 1);

        discovery.setPinMode(false);
        QCOMPARE(changed.size(), 2);
        QCOMPARE(discovery.deviceId(), originalId);
        QCOMPARE(discovery.publicKeyHex(), originalKey);
        verifyBrowsed(discovery, "Pin Receiver", false);

        // A new name with the PIN on, as the settings apply them: one
        // re-registration, published under exactly that name.
        log.clear();
        ReceiverConfig config;
        config.receiverName = "Renamed Receiver";
        config.requirePin = true;
        // Name and PIN change in a single call. Handled one after the other they would log
        // "services unregistered" twice, which the count below rules out.
        discovery.setReceiverConfig(config);
        QCOMPARE(changed.size(), 3);
        QCOMPARE(log.count("AirPlayDiscovery: services unregistered"), 1);
        QVERIFY(waitForLog(log, "IPv4 self-check OK - 'Renamed Receiver' is advertised"));
        QVERIFY(!log.contains("name conflict"));
        verifyBrowsed(discovery, "Renamed Receiver", true);
    }

    // Eleven rounds, each with a new name, a pause 150 ms longer than the last and then a PIN
    // change. The pause decides how far the first registration has got when the second one
    // replaces it.
    void nameThenPinMomentsApartKeepTheName()
    {
        LogCapture log;
        AirPlayDiscovery discovery;
        discovery.setTimings(quickTimings());
        discovery.updateReceiverName("First Name");
        discovery.start();
        QVERIFY(waitForLog(log, "IPv4 self-check OK - 'First Name'"));

        // As the settings page applies them: a typed name, and the PIN
        // switch clicked a moment later. The second re-registration may
        // meet the first one's records still on the network: the
        // receiver's own name, which it keeps. The moment varies, as a
        // user's click does.
        bool pin = false;
        for (int delayMs = 0; delayMs <= 1500; delayMs += 150) {
            // The pause is part of the name, so records from an earlier round cannot pass for the
            // current ones.
            const QString name = QStringLiteral("Typed Name %1").arg(delayMs);
            log.clear();
            discovery.updateReceiverName(name);
            // qWait keeps the event loop running, so the registration and its self-check can
            // proceed during the pause.
            QTest::qWait(delayMs);
            pin = !pin;
            discovery.setPinMode(pin);
            // The closing quote right after the name matters: had Avahi renamed the service to
            // 'Typed Name 150 #2', this text would not match and the wait would fail.
            QVERIFY2(waitForLog(log, QStringLiteral("IPv4 self-check OK - '%1' is advertised").arg(name), 30000),
                     qPrintable(log.lines().join('\n')));
        }
        // The loop ends with a pause of 1500. The PIN has been flipped eleven times from off by
        // then, so it is on.
        verifyBrowsed(discovery, "Typed Name 1500", pin);
    }

    // Registration through Avahi works here, but the self-check is made to fail on both attempts,
    // after which the object must change to the built-in responder on its own and stay with it.
    void forcedSelfCheckFailureFallsBackToTheResponder()
    {
        qputenv("VELMARINTH_MDNS_SELFCHECK_FORCE_FAIL", "");
        LogCapture log;
        AirPlayDiscovery discovery;
        discovery.setTimings(quickTimings());
        discovery.updateReceiverName("Fallback Receiver");
        QSignalSpy started(&discovery, &AirPlayDiscovery::discoveryStarted);
        discovery.start();
        // Right after start() Avahi is still in use. The change comes later, once the second
        // attempt has failed.
        QVERIFY(!discovery.usesBuiltInResponder());

        QVERIFY2(waitForLog(log, "[built-in mDNS responder - Bonjour failed the IPv4 self-check twice]"),
                 qPrintable(log.lines().join('\n')));
        QCOMPARE(log.count("AirPlayDiscovery: IPv4 self-check forced to fail (VELMARINTH_MDNS_SELFCHECK_FORCE_FAIL)"), 2);
        QVERIFY(log.contains("AirPlayDiscovery: IPv4 self-check attempt 1/2 failed - Bonjour did not resolve its own "
                             "registration of 'Fallback Receiver'"));
        QVERIFY(log.contains("AirPlayDiscovery: IPv4 self-check attempt 2/2 failed"));
        QVERIFY(discovery.usesBuiltInResponder());
        QVERIFY(discovery.bonjourFailedSelfCheck());
        QCOMPARE(started.size(), 1); // not emitted again by the fall-back

        // Avahi now only relays what the built-in responder answers.
        verifyBrowsed(discovery, "Fallback Receiver", false);
        // Asks over multicast directly, without Avahi in between, to show that the answer is on
        // the network itself.
        const QList<QJsonObject> answers = MdnsPeer::run({"query", "_airplay._tcp.local", "PTR", "800"});
        QVERIFY(!answers.isEmpty());
        // Collects over the answers of the first reply, because the wanted pointer record need not
        // be the first one in it.
        bool sawInstance = false;
        for (const QJsonValue &v : answers.first().value("answers").toArray())
            sawInstance |= v.toObject().value("data").toString() == "Fallback Receiver._airplay._tcp.local";
        QVERIFY(sawInstance);

        // A rename re-registers through the responder, with no new self-check.
        log.clear();
        discovery.updateReceiverName("Renamed Receiver");
        QVERIFY(log.contains("AirPlayDiscovery: Bonjour failed the IPv4 self-check earlier in this run - publishing "
                             "with the built-in responder instead"));
        QVERIFY(discovery.usesBuiltInResponder());
        // Allows time for a self-check that should not happen, since its log line could not show
        // up before the event loop has run.
        spin(500);
        QVERIFY(!log.contains("self-check forced to fail"));
        // Browsing must find the new name, so the rename reached the network and not just the log.
        verifyBrowsed(discovery, "Renamed Receiver", false);
    }

    // With no daemon the choice is made inside start(): the responder is in use as soon as the
    // call returns, and no self-check follows. That is why this test sets no short timings.
    void withAvahiStoppedTheResponderPublishes()
    {
        m_lab->stopAvahi();
        LogCapture log;
        AirPlayDiscovery discovery;
        discovery.updateReceiverName("Quiet Receiver");
        QSignalSpy started(&discovery, &AirPlayDiscovery::discoveryStarted);
        discovery.start();
        QCOMPARE(started.size(), 1);
        QVERIFY(discovery.usesBuiltInResponder());
        QVERIFY(log.contains("AirPlayDiscovery: avahi-daemon is not installed or not running"));
        QVERIFY(log.contains("[built-in mDNS responder - Bonjour unavailable; discovery may be slower to appear]"));
        QVERIFY(!log.contains("self-check"));

        // The answer, and perhaps one of the first announcements.
        const QList<QJsonObject> answers = MdnsPeer::run({"query", "Quiet Receiver._airplay._tcp.local", "TXT", "800"});
        QVERIFY(!answers.isEmpty());
        bool sawTxt = false;
        for (const QJsonValue &v : answers.first().value("answers").toArray()) {
            const QJsonObject a = v.toObject();
            // Type, name and data must match in the same record. The peer reports TXT data as hex,
            // so the expected record is converted before it is compared.
            sawTxt |= a.value("type").toString() == "TXT" && a.value("name").toString() == "Quiet Receiver._airplay._tcp.local"
                && a.value("data").toString().toLatin1()
                    == AirPlayDiscovery::airplayTxtRecord(discovery.deviceId(), discovery.publicKeyHex(), false).toHex();
        }
        QVERIFY(sawTxt);

        // Avahi started afterwards learns the services from the responder.
        restartAvahi();
        verifyBrowsed(discovery, "Quiet Receiver", false);
    }

    // Avahi may publish only on wg0, so its host name resolves to 198.18.9.2. The self-check does
    // not accept that address as this PC, fails twice and hands over to the responder, which must
    // then be visible to avahi-browse.
    void selfCheckRejectsAHostOnAVirtualAdapter()
    {
        QString error;
        QVERIFY2(m_lab->addLan("wg0", "198.18.9.2/24", false, &error), qPrintable(error));
        restartAvahi({"wg0"});
        LogCapture log;
        AirPlayDiscovery discovery;
        discovery.setTimings(quickTimings());
        discovery.updateReceiverName("Tunnel Receiver");
        discovery.start();
        QVERIFY2(waitForLog(log, "[built-in mDNS responder - Bonjour failed the IPv4 self-check twice]", 20000),
                 qPrintable(log.lines().join('\n')));
        QVERIFY(log.contains("AirPlayDiscovery: IPv4 self-check attempt 1/2 failed - Bonjour's host "
                             "'velmarinth-lab.local.' resolves to 198.18.9.2, none of which is this PC"));
        verifyBrowsed(discovery, "Tunnel Receiver", false);
        // Undone in this order for the tests that follow: first the services go, then the adapter,
        // then Avahi returns to eth0. cleanup() would not do it, because the daemon is still
        // running.
        discovery.stop();
        m_lab->removeLan("wg0");
        restartAvahi();
    }

    void nameConflictIsFollowedByTheSelfCheck()
    {
        // Another receiver on the network already answers for the name.
        MdnsResponderWin other;
        // The other responder is a local object declared before the discovery object, so it holds
        // the name until the test ends.
        QVERIFY(other.start("other-receiver",
                            {{"Busy Name", "_airplay._tcp", 7000,
                              AirPlayDiscovery::airplayTxtRecord("02:00:00:00:00:01", QString(), false)}}));

        LogCapture log;
        AirPlayDiscovery discovery;
        discovery.setTimings(quickTimings());
        discovery.updateReceiverName("Busy Name");
        discovery.start();
        // Avahi settles the conflict by registering "Busy Name #2". The self-check has to look for
        // that name and not the requested one, or it would find the other receiver.
        QVERIFY2(waitForLog(log, "IPv4 self-check OK - 'Busy Name #2'"), qPrintable(log.lines().join('\n')));
        QVERIFY(log.contains("AirPlayDiscovery: Bonjour registered 'Busy Name' as 'Busy Name #2' (name conflict on the network)"));
    }

    // Looks up the lab's host name through DNSServiceGetAddrInfo, once with the reference released
    // after the reply and once with it released inside the callback, which callers are allowed to
    // do.
    void addressLookUpRunsOverQueryRecord()
    {
        // Passed to the callback as its context. The error starts at 1 so that the later
        // comparison with 0 holds only if the callback has stored a success.
        struct Result {
            int calls = 0;
            int error = 1;
            quint32 flags = 0;
            QString address;
            QString host;
            bool releaseInside = false;
            dnssd::DNSServiceRef ref = nullptr;
        } result;
        // The lambda captures nothing, so it converts to the plain function pointer the C
        // interface expects. Its state comes in through the context argument.
        auto reply = [](dnssd::DNSServiceRef ref, dnssd::DNSServiceFlags flags, uint32_t, dnssd::DNSServiceErrorType error,
                        const char *hostname, const sockaddr *address, uint32_t, void *context) {
            auto *r = static_cast<Result *>(context);
            ++r->calls;
            r->error = error;
            r->flags = flags;
            r->host = QString::fromUtf8(hostname);
            if (address && address->sa_family == AF_INET) {
                char text[INET_ADDRSTRLEN];
                inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(address)->sin_addr, text, sizeof text);
                r->address = QString::fromLatin1(text);
            }
            // Clearing the stored reference after the release tells the code after the wait not to
            // release it a second time.
            if (r->releaseInside) {
                dnssd::DNSServiceRefDeallocate(ref);
                r->ref = nullptr;
            }
        };
        QVERIFY(dnssd::libraryLoaded());
        for (const bool releaseInside : {false, true}) {
            result = Result();
            result.releaseInside = releaseInside;
            QCOMPARE(dnssd::DNSServiceGetAddrInfo(&result.ref, 0, 0, dnssd::kDNSServiceProtocol_IPv4,
                                                  "velmarinth-lab.local.", reply, &result),
                     dnssd::kDNSServiceErr_NoError);
            const int fd = dnssd::DNSServiceRefSockFD(result.ref);
            QVERIFY(fd >= 0);
            // DNSServiceProcessResult blocks when there is nothing to read, so it is called only
            // after poll reports data. When the callback has released the reference, calls is
            // already above 0 and the wait ends without using the closed socket again.
            const bool answered = spinUntil([&] {
                pollfd p {fd, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0)
                    dnssd::DNSServiceProcessResult(result.ref);
                return result.calls > 0;
            }, 10000);
            QVERIFY(answered);
            QCOMPARE(result.error, 0);
            QVERIFY(result.flags & dnssd::kDNSServiceFlagsAdd);
            QCOMPARE(result.address, kLanAddress);
            // Compares the beginning only, so the name passes with or without a trailing dot.
            QVERIFY(result.host.startsWith("velmarinth-lab.local"));
            if (result.ref)
                dnssd::DNSServiceRefDeallocate(result.ref);
        }

        // Asking for IPv4 and IPv6 together must be refused at once. The reference stays null, so
        // there is nothing to release.
        dnssd::DNSServiceRef ref = nullptr;
        QCOMPARE(dnssd::DNSServiceGetAddrInfo(&ref, 0, 0, dnssd::kDNSServiceProtocol_IPv4 | dnssd::kDNSServiceProtocol_IPv6,
                                              "velmarinth-lab.local.", reply, &result),
                 dnssd::kDNSServiceErr_Unsupported);
        QVERIFY(!ref);
    }
};

// The moc output follows because the test class is defined in this .cpp, and its slots are found
// through that meta-object code.
VELMARINTH_NETNS_TEST_MAIN_CORE(TestDiscoveryAvahi)
#include "tst_discovery_avahi.moc"
