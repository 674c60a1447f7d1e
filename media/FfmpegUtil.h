#pragma once
// Small FFmpeg helpers shared by the media pipeline. Safe from any thread.

#include <QString>

#include <functional>

extern "C" {
#include <libavutil/hwcontext.h>
}

struct AVBufferRef;
struct AVCodecContext;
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

// avcodec_send_packet that never loses the packet: a decoder that still
// holds output refuses input with AVERROR(EAGAIN), so `drain` is called to
// take that output and the packet is sent again (twice at most). Returns
// the last send's result.
int sendPacketDraining(AVCodecContext *context, const AVPacket *packet, const std::function<void()> &drain);

// A hardware device context of the type (no device name, no options), or
// null with a warning.
AVBufferRef *createHwDeviceContext(AVHWDeviceType type);

} // namespace velmarinth::media
