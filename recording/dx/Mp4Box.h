#pragma once
// One box header of an MP4 file on disk: the type, where it starts and where
// it ends. Shared by the fragment repair and the recorder's check of a merged
// take, which both walk a file's top-level boxes.
//
// Threads: plain functions on the caller's thread.

#include <QByteArray>
#include <QFile>
#include <QtEndian>

#include <limits>
#include <optional>

namespace velmarinth::recording::dx {

struct Mp4Box {
    qint64 start = 0;
    qint64 end = 0;    // start + size; may lie beyond the file's end
    int header = 8;    // 8, or 16 with a 64-bit size
    QByteArray type;
};

// The box header at `pos` of a file of `fileSize` bytes; nothing when the
// header itself is cut short or makes no sense.
inline std::optional<Mp4Box> readMp4Box(QFile &file, qint64 pos, qint64 fileSize)
{
    if (fileSize - pos < 8 || !file.seek(pos))
        return std::nullopt;
    const QByteArray head = file.read(8);
    if (head.size() != 8)
        return std::nullopt;
    Mp4Box box;
    box.start = pos;
    box.type = head.mid(4, 4);
    quint64 size = qFromBigEndian<quint32>(head.constData());
    if (size == 1) {
        if (fileSize - pos < 16)
            return std::nullopt;
        const QByteArray large = file.read(8);
        if (large.size() != 8)
            return std::nullopt;
        size = qFromBigEndian<quint64>(large.constData());
        box.header = 16;
    } else if (size == 0) {
        size = quint64(fileSize - pos); // to the end of the file
    }
    if (size < quint64(box.header) || size > quint64(std::numeric_limits<qint64>::max() - pos))
        return std::nullopt;
    box.end = pos + qint64(size);
    return box;
}

} // namespace velmarinth::recording::dx
