#pragma once
// One box header of an MP4 file on disk: the type, where it starts and where
// it ends. Shared by the fragment repair and the recorder's check of a merged
// take, which both walk a file's top-level boxes; readMovieFacts reads the
// few facts the sessions library shows of a take that has only its video.
//
// Threads: plain functions on the caller's thread.

#include <QByteArray>
#include <QFile>
#include <QSize>
#include <QString>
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

// The first box of `type` among the first `limit` boxes from `from` to `to`
// (a file made of tiny boxes is not walked to its end).
inline std::optional<Mp4Box> findMp4Box(QFile &file, qint64 from, qint64 to, const char *type, int limit = 4096)
{
    for (qint64 at = from; at < to && limit-- > 0;) {
        const std::optional<Mp4Box> box = readMp4Box(file, at, to);
        if (!box || box->end > to)
            return std::nullopt;
        if (box->type == type)
            return box;
        at = box->end;
    }
    return std::nullopt;
}

// Up to `bytes` of a box's body (after its header); fewer when it is shorter.
inline QByteArray readMp4BoxBody(QFile &file, const Mp4Box &box, qint64 bytes)
{
    if (!file.seek(box.start + box.header))
        return {};
    return file.read(qMin(bytes, box.end - box.start - box.header));
}

struct Mp4MovieFacts {
    bool whole = false;  // a whole movie box: the file plays
    double seconds = 0;  // 0 when the file does not tell
    QSize size;          // the first track with a picture; empty when none
};

// What a take's MP4 file says of itself, from its movie box (a fragmented
// file's length from its last whole fragment). Reads box headers and a few
// small boxes; nothing of the media.
inline Mp4MovieFacts readMovieFacts(const QString &path)
{
    Mp4MovieFacts facts;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return facts;
    const qint64 size = file.size();
    const std::optional<Mp4Box> moov = findMp4Box(file, 0, size, "moov");
    if (!moov)
        return facts;
    facts.whole = true;
    const qint64 inside = moov->start + moov->header;
    auto u32 = [](const QByteArray &b, int at) { return qFromBigEndian<quint32>(b.constData() + at); };
    auto u64 = [](const QByteArray &b, int at) { return qFromBigEndian<quint64>(b.constData() + at); };

    // mvhd: version, flags, then the times, the time scale and the duration
    // (32 or 64 bits wide by version).
    quint64 timescale = 0;
    quint64 duration = 0;
    if (const std::optional<Mp4Box> mvhd = findMp4Box(file, inside, moov->end, "mvhd")) {
        const QByteArray b = readMp4BoxBody(file, *mvhd, 32);
        if (b.size() >= 20 && b[0] == 0) {
            timescale = u32(b, 12);
            duration = u32(b, 16) == 0xffffffffu ? 0 : u32(b, 16);
        } else if (b.size() >= 32 && b[0] == 1) {
            timescale = u32(b, 20);
            duration = u64(b, 24) == ~quint64(0) ? 0 : u64(b, 24);
        }
    }
    // A fragmented file's length may be in mvex/mehd.
    if (duration == 0) {
        if (const std::optional<Mp4Box> mvex = findMp4Box(file, inside, moov->end, "mvex")) {
            if (const std::optional<Mp4Box> mehd =
                    findMp4Box(file, mvex->start + mvex->header, mvex->end, "mehd")) {
                const QByteArray b = readMp4BoxBody(file, *mehd, 12);
                if (b.size() >= 8 && b[0] == 0)
                    duration = u32(b, 4);
                else if (b.size() >= 12 && b[0] == 1)
                    duration = u64(b, 4);
            }
        }
    }
    if (timescale > 0 && duration > 0)
        facts.seconds = double(duration) / double(timescale);

    // The picture size from the track headers (16.16 fixed point), and the
    // first track's media time scale for the fragments below.
    quint64 trackScale = 0;
    int tracks = 64; // a take has two; a movie box of countless tracks is not read through
    for (qint64 at = inside; at < moov->end && tracks-- > 0;) {
        const std::optional<Mp4Box> trak = findMp4Box(file, at, moov->end, "trak");
        if (!trak)
            break;
        at = trak->end;
        const qint64 in = trak->start + trak->header;
        if (const std::optional<Mp4Box> tkhd = findMp4Box(file, in, trak->end, "tkhd"); tkhd && facts.size.isEmpty()) {
            const QByteArray b = readMp4BoxBody(file, *tkhd, 96);
            const int end = b.size() >= 1 && b[0] == 1 ? 96 : 84; // the width and height end it
            if (b.size() >= end) {
                const QSize picture(int(u32(b, end - 8) >> 16), int(u32(b, end - 4) >> 16));
                if (!picture.isEmpty())
                    facts.size = picture;
            }
        }
        if (trackScale == 0) {
            if (const std::optional<Mp4Box> mdia = findMp4Box(file, in, trak->end, "mdia")) {
                if (const std::optional<Mp4Box> mdhd =
                        findMp4Box(file, mdia->start + mdia->header, mdia->end, "mdhd")) {
                    const QByteArray b = readMp4BoxBody(file, *mdhd, 24);
                    if (b.size() >= 16 && b[0] == 0)
                        trackScale = u32(b, 12);
                    else if (b.size() >= 24 && b[0] == 1)
                        trackScale = u32(b, 20);
                }
            }
        }
    }

    // A fragmented file without its length: the start of its last fragment
    // whose media data is whole (tfdt of the first track), in that track's
    // time scale. Short of the end by at most one fragment.
    if (facts.seconds <= 0 && trackScale > 0) {
        quint64 lastStart = 0;
        std::optional<Mp4Box> pendingMoof;
        // A day of one-second fragments; a longer walk stops where it is.
        int boxes = 2 * 86400;
        for (qint64 at = moov->end; at < size && boxes-- > 0;) {
            const std::optional<Mp4Box> box = readMp4Box(file, at, size);
            if (!box || box->end > size)
                break;
            if (box->type == "moof") {
                pendingMoof = box;
            } else if (box->type == "mdat" && pendingMoof) {
                const std::optional<Mp4Box> traf =
                    findMp4Box(file, pendingMoof->start + pendingMoof->header, pendingMoof->end, "traf");
                if (traf) {
                    if (const std::optional<Mp4Box> tfdt =
                            findMp4Box(file, traf->start + traf->header, traf->end, "tfdt")) {
                        const QByteArray b = readMp4BoxBody(file, *tfdt, 12);
                        if (b.size() >= 8 && b[0] == 0)
                            lastStart = u32(b, 4);
                        else if (b.size() >= 12 && b[0] == 1)
                            lastStart = u64(b, 4);
                    }
                }
                pendingMoof.reset();
            }
            at = box->end;
        }
        facts.seconds = double(lastStart) / double(trackScale);
    }
    return facts;
}

} // namespace velmarinth::recording::dx
