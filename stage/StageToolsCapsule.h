#pragma once
// The rounded bar of preview tools that floats over the stage's video: the
// device-frame toggle, zoom out / fit / zoom in, the safe-area guides toggle
// (hidden until a host offers it) and fullscreen. It only turns clicks into
// signals; the main window zooms, frames, guides and writes the zoom text
// back. GUI thread only.
#include <QFrame>

class QAbstractButton;
class QPushButton;

namespace velmarinth::stage {

class StageToolsCapsule : public QFrame {
    Q_OBJECT
public:
    explicit StageToolsCapsule(QWidget *parent = nullptr);

    // The fit button's caption: "Fit" at 100 %, the percentage otherwise.
    void setZoomText(const QString &text);
    // Compact keeps only the safe-area and fullscreen buttons (as their own
    // visibility says) and shrinks to them.
    void setCompact(bool compact);
    // For the owner to check or uncheck it as the shown source changes.
    QAbstractButton *deviceFrameButton() const;
    QAbstractButton *safeAreaButton() const;

signals:
    void deviceFrameToggled(bool on);
    void zoomOutClicked();
    void fitClicked();
    void zoomInClicked();
    void safeAreaToggled(bool on);
    void fullscreenClicked();

private:
    QPushButton *makeToolButton(const QString &text, bool checkable);
    QFrame *makeSeparator();

    QPushButton *m_deviceFrame = nullptr;
    QFrame *m_firstSeparator = nullptr;
    QPushButton *m_zoomOut = nullptr;
    QPushButton *m_fit = nullptr;
    QPushButton *m_zoomIn = nullptr;
    QFrame *m_secondSeparator = nullptr;
    QPushButton *m_safeArea = nullptr;
    QPushButton *m_fullscreen = nullptr;
};

} // namespace velmarinth::stage
