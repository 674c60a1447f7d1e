#pragma once

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

namespace velmarinth::test {

// The JSON object a test's file holds; empty when the file is missing,
// unreadable or holds anything but an object, so a check on a key fails
// with the key's name rather than a parse error.
inline QJsonObject readJsonObject(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace velmarinth::test
