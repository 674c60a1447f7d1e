#pragma once
// Keyframes appended to a take's session.json as the background analysis
// writes them: a JPEG under keyframes/ and an entry with its time.

#include <QColor>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace velmarinth::test {

// `count` keyframes after those already listed; the i-th one overall is at
// firstMs + i * stepMs and filled with fill(i).
inline bool appendKeyframes(const QString &dir, int count, int firstMs, int stepMs,
                            const std::function<QColor(int)> &fill)
{
    QFile file(dir + "/session.json");
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonObject session = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    QJsonArray keyframes = session.value("keyframes").toArray();
    for (int k = 0; k < count; ++k) {
        const int i = int(keyframes.size());
        const QString rel = QStringLiteral("keyframes/late_%1.jpg").arg(i);
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(fill(i));
        if (!picture.save(dir + "/" + rel, "JPEG"))
            return false;
        keyframes.append(QJsonObject{{"frame_path", rel}, {"source", "scene"}, {"timestamp_ms", firstMs + i * stepMs}});
    }
    session.insert("keyframes", keyframes);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(QJsonDocument(session).toJson()) > 0;
}

} // namespace velmarinth::test
