// The floating toolbar: pinning and auto-hide, tools holding the hide, tool
// and colour signals, the connection rules, the take clock, Focus Mode
// availability, and its icons and body as pixels.

#include "gui/FloatingToolbar.h"
#include "gui/MainWindow.h"
#include "tests/support/TestMain.h"

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QSvgRenderer>

using namespace velmarinth;

namespace {

// Short timers: hide after 40 ms, fades of 20 ms, "Saved" for 60 ms.
const FloatingToolbar::Timings kFast{40, 20, 60, 5};

template <typename T = QPushButton> T *child(FloatingToolbar &bar, const char *name)
{
    T *w = bar.findChild<T *>(QLatin1String(name));
    if (!w)
        qFatal("missing child %s", name);
    return w;
}

void enter(FloatingToolbar &bar)
{
    QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QApplication::sendEvent(&bar, &event);
}

void leave(FloatingToolbar &bar)
{
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(&bar, &event);
}

// Waits long enough for an auto-hide plus its fade to have happened.
void waitPastHide()
{
    QTest::qWait(kFast.autoHideMs + kFast.fadeMs + 60);
}

} // namespace

class FloatingToolbarTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { MainWindow::applyAppStyleSheet(); }
    void construction();
    void pinnedNeverHides();
    void unpinnedIdleHidesAndLetsClicksThrough();
    void hoverHoldsTheHide();
    void annotateHoldsTheHide();
    void recordingHoldsTheHideButNotHideAnimated();
    void toolSignals();
    void swatchColour();
    void disconnectClearsSpotlightAndZoom_data();
    void disconnectClearsSpotlightAndZoom();
    void connectedTwiceResizesOnce();
    void recordTargetFollowsConnection();
    void takeClockExcludesPauses();
    void stopShowsSavedForItsTime();
    void setElapsedFormats_data();
    void setElapsedFormats();
    void pauseButtonByState();
    void focusModeAvailabilityRestoresTip();
    void focusModeHidesSavedRecordingsWhileConnected();
    void iconsAndBodyPixels();
    void sizeIsFinalWhenResizedIsEmitted();
};

void FloatingToolbarTest::sizeIsFinalWhenResizedIsEmitted()
{
    QWidget parent;
    auto *bar = new FloatingToolbar(&parent);
    parent.resize(1200, 300);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QList<QSize> seen;
    connect(bar, &FloatingToolbar::toolbarResized, bar, [&] { seen << bar->size(); });
    bar->setConnected(true);
    bar->setRecordingState(RecordingActive);
    bar->setRecordingState(RecordingPaused);
    bar->setRecordingState(RecordingIdle);
    bar->setFocusModeActive(true);
    QCOMPARE(seen.size(), 5);
    QCoreApplication::processEvents();
    QCOMPARE(seen.last(), bar->size());
    // Connected and idle offers "Record screen instead": taller than while recording.
    QVERIFY(seen.at(0).height() > seen.at(1).height());
    QCOMPARE(seen.at(1).height(), seen.at(2).height());
}

void FloatingToolbarTest::construction()
{
    FloatingToolbar bar;
    QVERIFY(bar.isPinned());
    QVERIFY(bar.isShown());
    QCOMPARE(bar.opacity(), 1.0);
    QCOMPARE(bar.annotateColor(), QStringLiteral("#E74C3C"));
    QVERIFY(bar.activeTool().isEmpty());
    QCOMPARE(child<QLabel>(bar, "hintLabel")->text(), QStringLiteral("Records your screen"));
    QCOMPARE(child(bar, "recordButton")->accessibleName(), QStringLiteral("Start recording screen"));
    QVERIFY(child(bar, "spotlightButton")->isHidden());
    QVERIFY(child(bar, "zoomButton")->isHidden());
    QVERIFY(!child(bar, "annotateButton")->isHidden());
    QVERIFY(child<QWidget>(bar, "swatchRow")->isHidden());
    QVERIFY(child<QWidget>(bar, "recordingGroup")->isHidden());
    QVERIFY(child(bar, "recordScreenInsteadButton")->isHidden());
    QCOMPARE(child(bar, "webcamButton")->toolTip(), QStringLiteral("Webcam  (show your camera)"));
    QCOMPARE(child(bar, "focusModeButton")->toolTip(),
             QStringLiteral("Focus Mode  (%1)").arg(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F).toString(QKeySequence::NativeText)));
    for (const char *name : {"screenshotButton", "webcamButton", "annotateButton", "focusModeButton", "sessionsButton"}) {
        QCOMPARE(child(bar, name)->size(), QSize(36, 36));
        QCOMPARE(child(bar, name)->focusPolicy(), Qt::TabFocus);
        QCOMPARE(child(bar, name)->iconSize(), QSize(17, 17));
        QVERIFY(!child(bar, name)->icon().isNull());
    }
    // Every icon resource is a valid SVG.
    for (const char *icon : {"record", "pause", "play", "stop", "camera", "person", "sun", "pen", "zoom-in", "eye", "monitor"}) {
        QSvgRenderer renderer(FloatingToolbar::iconSvg(QLatin1String(icon)).arg(QStringLiteral("#E5484D")).toUtf8());
        QVERIFY2(renderer.isValid(), icon);
        QCOMPARE(renderer.viewBox(), QRect(0, 0, 24, 24));
    }
}

void FloatingToolbarTest::pinnedNeverHides()
{
    FloatingToolbar bar;
    bar.setTimings(kFast);
    bar.show();
    bar.showTransient();
    enter(bar);
    leave(bar);
    waitPastHide();
    QVERIFY(bar.isShown());
    QCOMPARE(bar.opacity(), 1.0);
}

void FloatingToolbarTest::unpinnedIdleHidesAndLetsClicksThrough()
{
    FloatingToolbar bar;
    bar.setTimings(kFast);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    QCoreApplication::processEvents();
    leave(bar);
    bar.setPinned(false);
    bar.showTransient();
    QVERIFY(bar.isShown());
    QTRY_VERIFY(!bar.isShown());
    QTRY_COMPARE(bar.opacity(), 0.0);
    QTRY_VERIFY(bar.testAttribute(Qt::WA_TransparentForMouseEvents));

    // showTransient brings it back and takes clicks again.
    bar.showTransient();
    QVERIFY(bar.isShown());
    QVERIFY(!bar.testAttribute(Qt::WA_TransparentForMouseEvents));
    QTRY_COMPARE(bar.opacity(), 1.0);
    // Pinning stops the pending hide.
    bar.setPinned(true);
    waitPastHide();
    QVERIFY(bar.isShown());
}

void FloatingToolbarTest::hoverHoldsTheHide()
{
    FloatingToolbar bar;
    bar.setTimings(kFast);
    bar.show();
    bar.setPinned(false);
    enter(bar);
    waitPastHide();
    QVERIFY(bar.isShown());
    leave(bar);
    QTRY_VERIFY(!bar.isShown());
}

void FloatingToolbarTest::annotateHoldsTheHide()
{
    FloatingToolbar bar;
    bar.setTimings(kFast);
    bar.show();
    QVERIFY(QTest::qWaitForWindowExposed(&bar));
    QCoreApplication::processEvents();
    leave(bar);
    bar.setPinned(false);
    bar.showTransient();
    child(bar, "annotateButton")->click();
    waitPastHide();
    QVERIFY(bar.isShown());
    // Switching the tool off starts the timer again.
    child(bar, "annotateButton")->click();
    QVERIFY(bar.isShown());
    QTRY_VERIFY(!bar.isShown());
}

void FloatingToolbarTest::recordingHoldsTheHideButNotHideAnimated()
{
    FloatingToolbar bar;
    bar.setTimings(kFast);
    bar.show();
    bar.setPinned(false);
    bar.setRecordingState(RecordingActive);
    leave(bar);
    waitPastHide();
    QVERIFY(bar.isShown());
    bar.setRecordingState(RecordingPaused);
    waitPastHide();
    QVERIFY(bar.isShown());
    bar.hideAnimated();
    QVERIFY(!bar.isShown());
    QTRY_COMPARE(bar.opacity(), 0.0);
    // Hiding an already hidden toolbar does nothing.
    bar.hideAnimated();
    QVERIFY(!bar.isShown());
}

void FloatingToolbarTest::toolSignals()
{
    FloatingToolbar bar;
    bar.setConnected(true);
    QSignalSpy tools(&bar, &FloatingToolbar::toolActivated);
    auto *swatches = child<QWidget>(bar, "swatchRow");

    child(bar, "annotateButton")->click();
    QCOMPARE(bar.activeTool(), QStringLiteral("annotate"));
    QVERIFY(!swatches->isHidden());
    QVERIFY(child(bar, "annotateButton")->styleSheet().contains(QStringLiteral("rgba(108,99,255,0.45)")));

    child(bar, "annotateButton")->click();
    QVERIFY(bar.activeTool().isEmpty());
    QVERIFY(swatches->isHidden());

    child(bar, "annotateButton")->click();
    child(bar, "zoomButton")->click();
    QCOMPARE(bar.activeTool(), QStringLiteral("zoom"));
    QVERIFY(swatches->isHidden());
    QVERIFY(!child(bar, "annotateButton")->styleSheet().contains(QStringLiteral("rgba(108,99,255,0.45)")));

    child(bar, "spotlightButton")->click();
    QCOMPARE(tools.count(), 5);
    const QStringList expected{QStringLiteral("annotate"), QString(), QStringLiteral("annotate"), QStringLiteral("zoom"),
                               QStringLiteral("spotlight")};
    for (int i = 0; i < tools.count(); ++i)
        QCOMPARE(tools.at(i).at(0).toString(), expected.at(i));

    // clearActiveTool says nothing.
    bar.clearActiveTool();
    QVERIFY(bar.activeTool().isEmpty());
    QCOMPARE(tools.count(), 5);
}

void FloatingToolbarTest::swatchColour()
{
    FloatingToolbar bar;
    child(bar, "annotateButton")->click();
    QSignalSpy colours(&bar, &FloatingToolbar::annotateColorChanged);
    QList<QPushButton *> swatches = child<QWidget>(bar, "swatchRow")->findChildren<QPushButton *>();
    QCOMPARE(swatches.size(), 6);
    QStringList tips;
    for (QPushButton *s : swatches)
        tips << s->toolTip();
    QCOMPARE(tips, (QStringList{"#E74C3C", "#F39C12", "#2ECC71", "#3498DB", "#9B59B6", "#FFFFFF"}));
    QVERIFY(swatches.at(0)->styleSheet().contains(QStringLiteral("border: 2px solid #FFFFFF; border-radius")));

    swatches.at(3)->click();
    QCOMPARE(colours.count(), 1);
    QCOMPARE(colours.at(0).at(0).toString(), QStringLiteral("#3498DB"));
    QCOMPARE(bar.annotateColor(), QStringLiteral("#3498DB"));
    QCOMPARE(bar.activeTool(), QStringLiteral("annotate"));
    QVERIFY(swatches.at(3)->styleSheet().contains(QStringLiteral("border: 2px solid #FFFFFF; border-radius")));
    QVERIFY(swatches.at(0)->styleSheet().contains(QStringLiteral("border: 2px solid transparent")));
}

void FloatingToolbarTest::disconnectClearsSpotlightAndZoom_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QString>("after");
    QTest::newRow("zoom") << QStringLiteral("zoom") << QString();
    QTest::newRow("spotlight") << QStringLiteral("spotlight") << QString();
    QTest::newRow("annotate stays") << QStringLiteral("annotate") << QStringLiteral("annotate");
}

void FloatingToolbarTest::disconnectClearsSpotlightAndZoom()
{
    QFETCH(QString, tool);
    QFETCH(QString, after);
    FloatingToolbar bar;
    bar.setConnected(true);
    QVERIFY(!child(bar, "zoomButton")->isHidden());
    QVERIFY(!child(bar, "spotlightButton")->isHidden());
    child(bar, (tool + QStringLiteral("Button")).toLatin1().constData())->click();
    QSignalSpy tools(&bar, &FloatingToolbar::toolActivated);
    bar.setConnected(false);
    QCOMPARE(bar.activeTool(), after);
    QCOMPARE(tools.count(), 0);
    QVERIFY(child(bar, "zoomButton")->isHidden());
    QVERIFY(child(bar, "spotlightButton")->isHidden());
    QCOMPARE(child<QWidget>(bar, "swatchRow")->isHidden(), after.isEmpty());
}

void FloatingToolbarTest::connectedTwiceResizesOnce()
{
    FloatingToolbar bar;
    QSignalSpy resized(&bar, &FloatingToolbar::toolbarResized);
    bar.setConnected(true);
    bar.setConnected(true);
    QCOMPARE(resized.count(), 1);
    bar.setConnected(false);
    QCOMPARE(resized.count(), 2);
}

void FloatingToolbarTest::recordTargetFollowsConnection()
{
    FloatingToolbar bar;
    auto *hint = child<QLabel>(bar, "hintLabel");
    auto *instead = child(bar, "recordScreenInsteadButton");
    QSignalSpy insteadSpy(&bar, &FloatingToolbar::recordScreenInsteadClicked);

    bar.setConnected(true);
    QCOMPARE(hint->text(), QStringLiteral("Records your iPhone"));
    QCOMPARE(child(bar, "recordButton")->accessibleName(), QStringLiteral("Start recording iPhone"));
    QVERIFY(!instead->isHidden());
    instead->click();
    QCOMPARE(insteadSpy.count(), 1);

    // During a take the texts stay and the alternative goes.
    bar.setRecordingState(RecordingActive);
    QVERIFY(instead->isHidden());
    bar.setConnected(false);
    QCOMPARE(hint->text(), QStringLiteral("Records your iPhone"));
    bar.setRecordingState(RecordingIdle);
    QCOMPARE(hint->text(), QStringLiteral("Records your screen"));
    QVERIFY(instead->isHidden());
}

void FloatingToolbarTest::takeClockExcludesPauses()
{
    qint64 now = 50'000;
    FloatingToolbar bar;
    bar.setTimings(kFast);
    bar.setClock([&now] { return now; });
    auto *time = child<QLabel>(bar, "timeLabel");

    bar.setRecordingState(RecordingActive);
    QVERIFY(child(bar, "recordButton")->isHidden());
    QVERIFY(!child<QWidget>(bar, "recordingGroup")->isHidden());
    QVERIFY(!child<QWidget>(bar, "separatorB")->isHidden());
    now += 20'900;
    QTRY_COMPARE(time->text(), QStringLiteral("00:20"));

    bar.setRecordingState(RecordingPaused);
    QVERIFY(child<QFrame>(bar, "recordingPill")->styleSheet().contains(QStringLiteral("rgba(251, 191, 36, 0.15)")));
    QVERIFY(time->styleSheet().contains(QStringLiteral("#FBBF24")));
    now += 10'000;
    QTest::qWait(20);
    QCOMPARE(time->text(), QStringLiteral("00:20"));

    bar.setRecordingState(RecordingActive);
    QVERIFY(time->styleSheet().contains(QStringLiteral("#E5484D")));
    now += 40'000;
    QTRY_COMPARE(time->text(), QStringLiteral("01:00"));
    now += 3540'000;
    QTRY_COMPARE(time->text(), QStringLiteral("60:00"));
}

void FloatingToolbarTest::stopShowsSavedForItsTime()
{
    FloatingToolbar bar;
    bar.setTimings(kFast);
    bar.show();
    auto *saved = child<QLabel>(bar, "savedLabel");
    bar.setRecordingState(RecordingIdle);
    QVERIFY(saved->isHidden());

    bar.setRecordingState(RecordingActive);
    bar.setElapsed(75);
    bar.setRecordingState(RecordingPaused);
    bar.setRecordingState(RecordingIdle);
    QVERIFY(saved->isVisible());
    QCOMPARE(child<QLabel>(bar, "timeLabel")->text(), QStringLiteral("00:00"));
    QVERIFY(!child(bar, "recordButton")->isHidden());
    QVERIFY(child<QWidget>(bar, "recordingGroup")->isHidden());
    QTRY_VERIFY(saved->isHidden());
}

void FloatingToolbarTest::setElapsedFormats_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0 << QStringLiteral("00:00");
    QTest::newRow("59") << 59 << QStringLiteral("00:59");
    QTest::newRow("an hour") << 3600 << QStringLiteral("60:00");
    QTest::newRow("100 minutes 5") << 6005 << QStringLiteral("100:05");
}

void FloatingToolbarTest::setElapsedFormats()
{
    QFETCH(int, seconds);
    QFETCH(QString, text);
    FloatingToolbar bar;
    bar.setElapsed(seconds);
    QCOMPARE(child<QLabel>(bar, "timeLabel")->text(), text);
    QCOMPARE(formatTakeTime(seconds), text);
}

void FloatingToolbarTest::pauseButtonByState()
{
    FloatingToolbar bar;
    QSignalSpy pauses(&bar, &FloatingToolbar::pauseClicked);
    QSignalSpy resumes(&bar, &FloatingToolbar::resumeClicked);
    auto *pause = child(bar, "pauseButton");
    pause->click();
    QCOMPARE(pauses.count() + resumes.count(), 0);

    bar.setRecordingState(RecordingActive);
    QCOMPARE(pause->iconSize(), QSize(20, 20));
    pause->click();
    QCOMPARE(pauses.count(), 1);

    bar.setRecordingState(RecordingPaused);
    QCOMPARE(pause->toolTip(), QStringLiteral("Resume recording"));
    QVERIFY(pause->styleSheet().contains(QStringLiteral("#FBBF24")));
    pause->click();
    QCOMPARE(resumes.count(), 1);

    bar.setRecordingState(RecordingActive);
    QCOMPARE(pause->toolTip(), QStringLiteral("Pause recording  (P)"));
    QVERIFY(pause->styleSheet().contains(QStringLiteral("padding: 0;")));
}

void FloatingToolbarTest::focusModeAvailabilityRestoresTip()
{
    FloatingToolbar bar;
    auto *focus = child(bar, "focusModeButton");
    const QString original = focus->toolTip();
    bar.setFocusModeAvailable(false);
    QVERIFY(!focus->isEnabled());
    QCOMPARE(focus->toolTip(), QStringLiteral("Focus Mode \u2014 connect your iPhone first"));
    bar.setFocusModeAvailable(false);
    bar.setFocusModeAvailable(true);
    QVERIFY(focus->isEnabled());
    QCOMPARE(focus->toolTip(), original);
}

void FloatingToolbarTest::focusModeHidesSavedRecordingsWhileConnected()
{
    FloatingToolbar bar;
    QSignalSpy resized(&bar, &FloatingToolbar::toolbarResized);
    auto *sessions = child(bar, "sessionsButton");
    bar.setFocusModeActive(true);
    QVERIFY(!sessions->isHidden());
    QVERIFY(child(bar, "focusModeButton")->styleSheet().contains(QStringLiteral("rgba(108,99,255,0.30)")));
    bar.setConnected(true);
    QVERIFY(sessions->isHidden());
    bar.setFocusModeActive(false);
    QVERIFY(!sessions->isHidden());
    QCOMPARE(resized.count(), 3);
}

void FloatingToolbarTest::iconsAndBodyPixels()
{
    QWidget parent;
    parent.setStyleSheet(QStringLiteral("QWidget#host { background: #000000; }"));
    parent.setObjectName(QStringLiteral("host"));
    parent.resize(900, 140);
    auto *bar = new FloatingToolbar(&parent);
    bar->move(20, 20);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QCoreApplication::processEvents();
    const QImage image = parent.grab().toImage();
    if (qEnvironmentVariableIsSet("VELMARINTH_GUI_SHOTS"))
        image.save(qEnvironmentVariable("VELMARINTH_GUI_SHOTS") + QStringLiteral("/toolbar.png"));

    // The record button: a red disc on a red round button.
    QPushButton *record = child(*bar, "recordButton");
    const QPoint recordCentre = record->mapTo(&parent, record->rect().center());
    const QColor red = image.pixelColor(recordCentre);
    QVERIFY2(red.red() > 200 && red.green() < 110 && red.blue() < 110, qPrintable(red.name()));

    // The annotate pen is drawn in the light icon colour somewhere on its button.
    QPushButton *pen = child(*bar, "annotateButton");
    const QRect penRect(pen->mapTo(&parent, QPoint(0, 0)), pen->size());
    int light = 0;
    for (int y = penRect.top() + 6; y < penRect.bottom() - 6; ++y)
        for (int x = penRect.left() + 6; x < penRect.right() - 6; ++x)
            light += image.pixelColor(x, y).lightness() > 180;
    QVERIFY2(light > 10, qPrintable(QString::number(light)));

    // The rounded body: transparent corner, (34, 34, 40) near-opaque inside.
    QCOMPARE(image.pixelColor(20, 20), QColor(0, 0, 0));
    const QColor body = image.pixelColor(bar->x() + 4, bar->y() + bar->height() / 2);
    QVERIFY2(qAbs(body.red() - 32) <= 3 && qAbs(body.blue() - 38) <= 3, qPrintable(body.name()));
}

VELMARINTH_TEST_MAIN(FloatingToolbarTest)
#include "tst_floating_toolbar.moc"
