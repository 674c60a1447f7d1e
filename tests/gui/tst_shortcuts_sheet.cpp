// The stage's shortcuts sheet, offscreen: the table and its two-column
// walk, card placement, following the parent, closing keys and clicks.

#include "stage/ShortcutsSheet.h"
#include "tests/support/TestMain.h"

#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QShortcut>
#include <QSignalSpy>

using namespace velmarinth;
using velmarinth::stage::ShortcutsSheet;

namespace {

struct Cell {
    QString text; // "SECTION" for a title, else the keys label's text
    int row = 0;
    int column = 0;
    int columnSpan = 0;
};

// Reads the grid back in layout order. A label placed straight in the grid is a section title and
// gets a leading "#", as in "#EDIT"; a shortcut row is another kind of widget whose
// "stageKeyChord" label gives the text. The "#" is how the walk below tells titles from rows.
QList<Cell> gridCells(ShortcutsSheet &sheet)
{
    auto *host = sheet.findChild<QWidget *>(QStringLiteral("stageKeysGrid"));
    auto *grid = qobject_cast<QGridLayout *>(host->layout());
    QList<Cell> cells;
    for (int i = 0; i < grid->count(); ++i) {
        Cell c;
        int rowSpan = 0;
        grid->getItemPosition(i, &c.row, &c.column, &rowSpan, &c.columnSpan);
        QWidget *w = grid->itemAt(i)->widget();
        if (auto *label = qobject_cast<QLabel *>(w))
            c.text = QStringLiteral("#") + label->text();
        else
            c.text = w->findChild<QLabel *>(QStringLiteral("stageKeyChord"))->text();
        cells.append(c);
    }
    return cells;
}

// Delivers the key straight to w, whether or not it has focus. The event starts out unaccepted, so
// true in accepted means a handler took it.
void pressKey(QWidget *w, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier, bool *accepted = nullptr)
{
    QKeyEvent e(QEvent::KeyPress, key, mods, key == Qt::Key_Question ? QStringLiteral("?") : QString());
    e.setAccepted(false);
    QApplication::sendEvent(w, &e);
    if (accepted)
        *accepted = e.isAccepted();
}

} // namespace

class ShortcutsSheetTest : public QObject {
    Q_OBJECT

private slots:
    void tableAndGridWalk();
    void togglingAndClosed();
    void cardPlacement();
    void followsTheParentOnlyWhileShown();
    void closingKeysAndSwallowedKeys();
    void clicksOutsideTheCardClose();
};

void ShortcutsSheetTest::tableAndGridWalk()
{
    const auto &table = stage::shortcutsTable();
    QCOMPARE(table.size(), 3);
    QCOMPARE(table.at(0).rows.size(), 4);
    QCOMPARE(table.at(1).rows.size(), 9);
    QCOMPARE(table.at(2).rows.size(), 7);

    QWidget page;
    ShortcutsSheet sheet(&page);
    const QList<Cell> cells = gridCells(sheet);
    // Titles span both columns on a line of their own.
    const QList<QPair<QString, int>> titles = {{"#PLAYBACK", 0}, {"#EDIT", 3}, {"#VIEW", 9}};
    int titleCount = 0;
    for (const Cell &c : cells) {
        if (!c.text.startsWith(QLatin1Char('#')))
            continue;
        QCOMPARE(c.text, titles.at(titleCount).first);
        QCOMPARE(c.row, titles.at(titleCount).second);
        QCOMPARE(c.columnSpan, 2);
        ++titleCount;
    }
    QCOMPARE(titleCount, 3);
    // An unknown text gives an empty Cell at row 0, column 0; the loop over the shown chords takes
    // the empty text to mean not found.
    auto find = [&](const QString &keys) {
        for (const Cell &c : cells)
            if (c.text == keys)
                return c;
        return Cell{};
    };
    // PLAYBACK fills its last line; EDIT and VIEW end in the left column.
    QCOMPARE(find(QStringLiteral("Home End")).row, 2);
    QCOMPARE(find(QStringLiteral("Home End")).column, 1);
    const Cell lastEdit = find(QStringLiteral("arrows \u00B7 Shift"));
    QCOMPARE(lastEdit.row, 8);
    QCOMPARE(lastEdit.column, 0);
    const Cell lastView = find(QStringLiteral("?"));
    QCOMPARE(lastView.row, 13);
    QCOMPARE(lastView.column, 0);
    // The keys go through the chord names of this platform.
    for (const QString &shown : {QStringLiteral("Ctrl+Z"), QStringLiteral("hold Alt"), QStringLiteral("Alt+\u2190 Alt+\u2192"),
                                 QStringLiteral("Ctrl+1 Ctrl+2"), QStringLiteral("Ctrl+Shift+1"),
                                 QStringLiteral("Shift+\u2190 Shift+\u2192 \u00B7 , ."),
                                 QStringLiteral("\u2190 \u2192 \u00B7 Shift")})
        QVERIFY2(!find(shown).text.isEmpty(), qPrintable(shown));
    // U+2318 and U+2325 are the Mac's Command and Option signs, which must not reach a key label
    // here.
    for (const Cell &c : cells)
        QVERIFY2(!c.text.contains(QChar(0x2318)) && !c.text.contains(QChar(0x2325)), qPrintable(c.text));
}

void ShortcutsSheetTest::togglingAndClosed()
{
    QWidget page;
    page.resize(900, 700);
    auto *sheet = new ShortcutsSheet(&page);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QVERIFY(sheet->isHidden());
    QSignalSpy closed(sheet, &ShortcutsSheet::closed);
    sheet->hideSheet();
    QCOMPARE(closed.count(), 0);
    sheet->toggle();
    QVERIFY(sheet->isVisible());
    QCOMPARE(sheet->size(), page.size());
    sheet->toggle();
    QVERIFY(!sheet->isVisible());
    QCOMPARE(closed.count(), 1);
    sheet->showSheet();
    sheet->showSheet(); // only re-places
    sheet->hideSheet();
    sheet->hideSheet();
    // One signal came from toggle() and one from the first hideSheet(); the repeated show and the
    // repeated hide add none.
    QCOMPARE(closed.count(), 2);
}

void ShortcutsSheetTest::cardPlacement()
{
    QWidget page;
    page.resize(500, 900);
    auto *sheet = new ShortcutsSheet(&page);
    page.show();
    sheet->showSheet();
    QFrame *card = sheet->card();
    // The card keeps its width of 640 in a page of 500 and stays centred at (500 - 640) / 2 = -70,
    // so it sticks out on both sides.
    QCOMPARE(card->width(), 640);
    QCOMPARE(card->x(), -70);
    QCOMPARE(card->y(), (900 - card->height()) / 2);
    QVERIFY(card->height() > 100);
    page.resize(1000, 120); // shorter than the card
    QTRY_COMPARE(sheet->size(), QSize(1000, 120));
    // Centring would put the top edge above the page, so y stops at 0 and the card's top stays in
    // view. x is still centred: (1000 - 640) / 2 = 180.
    QCOMPARE(card->y(), 0);
    QCOMPARE(card->x(), 180);
}

void ShortcutsSheetTest::followsTheParentOnlyWhileShown()
{
    QWidget page;
    page.resize(800, 600);
    auto *sheet = new ShortcutsSheet(&page);
    // The sheet takes the parent's size when built, ignores the resize made while it is hidden,
    // and catches up in showSheet().
    QCOMPARE(sheet->size(), QSize(800, 600));
    page.show();
    page.resize(1000, 700);
    QCOMPARE(sheet->size(), QSize(800, 600));
    sheet->showSheet();
    QCOMPARE(sheet->size(), QSize(1000, 700));
}

void ShortcutsSheetTest::closingKeysAndSwallowedKeys()
{
    struct Case {
        Qt::Key key;
        Qt::KeyboardModifiers mods;
        bool closes;
    };
    // A question mark closes the sheet both as its own key and as Shift with the slash key; slash
    // alone does not.
    const QList<Case> cases = {
        {Qt::Key_Question, Qt::ShiftModifier, true}, {Qt::Key_Question, Qt::NoModifier, true},
        {Qt::Key_Escape, Qt::NoModifier, true},      {Qt::Key_Slash, Qt::ShiftModifier, true},
        {Qt::Key_Slash, Qt::NoModifier, false},      {Qt::Key_A, Qt::NoModifier, false},
        {Qt::Key_Space, Qt::NoModifier, false},
    };
    QWidget page;
    page.resize(900, 700);
    auto *sheet = new ShortcutsSheet(&page);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QSignalSpy closed(sheet, &ShortcutsSheet::closed);
    for (const Case &c : cases) {
        sheet->showSheet();
        const int before = closed.count();
        bool accepted = false;
        pressKey(sheet, c.key, c.mods, &accepted);
        // Keys that do not close the sheet are accepted too, which keeps them from passing on to
        // the page.
        QVERIFY(accepted);
        QCOMPARE(closed.count() - before, c.closes ? 1 : 0);
        QCOMPARE(sheet->isVisible(), !c.closes);
        // Hides the sheet after the rows that left it open. A signal sent here is already in the
        // next round's "before", so it does not disturb that count.
        sheet->hideSheet();
    }

    // While shown, a page shortcut does not act behind the sheet.
    int fired = 0;
    auto *shortcut = new QShortcut(QKeySequence(Qt::Key_K), &page);
    shortcut->setContext(Qt::WindowShortcut);
    connect(shortcut, &QShortcut::activated, &page, [&] { ++fired; });
    page.activateWindow();
    sheet->showSheet();
    QTRY_VERIFY(sheet->hasFocus());
    QTest::keyClick(sheet, Qt::Key_K);
    QCOMPARE(fired, 0);
    QVERIFY(sheet->isVisible());
    sheet->hideSheet();
    page.setFocus();
    // The same key fires once the sheet is hidden, which shows that the zero above was the sheet's
    // doing and not a shortcut that cannot fire.
    QTest::keyClick(&page, Qt::Key_K);
    QCOMPARE(fired, 1);
}

void ShortcutsSheetTest::clicksOutsideTheCardClose()
{
    QWidget page;
    page.resize(900, 700);
    auto *sheet = new ShortcutsSheet(&page);
    page.show();
    QSignalSpy closed(sheet, &ShortcutsSheet::closed);
    sheet->showSheet();
    QTest::mouseClick(sheet, Qt::LeftButton, {}, sheet->card()->geometry().center());
    QVERIFY(sheet->isVisible());
    // Outside the card, whose left edge is at (900 - 640) / 2 = 130.
    QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(5, 5));
    QVERIFY(!sheet->isVisible());
    QCOMPARE(closed.count(), 1);
}

VELMARINTH_TEST_MAIN(ShortcutsSheetTest)
#include "tst_shortcuts_sheet.moc"
