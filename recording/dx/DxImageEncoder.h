#pragma once
// An H.264 MP4 writer on the video device for frames a recorder already has,
// as QImages of the writer's size or as BGRA textures of any size.
//
// Images are uploaded into one texture that lives as long as the take;
// textures are scaled into a capture canvas (made on the first texture
// frame: fitted, centred, black bars) and never copied to the CPU. Frame
// indices go unchanged to DxCaptureEncoder (see there for timestamps and the
// backlog rule). open() first asks DxCaptureEncoder::isAvailable; recorders
// fall back to an ffmpeg process when open fails.
//
// Threads: one thread at a time (a recorder's frame timer or frame worker,
// then a pool thread for close, which can take a while). Uploads and canvas
// work take the device's context mutex around immediate-context calls; the
// caller must not hold it.

#include "recording/dx/DxDevice.h"

#include <QImage>
#include <QRect>
#include <QString>
#include <QtGlobal>

#include <memory>

namespace velmarinth::recording::dx {

class DxImageEncoder {
public:
    struct Config {
        QString path;    // the MP4 to write
        int width = 0;   // even, at least 2
        int height = 0;  // even, at least 2
        int fps = 30;
        int bitrate = 0; // bits per second; 0 means the capture encoder's default
        int fragmentMs = 0; // fragmented MP4 (see DxCaptureEncoder::Config)
    };

    DxImageEncoder();
    ~DxImageEncoder(); // an open take is aborted: its file is deleted
    DxImageEncoder(const DxImageEncoder &) = delete;
    DxImageEncoder &operator=(const DxImageEncoder &) = delete;

    bool open(const Config &config, QString *error = nullptr);
    // image: exactly the writer's size; any format (alpha is not used).
    bool writeImage(const QImage &image, qint64 frameIndex, QString *error = nullptr);
    // A BGRA texture of any size; sourceRect (empty: whole texture) is fitted
    // into the frame.
    bool writeTexture(gpu::Texture *texture, const QRect &sourceRect, qint64 frameIndex, QString *error = nullptr);
    bool repeatLastFrame(qint64 frameIndex, QString *error = nullptr);
    // The capture encoder's statistics while open, else "closed".
    QString stats() const;
    // Completes the file; the writer is closed afterwards even on failure.
    bool close(QString *error = nullptr);

    bool isOpen() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_d;
};

} // namespace velmarinth::recording::dx
