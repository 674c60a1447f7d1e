// The sessions drawer and its cards offscreen, under a fixed time zone and
// clock: the grid for 0, 7 and 81 records, the three sort orders with
// missing keys, removal by folder, select mode and bulk delete across a
// rebuild, the slides (a close interrupted by an open leaves the drawer
// shown), the cards' thumbnail choice on real session folders (and what
// they refuse: a link out, a FIFO, a picture too large to decode), their
// texts, badges and keys.

#include "gui/DrawerCard.h"
#include "gui/SessionsDrawer.h"
#include "tests/support/FifoWatchdog.h"
#include "tests/support/TestMain.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <cmath>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

using namespace velmarinth;

namespace {

// Builds the smallest session record a test needs. An empty start or a negative duration leaves
// its key out altogether, which is how the missing-key cases are made; a duration of 0 is still
// written, so "absent" and "zero" stay distinct.
QJsonObject record(const QString &dir, const QString &start = QString(), double duration = -1)
{
    QJsonObject r{{"session_dir", dir}, {"type", "recorded"}};
    if (!start.isEmpty())
        r.insert("start_time", start);
    if (duration >= 0)
        r.insert("duration", duration);
    return r;
}

// Lists the folders in the order of drawer.cards(), which the tests take as display order.
// Duplicates are kept, so two records of one folder give two entries.
QStringList shownIds(const SessionsDrawer &drawer)
{
    QStringList ids;
    for (DrawerCard *card : drawer.cards())
        ids << card->sessionDir();
    return ids;
}

// Returns the label's raw string, rich-text tags included, which is why callers match on "Library
// <span" and "</span>" and not on the visible words.
QString titleText(const SessionsDrawer &drawer)
{
    return drawer.findChild<QLabel *>("drawerTitle")->text();
}

// Looks a button up by its object name; renaming it in the widget makes this return null, and
// callers use the result without a check.
QPushButton *button(const QWidget &parent, const char *name)
{
    return parent.findChild<QPushButton *>(QLatin1String(name));
}

// Writes a one-colour PNG and creates its folder first, so callers can name nested files such as
// screenshots/a.png. PNG is lossless and the format opaque, so the colour can later be compared
// exactly. QVERIFY here returns from this helper, not from the test that called it, though the
// failure is recorded.
void savePicture(const QString &path, QSize size, QColor colour)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QVERIFY(image.save(path, "PNG"));
}

// A PNG whose header declares width x height, followed by the compressed
// first rows only: what a decoder that trusts the header would allocate
// for is the declared size.
void saveHugePngHeader(const QString &path, quint32 width, quint32 height)
{
    // Assembles one PNG chunk: four bytes of length, four of type, the data, then four of CRC. The
    // length counts the data alone, while the CRC also covers the type, so body is kept as a
    // separate array.
    auto chunk = [](const char *type, const QByteArray &data) {
        QByteArray out(4, '\0');
        qToBigEndian<quint32>(quint32(data.size()), out.data());
        const QByteArray body = QByteArray(type, 4) + data;
        out += body;
        // CRC-32 of type and data.
        quint32 crc = 0xffffffffu;
        for (unsigned char c : body) {
            // Bit-by-bit CRC. When the low bit is set, 0u - 1u gives a mask of all ones and the
            // polynomial is mixed in; when it is clear the mask is 0 and the value is merely
            // shifted.
            crc ^= c;
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        QByteArray tail(4, '\0');
        // The CRC starts as all ones and is inverted at the end, as PNG requires; without either
        // step a decoder could reject the chunk for its checksum before the declared size
        // mattered.
        qToBigEndian<quint32>(crc ^ 0xffffffffu, tail.data());
        return out + tail;
    };
    // The header's 13 bytes are width, height, then five single-byte fields. The last three
    // (compression, filter, interlace) stay 0, the standard methods without interlacing.
    QByteArray ihdr(13, '\0');
    qToBigEndian<quint32>(width, ihdr.data());
    qToBigEndian<quint32>(height, ihdr.data() + 4);
    ihdr[8] = 8; // bit depth
    ihdr[9] = 6; // RGBA
    // Eight rows, each one filter byte plus four bytes a pixel. For a width of 20000 that is 8 *
    // 80001 = 640008 zero bytes, which compress to very little, while the full 20000 x 20000
    // picture would decode to 1.6 GB.
    const QByteArray rows(8 * (1 + 4 * qsizetype(width)), '\0');
    // qCompress puts a four-byte length before the zlib stream; IDAT must hold the bare stream, so
    // those bytes are cut off.
    const QByteArray zlib = qCompress(rows).mid(4); // without Qt's length prefix
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray("\x89PNG\r\n\x1a\n", 8));
    file.write(chunk("IHDR", ihdr));
    file.write(chunk("IDAT", zlib));
    file.write(chunk("IEND", {}));
}

// Samples the middle pixel and drops the alpha byte, so results compare with colours masked in the
// same way. A card without a picture gives 0, which is black; the colours expected by the callers
// are not black, so a missing picture cannot pass for a match.
QRgb centreOf(const DrawerCard &card)
{
    const QImage thumb = card.thumbnail();
    return thumb.isNull() ? 0 : thumb.pixel(thumb.width() / 2, thumb.height() / 2) & 0xffffff;
}

// Tue 5 May 2026, 12:00 in the test's time zone.
const QDateTime kNow(QDate(2026, 5, 5), QTime(12, 0));

} // namespace

// Qt Test runs each private slot as a test of its own; a slot ending in _data fills the table for
// the slot of the same name, which then runs once per row. The slots share no members and build
// their own drawer or card, so they can run singly or in another order.
class TestSessionsDrawer : public QObject {
    Q_OBJECT

private slots:
    // ---- the drawer -------------------------------------------------------

    void gridForRecordCounts_data()
    {
        // The records and cards columns differ in the last row only: 81 records fill 80 cards, yet
        // the title still counts all 81.
        QTest::addColumn<int>("records");
        QTest::addColumn<int>("cards");
        QTest::addColumn<QString>("count");
        QTest::newRow("none: the placeholder") << 0 << 0 << "0 sessions";
        QTest::newRow("one") << 1 << 1 << "1 session";
        QTest::newRow("seven: five and two") << 7 << 7 << "7 sessions";
        QTest::newRow("81: the 80 newest") << 81 << 80 << "81 sessions";
    }
    void gridForRecordCounts()
    {
        QFETCH(int, records);
        QFETCH(int, cards);
        QFETCH(QString, count);
        SessionsDrawer drawer;
        // The drawer is sized but not shown, so the checks below use isHidden(), which reports the
        // widget's own flag. isVisible() would be false for everything here.
        drawer.resize(1400, 292);
        QJsonArray list;
        // Oldest first in the list; the grid shows newest first.
        for (int i = 0; i < records; ++i)
            list.append(record(QString("/s/%1").arg(i, 3, 10, QChar('0')),
                               QDateTime(QDate(2026, 1, 1), QTime(0, 0)).addSecs(3600 * i).toString(Qt::ISODate), 10));
        drawer.loadSessions(list);

        QCOMPARE(drawer.cards().size(), cards);
        QVERIFY(titleText(drawer).startsWith("Library <span"));
        QVERIFY2(titleText(drawer).endsWith("· " + count + "</span>"), qPrintable(titleText(drawer)));
        QCOMPARE(button(drawer, "drawerBulkDelete")->text(), QString("Delete…"));
        // The checks go through the layout itself, since cell positions and spacers are not
        // visible from the list of cards.
        auto *grid = qobject_cast<QGridLayout *>(drawer.findChild<QWidget *>("drawerGrid")->layout());
        QVERIFY(grid);
        if (records == 0) {
            QVERIFY(!drawer.placeholder()->isHidden());
            QCOMPARE(drawer.placeholder()->size(), QSize(524, 218));
            int row, column, rowSpan, columnSpan;
            grid->getItemPosition(grid->indexOf(drawer.placeholder()), &row, &column, &rowSpan, &columnSpan);
            // The placeholder starts in the top left cell and spans two columns of one row.
            QCOMPARE(QList<int>({row, column, rowSpan, columnSpan}), QList<int>({0, 0, 1, 2}));
            return;
        }
        QVERIFY(drawer.placeholder()->isHidden());
        // With cards present the placeholder has to be out of the layout as well as hidden, or it
        // would still hold an entry in the grid that the cards use.
        QCOMPARE(grid->indexOf(drawer.placeholder()), -1);
        // Newest first: the newest record leads, and with 81 the oldest is
        // the one left out.
        QCOMPARE(drawer.cards().first()->sessionDir(), QString("/s/%1").arg(records - 1, 3, 10, QChar('0')));
        // This bites only in the row with 81 records, where /s/000 is the oldest and must be
        // missing. With 80 or fewer the second half is true and nothing is asked.
        QVERIFY(!shownIds(drawer).contains("/s/000") || records <= 80);
        for (int i = 0; i < cards; ++i) {
            int row, column, rowSpan, columnSpan;
            grid->getItemPosition(grid->indexOf(drawer.cards().at(i)), &row, &column, &rowSpan, &columnSpan);
            // Cards fill rows of five from the left: in the row with seven, card 6 belongs in row
            // 1, column 1.
            QCOMPARE(row, i / 5);
            QCOMPARE(column, i % 5);
        }
        // The last row's empty columns hold 256-pixel spacers so that its
        // cards stay at the left.
        int spacers = 0;
        for (int i = 0; i < grid->count(); ++i) {
            // spacerItem() is null for entries that hold a widget, so this picks out the fillers
            // from among the cards.
            if (QSpacerItem *spacer = grid->itemAt(i)->spacerItem()) {
                ++spacers;
                QCOMPARE(spacer->sizeHint().width(), 256);
            }
        }
        // Seven cards leave 7 % 5 = 2 in the last row and need 3 spacers; one card needs 4. For 80
        // the remainder is 0, and the condition avoids asking for five.
        QCOMPARE(spacers, cards % 5 ? 5 - cards % 5 : 0);

        // A second load replaces the cards and spacers, it does not add.
        drawer.loadSessions(list);
        QCOMPARE(drawer.cards().size(), cards);
        // The count starts afresh: spacers left over from the first load would show up as six
        // instead of three in the row with seven cards.
        spacers = 0;
        for (int i = 0; i < grid->count(); ++i)
            spacers += grid->itemAt(i)->spacerItem() ? 1 : 0;
        QCOMPARE(spacers, cards % 5 ? 5 - cards % 5 : 0);
    }

    void sortKeysWithMissingValues()
    {
        SessionsDrawer drawer;
        QJsonArray list;
        // The records are deliberately out of order under all three sorts, and each weak value (no
        // date, no duration, a date that does not parse, a duration given as text) sits on a
        // record of its own, so a wrong position points to its cause.
        list.append(record("/s/undated-long", QString(), 500));
        list.append(record("/s/old-short", "2025-01-01T10:00:00", 5));
        list.append(record("/s/new-nodur", "2026-03-01T10:00:00"));
        list.append(record("/s/mid", "2025-06-01T10:00:00+02:00", 60));
        list.append(record("/s/garbled-start", "yesterday", 30));
        // Has no session_dir, so the drawer must take the folder from path. Its duration is the
        // string "12", which is not a number in JSON and sorts as 0, not as 12.
        list.append(QJsonObject{{"path", "/s/by-path"}, {"start_time", "2025-09-01T10:00:00Z"}, {"duration", "12"}});
        drawer.loadSessions(list);
        auto *sort = drawer.findChild<QComboBox *>("drawerSort");

        // Newest first: undated and unparseable last (their order is free).
        QStringList ids = shownIds(drawer);
        // The dates run March 2026, September 2025, June 2025, January 2025. They carry a UTC
        // mark, an offset or no zone at all, and must still sort together.
        QCOMPARE(ids.mid(0, 4), QStringList({"/s/new-nodur", "/s/by-path", "/s/mid", "/s/old-short"}));
        QCOMPARE(QSet<QString>(ids.begin() + 4, ids.end()), QSet<QString>({"/s/undated-long", "/s/garbled-start"}));

        // Longest: a missing or non-numeric duration counts as 0.
        sort->setCurrentIndex(1);
        ids = shownIds(drawer);
        // Durations 500, 60, 30 and 5. The two records that count as 0 tie, so only their
        // membership is checked, as a set.
        QCOMPARE(ids.mid(0, 4), QStringList({"/s/undated-long", "/s/mid", "/s/garbled-start", "/s/old-short"}));
        QCOMPARE(QSet<QString>(ids.begin() + 4, ids.end()), QSet<QString>({"/s/new-nodur", "/s/by-path"}));

        // Shortest first: the records that count as 0 now lead, again in either order.
        sort->setCurrentIndex(2);
        ids = shownIds(drawer);
        QCOMPARE(QSet<QString>(ids.begin(), ids.begin() + 2), QSet<QString>({"/s/new-nodur", "/s/by-path"}));
        QCOMPARE(ids.mid(2), QStringList({"/s/old-short", "/s/garbled-start", "/s/mid", "/s/undated-long"}));
        // The record list itself keeps the owner's order.
        QCOMPARE(drawer.records().first().toObject().value("session_dir").toString(), QString("/s/undated-long"));
    }

    void removeSessionByFolder()
    {
        SessionsDrawer drawer;
        QJsonArray list;
        list.append(record("/s/a", "2026-01-03T10:00:00"));
        list.append(record("/s/b", "2026-01-02T10:00:00"));
        list.append(record("/s/a", "2026-01-01T10:00:00")); // the same folder twice
        // An empty session_dir must count like a missing one, so this record is known by its path,
        // /s/c.
        list.append(QJsonObject{{"session_dir", ""}, {"path", "/s/c"}, {"start_time", "2025-12-01T10:00:00"}});
        drawer.loadSessions(list);
        // Watches that removals leave the drawer's height alone, even when the last card goes and
        // the placeholder returns.
        QSignalSpy heights(&drawer, &SessionsDrawer::drawerHeightChanged);

        // Near misses keep everything and rebuild the same grid.
        for (const QString &near : {QString("/s/a/"), QString("/S/a"), QString("/s/"), QString()}) {
            // Folders must match exactly: a trailing slash, another case or a mere prefix removes
            // nothing. The empty string matters because one record does hold an empty session_dir,
            // and it must not be removed by it.
            drawer.removeSession(near);
            QCOMPARE(shownIds(drawer), QStringList({"/s/a", "/s/b", "/s/a", "/s/c"}));
        }
        // One call takes out both records of the folder, not just the first it meets.
        drawer.removeSession("/s/a");
        QCOMPARE(shownIds(drawer), QStringList({"/s/b", "/s/c"}));
        QVERIFY(titleText(drawer).endsWith("· 2 sessions</span>"));
        // Emptying the drawer by removals must end in the same state as loading an empty list: no
        // cards, the placeholder shown, a count of 0.
        drawer.removeSession("/s/c");
        drawer.removeSession("/s/b");
        QVERIFY(drawer.cards().isEmpty());
        QVERIFY(!drawer.placeholder()->isHidden());
        QVERIFY(titleText(drawer).endsWith("· 0 sessions</span>"));
        QCOMPARE(heights.count(), 0);
    }

    // Select mode survives a rebuild, its ticks do not; the bulk button
    // names the ticked cards in display order, and nothing when none is.
    void selectModeAcrossRebuilds()
    {
        SessionsDrawer drawer;
        QJsonArray list;
        // Dates rise with i while durations fall from 40 to 10, so newest first gives 3, 2, 1, 0
        // and longest first gives 0, 1, 2, 3. Changing the sort therefore really moves the cards.
        for (int i = 0; i < 4; ++i)
            list.append(record(QString("/s/%1").arg(i), QString("2026-01-0%1T10:00:00").arg(i + 1), 10.0 * (4 - i)));
        drawer.loadSessions(list);
        QSignalSpy bulk(&drawer, &SessionsDrawer::bulkDeleteRequested);
        QSignalSpy opened(&drawer, &SessionsDrawer::sessionSelected);
        QPushButton *select = button(drawer, "drawerSelect");
        QPushButton *bulkButton = button(drawer, "drawerBulkDelete");
        QVERIFY(bulkButton->isHidden());

        select->click();
        QVERIFY(drawer.isSelectMode());
        QCOMPARE(select->text(), QString("Done"));
        QVERIFY(!bulkButton->isHidden());
        // The button can be pressed with nothing ticked; it then stays silent and does not send an
        // empty list.
        bulkButton->click();
        QCOMPARE(bulk.count(), 0);

        // Newest first: /s/3, /s/2, /s/1, /s/0. A click and Return tick.
        QTest::mouseClick(drawer.cards().at(2), Qt::LeftButton);
        QTest::keyClick(drawer.cards().at(0), Qt::Key_Return);
        // In select mode the same click and key that would open a session must only tick it.
        QCOMPARE(opened.count(), 0);
        QCOMPARE(bulkButton->text(), QString("Delete 2…"));
        QCOMPARE(bulkButton->accessibleName(), QString("Delete 2 selected sessions"));
        bulkButton->click();
        QCOMPARE(bulk.count(), 1);
        QCOMPARE(bulk.at(0).at(0).toStringList(), QStringList({"/s/3", "/s/1"}));
        // Space in select mode unticks.
        QTest::keyClick(drawer.cards().at(0), Qt::Key_Space);
        QCOMPARE(bulkButton->text(), QString("Delete 1…"));

        // A new sort: unticked cards, still in select mode.
        drawer.findChild<QComboBox *>("drawerSort")->setCurrentIndex(1);
        QVERIFY(drawer.isSelectMode());
        QCOMPARE(bulkButton->text(), QString("Delete…"));
        for (DrawerCard *card : drawer.cards()) {
            QVERIFY(!card->isTicked());
            // Cards made while select mode is on have to be put in that mode too, or the user
            // would see "Done" above cards without tick boxes.
            QVERIFY(!card->findChild<QCheckBox *>("cardTick")->isHidden());
        }
        // Ticks /s/1 and then removes a different session, /s/3. The tick is lost although its own
        // card was not the one removed, because the whole grid is rebuilt.
        QTest::mouseClick(drawer.cards().at(1), Qt::LeftButton);
        drawer.removeSession("/s/3");
        QVERIFY(drawer.isSelectMode());
        QCOMPARE(bulkButton->text(), QString("Delete…"));

        // Done: the ticks go, clicks open again.
        QTest::mouseClick(drawer.cards().at(0), Qt::LeftButton);
        // Leaving select mode clears the tick just made; a tick that stayed on would be hidden and
        // could be counted the next time the mode is entered.
        select->click();
        QVERIFY(!drawer.isSelectMode());
        QCOMPARE(select->text(), QString("Select"));
        QVERIFY(bulkButton->isHidden());
        QVERIFY(!drawer.cards().at(0)->isTicked());
        QTest::mouseClick(drawer.cards().at(0), Qt::LeftButton);
        QTest::keyClick(drawer.cards().at(1), Qt::Key_Enter);
        QTest::keyClick(drawer.cards().at(1), Qt::Key_Space);
        // Two, not three: the click and Enter open a session, while Space does nothing outside
        // select mode.
        QCOMPARE(opened.count(), 2);
        QCOMPARE(opened.at(0).at(0).toString(), shownIds(drawer).at(0));
        QCOMPARE(opened.at(1).at(0).toString(), shownIds(drawer).at(1));
    }

    void slidesOpenAndClose()
    {
        // The drawer needs a shown parent here, because isVisible() is true only when the
        // ancestors are visible too. The host owns the drawer and deletes it with itself.
        QWidget host;
        host.resize(1400, 700);
        auto *drawer = new SessionsDrawer(&host);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QVERIFY(drawer->isHidden());
        QCOMPARE(drawer->drawerHeight(), 0);
        QSignalSpy heights(drawer, &SessionsDrawer::drawerHeightChanged);
        QSignalSpy closed(drawer, &SessionsDrawer::drawerClosed);

        // slideTo() takes no target and toggles. isOpen() changes at once and tells where the
        // slide is heading; drawerHeight() follows as the animation runs.
        drawer->slideTo();
        QVERIFY(drawer->isOpen());
        QVERIFY(drawer->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(drawer->drawerHeight(), SessionsDrawer::kOpenHeight, 10000);
        // The last height reported must be the final one, since an owner that follows the signal
        // would otherwise settle at a height between the two ends.
        QCOMPARE(heights.last().at(0).toInt(), SessionsDrawer::kOpenHeight);
        QCOMPARE(drawer->height(), SessionsDrawer::kOpenHeight);

        // Close, then open again before the close has ended: the drawer ends
        // open and shown, and no close is reported.
        drawer->slideTo();
        QVERIFY(!drawer->isOpen());
        drawer->slideTo();
        QVERIFY(drawer->isOpen());
        auto *animation = drawer->findChild<QPropertyAnimation *>();
        QVERIFY(animation);
        // Waits for the animation and not for the height: right after the reversal the height may
        // still be close to or at its open value, so a wait on it could end too early to see a
        // late hide. The pointer is used again further down, so the drawer has to keep this one
        // animation object.
        QTRY_COMPARE_WITH_TIMEOUT(animation->state(), QAbstractAnimation::Stopped, 10000);
        QCOMPARE(drawer->drawerHeight(), SessionsDrawer::kOpenHeight);
        QVERIFY(drawer->isVisible());
        // A leftover end-of-close step from the interrupted slide would show up here as a report,
        // and as a hidden drawer in the line before.
        QCOMPARE(closed.count(), 0);

        // Open, then at once close: the close runs from 292 down to 0, hides
        // and reports once.
        heights.clear();
        drawer->slideTo();
        // There is no wait before this check: the starting height has to be reported from within
        // slideTo() itself.
        QVERIFY(!heights.isEmpty());
        QCOMPARE(heights.first().at(0).toInt(), SessionsDrawer::kOpenHeight);
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 10000);
        QCOMPARE(heights.last().at(0).toInt(), 0);
        QVERIFY(drawer->isHidden());
        QVERIFY(!drawer->isOpen());

        // The close button slides an open drawer shut.
        drawer->slideTo();
        QTRY_COMPARE_WITH_TIMEOUT(animation->state(), QAbstractAnimation::Stopped, 10000);
        // The button must go through the same slide as slideTo(), with its report at the end. The
        // spy is not cleared, so the second close makes the count 2.
        button(*drawer, "drawerClose")->click();
        QVERIFY(!drawer->isOpen());
        QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 2, 10000);
    }

    // The cards' pictures are read off the GUI thread and land on the cards
    // of the rebuild that asked for them, also when a rebuild in between
    // puts the sessions in another order.
    void thumbnailsLandOnTheirCards()
    {
        // Declared before the drawer and so destroyed after it: the folder still exists while a
        // picture job may be reading from it.
        QTemporaryDir tmp;
        QJsonArray list;
        QHash<QString, QRgb> colours;
        for (int i = 0; i < 12; ++i) {
            const QString dir = tmp.path() + QString("/s%1").arg(i, 2, 10, QChar('0'));
            // Hues 30 degrees apart give twelve distinct colours from 0 to 330, so a picture on
            // the wrong card cannot go unnoticed.
            const QColor colour = QColor::fromHsv(30 * i, 220, 220);
            savePicture(dir + "/thumbnail.png", {1920, 1080}, colour);
            colours.insert(dir, colour.rgb() & 0xffffff);
            // Dates rise and durations fall with i, so newest first starts with s11 and longest
            // first with s00. A result applied by position from the first job would land on the
            // wrong card.
            list.append(record(dir, QString("2026-01-%1T10:00:00").arg(i + 1, 2, 10, QChar('0')), 100.0 - i));
        }
        SessionsDrawer drawer;
        drawer.loadSessions(list);
        // Sorted the other way round while the first job may still run.
        drawer.findChild<QComboBox *>("drawerSort")->setCurrentIndex(1);
        QTRY_VERIFY_WITH_TIMEOUT(!drawer.thumbnailsPending(), 30000);
        // Lets results that are already queued for the GUI thread reach their cards.
        QCoreApplication::processEvents();
        QCOMPARE(drawer.cards().size(), 12);
        QCOMPARE(drawer.cards().first()->sessionDir(), tmp.path() + "/s00");
        // Each card is compared with the colour of its own folder, whatever its position. The
        // comparison retries, as a picture may arrive slightly after the jobs are done.
        for (DrawerCard *card : drawer.cards())
            QTRY_COMPARE(centreOf(*card), colours.value(card->sessionDir()));
    }

    void emptyNoteIsPlainText()
    {
        SessionsDrawer drawer;
        drawer.loadSessions({});
        auto *text = drawer.findChild<QLabel *>("placeholderText");
        const QString note = "The sessions folder /x/<b>y</b> is missing.";
        // The note carries markup in a folder name on purpose: as plain text the tags are shown as
        // typed, so a folder's name cannot change the look of the message.
        drawer.setEmptyNote(note);
        QCOMPARE(text->text(), note);
        QCOMPARE(text->textFormat(), Qt::PlainText);
        QVERIFY(drawer.findChild<QLabel *>("placeholderTitle")->isHidden());
        // An empty note is the way back to the standard text; it does not leave the placeholder
        // blank.
        drawer.setEmptyNote(QString());
        QVERIFY(text->text().startsWith("Press Record below"));
    }

    // ---- the card ---------------------------------------------------------

    void thumbnailPrecedence_data()
    {
        // Two marks are used in the rows: a leading "broken:" asks for a file that is no picture,
        // and a leading "@" stands for the session folder, whose path is not known until the test
        // runs.
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("thumbnailPath");
        QTest::addColumn<QString>("expected");
        // Ordered from first choice to last, so mid(n) drops the n strongest candidates. The two
        // screenshots are the exception: b is written before a, so that picking a shows sorting by
        // name and not by creation.
        const QStringList all{"screenshots/b.png", "screenshots/a.png", "shot.png", "keyframe.png", "thumbnail.png"};
        QTest::newRow("screenshots first, by name") << all << "shot.png" << "screenshots/a.png";
        QTest::newRow("then thumbnail_path") << all.mid(2) << "shot.png" << "shot.png";
        QTest::newRow("absolute thumbnail_path inside") << all.mid(2) << "@/shot.png" << "shot.png";
        // shot.png is present here too but nothing names it, so it is not a candidate.
        QTest::newRow("then keyframe.png") << all.mid(2) << "" << "keyframe.png";
        QTest::newRow("a missing thumbnail_path is passed over") << all.mid(3) << "gone.png" << "keyframe.png";
        QTest::newRow("last thumbnail.png") << all.mid(4) << "" << "thumbnail.png";
        // outside.png does exist, so it is passed over for where it lies and not because it is
        // missing.
        QTest::newRow("a path climbing out is ignored") << all.mid(4) << "../outside.png" << "thumbnail.png";
        QTest::newRow("a broken picture is passed over") << QStringList({"broken:keyframe.png", "thumbnail.png"})
                                                         << "" << "thumbnail.png";
        QTest::newRow("none") << QStringList() << "" << "";
    }
    void thumbnailPrecedence()
    {
        QFETCH(QStringList, files);
        QFETCH(QString, thumbnailPath);
        QFETCH(QString, expected);
        QTemporaryDir tmp;
        const QString dir = tmp.path() + "/20260505_090500";
        QVERIFY(QDir().mkpath(dir));
        // Each file its own colour; the outside one too.
        QHash<QString, QRgb> colours;
        savePicture(tmp.path() + "/outside.png", {64, 36}, QColor(1, 2, 3));
        int n = 0;
        for (QString name : files) {
            const bool broken = name.startsWith("broken:");
            name.remove("broken:");
            // Hues 40 degrees apart keep the files' colours distinct, so the colour on the card
            // tells which file was chosen.
            const QColor colour = QColor::fromHsv(40 * n++, 200, 200);
            if (broken) {
                QFile f(dir + "/" + name);
                QVERIFY(f.open(QIODevice::WriteOnly));
                // Starts like a PNG but has no valid content, so the card can find and open the
                // file and must still move on when decoding fails.
                f.write("\x89PNG not really");
                continue;
            }
            savePicture(dir + "/" + name, {1920, 1080}, colour);
            colours.insert(name, colour.rgb() & 0xffffff);
        }
        QJsonObject session{{"type", "recorded"}};
        if (!thumbnailPath.isEmpty())
            // Relative paths are the session folder's.
            session.insert("thumbnail_path", thumbnailPath.startsWith('@') ? dir + thumbnailPath.mid(1) : thumbnailPath);
        // A card made directly has its picture as soon as the constructor returns, so no wait is
        // needed here, unlike with cards made by the drawer.
        DrawerCard card(dir, session, nullptr, kNow);
        if (expected.isEmpty()) {
            QVERIFY(card.thumbnail().isNull());
            return;
        }
        // The size is checked first, so a missing picture fails here and not as a puzzling colour
        // mismatch.
        QCOMPARE(card.thumbnail().size(), QSize(236, 132));
        QCOMPARE(centreOf(card), colours.value(expected));
    }

    // The kept part is the centre of the picture scaled to cover 236 x 132.
    void thumbnailCropsTheCentre()
    {
        QTemporaryDir tmp;
        // 400 x 132 scaled to cover stays 400 x 132; 82 columns go on each
        // side. Red on the outer 82, green inside.
        QImage image(400, 132, QImage::Format_RGB32);
        image.fill(Qt::green);
        for (int y = 0; y < 132; ++y) {
            for (int x = 0; x < 82; ++x) {
                // Paints columns 0 to 81 and, mirrored, 318 to 399. Green is left in 82 to 317,
                // which is exactly 236 columns.
                image.setPixel(x, y, qRgb(255, 0, 0));
                image.setPixel(399 - x, y, qRgb(255, 0, 0));
            }
        }
        QVERIFY(image.save(tmp.path() + "/keyframe.png"));
        DrawerCard card(tmp.path(), {}, nullptr, kNow);
        const QImage thumb = card.thumbnail();
        QCOMPARE(thumb.size(), QSize(236, 132));
        // The thumbnail's outer columns, 0 and 235, come from source columns 82 and 317. A crop
        // shifted by a single column would show red at one of them.
        QCOMPARE(thumb.pixel(0, 66) & 0xffffff, QColor(Qt::green).rgb() & 0xffffff);
        QCOMPARE(thumb.pixel(235, 66) & 0xffffff, QColor(Qt::green).rgb() & 0xffffff);
    }

    // What a copied or hostile session.json may name: a link out of the
    // folder, a FIFO, a picture whose header declares 20000 x 20000. Each
    // is passed over (the next candidate shows) without waiting or decoding.
    void untrustedPictures_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("thumbnail_path a link out") << "link";
        QTest::newRow("thumbnail_path outside the folder") << "outside";
        QTest::newRow("thumbnail_path a FIFO") << "fifo";
        QTest::newRow("keyframe.png a FIFO") << "fifo-keyframe";
        QTest::newRow("screenshots link out") << "shots-link";
        QTest::newRow("a 20000 x 20000 PNG") << "huge";
    }
    void untrustedPictures()
    {
        QFETCH(QString, kind);
        QTemporaryDir tmp;
        const QString dir = tmp.path() + "/sessions/take";
        QVERIFY(QDir().mkpath(dir));
        // Red lies outside the session folder and blue inside it, as the weakest candidate. The
        // final colour thus tells the outcomes apart: blue means the bad candidate was passed
        // over, red that the outside file was read.
        const QString secret = tmp.path() + "/secret.png";
        savePicture(secret, {320, 180}, Qt::red);
        savePicture(dir + "/thumbnail.png", {320, 180}, Qt::blue);
        // Named in the session even where the case does not create it: for the FIFO called
        // keyframe.png, thumbnail_path points at a missing file, so the search moves on to
        // keyframe.png.
        QString named = dir + "/named.png";
        QList<QByteArray> fifos;
        if (kind == "link") {
            QVERIFY(QFile::link(secret, named));
        } else if (kind == "outside") {
            named = secret;
        } else if (kind == "fifo" || kind == "fifo-keyframe") {
            const QString fifo = kind == "fifo" ? named : dir + "/keyframe.png";
            // Opening a FIFO to read normally blocks until some process opens it to write, and
            // none does here, so a card that simply opened it would hang.
            QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
            fifos << QFile::encodeName(fifo);
        } else if (kind == "shots-link") {
            QVERIFY(QDir().mkpath(dir + "/screenshots"));
            QVERIFY(QFile::link(secret, dir + "/screenshots/a.png"));
            // With the name cleared no thumbnail_path is written, which leaves the linked
            // screenshot as the one candidate ahead of thumbnail.png.
            named.clear();
        } else if (kind == "huge") {
            saveHugePngHeader(named, 20000, 20000);
            // Confirms that the reader accepts the header and sees the declared size. Otherwise
            // the file might be passed over as merely broken and the size limit would go untested.
            QImageReader header(named);
            QCOMPARE(header.size(), QSize(20000, 20000));
        }
        QJsonObject session{{"type", "keyframe"}};
        if (!named.isEmpty())
            session.insert("thumbnail_path", named);

        // Has to be running before the card is built, since the constructor is what could block.
        // For the cases without a FIFO the list is empty.
        test::FifoWatchdog watchdog(fifos, std::chrono::seconds(30));
        DrawerCard card(dir, session, nullptr, kNow);
        // A true result from stop() is taken to mean that the card was held up on a FIFO, so it
        // fails the test even if the right picture shows in the end.
        QVERIFY2(!watchdog.stop(), "the card waited on a FIFO");
        QCOMPARE(card.thumbnail().size(), QSize(236, 132));
        QCOMPARE(centreOf(card), QColor(Qt::blue).rgb() & 0xffffff);
    }

    void formatDuration_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("text");
        // 65.9 becomes 65 whole seconds, 1 minute and 5. Rounding would give 1:06, and further
        // down would turn 3599.99 into a full hour.
        QTest::newRow("65.9 cut, not rounded") << 65.9 << "1:05";
        // 3725 = 3600 + 2 * 60 + 5. Minutes get a leading zero only when hours stand before them.
        QTest::newRow("3725") << 3725.0 << "1:02:05";
        QTest::newRow("0") << 0.0 << "0:00";
        QTest::newRow("59:59") << 3599.99 << "59:59";
        QTest::newRow("an hour") << 3600.0 << "1:00:00";
        QTest::newRow("negative") << -5.0 << "0:00";
        // NaN and infinity have no meaningful whole number of seconds, and converting them to an
        // integer is undefined in C++, so they must be caught before that and shown as zero.
        QTest::newRow("NaN") << std::nan("") << "0:00";
        QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "0:00";
    }
    void formatDuration()
    {
        QFETCH(double, seconds);
        QFETCH(QString, text);
        QCOMPARE(DrawerCard::formatDuration(seconds), text);
    }

    void formatStartTime_data()
    {
        QTest::addColumn<QString>("iso");
        QTest::addColumn<QString>("text");
        QTest::newRow("today") << "2026-05-05T09:05:00" << "Today, 09:05";
        QTest::newRow("yesterday") << "2026-05-04T09:05:00.250" << "Yesterday, 09:05";
        // Day and month names are expected in English whatever the system's language. The year is
        // left out even though it differs from the current one.
        QTest::newRow("older, English, no year") << "2024-05-01T14:02:00" << "Wed 1 May, 14:02";
        // 23:30 UTC on 4 May is 01:30 on 5 May at UTC+2, the test zone's summer time. The day must
        // be chosen after conversion to local time, not from the date in the string.
        QTest::newRow("UTC late yesterday is early today here") << "2026-05-04T23:30:00Z" << "Today, 01:30";
        // 23:30 at -05:00 is 04:30 UTC on 4 May, so 06:30 local time on that day: yesterday,
        // although the string says 3 May.
        QTest::newRow("an offset") << "2026-05-03T23:30:00-05:00" << "Yesterday, 06:30";
        // Text that does not parse is handed back unchanged, markup included, so the label that
        // shows it must be plain text.
        QTest::newRow("not a date") << "soon <b>" << "soon <b>";
        QTest::newRow("empty") << "" << "";
    }
    void formatStartTime()
    {
        QFETCH(QString, iso);
        QFETCH(QString, text);
        QCOMPARE(DrawerCard::formatStartTime(iso, kNow), text);
    }

    void cardTexts_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QJsonObject>("session");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("meta");
        QTest::addColumn<QString>("accessible");
        // Shows the full pattern: duration and start joined by a dot for the meta line, and an
        // accessible name made of title, meta and then the badges' meaning.
        QTest::newRow("video with everything")
            << "x" << QJsonObject{{"start_time", "2026-05-05T09:05:00"}, {"duration", 65.9}, {"has_ai", true},
                                  {"has_edits", true}}
            << "Screen recording" << "1:05 · Today, 09:05"
            << "Screen recording — 1:05 · Today, 09:05. Recap ready, Edited";
        // Without a duration key the meta line is the start time alone, with no "0:00" and no
        // stray separator.
        QTest::newRow("markup in a title is text")
            << "x" << QJsonObject{{"name", "<b>bold</b><img src=x>"}, {"start_time", "2026-05-04T09:05:00"}}
            << "<b>bold</b><img src=x>" << "Yesterday, 09:05" << "<b>bold</b><img src=x> — Yesterday, 09:05";
        QTest::newRow("title after an empty name")
            << "x" << QJsonObject{{"name", ""}, {"title", "Demo"}, {"start_time", "x"}} << "Demo" << "x"
            << "Demo — x";
        // A snapshot session has no video, so its duration of 20 is not shown; the number of
        // snapshots is spoken instead, in the singular for 1.
        QTest::newRow("snapshot-only, one")
            << "x" << QJsonObject{{"type", "keyframe"}, {"keyframe_count", 1}, {"duration", 20}, {"start_time", "x"}}
            << "Snapshot capture" << "x" << "Snapshot capture — x. Snapshots only, no video. 1 snapshot";
        // A missing keyframe_count reads as 0. has_ai is set but the recap is not mentioned, as it
        // would be for a recording.
        QTest::newRow("snapshot-only, none")
            << "x" << QJsonObject{{"type", "keyframe"}, {"start_time", "x"}, {"has_ai", true}} << "Snapshot capture"
            << "x" << "Snapshot capture — x. Snapshots only, no video. 0 snapshots";
        // Without a start_time the folder name is read as date and time: 20240501_140203 gives 1
        // May, 14:02. The duration key is present but not a number, so it shows as 0:00 and is not
        // left out.
        QTest::newRow("date from the folder name") << "20240501_140203" << QJsonObject{{"duration", "long"}}
                                                   << "Screen recording" << "0:00 · Wed 1 May, 14:02"
                                                   << "Screen recording — 0:00 · Wed 1 May, 14:02";
        // A folder name that is not a date stands in for the start time as it is, and without a
        // duration key nothing precedes it.
        QTest::newRow("folder name as it is") << "my take" << QJsonObject{} << "Screen recording" << "my take"
                                              << "Screen recording — my take";
        QTest::newRow("negative duration") << "x" << QJsonObject{{"duration", -30}, {"start_time", "x"}}
                                           << "Screen recording" << "0:00 · x" << "Screen recording — 0:00 · x";
    }
    void cardTexts()
    {
        QFETCH(QString, folder);
        QFETCH(QJsonObject, session);
        QFETCH(QString, title);
        QFETCH(QString, meta);
        QFETCH(QString, accessible);
        // The folder does not exist, so there is no picture to find and the card must cope with a
        // path it cannot read.
        DrawerCard card("/no/such/" + folder, session, nullptr, kNow);
        auto *titleLabel = card.findChild<QLabel *>("cardTitle");
        auto *metaLabel = card.findChild<QLabel *>("cardMeta");
        QCOMPARE(titleLabel->textFormat(), Qt::PlainText);
        QCOMPARE(metaLabel->textFormat(), Qt::PlainText);
        QCOMPARE(titleLabel->text(), title);
        QCOMPARE(metaLabel->text(), meta);
        QCOMPARE(card.accessibleName(), accessible);
        // Every badge must be either plain text or a picture; a text label left on automatic
        // format could interpret markup.
        for (QLabel *label : card.findChild<QFrame *>("cardBadges")->findChildren<QLabel *>())
            QVERIFY(label->textFormat() == Qt::PlainText || !label->pixmap().isNull());
        QVERIFY(card.thumbnail().isNull());
        // Painting without a picture draws the placeholders.
        QVERIFY(!card.grab().isNull());
    }

    void cardKeysAndHover()
    {
        QWidget host;
        auto *card = new DrawerCard("/s/x", {}, &host, kNow);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QSignalSpy clicked(card, &DrawerCard::cardClicked);
        QSignalSpy deletes(card, &DrawerCard::cardDeleteRequested);
        QSignalSpy ticks(card, &DrawerCard::cardSelectionToggled);
        auto *remove = card->findChild<QPushButton *>("cardDelete");
        auto *tick = card->findChild<QCheckBox *>("cardTick");

        // Outside select mode Space is not an opening key, so it must leave the count at 0 before
        // Return raises it to 1.
        QTest::keyClick(card, Qt::Key_Space);
        QCOMPARE(clicked.count(), 0);
        QTest::keyClick(card, Qt::Key_Return);
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(clicked.at(0).at(0).toString(), QString("/s/x"));

        // The pointer's arrival is sent as an event, so the test does not depend on where the real
        // pointer is. sendEvent delivers it before returning, so the button can be checked at
        // once.
        QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(card, &enter);
        QVERIFY(remove->isVisible());
        remove->click();
        QCOMPARE(deletes.count(), 1);
        // The click on the delete button must not also count as a click on the card, or deleting
        // would open the session too.
        QCOMPARE(clicked.count(), 1);

        // Select mode: the tick box stands in for the delete button.
        card->setSelectMode(true);
        QVERIFY(tick->isVisible());
        QVERIFY(!remove->isVisible());
        // A click on the card's body toggles the tick, so the box itself need not be hit. The
        // signal's second argument is the new state, and no opening click is reported.
        QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(100, 180));
        QCOMPARE(ticks.count(), 1);
        QCOMPARE(ticks.at(0).at(1).toBool(), true);
        QCOMPARE(clicked.count(), 1);
        QVERIFY(!card->grab().isNull());
        // Leaving select mode unticks and, under the pointer, brings the
        // delete button back.
        card->setSelectMode(false);
        QVERIFY(!card->isTicked());
        QVERIFY(!tick->isVisible());
        // No leave event has been sent since the pointer entered, so the card still counts as
        // hovered and has to remember that through select mode.
        QVERIFY(remove->isVisible());
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(card, &leave);
        QVERIFY(!remove->isVisible());
    }
};

// The expected start times hold only in this zone: Berlin is at UTC+2 in May, which the rows with
// a UTC mark or an offset rely on.
VELMARINTH_TEST_MAIN_FIRST(TestSessionsDrawer, QApplication, qputenv("TZ", "Europe/Berlin"))
#include "tst_sessions_drawer.moc"
