// The in-process writer's fragmented MP4, as a mirror take opens it: while
// the take runs (no trailer yet) the file on disk already plays up to its
// last complete fragment, keyframes come at least every second, and the
// finished file holds every frame. On a disk that fills up (a small tmpfs in
// a private mount namespace) the finished file keeps only what reached the
// disk whole: it decodes to its end without a single error. A file cut at
// any byte is made consistent again by the repair the writer runs then.

#include "recording/dx/DxImageEncoder.h"
#include "recording/dx/FragmentedMp4Repair.h"
#include "tests/capture/MirrorTakeTestSupport.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/PrivateMounts.h"
#include "tests/support/TestMain.h"

#include "foundation/AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPainter>
#include <QStorageInfo>
#include <QtEndian>

#include <algorithm>
#include <QTemporaryDir>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>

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

// The writer as a mirror take opens it: a fragment, and a keyframe, at
// least every second.
dx::DxImageEncoder::Config writerConfig(const QString &path, const QSize &size, int bitrate)
{
    dx::DxImageEncoder::Config config;
    config.path = path;
    config.width = size.width();
    config.height = size.height();
    config.fps = 30;
    config.bitrate = bitrate;
    config.fragmentMs = 1000;
    return config;
}

// Fills the disk holding `folder` until about `freeBytes` are left.
bool fillDisk(const QString &folder, qint64 freeBytes)
{
    QFile filler(folder + QStringLiteral("/filler"));
    if (!filler.open(QIODevice::Append))
        return false;
    QStorageInfo storage(folder);
    for (const qint64 block : {qint64(1024 * 1024), qint64(4096)}) {
        const QByteArray bytes(block, 'f');
        while (storage.bytesAvailable() - block >= freeBytes) {
            if (filler.write(bytes) != block || !filler.flush())
                return false;
            storage.refresh();
        }
    }
    return true;
}

// What ffmpeg says reading and decoding the whole file; nothing for a sound one.
QString decodeComplaints(const QString &path)
{
    QByteArray out;
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-nostdin", "-v", "error", "-i", "file:" + path, "-f", "null", "-"}, &out, 120000);
    QString text = QString::fromUtf8(out).trimmed();
    if (rc != 0)
        text += QStringLiteral("\n(ffmpeg exit code %1)").arg(rc);
    return text;
}

} // namespace

class TstFragmentedWriter : public QObject {
    Q_OBJECT

private slots:
    void unfinishedFileAlreadyPlays();
    void cutAnywhereIsRepaired();
    void fullDiskKeepsEveryCompleteSample_data();
    void fullDiskKeepsEveryCompleteSample();
};

void TstFragmentedWriter::unfinishedFileAlreadyPlays()
{
    QTemporaryDir dir;
    const QString path = dir.filePath("_video_only.mp4");
    dx::DxImageEncoder encoder;
    const dx::DxImageEncoder::Config config = writerConfig(path, QSize(1920, 1080), 12000000);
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

// A finished fragmented file cut at every kind of place (inside the header,
// a moof, a sample, between fragments, inside the trailer): the repair
// leaves a file that decodes without a complaint, keeps every sample whose
// bytes are all there (a cut later never keeps fewer frames), and leaves a
// whole file alone.
void TstFragmentedWriter::cutAnywhereIsRepaired()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("whole.mp4"));
    {
        dx::DxImageEncoder encoder;
        const dx::DxImageEncoder::Config config = writerConfig(path, QSize(320, 240), 2000000);
        QString error;
        QVERIFY2(encoder.open(config, &error), qPrintable(error));
        for (int i = 0; i < 100; ++i)
            QVERIFY(spinUntil([&] { return encoder.writeImage(numbered(i).scaled(320, 240), i); }, 10000));
        QVERIFY2(encoder.close(&error), qPrintable(error));
    }
    QFile whole(path);
    QVERIFY(whole.open(QIODevice::ReadOnly));
    const QByteArray bytes = whole.readAll();
    whole.close();

    // The top-level boxes, read here on their own: the cuts go just inside
    // each box's header, in its middle, one byte before its end and at it.
    QList<qint64> cuts;
    QList<qint64> moofs;
    for (qint64 pos = 0; pos + 8 <= bytes.size();) {
        const qint64 size = qFromBigEndian<quint32>(bytes.constData() + pos);
        QVERIFY(size >= 8);
        if (bytes.mid(int(pos) + 4, 4) == "moof")
            moofs.append(pos);
        for (qint64 cut : {pos + 5, pos + 12, pos + size / 2, pos + size - 1, pos + size})
            if (cut > 0 && cut <= bytes.size())
                cuts.append(cut);
        pos += size;
    }
    QVERIFY2(moofs.size() >= 3, "expected a fragment per second");
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    int lastDecoded = 0;
    for (const qint64 cut : cuts) {
        const QString name = QStringLiteral("cut at %1 of %2").arg(cut).arg(bytes.size());
        const QString copy = dir.filePath(QStringLiteral("cut.mp4"));
        QFile out(copy);
        QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(out.write(bytes.left(int(cut))), cut);
        out.close();

        const dx::FragmentedMp4Repair repair = dx::repairFragmentedMp4(copy);
        QVERIFY2(repair.ok, qPrintable(name + ": " + repair.detail));
        QCOMPARE(QFileInfo(copy).size(), repair.sizeAfter);
        QVERIFY2(repair.sizeAfter <= cut, qPrintable(name));
        if (cut == bytes.size()) {
            QVERIFY2(!repair.changed, qPrintable(repair.detail));
            QCOMPARE(decodedFrames(copy), 100);
            continue;
        }
        if (repair.sizeAfter < 1000)
            continue; // nothing of the header left to play
        const QString complaints = decodeComplaints(copy);
        QVERIFY2(complaints.isEmpty(), qPrintable(name + ": " + repair.detail + "\n" + complaints));
        const int decoded = decodedFrames(copy);
        QVERIFY2(decoded >= lastDecoded, qPrintable(QStringLiteral("%1: %2 frames after %3").arg(name).arg(decoded).arg(lastDecoded)));
        lastDecoded = decoded;
        // A cut in the middle of the last fragment's samples keeps some of
        // them, not just the fragments before it.
        if (cut > moofs.last() + 1000 && cut < bytes.size() - 1000 && repair.changed)
            QVERIFY2(repair.samplesKept > 0, qPrintable(name + ": " + repair.detail));
    }
    QVERIFY2(lastDecoded >= 60, qPrintable(QString::number(lastDecoded)));
}

void TstFragmentedWriter::fullDiskKeepsEveryCompleteSample_data()
{
    // Whether the disk fills while frames are still coming (a fragment
    // written during the take is cut short) or only when the writer closes
    // (the last fragment, written with the trailer, is cut short).
    QTest::addColumn<bool>("fullAtClose");
    QTest::newRow("during the take") << false;
    QTest::newRow("at the close") << true;
}

void TstFragmentedWriter::fullDiskKeepsEveryCompleteSample()
{
    if (!privateMounts().entered)
        QSKIP(privateMounts().reason.c_str());
    QFETCH(bool, fullAtClose);

    QTemporaryDir mountPoint;
    QVERIFY(mountPoint.isValid());
    const QByteArray where = QFile::encodeName(mountPoint.path());
    QVERIFY2(::mount("tmpfs", where.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") == 0,
             std::strerror(errno));
    struct Unmount {
        QByteArray path;
        ~Unmount() { ::umount2(path.constData(), MNT_DETACH); }
    } unmount{where};
    if (!fullAtClose)
        QVERIFY(fillDisk(mountPoint.path(), 3 * 1024 * 1024));

    const QString path = mountPoint.path() + QStringLiteral("/_video_only.mp4");
    dx::DxImageEncoder encoder;
    const dx::DxImageEncoder::Config config = writerConfig(path, QSize(640, 360), 12000000);
    QString error;
    QVERIFY2(encoder.open(config, &error), qPrintable(error));

    // Pictures x264 cannot compress: the disk fills in seconds.
    const QList<QImage> pictures = noisePictures(6, QSize(640, 360));
    // A frame the busy encoder refuses is offered again; one the stopped
    // encoder refuses ends the take.
    auto write = [&](int i) {
        bool stopped = false;
        const bool taken = spinUntil([&] {
            QString why;
            if (encoder.writeImage(pictures[i % pictures.size()], i, &why))
                return true;
            stopped = why.contains(QStringLiteral("the encoder stopped"));
            return stopped;
        }, 30000);
        return taken && !stopped;
    };
    const QString snapshot = QDir(QDir::tempPath()).filePath(QStringLiteral("velmarinth-fragments-%1.mp4")
                                                                 .arg(QCoreApplication::applicationPid()));
    struct Remove {
        QString path;
        ~Remove() { QFile::remove(path); }
    } removeSnapshot{snapshot};
    int onDiskBefore = 20; // about a fragment's worth (decoders hold the last frame or so)
    if (fullAtClose) {
        // The first fragment goes to the disk while there is room; then the
        // disk fills, and the second (no keyframe closes it before the end)
        // goes with the trailer.
        for (int i = 0; i < 55; ++i)
            QVERIFY(write(i));
        QVERIFY(spinUntil([&] {
            QFile::remove(snapshot);
            QFile::copy(path, snapshot);
            onDiskBefore = decodedFrames(snapshot);
            return onDiskBefore >= 20;
        }, 60000));
        QVERIFY(fillDisk(mountPoint.path(), 64 * 1024));
    } else {
        int i = 0;
        while (i < 3000 && write(i))
            ++i;
        QVERIFY2(i < 3000, "the disk never filled");
    }

    QVERIFY(!encoder.close(&error)); // the failed write is reported
    QVERIFY(QFileInfo(path).size() > 0);
    const QString complaints = decodeComplaints(path);
    QVERIFY2(complaints.isEmpty(), qPrintable(complaints));
    QVERIFY2(error.contains(QStringLiteral("the last fragment keeps")) || error.contains(QStringLiteral("cut back")),
             qPrintable(error));
    // What was on the disk whole before it filled is all still there.
    const int decoded = decodedFrames(path);
    QVERIFY2(decoded >= onDiskBefore, qPrintable(QStringLiteral("%1 < %2").arg(decoded).arg(onDiskBefore)));
}

VELMARINTH_TEST_MAIN_FIRST(TstFragmentedWriter, QApplication, enterPrivateMounts())
#include "tst_fragmented_writer.moc"
