// The composite encoder's command and the audio filter of the project's two
// tracks.

#include "recording/render/CompositeEncoderCommand.h"
#include "tests/support/TestMain.h"

#include <QtTest>

#include <limits>

using namespace velmarinth::recording;

// Pins the ffmpeg argument list for the composite encoder and the filter string made from two
// track mixes. Order is part of the contract, because ffmpeg applies options to the next input or
// output named. One test compares a whole list without audio, another cuts the list at pipe:0 and
// a VIDEO marker to compare the pieces around them, and the last checks the filter builder without
// building a command.
class TestCompositeEncoderCommand : public QObject {
    Q_OBJECT

private slots:
    void withoutAudio()
    {
        const QStringList args = encoderCommandArgs(QSize(1280, 720), 30, "nv12", QString(), 0.0, 12.5, QString(),
                                                    {"V1", "V2"}, "/out/x.mp4");
        // The tags are expected twice: before -i they describe the raw pipe input, which carries
        // no colour data of its own, and after the encoder arguments they mark the output.
        const QStringList tags{"-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
                               "-color_range", "tv"};
        QStringList expected{"-y", "-v", "error", "-nostats", "-f", "rawvideo", "-pix_fmt", "nv12", "-s", "1280x720",
                             "-r", "30"};
        // Times are printed with three decimals, so 12.5 becomes 12.500. The caller's encoder
        // arguments pass through unchanged between -an and the output tags.
        expected << tags << "-i" << "pipe:0" << "-map" << "0:v:0" << "-an" << "V1" << "V2" << tags << "-t"
                 << "12.500" << "-movflags" << "+faststart" << "/out/x.mp4";
        QCOMPARE(args, expected);
    }

    void withAudio_data()
    {
        QTest::addColumn<double>("start");
        QTest::addColumn<double>("length");
        QTest::addColumn<QString>("filter");
        QTest::addColumn<QStringList>("audioPart"); // from the second input to the video arguments
        QTest::addColumn<QStringList>("tail");      // after the output colour tags
        // The question mark in 1:a:0? makes the audio map optional, so a recording without sound
        // does not make ffmpeg fail.
        QTest::newRow("from the start: no -ss")
            << 0.0 << 3.0 << QString()
            << QStringList{"-t", "3.000", "-i", "/rec.mp4", "-map", "0:v:0", "-map", "1:a:0?", "-c:a", "aac", "-b:a", "192k"}
            << QStringList{"-t", "3.000", "-movflags", "+faststart", "/o.mp4"};
        // -ss and -t stand before -i, so they seek and limit the recording input. The second -t
        // limits the output.
        QTest::newRow("trimmed, filtered")
            << 1.25 << 2.5 << "volume=0.500"
            << QStringList{"-ss", "1.250", "-t", "2.500", "-i", "/rec.mp4", "-map", "0:v:0", "-map", "1:a:0?", "-af",
                           "volume=0.500", "-c:a", "aac", "-b:a", "192k"}
            << QStringList{"-t", "2.500", "-movflags", "+faststart", "/o.mp4"};
        // A length of 0 means no limit: both -t options are left out instead of being written as
        // 0.000.
        QTest::newRow("no length") << 0.0 << 0.0 << QString()
                                   << QStringList{"-i", "/rec.mp4", "-map", "0:v:0", "-map", "1:a:0?", "-c:a", "aac", "-b:a", "192k"}
                                   << QStringList{"-movflags", "+faststart", "/o.mp4"};
    }

    void withAudio()
    {
        QFETCH(double, start);
        QFETCH(double, length);
        QFETCH(QString, filter);
        QFETCH(QStringList, audioPart);
        QFETCH(QStringList, tail);
        const QStringList args =
            encoderCommandArgs(QSize(320, 180), 30, "nv12", "/rec.mp4", start, length, filter, {"VIDEO"}, "/o.mp4");
        const qsizetype pipe = args.indexOf("pipe:0");
        const qsizetype video = args.indexOf("VIDEO");
        QVERIFY(pipe > 0 && video > pipe);
        QCOMPARE(args.mid(pipe + 1, video - pipe - 1), audioPart);
        QCOMPARE(args.mid(video + 9), tail); // VIDEO, then eight colour-tag elements
    }

    void audioFilter_data()
    {
        QTest::addColumn<double>("gain");
        QTest::addColumn<bool>("systemDenoise");
        QTest::addColumn<bool>("micDenoise");
        QTest::addColumn<QString>("expected");
        QTest::newRow("unity") << 1.0 << false << false << "";
        QTest::newRow("half") << 0.5 << false << false << "volume=0.500";
        QTest::newRow("within 0.001 of unity") << 1.0005 << false << false << "";
        // The gain is held between 0 and 3, so 7 becomes 3.000 and, in the next row, -1 becomes
        // 0.000.
        QTest::newRow("above 3") << 7.0 << false << false << "volume=3.000";
        QTest::newRow("negative") << -1.0 << false << false << "volume=0.000";
        QTest::newRow("gain and denoise") << 2.0 << true << false << "volume=2.000,afftdn=nf=-25";
        // Denoising either track adds the same filter. With unity gain it stands alone, without a
        // leading comma.
        QTest::newRow("microphone denoise alone") << 1.0 << false << true << "afftdn=nf=-25";
        // A gain that is not a number drops the volume filter, which keeps an unusable value out
        // of the ffmpeg command.
        QTest::newRow("gain not a number") << std::numeric_limits<double>::quiet_NaN() << false << false << "";
    }

    void audioFilter()
    {
        QFETCH(double, gain);
        QFETCH(bool, systemDenoise);
        QFETCH(bool, micDenoise);
        QFETCH(QString, expected);
        AudioTrackMix system;
        system.gain = gain;
        system.denoise = systemDenoise;
        AudioTrackMix mic;
        mic.denoise = micDenoise;
        QCOMPARE(composeAudioFilter(system, mic), expected);
    }
};

VELMARINTH_TEST_MAIN_CORE(TestCompositeEncoderCommand)
#include "tst_composite_encoder_command.moc"
