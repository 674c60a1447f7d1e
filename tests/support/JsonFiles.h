#pragma once

#include "tests/support/TestEnv.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QtTest>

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

// The JSON object a file holds as Python's json module reads it: an outside
// reader, so a test never judges the program's writer by the program's own
// parser. Empty when python3 fails or the file holds no object.
inline QJsonObject readJsonByPython(const QString &path)
{
    QByteArray out;
    const int rc = runProcess(QStringLiteral("python3"),
                              {QStringLiteral("-c"),
                               QStringLiteral("import json,sys; print(json.dumps(json.load(open(sys.argv[1]))))"), path},
                              &out, 60000);
    return rc == 0 ? QJsonDocument::fromJson(out).object() : QJsonObject();
}

// A fixture's JSON file; the calling test fails when it cannot be written.
inline void writeJson(const QString &path, const QJsonObject &object)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(path));
    QVERIFY2(file.write(QJsonDocument(object).toJson()) > 0, qPrintable(path));
}

} // namespace velmarinth::test
