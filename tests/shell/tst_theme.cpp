/*
 * Pins the colour palette, the handling of rich text and the shortcut table to values written out
 * here. The three areas share no state and their cases can run in any order. A deliberate change
 * to a tested colour or shortcut row therefore has to be made here as well.
 */
#include "foundation/TextTables.h"
#include "foundation/ThemePalette.h"
#include "tests/support/TestMain.h"

using namespace velmarinth;

class TestTheme : public QObject {
    Q_OBJECT
private slots:
    void paletteValues();
    void richText_data();
    void richText();
    void shortcutTable();
};

void TestTheme::paletteValues()
{
    const ThemePalette p;
    // Adding or removing a palette field stops the build here, so this test has to be looked at
    // with it.
    static_assert(sizeof(ThemePalette) == 26 * sizeof(const char *));
    QCOMPARE(QByteArray(p.background), QByteArray("#111114"));
    QCOMPARE(QByteArray(p.accent), QByteArray("#6C63FF"));
    QCOMPARE(QByteArray(p.dangerSoft), QByteArray("#E5484D40"));
    QCOMPARE(QByteArray(p.scrim), QByteArray("rgba(0, 0, 0, 0.6)"));
    QCOMPARE(QByteArray(p.hairline), QByteArray("rgba(255,255,255,0.08)"));
    QCOMPARE(QByteArray(p.icon), QByteArray("#e4e4e7"));
    // Look-alike fields stay separate values.
    QCOMPARE(QByteArray(p.warning), QByteArray(p.indicator));
    QCOMPARE(QByteArray(p.surfaceHover), QByteArray(p.toolButton));
}

void TestTheme::richText_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<bool>("rich");
    QTest::addColumn<QString>("plain");
    QTest::newRow("capital P with spaces") << "  <P>word</P>" << true << "word";
    // Markup counts only at the start of the text; anything else passes through with its angle
    // brackets intact.
    QTest::newRow("tag in the middle") << "a <p> b" << false << "a <p> b";
    QTest::newRow("empty") << "" << false << "";
    QTest::newRow("list") << "<ul><li>one</li><li>two</li><li>three</li></ul>" << true
                          << QStringLiteral("\u2022 one\n\u2022 two\n\u2022 three");
    // The empty paragraph before "a" and the blank one after "b" vanish, while the one between
    // them stays as an empty line.
    QTest::newRow("edges trimmed, middle kept")
        << "<p style=\"-qt-paragraph-type:empty;\"><br /></p><p>a</p><p style=\"-qt-paragraph-type:empty;\"><br /></p><p>b</p><p> </p>" << true << "a\n\nb";
    QTest::newRow("qrichtext marker") << "<!-- x --><meta name=\"qrichtext\" content=\"1\" /><p>z</p>" << true << "z";
    QTest::newRow("doctype") << "<!doctype html><html><body><p>q</p></body></html>" << true << "q";
}

void TestTheme::richText()
{
    QFETCH(QString, input);
    QFETCH(bool, rich);
    QFETCH(QString, plain);
    QCOMPARE(looksLikeRichText(input), rich);
    QCOMPARE(richTextToPlain(input), plain);
}

void TestTheme::shortcutTable()
{
    QCOMPARE(kShortcutSections.size(), size_t(3));
    QCOMPARE(QByteArray(kShortcutSections[0].title), QByteArray("PLAYBACK"));
    QCOMPARE(kShortcutSections[1].firstRow, 4);
    QCOMPARE(kShortcutSections[2].endRow, 20);
    // endRow is one past a section's last row, so sections must join without gap or overlap: the
    // second starts at row 4, where the first ends.
    for (size_t s = 1; s < kShortcutSections.size(); ++s)
        QCOMPARE(kShortcutSections[s].firstRow, kShortcutSections[s - 1].endRow);
    // Rows are checked by position, so inserting one earlier in the table shifts these indexes.
    QCOMPARE(QString::fromUtf8(kShortcutRows[5].action), QStringLiteral("Trim in / out"));
    QCOMPARE(QString::fromUtf8(kShortcutRows[7].keys), QStringLiteral("+"));
    QCOMPARE(QString::fromUtf8(kShortcutRows[17].keys), QStringLiteral("\u2318+ \u2318\u2212 \u23180 \u00b7 pinch"));
    QCOMPARE(QString::fromUtf8(kShortcutRows[10].keys), QStringLiteral("\u232b"));
}

VELMARINTH_TEST_MAIN(TestTheme)
#include "tst_theme.moc"
