/*
 * Covers the desktop and turns a click on a window, or on its thumbnail card, into a signal
 * carrying that window's handle and bounds. begin gathers and filters the window list, takes the
 * thumbnails and then covers the desktop; mouse moves set the two hover indexes that painting
 * reads. One index means the same window in m_windows, m_thumbnails and the card grid, so list and
 * images have to be rebuilt together. A click or Escape takes the overlay down before emitting its
 * signal, while reset takes it down silently.
 */
#include "gui/WindowSelectOverlay.h"

#include "gui/FloatingWindow.h"
#include "gui/SelectionOverlayLook.h"

#include <QKeyEvent>
#include <QLoggingCategory>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace velmarinth {

Q_LOGGING_CATEGORY(lcWindowPick, "velmarinth.recording.windowpick")

WindowSelectOverlay::WindowSelectOverlay(QWidget *parent)
    : QWidget(parent)
    , m_lister(&recording::enumerateWindows)
    , m_thumbnailTaker(&recording::windowThumbnail)
    , m_ownWindow(&recording::isOwnWindow)
{
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
    // Without tracking, move events would arrive only while a button is held, and nothing would
    // light up under a free pointer.
    setAttribute(Qt::WA_MouseTracking);
    setMouseTracking(true);
    // Escape reaches keyPressEvent only while this widget can hold the keyboard focus.
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    hide();
}

// Each function may be empty: begin then works with no windows, with null thumbnails or without
// the own-window test.
void WindowSelectOverlay::setWindowServices(WindowLister lister, ThumbnailTaker thumbnails, OwnWindowTest ownWindow)
{
    m_lister = std::move(lister);
    m_thumbnailTaker = std::move(thumbnails);
    m_ownWindow = std::move(ownWindow);
}

QString WindowSelectOverlay::moreWindowsText(int count)
{
    return tr("+%n more window(s) \u2014 close or resize some to see them", nullptr, count);
}

void WindowSelectOverlay::begin()
{
    m_windows = m_lister ? m_lister() : QList<recording::WindowRecord>();
    // Walks backwards so that removing entry i shifts only entries already checked.
    for (int i = m_windows.size() - 1; i >= 0; --i) {
        const recording::WindowRecord &record = m_windows.at(i);
        // The name filter misses the executable's name on Linux, so our own
        // windows are also recognised by the window services.
        if (record.processName == QLatin1String("Velmarinth") || record.geometry.isEmpty()
            || (m_ownWindow && m_ownWindow(record.handle)))
            m_windows.removeAt(i);
    }
    for (recording::WindowRecord &record : m_windows) {
        record.title = selection::boundedText(record.title);
        record.processName = selection::boundedText(record.processName);
    }
    m_hoveredWindow = m_hoveredCard = -1;
    m_thumbnails.clear();
    // Adds an entry for every window, a null image if there is no taker, so that thumbnail i stays
    // with window i.
    for (const recording::WindowRecord &record : std::as_const(m_windows))
        m_thumbnails << (m_thumbnailTaker ? m_thumbnailTaker(record.handle, QSize(selection::kCardWidth,
                                                                                      selection::kThumbHeight))
                                          : QImage());
    qCInfo(lcWindowPick) << "window picker: selectable windows =" << m_windows.size();
    for (const recording::WindowRecord &record : std::as_const(m_windows))
        qCInfo(lcWindowPick) << "   -" << record.processName << "|" << record.title << record.geometry;

    coverDesktop(this, &m_still, &m_beginGeneration);
}

// Leaves m_windows as it is, so windows() still returns the last list after the overlay is gone.
// The new generation number marks a still requested for the ended show as outdated.
void WindowSelectOverlay::clearAndHide()
{
    ++m_beginGeneration;
    m_hoveredWindow = m_hoveredCard = -1;
    m_thumbnails.clear();
    m_still = QImage();
    hide();
}

void WindowSelectOverlay::reset()
{
    clearAndHide();
}

int WindowSelectOverlay::cardAt(const QPoint &pos) const
{
    // Built from the same size and window count as in paintCards, so the clickable areas match the
    // drawn cards.
    const auto grid = selection::cardGrid(width(), height(), m_windows.size());
    for (int i = 0; i < grid.cards.size(); ++i) {
        if (grid.cards.at(i).contains(pos))
            return i;
    }
    return -1;
}

int WindowSelectOverlay::windowAt(const QPoint &pos) const
{
    // Window bounds are in desktop coordinates and pos is local. With the overlay's corner at
    // (-1920, 0), a local (2000, 100) becomes (80, 100). Where windows overlap, the first in the
    // lister's order wins.
    const QPoint global = geometry().topLeft() + pos;
    for (int i = 0; i < m_windows.size(); ++i) {
        if (m_windows.at(i).geometry.contains(global))
            return i;
    }
    return -1;
}

void WindowSelectOverlay::updateHover(const QPoint &pos)
{
    const int card = cardAt(pos);
    // A card hides whatever lies behind it, so at most one of the two hover indexes is set at a
    // time.
    const int window = card >= 0 ? -1 : windowAt(pos);
    // Skips the full repaint while the pointer stays on the same target.
    if (card == m_hoveredCard && window == m_hoveredWindow)
        return;
    m_hoveredCard = card;
    m_hoveredWindow = window;
    setCursor(card >= 0 ? Qt::PointingHandCursor : Qt::CrossCursor);
    update();
}

void WindowSelectOverlay::mouseMoveEvent(QMouseEvent *event)
{
    updateHover(event->position().toPoint());
}

void WindowSelectOverlay::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint pos = event->position().toPoint();
    // Looks up the target from the press itself, not from the hover indexes, which are still -1 if
    // the pointer has not moved since begin.
    int index = cardAt(pos);
    if (index < 0)
        index = windowAt(pos);
    if (index < 0 || index >= m_windows.size())
        return;
    // A copy, because a slot connected to the signal may call begin again and replace the list.
    const recording::WindowRecord chosen = m_windows.at(index);
    clearAndHide();
    emit windowConfirmed(chosen.handle, chosen.geometry);
}

void WindowSelectOverlay::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        clearAndHide();
        emit windowCancelled();
        return;
    }
    QWidget::keyPressEvent(event);
}

void WindowSelectOverlay::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect all = rect();
    selection::paintBackdrop(painter, all, m_still);
    // This branch also serves a hovered card: the whole desktop stays dimmed and only the card is
    // highlighted.
    if (m_hoveredWindow < 0 || m_hoveredWindow >= m_windows.size()) {
        selection::paintDimAll(painter, all);
        QRect hintArea = all;
        const auto grid = selection::cardGrid(width(), height(), m_windows.size());
        if (!grid.cards.isEmpty())
            hintArea.setBottom(qMax(0, grid.bounds().top() - 26));
        selection::paintHint(painter, hintArea,
                             tr("Move over a window, then click to record") + QLatin1Char('\n') + tr("Esc to cancel"));
        paintCards(painter);
        return;
    }
    const recording::WindowRecord &record = m_windows.at(m_hoveredWindow);
    // The reverse of the shift in windowAt: desktop coordinates back to local ones.
    const QRect area = record.geometry.translated(-geometry().topLeft());
    selection::paintDimmedOutline(painter, all, area);
    QString label = record.processName;
    if (!record.title.isEmpty())
        label = QStringLiteral("%1 \u2014 %2").arg(record.processName, record.title);
    if (label.isEmpty())
        label = tr("Window");
    selection::paintLabel(painter, area, label, width());
    paintCards(painter);
}

void WindowSelectOverlay::paintCards(QPainter &painter)
{
    const auto grid = selection::cardGrid(width(), height(), m_windows.size());
    if (grid.cards.isEmpty())
        return;
    const QRect panel = grid.bounds().adjusted(-18, -18, 18, 18);
    painter.setPen(QPen(QColor(255, 255, 255, 30), 1));
    painter.setBrush(QColor(12, 12, 16, 224));
    painter.drawRoundedRect(panel, 12, 12);
    // Windows that got no card: 12 windows with 8 cards give 4. They can still be picked by
    // pointing at them directly.
    const int missing = m_windows.size() - grid.count;
    if (missing > 0) {
        QFont font = this->font();
        font.setPixelSize(14);
        painter.setFont(font);
        painter.setPen(QColor(255, 255, 255, 150));
        painter.drawText(QRect(panel.left(), panel.bottom() + 6, panel.width(), 22), Qt::AlignCenter,
                         moreWindowsText(missing));
    }
    for (int i = 0; i < grid.cards.size(); ++i) {
        const QRect r = grid.cards.at(i);
        const QRect t(r.x(), r.y(), selection::kCardWidth, selection::kThumbHeight);
        const bool hovered = i == m_hoveredCard;
        const recording::WindowRecord &record = m_windows.at(i);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(255, 255, 255, hovered ? 26 : 12));
        painter.drawRoundedRect(r, 8, 8);
        // The saved state keeps the rounded clip to the thumbnail; left in place, it would cut off
        // the name and title below.
        painter.save();
        QPainterPath clip;
        clip.addRoundedRect(t, 8, 8);
        painter.setClipPath(clip);
        painter.fillRect(t, QColor(0, 0, 0, 130));
        const QImage thumb = i < m_thumbnails.size() ? m_thumbnails.at(i) : QImage();
        if (!thumb.isNull()) {
            // Fits the image without distortion and centres it: in a 200 by 120 box, a 400 by 200
            // image becomes 200 by 100 and starts 10 pixels down.
            const QSize fitted = thumb.size().scaled(t.size(), Qt::KeepAspectRatio);
            const QRect target(t.x() + (t.width() - fitted.width()) / 2, t.y() + (t.height() - fitted.height()) / 2,
                               fitted.width(), fitted.height());
            painter.drawImage(target, thumb);
        } else {
            QFont font = this->font();
            font.setPixelSize(20);
            painter.setFont(font);
            painter.setPen(QColor(255, 255, 255, 90));
            painter.drawText(t, Qt::AlignCenter, QStringLiteral("\u25a2"));
        }
        painter.restore();

        QFont nameFont = this->font();
        nameFont.setPixelSize(16);
        nameFont.setWeight(QFont::Weight(600));
        painter.setFont(nameFont);
        painter.setPen(QColor(hovered ? "#FFFFFF" : "#E6E8EF"));
        const QRect nameBox(r.x() + 12, t.bottom() + 6, r.width() - 24, 18);
        const QString name = record.processName.isEmpty() ? tr("Window") : record.processName;
        painter.drawText(nameBox, Qt::AlignLeft | Qt::AlignVCenter,
                         QFontMetrics(nameFont).elidedText(name, Qt::ElideRight, nameBox.width()));
        if (!record.title.isEmpty()) {
            QFont titleFont = this->font();
            titleFont.setPixelSize(14);
            painter.setFont(titleFont);
            painter.setPen(QColor(168, 173, 189));
            const QRect titleBox(r.x() + 12, t.bottom() + 23, r.width() - 24, 16);
            // Elides in the middle, so both the start and the end of a long title stay readable.
            painter.drawText(titleBox, Qt::AlignLeft | Qt::AlignVCenter,
                             QFontMetrics(titleFont).elidedText(record.title, Qt::ElideMiddle, titleBox.width()));
        }
        if (hovered) {
            painter.setPen(QPen(QColor("#6C63FF"), 2));
            painter.setBrush(Qt::NoBrush);
            // Drawn last, over the thumbnail. The 2-pixel pen straddles its path, so the 1-pixel
            // inset keeps the outline inside the card.
            painter.drawRoundedRect(r.adjusted(1, 1, -1, -1), 8, 8);
        }
    }
}

} // namespace velmarinth
