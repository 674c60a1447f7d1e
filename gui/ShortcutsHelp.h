#pragma once
// The keyboard shortcuts help sheet shown outside the stage page: a
// non-modal dialog with one scrollable page of grouped key rows. The table
// itself is MainWindow::shortcutGroups(). GUI thread only.

#include <QDialog>
#include <QList>
#include <QString>

namespace velmarinth {

struct ShortcutRow {
    QString keys;
    QString description;
};

struct ShortcutGroup {
    QString title;
    QList<ShortcutRow> rows;
};

// The page of the sheet: a title, one section per group (its title in upper
// case over its rows) and the footer.
QWidget *buildShortcutsPage(const QList<ShortcutGroup> &groups, QWidget *parent);

// The dialog around the page. Its parent's window shortcuts do not reach it
// while it is the active window, so it closes itself on "?" as its footer
// promises (Esc closes any dialog).
class ShortcutsHelpDialog : public QDialog {
    Q_OBJECT
public:
    ShortcutsHelpDialog(const QList<ShortcutGroup> &groups, QWidget *parent);

protected:
    void keyPressEvent(QKeyEvent *event) override;
};

} // namespace velmarinth
