/*
 * Streams a SmartProject as indented JSON by walking its fields once and appending to a single
 * byte buffer. projectJsonText owns one ProjectTextWriter and passes it by reference to the helper
 * functions, each of which writes one complete value after its caller has written the key. From
 * the nesting depth, the member counts and a flag for a waiting key, the writer works out commas,
 * line breaks and indents. It checks neither key order nor bracket pairing, so both depend
 * entirely on the sequence of calls.
 */
#include "recording/edit/ProjectFile.h"

#include "recording/edit/SmartComposite.h"

#include <QLocale>

#include <cmath>

namespace velmarinth::recording {
namespace {

// Writes JSON text the way QJsonDocument::toJson(Indented) does: four spaces
// per level, "key": value, members and elements one per line, numbers in
// QByteArray::number's shortest form, its string escaping. The caller gives
// the keys of each object in the document's sorted (byte) order, so the text
// is byte for byte that of the document with the same content. Saving a
// large project this way skips building and walking a document of a few
// hundred thousand small containers.
class ProjectTextWriter {
public:
    // Public so that projectJsonText can reserve space before writing and move the result out at
    // the end.
    QByteArray text;

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }

    // Keys are given in the document's order (byte order; all are ASCII).
    void key(const char *name)
    {
        // The name is copied without escaping, so it must hold no quote, backslash or control
        // character. An object must be open, because separate() reads the last entry of m_counts.
        separate();
        text += '"';
        text += name;
        text += "\": ";
        m_afterKey = true;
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
        // JSON has no form for NaN or infinity, so they become null. A reader that expects a
        // number then takes that key's fallback.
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
    // For optional values: an empty string is stored as null, where string() would store "".
    void stringOrNull(const QString &s)
    {
        if (s.isEmpty())
            null();
        else
            string(s);
    }

    // Call once, after the root object is closed; the document's indented text also ends in a
    // newline.
    void finish() { text += '\n'; }

private:
    // The comma goes before a member instead of after it, so optional keys can be left out without
    // looking ahead for a last one. For the second key of the root object the count is 1: a comma
    // and line break, then four spaces, and the count becomes 2. The first member needs no line
    // break because open() has already written one.
    void separate()
    {
        int &count = m_counts.back();
        if (count > 0)
            text += ",\n";
        text.append(qsizetype(m_counts.size()) * 4, ' ');
        ++count;
    }
    // A value after a key continues that key's line, and key() has already counted the member. A
    // value without a key is an array element and needs its own separator and indent. The root
    // value has no container around it and gets neither.
    void valuePrefix()
    {
        if (m_afterKey)
            m_afterKey = false;
        else if (!m_counts.isEmpty())
            separate();
    }
    // The prefix must come before the new count is added, since it belongs to the enclosing
    // container. From then on the size of m_counts is the depth of the members inside.
    void open(char bracket)
    {
        valuePrefix();
        text += bracket;
        text += '\n';
        m_counts.append(0);
    }
    void close(char bracket)
    {
        // Members leave their last line open, so it is ended here. An empty container is already
        // on a fresh line after open(), which gives the opening bracket, one line break and the
        // indented closing bracket.
        if (m_counts.back() > 0)
            text += '\n';
        // Dropped before the indent is made, so that the closing bracket lines up with the line
        // that opened the container.
        m_counts.removeLast();
        text.append(qsizetype(m_counts.size()) * 4, ' ');
        text += bracket;
    }

    // Takes one value from 0 to 15 and gives a lower-case digit; callers mask or shift down to
    // four bits first.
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
                // Printable ASCII is copied as it is, and so is 0x7F, which is not escaped.
                if (u >= 0x20 && u != '"' && u != '\\') {
                    text += char(u);
                    continue;
                }
                // Every ASCII character that gets this far starts with a backslash; the switch
                // adds only what follows it.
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
                // Two UTF-8 bytes, the upper 5 bits and then the lower 6: U+00E9 gives C3 A9.
                text += char(0xC0 | (u >> 6));
                text += char(0x80 | (u & 0x3F));
            } else if (u < 0xD800 || u > 0xDFFF) {
                // Three UTF-8 bytes of 4, 6 and 6 bits: U+20AC gives E2 82 AC. Surrogates are kept
                // out of this branch because they have no UTF-8 form of their own.
                text += char(0xE0 | (u >> 12));
                text += char(0x80 | ((u >> 6) & 0x3F));
                text += char(0x80 | (u & 0x3F));
            } else if (u < 0xDC00 && p < end && *p >= 0xDC00 && *p <= 0xDFFF) {
                // Joins a surrogate pair and consumes its second half. For D83D DE00: 0x10000 +
                // (0x3D << 10) + 0x200 = 0x1F600, written as F0 9F 98 80.
                const char32_t cp = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(*p++) - 0xDC00);
                text += char(0xF0 | (cp >> 18));
                text += char(0x80 | ((cp >> 12) & 0x3F));
                text += char(0x80 | ((cp >> 6) & 0x3F));
                text += char(0x80 | (cp & 0x3F));
            } else {
                // Reached by a low surrogate with no high one before it, and by a high one at the
                // end of the string or before anything but a low one. That next character is not
                // consumed; the loop handles it on its own.
                text += "\\u";
                text += hex((u >> 12) & 0xF);
                text += hex((u >> 8) & 0xF);
                text += hex((u >> 4) & 0xF);
                text += hex(u & 0xF);
            }
        }
    }

    QList<int> m_counts; // members written so far, per open container
    // Set by key() and cleared by the value that follows. Without it that value would be taken for
    // a new member and get a comma and a line of its own.
    bool m_afterKey = false;
};

// Each point is a two-element array, x then y, so the order carries the meaning. An empty list
// still gives an array.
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
    // Any kind other than the three named here is stored as "stroke".
    switch (m.kind) {
    case AnnotationMark::Arrow: w.string(QStringLiteral("arrow")); break;
    case AnnotationMark::Text: w.string(QStringLiteral("text")); break;
    case AnnotationMark::Pin: w.string(QStringLiteral("pin")); break;
    default: w.string(QStringLiteral("stroke")); break;
    }
    // Zero or a negative number counts as no number, and the key is left out.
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

// Shared by the camera and the iphone layer, so a change here alters both records.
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
    // Normalised once into a local list, so that "offset_ms", "segments" and "track" all describe
    // the same files; the layer itself is not changed.
    const QList<CameraSegmentFile> files = normalizedCameraSegments(cam);
    // The position is stored only as a pair: cx 0.5 with cy -1 writes neither key. Zero is a valid
    // coordinate.
    const bool placed = cam.cx >= 0.0 && cam.cy >= 0.0;
    const bool withOffset = !files.isEmpty() && files.first().offsetMs > 0;
    // "track" and "offset_ms" cannot express an end, so a single file that ends at 5000 ms needs
    // the list, while one with endMs 0 does not.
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
    // With no normalised files the layer's own track name is used, or null if that is empty too.
    if (files.isEmpty())
        w.stringOrNull(cam.track);
    else
        w.string(files.first().path);
    w.endObject();
}

// The layer's path is not written here; projectJsonText puts it under "sources".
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

} // namespace

QByteArray projectJsonText(const SmartProject &p)
{
    ProjectTextWriter w;
    // A rough size estimate to avoid repeated regrowth: 100 zoom segments and nothing else reserve
    // 4096 + 32000 = 36096 bytes. It is no limit, as the buffer still grows when the text is
    // longer.
    w.text.reserve(4096 + p.zoom.segments.size() * 320 + p.annotations.size() * 2048 + p.blurs.size() * 320
                   + p.captions.size() * 320 + p.iphone.track.size() * 200);
    w.beginObject();

    // Keys follow byte order, where capitals sort before small letters: "annotationEntrance"
    // precedes "annotations" because E is 0x45 and s is 0x73. A new key must go in at its sorted
    // place, or the text no longer matches the document's.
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
    w.key("denoise");
    w.boolean(p.audio.system.denoise);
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
        // Unlike the camera position, cx and cy are tested separately, so a caption can store just
        // one of them.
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
        // Byte order again: "tEnd" and "tStart" come before "text", since their second letters are
        // capitals.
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
    // CursorSettings holds damping and stiffness directly, but the file nests them one level
    // deeper.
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

    // The path decides for both places: without one, neither the layer object nor its entry in
    // "sources" is written, and the layer's other settings are not saved.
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
    // Always null, as is "keys" below; no project field feeds either, but the keys stay in the
    // file.
    w.key("cursorsMap");
    w.null();
    // "events" and "screen" stay strings even when empty, unlike the audio and camera sources,
    // which become null.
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
    // The number the project holds, not a constant like "format".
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
        // The edit flag is stored as a word, under a key that does not share the field's name.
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
    // The text is a member of w, not a local variable, so a plain return would not move it. The
    // writer is not used again.
    return std::move(w.text);
}

} // namespace velmarinth::recording
