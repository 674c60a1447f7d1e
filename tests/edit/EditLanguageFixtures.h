#pragma once
// Shared by the edit-language tests and fuzz targets: the plain per-opening
// scan for embedded JSON (quadratic, the definition the linear reader must
// match), a one-line form of an EditOp for tables, and a project with every
// layer filled in.

#include "recording/edit/EditRecords.h"
#include "recording/edit/EditReplyReader.h"
#include "recording/edit/SmartProject.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace velmarinth::test {

// From each opening, walk forward with a depth count of that bracket and a
// string flag that starts outside a string at the opening.
inline std::vector<recording::JsonBlock> referenceJsonBlocks(const QByteArray &text, char open)
{
    const char close = open == '[' ? ']' : '}';
    std::vector<recording::JsonBlock> blocks;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i) != open)
            continue;
        int depth = 0;
        bool inString = false;
        for (qsizetype j = i; j < text.size(); ++j) {
            const char c = text.at(j);
            if (inString) {
                if (c == '\\')
                    ++j;
                else if (c == '"')
                    inString = false;
            } else if (c == '"') {
                inString = true;
            } else if (c == open) {
                ++depth;
            } else if (c == close) {
                if (depth == 1) {
                    blocks.push_back({i, j});
                    break;
                }
                --depth;
            }
        }
    }
    return blocks;
}

inline QString num(double v)
{
    return QString::number(v, 'g', 10);
}

// The target and every field that differs from the EditOp defaults.
inline QString opSummary(const recording::EditOp &op)
{
    const recording::EditOp d;
    QStringList parts{op.target};
    if (op.value != d.value)
        parts << QStringLiteral("v=") + num(op.value);
    if (op.str != d.str)
        parts << QStringLiteral("str=") + op.str;
    if (op.pos != d.pos)
        parts << QStringLiteral("pos=") + op.pos;
    if (op.atSec != d.atSec)
        parts << QStringLiteral("at=") + num(op.atSec);
    if (op.endSec != d.endSec)
        parts << QStringLiteral("end=") + num(op.endSec);
    if (!(op.rect == d.rect))
        parts << QStringLiteral("rect=%1,%2,%3,%4").arg(num(op.rect.x), num(op.rect.y), num(op.rect.w), num(op.rect.h));
    if (op.hasRect)
        parts << QStringLiteral("hasRect");
    if (op.spatial)
        parts << QStringLiteral("spatial");
    return parts.join(QLatin1Char(' '));
}

inline QStringList opSummaries(const std::vector<recording::EditOp> &ops)
{
    QStringList out;
    for (const recording::EditOp &op : ops)
        out << opSummary(op);
    return out;
}

inline recording::EditOp op(const char *target, double value = 0.0, const QString &str = QString(), double atSec = -1.0,
                            double endSec = -1.0)
{
    recording::EditOp o;
    o.target = QString::fromLatin1(target);
    o.value = value;
    o.str = str;
    o.atSec = atSec;
    o.endSec = endSec;
    return o;
}

// A 60 s smart-capture take with a webcam file over the whole take, an
// iPhone recording, one zoom, one blur and one caption.
inline recording::SmartProject fullProject()
{
    using namespace recording;
    SmartProject p;
    p.smartCapture = true;
    p.duration = 60.0;
    p.geometry.videoW = 1920;
    p.geometry.videoH = 1080;
    p.sources.screen = QStringLiteral("recording.mp4");
    p.sources.camera = QStringLiteral("webcam.mov");
    p.camera.enabled = true;
    p.camera.track = QStringLiteral("webcam.mov");
    p.iphone.enabled = true;
    p.iphone.path = QStringLiteral("iphone.mp4");
    ZoomSegment z;
    z.startMs = 5000;
    z.endMs = 9000;
    p.zoom.segments.append(z);
    BlurItem b;
    b.startMs = 20000;
    b.endMs = 25000;
    p.blurs.append(b);
    CaptionItem c;
    c.tStart = 30.0;
    c.tEnd = 33.0;
    c.text = QStringLiteral("Intro");
    p.captions.append(c);
    return p;
}

} // namespace velmarinth::test
