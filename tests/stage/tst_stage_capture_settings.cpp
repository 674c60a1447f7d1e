// The console's capture options: the order of their signals, the camera
// pulling the microphone on, the presenter's silent path, and the default
// device names with a private PulseAudio daemon (each device case in a fresh
// child process, since Qt Multimedia lists devices once per process). The
// camera is named from the kernel's capture nodes: a camera only Qt
// Multimedia's GStreamer backend knows (a test camera) is not asked for.

#include "platform/camera/VideoInputs.h"
#include "stage/StageCaptureSettings.h"
#include "stage/StageSwitch.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestMain.h"

#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <unistd.h>

using namespace velmarinth;
using stage::StageCaptureSettings;

namespace {

// Tests the capture card from two sides. In this process the cases click or set its switches while
// SignalLog writes each signal as a line of text, and the lines are compared with the lists in the
// data tables. For the device names, defaultDeviceNames starts this same program again with
// kChildVariable set; the child's initTestCase prints key=value lines and leaves before a test
// case runs, and the parent reads them into a map and compares.
constexpr auto kChildVariable = "VELMARINTH_CAPTURE_CARD_CHILD";
// Reaches the child through VELMARINTH_TEST_CAMERAS in the row that has a test camera. No
// expectation is built from its name.
constexpr auto kCamera = "Studio Cam|bars|video/x-raw,format=YUY2,width=640,height=480,framerate=30/1";

// Records every signal of the card as one line, in order.
struct SignalLog {
    QStringList lines;
    // The connections end with the card, not with the log, and their lambdas hold `this`: the log
    // must stay alive and in place for as long as the card may emit.
    explicit SignalLog(StageCaptureSettings &card)
    {
        // Builds the slot for a signal with a bool: on("micToggled") called with false appends
        // "micToggled(false)". The name is kept as a bare pointer, so pass string literals.
        auto on = [this](const char *name) {
            return [this, name](bool value) {
                lines << QStringLiteral("%1(%2)").arg(QLatin1String(name), QLatin1String(value ? "true" : "false"));
            };
        };
        QObject::connect(&card, &StageCaptureSettings::settingChanged, &card, [this] { lines << "settingChanged"; });
        QObject::connect(&card, &StageCaptureSettings::cameraToggled, &card, on("cameraToggled"));
        QObject::connect(&card, &StageCaptureSettings::micToggled, &card, on("micToggled"));
        QObject::connect(&card, &StageCaptureSettings::systemAudioToggled, &card, on("systemAudioToggled"));
        QObject::connect(&card, &StageCaptureSettings::animateClicksToggled, &card, on("animateClicksToggled"));
        QObject::connect(&card, &StageCaptureSettings::snapshotOnClickToggled, &card, on("snapshotOnClickToggled"));
        QObject::connect(&card, &StageCaptureSettings::cameraDeviceClicked, &card, [this] { lines << "cameraDevice"; });
        QObject::connect(&card, &StageCaptureSettings::micDeviceClicked, &card, [this] { lines << "micDevice"; });
    }
};

// Clicks at a fixed point instead of the centre, so the button must be larger than 24 by 16 for
// the click to land on it.
void click(QAbstractButton *button)
{
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(24, 16));
}

} // namespace

class StageCaptureSettingsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void freshDefaults();
    void signalOrder_data();
    void signalOrder();
    void presenterPathIsSilent_data();
    void presenterPathIsSilent();
    void deviceLinesAskForSettingsOnRelease();
    void defaultDeviceNames_data();
    void defaultDeviceNames();

private:
    bool m_child = false;
};

// Qt Test calls this before the first test case. The child has to end here: going on, it would
// reach defaultDeviceNames and start children of its own.
void StageCaptureSettingsTest::initTestCase()
{
    m_child = qEnvironmentVariableIsSet(kChildVariable);
    if (m_child) {
        // A child only reports the names it sees and leaves.
        QTextStream out(stdout);
        // Both names are asked before the card exists, so beforeShowing also proves that an
        // earlier lookup does not change the text of a card not yet shown.
        out << "camera=" << StageCaptureSettings::defaultCameraName() << "\n";
        out << "microphone=" << StageCaptureSettings::defaultMicrophoneName() << "\n";
        StageCaptureSettings card;
        // The names are asked when the card first shows.
        const QString before = card.cameraDeviceLine()->text() + QLatin1Char('|') + card.micDeviceLine()->text();
        // No event loop runs between this call and the reads below, so the card has to fill in its
        // lines within show() itself.
        card.show();
        out << "beforeShowing=" << before << "\n";
        out << "cameraLine=" << card.cameraDeviceLine()->text() << "\n";
        out << "micLine=" << card.micDeviceLine()->text() << "\n";
        // _exit runs no destructors and flushes no stdio buffers; text still held in the stream
        // would be lost and the parent would find its keys missing.
        out.flush();
        ::_exit(0);
    }
}

// Nothing is shown or clicked here, so these are the values construction gives. signalOrder builds
// on them: one click must turn system audio off, but the camera and Smart Capture on.
void StageCaptureSettingsTest::freshDefaults()
{
    StageCaptureSettings card;
    QVERIFY(card.micEnabled());
    QVERIFY(card.systemAudioEnabled());
    QVERIFY(!card.smartCaptureEnabled());
    QVERIFY(!card.cameraSwitch()->isChecked());
    QCOMPARE(card.cursorStyle(), 1);
    QCOMPARE(card.cameraSwitch()->accessibleName(), QStringLiteral("Camera"));
    QCOMPARE(card.smartCaptureSwitch()->accessibleName(), QStringLiteral("Smart Capture"));
    QCOMPARE(card.cameraDeviceLine()->toolTip(), QStringLiteral("Change this device in Settings"));
    QCOMPARE(card.micDeviceLine()->cursor().shape(), Qt::PointingHandCursor);
}

void StageCaptureSettingsTest::signalOrder_data()
{
    QTest::addColumn<bool>("micOnFirst");
    QTest::addColumn<QString>("which");
    QTest::addColumn<QStringList>("expected");
    // The leading settingChanged belongs to the microphone, which changes without a micToggled;
    // the next row, with the microphone already on, lacks it.
    QTest::newRow("camera on, mic off: mic pulled on silently")
        << false << "camera" << QStringList {"settingChanged", "cameraToggled(true)", "settingChanged"};
    QTest::newRow("camera on, mic on") << true << "camera" << QStringList {"cameraToggled(true)", "settingChanged"};
    QTest::newRow("mic off") << true << "mic" << QStringList {"micToggled(false)", "settingChanged"};
    QTest::newRow("system audio off") << true << "system"
                                      << QStringList {"systemAudioToggled(false)", "settingChanged"};
    // One click gives two toggles but a single settingChanged, which comes after both.
    QTest::newRow("smart capture on")
        << true << "smart"
        << QStringList {"animateClicksToggled(true)", "snapshotOnClickToggled(true)", "settingChanged"};
}

void StageCaptureSettingsTest::signalOrder()
{
    QFETCH(bool, micOnFirst);
    QFETCH(QString, which);
    QFETCH(QStringList, expected);
    StageCaptureSettings card;
    card.resize(700, 200);
    // Set before the log is attached, so that a change made here leaves no line in it.
    card.micSwitch()->setChecked(micOnFirst);
    SignalLog log(card);
    // A name other than camera, mic or system falls through to Smart Capture, so a misspelt row
    // would click that switch.
    QAbstractButton *target = which == "camera" ? card.cameraSwitch()
        : which == "mic"                         ? card.micSwitch()
        : which == "system"                      ? card.systemAudioSwitch()
                                                 : card.smartCaptureSwitch();
    click(target);
    QCOMPARE(log.lines, expected);
    // In the row that starts with the microphone off, this is what proves that the camera pulled
    // it on.
    QVERIFY(card.micEnabled() || which == "mic");
    if (which == "smart")
        QVERIFY(card.smartCaptureEnabled());

    if (which == "camera") {
        // Off again: the microphone stays on.
        log.lines.clear();
        click(card.cameraSwitch());
        // The same two lines are due in both camera rows: turning the camera off does not put back
        // a microphone that was off at the start.
        QCOMPARE(log.lines, (QStringList {"cameraToggled(false)", "settingChanged"}));
        QVERIFY(card.micEnabled());
    }
}

void StageCaptureSettingsTest::presenterPathIsSilent_data()
{
    QTest::addColumn<bool>("cameraBefore");
    QTest::addColumn<bool>("micBefore");
    QTest::addColumn<bool>("on");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("micAfter");
    // Neither switch reports its toggle on this path. The one settingChanged comes from the
    // microphone being turned on, as the row with the microphone already on shows: there the
    // camera changes too, yet nothing is logged.
    QTest::newRow("on, both off: both checked, one settingChanged")
        << false << false << true << QStringList {"settingChanged"} << true;
    QTest::newRow("on, already on: nothing") << true << true << true << QStringList {} << true;
    QTest::newRow("on, mic on: nothing said") << false << true << true << QStringList {} << true;
    // Turning the camera off leaves the microphone as it was, here off.
    QTest::newRow("off: unchecked, nothing said") << true << false << false << QStringList {} << false;
}

void StageCaptureSettingsTest::presenterPathIsSilent()
{
    QFETCH(bool, cameraBefore);
    QFETCH(bool, micBefore);
    QFETCH(bool, on);
    QFETCH(QStringList, expected);
    QFETCH(bool, micAfter);
    StageCaptureSettings card;
    {
        const QSignalBlocker block(card);
        card.cameraSwitch()->setChecked(cameraBefore);
        // Set after the camera, because turning the camera on can pull the microphone on. The
        // "off" row needs the camera on with the microphone off, which the opposite order could
        // lose.
        card.micSwitch()->setChecked(micBefore);
    }
    SignalLog log(card);
    card.setCameraEnabled(on);
    QCOMPARE(log.lines, expected);
    QCOMPARE(card.cameraSwitch()->isChecked(), on);
    QCOMPARE(card.micEnabled(), micAfter);
    // The switches still speak afterwards (their blocking was restored).
    log.lines.clear();
    card.micSwitch()->toggle();
    // "micToggled" is 10 characters long, so the cut drops the value, which differs by row:
    // (false) where the microphone was on, (true) where it was off. value(0) gives an empty string
    // for an empty log, so silence fails the comparison instead of reading out of range.
    QCOMPARE(log.lines.value(0).left(10), QStringLiteral("micToggled"));
}

void StageCaptureSettingsTest::deviceLinesAskForSettingsOnRelease()
{
    StageCaptureSettings card;
    card.resize(700, 200);
    card.show();
    SignalLog log(card);
    QLabel *camera = card.cameraDeviceLine();
    // Press and release are sent apart so that the log can be checked between them.
    QTest::mousePress(camera, Qt::LeftButton, {}, QPoint(3, 3));
    QVERIFY(log.lines.isEmpty());
    QTest::mouseRelease(camera, Qt::LeftButton, {}, QPoint(3, 3));
    QCOMPARE(log.lines, QStringList {"cameraDevice"});
    QTest::mouseClick(card.micDeviceLine(), Qt::LeftButton, {}, QPoint(3, 3));
    QCOMPARE(log.lines, (QStringList {"cameraDevice", "micDevice"}));
}

void StageCaptureSettingsTest::defaultDeviceNames_data()
{
    QTest::addColumn<bool>("camera");
    QTest::addColumn<QString>("defaultSource"); // "mic", "monitor" or "" (no daemon)
    QTest::addColumn<QString>("expectedMic"); // "*" = a real source's name
    QTest::newRow("test camera and microphone") << true << "mic" << "*";
    // studio_mic exists in this row too, so the plain default is expected because the chosen input
    // is a monitor, not because there is no microphone.
    QTest::newRow("no camera, a monitor as default input") << false << "monitor" << "Default microphone";
    QTest::newRow("no camera, no sound server") << false << "" << "Default microphone";
}

void StageCaptureSettingsTest::defaultDeviceNames()
{
    QFETCH(bool, camera);
    QFETCH(QString, defaultSource);
    QFETCH(QString, expectedMic);
    // This machine's first capture node, whatever Qt Multimedia is shown.
    const QString kernelCamera = platform::camera::defaultVideoInputName();
    // Asked in this process, so the test holds on machines with and without a camera. The `camera`
    // column has no part in it: even with a test camera on offer, the child must report this name.
    const QString expectedCamera = kernelCamera.isEmpty() ? QStringLiteral("Default camera") : kernelCamera;

    QTemporaryDir gst;
    QVERIFY(gst.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without this mark the child would run the whole suite and start itself again.
    env.insert(QString::fromLatin1(kChildVariable), QStringLiteral("1"));
    env.insert(QStringLiteral("QT_MEDIA_BACKEND"), QStringLiteral("gstreamer"));
    env.insert(QStringLiteral("GST_PLUGIN_PATH"), qEnvironmentVariable("VELMARINTH_TEST_GST_PLUGINS"));
    // A registry of its own in the temporary folder keeps the child's plugin scan apart from the
    // user's GStreamer cache.
    env.insert(QStringLiteral("GST_REGISTRY"), gst.filePath(QStringLiteral("registry.bin")));
    env.insert(QStringLiteral("GST_REGISTRY_FORK"), QStringLiteral("no"));
    env.insert(QStringLiteral("VELMARINTH_TEST_CAMERAS"), camera ? QString::fromLatin1(kCamera) : QString());

    // Declared outside the branch so that the daemon lives until the child has finished.
    test::PulseAudioServer pulse;
    if (!defaultSource.isEmpty()) {
        pulse.addSource(QStringLiteral("studio_mic"));
        QString error;
        QVERIFY2(pulse.start(&error), qPrintable(error));
        if (defaultSource == "monitor")
            QCOMPARE(pulse.pactl({QStringLiteral("set-default-source"), pulse.monitorOf(pulse.defaultSink())}), 0);
        // Inserted over the copied system environment, so that the child talks to the private
        // daemon and not to the desktop's sound server.
        const QProcessEnvironment client = pulse.clientEnvironment();
        for (const QString &key : client.keys())
            env.insert(key, client.value(key));
    } else {
        // A server address nobody answers on.
        env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + gst.filePath(QStringLiteral("none")));
    }

    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(120000));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    // The output is checked only after a normal exit with code 0; on failure the message carries
    // both of the child's streams.
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             qPrintable(out + QString::fromUtf8(child.readAllStandardError())));
    QMap<QString, QString> seen;
    // Only the first '=' separates: "camera=A=B" gives the key "camera" and the value "A=B", so a
    // device name may contain the sign.
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        seen.insert(line.section(QLatin1Char('='), 0, 0), line.section(QLatin1Char('='), 1));
    QCOMPARE(seen.value("camera"), expectedCamera);
    QCOMPARE(seen.value("cameraLine"), expectedCamera);
    if (expectedMic == "*") {
        // The row cannot give the exact name, so it is enough that the name is neither empty nor
        // the fallback and, below, not a monitor's.
        QVERIFY2(!seen.value("microphone").isEmpty() && seen.value("microphone") != "Default microphone",
                 qPrintable(out));
        QVERIFY2(!seen.value("microphone").contains(QStringLiteral("Monitor")), qPrintable(out));
    } else {
        QCOMPARE(seen.value("microphone"), expectedMic);
    }
    // The label must agree with the static lookup, which also covers the "*" row, where no exact
    // text is known.
    QCOMPARE(seen.value("micLine"), seen.value("microphone"));
    // Until the card shows, its lines hold the plain defaults.
    QCOMPARE(seen.value("beforeShowing"), QStringLiteral("Default camera|Default microphone"));
}

VELMARINTH_TEST_MAIN(StageCaptureSettingsTest)
#include "tst_stage_capture_settings.moc"
