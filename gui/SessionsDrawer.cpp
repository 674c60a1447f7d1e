/*
 * Shows saved sessions as a grid of cards in a panel that slides open and shut by animating its
 * own height. JSON records come in through loadSessions, are kept in m_records, and every change
 * of records or sort order rebuilds the whole grid in repopulate. Thumbnails follow from a
 * background job whose result numbers match positions in m_cards, so cards and job are always
 * replaced together. Clicks and deletions leave as signals; the drawer removes nothing from disk
 * itself and drops a record when removeSession or a new loadSessions is called. Selection mode,
 * the tick count and the header text are refreshed from the same records and cards.
 */
#include "gui/SessionsDrawer.h"

#include "gui/DrawerCard.h"
#include "gui/PictureJob_p.h"
#include "gui/stagekit/StageIcons.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>

namespace velmarinth {

namespace {

// The film strip of the empty state, on a 24 x 24 view box.
const QByteArray kFilmStrip = QByteArrayLiteral(
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"24\" height=\"24\" viewBox=\"0 0 24 24\">"
    "<g fill=\"none\" stroke=\"#FFFFFF\" stroke-width=\"1.5\" stroke-linecap=\"round\" stroke-linejoin=\"round\">"
    "<rect x=\"3\" y=\"4.5\" width=\"18\" height=\"15\" rx=\"2\"/>"
    "<path d=\"M7 4.5 V19.5 M17 4.5 V19.5\"/>"
    "<path d=\"M3 9.5 H7 M3 14.5 H7 M17 9.5 H21 M17 14.5 H21\"/>"
    "</g></svg>");

// Gives the identity used for cards, signals and removal. session_dir wins and path is the
// fallback; a record with neither yields an empty string, so all such records share one identity.
QString idOf(const QJsonObject &record)
{
    QString id = record.value(QLatin1String("session_dir")).toString();
    if (id.isEmpty())
        id = record.value(QLatin1String("path")).toString();
    return id;
}

// Sort key for the newest-first order, in milliseconds since the epoch. A missing or unreadable
// start_time gives 0, which puts the record behind every session dated after 1970.
qint64 startKey(const QJsonObject &record)
{
    const QDateTime start = QDateTime::fromString(record.value(QLatin1String("start_time")).toString(), Qt::ISODate);
    return start.isValid() ? start.toMSecsSinceEpoch() : 0;
}

// A missing or non-numeric duration counts as 0, so such a record comes last under "Longest" and
// first under "Shortest".
double durationKey(const QJsonObject &record)
{
    return record.value(QLatin1String("duration")).toDouble(0);
}

// On focus the border grows from 1 to 2 px while the side padding shrinks from 10 to 9, so each
// side stays 11 px and the text does not shift sideways.
const QString kToolButtonStyle = QStringLiteral(
    "QPushButton { background: transparent; border: 1px solid #2A2C34; border-radius: 10px; min-height: 26px;"
    " max-height: 26px; padding: 0 10px; color: #F4F5F8; font-size: 12px; font-weight: 600; }"
    "QPushButton:hover { background-color: #232732; }"
    "QPushButton:focus { border: 2px solid #7C6CF5; padding: 0 9px; }");

} // namespace

SessionsDrawer::SessionsDrawer(QWidget *parent) : QFrame(parent)
{
    // Height 0 together with the explicit hide() is the closed state that slideTo expects at
    // first, matching m_open being false. The explicit hide also keeps the drawer from appearing
    // when its parent is shown.
    setMaximumHeight(0);
    hide();
    setupUi();
    // Connected once, before any future is set, so results that are ready the moment
    // loadThumbnails calls setFuture are still delivered.
    connect(&m_thumbWatcher, &QFutureWatcher<QImage>::resultReadyAt, this, &SessionsDrawer::applyThumbnail);
}

SessionsDrawer::~SessionsDrawer()
{
    // The animation is a child; stop it before the children go so that no
    // last step writes into a half-destroyed drawer.
    if (m_animation)
        m_animation->stop();
    // Cuts the link to finishClosing, so a close that was under way cannot emit drawerClosed from
    // a drawer being destroyed. Disconnecting an empty or already used connection does nothing.
    disconnect(m_pendingHide);
    stopPictureJob(m_thumbFuture);
}

// Builds the fixed parts once: header row, scroll area with the card grid, and the placeholder.
// Cards are not made here; they belong to repopulate, which relies on m_sort, m_grid and
// m_placeholder existing.
void SessionsDrawer::setupUi()
{
    ensureStageIconResources();
    // Read once, so the icons keep the pixel ratio the widget had at construction.
    const qreal dpr = devicePixelRatioF();
    const QColor iconGrey(QStringLiteral("#9A9EA8"));

    // Style sheets write the namespace separator as two dashes, so the selector must follow the
    // class if it is renamed or moved to another namespace. The two-string arg fills %1 and %2,
    // and the second arg then replaces both uses of %3.
    setStyleSheet(QStringLiteral("velmarinth--SessionsDrawer {  background-color: %1;  border-top: 1px solid %2;  "
                                 "border-top-left-radius: %3px;  border-top-right-radius: %3px;}")
                      .arg(QStringLiteral("#1B1D23"), QStringLiteral("#2A2C34"))
                      .arg(16));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 10, 16, 12);
    column->setSpacing(10);

    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("drawerTitle"));
    m_title->setTextFormat(Qt::RichText);
    m_title->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: 700; background: transparent; "
                                          "border: none;")
                               .arg(QStringLiteral("#F4F5F8"))
                               .arg(13));
    header->addWidget(m_title);

    m_sort = new QComboBox(this);
    m_sort->setObjectName(QStringLiteral("drawerSort"));
    // The order of these entries is the contract with the switch in repopulate: 0 is newest first,
    // 1 longest, 2 shortest. Translating the texts is harmless, reordering them is not.
    m_sort->addItems({tr("Newest first"), tr("Longest"), tr("Shortest")});
    m_sort->setCurrentIndex(0);
    m_sort->setCursor(Qt::PointingHandCursor);
    m_sort->setAccessibleName(tr("Sort sessions"));
    m_sort->setToolTip(tr("Chooses how sessions are ordered — newest first, longest, or shortest."));
    m_sort->setStyleSheet(QStringLiteral(
        "QComboBox { background: transparent; color: #F4F5F8; border: 1px solid #2A2C34; border-radius: 10px;"
        " padding: 0 10px; min-height: 26px; max-height: 26px; font-size: 12px; font-weight: 600; }"
        "QComboBox:hover { background-color: #232732; }"
        "QComboBox:focus { border: 2px solid #7C6CF5; }"
        "QComboBox::drop-down { width: 18px; border: none; }"
        "QComboBox::down-arrow { image: url(:/icons/stage/chevron.svg); width: 12px; height: 12px; }"
        "QComboBox QAbstractItemView { background-color: #1B1D23; color: #F4F5F8; border: 1px solid #2A2C34;"
        " border-radius: 10px; padding: 4px; selection-background-color: #232732; selection-color: #F4F5F8; }"));
    // Must come after the items are added. Filling an empty combo box moves its index from -1 to 0
    // and emits this signal, which would run repopulate before m_grid has been created.
    connect(m_sort, &QComboBox::currentIndexChanged, this, &SessionsDrawer::onFilterChanged);
    header->addWidget(m_sort);
    header->addStretch();

    m_browseButton = new QPushButton(tr("Browse all →"), this);
    m_browseButton->setObjectName(QStringLiteral("drawerBrowse"));
    m_browseButton->setCursor(Qt::PointingHandCursor);
    // Border plus padding is constant: 1 + 4 = 2 + 3 px at the sides and 1 + 2 = 2 + 1 px above
    // and below, so gaining focus does not resize the button.
    m_browseButton->setStyleSheet(QStringLiteral(
        "QPushButton { background: transparent; border: 1px solid transparent; border-radius: 6px; padding: 2px 4px;"
        " color: #A99FFF; font-size: 12px; font-weight: 500; }"
        "QPushButton:hover { text-decoration: underline; }"
        "QPushButton:focus { border: 2px solid #7C6CF5; padding: 1px 3px; }"));
    m_browseButton->setAccessibleName(tr("Browse all sessions"));
    m_browseButton->setToolTip(tr("Opens the full session library to browse every saved session."));
    connect(m_browseButton, &QPushButton::clicked, this, &SessionsDrawer::browseRequested);
    header->addWidget(m_browseButton);

    m_selectButton = new QPushButton(tr("Select"), this);
    m_selectButton->setObjectName(QStringLiteral("drawerSelect"));
    m_selectButton->setCursor(Qt::PointingHandCursor);
    m_selectButton->setStyleSheet(kToolButtonStyle);
    m_selectButton->setIcon(QIcon(stageIcon(QStringLiteral("check"), 14, dpr, iconGrey)));
    m_selectButton->setIconSize(QSize(14, 14));
    m_selectButton->setAccessibleName(tr("Select sessions"));
    m_selectButton->setToolTip(tr("Selects multiple sessions to delete in one go."));
    connect(m_selectButton, &QPushButton::clicked, this, &SessionsDrawer::toggleSelectMode);
    header->addWidget(m_selectButton);

    m_bulkDeleteButton = new QPushButton(tr("Delete…"), this);
    m_bulkDeleteButton->setObjectName(QStringLiteral("drawerBulkDelete"));
    m_bulkDeleteButton->setCursor(Qt::PointingHandCursor);
    m_bulkDeleteButton->setStyleSheet(kToolButtonStyle);
    m_bulkDeleteButton->setIcon(QIcon(stageIcon(QStringLiteral("trash"), 14, dpr, iconGrey)));
    m_bulkDeleteButton->setIconSize(QSize(14, 14));
    m_bulkDeleteButton->setAccessibleName(tr("Delete selected sessions"));
    m_bulkDeleteButton->setToolTip(tr("Deletes the selected sessions — you will be asked to confirm first."));
    // Stays hidden until toggleSelectMode turns selection on.
    m_bulkDeleteButton->hide();
    connect(m_bulkDeleteButton, &QPushButton::clicked, this, &SessionsDrawer::deleteSelected);
    header->addWidget(m_bulkDeleteButton);

    m_closeButton = new QPushButton(QStringLiteral("✕"), this);
    m_closeButton->setObjectName(QStringLiteral("drawerClose"));
    m_closeButton->setFixedSize(28, 28);
    m_closeButton->setCursor(Qt::PointingHandCursor);
    m_closeButton->setStyleSheet(QStringLiteral(
        "QPushButton { color: #9A9EA8; font-size: 12px; font-weight: 700; background: transparent; border: none;"
        " border-radius: 8px; }"
        "QPushButton:hover { background-color: #232732; color: #F4F5F8; }"
        "QPushButton:focus { border: 2px solid #7C6CF5; }"));
    m_closeButton->setAccessibleName(tr("Close sessions drawer"));
    m_closeButton->setToolTip(tr("Closes the sessions drawer."));
    // slideTo is a toggle, so this closes the drawer when it is open. A click while the closing
    // slide still runs opens it again.
    connect(m_closeButton, &QPushButton::clicked, this, [this] { slideTo(); });
    header->addWidget(m_closeButton);
    column->addLayout(header);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("drawerScroll"));
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setStyleSheet(QStringLiteral(
        "QScrollArea { background: transparent; border: none; }"
        "QScrollBar:vertical { width: 6px; background: transparent; }"
        "QScrollBar::handle:vertical { background: #2A2C34; border-radius: 3px; min-height: 30px; }"
        "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0px; }"));
    // Created without a parent because setWidget below hands ownership to the scroll area.
    m_gridContainer = new QWidget;
    m_gridContainer->setObjectName(QStringLiteral("drawerGrid"));
    m_gridContainer->setStyleSheet(QStringLiteral("background: transparent;"));
    m_grid = new QGridLayout(m_gridContainer);
    m_grid->setContentsMargins(0, 0, 0, 0);
    // The placeholder width below counts on this 12 px gap.
    m_grid->setSpacing(12);
    // Cards stand at their fixed size and spacing from the top left, however
    // wide the window is.
    m_grid->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    m_scroll->setWidget(m_gridContainer);
    // The stretch factor gives the scroll area all height the header leaves, so the cards take up
    // the change while the drawer slides.
    column->addWidget(m_scroll, 1);

    // The empty state: a dashed card two columns wide.
    class DrawerGhostCard : public QFrame {
    public:
        using QFrame::QFrame;

    protected:
        // The rectangle is inset by 1 px because half of the 1.5 px pen, 0.75 px, falls outside
        // the path and would be clipped at the widget edge.
        void paintEvent(QPaintEvent *) override
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(QColor(58, 63, 77, 178), 1.5, Qt::DashLine));
            p.setBrush(QColor(22, 24, 31, 240));
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
        }
    };
    m_placeholder = new DrawerGhostCard(m_gridContainer);
    m_placeholder->setObjectName(QStringLiteral("drawerPlaceholder"));
    // Two cards plus the 12 px grid spacing between them, so the placeholder covers exactly the
    // two columns it spans in repopulate.
    m_placeholder->setFixedSize(2 * DrawerCard::kWidth + 12, DrawerCard::kHeight);
    m_placeholder->setAccessibleName(tr("Your first session lands here. Press Record below — when you stop, it opens "
                                        "with playback, an AI recap and snapshots."));
    // repopulate shows it once it has been called with no records. Until the first load neither
    // cards nor placeholder are visible.
    m_placeholder->hide();
    auto *ghost = new QVBoxLayout(m_placeholder);
    ghost->setContentsMargins(16, 16, 16, 16);
    ghost->setSpacing(6);
    ghost->addStretch();
    auto *film = new QLabel(m_placeholder);
    film->setPixmap(renderSvgIcon(kFilmStrip, 28, dpr, iconGrey));
    film->setAlignment(Qt::AlignHCenter);
    film->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    ghost->addWidget(film);
    m_placeholderTitle = new QLabel(tr("Your first session lands here"), m_placeholder);
    m_placeholderTitle->setObjectName(QStringLiteral("placeholderTitle"));
    m_placeholderTitle->setAlignment(Qt::AlignHCenter);
    m_placeholderTitle->setStyleSheet(QStringLiteral("color: #F4F5F8; font-size: 13px; font-weight: 600; "
                                                     "background: transparent; border: none;"));
    ghost->addWidget(m_placeholderTitle);
    m_placeholderText = new QLabel(tr("Press Record below — when you stop, it opens with playback, an AI recap and "
                                      "snapshots."),
                                   m_placeholder);
    m_placeholderText->setObjectName(QStringLiteral("placeholderText"));
    m_placeholderText->setTextFormat(Qt::PlainText);
    m_placeholderText->setAlignment(Qt::AlignHCenter);
    m_placeholderText->setWordWrap(true);
    m_placeholderText->setStyleSheet(QStringLiteral("color: #9A9EA8; font-size: 12px; background: transparent; "
                                                    "border: none;"));
    ghost->addWidget(m_placeholderText);
    ghost->addStretch();

    // Sets the texts for zero records and zero ticks, so the header is complete before the first
    // load.
    updateHeader();
    updateDeleteButton();
}

QWidget *SessionsDrawer::placeholder() const
{
    return m_placeholder;
}

// Replaces the hint in the empty state, or restores the default for an empty text. A custom note
// hides the title and stands alone, and the accessible name follows, so a screen reader announces
// what is on screen. Visibility of the placeholder itself is left to repopulate.
void SessionsDrawer::setEmptyNote(const QString &text)
{
    // The note names a folder on disk: plain text, never markup.
    m_placeholderTitle->setVisible(text.isEmpty());
    m_placeholderText->setText(
        text.isEmpty() ? tr("Press Record below — when you stop, it opens with playback, an AI recap and snapshots.")
                       : text);
    m_placeholder->setAccessibleName(
        text.isEmpty() ? tr("Your first session lands here. Press Record below — when you stop, it opens with "
                            "playback, an AI recap and snapshots.")
                       : text);
}

// Stores the time source without rebuilding, so cards already on screen keep the time they were
// built with. The new clock is used from the next repopulate on.
void SessionsDrawer::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
}

// Reads the maximum because it is 0 from the constructor on and equals the fixed height after
// every setDrawerHeight call, whatever geometry the layout has applied so far.
int SessionsDrawer::drawerHeight() const
{
    return maximumHeight();
}

// Receives each step of the slide. A fixed height pins minimum and maximum together, so the
// parent's layout has to follow the animation, and the signal lets others move along with it.
void SessionsDrawer::setDrawerHeight(int height)
{
    setMaximumHeight(height);
    setFixedHeight(height);
    emit drawerHeightChanged(height);
}

// Replaces the whole set; nothing is merged with earlier records. Order in the array does not
// matter, since repopulate sorts.
void SessionsDrawer::loadSessions(const QJsonArray &sessions)
{
    m_records = sessions;
    repopulate();
}

// Drops every record with this identity, duplicates included, and rebuilds even when none matched.
// Identities are compared through idOf, so the argument must be the value a card was given, which
// may come from path.
void SessionsDrawer::removeSession(const QString &sessionDir)
{
    QJsonArray kept;
    for (const QJsonValue &value : std::as_const(m_records)) {
        if (idOf(value.toObject()) != sessionDir)
            kept.append(value);
    }
    m_records = kept;
    repopulate();
}

// Rebuilds the grid from m_records. The order is: stop the old pictures, clear cards and spacers,
// then show either the placeholder or new sorted cards, and start the new picture job last, when
// m_cards is complete. Selection mode survives a rebuild, but ticks are not copied from old cards
// to new ones.
void SessionsDrawer::repopulate()
{
    // Cancelling does not wait for a read already running. Its late result cannot land on a wrong
    // card, because applyThumbnail reads from the current future and checks the index.
    m_thumbFuture.cancel();
    for (DrawerCard *card : std::as_const(m_cards)) {
        m_grid->removeWidget(card);
        // deleteLater waits for the event loop, so the card is hidden now to keep it from showing
        // among the new ones. The delay also matters if a rebuild is triggered from a slot
        // handling that card's own signal.
        card->hide();
        card->deleteLater();
    }
    m_cards.clear();
    // The spacers that held the last row's empty columns go too.
    for (int i = m_grid->count() - 1; i >= 0; --i) {
        QLayoutItem *item = m_grid->itemAt(i);
        // Walking backwards keeps the remaining indexes right, as takeAt shifts every later item
        // down. takeAt passes ownership to the caller, hence the delete.
        if (item->spacerItem())
            delete m_grid->takeAt(i);
    }
    updateHeader();
    // Takes the placeholder out of the layout but keeps the widget, so it can be added again below
    // without being laid out twice.
    m_grid->removeWidget(m_placeholder);
    m_placeholder->hide();

    if (m_records.isEmpty()) {
        // Spans columns 0 and 1 of the first row.
        m_grid->addWidget(m_placeholder, 0, 0, 1, 2, Qt::AlignLeft);
        m_placeholder->show();
        updateDeleteButton();
        // No picture job is started here. The watcher may still hold the cancelled one, whose
        // results are ignored because m_cards is empty.
        return;
    }

    QList<QJsonObject> sorted;
    sorted.reserve(m_records.size());
    // Unpacked once so that the comparisons work on objects. A value that is not an object becomes
    // an empty record and still gets a card.
    for (const QJsonValue &value : std::as_const(m_records))
        sorted.append(value.toObject());
    // Sorting comes before the cut to kMaxCards, so the chosen order also decides which sessions
    // are shown at all. std::sort is not stable: records with equal keys may come out in any
    // order.
    switch (m_sort->currentIndex()) {
    case 1:
        std::sort(sorted.begin(), sorted.end(),
                  [](const QJsonObject &a, const QJsonObject &b) { return durationKey(a) > durationKey(b); });
        break;
    case 2:
        std::sort(sorted.begin(), sorted.end(),
                  [](const QJsonObject &a, const QJsonObject &b) { return durationKey(a) < durationKey(b); });
        break;
    default:
        std::sort(sorted.begin(), sorted.end(),
                  [](const QJsonObject &a, const QJsonObject &b) { return startKey(a) > startKey(b); });
        break;
    }

    // One time for the whole batch, so the cards of a rebuild agree with each other. Without a
    // clock an invalid QDateTime is passed.
    const QDateTime now = m_clock ? m_clock() : QDateTime();
    const int count = int(std::min<qsizetype>(sorted.size(), kMaxCards));
    for (int i = 0; i < count; ++i) {
        const QJsonObject &record = sorted.at(i);
        // The card's picture is read off the GUI thread (loadThumbnails).
        auto *card = new DrawerCard(idOf(record), record, m_gridContainer, now, false);
        connect(card, &DrawerCard::cardClicked, this, &SessionsDrawer::onCardClicked);
        connect(card, &DrawerCard::cardDeleteRequested, this, &SessionsDrawer::onCardDelete);
        connect(card, &DrawerCard::cardSelectionToggled, this, [this] { updateDeleteButton(); });
        // New cards must be told, since a sort change or removal can rebuild the grid while
        // selection mode is on.
        card->setSelectMode(m_selectMode);
        // Fills row by row. If kColumns were 4, card 5 would go to row 5 / 4 = 1, column 5 % 4 =
        // 1.
        m_grid->addWidget(card, i / kColumns, i % kColumns);
        card->show();
        m_cards.append(card);
    }
    // Pads a partly filled last row with card-wide spacers so its empty columns keep their width,
    // which matters most when there are fewer cards than columns. If kColumns were 4, six cards
    // would give row (6 - 1) / 4 = 1 and spacers in columns 2 and 3.
    if (count % kColumns > 0) {
        const int row = (count - 1) / kColumns;
        for (int column = count % kColumns; column < kColumns; ++column)
            m_grid->addItem(new QSpacerItem(DrawerCard::kWidth, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), row,
                            column);
    }
    // Runs after m_cards is filled, so the count covers the new cards.
    updateDeleteButton();
    loadThumbnails();
}

// Starts reading the pictures for the current cards. Job number i belongs to m_cards[i], so
// m_cards must not be reordered or changed without starting a new job.
void SessionsDrawer::loadThumbnails()
{
    // Copied out here on the GUI thread; the job captures these lists by value and never touches a
    // card, which may be gone before a read ends.
    QStringList dirs, paths;
    for (DrawerCard *card : std::as_const(m_cards)) {
        dirs << card->sessionDir();
        paths << card->thumbnailPath();
    }
    // In display order, so that the first row fills first.
    m_thumbFuture = startPictureJob(int(dirs.size()), [dirs, paths](int i) {
        return DrawerCard::readThumbnail(dirs.at(i), paths.at(i));
    });
    // From here the watcher reports for the new future and no longer for the one it replaces.
    m_thumbWatcher.setFuture(m_thumbFuture);
}

// Runs on the GUI thread for each picture as it becomes ready, so cards fill in one by one instead
// of waiting for the whole job.
void SessionsDrawer::applyThumbnail(int index)
{
    // A result of a job a later rebuild replaced is never read.
    if (index < 0 || index >= m_cards.size() || !m_thumbFuture.isValid() || !m_thumbFuture.isResultReadyAt(index))
        return;
    m_cards.at(index)->setThumbnail(m_thumbFuture.resultAt(index));
}

// Counts all records, not cards, so the number can exceed what the grid shows once there are more
// than kMaxCards.
void SessionsDrawer::updateHeader()
{
    if (!m_title)
        return;
    const qsizetype n = m_records.size();
    // The number is put in before this text goes into the title, so its %1 cannot mix with the
    // title's own placeholders.
    const QString count = n == 1 ? tr("1 session") : tr("%1 sessions").arg(n);
    m_title->setText(tr("Library <span style=\"color:%1; font-weight:400; font-size:%2px;\">· %3</span>")
                         .arg(QStringLiteral("#9A9EA8"))
                         .arg(12)
                         .arg(count));
}

// Recounts the ticks from the cards instead of keeping a running total, so it is right after a
// toggle, a rebuild or a mode change alike. Three ticked cards give "Delete 3…", none gives plain
// "Delete…".
void SessionsDrawer::updateDeleteButton()
{
    if (!m_bulkDeleteButton)
        return;
    const auto k = std::count_if(m_cards.cbegin(), m_cards.cend(), [](DrawerCard *card) { return card->isTicked(); });
    m_bulkDeleteButton->setText(k == 0 ? tr("Delete…") : tr("Delete %1…").arg(k));
    m_bulkDeleteButton->setAccessibleName(k == 0 ? tr("Delete selected sessions")
                                                 : tr("Delete %1 selected sessions").arg(k));
}

// In selection mode a click does not open the session; ticking reaches the drawer through
// cardSelectionToggled instead.
void SessionsDrawer::onCardClicked(const QString &sessionDir)
{
    if (!m_selectMode)
        emit sessionSelected(sessionDir);
}

// Passes the request on. The card stays until removeSession or loadSessions changes the records.
void SessionsDrawer::onCardDelete(const QString &sessionDir)
{
    emit deleteRequested(sessionDir);
}

// Flips the mode, then brings button texts, the bulk button and all current cards in line with it.
// Cards built later get the mode in repopulate.
void SessionsDrawer::toggleSelectMode()
{
    m_selectMode = !m_selectMode;
    if (m_selectMode) {
        m_selectButton->setText(tr("Done"));
        m_selectButton->setToolTip(tr("Leaves selection mode."));
        m_bulkDeleteButton->show();
    } else {
        m_selectButton->setText(tr("Select"));
        m_selectButton->setToolTip(tr("Selects multiple sessions to delete in one go."));
        m_bulkDeleteButton->hide();
    }
    for (DrawerCard *card : std::as_const(m_cards))
        card->setSelectMode(m_selectMode);
    // Last, because the count has to reflect the cards after their mode has changed.
    updateDeleteButton();
}

// Emits the ticked sessions as one list in display order, and nothing when no card is ticked.
// Cards and records are left as they are.
void SessionsDrawer::deleteSelected()
{
    QStringList ticked;
    for (DrawerCard *card : std::as_const(m_cards)) {
        if (card->isTicked())
            ticked << card->sessionDir();
    }
    if (!ticked.isEmpty())
        emit bulkDeleteRequested(ticked);
}

void SessionsDrawer::onFilterChanged()
{
    repopulate();
}

// Toggles the drawer. m_open flips when a slide starts, not when it ends, so a call during a slide
// starts the opposite one.
void SessionsDrawer::slideTo()
{
    if (!m_animation) {
        // Made on first use and owned by the drawer. The property is found by name at run time, so
        // a renamed property would not be caught by the compiler here.
        m_animation = new QPropertyAnimation(this, QByteArrayLiteral("drawerHeight"), this);
        m_animation->setDuration(kSlideMs);
        m_animation->setEasingCurve(QEasingCurve::OutCubic);
    }
    // A close still on its way must not hide the drawer at the end of the
    // slide that follows it.
    disconnect(m_pendingHide);
    if (m_open) {
        m_open = false;
        m_animation->stop();
        m_animation->setDuration(kSlideMs);
        m_animation->setStartValue(kOpenHeight);
        m_animation->setEndValue(0);
        m_animation->setEasingCurve(QEasingCurve::OutCubic);
        // Connected for closing slides alone, and before start() so the end cannot be missed. It
        // fires once; the kept handle lets a reopening or the destructor cancel it earlier.
        m_pendingHide = connect(m_animation, &QPropertyAnimation::finished, this, &SessionsDrawer::finishClosing,
                                Qt::SingleShotConnection);
        m_animation->start();
    } else {
        m_open = true;
        // Shown before the animation starts, as a hidden widget would grow unseen; raise() puts it
        // above sibling widgets it overlaps.
        show();
        raise();
        m_animation->stop();
        m_animation->setDuration(kSlideMs);
        m_animation->setStartValue(0);
        m_animation->setEndValue(kOpenHeight);
        m_animation->setEasingCurve(QEasingCurve::OutCubic);
        m_animation->start();
    }
}

// Runs when a closing slide has reached height 0. Hiding takes the drawer's buttons out of the
// keyboard focus order, and drawerClosed therefore means fully closed, not that closing has begun.
void SessionsDrawer::finishClosing()
{
    m_pendingHide = {};
    hide();
    emit drawerClosed();
}

} // namespace velmarinth
