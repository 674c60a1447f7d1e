#pragma once
// Freehand ink that becomes a finished annotation: the stroke is kept while
// it is drawn, recognised on release as a line, arrow, ellipse, rectangle,
// triangle or freehand squiggle, and recognised shapes are redrawn with a
// small hand-drawn wobble. The wobble is seeded from the shape's geometry, so
// the same stroke always gives the same picture (live and burned into frames
// alike). Finished shapes stay fully visible for 5 s and then fade out over
// 0.4 s. A plain value type without painting: the live overlay and the
// editor's snapshot annotator each hold one.
//
// Threads: none of its own; used from the GUI thread only.

#include <QColor>
#include <QPointF>
#include <QRectF>

#include <cstdint>
#include <vector>

namespace velmarinth {

struct RecognizerParams {
    int minPoints = 6;               // fewer points stay freehand
    double lineTolerance = 0.1;      // of the bounding-box diagonal
    double closeGapRatio = 0.2;      // first-to-last gap below this share of the diagonal: closed
    double ellipseTolerance = 0.2;   // mean deviation of the normalised radius from 1
    double rightAngleTolerance = 25.0; // degrees around 90
    double minTriangleAngle = 20.0;  // degrees
    double arrowHeadStart = 0.75;    // share of the points after which a head is looked for
    double arrowTurnAngle = 25.0;    // degrees away from the main direction
    double simplifyTolerance = 0.04; // of the diagonal
};

enum class InkShapeKind : std::uint8_t { Freehand = 0, Line = 1, Arrow = 2, Ellipse = 3, Rectangle = 4, Triangle = 5 };

struct InkShape {
    InkShapeKind kind = InkShapeKind::Freehand;
    std::vector<QPointF> rawPoints;  // the stroke as drawn
    std::vector<QPointF> points;     // the polyline that is painted
    std::vector<QPointF> headPoints; // an arrow's two barb ends; empty otherwise
    QRectF bounds;                   // of points; null when points is empty
    QColor color = QColor(QStringLiteral("#E74C3C"));
    float width = 3.0f;
    double createdAt = 0.0;          // seconds on the owner's clock
    double opacity = 1.0;
    bool fading = false;
    bool expired = false;
};

class AnnotationInk {
public:
    explicit AnnotationInk(const RecognizerParams &params = RecognizerParams());

    void beginStroke(QPointF point, const QColor &color, float width);
    void addPoint(QPointF point);
    void cancelStroke();
    // The new shape (owned by this model, valid until the shape list
    // changes), or null below 3 stroke points. now <= 0 stamps the shape from
    // the model's own clock.
    const InkShape *finishStroke(double now);

    static InkShape recognize(const std::vector<QPointF> &points, const QColor &color, float width,
                              const RecognizerParams &params);

    // True while some shape is fading and not yet expired.
    bool updateFades(double now);
    void purgeExpired();
    // Starts the fade of every shape not yet fading, all together from now.
    void expireAll(double now);
    bool undoLast();
    void clearShapes();

    bool drawing() const { return m_drawing; }
    const std::vector<QPointF> &strokePoints() const { return m_strokePoints; }
    const std::vector<InkShape> &shapes() const { return m_shapes; }
    QColor strokeColor() const { return m_strokeColor; }
    float strokeWidth() const { return m_strokeWidth; }
    const RecognizerParams &params() const { return m_params; }

    // Seconds since this clock was first read in the process.
    static double monotonicSeconds();

private:
    bool m_drawing = false;
    std::vector<QPointF> m_strokePoints;
    QColor m_strokeColor;
    float m_strokeWidth = 3.0f;
    std::vector<InkShape> m_shapes;
    RecognizerParams m_params;
};

// The geometry helpers behind recognition, public so that the painters and
// the tests can use them on their own.
namespace ink {

// Low 32 bits of the 64-bit FNV-1a hash of the double's 8 bytes, least
// significant first (-0.0 hashed as +0.0).
std::uint32_t geometrySeed(double value);

// Ramer-Douglas-Peucker; works with an explicit stack, so a stroke of any
// length simplifies without deep recursion.
std::vector<QPointF> simplifyPolyline(const std::vector<QPointF> &points, double epsilon);
std::vector<QPointF> movingAverage(const std::vector<QPointF> &points, int window);
std::vector<QPointF> resampleByArcLength(const std::vector<QPointF> &points, int count);
std::vector<QPointF> catmullRomSpline(const std::vector<QPointF> &points, int steps);
std::vector<QPointF> smoothFreehand(const std::vector<QPointF> &points);

// The hand-drawn redraws. The outlines (rectangle, triangle, ellipse) are
// closed: the wobbly samples come back to the first one, so a painter that
// draws the polyline open still draws the whole outline.
std::vector<QPointF> handDrawnLine(QPointF a, QPointF b);
std::vector<QPointF> handDrawnRectangle(const QPointF corners[4]);
std::vector<QPointF> handDrawnTriangle(const QPointF vertices[3]);
std::vector<QPointF> handDrawnEllipse(double cx, double cy, double rx, double ry, double angle);

QRectF boundsOf(const std::vector<QPointF> &points);

} // namespace ink
} // namespace velmarinth
