#pragma once
// The layer videos of the device export (internal to it and its tests): a
// source that decodes on the device and falls back to the CPU decoder with
// one upload per frame, the sample-and-hold timing of a layer on the
// export's timeline, the iPhone layer and the camera segments.
//
// Threads: everything here runs on the export's thread. The CPU upload
// takes the device's context mutex.

#include "recording/dx/DxDevice.h"
#include "recording/dx/DxFrameSource.h"
#include "recording/dx/DxTexturePool.h"
#include "recording/edit/CameraSegments.h"
#include "recording/edit/SmartProject.h"
#include "recording/render/LibavFrameSource.h"

#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <vector>

namespace velmarinth::recording::dx {

class ExportLayerSource {
public:
    explicit ExportLayerSource(std::shared_ptr<DxDevice> device) : m_device(std::move(device)) {}

    bool open(const QString &path, double startSec, double durationSec, const QSize &decodeSize, int fps);
    bool readFrame(std::shared_ptr<DxTexture> &lease);
    QString errorText() const;
    void close();
    bool gpuDecode() const { return m_gpuDecode; }
    bool isOpen() const { return m_gpu || m_cpu; }

private:
    std::shared_ptr<DxDevice> m_device;
    std::unique_ptr<DxFrameSource> m_gpu;
    std::unique_ptr<LibavFrameSource> m_cpu;
    std::unique_ptr<DxTexturePool> m_uploadPool;
    QString m_error;
    bool m_gpuDecode = false;
};

struct ExportLayerTrack {
    explicit ExportLayerTrack(std::shared_ptr<DxDevice> device) : source(std::move(device)) {}
    ExportLayerSource source;
    bool active = false;
    double offsetSec = 0.0; // where the layer's file begins on the recording's timeline
    double startSec = 0.0;  // where in the file decoding began
    qint64 framesRead = 0;
    std::shared_ptr<DxTexture> frame;
    int fps = 30;

    // The newest frame whose nominal time is not later than t; none before
    // the layer's offset. After the file ends the last frame stays.
    std::shared_ptr<DxTexture> frameAt(double t);
};

// What opening a layer needs of the export.
struct ExportLayerContext {
    std::shared_ptr<DxDevice> device;
    QString sessionDir;
    double exportStartSec = 0.0;
    int fps = 30;
    std::function<void(const QString &)> note;
};

// The iPhone layer, or null when it is off, missing, unreadable (each but
// "off" with its note) or fails to start (logged).
std::unique_ptr<ExportLayerTrack> openIphoneLayer(const SmartProject &project, const QSize &target,
                                                  const ExportLayerContext &context);

class ExportCameraSegments {
public:
    // One record per existing segment file; one note when any is missing.
    void prepare(const SmartProject &project, const QSize &target, const ExportLayerContext &context);
    // The camera frame at t: opens the segment that covers t on first use,
    // releases segments whose end has passed.
    std::shared_ptr<DxTexture> frameAt(double t);
    void closeAll();
    int count() const { return int(m_records.size()); }
    // Tracks open now (tests).
    int openCount() const;
    QStringList inputs() const;

private:
    struct Record {
        CameraSegmentFile file;
        bool tried = false;
        std::unique_ptr<ExportLayerTrack> track;
    };
    std::vector<Record> m_records;
    QSize m_target;
    ExportLayerContext m_context;
};

} // namespace velmarinth::recording::dx
