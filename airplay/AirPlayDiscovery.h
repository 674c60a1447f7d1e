#pragma once
// Makes the PC visible to iPhones and iPads as an AirPlay receiver: two
// DNS-SD services on the control server's TCP port (7100 unless the owner's
// ReceiverConfig says otherwise), "_airplay._tcp" for
// screen mirroring and "_raop._tcp" for audio, with the TXT records senders
// read. They are published through Avahi (its Bonjour-compatible library)
// when avahi-daemon runs and is bound to the network, else through the
// built-in responder (MdnsResponderWin).
//
// After a registration through Avahi a self-check resolves the receiver's own
// "_airplay._tcp" instance and the IPv4 addresses of the host Avahi
// publishes; it passes when one of them belongs to a LAN interface of this PC
// (not loopback, not point-to-point, not a virtual adapter). After two failed
// attempts the Avahi registrations are withdrawn and the built-in responder
// publishes for the rest of the run. VELMARINTH_MDNS_SELFCHECK_FORCE_FAIL
// (any value) makes every attempt fail by time-out.
//
// Every registration also starts the firewall probe on Qt's global thread
// pool; its verdict and user-facing text land in inboundVerdict and
// inboundStatusText, followed by inboundStatusReady.
//
// The object also holds the receiver's identity (device id and Ed25519 key,
// see ReceiverIdentity) and advertises it; setPinMode switches it and emits
// identityChanged so that the owner hands the new key to the control server.
//
// The owner decides the receiver's name, PIN mode, identity.key location and
// port (ReceiverConfig) and hands them over at creation and on every change;
// the object reads no settings of its own.
//
// Threads: lives on the GUI thread; everything runs there (direct calls,
// socket notifiers, timers, queued calls). The firewall probe's pool thread
// touches no member: its result comes back through a queued call guarded by
// a weak pointer.

#include "airplay/FirewallProbe.h"
#include "airplay/ReceiverConfig.h"
#include "airplay/ReceiverIdentity.h"

#include <QByteArray>
#include <QList>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

class QNetworkInterface;
class QSocketNotifier;
class QTimer;

struct sockaddr;

namespace velmarinth {

namespace platform::dnssd {
struct ServiceRecord;
}

class MdnsResponderWin;

class AirPlayDiscovery : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 kControlPort = receiver::kDefaultControlPort;
    static constexpr quint16 kMdnsPort = 5353;

    // The self-check's waits; shortened by tests.
    struct Timings {
        int registerReplyWaitMs = 3000;
        int attemptTimeoutMs = 5000;
        int fallBackDelayMs = 1500;
    };
    static constexpr int kSelfCheckAttempts = 2;

    // The two instance names, each one DNS label of at most 63 bytes.
    struct ServiceNames {
        QByteArray airplay; // the receiver name
        QByteArray raop;    // the device id without colons, "@", the receiver name
    };

    // Without a configuration: the defaults of ReceiverConfig, so an
    // identity kept in memory only.
    explicit AirPlayDiscovery(QObject *parent = nullptr);
    // Loads (or makes) the identity of config.identityKeyPath, in the
    // config's PIN mode without rotating anything.
    explicit AirPlayDiscovery(const ReceiverConfig &config, QObject *parent = nullptr);
    ~AirPlayDiscovery() override;

    void start();
    void stop();
    // The name and port (as updateReceiverName, once for both), then the PIN
    // mode (as setPinMode). The identity key path counts at creation only.
    void setReceiverConfig(const ReceiverConfig &config);
    void updateReceiverName(const QString &name);
    void setPinMode(bool on);

    // ---- identity ----------------------------------------------------------
    QString deviceId() const { return m_identity.deviceId(); }
    QString publicKeyHex() const { return m_identity.publicKeyHex(); }
    // Still owned here; a caller that keeps it takes its own reference.
    EVP_PKEY *identityKey() const { return m_identity.identityKey(); }

    // ---- state the owner reads --------------------------------------------
    int inboundVerdict = 0;
    QString inboundStatusText;

    bool isRegistered() const { return m_registered; }
    bool usesBuiltInResponder() const { return m_responder != nullptr; }
    bool bonjourFailedSelfCheck() const { return m_bonjourFailed; }
    QString receiverName() const { return m_receiverName; }
    quint16 controlPort() const { return m_controlPort; }
    bool pinMode() const { return m_identity.pinMode(); }

    void setTimings(const Timings &timings) { m_timings = timings; }

    // ---- records (also for tests) -------------------------------------------
    static QByteArray airplayTxtRecord(const QString &deviceId, const QString &publicKeyHex, bool pin);
    static QByteArray raopTxtRecord(const QString &publicKeyHex, bool pin);
    static ServiceNames serviceNames(const QString &receiverName, const QString &deviceId);
    // Adds one "key=value" entry behind its length byte; an entry longer than
    // 255 bytes is left out.
    static void appendTxtEntry(QByteArray &txt, const QByteArray &key, const QByteArray &value);
    static bool isVirtualAdapter(const QNetworkInterface &iface);
    static bool isVirtualAdapterName(const QString &humanReadableName, const QString &systemName);
    static QSet<quint32> localLanIPv4Addresses();

signals:
    void discoveryStarted();
    void inboundStatusReady();
    void discoveryStopped();
    void error(const QString &message);
    void identityChanged();

private:
    using ServiceRef = platform::dnssd::ServiceRecord *;

    // ---- advertisement ------------------------------------------------------
    void registerServices();
    void unregisterServices();
    // Takes a new name and port (an empty name or port 0 keeps the current
    // one) and re-advertises while registered when either changed.
    void updateAdvertisement(const QString &name, quint16 port);
    // Takes a new name and port as above; true when either changed.
    bool adoptNameAndPort(const QString &name, quint16 port);
    // Publishes the records again under the current name, port and identity
    // while registered.
    void reRegister();
    bool startBuiltInResponder(const ServiceNames &names, const QByteArray &airplayTxt, const QByteArray &raopTxt);
    void releaseBonjourRegistrations();
    void startFirewallProbe();
    static void onInboundProbeFinished(QPointer<AirPlayDiscovery> self, const FirewallProbeResult &result,
                                       const QString &receiverName, const QString &nativePath);
    static void onAirplayRegisterReply(ServiceRef sdRef, uint32_t flags, int32_t errorCode, const char *name,
                                       const char *regtype, const char *domain, void *context);
    void handleRegisterReply(int32_t errorCode, const QByteArray &name);
    QString registrationSummary() const;

    // ---- self-check ------------------------------------------------------
    void beginSelfCheck();
    void endSelfCheck();
    void onSelfCheckTimer();
    void startSelfCheckAttempt();
    static void onSelfCheckResolveReply(ServiceRef sdRef, uint32_t flags, uint32_t interfaceIndex, int32_t errorCode,
                                        const char *fullname, const char *hosttarget, uint16_t port, uint16_t txtLen,
                                        const unsigned char *txtRecord, void *context);
    void lookUpSelfCheckHost(const QString &host);
    static void onSelfCheckAddrInfoReply(ServiceRef sdRef, uint32_t flags, uint32_t interfaceIndex,
                                         int32_t errorCode, const char *hostname, const struct sockaddr *address,
                                         uint32_t ttl, void *context);
    void checkSelfCheckAddress(quint32 address);
    void reportSelfCheckFailure(const QString &reason);
    void onSelfCheckAttemptFailed();
    void releaseSelfCheckQueries();
    void fallBackToBuiltInResponder();
    QString selfCheckInstanceName() const;
    QSocketNotifier *watch(ServiceRef ref, const char *what);

    // ---- identity (see ReceiverIdentity) ---------------------------------
    ReceiverIdentity m_identity;

    // ---- advertisement ------------------------------------------------------
    QString m_receiverName;
    quint16 m_controlPort = kControlPort;
    ServiceRef m_airplayRegistration = nullptr;
    ServiceRef m_raopRegistration = nullptr;
    MdnsResponderWin *m_responder = nullptr; // child of this object
    QString m_registeredName;
    // The instance name last asked of Bonjour, and when the registration
    // under it was withdrawn: a re-registration moments later can meet
    // that registration's own records, still on the network, as a
    // conflict. Such a conflict is retried once under the same name.
    QByteArray m_requestedName;
    QByteArray m_withdrawnName;
    QElapsedTimer m_withdrawnAt;
    bool m_ownConflictRetried = false;
    bool m_bonjourFailed = false;
    bool m_responderUnavailable = false;
    QSocketNotifier *m_airplayNotifier = nullptr;
    QSocketNotifier *m_raopNotifier = nullptr;
    bool m_registered = false;

    // ---- self-check ------------------------------------------------------
    ServiceRef m_resolveQuery = nullptr;
    ServiceRef m_addressQuery = nullptr;
    QSocketNotifier *m_resolveNotifier = nullptr;
    QSocketNotifier *m_addressNotifier = nullptr;
    QTimer *m_selfCheckTimer = nullptr;
    int m_attempt = 0;
    int m_generation = 0;
    bool m_awaitingName = false;
    bool m_done = true;
    QString m_publishedHost;
    QStringList m_resolvedAddresses;
    QSet<quint32> m_lanAddresses;

    Timings m_timings;
};

} // namespace velmarinth
