/*
 * Builds a shortcut overlay from a static table and lays it over its parent widget. The
 * constructor turns the table into a two-column grid of labels once; after that the sheet is
 * merely sized, placed, shown and hidden. showSheet fits it to the parent, centres the card and
 * takes the keyboard focus, which the key handler depends on. A filter on the parent keeps the
 * size in step while the sheet is open. The closing keys and clicks outside the card both end in
 * hideSheet, the one place that emits closed.
 */
#include "stage/ShortcutsSheet.h"

#include "gui/stagekit/KeyChord.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>

namespace velmarinth::stage {

namespace {

constexpr int kCardWidth = 640;

// Plain text is forced because QLabel otherwise guesses the format and could read a string as
// markup. The parent owns the returned label.
QLabel *cardLabel(const QString &text, const QString &style, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(style);
    return label;
}

} // namespace

const QList<ShortcutsSection> &shortcutsTable()
{
    // Built on the first call and shared afterwards. The entries point at string literals, so they
    // stay valid for the whole run. Order matters: the constructor fills the grid left to right,
    // so entries 1 and 2 share a line, then 3 and 4.
    static const QList<ShortcutsSection> table = {
        {"PLAYBACK",
         {{"Play / pause", "Space"},
          {"Step one frame", "\u2190 \u2192"},
          {"\u00B11 second", "\u21E7\u2190 \u21E7\u2192 \u00B7 , ."},
          {"Start / end", "Home End"}}},
        {"EDIT",
         {{"Undo", "\u2318Z"},
          {"Trim in / out", "I O"},
          {"Snapshot at playhead", "K"},
          {"Insert at playhead", "+"},
          {"Cycle chips", "[ ]"},
          {"Nudge chip 0.1s / 1s", "\u2190 \u2192 \u00B7 \u21E7"},
          {"Delete selection", "\u232B"},
          {"Disable snapping", "hold \u2325"},
          {"Nudge banner 0.5% / 2%", "arrows \u00B7 \u21E7"}}},
        {"VIEW",
         {{"Prev / next snapshot", "\u2325\u2190 \u2325\u2192"},
          {"Video / Guide", "\u23181 \u23182"},
          {"Director", "\u2318K"},
          {"Export", "\u2318E"},
          {"Timeline zoom", "\u2318+ \u2318\u2212 \u23180 \u00B7 pinch"},
          {"Snapshots rail", "\u2318\u21E71"},
          {"Shortcuts", "?"}}},
    };
    return table;
}

ShortcutsSheet::ShortcutsSheet(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("stageShortcutsSheet"));
    // The scrim is painted by paintEvent, so the style sheet engine is kept from drawing a
    // background for the sheet itself.
    setAttribute(Qt::WA_StyledBackground, false);
    setFocusPolicy(Qt::StrongFocus);

    m_card = new QFrame(this);
    m_card->setObjectName(QStringLiteral("stageKeysSheet"));
    m_card->setAttribute(Qt::WA_StyledBackground, true);
    m_card->setFixedWidth(kCardWidth);
    // The first rule clears the background of every widget inside the card; the second wins for
    // the card itself because an object name is more specific than a type.
    m_card->setStyleSheet(QStringLiteral("QWidget { background: transparent; }QFrame#stageKeysSheet { "
                                         "background-color: %1; border: 1px solid %2;   border-radius: %3px; }")
                              .arg(QStringLiteral("#1B1D23"), QStringLiteral("#2B2D34"))
                              .arg(16));
    auto *cardLayout = new QVBoxLayout(m_card);
    cardLayout->setContentsMargins(22, 18, 22, 18);
    cardLayout->setSpacing(10);

    auto *header = new QWidget(m_card);
    auto *headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->addWidget(cardLabel(QStringLiteral("Keyboard shortcuts"),
                                   QStringLiteral("QLabel { color: #F4F5F8; font-size: 14px; font-weight: 700; "
                                                  "background: transparent; }"),
                                   header));
    headerRow->addStretch(1);
    headerRow->addWidget(cardLabel(QStringLiteral("press ? to close"),
                                   QStringLiteral("QLabel { color: #9A9EA8; font-size: 11px; background: transparent; }"),
                                   header));
    cardLayout->addWidget(header);

    auto *gridHost = new QWidget(m_card);
    gridHost->setObjectName(QStringLiteral("stageKeysGrid"));
    auto *grid = new QGridLayout(gridHost);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(24);
    grid->setVerticalSpacing(4);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);

    const QString titleStyle = QStringLiteral("QLabel { color: #C9C2FF; font-size: 11px; font-weight: 700; "
                                              "letter-spacing: 1px; background: transparent; margin-top: 8px; "
                                              "margin-bottom: 2px; }");
    // The rule names the row's object name so that the dashed line is drawn under the row and not
    // under the labels inside it.
    const QString rowStyle = QStringLiteral("QWidget#stageKeyRow { border-bottom: 1px dashed %1; }")
                                 .arg(QStringLiteral("#2A2C34"));
    const QString actionStyle =
        QStringLiteral("QLabel { color: #9A9EA8; font-size: 11px; background: transparent; border: none; }");
    const QString keysStyle = QStringLiteral("QLabel { color: #F4F5F8; font-size: 11px; font-weight: 600; "
                                             "font-family: 'SF Mono', Menlo, monospace; background: transparent; "
                                             "border: none; }");
    int r = 0;
    for (const ShortcutsSection &section : shortcutsTable()) {
        QLabel *title = cardLabel(QString::fromUtf8(section.title), titleStyle, gridHost);
        title->setObjectName(QStringLiteral("stageKeysSection"));
        grid->addWidget(title, r, 0, 1, 2);
        ++r;
        int column = 0;
        for (const auto &entry : section.rows) {
            auto *row = new QWidget(gridHost);
            row->setObjectName(QStringLiteral("stageKeyRow"));
            row->setAttribute(Qt::WA_StyledBackground, true);
            row->setStyleSheet(rowStyle);
            auto *rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 4, 0, 4);
            rowLayout->setSpacing(8);
            rowLayout->addWidget(cardLabel(QString::fromUtf8(entry.first), actionStyle, row));
            rowLayout->addStretch(1);
            // The stored chord goes through keyChordText before it is shown, so the table's
            // symbols are not necessarily what the user reads.
            QLabel *keys = cardLabel(keyChordText(QString::fromUtf8(entry.second)), keysStyle, row);
            keys->setObjectName(QStringLiteral("stageKeyChord"));
            rowLayout->addWidget(keys);
            grid->addWidget(row, r, column);
            // The line advances after the right-hand entry; column then flips between 0 and 1.
            if (column == 1)
                ++r;
            column = 1 - column;
        }
        // A section ending in the left column leaves the right half empty;
        // the next title starts on a fresh line.
        if (column == 1)
            ++r;
    }
    cardLayout->addWidget(gridHost);

    // Without a parent there is nothing to follow, and the sheet keeps whatever size its owner
    // gives it.
    if (parent) {
        parent->installEventFilter(this);
        resize(parent->size());
    }
    hide();
}

ShortcutsSheet::~ShortcutsSheet() = default;

// The height has to be taken from the size hint after adjustSize, since it depends on the fonts
// and the rows. In a sheet 1000 wide the card starts at x = 180; in one 600 wide it starts at -20.
// A card 400 high in a sheet 300 high is held at y = 0.
void ShortcutsSheet::placeCard()
{
    m_card->adjustSize();
    m_card->resize(kCardWidth, m_card->sizeHint().height());
    // Centred; a sheet narrower than the card lets it start left of the
    // sheet, but a short one never pushes its top out of sight.
    m_card->move((width() - m_card->width()) / 2, std::max(0, (height() - m_card->height()) / 2));
}

void ShortcutsSheet::showSheet()
{
    // The filter ignores parent resizes while the sheet is hidden, so the size is caught up here
    // before the card is placed.
    if (parentWidget())
        resize(parentWidget()->size());
    placeCard();
    show();
    raise();
    // Key presses go to the focused widget; without this the closing keys would not reach
    // keyPressEvent.
    setFocus(Qt::OtherFocusReason);
}

void ShortcutsSheet::hideSheet()
{
    // Keeps closed from being emitted when nothing was open to close.
    if (!isVisible())
        return;
    hide();
    emit closed();
}

void ShortcutsSheet::toggle()
{
    if (isVisible())
        hideSheet();
    else
        showSheet();
}

bool ShortcutsSheet::event(QEvent *event)
{
    // The window's own shortcuts ("?", Esc, the stage's Ctrl chords) would
    // otherwise act on the page behind the sheet before its key handler ran.
    if (event->type() == QEvent::ShortcutOverride && isVisible()) {
        // Accepting the override tells Qt to deliver the key as an ordinary key press instead of
        // firing a matching shortcut.
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

bool ShortcutsSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        resize(parentWidget()->size());
    return QWidget::eventFilter(watched, event);
}

void ShortcutsSheet::mousePressEvent(QMouseEvent *event)
{
    // The card's geometry is in the sheet's coordinates, as is the event position, so the two
    // compare directly. The event is accepted either way, which stops the click from travelling on
    // to the parent.
    if (isVisible() && !m_card->geometry().contains(event->position().toPoint()))
        hideSheet();
    event->accept();
}

void ShortcutsSheet::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    // A question mark may arrive as its own key or as the slash key with Shift held, depending on
    // how the layout reports it; both count.
    const bool closing = key == Qt::Key_Question || key == Qt::Key_Escape
                         || (key == Qt::Key_Slash && (event->modifiers() & Qt::ShiftModifier));
    if (closing)
        hideSheet();
    event->accept();
}

void ShortcutsSheet::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // An alpha of 153 out of 255 lets 40 percent of the page behind show through.
    painter.fillRect(rect(), QColor(10, 11, 14, 153));
}

void ShortcutsSheet::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeCard();
}

} // namespace velmarinth::stage
