// The camera list read from V4L2 nodes: what is no capture device stays out.
#include "platform/camera/VideoInputs.h"

#include "tests/support/TestMain.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace velmarinth::platform::camera;

class TestVideoInputs : public QObject {
    Q_OBJECT

private slots:
    // Names that look like nodes but are plain files, a device that answers
    // no V4L2 query (/dev/null) and an empty or missing folder: no camera,
    // and no default name to show.
    void nothingButCaptureNodesCounts()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        for (const char *name : {"video0", "video1", "videox", "video-1", "vbi0", "media0"}) {
            QFile file(dir.filePath(QString::fromLatin1(name)));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("not a device");
        }
        QVERIFY(QFile::link(QStringLiteral("/dev/null"), dir.filePath(QStringLiteral("video7"))));
        QVERIFY(videoInputs(dir.path()).isEmpty());
        QVERIFY(defaultVideoInputName(dir.path()).isEmpty());
        QVERIFY(videoInputs(dir.filePath(QStringLiteral("missing"))).isEmpty());
    }

    // Whatever this machine has: every entry is a node that exists and has a
    // name, and the default is the first.
    void thisMachinesCameras()
    {
        const QList<VideoInput> inputs = videoInputs();
        qInfo() << "cameras here:" << inputs.size();
        for (const VideoInput &input : inputs) {
            QVERIFY2(QFile::exists(input.node), qPrintable(input.node));
            QVERIFY(input.node.startsWith(QLatin1String("/dev/video")));
            QVERIFY(!input.name.isEmpty());
        }
        QCOMPARE(defaultVideoInputName(), inputs.isEmpty() ? QString() : inputs.first().name);
    }
};

VELMARINTH_TEST_MAIN_CORE(TestVideoInputs)
#include "tst_video_inputs.moc"
