#pragma once
// The card that asks what a desktop take captures: the capture sources as
// selectable rows, system audio and microphone check boxes, Cancel and Start
// recording. A child of the main window floating above the control that
// opened it. It only collects the choice: it hides itself and emits
// sourceChosen or cancelled; the desktop-recording controller starts the
// flow. The screen-only variant offers Full screen, Window and Region.
//
// Threads: GUI thread only.

#include "recording/capture/TakeWindowInterfaces.h"
#include "recording/capture/DesktopCaptureTypes.h"

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;
class QPushButton;

namespace velmarinth {

struct SourceOption {
    int mode = 0;
    QString title;
    QString subtitle;
    QString section;
    bool needsIphone = false;
    bool isNew = false;
    QWidget *rowWidget = nullptr;
    QLabel *indicator = nullptr;
    QLabel *titleLabel = nullptr;
    QLabel *subtitleLabel = nullptr;
    QLabel *newBadge = nullptr;
};

class SourcePickerPopover : public QWidget, public recording::TakeSourcePickerInterface {
    Q_OBJECT
public:
    // The desktop-recording controller's interface.
    QObject *takeWindowObject() override { return this; }
    void connectTakeSignals(QObject *context, const Handlers &handlers) override
    {
        if (handlers.sourceChosen)
            connect(this, &SourcePickerPopover::sourceChosen, context, handlers.sourceChosen);
        if (handlers.cancelled)
            connect(this, &SourcePickerPopover::cancelled, context, handlers.cancelled);
    }
    void hidePicker() override { hide(); }

    explicit SourcePickerPopover(QWidget *parent = nullptr, bool screenOnly = false);

    // Where a card of popupSize goes in a parent of parentSize: its bottom
    // 10 px above the anchor (a rectangle in parent coordinates) and centred
    // on it, or 16 px above the parent's bottom and centred without one;
    // kept 8 px inside the parent's left, right and top.
    static QPoint placement(const QSize &parentSize, const QRect &anchorInParent, const QSize &popupSize);

    void setIphoneConnected(bool connected);
    void selectOption(int index);
    int selectedIndex() const { return m_selectedIndex; }
    const QList<SourceOption> &options() const { return m_options; }
    QCheckBox *systemAudioBox() const { return m_systemAudioBox; }
    QCheckBox *microphoneBox() const { return m_microphoneBox; }
    QPushButton *startButton() const { return m_startButton; }
    QPushButton *cancelButton() const { return m_cancelButton; }

public slots:
    void popUpAbove(QWidget *anchor) override;

signals:
    void sourceChosen(velmarinth::recording::CaptureMode mode, bool systemAudio, bool microphone);
    void cancelled();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void buildUi();
    void refreshOptions();
    bool isSelectable(int index) const;
    void applyStatusLook();

    QLabel *m_statusRow = nullptr;
    QLabel *m_statusDot = nullptr;
    QLabel *m_statusText = nullptr;
    QList<SourceOption> m_options;
    int m_selectedIndex = 0;
    QCheckBox *m_systemAudioBox = nullptr;
    QCheckBox *m_microphoneBox = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QPushButton *m_startButton = nullptr;
    bool m_iphoneConnected = false;
    bool m_screenOnly = false;
};

} // namespace velmarinth
