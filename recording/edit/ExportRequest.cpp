/*
 * Turns a project and the caller's output choices into the EditSpec an export runs from. Trim
 * range, sizes and volumes are settled first for every project, and one without smartCapture is
 * returned at that point. Otherwise zooms, clicks, the project copy and the cursor samples follow,
 * the last two log reads going to the session folder.
 */
#include "recording/edit/ExportRequest.h"

#include "recording/edit/ClickPoint.h"
#include "recording/edit/CursorTrack.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"

#include <cmath>

namespace velmarinth::recording {

EditSpec buildExportSpec(const SmartProject &project, const QString &sessionDir, const QString &outputPath,
                         double trimStart, double trimEnd, int width, int height)
{
    EditSpec spec;
    spec.outputPath = outputPath;

    if (width > 0 && height > 0) {
        // Clearing the lowest bit rounds down to an even number: 1279 becomes 1278, and 1280
        // stays.
        spec.outputWidth = width & ~1;
        spec.outputHeight = height & ~1;
    }

    // A time that is not a number means "not given".
    const double start = std::isfinite(trimStart) ? trimStart : 0.0;
    const double end = std::isfinite(trimEnd) ? trimEnd : -1.0;
    const double duration = project.duration;
    // With a duration of 10 s, an end of 9.9995 is not below 9.999 and counts as the end of the
    // take, while 9.5 is kept. Without a known duration, any positive end is kept.
    const bool keepEnd = end > 0.0 && (!(duration > 0.0) || end < duration - 0.001);
    if (start > 0.0 || keepEnd) {
        spec.trimStart = float(std::max(start, 0.0));
        spec.trimEnd = keepEnd ? float(end) : -1.0f;
    } else {
        spec.trimStart = 0.0f;
        spec.trimEnd = -1.0f;
    }

    if (project.geometry.videoW > 0 && project.geometry.videoH > 0)
        spec.outputSize = QSize(project.geometry.videoW, project.geometry.videoH);

    const AudioTrackMix &system = project.audio.system;
    const AudioTrackMix &mic = project.audio.mic;
    spec.systemVolume = system.muted ? 0.0f : float(system.gain);
    spec.micVolume = mic.muted ? 0.0f : float(mic.gain);

    if (!project.smartCapture)
        return spec;

    // With automatic zoom off, only the segments marked as edited take part.
    for (const ZoomSegment &s : project.zoom.segments) {
        if (project.zoom.autoZoom || s.edit)
            spec.zoomSegments.append(s);
    }

    if (project.cursor.enabled && project.cursor.clickFx != QLatin1String("none")) {
        const QString events = project.sources.events.isEmpty() ? SessionLayout::clicksJson() : project.sources.events;
        // The name comes from the project file: only a file inside the folder is read.
        const QString path = sessionFilePath(sessionDir, events);
        std::vector<ClickPoint> clicks;
        if (!path.isEmpty() && readClicksJson(path, clicks))
            spec.clicks = QList<ClickPoint>(clicks.begin(), clicks.end());
    }

    spec.smartComposite = true;
    spec.project = project;
    spec.sessionDir = sessionDir;
    readCursorSamples(sessionDir, spec.cursor);
    return spec;
}

} // namespace velmarinth::recording
