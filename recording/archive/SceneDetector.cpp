/*
 * Each frame passed to processFrame() is timed against a clock that starts with the first frame,
 * and at most one per interval is reduced to a small grey square and scored against the previous
 * one. A low score marks a change; a long enough run of high scores marks a dwell. The stored
 * times count from that clock start, so they mean something only while m_started holds, and
 * reset() clears them together.
 */
#include "recording/archive/SceneDetector.h"

#include <cmath>

namespace velmarinth::recording {

SceneDetector::SceneDetector(QObject *parent) : QObject(parent), m_clock(steadyClock()) {}

void SceneDetector::setClock(MonotonicClock clock)
{
    // An empty function falls back to the steady clock, so m_clock can be called without a check.
    // The start time is not retaken here: after swapping in a clock with another origin, call
    // reset() before the next frame.
    m_clock = clock ? std::move(clock) : steadyClock();
}

qint64 SceneDetector::elapsedMs() const
{
    return m_clock() - m_clockStartMs;
}

bool SceneDetector::wantsFrame() const
{
    if (!m_enabled)
        return false;
    if (!m_started)
        return true;
    return elapsedMs() - m_lastAnalysisMs >= kAnalyseEveryMs;
}

void SceneDetector::reset()
{
    m_reference = QImage();
    m_started = false;
    m_lastAnalysisMs = 0;
    m_lastSceneReportMs = 0;
    m_lastChangeMs = 0;
    m_dwellReported = false;
}

void SceneDetector::processFrame(const QImage &frame)
{
    if (!m_enabled || frame.isNull())
        return;
    if (!m_started) {
        m_clockStartMs = m_clock();
        m_started = true;
        m_lastChangeMs = 0;
    }
    const qint64 t = elapsedMs();
    // Counts frames the interval check below then drops, so this is not the number of analyses.
    ++m_framesSeen;
    // The frame that starts the clock only starts it: the first analysis
    // (which takes the reference) comes 0.2 s later.
    if (t - m_lastAnalysisMs < kAnalyseEveryMs)
        return;
    m_lastAnalysisMs = t;

    const QImage current = reduced(frame);
    if (m_reference.isNull()) {
        m_reference = current;
        m_lastChangeMs = t;
        return;
    }

    const float s = similarityOfReduced(current, m_reference);
    if (s < kChangeBelow) {
        m_lastChangeMs = t;
        m_dwellReported = false;
        // The gap also runs from the clock start: a change at 400 ms is not reported. A change
        // held back here is not reported later, since the reference moves on, but it still
        // restarts the dwell timer.
        if (t - m_lastSceneReportMs >= kSceneReportGapMs) {
            ++m_scenesReported;
            m_lastSceneReportMs = t;
            emit sceneChanged(frame, double(s));
        }
    } else if (!m_dwellReported && t - m_lastChangeMs >= kDwellAfterMs) {
        ++m_dwellsReported;
        m_dwellReported = true;
        emit dwellDetected(frame);
    }
    // Replaced after still frames too, so a slow fade whose steps each score 0.85 or more never
    // counts as a change.
    m_reference = current;
}

QImage SceneDetector::reduced(const QImage &image)
{
    if (image.isNull())
        return {};
    return image.scaled(kSide, kSide, Qt::IgnoreAspectRatio, Qt::FastTransformation)
        .convertToFormat(QImage::Format_Grayscale8);
}

float SceneDetector::similarity(const QImage &a, const QImage &b)
{
    if (a.isNull() || b.isNull())
        return 0.0f;
    return similarityOfReduced(reduced(a), reduced(b));
}

float SceneDetector::similarityOfReduced(const QImage &a, const QImage &b)
{
    // The loops below read kSide bytes from each of kSide rows, which only this size and one-byte
    // format guarantee.
    if (a.isNull() || b.isNull() || a.size() != QSize(kSide, kSide) || b.size() != QSize(kSide, kSide)
        || a.format() != QImage::Format_Grayscale8 || b.format() != QImage::Format_Grayscale8)
        return 0.0f;
    constexpr double n = double(kSide) * kSide;
    double sumA = 0;
    double sumB = 0;
    for (int y = 0; y < kSide; ++y) {
        const uchar *ra = a.constScanLine(y);
        const uchar *rb = b.constScanLine(y);
        for (int x = 0; x < kSide; ++x) {
            sumA += ra[x];
            sumB += rb[x];
        }
    }
    const double ma = sumA / n;
    const double mb = sumB / n;
    double varA = 0;
    double varB = 0;
    double absDiff = 0;
    for (int y = 0; y < kSide; ++y) {
        const uchar *ra = a.constScanLine(y);
        const uchar *rb = b.constScanLine(y);
        for (int x = 0; x < kSide; ++x) {
            const double da = ra[x] - ma;
            const double db = rb[x] - mb;
            varA += da * da;
            varB += db * db;
            absDiff += std::abs(double(ra[x]) - double(rb[x]));
        }
    }
    const double sa = std::sqrt(varA / n);
    const double sb = std::sqrt(varB / n);
    if (sa < 1.0 || sb < 1.0) {
        // A nearly flat picture has no structure to correlate: compare the
        // grey levels themselves.
        const double s = 1.0 - 4.0 * absDiff / (255.0 * n);
        // Flat grey 100 against 110 gives 1 - 40/255 = 0.843, a change; against 109 it gives
        // 0.859, still the same scene.
        return float(qMax(0.0, s));
    }
    // Normalised correlation: a uniform brightness or contrast shift barely lowers it, and an
    // inverted picture goes negative and is clamped to 0.
    double sum = 0;
    for (int y = 0; y < kSide; ++y) {
        const uchar *ra = a.constScanLine(y);
        const uchar *rb = b.constScanLine(y);
        for (int x = 0; x < kSide; ++x)
            sum += ((ra[x] - ma) / (sa + 1e-8)) * ((rb[x] - mb) / (sb + 1e-8));
    }
    return float(qBound(0.0, sum / n, 1.0));
}

} // namespace velmarinth::recording
