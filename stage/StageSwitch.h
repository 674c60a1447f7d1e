#pragma once
// The stage's on/off toggle: a painted 48 x 32 switch on top of QCheckBox.
// It adds no signals: owners connect QCheckBox's own `toggled`. A press
// anywhere on the widget toggles it, not only on an indicator. GUI thread only.

#include <QCheckBox>

namespace velmarinth::stage {

class StageSwitch : public QCheckBox {
public:
    explicit StageSwitch(QWidget *parent = nullptr);

protected:
    bool hitButton(const QPoint &pos) const override;
    void paintEvent(QPaintEvent *event) override;
};

} // namespace velmarinth::stage
