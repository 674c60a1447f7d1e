// Our readers of a take's MP4 file against files that lie about
// themselves (the shapes a fuzz run found): the repair of a fragmented file
// never leaves a fragment index without its data behind it, the video probe
// refuses a file whose fragment runs claim millions of samples before
// libavformat reserves memory for them (also when the run hides in a moof
// nested in a moov cut short, or in a traf claiming more than its moof), and a picture size comes with both sides or
// not at all. Real files come from ffmpeg.

#include "foundation/AppPaths.h"
#include "recording/capture/VideoFileProbe.h"
#include "recording/dx/FragmentedMp4Repair.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(bytes), bytes.size());
}

QByteArray box(const char *type, const QByteArray &payload, quint32 size = 0)
{
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian<quint32>(size ? size : quint32(8 + payload.size()), out.data());
    return out + QByteArray(type, 4) + payload;
}

// A one-second 64x36 fragmented take, a fragment every three pictures.
QString makeFragmented(const QTemporaryDir &dir)
{
    const QString path = dir.filePath("take.mp4");
    QByteArray output;
    const int rc = test::runProcess(
        AppPaths::ffmpegPath(),
        {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=64x36:rate=10:duration=1", "-c:v", "libx264",
         "-pix_fmt", "yuv420p", "-g", "3", "-bf", "0", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
         "file:" + path},
        &output, 60000);
    return rc == 0 ? path : QString();
}

// Offset of the first "trun" box in `bytes`.
qsizetype firstRun(const QByteArray &bytes)
{
    const qsizetype at = bytes.indexOf("trun");
    return at < 4 ? -1 : at - 4;
}

} // namespace

class TestMp4IndexChecks : public QObject {
    Q_OBJECT
private slots:
    // A fragment index followed by a box the file cuts short (not its data)
    // goes with it; a second repair finds the file whole.
    void repairNeverLeavesAnIndexWithoutData_data()
    {
        QTest::addColumn<QByteArray>("tail");
        QTest::addColumn<int>("kept");
        const QByteArray ftyp = box("ftyp", "isom\0\0\0\0isom" + QByteArray());
        const QByteArray moof = box("moof", box("mfhd", QByteArray(8, '\0')));
        QTest::newRow("cut box after the index") << (ftyp + moof + box("junk", QByteArray(4, 'x'), 4000)) << int(ftyp.size());
        QTest::newRow("cut index after the index") << (ftyp + moof + box("moof", QByteArray(10, 'x'), 9000))
                                                   << int(ftyp.size());
        QTest::newRow("two indexes, then a cut box")
            << (ftyp + moof + moof + box("free", QByteArray(2, 'x'), 500)) << int(ftyp.size());
    }
    void repairNeverLeavesAnIndexWithoutData()
    {
        QFETCH(QByteArray, tail);
        QFETCH(int, kept);
        QTemporaryDir dir;
        const QString path = dir.filePath("take.mp4");
        writeAll(path, tail);
        const dx::FragmentedMp4Repair first = dx::repairFragmentedMp4(path);
        QVERIFY(first.ok && first.changed);
        QCOMPARE(first.sizeAfter, qint64(kept));
        QCOMPARE(readAll(path), tail.left(kept));
        const dx::FragmentedMp4Repair second = dx::repairFragmentedMp4(path);
        QVERIFY2(second.ok && !second.changed, qPrintable(second.detail));
    }

    // A run claiming 83,886,080 samples in a file of a few kilobytes: the
    // check refuses it and the probe reports nothing, without libavformat
    // reserving gigabytes; the same run inside a moof that sits in a moov
    // the file cuts short is found too. The real take, and the take cut
    // inside its last fragment, still probe.
    void probeRefusesRunsTheFileCannotHold()
    {
        QTemporaryDir dir;
        const QString take = makeFragmented(dir);
        QVERIFY(!take.isEmpty());
        const QByteArray bytes = readAll(take);
        QVERIFY(dx::fragmentRunsFitFile(take));
        const VideoFileFacts real = probeVideoFile(take);
        QCOMPARE(real.width, 64);
        QCOMPARE(real.height, 36);
        QCOMPARE(real.frames, 10);

        const QString cut = dir.filePath("cut.mp4");
        writeAll(cut, bytes.left(bytes.size() - 100));
        QVERIFY(dx::fragmentRunsFitFile(cut));
        QVERIFY(probeVideoFile(cut).frames > 0);

        const qsizetype run = firstRun(bytes);
        QVERIFY(run > 0);
        QByteArray lying = bytes;
        qToBigEndian<quint32>(83886080u, lying.data() + run + 12);
        const QString lie = dir.filePath("lie.mp4");
        writeAll(lie, lying);
        QVERIFY(!dx::fragmentRunsFitFile(lie));
        const VideoFileFacts refused = probeVideoFile(lie);
        QCOMPARE(refused.frames, 0);
        QCOMPARE(refused.width, 0);

        // The run's traf claiming more than its moof holds: a demuxer reads
        // it to the moof's end all the same.
        QByteArray wide = lying;
        const qsizetype traf = wide.indexOf("traf") - 4;
        QVERIFY(traf > 0);
        qToBigEndian<quint32>(0x77000000u, wide.data() + traf);
        const QString widePath = dir.filePath("wide.mp4");
        writeAll(widePath, wide);
        QVERIFY(!dx::fragmentRunsFitFile(widePath));
        QCOMPARE(probeVideoFile(widePath).frames, 0);

        // The moov's size made to swallow the first moof, and the file cut
        // short inside it.
        const qsizetype moov = bytes.indexOf("moov") - 4;
        QVERIFY(moov > 0);
        QByteArray nested = lying.left(run + 40);
        qToBigEndian<quint32>(66281u, nested.data() + moov);
        const QString hidden = dir.filePath("hidden.mp4");
        writeAll(hidden, nested);
        QVERIFY(!dx::fragmentRunsFitFile(hidden));
        QCOMPARE(probeVideoFile(hidden).frames, 0);
    }

    // A stream header giving one side of the picture (found by the fuzz
    // run): no picture size at all.
    void pictureSizeHasBothSidesOrNone()
    {
        const VideoFileFacts facts = probeVideoFile(QStringLiteral(MP4_SEEDS "/probe_one_side"));
        QCOMPARE(facts.width == 0, facts.height == 0);
        QCOMPARE(facts.width, 0);
    }
};

VELMARINTH_TEST_MAIN_CORE(TestMp4IndexChecks)
#include "tst_mp4_index_checks.moc"
