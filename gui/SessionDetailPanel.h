#pragma once
// One snapshot of the open session, large: its picture drawn plain or inside
// a phone-shaped frame, the annotator laid over the picture, the write-up of
// the snapshot (saved automatically and reported through signals) and the
// progress of an AI write-up for it, with keys to step to the neighbouring
// snapshots. The panel reads and writes no files: its owner turns the
// signals into storage and navigation. GUI thread only.

#include "gui/LibraryViewInterfaces.h"

#include <QImage>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPushButton;
class QTextEdit;
class QTimer;
class QVBoxLayout;

namespace velmarinth {

class SnapshotAnnotator;

class SessionDetailPanel : public QWidget, public SessionDetailPanelInterface {
    Q_OBJECT
public:
    explicit SessionDetailPanel(QWidget *parent = nullptr);
    ~SessionDetailPanel() override;

    // SessionDetailPanelInterface
    void showSnapshot(const recording::RecapItem &item) override;
    void clearSnapshot() override;
    void showNavigation(int index, int count) override;
    void showEmbedded(bool embedded) override;
    // "%1 AI tokens left" under the picture; hidden when balance is negative.
    void showRemainingTokens(int balance) override;
    QString currentItemKey() const override { return m_itemKey; }
    SnapshotAnnotatorInterface *snapshotAnnotator() override;

    SnapshotAnnotator *annotator() const { return m_annotator; }
    void setPhoneFrame(bool on);
    bool phoneFrame() const { return m_phoneFrame; }
    // Clamped to 0.25..4 (not a number: 0.25); the window passes its zoom
    // percentage divided by 100.
    void setPhoneFrameScale(double factor);
    double phoneFrameScale() const { return m_frameScale; }
    // AI write-up progress and failure; both ignore any key but the shown one.
    void setStreamingText(const QString &key, const QString &text, bool streaming) override;
    void setWriteUpFailed(const QString &key, const QString &message) override;

    int remainingTokens() const { return m_tokenBalance; }
    bool isEmbedded() const { return m_embedded; }
    int navigationIndex() const { return m_navIndex; }
    int navigationCount() const { return m_navCount; }
    // Where the picture was last drawn, in frame-view coordinates.
    QRectF imageRect() const { return m_imageRect; }
    // The write-up editor of the shown item; null when none is shown.
    QTextEdit *editor() const;
    // The owner could not store the write-up it was just handed (from a
    // handler of snapshotWriteUpEdited): the panel says so with `message`
    // instead of "Auto-saved", and the text stays unsaved, so the next
    // change, or leaving the snapshot, hands it over again.
    void reportWriteUpNotSaved(const QString &key, const QString &message);
    // The line beside the write-up: "Auto-saved …" or why it was not.
    QString writeUpStatusText() const;

    static QString kindLabel(const QString &type);

signals:
    void prevSnapshotRequested();
    void nextSnapshotRequested();
    void firstSnapshotRequested();
    void lastSnapshotRequested();
    void snapshotWriteUpEdited(QString key, QString note);
    void snapshotAiWriteUpRequested(QString key, QString currentNote);
    void notePreviewChanged(QString key, QString note);
    void closeRequested();

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QPushButton *makeNavButton(const QString &text, const QString &accessibleName, const QString &toolTip);
    bool handlesKey(const QKeyEvent *event) const;
    void renderFrame();
    void layoutAnnotator();
    void buildWriteUp(const recording::RecapItem &item, const QString &caption);
    // key: the item the editor was built for.
    void saveNote(const QString &key);
    void showAutoSaved();
    void teardownEditor();
    // The note a save reports: the editor's HTML, or empty for white space.
    static QString noteOf(const QTextEdit *editor);
    // What decides whether the note changed: its text and formatting,
    // without the editor's default font.
    static QString contentKey(const QTextEdit *editor);

    QString m_itemKey;
    QString m_itemType;
    QImage m_image;
    QRectF m_zoomRect;
    QRectF m_imageRect;
    bool m_embedded = false;
    int m_navIndex = -1;
    int m_navCount = 0;
    int m_tokenBalance = -1;
    double m_frameScale = 1.0;
    bool m_phoneFrame = true;

    QLabel *m_kindBadge = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_time = nullptr;
    QPushButton *m_closeButton = nullptr;
    QPushButton *m_prevButton = nullptr;
    QPushButton *m_nextButton = nullptr;
    QLabel *m_frameView = nullptr;
    QLabel *m_tokenLabel = nullptr;
    SnapshotAnnotator *m_annotator = nullptr;
    QWidget *m_writeUpContainer = nullptr;
    QVBoxLayout *m_writeUpLayout = nullptr;

    // Made by showSnapshot for one item, released by teardownEditor.
    QPointer<QTextEdit> m_editor;
    QPointer<QLabel> m_aiStatus;
    QPointer<QLabel> m_savedLabel;
    QPointer<QLabel> m_checkIcon;
    QPointer<QTimer> m_autoSave;
    std::function<void()> m_flush;
    // Set by reportWriteUpNotSaved while a save is being handed over.
    QString m_saveRefusal;
};

} // namespace velmarinth
