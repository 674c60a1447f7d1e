/*
 * Draws the pointer marker for each video frame and hands the frames to a sink.
 * streamCursorOverlay loads the pointer path, converts it to video pixels, sorts it by time and
 * interpolates a position per frame. cursorOverlayPosition then maps that position through the
 * zoom in force at that time. One canvas is reused throughout, and the sink can end the stream
 * early.
 */
#include "recording/archive/CursorOverlayStream.h"

#include "recording/edit/ClickLog.h"
#include "recording/render/CursorMarker.h"

#include <QLoggingCategory>
#include <QPainter>

#include <algorithm>
#include <climits>
#include <cmath>

Q_LOGGING_CATEGORY(lcSmartOv, "velmarinth.recording.smartov")

namespace velmarinth::recording {
namespace {

// Kept within 2^53 ms, as the clicks reader does: exact, sortable, never NaN.
constexpr double kMaxTimeMs = 9007199254740992.0;

// t is in milliseconds. x and y hold the log's own coordinates until streamCursorOverlay converts
// them to video pixels in place.
struct PointerEvent {
    double t = 0.0;
    double x = 0.0;
    double y = 0.0;
};

// Every event, moves as well as presses: the layer follows the whole path.
class PathReceiver : public ClickLogReceiver {
public:
    explicit PathReceiver(std::vector<PointerEvent> &events) : m_events(events) {}
    void beginEvents(qsizetype count) override
    {
        m_events.clear();
        m_events.reserve(size_t(count));
    }
    void event(const ClickLogEvent &e) override
    {
        const double t = std::isnan(e.t) ? 0.0 : std::clamp(e.t, -kMaxTimeMs, kMaxTimeMs);
        m_events.push_back(PointerEvent {t, e.x, e.y});
    }

private:
    std::vector<PointerEvent> &m_events;
};

struct Zoom {
    double level = 1.0;
    double cx = 0.5;
    double cy = 0.5;
};

// Each segment's weight rises from 0 to 1 over its ease-in and falls back over its ease-out. For
// 2000 to 4000 ms at level 2 with 500 ms eases, the weight at 2.25 s is 0.5 and the level 1.5.
// Overlapping segments add up.
Zoom zoomAt(double tSec, const std::vector<ZoomSegment> &segments)
{
    Zoom z;
    for (const ZoomSegment &s : segments) {
        if (s.startMs >= s.endMs)
            continue;
        const double s0 = s.startMs / 1000.0;
        const double s1 = s.endMs / 1000.0;
        // The floor of 0.05 s prevents a division by zero when a segment has no ease.
        const double easeIn = std::max(s.easeInMs / 1000.0, 0.05);
        const double easeOut = std::max(s.easeOutMs / 1000.0, 0.05);
        const double w = std::clamp(std::min((s1 - tSec) / easeOut, (tSec - s0) / easeIn), 0.0, 1.0);
        z.level += w * (s.level - 1.0);
        z.cx += w * (s.cx - 0.5);
        z.cy += w * (s.cy - 0.5);
    }
    // A level below 1 would make the window larger than the video and turn the clamp limits in
    // cursorOverlayPosition around.
    z.level = std::max(z.level, 1.0);
    return z;
}

} // namespace

QPointF cursorOverlayPosition(double x, double y, double tSec, const std::vector<ZoomSegment> &segments, int videoW,
                              int videoH, int outW, int outH)
{
    const Zoom z = zoomAt(tSec, segments);
    const double W = videoW;
    const double H = videoH;
    const double winW = W / z.level;
    const double winH = H / z.level;
    // The window is held inside the video. At level 2 and centre 0.5, a 1920-pixel width shows 480
    // to 1440, so x = 720 lands at 480 in an output of equal width. A pointer outside the window
    // gets a position outside the frame.
    const double left = std::clamp(W * z.cx - winW / 2.0, 0.0, W - winW);
    const double top = std::clamp(H * z.cy - winH / 2.0, 0.0, H - winH);
    return QPointF((x - left) * z.level * outW / W, (y - top) * z.level * outH / H);
}

int streamCursorOverlay(const QString &clicksPath, const std::vector<ZoomSegment> &zoomSegments, int style, int outW,
                        int outH, double fps, double durationSec, const CursorOverlaySink &sink)
{
    // Written as "not greater than" so that NaN is refused too.
    if (outW < 1 || outH < 1 || !(fps > 0.0) || !(durationSec > 0.0) || !sink)
        return 0;
    // A partial last frame counts as a whole one: 30 fps for 2.01 s gives 61. The range is checked
    // on the double, before the conversion to int.
    const double frames = std::ceil(fps * durationSec);
    if (!std::isfinite(frames) || frames > double(INT_MAX))
        return 0;
    const int frameCount = int(frames);

    ClickLogGeometry g;
    std::vector<PointerEvent> events;
    PathReceiver receiver(events);
    if (readClickLog(clicksPath, g, receiver) != ClickLogStatus::Read)
        return 0;
    if (g.videoW < 1 || g.videoH < 1 || events.empty())
        return 0;
    for (PointerEvent &e : events) {
        // The origin is subtracted before scaling: with origin 100 and 2 pixels per point, x = 150
        // becomes 100.
        e.x = (e.x - g.originXpts) * g.pxPerPt;
        e.y = (e.y - g.originYpts) * g.pxPerPt;
    }
    // The forward walk below needs ascending times; the stable sort keeps events of equal time in
    // file order.
    std::stable_sort(events.begin(), events.end(),
                     [](const PointerEvent &a, const PointerEvent &b) { return a.t < b.t; });
    style = std::clamp(style, 0, 3);

    QImage canvas(outW, outH, QImage::Format_ARGB32_Premultiplied);
    if (canvas.isNull())
        return 0;
    int accepted = 0;
    size_t i = 0;
    for (int k = 0; k < frameCount; ++k) {
        const double tSec = k / fps;
        const double tMs = tSec * 1000.0;
        // Frame times only grow, so i never moves back and the path is walked once for the whole
        // stream. Afterwards event i is the last one at or before this frame, unless the frame
        // precedes them all.
        while (i + 1 < events.size() && events[i + 1].t <= tMs)
            ++i;
        double x;
        double y;
        // Before the first event and after the last one the pointer rests at that event's
        // position.
        if (events.front().t >= tMs) {
            x = events.front().x;
            y = events.front().y;
        } else if (i + 1 == events.size()) {
            x = events.back().x;
            y = events.back().y;
        } else {
            const PointerEvent &a = events[i];
            const PointerEvent &b = events[i + 1];
            // Halfway between events at 100 and 200 ms, u is 0.5. A gap shorter than 1 ms is
            // divided by 1 instead, which keeps the quotient small.
            const double u = std::clamp((tMs - a.t) / std::max(b.t - a.t, 1.0), 0.0, 1.0);
            x = a.x + (b.x - a.x) * u;
            y = a.y + (b.y - a.y) * u;
        }
        const QPointF at = cursorOverlayPosition(x, y, tSec, zoomSegments, g.videoW, g.videoH, outW, outH);

        // The canvas still holds the previous frame's marker.
        canvas.fill(Qt::transparent);
        // A position no painter can place (from absurd numbers in the file)
        // leaves the frame empty.
        if (std::isfinite(at.x()) && std::isfinite(at.y())) {
            QPainter painter(&canvas);
            painter.setRenderHint(QPainter::Antialiasing, true);
            paintCursorMarker(painter, at.x(), at.y(), style, 1.0, outW, outH);
        }
        const QImage frame = canvas.convertToFormat(QImage::Format_RGBA8888);
        if (!sink(frame))
            break;
        ++accepted;
    }
    qCInfo(lcSmartOv) << "Cursor overlay streamed" << accepted << "frames ·" << outW << "x" << outH << "@" << fps;
    return accepted;
}

} // namespace velmarinth::recording
