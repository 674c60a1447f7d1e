#pragma once
// One tile of the sessions drawer: a thumbnail of the session, its title, a
// line with duration and date, and small badges. Video sessions and
// snapshot-only sessions look different; a hovered card offers a delete
// button, and in the drawer's select mode a tick box stands in for it.
//
// The card only reports what the user asked for (signals carry the session
// folder); it never touches the session on disk apart from reading one
// thumbnail picture, when it is made or, in the drawer, by the drawer off
// the GUI thread (readThumbnail). That picture is read only from a regular
// file inside the session's own folder and only when its declared size fits
// QImageReader's allocation limit, so a session.json naming a FIFO, a file
// elsewhere or a huge picture costs nothing.
//
// GUI thread only; readThumbnail is a pure function of the files, for any
// thread.

#include <QDateTime>
#include <QFrame>
#include <QImage>
#include <QJsonObject>
#include <QString>
#include <QStringList>

class QCheckBox;
class QLabel;
class QPushButton;

namespace velmarinth {

class DrawerCard : public QFrame {
    Q_OBJECT

public:
    static constexpr int kWidth = 256;
    static constexpr int kHeight = 218;
    static constexpr int kThumbWidth = 236;
    static constexpr int kThumbHeight = 132;

    // `now` is the present that "Today" and "Yesterday" are judged against;
    // invalid means the system clock. Without `loadNow` the owner reads the
    // picture (readThumbnail, off the GUI thread) and hands it over with
    // setThumbnail.
    DrawerCard(const QString &sessionDir, const QJsonObject &session, QWidget *parent = nullptr,
               const QDateTime &now = QDateTime(), bool loadNow = true);
    ~DrawerCard() override;

    void setSelectMode(bool on);

    // "m:ss" below an hour, "h:mm:ss" from then on; a negative or
    // non-finite duration reads 0:00.
    static QString formatDuration(double seconds);
    // "Today, HH:mm", "Yesterday, HH:mm" or "ddd d MMM, HH:mm" (English) in
    // local time; text that is no ISO 8601 date-time comes back unchanged.
    static QString formatStartTime(const QString &isoText, const QDateTime &now = QDateTime());

    // The card's 236 x 132 picture for the session folder and the record's
    // "thumbnail_path": the first candidate that is a regular file inside the
    // folder and decodes within the reader's allocation limit; null when
    // none does. Touches nothing but the files: any thread.
    static QImage readThumbnail(const QString &sessionDir, const QString &thumbnailPath);
    // A picture from readThumbnail (a null one keeps the placeholder).
    void setThumbnail(const QImage &image);
    QString thumbnailPath() const { return m_thumbnailPath; }

    QString sessionDir() const { return m_sessionDir; }
    // The 236 x 132 picture shown; null when no candidate loaded.
    QImage thumbnail() const { return m_thumbnail; }
    bool isTicked() const;
    bool isSnapshotOnly() const { return m_snapshotOnly; }

signals:
    void cardClicked(const QString &sessionDir);
    void cardDeleteRequested(const QString &sessionDir);
    void cardSelectionToggled(const QString &sessionDir, bool selected);

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void setupUi(const QJsonObject &session, const QDateTime &now);
    void loadThumbnail();
    QFrame *makeBadge(const QString &text, bool accent, const QString &icon);
    void toggleTick();

    QString m_sessionDir;
    QImage m_thumbnail;
    QString m_thumbnailPath;
    QLabel *m_title = nullptr;
    QLabel *m_meta = nullptr;
    QFrame *m_badgeRow = nullptr;
    QPushButton *m_deleteButton = nullptr;
    QCheckBox *m_tickBox = nullptr;
    QString m_durationText;
    bool m_hovered = false;
    bool m_selectMode = false;
    bool m_snapshotOnly = false;
    QStringList m_badgeTexts;
};

} // namespace velmarinth
