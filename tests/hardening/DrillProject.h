#pragma once
// The edit projects the project-save drill writes: two different projects,
// large enough (some 2 MB of captions) that a save takes a while and needs
// room on the disk.

#include "recording/edit/SmartProject.h"

namespace velmarinth::test {

inline recording::SmartProject drillProject(int variant)
{
    recording::SmartProject p;
    p.geometry.videoW = 640;
    p.geometry.videoH = 360;
    p.duration = 2.0;
    p.background.enabled = true;
    p.background.style = QStringLiteral("solid");
    p.background.color = variant ? QStringLiteral("#112233") : QStringLiteral("#445566");
    for (int i = 0; i < 8000; ++i) {
        recording::CaptionItem caption;
        caption.tStart = i * 0.001;
        caption.tEnd = caption.tStart + 0.5;
        caption.text = QStringLiteral("Caption %1 of project %2, long enough to make the file large: %3")
                           .arg(i)
                           .arg(variant)
                           .arg(QString(120, QLatin1Char(variant ? 'b' : 'a')));
        p.captions << caption;
    }
    return p;
}

} // namespace velmarinth::test
