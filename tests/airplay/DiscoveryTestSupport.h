#pragma once
// Helpers for the discovery tests: the Node mDNS peer (multicast-dns and
// dns-packet) driven while this thread keeps serving, query packets written
// by hand (for compression pointers and other shapes a library would not
// send), and a reader for the TXT records.

#include "AirPlayTestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

namespace velmarinth::test {

inline bool mdnsPackagesInstalled()
{
    const QString modules = TestEnv::sourceDir() + "/tests/node_modules/";
    return QFile::exists(modules + "multicast-dns/package.json") && QFile::exists(modules + "dns-packet/package.json")
        && !QStandardPaths::findExecutable("node").isEmpty();
}

// One run of tests/airplay/mdns_peer.js.
class MdnsPeer {
public:
    ~MdnsPeer()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    // Starts the peer and returns once its socket listens.
    bool start(const QStringList &args)
    {
        m_process.setProgram(QStandardPaths::findExecutable("node"));
        m_process.setArguments(QStringList {TestEnv::sourceDir() + "/tests/airplay/mdns_peer.js"} + args);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        return spinUntil([&] {
            m_out += m_process.readAllStandardOutput();
            return m_out.contains("\"ready\"") || m_process.state() == QProcess::NotRunning;
        }, 15000) && m_out.contains("\"ready\"");
    }
    // Waits (serving) for the peer to end and returns its response packets.
    QList<QJsonObject> finish(int timeoutMs = 20000)
    {
        spinUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
        m_out += m_process.readAllStandardOutput();
        QList<QJsonObject> packets;
        for (const QByteArray &line : m_out.split('\n')) {
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            if (doc.isObject())
                packets.append(doc.object());
        }
        m_errors = m_process.readAllStandardError();
        return packets;
    }
    QByteArray errors() const { return m_errors; }

    // Runs the peer to the end.
    static QList<QJsonObject> run(const QStringList &args)
    {
        MdnsPeer peer;
        if (!peer.start(args))
            return {};
        return peer.finish();
    }

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_errors;
};

// A query written byte by byte.
class QueryBuilder {
public:
    explicit QueryBuilder(quint16 flags = 0) { m_bytes = QByteArray(12, '\0'); m_bytes[2] = char(flags >> 8); m_bytes[3] = char(flags); }
    // Offset where the next name starts (for pointers to it).
    int offset() const { return int(m_bytes.size()); }
    QueryBuilder &labels(const QList<QByteArray> &labels)
    {
        for (const QByteArray &l : labels) {
            m_bytes.append(char(l.size()));
            m_bytes.append(l);
        }
        return *this;
    }
    QueryBuilder &end()
    {
        m_bytes.append('\0');
        return *this;
    }
    QueryBuilder &pointer(int target)
    {
        m_bytes.append(char(0xC0 | ((target >> 8) & 0x3F)));
        m_bytes.append(char(target & 0xFF));
        return *this;
    }
    QueryBuilder &typeClass(quint16 type, quint16 cls = 1)
    {
        m_bytes.append(char(type >> 8));
        m_bytes.append(char(type));
        m_bytes.append(char(cls >> 8));
        m_bytes.append(char(cls));
        ++m_questions;
        return *this;
    }
    QueryBuilder &raw(const QByteArray &bytes)
    {
        m_bytes.append(bytes);
        return *this;
    }
    QByteArray bytes(int questionCount = -1) const
    {
        QByteArray out = m_bytes;
        const int q = questionCount < 0 ? m_questions : questionCount;
        out[4] = char(q >> 8);
        out[5] = char(q);
        return out;
    }
    QString hex(int questionCount = -1) const { return QString::fromLatin1(bytes(questionCount).toHex()); }

private:
    QByteArray m_bytes;
    int m_questions = 0;
};

// "key=value" entries of a TXT record.
inline QList<QByteArray> txtEntries(const QByteArray &txt)
{
    QList<QByteArray> out;
    for (qsizetype i = 0; i < txt.size();) {
        const int n = uchar(txt[i]);
        out.append(txt.mid(i + 1, n));
        i += 1 + n;
    }
    return out;
}

inline QByteArray txtValue(const QByteArray &txt, const QByteArray &key)
{
    for (const QByteArray &entry : txtEntries(txt)) {
        if (entry.startsWith(key + '='))
            return entry.mid(key.size() + 1);
    }
    return {};
}

} // namespace velmarinth::test
