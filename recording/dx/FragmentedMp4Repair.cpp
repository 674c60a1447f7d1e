#include "recording/dx/FragmentedMp4Repair.h"

#include "recording/dx/Mp4Box.h"

#include <QByteArray>
#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <limits>
#include <optional>

namespace velmarinth::recording::dx {

namespace {

// A moof bigger than this is not one of the writer's (a fragment holds about
// a second of video: tens of samples, a few hundred bytes of index).
constexpr qint64 kMaxMoofBytes = 16 * 1024 * 1024;
// More samples than any fragment holds (the writer's hold a second or two
// of pictures), and few enough that an index reserved for them is small.
constexpr qint64 kAnyFragmentSamples = 100000;
// A box other than the sample data bigger than this (a long recording's
// moov holds a few megabytes) is no take's; the check refuses it.
constexpr qint64 kMaxIndexBoxBytes = 64 * 1024 * 1024;

using Box = Mp4Box;

// A child box inside `data` (an in-memory parent) at `pos`, within `limit`.
std::optional<Box> childBox(const QByteArray &data, qint64 pos, qint64 limit)
{
    if (limit - pos < 8)
        return std::nullopt;
    Box box;
    box.start = pos;
    box.type = data.mid(int(pos) + 4, 4);
    const quint64 size = qFromBigEndian<quint32>(data.constData() + pos);
    if (size < 8 || size > quint64(limit - pos))
        return std::nullopt; // 64-bit and open-ended sizes never occur inside a moof
    box.end = pos + qint64(size);
    return box;
}

// The one box of `type` among the children of [from, to); nothing when there
// is none or more than one (not this writer's layout).
std::optional<Box> onlyChild(const QByteArray &data, qint64 from, qint64 to, const char *type)
{
    std::optional<Box> found;
    for (qint64 pos = from; pos < to;) {
        const std::optional<Box> box = childBox(data, pos, to);
        if (!box)
            return std::nullopt;
        if (box->type == type) {
            if (found)
                return std::nullopt;
            found = box;
        }
        pos = box->end;
    }
    return found;
}

quint32 be32(const QByteArray &data, qint64 pos)
{
    return qFromBigEndian<quint32>(data.constData() + pos);
}

// The last fragment's run, read from its moof: where it begins on the file
// and each sample's size.
struct Run {
    qint64 trunStart = 0;   // offset of the trun box within the moof
    qint64 countAt = 0;     // offset of sample_count within the moof
    qint64 entriesAt = 0;   // offset of the first entry within the moof
    int entryBytes = 0;
    quint32 count = 0;
    qint64 firstSampleAt = 0; // file offset of sample 0's bytes
    QList<qint64> sizes;
};

std::optional<Run> readRun(const QByteArray &moof, qint64 moofStart)
{
    const qint64 end = moof.size();
    const std::optional<Box> traf = onlyChild(moof, 8, end, "traf");
    if (!traf)
        return std::nullopt;
    const std::optional<Box> tfhd = onlyChild(moof, traf->start + 8, traf->end, "tfhd");
    const std::optional<Box> trun = onlyChild(moof, traf->start + 8, traf->end, "trun");
    if (!tfhd || !trun)
        return std::nullopt;

    // tfhd: version and flags, track id, then the optional fields in order.
    qint64 at = tfhd->start + 8;
    if (tfhd->end - at < 8)
        return std::nullopt;
    const quint32 tfFlags = be32(moof, at) & 0xffffff;
    at += 8;
    qint64 base = moofStart; // default-base-is-moof, and the first traf's default alike
    std::optional<qint64> defaultSize;
    auto field = [&](quint32 flag, int bytes) -> std::optional<qint64> {
        if (!(tfFlags & flag))
            return std::nullopt;
        if (tfhd->end - at < bytes)
            return qint64(-1);
        const qint64 value = bytes == 8 ? qint64(qFromBigEndian<quint64>(moof.constData() + at)) : qint64(be32(moof, at));
        at += bytes;
        return value;
    };
    if (const auto v = field(0x1, 8)) {
        if (*v < 0)
            return std::nullopt;
        base = *v;
    }
    for (const quint32 flag : {0x2u, 0x8u})
        if (const auto v = field(flag, 4); v && *v < 0)
            return std::nullopt;
    if (const auto v = field(0x10, 4)) {
        if (*v < 0)
            return std::nullopt;
        defaultSize = *v;
    }

    // trun: version and flags, sample_count, data_offset, first flags, entries.
    Run run;
    at = trun->start + 8;
    if (trun->end - at < 8)
        return std::nullopt;
    const quint32 trFlags = be32(moof, at) & 0xffffff;
    run.trunStart = trun->start;
    run.countAt = at + 4;
    run.count = be32(moof, run.countAt);
    at += 8;
    if (!(trFlags & 0x1))
        return std::nullopt; // where the samples begin is not said
    if (trun->end - at < 4)
        return std::nullopt;
    run.firstSampleAt = base + qint32(be32(moof, at));
    at += 4;
    if (trFlags & 0x4)
        at += 4;
    int sizeAt = -1;
    for (const quint32 flag : {0x100u, 0x200u, 0x400u, 0x800u}) {
        if (trFlags & flag) {
            if (flag == 0x200u)
                sizeAt = run.entryBytes;
            run.entryBytes += 4;
        }
    }
    if (sizeAt < 0 && !defaultSize)
        return std::nullopt;
    run.entriesAt = at;
    if (run.entryBytes > 0 && (trun->end - at) / run.entryBytes < qint64(run.count))
        return std::nullopt;
    if (run.entryBytes == 0 && run.count > 1000000)
        return std::nullopt;
    for (quint32 i = 0; i < run.count; ++i)
        run.sizes.append(sizeAt >= 0 ? qint64(be32(moof, at + qint64(i) * run.entryBytes + sizeAt)) : *defaultSize);
    return run;
}

bool writeAt(QFile &file, qint64 pos, const QByteArray &bytes)
{
    return file.seek(pos) && file.write(bytes) == bytes.size();
}

template <typename T>
QByteArray bigEndian(T value)
{
    QByteArray bytes(int(sizeof(T)), Qt::Uninitialized);
    qToBigEndian(value, bytes.data());
    return bytes;
}

} // namespace

bool fragmentRunsFitFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return true; // nothing to read, nothing to fear
    const qint64 size = file.size();
    // Every sample of a whole fragment has at least a byte in the file; a
    // take cut short (killed while writing its last fragment) names more
    // there, at most as many as any fragment holds.
    const qint64 allowed = size + kAnyFragmentSamples;
    qint64 claimed = 0;
    for (qint64 pos = 0; pos < size;) {
        const std::optional<Box> box = readMp4Box(file, pos, size);
        if (!box)
            return true; // a demuxer stops here too
        const qint64 end = std::min(box->end, size);
        if (box->type == "mdat") {
            pos = end; // sample bytes, never parsed as boxes
            continue;
        }
        // Any other box is searched whole, whatever its children's sizes
        // say: a demuxer finds a run nested in boxes whose sizes lie, and
        // reads a run's count even past its parent's end (hence the few
        // bytes after the box).
        if (end - box->start > kMaxIndexBoxBytes || !file.seek(box->start))
            return false;
        const QByteArray data = file.read(end - box->start + 12);
        for (qsizetype at = data.indexOf("trun", 4); at >= 4; at = data.indexOf("trun", at + 1)) {
            if (at - 4 >= end - box->start)
                break; // a run starting after this box is the next box's
            if (at + 12 > data.size())
                break;
            claimed += qint64(be32(data, at + 8));
            if (claimed > allowed)
                return false;
        }
        pos = end;
    }
    return true;
}

FragmentedMp4Repair repairFragmentedMp4(const QString &path)
{
    FragmentedMp4Repair result;
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) {
        result.detail = QStringLiteral("could not open the file: %1").arg(file.errorString());
        return result;
    }
    const qint64 size = file.size();
    result.sizeBefore = size;
    result.sizeAfter = size;

    // Whole boxes are passed over; the first one the file cuts short (or
    // the moof whose mdat it cuts short) is where the repair works.
    qint64 pos = 0;
    qint64 cutAt = -1;
    std::optional<Box> moof;
    std::optional<Box> mdat;
    // Fragment indexes right before the box cut short go with it (the cut
    // would leave them naming samples the file no longer holds): the cut
    // moves back to the first of the indexes that lead up to it.
    std::optional<Box> previous;
    qint64 indexesFrom = 0;
    const auto cutBefore = [&previous, &indexesFrom](qint64 at) {
        return previous && previous->type == "moof" && previous->end == at ? indexesFrom : at;
    };
    while (pos < size) {
        const std::optional<Box> box = readMp4Box(file, pos, size);
        if (!box) {
            cutAt = cutBefore(pos);
            break;
        }
        if (box->type == "moof") {
            if (box->end > size) {
                cutAt = cutBefore(pos);
                break;
            }
            const std::optional<Box> data = readMp4Box(file, box->end, size);
            if (!data) {
                cutAt = cutBefore(pos);
                break;
            }
            if (data->type == "mdat" && data->end > size) {
                moof = box;
                mdat = data;
                break;
            }
        } else if (box->end > size) {
            cutAt = cutBefore(pos);
            break;
        }
        if (box->type == "moof" && !(previous && previous->type == "moof" && previous->end == box->start))
            indexesFrom = box->start;
        previous = box;
        pos = box->end;
    }

    if (cutAt < 0 && !moof) {
        result.ok = true;
        result.detail = QStringLiteral("every box is complete");
        return result;
    }

    if (moof) {
        cutAt = cutBefore(moof->start); // unless some of the fragment's samples can stay
        const qint64 moofBytes = moof->end - moof->start;
        std::optional<Run> run;
        if (moof->header == 8 && moofBytes <= kMaxMoofBytes && file.seek(moof->start)) {
            const QByteArray bytes = file.read(moofBytes);
            if (bytes.size() == moofBytes)
                run = readRun(bytes, moof->start);
        }
        const qint64 payload = mdat->start + mdat->header;
        if (run && run->firstSampleAt >= payload) {
            qint64 end = run->firstSampleAt;
            quint32 kept = 0;
            while (kept < run->count && end + run->sizes.at(int(kept)) <= qMin(size, mdat->end)) {
                end += run->sizes.at(int(kept));
                ++kept;
            }
            if (kept > 0) {
                // The run names only the kept samples; the entries it no
                // longer counts become a free box inside the traf where
                // there is room for one, so every size still adds up.
                bool written = writeAt(file, moof->start + run->countAt, bigEndian(kept));
                const qint64 unused = qint64(run->count - kept) * run->entryBytes;
                if (written && unused >= 8) {
                    const qint64 freeAt = run->entriesAt + qint64(kept) * run->entryBytes;
                    written = writeAt(file, moof->start + run->trunStart, bigEndian(quint32(freeAt - run->trunStart)))
                        && writeAt(file, moof->start + freeAt, bigEndian(quint32(unused)) + QByteArray("free"));
                }
                const qint64 mdatSize = end - mdat->start;
                const QByteArray sizeField =
                    mdat->header == 16 ? bigEndian(quint64(mdatSize)) : bigEndian(quint32(mdatSize));
                written = written && writeAt(file, mdat->start + (mdat->header == 16 ? 8 : 0), sizeField);
                if (written && file.flush() && file.resize(end)) {
                    result.ok = true;
                    result.changed = true;
                    result.sizeAfter = end;
                    result.samplesKept = int(kept);
                    result.samplesDropped = int(run->count - kept);
                    result.detail = QStringLiteral("the last fragment keeps %1 of its %2 samples; the file was cut "
                                                   "from %3 to %4 bytes")
                                        .arg(kept).arg(run->count).arg(size).arg(end);
                    return result;
                }
                // A half-made change is undone by the cut below: the
                // fragment goes whole, and what came before is untouched.
            }
        }
        if (run)
            result.samplesDropped = int(run->count);
    }

    if (!file.resize(cutAt)) {
        result.detail = QStringLiteral("could not cut the file to %1 bytes: %2").arg(cutAt).arg(file.errorString());
        return result;
    }
    result.ok = true;
    result.changed = true;
    result.sizeAfter = cutAt;
    result.detail = QStringLiteral("the file was cut back from %1 to %2 bytes, the end of its last complete box")
                        .arg(size)
                        .arg(cutAt);
    return result;
}

} // namespace velmarinth::recording::dx
