#pragma once
// The editor's keyboard shortcut overlay: a dark scrim over the whole stage
// page with a centred 640-pixel card listing the editor's shortcuts in three
// sections, two entries per line. It only displays; the main window toggles
// it from the "?" key and the header's shortcuts button. While shown it
// swallows every key press, so none reaches the page behind it.
//
// GUI thread only.
#include <QWidget>

class QFrame;

namespace velmarinth::stage {

// One section of the table, for tests and for the grid walk.
struct ShortcutsSection {
    const char *title;
    QList<QPair<const char *, const char *>> rows; // {action, keys as stored}
};
const QList<ShortcutsSection> &shortcutsTable();

class ShortcutsSheet : public QWidget {
    Q_OBJECT
public:
    explicit ShortcutsSheet(QWidget *parent = nullptr);
    ~ShortcutsSheet() override;

    QFrame *card() const { return m_card; }

signals:
    void closed();

public slots:
    void showSheet();
    void hideSheet();
    void toggle();

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeCard();

    QFrame *m_card = nullptr;
};

} // namespace velmarinth::stage
