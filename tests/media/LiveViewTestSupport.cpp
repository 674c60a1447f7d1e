/*
 * Paints a picture of known colours, turns pictures into mirror frames and reads colours back from
 * a widget's grab. A frame comes either from a direct upload into a pooled texture or from an
 * H.264 encode followed by the real decoder, so the same picture can be checked over both routes.
 * The lossy route shifts colours a little, which is why comparison takes a tolerance. Points are
 * given in the widget's logical coordinates and scaled to the device pixels of the grab.
 */
#include "tests/media/LiveViewTestSupport.h"

#include "foundation/AppPaths.h"
#include "media/VideoDecoder.h"
#include "recording/dx/DxDevice.h"
#include "tests/media/VideoTestSupport.h"

#include <QPainter>
#include <QWidget>

#include <mutex>

namespace velmarinth::test {

// Four clearly different colours, so a flipped, rotated or shifted picture shows the wrong one at
// a sampled point.
const QColor kQuadTopLeft(220, 50, 50);
const QColor kQuadTopRight(50, 200, 60);
const QColor kQuadBottomLeft(40, 70, 210);
const QColor kQuadBottomRight(230, 210, 40);

QImage quadrantPicture(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    // The white border is 4 % of the shorter side, at least 2 pixels: 320x180 gives 7, 40x30 gives
    // 2.
    const int border = std::max(2, std::min(width, height) * 4 / 100);
    p.fillRect(image.rect(), Qt::white);
    const QRect inner = image.rect().adjusted(border, border, -border, -border);
    const QPoint c = inner.center();
    // QRect corners are inclusive, so the right and lower quadrants start one past the centre. At
    // 320x180 the columns are 7 to 159 and 160 to 312, with no gap or overlap.
    p.fillRect(QRect(inner.topLeft(), QPoint(c.x(), c.y())), kQuadTopLeft);
    p.fillRect(QRect(QPoint(c.x() + 1, inner.top()), QPoint(inner.right(), c.y())), kQuadTopRight);
    p.fillRect(QRect(QPoint(inner.left(), c.y() + 1), QPoint(c.x(), inner.bottom())), kQuadBottomLeft);
    p.fillRect(QRect(QPoint(c.x() + 1, c.y() + 1), inner.bottomRight()), kQuadBottomRight);
    return image;
}

media::MirrorFramePtr textureFrame(media::MirrorFramePool &pool, const QImage &picture)
{
    QString error;
    media::MirrorFramePtr frame = pool.acquire(picture.width(), picture.height(), &error);
    if (!frame) {
        qWarning().noquote() << "pool:" << error;
        return nullptr;
    }
    const QImage src = picture.convertToFormat(QImage::Format_RGB32);
    auto device = recording::dx::DxDevice::acquireShared();
    // The device context is shared, so its mutex is held during the upload.
    std::lock_guard<std::mutex> lock(device->contextMutex());
    if (!device->context()->updateSubresource(frame->texture(), 0, nullptr, src.constBits(), int(src.bytesPerLine()),
                                              &error)) {
        qWarning().noquote() << "fill:" << error;
        return nullptr;
    }
    return frame;
}

media::MirrorFramePtr decodedFrame(const QString &dir, const QImage &picture, bool textureRoute)
{
    const QString png = dir + QStringLiteral("/picture.png");
    const QString clip = dir + QStringLiteral("/picture.h264");
    if (!picture.save(png))
        return nullptr;
    QByteArray output;
    // Two frames without B-frames, so nothing is reordered, at a low quantiser to stay near the
    // source colours. The conversion matrix and the stream's tags must both say BT.709, or the
    // colours would be decoded with another matrix. Width and height must be even for libx264 with
    // yuv420p.
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-loop", "1", "-i", "file:" + png,
                               "-frames:v", "2", "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-qp", "10",
                               "-pix_fmt", "yuv420p", "-vf", "scale=out_color_matrix=bt709:out_range=tv",
                               "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                               "file:" + clip},
                              &output, 120000);
    if (rc != 0) {
        qWarning().noquote() << "ffmpeg:" << output;
        return nullptr;
    }
    media::VideoDecoder decoder;
    decoder.setTextureRoute(textureRoute);
    media::MirrorFramePtr last;
    // Each delivered frame replaces the one before; the result stays null if none arrives.
    QObject::connect(&decoder, &media::VideoDecoder::mirrorFrameReady, &decoder,
                     [&last](media::MirrorFramePtr f) { last = std::move(f); }, Qt::DirectConnection);
    for (const QByteArray &unit : receiverUnits(clip))
        decoder.decode(unit);
    return last;
}

QImage grabImage(QWidget *widget)
{
    return widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

QColor pixelAt(const QImage &grab, const QWidget *widget, const QPoint &point)
{
    const qreal dpr = widget->devicePixelRatioF();
    // Half a ratio is added to hit the middle of the logical pixel: x = 10 at ratio 2 reads column
    // 21.
    return grab.pixelColor(int(point.x() * dpr + dpr / 2), int(point.y() * dpr + dpr / 2));
}

QRect deviceRect(const QWidget *widget, const QRect &rect)
{
    const qreal dpr = widget->devicePixelRatioF();
    return {qRound(rect.x() * dpr), qRound(rect.y() * dpr), qRound(rect.width() * dpr), qRound(rect.height() * dpr)};
}

bool near(const QColor &a, const QColor &b, int tolerance)
{
    // The limit is inclusive and applies to each channel separately; alpha is ignored.
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance
           && std::abs(a.blue() - b.blue()) <= tolerance;
}

QString describe(const QColor &c)
{
    return QStringLiteral("(%1, %2, %3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

QPoint inRect(const QRect &r, double fx, double fy)
{
    // Fractions must stay below 1: x = 100 and width 50 give 125 for 0.5, but 150, just outside,
    // for 1.
    return {r.x() + int(r.width() * fx), r.y() + int(r.height() * fy)};
}

} // namespace velmarinth::test
