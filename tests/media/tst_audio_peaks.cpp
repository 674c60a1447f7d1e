// The timeline's waveform peaks: the folding of samples into 10 ms peaks,
// then real takes made by ffmpeg (two streams, one stream and a mic.wav, no
// sound), the cache Python reads back with struct, and what stale, cancelled
// and reopened requests must and must not do.

#include "foundation/AppPaths.h"
#include "foundation/ThreadHandOff.h"
#include "media/AudioPeaks.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <sys/types.h>
#include <utime.h>

using namespace velmarinth;
using media::AudioPeaks;
using media::PeakAccumulator;

namespace {

QByteArray samples(const QList<qint16> &values)
{
    QByteArray bytes(values.size() * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < values.size(); ++i)
        qToLittleEndian<qint16>(values[i], bytes.data() + i * 2);
    return bytes;
}

bool ffmpeg(const QStringList &args)
{
    QByteArray out;
    const int rc = test::runProcess(AppPaths::ffmpegPath(),
                                    QStringList{"-hide_banner", "-loglevel", "error", "-nostdin", "-y"} + args, &out,
                                    120000);
    if (rc != 0)
        qWarning() << "ffmpeg failed" << rc << out;
    return rc == 0;
}

// A 3 s take: a small video, and `streams` tones of distinct loudness.
bool makeTake(const QString &path, int streams)
{
    QStringList args{"-f", "lavfi", "-i", "color=c=gray:s=64x36:r=10:d=3"};
    const char *volumes[] = {"0.5", "0.25"};
    for (int i = 0; i < streams; ++i)
        args << "-f" << "lavfi" << "-i"
             << QStringLiteral("sine=f=%1:d=3:sample_rate=48000,volume=%2").arg(300 + 200 * i).arg(volumes[i]);
    args << "-map" << "0:v";
    for (int i = 0; i < streams; ++i)
        args << "-map" << QStringLiteral("%1:a").arg(i + 1);
    args << "-c:v" << "libx264" << "-pix_fmt" << "yuv420p" << "-c:a" << "aac" << "-shortest" << path;
    return ffmpeg(args);
}

bool makeWav(const QString &path, double seconds)
{
    return ffmpeg({"-f", "lavfi", "-i", QStringLiteral("sine=f=1000:d=%1:sample_rate=44100").arg(seconds), path});
}

struct Delivery {
    QList<float> sys;
    QList<float> mic;
    QString path;
    QThread *thread = nullptr; // where ready() was emitted
};

// Starts one request and waits for its delivery.
Delivery request(AudioPeaks &peaks, const QString &video, const QString &mic, const QString &cache)
{
    QSignalSpy spy(&peaks, &AudioPeaks::ready);
    QThread *emittedOn = nullptr;
    const QMetaObject::Connection seen =
        QObject::connect(&peaks, &AudioPeaks::ready, [&emittedOn] { emittedOn = QThread::currentThread(); });
    peaks.start(video, mic, cache);
    const bool waited = spy.wait(120000) || !spy.isEmpty();
    QObject::disconnect(seen);
    if (!waited)
        return {};
    const QList<QVariant> args = spy.takeFirst();
    return {args.at(0).value<QList<float>>(), args.at(1).value<QList<float>>(), args.at(2).toString(), emittedOn};
}

QStringList cacheFiles(const QString &cacheDir)
{
    return QDir(cacheDir).entryList({"*.f32"}, QDir::Files, QDir::Name);
}

// A stand-in ffmpeg/ffprobe that notes each run in `log` and then runs the
// real tool, or (sleepy) notes its pid and sleeps for ten minutes.
QString wrapper(const QString &dir, const QString &name, const QString &real, const QString &log, bool sleepy = false)
{
    const QString path = dir + "/" + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {};
    QByteArray body = "#!/bin/sh\necho \"$*\" >> '" + log.toUtf8() + "'\n";
    if (sleepy)
        body += "echo $$ > '" + log.toUtf8() + ".pid'\nexec sleep 600\n";
    else
        body += "exec '" + real.toUtf8() + "' \"$@\"\n";
    file.write(body);
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

int lineCount(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return int(file.readAll().count('\n'));
}

} // namespace

class TestAudioPeaks : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_twoStreams = m_dir.filePath("two/recording.mp4");
        m_oneStream = m_dir.filePath("one/recording.mp4");
        m_silent = m_dir.filePath("none/recording.mp4");
        for (const char *sub : {"two", "one", "none"})
            QVERIFY(QDir().mkpath(m_dir.filePath(sub)));
        QVERIFY(makeTake(m_twoStreams, 2));
        QVERIFY(makeWav(m_dir.filePath("two/mic.wav"), 1.0));
        QVERIFY(makeTake(m_oneStream, 1));
        QVERIFY(makeWav(m_dir.filePath("one/mic.wav"), 2.0));
        QVERIFY(makeTake(m_silent, 0));
        QVERIFY(makeWav(m_dir.filePath("none/mic.wav"), 1.5));
    }

    void folding_data()
    {
        QTest::addColumn<QList<qint16>>("input");
        QTest::addColumn<int>("count");
        QTest::addColumn<float>("last");
        QList<qint16> full(20000, 100);
        QList<qint16> oneMore = full;
        oneMore.append(-16384);
        QTest::newRow("20000 samples, 2.5 s") << full << 250 << 100.0f / 32768.0f;
        QTest::newRow("20001: a last group of one") << oneMore << 251 << 0.5f;
        QList<qint16> negative(80, 0);
        negative[40] = -32768;
        QTest::newRow("full-scale negative") << negative << 1 << 1.0f;
        QTest::newRow("silence") << QList<qint16>(160, 0) << 2 << 0.0f;
        QTest::newRow("nothing") << QList<qint16>() << 0 << 0.0f;
    }
    void folding()
    {
        QFETCH(QList<qint16>, input);
        QFETCH(int, count);
        QFETCH(float, last);
        PeakAccumulator whole;
        whole.add(samples(input));
        const QList<float> peaks = whole.finish();
        QCOMPARE(peaks.size(), count);
        if (count > 0)
            QCOMPARE(peaks.last(), last);
        // Chunks of odd sizes split samples in two: same result.
        PeakAccumulator pieces;
        const QByteArray bytes = samples(input);
        for (qsizetype at = 0; at < bytes.size(); at += 7)
            pieces.add(bytes.mid(at, 7));
        QCOMPARE(pieces.finish(), peaks);
    }

    // Streams 0 and 1 of the take; mic.wav beside it is not decoded. The
    // cache, read by Python's struct, equals Python's own peaks over ffmpeg's
    // s16le decode of the same stream.
    void twoStreamsAndMicFile()
    {
        const QString cache = m_dir.filePath("two/.editor-cache");
        AudioPeaks peaks;
        const Delivery d = request(peaks, m_twoStreams, m_dir.filePath("two/mic.wav"), cache);
        // Decoded on a pool thread, handed back to the owner's thread.
        QCOMPARE(d.thread, peaks.thread());
        QCOMPARE(d.path, m_twoStreams);
        QVERIFY2(std::abs(d.sys.size() - 300) <= 5, qPrintable(QString::number(d.sys.size())));
        QVERIFY(std::abs(d.mic.size() - 300) <= 5);
        // ffmpeg's sine is at 1/8 of full scale; stream 0 was made twice as
        // loud as stream 1.
        const float sysMax = *std::max_element(d.sys.begin(), d.sys.end());
        const float micMax = *std::max_element(d.mic.begin(), d.mic.end());
        QVERIFY2(sysMax > 0.055f && sysMax < 0.075f, qPrintable(QString::number(sysMax)));
        QVERIFY2(micMax > 0.027f && micMax < 0.038f, qPrintable(QString::number(micMax)));
        const QStringList files = cacheFiles(cache);
        QCOMPARE(files.size(), 2);
        QVERIFY(files.at(0).startsWith("peaks_mic_100_"));
        QVERIFY(files.at(1).startsWith("peaks_sys_100_"));
        const QFileInfo info(m_twoStreams);
        QCOMPARE(files.at(1), QStringLiteral("peaks_sys_100_%1_%2.f32")
                                  .arg(info.lastModified().toSecsSinceEpoch())
                                  .arg(info.size()));

        const QString script = QStringLiteral(R"(
import struct, subprocess, sys
ffmpeg, source, stream, cache = sys.argv[1:5]
pcm = subprocess.run([ffmpeg, '-v', 'error', '-i', source, '-map', '0:a:' + stream, '-ac', '1', '-ar', '8000',
                      '-f', 's16le', '-'], check=True, capture_output=True).stdout
samples = struct.unpack('<%dh' % (len(pcm) // 2), pcm[:len(pcm) // 2 * 2])
want = [max(abs(s) for s in samples[i:i + 80]) / 32768.0 for i in range(0, len(samples), 80)]
raw = open(cache, 'rb').read()
got = list(struct.unpack('<%df' % (len(raw) // 4), raw))
if len(got) != len(want) or any(abs(a - b) > 1e-6 for a, b in zip(got, want)):
    print('differ', len(got), len(want)); sys.exit(1)
print('same', len(got))
)");
        for (const auto &[stream, file] : {std::pair{"0", files.at(1)}, std::pair{"1", files.at(0)}}) {
            QByteArray out;
            const int rc = test::runProcess(test::TestEnv::python(),
                                            {"-c", script, AppPaths::ffmpegPath(), m_twoStreams, stream,
                                             cache + "/" + file},
                                            &out, 120000);
            QVERIFY2(rc == 0, out.constData());
        }
    }

    // One stream: the mic list comes from mic.wav ("micfile", keyed by its
    // own file); no stream at all: sys is empty, the mic still shows.
    void separateMicFile_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("hasSystem");
        QTest::addColumn<int>("micPeaks");
        QTest::newRow("one stream") << "one" << true << 200;
        QTest::newRow("no stream") << "none" << false << 150;
    }
    void separateMicFile()
    {
        QFETCH(QString, folder);
        QFETCH(bool, hasSystem);
        QFETCH(int, micPeaks);
        const QString cache = m_dir.filePath(folder + "/.editor-cache");
        AudioPeaks peaks;
        const Delivery d = request(peaks, m_dir.filePath(folder + "/recording.mp4"),
                                   m_dir.filePath(folder + "/mic.wav"), cache);
        QCOMPARE(d.sys.isEmpty(), !hasSystem);
        QVERIFY2(std::abs(d.mic.size() - micPeaks) <= 1, qPrintable(QString::number(d.mic.size())));
        const QStringList mic = QDir(cache).entryList({"peaks_micfile_100_*.f32"}, QDir::Files);
        QCOMPARE(mic.size(), 1);
        const QFileInfo wav(m_dir.filePath(folder + "/mic.wav"));
        QCOMPARE(mic.first(), QStringLiteral("peaks_micfile_100_%1_%2.f32")
                                  .arg(wav.lastModified().toSecsSinceEpoch())
                                  .arg(wav.size()));
        // Without a separate file the mic list is empty.
        const Delivery without = request(peaks, m_dir.filePath(folder + "/recording.mp4"), QString(), cache);
        QVERIFY(without.mic.isEmpty());
        QCOMPARE(without.sys.isEmpty(), !hasSystem);
    }

    // The session folder went away: peaks are still delivered, and no cache
    // folder appears where it was.
    void sessionFolderGone()
    {
        const QString gone = m_dir.filePath("gone-session");
        AudioPeaks peaks;
        const Delivery d = request(peaks, m_oneStream, QString(), gone + "/.editor-cache");
        QVERIFY(!d.sys.isEmpty());
        QVERIFY(!QFileInfo::exists(gone));
    }

    // Two starts in a row: the first is stale and never delivered, even if it
    // ends later; its ffmpeg is stopped rather than left to run.
    void startTwice()
    {
        QTemporaryDir session;
        AudioPeaks peaks;
        QSignalSpy spy(&peaks, &AudioPeaks::ready);
        peaks.start(m_twoStreams, QString(), session.filePath(".editor-cache"));
        peaks.start(m_oneStream, QString(), session.filePath(".editor-cache"));
        QTRY_COMPARE_WITH_TIMEOUT(spy.size(), 1, 120000);
        QCOMPARE(spy.first().at(2).toString(), m_oneStream);
        // Whatever the first job still does, it emits nothing more.
        handoff::waitForDone(*QThreadPool::globalInstance(), 120000);
        QCoreApplication::processEvents();
        QTest::qWait(50);
        QCOMPARE(spy.size(), 1);
    }

    // A new modification time gives a new cache name and a new decode; the
    // old file stays.
    void touchedSourceDecodesAgain()
    {
        QTemporaryDir session;
        const QString take = session.filePath("take.mp4");
        QVERIFY(QFile::copy(m_oneStream, take));
        const QString cache = session.filePath(".editor-cache");
        test::LogCapture log;
        AudioPeaks peaks;
        QVERIFY(!request(peaks, take, QString(), cache).sys.isEmpty());
        QCOMPARE(log.count("decoded"), 1);
        QVERIFY(!request(peaks, take, QString(), cache).sys.isEmpty());
        QCOMPARE(log.count("decoded"), 1); // from the cache
        struct utimbuf times {};
        times.actime = times.modtime = QFileInfo(take).lastModified().toSecsSinceEpoch() + 100;
        QCOMPARE(::utime(QFile::encodeName(take).constData(), &times), 0);
        QVERIFY(!request(peaks, take, QString(), cache).sys.isEmpty());
        QCOMPARE(log.count("decoded"), 2);
        QCOMPARE(cacheFiles(cache).size(), 2);
    }

    // A cache holding values no decode makes (NaN, 2.0, negative) is a miss:
    // decoded again and replaced. A cache that is right is used as it is,
    // with a trailing odd byte ignored.
    void corruptCache_data()
    {
        QTest::addColumn<float>("bad");
        QTest::newRow("NaN") << std::nanf("");
        QTest::newRow("above 1") << 2.0f;
        QTest::newRow("negative") << -0.5f;
        QTest::newRow("infinite") << INFINITY;
    }
    void corruptCache()
    {
        QFETCH(float, bad);
        QTemporaryDir session;
        const QString take = session.filePath("take.mp4");
        QVERIFY(QFile::copy(m_oneStream, take));
        const QString cache = session.filePath(".editor-cache");
        QVERIFY(QDir().mkpath(cache));
        const QString path = AudioPeaks::cachePath(cache, "sys", QFileInfo(take));
        QByteArray bytes(12, 0);
        quint32 bits;
        std::memcpy(&bits, &bad, 4);
        qToLittleEndian<quint32>(bits, bytes.data() + 4);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();

        test::LogCapture log;
        AudioPeaks peaks;
        const Delivery d = request(peaks, take, QString(), cache);
        QCOMPARE(log.count("decoded"), 1);
        QVERIFY(d.sys.size() > 100);
        QCOMPARE(QFileInfo(path).size(), d.sys.size() * 4);

        // A good cache with a stray byte: three values, no decode.
        QByteArray good(13, 0);
        const float v = 0.25f;
        std::memcpy(&bits, &v, 4);
        qToLittleEndian<quint32>(bits, good.data() + 8);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(good);
        file.close();
        const Delivery cached = request(peaks, take, QString(), cache);
        QCOMPARE(log.count("decoded"), 1);
        QCOMPARE(cached.sys, (QList<float>{0.0f, 0.0f, 0.25f}));
    }

    // A session opened again reads its caches and starts no ffmpeg (ffprobe
    // still counts the streams).
    void reopenedSessionStartsNoFfmpeg()
    {
        QTemporaryDir session;
        const QString take = session.filePath("take.mp4");
        QVERIFY(QFile::copy(m_twoStreams, take));
        const QString log = session.filePath("runs.log");
        const QString fakeFfmpeg = wrapper(session.path(), "ffmpeg", AppPaths::ffmpegPath(), log);
        const QString probeLog = session.filePath("probes.log");
        const QString fakeProbe = wrapper(session.path(), "ffprobe", AppPaths::ffprobePath(), probeLog);
        {
            AudioPeaks first;
            first.setToolPaths(fakeFfmpeg, fakeProbe);
            QVERIFY(!request(first, take, QString(), session.filePath(".editor-cache")).mic.isEmpty());
        }
        QCOMPARE(lineCount(log), 2);
        AudioPeaks reopened;
        reopened.setToolPaths(fakeFfmpeg, fakeProbe);
        const Delivery d = request(reopened, take, QString(), session.filePath(".editor-cache"));
        QVERIFY(!d.sys.isEmpty() && !d.mic.isEmpty());
        QCOMPARE(lineCount(log), 2);
        QCOMPARE(lineCount(probeLog), 2);
        // The tools were given the take as a plain file, whatever its name.
        QFile runs(log);
        QVERIFY(runs.open(QIODevice::ReadOnly));
        QVERIFY(runs.readAll().contains("-i file:" + QFileInfo(take).absoluteFilePath().toUtf8()));
    }

    // cancel(), or destroying the owner while its job runs, ends the job's
    // ffmpeg (no 180 s run left behind), emits nothing and writes no cache;
    // the job runs to its end without touching the owner.
    void stoppedJobEndsTheChild_data()
    {
        QTest::addColumn<bool>("destroyOwner");
        QTest::newRow("cancelled") << false;
        QTest::newRow("owner destroyed") << true;
    }

    void stoppedJobEndsTheChild()
    {
        QFETCH(bool, destroyOwner);
        QTemporaryDir session;
        const QString log = session.filePath("runs.log");
        const QString sleepy = wrapper(session.path(), "ffmpeg", {}, log, true);
        auto peaks = std::make_unique<AudioPeaks>();
        peaks->setToolPaths(sleepy, AppPaths::ffprobePath());
        int emitted = 0;
        QObject::connect(peaks.get(), &AudioPeaks::ready, [&emitted] { ++emitted; });
        peaks->start(m_oneStream, QString(), session.filePath(".editor-cache"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(log + ".pid").size() > 0, 60000);
        QFile pidFile(log + ".pid");
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        const QByteArray pid = pidFile.readAll().trimmed();
        QVERIFY(QFileInfo::exists("/proc/" + pid));
        if (destroyOwner)
            peaks.reset();
        else
            peaks->cancel();
        // Gone, or at most a zombie its parent has not reaped yet.
        QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists("/proc/" + pid) || [&] {
            QFile stat("/proc/" + pid + "/stat");
            return stat.open(QIODevice::ReadOnly) && stat.readAll().contains(") Z");
        }(), 60000);
        QVERIFY(handoff::waitForDone(*QThreadPool::globalInstance(), 60000));
        QCoreApplication::processEvents();
        QCOMPARE(emitted, 0);
        QVERIFY(cacheFiles(session.filePath(".editor-cache")).isEmpty());
    }

    // A copied take's cache may hold a link under a cache's name, leading to
    // any file outside: it is not read (the source is decoded) and the
    // decoded peaks are not written through it (the file keeps its bytes).
    void linkedCacheIsNeitherReadNorWrittenThrough()
    {
        QTemporaryDir session;
        QTemporaryDir elsewhere;
        const QString take = session.filePath("take.mp4");
        QVERIFY(QFile::copy(m_oneStream, take));
        const QString cache = session.filePath(".editor-cache");
        QVERIFY(QDir().mkpath(cache));
        // Valid-looking values: read through the link, they would be shown.
        QByteArray victim(16, 0);
        const QString outside = elsewhere.filePath("victim.f32");
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(victim);
        file.close();
        const QString path = AudioPeaks::cachePath(cache, "sys", QFileInfo(take));
        QVERIFY(QFile::link(outside, path));
        QVERIFY(!AudioPeaks::readCache(path));

        test::LogCapture log;
        AudioPeaks peaks;
        const Delivery d = request(peaks, take, QString(), cache);
        QCOMPARE(log.count("decoded"), 1);
        QVERIFY(d.sys.size() > 100);
        QVERIFY(QFileInfo(path).isSymLink());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), victim);
    }

    // A FIFO where the recording should be counts as missing: nothing blocks.
    void fifoIsSkipped()
    {
        QTemporaryDir session;
        const QString fifo = session.filePath("recording.mp4");
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QCOMPARE(::mkfifo(QFile::encodeName(session.filePath("mic.wav")).constData(), 0600), 0);
        AudioPeaks peaks;
        const Delivery d = request(peaks, fifo, session.filePath("mic.wav"), session.filePath(".editor-cache"));
        QCOMPARE(d.path, fifo);
        QVERIFY(d.sys.isEmpty());
        QVERIFY(d.mic.isEmpty());
    }

    void emptyPathStartsNothing()
    {
        AudioPeaks peaks;
        QSignalSpy spy(&peaks, &AudioPeaks::ready);
        peaks.start(QString(), m_dir.filePath("two/mic.wav"), m_dir.filePath("two/.editor-cache"));
        QCOMPARE(peaks.generation(), 0);
        QTest::qWait(100);
        QCOMPARE(spy.size(), 0);
    }

private:
    QTemporaryDir m_dir;
    QString m_twoStreams;
    QString m_oneStream;
    QString m_silent;
};

VELMARINTH_TEST_MAIN_CORE(TestAudioPeaks)
#include "tst_audio_peaks.moc"
