#pragma once
// The handle on the right edge of the window's page area that opens and
// closes the sidebar. Its chevron points the way the sidebar will move; it
// slides 2 px further into view under the pointer. It knows nothing of the
// sidebar: the window places it, tells it the sidebar's state and listens
// to `clicked`.
//
// Threads: the GUI thread only; owned by its Qt parent.

#include <QFrame>

namespace velmarinth {

class SidebarPullTab : public QFrame {
    Q_OBJECT
public:
    explicit SidebarPullTab(QWidget *parent = nullptr);

    // To the parent's right edge, vertically centred, raised.
    void reposition();
    void setSidebarOpen(bool open);

    bool hovered = false;
    bool sidebarOpen = true;

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};

} // namespace velmarinth
