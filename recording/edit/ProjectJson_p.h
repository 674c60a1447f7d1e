#pragma once
// JSON helpers shared by the files that write a project's values.

#include <QJsonValue>
#include <QString>

namespace velmarinth::recording {

// A path that may be unset: null in the file when empty.
inline QJsonValue stringOrNull(const QString &s)
{
    return s.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(s);
}

} // namespace velmarinth::recording
