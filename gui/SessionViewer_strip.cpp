// The viewer's filmstrip of snapshot cards: one card per marker, the
// placeholders shown while analysis is still finding snapshots, the header
// and hint above them, and the one-time hint over the video that tells a new
// user how to pin a snapshot.
//
// Thumbnails are decoded on a pool thread so a rebuild never waits for a
// thousand pictures; a card shows its plain plate until its picture lands.
// Decoded thumbnails are kept (by path, file time and size), so the rebuild
// after a pin or a reload shows the known ones at once.
#include "gui/SessionViewer.h"

#include "gui/GhostSlot_p.h"
#include "gui/PictureJob_p.h"
#include "gui/StageReviewLeftRail.h"
#include "gui/TimelineBar.h"
#include "gui/stagekit/ClockText.h"
#include "gui/stagekit/MessageBoxStyle.h"
#include "media/SoftwareVideoWidget.h"
#include "recording/archive/ArchivePaths.h"

#include <QCache>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QScroller>
#include <QSettings>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace velmarinth {

namespace {

constexpr int kCardWidth = 168;
constexpr int kCardHeight = 120;
constexpr QSize kThumbSize(156, 88);
constexpr int kThumbRadius = 8;
const QColor kThumbPlate(0x13, 0x14, 0x19);
// Decoded thumbnails kept between rebuilds, in KiB of pixels: a thousand
// cards at twice the pixel density.
constexpr int kThumbCacheKiB = 256 * 1024;

const char *const kCoachmarkKey = "viewer/keyframeCoachmarkShown";
constexpr int kCoachmarkDelayMs = 900;
constexpr int kCoachmarkLifeMs = 5000;
// Cards made at once by a rebuild (every card of an ordinary take), then
// the GUI thread's time each later batch may take.
constexpr int kFirstCardBatch = 48;
constexpr qint64 kCardSliceMs = 12;

QString thumbKey(const QString &path, qreal dpr)
{
    const QFileInfo info(path);
    // A rewritten picture (an annotated copy saved over it) is a new key.
    return QStringLiteral("%1|%2|%3|%4")
        .arg(path)
        .arg(info.exists() ? info.lastModified().toMSecsSinceEpoch() : -1)
        .arg(info.exists() ? info.size() : -1)
        .arg(dpr);
}

QString keyframeCardStyle()
{
    return QStringLiteral("QWidget#stageFilmstripContent { background: transparent; }"
                          "QPushButton#stageKfCard {  background-color: %1; border: 1px solid transparent;  "
                          "border-radius: %2px; text-align: left;}QPushButton#stageKfCard:hover { background-color: %3; }"
                          "QPushButton#stageKfCard:focus { %4 }QPushButton#stageKfCard[kfActive=\"true\"] {  "
                          "background-color: %5; border: 1px solid %6;}"
                          "QLabel#stageKfThumb { background: transparent; }"
                          "QLabel#stageKfBadge { color: %7; background-color: rgba(14,15,19,0.90); border-radius: 6px; }"
                          "QLabel#stageKfCaption { color: %8; background: transparent; }")
        .arg(QStringLiteral("#1D1F27"))
        .arg(12)
        .arg(QStringLiteral("#232732"), focusBorderStyle(), QStringLiteral("rgba(124,108,245,0.14)"),
             QStringLiteral("#7C6CF5"), QStringLiteral("#F4F5F8"), QStringLiteral("#9A9EA8"));
}

} // namespace

// The filmstrip's widgets and its thumbnail work. A child of the viewer: its
// destructor waits for a running decode before the labels it fills go.
class KeyframeStripParts : public QObject {
public:
    explicit KeyframeStripParts(QObject *parent) : QObject(parent), cache(kThumbCacheKiB)
    {
        QObject::connect(&watcher, &QFutureWatcher<QImage>::resultReadyAt, this,
                         [this](int i) { applyThumbnail(i); });
    }
    ~KeyframeStripParts() override
    {
        stopPictureJob(future);
    }

    struct Pending {
        QPointer<QLabel> label;
        QString key;
    };

    void cancel()
    {
        future.cancel();
        pending.clear();
    }

    void start(const QStringList &paths, QSize deviceSize, qreal deviceRatio)
    {
        dpr = deviceRatio;
        if (paths.isEmpty())
            return;
        // Each picture is decoded straight to its cover size within the
        // reader's allocation limit, one at a time.
        future = startPictureJob(int(paths.size()), [paths, deviceSize](int i) {
            return recording::archive::decodePictureCovering(paths.at(i), deviceSize);
        });
        watcher.setFuture(future);
    }

    void applyThumbnail(int i)
    {
        // A result of a job that a later rebuild replaced is never read.
        if (i < 0 || i >= pending.size() || !future.isValid() || !future.isResultReadyAt(i))
            return;
        const QImage image = future.resultAt(i);
        // An unreadable picture keeps its plate, and is remembered as such
        // until its file changes.
        const QPixmap pixmap = roundedCover(image, kThumbSize, kThumbRadius, dpr, kThumbPlate);
        const Pending &p = pending.at(i);
        cache.insert(p.key, new QPixmap(pixmap), std::max<qint64>(1, pixmap.width() * pixmap.height() * 4 / 1024));
        if (p.label)
            p.label->setPixmap(pixmap);
    }

    QWidget *shelf = nullptr;
    QLabel *header = nullptr;
    QLabel *hint = nullptr;
    QLabel *modeBadge = nullptr;
    QHBoxLayout *cardsLayout = nullptr;
    QFuture<QImage> future;
    QFutureWatcher<QImage> watcher;
    QList<Pending> pending;
    QCache<QString, QPixmap> cache;
    qreal dpr = 1.0;

    // The rebuild under way: its number (a later rebuild makes the rest of
    // an earlier one's batches do nothing), the next card to make and what
    // every card of it shares.
    quint64 generation = 0;
    int nextCard = 0;
    bool building = false;
    QStringList decodePaths;
    QPixmap plate;
    QFont captionFont;
    QFont badgeFont;
};

QWidget *SessionViewer::buildSnapshotShelf(QWidget *parent)
{
    if (!m_strip)
        m_strip = new KeyframeStripParts(this);
    auto *shelf = new QWidget(parent);
    shelf->setObjectName(QStringLiteral("stageSnapshotShelf"));
    auto *column = new QVBoxLayout(shelf);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto *headerRow = new QWidget(shelf);
    auto *row = new QHBoxLayout(headerRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto *icon = new QLabel(headerRow);
    if (QFile::exists(QStringLiteral(":/icons/stage/sparkle.svg")))
        icon->setPixmap(QIcon(QStringLiteral(":/icons/stage/sparkle.svg")).pixmap(QSize(11, 11)));
    icon->setStyleSheet(QStringLiteral("QLabel { background: transparent; }"));
    row->addWidget(icon);
    m_strip->header = new QLabel(QStringLiteral("AI SNAPSHOTS"), headerRow);
    m_strip->header->setObjectName(QStringLiteral("stageFilmstripHeader"));
    m_strip->header->setTextFormat(Qt::PlainText);
    m_strip->header->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: 600; "
                                                  "letter-spacing: 1px; background: transparent; }")
                                       .arg(QStringLiteral("#9A9EA8"))
                                       .arg(11));
    row->addWidget(m_strip->header);
    m_strip->modeBadge = new QLabel(headerRow);
    m_strip->modeBadge->setTextFormat(Qt::PlainText);
    m_strip->modeBadge->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    m_strip->modeBadge->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    m_strip->modeBadge->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: 600; "
                                                     "background-color: %3; border: none; border-radius: 9px; "
                                                     "padding: 2px 7px; }")
                                          .arg(QStringLiteral("#C9C2FF"))
                                          .arg(11)
                                          .arg(QStringLiteral("rgba(124,108,245,0.14)")));
    m_strip->modeBadge->hide();
    row->addWidget(m_strip->modeBadge);
    row->addStretch();
    column->addWidget(headerRow);

    m_strip->hint = new QLabel(QStringLiteral("Click a frame to jump there"), shelf);
    m_strip->hint->setObjectName(QStringLiteral("stageFilmstripHint"));
    m_strip->hint->setTextFormat(Qt::PlainText);
    m_strip->hint->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; }")
                                     .arg(QStringLiteral("#9A9EA8"))
                                     .arg(11));
    column->addWidget(m_strip->hint);

    m_filmstripScroll = new QScrollArea(shelf);
    m_filmstripScroll->setObjectName(QStringLiteral("stageFilmstripScroll"));
    m_filmstripScroll->setWidgetResizable(true);
    m_filmstripScroll->setFrameShape(QFrame::NoFrame);
    m_filmstripScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_filmstripScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_filmstripScroll->setFixedHeight(122);
    m_filmstripScroll->setStyleSheet(QStringLiteral("QScrollArea#stageFilmstripScroll { background: transparent; }"));
    QScroller::grabGesture(m_filmstripScroll->viewport(), QScroller::LeftMouseButtonGesture);
    auto *content = new QWidget(m_filmstripScroll);
    content->setObjectName(QStringLiteral("stageFilmstripContent"));
    // One sheet for every card: a sheet of its own per card costs more than
    // the rest of a rebuild together.
    content->setStyleSheet(keyframeCardStyle());
    m_strip->cardsLayout = new QHBoxLayout(content);
    m_strip->cardsLayout->setContentsMargins(0, 0, 0, 0);
    m_strip->cardsLayout->setSpacing(10);
    m_strip->cardsLayout->addStretch();
    m_filmstripScroll->setWidget(content);
    column->addWidget(m_filmstripScroll);

    m_strip->shelf = shelf;
    // The shelf is kept current but never shown on this page: the guide's
    // rail shows the same snapshots.
    shelf->hide();
    connect(this, &SessionViewer::positionUpdated, this, [this] { updateActiveCard(); });
    return shelf;
}

QWidget *SessionViewer::snapshotShelf() const
{
    return m_strip ? m_strip->shelf : nullptr;
}

bool SessionViewer::stripThumbnailsPending() const
{
    return m_strip && (m_strip->building || m_strip->future.isRunning());
}

bool SessionViewer::snapshotCardsPending() const
{
    return m_strip && m_strip->building;
}

void SessionViewer::rebuildSnapshotCards()
{
    if (!m_strip || !m_strip->cardsLayout)
        return;
    QHBoxLayout *strip = m_strip->cardsLayout;
    m_strip->cancel();
    const quint64 generation = ++m_strip->generation;
    QWidget *content = m_filmstripScroll->widget();
    // Each card shown into a visible strip lays the whole strip out again:
    // the cards are made while it is hidden and shown with it in one pass
    // (a strip on no screen is left as it is: showing it again costs as
    // much as the cards).
    const bool reshow = content && content->isVisible();
    const int scrolled = m_filmstripScroll->horizontalScrollBar()->value();
    if (reshow)
        content->hide();
    // Everything but the closing stretch goes.
    while (strip->count() > 1) {
        QLayoutItem *item = strip->takeAt(0);
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    m_cards.clear();
    m_activeCard = -1;

    m_strip->captionFont = font();
    m_strip->captionFont.setPixelSize(11);
    m_strip->badgeFont = m_strip->captionFont;
    m_strip->badgeFont.setWeight(QFont::DemiBold);
    m_strip->dpr = m_filmstripScroll->devicePixelRatioF();
    m_strip->plate = roundedCover(QImage(), kThumbSize, kThumbRadius, m_strip->dpr, kThumbPlate);
    m_strip->decodePaths.clear();
    m_strip->nextCard = 0;
    m_strip->building = true;

    // The placeholders close the row; the cards go in before them.
    if (m_analysing) {
        const bool none = m_markers.isEmpty();
        const int ghostCount = none ? 4 : 2;
        for (int s = 0; s < ghostCount; ++s) {
            auto *ghost = new GhostSlot(none && s == 0, content);
            ghost->setObjectName(QStringLiteral("stageKfGhost"));
            ghost->setFixedSize(kCardWidth, kCardHeight);
            strip->insertWidget(strip->count() - 1, ghost);
        }
    }

    m_strip->header->setText(m_analysing ? QStringLiteral("AI SNAPSHOTS · EXTRACTING")
                                         : QStringLiteral("AI SNAPSHOTS · %1").arg(m_markers.size()));
    if (m_analysing)
        m_strip->hint->setText(QStringLiteral("New frames appear as analysis runs — no token cost"));
    else if (m_markers.isEmpty())
        m_strip->hint->setText(QStringLiteral("No snapshots in this session"));
    else if (m_isSnapshotSession)
        m_strip->hint->setText(QStringLiteral("Captured live while presenting — no recording in this take"));
    else
        m_strip->hint->setText(QStringLiteral("Click a frame to jump there"));
    m_strip->modeBadge->setText(m_captureModeCaption);
    m_strip->modeBadge->setVisible(!m_captureModeCaption.isEmpty());

    // An ordinary take's cards are all made here; a recap of thousands of
    // items makes the rest a batch per turn of the event loop, so the GUI
    // thread never stands still while they are made.
    makeSnapshotCards(kFirstCardBatch, nullptr);
    if (reshow) {
        content->show();
        m_filmstripScroll->horizontalScrollBar()->setValue(scrolled);
    }
    if (m_strip->building)
        QTimer::singleShot(0, this, [this, generation] { continueSnapshotCards(generation); });
}

void SessionViewer::continueSnapshotCards(quint64 generation)
{
    if (!m_strip || generation != m_strip->generation || !m_strip->building)
        return;
    QWidget *content = m_filmstripScroll->widget();
    const bool reshow = content && content->isVisible();
    const int scrolled = m_filmstripScroll->horizontalScrollBar()->value();
    if (reshow)
        content->hide();
    QElapsedTimer slice;
    slice.start();
    makeSnapshotCards(std::numeric_limits<int>::max(), &slice);
    if (reshow) {
        content->show();
        m_filmstripScroll->horizontalScrollBar()->setValue(scrolled);
    }
    if (m_strip->building) {
        QTimer::singleShot(0, this, [this, generation] { continueSnapshotCards(generation); });
        return;
    }
    // The selection or the playback highlight may name a card made late.
    if (m_isSnapshotSession && m_selectedSnapshot >= 0 && m_selectedSnapshot < m_cards.size())
        setSelectedSnapshot(m_selectedSnapshot);
    else
        updateActiveCard();
}

void SessionViewer::makeSnapshotCards(int most, const QElapsedTimer *slice)
{
    KeyframeStripParts &parts = *m_strip;
    QHBoxLayout *strip = parts.cardsLayout;
    QWidget *content = m_filmstripScroll->widget();
    const QFontMetrics badgeMetrics(parts.badgeFont);
    const QFontMetrics captionMetrics(parts.captionFont);
    const qreal dpr = parts.dpr;
    for (int made = 0; made < most && parts.nextCard < m_markers.size(); ++made) {
        // At least one card per batch, so the strip always gets there.
        if (slice && made > 0 && slice->elapsed() >= kCardSliceMs)
            break;
        const int i = parts.nextCard++;
        const recording::TimelineMarker &marker = m_markers.at(i);
        auto *card = new QPushButton(content);
        card->setObjectName(QStringLiteral("stageKfCard"));
        card->setCursor(Qt::PointingHandCursor);
        card->setFocusPolicy(Qt::StrongFocus);
        card->setFixedSize(kCardWidth, kCardHeight);
        card->setProperty("kfActive", false);
        const QString badgeText = m_isSnapshotSession ? QString::number(i + 1) : formatClock(marker.timeSec);
        if (m_isSnapshotSession) {
            // Captions come from AI replies and titles typed anywhere: never markup.
            card->setToolTip(Qt::convertFromPlainText(QStringLiteral("Show snapshot %1 — %2.").arg(i + 1).arg(marker.caption)));
            card->setAccessibleName(
                QStringLiteral("Snapshot %1: %2. Opens it in the main view.").arg(i + 1).arg(marker.caption));
        } else {
            card->setToolTip(Qt::convertFromPlainText(QStringLiteral("Jump to %1 — %2.").arg(badgeText, marker.caption)));
            card->setAccessibleName(
                QStringLiteral("Snapshot at %1: %2. Jumps playback there.").arg(badgeText, marker.caption));
        }

        auto *layout = new QVBoxLayout(card);
        layout->setContentsMargins(6, 6, 6, 6);
        layout->setSpacing(4);
        auto *thumb = new QLabel(card);
        thumb->setObjectName(QStringLiteral("stageKfThumb"));
        thumb->setFixedSize(kThumbSize);
        thumb->setAlignment(Qt::AlignCenter);
        const QString key = marker.imagePath.isEmpty() ? QString() : thumbKey(marker.imagePath, dpr);
        if (const QPixmap *known = key.isEmpty() ? nullptr : parts.cache.object(key)) {
            thumb->setPixmap(*known);
        } else {
            thumb->setPixmap(parts.plate);
            if (!key.isEmpty()) {
                parts.decodePaths.append(marker.imagePath);
                parts.pending.append({thumb, key});
            }
        }

        auto *badge = new QLabel(badgeText, thumb);
        badge->setObjectName(QStringLiteral("stageKfBadge"));
        badge->setTextFormat(Qt::PlainText);
        badge->setFont(parts.badgeFont);
        badge->setAlignment(Qt::AlignCenter);
        badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        badge->setFixedSize(badgeMetrics.horizontalAdvance(badgeText) + 14, badgeMetrics.height() + 4);
        badge->move(6, 6);

        auto *caption = new QLabel(card);
        caption->setObjectName(QStringLiteral("stageKfCaption"));
        caption->setTextFormat(Qt::PlainText);
        caption->setFont(parts.captionFont);
        caption->setWordWrap(false);
        caption->setFixedHeight(16);
        caption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        caption->setText(captionMetrics.elidedText(marker.caption.simplified(), Qt::ElideRight, kThumbSize.width()));
        layout->addWidget(thumb);
        layout->addWidget(caption);

        connect(card, &QPushButton::clicked, this, [this, i] { onKeyframeCardClicked(i); });
        strip->insertWidget(i, card);
        m_cards.append(card);
    }
    if (parts.nextCard < m_markers.size())
        return;
    parts.building = false;
    // The pictures are decoded once every card has its label.
    parts.start(parts.decodePaths,
                QSize(int(std::lround(kThumbSize.width() * dpr)), int(std::lround(kThumbSize.height() * dpr))), dpr);
    parts.decodePaths.clear();
    emit snapshotCardsReady();
}

void SessionViewer::onKeyframeCardClicked(int index)
{
    if (index < 0 || index >= m_markers.size())
        return;
    const recording::TimelineMarker &marker = m_markers.at(index);
    if (m_isSnapshotSession) {
        // The controller opens it (and selects it once typed text is kept).
        if (!marker.imagePath.isEmpty())
            emit snapshotSelected(marker.imagePath);
        return;
    }
    // Two seconds of run-up so the moment is seen arriving.
    onSeek(std::max(0.0, std::min(marker.timeSec - 2.0, m_durationSec)));
}

// --- the one-time pin hint ----------------------------------------------------

void SessionViewer::scheduleKeyframeCoachmark()
{
    if (m_isSnapshotSession)
        return;
    QTimer::singleShot(kCoachmarkDelayMs, this, [this] { showKeyframeCoachmark(); });
}

QWidget *SessionViewer::coachmarkHost() const
{
    if (m_compositeMounted && m_hostWidget)
        return m_hostWidget;
    if (m_videoSurface && m_videoSurface->isVisible())
        return m_videoSurface;
    return nullptr;
}

void SessionViewer::showKeyframeCoachmark()
{
    if (m_isSnapshotSession)
        return;
    QSettings settings;
    if (settings.value(QLatin1String(kCoachmarkKey), false).toBool())
        return;
    // Written before anything shows: the hint is offered once per profile,
    // even when there is nowhere to show it this time.
    settings.setValue(QLatin1String(kCoachmarkKey), true);
    settings.sync();
    QWidget *host = coachmarkHost();
    if (!host)
        return;
    auto *box = new QWidget(host);
    box->setObjectName(QStringLiteral("snapshotCoachmarkBox"));
    box->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *label = new QLabel(QStringLiteral("Click the frame to drop a snapshot here  ·  or press K"), box);
    label->setObjectName(QStringLiteral("snapshotCoachmark"));
    label->setTextFormat(Qt::PlainText);
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    label->setStyleSheet(QStringLiteral("QLabel#snapshotCoachmark { color: %1; background: %2;   font-size: %3px; "
                                        "font-weight: 600; padding: 10px 16px;   border-radius: %4px; }")
                             .arg(QStringLiteral("#F4F5F8"), QStringLiteral("#15161B"))
                             .arg(12)
                             .arg(10));
    layout->addWidget(label);
    box->adjustSize();
    QPoint at((host->width() - box->width()) / 2, 24);
    if (box->isWindow())
        at = host->mapToGlobal(at);
    box->move(at);
    box->show();
    box->raise();
    QTimer::singleShot(kCoachmarkLifeMs, box, &QObject::deleteLater);
}

} // namespace velmarinth
