#pragma once
// Can an iPhone that sees the receiver advertised also reach it? Each
// registration of the services runs this probe once on a worker thread: it
// reads the packet filter's rules (nftables), decides whether an inbound
// connection to the control port and an mDNS query would be let in, and
// returns a verdict with a line for the log and, when inbound connections
// are probably dropped, a sentence for the user and a remedy. It only reads;
// it never changes a rule.
//
// How the rules are judged: every base chain on the input hook of the ip
// and inet families is walked for a new TCP connection to the control port
// and for an mDNS datagram to 224.0.0.251. A rule whose conditions cannot
// all be judged here (addresses, marks, rate limits) is taken to accept when
// it accepts and not to drop when it drops: the probe warns only when the
// rules themselves say the traffic is dropped.
//
// Verdict 3 (a managed policy that ignores local rules) and the organisation
// flags belong to a firewall this system does not have; they are never set.
//
// Threads: stateless; the result is a value copied to the GUI thread.

#include "platform/firewall/NftablesRuleset.h"

#include <QMetaType>
#include <QString>

namespace velmarinth {

struct FirewallProbeResult {
    bool rulesRead = false;
    bool firewallOn = true;
    bool tcpAllowed = false;
    bool udpAllowed = false;
    // The input chains that filter inbound traffic ("inet filter input"),
    // joined with "+", or "None".
    QString activeProfiles;
    QString detail;
    bool policyQueried = false;
    bool inboundBlocked = false;
    bool localRulesIgnored = false;
    bool orgManaged = false;
    // 0 state unknown; 1 inbound allowed, or no filtering; 2 advertised but
    // no rule lets inbound connections in.
    qint32 verdict = 0;
    QString statusText;
    QString remedy;
};

// Reads the ruleset and judges it. `exePath` is accepted for the log's sake
// only: nftables rules do not name programs.
FirewallProbeResult probeInboundFirewall(const QString &exePath, quint16 tcpPort, quint16 udpPort);

// The judgement of an already read ruleset (also for tests).
FirewallProbeResult evaluateInboundFirewall(const platform::NftablesReadResult &read, quint16 tcpPort,
                                            quint16 udpPort);

// Whether a port list such as "5353, 7000-7200" covers `port`. Empty and "*"
// cover every port; parts are trimmed; "a-b" is a range when both sides are
// decimal numbers; anything else must be a decimal port equal to `port`.
bool portListCovers(const QString &localPorts, quint16 port);

} // namespace velmarinth

Q_DECLARE_METATYPE(velmarinth::FirewallProbeResult)
