// The receiver's bitstream helpers: SPS sizes cross-checked with ffprobe on
// clips made by ffmpeg (profiles 66, 77, 100, 110, 122, 244, monochrome,
// field coding, scaling lists written into the SPS by an independent Python
// tool), hand-made SPS edge cases, Exp-Golomb reading, avcC records, the
// AVCC to Annex-B conversion and the packet header.

#include "media/H264Bitstream.h"
#include "media/MirrorPacketHeader.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace velmarinth;
using namespace velmarinth::media;
using namespace velmarinth::test;

namespace {

// Writes bits most significant first; bytes() adds the RBSP stop bit and
// emulation prevention.
class BitWriter {
public:
    // Takes the low n bits of v, highest first, so u(3, 5) stores 1, 0, 1. With n = 0 nothing is
    // written, which ue() relies on for the value 0.
    void u(int n, std::uint64_t v)
    {
        for (int i = n - 1; i >= 0; --i)
            m_bits.push_back(int((v >> i) & 1));
    }
    // Unsigned Exp-Golomb: n zeros, then v + 1 in n + 1 bits, where n is the position of the
    // highest set bit of v + 1. For v = 7 the code is 8 (1000), n is 3 and the output is 0001000.
    // The largest 64-bit value must not be passed, because v + 1 would wrap to 0.
    void ue(std::uint64_t v)
    {
        const std::uint64_t code = v + 1;
        int n = 0;
        while ((code >> n) > 1)
            ++n;
        u(n, 0);
        u(n + 1, code);
    }
    // Signed values map to unsigned codes in the order 0, 1, -1, 2, -2, so 1 becomes 1, -1 becomes
    // 2 and -3 becomes 6.
    void se(std::int64_t v) { ue(v > 0 ? std::uint64_t(2 * v - 1) : std::uint64_t(-2 * v)); }
    void zeros(int n) { u(n, 0); }

    // Works on a copy of the bits, so the writer can still be extended afterwards. The result is
    // not escaped yet; buildSps() passes it through escape().
    QByteArray rbsp() const
    {
        std::vector<int> bits = m_bits;
        // The stop bit is added even when the data already ends on a byte boundary, which then
        // gives a whole extra byte 0x80. It also means the last byte is never zero.
        bits.push_back(1);
        while (bits.size() % 8)
            bits.push_back(0);
        QByteArray out;
        for (size_t i = 0; i < bits.size(); i += 8) {
            int byte = 0;
            for (int j = 0; j < 8; ++j)
                byte = (byte << 1) | bits[i + size_t(j)];
            out.append(char(byte));
        }
        return out;
    }

    // Puts a 03 before any byte of 0 to 3 that follows two zero bytes, so that no start code can
    // appear inside the unit. Four zero bytes become 00 00 03 00 00.
    static QByteArray escape(const QByteArray &rbsp)
    {
        QByteArray out;
        int zeros = 0;
        for (char c : rbsp) {
            const auto b = std::uint8_t(c);
            if (zeros >= 2 && b <= 3) {
                out.append(char(3));
                // The inserted 03 breaks the run of zeros. The byte appended next is counted
                // afresh, so if it is 00 the run restarts at 1, not at 3.
                zeros = 0;
            }
            out.append(c);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<int> m_bits;
};

// The defaults describe a High profile picture of 120 x 68 macroblocks, that is 1920x1088, without
// cropping. Rows change only the fields they are about.
struct SpsFields {
    int profile = 100;
    int chromaFormat = 1;
    bool separateColourPlane = false;
    int pocType = 0;
    // The size and crop fields are 64 bits wide so that a row can write values that do not fit 32
    // bits.
    std::uint64_t widthMbsMinus1 = 119;
    std::uint64_t heightMapUnitsMinus1 = 67;
    bool frameMbsOnly = true;
    bool crop = false;
    std::uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    int nalType = 7;
};

// Writes the fields in the order the H.264 standard fixes for an SPS. The fields have no markers,
// so one that is missing, extra or out of place shifts the meaning of everything after it.
QByteArray buildSps(const SpsFields &f)
{
    BitWriter w;
    w.u(8, std::uint64_t(f.profile));
    w.u(8, 0);
    w.u(8, 40);
    w.ue(0);
    // Only the high profiles carry the chroma, bit depth and scaling matrix fields. Of those, just
    // 100 and 244 are handled here, so a row with another high profile such as 110 needs this
    // condition extended.
    if (f.profile == 100 || f.profile == 244) {
        w.ue(std::uint64_t(f.chromaFormat));
        if (f.chromaFormat == 3)
            w.u(1, f.separateColourPlane);
        w.ue(0);
        w.ue(0);
        w.u(1, 0);
        // No scaling matrix is written here; lists are covered by the ffmpeg clips in
        // spsAgainstFfprobe().
        w.u(1, 0);
    }
    w.ue(0);
    w.ue(std::uint64_t(f.pocType));
    if (f.pocType == 0) {
        w.ue(2);
    } else if (f.pocType == 1) {
        // Type 1 has a flag, two signed offsets, a count and then that many signed offsets. The
        // count of 3 must match the three se() calls below it. Type 2 has no fields of its own.
        w.u(1, 0);
        w.se(-3);
        w.se(5);
        w.ue(3);
        w.se(1);
        w.se(-2);
        w.se(70);
    }
    w.ue(4);
    w.u(1, 0);
    w.ue(f.widthMbsMinus1);
    w.ue(f.heightMapUnitsMinus1);
    w.u(1, f.frameMbsOnly);
    // The macroblock-adaptive flag exists only when the stream is not limited to frames.
    if (!f.frameMbsOnly)
        w.u(1, 1);
    w.u(1, 1);
    w.u(1, f.crop);
    if (f.crop) {
        w.ue(f.cropLeft);
        w.ue(f.cropRight);
        w.ue(f.cropTop);
        w.ue(f.cropBottom);
    }
    w.u(1, 0); // no VUI
    // The header byte goes in front after escaping. With type 7 it is 0x67: the forbidden bit
    // clear, reference importance 3 and the type in the low five bits.
    return QByteArray(1, char(0x60 | f.nalType)) + BitWriter::escape(w.rbsp());
}

// QByteArray::fromHex skips characters that are not hex digits, so the rows can separate fields
// with spaces.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Builds the big-endian length that stands before each unit in AVCC data. Each cast to char keeps
// the low 8 bits of the shifted value.
QByteArray be32(quint32 v)
{
    QByteArray b(4, 0);
    b[0] = char(v >> 24);
    b[1] = char(v >> 16);
    b[2] = char(v >> 8);
    b[3] = char(v);
    return b;
}

// The length 4 must be given explicitly: the literal starts with a NUL, so a plain C string would
// be taken as empty and no start code would be written.
QByteArray annexB(const QList<QByteArray> &units)
{
    QByteArray out;
    for (const QByteArray &u : units)
        out += QByteArray("\0\0\0\1", 4) + u;
    return out;
}

// Returns the first unit whose low five header bits are 7, with its header byte and escaping still
// in place as parseSps() expects. An empty result means the clip has no SPS, and the caller checks
// for it.
QByteArray firstSps(const QString &clip)
{
    for (const QByteArray &nal : splitAnnexB(readFile(clip)))
        if ((std::uint8_t(nal[0]) & 0x1F) == 7)
            return nal;
    return {};
}

} // namespace

// Qt Test runs the private slots as tests. A slot with the suffix _data fills the table for the
// slot of the same name, which then runs once per row and reads the columns with QFETCH, so column
// names and types must agree in both.
class TestVideoBitstream : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;

private slots:
    // Runs once before the other tests. Clips are written to the temporary directory, and
    // handMadeSps() looks for text in the log, so the directory and the debug output must be ready
    // first.
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QLoggingCategory::setFilterRules(QStringLiteral("velmarinth.*.debug=true"));
    }

    // Most sizes are not multiples of 16, so the right answer depends on cropping. 1366x766, for
    // example, is coded as 86 x 48 macroblocks, 1376x768, and in 4:2:0 is cut back by 5 units of 2
    // on the right and 1 unit of 2 at the bottom.
    void spsAgainstFfprobe_data()
    {
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("profile");
        QTest::addColumn<QString>("scalingLists"); // JSON for h264_tools.py, or empty

        const QStringList high = {"-x264-params", "cabac=1:8x8dct=1"};
        const QStringList interlaced = {"-flags", "+ildct+ilme", "-x264-params", "interlaced=1"};
        QTest::newRow("baseline 320x240") << 320 << 240 << QStringList {"-profile:v", "baseline"} << 66 << QString();
        QTest::newRow("main, field coded 1920x1080") << 1920 << 1080 << interlaced << 77 << QString();
        QTest::newRow("main, field coded 1170x2532") << 1170 << 2532 << interlaced << 77 << QString();
        QTest::newRow("high 1920x1080 (coded 1088)") << 1920 << 1080 << high << 100 << QString();
        QTest::newRow("high 1170x2532") << 1170 << 2532 << high << 100 << QString();
        QTest::newRow("high 10 1366x766")
            << 1366 << 766 << QStringList {"-pix_fmt", "yuv420p10le"} << 110 << QString();
        QTest::newRow("high 4:2:2 1920x1080") << 1920 << 1080 << QStringList {"-pix_fmt", "yuv422p"} << 122 << QString();
        QTest::newRow("high 4:4:4 1170x2532") << 1170 << 2532 << QStringList {"-pix_fmt", "yuv444p"} << 244 << QString();
        QTest::newRow("monochrome 1920x1080") << 1920 << 1080 << QStringList {"-pix_fmt", "gray"} << 100 << QString();

        // Scaling lists: present and absent lists, lists ended early by a
        // zero next scale ("use default"), full 16- and 64-entry lists with
        // deltas that wrap around 256.
        QJsonArray full16, full64;
        // Each entry is a delta added to a running scale that starts at 8. These give 17, 10, 19,
        // 12 and so on up to 24, never 0, so all 16 entries are present.
        for (int i = 0; i < 16; ++i)
            full16.append(i % 2 ? -7 : 9);
        // The running scale goes 8, 128, 1, then moves between 1 and 2. It never reaches 0, so the
        // list keeps its full 64 entries.
        full64.append(120);
        full64.append(-127);
        for (int i = 2; i < 64; ++i)
            full64.append(i % 3 - 1);
        const auto lists = [&](int count) {
            QJsonArray a;
            // The first six lists are 4x4 and the rest 8x8. Indices 1, 4, 7 and 10 are absent; of
            // the others, even ones are full and odd ones end early.
            for (int i = 0; i < count; ++i) {
                if (i % 3 == 1)
                    a.append(QJsonValue::Null);
                else if (i < 6)
                    a.append(i % 2 ? QJsonArray {-8} : full16);
                else
                    a.append(i % 2 ? QJsonArray {0, 1, -9} : full64);
            }
            return QString::fromUtf8(QJsonDocument(a).toJson(QJsonDocument::Compact));
        };
        // An SPS has eight lists, except in 4:4:4, where each chroma plane has its own 8x8 lists
        // and there are twelve.
        QTest::newRow("high 1170x2532, 8 scaling lists") << 1170 << 2532 << high << 100 << lists(8);
        QTest::newRow("high 4:4:4 1920x1080, 12 scaling lists")
            << 1920 << 1080 << QStringList {"-pix_fmt", "yuv444p"} << 244 << lists(12);
    }

    void spsAgainstFfprobe()
    {
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QStringList, args);
        QFETCH(int, profile);
        QFETCH(QString, scalingLists);

        // The row name becomes a file name, so everything but lowercase letters and digits is
        // removed. Rows whose names differ only in other characters would share one file.
        const QString name = QStringLiteral("sps%1").arg(QTest::currentDataTag()).remove(QRegularExpression("[^a-z0-9]"));
        TestClip clip = makeClip(m_dir.path(), name, width, height, 1, args);
        QVERIFY(!clip.path.isEmpty());
        QString path = clip.path;
        if (!scalingLists.isEmpty()) {
            path = m_dir.path() + QLatin1Char('/') + name + QStringLiteral("-lists.h264");
            QByteArray out;
            QCOMPARE(runPython({h264Tools(), "scaling", clip.path, path, scalingLists}, &out), 0);
        }

        // ffprobe is first compared with the requested size, so a clip that was made wrongly fails
        // here and is not blamed on parseSps().
        const ProbeResult probe = ffprobe(path);
        QVERIFY(probe.ok);
        QCOMPARE(probe.width, width);
        QCOMPARE(probe.height, height);

        const QByteArray sps = firstSps(path);
        QVERIFY(!sps.isEmpty());
        // Byte 1 follows the NAL header and holds the profile. This makes sure the encoder really
        // chose the profile the row is meant to cover.
        QCOMPARE(int(std::uint8_t(sps[1])), profile);
        const SpsInfo info = parseSps(sps);
        QVERIFY(info.valid);
        QCOMPARE(info.width, probe.width);
        QCOMPARE(info.height, probe.height);
    }

    void handMadeSps_data()
    {
        QTest::addColumn<QByteArray>("sps");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<QString>("logged");

        // Base for most rows below. In 4:2:0 frames one vertical crop unit is 2 lines, so a bottom
        // crop of 4 removes 8 and 1088 becomes 1080.
        SpsFields f;
        f.crop = true;
        f.cropBottom = 4;
        QTest::newRow("1920x1088 frames, bottom crop 4") << buildSps(f) << true << 1920 << 1080 << "=> resolution 1920x1080";
        SpsFields fields = f;
        fields.frameMbsOnly = false;
        // With field coding both the map unit and the crop unit double in height: 34 x 32 = 1088
        // lines, and 4 units of 4 lines leave 1072.
        fields.heightMapUnitsMinus1 = 33; // 34 map units of 32 lines
        QTest::newRow("1920x1088 fields, bottom crop 4 removes 16 lines")
            << buildSps(fields) << true << 1920 << 1072 << "frameMbsOnly=0";
        // If the parser skipped the wrong number of type 1 offsets, the width and height read
        // after them would be wrong.
        SpsFields poc1 = f;
        poc1.pocType = 1;
        QTest::newRow("picture order count type 1") << buildSps(poc1) << true << 1920 << 1080 << "";
        SpsFields poc2 = f;
        poc2.pocType = 2;
        QTest::newRow("picture order count type 2") << buildSps(poc2) << true << 1920 << 1080 << "";
        SpsFields main = f;
        main.profile = 77; // no chroma fields: 4:2:0 assumed
        QTest::newRow("main profile") << buildSps(main) << true << 1920 << 1080 << "chroma=1";
        SpsFields separate;
        separate.profile = 244;
        separate.chromaFormat = 3;
        separate.separateColourPlane = true; // ChromaArrayType 0: crop units of 1
        // With crop units of one sample, 1920 - 3 = 1917 and 1088 - 8 = 1080.
        separate.crop = true;
        separate.cropRight = 3;
        separate.cropBottom = 8;
        QTest::newRow("4:4:4 separate colour planes") << buildSps(separate) << true << 1917 << 1080 << "";
        SpsFields wide = f;
        // Its code ends in 24 zero bits, and the next field starts with 6 more.
        wide.widthMbsMinus1 = (1u << 24) - 1;
        QByteArray wideSps = buildSps(wide);
        QTest::newRow("emulation prevention inside the SPS") << wideSps << true << (1 << 28) << 1080 << "";
        // Proves that the row really contains an escape; without one it would pass even if the
        // parser never removed any. The width is 2^24 x 16 = 2^28.
        QVERIFY(wideSps.contains(QByteArray("\x00\x00\x03", 3)));

        // The content is a good SPS and only the header type differs, so the rejection must come
        // from the type check.
        SpsFields pps = f;
        pps.nalType = 8;
        QTest::newRow("NAL type 8") << buildSps(pps) << false << 0 << 0 << "";
        QTest::newRow("three bytes") << hex("674d40") << false << 0 << 0 << "";
        QTest::newRow("empty") << QByteArray() << false << 0 << 0 << "";
        // Keeps the header, profile, flags and level plus four more bytes, so the parser runs out
        // of data among the later fields. It must report an invalid result and not let the
        // reader's exception out.
        QTest::newRow("cut short") << buildSps(f).left(8) << false << 0 << 0 << "SPS parse failed: BitReader: out of data";
        // After the level byte come six zero bytes, 48 zero bits, before the first one. That is
        // over the limit of 32 leading zeros.
        QTest::newRow("33 leading zeros")
            << (hex("6764002800") + QByteArray(5, '\0') + hex("80")) << false << 0 << 0
            << "SPS parse failed: Exp-Golomb: too many leading zeros";
        SpsFields chroma4 = f;
        chroma4.chromaFormat = 4;
        QTest::newRow("chroma_format_idc 4") << buildSps(chroma4) << false << 0 << 0 << "chroma_format_idc out of range";
        SpsFields huge = f;
        // The code for this value has exactly 32 leading zeros, which the reader still accepts, so
        // the failure comes from the size check and not from Exp-Golomb reading.
        huge.widthMbsMinus1 = (std::uint64_t(1) << 32) + 5; // 16 x 2^32 does not fit an int
        QTest::newRow("size beyond int") << buildSps(huge) << false << 0 << 0 << "picture size out of range";
        SpsFields negative = f;
        negative.cropBottom = 600; // crops more than the picture: a size below 1
        // 1088 - 2 x 600 = -112. The result is still marked valid, so the valid flag alone does
        // not promise a positive size.
        QTest::newRow("crop larger than the picture") << buildSps(negative) << true << 1920 << -112 << "";
    }

    void handMadeSps()
    {
        QFETCH(QByteArray, sps);
        QFETCH(bool, valid);
        QFETCH(int, width);
        QFETCH(int, height);
        QFETCH(QString, logged);

        // The capture must exist before parseSps() runs, or the messages would be missed. An empty
        // expected text means the log is not checked for that row.
        LogCapture log;
        const SpsInfo info = parseSps(sps);
        QCOMPARE(info.valid, valid);
        QCOMPARE(info.width, width);
        QCOMPARE(info.height, height);
        if (!logged.isEmpty())
            QVERIFY2(logContains(log, logged), qPrintable(log.lines().join('\n')));
    }

    void expGolomb_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<quint64>("ue");
        QTest::addColumn<qint64>("se");

        QTest::newRow("1 -> 0") << hex("80") << quint64(0) << qint64(0);
        QTest::newRow("010 -> 1") << hex("40") << quint64(1) << qint64(1);
        QTest::newRow("011 -> 2") << hex("60") << quint64(2) << qint64(-1);
        QTest::newRow("00100 -> 3") << hex("20") << quint64(3) << qint64(2);
        // The bits 0001000 are read as 8, less 1 is 7; as a signed value an odd code k gives (k +
        // 1) / 2, here 4.
        QTest::newRow("0001000 -> 7") << hex("10") << quint64(7) << qint64(4);
        // 32 zeros, a one, 32 ones: the largest code, 2^33 - 2.
        QTest::newRow("32 zeros") << hex("00000000ffffffff80") << quint64(0x1FFFFFFFEull) << qint64(-0xFFFFFFFFll);
    }

    void expGolomb()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(quint64, ue);
        QFETCH(qint64, se);
        BitReader a(reinterpret_cast<const std::uint8_t *>(bytes.constData()), size_t(bytes.size()));
        QCOMPARE(quint64(a.readUe()), ue);
        // A second reader over the same bytes is needed because the first has already consumed the
        // code.
        BitReader b(reinterpret_cast<const std::uint8_t *>(bytes.constData()), size_t(bytes.size()));
        QCOMPARE(qint64(b.readSe()), se);
    }

    void bitReaderLimits()
    {
        // Forty zero bits stand before the first one, more than the 32 that readUe() allows.
        const QByteArray zeros = QByteArray(4, '\0') + hex("0080");
        BitReader r(reinterpret_cast<const std::uint8_t *>(zeros.constData()), size_t(zeros.size()));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, r.readUe());
        // With a null pointer and size 0 the reader has to check its limit before it touches
        // memory.
        BitReader empty(nullptr, 0);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, empty.readBit());
        const QByteArray one = hex("a5");
        BitReader bits(reinterpret_cast<const std::uint8_t *>(one.constData()), 1);
        // 0xa5 is 10100101: the first three bits, 101, are 5 and the remaining five, 00101, are 5
        // as well. That uses up the byte, so one more bit must throw.
        QCOMPARE(bits.readBits(3), 5u);
        QCOMPARE(bits.readBits(5), 5u);
        QCOMPARE(bits.bitsLeft(), size_t(0));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, bits.readBit());
    }

    void emulationPrevention_data()
    {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("out");
        QTest::newRow("none") << hex("67010203") << hex("67010203");
        QTest::newRow("one") << hex("670000030100") << hex("6700000100");
        // The count of zeros must restart after a removed 03, so that the next pair of zeros makes
        // the following 03 an escape too.
        QTest::newRow("two in a row") << hex("000003000003") << hex("00000000");
        // An escape is dropped even when no byte follows it.
        QTest::newRow("03 at the end") << hex("11000003") << hex("110000");
        QTest::newRow("00 00 without 03") << hex("0000") << hex("0000");
    }

    void emulationPrevention()
    {
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, out);
        QCOMPARE(removeEmulationPrevention(reinterpret_cast<const std::uint8_t *>(in.constData()), size_t(in.size())),
                 out);
    }

    void avcC_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QByteArray>("sps");
        QTest::addColumn<QByteArray>("pps");

        // The five fixed bytes of the record. The next byte holds the SPS count in its low five
        // bits, so e1 means one, e2 two and e0 none. Each entry then starts with a 16-bit
        // big-endian length.
        const QByteArray head = hex("01640028ff");
        QTest::newRow("one of each") << head + hex("e1 0004 67640028 01 0002 68ee") << hex("67640028") << hex("68ee");
        QTest::newRow("last of several wins")
            << head + hex("e2 0002 6701 0002 6702 02 0001 68 0002 68aa") << hex("6702") << hex("68aa");
        QTest::newRow("six bytes") << head + hex("e1") << QByteArray() << QByteArray();
        QTest::newRow("SPS only, no PPS count") << head + hex("e1 0002 6701") << hex("6701") << QByteArray();
        QTest::newRow("no SPS entries") << head + hex("e0 01 0002 68aa") << QByteArray() << hex("68aa");
        // The second SPS entry claims more bytes than there are: the list
        // ends and reading resumes after its length field, where the PPS
        // count is read.
        QTest::newRow("SPS entry runs past the end")
            << head + hex("e2 0002 6701 0010 01 0001 68") << hex("6701") << hex("68");
        QTest::newRow("SPS length field cut") << head + hex("e1 00") << QByteArray() << QByteArray();
        // An SPS already read is kept when the PPS part is damaged.
        QTest::newRow("PPS entry runs past the end") << head + hex("e1 0002 6701 01 0009 68") << hex("6701") << QByteArray();
        QTest::newRow("zero-length entries") << head + hex("e1 0000 01 0000") << QByteArray() << QByteArray();
    }

    void avcC()
    {
        QFETCH(QByteArray, record);
        QFETCH(QByteArray, sps);
        QFETCH(QByteArray, pps);
        const AvcCParameterSets sets =
            parseAvcC(reinterpret_cast<const std::uint8_t *>(record.constData()), size_t(record.size()));
        QCOMPARE(sets.sps, sps);
        QCOMPARE(sets.pps, pps);
    }

    void annexBConversion_data()
    {
        QTest::addColumn<QByteArray>("avcc");
        QTest::addColumn<bool>("idr");
        QTest::addColumn<QByteArray>("sps");
        QTest::addColumn<QByteArray>("annexB");

        const QByteArray sps = hex("6764001f");
        const QByteArray pps = hex("68ee3c80");
        const QByteArray sei = hex("0605ff");
        const QByteArray slice = hex("6588840021");
        const QByteArray p = hex("419a2233");
        const QByteArray two = be32(3) + sei + be32(5) + slice;

        // For an IDR picture the parameter sets go in front of the units, once for the whole
        // packet and not once per unit.
        QTest::newRow("IDR with parameter sets") << two << true << sps << annexB({sps, pps, sei, slice});
        QTest::newRow("non-IDR") << be32(4) + p << false << sps << annexB({p});
        QTest::newRow("IDR before any codec packet") << two << true << QByteArray() << annexB({sei, slice});
        // The header byte 0x81 has its top bit set. This discards the whole packet, including the
        // good first unit and the parameter sets.
        QTest::newRow("second unit has the forbidden bit")
            << be32(4) + p + be32(2) + hex("8101") << true << sps << QByteArray();
        // A zero length ends the conversion, so the good unit after it is not output either.
        QTest::newRow("zero length keeps the units before")
            << be32(4) + p + be32(0) + be32(4) + p << false << sps << annexB({p});
        QTest::newRow("unit longer than the rest") << be32(4) + p + be32(99) + p << false << sps << annexB({p});
        // In 32 bits, 4 + 0xFFFFFFFF would wrap to 3 and look as if it fitted, hence the need for
        // a 64-bit sum.
        QTest::newRow("length 2^32-1 (64-bit check)") << be32(0xFFFFFFFFu) + p << false << sps << QByteArray();
        // Too short for even one length field, yet an IDR packet still gives the parameter sets.
        QTest::newRow("three bytes, IDR") << hex("000001") << true << sps << annexB({sps, pps});
        QTest::newRow("three bytes, non-IDR") << hex("000001") << false << sps << QByteArray();
        QTest::newRow("trailing bytes shorter than a length") << be32(4) + p + hex("0000") << false << sps << annexB({p});
        QTest::newRow("empty") << QByteArray() << false << sps << QByteArray();
    }

    void annexBConversion()
    {
        QFETCH(QByteArray, avcc);
        QFETCH(bool, idr);
        QFETCH(QByteArray, sps);
        QFETCH(QByteArray, annexB);
        // Must equal the pps in annexBConversion_data(), which builds the expected output. Rows
        // without an SPS pass no PPS either, as before the first codec packet.
        const QByteArray pps = hex("68ee3c80");
        QCOMPARE(avccToAnnexB(reinterpret_cast<const std::uint8_t *>(avcc.constData()), size_t(avcc.size()), idr, sps,
                              sps.isEmpty() ? QByteArray() : pps),
                 annexB);
    }

    void mutatedInputs()
    {
        // Real parameter sets and units from an x264 clip, mutated: no input
        // may crash, read out of bounds or give a result outside its limits.
        const TestClip clip = makeClip(m_dir.path(), "mutate", 1170, 2532, 2, {"-x264-params", "cabac=1:8x8dct=1"});
        QVERIFY(!clip.path.isEmpty());
        const ClipUnits units = parseClip(clip.path);
        QByteArray avcc;
        for (const QByteArray &nal : units.units[0].nals + units.units[1].nals)
            avcc += be32(quint32(nal.size())) + nal;
        // A record with one SPS and one PPS, each behind its 16-bit length, so that mutations
        // start from something parseAvcC() can read.
        const QByteArray record = QByteArray::fromHex("01640028ffe1") + char(units.sps.size() >> 8)
            + char(units.sps.size()) + units.sps + char(1) + char(units.pps.size() >> 8) + char(units.pps.size())
            + units.pps;
        QVERIFY(parseSps(units.sps).valid);

        // The fixed seed makes every run use the same mutations, so a failure can be repeated.
        QRandomGenerator rng(20261212);
        // Takes its argument by value, so each call starts again from the intact bytes and applies
        // one to four edits. Truncating at 0 can empty the array, and the loop then stops because
        // there is no position left to edit.
        const auto mutate = [&](QByteArray data) {
            const int edits = 1 + int(rng.bounded(4));
            for (int e = 0; e < edits && !data.isEmpty(); ++e) {
                const qsizetype at = qsizetype(rng.bounded(quint32(data.size())));
                switch (rng.bounded(4)) {
                case 0: data[at] = char(data[at] ^ char(1 << rng.bounded(8))); break;
                case 1: data.truncate(at); break;
                case 2: data.insert(at, char(rng.bounded(256))); break;
                default: data[at] = char(rng.bounded(2) ? 0 : 0xFF); break;
                }
            }
            return data;
        };
        int validSps = 0;
        for (int i = 0; i < 4000; ++i) {
            const SpsInfo info = parseSps(mutate(units.sps));
            validSps += info.valid ? 1 : 0;
            const QByteArray r = mutate(record);
            const AvcCParameterSets sets =
                parseAvcC(reinterpret_cast<const std::uint8_t *>(r.constData()), size_t(r.size()));
            // Both sets are taken from separate parts of the record, so together they cannot be
            // longer than it.
            QVERIFY(sets.sps.size() + sets.pps.size() <= r.size());
            const QByteArray a = mutate(avcc);
            const bool idr = rng.bounded(2);
            const QByteArray out = avccToAnnexB(reinterpret_cast<const std::uint8_t *>(a.constData()), size_t(a.size()),
                                                idr, units.sps, units.pps);
            // Each 4-byte length is replaced by a 4-byte start code, so only the parameter sets in
            // front can make the output longer than the input.
            QVERIFY(out.size() <= a.size() + annexBPrefixSize(idr, units.sps, units.pps));
        }
        // If no mutated SPS were accepted, the loop would have exercised only the rejection paths.
        QVERIFY(validSps > 0);
    }

    void packetHeader()
    {
        std::uint8_t bytes[128];
        // The background is nonzero and varies from byte to byte, so a field read from the wrong
        // offset does not match by accident.
        for (int i = 0; i < 128; ++i)
            bytes[i] = std::uint8_t(0xA0 + i % 7);
        // Copies the bytes with memcpy because writing through a float pointer into a byte array
        // would break aliasing and alignment rules.
        const auto putFloat = [&](int at, float v) { std::memcpy(bytes + at, &v, 4); };
        // The integer fields are little-endian, so 78 56 34 12 reads as 0x12345678. The timestamp
        // bytes 1 to 8 likewise give 0x0807060504030201.
        bytes[0] = 0x78; bytes[1] = 0x56; bytes[2] = 0x34; bytes[3] = 0x12;
        bytes[4] = 1;
        bytes[5] = 0x10;
        for (int i = 0; i < 8; ++i)
            bytes[8 + i] = std::uint8_t(i + 1);
        putFloat(16, 2340.5f);
        putFloat(20, 5064.0f);
        putFloat(56, 1170.9f);
        putFloat(60, 2532.0f);

        const MirrorPacketHeader h = MirrorPacketHeader::parse(bytes);
        QCOMPARE(h.payloadSize, 0x12345678u);
        QCOMPARE(h.type, std::uint8_t(1));
        QCOMPARE(h.option, std::uint8_t(0x10));
        QCOMPARE(h.timestamp, 0x0807060504030201ull);
        QCOMPARE(MirrorPacketHeader::toInt(h.sourceWidth), 2340);
        QCOMPARE(MirrorPacketHeader::toInt(h.width), 1170);
        QCOMPARE(MirrorPacketHeader::toInt(h.height), 2532);
        // toInt() drops the fraction towards zero, so -3.9 gives -3 and not -4. NaN, infinity and
        // values beyond int give 0, since casting them directly is undefined in C++.
        QCOMPARE(MirrorPacketHeader::toInt(-3.9f), -3);
        QCOMPARE(MirrorPacketHeader::toInt(std::numeric_limits<float>::quiet_NaN()), 0);
        QCOMPARE(MirrorPacketHeader::toInt(std::numeric_limits<float>::infinity()), 0);
        QCOMPARE(MirrorPacketHeader::toInt(3e9f), 0);
    }
};

// The .moc include that follows is needed because the Q_OBJECT class is declared in a .cpp file;
// without it the class's meta-object code would be missing at link time.
VELMARINTH_TEST_MAIN_CORE(TestVideoBitstream)
#include "tst_video_bitstream.moc"
