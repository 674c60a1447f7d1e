// The stored ZIP writer byte for byte (the empty archive, one small entry
// with every field checked, names in UTF-8, the date and time stamps), its
// CRC against zlib's on random data, the archive read by Info-ZIP (unzip -t,
// zipinfo) and Python's zipfile, and the limits the plain format has.

#include "recording/export/StoredZipWriter.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

// Reads two bytes, low byte first, as ZIP stores its numbers. The cast to uchar has to come before
// the widening because char may be signed: a byte 0x88 would otherwise become 0xffffff88 and fill
// the upper bits. Both at and at + 1 must lie inside the array.
quint32 le16(const QByteArray &bytes, qsizetype at)
{
    return quint32(uchar(bytes.at(at))) | quint32(uchar(bytes.at(at + 1))) << 8;
}

// Joins two le16 halves, the lower one first: the bytes c2 41 24 35 give 0x41c2 and 0x3524, so
// 0x352441c2.
quint32 le32(const QByteArray &bytes, qsizetype at)
{
    return le16(bytes, at) | le16(bytes, at + 2) << 16;
}

// When the open fails, && keeps write from being called. The file closes as the function returns,
// so the program started next can read it.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

QString run(const QString &program, const QStringList &args, int *code)
{
    QByteArray output;
    *code = test::runProcess(program, args, &output);
    return QString::fromUtf8(output);
}

// 12:34:56 on 13 December 2026.
const QDateTime kStamp(QDate(2026, 12, 13), QTime(12, 34, 56));
// A DOS time word has the hours from bit 11, the minutes from bit 5 and the seconds counted in
// twos, so 56 s is stored as 28: 24576 + 1088 + 28 = 25692.
constexpr quint16 kStampTime = 12 * 2048 + 34 * 32 + 28;
// A DOS date word has the years since 1980 from bit 9 and the month from bit 5. 2026 is year 46:
// 23552 + 384 + 13 = 23949.
constexpr quint16 kStampDate = 46 * 512 + 12 * 32 + 13;

} // namespace

// Qt Test runs the private slots as tests; a slot whose name ends in _data fills the table for the
// slot named without it. Each test makes its own writers, so no archive state passes from one to
// the next.
class TestStoredZipWriter : public QObject {
    Q_OBJECT

private slots:
    void emptyArchiveIsTheEndRecordAlone()
    {
        StoredZipWriter zip;
        const QByteArray archive = zip.finish();
        // The 18 zero bytes are the disk numbers, entry counts, directory size and offset, and the
        // comment length.
        QCOMPARE(archive, QByteArray::fromHex("504b0506") + QByteArray(18, '\0'));
    }

    // "a.txt" holding "abc": every field of the three records.
    void oneEntryByteForByte()
    {
        StoredZipWriter zip;
        zip.setModified(kStamp);
        QVERIFY(zip.addFile("a.txt", "abc"));
        const QByteArray a = zip.finish();
        // 38 bytes of local header, name and data (30 + 5 + 3), 51 of directory (46 + 5) and 22 of
        // end record.
        QCOMPARE(a.size(), 111);

        // Local header.
        QCOMPARE(a.left(4), QByteArray::fromHex("504b0304"));
        // In order: version needed, flags, method, time, date, CRC, stored size, full size, name
        // length, extra field length.
        const quint32 local[] = {le16(a, 4), le16(a, 6), le16(a, 8), le16(a, 10), le16(a, 12),
                                 le32(a, 14), le32(a, 18), le32(a, 22), le16(a, 26), le16(a, 28)};
        // Version 20 stands for 2.0, 0x0800 is the flag for UTF-8 names and method 0 means stored.
        // Both sizes are 3 because stored data keeps its length.
        const quint32 localWant[] = {20, 0x0800, 0, kStampTime, kStampDate, 0x352441C2, 3, 3, 5, 0};
        for (int i = 0; i < 10; ++i)
            QVERIFY2(local[i] == localWant[i], qPrintable(QString("local field %1").arg(i)));
        // The extra field length is 0, so the data follows the name directly.
        QCOMPARE(a.mid(30, 8), QByteArray("a.txtabc"));

        // Central directory at 38, 51 bytes.
        QCOMPARE(a.mid(38, 4), QByteArray::fromHex("504b0102"));
        // The record starts at 38, so each offset here is 38 plus the field's place in it: the CRC
        // at 16 is read at 54, the local header's offset at 42 is read at 80.
        const quint32 central[] = {le16(a, 42), le16(a, 44), le16(a, 46), le16(a, 48), le16(a, 50),
                                   le16(a, 52), le32(a, 54), le32(a, 58), le32(a, 62), le16(a, 66),
                                   le16(a, 68), le16(a, 70), le16(a, 72), le16(a, 74), le32(a, 76),
                                   le32(a, 80)};
        // The two leading 20s are the version made by and the version needed. The final 0 is the
        // local header's offset, 0 because this entry comes first in the archive.
        const quint32 centralWant[] = {20, 20, 0x0800, 0, kStampTime, kStampDate, 0x352441C2, 3,
                                       3, 5, 0, 0, 0, 0, 0, 0};
        for (int i = 0; i < 16; ++i)
            QVERIFY2(central[i] == centralWant[i], qPrintable(QString("central field %1").arg(i)));
        QCOMPARE(a.mid(84, 5), QByteArray("a.txt"));

        // End record at 89.
        QCOMPARE(a.mid(89, 4), QByteArray::fromHex("504b0506"));
        // Both disk numbers are 0, and the two entry counts after them agree because the archive
        // is a single disk.
        QCOMPARE(le16(a, 93), 0u);
        QCOMPARE(le16(a, 95), 0u);
        QCOMPARE(le16(a, 97), 1u);
        QCOMPARE(le16(a, 99), 1u);
        QCOMPARE(le32(a, 101), 51u);
        // The directory's offset: 38 + 51 = 89 leads straight to this record.
        QCOMPARE(le32(a, 105), 38u);
        QCOMPARE(le16(a, 109), 0u);
    }

    void stamps_data()
    {
        QTest::addColumn<QDateTime>("local");
        QTest::addColumn<int>("time");
        QTest::addColumn<int>("date");
        // A DOS date cannot go below 1980, so the year bits stay 0 while month and day are kept: 6
        // * 32 + 1 = 193. The arithmetic needs no brackets, since << binds more loosely than * and
        // +.
        QTest::newRow("1979: year bits 0") << QDateTime(QDate(1979, 6, 1), QTime(8, 0, 0)) << 8 * 2048 << 6 * 32 + 1;
        // Second 1 is halved to 0, so the whole time word is 0, while the date is 33 because
        // months and days count from 1.
        QTest::newRow("1980-01-01 midnight") << QDateTime(QDate(1980, 1, 1), QTime(0, 0, 1)) << 0 << 32 + 1;
        QTest::newRow("odd second halves down") << QDateTime(QDate(2000, 2, 29), QTime(23, 59, 59))
                                                << 23 * 2048 + 59 * 32 + 29 << 20 * 512 + 2 * 32 + 29;
    }
    // Only the local header's stamps are read here; oneEntryByteForByte also checks the
    // directory's copy.
    void stamps()
    {
        QFETCH(QDateTime, local);
        QFETCH(int, time);
        QFETCH(int, date);
        StoredZipWriter zip;
        zip.setModified(local);
        QVERIFY(zip.addFile("x", "y"));
        const QByteArray a = zip.finish();
        QCOMPARE(int(le16(a, 10)), time);
        QCOMPARE(int(le16(a, 12)), date);
    }

    // Non-ASCII names are their UTF-8 bytes (length in bytes) with flag bit
    // 11, and Python reads them back as the same text; two entries keep
    // their order in the data and the directory, and every directory
    // offset points at its local header.
    void utf8NamesOrderAndOffsets()
    {
        const QString name = QString::fromUtf8("ppt/Über 😀 €.xml");
        StoredZipWriter zip;
        zip.setModified(kStamp);
        QVERIFY(zip.addFile(name, "first"));
        QVERIFY(zip.addFile("B", QByteArray()));
        const QByteArray a = zip.finish();
        const QByteArray utf8 = name.toUtf8();
        // The name is 22 bytes in UTF-8 but 17 UTF-16 units in the QString, so a length taken from
        // QString::size() would fail here.
        QCOMPARE(int(le16(a, 26)), int(utf8.size()));
        QCOMPARE(a.mid(30, utf8.size()), utf8);
        // An empty entry is allowed, and the CRC-32 of no data is 0. The entries can still be read
        // after finish().
        QCOMPARE(zip.entries().at(1).crc, 0u);
        QCOMPARE(zip.entries().at(1).size, 0u);

        // With no archive comment the end record is the last 22 bytes, and the directory's offset
        // is 16 bytes into it.
        const qsizetype directory = le32(a, a.size() - 22 + 16);
        qsizetype at = directory;
        QStringList names;
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(a.mid(at, 4), QByteArray::fromHex("504b0102"));
            const quint32 offset = le32(a, at + 42);
            QCOMPARE(a.mid(offset, 4), QByteArray::fromHex("504b0304"));
            const int length = int(le16(a, at + 28));
            names << QString::fromUtf8(a.mid(at + 46, length));
            QCOMPARE(a.mid(offset + 30, length), a.mid(at + 46, length));
            // A directory record is 46 bytes plus the name here. An extra field or an entry
            // comment would have to be added to this step.
            at += 46 + length;
        }
        QCOMPARE(names, (QStringList {name, "B"}));

        QTemporaryDir dir;
        const QString path = dir.filePath("names.zip");
        QVERIFY(writeFile(path, a));
        int code = 0;
        // testzip() returns None when every CRC matches; otherwise the assert ends Python with a
        // code other than 0. Flag 0x800 prints as 2048.
        const QString out = run(test::TestEnv::python(),
                                {"-c",
                                 "import sys,zipfile\n"
                                 "z=zipfile.ZipFile(sys.argv[1])\n"
                                 "assert z.testzip() is None\n"
                                 "for i in z.infolist(): print(i.filename, i.compress_type, i.flag_bits & 0x800, "
                                 "z.read(i).decode())",
                                 path},
                                &code);
        QCOMPARE(code, 0);
        // (The last line's trailing space goes with the output's.)
        QCOMPARE(out.trimmed().split('\n'), (QStringList {name + " 0 2048 first", "B 0 2048"}));
    }

    // Our CRC equals zlib's on random data of lengths around the 8-byte
    // steps, whole and fed in pieces.
    void crcMatchesZlib()
    {
        QTemporaryDir dir;
        const QList<int> lengths {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 1000, 4093, 100003};
        QStringList files;
        QList<quint32> ours;
        // The fixed seed gives the same data on each run, so a failing length can be repeated.
        QRandomGenerator random(0x5eed);
        for (int length : lengths) {
            QByteArray data(length, Qt::Uninitialized);
            for (char &c : data)
                c = char(random.bounded(256));
            const QString path = dir.filePath(QString("r%1.bin").arg(length));
            QVERIFY(writeFile(path, data));
            files << path;
            const quint32 whole = zipCrc32(data);
            // For lengths 0 and 1 the cut is 0, so the first piece is empty and its CRC must still
            // be a valid start for the second. Length 17 is cut into 5 and 12, away from an 8-byte
            // step.
            const qsizetype cut = length / 3;
            QCOMPARE(zipCrc32(QByteArrayView(data).sliced(cut), zipCrc32(QByteArrayView(data).first(cut))), whole);
            ours << whole;
        }
        int code = 0;
        // Python prints one unsigned decimal per file, in argument order, so line i belongs to
        // ours.at(i).
        const QString out = run(test::TestEnv::python(),
                                QStringList {"-c",
                                             "import sys,zlib\n"
                                             "for p in sys.argv[1:]: print(zlib.crc32(open(p,'rb').read()))"}
                                    + files,
                                &code);
        QCOMPARE(code, 0);
        const QStringList lines = out.trimmed().split('\n');
        QCOMPARE(lines.size(), lengths.size());
        for (int i = 0; i < lines.size(); ++i)
            QVERIFY2(lines.at(i).toUInt() == ours.at(i), qPrintable(QString("length %1").arg(lengths.at(i))));
    }

    // Info-ZIP tests every CRC and lists every entry as stored.
    void infoZipReadsTheArchive()
    {
        StoredZipWriter zip;
        zip.setModified(kStamp);
        // 70,000 bytes is more than 16 bits can count, so the size fields need their upper half.
        QByteArray big(70000, Qt::Uninitialized);
        for (qsizetype i = 0; i < big.size(); ++i)
            big[i] = char((i * 131) ^ (i >> 7));
        QVERIFY(zip.addFile("[Content_Types].xml", "<Types/>"));
        QVERIFY(zip.addFile("ppt/media/image1.png", big));
        QVERIFY(zip.addFile("docProps/app.xml", QByteArray()));
        QTemporaryDir dir;
        const QString path = dir.filePath("deck.zip");
        QVERIFY(writeFile(path, zip.finish()));

        int code = 0;
        const QString tested = run("unzip", {"-t", path}, &code);
        QVERIFY2(code == 0, qPrintable(tested));
        QVERIFY(tested.contains("No errors detected"));
        const QString listed = run("zipinfo", {path}, &code);
        QCOMPARE(code, 0);
        // zipinfo starts a regular file's row with its permissions, so the leading dash drops the
        // heading and the totals.
        const QStringList rows = listed.split('\n').filter(QRegularExpression("^-"));
        QCOMPARE(rows.size(), 3);
        for (const QString &row : rows)
            QVERIFY2(row.contains(" stor "), qPrintable(row));
        // The date's order differs between zipinfo builds, so either one is accepted.
        QVERIFY(listed.contains("26-Dec-13 12:34") || listed.contains("13-Dec-26 12:34"));
    }

    // What the plain format cannot hold is refused with a reason, before
    // anything of it is written.
    void limits()
    {
        {
            StoredZipWriter zip;
            // Each n is one byte in UTF-8, so characters and bytes count the same here.
            QVERIFY(zip.addFile(QString(StoredZipWriter::kMaxNameBytes, 'n'), "x"));
            QVERIFY(!zip.addFile(QString(StoredZipWriter::kMaxNameBytes + 1, 'n'), "x"));
            QVERIFY(zip.errorText().contains("name longer than 65535 bytes"));
            // The first entry was accepted, yet one refused entry makes the whole archive come out
            // empty.
            QVERIFY(zip.finish().isEmpty());
        }
        {
            // 65,535 entries fit; one more does not.
            StoredZipWriter zip;
            for (int i = 0; i < StoredZipWriter::kMaxEntries; ++i)
                QVERIFY(zip.addFile(QString::number(i), QByteArray()));
            QVERIFY(!zip.addFile("one-too-many", QByteArray()));
            QVERIFY(zip.errorText().contains("more than 65535 entries"));
        }
        {
            // An archive of "a" holding k bytes takes 100 + k bytes: with a
            // 150-byte limit 50 fit, 51 do not.
            StoredZipWriter fits(150);
            // The 100 fixed bytes are 30 + 1 for the local header and name, 46 + 1 for the
            // directory and 22 for the end record.
            QVERIFY(fits.addFile("a", QByteArray(50, 'z')));
            QCOMPARE(fits.finish().size(), 150);
            StoredZipWriter over(150);
            // The refusal comes from addFile, so the directory and end record still to be written
            // are already counted in the 151 bytes.
            QVERIFY(!over.addFile("a", QByteArray(51, 'z')));
            QVERIFY(over.errorText().contains("151 bytes"));
            QVERIFY(over.finish().isEmpty());
        }
    }
};

// The Q_OBJECT class is defined in this .cpp, so its moc output has to be included after it.
VELMARINTH_TEST_MAIN_CORE(TestStoredZipWriter)
#include "tst_stored_zip_writer.moc"
