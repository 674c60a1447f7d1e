#pragma once
// The source-info query shared by the record stream and describeSource:
// the callback fills a SourceQuery from the server's answer.

#include "platform/pulse/PulseSources.h"

#include <pulse/pulseaudio.h>

namespace velmarinth::platform::pulse::detail {

struct SourceQuery {
    bool done = false;
    bool found = false;
    SourceDescription source;
};

inline void onSourceInfo(pa_context *, const pa_source_info *info, int eol, void *userdata)
{
    auto *query = static_cast<SourceQuery *>(userdata);
    if (eol != 0) {
        query->done = true;
        return;
    }
    if (info && !query->found) {
        query->found = true;
        query->source.name = QString::fromUtf8(info->name);
        query->source.description = QString::fromUtf8(info->description ? info->description : "");
        query->source.isMonitor = info->monitor_of_sink != PA_INVALID_INDEX;
        query->source.monitorOf = QString::fromUtf8(info->monitor_of_sink_name ? info->monitor_of_sink_name : "");
    }
}

} // namespace velmarinth::platform::pulse::detail
