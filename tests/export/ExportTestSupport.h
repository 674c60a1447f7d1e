#pragma once
// Helpers of the exporter tests: scripted stand-ins for ffmpeg and ffprobe,
// a 4 s test recording made by ffmpeg, ffprobe's view of an output, and
// files compared byte for byte.

#include "tests/support/TestEnv.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QtTest>

namespace velmarinth::test {

// Writes an executable shell script (text after "#!/bin/sh\n").
inline QString writeScript(const QString &path, const QByteArray &body)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    f.write("#!/bin/sh\n" + body);
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

// Files in `dir` whose names end in ".part" (partial exports left behind).
inline QStringList partialFiles(const QString &dir)
{
    return QDir(dir).entryList({QStringLiteral("*.part")}, QDir::Files | QDir::Hidden);
}

// The nice value in a /proc/<pid>/stat line (field 19).
inline int niceFromStat(const QByteArray &stat)
{
    const qsizetype close = stat.lastIndexOf(')');
    const QList<QByteArray> fields = stat.mid(close + 2).trimmed().split(' ');
    // Fields after the name start at field 3 (state).
    return fields.size() > 16 ? fields.at(16).toInt() : -100;
}

// ffprobe's JSON of a file (format and streams); empty on failure.
inline QJsonObject ffprobeJson(const QString &path)
{
    QByteArray out;
    if (runProcess(QStringLiteral("ffprobe"),
                   {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", path}, &out)
        != 0)
        return {};
    // runProcess merges stderr: take the JSON object only.
    const qsizetype start = out.indexOf('{');
    return start < 0 ? QJsonObject() : QJsonDocument::fromJson(out.mid(start)).object();
}

inline QJsonObject firstStream(const QJsonObject &probe, const QString &type)
{
    for (const QJsonValue &v : probe.value("streams").toArray())
        if (v.toObject().value("codec_type").toString() == type)
            return v.toObject();
    return {};
}

inline double formatDuration(const QJsonObject &probe)
{
    return probe.value("format").toObject().value("duration").toString().toDouble();
}

// A 4 s 320x180 30 fps H.264 recording with a 440 Hz AAC tone (or without
// sound), made by ffmpeg.
inline QString makeRecording(const QString &path, bool withAudio = true, const QString &size = "320x180",
                             double seconds = 4.0)
{
    QStringList args{"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     QStringLiteral("testsrc2=s=%1:r=30:d=%2").arg(size).arg(seconds)};
    if (withAudio)
        args << "-f" << "lavfi" << "-i" << QStringLiteral("sine=f=440:d=%1:sample_rate=48000").arg(seconds);
    args << "-c:v" << "libx264" << "-pix_fmt" << "yuv420p" << "-g" << "30";
    if (withAudio)
        args << "-c:a" << "aac" << "-shortest";
    args << path;
    return runProcess(QStringLiteral("ffmpeg"), args) == 0 ? path : QString();
}

} // namespace velmarinth::test
