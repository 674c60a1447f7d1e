#pragma once
// Clips for the composite export tests, made by ffmpeg at test time: flat
// grey pictures whose luma carries the frame index (the left half the index
// modulo 16, the right half the index divided by 16, in steps of 12), read
// back from a BGRA picture or from a PNG that ffmpeg grabbed.

#include "tests/export/ExportTestSupport.h"

#include <QImage>
#include <QString>
#include <QStringList>

#include <cmath>

namespace velmarinth::test {

// The geq expression that writes the index into the luma.
inline QString indexLumaFilter()
{
    return QStringLiteral("geq=lum='if(lt(X,W/2),16+12*mod(N,16),16+12*floor(N/16))':cb=128:cr=128");
}

// `frames` pictures at `fps` (lossless H.264 unless `codecArgs` says
// otherwise), plus `extra` arguments before the output (a container's
// options, an audio input's mapping).
inline QString makeIndexClip(const QString &path, double fps, int frames, const QString &size = QStringLiteral("160x90"),
                             const QStringList &codecArgs = {}, const QStringList &inputs = {},
                             const QStringList &extra = {})
{
    QStringList args{"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     QStringLiteral("color=c=black:s=%1:r=%2").arg(size).arg(fps)};
    args << inputs;
    args << "-vf" << indexLumaFilter() << "-frames:v" << QString::number(frames);
    if (codecArgs.isEmpty())
        args << "-c:v" << "libx264" << "-qp" << "0" << "-pix_fmt" << "yuv420p";
    else
        args << codecArgs;
    args << extra << path;
    return runProcess(QStringLiteral("ffmpeg"), args) == 0 ? path : QString();
}

// Limited-range grey (BT.601 or BT.709 alike) back to its luma.
inline int lumaOfGrey(int grey)
{
    return int(std::lround(grey * 219.0 / 255.0)) + 16;
}

// The frame index a picture carries; -1 when a half is not a step value.
inline int frameIndexOf(const QImage &picture)
{
    if (picture.isNull())
        return -1;
    const int y = picture.height() / 2;
    const auto digit = [&](int x) {
        const int luma = lumaOfGrey(qGreen(picture.pixel(x, y)));
        const double d = (luma - 16) / 12.0;
        return std::abs(d - std::round(d)) <= 0.25 ? int(std::round(d)) : -1000;
    };
    const int lo = digit(picture.width() / 4);
    const int hi = digit(picture.width() * 3 / 4);
    if (lo < 0 || hi < 0)
        return -1;
    return lo + 16 * hi;
}

// One picture of a video at `seconds`, as ffmpeg decodes it (RGB32).
inline QImage grabFrame(const QString &video, double seconds, const QString &dir)
{
    const QString png = QDir(dir).filePath(QStringLiteral("grab_%1.png").arg(int(std::lround(seconds * 1000))));
    QFile::remove(png);
    if (runProcess(QStringLiteral("ffmpeg"), {"-hide_banner", "-loglevel", "error", "-y", "-ss",
                                              QString::number(seconds, 'f', 3), "-i", video, "-frames:v", "1", png})
        != 0)
        return {};
    return QImage(png).convertToFormat(QImage::Format_RGB32);
}

} // namespace velmarinth::test
