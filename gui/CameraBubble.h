#pragma once
// The presenter's round camera view: the camera picture cropped to a circle
// and mirrored, dragged with the mouse, sized with the wheel, hidden with a
// double click. It keeps the latest picture for the recorders (the bubble is
// recorded into the take) and remembers its size, visibility and position in
// the settings group "CameraBubble". Normally a child of the live area, kept
// inside an anchor rectangle its owner supplies; its owner may also float it
// as a top-level window over the desktop.
//
// Threads: GUI thread only, except latestFrame, which any thread may call
// (the frame mutex guards the picture).

#include <QCameraFormat>
#include <QImage>
#include <QMutex>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <QVideoFrame>
#include <QVideoFrameFormat>
#include <QWidget>

#include <functional>

class QCamera;
class QMediaCaptureSession;
class QVideoSink;

namespace velmarinth {

// What the format choice looks at of a camera format.
struct CameraFormatInfo {
    QSize resolution;
    float maxFrameRate = 0;
    QVideoFrameFormat::PixelFormat pixelFormat = QVideoFrameFormat::Format_Invalid;
};

// Which of a camera's formats the bubble asks for.
struct CameraFormatChoice {
    enum class Kind { Raw, JpegFallback, CameraDefault };
    Kind kind = Kind::CameraDefault;
    int index = -1; // into the formats; -1 for CameraDefault
};

// Small raw formats first (at most 320 × 240 at 15 fps or more); else the
// smallest raw format at 15 fps or more; else JPEG; else the camera's own.
CameraFormatChoice chooseCameraFormat(const QList<CameraFormatInfo> &formats);
CameraFormatChoice chooseCameraFormat(const QList<QCameraFormat> &formats);

// The square centre of `picture`, mirrored left to right, as RGB888.
QImage bubblePicture(const QImage &picture);

class CameraBubble : public QWidget {
    Q_OBJECT
public:
    static constexpr int kMinDiameter = 60;
    static constexpr int kMaxDiameter = 300;
    static constexpr int kDefaultDiameter = 140;
    // Room around the circle for the drop shadow.
    static constexpr int kMargin = 16;

    explicit CameraBubble(QWidget *parent = nullptr);
    ~CameraBubble() override;

    bool start(const QByteArray &deviceId);
    void stop();
    bool isRunning() const { return m_running; }
    int diameter() const { return m_diameter; }
    bool isHiddenByUser() const { return m_hiddenByUser; }

    // A deep copy of the latest picture (square, mirrored, RGB888); null
    // when there is none.
    QImage latestFrame() const;

    void setDiameter(int diameter);
    void setPosition(const QPoint &position);
    void setAnchorRectProvider(std::function<QRect()> provider);

    void restoreSettings();
    void saveSettings() const;

    void setVisible(bool visible) override;

signals:
    void diameterChanged(int newDiameter);
    void positionMoved(const QPoint &newPos);
    void visibilityChanged(bool visible);
    void cameraError(const QString &message);

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private slots:
    void onVideoFrameChanged(const QVideoFrame &frame);
    void onPaintTimerTick();

private:
    QRect anchorArea() const;
    void keepInside();
    void moveToDefaultPlace();
    void installShadow();
    void updateWindowShape();

    QCamera *m_camera = nullptr;
    QMediaCaptureSession *m_session = nullptr;
    QVideoSink *m_sink = nullptr;
    mutable QMutex m_frameMutex;
    QImage m_latestFrame;
    QTimer m_paintTimer;
    int m_diameter = kDefaultDiameter;
    bool m_running = false;
    bool m_hiddenByUser = false;
    bool m_dragging = false;
    QPoint m_pressPos;
    QPoint m_pressGlobalPos;
    std::function<QRect()> m_anchorProvider;
    bool m_wasTopLevel = false;
    bool m_desktopComposites = false;
    // No place stored or chosen yet. The settings are read while the page
    // is still unsized, so the default bottom-left place is taken again from
    // the page's real height when the bubble is shown.
    bool m_defaultPlace = false;
};

} // namespace velmarinth
