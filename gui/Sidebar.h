#pragma once
// The right-hand sidebar of the live console: a connection header (status,
// account chip, settings gear), the AI token card, and three pages: waiting,
// the live feed of the current capture, and a built-in settings page whose
// changes apply at once. A passive view: it reports every user action as a
// signal and is driven through its public operations; it never calls the
// controller. The main window creates it, opens and closes it.
//
// Threads: the GUI thread only; every widget is a Qt child of the sidebar.
// The device lists are read on the capture-device reader thread
// (CaptureDeviceLoader) and filled here when they come back.

#include "gui/LibraryViewInterfaces.h"
#include "gui/PresenterViewInterfaces.h"
#include "stage/CaptureDeviceSource.h"

#include <QByteArray>
#include <QFrame>
#include <QHash>
#include <QImage>
#include <QList>
#include <QString>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTimer;
class QVBoxLayout;
class QVariantAnimation;

namespace velmarinth {

class AIFeedCard;
class AccountChip;
class GearButton;
class TokenDisplay;

// The sessions folder as the page shows it: the home directory as "~".
QString shortenedFolderPath(const QString &path);

class Sidebar : public QFrame, public SidebarDevicesInterface, public SidebarInterface {
    Q_OBJECT
public:
    explicit Sidebar(QWidget *parent = nullptr);
    // Cuts the feed tiles' destruction handlers loose first: the tiles die
    // with the widget tree after this body, when the lists they would edit
    // are already gone.
    ~Sidebar() override;

    static constexpr int kOpenWidth = 380;

    // ---- opening, header and account ----
    void openSidebar();
    void closeSidebar();
    bool isOpen() const { return open; }
    // Whether a new AI card may open the sidebar by itself: only where the
    // window offers the sidebar (the live console). Elsewhere (the editor,
    // Focus Mode) the card waits in the feed for the user's own opening.
    void setFeedMayOpen(bool mayOpen) { feedMayOpen = mayOpen; }
    // `state` "connected" (exactly) or "connecting" colours the header; any
    // other state is idle.
    void updateConnectionState(const QString &text, const QString &state);
    void setFocusModeAvailable(bool available);
    void setFocusModeChecked(bool checked);
    // The PIN requirement as the receiver now applies it (changed in another
    // settings view): the switch follows without emitting pinToggleChanged.
    void setPinChecked(bool checked);
    void setSettingsButtonVisible(bool visible);
    // An empty address is the signed-out state.
    void setUserProfile(const QString &email);

    // ---- devices and the microphone test (SidebarDevicesInterface) ----
    void populateDeviceLists() override;
    QByteArray currentCameraId() const;
    QByteArray currentMicId() const;
    void setMicLevel(float level) override;
    void setMicTestActive(bool active) override;
    void setMicTestButton(const QString &text) override;
    void setMicTestLabel(const QString &text, const QString &colourHint) override;
    // Takes effect at the next read.
    void setDeviceSource(const CaptureDeviceSource &source);
    // A read of the device lists is out; they are filled when it returns.
    bool deviceListsLoading() const;

    // ---- pages ----
    // Settings when open; else the feed when connected or the feed holds an
    // item; else waiting.
    void updatePage();
    void closeSettingsPage();
    // AI cards and snapshot tiles in the feed.
    int feedItemCount() const;
    // A setting could not be stored: it holds until quit, and the page says so.
    void showSaveWarning();
    // The folder chooser (the system's directory dialog unless replaced):
    // given the current folder, returns the chosen one or empty.
    void setFolderChooser(std::function<QString(const QString &current)> chooser) { m_chooseFolder = std::move(chooser); }
    void setReceiverNameDelay(int ms);

    // ---- the live feed (Sidebar_feed.cpp) ----
    // Newest on top. An AI card opens the sidebar and scrolls to it; a
    // snapshot tile does neither. Recap tiles are snapshot tiles given a key
    // (the recap item's path) by attachRecapDelete and a note footer by
    // attachSnapshotTile. Unknown, empty keys and null tiles are ignored.
    QWidget *addAiFeedCard(const QString &kind, const QString &title, const QString &icon, int hue) override;
    void appendAiChunk(const QString &chunk) override;
    void finishAiCard(const QString &finalText) override;
    QWidget *addLiveSnapshotCard(const QImage &image, const QString &title, qint64 timeMs,
                                 const QString &kind) override;
    void attachRecapDelete(QWidget *tile, const QString &key) override;
    void attachSnapshotTile(QWidget *tile, const QString &key, const QString &note) override;
    void setSnapshotNote(const QString &key, const QString &note) override;
    void setSelectedSnapshot(const QString &key) override;
    void focusSnapshotCard(const QString &key) override;
    void removeLiveSnapshot(const QString &key) override;
    void removeRecapItem(const QString &sessionDir) override;
    void clearSession() override;
    void setRecapActionsEnabled(bool enabled) override;
    void setRecapPlaceholderVisible(bool visible) override;

    // A tile's badge text and colours by kind; an unknown kind is shown as
    // it stands, in grey.
    static QString snapshotKindLabel(const QString &kind);
    static QString snapshotKindColor(const QString &kind);
    static QString snapshotKindTint(const QString &kind);
    // "mm:ss", minutes uncapped; a negative time shows 00:00.
    static QString snapshotTimeText(qint64 timeMs);
    static void styleSnapshotTile(QWidget *tile, bool selected);

    QList<AIFeedCard *> aiCards;
    QList<QWidget *> snapshotCards;
    QHash<QString, QWidget *> tilesByKey;
    QHash<QString, QLabel *> notePreviewsByKey;
    QHash<QString, QLabel *> pencilsByKey;
    QString selectedKey;

    // ---- state ----
    bool connected = false;
    bool settingsOpen = false;
    bool open = true;
    bool feedMayOpen = true;
    bool deviceListsPopulated = false;

    // ---- frame ----
    QFrame *connectionHeader = nullptr;
    QLabel *statusDot = nullptr;
    QLabel *statusLabel = nullptr;
    AccountChip *accountChip = nullptr;
    GearButton *gearButton = nullptr;
    QWidget *tokenRow = nullptr;
    TokenDisplay *tokenDisplay = nullptr;
    QStackedWidget *pageStack = nullptr;
    QWidget *waitingPage = nullptr;
    QWidget *feedPage = nullptr;
    QScrollArea *feedScroll = nullptr;
    QWidget *feedContainer = nullptr;
    QVBoxLayout *feedLayout = nullptr;
    QWidget *recapPlaceholder = nullptr;
    QWidget *recapActionBar = nullptr;
    QPushButton *summaryButton = nullptr;
    QPushButton *extractTextButton = nullptr;
    QPushButton *exportButton = nullptr;
    QWidget *settingsPage = nullptr;

    // ---- settings page ----
    QComboBox *cameraCombo = nullptr;
    QComboBox *micCombo = nullptr;
    QPushButton *micTestButton = nullptr;
    QProgressBar *micLevelBar = nullptr;
    QLabel *micTestLabel = nullptr;
    QCheckBox *voiceClaritySwitch = nullptr;
    QCheckBox *echoCancellationSwitch = nullptr;
    QLineEdit *receiverNameEdit = nullptr;
    QCheckBox *pinSwitch = nullptr;
    QCheckBox *systemAudioSwitch = nullptr;
    QPushButton *chooseFolderButton = nullptr;
    QLabel *sessionsFolderLabel = nullptr;
    QCheckBox *analyticsSwitch = nullptr;
    QCheckBox *focusModeSwitch = nullptr;
    QLabel *accountTitleLabel = nullptr;
    QLabel *accountDetailLabel = nullptr;
    QPushButton *manageAccountButton = nullptr;
    QPushButton *signInButton = nullptr;
    QWidget *signOutRow = nullptr;
    QFrame *signOutDivider = nullptr;
    QLabel *saveWarningLabel = nullptr;
    QVariantAnimation *widthAnimation = nullptr;

signals:
    void signOutClicked();
    void signInClicked();
    void manageAccountClicked();
    void summaryRequested();
    void extractTextRequested();
    void exportRequested(const QString &format);
    void aiReportRequested(const QString &feature);
    void recapDeleteRequested(const QString &key);
    void snapshotCardActivated(const QString &key);
    void receiverNameChanged(const QString &name);
    void pinToggleChanged(bool enabled);
    void systemAudioChanged(bool enabled);
    void analyticsToggleChanged(bool enabled);
    void sessionsFolderChanged(const QString &path);
    void voiceClarityChanged(bool enabled);
    void echoCancellationChanged(bool enabled);
    void cameraDeviceChanged(const QByteArray &deviceId);
    void micDeviceChanged(const QByteArray &deviceId);
    void testMicClicked();
    void tourRequested();
    void sidebarClosed();
    void sidebarOpened();
    // Declared for the feed and the controller; no widget here emits them.
    void sessionClicked(const QString &sessionDir);
    void sessionDeleteRequested(const QString &sessionDir);
    void askSubmitted(const QString &question);
    void aiActionRequested(const QString &action);
    void testCameraClicked();

private:
    void setupUi();
    QWidget *buildWaitingPage();
    QWidget *buildFeedPage();
    QWidget *buildSettingsPage();
    void onGearClicked();
    void showExportMenu();
    void commitReceiverName();
    void chooseSessionsFolder();
    void ensureWidthAnimation();
    void takeTileOutOfFeed(QWidget *tile);

    CaptureDeviceLoader *m_deviceLoader = nullptr;
    std::function<QString(const QString &)> m_chooseFolder;
    QTimer *m_receiverNameTimer = nullptr;
    QString m_focusModeToolTip;
    bool m_focusModeToolTipTaken = false;
};

} // namespace velmarinth
