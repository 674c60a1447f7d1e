// The stage window's top bar, offscreen: initials, the token chip's sums
// (taken in 64 bits), the connection chip's captions and the receiver name
// as plain text, the content row's width at three bar widths and the two
// request signals. Also the sessions folder's size against GNU find.

#include "stage/StageFolderSize.h"
#include "stage/StageKit.h"
#include "stage/StageTopBar.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtConcurrent>

#include <climits>

using namespace velmarinth;

namespace {

// A failed check here returns from this helper only; the calling test runs on, though it is marked
// as failed. The size must fit an int. The file is flushed and closed when f goes out of scope, so
// its full size is on disk once this returns.
void writeFile(const QString &path, qint64 bytes)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(f.write(QByteArray(int(bytes), 'x')), bytes);
}

// GNU find's sum of regular-file sizes below `path`, links not followed.
qint64 findSum(const QString &path)
{
    QProcess p;
    // The arguments go to find without a shell, so the path needs no quoting. The backslash and n
    // reach find as two characters, and find itself turns them into a line end.
    p.start(QStringLiteral("find"), {QStringLiteral("-P"), path, QStringLiteral("-type"), QStringLiteral("f"),
                                     QStringLiteral("-printf"), QStringLiteral("%s\\n")});
    // Also false when find cannot be started. The -1 then trips the caller's check for a positive
    // sum. The exit code is not looked at, because find reports an error for an unreadable folder
    // and still prints the other sizes.
    if (!p.waitForFinished(60000))
        return -1;
    // The output ends in a newline, so split() yields an empty last piece, which the loop skips.
    qint64 sum = 0;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            sum += line.toLongLong();
    return sum;
}

} // namespace

// The tests share no fixture: each one that needs a bar builds its own, so they can be run singly
// or in another order.
class StageTopBarTest : public QObject {
    Q_OBJECT

private slots:
    void initials_data()
    {
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("expected");
        QTest::newRow("dot") << "jane.doe@example.com" << "JD";
        QTest::newRow("underscore") << "jane_doe@example.com" << "JD";
        QTest::newRow("hyphen") << "jane-doe@example.com" << "JD";
        QTest::newRow("single part") << "jane@example.com" << "JA";
        QTest::newRow("one letter") << "j@example.com" << "J";
        // With a single name part the first two characters of the text before the at sign are
        // expected, dot included, hence ".J" and not "JA".
        QTest::newRow("leading dot") << ".jane@example.com" << ".J";
        QTest::newRow("empty local") << "@example.com" << "?";
        QTest::newRow("empty") << "" << "?";
        // Without an at sign the whole text counts as the name part.
        QTest::newRow("no at sign") << "bob.ray" << "BR";
    }
    void initials()
    {
        QFETCH(QString, email);
        QFETCH(QString, expected);
        QCOMPARE(stage::initialsFor(email), expected);
        // The bar must show the same initials as the free function, so both are checked against
        // one expected value.
        stage::StageTopBar bar;
        bar.setUserProfile(email);
        QCOMPARE(bar.avatarLabel()->text(), expected);
    }

    void tokenBalance_data()
    {
        QTest::addColumn<int>("monthly");
        QTest::addColumn<int>("bonus");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("tip");
        QTest::newRow("negative") << -5 << -1 << 0 << "-6 credits" << "You have -6 AI tokens — -5 monthly plus -1 bonus.";
        QTest::newRow("plain") << 250 << 1000 << 500 << "1250 credits"
                               << "You have 1250 AI tokens — 250 monthly plus 1000 bonus.";
        // The limit is below the balance here and still leaves both text and tooltip unchanged.
        QTest::newRow("limit ignored") << 800 << 0 << 500 << "800 credits"
                                       << "You have 800 AI tokens — 800 monthly plus 0 bonus.";
        QTest::newRow("1200+300") << 1200 << 300 << 7 << "1500 credits"
                                  << "You have 1500 AI tokens — 1200 monthly plus 300 bonus.";
        // The sum overflows an int: clamped, never negative.
        QTest::newRow("int max twice") << INT_MAX << INT_MAX << 1 << QStringLiteral("%1 credits").arg(INT_MAX)
                                       << QStringLiteral("You have %1 AI tokens — %1 monthly plus %1 bonus.").arg(INT_MAX);
        // The lower end: the true sum is -4294967296, which would wrap to 0 in 32 bits, and
        // INT_MIN is expected instead. A single arg() fills all three %1 in the tooltip, as the
        // sum and both parts read the same.
        QTest::newRow("int min twice") << INT_MIN << INT_MIN << 1 << QStringLiteral("%1 credits").arg(INT_MIN)
                                       << QStringLiteral("You have %1 AI tokens — %1 monthly plus %1 bonus.").arg(INT_MIN);
    }
    void tokenBalance()
    {
        QFETCH(int, monthly);
        QFETCH(int, bonus);
        QFETCH(int, limit);
        QFETCH(QString, text);
        QFETCH(QString, tip);
        stage::StageTopBar bar;
        bar.show();
        // isHidden() asks about the chip itself. The bar is already shown, so a chip that was
        // merely waiting for its parent would fail here.
        QVERIFY(bar.tokenChip()->isHidden());
        bar.setTokenBalance(monthly, bonus, limit);
        QCOMPARE(bar.tokenChip()->text(), text);
        QCOMPARE(bar.tokenChip()->toolTip(), tip);
        QVERIFY(bar.tokenChip()->accessibleName().endsWith(QStringLiteral(" remaining")));
        QVERIFY(bar.tokenChip()->isVisible());
        QVERIFY(!bar.tokenChip()->icon().isNull());
        // A balance of zero is still a balance: the chip stays once the first one has arrived.
        bar.setTokenBalance(0, 0, 0);
        QVERIFY2(bar.tokenChip()->isVisible(), "a later balance never hides the chip");
    }

    void connectionChip()
    {
        stage::StageTopBar bar;
        auto *chip = bar.connectionChip();
        // Kept from the fresh bar so that the end of the test can show that disconnecting brings
        // back the same caption and tooltip.
        const QString idle = chip->text();
        QCOMPARE(idle, QStringLiteral("AirPlay ready · visible as “Velmarinth”"));
        const QString idleTip = chip->toolTip();

        // No device name is given, so the caption falls back to "iPhone".
        bar.setConnectionState(true);
        QCOMPARE(chip->text(), QStringLiteral("iPhone · LIVE"));
        QCOMPARE(chip->accessibleName(), QStringLiteral("iPhone is mirroring live"));
        // A second call while already live replaces the name without going idle first. The caption
        // keeps the raw characters, whereas the tooltip must escape them.
        bar.setConnectionState(true, QStringLiteral("Ann's <b>phone</b>"));
        QCOMPARE(chip->text(), QStringLiteral("Ann's <b>phone</b> · LIVE"));
        // A device name is outside text: its markup stays literal in the tooltip.
        QVERIFY(chip->toolTip().contains(QStringLiteral("&lt;b&gt;phone&lt;/b&gt;")));
        QCOMPARE(chip->dotColor(), QColor(QStringLiteral("#2ECC6A")));

        bar.setConnectionState(false);
        QCOMPARE(chip->text(), idle);
        QCOMPARE(chip->toolTip(), idleTip);
        QCOMPARE(chip->accessibleName(), QStringLiteral("AirPlay ready — visible on this network as Velmarinth"));
    }

    void receiverName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain") << "Studio Mac" << "Studio Mac";
        QTest::newRow("trimmed") << "  Desk  " << "Desk";
        // Trimming comes before the test for an empty name, so three spaces end up as the default
        // name.
        QTest::newRow("empty falls back") << "   " << "Velmarinth";
        // A name holding %1 must survive the caption's formatting. If further arg() calls followed
        // the one that inserts the name, they would replace this %1.
        QTest::newRow("percent literal") << "%1 room" << "%1 room";
        QTest::newRow("markup literal") << "<b>x</b>" << "<b>x</b>";
    }
    void receiverName()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        stage::StageTopBar bar;
        bar.setReceiverName(name);
        QCOMPARE(bar.connectionChip()->text(), QStringLiteral("AirPlay ready · visible as “%1”").arg(shown));
        QCOMPARE(bar.connectionChip()->accessibleName(),
                 QStringLiteral("AirPlay ready — visible on this network as %1").arg(shown));
        // Has an effect in the markup row only; the other names hold no such text and pass
        // regardless.
        QVERIFY(!bar.connectionChip()->toolTip().contains(QStringLiteral("<b>x")));
        // While a phone is live the name waits for the chip to go idle.
        bar.setConnectionState(true, QStringLiteral("Phone"));
        // The name must be stored although the chip does not show it yet, since the idle caption
        // is expected to use it afterwards.
        bar.setReceiverName(QStringLiteral("Later"));
        QCOMPARE(bar.connectionChip()->text(), QStringLiteral("Phone · LIVE"));
        bar.setConnectionState(false);
        QCOMPARE(bar.connectionChip()->text(), QStringLiteral("AirPlay ready · visible as “Later”"));
    }

    void widths_data()
    {
        QTest::addColumn<int>("barWidth");
        QTest::addColumn<int>("rowWidth");
        // Expected widths: 1800 - 96 = 1704 and 1656 - 96 = 1560, while at 2400 the row stops at
        // 2040, short of 2400 - 96 = 2304. At 1200 it takes what the side margins of 20 and 24
        // leave, 1156.
        QTest::newRow("2400") << 2400 << 2040;
        QTest::newRow("1800") << 1800 << 1704;
        QTest::newRow("1200") << 1200 << 1200 - 44;
        QTest::newRow("1656") << 1656 << 1560;
    }
    void widths()
    {
        QFETCH(int, barWidth);
        QFETCH(int, rowWidth);
        stage::StageTopBar bar;
        bar.resize(barWidth, 44);
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        // 1604 is 1560 + 44, the bar width at which a row of 1560 just fits between the margins.
        // Narrower bars are checked against a small range instead of one exact width.
        if (barWidth < 1604) {
            // The two side stretches (1 against 1000) keep a pixel or so each.
            QTRY_VERIFY(bar.contentRow()->width() >= rowWidth - 3);
            QVERIFY(bar.contentRow()->width() <= rowWidth);
        } else {
            // Retried, because the layout may settle only after some events have been handled.
            QTRY_COMPARE(bar.contentRow()->width(), rowWidth);
        }
        QCOMPARE(bar.height(), 44);
        // For 1656 the margins leave 1612 and the row takes 1560, so 26 px stay free on either
        // side and the row starts at x 46. The allowance of 1 covers an odd remainder.
        if (barWidth >= 1656) {
            // Centred between the margins by the two stretches.
            const int left = bar.contentRow()->x() - 20;
            const int right = barWidth - 24 - (bar.contentRow()->x() + rowWidth);
            QVERIFY2(qAbs(left - right) <= 1, qPrintable(QStringLiteral("%1 vs %2").arg(left).arg(right)));
        }
    }

    void requests()
    {
        stage::StageTopBar bar;
        // The token chip stays hidden until a balance arrives, so one is set before the chip is
        // clicked below.
        bar.setTokenBalance(1, 2, 3);
        bar.show();
        QSignalSpy settings(&bar, &stage::StageTopBar::settingsRequested);
        QSignalSpy account(&bar, &stage::StageTopBar::accountRequested);
        // Two controls lead to each signal: the connection chip and the settings button to
        // settings, the token chip and the account button to the account.
        bar.connectionChip()->click();
        bar.settingsButton()->click();
        QCOMPARE(settings.count(), 2);
        bar.tokenChip()->click();
        bar.accountButton()->click();
        QCOMPARE(account.count(), 2);
        // Counted again to show that the two account clicks did not also ask for settings.
        QCOMPARE(settings.count(), 2);
        QCOMPARE(bar.settingsButton()->accessibleName(), QStringLiteral("Settings"));
        // The shortcut's native text differs between platforms, so it is built here in place of a
        // fixed string.
        QCOMPARE(bar.settingsButton()->toolTip(),
                 QStringLiteral("Settings %1").arg(QKeySequence(Qt::CTRL | Qt::Key_Comma).toString(QKeySequence::NativeText)));
        QCOMPARE(bar.accountButton()->objectName(), QStringLiteral("acctBtn"));
        QCOMPARE(bar.tokenChip()->objectName(), QStringLiteral("aiPill"));
    }

    // Rendered for a person to look at (VELMARINTH_SHOT_DIR) and checked for
    // the bar's background colour.
    void screenshot()
    {
        stage::StageTopBar bar;
        bar.resize(1200, 44);
        bar.setUserProfile(QStringLiteral("jane.doe@example.com"));
        bar.setTokenBalance(1200, 300, 1500);
        bar.setReceiverName(QStringLiteral("Studio"));
        bar.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bar));
        const QImage img = bar.grab().toImage();
        // The point (5, 5) falls within the 20 px left margin, where no child covers the
        // background.
        QCOMPARE(QColor(img.pixel(5, 5)), QColor(QStringLiteral("#15161B")));
        // When the variable is unset the string is empty and no picture is written; the colour
        // check above has run either way.
        const QString dir = qEnvironmentVariable("VELMARINTH_SHOT_DIR");
        if (!dir.isEmpty())
            QVERIFY(img.save(dir + QStringLiteral("/top_bar.png")));
    }

    // The folder size against GNU find: a linked file and a linked folder
    // loop (neither counted nor followed), dot entries (counted), nested
    // folders, an unreadable folder (skipped by both when not running as
    // root) and a missing folder.
    void folderSize()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        const QString root = tmp.path() + QStringLiteral("/sessions");
        QVERIFY(QDir().mkpath(root + QStringLiteral("/a/b")));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/.hidden")));
        QVERIFY(QDir().mkpath(root + QStringLiteral("/locked")));
        writeFile(root + QStringLiteral("/one.mp4"), 1000);
        writeFile(root + QStringLiteral("/a/two.mp4"), 2345);
        writeFile(root + QStringLiteral("/a/b/three"), 7);
        writeFile(root + QStringLiteral("/.dotfile"), 11);
        writeFile(root + QStringLiteral("/.hidden/inside"), 13);
        writeFile(root + QStringLiteral("/locked/secret"), 17);
        // Lies beside the measured folder. Its 100000 bytes would stand out in the sum if the link
        // to it, or the link to the parent folder, were followed.
        writeFile(tmp.path() + QStringLiteral("/outside"), 100000);
        QVERIFY(QFile::link(tmp.path() + QStringLiteral("/outside"), root + QStringLiteral("/linked.mp4")));
        QVERIFY(QFile::link(root, root + QStringLiteral("/a/loop")));
        QVERIFY(QFile::link(tmp.path(), root + QStringLiteral("/up")));
        // With no permissions left the folder cannot be listed by an ordinary user, so its 17
        // bytes drop out and 3376 is expected. Root can still read it and gets 3393, which is why
        // find supplies the figure.
        QFile(root + QStringLiteral("/locked")).setPermissions(QFileDevice::Permissions());

        const qint64 expected = findSum(root);
        // Catches a failed find (-1) and an empty result, either of which would make the
        // comparison below meaningless.
        QVERIFY(expected > 0);
        QCOMPARE(stage::folderSizeBytes(root), expected);
        // Without the unreadable folder the figure is exact.
        QFile(root + QStringLiteral("/locked"))
            .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        // The sum is 3393, now with the 17 bytes from the reopened folder. Giving the permissions
        // back also lets QTemporaryDir delete the tree at the end.
        QCOMPARE(stage::folderSizeBytes(root), qint64(1000 + 2345 + 7 + 11 + 13 + 17));
        QCOMPARE(stage::folderSizeBytes(root), findSum(root));

        // A missing folder, an empty path and a path to a plain file all give 0; the file's own
        // 1000 bytes are not reported.
        QCOMPARE(stage::folderSizeBytes(tmp.path() + QStringLiteral("/missing")), qint64(0));
        QCOMPARE(stage::folderSizeBytes(QString()), qint64(0));
        QCOMPARE(stage::folderSizeBytes(root + QStringLiteral("/one.mp4")), qint64(0));
    }

    // A walk that is no longer wanted stops at its next entry, on a pool
    // thread as the settings page runs it.
    void folderSizeStops()
    {
        QTemporaryDir tmp;
        QVERIFY(tmp.isValid());
        for (int i = 0; i < 200; ++i)
            writeFile(tmp.path() + QStringLiteral("/f%1").arg(i), 10);
        // Set before the walk starts, so the result does not hang on timing: the walk must give up
        // before it adds the first file.
        std::atomic<bool> stop{true};
        // The path is copied into the task but the flag is held by reference, so the flag must
        // outlive the task. result() blocks until the walk is done, which also keeps the later
        // change of the flag from reaching this first run.
        QFuture<qint64> f = QtConcurrent::run([path = tmp.path(), &stop] { return stage::folderSizeBytes(path, &stop); });
        QCOMPARE(f.result(), qint64(0));
        stop = false;
        f = QtConcurrent::run([path = tmp.path(), &stop] { return stage::folderSizeBytes(path, &stop); });
        // 200 files of 10 bytes: a flag that is present but false lets the walk finish.
        QCOMPARE(f.result(), qint64(2000));
    }
};

VELMARINTH_TEST_MAIN(StageTopBarTest)
#include "tst_stage_top_bar.moc"
