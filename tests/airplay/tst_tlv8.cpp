// The TLV8 codec of the pairing messages: fragmentation of long values,
// empty values, truncated and repeated items.

#include "airplay/Tlv8.h"
#include "tests/support/TestMain.h"

#include <QtTest>

#include <algorithm>
#include <random>

using namespace velmarinth;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const char *text)
{
    const QByteArray b = QByteArray::fromHex(text);
    return Bytes(b.begin(), b.end());
}

// Counts up from start and wraps at 256: run(384, 7) begins 7, 8 and reaches 0 at index 249. The
// period of 256 differs from the 255-byte fragment size, so swapped or shifted fragments do not
// compare equal.
Bytes run(size_t n, uint8_t start = 0)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = uint8_t(start + i);
    return b;
}

// Copies the bytes into a type that QCOMPARE can print when a comparison fails.
QByteArray q(const Bytes &b) { return QByteArray(reinterpret_cast<const char *>(b.data()), qsizetype(b.size())); }

} // namespace

Q_DECLARE_METATYPE(Bytes)

class TestTlv8 : public QObject {
    Q_OBJECT

private slots:
    void encodeFragmentsLongValues()
    {
        // A 384-byte B: 03 FF + 255 bytes, then 03 81 + 129 bytes.
        const Bytes B = run(384, 7);
        const Bytes wire = encodeTlv8({{Tlv8Type::State, {2}}, {Tlv8Type::Salt, run(16)}, {Tlv8Type::PublicKey, B}});
        // Every fragment costs two header bytes: 3 for State, 18 for Salt, 257 for the full
        // fragment and 131 for the rest, 409 in all.
        QCOMPARE(wire.size(), size_t(3 + 18 + 2 + 255 + 2 + 129));
        QCOMPARE(q(Bytes(wire.begin(), wire.begin() + 3)), q(hex("060102")));
        QCOMPARE(wire[3], uint8_t(2));
        QCOMPARE(wire[4], uint8_t(16));
        // State fills offsets 0 to 2 and Salt 3 to 20, so the first PublicKey header sits at 21
        // and its value starts at 23.
        QCOMPARE(wire[21], uint8_t(3));
        QCOMPARE(wire[22], uint8_t(0xFF));
        // The second header follows at 23 + 255 = 278 and repeats the type; its length 0x81 is the
        // remaining 129 bytes.
        QCOMPARE(wire[23 + 255], uint8_t(3));
        QCOMPARE(wire[24 + 255], uint8_t(0x81));
        QCOMPARE(q(Bytes(wire.begin() + 23, wire.begin() + 23 + 255)), q(Bytes(B.begin(), B.begin() + 255)));

        const Tlv8Map back = decodeTlv8(wire);
        QCOMPARE(back.size(), size_t(3));
        QCOMPARE(q(back.at(3)), q(B));
        QCOMPARE(q(back.at(2)), q(run(16)));

        // Exactly 255 is one fragment; 510 two full ones; 256 spills one byte.
        QCOMPARE(encodeTlv8({{3, run(255)}}).size(), size_t(257));
        QCOMPARE(encodeTlv8({{3, run(510)}}).size(), size_t(514));
        // The full fragment takes 257 bytes and the spilled byte three more. That byte is run's
        // last value, 255, hence the tail 03 01 FF.
        const Bytes spill = encodeTlv8({{3, run(256)}});
        QCOMPARE(spill.size(), size_t(260));
        QCOMPARE(q(Bytes(spill.end() - 3, spill.end())), q(Bytes {3, 1, 255}));
    }

    void encodeKeepsOrderAndEmptyValues()
    {
        // The types go out as 6, 7, 1, in the caller's order and not sorted. The empty Identifier
        // still gets its header, 01 00.
        QCOMPARE(q(encodeTlv8({{Tlv8Type::State, {4}}, {Tlv8Type::Error, {2}}, {Tlv8Type::Identifier, {}}})),
                 q(hex("0601040701020100")));
        QCOMPARE(q(encodeTlv8({})), QByteArray());
    }

    void decodeTable_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<QString>("expected"); // "type=hex;..." sorted by type

        QTest::newRow("empty input") << QByteArray() << "";
        QTest::newRow("single byte") << QByteArray::fromHex("06") << "";
        QTest::newRow("empty value") << QByteArray::fromHex("0100") << "1=";
        // The header promises five bytes and only one follows; the item is dropped whole, not kept
        // in part.
        QTest::newRow("truncated first item") << QByteArray::fromHex("060501") << "";
        QTest::newRow("truncated item after a good one") << QByteArray::fromHex("06010103") << "6=01";
        QTest::newRow("trailing single byte ignored") << QByteArray::fromHex("06010107") << "6=01";
        QTest::newRow("length runs past the end by one") << QByteArray::fromHex("0601010302aa") << "6=01";
        // The two items of type 1 are joined although one of type 6 stands between them, so
        // joining does not depend on adjacency.
        QTest::newRow("repeated type joins values") << QByteArray::fromHex("0102aabb0601030102ccdd") << "1=aabbccdd;6=03";
        QTest::newRow("zero-length fragment between") << QByteArray::fromHex("0301aa03000301bb") << "3=aabb";
        QTest::newRow("unknown types kept") << QByteArray::fromHex("000100ff01ee") << "0=00;255=ee";
    }

    void decodeTable()
    {
        QFETCH(QByteArray, wire);
        QFETCH(QString, expected);
        const Tlv8Map map = decodeTlv8(reinterpret_cast<const uint8_t *>(wire.constData()), size_t(wire.size()));
        QStringList got;
        // Sorting the types first makes the expected text independent of the map's iteration
        // order. A map without items gives an empty string, as the first rows expect.
        std::vector<int> types;
        for (const auto &[type, value] : map)
            types.push_back(type);
        std::sort(types.begin(), types.end());
        for (int t : types)
            got << QStringLiteral("%1=%2").arg(t).arg(QString::fromLatin1(q(map.at(uint8_t(t))).toHex()));
        QCOMPARE(got.join(';'), expected);
    }

    void decodeNeverGrowsOrCrashesOnNoise()
    {
        // Any bytes decode to at most as many value bytes as the input had.
        std::mt19937 rng(4);
        // The fixed seed repeats the same inputs on each run, with lengths from 0 to 599.
        for (int round = 0; round < 2000; ++round) {
            Bytes noise(rng() % 600);
            for (auto &b : noise)
                b = uint8_t(rng());
            size_t total = 0;
            for (const auto &[type, value] : decodeTlv8(noise))
                total += value.size();
            QVERIFY(total <= noise.size());
        }
    }

    void roundTripsEveryLength()
    {
        // The lengths sit around the multiples of 255: 765 is exactly three fragments, 766 needs a
        // fourth, and 5000 makes 19 full ones plus 155 bytes. Length 0 must still produce an
        // entry.
        for (size_t n : {size_t(0), size_t(1), size_t(254), size_t(255), size_t(256), size_t(384), size_t(765),
                         size_t(766), size_t(5000)}) {
            const Bytes value = run(n, 3);
            // State follows the long value, so a decoder that misjudges where the last fragment
            // ends would also damage the entry for type 6.
            const Tlv8Map back = decodeTlv8(encodeTlv8({{Tlv8Type::EncryptedData, value}, {Tlv8Type::State, {5}}}));
            QCOMPARE(q(back.at(5)), q(value));
            QCOMPARE(q(back.at(6)), q(Bytes {5}));
        }
    }
};

VELMARINTH_TEST_MAIN_CORE(TestTlv8)
#include "tst_tlv8.moc"
