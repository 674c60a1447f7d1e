#pragma once
// A ZIP archive assembled in memory with every entry stored uncompressed:
// the package format of the recap deck. Its parts are XML text and PNG
// pictures, which are already compressed, so no compression library is
// involved; the caller writes the finished buffer to disk in one write.
//
// What the plain ZIP format cannot hold is refused with a reason rather
// than written wrong (there are no ZIP64 records): an archive reaching
// 4 GiB, more than 65,535 entries or a name longer than 65,535 bytes.
//
// A plain value object, used on one thread at a time. The CRC tables are
// constants shared by every thread.

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

namespace velmarinth::recording {

struct StoredZipEntry {
    QByteArray name; // UTF-8
    quint32 crc = 0;
    quint32 size = 0;   // stored and uncompressed size are the same
    quint32 offset = 0; // of the entry's local header in the buffer
};

// CRC-32 of zlib and PKZIP (reflected, polynomial 0xEDB88320). `crc` is the
// result over the bytes before `data`, so a long input can be fed in pieces.
quint32 zipCrc32(QByteArrayView data, quint32 crc = 0);

class StoredZipWriter {
public:
    // The most bytes an archive may hold: every size and offset in it is a
    // 32-bit field. Tests pass a small limit to reach it cheaply.
    static constexpr quint64 kMaxArchiveBytes = 0xFFFFFFFFull;
    static constexpr int kMaxEntries = 0xFFFF;
    static constexpr int kMaxNameBytes = 0xFFFF;

    explicit StoredZipWriter(quint64 maxArchiveBytes = kMaxArchiveBytes);

    // The MS-DOS stamp of every entry: bits 15-11 hour, 10-5 minute, 4-0
    // seconds / 2; bits 15-9 years since 1980 (1980 and earlier as 0), 8-5
    // month, 4-0 day.
    static quint16 dosTimeOf(const QTime &time);
    static quint16 dosDateOf(const QDate &date);
    // Stamps every entry with this local date and time; call before the
    // first entry.
    void setModified(const QDateTime &localTime);
    quint16 dosTime() const { return m_dosTime; }
    quint16 dosDate() const { return m_dosDate; }

    // Appends the entry's local header, name and data. False (and the
    // writer stays failed) when the entry would break one of the limits.
    bool addFile(const QString &name, const QByteArray &data);
    // Appends the central directory and the end record and returns the
    // whole archive; empty when the writer has failed or the archive would
    // reach the size limit. Called once, after the last entry.
    QByteArray finish();

    bool hasFailed() const { return !m_error.isEmpty(); }
    QString errorText() const { return m_error; }
    const QList<StoredZipEntry> &entries() const { return m_entries; }

private:
    QByteArray m_buffer;
    QList<StoredZipEntry> m_entries;
    quint16 m_dosTime = 0;
    quint16 m_dosDate = 0;
    quint64 m_maxBytes;
    quint64 m_directoryBytes = 0; // the central directory finish will append
    QString m_error;
};

} // namespace velmarinth::recording
