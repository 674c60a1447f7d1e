#pragma once
// A large painted, checkable card with which the console home picks what to
// record: a preview picture, the source's title, a check badge when chosen,
// a lift while hovered and a focus ring. The cards of one row are
// auto-exclusive; the owner reacts to `toggled`. GUI thread only.

#include <QPushButton>
#include <QString>

class QPainter;
class QSvgRenderer;

namespace velmarinth::stage {

class StageSourceCard : public QPushButton {
    Q_OBJECT
public:
    StageSourceCard(const QString &key, const QString &title, const QString &iconPath, const QString &toolTip,
                    QWidget *parent = nullptr);

    // "full", "window", "region" or "iphone".
    QString key() const { return m_key; }
    QString title() const { return m_title; }
    QSize sizeHint() const override;

    // The card's outline and its preview panel for a widget rectangle.
    static QRect cardRect(const QRect &widgetRect, bool lifted);
    static QRect previewRect(const QRect &cardRect);

    // The phone outline, scaled uniformly into `target` and centred.
    static void paintPhoneIllustration(QPainter &painter, const QRectF &target);

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_key;
    QString m_title;
    QSvgRenderer *m_icon = nullptr;
    bool m_hovered = false;
};

} // namespace velmarinth::stage
