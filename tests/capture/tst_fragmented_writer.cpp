// The in-process writer's fragmented MP4, as a mirror take opens it: while
// the take runs (no trailer yet) the file on disk already plays up to its
// last complete fragment, keyframes come at least every second, and the
// finished file holds every frame.

#include "recording/dx/DxImageEncoder.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/TestMain.h"

#include "foundation/AppPaths.h"

#include <QFile>
#include <QPainter>
#include <QTemporaryDir>

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::test;
using namespace velmarinth::test::capture;

namespace {

// Key frame flags of the video, in order, as ffprobe reads them.
QList<bool> keyFrames(const QString &path)
{
    QByteArray out;
    runProcess(AppPaths::ffprobePath(),
               {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=flags", "-of", "csv=p=0",
                "file:" + path},
               &out, 60000);
    QList<bool> keys;
    for (const QByteArray &line : out.split('\n'))
        if (!line.trimmed().isEmpty())
            keys.append(line.startsWith('K'));
    return keys;
}

QImage numbered(int i)
{
    QImage canvas(1920, 1080, QImage::Format_RGB32);
    canvas.fill(QColor::fromHsv((i * 7) % 360, 200, 200));
    QPainter p(&canvas);
    p.fillRect(QRect((i * 13) % 1800, 400, 120, 120), Qt::white);
    return canvas;
}

} // namespace

class TstFragmentedWriter : public QObject {
    Q_OBJECT

private slots:
    void unfinishedFileAlreadyPlays();
};

void TstFragmentedWriter::unfinishedFileAlreadyPlays()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("_video_only.mp4");
    dx::DxImageEncoder encoder;
    dx::DxImageEncoder::Config config;
    config.path = path;
    config.width = 1920;
    config.height = 1080;
    config.fps = 30;
    config.bitrate = 12000000;
    config.fragmentMs = 1000;
    QString error;
    QVERIFY2(encoder.open(config, &error), qPrintable(error));
    // 100 frames (3.3 s); a frame the busy encoder refuses is retried.
    for (int i = 0; i < 100; ++i)
        QVERIFY(spinUntil([&] { return encoder.writeImage(numbered(i), i); }, 10000));

    // What a killed program would leave: the file as it is now.
    const QString snapshot = dir.filePath("snapshot.mp4");
    QVERIFY(spinUntil([&] {
        QFile::remove(snapshot);
        QFile::copy(path, snapshot);
        return decodedFrames(snapshot) >= 60;
    }, 30000));

    QVERIFY2(encoder.close(&error), qPrintable(error));
    QCOMPARE(decodedFrames(path), 100);
    const QList<bool> keys = keyFrames(path);
    QCOMPARE(keys.size(), 100);
    int sinceKey = 0;
    for (bool key : keys) {
        sinceKey = key ? 0 : sinceKey + 1;
        QVERIFY(sinceKey < 30);
    }
    const MediaInfo media = probeMedia(path);
    QCOMPARE(media.profile, QStringLiteral("Main"));
    QCOMPARE(media.pixFmt, QStringLiteral("yuv420p"));
}

VELMARINTH_TEST_MAIN(TstFragmentedWriter)
#include "tst_fragmented_writer.moc"
