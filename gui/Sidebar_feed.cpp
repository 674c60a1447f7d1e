// The sidebar's live feed: AI answer cards and snapshot tiles, newest on
// top; recap tiles (snapshot tiles with a key) with their hover delete
// button, note footer, selection frame and keyboard activation.
//
// Everything a tile shows comes from outside (item titles, notes, kinds,
// AI answers) and is shown as plain text.

#include "gui/Sidebar.h"

#include "foundation/ThemePalette.h"
#include "gui/AIFeedCard.h"
#include "gui/stagekit/StageIcons.h"

#include <QEasingCurve>
#include <QEvent>
#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <functional>

namespace velmarinth {

namespace {

// Logical pixels, 16:9. The label is fixed to this size and `tileThumbnail` paints to it, so both
// must use the same pair.
constexpr int kThumbWidth = 144;
constexpr int kThumbHeight = 81;
// Text is cut to these fixed widths when it is set, not when the tile is laid out, so a wider tile
// does not bring back elided words.
constexpr int kTitleElideWidth = 180;
constexpr int kNoteElideWidth = 200;

// Takes the colour first, then the pixel size. Where the text is elided, the same size must go to
// `metricsAtPixelSize`.
const QString kTextLabelStyle = QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; }");

// Shows the delete button while the pointer is over the tile and keeps it
// in the corner when the tile is resized.
class HoverFilter : public QObject {
public:
    HoverFilter(QPushButton *button, std::function<void()> reposition, QObject *parent)
        : QObject(parent)
        , m_button(button)
        , m_reposition(std::move(reposition))
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        // With WA_Hover set, Qt sends hover events besides the plain enter and leave ones.
        // Handling both kinds is harmless, since showing or hiding twice changes nothing.
        case QEvent::Enter:
        case QEvent::HoverEnter:
            m_reposition();
            m_button->show();
            m_button->raise();
            break;
        case QEvent::Leave:
        case QEvent::HoverLeave:
            m_button->hide();
            break;
        case QEvent::Resize:
            m_reposition();
            break;
        default:
            break;
        }
        // The base class returns false, so the tile and the other filters on it still get the
        // event.
        return QObject::eventFilter(watched, event);
    }

private:
    // Not owned: the button is a child of the same tile that is this filter's parent.
    QPushButton *m_button;
    std::function<void()> m_reposition;
};

// The note pencil appears while the pointer is over the tile.
class TileHoverFilter : public QObject {
public:
    TileHoverFilter(QLabel *pencil, QObject *parent)
        : QObject(parent)
        , m_pencil(pencil)
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Enter || event->type() == QEvent::HoverEnter)
            m_pencil->show();
        else if (event->type() == QEvent::Leave || event->type() == QEvent::HoverLeave)
            m_pencil->hide();
        return QObject::eventFilter(watched, event);
    }

private:
    QLabel *m_pencil;
};

// A click on the tile or Return, Enter or Space while it has focus opens
// its snapshot. Only the key press is consumed (it must not also reach a
// button elsewhere); the mouse release still reaches the tile.
class TileActivateFilter : public QObject {
public:
    // The key is fixed when the filter is made; the filter belongs to the tile and goes with it.
    TileActivateFilter(Sidebar *sidebar, const QString &key, QObject *parent)
        : QObject(parent)
        , m_sidebar(sidebar)
        , m_key(key)
    {
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The labels on the tile do not take mouse events, so Qt passes a release over the
        // thumbnail or text up to the tile and it is seen here. The delete button accepts its own
        // left clicks, so removing an item does not also open it.
        if (event->type() == QEvent::MouseButtonRelease) {
            if (static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton)
                emit m_sidebar->snapshotCardActivated(m_key);
            return false;
        }
        if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent *>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space) {
                emit m_sidebar->snapshotCardActivated(m_key);
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    Sidebar *m_sidebar;
    QString m_key;
};

QLabel *plainTextLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(parent);
    // A label left on automatic detection would render a title such as "<b>x</b>" as markup
    // instead of showing its characters.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

// The font a label will draw with once its style sheet's pixel size is
// applied: elision must measure with that, not the unpolished default.
QFontMetrics metricsAtPixelSize(const QLabel *label, int pixelSize)
{
    // Works on a copy, so the label's own font stays as it is and the style sheet remains the one
    // place that sets it.
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    return QFontMetrics(font);
}

// Paints the picture centred on a rounded plate at the screen's physical resolution. For a 400 x
// 300 image at ratio 2 on a 288 x 162 canvas, the picture scales to 216 x 162, which is 108 x 81
// logical, and lands at x 18, y 0 with a bar of plate colour on either side.
QPixmap tileThumbnail(const QImage &image, qreal ratio)
{
    const QSize physical = scaledSize(QSize(kThumbWidth, kThumbHeight), ratio);
    QPixmap pixmap(physical);
    // Must be set before the painter opens: from then on all drawing is in logical units, so the
    // 144 x 81 plate fills the whole canvas.
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, kThumbWidth, kThumbHeight), 4, 4);
    painter.setClipPath(clip);
    // The plate shows beside a picture of another shape, and alone when the image is null.
    painter.fillRect(QRectF(0, 0, kThumbWidth, kThumbHeight), QColor(QLatin1String(ThemePalette().surfaceHighlight)));
    if (!image.isNull()) {
        QPixmap picture = QPixmap::fromImage(image).scaled(physical, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        // `width()` and `height()` still return physical pixels after this, hence the division by
        // the ratio below.
        picture.setDevicePixelRatio(ratio);
        const qreal x = (kThumbWidth - picture.width() / ratio) * 0.5;
        const qreal y = (kThumbHeight - picture.height() / ratio) * 0.5;
        painter.drawPixmap(QPointF(x, y), picture);
    }
    return pixmap;
}

} // namespace

// ---- kinds, times, styles ------------------------------------------------------

QString Sidebar::snapshotKindLabel(const QString &kind)
{
    if (kind == QLatin1String("pin"))
        return QStringLiteral("\U0001F4CC Pin");
    if (kind == QLatin1String("click"))
        return QStringLiteral("\U0001F446 Tap");
    if (kind == QLatin1String("scene_change"))
        return QStringLiteral("\u2934\uFE0E Scene");
    if (kind == QLatin1String("annotation"))
        return QStringLiteral("\u270F\uFE0E Annotation");
    if (kind == QLatin1String("zoom"))
        return QStringLiteral("\u2922 Zoom");
    if (kind == QLatin1String("spotlight"))
        return QStringLiteral("\u25CE Spotlight");
    return kind;
}

QString Sidebar::snapshotKindColor(const QString &kind)
{
    if (kind == QLatin1String("pin"))
        return QStringLiteral("#FF8A65");
    if (kind == QLatin1String("click"))
        return QStringLiteral("#42A5F5");
    if (kind == QLatin1String("scene_change"))
        return QStringLiteral("#26A69A");
    if (kind == QLatin1String("annotation"))
        return QStringLiteral("#AB47BC");
    if (kind == QLatin1String("zoom"))
        return QStringLiteral("#FFB300");
    if (kind == QLatin1String("spotlight"))
        return QStringLiteral("#EC407A");
    return QStringLiteral("#888888");
}

// Each tint is the badge colour at low opacity, written out by hand: #FF8A65 is 255,138,101 here.
// Change the two together.
QString Sidebar::snapshotKindTint(const QString &kind)
{
    if (kind == QLatin1String("pin"))
        return QStringLiteral("rgba(255,138,101,0.16)");
    if (kind == QLatin1String("click"))
        return QStringLiteral("rgba(66,165,245,0.16)");
    if (kind == QLatin1String("scene_change"))
        return QStringLiteral("rgba(38,166,154,0.16)");
    if (kind == QLatin1String("annotation"))
        return QStringLiteral("rgba(171,71,188,0.18)");
    if (kind == QLatin1String("zoom"))
        return QStringLiteral("rgba(255,179,0,0.18)");
    if (kind == QLatin1String("spotlight"))
        return QStringLiteral("rgba(236,64,122,0.18)");
    return QStringLiteral("rgba(136,136,136,0.16)");
}

QString Sidebar::snapshotTimeText(qint64 timeMs)
{
    // A time before the session's start (a clock stepped back) is no
    // negative minute count.
    const qint64 ms = qMax<qint64>(0, timeMs);
    // Whole minutes come off first and the seconds are what remains, with fractions dropped:
    // 125500 ms gives 2 minutes and 125 - 120 = 5 seconds, so "02:05". An hour does not roll over:
    // 3725000 ms reads "62:05".
    const qint64 minutes = ms / 60000;
    const qint64 seconds = ms / 1000 - 60 * minutes;
    return QStringLiteral("%1:%2").arg(minutes, 2, 10, QLatin1Char('0')).arg(seconds, 2, 10, QLatin1Char('0'));
}

void Sidebar::styleSnapshotTile(QWidget *tile, bool selected)
{
    // `setSelectedSnapshot` passes the result of a key lookup straight in, which is null when no
    // tile holds the key.
    if (!tile)
        return;
    const ThemePalette palette;
    // The rule is tied to the object name `liveSnapshotCard`, so it does not spill onto the labels
    // inside the tile. The first `arg` fills %1 to %3 at once; each later one takes the lowest
    // number left, so the radius, hover colour and border width must stay in that order.
    tile->setStyleSheet(QStringLiteral("#liveSnapshotCard { background: %1; border: %6px solid %2;                     "
                                       "border-radius: %4px; padding: 0; }#liveSnapshotCard:hover { background: %5; "
                                       "border-color: %3; }")
                            .arg(QLatin1String(palette.surfaceRaised),
                                 QLatin1String(selected ? palette.accent : palette.borderSubtle),
                                 QLatin1String(palette.accent))
                            .arg(8)
                            .arg(QLatin1String(palette.surfaceHover))
                            .arg(selected ? 2 : 1));
}

// ---- AI cards ----------------------------------------------------------------------

QWidget *Sidebar::addAiFeedCard(const QString &kind, const QString &title, const QString &icon, int hue)
{
    auto *card = new AIFeedCard(kind, title, icon, hue, feedContainer);
    // The layout gets the card at the top while the list gets it at the end, so `aiCards.last()`
    // is the newest card, the one that `appendAiChunk` and `finishAiCard` write to.
    feedLayout->insertWidget(0, card);
    aiCards.append(card);
    // Maps the card's kind to a readable feature name; a kind other than the two tested is
    // reported as "AI analysis". The kind is captured by value because the signal can come long
    // after this call returns.
    connect(card, &AIFeedCard::reportRequested, this, [this, kind] {
        emit aiReportRequested(kind == QLatin1String("session_summary") ? QStringLiteral("Session summary")
                               : kind == QLatin1String("ask")           ? QStringLiteral("AI answer")
                                                                        : QStringLiteral("AI analysis"));
    });
    if (recapPlaceholder)
        recapPlaceholder->hide();
    // An open settings page wins over the feed in the page choice, so it has to close before
    // `updatePage` can bring the new card into view.
    if (settingsOpen)
        closeSettingsPage();
    updatePage();
    if (!open && feedMayOpen)
        openSidebar();
    // The new card is first in the layout, so the top of the scroll range is where it is.
    if (feedScroll)
        feedScroll->verticalScrollBar()->setValue(0);
    return card;
}

void Sidebar::appendAiChunk(const QString &chunk)
{
    // A chunk that arrives before a card exists is dropped. Once a second card is added, later
    // chunks go to that one, even if the first was not finished.
    if (aiCards.isEmpty())
        return;
    aiCards.last()->appendText(chunk);
}

void Sidebar::finishAiCard(const QString &finalText)
{
    if (aiCards.isEmpty())
        return;
    AIFeedCard *card = aiCards.last();
    // A non-empty final text replaces what was streamed; an empty one keeps the streamed text. The
    // card is finished in both cases.
    if (!finalText.isEmpty())
        card->setText(finalText);
    card->finish();
}

// ---- snapshot tiles ------------------------------------------------------------

QWidget *Sidebar::addLiveSnapshotCard(const QImage &image, const QString &title, qint64 timeMs, const QString &kind)
{
    const ThemePalette palette;
    auto *tile = new QWidget(feedContainer);
    tile->setObjectName(QStringLiteral("liveSnapshotCard"));
    // Has Qt draw the style sheet's background and border on a bare QWidget.
    tile->setAttribute(Qt::WA_StyledBackground);
    styleSnapshotTile(tile, false);
    tile->setCursor(Qt::PointingHandCursor);
    // `attachSnapshotTile` looks for exactly this vertical layout on the tile and appends the note
    // footer to it; another outer layout type would leave the tile without a footer.
    auto *column = new QVBoxLayout(tile);
    column->setContentsMargins(8, 8, 8, 8);
    column->setSpacing(6);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    column->addLayout(row);

    auto *thumbnail = new QLabel(tile);
    thumbnail->setFixedSize(kThumbWidth, kThumbHeight);
    thumbnail->setStyleSheet(QStringLiteral("QLabel { background: transparent; }"));
    // The pixmap is rendered once, for the pixel ratio the tile has now.
    thumbnail->setPixmap(tileThumbnail(image, tile->devicePixelRatioF()));
    row->addWidget(thumbnail, 0, Qt::AlignTop);

    auto *text = new QWidget(tile);
    auto *textColumn = new QVBoxLayout(text);
    textColumn->setContentsMargins(0, 0, 0, 0);
    textColumn->setSpacing(3);
    auto *badgeRow = new QHBoxLayout;
    badgeRow->setContentsMargins(0, 0, 0, 0);
    badgeRow->setSpacing(0);
    auto *badge = plainTextLabel(snapshotKindLabel(kind), text);
    badge->setObjectName(QStringLiteral("liveSnapshotBadge"));
    badge->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2;          font-size: %3px; font-weight: "
                                        "600;          padding: 2px 8px; border-radius: %4px; }")
                             .arg(snapshotKindColor(kind), snapshotKindTint(kind))
                             .arg(12)
                             .arg(4));
    badgeRow->addWidget(badge);
    badgeRow->addStretch();
    textColumn->addLayout(badgeRow);

    auto *titleLabel = plainTextLabel(QString(), text);
    titleLabel->setObjectName(QStringLiteral("liveSnapshotTitle"));
    titleLabel->setStyleSheet(kTextLabelStyle.arg(QLatin1String(palette.textPrimary)).arg(14));
    titleLabel->setWordWrap(false);
    const QString trimmed = title.trimmed();
    // A title made only of white space counts as empty and shows "(no text)". The 14 here must
    // match the size in the style sheet above, or the cut falls at the wrong width.
    titleLabel->setText(metricsAtPixelSize(titleLabel, 14)
                            .elidedText(trimmed.isEmpty() ? QStringLiteral("(no text)") : trimmed, Qt::ElideRight,
                                        kTitleElideWidth));
    textColumn->addWidget(titleLabel);

    auto *timeLabel = plainTextLabel(snapshotTimeText(timeMs), text);
    timeLabel->setObjectName(QStringLiteral("liveSnapshotTime"));
    timeLabel->setStyleSheet(kTextLabelStyle.arg(QLatin1String(palette.textMuted)).arg(12));
    textColumn->addWidget(timeLabel);
    row->addWidget(text, 1);

    // The tile fades in; the animation goes with it or when it ends.
    auto *effect = new QGraphicsOpacityEffect(tile);
    // Starts fully transparent, so the tile does not flash at full strength before the animation's
    // first step.
    effect->setOpacity(0.0);
    tile->setGraphicsEffect(effect);
    auto *fade = new QPropertyAnimation(effect, "opacity", tile);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->setDuration(240);
    fade->setEasingCurve(QEasingCurve::OutCubic);

    feedLayout->insertWidget(0, tile);
    // Appended, so this list runs oldest first, the reverse of the order on screen. It must be
    // filled before `updatePage` below, which depends on what the feed holds.
    snapshotCards.append(tile);
    fade->start(QAbstractAnimation::DeleteWhenStopped);

    if (recapPlaceholder)
        recapPlaceholder->hide();
    updatePage();
    // The tile has no key yet. Until the caller passes it on with one, it can't be selected,
    // focused or removed by key; `clearSession` still finds it through the list.
    return tile;
}

void Sidebar::attachRecapDelete(QWidget *tile, const QString &key)
{
    if (!tile || key.isEmpty())
        return;
    // From here on selection, focus and removal can find the tile. A second tile given the same
    // key takes over the entry.
    tilesByKey.insert(key, tile);

    auto *button = new QPushButton(QStringLiteral("\u00D7"), tile);
    button->setObjectName(QStringLiteral("recapDeleteBtn"));
    const QString tip = tr("Remove from this session");
    button->setAccessibleName(tip);
    button->setToolTip(tip);
    button->setCursor(Qt::PointingHandCursor);
    // Keeps keyboard focus on the tile, where Return and Space open the snapshot, instead of on
    // its delete button.
    button->setFocusPolicy(Qt::NoFocus);
    button->setFixedSize(20, 20);
    button->setStyleSheet(QStringLiteral(
        "QPushButton#recapDeleteBtn { color: #FFFFFF; background: rgba(0,0,0,0.55); border: 1px solid "
        "rgba(255,255,255,0.22); border-radius: 10px; font-size: 14px; font-weight: bold; padding: 0; }"
        "QPushButton#recapDeleteBtn:hover { background: rgba(58,63,77,0.95); border-color: rgba(255,255,255,0.45); }"));
    button->hide();

    // Keeps 6 px from the top and right edges: on a 340 px wide tile the 20 px button goes to x
    // 314. Raising it keeps it above siblings that were added later, such as the note footer.
    const auto reposition = [tile, button] {
        button->move(tile->width() - button->width() - 6, 6);
        button->raise();
    };
    // The tile may not have its final width yet; the filter repeats this on each resize and on
    // hover.
    reposition();
    tile->installEventFilter(new HoverFilter(button, reposition, tile));
    tile->setAttribute(Qt::WA_Hover);
    // Only asks for the deletion. The tile stays in the feed until `removeLiveSnapshot` is called
    // with its key.
    connect(button, &QPushButton::clicked, this, [this, key] { emit recapDeleteRequested(key); });
}

void Sidebar::attachSnapshotTile(QWidget *tile, const QString &key, const QString &note)
{
    if (!tile || key.isEmpty())
        return;
    // The footer goes at the end of the tile's own column. A widget without a vertical layout is
    // left wholly untouched, before any map or filter is set up.
    auto *column = qobject_cast<QVBoxLayout *>(tile->layout());
    if (!column)
        return;
    const ThemePalette palette;
    // Lets the tile take focus by Tab or by click, so that its activation keys reach the filter
    // installed below.
    tile->setFocusPolicy(Qt::StrongFocus);
    tile->setAttribute(Qt::WA_Hover);
    styleSnapshotTile(tile, false);

    auto *footer = new QWidget(tile);
    footer->setObjectName(QStringLiteral("kfTileFooter"));
    footer->setAttribute(Qt::WA_StyledBackground);
    footer->setStyleSheet(
        QStringLiteral("#kfTileFooter { border-top: 1px solid %1; }").arg(QLatin1String(palette.borderSubtle)));
    auto *footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(0, 6, 0, 0);
    footerRow->setSpacing(6);
    auto *noteLine = plainTextLabel(QString(), footer);
    noteLine->setObjectName(QStringLiteral("kfTileNotePreview"));
    noteLine->setWordWrap(false);
    footerRow->addWidget(noteLine, 1);
    auto *pencil = plainTextLabel(QStringLiteral("\u270E"), footer);
    pencil->setObjectName(QStringLiteral("kfTilePencil"));
    pencil->setStyleSheet(kTextLabelStyle.arg(QLatin1String(palette.accent)).arg(14));
    pencil->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    pencil->hide();
    footerRow->addWidget(pencil);
    column->addWidget(footer);

    // Both labels must be registered before `setSnapshotNote` runs, since it finds the line by key
    // and does nothing for a key it does not know.
    notePreviewsByKey.insert(key, noteLine);
    pencilsByKey.insert(key, pencil);
    setSnapshotNote(key, note);

    // Both filters are children of the tile and die with it. Qt runs the one installed last first,
    // so the activation filter sees a key press before the hover filters do.
    tile->installEventFilter(new TileHoverFilter(pencil, tile));
    tile->installEventFilter(new TileActivateFilter(this, key, tile));

    // A tile that goes takes its entries with it, but only its own: a new
    // tile may already hold the key (an item removed and added again before
    // the old tile's deferred delete ran). The pointers are only compared.
    connect(tile, &QObject::destroyed, this, [this, key, tile, noteLine, pencil] {
        if (notePreviewsByKey.value(key) == noteLine)
            notePreviewsByKey.remove(key);
        if (pencilsByKey.value(key) == pencil)
            pencilsByKey.remove(key);
        if (tilesByKey.value(key) == tile)
            tilesByKey.remove(key);
        // Already done when the tile left through `takeTileOutOfFeed`; this covers a tile
        // destroyed in some other way.
        snapshotCards.removeAll(tile);
        // The selection is dropped only if no tile holds the key any more, so a replacement tile
        // under the same key keeps it.
        if (selectedKey == key && !tilesByKey.contains(key))
            selectedKey.clear();
    });
}

void Sidebar::setSnapshotNote(const QString &key, const QString &note)
{
    QLabel *line = notePreviewsByKey.value(key);
    if (!line)
        return;
    const ThemePalette palette;
    const QString trimmed = note.trimmed();
    // The two states differ in size and weight, so each sets its own style sheet, and a note that
    // is added or emptied later switches the look fully.
    if (trimmed.isEmpty()) {
        line->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: 600;   background: "
                                           "transparent; }")
                                .arg(QLatin1String(palette.textSecondary))
                                .arg(12));
        line->setText(tr("\u270E  Add note"));
        // An emptied note leaves no stale tool tip behind.
        line->setToolTip(QString());
        return;
    }
    line->setStyleSheet(kTextLabelStyle.arg(QLatin1String(palette.textSecondary)).arg(14));
    // Trimming comes first, so the first line can't be blank: for "\n\nBuy milk\nEggs" the preview
    // reads "Buy milk", while the tool tip holds both lines.
    const QString firstLine = trimmed.split(QLatin1Char('\n')).constFirst();
    line->setText(metricsAtPixelSize(line, 14).elidedText(firstLine, Qt::ElideRight, kNoteElideWidth));
    // Tool tips read markup; the note is escaped inside a paragraph that
    // keeps its line breaks, so it shows exactly as typed.
    line->setToolTip(QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(trimmed.toHtmlEscaped()));
}

// ---- selection, focus, removal -------------------------------------------------

void Sidebar::setSelectedSnapshot(const QString &key)
{
    // Moves the frame from the old tile to the new one and emits nothing. An empty key just clears
    // the selection.
    if (key == selectedKey)
        return;
    if (!selectedKey.isEmpty())
        styleSnapshotTile(tilesByKey.value(selectedKey), false);
    // The old tile is looked up through `selectedKey` above, so the new key may be stored only
    // after that. It is stored even if no tile holds it.
    selectedKey = key;
    if (!key.isEmpty())
        styleSnapshotTile(tilesByKey.value(key), true);
}

void Sidebar::focusSnapshotCard(const QString &key)
{
    if (key.isEmpty())
        return;
    // Moves keyboard focus only; the selection frame is left to `setSelectedSnapshot`.
    if (QWidget *tile = tilesByKey.value(key))
        tile->setFocus(Qt::OtherFocusReason);
}

// Takes the tile off the screen at once but defers its destruction, because the call may come from
// a click on the tile's own delete button, whose handler must be able to return to a live object.
// The key maps are not touched here; the callers clear them.
void Sidebar::takeTileOutOfFeed(QWidget *tile)
{
    snapshotCards.removeAll(tile);
    if (feedLayout)
        feedLayout->removeWidget(tile);
    tile->hide();
    tile->deleteLater();
}

void Sidebar::removeLiveSnapshot(const QString &key)
{
    QWidget *tile = tilesByKey.value(key);
    if (!tile)
        return;
    // The entries go now rather than when the tile is destroyed, so an item added again under the
    // same key in between starts fresh. The tile's destruction handler compares pointers and
    // leaves the newcomer's entries alone.
    tilesByKey.remove(key);
    notePreviewsByKey.remove(key);
    pencilsByKey.remove(key);
    if (selectedKey == key)
        selectedKey.clear();
    takeTileOutOfFeed(tile);
    // Counts keyed tiles only: AI cards and tiles without a key do not hold the placeholder back.
    if (tilesByKey.isEmpty() && recapPlaceholder)
        recapPlaceholder->show();
}

void Sidebar::removeRecapItem(const QString &sessionDir)
{
    // No tile is keyed by a session folder: only the empty feed is looked
    // at again.
    Q_UNUSED(sessionDir)
    if (aiCards.isEmpty() && recapPlaceholder)
        recapPlaceholder->show();
    updatePage();
}

void Sidebar::clearSession()
{
    // Iterates over a copy, because `takeTileOutOfFeed` edits `snapshotCards` itself. AI cards are
    // not part of this and remain in the feed.
    const QList<QWidget *> tiles = snapshotCards;
    snapshotCards.clear();
    for (QWidget *tile : tiles)
        takeTileOutOfFeed(tile);
    tilesByKey.clear();
    notePreviewsByKey.clear();
    pencilsByKey.clear();
    selectedKey.clear();
    // Comes after the lists are emptied, since the page choice depends on whether the feed still
    // holds an item.
    updatePage();
}

void Sidebar::setRecapActionsEnabled(bool enabled)
{
    for (QPushButton *button : {summaryButton, extractTextButton, exportButton}) {
        // The buttons start as null pointers, so a call before the feed page is built passes over
        // them.
        if (button)
            button->setEnabled(enabled);
    }
    if (exportButton)
        exportButton->setToolTip(QStringLiteral("Export the captured session as PDF or PowerPoint."));
}

void Sidebar::setRecapPlaceholderVisible(bool visible)
{
    // Sets visibility alone and does not check whether the feed is empty; the next card or tile
    // added hides the placeholder again.
    if (recapPlaceholder)
        recapPlaceholder->setVisible(visible);
}

} // namespace velmarinth
