// SETUP: the sender says what it is about to stream and learns where to send
// it. Without "streams" (phase 1) it announces its timing port; with
// "streams" (phase 2) it describes the mirroring stream (type 110) and the
// audio stream (type 96). From phase 2 the receiver derives the mirroring
// stream's AES-128-CTR key and IV, takes the audio key and codec parameters,
// and tells its owner through signals, in a fixed order: per video stream
// videoKeysReady then videoStreamReady, per audio stream audioKeysReady then
// audioStreamReady, and setupComplete last.
//
// One sender owns the streams at a time: a sender that sets streams up takes
// them over, and every other session's stream state is cleared. The owner's
// address (streamSenderAddress) is what the media receivers accept packets
// from.
//
// Stream keys, IVs and the pair-verify secret are logged by size only.

#include "airplay/AirPlayServer.h"

#include "airplay/BinaryPlist.h"
#include "airplay/StreamKeys.h"

#include <QDebug>
#include <QStringList>
#include <QTcpSocket>

#include <climits>

namespace velmarinth {

namespace {

using namespace bplist;
using crypto::Bytes;

// Typed as UInt so they compare directly with getUInt results and go into the reply dicts as
// integers. TEARDOWN and /feedback write the same 110 and 96 as literals, so a change here has to
// be made there too.
constexpr UInt kVideoStreamType = 110;
constexpr UInt kAudioStreamType = 96;

// Names the type a plist value holds, for log lines only. Byte data adds its length but never its
// content, which is what keeps keys and IVs out of the log. With nestedAsOther set, dicts, arrays
// and unrecognised alternatives collapse into "other".
QString kindOf(const Value &value, bool nestedAsOther)
{
    if (std::holds_alternative<Dict>(value))
        return nestedAsOther ? QStringLiteral("other") : QStringLiteral("dict");
    if (std::holds_alternative<Array>(value))
        return nestedAsOther ? QStringLiteral("other") : QStringLiteral("array");
    if (const Data *d = std::get_if<Data>(&value))
        return QStringLiteral("data[%1]").arg(d->size());
    if (std::holds_alternative<String>(value))
        return QStringLiteral("string");
    if (std::holds_alternative<UInt>(value))
        return QStringLiteral("uint64");
    if (std::holds_alternative<Real>(value))
        return QStringLiteral("double");
    if (std::holds_alternative<Bool>(value))
        return QStringLiteral("bool");
    return nestedAsOther ? QStringLiteral("other") : QStringLiteral("?");
}

// Builds a log text such as "eiv(data[16]), timingPort(uint64)". Values are reduced to their kind,
// so whole SETUP bodies can be logged through it. An empty dict gives an empty string.
QString describeKeys(const Dict &dict, bool nestedAsOther)
{
    QStringList parts;
    for (const auto &[key, value] : dict)
        parts << QStringLiteral("%1(%2)").arg(QString::fromStdString(key), kindOf(value, nestedAsOther));
    return parts.join(QStringLiteral(", "));
}

// Makes a deep copy, so the keys carried by a signal stay valid after the session's own buffers
// are reset or overwritten.
QByteArray toQ(const Bytes &b) { return QByteArray(reinterpret_cast<const char *>(b.data()), qsizetype(b.size())); }

// A codec parameter as an int; values beyond int's range are clamped.
int intParameter(const Dict &stream, const char *key, int fallback)
{
    // A parameter without a value here yields the fallback. The minimum is taken in UInt before
    // narrowing: 4294967296 becomes 2147483647, whereas a plain cast would typically turn it into
    // 0.
    const std::optional<UInt> v = getUInt(stream, key);
    if (!v)
        return fallback;
    return int(std::min<UInt>(*v, UInt(INT_MAX)));
}

QString idText(uint64_t id) { return QString::fromStdString(streamConnectionIdText(id)); }

} // namespace

// Returns the address of the first session that has streams, parsed from its key in m_sessions.
// The answer is unambiguous only because takeStreamsOver clears the other sessions first. Without
// such a session the result is a null QHostAddress, which callers have to expect.
QHostAddress AirPlayServer::streamSenderAddress() const
{
    for (const auto &[address, entry] : m_sessions) {
        if (entry.session->hasStreams())
            return QHostAddress(QString::fromStdString(address));
    }
    return QHostAddress();
}

// Clears the video and audio state of each session other than the owner that has streams. The
// owner is recognised by object identity, not by address. Sessions stay in m_sessions, so those
// senders remain known, and no signal is emitted from here: listeners learn of the change through
// the signals handleSetup sends afterwards.
void AirPlayServer::takeStreamsOver(const ClientSession &owner)
{
    for (auto &[address, entry] : m_sessions) {
        ClientSession &other = *entry.session;
        if (&other == &owner || !other.hasStreams())
            continue;
        qInfo().noquote() << "[AirPlay] SETUP from" << QString::fromStdString(owner.clientAddress)
                          << "takes the streams over from" << QString::fromStdString(address);
        other.resetVideo();
        other.resetAudio();
    }
}

// Handles both phases with one pass over the fields they share (key, IV, session id, mirroring
// flag, name) and then branches on "streams". What a request stores stays in the session, so a
// phase 2 request can use the key and IV that came with phase 1. Failures return early: 400 for an
// empty body, 503 without a session, 470 when pairing is required, 500 when the plist does not
// parse.
AirPlayResponse AirPlayServer::handleSetup(const AirPlayRequest &request, QTcpSocket *connection)
{
    qInfo().noquote() << "[AirPlay] SETUP" << request.body.size() << "bytes";
    if (request.body.empty())
        return AirPlayResponse(400, "Bad Request");

    // The shared_ptr is held for the whole call. Directly connected slots run inside the emits
    // below, and the session must outlive them even if one of them causes its removal from
    // m_sessions.
    const std::shared_ptr<ClientSession> sessionRef = sessionForSocket(connection);
    if (!sessionRef)
        return AirPlayResponse(503, "Service Unavailable");
    ClientSession &session = *sessionRef;
    // Checked before the body is parsed or any state is touched, so a refused sender can neither
    // alter its session nor take the streams from the sender that has them.
    if (!senderMayStream(connection, session)) {
        qWarning().noquote() << "[AirPlay] SETUP refused: PIN mode needs a verified pairing of this sender first";
        return AirPlayResponse(470, "Connection Authorization Required");
    }

    Dict body;
    try {
        body = parse(request.body);
    } catch (const std::exception &e) {
        qCritical().noquote() << "[AirPlay] SETUP plist parse error:" << e.what();
        return AirPlayResponse(500, "Internal Server Error");
    }
    qInfo().noquote() << "[AirPlay] SETUP plist keys:" << describeKeys(body, false);

    // ---- the stream key -------------------------------------------------------
    if (const std::optional<Data> ekey = getData(body, "ekey")) {
        qInfo().noquote() << "[AirPlay] Encrypted AES key:" << ekey->size() << "bytes";
        // When rawStreamKey yields no key, the received bytes are stored unchanged. They are then
        // hashed only if they happen to have the AES-128 key size; any other length is kept as it
        // is and shows up in the size logged before key derivation.
        if (std::optional<Bytes> raw = rawStreamKey(*ekey)) {
            session.videoAesKey = std::move(*raw);
            qInfo().noquote() << "[AirPlay] Plain AES key:" << session.videoAesKey.size() << "bytes";
        } else {
            session.videoAesKey = *ekey;
            qWarning().noquote() << "[AirPlay] Unexpected ekey size:" << ekey->size();
        }
        // The hash works on the stored videoAesKey, so it must run exactly once per received key.
        // That holds here because the key was replaced by the new ekey just above; hashing an
        // already hashed key would give a key the sender does not have.
        if (session.videoAesKey.size() == crypto::kAes128KeySize) {
            if (session.sharedSecret.empty()) {
                qInfo().noquote() << "[AirPlay] No ECDH shared secret — using key as-is";
            } else {
                qInfo().noquote() << "[AirPlay] Pre-hash videoAesKey:" << session.videoAesKey.size() << "bytes";
                qInfo().noquote() << "[AirPlay] ECDH sharedSecret size:" << session.sharedSecret.size();
                session.hashVideoKeyWithSharedSecret();
                qInfo().noquote() << "[AirPlay] Post-hash videoAesKey:" << session.videoAesKey.size() << "bytes";
            }
        } else if (session.videoAesKey.empty()) {
            qCritical().noquote() << "[AirPlay] videoAesKey is EMPTY — video will not work!";
        }
    } else {
        qWarning().noquote() << "[AirPlay] No 'ekey' field in SETUP plist!";
    }
    // A request without "eiv" leaves the stored IV alone, so one sent in phase 1 still serves the
    // phase 2 request.
    if (std::optional<Data> eiv = getData(body, "eiv")) {
        session.videoAesIv = std::move(*eiv);
        qInfo().noquote() << "[AirPlay] Video AES IV:" << session.videoAesIv.size() << "bytes";
    }
    if (std::optional<String> uuid = getString(body, "sessionUUID"))
        session.sessionUUID = std::move(*uuid);
    // Kept as an optional because absent and false differ: an absent field leaves the session's
    // flag unchanged, while the phase 1 branch below treats it as false.
    const std::optional<Bool> mirroring = getBool(body, "isScreenMirroringSession");
    if (mirroring) {
        session.isScreenMirroringSession = *mirroring;
        qInfo().noquote() << "[AirPlay] Screen mirroring session:" << *mirroring;
    }

    // A name that is already known wins and is not announced again from here, so repeated SETUP
    // requests do not repeat clientConnected.
    if (session.deviceName.isEmpty()) {
        if (const std::optional<String> name = getString(body, "name")) {
            session.deviceName = QString::fromStdString(*name);
            qInfo().noquote() << "[AirPlay] Device name from SETUP:" << session.deviceName;
            emit clientConnected(session.deviceName);
        }
    }

    Dict reply;
    // The presence of the array decides the phase, not its length. An empty "streams" array still
    // counts as phase 2: it takes nothing over, gets no "streams" in the reply, and still ends
    // with setupComplete.
    const std::optional<Array> streams = getArray(body, "streams");
    if (!streams) {
        // ---- phase 1 -------------------------------------------------------------
        if (mirroring.value_or(false)) {
            qInfo().noquote() << "[AirPlay] SETUP phase 1 (mirroring=" << true << ")";
            // Runs before clientTimingReady, so the other sessions' stream state is already gone
            // when a listener starts timing against this sender.
            takeStreamsOver(session);
            reply["eventPort"] = UInt(0);
            reply["timingPort"] = UInt(timingPort);
            // Port 0 means that no usable timing port was given and suppresses clientTimingReady.
            // Values above 65535 are mapped to it before the cast to quint16, which would
            // otherwise wrap 65537 to port 1. The reply is the same either way.
            UInt senderTimingPort = getUInt(body, "timingPort").value_or(0);
            if (senderTimingPort > 0xFFFF) {
                qWarning().noquote() << "[AirPlay] SETUP: timing port out of range:" << senderTimingPort;
                senderTimingPort = 0;
            }
            // The socket's peer address is preferred; the session's address covers a null
            // connection or an empty peer address.
            QString address = connection ? connection->peerAddress().toString() : QString();
            if (address.isEmpty())
                address = QString::fromStdString(session.clientAddress);
            // A dual-stack socket reports IPv4 peers in mapped form, "::ffff:" followed by the
            // dotted address. Dropping those 7 characters leaves the plain IPv4 text.
            if (address.startsWith(QLatin1String("::ffff:")))
                address = address.mid(7);
            if (senderTimingPort != 0 && !address.isEmpty()) {
                qInfo().noquote() << QStringLiteral("[AirPlay] Client timing endpoint: %1:%2").arg(address).arg(senderTimingPort);
                emit clientTimingReady(address, quint16(senderTimingPort));
            }
            qInfo().noquote() << "[AirPlay] SETUP phase 1 response: eventPort=0, timingPort=" << timingPort;
        } else {
            qInfo().noquote() << "[AirPlay] SETUP: audio-only session establishment";
            reply["eventPort"] = UInt(eventPort);
            // A missing timingProtocol counts as NTP and gets timingPort 0; for another protocol
            // the key is left out of the reply. This branch takes no streams over, which waits
            // until phase 2 names a stream.
            if (getString(body, "timingProtocol").value_or("NTP") == "NTP")
                reply["timingPort"] = UInt(0);
        }
    } else {
        // ---- phase 2 -------------------------------------------------------------
        qInfo().noquote() << "[AirPlay] SETUP phase 2:" << streams->size() << "stream(s)";
        // A separate pass over the whole array, because the takeover must precede the first signal
        // while the main loop emits as it goes. Entries with another type, or none (read as 0), do
        // not trigger a takeover.
        bool takesStreams = false;
        for (const Value &item : *streams) {
            if (const Dict *stream = std::get_if<Dict>(&item)) {
                const UInt type = getUInt(*stream, "type").value_or(0);
                takesStreams = takesStreams || type == kVideoStreamType || type == kAudioStreamType;
            }
        }
        // Before any signal of this request, so the owner reads the new sender.
        if (takesStreams)
            takeStreamsOver(session);

        // Reply entries follow the order of the request. Items that are not dicts and streams of
        // other types are skipped without an entry and without failing the request.
        Array replyStreams;
        for (const Value &item : *streams) {
            const Dict *stream = std::get_if<Dict>(&item);
            if (!stream)
                continue;
            const UInt type = getUInt(*stream, "type").value_or(0);
            qInfo().noquote() << "[AirPlay] Stream type:" << type;

            if (type == kVideoStreamType) {
                qInfo().noquote() << "[AirPlay] Video stream dict keys:" << describeKeys(*stream, true);
                // Arrival is recorded in its own flag, so an id of 0 still counts as received. If
                // the field is missing, an id stored earlier remains in use.
                if (const std::optional<UInt> id = getUInt(*stream, "streamConnectionID")) {
                    session.streamConnectionId = *id;
                    session.hasStreamConnectionId = true;
                    qInfo().noquote() << "[AirPlay] streamConnectionID:" << idText(*id);
                }
                // Fallback for senders that put the key in the stream dict: a key already stored
                // takes precedence, and then this dict's "eiv" is not read either. Unlike the
                // top-level case, an ekey that rawStreamKey does not accept is not stored, so
                // videoAesKey stays empty.
                if (session.videoAesKey.empty()) {
                    if (const std::optional<Data> ekey = getData(*stream, "ekey")) {
                        qInfo().noquote() << "[AirPlay] Found ekey in stream dict:" << ekey->size() << "bytes";
                        if (std::optional<Bytes> raw = rawStreamKey(*ekey)) {
                            session.videoAesKey = std::move(*raw);
                            qInfo().noquote() << "[AirPlay] Plain AES key from stream dict";
                        }
                    }
                    // videoAesKey was empty on entry to this block, so a full-size key here was
                    // just read from the stream dict and has not been hashed yet.
                    if (session.videoAesKey.size() == crypto::kAes128KeySize && !session.sharedSecret.empty()) {
                        session.hashVideoKeyWithSharedSecret();
                        qInfo().noquote() << "[AirPlay] Hashed stream-dict ekey with ECDH secret";
                    }
                    if (std::optional<Data> eiv = getData(*stream, "eiv")) {
                        session.videoAesIv = std::move(*eiv);
                        qInfo().noquote() << "[AirPlay] Found eiv in stream dict:" << session.videoAesIv.size()
                                          << "bytes";
                    }
                }
                if (session.videoAesKey.empty())
                    qCritical().noquote() << "[AirPlay] CRITICAL: No video AES key available! ekey was not sent by "
                                             "client. Video will not work.";
                replyStreams.emplace_back(Dict {{"type", kVideoStreamType}, {"dataPort", UInt(videoDataPort)}});
                qInfo().noquote() << "[AirPlay] Attempting video key derivation:"
                                  << "videoAesKey.size()=" << session.videoAesKey.size()
                                  << "hasStreamConnectionId=" << session.hasStreamConnectionId
                                  << "streamConnectionId=" << idText(session.streamConnectionId);
                // Only videoKeysReady depends on the derivation. If it fails, the reply still
                // carries the data port and videoStreamReady is still emitted, so a listener must
                // not take videoStreamReady as proof that keys arrived.
                if (session.deriveVideoKeys()) {
                    qInfo().noquote() << "[AirPlay] Derived video key:" << session.videoKey.size() << "bytes";
                    qInfo().noquote() << "[AirPlay] Video keys derived OK — emitting videoKeysReady signal";
                    emit videoKeysReady(toQ(session.videoKey), toQ(session.videoIv));
                } else {
                    qCritical().noquote() << "[AirPlay] CRITICAL: deriveVideoKeys() FAILED! videoAesKey.size()="
                                          << session.videoAesKey.size()
                                          << "(need 16), hasStreamConnectionId=" << session.hasStreamConnectionId;
                }
                // The id's 64 bits pass through unchanged; ids from 2^63 up read as negative.
                emit videoStreamReady(qint64(session.streamConnectionId));
            } else if (type == kAudioStreamType) {
                replyStreams.emplace_back(Dict {{"type", kAudioStreamType},
                                                {"dataPort", UInt(audioDataPort)},
                                                {"controlPort", UInt(audioControlPort)}});
                // The same four values go to the log, the record and audioStreamReady. The signal
                // takes them as ct, sr, sc, spf, which is not the order they are read in; all are
                // ints, so the compiler would not notice a swap.
                const int ct = intParameter(*stream, "ct", 8);
                const int spf = intParameter(*stream, "spf", 480);
                const int sr = intParameter(*stream, "sr", 44100);
                const int sc = intParameter(*stream, "sc", 2);
                qInfo().noquote() << "[AirPlay] Audio stream: dataPort=" << audioDataPort
                                  << "controlPort=" << audioControlPort << "ct=" << ct << "sr=" << sr << "sc=" << sc
                                  << "spf=" << spf;
                if (std::optional<Data> shk = getData(*stream, "shk")) {
                    session.audioAesKey = std::move(*shk);
                    qInfo().noquote() << "[AirPlay] Audio AES key (shk):" << session.audioAesKey.size() << "bytes";
                }
                if (std::optional<Data> shiv = getData(*stream, "shiv")) {
                    session.audioAesIv = std::move(*shiv);
                    qInfo().noquote() << "[AirPlay] Audio AES IV (shiv):" << session.audioAesIv.size() << "bytes";
                }
                // Key and IV are used as a pair and never mixed between sources. With an "shk" but
                // no IV stored for audio, the audio key is passed over and both values come from
                // the video side: the session's videoAesKey and videoAesIv, not the derived
                // videoKey and videoIv. With neither pair complete, audioKeysReady is not sent,
                // but audioStreamReady still follows.
                if (!session.audioAesKey.empty() && !session.audioAesIv.empty()) {
                    emit audioKeysReady(toQ(session.audioAesKey), toQ(session.audioAesIv));
                } else if (!session.videoAesKey.empty() && !session.videoAesIv.empty()) {
                    qInfo().noquote() << "[AirPlay] Audio: no shk/shiv — using the video AES key and IV";
                    emit audioKeysReady(toQ(session.videoAesKey), toQ(session.videoAesIv));
                } else {
                    qWarning().noquote() << "[AirPlay] Audio: NO encryption keys available!";
                }
                AudioStreamRecord record;
                record.type = int32_t(kAudioStreamType);
                record.dataPort = audioDataPort;
                record.controlPort = audioControlPort;
                record.ct = ct;
                record.sr = sr;
                record.sc = sc;
                record.spf = spf;
                // The list keeps the newest records. One is added per audio stream, so dropping a
                // single oldest entry is enough to stay within kMaxAudioStreamRecords.
                session.audioStreams.push_back(record);
                if (session.audioStreams.size() > ClientSession::kMaxAudioStreamRecords)
                    session.audioStreams.erase(session.audioStreams.begin());
                emit audioStreamReady(ct, sr, sc, spf);
            }
        }
        if (!replyStreams.empty())
            reply["streams"] = std::move(replyStreams);
        // Sent before the reply is serialized, so listeners hear it even if building the response
        // then fails.
        emit setupComplete(videoDataPort, audioDataPort);
    }

    // serialize may throw. The 500 then covers the response alone: session changes, takeover and
    // signals from above remain in effect.
    try {
        AirPlayResponse response;
        response.setPlistBody(serialize(reply));
        return response;
    } catch (const std::exception &e) {
        qCritical().noquote() << "[AirPlay] SETUP response plist error:" << e.what();
        return AirPlayResponse(500, "Internal Server Error");
    }
}

} // namespace velmarinth
