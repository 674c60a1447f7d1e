/*
 * Widens a message box with a spacer row under its grid's last row, spanning its columns, or by a
 * minimum width when the layout is no grid.
 */
#include "gui/MessageBoxStyle.h"

#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace velmarinth {

void widenMessageBox(QMessageBox *box, int minWidth)
{
    if (!box || minWidth <= 0)
        return;
    auto *grid = qobject_cast<QGridLayout *>(box->layout());
    if (!grid) {
        box->setMinimumWidth(minWidth);
        return;
    }
    grid->addItem(new QSpacerItem(minWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0,
                  1, grid->columnCount());
}

} // namespace velmarinth
