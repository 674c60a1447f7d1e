#pragma once
// libav error codes as readable text (internal to the video device stack):
// the same text as the public ffmpegErrorText, under the name the device
// stack's code uses.

#include "recording/render/LibavFrameSource.h"

#include <QString>

extern "C" {
#include <libavutil/error.h>
}

namespace velmarinth::recording::dx::detail {

inline QString avErrorText(int code)
{
    return ffmpegErrorText(code);
}

} // namespace velmarinth::recording::dx::detail
