#pragma once

#include <QString>

namespace velmarinth {

// Most fallible calls here take an optional `QString *error` for the reason
// of a failure: the caller passes null when it only wants the result.
inline void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

// The same, for the many checks that report a failure and return false.
inline bool failWith(QString *error, const QString &text)
{
    setError(error, text);
    return false;
}

} // namespace velmarinth
