#pragma once
// Turns a click on the live mirror into a keyframe snapshot when, and only
// when, the click visibly changed the phone's screen: it keeps the picture of
// the moment of the click, looks again half a second later, measures the
// changed share of a coarse grid of samples, and hands the later picture -
// with the click point and the text near it - to the snapshot tracker when
// enough of it changed.
//
// The snapshot tracker is any object that implements
// media::ClickPromotionTarget (declared with Q_INTERFACES); it is called
// directly, through that interface.
//
// Threads: a QObject of the GUI thread. The delayed check is tied to the
// tracker's lifetime (timer context and guarded pointer), and every
// collaborator is held through a guarded pointer.

#include "ai/ocr/OCREngine.h"
#include "media/ClickPromotionTarget.h"
#include "media/FrameCapture.h"

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QString>

namespace velmarinth::recording {

class ClickTracker : public QObject {
    Q_OBJECT
public:
    static constexpr double kChangeThreshold = 0.005;
    static constexpr int kCropRadius = 120;
    static constexpr int kDelayMs = 500;

    explicit ClickTracker(QObject *parent = nullptr);

    void setFrameCapture(media::FrameCapture *frameCapture);
    // false (and nothing is set) when the object does not implement
    // media::ClickPromotionTarget.
    bool setSnapshotTracker(QObject *snapshotTracker);
    void setOcrEngine(ai::OCREngine *engine);

    // Share of the about 32 x 32 sampled pixels whose red, green or blue
    // differs by more than 8; 1 when the sizes differ or either is null.
    static double changedFraction(const QImage &before, const QImage &after);
    // The square read for text around a click, clipped to the picture; empty
    // when nothing of it lies inside.
    static QRect textCrop(const QPoint &click, const QSize &picture);
    // Recognised text near the click: trimmed, its first line, at most 60
    // characters. Empty without an available engine.
    QString targetText(const QImage &picture, const QPoint &click) const;

public slots:
    void onClickRecorded(const QPoint &position);

private:
    void checkClick(const QImage &before, const QPoint &position);

    QPointer<media::FrameCapture> m_frameCapture;
    QPointer<ai::OCREngine> m_ocrEngine;
    QPointer<QObject> m_snapshotTracker;
    media::ClickPromotionTarget *m_promotionTarget = nullptr; // valid while m_snapshotTracker lives
    double m_changeThreshold = kChangeThreshold;
    int m_delayMs = kDelayMs;
};

} // namespace velmarinth::recording
