/*
 * Recognises HTML by its opening tag or Qt's own marker and flattens it to plain lines, returning
 * other text unchanged.
 */
#include "foundation/ThemePalette.h"

#include <QStringList>
#include <QTextBlock>
#include <QTextDocument>

namespace velmarinth {

bool looksLikeRichText(const QString &text)
{
    const QString t = text.trimmed();
    // The prefixes omit the closing bracket so that tags carrying attributes match too.
    for (const char *prefix : {"<!DOCTYPE", "<html", "<p", "<ul", "<ol", "<span"}) {
        if (t.startsWith(QLatin1String(prefix), Qt::CaseInsensitive))
            return true;
    }
    return t.contains(QLatin1String("name=\"qrichtext\""));
}

QString richTextToPlain(const QString &text)
{
    if (text.isEmpty() || !looksLikeRichText(text))
        return text;
    QTextDocument doc;
    doc.setHtml(text);
    QStringList lines;
    for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
        QString line = block.text();
        // A list marker is not part of block.text(), so it is added here; items of numbered lists
        // get a bullet as well.
        if (block.textList())
            line.prepend(QStringLiteral("\u2022 "));
        lines.append(line);
    }
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    while (!lines.isEmpty() && lines.first().trimmed().isEmpty())
        lines.removeFirst();
    return lines.join(QLatin1Char('\n'));
}

} // namespace velmarinth
