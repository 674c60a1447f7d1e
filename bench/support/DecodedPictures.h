#pragma once
// Phone pictures as the software decoder leaves them, for benchmarks of what
// the mirror frame's consumers pay: frames of ffmpeg's testsrc2 pattern kept
// as planar YUV 4:2:0 behind one shared converter (media::DecodedPicture),
// turned into pixels only by whoever asks. Made once per size and count.

#include "foundation/AppPaths.h"
#include "media/DecodedPicture.h"
#include "media/MirrorFrame.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QtGlobal>

#include <cstring>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace velmarinth::bench {

inline std::vector<std::shared_ptr<const media::MirrorFramePicture>> decodedTestsrcPictures(int w, int h, int count)
{
    std::vector<std::shared_ptr<const media::MirrorFramePicture>> v;
    QProcess p;
    p.start(AppPaths::ffmpegPath(),
            {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
             QStringLiteral("testsrc2=size=%1x%2:rate=30").arg(w).arg(h), "-frames:v", QString::number(count),
             "-pix_fmt", "yuv420p", "-f", "rawvideo", "-"});
    p.waitForFinished(-1);
    const QByteArray raw = p.readAllStandardOutput();
    const qsizetype luma = qsizetype(w) * h;
    const qsizetype chroma = luma / 4;
    auto converter = std::make_shared<media::PictureConverter>();
    for (int i = 0; i < count && (i + 1) * (luma + 2 * chroma) <= raw.size(); ++i) {
        AVFrame *frame = av_frame_alloc();
        frame->format = AV_PIX_FMT_YUV420P;
        frame->width = w;
        frame->height = h;
        av_frame_get_buffer(frame, 0);
        const char *src = raw.constData() + i * (luma + 2 * chroma);
        for (int y = 0; y < h; ++y)
            std::memcpy(frame->data[0] + y * frame->linesize[0], src + y * w, size_t(w));
        src += luma;
        for (int plane = 1; plane <= 2; ++plane) {
            for (int y = 0; y < h / 2; ++y)
                std::memcpy(frame->data[plane] + y * frame->linesize[plane], src + y * (w / 2), size_t(w / 2));
            src += chroma;
        }
        v.push_back(media::DecodedPicture::keep(frame, media::PictureColour{}, converter));
        av_frame_free(&frame);
    }
    if (int(v.size()) != count)
        qFatal("could not make the decoded pictures with ffmpeg");
    return v;
}

} // namespace velmarinth::bench
