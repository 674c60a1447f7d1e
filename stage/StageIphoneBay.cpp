/*
 * Shows a drawn phone whose screen holds a waiting page or, while a device is connected, its live
 * picture. Resizing the phone frame places the page stack inside the drawing and reports the new
 * corner radius, which is passed to both pages and the picture surface. Frames arrive as images,
 * are kept as a pixmap on the surface and are painted to cover the screen, with stripes standing
 * in when there is none. The surface starts see-through with a rounded clip, then turns opaque
 * once it has captured what its corners show through; changes of size, position or style send it
 * back to the first state.
 */
#include "stage/StageIphoneBay.h"

#include "stage/StageKit.h"

#include "media/FrameTrace.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velmarinth::stage {

namespace {

// The placeholder takes the corner radius in pixels. It is filled once when the page is built and
// again by applyScreenRadius whenever the phone is laid out.
const QString kWaitingStyle = QStringLiteral(
    "QFrame { background: qlineargradient(x1:0,y1:0,x2:0,y2:1, stop:0 #15171F, stop:1 #0C0D11); border: none;"
    " border-radius: %1px; }");
const QString kLiveStyle = QStringLiteral("QFrame { background: #0C0D11; border: none; border-radius: %1px; }");

// Halves go away from zero, so 2.5 becomes 3 and -2.5 becomes -3.
int roundAway(double value)
{
    return int(std::lround(value));
}

// The AirPlay symbol over the waiting page's title.
class AirplayMark : public QWidget {
public:
    explicit AirplayMark(QWidget *parent)
        : QWidget(parent)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor color(139, 134, 201);
        // Centres the 48 wide outline: at the fixed width of 52 the left edge lies at 2 and the
        // right edge at 50.
        const qreal a = (width() - 48) / 2.0;
        // The path runs up the left side, over the top and down the right, and is left open at the
        // bottom. The triangle's tip at 31 rises between the two ends at 35.
        QPainterPath screen(QPointF(a, 35));
        screen.lineTo(a, 7);
        screen.arcTo(QRectF(a, 0, 14, 14), 180, -90);
        screen.lineTo(a + 41, 0);
        screen.arcTo(QRectF(a + 34, 0, 14, 14), 90, -90);
        screen.lineTo(a + 48, 35);
        painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(screen);
        QPainterPath triangle(QPointF(width() / 2.0 - 14, 46));
        triangle.lineTo(width() / 2.0 + 14, 46);
        triangle.lineTo(width() / 2.0, 31);
        triangle.closeSubpath();
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPath(triangle);
    }
};

// The text is read as rich text, so text from a user must be escaped before it gets here or into a
// later setText on the label.
QLabel *makeBayLabel(const QString &text, const QString &color, int pixelSize, int weight, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::RichText);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    // QLabel derives from QFrame, so the page's own QFrame rule would also give the label a
    // gradient and rounded corners. This sheet on the label itself overrides that.
    label->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: %1;"
                                        " font-size: %2px; font-weight: %3; }")
                             .arg(color)
                             .arg(pixelSize)
                             .arg(weight));
    return label;
}

void paintBar(QPainter &painter, const QRectF &rect)
{
    QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
    gradient.setColorAt(0, QColor(58, 60, 68));
    gradient.setColorAt(1, QColor(31, 33, 39));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(rect, 1.5, 1.5);
}

} // namespace

PhoneFrame::PhoneFrame(QWidget *parent)
    : QWidget(parent)
{
}

// Fits a 234 by 470 design into the widget, centred, and derives the screen's place from the same
// scale. At 400 by 470 the scale is 1 and the horizontal offset 83, so the screen sits at 93, 7
// with size 214 by 456 and radius 44. paintEvent reuses the stored scale and offsets, which keeps
// drawing and screen aligned.
void PhoneFrame::layoutScreen()
{
    // An empty widget would give a zero scale; the last good layout is kept instead.
    if (width() < 1 || height() < 1)
        return;
    // The tighter of height and width decides, and 1.22 caps the growth.
    m_scale = std::min({height() / 470.0, width() / 234.0, 1.22});
    m_offsetX = roundAway((width() - m_scale * 234) / 2);
    m_offsetY = roundAway((height() - m_scale * 470) / 2);
    if (m_screen)
        m_screen->setGeometry(m_offsetX + roundAway(m_scale * 10), m_offsetY + roundAway(m_scale * 7),
                              roundAway(m_scale * 214), roundAway(m_scale * 456));
    // Reported on every layout, even if the radius is unchanged.
    if (onScreenRadiusChanged)
        onScreenRadiusChanged(roundAway(m_scale * 44));
}

void PhoneFrame::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutScreen();
    update();
}

void PhoneFrame::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // From here on coordinates are design units, the same 234 by 470 space layoutScreen measures
    // in.
    painter.translate(m_offsetX, m_offsetY);
    painter.scale(m_scale, m_scale);
    // Side bars come first because the body, which starts at 3 and ends at 231, must cover their
    // inner edges.
    for (const QRectF &bar : {QRectF(1, 92, 3, 24), QRectF(1, 138, 3, 38), QRectF(1, 184, 3, 38),
                              QRectF(230, 118, 3, 30), QRectF(230, 164, 3, 62)})
        paintBar(painter, bar);
    const QRectF body(3, 0, 228, 470);
    QLinearGradient bodyFill(body.topLeft(), body.bottomRight());
    bodyFill.setColorAt(0, QColor(82, 84, 92));
    bodyFill.setColorAt(0.46, QColor(44, 46, 53));
    bodyFill.setColorAt(1, QColor(27, 29, 34));
    painter.setPen(Qt::NoPen);
    painter.setBrush(bodyFill);
    painter.drawRoundedRect(body, 50, 50);
    // Each inner outline is inset by one unit and its radius drops by one, 50, 49, 48, so the
    // curves stay concentric.
    painter.setPen(QPen(QColor(255, 255, 255, 36), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(4, 1, 226, 468), 49, 49);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(5, 5, 7));
    painter.drawRoundedRect(QRectF(5, 2, 224, 466), 48, 48);
    painter.setBrush(QColor(12, 13, 17));
    // This rectangle and its radius repeat the numbers in layoutScreen. Change both together, or
    // the screen widget no longer sits on its drawn bed.
    painter.drawRoundedRect(QRectF(10, 7, 214, 456), 44, 44);
}

StripeSurface::StripeSurface(QWidget *parent)
    : QWidget(parent)
{
}

void StripeSurface::paintStripes(QPainter &painter)
{
    painter.fillRect(rect(), QColor(27, 29, 38));
    painter.save();
    painter.rotate(45);
    // In the rotated system the widget's corners lie within plus or minus width plus height, so
    // stripes running from -n to 2n in both directions cover it whatever its shape. Each band is
    // 12 wide with a gap of 12.
    const int n = width() + height();
    for (int k = -n; k < 2 * n; k += 24)
        painter.fillRect(QRect(k, -n, 12, 3 * n), QColor(33, 35, 45));
    // Without the restore, the corner tiles drawn afterwards would be rotated too.
    painter.restore();
}

// Scales the frame to cover the surface, centres it and lets the overflow be cut off. On a 214 by
// 456 surface at ratio 2 the target is 428 by 912; a 1170 by 2532 frame covers it at 428 by 926,
// so 7 device pixels fall away above and below.
void StripeSurface::paintPicture(QPainter &painter)
{
    // A surface can repaint many times with the same frame; the event is recorded only when the
    // number changes.
    if (traceNumber != m_tracedNumber) {
        m_tracedNumber = traceNumber;
        media::traceFrameEvent("paint", traceNumber);
    }
    const qreal ratio = devicePixelRatioF();
    const QSize target(roundAway(width() * ratio), roundAway(height() * ratio));
    const QSize cover = framePixmap.size().scaled(target, Qt::KeepAspectRatioByExpanding);
    // Frames arrive already at the covering size: drawn as they are, at a
    // whole pixel, which Qt copies row by row.
    const bool fits = qAbs(cover.width() - framePixmap.width()) <= 2 && qAbs(cover.height() - framePixmap.height()) <= 2;
    QPixmap scaled = fits ? framePixmap : framePixmap.scaled(cover, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The ratio is set on the local pixmap, which detaches from the shared data. framePixmap keeps
    // its own ratio.
    scaled.setDevicePixelRatio(ratio);
    const QPointF at((width() - scaled.width() / ratio) / 2, (height() - scaled.height() / ratio) / 2);
    // Rounds down in device pixels, not logical ones, so that at ratio 2 a position of -3.5 stays
    // as it is, being whole pixel -7.
    painter.drawPixmap(QPointF(std::floor(at.x() * ratio) / ratio, std::floor(at.y() * ratio) / ratio), scaled);
}

void StripeSurface::paintEvent(QPaintEvent *)
{
    // The corner tiles are being made from what lies beneath: nothing of
    // this surface belongs in them.
    if (m_makingCorners)
        return;
    QPainter painter(this);
    // Tiles are valid only for the radius, size and pixel ratio they were made with.
    const bool cornersFit = m_corners.radius == radius && m_corners.size == size()
        && m_corners.dpr == devicePixelRatioF();
    if (!m_opaque) {
        // See-through, over the ancestors Qt painted first: clipped to the
        // rounded corners.
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(rect(), radius, radius);
        painter.setClipPath(clip);
        if (framePixmap.isNull())
            paintStripes(painter);
        else
            paintPicture(painter);
        return;
    }
    // Opaque: every pixel is painted here, the picture straight across (a
    // copy of rows, not coverage spans) and the corner tiles over it.
    if (framePixmap.isNull())
        paintStripes(painter);
    else
        paintPicture(painter);
    if (!cornersFit) {
        // The radius changed under the tiles (the owner sets it directly):
        // this once without them, and see-through again until new ones are
        // made.
        QTimer::singleShot(0, this, [this] {
            forgetCorners();
            update();
        });
        return;
    }
    const int side = m_corners.side;
    const QPoint places[4] = {QPoint(0, 0), QPoint(width() - side, 0), QPoint(0, height() - side),
                              QPoint(width() - side, height() - side)};
    for (int i = 0; i < 4; ++i)
        painter.drawImage(places[i], m_corners.tiles[i]);
}

// Drops the tiles and returns to clipped painting, then queues a new attempt. Callers that need an
// immediate repaint call update themselves.
void StripeSurface::forgetCorners()
{
    m_corners = Corners();
    // Once the corners are see-through again Qt has to paint the ancestors first, so the opaque
    // promise must be withdrawn along with the tiles.
    if (m_opaque) {
        m_opaque = false;
        setAttribute(Qt::WA_OpaquePaintEvent, false);
    }
    // The flag folds a burst of resizes and moves into a single attempt. Nothing is queued while
    // hidden, as showEvent asks again.
    if (isVisible() && !m_cornersQueued) {
        m_cornersQueued = true;
        // After the layout has settled and outside any paint: making the
        // tiles renders the ancestors.
        QTimer::singleShot(0, this, [this] { makeCorners(); });
    }
}

// Captures the ancestors' painting under the four corners, cuts the rounded screen out of it and
// keeps the remainder as tiles. Every early return leaves the surface see-through, where the clip
// in paintEvent still gives correct corners.
void StripeSurface::makeCorners()
{
    // Cleared before the checks, so that an attempt that gives up does not block later ones.
    m_cornersQueued = false;
    if (m_opaque || !isVisible() || width() < 2 || height() < 2)
        return;
    const qreal dpr = devicePixelRatioF();
    // Two pixels beyond the radius leave room for the antialiased edge, and half the shorter side
    // keeps tiles from overlapping. Radius 44 on 214 by 456 gives min(46, 107), so 46.
    const int side = std::min(int(std::ceil(double(radius))) + 2, std::min(width(), height()) / 2);
    if (side < 1)
        return;
    const QRect cornerRects[4] = {QRect(0, 0, side, side), QRect(width() - side, 0, side, side),
                                  QRect(0, height() - side, side, side),
                                  QRect(width() - side, height() - side, side, side)};
    QRegion corners;
    for (const QRect &r : cornerRects)
        corners += r;

    // What the corners show through: each ancestor's own painting (never
    // its other children, which may come and go above the surface),
    // outermost first, the window's background under all.
    QImage under(size() * dpr, QImage::Format_ARGB32_Premultiplied);
    under.setDevicePixelRatio(dpr);
    under.fill(Qt::transparent);
    QList<QWidget *> chain;
    // The walk ends at the window: a window's parent, if it has one, is not painted beneath it.
    for (QWidget *w = parentWidget(); w; w = w->isWindow() ? nullptr : w->parentWidget())
        chain.prepend(w);
    m_makingCorners = true;
    for (QWidget *w : std::as_const(chain)) {
        const QPoint origin = mapTo(w, QPoint(0, 0));
        // Rendering starts at the top left of the region's bounding box. The four corners together
        // span the whole surface, so that point falls on the image's origin and each corner lands
        // in its own place.
        w->render(&under, QPoint(), corners.translated(origin),
                  w->isWindow() ? QWidget::RenderFlags(QWidget::DrawWindowBackground) : QWidget::RenderFlags());
    }
    m_makingCorners = false;
    // Beneath a window that is itself see-through (a translucent window, or
    // a bay shown on its own with its transparent background) the corners
    // must stay see-through too: the surface keeps painting over its
    // ancestors there.
    for (const QRect &r : cornerRects) {
        // Device pixels, worked out just as for the copy below, so the pixels tested are the ones
        // that end up in the tiles.
        const QRect device(QPointF(r.topLeft() * dpr).toPoint(), QSize(side, side) * dpr);
        for (int y = device.top(); y <= device.bottom(); ++y) {
            const QRgb *row = reinterpret_cast<const QRgb *>(under.constScanLine(y));
            for (int x = device.left(); x <= device.right(); ++x)
                if (qAlpha(row[x]) != 255)
                    return;
        }
    }
    {
        // The rounded screen cut out, antialiased as a clip would be.
        QPainter cut(&under);
        cut.setRenderHint(QPainter::Antialiasing);
        // Removes what is beneath in proportion to the shape's coverage. A pixel half inside the
        // curve keeps half its alpha, so the tile later blends half background over half picture.
        cut.setCompositionMode(QPainter::CompositionMode_DestinationOut);
        cut.setPen(Qt::NoPen);
        cut.setBrush(Qt::black);
        cut.drawRoundedRect(QRectF(rect()), radius, radius);
    }
    Corners made;
    made.radius = radius;
    made.size = size();
    made.dpr = dpr;
    made.side = side;
    for (int i = 0; i < 4; ++i) {
        const QRect device(QPointF(cornerRects[i].topLeft() * dpr).toPoint(), QSize(side, side) * dpr);
        made.tiles[i] = under.copy(device);
        made.tiles[i].setDevicePixelRatio(dpr);
    }
    // Tiles are stored before the surface declares itself opaque, since an opaque paint relies on
    // them to cover its square corners.
    m_corners = made;
    m_opaque = true;
    // Lets Qt skip painting the ancestors under the surface for each new frame.
    setAttribute(Qt::WA_OpaquePaintEvent, true);
    update();
}

void StripeSurface::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    forgetCorners();
}

void StripeSurface::moveEvent(QMoveEvent *event)
{
    // The tiles hold the background of the old position, so even a move without a resize makes
    // them wrong.
    QWidget::moveEvent(event);
    forgetCorners();
}

void StripeSurface::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Tiles that survived being hidden are kept; paintEvent still checks that they fit.
    if (!m_opaque)
        forgetCorners();
}

void StripeSurface::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    switch (event->type()) {
    // Each of these can change what the ancestors paint under the corners.
    case QEvent::StyleChange:
    case QEvent::PaletteChange:
    case QEvent::ParentChange:
        forgetCorners();
        update();
        break;
    default:
        break;
    }
}

StageIphoneBay::StageIphoneBay(QWidget *parent)
    : QWidget(parent)
    , m_receiverName(QStringLiteral("Velmarinth"))
{
    setStyleSheet(QStringLiteral("background: transparent;"));
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto *panel = new QFrame(this);
    // The name limits the rule to this panel; a plain QFrame selector would also match frames and
    // labels inside it.
    panel->setObjectName(QStringLiteral("iphonePanel"));
    panel->setAttribute(Qt::WA_StyledBackground);
    panel->setStyleSheet(QStringLiteral("QFrame#iphonePanel { background: transparent; border: none; }"));
    auto *panelBox = new QVBoxLayout(panel);
    panelBox->setContentsMargins(0, 4, 0, 14);
    panelBox->setSpacing(0);

    m_phone = new PhoneFrame(panel);
    m_phone->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    // Matches the scale cap in PhoneFrame, as 470 times 1.22 is 573.4.
    m_phone->setMaximumHeight(573);
    panelBox->addWidget(m_phone, 1);

    m_stack = new QStackedWidget(m_phone);
    m_stack->setStyleSheet(QStringLiteral("background: transparent;"));
    // Both pages are built before anything is applied, because they create the instruction, badge
    // and surface that the apply methods use without a null check.
    m_waiting = buildWaitingPage();
    m_live = buildLivePage();
    // The order matters: applyConnectionState selects waiting as index 0 and live as index 1.
    m_stack->addWidget(m_waiting);
    m_stack->addWidget(m_live);
    applyReceiverName();
    m_phone->setScreenWidget(m_stack);
    // Set only after the pages exist, and before layoutScreen, so that this first layout already
    // passes its radius on.
    m_phone->onScreenRadiusChanged = [this](int radius) { applyScreenRadius(radius); };
    m_phone->layoutScreen();

    root->addWidget(panel, 1);
    applyConnectionState();
}

QFrame *StageIphoneBay::buildWaitingPage()
{
    auto *page = new QFrame;
    // A starting radius, equal to the one at full scale: 44 times 1.22 rounds to 54. The first
    // layout replaces it.
    page->setStyleSheet(kWaitingStyle.arg(54));
    auto *box = new QVBoxLayout(page);
    box->setContentsMargins(16, 28, 16, 28);
    box->setSpacing(0);
    box->addStretch();
    auto *mark = new AirplayMark(page);
    mark->setFixedSize(52, 54);
    mark->setAttribute(Qt::WA_TransparentForMouseEvents);
    box->addWidget(mark, 0, Qt::AlignHCenter);
    box->addSpacing(18);
    box->addWidget(makeBayLabel(tr("Mirror your iPhone"), QStringLiteral("#E6E7EC"), 15, 600, page));
    box->addSpacing(7);
    // Created empty; applyReceiverName supplies the text.
    m_instruction = makeBayLabel(QString(), QStringLiteral("#9A9EA8"), 12, 400, page);
    box->addWidget(m_instruction);
    box->addSpacing(20);

    auto *row = new QWidget(page);
    row->setStyleSheet(QStringLiteral("background: transparent;"));
    row->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *rowBox = new QHBoxLayout(row);
    rowBox->setContentsMargins(0, 0, 0, 0);
    rowBox->setSpacing(7);
    rowBox->addStretch();
    auto *dot = new QWidget(row);
    dot->setFixedSize(6, 6);
    dot->setAttribute(Qt::WA_StyledBackground);
    dot->setStyleSheet(QStringLiteral("background: %1; border: none; border-radius: 3px;").arg(QStringLiteral("#2ECC6A")));
    rowBox->addWidget(dot, 0, Qt::AlignVCenter);
    auto *discoverable = new QLabel(tr("Discoverable on this network"), row);
    discoverable->setStyleSheet(
        QStringLiteral("QLabel { background: transparent; border: none; color: #9FD9B4; font-size: 11px; }"));
    rowBox->addWidget(discoverable, 0, Qt::AlignVCenter);
    rowBox->addStretch();
    box->addWidget(row);
    box->addStretch();
    return page;
}

QFrame *StageIphoneBay::buildLivePage()
{
    auto *page = new QFrame;
    page->setStyleSheet(kLiveStyle.arg(54));
    auto *pageBox = new QVBoxLayout(page);
    pageBox->setContentsMargins(0, 0, 0, 0);
    pageBox->setSpacing(0);
    m_surface = new StripeSurface(page);
    pageBox->addWidget(m_surface, 1);

    // The layout sits on the surface itself, making badge and button its children, so they are
    // drawn over the picture.
    auto *box = new QVBoxLayout(m_surface);
    box->setContentsMargins(0, 0, 0, 18);
    box->setSpacing(0);
    box->addStretch();
    auto *badgeRow = new QHBoxLayout;
    badgeRow->setContentsMargins(0, 0, 0, 12);
    badgeRow->addStretch();
    m_badge = new QLabel(tr("● Mirroring · in take"), m_surface);
    // The device name is the sender's own text.
    m_badge->setTextFormat(Qt::PlainText);
    m_badge->setStyleSheet(QStringLiteral("QLabel { background: rgba(124,108,245,.22); border: 1px solid "
                                          "rgba(124,108,245,.42); border-radius: 12px; padding: 5px 11px; color: %1;"
                                          " font-size: 11px; font-weight: 600; }")
                               .arg(QStringLiteral("#C9C2FF")));
    badgeRow->addWidget(m_badge, 0, Qt::AlignHCenter);
    badgeRow->addStretch();
    box->addLayout(badgeRow);
    auto *buttonRow = new QHBoxLayout;
    buttonRow->setContentsMargins(0, 0, 0, 0);
    buttonRow->addStretch();
    m_focus = new StagePillButton(tr("Focus"), Primary, m_surface);
    m_focus->setMinimumHeight(36);
    m_focus->setMinimumWidth(120);
    m_focus->setAccessibleName(tr("Focus the iPhone"));
    m_focus->setToolTip(tr("Focus — bring the iPhone forward as a positionable picture-in-picture on the stage."));
    connect(m_focus, &QAbstractButton::clicked, this, &StageIphoneBay::focusRequested);
    buttonRow->addWidget(m_focus);
    buttonRow->addStretch();
    box->addLayout(buttonRow);
    return page;
}

void StageIphoneBay::setReceiverName(const QString &name)
{
    if (name == m_receiverName)
        return;
    m_receiverName = name;
    applyReceiverName();
}

void StageIphoneBay::applyReceiverName()
{
    // The stored receiver name is the user's own text: escaped before it
    // joins the rich-text instruction, plain in the tooltip.
    const QString escaped = m_receiverName.toHtmlEscaped();
    m_instruction->setText(tr("Open <span style='color:#CFCEF0;font-weight:600;'>Control Centre → Screen "
                              "Mirroring</span> and pick <span style='color:#C9C2FF;font-weight:600;'>%1</span>.")
                               .arg(escaped));
    // The same placeholder appears twice and one arg call fills both.
    const QString description = tr("iPhone mirror frame, waiting for a device. Open Control Centre, Screen "
                                   "Mirroring, %1. Discoverable on this network as %1.")
                                    .arg(m_receiverName);
    m_waiting->setAccessibleName(description);
    // Converting from plain text escapes the name, so one containing angle brackets shows as typed
    // instead of being read as tags.
    m_waiting->setToolTip(Qt::convertFromPlainText(description));
}

void StageIphoneBay::setConnectionState(bool connected, const QString &deviceName)
{
    m_connected = connected;
    m_deviceName = deviceName;
    applyConnectionState();
}

void StageIphoneBay::setIphoneSourceSelected(bool selected)
{
    m_iphoneSourceSelected = selected;
    applyConnectionState();
}

// Takes the newest frame, and a null image brings the stripes back. Scaling beforehand to the size
// from frameSizeFor spares paintPicture from doing it on each paint. QPixmap requires the GUI
// thread.
void StageIphoneBay::setIphoneFrame(const QImage &frame)
{
    m_surface->framePixmap = frame.isNull() ? QPixmap() : QPixmap::fromImage(frame);
    m_surface->update();
}

void StageIphoneBay::applyConnectionState()
{
    if (m_connected) {
        m_stack->setCurrentIndex(1);
        // An empty device name falls back to a generic one. On disconnect the badge text is left
        // alone, as its page is hidden.
        m_badge->setText(tr("● Mirroring · %1").arg(m_deviceName.isEmpty() ? tr("iPhone") : m_deviceName));
    } else {
        m_stack->setCurrentIndex(0);
    }
}

// Called through the phone's radius callback. The surface paints its own corners, so it needs the
// radius besides the two style sheets; tiles made for another radius are noticed in its next
// paint.
void StageIphoneBay::applyScreenRadius(int radius)
{
    m_waiting->setStyleSheet(kWaitingStyle.arg(radius));
    m_live->setStyleSheet(kLiveStyle.arg(radius));
    m_surface->radius = radius;
    m_surface->update();
}

// Gives the size, in device pixels, to scale a frame to before handing it over. It uses the same
// covering rule as paintPicture, so such a frame is drawn without another scaling. For a 214 by
// 456 stack at ratio 2, 1170 by 2532 yields 428 by 926.
QSize StageIphoneBay::frameSizeFor(const QSize &frameSize) const
{
    const qreal ratio = devicePixelRatioF();
    // The live page fills the stack whether or not it is the one shown.
    const QSize target(roundAway(m_stack->width() * ratio), roundAway(m_stack->height() * ratio));
    // An empty size tells the caller that there is no usable target or frame yet.
    if (target.width() < 2 || target.height() < 2 || frameSize.isEmpty())
        return QSize();
    const QSize cover = frameSize.scaled(target, Qt::KeepAspectRatioByExpanding);
    // Frames are never enlarged ahead of time: 300 by 650 would need 428 by 927 here, so it is
    // returned unchanged and paintPicture stretches it.
    if (cover.width() > frameSize.width() || cover.height() > frameSize.height())
        return frameSize;
    return cover;
}

int StageIphoneBay::currentPage() const
{
    return m_stack->currentIndex();
}

// Holds the last text set, which may belong to a device that has since disconnected.
QString StageIphoneBay::badgeText() const
{
    return m_badge->text();
}

QString StageIphoneBay::instructionText() const
{
    return m_instruction->text();
}

QWidget *StageIphoneBay::waitingPage() const
{
    return m_waiting;
}

} // namespace velmarinth::stage
