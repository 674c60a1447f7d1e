/*
 * Makes known pictures, moves them into and out of device textures, and runs command-line tools
 * whose output the results can be compared with. Pixels travel as QImage or as tightly packed
 * bytes without row padding, so a device readback and ffmpeg's raw video share one layout. The
 * immediate context is used with the device's context mutex held, and a readback keeps it from the
 * copy until the unmap. Conversion, probing and decoding go through runTool. Failures to create,
 * update or map a texture, or to run a tool, are reported through null or empty results and exit
 * codes.
 */
#include "tests/dx/DxTestUtil.h"

#include "foundation/AppPaths.h"

#include <QColor>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QPainter>
#include <QProcess>

#include <cstdlib>
#include <cstring>

namespace velmarinth::test::dx {

QImage colourBars(int width, int height, int phase)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::black);
    const QRgb bars[] = {qRgb(191, 191, 191), qRgb(191, 191, 0), qRgb(0, 191, 191), qRgb(0, 191, 0),
                         qRgb(191, 0, 191),   qRgb(191, 0, 0),   qRgb(0, 0, 191),   qRgb(16, 16, 16)};
    // Integer division gives the hue sweep whatever rows are left over. A height of 360 splits
    // into 240 rows of bars, 60 of ramp and 60 of hues.
    const int barRows = height * 2 / 3;
    const int rampRows = (height - barRows) / 2;
    for (int y = 0; y < height; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            if (y < barRows) {
                // At width 640 each bar is 80 pixels wide: x = 79 gives 632 / 640 = 0 and x = 80
                // gives 1.
                line[x] = bars[std::min(7, x * 8 / width)];
            } else if (y < barRows + rampRows) {
                // Dividing by width - 1 makes the last column reach exactly 255; the max keeps a
                // one-pixel width from dividing by zero.
                const int v = x * 255 / std::max(1, width - 1);
                line[x] = qRgb(v, v, v);
            } else {
                // The hue stops at 359 because QColor accepts hues from 0 to 359.
                line[x] = QColor::fromHsv((x * 359 / std::max(1, width - 1)), 255, 230).rgb();
            }
        }
    }
    // Phase 0 leaves the plain pattern without a square.
    if (phase > 0) {
        QPainter p(&image);
        const int side = std::max(4, height / 8);
        // The modulo keeps the square inside a picture larger than its side. At 640x360 the side
        // is 45, so phase 1 puts it at (37, 23) and phase 20 at (740 % 595, 460 % 315) = (145,
        // 145).
        p.fillRect(QRect((phase * 37) % std::max(1, width - side), (phase * 23) % std::max(1, height - side), side, side),
                   QColor(255, 255, 255));
    }
    return image;
}

QImage solidImage(int width, int height, QRgb colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

QByteArray packedBgra(const QImage &image)
{
    const QImage rgb = image.format() == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
    QByteArray out;
    out.resize(qsizetype(rgb.width()) * rgb.height() * 4);
    // Copied row by row, because a QImage's bytes per line may exceed width * 4 and that padding
    // must not reach the output.
    for (int y = 0; y < rgb.height(); ++y)
        std::memcpy(out.data() + qsizetype(y) * rgb.width() * 4, rgb.constScanLine(y), size_t(rgb.width()) * 4);
    return out;
}

gpu::TexturePtr uploadImage(DxDevice &device, const QImage &image)
{
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    gpu::TexturePtr texture = device.createTexture(rgb.width(), rgb.height(), gpu::Format::BGRA8,
                                                   gpu::kBindRenderTargetShaderResource);
    if (!texture)
        return {};
    // The texture is created before the lock is taken; the lock covers the context call. The
    // image's own stride is passed along, so no repacking is needed.
    std::lock_guard<std::mutex> lock(device.contextMutex());
    if (!device.context()->updateSubresource(texture.get(), 0, nullptr, rgb.constBits(), int(rgb.bytesPerLine())))
        return {};
    return texture;
}

QByteArray readTexture(DxDevice &device, gpu::Texture *texture, int slice)
{
    // The staging copy keeps the source's size and format but has a single slice and no bind
    // flags, so the CPU can map it. The requested slice always lands in its subresource 0.
    gpu::TextureDesc desc = texture->desc();
    desc.arraySize = 1;
    desc.usage = gpu::Usage::Staging;
    desc.bindFlags = 0;
    desc.miscFlags = 0;
    desc.cpuAccessFlags = gpu::CpuAccessRead;
    gpu::TexturePtr staging = device.device()->createTexture(desc);
    if (!staging)
        return {};
    // Held until return, so other users of this mutex cannot touch the context between the copy,
    // the map and the unmap.
    std::lock_guard<std::mutex> lock(device.contextMutex());
    gpu::ImmediateContext *ctx = device.context();
    if (!ctx->copySubresourceRegion(staging.get(), 0, 0, 0, texture, slice))
        return {};
    gpu::MappedSubresource mapped;
    if (!ctx->map(staging.get(), 0, gpu::MapMode::Read, &mapped))
        return {};
    const bool nv12 = desc.format == gpu::Format::NV12;
    const int rowBytes = nv12 ? desc.width : desc.width * 4;
    // NV12 has one byte per luma pixel plus half as many rows of interleaved CbCr. At 1280x720
    // that is 1080 rows of 1280 bytes, against 720 rows of 5120 for BGRA.
    const int rows = nv12 ? desc.height * 3 / 2 : desc.height;
    QByteArray out;
    out.resize(qsizetype(rowBytes) * rows);
    // The mapped row pitch may be larger than the row's bytes, so source and destination advance
    // by different steps.
    for (int y = 0; y < rows; ++y)
        std::memcpy(out.data() + qsizetype(y) * rowBytes, mapped.data + qsizetype(y) * mapped.rowPitch, size_t(rowBytes));
    ctx->unmap(staging.get(), 0);
    return out;
}

// Reads slice 0 and takes four bytes per pixel, so the texture must be BGRA. The alpha byte is
// copied unchanged; mask it off when comparing colours.
QImage textureImage(DxDevice &device, gpu::Texture *texture)
{
    const QByteArray bytes = readTexture(device, texture);
    QImage image(texture->width(), texture->height(), QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(image.scanLine(y), bytes.constData() + qsizetype(y) * image.width() * 4, size_t(image.width()) * 4);
    return image;
}

gpu::TexturePtr uploadNv12(DxDevice &device, const QByteArray &nv12, int width, int height)
{
    gpu::TexturePtr texture = device.createTexture(width, height, gpu::Format::NV12, gpu::kBindRenderTargetShaderResource);
    // A buffer shorter than width * height * 3 / 2 is refused, since the update would read past
    // its end. Extra bytes are ignored. The row pitch passed below is the width, so the input must
    // have no padding.
    if (!texture || nv12.size() < qsizetype(width) * height * 3 / 2)
        return {};
    std::lock_guard<std::mutex> lock(device.contextMutex());
    if (!device.context()->updateSubresource(texture.get(), 0, nullptr, nv12.constData(), width))
        return {};
    return texture;
}

// Blocks until the program ends or the time is up. The timeout counts from a successful start, and
// output gathered before a timeout is still returned.
ToolOutput runTool(const QString &program, const QStringList &args, const QByteArray &input, int timeoutMs)
{
    ToolOutput result;
    QProcess p;
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return result;
    // Feed stdin in pieces while draining stdout, so large frames never
    // deadlock on full pipes.
    qsizetype written = 0;
    QElapsedTimer t;
    t.start();
    // Without input the write branch below is never entered, so stdin is closed here; otherwise a
    // program reading it would wait for an end of file.
    if (input.isEmpty())
        p.closeWriteChannel();
    while (p.state() != QProcess::NotRunning) {
        // A new piece of up to 1 MiB is queued once less than 1 MiB is pending, so under 2 MiB
        // waits in QProcess at a time. Closing the channel after the last piece still lets the
        // queued bytes go out first.
        if (written < input.size() && p.bytesToWrite() < (1 << 20)) {
            const qsizetype chunk = std::min<qsizetype>(1 << 20, input.size() - written);
            p.write(input.constData() + written, chunk);
            written += chunk;
            if (written == input.size())
                p.closeWriteChannel();
        }
        p.waitForBytesWritten(10);
        p.waitForReadyRead(10);
        result.out += p.readAllStandardOutput();
        result.err += p.readAllStandardError();
        if (t.elapsed() > timeoutMs) {
            p.kill();
            p.waitForFinished(3000);
            result.exitCode = -2;
            return result;
        }
    }
    // Output that arrived between the last read in the loop and the exit is collected here.
    p.waitForFinished(3000);
    result.out += p.readAllStandardOutput();
    result.err += p.readAllStandardError();
    result.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return result;
}

QString ffmpeg()
{
    return AppPaths::ffmpegPath();
}

QString ffprobe()
{
    return AppPaths::ffprobePath();
}

QByteArray ffmpegBgraToNv12(const QByteArray &bgra, int width, int height, const QString &matrix)
{
    // Both ends are raw video on stdin and stdout, so size and pixel format must be spelled out.
    // The result has limited range; any non-zero exit code gives an empty array.
    const ToolOutput r = runTool(ffmpeg(), {"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "bgra",
                                            "-s", QStringLiteral("%1x%2").arg(width).arg(height), "-i", "-", "-vf",
                                            QStringLiteral("scale=out_color_matrix=%1:out_range=tv").arg(matrix),
                                            "-pix_fmt", "nv12", "-f", "rawvideo", "-"},
                                 bgra);
    return r.exitCode == 0 ? r.out : QByteArray();
}

QByteArray ffmpegNv12ToBgra(const QByteArray &nv12, int width, int height, const QString &matrix, bool fullRange)
{
    const ToolOutput r = runTool(ffmpeg(), {"-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "nv12",
                                            "-s", QStringLiteral("%1x%2").arg(width).arg(height), "-i", "-", "-vf",
                                            QStringLiteral("scale=in_color_matrix=%1:in_range=%2")
                                                .arg(matrix, fullRange ? QStringLiteral("pc") : QStringLiteral("tv")),
                                            "-pix_fmt", "bgra", "-f", "rawvideo", "-"},
                                 nv12);
    return r.exitCode == 0 ? r.out : QByteArray();
}

QJsonObject probeFile(const QString &path)
{
    const ToolOutput r = runTool(ffprobe(), {"-v", "error", "-show_streams", "-show_frames", "-of", "json", path});
    // Output that is not a JSON object also ends up as an empty object.
    if (r.exitCode != 0)
        return {};
    return QJsonDocument::fromJson(r.out).object();
}

QList<QByteArray> decodeFrames(const QString &path, int width, int height)
{
    // Passthrough keeps ffmpeg from duplicating or dropping frames to even out the rate, so the
    // count matches what was decoded. No scaling is requested: width and height must be the
    // video's own, or the slices below fall out of step.
    const ToolOutput r = runTool(ffmpeg(), {"-hide_banner", "-loglevel", "error", "-i", path, "-fps_mode", "passthrough",
                                            "-f", "rawvideo", "-pix_fmt", "bgra", "-"});
    QList<QByteArray> frames;
    const qsizetype frameBytes = qsizetype(width) * height * 4;
    if (r.exitCode != 0 || frameBytes <= 0)
        return frames;
    // A trailing partial frame is dropped. At 640x360 each frame takes 921600 bytes.
    for (qsizetype at = 0; at + frameBytes <= r.out.size(); at += frameBytes)
        frames.append(r.out.mid(at, frameBytes));
    return frames;
}

Difference compareBytes(const QByteArray &a, const QByteArray &b, int tolerance)
{
    Difference d;
    if (a.size() != b.size()) {
        // 256 is more than two bytes can differ by, so a size mismatch exceeds any byte tolerance.
        // Sizes 10 and 7 give over = 3 and first = 7, the first offset without a partner.
        d.maxAbs = 256;
        d.over = std::abs(a.size() - b.size());
        d.first = std::min(a.size(), b.size());
        return d;
    }
    const auto *pa = reinterpret_cast<const unsigned char *>(a.constData());
    const auto *pb = reinterpret_cast<const unsigned char *>(b.constData());
    for (qsizetype i = 0; i < a.size(); ++i) {
        const int diff = std::abs(int(pa[i]) - int(pb[i]));
        // The maximum includes differences within the tolerance, so it can be non-zero while over
        // stays 0.
        d.maxAbs = std::max(d.maxAbs, diff);
        if (diff > tolerance) {
            ++d.over;
            if (d.first < 0)
                d.first = i;
        }
    }
    return d;
}

// Both QRect edges are inclusive: QRect(0, 0, 70, h) covers columns 0 to 69. The rectangle must
// lie inside the frame, as nothing is clipped here. An empty one gives 0.
double meanChannel(const QByteArray &bgra, int width, const QRect &rect, int channel)
{
    double sum = 0;
    qint64 n = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            sum += static_cast<unsigned char>(bgra[(qsizetype(y) * width + x) * 4 + channel]);
            ++n;
        }
    return n ? sum / double(n) : 0.0;
}

} // namespace velmarinth::test::dx
