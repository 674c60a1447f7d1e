#include "recording/edit/ProjectFile.h"

#include "recording/edit/SessionFile.h"
#include "recording/edit/SmartComposite.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLocale>
#include <QLoggingCategory>

#include <cmath>

Q_LOGGING_CATEGORY(lcProjectFile, "velmarinth.recording.projectfile")

namespace velmarinth::recording {
namespace {

const QString kProjectFileName = QStringLiteral("project.json");

// Times beyond 2^53 ms (285,000 years) cannot be told apart in a JSON
// number; they are held there, so sums of times never overflow 64 bits.
constexpr double kMaxFileMs = 9007199254740992.0;

bool boolAt(const QJsonObject &o, QLatin1String key, bool fallback)
{
    const QJsonValue v = o.value(key);
    return v.isBool() ? v.toBool() : fallback;
}

double numberAt(const QJsonObject &o, QLatin1String key, double fallback)
{
    const QJsonValue v = o.value(key);
    return v.isDouble() ? v.toDouble() : fallback;
}

qint64 msAt(const QJsonObject &o, QLatin1String key, qint64 fallback)
{
    const QJsonValue v = o.value(key);
    if (!v.isDouble())
        return fallback;
    const double d = std::clamp(v.toDouble(), -kMaxFileMs, kMaxFileMs);
    return qint64(std::trunc(d));
}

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

QString stringAt(const QJsonObject &o, QLatin1String key, const QString &fallback = QString())
{
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : fallback;
}

QJsonValue stringOrNull(const QString &s)
{
    return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s);
}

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

QJsonObject audioTrackToJson(const AudioTrackMix &track, bool withDenoise)
{
    QJsonObject o{{QLatin1String("muted"), track.muted}, {QLatin1String("gain"), track.gain}};
    if (withDenoise)
        o.insert(QLatin1String("denoise"), track.denoise);
    return o;
}

// project.json text made straight from a project, byte for byte what
// QJsonDocument(projectToJson(p)).toJson(Indented) gives: keys in the
// document's sorted order, its number and string forms and its
// indentation. Saving a large project this way skips building and walking a
// document of a few hundred thousand small containers.
class ProjectTextWriter {
public:
    QByteArray text;

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }

    // Keys are given in the document's order (byte order; all are ASCII).
    void key(const char *name)
    {
        separate();
        text += '"';
        text += name;
        text += "\": ";
        afterKey_ = true;
    }

    void boolean(bool b)
    {
        valuePrefix();
        text += b ? "true" : "false";
    }
    void integer(qint64 n)
    {
        valuePrefix();
        text += QByteArray::number(n);
    }
    void real(double d)
    {
        valuePrefix();
        if (std::isfinite(d))
            text += QByteArray::number(d, 'g', QLocale::FloatingPointShortest);
        else
            text += "null";
    }
    void null()
    {
        valuePrefix();
        text += "null";
    }
    void string(const QString &s)
    {
        valuePrefix();
        text += '"';
        appendEscaped(s);
        text += '"';
    }
    void stringOrNull(const QString &s)
    {
        if (s.isEmpty())
            null();
        else
            string(s);
    }

    void finish() { text += '\n'; }

private:
    void separate()
    {
        int &count = counts_.back();
        if (count > 0)
            text += ",\n";
        text.append(qsizetype(counts_.size()) * 4, ' ');
        ++count;
    }
    void valuePrefix()
    {
        if (afterKey_)
            afterKey_ = false;
        else if (!counts_.isEmpty())
            separate();
    }
    void open(char bracket)
    {
        valuePrefix();
        text += bracket;
        text += '\n';
        counts_.append(0);
    }
    void close(char bracket)
    {
        if (counts_.back() > 0)
            text += '\n';
        counts_.removeLast();
        text.append(qsizetype(counts_.size()) * 4, ' ');
        text += bracket;
    }

    static char hex(uint v) { return char(v < 10 ? '0' + v : 'a' + v - 10); }

    // The document writer's escaping: quote, backslash and control characters
    // escaped, everything else as UTF-8, a lone surrogate as \uXXXX.
    void appendEscaped(const QString &s)
    {
        const char16_t *p = reinterpret_cast<const char16_t *>(s.constData());
        const char16_t *const end = p + s.size();
        while (p < end) {
            const char16_t u = *p++;
            if (u < 0x80) {
                if (u >= 0x20 && u != '"' && u != '\\') {
                    text += char(u);
                    continue;
                }
                text += '\\';
                switch (u) {
                case '"': text += '"'; break;
                case '\\': text += '\\'; break;
                case 0x8: text += 'b'; break;
                case 0xC: text += 'f'; break;
                case 0xA: text += 'n'; break;
                case 0xD: text += 'r'; break;
                case 0x9: text += 't'; break;
                default:
                    text += "u00";
                    text += hex(u >> 4);
                    text += hex(u & 0xF);
                }
            } else if (u < 0x800) {
                text += char(0xC0 | (u >> 6));
                text += char(0x80 | (u & 0x3F));
            } else if (u < 0xD800 || u > 0xDFFF) {
                text += char(0xE0 | (u >> 12));
                text += char(0x80 | ((u >> 6) & 0x3F));
                text += char(0x80 | (u & 0x3F));
            } else if (u < 0xDC00 && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
                const char32_t cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(*p++) - 0xDC00);
                text += char(0xF0 | (cp >> 18));
                text += char(0x80 | ((cp >> 12) & 0x3F));
                text += char(0x80 | ((cp >> 6) & 0x3F));
                text += char(0x80 | (cp & 0x3F));
            } else {
                text += "\\u";
                text += hex((u >> 12) & 0xF);
                text += hex((u >> 8) & 0xF);
                text += hex((u >> 4) & 0xF);
                text += hex(u & 0xF);
            }
        }
    }

    QList<int> counts_; // members written so far, per open container
    bool afterKey_ = false;
};

void writePoints(ProjectTextWriter &w, const QList<QPointF> &points)
{
    w.beginArray();
    for (const QPointF &p : points) {
        w.beginArray();
        w.real(p.x());
        w.real(p.y());
        w.endArray();
    }
    w.endArray();
}

// As marksToJson writes a mark.
void writeMark(ProjectTextWriter &w, const AnnotationMark &m)
{
    w.beginObject();
    if (!m.barbs.isEmpty()) {
        w.key("barbs");
        writePoints(w, m.barbs);
    }
    w.key("color");
    w.string(m.color.name());
    w.key("kind");
    switch (m.kind) {
    case AnnotationMark::Arrow: w.string(QStringLiteral("arrow")); break;
    case AnnotationMark::Text: w.string(QStringLiteral("text")); break;
    case AnnotationMark::Pin: w.string(QStringLiteral("pin")); break;
    default: w.string(QStringLiteral("stroke")); break;
    }
    if (m.number > 0) {
        w.key("number");
        w.integer(m.number);
    }
    w.key("points");
    writePoints(w, m.points);
    if (!m.text.isEmpty()) {
        w.key("text");
        w.string(m.text);
    }
    w.key("width");
    w.real(m.width);
    w.endObject();
}

void writeSpans(ProjectTextWriter &w, const QList<CameraSpan> &spans)
{
    w.beginArray();
    for (const CameraSpan &s : spans) {
        w.beginObject();
        w.key("easeMs");
        w.integer(s.easeMs);
        w.key("end");
        w.integer(s.end);
        w.key("layout");
        w.string(s.layout);
        w.key("mode");
        w.string(s.mode);
        w.key("start");
        w.integer(s.start);
        w.endObject();
    }
    w.endArray();
}

void writeCamera(ProjectTextWriter &w, const CameraLayer &cam)
{
    const QList<CameraSegmentFile> files = normalizedCameraSegments(cam);
    const bool placed = cam.cx >= 0.0 && cam.cy >= 0.0;
    const bool withOffset = !files.isEmpty() && files.first().offsetMs > 0;
    const bool withSegments = !files.isEmpty() && (files.size() > 1 || files.first().endMs > 0);
    w.beginObject();
    w.key("border");
    w.boolean(cam.border);
    if (placed) {
        w.key("cx");
        w.real(cam.cx);
        w.key("cy");
        w.real(cam.cy);
    }
    w.key("enabled");
    w.boolean(cam.enabled);
    w.key("layout");
    w.string(cameraLayoutToString(cam.layout));
    w.key("mirror");
    w.boolean(cam.mirror);
    if (withOffset) {
        w.key("offset_ms");
        w.integer(files.first().offsetMs);
    }
    w.key("round");
    w.real(cam.round);
    w.key("scaleWhenZoom");
    w.boolean(cam.scaleWhenZoom);
    if (withSegments) {
        w.key("segments");
        w.beginArray();
        for (const CameraSegmentFile &f : files) {
            w.beginObject();
            w.key("end_ms");
            w.integer(f.endMs);
            w.key("offset_ms");
            w.integer(f.offsetMs);
            w.key("track");
            w.string(f.path);
            w.endObject();
        }
        w.endArray();
    }
    w.key("size");
    w.real(cam.size);
    w.key("spans");
    writeSpans(w, cam.spans);
    w.key("track");
    if (files.isEmpty())
        w.stringOrNull(cam.track);
    else
        w.string(files.first().path);
    w.endObject();
}

void writeIphone(ProjectTextWriter &w, const IphoneLayer &l)
{
    w.beginObject();
    w.key("cx");
    w.real(l.cx);
    w.key("cy");
    w.real(l.cy);
    w.key("enabled");
    w.boolean(l.enabled);
    w.key("frame");
    w.boolean(l.frame);
    w.key("layout");
    w.string(l.layout);
    w.key("offset_ms");
    w.integer(l.offsetMs);
    w.key("size");
    w.real(l.size);
    w.key("spans");
    writeSpans(w, l.spans);
    w.key("track");
    w.beginArray();
    for (const TrackSample &s : l.track) {
        w.beginObject();
        w.key("h");
        w.real(s.h);
        w.key("t_ms");
        w.integer(s.tMs);
        w.key("w");
        w.real(s.w);
        w.key("x");
        w.real(s.x);
        w.key("y");
        w.real(s.y);
        w.endObject();
    }
    w.endArray();
    w.endObject();
}

QByteArray projectJsonText(const SmartProject &p)
{
    ProjectTextWriter w;
    w.text.reserve(4096 + p.zoom.segments.size() * 320 + p.annotations.size() * 2048 + p.blurs.size() * 320
                   + p.captions.size() * 320 + p.iphone.track.size() * 200);
    w.beginObject();

    w.key("annotationEntrance");
    w.string(p.annotationEntrance);
    w.key("annotations");
    w.beginArray();
    for (const AnnotationSpan &a : p.annotations) {
        w.beginObject();
        w.key("endMs");
        w.integer(a.endMs);
        w.key("marks");
        w.beginArray();
        for (const AnnotationMark &m : a.marks)
            writeMark(w, m);
        w.endArray();
        w.key("startMs");
        w.integer(a.startMs);
        w.endObject();
    }
    w.endArray();

    w.key("audio");
    w.beginObject();
    w.key("mic");
    w.beginObject();
    w.key("denoise");
    w.boolean(p.audio.mic.denoise);
    w.key("gain");
    w.real(p.audio.mic.gain);
    w.key("muted");
    w.boolean(p.audio.mic.muted);
    w.endObject();
    w.key("system");
    w.beginObject();
    w.key("gain");
    w.real(p.audio.system.gain);
    w.key("muted");
    w.boolean(p.audio.system.muted);
    w.endObject();
    w.endObject();

    const BackgroundSettings &bg = p.background;
    w.key("background");
    w.beginObject();
    w.key("color");
    w.string(bg.color);
    w.key("color2");
    w.string(bg.color2);
    w.key("enabled");
    w.boolean(bg.enabled);
    w.key("image");
    w.stringOrNull(bg.image);
    w.key("padding");
    w.real(bg.padding);
    w.key("round");
    w.real(bg.round);
    w.key("shadowOpacity");
    w.real(bg.shadowOpacity);
    w.key("style");
    w.string(bg.style);
    w.endObject();

    w.key("blurs");
    w.beginArray();
    for (const BlurItem &b : p.blurs) {
        w.beginObject();
        w.key("endMs");
        w.integer(b.endMs);
        w.key("h");
        w.real(b.h);
        w.key("shape");
        w.string(b.shape);
        w.key("startMs");
        w.integer(b.startMs);
        w.key("strength");
        w.real(b.strength);
        w.key("w");
        w.real(b.w);
        w.key("x");
        w.real(b.x);
        w.key("y");
        w.real(b.y);
        w.endObject();
    }
    w.endArray();

    w.key("camera");
    writeCamera(w, p.camera);

    w.key("captions");
    w.beginArray();
    for (const CaptionItem &c : p.captions) {
        w.beginObject();
        if (!c.color.isEmpty()) {
            w.key("color");
            w.string(c.color);
        }
        if (c.cx >= 0.0) {
            w.key("cx");
            w.real(c.cx);
        }
        if (c.cy >= 0.0) {
            w.key("cy");
            w.real(c.cy);
        }
        if (!c.font.isEmpty()) {
            w.key("font");
            w.string(c.font);
        }
        w.key("position");
        w.string(c.position);
        if (c.scale != 1.0) {
            w.key("scale");
            w.real(c.scale);
        }
        w.key("tEnd");
        w.real(c.tEnd);
        w.key("tStart");
        w.real(c.tStart);
        w.key("text");
        w.string(c.text);
        if (c.weight != 0) {
            w.key("weight");
            w.integer(c.weight);
        }
        w.endObject();
    }
    w.endArray();
    w.key("captionsEnabled");
    w.boolean(p.captionsEnabled);
    w.key("createdBy");
    w.string(p.createdBy);

    const CursorSettings &cs = p.cursor;
    w.key("cursor");
    w.beginObject();
    w.key("clickFx");
    w.string(cs.clickFx);
    w.key("color");
    w.string(cs.color);
    w.key("enabled");
    w.boolean(cs.enabled);
    w.key("hideWhenIdle");
    w.boolean(cs.hideWhenIdle);
    w.key("size");
    w.real(cs.size);
    w.key("smoothing");
    w.beginObject();
    w.key("damping");
    w.real(cs.damping);
    w.key("stiffness");
    w.real(cs.stiffness);
    w.endObject();
    w.key("styleId");
    w.string(cs.styleId);
    w.endObject();

    w.key("duration");
    w.real(p.duration);
    w.key("format");
    w.string(QStringLiteral("project"));
    w.key("geometry");
    w.beginObject();
    w.key("pxPerPt");
    w.real(p.geometry.pxPerPt);
    w.key("videoH");
    w.integer(p.geometry.videoH);
    w.key("videoW");
    w.integer(p.geometry.videoW);
    w.endObject();

    const bool iphone = !p.iphone.path.isEmpty();
    if (iphone) {
        w.key("iphone");
        writeIphone(w, p.iphone);
    }
    w.key("smartCapture");
    w.boolean(p.smartCapture);

    w.key("sources");
    w.beginObject();
    w.key("audioMic");
    w.stringOrNull(p.sources.audioMic);
    w.key("audioSystem");
    w.stringOrNull(p.sources.audioSystem);
    w.key("camera");
    w.stringOrNull(p.sources.camera);
    w.key("cursorsMap");
    w.null();
    w.key("events");
    w.string(p.sources.events);
    if (iphone) {
        w.key("iphone");
        w.string(p.iphone.path);
    }
    w.key("keys");
    w.null();
    w.key("screen");
    w.string(p.sources.screen);
    w.endObject();

    w.key("version");
    w.integer(p.version);

    w.key("zoom");
    w.beginObject();
    w.key("auto");
    w.boolean(p.zoom.autoZoom);
    w.key("level");
    w.real(p.zoom.level);
    w.key("segments");
    w.beginArray();
    for (const ZoomSegment &z : p.zoom.segments) {
        w.beginObject();
        w.key("cx");
        w.real(z.cx);
        w.key("cy");
        w.real(z.cy);
        w.key("easeInMs");
        w.integer(z.easeInMs);
        w.key("easeOutMs");
        w.integer(z.easeOutMs);
        w.key("endMs");
        w.integer(z.endMs);
        w.key("level");
        w.real(z.level);
        w.key("source");
        w.string(z.edit ? QStringLiteral("edit") : QStringLiteral("auto"));
        w.key("startMs");
        w.integer(z.startMs);
        w.endObject();
    }
    w.endArray();
    w.key("style");
    w.string(p.zoom.style);
    w.endObject();

    w.endObject();
    w.finish();
    return std::move(w.text);
}

} // namespace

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

CaptionItem captionItemFromJson(const QJsonObject &o)
{
    CaptionItem c;
    c.tStart = numberAt(o, QLatin1String("tStart"), 0.0);
    c.tEnd = numberAt(o, QLatin1String("tEnd"), 0.0);
    c.text = stringAt(o, QLatin1String("text"));
    c.position = stringAt(o, QLatin1String("position"), QStringLiteral("bottom"));
    c.cx = numberAt(o, QLatin1String("cx"), -1.0);
    c.cy = numberAt(o, QLatin1String("cy"), -1.0);
    c.scale = numberAt(o, QLatin1String("scale"), 1.0);
    c.font = stringAt(o, QLatin1String("font"));
    c.color = stringAt(o, QLatin1String("color"));
    c.weight = intAt(o, QLatin1String("weight"), 0);
    return c;
}

QJsonObject captionItemToJson(const CaptionItem &c)
{
    QJsonObject o{
        {QLatin1String("tStart"), c.tStart},
        {QLatin1String("tEnd"), c.tEnd},
        {QLatin1String("text"), c.text},
        {QLatin1String("position"), c.position},
    };
    if (c.cx >= 0.0)
        o.insert(QLatin1String("cx"), c.cx);
    if (c.cy >= 0.0)
        o.insert(QLatin1String("cy"), c.cy);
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

IphoneLayer iphoneLayerFromJson(const QJsonObject &o, const QString &path)
{
    IphoneLayer l;
    l.path = path;
    l.enabled = boolAt(o, QLatin1String("enabled"), false);
    l.offsetMs = msAt(o, QLatin1String("offset_ms"), 0);
    l.frame = boolAt(o, QLatin1String("frame"), false);
    l.size = numberAt(o, QLatin1String("size"), -1.0);
    l.layout = stringAt(o, QLatin1String("layout"));
    l.cx = numberAt(o, QLatin1String("cx"), -1.0);
    l.cy = numberAt(o, QLatin1String("cy"), -1.0);
    const QJsonArray track = o.value(QLatin1String("track")).toArray();
    l.track.reserve(track.size());
    for (const QJsonValue &element : track) {
        const QJsonObject s = element.toObject();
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

void writeCameraSegments(QJsonObject &camera, const QList<CameraSegmentFile> &segments)
{
    camera.remove(QLatin1String("segments"));
    camera.remove(QLatin1String("offset_ms"));
    if (segments.isEmpty()) {
        camera.insert(QLatin1String("track"), QJsonValue(QJsonValue::Null));
        return;
    }
    const CameraSegmentFile &first = segments.first();
    camera.insert(QLatin1String("track"), first.path);
    if (first.offsetMs > 0)
        camera.insert(QLatin1String("offset_ms"), first.offsetMs);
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
    p.sources.events = stringAt(sources, QLatin1String("events"), QStringLiteral("clicks.json"));

    const QJsonObject background = root.value(QLatin1String("background")).toObject();
    BackgroundSettings &bg = p.background;
    bg.enabled = boolAt(background, QLatin1String("enabled"), false);
    bg.padding = numberAt(background, QLatin1String("padding"), 0.05);
    bg.round = numberAt(background, QLatin1String("round"), 0.04);
    bg.shadowOpacity = numberAt(background, QLatin1String("shadowOpacity"), 0.8);
    bg.image = stringAt(background, QLatin1String("image"));
    bg.color = stringAt(background, QLatin1String("color"), QStringLiteral("#0B0B0F"));
    bg.color2 = stringAt(background, QLatin1String("color2"), QStringLiteral("#1C2230"));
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
    cam.layout = cameraLayoutFromString(stringAt(camera, QLatin1String("layout"), QStringLiteral("br")));
    cam.size = numberAt(camera, QLatin1String("size"), 0.15);
    cam.round = numberAt(camera, QLatin1String("round"), 0.5);
    cam.scaleWhenZoom = boolAt(camera, QLatin1String("scaleWhenZoom"), false);
    cam.mirror = boolAt(camera, QLatin1String("mirror"), false);
    cam.border = boolAt(camera, QLatin1String("border"), true);
    cam.offsetMs = msAt(camera, QLatin1String("offset_ms"), 0);
    cam.segments = readCameraSegments(camera);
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
    const QJsonObject mic = audio.value(QLatin1String("mic")).toObject();
    p.audio.mic.muted = boolAt(mic, QLatin1String("muted"), false);
    p.audio.mic.gain = numberAt(mic, QLatin1String("gain"), 1.0);
    p.audio.mic.denoise = boolAt(mic, QLatin1String("denoise"), true);

    const QString iphonePath = stringAt(sources, QLatin1String("iphone"));
    const QJsonValue iphone = root.value(QLatin1String("iphone"));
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
        if (span.endMs <= span.startMs)
            continue;
        span.marks = marksFromJson(o.value(QLatin1String("marks")).toArray());
        p.annotations.append(std::move(span));
    }

    p.annotationEntrance = stringAt(root, QLatin1String("annotationEntrance")) == QLatin1String("animate")
        ? QStringLiteral("animate")
        : QStringLiteral("appear");
    return p;
}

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
    const QList<CameraSegmentFile> files = normalizedCameraSegments(cam);
    if (files.isEmpty())
        camera.insert(QLatin1String("track"), stringOrNull(cam.track));
    else
        writeCameraSegments(camera, files);
    if (cam.cx >= 0.0 && cam.cy >= 0.0) {
        camera.insert(QLatin1String("cx"), cam.cx);
        camera.insert(QLatin1String("cy"), cam.cy);
    }

    const QJsonObject audio{
        {QLatin1String("system"), audioTrackToJson(p.audio.system, false)},
        {QLatin1String("mic"), audioTrackToJson(p.audio.mic, true)},
    };

    if (!p.iphone.path.isEmpty())
        sources.insert(QLatin1String("iphone"), p.iphone.path);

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
    if (!p.iphone.path.isEmpty())
        root.insert(QLatin1String("iphone"), iphoneLayerToJson(p.iphone));
    return root;
}

bool loadProject(const QString &sessionDir, SmartProject &project, QString *errorText)
{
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
        if (file.object.isEmpty())
            why = QStringLiteral("%1 holds an empty object").arg(path);
        break;
    case JsonObjectFile::State::Missing:
        why = QStringLiteral("%1 does not exist").arg(path);
        break;
    case JsonObjectFile::State::Unreadable:
    case JsonObjectFile::State::Malformed:
        why = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorText);
        qCWarning(lcProjectFile).noquote() << why;
        break;
    }
    if (!why.isEmpty()) {
        if (errorText)
            *errorText = why;
        return false;
    }
    project = projectFromJson(file.object);
    return true;
}

namespace {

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

bool writeProjectJson(const QString &sessionDir, const QJsonObject &root, QString *errorText)
{
    return writeProjectText(sessionDir, QJsonDocument(root).toJson(QJsonDocument::Indented), errorText);
}

bool saveProject(const QString &sessionDir, const SmartProject &project, QString *errorText)
{
    // The same bytes as writeProjectJson(sessionDir, projectToJson(project)).
    return writeProjectText(sessionDir, projectJsonText(project), errorText);
}

} // namespace velmarinth::recording
