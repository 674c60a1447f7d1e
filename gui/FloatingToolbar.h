#pragma once
// The rounded, translucent bar over the live mirror: record / pause / stop
// with an elapsed pill, screenshot, webcam, the live-view tools (spotlight,
// annotate with a colour, zoom), Focus Mode and saved recordings. It holds no
// recording logic: buttons emit signals and the controller drives the state
// operations. It fades in and out and, unless pinned, hides itself when idle.
// Given less room than its full row needs (a portrait phone's picture in
// Focus Mode), it moves its lesser actions into a "More actions" menu rather
// than spill over the picture. GUI thread only.

#include "gui/ConsoleClock.h"

#include <QList>
#include <QString>
#include <QWidget>

class QAction;
class QFrame;
class QGraphicsOpacityEffect;
class QLabel;
class QMenu;
class QPropertyAnimation;
class QPushButton;
class QSpacerItem;
class QTimer;

namespace velmarinth {

class FloatingToolbar : public QWidget {
    Q_OBJECT
public:
    // Durations of the toolbar's timers and fades; tests shorten them.
    struct Timings {
        int autoHideMs = 3000;
        int fadeMs = 300;
        int savedMs = 4000;
        int tickMs = 200;
    };

    // The narrowest room worth offering: record (or pause, the elapsed pill
    // and stop), exit Focus and the "More actions" button fit it in every
    // state, with some 20 px to spare for wider fonts than DejaVu's. Callers
    // narrow the toolbar to no less than this.
    static constexpr int kMinimumRoom = 300;

    explicit FloatingToolbar(QWidget *parent = nullptr);

    // The width the toolbar may take; 0 or less lifts the limit. Actions
    // that do not fit move into the "More actions" menu, least important
    // first; record / pause / stop and Focus Mode always stay in the row.
    // Below the narrowest form the toolbar keeps that form. Emits nothing:
    // the caller is placing the toolbar already.
    void setRoom(int width);
    // The room set last; QWIDGETSIZE_MAX when unlimited.
    int availableWidth() const { return m_room; }
    // Some action the state offers sits in the "More actions" menu.
    bool isCompact() const;

    // 0 idle, 1 recording, 2 paused.
    void setRecordingState(int state);
    // Writes the elapsed label without touching the take clock.
    void setElapsed(int seconds);
    void setConnected(bool connected);
    void setPresenterActive(bool on);
    void setFocusModeActive(bool on);
    void setFocusModeAvailable(bool available);
    void setPinned(bool pinned);
    // Fades in and, when nothing holds it, arms the auto-hide.
    void showTransient();
    // Fades out whatever the pinned flag, state or tool.
    void hideAnimated();
    // Clears the active tool without a signal.
    void clearActiveTool();

    int recordingState() const { return m_state; }
    bool isConnected() const { return m_connected; }
    bool presenterActive() const { return m_presenterActive; }
    bool focusModeActive() const { return m_focusModeActive; }
    QString activeTool() const { return m_activeTool; }
    QString annotateColor() const { return m_annotateColor; }
    // Faded in or fading in.
    bool isShown() const { return m_shown; }
    bool isPinned() const { return m_pinned; }
    double opacity() const;

    void setClock(MonotonicClock clock);
    void setTimings(const Timings &timings);

    // Replaces "currentColor" by colour (the default icon colour when empty)
    // and sets the rendered SVG as the button's icon at size x size.
    static void setSvgIcon(QPushButton *button, const QString &svg, int size, const QString &colour = {});
    // The SVG text of one of the toolbar's icons ("record", "pause", "sun", …).
    static QString iconSvg(const QString &name);

signals:
    void recordClicked();
    void pauseClicked();
    void resumeClicked();
    void stopClicked();
    void screenshotClicked();
    void presenterClicked();
    void sessionsClicked();
    void focusModeClicked();
    void recordScreenInsteadClicked();
    void toolActivated(const QString &toolId);
    void annotateColorChanged(const QString &color);
    void toolbarResized();

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QPushButton *makeToolButton(const QString &icon, const QString &toolTip, const QString &accessibleName,
                                const QString &objectName);
    void showAnimated();
    void fadeOut();
    void onAutoHideTimeout();
    void startAutoHideIfIdle();
    void toggleTool(const QString &toolId);
    void selectAnnotateColor(const QString &color);
    void restyleSwatches();
    void refreshToolButtons();
    void updateRecordingPill();
    void updateRecordTarget();
    void fitToContents();
    void updateElapsed();
    // Puts every offered action either in the row or in the menu for the
    // room, then settles the layouts so the size is current at once.
    void arrange();
    bool offered(int spare) const;
    int settledWidth(QWidget *row) const;
    void syncMenu();
    void showMoreMenu();

    int m_state = RecordingIdle;
    bool m_connected = false;
    bool m_presenterActive = false;
    bool m_focusModeActive = false;
    bool m_focusToolTipRemembered = false;
    QString m_activeTool;
    QString m_annotateColor = QStringLiteral("#E74C3C");
    TakeClock m_takeClock;
    bool m_shown = true;
    bool m_hovered = false;
    bool m_pinned = true;
    int m_autoHideMs = 3000;

    QGraphicsOpacityEffect *m_opacityEffect = nullptr;
    QPropertyAnimation *m_fadeAnimation = nullptr;
    QTimer *m_autoHideTimer = nullptr;
    QTimer *m_tickTimer = nullptr;
    QTimer *m_savedTimer = nullptr;
    QList<QPushButton *> m_swatches;

    QPushButton *m_recordButton = nullptr;
    QPushButton *m_screenshotButton = nullptr;
    QPushButton *m_webcamButton = nullptr;
    QPushButton *m_pauseButton = nullptr;
    QPushButton *m_stopButton = nullptr;
    QPushButton *m_spotlightButton = nullptr;
    QPushButton *m_annotateButton = nullptr;
    QPushButton *m_zoomButton = nullptr;
    QPushButton *m_focusButton = nullptr;
    QPushButton *m_sessionsButton = nullptr;
    QPushButton *m_recordScreenInsteadButton = nullptr;
    QFrame *m_separatorB = nullptr;
    QFrame *m_recordingGroup = nullptr;
    QFrame *m_pill = nullptr;
    QLabel *m_dot = nullptr;
    QLabel *m_timeLabel = nullptr;
    QWidget *m_swatchRow = nullptr;
    QLabel *m_savedLabel = nullptr;
    QLabel *m_hintLabel = nullptr;

    int m_room = QWIDGETSIZE_MAX;
    QWidget *m_buttonRow = nullptr;
    QWidget *m_hintRow = nullptr;
    QFrame *m_toolsSeparator = nullptr;       // between webcam and the tools
    QList<QSpacerItem *> m_toolsSeparatorGaps; // its 4 px either side
    QPushButton *m_moreButton = nullptr;
    QMenu *m_moreMenu = nullptr;
    QMenu *m_colourMenu = nullptr;
    QList<QAction *> m_colourActions;
    // Per spare action (the Spare enumeration in the source): the widget in
    // the row, its menu entry and whether it sits in the row now.
    QList<QWidget *> m_spareWidgets;
    QList<QAction *> m_spareActions;
    QList<bool> m_spareInRow;
};

} // namespace velmarinth
