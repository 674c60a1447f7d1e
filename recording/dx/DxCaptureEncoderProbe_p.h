#pragma once
// What the availability probe reads of its own trial writer (internal).

#include "recording/dx/DxCaptureEncoder.h"

#include <QStringList>

namespace velmarinth::recording::dx {

struct CaptureEncoderProbe {
    static void markAsProbe(DxCaptureEncoder &encoder);
    static QString encoderDescription(const DxCaptureEncoder &encoder);
    static QString samplesDescription(const DxCaptureEncoder &encoder);
    static bool encoderFound(const DxCaptureEncoder &encoder);
    static bool encoderHardware(const DxCaptureEncoder &encoder);
    static QString encoderName(const DxCaptureEncoder &encoder);
    // The H.264 encoders the device drives itself (what a hardware
    // enumeration lists on a GPU).
    static QStringList deviceEncoders();
};

} // namespace velmarinth::recording::dx
