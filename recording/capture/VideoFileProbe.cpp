#include "recording/capture/VideoFileProbe.h"

#include "recording/dx/FragmentedMp4Repair.h"

#include <QDebug>
#include <QFileInfo>
#include <QtGlobal>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace velmarinth::recording {

VideoFileFacts probeVideoFile(const QString &path)
{
    VideoFileFacts facts;
    // libavformat believes a fragment's sample count and reserves an index
    // entry for each before reading any: checked against the file first.
    if (!dx::fragmentRunsFitFile(path)) {
        qWarning().noquote() << "probeVideoFile: a fragment of" << path << "claims more samples than the file holds";
        return facts;
    }
    AVDictionary *options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    AVFormatContext *context = nullptr;
    const QByteArray url = "file:" + QFileInfo(path).absoluteFilePath().toUtf8();
    const int opened = avformat_open_input(&context, url.constData(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0)
        return facts;
    const auto firstVideo = [context] {
        for (unsigned i = 0; i < context->nb_streams; ++i)
            if (context->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                return int(i);
        return -1;
    };
    int video = firstVideo();
    // The container's header usually gives the picture size; a file whose
    // header does not is probed further.
    if (video < 0 || context->streams[video]->codecpar->width <= 0) {
        if (avformat_find_stream_info(context, nullptr) >= 0)
            video = firstVideo();
    }
    if (video >= 0) {
        // A header that gives one side only (or a negative one) gives no
        // picture size: the take's canvas is made from both.
        const AVCodecParameters *par = context->streams[video]->codecpar;
        if (par->width > 0 && par->height > 0) {
            facts.width = par->width;
            facts.height = par->height;
        }
        const AVRational tb = context->streams[video]->time_base;
        AVPacket *packet = av_packet_alloc();
        qint64 first = AV_NOPTS_VALUE;
        qint64 last = AV_NOPTS_VALUE;
        while (packet && av_read_frame(context, packet) >= 0) {
            if (packet->stream_index == video && packet->pts != AV_NOPTS_VALUE) {
                ++facts.frames;
                const qint64 end = packet->pts + qMax<qint64>(packet->duration, 0);
                first = first == AV_NOPTS_VALUE ? packet->pts : qMin(first, packet->pts);
                last = last == AV_NOPTS_VALUE ? end : qMax(last, end);
            }
            av_packet_unref(packet);
        }
        av_packet_free(&packet);
        if (first != AV_NOPTS_VALUE && last > first)
            facts.seconds = double(last - first) * av_q2d(tb);
    }
    avformat_close_input(&context);
    return facts;
}

} // namespace velmarinth::recording
