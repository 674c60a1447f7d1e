// Descriptions of applied edits (exact texts and characters), the clock
// format, and the edit request's context, hint, chapter banners and whole
// seconds.

#include "recording/edit/EditApplier.h"
#include "recording/edit/EditContext.h"
#include "recording/edit/EditDescriptions.h"
#include "tests/edit/EditLanguageFixtures.h"
#include "tests/support/TestMain.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <climits>

using namespace velmarinth::recording;
using namespace velmarinth::test;

// Lets QTest keep an EditOp in a table column and QFETCH read it back. The macro has to stand
// outside every namespace and name the type in full.
Q_DECLARE_METATYPE(velmarinth::recording::EditOp)

namespace {

// Sets the flag together with the rectangle, since the blur row built without a rect expects the
// whole-frame text. The corner stays at 0.1, 0.1; rows differ only in width and height.
EditOp withRect(EditOp o, double w, double h)
{
    o.rect = RectN{0.1, 0.1, w, h};
    o.hasRect = true;
    return o;
}

// Describes one op as applied: the empty flag list rejects nothing, and with no project the end of
// a span comes from the op or its default length. The 60 s default puts the end of the take at
// 1:00, where several rows are clamped.
QString describe(const EditOp &o, double duration = 60.0)
{
    return describeEditOps({o}, {}, duration, nullptr);
}

} // namespace

class TestEditDescriptions : public QObject {
    Q_OBJECT

private slots:
    // QTest runs this before texts(), which then runs once for each row added here.
    void texts_data();
    void texts();
    void joiningAndFlags();
    void cameraSpanEndFromProject();
    void clockTimes_data();
    void clockTimes();
    void elide();
    void historyContext();
    void historyBudget();
    void commandHint();
    void chapterBanners();
    void wholeSecondsTable();
};

void TestEditDescriptions::texts_data()
{
    QTest::addColumn<EditOp>("op");
    QTest::addColumn<double>("duration");
    QTest::addColumn<QString>("text");

    // The row takes the text before the duration so that the duration can default, but the values
    // must be streamed in column order: op, duration, text.
    auto row = [](const char *name, const EditOp &o, const QString &text, double duration = 60.0) {
        QTest::newRow(name) << o << duration << text;
    };
    // The arguments of op() are target, number, string, start second and end second. A level of 0
    // stands for the default, 2×.
    row("zoom default level", op("zoom.add", 0, {}, 5, 8), QString::fromUtf8("Zoomed 2× at 0:05–0:08"));
    row("zoom level 2.5", op("zoom.add", 2.5, {}, 5, 8), QString::fromUtf8("Zoomed 2.5× at 0:05–0:08"));
    // With no end given the zoom lasts 3 s: 65.4 + 3 = 68.4, shown as 1:08. The take is 600 s long
    // here because the usual 60 s would clamp both times.
    row("zoom default length", op("zoom.add", 3, {}, 65.4), QString::fromUtf8("Zoomed 3× at 1:05–1:08"), 600);
    row("zoom past the end", op("zoom.add", 0, {}, 58), QString::fromUtf8("Zoomed 2× at 0:58–1:00"));
    // The level is capped before it is shown, so 1e9 reads 16×. The zoom.level row below checks
    // the other bound, where 0.3 is raised to 1×.
    row("zoom level capped", op("zoom.add", 1e9, {}, 1, 2), QString::fromUtf8("Zoomed 16× at 0:01–0:02"));
    row("blur region", withRect(op("blur.add", 0, {}, 10, 14), 0.2, 0.2), QString::fromUtf8("Blurred a region 0:10–0:14"));
    // A rect with almost no width counts as no rect, so the text names the whole frame. The
    // missing end gives 10 + 3 = 13 s.
    row("blur too thin", withRect(op("blur.add", 0, {}, 10), 0.00001, 0.2),
        QString::fromUtf8("Blurred the whole frame 0:10–0:13"));
    row("blur whole frame", op("blur.add"), QString::fromUtf8("Blurred the whole frame 0:00–0:03"));
    row("extend", op("zoom.extendMs", 1500), "Extended the zoom by 1.5s");
    // 12345 ms is 12.345 s; two significant digits leave 12, while 1500 ms keeps its fraction as
    // 1.5.
    row("extend two digits", op("zoom.extendMs", 12345), "Extended the zoom by 12s");
    row("zoom level", op("zoom.level", 0.3), QString::fromUtf8("Zoom set to 1×"));
    row("cursor size", op("cursor.size", 0.2), QString::fromUtf8("Cursor size set to 0.5×"));
    row("cursor size 1.75", op("cursor.size", 1.75), QString::fromUtf8("Cursor size set to 1.75×"));
    row("background on", op("background.enabled", 1), "Background on");
    row("background off", op("background.enabled", 0), "Background off");
    row("wallpaper cleared", op("background.image"), "Wallpaper cleared");
    row("wallpaper set", op("background.image", 0, "/a.png"), "Wallpaper set");
    row("mute system", op("audio.system.muted", 1), "Muted system audio");
    row("unmute system", op("audio.system.muted", 0), "Unmuted system audio");
    row("mute mic", op("audio.mic.muted", 1), "Muted the mic");
    row("unmute mic", op("audio.mic.muted", 0), "Unmuted the mic");
    row("webcam resized", op("camera.size", 0.3), "Webcam resized");
    // Roundness is compared with zero within a small tolerance, so 0.0000005 still reads as
    // square.
    row("webcam square", op("camera.round", 0.0000005), "Webcam made square");
    row("webcam rounded", op("camera.round", 0.5), "Webcam shape rounded");
    // Line breaks and runs of spaces in the banner text collapse to single spaces. The 0.2 s range
    // is too short and is lengthened, which moves the shown end to 0:11.
    row("banner", op("text.add", 0, "  Hello \n  world ", 10, 10.2),
        QString::fromUtf8("Added banner \"Hello world\" 0:10–0:11"));
    // The limit of 24 characters includes the ellipsis: of these 30 characters 23 are kept and "…"
    // is the 24th. The next row has exactly 24 and stays whole.
    row("banner elided", op("text.add", 0, "abcdefghijklmnopqrstuvwxyz1234", 5),
        QString::fromUtf8("Added banner \"abcdefghijklmnopqrstuvw…\" 0:05–0:08"));
    row("banner of 24 characters", op("text.add", 0, "abcdefghijklmnopqrstuvwx", 5),
        QString::fromUtf8("Added banner \"abcdefghijklmnopqrstuvwx\" 0:05–0:08"));
    // 59.8 alone would round to 1:00 and give an empty-looking range. The start is moved back from
    // the end of the take, so the text reads 0:59–1:00.
    row("banner at the end", op("text.add", 0, "Bye", 59.8), QString::fromUtf8("Added banner \"Bye\" 0:59–1:00"));
    // User text may contain %1 or %2. Chained QString::arg calls would fill those markers with the
    // times, so the text has to go in without being scanned again.
    row("banner with percent signs", op("text.add", 0, "50%1 off %2", 1, 5),
        QString::fromUtf8("Added banner \"50%1 off %2\" 0:01–0:05"));
    row("remove all banners", op("text.remove"), "Removed all banners");
    row("remove a banner", op("text.remove", 0, {}, 12), "Removed the banner at 0:12");
    row("trim start", op("trim.start", 5), "Trimmed the start to 0:05");
    // trim.start takes its time from the number or from the start second; when both are given, the
    // start second decides, here 7 over 5.
    row("trim start atSec wins", op("trim.start", 5, {}, 7), "Trimmed the start to 0:07");
    row("trim end past the take", op("trim.end", 99), "Trimmed the end to 1:00");
    row("trim end negative", op("trim.end", -4), "Trimmed the end to 0:00");
    // Hidden spans default to 4 s and featured ones to 3 s, for the camera and the iPhone alike,
    // so the same start gives 0:14 here and 0:13 in the next row.
    row("camera off", op("camera.span.add", 0, "hidden", 10), QString::fromUtf8("Camera off 0:10–0:14"));
    row("camera featured", op("camera.span.add", 0, "focus", 10), QString::fromUtf8("Camera featured 0:10–0:13"));
    row("camera featured range", op("camera.span.add", 0, "focus", 10, 20),
        QString::fromUtf8("Camera featured 0:10–0:20"));
    // With a time, the removal names one moment whatever its kind. Without a time the kind picks
    // the wording: "hidden" reads as shown again, "focus" as moments removed.
    row("camera moment removed", op("camera.span.remove", 0, "hidden", 3), "Removed the camera moment at 0:03");
    row("camera shown again", op("camera.span.remove", 0, "hidden"), "Camera shown again");
    row("camera moments removed", op("camera.span.remove", 0, "focus"), "Removed the camera moments");
    row("camera on", op("camera.enabled", 1), "Camera turned on");
    row("camera off switch", op("camera.enabled", 0), "Camera turned off");
    row("camera centre", op("camera.layout", 0, "cc"), "Camera moved to the centre");
    row("camera top right", op("camera.layout", 0, "tr"), "Camera moved to the top right");
    // A place code without a known name is shown as it came, so the sentence still has an ending.
    row("camera unknown place", op("camera.layout", 0, "xx"), "Camera moved to the xx");
    row("iphone hidden", op("iphone.span.add", 0, "hidden", 2), QString::fromUtf8("iPhone hidden 0:02–0:06"));
    row("iphone featured", op("iphone.span.add", 0, "focus", 2), QString::fromUtf8("iPhone featured 0:02–0:05"));
    row("iphone moment removed", op("iphone.span.remove", 0, "focus", 4), "Removed the iPhone moment at 0:04");
    row("iphone shown again", op("iphone.span.remove", 0, "hidden"), "iPhone shown again");
    row("iphone moments removed", op("iphone.span.remove"), "Removed the iPhone moments");
    row("iphone on", op("iphone.enabled", 1), "iPhone layer on");
    row("iphone off", op("iphone.enabled", 0), "iPhone layer off");
    row("iphone resized", op("iphone.size", 0.4), "iPhone resized");
    row("frame on", op("iphone.frame", 1), "Device frame on");
    row("frame off", op("iphone.frame", 0), "Device frame off");
    row("iphone bottom left", op("iphone.position", 0, "bl"), "iPhone moved to the bottom left");
    row("iphone mid right", op("iphone.position", 0, "mr"), "iPhone moved to the mid right");
    row("background style", op("background.style", 0, "gradient"), "Background style set to gradient");
    row("background colour", op("background.color", 0, "#112233"), "Background colour set to #112233");
    row("background colour 2", op("background.color2", 0, "#445566"), "Background gradient end set to #445566");
    row("pointer style", op("cursor.style", 0, "ring"), "Pointer style set to ring");
    row("cursor colour", op("cursor.color", 0, "#FFFFFF"), "Cursor colour set to #FFFFFF");
    row("captions on", op("captions.enabled", 1), "Captions on");
    row("captions off", op("captions.enabled", 0), "Captions off");
    // Gains are shown as rounded percentages, 0.756 as 76%, and are held between 0% and 200% by
    // the rows below.
    row("mic volume", op("audio.mic.gain", 0.756), "Mic volume set to 76%");
    row("system volume", op("audio.system.gain", 1.234), "System volume set to 123%");
    row("system volume capped", op("audio.system.gain", 5), "System volume set to 200%");
    row("system volume floor", op("audio.system.gain", -1), "System volume set to 0%");
    row("remove all zooms", op("zoom.remove"), "Removed all zooms");
    // A time past the end is clamped to the take, 75 s to 1:00. In the next row a duration of 0
    // means the length is unknown, so 1:15 stays.
    row("remove a zoom", op("zoom.remove", 0, {}, 75), "Removed the zoom at 1:00");
    row("remove a zoom, length unknown", op("zoom.remove", 0, {}, 75), "Removed the zoom at 1:15", 0);
    row("remove all blurs", op("blur.remove"), "Removed all blurs");
    row("remove a blur", op("blur.remove", 0, {}, 1.6), "Removed the blur at 0:02");
    // Targets are matched with their case; an unknown one gives an empty text rather than a
    // generic sentence.
    row("unknown target", op("Zoom.Add", 0, {}, 1), QString());
}

void TestEditDescriptions::texts()
{
    QFETCH(EditOp, op);
    QFETCH(double, duration);
    QFETCH(QString, text);
    QCOMPARE(describe(op, duration), text);
}

void TestEditDescriptions::joiningAndFlags()
{
    // Four ops that should give two texts: the style is switched off by its flag, and "made.up"
    // has no text even when its flag says applied.
    const std::vector<EditOp> ops{op("zoom.add", 0, {}, 5, 8), op("cursor.style", 0, "sparkle"),
                                  op("camera.span.add", 0, "hidden", 10, 14), op("made.up")};
    const QString both = QString::fromUtf8("Zoomed 2× at 0:05–0:08 \u00B7 Camera off 0:10–0:14");
    QCOMPARE(describeEditOps(ops, {true, false, true, true}, 60, nullptr), both);
    QCOMPARE(describeEditOps(ops, {false, false, false, false}, 60, nullptr), QString());
    QCOMPARE(describeEditOps({}, {}, 60, nullptr), QString());
    // Entries beyond a shorter flag list are described as applied.
    QCOMPARE(describeEditOps(ops, {true, false}, 60, nullptr), both);
    // The lone false drops only the zoom. The style is now described although its name is
    // "sparkle", because the describer goes by the flags and does not check style names itself.
    QCOMPARE(describeEditOps(ops, {false}, 60, nullptr),
             QString::fromUtf8("Pointer style set to sparkle \u00B7 Camera off 0:10–0:14"));
    // An op with a number that is not finite never took effect: no text, no crash.
    QCOMPARE(describeEditOps({op("zoom.add", 0, {}, qInf()), op("trim.end", qQNaN())}, {}, 60, nullptr), QString());
    // A duration that is not a number counts as unknown, so the take cannot clamp the time. The
    // fixed bound does: 14400 minutes are 864000 s.
    QCOMPARE(describeEditOps({op("trim.end", 1e300)}, {}, qQNaN(), nullptr),
             QStringLiteral("Trimmed the end to 14400:00")); // bounded to ten days
}

void TestEditDescriptions::cameraSpanEndFromProject()
{
    // The applier cuts a focus at 5 s where the next span begins (6.2 s);
    // the description shows that end. The iPhone's does not look it up.
    SmartProject p = fullProject();
    // Both layers get the same following span, so the two texts can differ only in whether the
    // project is consulted.
    p.camera.spans.append(CameraSpan{6200, 9000, QStringLiteral("hidden"), {}, 300});
    p.iphone.spans.append(CameraSpan{6200, 9000, QStringLiteral("hidden"), {}, 300});
    const std::vector<EditOp> ops{op("camera.span.add", 0, "focus", 5), op("iphone.span.add", 0, "focus", 5)};
    std::vector<bool> flags;
    // The ops must be applied before they are described: this call fills the flags and puts the
    // shortened span into the project. The -1 means that no zoom is selected.
    QCOMPARE(applyEditOps(p, ops, -1, &flags), 2);
    // The new focus is at the back of the list although the hidden span starts later, so last()
    // must not be read as the latest in time.
    QCOMPARE(p.camera.spans.last().end, 6200);
    QCOMPARE(describeEditOps(ops, flags, p.duration, &p),
             QString::fromUtf8("Camera featured 0:05–0:06 \u00B7 iPhone featured 0:05–0:08"));
    // Without a project the default length is all there is: 5 + 3 = 8 s instead of the cut at 6.2
    // s.
    QCOMPARE(describeEditOps(ops, flags, p.duration, nullptr),
             QString::fromUtf8("Camera featured 0:05–0:08 \u00B7 iPhone featured 0:05–0:08"));
}

void TestEditDescriptions::clockTimes_data()
{
    QTest::addColumn<double>("t");
    QTest::addColumn<QString>("text");
    QTest::newRow("65.4") << 65.4 << "1:05";
    // Rounding comes before the split into minutes and seconds, so 59.5 carries over to 1:00 and
    // cannot appear as 0:60.
    QTest::newRow("59.5 rounds up") << 59.5 << "1:00";
    QTest::newRow("0.4") << 0.4 << "0:00";
    QTest::newRow("no hour part") << 3725.0 << "62:05";
    QTest::newRow("zero") << 0.0 << "0:00";
    QTest::newRow("negative") << -5.0 << "-0:04";
    QTest::newRow("not a number") << qQNaN() << "0:00";
    QTest::newRow("infinite") << qInf() << "0:00";
    // Finite times are bounded too: 16666666666666 × 60 + 40 is 1e15 seconds, which still fits a
    // 64-bit integer where 1e300 would not.
    QTest::newRow("far too large") << 1e300 << "16666666666666:40";
}

void TestEditDescriptions::clockTimes()
{
    QFETCH(double, t);
    QFETCH(QString, text);
    QCOMPARE(formatClockTime(t), text);
}

void TestEditDescriptions::elide()
{
    QCOMPARE(elideEditText(QStringLiteral("short"), 24), QStringLiteral("short"));
    QCOMPARE(elideEditText(QStringLiteral("abcdef"), 5), QString::fromUtf8("abcd…"));
    // A surrogate pair is never cut in half.
    const QString emoji = QStringLiteral("abc") + QString::fromUtf8("\U0001F600") + QStringLiteral("defgh");
    // Sizes are counted in UTF-16 units, and the emoji takes two. A limit of 5 leaves 4 units of
    // text, which would end inside the pair, so the whole emoji goes. A limit of 6 has room for
    // it.
    QCOMPARE(elideEditText(emoji, 5), QString::fromUtf8("abc…"));
    QCOMPARE(elideEditText(emoji, 6), QString::fromUtf8("abc\U0001F600…"));
}

void TestEditDescriptions::historyContext()
{
    // The old "recent" value is there to be replaced: the history passed in decides that key, not
    // the context.
    QJsonObject context{{"videoW", 1920}, {"duration", 60.5}, {"recent", "stale"}};
    std::vector<EditHistoryEntry> history;
    for (int i = 1; i <= 5; ++i)
        history.push_back({QStringLiteral("ask %1").arg(i), QStringLiteral("did %1").arg(i)});
    QString text = editHistoryJson(context, history, 2000);
    QVERIFY(!text.contains('\n'));
    QJsonObject got = QJsonDocument::fromJson(text.toUtf8()).object();
    QCOMPARE(got.value("videoW").toInt(), 1920); // other keys untouched
    QCOMPARE(got.value("duration").toDouble(), 60.5);
    const QJsonArray recent = got.value("recent").toArray();
    // Of five exchanges the newest three are sent, oldest first: 3, 4, 5.
    QCOMPARE(recent.size(), 3);
    QCOMPARE(recent.at(0).toObject().value("asked").toString(), QStringLiteral("ask 3"));
    QCOMPARE(recent.at(2).toObject().value("did").toString(), QStringLiteral("did 5"));
    // QJsonObject returns its keys sorted, so the order is stable. The extra parentheses keep the
    // macro from splitting the list at its comma.
    QCOMPARE(recent.at(0).toObject().keys(), (QStringList{"asked", "did"}));

    // Texts are simplified and cut to 119 characters plus "…".
    const QString longAsk = QString(150, QLatin1Char('a'));
    text = editHistoryJson({}, {{"  zoom \n\t in  ", longAsk}}, 2000);
    got = QJsonDocument::fromJson(text.toUtf8()).object();
    const QJsonObject entry = got.value("recent").toArray().at(0).toObject();
    QCOMPARE(entry.value("asked").toString(), QStringLiteral("zoom in"));
    QCOMPARE(entry.value("did").toString(), QString(119, QLatin1Char('a')) + QChar(0x2026));
    QCOMPARE(entry.value("did").toString().size(), 120);
    const QString exactly120(120, QLatin1Char('b'));
    got = QJsonDocument::fromJson(editHistoryJson({}, {{exactly120, "x"}}, 2000).toUtf8()).object();
    QCOMPARE(got.value("recent").toArray().at(0).toObject().value("asked").toString(), exactly120);

    // An empty history: no "recent" key, also when the context had one.
    text = editHistoryJson(context, {}, 2000);
    QVERIFY(!QJsonDocument::fromJson(text.toUtf8()).object().contains("recent"));
    // A limit of 0 cannot shorten an empty context any further, so the bare object comes back.
    QCOMPARE(editHistoryJson({}, {}, 0), QStringLiteral("{}"));
}

void TestEditDescriptions::historyBudget()
{
    const QJsonObject context{{"playheadSec", 3}};
    std::vector<EditHistoryEntry> history;
    // Each entry has its own letters, so a result that kept the wrong entry would differ from the
    // expected text even at equal length.
    for (int i = 0; i < 3; ++i)
        history.push_back({QString(100, QChar('a' + i)), QString(100, QChar('x' + i))});
    const QString all = editHistoryJson(context, history, 100000);
    const QString two = editHistoryJson(context, {history[1], history[2]}, 100000);
    const QString one = editHistoryJson(context, {history[2]}, 100000);
    const QString none = editHistoryJson(context, {}, 100000);
    QVERIFY(all.size() > two.size() && two.size() > one.size() && one.size() > none.size());
    // The oldest goes first, then the next; at the limit itself the text is kept.
    QCOMPARE(editHistoryJson(context, history, int(all.size())), all);
    // One character under the full length is enough to drop a whole entry; texts are not shortened
    // further to make it fit.
    QCOMPARE(editHistoryJson(context, history, int(all.size()) - 1), two);
    QCOMPARE(editHistoryJson(context, history, int(two.size()) - 1), one);
    // Even one entry too long: the context goes out without "recent", whatever its length.
    QCOMPARE(editHistoryJson(context, history, int(one.size()) - 1), none);
    QCOMPARE(editHistoryJson(context, history, 3), none);
    // Characters are counted as text, not as UTF-8 bytes.
    const std::vector<EditHistoryEntry> wide{{QString(50, QChar(0x00E9)), "ok"}};
    const QString text = editHistoryJson({}, wide, 2000);
    // Each é is one character but two bytes in UTF-8. A limit measured in bytes would be exceeded
    // here and the entry lost.
    QCOMPARE(editHistoryJson({}, wide, int(text.size())), text);
    QVERIFY(text.toUtf8().size() > text.size());
}

void TestEditDescriptions::commandHint()
{
    QCOMPARE(editCommandHint(),
             QString::fromUtf8("Try: \"trim the first 5 seconds\" \u00B7 \"hide the camera at 0:10\" \u00B7 "
                               "\"feature the iPhone at 0:20\" \u00B7 \"blur the sidebar\" \u00B7 "
                               "\"add a banner saying Hello\""));
}

// A banner runs to the next chapter, for at least 1.5 s and at most 7 s. In the unsorted case A
// would end at 0.5 but is held to 1.5, overlapping B, and the blank title at 12 ends C without a
// banner of its own.
void TestEditDescriptions::chapterBanners()
{
    auto banners = [](std::vector<ChapterEntry> chapters, double duration) {
        QStringList out;
        // The two strings go into one arg call, so a percent marker in a title is not replaced by
        // the position.
        for (const CaptionItem &c : captionsFromChapters(std::move(chapters), duration))
            out << QStringLiteral("%1-%2 %3 %4").arg(c.tStart).arg(c.tEnd).arg(c.text, c.position);
        return out;
    };
    // Intro stops where Setup begins, Setup reaches the 7 s maximum at 10 long before Demo, and
    // Demo is cut at the end of the take.
    QCOMPARE(banners({{0, "Intro"}, {3, "Setup"}, {20, "Demo"}}, 24),
             (QStringList{"0-3 Intro bottom", "3-10 Setup bottom", "20-24 Demo bottom"}));
    // Out of order, overlapping starts, a blank title that still ends the one before.
    QCOMPARE(banners({{0.5, "B"}, {0, "A"}, {12, "  "}, {10, " C "}}, 0),
             (QStringList{"0-1.5 A bottom", "0.5-7.5 B bottom", "10-12 C bottom"}));
    // The last chapter: to the end of the take, at most 7 s; unknown length: 7 s.
    QCOMPARE(banners({{5, "Last"}}, 30), QStringList{"5-12 Last bottom"});
    QCOMPARE(banners({{5, "Last"}}, 0), QStringList{"5-12 Last bottom"});
    // The end of the take outranks the minimum length: half a second is left, so the banner lasts
    // half a second.
    QCOMPARE(banners({{5, "Last"}}, 5.5), QStringList{"5-5.5 Last bottom"});
    // A chapter before the take starts at 0; one whose time is not a number is left out.
    QCOMPARE(banners({{-2, "Early"}, {qQNaN(), "Lost"}}, 60), QStringList{"0-7 Early bottom"});
    QCOMPARE(banners({}, 60), QStringList{});
    // The banner keeps every other caption default.
    const auto one = captionsFromChapters({{1, "x"}}, 60);
    QCOMPARE(one.front().scale, 1.0);
    QCOMPARE(one.front().cx, -1.0);
}

void TestEditDescriptions::wholeSecondsTable()
{
    QCOMPARE(wholeSeconds(-1), 0);
    QCOMPARE(wholeSeconds(0), 0);
    QCOMPARE(wholeSeconds(2.5), 2);
    // A tiny tolerance absorbs floating-point error just below a whole second, while 2.99999 is
    // far enough away to be cut down to 2.
    QCOMPARE(wholeSeconds(2.9999999999), 3);
    QCOMPARE(wholeSeconds(2.99999), 2);
    QCOMPARE(wholeSeconds(qQNaN()), 0);
    // Converting an out-of-range double to int is undefined in C++, so the value has to be limited
    // before the cast.
    QCOMPARE(wholeSeconds(1e300), INT_MAX);
}

// The moc output is included below because a class with Q_OBJECT is defined in this .cpp file and
// not in a header.
VELMARINTH_TEST_MAIN_CORE(TestEditDescriptions)
#include "tst_edit_descriptions.moc"
