#pragma once
// Watches the live mirror picture and reports when the screen content
// changes (a new scene) and when it has stayed still for a while (a dwell).
// At most five frames a second are analysed; each analysed frame is compared
// with the previous analysed one through a grey-level similarity, and scene
// reports are at most one a second.
//
// The caller asks wantsFrame() before turning a mirror frame into an image,
// so frames the detector would ignore cost nothing.
//
// Threads: a QObject of the GUI thread; every call comes from there.

#include "foundation/MonotonicClock.h"

#include <QImage>
#include <QObject>

namespace velmarinth::recording {

class SceneDetector : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kAnalyseEveryMs = 200;
    static constexpr qint64 kSceneReportGapMs = 1000;
    static constexpr qint64 kDwellAfterMs = 3000;
    static constexpr float kChangeBelow = 0.85f;
    static constexpr int kSide = 256;

    explicit SceneDetector(QObject *parent = nullptr);

    // Milliseconds from any fixed origin; the process's steady clock unless
    // a test gives its own.
    void setClock(MonotonicClock clock);

    bool isEnabled() const { return m_enabled; }
    // False when disabled; true before the first frame (since construction
    // or reset); otherwise true once 0.2 s have passed since the last
    // analysis.
    bool wantsFrame() const;
    // Back to idle: the next analysed frame only becomes the reference. The
    // counters are kept.
    void reset();

    int framesSeen() const { return m_framesSeen; }
    int scenesReported() const { return m_scenesReported; }
    int dwellsReported() const { return m_dwellsReported; }

    // 0..1: 1 for equal pictures, below 0.85 for a new scene; 0 when either
    // is null. Both are reduced to 256 x 256 grey first (aspect ignored).
    static float similarity(const QImage &a, const QImage &b);
    // The reduced grey copy similarity() compares.
    static QImage reduced(const QImage &image);
    // similarity() of two reduced copies.
    static float similarityOfReduced(const QImage &a, const QImage &b);

public slots:
    void processFrame(const QImage &frame);

signals:
    void sceneChanged(const QImage &frame, double similarity);
    void dwellDetected(const QImage &frame);

private:
    qint64 elapsedMs() const;

    MonotonicClock m_clock;
    bool m_enabled = true;
    // Only the reduced grey copy of the last analysed frame is kept: it is
    // all a comparison reads, and reducing each frame once halves the work.
    QImage m_reference;
    qint64 m_clockStartMs = 0;
    bool m_started = false;
    qint64 m_lastAnalysisMs = 0;
    qint64 m_lastSceneReportMs = 0;
    qint64 m_lastChangeMs = 0;
    bool m_dwellReported = false;
    int m_framesSeen = 0;
    int m_scenesReported = 0;
    int m_dwellsReported = 0;
};

} // namespace velmarinth::recording
