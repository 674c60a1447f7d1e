#pragma once
// The scripted Python sender (airplay_sender.py) driven from the Qt tests:
// pairing, pair-verify, encrypted requests and SETUP against a control
// server in this process, one JSON command at a time.

#include "PairingTestSupport.h"

#include <QJsonArray>
#include <QJsonObject>

namespace velmarinth::test {

inline QString senderScript() { return TestEnv::sourceDir() + "/tests/airplay/airplay_sender.py"; }

struct ScriptedSender : LinePeer {
    bool open(quint16 port, const QString &localAddress = {})
    {
        QStringList args {senderScript(), QString::number(port)};
        if (!localAddress.isEmpty())
            args << localAddress;
        return start(TestEnv::python(), args);
    }
    // Transient pair-setup, then TLV8 pair-verify; true when the channel is encrypted.
    bool pairAndVerify(QJsonObject verifyOptions = {})
    {
        const QJsonObject setup = call({{"op", "pair_setup_transient"}});
        if (setup["status"].toInt() != 200)
            return false;
        verifyOptions["op"] = "pair_verify";
        lastVerify = call(verifyOptions);
        return lastVerify["encrypted"].toBool();
    }
    QJsonObject request(const QString &method, const QString &path, const QJsonObject &extra = {})
    {
        QJsonObject cmd = extra;
        cmd["op"] = "request";
        cmd["method"] = method;
        cmd["path"] = path;
        return call(cmd);
    }
    QJsonObject setup(const QJsonObject &plist) { return call({{"op", "setup"}, {"plist", plist}}); }

    QJsonObject lastVerify;
};

// A byte string inside a property list given to the sender.
inline QJsonObject plistData(const QByteArray &bytes) { return {{"$data", QString::fromLatin1(bytes.toHex())}}; }

// The value of a key of a described property-list dictionary.
inline QJsonObject plistItem(const QJsonObject &described, const QString &key)
{
    return described["items"].toObject()[key].toObject();
}

inline QByteArray hexBytes(const QJsonValue &v) { return QByteArray::fromHex(v.toString().toLatin1()); }

} // namespace velmarinth::test
