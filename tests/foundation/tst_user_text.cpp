// One-line names from typed or pasted text: control characters and runs of
// blanks become one space, the ends are trimmed, the length is bounded
// without splitting a character pair; and the receiver's name the settings
// store hands out is cleaned the same way whatever settings.json holds.

#include "foundation/SettingsStore.h"
#include "foundation/UserText.h"
#include "tests/support/TestMain.h"

using namespace velmarinth;

// Checks the text cleaner directly through a table of typed input, bound and expected result, then
// through the settings store. The store is a process-wide singleton, so the receiver name saved by
// the last test stays set after it.
class TestUserText : public QObject {
    Q_OBJECT
private slots:
    void cleaning_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("bound");
        QTest::addColumn<QString>("kept");
        const QString face = QString::fromUtf8("\xF0\x9F\x98\x80"); // one pair of UTF-16 units
        QTest::newRow("plain") << "Living Room TV" << 63 << "Living Room TV";
        QTest::newRow("pasted lines") << "Living\r\nRoom\tTV\n" << 63 << "Living Room TV";
        // The length 5 is passed because the embedded NUL would otherwise end the string after A.
        // The literal is split before C because C is a hex digit and would be read as part of the
        // escape.
        QTest::newRow("NUL and DEL") << QString::fromLatin1("A\0B\x7f" "C", 5) << 63 << "A B C";
        QTest::newRow("C1 and separators") << QString::fromUtf16(u"a\u0085b\u2028c\u2029d") << 63 << "a b c d";
        QTest::newRow("blanks collapse") << "  a   \t  b  " << 63 << "a b";
        QTest::newRow("only controls") << "\n\r\t\x01" << 63 << "";
        QTest::newRow("cut") << QString(100, QLatin1Char('x')) << 63 << QString(63, QLatin1Char('x'));
        // The first 5 units are "abcd" and a blank; the blank goes too, so the result is shorter
        // than the bound.
        QTest::newRow("no blank at the cut") << "abcd efgh" << 5 << "abcd";
        // 4 + 2 units exceed 5, and a cut at 5 would leave half a pair, so the whole pair goes. In
        // the next row 3 + 2 fits exactly.
        QTest::newRow("pair not split") << QString(QStringLiteral("abcd") + face) << 5 << "abcd";
        QTest::newRow("pair kept whole") << QString(QStringLiteral("abc") + face) << 5 << QString(QStringLiteral("abc") + face);
        QTest::newRow("lone surrogate") << (QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b")) << 63 << QString::fromUtf16(u"a\uFFFDb");
        QTest::newRow("slash stays text") << "a/b" << 63 << "a/b";
    }
    void cleaning()
    {
        QFETCH(QString, typed);
        QFETCH(int, bound);
        QFETCH(QString, kept);
        QCOMPARE(oneLineText(typed, bound), kept);
        // Cleaning text that is already clean must change nothing.
        QCOMPARE(oneLineText(kept, bound), kept);
    }

    void hugePasteIsBounded()
    {
        const QString paste = QString(1 << 20, QLatin1Char('n')) + QStringLiteral("\n");
        QCOMPARE(oneLineText(paste, kMaxTitleUnits).size(), kMaxTitleUnits);
    }

    void storedReceiverNameIsOneBoundedLine()
    {
        SettingsStore &store = SettingsStore::instance();
        // The newline and tab become one space, leaving 8 + 200 = 208 units, so the size check
        // below holds only while the limit is at most 208.
        QVERIFY(store.save({{QStringLiteral("receiver_name"), QStringLiteral("Desk\n\tMac") + QString(200, QLatin1Char('y'))}}));
        const QString name = store.receiverName();
        QVERIFY(name.startsWith(QStringLiteral("Desk Mac")));
        QCOMPARE(name.size(), kMaxReceiverNameUnits);
        // Only control characters: nothing is left after cleaning, so the default name is returned
        // although the save succeeds.
        QVERIFY(store.save({{QStringLiteral("receiver_name"), QStringLiteral("\r\n")}}));
        QCOMPARE(store.receiverName(), SettingsStore::defaultReceiverName());
    }
};

VELMARINTH_TEST_MAIN_CORE(TestUserText)
#include "tst_user_text.moc"
