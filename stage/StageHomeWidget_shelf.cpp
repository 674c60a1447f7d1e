// The console's recent-sessions shelf: the newest sessions as cards, the
// total and the way into the sessions library. The console builds it and
// keeps its logic; the main window places it below the scrolling console.

#include "gui/stagekit/StageIcons.h"
#include "stage/PlainLabel_p.h"
#include "stage/StageHomeWidget.h"

#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace velmarinth::stage {

namespace {

const char kFolderSvg[] =
    "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24' fill='none' stroke='#FFFFFF' stroke-width='1.6'"
    " stroke-linecap='round' stroke-linejoin='round'><path d='M3 8a2 2 0 0 1 2-2h3.3a2 2 0 0 1 1.4.6L11 8h6a2 2 0 0 1"
    " 2 2v7a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z'/></svg>";

// The keys as text for the link and the folder tile. The shortcut itself is set up separately in
// setupShortcuts, so a change of keys has to be made in both places.
QString libraryKeys()
{
    return QKeySequence(Qt::CTRL | Qt::Key_L).toString(QKeySequence::NativeText);
}

// A session's thumbnail with a play glyph and a duration badge; clicks go
// through to the card below.
class RecentThumb : public QWidget {
public:
    // The height also picks the size of the play glyph: the compact card's 50 gives 22, the full
    // card's 92 gives 36.
    RecentThumb(int height, bool compact, QWidget *parent)
        : QWidget(parent)
        , m_compact(compact)
        , m_glyph(height < 64 ? 22 : 36)
    {
        setFixedHeight(height);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    // Both are filled in right after construction, before the first paint. Setting them does not
    // trigger a repaint. A null thumbnail gives a striped placeholder, an empty badge no badge.
    QPixmap thumbnail;
    QString badge;

protected:
    // Paints from back to front: picture or stripes, play glyph, badge. The clip set at the start
    // holds for all of them.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const qreal radius = m_compact ? 8 : 12;
        const QRectF r = rect();
        QPainterPath clip;
        if (m_compact) {
            clip.addRoundedRect(r, radius, radius);
        } else {
            // In the full card the text follows directly below, so only the top corners are
            // rounded. The path runs up the left side; the arc from 180 degrees with a sweep of
            // -90 turns clockwise into the top edge, and the second does the same at the right
            // corner.
            clip.moveTo(r.bottomLeft());
            clip.lineTo(r.left(), r.top() + radius);
            clip.arcTo(QRectF(r.left(), r.top(), 2 * radius, 2 * radius), 180, -90);
            clip.lineTo(r.right() - radius, r.top());
            clip.arcTo(QRectF(r.right() - 2 * radius, r.top(), 2 * radius, 2 * radius), 90, -90);
            clip.lineTo(r.bottomRight());
            clip.closeSubpath();
        }
        painter.setClipPath(clip);
        if (thumbnail.isNull()) {
            painter.fillRect(r, QColor(33, 36, 48));
            // The rotation is undone after the stripes; otherwise the glyph and the badge would be
            // drawn slanted too.
            painter.save();
            painter.rotate(45);
            // Width plus height is more than any corner's distance from the origin along the
            // rotated axes, so the stripes cover the whole widget. At 200 by 92, n is 292 while
            // the corners reach at most about 206. Bars 9 wide every 18 leave equal gaps.
            const int n = width() + height();
            for (int x = -n; x < 2 * n; x += 18)
                painter.fillRect(QRect(x, -n, 9, 3 * n), QColor(38, 40, 51));
            painter.restore();
        } else {
            const qreal ratio = devicePixelRatioF();
            QPixmap scaled = thumbnail.scaled(scaledSize(size(), ratio), Qt::KeepAspectRatioByExpanding,
                                              Qt::SmoothTransformation);
            scaled.setDevicePixelRatio(ratio);
            // The scaled size counts device pixels, so it is divided by the ratio before centring.
            // A picture of 400 by 225 pixels at ratio 2 takes 200 by 112.5; in a 200 by 92 box it
            // starts at y = -10.25, and the clip cuts equal parts off top and bottom.
            painter.drawPixmap(QPointF((width() - scaled.width() / ratio) / 2, (height() - scaled.height() / ratio) / 2),
                               scaled);
        }

        const QPointF c = r.center();
        painter.setPen(QPen(QColor(255, 255, 255, 38), 1));
        painter.setBrush(QColor(0, 0, 0, 128));
        painter.drawEllipse(c, m_glyph / 2.0, m_glyph / 2.0);
        // The triangle is laid out for a circle of 36 and scaled from there; at 22 the factor is
        // about 0.61. Its tip reaches 8 to the right but its back only 4.5 to the left, which puts
        // its centre of gravity almost on the circle's centre.
        const qreal k = m_glyph / 36.0;
        const QPointF triangle[3] = {c + QPointF(-4.5 * k, -7 * k), c + QPointF(-4.5 * k, 7 * k),
                                     c + QPointF(8 * k, 0)};
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        painter.drawPolygon(triangle, 3);

        if (!badge.isEmpty()) {
            QFont mono(QStringLiteral("Menlo"));
            // Where Menlo is not installed, the hint makes Qt look for another monospaced font.
            mono.setStyleHint(QFont::Monospace);
            mono.setPixelSize(10);
            painter.setFont(mono);
            const int tw = painter.fontMetrics()
                               .boundingRect(QRect(0, 0, 200, 20), Qt::AlignLeft, badge)
                               .width();
            // The box adds 6 pixels on each side of the text and stays 7 from the right and bottom
            // edges. With a text 24 wide in a 200 by 92 thumbnail it spans x 157 to 193 and y 69
            // to 85.
            const QRectF box(r.right() - (tw + 12) - 7, r.bottom() - 16 - 7, tw + 12, 16);
            // The pen is still off from the triangle, so the box gets no outline; it is turned on
            // again for the text.
            painter.setBrush(QColor(0, 0, 0, 153));
            painter.drawRoundedRect(box, 5, 5);
            painter.setPen(Qt::white);
            painter.drawText(box, Qt::AlignCenter, badge);
        }
    }

private:
    bool m_compact;
    // The diameter of the play circle in pixels.
    int m_glyph;
};

// An accent shadow under one widget while the pointer is over it.
class CardHoverPop : public QObject {
public:
    // The watched widget is also the parent, so the filter is deleted with it and callers need not
    // keep the pointer.
    explicit CardHoverPop(QWidget *watched)
        : QObject(watched)
        , m_watched(watched)
    {
        watched->setAttribute(Qt::WA_Hover);
        watched->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *object, QEvent *event) override
    {
        if (object == m_watched) {
            if (event->type() == QEvent::Enter) {
                // setGraphicsEffect takes ownership and deletes the effect it replaces, so a new
                // shadow for every entry does not pile up, and passing null on leave deletes the
                // current one.
                auto *shadow = new QGraphicsDropShadowEffect(m_watched);
                shadow->setBlurRadius(26);
                shadow->setColor(QColor(124, 108, 245, 130));
                shadow->setOffset(0, 2);
                m_watched->setGraphicsEffect(shadow);
                // The shadow spills over the neighbouring cards, and siblings higher in the
                // stacking order would paint over it. Raising changes that order, not the place in
                // the grid.
                m_watched->raise();
            } else if (event->type() == QEvent::Leave) {
                m_watched->setGraphicsEffect(nullptr);
            }
        }
        return QObject::eventFilter(object, event);
    }

private:
    QWidget *m_watched;
};

// The badge (the duration) and the meta line (day and time) of a meta text.
void splitMeta(const QString &meta, QString *badge, QString *line)
{
    // Splits at the first separator, which is three characters long: "1:24 · Today · 14:05" gives
    // the badge "1:24" and the line "Today · 14:05". A text without a separator, or one starting
    // with it, goes whole into the line, and the empty badge is not painted.
    const int at = meta.indexOf(QStringLiteral(" · "));
    if (at > 0) {
        *badge = meta.left(at);
        *line = meta.mid(at + 3);
    } else {
        badge->clear();
        *line = meta;
    }
}

} // namespace

// Builds the frame, the header and an empty grid; the cards come later from rebuildShelf. The
// shelf is returned without a parent, for the window to place, and so needs its own style sheet.
QWidget *StageHomeWidget::buildSessionsShelf()
{
    auto *shelf = new QWidget;
    shelf->setObjectName(QStringLiteral("libStrip"));
    shelf->setAttribute(Qt::WA_StyledBackground);
    shelf->setStyleSheet(QStringLiteral("QWidget#libStrip { background: %1; border: none; border-top: 1px solid %2; }")
                             .arg(QStringLiteral("#1B1D23"), QStringLiteral("#2B2D34")));
    shelf->setMinimumHeight(fullShelfHeight());
    auto *outer = new QHBoxLayout(shelf);
    outer->setContentsMargins(24, 10, 24, 10);
    outer->setSpacing(0);
    m_shelfContent = new QWidget(shelf);
    m_shelfContent->setObjectName(QStringLiteral("libStripContent"));
    // Same centring as the console's row: the content takes nearly all the width until
    // clampContentWidths caps it.
    outer->addStretch(1);
    outer->addWidget(m_shelfContent, 1000);
    outer->addStretch(1);

    auto *box = new QVBoxLayout(m_shelfContent);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(8);
    auto *header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(0);
    m_shelfTitle = new QLabel(tr("Recent sessions"), m_shelfContent);
    m_shelfTitle->setTextFormat(Qt::RichText);
    m_shelfTitle->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: %1;"
                                               " font-size: 13px; font-weight: 700; }")
                                    .arg(QStringLiteral("#F4F5F8")));
    header->addWidget(m_shelfTitle, 0, Qt::AlignVCenter);
    header->addStretch();
    auto *viewAll = new QPushButton(tr("View all %1  →").arg(libraryKeys()), m_shelfContent);
    viewAll->setObjectName(QStringLiteral("viewAllLink"));
    viewAll->setCursor(Qt::PointingHandCursor);
    viewAll->setFocusPolicy(Qt::StrongFocus);
    viewAll->setStyleSheet(QStringLiteral("QPushButton#viewAllLink { background: transparent; border: none; color: %1;"
                                          " font-size: 12px; font-weight: 600; padding: 0; }"
                                          "QPushButton#viewAllLink:hover { text-decoration: underline; }"
                                          "QPushButton#viewAllLink:focus { border: 1px solid %2; border-radius: 4px; }")
                               .arg(QStringLiteral("#A99FFF"), QStringLiteral("#7C6CF5")));
    viewAll->setToolTip(tr("Open the sessions library %1").arg(libraryKeys()));
    connect(viewAll, &QAbstractButton::clicked, this, &StageHomeWidget::viewAllRequested);
    header->addWidget(viewAll, 0, Qt::AlignVCenter);
    box->addLayout(header);

    m_gridHost = new QWidget(m_shelfContent);
    m_gridHost->setStyleSheet(QStringLiteral("background: transparent;"));
    m_grid = new QGridLayout(m_gridHost);
    m_grid->setContentsMargins(0, 0, 0, 0);
    m_grid->setHorizontalSpacing(11);
    m_grid->setVerticalSpacing(11);
    // Five equal columns hold up to four sessions and the folder tile. Empty columns keep their
    // stretch, so a single session's card stays about a fifth of the width instead of growing
    // across the shelf.
    for (int column = 0; column < 5; ++column)
        m_grid->setColumnStretch(column, 1);
    box->addWidget(m_gridHost);
    return shelf;
}

void StageHomeWidget::setSessions(const QList<StageSessionInfo> &sessions, int totalCount)
{
    m_sessions = sessions;
    // A negative total means the list is the whole library. Four entries with a total of 37 show
    // "· 37"; three entries without a total show "· 3".
    m_totalCount = totalCount < 0 ? int(sessions.size()) : totalCount;
    if (m_totalCount < 1)
        m_shelfTitle->setText(tr("Recent sessions"));
    else
        m_shelfTitle->setText(tr("Recent sessions <span style=\"color:%1;font-weight:400;\">· %2</span>")
                                  .arg(QStringLiteral("#9A9EA8"))
                                  .arg(m_totalCount));
    // The accessible name carries the count without the markup of the visible title.
    m_shelfTitle->setAccessibleName(tr("Recent sessions: %1").arg(m_totalCount));
    // rebuildShelf compares just the number of cards and the compact state, so a new list of the
    // same length would keep the old cards. The -1 matches no count and forces the rebuild.
    m_lastBuiltCount = -1;
    rebuildShelf();
}

void StageHomeWidget::setShelfCompact(bool compact)
{
    if (compact == m_shelfCompact)
        return;
    m_shelfCompact = compact;
    // Without dropping the minimum, the shelf could not shrink around the 60-pixel row of the
    // compact cards.
    m_shelf->setMinimumHeight(compact ? 0 : fullShelfHeight());
    rebuildShelf();
}

// Replaces the cards and the folder tile, unless the card count and the compact state are those of
// the last build. That test is what lets resizeEvent call it freely.
void StageHomeWidget::rebuildShelf()
{
    if (!m_grid)
        return;
    // At most four cards: nine sessions give four cards with the tile in column 4, two give the
    // tile in column 2, and none leaves the tile alone in column 0.
    const int count = int(std::min<qsizetype>(m_sessions.size(), 4));
    if (count == m_lastBuiltCount && m_lastBuiltCount >= 0 && m_shelfCompact == m_lastBuiltCompact)
        return;
    m_lastBuiltCount = count;
    m_lastBuiltCompact = m_shelfCompact;
    // takeAt hands over the layout item, and deleting that does not delete its widget, so the two
    // are disposed of separately. Hiding first keeps old cards from showing among the new ones
    // until their deferred deletion.
    while (QLayoutItem *item = m_grid->takeAt(0)) {
        if (QWidget *widget = item->widget()) {
            // A click may be on its way through this very card.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    for (int i = 0; i < count; ++i) {
        QPushButton *card = makeRecentCard(m_sessions.at(i), m_shelfCompact);
        // Each card's connection holds its own copy of the folder, so it does not depend on
        // m_sessions, which the next setSessions replaces.
        const QString dir = m_sessions.at(i).sessionDir;
        connect(card, &QAbstractButton::clicked, this, [this, dir] { emit sessionActivated(dir); });
        // Only the vertical alignment is given, so the card keeps to the top of the row but still
        // fills its column's width.
        m_grid->addWidget(card, 0, i, Qt::AlignTop);
    }
    QPushButton *tile = makeFolderTile(devicePixelRatioF(), m_shelfCompact);
    connect(tile, &QAbstractButton::clicked, this, &StageHomeWidget::viewAllRequested);
    m_grid->addWidget(tile, 0, count);
}

// Makes one session's card: a button without text whose thumbnail and labels are children that let
// the mouse through, so a click anywhere on the card reaches the button. The caller connects the
// click.
QPushButton *StageHomeWidget::makeRecentCard(const StageSessionInfo &session, bool compact)
{
    auto *card = new QPushButton(m_gridHost);
    card->setObjectName(QStringLiteral("recentCard"));
    card->setCursor(Qt::PointingHandCursor);
    card->setFocusPolicy(Qt::StrongFocus);
    card->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // A push button takes its size hint from its text and icon, not from a layout inside it, so
    // the height is set by hand. Compact is 5 + 50 + 5 = 60; in the full card the thumbnail's 92
    // leaves 50 of the 142 for the text block.
    if (compact)
        card->setFixedHeight(60);
    else
        card->setMinimumHeight(142);
    // The first arg call fills the five colours, %1 to %5; the corner radius goes into the
    // remaining %6.
    card->setStyleSheet(QStringLiteral("QPushButton#recentCard { background: %1; border: 1px solid %2;"
                                       " border-radius: %6px; text-align: left; }"
                                       "QPushButton#recentCard:hover { background: %5; border-color: %3; }"
                                       "QPushButton#recentCard:focus { border: 2px solid %4; }")
                            .arg(QStringLiteral("#1D1F27"), QStringLiteral("#2B2D34"), QStringLiteral("#3A3F4D"),
                                 QStringLiteral("#7C6CF5"), QStringLiteral("#232732"))
                            .arg(compact ? 10 : 12));

    QString badge, metaLine;
    splitMeta(session.metaText, &badge, &metaLine);
    auto *thumb = new RecentThumb(compact ? 50 : 92, compact, card);
    thumb->thumbnail = session.thumbnail;
    thumb->badge = badge;

    auto *info = new QWidget(card);
    info->setAttribute(Qt::WA_TransparentForMouseEvents);
    info->setStyleSheet(QStringLiteral("background: transparent;"));
    auto *infoBox = new QVBoxLayout(info);
    if (compact) {
        infoBox->setContentsMargins(0, 0, 0, 0);
        infoBox->setSpacing(1);
    } else {
        infoBox->setContentsMargins(12, 8, 12, 10);
        infoBox->setSpacing(2);
    }
    infoBox->addWidget(plainLabel(session.kindLabel,
                                  QStringLiteral("QLabel { background: transparent; border: none; color: %1;"
                                                 " font-size: 12px; font-weight: 600; }")
                                      .arg(QStringLiteral("#F4F5F8")),
                                  info));
    infoBox->addWidget(plainLabel(metaLine,
                                  QStringLiteral("QLabel { background: transparent; border: none; color: %1;"
                                                 " font-size: 11px; }")
                                      .arg(QStringLiteral("#9A9EA8")),
                                  info));

    if (compact) {
        auto *box = new QHBoxLayout(card);
        box->setContentsMargins(5, 5, 10, 5);
        box->setSpacing(10);
        // Overrides the thumbnail's expanding width policy, so the text beside it gets the rest of
        // the card.
        thumb->setFixedWidth(84);
        box->addWidget(thumb, 0, Qt::AlignVCenter);
        box->addWidget(info, 1, Qt::AlignVCenter);
    } else {
        auto *box = new QVBoxLayout(card);
        // Without margins the thumbnail reaches the card's edges, where its rounded top corners
        // use the same radius of 12 as the card.
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
        box->addWidget(thumb);
        box->addWidget(info);
    }
    // Uses the whole meta text, because the duration is merely painted in the badge and a screen
    // reader would not find it there.
    const QString name = QStringLiteral("%1. %2").arg(session.kindLabel, session.metaText);
    card->setAccessibleName(name);
    // The conversion escapes the text, so a label that looks like markup is shown literally.
    card->setToolTip(Qt::convertFromPlainText(name));
    new CardHoverPop(card);
    return card;
}

// Makes the tile after the last card that leads to the library. It is present even with no
// sessions; rebuildShelf connects its click.
QPushButton *StageHomeWidget::makeFolderTile(qreal devicePixelRatio, bool compact)
{
    auto *tile = new QPushButton(m_gridHost);
    tile->setObjectName(QStringLiteral("folderTile"));
    tile->setCursor(Qt::PointingHandCursor);
    tile->setFocusPolicy(Qt::StrongFocus);
    if (compact) {
        tile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        tile->setFixedHeight(60);
    } else {
        // Expands downwards to match the height of the cards in its row; in the compact shelf both
        // have the same fixed 60.
        tile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }
    tile->setStyleSheet(QStringLiteral("QPushButton#folderTile { background: rgba(255,255,255,.02); border: 1px"
                                       " dashed %1; border-radius: %4px; }"
                                       "QPushButton#folderTile:hover { background: %2; border-color: %3; }"
                                       "QPushButton#folderTile:focus { border: 2px solid %3; }")
                            .arg(QStringLiteral("#3A3F4D"), QStringLiteral("#232732"), QStringLiteral("#7C6CF5"))
                            .arg(compact ? 10 : 12));
    // The button has no text of its own, so its name is set here. It stays the full phrase even
    // where the compact label is shorter.
    tile->setAccessibleName(tr("View all saved sessions"));
    tile->setToolTip(tr("Open the sessions library %1").arg(libraryKeys()));

    auto *icon = new QLabel(tile);
    icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    icon->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    icon->setPixmap(renderSvgIcon(QByteArray(kFolderSvg), compact ? 24 : 38, devicePixelRatio, QColor(0xA9, 0x9F, 0xFF)));
    auto *label = new QLabel(compact ? tr("All sessions") : tr("View all saved sessions"), tile);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; color: %1; font-size: 12px;"
                                        " font-weight: 600; }")
                             .arg(QStringLiteral("#9A9EA8")));
    if (compact) {
        auto *box = new QHBoxLayout(tile);
        box->setContentsMargins(12, 0, 12, 0);
        box->setSpacing(10);
        box->addStretch();
        box->addWidget(icon, 0, Qt::AlignVCenter);
        box->addWidget(label, 0, Qt::AlignVCenter);
        box->addStretch();
    } else {
        // The full tile is narrow but tall, so its label may wrap. It is added without a layout
        // alignment to get the whole width for that, and centres its text itself.
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        auto *box = new QVBoxLayout(tile);
        box->setContentsMargins(12, 12, 12, 12);
        box->setSpacing(10);
        box->addStretch();
        box->addWidget(icon, 0, Qt::AlignHCenter);
        box->addWidget(label);
        box->addStretch();
    }
    new CardHoverPop(tile);
    return tile;
}

} // namespace velmarinth::stage
