// Drawn marks as the editor and the recap read them (a "marks" array in
// project.json and recap.json, and the ".marks" file kept beside an
// annotated copy), from any bytes.
//
// Invariants: every mark read has a point and a known kind, and no more
// marks come out than the array holds; reading what was written gives the
// same marks (written → text → read → written is the same text, which is
// what the ".marks" comparison relies on); marks whose values are all
// finite paint onto a picture in bounded time whatever they hold, and
// painting never changes the picture's size or format.
//
// Input: the first byte picks the form (bit 0: an object holding "marks",
// else a bare array); the rest is the JSON text.

#include "fuzz/support/FuzzSupport.h"
#include "recording/edit/AnnotationMark.h"

#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

QByteArray text(const QList<AnnotationMark> &marks)
{
    return QJsonDocument(marksToJson(marks)).toJson(QJsonDocument::Compact);
}

void checkMark(const AnnotationMark &mark)
{
    FUZZ_CHECK(!mark.points.isEmpty());
    FUZZ_CHECK(mark.kind >= AnnotationMark::Stroke && mark.kind <= AnnotationMark::Pin);
    FUZZ_CHECK(mark.color.isValid());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::setUpProcess(true); // text and pin marks need fonts
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::Reader in(data, size);
    const uint8_t form = in.u8();
    const QJsonDocument doc = QJsonDocument::fromJson(in.rest());
    QJsonArray array;
    if (form & 1)
        array = doc.object().value(QLatin1String("marks")).toArray();
    else
        array = doc.array();

    const QList<AnnotationMark> marks = marksFromJson(array);
    FUZZ_CHECK(marks.size() <= array.size());
    for (const AnnotationMark &mark : marks)
        checkMark(mark);

    // Written, read back as the ".marks" file and the project are: the same.
    const QByteArray written = text(marks);
    const QList<AnnotationMark> again = marksFromJson(QJsonDocument::fromJson(written).array());
    FUZZ_CHECK(again.size() == marks.size());
    FUZZ_CHECK(text(again) == written);
    for (qsizetype i = 0; i < marks.size(); ++i) {
        FUZZ_CHECK(again.at(i).kind == marks.at(i).kind);
        FUZZ_CHECK(again.at(i).points.size() == marks.at(i).points.size());
        FUZZ_CHECK(again.at(i).text == marks.at(i).text || marks.at(i).text.isEmpty() == again.at(i).text.isEmpty());
    }
    // The same list always gives the same array.
    FUZZ_CHECK(text(marks) == written);

    // Painting: a small picture, so the drawing's cost is the marks' own.
    static QImage picture = [] {
        QImage image(64, 36, QImage::Format_RGB32);
        image.fill(Qt::gray);
        return image;
    }();
    const QImage painted = paintMarksOnImage(picture, marks);
    FUZZ_CHECK(painted.size() == picture.size());
    FUZZ_CHECK(marks.isEmpty() || painted.format() == QImage::Format_ARGB32_Premultiplied);
    return 0;
}
