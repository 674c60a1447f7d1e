#pragma once
// The start-up tour: a modal, frameless, translucent dialog over the whole
// main window that dims it and shows one screen at a time on a centred
// 640 x 600 card. Four screens present the product (capture, Smart Capture,
// editing, export); a permission screen, placed before the last one, lets
// the user grant microphone and camera access and acknowledge the
// local-network requirement. Every step is reported through telemetryEvent.
// The dialog stores nothing itself: the controller decides when it shows,
// forwards its events and records completion.
//
// Permissions are asked through the platform's device-permission seam, so
// tests drive every state with its testing setter.
//
// Threads: GUI thread only.

#include "foundation/MonotonicClock.h"

#include <QDialog>
#include <QList>
#include <QString>
#include <QVariantMap>

class QLabel;
class QStackedWidget;

namespace velmarinth {

class StartupWizard : public QDialog {
    Q_OBJECT
public:
    struct PermissionRow {
        QString key;
        QString title;
        QString subtitle;
        bool required = false;
        int status = -1; // -1 not asked yet, 0 skipped or denied, 1 granted
    };

    enum DismissReason { Completed = 0, Skipped = 1, SignIn = 2, NotDismissed = 3 };
    Q_ENUM(DismissReason)

    // What showForTrigger is told about the showing.
    enum Trigger { FirstLaunch = 0, VersionBump = 1, Manual = 2 };

    explicit StartupWizard(QWidget *parent = nullptr);

    // Prepares the showing (permission screen from the current statuses,
    // first screen, fresh counters and timers) and shows the dialog.
    void showForTrigger(int trigger, const QString &fromVersion);

    // The time the screen and total durations are measured on (tests give
    // their own; default: the steady clock).
    void setClock(MonotonicClock clock);

    // For the controller and tests.
    int trigger() const { return m_trigger; }
    QString fromVersion() const { return m_fromVersion; }
    QList<int> screenIds() const { return m_screenIds; }
    int currentScreenId() const;
    int screensViewed() const { return m_screensViewed; }
    DismissReason dismissReason() const { return m_dismissReason; }
    QList<PermissionRow> permissionRows() const { return m_permissionRows; }
    QWidget *permissionRowsContainer() const { return m_permissionRowsContainer; }

    // "first_launch", "version_bump", "manual"; "unknown" for anything else.
    static QString triggerName(int trigger);
    // The first segment of the running application's version (0 when none).
    static int runningMajorVersion();
    // The headline's two parts as rich text, the second in the italic accent.
    static QString twoToneHeadline(const QString &first, const QString &second);

signals:
    void wizardDismissed(velmarinth::StartupWizard::DismissReason reason);
    void signInRequested();
    void permissionChoiceMade(const QString &key, bool granted);
    void telemetryEvent(const QString &eventName, const QVariantMap &props);

public slots:
    void onPrimaryClicked();
    void onSkipClicked();
    void onSignInClicked();
    void onGrantPermissionClicked(const QString &key);
    void onReopenSettingsClicked(const QString &key);

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    QWidget *buildCard(QWidget *visual, const QString &headline, const QString &body, const QString &primary,
                       const QString &secondary, const QString &footer);
    QWidget *buildVisual(const QString &artPath);
    QWidget *buildPermissionsScreen();
    void rebuildPermissionRows();
    void refreshPermissionStatuses();
    void onPermissionResult(const QString &key, bool granted);
    void goToScreen(int index, const QString &via);
    void finish(DismissReason reason);
    void setFirstHeadline(const QString &text);
    qint64 now() const;

    QStackedWidget *m_stack = nullptr;
    QList<int> m_screenIds;
    int m_permissionsScreenId = 0;
    QList<PermissionRow> m_permissionRows;
    QWidget *m_permissionRowsContainer = nullptr;
    int m_trigger = FirstLaunch;
    QString m_fromVersion;
    MonotonicClock m_clock;
    qint64 m_totalStart = 0;
    qint64 m_screenStart = 0;
    int m_screensViewed = 0;
    bool m_signInClicked = false;
    DismissReason m_dismissReason = NotDismissed;
    const qint64 m_placeholderAssetSize = 70;
    // Screen 1's own headline, given back to a showing that is no version bump.
    QString m_firstHeadline;
};

} // namespace velmarinth
