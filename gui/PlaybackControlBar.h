#pragma once
// The transport row above the editor's timeline: skip, play/pause, the time
// readout, trim in/out, insert, snapping, snapshot, timeline zoom and the
// tracks toggle. It holds no playback or edit logic: every control emits a
// signal the session viewer handles, and the viewer pushes its state back
// through the setters and the public time members. GUI thread only.
#include <QList>
#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;
class QSlider;

namespace velmarinth {

class PlaybackControlBar : public QWidget {
    Q_OBJECT
public:
    explicit PlaybackControlBar(QWidget *parent = nullptr);

    // Written by the owner, then shown with refreshTimeLabel().
    double durationSec = 0;
    double positionSec = 0;
    double trimInSec = -1;  // -1: no trim
    double trimOutSec = -1; // -1: no trim

    void setPlaying(bool playing);
    void refreshTimeLabel();
    // Moves the slider to a factor the timeline reports, without emitting
    // zoomFactorRequested.
    void setZoomFactor(double factor);
    // Shows the tracks toggle in a state without emitting collapseToggled.
    void setCollapsed(bool collapsed);
    // Shows the Snap toggle in a state without emitting snapToggled.
    void setSnapChecked(bool on);
    void setGuideMode(bool guide);
    void applyCompact(bool compact);

    bool isCompact() const { return compact; }
    bool isPlaying() const { return playing; }
    bool isGuideMode() const { return guideMode; }
    double currentZoomFactor() const { return zoomFactor; }

signals:
    void playPauseClicked();
    void stepBackClicked();
    void stepForwardClicked();
    void closeClicked();
    void browseSessionsClicked();
    void dropSnapshotClicked();
    void trimInClicked();
    void trimOutClicked();
    void insertClicked();
    void snapToggled(bool on);
    void zoomFactorRequested(double factor);
    void collapseToggled(bool collapsed);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    QPushButton *makeIconButton(const QString &text, const QString &accessibleName, const QString &toolTip);
    QPushButton *makeMiniButton(const QString &text, const QString &accessibleName, const QString &toolTip,
                                bool checkable);
    QPushButton *makeStepButton(const QString &text, const QString &accessibleName, const QString &toolTip);
    QFrame *makeSeparator();
    void onZoomSliderChanged(int value);

    bool compact = false;
    bool playing = false;
    bool guideMode = false;
    double zoomFactor = 1.0;
    bool syncingZoom = false;
    QList<QWidget *> separators;

    QPushButton *stepBackButton = nullptr;
    QPushButton *playButton = nullptr;
    QPushButton *stepForwardButton = nullptr;
    QLabel *timeLabel = nullptr;
    QWidget *trimGroup = nullptr;
    QPushButton *trimInButton = nullptr;
    QPushButton *trimOutButton = nullptr;
    QPushButton *insertButton = nullptr;
    QPushButton *snapButton = nullptr;
    QPushButton *snapshotButton = nullptr;
    QPushButton *zoomOutButton = nullptr;
    QSlider *zoomSlider = nullptr;
    QPushButton *zoomInButton = nullptr;
    QLabel *zoomLabel = nullptr;
    QPushButton *tracksButton = nullptr;

    QString iconStyle;
    QString miniStyle;
    QString stepStyle;
};

} // namespace velmarinth
