#pragma once
// The sidebar header's account chip: a pill with the signed-in user's
// initials that opens a small account popover ("Manage account", "Sign out"),
// or asks for sign-in while nobody is signed in.
//
// Threads: the GUI thread only; owned by its Qt parent.

#include <QPointer>
#include <QString>
#include <QWidget>

class QFrame;
class QLabel;

namespace velmarinth {

// Two letters for the avatar: "jane.doe@x" gives "JD", "jane@x" gives "JA",
// "_bob@x" gives "B"; an empty address or local part gives "?".
QString initialsFromEmail(const QString &email);

class AccountChip : public QWidget {
    Q_OBJECT
public:
    explicit AccountChip(QWidget *parent = nullptr);

    // An empty address is the signed-out state.
    void setProfile(const QString &email);

    // The popover of the last click while it is shown (tests, screenshots).
    QFrame *popover() const { return m_popover; }

    QLabel *avatarLabel = nullptr;
    QLabel *chevronLabel = nullptr;
    QString email;
    bool signedIn = false;
    bool hovered = false;

signals:
    void manageAccountClicked();
    void signOutClicked();
    void signInClicked();

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void openPopover();

    QPointer<QFrame> m_popover;
};

} // namespace velmarinth
