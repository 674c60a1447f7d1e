// The preview's real players (its default, libav decoding), five at once as
// an edited take needs them: a 1080p screen recording with sound on a
// PulseAudio null sink, three camera segments and a 444 x 960 iPhone clip,
// each loaded, sought to a frame and played, in twenty fresh processes.
// Every run must show each clip's sought frame and then its frames at 30 a
// second (preview_players_run judges counts, never elapsed time).

#include "foundation/AppPaths.h"
#include "stage/LibavPreviewPlayer.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>

#include <sys/stat.h>

using namespace velmarinth;

namespace {

// `seconds` of video whose eight bars across the middle spell the frame
// index in binary, scaled up from a small picture so that making it is cheap.
bool makeClip(const QString &path, const QSize &size, double seconds, bool sound)
{
    QStringList args{"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                     QStringLiteral("color=c=black:s=64x16:r=30:d=%1,format=gray,"
                                    "geq=lum='255*mod(floor(N/pow(2\\,floor(8*X/W)))\\,2)',"
                                    "scale=%2:%3:flags=neighbor,format=yuv420p")
                         .arg(seconds)
                         .arg(size.width())
                         .arg(size.height())};
    if (sound)
        args << "-f" << "lavfi" << "-i" << QStringLiteral("sine=f=440:d=%1").arg(seconds) << "-c:a" << "aac";
    args << "-c:v" << "libx264" << "-preset" << "ultrafast" << "-g" << "30" << "-r" << "30" << path;
    QByteArray out;
    const int rc = test::runProcess(AppPaths::ffmpegPath(), args, &out, 180000);
    if (rc != 0)
        qWarning() << "ffmpeg" << rc << out;
    return rc == 0;
}

int frameIndex(const QVideoFrame &frame)
{
    const QImage image = frame.toImage();
    if (image.isNull())
        return -1;
    int index = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (qGray(image.pixel(int((bit + 0.5) * image.width() / 8), image.height() / 2)) > 128)
            index |= 1 << bit;
    return index;
}

} // namespace

class TestPreviewPlayers : public QObject {
    Q_OBJECT

private slots:
    // Only a regular file that libav can read loads; anything else fails
    // from the event loop (never inside setSource), shows nothing and does
    // not play.
    void refusesWhatIsNotAPlayableFile_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing") << "missing";
        QTest::newRow("fifo") << "fifo";
        QTest::newRow("folder") << "folder";
        QTest::newRow("not media") << "text";
    }
    void refusesWhatIsNotAPlayableFile()
    {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath("take.mp4");
        if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
        else if (kind == "folder")
            QVERIFY(QDir().mkpath(path));
        else if (kind == "text") {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(QByteArray(4096, 'x'));
        }
        QObject root;
        auto player = stage::makeLibavPreviewPlayer(&root, false);
        int reports = 0;
        int frames = 0;
        bool inside = true;
        player->setMediaHandler([&] {
            QVERIFY(!inside);
            ++reports;
        });
        player->setFrameHandler([&](const QVideoFrame &) { ++frames; });
        player->setSource(path);
        inside = false;
        QTRY_COMPARE_WITH_TIMEOUT(reports, 1, 30000);
        QCOMPARE(player->mediaState(), stage::PreviewPlayer::MediaState::Failed);
        QCOMPARE(player->durationMs(), 0);
        player->play();
        QVERIFY(!player->isPlaying());
        QTest::qWait(200);
        QCOMPARE(frames, 0);
        QCOMPARE(reports, 1);
    }

    // Length and size come with the load; a seek while paused shows the
    // sought frame; playback stops at the end, and play there starts over.
    void seeksPlaysToTheEndAndStartsOver()
    {
        QTemporaryDir dir;
        const QString clip = dir.filePath("clip.mp4");
        QVERIFY(makeClip(clip, QSize(320, 180), 2, false));
        QObject root;
        auto player = stage::makeLibavPreviewPlayer(&root, false);
        QList<int> seen;
        player->setFrameHandler([&](const QVideoFrame &frame) { seen.append(frameIndex(frame)); });
        player->setSource(clip);
        QCOMPARE(player->mediaState(), stage::PreviewPlayer::MediaState::Loading);
        QTRY_COMPARE_WITH_TIMEOUT(player->mediaState(), stage::PreviewPlayer::MediaState::Ready, 30000);
        QVERIFY2(std::abs(player->durationMs() - 2000) <= 50, qPrintable(QString::number(player->durationMs())));
        QCOMPARE(player->resolution(), QSize(320, 180));
        QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty(), 30000);
        QCOMPARE(seen.first(), 0);

        seen.clear();
        player->setPositionMs(40 * 1000 / 30 + 5);
        QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty(), 30000);
        QCOMPARE(seen.first(), 40);
        QCOMPARE(player->positionMs(), 40 * 1000 / 30 + 5);
        QVERIFY(!player->isPlaying());

        player->play();
        QVERIFY(player->isPlaying());
        QTRY_VERIFY_WITH_TIMEOUT(!player->isPlaying(), 30000);
        QCOMPARE(player->positionMs(), player->durationMs());
        QTRY_VERIFY_WITH_TIMEOUT(seen.contains(59), 30000);
        for (int i = 1; i < seen.size(); ++i)
            QVERIFY2(seen[i] > seen[i - 1], "frames in order");

        seen.clear();
        player->play();
        QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty(), 30000);
        QCOMPARE(seen.first(), 0);
        player->pause();
        const qint64 paused = player->positionMs();
        QVERIFY(paused < 2000);
        QTest::qWait(100);
        QCOMPARE(player->positionMs(), paused);

        // A seek to the very end (as the viewer makes when a playing ends)
        // shows the last picture, not nothing.
        player->setPositionMs(40 * 1000 / 30);
        QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty() && seen.last() == 40, 30000);
        seen.clear();
        player->setPositionMs(player->durationMs());
        QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty(), 30000);
        QCOMPARE(seen.last(), 59);
    }

    // A GUI thread that stalls while a take plays (a slow machine, a long
    // layout) must not leave the picture short of the end: when the clock
    // has run out, whether the decoder fell behind and started over or
    // dropped the pictures the GUI thread had no room for, the last picture
    // is the one shown.
    void aStalledPlayingStillEndsOnTheLastPicture_data()
    {
        QTest::addColumn<int>("stallMs");
        QTest::newRow("stalled within the take") << 1500;
        QTest::newRow("stalled just past the end") << 2200; // the pictures it had no room for were dropped
        QTest::newRow("stalled far past the end") << 2800;  // the decoder fell behind and started over
    }
    void aStalledPlayingStillEndsOnTheLastPicture()
    {
        QFETCH(int, stallMs);
        QTemporaryDir dir;
        const QString clip = dir.filePath("clip.mp4");
        QVERIFY(makeClip(clip, QSize(160, 90), 2, false));
        QObject root;
        auto player = stage::makeLibavPreviewPlayer(&root, false);
        QList<int> seen;
        player->setFrameHandler([&](const QVideoFrame &frame) { seen.append(frameIndex(frame)); });
        player->setSource(clip);
        QTRY_COMPARE_WITH_TIMEOUT(player->mediaState(), stage::PreviewPlayer::MediaState::Ready, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty(), 30000);
        seen.clear();

        player->play();
        QThread::msleep(stallMs); // no event is handled: nothing the decoder posts is taken
        QTRY_VERIFY_WITH_TIMEOUT(!player->isPlaying(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!seen.isEmpty() && seen.last() == 59, 30000);
        for (int i = 1; i < seen.size(); ++i)
            QVERIFY2(seen[i] > seen[i - 1], "frames in order");
    }

    // Qt Multimedia's player stays behind the same seam on request.
    void environmentChoosesThePlayer()
    {
        QObject root;
        qputenv("VELMARINTH_PREVIEW_PLAYER", "qt");
        auto qt = stage::makePreviewPlayer(&root, false);
        qunsetenv("VELMARINTH_PREVIEW_PLAYER");
        auto libav = stage::makePreviewPlayer(&root, false);
        // Qt's player hangs its objects from `root`; the libav one owns its own.
        QVERIFY(!root.children().isEmpty());
        const qsizetype qtObjects = root.children().size();
        qt.reset();
        QVERIFY(root.children().size() < qtObjects);
        QVERIFY(root.children().isEmpty());
        QVERIFY(libav);
    }

    void fivePlayersInTwentyProcesses()
    {
        // Each run asks five decoders for 30 pictures a second of real time;
        // an instrumented build decodes slower than that beside the rest of
        // the suite. The players' code runs under the sanitizers in the
        // cases above.
        if (test::kAddressSanitizer || test::kThreadSanitizer)
            QSKIP("real-time playback rates are judged in the plain build only");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QStringList clips{dir.filePath("screen.mp4"), dir.filePath("cam1.mp4"), dir.filePath("cam2.mp4"),
                          dir.filePath("cam3.mp4"), dir.filePath("iphone.mp4")};
        QVERIFY(makeClip(clips[0], QSize(1920, 1080), 6, true));
        for (int i = 1; i <= 3; ++i)
            QVERIFY(makeClip(clips[i], QSize(640, 360), 6, false));
        QVERIFY(makeClip(clips[4], QSize(444, 960), 6, false));

        test::PulseAudioServer pulse;
        QString error;
        QVERIFY2(pulse.start(&error), qPrintable(error));
        QProcessEnvironment env = pulse.clientEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");

        const QString runner = test::TestEnv::binaryDir() + "/tests/stage/preview_players_run";
        int failed = 0;
        QStringList report;
        for (int run = 0; run < 20; ++run) {
            QByteArray out;
            const int rc = test::runProcess(runner, QStringList{"15", "1.5"} + clips, &out, 180000, {}, env);
            if (rc != 0) {
                ++failed;
                report << QStringLiteral("run %1 exit %2:\n%3").arg(run).arg(rc).arg(QString::fromUtf8(out));
            } else if (run == 0) {
                qInfo().noquote() << out;
            }
        }
        QVERIFY2(failed == 0, qPrintable(report.join("\n")));
    }
};

VELMARINTH_TEST_MAIN(TestPreviewPlayers)
#include "tst_preview_players.moc"
