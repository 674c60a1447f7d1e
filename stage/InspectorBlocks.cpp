/*
 * Builds the small parts an inspector panel is put together from: styled labels and buttons,
 * folding cards, a wrapping layout and self-painted tiles in one dark palette. The free functions
 * hand back widgets without a parent, so the caller's layout or parent takes ownership. Two slider
 * helpers turn positions into real values through a range kept as properties on the slider itself.
 * Tile setters store what to show and ask for a repaint; the paint handlers then draw from those
 * fields and from the button's checked, focus and hover state. Where text or items wrap, height is
 * worked out from the width given, so parents have to honour height-for-width.
 */
#include "stage/InspectorBlocks.h"
#include "stage/InspectorWidgets_p.h"
#include "stage/RgbText_p.h"
#include "stage/StageSwitch.h"

#include "gui/stagekit/StageIcons.h"
#include "recording/render/WallpaperImage.h"

#include <QEvent>
#include <QFile>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QSlider>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velmarinth::stage {

namespace {

// Stored as UTF-8 because of the dash; read them with QString::fromUtf8, as a Latin-1 conversion
// would garble it.
const char *const kExpandedText = "Expanded — click, Space or Return collapses";
const char *const kCollapsedText = "Collapsed — click, Space or Return expands";

QLabel *styledLabel(const QString &text, const QString &sheet)
{
    auto *label = new QLabel(text);
    label->setStyleSheet(sheet);
    return label;
}

// A button laid out by its own layout: as tall as its wrapped description
// needs at the width it gets (a QPushButton alone ignores its layout).
class MomentTileButton : public QPushButton {
public:
    bool hasHeightForWidth() const override { return layout() != nullptr; }
    // The wrapped description makes the layout's height depend on the width. The minimum height is
    // the floor, and also the answer while no layout is installed.
    int heightForWidth(int width) const override
    {
        return layout() ? std::max(minimumHeight(), layout()->totalHeightForWidth(width)) : minimumHeight();
    }
    QSize sizeHint() const override
    {
        // Only the height is raised to the minimum; the zero width leaves the layout's own
        // preferred width alone.
        return layout() ? layout()->totalSizeHint().expandedTo(QSize(0, minimumHeight())) : QPushButton::sizeHint();
    }
};

} // namespace

// Rich text is forced, so markup like that from keyEmphasis() is rendered. Plain text holding < or
// & has to be escaped by the caller.
QLabel *hintLabel(const QString &text)
{
    QLabel *label = styledLabel(text, QStringLiteral("QLabel { background: transparent; border: none; color: %1; "
                                                     "font-size: 11px; }")
                                          .arg(QStringLiteral("#9A9EA8")));
    label->setWordWrap(true);
    label->setTextFormat(Qt::RichText);
    return label;
}

QLabel *rowLabel(const QString &text)
{
    return styledLabel(text, QStringLiteral("QLabel { background: transparent; border: none; color: %1; "
                                            "font-size: 12px; }")
                                 .arg(QStringLiteral("#F4F5F8")));
}

// The colour goes into the style sheet as it is, so it must be written in a form style sheets
// accept, such as #RRGGBB.
QLabel *eyebrowLabel(const QString &text, const QString &color)
{
    return styledLabel(text, QStringLiteral("QLabel { background: transparent; border: none; color: %1; "
                                            "font-size: %2px; font-weight: 800; letter-spacing: 1.2px; }")
                                 .arg(color)
                                 .arg(11));
}

QLabel *noteLabel(const QString &text)
{
    QLabel *label = styledLabel(text, QStringLiteral("QLabel { background: transparent; border: none; color: %1; "
                                                     "font-size: %2px; }")
                                          .arg(QStringLiteral("#9A9EA8"))
                                          .arg(12));
    label->setWordWrap(true);
    return label;
}

// The fixed width keeps a row from shifting as the number gains or loses digits, and right
// alignment keeps the last digit in place. It reads "0" until the caller sets a text.
QLabel *valueReadout()
{
    QLabel *label = styledLabel(QStringLiteral("0"),
                                QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 5px; "
                                               "color: %3; font-family: 'SF Mono','Menlo',monospace; "
                                               "font-size: 11px; padding: 1px 4px; }")
                                    .arg(QStringLiteral("#1D1F27"), QStringLiteral("#2A2C34"),
                                         QStringLiteral("#9A9EA8")));
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    label->setFixedWidth(44);
    return label;
}

// The capitals are made in the string itself, so text() gives back the upper-case form and not
// what was passed in.
QLabel *sectionCaption(const QString &text)
{
    return styledLabel(text.toUpper(),
                       QStringLiteral("QLabel { background: transparent; border: none; color: %1; font-size: 11px; "
                                      "font-weight: 700; letter-spacing: 1.2px; }")
                           .arg(QStringLiteral("#9A9EA8")));
}

// Half the height as radius gives round ends. The focus border is one pixel thicker than the
// normal one, so the side padding drops by one to keep the text still: at height 24 that is 1 + 10
// normally and 2 + 9 with focus.
QPushButton *outlineButton(const QString &text, int height)
{
    auto *button = new QPushButton(text);
    button->setCursor(Qt::PointingHandCursor);
    button->setFixedHeight(height);
    const int pad = height <= 18 ? 7 : 10;
    button->setStyleSheet(
        QStringLiteral("QPushButton { background: transparent; color: #9A9EA8; border: 1px solid #2A2C34; "
                       "border-radius: %1px; padding: 0px %2px; font-size: 11px; font-weight: 600; }"
                       "QPushButton:hover { color: #F4F5F8; border-color: #3A3F4D; }"
                       "QPushButton:focus { border: 2px solid #7C6CF5; padding: 0px %3px; }")
            .arg(height / 2)
            .arg(pad)
            .arg(pad - 1));
    return button;
}

// The rules match only buttons whose object name is "seg"; others keep their look. Border plus
// side padding stays 6 px with and without focus (1 + 5, 2 + 4), so the text doesn't jump.
QString segmentedButtonStyle()
{
    return QStringLiteral("QPushButton#seg { background: %1; color: %2; border: 1px solid %3;   border-radius: 6px; "
                          "padding: 0 5px; font-size: 11px; font-weight: 600; }QPushButton#seg:checked { "
                          "background: %4; color: #fff; border-color: %4; }QPushButton#seg:focus { border: 2px "
                          "solid %4; padding: 0 4px; }")
        .arg(QStringLiteral("#1D1F27"), QStringLiteral("#9A9EA8"), QStringLiteral("#2A2C34"),
             QStringLiteral("#7C6CF5"));
}

// The name is the SVG's base name under the stage icon resources. If no such resource opens, the
// result is a null pixmap, which a label shows as nothing.
QPixmap inspectorIcon(const QString &name, int px, double devicePixelRatio, const QColor &tint)
{
    ensureStageIconResources();
    QFile file(QStringLiteral(":/icons/stage/%1.svg").arg(name));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return renderSvgIcon(file.readAll(), px, devicePixelRatio, tint);
}

// With "note" and "notes", 0 gives "none", 1 gives "1 note" and 3 gives "3 notes". The words are
// read as Latin-1, so other characters don't survive.
QString countPhrase(int n, const char *singular, const char *plural)
{
    if (n == 0)
        return QStringLiteral("none");
    if (n == 1)
        return QStringLiteral("1 %1").arg(QLatin1String(singular));
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(plural));
}

// Takes positions as thousandths of the range held in the slider's "lo" and "hi" properties, which
// must be set beforehand along with a 0 to 1000 slider range. With lo 0.5 and hi 2, position 500
// gives 0.5 × 1.5 + 0.5 = 1.25.
double sliderValue(const QSlider *slider)
{
    const double lo = slider->property("lo").toDouble();
    const double hi = slider->property("hi").toDouble();
    return slider->value() / 1000.0 * (hi - lo) + lo;
}

// The inverse of sliderValue(), with values outside the range held to its ends. The position is
// cut down to a whole thousandth, so a value may read back slightly lower: 1 in a range of 0 to 3
// becomes 333, which reads as 0.999. QSlider emits valueChanged when the position changes, so
// callers that listen to it get this call back too.
void setSliderValue(QSlider *slider, double value)
{
    const double lo = slider->property("lo").toDouble();
    const double hi = slider->property("hi").toDouble();
    // An empty or reversed range, or missing properties (which read as 0), puts the slider at its
    // start and avoids dividing by zero.
    double t = lo < hi ? (value - lo) / (hi - lo) : 0.0;
    if (!(t >= 0.0)) // NaN as well
        t = 0.0;
    // The lower bound has already replaced NaN, which must not reach the int conversion below,
    // where it would be undefined behaviour.
    t = std::min(t, 1.0);
    slider->setValue(static_cast<int>(t * 1000));
}

// Kinds 2 and 7 share a colour on purpose of the same case. A kind with no case of its own gets
// the near-white used for label text, so it still shows on the dark background.
QString objectKindColor(int kind)
{
    switch (kind) {
    case 2:
    case 7:
        return QStringLiteral("#C9C2FF");
    case 3:
        return QStringLiteral("#4AA3FF");
    case 4:
        return QStringLiteral("#3BC8E0");
    case 5:
        return QStringLiteral("#7C6CF5");
    case 6:
        return QStringLiteral("#9A9EA8");
    case 8:
        return QStringLiteral("#E85AA5");
    case 9:
        return QStringLiteral("#FF8A5B");
    default:
        return QStringLiteral("#F4F5F8");
    }
}

// The checked state is an accent ring on the edge with a dark ring 2 px inside it, which parts it
// from the tile's picture. The focus ring sits further in, at 3.5 px, so a tile that is both
// checked and focused shows both. The painter's pen and brush are left changed; call this last.
void paintSelectionRings(QPainter &painter, const QRectF &rect, double radius, bool checked, bool focused)
{
    painter.setBrush(Qt::NoBrush);
    if (checked) {
        painter.setPen(QPen(QColor(QStringLiteral("#1D1F27")), 2));
        painter.drawRoundedRect(rect.adjusted(2, 2, -2, -2), radius - 2, radius - 2);
        painter.setPen(QPen(QColor(QStringLiteral("#7C6CF5")), 2));
        painter.drawRoundedRect(rect, radius, radius);
    }
    if (focused) {
        painter.setPen(QPen(QColor(QStringLiteral("#7C6CF5")), 2));
        // The inset ring needs a smaller radius to follow the corner: 8 becomes 4.5. The floor of
        // 2 keeps small radii from reaching zero or below.
        const double r = std::max(radius - 3.5, 2.0);
        painter.drawRoundedRect(rect.adjusted(3.5, 3.5, -3.5, -3.5), r, r);
    }
}

// The points are fractions of the arrow's height with the tip at the origin, so s is the height in
// pixels and the width is 0.6605 of it: s = 24 gives an arrow about 15.9 wide. Code that centres
// the arrow relies on that width, and the loop's bound on there being seven points.
QPainterPath cursorArrowPath(const QPointF &origin, double s)
{
    static const QPointF points[] = {{0, 0},           {0, 0.8806},      {0.2119, 0.7021}, {0.3369, 1.0},
                                     {0.5089, 0.9278}, {0.3838, 0.6299}, {0.6605, 0.6299}};
    QPainterPath path;
    path.moveTo(origin + points[0] * s);
    for (int i = 1; i < 7; ++i)
        path.lineTo(origin + points[i] * s);
    path.closeSubpath();
    return path;
}

// The text is put into the markup unescaped, and it shows as intended only in a label that renders
// rich text.
QString keyEmphasis(const QString &text)
{
    return QStringLiteral("<b style=\"color:%1;font-weight:600;\">%2</b>").arg(QStringLiteral("#C9CDD8"), text);
}

// The link has no border until it is focused; the 2 px focus border then takes 2 px from each
// side's padding, so the word stays put. Connecting the click is left to the caller.
QPushButton *makeReportLink()
{
    auto *link = new QPushButton(QStringLiteral("Report"));
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setFixedHeight(28);
    link->setAccessibleName(QStringLiteral("Report AI content"));
    link->setToolTip(QStringLiteral("Report AI-written text that is offensive, harmful or wrong"));
    link->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: none;   padding: 0 "
                                       "4px; font-size: %2px; }QPushButton:hover { color: %3; text-decoration: "
                                       "underline; }QPushButton:focus { border: 2px solid %4; border-radius: 6px; "
                                       "padding: 0 2px; }")
                            .arg(QStringLiteral("#9A9EA8"))
                            .arg(12)
                            .arg(QStringLiteral("#F4F5F8"), QStringLiteral("#7C6CF5")));
    return link;
}

// Undoes the sRGB curve for each channel and weighs the results, giving 0 for black and 1 for
// white. Alpha is ignored, so a translucent colour has to be blended with its background first.
double relativeLuminance(const QColor &color)
{
    auto linear = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
    // From the 8-bit channels in double precision: QColor's own fractions are floats.
    return 0.2126 * linear(color.red() / 255.0) + 0.7152 * linear(color.green() / 255.0)
        + 0.0722 * linear(color.blue() / 255.0);
}

// The order of the arguments doesn't matter, as the lighter colour is always put on top. Equal
// colours give 1; white with black gives 1.05 / 0.05 = 21.
double contrastRatio(const QColor &a, const QColor &b)
{
    const double la = relativeLuminance(a);
    const double lb = relativeLuminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The tile has no button text of its own, so the title also becomes the accessible name. An empty
// dotColor leaves the dot out.
QPushButton *momentTile(const QString &icon, const QString &accent, const QString &title,
                        const QString &description, const QString &dotColor, double devicePixelRatio)
{
    auto *tile = new MomentTileButton;
    tile->setObjectName(QStringLiteral("momentTile"));
    tile->setCursor(Qt::PointingHandCursor);
    tile->setAccessibleName(title);
    tile->setToolTip(description);
    // Also the floor that the tile's heightForWidth() and sizeHint() read back.
    tile->setMinimumHeight(76);
    // Not a button's fixed height: a fixed policy caps the tile at its size
    // hint, which is worked out at the label's preferred width, so a
    // description that wraps to one more line at the tile's real width was
    // cut off ("Camera off for 4 s" in the camera's pair). Grown to what
    // its text needs at its width, and to the row's height beside a taller
    // neighbour.
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    tile->setSizePolicy(policy);
    tile->setStyleSheet(QStringLiteral("QPushButton#momentTile { background: #22242D; border: 1px solid #2A2C34; "
                                       "border-radius: 10px; text-align: left; padding: 0px; }"
                                       "QPushButton#momentTile:hover { background: #232732; border-color: #3A3F4D; }"
                                       "QPushButton#momentTile:focus { border: 2px solid #7C6CF5; }"));
    // Installing the layout on the tile is what switches its size methods from the plain button's
    // answers to the layout's.
    auto *layout = new QVBoxLayout(tile);
    layout->setContentsMargins(10, 10, 10, 9);
    layout->setSpacing(5);

    const QColor accentColor(accent);
    auto *chip = new QLabel;
    chip->setFixedSize(26, 26);
    chip->setAlignment(Qt::AlignCenter);
    // The chip and the labels let mouse events through; otherwise they would lie over the button
    // and get the hover and clicks meant for it.
    chip->setAttribute(Qt::WA_TransparentForMouseEvents);
    chip->setStyleSheet(QStringLiteral("QLabel { background: rgba(%1,0.18); border: none; border-radius: 7px; }")
                            .arg(rgbText(accentColor)));
    chip->setPixmap(inspectorIcon(icon, 14, devicePixelRatio, accentColor));
    layout->addWidget(chip, 0, Qt::AlignLeft);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto *titleLabel = new QLabel(title);
    titleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    titleLabel->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: #F4F5F8; "
                                             "font-size: 13px; font-weight: 600; }"));
    row->addWidget(titleLabel);
    if (!dotColor.isEmpty()) {
        auto *dot = new QLabel;
        dot->setFixedSize(8, 8);
        dot->setAttribute(Qt::WA_TransparentForMouseEvents);
        dot->setStyleSheet(QStringLiteral("QLabel { background: %1; border: none; border-radius: 4px; }").arg(dotColor));
        row->addWidget(dot, 0, Qt::AlignVCenter);
    }
    // The stretch takes up the spare width, which keeps the dot right beside the title.
    row->addStretch();
    layout->addLayout(row);

    auto *desc = new QLabel(description);
    // Wrapping makes the needed height depend on the width, which the tile's heightForWidth()
    // exists to report.
    desc->setWordWrap(true);
    desc->setAttribute(Qt::WA_TransparentForMouseEvents);
    desc->setStyleSheet(
        QStringLiteral("QLabel { background: transparent; border: none; color: #9A9EA8; font-size: 12px; }"));
    layout->addWidget(desc);
    return tile;
}

namespace anon {

// --- ElideLabel ---

ElideLabel::ElideLabel() = default;

// A minimum width of zero lets a layout squeeze the label as far as it likes; paintEvent() then
// shortens the text to fit.
QSize ElideLabel::minimumSizeHint() const
{
    return QSize(0, QLabel::minimumSizeHint().height());
}

// Draws fullText and not the QLabel's own text. It is shortened afresh at each paint against the
// current width, so a resize needs no extra work and the full string is never lost.
void ElideLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(font());
    const QString shown = QFontMetrics(font()).elidedText(fullText, Qt::ElideRight, width());
    p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
}

// --- InspectorCard ---

InspectorCard::InspectorCard(const QString &iconName, const QColor &tint, const QString &title,
                             double devicePixelRatio)
{
    setObjectName(QStringLiteral("inspectorCard"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);

    head = new QWidget;
    head->setObjectName(QStringLiteral("icardHead"));
    head->setCursor(Qt::PointingHandCursor);
    head->setFocusPolicy(Qt::StrongFocus);
    // The focus ring is a style sheet border, and this attribute has a bare QWidget paint its
    // style sheet background and border.
    head->setAttribute(Qt::WA_StyledBackground);
    // The transparent border holds the ring's 2 px at all times, so gaining focus recolours it
    // without moving the contents.
    head->setStyleSheet(QStringLiteral("QWidget#icardHead { background: transparent; border: 2px solid transparent; "
                                       "border-radius: 8px; }QWidget#icardHead:focus { border: 2px solid %1; }")
                            .arg(QStringLiteral("#7C6CF5")));
    head->setAccessibleName(QStringLiteral("%1 card").arg(title));
    // The head is a plain widget with no clicked signal; the card handles its presses and keys in
    // eventFilter().
    head->installEventFilter(this);

    headLayout = new QHBoxLayout(head);
    headLayout->setContentsMargins(0, 0, 0, 0);
    headLayout->setSpacing(9);
    {
        // Heads with and without a switch line up at a switch's height.
        StageSwitch probe;
        // The switch is built only to ask for its size hint and is gone at the end of the block.
        head->setMinimumHeight(probe.sizeHint().height());
    }

    auto *tile = new QLabel;
    tile->setFixedSize(22, 22);
    tile->setAlignment(Qt::AlignCenter);
    tile->setAttribute(Qt::WA_TransparentForMouseEvents);
    tile->setStyleSheet(
        QStringLiteral("QLabel { background: %1; border: none; border-radius: 6px; }").arg(QStringLiteral("#2A2D38")));
    tile->setPixmap(inspectorIcon(iconName, 13, devicePixelRatio, tint));
    headLayout->addWidget(tile);

    auto *titleLabel = new QLabel(title);
    titleLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
    titleLabel->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: %1; "
                                             "font-size: 12px; font-weight: 700; }")
                                  .arg(QStringLiteral("#F4F5F8")));
    headLayout->addWidget(titleLabel);

    summary = new ElideLabel;
    summary->setAttribute(Qt::WA_TransparentForMouseEvents);
    summary->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    summary->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: %1; "
                                          "font-size: %2px; }")
                               .arg(QStringLiteral("#9A9EA8"))
                               .arg(11));
    headLayout->addWidget(summary, 1);

    layout->addWidget(head);
    body = new QWidget;
    bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(0, 2, 0, 0);
    bodyLayout->setSpacing(8);
    layout->addWidget(body);
    // Comes last because it touches the head, summary and body, which must all exist by now. Cards
    // start collapsed.
    setExpanded(false);
}

InspectorCard::~InspectorCard() = default;

// Body and summary are shown in turn: the summary stands in for the contents while they are
// hidden. The collapsible flag isn't consulted here; it only gates the user's clicks and keys in
// eventFilter().
void InspectorCard::setExpanded(bool on)
{
    expanded = on;
    body->setVisible(on);
    summary->setVisible(!on);
    head->setAccessibleDescription(QString::fromUtf8(on ? kExpandedText : kCollapsedText));
}

// Opens the card and takes away the user's ways to fold it: eventFilter() stops reacting once
// collapsible is false, and the head leaves the Tab order and loses its hand cursor. Nothing here
// turns it back.
void InspectorCard::pinOpen()
{
    expanded = true;
    body->show();
    summary->hide();
    head->setAccessibleDescription(QString::fromUtf8(kExpandedText));
    collapsible = false;
    head->setCursor(Qt::ArrowCursor);
    head->setFocusPolicy(Qt::NoFocus);
}

// Toggles on a left press or on Space, Return or Enter, and returns true so the event goes no
// further. The filter sees only events delivered to the head itself, so a control inside the head
// that accepts its own press doesn't fold the card.
bool InspectorCard::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == head && collapsible) {
        if (event->type() == QEvent::MouseButtonPress
            && static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
            setExpanded(!expanded);
            return true;
        }
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
                setExpanded(!expanded);
                return true;
            }
        }
    }
    return QFrame::eventFilter(watched, event);
}

// --- FlowLayout ---

FlowLayout::FlowLayout(int horizontalSpacing, int verticalSpacing)
    : m_hSpacing(horizontalSpacing)
    , m_vSpacing(verticalSpacing)
{
    // doLayout() starts at the bare rectangle and takes no margins off, so the style's default
    // margins have to be cleared.
    setContentsMargins(0, 0, 0, 0);
}

// A QLayout subclass has to free its own items. Only the layout items are deleted; their widgets
// belong to their parent widget. takeAt() returns null once the list is empty, which ends the
// loop.
FlowLayout::~FlowLayout()
{
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

// Qt calls this from addWidget(); the layout owns the item from here on until takeAt() gives it
// away.
void FlowLayout::addItem(QLayoutItem *item)
{
    m_items.append(item);
}

QLayoutItem *FlowLayout::itemAt(int index) const
{
    return index >= 0 && index < m_items.size() ? m_items.at(index) : nullptr;
}

// Null for an index out of range is how Qt's layout code, and the destructor's loop, learn that no
// items are left.
QLayoutItem *FlowLayout::takeAt(int index)
{
    return index >= 0 && index < m_items.size() ? m_items.takeAt(index) : nullptr;
}

int FlowLayout::count() const
{
    return int(m_items.size());
}

// Big enough for the largest item alone, as the others can wrap below it. The height needed for
// all lines comes from heightForWidth().
QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (QLayoutItem *item : m_items)
        size = size.expandedTo(item->minimumSize());
    return size;
}

QSize FlowLayout::sizeHint() const
{
    return minimumSize();
}

Qt::Orientations FlowLayout::expandingDirections() const
{
    return {};
}

// The base class records the rectangle that geometry() reports; the second call moves the items.
void FlowLayout::setGeometry(const QRect &rect)
{
    QLayout::setGeometry(rect);
    doLayout(rect, true);
}

bool FlowLayout::hasHeightForWidth() const
{
    return true;
}

// A dry run of the same loop that places the items, so the height reported and the height used
// can't drift apart.
int FlowLayout::heightForWidth(int width) const
{
    return doLayout(QRect(0, 0, width, 0), false);
}

// Places items left to right and starts a new line when the next would cross the right edge. With
// width 100, spacings of 6 and 4 and two 50 × 20 items, the second would end at 56 + 50 = 106, so
// it wraps to y = 24 and the height is 44; at width 106 both fit on one line.
int FlowLayout::doLayout(const QRect &rect, bool apply) const
{
    int x = rect.x();
    int y = rect.y();
    int lineHeight = 0;
    for (QLayoutItem *item : m_items) {
        const QSize hint = item->sizeHint();
        // The lineHeight test keeps an item wider than the whole rectangle on a line that is still
        // empty, instead of leaving a blank line above it.
        if (x + hint.width() - rect.x() > rect.width() && lineHeight > 0) {
            x = rect.x();
            y += lineHeight + m_vSpacing;
            lineHeight = 0;
        }
        if (apply)
            item->setGeometry(QRect(QPoint(x, y), hint));
        x += hint.width() + m_hSpacing;
        lineHeight = std::max(lineHeight, hint.height());
    }
    // Measured from the rectangle's top, since setGeometry() may pass one that doesn't start at 0.
    // No spacing is added below the last line, and an empty layout gives 0.
    return y + lineHeight - rect.y();
}

// --- WidthLockedScrollArea ---

WidthLockedScrollArea::WidthLockedScrollArea() = default;

// Caps the content at the viewport's width so it has to wrap and can't spread sideways. The cap is
// set before the base class handles the resize, so it already counts when the content is sized.
bool WidthLockedScrollArea::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::Resize && widget())
        widget()->setMaximumWidth(static_cast<QResizeEvent *>(event)->size().width());
    return QScrollArea::viewportEvent(event);
}

// --- StyleTile ---

StyleTile::StyleTile(int kind, QWidget *parent)
    : QPushButton(parent)
    , kind(kind)
{
}

QSize StyleTile::sizeHint() const
{
    return QSize(56, 42);
}

// Keeps the size hint's 56 : 42 shape at other widths: 84 wide gives 63 high.
int StyleTile::heightForWidth(int width) const
{
    return qRound(width * 42.0 / 56.0);
}

void StyleTile::setColors(const QColor &first, const QColor &second)
{
    if (first == color && second == color2)
        return;
    color = first;
    color2 = second;
    update();
}

// The same path again returns at once without reading the file. For a new path the old picture and
// its scaled copy are dropped first, so a failed load shows the placeholder and not the previous
// picture.
void StyleTile::setImagePath(const QString &path)
{
    if (path == imagePath)
        return;
    imagePath = path;
    picture = QImage();
    pixmap = QPixmap();
    if (!path.isEmpty()) {
        // The path comes from project.json: the wallpaper reader takes only
        // a regular file and refuses pictures beyond its allocation limit.
        picture = recording::loadWallpaper(path);
        // Counts loads tried, whether or not a picture came back.
        ++decodes;
        rescale();
    }
    update();
}

// Makes the copy that paintEvent() draws, in device pixels and large enough to cover the tile. For
// a 56 × 42 tile at ratio 2 the target is 112 × 84, and a 1920 × 1080 picture becomes 149 × 84;
// the overhang is clipped when painting.
void StyleTile::rescale()
{
    pixmap = QPixmap();
    if (picture.isNull())
        return;
    const double dpr = devicePixelRatioF();
    const QSize target = size() * dpr;
    // A tile without a size yet has nothing to scale to; resizeEvent() calls again once it has
    // one.
    if (target.isEmpty())
        return;
    pixmap = QPixmap::fromImage(
        picture.scaled(target, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
    // Without the ratio the copy would be drawn at its device pixel size, twice too large at ratio
    // 2.
    pixmap.setDevicePixelRatio(dpr);
}

void StyleTile::resizeEvent(QResizeEvent *event)
{
    QPushButton::resizeEvent(event);
    // The decoded picture is kept: only the scaled copy follows the size.
    if (!imagePath.isEmpty())
        rescale();
}

void StyleTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards puts the 1 px border on pixel centres, so it stays sharp under
    // antialiasing.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(r, 8, 8);
    const QColor dark(QStringLiteral("#131419"));
    p.setPen(Qt::NoPen);
    switch (kind) {
    case Solid:
        p.fillPath(shape, color.isValid() ? color : dark);
        break;
    case Gradient:
    case Animated: {
        QLinearGradient g(r.bottomLeft(), r.topRight());
        g.setColorAt(0, color);
        g.setColorAt(1, color2);
        p.fillPath(shape, g);
        break;
    }
    case Image:
        p.fillPath(shape, dark);
        if (!pixmap.isNull()) {
            p.save();
            p.setClipPath(shape);
            // pixmap.size() counts device pixels, so it is divided back before centring: 149 × 84
            // at ratio 2 is 74.5 × 42, which on a 56 px wide tile starts at x = -9.25 and loses
            // the same amount on both sides.
            const QSizeF logical = QSizeF(pixmap.size()) / pixmap.devicePixelRatio();
            p.drawPixmap(QPointF((width() - logical.width()) / 2, (height() - logical.height()) / 2), pixmap);
            p.restore();
        }
        break;
    default:
        p.fillPath(shape, dark);
        break;
    }

    QFont f = font();
    if (kind == None) {
        f.setPixelSize(11);
        p.setFont(f);
        p.setPen(QColor(QStringLiteral("#9A9EA8")));
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("None"));
    } else if (kind == Image && pixmap.isNull()) {
        // Reached with no path set, after a failed load, or while no scaled copy exists.
        p.setPen(QColor(QStringLiteral("#9A9EA8")));
        p.drawText(rect(), Qt::AlignCenter, QString::fromUtf8("\U0001F5BC"));
    } else if (kind == Animated) {
        // The badge ends 3 px short of the tile's right and bottom edges.
        const QRectF badge(r.right() - 15, r.bottom() - 13, 12, 10);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 115));
        p.drawRoundedRect(badge, 3, 3);
        f.setPixelSize(7);
        p.setFont(f);
        p.setPen(QColor(QStringLiteral("#F4F5F8")));
        p.drawText(badge, Qt::AlignCenter, QString::fromUtf8("▶"));
    }

    // The badge leaves a translucent black brush behind, which would otherwise darken the whole
    // tile when the border is drawn.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(underMouse() ? QStringLiteral("#3A3F4D") : QStringLiteral("#2A2C34")), 1));
    p.drawRoundedRect(r, 8, 8);
    paintSelectionRings(p, r, 8, isChecked(), hasFocus());
}

// --- CursorStyleTile ---

CursorStyleTile::CursorStyleTile(int kind, const QString &label, QWidget *parent)
    : QPushButton(parent)
    , kind(kind)
    , label(label)
{
    // The colour is mirrored as a property, so it can be read through a plain QObject pointer;
    // setPreviewColor() keeps the two in step.
    setProperty("previewColor", previewColor.name());
}

QSize CursorStyleTile::sizeHint() const
{
    return QSize(98, 61);
}

int CursorStyleTile::heightForWidth(int width) const
{
    return qRound(width * 61.0 / 98.0);
}

// An invalid colour counts as white. The comparison comes after that swap, so repeated invalid
// colours don't cause repaints.
void CursorStyleTile::setPreviewColor(const QColor &color)
{
    const QColor c = color.isValid() ? color : QColor(Qt::white);
    if (c == previewColor)
        return;
    previewColor = c;
    setProperty("previewColor", c.name());
    update();
}

void CursorStyleTile::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setBrush(QColor(QStringLiteral("#131419")));
    p.setPen(QPen(QColor(underMouse() ? QStringLiteral("#3A3F4D") : QStringLiteral("#2A2C34")), 1));
    p.drawRoundedRect(r, 8, 8);

    // The centre is raised by 7 px to leave room for the label below.
    const QPointF c(width() / 2.0, height() / 2.0 - 7);
    if (kind == 0) {
        // Half the tile's height, but at most 24: at the hinted 61 px, 30.5 is cut to 24.
        const double s = std::min(height() / 2.0, 24.0);
        // The path starts at its tip, so half the arrow's width and height are taken off to centre
        // its bounding box.
        const QPainterPath arrow = cursorArrowPath(QPointF(c.x() - s * 0.6605 / 2, c.y() - s / 2), s);
        p.setBrush(Qt::NoBrush);
        // Two outlines, the wide dark one first and the thin light one over it, keep the arrow
        // visible whatever the preview colour. The fill comes last and covers the strokes' inner
        // halves.
        p.setPen(QPen(QColor(0, 0, 0, 153), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(arrow);
        p.setPen(QPen(QColor(255, 255, 255, 102), 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(arrow);
        p.setPen(Qt::NoPen);
        p.setBrush(previewColor);
        p.drawPath(arrow);
    } else if (kind == 1) {
        // Both stops use the preview colour and differ only in alpha, so the glow fades to nothing
        // exactly at the ellipse's edge.
        QRadialGradient glow(c, 11);
        QColor inner = previewColor;
        inner.setAlphaF(0.55);
        QColor outer = previewColor;
        outer.setAlphaF(0);
        glow.setColorAt(0, inner);
        glow.setColorAt(1, outer);
        p.setPen(Qt::NoPen);
        p.setBrush(glow);
        p.drawEllipse(c, 11, 11);
        p.setBrush(previewColor);
        p.drawEllipse(c, 5.5, 5.5);
    } else {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(previewColor, 2.5));
        p.drawEllipse(c, 6.5, 6.5);
    }

    QFont f = font();
    f.setPixelSize(11);
    p.setFont(f);
    p.setPen(QColor(QStringLiteral("#9A9EA8")));
    p.drawText(QRectF(0, height() - 19, width(), 14), Qt::AlignCenter, label);
    paintSelectionRings(p, r, 8, isChecked(), hasFocus());
}

// --- SwatchButton ---

SwatchButton::SwatchButton(const QSize &size, QWidget *parent)
    : QPushButton(parent)
{
    setFixedSize(size);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Hover tracking repaints the button when the pointer enters or leaves, which the border
    // colour in paintEvent() depends on.
    setAttribute(Qt::WA_Hover);
}

// Two valid colours paint a gradient, a valid first colour alone a flat fill, and an invalid first
// colour the dark default.
void SwatchButton::setColors(const QColor &first, const QColor &second)
{
    color = first;
    color2 = second;
    update();
}

void SwatchButton::setSwatchText(const QString &t)
{
    text = t;
    update();
}

void SwatchButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (color.isValid() && color2.isValid()) {
        QLinearGradient g(r.bottomLeft(), r.topRight());
        g.setColorAt(0, color);
        g.setColorAt(1, color2);
        p.setBrush(g);
    } else {
        p.setBrush(color.isValid() ? color : QColor(QStringLiteral("#1D1F27")));
    }
    p.setPen(QPen(QColor(underMouse() ? QStringLiteral("#3A3F4D") : QStringLiteral("#2A2C34")), 1));
    p.drawRoundedRect(r, 6, 6);
    if (!text.isEmpty()) {
        p.setPen(QColor(QStringLiteral("#9A9EA8")));
        p.drawText(rect(), Qt::AlignCenter, text);
    }
    // The rings must be outlines only; with the fill's brush still set they would paint over the
    // text.
    p.setBrush(Qt::NoBrush);
    // Checked is a light ring at the edge with a dark one inside, so it shows against light and
    // dark swatches alike.
    if (isChecked()) {
        p.setPen(QPen(QColor(QStringLiteral("#1B1D23")), 2));
        p.drawRoundedRect(r.adjusted(2.5, 2.5, -2.5, -2.5), 3.5, 3.5);
        p.setPen(QPen(QColor(QStringLiteral("#F4F5F8")), 2));
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    }
    // Takes the same place as the light checked ring and covers it; the dark inner ring still
    // tells a checked swatch from one that only has focus.
    if (hasFocus()) {
        p.setPen(QPen(QColor(QStringLiteral("#7C6CF5")), 2));
        p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    }
}

} // namespace anon

} // namespace velmarinth::stage
