#pragma once
// Reads an H.264 video file and hands out its pictures at a fixed output
// frame rate as BGRA texture leases of the video device. libavcodec decodes
// (one thread: several exports' layers share the cores), and each picture
// reaches its lease in one scaling and colour pass straight into the
// texture's memory (BT.601 or BT.709 limited range in, as the stream says).
// A picture that stays on screen for several output frames is repeated as a
// copy of the last lease. Other codecs are refused, so that the caller takes
// its CPU decoder instead.
//
// Files are outside input: only plain local files are opened, and streams
// or decoded pictures larger than the CPU decoder's bounds are refused
// before anything of that size is allocated.
//
// Threads: one source is used by one thread at a time. The repeat copy runs
// under the device's context mutex. Leases handed out stay valid after close
// and destruction; they go back to their pool when the caller drops them.

#include "recording/dx/DxDevice.h"
#include "recording/dx/DxTexturePool.h"

#include <QSize>
#include <QString>

#include <memory>

namespace velmarinth::recording::dx {

class DxFrameSource {
public:
    struct Options {
        double startSec = 0.0;
        double durationSec = -1.0; // <= 0: to the end of the file
        int fps = 30;
        QSize outputSize;          // invalid or empty: the file's own size (each side rounded down to even)
        int maxInFlight = 8;       // leases the caller may hold at once; below 1 counts as 1
    };

    explicit DxFrameSource(std::shared_ptr<DxDevice> device);
    ~DxFrameSource();
    DxFrameSource(const DxFrameSource &) = delete;
    DxFrameSource &operator=(const DxFrameSource &) = delete;

    // On success the first picture has been decoded (or the file proved to
    // have none). False with errorString() set; the source is then closed.
    bool open(const QString &path, const Options &options);
    // The next output frame in a new lease; false at the end of the range or
    // stream, or on an error (errorString() then says which).
    bool readFrame(std::shared_ptr<DxTexture> &lease);
    void close();
    QString errorString() const;

    QSize sourceSize() const;
    QSize outputSize() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_d;
};

} // namespace velmarinth::recording::dx
