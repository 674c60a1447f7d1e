#pragma once
// Readings of a desktop take's video for its tests: the decoded picture at a
// time (as RGB, read by ffmpeg), the presentation times of the video's
// packets and the frame a file decodes to, by ffprobe.

#include "foundation/AppPaths.h"
#include "tests/support/TestEnv.h"

#include <QColor>
#include <QImage>
#include <QList>
#include <QString>

namespace velmarinth::test::capture {

// The frame shown at `seconds`, decoded by ffmpeg to RGB; null when none.
inline QImage frameAt(const QString &path, double seconds, const QSize &size)
{
    QByteArray out;
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-v", "error", "-ss", QString::number(seconds, 'f', 3), "-i", "file:" + path,
                               "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                              &out, 60000);
    if (rc != 0 || out.size() < qsizetype(size.width()) * size.height() * 3)
        return {};
    QImage image(reinterpret_cast<const uchar *>(out.constData()), size.width(), size.height(), size.width() * 3,
                 QImage::Format_RGB888);
    return image.copy();
}

// Presentation times (seconds) of the video packets, in file order.
inline QList<double> packetTimes(const QString &path)
{
    QByteArray out;
    runProcess(AppPaths::ffprobePath(),
               {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time", "-of", "csv=p=0",
                "file:" + path},
               &out, 60000);
    QList<double> times;
    for (const QByteArray &line : out.split('\n'))
        if (!line.trimmed().isEmpty())
            times.append(line.trimmed().toDouble());
    return times;
}

// A colour is near another when each channel is within `tolerance` (H.264
// at these rates keeps flat colours within a few steps).
inline bool near(const QColor &a, const QColor &b, int tolerance = 40)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
           && qAbs(a.blue() - b.blue()) <= tolerance;
}

inline QString colourText(const QColor &c)
{
    return QStringLiteral("rgb(%1,%2,%3)").arg(c.red()).arg(c.green()).arg(c.blue());
}

} // namespace velmarinth::test::capture
