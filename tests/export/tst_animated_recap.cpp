// The animated recap: which pictures it takes (explicit ones, else the
// session's keyframes; only files inside the session folder or the roots it
// is given; at most 40), the ffmpeg arguments and filter graph, and real
// renders read back with ffprobe (length, size, pixel format, frame rate).

#include "recording/export/AnimatedRecap.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

QString makePicture(const QString &path, QRgb colour, int w = 640, int h = 360)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return image.save(path) ? QFileInfo(path).canonicalFilePath() : QString();
}

void writeSessionJson(const QString &folder, const QJsonArray &keyframes)
{
    QFile file(folder + "/session.json");
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(QJsonObject {{"session_id", "s"}, {"keyframes", keyframes}}).toJson());
}

QString slideChain(int i)
{
    return QString("[%1:v]scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2:"
                   "color=black,zoompan=z='min(1+0.002821*on,1.22)':x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':d=1:"
                   "s=1920x1080:fps=30,setsar=1[v%1]")
        .arg(i);
}

struct Probe {
    double duration = 0;
    int width = 0;
    int height = 0;
    QString pixFmt;
    QString frameRate;
};

Probe probe(const QString &path)
{
    QByteArray output;
    test::runProcess("ffprobe",
                     {"-v", "error", "-select_streams", "v:0", "-show_entries",
                      "stream=width,height,pix_fmt,r_frame_rate:format=duration", "-of", "json", path},
                     &output);
    const QJsonObject root = QJsonDocument::fromJson(output).object();
    const QJsonObject stream = root.value("streams").toArray().at(0).toObject();
    Probe p;
    p.duration = root.value("format").toObject().value("duration").toString().toDouble();
    p.width = stream.value("width").toInt();
    p.height = stream.value("height").toInt();
    p.pixFmt = stream.value("pix_fmt").toString();
    p.frameRate = stream.value("r_frame_rate").toString();
    return p;
}

} // namespace

class TestAnimatedRecap : public QObject {
    Q_OBJECT

private slots:
    void threePictureGraph()
    {
        QCOMPARE(animatedRecapFilterGraph(3),
                 slideChain(0) + ";" + slideChain(1) + ";" + slideChain(2) + ";"
                     + "[v0][v1]xfade=transition=fade:duration=0.60:offset=2.00[x1];"
                       "[x1][v2]xfade=transition=fade:duration=0.60:offset=4.00[vout]");
        QCOMPARE(animatedRecapFilterGraph(1), slideChain(0));
    }

    // Each input is read at 30 frames per second and never as a numbered
    // sequence; one picture maps [v0], two or more [vout].
    void arguments()
    {
        const QStringList one = animatedRecapArguments({"/s/100%d/a.png"}, "/out/recap.mp4");
        QCOMPARE(one,
                 (QStringList {"-hide_banner", "-loglevel", "error", "-y", "-xerror", "-framerate", "30", "-loop", "1", "-t",
                               "2.60", "-f", "image2", "-pattern_type", "none", "-i", "/s/100%d/a.png", "-filter_complex",
                               slideChain(0), "-map", "[v0]", "-an", "-pix_fmt", "yuv420p", "-r", "30",
                               "/out/recap.mp4"}));
        const QStringList two = animatedRecapArguments({"/s/a.png", "/s/b.png"}, "/out/recap.mp4");
        QCOMPARE(two.at(two.indexOf("-map") + 1), QString("[vout]"));
    }

    // 41 pictures on disk: the first 40 become inputs, slides v0..v39 with
    // cross-fades x1..x38 and vout.
    void fortyPicturesAtMost()
    {
        QTemporaryDir dir;
        QStringList explicitPictures;
        for (int i = 0; i < 41; ++i)
            explicitPictures << makePicture(dir.filePath(QString("p%1.png").arg(i, 2, 10, QChar('0'))), qRgb(i, 0, 0), 8, 8);
        const QStringList pictures = collectAnimatedRecapPictures(dir.path(), explicitPictures);
        QCOMPARE(pictures, explicitPictures.mid(0, 40));
        const QStringList args = animatedRecapArguments(pictures, dir.filePath("out.mp4"));
        QCOMPARE(args.count("-i"), 40);
        const QString graph = args.at(args.indexOf("-filter_complex") + 1);
        QVERIFY(graph.contains("setsar=1[v39];") && !graph.contains("[v40]"));
        QVERIFY(graph.contains("offset=78.00[vout]") && graph.contains("[x38]") && !graph.contains("[x39]"));
    }

    // Where pictures come from, and which are refused.
    void collecting()
    {
        QTemporaryDir dir;
        const QString base = dir.filePath("sessions/20260310_091500");
        const QString kf1 = makePicture(base + "/keyframes/kf_001.png", qRgb(1, 2, 3), 8, 8);
        const QString kf2 = makePicture(base + "/keyframes/kf_002.png", qRgb(1, 2, 3), 8, 8);
        const QString pin = makePicture(base + "/screenshots/pin.jpg", qRgb(1, 2, 3), 8, 8);
        const QString outside = makePicture(dir.filePath("elsewhere/secret.png"), qRgb(1, 2, 3), 8, 8);
        const QString other = makePicture(dir.filePath("sessions/recap_20260310_100000/x.png"), qRgb(1, 2, 3), 8, 8);
        QVERIFY(QFile::link(outside, base + "/keyframes/link.png"));

        // Relative explicit pictures are read from the base folder, absolute
        // ones as they are; missing ones and ones outside are skipped.
        QCOMPARE(collectAnimatedRecapPictures(base, {"keyframes/kf_002.png", "", pin, base + "/gone.png", outside,
                                                     "keyframes/link.png", other}),
                 (QStringList {kf2, pin}));
        // A further root (the sessions folder) admits its files.
        QCOMPARE(collectAnimatedRecapPictures(base, {other}, {dir.filePath("sessions")}), QStringList {other});

        // None of the explicit ones usable: the keyframes of session.json,
        // skipping empty, missing and escaping frame paths.
        writeSessionJson(base, {QJsonObject {{"frame_path", ""}}, QJsonObject {{"frame_path", "keyframes/kf_001.png"}},
                                QJsonObject {{"frame_path", "keyframes/missing.png"}},
                                QJsonObject {{"frame_path", "../../elsewhere/secret.png"}},
                                QJsonObject {{"frame_path", "keyframes/link.png"}},
                                QJsonObject {{"frame_path", "keyframes/kf_002.png"}}});
        QCOMPARE(collectAnimatedRecapPictures(base, {base + "/gone.png", outside}), (QStringList {kf1, kf2}));

        test::LogCapture log;
        QString why;
        writeSessionJson(base, {QJsonObject {{"frame_path", "keyframes/missing.png"}}});
        QVERIFY(collectAnimatedRecapPictures(base, {}, {}, &why).isEmpty());
        QCOMPARE(why, QString("no snapshot images to animate"));
        QCOMPARE(log.count("recap: no snapshot images to animate in"), 1);
        QFile::remove(base + "/session.json");
        QVERIFY(collectAnimatedRecapPictures(base, {}, {}, &why).isEmpty());
        QCOMPARE(why, QString("no explicit frames and no session.json"));
        QCOMPARE(log.count("recap: no explicit frames and no"), 1);

        // A session.json that links out of the folder is not read, even
        // when the pictures it lists lie inside; one that links to a file
        // inside is.
        const QString elsewhere = dir.filePath("elsewhere");
        writeSessionJson(elsewhere, {QJsonObject {{"frame_path", "keyframes/kf_001.png"}}});
        QVERIFY(QFile::link(elsewhere + "/session.json", base + "/session.json"));
        why.clear();
        QVERIFY(collectAnimatedRecapPictures(base, {}, {}, &why).isEmpty());
        QCOMPARE(why, QString("no explicit frames and no session.json"));
        QVERIFY(QFile::remove(base + "/session.json"));
        QVERIFY(QFile::copy(elsewhere + "/session.json", base + "/kept.json"));
        QVERIFY(QFile::link("kept.json", base + "/session.json"));
        QCOMPARE(collectAnimatedRecapPictures(base, {}, {}, &why), QStringList {kf1});
    }

    // Real renders: 2.60 s for one picture, 4.60 s for two, 1920 x 1080,
    // yuv420p, 30 fps; a "%" in the folder name changes nothing.
    void renders_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<double>("seconds");
        QTest::newRow("one picture") << 1 << 2.60;
        QTest::newRow("two pictures") << 2 << 4.60;
    }
    void renders()
    {
        QFETCH(int, count);
        QFETCH(double, seconds);
        QTemporaryDir dir;
        const QString base = dir.filePath("take 100%d");
        QStringList pictures;
        // The recap's own pictures are JPEGs of quality 85 named like pin_001.jpg.
        QImage first(1280, 720, QImage::Format_RGB32);
        first.fill(qRgb(200, 40, 40));
        QDir().mkpath(base);
        QVERIFY(first.save(base + "/pin_001.jpg", "JPG", 85));
        pictures << base + "/pin_001.jpg";
        if (count > 1)
            pictures << makePicture(base + "/b.jpg", qRgb(40, 40, 200), 600, 900);
        const QString output = dir.filePath("recap.mp4");
        QVERIFY(renderAnimatedRecap(base, output, "ffmpeg", pictures));
        const Probe p = probe(output);
        QVERIFY2(qAbs(p.duration - seconds) < 0.05, qPrintable(QString::number(p.duration)));
        QCOMPARE(p.width, 1920);
        QCOMPARE(p.height, 1080);
        QCOMPARE(p.pixFmt, QString("yuv420p"));
        QCOMPARE(p.frameRate, QString("30/1"));
    }

    // Failures are reported: ffmpeg missing, or a picture it cannot decode
    // (at once: a looped undecodable picture used to be retried until the
    // five-minute time-out).
    void failures()
    {
        QTemporaryDir dir;
        const QString picture = makePicture(dir.filePath("a.png"), qRgb(1, 1, 1), 64, 36);
        test::LogCapture log;
        QVERIFY(!renderAnimatedRecap(dir.path(), dir.filePath("x.mp4"), dir.filePath("no-ffmpeg"), {picture}));
        QCOMPARE(log.count("recap render: ffmpeg failed to start"), 1);

        QFile broken(dir.filePath("broken.png"));
        QVERIFY(broken.open(QIODevice::WriteOnly));
        broken.write("not a picture at all");
        broken.close();
        QVERIFY(!renderAnimatedRecap(dir.path(), dir.filePath("y.mp4"), "ffmpeg", {broken.fileName()}));
        QCOMPARE(log.count("recap render failed rc="), 1);
    }
};

VELMARINTH_TEST_MAIN(TestAnimatedRecap)
#include "tst_animated_recap.moc"
