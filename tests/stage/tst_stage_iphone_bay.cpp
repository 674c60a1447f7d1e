// The console's iPhone bay, offscreen: the phone outline's fit, the waiting
// and live pages, the mirrored picture covering the screen, a new frame
// repainting the picture alone with its rounded corners as they were, and
// the names shown from outside (the sender's device, the stored receiver
// name).

#include "stage/StageIphoneBay.h"
#include "stage/StageKit.h"
#include "tests/support/TestMain.h"

#include <QLabel>
#include <QPalette>
#include <QPainter>
#include <QSet>
#include <QSignalSpy>

using namespace velmarinth;
using stage::PhoneFrame;
using stage::StageIphoneBay;

namespace {

bool near(QColor a, QColor b, int tolerance = 4)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

// Counts the paint events a widget receives.
class PaintCounter : public QObject {
public:
    explicit PaintCounter(QWidget *watched) { watched->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        return false;
    }
};

// A phone picture of the bay's covering size with detail up to its edges:
// bands of colour and a frame around it, so that the corners show whether
// the picture or what lies beneath is drawn there.
QImage bandedPicture(const QSize &size, int shade)
{
    QImage picture(size, QImage::Format_RGB32);
    QPainter p(&picture);
    for (int x = 0; x < size.width(); x += 20)
        p.fillRect(QRect(x, 0, 20, size.height()), QColor::fromHsv((x * 3 + shade) % 360, 220, 230));
    p.setPen(QPen(Qt::white, 6));
    p.drawRect(picture.rect().adjusted(3, 3, -3, -3));
    return picture;
}

} // namespace

class StageIphoneBayTest : public QObject {
    Q_OBJECT

private slots:
    void layoutScreen_data();
    void layoutScreen();
    void pagesFollowConnection_data();
    void pagesFollowConnection();
    void sourceSelectionChangesNothingShown();
    void focusButton();
    void nullFrameBringsStripesBack();
    void widePictureIsCroppedNotLetterboxed();
    void framesRepaintThePictureAlone_data();
    void framesRepaintThePictureAlone();
    void outsideNamesShowLiterally();
};

void StageIphoneBayTest::layoutScreen_data()
{
    QTest::addColumn<QSize>("size");
    QTest::addColumn<double>("scale");
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<int>("radius");
    QTest::newRow("234x470: design size") << QSize(234, 470) << 1.0 << QRect(10, 7, 214, 456) << 44;
    QTest::newRow("117x470: width-bound") << QSize(117, 470) << 0.5 << QRect(5, 122, 107, 228) << 22;
    QTest::newRow("3000x3000: capped, centred")
        << QSize(3000, 3000) << 1.22 << QRect(1357 + 12, 1213 + 9, 261, 556) << 54;
    QTest::newRow("0x0: untouched") << QSize(0, 0) << 1.22 << QRect(0, 0, 1, 1) << -1;
}

void StageIphoneBayTest::layoutScreen()
{
    QFETCH(QSize, size);
    QFETCH(double, scale);
    QFETCH(QRect, screen);
    QFETCH(int, radius);
    PhoneFrame frame;
    QWidget screenWidget(&frame);
    screenWidget.setGeometry(0, 0, 1, 1);
    frame.setScreenWidget(&screenWidget);
    int reported = -1;
    frame.onScreenRadiusChanged = [&reported](int r) { reported = r; };
    frame.resize(size);
    frame.layoutScreen();
    QCOMPARE(frame.scale(), scale);
    QCOMPARE(screenWidget.geometry(), screen);
    QCOMPARE(reported, radius);
    QCOMPARE(frame.sizeHint(), QSize(285, 573));
    QCOMPARE(frame.minimumSizeHint(), QSize(164, 329));
}

void StageIphoneBayTest::pagesFollowConnection_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("badge");
    QTest::newRow("connected, no name") << true << "" << 1 << "● Mirroring · iPhone";
    QTest::newRow("connected, named") << true << "Anna's iPhone" << 1 << "● Mirroring · Anna's iPhone";
    QTest::newRow("not connected") << false << "Anna's iPhone" << 0 << "";
}

void StageIphoneBayTest::pagesFollowConnection()
{
    QFETCH(bool, connected);
    QFETCH(QString, name);
    QFETCH(int, page);
    QFETCH(QString, badge);
    StageIphoneBay bay;
    QCOMPARE(bay.currentPage(), 0);
    bay.setConnectionState(connected, name);
    QCOMPARE(bay.currentPage(), page);
    if (connected)
        QCOMPARE(bay.badgeText(), badge);
    // The one-argument form clears the name.
    bay.setConnectionState(true, QStringLiteral("Old name"));
    bay.setConnectionState(false);
    bay.setConnectionState(true, QString());
    QCOMPARE(bay.badgeText(), QStringLiteral("● Mirroring · iPhone"));
}

void StageIphoneBayTest::sourceSelectionChangesNothingShown()
{
    StageIphoneBay bay;
    bay.resize(320, 600);
    bay.setConnectionState(true, QStringLiteral("Phone"));
    const QImage before = bay.grab().toImage();
    bay.setIphoneSourceSelected(true);
    QVERIFY(bay.iphoneSourceSelected());
    QCOMPARE(bay.currentPage(), 1);
    QCOMPARE(bay.grab().toImage(), before);
}

void StageIphoneBayTest::focusButton()
{
    StageIphoneBay bay;
    bay.resize(320, 600);
    bay.setConnectionState(true, QStringLiteral("Phone"));
    bay.show();
    QSignalSpy focus(&bay, &StageIphoneBay::focusRequested);
    stage::StagePillButton *button = bay.focusButton();
    QCOMPARE(button->accessibleName(), QStringLiteral("Focus the iPhone"));
    QCOMPARE(button->minimumWidth(), 120);
    QTest::mouseClick(button, Qt::LeftButton);
    QCOMPARE(focus.count(), 1);
}

void StageIphoneBayTest::nullFrameBringsStripesBack()
{
    StageIphoneBay bay;
    bay.resize(320, 600);
    bay.setConnectionState(true, QString());
    bay.show();
    stage::StripeSurface *surface = bay.surface();
    auto stripes = [surface] {
        const QImage image = surface->grab().toImage();
        const QPoint c(image.width() / 2, image.height() / 3);
        QSet<QRgb> seen;
        for (int x = c.x() - 20; x < c.x() + 20; ++x)
            seen.insert(image.pixel(x, c.y()));
        return seen.contains(QColor(27, 29, 38).rgb()) && seen.contains(QColor(33, 35, 45).rgb());
    };
    QVERIFY(stripes());
    QImage green(100, 200, QImage::Format_RGB32);
    green.fill(QColor(0, 200, 0));
    bay.setIphoneFrame(green);
    QVERIFY(!stripes());
    QVERIFY(near(surface->grab().toImage().pixelColor(surface->width() / 2, surface->height() / 3), QColor(0, 200, 0)));
    // Disconnecting keeps the last picture; a null one brings the stripes.
    bay.setConnectionState(false);
    bay.setConnectionState(true, QString());
    QVERIFY(!stripes());
    bay.setIphoneFrame(QImage());
    QVERIFY(stripes());
}

void StageIphoneBayTest::widePictureIsCroppedNotLetterboxed()
{
    StageIphoneBay bay;
    bay.resize(320, 600);
    bay.setConnectionState(true, QString());
    bay.show();
    // Left third red, middle green, right third blue: a landscape picture
    // in a portrait screen shows only the middle, top to bottom.
    QImage wide(900, 300, QImage::Format_RGB32);
    wide.fill(QColor(0, 200, 0));
    for (int y = 0; y < 300; ++y)
        for (int x = 0; x < 300; ++x) {
            wide.setPixelColor(x, y, QColor(220, 0, 0));
            wide.setPixelColor(899 - x, y, QColor(0, 0, 220));
        }
    bay.setIphoneFrame(wide);
    stage::StripeSurface *surface = bay.surface();
    const QImage shown = surface->grab().toImage();
    const int midY = shown.height() / 2;
    for (int y : {surface->radius + 2, midY, shown.height() - surface->radius - 2}) {
        QVERIFY2(near(shown.pixelColor(2, y), QColor(0, 200, 0)), qPrintable(shown.pixelColor(2, y).name()));
        QVERIFY(near(shown.pixelColor(shown.width() - 3, y), QColor(0, 200, 0)));
    }
}

void StageIphoneBayTest::framesRepaintThePictureAlone_data()
{
    QTest::addColumn<QSize>("baySize");
    QTest::addColumn<bool>("opaqueWindow");
    QTest::newRow("the console's bay") << QSize(320, 600) << true;
    QTest::newRow("a squeezed window") << QSize(180, 340) << true;
    QTest::newRow("a tall window (capped scale)") << QSize(600, 900) << true;
    QTest::newRow("a see-through window") << QSize(320, 600) << false;
}

// Once the bay is on screen, a mirrored frame repaints the picture and what
// lies over it, never the phone outline and the pages beneath; the corners
// look as they did while the surface was painted over its ancestors. Over a
// window that is itself see-through, the surface keeps painting over them.
void StageIphoneBayTest::framesRepaintThePictureAlone()
{
    QFETCH(QSize, baySize);
    QFETCH(bool, opaqueWindow);
    // The console's page behind the bay: a flat background of its own.
    QWidget page;
    page.setAutoFillBackground(opaqueWindow);
    QPalette palette = page.palette();
    palette.setColor(QPalette::Window, QColor(0x15, 0x16, 0x1B));
    page.setPalette(palette);
    page.setAttribute(Qt::WA_TranslucentBackground, !opaqueWindow);
    auto *bay = new StageIphoneBay(&page);
    bay->setGeometry(QRect(QPoint(10, 10), baySize));
    page.resize(baySize + QSize(20, 20));
    bay->setConnectionState(true, QStringLiteral("Phone"));
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    stage::StripeSurface *surface = bay->surface();
    const QSize cover = bay->frameSizeFor(QSize(1170, 2532));
    QVERIFY(!cover.isEmpty());
    bay->setIphoneFrame(bandedPicture(cover, 0));
    if (!opaqueWindow) {
        // Each frame is painted over the phone and page painted afresh
        // beneath it, so nothing of the last frame shows through.
        PaintCounter phone(bay->phoneFrame());
        PaintCounter picture(surface);
        for (int i = 1; i <= 3; ++i) {
            const int before = picture.count;
            bay->setIphoneFrame(bandedPicture(cover, i * 40));
            QTRY_VERIFY(picture.count > before);
        }
        QVERIFY(phone.count >= 3);
        QVERIFY(!surface->paintsOpaque());
        return;
    }
    QTRY_VERIFY(surface->paintsOpaque());
    const QImage opaque = page.grab().toImage();

    // The same picture painted see-through, over the phone and the page,
    // clipped to the rounded screen: the look the corners must keep.
    // (A resize makes the corners anew; the first paint after it is the
    // see-through one.)
    bay->resize(baySize + QSize(1, 0));
    bay->resize(baySize);
    QVERIFY(!surface->paintsOpaque());
    const QImage seeThrough = page.grab().toImage();
    QCOMPARE(opaque.size(), seeThrough.size());
    const QRect screen(surface->mapTo(&page, QPoint(0, 0)), surface->size());
    int worst = 0;
    QPoint worstAt;
    for (int y = screen.top(); y <= screen.bottom(); ++y)
        for (int x = screen.left(); x <= screen.right(); ++x) {
            const QRgb a = opaque.pixel(x, y), b = seeThrough.pixel(x, y);
            const int d = std::max({qAbs(qRed(a) - qRed(b)), qAbs(qGreen(a) - qGreen(b)), qAbs(qBlue(a) - qBlue(b))});
            if (d > worst) {
                worst = d;
                worstAt = QPoint(x, y);
            }
        }
    // Antialiased edges rounded once one way, once the other.
    QVERIFY2(worst <= 3, qPrintable(QStringLiteral("%1 apart at (%2, %3)").arg(worst).arg(worstAt.x()).arg(worstAt.y())));
    // The corner itself shows what lies beneath, not the picture.
    QVERIFY(near(opaque.pixelColor(screen.topLeft()), QColor(0x15, 0x16, 0x1B), 8));

    // Frames: the surface and what lies over it paint, nothing beneath.
    QTRY_VERIFY(surface->paintsOpaque());
    PaintCounter phone(bay->phoneFrame());
    PaintCounter picture(surface);
    for (int i = 1; i <= 5; ++i) {
        const int before = picture.count;
        bay->setIphoneFrame(bandedPicture(cover, i * 40));
        QTRY_VERIFY(picture.count > before);
    }
    QCOMPARE(phone.count, 0);
}

void StageIphoneBayTest::outsideNamesShowLiterally()
{
    StageIphoneBay bay;
    QVERIFY(bay.instructionText().contains(QStringLiteral(">Velmarinth</span>")));
    QVERIFY(bay.waitingPage()->accessibleName().contains(QStringLiteral("Discoverable on this network as Velmarinth.")));
    bay.setReceiverName(QStringLiteral("Desk <b>& co</b>"));
    QVERIFY2(bay.instructionText().contains(QStringLiteral(">Desk &lt;b&gt;&amp; co&lt;/b&gt;</span>")),
             qPrintable(bay.instructionText()));
    QVERIFY(bay.waitingPage()->accessibleName().contains(QStringLiteral("Screen Mirroring, Desk <b>& co</b>.")));
    QCOMPARE(bay.waitingPage()->toolTip(), Qt::convertFromPlainText(bay.waitingPage()->accessibleName()));
    QVERIFY(bay.waitingPage()->toolTip().contains(QStringLiteral("co&lt;/b&gt;")));

    bay.setConnectionState(true, QStringLiteral("<b>x</b><img src=a>"));
    QCOMPARE(bay.badgeText(), QStringLiteral("● Mirroring · <b>x</b><img src=a>"));
    const QLabel *badge = bay.findChild<QLabel *>();
    QVERIFY(badge);
    for (const QLabel *label : bay.findChildren<QLabel *>()) {
        if (label->text().startsWith(QStringLiteral("● Mirroring")))
            QCOMPARE(label->textFormat(), Qt::PlainText);
    }
}

VELMARINTH_TEST_MAIN(StageIphoneBayTest)
#include "tst_stage_iphone_bay.moc"
