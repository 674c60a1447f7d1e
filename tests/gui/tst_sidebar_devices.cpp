// The sidebar's device lists from the system: two GStreamer test cameras
// and a private PulseAudio daemon with two microphones (null sources) and
// speakers whose monitor must not be offered as a microphone. Nothing
// remembered selects the system's default camera and microphone.

#include "gui/Sidebar.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestMain.h"

#include <QComboBox>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace velmarinth;
using velmarinth::test::PulseAudioServer;

namespace {
const char *const kCameras = "Desk Cam|bars|video/x-raw,format=YUY2,width=640,height=480,framerate=30/1\n"
                             "Doc Cam|halves|video/x-raw,format=YUY2,width=640,height=480,framerate=30/1\n";
} // namespace

class SidebarDevicesTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void listsTheSystemsDevices();

private:
    std::unique_ptr<PulseAudioServer> m_pulse;
    QTemporaryDir m_gst;
};

void SidebarDevicesTest::initTestCase()
{
    QVERIFY(m_gst.isValid());
    QVERIFY2(!qgetenv("VELMARINTH_TEST_GST_PLUGINS").isEmpty(), "the test cameras' plugin folder is not set");
    qputenv("QT_MEDIA_BACKEND", "gstreamer");
    qputenv("GST_PLUGIN_PATH", qgetenv("VELMARINTH_TEST_GST_PLUGINS"));
    qputenv("GST_REGISTRY", m_gst.filePath(QStringLiteral("registry.bin")).toUtf8());
    qputenv("GST_REGISTRY_FORK", "no");
    qputenv("VELMARINTH_TEST_CAMERAS", QByteArray(kCameras));
    m_pulse = std::make_unique<PulseAudioServer>();
    m_pulse->addSink(QStringLiteral("speakers"));
    m_pulse->addSource(QStringLiteral("headset"));
    m_pulse->addSource(QStringLiteral("array"));
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    // The second microphone is the system's choice: the list must follow
    // it, not take the first entry.
    QCOMPARE(m_pulse->pactl({QStringLiteral("set-default-source"), QStringLiteral("array")}), 0);
}

void SidebarDevicesTest::listsTheSystemsDevices()
{
    Sidebar sidebar;
    QSignalSpy camera(&sidebar, &Sidebar::cameraDeviceChanged);
    QSignalSpy mic(&sidebar, &Sidebar::micDeviceChanged);
    sidebar.populateDeviceLists();
    // Read on the device reader thread (Qt Multimedia and the sound server
    // off the GUI thread): the lists arrive later.
    QTRY_VERIFY_WITH_TIMEOUT(!sidebar.deviceListsLoading(), 30000);
    QStringList cameras, mics;
    for (int i = 0; i < sidebar.cameraCombo->count(); ++i)
        cameras << sidebar.cameraCombo->itemText(i);
    QByteArrayList micIds;
    for (int i = 0; i < sidebar.micCombo->count(); ++i)
        micIds << sidebar.micCombo->itemData(i).toByteArray();
    QVERIFY2(cameras.contains(QStringLiteral("Desk Cam")) && cameras.contains(QStringLiteral("Doc Cam")),
             qPrintable(cameras.join(QStringLiteral(", "))));
    QVERIFY2(micIds.contains("headset") && micIds.contains("array"), micIds.join(", ").constData());
    QVERIFY2(!micIds.contains("speakers.monitor"), micIds.join(", ").constData());
    QCOMPARE(sidebar.currentMicId(), QByteArray("array"));
    QVERIFY(!sidebar.currentCameraId().isEmpty());
    QCOMPARE(camera.count() + mic.count(), 0);
}

VELMARINTH_TEST_MAIN(SidebarDevicesTest)
#include "tst_sidebar_devices.moc"
