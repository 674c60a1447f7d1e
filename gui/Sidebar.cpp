/*
 * Builds and runs the side panel: a status header, a token row and a stack of three pages
 * (waiting, feed, settings). updatePage picks the page from settingsOpen, connected and the number
 * of feed items, so code that changes one of these has to call it. The settings page passes
 * changes on as they are made, through signals, QSettings or SettingsStore. Switch states set by
 * the owner go in with signals blocked, so they are not reported back. Opening and closing share
 * one width animation, and the device lists load when settings are first opened.
 */
#include "gui/Sidebar.h"

#include "foundation/SettingsStore.h"
#include "foundation/ThemePalette.h"
#include "gui/AccountChip.h"
#include "gui/GearButton.h"
#include "gui/MainWindow.h"
#include "gui/TokenDisplay.h"
#include "gui/stagekit/KeyChord.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QTextDocument>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace velmarinth {

namespace {

// The settings page's own colours.
constexpr const char *kPageBackground = "#14161C";
constexpr const char *kCard = "#1D1F27";
constexpr const char *kTextPrimary = "#F4F5F8";
constexpr const char *kTextSecondary = "#9A9EA8";
constexpr const char *kBorder = "#2A2C34";
constexpr const char *kFieldBackground = "#131419";
constexpr const char *kHoverBorder = "#3A3F4D";
constexpr const char *kHoverFill = "#232732";
// The off track of SidebarSwitch repeats this value as a literal; a change here does not reach it.
constexpr const char *kSelection = "#2A2D38";
// Used for the focus borders. The on track of SidebarSwitch repeats the value as a literal, so a
// new accent has to be entered in both places.
constexpr const char *kFocusRing = "#7C6CF5";
constexpr const char *kLink = "#A99FFF";
constexpr const char *kLinkHover = "#C9C2FF";
// The fill of the microphone level bar; setMicTestLabel repeats the same green as a literal.
constexpr const char *kLevel = "#2ECC6A";

// The sidebar's on/off switch: "On"/"Off" left of a painted track. A click
// anywhere on it toggles it. (Not the stage kit's switch: this one is
// smaller and labelled.)
class SidebarSwitch : public QCheckBox {
public:
    explicit SidebarSwitch(QWidget *parent)
        : QCheckBox(parent)
    {
    }

protected:
    // Draws the whole control and does not call the base class, so the check box's own text and
    // indicator do not appear. The coordinates are fixed and fit the 68 x 24 px that makeSwitch
    // gives it: text from x = 0 to 22, track from 33 to 65.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QFont font = this->font();
        font.setPixelSize(11);
        painter.setFont(font);
        painter.setPen(QColor(QLatin1String(kTextSecondary)));
        painter.drawText(QRect(0, 0, 22, height()), Qt::AlignRight | Qt::AlignVCenter,
                         isChecked() ? QStringLiteral("On") : QStringLiteral("Off"));
        const QRectF track(33, 3, 32, 18);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(QLatin1String(isChecked() ? "#7C6CF5" : "#2A2D38")));
        painter.drawRoundedRect(track, 9, 9);
        // The knob is 14 px wide and keeps 2 px from the end of the track: on, its left edge is 65
        // - 2 - 14 = 49; off, it is 33 + 2 = 35.
        const qreal knobX = isChecked() ? track.right() - 2 - 14 : track.left() + 2;
        painter.setBrush(Qt::white);
        painter.drawEllipse(QRectF(knobX, track.top() + 2, 14, 14));
        // The ring lies 2 px outside the track and measures 36 x 22 px. With its 2 px pen it
        // reaches from x = 30 to 68 and from y = 0 to 24, so a smaller widget would clip it.
        if (hasFocus()) {
            const QRectF ring = track.adjusted(-2, -2, 2, 2);
            painter.setPen(QPen(QColor(QLatin1String(kFocusRing)), 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(ring, ring.height() / 2, ring.height() / 2);
        }
    }

    // The stock check box accepts clicks where the style would put its indicator and text, which
    // is not where this one paints. Accepting the full rectangle makes the text, the gap and the
    // track react alike.
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};

// Shared by the feed and the settings page. The second rule clears the widget inside the viewport
// so that the colour behind it shows; the settings body sets its fill in a sheet of its own. The
// arrow buttons get no height, which leaves a bare, thin handle.
QString scrollStyle()
{
    return QStringLiteral(
        "QScrollArea { background: transparent; border: none; }"
        "QScrollArea > QWidget > QWidget { background: transparent; }"
        "QScrollBar:vertical { width: 5px; background: transparent; margin: 4px 1px; }"
        "QScrollBar::handle:vertical { background: rgba(255,255,255,0.10); border-radius: 2px; min-height: 32px; }"
        "QScrollBar::handle:vertical:hover { background: rgba(255,255,255,0.18); }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"
        "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }");
}

// Gives a colour as the "r,g,b" part of an rgba() rule, so the caller can add its own opacity:
// "#F5A623" gives "245,166,35".
QString rgbTriple(const char *colour)
{
    const QColor c = QColor(QLatin1String(colour));
    // An invalid colour reports red as 0, so a string that QColor cannot read ends here with a
    // fixed grey instead of black. A red part of 0 takes the same path.
    if (c.red() < 1)
        return QStringLiteral("113,113,122");
    return QStringLiteral("%1,%2,%3").arg(c.red()).arg(c.green()).arg(c.blue());
}

// Fixes the format to plain text, so paths and addresses put into these labels later are shown as
// written; QLabel would otherwise guess the format and could read a < as markup. The label belongs
// to parent.
QLabel *plainLabel(const QString &text, const QString &style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

// Lets a label be narrower than its text. Its size hint would otherwise press against the fixed
// width of the page; with the Ignored policy it takes the width the layout has, wraps, and grows
// in height instead.
void makeShrinkable(QLabel *label)
{
    label->setWordWrap(true);
    label->setMinimumWidth(0);
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// What this computer does with a wording written for another platform.
QString localWording(QString text)
{
    // The phrases are matched exactly and with case: "Recordings stay on this Mac either way"
    // becomes "Recordings stay on this computer either way", and text with neither phrase comes
    // back unchanged. New wording has to use one of these two forms to be adapted.
    text.replace(QStringLiteral("this Mac"), QStringLiteral("this computer"));
    text.replace(QStringLiteral("your Mac"), QStringLiteral("your computer"));
    return text;
}

} // namespace

// Shortens a path for display; the stored path is not touched. With "/home/me" as home,
// "/home/me/Videos" becomes "~/Videos" and home itself becomes "~".
QString shortenedFolderPath(const QString &path)
{
    const QString home = QDir::homePath();
    // The home part must be followed by a slash or be the whole path. That keeps "/home/media" as
    // it is: it starts with "/home/me", but the next character is a "d". An empty home would match
    // every path, so it is ruled out first.
    if (!home.isEmpty() && path.startsWith(home, Qt::CaseSensitive)
        && (path.size() == home.size() || path.at(home.size()) == QLatin1Char('/')))
        return QStringLiteral("~") + path.mid(home.size());
    return path;
}

// The order matters: setupUi creates the two combo boxes that the device loader is given, so the
// loader comes after it. No load is asked for here; that waits until the settings page is opened.
Sidebar::Sidebar(QWidget *parent)
    : QFrame(parent)
{
    setFixedWidth(kOpenWidth);
    setObjectName(QStringLiteral("sidebar"));
    setAttribute(Qt::WA_StyledBackground);
    setupUi();
    m_deviceLoader = new CaptureDeviceLoader(cameraCombo, micCombo, this);
    m_deviceLoader->setSource(CaptureDeviceSource::system());
    const ThemePalette palette;
    // Selects by object name, so the left border and the fill apply to the panel and not to the
    // frames and labels inside it.
    setStyleSheet(QStringLiteral("QFrame#sidebar { background-color: %1; border-left: 1px solid "
                                 "rgba(255,255,255,0.06); }")
                      .arg(QLatin1String(palette.panel)));
}

Sidebar::~Sidebar()
{
    // The tiles outlive this body (the widget tree deletes them later); their
    // destroyed handlers would edit the lists below after they are gone.
    // Tiles already taken out of the feed but not yet deleted are still in
    // the feed's container: every object in it is cut loose.
    QList<QObject *> tiles(snapshotCards.cbegin(), snapshotCards.cend());
    for (QWidget *tile : std::as_const(tilesByKey))
        tiles.append(tile);
    if (feedContainer)
        tiles += feedContainer->findChildren<QObject *>();
    // A tile can be in more than one of these lists and is then visited again, which does no harm,
    // as its connections to the sidebar are already gone. The children are done too, since a
    // button inside a tile can have its own connection to the sidebar. Connections to other
    // receivers stay.
    for (QObject *tile : std::as_const(tiles)) {
        disconnect(tile, nullptr, this, nullptr);
        const QList<QObject *> inside = tile->findChildren<QObject *>();
        for (QObject *child : inside)
            disconnect(child, nullptr, this, nullptr);
    }
    snapshotCards.clear();
    tilesByKey.clear();
    notePreviewsByKey.clear();
    pencilsByKey.clear();
    aiCards.clear();
}

// Builds the header, the token row and the three pages, then connects them. The connections come
// last because the feed page's buttons are made by buildFeedPage; the settings page makes its own
// connections.
void Sidebar::setupUi()
{
    const ThemePalette palette;
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    connectionHeader = new QFrame(this);
    connectionHeader->setFixedHeight(44);
    connectionHeader->setStyleSheet(QStringLiteral("QFrame { background-color: %1; border-bottom: 1px solid "
                                                   "rgba(255,255,255,0.06); }")
                                        .arg(QLatin1String(palette.panel)));
    auto *header = new QHBoxLayout(connectionHeader);
    header->setContentsMargins(16, 0, 12, 0);
    header->setSpacing(8);
    statusDot = new QLabel(connectionHeader);
    statusDot->setFixedSize(7, 7);
    statusLabel = new QLabel(QStringLiteral("Waiting for connection"), connectionHeader);
    statusLabel->setTextFormat(Qt::PlainText);
    statusLabel->setMinimumWidth(0);
    // A long status text is cut off instead of pushing the account chip and the gear out of the
    // fixed width.
    statusLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header->addWidget(statusDot, 0, Qt::AlignVCenter);
    header->addWidget(statusLabel, 1, Qt::AlignVCenter);
    accountChip = new AccountChip(connectionHeader);
    header->addWidget(accountChip, 0, Qt::AlignVCenter);
    auto *rule = new QFrame(connectionHeader);
    rule->setFrameShape(QFrame::VLine);
    rule->setFixedSize(1, 18);
    rule->setStyleSheet(QStringLiteral("QFrame { color: rgba(255,255,255,0.14);   background: rgba(255,255,255,0.14); "
                                       "border: none; }"));
    header->addWidget(rule, 0, Qt::AlignVCenter);
    gearButton = new GearButton(connectionHeader);
    header->addWidget(gearButton, 0, Qt::AlignVCenter);
    root->addWidget(connectionHeader);
    // The idle look of the header.
    const QString idleText = statusLabel->text();
    // Runs before the page stack is made, to style the label and the dot. An empty state counts as
    // not connected, so both get the muted colour.
    updateConnectionState(idleText, QString());

    tokenRow = new QWidget(this);
    tokenRow->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    auto *tokenLayout = new QVBoxLayout(tokenRow);
    tokenLayout->setContentsMargins(16, 8, 16, 4);
    tokenLayout->setSpacing(0);
    tokenDisplay = new TokenDisplay(tokenRow);
    tokenLayout->addWidget(tokenDisplay);
    root->addWidget(tokenRow);

    // The order of adding fixes the page numbers that updatePage uses: 0 waiting, 1 feed, 2
    // settings. A page put in between would shift them.
    pageStack = new QStackedWidget(this);
    root->addWidget(pageStack, 1);
    waitingPage = buildWaitingPage();
    pageStack->addWidget(waitingPage);
    feedPage = buildFeedPage();
    pageStack->addWidget(feedPage);
    settingsPage = buildSettingsPage();
    pageStack->addWidget(settingsPage);
    pageStack->setCurrentIndex(0);

    // These pass the click on unchanged. The account section of the settings page emits the same
    // three signals from its own buttons, so receivers need one connection for both places.
    connect(accountChip, &AccountChip::signOutClicked, this, &Sidebar::signOutClicked);
    connect(accountChip, &AccountChip::signInClicked, this, &Sidebar::signInClicked);
    connect(accountChip, &AccountChip::manageAccountClicked, this, &Sidebar::manageAccountClicked);
    connect(gearButton, &QPushButton::clicked, this, &Sidebar::onGearClicked);
    connect(summaryButton, &QPushButton::clicked, this, &Sidebar::summaryRequested);
    connect(extractTextButton, &QPushButton::clicked, this, &Sidebar::extractTextRequested);
    connect(exportButton, &QPushButton::clicked, this, &Sidebar::showExportMenu);
}

// A static page: a play mark and three lines of help. No pointer to its parts is kept, so the
// sidebar cannot change them later.
QWidget *Sidebar::buildWaitingPage()
{
    const ThemePalette palette;
    auto *page = new QWidget;
    page->setMaximumWidth(kOpenWidth);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(16, 20, 16, 16);
    layout->setSpacing(0);
    // Spare height is split 1 to 2 between this stretch and the one at the end, so the text sits
    // above the middle: 300 px to spare gives 100 above and 200 below.
    layout->addStretch(1);
    auto *glyph = plainLabel(QStringLiteral("\u25B6"),
                             QStringLiteral("QLabel { color: rgba(%1, 0.40); font-size: 28px; background: "
                                            "transparent; border: none; }")
                                 .arg(rgbTriple(palette.textMuted)),
                             page);
    glyph->setFixedSize(48, 48);
    glyph->setAlignment(Qt::AlignCenter);
    layout->addWidget(glyph, 0, Qt::AlignHCenter);
    auto *ready = plainLabel(QStringLiteral("Ready to connect"),
                             QStringLiteral("QLabel { color: %1; font-size: 16px; font-weight: 600; background: "
                                            "transparent; border: none; padding-top: 8px; }")
                                 .arg(QLatin1String(palette.textSecondary)),
                             page);
    ready->setAlignment(Qt::AlignCenter);
    layout->addWidget(ready);
    // Two lines share this style; %2 is left open for an extra rule, which the first of them uses
    // for its padding.
    const QString hintStyle = QStringLiteral("QLabel { color: %1; font-size: 14px; font-weight: 400; background: "
                                             "transparent; border: none;%2 }");
    auto *open = plainLabel(QStringLiteral("Open Control Centre on your iPhone and tap Screen Mirroring"),
                            hintStyle.arg(QLatin1String(palette.textMuted), QStringLiteral(" padding: 4px 8px;")), page);
    open->setAlignment(Qt::AlignCenter);
    makeShrinkable(open);
    layout->addWidget(open);
    layout->addSpacing(24);
    auto *gearHint = plainLabel(QStringLiteral("Tap the gear icon to configure AirPlay settings"),
                                hintStyle.arg(QLatin1String(palette.textMuted), QString()), page);
    gearHint->setAlignment(Qt::AlignCenter);
    makeShrinkable(gearHint);
    layout->addWidget(gearHint);
    layout->addStretch(2);
    return page;
}

// A scrolling column over a bar of three actions. The bar is outside the scroll area, so it stays
// in reach however long the feed grows.
QWidget *Sidebar::buildFeedPage()
{
    const ThemePalette palette;
    auto *page = new QWidget;
    page->setMaximumWidth(kOpenWidth);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    feedScroll = new QScrollArea(page);
    feedScroll->setWidgetResizable(true);
    feedScroll->setFrameShape(QFrame::NoFrame);
    // Feed content has to fit the width: with no sideways bar, what is wider than the sidebar is
    // cut off.
    feedScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    feedScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    feedScroll->setStyleSheet(scrollStyle());
    feedContainer = new QWidget;
    feedContainer->setMaximumWidth(kOpenWidth);
    feedContainer->setStyleSheet(QStringLiteral("background: transparent;"));
    feedLayout = new QVBoxLayout(feedContainer);
    feedLayout->setContentsMargins(16, 12, 16, 12);
    feedLayout->setSpacing(10);

    // This hint is an item of the feed's layout just as the tiles are, so feedItemCount has to
    // leave it out by comparing pointers.
    recapPlaceholder = new QWidget(feedContainer);
    auto *placeholderLayout = new QVBoxLayout(recapPlaceholder);
    placeholderLayout->setContentsMargins(8, 24, 8, 8);
    placeholderLayout->setSpacing(10);
    auto *capturing = plainLabel(QStringLiteral("Capturing your session"),
                                 QStringLiteral("QLabel { color: %1; font-size: 16px; font-weight: 600; background: "
                                                "transparent; border: none; }")
                                     .arg(QLatin1String(palette.textSecondary)),
                                 recapPlaceholder);
    capturing->setAlignment(Qt::AlignCenter);
    makeShrinkable(capturing);
    placeholderLayout->addWidget(capturing);
    auto *how = plainLabel(
        QStringLiteral("Drop a pin or annotate the mirrored screen \u2014 each tap captures a thumbnail here."),
        QStringLiteral("QLabel { color: %1; font-size: 13px; font-weight: 400; background: transparent; border: none; "
                       "padding: 0 6px; }")
            .arg(QLatin1String(palette.textMuted)),
        recapPlaceholder);
    how->setAlignment(Qt::AlignCenter);
    makeShrinkable(how);
    placeholderLayout->addWidget(how);
    feedLayout->addWidget(recapPlaceholder);
    // An item without a widget; it takes the spare height, so the content stays at the top.
    // feedItemCount skips it because its widget is null.
    feedLayout->addStretch(0);
    feedScroll->setWidget(feedContainer);
    layout->addWidget(feedScroll, 1);

    recapActionBar = new QWidget(page);
    recapActionBar->setObjectName(QStringLiteral("recapActionBar"));
    recapActionBar->setAttribute(Qt::WA_StyledBackground);
    recapActionBar->setStyleSheet(QStringLiteral("QWidget#recapActionBar { background-color: %1;   border-top: 1px "
                                                 "solid rgba(255,255,255,0.06); }")
                                      .arg(QLatin1String(palette.panel)));
    auto *bar = new QHBoxLayout(recapActionBar);
    bar->setContentsMargins(16, 10, 16, 12);
    bar->setSpacing(8);
    const QString primary =
        QStringLiteral("QPushButton { color: #FFFFFF; font-size: 13px; font-weight: 600; background-color: %1; border: "
                       "1px solid %1; border-radius: 8px; padding: 0 10px; min-height: 36px; } QPushButton:hover { "
                       "background-color: %2; border-color: %2; } QPushButton:disabled { color: rgba(255,255,255,0.55); "
                       "background-color: rgba(108,99,255,0.30); border-color: rgba(108,99,255,0.30); }")
            .arg(QLatin1String(palette.accent), QLatin1String(palette.accentHover));
    const QString secondary =
        QStringLiteral("QPushButton { color: %1; font-size: 13px; font-weight: 600; background-color: "
                       "rgba(255,255,255,0.07); border: 1px solid rgba(255,255,255,0.16); border-radius: 8px; padding: "
                       "0 10px; min-height: 36px; } QPushButton:hover { background-color: rgba(255,255,255,0.11); "
                       "border-color: rgba(255,255,255,0.28); } QPushButton:disabled { color: rgba(255,255,255,0.30); "
                       "background-color: rgba(255,255,255,0.03); border-color: rgba(255,255,255,0.08); }")
            .arg(QLatin1String(palette.textPrimary));
    // Makes one bar button. The equal stretch shares the bar out among the three, and the style
    // passed in has to include a disabled look, as that is how they first appear.
    const auto action = [&](const QString &text, const QString &name, const QString &tip, const QString &style) {
        auto *button = new QPushButton(text, recapActionBar);
        button->setCursor(Qt::PointingHandCursor);
        button->setAccessibleName(name);
        button->setToolTip(tip);
        button->setStyleSheet(style);
        // A fresh feed has nothing to summarise, extract or export, so code that adds content has
        // to enable the buttons.
        button->setEnabled(false);
        bar->addWidget(button, 1);
        return button;
    };
    summaryButton = action(QStringLiteral("Summary"), QStringLiteral("Generate AI summary"),
                           QStringLiteral("Generate an AI summary across every captured thumbnail. Uses tokens."), primary);
    extractTextButton = action(
        QStringLiteral("Extract Text"), QStringLiteral("Extract text from thumbnails"),
        QStringLiteral("Pull text from every thumbnail (local OCR \u2014 no tokens). Saved to the session folder."),
        secondary);
    exportButton = action(QStringLiteral("Export \u25BE"), QStringLiteral("Export session"),
                          QStringLiteral("Export the captured session as PDF or PowerPoint."), secondary);
    layout->addWidget(recapActionBar, 0);
    return page;
}

// Builds the page in one pass: style strings, the frame with its back link and scroll area, helper
// lambdas, ten sections, and the connections. The helpers capture locals by reference and must not
// be stored. The signal handlers at the end capture this or nothing, since they outlive the call.
QWidget *Sidebar::buildSettingsPage()
{
    // Chained arg calls fill the lowest marker still open, so their order has to follow the
    // numbers: the colour goes to %1, then 13 to %2.
    const QString rowTitleStyle =
        QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: 600; background: transparent; border: none; }")
            .arg(QLatin1String(kTextPrimary))
            .arg(13);
    const QString captionStyle = QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; "
                                                "border: none; }")
                                     .arg(QLatin1String(kTextSecondary))
                                     .arg(12);
    // Filled in four steps: %1 to %3, then %4, then %5, then %6 and %7. On focus the border gains
    // 1 px and the padding loses 1 px (1 + 12 = 2 + 11 at the sides), so the text does not move.
    const QString fieldStyle =
        QStringLiteral("QLineEdit { background-color: %1; color: %2; border: 1px solid %3; border-radius: %4px; "
                       "padding: 8px 12px; font-size: %5px; } QLineEdit:hover { border-color: %6; } QLineEdit:focus { "
                       "border: 2px solid %7; padding: 7px 11px; }")
            .arg(QLatin1String(kFieldBackground), QLatin1String(kTextPrimary), QLatin1String(kBorder))
            .arg(10)
            .arg(13)
            .arg(QLatin1String(kHoverBorder), QLatin1String(kFocusRing));
    // The popup list is styled apart from the closed box but shares its text and border colours:
    // %1 and %2 occur in both rules, and one arg call fills them together.
    const QString listStyle =
        QStringLiteral("QComboBox { background: transparent; color: %1; border: 1px solid %2; border-radius: 17px; "
                       "padding: 0 14px; font-size: 12px; min-height: 34px; max-height: 34px; } QComboBox:hover { "
                       "background: %3; } QComboBox:focus { border: 2px solid %4; } QComboBox::drop-down { border: "
                       "none; width: 22px; } QComboBox::down-arrow { image: none; } QComboBox QAbstractItemView { "
                       "background: %5; color: %1; border: 1px solid %2; border-radius: 10px; padding: 4px; "
                       "selection-background-color: %6; }")
            .arg(QLatin1String(kTextPrimary), QLatin1String(kBorder), QLatin1String(kHoverFill),
                 QLatin1String(kFocusRing), QLatin1String(kCard), QLatin1String(kSelection));
    // The focus border is 1 px wider and the side padding 1 px smaller, 1 + 14 = 2 + 13, so the
    // caption keeps its place.
    const QString outlineStyle =
        QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 10px; "
                       "font-size: 12px; font-weight: 600; padding: 0 14px; min-height: 34px; } QPushButton:hover { "
                       "background: %3; } QPushButton:pressed { background: transparent; } QPushButton:focus { border: "
                       "2px solid %4; padding: 0 13px; }")
            .arg(QLatin1String(kTextPrimary), QLatin1String(kBorder), QLatin1String(kHoverFill),
                 QLatin1String(kFocusRing));
    // Makes a button look like a link. The unfocused border is transparent and not absent, to keep
    // room for the focus ring: 1 + 4 px at the side becomes 2 + 3, and nothing shifts.
    const QString linkStyle =
        QStringLiteral("QPushButton { color: %1; background: transparent; border: 1px solid transparent; "
                       "border-radius: 6px; padding: 2px 4px; text-align: left; font-size: %2px; font-weight: 500; } "
                       "QPushButton:hover { color: %3; text-decoration: underline; } QPushButton:focus { border: 2px "
                       "solid %4; padding: 1px 3px; }")
            .arg(QLatin1String(kLink))
            .arg(12)
            .arg(QLatin1String(kLinkHover), QLatin1String(kFocusRing));

    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("stageSettingsPage"));
    page->setMaximumWidth(kOpenWidth);
    page->setAttribute(Qt::WA_StyledBackground);
    page->setStyleSheet(QStringLiteral("#stageSettingsPage { background-color: %1; }").arg(QLatin1String(kPageBackground)));
    auto *pageLayout = new QVBoxLayout(page);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    pageLayout->setSpacing(0);

    // Placed above the scroll area, so the way back stays visible while the settings scroll.
    auto *back = new QPushButton(QStringLiteral("\u2190 Back to Stage"), page);
    back->setFlat(true);
    back->setCursor(Qt::PointingHandCursor);
    back->setFocusPolicy(Qt::StrongFocus);
    back->setAccessibleName(QStringLiteral("Back to Stage"));
    back->setToolTip(QStringLiteral("Return to the Stage."));
    back->setStyleSheet(QStringLiteral("QPushButton { color: %1; font-size: %2px; font-weight: 500; background: "
                                       "transparent; border: 1px solid transparent; border-radius: 6px; padding: 10px "
                                       "%3px 6px; text-align: left; } QPushButton:hover { color: %4; text-decoration: "
                                       "underline; } QPushButton:focus { border: 2px solid %5; }")
                            .arg(QLatin1String(kLink))
                            .arg(12)
                            .arg(16)
                            .arg(QLatin1String(kLinkHover), QLatin1String(kFocusRing)));
    pageLayout->addWidget(back);

    auto *scroll = new QScrollArea(page);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(scrollStyle());
    pageLayout->addWidget(scroll, 1);

    auto *body = new QWidget;
    body->setObjectName(QStringLiteral("stageSettingsBody"));
    body->setMaximumWidth(kOpenWidth);
    body->setAttribute(Qt::WA_StyledBackground);
    body->setStyleSheet(QStringLiteral("#stageSettingsBody { background-color: %1; }").arg(QLatin1String(kPageBackground)));
    auto *bodyLayout = new QVBoxLayout(body);
    bodyLayout->setContentsMargins(16, 0, 16, 16);
    bodyLayout->setSpacing(0);
    scroll->setWidget(body);

    bodyLayout->addWidget(plainLabel(QStringLiteral("Settings"),
                                     QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: 700; "
                                                    "background: transparent; border: none; }")
                                         .arg(QLatin1String(kTextPrimary))
                                         .arg(13),
                                     body));
    bodyLayout->addSpacing(12);
    // Shown when a setting could not be stored.
    saveWarningLabel = plainLabel(QStringLiteral("Couldn\u2019t save this setting \u2014 it applies until you quit"),
                                  QStringLiteral("QLabel { color: #F5A623; font-size: 12px; background: transparent; "
                                                 "border: none; padding-bottom: 12px; }"),
                                  body);
    saveWarningLabel->setObjectName(QStringLiteral("saveWarning"));
    makeShrinkable(saveWarningLabel);
    // Takes no room while hidden; showSaveWarning brings it up.
    saveWarningLabel->hide();
    bodyLayout->addWidget(saveWarningLabel);

    const auto addSectionHeader = [&](const QString &title) {
        bodyLayout->addWidget(plainLabel(title.toUpper(),
                                         QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: 600; "
                                                        "letter-spacing: 1px; background: transparent; border: none; "
                                                        "padding: 0 2px; }")
                                             .arg(QLatin1String(kTextSecondary))
                                             .arg(11),
                                         body));
        bodyLayout->addSpacing(8);
    };
    // Adds an empty card to the end of the page and returns its layout for the rows. The 24 px gap
    // behind it is added at once, so the next section header needs no space of its own.
    const auto addCard = [&]() {
        auto *card = new QFrame(body);
        card->setObjectName(QStringLiteral("scard"));
        // Selected by id, because the dividers and labels inside are QFrames too and would
        // otherwise take on the card's fill and rounded corners.
        card->setStyleSheet(QStringLiteral("QFrame#scard { background-color: %1; border: none; border-radius: %2px; }")
                                .arg(QLatin1String(kCard))
                                .arg(12));
        auto *cardLayout = new QVBoxLayout(card);
        cardLayout->setContentsMargins(0, 0, 0, 0);
        cardLayout->setSpacing(0);
        bodyLayout->addWidget(card);
        bodyLayout->addSpacing(24);
        return cardLayout;
    };
    // Returns the line so that a caller can hide it together with the row below it, as the account
    // section does.
    const auto addDivider = [&](QVBoxLayout *card) {
        auto *divider = new QFrame(body);
        divider->setFixedHeight(1);
        divider->setStyleSheet(QStringLiteral("QFrame { background: %1; border: none; }").arg(QLatin1String(kBorder)));
        card->addWidget(divider);
        return divider;
    };
    // addRow returns a layout, so the row widget itself is left here for a caller that has to show
    // and hide it. It is the row added last and must be read before the next addRow.
    QWidget *lastRow = nullptr;
    // Puts title and caption at the left and trailing, if not null, at the right. The returned
    // vertical layout lets the caller add something beneath them in full width, such as a list, a
    // field or the folder path.
    const auto addRow = [&](QVBoxLayout *card, const QString &title, const QString &caption, QWidget *trailing) {
        auto *row = new QWidget(body);
        row->setStyleSheet(QStringLiteral("background: transparent;"));
        auto *rowLayout = new QVBoxLayout(row);
        rowLayout->setContentsMargins(14, 12, 14, 12);
        rowLayout->setSpacing(8);
        auto *line = new QHBoxLayout;
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(16);
        auto *text = new QVBoxLayout;
        text->setContentsMargins(0, 0, 0, 0);
        text->setSpacing(2);
        text->addWidget(plainLabel(title, rowTitleStyle, row));
        if (!caption.isEmpty()) {
            auto *captionLabel = plainLabel(caption, captionStyle, row);
            makeShrinkable(captionLabel);
            text->addWidget(captionLabel);
        }
        line->addLayout(text, 1);
        if (trailing)
            line->addWidget(trailing, 0, Qt::AlignVCenter);
        rowLayout->addLayout(line);
        card->addWidget(row);
        lastRow = row;
        return rowLayout;
    };
    const auto makeButton = [&](const QString &text, const QString &name, const QString &tip) {
        auto *button = new QPushButton(text, body);
        button->setCursor(Qt::PointingHandCursor);
        button->setFocusPolicy(Qt::StrongFocus);
        button->setStyleSheet(outlineStyle);
        button->setAccessibleName(name);
        button->setToolTip(tip);
        return button;
    };
    // The start state is set here, before a handler is connected, so it is not reported as a
    // change. The fixed size matches the coordinates in SidebarSwitch::paintEvent, and the two
    // must change together.
    const auto makeSwitch = [&](const QString &name, const QString &tip, bool checked) -> QCheckBox * {
        auto *toggle = new SidebarSwitch(body);
        toggle->setCursor(Qt::PointingHandCursor);
        toggle->setFocusPolicy(Qt::StrongFocus);
        toggle->setFixedSize(68, 24);
        toggle->setChecked(checked);
        toggle->setAccessibleName(name);
        toggle->setToolTip(tip);
        return toggle;
    };
    // Entry 0 is a prompt with an empty id, which is what currentCameraId and currentMicId return
    // while it is selected.
    const auto makeList = [&](const QString &name, const QString &tip, const QString &prompt) {
        auto *list = new QComboBox(body);
        list->setCursor(Qt::PointingHandCursor);
        list->setFocusPolicy(Qt::StrongFocus);
        list->setAccessibleName(name);
        list->setToolTip(tip);
        list->setStyleSheet(listStyle);
        list->setFixedHeight(34);
        list->setMinimumWidth(0);
        // A long device name would otherwise widen the list beyond the card; with Ignored it takes
        // the width of the row.
        list->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        list->addItem(prompt, QByteArray());
        return list;
    };

    // There are two sources: the receiver name, PIN, sessions folder and usage-data choice come
    // from the store, while voice clarity, echo cancellation and Focus Mode are read from
    // QSettings.
    SettingsStore &store = SettingsStore::instance();
    QSettings settings;

    // 1. Devices
    addSectionHeader(QStringLiteral("Devices"));
    QVBoxLayout *card = addCard();
    cameraCombo = makeList(QStringLiteral("Camera"), QStringLiteral("Choose the camera that records your presenter bubble."),
                           QStringLiteral("Select to detect cameras\u2026"));
    // With no trailing widget, the list goes into the returned layout, under the text, where it
    // gets the full width of the row.
    addRow(card, QStringLiteral("Camera"), QStringLiteral("Drives the camera bubble and Presenter mode"), nullptr)
        ->addWidget(cameraCombo);
    addDivider(card);
    micCombo = makeList(QStringLiteral("Microphone"), QStringLiteral("Choose the microphone recorded with every session."),
                        QStringLiteral("Select to detect microphones\u2026"));
    addRow(card, QStringLiteral("Microphone"), QStringLiteral("Recorded with every session"), nullptr)->addWidget(micCombo);
    // The lists hold just their prompts so far. onGearClicked looks at this flag and has them
    // filled, so building the sidebar does not ask for devices.
    deviceListsPopulated = false;
    addDivider(card);
    micTestButton = makeButton(QStringLiteral("Test Microphone"), QStringLiteral("Test microphone"),
                               QStringLiteral("Records a few seconds and plays them back so you can check your level "
                                              "\u2014 the test never saves anything."));
    QVBoxLayout *testRow = addRow(card, QStringLiteral("Microphone test"),
                                  QStringLiteral("Speak normally \u2014 the bar should move as you talk"), micTestButton);
    micLevelBar = new QProgressBar(body);
    // setMicLevel relies on this range: it maps a level from 0 to 1 onto 0 to 100.
    micLevelBar->setRange(0, 100);
    micLevelBar->setValue(0);
    micLevelBar->setFixedHeight(4);
    micLevelBar->setTextVisible(false);
    micLevelBar->setAccessibleName(QStringLiteral("Microphone test level"));
    micLevelBar->setToolTip(QStringLiteral("Live microphone level while the test is running."));
    micLevelBar->setStyleSheet(QStringLiteral("QProgressBar { background: %1; border: none; border-radius: 2px; "
                                              "min-height: 4px; max-height: 4px; } QProgressBar::chunk { background: "
                                              "%2; border-radius: 2px; }")
                                   .arg(QLatin1String(kBorder), QLatin1String(kLevel)));
    // Hidden until setMicTestActive(true). The result line below is separate and waits for a text
    // from setMicTestLabel.
    micLevelBar->hide();
    testRow->addWidget(micLevelBar);
    micTestLabel = plainLabel(QString(),
                              QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; border: "
                                             "none; }")
                                  .arg(QLatin1String(kTextSecondary))
                                  .arg(11),
                              body);
    micTestLabel->setWordWrap(true);
    micTestLabel->hide();
    testRow->addWidget(micTestLabel);

    // 2. Voice
    addSectionHeader(QStringLiteral("Voice"));
    card = addCard();
    // On when nothing is stored yet. The key has to be the same as in the toggled handler below,
    // or the user's choice would be lost at the next start.
    voiceClaritySwitch = makeSwitch(QStringLiteral("Voice clarity"),
                                    QStringLiteral("Reduces background noise and keyboard clatter in your mic track. "
                                                   "Applies from the next recording."),
                                    settings.value(QStringLiteral("Audio/voiceClarity"), true).toBool());
    addRow(card, QStringLiteral("Voice clarity"),
           QStringLiteral("Reduces background noise and keyboard clatter in your mic track"), voiceClaritySwitch);
    addDivider(card);
    echoCancellationSwitch = makeSwitch(QStringLiteral("Echo cancellation"),
                                        QStringLiteral("Stops speaker audio bleeding back into the microphone. "
                                                       "Recommended when system audio is recorded."),
                                        settings.value(QStringLiteral("Audio/echoCancellation"), true).toBool());
    addRow(card, QStringLiteral("Echo cancellation"), QStringLiteral("Stops speaker audio bleeding back into the microphone"),
           echoCancellationSwitch);

    // 3. AirPlay
    addSectionHeader(QStringLiteral("AirPlay"));
    card = addCard();
    receiverNameEdit = new QLineEdit(body);
    receiverNameEdit->setPlaceholderText(QStringLiteral("e.g. Living Room TV"));
    // Set before textChanged is connected, so loading the stored name does not start the commit
    // timer.
    receiverNameEdit->setText(store.receiverName());
    receiverNameEdit->setStyleSheet(fieldStyle);
    receiverNameEdit->setFixedHeight(36);
    receiverNameEdit->setMinimumWidth(0);
    receiverNameEdit->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    receiverNameEdit->setAccessibleName(QStringLiteral("Receiver name"));
    receiverNameEdit->setToolTip(QStringLiteral("The name iPhones see when they discover Velmarinth over AirPlay."));
    addRow(card, QStringLiteral("Receiver name"),
           localWording(QStringLiteral("How this Mac appears in Screen Mirroring on the iPhone")), nullptr)
        ->addWidget(receiverNameEdit);
    addDivider(card);
    pinSwitch = makeSwitch(QStringLiteral("Require PIN for pairing"),
                           QStringLiteral("Shows a 4-digit PIN on screen that the iPhone must enter before mirroring "
                                          "starts."),
                           store.requirePin());
    addRow(card, QStringLiteral("Require PIN for pairing"),
           QStringLiteral("Shows a 4-digit PIN the iPhone must enter before mirroring starts"), pinSwitch);

    // 4. Recording
    addSectionHeader(QStringLiteral("Recording"));
    card = addCard();
    // Starts on with each new page: no stored value is read, and its toggled signal is passed on
    // as systemAudioChanged.
    systemAudioSwitch = makeSwitch(QStringLiteral("Capture system audio"),
                                   localWording(QStringLiteral("Records what your Mac plays \u2014 music, calls and app "
                                                               "sounds \u2014 alongside your microphone.")),
                                   true);
    addRow(card, QStringLiteral("Capture system audio"),
           localWording(QStringLiteral("Records what your Mac plays alongside your microphone")), systemAudioSwitch);

    // 5. Storage
    addSectionHeader(QStringLiteral("Storage"));
    card = addCard();
    chooseFolderButton = makeButton(QStringLiteral("Choose\u2026"), QStringLiteral("Choose sessions folder"),
                                    QStringLiteral("Pick the folder where new recordings and sessions are saved."));
    // No caption here: the path takes its place underneath, in a label that chooseSessionsFolder
    // can update.
    QVBoxLayout *folderRow = addRow(card, QStringLiteral("Sessions folder"), QString(), chooseFolderButton);
    const QString folder = store.sessionsFolder();
    sessionsFolderLabel = plainLabel(shortenedFolderPath(folder), captionStyle, body);
    makeShrinkable(sessionsFolderLabel);
    sessionsFolderLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Shows the path in full, where the label shortens it. Tool tips accept rich text, so the path
    // is escaped first; a folder name with a < in it is then shown as it is.
    sessionsFolderLabel->setToolTip(Qt::convertFromPlainText(folder, Qt::WhiteSpaceNormal));
    folderRow->addWidget(sessionsFolderLabel);

    // 6. Privacy
    addSectionHeader(QStringLiteral("Privacy"));
    card = addCard();
    analyticsSwitch = makeSwitch(QStringLiteral("Share usage data"),
                                 QStringLiteral("Helps improve Velmarinth. We collect how you use the app \u2014 never "
                                                "your recordings or what's on your screen. If you're signed in, it's "
                                                "linked to your account. You can change this anytime."),
                                 store.analyticsEnabled());
    QVBoxLayout *privacyRow = addRow(card, QStringLiteral("Share usage data"),
                                     QStringLiteral("How you use the app \u2014 never your recordings. Linked to your "
                                                    "account if you're signed in"),
                                     analyticsSwitch);
    auto *whatWeCollect = new QPushButton(QStringLiteral("What we collect"), body);
    whatWeCollect->setFlat(true);
    whatWeCollect->setCursor(Qt::PointingHandCursor);
    whatWeCollect->setFocusPolicy(Qt::StrongFocus);
    whatWeCollect->setStyleSheet(linkStyle);
    whatWeCollect->setAccessibleName(QStringLiteral("What we collect"));
    whatWeCollect->setToolTip(QStringLiteral("Opens the analytics privacy article in your browser."));
    privacyRow->addWidget(whatWeCollect, 0, Qt::AlignLeft);

    // 7. Display
    addSectionHeader(QStringLiteral("Display"));
    card = addCard();
    // The stored value sets the look of the switch and nothing more: its handler is connected
    // further down, so Focus Mode is not entered while the page is being built.
    focusModeSwitch = makeSwitch(QStringLiteral("Focus Mode"),
                                 keyChordText(QStringLiteral("Hides the sidebar, system bar and title bar so only the "
                                                             "video and floating toolbar remain. Shortcut: \u2318\u21E7F.")),
                                 settings.value(QStringLiteral("FocusMode/enabled"), false).toBool());
    addRow(card, QStringLiteral("Focus Mode"),
           keyChordText(QStringLiteral("Hides the sidebar and bars \u2014 only the video and floating toolbar remain "
                                       "\u00B7 \u2318\u21E7F")),
           focusModeSwitch);

    // 8. Account
    addSectionHeader(QStringLiteral("Account"));
    card = addCard();
    auto *accountRow = new QWidget(body);
    accountRow->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *accountLayout = new QHBoxLayout(accountRow);
    accountLayout->setContentsMargins(14, 12, 14, 12);
    accountLayout->setSpacing(16);
    auto *accountText = new QVBoxLayout;
    accountText->setContentsMargins(0, 0, 0, 0);
    accountText->setSpacing(2);
    accountTitleLabel = plainLabel(QStringLiteral("Not signed in"), rowTitleStyle, accountRow);
    accountTitleLabel->setMinimumWidth(0);
    // An e-mail address has no spaces to wrap at, so the title is cut short instead of widening
    // the row; setUserProfile puts the full address in the tool tip.
    accountTitleLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    accountDetailLabel = plainLabel(
        localWording(QStringLiteral("Recordings stay on this Mac either way \u2014 signing in connects your plan and AI")),
        captionStyle, accountRow);
    makeShrinkable(accountDetailLabel);
    accountText->addWidget(accountTitleLabel);
    accountText->addWidget(accountDetailLabel);
    accountLayout->addLayout(accountText, 1);
    // Both buttons share one spot: setUserProfile shows either the subscription button or the
    // sign-in button, and the hidden one takes no room.
    auto *accountButtons = new QWidget(accountRow);
    accountButtons->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *buttonsLayout = new QVBoxLayout(accountButtons);
    buttonsLayout->setContentsMargins(0, 0, 0, 0);
    buttonsLayout->setSpacing(0);
    manageAccountButton = makeButton(QStringLiteral("Manage subscription"), QStringLiteral("Manage subscription"),
                                     QStringLiteral("Opens your billing portal in the browser \u2014 plan, payment "
                                                    "method and invoices."));
    manageAccountButton->setParent(accountButtons);
    signInButton = makeButton(QStringLiteral("Sign in"), QStringLiteral("Sign in"),
                              QStringLiteral("Signs in to connect your plan and AI features."));
    signInButton->setParent(accountButtons);
    buttonsLayout->addWidget(manageAccountButton);
    buttonsLayout->addWidget(signInButton);
    accountLayout->addWidget(accountButtons, 0, Qt::AlignVCenter);
    card->addWidget(accountRow);
    // The divider and the row below it are kept in members because both are hidden while signed
    // out; hiding the row alone would leave a stray line at the end of the card.
    signOutDivider = addDivider(card);
    auto *signOutButton = makeButton(QStringLiteral("Sign out"), QStringLiteral("Sign out"),
                                     localWording(QStringLiteral("Signs out of your account on this Mac.")));
    addRow(card, QStringLiteral("Sign out"),
           localWording(QStringLiteral("Recordings and sessions stay on this Mac \u2014 signing out only disconnects "
                                       "your plan and AI")),
           signOutButton);
    signOutRow = lastRow;
    // The page starts in its signed-out form, matching the texts above, until setUserProfile is
    // given an address.
    manageAccountButton->hide();
    signOutDivider->hide();
    signOutRow->hide();

    // 9. Updates
    addSectionHeader(QStringLiteral("Updates"));
    card = addCard();
    auto *checkNow = makeButton(QStringLiteral("Check now"), QStringLiteral("Check for updates"),
                                QStringLiteral("Checks for a newer version of Velmarinth right away."));
    addRow(card, QStringLiteral("Version %1").arg(QCoreApplication::applicationVersion()),
           QStringLiteral("Velmarinth also checks for updates automatically"), checkNow);

    // 10. Help
    addSectionHeader(QStringLiteral("Help"));
    card = addCard();
    auto *tour = makeButton(QStringLiteral("Take the tour"), QStringLiteral("Take the tour"),
                            QStringLiteral("Replays the quick walkthrough of recording, Smart Capture, editing, and "
                                           "export."));
    addRow(card, QStringLiteral("Guided tour"),
           QStringLiteral("A quick walkthrough of recording, Smart Capture, editing, and export."), tour);

    auto *footer = plainLabel(QStringLiteral("Settings save instantly \u2014 no Apply, no OK."),
                              QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; border: "
                                             "none; }")
                                  .arg(QLatin1String(kTextSecondary))
                                  .arg(11),
                              body);
    footer->setAlignment(Qt::AlignHCenter);
    footer->setWordWrap(true);
    bodyLayout->addWidget(footer);
    bodyLayout->addStretch(0);

    // Connections last: building the page emits nothing.
    m_receiverNameTimer = new QTimer(this);
    // Waits for a pause in typing: one second without a change sends the name once, not once per
    // letter.
    m_receiverNameTimer->setSingleShot(true);
    m_receiverNameTimer->setInterval(1000);
    connect(back, &QPushButton::clicked, this, &Sidebar::closeSettingsPage);
    // Reports the id kept with the entry, not its text. The prompt gives an empty id, and so does
    // index -1, which a combo box signals when it is emptied; receivers have to take that as no
    // device.
    connect(cameraCombo, &QComboBox::currentIndexChanged, this,
            [this](int index) { emit cameraDeviceChanged(cameraCombo->itemData(index).toByteArray()); });
    connect(micCombo, &QComboBox::currentIndexChanged, this,
            [this](int index) { emit micDeviceChanged(micCombo->itemData(index).toByteArray()); });
    connect(micTestButton, &QPushButton::clicked, this, &Sidebar::testMicClicked);
    // Stored first and announced second, so a receiver that reads QSettings finds the new value.
    // The handler makes its own QSettings object, because the local one above is gone by the time
    // it runs.
    connect(voiceClaritySwitch, &QCheckBox::toggled, this, [this](bool on) {
        QSettings().setValue(QStringLiteral("Audio/voiceClarity"), on);
        emit voiceClarityChanged(on);
    });
    connect(echoCancellationSwitch, &QCheckBox::toggled, this, [this](bool on) {
        QSettings().setValue(QStringLiteral("Audio/echoCancellation"), on);
        emit echoCancellationChanged(on);
    });
    // start() on a running timer begins the wait anew, so the name goes out after the last
    // keystroke. qOverload picks the start without arguments; the signal's text is dropped.
    connect(receiverNameEdit, &QLineEdit::textChanged, m_receiverNameTimer, qOverload<>(&QTimer::start));
    // Enter or leaving the field commits at once. The timer is not stopped by that, so the same
    // name can be reported a second time when it runs out.
    connect(receiverNameEdit, &QLineEdit::editingFinished, this, &Sidebar::commitReceiverName);
    connect(m_receiverNameTimer, &QTimer::timeout, this, &Sidebar::commitReceiverName);
    // The PIN and system audio switches are passed on as signals and store nothing here; keeping
    // the value is up to the receiver.
    connect(pinSwitch, &QCheckBox::toggled, this, &Sidebar::pinToggleChanged);
    connect(systemAudioSwitch, &QCheckBox::toggled, this, &Sidebar::systemAudioChanged);
    connect(chooseFolderButton, &QPushButton::clicked, this, &Sidebar::chooseSessionsFolder);
    connect(analyticsSwitch, &QCheckBox::toggled, this, &Sidebar::analyticsToggleChanged);
    connect(whatWeCollect, &QPushButton::clicked, this, [] {
        QDesktopServices::openUrl(QUrl(SettingsStore::instance().webSiteUrl() + QStringLiteral("/help/analytics-privacy")));
    });
    // The window is looked up at the click, since the sidebar can be put into a window after it is
    // built. If the top-level widget is not a MainWindow, the cast gives null and the click
    // changes just the switch.
    connect(focusModeSwitch, &QCheckBox::toggled, this, [this](bool on) {
        if (auto *window = qobject_cast<MainWindow *>(this->window()))
            window->setFocusMode(on, FocusModeReason::Console);
    });
    connect(manageAccountButton, &QPushButton::clicked, this, &Sidebar::manageAccountClicked);
    connect(signInButton, &QPushButton::clicked, this, &Sidebar::signInClicked);
    connect(signOutButton, &QPushButton::clicked, this, &Sidebar::signOutClicked);
    // Emits the main window's own signal on its behalf; in another kind of window the button does
    // nothing.
    connect(checkNow, &QPushButton::clicked, this, [this] {
        if (auto *window = qobject_cast<MainWindow *>(this->window()))
            emit window->checkForUpdatesRequested();
    });
    connect(tour, &QPushButton::clicked, this, &Sidebar::tourRequested);
    return page;
}

// ---- pages ----------------------------------------------------------------------

int Sidebar::feedItemCount() const
{
    int count = 0;
    // A null layout ends the loop before its first step and gives 0. Stretches have no widget and
    // are skipped, as is the placeholder: a fresh feed holds exactly those two items and counts as
    // 0.
    for (int i = 0; feedLayout && i < feedLayout->count(); ++i) {
        QWidget *item = feedLayout->itemAt(i)->widget();
        if (item && item != recapPlaceholder)
            ++count;
    }
    return count;
}

// Settings win over the feed, and the feed over the waiting page. After a disconnect the feed
// stays while it has items: connected false with 3 tiles gives page 1, with none page 0.
void Sidebar::updatePage()
{
    if (!pageStack)
        return;
    if (settingsOpen)
        pageStack->setCurrentIndex(2);
    else if (connected || feedItemCount() > 0)
        pageStack->setCurrentIndex(1);
    else
        pageStack->setCurrentIndex(0);
}

// Works as a toggle. settingsOpen has to be set before updatePage is called, since that is where
// it is read.
void Sidebar::onGearClicked()
{
    if (settingsOpen) {
        closeSettingsPage();
        return;
    }
    settingsOpen = true;
    // populateDeviceLists sets the flag, so later openings keep the lists as they are and do not
    // load again.
    if (!deviceListsPopulated)
        populateDeviceLists();
    // active is a plain field of the button, so assigning it does not repaint; the update call
    // asks for that.
    gearButton->active = true;
    gearButton->update();
    updatePage();
}

// Reached from the back link, the gear and setSettingsButtonVisible; a second call does nothing.
// The page that follows is chosen from the state as it is now, which can differ from the page
// shown before settings were opened.
void Sidebar::closeSettingsPage()
{
    if (!settingsOpen)
        return;
    settingsOpen = false;
    if (gearButton) {
        gearButton->active = false;
        gearButton->update();
    }
    updatePage();
}

// exec blocks until the menu closes and runs an event loop meanwhile. It returns null when the
// menu is dismissed, which matches none of the three actions, so nothing is emitted. The menu
// lives on the stack and takes its actions with it, so the comparison has to happen here.
void Sidebar::showExportMenu()
{
    QMenu menu(this);
    QAction *pdf = menu.addAction(QStringLiteral("Export as PDF"));
    QAction *pptx = menu.addAction(QStringLiteral("Export as PowerPoint (.pptx)"));
    pptx->setToolTip(QStringLiteral("Builds the deck via Keynote.app, exports as .pptx"));
    QAction *key = menu.addAction(QStringLiteral("Export as Keynote (.key)"));
    key->setToolTip(QStringLiteral("Builds the deck via Keynote.app, saves as .key"));
    QAction *chosen = menu.exec(exportButton->mapToGlobal(QPoint(0, exportButton->height() + 4)));
    if (chosen == pdf)
        emit exportRequested(QStringLiteral("pdf"));
    else if (chosen == pptx)
        emit exportRequested(QStringLiteral("pptx"));
    else if (chosen == key)
        emit exportRequested(QStringLiteral("key"));
}

// Called by the timer and by editingFinished. Blank input is held back: "   " sends nothing, and "
// Desk " sends "Desk". The field itself is left as typed.
void Sidebar::commitReceiverName()
{
    const QString name = receiverNameEdit->text().trimmed();
    if (!name.isEmpty())
        emit receiverNameChanged(name);
}

// Replaces the one-second pause; 0 commits as soon as control returns to the event loop.
void Sidebar::setReceiverNameDelay(int ms)
{
    m_receiverNameTimer->setInterval(ms);
}

void Sidebar::chooseSessionsFolder()
{
    const QString current = SettingsStore::instance().sessionsFolder();
    // A function set in m_chooseFolder stands in for the system dialog and gets the same start
    // folder; like the dialog, it returns an empty string to cancel. DontResolveSymlinks keeps the
    // path as the user picked it.
    const QString chosen = m_chooseFolder
        ? m_chooseFolder(current)
        : QFileDialog::getExistingDirectory(this, QStringLiteral("Choose sessions folder"), current,
                                            QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // Cancelling or picking the current folder leads to no write and no signal. The comparison is
    // on the text, so the same folder written another way counts as new.
    if (chosen.isEmpty() || chosen == current)
        return;
    sessionsFolderLabel->setText(shortenedFolderPath(chosen));
    sessionsFolderLabel->setToolTip(Qt::convertFromPlainText(chosen, Qt::WhiteSpaceNormal));
    // The store keeps the new folder for this run even when settings.json
    // cannot be written (and says why in the log); the page says it too.
    if (!SettingsStore::instance().save({{QStringLiteral("sessions_folder"), chosen}}))
        showSaveWarning();
    // Sent after the save, and also when writing failed, since the new folder applies for this
    // run; a receiver that asks the store already gets it.
    emit sessionsFolderChanged(chosen);
}

void Sidebar::showSaveWarning()
{
    if (saveWarningLabel)
        saveWarningLabel->show();
}

// ---- opening and closing ----------------------------------------------------------

void Sidebar::ensureWidthAnimation()
{
    if (widthAnimation)
        return;
    // Created at the first slide and reused, so valueChanged is connected once; making another per
    // slide would leave several of them setting the width.
    widthAnimation = new QVariantAnimation(this);
    connect(widthAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setFixedWidth(value.toInt()); });
}

// Slides from 0 to kOpenWidth in 200 ms. A call while open does nothing, so it cannot restart a
// running slide. open changes at the start of the slide, not at its end.
void Sidebar::openSidebar()
{
    if (open)
        return;
    open = true;
    ensureWidthAnimation();
    // A closing slide may still be running. It is stopped and its finished handler removed, or the
    // end of this slide would run that handler as well. The valueChanged connection is left in
    // place, as both directions need it.
    widthAnimation->stop();
    disconnect(widthAnimation, &QVariantAnimation::finished, nullptr, nullptr);
    // Zero width goes before show(), so the panel does not flash at full width before the first
    // step.
    setFixedWidth(0);
    show();
    widthAnimation->setStartValue(0);
    widthAnimation->setEndValue(kOpenWidth);
    widthAnimation->setDuration(200);
    widthAnimation->setEasingCurve(QEasingCurve::OutCubic);
    widthAnimation->start();
    // Sent as the slide begins, so receivers must not take the current width for the final one.
    emit sidebarOpened();
}

// The reverse slide, in 150 ms. The panel stays visible until it ends, while open is already false
// and sidebarClosed has been sent.
void Sidebar::closeSidebar()
{
    if (!open)
        return;
    open = false;
    ensureWidthAnimation();
    widthAnimation->stop();
    // Removes the handler of an earlier close; otherwise each close would add one more, and they
    // would run together at the end.
    disconnect(widthAnimation, &QVariantAnimation::finished, nullptr, nullptr);
    widthAnimation->setStartValue(kOpenWidth);
    widthAnimation->setEndValue(0);
    widthAnimation->setDuration(150);
    widthAnimation->setEasingCurve(QEasingCurve::InCubic);
    connect(widthAnimation, &QVariantAnimation::finished, this, [this] {
        // If the panel was opened again in the meantime, the end of this slide must not hide it.
        if (open)
            return;
        hide();
        // Back to full width while hidden, so a show() that does not go through openSidebar finds
        // a usable panel and not one of width 0.
        setFixedWidth(kOpenWidth);
    });
    widthAnimation->start();
    emit sidebarClosed();
}

// ---- header -------------------------------------------------------------------------

void Sidebar::updateConnectionState(const QString &text, const QString &state)
{
    const ThemePalette palette;
    statusLabel->setText(text);
    // The old value is kept so that the page changes just when the connection comes or goes:
    // "connecting" to "connected" switches it, while a new text in the same state does not.
    const bool wasConnected = connected;
    // An exact, lower-case match. "connecting" has colours of its own below but still counts as
    // not connected; other words give the muted idle look.
    connected = state == QLatin1String("connected");
    const char *dotColour = palette.textMuted;
    const char *textColour = palette.textMuted;
    if (connected) {
        dotColour = palette.success;
        textColour = palette.textPrimary;
    } else if (state == QLatin1String("connecting")) {
        dotColour = palette.warning;
        textColour = palette.textSecondary;
    }
    statusLabel->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 14px; font-weight: 500; letter-spacing: "
                                              "0.2px; background: transparent; border: none; }")
                                   .arg(QLatin1String(textColour)));
    statusDot->setStyleSheet(QStringLiteral("QLabel { background-color: %1; border-radius: 3px; border: none; "
                                            "min-width: 7px; max-width: 7px; min-height: 7px; max-height: 7px; }")
                                 .arg(QLatin1String(dotColour)));
    // With settings open the user stays there; closeSettingsPage calls updatePage and so catches
    // up with the new state.
    if (connected != wasConnected && !settingsOpen)
        updatePage();
}

void Sidebar::setFocusModeAvailable(bool available)
{
    if (!focusModeSwitch)
        return;
    // The original tip is saved once, before it is first replaced. If it were saved on each call,
    // a second call with false would store the hint below as the original.
    if (!m_focusModeToolTipTaken) {
        m_focusModeToolTip = focusModeSwitch->toolTip();
        m_focusModeToolTipTaken = true;
    }
    // This changes whether the switch can be used, not whether it is on.
    focusModeSwitch->setEnabled(available);
    focusModeSwitch->setToolTip(available ? m_focusModeToolTip : QStringLiteral("Connect your iPhone to use Focus Mode."));
}

// Shows a Focus Mode state set from outside. With signals blocked, the toggled handler does not
// run and call setFocusMode on the window again.
void Sidebar::setFocusModeChecked(bool checked)
{
    if (!focusModeSwitch)
        return;
    // blockSignals returns the previous state; putting that back, and not false, keeps a block set
    // by an outer caller.
    const bool wasBlocked = focusModeSwitch->blockSignals(true);
    focusModeSwitch->setChecked(checked);
    focusModeSwitch->blockSignals(wasBlocked);
}

// The same pattern for the PIN switch: a value set from outside must not come back as
// pinToggleChanged, as if the user had clicked.
void Sidebar::setPinChecked(bool checked)
{
    if (!pinSwitch)
        return;
    const bool wasBlocked = pinSwitch->blockSignals(true);
    pinSwitch->setChecked(checked);
    pinSwitch->blockSignals(wasBlocked);
    pinSwitch->update();
}

void Sidebar::setSettingsButtonVisible(bool visible)
{
    if (!gearButton)
        return;
    if (visible) {
        gearButton->show();
        return;
    }
    // The page is closed first, so settings do not stay open while the button that toggles them is
    // gone.
    if (settingsOpen)
        closeSettingsPage();
    gearButton->hide();
}

// An empty address means signed out. The chip in the header is updated before the check for the
// settings labels, so it follows even without them.
void Sidebar::setUserProfile(const QString &email)
{
    accountChip->setProfile(email);
    if (!accountTitleLabel || !accountDetailLabel)
        return;
    const bool signedIn = !email.isEmpty();
    if (signedIn) {
        accountTitleLabel->setText(email);
        // Escaped because tool tips accept rich text; the label needs no escaping, as plainLabel
        // fixed its format.
        accountTitleLabel->setToolTip(Qt::convertFromPlainText(email, Qt::WhiteSpaceNormal));
        accountDetailLabel->setText(QStringLiteral("Signed in \u2014 your plan and AI features are connected"));
    } else {
        accountTitleLabel->setText(QStringLiteral("Not signed in"));
        accountTitleLabel->setToolTip(QString());
        accountDetailLabel->setText(localWording(
            QStringLiteral("Recordings stay on this Mac either way \u2014 signing in connects your plan and AI")));
    }
    // These four flip together: signed in shows the subscription button, the sign-out row and its
    // divider; signed out shows the sign-in button alone. Changing one without the others could
    // show both buttons in their shared spot.
    manageAccountButton->setVisible(signedIn);
    signOutRow->setVisible(signedIn);
    signOutDivider->setVisible(signedIn);
    signInButton->setVisible(!signedIn);
}

// ---- devices --------------------------------------------------------------------------

void Sidebar::populateDeviceLists()
{
    // Set when loading starts, not when it ends, so closing and reopening settings in the meantime
    // does not ask for a second load.
    deviceListsPopulated = true;
    m_deviceLoader->load();
}

// Has to come before settings are first opened to affect that first load, which runs with the
// source then in place.
void Sidebar::setDeviceSource(const CaptureDeviceSource &source)
{
    m_deviceLoader->setSource(source);
}

bool Sidebar::deviceListsLoading() const
{
    return m_deviceLoader->isLoading();
}

// Gives the id kept with the chosen entry. An empty result means no device: the prompt is
// selected, the list has no current entry, or there is no list.
QByteArray Sidebar::currentCameraId() const
{
    if (!cameraCombo || cameraCombo->currentIndex() < 0)
        return {};
    return cameraCombo->currentData().toByteArray();
}

QByteArray Sidebar::currentMicId() const
{
    if (!micCombo || micCombo->currentIndex() < 0)
        return {};
    return micCombo->currentData().toByteArray();
}

// Cuts the level to 0 to 1 and drops the fraction of a percent: 0.256 gives 25, and 1.7 gives 100.
void Sidebar::setMicLevel(float level)
{
    if (!micLevelBar)
        return;
    float clamped = level;
    // The negated form matters: comparisons with not-a-number are false, so a test for level <= 0
    // would let it through to the conversion to int, which has no defined result for it.
    if (!(clamped > 0.0f))
        clamped = 0.0f; // zero, negative and not-a-number
    else if (clamped > 1.0f)
        clamped = 1.0f;
    micLevelBar->setValue(static_cast<int>(clamped * 100.0f));
}

void Sidebar::setMicTestActive(bool active)
{
    if (!micLevelBar)
        return;
    if (active) {
        micLevelBar->show();
    } else {
        micLevelBar->hide();
        // Cleared on stopping, so the next test does not open with the last level of this one.
        micLevelBar->setValue(0);
    }
}

// The accessible name follows the caption, so screen readers announce what the button does now. An
// empty text is ignored and the button keeps its caption.
void Sidebar::setMicTestButton(const QString &text)
{
    if (!micTestButton || text.isEmpty())
        return;
    micTestButton->setText(text);
    micTestButton->setAccessibleName(text);
}

// The hint picks a colour family and is not used as it is, so the line keeps to the page's
// colours. "#00FF00" has hue 120 and gives the green, "#FFA500" has hue 38 and gives the amber,
// and "#FF0000" has hue 0 and stays grey.
void Sidebar::setMicTestLabel(const QString &text, const QString &colourHint)
{
    if (!micTestLabel)
        return;
    // An empty text clears the line by hiding it; the old text stays in the hidden label.
    if (text.isEmpty()) {
        micTestLabel->hide();
        return;
    }
    QString colour = QString::fromLatin1(kTextSecondary);
    const QColor hint(colourHint);
    // A hint that QColor cannot read and weak colours keep the default grey: at a saturation of 60
    // or less, on a scale to 255, the hue is not looked at.
    if (hint.isValid() && hint.hsvSaturation() > 60) {
        const int hue = hint.hsvHue();
        // Hues from 70 to 79, and those outside both ranges, match neither branch and keep the
        // default.
        if (hue >= 80 && hue <= 170)
            colour = QStringLiteral("#2ECC6A");
        else if (hue >= 20 && hue <= 69)
            colour = QStringLiteral("#F5A623");
    }
    micTestLabel->setText(text);
    micTestLabel->setStyleSheet(
        QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; border: none; }").arg(colour).arg(11));
    micTestLabel->show();
}

} // namespace velmarinth
