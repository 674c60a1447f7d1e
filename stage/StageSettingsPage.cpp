/*
 * Builds the settings page: a navigation column beside a stack of five scrolling sections, where a
 * nav item and its section belong together by index alone. The constructor makes the nav first,
 * then the sections in the same order, and only then fills the labels, since that writes nav
 * subtitles and reads widgets of several sections. Voice, resolution and frame rate choices are
 * written to the settings file before their signal goes out, while the sessions folder goes
 * through SettingsStore. Device lists load when the Capture section is first seen. The folder size
 * comes from a background job that reports back through a future watcher.
 */
#include "stage/StageSettingsPage.h"

#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "foundation/ThreadHandOff.h"
#include "gui/stagekit/KeyChord.h"
#include "gui/stagekit/StageIcons.h"
#include "stage/StageFolderSize.h"
#include "stage/StageSettingsHost.h"
#include "stage/StageTopBar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QLoggingCategory>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace velmarinth::stage {

namespace {

Q_LOGGING_CATEGORY(lcSettingsPage, "velmarinth.stage.settings")

const char *const kNavIcons[5] = {
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"#000\" stroke-width=\"1.5\""
    " stroke-linecap=\"round\" stroke-linejoin=\"round\"><rect x=\"3\" y=\"4\" width=\"18\" height=\"12\" rx=\"2\"/>"
    "<path d=\"M8 20h8M12 16v4\"/></svg>",
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"#000\" stroke-width=\"1.5\""
    " stroke-linecap=\"round\" stroke-linejoin=\"round\"><path d=\"M5 17H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h16a2 2 0 0 1 2 "
    "2v10a2 2 0 0 1-2 2h-1\"/><path d=\"M12 15l5 6H7z\"/></svg>",
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"#000\" stroke-width=\"1.5\""
    " stroke-linecap=\"round\" stroke-linejoin=\"round\"><path d=\"M22 19a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V5a2 2 0 0 1 "
    "2-2h5l2 3h9a2 2 0 0 1 2 2z\"/></svg>",
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"#000\" stroke-width=\"1.5\""
    " stroke-linecap=\"round\" stroke-linejoin=\"round\"><circle cx=\"12\" cy=\"8\" r=\"3.5\"/>"
    "<path d=\"M4.5 20c1.5-3.5 4.2-5 7.5-5s6 1.5 7.5 5\"/></svg>",
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"#000\" stroke-width=\"1.5\""
    " stroke-linecap=\"round\" stroke-linejoin=\"round\"><path d=\"M23 4v6h-6\"/><path d=\"M1 20v-6h6\"/>"
    "<path d=\"M3.5 9a9 9 0 0 1 14.9-3.4L23 10\"/><path d=\"M1 14l4.6 4.4A9 9 0 0 0 20.5 15\"/></svg>",
};

// Declarations without a selector, which Qt applies to the widget and to what it contains.
// Background and border are spelled out so that a rule from a container's own sheet does not show
// through on the label.
QString rowTitleStyle()
{
    return QStringLiteral("color: #F4F5F8; font-size: 13px; font-weight: 600; background: transparent; border: none;");
}
QString rowSubtitleStyle()
{
    return QStringLiteral("color: #9A9EA8; font-size: 12px; background: transparent; border: none;");
}
QString hintLabelStyle()
{
    return QStringLiteral("color: #9A9EA8; font-size: 11px; background: transparent; border: none;");
}
QString linkButtonStyle()
{
    // On focus the border grows from 1 to 2 pixels and the padding shrinks by one, so 2 + 1 and 4
    // + 1 become 1 + 2 and 3 + 2. The sums stay equal and the text does not jump when the focus
    // ring appears.
    return QStringLiteral(
        "QPushButton { color: #A99FFF; background: transparent; border: 1px solid transparent; border-radius: 6px;"
        " padding: 2px 4px; text-align: left; font-size: 12px; font-weight: 500; }"
        "QPushButton:hover { color: #C9C2FF; text-decoration: underline; }"
        "QPushButton:focus { border: 2px solid #7C6CF5; padding: 1px 3px; }");
}
QString pillButtonStyle()
{
    // Sideways the same trade as in the link button: 14 + 1 without focus, 13 + 2 with it, so the
    // caption keeps its place and the button its width.
    return QStringLiteral(
        "QPushButton { background: transparent; color: #F4F5F8; border: 1px solid #2A2C34; border-radius: 10px;"
        " font-size: 12px; font-weight: 600; padding: 0 14px; min-height: 34px; }"
        "QPushButton:hover { background: #232732; } QPushButton:pressed { background: transparent; }"
        "QPushButton:focus { border: 2px solid #7C6CF5; padding: 0 13px; }");
}
QString lineEditStyle()
{
    // 10 + 1 pixels without focus and 9 + 2 with it keep the typed text at the same distance from
    // the outer edge.
    return QStringLiteral(
        "QLineEdit { background: #131419; color: #F4F5F8; border: 1px solid #2A2C34; border-radius: 8px;"
        " padding: 0 10px; font-size: 13px; }"
        "QLineEdit:hover { border-color: #3A3F4D; } QLineEdit:focus { border: 2px solid #7C6CF5; padding: 0 9px; }");
}

QString comboStyle()
{
    return QStringLiteral(
        "QComboBox { background: transparent; color: #F4F5F8; border: 1px solid #2A2C34; border-radius: 17px;"
        " padding: 0 14px; font-size: 12px; min-height: 34px; max-height: 34px; }"
        "QComboBox:hover { background: #232732; } QComboBox:focus { border: 2px solid #7C6CF5; }"
        "QComboBox::drop-down { border: none; width: 22px; } QComboBox::down-arrow { image: none; }"
        "QComboBox QAbstractItemView { background: #1D1F27; color: #F4F5F8; border: 1px solid #2A2C34;"
        " border-radius: 10px; padding: 4px; selection-background-color: #2A2D38; }");
}

// `chunk` is the colour of the filled part as a style sheet value. The microphone level and the
// token allowance share this look and differ only in that colour.
QString levelBarStyle(const char *chunk)
{
    return QStringLiteral("QProgressBar { background: #2A2C34; border: none; border-radius: 2px; min-height: 4px;"
                          " max-height: 4px; } QProgressBar::chunk { background: %1; border-radius: 2px;"
                          " min-height: 4px; max-height: 4px; }")
        .arg(QLatin1String(chunk));
}

// The page's own on/off switch, 68 x 24 with its state word; the stage kit's
// StageSwitch is a different, larger control.
class SettingsPageSwitch : public QCheckBox {
public:
    using QCheckBox::QCheckBox;

protected:
    // A check box normally takes clicks only on its indicator and text. This one has no text and
    // paints its own track, so the whole rectangle has to count as the button.
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
    // Replaces the check box's own painting entirely, so each visible state has to be drawn here:
    // word, track, knob and focus ring. The coordinates are fixed and fit the 68 x 24 size that
    // makeSwitch sets; another size needs other numbers here.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QFont f = font();
        f.setPixelSize(11);
        p.setFont(f);
        p.setPen(QColor(QStringLiteral("#9A9EA8")));
        p.drawText(QRect(0, 0, 22, height()), Qt::AlignRight | Qt::AlignVCenter,
                   isChecked() ? QStringLiteral("On") : QStringLiteral("Off"));
        const QRectF track(33, 3, 32, 18);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(isChecked() ? QStringLiteral("#7C6CF5") : QStringLiteral("#2A2D38")));
        p.drawRoundedRect(track, 9, 9);
        p.setBrush(Qt::white);
        // The track runs from 33 to 65, so the 14 wide knob starts at 65 - 2 - 14 = 49 when on and
        // at 35 when off, with a gap of 2 on its outer side. This relies on QRectF, whose right()
        // is the true edge; an integer QRect would give one less.
        const qreal x = isChecked() ? track.right() - 2 - 14 : track.left() + 2;
        p.drawEllipse(QRectF(x, track.top() + 2, 14, 14));
        if (hasFocus()) {
            // The ring's rectangle spans 31 to 67 across and 1 to 23 down. Its 2 pixel pen adds
            // one more on each side, which reaches the edges of the 68 x 24 widget exactly; a
            // wider ring would be cut off.
            const QRectF ring = track.adjusted(-2, -2, 2, 2);
            p.setPen(QPen(QColor(QStringLiteral("#7C6CF5")), 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
        }
    }
};

// One entry of the navigation column: a checkable button without a caption of its own, whose icon,
// title and subtitle are child labels laid over it. The icon and the title colour follow the
// checked state through applyChecked, while the background and border follow it through the style
// sheet.
class NavItem : public QPushButton {
public:
    NavItem(const QByteArray &svg, const QString &title, const QString &toolTip, QWidget *parent)
        : QPushButton(parent)
    {
        setCheckable(true);
        // Auto-exclusive buttons with the same parent form one group, so checking an item unchecks
        // the item checked before. The items must therefore stay direct children of the same
        // widget.
        setAutoExclusive(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setFixedHeight(52);
        setAccessibleName(title);
        setToolTip(toolTip);
        setStyleSheet(QStringLiteral(
            "QPushButton { background: transparent; border: 1px solid transparent; border-radius: 10px; padding: 0;"
            " text-align: left; } QPushButton:hover { background: #232732; }"
            "QPushButton:checked { background: #2A2D38; border-color: #3A3F4D; }"
            "QPushButton:focus { border: 2px solid #7C6CF5; }"));
        const qreal dpr = devicePixelRatioF();
        // Both looks are rendered once here, so switching sections only swaps pixmaps.
        m_iconNormal = renderSvgIcon(svg, 16, dpr, QColor(QStringLiteral("#9A9EA8")));
        m_iconActive = renderSvgIcon(svg, 16, dpr, QColor(QStringLiteral("#F4F5F8")));
        auto *h = new QHBoxLayout(this);
        h->setContentsMargins(12, 10, 12, 10);
        h->setSpacing(10);
        m_icon = new QLabel(this);
        m_icon->setFixedSize(16, 16);
        m_icon->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
        h->addWidget(m_icon, 0, Qt::AlignVCenter);
        auto *v = new QVBoxLayout;
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(1);
        m_title = new QLabel(title, this);
        m_subtitle = new QLabel(this);
        // Subtitles carry text the user chose, such as the receiver name, a folder path or an
        // email address. As plain text, markup characters in it are shown and not interpreted.
        m_subtitle->setTextFormat(Qt::PlainText);
        m_subtitle->setStyleSheet(QStringLiteral("color: #9A9EA8; font-size: 11px; background: transparent;"));
        v->addWidget(m_title);
        v->addWidget(m_subtitle);
        h->addLayout(v, 1);
        // The labels cover most of the button. Being transparent to the mouse, they let clicks and
        // hover reach the button beneath them.
        for (QLabel *l : {m_icon, m_title, m_subtitle})
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
        // toggled only fires on a change, so the unchecked look has to be applied once by hand
        // before the connection takes over.
        applyChecked(false);
        connect(this, &QPushButton::toggled, this, [this](bool on) { applyChecked(on); });
    }

    // Shows the text cut to the room beside the icon and keeps the whole of it for subtitle(). The
    // 234 pixels are the nav's 316 less its margins of 2 x 16, the item's margins of 2 x 12, the
    // icon's 16 and the spacing of 10. A change to one of those numbers has to be carried over
    // here.
    void setSubtitle(const QString &text)
    {
        m_full = text;
        m_subtitle->setText(m_subtitle->fontMetrics().elidedText(text, Qt::ElideRight, 234));
    }
    QString subtitle() const { return m_full; }

private:
    // The title's whole sheet is set again because the colour is part of it. The subtitle keeps
    // its grey in both states.
    void applyChecked(bool on)
    {
        m_title->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; font-weight: 600; background: transparent;")
                                   .arg(on ? QStringLiteral("#F4F5F8") : QStringLiteral("#9A9EA8")));
        m_icon->setPixmap(on ? m_iconActive : m_iconNormal);
    }

    QLabel *m_icon;
    QLabel *m_title;
    QLabel *m_subtitle;
    QPixmap m_iconNormal;
    QPixmap m_iconActive;
    QString m_full;
};

// Adds one scrolling section to the stack and returns the layout of its column, below the header,
// for the caller to fill with labels and cards. The section's index is the number of pages added
// before it, so the order of the calls has to match the order of the nav items.
QVBoxLayout *addSectionPage(QStackedWidget *stack, const QString &title, const QString &subtitle)
{
    auto *scroll = new QScrollArea(stack);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral(
        "QScrollArea { background: transparent; border: none; }"
        "QScrollBar:vertical { width: 5px; background: transparent; margin: 4px 1px; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,0.10); border-radius: 2px; min-height: 32px; }"
        "QScrollBar::handle:vertical:hover { background: rgba(255,255,255,0.18); }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }"));
    // Made without a parent; the scroll area takes ownership in setWidget below.
    auto *inner = new QWidget;
    inner->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *h = new QHBoxLayout(inner);
    h->setContentsMargins(24, 24, 24, 24);
    h->setSpacing(0);
    auto *column = new QWidget(inner);
    // With stretches of 1 : 100 : 1 the column takes nearly all the width until it reaches 720,
    // and what is left over goes equally to both sides. With 1000 pixels between the margins, that
    // is 140 on the left, 720 for the column and 140 on the right.
    column->setMaximumWidth(720);
    h->addStretch(1);
    h->addWidget(column, 100);
    h->addStretch(1);
    auto *v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    auto *header = new QWidget(column);
    auto *hh = new QHBoxLayout(header);
    hh->setContentsMargins(0, 0, 0, 12);
    hh->setSpacing(8);
    auto *t = new QLabel(title, header);
    t->setStyleSheet(QStringLiteral("color: #F4F5F8; font-size: 13px; font-weight: 700; background: transparent;"));
    auto *s = new QLabel(QStringLiteral("· %1").arg(subtitle), header);
    s->setStyleSheet(rowSubtitleStyle());
    hh->addWidget(t);
    hh->addWidget(s);
    hh->addStretch(1);
    v->addWidget(header);
    scroll->setWidget(inner);
    stack->addWidget(scroll);
    return v;
}

// The label gets its parent from the layout it is added to, so the layout must already belong to a
// widget. The gap of 8 below belongs to the heading, so callers add the card right after it.
void addSectionLabel(QBoxLayout *layout, const QString &text)
{
    auto *l = new QLabel(text.toUpper());
    l->setStyleSheet(QStringLiteral("color: #9A9EA8; font-size: 11px; font-weight: 600; letter-spacing: 1px;"
                                    " background: transparent; border: none; padding: 0 2px;"));
    layout->addWidget(l);
    layout->addSpacing(8);
}

// Returns the layout inside a new card. It has no margins or spacing of its own: rows bring their
// padding, and dividers run from edge to edge.
QVBoxLayout *addCard(QBoxLayout *layout, QWidget *parent)
{
    auto *card = new QFrame(parent);
    card->setObjectName(QStringLiteral("scard"));
    // The rule is tied to the object name. Labels are frames too, so a plain QFrame selector would
    // give every label in the card this background and rounding.
    card->setStyleSheet(QStringLiteral("QFrame#scard { background: #1D1F27; border: none; border-radius: 12px; }"));
    auto *v = new QVBoxLayout(card);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    layout->addWidget(card);
    return v;
}

void addDivider(QBoxLayout *layout)
{
    auto *d = new QFrame;
    d->setFixedHeight(1);
    d->setStyleSheet(QStringLiteral("background: #2A2C34; border: none;"));
    layout->addWidget(d);
}

// The parts of a row that callers go on using after addRow: they append to the title column or the
// trailing side, or rewrite the texts later. The widgets are owned by their Qt parents, so the
// struct may be copied and dropped freely. `subtitle` stays null for a row made with an empty
// subtitle.
struct SettingsRow {
    QWidget *row = nullptr;
    QLabel *title = nullptr;
    QLabel *subtitle = nullptr;
    QVBoxLayout *titleColumn = nullptr;
    QHBoxLayout *trailing = nullptr;
};

// Lays out one row as a stretching title column on the left and a trailing strip on the right, and
// appends it to the card. The row widget starts without a parent and gets the card as parent when
// it is added to the layout at the end.
SettingsRow addRow(QBoxLayout *card, const QString &title, const QString &subtitle, QWidget *control)
{
    SettingsRow r;
    r.row = new QWidget;
    r.row->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *h = new QHBoxLayout(r.row);
    h->setContentsMargins(14, 12, 14, 12);
    h->setSpacing(16);
    r.titleColumn = new QVBoxLayout;
    r.titleColumn->setContentsMargins(0, 0, 0, 0);
    r.titleColumn->setSpacing(2);
    r.title = new QLabel(title, r.row);
    r.title->setStyleSheet(rowTitleStyle());
    r.titleColumn->addWidget(r.title);
    if (!subtitle.isEmpty()) {
        r.subtitle = new QLabel(subtitle, r.row);
        r.subtitle->setStyleSheet(rowSubtitleStyle());
        r.subtitle->setWordWrap(true);
        r.subtitle->setMinimumWidth(0);
        // With the width ignored, a long subtitle wraps inside the room the trailing controls
        // leave, and its text does not push the row wider.
        r.subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        r.titleColumn->addWidget(r.subtitle);
    }
    h->addLayout(r.titleColumn, 1);
    r.trailing = new QHBoxLayout;
    r.trailing->setContentsMargins(0, 0, 0, 0);
    r.trailing->setSpacing(10);
    // A row may come without a control: the microphone test puts a panel and a button into the
    // trailing strip itself, and the connect row has none.
    if (control)
        r.trailing->addWidget(control, 0, Qt::AlignVCenter);
    h->addLayout(r.trailing);
    card->addWidget(r.row);
    return r;
}

QLabel *captionLabel(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setAlignment(Qt::AlignHCenter);
    l->setStyleSheet(hintLabelStyle());
    return l;
}

// The accessible name is given apart from the caption, because a caption such as "Choose…" says
// too little when it is read without the row around it.
QPushButton *pillButton(const QString &text, const QString &accessibleName, const QString &toolTip, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setStyleSheet(pillButtonStyle());
    b->setAccessibleName(accessibleName);
    b->setToolTip(toolTip);
    return b;
}

// The initial state is set before the caller can connect to toggled, so loading a stored value is
// never announced as a change by the user. The fixed size is the one SettingsPageSwitch paints
// for.
QCheckBox *makeSwitch(const QString &accessibleName, const QString &toolTip, bool checked, QWidget *parent)
{
    auto *s = new SettingsPageSwitch(parent);
    s->setCursor(Qt::PointingHandCursor);
    s->setFocusPolicy(Qt::StrongFocus);
    s->setFixedSize(68, 24);
    s->setChecked(checked);
    s->setAccessibleName(accessibleName);
    s->setToolTip(toolTip);
    return s;
}

// The frame's 36 pixels less 2 x 2 of margin and 2 x 1 of border leave 30, the fixed height of the
// buttons that addSegmentButton puts in.
QFrame *segmentedFrame(const QString &accessibleName, QWidget *parent)
{
    auto *frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("stageSeg"));
    frame->setAccessibleName(accessibleName);
    frame->setFixedHeight(36);
    frame->setStyleSheet(QStringLiteral("QFrame#stageSeg { background: #14161C; border: 1px solid #2A2C34;"
                                        " border-radius: 10px; }"));
    auto *h = new QHBoxLayout(frame);
    h->setContentsMargins(2, 2, 2, 2);
    h->setSpacing(0);
    return frame;
}

// `segmented` must come from segmentedFrame, as the button is added to the layout made there. The
// button is also a child of that frame, and auto-exclusivity works among siblings, so resolution
// and frame rate form two independent groups.
QPushButton *addSegmentButton(const QString &text, const QString &accessibleName, const QString &toolTip,
                              QFrame *segmented)
{
    auto *b = new QPushButton(text, segmented);
    b->setCheckable(true);
    b->setAutoExclusive(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFocusPolicy(Qt::StrongFocus);
    b->setAccessibleName(accessibleName);
    b->setToolTip(toolTip);
    b->setFixedHeight(30);
    b->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; color: #9A9EA8; border: 1px solid transparent; border-radius: 8px;"
        " padding: 0 12px; font-size: 12px; font-weight: 600; }"
        "QPushButton:hover { color: #F4F5F8; }"
        "QPushButton:checked { background: #2A2D38; border-color: #3A3F4D; color: #F4F5F8; }"
        "QPushButton:focus { border: 2px solid #7C6CF5; padding: 0 11px; }"));
    segmented->layout()->addWidget(b);
    return b;
}

// The placeholder is a real item with an empty id as its data. Until devices are loaded, the combo
// box therefore has a selection whose id reads as empty.
QComboBox *deviceCombo(const QString &accessibleName, const QString &toolTip, const QString &placeholder,
                       QWidget *parent)
{
    auto *combo = new QComboBox(parent);
    combo->setCursor(Qt::PointingHandCursor);
    combo->setFocusPolicy(Qt::StrongFocus);
    combo->setAccessibleName(accessibleName);
    combo->setToolTip(toolTip);
    combo->setStyleSheet(comboStyle());
    combo->setMinimumWidth(180);
    combo->setMaximumWidth(260);
    combo->addItem(placeholder, QByteArray());
    return combo;
}

// Writes one of the page's own settings now, so a listener of the signal
// that follows reads the new value from the file. The folder of the file
// when it could not be written (a full or read-only disk); empty otherwise.
QString storeSetting(const QString &key, const QVariant &value)
{
    QSettings settings;
    settings.setValue(key, value);
    // status() can only tell of a failed write once the write has been tried. Without sync() the
    // value could still be pending and the check below would pass.
    settings.sync();
    if (settings.status() == QSettings::NoError)
        return {};
    return QFileInfo(settings.fileName()).absolutePath();
}

QString notSavedText(const QString &folder)
{
    return QStringLiteral("Couldn't save this setting in %1 — it applies until you quit").arg(folder);
}

// Casts sideways from the window's widget side to its host interface, which works only when the
// window's class derives from both. The result is null for any other window, also when the page is
// itself top-level, so callers must check it. It is looked up at each use because the page may be
// placed in another window later.
StageSettingsHost *hostOf(QWidget *w)
{
    return dynamic_cast<StageSettingsHost *>(w->window());
}

} // namespace

StageSettingsPage::StageSettingsPage(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("stageSettingsRoot"));
    // Without this attribute a plain QWidget subclass does not paint the background its style
    // sheet names.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#stageSettingsRoot { background: #15161B; }"));

    auto *h = new QHBoxLayout(this);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    auto *nav = new QFrame(this);
    h->addWidget(nav);
    m_stack = new QStackedWidget(this);
    h->addWidget(m_stack, 1);
    buildNav(nav);

    buildCaptureSection();
    // The loader is handed the two combo boxes, so it can only be made after the Capture section
    // has created them. It is given its source here but not told to load; that waits for
    // fillDevicesOnFirstSight.
    m_deviceLoader = new CaptureDeviceLoader(m_cameraCombo, m_micCombo, this);
    m_deviceLoader->setSource(CaptureDeviceSource::system());
    buildAirPlaySection();
    buildStorageSection();
    buildAccountSection();
    buildUpdatesSection();

    auto *esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Escape leaves the page only while the keyboard focus is on the page or inside it, so the key
    // stays free for the rest of the window.
    esc->setContext(Qt::WidgetWithChildrenShortcut);
    connect(esc, &QShortcut::activated, this, &StageSettingsPage::backRequested);

    // The first section is selected before currentChanged is connected, so building the page is
    // not logged as a visit to Capture.
    m_navItems.at(0)->setChecked(true);
    m_stack->setCurrentIndex(0);
    // Which section the user looks at, in the log beside what was changed
    // there.
    connect(m_stack, &QStackedWidget::currentChanged, this, [this](int index) {
        // The index is -1 when the stack has no page left, and a list access with it would be out
        // of range.
        if (index >= 0 && index < m_navItems.size())
            qCInfo(lcSettingsPage).noquote() << "Settings section shown:" << m_navItems.at(index)->accessibleName();
    });

    // From here on the nav items and every section exist, which these calls need: each of them
    // writes a nav subtitle besides the labels of its own section. The empty profile puts the
    // account section into its signed-out state.
    updateConnectHint();
    updateStorageLabels(SettingsStore::instance().sessionsFolder());
    refreshTokenSummary();
    setUserProfile(QString());
    // Connected before the first job starts, so that its end cannot be missed.
    connect(&m_folderSizeWatcher, &QFutureWatcher<qint64>::finished, this, &StageSettingsPage::onFolderSizeFinished);
    startFolderSizeJob();
}

StageSettingsPage::~StageSettingsPage()
{
    // A walk still running stops at its next entry; its result is dropped.
    // It is waited for (one entry at most), so that the walk's result, and
    // the future that holds it, are only let go once the walk has handed
    // them over: also when it ended just now and its figure is still queued.
    if (m_folderSizeStop)
        m_folderSizeStop->store(true);
    if (m_folderSizeWatcher.future().isValid())
        handoff::waitFor(m_folderSizeWatcher.future());
    // The name field loses its focus while the widgets under this page are
    // destroyed, and its "editing finished" must not reach a page that is
    // already gone.
    if (m_receiverNameEdit)
        m_receiverNameEdit->disconnect(this);
}

void StageSettingsPage::buildNav(QWidget *navWidget)
{
    // The cast is unchecked: the caller has to pass a QFrame, as the constructor does.
    auto *nav = static_cast<QFrame *>(navWidget);
    nav->setObjectName(QStringLiteral("stageSettingsNav"));
    nav->setFixedWidth(316);
    nav->setAttribute(Qt::WA_StyledBackground);
    nav->setStyleSheet(QStringLiteral("#stageSettingsNav { background: #14161C; border-right: 1px solid #2A2C34; }"));
    auto *v = new QVBoxLayout(nav);
    v->setContentsMargins(16, 16, 16, 16);
    v->setSpacing(0);

    m_backButton = new QPushButton(QStringLiteral("← Back to Stage"), nav);
    m_backButton->setFlat(true);
    m_backButton->setCursor(Qt::PointingHandCursor);
    m_backButton->setFocusPolicy(Qt::StrongFocus);
    m_backButton->setAccessibleName(QStringLiteral("Back to Stage"));
    m_backButton->setToolTip(QStringLiteral("Return to the Stage · Esc"));
    m_backButton->setStyleSheet(linkButtonStyle());
    connect(m_backButton, &QPushButton::clicked, this, &StageSettingsPage::backRequested);
    v->addWidget(m_backButton, 0, Qt::AlignLeft);
    v->addSpacing(12);

    auto *heading = new QLabel(QStringLiteral("Settings"), nav);
    heading->setStyleSheet(QStringLiteral("color: #F4F5F8; font-size: 13px; font-weight: 700; background: transparent;"
                                          " border: none; padding: 0 4px;"));
    v->addWidget(heading);
    v->addSpacing(12);

    const QString titles[5] = {QStringLiteral("Capture"), QStringLiteral("AirPlay"), QStringLiteral("Storage"),
                               QStringLiteral("Account"), QStringLiteral("Updates")};
    const QString tips[5] = {
        QStringLiteral("Capture — camera, microphone, voice processing and recording quality"),
        QStringLiteral("AirPlay — receiver name, PIN pairing, how to connect an iPhone"),
        QStringLiteral("Storage — where sessions are saved, and how much space they use"),
        QStringLiteral("Account — your AI tokens, signing in and out"),
        QStringLiteral("Updates — version, check for updates, guided tour"),
    };
    // The index ties everything together: icon, title, tooltip, nav item and stack page i all
    // describe the same section. To add or move a section, the three arrays, this count and the
    // order of the build calls in the constructor have to change together, along with the fixed
    // indexes used when subtitles are written.
    for (int i = 0; i < 5; ++i) {
        auto *item = new NavItem(QByteArray(kNavIcons[i]), titles[i], tips[i], nav);
        // clicked fires for the user's own clicks only, so the setChecked call in showSection does
        // not lead back here.
        connect(item, &QPushButton::clicked, this, [this, i] { showSection(i); });
        m_navItems << item;
        v->addWidget(item);
        v->addSpacing(6);
    }
    v->addStretch(1);
    v->addWidget(captionLabel(QStringLiteral("Settings save instantly — no Apply, no OK."), nav));

    // Capture and Updates get fixed subtitles. Those at 1, 2 and 3 follow the page's state and are
    // written by updateConnectHint, updateStorageLabels and refreshTokenSummary. The cast holds
    // because only NavItem objects are put into m_navItems.
    static_cast<NavItem *>(m_navItems.at(0))->setSubtitle(QStringLiteral("Camera · microphone · quality"));
    static_cast<NavItem *>(m_navItems.at(4))
        ->setSubtitle(QStringLiteral("Version %1").arg(QCoreApplication::applicationVersion()));
}

// The way to change sections for nav clicks and callers alike. It keeps the checked item and the
// visible page in step; changing the stack alone would leave the wrong item highlighted. An index
// outside either list is ignored and the current section stays.
void StageSettingsPage::showSection(int index)
{
    if (index < 0 || index >= m_stack->count() || index >= m_navItems.size())
        return;
    m_navItems.at(index)->setChecked(true);
    m_stack->setCurrentIndex(index);
    // Covers a page that was first shown on another section: its show event found Capture hidden,
    // so the device lists are still due when the user gets there.
    fillDevicesOnFirstSight();
}

int StageSettingsPage::currentSection() const
{
    return m_stack->currentIndex();
}

int StageSettingsPage::sectionCount() const
{
    return m_stack->count();
}

// Gives the full text, not the shortened one on screen, and an empty string for an index out of
// range.
QString StageSettingsPage::navSubtitle(int index) const
{
    if (index < 0 || index >= m_navItems.size())
        return QString();
    return static_cast<NavItem *>(m_navItems.at(index))->subtitle();
}

// Builds the controls with their stored values first and connects them at the very end, so that
// neither the placeholders nor the loaded values are stored again or announced while the section
// is being put together.
void StageSettingsPage::buildCaptureSection()
{
    QVBoxLayout *v = addSectionPage(m_stack, QStringLiteral("Capture"), QStringLiteral("what your recordings are made of"));
    // addSectionPage has just appended this section, so it is the last widget in the stack.
    m_capturePage = m_stack->widget(m_stack->count() - 1);
    QSettings settings;

    addSectionLabel(v, QStringLiteral("Devices"));
    QVBoxLayout *devices = addCard(v, this);
    m_cameraCombo = deviceCombo(QStringLiteral("Camera"), QStringLiteral("Choose the camera that records your presenter bubble."),
                                QStringLiteral("Select to detect cameras…"), this);
    addRow(devices, QStringLiteral("Camera"), QStringLiteral("Drives the camera bubble and Presenter mode"), m_cameraCombo);
    addDivider(devices);
    m_micCombo = deviceCombo(QStringLiteral("Microphone"), QStringLiteral("Choose the microphone recorded with every session."),
                             QStringLiteral("Select to detect microphones…"), this);
    addRow(devices, QStringLiteral("Microphone"), QStringLiteral("Recorded with every session"), m_micCombo);
    addDivider(devices);
    // Made without a control because two things go on the trailing side: the panel with level bar
    // and status text, and the button that starts the test.
    SettingsRow test = addRow(devices, QStringLiteral("Microphone test"),
                              QStringLiteral("Speak normally — the bar should move as you talk"), nullptr);
    auto *panel = new QWidget(this);
    panel->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *pv = new QVBoxLayout(panel);
    pv->setContentsMargins(0, 0, 0, 0);
    pv->setSpacing(5);
    m_micLevelBar = new QProgressBar(panel);
    // Percent, matching what setMicLevel computes.
    m_micLevelBar->setRange(0, 100);
    m_micLevelBar->setValue(0);
    m_micLevelBar->setFixedSize(150, 4);
    m_micLevelBar->setTextVisible(false);
    m_micLevelBar->setAccessibleName(QStringLiteral("Microphone test level"));
    m_micLevelBar->setToolTip(QStringLiteral("Live microphone level while the test is running."));
    m_micLevelBar->setStyleSheet(levelBarStyle("#2ECC6A"));
    // The bar and the text below it are shown separately: the bar by setMicTestActive, the text by
    // setMicTestLabel. A message can therefore stay up after the bar has gone.
    m_micLevelBar->hide();
    pv->addWidget(m_micLevelBar, 0, Qt::AlignRight);
    m_micTestLabel = new QLabel(panel);
    m_micTestLabel->setTextFormat(Qt::PlainText);
    m_micTestLabel->setStyleSheet(hintLabelStyle());
    m_micTestLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_micTestLabel->hide();
    pv->addWidget(m_micTestLabel, 0, Qt::AlignRight);
    test.trailing->addWidget(panel, 0, Qt::AlignVCenter);
    m_testMicButton = pillButton(QStringLiteral("Test Microphone"), QStringLiteral("Test microphone"),
                                 QStringLiteral("Records a few seconds and plays them back so you can check your level — "
                                                "the test never saves anything."),
                                 this);
    test.trailing->addWidget(m_testMicButton, 0, Qt::AlignVCenter);

    v->addSpacing(24);
    addSectionLabel(v, QStringLiteral("Voice"));
    QVBoxLayout *voice = addCard(v, this);
    // A missing key reads as on, here and for echo cancellation, so both start enabled when
    // nothing has been stored yet.
    m_voiceClaritySwitch = makeSwitch(
        QStringLiteral("Voice clarity"),
        QStringLiteral("Reduces background noise and keyboard clatter in your mic track. Applies from the next recording."),
        settings.value(QStringLiteral("Audio/voiceClarity"), true).toBool(), this);
    addRow(voice, QStringLiteral("Voice clarity"),
           QStringLiteral("Reduces background noise and keyboard clatter in your mic track"), m_voiceClaritySwitch);
    addDivider(voice);
    m_echoCancellationSwitch = makeSwitch(
        QStringLiteral("Echo cancellation"),
        QStringLiteral("Stops speaker audio bleeding back into the microphone. Recommended when system audio is recorded."),
        settings.value(QStringLiteral("Audio/echoCancellation"), true).toBool(), this);
    addRow(voice, QStringLiteral("Echo cancellation"),
           QStringLiteral("Stops speaker audio bleeding back into the microphone"), m_echoCancellationSwitch);

    v->addSpacing(24);
    addSectionLabel(v, QStringLiteral("Recording quality"));
    QVBoxLayout *quality = addCard(v, this);
    QFrame *resolution = segmentedFrame(QStringLiteral("Recording resolution"), this);
    m_resolution1080Button = addSegmentButton(QStringLiteral("1080p"), QStringLiteral("Record at 1080p"),
                                              QStringLiteral("Record at 1080p · smaller files, ideal for sharing."),
                                              resolution);
    m_resolutionNativeButton = addSegmentButton(
        QStringLiteral("Native"), QStringLiteral("Record at native resolution"),
        QStringLiteral("Record at the display's native resolution — keeps every pixel."), resolution);
    // Only the exact stored word picks 1080p; anything else reads as native
    // and stays stored as it is until a segment is clicked.
    const bool is1080 = settings.value(QStringLiteral("Recording/resolution"), QStringLiteral("native")).toString()
        == QLatin1String("1080p");
    (is1080 ? m_resolution1080Button : m_resolutionNativeButton)->setChecked(true);
    addRow(quality, QStringLiteral("Resolution"), QStringLiteral("Native keeps every pixel of your display"), resolution);
    addDivider(quality);
    QFrame *frameRate = segmentedFrame(QStringLiteral("Recording frame rate"), this);
    m_frameRate30Button = addSegmentButton(QStringLiteral("30 fps"), QStringLiteral("Record at 30 frames per second"),
                                           QStringLiteral("Record at 30 frames per second · smaller files."), frameRate);
    m_frameRate60Button = addSegmentButton(QStringLiteral("60 fps"), QStringLiteral("Record at 60 frames per second"),
                                           QStringLiteral("Record at 60 frames per second · smoother motion."), frameRate);
    // Only a stored 60 selects 60 fps. A value of 24, or text that is not a number and reads as 0,
    // shows as 30 fps.
    const bool is60 = settings.value(QStringLiteral("Recording/frameRate"), 30).toInt() == 60;
    (is60 ? m_frameRate60Button : m_frameRate30Button)->setChecked(true);
    addRow(quality, QStringLiteral("Frame rate"), QStringLiteral("60 fps is smoother for fast motion; 30 fps keeps files smaller"),
           frameRate);

    v->addSpacing(24);
    addSectionLabel(v, QStringLiteral("System audio"));
    QVBoxLayout *system = addCard(v, this);
    m_systemAudioSwitch = makeSwitch(
        QStringLiteral("Capture system audio"),
        QStringLiteral("Records what your computer plays — music, calls and app sounds — alongside your microphone."), true,
        this);
    addRow(system, QStringLiteral("Capture system audio"),
           QStringLiteral("Records what your computer plays alongside your microphone"), m_systemAudioSwitch);

    v->addSpacing(16);
    v->addWidget(captionLabel(
        QStringLiteral("Changes apply from your next recording — sessions already in your library are untouched."), this));
    // One message line for all the settings of this section that are written directly. It is plain
    // text because it will name a folder path, and it takes no room until a write fails.
    m_deviceSaveErrorLabel = new QLabel(this);
    m_deviceSaveErrorLabel->setTextFormat(Qt::PlainText);
    m_deviceSaveErrorLabel->setWordWrap(true);
    m_deviceSaveErrorLabel->setStyleSheet(QStringLiteral("color: #FF8A80; font-size: 11px; background: transparent;"));
    m_deviceSaveErrorLabel->hide();
    v->addWidget(m_deviceSaveErrorLabel);
    v->addStretch(1);

    // An index of -1, when nothing is selected, has no data and is announced as an empty id, just
    // like the placeholder.
    connect(m_cameraCombo, &QComboBox::currentIndexChanged, this,
            [this](int index) { emit cameraDeviceChanged(m_cameraCombo->itemData(index).toByteArray()); });
    connect(m_micCombo, &QComboBox::currentIndexChanged, this,
            [this](int index) { emit micDeviceChanged(m_micCombo->itemData(index).toByteArray()); });
    connect(m_testMicButton, &QPushButton::clicked, this, &StageSettingsPage::testMicClicked);
    // The signal goes out whether or not the write succeeded: after a failure the choice still
    // applies for this run, and the message line says so.
    connect(m_voiceClaritySwitch, &QCheckBox::toggled, this, [this](bool on) {
        storeDeviceSetting(QStringLiteral("Audio/voiceClarity"), on);
        emit voiceClarityChanged(on);
    });
    connect(m_echoCancellationSwitch, &QCheckBox::toggled, this, [this](bool on) {
        storeDeviceSetting(QStringLiteral("Audio/echoCancellation"), on);
        emit echoCancellationChanged(on);
    });
    connect(m_systemAudioSwitch, &QCheckBox::toggled, this, &StageSettingsPage::systemAudioChanged);
    // clicked, not toggled: clicking the segment already checked stores and
    // announces it again.
    connect(m_resolution1080Button, &QPushButton::clicked, this, [this] {
        storeDeviceSetting(QStringLiteral("Recording/resolution"), QStringLiteral("1080p"));
        emit recordingResolutionChanged(QStringLiteral("1080p"));
    });
    connect(m_resolutionNativeButton, &QPushButton::clicked, this, [this] {
        storeDeviceSetting(QStringLiteral("Recording/resolution"), QStringLiteral("native"));
        emit recordingResolutionChanged(QStringLiteral("native"));
    });
    connect(m_frameRate30Button, &QPushButton::clicked, this, [this] {
        storeDeviceSetting(QStringLiteral("Recording/frameRate"), 30);
        emit recordingFrameRateChanged(30);
    });
    connect(m_frameRate60Button, &QPushButton::clicked, this, [this] {
        storeDeviceSetting(QStringLiteral("Recording/frameRate"), 60);
        emit recordingFrameRateChanged(60);
    });
}

void StageSettingsPage::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // isVisible() already holds when Qt delivers the show event, so a page that opens on Capture
    // starts loading here. Opened on another section, it waits for showSection.
    fillDevicesOnFirstSight();
}

void StageSettingsPage::fillDevicesOnFirstSight()
{
    // Only once the Capture section is really on screen: building the page
    // or showing the window must not wake the desktop's device monitor.
    if (!m_devicesPopulated && isVisible() && m_stack->currentIndex() == 0)
        populateDevices();
}

void StageSettingsPage::populateDevices()
{
    // Set before the load begins, so a second show event or section change while devices are still
    // being looked up does not start another one. It is not cleared afterwards, so the page
    // triggers the load itself at most once.
    m_devicesPopulated = true;
    m_deviceLoader->load();
}

// Replaces the system source that the constructor installed. Nothing is loaded from this method
// itself, so the new source has to be in place before the Capture section is first seen for the
// page's own load to use it.
void StageSettingsPage::setDeviceSource(const CaptureDeviceSource &source)
{
    m_deviceLoader->setSource(source);
}

bool StageSettingsPage::devicesLoading() const
{
    return m_deviceLoader->isLoading();
}

// Empty both when nothing is selected and while the placeholder is, since that item carries an
// empty id. Callers cannot tell the two cases apart.
QByteArray StageSettingsPage::currentCameraId() const
{
    return m_cameraCombo->currentIndex() < 0 ? QByteArray() : m_cameraCombo->currentData().toByteArray();
}

QByteArray StageSettingsPage::currentMicId() const
{
    return m_micCombo->currentIndex() < 0 ? QByteArray() : m_micCombo->currentData().toByteArray();
}

// Takes a level from 0 to 1 and shows it as whole percent, rounded down: 0.256 gives 25, 1.7 gives
// 100. The clamp has to come before the cast, because converting a not-a-number or far too large
// float to int is undefined.
void StageSettingsPage::setMicLevel(float level)
{
    float clamped = level;
    if (!(clamped > 0.0f))
        clamped = 0.0f; // zero, negative and not-a-number
    else if (clamped > 1.0f)
        clamped = 1.0f;
    m_micLevelBar->setValue(static_cast<int>(clamped * 100.0f));
}

void StageSettingsPage::setMicTestActive(bool active)
{
    if (active) {
        m_micLevelBar->show();
    } else {
        m_micLevelBar->hide();
        // Reset while hidden, so the next test does not open with the last level of the previous
        // one.
        m_micLevelBar->setValue(0);
    }
}

void StageSettingsPage::setMicTestButton(const QString &text)
{
    // An empty text leaves the button as it is, so it never loses its caption.
    if (text.isEmpty())
        return;
    m_testMicButton->setText(text);
    m_testMicButton->setAccessibleName(text);
}

// An empty text hides the line. Otherwise `color` is only a hint: it picks one of three palette
// colours and is not used as given.
void StageSettingsPage::setMicTestLabel(const QString &text, const QString &color)
{
    if (text.isEmpty()) {
        m_micTestLabel->hide();
        return;
    }
    // The controller's colours are mapped onto the page's palette: greens
    // read as success, ambers as a warning, everything else stays grey.
    QString shown = QStringLiteral("#9A9EA8");
    const QColor hint(color);
    // Saturation runs from 0 to 255, so pale and grey tones stop here, as does text that names no
    // colour. Of the rest, pure green with hue 120 becomes the success green and yellow with hue
    // 60 the amber. Red with hue 0, blue with 240 and the gap from 70 to 79 stay grey.
    if (hint.isValid() && hint.hsvSaturation() > 60) {
        const int hue = hint.hsvHue();
        if (hue >= 80 && hue <= 170)
            shown = QStringLiteral("#2ECC6A");
        else if (hue >= 20 && hue <= 69)
            shown = QStringLiteral("#F5A623");
    }
    m_micTestLabel->setText(text);
    m_micTestLabel->setStyleSheet(
        QStringLiteral("color: %1; font-size: 11px; background: transparent; border: none;").arg(shown));
    m_micTestLabel->show();
}

// The name and the PIN switch are filled from the store before their signals are connected further
// down, so opening the page neither starts the name timer nor announces a PIN change.
void StageSettingsPage::buildAirPlaySection()
{
    QVBoxLayout *v = addSectionPage(m_stack, QStringLiteral("AirPlay"), QStringLiteral("how iPhones find this computer"));
    addSectionLabel(v, QStringLiteral("Receiver"));
    QVBoxLayout *card = addCard(v, this);
    m_receiverNameEdit = new QLineEdit(this);
    m_receiverNameEdit->setPlaceholderText(QStringLiteral("e.g. Living Room TV"));
    m_receiverNameEdit->setText(SettingsStore::instance().receiverName());
    m_receiverNameEdit->setStyleSheet(lineEditStyle());
    m_receiverNameEdit->setFixedSize(260, 36);
    m_receiverNameEdit->setAccessibleName(QStringLiteral("Receiver name"));
    m_receiverNameEdit->setToolTip(QStringLiteral("The name iPhones see when they discover Velmarinth over AirPlay."));
    addRow(card, QStringLiteral("Receiver name"),
           QStringLiteral("How this computer appears in Screen Mirroring on the iPhone"), m_receiverNameEdit);
    addDivider(card);
    m_pinSwitch = makeSwitch(QStringLiteral("Require PIN for pairing"),
                             QStringLiteral("Shows a 4-digit PIN on screen that the iPhone must enter before mirroring starts."),
                             SettingsStore::instance().requirePin(), this);
    addRow(card, QStringLiteral("Require PIN for pairing"),
           QStringLiteral("Shows a 4-digit PIN the iPhone must enter before mirroring starts"), m_pinSwitch);

    v->addSpacing(24);
    addSectionLabel(v, QStringLiteral("Connect"));
    QVBoxLayout *card2 = addCard(v, this);
    // Made without subtitle or control; the hint label is added in the subtitle's place because
    // its text changes with the name and the PIN switch.
    SettingsRow how = addRow(card2, QStringLiteral("How to connect"), QString(), nullptr);
    m_connectHintLabel = new QLabel(this);
    m_connectHintLabel->setTextFormat(Qt::PlainText);
    m_connectHintLabel->setWordWrap(true);
    m_connectHintLabel->setStyleSheet(rowSubtitleStyle());
    m_connectHintLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    how.titleColumn->addWidget(m_connectHintLabel);

    v->addSpacing(24);
    addSectionLabel(v, QStringLiteral("While mirroring"));
    QVBoxLayout *card3 = addCard(v, this);
    m_focusModeSwitch = makeSwitch(
        QStringLiteral("Focus Mode"),
        keyChordText(QStringLiteral("Hides the chrome so only the mirrored video and floating toolbar remain. Shortcut: ⌘⇧F.")),
        QSettings().value(QStringLiteral("FocusMode/enabled"), false).toBool(), this);
    addRow(card3, QStringLiteral("Focus Mode"),
           keyChordText(QStringLiteral("Hides the chrome — only the video and floating toolbar remain · ⌘⇧F")),
           m_focusModeSwitch);
    v->addSpacing(16);
    v->addWidget(captionLabel(
        QStringLiteral("Renaming takes effect for the next connection — a phone that's already mirroring stays connected."),
        this));
    v->addStretch(1);

    // The timer waits for a pause in typing: each change to the text starts the full second again,
    // so a name typed without long stops is sent once and not letter by letter. Enter or leaving
    // the field commits at once through editingFinished.
    m_receiverNameTimer = new QTimer(this);
    m_receiverNameTimer->setSingleShot(true);
    m_receiverNameTimer->setInterval(1000);
    // Only changes made on this page get here. The window reports its own changes through
    // setFocusModeChecked, which blocks this signal, so the two do not call each other in a
    // circle.
    connect(m_focusModeSwitch, &QCheckBox::toggled, this, [this](bool checked) {
        if (StageSettingsHost *host = hostOf(this))
            host->setFocusModeFromSettings(checked);
    });
    connect(m_receiverNameEdit, &QLineEdit::editingFinished, this, &StageSettingsPage::commitReceiverName);
    connect(m_receiverNameTimer, &QTimer::timeout, this, &StageSettingsPage::commitReceiverName);
    // The hint follows each keystroke, ahead of the commit. Texts set by code must block this
    // signal, as setReceiverName does, or they would be committed as if they had been typed.
    connect(m_receiverNameEdit, &QLineEdit::textChanged, this, [this] {
        m_receiverNameTimer->start();
        updateConnectHint();
    });
    // The hint reads the switch and not the store, so it is right however the receiver of the
    // signal deals with the new value.
    connect(m_pinSwitch, &QCheckBox::toggled, this, [this](bool enabled) {
        emit pinToggleChanged(enabled);
        updateConnectHint();
    });
}

void StageSettingsPage::commitReceiverName()
{
    // Stopped before anything else: if the field loses focus 300 ms after the last key, the timer
    // would otherwise announce the same name again. It also has to be idle when a listener answers
    // with setReceiverName, which ignores calls while the timer runs.
    m_receiverNameTimer->stop();
    const QString name = m_receiverNameEdit->text().trimmed();
    // A name of nothing but spaces is not announced. The field stays as the user left it, and the
    // hint shows the stored name meanwhile. There is no comparison with the last name sent, so
    // pressing Enter after the timer has fired announces it again.
    if (!name.isEmpty())
        emit receiverNameChanged(name);
}

// Writes the connect instruction and the AirPlay nav subtitle from the same two inputs, the
// field's text and the PIN switch. It has to run after each change to either; the setters that
// block signals call it themselves.
void StageSettingsPage::updateConnectHint()
{
    QString name = m_receiverNameEdit->text().trimmed();
    if (name.isEmpty())
        name = SettingsStore::instance().receiverName();
    const bool pinOn = m_pinSwitch->isChecked();
    // Both arguments in one pass, so a name holding "%1" stays literal.
    m_connectHintLabel->setText(
        QStringLiteral("Open Control Centre → Screen Mirroring → choose “%1”%2")
            .arg(name, pinOn ? QStringLiteral(" — then enter the PIN shown on this screen") : QString()));
    static_cast<NavItem *>(m_navItems.at(1))
        ->setSubtitle(QStringLiteral("Visible as “%1” · PIN %2").arg(name, pinOn ? QStringLiteral("on") : QStringLiteral("off")));
}

void StageSettingsPage::setFocusModeChecked(bool checked)
{
    // Blocks toggled, so a state that came from the window is not sent back to it as a request
    // from the user.
    const QSignalBlocker block(m_focusModeSwitch);
    m_focusModeSwitch->setChecked(checked);
    m_focusModeSwitch->update();
}

void StageSettingsPage::setPinChecked(bool checked)
{
    {
        // With toggled blocked, the connected handler does not run: nothing is announced, and the
        // hint has to be brought up to date by hand below.
        const QSignalBlocker block(m_pinSwitch);
        m_pinSwitch->setChecked(checked);
    }
    m_pinSwitch->update();
    updateConnectHint();
}

void StageSettingsPage::setReceiverName(const QString &name)
{
    // The field's own text, once committed, comes back here as the name;
    // a name still being typed here is committed after its pause instead.
    if (m_receiverNameEdit->text().trimmed() == name || m_receiverNameTimer->isActive())
        return;
    {
        // An unblocked textChanged would start the commit timer, and a second later the name just
        // received would be announced as the user's own.
        const QSignalBlocker block(m_receiverNameEdit);
        m_receiverNameEdit->setText(name);
    }
    updateConnectHint();
}

void StageSettingsPage::setFocusModeAvailable(bool available)
{
    const char *const key = "vm_focusModeTip";
    // The original tooltip is put aside at the first call only. Saving it each time would, after a
    // call with false, store the "Connect your iPhone" text as the original and lose the real one.
    if (!m_focusModeSwitch->property(key).isValid())
        m_focusModeSwitch->setProperty(key, m_focusModeSwitch->toolTip());
    m_focusModeSwitch->setEnabled(available);
    m_focusModeSwitch->setToolTip(available ? m_focusModeSwitch->property(key).toString()
                                            : QStringLiteral("Connect your iPhone to use Focus Mode."));
}

void StageSettingsPage::buildStorageSection()
{
    QVBoxLayout *v = addSectionPage(m_stack, QStringLiteral("Storage"), QStringLiteral("where your sessions live"));
    addSectionLabel(v, QStringLiteral("Storage"));
    QVBoxLayout *card = addCard(v, this);
    m_chooseFolderButton = pillButton(QStringLiteral("Choose…"), QStringLiteral("Choose sessions folder"),
                                      QStringLiteral("Pick the folder where new recordings and sessions are saved."),
                                      this);
    // The path, the usage and the error message are stacked below the title by hand, in place of a
    // subtitle.
    SettingsRow row = addRow(card, QStringLiteral("Sessions folder"), QString(), m_chooseFolderButton);
    m_pathLabel = new QLabel(this);
    m_pathLabel->setTextFormat(Qt::PlainText);
    m_pathLabel->setStyleSheet(rowSubtitleStyle());
    m_pathLabel->setWordWrap(true);
    // A path is something to paste elsewhere (a file manager, a terminal).
    m_pathLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_usageLabel = new QLabel(this);
    m_usageLabel->setTextFormat(Qt::PlainText);
    m_usageLabel->setStyleSheet(hintLabelStyle());
    // Hidden until a walk has finished; updateStorageLabels shows it once there is a figure.
    m_usageLabel->hide();
    m_saveErrorLabel = new QLabel(QStringLiteral("Couldn't save this setting — it applies until you quit"), this);
    m_saveErrorLabel->setStyleSheet(QStringLiteral("color: #FF8A80; font-size: 11px; background: transparent;"));
    // Its hidden state also serves as memory: chooseSessionsFolder reads it to tell whether the
    // last save failed. It asks isHidden() and not isVisible(), which would also be false merely
    // because the page is not on screen.
    m_saveErrorLabel->hide();
    row.titleColumn->addWidget(m_pathLabel);
    row.titleColumn->addWidget(m_usageLabel);
    row.titleColumn->addWidget(m_saveErrorLabel);
    v->addSpacing(16);
    v->addWidget(captionLabel(QStringLiteral("Moving the folder only changes where new sessions are saved \u2014 "
                                             "existing recordings stay where they are."),
                              this));
    v->addStretch(1);
    connect(m_chooseFolderButton, &QPushButton::clicked, this, &StageSettingsPage::chooseSessionsFolder);
}

// Writes one setting and lets the message line reflect that write alone, so a later success clears
// the message of an earlier failure. It changes nothing else, and callers send their signal
// afterwards in both cases.
void StageSettingsPage::storeDeviceSetting(const QString &key, const QVariant &value)
{
    const QString folder = storeSetting(key, value);
    if (!m_deviceSaveErrorLabel)
        return;
    m_deviceSaveErrorLabel->setText(folder.isEmpty() ? QString() : notSavedText(folder));
    m_deviceSaveErrorLabel->setVisible(!folder.isEmpty());
}

void StageSettingsPage::chooseSessionsFolder()
{
    const QString current = SettingsStore::instance().sessionsFolder();
    // A chooser set in m_folderChooser takes the place of the system dialog. Either way an empty
    // answer means the user cancelled, and nothing changes.
    const QString chosen = m_folderChooser
        ? m_folderChooser(this, current)
        : QFileDialog::getExistingDirectory(this, QStringLiteral("Choose sessions folder"), current,
                                            QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // The same folder again after a failed write is a second try at it.
    if (chosen.isEmpty() || (chosen == current && m_saveErrorLabel->isHidden()))
        return;
    // Stored before anyone hears of it, so a listener reading the store sees
    // the new folder. A failed write keeps the folder for this run and says
    // so, naming where the settings could not be written.
    const bool saved = SettingsStore::instance().save({{QStringLiteral("sessions_folder"), chosen}});
    m_saveErrorLabel->setText(notSavedText(QFileInfo(AppPaths::settingsPath()).absolutePath()));
    m_saveErrorLabel->setVisible(!saved);
    // The figure belongs to the folder before. Cleared ahead of the labels' update, it does not
    // appear beside the new path while that folder is still being measured.
    m_usageText.clear();
    updateStorageLabels(chosen);
    startFolderSizeJob();
    emit sessionsFolderChanged(chosen);
}

void StageSettingsPage::updateStorageLabels(const QString &folder)
{
    QString display = folder;
    // With a home of /home/me, the folder /home/me/Rec shows as ~/Rec. The slash in the comparison
    // keeps /home/menu from being taken for something inside it, and the home folder itself needs
    // its own case because it has no slash at its end.
    const QString home = QDir::homePath();
    if (folder == home)
        display = QStringLiteral("~");
    else if (folder.startsWith(home + QLatin1Char('/')))
        display = QStringLiteral("~") + folder.mid(home.size());
    m_pathLabel->setText(display);
    // Tooltips guess whether they hold rich text. Converting the path first shows markup
    // characters in a folder name as they are, and lets a long path wrap.
    m_pathLabel->setToolTip(Qt::convertFromPlainText(folder, Qt::WhiteSpaceNormal));
    m_usageLabel->setVisible(!m_usageText.isEmpty());
    m_usageLabel->setText(m_usageText);
    // Both values go in together, so a path that contains "%2" is not filled with the usage text.
    static_cast<NavItem *>(m_navItems.at(2))
        ->setSubtitle(m_usageText.isEmpty() ? display : QStringLiteral("%1 · %2").arg(display, m_usageText));
    // The path is the user's own text: quoted (and escaped) by the log.
    qCInfo(lcSettingsPage).nospace() << "Storage shows " << display
                                     << qUtf8Printable(m_usageText.isEmpty() ? QString()
                                                                             : QStringLiteral(" (%1)").arg(m_usageText));
}

// Starts measuring the stored folder unless a walk is already under way, so at most one runs at a
// time. If that walk is for the same folder, its result will do; if not, it is told to stop and
// onFolderSizeFinished starts the next one.
void StageSettingsPage::startFolderSizeJob()
{
    const QString path = SettingsStore::instance().sessionsFolder();
    if (m_folderSizeWatcher.isRunning()) {
        // The running walk measures a folder that is no longer wanted: stop
        // it; its finish starts the stored folder's walk.
        if (path != m_folderSizePath && m_folderSizeStop)
            m_folderSizeStop->store(true);
        return;
    }
    // Remembers which folder this walk measures. The stored folder can change before it ends, and
    // onFolderSizeFinished compares the two to decide whether the figure still applies.
    m_folderSizePath = path;
    // Each walk gets a flag of its own, because the one before may already have been set to true
    // and would end the new walk at once. The job holds a share of it, so the flag outlives the
    // page's switch to the next one.
    m_folderSizeStop = std::make_shared<std::atomic<bool>>(false);
    auto stop = m_folderSizeStop;
    // The job captures the path and the flag by value and nothing of the page, so the worker
    // touches neither widgets nor members. The result comes back through the watcher's finished
    // signal.
    m_folderSizeWatcher.setFuture(handoff::runJob([path, stop] { return folderSizeBytes(path, stop.get()); }));
}

void StageSettingsPage::onFolderSizeFinished()
{
    const QString stored = SettingsStore::instance().sessionsFolder();
    // The folder was changed while the walk ran: its figure is dropped unseen and the folder
    // stored now is measured.
    if (m_folderSizePath != stored) {
        startFolderSizeJob();
        return;
    }
    const qint64 bytes = m_folderSizeWatcher.future().result();
    // SI units count in thousands and one decimal is kept, so 1500000 bytes read as 1.5 MB, with
    // the decimal sign of the user's locale.
    m_usageText = QStringLiteral("%1 used").arg(QLocale().formattedDataSize(bytes, 1, QLocale::DataSizeSIFormat));
    updateStorageLabels(stored);
    emit folderSizeShown(bytes);
}

// Builds the section in its neutral form; the email, caption and token texts stay empty until
// setUserProfile and refreshTokenSummary fill them at the end of the constructor.
void StageSettingsPage::buildAccountSection()
{
    QVBoxLayout *v = addSectionPage(m_stack, QStringLiteral("Account"), QStringLiteral("AI tokens, privacy and sign-in"));
    addSectionLabel(v, QStringLiteral("Your account"));
    QVBoxLayout *card = addCard(v, this);
    auto *profile = new QWidget(this);
    profile->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *ph = new QHBoxLayout(profile);
    ph->setContentsMargins(14, 12, 14, 12);
    ph->setSpacing(16);
    m_avatarLabel = new QLabel(profile);
    m_avatarLabel->setTextFormat(Qt::PlainText);
    m_avatarLabel->setFixedSize(28, 28);
    m_avatarLabel->setAlignment(Qt::AlignCenter);
    m_avatarLabel->setStyleSheet(QStringLiteral("color: #F4F5F8; background: #2A2D38; border: none; border-radius: 14px;"
                                                " font-size: 12px; font-weight: 600;"));
    ph->addWidget(m_avatarLabel, 0, Qt::AlignVCenter);
    auto *pv = new QVBoxLayout;
    pv->setContentsMargins(0, 0, 0, 0);
    pv->setSpacing(1);
    m_emailLabel = new QLabel(profile);
    m_emailLabel->setTextFormat(Qt::PlainText);
    m_emailLabel->setStyleSheet(rowTitleStyle());
    m_accountCaptionLabel = new QLabel(profile);
    m_accountCaptionLabel->setTextFormat(Qt::PlainText);
    m_accountCaptionLabel->setWordWrap(true);
    m_accountCaptionLabel->setStyleSheet(rowSubtitleStyle());
    pv->addWidget(m_emailLabel);
    pv->addWidget(m_accountCaptionLabel);
    ph->addLayout(pv, 1);
    card->addWidget(profile);
    addDivider(card);
    m_signInButton = pillButton(QStringLiteral("Sign in"), QStringLiteral("Sign in"),
                                QStringLiteral("Sign in to use Recaps, Questions and Screen analysis."), this);
    SettingsRow signIn = addRow(card, QStringLiteral("Not signed in"),
                                QStringLiteral("Sign in to use the AI features"), m_signInButton);
    // The row and both its labels are kept because setUserProfile rewrites the texts as the
    // account changes. The row itself stays visible when signed in; only its button goes.
    m_signInRow = signIn.row;
    m_signInTitle = signIn.title;
    m_signInSubtitle = signIn.subtitle;

    v->addSpacing(24);
    addSectionLabel(v, QStringLiteral("AI tokens"));
    QVBoxLayout *tokensCard = addCard(v, this);
    auto *tokens = new QWidget(this);
    tokens->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *tv = new QVBoxLayout(tokens);
    tv->setContentsMargins(14, 12, 14, 12);
    tv->setSpacing(7);
    auto *head = new QHBoxLayout;
    head->setContentsMargins(0, 0, 0, 3);
    head->setSpacing(6);
    auto *star = new QLabel(tokens);
    star->setFixedSize(14, 14);
    star->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    star->setPixmap(renderSvgIcon(QByteArrayLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\">"
                                                    "<path d=\"M12 3l2.2 6.8L21 12l-6.8 2.2L12 21l-2.2-6.8L3 12l6.8-2.2z\""
                                                    " fill=\"#7C6CF5\"/></svg>"),
                                  14, devicePixelRatioF(), QColor()));
    head->addWidget(star, 0, Qt::AlignVCenter);
    m_tokensLabel = new QLabel(tokens);
    m_tokensLabel->setTextFormat(Qt::PlainText);
    m_tokensLabel->setStyleSheet(rowTitleStyle());
    head->addWidget(m_tokensLabel);
    head->addStretch(1);
    auto *allowance = new QLabel(QStringLiteral("monthly allowance"), tokens);
    allowance->setStyleSheet(hintLabelStyle());
    head->addWidget(allowance);
    tv->addLayout(head);
    m_tokenBar = new QProgressBar(tokens);
    // Percent of the monthly allowance, computed in refreshTokenSummary. Bonus tokens are not part
    // of the bar.
    m_tokenBar->setRange(0, 100);
    m_tokenBar->setValue(0);
    m_tokenBar->setFixedHeight(4);
    m_tokenBar->setTextVisible(false);
    m_tokenBar->setAccessibleName(QStringLiteral("Monthly AI token allowance remaining"));
    m_tokenBar->setToolTip(QStringLiteral("How much of this month's AI token allowance is left."));
    m_tokenBar->setStyleSheet(levelBarStyle("#7C6CF5"));
    tv->addWidget(m_tokenBar);
    m_tokenDetailLabel = new QLabel(tokens);
    m_tokenDetailLabel->setTextFormat(Qt::PlainText);
    m_tokenDetailLabel->setStyleSheet(hintLabelStyle());
    m_tokenDetailLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    tv->addWidget(m_tokenDetailLabel);
    tokensCard->addWidget(tokens);
    v->addSpacing(8);
    v->addWidget(captionLabel(QStringLiteral("Tokens power: Recaps · Questions · Screen analysis — snapshots are included."),
                              this));

    v->addSpacing(24);
    addSectionLabel(v, QStringLiteral("Privacy"));
    QVBoxLayout *privacy = addCard(v, this);
    m_analyticsSwitch = makeSwitch(
        QStringLiteral("Share usage data"),
        QStringLiteral("Helps improve Velmarinth. We collect how you use the app — never your recordings or what's on "
                       "your screen. If you're signed in, it's linked to your account. You can change this anytime."),
        SettingsStore::instance().analyticsEnabled(), this);
    SettingsRow share = addRow(privacy, QStringLiteral("Share usage data"),
                               QStringLiteral("How you use the app — never your recordings. Linked to your account if "
                                              "you're signed in"),
                               m_analyticsSwitch);
    m_whatWeCollectButton = new QPushButton(QStringLiteral("What we collect"), this);
    m_whatWeCollectButton->setFlat(true);
    m_whatWeCollectButton->setCursor(Qt::PointingHandCursor);
    m_whatWeCollectButton->setFocusPolicy(Qt::StrongFocus);
    m_whatWeCollectButton->setStyleSheet(linkButtonStyle());
    m_whatWeCollectButton->setAccessibleName(QStringLiteral("What we collect"));
    m_whatWeCollectButton->setToolTip(QStringLiteral("Opens the analytics privacy article in your browser."));
    share.titleColumn->addWidget(m_whatWeCollectButton, 0, Qt::AlignLeft);

    v->addSpacing(24);
    addSectionLabel(v, QStringLiteral("This computer"));
    QVBoxLayout *device = addCard(v, this);
    m_signOutButton = pillButton(QStringLiteral("Sign out…"), QStringLiteral("Sign out"),
                                 QStringLiteral("Signs out of your account on this computer."), this);
    // The whole row is kept and not just the button, so that signed out no title is left standing
    // without its control.
    m_signOutRow = addRow(device, QStringLiteral("Sign out"),
                          QStringLiteral("Your sessions stay on this computer"), m_signOutButton)
                       .row;
    m_signOutRow->hide();
    v->addStretch(1);

    // The page only passes these requests on and does not change its own account state. The labels
    // and rows follow when setUserProfile is called with the outcome.
    connect(m_signInButton, &QPushButton::clicked, this, &StageSettingsPage::signInClicked);
    connect(m_signOutButton, &QPushButton::clicked, this, &StageSettingsPage::signOutClicked);
    connect(m_analyticsSwitch, &QCheckBox::toggled, this, &StageSettingsPage::analyticsToggleChanged);
    // The site address is read at the click and not while building, so the page opened follows the
    // address in the store at that moment.
    connect(m_whatWeCollectButton, &QPushButton::clicked, this, [] {
        QDesktopServices::openUrl(QUrl(SettingsStore::instance().webSiteUrl() + QStringLiteral("/help/analytics-privacy")));
    });
}

// An empty email means signed out. Every text and row that depends on it is set on each call, in
// both directions, so the method can be called repeatedly and in any order of states.
void StageSettingsPage::setUserProfile(const QString &email)
{
    m_email = email;
    const bool signedIn = !email.isEmpty();
    m_avatarLabel->setText(initialsFor(email));
    m_emailLabel->setText(signedIn ? email : QStringLiteral("Not signed in"));
    // Escaped for the same reason as the folder path: a tooltip could otherwise read the address
    // as rich text.
    m_emailLabel->setToolTip(signedIn ? Qt::convertFromPlainText(email, Qt::WhiteSpaceNormal) : QString());
    m_accountCaptionLabel->setText(signedIn ? QStringLiteral("Signed in on this computer")
                                            : QStringLiteral("Your recordings stay on this computer whether or not you "
                                                             "sign in"));
    // Signed in, the row above the button says what signing in gave.
    m_signInTitle->setText(signedIn ? QStringLiteral("AI features") : QStringLiteral("Not signed in"));
    m_signInSubtitle->setText(signedIn ? QStringLiteral("Recaps, Questions and Screen analysis are ready")
                                   : QStringLiteral("Sign in to use the AI features"));
    m_signInButton->setVisible(!signedIn);
    m_signOutRow->setVisible(signedIn);
    // The token figures have not changed, but the Account nav subtitle holds the email beside them
    // and is written there.
    refreshTokenSummary();
}

// Takes balances as they come and brings them into range first: negative amounts count as 0. The
// limit is at least 1 because refreshTokenSummary divides by it.
void StageSettingsPage::setTokenBalance(int monthlyRemaining, int bonusTokens, int monthlyLimit)
{
    m_monthlyRemaining = std::max(0, monthlyRemaining);
    m_bonusTokens = std::max(0, bonusTokens);
    m_monthlyLimit = std::max(1, monthlyLimit);
    refreshTokenSummary();
}

void StageSettingsPage::refreshTokenSummary()
{
    // Summed in 64 bits and clamped, so two large balances never show a
    // negative total.
    const qint64 total = tokenTotal(m_monthlyRemaining, m_bonusTokens);
    m_tokensLabel->setText(QStringLiteral("%1 AI tokens").arg(total));
    // 30 left of 120 fills the bar to 25, and 250 left of 200 is held at 100. The product is taken
    // in 64 bits, since an int would overflow above 21474836 remaining tokens. The constructor
    // gets here before any setTokenBalance, so the limit's initial value must not be zero either.
    m_tokenBar->setValue(int(std::clamp<qint64>(qint64(m_monthlyRemaining) * 100 / m_monthlyLimit, 0, 100)));
    m_tokenDetailLabel->setText(QStringLiteral("%1 monthly + %2 bonus · bonus tokens never expire")
                                    .arg(m_monthlyRemaining)
                                    .arg(m_bonusTokens));
    // The email and the total go in as one set of arguments, so an address containing "%2" is
    // shown as it is.
    static_cast<NavItem *>(m_navItems.at(3))
        ->setSubtitle(QStringLiteral("%1 · %2 AI tokens")
                          .arg(m_email.isEmpty() ? QStringLiteral("Not signed in") : m_email, QString::number(total)));
}

// Nothing in this section changes after it is built, so no row is kept, and the two help buttons
// live on only as children of the page.
void StageSettingsPage::buildUpdatesSection()
{
    QVBoxLayout *v = addSectionPage(m_stack, QStringLiteral("Updates"), QStringLiteral("version and help"));
    addSectionLabel(v, QStringLiteral("Updates"));
    QVBoxLayout *card = addCard(v, this);
    m_checkNowButton = pillButton(QStringLiteral("Check now"), QStringLiteral("Check for updates"),
                                  QStringLiteral("Checks for a newer version of Velmarinth right away."), this);
    addRow(card, QStringLiteral("Version %1").arg(QCoreApplication::applicationVersion()),
           QStringLiteral("Velmarinth also checks for updates automatically"), m_checkNowButton);
    // The host is looked up at the click, because the page may not yet be inside its window when
    // this section is built.
    connect(m_checkNowButton, &QPushButton::clicked, this, [this] {
        if (StageSettingsHost *host = hostOf(this))
            host->requestUpdateCheck();
    });
    v->addSpacing(24);
    addSectionLabel(v, QStringLiteral("Help"));
    QVBoxLayout *help = addCard(v, this);
    QPushButton *tour = pillButton(QStringLiteral("Take the tour"), QStringLiteral("Take the tour"),
                                   QStringLiteral("Replays the quick walkthrough of recording, Smart Capture, editing, and export."),
                                   this);
    addRow(help, QStringLiteral("Guided tour"),
           QStringLiteral("A quick walkthrough of recording, Smart Capture, editing, and export."), tour);
    QPushButton *report = pillButton(QStringLiteral("Report"), QStringLiteral("Report AI content"),
                                     QStringLiteral("Report AI-generated content that is offensive, harmful or wrong."), this);
    addRow(help, QStringLiteral("Report AI content"),
           QStringLiteral("Tell us about AI output that is offensive, harmful or wrong."), report);
    v->addStretch(1);
    connect(tour, &QPushButton::clicked, this, &StageSettingsPage::tourRequested);
    connect(report, &QPushButton::clicked, this, &StageSettingsPage::aiReportRequested);
}

} // namespace velmarinth::stage
