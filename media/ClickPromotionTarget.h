#pragma once
// Where the click tracker hands a click that visibly changed the mirrored
// screen: the picture after the click, the click point and the text near it.
// The snapshot tracker implements it; the tracker finds it on the object it
// is given through qobject_cast, so an object without it is refused when it
// is set, and every call is typed.
//
// Called on the GUI thread (the click tracker's thread).

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QString>

namespace velmarinth::media {

class ClickPromotionTarget {
public:
    virtual ~ClickPromotionTarget() = default;
    virtual void onClickPromoted(const QImage &frame, const QPoint &clickPosition, const QString &clickTarget) = 0;
};

} // namespace velmarinth::media

#define VELMARINTH_CLICK_PROMOTION_TARGET_IID "app.velmarinth.ClickPromotionTarget/1"
Q_DECLARE_INTERFACE(velmarinth::media::ClickPromotionTarget, VELMARINTH_CLICK_PROMOTION_TARGET_IID)
