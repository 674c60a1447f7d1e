/*
 * Builds Qt style sheet text and applies it to message boxes and to a two-button dialog.
 * buildChoiceCard takes each button's sheet from dialogButtonStyle, which embeds the text of
 * focusRingStyle, so a change to the ring reaches both buttons of a card. No state is kept between
 * calls, and widgets are styled as they stand at the call. The time label at the end is separate
 * from the styling.
 */
#include "gui/stagekit/MessageBoxStyle.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace velmarinth {

// Call this once the box has its buttons, as ones added later are not styled. A minWidth of zero
// or less skips the widening only.
void widenMessageBox(QMessageBox *box, int minWidth)
{
    if (!box)
        return;
    if (minWidth > 0) {
        // rowCount() is the first free row: in a grid of 3 rows and 2 columns the spacer lands in
        // row 3 and spans both columns. Each call adds another such row.
        if (auto *grid = qobject_cast<QGridLayout *>(box->layout()))
            grid->addItem(new QSpacerItem(minWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding),
                          grid->rowCount(), 0, 1, grid->columnCount());
        else
            box->setMinimumWidth(minWidth);
    }
    const auto labels = box->findChildren<QLabel *>();
    for (QLabel *label : labels)
        label->setWordWrap(true);
    const auto buttons = box->findChildren<QPushButton *>();
    for (QPushButton *button : buttons)
        button->setStyleSheet(QStringLiteral("QPushButton { padding: 6px 14px; min-width: 80px; }"));
}

// The dialog must be on the heap, because it deletes itself, and must have its object name and no
// layout yet. It owns everything made here, so the returned pointers die with it. The clicks are
// not connected here; that is left to the caller.
ChoiceCardButtons buildChoiceCard(QDialog *dialog, const QString &labelPrefix, const QString &title,
                                  const QString &body, const QString &quietText, const QString &primaryText)
{
    dialog->setWindowModality(Qt::ApplicationModal);
    // setWindowFlags hides a dialog that is already visible, so build the card before showing it.
    dialog->setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    const QString titleName = labelPrefix + QStringLiteral("Title");
    const QString bodyName = labelPrefix + QStringLiteral("Body");
    // The names are copied into the selectors here, so renaming the dialog or a label afterwards
    // loses its style.
    dialog->setStyleSheet(QStringLiteral("QDialog#%1 {  background-color: #1D1F27;  border: 1px solid #2B2D34;  "
                                         "border-radius: 16px;}QLabel#%2 { color: #F4F5F8; font-size: 19px; "
                                         "font-weight: 700; }QLabel#%3  { color: #9A9EA8; font-size: 13px; }")
                              .arg(dialog->objectName(), titleName, bodyName));
    auto *layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(8);
    auto *titleLabel = new QLabel(title, dialog);
    titleLabel->setObjectName(titleName);
    layout->addWidget(titleLabel);
    auto *bodyLabel = new QLabel(body, dialog);
    bodyLabel->setObjectName(bodyName);
    bodyLabel->setWordWrap(true);
    layout->addWidget(bodyLabel);
    layout->addSpacing(16);
    auto *row = new QHBoxLayout;
    row->setSpacing(8);
    row->addStretch();
    ChoiceCardButtons buttons;
    buttons.quiet = new QPushButton(quietText, dialog);
    buttons.quiet->setObjectName(QStringLiteral("stagePillQuiet"));
    // The selector has to match the object name set just above, or the button falls back to its
    // default look.
    buttons.quiet->setStyleSheet(dialogButtonStyle(QStringLiteral("QPushButton#stagePillQuiet"), 2));
    buttons.quiet->setCursor(Qt::PointingHandCursor);
    row->addWidget(buttons.quiet);
    buttons.primary = new QPushButton(primaryText, dialog);
    buttons.primary->setObjectName(QStringLiteral("stagePillPrimary"));
    buttons.primary->setStyleSheet(dialogButtonStyle(QStringLiteral("QPushButton#stagePillPrimary"), 0));
    buttons.primary->setCursor(Qt::PointingHandCursor);
    buttons.primary->setDefault(true);
    row->addWidget(buttons.primary);
    layout->addLayout(row);
    return buttons;
}

// Rule order matters: a pressed button is usually hovered too, and :pressed comes later, so it
// returns to the base colour (#7C6CF5 for variant 0).
QString dialogButtonStyle(const QString &selector, int variant)
{
    QString background;
    QString hover;
    QString text;
    QString border;
    // The filled variants use a transparent border rather than none, so they take up the same
    // pixel as the outline of variant 2.
    switch (variant) {
    case 0:
        background = QStringLiteral("#7C6CF5");
        hover = QStringLiteral("#8B7BFF");
        text = QStringLiteral("#FFFFFF");
        border = QStringLiteral("transparent");
        break;
    case 1:
        background = QStringLiteral("#F0414B");
        hover = QStringLiteral("#FF525C");
        text = QStringLiteral("#FFFFFF");
        border = QStringLiteral("transparent");
        break;
    case 2:
        background = QStringLiteral("transparent");
        hover = QStringLiteral("#232732");
        text = QStringLiteral("#F4F5F8");
        border = QStringLiteral("#2A2C34");
        break;
    default:
        break;
    }
    // Padding "0 16px" inside a 1-pixel border.
    const QString focus = focusRingStyle(0, 16, 1);
    // Filled one argument at a time from the lowest marker up, so that a
    // selector or colour can never be read as a marker.
    return QStringLiteral("%1 {  background-color: %2;  color: %3;  border: 1px solid %4;  border-radius: %5px;  "
                          "min-height: %6px;  padding: 0 %7px;  font-size: %8px;  font-weight: 600;}%1:hover { "
                          "background-color: %9; }%1:pressed { background-color: %2; }%1:focus { %10 }%1:disabled { "
                          "color: %11; background-color: %12; }")
        .arg(selector, background, text, border)
        .arg(18)
        .arg(36)
        .arg(16)
        .arg(12)
        .arg(hover, focus, QStringLiteral("#9A9EA8"), QStringLiteral("#1D1F27"));
}

QString focusRingStyle(int verticalPadding, int horizontalPadding, int normalBorder)
{
    constexpr int kRing = 2;
    // For a normal border of 1, grown is 1 and a padding of 16 becomes 15: 1 + 16 and 2 + 15 both
    // make 17. A normal border of 3 gives -1, and the padding grows to 17.
    const int grown = kRing - normalBorder;
    return QStringLiteral("border: %1px solid %2; padding: %3px %4px;")
        .arg(kRing)
        .arg(QStringLiteral("#7C6CF5"))
        .arg(std::max(0, verticalPadding - grown))
        .arg(std::max(0, horizontalPadding - grown));
}

QString focusBorderStyle()
{
    return QStringLiteral("border: %1px solid %2;").arg(2).arg(QStringLiteral("#7C6CF5"));
}

QString minutesSecondsLabel(double seconds)
{
    // Infinities give an empty label too, and so does -0.2, although it would round to zero.
    if (!std::isfinite(seconds) || seconds < 0)
        return {};
    // In doubles throughout: a time read from a file may be far beyond any
    // integer type, and must still give a label rather than overflow.
    const double whole = std::floor(seconds + 0.5);
    // Rounding comes before the split, so 119.5 becomes 120 and reads "2:00", not "1:60". There is
    // no hours field: 3725.4 reads "62:05".
    const double secs = std::fmod(whole, 60.0);
    const double minutes = (whole - secs) / 60.0;
    return QStringLiteral("%1:%2").arg(minutes, 0, 'f', 0).arg(int(secs), 2, 10, QLatin1Char('0'));
}

} // namespace velmarinth
