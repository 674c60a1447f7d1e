/*
 * Maps layout codes to their stored texts and back through one table indexed by code, so both
 * directions share the same spelling.
 */
#include "recording/edit/SmartProject.h"

namespace velmarinth::recording {
namespace {

// Texts of codes 1..8, in code order; code 0 is "br".
constexpr const char *kLayoutTexts[] = {"br", "bl", "tr", "tl", "tc", "ml", "mr", "bc", "cc"};

} // namespace

CameraLayout cameraLayoutFromString(const QString &text)
{
    // Code 0 is not searched because its text "br" gives the same result through the fallback.
    for (int code = 1; code <= 8; ++code) {
        if (text == QLatin1String(kLayoutTexts[code]))
            return CameraLayout(code);
    }
    return CameraLayout::BottomRight;
}

QString cameraLayoutToString(CameraLayout layout)
{
    const int code = int(layout);
    if (code < 1 || code > 8)
        return QStringLiteral("br");
    return QLatin1String(kLayoutTexts[code]);
}

} // namespace velmarinth::recording
