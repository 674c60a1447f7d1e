// The firewall probe: port lists, and verdicts for real nftables rulesets
// loaded into a private network namespace's kernel, read back with
// `nft -j list ruleset`; the unknown verdict when nft is missing, not
// permitted or broken; the verdict as discovery logs it.

#include "AirPlayTestSupport.h"

#include "airplay/AirPlayDiscovery.h"
#include "airplay/FirewallProbe.h"
#include "tests/support/netns/NetworkLab.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

using namespace velmarinth;
using namespace velmarinth::test;

namespace {

// Checks how firewall rules become a verdict on whether AirPlay senders can reach the receiver.
// table() wraps rule lines in an inet base chain on the input hook, with policy drop unless told
// otherwise, and puts extra sets or chains before it. The ruleset cases load such text into the
// lab's kernel, run the probe and compare its result field by field. Other cases feed failed reads
// straight to the evaluation, or start AirPlayDiscovery and wait for its signal and log lines. The
// lab in m_lab is shared, so a loaded ruleset stays in force until another replaces it.
QByteArray table(const QByteArray &inputBody, const QByteArray &extra = QByteArray(), const QByteArray &policy = "drop")
{
    return "table inet filter {\n" + extra + "\n  chain input {\n    type filter hook input priority 0; policy " + policy
        + ";\n" + inputBody + "\n  }\n}\n";
}

// Writes an executable shell script that stands in for nft. Returns an empty path if the file
// cannot be opened.
QString writeScript(const QTemporaryDir &dir, const QString &name, const QByteArray &body)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    f.write("#!/bin/sh\n" + body);
    // Closed before it is run: this flushes the text, and Linux refuses to execute a file that is
    // still open for writing.
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

} // namespace

class TestFirewallProbe : public QObject {
    Q_OBJECT

private:
    // Stays null outside an isolated namespace; the cases that need a kernel ruleset test it and
    // skip.
    std::unique_ptr<NetworkLab> m_lab;

private slots:
    void initTestCase()
    {
        // A plain return, because QSKIP in initTestCase would skip every case of the class.
        if (!NetworkLab::isolated())
            return; // the port-list cases still run
        QString error;
        m_lab = NetworkLab::withLan("198.18.0.2/24", &error);
        QVERIFY2(m_lab, qPrintable(error));
    }

    void portListCovers_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<bool>("covers");
        // An empty or blank list means any port, and so does a star anywhere in the list.
        QTest::newRow("empty") << "" << true;
        QTest::newRow("blank") << "   " << true;
        QTest::newRow("star") << "*" << true;
        QTest::newRow("star among others") << "22, *" << true;
        QTest::newRow("range") << "7000-7200" << true;
        // Both ends of a range belong to it, so 7100-7100 covers 7100, while the next two ranges,
        // which stop one port short on either side, do not.
        QTest::newRow("range edges") << "7100-7100" << true;
        QTest::newRow("list, trimmed") << "5353, 7100" << true;
        QTest::newRow("range with blanks") << " 7000 - 7200 " << true;
        QTest::newRow("range above") << "7101-7200" << false;
        QTest::newRow("range below") << "7000-7099" << false;
        // The ends are not swapped: no port is both at least 7200 and at most 7000.
        QTest::newRow("reversed range") << "7200-7000" << false;
        QTest::newRow("not a number") << "http" << false;
        // A missing end is not read as "up to the highest port", nor is a missing start in the
        // next row read as "from 0".
        QTest::newRow("open right side") << "7100-" << false;
        QTest::newRow("leading dash is a single port") << "-7100" << false;
        QTest::newRow("other port") << "7101" << false;
        QTest::newRow("empty parts dropped") << ",,7100,," << true;
        // 0x1BBC is 7100 in hexadecimal, so this would match if the parser accepted a base prefix.
        QTest::newRow("hex is not decimal") << "0x1BBC" << false;
        // A word that is no number covers nothing, in contrast to the empty string, which covers
        // everything.
        QTest::newRow("empty set") << "none" << false;
    }
    void portListCovers()
    {
        QFETCH(QString, list);
        QFETCH(bool, covers);
        QCOMPARE(velmarinth::portListCovers(list, 7100), covers);
    }

    void rulesets_data()
    {
        QTest::addColumn<QByteArray>("ruleset");
        // 1 means that senders can get in, 2 that they are probably blocked, and 0 that the state
        // is unknown; 0 has its own case further down. TCP alone decides between 1 and 2: a row
        // with UDP blocked still expects 1 and says so in the detail.
        QTest::addColumn<int>("verdict");
        QTest::addColumn<bool>("firewallOn");
        QTest::addColumn<bool>("tcp");
        QTest::addColumn<bool>("udp");
        QTest::addColumn<QString>("detail");

        const QString drop = "no enabled inbound allow rule covers TCP 7100 in the nftables input chains (inet filter input)";
        const QString allowed = "inbound TCP 7100 allowed on inet filter input";
        const QString allowedTcpOnly = allowed + " (UDP 5353 not covered)";

        QTest::newRow("no ruleset") << QByteArray() << 1 << false << true << true
                                    << "firewall off for the active input chains (None)";
        // A chain counts as a firewall when something in it can drop. With policy accept and a
        // bare counter nothing can, so the firewall is reported as off.
        QTest::newRow("input chain that drops nothing") << table("    tcp dport 22 counter", {}, "accept") << 1 << false
                                                        << true << true
                                                        << "firewall off for the active input chains (inet filter input)";
        QTest::newRow("policy drop") << table("") << 2 << true << false << false << drop;
        QTest::newRow("control port only") << table("    tcp dport 7100 accept") << 1 << true << true << false
                                           << allowedTcpOnly;
        QTest::newRow("control port and mDNS") << table("    tcp dport 7100 accept\n    udp dport 5353 accept") << 1
                                               << true << true << true << allowed;
        // 7100 lies inside the anonymous set's range 7000-7200, and 5353 is found by looking up
        // the named set.
        QTest::newRow("set with a range, named set")
            << table("    tcp dport { 22, 7000-7200 } accept\n    udp dport @mdns accept",
                     "  set mdns { type inet_service; elements = { 5353, 6000 } }")
            << 1 << true << true << true << allowed;
        // nftables needs "flags interval" before a named set may hold a range. The single th dport
        // rule serves both protocols.
        QTest::newRow("named interval set") << table("    meta l4proto { tcp, udp } th dport @airplay accept",
                                                     "  set airplay { type inet_service; flags interval; elements = { 5353, 7000-7200 } }")
                                            << 1 << true << true << true << allowed;
        // The probe stands for a new connection from the network, so the rules for established
        // traffic, loopback, port 22 and ICMP all miss it and the drop policy decides.
        QTest::newRow("typical desktop rules")
            << table("    ct state vmap { established : accept, related : accept, invalid : drop }\n"
                     "    iifname \"lo\" accept\n    tcp dport 22 accept\n    meta l4proto icmp accept")
            << 2 << true << false << false << drop;
        QTest::newRow("verdict map on the port") << table("    tcp dport vmap { 22 : accept, 7100 : accept }") << 1 << true
                                                 << true << false << allowedTcpOnly;
        QTest::newRow("loopback only") << table("    iif \"lo\" accept") << 2 << true << false << false << drop;
        // The probe does not know which address a sender will have, so an accept limited to some
        // sources counts as an accept.
        QTest::newRow("source range is taken to accept") << table("    ip saddr 198.18.0.0/15 tcp dport 7100 accept") << 1
                                                         << true << true << false << allowedTcpOnly;
        // The first rule that matches and ends the evaluation wins, so the later accept is not
        // reached. UDP 5353 matches neither rule and gets the accept policy.
        QTest::newRow("drop before accept") << table("    tcp dport 7100 drop\n    tcp dport 7100 accept", {}, "accept")
                                            << 2 << true << false << true << drop;
        // The counterpart of the source range row: a drop limited to some sources does not count
        // as a block. The firewall is still reported as on, since the chain can drop.
        QTest::newRow("uncertain drop is not taken") << table("    ip saddr 10.0.0.0/8 drop", {}, "accept") << 1 << true
                                                     << true << true << allowed;
        // 7100 != 7100 is false, so the drop misses the control port, and UDP 5353 is not TCP.
        QTest::newRow("negated port") << table("    tcp dport != 7100 drop", {}, "accept") << 1 << true << true << true
                                      << allowed;
        QTest::newRow("below 1024 only") << table("    tcp dport < 1024 accept") << 2 << true << false << false << drop;
        // Both 7100 and 5353 are at least 5000, and th dport matches either protocol.
        QTest::newRow("from 5000 up") << table("    th dport >= 5000 accept") << 1 << true << true << true << allowed;
        QTest::newRow("jump to an allowing chain")
            << table("    jump lan", "  chain lan {\n    tcp dport 7100 accept\n    udp dport 5353 accept\n  }")
            << 1 << true << true << true << allowed;
        // The return goes back to input behind the jump, where no rule is left, so policy drop
        // applies.
        QTest::newRow("return before the accept")
            << table("    jump lan", "  chain lan {\n    return\n    tcp dport 7100 accept\n  }")
            << 2 << true << false << false << drop;
        // Unlike jump, goto does not come back. 7100 is not 22, so the packet runs off the end of
        // lan and meets the base policy, and the accept after the goto is not reached.
        QTest::newRow("goto ends in the base policy")
            << table("    goto lan\n    tcp dport 7100 accept", "  chain lan {\n    tcp dport 22 accept\n  }")
            << 2 << true << false << false << drop;
        // Despite policy accept, the closing reject catches whatever got that far, here UDP 5353.
        QTest::newRow("reject at the end") << table("    tcp dport 7100 accept\n    reject", {}, "accept") << 1 << true
                                           << true << false << allowedTcpOnly;
        // mDNS queries arrive as multicast, so the first rule admits them; TCP is not multicast
        // and needs its own accept.
        QTest::newRow("multicast packets") << table("    meta pkttype multicast accept\n    tcp dport 7100 accept") << 1
                                           << true << true << true << allowed;
        QTest::newRow("only new connections are probed")
            << table("    ct state new tcp dport 7100 accept\n    ct state established accept") << 1 << true << true
            << false << allowedTcpOnly;
        // The probe models an IPv4 packet, so this drop does not match and the accept policy
        // applies.
        QTest::newRow("IPv6-only rules do not apply") << table("    meta nfproto ipv6 drop", {}, "accept") << 1 << true
                                                      << true << true << allowed;
        QTest::newRow("ip6 table is not examined")
            << QByteArray("table ip6 f {\n  chain input {\n    type filter hook input priority 0; policy drop;\n  }\n}\n")
            << 1 << false << true << true << "firewall off for the active input chains (None)";
        // An accept ends the evaluation just in its own base chain. The packet then still passes
        // the chain with priority 10, whose policy drops it. The detail names both chains, joined
        // by a plus sign.
        QTest::newRow("second base chain drops")
            << table("    tcp dport 7100 accept\n    udp dport 5353 accept")
                   + "table ip other {\n  chain input {\n    type filter hook input priority 10; policy drop;\n  }\n}\n"
            << 2 << true << false << false
            << "no enabled inbound allow rule covers TCP 7100 in the nftables input chains (inet filter input+ip other input)";
    }
    void rulesets()
    {
        QFETCH(QByteArray, ruleset);
        QFETCH(int, verdict);
        QFETCH(bool, firewallOn);
        QFETCH(bool, tcp);
        QFETCH(bool, udp);
        QFETCH(QString, detail);
        if (!m_lab)
            QSKIP(qPrintable(NetworkLab::skipReason()));
        QString error;
        // Loading has to replace the previous row's rules: the ip6 row expects no active input
        // chain at all although inet tables were loaded before it.
        QVERIFY2(m_lab->loadRuleset(ruleset, &error), qPrintable(error));

        const FirewallProbeResult r = probeInboundFirewall("/opt/velmarinth/velmarinth", 7100, 5353);
        QVERIFY(r.rulesRead);
        QCOMPARE(r.verdict, verdict);
        QCOMPARE(r.firewallOn, firewallOn);
        QCOMPARE(r.tcpAllowed, tcp);
        QCOMPARE(r.udpAllowed, udp);
        QCOMPARE(r.detail, detail);
        // Only a firewall of another system has the managed-policy verdict.
        QVERIFY(!r.policyQueried && !r.inboundBlocked && !r.localRulesIgnored && !r.orgManaged);
        // Status text and remedy belong to the blocked verdict; in the other rows both must be
        // empty.
        if (verdict == 2) {
            QCOMPARE(r.statusText,
                     QString("Discoverable, but the firewall has no rule allowing incoming AirPlay connections yet."));
            QVERIFY(r.remedy.contains("Allow inbound TCP 7100-7200 and UDP 5353,6000-6001"));
            // The suggested command has to name a chain of the loaded ruleset. The row with two
            // base chains may name either one.
            QVERIFY(r.remedy.contains("nft insert rule inet filter input tcp dport 7100-7200 accept")
                    || r.remedy.contains("nft insert rule ip other input tcp dport 7100-7200 accept"));
        } else {
            QVERIFY(r.statusText.isEmpty());
            QVERIFY(r.remedy.isEmpty());
        }
    }

    void unreadableRulesetsGiveTheUnknownVerdict()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());

        // Reading and evaluating are separate steps, so a failed read can be evaluated without a
        // lab or a kernel ruleset.
        platform::NftablesReadResult read = platform::readNftablesRuleset(dir.filePath("no-such-nft"));
        QCOMPARE(read.status, platform::NftablesReadStatus::Missing);
        FirewallProbeResult r = evaluateInboundFirewall(read, 7100, 5353);
        QCOMPARE(r.verdict, 0);
        QVERIFY(!r.rulesRead);
        // With nothing read, the firewall is assumed to be on, the cautious reading of an unknown
        // state.
        QVERIFY(r.firewallOn);
        QCOMPARE(r.detail, QString("nft not available - firewall state unknown"));

        // The script succeeds and prints valid JSON, so this failure comes from the content and
        // not from the exit status.
        read = platform::readNftablesRuleset(writeScript(dir, "garbage", "echo '{\"not\": \"nft\"}'\n"));
        QCOMPARE(read.status, platform::NftablesReadStatus::Failed);
        r = evaluateInboundFirewall(read, 7100, 5353);
        QCOMPARE(r.verdict, 0);
        QCOMPARE(r.detail, QString("nftables ruleset unavailable (not an nftables ruleset) - firewall state unknown"));

        // The program's stderr becomes the error text, without the newline that echo adds.
        read = platform::readNftablesRuleset(writeScript(dir, "failing", "echo 'netlink: Error: broken' >&2\nexit 1\n"));
        QCOMPARE(read.status, platform::NftablesReadStatus::Failed);
        QCOMPARE(read.error, QString("netlink: Error: broken"));

        // exec puts sleep in the shell's place, so stopping the process that was started also
        // stops the sleep. The limit of 300 runs out long before the 30 seconds do.
        read = platform::readNftablesRuleset(writeScript(dir, "slow", "exec sleep 30\n"), 300);
        QCOMPARE(read.status, platform::NftablesReadStatus::Failed);
        QCOMPARE(read.error, QString("nft did not finish in time"));

        // The real nft, run as an unprivileged user.
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        // The directories are listed because the sbin ones are often absent from PATH.
        const QString nft = QStandardPaths::findExecutable("nft", {"/usr/sbin", "/sbin", "/usr/bin"});
        // Switching to another user needs root. The checks above have already run by this point,
        // so skipping here loses just the last part.
        if (::geteuid() != 0 || setpriv.isEmpty() || nft.isEmpty())
            QSKIP("needs root, setpriv and nft to run nft as another user");
        // The script starts as root and setpriv gives up user, group and supplementary groups
        // before it runs nft. "$@" hands on the arguments that the reader passes.
        const QString unprivileged = writeScript(
            dir, "nft-nobody",
            QStringLiteral("exec %1 --reuid=65534 --regid=65534 --clear-groups %2 \"$@\"\n").arg(setpriv, nft).toUtf8());
        read = platform::readNftablesRuleset(unprivileged);
        // nft starts but may not read the rules, which must be told apart from a missing or a
        // failing nft.
        QCOMPARE(read.status, platform::NftablesReadStatus::NotPermitted);
        r = evaluateInboundFirewall(read, 7100, 5353);
        QCOMPARE(r.verdict, 0);
        QCOMPARE(r.detail, QString("not permitted to read the nftables ruleset - firewall state unknown"));
    }

    void discoveryLogsTheVerdict()
    {
        if (!m_lab)
            QSKIP(qPrintable(NetworkLab::skipReason()));
        QString error;
        QVERIFY2(m_lab->loadRuleset(table("    tcp dport 22 accept"), &error), qPrintable(error));

        LogCapture log;
        AirPlayDiscovery discovery;
        discovery.updateReceiverName("Firewalled");
        // Attached before start() so that the first result cannot be missed.
        QSignalSpy inbound(&discovery, &AirPlayDiscovery::inboundStatusReady);
        discovery.start();
        // The result arrives later through the event loop, so the test has to keep it spinning.
        QVERIFY(spinUntil([&] { return !inbound.isEmpty(); }, 10000));
        QCOMPARE(discovery.inboundVerdict, 2);
        QCOMPARE(discovery.inboundStatusText,
                 QString("Discoverable, but the firewall has no rule allowing incoming AirPlay connections yet."));
        // Joins the probe's detail, the receiver name set above and the start of the remedy, so a
        // change to any of these texts shows up here.
        const QString line = QStringLiteral(
                                 "AirPlayDiscovery: ADVERTISING BUT PROBABLY UNREACHABLE - no enabled inbound allow rule "
                                 "covers TCP 7100 in the nftables input chains (inet filter input). Devices may see "
                                 "'Firewalled' but will fail to connect. REMEDY: Allow inbound TCP 7100-7200")
            ;
        QVERIFY2(log.contains(line), qPrintable(log.lines().join('\n')));
        QVERIFY(log.contains("Exe: " + QCoreApplication::applicationFilePath()));

        // Every registration probes again.
        QVERIFY2(m_lab->loadRuleset(table("    tcp dport 7100 accept\n    udp dport 5353 accept"), &error), qPrintable(error));
        // A new name registers the service again and so triggers a second probe. The new rules
        // must be loaded first, because the probe reads whatever the kernel holds at that time.
        discovery.updateReceiverName("Firewalled Again");
        QVERIFY(spinUntil([&] { return inbound.size() >= 2; }, 10000));
        QCOMPARE(discovery.inboundVerdict, 1);
        // The text of the earlier verdict 2 must be cleared, not left standing.
        QVERIFY(discovery.inboundStatusText.isEmpty());
        QVERIFY(log.contains("AirPlayDiscovery: firewall check - inbound TCP 7100 allowed on inet filter input"));
        // Removes the rules, as the lab is shared with the next case.
        m_lab->loadRuleset(QByteArray());
    }

    void aResultForAGoneDiscoveryIsOnlyLogged()
    {
        if (!m_lab)
            QSKIP(qPrintable(NetworkLab::skipReason()));
        LogCapture log;
        {
            // The object is destroyed right after start(), with no event loop run in between, so
            // the result has to cope with its receiver being gone. The log capture sits outside
            // the block and outlives it.
            AirPlayDiscovery discovery;
            discovery.start();
        }
        // This prefix is the one logged for verdict 1 in the case above, while a blocked verdict
        // is worded differently. A dropping ruleset left in the lab would therefore make this wait
        // time out.
        QVERIFY(spinUntil([&] { return log.contains("AirPlayDiscovery: firewall check - "); }, 10000));
    }
};

VELMARINTH_NETNS_TEST_MAIN_CORE(TestFirewallProbe)
#include "tst_firewall_probe.moc"
