#pragma once
// The stage's full-window settings page: a navigation column of five
// sections (Capture, AirPlay, Storage, Account, Updates) beside a stack of
// scrollable section pages. Every control applies at once and is reported
// through a signal; the controller stores and forwards. Everything runs on
// the GUI thread except the sessions folder's size, which one job at a time
// computes on the global pool (it gets its own copy of the path and a stop
// flag; its result is taken back on the GUI thread).

#include <QByteArray>
#include <QFutureWatcher>
#include <QPointer>
#include <QString>
#include <QVector>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace velmarinth::stage {

class StageSettingsPage : public QWidget {
    Q_OBJECT
public:
    explicit StageSettingsPage(QWidget *parent = nullptr);
    ~StageSettingsPage() override;

    // Picks a new sessions folder; the default is the platform folder dialog.
    // Tests put a scripted chooser here. Returns an empty string on cancel.
    using FolderChooser = std::function<QString(QWidget *parent, const QString &current)>;
    void setFolderChooser(FolderChooser chooser) { m_folderChooser = std::move(chooser); }

    void showSection(int index);
    int currentSection() const;
    int sectionCount() const;
    QString navSubtitle(int index) const;

    // For checks from tests: the controls by role.
    QLineEdit *receiverNameEdit() const { return m_receiverNameEdit; }
    QCheckBox *pinSwitch() const { return m_pinSwitch; }
    QCheckBox *focusModeSwitch() const { return m_focusModeSwitch; }
    QLabel *connectHintLabel() const { return m_connectHintLabel; }
    QLabel *pathLabel() const { return m_pathLabel; }
    QLabel *usageLabel() const { return m_usageLabel; }
    QLabel *saveErrorLabel() const { return m_saveErrorLabel; }
    QPushButton *changeFolderButton() const { return m_changeFolderButton; }
    QPushButton *checkNowButton() const { return m_checkNowButton; }
    QPushButton *backButton() const { return m_backButton; }
    bool folderSizeRunning() const { return m_folderSizeWatcher.isRunning(); }

signals:
    void backRequested();
    void receiverNameChanged(const QString &name);
    void pinToggleChanged(bool enabled);
    void sessionsFolderChanged(const QString &path);
    void tourRequested();
    void aiReportRequested();
    void signInClicked();
    void signOutClicked();
    // The folder size the Storage section shows was computed (tests wait on it).
    void folderSizeShown(qint64 bytes);

public slots:
    void setFocusModeChecked(bool checked);
    void setFocusModeAvailable(bool available);
    void setUserProfile(const QString &email);
    void setTokenBalance(int monthlyRemaining, int bonusTokens, int monthlyLimit);
    void chooseSessionsFolder();

private:
    void buildNav(QWidget *nav);
    void buildCaptureSection();
    void buildAirPlaySection();
    void buildStorageSection();
    void buildAccountSection();
    void buildUpdatesSection();
    void commitReceiverName();
    void updateConnectHint();
    void updateStorageLabels(const QString &folder);
    void startFolderSizeJob();
    void onFolderSizeFinished();
    void refreshTokenSummary();

    QVector<QPushButton *> m_navItems;
    QStackedWidget *m_stack = nullptr;
    QPushButton *m_backButton = nullptr;

    QLineEdit *m_receiverNameEdit = nullptr;
    QCheckBox *m_pinSwitch = nullptr;
    QCheckBox *m_focusModeSwitch = nullptr;
    QLabel *m_connectHintLabel = nullptr;
    QTimer *m_receiverNameTimer = nullptr;

    QLabel *m_pathLabel = nullptr;
    QLabel *m_usageLabel = nullptr;
    QLabel *m_saveErrorLabel = nullptr;
    QPushButton *m_changeFolderButton = nullptr;
    QString m_usageText;
    QFutureWatcher<qint64> m_folderSizeWatcher;
    QString m_folderSizePath;
    std::shared_ptr<std::atomic<bool>> m_folderSizeStop;
    FolderChooser m_folderChooser;

    QLabel *m_emailLabel = nullptr;
    QLabel *m_tokenLabel = nullptr;
    QPushButton *m_signInButton = nullptr;
    QPushButton *m_signOutButton = nullptr;
    QString m_email;
    bool m_haveBalance = false;
    qint64 m_tokenTotal = 0;

    QPushButton *m_checkNowButton = nullptr;
};

} // namespace velmarinth::stage
