// Requests that adjust or end what a sender streams: SET_PARAMETER (volume,
// cover art, metadata), TEARDOWN, /feedback, /audioMode, /reverse and the
// playback requests, which are acknowledged (and /play refused).

#include "airplay/AirPlayServer.h"

#include "airplay/BinaryPlist.h"

#include <QDebug>
#include <QTcpSocket>
#include <QUrl>

#include <cmath>

namespace velmarinth {

namespace {

using namespace bplist;

// Converts decibels to an amplitude factor, 10^(dB/20): -20 gives 0.1 and -6 about 0.5. The result
// stays within 0 to 1, with exact silence from -144 down and full volume from 0 up. NaN fails both
// comparisons and would come out as NaN, so the caller filters it.
float linearGain(float decibels)
{
    if (decibels <= -144.0f)
        return 0.0f;
    if (decibels >= 0.0f)
        return 1.0f;
    return std::pow(10.0f, decibels / 20.0f);
}

// URLs go to the log without their query and fragment.
QString loggableUrl(const std::string &text)
{
    const QUrl url(QString::fromStdString(text));
    // Text that does not parse is replaced as a whole, since its parts could not be stripped
    // reliably. For valid URLs, user name and password are removed as well.
    if (!url.isValid())
        return QStringLiteral("<invalid URL>");
    return url.adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
}

} // namespace

// Content types are matched as substrings, so a header with an added charset still matches. Only a
// volume has an effect, through airplayVolumeChanged; images and metadata are logged by size, and
// unknown types are acknowledged just the same.
AirPlayResponse AirPlayServer::handleSetParameter(const AirPlayRequest &request)
{
    const std::string contentType = request.headerValue("Content-Type");
    qDebug().noquote() << "[AirPlay] SET_PARAMETER, type=" << QString::fromStdString(contentType)
                       << request.body.size() << "bytes";

    if (contentType.find("text/parameters") != std::string::npos) {
        // The body is raw bytes without a terminator, so its length is passed explicitly.
        const QString text =
            QString::fromUtf8(reinterpret_cast<const char *>(request.body.data()), qsizetype(request.body.size()))
                .trimmed();
        qInfo().noquote() << "[AirPlay] Parameters:" << text;
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (const QString &raw : lines) {
            // Trimming also removes the '\r' that splitting at '\n' leaves behind when lines end
            // in CRLF.
            const QString line = raw.trimmed();
            if (!line.startsWith(QLatin1String("volume:")))
                continue;
            // Only the first volume line counts, even when it does not convert.
            bool ok = false;
            // 7 is the length of "volume:". For "volume: -20.0" the rest trims to "-20.0", and
            // linearGain turns that into 0.1.
            const float decibels = line.mid(7).trimmed().toFloat(&ok);
            if (ok && !std::isnan(decibels))
                emit airplayVolumeChanged(linearGain(decibels));
            break;
        }
    } else if (contentType.find("image/jpeg") != std::string::npos
               || contentType.find("image/png") != std::string::npos) {
        qInfo().noquote() << "[AirPlay] Cover art received:" << request.body.size() << "bytes";
    } else if (contentType.find("application/x-dmap-tagged") != std::string::npos) {
        qInfo().noquote() << "[AirPlay] DMAP metadata received:" << request.body.size() << "bytes";
    }
    return AirPlayResponse();
}

// Ends single streams or everything. A full teardown is the default: it applies to an empty or
// unparsable body and to a missing or empty "streams" array. A non-empty array makes the request
// selective even if it names no known type; then nothing is ended and the connection stays open.
AirPlayResponse AirPlayServer::handleTeardown(const AirPlayRequest &request, QTcpSocket *connection)
{
    const std::shared_ptr<ClientSession> session = sessionForSocket(connection);
    bool full = true;
    bool audio = false;
    bool video = false;

    if (!request.body.empty()) {
        try {
            const Dict body = parse(request.body);
            const std::optional<Array> streams = getArray(body, "streams");
            if (streams && !streams->empty()) {
                full = false;
                for (const Value &item : *streams) {
                    const Dict *stream = std::get_if<Dict>(&item);
                    if (!stream)
                        continue;
                    const UInt type = getUInt(*stream, "type").value_or(0);
                    qInfo().noquote() << "[AirPlay] TEARDOWN stream type=" << type;
                    if (type == 96)
                        audio = true;
                    else if (type == 110)
                        video = true;
                }
            }
        } catch (const std::exception &e) {
            qDebug().noquote() << "[AirPlay] TEARDOWN body parse failed (full teardown):" << e.what();
        }
    }

    // The receiver plays one sender's streams at a time. A sender may end
    // them when they are its own, or when no other sender has any; it never
    // ends another sender's.
    const bool mayEndStreams = (session && session->hasStreams()) || !otherSessionHasStreams(session.get());
    // The decision is taken once, before anything is reset. Resetting the session changes what
    // hasStreams reports, so asking again between the steps below could give a different answer
    // halfway through.
    if (!mayEndStreams)
        qInfo().noquote() << "[AirPlay] TEARDOWN from a sender without streams; another sender's streams keep running";

    // The sender's own session state is cleared in any case; only the signal, which acts on what
    // the receiver is playing, depends on mayEndStreams. endAudio follows the same rule.
    auto endVideo = [&] {
        if (session)
            session->resetVideo();
        if (mayEndStreams)
            emit selectiveTeardown(110);
    };
    auto endAudio = [&] {
        if (session)
            session->resetAudio();
        if (mayEndStreams)
            emit selectiveTeardown(96);
    };

    AirPlayResponse response;
    if (!full) {
        qInfo().noquote() << "[AirPlay] TEARDOWN -- selective: audio=" << audio << "video=" << video;
        // Works from the two flags, so video ends before audio whatever the request's order, and a
        // type listed twice is signalled once.
        if (video)
            endVideo();
        if (audio)
            endAudio();
        qInfo().noquote() << "[AirPlay] TEARDOWN -- keeping control connection alive";
        response.headers["Connection"] = "keep-alive";
        return response;
    }

    qInfo().noquote() << "[AirPlay] TEARDOWN -- full teardown (all streams)";
    // Listeners get selectiveTeardown for 110, then for 96, and teardown last, after the session
    // has been cleared.
    endVideo();
    endAudio();
    // The local shared_ptr keeps the session, and the address string passed here, alive while the
    // session is being cleared.
    if (session)
        clearSession(session->clientAddress);
    if (mayEndStreams)
        emit teardown();
    qInfo().noquote() << "[AirPlay] TEARDOWN -- closing control connection";
    response.headers["Connection"] = "close";
    return response;
}

// Reports the current streams. Video is listed only for a session that has a connection id or is
// flagged as mirroring; audio depends on the data port alone, so it appears even without a
// session. With nothing to list, the response carries no plist.
AirPlayResponse AirPlayServer::handleFeedback(QTcpSocket *connection)
{
    const std::shared_ptr<ClientSession> session = sessionForSocket(connection);
    // UInt parameters make each number enter the dict as a plist integer. The stream ids are
    // fixed: 1 for video, 2 for audio.
    auto stream = [](UInt type, UInt port, UInt id) {
        Dict d;
        d["type"] = type;
        d["dataPort"] = port;
        d["streamID"] = id;
        return d;
    };
    Array streams;
    if (session && (session->hasStreamConnectionId || session->isScreenMirroringSession))
        streams.emplace_back(stream(110, videoDataPort, 1));
    if (audioDataPort != 0)
        streams.emplace_back(stream(96, audioDataPort, 2));
    AirPlayResponse response;
    if (!streams.empty())
        response.setPlistBody(serialize(Dict {{"streams", std::move(streams)}}));
    return response;
}

// The parsed plist is discarded. Parsing only decides which line is logged, and a malformed body
// is acknowledged like a valid one.
AirPlayResponse AirPlayServer::handleAudioMode(const AirPlayRequest &request)
{
    if (!request.body.empty()) {
        try {
            parse(request.body);
            qInfo().noquote() << "[AirPlay] AudioMode: parsed plist";
        } catch (const std::exception &) {
            qInfo().noquote() << "[AirPlay] AudioMode:" << request.body.size() << "bytes";
        }
    }
    return AirPlayResponse();
}

AirPlayResponse AirPlayServer::handleReverse(const AirPlayRequest &request)
{
    qInfo().noquote() << QStringLiteral("[AirPlay] Reverse HTTP channel requested (purpose=%1)")
                             .arg(QString::fromStdString(request.headerValue("X-Apple-Purpose")));
    // A 101 response has to name the new protocol in Upgrade and list Upgrade in Connection;
    // PTTH/1.0 is HTTP with the roles of client and server reversed.
    AirPlayResponse response(101, "Switching Protocols");
    response.headers["Upgrade"] = "PTTH/1.0";
    response.headers["Connection"] = "Upgrade";
    return response;
}

// Playback by URL is refused with 501 whatever the body holds. The plist is read only to log the
// URL, with "Content-Location" preferred over "location", so a parse failure does not change the
// answer.
AirPlayResponse AirPlayServer::handlePlay(const AirPlayRequest &request)
{
    qInfo().noquote() << "[AirPlay] Play:" << request.body.size() << "bytes";
    if (!request.body.empty()) {
        try {
            const Dict body = parse(request.body);
            std::optional<String> location = getString(body, "Content-Location");
            if (!location)
                location = getString(body, "location");
            if (location)
                qInfo().noquote() << "[AirPlay] Play URL:" << loggableUrl(*location);
        } catch (const std::exception &) {
            qInfo().noquote() << "[AirPlay] Play: couldn't parse plist";
        }
    }
    return AirPlayResponse(501, "Not Implemented");
}

// Acknowledged without effect: the requested rate is logged as part of the path, not applied.
AirPlayResponse AirPlayServer::handleRate(const AirPlayRequest &request)
{
    qInfo().noquote() << "[AirPlay] Rate:" << QString::fromStdString(request.path);
    return AirPlayResponse();
}

// Like handleRate, it logs the path and answers with the default response; no position is read or
// changed.
AirPlayResponse AirPlayServer::handleScrub(const AirPlayRequest &request)
{
    qInfo().noquote() << "[AirPlay] Scrub:" << QString::fromStdString(request.path);
    return AirPlayResponse();
}

// The body is not parsed; its size is logged and the property is acknowledged without being
// stored.
AirPlayResponse AirPlayServer::handleSetProperty(const AirPlayRequest &request)
{
    qInfo().noquote() << "[AirPlay] SetProperty:" << request.body.size() << "bytes";
    return AirPlayResponse();
}

} // namespace velmarinth
