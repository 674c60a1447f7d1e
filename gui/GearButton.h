#pragma once
// The sidebar header's settings gear: a painted cog, drawn in the accent
// colour on a faint plate while the settings page is open.
//
// Threads: the GUI thread only; owned by its Qt parent.

#include <QPushButton>

namespace velmarinth {

class GearButton : public QPushButton {
    Q_OBJECT
public:
    explicit GearButton(QWidget *parent = nullptr);

    // The sidebar sets it and repaints; the button never changes it.
    bool active = false;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace velmarinth
