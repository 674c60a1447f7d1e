// The application-wide dark tool tip: one instance, the text of the widget
// under the pointer or its nearest ancestor, the dismissing events, and the
// placement at the screen edges.

#include "gui/DarkTooltip.h"
#include "tests/support/TestMain.h"

#include <QAccessible>
#include <QHelpEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>

using namespace velmarinth;

namespace {

// Counts the tool-tip requests that get through to it.
class Target : public QWidget {
public:
    using QWidget::QWidget;
    // These counters are not reset, so tests compare against a value taken just before the event.
    int toolTipEvents = 0;
    int keyPresses = 0;

protected:
    // Counts and then hands the event on, so the widget still behaves like a plain QWidget. An
    // event that an application filter consumes does not get here and leaves the count unchanged.
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::ToolTip)
            ++toolTipEvents;
        if (e->type() == QEvent::KeyPress)
            ++keyPresses;
        return QWidget::event(e);
    }
};

// The available area need not start at (0, 0), so positions are built from its edges and not from
// its size alone.
QRect screenArea()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

} // namespace

// The tests share one window: its left half is a widget with a tip that holds a child without one,
// its right half a Target with no tip at all. They also share the single DarkTooltip, so a tip can
// still be showing when a test begins; tests that need one on screen request it themselves.
class DarkTooltipTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    // The other three widgets are children of the window and go with it.
    void cleanupTestCase() { delete m_window; }
    void installedOnce();
    void inheritedText();
    void noTextLetsTheRequestThrough();
    void dismissingEvents();
    void placement_data();
    void placement();
    void markupIsRenderedAndTextIsShownAsWritten_data();
    void markupIsRenderedAndTextIsShownAsWritten();

private:
    // Sends a tool-tip request straight to the receiver, without waiting for the hover delay. The
    // result is true when the event was handled.
    bool request(QWidget *receiver, const QPoint &local);
    Target *m_window = nullptr;
    QWidget *m_parentWithTip = nullptr;
    QWidget *m_childWithout = nullptr;
    Target *m_bare = nullptr;
};

void DarkTooltipTest::initTestCase()
{
    DarkTooltip::install();
    m_window = new Target;
    m_window->setGeometry(screenArea().left() + 50, screenArea().top() + 50, 400, 300);
    m_parentWithTip = new QWidget(m_window);
    m_parentWithTip->setGeometry(0, 0, 200, 300);
    m_parentWithTip->setToolTip(QStringLiteral("Saved recordings"));
    m_childWithout = new QWidget(m_parentWithTip);
    m_childWithout->setGeometry(20, 20, 100, 100);
    m_bare = new Target(m_window);
    m_bare->setGeometry(200, 0, 200, 300);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
}

bool DarkTooltipTest::request(QWidget *receiver, const QPoint &local)
{
    QHelpEvent help(QEvent::ToolTip, local, receiver->mapToGlobal(local));
    return QApplication::sendEvent(receiver, &help);
}

void DarkTooltipTest::installedOnce()
{
    DarkTooltip *first = DarkTooltip::instance();
    QVERIFY(first);
    DarkTooltip::install();
    // A second install() must keep the existing instance. The count of direct children of qApp
    // would also reveal a stray second one.
    QCOMPARE(DarkTooltip::instance(), first);
    QCOMPARE(qApp->findChildren<DarkTooltip *>(Qt::FindDirectChildrenOnly).size(), 1);

    // One filter: a request reaches the filter once, so one label exists.
    request(m_childWithout, QPoint(10, 10));
    QVERIFY(first->label());
    QCOMPARE(first->label()->styleSheet(),
             QStringLiteral("QLabel {  background-color: #1D1F27;  color: #F4F5F8;  border: 1px solid #2B2D34;  "
                            "border-radius: 6px;  padding: 5px 9px;  font-size: 12px;}"));
    QVERIFY(first->label()->windowFlags() & Qt::ToolTip);
    // A tip that took pointer input could come between the pointer and the widget and cause the
    // Leave that dismisses it.
    QVERIFY(first->label()->windowFlags() & Qt::WindowTransparentForInput);
    // Without this, showing the tip could deactivate the window, and WindowDeactivate is one of
    // the dismissing events.
    QVERIFY(first->label()->testAttribute(Qt::WA_ShowWithoutActivating));
}

void DarkTooltipTest::inheritedText()
{
    QLabel *label = nullptr;
    request(m_childWithout, QPoint(10, 10));
    label = DarkTooltip::instance()->label();
    QVERIFY(label->isVisible());
    QCOMPARE(label->text(), QStringLiteral("Saved recordings"));
    // A tip without markup is shown as written.
    QCOMPARE(label->textFormat(), Qt::PlainText);
}

void DarkTooltipTest::noTextLetsTheRequestThrough()
{
    // A tip is put up first so that its disappearance can be seen when the next widget has no
    // text.
    request(m_childWithout, QPoint(10, 10));
    QLabel *label = DarkTooltip::instance()->label();
    QVERIFY(label->isVisible());
    const int before = m_bare->toolTipEvents;
    request(m_bare, QPoint(50, 50));
    QVERIFY(!label->isVisible());
    // Neither m_bare nor the window above it has a tip, so the filter must let the request pass,
    // and it reaches m_bare exactly once.
    QCOMPARE(m_bare->toolTipEvents, before + 1);
}

void DarkTooltipTest::dismissingEvents()
{
    const QList<QEvent::Type> types{QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::KeyPress,
                                    QEvent::Leave, QEvent::WindowDeactivate, QEvent::Wheel};
    for (QEvent::Type type : types) {
        // Each pass needs a fresh tip, since the event of the previous pass has hidden the last
        // one.
        request(m_childWithout, QPoint(10, 10));
        QLabel *label = DarkTooltip::instance()->label();
        QVERIFY(label->isVisible());
        if (type == QEvent::KeyPress) {
            const int keys = m_window->keyPresses;
            // keyClick sends a press and a release; only the press is counted, so the expected
            // difference is 1.
            QTest::keyClick(m_window, Qt::Key_A);
            QCOMPARE(m_window->keyPresses, keys + 1); // still delivered
        } else if (type == QEvent::Wheel) {
            QWheelEvent wheel(QPointF(10, 10), m_window->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, 120),
                              Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(m_window, &wheel);
        } else if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease) {
            // For a press the held buttons already include the left one, for a release they no
            // longer do.
            QMouseEvent mouse(type, QPointF(5, 5), m_window->mapToGlobal(QPointF(5, 5)), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QApplication::sendEvent(m_window, &mouse);
        } else {
            // Leave and WindowDeactivate need no further data here, so a bare QEvent will do.
            QEvent plain(type);
            QApplication::sendEvent(m_window, &plain);
        }
        QVERIFY2(!label->isVisible(), qPrintable(QString::number(type)));
    }
}

void DarkTooltipTest::placement_data()
{
    QTest::addColumn<QPoint>("fromTopLeft"); // pointer offset inside the available area; negative: from right/bottom
    QTest::addColumn<QString>("rule");
    QTest::newRow("middle") << QPoint(300, 200) << QStringLiteral("below-right");
    QTest::newRow("5 px from the right edge") << QPoint(-5, 200) << QStringLiteral("right-edge");
    QTest::newRow("near the bottom edge") << QPoint(300, -10) << QStringLiteral("above");
    QTest::newRow("bottom right corner") << QPoint(-5, -10) << QStringLiteral("corner");
}

void DarkTooltipTest::placement()
{
    QFETCH(QPoint, fromTopLeft);
    QFETCH(QString, rule);
    const QRect area = screenArea();
    // A negative offset counts back from the far edge. In an area 800 wide starting at 0, right()
    // is 799, so -5 gives x = 794.
    const QPoint g(fromTopLeft.x() >= 0 ? area.left() + fromTopLeft.x() : area.right() + fromTopLeft.x(),
                   fromTopLeft.y() >= 0 ? area.top() + fromTopLeft.y() : area.bottom() + fromTopLeft.y());
    DarkTooltip *tip = DarkTooltip::instance();
    tip->showTip(QStringLiteral("Stop recording  (Shift+R)"), g);
    QLabel *label = tip->label();
    QVERIFY(label->isVisible());
    const QSize s = label->size();
    // The normal place is 14 px right of and 20 px below the pointer; the two rules below each
    // replace one coordinate, and the corner case replaces both.
    QPoint expected = g + QPoint(14, 20);
    if (rule == QLatin1String("right-edge") || rule == QLatin1String("corner"))
        expected.setX(area.right() - s.width());
    // The tip flips above the pointer with a gap of 8 px: with the pointer at y = 590 and a tip 30
    // high, its top is at 552.
    if (rule == QLatin1String("above") || rule == QLatin1String("corner"))
        expected.setY(g.y() - s.height() - 8);
    QCOMPARE(label->pos(), expected);
    QVERIFY(label->geometry().right() <= area.right());
}

// What a reader of the tip sees (its accessible text, which Qt takes from
// the label as shown): tips made as markup, with outside text escaped into
// them, read as their text; plain tips read exactly as written, markup
// characters included.
void DarkTooltipTest::markupIsRenderedAndTextIsShownAsWritten_data()
{
    QTest::addColumn<QString>("tip");
    QTest::addColumn<QString>("reads");
    QTest::addColumn<bool>("rich");
    const QString title = QStringLiteral("Q&A <notes>");
    QTest::newRow("escaped title in <qt>") << QStringLiteral("<qt>%1</qt>").arg(title.toHtmlEscaped()) << title << true;
    // The default mode turns blanks into non-breaking ones, yet the tip has to read with ordinary
    // blanks.
    QTest::newRow("plain text converted") << Qt::convertFromPlainText(QStringLiteral("From the video")) << "From the video"
                                          << true;
    // The tags belong to the outside name, so they must stay readable as characters although the
    // tip itself is rich text.
    QTest::newRow("converted name with tags")
        << Qt::convertFromPlainText(QStringLiteral("<b>Ann</b>'s iPhone"), Qt::WhiteSpaceNormal)
        << "<b>Ann</b>'s iPhone" << true;
    QTest::newRow("pre-wrap note") << QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(title.toHtmlEscaped())
                                   << title << true;
    // Angle brackets alone do not make a tip markup, so this one has to stay plain text.
    QTest::newRow("plain with angle brackets") << QStringLiteral("Open <recording.mp4>")
                                               << "Open <recording.mp4>" << false;
    QTest::newRow("plain with an ampersand") << QStringLiteral("Drag & extract") << "Drag & extract" << false;
}

void DarkTooltipTest::markupIsRenderedAndTextIsShownAsWritten()
{
    QFETCH(QString, tip);
    QFETCH(QString, reads);
    QFETCH(bool, rich);
    m_parentWithTip->setToolTip(tip);
    // A true result shows that the request was handled, here with the text of the parent widget.
    QVERIFY(request(m_childWithout, QPoint(10, 10)));
    QLabel *label = DarkTooltip::instance()->label();
    QVERIFY(label->isVisible());
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(label);
    QVERIFY(iface);
    QCOMPARE(iface->text(QAccessible::Name), reads);
    QCOMPARE(label->textFormat(), rich ? Qt::RichText : Qt::PlainText);
    // The label is no wider than what it shows (plus its padding), not as
    // wide as the markup it was given.
    QVERIFY(label->width() <= label->fontMetrics().horizontalAdvance(reads) + 40);
    // Puts back the text that inheritedText expects on this shared widget.
    m_parentWithTip->setToolTip(QStringLiteral("Saved recordings"));
}

VELMARINTH_TEST_MAIN(DarkTooltipTest)
#include "tst_dark_tooltip.moc"
