/*
 * Asks the user with Qt's own file and message boxes; both questions block until they are
 * answered, and the answer is the return value.
 */
#include "gui/ViewerDialogs.h"

#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace velmarinth {

QString DesktopViewerDialogs::saveFilePath(QWidget *parent, const QString &title, const QString &proposedPath,
                                           const QString &filter)
{
    return QFileDialog::getSaveFileName(parent, title, proposedPath, filter);
}

bool DesktopViewerDialogs::confirmDestructive(QWidget *parent, const QString &title, const QString &text,
                                              const QString &informativeText, const QString &confirmText)
{
    QMessageBox box(parent);
    box.setIcon(QMessageBox::NoIcon);
    box.setWindowTitle(title);
    box.setText(text);
    box.setInformativeText(informativeText);
    QPushButton *confirm = box.addButton(confirmText, QMessageBox::DestructiveRole);
    QPushButton *cancel = box.addButton(QMessageBox::Cancel);
    // A stray Return must not throw anything away.
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    // Compared by pointer, so only a click on the confirm button itself gives true.
    return box.clickedButton() == confirm;
}

DesktopViewerDialogs &DesktopViewerDialogs::instance()
{
    // Built on first use and alive until the program ends, so callers may keep the reference but
    // must not delete it.
    static DesktopViewerDialogs dialogs;
    return dialogs;
}

} // namespace velmarinth
