// The preview's real players (Qt Multimedia over GStreamer), five at once as
// an edited take needs them: a 1080p screen recording with sound on a
// PulseAudio null sink, three camera segments and a 444 x 960 iPhone clip,
// each loaded, sought to a frame and played, in twenty fresh processes.
// Every run must show each clip's sought frame and then its frames at 30 a
// second (preview_players_run judges counts, never elapsed time).

#include "foundation/AppPaths.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestMain.h"

#include <QTemporaryDir>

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

} // namespace

class TestPreviewPlayers : public QObject {
    Q_OBJECT

private slots:
    void fivePlayersInTwentyProcesses()
    {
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

VELMARINTH_TEST_MAIN_CORE(TestPreviewPlayers)
#include "tst_preview_players.moc"
