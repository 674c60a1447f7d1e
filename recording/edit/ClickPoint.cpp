/*
 * Turns the pointer log into clicks placed on the video frame, and those clicks into zoom
 * segments. Presses are collected as raw screen points while the log streams past, and the same
 * fields are rewritten as fractions of the frame once the whole log is read and its geometry
 * known. The zoom builder expects such fractions: it sorts the clicks by time, groups them into
 * bursts, pads and centres each burst, then trims neighbours that overlap.
 */
#include "recording/edit/ClickPoint.h"

#include "recording/edit/ClickLog.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcClicks, "velmarinth.recording.clicks")

namespace velmarinth::recording {
namespace {

// Kept within 2^53 ms: exact in a double, and sums of times cannot overflow.
constexpr double kMaxTimeMs = 9007199254740992.0;

class ClickReceiver : public ClickLogReceiver {
public:
    explicit ClickReceiver(std::vector<ClickPoint> &clicks) : m_clicks(clicks) {}

    void beginEvents(qsizetype count) override
    {
        m_clicks.clear();
        // The count includes pointer moves, so this reserves more than the presses will fill.
        m_clicks.reserve(size_t(count));
    }

    // Raw points until the geometry is known.
    void event(const ClickLogEvent &e) override
    {
        if (e.type == 0)
            return;
        const double t = std::clamp(e.t, -kMaxTimeMs, kMaxTimeMs);
        m_clicks.push_back(ClickPoint{qint64(std::trunc(t)), e.x, e.y});
    }

private:
    std::vector<ClickPoint> &m_clicks;
};

// A position far outside the screen can overflow to infinity and a zero
// scale then makes it NaN; such a click sits at the nearer edge (0 for NaN).
double normalised(double value)
{
    if (std::isnan(value))
        return 0.0;
    return std::clamp(value, 0.0, 1.0);
}

} // namespace

bool readClicksJson(const QString &path, std::vector<ClickPoint> &clicks)
{
    clicks.clear();
    ClickLogGeometry g;
    ClickReceiver receiver(clicks);
    QString why;
    const ClickLogStatus status = readClickLog(path, g, receiver, &why);
    if (status == ClickLogStatus::TooLarge)
        qCWarning(lcClicks).noquote() << "clicks not read:" << why;
    if (status != ClickLogStatus::Read || g.videoW < 1 || g.videoH < 1) {
        clicks.clear();
        return false;
    }
    for (ClickPoint &c : clicks) {
        c.nx = normalised((c.nx - g.originXpts) * g.pxPerPt / g.videoW);
        c.ny = normalised((c.ny - g.originYpts) * g.pxPerPt / g.videoH);
    }
    return true;
}

std::vector<ZoomSegment> buildAutoZoomSegments(std::vector<ClickPoint> clicks, const AutoZoomParams &params)
{
    std::vector<ZoomSegment> out;
    if (clicks.empty())
        return out;
    // Grouping compares a click with the newest burst only, so it needs time order.
    std::stable_sort(clicks.begin(), clicks.end(),
                     [](const ClickPoint &a, const ClickPoint &b) { return a.tMs < b.tMs; });

    struct Cluster {
        qint64 firstMs;
        qint64 lastMs;
        double sumX;
        double sumY;
        int count;
    };
    std::vector<Cluster> clusters;
    for (const ClickPoint &c : clicks) {
        if (!clusters.empty()) {
            Cluster &last = clusters.back();
            const double dx = c.nx - last.sumX / last.count;
            const double dy = c.ny - last.sumY / last.count;
            // The pause is measured from the burst's last click, so a burst may run far longer
            // than maxGapMs in total.
            if (c.tMs - last.lastMs <= params.maxGapMs && std::hypot(dx, dy) <= params.maxDist) {
                last.lastMs = c.tMs;
                last.sumX += c.nx;
                last.sumY += c.ny;
                ++last.count;
                continue;
            }
        }
        clusters.push_back(Cluster{c.tMs, c.tMs, c.nx, c.ny, 1});
    }

    // Keeps the zoomed view inside the frame: level 2 shows half of it, so the centre stays within
    // 0.25..0.75. A level below 1 counts as 1, which keeps the clamp bounds in order.
    const double margin = 0.5 / std::max(params.level, 1.0);
    out.reserve(clusters.size());
    for (const Cluster &c : clusters) {
        ZoomSegment s;
        s.startMs = c.firstMs - params.preRollMs;
        if (s.startMs <= 0)
            s.startMs = 0;
        s.endMs = c.lastMs + params.postRollMs;
        // With the defaults a lone click at 100 ms gives 0..1300, which is stretched to 0..1400.
        if (s.endMs - s.startMs < params.minLenMs)
            s.endMs = s.startMs + params.minLenMs;
        s.cx = std::clamp(c.sumX / c.count, margin, 1.0 - margin);
        s.cy = std::clamp(c.sumY / c.count, margin, 1.0 - margin);
        s.level = params.level;
        s.easeInMs = params.easeMs;
        s.easeOutMs = params.easeMs;
        s.edit = false;
        out.push_back(s);
    }
    for (size_t i = 1; i < out.size(); ++i) {
        if (out[i].startMs < out[i - 1].endMs)
            out[i - 1].endMs = out[i].startMs;
    }
    // Trimming can empty a segment: bursts at 100 and 200 ms both start at 0, so the first ends at
    // 0 and goes.
    out.erase(std::remove_if(out.begin(), out.end(), [](const ZoomSegment &s) { return s.endMs <= s.startMs; }),
              out.end());
    return out;
}

} // namespace velmarinth::recording
