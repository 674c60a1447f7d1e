// The stage kit's chip, pill button and card, and the console's painted
// source cards with their preview pictures, offscreen.

#include "gui/stagekit/MessageBoxStyle.h"
#include "gui/stagekit/StageIcons.h"
#include "stage/StageKit.h"
#include "stage/StageSourceCard.h"
#include "tests/support/TestMain.h"

#include <QDirIterator>
#include <QProcess>
#include <QSignalSpy>
#include <QPainter>
#include <QStyle>
#include <QSvgRenderer>
#include <QTemporaryDir>

using namespace velmarinth;
using stage::StageSourceCard;

namespace {

// Grabs the widget as it would paint and forces one pixel format without alpha, so two grabs can
// be compared whole with QCOMPARE and single pixels read as plain colours. Positions passed to
// pixelColor count device pixels, so the coordinates in these tests fit a device pixel ratio of 1.
QImage grabRgb(QWidget &widget)
{
    return widget.grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Compares channel by channel and ignores alpha. The tolerance is inclusive: with the default 4,
// red 0x7C (124) matches 0x80 (128) but not 0x81. Callers raise it where antialiasing or a
// gradient shifts the sampled pixel.
bool near(QColor a, QColor b, int tolerance = 4)
{
    return qAbs(a.red() - b.red()) <= tolerance && qAbs(a.green() - b.green()) <= tolerance
        && qAbs(a.blue() - b.blue()) <= tolerance;
}

} // namespace

// Qt Test runs the private slots one after another and feeds each function the rows of its _data
// slot. The class holds no members, so every test builds its own widgets and none relies on what
// an earlier one left. Colours are checked on grabbed pixels because a style sheet can hold the
// right text and still paint something else.
class StageConsoleKitTest : public QObject {
    Q_OBJECT

private slots:
    void chipConstruction();
    void chipDotColour();
    void chipOnNeedsRepolish();
    void pillVariants_data();
    void pillVariants();
    void cardFrame();

    void sourceCardGeometry_data();
    void sourceCardGeometry();
    void sourceCardBehaviour();
    void sourceCardPaintsBadgeAndHover();
    void sourceCardMissingPicture();
    void iphoneCardPaintsItsOwnPhone();
    void phoneIllustrationKeepsProportions();
    void previewPicturesAreValidSvg();
};

// The object name is part of the styling: the chip's rules select on QPushButton#stageChip, so
// renaming the object would drop them without an error. The tooltip is the caption with a full
// stop added. The class name check depends on the chip having its own meta-object, since otherwise
// Qt would report the nearest base class.
void StageConsoleKitTest::chipConstruction()
{
    stage::StageChip chip(QStringLiteral("Connected"));
    QCOMPARE(chip.objectName(), QStringLiteral("stageChip"));
    QCOMPARE(QString::fromLatin1(chip.metaObject()->className()), QStringLiteral("velmarinth::stage::StageChip"));
    QCOMPARE(chip.text(), QStringLiteral("Connected"));
    QCOMPARE(chip.accessibleName(), QStringLiteral("Connected"));
    QCOMPARE(chip.toolTip(), QStringLiteral("Connected."));
    QCOMPARE(chip.focusPolicy(), Qt::TabFocus);
    QVERIFY(!chip.isCheckable());
    // An unset dynamic property also converts to false, so this holds whether the constructor
    // writes chipOn or leaves it alone.
    QCOMPARE(chip.property("chipOn").toBool(), false);
    QVERIFY(!chip.dotColor().isValid());
    QVERIFY(chip.icon().isNull());
    QVERIFY(chip.styleSheet().contains(QStringLiteral("QPushButton#stageChip:focus { border: 2px solid #7C6CF5;")));
}

// Follows the dot from set to cleared. A valid colour turns into a round icon, an invalid QColor
// removes the icon again, and setting the dot also puts back the caption given at construction,
// which is why another text is set first.
void StageConsoleKitTest::chipDotColour()
{
    stage::StageChip chip(QStringLiteral("Live"));
    chip.setText(QStringLiteral("Other caption"));
    chip.setDotColor(QColor(0x2E, 0xCC, 0x6A));
    // The dot restores the constructor's caption.
    QCOMPARE(chip.text(), QStringLiteral("Live"));
    QVERIFY(!chip.icon().isNull());
    // The centre is worked out from the image's own width and height, as the pixmap may come back
    // larger than 12 x 12 on a scaled display.
    const QImage dot = chip.icon().pixmap(QSize(12, 12)).toImage();
    QVERIFY(near(dot.pixelColor(dot.width() / 2, dot.height() / 2), QColor(0x2E, 0xCC, 0x6A)));
    QCOMPARE(dot.pixelColor(0, 0).alpha(), 0); // the clear margin
    chip.setDotColor(QColor());
    QVERIFY(chip.icon().isNull());
}

// Qt evaluates property selectors such as chipOn when a widget is polished, not when the property
// changes. Code that flips chipOn therefore has to repolish the chip, and the test proves both
// halves: same pixel before, another one after.
void StageConsoleKitTest::chipOnNeedsRepolish()
{
    QWidget host;
    host.setStyleSheet(QStringLiteral("background: #000000;"));
    auto *chip = new stage::StageChip(QStringLiteral("Chip"), &host);
    chip->setGeometry(0, 0, 120, 28);
    host.resize(120, 28);
    const QColor off = grabRgb(*chip).pixelColor(60, 14);
    chip->setProperty("chipOn", true);
    QCOMPARE(grabRgb(*chip).pixelColor(60, 14), off);
    // Unpolish followed by polish makes the style drop its cached rules for the chip and match the
    // selectors again, now with chipOn true.
    chip->style()->unpolish(chip);
    chip->style()->polish(chip);
    const QColor on = grabRgb(*chip).pixelColor(60, 14);
    QVERIFY2(on != off, qPrintable(on.name()));
    QVERIFY(on.blue() > on.green()); // the violet tint
}

// One row per button variant with the fill and border its sheet must name. An unknown variant such
// as 7 gets empty colours, so the strings searched for become "background-color: ;" and "border:
// 1px solid ;".
void StageConsoleKitTest::pillVariants_data()
{
    QTest::addColumn<int>("variant");
    QTest::addColumn<QString>("fill");
    QTest::addColumn<QString>("border");
    QTest::newRow("0 primary") << 0 << "#7C6CF5" << "transparent";
    QTest::newRow("1 danger") << 1 << "#F0414B" << "transparent";
    QTest::newRow("2 secondary") << 2 << "transparent" << "#2A2C34";
    QTest::newRow("7 unknown") << 7 << "" << "";
}

// Checks the button twice: its sheet must equal what dialogButtonStyle gives for the same selector
// and variant, and must name the colours of the row. The second check catches a change of palette
// that both sides of the first would share. Pixels are sampled for variants 0 and 2 only.
void StageConsoleKitTest::pillVariants()
{
    QFETCH(int, variant);
    QFETCH(QString, fill);
    QFETCH(QString, border);
    QWidget host;
    // The rule is limited to #host because an unscoped background would be inherited by the button
    // inside it and could hide what the button itself paints.
    host.setStyleSheet(QStringLiteral("QWidget#host { background: #000000; }"));
    host.setObjectName(QStringLiteral("host"));
    // The host is the parent and deletes the button, so the reference stays good until the end of
    // the test.
    stage::StagePillButton &button = *new stage::StagePillButton(QStringLiteral("Focus"), variant, &host);
    QCOMPARE(button.variant(), variant);
    QCOMPARE(button.objectName(), QStringLiteral("stagePillButton"));
    QCOMPARE(button.accessibleName(), QStringLiteral("Focus"));
    QCOMPARE(button.toolTip(), QStringLiteral("Focus."));
    QCOMPARE(button.focusPolicy(), Qt::StrongFocus);
    QCOMPARE(button.styleSheet(), dialogButtonStyle(QStringLiteral("QPushButton#stagePillButton"), variant));
    const QString sheet = button.styleSheet();
    QVERIFY(sheet.contains(QStringLiteral("background-color: %1;").arg(fill)));
    QVERIFY(sheet.contains(QStringLiteral("border: 1px solid %1;").arg(border)));

    // What a user sees: the accent fill for primary, the background through
    // a secondary button.
    button.setGeometry(0, 0, 120, 36);
    host.resize(120, 36);
    // The host is grabbed, not the button, so a transparent fill lets the host's black through.
    // The point (30, 6) lies inside the button, above the line where the caption is drawn.
    const QColor middle = grabRgb(host).pixelColor(30, 6);
    if (variant == 0)
        QVERIFY2(near(middle, QColor(0x7C, 0x6C, 0xF5)), qPrintable(middle.name()));
    if (variant == 2) {
        QVERIFY2(near(middle, Qt::black), qPrintable(middle.name()));
        QVERIFY(near(grabRgb(host).pixelColor(60, 0), QColor(0x2A, 0x2C, 0x34), 8));
    }
}

// The sheet is compared as an exact string, double spaces included, so any edit of the card's
// style has to be repeated here. The frame shape is NoFrame, which leaves the border to the sheet.
// The pixel is the middle of the 100 x 60 card.
void StageConsoleKitTest::cardFrame()
{
    stage::StageCard card;
    QCOMPARE(card.objectName(), QStringLiteral("stageCard"));
    QCOMPARE(card.frameShape(), QFrame::NoFrame);
    QCOMPARE(card.styleSheet(), QStringLiteral("QFrame#stageCard {  background-color: #1D1F27;  border: 1px solid "
                                               "#2B2D34;  border-radius: 12px;}"));
    card.resize(100, 60);
    QVERIFY(near(grabRgb(card).pixelColor(50, 30), QColor(0x1D, 0x1F, 0x27)));
}

// The rows follow from two steps: the card is 2 px narrower than the widget, and the preview 24 px
// narrower than the card but at most 188. So 132 gives 130 and 106, 212 gives 210 and 186, and 400
// gives 398 and a capped 188.
void StageConsoleKitTest::sourceCardGeometry_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("cardWidth");
    QTest::addColumn<int>("previewWidth");
    QTest::newRow("132: narrowest") << 132 << 130 << 106;
    QTest::newRow("400: widest, preview capped") << 400 << 398 << 188;
    QTest::newRow("212: just at the cap") << 212 << 210 << 186;
}

// The rectangles come from static functions, so the layout can be checked without painting. Only
// the end of the test builds a card, to see that its size limits match the narrowest and widest
// rows, 132 and 400.
void StageConsoleKitTest::sourceCardGeometry()
{
    QFETCH(int, width);
    QFETCH(int, cardWidth);
    QFETCH(int, previewWidth);
    const QRect r = StageSourceCard::cardRect(QRect(0, 0, width, 124), false);
    QCOMPARE(r.width(), cardWidth);
    const QRect p = StageSourceCard::previewRect(r);
    QCOMPARE(p.width(), previewWidth);
    QCOMPARE(p.height(), 78);
    QCOMPARE(p.top(), r.top() + 13);
    // Centred in the card.
    QVERIFY(qAbs((p.left() - r.left()) - (r.right() - p.right())) <= 1);
    // Lifted: 3 px up.
    QCOMPARE(StageSourceCard::cardRect(QRect(0, 0, width, 124), true).top(), r.top() - 3);

    StageSourceCard card(QStringLiteral("full"), QStringLiteral("Full screen"),
                         QStringLiteral(":/icons/stage/console/src-full.svg"), QStringLiteral("tip"));
    QCOMPARE(card.minimumSize(), QSize(132, 124));
    QCOMPARE(card.maximumWidth(), 400);
    QCOMPARE(card.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
}

// Both cards share one parent, which is what makes them exclude each other: checking one unchecks
// the other without a button group.
void StageConsoleKitTest::sourceCardBehaviour()
{
    QWidget row;
    auto *a = new StageSourceCard(QStringLiteral("full"), QStringLiteral("Full screen"),
                                  QStringLiteral(":/icons/stage/console/src-full.svg"), QStringLiteral("Tip A"), &row);
    auto *b = new StageSourceCard(QStringLiteral("window"), QStringLiteral("Window"),
                                  QStringLiteral(":/icons/stage/console/src-window.svg"), QStringLiteral("Tip B"), &row);
    a->setGeometry(0, 0, 200, 124);
    b->setGeometry(210, 0, 200, 124);
    row.resize(420, 124);
    QCOMPARE(a->accessibleName(), QStringLiteral("Full screen"));
    QCOMPARE(a->toolTip(), QStringLiteral("Tip A"));
    QCOMPARE(a->key(), QStringLiteral("full"));
    QVERIFY(a->text().isEmpty());
    QVERIFY(a->icon().isNull());
    // Checked before the spies exist, so this first toggle is not counted. Later one click on b
    // gives one signal on each card: b going on and a going off.
    a->setChecked(true);
    QSignalSpy aSpy(a, &QAbstractButton::toggled);
    QSignalSpy bSpy(b, &QAbstractButton::toggled);
    // Clicking the checked card keeps it checked and says nothing.
    QTest::mouseClick(a, Qt::LeftButton, {}, QPoint(100, 60));
    QVERIFY(a->isChecked());
    QCOMPARE(aSpy.count(), 0);
    // Exclusive: the other card takes over.
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(100, 60));
    QVERIFY(b->isChecked());
    QVERIFY(!a->isChecked());
    QCOMPARE(bSpy.count(), 1);
    QCOMPARE(aSpy.count(), 1);
    // Space works as on any push button.
    a->setFocus();
    QTest::keyClick(a, Qt::Key_Space);
    QVERIFY(a->isChecked());
}

// Paints the same card in several states in a fixed order: unchecked, checked, checked and
// hovered, unchecked while still hovered, and at rest. Each grab is compared with an earlier one,
// so moving a step changes what the later checks mean.
void StageConsoleKitTest::sourceCardPaintsBadgeAndHover()
{
    StageSourceCard card(QStringLiteral("full"), QStringLiteral("Full screen"),
                         QStringLiteral(":/icons/stage/console/src-full.svg"), QStringLiteral("tip"));
    card.resize(200, 124);
    const QRect p = StageSourceCard::previewRect(StageSourceCard::cardRect(card.rect(), false));
    // The badge is 20 px wide and starts 17 px inside the preview's right edge, so it hangs over
    // by 3 px there and by 3 px at the top. The probe 7 px left of its centre is within the radius
    // of 10 and clear of the tick.
    const QRectF badge(p.left() + p.width() - 17, p.top() - 3, 20, 20);
    // The badge's rim (left of the tick) is the accent once checked.
    const QPoint probe(int(badge.center().x() - 7), int(badge.center().y()));
    QVERIFY(!near(grabRgb(card).pixelColor(probe), QColor(0x7C, 0x6C, 0xF5), 10));
    card.setChecked(true);
    QImage checked = grabRgb(card);
    QVERIFY2(near(checked.pixelColor(probe), QColor(0x7C, 0x6C, 0xF5), 10), qPrintable(checked.pixelColor(probe).name()));
    // The tick's middle point is white.
    const QPoint tick(int(badge.center().x() - 1.2), int(badge.center().y() + 3.2));
    QVERIFY(checked.pixelColor(tick).lightness() > 200);

    // Hover lifts an unchecked card by 3 px, not a checked one.
    QHoverEvent enter(QEvent::HoverEnter, QPointF(10, 10), QPointF(10, 10), QPointF(-1, -1));
    // The hover event is sent by hand because no pointer moves offscreen. The card stays hovered
    // until the leave event below, which is why it appears lifted as soon as it is unchecked.
    QCoreApplication::sendEvent(&card, &enter);
    QCOMPARE(grabRgb(card), checked);
    // Alone in its group an exclusive card cannot be unchecked.
    card.setAutoExclusive(false);
    card.setChecked(false);
    const QImage lifted = grabRgb(card);
    QHoverEvent leave(QEvent::HoverLeave, QPointF(-1, -1), QPointF(-1, -1), QPointF(10, 10));
    QCoreApplication::sendEvent(&card, &leave);
    const QImage resting = grabRgb(card);
    // The lifted body ends 3 px higher and takes the hover colour.
    QString column;
    for (int y = 100; y < 124; ++y)
        column += QStringLiteral("%1:%2/%3 ").arg(y).arg(resting.pixelColor(30, y).name(), lifted.pixelColor(30, y).name());
    // Resting colour #22242D and hover colour #232732 differ by 1, 3 and 5. Only blue, 45 against
    // 50, exceeds the default tolerance of 4, so a larger tolerance could no longer tell the two
    // states apart.
    QVERIFY2(near(resting.pixelColor(30, 119), QColor(0x22, 0x24, 0x2D)), qPrintable(column));
    QVERIFY(!near(lifted.pixelColor(30, 121), QColor(0x22, 0x24, 0x2D)));
    QVERIFY(!near(lifted.pixelColor(30, 121), QColor(0x23, 0x27, 0x32)));
    QVERIFY(near(lifted.pixelColor(30, 100), QColor(0x23, 0x27, 0x32)));
}

// A picture path that does not resolve must leave an empty preview panel. The same pixel is then
// read from a card whose picture exists: it has to differ, which shows that the centre is a point
// where a picture would be seen.
void StageConsoleKitTest::sourceCardMissingPicture()
{
    StageSourceCard missing(QStringLiteral("full"), QStringLiteral("Full screen"),
                            QStringLiteral(":/icons/stage/console/no-such.svg"), QStringLiteral("tip"));
    missing.resize(200, 124);
    const QRect p = StageSourceCard::previewRect(StageSourceCard::cardRect(missing.rect(), false));
    const QImage image = grabRgb(missing);
    // The dark preview panel, nothing drawn on it.
    QVERIFY2(near(image.pixelColor(p.center()), QColor(25, 27, 34)), qPrintable(image.pixelColor(p.center()).name()));
    StageSourceCard present(QStringLiteral("full"), QStringLiteral("Full screen"),
                            QStringLiteral(":/icons/stage/console/src-full.svg"), QStringLiteral("tip"));
    present.resize(200, 124);
    QVERIFY(!near(grabRgb(present).pixelColor(p.center()), QColor(25, 27, 34)));
}

// At 220 px the preview is at its cap of 188. One sample sits 4 px inside the top-left corner,
// where the gradient starts, and one 10 px below the centre, on the phone's screen.
void StageConsoleKitTest::iphoneCardPaintsItsOwnPhone()
{
    StageSourceCard card(QStringLiteral("iphone"), QStringLiteral("iPhone"),
                         QStringLiteral(":/icons/stage/console/src-iphone.svg"), QStringLiteral("tip"));
    card.resize(220, 124);
    const QRect p = StageSourceCard::previewRect(StageSourceCard::cardRect(card.rect(), false));
    const QImage image = grabRgb(card);
    // The gradient's top-left stop beside the phone, the phone's screen in
    // the middle.
    QVERIFY2(near(image.pixelColor(p.left() + 4, p.top() + 4), QColor(75, 68, 150), 8),
             qPrintable(image.pixelColor(p.left() + 4, p.top() + 4).name()));
    QVERIFY2(near(image.pixelColor(p.center().x(), p.center().y() + 10), QColor(12, 13, 17), 6),
             qPrintable(image.pixelColor(p.center()).name()));
}

void StageConsoleKitTest::phoneIllustrationKeepsProportions()
{
    // Wide target: height-bound, centred horizontally.
    QImage image(400, 94, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    StageSourceCard::paintPhoneIllustration(painter, QRectF(0, 0, 400, 94));
    painter.end();
    // The drawing is 470 units high, so a 94 px target scales it by 0.2. Half its width is 117 x
    // 0.2 = 23.4 px, which puts the edges at 176 and 223; the pixels at 173 and 226 must still be
    // white, the one at 200 must not.
    const double s = 94.0 / 470;
    const int left = int(200 - s * 117), right = int(200 + s * 117);
    QCOMPARE(image.pixelColor(left - 3, 47), QColor(Qt::white));
    QCOMPARE(image.pixelColor(right + 3, 47), QColor(Qt::white));
    QVERIFY(image.pixelColor(200, 47) != QColor(Qt::white));
}

void StageConsoleKitTest::previewPicturesAreValidSvg()
{
    // Registers the icon resources first, as the ":/icons" paths opened below resolve only after
    // that.
    ensureStageIconResources();
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QStringList files;
    for (const char *name : {"src-full", "src-window", "src-region", "src-iphone"}) {
        QFile resource(QStringLiteral(":/icons/stage/console/%1.svg").arg(QLatin1String(name)));
        QVERIFY2(resource.open(QIODevice::ReadOnly), name);
        // The pictures are copied to real files because xmllint is a separate process and cannot
        // read Qt resource paths. Each copy is closed before it is used, so its buffered bytes are
        // on disk.
        const QString path = dir.filePath(QLatin1String(name) + QStringLiteral(".svg"));
        QFile out(path);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(resource.readAll());
        out.close();
        files << path;
        QSvgRenderer renderer(path);
        QVERIFY2(renderer.isValid(), name);
        QCOMPARE(renderer.defaultSize(), QSize(200, 80));
    }
    QProcess xmllint;
    xmllint.start(QStringLiteral("xmllint"), QStringList {QStringLiteral("--noout")} + files);
    // This also returns false when xmllint cannot be started, so the test needs the tool installed
    // and fails without it. The exit code below means something only after a normal exit.
    QVERIFY(xmllint.waitForFinished(60000));
    QCOMPARE(xmllint.exitStatus(), QProcess::NormalExit);
    QVERIFY2(xmllint.exitCode() == 0, xmllint.readAllStandardError().constData());
}

// The Q_OBJECT class is declared in this .cpp file, so the moc output has to be included at its
// end, after the declaration.
VELMARINTH_TEST_MAIN(StageConsoleKitTest)
#include "tst_stage_console_kit.moc"
