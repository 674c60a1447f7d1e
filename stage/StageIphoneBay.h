#pragma once
// The console home's device bay: a painted phone outline whose screen shows
// either how to mirror an iPhone to this receiver or, while one is
// connected, its latest mirrored frame with a badge naming it and a Focus
// button. GUI thread only; frames arrive already scaled to about the bay's
// size.

#include <QImage>
#include <QPixmap>
#include <QWidget>

#include <cstdint>
#include <functional>

class QFrame;
class QLabel;
class QStackedWidget;

namespace velmarinth::stage {

class StagePillButton;

// The phone outline, drawn in a 234 x 470 design space scaled to fit (never
// above 1.22) and centred; the screen widget covers its screen rectangle.
class PhoneFrame : public QWidget {
public:
    explicit PhoneFrame(QWidget *parent = nullptr);

    QSize sizeHint() const override { return QSize(285, 573); }
    QSize minimumSizeHint() const override { return QSize(164, 329); }

    void setScreenWidget(QWidget *widget) { m_screen = widget; }
    void layoutScreen();

    double scale() const { return m_scale; }
    QPoint offset() const { return QPoint(m_offsetX, m_offsetY); }

    // Receives the screen's corner radius in pixels after each layout.
    std::function<void(int)> onScreenRadiusChanged;

protected:
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    double m_scale = 1.22;
    int m_offsetX = 0;
    int m_offsetY = 0;
    QWidget *m_screen = nullptr;
};

// The live page's picture: the frame covering the rounded area (cropped,
// never letterboxed), or diagonal stripes while there is none.
//
// A new frame repaints this surface alone. Once shown, the surface keeps
// what lies beneath each of its four rounded corners (the phone's bezel and
// the console behind it, rendered from its ancestors) as a corner tile with
// the rounded screen cut out, and from then on paints every one of its
// pixels itself: the picture straight across, the tiles over the corners.
// Qt then takes it for opaque and repaints none of the widgets under it for
// a frame. Until the tiles are made (after a show, a move, a resize, a new
// radius or look), and for good beneath a window that is itself see-through
// there, it paints as a see-through surface clipped to its rounded corners,
// with its ancestors drawn beneath.
class StripeSurface : public QWidget {
public:
    explicit StripeSurface(QWidget *parent = nullptr);

    QPixmap framePixmap;
    int radius = 54;
    // The frame trace's number of the mirrored frame in framePixmap (see
    // media/FrameTrace.h), 0 for none: painting it writes its "paint" line.
    std::uint64_t traceNumber = 0;

    // Whether the corner tiles are made and the surface paints as opaque.
    bool paintsOpaque() const { return m_opaque; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // Corner tiles are made again (and painting see-through until then).
    void forgetCorners();
    void makeCorners();
    void paintPicture(QPainter &painter);
    void paintStripes(QPainter &painter);

    struct Corners {
        int radius = -1;
        QSize size;
        qreal dpr = 0;
        int side = 0;
        QImage tiles[4]; // top-left, top-right, bottom-left, bottom-right
    };
    Corners m_corners;
    bool m_opaque = false;
    bool m_makingCorners = false;
    bool m_cornersQueued = false;
    std::uint64_t m_tracedNumber = 0;
};

class StageIphoneBay : public QWidget {
    Q_OBJECT
public:
    explicit StageIphoneBay(QWidget *parent = nullptr);

    // The receiver name the waiting page tells the user to pick.
    void setReceiverName(const QString &name);

    // The size, in device pixels, at which a mirrored frame of `frameSize`
    // covers the bay's screen without further scaling (never above the
    // frame's own size); empty while the bay has no size.
    QSize frameSizeFor(const QSize &frameSize) const;

    bool isConnected() const { return m_connected; }
    bool iphoneSourceSelected() const { return m_iphoneSourceSelected; }
    int currentPage() const;
    QString badgeText() const;
    QString instructionText() const;
    QWidget *waitingPage() const;
    PhoneFrame *phoneFrame() const { return m_phone; }
    StripeSurface *surface() const { return m_surface; }
    StagePillButton *focusButton() const { return m_focus; }

public slots:
    void setConnectionState(bool connected, const QString &deviceName);
    void setConnectionState(bool connected) { setConnectionState(connected, QString()); }
    void setIphoneSourceSelected(bool selected);
    void setIphoneFrame(const QImage &frame);

signals:
    void focusRequested();
    void useIphoneRequested();

private:
    QFrame *buildWaitingPage();
    QFrame *buildLivePage();
    void applyConnectionState();
    void applyScreenRadius(int radius);
    void applyReceiverName();

    PhoneFrame *m_phone = nullptr;
    QStackedWidget *m_stack = nullptr;
    QFrame *m_waiting = nullptr;
    QFrame *m_live = nullptr;
    StripeSurface *m_surface = nullptr;
    QLabel *m_badge = nullptr;
    QLabel *m_instruction = nullptr;
    StagePillButton *m_focus = nullptr;
    bool m_connected = false;
    bool m_iphoneSourceSelected = false;
    QString m_deviceName;
    QString m_receiverName;
};

} // namespace velmarinth::stage
