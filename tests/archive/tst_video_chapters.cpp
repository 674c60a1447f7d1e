// Video chapters from a take's keyframes: selection, mapping onto the
// export, titles and time stamps, and hostile session.json values.

#include "recording/archive/VideoChapters.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QTest>

#include <limits>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

// The stamp is inserted last, so it replaces a timestamp_ms already in `extra`. It is a double so
// that rows can pass NaN, infinities and huge values.
QJsonObject at(double ms, const QJsonObject &extra = {})
{
    QJsonObject o = extra;
    o.insert(QStringLiteral("timestamp_ms"), ms);
    return o;
}

QJsonObject pin(double ms, int number)
{
    return at(ms, {{"pin_number", number}});
}

} // namespace

// Each pair of slots covers one function: the whole chapter text, the title of a single snapshot
// and the format of a time.
class VideoChaptersTest : public QObject {
    Q_OBJECT
private slots:
    void chapters_data();
    void chapters();
    void titles_data();
    void titles();
    void times_data();
    void times();
};

void VideoChaptersTest::chapters_data()
{
    // Snapshot stamps are in milliseconds, while start, end and offset are in seconds.
    QTest::addColumn<QJsonArray>("snapshots");
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    QTest::addColumn<double>("speed");
    QTest::addColumn<double>("offset");
    QTest::addColumn<QString>("text");

    // Dropping the first pin leaves a single one, which is too few for a chapter list, so the text
    // is empty.
    QTest::newRow("4 s falls in the intro") << QJsonArray {pin(4000, 1), pin(30000, 2)} << 0.0 << 0.0 << 1.0 << 0.0
                                           << QString();
    // The distance is taken from the last chapter kept: 15 - 12 = 3 s is too close, 40 - 12 = 28 s
    // is not.
    QTest::newRow("15 s within 10 s of 12 s")
        << QJsonArray {pin(12000, 1), pin(15000, 2), pin(40000, 3)} << 0.0 << 0.0 << 1.0 << 0.0
        << QStringLiteral("0:00 Intro\n0:12 Pin 1\n0:40 Pin 3\n");
    // Pins at 30 and 130 s lie outside the range. The others count from its start: 75 - 60 = 15
    // and 100 - 60 = 40.
    QTest::newRow("range 60-120 s") << QJsonArray {pin(30000, 1), pin(75000, 2), pin(100000, 3), pin(130000, 4)}
                                    << 60.0 << 120.0 << 1.0 << 0.0
                                    << QStringLiteral("0:00 Intro\n0:15 Pin 2\n0:40 Pin 3\n");
    // The time is divided by the speed before the offset is added: 20 / 2 + 5 = 15 and 60 / 2 + 5
    // = 35.
    QTest::newRow("speed and offset") << QJsonArray {pin(20000, 1), pin(60000, 2)} << 0.0 << 0.0 << 2.0 << 5.0
                                      << QStringLiteral("0:00 Intro\n0:15 Pin 1\n0:35 Pin 2\n");
    QTest::newRow("speed 0 counts as 1") << QJsonArray {pin(20000, 1), pin(60000, 2)} << 0.0 << 0.0 << 0.0 << 0.0
                                         << QStringLiteral("0:00 Intro\n0:20 Pin 1\n1:00 Pin 2\n");
    // chapters() raises the -1 to 0 before the call. The pin at 7200 s also brings in the hour
    // field.
    QTest::newRow("end 0 means the whole take") << QJsonArray {pin(20000, 1), pin(7200000, 2)} << 0.0 << -1.0 << 1.0
                                                << 0.0 << QStringLiteral("0:00 Intro\n0:20 Pin 1\n2:00:00 Pin 2\n");
    QTest::newRow("empty") << QJsonArray {} << 0.0 << 0.0 << 1.0 << 0.0 << QString();

    // A session.json may come from anywhere: elements that are not objects,
    // stamps that are not finite or absurd are skipped, a stamp that is not
    // a number counts as 0 (and falls in the intro).
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    QTest::newRow("hostile stamps")
        << QJsonArray {QJsonValue(7), QStringLiteral("x"), QJsonValue::Null, at(nan), at(inf), at(-inf), at(1e300),
                       at(-1e300), QJsonObject {{"timestamp_ms", "20000"}}, pin(20000, 1), pin(40000, 2)}
        << 0.0 << 0.0 << 1.0 << 0.0 << QStringLiteral("0:00 Intro\n0:20 Pin 1\n0:40 Pin 2\n");
    // A pin number that is out of range or not a number is passed over, and the title falls back
    // to the annotation type, then to "Highlight".
    QTest::newRow("hostile pin numbers")
        << QJsonArray {at(20000, {{"pin_number", 1e20}}), at(40000, {{"pin_number", -1e300}, {"annotation_type", "spotlight"}}),
                       at(60000, {{"pin_number", "7"}})}
        << 0.0 << 0.0 << 1.0 << 0.0 << QStringLiteral("0:00 Intro\n0:20 Highlight\n0:40 Spotlight\n1:00 Highlight\n");
}

void VideoChaptersTest::chapters()
{
    QFETCH(QJsonArray, snapshots);
    QFETCH(double, start);
    QFETCH(double, end);
    QFETCH(double, speed);
    QFETCH(double, offset);
    QFETCH(QString, text);
    QCOMPARE(buildVideoChapters(snapshots, start, qMax(0.0, end), speed, offset), text);
}

void VideoChaptersTest::titles_data()
{
    QTest::addColumn<QJsonObject>("snapshot");
    QTest::addColumn<QString>("title");

    const QString sixty(60, QLatin1Char('a'));
    // Runs of blanks inside the title shrink to one space and the ends are trimmed; the pin number
    // is not used.
    QTest::newRow("ocr title wins") << QJsonObject {{"ocr_title", "  Settings \t General "}, {"pin_number", 3}}
                                    << QStringLiteral("Settings General");
    QTest::newRow("60 characters stay") << QJsonObject {{"ocr_title", sixty}} << sixty;
    // The ellipsis counts towards the limit, so 59 letters and the ellipsis make 60.
    QTest::newRow("61 characters are cut")
        << QJsonObject {{"ocr_title", sixty + QLatin1Char('b')}} << QString(59, QLatin1Char('a')) + QChar(0x2026);
    // An emoji (a surrogate pair) across the cut is dropped whole.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    // The pair fills units 59 and 60, and the cut after 59 would keep its first half, so 58
    // letters and the ellipsis remain.
    QTest::newRow("pair across the cut") << QJsonObject {{"ocr_title", QString(58, QLatin1Char('a')) + emoji + "tail"}}
                                         << QString(58, QLatin1Char('a')) + QChar(0x2026);
    // One letter fewer and the pair ends at unit 59, so it fits whole in front of the ellipsis.
    QTest::newRow("pair before the cut") << QJsonObject {{"ocr_title", QString(57, QLatin1Char('a')) + emoji + "tail"}}
                                         << QString(57, QLatin1Char('a')) + emoji + QChar(0x2026);
    // A title of blanks counts as none, so the pin number is next in line.
    QTest::newRow("blank title, pin") << QJsonObject {{"ocr_title", "   "}, {"pin_number", 12}} << QStringLiteral("Pin 12");
    // The fraction is cut off, not rounded.
    QTest::newRow("pin 2.9") << QJsonObject {{"pin_number", 2.9}} << QStringLiteral("Pin 2");
    QTest::newRow("null pin, annotation") << QJsonObject {{"pin_number", QJsonValue::Null}, {"annotation_type", "spotlight"}}
                                          << QStringLiteral("Spotlight");
    // An empty type is treated like a missing or null one.
    QTest::newRow("empty annotation") << QJsonObject {{"annotation_type", ""}} << QStringLiteral("Highlight");
    QTest::newRow("null annotation") << QJsonObject {{"annotation_type", QJsonValue::Null}} << QStringLiteral("Highlight");
    QTest::newRow("nothing") << QJsonObject {} << QStringLiteral("Highlight");
}

void VideoChaptersTest::titles()
{
    QFETCH(QJsonObject, snapshot);
    QFETCH(QString, title);
    QCOMPARE(chapterTitle(snapshot), title);
}

void VideoChaptersTest::times_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << 0.0 << QStringLiteral("0:00");
    QTest::newRow("59.4") << 59.4 << QStringLiteral("0:59");
    // The total is rounded before it is split into fields: 59.5 becomes 60 and reads 1:00, never
    // 0:60.
    QTest::newRow("59.5") << 59.5 << QStringLiteral("1:00");
    QTest::newRow("725") << 725.0 << QStringLiteral("12:05");
    // Rounding can also carry into the hours: 3599.6 becomes 3600, and the hour field appears.
    QTest::newRow("3599.6") << 3599.6 << QStringLiteral("1:00:00");
    QTest::newRow("3723") << 3723.0 << QStringLiteral("1:02:03");
    QTest::newRow("negative") << -5.0 << QStringLiteral("0:00");
    QTest::newRow("nan") << std::numeric_limits<double>::quiet_NaN() << QStringLiteral("0:00");
    // Very large values are capped: 277777777777 h, 46 min and 40 s add up to 10^15 seconds.
    QTest::newRow("huge") << 1e300 << QStringLiteral("277777777777:46:40");
}

void VideoChaptersTest::times()
{
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(formatChapterTime(seconds), text);
}

VELMARINTH_TEST_MAIN_CORE(VideoChaptersTest)
#include "tst_video_chapters.moc"
