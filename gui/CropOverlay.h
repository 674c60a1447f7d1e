#pragma once
// A transparent layer over a video surface on which the user draws, moves
// and resizes a crop rectangle, then confirms it in video pixels (Return,
// Enter or Confirm) or cancels (Escape or Cancel). Outside the rectangle the
// video is shaded; the rectangle carries a thirds grid, eight handles, its
// size in video pixels and the two buttons. GUI thread only.
#include <QPointF>
#include <QRectF>
#include <QSize>
#include <QString>
#include <QWidget>

class QPushButton;

namespace velmarinth {

class CropOverlay : public QWidget {
    Q_OBJECT
public:
    explicit CropOverlay(QWidget *parent = nullptr);

    // Starts a crop session over the parent: takes the video's pixel size,
    // covers the parent, places the video area as a resize would, and shows,
    // raises and focuses itself. An initial rectangle that is not empty is
    // shown at once (clipped to the video area); otherwise the user draws
    // the first one.
    void startCrop(QSize videoSize, QRectF initial = QRectF());

    // The crop in video pixels; null without a rectangle or video area.
    QRect videoCropRect() const;
    QRectF cropRect() const { return m_cropRect; }
    QRectF videoRect() const { return m_videoRect; }
    bool isActive() const { return m_active; }
    QPushButton *confirmButton() const { return m_confirm; }
    QPushButton *cancelButton() const { return m_cancel; }

signals:
    void cropConfirmed(QRect rect);
    void cropCancelled();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Handle {
        const char *name;
        QPointF point;
    };
    QList<Handle> handlePoints() const;
    QString handleAt(const QPointF &pos) const;
    QRectF fittedVideoRect(const QSize &area) const;
    void confirm();
    void cancel();
    void placeButtons();

    QSize m_videoSize{1920, 1080};
    QRectF m_videoRect;
    QRectF m_cropRect;
    bool m_active = false;
    QString m_dragHandle;
    QPointF m_pressPos;
    QRectF m_pressRect;
    QPushButton *m_confirm = nullptr;
    QPushButton *m_cancel = nullptr;
};

} // namespace velmarinth
