#pragma once
// The receiver's own multicast DNS responder, for when Avahi cannot publish
// the services (not installed, not running, not on the network, or failing
// the self-check). A minimal IPv4 responder: it listens on UDP 5353 beside
// any other mDNS stack (the port is shared), joins 224.0.0.251 on every
// suitable interface, announces the services and this host's addresses,
// answers the queries that name them, and says goodbye when it stops. It
// sends no probes, detects no name conflicts and answers only by multicast.
//
// Names: a service's instance name is one DNS label whatever characters it
// holds (a "." stays inside the label), at most 63 bytes, cut on a UTF-8
// character boundary. The host name is a label of letters, digits and
// hyphens derived from the instance name, followed by ".local". Names are
// compared label by label, ignoring ASCII case.
//
// Threads: GUI thread only (socket reads, timers, calls from discovery).

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>

class QTimer;
class QUdpSocket;

namespace velmarinth {

struct MdnsService {
    QByteArray instanceName; // UTF-8, one label
    QByteArray serviceType;  // "_airplay._tcp"
    quint16 port = 0;        // host byte order
    QByteArray txt;          // a complete DNS-SD TXT record; may be empty
};

class MdnsResponderWin : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 kPort = 5353;
    static constexpr const char *kGroup = "224.0.0.251";
    static constexpr int kMaxLabelBytes = 63;

    // Timers, changeable for tests.
    struct Intervals {
        int announceMs = 1000;       // the fast announcements
        int slowAnnounceMs = 60000;  // after them
        int rescanMs = 15000;        // interface rescan
    };

    explicit MdnsResponderWin(QObject *parent = nullptr);
    ~MdnsResponderWin() override;

    // Stops a running responder first (with its goodbye). False when UDP
    // 5353 cannot be bound.
    bool start(const QByteArray &hostLabel, const QList<MdnsService> &services);
    // Sends the goodbye when running and releases the socket and timers.
    void stop();
    bool isRunning() const { return m_running; }

    void setIntervals(const Intervals &intervals) { m_intervals = intervals; }
    QList<QHostAddress> announcedAddresses() const { return m_addresses; }

    // `text` cut to at most `maxBytes` bytes without splitting a UTF-8 character.
    static QByteArray truncateUtf8(const QByteArray &text, int maxBytes = kMaxLabelBytes);
    // A host label (letters, digits, inner hyphens; at most 63 bytes) made
    // from an instance name; `fallback` when nothing of it is usable.
    static QByteArray hostLabelFor(const QByteArray &instanceName, const QByteArray &fallback);
    // The packet this responder sends: every service's PTR, SRV and TXT (and
    // the enumeration PTR when asked), then one A record per address; every
    // TTL 0 for a goodbye.
    static QByteArray encodeResponse(const QByteArray &hostLabel, const QList<MdnsService> &services,
                                     const QList<QHostAddress> &addresses, bool goodbye, bool includeEnumeration);

    // Which of a query datagram's questions name what the responder
    // publishes: 0 none (or not a query), 1 a service or the host, 2 also
    // the service enumeration. Malformed input stops the parsing.
    static int matchQuery(const QByteArray &datagram, const QByteArray &hostLabel, const QList<MdnsService> &services);

public slots:
    void onDatagrams();

private:
    QByteArray buildResponse(bool goodbye, bool includeEnumeration) const;
    void send(const QByteArray &packet);
    void refreshInterfaces();
    void onAnnounceTimer();

    QUdpSocket *m_socket = nullptr;
    QTimer *m_announceTimer = nullptr;
    QTimer *m_interfaceTimer = nullptr;
    int m_announcementsLeft = 0;
    bool m_running = false;
    QByteArray m_hostLabel;
    QList<MdnsService> m_services;
    QList<QHostAddress> m_addresses;
    QSet<QString> m_joinedInterfaces;
    Intervals m_intervals;
};

} // namespace velmarinth
