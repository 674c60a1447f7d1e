#pragma once
// The window selector before a window take: a window over the whole desktop
// on which the user points at a window, or at one of the thumbnail cards of
// the open windows, and clicks. It emits the window's X11 client id and its
// bounds. The program's own windows are never offered. Escape cancels.
// Without a compositing manager it shows a still of the desktop taken just
// before it appears.
//
// Threads: GUI thread only; the thumbnails are taken synchronously in begin
// (the window service bounds each one).

#include "recording/capture/TakeWindowInterfaces.h"
#include "recording/capture/WindowUtilities.h"

#include <QImage>
#include <QList>
#include <QWidget>

#include <functional>

namespace velmarinth {

class WindowSelectOverlay : public QWidget, public recording::TakeWindowSelectorInterface {
    Q_OBJECT
public:
    // The desktop-recording controller's interface.
    QObject *takeWindowObject() override { return this; }
    void connectTakeSignals(QObject *context, const Handlers &handlers) override
    {
        if (handlers.windowConfirmed)
            connect(this, &WindowSelectOverlay::windowConfirmed, context, handlers.windowConfirmed);
        if (handlers.windowCancelled)
            connect(this, &WindowSelectOverlay::windowCancelled, context, handlers.windowCancelled);
    }

    using WindowLister = std::function<QList<recording::WindowRecord>()>;
    using ThumbnailTaker = std::function<QImage(quint64 window, QSize maxSize)>;
    using OwnWindowTest = std::function<bool(quint64 window)>;

    explicit WindowSelectOverlay(QWidget *parent = nullptr);

    // In place of the X11 window services (tests).
    void setWindowServices(WindowLister lister, ThumbnailTaker thumbnails, OwnWindowTest ownWindow);

    const QList<recording::WindowRecord> &windows() const { return m_windows; }
    int hoveredWindow() const { return m_hoveredWindow; }
    int hoveredCard() const { return m_hoveredCard; }
    int thumbnailCount() const { return m_thumbnails.size(); }
    bool showsDesktopStill() const { return !m_still.isNull(); }
    // The windows beyond the shown cards, as the line under the panel says.
    static QString moreWindowsText(int count);

public slots:
    void begin() override;
    void reset() override;

signals:
    void windowConfirmed(quint64 windowId, QRect globalBounds);
    void windowCancelled();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    int cardAt(const QPoint &pos) const;
    int windowAt(const QPoint &pos) const;
    void updateHover(const QPoint &pos);
    void clearAndHide();
    void paintCards(QPainter &painter);

    QList<recording::WindowRecord> m_windows;
    int m_hoveredWindow = -1;
    int m_hoveredCard = -1;
    QList<QImage> m_thumbnails;
    QImage m_still;
    // Tells a late desktop still from an earlier show apart.
    quint64 m_beginGeneration = 0;
    WindowLister m_lister;
    ThumbnailTaker m_thumbnailTaker;
    OwnWindowTest m_ownWindow;
};

} // namespace velmarinth
