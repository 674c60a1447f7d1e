#pragma once
// The small widgets every stage surface is built from, so that cards, chips
// and buttons look alike everywhere: a plain card frame, a status chip with
// an optional dot and a rounded push button in the three dialog variants.
// The on/off toggle of the kit is StageSwitch (its own header). Each widget
// sets up its look in its constructor; owners only place it and connect
// Qt's own button signals. GUI thread only.

#include <QColor>
#include <QFrame>
#include <QPushButton>
#include <QString>

namespace velmarinth::stage {

// The push-button variants of dialogButtonStyle.
enum ButtonVariant { Primary = 0, Danger = 1, Secondary = 2 };

// The chip's style sheet for `selector`; a chip whose dynamic property
// "chipOn" is true (after a re-polish) gets the accent look.
QString chipStyleSheet(const QString &selector);

class StageCard : public QFrame {
    Q_OBJECT
public:
    explicit StageCard(QWidget *parent = nullptr);
};

class StageChip : public QPushButton {
    Q_OBJECT
public:
    explicit StageChip(const QString &text, QWidget *parent = nullptr);

    // An invalid colour removes the dot. Also restores the caption given at
    // construction (an owner showing another caption sets it afterwards).
    void setDotColor(const QColor &color);
    QColor dotColor() const { return m_dotColor; }

private:
    void refresh();

    QString m_text;
    QColor m_dotColor;
};

class StagePillButton : public QPushButton {
    Q_OBJECT
public:
    StagePillButton(const QString &text, int variant, QWidget *parent = nullptr);

    int variant() const { return m_variant; }

private:
    void applyStyle();

    int m_variant = Primary;
};

} // namespace velmarinth::stage
