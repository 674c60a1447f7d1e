// The connection pill and the sidebar's pull tab offscreen: the pill's three
// states, its visibility rule and signals, the name cut; the tab's clicks,
// hover slide, placement in a short parent and chevron.

#include "gui/GearButton.h"
#include "gui/SidebarPullTab.h"
#include "gui/SystemBar.h"
#include "tests/support/TestMain.h"

#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QSignalSpy>

using namespace velmarinth;

// Each slot builds its own widgets, so no state passes from one test to the next. The tests read
// members such as nameLabel, separator and hovered directly, so renaming one of them breaks this
// build. The slots ending in _data fill the rows for the slot of the same name, which then runs
// once per row.
class SystemBarTest : public QObject {
    Q_OBJECT
private slots:
    void states();
    void visibilityRule();
    void nameCut_data();
    void nameCut();
    void longNamesKeepTheDisconnectButton_data();
    void longNamesKeepTheDisconnectButton();
    void disconnectClick();
    void pullTabClicks();
    void pullTabPlacement_data();
    void pullTabPlacement();
    void pullTabChevron();
    void gearPaintsActive();
};

void SystemBarTest::states()
{
    QWidget host;
    auto *bar = new SystemBar(&host);
    host.show();
    // Showing a host also shows its children unless they were hidden explicitly, so this proves
    // that a new pill hides itself until there is something to report.
    QVERIFY(bar->isHidden());
    QCOMPARE(bar->width(), 190);
    QCOMPARE(bar->nameLabel->text(), QStringLiteral("No connection"));

    bar->setConnecting(QStringLiteral("Bob's iPhone with a long name"));
    // isVisible() also needs the host to be on screen, which is why host.show() comes first. The
    // isHidden() checks look at the widget's own flag only.
    QVERIFY(bar->isVisible());
    QCOMPARE(bar->width(), 250);
    // Not shortened while connecting; a sender's name is plain text.
    QCOMPARE(bar->nameLabel->text(), QStringLiteral("Connecting to Bob's iPhone with a long name\u2026"));
    QCOMPARE(bar->nameLabel->textFormat(), Qt::PlainText);
    QVERIFY(bar->dot->styleSheet().contains(QStringLiteral("#FBBF24")));
    QVERIFY(bar->disconnectButton->isHidden());

    // Ten characters, so the cut for long names leaves it whole and the tags must come out
    // literally.
    bar->setConnected(QStringLiteral("<b>Bob</b>"));
    QCOMPARE(bar->width(), 300);
    QCOMPARE(bar->nameLabel->text(), QStringLiteral("<b>Bob</b>"));
    QVERIFY(bar->nameLabel->styleSheet().contains(QStringLiteral("#FFFFFF")));
    QVERIFY(bar->nameLabel->styleSheet().contains(QStringLiteral("font-weight: 600")));
    QVERIFY(!bar->disconnectButton->isHidden());
    QVERIFY(!bar->separator->isHidden());

    // Connecting after connected keeps the white style; after disconnected
    // the grey one.
    bar->setConnecting(QStringLiteral("Ann"));
    QVERIFY(bar->nameLabel->styleSheet().contains(QStringLiteral("font-weight: 600")));
    bar->setDisconnected();
    QVERIFY(bar->isHidden());
    QCOMPARE(bar->width(), 190);
    bar->setConnecting(QStringLiteral("Ann"));
    QVERIFY(bar->nameLabel->styleSheet().contains(QStringLiteral("#a1a1aa")));
    QVERIFY(bar->nameLabel->styleSheet().contains(QStringLiteral("font-weight: 500")));
}

void SystemBarTest::visibilityRule()
{
    QWidget host;
    auto *bar = new SystemBar(&host);
    host.show();
    QSignalSpy visibility(bar, &SystemBar::visibilityChanged);
    QSignalSpy size(bar, &SystemBar::sizeChanged);
    bar->setBarVisible(true);
    QCOMPARE(visibility.count(), 1);
    // The signal carries the resulting visibility, not the request: the pill is wanted, but with
    // no connection it stays hidden and reports false.
    QCOMPARE(visibility.last().first().toBool(), false);
    QVERIFY(bar->isHidden());
    bar->setConnected(QStringLiteral("Phone"));
    QCOMPARE(visibility.last().first().toBool(), true);
    QCOMPARE(size.count(), 1);
    bar->setBarVisible(false);
    QVERIFY(bar->isHidden());
    QCOMPARE(visibility.last().first().toBool(), false);
    QCOMPARE(size.count(), 1); // hiding does not resize
    bar->setBarVisible(false);
    // The four reports are setBarVisible(true), setConnected() and the two setBarVisible(false)
    // calls.
    QCOMPARE(visibility.count(), 4); // every call reports, changed or not
    bar->setConnecting(QStringLiteral("Phone"));
    // The request to hide outlasts a change of state: a new connection attempt does not bring the
    // pill back until setBarVisible(true).
    QVERIFY(bar->isHidden());
    bar->setBarVisible(true);
    QVERIFY(bar->isVisible());
    // Going from connected to connecting while hidden, then showing again, adds one size report in
    // all.
    QCOMPARE(size.count(), 2);
}

void SystemBarTest::nameCut_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("shown");
    QTest::newRow("20 shown whole") << "abcdefghijklmnopqrst" << "abcdefghijklmnopqrst";
    // Up to 20 characters stay whole. From 21 on, 18 are kept and the ellipsis follows, 19 in all.
    QTest::newRow("21 cut to 18") << "abcdefghijklmnopqrstu" << "abcdefghijklmnopqr\u2026";
    // An emoji straddling the cut is dropped whole, never halved.
    QTest::newRow("emoji at the cut") << QStringLiteral("abcdefghijklmnopq\U0001F600xyz")
                                      << QStringLiteral("abcdefghijklmnopq\u2026");
    // Lengths are in UTF-16 units, where this emoji takes two. After 16 letters it fills units 17
    // and 18 and just fits; after 17 letters, as in the row above, the cut would split it, so only
    // the letters stay.
    QTest::newRow("emoji before the cut") << QStringLiteral("abcdefghijklmnop\U0001F600xyz")
                                          << QStringLiteral("abcdefghijklmnop\U0001F600\u2026");
}

void SystemBarTest::nameCut()
{
    QFETCH(QString, name);
    QFETCH(QString, shown);
    QCOMPARE(systemBarDisplayName(name), shown);
    SystemBar bar;
    bar.setConnected(name);
    QCOMPARE(bar.nameLabel->text(), shown);
}

void SystemBarTest::longNamesKeepTheDisconnectButton_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("connecting");
    // Both connected names have 19 characters, so they pass the 20-character limit uncut and only
    // their pixel width can make them too long.
    QTest::newRow("19 wide letters, connected") << QStringLiteral("WWWWWWWWWWWWWWWWWWW") << false;
    QTest::newRow("a phone's name, connected") << QStringLiteral("Nia's iPhone 15 Pro") << false;
    QTest::newRow("a long name, connecting") << QStringLiteral("Bob's iPhone with a long name") << true;
}

void SystemBarTest::longNamesKeepTheDisconnectButton()
{
    // The pill keeps its widths; a name wider than the room left beside the
    // Disconnect button ends in an ellipsis rather than pushing the button
    // out of the pill or being cut mid-letter.
    QFETCH(QString, name);
    QFETCH(bool, connecting);
    QWidget host;
    host.resize(600, 100);
    auto *bar = new SystemBar(&host);
    host.show();
    QVERIFY(QTest::qWaitForWindowExposed(&host));
    if (connecting)
        bar->setConnecting(name);
    else
        bar->setConnected(name);
    QTRY_VERIFY(bar->isVisible());
    // Runs a pending layout now; otherwise the geometries read below could still be those from
    // before the text changed.
    bar->layout()->activate();
    const QRect label = bar->nameLabel->geometry();
    // QRect::right() is the last column inside the rectangle, so this leaves at least 14 free
    // columns at the pill's right end.
    QVERIFY2(label.right() < bar->width() - 14, qPrintable(QString::number(label.right())));
    if (!connecting) {
        const QRect button = bar->disconnectButton->geometry();
        QVERIFY2(button.right() <= bar->width() - 14, qPrintable(QString::number(button.right())));
        QVERIFY(label.right() < bar->separator->geometry().left());
        // The button keeps its full preferred width, so the label is what gives way.
        QCOMPARE(button.width(), bar->disconnectButton->sizeHint().width());
    }
    // The label keeps the whole name (its tooltip too, once connected) and
    // paints a cut one ending in an ellipsis, within its width.
    QVERIFY(bar->nameLabel->text().contains(name));
    const QString shown = bar->nameLabel->shownText();
    QVERIFY2(shown.endsWith(QChar(0x2026)) && shown.size() < bar->nameLabel->text().size(), qPrintable(shown));
    QVERIFY(bar->nameLabel->fontMetrics().horizontalAdvance(shown) <= bar->nameLabel->contentsRect().width());
}

void SystemBarTest::disconnectClick()
{
    SystemBar bar;
    QSignalSpy clicked(&bar, &SystemBar::disconnectClicked);
    bar.setConnected(QStringLiteral("Phone"));
    // click() works on the button itself and needs no pointer position or visible window.
    bar.disconnectButton->click();
    QCOMPARE(clicked.count(), 1);
}

void SystemBarTest::pullTabClicks()
{
    SidebarPullTab tab;
    QSignalSpy clicked(&tab, &SidebarPullTab::clicked);
    // Only presses are sent, no releases, so the tab has to report its click on the press.
    QTest::mousePress(&tab, Qt::RightButton);
    QTest::mousePress(&tab, Qt::MiddleButton);
    QCOMPARE(clicked.count(), 0);
    QTest::mousePress(&tab, Qt::LeftButton);
    QCOMPARE(clicked.count(), 1);
}

void SystemBarTest::pullTabPlacement_data()
{
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("y");
    // The tab is 90 px high and centred: (600 - 90) / 2 = 255. At 89 the half pixel is dropped
    // towards zero, and at 80 the tab overhangs the parent by 5 px at both ends.
    QTest::newRow("tall") << 600 << 255;
    QTest::newRow("89") << 89 << 0;
    QTest::newRow("80") << 80 << -5;
}

void SystemBarTest::pullTabPlacement()
{
    QFETCH(int, height);
    QFETCH(int, y);
    QWidget parent;
    parent.resize(500, height);
    auto *tab = new SidebarPullTab(&parent);
    tab->reposition();
    QCOMPARE(tab->pos(), QPoint(472, y));
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(tab, &enter);
    QVERIFY(tab->hovered);
    // Read straight after the event with no event loop in between, so the 2 px slide has to happen
    // at once and not through an animation.
    QCOMPARE(tab->x(), 470);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(tab, &leave);
    QCOMPARE(tab->x(), 472);
}

void SystemBarTest::pullTabChevron()
{
    // Open: the chevron's tip is on the right (x 16 at y 45); closed: on the
    // left (x 10).
    SidebarPullTab tab;
    // Paints the tab afresh over black, so a pixel is bright only where the tab drew something
    // light.
    const auto brightAt = [&tab](int x, int y) {
        QImage image(tab.size(), QImage::Format_ARGB32);
        image.fill(Qt::black);
        tab.render(&image);
        return qGray(image.pixel(x, y)) > 60;
    };
    QVERIFY(brightAt(16, 45));
    QVERIFY(!brightAt(10, 45));
    tab.setSidebarOpen(false);
    QVERIFY(brightAt(10, 45));
    QVERIFY(!brightAt(16, 45));
}

void SystemBarTest::gearPaintsActive()
{
    GearButton gear;
    // Renders on each call, so a change of the active field shows up without waiting for a
    // repaint.
    const auto colourAt = [&gear](int x, int y) {
        QImage image(gear.size(), QImage::Format_ARGB32);
        image.fill(Qt::black);
        gear.render(&image);
        return QColor(image.pixel(x, y));
    };
    // The outer ring crosses (22, 14); its colour says the state.
    const QColor idle = colourAt(22, 14);
    gear.active = true;
    const QColor active = colourAt(22, 14);
    QVERIFY2(active.blue() > active.red() + 60, qPrintable(active.name()));
    QVERIFY2(qAbs(idle.blue() - idle.red()) < 30, qPrintable(idle.name()));
}

// The .moc include below is needed because the Q_OBJECT class is declared in a source file;
// without it the class's meta-object code would be missing at link time.
VELMARINTH_TEST_MAIN(SystemBarTest)
#include "tst_system_bar.moc"
