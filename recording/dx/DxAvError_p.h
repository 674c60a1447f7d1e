#pragma once
// libav error codes as readable text (internal to the video device stack).

#include <QString>

extern "C" {
#include <libavutil/error.h>
}

namespace velmarinth::recording::dx::detail {

// av_strerror's text, or "ffmpeg error %1" when it has none.
inline QString avErrorText(int code)
{
    char buffer[64] = {};
    if (av_strerror(code, buffer, sizeof buffer) < 0)
        return QStringLiteral("ffmpeg error %1").arg(code);
    return QString::fromUtf8(buffer);
}

} // namespace velmarinth::recording::dx::detail
