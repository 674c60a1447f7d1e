/*
 * Encodes a test tone with the ffmpeg program and reads it back in two independent ways:
 * libavformat takes out the still encoded packets and the stream parameters, while a further
 * ffmpeg run gives decoded PCM to compare with. The functions share nothing but the file at the
 * given path, so an encode must have succeeded before either reader is called. The packets can
 * then be stored with length prefixes for a reader in another process. Failure comes back as
 * false, and where there is an error argument it may be null.
 */
#include "tests/media/AudioTestMedia.h"

#include "tests/support/TestEnv.h"

#include <QFile>
#include <QtEndian>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace velmarinth::test {

bool encodeSine(const QString &path, const QString &codec, int frequency, int sampleRate, int channels,
                double seconds, QString *error)
{
    QStringList args{QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                     QStringLiteral("-y"), QStringLiteral("-f"), QStringLiteral("lavfi"), QStringLiteral("-i"),
                     QStringLiteral("sine=frequency=%1:sample_rate=%2:duration=%3")
                         .arg(frequency)
                         .arg(sampleRate)
                         .arg(seconds)};
    // Every channel carries the full tone (a plain up-mix would lower it by 3 dB).
    if (channels == 2)
        args << QStringLiteral("-af") << QStringLiteral("pan=stereo|c0=c0|c1=c0");
    else
        args << QStringLiteral("-ac") << QString::number(channels);
    // Any codec name other than "alac" ends up as AAC at 160 kbit/s.
    if (codec == QLatin1String("alac"))
        args << QStringLiteral("-c:a") << QStringLiteral("alac") << QStringLiteral("-sample_fmt")
             << QStringLiteral("s16p");
    else
        args << QStringLiteral("-c:a") << QStringLiteral("aac") << QStringLiteral("-b:a") << QStringLiteral("160k");
    // The container is forced, so the extension of the path does not choose it. The "file:" prefix
    // keeps a colon in the path from being read as a protocol name.
    args << QStringLiteral("-f") << QStringLiteral("mp4") << QStringLiteral("file:") + path;
    QByteArray out;
    const int rc = runProcess(QStringLiteral("ffmpeg"), args, &out, 60000);
    if (rc != 0 && error)
        *error = QStringLiteral("ffmpeg failed (%1): %2").arg(rc).arg(QString::fromUtf8(out));
    return rc == 0;
}

bool demuxPackets(const QString &path, EncodedAudio *out, QString *error)
{
    AVFormatContext *fmt = nullptr;
    if (avformat_open_input(&fmt, QFile::encodeName(path).constData(), nullptr, nullptr) < 0) {
        if (error)
            *error = QStringLiteral("cannot open ") + path;
        return false;
    }
    bool ok = avformat_find_stream_info(fmt, nullptr) >= 0;
    // A failed probe and a file without audio both give a negative index and share the exit below.
    const int index = ok ? av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
    if (index < 0) {
        avformat_close_input(&fmt);
        if (error)
            *error = QStringLiteral("no audio stream in ") + path;
        return false;
    }
    const AVCodecParameters *par = fmt->streams[index]->codecpar;
    out->codec = QString::fromLatin1(avcodec_get_name(par->codec_id));
    out->extradata = QByteArray(reinterpret_cast<const char *>(par->extradata), par->extradata_size);
    out->sampleRate = par->sample_rate;
    out->channels = par->ch_layout.nb_channels;
    out->frameSize = par->frame_size;
    // A reused output must start empty: the frame size fallback below looks only at the first
    // packet.
    out->packets.clear();
    AVPacket *pkt = av_packet_alloc();
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == index) {
            // Without a frame size in the parameters, the first packet's duration is converted to
            // samples: 1920 ticks of 1/90000 s at 48000 Hz give 1024.
            if (out->packets.isEmpty() && out->frameSize <= 0 && pkt->duration > 0)
                out->frameSize = int(av_rescale_q(pkt->duration, fmt->streams[index]->time_base,
                                                  AVRational{1, par->sample_rate}));
            // A deep copy, because the unref below releases the packet's data.
            out->packets.append(QByteArray(reinterpret_cast<const char *>(pkt->data), pkt->size));
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fmt);
    return true;
}

bool ffmpegDecodeF32(const QString &path, QByteArray *pcm, QString *error)
{
    QByteArray out;
    // No rate or channel option is passed, so both stay as in the file; "-" sends the samples to
    // standard output.
    const int rc = runProcess(QStringLiteral("ffmpeg"),
                              {QStringLiteral("-hide_banner"), QStringLiteral("-loglevel"), QStringLiteral("error"),
                               QStringLiteral("-i"), QStringLiteral("file:") + path, QStringLiteral("-f"),
                               QStringLiteral("f32le"), QStringLiteral("-")},
                              &out, 60000);
    if (rc != 0) {
        if (error)
            *error = QStringLiteral("ffmpeg decode failed (%1)").arg(rc);
        return false;
    }
    *pcm = out;
    return true;
}

bool writePacketFile(const QString &path, const QList<QByteArray> &packets)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    for (const QByteArray &p : packets) {
        char len[4];
        // A packet of 300 bytes is preceded by 00 00 01 2C, an empty one by four zero bytes.
        qToBigEndian(quint32(p.size()), len);
        f.write(len, 4);
        f.write(p);
    }
    return f.flush();
}

} // namespace velmarinth::test
