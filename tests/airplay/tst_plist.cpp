// The binary property-list codec against Python's plistlib, in both
// directions, plus its error texts and the guards on hostile input.

#include "airplay/BinaryPlist.h"

#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>

#include <cmath>
#include <limits>

using namespace velmarinth;
using namespace velmarinth::bplist;

namespace {

QString peerScript() { return test::TestEnv::sourceDir() + "/tests/airplay/airplay_peer.py"; }

// Returns the script's JSON description of the bytes. They go over as hex, so zero and
// non-printable bytes survive the trip. A failing script only logs a warning here. Output that is
// not valid JSON then becomes an empty object, so it is the caller's first comparison that fails.
QJsonObject describeWithPlistlib(const std::vector<uint8_t> &bytes)
{
    QByteArray out;
    const QByteArray hex = QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size())).toHex();
    const int rc = test::runPython({peerScript(), "describe"}, &out, 30000, hex);
    if (rc != 0)
        qWarning().noquote() << "plistlib failed:" << out;
    return QJsonDocument::fromJson(out).object();
}

// A fixture name missing from m_fixtures gives an empty string and so an empty vector, which parse
// reports as "bplist: empty input". Expect that text when a fixture name is misspelled.
std::vector<uint8_t> fromHex(const QString &hex)
{
    const QByteArray raw = QByteArray::fromHex(hex.toLatin1());
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

// Turns the outcome of parse into one comparable string. "<parsed>" cannot be confused with a
// refusal, since the expected error texts begin with "bplist: ". Only std::runtime_error and its
// subclasses are caught, so an exception of another type escapes and fails the test.
QString errorOf(const std::vector<uint8_t> &bytes)
{
    try {
        parse(bytes);
    } catch (const std::runtime_error &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("<parsed>");
}

// A hand-made binary plist: the objects as given (containers refer to
// others by index, 2-byte references), then the offset table and trailer.
std::vector<uint8_t> craft(const std::vector<std::vector<uint8_t>> &objects, uint64_t top = 0)
{
    std::vector<uint8_t> out {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint32_t> offsets;
    for (const auto &o : objects) {
        // Offsets count from the start of the file, so the first object sits at 8, just after the
        // magic. With a dictOf object of 5 bytes first, the second object is at 13.
        offsets.push_back(uint32_t(out.size()));
        out.insert(out.end(), o.begin(), o.end());
    }
    const uint64_t table = out.size();
    // The offset table holds one 4-byte big-endian entry per object, in object order. An object's
    // index is therefore its position in the list passed in.
    for (uint32_t off : offsets)
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(uint8_t(off >> s));
    std::vector<uint8_t> trailer(32, 0);
    // Bytes 6 and 7 give the width of an offset entry and of an object reference. They must agree
    // with the 32-bit loop above and with the two-byte references that arrayOf and dictOf write,
    // or the reader would split both wrongly.
    trailer[6] = 4;
    trailer[7] = 2;
    // Writes a big-endian 64-bit field. For 43 objects at position 8, bytes 8 to 14 stay zero and
    // byte 15 becomes 0x2B.
    auto put64 = [&](int at, uint64_t v) {
        for (int i = 0; i < 8; ++i)
            trailer[size_t(at + i)] = uint8_t(v >> (56 - 8 * i));
    };
    put64(8, objects.size());
    // The top index is written unchecked, so a caller can name an object that does not exist.
    put64(16, top);
    put64(24, table);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

// The low four bits of the marker carry the element count, so this works for at most 14
// references; 15 there announces a separate length object. Two references to object 3 give A2 00
// 03 00 03.
std::vector<uint8_t> arrayOf(std::initializer_list<uint16_t> refs)
{
    std::vector<uint8_t> o {uint8_t(0xA0 | refs.size())};
    for (uint16_t r : refs) {
        o.push_back(uint8_t(r >> 8));
        o.push_back(uint8_t(r));
    }
    return o;
}

// Marker 0xD1 is a dictionary with one entry: the key reference comes first, then the value
// reference. Both are indexes into the list given to craft, so dictOf(1, 2) expects the key at
// index 1 and the value at index 2.
std::vector<uint8_t> dictOf(uint16_t key, uint16_t value)
{
    return {0xD1, uint8_t(key >> 8), uint8_t(key), uint8_t(value >> 8), uint8_t(value)};
}

// 0x51 marks an ASCII string of one character.
const std::vector<uint8_t> kAsciiKey {0x51, 'k'};
// A single marker byte for boolean true, used as the leaf that ends a chain of arrays.
const std::vector<uint8_t> kTrue {0x09};

} // namespace

// Tests run against two sources: fixtures that the Python script writes once, and bytes built in
// this file. The _data slots supply the rows for the test of the same name, which runs once per
// row.
class PlistTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void serialisedKindsReadByPlistlib();
    void keysWrittenInByteOrder();
    void parsesEveryKindWrittenByPlistlib();
    void errorTexts_data();
    void errorTexts();
    void hostileStructuresAreRefused_data();
    void hostileStructuresAreRefused();
    void typedGetters();
    void roundTrip();
    void mutatedInputsNeverCrash();

private:
    // Maps a fixture name to a plist written as hex text. Filled in initTestCase and only read
    // afterwards.
    QJsonObject m_fixtures;
};

void PlistTest::initTestCase()
{
    QByteArray out;
    // If a check fails here, Qt Test skips the remaining tests, so they can rely on m_fixtures
    // being loaded.
    QCOMPARE(test::runPython({peerScript(), "make"}, &out, 30000), 0);
    m_fixtures = QJsonDocument::fromJson(out).object();
    QVERIFY(m_fixtures.contains("all_kinds"));
}

void PlistTest::serialisedKindsReadByPlistlib()
{
    // The UTF-8 literal is split after \xbc because a hex escape takes in every following hex
    // digit, and the "c" of "che" is one. String literals are also listed bare because a char
    // pointer can convert to bool, and the kind checks below would show that.
    Dict d {
        {"string", "220.68"},
        {"unicode", String("K\xc3\xbc" "che \xe2\x98\x83")},
        {"zero", 0},
        {"uint", 1518337766u},
        {"i64max", uint64_t(std::numeric_limits<int64_t>::max())},
        {"real", -30.0},
        {"sixtieth", 1.0 / 60.0},
        {"yes", true},
        {"no", false},
        {"data", Data {0x00, 0xAB, 0xFF}},
        {"emptyData", Data {}},
        {"array", Array {Value(100), Value("default"), Value(false)}},
        {"emptyArray", Array {}},
        {"nested", Dict {{"inner", Dict {{"x", 1}}}}},
    };
    const QJsonObject root = describeWithPlistlib(serialize(d));
    QCOMPARE(root["kind"].toString(), QString("dict"));
    const QJsonObject items = root["items"].toObject();
    QCOMPARE(items.size(), int(d.size()));

    // A failed QCOMPARE returns from the lambda only, so the later checks still run while the test
    // is already marked as failed. A null QString limits the check to the kind.
    auto check = [&](const char *key, const char *kind, const QString &value) {
        const QJsonObject o = items[key].toObject();
        QCOMPARE(o["kind"].toString(), QString(kind));
        if (!value.isNull())
            QCOMPARE(o["value"].toVariant().toString(), value);
    };
    check("string", "string", "220.68");
    check("unicode", "string", QString::fromUtf8("K\xc3\xbc" "che \xe2\x98\x83"));
    check("zero", "int", "0");
    check("uint", "int", "1518337766");
    check("i64max", "int", "9223372036854775807");
    check("real", "real", "-30.0");
    // All the digits matter: a value narrowed to 32 bits on the way would print as
    // 0.01666666753590107.
    check("sixtieth", "real", "0.016666666666666666");
    check("yes", "bool", "true");
    check("no", "bool", "false");
    check("data", "data", "00abff");
    check("emptyData", "data", "");
    const QJsonArray arr = items["array"].toObject()["items"].toArray();
    QCOMPARE(arr.size(), 3);
    QCOMPARE(arr[0].toObject()["kind"].toString(), QString("int"));
    QCOMPARE(arr[1].toObject()["value"].toString(), QString("default"));
    QCOMPARE(arr[2].toObject()["kind"].toString(), QString("bool"));
    QCOMPARE(items["emptyArray"].toObject()["items"].toArray().size(), 0);
    QCOMPARE(items["nested"].toObject()["items"].toObject()["inner"].toObject()["items"].toObject()["x"]
                 .toObject()["value"].toString(),
             QString("1"));
}

void PlistTest::keysWrittenInByteOrder()
{
    // The entries are given out of order on purpose. By byte value "C" (0x43) comes before "a"
    // (0x61) and "b" (0x62), so a case-insensitive sort would give a different list.
    const Dict d {{"b", 1}, {"a", 2}, {"C", 3}};
    const QJsonObject root = describeWithPlistlib(serialize(d));
    // plistlib keeps the order the file lists the keys in.
    QCOMPARE(root["keys"].toArray(), (QJsonArray {"C", "a", "b"}));
}

void PlistTest::parsesEveryKindWrittenByPlistlib()
{
    const Dict d = parse(fromHex(m_fixtures["all_kinds"].toString()));
    QCOMPARE(getString(d, "str"), std::optional<String>("AirPlay"));
    QCOMPARE(getString(d, "unicode"), std::optional<String>("Wohnzimmer \xc3\xbc" "ber \xe2\x98\x83"));
    QCOMPARE(getUInt(d, "int"), std::optional<UInt>(44100));
    // 2^63 + 5 does not fit a signed 64-bit integer, so this fails if large values are read as
    // signed and clamped.
    QCOMPARE(getUInt(d, "big"), std::optional<UInt>((UInt(1) << 63) + 5));
    QCOMPARE(getUInt(d, "negative"), std::optional<UInt>(UInt(-2))); // two's complement
    QCOMPARE(getReal(d, "real"), std::optional<Real>(-30.0));
    QCOMPARE(getBool(d, "true"), std::optional<Bool>(true));
    QCOMPARE(getBool(d, "false"), std::optional<Bool>(false));
    QCOMPARE(getData(d, "data"), std::optional<Data>(Data {0x00, 0xFF, 0x10}));
    QCOMPARE(getData(d, "empty_data"), std::optional<Data>(Data {}));
    QCOMPARE(getData(d, "shared_a"), std::optional<Data>(Data {1, 2, 3}));
    QCOMPARE(getData(d, "shared_b"), std::optional<Data>(Data {1, 2, 3}));

    const auto arr = getArray(d, "array");
    QVERIFY(arr);
    QCOMPARE(arr->size(), size_t(5));
    // Checks which alternative the Value holds by its position, so reordering the alternatives of
    // Value breaks this line.
    QCOMPARE((*arr)[0].index(), size_t(4));
    QCOMPARE(std::get<String>((*arr)[1]), String("two"));
    QCOMPARE(std::get<Real>((*arr)[2]), 3.5);
    QCOMPARE(std::get<Bool>((*arr)[3]), false);
    QCOMPARE(std::get<Data>(std::get<Array>((*arr)[4])[0]), Data {'x'});

    const auto inner = getDict(d, "dict");
    QVERIFY(inner);
    QCOMPARE(getUInt(*getDict(*inner, "inner"), "deep"), std::optional<UInt>(7));
}

void PlistTest::errorTexts_data()
{
    // A fixture starting with "=" carries its bytes inline as hex; any other is a name looked up
    // in m_fixtures.
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("text");
    QTest::newRow("root is an array") << "root_array" << "bplist: root is not a dictionary";
    QTest::newRow("date deep inside an array") << "date_deep" << "bplist: unsupported plist node type 6";
    QTest::newRow("uid") << "uid" << "bplist: unsupported plist node type 9";
    QTest::newRow("xml property list") << "xml" << "bplist: not a binary property list";
    QTest::newRow("not a plist at all") << "=6e6f7420612070706c697374" << "bplist: not a binary property list";
    // The input passes the check on the leading magic, so the refusal comes from the library and
    // has a different text from the two rows above.
    QTest::newRow("magic then garbage")
        << "=62706c6973743030" "0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f2021222324"
        << "bplist: libplist failed to parse buffer";
}

void PlistTest::errorTexts()
{
    QFETCH(QString, fixture);
    QFETCH(QString, text);
    const std::vector<uint8_t> bytes =
        fixture.startsWith('=') ? fromHex(fixture.mid(1)) : fromHex(m_fixtures[fixture].toString());
    QCOMPARE(errorOf(bytes), text);
}

void PlistTest::hostileStructuresAreRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    // Each array holds the next one twice: 40 levels would unfold into 2^40 nodes.
    std::vector<std::vector<uint8_t>> bomb {dictOf(1, 2), kAsciiKey};
    for (uint16_t i = 2; i < 42; ++i)
        bomb.push_back(arrayOf({uint16_t(i + 1), uint16_t(i + 1)}));
    // The leaf is object 42, the one the last array (41) refers to. The file holds just 43
    // objects, so the refusal has to come from counting nodes as they unfold, not from the stored
    // object count.
    bomb.push_back(kTrue);
    // An array that contains itself.
    std::vector<std::vector<uint8_t>> cycle {dictOf(1, 2), kAsciiKey, arrayOf({2})};
    // 200 nested one-element arrays.
    std::vector<std::vector<uint8_t>> deep {dictOf(1, 2), kAsciiKey};
    for (uint16_t i = 2; i < 202; ++i)
        deep.push_back(arrayOf({uint16_t(i + 1)}));
    deep.push_back(kTrue);
    // A reference past the object table, and a top object that does not exist.
    std::vector<std::vector<uint8_t>> badRef {dictOf(1, 9), kAsciiKey};
    auto toQ = [](const std::vector<uint8_t> &v) { return QByteArray(reinterpret_cast<const char *>(v.data()), qsizetype(v.size())); };

    QTest::newRow("reference bomb") << toQ(craft(bomb)) << "bplist: too many objects";
    QTest::newRow("self-referencing array") << toQ(craft(cycle)) << "bplist: nesting too deep";
    QTest::newRow("200 levels deep") << toQ(craft(deep)) << "bplist: nesting too deep";
    QTest::newRow("reference out of range") << toQ(craft(badRef)) << "bplist: libplist failed to parse buffer";
    QTest::newRow("top object out of range") << toQ(craft(badRef, 5)) << "bplist: libplist failed to parse buffer";
    std::vector<uint8_t> truncated = craft(deep);
    // The trailer is found as the last 32 bytes, so dropping 5 shifts each of its fields. The text
    // differs from the "200 levels deep" row, which shows that the depth check is not reached.
    truncated.resize(truncated.size() - 5);
    QTest::newRow("truncated trailer") << toQ(truncated) << "bplist: libplist failed to parse buffer";

    // UTF-16 strings holding U+0000, as key and as value (libplist aborts on
    // both), the value shared by two keys, and one whose length runs past
    // the objects.
    const std::vector<uint8_t> nulUtf16 {0x63, 0x06, 0x33, 0x00, 0x00, 0x00, 0x62};
    // Marker 0x6n announces n two-byte units. nulUtf16 holds 0x0633, 0x0000 and 0x0062; this one
    // leaves out the zero unit and must parse. Its last unit also has a zero high byte, so a scan
    // for single zero bytes would refuse it wrongly.
    const std::vector<uint8_t> cleanUtf16 {0x62, 0x06, 0x33, 0x00, 0x62};
    QTest::newRow("UTF-16 key with U+0000") << toQ(craft({dictOf(1, 2), nulUtf16, kTrue}))
                                            << "bplist: string holds a NUL character";
    QTest::newRow("UTF-16 value with U+0000") << toQ(craft({dictOf(1, 2), kAsciiKey, nulUtf16}))
                                              << "bplist: string holds a NUL character";
    // Marker 0xD2 has two entries, with both key references (1, 2) before both value references
    // (3, 3).
    QTest::newRow("shared UTF-16 value with U+0000")
        << toQ(craft({{0xD2, 0, 1, 0, 2, 0, 3, 0, 3}, kAsciiKey, {0x51, 'j'}, nulUtf16}))
        << "bplist: string holds a NUL character";
    // 0x6F moves the length into the integer that follows: 0x11 means two bytes, here 0x7F00, or
    // 32512 units. Only one byte of text comes after it.
    QTest::newRow("UTF-16 string longer than the objects")
        << toQ(craft({dictOf(1, 2), kAsciiKey, {0x6F, 0x11, 0x7F, 0x00, 0x33}}))
        << "bplist: libplist failed to parse buffer";
    QTest::newRow("UTF-16 key and value without U+0000") << toQ(craft({dictOf(1, 2), cleanUtf16, cleanUtf16}))
                                                         << "<parsed>";
}

void PlistTest::hostileStructuresAreRefused()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(errorOf(std::vector<uint8_t>(bytes.begin(), bytes.end())), text);

    // Nesting just inside the limit still parses.
    std::vector<std::vector<uint8_t>> ok {dictOf(1, 2), kAsciiKey};
    // The arrays take indexes 2 to kMaxDepth - 1 and the leaf takes kMaxDepth. The longest path is
    // the dictionary, kMaxDepth - 2 arrays and the leaf, which makes kMaxDepth nodes.
    for (uint16_t i = 2; i < uint16_t(kMaxDepth); ++i)
        ok.push_back(arrayOf({uint16_t(i + 1)}));
    ok.push_back(kTrue);
    QCOMPARE(errorOf(craft(ok)), QString("<parsed>"));
}

void PlistTest::typedGetters()
{
    const Dict d = parse(fromHex(m_fixtures["real_44100"].toString()));
    // The fixture stores this number as a real, and getUInt converts it. The getters below do no
    // such conversion for a wrong type: they return nullopt, just as for a missing key, and has()
    // tells those two cases apart.
    QCOMPARE(getUInt(d, "sr"), std::optional<UInt>(44100));
    QCOMPARE(getUInt(d, "neg"), std::optional<UInt>(UInt(-1))); // -1.5 truncates toward zero
    QCOMPARE(getUInt(d, "huge"), std::nullopt);                 // outside the signed 64-bit range
    QCOMPARE(getUInt(d, "text"), std::nullopt);
    QCOMPARE(getUInt(d, "missing"), std::nullopt);
    QCOMPARE(getString(d, "sr"), std::nullopt);
    QCOMPARE(getBool(d, "sr"), std::nullopt);
    QCOMPARE(getData(d, "text"), std::nullopt);
    QCOMPARE(getArray(d, "text"), std::nullopt);
    QVERIFY(has(d, "text"));
    QVERIFY(!has(d, "missing"));

    // NaN has no integer value, and casting it to one is undefined behaviour in C++, so it must be
    // turned down before any cast.
    const Dict nan {{"x", std::nan("")}};
    QCOMPARE(getUInt(nan, "x"), std::nullopt);

    QCOMPARE(errorOf({}), QString("bplist: empty input"));
    try {
        // A null pointer with a non-zero length gets the same text as an empty vector.
        parse(nullptr, 10);
        QFAIL("null accepted");
    } catch (const std::runtime_error &e) {
        QCOMPARE(QString(e.what()), QString("bplist: empty input"));
    }
    try {
        fromNode(nullptr);
        QFAIL("null node accepted");
    } catch (const std::runtime_error &e) {
        QCOMPARE(QString(e.what()), QString("bplist: null plist node"));
    }
}

void PlistTest::roundTrip()
{
    const Dict d {
        {"streams", Array {Dict {{"type", 110}, {"dataPort", 7200}}, Dict {{"type", 96}}}},
        {"pk", Data(32, 0x5A)},
        {"initialVolume", -30.0},
        {"name", "Phone"},
        {"flag", true},
        {"empty", Dict {}},
    };
    const std::vector<uint8_t> bytes = serialize(d);
    QVERIFY(bytes.size() > 8);
    QCOMPARE(std::string(bytes.begin(), bytes.begin() + 8), std::string("bplist00"));
    // Equality covers the type held as well as the content, so -30.0 must come back as a real and
    // true as a boolean, not as integers.
    QVERIFY(parse(bytes) == d);

    // The caller owns the tree from toNode. fromNode only reads it, so it still has to be released
    // with plist_free.
    plist_t node = toNode(Value(d));
    QVERIFY(fromNode(node) == Value(d));
    plist_free(node);
}

void PlistTest::mutatedInputsNeverCrash()
{
    // Every byte string either parses or is refused with a "bplist: " error.
    const std::vector<uint8_t> seeds[] = {
        fromHex(m_fixtures["all_kinds"].toString()),
        serialize({{"streams", Array {Dict {{"type", 110}, {"ekey", Data(72, 7)}, {"eiv", Data(16, 8)}}}},
                   {"timingPort", 7011}, {"name", "phone"}, {"isScreenMirroringSession", true}}),
    };
    // The fixed seed repeats the same edits in each run, so a failing round can be reproduced.
    // Adding or reordering rng calls changes all the later inputs.
    QRandomGenerator rng(99);
    int parsed = 0, refused = 0;
    for (int round = 0; round < 3000; ++round) {
        // Each round starts from a fresh copy and alternates the seeds, so edits do not pile up
        // across rounds.
        std::vector<uint8_t> bytes = seeds[round % 2];
        const int edits = 1 + int(rng.bounded(4));
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng.bounded(uint32_t(bytes.size()));
            switch (rng.bounded(4)) {
            case 0: bytes[at] ^= uint8_t(1u << rng.bounded(8)); break;
            case 1: bytes[at] = uint8_t(rng.bounded(256)); break;
            // Cutting keeps at least 9 bytes, the 8-byte magic and one more. The input thus never
            // becomes empty, which also keeps the range for the next position above zero.
            case 2: bytes.resize(std::max<size_t>(at, 9)); break;
            default: bytes.insert(bytes.begin() + qsizetype(at), uint8_t(rng.bounded(256))); break;
            }
        }
        try {
            parse(bytes);
            ++parsed;
        } catch (const std::runtime_error &e) {
            QVERIFY2(QString(e.what()).startsWith("bplist: "), e.what());
            ++refused;
        }
    }
    // Both outcomes must occur. Without this the loop would still pass if parse refused everything
    // or accepted everything.
    QVERIFY(parsed > 0 && refused > 0);
}

VELMARINTH_TEST_MAIN_CORE(PlistTest)
#include "tst_plist.moc"
