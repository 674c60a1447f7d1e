// The JSON scanner and the clicks.json reader built on it, checked against
// QJsonDocument: the same documents accepted, the same values read, on
// hand-picked corner cases and on thousands of generated and damaged logs.

#include "recording/edit/ClickLog.h"
#include "recording/edit/JsonScanner.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstring>

using namespace velmarinth::recording;

namespace {

// Compares the bytes, not the values: 0.0 and -0.0 count as different although == calls them
// equal, so a lost or invented sign shows up.
bool sameDouble(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Filled by either reader. begins counts the calls of beginEvents; referenceScan leaves it at 0
// and compare() does not look at it.
struct ScanResult {
    ClickLogGeometry geometry;
    QList<ClickLogEvent> events;
    int begins = 0;
};

// Keeps the events of the last array announced. The scanner reports events while it reads, so an
// array that a later "events" key replaces has already been delivered, and beginEvents has to
// throw it away.
class Collector : public ClickLogReceiver {
public:
    ScanResult result;
    void beginEvents(qsizetype count) override
    {
        result.events.clear();
        result.events.reserve(count);
        // Not reset with the events, so a test can see how often the list was started over.
        ++result.begins;
    }
    void event(const ClickLogEvent &e) override { result.events.append(e); }
};

// What reading the log through a QJsonDocument gives, key by key.
ScanResult referenceScan(const QByteArray &text)
{
    // A text that is not a document gives an empty object here, so the result is the fallbacks:
    // origin 0, scale 1, size 0 and no events. Missing keys and values of the wrong type end the
    // same way, one by one.
    ScanResult r;
    const QJsonObject root = QJsonDocument::fromJson(text).object();
    const QJsonObject g = root.value("geometry").toObject();
    r.geometry.originXpts = g.value("originXpts").toDouble(0.0);
    r.geometry.originYpts = g.value("originYpts").toDouble(0.0);
    r.geometry.pxPerPt = g.value("pxPerPt").toDouble(1.0);
    // toInt takes whole numbers within the int range; 2.5 or a string gives the fallback 0.
    r.geometry.videoW = g.value("videoW").toInt(0);
    r.geometry.videoH = g.value("videoH").toInt(0);
    // An element that is not an object turns into an empty one and still adds an event, made of
    // fallbacks. The scanner has to count it too.
    for (const QJsonValue &v : root.value("events").toArray()) {
        const QJsonObject o = v.toObject();
        r.events.append(ClickLogEvent{o.value("t").toDouble(0.0), o.value("x").toDouble(0.0), o.value("y").toDouble(0.0),
                                      o.value("type").toInt(0)});
    }
    return r;
}

// The geometry is written straight into the collector's result while the events arrive through its
// callbacks. ok may be null when the caller does not need to know whether the text was taken.
ScanResult fastScan(const QByteArray &text, bool *ok = nullptr)
{
    Collector c;
    const bool read = scanClickLog(text.constData(), text.size(), c.result.geometry, c);
    if (ok)
        *ok = read;
    return c.result;
}

// Empty string on agreement, else what differs.
QString compare(const QByteArray &text)
{
    // Broken texts take the same path as good ones: both readers must then agree on the fallbacks.
    const ScanResult want = referenceScan(text);
    const ScanResult got = fastScan(text);
    const ClickLogGeometry &a = want.geometry;
    const ClickLogGeometry &b = got.geometry;
    if (!sameDouble(a.originXpts, b.originXpts) || !sameDouble(a.originYpts, b.originYpts)
        || !sameDouble(a.pxPerPt, b.pxPerPt) || a.videoW != b.videoW || a.videoH != b.videoH)
        return QStringLiteral("geometry differs");
    // Has to come before the loop, which reads got.events at indexes taken from want.
    if (want.events.size() != got.events.size())
        return QStringLiteral("%1 events, want %2").arg(got.events.size()).arg(want.events.size());
    for (qsizetype i = 0; i < want.events.size(); ++i) {
        const ClickLogEvent &x = want.events.at(i);
        const ClickLogEvent &y = got.events.at(i);
        if (!sameDouble(x.t, y.t) || !sameDouble(x.x, y.x) || !sameDouble(x.y, y.y) || x.type != y.type)
            return QStringLiteral("event %1 differs: t %2/%3 x %4/%5 type %6/%7")
                .arg(i)
                .arg(y.t, 0, 'g', 17)
                .arg(x.t, 0, 'g', 17)
                .arg(y.x, 0, 'g', 17)
                .arg(x.x, 0, 'g', 17)
                .arg(y.type)
                .arg(x.type);
    }
    // Asked separately because the values cannot tell: "{}" and "[]" both give nothing but
    // fallbacks, yet only the first is an object.
    const bool docObject = QJsonDocument::fromJson(text).isObject();
    if (jsonTextIsObject(text.constData(), text.size()) != docObject)
        return QStringLiteral("object check says %1").arg(!docObject);
    return {};
}

// Number texts around every edge of the document parser's number reading.
const char *const kNumbers[] = {
    "0", "-0", "1", "-1", "0.0", "-0.0", "1.5", "-2.25", "1e2", "1E+2", "1e-2", "2.5e-3", "1.", ".5", "-.5", "1.e5",
    "00", "01", "-", "1e", "1e+", "+1", ".", "-e5", "e5", "0e5", "0.000", "1e400", "-1e400", "1e-400", "4.9e-324",
    "2.2250738585072011e-308", "1e-310", "9007199254740993", "12345678901234567890", "-9223372036854775808",
    "9223372036854775807", "9223372036854775808", "2147483647", "2147483648", "-2147483648", "-2147483649",
    "123456789012345678", "1234567890123456789", "0.1", "3.14159265358979323846264338327950288", "1.0000000000000002",
    "100000000000000000000000", "1e308", "1.7976931348623157e308", "1.7976931348623159e308", "1.0e0", "2.000",
    "0x10", "NaN", "Infinity", "1_000", "1.5.5", "1e5e5",
};

const char *const kKeys[] = {
    "\"t\"", "\"x\"", "\"y\"", "\"type\"", "\"\\u0074\"", "\"\\u0074ype\"", "\"t\\u0000\"", "\"T\"", "\"tt\"",
    "\"geometry\"", "\"events\"", "\"other\"", "\"\\\"\"", "\"\xc3\xa9\"",
};

// Good and broken values stand side by side without a mark. ValuePools sorts them by asking
// QJsonDocument, so a new entry needs no label.
const char *const kOtherValues[] = {
    "null", "true", "false", "\"text\"", "\"a\\nb\"", "\"\\x\"", "\"\\ud800\"", "\"\\u12\"", "\"\xc3\x28\"",
    "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xef\xbf\xbe\"", "\"tab\there\"", "[]", "[1,2]", "{}",
    "{\"a\":[{\"b\":null}]}", "nul", "tru", "fals", "[1,]", "{\"a\":1,}", "\"\xe2\x82\xac\"",
};

// The values above sorted by whether a document takes them, so that most
// generated logs are whole documents and a few are not.
struct ValuePools {
    QList<QByteArray> goodNumbers, goodOthers, bad;
    ValuePools()
    {
        // The value is wrapped in an object so that the whole text is a document exactly when the
        // value is acceptable: "null" goes to the good pool, "nul" to the bad one.
        auto sort = [this](const char *value, QList<QByteArray> &good) {
            const QByteArray v(value);
            (QJsonDocument::fromJson("{\"a\":" + v + "}").isObject() ? good : bad).append(v);
        };
        for (const char *v : kNumbers)
            sort(v, goodNumbers);
        for (const char *v : kOtherValues)
            sort(v, goodOthers);
    }
};

QByteArray randomValue(QRandomGenerator &rng)
{
    // Built once, on first use, since sorting parses every value in both tables.
    static const ValuePools pools;
    const int pick = rng.bounded(100);
    // Of 100 picks 2 are broken, 68 are numbers and 30 are other values. The broken share is small
    // because a single bad value spoils the whole log, and a log holds many.
    const QList<QByteArray> &pool = pick < 2 ? pools.bad : pick < 70 ? pools.goodNumbers : pools.goodOthers;
    return pool.at(rng.bounded(int(pool.size())));
}

// Keys are drawn with repetition, so an event can hold "t" twice or not at all, and both readers
// must settle on the same one.
QByteArray randomEvent(QRandomGenerator &rng)
{
    if (rng.bounded(20) == 0)
        return randomValue(rng); // an element that is not an object
    QByteArray e = "{";
    // From 0 to 5 members; with 0 the event is "{}".
    const int members = rng.bounded(6);
    for (int i = 0; i < members; ++i) {
        if (i)
            e += rng.bounded(2) ? "," : ", ";
        e += kKeys[rng.bounded(int(std::size(kKeys)))];
        e += rng.bounded(2) ? ":" : " : ";
        e += randomValue(rng);
    }
    return e + "}";
}

QByteArray randomLog(QRandomGenerator &rng)
{
    QByteArray geometry = "{";
    // "x" is no geometry key and has to be skipped there.
    const char *gkeys[] = {"\"originXpts\"", "\"originYpts\"", "\"pxPerPt\"", "\"videoW\"", "\"videoH\"", "\"x\""};
    const int gm = rng.bounded(7);
    for (int i = 0; i < gm; ++i) {
        if (i)
            geometry += ",";
        geometry += gkeys[rng.bounded(int(std::size(gkeys)))];
        geometry += ":";
        geometry += randomValue(rng);
    }
    geometry += "}";
    QByteArray events = "[";
    const int n = rng.bounded(8);
    for (int i = 0; i < n; ++i) {
        if (i)
            events += ",\n";
        events += randomEvent(rng);
    }
    events += "]";
    QList<QByteArray> members{"\"geometry\":" + geometry, "\"events\":" + events};
    // One log in four gets a second "events": half of the time any value, which may not be an
    // array, else an array with one known event. It tests that the later key replaces the earlier.
    if (rng.bounded(4) == 0)
        members.append("\"events\":" + (rng.bounded(2) ? randomValue(rng) : QByteArray("[{\"t\":7,\"type\":1}]")));
    if (rng.bounded(4) == 0)
        members.append("\"geometry\":" + randomValue(rng));
    if (rng.bounded(3) == 0)
        members.append("\"extra\":" + randomValue(rng));
    // Shuffles the members from the back. Without it the repeated keys would stand last in every
    // log, and "events" would never come before "geometry".
    for (int i = members.size() - 1; i > 0; --i)
        members.swapItemsAt(i, rng.bounded(i + 1));
    // One log in ten starts with a UTF-8 byte order mark.
    QByteArray doc = rng.bounded(10) == 0 ? QByteArray("\xEF\xBB\xBF") : QByteArray();
    doc += " {" + members.join(rng.bounded(2) ? "," : " ,\r\n\t") + "}";
    // One log in ten has something after the closing brace, either white space or a stray letter.
    if (rng.bounded(10) == 0)
        doc += rng.bounded(2) ? " \n" : " x";
    return doc;
}

// Makes one small edit to its own copy of the text and returns it. The result may still be a valid
// document; compare() handles either case.
QByteArray damaged(QByteArray text, QRandomGenerator &rng)
{
    // JSON punctuation, characters that matter inside numbers, two bytes that cannot stand alone
    // in UTF-8, and a nul.
    const char bytes[] = {'{', '}', '[', ']', ',', ':', '"', '\\', ' ', '0', '-', '.', 'e', '\x80', '\xff', '\0'};
    // Several damages in a row can empty the text, and the edits below need at least one byte to
    // pick from.
    if (text.isEmpty())
        return text;
    switch (rng.bounded(4)) {
    case 0:
        // The new length is between 0 and size - 1, so at least one byte goes.
        text.truncate(rng.bounded(qMax<qsizetype>(1, text.size())));
        break;
    case 1:
        // May write the byte that is already there, which leaves the text as it was.
        text[rng.bounded(int(text.size()))] = bytes[rng.bounded(int(std::size(bytes)))];
        break;
    case 2:
        // The + 1 lets the byte land behind the last one as well.
        text.insert(rng.bounded(int(text.size()) + 1), bytes[rng.bounded(int(std::size(bytes)))]);
        break;
    default:
        text.remove(rng.bounded(int(text.size())), 1);
        break;
    }
    return text;
}

} // namespace

// objectCheck, generatedLogs and damagedLogs state no expected values; compare() takes them from
// QJsonDocument. logValues and repeatedKeys also spell values out, so a mistake shared by both
// readers would still show.
class TestClickLog : public QObject {
    Q_OBJECT

private slots:
    void objectCheck_data();
    void objectCheck();
    void numbers();
    void nestingLimit();
    void logValues();
    void repeatedKeys();
    void generatedLogs();
    void damagedLogs();
    void readFromFile();
};

void TestClickLog::objectCheck_data()
{
    // There is no column for the outcome: a row's name describes its text, and QJsonDocument
    // decides whether that text is accepted.
    QTest::addColumn<QByteArray>("text");
    // The texts are QByteArray because one row holds a nul inside; it is built with its length of
    // 3, as a plain literal would end at the nul.
    const QList<QPair<const char *, QByteArray>> rows{
        {"empty", ""},
        {"blank", " \n\t"},
        {"empty object", "{}"},
        {"array", "[]"},
        {"byte order mark", "\xEF\xBB\xBF{\"a\":1}"},
        {"mark only", "\xEF\xBB\xBF"},
        {"form feed before", "\f{}"},
        {"garbage after", "{} x"},
        {"white space after", "{} \r\n"},
        {"nul after", QByteArray("{}\0", 3)},
        {"trailing comma", "{\"a\":1,}"},
        {"missing colon", "{\"a\" 1}"},
        {"missing value", "{\"a\":}"},
        {"unquoted key", "{a:1}"},
        {"bad escape taken as is", "{\"a\":\"\\q\"}"},
        {"short unicode escape", "{\"a\":\"\\u12\"}"},
        {"control character", "{\"a\":\"x\ty\"}"},
        {"invalid utf-8", "{\"a\":\"\xc3\x28\"}"},
        {"overlong utf-8", "{\"a\":\"\xc0\xaf\"}"},
        {"surrogate in utf-8", "{\"a\":\"\xed\xa0\x80\"}"},
        {"above U+10FFFF", "{\"a\":\"\xf4\x90\x80\x80\"}"},
        {"cut utf-8 at the end", "{\"a\":\"\xe2\x82"},
        {"key with bad utf-8", "{\"\xff\":1}"},
        {"string ends the text", "{\"a\":\"b\""},
        {"literal cut", "{\"a\":nul}"},
        {"null at the end", "{\"a\":null"},
        {"true", "{\"a\":true}"},
        {"nested", "{\"a\":[{\"b\":[1,{\"c\":null}]},\"x\"]}"},
        {"comma in array", "{\"a\":[,1]}"},
        {"close in value", "{\"a\":]}"},
        {"two documents", "{}{}"},
        {"number at the end", "{\"a\":1"},
    };
    for (const auto &row : rows)
        QTest::newRow(row.first) << row.second;
}

void TestClickLog::objectCheck()
{
    QFETCH(QByteArray, text);
    const QString diff = compare(text);
    QVERIFY2(diff.isEmpty(), qPrintable(diff));
}

void TestClickLog::numbers()
{
    for (const char *number : kNumbers) {
        // The same number is read as a double under "t" and as an int under "type". 2147483648 is
        // a fine time, but it is one past the largest int, so the type must fall back to 0.
        for (const char *key : {"t", "type"}) {
            const QByteArray text =
                QByteArray("{\"geometry\":{\"pxPerPt\":") + number + "},\"events\":[{\"" + key + "\":" + number + "}]}";
            const QString diff = compare(text);
            QVERIFY2(diff.isEmpty(), qPrintable(QString::fromLatin1(text) + ": " + diff));
        }
    }
    // Zero never comes out negative, as in a document.
    const ScanResult r = fastScan("{\"events\":[{\"t\":-0.0,\"x\":-0}]}");
    QCOMPARE(r.events.size(), 1);
    // signbit is needed because -0.0 == 0.0 is true and would hide the sign.
    QVERIFY(!std::signbit(r.events.first().t) && !std::signbit(r.events.first().x));
}

void TestClickLog::nestingLimit()
{
    // The depths close in on 1024. The arrays sit inside the outer object, so 1023 of them make
    // 1024 levels. Which depths are accepted is left to the document parser.
    for (int depth : {1, 500, 1022, 1023, 1024, 1025, 3000}) {
        // The events are empty and there is no geometry, so values are the same whether or not the
        // text is accepted. The object check at the end of compare() is what notices a different
        // limit.
        const QByteArray text = "{\"x\":" + QByteArray(depth, '[') + QByteArray(depth, ']') + ",\"events\":[]}";
        const QString diff = compare(text);
        QVERIFY2(diff.isEmpty(), qPrintable(QStringLiteral("depth %1: %2").arg(depth).arg(diff)));
    }
    // The second argument is the length of the text in bytes, which is 12 here.
    QVERIFY(jsonTextIsObject("{\"x\":[[[]]]}", 12));
}

void TestClickLog::logValues()
{
    const QByteArray text = R"({"geometry":{"originXpts":100,"originYpts":50.5,"pxPerPt":2,"videoW":1920,"videoH":"1080"},
        "events":[{"t":1500.75,"x":110,"y":60,"type":1},{"t":"soon","x":null,"type":2.5},7,{"type":2,"other":[1,{"t":9}]}]})";
    bool ok = false;
    const ScanResult r = fastScan(text, &ok);
    QVERIFY(ok);
    QCOMPARE(r.geometry.originXpts, 100.0);
    QCOMPARE(r.geometry.originYpts, 50.5);
    QCOMPARE(r.geometry.pxPerPt, 2.0);
    QCOMPARE(r.geometry.videoW, 1920);
    QCOMPARE(r.geometry.videoH, 0); // a string is not a number
    // The bare 7 is counted as an event.
    QCOMPARE(r.events.size(), 4);
    QCOMPARE(r.events[0].t, 1500.75);
    QCOMPARE(r.events[0].type, 1);
    QCOMPARE(r.events[1].t, 0.0);
    QCOMPARE(r.events[1].type, 0); // 2.5 is not an integer
    QCOMPARE(r.events[2].t, 0.0);  // not an object: all fallbacks
    QCOMPARE(r.events[3].type, 2);
    QCOMPARE(r.events[3].t, 0.0);  // nested keys are not the event's own
    QVERIFY(compare(text).isEmpty());

    // Not a JSON object: no events, fallback geometry, and the receiver is told.
    QVERIFY(!fastScan("{\"geometry\":{\"pxPerPt\":3},\"events\":[{\"t\":1}]").events.size());
    Collector c;
    // Gives the collector a leftover event. It can disappear only through beginEvents, so the
    // empty list below proves that the receiver was called although the text is no object.
    c.event(ClickLogEvent{});
    QVERIFY(!scanClickLog("[1]", 3, c.result.geometry, c));
    QVERIFY(c.result.events.isEmpty());
    QCOMPARE(c.result.geometry.pxPerPt, 1.0);
}

void TestClickLog::repeatedKeys()
{
    const QByteArray text = R"({"events":[{"t":1}],"geometry":{"videoW":640,"videoW":800},
        "events":[{"t":5,"t":6,"\u0074ype":1}],"geometry":{"videoH":480}})";
    const ScanResult r = fastScan(text);
    QCOMPARE(r.geometry.videoW, 0); // the later "geometry" replaces the earlier one whole
    QCOMPARE(r.geometry.videoH, 480);
    QCOMPARE(r.events.size(), 1);
    // Inside one event the later member wins too: 5 is read first, then 6.
    QCOMPARE(r.events.first().t, 6.0);
    // The key is written with an escape and has to be decoded before it is matched.
    QCOMPARE(r.events.first().type, 1);
    // Both arrays were announced. The event with t = 1 reached the collector and was dropped at
    // the second call.
    QCOMPARE(r.begins, 2);
    QVERIFY(compare(text).isEmpty());
    // A later "events" that is not an array leaves none.
    QVERIFY(fastScan(R"({"events":[{"t":1}],"events":5})").events.isEmpty());
}

void TestClickLog::generatedLogs()
{
    // The seed is fixed, so each run checks the same 20000 texts and a failure can be repeated.
    // Adding or removing a draw in the generators changes the texts that follow.
    QRandomGenerator rng(14);
    int objects = 0;
    for (int i = 0; i < 20000; ++i) {
        const QByteArray text = randomLog(rng);
        // Counts the whole documents; a generator drifting towards one kind would leave the other
        // hardly tested.
        objects += QJsonDocument::fromJson(text).isObject() ? 1 : 0;
        const QString diff = compare(text);
        // The text is printed percent-encoded, as it may hold control characters or invalid UTF-8.
        // JSON punctuation is left readable.
        if (!diff.isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1\n%2").arg(diff, QString::fromUtf8(text.toPercentEncoding(" {}[]\":,")))));
    }
    // The generator makes both kinds in fair numbers.
    QVERIFY2(objects > 2000 && objects < 18000, qPrintable(QString::number(objects)));
}

void TestClickLog::damagedLogs()
{
    QRandomGenerator rng(1414);
    // Covers what damage can hit: fractions, signs, exponents, strings with escapes and a
    // surrogate pair, and a string where a number belongs.
    const QByteArray good = R"({"geometry":{"originXpts":10.5,"originYpts":-4,"pxPerPt":2,"videoW":1280,"videoH":720},"events":[
        {"t":0,"x":10.5,"y":-4,"type":0},{"t":16.667,"x":300.25,"y":200,"type":1},{"t":33.3,"x":1e3,"y":2E2,"type":2},
        {"t":50,"x":-1,"y":"\u00e9","type":1,"note":"caf\u00e9 \ud83d\ude00"}]})";
    // The undamaged log must agree first, or the failures below would say nothing about the
    // damage.
    QVERIFY(compare(good).isEmpty());
    for (int i = 0; i < 20000; ++i) {
        // Each round starts from the good text again, so it carries 1 to 3 damages and they do not
        // pile up.
        QByteArray text = good;
        const int damages = 1 + rng.bounded(3);
        for (int d = 0; d < damages; ++d)
            text = damaged(text, rng);
        const QString diff = compare(text);
        if (!diff.isEmpty())
            QFAIL(qPrintable(QStringLiteral("%1\n%2").arg(diff, QString::fromUtf8(text.toPercentEncoding(" {}[]\":,")))));
    }
}

void TestClickLog::readFromFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    ClickLogGeometry g;
    Collector c;
    QCOMPARE(readClickLog(dir.filePath("missing.json"), g, c), ClickLogStatus::NotOpened);
    QCOMPARE(readClickLog(dir.path(), g, c), ClickLogStatus::NotOpened); // a folder

    QFile file(dir.filePath("clicks.json"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"geometry":{"videoW":4,"videoH":3},"events":[{"t":1,"type":1}]})");
    // The written bytes may still sit in the buffer; closing puts them in the file before it is
    // opened again by name.
    file.close();
    QCOMPARE(readClickLog(file.fileName(), g, c), ClickLogStatus::Read);
    QCOMPARE(g.videoW, 4);
    QCOMPARE(c.result.events.size(), 1);
}

VELMARINTH_TEST_MAIN_CORE(TestClickLog)
#include "tst_click_log.moc"
