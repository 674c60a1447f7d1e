/*
 * Turns plain values of a viewed session into header texts, button states, widths and the Guide
 * view's next step. The functions keep no state: the caller passes everything in and applies what
 * comes back. guideTrackingStep is the central decision and uses nearestSnapshot to look for a
 * snapshot close to the playhead; the two share one tolerance.
 */
#include "gui/StagePageRules.h"

#include <QFileInfo>
#include <QFont>
#include <QFontMetrics>
#include <QStringList>

#include <algorithm>
#include <cmath>

namespace velmarinth {

namespace {

constexpr double kNearSnapshotSec = 0.75;

// Works on a copy of the font with a pixel size and weight of its own, so only the family and
// remaining traits of the caller's font affect the width.
int textWidthAt(const QFont &base, int pixelSize, const QString &text)
{
    QFont font = base;
    font.setPixelSize(pixelSize);
    font.setWeight(QFont::Weight(600));
    return QFontMetrics(font).horizontalAdvance(text);
}

} // namespace

QString stageHeaderTitle(bool snapshotOnly, const QString &deviceKind)
{
    if (snapshotOnly)
        return QStringLiteral("Snapshot capture");
    return deviceKind == QLatin1String("desktop") ? QStringLiteral("Screen Recording") : QStringLiteral("iOS Recording");
}

QString stageHeaderDetails(bool snapshotOnly, const QString &recordingPath, double durationSec,
                           const QString &captureModeText, const QString &deviceKind, qint64 fileBytes)
{
    // A length that is not a positive number (NaN from a broken file's
    // metadata included) clears the line rather than printing nonsense.
    if (snapshotOnly || recordingPath.isEmpty() || !std::isfinite(durationSec) || durationSec <= 0)
        return {};
    QStringList parts;
    parts << QFileInfo(recordingPath).fileName();
    parts << clockText(durationSec);
    if (!captureModeText.isEmpty())
        parts << captureModeText;
    else
        parts << (deviceKind == QLatin1String("desktop") ? QStringLiteral("Desktop") : QStringLiteral("iPhone"));
    // The divisor is 1024 x 1024, so 5242880 bytes read "5.0 MB".
    if (fileBytes > 0)
        parts << QStringLiteral("%1 MB").arg(double(fileBytes) / 1048576.0, 0, 'f', 1);
    return parts.join(QStringLiteral(" \u00B7 "));
}

QString slideMetaText(const QString &prefix, int current, int count)
{
    if (!prefix.isEmpty())
        return prefix;
    if (current >= 0 && count > 0)
        return QStringLiteral("Snapshot %1 of %2").arg(current + 1).arg(count);
    return {};
}

// With three snapshots, index 0 allows only next and index 2 only previous. With no current
// snapshot (-1) all three buttons are off, even when there is a recording.
SlideButtons slideButtonStates(int current, int count, bool hasRecording)
{
    SlideButtons states;
    states.previous = current > 0;
    states.next = current >= 0 && current < count - 1;
    states.showInVideo = current >= 0 && hasRecording;
    return states;
}

int modeButtonMinimumWidth(const QFont &buttonFont, const QString &text, const QString &countText)
{
    const int textWidth = textWidthAt(buttonFont, 12, text);
    if (countText.isEmpty())
        return textWidth + 36;
    return textWidth + textWidthAt(buttonFont, 11, countText) + 40;
}

int clampPhoneFrameZoom(int percent)
{
    return std::min(400, std::max(25, percent));
}

QString phoneFrameZoomText(int percent)
{
    return percent == 100 ? QStringLiteral("Fit") : QStringLiteral("%1%").arg(percent);
}

// Scans the whole list, so the times need not be sorted. For times 10.0 and 10.5 and position
// 10.25 both distances are 0.25, and index 1 is returned. Unknown times, negative or not finite,
// are skipped.
int nearestSnapshot(const QList<double> &times, double positionSec)
{
    if (!std::isfinite(positionSec) || positionSec < 0)
        return -1;
    int best = -1;
    double bestDistance = 0;
    for (int i = 0; i < times.size(); ++i) {
        const double time = times.at(i);
        if (!std::isfinite(time) || time < 0)
            continue;
        const double distance = std::abs(time - positionSec);
        if (distance > kNearSnapshotSec)
            continue;
        // "<=": on equal distances the later snapshot of the list wins.
        if (best < 0 || distance <= bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return best;
}

GuideTrackingStep guideTrackingStep(int current, const QList<double> &times, bool playing, double positionSec)
{
    GuideTrackingStep step;
    if (!std::isfinite(positionSec))
        return step;
    // Playback is tested before any snapshot, so passing one while playing does not select it.
    if (playing) {
        step.action = GuideTrackingStep::Action::Play;
        step.meta = QStringLiteral("playing");
        return step;
    }
    const double currentTime = current >= 0 && current < times.size() ? times.at(current) : -1.0;
    // The current snapshot keeps its hold within the tolerance even when another is closer. With
    // times 10.0 and 10.5, current 0 and position 10.4, the step is Settle, not Select 1. Its
    // snapshot field stays -1.
    const bool nearCurrent = current >= 0 && currentTime >= 0 && std::abs(currentTime - positionSec) <= kNearSnapshotSec;
    if (nearCurrent) {
        step.action = GuideTrackingStep::Action::Settle;
        return step;
    }
    const int found = nearestSnapshot(times, positionSec);
    if (found >= 0) {
        step.action = found != current ? GuideTrackingStep::Action::Select : GuideTrackingStep::Action::Settle;
        step.snapshot = found;
        return step;
    }
    step.action = GuideTrackingStep::Action::Scan;
    step.title = clockText(positionSec);
    step.meta = QStringLiteral("not a snapshot yet \u00B7 scanning the video");
    // The new snapshot is numbered after the existing ones: with four in the list the prompt names
    // snapshot 5.
    step.prompt = QStringLiteral("Keep this frame as snapshot %1").arg(times.size() + 1);
    return step;
}

} // namespace velmarinth
