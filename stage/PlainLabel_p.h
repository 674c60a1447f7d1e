#pragma once
// A label for text that may come from outside (session and file names,
// the director's replies): shown as it is, never read as markup.

#include <QLabel>
#include <QString>

namespace velmarinth::stage {

inline QLabel *plainLabel(const QString &text, const QString &style, QWidget *parent = nullptr)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setStyleSheet(style);
    return label;
}

} // namespace velmarinth::stage
