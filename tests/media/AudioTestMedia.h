#pragma once
// Real encoded audio for the audio-path tests: a sine tone encoded by the
// ffmpeg program, split into its codec packets with libavformat, and the
// ffmpeg program's own decode of the same file for comparison.

#include <QByteArray>
#include <QList>
#include <QString>

namespace velmarinth::test {

struct EncodedAudio {
    QString codec; // libavcodec name of the encoder ("aac", "alac")
    QByteArray extradata;
    QList<QByteArray> packets;
    int sampleRate = 0;
    int channels = 0;
    int frameSize = 0; // samples per packet
};

// Encodes `seconds` of an ffmpeg sine (amplitude 1/8 in every channel) to
// `path` (.m4a).
// codec: "aac" (AAC-LC) or "alac" (16-bit).
bool encodeSine(const QString &path, const QString &codec, int frequency, int sampleRate, int channels,
                double seconds, QString *error);

// The audio packets of a file, in order.
bool demuxPackets(const QString &path, EncodedAudio *out, QString *error);

// The ffmpeg program's decode of a file as interleaved float32 at the file's rate.
bool ffmpegDecodeF32(const QString &path, QByteArray *pcm, QString *error);

// Packets as a file of 4-byte big-endian lengths each followed by the bytes
// (read by rtp_sender.py).
bool writePacketFile(const QString &path, const QList<QByteArray> &packets);

} // namespace velmarinth::test
