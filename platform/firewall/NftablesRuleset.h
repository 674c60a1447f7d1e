#pragma once
// The packet filter's rules as the firewall probe needs them: the chains of
// the nftables ruleset (read with `nft -j list ruleset`, an argument list
// and no shell), each rule reduced to its conditions on an inbound packet and
// its verdict. The probe only reads; it never changes a rule.
//
// Conditions the probe can judge (protocol, destination port, connection
// state, input interface, packet type, address family) are kept with their
// values; every other condition is kept as `Other`, which the probe treats as
// "may match". Verdict maps are expanded into one rule per element.
//
// Threads: stateless; `readNftablesRuleset` blocks while nft runs (at most
// the time-out), so it runs on a worker thread.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

namespace velmarinth::platform {

struct FirewallMatch {
    enum class Field {
        Protocol,        // values: "tcp", "udp", or protocol numbers as text
        DestinationPort, // ports: a port list such as "22, 7000-7200"
        ConnectionState, // values: "new", "established", ...
        InputInterface,  // values: interface names
        PacketType,      // values: "host", "multicast", "broadcast", ...
        Family,          // values: "ipv4", "ipv6"
        Other,           // anything else; `values` holds a short description
    };
    Field field = Field::Other;
    QStringList values;
    QString ports;
    bool negated = false;
};

struct FirewallRule {
    enum class Verdict { None, Accept, Drop, Jump, Goto, Return };
    QList<FirewallMatch> matches; // all must hold
    Verdict verdict = Verdict::None;
    QString target; // chain of a jump or goto
};

struct FirewallChain {
    QString family; // "ip", "inet", "ip6", ...
    QString table;
    QString name;
    QString type;   // "filter", "nat", ...; empty for a regular chain
    QString hook;   // "input", ...; empty for a regular chain
    int priority = 0;
    QString policy; // "accept" or "drop" for a base chain
    QList<FirewallRule> rules;

    bool isBaseChain() const { return !hook.isEmpty(); }
    // "inet filter input"
    QString displayName() const { return family + QLatin1Char(' ') + table + QLatin1Char(' ') + name; }
};

struct FirewallRuleset {
    QList<FirewallChain> chains;
    const FirewallChain *find(const QString &family, const QString &table, const QString &name) const;
};

enum class NftablesReadStatus {
    Ok,
    Missing,      // nft is not installed
    NotPermitted, // the ruleset may not be read by this user
    Failed,       // nft failed, timed out or printed something unreadable
};

struct NftablesReadResult {
    NftablesReadStatus status = NftablesReadStatus::Failed;
    FirewallRuleset ruleset;
    QString error; // for Failed: what went wrong
};

// Runs `nft -j list ruleset` (`program` replaces the nft found on PATH,
// /usr/sbin and /sbin) and parses its output.
NftablesReadResult readNftablesRuleset(const QString &program = QString(), int timeoutMs = 5000);

// Parses the JSON of `nft -j list ruleset`; false with `error` set when it
// is not such a document.
bool parseNftablesJson(const QByteArray &json, FirewallRuleset &ruleset, QString *error = nullptr);

} // namespace velmarinth::platform
