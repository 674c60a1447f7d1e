#pragma once
// Helpers shared by the project-file tests: session folders on disk, the
// Python shape of a written file, and comparing projects field by field.

#include "recording/edit/ProjectFile.h"
#include "recording/edit/SmartProject.h"
#include "tests/support/TestEnv.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QTest>

namespace velmarinth::test {

inline bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(bytes) == bytes.size();
}

inline QByteArray readBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QJsonObject readObject(const QString &path)
{
    return QJsonDocument::fromJson(readBytes(path)).object();
}

inline QString dataFile(const QString &name)
{
    return TestEnv::sourceDir() + QStringLiteral("/tests/edit/data/") + name;
}

// path -> JSON type of every value of the file, as Python's json reads it;
// empty when the script failed.
inline QMap<QString, QString> pythonShape(const QString &file)
{
    QByteArray out;
    const int rc = runPython({TestEnv::sourceDir() + QStringLiteral("/tests/edit/json_shape.py"), file}, &out);
    QMap<QString, QString> shape;
    if (rc != 0) {
        qWarning("json_shape.py failed: %s", out.constData());
        return shape;
    }
    const QJsonObject o = QJsonDocument::fromJson(out).object();
    for (auto it = o.begin(); it != o.end(); ++it)
        shape.insert(it.key(), it.value().toString());
    return shape;
}

// The fields of two projects, compared through their file form plus the
// fields that form does not carry.
inline bool sameProject(const recording::SmartProject &a, const recording::SmartProject &b)
{
    return recording::projectToJson(a) == recording::projectToJson(b)
        && a.audio.system.denoise == b.audio.system.denoise && a.camera.segments.size() == b.camera.segments.size();
}

} // namespace velmarinth::test
