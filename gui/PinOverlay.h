#pragma once
// Shows the four-digit pairing PIN over its parent (the console page): a dark
// veil with a centred card, fading in and out. GUI thread only.

#include <QRect>
#include <QString>
#include <QWidget>

class QGraphicsOpacityEffect;
class QPropertyAnimation;

namespace velmarinth {

class PinOverlay : public QWidget {
    Q_OBJECT
public:
    explicit PinOverlay(QWidget *parent = nullptr);

    // Covers the parent, shows the PIN and fades in from 0; cancels a fade-out
    // in progress.
    void showPin(const QString &pin);
    // Fades out; once the fade-out ends the overlay hides and emits dismissed.
    void hideAnimated();

    QString pinText() const { return m_pinText; }
    double opacity() const;
    // Tests shorten the 250 ms fades.
    void setFadeDuration(int ms);

    // The card in an overlay of the given size, and the caption's box in it.
    static QRect cardRect(QSize overlay);
    static QRect captionRect(QSize overlay);

signals:
    void dismissed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void onFadeOutFinished();

    QString m_pinText = QStringLiteral("0000");
    QGraphicsOpacityEffect *m_opacityEffect = nullptr;
    QPropertyAnimation *m_fadeAnimation = nullptr;
};

} // namespace velmarinth
