/*
 * Shows a session's snapshots in a side rail with two views, a wide list of rows and a narrow
 * strip of numbered cells, and offers a card and menu for switching sessions. setSnapshots and
 * setAnalysing rebuild both views and then start one background picture job for all thumbnails.
 * rebuildRows, rebuildMiniCells and loadThumbnails must run in that order, because they share
 * m_thumbTargets and m_thumbPaths, whose positions are the job's result numbers. User actions only
 * emit signals; the highlight moves when setCurrentSnapshot is called. rebuildSessionCard works
 * separately, from the session archive.
 */
#include "gui/StageReviewLeftRail.h"

#include "gui/GhostSlot_p.h"
#include "gui/PictureJob_p.h"
#include "gui/stagekit/KeyChord.h"
#include "recording/archive/ArchivePaths.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionInfo.h"

#include <QAction>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QScroller>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace velmarinth {

namespace {

// A shimmering placeholder for a snapshot still being found; it pulses like
// the viewer's placeholder card.
class GhostRow : public QWidget {
public:
    // The timer is a child of the widget, so it ends with it. Each 90 ms tick adds 0.09 to the
    // phase, so a full sine cycle of about 6.28 takes roughly 70 ticks, a little over six seconds.
    GhostRow(QSize size, bool labelled, QWidget *parent) : QWidget(parent), m_labelled(labelled)
    {
        setFixedSize(size);
        // Lets the mouse reach whatever lies beneath, so a placeholder cannot be clicked as if it
        // were a snapshot.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName(QStringLiteral("stageGhostRow"));
        setProperty("labelled", labelled);
        auto *timer = new QTimer(this);
        timer->setInterval(90);
        QObject::connect(timer, &QTimer::timeout, this, [this] {
            m_phase += 0.09;
            update();
        });
        timer->start();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor outline(0x3A, 0x3F, 0x4D);
        outline.setAlphaF(float(ghostPulseOpacity(m_phase)));
        QPen pen(outline, 1.5);
        pen.setStyle(Qt::DashLine);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const qreal radius = m_labelled ? 10 : 5;
        // The 1 px inset leaves room for half of the 1.5 px pen, 0.75 px, so the dashed outline is
        // not cut off at the widget's edge.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius, radius);
        if (m_labelled) {
            QColor text(0x9A, 0x9E, 0xA8);
            // The sine runs from -1 to 1, so the text's opacity moves between 0.55 and 0.85 and
            // the word stays readable at the low point.
            text.setAlphaF(float((std::sin(m_phase) + 1) * 0.15 + 0.55));
            p.setPen(text);
            QFont f = font();
            f.setPixelSize(11);
            p.setFont(f);
            p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Analysing…"));
        }
    }

private:
    bool m_labelled;
    double m_phase = 0.0;
};

// The object name is part of the style sheet's selectors. A caller that gives the button another
// name loses the colours, border and disabled look set here.
QPushButton *makeStageIconButton(const QString &text, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QStringLiteral("stageIco"));
    b->setCursor(Qt::PointingHandCursor);
    b->setFixedSize(28, 28);
    b->setStyleSheet(QStringLiteral("QPushButton#stageIco { color: %1; background-color: %2;   border: 1px solid %3; "
                                    "border-radius: 8px; font-size: 13px;   padding: 0; }QPushButton#stageIco:hover { "
                                    "color: %4; border-color: %5; }QPushButton#stageIco:disabled { color: "
                                    "rgba(154,158,168,0.4); }")
                         .arg(QStringLiteral("#9A9EA8"), QStringLiteral("#1D1F27"), QStringLiteral("#2A2C34"),
                              QStringLiteral("#F4F5F8"), QStringLiteral("#3A3F4D")));
    return b;
}

// QString::arg fills the lowest-numbered markers first: the four colours take %1 to %4, and the
// size that follows lands in %5 although that marker stands earlier in the text. The menu
// indicator is switched off because the Switch button carries its own arrow in its text.
QPushButton *makeStageMiniButton(const QString &text, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QStringLiteral("stageMiniBtn"));
    b->setCursor(Qt::PointingHandCursor);
    b->setFixedHeight(24);
    b->setStyleSheet(QStringLiteral("QPushButton#stageMiniBtn { color: %1; background: transparent;   border: 1px solid "
                                    "%2; border-radius: 12px; padding: 0 10px;   font-size: %5px; font-weight: 600; "
                                    "}QPushButton#stageMiniBtn:hover { color: %3; border-color: %4; "
                                    "}QPushButton#stageMiniBtn::menu-indicator { image: none; width: 0; }")
                         .arg(QStringLiteral("#9A9EA8"), QStringLiteral("#2A2C34"), QStringLiteral("#F4F5F8"),
                              QStringLiteral("#3A3F4D"))
                         .arg(11));
    return b;
}

// The order of the arg calls matters: two colours fill %1 and %2, then the size fills %3, then the
// hover colours fill %4 and %5. Moving the size call would put a number where a colour belongs.
QPushButton *makeStageFootPill(const QString &text, QWidget *parent)
{
    auto *b = new QPushButton(text, parent);
    b->setObjectName(QStringLiteral("stageFootPill"));
    b->setCursor(Qt::PointingHandCursor);
    b->setFixedHeight(30);
    b->setStyleSheet(QStringLiteral("QPushButton#stageFootPill { color: %1; background: transparent;   border: 1px "
                                    "solid %2; border-radius: 15px; padding: 0 10px;   font-size: %3px; font-weight: "
                                    "500; }QPushButton#stageFootPill:hover { border-color: %4; color: %5; "
                                    "}QPushButton#stageFootPill:disabled { color: rgba(154,158,168,0.4); }")
                         .arg(QStringLiteral("#9A9EA8"), QStringLiteral("#2A2C34"))
                         .arg(12)
                         .arg(QStringLiteral("#3A3F4D"), QStringLiteral("#F4F5F8")));
    return b;
}

QLabel *makeRailSectionLabel(const QString &text, QWidget *parent)
{
    auto *l = new QLabel(text, parent);
    l->setTextFormat(Qt::PlainText);
    l->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: 700; letter-spacing: 1px; "
                                    "background: transparent; }")
                         .arg(QStringLiteral("#9A9EA8"))
                         .arg(11));
    return l;
}

// Outside text (titles from recaps, folder names) is always plain.
QLabel *railLabel(const QString &text, const QString &style, QWidget *parent = nullptr)
{
    auto *l = new QLabel(parent);
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setStyleSheet(style);
    return l;
}

// Kind 1 is tested first, so a snapshot session is labelled as such whatever its device is. A
// device other than "desktop" counts as iOS. The class's tr() is called by name because a free
// function has no translation context of its own.
QString kindLabel(const recording::SessionInfo &info)
{
    if (info.kind == 1)
        return StageReviewLeftRail::tr("Snapshot capture");
    if (info.device == QLatin1String("desktop"))
        return StageReviewLeftRail::tr("Screen Recording");
    return StageReviewLeftRail::tr("iOS Recording");
}

// Qt evaluates property selectors such as [kfSelected="true"] when a widget is polished. After a
// property changes, the old look would remain without this unpolish and polish pair.
void repolish(QWidget *w)
{
    w->style()->unpolish(w);
    w->style()->polish(w);
}

} // namespace

// Decodes and draws in one call, at device resolution: 72 x 50 at a ratio of 1.5 asks for a
// picture covering 108 x 75 pixels. An empty path skips the decoder and yields just the plate. The
// budget pointer is passed through to the decoder unchanged.
QPixmap roundedCoverThumbnail(const QString &imagePath, QSize size, qreal radius, qreal dpr, const QColor &plate,
                              qint64 *budget)
{
    // A ratio that is zero, negative or not finite would give an unusable pixel size, so it is
    // treated as 1.
    if (!std::isfinite(dpr) || dpr <= 0)
        dpr = 1.0;
    const QSize device(int(std::lround(size.width() * dpr)), int(std::lround(size.height() * dpr)));
    const QImage image =
        imagePath.isEmpty() ? QImage() : recording::archive::decodePictureCovering(imagePath, device, budget);
    return roundedCover(image, size, radius, dpr, plate);
}

// Takes an image that is already decoded, which lets loadThumbnails decode in its job and leaves
// the pixmap work to the GUI thread, where QPixmap belongs. A null image gives the bare plate,
// which the rail uses as a placeholder until the real picture arrives.
QPixmap roundedCover(const QImage &image, QSize size, qreal radius, qreal dpr, const QColor &plate)
{
    if (!std::isfinite(dpr) || dpr <= 0)
        dpr = 1.0;
    QPixmap pixmap(int(std::lround(size.width() * dpr)), int(std::lround(size.height() * dpr)));
    // From here the painter works in logical units: the path and target below use size, while the
    // pixmap holds size times dpr pixels.
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath path;
    path.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(size)), radius, radius);
    // The plate is painted before the clip is set, so it shows through transparent parts of a
    // picture and fills the shape when there is none.
    p.fillPath(path, plate);
    if (!image.isNull()) {
        p.setClipPath(path);
        const QSize device(int(std::lround(size.width() * dpr)), int(std::lround(size.height() * dpr)));
        // Scales until both sides are covered and lets the clip cut the excess evenly. At a ratio
        // of 1, a 1600 x 1000 picture for a 72 x 50 target becomes 80 x 50 and is drawn from x =
        // -4, losing 4 px on the left and on the right.
        const QImage scaled = image.scaled(device, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        const QSizeF logical(scaled.width() / dpr, scaled.height() / dpr);
        const QRectF target(QPointF((size.width() - logical.width()) / 2, (size.height() - logical.height()) / 2),
                            logical);
        p.drawImage(target, scaled);
    }
    return pixmap;
}

// Compares calendar days in local time, not elapsed hours: a session started at 23:50 reads
// "Yesterday 23:50" twenty minutes later. Other days, future ones included, get the dated form,
// whose month names stay English because the C locale is used. An invalid start gives an empty
// string, which callers leave out of their text.
QString StageReviewLeftRail::dateText(const QDateTime &start, const QDateTime &now)
{
    if (!start.isValid())
        return {};
    const QDateTime local = start.toLocalTime();
    const QDate today = now.toLocalTime().date();
    const QString time = local.toString(QStringLiteral("HH:mm"));
    if (local.date() == today)
        return tr("Today %1").arg(time);
    if (local.date() == today.addDays(-1))
        return tr("Yesterday %1").arg(time);
    return QLocale::c().toString(local, QStringLiteral("d MMM, HH:mm"));
}

// Rounds to whole seconds before splitting, so 59.6 becomes 1:00 and not 0:60. Minutes are not
// folded into hours: 3725 seconds read 62:05. Negative and non-finite lengths give 0:00.
QString StageReviewLeftRail::durationText(double seconds)
{
    const long long n = std::isfinite(seconds) ? std::llround(std::max(seconds, 0.0)) : 0;
    return QStringLiteral("%1:%2").arg(n / 60).arg(n % 60, 2, 10, QLatin1Char('0'));
}

// Builds both views once and keeps them; setCollapsed only switches which one is visible. The
// rows, cells and session card are added later by the rebuild methods.
StageReviewLeftRail::StageReviewLeftRail(QWidget *parent)
    : QWidget(parent), m_now([] { return QDateTime::currentDateTime(); })
{
    setObjectName(QStringLiteral("stageReviewLeftRail"));
    // A QWidget subclass does not paint a style sheet background by itself; this attribute makes
    // the colour and the right border appear.
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QWidget { background: transparent; }QWidget#stageReviewLeftRail { "
                                 "background-color: %1;   border-right: 1px solid %2; }")
                      .arg(QStringLiteral("#14161C"), QStringLiteral("#2B2D34")));
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Collapsed view.
    m_collapsedView = new QWidget(this);
    m_collapsedLayout = new QVBoxLayout(m_collapsedView);
    m_collapsedLayout->setContentsMargins(0, 12, 0, 12);
    m_collapsedLayout->setSpacing(10);
    m_collapsedLayout->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
    m_expandBtn = makeStageIconButton(QStringLiteral("◆"), m_collapsedView);
    m_expandBtn->setToolTip(keyChordText(tr("Show snapshots (⌘⇧1)")));
    m_expandBtn->setAccessibleName(tr("Show snapshots"));
    connect(m_expandBtn, &QPushButton::clicked, this, &StageReviewLeftRail::expandRequested);
    m_collapsedLayout->addWidget(m_expandBtn, 0, Qt::AlignHCenter);
    m_addBtn = makeStageIconButton(QStringLiteral("+"), m_collapsedView);
    m_addBtn->setObjectName(QStringLiteral("stageIco"));
    m_addBtn->setToolTip(tr("Add snapshot at playhead (K)"));
    m_addBtn->setAccessibleName(tr("Add snapshot at playhead"));
    connect(m_addBtn, &QPushButton::clicked, this, &StageReviewLeftRail::addSnapshotRequested);
    m_collapsedLayout->addWidget(m_addBtn, 0, Qt::AlignHCenter);
    // The stretch stays below the add button. rebuildMiniCells inserts its cells before that
    // button, so they lie between the two icons.
    m_collapsedLayout->addStretch(1);
    root->addWidget(m_collapsedView, 1);

    // Expanded view.
    m_expandedView = new QWidget(this);
    auto *expanded = new QVBoxLayout(m_expandedView);
    expanded->setContentsMargins(0, 0, 0, 0);
    expanded->setSpacing(0);

    m_sessionHeader = new QWidget(m_expandedView);
    auto *sessionHeaderLayout = new QHBoxLayout(m_sessionHeader);
    sessionHeaderLayout->setContentsMargins(14, 12, 14, 6);
    sessionHeaderLayout->addWidget(makeRailSectionLabel(tr("SESSION"), m_sessionHeader));
    sessionHeaderLayout->addStretch(1);
    m_switchBtn = makeStageMiniButton(tr("Switch ▾"), m_sessionHeader);
    m_switchBtn->setToolTip(tr("Open another session"));
    m_switchBtn->setAccessibleName(tr("Switch session"));
    sessionHeaderLayout->addWidget(m_switchBtn);
    m_sessionHeader->hide();
    expanded->addWidget(m_sessionHeader);

    m_cardArea = new QWidget(m_expandedView);
    m_cardArea->setObjectName(QStringLiteral("stageSessCardArea"));
    auto *cardAreaLayout = new QVBoxLayout(m_cardArea);
    cardAreaLayout->setContentsMargins(10, 0, 10, 0);
    cardAreaLayout->setSpacing(0);
    m_cardArea->hide();
    expanded->addWidget(m_cardArea);

    auto *snapshotsHeader = new QHBoxLayout;
    snapshotsHeader->setContentsMargins(14, 12, 14, 6);
    m_countLabel = makeRailSectionLabel(tr("SNAPSHOTS"), m_expandedView);
    m_countLabel->setObjectName(QStringLiteral("stageRailCount"));
    snapshotsHeader->addWidget(m_countLabel);
    snapshotsHeader->addStretch(1);
    m_collapseBtn = makeStageMiniButton(QStringLiteral("«"), m_expandedView);
    m_collapseBtn->setToolTip(keyChordText(tr("Hide the snapshots rail  ⌘⇧1")));
    m_collapseBtn->setAccessibleName(tr("Hide the snapshots rail"));
    m_collapseBtn->hide();
    connect(m_collapseBtn, &QPushButton::clicked, this, &StageReviewLeftRail::collapseRequested);
    snapshotsHeader->addWidget(m_collapseBtn);
    expanded->addLayout(snapshotsHeader);

    m_searchRow = new QWidget(m_expandedView);
    auto *searchLayout = new QHBoxLayout(m_searchRow);
    searchLayout->setContentsMargins(10, 4, 10, 6);
    m_search = new QLineEdit(m_searchRow);
    m_search->setObjectName(QStringLiteral("stageRailSearch"));
    m_search->setPlaceholderText(tr("Search snapshots…"));
    m_search->setClearButtonEnabled(true);
    m_search->setFixedHeight(28);
    m_search->addAction(QIcon(QStringLiteral(":/icons/stage/search.svg")), QLineEdit::LeadingPosition);
    m_search->setStyleSheet(QStringLiteral("QLineEdit { background-color: %1; color: %2;   border: 1px solid %3; "
                                           "border-radius: 8px; padding: 0 6px;   font-size: %4px; }QLineEdit:focus { "
                                           "border: 1px solid %5; }")
                                .arg(QStringLiteral("#131419"), QStringLiteral("#F4F5F8"), QStringLiteral("#2A2C34"))
                                .arg(11)
                                .arg(QStringLiteral("#7C6CF5")));
    // The filter runs on each change of the text, including the clear button, which brings all the
    // rows back.
    connect(m_search, &QLineEdit::textChanged, this, &StageReviewLeftRail::filterRows);
    searchLayout->addWidget(m_search, 1);
    m_searchRow->hide();
    expanded->addWidget(m_searchRow);

    m_list = new QScrollArea(m_expandedView);
    m_list->setObjectName(QStringLiteral("stageKfListScroll"));
    m_list->setWidgetResizable(true);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setStyleSheet(QStringLiteral("QScrollArea#stageKfListScroll { background: transparent; }"));
    // Lets the list be scrolled by dragging with the left button, as well as with the wheel and
    // the scroll bar.
    QScroller::grabGesture(m_list->viewport(), QScroller::LeftMouseButtonGesture);
    auto *listInner = new QWidget;
    listInner->setStyleSheet(QStringLiteral("background: transparent;"));
    m_listLayout = new QVBoxLayout(listInner);
    m_listLayout->setContentsMargins(10, 0, 10, 0);
    m_listLayout->setSpacing(6);
    // This stretch must remain the last item of the list layout. It keeps a few rows at the top,
    // and rebuildRows relies on it both when clearing and when inserting.
    m_listLayout->addStretch(1);
    m_list->setWidget(listInner);
    expanded->addWidget(m_list, 1);

    m_footer = new QWidget(m_expandedView);
    m_footer->setObjectName(QStringLiteral("stageRailFoot"));
    m_footer->setAttribute(Qt::WA_StyledBackground, true);
    m_footer->setStyleSheet(QStringLiteral("QWidget#stageRailFoot { border-top: 1px solid %1; background: transparent; }")
                                .arg(QStringLiteral("#2B2D34")));
    auto *footLayout = new QHBoxLayout(m_footer);
    footLayout->setContentsMargins(10, 10, 10, 10);
    footLayout->setSpacing(6);
    m_addPill = makeStageFootPill(tr("+ Add snapshot"), m_footer);
    connect(m_addPill, &QPushButton::clicked, this, &StageReviewLeftRail::addSnapshotRequested);
    footLayout->addWidget(m_addPill, 1);
    m_duplicatePill = makeStageFootPill(tr("⧉ Duplicate"), m_footer);
    m_duplicatePill->hide();
    // The index is read at click time, so the request names the snapshot selected then. The range
    // test repeats the one in refreshActions, so no request goes out for an index outside the
    // list.
    connect(m_duplicatePill, &QPushButton::clicked, this, [this] {
        if (m_currentIndex >= 0 && m_currentIndex < m_snapshots.size())
            emit duplicateSnapshotRequested(m_currentIndex);
    });
    footLayout->addWidget(m_duplicatePill, 1);
    m_footer->hide();
    expanded->addWidget(m_footer);
    root->addWidget(m_expandedView, 1);

    // Starts in the expanded state, with the same width and visibility that setCollapsed(false)
    // would give.
    setFixedWidth(248);
    m_collapsedView->hide();
    // Connected once; loadThumbnails gives the same watcher each new job, so results arrive here
    // one by one as they are ready.
    connect(&m_thumbWatcher, &QFutureWatcher<QImage>::resultReadyAt, this, &StageReviewLeftRail::applyThumbnail);
    // Needs both pills and the add button, so it comes after all of them have been made.
    refreshActions();
}

// Only stores the pointer. The card and the Switch menu keep their content until the next
// rebuildSessionCard, which reads the archive afresh.
void StageReviewLeftRail::setSessionArchive(recording::SessionArchive *archive)
{
    m_archive = archive;
}

// Brings the buttons in line with the snapshot list, the selection and m_addEnabled. Call it after
// a change to any of the three. The tool tip also explains why Duplicate is off: an empty list and
// a missing selection have different texts.
void StageReviewLeftRail::refreshActions()
{
    const bool hasSelection = m_currentIndex >= 0 && m_currentIndex < m_snapshots.size();
    m_duplicatePill->setEnabled(hasSelection);
    if (m_snapshots.isEmpty())
        m_duplicatePill->setToolTip(tr("No snapshots yet — nothing to duplicate."));
    else if (hasSelection)
        m_duplicatePill->setToolTip(tr("Duplicate the selected snapshot — same image, fresh write-up."));
    else
        m_duplicatePill->setToolTip(tr("Select a snapshot first, then duplicate it."));
    m_addPill->setEnabled(m_addEnabled);
    m_addPill->setToolTip(m_addEnabled ? tr("Add a snapshot at the playhead (K)")
                                       : tr("This session has no video to snapshot."));
    m_addBtn->setEnabled(m_addEnabled);
}

// Replaces the whole list. The selection is kept by index, not by snapshot: with index 4 selected,
// a new list of five keeps it and a list of four drops it to -1. That check comes before the
// rebuilds, because they highlight m_currentIndex.
void StageReviewLeftRail::setSnapshots(const QList<SnapshotItem> &items)
{
    m_snapshots = items;
    if (m_currentIndex >= m_snapshots.size())
        m_currentIndex = -1;
    const int n = int(m_snapshots.size());
    m_countLabel->setText(n > 0 ? tr("SNAPSHOTS · %1").arg(n) : tr("SNAPSHOTS"));
    m_countLabel->setAccessibleName(n == 1 ? tr("1 snapshot") : tr("%1 snapshots").arg(n));
    rebuildRows();
    rebuildMiniCells();
    loadThumbnails();
    refreshActions();
}

// An unchanged value returns at once, which saves rebuilding all the widgets. A change rebuilds
// both views, since each shows its own placeholders, and loads the thumbnails again because the
// new widgets start with empty plates.
void StageReviewLeftRail::setAnalysing(bool analysing)
{
    if (analysing == m_analysing)
        return;
    m_analysing = analysing;
    rebuildRows();
    rebuildMiniCells();
    loadThumbnails();
}

// The picture job can still be running when the rail goes away, so it is stopped here, before the
// members are destroyed.
StageReviewLeftRail::~StageReviewLeftRail()
{
    stopPictureJob(m_thumbFuture);
}

// Starts one job for the rows and the mini cells together, replacing the one before. With no paths
// the old job is cancelled and nothing new starts; m_thumbTargets is empty then too, so
// applyThumbnail turns down any result.
void StageReviewLeftRail::loadThumbnails()
{
    m_thumbFuture.cancel();
    if (m_thumbPaths.isEmpty())
        return;
    const qreal dpr = devicePixelRatioF();
    QList<QSize> sizes;
    // Sizes are worked out here in device pixels because the ratio belongs to the widget. A 34 x
    // 24 mini cell at a ratio of 2 asks for 68 x 48.
    for (const ThumbTarget &t : std::as_const(m_thumbTargets))
        sizes.append(QSize(int(std::lround(t.size.width() * dpr)), int(std::lround(t.size.height() * dpr))));
    const QStringList paths = m_thumbPaths;
    // The job gets its own copies of the paths and sizes, since a rebuild may clear the member
    // lists while it runs. The budget is copied as well, so each load starts from the full amount;
    // the lambda is mutable because the decoder takes that copy by pointer. An empty path gives a
    // null image but keeps its place, so the numbering stays in step with the targets.
    m_thumbFuture = startPictureJob(int(paths.size()), [paths, sizes, budget = kThumbnailBudget](int i) mutable {
        return paths.at(i).isEmpty() ? QImage()
                                     : recording::archive::decodePictureCovering(paths.at(i), sizes.at(i), &budget);
    });
    m_thumbWatcher.setFuture(m_thumbFuture);
}

// The index is a position in m_thumbTargets, with the rows first and the mini cells after them.
// With ten snapshots, 0 to 9 are rows and 10 to 17 are cells, so result 12 belongs to the cell of
// the third snapshot.
void StageReviewLeftRail::applyThumbnail(int index)
{
    // A result of a job a later rebuild replaced is never read.
    if (index < 0 || index >= m_thumbTargets.size() || !m_thumbFuture.isValid()
        || !m_thumbFuture.isResultReadyAt(index))
        return;
    const QImage image = m_thumbFuture.resultAt(index);
    // A picture that could not be decoded leaves the placeholder plate in place.
    if (image.isNull())
        return;
    // A target carries either a label (a row) or a button (a mini cell), and the other pointer is
    // null.
    const ThumbTarget &t = m_thumbTargets.at(index);
    const QPixmap pixmap = roundedCover(image, t.size, t.radius, devicePixelRatioF());
    if (t.label)
        t.label->setPixmap(pixmap);
    if (t.button)
        t.button->setIcon(QIcon(pixmap));
}

void StageReviewLeftRail::setAddSnapshotEnabled(bool enabled)
{
    m_addEnabled = enabled;
    refreshActions();
}

// Sets the highlight without emitting anything, so a handler of snapshotActivated can call it
// without a loop. An index outside the list, such as -1, clears the highlight and turns Duplicate
// off.
void StageReviewLeftRail::setCurrentSnapshot(int index)
{
    m_currentIndex = index;
    applySelection(index);
    refreshActions();
}

// Does what a click on a row does: it announces the snapshot and leaves the highlight alone. An
// index outside the list is ignored.
void StageReviewLeftRail::activateSnapshot(int index)
{
    if (index >= 0 && index < m_snapshots.size())
        emit snapshotActivated(index);
}

// The narrow width of 56 px holds the 44 px mini cells with 6 px on either side. Both views are
// kept up to date while hidden, so switching needs no rebuild.
void StageReviewLeftRail::setCollapsed(bool collapsed)
{
    m_collapsed = collapsed;
    setFixedWidth(collapsed ? 56 : 248);
    m_collapsedView->setVisible(collapsed);
    m_expandedView->setVisible(!collapsed);
}

void StageReviewLeftRail::setCollapseButtonVisible(bool visible)
{
    m_collapseBtn->setVisible(visible);
}

// Also empties the shared thumbnail lists, including the entries of the mini cells. A call must
// therefore be followed by rebuildMiniCells and then loadThumbnails, or the cells would get no
// pictures.
void StageReviewLeftRail::rebuildRows()
{
    // Each row shown into a visible list lays the whole list out again, so
    // the rows are made while the list is hidden and shown with it in one
    // layout pass: the rebuild grows with the number of rows, not its square.
    QWidget *list = m_listLayout->parentWidget();
    const bool reshow = list && !list->isHidden();
    const int scrolled = m_list->verticalScrollBar()->value();
    if (reshow)
        list->hide();
    // Takes items from the front until only the closing stretch is left. Old rows are hidden at
    // once but deleted later, because a rebuild may be started from a click on one of them, and
    // that button must outlive its own signal.
    while (m_listLayout->count() > 1) {
        QLayoutItem *item = m_listLayout->takeAt(0);
        if (QWidget *w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    m_rowWidgets.clear();
    m_thumbTargets.clear();
    m_thumbPaths.clear();
    const qreal dpr = devicePixelRatioF();
    for (int i = 0; i < m_snapshots.size(); ++i) {
        const SnapshotItem &item = m_snapshots.at(i);
        auto *row = new QPushButton;
        row->setObjectName(QStringLiteral("stageKfRow"));
        row->setCursor(Qt::PointingHandCursor);
        row->setFixedHeight(64);
        // Every row starts unselected; applySelection at the end of the method marks the current
        // one.
        row->setProperty("kfSelected", false);
        row->setStyleSheet(QStringLiteral("QPushButton#stageKfRow { background: transparent;   border: 1px solid "
                                          "transparent; border-radius: 10px; text-align: left; "
                                          "}QPushButton#stageKfRow:hover { background-color: %1; "
                                          "}QPushButton#stageKfRow[kfSelected=\"true\"] {   background-color: %2; "
                                          "border: 1px solid %3; }")
                               .arg(QStringLiteral("#232732"), QStringLiteral("rgba(124,108,245,0.14)"),
                                    QStringLiteral("#7C6CF5")));
        auto *layout = new QHBoxLayout(row);
        layout->setContentsMargins(6, 6, 6, 6);
        layout->setSpacing(10);
        auto *thumb = new QLabel(row);
        thumb->setObjectName(QStringLiteral("stageKfThumb"));
        thumb->setFixedSize(72, 50);
        thumb->setAlignment(Qt::AlignCenter);
        thumb->setStyleSheet(QStringLiteral("QLabel { background: transparent; border: none; }"));
        thumb->setPixmap(roundedCover(QImage(), QSize(72, 50), 6, dpr));
        // These two appends must stay paired and in the same order, since the job's result number
        // is used to look up the target.
        m_thumbTargets.append({thumb, nullptr, QSize(72, 50), 6});
        m_thumbPaths.append(item.imagePath);
        auto *badge = new QLabel(QString::number(i + 1), thumb);
        badge->setObjectName(QStringLiteral("stageKfBadge"));
        badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        badge->setAlignment(Qt::AlignCenter);
        badge->setFixedSize(17, 17);
        badge->move(4, 4);
        badge->setStyleSheet(QStringLiteral("QLabel { color: #FFFFFF; background-color: %1; border-radius: 8px;   "
                                            "font-size: %2px; font-weight: 700; border: none; }")
                                 .arg(QStringLiteral("#7C6CF5"))
                                 .arg(11));
        layout->addWidget(thumb);
        auto *text = new QVBoxLayout;
        text->setContentsMargins(0, 0, 0, 0);
        text->setSpacing(1);
        QLabel *title = railLabel(item.title,
                                  QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: 600; background: "
                                                 "transparent; border: none; }")
                                      .arg(QStringLiteral("#F4F5F8"))
                                      .arg(12),
                                  row);
        title->setObjectName(QStringLiteral("stageKfTitle"));
        text->addWidget(title);
        if (!item.subtitle.isEmpty()) {
            QLabel *subtitle = railLabel(
                item.subtitle,
                QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; border: none; }")
                    .arg(QStringLiteral("#9A9EA8"))
                    .arg(11),
                row);
            subtitle->setObjectName(QStringLiteral("stageKfSubtitle"));
            text->addWidget(subtitle);
        }
        layout->addLayout(text, 1);
        if (item.hasNote) {
            QLabel *mark = railLabel(QStringLiteral("✦"),
                                     QStringLiteral("QLabel { color: %1; font-size: 12px; background: transparent; "
                                                    "border: none; }")
                                         .arg(QStringLiteral("#C9C2FF")),
                                     row);
            mark->setObjectName(QStringLiteral("stageKfWriteUp"));
            mark->setAccessibleName(tr("Has a write-up"));
            mark->setAttribute(Qt::WA_TransparentForMouseEvents);
            layout->addWidget(mark, 0, Qt::AlignVCenter);
        }
        auto *del = new QPushButton(row);
        del->setObjectName(QStringLiteral("stageKfDelete"));
        del->setCursor(Qt::PointingHandCursor);
        del->setFixedSize(20, 20);
        del->setIcon(QIcon(QStringLiteral(":/icons/stage/trash.svg")));
        del->setIconSize(QSize(13, 13));
        del->setToolTip(tr("Delete snapshot"));
        del->setAccessibleName(tr("Delete snapshot"));
        del->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 5px; "
                                          "}QPushButton:hover { background-color: rgba(229,72,77,0.16); }"));
        del->hide();
        // The captured index is the row's place in the current list. It cannot go stale, because
        // each new list makes new rows with new connections.
        connect(del, &QPushButton::clicked, this, [this, i] { emit deleteSnapshotRequested(i); });
        layout->addWidget(del, 0, Qt::AlignVCenter);
        // The delete button is hidden until the pointer enters the row. eventFilter finds it
        // through the delBtnPtr property, so the filter and the property belong together.
        row->installEventFilter(this);
        row->setProperty("delBtnPtr", QVariant::fromValue(del));
        connect(row, &QPushButton::clicked, this, [this, i] { emit snapshotActivated(i); });
        // Inserting at count() - 1 puts the row just before the closing stretch and keeps the
        // snapshots in order.
        m_listLayout->insertWidget(m_listLayout->count() - 1, row);
        m_rowWidgets.append(row);
    }
    if (m_analysing) {
        // An empty list shows three placeholders, the first with the "Analysing…" text; a list
        // that already has snapshots shows one without text. The width of 228 is the 248 px rail
        // less the two 10 px margins. Placeholders are not added to m_rowWidgets, so neither the
        // filter nor the selection touches them.
        const int ghosts = m_snapshots.isEmpty() ? 3 : 1;
        for (int g = 0; g < ghosts; ++g)
            m_listLayout->insertWidget(m_listLayout->count() - 1,
                                       new GhostRow(QSize(228, 64), m_snapshots.isEmpty() && g == 0, nullptr));
    }
    if (reshow) {
        // The scroll position is restored only after the list is shown again, when it has its
        // height back. applySelection below may still move it to bring the current row into view.
        list->show();
        m_list->verticalScrollBar()->setValue(scrolled);
    }
    if (m_currentIndex >= 0 && m_currentIndex < m_rowWidgets.size())
        applySelection(m_currentIndex);
}

// Must run after rebuildRows, which clears the thumbnail lists that this method appends to. Cell i
// stands for snapshot i, and applySelection depends on that.
void StageReviewLeftRail::rebuildMiniCells()
{
    for (QWidget *w : std::as_const(m_miniWidgets)) {
        m_collapsedLayout->removeWidget(w);
        w->hide();
        w->deleteLater();
    }
    m_miniWidgets.clear();
    // Looked up after the old cells are gone, so it is the add button's place in the cleaned
    // layout. Each insertion moves the button down by one, and insertAt follows it, which keeps
    // the cells in ascending order.
    int insertAt = m_collapsedLayout->indexOf(m_addBtn);
    const qreal dpr = devicePixelRatioF();
    // The strip has no scrolling, so it stops at eight cells. Later snapshots appear only in the
    // expanded list.
    const int cells = std::min<int>(int(m_snapshots.size()), 8);
    for (int i = 0; i < cells; ++i) {
        const SnapshotItem &item = m_snapshots.at(i);
        auto *cell = new QWidget;
        cell->setObjectName(QStringLiteral("stageMiniCell"));
        cell->setFixedSize(44, 32);
        cell->setCursor(Qt::PointingHandCursor);
        // Tool tips take markup: the title is escaped inside an explicit rich text.
        cell->setToolTip(QStringLiteral("<qt>%1</qt>").arg(item.title.toHtmlEscaped()));
        auto *thumb = new QPushButton(cell);
        thumb->setObjectName(QStringLiteral("stageThumbMini"));
        thumb->setCursor(Qt::PointingHandCursor);
        thumb->setGeometry(4, 5, 36, 26);
        thumb->setProperty("kfSelected", i == m_currentIndex);
        thumb->setStyleSheet(QStringLiteral("QPushButton#stageThumbMini { border: 1px solid %1; border-radius: 5px;   "
                                            "background-color: %2; padding: 0; "
                                            "}QPushButton#stageThumbMini[kfSelected=\"true\"] {   border: 2px solid "
                                            "%3; }")
                                 .arg(QStringLiteral("#2A2C34"), QStringLiteral("#2A2D38"), QStringLiteral("#7C6CF5")));
        // The icon of 34 x 24 is the 36 x 26 button less its 1 px border on each side.
        thumb->setIcon(QIcon(roundedCover(QImage(), QSize(34, 24), 4, dpr)));
        m_thumbTargets.append({nullptr, thumb, QSize(34, 24), 4});
        m_thumbPaths.append(item.imagePath);
        thumb->setIconSize(QSize(34, 24));
        thumb->setAccessibleName(tr("Snapshot %1").arg(i + 1));
        connect(thumb, &QPushButton::clicked, this, [this, i] { emit snapshotActivated(i); });
        auto *badge = new QLabel(QString::number(i + 1), cell);
        badge->setObjectName(QStringLiteral("stageMiniBadge"));
        badge->setAttribute(Qt::WA_TransparentForMouseEvents);
        badge->setAlignment(Qt::AlignCenter);
        badge->setFixedSize(17, 17);
        // 27 plus the badge's width of 17 equals the cell's 44, so the badge sits flush in the top
        // right corner and overlaps the thumbnail.
        badge->move(27, 0);
        badge->raise();
        badge->setStyleSheet(QStringLiteral("QLabel { color: #FFFFFF; background-color: %1; border-radius: 8px;   "
                                            "font-size: %2px; font-weight: 700; }")
                                 .arg(QStringLiteral("#7C6CF5"))
                                 .arg(11));
        m_collapsedLayout->insertWidget(insertAt++, cell, 0, Qt::AlignHCenter);
        m_miniWidgets.append(cell);
    }
    // With all eight places taken there is no room for a placeholder. Otherwise the ghost's cell
    // joins m_miniWidgets, so that the next rebuild removes it too.
    if (m_analysing && cells < 8) {
        auto *cell = new QWidget;
        cell->setObjectName(QStringLiteral("stageMiniGhost"));
        cell->setFixedSize(44, 32);
        cell->setToolTip(tr("Analysing the take — snapshots are still landing"));
        auto *ghost = new GhostRow(QSize(36, 26), false, cell);
        ghost->move(4, 5);
        m_collapsedLayout->insertWidget(insertAt, cell, 0, Qt::AlignHCenter);
        m_miniWidgets.append(cell);
    }
}

// Updates both views, so the highlight is right whichever one is showing. Only widgets whose state
// differs are repolished, usually the old and the new selection, because restyling every row would
// cost time in a long list. An index of -1 clears all marks.
void StageReviewLeftRail::applySelection(int index)
{
    for (int i = 0; i < m_rowWidgets.size(); ++i) {
        QWidget *row = m_rowWidgets.at(i);
        if (row->property("kfSelected").toBool() != (i == index)) {
            row->setProperty("kfSelected", i == index);
            repolish(row);
        }
    }
    // Scrolls only as far as needed and leaves 20 px above or below the row, so part of its
    // neighbour stays in sight.
    if (index >= 0 && index < m_rowWidgets.size())
        m_list->ensureWidgetVisible(m_rowWidgets.at(index), 0, 20);
    for (int j = 0; j < m_miniWidgets.size(); ++j) {
        auto *thumb = m_miniWidgets.at(j)->findChild<QPushButton *>(QStringLiteral("stageThumbMini"));
        // The placeholder cell contains no thumbnail button and is skipped.
        if (!thumb)
            continue;
        if (thumb->property("kfSelected").toBool() != (j == index)) {
            thumb->setProperty("kfSelected", j == index);
            repolish(thumb);
        }
    }
}

// Shows and hides existing rows without rebuilding them, so indexes and thumbnails stay valid.
// Only titles are searched, with outer spaces and letter case ignored: " Log" finds "Login page".
// Mini cells are left as they are. The signal carries the text as typed, not the trimmed form.
void StageReviewLeftRail::filterRows(const QString &text)
{
    const QString needle = text.trimmed();
    const int n = std::min<int>(int(m_rowWidgets.size()), int(m_snapshots.size()));
    for (int i = 0; i < n; ++i)
        m_rowWidgets.at(i)->setVisible(needle.isEmpty()
                                       || m_snapshots.at(i).title.contains(needle, Qt::CaseInsensitive));
    emit searchTextChanged(text);
}

// Shows a row's delete button while the pointer is over the row. Objects without the property give
// a null pointer and are left alone. The event is passed on, so the row still gets its own hover
// look.
bool StageReviewLeftRail::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
        if (auto *del = watched->property("delBtnPtr").value<QPushButton *>())
            del->setVisible(event->type() == QEvent::Enter);
    }
    return QWidget::eventFilter(watched, event);
}

// Builds the card for sessionDir and the menu of sessions to switch to. The old card and menu are
// removed first, so with no archive or an empty one both are simply gone.
void StageReviewLeftRail::rebuildSessionCard(const QString &sessionDir)
{
    // Stored before the early returns, because the menu actions compare against it when they are
    // triggered.
    m_currentSessionDir = sessionDir;
    QLayout *cardLayout = m_cardArea->layout();
    while (QLayoutItem *item = cardLayout->takeAt(0)) {
        if (QWidget *w = item->widget())
            w->deleteLater();
        delete item;
    }
    if (QMenu *old = m_switchBtn->menu()) {
        // The menu is detached before it is deleted, so the button never holds a menu that is
        // about to go. Deletion is deferred because this method may run as a result of an action
        // in that same menu.
        m_switchBtn->setMenu(nullptr);
        old->deleteLater();
    }
    if (!m_archive)
        return;
    const QList<recording::SessionInfo> sessions = m_archive->list();
    if (sessions.isEmpty())
        return;
    // The fallback for a session that the archive does not list: the phone icon, the title
    // "Current session" and the folder name in place of a snapshot count.
    recording::SessionInfo entry;
    entry.device = QStringLiteral("iphone");
    bool inLibrary = false;
    for (const recording::SessionInfo &s : sessions) {
        if (s.dir == sessionDir) {
            entry = s;
            inLibrary = true;
            break;
        }
    }
    const QDateTime now = m_now();

    auto *card = new QWidget;
    card->setObjectName(QStringLiteral("stageSessCard"));
    card->setAttribute(Qt::WA_StyledBackground, true);
    card->setStyleSheet(QStringLiteral("QWidget#stageSessCard { background-color: %1;   border: 1px solid "
                                       "rgba(124,108,245,0.35); border-radius: 10px; }")
                            .arg(QStringLiteral("rgba(124,108,245,0.14)")));
    auto *row = new QHBoxLayout(card);
    row->setContentsMargins(10, 8, 10, 8);
    row->setSpacing(10);
    auto *icon = new QLabel(card);
    icon->setObjectName(QStringLiteral("stageSessIcon"));
    icon->setFixedSize(30, 30);
    icon->setAlignment(Qt::AlignCenter);
    icon->setStyleSheet(QStringLiteral("QLabel { background-color: %1; border-radius: 8px; border: none; }")
                            .arg(QStringLiteral("#2A2D38")));
    const bool desktop = entry.device == QLatin1String("desktop");
    icon->setProperty("iconName", desktop ? QStringLiteral("display") : QStringLiteral("iphone"));
    icon->setPixmap(QIcon(desktop ? QStringLiteral(":/icons/stage/display.svg") : QStringLiteral(":/icons/stage/iphone.svg"))
                        .pixmap(QSize(16, 16), devicePixelRatioF()));
    row->addWidget(icon);
    auto *text = new QVBoxLayout;
    text->setContentsMargins(0, 0, 0, 0);
    text->setSpacing(1);
    QLabel *title = railLabel(inLibrary ? kindLabel(entry) : tr("Current session"),
                              QStringLiteral("QLabel { color: %1; font-size: %2px; font-weight: 600; background: "
                                             "transparent; border: none; }")
                                  .arg(QStringLiteral("#F4F5F8"))
                                  .arg(12),
                              card);
    title->setObjectName(QStringLiteral("stageSessTitle"));
    QStringList parts;
    const QString date = dateText(entry.startTime, now);
    if (!date.isEmpty())
        parts << date;
    // Kind 1 is a snapshot session, so no length is shown for it. The menu entries below follow
    // the same rule.
    if (entry.kind != 1 && entry.duration > 0)
        parts << durationText(entry.duration);
    if (!inLibrary)
        parts << QFileInfo(sessionDir).fileName();
    else
        parts << (entry.keyframeCount == 1 ? tr("1 snapshot") : tr("%1 snapshots").arg(entry.keyframeCount));
    QLabel *meta = railLabel(parts.join(QStringLiteral(" · ")),
                             QStringLiteral("QLabel { color: %1; font-size: %2px; background: transparent; border: "
                                            "none; }")
                                 .arg(QStringLiteral("#9A9EA8"))
                                 .arg(11),
                             card);
    meta->setObjectName(QStringLiteral("stageSessMeta"));
    text->addWidget(title);
    text->addWidget(meta);
    row->addLayout(text, 1);
    cardLayout->addWidget(card);

    auto *menu = new QMenu(m_switchBtn);
    menu->setObjectName(QStringLiteral("stageSwitchMenu"));
    menu->setStyleSheet(QStringLiteral("QMenu { background-color: %1; border: 1px solid %2;   border-radius: 10px; "
                                       "padding: 6px; color: %3; font-size: %4px; }QMenu::item { padding: 6px 12px; "
                                       "border-radius: 6px; }QMenu::item:selected { background-color: %5; }")
                            .arg(QStringLiteral("#1D1F27"), QStringLiteral("#2B2D34"), QStringLiteral("#F4F5F8"))
                            .arg(12)
                            .arg(QStringLiteral("rgba(124,108,245,0.18)")));
    // The menu offers the first twelve sessions in the archive's order. The current one is looked
    // up in the whole list above, so its card is complete even when it has no menu entry.
    const int count = std::min<int>(int(sessions.size()), 12);
    for (int i = 0; i < count; ++i) {
        const recording::SessionInfo &s = sessions.at(i);
        QStringList itemParts;
        const QString d = dateText(s.startTime, now);
        if (!d.isEmpty())
            itemParts << d;
        if (s.kind != 1 && s.duration > 0)
            itemParts << durationText(s.duration);
        QString label = kindLabel(s);
        if (!itemParts.isEmpty())
            label += QStringLiteral("  ·  ") + itemParts.join(QStringLiteral(" · "));
        QAction *action = menu->addAction(label);
        action->setCheckable(true);
        action->setChecked(s.dir == sessionDir);
        action->setData(s.dir);
        // The folder is copied into the lambda because the session list is local to this method
        // and is gone by the time an entry is chosen.
        const QString dir = s.dir;
        connect(action, &QAction::triggered, this, [this, dir] {
            // Choosing the session that is already open emits nothing, so it is not opened a
            // second time.
            if (dir != m_currentSessionDir)
                emit sessionActivated(dir);
        });
    }
    m_switchBtn->setMenu(menu);
}

} // namespace velmarinth
