/*
 * Runs nft to list the ruleset as JSON and turns the output into chains of simplified rules.
 * readNftablesRuleset collects the output and hands it to parseNftablesJson, which reads named
 * sets first, then chains, then rules, because rules refer to both. For each rule, parseRule walks
 * the statements in order: conditions turns a match into FirewallMatch entries, and verdictRule
 * recognises the statement that ends the rule. A match that cannot be expressed is kept as
 * Field::Other with a description, so that a conditional rule does not look unconditional.
 */
#include "platform/firewall/NftablesRuleset.h"

#include <QDir>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QStandardPaths>

#include <optional>

namespace velmarinth::platform {
namespace {

using Field = FirewallMatch::Field;
using Verdict = FirewallRule::Verdict;

// Named sets by "family table name": their elements as JSON.
using SetTable = QHash<QString, QJsonArray>;

// Set names are scoped to a table and tables to a family, so "inet filter web" and "ip nat web"
// stay apart. Storing and looking up must both build the key here.
QString setKey(const QString &family, const QString &table, const QString &name)
{
    return family + QLatin1Char(' ') + table + QLatin1Char(' ') + name;
}

// A port value (number, range, set, named set) as a port-list text.
std::optional<QString> portList(const QJsonValue &value, const SetTable &sets, const QString &family,
                                const QString &table, int depth = 0)
{
    // Sets can hold references to further sets, so the depth limit ends the recursion even if the
    // input refers to itself. A named set uses one level for the reference, one for the set and
    // one for its elements.
    if (depth > 4)
        return std::nullopt;
    if (value.isDouble()) {
        // A number with a fraction also yields the default -1 and is refused by the range check.
        const int port = value.toInt(-1);
        if (port < 0 || port > 65535)
            return std::nullopt;
        return QString::number(port);
    }
    if (value.isString()) {
        const QString text = value.toString();
        if (text.startsWith(QLatin1Char('@'))) {
            const auto it = sets.constFind(setKey(family, table, text.mid(1)));
            if (it == sets.constEnd())
                return std::nullopt;
            // The stored elements are wrapped as an anonymous set, so both kinds share the branch
            // below. With a set web holding 80 and 443, "@web" becomes "80, 443".
            return portList(QJsonObject {{QStringLiteral("set"), *it}}, sets, family, table, depth + 1);
        }
        bool ok = false;
        // Service names are not looked up: "ssh" fails the conversion and the whole value counts
        // as unreadable.
        const int port = text.toInt(&ok);
        if (!ok || port < 0 || port > 65535)
            return std::nullopt;
        return QString::number(port);
    }
    if (value.isArray())
        return portList(QJsonObject {{QStringLiteral("set"), value}}, sets, family, table, depth + 1);
    const QJsonObject object = value.toObject();
    if (object.contains(QLatin1String("range"))) {
        const QJsonArray bounds = object.value(QLatin1String("range")).toArray();
        // Both ends must be JSON numbers; the range [8000, 8010] then becomes "8000-8010".
        if (bounds.size() != 2 || !bounds[0].isDouble() || !bounds[1].isDouble())
            return std::nullopt;
        return QStringLiteral("%1-%2").arg(bounds[0].toInt()).arg(bounds[1].toInt());
    }
    if (object.contains(QLatin1String("set"))) {
        QStringList parts;
        for (const QJsonValue &element : object.value(QLatin1String("set")).toArray()) {
            QJsonValue v = element;
            // Elements with counters or time-outs wrap their value.
            if (v.isObject() && v.toObject().contains(QLatin1String("elem")))
                v = v.toObject().value(QLatin1String("elem")).toObject().value(QLatin1String("val"));
            const std::optional<QString> part = portList(v, sets, family, table, depth + 1);
            // One unreadable element rejects the whole set, since a shortened list would
            // understate the ports the rule covers. The caller then keeps the condition as
            // Field::Other.
            if (!part)
                return std::nullopt;
            parts.append(*part);
        }
        // An empty set covers no port; "" would mean "any port".
        return parts.isEmpty() ? QStringLiteral("none") : parts.join(QStringLiteral(", "));
    }
    return std::nullopt;
}

// Plain values (names) of a right-hand side: a string, a list or a set.
std::optional<QStringList> names(const QJsonValue &value)
{
    if (value.isString())
        return QStringList {value.toString()};
    if (value.isDouble())
        return QStringList {QString::number(value.toInt())};
    QJsonArray items;
    if (value.isArray())
        items = value.toArray();
    else if (value.toObject().contains(QLatin1String("set")))
        items = value.toObject().value(QLatin1String("set")).toArray();
    else
        return std::nullopt;
    QStringList out;
    for (const QJsonValue &item : items) {
        // An element that is an object, such as a prefix or a range, has no plain name. It makes
        // the whole result nullopt instead of being left out of the list.
        if (item.isString())
            out.append(item.toString());
        else if (item.isDouble())
            out.append(QString::number(item.toInt()));
        else
            return std::nullopt;
    }
    return out;
}

// What a left-hand side expression inspects.
struct Selector {
    // Stays Other for expressions without a field of their own, such as "ip saddr".
    Field field = Field::Other;
    QString protocol; // for a port: the transport protocol it implies ("tcp", "udp", or "" for th)
    // Shown as the condition's text when it ends up as Field::Other.
    QString description;
};

// Classifies by the kind of expression (payload, meta or ct) and then by its field or key. The
// description is filled in even for a known field, because conditions may still fail to read the
// right-hand side and then needs the text.
Selector selectorOf(const QJsonValue &left)
{
    const QJsonObject object = left.toObject();
    Selector s;
    if (object.contains(QLatin1String("payload"))) {
        const QJsonObject payload = object.value(QLatin1String("payload")).toObject();
        const QString protocol = payload.value(QLatin1String("protocol")).toString();
        const QString field = payload.value(QLatin1String("field")).toString();
        s.description = protocol + QLatin1Char(' ') + field;
        // Only the destination port is modelled; "tcp sport" stays Other with that text as its
        // description.
        if (field == QLatin1String("dport")
            && (protocol == QLatin1String("tcp") || protocol == QLatin1String("udp")
                || protocol == QLatin1String("th"))) {
            s.field = Field::DestinationPort;
            // "th" means the transport header of whichever protocol the packet has, so it implies
            // neither TCP nor UDP and the protocol stays empty.
            s.protocol = protocol == QLatin1String("th") ? QString() : protocol;
        } else if ((protocol == QLatin1String("ip") && field == QLatin1String("protocol"))
                   || (protocol == QLatin1String("ip6") && field == QLatin1String("nexthdr"))) {
            s.field = Field::Protocol;
        } else if (protocol == QLatin1String("ip6")) {
            // Any IPv6 header field: the rule only sees IPv6 packets.
            s.field = Field::Family;
            // A filled protocol tells conditions that the expression alone settles the family.
            // "meta nfproto" leaves it empty, because there the family is named on the right-hand
            // side.
            s.protocol = QStringLiteral("ipv6");
        }
        return s;
    }
    if (object.contains(QLatin1String("meta"))) {
        const QString key = object.value(QLatin1String("meta")).toObject().value(QLatin1String("key")).toString();
        s.description = QStringLiteral("meta ") + key;
        if (key == QLatin1String("l4proto"))
            s.field = Field::Protocol;
        else if (key == QLatin1String("iifname") || key == QLatin1String("iif"))
            s.field = Field::InputInterface;
        else if (key == QLatin1String("pkttype"))
            s.field = Field::PacketType;
        else if (key == QLatin1String("nfproto"))
            s.field = Field::Family;
        return s;
    }
    if (object.contains(QLatin1String("ct"))) {
        const QString key = object.value(QLatin1String("ct")).toObject().value(QLatin1String("key")).toString();
        s.description = QStringLiteral("ct ") + key;
        if (key == QLatin1String("state"))
            s.field = Field::ConnectionState;
        return s;
    }
    // Any other expression, such as a bit mask, is described by its own JSON, cut to 80
    // characters.
    s.description = QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)).left(80);
    return s;
}

FirewallMatch otherMatch(const QString &description)
{
    FirewallMatch m;
    m.field = Field::Other;
    m.values = QStringList {description};
    return m;
}

// One condition "left op right"; a port condition also yields the protocol
// it implies (tcp dport needs TCP).
QList<FirewallMatch> conditions(const QString &op, const QJsonValue &left, const QJsonValue &right,
                                const SetTable &sets, const QString &family, const QString &table)
{
    const Selector selector = selectorOf(left);
    QList<FirewallMatch> out;
    // nft writes "in" for a lookup such as "ct state established,related"; it is handled like "=="
    // with several values.
    const bool equality = op == QLatin1String("==") || op == QLatin1String("in");
    const bool inequality = op == QLatin1String("!=");

    if (selector.field == Field::DestinationPort) {
        FirewallMatch port;
        port.field = Field::DestinationPort;
        std::optional<QString> ports;
        if (equality || inequality) {
            ports = portList(right, sets, family, table);
            // Only the port is negated, not the protocol added below: "tcp dport != 22" becomes
            // protocol tcp and port not 22, since the rule still sees nothing but TCP.
            port.negated = inequality;
        } else if (right.isDouble()) {
            const int n = right.toInt();
            // Comparisons become inclusive ranges: "< 1024" gives "0-1023" and "> 1023" gives
            // "1024-65535". The guards keep the bounds inside 0 to 65535, so "< 0" and "> 65535"
            // end as "none", which matches no port.
            if (op == QLatin1String("<") && n > 0)
                ports = QStringLiteral("0-%1").arg(n - 1);
            else if (op == QLatin1String("<="))
                ports = QStringLiteral("0-%1").arg(n);
            else if (op == QLatin1String(">") && n < 65535)
                ports = QStringLiteral("%1-65535").arg(n + 1);
            else if (op == QLatin1String(">="))
                ports = QStringLiteral("%1-65535").arg(n);
            else
                ports = QStringLiteral("none");
        }
        // nullopt means the ports could not be read, unlike "none", which is a readable condition
        // that covers no port.
        if (!ports)
            return {otherMatch(selector.description + QLatin1Char(' ') + op)};
        port.ports = *ports;
        if (!selector.protocol.isEmpty()) {
            FirewallMatch protocol;
            protocol.field = Field::Protocol;
            protocol.values = QStringList {selector.protocol};
            out.append(protocol);
        }
        out.append(port);
        return out;
    }
    // The operator and the right-hand side play no part here: even a negated comparison of an IPv6
    // header field can only match an IPv6 packet. "meta nfproto" has an empty protocol and goes on
    // to the general case below.
    if (selector.field == Field::Family && !selector.protocol.isEmpty()) {
        FirewallMatch m;
        m.field = Field::Family;
        m.values = QStringList {selector.protocol};
        return {m};
    }
    if (selector.field != Field::Other && (equality || inequality)) {
        const std::optional<QStringList> values = names(right);
        // Without readable names, control falls through to the Field::Other result, as it does for
        // operators other than equality and inequality.
        if (values) {
            FirewallMatch m;
            m.field = selector.field;
            m.values = *values;
            m.negated = inequality;
            return {m};
        }
    }
    return {otherMatch(selector.description + QLatin1Char(' ') + op)};
}

// Tests for the presence of a key, not its value, because nft writes a plain verdict as {"accept":
// null}. nullopt means the statement is no verdict at all, which differs from "continue", a
// recognised verdict that decides nothing. Both parseRule and its verdict-map elements use this.
std::optional<FirewallRule> verdictRule(const QJsonObject &statement)
{
    FirewallRule rule;
    if (statement.contains(QLatin1String("accept")))
        rule.verdict = Verdict::Accept;
    else if (statement.contains(QLatin1String("drop")) || statement.contains(QLatin1String("reject")))
        rule.verdict = Verdict::Drop;
    else if (statement.contains(QLatin1String("return")))
        rule.verdict = Verdict::Return;
    else if (statement.contains(QLatin1String("jump"))) {
        rule.verdict = Verdict::Jump;
        rule.target = statement.value(QLatin1String("jump")).toObject().value(QLatin1String("target")).toString();
    } else if (statement.contains(QLatin1String("goto"))) {
        rule.verdict = Verdict::Goto;
        rule.target = statement.value(QLatin1String("goto")).toObject().value(QLatin1String("target")).toString();
    } else if (statement.contains(QLatin1String("continue"))) {
        rule.verdict = Verdict::None;
    } else {
        return std::nullopt;
    }
    return rule;
}

// The rules one nft rule stands for: itself, or one per verdict-map element.
QList<FirewallRule> parseRule(const QJsonArray &expressions, const SetTable &sets, const QString &family,
                              const QString &table)
{
    // Collects the conditions seen so far. nft evaluates statements from left to right, so a
    // verdict is bound by the conditions that stand before it.
    QList<FirewallMatch> matches;
    for (const QJsonValue &value : expressions) {
        const QJsonObject statement = value.toObject();
        if (statement.contains(QLatin1String("match"))) {
            const QJsonObject match = statement.value(QLatin1String("match")).toObject();
            matches += conditions(match.value(QLatin1String("op")).toString(), match.value(QLatin1String("left")),
                                  match.value(QLatin1String("right")), sets, family, table);
            continue;
        }
        if (statement.contains(QLatin1String("vmap"))) {
            const QJsonObject vmap = statement.value(QLatin1String("vmap")).toObject();
            const QJsonValue data = vmap.value(QLatin1String("data"));
            QList<FirewallRule> expanded;
            if (!data.toObject().contains(QLatin1String("set"))) {
                // A named map: its verdicts are unknown here.
                FirewallRule rule;
                // The rule keeps the conditions read so far and gains an Other entry, so its
                // Accept is marked as depending on something that could not be resolved.
                rule.matches = matches;
                rule.matches.append(otherMatch(QStringLiteral("vmap")));
                rule.verdict = Verdict::Accept;
                return {rule};
            }
            for (const QJsonValue &element : data.toObject().value(QLatin1String("set")).toArray()) {
                const QJsonArray pair = element.toArray();
                if (pair.size() != 2)
                    continue;
                std::optional<FirewallRule> rule = verdictRule(pair[1].toObject());
                if (!rule)
                    continue;
                // Each element starts from a copy of the shared conditions and adds its own key.
                // "tcp dport vmap { 22 : accept, 80 : drop }" gives two rules, both with protocol
                // tcp: port 22 accepts and port 80 drops. The element order is kept.
                rule->matches = matches;
                rule->matches += conditions(QStringLiteral("=="), vmap.value(QLatin1String("key")), pair[0], sets,
                                            family, table);
                expanded.append(*rule);
            }
            // The map ends the reading of this nft rule. An empty list is possible, when no
            // element has a recognised verdict.
            return expanded;
        }
        // The first verdict ends the rule. Statements such as counter or log are neither matches
        // nor verdicts and have no effect on the result.
        if (std::optional<FirewallRule> rule = verdictRule(statement)) {
            rule->matches = matches;
            return {*rule};
        }
        // Statements that decide whether the rule goes on count as conditions.
        for (const char *conditional : {"limit", "quota", "xt", "fib", "meter", "connlimit", "synproxy"}) {
            if (statement.contains(QLatin1String(conditional))) {
                // For "limit rate 5/second accept" this adds an Other condition named "limit", so
                // the rule is not taken for one that accepts every packet.
                matches.append(otherMatch(QString::fromLatin1(conditional)));
                break;
            }
        }
    }
    // The rule had no verdict statement, for example one that only counts. It is still returned,
    // with its conditions and the verdict a new FirewallRule starts with.
    FirewallRule rule;
    rule.matches = matches;
    return {rule};
}

} // namespace

// All three parts must match, since chains in different tables may share a name. The result is
// null when there is none, and otherwise points into chains, so it must not be used after that
// list is changed.
const FirewallChain *FirewallRuleset::find(const QString &family, const QString &table, const QString &name) const
{
    for (const FirewallChain &chain : chains) {
        if (chain.family == family && chain.table == table && chain.name == name)
            return &chain;
    }
    return nullptr;
}

// On failure the ruleset is left as it was and error, if given, receives a message. On success the
// chains replace the earlier ones.
bool parseNftablesJson(const QByteArray &json, FirewallRuleset &ruleset, QString *error)
{
    QJsonParseError parseError {};
    const QJsonDocument document = QJsonDocument::fromJson(json, &parseError);
    if (document.isNull() || !document.isObject() || !document.object().value(QLatin1String("nftables")).isArray()) {
        // Valid JSON of the wrong shape carries no parser message, so it gets a text of its own.
        if (error)
            *error = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                  : QStringLiteral("not an nftables ruleset");
        return false;
    }
    const QJsonArray items = document.object().value(QLatin1String("nftables")).toArray();

    // Sets get a pass of their own, so that a rule can refer to one wherever it stands in the
    // listing. Items of other kinds yield an empty object and are skipped; the two later passes
    // work the same way.
    SetTable sets;
    for (const QJsonValue &item : items) {
        const QJsonObject set = item.toObject().value(QLatin1String("set")).toObject();
        if (set.isEmpty())
            continue;
        sets.insert(setKey(set.value(QLatin1String("family")).toString(), set.value(QLatin1String("table")).toString(),
                           set.value(QLatin1String("name")).toString()),
                    set.value(QLatin1String("elem")).toArray());
    }

    ruleset.chains.clear();
    for (const QJsonValue &item : items) {
        const QJsonObject chain = item.toObject().value(QLatin1String("chain")).toObject();
        if (chain.isEmpty())
            continue;
        FirewallChain c;
        c.family = chain.value(QLatin1String("family")).toString();
        c.table = chain.value(QLatin1String("table")).toString();
        c.name = chain.value(QLatin1String("name")).toString();
        c.type = chain.value(QLatin1String("type")).toString();
        c.hook = chain.value(QLatin1String("hook")).toString();
        c.priority = chain.value(QLatin1String("prio")).toInt();
        c.policy = chain.value(QLatin1String("policy")).toString();
        // nftables accepts by default when a base chain states no policy. Regular chains keep an
        // empty policy, as they return to their caller instead.
        if (c.isBaseChain() && c.policy.isEmpty())
            c.policy = QStringLiteral("accept");
        ruleset.chains.append(c);
    }
    for (const QJsonValue &item : items) {
        const QJsonObject rule = item.toObject().value(QLatin1String("rule")).toObject();
        if (rule.isEmpty())
            continue;
        const QString family = rule.value(QLatin1String("family")).toString();
        const QString table = rule.value(QLatin1String("table")).toString();
        const QString chainName = rule.value(QLatin1String("chain")).toString();
        for (FirewallChain &chain : ruleset.chains) {
            if (chain.family == family && chain.table == table && chain.name == chainName) {
                // Appending keeps the listing order, which is the order of evaluation and so
                // decides which verdict comes first. One nft rule may add several entries here. A
                // rule whose chain was not listed is skipped.
                chain.rules += parseRule(rule.value(QLatin1String("expr")).toArray(), sets, family, table);
                break;
            }
        }
    }
    return true;
}

// Blocks the calling thread. Starting the program and reading its output each have their own wait
// of up to timeoutMs, so with 2000 a call can take a little over 4 seconds.
NftablesReadResult readNftablesRuleset(const QString &program, int timeoutMs)
{
    NftablesReadResult result;
    QString nft = program;
    if (nft.isEmpty()) {
        // The search path of an ordinary user often lacks the sbin directories where nft is
        // installed, so these are tried second. A program given by the caller skips both searches.
        nft = QStandardPaths::findExecutable(QStringLiteral("nft"));
        if (nft.isEmpty())
            nft = QStandardPaths::findExecutable(QStringLiteral("nft"),
                                                 {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    }
    if (nft.isEmpty()) {
        result.status = NftablesReadStatus::Missing;
        return result;
    }

    QProcess process;
    process.start(nft, {QStringLiteral("-j"), QStringLiteral("list"), QStringLiteral("ruleset")});
    if (!process.waitForStarted(timeoutMs)) {
        // A program that cannot be started counts as Missing, even if a path was given; a start
        // that merely takes too long counts as Failed.
        result.status = process.error() == QProcess::FailedToStart ? NftablesReadStatus::Missing
                                                                    : NftablesReadStatus::Failed;
        result.error = process.errorString();
        return result;
    }
    QByteArray out;
    QElapsedTimer clock;
    clock.start();
    constexpr qint64 kOutputLimit = 32 * 1024 * 1024;
    bool finished = false;
    // Waits in steps of up to 100 ms and drains the output after each one, so that the size limit
    // is checked while nft is still running, not just at the end.
    while (!finished && clock.elapsed() < timeoutMs) {
        finished = process.waitForFinished(100);
        out += process.readAllStandardOutput();
        if (out.size() > kOutputLimit)
            break;
    }
    if (!finished) {
        process.kill();
        // Gives the killed process a moment to be reaped before the QProcess object is destroyed.
        process.waitForFinished(500);
        result.error = out.size() > kOutputLimit ? QStringLiteral("ruleset too large")
                                                 : QStringLiteral("nft did not finish in time");
        return result;
    }
    const QByteArray err = process.readAllStandardError();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // Listing the ruleset normally needs root rights. These messages are told apart from other
        // errors so that the caller can see a lack of permission by its own status; no error text
        // is set for it.
        if (err.contains("Operation not permitted") || err.contains("must be root")
            || err.contains("Permission denied")) {
            result.status = NftablesReadStatus::NotPermitted;
        } else {
            // Only the first line is kept, as nft may follow it with the command text and a marker
            // line. If nothing was printed, the exit code serves as the message.
            result.error = QString::fromLocal8Bit(err).trimmed().section(QLatin1Char('\n'), 0, 0);
            if (result.error.isEmpty())
                result.error = QStringLiteral("nft exited with code %1").arg(process.exitCode());
        }
        return result;
    }
    QString parseError;
    if (!parseNftablesJson(out, result.ruleset, &parseError)) {
        result.error = parseError;
        return result;
    }
    // Set last, after the run and the parse have both succeeded, so Ok means that the ruleset is
    // filled in.
    result.status = NftablesReadStatus::Ok;
    return result;
}

} // namespace velmarinth::platform
