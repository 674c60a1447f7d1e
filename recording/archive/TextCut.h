#pragma once
// Cutting display text to a number of UTF-16 units without leaving half of
// a surrogate pair at the end.

#include <QString>

namespace velmarinth::recording {

// The first `units` code units of text, one fewer when the last would be the
// first half of a pair.
inline QString cutWithoutSplitting(const QString &text, qsizetype units)
{
    if (text.size() <= units)
        return text;
    if (units > 0 && text.at(units - 1).isHighSurrogate())
        --units;
    return text.left(qMax<qsizetype>(0, units));
}

} // namespace velmarinth::recording
