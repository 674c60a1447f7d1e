/*
 * Has ffmpeg write raw frames to its standard output, then cuts that byte stream into images of
 * equal size; any shortfall ends the program, so callers get exactly the count they asked for.
 */
#pragma once
// Pictures for benchmarks: frames of ffmpeg's testsrc2 pattern (moving,
// detailed, the same on every run), decoded once into RGB32 images.

#include "foundation/AppPaths.h"

#include <QImage>
#include <QProcess>
#include <QString>

#include <cstring>
#include <vector>

namespace velmarinth::bench {

inline std::vector<QImage> testsrcFrames(int w, int h, int count)
{
    std::vector<QImage> v;
    QProcess p;
    // The bgra byte order matches Format_RGB32 on a little-endian machine, so rows are copied
    // without conversion.
    p.start(AppPaths::ffmpegPath(), {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                     QStringLiteral("testsrc2=size=%1x%2:rate=30").arg(w).arg(h), "-frames:v",
                                     QString::number(count), "-pix_fmt", "bgra", "-f", "rawvideo", "-"});
    p.waitForFinished(-1);
    const QByteArray raw = p.readAllStandardOutput();
    // Widened before multiplying: 1920 by 1080 gives 8,294,400 bytes per frame.
    const qsizetype bytes = qsizetype(w) * h * 4;
    for (int i = 0; i < count && (i + 1) * bytes <= raw.size(); ++i) {
        QImage image(w, h, QImage::Format_RGB32);
        for (int y = 0; y < h; ++y)
            std::memcpy(image.scanLine(y), raw.constData() + i * bytes + qsizetype(y) * w * 4, size_t(w) * 4);
        v.push_back(image);
    }
    if (int(v.size()) != count)
        qFatal("could not make the test frames with ffmpeg");
    return v;
}

} // namespace velmarinth::bench
