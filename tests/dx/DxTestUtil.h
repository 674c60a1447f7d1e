#pragma once
// Helpers shared by the video device tests: test pictures, textures in and
// out of the device, and the ffmpeg / ffprobe command line as outside peers.

#include "recording/dx/DxDevice.h"

#include <QByteArray>
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace velmarinth::test::dx {

namespace gpu = velmarinth::platform::gpu;
using velmarinth::recording::dx::DxDevice;

// Colour bars over the top two thirds, a grey ramp and a hue sweep below,
// and a moving square whose position follows `phase` (for distinct frames).
QImage colourBars(int width, int height, int phase = 0);
// A single-colour image (RGB32).
QImage solidImage(int width, int height, QRgb colour);

// Tightly packed bytes of an RGB32 image (B, G, R, A per pixel).
QByteArray packedBgra(const QImage &image);

// A BGRA texture of the image's size holding its pixels.
gpu::TexturePtr uploadImage(DxDevice &device, const QImage &image);
// A texture's slice read back through a staging copy, tightly packed (NV12:
// Y rows, then CbCr rows).
QByteArray readTexture(DxDevice &device, gpu::Texture *texture, int slice = 0);
// An RGB32 image of a BGRA texture.
QImage textureImage(DxDevice &device, gpu::Texture *texture);
// An NV12 texture holding packed NV12 bytes.
gpu::TexturePtr uploadNv12(DxDevice &device, const QByteArray &nv12, int width, int height);

struct ToolOutput {
    int exitCode = -1; // -1: did not start or crashed; -2: timed out
    QByteArray out;
    QByteArray err;
};
// Runs a program with an argument list; stdout and stderr kept apart.
ToolOutput runTool(const QString &program, const QStringList &args, const QByteArray &input = {},
                   int timeoutMs = 120000);

QString ffmpeg();
QString ffprobe();

// ffmpeg's own conversions, for comparison.
QByteArray ffmpegBgraToNv12(const QByteArray &bgra, int width, int height, const QString &matrix);
QByteArray ffmpegNv12ToBgra(const QByteArray &nv12, int width, int height, const QString &matrix, bool fullRange);

// ffprobe -show_streams -show_frames as JSON; empty on failure.
QJsonObject probeFile(const QString &path);
// Every frame of a video file decoded to packed BGRA.
QList<QByteArray> decodeFrames(const QString &path, int width, int height);

struct Difference {
    int maxAbs = 0;
    qint64 over = 0;   // bytes differing by more than the tolerance
    qint64 first = -1; // offset of the first such byte
};
Difference compareBytes(const QByteArray &a, const QByteArray &b, int tolerance);

// Mean of one BGRA channel (0 = B, 1 = G, 2 = R) over a rectangle of a packed frame.
double meanChannel(const QByteArray &bgra, int width, const QRect &rect, int channel);

} // namespace velmarinth::test::dx
