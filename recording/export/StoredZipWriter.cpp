/*
 * Builds an uncompressed ZIP archive in one growing buffer. addFile checks the limits, then
 * appends a local header, the name and the data, and remembers the checksum, size and offset;
 * finish repeats those records as the central directory and closes with the end record. Space for
 * the directory is reserved as entries arrive, so an archive that would grow too large is refused
 * before its bytes are added. The first error sticks: later calls to addFile and finish do
 * nothing.
 */
#include "recording/export/StoredZipWriter.h"

#include <array>

namespace velmarinth::recording {
namespace {

// Slicing-by-8 tables: table[0] is the classic byte-at-a-time table; table[k]
// advances a byte that is k positions further from the end. Built by the
// compiler, so there is nothing to build or lock at run time.
using CrcTables = std::array<std::array<quint32, 256>, 8>;

constexpr CrcTables makeCrcTables()
{
    CrcTables tables {};
    for (quint32 n = 0; n < 256; ++n) {
        quint32 c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        tables[0][n] = c;
    }
    // Each further table pushes the previous one's value through one more zero byte. The lookup
    // can hit any index of table 0, so that table must be complete first, hence the separate loop.
    for (quint32 n = 0; n < 256; ++n) {
        for (int t = 1; t < 8; ++t)
            tables[t][n] = tables[0][tables[t - 1][n] & 0xFF] ^ (tables[t - 1][n] >> 8);
    }
    return tables;
}

constexpr CrcTables kCrc = makeCrcTables();
// Stops the build if the generator is changed so that these two known entries no longer match.
static_assert(kCrc[0][1] == 0x77073096u && kCrc[0][255] == 0x2D02EF8Du);

void put16(QByteArray &out, quint32 value)
{
    // Low byte first, as ZIP requires on any host. Higher bits are dropped silently, so callers
    // check ranges beforehand.
    out.append(char(value & 0xFF));
    out.append(char((value >> 8) & 0xFF));
}

void put32(QByteArray &out, quint32 value)
{
    // Low half first: 0x04034B50 comes out as the bytes 50 4B 03 04.
    put16(out, value & 0xFFFF);
    put16(out, value >> 16);
}

constexpr quint64 kLocalHeaderBytes = 30;
constexpr quint64 kCentralHeaderBytes = 46;
constexpr quint64 kEndRecordBytes = 22;
constexpr quint32 kVersion = 20;
constexpr quint32 kUtf8NameFlag = 0x0800;

} // namespace

quint32 zipCrc32(QByteArrayView data, quint32 crc)
{
    const auto *p = reinterpret_cast<const uchar *>(data.data());
    qsizetype n = data.size();
    // Undoes the inversion of the previous call's result, which is what lets pieces be chained; a
    // start of 0 becomes all ones. Empty data returns `crc` unchanged.
    crc = ~crc;
    while (n >= 8) {
        // Assembled from single bytes, so neither the alignment of the data nor the host's byte
        // order matters. The first byte is seven places from the end of the block and therefore
        // uses table 7.
        const quint32 lo = crc ^ (quint32(p[0]) | quint32(p[1]) << 8 | quint32(p[2]) << 16 | quint32(p[3]) << 24);
        crc = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^ kCrc[4][lo >> 24]
            ^ kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
        p += 8;
        n -= 8;
    }
    while (n-- > 0)
        crc = kCrc[0][(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// A caller can lower the limit but not raise it beyond what 32-bit fields hold.
StoredZipWriter::StoredZipWriter(quint64 maxArchiveBytes) : m_maxBytes(qMin(maxArchiveBytes, kMaxArchiveBytes)) {}

quint16 StoredZipWriter::dosTimeOf(const QTime &time)
{
    if (!time.isValid())
        return 0;
    // Seconds are halved to fit five bits, so odd ones round down: 13:45:31 gives 26624 + 1440 +
    // 15 = 28079.
    return quint16(time.hour() * 2048 + time.minute() * 32 + time.second() / 2);
}

quint16 StoredZipWriter::dosDateOf(const QDate &date)
{
    // Month and day count from 1, so a plain 0 would not be a valid date.
    if (!date.isValid())
        return quint16(1 * 32 + 1); // 1980-01-01
    const int years = qMax(0, date.year() - 1980);
    // 2024-03-09 gives 44 * 512 + 3 * 32 + 9 = 22633.
    return quint16(years * 512 + date.month() * 32 + date.day());
}

void StoredZipWriter::setModified(const QDateTime &localTime)
{
    // Local headers take the stamp in addFile and directory records take it in finish, so a change
    // in between would make the two disagree.
    m_dosTime = dosTimeOf(localTime.time());
    m_dosDate = dosDateOf(localTime.date());
}

bool StoredZipWriter::addFile(const QString &name, const QByteArray &data)
{
    if (hasFailed())
        return false;
    const QByteArray nameBytes = name.toUtf8();
    // Counted in UTF-8 bytes, not characters, because the header field holds the byte length.
    if (nameBytes.size() > kMaxNameBytes) {
        m_error = QStringLiteral("entry name longer than %1 bytes").arg(kMaxNameBytes);
        return false;
    }
    if (m_entries.size() >= kMaxEntries) {
        m_error = QStringLiteral("more than %1 entries").arg(kMaxEntries);
        return false;
    }
    // The entry and what it will add to the directory must leave the whole
    // archive below the limit; checked before anything is appended.
    const quint64 after = quint64(m_buffer.size()) + kLocalHeaderBytes + quint64(nameBytes.size())
        + quint64(data.size());
    // Directory records so far, this entry's own and the end record. A first entry with a 5-byte
    // name and 10 bytes of data needs 45 + 73 = 118 bytes in total.
    const quint64 directory = m_directoryBytes + kCentralHeaderBytes + quint64(nameBytes.size()) + kEndRecordBytes;
    if (quint64(data.size()) > m_maxBytes || after + directory > m_maxBytes) {
        m_error = QStringLiteral("entry %1 would make the archive reach %2 bytes").arg(name).arg(after + directory);
        return false;
    }

    StoredZipEntry entry;
    entry.name = nameBytes;
    entry.crc = zipCrc32(data);
    entry.size = quint32(data.size());
    // Taken before the header is appended, so it points at the header's first byte. The check
    // above ensures that it fits 32 bits.
    entry.offset = quint32(m_buffer.size());

    put32(m_buffer, 0x04034B50);
    put16(m_buffer, kVersion);
    put16(m_buffer, kUtf8NameFlag);
    put16(m_buffer, 0); // stored
    put16(m_buffer, m_dosTime);
    put16(m_buffer, m_dosDate);
    put32(m_buffer, entry.crc);
    put32(m_buffer, entry.size);
    put32(m_buffer, entry.size);
    put16(m_buffer, quint32(nameBytes.size()));
    put16(m_buffer, 0); // no extra field
    m_buffer.append(nameBytes);
    m_buffer.append(data);
    m_entries.append(entry);
    // Grows only once the entry is in, keeping the reservation in step with m_entries.
    m_directoryBytes += kCentralHeaderBytes + quint64(nameBytes.size());
    return true;
}

QByteArray StoredZipWriter::finish()
{
    if (hasFailed())
        return {};
    // Must be read before the loop appends records; the end record tells readers where the
    // directory starts.
    const quint64 directoryOffset = quint64(m_buffer.size());
    for (const StoredZipEntry &entry : std::as_const(m_entries)) {
        put32(m_buffer, 0x02014B50);
        put16(m_buffer, kVersion); // made by: MS-DOS attribute compatibility
        put16(m_buffer, kVersion);
        put16(m_buffer, kUtf8NameFlag);
        put16(m_buffer, 0);
        put16(m_buffer, m_dosTime);
        put16(m_buffer, m_dosDate);
        put32(m_buffer, entry.crc);
        put32(m_buffer, entry.size);
        put32(m_buffer, entry.size);
        put16(m_buffer, quint32(entry.name.size()));
        put16(m_buffer, 0); // extra field
        put16(m_buffer, 0); // comment
        put16(m_buffer, 0); // disk
        put16(m_buffer, 0); // internal attributes
        put32(m_buffer, 0); // external attributes
        put32(m_buffer, entry.offset);
        m_buffer.append(entry.name);
    }
    const quint64 directorySize = quint64(m_buffer.size()) - directoryOffset;
    put32(m_buffer, 0x06054B50);
    put16(m_buffer, 0);
    put16(m_buffer, 0);
    put16(m_buffer, quint32(m_entries.size()));
    put16(m_buffer, quint32(m_entries.size()));
    put32(m_buffer, quint32(directorySize));
    put32(m_buffer, quint32(directoryOffset));
    put16(m_buffer, 0);
    // addFile has already reserved this space, so this matters when no entry was added: the end
    // record alone takes 22 bytes, which a smaller limit refuses.
    if (quint64(m_buffer.size()) > m_maxBytes) {
        m_error = QStringLiteral("the archive would reach %1 bytes").arg(m_buffer.size());
        m_buffer.clear();
        return {};
    }
    return m_buffer;
}

} // namespace velmarinth::recording
