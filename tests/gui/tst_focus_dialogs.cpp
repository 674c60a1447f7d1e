// The Focus Mode offer and tips dialogs, offscreen: how each way of closing
// them answers (exec's result, the full-screen choice, the check box), the
// keyboard (Esc, Enter on the default button), what they hold, the painted
// illustrations probed pixel by pixel, the key cap that follows the width of
// its text in the widget's font, and the ticked box's check mark. Also the
// two presentation helpers beside the dialogs' button style: the focus ring
// and the minutes-and-seconds label.
// VELMARINTH_GUI_SHOTS=<folder> saves both dialogs as pictures.

#include "gui/FocusPromptDialog.h"
#include "gui/stagekit/MessageBoxStyle.h"
#include "tests/support/TestMain.h"

#include <QCheckBox>
#include <QFile>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QTimer>

#include <cmath>
#include <functional>
#include <limits>

using namespace velmarinth;

namespace {

template <typename T>
T *named(QWidget *w, const char *name)
{
    return w->findChild<T *>(QLatin1String(name));
}

// Runs the dialog modally, as the controller does, and acts on it once its
// event loop runs. The dialog must be shown by exec (act would otherwise run
// outside it), so act only queues events and clicks.
int runModal(QDialog &dialog, const std::function<void()> &act)
{
    bool acted = false;
    QTimer::singleShot(0, &dialog, [&] {
        if (!dialog.isVisible()) {
            // Not yet shown: try again on the next turn of the loop.
            QTimer::singleShot(10, &dialog, [&] {
                acted = true;
                act();
            });
            return;
        }
        acted = true;
        act();
    });
    // A dialog that ignores what act did would block the run for ever.
    QTimer::singleShot(10000, &dialog, [&] {
        if (dialog.isVisible())
            dialog.done(-1);
    });
    const int result = dialog.exec();
    if (!acted)
        return -2;
    return result;
}

// Presses a key as the user would: to the widget holding the keyboard focus
// inside the dialog (the dialog when none does).
void pressKey(QDialog &dialog, Qt::Key key)
{
    QWidget *target = dialog.focusWidget() ? dialog.focusWidget() : &dialog;
    QTest::keyClick(target, key);
}

// The painted illustrations of the tips dialog, in row order.
QList<QWidget *> tipArts(QDialog &tips)
{
    QList<QWidget *> arts;
    const auto rows = tips.findChildren<QWidget *>(QStringLiteral("tipRow"));
    for (QWidget *row : rows) {
        auto *layout = qobject_cast<QHBoxLayout *>(row->layout());
        if (layout && layout->count() > 0 && layout->itemAt(0)->widget())
            arts << layout->itemAt(0)->widget();
    }
    return arts;
}

// The widget's own painting on a transparent picture (no background).
QImage renderAlone(QWidget *w)
{
    QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    // Probes read plain (not premultiplied) colours.
    return image.convertToFormat(QImage::Format_ARGB32);
}

bool near(QRgb pixel, const QColor &want, int tolerance = 12)
{
    const QColor got = QColor::fromRgba(pixel);
    return qAlpha(pixel) > 240 && qAbs(got.red() - want.red()) <= tolerance
        && qAbs(got.green() - want.green()) <= tolerance && qAbs(got.blue() - want.blue()) <= tolerance;
}

QString describe(QRgb pixel)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(qRed(pixel)).arg(qGreen(pixel)).arg(qBlue(pixel)).arg(qAlpha(pixel));
}

void saveShot(QWidget *w, const QString &name)
{
    if (!qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        return;
    w->grab().save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/focus_dialog_") + name
                   + QStringLiteral(".png"));
}

const QColor kAccent(0x7C, 0x6C, 0xF5);
const QColor kSecondary(0x9A, 0x9E, 0xA8);
const QColor kMuted(0x3A, 0x3F, 0x4D);
const QColor kRaised(0x2A, 0x2D, 0x38);

} // namespace

class FocusDialogsTest : public QObject {
    Q_OBJECT
private slots:
    void promptHoldsItsTexts();
    void promptAnswers_data();
    void promptAnswers();
    void tipsHoldTheirTexts();
    void tipsAnswer_data();
    void tipsAnswer();
    void illustrationsArePainted();
    void keyCapFollowsTheTextWidth();
    void tickedBoxShowsTheCheckMark();
    void focusRing_data();
    void focusRing();
    void minutesSeconds_data();
    void minutesSeconds();
};

void FocusDialogsTest::promptHoldsItsTexts()
{
    FocusPromptDialog dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("focusPrompt"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Full screen"));
    QVERIFY(dialog.isModal());
    // The caller owns it: closing must not delete it under the caller's feet.
    QVERIFY(!dialog.testAttribute(Qt::WA_DeleteOnClose));

    QCOMPARE(named<QLabel>(&dialog, "title")->text(), QStringLiteral("Show your iPhone full screen?"));
    QLabel *body = named<QLabel>(&dialog, "body");
    QVERIFY(body->text().startsWith(QStringLiteral("Focus shows just your iPhone, filling the window — ideal")));
    QVERIFY(body->wordWrap());
    QCOMPARE(body->minimumWidth(), 360);
    QCOMPARE(dialog.findChild<QCheckBox *>()->text(), QStringLiteral("Don't show this again"));
    auto *notNow = named<QPushButton>(&dialog, "secondary");
    auto *fullScreen = named<QPushButton>(&dialog, "primary");
    QCOMPARE(notNow->text(), QStringLiteral("Not now"));
    QCOMPARE(fullScreen->text(), QStringLiteral("Full screen"));
    QVERIFY(fullScreen->isDefault());
    QVERIFY(!notNow->isDefault());
    // "Not now" left of "Full screen", both at the right.
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QVERIFY(notNow->geometry().right() < fullScreen->geometry().left());
    QVERIFY(fullScreen->geometry().right() > dialog.width() - 40);
    QVERIFY(dialog.styleSheet().contains(QStringLiteral("QDialog#focusPrompt")));
    saveShot(&dialog, QStringLiteral("prompt"));
}

void FocusDialogsTest::promptAnswers_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("tick");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("fullScreen");

    QTest::newRow("Esc") << "esc" << false << int(QDialog::Rejected) << false;
    QTest::newRow("Esc, box ticked") << "esc" << true << int(QDialog::Rejected) << false;
    QTest::newRow("close button, box ticked") << "close" << true << int(QDialog::Rejected) << false;
    QTest::newRow("Not now") << "notNow" << false << int(QDialog::Rejected) << false;
    QTest::newRow("Not now, box ticked") << "notNow" << true << int(QDialog::Rejected) << false;
    QTest::newRow("Enter") << "enter" << false << int(QDialog::Accepted) << true;
    QTest::newRow("Enter after ticking the box") << "enterOnBox" << true << int(QDialog::Accepted) << true;
    QTest::newRow("Full screen clicked") << "fullScreen" << false << int(QDialog::Accepted) << true;
}

void FocusDialogsTest::promptAnswers()
{
    QFETCH(QString, how);
    QFETCH(bool, tick);
    QFETCH(int, result);
    QFETCH(bool, fullScreen);

    QWidget parent;
    FocusPromptDialog dialog(&parent);
    QCheckBox *box = dialog.findChild<QCheckBox *>();
    const int got = runModal(dialog, [&] {
        if (how == QLatin1String("enterOnBox")) {
            // Ticked with the keyboard: the box has the focus when Enter comes.
            box->setFocus();
            QTest::keyClick(box, Qt::Key_Space);
            pressKey(dialog, Qt::Key_Return);
            return;
        }
        if (tick)
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
        if (how == QLatin1String("esc"))
            pressKey(dialog, Qt::Key_Escape);
        else if (how == QLatin1String("close"))
            dialog.close();
        else if (how == QLatin1String("notNow"))
            QTest::mouseClick(named<QPushButton>(&dialog, "secondary"), Qt::LeftButton);
        else if (how == QLatin1String("enter"))
            pressKey(dialog, Qt::Key_Return);
        else if (how == QLatin1String("fullScreen"))
            QTest::mouseClick(named<QPushButton>(&dialog, "primary"), Qt::LeftButton);
    });
    QCOMPARE(got, result);
    QCOMPARE(dialog.fullScreenChosen(), fullScreen);
    // Readable after exec, whichever way it closed: the caller stores it.
    QCOMPARE(dialog.dontAskAgain(), tick);
    QVERIFY(!dialog.isVisible());
}

void FocusDialogsTest::tipsHoldTheirTexts()
{
    FocusTipsDialog dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("focusTips"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Tips"));
    QVERIFY(dialog.isModal());
    QVERIFY(!dialog.testAttribute(Qt::WA_DeleteOnClose));
    QCOMPARE(dialog.minimumWidth(), 500);
    QCOMPARE(named<QLabel>(&dialog, "title")->text(), QStringLiteral("Get more from your mirrored screen"));

    QStringList titles;
    const auto tipTitles = dialog.findChildren<QLabel *>(QStringLiteral("tipTitle"));
    for (QLabel *label : tipTitles)
        titles << label->text();
    QCOMPARE(titles, (QStringList {QStringLiteral("Click to capture"), QStringLiteral("Drag it into any app")}));
    bool dragBody = false;
    const auto bodies = dialog.findChildren<QLabel *>(QStringLiteral("body"));
    for (QLabel *label : bodies)
        dragBody |= label->text() == QStringLiteral("Hold Ctrl and drag your iPhone or iPad into Mail, Slack or a "
                                                    "document to drop in a picture of the screen.");
    QVERIFY(dragBody);
    QVERIFY(named<QLabel>(&dialog, "footer")->text().startsWith(QStringLiteral("When you disconnect, Velmarinth")));
    QCOMPARE(named<QPushButton>(&dialog, "primary")->text(), QStringLiteral("Got it"));
    QVERIFY(named<QPushButton>(&dialog, "primary")->isDefault());

    const QList<QWidget *> arts = tipArts(dialog);
    QCOMPARE(arts.size(), 2);
    for (QWidget *art : arts) {
        QCOMPARE(art->size(), QSize(128, 92));
        QCOMPARE(art->minimumSize(), art->maximumSize());
        QVERIFY(art->testAttribute(Qt::WA_TranslucentBackground));
    }
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    // Each picture sits at its row's top, left of its text.
    for (QWidget *art : arts) {
        QCOMPARE(art->y(), 0);
        QCOMPARE(art->x(), 0);
    }
    QVERIFY(dialog.width() >= 500);
    saveShot(&dialog, QStringLiteral("tips"));
}

void FocusDialogsTest::tipsAnswer_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("tick");
    QTest::addColumn<int>("result");

    QTest::newRow("Got it") << "gotIt" << false << int(QDialog::Accepted);
    QTest::newRow("Got it, box ticked") << "gotIt" << true << int(QDialog::Accepted);
    QTest::newRow("Enter") << "enter" << false << int(QDialog::Accepted);
    QTest::newRow("Esc, box ticked") << "esc" << true << int(QDialog::Rejected);
}

void FocusDialogsTest::tipsAnswer()
{
    QFETCH(QString, how);
    QFETCH(bool, tick);
    QFETCH(int, result);

    FocusTipsDialog dialog;
    QCheckBox *box = dialog.findChild<QCheckBox *>();
    const int got = runModal(dialog, [&] {
        if (tick)
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
        if (how == QLatin1String("gotIt"))
            QTest::mouseClick(named<QPushButton>(&dialog, "primary"), Qt::LeftButton);
        else if (how == QLatin1String("enter"))
            pressKey(dialog, Qt::Key_Return);
        else
            pressKey(dialog, Qt::Key_Escape);
    });
    QCOMPARE(got, result);
    QCOMPARE(dialog.dontAskAgain(), tick);
}

void FocusDialogsTest::illustrationsArePainted()
{
    FocusTipsDialog dialog;
    const QList<QWidget *> arts = tipArts(dialog);
    QCOMPARE(arts.size(), 2);
    const QImage click = renderAlone(arts[0]);
    const QImage drag = renderAlone(arts[1]);
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS")) {
        click.scaled(click.size() * 4).save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS")
                                            + QStringLiteral("/focus_dialog_art0.png"));
        drag.scaled(drag.size() * 4).save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS")
                                          + QStringLiteral("/focus_dialog_art1.png"));
    }

    struct Probe {
        const char *what;
        const QImage *image;
        QPoint at;
        QColor colour;
    };
    const Probe probes[] = {
        // "Click to capture"
        {"phone body", &click, {12, 80}, kRaised},
        {"phone's first bar", &click, {20, 20}, kMuted},
        {"phone's second, shorter bar", &click, {16, 35}, kMuted},
        {"pin disc left of its digit", &click, {25, 30}, kAccent},
        {"flow arrow's head", &click, {70, 46}, kAccent},
        {"card's thumbnail", &click, {88, 46}, kMuted},
        {"pin dot in the thumbnail", &click, {96, 36}, kAccent},
        {"card's first text bar", &click, {100, 60}, kSecondary},
        {"card's second text bar", &click, {100, 67}, kSecondary},
        {"sparkle's centre", &click, {120, 20}, kAccent},
        {"pointer's white body", &click, {36, 44}, Qt::white},
        // "Drag it into any app"
        {"phone body", &drag, {12, 80}, kRaised},
        {"app window's red dot", &drag, {77, 23}, QColor(255, 95, 87)},
        {"app window's amber dot", &drag, {83, 23}, QColor(254, 188, 46)},
        {"app window's green dot", &drag, {89, 23}, QColor(40, 200, 64)},
        {"app window's first text bar", &drag, {110, 34}, kMuted},
        {"pointer's white body", &drag, {71, 60}, Qt::white},
    };
    for (const Probe &probe : probes) {
        const QRgb pixel = probe.image->pixel(probe.at);
        QVERIFY2(near(pixel, probe.colour),
                 qPrintable(QStringLiteral("%1 at (%2, %3): %4, want %5")
                                .arg(QLatin1String(probe.what))
                                .arg(probe.at.x())
                                .arg(probe.at.y())
                                .arg(describe(pixel), probe.colour.name())));
    }
    // The dragged snapshot is a translucent wash: accent-tinted, not opaque.
    const QRgb wash = drag.pixel(60, 40);
    QVERIFY2(qAlpha(wash) > 40 && qAlpha(wash) < 90 && qBlue(wash) > qRed(wash), qPrintable(describe(wash)));
    // Nothing is painted outside the shapes: the corners stay transparent.
    QCOMPARE(qAlpha(click.pixel(127, 91)), 0);
    QCOMPARE(qAlpha(drag.pixel(127, 0)), 0);
}

void FocusDialogsTest::keyCapFollowsTheTextWidth()
{
    FocusTipsDialog dialog;
    QWidget *art = tipArts(dialog).value(1);
    QVERIFY(art);

    // The cap's right edge on a row through its middle, for the art's font
    // as the painter takes it (pixel size 10, bold).
    auto capRightEdge = [&](const QFont &font, qreal *advance) {
        art->setFont(font);
        QFont keyFont = art->font();
        keyFont.setPixelSize(10);
        keyFont.setWeight(QFont::Bold);
        *advance = QFontMetricsF(keyFont).horizontalAdvance(QStringLiteral("Ctrl"));
        const QImage image = renderAlone(art);
        const int row = 74 + 15 / 2;
        for (int x = image.width() - 1; x >= 0; --x) {
            if (qAlpha(image.pixel(x, row)) > 100)
                return x;
        }
        return -1;
    };

    QFont plain = art->font();
    QFont wide = plain;
    wide.setLetterSpacing(QFont::AbsoluteSpacing, 3);
    qreal plainAdvance = 0;
    qreal wideAdvance = 0;
    const int plainEdge = capRightEdge(plain, &plainAdvance);
    const int wideEdge = capRightEdge(wide, &wideAdvance);
    QVERIFY(wideAdvance > plainAdvance + 8);

    // The cap spans from 77 to 77 + advance + 10 (its outline centred on
    // that line): 10 pixels wider than the text, whatever the text's width.
    for (auto [edge, advance] : {std::pair {plainEdge, plainAdvance}, std::pair {wideEdge, wideAdvance}}) {
        const qreal want = 77 + advance + 10;
        QVERIFY2(qAbs(edge - want) <= 1.5,
                 qPrintable(QStringLiteral("cap ends at %1, want %2 (text %3)").arg(edge).arg(want).arg(advance)));
    }
    QVERIFY(wideEdge - plainEdge >= 8);
}

void FocusDialogsTest::tickedBoxShowsTheCheckMark()
{
    QVERIFY(QFile::exists(QStringLiteral(":/icons/stage/check.svg")));
    QSvgRenderer svg(QStringLiteral(":/icons/stage/check.svg"));
    QVERIFY(svg.isValid());

    FocusPromptDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    QCheckBox *box = dialog.findChild<QCheckBox *>();
    // Inside the indicator (16 x 16 at the box's left, vertically centred),
    // leaving out its border, which turns accent while the box has the focus.
    auto whiteInIndicator = [&] {
        const QImage image = box->grab().toImage();
        const int top = (image.height() - 16) / 2;
        int white = 0;
        int accent = 0;
        for (int y = top + 2; y < top + 14; ++y) {
            for (int x = 2; x < 14; ++x) {
                const QRgb p = image.pixel(x, y);
                white += qRed(p) > 220 && qGreen(p) > 220 && qBlue(p) > 220;
                accent += near(p, kAccent, 20);
            }
        }
        return std::pair {white, accent};
    };
    const auto [whiteOff, accentOff] = whiteInIndicator();
    QCOMPARE(whiteOff, 0);
    QCOMPARE(accentOff, 0);
    box->setChecked(true);
    const auto [whiteOn, accentOn] = whiteInIndicator();
    QVERIFY2(whiteOn >= 6, qPrintable(QString::number(whiteOn)));
    QVERIFY2(accentOn >= 40, qPrintable(QString::number(accentOn)));
    saveShot(&dialog, QStringLiteral("prompt_ticked"));
}

void FocusDialogsTest::focusRing_data()
{
    QTest::addColumn<int>("vertical");
    QTest::addColumn<int>("horizontal");
    QTest::addColumn<int>("border");
    QTest::addColumn<QString>("style");
    const QString ring = QStringLiteral("border: 2px solid #7C6CF5; padding: %1px %2px;");
    QTest::newRow("1-pixel border: one pixel less padding") << 6 << 14 << 1 << ring.arg(5).arg(13);
    QTest::newRow("no border, padding 1: padding 0") << 1 << 1 << 0 << ring.arg(0).arg(0);
    QTest::newRow("never below 0") << 0 << 16 << 1 << ring.arg(0).arg(15);
    QTest::newRow("2-pixel border: padding kept") << 4 << 9 << 2 << ring.arg(4).arg(9);
}

void FocusDialogsTest::focusRing()
{
    QFETCH(int, vertical);
    QFETCH(int, horizontal);
    QFETCH(int, border);
    QFETCH(QString, style);
    QCOMPARE(focusRingStyle(vertical, horizontal, border), style);
}

void FocusDialogsTest::minutesSeconds_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("label");
    QTest::newRow("59.5 rounds up to a minute") << 59.5 << "1:00";
    QTest::newRow("605") << 605.0 << "10:05";
    QTest::newRow("zero") << 0.0 << "0:00";
    QTest::newRow("a half rounds up") << 0.5 << "0:01";
    QTest::newRow("just under a half rounds down") << 59.49 << "0:59";
    QTest::newRow("minutes are not wrapped into hours") << 3725.0 << "62:05";
    QTest::newRow("negative") << -1.0 << "";
    QTest::newRow("just below zero") << -0.2 << "";
    QTest::newRow("not a number") << std::nan("") << "";
    QTest::newRow("infinite") << std::numeric_limits<double>::infinity() << "";
    QTest::newRow("minus infinite") << -std::numeric_limits<double>::infinity() << "";
    // Far beyond any integer: still a label, not an overflow.
    QTest::newRow("1e300") << 1e300 << "?";
}

void FocusDialogsTest::minutesSeconds()
{
    QFETCH(double, seconds);
    QFETCH(QString, label);
    const QString got = minutesSecondsLabel(seconds);
    if (label == QLatin1String("?")) {
        static const QRegularExpression shape(QStringLiteral("^[0-9]+:[0-5][0-9]$"));
        QVERIFY2(shape.match(got).hasMatch(), qPrintable(got.left(40)));
        return;
    }
    QCOMPARE(got, label);
}

VELMARINTH_TEST_MAIN(FocusDialogsTest)
#include "tst_focus_dialogs.moc"
