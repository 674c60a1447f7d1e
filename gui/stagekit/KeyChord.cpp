/*
 * Rewrites Mac modifier glyphs in a hint as key names. keyChordText copies white space and cuts
 * the rest into tokens, convertToken splits these at slashes so that each alternative keeps its
 * own modifiers, and convertPiece rebuilds one chord.
 */
#include "gui/stagekit/KeyChord.h"

#include <QStringList>

namespace velmarinth {

namespace {

constexpr char16_t kCommand = u'\u2318';
constexpr char16_t kOption = u'\u2325';
constexpr char16_t kShift = u'\u21E7';

bool isTrailingPunctuation(QChar c)
{
    return c == u')' || c == u'.' || c == u',' || c == u';' || c == u':';
}

QString convertPiece(const QString &piece)
{
    qsizetype begin = 0;
    while (begin < piece.size() && piece.at(begin) == u'(')
        ++begin;
    // Closing punctuation is set aside so that it is not taken for part of the key; in "(⌘1)" only
    // "⌘1" is converted.
    qsizetype end = piece.size();
    while (end > begin && isTrailingPunctuation(piece.at(end - 1)))
        --end;

    bool ctrl = false, alt = false, shift = false;
    QString key;
    for (qsizetype i = begin; i < end; ++i) {
        const QChar c = piece.at(i);
        if (c == kCommand)
            ctrl = true;
        else if (c == kOption)
            alt = true;
        else if (c == kShift)
            shift = true;
        else
            key.append(c);
    }
    // Returns the whole piece, including the brackets and punctuation skipped above.
    if (!ctrl && !alt && !shift)
        return piece;

    QStringList mods;
    if (ctrl)
        mods << QStringLiteral("Ctrl");
    if (alt)
        mods << QStringLiteral("Alt");
    if (shift)
        mods << QStringLiteral("Shift");
    const QString modText = mods.join(u'+');

    // A lone plus or minus gets a space, as "Ctrl++" would be hard to read. A plus before a
    // further key is a separator already written, so "⌘+Z" becomes "Ctrl+Z".
    QString chord;
    if (key.isEmpty())
        chord = modText;
    else if (key == u"+" || key == u"-" || key == u"\u2212")
        chord = modText + u' ' + key;
    else if (key.startsWith(u'+'))
        chord = modText + u'+' + key.mid(1);
    else
        chord = modText + u'+' + key;

    return piece.left(begin) + chord + piece.mid(end);
}

QString convertToken(const QString &token)
{
    if (!token.contains(u'/'))
        return convertPiece(token);
    QStringList pieces = token.split(u'/', Qt::KeepEmptyParts);
    for (QString &piece : pieces)
        piece = convertPiece(piece);
    return pieces.join(u'/');
}

} // namespace

QString keyChordText(const QString &hint)
{
    QString out;
    out.reserve(hint.size() + 16);
    qsizetype i = 0;
    while (i < hint.size()) {
        if (hint.at(i).isSpace()) {
            out.append(hint.at(i));
            ++i;
            continue;
        }
        qsizetype j = i;
        while (j < hint.size() && !hint.at(j).isSpace())
            ++j;
        out.append(convertToken(hint.mid(i, j - i)));
        i = j;
    }
    return out;
}

} // namespace velmarinth
