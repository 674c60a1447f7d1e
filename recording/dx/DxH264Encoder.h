#pragma once
// Encodes NV12 texture leases of the video device into an H.264 elementary
// stream (Annex-B, parameter sets in front of every keyframe) with
// libavcodec's libx264: Main profile, no B-frames, BT.709 limited-range
// colour tags, the export preset and a target bit rate. The leases are
// wrapped as libav frames, never copied on the way in (wrapForLibav); the
// texture stays out of its pool until the encoder lets go of the frame.
// Packets go to the caller as byte arrays; nothing is written to a file.
//
// The device's own encoder counts as its hardware encoder: a hardwareOnly
// open fails when VELMARINTH_DX_OFF=encoder switches it off, so every
// caller's "no hardware encoder" path can be exercised.
//
// Threads: one encoder object is used by one thread at a time and takes no
// lock of its own. probeHardware may be called from any thread: it runs
// under one process-wide mutex and caches its answer per device.

#include "recording/dx/DxDevice.h"
#include "recording/dx/DxTexturePool.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <vector>

namespace velmarinth::recording::dx {

class DxH264Encoder {
public:
    struct Config {
        int width = 0;   // positive and even (NV12)
        int height = 0;  // positive and even
        int fps = 30;
        int bitRate = 16000000;
        int gop = 60;    // keyframe interval in frames
        bool hardwareOnly = true;
    };

    DxH264Encoder();
    ~DxH264Encoder();
    DxH264Encoder(const DxH264Encoder &) = delete;
    DxH264Encoder &operator=(const DxH264Encoder &) = delete;

    // Closes a previous run first. False with a reason in error (may be null).
    bool open(std::shared_ptr<DxDevice> device, const Config &config, QString *error = nullptr);
    // Submits one NV12 lease of the configured size at pts (in 1/fps units)
    // and appends every packet that is ready. A failure leaves the encoder
    // open; packets appended before it stay in `packets`.
    bool encode(const std::shared_ptr<DxTexture> &lease, qint64 pts, std::vector<QByteArray> &packets,
                QString *error = nullptr);
    // Signals the end of the stream (once) and appends what remains.
    bool flush(std::vector<QByteArray> &packets, QString *error = nullptr);
    void close();
    bool isOpen() const;

    // Frames accepted and packets produced since open.
    qint64 framesIn() const;
    qint64 packetsOut() const;

    // Whether the device's H.264 encoder opens (a 320x240 trial, once per
    // device; a failure is cached too). detail says what was found or why not.
    static bool probeHardware(const std::shared_ptr<DxDevice> &device, QString *detail = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> m_d;
};

} // namespace velmarinth::recording::dx
