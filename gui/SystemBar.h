#pragma once
// The connection pill over the live view: a status dot, the sender's name
// (or "Connecting to …") and, once connected, "Disconnect". Shown only while
// a sender is connecting or connected and the owner has not asked it away
// (Focus Mode).
//
// Threads: the GUI thread only; owned by its Qt parent.

#include <QFrame>
#include <QString>

class QLabel;
class QPushButton;

namespace velmarinth {

// The name the connected pill shows: whole up to 20 characters, else its
// first 18 and "…"; a surrogate pair is never cut in two.
QString systemBarDisplayName(const QString &deviceName);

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
    QLabel *nameLabel = nullptr;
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
