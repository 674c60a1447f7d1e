#pragma once
// The 44 px bar across the top of the stage window: brand, the AirPlay
// receiver's chip, the AI token balance, the account button and the settings
// button. The main window creates it; the controller feeds it through the
// slots and listens to the two signals. GUI thread only.

#include <QIcon>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

namespace velmarinth::stage {

class StageChip;

// Two letters for the account avatar: the first letters of the first two
// parts of the address's local part (split at ".", "_" and "-"), else its
// first two characters; "?" when there is no local part.
QString initialsFor(const QString &email);

// The text shown for a token total; the sum is taken in 64 bits and clamped
// to the int range so that large balances never show a negative total.
qint64 tokenTotal(int monthlyRemaining, int bonusTokens);

class StageTopBar : public QWidget {
    Q_OBJECT
public:
    explicit StageTopBar(QWidget *parent = nullptr);

    // The content row, exposed for layout checks.
    QWidget *contentRow() const { return m_row; }
    StageChip *connectionChip() const { return m_chip; }
    QPushButton *tokenChip() const { return m_tokenChip; }
    QPushButton *accountButton() const { return m_accountButton; }
    QPushButton *settingsButton() const { return m_settingsButton; }
    QLabel *avatarLabel() const { return m_avatar; }

signals:
    void settingsRequested();
    void accountRequested();

public slots:
    void setConnectionState(bool connected, const QString &deviceName);
    void setConnectionState(bool connected) { setConnectionState(connected, QString()); }
    void setTokenBalance(int monthlyRemaining, int bonusTokens, int monthlyLimit);
    void setUserProfile(const QString &email);
    // The receiver name the idle chip advertises; follows every change of
    // the stored name so the chip never names a stale receiver.
    void setReceiverName(const QString &name);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildLayout();
    void applyStyle();
    void showIdle();

    QWidget *m_row = nullptr;
    StageChip *m_chip = nullptr;
    QPushButton *m_tokenChip = nullptr;
    QPushButton *m_accountButton = nullptr;
    QPushButton *m_settingsButton = nullptr;
    QLabel *m_avatar = nullptr;
    QIcon m_tokenIcon;
    QString m_receiverName = QStringLiteral("Velmarinth");
    bool m_connected = false;
    QString m_deviceName;
};

} // namespace velmarinth::stage
