// The review rail, offscreen: rows and collapsed cells with their limits,
// placeholders, selection, search, the delete button on hover, the session
// card and Switch menu over a real sessions folder, date texts against a set
// clock, and thumbnails (device pixel ratio 2, a FIFO, a missing file).

#include "gui/StageReviewLeftRail.h"
#include "recording/archive/SessionArchive.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

#include <sys/stat.h>

using velmarinth::SnapshotRailEntry;
using velmarinth::StageReviewLeftRail;
using velmarinth::recording::SessionArchive;

namespace {

// Feeds the rail lists of entries and reads back what it built through child widgets found by
// object name, so those names are part of the contract checked here. The usual path is a setter,
// then settle(), then a count or lookup: a rebuild may leave old widgets awaiting deferred
// deletion, and without settle() they could be counted with the new ones. Signals are caught with
// QSignalSpy. The session test writes folders to a temporary directory and fixes the clock, and
// the thumbnail test polls, as pictures arrive after the rows.
QList<SnapshotRailEntry> entries(int n, const QString &image = QString())
{
    QList<SnapshotRailEntry> list;
    // For i = 3 this gives Snapshot 4, 0:03 and a false flag. The flag is true for even i, so
    // twelve entries carry six.
    for (int i = 0; i < n; ++i)
        list.append({image, QStringLiteral("Snapshot %1").arg(i + 1), QStringLiteral("iPhone · 0:%1").arg(i, 2, 10, QChar('0')),
                     i % 2 == 0});
    return list;
}

// Counts placeholders by explicit hidden state and exact size; isHidden() does not depend on
// whether the rail itself is on screen, and a row squeezed by the layout is left out.
int ghostRows(QWidget &rail)
{
    int n = 0;
    for (QWidget *w : rail.findChildren<QWidget *>(QStringLiteral("stageGhostRow")))
        if (!w->isHidden() && w->size() == QSize(228, 64))
            ++n;
    return n;
}

// processEvents() alone does not carry out deleteLater() requests made at this loop level, so
// those are delivered first; the remaining events, such as layout requests, follow.
void settle()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

// Returns the rows in child order, which the tests index as snapshot order; manyRowsRebuildInPlace
// sorts by position instead.
QList<QPushButton *> rows(QWidget &rail)
{
    QList<QPushButton *> out;
    for (QPushButton *b : rail.findChildren<QPushButton *>(QStringLiteral("stageKfRow")))
        out.append(b);
    return out;
}

// A failed QVERIFY here leaves only this helper: the test is marked failed, yet its caller runs
// on. The file is closed, and so flushed, when f goes out of scope.
void writeSession(const QString &root, const QString &name, const QJsonObject &json)
{
    QDir().mkpath(root + QLatin1Char('/') + name);
    QFile f(root + QLatin1Char('/') + name + QStringLiteral("/session.json"));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QJsonDocument(json).toJson());
}

} // namespace

class TestReviewLeftRail : public QObject {
    Q_OBJECT
private slots:
    void rowsCellsAndBadges()
    {
        StageReviewLeftRail rail;
        rail.resize(248, 900);
        rail.show();
        rail.setSnapshots(entries(12));
        settle();
        QCOMPARE(rows(rail).size(), 12);
        // The expanded list shows all twelve; the collapsed strip stops at eight cells, numbered 1
        // to 8 below.
        QCOMPARE(rail.findChildren<QWidget *>(QStringLiteral("stageMiniCell")).size(), 8);
        auto *count = rail.findChild<QLabel *>(QStringLiteral("stageRailCount"));
        QCOMPARE(count->text(), QStringLiteral("SNAPSHOTS · 12"));
        QCOMPARE(count->accessibleName(), QStringLiteral("12 snapshots"));
        QStringList badges;
        for (QLabel *b : rail.findChildren<QLabel *>(QStringLiteral("stageMiniBadge")))
            badges << b->text();
        QCOMPARE(badges, QStringList({"1", "2", "3", "4", "5", "6", "7", "8"}));
        QCOMPARE(rail.findChildren<QLabel *>(QStringLiteral("stageKfWriteUp")).size(), 6);
        // Eight cells leave no room for a placeholder cell even while analysing.
        rail.setAnalysing(true);
        settle();
        QVERIFY(rail.findChildren<QWidget *>(QStringLiteral("stageMiniGhost")).isEmpty());
        QCOMPARE(ghostRows(rail), 1);
        QCOMPARE(rows(rail).size(), 12);
        // Titles from a recap are plain text.
        rail.setSnapshots({{QString(), QStringLiteral("<b>bold</b> & co"), QString(), false}});
        settle();
        auto *title = rail.findChild<QLabel *>(QStringLiteral("stageKfTitle"));
        QCOMPARE(title->textFormat(), Qt::PlainText);
        QCOMPARE(title->text(), QStringLiteral("<b>bold</b> & co"));
        // A tooltip guesses whether its text is rich, so the title is escaped inside an explicit
        // rich-text wrapper; the label above avoids the question with PlainText.
        QCOMPARE(rail.findChild<QWidget *>(QStringLiteral("stageMiniCell"))->toolTip(),
                 QStringLiteral("<qt>&lt;b&gt;bold&lt;/b&gt; &amp; co</qt>"));
        QVERIFY(!rail.findChild<QLabel *>(QStringLiteral("stageKfSubtitle")));
    }

    // 2,000 rows made in one pass while the list is hidden: every row is
    // there in order and shown, the selection stays marked and in view, and
    // a rebuild (a snapshot deleted) keeps where the list was scrolled to.
    void manyRowsRebuildInPlace()
    {
        StageReviewLeftRail rail;
        rail.resize(248, 900);
        rail.show();
        rail.setSnapshots(entries(2000));
        settle();
        rail.setCurrentSnapshot(1500);
        settle();
        QList<QPushButton *> made = rows(rail);
        QCOMPARE(made.size(), 2000);
        auto *scroll = rail.findChild<QScrollArea *>();
        QVERIFY(scroll);
        QWidget *list = scroll->widget();
        QVERIFY(list->isVisible());
        // Sorting by y makes index i the i-th row on screen, so the title check proves visual
        // order and not just creation order.
        std::sort(made.begin(), made.end(), [](QWidget *a, QWidget *b) { return a->y() < b->y(); });
        for (int i : {0, 1, 999, 1999}) {
            QVERIFY2(made.at(i)->isVisible(), qPrintable(QString::number(i)));
            QCOMPARE(made.at(i)->findChild<QLabel *>(QStringLiteral("stageKfTitle"))->text(),
                     QStringLiteral("Snapshot %1").arg(i + 1));
        }
        QVERIFY(made.at(1500)->property("kfSelected").toBool());
        const int scrolled = scroll->verticalScrollBar()->value();
        QVERIFY(scrolled > 0);
        QVERIFY(made.at(1500)->y() - scrolled >= 0 && made.at(1500)->y() - scrolled < scroll->viewport()->height());

        QList<SnapshotRailEntry> fewer = entries(2000);
        // Index 10 lies far above the visible part. Its removal shortens the content, yet the
        // scroll bar's pixel value must stay, not jump to the top or back to the selection.
        fewer.removeAt(10);
        rail.setSnapshots(fewer);
        settle();
        QCOMPARE(rows(rail).size(), 1999);
        QVERIFY(list->isVisible());
        QCOMPARE(scroll->verticalScrollBar()->value(), scrolled);
    }

    void placeholders()
    {
        StageReviewLeftRail rail;
        rail.show();
        rail.setSnapshots({});
        rail.setAnalysing(true);
        settle();
        QCOMPARE(ghostRows(rail), 3);
        // Each property counts as 0 or 1, so a sum of 1 means exactly one of the three
        // placeholders is labelled, whichever it is.
        QCOMPARE(rail.findChildren<QWidget *>(QStringLiteral("stageGhostRow")).first()->property("labelled").toBool()
                     + rail.findChildren<QWidget *>(QStringLiteral("stageGhostRow")).at(1)->property("labelled").toBool()
                     + rail.findChildren<QWidget *>(QStringLiteral("stageGhostRow")).at(2)->property("labelled").toBool(),
                 1);
        auto ghosts = rail.findChildren<QWidget *>(QStringLiteral("stageMiniGhost"));
        QCOMPARE(ghosts.size(), 1);
        QCOMPARE(ghosts[0]->toolTip(), QStringLiteral("Analysing the take — snapshots are still landing"));
        rail.setSnapshots(entries(2));
        settle();
        QCOMPARE(ghostRows(rail), 1);
        rail.setAnalysing(false);
        settle();
        QCOMPARE(ghostRows(rail), 0);
        // An equal value rebuilds nothing: the rows stay the same widgets.
        QPointer<QPushButton> first = rows(rail).first();
        // The QPointer becomes null if its widget is deleted; settle() would carry out a pending
        // deletion, so a rebuild could not go unnoticed.
        rail.setAnalysing(false);
        settle();
        QVERIFY(first);
    }

    void selectionAndDuplicate()
    {
        StageReviewLeftRail rail;
        rail.show();
        // The footer pills are told apart by creation order alone: 0 adds a snapshot, 1
        // duplicates.
        auto *dup = rail.findChildren<QPushButton *>(QStringLiteral("stageFootPill")).at(1);
        rail.setSnapshots({});
        QCOMPARE(dup->toolTip(), QStringLiteral("No snapshots yet — nothing to duplicate."));
        QCOMPARE(rail.findChild<QLabel *>(QStringLiteral("stageRailCount"))->accessibleName(),
                 QStringLiteral("0 snapshots"));
        rail.setSnapshots(entries(6));
        rail.setCurrentSnapshot(5);
        QVERIFY(dup->isEnabled());
        QSignalSpy dupSpy(&rail, &StageReviewLeftRail::duplicateSnapshotRequested);
        dup->click();
        QCOMPARE(dupSpy.size(), 1);
        QCOMPARE(dupSpy[0][0].toInt(), 5);
        QVERIFY(rows(rail).at(5)->property("kfSelected").toBool());
        // Index 5 does not exist among three entries, so the selection falls back to -1 and
        // duplicating is disabled again.
        rail.setSnapshots(entries(3));
        QCOMPARE(rail.currentIndex(), -1);
        QVERIFY(!dup->isEnabled());
        QCOMPARE(dup->toolTip(), QStringLiteral("Select a snapshot first, then duplicate it."));
        // click() on a disabled button emits nothing, so the count stays at one.
        dup->click();
        QCOMPARE(dupSpy.size(), 1);
        // Clicks and activateSnapshot report; they never select.
        QSignalSpy activated(&rail, &StageReviewLeftRail::snapshotActivated);
        settle();
        rows(rail).at(1)->click();
        rail.activateSnapshot(2);
        rail.activateSnapshot(3);
        rail.activateSnapshot(-1);
        // The click and index 2 report; 3 is past the last of three rows and -1 is below the
        // first, so both are ignored.
        QCOMPARE(activated.size(), 2);
        QCOMPARE(activated[1][0].toInt(), 2);
        QCOMPARE(rail.currentIndex(), -1);
        rail.setAddSnapshotEnabled(false);
        auto *add = rail.findChildren<QPushButton *>(QStringLiteral("stageFootPill")).at(0);
        QCOMPARE(add->toolTip(), QStringLiteral("This session has no video to snapshot."));
        rail.setCollapsed(true);
        QCOMPARE(rail.width(), 56);
        rail.setCollapsed(false);
        QCOMPARE(rail.width(), 248);
    }

    void searchFiltersUntrimmed()
    {
        StageReviewLeftRail rail;
        rail.show();
        // Of the three entries only the last lacks the word in its title; its subtitle has it,
        // which tells a title search from one over both.
        QList<SnapshotRailEntry> list = {{QString(), "Pin 1", "pin in subtitle", false},
                                         {QString(), "The PIN pad", QString(), false},
                                         {QString(), "Toolbar", "pin", false}};
        rail.setSnapshots(list);
        rail.setAnalysing(true);
        settle();
        QSignalSpy search(&rail, &StageReviewLeftRail::searchTextChanged);
        rail.findChild<QLineEdit *>(QStringLiteral("stageRailSearch"))->setText(QStringLiteral(" pin "));
        const auto r = rows(rail);
        // Matching ignores case and the outer spaces: Pin 1 has no space before its first letter,
        // so the raw text would not match it.
        QVERIFY(!r[0]->isHidden());
        QVERIFY(!r[1]->isHidden());
        QVERIFY(r[2]->isHidden()); // the subtitle is not searched
        QCOMPARE(ghostRows(rail), 1);
        QCOMPARE(search.size(), 1);
        // The signal passes the text as typed, spaces included; trimming is for matching alone.
        QCOMPARE(search[0][0].toString(), QStringLiteral(" pin "));
    }

    void deleteButtonOnHover()
    {
        StageReviewLeftRail rail;
        rail.show();
        rail.setSnapshots(entries(2));
        settle();
        QPushButton *row = rows(rail).at(1);
        // The row carries a pointer to its own button in a dynamic property, so no lookup by name
        // or position is needed.
        auto *del = row->property("delBtnPtr").value<QPushButton *>();
        QVERIFY(del);
        QVERIFY(del->isHidden());
        // Hover is simulated by sending the events straight to the row. sendEvent() returns after
        // they are handled, so no settle() is needed before the check.
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(row, &enter);
        QVERIFY(!del->isHidden());
        QSignalSpy deleted(&rail, &StageReviewLeftRail::deleteSnapshotRequested);
        del->click();
        QCOMPARE(deleted.size(), 1);
        QCOMPARE(deleted[0][0].toInt(), 1);
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(row, &leave);
        QVERIFY(del->isHidden());
    }

    void dateAndDuration()
    {
        const QDateTime now(QDate(2025, 3, 7), QTime(10, 0));
        // The calendar day decides, not the time elapsed: 23:10 is under eleven hours before 10:00
        // and still counts as yesterday.
        QCOMPARE(StageReviewLeftRail::dateText(QDateTime(QDate(2025, 3, 6), QTime(23, 10)), now),
                 QStringLiteral("Yesterday 23:10"));
        QCOMPARE(StageReviewLeftRail::dateText(QDateTime(QDate(2025, 3, 7), QTime(0, 1)), now),
                 QStringLiteral("Today 00:01"));
        QCOMPARE(StageReviewLeftRail::dateText(QDateTime(QDate(2025, 3, 4), QTime(9, 5)), now),
                 QStringLiteral("4 Mar, 09:05"));
        QCOMPARE(StageReviewLeftRail::dateText(QDateTime(), now), QString());
        // Rounded to whole seconds before the split into minutes: 59.5 becomes 60, hence 1:00 and
        // not 0:60. Likewise 750 is 12 x 60 + 30.
        QCOMPARE(StageReviewLeftRail::durationText(59.5), QStringLiteral("1:00"));
        QCOMPARE(StageReviewLeftRail::durationText(5), QStringLiteral("0:05"));
        QCOMPARE(StageReviewLeftRail::durationText(750), QStringLiteral("12:30"));
    }

    void sessionCardAndSwitchMenu()
    {
        QTemporaryDir dir;
        const QString root = dir.path();
        const QDateTime now(QDate(2025, 3, 7), QTime(10, 0));
        // One take a day back from 7 March, 09:00, to 16 February. Odd i are desktop takes, and i
        // = 1 has a single keyframe to bring out the singular wording.
        for (int i = 0; i < 20; ++i) {
            const QDateTime start = QDateTime(QDate(2025, 3, 7), QTime(9, 0)).addDays(-i);
            writeSession(root, start.toString(QStringLiteral("yyyyMMdd_HHmmss")),
                         {{"start_time", start.toString(Qt::ISODateWithMs)},
                          {"duration", 65.4},
                          {"device", i % 2 ? "desktop" : "iphone"},
                          {"keyframe_count", i == 1 ? 1 : 4}});
        }
        {
            // A snapshot capture: a recap folder without a recording.
            QDir().mkpath(root + QStringLiteral("/recap_20250101_000000"));
            // The inner block closes the file, so its contents are written out before the archive
            // reads the folder. Its two items become the 2 snapshots checked below.
            QFile recap(root + QStringLiteral("/recap_20250101_000000/recap.json"));
            QVERIFY(recap.open(QIODevice::WriteOnly));
            recap.write(R"({"items": [{"file": "a.png"}, {"file": "b.png"}]})");
        }
        SessionArchive archive(root);
        StageReviewLeftRail rail;
        rail.setNowSource([now] { return now; });
        rail.setSessionArchive(&archive);
        const QList<velmarinth::recording::SessionInfo> list = archive.list();
        // The twenty recordings plus the recap folder, newest first, which the indexes used below
        // rely on.
        QCOMPARE(list.size(), 21);
        const QString current = list.at(1).dir; // yesterday 09:00, a desktop take with one snapshot
        rail.rebuildSessionCard(current);
        settle();
        QCOMPARE(rail.findChild<QLabel *>(QStringLiteral("stageSessTitle"))->text(), QStringLiteral("Screen Recording"));
        QCOMPARE(rail.findChild<QLabel *>(QStringLiteral("stageSessMeta"))->text(),
                 QStringLiteral("Yesterday 09:00 · 1:05 · 1 snapshot"));
        QCOMPARE(rail.findChild<QLabel *>(QStringLiteral("stageSessIcon"))->property("iconName").toString(),
                 QStringLiteral("display"));
        auto *menu = rail.findChild<QMenu *>(QStringLiteral("stageSwitchMenu"));
        QVERIFY(menu);
        QCOMPARE(menu->actions().size(), 12);
        QCOMPARE(menu->actions().at(0)->text(), QStringLiteral("iOS Recording  ·  Today 09:00 · 1:05"));
        QVERIFY(menu->actions().at(1)->isChecked());
        QSignalSpy activated(&rail, &StageReviewLeftRail::sessionActivated);
        // Choosing the session already open reports nothing; another one reports its folder.
        menu->actions().at(1)->trigger();
        QCOMPARE(activated.size(), 0);
        menu->actions().at(2)->trigger();
        QCOMPARE(activated.size(), 1);
        QCOMPARE(activated[0][0].toString(), list.at(2).dir);
        // A folder not in the library.
        rail.rebuildSessionCard(root + QStringLiteral("/elsewhere_01"));
        settle();
        // An unknown folder still gets a card, with its folder name in place of date and duration.
        QCOMPARE(rail.findChild<QLabel *>(QStringLiteral("stageSessTitle"))->text(), QStringLiteral("Current session"));
        QCOMPARE(rail.findChild<QLabel *>(QStringLiteral("stageSessMeta"))->text(), QStringLiteral("elsewhere_01"));
        // The snapshot capture: its own label, no duration.
        rail.rebuildSessionCard(list.last().dir);
        settle();
        QCOMPARE(rail.findChild<QLabel *>(QStringLiteral("stageSessTitle"))->text(), QStringLiteral("Snapshot capture"));
        QCOMPARE(rail.findChild<QLabel *>(QStringLiteral("stageSessMeta"))->text(),
                 QStringLiteral("1 Jan, 00:00 · 2 snapshots"));
        // Without an archive nothing is built.
        StageReviewLeftRail bare;
        bare.rebuildSessionCard(current);
        QVERIFY(!bare.findChild<QWidget *>(QStringLiteral("stageSessCard")));
        QVERIFY(!bare.findChild<QMenu *>(QStringLiteral("stageSwitchMenu")));
    }

    void roundedThumbnails()
    {
        QTemporaryDir dir;
        const QString png = dir.filePath(QStringLiteral("red.png"));
        QImage red(400, 200, QImage::Format_RGB32);
        red.fill(QColor(220, 20, 20));
        QVERIFY(red.save(png));
        const QPixmap pm = velmarinth::roundedCoverThumbnail(png, QSize(72, 50), 6, 2.0);
        // 72 x 50 logical pixels at ratio 2 make 144 x 100 real ones. The 400 x 200 picture scaled
        // to cover them is 200 x 100, so 56 columns are cropped and the centre is pure red.
        QCOMPARE(pm.size(), QSize(144, 100));
        QCOMPARE(pm.devicePixelRatio(), 2.0);
        const QImage img = pm.toImage();
        QCOMPARE(qAlpha(img.pixel(0, 0)), 0); // outside the rounded corner
        QCOMPARE(QColor(img.pixel(72, 50)), QColor(220, 20, 20)); // the picture covers the plate
        // A missing file and a FIFO give the bare plate at once.
        const QString fifo = dir.filePath(QStringLiteral("fifo.png"));
        // Opening a FIFO for reading normally blocks until a writer appears, and none ever does
        // here, so the function must not wait on such an open.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        for (const QString &path : {fifo, dir.filePath(QStringLiteral("missing.png"))}) {
            const QImage plate = velmarinth::roundedCoverThumbnail(path, QSize(72, 50), 6, 1.0, QColor(1, 2, 3)).toImage();
            QCOMPARE(QColor(plate.pixel(36, 25)), QColor(1, 2, 3));
        }
        // A budget too small for the picture leaves the plate and the rest of the budget.
        qint64 budget = 1000;
        // The picture has 80,000 pixels, well beyond a budget of 1000, so the centre keeps the
        // plate's colour.
        const QImage over = velmarinth::roundedCoverThumbnail(png, QSize(72, 50), 6, 1.0, QColor(1, 2, 3), &budget).toImage();
        QCOMPARE(QColor(over.pixel(36, 25)), QColor(1, 2, 3));
        // The rail's rows use it.
        StageReviewLeftRail rail;
        rail.show();
        rail.setSnapshots(entries(2, png));
        settle();
        // Rows show the plate at once and their picture when its decoding lands.
        auto centre = [&rail] {
            const QPixmap pm = rail.findChild<QLabel *>(QStringLiteral("stageKfThumb"))->pixmap();
            return QColor(pm.toImage().pixel(pm.width() / 2, pm.height() / 2));
        };
        QTRY_COMPARE_WITH_TIMEOUT(centre(), QColor(220, 20, 20), 20000);
        // One thumbnail showing does not mean the second is done, so the rail's own pending state
        // is awaited as well.
        QTRY_VERIFY_WITH_TIMEOUT(!rail.thumbnailsPending(), 20000);
        // A rebuild while pictures are loading replaces the job; the newest rows get theirs.
        rail.setSnapshots(entries(12, png));
        rail.setSnapshots(entries(3, png));
        settle();
        QTRY_VERIFY_WITH_TIMEOUT(!rail.thumbnailsPending(), 20000);
        QCoreApplication::processEvents();
        // Checks each of the three rows, so a result of the replaced job cannot leave one on its
        // plate unnoticed.
        for (QLabel *thumb : rail.findChildren<QLabel *>(QStringLiteral("stageKfThumb"))) {
            const QImage img = thumb->pixmap().toImage();
            QTRY_COMPARE_WITH_TIMEOUT(QColor(thumb->pixmap().toImage().pixel(img.width() / 2, img.height() / 2)),
                                      QColor(220, 20, 20), 20000);
        }
    }
};

VELMARINTH_TEST_MAIN(TestReviewLeftRail)
#include "tst_review_left_rail.moc"
