#pragma once
// The stage's full-window settings page: a navigation column of five
// sections (Capture, AirPlay, Storage, Account, Updates) beside a stack of
// scrollable section pages. Every control applies at once and is reported
// through a signal; the controller stores and forwards. Voice processing and
// recording quality are stored by the page itself, before their signals. The
// device lists are read the first time the Capture section is seen (reading
// cameras starts the desktop's device monitor, so never at construction).
// Everything runs on the GUI thread except the sessions folder's size, which
// one job at a time computes on the global pool (it gets its own copy of the
// path and a stop flag; its result is taken back on the GUI thread), and the
// device lists, read on the capture-device reader thread (CaptureDeviceLoader)
// so the section shows at once and its lists fill when the read returns.

#include <QByteArray>
#include <QFutureWatcher>
#include <QPointer>
#include <QString>
#include <QVector>
#include <QWidget>

#include "stage/CaptureDeviceSource.h"
#include "stage/StageHomeInterfaces.h"

#include <atomic>
#include <functional>
#include <memory>

class QAbstractButton;
class QCheckBox;
class QLabel;
class QComboBox;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QTimer;

namespace velmarinth::stage {

class StageSettingsPage : public QWidget, public MicTestViewInterface {
    Q_OBJECT
public:
    explicit StageSettingsPage(QWidget *parent = nullptr);
    ~StageSettingsPage() override;

    // Where the Capture section's device lists come from (the system's
    // unless a test gives its own). Takes effect at the next read.
    void setDeviceSource(const CaptureDeviceSource &source);
    // A read was asked for (it may still be out).
    bool devicesPopulated() const { return m_devicesPopulated; }
    // A read of the device lists is out; they are filled when it returns.
    bool devicesLoading() const;
    QByteArray currentCameraId() const;
    QByteArray currentMicId() const;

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
    // Under the devices and recording settings: shown, naming the folder,
    // while the last of them could not be written.
    QLabel *deviceSaveErrorLabel() const { return m_deviceSaveErrorLabel; }
    QPushButton *chooseFolderButton() const { return m_chooseFolderButton; }
    QPushButton *checkNowButton() const { return m_checkNowButton; }
    QPushButton *backButton() const { return m_backButton; }
    QComboBox *cameraCombo() const { return m_cameraCombo; }
    QComboBox *micCombo() const { return m_micCombo; }
    QPushButton *testMicButton() const { return m_testMicButton; }
    QProgressBar *micLevelBar() const { return m_micLevelBar; }
    QLabel *micTestLabel() const { return m_micTestLabel; }
    QCheckBox *voiceClaritySwitch() const { return m_voiceClaritySwitch; }
    QCheckBox *echoCancellationSwitch() const { return m_echoCancellationSwitch; }
    QCheckBox *systemAudioSwitch() const { return m_systemAudioSwitch; }
    QPushButton *resolution1080Button() const { return m_resolution1080Button; }
    QPushButton *resolutionNativeButton() const { return m_resolutionNativeButton; }
    QPushButton *frameRate30Button() const { return m_frameRate30Button; }
    QPushButton *frameRate60Button() const { return m_frameRate60Button; }
    QLabel *avatarLabel() const { return m_avatarLabel; }
    QLabel *emailLabel() const { return m_emailLabel; }
    QLabel *accountCaptionLabel() const { return m_accountCaptionLabel; }
    QPushButton *signInButton() const { return m_signInButton; }
    QWidget *signOutRow() const { return m_signOutRow; }
    QPushButton *signOutButton() const { return m_signOutButton; }
    QLabel *tokensLabel() const { return m_tokensLabel; }
    QProgressBar *tokenBar() const { return m_tokenBar; }
    QLabel *tokenDetailLabel() const { return m_tokenDetailLabel; }
    QCheckBox *analyticsSwitch() const { return m_analyticsSwitch; }
    QPushButton *whatWeCollectButton() const { return m_whatWeCollectButton; }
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
    void analyticsToggleChanged(bool enabled);
    void cameraDeviceChanged(const QByteArray &deviceId);
    void micDeviceChanged(const QByteArray &deviceId);
    void testMicClicked();
    void voiceClarityChanged(bool enabled);
    void echoCancellationChanged(bool enabled);
    void systemAudioChanged(bool enabled);
    void recordingResolutionChanged(const QString &resolution);
    void recordingFrameRateChanged(int fps);
    // The folder size the Storage section shows was computed (tests wait on it).
    void folderSizeShown(qint64 bytes);

public slots:
    void setFocusModeChecked(bool checked);
    // The PIN requirement as the receiver now applies it (changed in another
    // settings view): the switch and the texts that name it follow, without
    // emitting pinToggleChanged.
    void setPinChecked(bool checked);
    // The receiver's name as it now stands (renamed in another settings
    // view, or here): the field and the texts that name it follow, without
    // emitting receiverNameChanged. A name being typed here is left alone.
    void setReceiverName(const QString &name);
    void setFocusModeAvailable(bool available);
    void setUserProfile(const QString &email);
    void setTokenBalance(int monthlyRemaining, int bonusTokens, int monthlyLimit);
    void chooseSessionsFolder();
    // The microphone test, driven by the controller.
    void setMicLevel(float level) override;
    void setMicTestActive(bool active) override;
    void setMicTestButton(const QString &text) override;
    void setMicTestLabel(const QString &text, const QString &color) override;
    // Reads the devices again (off the GUI thread), keeping the choices
    // current when the lists arrive.
    void populateDevices();

protected:
    void showEvent(QShowEvent *event) override;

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
    void fillDevicesOnFirstSight();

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
    QLabel *m_deviceSaveErrorLabel = nullptr;
    // Stores one of the page's own settings; says so under them when it
    // could not be written.
    void storeDeviceSetting(const QString &key, const QVariant &value);
    QPushButton *m_chooseFolderButton = nullptr;
    QString m_usageText;
    QFutureWatcher<qint64> m_folderSizeWatcher;
    QString m_folderSizePath;
    std::shared_ptr<std::atomic<bool>> m_folderSizeStop;
    FolderChooser m_folderChooser;

    CaptureDeviceLoader *m_deviceLoader = nullptr;
    bool m_devicesPopulated = false;
    QWidget *m_capturePage = nullptr;
    QComboBox *m_cameraCombo = nullptr;
    QComboBox *m_micCombo = nullptr;
    QPushButton *m_testMicButton = nullptr;
    QProgressBar *m_micLevelBar = nullptr;
    QLabel *m_micTestLabel = nullptr;
    QCheckBox *m_voiceClaritySwitch = nullptr;
    QCheckBox *m_echoCancellationSwitch = nullptr;
    QCheckBox *m_systemAudioSwitch = nullptr;
    QPushButton *m_resolution1080Button = nullptr;
    QPushButton *m_resolutionNativeButton = nullptr;
    QPushButton *m_frameRate30Button = nullptr;
    QPushButton *m_frameRate60Button = nullptr;

    QLabel *m_avatarLabel = nullptr;
    QLabel *m_emailLabel = nullptr;
    QLabel *m_accountCaptionLabel = nullptr;
    QWidget *m_signInRow = nullptr;
    QLabel *m_signInTitle = nullptr;
    QLabel *m_signInSubtitle = nullptr;
    QPushButton *m_signInButton = nullptr;
    QWidget *m_signOutRow = nullptr;
    QPushButton *m_signOutButton = nullptr;
    QLabel *m_tokensLabel = nullptr;
    QProgressBar *m_tokenBar = nullptr;
    QLabel *m_tokenDetailLabel = nullptr;
    QCheckBox *m_analyticsSwitch = nullptr;
    QPushButton *m_whatWeCollectButton = nullptr;
    QString m_email;
    int m_monthlyRemaining = 0;
    int m_bonusTokens = 0;
    int m_monthlyLimit = 10;

    QPushButton *m_checkNowButton = nullptr;
};

} // namespace velmarinth::stage
