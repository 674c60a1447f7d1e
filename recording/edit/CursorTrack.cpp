/*
 * Builds the cursor track by streaming the session's pointer log straight into the caller's list,
 * one sample per event, and converting positions to video pixels in a second pass. Times become
 * seconds on arrival. A log that is too large empties the list again and is the one failure that
 * logs a warning.
 */
#include "recording/edit/CursorTrack.h"

#include "recording/edit/ClickLog.h"
#include "recording/edit/SessionFile.h"
#include "recording/edit/SessionLayout.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcCursorTrack, "velmarinth.recording.cursortrack")

namespace velmarinth::recording {
namespace {

// Samples keep the raw screen points until the geometry is known; it may
// come after the events in the file.
class SampleReceiver : public ClickLogReceiver {
public:
    explicit SampleReceiver(QList<CursorSample> &samples) : m_samples(samples) {}

    void beginEvents(qsizetype count) override
    {
        m_samples.clear();
        m_samples.reserve(count);
    }

    void event(const ClickLogEvent &e) override { m_samples.append(CursorSample{e.t / 1000.0, e.x, e.y, e.type == 1}); }

private:
    QList<CursorSample> &m_samples;
};

} // namespace

bool readCursorSamples(const QString &sessionDir, QList<CursorSample> &samples)
{
    samples.clear();
    const QString path = sessionFilePath(sessionDir, SessionLayout::clicksJson());
    if (path.isEmpty())
        return false;
    ClickLogGeometry geometry;
    SampleReceiver receiver(samples);
    QString why;
    switch (readClickLog(path, geometry, receiver, &why)) {
    case ClickLogStatus::Read:
        break;
    case ClickLogStatus::NotOpened:
        return false;
    case ClickLogStatus::TooLarge:
        qCWarning(lcCursorTrack).noquote() << "cursor track not read:" << why;
        samples.clear();
        return false;
    }
    for (CursorSample &s : samples) {
        // Origin and position are both in screen points, so the subtraction comes before the
        // scale: x 350 with origin 100 and 2 pixels per point gives 500.
        s.x = (s.x - geometry.originXpts) * geometry.pxPerPt;
        s.y = (s.y - geometry.originYpts) * geometry.pxPerPt;
    }
    return true;
}

} // namespace velmarinth::recording
