/*
 * Prepares pictures and text for AI requests with functions that keep no state. cropRectFor turns
 * normalised coordinates into a pixel rectangle of the kind encodeFrame takes as its crop, and
 * encodeFrame scales the result to encodedFrameSize before compressing it. Failure shows as an
 * empty string or a null rectangle; encodeFrame reads a null crop as the whole image.
 */
#include "ai/AiRequestRecords.h"

#include <QBuffer>
#include <QByteArray>

#include <algorithm>
#include <cmath>

namespace velmarinth::ai {

QSize encodedFrameSize(const QSize &size)
{
    const int longer = std::max(size.width(), size.height());
    if (longer <= kMaxFrameSide)
        return size;
    // Single precision on purpose: the service sizes its expectations the
    // same way (1000 x 2000 goes out as 784 x 1568, not 783).
    const float factor = float(kMaxFrameSide) / float(longer);
    const QSize box(int(float(size.width()) * factor), int(float(size.height()) * factor));
    return size.scaled(box, Qt::KeepAspectRatio);
}

QString encodeFrame(const QImage &image, const QRect &crop)
{
    if (image.isNull())
        return {};
    QImage picture = (!crop.isNull() && crop.isValid()) ? image.copy(crop) : image;
    if (picture.isNull())
        return {};
    const QSize target = encodedFrameSize(picture.size());
    if (target != picture.size())
        picture = picture.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !picture.save(&buffer, "JPEG", 85))
        return {};
    return QString::fromLatin1(bytes.toBase64());
}

QRect cropRectFor(const QSize &frameSize, const QRectF &zoomRect, const QPointF &pin)
{
    if (frameSize.isEmpty())
        return {};
    const double W = frameSize.width();
    const double H = frameSize.height();
    auto round = [](double v) { return int(std::round(v)); }; // halves away from zero
    QRect result;
    // A usable zoom rectangle wins over the pin. It is clipped to the frame: x 0.75 with width 0.5
    // keeps width 0.25, which on a 1920-pixel frame gives x 1440 and width 480.
    if (!zoomRect.isNull() && zoomRect.isValid()) {
        const double x = std::clamp(zoomRect.x(), 0.0, 1.0);
        const double y = std::clamp(zoomRect.y(), 0.0, 1.0);
        const double w = std::max(0.0, std::min(zoomRect.width(), 1.0 - x));
        const double h = std::max(0.0, std::min(zoomRect.height(), 1.0 - y));
        result = QRect(round(x * W), round(y * H), round(w * W), round(h * H));
    } else {
        if (pin.x() < 0 || pin.y() < 0)
            return {};
        const double px = std::clamp(pin.x(), 0.0, 1.0) * W;
        const double py = std::clamp(pin.y(), 0.0, 1.0) * H;
        // Half of a quarter, so the box reaches an eighth of the frame to each side of the pin. At
        // an edge it shrinks instead of shifting: a pin at x 0 on 1920 pixels gives left 0 and
        // width 240, not 480.
        const double hw = W * 0.25 * 0.5;
        const double hh = H * 0.25 * 0.5;
        const double left = std::max(0.0, std::min(W - 1, px - hw));
        const double top = std::max(0.0, std::min(H - 1, py - hh));
        const double width = std::min(W, px + hw) - left;
        const double height = std::min(H, py + hh) - top;
        result = QRect(round(left), round(top), round(width), round(height));
    }
    // Rounding can leave a side of zero: a zoom width of 0.0002 on 1920 pixels is 0.384, hence 0.
    if (!result.isValid() || result.isEmpty())
        return {};
    return result;
}

QString cutText(const QString &text, qsizetype maxUnits)
{
    if (text.size() <= maxUnits)
        return text;
    // A negative limit acts as zero and gives an empty text.
    qsizetype n = std::max<qsizetype>(0, maxUnits);
    if (n > 0 && text.at(n - 1).isHighSurrogate())
        --n;
    return text.left(n);
}

} // namespace velmarinth::ai
