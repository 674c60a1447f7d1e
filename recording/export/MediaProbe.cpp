/*
 * Reads ffprobe's JSON report into a MediaProbe and searches ffmpeg's filter list for drawtext;
 * neither program is started here. Each value is checked on its own before it replaces the
 * record's default, so one unusable field leaves the others in place. No results are kept between
 * calls.
 */
#include "recording/export/MediaProbe.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cmath>

namespace velmarinth::recording {
namespace {

bool validSide(int side)
{
    return side >= 1 && side <= kMaxProbeFrameSide;
}

// "30000/1001" and the like; `fallback` unless both parts are numbers, the
// divisor is above 0 and the rate is a usable one.
double frameRate(const QString &text, double fallback)
{
    // "30000/1001" gives about 29.97, while "0/0" fails the divisor test and "25" has only one
    // part, so both yield the fallback.
    const QStringList parts = text.split(QLatin1Char('/'));
    if (parts.size() != 2)
        return fallback;
    bool numOk = false;
    bool denOk = false;
    const double num = parts[0].toDouble(&numOk);
    const double den = parts[1].toDouble(&denOk);
    // The negated comparison also rejects a NaN divisor, which a test for den <= 0.0 would let
    // through.
    if (!numOk || !denOk || !(den > 0.0))
        return fallback;
    const double fps = num / den;
    return std::isfinite(fps) && fps > 0.0 && fps <= kMaxProbeFps ? fps : fallback;
}

} // namespace

MediaProbe parseMediaProbeJson(const QByteArray &json)
{
    MediaProbe probe;
    if (json.size() > kMaxToolDocument)
        return probe;
    const QJsonDocument doc = QJsonDocument::fromJson(json);
    if (!doc.isObject())
        return probe;
    const QJsonObject root = doc.object();

    // ffprobe writes the duration as a string.
    bool durationOk = false;
    const double duration = root.value(QStringLiteral("format")).toObject().value(QStringLiteral("duration"))
                                .toString()
                                .toDouble(&durationOk);
    if (durationOk && std::isfinite(duration) && duration >= 0.0 && duration <= kMaxProbeDurationSec)
        probe.durationSec = duration;

    const QJsonArray streams = root.value(QStringLiteral("streams")).toArray();
    for (const QJsonValue &value : streams) {
        const QJsonObject stream = value.toObject();
        const QString type = stream.value(QStringLiteral("codec_type")).toString();
        // A stream whose size is refused leaves width at 0, so the next video stream is tried.
        // Width and height are set together, so testing width is enough.
        if (type == QLatin1String("video") && probe.width == 0) {
            // Later video streams (cover pictures and the like) are ignored
            // once a size is known.
            const int width = stream.value(QStringLiteral("width")).toInt();
            const int height = stream.value(QStringLiteral("height")).toInt();
            if (validSide(width) && validSide(height)) {
                probe.width = width;
                probe.height = height;
            }
            // The current rate is the fallback, so unusable text leaves the default 30 or an
            // earlier stream's rate.
            probe.fps = frameRate(stream.value(QStringLiteral("r_frame_rate")).toString(), probe.fps);
        } else if (type == QLatin1String("audio")) {
            probe.hasAudio = true;
        }
    }
    probe.ok = probe.width >= 1 && probe.height >= 1 && probe.durationSec > 0.0;
    return probe;
}

bool filterListHasDrawtext(const QByteArray &listing)
{
    // A line of the list: flags, blanks, the name, blanks.
    static const QRegularExpression line(QStringLiteral("(^|\\n)\\s*\\S+\\s+drawtext\\s+"),
                                         QRegularExpression::MultilineOption);
    // The listing is cut before it is decoded and searched, so a drawtext line beyond the bound is
    // not found.
    return line.match(QString::fromUtf8(listing.left(kMaxToolDocument))).hasMatch();
}

} // namespace velmarinth::recording
