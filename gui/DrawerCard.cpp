/*
 * Shows one recorded session as a clickable card with thumbnail, title, date, duration and badges.
 * setupUi() reads the session's JSON once into labels and a few members; paintEvent() then draws
 * the background, picture, pills and outlines from those members and the hover, focus and
 * selection state. In select mode a press or key flips the tick box, otherwise it opens the
 * session, and the outcome leaves as signals carrying the session folder. The thumbnail can be
 * read at construction or set later.
 */
#include "gui/DrawerCard.h"

#include "gui/stagekit/StageIcons.h"
#include "recording/archive/ArchivePaths.h"

#include <QCheckBox>
#include <QDir>
#include <QEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>

#include <cmath>

namespace velmarinth {

namespace {

const QRect kThumbArea(10, 10, DrawerCard::kThumbWidth, DrawerCard::kThumbHeight);

// A missing key and a value that is not a string both give empty text, so a number under "name"
// falls through to the next title source.
QString textOf(const QJsonObject &session, const char *key)
{
    const QJsonValue value = session.value(QLatin1String(key));
    return value.isString() ? value.toString() : QString();
}

// The pill over the thumbnail: the text's advance plus 14 by the font's
// height plus 4, the text centred.
void drawPill(QPainter &p, const QString &text, bool bold, const QColor &color, QPoint corner, bool cornerIsTopLeft)
{
    QFont font = p.font();
    font.setPixelSize(11);
    if (bold) {
        font.setWeight(QFont::DemiBold);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    } else {
        font.setWeight(QFont::Normal);
    }
    // Measured only after weight and letter spacing are set, since both change the width the pill
    // needs.
    const QFontMetrics metrics(font);
    const int w = metrics.horizontalAdvance(text) + 14;
    const int h = metrics.height() + 4;
    // The corner is the pill's top left, or the point just past its bottom right: with corner
    // (100, 50), width 44 and height 18 the pill starts at (56, 32).
    const QRect pill = cornerIsTopLeft ? QRect(corner.x(), corner.y(), w, h)
                                       : QRect(corner.x() - w, corner.y() - h, w, h);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(14, 15, 19, 229));
    p.drawRoundedRect(pill, 6, 6);
    p.setFont(font);
    p.setPen(color);
    p.drawText(pill, Qt::AlignCenter, text);
}

} // namespace

// The session object is used only during construction; later changes to it do not reach the card.
// With loadNow false the card paints its placeholder until loadThumbnail() or setThumbnail()
// supplies a picture.
DrawerCard::DrawerCard(const QString &sessionDir, const QJsonObject &session, QWidget *parent, const QDateTime &now,
                       bool loadNow)
    : QFrame(parent), m_sessionDir(sessionDir)
{
    setFixedSize(kWidth, kHeight);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setupUi(session, now);
    if (loadNow)
        loadThumbnail();
}

DrawerCard::~DrawerCard() = default;

void DrawerCard::setupUi(const QJsonObject &session, const QDateTime &now)
{
    ensureStageIconResources();
    const qreal dpr = devicePixelRatioF();
    m_snapshotOnly = session.value(QLatin1String("type")).toString() == QLatin1String("keyframe");
    m_thumbnailPath = textOf(session, "thumbnail_path");

    QString dateText;
    // The folder name is used only when the key is absent. A start_time that is not a string gives
    // an empty date, and one that does not parse is shown as written.
    if (session.contains(QLatin1String("start_time"))) {
        dateText = formatStartTime(textOf(session, "start_time"), now);
    } else {
        const QString folderName = QFileInfo(m_sessionDir).fileName();
        const QDateTime fromName = QDateTime::fromString(folderName, QStringLiteral("yyyyMMdd_HHmmss"));
        // The folder's time goes through ISO text so that both sources get the same wording. A
        // name not made of eight digits, an underscore and six digits is shown as it stands.
        dateText = fromName.isValid() ? formatStartTime(fromName.toString(Qt::ISODate), now) : folderName;
    }

    // Without the key the text stays empty, and both the meta line and the pill leave the duration
    // out. A key that is present but not a number reads as "0:00".
    if (!m_snapshotOnly && session.contains(QLatin1String("duration")))
        m_durationText = formatDuration(session.value(QLatin1String("duration")).toDouble(0));

    QString title = textOf(session, "name");
    if (title.isEmpty())
        title = textOf(session, "title");
    if (title.isEmpty())
        title = m_snapshotOnly ? tr("Snapshot capture") : tr("Screen recording");

    // Titles come from files anyone may have copied in: never markup.
    m_title = new QLabel(this);
    m_title->setObjectName(QStringLiteral("cardTitle"));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setGeometry(10, 150, kThumbWidth, 18);
    m_title->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; font-weight: 600; background: transparent; "
                                          "border: none;")
                               .arg(QStringLiteral("#F4F5F8"))
                               .arg(13));
    // Only the label is shortened; the accessible name below is built from the full title.
    m_title->setText(m_title->fontMetrics().elidedText(title, Qt::ElideRight, kThumbWidth));

    const QString metaText = m_durationText.isEmpty()
        ? dateText
        : QStringLiteral("%1 · %2").arg(m_durationText, dateText);
    m_meta = new QLabel(this);
    m_meta->setObjectName(QStringLiteral("cardMeta"));
    m_meta->setTextFormat(Qt::PlainText);
    m_meta->setGeometry(10, 170, kThumbWidth, 14);
    m_meta->setStyleSheet(QStringLiteral("color: %1; font-size: %2px; background: transparent; border: none;")
                              .arg(QStringLiteral("#9A9EA8"))
                              .arg(11));
    m_meta->setText(metaText);

    m_badgeRow = new QFrame(this);
    m_badgeRow->setObjectName(QStringLiteral("cardBadges"));
    m_badgeRow->setGeometry(10, 188, kThumbWidth, 18);
    m_badgeRow->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    auto *badges = new QHBoxLayout(m_badgeRow);
    badges->setContentsMargins(0, 0, 0, 0);
    badges->setSpacing(5);
    // A snapshot session carries just its count, whatever has_ai and has_edits say. A missing
    // count reads as "0 snapshots".
    if (m_snapshotOnly) {
        const int n = session.value(QLatin1String("keyframe_count")).toInt(0);
        badges->addWidget(makeBadge(n == 1 ? tr("1 snapshot") : tr("%1 snapshots").arg(n), true, QString()));
    } else {
        if (session.value(QLatin1String("has_ai")).toBool(false))
            badges->addWidget(makeBadge(tr("Recap ready"), true, QStringLiteral("sparkle")));
        if (session.value(QLatin1String("has_edits")).toBool(false))
            badges->addWidget(makeBadge(tr("Edited"), false, QString()));
    }
    // The stretch takes the spare width, which keeps the badges packed at the left.
    badges->addStretch();

    m_deleteButton = new QPushButton(this);
    m_deleteButton->setObjectName(QStringLiteral("cardDelete"));
    m_deleteButton->setFixedSize(24, 24);
    m_deleteButton->move(216, 16);
    m_deleteButton->setIcon(QIcon(stageIcon(QStringLiteral("trash"), 14, dpr, QColor(QStringLiteral("#9A9EA8")))));
    m_deleteButton->setIconSize(QSize(14, 14));
    m_deleteButton->setStyleSheet(QStringLiteral("QPushButton { background-color: rgba(14,15,19,0.9); border: none; "
                                                 "border-radius: 8px; }QPushButton:hover { background-color: %1; }"
                                                 "QPushButton:focus { border: 2px solid %2; }")
                                      .arg(QStringLiteral("#2A2D38"), QStringLiteral("#7C6CF5")));
    m_deleteButton->setCursor(Qt::PointingHandCursor);
    m_deleteButton->setAccessibleName(tr("Delete session"));
    m_deleteButton->setToolTip(tr("Deletes this session — you will be asked to confirm first."));
    // Shown by enterEvent() or setSelectMode(). The button accepts its own clicks, so pressing it
    // does not reach the card's mousePressEvent() and open the session.
    m_deleteButton->hide();
    connect(m_deleteButton, &QPushButton::clicked, this, [this] { emit cardDeleteRequested(m_sessionDir); });

    m_tickBox = new QCheckBox(this);
    m_tickBox->setObjectName(QStringLiteral("cardTick"));
    m_tickBox->setGeometry(16, 16, 22, 22);
    m_tickBox->setStyleSheet(QStringLiteral(
        "QCheckBox { background: transparent; border: none; spacing: 0px; }"
        "QCheckBox::indicator { width: 20px; height: 20px; border-radius: 10px; background-color: rgba(14,15,19,0.9);"
        " border: 1px solid #3A3F4D; }"
        "QCheckBox::indicator:checked { background-color: #7C6CF5; border: 1px solid #7C6CF5;"
        " image: url(:/icons/stage/check.svg); }"
        "QCheckBox::indicator:focus { border: 2px solid #7C6CF5; }"));
    m_tickBox->setCursor(Qt::PointingHandCursor);
    m_tickBox->setAccessibleName(tr("Select this session"));
    m_tickBox->setToolTip(tr("Ticks this session for the bulk Delete action."));
    m_tickBox->hide();
    // Fires for each change of the tick, whether from the box itself, toggleTick() or
    // setSelectMode() clearing it. The repaint is needed because the card's tint and outline
    // depend on the tick.
    connect(m_tickBox, &QCheckBox::toggled, this, [this](bool on) {
        update();
        emit cardSelectionToggled(m_sessionDir, on);
    });

    QString accessible = QStringLiteral("%1 — %2").arg(title, metaText);
    if (m_snapshotOnly)
        accessible += tr(". Snapshots only, no video");
    // Must follow the makeBadge() calls, which fill m_badgeTexts. Two badges end the name with ".
    // Recap ready, Edited".
    if (!m_badgeTexts.isEmpty())
        accessible += QStringLiteral(". %1").arg(m_badgeTexts.join(QStringLiteral(", ")));
    setAccessibleName(accessible);
    setToolTip(m_snapshotOnly ? tr("Opens the snapshot storyboard — this session has no video.")
                              : tr("Opens this session for playback — click it, or press Return while it has "
                                   "keyboard focus."));
}

// Needs m_badgeRow to exist, as it becomes the badge's parent and owner. The caller still has to
// add the result to the layout. The text is also recorded for the accessible name, and an empty
// icon name leaves the icon out.
QFrame *DrawerCard::makeBadge(const QString &text, bool accent, const QString &icon)
{
    auto *badge = new QFrame(m_badgeRow);
    badge->setFixedHeight(18);
    badge->setStyleSheet(accent ? QStringLiteral("QFrame { background-color: %1; border: none; border-radius: 9px; }")
                                      .arg(QStringLiteral("rgba(124,108,245,0.14)"))
                                : QStringLiteral("QFrame { background-color: transparent; border: 1px solid %1; "
                                                 "border-radius: 9px; }")
                                      .arg(QStringLiteral("#2A2C34")));
    auto *row = new QHBoxLayout(badge);
    row->setContentsMargins(7, 0, 7, 0);
    row->setSpacing(4);
    if (!icon.isEmpty()) {
        auto *iconLabel = new QLabel(badge);
        iconLabel->setPixmap(stageIcon(icon, 10, devicePixelRatioF(), QColor(QStringLiteral("#C9C2FF"))));
        iconLabel->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
        row->addWidget(iconLabel);
    }
    auto *label = new QLabel(badge);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setStyleSheet(QStringLiteral("color: %1; font-size: 11px; font-weight: 600; background: transparent; "
                                        "border: none;")
                             .arg(accent ? QStringLiteral("#C9C2FF") : QStringLiteral("#9A9EA8")));
    row->addWidget(label);
    m_badgeTexts << text;
    return badge;
}

void DrawerCard::loadThumbnail()
{
    setThumbnail(readThumbnail(m_sessionDir, m_thumbnailPath));
}

void DrawerCard::setThumbnail(const QImage &image)
{
    // A null image is accepted and brings the placeholder back. paintEvent() stretches the picture
    // to the thumbnail area, so one of another shape would be distorted; readThumbnail() returns
    // the exact size.
    m_thumbnail = image;
    update();
}

// Tries the candidates in order and returns the first that can be decoded: the first PNG by name
// in "screenshots", then the recorded path, then "keyframe.png" and "thumbnail.png". It works from
// its arguments alone and gives a null image when none will do.
QImage DrawerCard::readThumbnail(const QString &sessionDir, const QString &thumbnailPath)
{
    // Every candidate must be a regular file inside this session's folder:
    // a "thumbnail_path" naming a file elsewhere, a link out of the folder
    // or a FIFO is passed over without being opened.
    const QString folder = recording::archive::canonicalFolder(sessionDir);
    // Without a resolved folder there is nothing to confine the candidates to, so none is tried.
    if (folder.isEmpty())
        return {};
    QStringList candidates;
    const QDir shots(sessionDir + QStringLiteral("/screenshots"));
    if (shots.exists()) {
        const QStringList pngs = shots.entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
        if (!pngs.isEmpty())
            candidates << shots.filePath(pngs.first());
    }
    if (!thumbnailPath.isEmpty())
        candidates << recording::archive::resolveAgainst(sessionDir, thumbnailPath);
    candidates << sessionDir + QStringLiteral("/keyframe.png") << sessionDir + QStringLiteral("/thumbnail.png");

    const QSize cover(kThumbWidth, kThumbHeight);
    for (const QString &candidate : std::as_const(candidates)) {
        const QString path = recording::archive::confinedPicture(candidate, {folder}, true);
        if (path.isEmpty())
            continue;
        // A picture whose declared size does not fit the reader's allocation
        // limit is refused from its header, before anything is decoded.
        qint64 budget = qint64(QImageReader::allocationLimit()) * 1024 * 1024;
        if (budget <= 0)
            budget = qint64(128) * 1024 * 1024;
        QImage image = recording::archive::decodePictureCovering(path, cover, &budget);
        if (image.isNull())
            continue;
        // Scales to cover the area with the proportions kept, then cuts the middle out. If the
        // area were 200 by 100, a 400 by 400 picture would become 200 by 200 and the cut would
        // start at y = 50.
        const QSize covering = image.size().scaled(cover, Qt::KeepAspectRatioByExpanding);
        if (image.size() != covering)
            image = image.scaled(covering, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
        return image.copy((image.width() - kThumbWidth) / 2, (image.height() - kThumbHeight) / 2, kThumbWidth,
                          kThumbHeight);
    }
    return {};
}

bool DrawerCard::isTicked() const
{
    return m_tickBox && m_tickBox->isChecked();
}

void DrawerCard::setSelectMode(bool on)
{
    m_selectMode = on;
    m_tickBox->setVisible(on);
    // On leaving select mode the button returns at once if the pointer is already over the card,
    // since no new enter event would come to show it.
    m_deleteButton->setVisible(!on && m_hovered);
    // Leaving select mode clears the tick, so a ticked card also emits cardSelectionToggled with
    // false here.
    if (!on)
        m_tickBox->setChecked(false);
    update();
}

// Whole seconds, rounded down, with hours only from 60 minutes on: 65.9 gives "1:05" and 3725
// gives "1:02:05".
QString DrawerCard::formatDuration(double seconds)
{
    // A negative or broken duration from a damaged session.json reads as
    // nothing recorded, not as "-1:-5".
    if (!std::isfinite(seconds) || seconds <= 0)
        seconds = 0;
    // The cap keeps the conversion defined, as a double beyond the range of qint64 has no valid
    // integer value.
    const qint64 s = qint64(std::min(seconds, 1e15));
    const qint64 minutes = s / 60;
    const qint64 secs = s % 60;
    if (minutes < 60)
        return QStringLiteral("%1:%2").arg(minutes).arg(secs, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg(minutes % 60, 2, 10, QLatin1Char('0'))
        .arg(secs, 2, 10, QLatin1Char('0'));
}

QString DrawerCard::formatStartTime(const QString &isoText, const QDateTime &now)
{
    const QDateTime parsed = QDateTime::fromString(isoText, Qt::ISODate);
    if (!parsed.isValid())
        return isoText;
    // Converted before the days are compared: 23:30 UTC is 01:30 on the next day for a viewer two
    // hours ahead, and that day decides between "Today" and "Yesterday".
    const QDateTime local = parsed.toLocalTime();
    // An invalid now means the current clock; a valid one fixes which day counts as today.
    const QDate today = (now.isValid() ? now : QDateTime::currentDateTime()).toLocalTime().date();
    const QString time = local.toString(QStringLiteral("HH:mm"));
    if (local.date() == today)
        return tr("Today, %1").arg(time);
    if (local.date() == today.addDays(-1))
        return tr("Yesterday, %1").arg(time);
    // The C locale gives English day and month names whatever the user's language. Later dates
    // than today end up here too.
    return QLocale::c().toString(local, QStringLiteral("ddd d MMM, HH:mm"));
}

void DrawerCard::toggleTick()
{
    // Goes through the check box so that its toggled handler repaints the card and emits the
    // signal.
    m_tickBox->setChecked(!m_tickBox->isChecked());
}

void DrawerCard::mousePressEvent(QMouseEvent *event)
{
    // The card is still used after the signal returns, here and in keyPressEvent(), so a receiver
    // that removes it needs deleteLater() rather than delete.
    if (m_selectMode)
        toggleTick();
    else
        emit cardClicked(m_sessionDir);
    QFrame::mousePressEvent(event);
}

void DrawerCard::keyPressEvent(QKeyEvent *event)
{
    const int key = event->key();
    const bool enter = key == Qt::Key_Return || key == Qt::Key_Enter;
    if (!m_selectMode && enter) {
        emit cardClicked(m_sessionDir);
        event->accept();
        return;
    }
    // Space ticks only in select mode; otherwise it goes on to the base class, and only Return or
    // Enter opens the session.
    if (m_selectMode && (enter || key == Qt::Key_Space)) {
        toggleTick();
        event->accept();
        return;
    }
    QFrame::keyPressEvent(event);
}

void DrawerCard::enterEvent(QEnterEvent *event)
{
    // Recorded in select mode as well, because setSelectMode() relies on it when the mode ends.
    m_hovered = true;
    if (!m_selectMode)
        m_deleteButton->show();
    update();
    QFrame::enterEvent(event);
}

void DrawerCard::leaveEvent(QEvent *event)
{
    // Moving onto a child such as the delete button sends the card no leave event, so the button
    // does not vanish under the pointer.
    m_hovered = false;
    if (!m_selectMode)
        m_deleteButton->hide();
    update();
    QFrame::leaveEvent(event);
}

void DrawerCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool selected = m_selectMode && isTicked();
    // Half a pixel in from the edge, so that the one-pixel outline drawn later on this rectangle
    // fills whole pixels and is not cut off.
    const QRectF card = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);

    p.setPen(Qt::NoPen);
    p.setBrush(QColor(m_hovered && !selected ? QStringLiteral("#232732") : QStringLiteral("#1D1F27")));
    p.drawRoundedRect(card, 12, 12);
    // A selected card keeps the normal base colour and shows hover through a stronger tint, about
    // 16 percent instead of 10.
    if (selected) {
        p.setBrush(m_hovered ? QColor(108, 99, 255, 41) : QColor(108, 99, 255, 26));
        p.drawRoundedRect(card, 12, 12);
    }

    // The clip rounds the corners of everything drawn over the thumbnail area. It has to be lifted
    // before the dashed frame and the outlines, as the outlines lie outside the area.
    p.save();
    QPainterPath clip;
    clip.addRoundedRect(QRectF(kThumbArea), 8, 8);
    p.setClipPath(clip);
    const QPoint centre(kThumbArea.x() + kThumbArea.width() / 2, kThumbArea.y() + kThumbArea.height() / 2);
    if (m_snapshotOnly) {
        p.fillRect(kThumbArea, QColor(QStringLiteral("#131419")));
        if (m_thumbnail.isNull()) {
            static const char *const kStops[3][2] = {
                {"#2B2750", "#1B1C30"}, {"#1E222C", "#14161D"}, {"#232A3A", "#161A24"}};
            for (int i = 0; i < 3; ++i) {
                // Three placeholder tiles at x = 24, 96 and 168, each 64 wide, which leaves gaps
                // of 8.
                const QRectF small(24 + 72 * i, 38, 64, 76);
                QLinearGradient gradient(small.topLeft(), small.bottomRight());
                gradient.setColorAt(0, QColor(QLatin1String(kStops[i][0])));
                gradient.setColorAt(1, QColor(QLatin1String(kStops[i][1])));
                p.setPen(QPen(QColor(QStringLiteral("#2A2C34")), 1));
                p.setBrush(gradient);
                p.drawRoundedRect(small, 4, 4);
            }
        } else {
            p.drawImage(kThumbArea, m_thumbnail);
        }
    } else if (m_thumbnail.isNull()) {
        p.fillRect(kThumbArea, QColor(QStringLiteral("#14161D")));
        p.drawPixmap(centre - QPoint(10, 10),
                     stageIcon(QStringLiteral("play"), 20, devicePixelRatioF(), QColor(QStringLiteral("#3A3F4D"))));
    } else {
        p.drawImage(kThumbArea, m_thumbnail);
    }

    // QRect::right() and bottom() name the last pixel inside, hence the + 1: the duration pill
    // ends exactly 8 pixels from the area's edges.
    if (m_snapshotOnly)
        drawPill(p, tr("SNAPSHOTS ONLY"), true, QColor(QStringLiteral("#9A9EA8")),
                 kThumbArea.topLeft() + QPoint(8, 8), true);
    else if (!m_durationText.isEmpty())
        drawPill(p, m_durationText, false, QColor(QStringLiteral("#F4F5F8")),
                 QPoint(kThumbArea.right() - 8 + 1, kThumbArea.bottom() - 8 + 1), false);

    // Drawn after the pill, so the veil dims that too. Snapshot sessions get no play sign, having
    // no video to play.
    if (m_hovered && !m_selectMode && !m_snapshotOnly) {
        p.fillRect(kThumbArea, QColor(10, 11, 14, 115));
        p.drawPixmap(centre - QPoint(9, 9), stageIcon(QStringLiteral("play"), 18, devicePixelRatioF(), Qt::white));
    }
    p.restore();

    if (m_snapshotOnly) {
        QPen dashed(QColor(58, 63, 77, 178), 1.5, Qt::DashLine);
        p.setPen(dashed);
        p.setBrush(Qt::NoBrush);
        // Inset by half the pen's width of 1.5, which keeps the whole stroke inside the thumbnail
        // area.
        p.drawRoundedRect(QRectF(kThumbArea).adjusted(0.75, 0.75, -0.75, -0.75), 8, 8);
    }

    // Keyboard focus wins over selection: a ticked card with focus shows only the thicker ring,
    // while its tint still marks it as selected.
    if (hasFocus()) {
        p.setPen(QPen(QColor(QStringLiteral("#7C6CF5")), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 11, 11);
    } else if (selected) {
        p.setPen(QPen(QColor(QStringLiteral("#7C6CF5")), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(card, 12, 12);
    }
}

} // namespace velmarinth
