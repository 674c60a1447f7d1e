/*
 * Converts between a session's project.json and SmartProject, and loads and saves that file.
 * Reading is tolerant: the small typed readers replace a missing or wrongly typed value with a
 * default, so projectFromJson cannot fail, and loadProject refuses a file only when it cannot be
 * found or parsed or holds an empty object. Writing leaves out some optional keys, which works
 * because the reader's default for them is the value that was left out. The defaults in the
 * readers and the conditions in the writers therefore have to be changed together.
 */
#include "recording/edit/ProjectFile.h"

#include "recording/edit/ProjectJson_p.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"
#include "recording/edit/SmartComposite.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLoggingCategory>

#include <cmath>

Q_LOGGING_CATEGORY(lcProjectFile, "velmarinth.recording.projectfile")

namespace velmarinth::recording {
namespace {

const QString kProjectFileName = SessionLayout::projectJson();

// Times beyond 2^53 ms (285,000 years) cannot be told apart in a JSON
// number; they are held there, so sums of times never overflow 64 bits.
constexpr double kMaxFileMs = 9007199254740992.0;

// A missing key gives an undefined value, which fails the type test like a wrong type does. There
// is no conversion: the number 1 or the string "true" also gives the fallback.
bool boolAt(const QJsonObject &o, QLatin1String key, bool fallback)
{
    const QJsonValue v = o.value(key);
    return v.isBool() ? v.toBool() : fallback;
}

// Checks the type but not the range, so code that uses such a field must cope with negative or
// very large numbers.
double numberAt(const QJsonObject &o, QLatin1String key, double fallback)
{
    const QJsonValue v = o.value(key);
    return v.isDouble() ? v.toDouble() : fallback;
}

// Reads a time in whole milliseconds. A fraction is cut toward zero, 12.9 to 12 and -12.9 to -12,
// where intAt would return its fallback.
qint64 msAt(const QJsonObject &o, QLatin1String key, qint64 fallback)
{
    const QJsonValue v = o.value(key);
    if (!v.isDouble())
        return fallback;
    // Clamped before the cast, because converting a double outside the 64-bit range is undefined.
    // A stored 1e300 becomes 2^53.
    const double d = std::clamp(v.toDouble(), -kMaxFileMs, kMaxFileMs);
    return qint64(std::trunc(d));
}

// Takes whole numbers within 32 bits. A value such as 400.5 or 3000000000 is not rounded or
// clamped; the fallback is used.
int intAt(const QJsonObject &o, QLatin1String key, int fallback)
{
    const QJsonValue v = o.value(key);
    if (!v.isDouble())
        return fallback;
    const double d = v.toDouble();
    if (!(d >= -2147483648.0 && d <= 2147483647.0) || std::trunc(d) != d)
        return fallback;
    return int(d);
}

// A JSON null is not a string, so a field stored as null reads as the fallback, which is an empty
// string unless the caller gives another.
QString stringAt(const QJsonObject &o, QLatin1String key, const QString &fallback = QString())
{
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : fallback;
}

// A value that is not an array counts as an empty one. An element that is not an object still adds
// a span, made of the defaults in cameraSpanFromJson.
QList<CameraSpan> spansFromJson(const QJsonValue &value)
{
    QList<CameraSpan> out;
    const QJsonArray array = value.toArray();
    out.reserve(array.size());
    for (const QJsonValue &element : array)
        out.append(cameraSpanFromJson(element.toObject()));
    return out;
}

QJsonArray spansToJson(const QList<CameraSpan> &spans)
{
    QJsonArray out;
    for (const CameraSpan &span : spans)
        out.append(cameraSpanToJson(span));
    return out;
}

QJsonObject audioTrackToJson(const AudioTrackMix &track)
{
    return QJsonObject{{QLatin1String("muted"), track.muted},
                       {QLatin1String("gain"), track.gain},
                       {QLatin1String("denoise"), track.denoise}};
}

} // namespace

// Segments are taken as they stand: neither the order of start and end nor the range of centre and
// level is checked. A missing centre is the middle, 0.5 and 0.5.
ZoomSegment zoomSegmentFromJson(const QJsonObject &o)
{
    ZoomSegment s;
    s.startMs = msAt(o, QLatin1String("startMs"), 0);
    s.endMs = msAt(o, QLatin1String("endMs"), 0);
    s.cx = numberAt(o, QLatin1String("cx"), 0.5);
    s.cy = numberAt(o, QLatin1String("cy"), 0.5);
    s.level = numberAt(o, QLatin1String("level"), 2.0);
    s.easeInMs = msAt(o, QLatin1String("easeInMs"), 550);
    s.easeOutMs = msAt(o, QLatin1String("easeOutMs"), 550);
    // The flag is stored as a word. Any source other than "edit", or none, counts as automatic,
    // and such a segment drops out of an export when automatic zoom is off.
    s.edit = stringAt(o, QLatin1String("source")) == QLatin1String("edit");
    return s;
}

QJsonObject zoomSegmentToJson(const ZoomSegment &s)
{
    return QJsonObject{
        {QLatin1String("startMs"), s.startMs},
        {QLatin1String("endMs"), s.endMs},
        {QLatin1String("cx"), s.cx},
        {QLatin1String("cy"), s.cy},
        {QLatin1String("level"), s.level},
        {QLatin1String("easeInMs"), s.easeInMs},
        {QLatin1String("easeOutMs"), s.easeOutMs},
        {QLatin1String("source"), s.edit ? QStringLiteral("edit") : QStringLiteral("auto")},
    };
}

// Without a stored size the item is 0.2 by 0.2 at the origin. An unknown shape name is kept as
// read, so it survives a load and save.
BlurItem blurItemFromJson(const QJsonObject &o)
{
    BlurItem b;
    b.startMs = msAt(o, QLatin1String("startMs"), 0);
    b.endMs = msAt(o, QLatin1String("endMs"), 0);
    b.x = numberAt(o, QLatin1String("x"), 0.0);
    b.y = numberAt(o, QLatin1String("y"), 0.0);
    b.w = numberAt(o, QLatin1String("w"), 0.2);
    b.h = numberAt(o, QLatin1String("h"), 0.2);
    b.strength = numberAt(o, QLatin1String("strength"), 0.6);
    b.shape = stringAt(o, QLatin1String("shape"), QStringLiteral("rect"));
    return b;
}

QJsonObject blurItemToJson(const BlurItem &b)
{
    return QJsonObject{
        {QLatin1String("startMs"), b.startMs},
        {QLatin1String("endMs"), b.endMs},
        {QLatin1String("x"), b.x},
        {QLatin1String("y"), b.y},
        {QLatin1String("w"), b.w},
        {QLatin1String("h"), b.h},
        {QLatin1String("strength"), b.strength},
        {QLatin1String("shape"), b.shape},
    };
}

// Unlike zoom segments and blurs, captions keep their times as floating-point numbers, so
// fractions survive.
CaptionItem captionItemFromJson(const QJsonObject &o)
{
    CaptionItem c;
    c.tStart = numberAt(o, QLatin1String("tStart"), 0.0);
    c.tEnd = numberAt(o, QLatin1String("tEnd"), 0.0);
    c.text = stringAt(o, QLatin1String("text"));
    c.position = stringAt(o, QLatin1String("position"), QStringLiteral("bottom"));
    // -1 stands for "no position given". The writer omits negative coordinates, so the value comes
    // back as -1 on the next load.
    c.cx = numberAt(o, QLatin1String("cx"), -1.0);
    c.cy = numberAt(o, QLatin1String("cy"), -1.0);
    c.scale = numberAt(o, QLatin1String("scale"), 1.0);
    c.font = stringAt(o, QLatin1String("font"));
    c.color = stringAt(o, QLatin1String("color"));
    c.weight = intAt(o, QLatin1String("weight"), 0);
    return c;
}

// Start, end, text and position are written in every case; the other keys appear only when they
// differ from what captionItemFromJson assumes. A plain caption thus stays at four keys.
QJsonObject captionItemToJson(const CaptionItem &c)
{
    QJsonObject o{
        {QLatin1String("tStart"), c.tStart},
        {QLatin1String("tEnd"), c.tEnd},
        {QLatin1String("text"), c.text},
        {QLatin1String("position"), c.position},
    };
    // The two coordinates are tested separately here, while projectToJson writes the camera's
    // position only as a pair.
    if (c.cx >= 0.0)
        o.insert(QLatin1String("cx"), c.cx);
    if (c.cy >= 0.0)
        o.insert(QLatin1String("cy"), c.cy);
    // An exact comparison is enough, since 1.0 is the very value the reader assigns when the key
    // is missing.
    if (c.scale != 1.0)
        o.insert(QLatin1String("scale"), c.scale);
    if (!c.font.isEmpty())
        o.insert(QLatin1String("font"), c.font);
    if (!c.color.isEmpty())
        o.insert(QLatin1String("color"), c.color);
    if (c.weight != 0)
        o.insert(QLatin1String("weight"), c.weight);
    return o;
}

// The times are whole milliseconds although the keys are plain "start" and "end". A span without a
// mode is read as hidden.
CameraSpan cameraSpanFromJson(const QJsonObject &o)
{
    CameraSpan s;
    s.start = msAt(o, QLatin1String("start"), 0);
    s.end = msAt(o, QLatin1String("end"), 0);
    s.mode = stringAt(o, QLatin1String("mode"), QStringLiteral("hidden"));
    s.layout = stringAt(o, QLatin1String("layout"));
    s.easeMs = msAt(o, QLatin1String("easeMs"), 300);
    return s;
}

QJsonObject cameraSpanToJson(const CameraSpan &s)
{
    return QJsonObject{
        {QLatin1String("start"), s.start},
        {QLatin1String("end"), s.end},
        {QLatin1String("mode"), s.mode},
        {QLatin1String("layout"), s.layout},
        {QLatin1String("easeMs"), s.easeMs},
    };
}

// The path is passed in because it is stored under "sources" and not in this object;
// iphoneLayerToJson leaves it out for the same reason.
IphoneLayer iphoneLayerFromJson(const QJsonObject &o, const QString &path)
{
    IphoneLayer l;
    l.path = path;
    l.enabled = boolAt(o, QLatin1String("enabled"), false);
    l.offsetMs = msAt(o, QLatin1String("offset_ms"), 0);
    l.frame = boolAt(o, QLatin1String("frame"), false);
    // A size of -1, like a centre of -1, means that none was stored. Unlike the camera's position,
    // these values are written back even when negative.
    l.size = numberAt(o, QLatin1String("size"), -1.0);
    l.layout = stringAt(o, QLatin1String("layout"));
    l.cx = numberAt(o, QLatin1String("cx"), -1.0);
    l.cy = numberAt(o, QLatin1String("cy"), -1.0);
    const QJsonArray track = o.value(QLatin1String("track")).toArray();
    l.track.reserve(track.size());
    for (const QJsonValue &element : track) {
        const QJsonObject s = element.toObject();
        // Samples keep the order of the file; they are neither sorted nor checked for repeated
        // times.
        l.track.append(TrackSample{msAt(s, QLatin1String("t_ms"), 0), numberAt(s, QLatin1String("x"), 0.0),
                                   numberAt(s, QLatin1String("y"), 0.0), numberAt(s, QLatin1String("w"), 0.0),
                                   numberAt(s, QLatin1String("h"), 0.0)});
    }
    l.spans = spansFromJson(o.value(QLatin1String("spans")));
    return l;
}

QJsonObject iphoneLayerToJson(const IphoneLayer &l)
{
    QJsonArray track;
    for (const TrackSample &s : l.track) {
        track.append(QJsonObject{
            {QLatin1String("t_ms"), s.tMs},
            {QLatin1String("x"), s.x},
            {QLatin1String("y"), s.y},
            {QLatin1String("w"), s.w},
            {QLatin1String("h"), s.h},
        });
    }
    return QJsonObject{
        {QLatin1String("enabled"), l.enabled},
        {QLatin1String("offset_ms"), l.offsetMs},
        {QLatin1String("frame"), l.frame},
        {QLatin1String("size"), l.size},
        {QLatin1String("layout"), l.layout},
        {QLatin1String("cx"), l.cx},
        {QLatin1String("cy"), l.cy},
        {QLatin1String("track"), track},
        {QLatin1String("spans"), spansToJson(l.spans)},
    };
}

// Collects both forms a camera can be stored in, the single "track" with its "offset_ms" and the
// "segments" list, in a scratch layer. normalizedCameraSegments makes one list of them, the same
// function that projectToJson applies before writing.
QList<CameraSegmentFile> readCameraSegments(const QJsonObject &camera)
{
    CameraLayer scratch;
    scratch.track = stringAt(camera, QLatin1String("track"));
    scratch.offsetMs = msAt(camera, QLatin1String("offset_ms"), 0);
    const QJsonArray segments = camera.value(QLatin1String("segments")).toArray();
    scratch.segments.reserve(segments.size());
    for (const QJsonValue &element : segments) {
        const QJsonObject s = element.toObject();
        scratch.segments.append(CameraSegmentFile{stringAt(s, QLatin1String("track")),
                                                  msAt(s, QLatin1String("offset_ms"), 0),
                                                  msAt(s, QLatin1String("end_ms"), 0)});
    }
    return normalizedCameraSegments(scratch);
}

// Replaces the file references inside an existing camera object and leaves its other keys alone.
// One file with offset 0 and no end gives just "track"; with offset 120 it gives "track" and
// "offset_ms"; a second file adds "segments".
void writeCameraSegments(QJsonObject &camera, const QList<CameraSegmentFile> &segments)
{
    // Both keys are written only under conditions below, so values from an earlier write have to
    // go first or they would survive beside the new track.
    camera.remove(QLatin1String("segments"));
    camera.remove(QLatin1String("offset_ms"));
    if (segments.isEmpty()) {
        // With no file left, "track" is set to null, which reads back as an empty path.
        camera.insert(QLatin1String("track"), QJsonValue(QJsonValue::Null));
        return;
    }
    const CameraSegmentFile &first = segments.first();
    camera.insert(QLatin1String("track"), first.path);
    if (first.offsetMs > 0)
        camera.insert(QLatin1String("offset_ms"), first.offsetMs);
    // The single-track keys have no place for an end time, so even one file needs the list once
    // its end is set. The list repeats the first file, and "track" still names it for readers of
    // the single form.
    if (segments.size() > 1 || first.endMs > 0) {
        QJsonArray array;
        for (const CameraSegmentFile &s : segments) {
            array.append(QJsonObject{
                {QLatin1String("track"), s.path},
                {QLatin1String("offset_ms"), s.offsetMs},
                {QLatin1String("end_ms"), s.endMs},
            });
        }
        camera.insert(QLatin1String("segments"), array);
    }
}

// Builds the project section by section. A missing section is an empty object, so its fields get
// the same defaults as a section without keys. Values that depend on others are read after them,
// and keys without a field in SmartProject are dropped.
SmartProject projectFromJson(const QJsonObject &root)
{
    SmartProject p;
    p.version = intAt(root, QLatin1String("version"), 1);
    p.smartCapture = boolAt(root, QLatin1String("smartCapture"), false);
    p.createdBy = stringAt(root, QLatin1String("createdBy"));
    p.duration = numberAt(root, QLatin1String("duration"), 0.0);

    const QJsonObject geometry = root.value(QLatin1String("geometry")).toObject();
    p.geometry.videoW = intAt(geometry, QLatin1String("videoW"), 0);
    p.geometry.videoH = intAt(geometry, QLatin1String("videoH"), 0);
    p.geometry.pxPerPt = numberAt(geometry, QLatin1String("pxPerPt"), 1.0);

    const QJsonObject sources = root.value(QLatin1String("sources")).toObject();
    p.sources.screen = stringAt(sources, QLatin1String("screen"));
    p.sources.camera = stringAt(sources, QLatin1String("camera"));
    p.sources.audioMic = stringAt(sources, QLatin1String("audioMic"));
    p.sources.audioSystem = stringAt(sources, QLatin1String("audioSystem"));
    // The default covers a missing or null key. A stored empty string stays empty here, and
    // buildExportSpec puts the standard name in its place.
    p.sources.events = stringAt(sources, QLatin1String("events"), SessionLayout::clicksJson());

    const QJsonObject background = root.value(QLatin1String("background")).toObject();
    BackgroundSettings &bg = p.background;
    bg.enabled = boolAt(background, QLatin1String("enabled"), false);
    bg.padding = numberAt(background, QLatin1String("padding"), 0.05);
    bg.round = numberAt(background, QLatin1String("round"), 0.04);
    bg.shadowOpacity = numberAt(background, QLatin1String("shadowOpacity"), 0.8);
    bg.image = stringAt(background, QLatin1String("image"));
    bg.color = stringAt(background, QLatin1String("color"), QStringLiteral("#0B0B0F"));
    bg.color2 = stringAt(background, QLatin1String("color2"), QStringLiteral("#1C2230"));
    // The default depends on the image, so the image must be read first: a background with an
    // image and no style is "image", one without is "solid".
    bg.style = stringAt(background, QLatin1String("style"),
                        bg.image.isEmpty() ? QStringLiteral("solid") : QStringLiteral("image"));

    const QJsonObject zoom = root.value(QLatin1String("zoom")).toObject();
    p.zoom.autoZoom = boolAt(zoom, QLatin1String("auto"), true);
    p.zoom.style = stringAt(zoom, QLatin1String("style"), QStringLiteral("smooth"));
    p.zoom.level = numberAt(zoom, QLatin1String("level"), 2.0);
    const QJsonArray segments = zoom.value(QLatin1String("segments")).toArray();
    p.zoom.segments.reserve(segments.size());
    for (const QJsonValue &element : segments)
        p.zoom.segments.append(zoomSegmentFromJson(element.toObject()));

    const QJsonObject cursor = root.value(QLatin1String("cursor")).toObject();
    CursorSettings &cs = p.cursor;
    cs.enabled = boolAt(cursor, QLatin1String("enabled"), true);
    cs.size = numberAt(cursor, QLatin1String("size"), 1.4);
    const QJsonObject smoothing = cursor.value(QLatin1String("smoothing")).toObject();
    // The fallback is the value the settings object was constructed with, so the defaults for
    // stiffness and damping are kept in one place, its declaration.
    cs.stiffness = numberAt(smoothing, QLatin1String("stiffness"), cs.stiffness);
    cs.damping = numberAt(smoothing, QLatin1String("damping"), cs.damping);
    cs.hideWhenIdle = boolAt(cursor, QLatin1String("hideWhenIdle"), true);
    cs.clickFx = stringAt(cursor, QLatin1String("clickFx"), QStringLiteral("ring"));
    cs.styleId = stringAt(cursor, QLatin1String("styleId"), QStringLiteral("glow"));
    cs.color = stringAt(cursor, QLatin1String("color"), QStringLiteral("#FFFFFF"));

    const QJsonObject camera = root.value(QLatin1String("camera")).toObject();
    CameraLayer &cam = p.camera;
    cam.enabled = boolAt(camera, QLatin1String("enabled"), false);
    cam.track = stringAt(camera, QLatin1String("track"));
    // Converted to its enumeration on reading, whereas the camera spans and the iPhone layer keep
    // their layout as text.
    cam.layout = cameraLayoutFromString(stringAt(camera, QLatin1String("layout"), QStringLiteral("br")));
    cam.size = numberAt(camera, QLatin1String("size"), 0.15);
    cam.round = numberAt(camera, QLatin1String("round"), 0.5);
    cam.scaleWhenZoom = boolAt(camera, QLatin1String("scaleWhenZoom"), false);
    cam.mirror = boolAt(camera, QLatin1String("mirror"), false);
    cam.border = boolAt(camera, QLatin1String("border"), true);
    cam.offsetMs = msAt(camera, QLatin1String("offset_ms"), 0);
    cam.segments = readCameraSegments(camera);
    // The single track and offset have to agree with the first file of the list. If the stored
    // "track" differs from the first segment, the segment wins; with an empty list the values read
    // above stay.
    if (!cam.segments.isEmpty()) {
        cam.track = cam.segments.first().path;
        cam.offsetMs = cam.segments.first().offsetMs;
    }
    cam.cx = numberAt(camera, QLatin1String("cx"), -1.0);
    cam.cy = numberAt(camera, QLatin1String("cy"), -1.0);
    cam.spans = spansFromJson(camera.value(QLatin1String("spans")));

    const QJsonObject audio = root.value(QLatin1String("audio")).toObject();
    const QJsonObject system = audio.value(QLatin1String("system")).toObject();
    p.audio.system.muted = boolAt(system, QLatin1String("muted"), false);
    p.audio.system.gain = numberAt(system, QLatin1String("gain"), 1.0);
    // Exports honour the system track's noise reduction, so it is kept like the mic's.
    p.audio.system.denoise = boolAt(system, QLatin1String("denoise"), false);
    const QJsonObject mic = audio.value(QLatin1String("mic")).toObject();
    p.audio.mic.muted = boolAt(mic, QLatin1String("muted"), false);
    p.audio.mic.gain = numberAt(mic, QLatin1String("gain"), 1.0);
    // Noise reduction is on by default for the microphone and off for the system track, so the two
    // sections cannot share one set of defaults.
    p.audio.mic.denoise = boolAt(mic, QLatin1String("denoise"), true);

    const QString iphonePath = stringAt(sources, QLatin1String("iphone"));
    const QJsonValue iphone = root.value(QLatin1String("iphone"));
    // A path without a settings object still gives a layer: it keeps the defaults of its type and
    // gets the path.
    if (iphone.isObject())
        p.iphone = iphoneLayerFromJson(iphone.toObject(), iphonePath);
    else
        p.iphone.path = iphonePath;

    const QJsonArray blurs = root.value(QLatin1String("blurs")).toArray();
    p.blurs.reserve(blurs.size());
    for (const QJsonValue &element : blurs)
        p.blurs.append(blurItemFromJson(element.toObject()));
    const QJsonArray captions = root.value(QLatin1String("captions")).toArray();
    p.captions.reserve(captions.size());
    for (const QJsonValue &element : captions)
        p.captions.append(captionItemFromJson(element.toObject()));
    p.captionsEnabled = boolAt(root, QLatin1String("captionsEnabled"), true);

    const QJsonArray annotations = root.value(QLatin1String("annotations")).toArray();
    p.annotations.reserve(annotations.size());
    for (const QJsonValue &element : annotations) {
        const QJsonObject o = element.toObject();
        AnnotationSpan span;
        span.startMs = msAt(o, QLatin1String("startMs"), 0);
        span.endMs = msAt(o, QLatin1String("endMs"), 0);
        // Empty or reversed spans are dropped, for example 500 to 500, and are gone from the file
        // after the next save. Zooms, blurs and captions are not filtered like this.
        if (span.endMs <= span.startMs)
            continue;
        span.marks = marksFromJson(o.value(QLatin1String("marks")).toArray());
        p.annotations.append(std::move(span));
    }

    // Any word other than "animate" becomes "appear", so the field holds one of these two after a
    // load.
    p.annotationEntrance = stringAt(root, QLatin1String("annotationEntrance")) == QLatin1String("animate")
        ? QStringLiteral("animate")
        : QStringLiteral("appear");
    return p;
}

// Builds the object from the parts up, since a JSON object takes a copy of what is inserted.
// saveProject goes through projectJsonText, which has to give the same bytes, so a key added or
// changed here must be matched there and in projectFromJson.
QJsonObject projectToJson(const SmartProject &p)
{
    QJsonArray segments;
    for (const ZoomSegment &s : p.zoom.segments)
        segments.append(zoomSegmentToJson(s));
    QJsonArray blurs;
    for (const BlurItem &b : p.blurs)
        blurs.append(blurItemToJson(b));
    QJsonArray captions;
    for (const CaptionItem &c : p.captions)
        captions.append(captionItemToJson(c));
    QJsonArray annotations;
    for (const AnnotationSpan &a : p.annotations) {
        annotations.append(QJsonObject{
            {QLatin1String("startMs"), a.startMs},
            {QLatin1String("endMs"), a.endMs},
            {QLatin1String("marks"), marksToJson(a.marks)},
        });
    }

    // "keys" and "cursorsMap" are written as null whatever the project holds, and projectFromJson
    // does not read them.
    QJsonObject sources{
        {QLatin1String("screen"), p.sources.screen},
        {QLatin1String("camera"), stringOrNull(p.sources.camera)},
        {QLatin1String("audioMic"), stringOrNull(p.sources.audioMic)},
        {QLatin1String("audioSystem"), stringOrNull(p.sources.audioSystem)},
        {QLatin1String("events"), p.sources.events},
        {QLatin1String("keys"), QJsonValue(QJsonValue::Null)},
        {QLatin1String("cursorsMap"), QJsonValue(QJsonValue::Null)},
    };

    const BackgroundSettings &bg = p.background;
    const QJsonObject background{
        {QLatin1String("enabled"), bg.enabled},
        {QLatin1String("padding"), bg.padding},
        {QLatin1String("round"), bg.round},
        {QLatin1String("shadowOpacity"), bg.shadowOpacity},
        {QLatin1String("image"), stringOrNull(bg.image)},
        {QLatin1String("color"), bg.color},
        {QLatin1String("style"), bg.style},
        {QLatin1String("color2"), bg.color2},
    };
    const QJsonObject zoom{
        {QLatin1String("auto"), p.zoom.autoZoom},
        {QLatin1String("style"), p.zoom.style},
        {QLatin1String("level"), p.zoom.level},
        {QLatin1String("segments"), segments},
    };
    const CursorSettings &cs = p.cursor;
    const QJsonObject cursor{
        {QLatin1String("enabled"), cs.enabled},
        {QLatin1String("size"), cs.size},
        {QLatin1String("smoothing"),
         QJsonObject{{QLatin1String("stiffness"), cs.stiffness}, {QLatin1String("damping"), cs.damping}}},
        {QLatin1String("hideWhenIdle"), cs.hideWhenIdle},
        {QLatin1String("clickFx"), cs.clickFx},
        {QLatin1String("styleId"), cs.styleId},
        {QLatin1String("color"), cs.color},
    };

    const CameraLayer &cam = p.camera;
    // Not const, unlike the neighbouring sections, because the track, the segments and the
    // position are added below depending on their values.
    QJsonObject camera{
        {QLatin1String("enabled"), cam.enabled},
        {QLatin1String("layout"), cameraLayoutToString(cam.layout)},
        {QLatin1String("size"), cam.size},
        {QLatin1String("round"), cam.round},
        {QLatin1String("scaleWhenZoom"), cam.scaleWhenZoom},
        {QLatin1String("mirror"), cam.mirror},
        {QLatin1String("border"), cam.border},
        {QLatin1String("spans"), spansToJson(cam.spans)},
    };
    // Normalised again at this point because the layer may have been edited since it was loaded.
    // When no file results, the layer's own track is written without an offset.
    const QList<CameraSegmentFile> files = normalizedCameraSegments(cam);
    if (files.isEmpty())
        camera.insert(QLatin1String("track"), stringOrNull(cam.track));
    else
        writeCameraSegments(camera, files);
    // Written only when both coordinates are set. With one of them negative neither key appears,
    // and both read back as -1.
    if (cam.cx >= 0.0 && cam.cy >= 0.0) {
        camera.insert(QLatin1String("cx"), cam.cx);
        camera.insert(QLatin1String("cy"), cam.cy);
    }

    const QJsonObject audio{
        {QLatin1String("system"), audioTrackToJson(p.audio.system)},
        {QLatin1String("mic"), audioTrackToJson(p.audio.mic)},
    };

    // Must happen before root is built, as root takes its own copy of sources and would not see a
    // later insertion.
    if (!p.iphone.path.isEmpty())
        sources.insert(QLatin1String("iphone"), p.iphone.path);

    // "format" is a constant that projectFromJson does not check; it has no field in SmartProject.
    QJsonObject root{
        {QLatin1String("version"), p.version},
        {QLatin1String("format"), QStringLiteral("project")},
        {QLatin1String("createdBy"), p.createdBy},
        {QLatin1String("smartCapture"), p.smartCapture},
        {QLatin1String("geometry"),
         QJsonObject{{QLatin1String("videoW"), p.geometry.videoW},
                     {QLatin1String("videoH"), p.geometry.videoH},
                     {QLatin1String("pxPerPt"), p.geometry.pxPerPt}}},
        {QLatin1String("duration"), p.duration},
        {QLatin1String("sources"), sources},
        {QLatin1String("background"), background},
        {QLatin1String("zoom"), zoom},
        {QLatin1String("cursor"), cursor},
        {QLatin1String("camera"), camera},
        {QLatin1String("audio"), audio},
        {QLatin1String("annotations"), annotations},
        {QLatin1String("annotationEntrance"), p.annotationEntrance},
        {QLatin1String("blurs"), blurs},
        {QLatin1String("captions"), captions},
        {QLatin1String("captionsEnabled"), p.captionsEnabled},
    };
    // The layer's settings follow its path: with an empty path neither this object nor the entry
    // under "sources" is written, so the settings are not kept.
    if (!p.iphone.path.isEmpty())
        root.insert(QLatin1String("iphone"), iphoneLayerToJson(p.iphone));
    return root;
}

// Replaces project only on success; after a failure the caller's object is as it was. The reason
// goes to errorText, which may be null.
bool loadProject(const QString &sessionDir, SmartProject &project, QString *errorText)
{
    // The name is resolved against the session folder first, and an empty result ends the load
    // before a file is opened.
    const QString path = sessionFilePath(sessionDir, kProjectFileName);
    if (path.isEmpty()) {
        const QString why = QStringLiteral("project.json of %1 is missing or lies outside the session folder")
                                .arg(sessionDir);
        qCWarning(lcProjectFile).noquote() << why;
        if (errorText)
            *errorText = why;
        return false;
    }
    const JsonObjectFile file = readJsonObjectFile(path);
    QString why;
    switch (file.state) {
    case JsonObjectFile::State::Object:
        // An empty object is valid JSON, but projectFromJson would turn it into a project made
        // purely of defaults, so it is refused.
        if (file.object.isEmpty())
            why = QStringLiteral("%1 holds an empty object").arg(path);
        break;
    // Reported to the caller but not logged, unlike a file that exists and cannot be read or
    // parsed.
    case JsonObjectFile::State::Missing:
        why = QStringLiteral("%1 does not exist").arg(path);
        break;
    case JsonObjectFile::State::Unreadable:
    case JsonObjectFile::State::Malformed:
        why = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorText);
        qCWarning(lcProjectFile).noquote() << why;
        break;
    }
    // The text doubles as the failure flag, so each failing state above must set it, or the load
    // would go on with an object that was not read.
    if (!why.isEmpty()) {
        if (errorText)
            *errorText = why;
        return false;
    }
    project = projectFromJson(file.object);
    return true;
}

namespace {

// The shared end of both write functions: resolves the path, writes the text, and logs and reports
// a failure. As in loadProject, an empty reason means success.
bool writeProjectText(const QString &sessionDir, const QByteArray &text, QString *errorText)
{
    const QString path = sessionFilePath(sessionDir, kProjectFileName);
    QString why;
    if (path.isEmpty())
        why = QStringLiteral("cannot write project.json: %1 is missing or project.json lies outside it").arg(sessionDir);
    else if (!writeJsonTextFile(path, text, &why) && why.isEmpty())
        why = QStringLiteral("cannot write %1").arg(path);
    if (why.isEmpty())
        return true;
    qCWarning(lcProjectFile).noquote() << why;
    if (errorText)
        *errorText = why;
    return false;
}

} // namespace

// Writes the object as given, without passing it through SmartProject, so a caller that edits a
// loaded JSON object keeps the keys the project type has no field for.
bool writeProjectJson(const QString &sessionDir, const QJsonObject &root, QString *errorText)
{
    return writeProjectText(sessionDir, QJsonDocument(root).toJson(QJsonDocument::Indented), errorText);
}

// Writes only what SmartProject holds. A key that projectFromJson does not read is lost after
// loadProject and saveProject; use writeProjectJson where it must survive.
bool saveProject(const QString &sessionDir, const SmartProject &project, QString *errorText)
{
    // The same bytes as writeProjectJson(sessionDir, projectToJson(project)).
    return writeProjectText(sessionDir, projectJsonText(project), errorText);
}

} // namespace velmarinth::recording
