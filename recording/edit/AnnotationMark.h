#pragma once
// Drawn marks (strokes, arrows, text labels, numbered pins) in coordinates
// normalised to the picture they sit on, with their JSON form and their
// painter. The same list format is stored in project.json and in a session
// recap's files, and the same painter draws the annotator, the recap copies
// and the edit preview's and exports' annotation overlay.
//
// Stateless free functions; safe on any thread that owns its painter.

#include <QColor>
#include <QJsonArray>
#include <QList>
#include <QPointF>
#include <QString>

class QImage;
class QPainter;
class QRectF;

namespace velmarinth::recording {

struct AnnotationMark {
    enum Kind { Stroke = 0, Arrow = 1, Text = 2, Pin = 3 };

    int kind = Stroke;
    QList<QPointF> points;           // normalised; a stroke/arrow's polyline, a label's or pin's anchor
    QList<QPointF> barbs;            // far ends of an arrow head's lines, normalised
    QString text;                    // label of a text mark
    int number = 0;                  // shown in a pin (at least 1)
    QColor color = QColor(0x7B, 0x6C, 0xF6);
    double width = 0.004;            // stroke width as a fraction of the picture's width
};

// Reads a JSON array of marks; marks left without points are dropped.
QList<AnnotationMark> marksFromJson(const QJsonArray &array);
// One object per mark, in order; the same list always gives the same array.
QJsonArray marksToJson(const QList<AnnotationMark> &marks);

// Paints the marks into `frame`, the rectangle their coordinates refer to.
// progress is the entrance progress (clamped to 0..1; nothing at 0). The
// painter's state is restored afterwards.
void paintMarks(QPainter &painter, const QRectF &frame, const QList<AnnotationMark> &marks,
                double progress);

// A premultiplied ARGB32 copy of the image with the marks painted over it at
// full progress; a plain copy for a null image or an empty list.
QImage paintMarksOnImage(const QImage &image, const QList<AnnotationMark> &marks);

} // namespace velmarinth::recording
