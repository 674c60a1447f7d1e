/*
 * Turns a pointer stroke into a finished annotation and runs its fade. beginStroke and addPoint
 * fill one point buffer; finishStroke passes it to recognize, which tries line and arrow on open
 * strokes, and triangle, rectangle and ellipse on closed ones, with freehand as the fallback. The
 * try functions write the shape only on success, using the ink helpers to build the painted
 * polyline. After that a shape changes by time: updateFades marks it fading and then expired, and
 * purgeExpired removes it. The times passed in must come from the clock that stamped createdAt.
 */
#include "gui/ink/AnnotationInk.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <utility>

namespace velmarinth {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFadeStart = 5.0;   // seconds fully visible
constexpr double kFadeLength = 0.4;  // seconds to fade out
constexpr double kBarbAngle = 0.4886921905584123; // 28 degrees

double distance(QPointF a, QPointF b)
{
    return std::hypot(a.x() - b.x(), a.y() - b.y());
}

// Distance of p from the infinite line through a and b, or from a when the
// two coincide.
double distanceToChord(QPointF p, QPointF a, QPointF b)
{
    const double dx = b.x() - a.x();
    const double dy = b.y() - a.y();
    const double length = std::hypot(dx, dy);
    // A closed polygon reaches simplifyPolyline with equal first and last points, so its first
    // split comes through here and picks the point farthest from the start.
    if (length < 1e-9)
        return distance(p, a);
    // The cross product over the length gives the perpendicular distance. Since the line is
    // infinite, a point beyond either end but in line with it counts as 0.
    return std::abs(dy * (p.x() - a.x()) - dx * (p.y() - a.y())) / length;
}

double radiansToDegrees(double r)
{
    return r * 180.0 / kPi;
}

// Angle at `at` between the edges to p and q, in degrees; 0 when an edge is
// degenerate.
double cornerAngle(QPointF at, QPointF p, QPointF q)
{
    const QPointF u = p - at;
    const QPointF v = q - at;
    const double lu = std::hypot(u.x(), u.y());
    const double lv = std::hypot(v.x(), v.y());
    if (lu < 1e-9 || lv < 1e-9)
        return 0.0;
    // Rounding can push the cosine of nearly parallel edges just past 1 or -1, where acos would
    // return NaN.
    const double c = std::clamp((u.x() * v.x() + u.y() * v.y()) / (lu * lv), -1.0, 1.0);
    return radiansToDegrees(std::acos(c));
}

// Samples with the wobble, then the spline through them. Each sample takes a
// fresh normal distribution: first value to y, second to x.
std::vector<QPointF> wobble(const std::vector<QPointF> &samples, const std::vector<double> &sigmas, double seedValue,
                            bool closed)
{
    // The generator is local and seeded from geometry alone, so repeated calls with equal input
    // draw equal numbers.
    std::mt19937 generator(ink::geometrySeed(seedValue));
    std::vector<QPointF> jittered;
    jittered.reserve(samples.size() + 1);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // N(0, s) drawn as s * N(0, 1): the same values, and a deviation of
        // zero (a line's ends) leaves the sample exactly where it is.
        std::normal_distribution<double> normal(0.0, 1.0);
        // Two statements fix the order of the draws; inside one argument list the order would be
        // up to the compiler and the picture could differ between builds.
        const double dy = sigmas[i] * normal(generator);
        const double dx = sigmas[i] * normal(generator);
        jittered.emplace_back(samples[i].x() + dx, samples[i].y() + dy);
    }
    // Copies the first sample with its wobble already applied. Jittering it a second time would
    // leave the outline open by a small gap.
    if (closed && !jittered.empty())
        jittered.push_back(jittered.front());
    return ink::catmullRomSpline(jittered, 8);
}

std::vector<QPointF> closedSamples(const QPointF *corners, int count, const std::vector<double> &steps)
{
    std::vector<QPointF> samples;
    for (int i = 0; i < count; ++i) {
        const QPointF a = corners[i];
        const QPointF b = corners[(i + 1) % count];
        for (double t : steps)
            samples.push_back(a + (b - a) * t);
    }
    return samples;
}

void finishAsFreehand(InkShape &shape, const std::vector<QPointF> &points)
{
    shape.kind = InkShapeKind::Freehand;
    shape.points = ink::smoothFreehand(points);
    shape.headPoints.clear();
}

// Leaves shape untouched when it returns false, so recognize can go on to the next candidate with
// the same object. Expects at least three corners.
bool tryTriangle(InkShape &shape, const std::vector<QPointF> &corners, const RecognizerParams &params)
{
    double sum = 0.0;
    for (int i = 0; i < 3; ++i) {
        const double angle = cornerAngle(corners[i], corners[(i + 1) % 3], corners[(i + 2) % 3]);
        if (angle < params.minTriangleAngle)
            return false;
        sum += angle;
    }
    if (std::abs(sum - 180.0) > 30.0)
        return false;
    const QPointF vertices[3] = {corners[0], corners[1], corners[2]};
    shape.kind = InkShapeKind::Triangle;
    shape.points = ink::handDrawnTriangle(vertices);
    return true;
}

// Reads the first four corners and ignores a fifth. With the default tolerance each angle may lie
// between 65 and 115 degrees, and the outline is drawn through the corners as found, so a skewed
// box stays skewed.
bool tryRectangle(InkShape &shape, const std::vector<QPointF> &corners, const RecognizerParams &params)
{
    for (int i = 0; i < 4; ++i) {
        const double angle = cornerAngle(corners[i], corners[(i + 1) % 4], corners[(i + 3) % 4]);
        if (std::abs(angle - 90.0) > params.rightAngleTolerance)
            return false;
    }
    const QPointF four[4] = {corners[0], corners[1], corners[2], corners[3]};
    shape.kind = InkShapeKind::Rectangle;
    shape.points = ink::handDrawnRectangle(four);
    return true;
}

// Fits an ellipse by the spread of the points: the mean is the centre, the covariance matrix gives
// the direction of the long axis, and the points turned into that frame give the radii and the
// quality of the fit.
bool tryEllipse(InkShape &shape, const std::vector<QPointF> &points, const RecognizerParams &params)
{
    const std::size_t n = points.size();
    if (n < 6)
        return false;
    double mx = 0.0;
    double my = 0.0;
    for (const QPointF &p : points) {
        mx += p.x();
        my += p.y();
    }
    mx /= double(n);
    my /= double(n);
    double vx = 0.0;
    double vy = 0.0;
    double c = 0.0;
    for (const QPointF &p : points) {
        vx += (p.x() - mx) * (p.x() - mx);
        vy += (p.y() - my) * (p.y() - my);
        c += (p.x() - mx) * (p.y() - my);
    }
    vx /= double(n);
    vy /= double(n);
    c /= double(n);
    const double trace = vx + vy;
    // The eigenvalues of the covariance matrix solve a quadratic. Its discriminant is 0 for equal
    // spread in both directions, and rounding could make it slightly negative, hence the max
    // before the square root.
    const double delta = std::sqrt(std::max(0.0, trace * trace - 4.0 * (vx * vy - c * c)));
    const double l1 = (trace + delta) / 2.0;
    const double l2 = (trace - delta) / 2.0;
    // A vanishing eigenvalue means that the points lie on a line or on one spot, which leaves no
    // second axis to fit.
    if (l1 < 1e-9 || l2 < 1e-9)
        return false;
    // The eigenvector of the larger eigenvalue is (l1 - vy, c). Without covariance the axes are
    // already aligned and that vector may be (0, 0), so the longer side is chosen by comparing the
    // variances.
    double alpha = 0.0;
    if (std::abs(c) > 1e-9)
        alpha = std::atan2(c, l1 - vy);
    else
        alpha = vx < vy ? kPi / 2.0 : 0.0;
    const double ca = std::cos(-alpha);
    const double sa = std::sin(-alpha);
    std::vector<std::pair<double, double>> local;
    local.reserve(n);
    double su = 0.0;
    double sw = 0.0;
    for (const QPointF &p : points) {
        const double x = p.x() - mx;
        const double y = p.y() - my;
        const double u = x * ca - y * sa;
        const double w = x * sa + y * ca;
        local.emplace_back(u, w);
        su += u * u;
        sw += w * w;
    }
    // Points spread evenly in angle around an ellipse have a mean squared coordinate of half the
    // squared radius. For radius 100 the mean square is 5000, its root 70.7, and the factor 1.414
    // brings back 100.
    const double rx = std::sqrt(2.0) * std::sqrt(su / double(n));
    const double ry = std::sqrt(2.0) * std::sqrt(sw / double(n));
    if (rx < 5.0 || ry < 5.0)
        return false;
    // Dividing by the radii maps the fitted ellipse to the unit circle, so the tolerance is a
    // share of the radius and does not depend on the size of the shape.
    double deviation = 0.0;
    for (const auto &[u, w] : local)
        deviation += std::abs(std::hypot(u / rx, w / ry) - 1.0);
    if (deviation / double(n) > params.ellipseTolerance)
        return false;
    shape.kind = InkShapeKind::Ellipse;
    shape.points = ink::handDrawnEllipse(mx, my, rx, ry, alpha);
    return true;
}

// Needs at least one point, which recognize ensures. The stroke must stay near the chord from its
// first to its last point; a sharp turn in its late part then makes it an arrow, otherwise it is a
// line.
bool tryLineOrArrow(InkShape &shape, const std::vector<QPointF> &points, double diagonal,
                    const RecognizerParams &params)
{
    const std::size_t n = points.size();
    const QPointF s = points.front();
    const QPointF e = points.back();
    const double length = distance(s, e);
    if (length < 20.0)
        return false;
    double farthest = 0.0;
    for (const QPointF &p : points)
        farthest = std::max(farthest, distanceToChord(p, s, e));
    // The allowance grows with the stroke: at the default 0.1, a diagonal of 200 lets points stray
    // up to 20 from the chord.
    if (farthest > diagonal * params.lineTolerance)
        return false;
    const double theta = std::atan2(e.y() - s.y(), e.x() - s.x());
    // Turns before this index are ignored. With 40 points and the default 0.75 the search starts
    // at index 30.
    const std::size_t g = std::max<std::size_t>(1, std::size_t(double(n) * params.arrowHeadStart));
    const double turn = params.arrowTurnAngle * kPi / 180.0;
    for (std::size_t i = g; i + 1 < n; ++i) {
        const QPointF a = points[i];
        const QPointF b = points[i + 1];
        // The direction of a very short segment is mostly pointer jitter and could pass for a
        // turn.
        if (distance(a, b) <= 3.0)
            continue;
        const double phi = std::atan2(b.y() - a.y(), b.x() - a.x());
        // Going through sine and cosine wraps the difference into -180 to 180 degrees. Directions
        // of 170 and -170 differ by 340 as plain numbers but by 20 here, which is below the
        // default turn of 25.
        const double d = std::atan2(std::sin(phi - theta), std::cos(phi - theta));
        if (std::abs(d) <= turn)
            continue;
        // The tip is where the stroke turned away from its direction: the
        // shaft ends there and the barbs hang from it, so the head meets the
        // shaft however long the drawn barb was.
        const QPointF tip = a;
        shape.kind = InkShapeKind::Arrow;
        shape.points = ink::handDrawnLine(s, tip);
        // A fifth of the start-to-end length, capped at 20: a length of 60 gives barbs of 12, and
        // from 100 upwards they stay at 20.
        const double barb = std::min(0.2 * length, 20.0);
        std::mt19937 generator(ink::geometrySeed(e.x() * 1000.0 + e.y()));
        shape.headPoints.clear();
        for (int sign : {-1, 1}) {
            // Adding kPi points back along the shaft; the sign then opens one barb to each side.
            const double angle = theta + kPi + sign * kBarbAngle;
            std::normal_distribution<double> normal(0.0, 0.72);
            const double jx = normal(generator);
            const double jy = normal(generator);
            shape.headPoints.emplace_back(tip.x() + barb * std::cos(angle) + jx, tip.y() + barb * std::sin(angle) + jy);
        }
        return true;
    }
    shape.kind = InkShapeKind::Line;
    shape.points = ink::handDrawnLine(s, e);
    return true;
}

// Simplifies the closed polygon and drops a last point that came back to the
// first.
std::vector<QPointF> simplifyClosed(const std::vector<QPointF> &closed, double epsilon)
{
    // The caller has appended the first point, and simplifyPolyline keeps both ends, so without
    // the pop below a triangle would come back with four corners.
    std::vector<QPointF> simplified = ink::simplifyPolyline(closed, epsilon);
    if (simplified.size() >= 2 && distance(simplified.back(), simplified.front()) < epsilon)
        simplified.pop_back();
    return simplified;
}

} // namespace

AnnotationInk::AnnotationInk(const RecognizerParams &params) : m_params(params) {}

double AnnotationInk::monotonicSeconds()
{
    // Initialised once, on the first call, and shared by all instances, so stamps from different
    // models are comparable.
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return double(timer.nsecsElapsed()) / 1e9;
}

// Starting again while a stroke is in progress discards the earlier points; finished shapes are
// not affected.
void AnnotationInk::beginStroke(QPointF point, const QColor &color, float width)
{
    m_drawing = true;
    m_strokePoints.clear();
    m_strokePoints.push_back(point);
    m_strokeWidth = width;
    m_strokeColor = color;
}

void AnnotationInk::addPoint(QPointF point)
{
    // Points that arrive before a stroke begins or after it ends are dropped.
    if (m_drawing)
        m_strokePoints.push_back(point);
}

void AnnotationInk::cancelStroke()
{
    m_drawing = false;
    m_strokePoints.clear();
}

const InkShape *AnnotationInk::finishStroke(double now)
{
    m_drawing = false;
    if (m_strokePoints.size() < 3)
        return nullptr;
    InkShape shape = recognize(m_strokePoints, m_strokeColor, m_strokeWidth, m_params);
    shape.createdAt = now > 0.0 ? now : monotonicSeconds();
    m_shapes.push_back(std::move(shape));
    // Emptied so that a second call without a new stroke returns null instead of adding the same
    // shape twice.
    m_strokePoints.clear();
    return &m_shapes.back();
}

InkShape AnnotationInk::recognize(const std::vector<QPointF> &points, const QColor &color, float width,
                                  const RecognizerParams &params)
{
    InkShape shape;
    shape.rawPoints = points;
    shape.color = color;
    shape.width = width;

    // Each return goes through here, because the bounds must be computed after the final points
    // have been set.
    const auto done = [&shape] {
        shape.bounds = ink::boundsOf(shape.points);
        return shape;
    };
    // The explicit test for 2 holds even if minPoints is set lower, as the code below relies on a
    // first and a last point.
    if (int(points.size()) < params.minPoints || points.size() < 2) {
        finishAsFreehand(shape, points);
        return done();
    }
    const QRectF box = ink::boundsOf(points);
    const double diagonal = std::hypot(box.width(), box.height());
    if (diagonal < 15.0) {
        finishAsFreehand(shape, points);
        return done();
    }
    const double gap = distance(points.front(), points.back());
    // Decides between open and closed for good: at the default 0.2 and a diagonal of 100, a gap of
    // 20 or more is open and is never tested as an outline.
    if (gap >= diagonal * params.closeGapRatio) {
        if (!tryLineOrArrow(shape, points, diagonal, params))
            finishAsFreehand(shape, points);
        return done();
    }

    std::vector<QPointF> closed = points;
    closed.push_back(points.front());
    const double epsilon = diagonal * params.simplifyTolerance;
    std::vector<QPointF> corners = simplifyClosed(closed, epsilon);
    if (corners.size() == 3 && tryTriangle(shape, corners, params))
        return done();
    // Five corners are accepted because the gap between the stroke's end and its start may exceed
    // epsilon, which can leave the real end as an extra corner.
    if ((corners.size() == 4 || corners.size() == 5) && tryRectangle(shape, corners, params))
        return done();
    // A second, coarser pass for shaky outlines. With a diagonal of 200 and the default tolerance,
    // epsilon rises from 8 to 20, so small bumps no longer count as corners.
    corners = simplifyClosed(closed, 2.5 * epsilon);
    if (corners.size() == 4 || corners.size() == 5) {
        if (tryRectangle(shape, corners, params))
            return done();
    } else if (corners.size() == 3 && tryTriangle(shape, corners, params)) {
        return done();
    }
    // Must come after the corner tests: an evenly drawn square has normalised radii between about
    // 0.87 and 1.22, which the default tolerance would accept as an ellipse. It gets the original
    // points, so the start is not counted twice.
    if (tryEllipse(shape, points, params))
        return done();
    finishAsFreehand(shape, points);
    return done();
}

// A shape aged 5.1 s gets opacity 0.75, and at about 5.4 s it reaches 0 and expires but stays in
// the list. False does not mean that nothing is left to do: younger shapes may still have their
// fade ahead.
bool AnnotationInk::updateFades(double now)
{
    bool anyFading = false;
    for (InkShape &shape : m_shapes) {
        const double age = now - shape.createdAt;
        if (age < kFadeStart)
            continue;
        shape.fading = true;
        shape.opacity = std::max(0.0, 1.0 - (age - kFadeStart) / kFadeLength);
        if (shape.opacity <= 0.0)
            shape.expired = true;
        if (!shape.expired)
            anyFading = true;
    }
    return anyFading;
}

void AnnotationInk::purgeExpired()
{
    // remove_if keeps the order of the remaining shapes, so undoLast still takes the newest.
    m_shapes.erase(std::remove_if(m_shapes.begin(), m_shapes.end(), [](const InkShape &s) { return s.expired; }),
                   m_shapes.end());
}

void AnnotationInk::expireAll(double now)
{
    for (InkShape &shape : m_shapes) {
        if (shape.fading)
            continue;
        // Backdating the stamp lets updateFades run its usual fade from full opacity. Shapes
        // already fading are skipped, since a new stamp would restart them.
        shape.createdAt = now - kFadeStart;
        shape.fading = true;
    }
}

bool AnnotationInk::undoLast()
{
    if (m_shapes.empty())
        return false;
    m_shapes.pop_back();
    return true;
}

void AnnotationInk::clearShapes()
{
    m_shapes.clear();
}

namespace ink {

std::uint32_t geometrySeed(double value)
{
    if (value == 0.0)
        value = 0.0; // -0.0 hashes as +0.0
    // Shifting the copied bits, rather than reading bytes from memory, gives the same seed on
    // machines of either byte order.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    std::uint64_t hash = 14695981039346656037ULL;
    for (int i = 0; i < 8; ++i) {
        hash ^= (bits >> (8 * i)) & 0xffU;
        hash *= 1099511628211ULL;
    }
    return std::uint32_t(hash & 0xffffffffU);
}

std::vector<QPointF> simplifyPolyline(const std::vector<QPointF> &points, double epsilon)
{
    const std::size_t n = points.size();
    if (n < 3)
        return points;
    // Each range is split at its first farthest point when that lies beyond
    // epsilon; the kept points are the ends of every range that is not split.
    std::vector<char> keep(n, 0);
    keep[0] = keep[n - 1] = 1;
    std::vector<std::pair<std::size_t, std::size_t>> ranges{{0, n - 1}};
    while (!ranges.empty()) {
        // Copied by value, because pop_back would leave a reference dangling.
        const auto [first, last] = ranges.back();
        ranges.pop_back();
        if (last - first < 2)
            continue;
        // Starts below any distance, so split always lands on an interior point and both halves
        // are shorter than the range, which ends the loop.
        double farthest = -1.0;
        std::size_t split = first;
        for (std::size_t i = first + 1; i < last; ++i) {
            const double d = distanceToChord(points[i], points[first], points[last]);
            // Strict: the first of equally distant points wins.
            if (d > farthest) {
                farthest = d;
                split = i;
            }
        }
        if (farthest > epsilon) {
            keep[split] = 1;
            ranges.emplace_back(first, split);
            ranges.emplace_back(split, last);
        }
    }
    std::vector<QPointF> result;
    for (std::size_t i = 0; i < n; ++i) {
        if (keep[i])
            result.push_back(points[i]);
    }
    return result;
}

// The window shrinks near the ends: with 5, index 1 averages the four points 0 to 3. An even
// window of 4 also spans five points, as half is 2 on each side.
std::vector<QPointF> movingAverage(const std::vector<QPointF> &points, int window)
{
    const int n = int(points.size());
    if (window >= n)
        return points;
    const int half = window / 2;
    std::vector<QPointF> result(points.size());
    for (int i = 0; i < n; ++i) {
        const int from = std::max(0, i - half);
        const int to = std::min(n, i + half + 1);
        QPointF sum(0, 0);
        for (int j = from; j < to; ++j)
            sum += points[j];
        result[i] = sum / double(to - from);
    }
    // Averaging would pull the ends inwards; restoring them keeps the stroke starting and ending
    // where it was drawn.
    result.front() = points.front();
    result.back() = points.back();
    return result;
}

// Spaces points evenly along the path. With path lengths 0, 10 and 40 and count 3, the middle
// target is 20, which falls a third of the way into the second segment.
std::vector<QPointF> resampleByArcLength(const std::vector<QPointF> &points, int count)
{
    const std::size_t n = points.size();
    if (n < 3)
        return points;
    std::vector<double> accumulated(n, 0.0);
    for (std::size_t i = 1; i < n; ++i)
        accumulated[i] = accumulated[i - 1] + distance(points[i - 1], points[i]);
    const double total = accumulated.back();
    if (total < 1e-6)
        return {points.front(), points.back()};
    // Never yields more points than came in, so short strokes are evened out but not padded.
    const std::size_t m = std::min<std::size_t>(n, std::size_t(std::max(count, 0)));
    if (m < 2)
        return {points.front(), points.back()};
    const std::size_t k = m - 1;
    const double step = total / double(k);
    std::vector<QPointF> result;
    result.reserve(m);
    result.push_back(points.front());
    std::size_t j = 1;
    for (std::size_t q = 1; q < k; ++q) {
        const double target = double(q) * step;
        // Targets only grow, so j never moves back and one pass suffices. The bound on j keeps
        // rounding in the last target from running past the end.
        while (j < n - 1 && accumulated[j] < target)
            ++j;
        const double span = accumulated[j] - accumulated[j - 1];
        const double f = span < 1e-9 ? 0.0 : (target - accumulated[j - 1]) / span;
        result.push_back(points[j - 1] + (points[j] - points[j - 1]) * f);
    }
    result.push_back(points.back());
    return result;
}

std::vector<QPointF> catmullRomSpline(const std::vector<QPointF> &points, int steps)
{
    const std::size_t n = points.size();
    if (n <= 2 || steps < 1)
        return points;
    // Each segment needs a neighbour on both sides, so the first and last points are doubled to
    // serve the outer segments.
    std::vector<QPointF> e;
    e.reserve(n + 2);
    e.push_back(points.front());
    e.insert(e.end(), points.begin(), points.end());
    e.push_back(points.back());
    std::vector<QPointF> result;
    result.reserve(1 + (n - 1) * std::size_t(steps));
    result.push_back(points.front());
    for (std::size_t i = 1; i <= n - 1; ++i) {
        const QPointF p0 = e[i - 1];
        const QPointF p1 = e[i];
        const QPointF p2 = e[i + 1];
        const QPointF p3 = e[i + 2];
        for (int s = 1; s <= steps; ++s) {
            if (s == steps) {
                // The curve's end is the input point itself, exactly.
                result.push_back(p2);
                continue;
            }
            const double t = double(s) / double(steps);
            const double t2 = t * t;
            const double t3 = t2 * t;
            result.push_back(0.5
                             * (2.0 * p1 + (p2 - p0) * t + (2.0 * p0 - 5.0 * p1 + 4.0 * p2 - p3) * t2
                                + (-p0 + 3.0 * p1 - 3.0 * p2 + p3) * t3));
        }
    }
    return result;
}

std::vector<QPointF> smoothFreehand(const std::vector<QPointF> &points)
{
    if (points.size() < 3)
        return points;
    // Averaging removes jitter first, resampling then evens out the spacing the spline works on.
    // Fifty points give 49 segments of 16 steps, 785 points with the start.
    return catmullRomSpline(resampleByArcLength(movingAverage(points, 5), 50), 16);
}

std::vector<QPointF> handDrawnLine(QPointF a, QPointF b)
{
    std::vector<QPointF> samples;
    std::vector<double> sigmas;
    for (int k = 0; k <= 8; ++k) {
        const double t = double(k) / 8.0;
        samples.push_back(a + (b - a) * t);
        // The deviation rises from 0 at the ends to 1.44 in the middle, with 0.72 at a quarter, so
        // a line bows but still meets its end points.
        sigmas.push_back(1.44 * (1.0 - std::abs(2.0 * t - 1.0)));
    }
    return wobble(samples, sigmas, a.x() * 1000.0 + b.y(), false);
}

std::vector<QPointF> handDrawnRectangle(const QPointF corners[4])
{
    const std::vector<QPointF> samples = closedSamples(corners, 4, {0.0, 0.25, 0.5, 0.75});
    return wobble(samples, std::vector<double>(samples.size(), 1.2), corners[0].x() * 1000.0 + corners[1].y(), true);
}

std::vector<QPointF> handDrawnTriangle(const QPointF vertices[3])
{
    const std::vector<QPointF> samples = closedSamples(vertices, 3, {0.0, 0.33, 0.67});
    return wobble(samples, std::vector<double>(samples.size(), 1.2), vertices[0].x() * 1000.0 + vertices[2].y(), true);
}

std::vector<QPointF> handDrawnEllipse(double cx, double cy, double rx, double ry, double angle)
{
    std::vector<QPointF> samples;
    const double ca = std::cos(angle);
    const double sa = std::sin(angle);
    // Samples lie 7.5 degrees apart and stop at 345; wobble closes the remaining 15 degrees by
    // returning to the first sample.
    for (int k = 0; k <= 46; ++k) {
        const double beta = 2.0 * kPi * double(k) / 48.0;
        const double cb = std::cos(beta);
        const double sb = std::sin(beta);
        samples.emplace_back(cx + rx * cb * ca - ry * sb * sa, cy + rx * cb * sa + ry * sb * ca);
    }
    return wobble(samples, std::vector<double>(samples.size(), 1.2), cx * 1000.0 + cy + rx, true);
}

QRectF boundsOf(const std::vector<QPointF> &points)
{
    if (points.empty())
        return QRectF();
    // Starting from the first point rather than zero keeps the box from stretching to the origin.
    double minX = points.front().x();
    double maxX = minX;
    double minY = points.front().y();
    double maxY = minY;
    for (const QPointF &p : points) {
        minX = std::min(minX, p.x());
        maxX = std::max(maxX, p.x());
        minY = std::min(minY, p.y());
        maxY = std::max(maxY, p.y());
    }
    return QRectF(minX, minY, maxX - minX, maxY - minY);
}

} // namespace ink
} // namespace velmarinth
