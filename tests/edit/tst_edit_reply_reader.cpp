// The AI reply reader: reply shapes, the op key table, the embedded-JSON
// scan against its per-opening definition, the caps, wallpaper paths from
// replies, and the shared lookups (colour check, lanes, zoom at a time).

#include "recording/edit/EditReplyReader.h"
#include "tests/edit/EditLanguageFixtures.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

using namespace velmarinth::recording;
using namespace velmarinth::test;

// Feeds reply bytes, JSON objects, paths and times to the reply reader and compares what comes out
// with short texts or numbers. The tests enter at several depths: the whole reply, one parsed
// document, one op object, and the scan that cuts bracketed blocks out of prose. Ops are compared
// through their summaries, which name the target and then only the fields that differ from the
// defaults. The scan is also held against a reference scan from the fixtures, first on chosen
// texts and then on random ones. The wallpaper tests work on real files in temporary folders.
class TestEditReplyReader : public QObject {
    Q_OBJECT

private slots:
    void replyShapes_data();
    void replyShapes();
    void oversizedReplyIsRefused();
    void parseAttemptsAreCapped();
    void opKeyTable_data();
    void opKeyTable();
    void documentShapes();
    void knownTargets();
    void hexColors_data();
    void hexColors();
    void blocksMatchDefinition_data();
    void blocksMatchDefinition();
    void blocksMatchDefinitionRandom();
    void blocksTooDeepAreLeftOut();
    void adversarialRepliesStayEmpty();
    void backgroundImageFromReply();
    void backgroundImagePaths();
    void spanLanes_data();
    void spanLanes();
    void zoomAtTime();
};

void TestEditReplyReader::replyShapes_data()
{
    QTest::addColumn<QByteArray>("reply");
    // True when some document in the reply was accepted, which is a separate matter from finding
    // ops: an array of numbers is accepted and yields none.
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QStringList>("ops");

    QTest::newRow("array of two ops")
        << QByteArray(R"([{"target":"zoom.add","atSec":5,"endSec":8},{"target":"cursor.size","value":2}])") << true
        << QStringList{"zoom.add at=5 end=8", "cursor.size v=2"};
    QTest::newRow("white space around the document")
        << QByteArray("\n\t  {\"target\":\"camera.size\",\"value\":0.3}  \n") << true << QStringList{"camera.size v=0.3"};
    QTest::newRow("prose around a fenced edits object")
        << QByteArray("Sure! Here you go:\n```json\n{\"edits\": [{\"target\": \"blur.add\", \"atSec\": 3}, "
                      "{\"target\": \"text.remove\"}]}\n```\nLet me know.")
        << true << QStringList{"blur.add at=3", "text.remove"};
    QTest::newRow("array of numbers") << QByteArray("[1, 2, 3]") << true << QStringList{};
    QTest::newRow("empty array in prose") << QByteArray("Nothing to do: [] sorry") << true << QStringList{};
    QTest::newRow("no bracket at all") << QByteArray("I can't do that, Dave.") << false << QStringList{};
    QTest::newRow("empty reply") << QByteArray() << false << QStringList{};
    // Valid JSON, but a bare string is neither an array nor an object, so it is refused.
    QTest::newRow("a JSON string") << QByteArray("\"zoom.add\"") << false << QStringList{};
    // "[step one: zoom]" is a complete block that fails to parse. The reader must go on to the
    // next opening instead of giving up.
    QTest::newRow("invalid first [ then a valid array")
        << QByteArray(R"(Plan [step one: zoom] then: [{"target":"zoom.add","atSec":1}])") << true
        << QStringList{"zoom.add at=1"};
    // The only closing bracket belongs to the inner array, so the outer opening never closes and
    // yields no block. The scan may not stop there.
    QTest::newRow("unbalanced first [ then a valid array")
        << QByteArray(R"([oops, no close here... [{"target":"zoom.remove"}] and more)") << true
        << QStringList{"zoom.remove"};
    // Seen from the first [, the quote after the 5 opens a string that swallows its closing
    // bracket and the next opening. The second [ is still found, because each opening starts with
    // its own string state.
    QTest::newRow("a stray quote after the first [")
        << QByteArray(R"([Note: the 5" screen] Here: [{"target":"zoom.add","atSec":2}])") << true
        << QStringList{"zoom.add at=2"};
    // Neither the escaped quotes nor the ] inside the text may end the string or the block; all of
    // them belong to the value of str.
    QTest::newRow("an escaped quote inside a string")
        << QByteArray(R"(x [{"target":"text.add","str":"say \"hi\" ]"}] y)") << true
        << QStringList{"text.add str=say \"hi\" ]"};
    QTest::newRow("one op object in prose")
        << QByteArray(R"(Okay: {"target":"background.enabled","value":1} done)") << true
        << QStringList{"background.enabled v=1"};
    // The first block that is accepted decides. ["a","b"] is a valid array without ops, so the
    // later array is not used although it holds one.
    QTest::newRow("an earlier array of strings wins")
        << QByteArray(R"(["a","b"] then [{"target":"zoom.add"}])") << true << QStringList{};
    // A lone object is accepted only if it is an op itself or carries an edits array. An array is
    // accepted even when all its entries are dropped.
    QTest::newRow("single object with an unknown target")
        << QByteArray(R"({"target":"zoom.explode"})") << false << QStringList{};
    QTest::newRow("edits that is not an array") << QByteArray(R"({"edits":"zoom"})") << false << QStringList{};
    QTest::newRow("edits array without valid ops")
        << QByteArray(R"({"edits":[{"target":"Zoom.Add"},{"value":1},7]})") << true << QStringList{};
    QTest::newRow("other case and unknown targets are dropped")
        << QByteArray(R"([{"target":"Zoom.Add"},{"target":"zoom.add"},{"target":"zoom.spin"},{"target":""},)"
                      R"({"target":3},"text",{"target":"trim.end","value":4}])")
        << true << QStringList{"zoom.add", "trim.end v=4"};
    // 1e999 does not fit a double, so the array cannot be read as a whole. The result comes from
    // the second object, taken as a block of its own.
    QTest::newRow("a number out of range spoils its block only")
        << QByteArray(R"([{"target":"zoom.add","value":1e999},{"target":"cursor.size","value":2}])") << true
        << QStringList{"cursor.size v=2"};
}

void TestEditReplyReader::replyShapes()
{
    QFETCH(QByteArray, reply);
    QFETCH(bool, ok);
    QFETCH(QStringList, ops);
    // Starts as the opposite of the expected value, so the test fails if the parser leaves the
    // flag unwritten.
    bool readable = !ok;
    const std::vector<EditOp> result = parseEditOpsReply(reply, &readable);
    QCOMPARE(readable, ok);
    QCOMPARE(opSummaries(result), ops);
    // The flag is optional.
    QCOMPARE(opSummaries(parseEditOpsReply(reply)), ops);
}

void TestEditReplyReader::oversizedReplyIsRefused()
{
    QByteArray reply = R"([{"target":"zoom.add"}])";
    // The padding is white space, which JSON permits after a document, so size is the only reason
    // for the refusal.
    reply += QByteArray(kMaxEditReplyBytes, ' ');
    bool ok = true;
    QVERIFY(parseEditOpsReply(reply, &ok).empty());
    QVERIFY(!ok);
    // Cuts the reply to exactly the limit, which is still allowed. Only spaces are lost, since the
    // op text stands at the front.
    reply.chop(reply.size() - kMaxEditReplyBytes);
    QCOMPARE(opSummaries(parseEditOpsReply(reply, &ok)), QStringList{"zoom.add"});
    QVERIFY(ok);
}

void TestEditReplyReader::parseAttemptsAreCapped()
{
    const QByteArray valid = R"([{"target":"zoom.add"}])";
    QByteArray footnotes;
    // Each "[note]" is a balanced block that fails to parse and uses up one attempt, leaving
    // exactly one for the valid array.
    for (int i = 0; i < kMaxEditReplyParseAttempts - 1; ++i)
        footnotes += "see [note] ";
    bool ok = false;
    QCOMPARE(opSummaries(parseEditOpsReply(footnotes + valid, &ok)), QStringList{"zoom.add"});
    QVERIFY(ok);
    // One more failing block and the valid one is past the cap.
    QVERIFY(parseEditOpsReply(footnotes + "see [note] " + valid, &ok).empty());
    // The valid array also contains an object that would pass as a lone op. It is not reached
    // either, so blocks of both bracket kinds draw on the same allowance.
    QVERIFY(!ok);
}

void TestEditReplyReader::opKeyTable_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("summary");

    // Sets every field to something other than its default, so each one must appear in the
    // summary.
    QTest::newRow("all keys") << QByteArray(R"({"target":"blur.add","value":0.5,"str":"ellipse","pos":"top",)"
                                            R"("atSec":1.5,"endSec":4,"spatial":true,"rect":{"x":0.1,"y":0.2,"w":0.3,"h":0.4}})")
                              << true
                              << "blur.add v=0.5 str=ellipse pos=top at=1.5 end=4 rect=0.1,0.2,0.3,0.4 hasRect spatial";
    QTest::newRow("defaults") << QByteArray(R"({"target":"zoom.add"})") << true << "zoom.add";
    QTest::newRow("position when pos is empty")
        << QByteArray(R"({"target":"text.add","pos":"","position":"top"})") << true << "text.add pos=top";
    QTest::newRow("pos wins over position")
        << QByteArray(R"({"target":"text.add","pos":"center","position":"top"})") << true << "text.add pos=center";
    // Missing members read as 0, not as the full-frame default of an op without a rectangle, and
    // hasRect is set because an object was given.
    QTest::newRow("empty rect object") << QByteArray(R"({"target":"zoom.add","rect":{}})") << true
                                       << "zoom.add rect=0,0,0,0 hasRect";
    // Only an object counts as a rectangle. An array is treated as if the key were absent, so
    // hasRect stays false and the op itself survives.
    QTest::newRow("rect given as an array") << QByteArray(R"({"target":"zoom.add","rect":[0.1,0.2,0.3,0.4]})")
                                            << true << "zoom.add";
    // Types are checked for each member: the text "0.5" reads as 0 while the number 0.25 is kept.
    QTest::newRow("rect with a string member")
        << QByteArray(R"({"target":"zoom.add","rect":{"x":"0.5","y":0.25}})") << true
        << "zoom.add rect=0,0.25,0,0 hasRect";
    // Text is not converted to numbers. "2" leaves value at 0, and "5" leaves atSec at its default
    // of -1.
    QTest::newRow("numbers as strings read as defaults")
        << QByteArray(R"({"target":"cursor.size","value":"2","atSec":"5","endSec":null})") << true << "cursor.size";
    QTest::newRow("spatial not a bool") << QByteArray(R"({"target":"zoom.add","spatial":"true"})") << true
                                        << "zoom.add";
    QTest::newRow("str not a string") << QByteArray(R"({"target":"cursor.style","str":7})") << true
                                      << "cursor.style";
    QTest::newRow("unknown keys ignored") << QByteArray(R"({"target":"trim.start","value":3,"why":"because"})")
                                          << true << "trim.start v=3";
    QTest::newRow("no target") << QByteArray(R"({"value":3})") << false << QString();
    QTest::newRow("empty target") << QByteArray(R"({"target":""})") << false << QString();
    QTest::newRow("target not a string") << QByteArray(R"({"target":["zoom.add"]})") << false << QString();
    // Targets are matched exactly, without trimming, just as they are matched with regard to case.
    QTest::newRow("target with a space") << QByteArray(R"({"target":"zoom.add "})") << false << QString();
}

void TestEditReplyReader::opKeyTable()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, valid);
    QFETCH(QString, summary);
    EditOp op;
    // A marker for the refused rows: when editOpFromJson returns false, the caller's op must still
    // hold this target.
    op.target = QStringLiteral("untouched");
    QCOMPARE(editOpFromJson(QJsonDocument::fromJson(json).object(), op), valid);
    if (valid)
        QCOMPARE(opSummary(op), summary);
    else
        QCOMPARE(op.target, QStringLiteral("untouched"));
}

void TestEditReplyReader::documentShapes()
{
    std::vector<EditOp> ops{op("zoom.remove")};
    // Not accepted: the list stays.
    QVERIFY(!editOpsFromDocument(QJsonDocument::fromJson(R"({"target":"nope"})"), ops));
    QVERIFY(!editOpsFromDocument(QJsonDocument(), ops));
    QCOMPARE(opSummaries(ops), QStringList{"zoom.remove"});
    // Accepted: replaced, also by an empty list.
    QVERIFY(editOpsFromDocument(QJsonDocument::fromJson(R"({"edits":[]})"), ops));
    QVERIFY(ops.empty());
    QVERIFY(editOpsFromDocument(QJsonDocument::fromJson(R"({"target":"trim.end","value":3})"), ops));
    QCOMPARE(opSummaries(ops), QStringList{"trim.end v=3"});
    // Entries that are not objects are skipped one at a time, and the ops around them keep their
    // order.
    QCOMPARE(opSummaries(editOpsFromJsonArray(QJsonDocument::fromJson(
                 R"([null, true, {"target":"zoom.level","value":3}, [], {"target":"blur.remove"}])")
                                                  .array())),
             (QStringList{"zoom.level v=3", "blur.remove"}));
}

void TestEditReplyReader::knownTargets()
{
    const QStringList &targets = knownEditTargets();
    QCOMPARE(targets.size(), 35);
    QCOMPARE(targets.first(), QStringLiteral("zoom.add"));
    QCOMPARE(targets.at(3), QStringLiteral("zoom.remove"));
    QCOMPARE(targets.last(), QStringLiteral("trim.end"));
    for (int i = 0; i < targets.size(); ++i) {
        QVERIFY(isKnownEditTarget(targets.at(i)));
        // The position in the list is the enum value. Adding a target to only one of the two, or
        // in a different place, shifts every later target and fails here.
        QCOMPARE(int(editTargetOf(targets.at(i))), i);
        QVERIFY(!isKnownEditTarget(targets.at(i).toUpper()));
    }
    QVERIFY(!isKnownEditTarget(QString()));
    // The part before the dot is not a target by itself.
    QCOMPARE(editTargetOf(QStringLiteral("zoom")), EditTarget::Unknown);
}

void TestEditReplyReader::hexColors_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    QTest::newRow("six digits") << "#FF8800" << true;
    QTest::newRow("eight digits") << "#80FF8800" << true;
    QTest::newRow("lower case") << "#abcdef" << true;
    QTest::newRow("no hash") << "FF8800" << false;
    QTest::newRow("five digits") << "#FF880" << false;
    QTest::newRow("seven digits") << "#FF88001" << false;
    QTest::newRow("not hex") << "#GG0000" << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("hash only") << "#" << false;
    // Unicode classes these as decimal digits, so a check built on QChar::isDigit would let them
    // through. Only ASCII hex digits may pass.
    QTest::newRow("Arabic-Indic digits") << QString::fromUtf8("#\u0661\u0662\u0663\u0664\u0665\u0666") << false;
    QTest::newRow("full-width digits") << QString::fromUtf8("#\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16") << false;
}

void TestEditReplyReader::hexColors()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(isHexColor(text), valid);
}

void TestEditReplyReader::blocksMatchDefinition_data()
{
    QTest::addColumn<QByteArray>("text");
    // One block is expected for each opening that closes, nested ones included: the whole text,
    // [b], [c [d]] and [d].
    QTest::newRow("nested") << QByteArray("[a [b] [c [d]] e]");
    // The outer bracket lacks a partner, which leaves [x] and [y].
    QTest::newRow("unclosed outer") << QByteArray("[[x] [y]");
    QTest::newRow("brackets in strings") << QByteArray(R"([ "]" ] [ "[" ])");
    // In the second block the two backslashes form one escaped backslash, so the quote after them
    // does end the string and the bracket closes the block.
    QTest::newRow("escapes") << QByteArray(R"([ "\"]" ] ["\\"] [\"])");
    // The first opening sees a string around the second and ends at the first ]. The second
    // opening starts outside any string, so for it the next quote opens one that hides two closing
    // brackets, and it ends at the last ]. One string state for the whole text would get one of
    // them wrong.
    QTest::newRow("string state differs per opening") << QByteArray(R"([" [ " ] ] " ])");
    // Only brackets of the requested kind are counted. For [ the blocks are [{] and [}], for {
    // they are {]} and {[}, though none of them is valid JSON.
    QTest::newRow("other brackets not counted") << QByteArray("[{]} {[}]");
    QTest::newRow("backslash outside strings") << QByteArray(R"([\"]"] [x])");
    QTest::newRow("three string states") << QByteArray(R"([ " \ [ " ] \" ] ] ])");
}

void TestEditReplyReader::blocksMatchDefinition()
{
    QFETCH(QByteArray, text);
    // The same text is scanned for both kinds, since each kind pairs its brackets without regard
    // to the other.
    for (const char open : {'[', '{'})
        QCOMPARE(embeddedJsonBlocks(text, open), referenceJsonBlocks(text, open));
}

void TestEditReplyReader::blocksMatchDefinitionRandom()
{
    // Small alphabets make every interplay of quotes, escapes and brackets
    // frequent.
    QRandomGenerator rng(20240615);
    const char alphabet[] = "[]{}\"\\ax";
    for (int round = 0; round < 40000; ++round) {
        // Lengths run from 0 to 47, so the empty text is covered too.
        const int length = int(rng.bounded(48));
        QByteArray text(length, ' ');
        // The array ends in a null byte that is not part of the alphabet; subtracting 1 keeps the
        // index within the eight real characters.
        for (int i = 0; i < length; ++i)
            text[i] = alphabet[rng.bounded(int(sizeof(alphabet) - 1))];
        for (const char open : {'[', '{'}) {
            const auto got = embeddedJsonBlocks(text, open);
            const auto want = referenceJsonBlocks(text, open);
            // Compared by hand so that the failure message can carry the text, which can then be
            // added as a named row above.
            if (got != want)
                QFAIL(qPrintable(QStringLiteral("differs for %1 on: %2").arg(QChar(open), QString::fromLatin1(text))));
        }
    }
}

void TestEditReplyReader::blocksTooDeepAreLeftOut()
{
    // Blocks nesting deeper than any JSON parser accepts are never
    // candidates; every other block is found as defined.
    const int depth = 5000;
    const QByteArray text = QByteArray(depth, '[') + QByteArray(depth, ']');
    const auto got = embeddedJsonBlocks(text, '[');
    const auto want = referenceJsonBlocks(text, '[');
    QCOMPARE(int(want.size()), depth);
    QCOMPARE(int(got.size()), 4096);
    // Blocks are listed in the order of their openings, outermost first. With 5000 levels, the
    // first 5000 - 4096 = 904 are left out, and the block at index 904 is itself 4096 levels deep.
    QCOMPARE(got.front(), want[size_t(depth - 4096)]);
    QVERIFY(std::equal(got.begin(), got.end(), want.end() - 4096));
    // The whole document is still read in one piece by the parser.
    bool ok = true;
    // The flag must turn false although an innermost [] standing alone would be accepted, as the
    // row with an empty array in prose shows.
    QVERIFY(parseEditOpsReply(text, &ok).empty());
    QVERIFY(!ok); // too deep for the JSON parser
}

void TestEditReplyReader::adversarialRepliesStayEmpty()
{
    // About a million bytes. A scan that started over at each opening and ran to the end would
    // read around 5 x 10^11 bytes for the first text alone, so this also needs the scan to do its
    // work in far fewer steps.
    const int size = 1 << 20;
    bool ok = true;
    // None of the five texts contains a closing bracket, so no block is ever complete and there is
    // nothing to accept.
    for (const QByteArray &reply : {QByteArray(size, '['), QByteArray(size, '{'), QByteArray(size, '"'),
                                    QByteArray("[\"").repeated(size / 2), QByteArray("[1,").repeated(size / 3)}) {
        QVERIFY(parseEditOpsReply(reply, &ok).empty());
        QVERIFY(!ok);
    }
    // Many tiny invalid blocks: at most the capped number of attempts.
    QVERIFY(parseEditOpsReply(QByteArray("[x]").repeated(size / 3), &ok).empty());
    QVERIFY(!ok);
}

namespace {

// Writes a small real PNG and returns its canonical path, or an empty string if saving fails. The
// file has to exist before the path is resolved, because canonicalFilePath() is empty for a
// missing file. Canonical form matters since accepted paths are reported that way, and a temporary
// folder may itself lie behind a link.
QString writeImage(const QString &path)
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    if (!image.save(path, "PNG"))
        return QString();
    return QFileInfo(path).canonicalFilePath();
}

} // namespace

void TestEditReplyReader::backgroundImageFromReply()
{
    QTemporaryDir session;
    // A second folder that is passed to no call, so images in it are readable yet must be refused.
    QTemporaryDir outside;
    QVERIFY(session.isValid() && outside.isValid());
    const QString inSession = writeImage(session.filePath("wall.png"));
    const QString elsewhere = writeImage(outside.filePath("secret.png"));
    QVERIFY(!inSession.isEmpty() && !elsewhere.isEmpty());
    // The program's own background folder (under the private XDG data tree).
    const QString own = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + "/backgrounds";
    QVERIFY(QDir().mkpath(own));
    const QString ownImage = writeImage(own + "/dunes.png");
    QVERIFY(programBackgroundDirs().contains(own));

    // Builds a compact reply with one background.image op per path. The closing cursor.size op
    // shows that a refused path drops its own op and not those after it.
    auto reply = [](const QStringList &paths) {
        QJsonArray array;
        for (const QString &p : paths)
            array.append(QJsonObject{{"target", "background.image"}, {"str", p}});
        array.append(QJsonObject{{"target", "cursor.size"}, {"value", 2}});
        return QJsonDocument(array).toJson(QJsonDocument::Compact);
    };
    bool ok = false;
    const std::vector<EditOp> ops = parseEditOpsReply(
        reply({"", inSession, "wall.png", elsewhere, ownImage, "dunes.png", "../" + QFileInfo(elsewhere).fileName(),
               "file://" + inSession}),
        &ok, session.path());
    QVERIFY(ok);
    QCOMPARE(opSummaries(ops), (QStringList{"background.image", "background.image str=" + inSession,
                                            "background.image str=" + inSession, "background.image str=" + ownImage,
                                            "background.image str=" + ownImage, "cursor.size v=2"}));

    // Without a session folder only the program's own images pass.
    QCOMPARE(opSummaries(parseEditOpsReply(reply({inSession, "dunes.png"}), &ok)),
             (QStringList{"background.image str=" + ownImage, "cursor.size v=2"}));
    QVERIFY(ok);
    // A document whose only op is refused is still an accepted document.
    QVERIFY(parseEditOpsReply(R"({"target":"background.image","str":"/etc/passwd"})", &ok, session.path()).empty());
    // Differs from a lone object with an unknown target, which is not accepted at all: here the
    // target is known and only its path is refused.
    QVERIFY(ok);
}

void TestEditReplyReader::backgroundImagePaths()
{
    QTemporaryDir session;
    QTemporaryDir outside;
    QVERIFY(session.isValid() && outside.isValid());
    const QString good = writeImage(session.filePath("a.png"));
    const QString secret = writeImage(outside.filePath("b.png"));
    QVERIFY(QDir(session.path()).mkdir("sub"));
    const QString nested = writeImage(session.filePath("sub/c.png"));
    // Named like an image but holding plain text, so a check of the extension alone would accept
    // it.
    QFile text(session.filePath("notes.png"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("this is not a picture");
    text.close();
    // The link's own path lies inside the session folder while its target does not. The decision
    // therefore has to be made on the resolved path.
    QVERIFY(QFile::link(secret, session.filePath("escape.png")));
    QVERIFY(QFile::link(outside.path(), session.filePath("outdir")));
    QVERIFY(QFile::link(good, session.filePath("alias.png")));
    // Opening a pipe for reading normally blocks until a writer appears. The file type has to be
    // checked before any image reader opens it, or this test would hang.
    QCOMPARE(::mkfifo(QFile::encodeName(session.filePath("pipe.png")).constData(), 0600), 0);

    struct Case {
        QString path;
        bool accepted;
        QString canonical;
    };
    // The ".." case reaches a real image, as both temporary folders sit side by side. The case
    // with a null character would shrink to "a.png" if it were passed on as a C string.
    const QList<Case> cases{
        {QString(), true, QString()},
        {good, true, good},
        {"a.png", true, good},
        {"./sub/../a.png", true, good},
        {"sub/c.png", true, nested},
        {"alias.png", true, good}, // a link that stays inside
        {secret, false, {}},
        {"../" + QFileInfo(outside.path()).fileName() + "/b.png", false, {}},
        {"escape.png", false, {}},     // a link out of the folder
        {"outdir/b.png", false, {}},   // through a linked folder
        {"notes.png", false, {}},      // not an image
        {"pipe.png", false, {}},       // not a regular file
        {"missing.png", false, {}},
        {session.path(), false, {}},   // the folder itself
        {"sub", false, {}},
        {"file://" + good, false, {}},
        {":/icons/app.png", false, {}},
        {"a.png\n", false, {}},
        {QStringLiteral("a.png") + QChar(0) + "x", false, {}},
    };
    for (const Case &c : cases) {
        // A fresh copy for each case, because the call rewrites its argument: an accepted path
        // becomes canonical, a refused one must stay as it was.
        QString path = c.path;
        QVERIFY2(acceptReplyBackgroundImage(path, session.path(), {}) == c.accepted, qPrintable(c.path));
        if (c.accepted)
            QCOMPARE(path, c.canonical);
        else
            QCOMPARE(path, c.path);
    }
    // No folders at all: only the empty path.
    QString path = good;
    // The same image passed when its folder was given, so being a readable picture is not enough
    // without an allowed folder around it.
    QVERIFY(!acceptReplyBackgroundImage(path, QString(), {}));
    path.clear();
    QVERIFY(acceptReplyBackgroundImage(path, QString(), {}));
}

void TestEditReplyReader::spanLanes_data()
{
    // Start and end times alternate, two numbers per span; spanLanes() pairs them up.
    QTest::addColumn<QList<double>>("flat");
    QTest::addColumn<int>("maxLanes");
    QTest::addColumn<QList<int>>("lanes");
    QTest::newRow("empty") << QList<double>{} << 4 << QList<int>{};
    // The third span finds both lanes occupied and no further lane allowed, so it goes into the
    // last one despite the overlap.
    QTest::newRow("three overlapping, two lanes") << QList<double>{0, 10, 1, 11, 2, 12} << 2 << QList<int>{0, 1, 1};
    QTest::newRow("touching spans share a lane") << QList<double>{0, 5, 5, 8, 8, 9} << 4 << QList<int>{0, 0, 0};
    // The first span ends 5e-10 after the second starts. That is below the tolerance, so rounding
    // noise does not open a new lane.
    QTest::newRow("within 1e-9 counts as touching") << QList<double>{0, 5.0000000005, 5, 8} << 4 << QList<int>{0, 0};
    // Packing goes by start: 0-7 takes lane 0, 1-2 takes lane 1, and 6-9 finds lane 0 busy until 7
    // but lane 1 free since 2. The answers are then given in input order, which makes 1, 0, 1.
    QTest::newRow("input order kept, sorted by start") << QList<double>{6, 9, 0, 7, 1, 2} << 4
                                                       << QList<int>{1, 0, 1};
    // With equal starts the sort must be stable, or the lanes could change places between these
    // spans.
    QTest::newRow("equal starts keep input order") << QList<double>{3, 4, 3, 5, 3, 6} << 4 << QList<int>{0, 1, 2};
    QTest::newRow("reversed span counts from its start") << QList<double>{5, 1, 5.5, 6} << 4 << QList<int>{0, 0};
    QTest::newRow("maxLanes 0 means one lane") << QList<double>{0, 10, 1, 11} << 0 << QList<int>{0, 0};
    // 2-3 finds both lanes busy and joins lane 1. 15-16 then goes to lane 0, which has been free
    // since 10.
    QTest::newRow("full last lane takes the larger end")
        << QList<double>{0, 10, 1, 20, 2, 3, 15, 16} << 2 << QList<int>{0, 1, 1, 0};
    // A not-a-number value compares false with everything and would break the ordering a sort
    // relies on. Read as 0, the first span covers 0 to 1, so the one starting at 0.5 needs lane 1.
    QTest::newRow("not-a-number start packs as 0")
        << QList<double>{qQNaN(), 1, 0.5, 2} << 4 << QList<int>{0, 1};
}

void TestEditReplyReader::spanLanes()
{
    QFETCH(QList<double>, flat);
    QFETCH(int, maxLanes);
    QFETCH(QList<int>, lanes);
    std::vector<std::pair<double, double>> spans;
    // Stops before an unpaired last number instead of reading past the end.
    for (qsizetype i = 0; i + 1 < flat.size(); i += 2)
        spans.emplace_back(flat.at(i), flat.at(i + 1));
    const std::vector<int> got = mapSpanIndices(spans, maxLanes);
    QCOMPARE(QList<int>(got.begin(), got.end()), lanes);
}

void TestEditReplyReader::zoomAtTime()
{
    QList<ZoomSegment> segments(3);
    // The three ranges leave a gap between 1999 and 5000 and overlap from 8000 to 9000; the checks
    // below probe both.
    segments[0].startMs = 1000;
    segments[0].endMs = 1999;
    segments[1].startMs = 5000;
    segments[1].endMs = 9000;
    segments[2].startMs = 8000;
    segments[2].endMs = 12000;
    QCOMPARE(zoomSegmentIndexAt(segments, 1.9999), 0); // 1999 ms
    // 1999.5 ms is cut down to 1999, which is still inside because the end counts as part of the
    // segment. Rounding would give 2000 and miss it.
    QCOMPARE(zoomSegmentIndexAt(segments, 1.9995), 0);
    // One millisecond past the end of the first segment and before the second begins.
    QCOMPARE(zoomSegmentIndexAt(segments, 2.0), -1);
    QCOMPARE(zoomSegmentIndexAt(segments, 9.0), 2); // overlap: the later one wins
    QCOMPARE(zoomSegmentIndexAt(segments, 7.0), 1);
    QCOMPARE(zoomSegmentIndexAt(segments, 12.0), 2); // exactly at the end
    QCOMPARE(zoomSegmentIndexAt(segments, 0.0), -1);
    QCOMPARE(zoomSegmentIndexAt({}, 5.0), -1);
    // Not-a-number, infinity and 1e300 do not fit an integer, and converting such a double is
    // undefined in C++. They have to be sorted out before the change to milliseconds and then
    // count as no segment.
    QCOMPARE(zoomSegmentIndexAt(segments, qQNaN()), -1);
    QCOMPARE(zoomSegmentIndexAt(segments, std::numeric_limits<double>::infinity()), -1);
    QCOMPARE(zoomSegmentIndexAt(segments, 1e300), -1);
    QCOMPARE(zoomSegmentIndexAt(segments, -1e300), -1);
}

VELMARINTH_TEST_MAIN_CORE(TestEditReplyReader)
#include "tst_edit_reply_reader.moc"
