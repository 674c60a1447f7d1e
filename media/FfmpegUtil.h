#pragma once
// Small FFmpeg helpers shared by the media pipeline. Safe from any thread.

#include <QString>

extern "C" {
#include <libavutil/hwcontext.h>
}

struct AVBufferRef;
struct AVFrame;
struct AVPacket;

namespace velmarinth::media {

// Once per process: network initialisation and a line with the library
// versions.
void initFfmpegOnce();

QString avErrorString(int error);
// The pixel format's name, or "unknown".
QString pixelFormatName(int format);
// True for formats whose frames live in a hardware surface.
bool isHwPixelFormat(int format);

// Allocation with a warning when it fails.
AVFrame *allocFrame();
AVPacket *allocPacket();

// A hardware device context of the type (no device name, no options), or
// null with a warning.
AVBufferRef *createHwDeviceContext(AVHWDeviceType type);

} // namespace velmarinth::media
