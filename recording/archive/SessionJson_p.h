#pragma once
// session.json as the archive's listing and the recap store both read it:
// its name in a session folder and its text fields.

#include "recording/edit/SessionLayout.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace velmarinth::recording {

inline const QString kSessionJson = SessionLayout::sessionJson();

// The string at `key`; empty when missing or not a string.
inline QString text(const QJsonObject &o, const char *key)
{
    const QJsonValue v = o.value(QLatin1String(key));
    return v.isString() ? v.toString() : QString();
}

} // namespace velmarinth::recording
