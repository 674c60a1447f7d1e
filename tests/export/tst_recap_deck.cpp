// The recap deck: its package read back by Python's zipfile and lxml (ids,
// relationships, content types, geometry, paragraphs, escaping), the exact
// text of the parts whose form is fixed, the stamps of an injected clock,
// what a failed write leaves, and the deck opened by LibreOffice Impress
// (converted to PDF, read with pdfinfo and pdftotext).

#include "recording/export/RecapDeck.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

// The size is what matters to the tests, since the placement on the slide is worked out from it;
// the colour only tells the pictures apart.
QImage picture(int w, int h, QRgb colour)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// 12:34:56 UTC on 13 December 2026.
const QDateTime kNow(QDate(2026, 12, 13), QTime(12, 34, 56), QTimeZone::utc());

// Runs the Python checker on the deck and returns its report. On a nonzero exit the output is
// logged and the object is empty. Checks that expect an empty list would then pass, so a test also
// needs one that expects content, such as the number of slides.
QJsonObject inspect(const QString &path)
{
    QByteArray output;
    const int code = test::runProcess(test::TestEnv::python(),
                                      {test::TestEnv::sourceDir() + "/tests/export/recap_deck_check.py", path}, &output);
    if (code != 0) {
        qWarning().noquote() << output;
        return {};
    }
    return QJsonDocument::fromJson(output).object();
}

// A value that is not an array gives an empty list, and an element that is not a string gives an
// empty string, so a malformed report shows up as a mismatch.
QStringList strings(const QJsonValue &value)
{
    QStringList out;
    for (const QJsonValue &v : value.toArray())
        out << v.toString();
    return out;
}

// A file that cannot be opened reads as empty, so callers compare with content they know is there.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// One picture is too large for its place on the slide and one fits, so both cases of the placement
// are covered. The two-line summary gives the cover two body paragraphs.
RecapDeck twoSlidesAndSummary()
{
    RecapDeck deck;
    deck.title = "Session recap";
    deck.summary = "Checked the login flow.\nFound two layout issues.";
    deck.slides = {{picture(1920, 1080, qRgb(200, 30, 30)), "1. Login page", "Button overlaps the field"},
                   {picture(400, 300, qRgb(30, 30, 200)), "2. Settings", "Toggle label cut off"}};
    return deck;
}

} // namespace

// The tests that write a deck each use a temporary folder of their own, removed when the test
// ends, and pass kNow so that the clock cannot change the result.
class TestRecapDeck : public QObject {
    Q_OBJECT

private slots:
    // Two snapshots and a summary: cover, two slides, ids and rIds in deck
    // order, media beside the snapshot slides, every part present and every
    // target resolving, pictures placed by the 16:9 grid.
    void deckWithCover()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("recap.pptx");
        QString error;
        QVERIFY2(writeRecapDeck(path, twoSlidesAndSummary(), &error, kNow), qPrintable(error));
        const QJsonObject deck = inspect(path);
        QVERIFY(!deck.isEmpty());
        // This must be an explicit JSON null: a key missing from the report is undefined, for
        // which isNull() is false.
        QVERIFY(deck.value("bad_crc").isNull());
        // Method 0 is "stored": no entry is compressed. The search for raw XML in textOfTheWriteUp
        // relies on it.
        QCOMPARE(deck.value("methods").toArray(), QJsonArray {0});
        QCOMPARE(deck.value("parse_errors").toArray(), QJsonArray());
        QCOMPARE(deck.value("missing_overrides").toArray(), QJsonArray());
        QCOMPARE(deck.value("missing_targets").toArray(), QJsonArray());

        const QStringList names = strings(deck.value("names"));
        // Media files take the number of their slide. The cover is slide 1 and has no picture, so
        // image1.png must not exist.
        QVERIFY(!names.contains("ppt/media/image1.png"));
        QVERIFY(names.contains("ppt/media/image2.png") && names.contains("ppt/media/image3.png"));
        QCOMPARE(names.first(), QString("ppt/slides/slide1.xml"));
        // Compares the tail of the archive in order, so an extra, missing or moved part fails. The
        // slides and their media come before it.
        QCOMPARE(names.mid(names.indexOf("[Content_Types].xml")),
                 (QStringList {"[Content_Types].xml", "_rels/.rels", "ppt/presentation.xml",
                               "ppt/_rels/presentation.xml.rels", "ppt/slideMasters/slideMaster1.xml",
                               "ppt/slideMasters/_rels/slideMaster1.xml.rels", "ppt/slideLayouts/slideLayout1.xml",
                               "ppt/slideLayouts/_rels/slideLayout1.xml.rels", "ppt/theme/theme1.xml",
                               "ppt/presProps.xml", "ppt/viewProps.xml", "ppt/tableStyles.xml", "docProps/core.xml",
                               "docProps/app.xml"}));

        // Slide ids count up from 256, the lowest value the format allows. The relationship ids
        // start at rId2 because rId1 belongs to the slide master.
        QCOMPARE(deck.value("slide_ids").toArray(),
                 (QJsonArray {QJsonArray {"256", "rId2"}, QJsonArray {"257", "rId3"}, QJsonArray {"258", "rId4"}}));
        const QJsonObject rels = deck.value("presentation_rels").toObject();
        // Entry i describes rId(i + 1) as type and target. The slides sit between the master and
        // the other parts, so with three slides presProps gets rId5; each further slide would move
        // the last four up by one.
        const QStringList expected[] = {{"slideMaster", "slideMasters/slideMaster1.xml"},
                                        {"slide", "slides/slide1.xml"},
                                        {"slide", "slides/slide2.xml"},
                                        {"slide", "slides/slide3.xml"},
                                        {"presProps", "presProps.xml"},
                                        {"viewProps", "viewProps.xml"},
                                        {"theme", "theme/theme1.xml"},
                                        {"tableStyles", "tableStyles.xml"}};
        // The loop below looks up only eight ids, so the size is what catches a ninth.
        QCOMPARE(rels.size(), 8);
        for (int i = 0; i < 8; ++i)
            QCOMPARE(strings(rels.value(QString("rId%1").arg(i + 1))), expected[i]);
        QCOMPARE(deck.value("app_slides").toString(), QString("3"));
        // The document's creation time is in UTC, unlike the local time in the entries' stamps.
        QCOMPARE(deck.value("core_created").toString(), QString("2026-12-13T12:34:56Z"));

        const QJsonArray slides = deck.value("slides").toArray();
        QCOMPARE(slides.size(), 3);
        const QJsonObject cover = slides.at(0).toObject();
        QVERIFY(!cover.contains("pic"));
        const QJsonArray coverParas = cover.value("boxes").toArray().at(0).toObject().value("paragraphs").toArray();
        // The title and the two lines of the summary.
        QCOMPARE(coverParas.size(), 3);
        // Sizes are in hundredths of a point, so 3200 is 32 pt.
        QCOMPARE(coverParas.at(0).toObject(), (QJsonObject {{"text", "Session recap"}, {"sz", "3200"}, {"bold", true}}));
        QCOMPARE(coverParas.at(2).toObject().value("text").toString(), QString("Found two layout issues."));
        QCOMPARE(coverParas.at(2).toObject().value("sz").toString(), QString("1800"));

        // 1920 x 1080 becomes 1152 x 648 at (384, 54); 400 x 300 stays at (760, 228).
        QCOMPARE(slides.at(1).toObject().value("pic").toArray(),
                 (QJsonArray {2438400, 342900, 1152 * 6350, 648 * 6350}));
        // One grid pixel is 6350 EMU. The large picture is scaled by 0.6 to 1152 x 648, while this
        // one fits and is not enlarged. Both are centred on (960, 378): 760 + 400 / 2 = 960 and
        // 228 + 300 / 2 = 378.
        QCOMPARE(slides.at(2).toObject().value("pic").toArray(),
                 (QJsonArray {760 * 6350, 228 * 6350, 400 * 6350, 300 * 6350}));
        // Relationship ids belong to the part that uses them, so this rId2 is the slide's picture
        // and has nothing to do with rId2 of the presentation.
        QCOMPARE(slides.at(1).toObject().value("embed").toString(), QString("rId2"));
        const QJsonObject writeUp = slides.at(1).toObject().value("boxes").toArray().at(0).toObject();
        QCOMPARE(writeUp.value("name").toString(), QString("Write-up"));
        QCOMPARE(writeUp.value("paragraphs").toArray(),
                 (QJsonArray {QJsonObject {{"text", "1. Login page"}, {"sz", "2000"}, {"bold", true}},
                              QJsonObject {{"text", "Button overlaps the field"}, {"sz", "1600"}, {"bold", false}}}));
    }

    // Without a (non-blank) summary there is no cover; a summary alone is
    // one slide and no media.
    void coverOnlyWithASummary_data()
    {
        QTest::addColumn<QString>("summary");
        QTest::addColumn<int>("snapshots");
        QTest::addColumn<QStringList>("media");
        QTest::addColumn<int>("slideCount");
        QTest::newRow("no summary") << QString() << 2 << QStringList {"ppt/media/image1.png", "ppt/media/image2.png"} << 2;
        // Whitespace and line breaks alone count as no summary, so numbering starts with the first
        // snapshot just as in the row above.
        QTest::newRow("blank summary") << QString("  \n\t\n ") << 2
                                       << QStringList {"ppt/media/image1.png", "ppt/media/image2.png"} << 2;
        // Here the cover is the whole deck, which is valid without a single snapshot.
        QTest::newRow("summary only") << QString("Just a summary") << 0 << QStringList() << 1;
    }
    void coverOnlyWithASummary()
    {
        QFETCH(QString, summary);
        QFETCH(int, snapshots);
        QFETCH(QStringList, media);
        QFETCH(int, slideCount);
        RecapDeck deck = twoSlidesAndSummary();
        deck.summary = summary;
        // A count of 0 leaves an empty list, which gives the row with only the summary.
        deck.slides = deck.slides.mid(0, snapshots);
        QTemporaryDir dir;
        const QString path = dir.filePath("deck.pptx");
        QString error;
        QVERIFY2(writeRecapDeck(path, deck, &error, kNow), qPrintable(error));
        const QJsonObject read = inspect(path);
        QCOMPARE(strings(read.value("names")).filter("ppt/media/"), media);
        QCOMPARE(read.value("slides").toArray().size(), slideCount);
        // The slide count stored in the document properties has to agree with the slides really in
        // the package.
        QCOMPARE(read.value("app_slides").toString(), QString::number(slideCount));
        QCOMPARE(read.value("missing_targets").toArray(), QJsonArray());
    }

    // Write-up lines become paragraphs (trimmed; an empty line an empty
    // paragraph); markup characters are escaped and read back as text;
    // controls XML cannot carry are dropped, tab and carriage return inside
    // a line stay; an empty title gives no heading paragraph.
    void textOfTheWriteUp()
    {
        RecapDeck deck;
        // The heading holds all five markup characters, a bell that must vanish, and a tab and
        // carriage return that must stay. The notes split into "first line", an empty line and
        // "last line"; the blanks and the carriage return at the end of the first are trimmed.
        deck.slides = {{picture(64, 36, qRgb(0, 0, 0)), QString::fromUtf8("<A & 'B'>\u0007 \"q\"\tx\ry"),
                        "first line  \r\n\nlast line"},
                       {picture(64, 36, qRgb(0, 0, 0)), QString(), "only notes"}};
        QTemporaryDir dir;
        const QString path = dir.filePath("text.pptx");
        QString error;
        QVERIFY2(writeRecapDeck(path, deck, &error, kNow), qPrintable(error));
        // Entries are stored, so the slide's XML text is in the file as is.
        QVERIFY(readAll(path).contains("<a:t>&lt;A &amp; &apos;B&apos;&gt; &quot;q&quot;\tx\ry</a:t>"));
        const QJsonArray slides = inspect(path).value("slides").toArray();
        const QJsonArray first = slides.at(0).toObject().value("boxes").toArray().at(0).toObject().value("paragraphs").toArray();
        // One heading and three lines of notes.
        QCOMPARE(first.size(), 4);
        // lxml normalises nothing inside a:t except the carriage return XML
        // itself turns into a line feed.
        QCOMPARE(first.at(0).toObject().value("text").toString(), QString("<A & 'B'> \"q\"\tx\ny"));
        QCOMPARE(first.at(1).toObject().value("text").toString(), QString("first line"));
        // The empty line has no run of text, yet it keeps the size of the notes, so the gap is as
        // high as a line of 16 pt.
        QCOMPARE(first.at(2).toObject(), (QJsonObject {{"empty", true}, {"sz", "1600"}}));
        QCOMPARE(first.at(3).toObject().value("text").toString(), QString("last line"));
        const QJsonArray second = slides.at(1).toObject().value("boxes").toArray().at(0).toObject().value("paragraphs").toArray();
        // With no title the notes come first, with no empty paragraph in place of the heading.
        QCOMPARE(second.size(), 1);
        QCOMPARE(second.at(0).toObject(), (QJsonObject {{"text", "only notes"}, {"sz", "1600"}, {"bold", false}}));
    }

    void escaping_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("escaped");
        // Quotes are escaped along with the brackets and the ampersand, so the result can also
        // stand inside an attribute.
        QTest::newRow("markup") << QString("<a href=\"x\">&'</a>")
                                << QString("&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;");
        // Of the control characters, XML 1.0 allows only tab, line feed and carriage return;
        // U+0001 and U+001F are dropped without a replacement.
        QTest::newRow("controls") << QString::fromUtf16(u"a\u0001b\u001fc\td\ne\rf") << QString("abc\td\ne\rf");
        // Both code points lie outside the characters XML 1.0 allows, although they are not
        // controls.
        QTest::newRow("non-characters") << QString::fromUtf16(u"x\uFFFEy\uFFFFz") << QString("xyz");
        // QString holds this character as two surrogates. They are legal only as a pair, so a
        // filter that looks at single units would lose it.
        QTest::newRow("pair kept") << QString::fromUtf8("😀") << QString::fromUtf8("😀");
        // Only the surrogate goes; the letter after it must not be swallowed as its other half.
        QTest::newRow("lone high") << QString(QChar(0xD83D)) + "a" << QString("a");
        QTest::newRow("lone low") << "a" + QString(QChar(0xDE00)) << QString("a");
        // There is no next unit to look at, so the search for the low half has to stop at the end
        // of the text.
        QTest::newRow("high at end") << "a" + QString(QChar(0xD83D)) << QString("a");
    }
    void escaping()
    {
        QFETCH(QString, text);
        QFETCH(QString, escaped);
        QCOMPARE(xmlEscape(text), escaped);
    }

    // Parts whose form is fixed, character for character.
    void fixedParts()
    {
        // Each entry is id, type and target divided by bars, and the type is appended to the
        // common address. The second entry has no target, which gives an empty attribute and not a
        // dropped relationship.
        QCOMPARE(relationshipsXml({"rId1|slideLayout|../slideLayouts/slideLayout1.xml", "rId2|image"}),
                 QString("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
                         "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                         "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                         "relationships/slideLayout\" Target=\"../slideLayouts/slideLayout1.xml\"/>"
                         "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                         "relationships/image\" Target=\"\"/></Relationships>"));
        // With both texts empty one paragraph still comes out, since a text body must hold at
        // least one. It takes the body size, 1600, not the 2000 of the heading.
        QCOMPARE(textParagraphsXml(QString(), 2000, QString(), 1600),
                 QString("<a:p><a:endParaRPr lang=\"en-US\" sz=\"1600\"/></a:p>"));
        // The body line is trimmed from " b " to "b". Only the heading carries a bold attribute;
        // the body leaves it out instead of writing b="0".
        QCOMPARE(textParagraphsXml("T", 3200, " b ", 1800),
                 QString("<a:p><a:r><a:rPr lang=\"en-US\" sz=\"3200\" b=\"1\" dirty=\"0\"/><a:t>T</a:t></a:r></a:p>"
                         "<a:p><a:r><a:rPr lang=\"en-US\" sz=\"1800\" dirty=\"0\"/><a:t>b</a:t></a:r></a:p>"));
        // Slide n, counted from 1, gets id 255 + n and relationship rId(n + 1).
        QVERIFY(presentationXml(2).contains("<p:sldIdLst><p:sldId id=\"256\" r:id=\"rId2\"/>"
                                            "<p:sldId id=\"257\" r:id=\"rId3\"/></p:sldIdLst>"));
    }

    // The same deck at the same moment is the same bytes; the clock sets
    // the entries' DOS stamp from its local time.
    void clockMakesTheArchiveReproducible()
    {
        QString error;
        const QByteArray a = buildRecapDeckArchive(twoSlidesAndSummary(), kNow, &error);
        const QByteArray b = buildRecapDeckArchive(twoSlidesAndSummary(), kNow, &error);
        QVERIFY(!a.isEmpty());
        QCOMPARE(a, b);
        const QDateTime local = kNow.toLocalTime();
        // DOS time packs hours from bit 11, minutes from bit 5 and seconds halved. Where local
        // time is UTC, 12:34:56 gives 24576 + 1088 + 28 = 25692.
        const quint16 time = quint16(local.time().hour() * 2048 + local.time().minute() * 32 + local.time().second() / 2);
        // The archive opens with the first entry's local header, which holds the time at bytes 10
        // and 11, low byte first.
        QCOMPARE(quint16(uchar(a.at(10)) | uchar(a.at(11)) << 8), time);
        // Two seconds is the smallest step the stamp can show: 57 / 2 is still 28, while 58 / 2 is
        // 29.
        QVERIFY(buildRecapDeckArchive(twoSlidesAndSummary(), kNow.addSecs(2), &error) != a);
    }

    // Failures leave the user's earlier file as it was and nothing beside
    // it; a missing folder names the path.
    void failures_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("reason");
        QTest::newRow("nothing") << 0 << "nothing to put in the deck";
        // The second snapshot is the third slide once the cover is counted, and the message uses
        // the slide's number.
        QTest::newRow("null image, cover counted") << 1 << "slide 3 has no image";
        QTest::newRow("missing folder") << 2 << "could not open %1 for writing";
    }
    // A valid deck is broken in one way for each kind, with an earlier file already in the folder.
    void failures()
    {
        QFETCH(int, kind);
        QFETCH(QString, reason);
        QTemporaryDir dir;
        QString path = dir.filePath("earlier.pptx");
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("the user's earlier deck");
        earlier.close();

        RecapDeck deck = twoSlidesAndSummary();
        // A title alone is not content: with a blank summary and no slides there is nothing to
        // write.
        if (kind == 0)
            deck = RecapDeck {"t", " \n ", {}};
        if (kind == 1)
            deck.slides[1].image = QImage();
        // Only the target moves. The earlier file stays where it is, so the checks below name it
        // through dir and not through path.
        if (kind == 2)
            path = dir.filePath("no/such/folder/deck.pptx");
        QString error;
        QVERIFY(!writeRecapDeck(path, deck, &error, kNow));
        // Only the message about the folder has a place for the path; calling arg on the others
        // would make Qt warn about a missing marker.
        QCOMPARE(error, reason.contains("%1") ? reason.arg(path) : reason);
        QCOMPARE(readAll(dir.filePath("earlier.pptx")), QByteArray("the user's earlier deck"));
        // Hidden files are listed too, so a temporary file left under a dotted name would be
        // noticed.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList {"earlier.pptx"});
    }

    // A successful write replaces an earlier file, with nothing left beside it.
    void replacesEarlierFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("deck.pptx");
        QFile earlier(path);
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("old");
        earlier.close();
        QString error;
        QVERIFY2(writeRecapDeck(path, twoSlidesAndSummary(), &error, kNow), qPrintable(error));
        // The signature of a ZIP local file header, which shows that the old text was replaced
        // from its first byte.
        QVERIFY(readAll(path).startsWith("PK\x03\x04"));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList {"deck.pptx"});
    }

    // LibreOffice Impress opens the deck: its PDF has the cover plus one
    // page per snapshot and carries the titles and write-ups.
    void libreOfficeOpensTheDeck()
    {
        const QString soffice = QStandardPaths::findExecutable("soffice");
        // pdftotext is not looked for separately, as it comes in the same package as pdfinfo.
        if (soffice.isEmpty() || QStandardPaths::findExecutable("pdfinfo").isEmpty())
            QSKIP("LibreOffice or poppler-utils missing (deps/recap.txt)");
        QTemporaryDir dir;
        const QString path = dir.filePath("recap.pptx");
        QString error;
        QVERIFY2(writeRecapDeck(path, twoSlidesAndSummary(), &error, kNow), qPrintable(error));

        // A private profile: parallel conversions never share one.
        QByteArray output;
        const int code = test::runProcess(
            soffice,
            {"-env:UserInstallation=file://" + dir.filePath("profile"), "--headless", "--norestore",
             "--convert-to", "pdf", "--outdir", dir.filePath("pdf"), path},
            &output, 240000);
        QVERIFY2(code == 0, output.constData());
        const QString pdf = dir.filePath("pdf/recap.pdf");
        // The exit code alone does not prove that a PDF was written; QFileInfo gives size 0 for a
        // missing file, so this covers that as well.
        QVERIFY2(QFileInfo(pdf).size() > 0, output.constData());

        QByteArray info;
        QCOMPARE(test::runProcess("pdfinfo", {pdf}, &info), 0);
        // The cover and two snapshots make 3 pages. The line feed after the digit keeps a count
        // such as 30 from matching.
        QVERIFY2(QRegularExpression("Pages:\\s+3\\n").match(QString::fromUtf8(info)).hasMatch(), info.constData());
        QByteArray text;
        QCOMPARE(test::runProcess("pdftotext", {pdf, "-"}, &text), 0);
        // Covers the cover's title and first summary line, and the heading and notes of both
        // snapshots, so text lost from any of the three slides is noticed.
        for (const char *needle : {"Session recap", "Checked the login flow.", "1. Login page",
                                   "Button overlaps the field", "2. Settings", "Toggle label cut off"})
            QVERIFY2(text.contains(needle), needle);
    }
};

VELMARINTH_TEST_MAIN(TestRecapDeck)
#include "tst_recap_deck.moc"
