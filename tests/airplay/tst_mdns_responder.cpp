// The built-in mDNS responder against an independent client (the npm
// packages multicast-dns and dns-packet), inside a private network namespace
// with one LAN port.

#include "DiscoveryTestSupport.h"

#include "airplay/AirPlayDiscovery.h"
#include "airplay/MdnsResponderWin.h"
#include "tests/support/netns/NetworkLab.h"

#include <QUdpSocket>

#include <memory>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

// Drives a real MdnsResponderWin over UDP 5353 and checks what an independent mDNS client receives
// from it. The first test step builds the private network, and nearly all tests then start a fresh
// responder with long timers, send one query through MdnsPeer and inspect the decoded packets as
// JSON. Where the exact wire form matters, QueryBuilder supplies the query bytes, or the raw reply
// is compared through its hex field. The responder must be gone before the next test begins,
// because all of them use the same port.
const QString kLanAddress = QStringLiteral("198.18.0.2");
const QByteArray kHost = "Velmarinth-Lab";
// Must stay kHost plus ".local"; the expected log text and the query table spell the same name out
// literally.
const QString kHostName = QStringLiteral("Velmarinth-Lab.local");

QList<MdnsService> services(const QByteArray &name = "Living Room", const QByteArray &airplayTxt = QByteArray())
{
    // A null airplayTxt asks for the generated record, while an empty but non-null array is used
    // as it stands. The fixed arguments make two calls return equal lists, which lets a test
    // compare replies with a second call.
    const QByteArray txt = airplayTxt.isNull()
        ? AirPlayDiscovery::airplayTxtRecord(QStringLiteral("C2:2E:61:98:E2:F0"), QString(64, QLatin1Char('a')), false)
        : airplayTxt;
    return {
        {name, "_airplay._tcp", 7100, txt},
        {"C22E6198E2F0@" + name, "_raop._tcp", 7100, AirPlayDiscovery::raopTxtRecord(QString(64, QLatin1Char('a')), false)},
    };
}

// Returns the first match, with the name compared without case and the type exactly. A missing
// record gives an empty object, so a following comparison of its data against a real value fails.
QJsonObject findAnswer(const QJsonObject &packet, const QString &name, const QString &type)
{
    for (const QJsonValue &v : packet.value("answers").toArray()) {
        const QJsonObject a = v.toObject();
        if (a.value("name").toString().compare(name, Qt::CaseInsensitive) == 0 && a.value("type").toString() == type)
            return a;
    }
    return {};
}

int countType(const QJsonObject &packet, const QString &type)
{
    int n = 0;
    for (const QJsonValue &v : packet.value("answers").toArray())
        n += v.toObject().value("type").toString() == type ? 1 : 0;
    return n;
}

} // namespace

class TestMdnsResponder : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<NetworkLab> m_lab;
    std::unique_ptr<MdnsResponderWin> m_responder;

    // A responder that announces once and then stays quiet, so that the
    // packets a test sees are the answers it asked for.
    void startQuiet(const QList<MdnsService> &list = services(), const QByteArray &host = kHost)
    {
        m_responder = std::make_unique<MdnsResponderWin>();
        // Ten minutes is far longer than a test runs, so no timer adds an announcement or a rescan
        // to the packets being counted.
        MdnsResponderWin::Intervals quiet;
        quiet.announceMs = 600000;
        quiet.slowAnnounceMs = 600000;
        quiet.rescanMs = 600000;
        m_responder->setIntervals(quiet);
        QVERIFY(m_responder->start(host, list));
        spin(100); // the first announcement is out before the peer listens
    }

    static QList<QJsonObject> ask(const QString &name, const QString &type)
    {
        return MdnsPeer::run({"query", name, type, "700"});
    }
    // Hex carries arbitrary bytes, zeros included, through a text argument. This is how malformed
    // packets reach the responder.
    static QList<QJsonObject> askRaw(const QByteArray &query)
    {
        return MdnsPeer::run({"raw", QString::fromLatin1(query.toHex()), "700"});
    }

private slots:
    // QSKIP or a failure here keeps all the tests from running, so none of them touches the host's
    // real network. The lab stays in m_lab for the whole run and is shared by the tests.
    void initTestCase()
    {
        if (!NetworkLab::isolated())
            QSKIP(qPrintable(NetworkLab::skipReason()));
        QVERIFY2(mdnsPackagesInstalled(), "node with multicast-dns and dns-packet (tests/package.json) is needed");
        QString error;
        m_lab = NetworkLab::withLan(kLanAddress + "/24", &error);
        QVERIFY2(m_lab, qPrintable(error));
    }

    // Qt Test calls this after each test and each data row, also after a failure, so a responder
    // left in m_responder does not hold the port for the next one.
    void cleanup() { m_responder.reset(); }

    void ptrQueryGetsTheFullAnswerSet()
    {
        // The capture has to exist before the start, since both messages checked below are logged
        // while starting.
        LogCapture log;
        startQuiet();
        QVERIFY(log.contains("mDNS(win): joined 224.0.0.251 on 'eth0'"));
        QVERIFY(log.contains("mDNS(win): responding on UDP 5353 for 2 service(s) as 'Velmarinth-Lab.local' across 1 "
                             "interface address(es)"));

        const QList<QJsonObject> packets = ask("_airplay._tcp.local", "PTR");
        // Exactly one packet rules out silence, a duplicate reply and an answer split over several
        // packets.
        QCOMPARE(packets.size(), 1);
        const QJsonObject p = packets.first();
        QCOMPARE(p.value("type").toString(), QString("response"));
        // The decoder reports the response bit through "type", so only the authoritative bit is
        // left in the flags.
        QCOMPARE(p.value("flags").toInt(), 0x0400); // authoritative
        QCOMPARE(p.value("questions").toInt(), 0);
        // Three records per service and one address; no enumeration records.
        QCOMPARE(p.value("answers").toArray().size(), 7);
        QCOMPARE(countType(p, "PTR"), 2);

        struct Expected {
            QString type;
            QString instance;
            QByteArray txt;
        };
        const QList<MdnsService> list = services();
        for (const MdnsService &s : list) {
            const QString typeName = QString::fromUtf8(s.serviceType) + ".local";
            // For the second service this gives "C22E6198E2F0@Living Room._raop._tcp.local", the
            // owner name of both its SRV and its TXT record.
            const QString instance = QString::fromUtf8(s.instanceName) + "." + typeName;
            const QJsonObject ptr = findAnswer(p, typeName, "PTR");
            QCOMPARE(ptr.value("data").toString(), instance);
            QCOMPARE(ptr.value("class").toString(), QString("IN"));
            // Many devices may own a PTR record for the same service type, so a flush bit here
            // would make clients drop the other devices' entries. SRV, TXT and A belong to this
            // host alone and do carry it.
            QCOMPARE(ptr.value("flush").toBool(), false);
            QCOMPARE(ptr.value("ttl").toInt(), 4500);

            const QJsonObject srv = findAnswer(p, instance, "SRV");
            QCOMPARE(srv.value("class").toString(), QString("IN"));
            QCOMPARE(srv.value("flush").toBool(), true);
            QCOMPARE(srv.value("ttl").toInt(), 120);
            const QJsonObject target = srv.value("data").toObject();
            QCOMPARE(target.value("port").toInt(), 7100);
            QCOMPARE(target.value("priority").toInt(), 0);
            QCOMPARE(target.value("weight").toInt(), 0);
            QCOMPARE(target.value("target").toString(), kHostName);

            const QJsonObject txt = findAnswer(p, instance, "TXT");
            QCOMPARE(txt.value("flush").toBool(), true);
            QCOMPARE(txt.value("ttl").toInt(), 120);
            // Comparing the hex of the whole record data covers the length byte before each string
            // as well as the text.
            QCOMPARE(txt.value("data").toString().toLatin1(), s.txt.toHex());
        }
        const QJsonObject a = findAnswer(p, kHostName, "A");
        QCOMPARE(a.value("data").toString(), kLanAddress);
        QCOMPARE(a.value("flush").toBool(), true);
        QCOMPARE(a.value("ttl").toInt(), 120);
    }

    void enumerationQueryAddsTheServiceTypes()
    {
        startQuiet();
        const QList<QJsonObject> packets = ask("_services._dns-sd._udp.local", "PTR");
        QCOMPARE(packets.size(), 1);
        const QJsonObject p = packets.first();
        // The seven records of a normal answer plus one enumeration PTR for each of the two
        // service types.
        QCOMPARE(p.value("answers").toArray().size(), 9);
        QStringList types;
        for (const QJsonValue &v : p.value("answers").toArray()) {
            const QJsonObject a = v.toObject();
            if (a.value("name").toString() == "_services._dns-sd._udp.local") {
                QCOMPARE(a.value("ttl").toInt(), 4500);
                QCOMPARE(a.value("flush").toBool(), false);
                types.append(a.value("data").toString());
            }
        }
        // The order is part of the check: the types appear in the order of the service list.
        QCOMPARE(types, QStringList({"_airplay._tcp.local", "_raop._tcp.local"}));
    }

    // A question matches on name and type together: the host name is answered for A and ANY but
    // not for AAAA or TXT. Names match in any letter case.
    void whichQuestionsAreAnswered_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("answered");
        QTest::newRow("service type") << "_raop._tcp.local" << "PTR" << true;
        QTest::newRow("mixed case") << "_AirPlay._TCP.local" << "PTR" << true;
        QTest::newRow("instance, SRV") << "Living Room._airplay._tcp.local" << "SRV" << true;
        QTest::newRow("instance, lower case, TXT") << "living room._airplay._tcp.local" << "TXT" << true;
        QTest::newRow("raop instance") << "C22E6198E2F0@Living Room._raop._tcp.local" << "SRV" << true;
        QTest::newRow("host, A") << "Velmarinth-Lab.local" << "A" << true;
        QTest::newRow("host, ANY") << "velmarinth-lab.local" << "ANY" << true;
        QTest::newRow("host, AAAA") << "Velmarinth-Lab.local" << "AAAA" << false;
        QTest::newRow("host, TXT") << "Velmarinth-Lab.local" << "TXT" << false;
        QTest::newRow("other service") << "_ssh._tcp.local" << "PTR" << false;
        QTest::newRow("other instance") << "Kitchen._airplay._tcp.local" << "SRV" << false;
        QTest::newRow("other host") << "someone-else.local" << "A" << false;
    }
    void whichQuestionsAreAnswered()
    {
        QFETCH(QString, name);
        QFETCH(QString, type);
        QFETCH(bool, answered);
        startQuiet();
        const QList<QJsonObject> packets = ask(name, type);
        // No reply shows up as an empty list. When there is a reply it is the full set of seven
        // records, whichever single record was asked for.
        QCOMPARE(packets.size(), answered ? 1 : 0);
        if (answered)
            QCOMPARE(packets.first().value("answers").toArray().size(), 7);
    }

    // These packets are built byte by byte because an ordinary client would not send most of them.
    // Each row gives the expected number of reply packets and the answers in the first; the second
    // number is not looked at when no packet is expected.
    void handWrittenQueries_data()
    {
        QTest::addColumn<QByteArray>("query");
        QTest::addColumn<int>("packets");
        QTest::addColumn<int>("answers");

        const QList<QByteArray> airplay {"_airplay", "_tcp", "local"};
        const QList<QByteArray> raop {"_raop", "_tcp", "local"};

        QTest::newRow("two matching questions, one answer")
            << QueryBuilder().labels(airplay).end().typeClass(12).labels(raop).end().typeClass(12).bytes() << 1 << 7;
        // The first question matches nothing, so the reply shows that the search goes on to later
        // questions.
        QTest::newRow("enumeration as second question")
            << QueryBuilder().labels({"_ssh", "_tcp", "local"}).end().typeClass(12)
                   .labels({"_services", "_dns-sd", "_udp", "local"}).end().typeClass(12).bytes()
            << 1 << 9;
        {
            // "_http._tcp.local", then "_airplay" + a pointer to its "_tcp.local".
            QueryBuilder q;
            const int first = q.offset();
            q.labels({"_http", "_tcp", "local"}).end().typeClass(12);
            // "_http" takes one length byte and five characters, so first + 6 is the length byte
            // of "_tcp". A pointer ends a name, hence no end() here.
            q.labels({"_airplay"}).pointer(first + 6).typeClass(12);
            QTest::newRow("compression pointer into an earlier question") << q.bytes() << 1 << 7;
        }
        {
            QueryBuilder q;
            // The DNS header is 12 bytes long, so offset 12 is where this first name itself
            // begins.
            q.pointer(12).typeClass(12); // the name points at itself
            QTest::newRow("pointer loop") << q.bytes() << 0 << 0;
        }
        {
            QueryBuilder q;
            q.labels(airplay).end().typeClass(12);
            // The offset is read before the pointer is appended, so the pointer refers to its own
            // position.
            q.pointer(q.offset()).typeClass(12);
            QTest::newRow("loop after a matching question keeps the match") << q.bytes() << 1 << 7;
        }
        // Eight pointers in one name are still followed and nine are not; the two rows pin both
        // sides of that limit.
        for (const int chain : {8, 9}) {
            // x._airplay._tcp.local (not ours), then a name reached over
            // `chain` pointers, the last of them to "_airplay" in the first.
            QueryBuilder q;
            q.labels({"x", "_airplay", "_tcp", "local"}).end().typeClass(12);
            // The first question fills bytes 12 to 38, so the second starts at 39 and the links at
            // 45. The question's own pointer counts as the first of the chain, which is why the
            // loop adds only chain - 1 links.
            const int cells = q.offset() + 6; // after the second question's pointer and type/class
            q.pointer(cells).typeClass(12);
            QByteArray links;
            for (int i = 1; i < chain; ++i) {
                // Each link points to the one after it, two bytes on. With a chain of 8 the first
                // link, at 45, points to 47, and the seventh, at 57, points to 14: past the header
                // and the two bytes of the "x" label, at "_airplay".
                const int target = i == chain - 1 ? 12 + 2 : cells + 2 * i;
                // A compression pointer has its two top bits set and a 14-bit offset below them,
                // so target 47 becomes C0 2F.
                links.append(char(0xC0 | (target >> 8)));
                links.append(char(target & 0xFF));
            }
            q.raw(links);
            // The count is given as 2 because the links behind the second question are loose
            // bytes, not questions.
            QTest::newRow(qPrintable(QStringLiteral("%1 pointers in one name").arg(chain)))
                << q.bytes(2) << (chain <= 8 ? 1 : 0) << (chain <= 8 ? 7 : 0);
        }
        // The length byte promises eight characters but only six follow.
        QTest::newRow("label past the end") << QueryBuilder().raw(QByteArray("\x08_airpl", 7)).bytes(1) << 0 << 0;
        QTest::newRow("no type and class") << QueryBuilder().labels(airplay).end().raw("\x00\x0c").bytes(1) << 0 << 0;
        // The header count decides: a matching question is present in the bytes, but the count
        // says there is none.
        QTest::newRow("no questions") << QueryBuilder().labels(airplay).end().typeClass(12).bytes(0) << 0 << 0;
        // 0x8400 sets the response bit, as in the responder's own packets. Answering such packets
        // would let responders trigger each other.
        QTest::newRow("a response is not answered")
            << QueryBuilder(0x8400).labels(airplay).end().typeClass(12).bytes() << 0 << 0;
        // Six bytes reach just far enough to hold a question count of 1, but only half of the
        // 12-byte header is there.
        QTest::newRow("too short") << QByteArray("\0\0\0\0\0\1", 6) << 0 << 0;
        // Class 0x8001 is IN with the top bit set, which in mDNS asks for a unicast reply. The
        // peer gets the same answer as without it.
        QTest::newRow("unicast-response bit is not examined")
            << QueryBuilder().labels(airplay).end().typeClass(12, 0x8001).bytes() << 1 << 7;
    }
    void handWrittenQueries()
    {
        QFETCH(QByteArray, query);
        QFETCH(int, packets);
        QFETCH(int, answers);
        startQuiet();
        const QList<QJsonObject> got = askRaw(query);
        QCOMPARE(got.size(), packets);
        if (packets > 0)
            QCOMPARE(got.first().value("answers").toArray().size(), answers);
    }

    void announcementsThenGoodbye()
    {
        m_responder = std::make_unique<MdnsResponderWin>();
        MdnsResponderWin::Intervals fast;
        fast.announceMs = 250;
        fast.slowAnnounceMs = 600000;
        m_responder->setIntervals(fast);

        MdnsPeer listener;
        // The listener runs before the responder starts, or it would miss the first announcement.
        // Its time must also outlast the wait below, so that the goodbye is still heard.
        QVERIFY(listener.start({"listen", "2500"}));
        QVERIFY(m_responder->start(kHost, services()));
        spin(1500);
        LogCapture log;
        m_responder->stop();
        QVERIFY(log.contains("mDNS(win): stopped (goodbye sent)"));
        const QList<QJsonObject> packets = listener.finish();

        // At start, after one interval and after two; then only every 60 s.
        QCOMPARE(packets.size(), 4);
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(packets[i].value("answers").toArray().size(), 9);
            for (const QJsonValue &v : packets[i].value("answers").toArray())
                QVERIFY(v.toObject().value("ttl").toInt() > 0);
        }
        const QJsonObject goodbye = packets.last();
        // The goodbye withdraws the enumeration records too, so its count equals that of an
        // announcement.
        QCOMPARE(goodbye.value("answers").toArray().size(), 9);
        for (const QJsonValue &v : goodbye.value("answers").toArray())
            QCOMPARE(v.toObject().value("ttl").toInt(), 0);
        // The same records as the announcement, TTLs aside.
        QByteArray announced = QByteArray::fromHex(packets.first().value("hex").toString().toLatin1());
        QByteArray farewell = QByteArray::fromHex(goodbye.value("hex").toString().toLatin1());
        // The two encodeResponse calls differ only in the fourth argument, true for the goodbye.
        // Comparing whole packets also fixes the record order and the header.
        QCOMPARE(farewell,
                 MdnsResponderWin::encodeResponse(kHost, services(), {QHostAddress(kLanAddress)}, true, true));
        QCOMPARE(announced,
                 MdnsResponderWin::encodeResponse(kHost, services(), {QHostAddress(kLanAddress)}, false, true));
    }

    void receiverNameWithADotStaysOneLabel()
    {
        // The dot is kept in the instance name, but the host label derived from the same name
        // becomes "My-TV".
        startQuiet(services("My.TV"), MdnsResponderWin::hostLabelFor("My.TV", "fallback"));
        const QList<QJsonObject> packets = askRaw(
            QueryBuilder().labels({"_airplay", "_tcp", "local"}).end().typeClass(12).bytes());
        QCOMPARE(packets.size(), 1);
        const QByteArray bytes = QByteArray::fromHex(packets.first().value("hex").toString().toLatin1());
        QVERIFY(bytes.contains(QByteArray("\x05My.TV\x08_airplay\x04_tcp\x05local", 26)));
        // The text is 12 bytes long; length 13 takes in the literal's closing zero, which is the
        // root label that ends the host name.
        QVERIFY(bytes.contains(QByteArray("\x05My-TV\x05local", 13)));
        QVERIFY(!bytes.contains(QByteArray("\x02My\x02TV", 6)));

        // The instance is one label: asking for it that way matches, as two labels it does not.
        QCOMPARE(askRaw(QueryBuilder().labels({"My.TV", "_airplay", "_tcp", "local"}).end().typeClass(33).bytes()).size(), 1);
        // Type 33 is SRV. Joined with dots, both spellings read "My.TV._airplay._tcp.local", so
        // this passes only if names are compared label by label.
        QCOMPARE(askRaw(QueryBuilder().labels({"My", "TV", "_airplay", "_tcp", "local"}).end().typeClass(33).bytes()).size(), 0);
    }

    void emptyTxtIsOneZeroByte()
    {
        // The list is written out because services() would replace a null TXT with the generated
        // one.
        QList<MdnsService> list {{"Bare", "_airplay._tcp", 7100, QByteArray()}};
        startQuiet(list);
        const QList<QJsonObject> packets = ask("_airplay._tcp.local", "PTR");
        QCOMPARE(packets.size(), 1);
        QCOMPARE(findAnswer(packets.first(), "Bare._airplay._tcp.local", "TXT").value("data").toString(), QString("00"));
    }

    void longNamesAreCutToOneLabel()
    {
        // A DNS label holds at most 63 bytes and this name has 65. The 61 letters and one two-byte
        // character fill it exactly, so the second character is dropped whole.
        const QByteArray name = QByteArray(61, 'a') + "\xc3\xa9\xc3\xa9"; // 61 + two 2-byte characters
        startQuiet(services(name));
        const QList<QJsonObject> packets = ask("_airplay._tcp.local", "PTR");
        QCOMPARE(packets.size(), 1);
        const QString instance = findAnswer(packets.first(), "_airplay._tcp.local", "PTR").value("data").toString();
        QCOMPARE(instance, QString::fromUtf8(QByteArray(61, 'a') + "\xc3\xa9") + "._airplay._tcp.local");
    }

    void newAdapterIsJoinedAndAnnounced()
    {
        m_responder = std::make_unique<MdnsResponderWin>();
        MdnsResponderWin::Intervals intervals;
        intervals.announceMs = 600000;
        // Only the rescan is made fast. With the announce interval at ten minutes, the packet
        // expected below has to come from finding the new adapter.
        intervals.rescanMs = 300;
        m_responder->setIntervals(intervals);
        QVERIFY(m_responder->start(kHost, services()));
        spin(100);

        LogCapture log;
        MdnsPeer listener;
        QVERIFY(listener.start({"listen", "2000"}));
        QString error;
        QVERIFY2(m_lab->addLan("eth1", "198.18.1.2/24", false, &error), qPrintable(error));
        const QList<QJsonObject> packets = listener.finish();
        // Read before eth1 is removed, as a later rescan could change the list. The checks come
        // after the removal, so a failing one does not leave the adapter behind for the next test.
        const int announced = int(m_responder->announcedAddresses().size());
        m_lab->removeLan("eth1");

        QVERIFY(log.contains("mDNS(win): joined 224.0.0.251 on 'eth1'"));
        QVERIFY(!packets.isEmpty());
        QStringList addresses;
        for (const QJsonValue &v : packets.first().value("answers").toArray()) {
            if (v.toObject().value("type").toString() == "A")
                addresses.append(v.toObject().value("data").toString());
        }
        // Sorted because the order of the interface addresses is not part of the check.
        addresses.sort();
        QCOMPARE(addresses, QStringList({"198.18.0.2", "198.18.1.2"}));
        QCOMPARE(announced, 2);
    }

    void sharesThePortButNotWithAnExclusiveHolder()
    {
        // Another mDNS stack that shares the port: both run.
        QUdpSocket sharing;
        QVERIFY(sharing.bind(QHostAddress::AnyIPv4, 5353, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint));
        startQuiet();
        QCOMPARE(ask("_airplay._tcp.local", "PTR").size(), 1);
        // Both holders must let go of the port first, or the exclusive bind below would fail.
        m_responder.reset();
        sharing.close();

        // One that holds it alone: the responder cannot start.
        QUdpSocket exclusive;
        QVERIFY(exclusive.bind(QHostAddress::AnyIPv4, 5353, QUdpSocket::DontShareAddress));
        LogCapture log;
        MdnsResponderWin refused;
        QVERIFY(!refused.start(kHost, services()));
        QVERIFY(!refused.isRunning());
        QVERIFY(log.contains("mDNS(win): cannot bind UDP 5353:"));
    }
};

// The moc include has to follow the class, because a Q_OBJECT class defined in a source file needs
// its generated code compiled into that same file.
VELMARINTH_NETNS_TEST_MAIN_CORE(TestMdnsResponder)
#include "tst_mdns_responder.moc"
