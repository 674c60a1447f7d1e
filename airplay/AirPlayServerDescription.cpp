// What the receiver says about itself: GET /info, /server-info,
// /playback-info and POST /getProperty, each a fixed binary property list.

#include "airplay/AirPlayServer.h"

#include "airplay/BinaryPlist.h"
#include "airplay/ReceiverConstants.h"

#include <QDebug>
#include <QTcpSocket>

#include <cstdio>

namespace velmarinth {

namespace {

using namespace bplist;

// The longest result is "0x" and eight digits, eleven bytes with the terminator, so 16 bytes never
// cut it short. There is no zero padding: 0x0A0 prints as "0xA0".
std::string hexUpper(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

Dict audioLatency(int type)
{
    return Dict {
        {"type", type},
        {"audioType", "default"},
        {"inputLatencyMicros", 0},
        {"outputLatencyMicros", false}, // a boolean where the input latency is a number
    };
}

Dict audioFormat(int type)
{
    return Dict {
        {"type", type},
        {"audioInputFormats", 0x3FFFFFC},
        {"audioOutputFormats", 0x3FFFFFC},
    };
}

Dict display()
{
    // The size appears under two pairs of keys, so a change to one pair has to be made to the
    // other as well.
    return Dict {
        {"uuid", "e0ff8a27-6738-3d56-8a16-cc53aacee925"},
        {"widthPhysical", 0},
        {"heightPhysical", 0},
        {"width", 1920},
        {"height", 1080},
        {"widthPixels", 1920},
        {"heightPixels", 1080},
        {"rotation", false},
        {"refreshRate", 1.0 / 60.0},
        {"maxFPS", 30},
        {"overscanned", false},
        {"features", 14},
    };
}

} // namespace

// Packs entries in the DNS TXT form: one length byte, then "key=value", with no separator or
// terminator. {"vv", "2"} becomes the byte 4 followed by "vv=2". The order given is the order
// written.
QByteArray AirPlayServer::encodeTxtRecord(const std::vector<std::pair<std::string, std::string>> &entries)
{
    QByteArray out;
    for (const auto &[key, value] : entries) {
        const std::string entry = key + "=" + value;
        // One byte can describe at most 255 characters. A longer entry is left out whole and the
        // later ones still go in; writing it with a truncated length would make a reader lose its
        // place in the rest of the record.
        if (entry.size() > 255)
            continue;
        out.append(char(uint8_t(entry.size())));
        out.append(entry.data(), qsizetype(entry.size()));
    }
    return out;
}

// The /info and /server-info replies both take their id from here, so they agree even when no
// device id is set.
std::string AirPlayServer::deviceIdOrFallback() const
{
    return m_deviceId.empty() ? std::string(receiver::kFallbackDeviceId) : m_deviceId;
}

// The reply is rebuilt on each call from the current name, PIN mode and identity key. The request
// body can only name the session; it adds nothing to the reply.
AirPlayResponse AirPlayServer::handleInfo(const AirPlayRequest &request, QTcpSocket *connection)
{
    // A body may name the sender. It names the connection's own sender only:
    // an address written in a request header is not trusted to pick a session.
    if (!request.body.empty()) {
        const std::shared_ptr<ClientSession> session = sessionForSocket(connection);
        if (session)
            captureDeviceName(request.body, session.get());
    }

    // Read once, so the flags, both "pw" entries and the status flags describe the same mode.
    const bool pin = m_pinRequired;
    const std::string name = m_receiverName.toStdString();
    const std::string id = deviceIdOrFallback();
    // The text records carry two hex numbers separated by a comma, the second fixed at zero; the
    // property list below carries the same constant as an integer.
    const std::string features = hexUpper(receiver::kFeatures) + ",0x0";
    const std::string flags = hexUpper(pin ? receiver::kFlagsPin : receiver::kFlags);
    const std::string publicKeyText = crypto::to_hex(m_identityPublicKey);

    const QByteArray txtAirPlay = encodeTxtRecord({
        {"deviceid", id},
        {"features", features},
        {"flags", flags},
        {"model", receiver::kModel},
        {"pk", publicKeyText},
        {"pi", receiver::kPairingIdentity},
        {"srcvers", receiver::kSourceVersion},
        {"vv", "2"},
        {"pw", pin ? "1" : "0"},
    });
    // Repeats values of the first record under other keys: "ft" and "sf" hold the features and
    // flags strings. "pw" is spelled "true" or "false" here, but "1" or "0" there.
    const QByteArray txtRaop = encodeTxtRecord({
        {"txtvers", "1"},
        {"ch", "2"},
        {"cn", "0,1,2,3"},
        {"da", "true"},
        {"et", "0,3,5"},
        {"ft", features},
        {"md", "0,1,2"},
        {"rhd", "5.6.0.0"},
        {"am", receiver::kModel},
        {"pw", pin ? "true" : "false"},
        {"sf", flags},
        {"sv", "false"},
        {"sr", "44100"},
        {"ss", "16"},
        {"tp", "UDP"},
        {"vn", "65537"},
        {"vs", receiver::kSourceVersion},
        {"vv", "2"},
    });
    auto data = [](const QByteArray &b) { return Data(b.begin(), b.end()); };

    // The public key goes in as raw bytes here, while the text record holds it as hex. Latencies
    // and formats both list types 100 and 101, so keep the two arrays in step.
    const Dict info {
        {"deviceID", id},
        {"features", UInt(receiver::kFeatures)},
        {"model", receiver::kModel},
        {"name", name},
        {"pi", receiver::kPairingIdentity},
        {"sourceVersion", receiver::kSourceVersion},
        {"statusFlags", UInt(pin ? receiver::kStatusFlagsPin : receiver::kStatusFlags)},
        {"vv", 2},
        {"pk", Data(m_identityPublicKey.begin(), m_identityPublicKey.end())},
        {"macAddress", id},
        {"txtAirPlay", data(txtAirPlay)},
        {"txtRAOP", data(txtRaop)},
        {"keepAliveLowPower", 1},
        {"keepAliveSendStatsAsBody", true},
        {"initialVolume", -30.0},
        {"audioLatencies", Array {audioLatency(100), audioLatency(101)}},
        {"displays", Array {display()}},
        {"audioFormats", Array {audioFormat(100), audioFormat(101)}},
    };
    AirPlayResponse response;
    response.setPlistBody(serialize(info));
    qInfo().noquote() << "[AirPlay] /info served: features=" << QString::fromStdString(hexUpper(receiver::kFeatures));
    return response;
}

// The first name a session gets stays: later bodies return early, so asking for /info again does
// not announce the sender twice.
void AirPlayServer::captureDeviceName(const std::vector<uint8_t> &body, ClientSession *session)
{
    if (!session || !session->deviceName.isEmpty())
        return;
    try {
        const Dict dict = parse(body);
        for (const char *key : {"name", "deviceName", "senderName", "clientName"}) {
            const std::optional<String> name = getString(dict, key);
            // An empty string counts as missing, so a body with an empty "name" and "deviceName"
            // set to "Pad" yields "Pad".
            if (!name || name->empty())
                continue;
            session->deviceName = QString::fromStdString(*name);
            qInfo().noquote() << QStringLiteral("[AirPlay] Device name from plist (%1):").arg(QLatin1String(key))
                              << session->deviceName;
            emit clientConnecting(session->deviceName);
            return;
        }
    } catch (const std::exception &) {
        // A body that is not a property list simply names nobody.
    }
}

// The features value is a constant of this reply and does not follow the one that /info reports.
AirPlayResponse AirPlayServer::handleServerInfo(const AirPlayRequest &)
{
    const std::string id = deviceIdOrFallback();
    AirPlayResponse response;
    response.setPlistBody(serialize(Dict {
        {"deviceid", id},
        {"features", 0x27F},
        {"macAddress", id},
        {"model", receiver::kModel},
        {"osBuildVersion", "18L203"},
        {"protovers", "1.0"},
        {"srcvers", receiver::kSourceVersion},
        {"vv", 2},
    }));
    return response;
}

// Reads no player state: every call describes an idle player with nothing loaded.
AirPlayResponse AirPlayServer::handlePlaybackInfo()
{
    AirPlayResponse response;
    response.setPlistBody(serialize(Dict {
        {"duration", 0.0},
        {"position", 0.0},
        {"rate", 0.0},
        {"readyToPlay", false},
        {"playbackBufferEmpty", true},
        {"playbackBufferFull", false},
        {"playbackLikelyToKeepUp", false},
    }));
    return response;
}

AirPlayResponse AirPlayServer::handleGetProperty(const AirPlayRequest &request)
{
    // The name is all that follows the first '?', so "/getProperty?playbackAccessLog" gives
    // "playbackAccessLog". Without a '?' it is empty and matches neither log below.
    const size_t query = request.path.find('?');
    const std::string name = query == std::string::npos ? std::string() : request.path.substr(query + 1);
    qInfo().noquote() << "[AirPlay] GetProperty:" << QString::fromStdString(name);

    Dict value;
    // A substring match, so text around the property name does no harm. For an unknown property
    // the dictionary stays empty, and the reply still has its "value" key.
    if (name.find("playbackErrorLog") != std::string::npos)
        value = Dict {{"errorLog", Array {}}};
    else if (name.find("playbackAccessLog") != std::string::npos)
        value = Dict {{"accessLog", Array {}}};
    AirPlayResponse response;
    response.setPlistBody(serialize(Dict {{"value", value}}));
    return response;
}

} // namespace velmarinth
