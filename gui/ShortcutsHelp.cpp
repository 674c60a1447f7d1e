/*
 * Turns a list of shortcut groups into a help page and puts that page in a small scrolling dialog.
 * buildShortcutsPage copies the texts into labels and keeps no link to the list, so a later change
 * of the table needs a new page. The dialog adds the window, the scrolling and the closing by key.
 */
#include "gui/ShortcutsHelp.h"

#include "foundation/ThemePalette.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace velmarinth {

// Stacks title, sections and footer in one column, in the order of the list. An empty list gives a
// page with just title and footer. The page belongs to parent; with a null parent the caller has
// to delete it.
QWidget *buildShortcutsPage(const QList<ShortcutGroup> &groups, QWidget *parent)
{
    const ThemePalette palette;
    const QString primary = QLatin1String(palette.textPrimary);
    const QString secondary = QLatin1String(palette.textSecondary);
    const QString muted = QLatin1String(palette.textMuted);

    auto *page = new QWidget(parent);
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(28, 24, 28, 20);
    layout->setSpacing(18);

    auto *title = new QLabel(QObject::tr("Keyboard shortcuts"), page);
    title->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 20px; font-weight: 700;          "
                                        "background: transparent; }")
                             .arg(primary));
    layout->addWidget(title);

    for (const ShortcutGroup &group : groups) {
        auto *section = new QLabel(group.title.toUpper(), page);
        section->setObjectName(QStringLiteral("shortcutSection"));
        // Plain text, so a title holding characters such as < or & is shown as written and not
        // read as markup.
        section->setTextFormat(Qt::PlainText);
        section->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 11px; font-weight: 700;          "
                                              "letter-spacing: 1.2px; background: transparent;          "
                                              "padding: 4px 0 0 0; }")
                                   .arg(muted));
        layout->addWidget(section);

        auto *rows = new QWidget(page);
        auto *rowsLayout = new QVBoxLayout(rows);
        rowsLayout->setContentsMargins(0, 0, 0, 0);
        rowsLayout->setSpacing(6);
        for (const ShortcutRow &row : group.rows) {
            auto *line = new QWidget(rows);
            auto *lineLayout = new QHBoxLayout(line);
            lineLayout->setContentsMargins(0, 0, 0, 0);
            lineLayout->setSpacing(16);
            auto *keys = new QLabel(row.keys, line);
            keys->setTextFormat(Qt::PlainText);
            // A shared minimum width lines up the descriptions: key texts narrower than 170 px let
            // them start at 170 + 16 = 186 px, while a wider one pushes its own description to the
            // right.
            keys->setMinimumWidth(170);
            keys->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            keys->setStyleSheet(QStringLiteral("QLabel { color: %1; font-size: 14px; font-weight: 500;          "
                                               "background: transparent;          "
                                               "font-family: 'SF Mono', 'Menlo', monospace; }")
                                    .arg(primary));
            auto *description = new QLabel(row.description, line);
            description->setTextFormat(Qt::PlainText);
            description->setWordWrap(true);
            description->setStyleSheet(
                QStringLiteral("QLabel { color: %1; font-size: 14px;          background: transparent; }").arg(secondary));
            lineLayout->addWidget(keys, 0, Qt::AlignTop);
            lineLayout->addWidget(description, 1);
            rowsLayout->addWidget(line);
        }
        layout->addWidget(rows);
    }

    auto *footer = new QLabel(QObject::tr("Press ? again or Esc to close."), page);
    footer->setAlignment(Qt::AlignCenter);
    footer->setStyleSheet(
        QStringLiteral("QLabel { color: %1; font-size: 12px; padding-top: 12px;          background: transparent; }")
            .arg(muted));
    layout->addWidget(footer);
    return page;
}

ShortcutsHelpDialog::ShortcutsHelpDialog(const QList<ShortcutGroup> &groups, QWidget *parent) : QDialog(parent)
{
    const ThemePalette palette;
    setObjectName(QStringLiteral("shortcutsHelpDialog"));
    setWindowTitle(tr("Keyboard shortcuts"));
    setModal(false);
    setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(QLatin1String(palette.background)));
    resize(560, 600);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    // The scroll area takes ownership of the page. Being resizable, it fits the page to its width,
    // so long descriptions wrap and the page scrolls down, not sideways.
    scroll->setWidget(buildShortcutsPage(groups, scroll));
    layout->addWidget(scroll);
}

void ShortcutsHelpDialog::keyPressEvent(QKeyEvent *event)
{
    // By the character typed, so that "?" works on every keyboard layout.
    if (event->text() == QLatin1String("?")) {
        // Closes and returns before the base class sees the key, so it is handled just once.
        close();
        event->accept();
        return;
    }
    // Other keys go to QDialog, which closes on Esc; without this call the footer's promise about
    // Esc would fail.
    QDialog::keyPressEvent(event);
}

} // namespace velmarinth
