// The export sheet, offscreen: tab names, output sizes, both estimates, the
// enable rules with the Guide fallback, covering the window and closing once.

#include "stage/ExportSheet.h"
#include "tests/support/TestMain.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QtTest>

#include <limits>

using velmarinth::stage::ExportRequest;
using velmarinth::stage::ExportSheet;

namespace {

// Many buttons of the sheet share one object name, such as "exportQSeg" or "exportPrimary", so the
// accessible name picks the one meant. The match is exact and case-sensitive, and the first hit
// wins. Callers use the result directly, so the pair they pass has to exist.
QAbstractButton *byAccessible(QWidget *root, const QString &objectName, const QString &accessible)
{
    for (QAbstractButton *b : root->findChildren<QAbstractButton *>(objectName))
        if (b->accessibleName() == accessible)
            return b;
    return nullptr;
}

// Reads the text the user would see, so the estimate tests cover the formatting as well as the
// numbers behind it.
QString estimate(ExportSheet &sheet, const char *name)
{
    return sheet.findChild<QLabel *>(QLatin1String(name))->text();
}

ExportRequest plainMinute()
{
    ExportRequest r;
    r.sourceSize = QSize(1920, 1080);
    r.durationSec = 60;
    // 50 × 1048576 bytes, which the sheet shows as "50.0 MB".
    r.sourceBytes = 52428800;
    r.snapshotCount = 2;
    return r;
}

} // namespace

// Each test builds its own sheet, feeds it an ExportRequest through setState() and then works it
// by clicking its buttons, reading results from labels, getters and signal spies. Most sheets here
// are never shown, so those tests ask isHidden() and isEnabled(); isVisible() would be false for
// every child.
class TestExportSheet : public QObject {
    Q_OBJECT
private slots:
    void tabIndexFor_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("tab");
        // Surrounding spaces and letter case do not matter.
        QTest::newRow("gif in capitals") << "  GIF " << 1;
        QTest::newRow("guide") << "guide" << 2;
        QTest::newRow("text") << "Text" << 3;
        QTest::newRow("share") << "Share" << 4;
        // "pdf" is no tab name, so it falls back to tab 0, as the empty name does.
        QTest::newRow("pdf") << "pdf" << 0;
        QTest::newRow("empty") << "" << 0;
    }
    void tabIndexFor()
    {
        QFETCH(QString, name);
        QFETCH(int, tab);
        QCOMPARE(ExportSheet::tabIndexFor(name), tab);
    }

    void formatting()
    {
        // Small sizes never read as zero: 0 bytes still gives "1 KB".
        QCOMPARE(ExportSheet::formatBytes(0), QStringLiteral("1 KB"));
        QCOMPARE(ExportSheet::formatBytes(1023), QStringLiteral("1 KB"));
        QCOMPARE(ExportSheet::formatBytes(1048576), QStringLiteral("1.0 MB"));
        // 2.5 GB is 2684354560 bytes, more than a signed 32-bit integer holds; the argument is a
        // double.
        QCOMPARE(ExportSheet::formatBytes(1073741824.0 * 2.5), QStringLiteral("2.5 GB"));
        // Rounding happens before the split into minutes: 59.5 becomes 60 and then "1:00", not
        // "0:60". Negative and NaN durations count as 0.
        QCOMPARE(ExportSheet::formatDuration(59.5), QStringLiteral("1:00"));
        QCOMPARE(ExportSheet::formatDuration(-3), QStringLiteral("0:00"));
        QCOMPARE(ExportSheet::formatDuration(605), QStringLiteral("10:05"));
        QCOMPARE(ExportSheet::formatDuration(std::numeric_limits<double>::quiet_NaN()), QStringLiteral("0:00"));
    }

    void outputSizes_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<QString>("quality");
        QTest::addColumn<QSize>("out");
        // Original asks for no particular size, which is expressed as 0×0; the quality in this row
        // is not used.
        QTest::newRow("original") << "Original" << "1080p" << QSize(0, 0);
        QTest::newRow("wide 720") << "Widescreen" << "720p" << QSize(1280, 720);
        QTest::newRow("wide 4K") << "Widescreen" << "4K" << QSize(3840, 2160);
        // Vertical swaps the widescreen sides, so 1920×1080 turns into 1080×1920. Square takes the
        // short side twice: 720p gives 720×720.
        QTest::newRow("vertical 1080") << "Vertical" << "1080p" << QSize(1080, 1920);
        QTest::newRow("vertical 4K") << "Vertical" << "4K" << QSize(2160, 3840);
        QTest::newRow("square 720") << "Square" << "720p" << QSize(720, 720);
    }
    void outputSizes()
    {
        QFETCH(QString, shape);
        QFETCH(QString, quality);
        QFETCH(QSize, out);
        ExportSheet sheet;
        sheet.setState(plainMinute());
        byAccessible(&sheet, QStringLiteral("exportShape"), shape)->click();
        if (shape != QLatin1String("Original"))
            byAccessible(&sheet, QStringLiteral("exportQSeg"), quality)->click();
        QCOMPARE(sheet.outputSize(), out);
        // Created after the shape and quality clicks, so it counts only what the export button
        // sends. The signal's two arguments have to agree with outputSize().
        QSignalSpy video(&sheet, &ExportSheet::exportVideoRequested);
        byAccessible(&sheet, QStringLiteral("exportPrimary"), QStringLiteral("Export video"))->click();
        QCOMPARE(video.size(), 1);
        QCOMPARE(QSize(video[0][0].toInt(), video[0][1].toInt()), out);
    }

    void videoEstimate()
    {
        ExportSheet sheet;
        sheet.setState(plainMinute());
        // A plain recording shows the size of its own file, 50.0 MB, so the text carries no
        // "est.". A project gets a computed size, marked as an estimate.
        QVERIFY(estimate(sheet, "exportVideoEstimate").endsWith(QStringLiteral("~1:00 · 50.0 MB")));
        QVERIFY(!estimate(sheet, "exportVideoEstimate").contains(QStringLiteral("est.")));
        ExportRequest project = plainMinute();
        project.isProject = true;
        sheet.setState(project);
        byAccessible(&sheet, QStringLiteral("exportShape"), QStringLiteral("Widescreen"))->click();
        byAccessible(&sheet, QStringLiteral("exportQSeg"), QStringLiteral("720p"))->click();
        QCOMPARE(estimate(sheet, "exportVideoEstimate"),
                 QStringLiteral("Source 1920×1080 · Output 1280×720 · ~1:00 · est. 22.2 MB"));
        // An odd source keeps even sides with Original.
        ExportRequest odd = plainMinute();
        // Each odd side loses one pixel: 1281×721 becomes 1280×720.
        odd.sourceSize = QSize(1281, 721);
        sheet.setState(odd);
        byAccessible(&sheet, QStringLiteral("exportShape"), QStringLiteral("Original"))->click();
        QVERIFY(estimate(sheet, "exportVideoEstimate").contains(QStringLiteral("Output 1280×720")));
        // Upscale warning: a 1280 × 720 source at 1080p, not at 720p.
        ExportRequest small = plainMinute();
        small.sourceSize = QSize(1280, 720);
        sheet.setState(small);
        byAccessible(&sheet, QStringLiteral("exportShape"), QStringLiteral("Widescreen"))->click();
        byAccessible(&sheet, QStringLiteral("exportQSeg"), QStringLiteral("1080p"))->click();
        // Fetched once and asked again after the next click, so the label has to be hidden and
        // shown, not rebuilt, when the quality changes.
        auto *upscale = sheet.findChild<QLabel *>(QStringLiteral("exportUpscale"));
        QVERIFY(!upscale->isHidden());
        byAccessible(&sheet, QStringLiteral("exportQSeg"), QStringLiteral("720p"))->click();
        QVERIFY(upscale->isHidden());
    }

    // Non-finite times count as 0: the estimates stay finite and readable.
    void nonFiniteTimes()
    {
        ExportSheet sheet;
        ExportRequest r = plainMinute();
        // Infinity and NaN both go in, for the clip as well as the span, since either could spread
        // through the later arithmetic.
        r.durationSec = std::numeric_limits<double>::infinity();
        r.trimOutSec = std::numeric_limits<double>::quiet_NaN();
        r.spanEndSec = std::numeric_limits<double>::infinity();
        r.hasSpan = true;
        sheet.setState(r);
        // state() returns the cleaned request, not the one passed in: the infinite duration reads
        // back as 0.
        QCOMPARE(sheet.state().durationSec, 0.0);
        QVERIFY(estimate(sheet, "exportVideoEstimate").contains(QStringLiteral("~0:00")));
        QVERIFY(estimate(sheet, "exportGifEstimate").startsWith(QStringLiteral("~0:00")));
    }

    void includesWrap()
    {
        ExportSheet sheet;
        ExportRequest r = plainMinute();
        // The tags must appear as typed, so the label's text has to hold them escaped.
        r.includes = {QStringLiteral("Background <b>x</b>"), QStringLiteral("Cursor"), QStringLiteral("Camera")};
        sheet.setState(r);
        const QList<QLabel *> chips = sheet.findChildren<QLabel *>(QStringLiteral("exportInclude"));
        QCOMPARE(chips.size(), 3);
        QVERIFY(chips[0]->text().contains(QStringLiteral("Background &lt;b&gt;x&lt;/b&gt;")));
        // Six chips of about 100 px wrap into two rows.
        r.includes.clear();
        for (int i = 0; i < 6; ++i)
            r.includes << QStringLiteral("Includes %1 xxxxxx").arg(i);
        sheet.setState(r);
        auto *host = sheet.findChild<QWidget *>(QStringLiteral("exportIncludes"));
        // The chip width is measured, not assumed, because it depends on the font of the machine
        // running the test.
        const int chipW = sheet.findChildren<QLabel *>(QStringLiteral("exportInclude")).first()->sizeHint().width();
        // With a 100 px chip and the 6 px gap, 544 / 106 gives 5 per row, and (6 + 5 - 1) / 5
        // rounds up to 2 rows. The max keeps a very wide chip from making the divisor 0. Each item
        // of the host's layout is one row.
        const int perRow = std::max(1, 544 / (chipW + 6));
        QCOMPARE(host->layout()->count(), (6 + perRow - 1) / perRow);
        // Guards the test itself: with a font so narrow that all six chips fit one row, no
        // wrapping would have been tested.
        QVERIFY(host->layout()->count() >= 2);
    }

    void gifEstimateAndSpan()
    {
        ExportSheet sheet;
        ExportRequest r = plainMinute();
        r.durationSec = 10;
        // 1000 bytes would read as "1 KB", so the 2.5 MB expected below cannot be the source's own
        // size.
        r.sourceBytes = 1000;
        sheet.setState(r);
        QCOMPARE(estimate(sheet, "exportGifEstimate"), QStringLiteral("~0:10 · 15 fps · 2.5 MB"));
        // A 0.04 s span disables "Export GIF".
        r.hasSpan = true;
        r.spanLabel = QStringLiteral("Zoom 2×");
        r.spanStartSec = 3.0;
        r.spanEndSec = 3.04;
        sheet.setState(r);
        // The segment's text changes to the span's label, but its accessible name stays, so this
        // lookup works whichever text it shows.
        QAbstractButton *span = byAccessible(&sheet, QStringLiteral("exportQSeg"), QStringLiteral("Selected chip span"));
        QVERIFY(span->isEnabled());
        QCOMPARE(span->text(), QStringLiteral("Zoom 2×"));
        span->click();
        QAbstractButton *gif = byAccessible(&sheet, QStringLiteral("exportPrimary"), QStringLiteral("Export GIF"));
        QVERIFY(!gif->isEnabled());
        // The span is now 2 s long. The segment chosen before stays chosen across setState(), and
        // the button comes back without another click.
        r.spanEndSec = 5.0;
        sheet.setState(r);
        QVERIFY(gif->isEnabled());
        QSignalSpy gifs(&sheet, &ExportSheet::exportGifRequested);
        gif->click();
        QCOMPARE(gifs.size(), 1);
        // True says that the span is exported, not the whole clip. 720 and 15 are sent without
        // touching the other controls; 15 is the rate the estimate shows.
        QCOMPARE(gifs[0][0].toBool(), true);
        QCOMPARE(gifs[0][1].toInt(), 720);
        QCOMPARE(gifs[0][2].toInt(), 15);
        // No span any more: "Whole clip" again, the span segment disabled with its own text.
        r.hasSpan = false;
        sheet.setState(r);
        QVERIFY(!span->isEnabled());
        QVERIFY(!span->isChecked());
        QCOMPARE(span->text(), QStringLiteral("Selected chip span"));
    }

    void rulesAndGuideFallback()
    {
        QWidget window;
        window.resize(1280, 800);
        // The sheet starts under an inner widget, so the parent check below proves that open()
        // moves it to the window.
        auto *inner = new QWidget(&window);
        ExportSheet *sheet = new ExportSheet(inner);
        window.show();
        ExportRequest r = plainMinute();
        r.hasVideo = false;
        r.snapshotCount = 0;
        sheet->setState(r);
        // Asks for GIF while there is no video, so the sheet has to land on Guide. currentTab()
        // and the page stack are both checked, as they could drift apart.
        sheet->open(ExportSheet::GifTab);
        QCOMPARE(sheet->parentWidget(), &window); // moved under the window
        QCOMPARE(sheet->geometry(), window.rect());
        QCOMPARE(sheet->currentTab(), int(ExportSheet::GuideTab));
        QCOMPARE(sheet->findChild<QStackedWidget *>()->currentIndex(), int(ExportSheet::GuideTab));
        QTRY_VERIFY(sheet->hasFocus());
        QVERIFY(sheet->findChild<QLabel *>(QStringLiteral("exportGuideDescription"))
                    ->text()
                    .startsWith(QStringLiteral("No snapshots yet")));
        QVERIFY(!byAccessible(sheet, QStringLiteral("exportPrimary"), QStringLiteral("Export PDF"))->isEnabled());
        QVERIFY(!byAccessible(sheet, QStringLiteral("exportTab"), QStringLiteral("Text"))->isEnabled());
        // Texts naming another desktop's file manager name the folder instead.
        QVERIFY(byAccessible(sheet, QStringLiteral("exportTab"), QStringLiteral("Show in Folder")));
        QVERIFY(!byAccessible(sheet, QStringLiteral("exportTab"), QStringLiteral("Reveal in Finder")));
        // Share opens on its own tab with its button focused.
        r.hasVideo = true;
        r.snapshotCount = 3;
        r.canExtractText = true;
        sheet->setState(r);
        sheet->open(ExportSheet::ShareTab);
        QTRY_VERIFY(byAccessible(sheet, QStringLiteral("exportTab"), QStringLiteral("Share"))->hasFocus());
        QSignalSpy guide(sheet, &ExportSheet::guideExportRequested);
        sheet->open(ExportSheet::GuideTab);
        // The visibility check limits the clicks to rows of the page on display. findChildren()
        // returns them in the order they were added, so the fixed indexes 2 and 3 below depend on
        // the order of the rows.
        for (QAbstractButton *row : sheet->findChildren<QAbstractButton *>(QStringLiteral("exportRow")))
            if (row->isVisible())
                row->click();
        QCOMPARE(guide.size(), 4);
        QCOMPARE(guide[2][0].toString(), QStringLiteral("key"));
        QCOMPARE(guide[3][0].toString(), QStringLiteral("recap_mp4"));
        // Following the window's size.
        window.resize(1000, 700);
        QTRY_COMPARE(sheet->geometry(), window.rect());
        auto *card = sheet->findChild<QFrame *>(QStringLiteral("exportSheet"));
        // The card has to be centred again after the resize, not just stay inside the sheet.
        QTRY_COMPARE(card->geometry().center().x(), sheet->rect().center().x());
    }

    void escapeThenScrimClosesOnce()
    {
        QWidget window;
        window.resize(1280, 800);
        ExportSheet *sheet = new ExportSheet(&window);
        window.show();
        sheet->setState(plainMinute());
        QSignalSpy closed(sheet, &ExportSheet::closed);
        sheet->open(ExportSheet::VideoTab);
        // Three closing gestures in a row; the first closes the sheet, and the other two reach a
        // sheet already closed and must not emit again.
        QTest::keyClick(sheet, Qt::Key_Escape);
        QTest::keyClick(sheet, Qt::Key_Escape);
        QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(5, 5));
        QCOMPARE(closed.size(), 1);
        // Opening again makes the sheet able to emit closed() once more.
        sheet->open(ExportSheet::VideoTab);
        // The click is handed to the sheet itself at a point inside the card, so the sheet has to
        // tell card from scrim by position.
        QTest::mouseClick(sheet, Qt::LeftButton, {}, sheet->findChild<QFrame *>(QStringLiteral("exportSheet"))->geometry().center());
        QCOMPARE(closed.size(), 1); // a click on the card does not close
        QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(5, 5));
        // The scrim click has already closed the sheet, so dismiss() adds nothing and the total
        // stays at 2.
        sheet->dismiss();
        QCOMPARE(closed.size(), 2);
    }
};

VELMARINTH_TEST_MAIN(TestExportSheet)
#include "tst_export_sheet.moc"
