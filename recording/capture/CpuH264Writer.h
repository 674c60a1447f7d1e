#pragma once
// The CPU writer of a desktop take: RGB32 frames from system memory,
// converted to 4:2:0 by libswscale, encoded by libx264 (Main profile, the
// take's average bit rate) and muxed into an MP4 by libavformat, all in
// process. The file is fragmented (a keyframe and a fragment at least every
// 2 s, each flushed at once), so a killed program or a full disk still
// leaves a playable file up to the last complete fragment.
//
// Frames carry a sample time in 100-nanosecond ticks; the writer places a
// frame at the nearest frame index of its rate. x264 encodes on threads of
// its own, so writeFrame mostly returns before the picture is encoded.
//
// Threads: one owner at a time (the capture source's pace tick on the GUI
// thread, then the finalisation job); no lock of its own.

#include <QImage>
#include <QString>
#include <QtGlobal>

#include <memory>

namespace velmarinth::recording {

class CpuH264Writer {
public:
    CpuH264Writer();
    // Closes an open writer without finishing it (see close()).
    ~CpuH264Writer();
    CpuH264Writer(const CpuH264Writer &) = delete;
    CpuH264Writer &operator=(const CpuH264Writer &) = delete;

    // width and height positive and even. False with the reason when the
    // encoder or the file cannot be opened (nothing is left behind).
    bool open(const QString &path, int width, int height, int fps, int bitrate, QString *error = nullptr);
    // image: any format (RGB32 is converted without a copy), exactly the
    // writer's size. sampleTime and duration in 100-ns ticks. False when
    // not writing, for a wrong size, a time not after the last frame's, or
    // when encoding or writing the file failed (a full disk).
    bool writeFrame(const QImage &image, qint64 sampleTime, qint64 duration, QString *error = nullptr);
    // Encodes what is queued and writes the file's end. False when that
    // failed; the file keeps whatever complete fragments it holds.
    bool finalize(QString *error = nullptr);
    // Ends without finishing and deletes the file: for a take that never
    // really started.
    void close();

    bool isWriting() const;
    // "received=%1 encoded=%2 processed=%3 queuedBytes=%4" (frames given,
    // frames encoded, packets written, bytes written) while writing, else
    // "n/a".
    QString stats() const;
    QString path() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_d;
};

} // namespace velmarinth::recording
