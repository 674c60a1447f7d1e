/*
 * Paints source pictures, runs them through the renderer and measures what comes out. A composite
 * from makeComposite goes first to layersFor, which fills the four image slots, and then with
 * those layers to renderFrame; both calls need the same composite, time and output size, or the
 * overlay belongs to another frame. The measuring functions read finished pixels or, for PSNR,
 * files already on disk. Nothing is kept between calls here except what the caller's overlay cache
 * holds.
 */
#include "tests/render/RenderTestSupport.h"

#include "tests/support/TestEnv.h"

#include <QPainter>
#include <QProcess>
#include <QRegularExpression>
#include <QtEndian>

#include <cmath>

namespace velmarinth::test::render {

SmartProject plainProject()
{
    SmartProject p;
    p.smartCapture = true;
    p.geometry.videoW = 1920;
    p.geometry.videoH = 1080;
    p.duration = 10.0;
    p.cursor.enabled = false;
    return p;
}

std::shared_ptr<const SmartComposite> makeComposite(SmartProject project, QList<CursorSample> cursor)
{
    return std::make_shared<const SmartComposite>(std::move(project), std::move(cursor));
}

QImage flatImage(int width, int height, QRgb colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// With an odd width the middle column goes to the right: width 5 gives 2 columns left and 3 right.
QImage halvesImage(int width, int height, QRgb left, QRgb right)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = x < width / 2 ? left : right;
    }
    return image;
}

// The cell at the top left is black, and cell must be above 0 because it divides. With cell 8, (8,
// 0) is white (1 + 0 is odd) and (8, 8) is black again.
QImage checkerImage(int width, int height, int cell)
{
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x)
            row[x] = ((x / cell + y / cell) % 2) ? 0xffffffff : 0xff000000;
    }
    return image;
}

QImage detailImage(int width, int height, int phase)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter p(&image);
    static const QRgb bars[] = {0xffc0c0c0, 0xffc0c000, 0xff00c0c0, 0xff00c000, 0xffc000c0, 0xffc00000, 0xff0000c0};
    // Rounded up so that seven bars reach the right edge: 640 gives 92, and 7 * 92 = 644, the
    // surplus being clipped.
    const int barW = (width + 6) / 7;
    for (int i = 0; i < 7; ++i)
        p.fillRect(QRect(i * barW, 0, barW, height * 2 / 3), QColor::fromRgb(bars[i]));
    QLinearGradient ramp(0, 0, width, 0);
    ramp.setColorAt(0.0, Qt::black);
    ramp.setColorAt(1.0, Qt::white);
    // The extra row covers what the integer divisions drop. At height 100 the ramp starts at 66
    // and 100 / 6 is 16, which would leave row 82 unpainted before the hue strip at 83, and a new
    // QImage holds undefined pixels.
    p.fillRect(QRect(0, height * 2 / 3, width, height / 6 + 1), ramp);
    QLinearGradient hue(0, 0, width, 0);
    hue.setColorAt(0.0, Qt::red);
    hue.setColorAt(0.5, Qt::green);
    hue.setColorAt(1.0, Qt::blue);
    p.fillRect(QRect(0, height * 5 / 6, width, height - height * 5 / 6), hue);
    p.setPen(QPen(Qt::white, std::max(2, width / 320)));
    for (int x = 0; x < width; x += std::max(8, width / 40))
        p.drawLine(x, height / 6, x, height / 3);
    const int side = std::max(4, height / 8);
    // Each phase moves the square 37 pixels, wrapping before it leaves the picture: at 640x360 the
    // side is 45, so phase 16 puts it at 592 and phase 17 at 629 % 595 = 34.
    p.fillRect(QRect((phase * 37) % std::max(1, width - side), height / 2, side, side), Qt::magenta);
    p.end();
    return image;
}

Layers layersFor(const SmartComposite &composite, double t, QSize output, const QImage &screen, const QImage &camera,
                 const QImage &iphone, MarksOverlayCache *overlay)
{
    // The slot order is the one the renderer reads: screen, camera, iPhone, overlay. A slot
    // without a picture stays a null image.
    Layers l;
    l.images[0] = screen;
    l.images[1] = camera;
    l.images[2] = iphone;
    if (overlay && !screen.isNull()) {
        // The overlay covers only the fitted video, not the whole output: a 960x720 screen in
        // 640x360 gives a 480x360 overlay.
        const QRectF video = videoRectFor(QSizeF(screen.size()), QRectF(QPointF(0, 0), QSizeF(output)));
        l.images[3] = marksOverlayImage(*overlay, composite, t,
                                        QSize(int(std::lround(video.width())), int(std::lround(video.height()))));
    }
    return l;
}

QImage renderFrame(const SmartComposite &composite, double t, QSize output, const Layers &layers)
{
    QImage target(output, QImage::Format_RGB32);
    // A new QImage is uninitialised, so the fill keeps frames comparable.
    target.fill(Qt::white);
    renderSmartFrame(target, composite, t, layers.images);
    return target;
}

// For example (0.25, 0.25, 0.5, 0.5) in a 640x360 frame at the origin is (160, 90, 320, 180).
QRectF mapRect(const RectN &n, const QRectF &r)
{
    return QRectF(r.x() + r.width() * n.x, r.y() + r.height() * n.y, r.width() * n.w, r.height() * n.h);
}

// Alpha is left out, so two colours that differ only there have distance 0.
int colourDistance(QRgb a, QRgb b)
{
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

QString rgbText(QRgb c)
{
    return QStringLiteral("rgb(%1, %2, %3)").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c));
}

// Mean of the squares less the square of the mean, in one pass. Half black and half white gives
// 32512.5 - 127.5 * 127.5 = 16256.25; a flat area gives about 0, and so does an empty rectangle.
// The rectangle must lie inside the image.
double greyVariance(const QImage &image, const QRect &rect)
{
    double sum = 0.0, sum2 = 0.0;
    qint64 n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const double g = qGray(image.pixel(x, y));
            sum += g;
            sum2 += g * g;
            ++n;
        }
    }
    if (n == 0)
        return 0.0;
    const double mean = sum / double(n);
    return sum2 / double(n) - mean * mean;
}

double ffmpegPsnr(const QString &pngA, const QString &pngB, QString *log)
{
    QProcess ffmpeg;
    // The "file:" prefix keeps a colon in a path from being read as a protocol. Both inputs become
    // rgb24, so alpha does not count, and the null output leaves only the statistics on stderr.
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-hide_banner"), QStringLiteral("-nostdin"), QStringLiteral("-i"),
                  QStringLiteral("file:") + pngA, QStringLiteral("-i"), QStringLiteral("file:") + pngB,
                  QStringLiteral("-lavfi"), QStringLiteral("[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]psnr"),
                  QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    // A program that cannot start also ends here, since waitForFinished then returns false.
    if (!ffmpeg.waitForFinished(120000) || ffmpeg.exitStatus() != QProcess::NormalExit || ffmpeg.exitCode() != 0) {
        if (log)
            *log = QString::fromLocal8Bit(ffmpeg.readAllStandardError());
        return -1.0;
    }
    const QString err = QString::fromLocal8Bit(ffmpeg.readAllStandardError());
    if (log)
        *log = err;
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("average:(inf|[0-9.]+)")).match(err);
    if (!m.hasMatch())
        return -1.0;
    // Identical pictures have no error and so an infinite PSNR; a large finite number lets callers
    // use a plain "at least" comparison.
    if (m.captured(1) == QLatin1String("inf"))
        return 1000.0;
    return m.captured(1).toDouble();
}

QString shotsFolder()
{
    return qEnvironmentVariable("VELMARINTH_RENDER_SHOTS");
}

namespace {

quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xffffffffu;
    for (char ch : data) {
        // Through quint8, because a negative char would be sign-extended and disturb the upper 24
        // bits.
        crc ^= quint8(ch);
        // Bit by bit, lowest first: 0u - (crc & 1u) is all ones or zero, so the polynomial is
        // applied only when the bit shifted out was 1.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The length counts the body alone, while the CRC covers type and body. An empty body still makes
// 12 bytes: length, type and CRC.
QByteArray chunk(const char *type, const QByteArray &body)
{
    QByteArray out;
    quint32 len = qToBigEndian(quint32(body.size()));
    out.append(reinterpret_cast<const char *>(&len), 4);
    const QByteArray typed = QByteArray(type) + body;
    out.append(typed);
    const quint32 crc = qToBigEndian(crc32(typed));
    out.append(reinterpret_cast<const char *>(&crc), 4);
    return out;
}

} // namespace

// The claim costs nothing to write: side 16000 would decode to 1,024,000,000 bytes at four per
// pixel, yet the file has 65. Signature and checksums are correct, so a reader gets as far as the
// claimed size.
QByteArray pngHeaderClaiming(int width, int height)
{
    QByteArray ihdr;
    const quint32 w = qToBigEndian(quint32(width));
    const quint32 h = qToBigEndian(quint32(height));
    ihdr.append(reinterpret_cast<const char *>(&w), 4);
    ihdr.append(reinterpret_cast<const char *>(&h), 4);
    ihdr.append(char(8)); // bit depth
    ihdr.append(char(6)); // RGBA
    ihdr.append(char(0));
    ihdr.append(char(0));
    ihdr.append(char(0));
    // A valid, tiny zlib stream: the decoder would inflate it to nothing.
    const QByteArray idat = QByteArray::fromHex("789c030000000001");
    return QByteArray::fromHex("89504e470d0a1a0a") + chunk("IHDR", ihdr) + chunk("IDAT", idat)
        + chunk("IEND", QByteArray());
}

} // namespace velmarinth::test::render
