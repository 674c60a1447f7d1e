/*
 * Judges an nftables ruleset from the viewpoint of two imagined inbound packets, one TCP and one
 * UDP, and turns the outcome into a verdict with texts. The evaluator picks the base chains on the
 * input hook and first asks whether they can drop anything; if so, each probe is walked through
 * them rule by rule. Matches are judged as no, maybe or yes, and the walk combines that answer
 * with the certainty of the jumps that led there. Nothing is kept between calls, but the chain
 * pointers passed around point into the caller's ruleset.
 */
#include "airplay/FirewallProbe.h"

#include <QStringList>

#include <algorithm>

namespace velmarinth {
namespace {

using platform::FirewallChain;
using platform::FirewallMatch;
using platform::FirewallRule;
using platform::FirewallRuleset;
using Field = FirewallMatch::Field;
using Verdict = FirewallRule::Verdict;

// The inbound packet being judged.
struct Probe {
    int protocol = 6; // 6 TCP, 17 UDP
    quint16 port = 0;
    // Selects the packet type that the PacketType match is compared with: "multicast" when set,
    // "host" otherwise.
    bool multicast = false;
};

enum class Tri { No, Maybe, Yes };
enum class Fate { None, Accepted, Dropped };

// Base chains start at depth 0, so the deepest chain entered is at depth 16. The limit also ends
// the recursion when chains jump in a circle.
constexpr int kMaxChainDepth = 16;

// Accepts the name or the number, in any letter case. Any protocol other than 6 is compared as
// UDP.
bool namesProtocol(const QString &value, int protocol)
{
    const QString v = value.trimmed().toLower();
    if (protocol == 6)
        return v == QLatin1String("tcp") || v == QLatin1String("6");
    return v == QLatin1String("udp") || v == QLatin1String("17");
}

// Negating an unknown leaves it unknown; only a definite answer can be turned round.
Tri flip(Tri t, bool negated)
{
    if (!negated || t == Tri::Maybe)
        return t;
    return t == Tri::Yes ? Tri::No : Tri::Yes;
}

Tri judge(const FirewallMatch &m, const Probe &probe)
{
    switch (m.field) {
    case Field::Protocol: {
        const bool hit = std::any_of(m.values.begin(), m.values.end(),
                                     [&](const QString &v) { return namesProtocol(v, probe.protocol); });
        return flip(hit ? Tri::Yes : Tri::No, m.negated);
    }
    case Field::DestinationPort:
        return flip(portListCovers(m.ports, probe.port) ? Tri::Yes : Tri::No, m.negated);
    case Field::ConnectionState:
        // Both probes are the first packet of their flow.
        return flip(m.values.contains(QLatin1String("new")) ? Tri::Yes : Tri::No, m.negated);
    case Field::InputInterface: {
        // The phone's packets never arrive on loopback; which LAN interface
        // they arrive on is not known here.
        const bool onlyLoopback = !m.values.isEmpty()
            && std::all_of(m.values.begin(), m.values.end(), [](const QString &v) { return v == QLatin1String("lo"); });
        // A set such as "lo" plus another name is not a definite miss and falls through to Maybe.
        // With negation, a rule for everything except "lo" becomes a definite Yes.
        if (onlyLoopback)
            return flip(Tri::No, m.negated);
        return Tri::Maybe;
    }
    case Field::PacketType: {
        const QString type = probe.multicast ? QStringLiteral("multicast") : QStringLiteral("host");
        return flip(m.values.contains(type) ? Tri::Yes : Tri::No, m.negated);
    }
    // Both probes are IPv4 packets, so a match on IPv6 alone is a No.
    case Field::Family: {
        const bool v4 = m.values.contains(QLatin1String("ipv4")) || m.values.contains(QLatin1String("ip"));
        return flip(v4 ? Tri::Yes : Tri::No, m.negated);
    }
    case Field::Other:
        return Tri::Maybe;
    }
    return Tri::Maybe;
}

// The matches of a rule are joined by "and". One No settles it even after a Maybe, so {Yes, Maybe,
// No} gives No and {Yes, Maybe} gives Maybe. A rule without matches applies to every packet and
// gives Yes.
Tri judge(const FirewallRule &rule, const Probe &probe)
{
    Tri result = Tri::Yes;
    for (const FirewallMatch &m : rule.matches) {
        const Tri t = judge(m, probe);
        if (t == Tri::No)
            return Tri::No;
        if (t == Tri::Maybe)
            result = Tri::Maybe;
    }
    return result;
}

// Walks one chain. `certain` is false inside a chain reached through a rule
// that only may match: there an accept still counts, a drop does not.
Fate walk(const FirewallRuleset &ruleset, const FirewallChain &chain, const Probe &probe, bool certain, int depth)
{
    for (const FirewallRule &rule : chain.rules) {
        const Tri hit = judge(rule, probe);
        if (hit == Tri::No)
            continue;
        // Certainty is lost once and never regained on the way down: a sure match inside a chain
        // entered through a Maybe rule is still not definite.
        const bool definite = certain && hit == Tri::Yes;
        switch (rule.verdict) {
        case Verdict::None:
            break;
        case Verdict::Accept:
            // This ends the enclosing walks as well, since a caller passes on any fate other than
            // None. It ends only the current base chain, though; later base chains still see the
            // packet.
            return Fate::Accepted;
        case Verdict::Drop:
            if (definite)
                return Fate::Dropped;
            break;
        case Verdict::Jump:
        case Verdict::Goto: {
            // A jump target is looked up in the family and table of the calling chain, because
            // chain names are local to their table.
            const FirewallChain *target = ruleset.find(chain.family, chain.table, rule.target);
            // The break leaves the switch, not the loop, so an unresolved target counts as no
            // decision and the next rule is tried.
            if (!target || depth >= kMaxChainDepth)
                break;
            const Fate fate = walk(ruleset, *target, probe, definite, depth + 1);
            if (fate != Fate::None)
                return fate;
            // The end of a goto's chain ends the calling chain too.
            if (rule.verdict == Verdict::Goto && definite)
                return Fate::None;
            break;
        }
        case Verdict::Return:
            // In a called chain, None lets the caller go on after its jump; in a base chain it
            // hands the decision to the policy.
            if (definite)
                return Fate::None;
            break;
        }
    }
    return Fate::None;
}

// Whether a chain, or one it jumps to, can drop anything.
bool canDrop(const FirewallRuleset &ruleset, const FirewallChain &chain, int depth)
{
    // Conditions are ignored here, so a drop for an unrelated port also counts. That only means
    // the probes must be walked; it does not decide their fate.
    for (const FirewallRule &rule : chain.rules) {
        if (rule.verdict == Verdict::Drop)
            return true;
        if ((rule.verdict == Verdict::Jump || rule.verdict == Verdict::Goto) && depth < kMaxChainDepth) {
            const FirewallChain *target = ruleset.find(chain.family, chain.table, rule.target);
            if (target && canDrop(ruleset, *target, depth + 1))
                return true;
        }
    }
    return false;
}

// The base chains that see inbound IPv4 packets, in the order the hook runs them.
QList<const FirewallChain *> inputChains(const FirewallRuleset &ruleset)
{
    QList<const FirewallChain *> chains;
    for (const FirewallChain &chain : ruleset.chains) {
        if (chain.hook == QLatin1String("input") && chain.type == QLatin1String("filter")
            && (chain.family == QLatin1String("ip") || chain.family == QLatin1String("inet")))
            chains.append(&chain);
    }
    // The lowest priority runs first: -10 comes before 0. The stable sort keeps chains of equal
    // priority in ruleset order.
    std::stable_sort(chains.begin(), chains.end(),
                     [](const FirewallChain *a, const FirewallChain *b) { return a->priority < b->priority; });
    return chains;
}

// The first chain that drops the probe, or null when every chain lets it in.
const FirewallChain *droppingChain(const FirewallRuleset &ruleset, const QList<const FirewallChain *> &chains,
                                   const Probe &probe)
{
    for (const FirewallChain *chain : chains) {
        Fate fate = walk(ruleset, *chain, probe, true, 0);
        // The policy applies only when no rule decided. An accept here moves on to the next chain,
        // while a single drop is final.
        if (fate == Fate::None)
            fate = chain->policy == QLatin1String("drop") ? Fate::Dropped : Fate::Accepted;
        if (fate == Fate::Dropped)
            return chain;
    }
    return nullptr;
}

} // namespace

bool portListCovers(const QString &localPorts, quint16 port)
{
    const QString list = localPorts.trimmed();
    if (list.isEmpty() || list == QLatin1String("*"))
        return true;
    const QStringList parts = list.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &rawPart : parts) {
        const QString part = rawPart.trimmed();
        if (part == QLatin1String("*"))
            return true;
        const qsizetype dash = part.indexOf(QLatin1Char('-'));
        // For "7000-7200" and port 7100, low is 7000 and high is 7200, so the part covers it.
        // "7000-" has no number on the right and covers nothing.
        if (dash > 0) {
            bool okLow = false, okHigh = false;
            const uint low = part.left(dash).trimmed().toUInt(&okLow, 10);
            const uint high = part.mid(dash + 1).trimmed().toUInt(&okHigh, 10);
            if (okLow && okHigh && low <= port && port <= high)
                return true;
            continue;
        }
        bool ok = false;
        // Parsing to uint rather than 16 bits keeps 65536 from wrapping round to port 0.
        const uint single = part.toUInt(&ok, 10);
        if (ok && single == port)
            return true;
    }
    return false;
}

FirewallProbeResult evaluateInboundFirewall(const platform::NftablesReadResult &read, quint16 tcpPort,
                                            quint16 udpPort)
{
    // The early returns below keep the defaults: verdict 0, rulesRead false and firewallOn true.
    FirewallProbeResult result;
    switch (read.status) {
    case platform::NftablesReadStatus::Missing:
        result.detail = QStringLiteral("nft not available - firewall state unknown");
        return result;
    case platform::NftablesReadStatus::NotPermitted:
        result.detail = QStringLiteral("not permitted to read the nftables ruleset - firewall state unknown");
        return result;
    case platform::NftablesReadStatus::Failed:
        result.detail = QStringLiteral("nftables ruleset unavailable (%1) - firewall state unknown").arg(read.error);
        return result;
    case platform::NftablesReadStatus::Ok:
        break;
    }
    result.rulesRead = true;

    const FirewallRuleset &ruleset = read.ruleset;
    const QList<const FirewallChain *> chains = inputChains(ruleset);
    QStringList names;
    bool filtering = false;
    for (const FirewallChain *chain : chains) {
        names.append(chain->displayName());
        if (chain->policy == QLatin1String("drop") || canDrop(ruleset, *chain, 0))
            filtering = true;
    }
    result.activeProfiles = names.isEmpty() ? QStringLiteral("None") : names.join(QLatin1Char('+'));
    result.firewallOn = filtering;

    // With no input chains the loop never runs, so an empty ruleset also ends here, with "None" as
    // the profile text.
    if (!filtering) {
        result.tcpAllowed = true;
        result.udpAllowed = true;
        result.verdict = 1;
        result.detail = QStringLiteral("firewall off for the active input chains (%1)").arg(result.activeProfiles);
        return result;
    }

    const FirewallChain *tcpDrop = droppingChain(ruleset, chains, Probe {6, tcpPort, false});
    const FirewallChain *udpDrop = droppingChain(ruleset, chains, Probe {17, udpPort, true});
    result.tcpAllowed = tcpDrop == nullptr;
    result.udpAllowed = udpDrop == nullptr;

    // TCP alone decides the verdict. A dropped UDP probe shows up in udpAllowed and, when TCP
    // passes, in the detail text.
    if (!result.tcpAllowed) {
        result.verdict = 2;
        // tcpDrop is non-null on this branch, and its name goes into the example command. The
        // command uses insert because that puts the rule ahead of existing ones; one added after a
        // matching drop would never be reached.
        result.remedy = QStringLiteral("Allow inbound TCP 7100-7200 and UDP 5353,6000-6001 for Velmarinth in the "
                                       "firewall (nftables, or the front end that manages it such as firewalld or "
                                       "ufw), for example: nft insert rule %1 tcp dport 7100-7200 accept")
                            .arg(tcpDrop->displayName());
        result.statusText =
            QStringLiteral("Discoverable, but the firewall has no rule allowing incoming AirPlay connections yet.");
        result.detail = QStringLiteral("no enabled inbound allow rule covers TCP %1 in the nftables input chains (%2)")
                            .arg(tcpPort)
                            .arg(result.activeProfiles);
        return result;
    }
    result.verdict = 1;
    result.detail = QStringLiteral("inbound TCP %1 allowed on %2%3")
                        .arg(tcpPort)
                        .arg(result.activeProfiles,
                             result.udpAllowed ? QString() : QStringLiteral(" (UDP %1 not covered)").arg(udpPort));
    return result;
}

FirewallProbeResult probeInboundFirewall(const QString &exePath, quint16 tcpPort, quint16 udpPort)
{
    Q_UNUSED(exePath);
    return evaluateInboundFirewall(platform::readNftablesRuleset(), tcpPort, udpPort);
}

} // namespace velmarinth
