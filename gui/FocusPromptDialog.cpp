/*
 * Builds two modal dialogs from shared helpers and one style sheet template, and paints the tips'
 * illustrations in code instead of loading images. Each constructor names itself, applies its
 * sheet, then fills a vertical layout from top to bottom. The sheet finds widgets by object name,
 * so the names passed to namedLabel, namedButton and tipRow must match its selectors, or a widget
 * silently loses its look. Widgets start without a parent and gain one, and with it an owner,
 * through the layouts. The answers stay in the check box and one flag, for the caller to read once
 * the dialog has closed.
 */
#include "gui/FocusPromptDialog.h"

#include "gui/stagekit/StageIcons.h"

#include <QCheckBox>
#include <QColor>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QPushButton>
#include <QVBoxLayout>

namespace velmarinth {

namespace {

// The stage look's fixed colours, as the dialogs use them.
const QColor kSurface(0x1D, 0x1F, 0x27);
const QColor kDialogBorder(0x2A, 0x2C, 0x34);
const QColor kPrimaryText(0xF4, 0xF5, 0xF8);
const QColor kSecondaryText(0x9A, 0x9E, 0xA8);
// Fills whatever sits on top of the surface: the check box, the painted phones, the snapshot card
// and the app window.
const QColor kRaised(0x2A, 0x2D, 0x38);
const QColor kMuted(0x3A, 0x3F, 0x4D);
// The primary button's hover shade is a separate literal in the sheet, so a new accent needs a
// matching change there.
const QColor kAccent(0x7C, 0x6C, 0xF5);

// The key named in the drag tip and drawn on its key cap.
const char kDragKey[] = "Ctrl";

// Both dialogs' sheets come from this one template. `tips` adds the rules
// only the tips dialog has (its rows, tip titles and footer), and widens
// its buttons' padding.
QString focusDialogStyle(const QString &dialogName, bool tips)
{
    // The #name selector keeps the background and the rounded border on the dialog itself; a bare
    // QDialog rule would not tell the two dialogs apart.
    QString sheet = QStringLiteral("QDialog#%1 { background: %2; border: 1px solid %3; border-radius: 14px; }")
                        .arg(dialogName, kSurface.name(), kDialogBorder.name());
    // The rows and labels must let the dialog's surface show through instead of painting a
    // background of their own.
    if (tips)
        sheet += QStringLiteral("QWidget#tipRow, QLabel { background: transparent; }");
    sheet += QStringLiteral("QLabel#title { color: %1; font-size: 17px; font-weight: 700; }").arg(kPrimaryText.name());
    if (tips)
        sheet += QStringLiteral("QLabel#tipTitle { color: %1; font-size: 14px; font-weight: 600; }")
                     .arg(kPrimaryText.name());
    sheet += QStringLiteral("QLabel#body { color: %1; font-size: 13px; }").arg(kSecondaryText.name());
    if (tips)
        sheet += QStringLiteral("QLabel#footer { color: %1; font-size: 12px; }").arg(kSecondaryText.name());
    ensureStageIconResources(); // the check mark below
    // One arg call with three strings fills each marker wherever it occurs, so %1 colours both the
    // caption and the indicator's frame, and %3 serves hover, focus and the checked state alike.
    sheet += QStringLiteral("QCheckBox { color: %1; font-size: 12px; background: transparent; spacing: 8px; }"
                            "QCheckBox::indicator { width: 16px; height: 16px; border-radius: 4px;"
                            " border: 1px solid %1; background: %2; }"
                            "QCheckBox::indicator:hover, QCheckBox::indicator:focus { border-color: %3; }"
                            "QCheckBox::indicator:checked { background: %3; border-color: %3;"
                            " image: url(:/icons/stage/check.svg); }")
                 .arg(kSecondaryText.name(), kRaised.name(), kAccent.name());
    // The number and the colour go in through two chained calls. Each call fills the lowest marker
    // still left, so the padding must come first: 22 or 18 replaces %1, then the accent replaces
    // %2. Swapped, the colour would land in the padding.
    sheet += QStringLiteral("QPushButton { border-radius: 9px; padding: 8px %1px; font-size: 13px; font-weight: 600; }"
                            "QPushButton#primary { background: %2; color: white; border: none; }"
                            "QPushButton#primary:hover { background: #8B7CF7; }")
                 .arg(tips ? 22 : 18)
                 .arg(kAccent.name());
    // Only the prompt has a second button; the tips dialog offers a single way on.
    if (!tips)
        sheet += QStringLiteral("QPushButton#secondary { background: transparent; color: %1; border: 1px solid %2; }"
                                "QPushButton#secondary:hover { background: #232732; }")
                     .arg(kPrimaryText.name(), kDialogBorder.name());
    return sheet;
}

// The caller must put the label into a layout, which gives it a parent. `name` picks the sheet's
// rule and has to be Latin-1. Without `wrap` the text stays on one line and its full width counts
// towards the dialog's minimum.
QLabel *namedLabel(const QString &text, const char *name, bool wrap)
{
    auto *label = new QLabel(text);
    label->setObjectName(QLatin1String(name));
    label->setWordWrap(wrap);
    return label;
}

// Has no parent yet, just like namedLabel's result; `name` decides between the filled and the
// outlined look.
QPushButton *namedButton(const QString &text, const char *name)
{
    auto *button = new QPushButton(text);
    button->setObjectName(QLatin1String(name));
    return button;
}

// One painted illustration of the tips dialog: 0 "Click to capture", 1
// "Drag it into any app". Drawn in a 128 x 92 area in floating-point
// coordinates.
class TipArt : public QWidget {
public:
    TipArt(int kind, QWidget *parent = nullptr)
        : QWidget(parent)
        , m_kind(kind)
    {
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Any kind other than 0 gets the drag picture.
        if (m_kind == 0)
            paintClickToCapture(p);
        else
            paintDragIntoApp(p);
    }

private:
    static QPen outline(const QColor &colour, qreal width, Qt::PenStyle style = Qt::SolidLine)
    {
        return QPen(colour, width, style, Qt::SquareCap, Qt::BevelJoin);
    }

    // Leaves the painter without a pen and with `fill` as its brush. The painting code shares one
    // painter and doesn't save its state, so whatever is drawn next has to set its own pen and
    // brush.
    static void fillRounded(QPainter &p, const QRectF &r, qreal radius, const QColor &fill)
    {
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(r, radius, radius);
    }

    static void paintPhone(QPainter &p, const QRectF &r)
    {
        p.setPen(outline(kSecondaryText, 1.5));
        p.setBrush(kRaised);
        p.drawRoundedRect(r, 8, 8);
        // Seven pixels stay free on each side of the text bars. A phone 46 wide gives long bars of
        // 32 and short ones of 22.4, alternating and 14 apart from top to top.
        const qreal full = r.width() - 14;
        for (int i = 0; i < 4; ++i)
            fillRounded(p, QRectF(r.left() + 7, r.top() + 14 + 14 * i, i % 2 == 0 ? full : 0.7 * full, 6), 3, kMuted);
    }

    // `tip` is the hot spot, the arrow's upper left point; the shape reaches 10 to the right of it
    // and 15 down. The thin dark outline keeps the white arrow readable on light shapes.
    static void paintPointer(QPainter &p, const QPointF &tip)
    {
        const QPolygonF arrow {tip,
                               tip + QPointF(0, 13),
                               tip + QPointF(3.5, 9.5),
                               tip + QPointF(6.5, 15),
                               tip + QPointF(8.5, 14),
                               tip + QPointF(5.5, 8.5),
                               tip + QPointF(10, 8.5)};
        p.setPen(outline(kSurface, 1.2));
        p.setBrush(Qt::white);
        p.drawPolygon(arrow);
    }

    // Sized in pixels, not points, so the text keeps its proportion to shapes drawn in fixed
    // coordinates, whatever font size or screen resolution is set. The family still comes from the
    // widget.
    QFont boldFont(int pixelSize) const
    {
        QFont f = font();
        f.setPixelSize(pixelSize);
        f.setWeight(QFont::Bold);
        return f;
    }

    // Reads from left to right: phone, arrow, snapshot card. Later shapes cover earlier ones, so
    // the order of the calls is also the stacking order.
    void paintClickToCapture(QPainter &p) const
    {
        paintPhone(p, QRectF(6, 4, 46, 84));

        // The numbered pin the click dropped.
        const QPointF pin(30, 33);
        p.setPen(outline(Qt::white, 1.5));
        p.setBrush(kAccent);
        p.drawEllipse(pin, 8, 8);
        p.setFont(boldFont(9));
        p.setPen(Qt::white);
        // The box is the square around the circle, 22 to 38 across and 25 to 41 down, so centring
        // in it puts the digit in the middle of the pin.
        p.drawText(QRectF(pin.x() - 8, pin.y() - 8, 16, 16), Qt::AlignCenter, QStringLiteral("1"));

        // The tip lies about 6.4 from the pin's centre, inside its radius of 8, so the pointer
        // overlaps the pin and has to be painted after it.
        paintPointer(p, QPointF(34, 38));

        // From the phone to the snapshot it made.
        p.setPen(outline(kAccent, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(58, 46), QPointF(74, 46));
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        // The head's point sits on the line's end at x 74 and its base at x 68, so the head covers
        // the last stretch of the line.
        p.drawPolygon(QPolygonF {QPointF(74, 46), QPointF(68, 42), QPointF(68, 50)});

        // The snapshot card: thumbnail with its pin, two lines of text.
        p.setPen(outline(kMuted, 1.2));
        p.setBrush(kRaised);
        p.drawRoundedRect(QRectF(78, 18, 44, 56), 6, 6);
        fillRounded(p, QRectF(84, 26, 32, 26), 3, kMuted);
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(96, 36), 3.5, 3.5);
        fillRounded(p, QRectF(84, 58, 32, 4), 2, kSecondaryText);
        fillRounded(p, QRectF(84, 65, 24, 4), 2, kSecondaryText);

        // The sparkle of the AI explanation at the card's corner.
        const QPointF c(120, 20);
        QPainterPath sparkle;
        // Four curves join the points above, right of, below and left of the centre. Each uses the
        // centre as its control point, which pulls the sides inwards and leaves a slim
        // four-pointed star. With arms of 7 it reaches x 127, just inside the 128 wide area.
        sparkle.moveTo(c + QPointF(0, -7));
        sparkle.quadTo(c, c + QPointF(7, 0));
        sparkle.quadTo(c, c + QPointF(0, 7));
        sparkle.quadTo(c, c + QPointF(-7, 0));
        sparkle.quadTo(c, c + QPointF(0, -7));
        sparkle.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        p.drawPath(sparkle);
    }

    void paintDragIntoApp(QPainter &p) const
    {
        paintPhone(p, QRectF(6, 4, 42, 84));

        // The app the picture is dropped into, with its window dots and text.
        p.setPen(outline(kSecondaryText, 1.2));
        p.setBrush(kRaised);
        p.drawRoundedRect(QRectF(70, 16, 52, 58), 6, 6);
        p.setPen(Qt::NoPen);
        const QColor dots[] = {QColor(255, 95, 87), QColor(254, 188, 46), QColor(40, 200, 64)};
        // Centres at x 77, 83 and 89, a radius of 2 each, which leaves gaps of 2.
        for (int i = 0; i < 3; ++i) {
            p.setBrush(dots[i]);
            p.drawEllipse(QPointF(77 + 6 * i, 23), 2, 2);
        }
        fillRounded(p, QRectF(76, 32, 40, 4), 2, kMuted);
        fillRounded(p, QRectF(76, 40, 30, 4), 2, kMuted);

        // The snapshot on its way, with the pointer that drags it.
        const QRectF snapshot(56, 34, 22, 38);
        QColor wash = kAccent;
        // An alpha of 60 out of 255 lets the app window show through where the snapshot already
        // overlaps it, from x 70 to 78.
        wash.setAlpha(60);
        p.setPen(outline(kAccent, 1.4, Qt::DashLine));
        p.setBrush(wash);
        p.drawRoundedRect(snapshot, 4, 4);
        paintPointer(p, snapshot.center() + QPointF(2, 2));

        // The key held while dragging: the cap is as wide as its text plus
        // 5 pixels each side, so a wider font never spills out of it.
        const QFont keyFont = boldFont(10);
        const QString key = QString::fromLatin1(kDragKey);
        const qreal advance = QFontMetricsF(keyFont).horizontalAdvance(key);
        // Starts at x 77, y 74 and ends at y 89, within the height of 92. Only the width follows
        // the font: up to x 128 there is room for a text about 41 wide.
        const QRectF cap(snapshot.center().x() + 10, snapshot.bottom() + 2, advance + 10, 15);
        p.setPen(outline(kSecondaryText, 1));
        p.setBrush(kSurface);
        p.drawRoundedRect(cap, 4, 4);
        p.setFont(keyFont);
        p.setPen(kPrimaryText);
        p.drawText(cap, Qt::AlignCenter, key);
    }

    int m_kind;
};

// One tip: its illustration beside a title and a wrapped body.
QWidget *tipRow(int kind, const QString &title, const QString &body)
{
    auto *row = new QWidget;
    row->setObjectName(QStringLiteral("tipRow"));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(16);

    auto *art = new TipArt(kind);
    // The illustrations don't scale, so the widget must have exactly the size they are drawn for.
    art->setFixedSize(128, 92);
    art->setAttribute(Qt::WA_TranslucentBackground);
    layout->addWidget(art, 0, Qt::AlignTop);

    auto *text = new QVBoxLayout;
    text->setSpacing(4);
    text->addWidget(namedLabel(title, "tipTitle", false));
    text->addWidget(namedLabel(body, "body", true));
    // Takes up spare height below the body, so title and body stay level with the top of the
    // picture.
    text->addStretch();
    // The stretch factor hands all remaining width to the text: at the dialog's minimum of 500,
    // about 308 after margins, picture and spacing.
    layout->addLayout(text, 1);
    return row;
}

} // namespace

FocusPromptDialog::FocusPromptDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Full screen"));
    setModal(true);
    setAttribute(Qt::WA_DeleteOnClose, false);
    // Must come before the style sheet, which builds its dialog selector from objectName().
    setObjectName(QStringLiteral("focusPrompt"));
    setStyleSheet(focusDialogStyle(objectName(), false));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(10);
    layout->addWidget(namedLabel(tr("Show your iPhone full screen?"), "title", false));
    QLabel *body = namedLabel(tr("Focus shows just your iPhone, filling the window — ideal for presenting or sharing "
                                 "your screen in a meeting. Press Esc to come back to the console, or use the Focus "
                                 "button whenever you like."),
                              "body", true);
    // A wrapping label can settle for a narrow column; this keeps the lines long and the dialog at
    // least 408 wide with its margins.
    body->setMinimumWidth(360);
    layout->addWidget(body);
    layout->addSpacing(4);
    m_dontAsk = new QCheckBox(tr("Don't show this again"));
    layout->addWidget(m_dontAsk);
    layout->addSpacing(6);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton *notNow = namedButton(tr("Not now"), "secondary");
    QPushButton *fullScreen = namedButton(tr("Full screen"), "primary");
    // Enter then chooses full screen unless the focus is on the other button.
    fullScreen->setAutoDefault(true);
    fullScreen->setDefault(true);
    buttons->addWidget(notNow);
    buttons->addWidget(fullScreen);
    layout->addLayout(buttons);

    connect(notNow, &QPushButton::clicked, this, &QDialog::reject);
    connect(fullScreen, &QPushButton::clicked, this, [this] {
        // Set before accept(), which emits its signals at once, so a slot connected to them
        // already reads the right answer. Rejecting leaves the flag alone.
        m_fullScreenChosen = true;
        accept();
    });
}

bool FocusPromptDialog::dontAskAgain() const
{
    // Reads the box's present state, not a stored copy, so it has to be called while the dialog
    // still exists.
    return m_dontAsk && m_dontAsk->isChecked();
}

FocusTipsDialog::FocusTipsDialog(QWidget *parent)
    : QDialog(parent)
{
    setWindowTitle(tr("Tips"));
    setModal(true);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setObjectName(QStringLiteral("focusTips"));
    setStyleSheet(focusDialogStyle(objectName(), true));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(14);
    layout->addWidget(namedLabel(tr("Get more from your mirrored screen"), "title", false));
    layout->addWidget(tipRow(0, tr("Click to capture"),
                             tr("Click anything on your iPhone. Each click drops a numbered pin and saves a snapshot, "
                                "so you build up a step-by-step guide as you go — and AI can explain exactly what you "
                                "clicked.")));
    // The key's name comes from the constant the painted key cap uses, so text and picture can't
    // disagree. Translations must keep the %1.
    layout->addWidget(tipRow(1, tr("Drag it into any app"),
                             tr("Hold %1 and drag your iPhone or iPad into Mail, Slack or a document to drop in a "
                                "picture of the screen.")
                                 .arg(QString::fromLatin1(kDragKey))));
    layout->addWidget(namedLabel(
        tr("When you disconnect, Velmarinth offers to save your snapshots as a guide you can edit and export."),
        "footer", true));

    auto *bottom = new QHBoxLayout;
    m_dontAsk = new QCheckBox(tr("Don't show this again"));
    bottom->addWidget(m_dontAsk, 0, Qt::AlignVCenter);
    bottom->addStretch(1);
    QPushButton *gotIt = namedButton(tr("Got it"), "primary");
    gotIt->setAutoDefault(true);
    gotIt->setDefault(true);
    bottom->addWidget(gotIt);
    layout->addLayout(bottom);

    setMinimumWidth(500);
    // No flag is needed here: closing with Esc differs only in the result of exec.
    connect(gotIt, &QPushButton::clicked, this, &QDialog::accept);
}

bool FocusTipsDialog::dontAskAgain() const
{
    return m_dontAsk && m_dontAsk->isChecked();
}

} // namespace velmarinth
