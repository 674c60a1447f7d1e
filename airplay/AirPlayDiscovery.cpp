/*
 * Advertises the receiver under two DNS-SD names and keeps that advertisement in step with its
 * name, port and PIN mode. registerServices builds names and TXT records, then hands them to the
 * Bonjour-compatible library or to the built-in responder; a change while registered withdraws
 * everything first and registers again. Library replies arrive through the socket notifiers made
 * by watch, which pump the reference so that static callbacks can forward to the object. The
 * self-check is a state machine run by those replies, one shared timer and queued calls, where
 * m_done and m_generation cancel steps left over from earlier attempts.
 */
#include "airplay/AirPlayDiscovery.h"

#include "airplay/MdnsResponderWin.h"
#include "airplay/ReceiverConstants.h"
#include "platform/dnssd/AvahiServiceProbe.h"
#include "platform/dnssd/DnsSd.h"
#include "foundation/ThreadHandOff.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QHostAddress>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace velmarinth {

namespace dnssd = platform::dnssd;

namespace {

// Both publishers register these types. kDomain is used just by the self-check's resolve; the
// registrations pass a null domain, which leaves the choice to the daemon.
constexpr const char *kAirPlayType = "_airplay._tcp";
constexpr const char *kRaopType = "_raop._tcp";
constexpr const char *kDomain = "local.";

// Two hex words with a comma between them: the cast keeps the low 32 bits of kFeatures and the
// second word is fixed at 0, so a value of 0x5A would read "0x5A,0x0". Both TXT records carry the
// same text.
QByteArray featuresValue()
{
    return QString::asprintf("0x%X,0x%X", unsigned(receiver::kFeatures), 0u).toLatin1();
}

// Used for "flags" in one record and "sf" in the other, so the two services cannot disagree about
// the PIN.
QByteArray flagsValue(bool pin)
{
    return QString::asprintf("0x%X", unsigned(pin ? receiver::kFlagsPin : receiver::kFlags)).toLatin1();
}

// The watch on a reference's socket goes before the reference: a read
// event already queued then finds the notifier disabled.
void releaseReference(QSocketNotifier *&notifier, platform::dnssd::ServiceRecord *&ref)
{
    if (notifier) {
        notifier->setEnabled(false);
        // deleteLater keeps the notifier alive until control is back in the event loop; the slot
        // in watch may still be on the stack and reads the notifier after the library call
        // returns.
        notifier->deleteLater();
        notifier = nullptr;
    }
    // Both pointers are references to the caller's members and end up null, so a second call does
    // nothing and the liveness test in watch stops matching.
    if (ref) {
        dnssd::DNSServiceRefDeallocate(ref);
        ref = nullptr;
    }
}

} // namespace

AirPlayDiscovery::AirPlayDiscovery(QObject *parent)
    : AirPlayDiscovery(ReceiverConfig(), parent)
{
}

// An empty name and port 0 mean "not given" here, as they do in adoptNameAndPort, and are replaced
// by the defaults, so the members start out usable.
AirPlayDiscovery::AirPlayDiscovery(const ReceiverConfig &config, QObject *parent)
    : QObject(parent)
    , m_identity(config.identityKeyPath, config.requirePin)
    , m_receiverName(config.receiverName.isEmpty() ? ReceiverConfig().receiverName : config.receiverName)
    , m_controlPort(config.controlPort != 0 ? config.controlPort : kControlPort)
{
}

// The withdrawal happens while the members still exist. Child objects such as the timer and the
// notifiers would otherwise go later, in QObject's destructor, when the members are already gone.
AirPlayDiscovery::~AirPlayDiscovery()
{
    if (m_registered) {
        unregisterServices();
        m_registered = false;
        emit discoveryStopped();
    }
}

// ---- public operations ------------------------------------------------------

namespace {
// How recent a withdrawal counts as the cause of a conflict, and the pause
// before the name is asked for again (the daemon's goodbye for the old
// records goes out within a second).
constexpr qint64 kOwnConflictWindowMs = 5000;
constexpr int kOwnConflictRetryMs = 1500;
} // namespace

// A second start does nothing. After a start that failed to register, m_registered is still false,
// so calling start again tries anew.
void AirPlayDiscovery::start()
{
    if (!m_registered)
        registerServices();
}

void AirPlayDiscovery::stop()
{
    if (!m_registered)
        return;
    unregisterServices();
    m_registered = false;
    emit discoveryStopped();
}

void AirPlayDiscovery::setReceiverConfig(const ReceiverConfig &config)
{
    // A new name and PIN mode together re-register once: registering one
    // name twice in a row can collide with the first registration still
    // being probed, and the daemon then publishes "<name> #2".
    const bool moved = adoptNameAndPort(config.receiverName, config.controlPort);
    // Kept in its own statement: written into the || below, a changed name would short-circuit the
    // PIN change away.
    const bool rotated = m_identity.setPinMode(config.requirePin);
    if (moved || rotated)
        reRegister();
    // Emitted after the re-registration, so a slot finds the new key already handed to the
    // publisher.
    if (rotated)
        emit identityChanged();
}

void AirPlayDiscovery::updateReceiverName(const QString &name)
{
    updateAdvertisement(name, m_controlPort);
}

void AirPlayDiscovery::updateAdvertisement(const QString &name, quint16 port)
{
    if (adoptNameAndPort(name, port))
        reRegister();
}

// Stores the values but publishes nothing; the caller decides when to re-register. With port 7100
// in use, an empty name and port 7100 return false and the running advertisement is left alone.
bool AirPlayDiscovery::adoptNameAndPort(const QString &name, quint16 port)
{
    const bool renamed = !name.isEmpty() && name != m_receiverName;
    const bool moved = port != 0 && port != m_controlPort;
    if (renamed) {
        m_receiverName = name;
        // A new name gets its own single retry, whatever happened under the old one.
        m_ownConflictRetried = false;
    }
    if (moved)
        m_controlPort = port;
    return renamed || moved;
}

void AirPlayDiscovery::reRegister()
{
    // The old registrations must go first, because registerServices overwrites the reference
    // members without releasing them. This path emits no discoveryStopped, while a successful
    // registration emits discoveryStarted again.
    if (m_registered) {
        unregisterServices();
        registerServices();
    }
}

void AirPlayDiscovery::setPinMode(bool on)
{
    if (!m_identity.setPinMode(on))
        return;
    reRegister();
    emit identityChanged();
}

// ---- records ------------------------------------------------------------------

void AirPlayDiscovery::appendTxtEntry(QByteArray &txt, const QByteArray &key, const QByteArray &value)
{
    const QByteArray entry = key + '=' + value;
    // 255 is the largest length that the single length byte can express.
    if (entry.size() > 255)
        return;
    // The length counts the "=" as well: key "vv" with value "2" gives the byte 4 and then the
    // four characters vv=2.
    txt.append(char(entry.size()));
    txt.append(entry);
}

QByteArray AirPlayDiscovery::airplayTxtRecord(const QString &deviceId, const QString &publicKeyHex, bool pin)
{
    QByteArray txt;
    appendTxtEntry(txt, "deviceid", deviceId.toUtf8());
    appendTxtEntry(txt, "features", featuresValue());
    appendTxtEntry(txt, "model", receiver::kModel);
    appendTxtEntry(txt, "srcvers", receiver::kSourceVersion);
    appendTxtEntry(txt, "flags", flagsValue(pin));
    appendTxtEntry(txt, "vv", "2");
    appendTxtEntry(txt, "pk", publicKeyHex.toUtf8());
    appendTxtEntry(txt, "pi", receiver::kPairingIdentity);
    // The PIN state is spelled 1 or 0 here but true or false in the raop record; a change to one
    // needs the other looked at too.
    appendTxtEntry(txt, "pw", pin ? "1" : "0");
    return txt;
}

// Takes no device id, because senders get it from the instance name that serviceNames builds for
// this service.
QByteArray AirPlayDiscovery::raopTxtRecord(const QString &publicKeyHex, bool pin)
{
    QByteArray txt;
    appendTxtEntry(txt, "txtvers", "1");
    appendTxtEntry(txt, "ch", "2");
    appendTxtEntry(txt, "cn", "0,1,2,3");
    appendTxtEntry(txt, "da", "true");
    appendTxtEntry(txt, "et", "0,3,5");
    appendTxtEntry(txt, "ft", featuresValue());
    appendTxtEntry(txt, "md", "0,1,2");
    appendTxtEntry(txt, "rhd", "5.6.0.0");
    appendTxtEntry(txt, "am", receiver::kModel);
    appendTxtEntry(txt, "pk", publicKeyHex.toUtf8());
    appendTxtEntry(txt, "pw", pin ? "true" : "false");
    appendTxtEntry(txt, "sf", flagsValue(pin));
    appendTxtEntry(txt, "sv", "false");
    appendTxtEntry(txt, "sr", "44100");
    appendTxtEntry(txt, "ss", "16");
    appendTxtEntry(txt, "tp", "UDP");
    appendTxtEntry(txt, "vn", "65537");
    appendTxtEntry(txt, "vs", receiver::kSourceVersion);
    appendTxtEntry(txt, "vv", "2");
    return txt;
}

AirPlayDiscovery::ServiceNames AirPlayDiscovery::serviceNames(const QString &receiverName, const QString &deviceId)
{
    // An instance name is a single label: a "." stays inside it, and a name
    // longer than a label allows is cut on a character boundary.
    ServiceNames names;
    names.airplay = MdnsResponderWin::truncateUtf8(receiverName.toUtf8());
    QString compactId = deviceId;
    compactId.remove(QLatin1Char(':'));
    // The cut comes after joining. AA:BB:CC:DD:EE:FF and Den give AABBCCDDEEFF@Den; with such an
    // id 13 of the 63 bytes are taken, so a name over 50 bytes is shortened here although the
    // airplay label may still hold it whole.
    names.raop = MdnsResponderWin::truncateUtf8(compactId.toUtf8() + '@' + receiverName.toUtf8());
    return names;
}

QString AirPlayDiscovery::registrationSummary() const
{
    return QStringLiteral("AirPlayDiscovery: registered _airplay._tcp + _raop._tcp as '%1' on port %2 (deviceId=%3, "
                          "pk=%4..., pin=%5)")
        .arg(m_receiverName)
        .arg(m_controlPort)
        .arg(deviceId(), publicKeyHex().left(16),
             m_identity.pinMode() ? QStringLiteral("required") : QStringLiteral("off"));
}

// ---- registration ---------------------------------------------------------------

QSocketNotifier *AirPlayDiscovery::watch(ServiceRef ref, const char *what)
{
    const int fd = dnssd::DNSServiceRefSockFD(ref);
    // Callers store the null as it is, and releaseReference accepts a reference without a
    // notifier.
    if (fd < 0)
        return nullptr;
    auto *notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    const QByteArray label(what);
    // The slot captures the reference by value and compares it with the four members that can hold
    // one, so a new kind of query must be added to this test or its replies are ignored.
    connect(notifier, &QSocketNotifier::activated, this, [this, notifier, ref, label] {
        // The reference may have been released while the event was on its way.
        const bool live = ref == m_airplayRegistration || ref == m_raopRegistration || ref == m_resolveQuery
            || ref == m_addressQuery;
        // The comparison touches pointer values alone, never a freed reference. The enabled test
        // covers the case where a new reference got the address of a released one: the old
        // notifier was disabled on release.
        if (!live || !notifier->isEnabled())
            return;
        // Runs the registered callbacks before it returns, on this thread. It blocks when there is
        // nothing to read, so it is called just after the socket has reported data.
        const int result = dnssd::DNSServiceProcessResult(ref);
        if (result == dnssd::kDNSServiceErr_NoError)
            return;
        // A broken connection stays readable, so without this the slot would fire again and again.
        notifier->setEnabled(false);
        // A lost self-check connection counts as a failed attempt; a lost registration connection
        // is logged and nothing more.
        if (label == "self-check")
            reportSelfCheckFailure(QStringLiteral("Bonjour connection lost (error %1)").arg(result));
        else
            qWarning().noquote() << QStringLiteral("AirPlayDiscovery: Bonjour connection lost (%1, error %2)")
                                        .arg(QString::fromLatin1(label))
                                        .arg(result);
    });
    return notifier;
}

// Expects no registration to be held. On success it sets m_registered before emitting
// discoveryStarted, so a slot sees the finished state.
void AirPlayDiscovery::registerServices()
{
    const ServiceNames names = serviceNames(m_receiverName, deviceId());
    const bool pin = m_identity.pinMode();
    const QByteArray airplayTxt = airplayTxtRecord(deviceId(), publicKeyHex(), pin);
    const QByteArray raopTxt = raopTxtRecord(publicKeyHex(), pin);

    startFirewallProbe();

    const platform::BonjourServiceStatus status = platform::probeBonjourService();
    qInfo().noquote() << QStringLiteral("AirPlayDiscovery: %1").arg(status.detail);

    const bool avahiOnLan = status.running && status.onLan;
    // The built-in responder is chosen when Avahi is not running on the LAN or has failed the
    // self-check in this run, unless the responder itself could not start earlier. With Avahi up
    // and no failure the Bonjour branch runs; once m_responderUnavailable is set it runs whatever
    // the status says.
    if ((!avahiOnLan || m_bonjourFailed) && !m_responderUnavailable) {
        if (avahiOnLan)
            qWarning("AirPlayDiscovery: Bonjour failed the IPv4 self-check earlier in this run - publishing with the "
                     "built-in responder instead");
        if (startBuiltInResponder(names, airplayTxt, raopTxt)) {
            m_registered = true;
            qWarning().noquote() << registrationSummary()
                    + QStringLiteral(" [built-in mDNS responder - Bonjour unavailable; discovery may be slower to appear]");
            emit discoveryStarted();
            return;
        }
        // Nothing clears this flag, so later registrations go straight to Bonjour instead of
        // trying the responder's port again.
        m_responderUnavailable = true;
        qCritical("AirPlayDiscovery: built-in responder unavailable; registering with Bonjour regardless");
    }

    // Cleared so that the self-check waits for the reply to this registration and does not test a
    // name from the last one.
    m_registeredName.clear();
    m_requestedName = names.airplay;
    // The library wants the port in network byte order: 7100 is 0x1BBC, which a little-endian
    // machine holds swapped as 0xBC1B. The built-in responder is given m_controlPort unswapped.
    const quint16 port = htons(m_controlPort);
    ServiceRef airplay = nullptr;
    // Returns before the name is settled. The name actually taken comes later through the
    // callback, with this object as its context.
    int result = dnssd::DNSServiceRegister(&airplay, 0, 0, names.airplay.constData(), kAirPlayType, nullptr, nullptr,
                                           port, quint16(airplayTxt.size()), airplayTxt.constData(),
                                           &AirPlayDiscovery::onAirplayRegisterReply, this);
    if (result != dnssd::kDNSServiceErr_NoError) {
        emit error(QStringLiteral("Failed to register _airplay._tcp (error %1)").arg(result));
        return;
    }
    m_airplayRegistration = airplay;

    ServiceRef raop = nullptr;
    result = dnssd::DNSServiceRegister(&raop, 0, 0, names.raop.constData(), kRaopType, nullptr, nullptr, port,
                                       quint16(raopTxt.size()), raopTxt.constData(), nullptr, nullptr);
    if (result != dnssd::kDNSServiceErr_NoError) {
        // Both services are published or neither. No notifier exists yet, so the reference is
        // released directly.
        dnssd::DNSServiceRefDeallocate(m_airplayRegistration);
        m_airplayRegistration = nullptr;
        emit error(QStringLiteral("Failed to register _raop._tcp (error %1)").arg(result));
        return;
    }
    m_raopRegistration = raop;

    // The members are set before watching, since the slot recognises a live reference by them.
    m_airplayNotifier = watch(m_airplayRegistration, kAirPlayType);
    m_raopNotifier = watch(m_raopRegistration, kRaopType);

    m_registered = true;
    qInfo().noquote() << registrationSummary();
    emit discoveryStarted();

    // After a failed check this branch is reached when the responder could not start either.
    // Checking again would fail, fall back and register in an endless circle.
    if (!m_bonjourFailed)
        beginSelfCheck();
}

void AirPlayDiscovery::onAirplayRegisterReply(ServiceRef, uint32_t, int32_t errorCode, const char *name, const char *,
                                              const char *, void *context)
{
    auto *self = static_cast<AirPlayDiscovery *>(context);
    if (self)
        self->handleRegisterReply(errorCode, name ? QByteArray(name) : QByteArray());
}

void AirPlayDiscovery::handleRegisterReply(int32_t errorCode, const QByteArray &name)
{
    // m_awaitingName stays set after an error, so the timer still starts the first self-check
    // attempt.
    if (errorCode != dnssd::kDNSServiceErr_NoError) {
        qWarning("AirPlayDiscovery: Bonjour register reply error %d for _airplay._tcp", int(errorCode));
        return;
    }
    if (name.isEmpty())
        return;
    const QString chosen = QString::fromUtf8(name);
    // Compared in its cut form: an over-long name comes back as a shortened label, and that is not
    // a conflict.
    const QByteArray wanted = serviceNames(m_receiverName, deviceId()).airplay;
    if (name != wanted) {
        qWarning().noquote() << QStringLiteral("AirPlayDiscovery: Bonjour registered '%1' as '%2' (name conflict on "
                                               "the network)")
                                    .arg(m_receiverName, chosen);
        // The name this receiver itself gave up a moment ago: its old
        // records are still being withdrawn. Once they are gone the name is
        // free again; a real conflict with another receiver stays renamed.
        if (wanted == m_withdrawnName && m_withdrawnAt.isValid() && m_withdrawnAt.elapsed() < kOwnConflictWindowMs
            && !m_ownConflictRetried) {
            // This flag, not the time window, ends the retries: reRegister withdraws the name
            // again and restarts the window. If Den is withdrawn at 0 ms and "Den #2" is reported
            // at 800 ms, the retry runs near 2300 ms; a second conflict is then accepted. A
            // matching reply or a new name clears the flag.
            m_ownConflictRetried = true;
            qInfo().noquote() << QStringLiteral("AirPlayDiscovery: '%1' was this receiver's own registration, just "
                                                "withdrawn - registering the name again shortly")
                                     .arg(m_receiverName);
            QTimer::singleShot(kOwnConflictRetryMs, this, [this, wanted] {
                // All of this can have changed during the pause: the services may be stopped, the
                // receiver renamed, or the wanted name granted after all.
                if (m_registered && serviceNames(m_receiverName, deviceId()).airplay == wanted
                    && m_registeredName.toUtf8() != wanted)
                    reRegister();
            });
        }
    } else {
        m_ownConflictRetried = false;
    }
    // Kept even when it differs from the wish, because the self-check has to resolve the name that
    // is really published.
    m_registeredName = chosen;
    // The reply ends the wait early. The timer is stopped first because the attempt uses the same
    // one for its time-out.
    if (m_awaitingName) {
        m_awaitingName = false;
        if (m_selfCheckTimer)
            m_selfCheckTimer->stop();
        startSelfCheckAttempt();
    }
}

void AirPlayDiscovery::unregisterServices()
{
    // Ends the check first, so that no queued step or timer of it acts on registrations that are
    // going away.
    endSelfCheck();
    if (m_responder) {
        m_responder->stop();
        delete m_responder;
        m_responder = nullptr;
    } else {
        releaseBonjourRegistrations();
    }
    qInfo("AirPlayDiscovery: services unregistered");
}

void AirPlayDiscovery::releaseBonjourRegistrations()
{
    // Records the name asked for, not the one granted, since handleRegisterReply compares against
    // the wish. Without a held registration nothing is recorded, so a repeated call does not
    // restart the window.
    if (m_airplayRegistration && !m_requestedName.isEmpty()) {
        m_withdrawnName = m_requestedName;
        m_withdrawnAt.start();
    }
    releaseReference(m_airplayNotifier, m_airplayRegistration);
    releaseReference(m_raopNotifier, m_raopRegistration);
    m_registeredName.clear();
}

bool AirPlayDiscovery::startBuiltInResponder(const ServiceNames &names, const QByteArray &airplayTxt,
                                             const QByteArray &raopTxt)
{
    const QList<MdnsService> services {
        {names.airplay, kAirPlayType, m_controlPort, airplayTxt},
        {names.raop, kRaopType, m_controlPort, raopTxt},
    };
    if (!m_responder)
        m_responder = new MdnsResponderWin(this);
    QString compactId = deviceId();
    compactId.remove(QLatin1Char(':'));
    const QByteArray hostLabel =
        MdnsResponderWin::hostLabelFor(names.airplay, QByteArrayLiteral("Velmarinth-") + compactId.toLatin1());
    if (!m_responder->start(hostLabel, services)) {
        // A non-null m_responder is how the rest of the class knows who publishes, so a responder
        // that failed to start must not linger.
        delete m_responder;
        m_responder = nullptr;
        emit error(QStringLiteral("Failed to start the mDNS responder (UDP 5353 unavailable)"));
        return false;
    }
    return true;
}

// ---- firewall probe -----------------------------------------------------------

void AirPlayDiscovery::startFirewallProbe()
{
    // Everything the job needs is copied here on the GUI thread; the pool thread merely carries
    // the weak pointer along.
    const QPointer<AirPlayDiscovery> self(this);
    const QString exePath = QCoreApplication::applicationFilePath();
    const QString name = m_receiverName;
    const quint16 controlPort = m_controlPort;
    handoff::startJob([self, exePath, name, controlPort] {
        const FirewallProbeResult result = probeInboundFirewall(exePath, controlPort, kMdnsPort);
        const QString nativePath = QDir::toNativeSeparators(exePath);
        // Posted to the application rather than to this object, which may be destroyed while the
        // probe runs. Without an application the result is dropped.
        if (QCoreApplication *app = QCoreApplication::instance()) {
            handoff::postTo(
                app, [self, result, name, nativePath] { onInboundProbeFinished(self, result, name, nativePath); },
                Qt::QueuedConnection);
        }
    });
}

void AirPlayDiscovery::onInboundProbeFinished(QPointer<AirPlayDiscovery> self, const FirewallProbeResult &result,
                                              const QString &receiverName, const QString &nativePath)
{
    if (result.verdict == 2) {
        qWarning().noquote() << QStringLiteral("AirPlayDiscovery: ADVERTISING BUT PROBABLY UNREACHABLE - %1. Devices "
                                               "may see '%2' but will fail to connect. REMEDY: %3 Exe: %4")
                                    .arg(result.detail, receiverName, result.remedy, nativePath);
    } else if (result.verdict == 3) {
        qWarning().noquote() << QStringLiteral("AirPlayDiscovery: %1 Devices may not discover '%2' at all (inbound "
                                               "mDNS queries are dropped too) and cannot connect. REMEDY: %3 Exe: %4")
                                    .arg(result.detail, receiverName, result.remedy, nativePath);
    } else {
        qInfo().noquote() << QStringLiteral("AirPlayDiscovery: firewall check - %1").arg(result.detail);
    }
    // The log lines above need no object and appear even when it is gone. The members are filled
    // before the signal, so its slots can read them.
    if (!self)
        return;
    self->inboundVerdict = result.verdict;
    self->inboundStatusText = result.statusText;
    emit self->inboundStatusReady();
}

// ---- IPv4 self-check ------------------------------------------------------------

bool AirPlayDiscovery::isVirtualAdapterName(const QString &humanReadableName, const QString &systemName)
{
    // Windows adapter names first, then the names Linux gives container,
    // virtual machine, bridge, tunnel and VPN interfaces.
    static const QRegularExpression pattern(
        QStringLiteral("vEthernet|Hyper-V|WSL|VirtualBox|VMware|Npcap|Loopback|\\bTAP\\b|TAP-|Tailscale|ZeroTier|"
                       "Docker|Bluetooth|Wintun|WireGuard|OpenVPN|Cisco AnyConnect|GlobalProtect|"
                       "^(?:docker|veth|virbr|vnet|br-|tun|tap|wg|vboxnet|vmnet|zt|tailscale|nordlynx|lxcbr|lxdbr|"
                       "incusbr|podman|cni|flannel|cali|weave|kube|ipsec|vti)"),
        QRegularExpression::CaseInsensitiveOption);
    // The last group matches at the start of a name, the words before it anywhere: br-1a2b counts
    // as virtual, br0 does not. One match in either name is enough.
    return pattern.match(humanReadableName).hasMatch() || pattern.match(systemName).hasMatch();
}

bool AirPlayDiscovery::isVirtualAdapter(const QNetworkInterface &iface)
{
    return isVirtualAdapterName(iface.humanReadableName(), iface.name());
}

QSet<quint32> AirPlayDiscovery::localLanIPv4Addresses()
{
    QSet<quint32> out;
    for (const QNetworkInterface &iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack) || flags.testFlag(QNetworkInterface::IsPointToPoint)
            || !flags.testFlag(QNetworkInterface::CanMulticast) || isVirtualAdapter(iface))
            continue;
        for (const QNetworkAddressEntry &entry : iface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.protocol() == QAbstractSocket::IPv4Protocol && !ip.isLoopback() && !ip.isLinkLocal())
                out.insert(ip.toIPv4Address());
        }
    }
    return out;
}

// Until the daemon has answered, the wanted name in its cut form stands in for the registered one.
QString AirPlayDiscovery::selfCheckInstanceName() const
{
    return m_registeredName.isEmpty() ? QString::fromUtf8(serviceNames(m_receiverName, deviceId()).airplay)
                                    : m_registeredName;
}

void AirPlayDiscovery::beginSelfCheck()
{
    m_awaitingName = false;
    // Together with the new generation this cancels whatever an earlier check still has queued,
    // and it stays so if the check is skipped below.
    m_done = true;
    ++m_generation;
    if (m_selfCheckTimer)
        m_selfCheckTimer->stop();
    releaseSelfCheckQueries();

    // Without a LAN address no answer could match, and Bonjour would be given up for the whole run
    // for no reason.
    if (localLanIPv4Addresses().isEmpty()) {
        qInfo("AirPlayDiscovery: IPv4 self-check skipped - this PC has no LAN IPv4 address");
        return;
    }
    m_attempt = 0;
    m_done = false;
    if (!m_selfCheckTimer) {
        m_selfCheckTimer = new QTimer(this);
        m_selfCheckTimer->setSingleShot(true);
        connect(m_selfCheckTimer, &QTimer::timeout, this, &AirPlayDiscovery::onSelfCheckTimer);
    }
    // With the default timings the name may take 3 s and each of two attempts 5 s, so Bonjour is
    // withdrawn after about 13 s at the latest.
    if (m_registeredName.isEmpty()) {
        m_awaitingName = true;
        m_selfCheckTimer->start(m_timings.registerReplyWaitMs);
    } else {
        startSelfCheckAttempt();
    }
}

// Leaves m_bonjourFailed alone: the verdict on Bonjour outlives a stop and a re-registration.
void AirPlayDiscovery::endSelfCheck()
{
    ++m_generation;
    m_awaitingName = false;
    m_done = true;
    if (m_selfCheckTimer)
        m_selfCheckTimer->stop();
    releaseSelfCheckQueries();
}

void AirPlayDiscovery::onSelfCheckTimer()
{
    // One timer serves two waits, and m_awaitingName tells them apart. When no register reply
    // came, the attempt goes ahead under the wanted name.
    if (m_awaitingName) {
        m_awaitingName = false;
        startSelfCheckAttempt();
        return;
    }
    onSelfCheckAttemptFailed();
}

void AirPlayDiscovery::startSelfCheckAttempt()
{
    releaseSelfCheckQueries();
    ++m_attempt;
    // Steps queued by the previous attempt carry the old number and drop out when they run.
    ++m_generation;
    m_done = false;
    m_publishedHost.clear();
    m_resolvedAddresses.clear();
    // Read afresh for each attempt, as the network may have changed since the last one.
    m_lanAddresses = localLanIPv4Addresses();
    // Started before the query, so an attempt that never gets an answer still ends; the forced
    // failure below relies on it.
    m_selfCheckTimer->start(m_timings.attemptTimeoutMs);

    if (qEnvironmentVariableIsSet("VELMARINTH_MDNS_SELFCHECK_FORCE_FAIL")) {
        qWarning("AirPlayDiscovery: IPv4 self-check forced to fail (VELMARINTH_MDNS_SELFCHECK_FORCE_FAIL)");
        return;
    }

    const QByteArray instance = selfCheckInstanceName().toUtf8();
    ServiceRef ref = nullptr;
    const int result = dnssd::DNSServiceResolve(&ref, 0, 0, instance.constData(), kAirPlayType, kDomain,
                                                &AirPlayDiscovery::onSelfCheckResolveReply, this);
    if (result != dnssd::kDNSServiceErr_NoError) {
        m_resolveQuery = nullptr;
        reportSelfCheckFailure(QStringLiteral("could not query Bonjour (error %1)").arg(result));
        return;
    }
    m_resolveQuery = ref;
    m_resolveNotifier = watch(m_resolveQuery, "self-check");
}

void AirPlayDiscovery::onSelfCheckResolveReply(ServiceRef, uint32_t, uint32_t, int32_t errorCode, const char *,
                                               const char *hosttarget, uint16_t, uint16_t, const unsigned char *,
                                               void *context)
{
    auto *self = static_cast<AirPlayDiscovery *>(context);
    if (!self)
        return;
    if (errorCode != dnssd::kDNSServiceErr_NoError || !hosttarget || !*hosttarget) {
        self->reportSelfCheckFailure(
            QStringLiteral("Bonjour could not resolve its own registration (error %1)").arg(errorCode));
        return;
    }
    self->lookUpSelfCheckHost(QString::fromUtf8(hosttarget));
}

void AirPlayDiscovery::lookUpSelfCheckHost(const QString &host)
{
    // A resolve can answer more than once. A non-empty m_publishedHost marks the address lookup as
    // begun, so later answers do not start a second one over the first.
    if (m_done || !m_publishedHost.isEmpty())
        return;
    m_publishedHost = host;
    const QByteArray hostName = host.toUtf8();
    ServiceRef ref = nullptr;
    const int result = dnssd::DNSServiceGetAddrInfo(&ref, 0, 0, dnssd::kDNSServiceProtocol_IPv4, hostName.constData(),
                                                    &AirPlayDiscovery::onSelfCheckAddrInfoReply, this);
    if (result != dnssd::kDNSServiceErr_NoError) {
        m_addressQuery = nullptr;
        reportSelfCheckFailure(QStringLiteral("could not look up '%1' (error %2)").arg(host).arg(result));
        return;
    }
    m_addressQuery = ref;
    m_addressNotifier = watch(m_addressQuery, "self-check");
}

void AirPlayDiscovery::onSelfCheckAddrInfoReply(ServiceRef, uint32_t flags, uint32_t, int32_t errorCode, const char *,
                                                const struct sockaddr *address, uint32_t, void *context)
{
    auto *self = static_cast<AirPlayDiscovery *>(context);
    if (!self)
        return;
    if (errorCode == dnssd::kDNSServiceErr_NoSuchRecord) {
        self->reportSelfCheckFailure(
            QStringLiteral("Bonjour publishes no IPv4 address for its host '%1'").arg(self->m_publishedHost));
        return;
    }
    // Other errors and withdrawn addresses, which come without the Add flag, are passed over; the
    // attempt then goes on until a match or the time-out.
    if (errorCode == dnssd::kDNSServiceErr_NoError && address && (flags & dnssd::kDNSServiceFlagsAdd)
        && address->sa_family == AF_INET) {
        const auto *ipv4 = reinterpret_cast<const sockaddr_in *>(address);
        self->checkSelfCheckAddress(ntohl(ipv4->sin_addr.s_addr));
    }
}

void AirPlayDiscovery::checkSelfCheckAddress(quint32 address)
{
    if (m_done)
        return;
    const QString dotted = QHostAddress(address).toString();
    if (!m_resolvedAddresses.contains(dotted))
        m_resolvedAddresses.append(dotted);
    if (!m_lanAddresses.contains(address))
        return;
    m_done = true;
    m_selfCheckTimer->stop();
    qInfo().noquote() << QStringLiteral("AirPlayDiscovery: IPv4 self-check OK - '%1' is advertised at %2, which "
                                        "resolves to %3 (this PC)")
                             .arg(selfCheckInstanceName(), m_publishedHost, dotted);
    // Stops further replies during the gap until the queued release below.
    for (QSocketNotifier *notifier : {m_resolveNotifier, m_addressNotifier}) {
        if (notifier)
            notifier->setEnabled(false);
    }
    // Released from the event loop, never inside the library's callback.
    const int gen = m_generation;
    QMetaObject::invokeMethod(
        this,
        [this, gen] {
            // If a new check has begun meanwhile, the queries now held belong to it and must stay.
            if (m_done && gen == m_generation)
                releaseSelfCheckQueries();
        },
        Qt::QueuedConnection);
}

void AirPlayDiscovery::reportSelfCheckFailure(const QString &reason)
{
    if (m_done)
        return;
    if (m_selfCheckTimer)
        m_selfCheckTimer->stop();
    const int gen = m_generation;
    // Callers may be inside a library callback, where the reference must not be freed, so the
    // handling is queued. m_done stays false until then; if two failures are reported for one
    // attempt, the first starts the next attempt and the second finds a newer generation.
    QMetaObject::invokeMethod(
        this,
        [this, gen, reason] {
            if (m_done || gen != m_generation)
                return;
            qWarning().noquote() << QStringLiteral("AirPlayDiscovery: IPv4 self-check: %1").arg(reason);
            onSelfCheckAttemptFailed();
        },
        Qt::QueuedConnection);
}

void AirPlayDiscovery::onSelfCheckAttemptFailed()
{
    if (m_done)
        return;
    const QString joined = m_resolvedAddresses.join(QStringLiteral(", "));
    releaseSelfCheckQueries();
    if (!m_registered || m_responder)
        return;

    // The text follows from how far the attempt got: no host name, a host without addresses, or
    // addresses that are all foreign.
    QString reason;
    if (m_publishedHost.isEmpty())
        reason = QStringLiteral("Bonjour did not resolve its own registration of '%1'").arg(selfCheckInstanceName());
    else if (m_resolvedAddresses.isEmpty())
        reason = QStringLiteral("Bonjour publishes no IPv4 address for its host '%1'").arg(m_publishedHost);
    else
        reason = QStringLiteral("Bonjour's host '%1' resolves to %2, none of which is this PC").arg(m_publishedHost, joined);
    qWarning().noquote() << QStringLiteral("AirPlayDiscovery: IPv4 self-check attempt %1/%2 failed - %3")
                                .arg(m_attempt)
                                .arg(kSelfCheckAttempts)
                                .arg(reason);

    // m_attempt counts from 1, so with two attempts the first failure leads to a retry and the
    // second falls through.
    if (m_attempt < kSelfCheckAttempts) {
        startSelfCheckAttempt();
        return;
    }
    // Nothing resets this, so each later registration in the run prefers the built-in responder.
    m_bonjourFailed = true;
    m_done = true;
    releaseBonjourRegistrations();
    // m_registered stays true during the pause, so stop or a configuration change can step in. The
    // conditions are tested again because either may already have withdrawn the services or
    // started the responder.
    QTimer::singleShot(m_timings.fallBackDelayMs, this, [this] {
        if (m_registered && !m_responder)
            fallBackToBuiltInResponder();
    });
}

void AirPlayDiscovery::releaseSelfCheckQueries()
{
    releaseReference(m_resolveNotifier, m_resolveQuery);
    releaseReference(m_addressNotifier, m_addressQuery);
}

void AirPlayDiscovery::fallBackToBuiltInResponder()
{
    // Built again from the current members, since the name or the PIN mode may have changed after
    // the original registration.
    const ServiceNames names = serviceNames(m_receiverName, deviceId());
    const bool pin = m_identity.pinMode();
    if (startBuiltInResponder(names, airplayTxtRecord(deviceId(), publicKeyHex(), pin),
                              raopTxtRecord(publicKeyHex(), pin))) {
        qWarning().noquote() << registrationSummary()
                + QStringLiteral(" [built-in mDNS responder - Bonjour failed the IPv4 self-check twice]");
        return;
    }
    // Must be set before registerServices, which would otherwise try the responder again.
    // m_bonjourFailed is set too, so the new Bonjour registration is not checked.
    m_responderUnavailable = true;
    qCritical("AirPlayDiscovery: built-in responder unavailable after the IPv4 self-check failed; re-registering "
              "with Bonjour");
    registerServices();
}

} // namespace velmarinth
