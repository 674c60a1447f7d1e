// Discovery on a machine without Avahi's library (VELMARINTH_DNSSD_LIBRARY
// names a file that does not exist), inside a private network namespace:
// every DNS-SD call fails with its defined value, the built-in responder
// publishes, and with UDP 5353 held by another program both ways fail with
// their errors.

#include "DiscoveryTestSupport.h"

#include "airplay/AirPlayDiscovery.h"
#include "platform/dnssd/DnsSd.h"
#include "tests/support/netns/NetworkLab.h"

#include <QSignalSpy>
#include <QUdpSocket>

#include <memory>

using namespace velmarinth;
using namespace velmarinth::test;
namespace dnssd = velmarinth::platform::dnssd;

// Exercises the discovery code when the DNS-SD client library cannot be loaded, from the single
// wrapper calls up to a whole AirPlayDiscovery object. Qt Test runs the private slots in the order
// they are declared, and this order matters. The first case needs no network, the second puts a
// lab network into m_lab, and the last two skip themselves when m_lab is still null. Those two
// follow the fallback: first the built-in responder answers a real query, then its port is
// occupied so that both ways of publishing fail.
class TestDiscoveryWithoutAvahi : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<NetworkLab> m_lab;

private slots:
    void everyCallFailsWithItsDefinedValue()
    {
        // Needs no network: nothing is sent.
        QVERIFY(!dnssd::libraryLoaded());
        // Ties the failure to the configured name, so the case cannot pass merely because the
        // machine lacks the usual library.
        QCOMPARE(QByteArray(dnssd::libraryName()), qgetenv("VELMARINTH_DNSSD_LIBRARY"));
        // Starts null, is offered to four calls that could fill it, and must be null at the end: a
        // failed call leaves no handle behind.
        dnssd::DNSServiceRef ref = nullptr;
        QCOMPARE(dnssd::DNSServiceRegister(&ref, 0, 0, "x", "_airplay._tcp", nullptr, nullptr, 0x9c1b, 0, nullptr,
                                           nullptr, nullptr),
                 dnssd::kDNSServiceErr_ServiceNotRunning);
        QCOMPARE(dnssd::DNSServiceResolve(&ref, 0, 0, "x", "_airplay._tcp", "local.", nullptr, nullptr),
                 dnssd::kDNSServiceErr_ServiceNotRunning);
        QCOMPARE(dnssd::DNSServiceGetAddrInfo(&ref, 0, 0, dnssd::kDNSServiceProtocol_IPv4, "x.local.", nullptr, nullptr),
                 dnssd::kDNSServiceErr_ServiceNotRunning);
        QCOMPARE(dnssd::DNSServiceQueryRecord(&ref, 0, 0, "x.local.", 1, 1, nullptr, nullptr),
                 dnssd::kDNSServiceErr_ServiceNotRunning);
        QCOMPARE(dnssd::DNSServiceProcessResult(ref), dnssd::kDNSServiceErr_ServiceNotRunning);
        QCOMPARE(dnssd::DNSServiceRefSockFD(ref), -1);
        dnssd::DNSServiceRefDeallocate(ref); // no effect
        QVERIFY(!ref);
    }

    void initNetwork()
    {
        if (!NetworkLab::isolated())
            QSKIP(qPrintable(NetworkLab::skipReason()));
        QString error;
        // A null lab means the setup failed, with the reason in error.
        m_lab = NetworkLab::withLan("198.18.0.2/24", &error);
        QVERIFY2(m_lab, qPrintable(error));
    }

    void theResponderPublishes()
    {
        if (!m_lab)
            QSKIP(qPrintable(NetworkLab::skipReason()));
        // Created before discovery, so that messages logged while it is constructed and started
        // are captured too.
        LogCapture log;
        AirPlayDiscovery discovery;
        discovery.updateReceiverName("No Avahi");
        QSignalSpy errors(&discovery, &AirPlayDiscovery::error);
        discovery.start();
        QVERIFY(discovery.isRegistered());
        QVERIFY(discovery.usesBuiltInResponder());
        QVERIFY(errors.isEmpty());
        QVERIFY(log.contains("AirPlayDiscovery: avahi-daemon is not installed or not running"));
        // The answer, and perhaps one of the first announcements.
        const QList<QJsonObject> packets = MdnsPeer::run({"query", "_raop._tcp.local", "PTR", "700"});
        QVERIFY(!packets.isEmpty());
        QStringList instances;
        // An answer may carry other records, so just the PTR records of the queried type count.
        // Comparing the whole list below also rejects a duplicate. A device id C2:2E:61:98:E2:F0
        // would give C22E6198E2F0@No Avahi._raop._tcp.local.
        for (const QJsonValue &v : packets.first().value("answers").toArray()) {
            if (v.toObject().value("name").toString() == "_raop._tcp.local")
                instances.append(v.toObject().value("data").toString());
        }
        QCOMPARE(instances, QStringList {discovery.deviceId().remove(':') + "@No Avahi._raop._tcp.local"});
    }

    void withPort5353TakenBothWaysFail()
    {
        if (!m_lab)
            QSKIP(qPrintable(NetworkLab::skipReason()));
        // Held by pointer so that the port can be released before the second start.
        // DontShareAddress stops the responder from binding beside it.
        auto holder = std::make_unique<QUdpSocket>();
        QVERIFY(holder->bind(QHostAddress::AnyIPv4, 5353, QUdpSocket::DontShareAddress));

        LogCapture log;
        AirPlayDiscovery discovery;
        QSignalSpy started(&discovery, &AirPlayDiscovery::discoveryStarted);
        QSignalSpy errors(&discovery, &AirPlayDiscovery::error);
        discovery.start();
        // Both errors are emitted inside start(), as no event loop runs in between. The order
        // shows the sequence: responder first, then the library, whose -65563 is
        // kDNSServiceErr_ServiceNotRunning.
        QCOMPARE(errors.size(), 2);
        QCOMPARE(errors[0].first().toString(), QString("Failed to start the mDNS responder (UDP 5353 unavailable)"));
        QCOMPARE(errors[1].first().toString(), QString("Failed to register _airplay._tcp (error -65563)"));
        QVERIFY(log.contains("AirPlayDiscovery: built-in responder unavailable; registering with Bonjour regardless"));
        QVERIFY(!discovery.isRegistered());
        QVERIFY(started.isEmpty());

        // The responder stays given up for this object's life.
        holder.reset();
        // The port is free now, yet the count grows from 2 to 3 and not to 4: just the library
        // registration is tried again.
        discovery.start();
        QCOMPARE(errors.size(), 3);
        QCOMPARE(errors[2].first().toString(), QString("Failed to register _airplay._tcp (error -65563)"));
    }
};

VELMARINTH_NETNS_TEST_MAIN_CORE(TestDiscoveryWithoutAvahi)
#include "tst_discovery_without_avahi.moc"
