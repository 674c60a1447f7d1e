#pragma once
// The mirroring stream's H.264 conversions written out once more, plainly,
// for the fuzz targets to compare the receiver's fast versions with.

#include <QByteArray>

#include <cstdint>

namespace velmarinth::fuzz {

inline const QByteArray kStartCode("\x00\x00\x00\x01", 4);

// An AVCC access unit (32-bit big-endian unit lengths) as Annex-B: the
// parameter sets first for an IDR unit when both are known, then each unit
// behind a start code, up to a zero length or a unit that runs past the end;
// a unit with its forbidden bit set empties the result.
inline QByteArray referenceAnnexB(const QByteArray &unit, bool idr, const QByteArray &sps, const QByteArray &pps)
{
    QByteArray out;
    if (idr && !sps.isEmpty() && !pps.isEmpty())
        out = kStartCode + sps + kStartCode + pps;
    const auto *d = reinterpret_cast<const uint8_t *>(unit.constData());
    const uint64_t size = uint64_t(unit.size());
    uint64_t offset = 0;
    while (offset + 4 <= size) {
        const uint64_t length = (uint64_t(d[offset]) << 24) | (uint64_t(d[offset + 1]) << 16)
            | (uint64_t(d[offset + 2]) << 8) | d[offset + 3];
        if (length == 0 || offset + 4 + length > size)
            break;
        if (d[offset + 4] & 0x80)
            return QByteArray();
        out += kStartCode;
        out.append(unit.constData() + offset + 4, qsizetype(length));
        offset += 4 + length;
    }
    return out;
}

// A NAL unit with every 00 00 03 read as 00 00.
inline QByteArray referenceUnescape(const QByteArray &nal)
{
    QByteArray out;
    for (qsizetype i = 0; i < nal.size(); ++i) {
        if (i + 2 < nal.size() && nal[i] == 0 && nal[i + 1] == 0 && nal[i + 2] == 3) {
            out.append(2, '\0');
            i += 2;
            continue;
        }
        out.append(nal[i]);
    }
    return out;
}

} // namespace velmarinth::fuzz
