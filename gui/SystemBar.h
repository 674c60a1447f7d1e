#pragma once
// The connection pill over the live view: a status dot, the sender's name
// (or "Connecting to …") and, once connected, "Disconnect". Shown only while
// a sender is connecting or connected and the owner has not asked it away
// (Focus Mode).
//
// Threads: the GUI thread only; owned by its Qt parent.

#include <QFrame>
#include <QLabel>
#include <QString>

class QPushButton;

namespace velmarinth {

// The name the connected pill shows: whole up to 20 characters, else its
// first 18 and "…"; a surrogate pair is never cut in two.
QString systemBarDisplayName(const QString &deviceName);

// The pill's name: its text is the whole string the pill was given; where
// the room beside the Disconnect button is narrower, it paints the text cut
// at a letter with an ellipsis rather than clipped mid-letter, and gives the
// layout no minimum of its own (a long name pushed the button out of the
// fixed-width pill).
class PillNameLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
    // What paintEvent draws: the text, or the part of it that fits and an ellipsis.
    QString shownText() const;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
};

class SystemBar : public QFrame {
    Q_OBJECT
public:
    explicit SystemBar(QWidget *parent = nullptr);

    void setConnecting(const QString &deviceName);
    void setConnected(const QString &deviceName);
    void setDisconnected();
    // The owner's wish; the bar shows only with a connection as well.
    void setBarVisible(bool visible);

    bool connected = false;
    bool barRequested = true;
    QLabel *dot = nullptr;
    PillNameLabel *nameLabel = nullptr;
    QFrame *separator = nullptr;
    QPushButton *disconnectButton = nullptr;

signals:
    void disconnectClicked();
    void sizeChanged();
    void visibilityChanged(bool visible);

private:
    void buildUi();
    void applyVisibility();
    void setDotColour(const QString &colour);
};

} // namespace velmarinth
