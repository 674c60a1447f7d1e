#pragma once
// The review page's left rail: the loaded session's snapshots as rows (or,
// collapsed, a column of at most eight numbered thumbnails), shimmering
// placeholders while the take is still analysed, and a session card, search
// field and footer that are kept up to date but shown by nothing yet. It
// holds only what its owner hands it and reports every action as a signal.
// GUI thread only.

#include "gui/LibraryViewInterfaces.h"

#include <QDateTime>
#include <QFuture>
#include <QFutureWatcher>
#include <QImage>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmarinth {

namespace recording {
class SessionArchive;
} // namespace recording

// A picture cropped to cover `size` with rounded corners on a `plate`
// coloured rounded plate, at `dpr`. The picture is read only through the
// archive's confined decoder: a path that is not a regular file, or a
// picture larger than what is left of `budget` (bytes, when given), leaves
// the bare plate.
QPixmap roundedCoverThumbnail(const QString &imagePath, QSize size, qreal radius, qreal dpr,
                              const QColor &plate = QColor(0x2A, 0x2D, 0x38), qint64 *budget = nullptr);
// The same rounding for a picture already decoded (null: the bare plate).
QPixmap roundedCover(const QImage &image, QSize size, qreal radius, qreal dpr,
                     const QColor &plate = QColor(0x2A, 0x2D, 0x38));

class StageReviewLeftRail : public QWidget, public StageReviewLeftRailInterface {
    Q_OBJECT
public:
    using SnapshotItem = SnapshotRailEntry;

    // Decoded picture bytes one rebuild may spend (rows and cells each).
    static constexpr qint64 kThumbnailBudget = qint64(1) << 30;

    explicit StageReviewLeftRail(QWidget *parent = nullptr);
    ~StageReviewLeftRail() override;

    void setSessionArchive(recording::SessionArchive *archive) override;
    void rebuildSessionCard(const QString &sessionDir) override;
    void setSnapshots(const QList<SnapshotItem> &items) override;
    void setAnalysing(bool analysing) override;
    void setAddSnapshotEnabled(bool enabled) override;
    void setCurrentSnapshot(int index) override;
    void activateSnapshot(int index);
    void setCollapsed(bool collapsed);
    void setCollapseButtonVisible(bool visible);

    bool isCollapsed() const { return m_collapsed; }
    int currentIndex() const { return m_currentIndex; }
    // Thumbnails still being decoded for the last rebuild (tests wait on it).
    bool thumbnailsPending() const { return m_thumbFuture.isRunning(); }
    // The clock the date texts compare against (local time); tests set it.
    void setNowSource(std::function<QDateTime()> now) { m_now = std::move(now); }

    // "Today 09:05", "Yesterday 23:10" or "4 Mar, 09:05"; empty when invalid.
    static QString dateText(const QDateTime &start, const QDateTime &now);
    // Whole seconds as m:ss ("0:05", "12:30"); halves round away from zero.
    static QString durationText(double seconds);

signals:
    void sessionActivated(const QString &dir);
    void backRequested();
    void snapshotActivated(int index);
    void duplicateSnapshotRequested(int selectedIndex);
    void deleteSnapshotRequested(int index);
    void searchTextChanged(const QString &text);
    void addSnapshotRequested();
    void expandRequested();
    void collapseRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void refreshActions();
    void rebuildRows();
    void rebuildMiniCells();
    void applySelection(int index);
    void filterRows(const QString &text);
    // Decodes the rebuilt rows' and cells' pictures on a pool thread, one
    // after another within kThumbnailBudget; each lands as it is done.
    void loadThumbnails();
    void applyThumbnail(int index);

    struct ThumbTarget {
        QPointer<QLabel> label;       // a row's thumbnail
        QPointer<QPushButton> button; // a collapsed cell's
        QSize size;
        qreal radius = 0;
    };
    QList<ThumbTarget> m_thumbTargets;
    QStringList m_thumbPaths;
    QFuture<QImage> m_thumbFuture;
    QFutureWatcher<QImage> m_thumbWatcher;

    recording::SessionArchive *m_archive = nullptr;
    bool m_collapsed = false;
    QString m_currentSessionDir;
    QList<SnapshotItem> m_snapshots;
    bool m_analysing = false;
    bool m_addEnabled = true;
    int m_currentIndex = -1;
    QList<QWidget *> m_rowWidgets;
    QList<QWidget *> m_miniWidgets;
    std::function<QDateTime()> m_now;

    QWidget *m_collapsedView = nullptr;
    QVBoxLayout *m_collapsedLayout = nullptr;
    QPushButton *m_expandBtn = nullptr;
    QPushButton *m_addBtn = nullptr;
    QWidget *m_expandedView = nullptr;
    QWidget *m_sessionHeader = nullptr;
    QPushButton *m_switchBtn = nullptr;
    QWidget *m_cardArea = nullptr;
    QLabel *m_countLabel = nullptr;
    QPushButton *m_collapseBtn = nullptr;
    QWidget *m_searchRow = nullptr;
    QLineEdit *m_search = nullptr;
    QScrollArea *m_list = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    QWidget *m_footer = nullptr;
    QPushButton *m_addPill = nullptr;
    QPushButton *m_duplicatePill = nullptr;
};

} // namespace velmarinth
