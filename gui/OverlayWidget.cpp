/*
 * Draws marks on a transparent widget (ink, numbered pins, a spotlight, ripples, a pointer glow, a
 * zoom badge) and turns mouse and key input into those marks or into signals. Input handlers
 * change the state and start a 16 ms timer; its tick ages that state, stops the timer once nothing
 * needs it, and asks for a repaint, which draws from the same state. For captured frames,
 * burnLayers copies the state into a snapshot and paintBurnLayers scales that snapshot onto an
 * image without reading the widget. A Ctrl drag offers the current frame, or the text recognised
 * in it, to other programs.
 */
#include "gui/OverlayWidget.h"

#include "ai/ocr/OCREngine.h"
#include "foundation/AppPaths.h"
#include "media/VideoWidget.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDataStream>
#include <QDrag>
#include <QEnterEvent>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QMenu>
#include <QMimeData>
#include <QMouseEvent>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QRadialGradient>
#include <QTemporaryFile>
#include <QUrl>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <cstdio>

// Carries the start of a drag as well as the reasons one is given up before it starts.
Q_LOGGING_CATEGORY(lcOverlayDrag, "velmarinth.overlay.drag")

namespace velmarinth {

namespace {

// Limits the pin number, not the pins on screen: pins vanish after a second, yet placePin refuses
// once the next number passes 20, until the numbering is reset.
constexpr int kMaxPins = 20;
constexpr std::size_t kMaxTrail = 20;
// Seconds. paintPins shows a pin fully for 0.6 s and fades it over 0.4 s, so those two figures
// must add up to this one.
constexpr double kPinLifetime = 1.0;
// A pin's disc, live and burned into captured frames alike: the marks in a
// take or a snapshot are the ones the presenter saw.
const QColor kPinBody(0x6C, 0x63, 0xFF);
// Seconds. paintEvent fades a trail point by 1 - age * 2, which reaches zero at this same half
// second; change both together.
constexpr double kTrailLifetime = 0.5;

// The first colour answers a committed single click, the second a zoom by click or double click.
const QColor kClickRipple(QStringLiteral("#6C63FF"));
const QColor kZoomRipple(QStringLiteral("#2E86C1"));

struct DragLook {
    const char *text;
    const char *colour;
};
// Indexed by the drag kind, so the rows must keep the order of its values. The signs are the Mac's
// Command, Shift and Option keys, which Qt reports there as Control, Shift and Alt.
const DragLook kDragLooks[] = {
    {"\u2318  Drag image", "#1E88E5"},
    {"\u2318\u21e7  Drag text", "#43A047"},
    {"\u2318\u2325  Smart extract  \u00b7  1 token", "#8E24AA"},
};

void defaultDrag(QWidget *source, QMimeData *data, const QPixmap &preview, QPoint hotSpot)
{
    // Qt deletes the drag object once the drop has ended.
    auto *drag = new QDrag(source);
    // Hands the ownership of the data to the drag; the caller must not delete it or use it again.
    drag->setMimeData(data);
    drag->setPixmap(preview);
    drag->setHotSpot(hotSpot);
    // Blocks until the drag ends, with events still handled meanwhile. A target is offered a copy
    // and no move, so it is not invited to take the dragged file away.
    drag->exec(Qt::CopyAction);
}

// Writes the PNG beside its final name and renames it over that name: a
// reader never sees half a file, and rename replaces whatever sits at the
// name (a symbolic link included) instead of writing through it.
bool writePngAtomically(const QImage &image, const QString &path)
{
    // The temporary file sits in the same directory because a rename cannot cross file systems.
    QTemporaryFile temp(path + QStringLiteral(".XXXXXX"));
    if (!temp.open())
        return false;
    // The flush brings out write errors, such as a full disk, before the old file is replaced.
    if (!image.save(&temp, "PNG") || !temp.flush())
        return false;
    const QByteArray from = QFile::encodeName(temp.fileName());
    const QByteArray to = QFile::encodeName(path);
    temp.close();
    if (std::rename(from.constData(), to.constData()) != 0)
        return false;
    // The temporary name is gone after the rename, so the destructor must not try to remove it. On
    // the early returns above, auto-removal stays on and clears the leftover.
    temp.setAutoRemove(false);
    return true;
}

} // namespace

OverlayWidget::OverlayWidget(QWidget *parent) : QWidget(parent), m_clock(&AnnotationInk::monotonicSeconds)
{
    // Starts without input: mouse events go to what lies beneath until setInteractive(true).
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    // Delivers moves with no button held, which the glow, the spotlight circle and the painted pen
    // need to follow the cursor.
    setAttribute(Qt::WA_MouseTracking);
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::ArrowCursor);
    m_singleClickTimer.setSingleShot(true);
    // A single click waits this many milliseconds before it becomes a pin, so that a double click
    // can still cancel it.
    m_singleClickTimer.setInterval(250);
    connect(&m_singleClickTimer, &QTimer::timeout, this, &OverlayWidget::onCommitSingleClick);
    // About 60 ticks a second. The flash fades by a fixed step per tick, so another interval
    // changes its length.
    m_animTimer.setInterval(16);
    connect(&m_animTimer, &QTimer::timeout, this, &OverlayWidget::onAnimTick);
    m_dragRunner = [this](QMimeData *data, const QPixmap &preview, QPoint hotSpot) {
        defaultDrag(this, data, preview, hotSpot);
    };
}

OverlayWidget::~OverlayWidget() = default;

void OverlayWidget::setClock(Clock clock)
{
    // An empty function falls back to the monotonic clock, so now() has something to call. Stored
    // times of pins, ripples and trail points are compared with the new clock, so it should count
    // from the same origin.
    m_clock = clock ? std::move(clock) : Clock(&AnnotationInk::monotonicSeconds);
}

double OverlayWidget::now() const
{
    return m_clock();
}

QString OverlayWidget::dragImagePath()
{
    // A fixed name: the next image drag replaces the file of the last one.
    return AppPaths::runtimeDir() + QStringLiteral("/Velmarinth_screen.png");
}

// ---- public operations -------------------------------------------------------

void OverlayWidget::setInteractive(bool on)
{
    m_interactive = on;
    // Turning input off leaves pins, ink and zoom as they are; the trail alone is dropped.
    setAttribute(Qt::WA_TransparentForMouseEvents, !on);
    if (!on)
        m_trail.clear();
    update();
}

void OverlayWidget::setLaserPointer(bool on)
{
    if (on == m_laserPointer)
        return;
    m_laserPointer = on;
    // Without this the leftover points would keep the animation timer running until they age out.
    if (!on)
        m_trail.clear();
    update();
}

namespace {
// What choosing a tool sets: the pen, the spotlight, the cursor, and whether
// the overlay animates (the pen's fading ink and the spotlight's ring do).
struct ToolLook {
    QLatin1String id;
    bool pen;
    bool spotlight;
    Qt::CursorShape cursor;
    bool animates;
};
// Zoom and pin need no animation when chosen: their clicks start it through addRipple and
// placePin.
constexpr ToolLook kToolLooks[] = {
    {QLatin1String("annotate"), true, false, Qt::CrossCursor, true},
    {QLatin1String("spotlight"), false, true, Qt::CrossCursor, true},
    {QLatin1String("zoom"), false, false, Qt::CrossCursor, false},
    {QLatin1String("pin"), false, false, Qt::PointingHandCursor, false},
};
} // namespace

// Chooses a tool by its id. An id that is not in the table, the empty one included, puts the
// current tool away and undoes what it held. No toolModeChanged is sent here, unlike in clearAll
// and on Escape, so a caller that sets the mode hears no echo.
void OverlayWidget::setToolMode(const QString &id)
{
    const auto look = std::find_if(std::begin(kToolLooks), std::end(kToolLooks),
                                   [&id](const ToolLook &tool) { return id == tool.id; });
    if (look != std::end(kToolLooks)) {
        m_toolId = id;
        m_penActive = look->pen;
        m_spotlightActive = look->spotlight;
        setCursor(look->cursor);
        if (look->animates)
            startAnimation();
    } else {
        // Kept because the undoing below depends on the tool being left. The pin tool has nothing
        // to undo; its pins stay until they expire.
        const QString previous = m_toolId;
        m_toolId.clear();
        if (previous == QLatin1String("annotate")) {
            m_penActive = false;
            m_ink.cancelStroke();
        } else if (previous == QLatin1String("spotlight")) {
            clearSpotlight();
        } else if (previous == QLatin1String("zoom")) {
            // Leaving the zoom tool this way ends the zoom at once, while Escape drops the tool
            // first and the zoom on a later press.
            m_zoomed = false;
            m_zoomLevel = 1.0f;
            emit zoomChanged(1.0f);
        }
        resetCursor();
        stopAnimationIfIdle();
    }
    update();
}

void OverlayWidget::resetPinNumbering(int n)
{
    // n is the number the next pin gets; zero and negative values are ignored, and pins already
    // placed keep theirs.
    if (n > 0)
        m_nextPinNumber = n;
}

void OverlayWidget::playCaptureFlash()
{
    // Falls by 0.06 per tick, so the flash is over after 17 ticks, roughly 270 ms.
    m_flashAlpha = 1.0f;
    startAnimation();
    update();
}

void OverlayWidget::onSceneChanged()
{
    m_ink.expireAll(now());
    // The timer has to run for the ink to go, since updateFades and purgeExpired are called from
    // onAnimTick.
    startAnimation();
    update();
}

// Resets the state silently. The callers, clearAll and the Escape key, send the signals and ask
// for the repaint; the tool id and the cursor are left to clearAll, because Escape gets here with
// no tool chosen.
void OverlayWidget::clearEverything()
{
    m_pins.clear();
    m_nextPinNumber = 1;
    m_zoomLevel = 1.0f;
    m_zoomed = false;
    m_ripples.clear();
    m_spotlightActive = false;
    m_spotlightRect = QRectF();
    m_spotlightDragging = false;
    m_ink.clearShapes();
    m_penActive = false;
    m_trail.clear();
}

void OverlayWidget::clearAll()
{
    clearEverything();
    // toolModeChanged goes out just when there was a tool to drop. The two signals further down
    // are sent regardless, so listeners must cope with hearing an unchanged value.
    if (!m_toolId.isEmpty()) {
        m_toolId.clear();
        resetCursor();
        emit toolModeChanged(QString());
    }
    emit pinsCleared();
    emit zoomChanged(1.0f);
    update();
}

// Must name the same layers that the Escape branches of keyPressEvent peel. A layer missing here
// would leave that Escape to the window's shortcut while the layer is still on screen.
bool OverlayWidget::hasLayerToPeel() const
{
    return !m_toolId.isEmpty() || m_ink.drawing() || m_spotlightActive || m_zoomed || !m_ink.shapes().empty()
        || !m_pins.empty();
}

// ---- helpers -----------------------------------------------------------------

void OverlayWidget::resetCursor()
{
    // With no tool chosen the system pointer is hidden while the overlay takes input; a tool's
    // cursor from kToolLooks replaces it until this runs again.
    setCursor(m_interactive ? Qt::BlankCursor : Qt::ArrowCursor);
}

void OverlayWidget::startAnimation()
{
    // Starting a running QTimer begins its interval anew, so mouse moves closer together than 16
    // ms would keep putting off the tick. The flag lets callers call this freely.
    if (m_animRunning)
        return;
    m_animRunning = true;
    m_animTimer.start();
}

// Stops the timer once nothing changes with time. A thing that animates must be listed here, or it
// freezes halfway; the zoom badge is absent because it stands still.
void OverlayWidget::stopAnimationIfIdle()
{
    const double t = now();
    const bool youngPin =
        std::any_of(m_pins.begin(), m_pins.end(), [t](const LivePin &p) { return t - p.placedAt < kPinLifetime; });
    if (m_mouseInside || !m_ripples.empty() || youngPin || m_spotlightActive || m_ink.drawing() || !m_trail.empty()
        || !m_ink.shapes().empty() || m_flashAlpha > 0.0f)
        return;
    m_animTimer.stop();
    m_animRunning = false;
}

void OverlayWidget::clearSpotlight()
{
    m_spotlightActive = false;
    m_spotlightRect = QRectF();
    m_spotlightDragging = false;
    m_spotlightAnchor = QPointF();
    // Comes after the resets, because an active spotlight would keep the timer running.
    stopAnimationIfIdle();
    update();
}

void OverlayWidget::startStroke(QPointF at)
{
    m_ink.beginStroke(at, m_annotateColor, 3.0f);
    // Set here too, for the stroke begun by Shift and a press without the annotate tool;
    // mouseReleaseEvent puts that pen down again.
    m_penActive = true;
    startAnimation();
}

void OverlayWidget::placePin(QPointF at)
{
    // With the counter at 20 a pin is still placed and the counter becomes 21; from then on calls
    // do nothing.
    if (m_nextPinNumber > kMaxPins)
        return;
    const int number = m_nextPinNumber;
    m_pins.push_back({number, at, now()});
    emit pinPlaced(number, at.toPoint());
    ++m_nextPinNumber;
    startAnimation();
    update();
}

void OverlayWidget::addRipple(QPointF at, const QColor &color)
{
    // Duration and largest radius keep the defaults of Ripple.
    Ripple ripple;
    ripple.pos = at;
    ripple.startedAt = now();
    ripple.color = color;
    m_ripples.push_back(ripple);
    startAnimation();
}

// ---- animation ---------------------------------------------------------------

void OverlayWidget::onAnimTick()
{
    // Read once, so that everything in this tick is aged against the same moment.
    const double t = now();
    m_ripples.erase(std::remove_if(m_ripples.begin(), m_ripples.end(),
                                   [t](const Ripple &r) { return (t - r.startedAt) / r.duration >= 1.0; }),
                    m_ripples.end());
    // The complement of the test in stopAnimationIfIdle: a pin aged exactly one second is removed
    // here and no longer counts as young there.
    m_pins.erase(std::remove_if(m_pins.begin(), m_pins.end(),
                                [t](const LivePin &p) { return t - p.placedAt >= kPinLifetime; }),
                 m_pins.end());
    // Points are appended in time order, so the expired ones are all at the front.
    while (!m_trail.empty() && t - m_trail.front().time > kTrailLifetime)
        m_trail.pop_front();
    if (m_flashAlpha > 0.0f)
        m_flashAlpha = std::max(0.0f, m_flashAlpha - 0.06f);
    m_ink.updateFades(t);
    m_ink.purgeExpired();
    // Runs after the removals, so the tick that takes away the last mark also stops the timer; the
    // update below still paints the cleared picture.
    stopAnimationIfIdle();
    update();
}

void OverlayWidget::onCommitSingleClick()
{
    // A double click clears this flag besides stopping the timer, so a timeout that finds it false
    // places nothing.
    if (!m_clickPending)
        return;
    m_clickPending = false;
    placePin(m_pendingClickPos);
    addRipple(m_pendingClickPos, kClickRipple);
}

// ---- input -------------------------------------------------------------------

bool OverlayWidget::event(QEvent *event)
{
    // The window binds Escape as a shortcut (leave Focus Mode, reset the
    // zoom): Qt offers it to the focus widget first, and the overlay claims
    // it only while it has a layer to peel, so the layers go one per press
    // and the press after the last one reaches the window.
    if (event->type() == QEvent::ShortcutOverride) {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier && hasLayerToPeel()) {
            // Accepting the override makes Qt deliver the key as an ordinary press, and
            // keyPressEvent does the peeling. Nothing is peeled here.
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

// The order of the branches is the priority: Ctrl arms a drag whatever the tool, then the chosen
// tool acts, then bare Shift draws and bare Alt drags a spotlight, and a press matching none of
// these is a plain click. Alt with the annotate tool passes over the pen, so a spotlight can be
// drawn without leaving the tool.
void OverlayWidget::mousePressEvent(QMouseEvent *event)
{
    if (!m_interactive) {
        event->ignore();
        return;
    }
    const QPointF pos = event->position();
    const Qt::KeyboardModifiers mods = event->modifiers();
    if (event->button() == Qt::RightButton) {
        // exec() blocks until the menu closes, and the pointer then deletes it; as a mere child of
        // the overlay it would pile up with each right click.
        std::unique_ptr<QMenu> menu(createContextMenu());
        menu->exec(event->globalPosition().toPoint());
        event->accept();
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    event->accept();
    if (mods & Qt::ControlModifier) {
        // The press just arms the drag; mouseMoveEvent starts it once the cursor has gone far
        // enough.
        m_dragPending = true;
        m_dragStart = pos;
        // Alt is tested first, so Ctrl+Alt+Shift is a smart extract and not a text drag.
        m_dragKind = (mods & Qt::AltModifier) ? SmartExtractDrag : (mods & Qt::ShiftModifier) ? TextDrag : ImageDrag;
        showDragHint(event->globalPosition().toPoint());
    } else if (m_toolId == QLatin1String("annotate") && !(mods & Qt::AltModifier)) {
        startStroke(pos);
    } else if (m_toolId == QLatin1String("pin")) {
        placePin(pos);
    } else if (m_toolId == QLatin1String("zoom")) {
        // The first click zooms to 2x; later ones keep the level and move the centre.
        if (!m_zoomed) {
            m_zoomed = true;
            m_zoomLevel = 2.0f;
        }
        m_zoomCenter = pos;
        emit zoomChanged(m_zoomLevel);
        addRipple(pos, kZoomRipple);
        update();
    } else if (m_toolId == QLatin1String("spotlight")) {
        m_spotlightDragging = true;
        m_spotlightAnchor = pos;
        // An empty rectangle makes paintSpotlight draw the circle around the cursor until the drag
        // opens a real one.
        m_spotlightRect = QRectF();
        startAnimation();
    } else if (mods & Qt::ShiftModifier) {
        startStroke(pos);
    } else if (mods & Qt::AltModifier) {
        m_spotlightDragging = true;
        m_spotlightAnchor = pos;
        m_spotlightRect = QRectF();
        // The key press may have gone to another widget, so the spotlight is switched on here as
        // well.
        m_spotlightActive = true;
        startAnimation();
    } else {
        // Reported at once, even if the click turns out to be half of a double click; the pin and
        // its ripple wait for the timer.
        emit clickRecorded(pos.toPoint());
        m_pendingClickPos = pos;
        m_clickPending = true;
        m_singleClickTimer.start();
    }
}

void OverlayWidget::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (!m_interactive) {
        event->ignore();
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    event->accept();
    if (m_spotlightActive || m_penActive)
        return;
    // The first press of the pair has already started the single click; without this a pin would
    // appear along with the zoom.
    m_singleClickTimer.stop();
    m_clickPending = false;
    // Toggles whatever level the wheel had set: 3.5x goes back to 1x, and the next double click
    // gives 2x.
    if (m_zoomed) {
        m_zoomed = false;
        m_zoomLevel = 1.0f;
    } else {
        m_zoomed = true;
        m_zoomLevel = 2.0f;
        m_zoomCenter = event->position();
    }
    emit zoomChanged(m_zoomLevel);
    addRipple(event->position(), kZoomRipple);
    update();
}

void OverlayWidget::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_interactive) {
        event->ignore();
        return;
    }
    const QPointF pos = event->position();
    m_cursorPos = pos;
    m_mouseInside = true;
    if (m_dragPending) {
        if (m_dragHint)
            m_dragHint->move(event->globalPosition().toPoint() + QPoint(18, 18));
        const QPointF d = pos - m_dragStart;
        // Compares squares to spare the root; the limit is 10 pixels. An offset of (6, 8) gives
        // 100 and still waits, (7, 8) gives 113 and starts the drag.
        if (d.x() * d.x() + d.y() * d.y() > 100.0) {
            startDrag(m_dragKind);
            return;
        }
    }
    // The flags match those of pointerGlowShown, so no trail builds up while the spotlight or the
    // pen replaces the glow.
    if (m_laserPointer && !m_spotlightActive && !m_penActive) {
        m_trail.push_back({pos, now()});
        // Age alone would not bound the trail, since a fast mouse can send far more than 20 moves
        // in half a second.
        while (m_trail.size() > kMaxTrail)
            m_trail.pop_front();
    }
    if (m_ink.drawing()) {
        m_ink.addPoint(pos);
    } else {
        // Alt is read from the mouse event too, so the spotlight works when the key press itself
        // went to another widget.
        if (event->modifiers() & Qt::AltModifier) {
            if (!m_spotlightActive) {
                m_spotlightActive = true;
                startAnimation();
            }
        } else if (m_spotlightActive && !m_spotlightDragging && m_toolId != QLatin1String("spotlight")) {
            clearSpotlight();
        }
        // normalized() allows a drag in any direction: from (200, 150) to (120, 90) gives an 80 by
        // 60 rectangle at (120, 90).
        if (m_spotlightDragging && !m_spotlightAnchor.isNull())
            m_spotlightRect = QRectF(m_spotlightAnchor, pos).normalized();
    }
    // Apart from clearSpotlight, a move asks for no repaint itself; the next tick does, so a burst
    // of moves shares one.
    startAnimation();
}

void OverlayWidget::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_interactive) {
        event->ignore();
        return;
    }
    if (event->button() != Qt::LeftButton)
        return;
    event->accept();
    // A Ctrl press that stayed within the 10 pixels ends here without a drag.
    if (m_dragPending) {
        m_dragPending = false;
        m_dragStart = QPointF();
        hideDragHint();
    }
    if (m_ink.drawing()) {
        if (m_ink.finishStroke(now())) {
            // annotationAdded is also sent after an undo, so it tells that the ink changed;
            // annotationCompleted is sent for a finished stroke alone.
            emit annotationAdded();
            emit annotationCompleted();
            startAnimation();
        }
        // Puts down the pen that Shift had picked up; the annotate tool keeps it for the next
        // stroke.
        if (m_toolId != QLatin1String("annotate"))
            m_penActive = false;
        update();
    }
    if (m_spotlightDragging) {
        // Judged before clearSpotlight can empty the rectangle. Both sides must exceed 8 pixels,
        // so 8 by 50 counts as a slip of the hand. The signal waits until the state is settled.
        const bool committed =
            !m_spotlightRect.isEmpty() && m_spotlightRect.width() > 8.0 && m_spotlightRect.height() > 8.0;
        m_spotlightDragging = false;
        m_spotlightAnchor = QPointF();
        if (!(event->modifiers() & Qt::AltModifier) && m_toolId != QLatin1String("spotlight"))
            clearSpotlight();
        update();
        if (committed)
            emit spotlightCommitted();
    }
}

void OverlayWidget::wheelEvent(QWheelEvent *event)
{
    if (!m_interactive) {
        event->ignore();
        return;
    }
    const int delta = event->angleDelta().y();
    // Alt with the wheel sizes the circle in steps of 15 between 40 and 400 pixels and takes
    // precedence over the zoom.
    if ((event->modifiers() & Qt::AltModifier) && m_spotlightActive) {
        m_spotlightRadius = delta > 0 ? std::min(400.0, m_spotlightRadius + 15.0)
                                      : std::max(40.0, m_spotlightRadius - 15.0);
        event->accept();
        update();
        return;
    }
    // The wheel cannot begin a zoom, it only changes one; otherwise the event is passed on to the
    // parent widget.
    if (!m_zoomed) {
        event->ignore();
        return;
    }
    m_zoomLevel = delta > 0 ? std::min(5.0f, m_zoomLevel + 0.25f) : std::max(1.0f, m_zoomLevel - 0.25f);
    // Snaps to exactly 1 and ends the zoom: one step down from 1.25 does it. The badge in
    // paintEvent uses the same 1.05 limit.
    if (m_zoomLevel <= 1.05f) {
        m_zoomed = false;
        m_zoomLevel = 1.0f;
    }
    // Zooms about the cursor; when its position is not known the last centre stays.
    if (cursorKnown())
        m_zoomCenter = m_cursorPos;
    emit zoomChanged(m_zoomLevel);
    event->accept();
    update();
}

void OverlayWidget::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    // Peels one layer per press, in the order tool, unfinished stroke, spotlight, zoom, finished
    // ink, pins. With a zoom and some ink on screen, the first press ends the zoom and the second
    // clears the ink. Keep hasLayerToPeel in step with these branches.
    if (key == Qt::Key_Escape) {
        if (!m_toolId.isEmpty()) {
            const QString previous = m_toolId;
            m_toolId.clear();
            if (previous == QLatin1String("annotate")) {
                m_penActive = false;
                m_ink.cancelStroke();
            } else if (previous == QLatin1String("spotlight")) {
                clearSpotlight();
            }
            resetCursor();
            emit toolModeChanged(QString());
        } else if (m_ink.drawing()) {
            m_ink.cancelStroke();
        } else if (m_spotlightActive) {
            clearSpotlight();
        } else if (m_zoomed) {
            m_zoomed = false;
            m_zoomLevel = 1.0f;
            emit zoomChanged(1.0f);
        } else if (m_ink.shapes().empty()) {
            // Reached with no ink left, so pins are the last layer to go; leftover ripples and
            // trail points go with them.
            clearEverything();
            emit pinsCleared();
            emit zoomChanged(1.0f);
        } else {
            // Pins stay for the next press.
            m_ink.clearShapes();
        }
        event->accept();
        update();
        return;
    }
    // Holding Alt shows the spotlight circle at the cursor. keyReleaseEvent and a mouse move
    // without Alt take it away again.
    if (key == Qt::Key_Alt) {
        if (cursorKnown() && !m_spotlightActive) {
            m_spotlightActive = true;
            startAnimation();
            update();
        }
        return;
    }
    if (key == Qt::Key_Shift) {
        // Shows the pen at the cursor before a button is down; the stroke itself starts in
        // mousePressEvent.
        m_penActive = true;
        update();
        return;
    }
    if (key == Qt::Key_Z && (event->modifiers() & Qt::ControlModifier)) {
        if (m_ink.undoLast()) {
            emit annotationAdded();
            update();
        }
        // Taken even when there is nothing to undo, so the shortcut does not pass on to the parent
        // widget.
        event->accept();
        return;
    }
    event->ignore();
}

void OverlayWidget::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Alt) {
        // A spotlight held by Alt ends with the key, while the tool's own stays. This also stops a
        // drag under way, so releasing Alt before the button commits no rectangle.
        if (m_spotlightActive && m_toolId != QLatin1String("spotlight"))
            clearSpotlight();
        return;
    }
    if (event->key() == Qt::Key_Shift) {
        // A stroke already begun goes on, since mouseMoveEvent asks m_ink.drawing() and not this
        // flag.
        if (m_toolId != QLatin1String("annotate"))
            m_penActive = false;
        update();
        return;
    }
    event->ignore();
}

void OverlayWidget::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    m_mouseInside = true;
    startAnimation();
    update();
}

void OverlayWidget::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    m_mouseInside = false;
    // Drops the old position so that nothing is drawn where the cursor no longer is. m_mouseInside
    // is cleared before the idle check below because it would keep the timer running.
    m_cursorPos = QPointF();
    stopAnimationIfIdle();
    update();
}

// Builds a menu whose entries just send signals, leaving the work to whoever is connected. The
// caller should delete it; the parent is a fallback owner.
QMenu *OverlayWidget::createContextMenu()
{
    auto *menu = new QMenu(this);
    connect(menu->addAction(tr("Copy Frame to Clipboard")), &QAction::triggered, this,
            &OverlayWidget::copyFrameRequested);
    connect(menu->addAction(tr("Save Frame as PNG\u2026")), &QAction::triggered, this,
            &OverlayWidget::saveFrameRequested);
    connect(menu->addAction(tr("Copy Text from Screen")), &QAction::triggered, this,
            &OverlayWidget::copyTextFromScreenRequested);
    menu->addSeparator();
    // The wording is fixed when the menu is built, so a menu must be made afresh for each opening
    // to match the recording state.
    connect(menu->addAction(m_recording ? tr("Stop Recording") : tr("Start Recording")), &QAction::triggered, this,
            &OverlayWidget::recordingToggleRequested);
    return menu;
}

// ---- drags -------------------------------------------------------------------

void OverlayWidget::showDragHint(QPoint globalPos)
{
    if (!m_dragHint) {
        // Made on first use and kept for later drags. It has no parent, so it is a window of its
        // own that can follow the cursor beyond the overlay.
        m_dragHint = std::make_unique<QLabel>();
        // The hint must neither take the focus nor catch the mouse, or the gesture it describes
        // would be disturbed.
        m_dragHint->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
        m_dragHint->setAttribute(Qt::WA_ShowWithoutActivating);
        m_dragHint->setAttribute(Qt::WA_TransparentForMouseEvents);
        m_dragHint->setAlignment(Qt::AlignCenter);
        m_dragHint->setContentsMargins(10, 4, 10, 4);
    }
    const DragLook &look = kDragLooks[std::clamp(m_dragKind, 0, 2)];
    m_dragHint->setText(QString::fromUtf8(look.text));
    m_dragHint->setStyleSheet(QStringLiteral("QLabel { background: %1; color: white;          border-radius: 12px; "
                                             "font-size: 12px; font-weight: 500; }")
                                  .arg(QLatin1String(look.colour)));
    // The label is reused with texts of different length, so it is measured again after the text
    // and the style are set.
    m_dragHint->adjustSize();
    m_dragHint->move(globalPos + QPoint(18, 18));
    m_dragHint->show();
}

void OverlayWidget::hideDragHint()
{
    if (m_dragHint)
        m_dragHint->hide();
}

void OverlayWidget::startDrag(int kind)
{
    // Disarmed before the drag runs: the drag blocks while events are still handled, and a further
    // move must not start a second one.
    m_dragPending = false;
    m_dragStart = QPointF();
    if (kind == TextDrag)
        startTextDrag();
    else if (kind == SmartExtractDrag)
        startSmartExtract();
    else
        startImageDrag();
    // Comes after the drag has run or was given up, so the hint goes on each of these paths.
    hideDragHint();
}

void OverlayWidget::startImageDrag()
{
    if (!m_frameProvider) {
        qCWarning(lcOverlayDrag) << "No frame provider configured";
        return;
    }
    const QImage frame = m_frameProvider();
    if (frame.isNull()) {
        qCWarning(lcOverlayDrag) << "Frame provider returned null image";
        return;
    }
    const QString path = dragImagePath();
    // The file must be complete before its URL is offered, as a target may open it as soon as it
    // is dropped.
    if (!writePngAtomically(frame, path)) {
        qCWarning(lcOverlayDrag) << "Failed to write" << path;
        return;
    }
    // Created after the last early return, so no failure leaks it; the runner takes it over. It
    // offers pixels for image targets and a file for those that take files.
    auto *data = new QMimeData;
    data->setImageData(frame);
    data->setUrls({QUrl::fromLocalFile(path)});
    // Fits the preview into 200 by 200 with its proportions kept: 1600 by 800 becomes 200 by 100.
    // The cursor holds it by its middle.
    const QPixmap preview =
        QPixmap::fromImage(frame.scaled(200, 200, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    qCInfo(lcOverlayDrag) << "Drag start (image) \u2014" << frame.width() << "x" << frame.height() << "\u2192"
                          << path;
    m_dragRunner(data, preview, QPoint(preview.width() / 2, preview.height() / 2));
}

void OverlayWidget::startTextDrag()
{
    if (!m_frameProvider) {
        qCWarning(lcOverlayDrag) << "Text drag: no frame provider";
        return;
    }
    // Checked before a frame is fetched, since fetching may be costly and would be wasted without
    // recognition.
    if (!m_ocrEngine || !m_ocrEngine->isAvailable()) {
        qCWarning(lcOverlayDrag) << "Text drag: OCR backend unavailable";
        return;
    }
    const QImage frame = m_frameProvider();
    if (frame.isNull()) {
        qCWarning(lcOverlayDrag) << "Text drag: null frame";
        return;
    }
    // Runs to its end before the drag begins. Trimming makes a result of blanks count as no text,
    // and leaves the first line non-empty for the preview.
    const QString text = m_ocrEngine->extractText(frame).trimmed();
    if (text.isEmpty()) {
        qCInfo(lcOverlayDrag) << "Text drag: no text recognised in current frame";
        return;
    }
    auto *data = new QMimeData;
    data->setText(text);
    // The preview shows up to 40 characters of the first line; the drag itself carries the whole
    // text.
    const QString previewText = text.section(QLatin1Char('\n'), 0, 0).left(40);
    QFont font(QStringLiteral("Helvetica"));
    font.setPointSize(13);
    const int advance = QFontMetrics(font).horizontalAdvance(previewText);
    // The 28 extra pixels leave 14 on either side of the text, the same as the radius of the
    // rounded ends.
    QPixmap preview(advance + 28, 30);
    preview.fill(Qt::transparent);
    {
        // The block ends the painter before the pixmap is passed to the drag.
        QPainter p(&preview);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(40, 40, 40, 230));
        p.drawRoundedRect(QRectF(preview.rect()), 14, 14);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(preview.rect(), Qt::AlignCenter, previewText);
    }
    qCInfo(lcOverlayDrag) << "Drag start (text) \u2014" << text.size() << "chars," << "preview:" << previewText;
    m_dragRunner(data, preview, QPoint(preview.width() / 2, preview.height() / 2));
}

// Runs no drag of its own: the gesture hands the current frame to the listeners of the signal.
void OverlayWidget::startSmartExtract()
{
    if (!m_frameProvider) {
        qCWarning(lcOverlayDrag) << "Smart Extract: no frame provider";
        return;
    }
    const QImage frame = m_frameProvider();
    if (frame.isNull()) {
        qCWarning(lcOverlayDrag) << "Smart Extract: null frame";
        return;
    }
    qCInfo(lcOverlayDrag) << "Smart Extract gesture: emitting" << frame.width() << "x" << frame.height();
    emit smartExtractRequested(frame);
}

// ---- painting ----------------------------------------------------------------

bool OverlayWidget::nothingVisible() const
{
    // Lets paintEvent return before it makes a painter. Whatever paintEvent draws must be covered
    // here, or it stays unseen while the cursor is outside.
    return !m_mouseInside && m_pins.empty() && m_ripples.empty() && !m_zoomed && !m_spotlightActive
        && m_ink.shapes().empty() && !m_ink.drawing() && m_trail.empty() && m_flashAlpha <= 0.0f;
}

bool OverlayWidget::pointerGlowShown() const
{
    // Shared by paintEvent and burnLayers, so the glow gets into captured frames under the same
    // conditions as on screen.
    return m_interactive && m_laserPointer && m_mouseInside && cursorKnown() && !m_spotlightActive && !m_penActive;
}

void OverlayWidget::paintSpotlight(QPainter &painter) const
{
    if (!cursorKnown())
        return;
    QPainterPath hole;
    // A dragged rectangle takes the place of the circle; an empty one, as right after the press,
    // does not.
    if (!m_spotlightRect.isNull() && !m_spotlightRect.isEmpty())
        hole.addRoundedRect(m_spotlightRect, 8, 8);
    else
        hole.addEllipse(m_cursorPos, m_spotlightRadius, m_spotlightRadius);
    QPainterPath outside;
    outside.addRect(QRectF(rect()));
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, int(m_spotlightDim * 255)));
    // The hole is cut from the path, so what lies inside is left untouched instead of being
    // darkened and cleared.
    painter.drawPath(outside.subtracted(hole));
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor(255, 255, 255, 35), 3));
    painter.drawPath(hole);
}

void OverlayWidget::paintPins(QPainter &painter, double t) const
{
    // Pins share one lifetime and are stored in order of placement, so the oldest leaves first and
    // the rest stay linked in order.
    if (m_pins.size() >= 2) {
        QPen link(QColor(108, 99, 255, 60), 1, Qt::DashLine);
        painter.setPen(link);
        for (std::size_t i = 1; i < m_pins.size(); ++i)
            painter.drawLine(m_pins[i - 1].pos, m_pins[i].pos);
    }
    for (const LivePin &pin : m_pins) {
        const double age = t - pin.placedAt;
        // Full until 0.6 s, then linear to zero at 1 s: at 0.8 s the opacity is 0.5.
        const double opacity = age <= 0.6 ? 1.0 : std::max(0.0, 1.0 - (age - 0.6) / 0.4);
        if (opacity <= 0.01)
            continue;
        double e = 1.0;
        // The pin pops in during its first 0.1 s: the scale is 0.5 at the start, about 0.91
        // halfway and 1.05 at the end, then settles at 1. The radius goes from 6 to 12.6 to 12
        // pixels.
        if (age < 0.1) {
            const double c = 1.0 - age / 0.1;
            e = 0.5 + 0.55 * (1.0 - c * c);
        }
        const double f = 12.0 * e;
        painter.save();
        painter.setOpacity(opacity);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 60));
        painter.drawEllipse(pin.pos + QPointF(1.5, 1.5), f + 1, f + 1);
        painter.setBrush(kPinBody);
        painter.setPen(QPen(Qt::white, 2));
        painter.drawEllipse(pin.pos, f, f);
        QFont font = painter.font();
        // At the start of the pop 10 * 0.5 would give 5 pixels; the floor holds it at 6.
        font.setPixelSize(std::max(6, int(10.0 * e)));
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRectF(pin.pos.x() - f, pin.pos.y() - f, 2 * f, 2 * f), Qt::AlignCenter,
                         QString::number(pin.number));
        painter.restore();
    }
}

void OverlayWidget::paintPointerGlow(QPainter &painter, bool burned) const
{
    paintGlow(painter, m_cursorPos, m_laserRadius, m_laserColor, burned);
}

// Takes what it needs as arguments and reads no widget state, so paintBurnLayers can call it with
// the values of a snapshot.
void OverlayWidget::paintGlow(QPainter &painter, QPointF at, double radius, const QColor &colour, bool burned)
{
    const double r = radius;
    painter.setPen(Qt::NoPen);
    QColor c = colour;
    QRadialGradient outer(at, 2.5 * r);
    c.setAlpha(30);
    outer.setColorAt(0.0, c);
    // The halo stays even up to 0.4 of its 2.5 radii, which is one radius and the edge of the
    // inner disc, then fades out.
    outer.setColorAt(0.4, c);
    c.setAlpha(0);
    outer.setColorAt(1.0, c);
    painter.setBrush(outer);
    painter.drawEllipse(at, 2.5 * r, 2.5 * r);
    QRadialGradient inner(at, r);
    c.setAlpha(200);
    inner.setColorAt(0.0, c);
    c.setAlpha(100);
    inner.setColorAt(0.6, c);
    c.setAlpha(0);
    inner.setColorAt(1.0, c);
    painter.setBrush(inner);
    painter.drawEllipse(at, r, r);
    painter.setBrush(burned ? QColor(255, 255, 255, 200) : QColor(255, 200, 140, 240));
    painter.drawEllipse(at, 3.5, 3.5);
}

void OverlayWidget::paintEvent(QPaintEvent *)
{
    if (nothingVisible())
        return;
    const double t = now();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Painted first, so the marks stay visible on top of the flash.
    if (m_flashAlpha > 0.0f)
        painter.fillRect(rect(), QColor(255, 255, 255, int(m_flashAlpha * 200)));
    // Under the ink and the pins, so the dimming does not darken marks outside the hole.
    if (m_spotlightActive)
        paintSpotlight(painter);
    paintInk(painter, m_liveInk, false);
    const std::vector<QPointF> &stroke = m_ink.strokePoints();
    // The stroke in progress grows with each move, so it is drawn directly as a dashed line and
    // not kept as a layer.
    if (m_ink.drawing() && stroke.size() >= 2) {
        QPainterPath path(stroke.front());
        for (std::size_t i = 1; i < stroke.size(); ++i)
            path.lineTo(stroke[i]);
        QColor c = m_annotateColor;
        c.setAlpha(120);
        painter.setPen(QPen(c, 2, Qt::DashLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }
    if (m_zoomed && m_zoomLevel > 1.05f) {
        const QString text = QStringLiteral("%1x").arg(double(m_zoomLevel), 0, 'f', 1);
        QFont font = painter.font();
        font.setPixelSize(11);
        font.setBold(true);
        painter.setFont(font);
        const int advance = QFontMetrics(font).horizontalAdvance(text);
        // The badge ends 12 pixels from the right edge whatever the text width: -(advance + 28) +
        // (advance + 16) = -12.
        const QRectF badge(width() - advance - 28, 12, advance + 16, 26);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0, 0, 0, 140));
        painter.drawRoundedRect(badge, 8, 8);
        painter.setPen(QColor(255, 255, 255, 220));
        painter.drawText(badge, Qt::AlignCenter, text);
    }
    for (const Ripple &ripple : m_ripples) {
        // Held at 1, since a repaint can come after the ripple's end but before the tick that
        // removes it.
        const double p = std::min((t - ripple.startedAt) / ripple.duration, 1.0);
        const double a = 1.0 - p;
        QColor c = ripple.color;
        c.setAlphaF(float(a * 0.5));
        painter.setPen(QPen(c, 2));
        painter.setBrush(Qt::NoBrush);
        // Grows fast and then slows: halfway through its time a ripple has 0.875 of its largest
        // radius and half of its starting opacity.
        const double radius = (1.0 - a * a * a) * ripple.maxRadius;
        painter.drawEllipse(ripple.pos, radius, radius);
    }
    paintPins(painter, t);
    if (!m_interactive)
        return;
    if (pointerGlowShown()) {
        painter.setPen(Qt::NoPen);
        for (const TrailPoint &point : m_trail) {
            // A point 0.25 s old has e = 0.5, which gives an alpha of 60 and a radius of 2.5.
            const double e = 1.0 - (t - point.time) * 2.0;
            if (e <= 0.0)
                continue;
            QColor c = m_laserColor;
            c.setAlpha(int(e * 120));
            painter.setBrush(c);
            painter.drawEllipse(point.pos, e * 3 + 1, e * 3 + 1);
        }
        paintPointerGlow(painter, false);
    }
    if (m_penActive && m_mouseInside && cursorKnown()) {
        painter.save();
        // The nib's point is the origin, so it stays on the cursor while the pen leans around it.
        painter.translate(m_cursorPos);
        painter.rotate(-30);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(60, 60, 60, 200));
        const QPointF barrel[] = {{-2.5, -22}, {2.5, -22}, {2, -4}, {-2, -4}};
        painter.drawPolygon(barrel, 4);
        QColor nib = m_annotateColor;
        nib.setAlpha(220);
        painter.setBrush(nib);
        const QPointF tip[] = {{-2, -4}, {2, -4}, {0, 0}};
        painter.drawPolygon(tip, 3);
        painter.setBrush(QColor(255, 255, 255, 180));
        painter.drawEllipse(QPointF(0, 0), 1.5, 1.5);
        painter.restore();
    }
}

namespace {

double taperStart(std::size_t i, std::size_t t)
{
    // The share of the full width at point i of t: 0.15 at the first point, 0.3625 halfway and 1
    // at i = t. t must not be 0; callers use at least 1.
    const double q = double(i) / double(t);
    return q * q * 0.85 + 0.15;
}

// Draws segments [from, to) of the polyline with one pen: a single polyline
// with round joins looks like the segments with round caps, at a fraction
// of the cost (every segment of a wide antialiased pen is a stroke of its
// own).
void drawRun(QPainter &painter, const std::vector<QPointF> &pts, std::size_t from, std::size_t to, const QPen &pen)
{
    if (to <= from)
        return;
    painter.setPen(pen);
    // Segments [2, 5) run through the points 2 to 5, so a run has one point more than it has
    // segments.
    if (to - from == 1)
        painter.drawLine(pts[from], pts[from + 1]);
    else
        painter.drawPolyline(pts.data() + from, int(to - from + 1));
}

QPen inkPen(const QColor &color, double width)
{
    return QPen(color, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

} // namespace

void OverlayWidget::drawInkShape(QPainter &painter, const InkShape &shape)
{
    const std::vector<QPointF> &pts = shape.points;
    const std::size_t n = pts.size();
    if (n < 2)
        return;
    // 12 % of the points taper at either end, but at least one: 30 points give 3.
    const std::size_t t = std::max<std::size_t>(1, std::size_t(0.12 * double(n)));
    QColor strong = shape.color;
    strong.setAlpha(210);
    QColor soft = shape.color;
    soft.setAlpha(45);
    const auto taper = [n, t](std::size_t i) {
        if (i < t)
            return taperStart(i, t);
        if (double(i) > double(n) - double(t) - 1.0)
            return taperStart(n - 1 - i, t);
        return 1.0;
    };
    // Tapered segments one by one (each its own width); the untapered
    // middle as one run.
    std::size_t i = 0;
    while (i + 1 < n) {
        const double b = taper(i);
        std::size_t end = i + 1;
        // The exact comparison holds because taper returns the literal 1.0 in the middle and
        // smaller values at the ends. With 30 points the segments 0 to 2 are drawn singly, points
        // 3 to 27 as one run, and the last two segments singly.
        if (b == 1.0) {
            while (end + 1 < n && taper(end) == 1.0)
                ++end;
        }
        drawRun(painter, pts, i, end, inkPen(strong, shape.width * b));
        drawRun(painter, pts, i, end, inkPen(soft, shape.width * b * 0.35));
        i = end;
    }
}

void OverlayWidget::drawInkArrow(QPainter &painter, const InkShape &shape)
{
    const std::vector<QPointF> &pts = shape.points;
    const std::size_t n = pts.size();
    if (n < 2)
        return;
    const std::size_t t = std::max<std::size_t>(1, std::size_t(0.12 * double(n)));
    QColor strong = shape.color;
    strong.setAlpha(210);
    // Just the tail tapers; the line keeps its full width up to the head, where the strokes to
    // headPoints meet it.
    for (std::size_t i = 0; i + 1 < n && i < t; ++i)
        drawRun(painter, pts, i, i + 1, inkPen(strong, shape.width * taperStart(i, t)));
    if (t + 1 < n)
        drawRun(painter, pts, t, n - 1, inkPen(strong, shape.width));
    painter.setPen(QPen(strong, shape.width, Qt::SolidLine, Qt::RoundCap));
    for (const QPointF &head : shape.headPoints)
        painter.drawLine(pts.back(), head);
}

// Each ink shape is painted once into a layer of its own, kept while the
// shape and the transform stay the same, and the layer is drawn at the
// shape's opacity instead: a shape is hundreds of wide antialiased segments,
// far too many to stroke again for every captured frame and every repaint,
// and a fade changes only the opacity. A layer covers only the shape's
// bounds. (Within one shape, overlapping segments now blend as one stroke
// before the fade is applied, rather than each at the fade's opacity.)
void OverlayWidget::paintInk(QPainter &painter, InkCache &cache, bool burned)
{
    paintInkShapes(painter, m_ink.shapes(), cache, burned);
}

void OverlayWidget::paintInkShapes(QPainter &painter, const std::vector<InkShape> &shapes, InkCache &cache,
                                   bool burned)
{
    const QTransform xf = painter.worldTransform();
    const QRect device(0, 0, painter.device()->width(), painter.device()->height());
    const qreal dpr = painter.device()->devicePixelRatioF();
    // Collects the layers used in this pass and replaces the cache at the end, so layers of
    // removed shapes or of an old transform drop out by themselves.
    InkCache used;
    for (const InkShape &shape : shapes) {
        if (shape.expired || shape.points.size() < 2)
            continue;
        QByteArray key;
        {
            // Opacity is left out so that a fading shape keeps its layer. Inner points are not in
            // the key, so a shape must not change there alone. Neither is burned, so a cache must
            // serve one value of it: m_liveInk for the screen, others for frames.
            QDataStream out(&key, QIODevice::WriteOnly);
            out << xf << device << dpr << quint8(shape.kind) << shape.createdAt << quint64(shape.points.size())
                << shape.points.front() << shape.points.back() << shape.color.rgba() << shape.width
                << quint64(shape.headPoints.size());
        }
        InkLayer layer = cache.take(key);
        // take() yields a default layer with an empty key when there is no match, so this means
        // the layer must be painted.
        if (layer.key.isEmpty()) {
            layer.key = key;
            QRectF bounds = shape.bounds;
            for (const QPointF &head : shape.headPoints)
                bounds |= QRectF(head, QSizeF(0, 0));
            const double margin = double(shape.width) + 2.0;
            // Rounded outwards to whole units and clipped to the device. A shape wholly outside
            // gets no image, yet its empty layer is cached so the test is not repeated.
            layer.origin = xf.mapRect(bounds.adjusted(-margin, -margin, margin, margin)).toAlignedRect().intersected(device);
            if (!layer.origin.isEmpty()) {
                // Sized in physical pixels; the ratio set below lets the painter go on in logical
                // ones.
                layer.image = QImage(layer.origin.size() * dpr, QImage::Format_ARGB32_Premultiplied);
                layer.image.setDevicePixelRatio(dpr);
                layer.image.fill(Qt::transparent);
                QPainter p(&layer.image);
                p.setRenderHint(QPainter::Antialiasing);
                // Applies the shape's transform first and then moves the layer's origin to (0, 0).
                p.setTransform(xf * QTransform::fromTranslate(-layer.origin.x(), -layer.origin.y()));
                // A burned arrow gets the tapered shape with the arrow stroked over it. On screen
                // an arrow is stroked once, and one without head points is drawn as a plain shape.
                if (burned) {
                    drawInkShape(p, shape);
                    if (shape.kind == InkShapeKind::Arrow)
                        drawInkArrow(p, shape);
                } else if (shape.kind == InkShapeKind::Arrow && !shape.headPoints.empty()) {
                    drawInkArrow(p, shape);
                } else {
                    drawInkShape(p, shape);
                }
            }
        }
        if (!layer.image.isNull()) {
            painter.save();
            // The layer's origin already includes the transform, which would otherwise be applied
            // twice.
            painter.resetTransform();
            painter.setOpacity(shape.opacity);
            painter.drawImage(layer.origin.topLeft(), layer.image);
            painter.restore();
        }
        used.insert(key, layer);
    }
    cache = used;
}

// The ink layers shared by the painters that burnPainter hands out. The layers may be touched only
// with the mutex held.
struct OverlayWidget::SharedInkCache {
    QMutex mutex;
    InkCache layers;
};

// Copies what is to be burned into a snapshot that needs the widget no more. It reads live state,
// so it belongs on the widget's own thread. On false the snapshot is left as it was.
bool OverlayWidget::burnLayers(BurnLayers *layers) const
{
    const bool anyInk = std::any_of(m_ink.shapes().begin(), m_ink.shapes().end(),
                                    [](const InkShape &shape) { return !shape.expired; });
    const bool spotlight = m_spotlightActive && cursorKnown();
    const bool glow = pointerGlowShown();
    // Nothing to burn: no frame is asked of the provider (which may be a
    // read-back of the whole frame).
    if (!anyInk && m_pins.empty() && !spotlight && !glow)
        return false;
    layers->overlaySize = size();
    layers->captureRect = m_captureRect;
    layers->shownSize = QSize();
    // Asking for the size alone spares fetching a whole frame. If neither provider gives one, the
    // size stays invalid and the whole overlay is mapped onto the frame.
    if (m_frameSizeProvider) {
        layers->shownSize = m_frameSizeProvider();
    } else if (m_frameProvider) {
        const QImage shown = m_frameProvider();
        if (!shown.isNull())
            layers->shownSize = shown.size();
    }
    layers->pins = m_pins;
    layers->ink.clear();
    for (const InkShape &shape : m_ink.shapes())
        if (!shape.expired)
            layers->ink.push_back(shape);
    layers->spotlight = spotlight;
    layers->spotlightRect = m_spotlightRect;
    layers->cursorPos = m_cursorPos;
    layers->spotlightRadius = m_spotlightRadius;
    layers->spotlightDim = m_spotlightDim;
    layers->glow = glow;
    layers->laserRadius = m_laserRadius;
    layers->laserColor = m_laserColor;
    return true;
}

// Works from the snapshot alone, so it can run away from the widget. The frame and the cache are
// changed without a lock of its own; callers sharing a cache must hold one.
bool OverlayWidget::paintBurnLayers(QImage &frame, const BurnLayers &layers, InkCache &cache)
{
    QPainter painter;
    // A format QPainter cannot draw on (an indexed frame, say) is left
    // untouched and counts as nothing burned.
    if (!painter.begin(&frame))
        return false;
    painter.setRenderHint(QPainter::Antialiasing);
    // An empty capture rectangle means the whole frame.
    const QRect target = layers.captureRect.isEmpty() ? frame.rect() : layers.captureRect;
    const int overlayWidth = std::max(1, layers.overlaySize.width());
    const int overlayHeight = std::max(1, layers.overlaySize.height());
    QRectF source(0, 0, overlayWidth, overlayHeight);
    // Narrows the source to the part of the overlay that the shown picture fills, so that marks
    // are measured from the picture's edge and not from the widget's.
    if (layers.shownSize.isValid() && !layers.shownSize.isEmpty()) {
        const QRect fit = aspectFitRect(layers.shownSize, layers.overlaySize);
        if (!fit.isEmpty())
            source = fit;
    }
    const double sx = target.width() / std::max(1.0, source.width());
    const double sy = target.height() / std::max(1.0, source.height());
    // The last call acts first on a point: take off the source's corner, scale, then move to the
    // target. A 960 by 540 source on a 1920 by 1080 frame puts (100, 50) at (200, 100).
    painter.translate(target.x(), target.y());
    painter.scale(sx, sy);
    painter.translate(-source.x(), -source.y());

    if (layers.spotlight) {
        // The dimming is made in an image of its own because the Clear mode would otherwise erase
        // the frame's pixels inside the hole.
        QImage dim(overlayWidth, overlayHeight, QImage::Format_ARGB32_Premultiplied);
        dim.fill(QColor(0, 0, 0, int(layers.spotlightDim * 255)));
        {
            QPainter cut(&dim);
            cut.setRenderHint(QPainter::Antialiasing);
            cut.setCompositionMode(QPainter::CompositionMode_Clear);
            cut.setPen(Qt::NoPen);
            cut.setBrush(Qt::black);
            if (!layers.spotlightRect.isNull())
                cut.drawRect(layers.spotlightRect);
            else
                cut.drawEllipse(layers.cursorPos, layers.spotlightRadius, layers.spotlightRadius);
        }
        painter.drawImage(QPointF(0, 0), dim);
    }
    // Keeps pins round when the two scales differ: with 2 across and 1.5 down, k is 1.5 and a pin
    // has a radius of 14 * 1.5 = 21 pixels both ways.
    const double k = std::min(sx, sy);
    for (const LivePin &pin : layers.pins) {
        painter.save();
        painter.translate(pin.pos);
        painter.scale(k / sx, k / sy);
        painter.setBrush(kPinBody);
        painter.setPen(QPen(Qt::white, 2));
        // Full size and full opacity whatever the pin's age, unlike on screen.
        painter.drawEllipse(QPointF(0, 0), 14, 14);
        QFont font = painter.font();
        font.setPixelSize(15);
        font.setBold(true);
        painter.setFont(font);
        painter.setPen(Qt::white);
        painter.drawText(QRectF(-14, -14, 28, 28), Qt::AlignCenter, QString::number(pin.number));
        painter.restore();
    }
    paintInkShapes(painter, layers.ink, cache, true);
    if (layers.glow)
        paintGlow(painter, layers.cursorPos, layers.laserRadius, layers.laserColor, true);
    painter.end();
    return true;
}

// Burns the current marks into the frame at once. It reads the widget and uses m_burnedInk without
// a lock, so it belongs on the widget's thread; burnPainter serves other threads.
void OverlayWidget::composeOnto(QImage &frame)
{
    if (frame.isNull())
        return;
    BurnLayers layers;
    if (burnLayers(&layers) && paintBurnLayers(frame, layers, m_burnedInk))
        m_overlaysBurned = true;
}

// Returns a function that burns the marks as they are now, however often and whenever it is
// called. It is empty when there is nothing to burn, so test it before calling.
std::function<void(QImage &)> OverlayWidget::burnPainter()
{
    auto layers = std::make_shared<BurnLayers>();
    if (!burnLayers(layers.get()))
        return {};
    // Set when the painter is handed out, before it has painted a frame.
    m_overlaysBurned = true;
    if (!m_paintersInk)
        m_paintersInk = std::make_shared<SharedInkCache>();
    // Holds the snapshot and the cache but not the widget, so it may outlive the overlay.
    // Successive painters share the cache and reuse each other's ink layers.
    return [layers = std::shared_ptr<const BurnLayers>(std::move(layers)), cache = m_paintersInk](QImage &frame) {
        if (frame.isNull())
            return;
        // Held for the whole painting, so painters that share the cache take turns.
        QMutexLocker lock(&cache->mutex);
        paintBurnLayers(frame, *layers, cache->layers);
    };
}

} // namespace velmarinth
