#pragma once
// The console home shown while no session is open: pick what to record (the
// whole display, a window, a drawn region or the mirrored iPhone alone),
// tune the take and press Record, with the connected iPhone in a bay beside
// it and the newest sessions in a shelf that the main window places below.
// A passive view: it records nothing, reports the user's intent through
// signals and shows what its owner pushes in. GUI thread only.

#include "stage/StageHomeInterfaces.h"

#include <QImage>
#include <QKeySequence>
#include <QList>
#include <QPointF>
#include <QWidget>

#include <functional>

class QGridLayout;
class QLabel;
class QPushButton;
class QShortcut;

namespace velmarinth::stage {

class StageCaptureSettings;
class StageIphoneBay;
class StagePillButton;
class StageSourceCard;

class StageHomeWidget : public QWidget, public StageHomeInterface, public StageHomePresenterInterface {
    Q_OBJECT
public:
    explicit StageHomeWidget(QWidget *parent = nullptr);
    ~StageHomeWidget() override;

    // The program's dark tooltip rule, led by a marker comment: a console
    // adds it to the application's sheet unless the marker is there, so a
    // window whose sheet already carries it is never re-polished for it.
    static QString darkTooltipRule();

    bool smartCaptureEnabled() const override;
    bool micEnabled() const override;
    int cursorStyle() const override;

    // "full", "window", "region" or "iphone", read back from the cards.
    QString currentSource() const;

    // The receiver name the bay tells the user to pick on the iPhone.
    void setReceiverName(const QString &name);

    // The parts a test or the window looks at.
    StageSourceCard *sourceCard(const QString &key) const;
    StageCaptureSettings *captureSettings() const { return m_capture; }
    StageIphoneBay *iphoneBay() const { return m_bay; }
    StagePillButton *recordButton() const { return m_record; }
    QLabel *takeLine() const { return m_takeLine; }
    QLabel *headline() const { return m_headline; }
    QLabel *description() const { return m_description; }
    QLabel *sourceSummary() const { return m_summary; }
    QLabel *bayCaption() const { return m_bayCaption; }
    QLabel *shelfTitle() const { return m_shelfTitle; }
    QGridLayout *shelfGrid() const { return m_grid; }
    QWidget *baysRow() const { return m_baysRow; }
    QWidget *shelfContent() const { return m_shelfContent; }
    bool shelfCompact() const { return m_shelfCompact; }

signals:
    void recordRequested(const QString &mode, bool micEnabled, bool systemAudioEnabled);
    void presenterRequested();
    void screenshotRequested();
    void sessionActivated(const QString &sessionDir);
    void viewAllRequested();
    void settingsRequested();
    void accountRequested();
    void sourceChanged(const QString &mode);
    void focusRequested();
    void laserPointerToggled(bool on);
    void micToggled(bool on);
    void systemAudioToggled(bool on);
    void animateClicksToggled(bool on);
    void snapshotOnClickToggled(bool on);
    void cursorStyleChanged(int style);
    void screenLayerToggled(bool on);
    void cameraCircleMoved(const QPointF &relativePos);

public slots:
    void setSessions(const QList<velmarinth::stage::StageSessionInfo> &sessions, int totalCount = -1) override;
    void setConnectionState(bool connected, const QString &deviceName = QString());
    void setPresenterActive(bool active) override;
    void setDevicePillVisible(bool visible);
    void setIphoneFrame(const QImage &frame);
    void setMicLevel(float level);
    void setCameraFrame(const QImage &frame);
    void setRecapQuote(const QString &quote);
    QWidget *sessionsShelf() const { return m_shelf; }
    void setShelfCompact(bool compact);
    // Whether the console answers Ctrl+L itself (on by default). A window
    // that answers Ctrl+L on every page and routes it to viewAllRequested
    // turns it off, so the key reaches the window wherever the focus is.
    void setViewAllShortcutEnabled(bool enabled);
    int fullShelfHeight() const { return 190; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *buildRecordConsole();
    QWidget *buildBayColumn();
    QWidget *buildRecordBar();
    QWidget *buildSessionsShelf();
    QWidget *makeStepHeader(const QString &number, const QString &title);
    QPushButton *makeRecentCard(const StageSessionInfo &session, bool compact);
    QPushButton *makeFolderTile(qreal devicePixelRatio, bool compact);
    void applyConsoleStyle();
    void setupShortcuts();
    QShortcut *addShortcut(const QKeySequence &keys, const std::function<void()> &action);
    void selectSource(const QString &mode);
    void refreshTakeLine();
    void refreshRecordBar();
    void clampContentWidths();
    void rebuildShelf();

    QWidget *m_baysRow = nullptr;
    QWidget *m_shelf = nullptr;
    QWidget *m_shelfContent = nullptr;
    bool m_shelfCompact = false;
    StageSourceCard *m_fullCard = nullptr;
    StageSourceCard *m_windowCard = nullptr;
    StageSourceCard *m_regionCard = nullptr;
    StageSourceCard *m_iphoneCard = nullptr;
    QLabel *m_takeLine = nullptr;
    QLabel *m_headline = nullptr;
    QLabel *m_description = nullptr;
    StageCaptureSettings *m_capture = nullptr;
    StagePillButton *m_record = nullptr;
    QShortcut *m_viewAllShortcut = nullptr;
    QLabel *m_summary = nullptr;
    QLabel *m_countdownHint = nullptr;
    StageIphoneBay *m_bay = nullptr;
    QLabel *m_bayCaption = nullptr;
    QLabel *m_shelfTitle = nullptr;
    QWidget *m_gridHost = nullptr;
    QGridLayout *m_grid = nullptr;
    QList<StageSessionInfo> m_sessions;
    int m_totalCount = 0;
    int m_lastBuiltCount = -1;
    bool m_lastBuiltCompact = false;
    bool m_connected = false;
    QString m_deviceName;
    QString m_receiverName;
};

} // namespace velmarinth::stage
