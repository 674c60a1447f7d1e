#pragma once
// The session library that slides up from the bottom of the main window's
// content area: a header (count, sort choice, "Browse all →", Select / Done,
// bulk delete, close) over a grid of DrawerCards, five per row, at most 80,
// or an empty-state placeholder.
//
// The drawer holds only the records it was last given. It deletes, opens and
// loads nothing itself: it reports what the user asked for and its owner
// does the work, then hands it a new list or removes an entry.
//
// GUI thread only, but for the cards' pictures: a rebuild hands the session
// folders and thumbnail paths (copies) to one job on Qt's global thread
// pool, which only reads files (DrawerCard::readThumbnail); its results
// come back to the GUI thread through a future watcher and go to the cards
// of the rebuild that asked for them. The next rebuild or the destructor
// cancels the job; the destructor waits for it.

#include "gui/LibraryViewInterfaces.h"

#include <QDateTime>
#include <QFrame>
#include <QFuture>
#include <QFutureWatcher>
#include <QImage>
#include <QJsonArray>
#include <QList>
#include <QPointer>
#include <QStringList>

#include <functional>

class QComboBox;
class QGridLayout;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;

namespace velmarinth {

class DrawerCard;

class SessionsDrawer : public QFrame, public SessionsDrawerInterface {
    Q_OBJECT
    Q_PROPERTY(int drawerHeight READ drawerHeight WRITE setDrawerHeight)

public:
    static constexpr int kOpenHeight = 292;
    static constexpr int kMaxCards = 80;
    static constexpr int kColumns = 5;
    static constexpr int kSlideMs = 300;

    explicit SessionsDrawer(QWidget *parent = nullptr);
    ~SessionsDrawer() override;

    // SessionsDrawerInterface
    void loadSessions(const QJsonArray &sessions) override;
    void removeSession(const QString &sessionDir) override;
    void slideTo() override;
    bool isOpen() const override { return m_open; }
    void setEmptyNote(const QString &text) override;

    int drawerHeight() const;
    void setDrawerHeight(int height);

    // The present the cards judge "Today" and "Yesterday" by; null gives
    // the system clock back. Applies from the next rebuild.
    void setClock(std::function<QDateTime()> clock);

    // State for the owner and for tests.
    bool isSelectMode() const { return m_selectMode; }
    QList<DrawerCard *> cards() const { return m_cards; }
    QJsonArray records() const { return m_records; }
    QWidget *placeholder() const;
    // The cards' pictures of the last rebuild are still being read.
    bool thumbnailsPending() const { return m_thumbFuture.isRunning(); }

signals:
    void sessionSelected(const QString &sessionDir);
    void browseRequested();
    void drawerClosed();
    void drawerHeightChanged(int height);
    void deleteRequested(const QString &sessionDir);
    void bulkDeleteRequested(const QStringList &sessionDirs);

public slots:
    void onCardClicked(const QString &sessionDir);
    void onCardDelete(const QString &sessionDir);
    void toggleSelectMode();
    void deleteSelected();
    void onFilterChanged();

private:
    void setupUi();
    void repopulate();
    void updateHeader();
    void updateDeleteButton();
    void finishClosing();
    void loadThumbnails();
    void applyThumbnail(int index);

    QLabel *m_title = nullptr;
    QPushButton *m_browseButton = nullptr;
    QPushButton *m_selectButton = nullptr;
    QPushButton *m_bulkDeleteButton = nullptr;
    QPushButton *m_closeButton = nullptr;
    QComboBox *m_sort = nullptr;
    QJsonArray m_records;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_gridContainer = nullptr;
    QGridLayout *m_grid = nullptr;
    QFrame *m_placeholder = nullptr;
    QLabel *m_placeholderTitle = nullptr;
    QLabel *m_placeholderText = nullptr;
    QPointer<QPropertyAnimation> m_animation;
    // The end of a closing slide hides the drawer; an opening slide that
    // interrupts it drops this connection so the drawer stays shown.
    QMetaObject::Connection m_pendingHide;
    bool m_open = false;
    bool m_selectMode = false;
    QList<DrawerCard *> m_cards;
    std::function<QDateTime()> m_clock;
    QFuture<QImage> m_thumbFuture;
    QFutureWatcher<QImage> m_thumbWatcher;
};

} // namespace velmarinth
