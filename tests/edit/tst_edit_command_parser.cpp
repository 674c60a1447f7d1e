// The offline edit-command parser: the cascade on a table of commands, and
// its helpers (times, quoted text, colour words, places).

#include "recording/edit/EditCommandParser.h"
#include "tests/edit/EditLanguageFixtures.h"
#include "tests/support/TestMain.h"

#include <QSize>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// Frame size that turns pixel positions into fractions of the frame: x is divided by 1920 and y by
// 1080, so changing it shifts the expected rects that come from the cursor track.
const QSize kVideo(1920, 1080);

// Three cursor positions of a 1920×1080 take.
QList<CursorSample> track()
{
    // As fractions of the frame these are (0.5, 0.5), about (0.9375, 0.0926) and about (0.0521,
    // 0.9259). The last two lie close enough to an edge that a box centred on them has to be
    // pushed back inside.
    return {CursorSample{0.0, 960, 540, false}, CursorSample{10.0, 1800, 100, false},
            CursorSample{20.0, 100, 1000, true}};
}

} // namespace

// Qt Test runs the private slots as tests and pairs a slot with the one of the same name plus
// "_data", which fills its table first. Renaming one of a pair without the other leaves the test
// without its rows.
class TestEditCommandParser : public QObject {
    Q_OBJECT

private slots:
    void commands_data();
    void commands();
    void times_data();
    void times();
    void quotedText_data();
    void quotedText();
    void colorWords_data();
    void colorWords();
    void places();
    void patternsShareAcrossThreads();
};

// Rows list the expected operations in the order the parser emits them, which need not follow the
// words of the command. For a zoom, rect holds a centre with zero width and height; for a blur it
// holds the top left corner and the size.
void TestEditCommandParser::commands_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<double>("playhead");
    QTest::addColumn<bool>("withTrack");
    QTest::addColumn<double>("duration");
    QTest::addColumn<QStringList>("ops");

    // The typed parameters turn integer literals such as 60 into double before they are streamed.
    // Qt Test checks the type against the column and aborts on an int streamed into a double
    // column.
    auto row = [](const char *name, const QString &command, double playhead, bool withTrack, double duration,
                  const QStringList &ops) {
        QTest::newRow(name) << command << playhead << withTrack << duration << ops;
    };
    // The documented cases.
    row("empty", "", 3, true, 60, {});
    // Without a time in the text the playhead gives the start, and the end falls 3 s later: 12 to
    // 15. Without a track the centre is 0.5,0.5.
    row("zoom in here", "zoom in here", 12, false, 60, {"zoom.add v=2 at=12 end=15 rect=0.5,0.5,0,0 hasRect spatial"});
    // Clock times replace the playhead: 1:05 is 65 and 1:12 is 72. The sidebar is 0.28 wide, so
    // its centre lies at x = 0.14.
    row("zoom on the sidebar with two times", "zoom in on the sidebar from 1:05 to 1:12", 0, true, 120,
        {"zoom.add v=2 at=65 end=72 rect=0.14,0.5,0,0 hasRect spatial"});
    row("trim the first seconds", "trim the first 5 seconds", 0, false, 60, {"trim.start v=5"});
    // Taking 10 s off an 8 s take would give -2; the operation is still expected, but its summary
    // carries no value.
    row("cut the last seconds of a short take", "cut the last 10 s", 0, false, 8, {"trim.end"});
    // The end trim is a position, not a length: 30 - 2.5 = 27.5.
    row("cut the last seconds", "Cut the last 2.5s", 0, false, 30, {"trim.end v=27.5"});
    row("start at without a trim word", "start at 0:30", 0, false, 60, {"trim.start v=30"});
    row("title saying with a time", "add a title saying Hello world from 0:05", 9, false, 60,
        {"text.add str=Hello world at=5"});
    row("turn on subtitles", "turn on subtitles", 0, false, 60, {"captions.enabled v=1"});
    row("hide the captions", "hide the captions", 0, false, 60, {"captions.enabled"});
    // A time turns the same words from switching captions off as a whole into removing the text at
    // 10 s.
    row("hide the captions at a time", "hide the captions at 0:10", 0, false, 60, {"text.remove at=10"});
    // One colour is looked up for the whole command, so the background turns red as well, although
    // the text says blue.
    row("one colour word per command", "make the cursor red and the background blue", 0, false, 60,
        {"cursor.color str=#C0392B", "background.style str=solid", "background.color str=#C0392B"});
    // The sample at 10 s is centred at x = 0.9375. A box 0.3 wide would start at 0.7875 and run
    // past the edge, so it moves to 0.7; its top would be negative and becomes 0.
    row("hide this near the cursor", "hide this", 10, true, 60,
        {"blur.add v=0.8 at=10 end=13 rect=0.7,0,0.3,0.24 hasRect spatial"});
    row("hide this without a track", "hide this", 10, false, 60, {"blur.add v=0.8 at=10 end=13"});
    // The word "here" ties the removal to the playhead; the next row, without it, expects no time
    // at all.
    row("remove the zoom here", "remove the zoom here", 7, false, 60, {"zoom.remove at=7"});
    row("remove the zoom", "remove the zoom", 7, false, 60, {"zoom.remove"});
    // Camera sizes are tested independently, so both operations come out, while the phone in the
    // next row takes the bigger size and stops.
    row("camera bigger and smaller", "make the camera bigger and smaller", 0, false, 60,
        {"camera.size v=0.42", "camera.size v=0.22"});
    row("phone bigger and smaller", "make the phone bigger and smaller", 0, false, 60, {"iphone.size v=0.42"});
    row("up wins over down", "louder and quieter mic", 0, false, 60, {"audio.mic.gain v=1.5"});
    row("show the camera", "show the camera", 4, false, 60, {"camera.span.remove str=hidden"});
    row("unhide camera", "unhide camera", 4, false, 60, {"camera.span.remove str=hidden"});
    // Both words occur, yet a single camera operation is expected, so the phone must not also be
    // hidden.
    row("camera wins over phone", "hide the iphone webcam", 4, false, 60, {"camera.span.add str=hidden at=4"});

    // The hint's examples.
    row("hint: hide the camera at", "hide the camera at 0:10", 2, false, 60, {"camera.span.add str=hidden at=10"});
    row("hint: feature the iPhone", "feature the iPhone at 0:20", 2, false, 60, {"iphone.span.add str=focus at=20"});
    row("hint: blur the sidebar", "blur the sidebar", 3, true, 60,
        {"blur.add v=0.8 at=3 end=6 rect=0,0,0.28,1 hasRect spatial"});
    row("hint: banner saying", "add a banner saying Hello", 2, false, 60, {"text.add str=Hello at=2"});

    // Text banners.
    row("quoted caption at the top", "Add a caption \"Big news\" at the top", 6, false, 60,
        {"text.add str=Big news pos=top at=6"});
    row("title in the middle", "show the title 'Welcome' in the middle", 6, false, 60,
        {"text.add str=Welcome pos=center at=6"});
    row("curly quotes", QString::fromUtf8("add a banner \u201CLaunch day\u201D on top"), 1, false, 60,
        {"text.add str=Launch day pos=top at=1"});
    row("show a quoted caption", QString::fromUtf8("show the caption \u201CHi\u201D from 0:03 to 0:09"), 0, false,
        60, {"text.add str=Hi at=3 end=9"});
    // A text word without any text to show yields no operation, rather than an empty banner.
    row("banner without text", "add a banner", 1, false, 60, {});
    row("delete a banner range", "delete the banner from 0:10 to 0:20", 0, false, 60, {"text.remove at=10 end=20"});
    row("saying without a text word", "put up a sign saying Sale now", 5, false, 60, {"text.add str=Sale now at=5"});

    // Trims.
    row("skip to the end", "skip to the end at 1:00", 0, false, 90, {"trim.end v=60"});
    row("trim the start to", "trim the start to 0:04", 0, false, 60, {"trim.start v=4"});
    row("decimal first seconds", "cut the first 1.5s", 0, false, 60, {"trim.start v=1.5"});
    // With a duration of 0 there is no end to count back from, so nothing is emitted, unlike the 8
    // s take above.
    row("last seconds without a duration", "cut the last 10 s", 0, false, 0, {});
    row("no trims with a text word", "trim the title at 0:05", 0, false, 60, {});
    // 99999999999 exceeds the int range; the trim is still emitted, without a value.
    row("number too large for an int", "start at 99999999999 s", 0, false, 60, {"trim.start"});

    // Audio.
    row("mute both", "mute the mic and the system audio", 0, false, 60,
        {"audio.system.muted v=1", "audio.mic.muted v=1"});
    row("unmute the mic", "unmute the microphone", 0, false, 60, {"audio.mic.muted"});
    row("turn up the system", "turn up the computer volume", 0, false, 60, {"audio.system.gain v=1.5"});
    // Microphone comes before system here, whereas the mute row expects system before microphone.
    // The lists are compared in order, so reordering the rules breaks these rows.
    row("quieter both", "make the mic and system quieter", 0, false, 60,
        {"audio.mic.gain v=0.6", "audio.system.gain v=0.6"});

    // Cursor, camera, phone, background.
    row("bigger ring pointer", "make the pointer a bigger ring", 0, false, 60,
        {"cursor.size v=2", "cursor.style str=ring"});
    row("arrow wins", "arrow cursor with a glow ring", 0, false, 60, {"cursor.style str=arrow"});
    row("square webcam", "make the webcam square", 0, false, 60, {"camera.round"});
    row("round camera", "round camera", 0, false, 60, {"camera.round v=0.5"});
    row("frame off the phone", "remove the device frame from the phone", 0, false, 60, {"iphone.frame"});
    // One phrase matches two rules: "show" with the phone lifts its hidden span, and the frame is
    // switched on as well.
    row("frame on the phone", "show the iphone frame", 0, false, 60, {"iphone.span.remove str=hidden", "iphone.frame v=1"});
    row("phone centre stage", "put the phone centre stage at 0:07", 0, false, 60, {"iphone.span.add str=focus at=7"});
    row("animated background", "animated background", 0, false, 60, {"background.style str=animated"});
    row("background off", "turn off the background", 0, false, 60, {"background.enabled"});
    row("gradient shown in green", "show a gradient background in green", 0, false, 60,
        {"background.enabled v=1", "background.style str=gradient", "background.color str=#27AE60"});

    // Zooms and blurs.
    row("hold the zoom longer", "hold the zoom longer", 0, false, 60, {"zoom.extendMs v=1500"});
    row("remove the blur at", "remove the blur at 0:21", 0, false, 60, {"blur.remove at=21"});
    row("redact the toolbar", "redact the toolbar from 0:02 to 0:09", 0, false, 60,
        {"blur.add v=0.8 at=2 end=9 rect=0,0,1,0.16 hasRect spatial"});
    // The corner is the top right one, 0.34 by 0.3, so its centre is 0.66 + 0.17 = 0.83 and 0.15.
    row("zoom into the corner", "zoom into the corner", 1, false, 60,
        {"zoom.add v=2 at=1 end=4 rect=0.83,0.15,0,0 hasRect spatial"});
    row("zoom at the cursor", "zoom in", 20, true, 60,
        {"zoom.add v=2 at=20 end=23 rect=0.05208333333,0.9259259259,0,0 hasRect spatial"});
    // The blur comes first whatever the word order. With no place known it has no rect, while the
    // zoom falls back to the frame centre.
    row("zoom and redact", "zoom and redact", 0, false, 60,
        {"blur.add v=0.8 at=0 end=3", "zoom.add v=2 at=0 end=3 rect=0.5,0.5,0,0 hasRect spatial"});
    // An end of 10 before a start of 20 is dropped, and the usual 3 s length applies: 20 to 23.
    row("end time before the start", "zoom in from 0:20 to 0:10", 0, false, 60,
        {"zoom.add v=2 at=20 end=23 rect=0.5,0.5,0,0 hasRect spatial"});
    row("nothing recognised", "make it pop", 0, false, 60, {});
}

void TestEditCommandParser::commands()
{
    QFETCH(QString, command);
    QFETCH(double, playhead);
    QFETCH(bool, withTrack);
    QFETCH(double, duration);
    QFETCH(QStringList, ops);
    // An empty list stands for a take without cursor data. The comparison below covers the number
    // and order of operations as well as their text.
    const auto result = parseEditCommand(command, playhead, withTrack ? track() : QList<CursorSample>{}, kVideo, duration);
    QCOMPARE(opSummaries(result), ops);
}

// An end of -5 means the parser left the caller's variable untouched; a start of -1 means no time
// was found.
void TestEditCommandParser::times_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("start");
    QTest::addColumn<double>("end");
    QTest::newRow("two clock times") << "from 1:05 to 1:12" << 65.0 << 72.0;
    QTest::newRow("three clock times") << "0:10 and 0:20 and 0:30" << 10.0 << 20.0;
    QTest::newRow("one digit seconds") << "at 1:5" << 65.0 << -5.0;
    // At most two digits are read as seconds, so "1:055" is taken as 1:05, which is 65.
    QTest::newRow("three digit seconds") << "at 1:055" << 65.0 << -5.0;
    QTest::newRow("at seconds") << "at 12 s" << 12.0 << -5.0;
    QTest::newRow("at seconds spelled out") << "at 12 seconds" << 12.0 << -5.0;
    // The "at" inside "that" counts, since no word boundary is required.
    QTest::newRow("no word boundary") << "that 5s" << 5.0 << -5.0;
    QTest::newRow("clock wins") << "at 5 s and 1:00" << 60.0 << -5.0;
    QTest::newRow("no time") << "zoom in" << -1.0 << -5.0;
    QTest::newRow("at without seconds") << "at 12" << -1.0 << -5.0;
    // Minutes beyond the int range count as 0, leaving the 7 seconds.
    QTest::newRow("minutes too large for an int") << "99999999999:07" << 7.0 << -5.0;
    // 35791395 fits an int, but times 60 it is 2147483700, just above the int maximum of
    // 2147483647. The multiplication must therefore not be done in int.
    QTest::newRow("long minutes stay exact") << "35791395:00" << 35791395.0 * 60.0 << -5.0;
}

void TestEditCommandParser::times()
{
    QFETCH(QString, text);
    QFETCH(double, start);
    QFETCH(double, end);
    // Starts at a value no row uses as a real end, so a write to it shows up in the comparison.
    double gotEnd = -5.0;
    QCOMPARE(parseCommandTimes(text, &gotEnd), start);
    QCOMPARE(gotEnd, end);
    // The end pointer may be left out, and the start must not depend on it.
    QCOMPARE(parseCommandTimes(text), start);
}

void TestEditCommandParser::quotedText_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("text");
    QTest::newRow("double quotes") << "say \"Hello there\" now" << "Hello there";
    QTest::newRow("curly quotes") << QString::fromUtf8("\u201C Curly \u201D quotes") << "Curly";
    QTest::newRow("single quotes padded") << "'  padded  '" << "padded";
    // The apostrophe opens the quote and the next mark of any kind closes it, which leaves "s "
    // and, once trimmed, "s".
    QTest::newRow("an apostrophe ends the text") << "it's \"fine\"" << "s";
    QTest::newRow("mixed marks") << QString::fromUtf8("\"mixed\u201D") << "mixed";
    QTest::newRow("saying with a time") << "banner saying Hello world from 0:05" << "Hello world";
    QTest::newRow("that says with at") << "banner that says  Big Sale at 1:00 today" << "Big Sale";
    // After an introducer such as "reading" the text runs up to a time word; the digit in "Chapter
    // 2" does not end it.
    QTest::newRow("reading between") << "title reading Chapter 2 between 3 and 4" << "Chapter 2";
    QTest::newRow("which says") << "a sign which says Open" << "Open";
    QTest::newRow("upper case introducer") << "SAYING Loud" << "Loud";
    QTest::newRow("time without a word before it") << "saying Room 101" << "Room 101";
    QTest::newRow("none") << "no quotes here" << "";
    QTest::newRow("unclosed") << QString::fromUtf8("\u201Cunclosed") << "";
    QTest::newRow("empty quotes") << "\"\"" << "";
}

void TestEditCommandParser::quotedText()
{
    QFETCH(QString, command);
    QFETCH(QString, text);
    QCOMPARE(extractQuotedText(command), text);
}

void TestEditCommandParser::colorWords_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("color");
    // "reduce" contains "red": colours match as plain substrings.
    QTest::newRow("inside a longer word") << "reduce the noise" << "#C0392B";
    QTest::newRow("table order, not text order") << "make it blue and red" << "#C0392B";
    QTest::newRow("orange") << "orange" << "#E67E22";
    QTest::newRow("teal") << "a teal glow" << "#16A085";
    QTest::newRow("grey") << "greyish" << "#7F8C8D";
    QTest::newRow("gray") << "gray" << "#7F8C8D";
    QTest::newRow("white") << "white" << "#FFFFFF";
    QTest::newRow("none") << "nothing at all" << "";
    // The lookup is case sensitive, so callers must pass lower case text.
    QTest::newRow("upper case is not looked at") << "RED" << "";
}

void TestEditCommandParser::colorWords()
{
    QFETCH(QString, text);
    QFETCH(QString, color);
    QCOMPARE(colorForWord(text), color);
}

void TestEditCommandParser::places()
{
    // qFuzzyCompare is relative and practically never matches when one side is exactly 0. Adding 1
    // to both sides makes zero coordinates comparable.
    auto same = [](const CommandPlace &p, bool has, double x, double y, double w, double h, double cx, double cy) {
        return p.has == has && qFuzzyCompare(1 + p.x, 1 + x) && qFuzzyCompare(1 + p.y, 1 + y)
            && qFuzzyCompare(1 + p.w, 1 + w) && qFuzzyCompare(1 + p.h, 1 + h) && qFuzzyCompare(1 + p.cx, 1 + cx)
            && qFuzzyCompare(1 + p.cy, 1 + cy);
    };
    const QList<CursorSample> t = track();
    // A named region beats the cursor word "here", even with a track present.
    QVERIFY(same(placeForCommand("blur the sidebar here", 10, t, kVideo), true, 0, 0, 0.28, 1, 0.14, 0.5));
    QVERIFY(same(placeForCommand("the toolbar", 10, t, kVideo), true, 0, 0, 1, 0.16, 0.5, 0.08));
    QVERIFY(same(placeForCommand("top corner", 10, t, kVideo), true, 0.66, 0, 0.34, 0.3, 0.83, 0.15));
    QVERIFY(same(placeForCommand("here", 10, {}, kVideo), false, 0, 0, 1, 1, 0.5, 0.5));
    // A zero width leaves nothing to scale positions by, so the track is ignored and the result
    // equals the one for an empty track.
    QVERIFY(same(placeForCommand("here", 10, t, QSize(0, 1080)), false, 0, 0, 1, 1, 0.5, 0.5));
    // Near the cursor at 0 s: the frame centre, boxed.
    QVERIFY(same(placeForCommand("this", 1, t, kVideo), true, 0.35, 0.38, 0.3, 0.24, 0.5, 0.5));
    // Without a cursor word: the centre only.
    QVERIFY(same(placeForCommand("zoom", 10, t, kVideo), false, 0, 0, 1, 1, 1800.0 / 1920, 100.0 / 1080));
    // A negative time takes the last sample; the box stays inside the frame.
    QVERIFY(same(placeForCommand("the cursor", -1, t, kVideo), true, 0, 0.76, 0.3, 0.24, 100.0 / 1920,
                 1000.0 / 1080));
    // Equally near samples: the first wins; positions outside the frame clamp.
    const QList<CursorSample> ties{CursorSample{9.0, 3000, -50, false}, CursorSample{11.0, 0, 0, false}};
    // Both samples are 1 s away from 10. The first gives x = 3000 / 1920, clamped to 1, and y =
    // -50, clamped to 0; the box then starts at 1 - 0.3 = 0.7.
    QVERIFY(same(placeForCommand("here", 10, ties, kVideo), true, 0.7, 0, 0.3, 0.24, 1, 0));
    // Samples whose numbers are not finite are passed over.
    const QList<CursorSample> broken{CursorSample{10.0, qQNaN(), 5, false}, CursorSample{12.0, 192, 108, false},
                                     CursorSample{qInf(), 0, 0, false}};
    // The sample at exactly 10 s has no usable x, so the one at 12 s is taken: 192 / 1920 and 108
    // / 1080 are both 0.1.
    QVERIFY(same(placeForCommand("zoom", 10, broken, kVideo), false, 0, 0, 1, 1, 0.1, 0.1));
    // Taking the last sample for a negative time must also skip the one at infinity.
    QVERIFY(same(placeForCommand("zoom", -1, broken, kVideo), false, 0, 0, 1, 1, 0.1, 0.1));
}

void TestEditCommandParser::patternsShareAcrossThreads()
{
    // The compiled patterns are shared read-only; parse on several threads
    // at once and compare with one thread's answer.
    const QStringList commands{"zoom in on the sidebar from 1:05 to 1:12", "add a title saying Hello world from 0:05",
                               "trim the first 5 seconds", "show the caption \"Hi\" at 0:03"};
    // Filled completely before any thread starts and only read afterwards, so the threads need no
    // lock for it.
    QStringList expected;
    for (const QString &c : commands)
        expected << opSummaries(parseEditCommand(c, 1, track(), kVideo, 120)).join('|');
    // Workers count mismatches instead of using QCOMPARE, which on failure would merely return
    // from the lambda; the check is left to the main thread after the join.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int n = 0; n < 6; ++n) {
        // The lambda captures locals by reference, which holds only because the threads are joined
        // before this function returns.
        threads.emplace_back([&] {
            for (int i = 0; i < 300; ++i) {
                // Cycles through the four commands, 75 times each per thread, so different
                // patterns are in use at the same moment.
                const int k = i % int(commands.size());
                if (opSummaries(parseEditCommand(commands.at(k), 1, track(), kVideo, 120)).join('|') != expected.at(k))
                    ++mismatches;
            }
        });
    }
    // Joining is also needed because destroying a std::thread that is still joinable terminates
    // the program.
    for (std::thread &t : threads)
        t.join();
    QCOMPARE(mismatches.load(), 0);
}

// The class is declared in a .cpp file with Q_OBJECT, so the moc output has to be included after
// it.
VELMARINTH_TEST_MAIN_CORE(TestEditCommandParser)
#include "tst_edit_command_parser.moc"
