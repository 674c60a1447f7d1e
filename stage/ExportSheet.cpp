/*
 * Draws a dimmed layer over the window with a centred card: a column of tabs on the left and a
 * stack of pages on the right. It exports nothing itself. Buttons emit signals, and facts about
 * the session arrive through setState(), which stores a cleaned copy and calls refresh() to update
 * labels, enabled states and estimates. The choices themselves live in the button groups, whose
 * ids double as indexes into the tables below, so button order and table order must agree. Call
 * setState() before open(), because open() picks its page from the tabs that refresh() left
 * enabled.
 */
#include "stage/ExportSheet.h"

#include "gui/stagekit/MessageBoxStyle.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velmarinth::stage {

namespace {

// The outline of an output shape, drawn at its proportions.
class ShapeGlyph : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The 0.75 inset is half of the 1.5 px pen. A stroke is centred on its path, so without the
    // inset its outer half would be clipped at the widget's edge.
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPen pen(QColor(QStringLiteral("#9A9EA8")), 1.5, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 3, 3, Qt::AbsoluteSize);
    }
};

// The fields a and b are the width and height parts of the ratio. Both are 0 for the row that
// keeps the source size, so outputSize() has to return before it divides by the smaller one.
struct Shape {
    const char *name;
    int a;
    int b;
    QSize glyph;
    const char *subtitle;
};
// A row's position is its button id in m_shapes, and id 0 is treated as "keep the source"
// throughout. A new row also needs the loop bound of 4 in buildVideoPage() and the clamp to 3 in
// outputSize() and updateVideoEstimate() raised.
const Shape kShapes[] = {
    {"Original", 0, 0, QSize(36, 22), ""},
    {"Widescreen", 16, 9, QSize(36, 20), "16:9"},
    {"Vertical", 9, 16, QSize(14, 26), "9:16 · Shorts"},
    {"Square", 1, 1, QSize(24, 24), "1:1"},
};
// Pixels on the short side of the output, in the same order as the 720p, 1080p and 4K segments.
// Vertical at 1080 is therefore 1080 wide, not 1080 high.
constexpr int kQualities[] = {720, 1080, 2160};
// These widths and the frame rates below are looked up by segment id, so they must keep the order
// of the segments created in buildGifPage().
constexpr int kGifWidths[] = {480, 720, 1080};
constexpr int kGifFps[] = {10, 15, 20};

// checkedId() is -1 when no button is checked. Clamping turns that into 0, so the result can index
// a table whose last valid index is the one passed in.
int clampedId(const QButtonGroup *group, int last)
{
    return std::clamp(group->checkedId(), 0, last);
}

// Turns NaN and both infinities into 0. NaN has to be caught here because comparisons with it are
// false, so later max and clamp calls would not reliably remove it.
double finiteOr0(double v)
{
    return std::isfinite(v) ? v : 0.0;
}

QString plainStyle(const QString &colour, int px)
{
    return QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; border: none; }")
        .arg(colour)
        .arg(px);
}

// Plain text format keeps Qt from guessing that a string is rich text, so characters such as <
// show as typed. The label is created without a parent and gets one when a layout that belongs to
// a widget takes it in.
QLabel *sheetLabel(const QString &text, const QString &style)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

QLabel *titleLabel(const QString &text)
{
    return sheetLabel(text, QStringLiteral("QLabel { color: %1; font-size: 15px; font-weight: 700; background: "
                                           "transparent; border: none; }")
                                .arg(QStringLiteral("#F4F5F8")));
}

QLabel *sectionLabel(const QString &text)
{
    return sheetLabel(text, QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: 700; letter-spacing: "
                                           "1px; background: transparent; border: none; }")
                                .arg(QStringLiteral("#9A9EA8"))
                                .arg(11));
}

void buttonBasics(QPushButton *button)
{
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::StrongFocus);
}

// The focused state has a 2 px border instead of 1 px, so its side padding drops from 12 to 11.
// Both add up to 13 px, which keeps the caption from shifting sideways when focus arrives.
QPushButton *primaryButton(const QString &text)
{
    auto *button = new QPushButton(text);
    button->setObjectName(QStringLiteral("exportPrimary"));
    button->setAccessibleName(text);
    buttonBasics(button);
    button->setStyleSheet(
        QStringLiteral("QPushButton#exportPrimary {  background-color: %1; color: #FFFFFF; border: 1px solid %1;  "
                       "border-radius: 14px; min-height: 26px; max-height: 26px;  padding: 0 12px; font-size: %2px; "
                       "font-weight: 600;}QPushButton#exportPrimary:hover { background-color: #8B7BFF; "
                       "}QPushButton#exportPrimary:focus { border: %3px solid #FFFFFF;   padding: 0 %7px; "
                       "}QPushButton#exportPrimary:disabled { color: %4; background-color: %5;   border-color: %6; }")
            .arg(QStringLiteral("#7C6CF5"))
            .arg(12)
            .arg(2)
            .arg(QStringLiteral("#9A9EA8"), QStringLiteral("#1D1F27"), QStringLiteral("#2A2C34"))
            .arg(11));
    return button;
}

// A segmented control: a frame of exclusive checkable buttons, ids by position.
QFrame *segmented(const QStringList &labels, QButtonGroup **groupOut, QObject *owner)
{
    auto *frame = new QFrame;
    frame->setObjectName(QStringLiteral("exportQ"));
    frame->setAttribute(Qt::WA_StyledBackground, true);
    // Maximum lets the frame shrink but not grow beyond its size hint, so the outline hugs the
    // segments instead of stretching across the page.
    frame->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    frame->setStyleSheet(QStringLiteral("QFrame#exportQ { background: transparent; border: 1px solid %1; "
                                        "border-radius: 13px; }QFrame#exportQ:disabled { border-color: "
                                        "rgba(42,44,52,0.6); }")
                             .arg(QStringLiteral("#2A2C34")));
    auto *layout = new QHBoxLayout(frame);
    layout->setContentsMargins(2, 2, 2, 2);
    layout->setSpacing(0);
    // The group belongs to the owner passed in, not to the frame. Its pointer is handed back
    // through groupOut, because callers read the choice from the group and use the frame just for
    // layout.
    auto *group = new QButtonGroup(owner);
    group->setExclusive(true);
    const QString segStyle =
        QStringLiteral("QPushButton#exportQSeg {  background-color: transparent; border: 1px solid transparent;  "
                       "border-radius: 11px; min-height: 20px; max-height: 20px;  padding: 0 13px; color: %1; "
                       "font-size: %2px; font-weight: 500;}QPushButton#exportQSeg:hover:!checked { color: %3; "
                       "}QPushButton#exportQSeg:checked { background-color: %4; color: %3; "
                       "}QPushButton#exportQSeg:focus { %5 }QPushButton#exportQSeg:disabled { color: "
                       "rgba(154,158,168,0.45); }")
            .arg(QStringLiteral("#9A9EA8"))
            .arg(11)
            .arg(QStringLiteral("#F4F5F8"), QStringLiteral("rgba(124,108,245,0.18)"), focusRingStyle(0, 13, 1));
    // No segment is checked here, so checkedId() is -1 until the caller checks its default. The
    // ids run from 0 in label order, which is what lets callers use them as table indexes.
    for (int i = 0; i < labels.size(); ++i) {
        auto *seg = new QPushButton(labels.at(i));
        seg->setObjectName(QStringLiteral("exportQSeg"));
        seg->setCheckable(true);
        seg->setAccessibleName(labels.at(i));
        seg->setStyleSheet(segStyle);
        buttonBasics(seg);
        group->addButton(seg, i);
        layout->addWidget(seg);
    }
    *groupOut = group;
    return frame;
}

// A push button with two labels laid out inside it in place of its own caption. The title is also
// set as the accessible name, because the button's own text is empty.
QPushButton *rowButton(const QString &title, const QString &subtitle)
{
    auto *row = new QPushButton;
    row->setObjectName(QStringLiteral("exportRow"));
    // QPushButton takes its size hint from its own text and icon, which are empty here, and not
    // from the layout inside it. Without a fixed height the row would not make room for its
    // labels.
    row->setFixedHeight(38);
    // Converting to rich text escapes special characters and lets a long tooltip wrap, which plain
    // text tooltips do not do.
    row->setToolTip(Qt::convertFromPlainText(subtitle, Qt::WhiteSpaceNormal));
    row->setAccessibleName(title);
    buttonBasics(row);
    row->setStyleSheet(QStringLiteral("QPushButton#exportRow {  background-color: %1; border: 1px solid %2; "
                                      "border-radius: %3px;  text-align: left; padding: 0px;}QPushButton#exportRow:hover "
                                      "{ background-color: %4; }QPushButton#exportRow:focus { %5 "
                                      "}QPushButton#exportRow:disabled { background-color: transparent; }")
                           .arg(QStringLiteral("#1D1F27"), QStringLiteral("#2A2C34"))
                           .arg(10)
                           .arg(QStringLiteral("#232732"), focusBorderStyle()));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(12, 9, 12, 9);
    layout->setSpacing(10);
    QLabel *t = sheetLabel(title, plainStyle(QStringLiteral("#F4F5F8"), 12));
    // Both labels cover part of the button. Letting mouse events pass through them keeps hover,
    // press and click working over the whole row.
    t->setAttribute(Qt::WA_TransparentForMouseEvents);
    QLabel *s = sheetLabel(subtitle, plainStyle(QStringLiteral("#9A9EA8"), 11));
    s->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(t);
    layout->addWidget(s, 1);
    return row;
}

// Gives a page its shared margins, spacing and title. The layout is returned so that the caller
// can append its content below the title.
QVBoxLayout *pageLayout(QWidget *page, const QString &title)
{
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(12);
    layout->addWidget(titleLabel(title));
    return layout;
}

// The trailing stretch takes up the spare width, which leaves the widget at the left edge. The
// returned layout has no owner until the caller adds it to another one.
QHBoxLayout *inRow(QWidget *w)
{
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(w);
    row->addStretch();
    return row;
}

} // namespace

// Units step by 1024, and the unit is picked before rounding: 1572864 gives "1.5 MB", while one
// byte under 1 MB gives "1024 KB". Anything below 1 KB, including zero, a negative value or a
// non-finite one, reads "1 KB".
QString ExportSheet::formatBytes(double bytes)
{
    if (!std::isfinite(bytes))
        bytes = 0;
    if (bytes >= 1073741824.0)
        return QStringLiteral("%1 GB").arg(bytes / 1073741824.0, 0, 'f', 1);
    if (bytes >= 1048576.0)
        return QStringLiteral("%1 MB").arg(bytes / 1048576.0, 0, 'f', 1);
    return QStringLiteral("%1 KB").arg(std::max(bytes / 1024.0, 1.0), 0, 'f', 0);
}

// Rounds to the nearest second first and then splits, so 89.6 becomes 90 and reads "1:30" rather
// than "1:60". Minutes are not carried into hours: 3725 seconds read "62:05". Negative and
// non-finite values read "0:00".
QString ExportSheet::formatDuration(double seconds)
{
    const long n = std::isfinite(seconds) ? std::lround(std::max(seconds, 0.0)) : 0;
    return QStringLiteral("%1:%2").arg(n / 60).arg(n % 60, 2, 10, QLatin1Char('0'));
}

// Ignores case and surrounding spaces, so " GIF " finds the GIF tab. An unknown or empty name
// falls through to the video tab, which means callers get a valid index whatever they pass.
int ExportSheet::tabIndexFor(const QString &name)
{
    const QString n = name.trimmed().toLower();
    if (n == QLatin1String("gif"))
        return GifTab;
    if (n == QLatin1String("guide"))
        return GuideTab;
    if (n == QLatin1String("text"))
        return TextTab;
    if (n == QLatin1String("share"))
        return ShareTab;
    return VideoTab;
}

// Builds the whole widget tree once; later changes just update it. The five page builders must run
// before refresh(), which touches widgets on all of them and does not check for null.
ExportSheet::ExportSheet(QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("exportScrim"));
    setFocusPolicy(Qt::StrongFocus);
    // paintEvent() lays a translucent colour over whatever is behind the sheet, so Qt must not
    // fill a background first.
    setAttribute(Qt::WA_NoSystemBackground, true);

    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addStretch();
    auto *middle = new QVBoxLayout;
    middle->setContentsMargins(0, 0, 0, 0);
    middle->addStretch();
    m_card = new QFrame;
    m_card->setObjectName(QStringLiteral("exportSheet"));
    m_card->setAttribute(Qt::WA_StyledBackground, true);
    m_card->setFixedWidth(760);
    m_card->setMinimumHeight(440);
    // The first rule also reaches the card's descendants and makes them transparent. Parts that
    // need a fill, such as the tab column and the buttons, set it in their own style sheets.
    m_card->setStyleSheet(QStringLiteral("QWidget { background: transparent; }QFrame#exportSheet { background-color: "
                                         "%1; border: 1px solid %2; border-radius: %3px; }")
                              .arg(QStringLiteral("#1B1D23"), QStringLiteral("#2B2D34"))
                              .arg(16));
    middle->addWidget(m_card);
    middle->addStretch();
    outer->addLayout(middle);
    outer->addStretch();

    auto *cardLayout = new QHBoxLayout(m_card);
    // The 1 px margin keeps the tab column off the card's 1 px border. That is also why the
    // column's corner radius is 15 against the card's 16: it follows the inner edge of the border.
    cardLayout->setContentsMargins(1, 1, 1, 1);
    cardLayout->setSpacing(0);

    auto *tabColumn = new QFrame;
    tabColumn->setObjectName(QStringLiteral("exportTabs"));
    tabColumn->setAttribute(Qt::WA_StyledBackground, true);
    tabColumn->setFixedWidth(176);
    tabColumn->setStyleSheet(QStringLiteral("QFrame#exportTabs { background-color: %1; border: none; border-right: 1px "
                                            "solid %2; border-top-left-radius: %3px; border-bottom-left-radius: %3px; }")
                                 .arg(QStringLiteral("#14161C"), QStringLiteral("#2B2D34"))
                                 .arg(15));
    auto *tabLayout = new QVBoxLayout(tabColumn);
    tabLayout->setContentsMargins(8, 12, 8, 12);
    tabLayout->setSpacing(2);
    const QString tabStyle =
        QStringLiteral("QPushButton#exportTab {  background-color: transparent; color: %1;  border: 1px solid "
                       "transparent; border-radius: 8px;  min-height: 30px; max-height: 30px; padding: 0 9px;  "
                       "font-size: %2px; font-weight: 600; text-align: left;}QPushButton#exportTab:hover { color: %3; "
                       "}QPushButton#exportTab:checked { background-color: %4; color: %3; "
                       "}QPushButton#exportTab:focus { %5 }QPushButton#exportTab:disabled { color: "
                       "rgba(154,158,168,0.45); }")
            .arg(QStringLiteral("#9A9EA8"))
            .arg(12)
            .arg(QStringLiteral("#F4F5F8"), QStringLiteral("rgba(124,108,245,0.18)"), focusRingStyle(0, 9, 1));
    // Shared by the tabs and the two session actions so that they look alike. The session buttons
    // are neither checkable nor part of m_tabs, so clicking one emits its signal and leaves the
    // current page alone.
    auto makeTabButton = [&](const QString &text, const QString &icon) {
        auto *button = new QPushButton(QIcon(QStringLiteral(":/icons/stage/%1.svg").arg(icon)), text);
        button->setObjectName(QStringLiteral("exportTab"));
        button->setIconSize(QSize(16, 16));
        button->setStyleSheet(tabStyle);
        buttonBasics(button);
        return button;
    };
    auto *exportHeading = sectionLabel(tr("EXPORT"));
    exportHeading->setContentsMargins(10, 4, 10, 8);
    tabLayout->addWidget(exportHeading);
    m_tabs = new QButtonGroup(this);
    m_tabs->setExclusive(true);
    const QStringList tabNames = {tr("Video"), tr("GIF"), tr("Guide"), tr("Text"), tr("Share")};
    const QStringList tabIcons = {QStringLiteral("film"), QStringLiteral("loop"), QStringLiteral("book"),
                                  QStringLiteral("document"), QStringLiteral("share")};
    // The position becomes the tab id, and selectTab() passes that id straight to the page stack.
    // The names, the icons, the order in which pages are added below and the tab constants must
    // all agree.
    for (int i = 0; i < tabNames.size(); ++i) {
        QPushButton *tab = makeTabButton(tabNames.at(i), tabIcons.at(i));
        tab->setCheckable(true);
        tab->setAccessibleName(tabNames.at(i));
        m_tabs->addButton(tab, i);
        tabLayout->addWidget(tab);
    }
    // idClicked comes from a click and not from setChecked(), so selectTab() can check the button
    // itself without being called again.
    connect(m_tabs, &QButtonGroup::idClicked, this, &ExportSheet::selectTab);
    tabLayout->addStretch();
    auto *sessionHeading = sectionLabel(tr("SESSION"));
    sessionHeading->setContentsMargins(10, 4, 10, 8);
    tabLayout->addWidget(sessionHeading);
    // This desktop's file manager is not Finder: the action names the folder.
    m_revealSession = makeTabButton(tr("Show in Folder"), QStringLiteral("folder"));
    m_revealSession->setAccessibleName(tr("Show in Folder"));
    connect(m_revealSession, &QPushButton::clicked, this, &ExportSheet::revealSessionRequested);
    tabLayout->addWidget(m_revealSession);
    QPushButton *deleteSession = makeTabButton(tr("Delete session…"), QStringLiteral("trash"));
    deleteSession->setAccessibleName(tr("Delete session"));
    connect(deleteSession, &QPushButton::clicked, this, &ExportSheet::deleteSessionRequested);
    tabLayout->addWidget(deleteSession);
    cardLayout->addWidget(tabColumn, 0);

    m_pages = new QStackedWidget;
    m_pages->setStyleSheet(QStringLiteral("QStackedWidget { background: transparent; }"));
    m_pages->addWidget(buildVideoPage());
    m_pages->addWidget(buildGifPage());
    m_pages->addWidget(buildGuidePage());
    m_pages->addWidget(buildTextPage());
    m_pages->addWidget(buildSharePage());
    cardLayout->addWidget(m_pages, 1);

    // Needed because an exclusive group starts with nothing checked. The page stack already shows
    // its first page, so tab and page agree from the start.
    m_tabs->button(0)->setChecked(true);
    refresh();
    // An explicitly hidden child stays hidden when its parent is shown, so the sheet does not
    // appear until open() calls show().
    hide();
}

// Builds the shape cards, the quality segments, the holder for the include chips and the footer.
// Labels that depend on the source are left blank or hidden here and filled in by
// updateVideoEstimate().
QWidget *ExportSheet::buildVideoPage()
{
    auto *page = new QWidget;
    QVBoxLayout *layout = pageLayout(page, tr("Export video"));
    layout->addWidget(sectionLabel(tr("SHAPE")));
    auto *shapeRow = new QHBoxLayout;
    shapeRow->setSpacing(8);
    m_shapes = new QButtonGroup(this);
    m_shapes->setExclusive(true);
    const QString shapeStyle =
        QStringLiteral("QPushButton#exportShape {  background-color: %1; border: 1px solid %2; border-radius: %3px;  "
                       "text-align: left; padding: 0px;}QPushButton#exportShape:hover { background-color: %4; "
                       "}QPushButton#exportShape:checked { background-color: %5; border-color: %6; "
                       "}QPushButton#exportShape:focus { %7 }")
            .arg(QStringLiteral("#1D1F27"), QStringLiteral("#2A2C34"))
            .arg(10)
            .arg(QStringLiteral("#232732"), QStringLiteral("rgba(124,108,245,0.18)"), QStringLiteral("#7C6CF5"),
                 focusBorderStyle());
    // Each card is a checkable button with a glyph and two labels laid out inside it. The children
    // let mouse events through, otherwise a click on the glyph or the text would not select the
    // card.
    for (int i = 0; i < 4; ++i) {
        const Shape &shape = kShapes[i];
        const QString name = tr(shape.name);
        auto *card = new QPushButton;
        card->setObjectName(QStringLiteral("exportShape"));
        card->setCheckable(true);
        card->setFixedHeight(88);
        card->setAccessibleName(name);
        card->setStyleSheet(shapeStyle);
        buttonBasics(card);
        auto *cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(10, 10, 10, 10);
        cardLayout->setSpacing(6);
        cardLayout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        auto *glyph = new ShapeGlyph;
        glyph->setFixedSize(shape.glyph);
        glyph->setAttribute(Qt::WA_TransparentForMouseEvents);
        glyph->setAttribute(Qt::WA_NoSystemBackground);
        cardLayout->addWidget(glyph, 0, Qt::AlignLeft);
        QLabel *nameLabel = sheetLabel(name, plainStyle(QStringLiteral("#F4F5F8"), 11));
        nameLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
        cardLayout->addWidget(nameLabel);
        QLabel *sub = sheetLabel(tr(shape.subtitle), plainStyle(QStringLiteral("#9A9EA8"), 11));
        sub->setAttribute(Qt::WA_TransparentForMouseEvents);
        cardLayout->addWidget(sub);
        // The first card has no fixed ratio to show. Its subtitle is kept so that
        // updateVideoEstimate() can write the source size there, such as "1920×1080".
        if (i == 0)
            m_originalSubtitle = sub;
        m_shapes->addButton(card, i);
        shapeRow->addWidget(card, 1);
    }
    layout->addLayout(shapeRow);
    layout->addWidget(sectionLabel(tr("QUALITY")));
    auto *qualityRow = new QHBoxLayout;
    qualityRow->setSpacing(10);
    m_qualityFrame = segmented({tr("720p"), tr("1080p"), tr("4K")}, &m_quality, this);
    qualityRow->addWidget(m_qualityFrame);
    m_upscale = sheetLabel(tr("⚠ Upscaled — no added detail"),
                           QStringLiteral("QLabel { background-color: rgba(245,166,35,0.14); border: 1px solid "
                                          "rgba(245,166,35,0.45); color: %1; border-radius: 12px; padding: 3px 10px; "
                                          "font-size: %2px; font-weight: 600; }")
                               .arg(QStringLiteral("#F5A623"))
                               .arg(11));
    m_upscale->setObjectName(QStringLiteral("exportUpscale"));
    m_upscale->hide();
    qualityRow->addWidget(m_upscale);
    qualityRow->addStretch();
    layout->addLayout(qualityRow);
    layout->addWidget(sectionLabel(tr("INCLUDES")));
    m_includes = new QWidget;
    m_includes->setObjectName(QStringLiteral("exportIncludes"));
    m_includesLayout = new QVBoxLayout(m_includes);
    m_includesLayout->setContentsMargins(0, 0, 0, 0);
    m_includesLayout->setSpacing(6);
    layout->addWidget(m_includes);
    layout->addStretch();
    auto *footer = new QHBoxLayout;
    footer->setSpacing(10);
    m_videoEstimate = sheetLabel(QString(), plainStyle(QStringLiteral("#9A9EA8"), 11));
    m_videoEstimate->setObjectName(QStringLiteral("exportVideoEstimate"));
    footer->addWidget(m_videoEstimate);
    footer->addStretch();
    m_resetEdits = new QPushButton(tr("Reset edits"));
    m_resetEdits->setObjectName(QStringLiteral("exportQuiet"));
    m_resetEdits->setToolTip(tr("Reset trim and playback speed to the original."));
    m_resetEdits->setAccessibleName(tr("Reset edits"));
    buttonBasics(m_resetEdits);
    m_resetEdits->setStyleSheet(
        QStringLiteral("QPushButton#exportQuiet {  background-color: transparent; color: %1; border: 1px solid "
                       "transparent;  border-radius: 6px; padding: 2px 6px; font-size: %2px; font-weight: "
                       "500;}QPushButton#exportQuiet:hover { color: %3; text-decoration: underline; "
                       "}QPushButton#exportQuiet:focus { %4 }QPushButton#exportQuiet:disabled { color: "
                       "rgba(154,158,168,0.45); }")
            .arg(QStringLiteral("#9A9EA8"))
            .arg(11)
            .arg(QStringLiteral("#F4F5F8"), focusRingStyle(2, 6, 1)));
    connect(m_resetEdits, &QPushButton::clicked, this, &ExportSheet::resetEditsRequested);
    footer->addWidget(m_resetEdits);
    m_exportVideo = primaryButton(tr("Export video"));
    // The size is worked out at the moment of the click, so it follows the current shape and
    // quality. For the Original shape the signal carries 0 and 0 rather than the source's
    // dimensions.
    connect(m_exportVideo, &QPushButton::clicked, this, [this] {
        const QSize out = outputSize();
        emit exportVideoRequested(out.width(), out.height());
    });
    footer->addWidget(m_exportVideo);
    layout->addLayout(footer);
    // The defaults, Original and 1080p, are set before the handlers below are connected, so
    // building the page triggers no estimate. The constructor's refresh() does the first one.
    m_shapes->button(0)->setChecked(true);
    m_quality->button(1)->setChecked(true);
    // Changing the choice in an exclusive group toggles two buttons, the old one off and the new
    // one on. Reacting just to the "on" half updates the estimate once per change.
    connect(m_shapes, &QButtonGroup::idToggled, this, [this](int, bool on) {
        if (on)
            updateVideoEstimate();
    });
    connect(m_quality, &QButtonGroup::idToggled, this, [this](int, bool on) {
        if (on)
            updateVideoEstimate();
    });
    return page;
}

// Three segmented controls feed both the estimate and the export signal. Range id 0 is the whole
// clip and id 1 the selected span; updateGifEstimate() enables the second one when there is a
// span.
QWidget *ExportSheet::buildGifPage()
{
    auto *page = new QWidget;
    QVBoxLayout *layout = pageLayout(page, tr("Export GIF"));
    QLabel *description =
        sheetLabel(tr("A looping GIF of the trimmed clip or the selected span. Width 480–1080, 10–20 fps, no audio."),
                   plainStyle(QStringLiteral("#9A9EA8"), 12));
    description->setWordWrap(true);
    layout->addWidget(description);
    layout->addWidget(sectionLabel(tr("RANGE")));
    layout->addLayout(inRow(segmented({tr("Whole clip"), tr("Selected chip span")}, &m_gifRange, this)));
    layout->addWidget(sectionLabel(tr("WIDTH")));
    layout->addLayout(inRow(segmented({QStringLiteral("480"), QStringLiteral("720"), QStringLiteral("1080")},
                                      &m_gifWidth, this)));
    layout->addWidget(sectionLabel(tr("FRAME RATE")));
    layout->addLayout(inRow(segmented({tr("10 fps"), tr("15 fps"), tr("20 fps")}, &m_gifFps, this)));
    layout->addStretch();
    auto *footer = new QHBoxLayout;
    footer->setSpacing(10);
    m_gifEstimate = sheetLabel(QString(), plainStyle(QStringLiteral("#9A9EA8"), 11));
    m_gifEstimate->setObjectName(QStringLiteral("exportGifEstimate"));
    footer->addWidget(m_gifEstimate);
    footer->addStretch();
    m_exportGif = primaryButton(tr("Export GIF"));
    // Width and frame rate go out as real values looked up by segment id, not as ids. With the
    // defaults checked below, the signal carries false, 720 and 15.
    connect(m_exportGif, &QPushButton::clicked, this, [this] {
        emit exportGifRequested(m_gifRange->checkedId() == 1, kGifWidths[clampedId(m_gifWidth, 2)],
                                kGifFps[clampedId(m_gifFps, 2)]);
    });
    footer->addWidget(m_exportGif);
    layout->addLayout(footer);
    m_gifRange->button(0)->setChecked(true);
    m_gifWidth->button(1)->setChecked(true);
    m_gifFps->button(1)->setChecked(true);
    // Connected after the defaults are checked, so they cause no early update. The "on" test skips
    // the button that is being switched off, as on the video page.
    for (QButtonGroup *group : {m_gifRange, m_gifWidth, m_gifFps})
        connect(group, &QButtonGroup::idToggled, this, [this](int, bool on) {
            if (on)
                updateGifEstimate();
        });
    return page;
}

QWidget *ExportSheet::buildGuidePage()
{
    auto *page = new QWidget;
    QVBoxLayout *layout = pageLayout(page, tr("Export guide"));
    m_guideDescription = sheetLabel(QString(), plainStyle(QStringLiteral("#9A9EA8"), 12));
    m_guideDescription->setObjectName(QStringLiteral("exportGuideDescription"));
    m_guideDescription->setWordWrap(true);
    layout->addWidget(m_guideDescription);
    auto *rows = new QVBoxLayout;
    rows->setSpacing(6);
    struct Format {
        QString title;
        QString subtitle;
        QString key;
    };
    // The title and subtitle are for display and may be translated. The key is what
    // guideExportRequested() carries, so it stays outside tr().
    const Format formats[] = {
        {tr("PDF"), tr("two-up: snapshot + write-up"), QStringLiteral("pdf")},
        {tr("PowerPoint"), tr(".pptx via Keynote"), QStringLiteral("pptx")},
        {tr("Keynote"), tr(".key"), QStringLiteral("key")},
        {tr("Animated video"), tr("silent, Ken Burns, crossfades"), QStringLiteral("recap_mp4")},
    };
    for (const Format &format : formats) {
        QPushButton *row = rowButton(format.title, format.subtitle);
        // The lambda runs long after this loop and its local array are gone, so it holds its own
        // copy of the key.
        const QString key = format.key;
        connect(row, &QPushButton::clicked, this, [this, key] { emit guideExportRequested(key); });
        // Kept in a list so that refresh() can disable the rows together while there are no
        // snapshots.
        m_guideRows.append(row);
        rows->addWidget(row);
    }
    layout->addLayout(rows);
    layout->addStretch();
    auto *footer = new QHBoxLayout;
    footer->setSpacing(10);
    QLabel *meta = sheetLabel(tr("Cover recap: on"), plainStyle(QStringLiteral("#9A9EA8"), 11));
    meta->setToolTip(tr("The whole-session recap becomes the deck's cover slide when one has been generated."));
    footer->addWidget(meta);
    footer->addStretch();
    m_exportPdf = primaryButton(tr("Export PDF"));
    // Sends the same key as the PDF row above, so both routes reach the receiver as the same
    // request.
    connect(m_exportPdf, &QPushButton::clicked, this, [this] { emit guideExportRequested(QStringLiteral("pdf")); });
    footer->addWidget(m_exportPdf);
    layout->addLayout(footer);
    return page;
}

QWidget *ExportSheet::buildTextPage()
{
    auto *page = new QWidget;
    QVBoxLayout *layout = pageLayout(page, tr("Extract text"));
    QLabel *description =
        sheetLabel(tr("On-device OCR of every snapshot, saved as .txt and copied to the clipboard. Free."),
                   plainStyle(QStringLiteral("#9A9EA8"), 12));
    description->setWordWrap(true);
    layout->addWidget(description);
    layout->addLayout(inRow(segmented({tr("All snapshots"), tr("This snapshot")}, &m_textScope, this)));
    m_textScope->button(0)->setChecked(true);
    layout->addStretch();
    auto *footer = new QHBoxLayout;
    footer->addStretch();
    m_extractText = primaryButton(tr("Extract text"));
    // The signal's argument is true for all snapshots and false for just the selected one. Testing
    // for "not 1" makes an empty selection count as all.
    connect(m_extractText, &QPushButton::clicked, this,
            [this] { emit extractTextRequested(m_textScope->checkedId() != 1); });
    footer->addWidget(m_extractText);
    layout->addLayout(footer);
    return page;
}

// Three rows that each forward a click as a signal. They are kept as members because refresh()
// enables them on different conditions.
QWidget *ExportSheet::buildSharePage()
{
    auto *page = new QWidget;
    QVBoxLayout *layout = pageLayout(page, tr("Share"));
    auto *rows = new QVBoxLayout;
    rows->setSpacing(6);
    m_copyVideo = rowButton(tr("Copy video to clipboard"), tr("paste into Slack, Mail, Notes"));
    connect(m_copyVideo, &QPushButton::clicked, this, &ExportSheet::copyVideoRequested);
    m_copyRecap = rowButton(tr("Copy recap text"), tr("whole-session summary"));
    connect(m_copyRecap, &QPushButton::clicked, this, &ExportSheet::copyRecapRequested);
    m_revealRecording = rowButton(tr("Show in Folder"), tr("recording.mp4"));
    connect(m_revealRecording, &QPushButton::clicked, this, &ExportSheet::revealRecordingRequested);
    rows->addWidget(m_copyVideo);
    rows->addWidget(m_copyRecap);
    rows->addWidget(m_revealRecording);
    layout->addLayout(rows);
    layout->addStretch();
    return page;
}

// Replaces the whole state at once. The raw copy is taken first and its time values are then
// overwritten with cleaned ones, so the code below must read m_state and not the argument.
void ExportSheet::setState(const ExportRequest &state)
{
    m_state = state;
    // Numbers that are not finite never reach the estimates or lround.
    m_state.durationSec = finiteOr0(state.durationSec);
    m_state.trimInSec = finiteOr0(state.trimInSec);
    m_state.trimOutSec = finiteOr0(state.trimOutSec);
    m_state.spanStartSec = finiteOr0(state.spanStartSec);
    m_state.spanEndSec = finiteOr0(state.spanEndSec);
    // The scope is chosen afresh on each call: "This snapshot" when one is selected, otherwise
    // all. Index 0 is a valid selection, and a negative value means none. A choice the user made
    // earlier is replaced.
    m_textScope->button(m_state.selectedSnapshot >= 0 ? 1 : 0)->setChecked(true);
    // A span that has gone away must not stay selected, so the range returns to the whole clip.
    // With a span present, the user's choice is left alone.
    if (!m_state.hasSpan)
        m_gifRange->button(0)->setChecked(true);
    refresh();
}

// An index out of range is clamped to the nearest tab. A request for a disabled tab goes to the
// guide page, which refresh() never disables: asking for GIF without a video shows Guide. The tab
// button and the page are then set together so that they cannot disagree.
void ExportSheet::selectTab(int tab)
{
    tab = std::clamp(tab, 0, 4);
    if (!m_tabs->button(tab)->isEnabled())
        tab = GuideTab;
    m_tab = tab;
    m_tabs->button(tab)->setChecked(true);
    m_pages->setCurrentIndex(tab);
}

void ExportSheet::open(int tab)
{
    // The sheet moves up to the top-level window so that the dimmed layer covers all of it and not
    // just the widget it was created in. setParent() hides a widget, so this has to come before
    // show().
    if (parentWidget() && parentWidget()->window() != parentWidget())
        setParent(parentWidget()->window());
    // The window may differ from the one watched last time. Removing the old filter first keeps
    // the sheet from following the resizes of two windows.
    if (m_watched)
        m_watched->removeEventFilter(this);
    m_watched = parentWidget();
    if (m_watched) {
        m_watched->installEventFilter(this);
        // The event filter reports later resizes and not the current size, so the sheet is fitted
        // once by hand here.
        setGeometry(m_watched->rect());
    }
    const int asked = std::clamp(tab, 0, 4);
    selectTab(asked);
    show();
    raise();
    // Focus goes to the tab that was asked for. If it is disabled, and selectTab() has therefore
    // shown the guide, the sheet itself takes focus, so that Escape still reaches keyPressEvent().
    QAbstractButton *button = m_tabs->button(asked);
    if (button->isEnabled())
        button->setFocus(Qt::OtherFocusReason);
    else
        setFocus(Qt::OtherFocusReason);
}

// Does nothing while the sheet is not visible, so a repeated call does not emit closed() again.
// The filter is removed because a hidden sheet has no need to follow the window; open() installs
// it again and refits the sheet.
void ExportSheet::dismiss()
{
    if (!isVisible())
        return;
    if (m_watched)
        m_watched->removeEventFilter(this);
    hide();
    emit closed();
}

// Keeps the sheet as large as the watched window. The event is observed and not consumed, so the
// window still handles its own resize.
bool ExportSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_watched && event->type() == QEvent::Resize)
        setGeometry(m_watched->rect());
    return QWidget::eventFilter(watched, event);
}

// A press on the dimmed area closes the sheet. Presses that widgets in the card leave unhandled
// also travel up to here, so the position is tested against the card before dismissing.
void ExportSheet::mousePressEvent(QMouseEvent *event)
{
    if (!m_card->geometry().contains(event->position().toPoint())) {
        event->accept();
        dismiss();
        return;
    }
    QWidget::mousePressEvent(event);
}

// Key presses that the focused child does not handle travel up to the sheet, so Escape closes it
// from a tab or button as well as when the sheet itself has focus.
void ExportSheet::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        dismiss();
        return;
    }
    QWidget::keyPressEvent(event);
}

// The alpha of 153 out of 255 is 60 percent, which leaves the window faintly visible behind the
// card.
void ExportSheet::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), QColor(10, 11, 14, 153));
}

// Falls back to 1920×1080 when either side is missing, so the estimates have usable numbers and no
// division meets a zero.
QSize ExportSheet::sourceOrDefault() const
{
    const QSize src = m_state.sourceSize;
    return (src.width() < 1 || src.height() < 1) ? QSize(1920, 1080) : src;
}

// A negative trim value means that end is not trimmed. With a duration of 60, in at 5 and out at
// -1 give 55 seconds, while in at -1 and out at 20 give 20. An out point before the in point gives
// 0 rather than a negative length.
double ExportSheet::clipSeconds() const
{
    const double end = m_state.trimOutSec >= 0 ? m_state.trimOutSec : m_state.durationSec;
    return std::max(end - std::max(m_state.trimInSec, 0.0), 0.0);
}

// Returns 0×0 for Original, which also keeps its 0:0 ratio away from the division below. For the
// other shapes, the chosen quality sets the short side and the ratio gives the long one.
QSize ExportSheet::outputSize() const
{
    const int shapeId = clampedId(m_shapes, 3);
    if (shapeId == 0)
        return QSize(0, 0);
    const int q = kQualities[clampedId(m_quality, 2)];
    const Shape &shape = kShapes[shapeId];
    // Widescreen at 1080 gives 16 × 1080 / 9 = 1920, so the result is 1920×1080. Vertical has the
    // same long side, but as its height: 1080×1920. Square gives 1080×1080.
    const int longSide = int(std::lround(double(std::max(shape.a, shape.b)) * q / std::min(shape.a, shape.b)));
    int w = shape.a >= shape.b ? longSide : q;
    int h = shape.a >= shape.b ? q : longSide;
    // Clearing the lowest bit rounds an odd side down to an even one. The present shapes and
    // qualities already come out even; the mask matters for a ratio whose long side rounds to an
    // odd number.
    return QSize(w & ~1, h & ~1);
}

// Brings the pages into line with m_state. It can be run repeatedly and does not change the
// current page, even if that page's tab has just been disabled; selectTab() handles that on its
// next call.
void ExportSheet::refresh()
{
    const ExportRequest &s = m_state;
    // Guide and Share are deliberately absent from these lines: selectTab() relies on the guide
    // tab staying enabled as its fallback.
    m_tabs->button(VideoTab)->setEnabled(s.hasVideo);
    m_tabs->button(GifTab)->setEnabled(s.hasVideo);
    m_tabs->button(TextTab)->setEnabled(s.canExtractText && s.snapshotCount > 0);
    m_revealSession->setToolTip(s.snapshotOnly ? tr("Show the session folder") : tr("Show recording.mp4 in its folder"));
    updateVideoEstimate();
    updateGifEstimate();
    if (s.snapshotCount <= 0)
        m_guideDescription->setText(tr("No snapshots yet — a guide is built from them. Press K, or ◇ Snapshot in the "
                                       "timeline tools, at each moment worth a slide."));
    else if (s.snapshotCount == 1)
        m_guideDescription->setText(tr("Your snapshot and its write-up, with the session recap as a cover."));
    else
        m_guideDescription->setText(
            tr("Your %1 snapshots and write-ups, with the session recap as a cover.").arg(s.snapshotCount));
    for (QPushButton *row : std::as_const(m_guideRows))
        row->setEnabled(s.snapshotCount > 0);
    m_exportPdf->setEnabled(s.snapshotCount > 0);
    m_textScope->button(0)->setText(s.snapshotCount == 1 ? tr("All snapshots")
                                                         : tr("All %1 snapshots").arg(s.snapshotCount));
    m_textScope->button(1)->setEnabled(s.selectedSnapshot >= 0);
    // Disabling a segment does not uncheck it, so without this the scope could stay on a snapshot
    // that is no longer selected.
    if (s.selectedSnapshot < 0)
        m_textScope->button(0)->setChecked(true);
    m_extractText->setEnabled(s.canExtractText && s.snapshotCount > 0);
    m_copyVideo->setEnabled(s.hasVideo);
    m_copyRecap->setEnabled(s.hasRecapText);
    // Also enabled for a session that holds just snapshots, where there is no video but still
    // something to show.
    m_revealRecording->setEnabled(s.hasVideo || s.snapshotOnly);
}

// Recomputes what the video page shows from m_state and the two button groups. It runs from
// refresh() and after each change of shape or quality, so it must not change those groups' checked
// buttons, or it would call itself.
void ExportSheet::updateVideoEstimate()
{
    const ExportRequest &s = m_state;
    const QSize src = sourceOrDefault();
    m_originalSubtitle->setText(QStringLiteral("%1×%2").arg(src.width()).arg(src.height()));
    const bool keepSource = clampedId(m_shapes, 3) == 0;
    // Quality has no effect when the source size is kept, so the control is greyed out. Its
    // checked segment is left as it is and counts again once another shape is picked.
    m_qualityFrame->setEnabled(!keepSource);
    for (QAbstractButton *seg : m_quality->buttons())
        seg->setEnabled(!keepSource);
    // outputSize() gives 0×0 for Original, so the real size is worked out here for the label. It
    // is made even in the same way: a 1921×1081 source shows as 1920×1080.
    const QSize out = keepSource ? QSize(src.width() & ~1, src.height() & ~1) : outputSize();
    // Compares short sides. A 1280×720 source at Widescreen 1080p shows the note because 720 is
    // below 1080; a 1920×1080 source at Vertical 1080p does not, since both short sides are 1080.
    m_upscale->setVisible(!keepSource && std::min(src.width(), src.height()) < std::min(out.width(), out.height()));

    // Include chips, wrapped into rows of at most 544 px.
    while (QLayoutItem *item = m_includesLayout->takeAt(0)) {
        // takeAt() hands over ownership, so everything taken must be deleted here. The chips are
        // children of m_includes and not of the row layout, so deleting a row alone would leave
        // them on screen. The row's stretch has no widget, and deleting that null pointer does
        // nothing.
        if (QLayout *row = item->layout()) {
            while (QLayoutItem *chip = row->takeAt(0)) {
                delete chip->widget();
                delete chip;
            }
        }
        delete item->widget();
        delete item;
    }
    QHBoxLayout *row = nullptr;
    int rowWidth = 0;
    for (const QString &label : s.includes) {
        auto *chip = new QLabel;
        chip->setObjectName(QStringLiteral("exportInclude"));
        chip->setTextFormat(Qt::RichText);
        // The chip uses rich text for the coloured tick, so the label is escaped to show < and &
        // literally. Passing both strings in one arg() call keeps a "%1" inside a label from being
        // replaced.
        chip->setText(QStringLiteral("<span style=\"color:%1\">✓</span> %2")
                          .arg(QStringLiteral("#2ECC6A"), label.toHtmlEscaped()));
        chip->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %3px; border: 1px solid %2; border-radius: "
                                           "10px; padding: 2px 9px; background: transparent; }")
                                .arg(QStringLiteral("#C9CDD8"), QStringLiteral("#2A2C34"))
                                .arg(11));
        const int chipWidth = chip->sizeHint().width();
        // Each chip counts its width plus 6 px. Widths of 200, 200 and 150 bring the total to 206
        // and then 412; the third would make 568, so it starts a new row. A chip wider than the
        // limit gets a row to itself.
        if (!row || rowWidth + chipWidth + 6 > 544) {
            row = new QHBoxLayout;
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(6);
            row->addStretch();
            m_includesLayout->addLayout(row);
            rowWidth = 0;
        }
        // The stretch was added first and must stay last. Inserting before it keeps the chips in
        // order and packed to the left.
        row->insertWidget(row->count() - 1, chip);
        rowWidth += chipWidth + 6;
    }
    m_includes->setVisible(!s.includes.isEmpty());

    const double k = clipSeconds();
    // A plain recording with neither end trimmed shows the source's byte count without the "est."
    // mark. Projects and trimmed clips go through the scaling below.
    const bool exact = !s.isProject && s.trimInSec < 0 && s.trimOutSec < 0;
    double bytes = double(s.sourceBytes);
    // The duration test avoids dividing by zero. When the length is unknown, the unscaled source
    // size is shown, still marked as an estimate.
    if (!exact && s.durationSec > 0) {
        const double outPixels = double(out.width()) * out.height();
        const double srcPixels = double(src.width()) * src.height();
        // Scales the source size by the kept time and by the pixel ratio. 100 MB over 60 s, cut to
        // 30 s and taken from 1920×1080 to 1280×720, gives 100 × 0.5 × 0.444, about 22 MB. The
        // ratio is held between 0.25 and 4, so going from 720p to 4K counts as 4 and not 9.
        bytes = double(s.sourceBytes) * (k / s.durationSec) * std::clamp(outPixels / std::max(srcPixels, 1.0), 0.25, 4.0);
    }
    m_videoEstimate->setText(QStringLiteral("Source %1×%2 · Output %3×%4 · ~%5 · %6%7")
                                 .arg(src.width())
                                 .arg(src.height())
                                 .arg(out.width())
                                 .arg(out.height())
                                 .arg(formatDuration(k), exact ? QString() : QStringLiteral("est. "),
                                      formatBytes(bytes)));
    m_exportVideo->setEnabled(s.hasVideo);
    m_resetEdits->setEnabled(s.hasVideo && s.trimmed);
}

// Updates the span segment, the estimate line and the export button together. It runs from
// refresh() and when a range, width or frame rate is chosen.
void ExportSheet::updateGifEstimate()
{
    const ExportRequest &s = m_state;
    QAbstractButton *spanSeg = m_gifRange->button(1);
    spanSeg->setEnabled(s.hasSpan);
    spanSeg->setText(s.hasSpan && !s.spanLabel.isEmpty() ? s.spanLabel : tr("Selected chip span"));
    // The span counts when it both exists and is selected; otherwise the length is that of the
    // trimmed clip. A span whose end lies before its start gives 0, which disables the export
    // button below.
    const double d = (s.hasSpan && m_gifRange->checkedId() == 1) ? std::max(s.spanEndSec - s.spanStartSec, 0.0)
                                                                 : clipSeconds();
    const int w = kGifWidths[clampedId(m_gifWidth, 2)];
    const int f = kGifFps[clampedId(m_gifFps, 2)];
    const QSize src = sourceOrDefault();
    // The height follows the source's proportions, so a 1920×1080 source at width 720 gives 405.
    const double h = double(src.height()) * w / std::max(src.width(), 1);
    // Frames times pixels, at 0.06 bytes per pixel. Ten seconds at 15 fps and 720×405 come to
    // 2,624,400 bytes, shown as "2.5 MB".
    const double bytes = f * w * h * d * 0.06;
    m_gifEstimate->setText(QStringLiteral("~%1 · %2 fps · %3").arg(formatDuration(d)).arg(f).arg(formatBytes(bytes)));
    // Requires a little more than zero length, so an empty or nearly empty range cannot be
    // exported.
    m_exportGif->setEnabled(s.hasVideo && d > 0.05);
}

} // namespace velmarinth::stage
