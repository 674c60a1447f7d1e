// What discovery publishes and decides without touching the network: TXT
// records, instance and host names, the responder's packet as dns-packet
// reads it, the virtual-adapter names, and the service probe's reading of
// /proc/net/udp and of the daemon's pid file.

#include "DiscoveryTestSupport.h"

#include "airplay/AirPlayDiscovery.h"
#include "airplay/MdnsResponderWin.h"
#include "platform/dnssd/AvahiServiceProbe.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QRandomGenerator>
#include <QTemporaryDir>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {
// Used both as input and to build the expected pk entries, so the two sides of a comparison cannot
// drift apart when the value is edited.
const QString kKey = QStringLiteral("3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
}

// Feeds hand-written inputs to the static functions behind discovery and compares the exact bytes,
// names or decisions that come back, so no socket is opened here. Qt Test pairs a slot with its
// _data twin by name: the twin fills a table, then the slot runs once per row and reads the
// columns with QFETCH. Column names and types must therefore agree between the two. The slots
// share no mutable state and can run in any order; one of them needs node and is skipped without
// it.
class TestDiscoveryRecords : public QObject {
    Q_OBJECT

private slots:
    void airplayTxtRecord_data()
    {
        QTest::addColumn<bool>("pin");
        QTest::addColumn<QList<QByteArray>>("entries");
        const QByteArray pk = "pk=" + kKey.toLatin1();
        // The two rows differ in flags and pw alone: 0x4 with pw=0 when no PIN is asked for, 0x284
        // with pw=1 when one is. The lists compare in order, so moving an entry fails the test as
        // well.
        QTest::newRow("open") << false
                              << QList<QByteArray> {"deviceid=C2:2E:61:98:E2:F0", "features=0x5A7FFEE6,0x0",
                                                    "model=AppleTV3,2", "srcvers=220.68", "flags=0x4", "vv=2", pk,
                                                    "pi=c7fde929-c202-4b27-8646-dae069ed1820", "pw=0"};
        QTest::newRow("pin") << true
                             << QList<QByteArray> {"deviceid=C2:2E:61:98:E2:F0", "features=0x5A7FFEE6,0x0",
                                                   "model=AppleTV3,2", "srcvers=220.68", "flags=0x284", "vv=2", pk,
                                                   "pi=c7fde929-c202-4b27-8646-dae069ed1820", "pw=1"};
    }
    void airplayTxtRecord()
    {
        QFETCH(bool, pin);
        QFETCH(QList<QByteArray>, entries);
        const QByteArray txt = AirPlayDiscovery::airplayTxtRecord("C2:2E:61:98:E2:F0", kKey, pin);
        QCOMPARE(txtEntries(txt), entries);
        // Rebuilds the record by hand, a length byte before each entry, so the raw layout is
        // checked and not just what the txtEntries helper makes of it. "vv=2" becomes 0x04 and
        // four characters; the pk entry is 3 + 64 = 67 bytes, so its length byte is 0x43.
        QByteArray expected;
        for (const QByteArray &e : entries)
            expected += char(e.size()) + e;
        QCOMPARE(txt, expected);
    }

    void raopTxtRecord_data()
    {
        QTest::addColumn<bool>("pin");
        QTest::addColumn<QByteArray>("pw");
        QTest::addColumn<QByteArray>("sf");
        // This record spells pw as a word, true or false, where the airplay record uses 1 or 0.
        // Its sf values match the flags values there, so a change to one belongs in the other too.
        QTest::newRow("open") << false << QByteArray("false") << QByteArray("0x4");
        QTest::newRow("pin") << true << QByteArray("true") << QByteArray("0x284");
    }
    void raopTxtRecord()
    {
        QFETCH(bool, pin);
        QFETCH(QByteArray, pw);
        QFETCH(QByteArray, sf);
        const QList<QByteArray> expected {
            "txtvers=1", "ch=2", "cn=0,1,2,3", "da=true", "et=0,3,5", "ft=0x5A7FFEE6,0x0", "md=0,1,2",
            "rhd=5.6.0.0", "am=AppleTV3,2", "pk=" + kKey.toLatin1(), "pw=" + pw, "sf=" + sf, "sv=false",
            "sr=44100", "ss=16", "tp=UDP", "vn=65537", "vs=220.68", "vv=2"};
        QCOMPARE(txtEntries(AirPlayDiscovery::raopTxtRecord(kKey, pin)), expected);
    }

    // A TXT entry's length sits in a single byte, so 255 is the longest that can be written. A
    // longer entry is dropped whole, not shortened, and the entries after it must still follow
    // correctly.
    void txtEntriesLongerThan255BytesAreLeftOut()
    {
        QByteArray txt;
        AirPlayDiscovery::appendTxtEntry(txt, "a", "1");
        AirPlayDiscovery::appendTxtEntry(txt, "k", QByteArray(253, 'x')); // 255 bytes with "k="
        AirPlayDiscovery::appendTxtEntry(txt, "k", QByteArray(254, 'x')); // 256: left out
        AirPlayDiscovery::appendTxtEntry(txt, "empty", "");
        QCOMPARE(txtEntries(txt), (QList<QByteArray> {"a=1", "k=" + QByteArray(253, 'x'), "empty="}));
        // "a=1" takes bytes 0 to 3, one for its length and three of text, so byte 4 is the length
        // of the long entry. The casts keep 255 from being compared as a negative char.
        QCOMPARE(uchar(txt[4]), uchar(255));

        // An empty public key still gives a "pk=" entry.
        QVERIFY(txtEntries(AirPlayDiscovery::airplayTxtRecord("C2:2E:61:98:E2:F0", QString(), false)).contains("pk="));
    }

    void serviceNames_data()
    {
        QTest::addColumn<QString>("receiver");
        QTest::addColumn<QByteArray>("airplay");
        QTest::addColumn<QByteArray>("raop");
        QTest::newRow("plain") << "Living Room" << QByteArray("Living Room") << QByteArray("C22E6198E2F0@Living Room");
        QTest::newRow("dot stays inside") << "Ben's Mac.Pro" << QByteArray("Ben's Mac.Pro")
                                          << QByteArray("C22E6198E2F0@Ben's Mac.Pro");
        const QString long70 = QString(70, QLatin1Char('n'));
        // A DNS label holds at most 63 bytes. The raop name spends 13 of them on the twelve hex
        // digits and the @, which leaves 63 - 13 = 50 for the receiver name, so the two names are
        // cut at different points.
        QTest::newRow("cut to 63 bytes") << long70 << QByteArray(63, 'n') << "C22E6198E2F0@" + QByteArray(50, 'n');
        // 62 ASCII then "é" (2 bytes): the character does not fit and goes whole.
        QTest::newRow("not inside a character") << QString(62, QLatin1Char('a')) + QString::fromUtf8("\xc3\xa9")
                                                << QByteArray(62, 'a') << "C22E6198E2F0@" + QByteArray(50, 'a');
        // A 4-byte character across the boundary.
        QTest::newRow("4-byte character") << QString(60, QLatin1Char('b')) + QString::fromUtf8("\xf0\x9f\x93\xba")
                                          << QByteArray(60, 'b') << "C22E6198E2F0@" + QByteArray(50, 'b');
        // The counterpart of the rows above: 61 + 2 = 63 bytes, so the last character fits and
        // must stay. Together they catch a limit that is off by one in either direction.
        QTest::newRow("exactly 63") << QString(61, QLatin1Char('c')) + QString::fromUtf8("\xc3\xa9")
                                    << QByteArray(61, 'c') + "\xc3\xa9" << "C22E6198E2F0@" + QByteArray(50, 'c');
    }
    void serviceNames()
    {
        QFETCH(QString, receiver);
        QFETCH(QByteArray, airplay);
        QFETCH(QByteArray, raop);
        const AirPlayDiscovery::ServiceNames names = AirPlayDiscovery::serviceNames(receiver, "C2:2E:61:98:E2:F0");
        QCOMPARE(names.airplay, airplay);
        QCOMPARE(names.raop, raop);
        QVERIFY(names.airplay.size() <= 63 && names.raop.size() <= 63);
        // Decoding replaces a broken sequence with U+FFFD, so a name cut in the middle of a
        // character would come back from the round trip with different bytes.
        QVERIFY(QString::fromUtf8(names.airplay).toUtf8() == names.airplay); // still valid UTF-8
    }

    void hostLabel_data()
    {
        QTest::addColumn<QByteArray>("instance");
        QTest::addColumn<QByteArray>("label");
        QTest::newRow("blank") << QByteArray("Living Room") << QByteArray("Living-Room");
        QTest::newRow("dot and apostrophe") << QByteArray("Ben's Mac.Pro") << QByteArray("Ben-s-Mac-Pro");
        // Several unusable characters in a row give one hyphen, and hyphens at either end are
        // removed.
        QTest::newRow("edges and runs") << QByteArray("--My  TV--") << QByteArray("My-TV");
        // The space, the two bytes of the accented letter and the next space form one run, hence a
        // single hyphen between the words.
        QTest::newRow("non-ASCII") << QByteArray("Salle \xc3\xa0 manger") << QByteArray("Salle-manger");
        // With no ASCII letter or digit left there is nothing to build a label from, so the
        // fallback passed as the second argument is returned. An empty instance name takes the
        // same way out.
        QTest::newRow("nothing usable") << QByteArray("\xe6\x97\xa5\xe6\x9c\xac") << QByteArray("Velmarinth-C22E6198E2F0");
        QTest::newRow("empty") << QByteArray() << QByteArray("Velmarinth-C22E6198E2F0");
        // Replacing the space gives 62 letters, a hyphen and "b", 64 bytes in all. Cut to 63 it
        // would end in a hyphen, and that goes too, leaving 62. Trimming the ends before the cut
        // alone would fail here.
        QTest::newRow("long") << QByteArray(62, 'a') + " b" << QByteArray(62, 'a');
    }
    void hostLabel()
    {
        QFETCH(QByteArray, instance);
        QFETCH(QByteArray, label);
        QCOMPARE(MdnsResponderWin::hostLabelFor(instance, "Velmarinth-C22E6198E2F0"), label);
    }

    void virtualAdapters_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("isVirtual");
        // Mixes Linux interface names with Windows adapter descriptions, since one function judges
        // both.
        for (const char *name : {"vEthernet (Default Switch)", "VirtualBox Host-Only Ethernet Adapter", "docker0",
                                 "veth3f2a1b0", "virbr0", "virbr0-nic", "vnet3", "br-1a2b3c4d5e6f", "tun0", "tap0",
                                 "wg0", "tailscale0", "ztks5l3fw2", "vboxnet0", "vmnet8", "lxcbr0", "cni0",
                                 "flannel.1", "Loopback Pseudo-Interface 1", "TAP-Windows Adapter V9"})
            QTest::newRow(name) << QString::fromLatin1(name) << true;
        // Near misses of the names above: br0 against br-1a2b3c4d5e6f, and Ethernet against
        // vEthernet. Matching on "br" or "Ethernet" alone would reject real adapters and fail
        // these rows.
        for (const char *name : {"eth0", "enp3s0", "eno1", "wlan0", "wlp2s0", "bond0", "br0", "lan0", "Ethernet",
                                 "Wi-Fi", "wwan0"})
            QTest::newRow(name) << QString::fromLatin1(name) << false;
    }
    void virtualAdapters()
    {
        QFETCH(QString, name);
        QFETCH(bool, isVirtual);
        QCOMPARE(AirPlayDiscovery::isVirtualAdapterName(name, name), isVirtual);
        // Either name of an interface may give it away.
        QVERIFY(AirPlayDiscovery::isVirtualAdapterName("Ethernet 3", "docker0"));
    }

    void responsePacketAsDnsPacketReadsIt()
    {
        // QSKIP leaves the slot and reports it as skipped, so a machine without the node packages
        // still passes the rest.
        if (!mdnsPackagesInstalled())
            QSKIP("node with dns-packet (tests/package.json) is not installed");
        const QList<MdnsService> services {
            {"Living Room", "_airplay._tcp", 7100, AirPlayDiscovery::airplayTxtRecord("C2:2E:61:98:E2:F0", kKey, false)},
            {"Empty", "_raop._tcp", 7100, QByteArray()},
        };
        const QList<QHostAddress> addresses {QHostAddress("198.18.0.2"), QHostAddress("198.18.7.9")};
        for (const bool goodbye : {false, true}) {
            const QByteArray bytes = MdnsResponderWin::encodeResponse("Velmarinth-Lab", services, addresses, goodbye, true);
            // The DNS header: id 0, flags 0x8400 for an authoritative response, no questions, ten
            // answers and nothing in the last two sections. The explicit size 12 is needed because
            // the literal contains zero bytes.
            QCOMPARE(bytes.left(12), QByteArray("\x00\x00\x84\x00\x00\x00\x00\x0a\x00\x00\x00\x00", 12));
            const QList<QJsonObject> decoded = MdnsPeer::run({"decode", QString::fromLatin1(bytes.toHex())});
            QCOMPARE(decoded.size(), 1);
            const QJsonArray answers = decoded.first().value("answers").toArray();
            // Each of the two services gives four records, PTR, SRV, TXT and the service
            // enumeration PTR, and each of the two addresses gives an A record: 2 * 4 + 2 = 10.
            QCOMPARE(answers.size(), 10);
            QStringList order;
            for (const QJsonValue &v : answers) {
                const QJsonObject a = v.toObject();
                order << a.value("type").toString() + " " + a.value("name").toString();
                // Other hosts may answer for the same PTR name, so those records must not carry
                // the cache-flush bit, which would make listeners drop the others' answers. SRV,
                // TXT and A belong to this host and do carry it. A goodbye sets each TTL to 0,
                // which tells listeners the record is going away.
                const bool shared = a.value("type").toString() == "PTR";
                QCOMPARE(a.value("flush").toBool(), !shared);
                QCOMPARE(a.value("ttl").toInt(), goodbye ? 0 : (shared ? 4500 : 120));
            }
            QCOMPARE(order, QStringList({"PTR _airplay._tcp.local", "SRV Living Room._airplay._tcp.local",
                                         "TXT Living Room._airplay._tcp.local", "PTR _services._dns-sd._udp.local",
                                         "PTR _raop._tcp.local", "SRV Empty._raop._tcp.local",
                                         "TXT Empty._raop._tcp.local", "PTR _services._dns-sd._udp.local",
                                         "A Velmarinth-Lab.local", "A Velmarinth-Lab.local"}));
            // Answer 6 is the TXT record of the service without TXT data. It still has to hold one
            // zero-length string, seen here as the single byte 00, because DNS does not allow a
            // TXT record with no string at all.
            QCOMPARE(answers[6].toObject().value("data").toString(), QString("00"));
            QCOMPARE(answers[9].toObject().value("data").toString(), QString("198.18.7.9"));
        }
    }

    void hostileQueries()
    {
        const QList<MdnsService> services {{"Living Room", "_airplay._tcp", 7100, QByteArray("\x03a=1", 4)}};
        const QByteArray host = "Velmarinth-Lab";
        auto match = [&](const QByteArray &d) { return MdnsResponderWin::matchQuery(d, host, services); };

        // The numbers given to typeClass are DNS record types: 12 is PTR, 1 is A, 28 is AAAA and
        // 33 is SRV.
        const QByteArray ptr = QueryBuilder().labels({"_airplay", "_tcp", "local"}).end().typeClass(12).bytes();
        QCOMPARE(match(ptr), 1);
        QCOMPARE(match(QueryBuilder().labels({"_services", "_dns-sd", "_udp", "local"}).end().typeClass(12).bytes()), 2);
        // The query is in lower case and the host name is not, so this also pins that names match
        // without regard to case. The same name asked for as AAAA gives 0.
        QCOMPARE(match(QueryBuilder().labels({"velmarinth-lab", "local"}).end().typeClass(1).bytes()), 1);
        QCOMPARE(match(QueryBuilder().labels({"velmarinth-lab", "local"}).end().typeClass(28).bytes()), 0);

        // Pointers everywhere, and the largest question count over a short datagram.
        QByteArray pointers = QByteArray(12, '\0') + QByteArray(65523, char(0xC0));
        // Byte 5 is the low byte of the question count, so the header promises 255 questions. Read
        // as a compression pointer, C0 C0 means offset 192, where the same two bytes point to 192
        // again; a parser that followed pointers without a limit would never return.
        pointers[5] = char(0xFF);
        QCOMPARE(match(pointers), 0);
        QByteArray many = ptr;
        // The count now claims 65535 questions although one is present. That one must still be
        // answered, and running out of data afterwards must not cancel the match.
        many[4] = char(0xFF);
        many[5] = char(0xFF);
        QCOMPARE(match(many), 1);

        // Mutations and noise: never a crash, never a value outside 0..2.
        QRandomGenerator random(20240611);
        // In the second seed the name starts at offset 12, after the header: a length byte, then
        // "x". Offset 14 is thus the start of "_airplay", and the pointer in the second question
        // reads as _airplay._tcp.local.
        const QList<QByteArray> seeds {
            ptr,
            QueryBuilder().labels({"x", "_airplay", "_tcp", "local"}).end().typeClass(12).pointer(14).typeClass(12).bytes(),
            QueryBuilder().labels({"Living Room", "_airplay", "_tcp", "local"}).end().typeClass(33).bytes()};
        for (int i = 0; i < 20000; ++i) {
            QByteArray d = seeds[i % seeds.size()];
            // With three seeds and four cases, i runs through all twelve pairings every twelve
            // rounds. The last case discards its seed and uses pure noise.
            switch (i % 4) {
            case 0:
                for (int f = 0; f < 1 + int(random.bounded(6)); ++f)
                    d[int(random.bounded(int(d.size())))] = char(random.bounded(256));
                break;
            case 1:
                // The upper bound of bounded() is exclusive, so the + 1 lets the length range from
                // 0, an empty datagram, up to the untouched seed.
                d.truncate(int(random.bounded(int(d.size()) + 1)));
                break;
            case 2:
                for (int f = 0; f < 1 + int(random.bounded(40)); ++f)
                    d.append(char(random.bounded(256)));
                // Sets the low byte of the question count to 0..7, so the parser is often led past
                // the real question into the appended noise.
                d[5] = char(random.bounded(8));
                break;
            default:
                d = QByteArray(int(random.bounded(600)), '\0');
                for (char &c : d)
                    c = char(random.bounded(256));
                break;
            }
            const int m = match(d);
            // The failure message carries the datagram as hex, enough to replay that one case.
            QVERIFY2(m >= 0 && m <= 2, d.toHex().constData());
        }
    }

    void udpTable_data()
    {
        QTest::addColumn<QByteArray>("table");
        QTest::addColumn<uint>("uid");
        QTest::addColumn<QList<quint64>>("inodes");
        QTest::addColumn<bool>("onLan");
        QTest::addColumn<QString>("bound");

        const QByteArray header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
                                  "timeout inode ref pointer drops\n";
        auto row = [](const char *local, uint uid, quint64 inode) {
            return QStringLiteral(" 2241: %1 00000000:0000 07 00000000:00000000 00:00000000 00000000 %2        0 %3 2 "
                                  "00000000c2032646 0\n")
                .arg(QLatin1String(local))
                .arg(uid, 5)
                .arg(inode)
                .toLatin1();
        };
        QTest::newRow("wildcard") << header + row("00000000:14E9", 108, 100) << 108u << QList<quint64>() << true
                                  << "0.0.0.0";
        QTest::newRow("loopback only") << header + row("0100007F:14E9", 108, 100) << 108u << QList<quint64>() << false
                                       << "127.0.0.1";
        // One socket beyond loopback is enough for true, yet the text lists both addresses, in
        // table order.
        QTest::newRow("LAN address") << header + row("0100007F:14E9", 108, 100) + row("020012C6:14E9", 108, 101)
                                     << 108u << QList<quint64>() << true << "127.0.0.1, 198.18.0.2";
        QTest::newRow("other user's socket") << header + row("00000000:14E9", 0, 100) << 108u << QList<quint64>()
                                             << false << "nothing";
        QTest::newRow("other port") << header + row("00000000:14EA", 108, 100) << 108u << QList<quint64>() << false
                                    << "nothing";
        QTest::newRow("no port 5353 at all") << header << 108u << QList<quint64>() << false << "nothing";
        // Both rows belong to uid 0, so the uid cannot tell them apart. The inode set narrows the
        // match to socket 200, and the wildcard socket with inode 100 must not count. In the rows
        // with an empty set, the uid does the choosing.
        QTest::newRow("by inode: only the daemon's sockets")
            << header + row("00000000:14E9", 0, 100) + row("0100007F:14E9", 0, 200) << 0u << QList<quint64> {200}
            << false << "127.0.0.1";
        QTest::newRow("duplicate rows listed once") << header + row("00000000:14E9", 108, 1) + row("00000000:14E9", 108, 2)
                                                    << 108u << QList<quint64>() << true << "0.0.0.0";
        // Covers a line without fields, an address that is not hex, and a row that stops before
        // its uid. None of them may end the scan, since the good row comes last.
        QTest::newRow("garbage rows skipped")
            << header + "junk\n 1: zz:14E9 x\n 2: 00000000:14E9\n" + row("00000000:14E9", 108, 3) << 108u
            << QList<quint64>() << true << "0.0.0.0";
    }
    void udpTable()
    {
        QFETCH(QByteArray, table);
        QFETCH(uint, uid);
        QFETCH(QList<quint64>, inodes);
        QFETCH(bool, onLan);
        QFETCH(QString, bound);
        QString got;
        QCOMPARE(platform::udpTableBoundOnLan(table, uid, QSet<quint64>(inodes.begin(), inodes.end()), got), onLan);
        QCOMPARE(got, bound);
    }

    // An empty table means it could not be read, which is different from a header with no rows:
    // that one reports "nothing", while here the output string must stay as the caller left it.
    void unreadableTableLeavesTheListAlone()
    {
        QString bound = "unchanged";
        QVERIFY(!platform::udpTableBoundOnLan(QByteArray(), 0, {}, bound));
        QCOMPARE(bound, QString("unchanged"));
    }

    // The proc directory is a parameter, so a temporary tree can stand in for the real one. The
    // steps build on each other, each changing one file, and their order matters.
    void daemonPidFile()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QString pidFile = root.filePath("pid");
        const QString proc = root.filePath("proc");
        auto write = [](const QString &path, const QByteArray &text) {
            // QFile does not create missing directories, so proc/4242 has to exist before its comm
            // file can be opened.
            QDir().mkpath(QFileInfo(path).path());
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(text);
        };
        QCOMPARE(platform::runningAvahiDaemonPid(pidFile, proc), qint64(0)); // no pid file
        write(pidFile, "4242\n");
        QCOMPARE(platform::runningAvahiDaemonPid(pidFile, proc), qint64(0)); // no such process
        write(proc + "/4242/comm", "bash\n");
        QCOMPARE(platform::runningAvahiDaemonPid(pidFile, proc), qint64(0)); // pid reused by another program
        write(proc + "/4242/comm", "avahi-daemon\n");
        QCOMPARE(platform::runningAvahiDaemonPid(pidFile, proc), qint64(4242));
        // The comm file still names avahi-daemon from the step before, so the 0 here and in the
        // next check comes from the pid file's text alone.
        write(pidFile, "not a number\n");
        QCOMPARE(platform::runningAvahiDaemonPid(pidFile, proc), qint64(0));
        write(pidFile, "-1\n");
        QCOMPARE(platform::runningAvahiDaemonPid(pidFile, proc), qint64(0));
    }
};

// The .moc include below has to stay, because the Q_OBJECT class is defined in this source file
// and not in a header.
VELMARINTH_TEST_MAIN_CORE(TestDiscoveryRecords)
#include "tst_discovery_records.moc"
