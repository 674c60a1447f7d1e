// Click snapshots of a desktop take, over a test-made 1920 × 1080 testsrc2
// recording: the crop arithmetic, the records, the pictures against an
// independent ffmpeg decode, failed runs through a scripted stand-in for
// ffmpeg, and the file rules (inputs only as files inside the session
// folder; pictures renamed into place, so a link there is replaced).

#include "foundation/AppPaths.h"
#include "recording/archive/ClickSnapshots.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

struct Event {
    double t;
    double x;
    double y;
    int type;
};

void writeClicks(const QString &path, const QList<Event> &events, int videoW = 1920, int videoH = 1080)
{
    QJsonArray array;
    for (const Event &e : events)
        array.append(QJsonObject {{"t", e.t}, {"x", e.x}, {"y", e.y}, {"type", e.type}});
    const QJsonObject root {{"version", 1},
                            {"t0_basis", "recording_start"},
                            {"geometry",
                             QJsonObject {{"originXpts", 0}, {"originYpts", 0}, {"pxPerPt", 1}, {"videoW", videoW},
                                          {"videoH", videoH}}},
                            {"events", array}};
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(root).toJson());
}

// A one-pixel-per-press log: every press at the frame centre.
QList<Event> pressesAt(std::initializer_list<double> times, double x = 960, double y = 540)
{
    QList<Event> events;
    for (double t : times)
        events.append({t, x, y, 1});
    return events;
}

QImage decodeAt(const QString &video, const QString &seconds, const QString &out)
{
    QByteArray log;
    const int rc = test::runProcess(AppPaths::ffmpegPath(),
                                    {"-hide_banner", "-loglevel", "error", "-ss", seconds, "-i", video, "-frames:v",
                                     "1", "-y", out},
                                    &log);
    if (rc != 0)
        qWarning() << log;
    return QImage(out);
}

QStringList entries(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::System | QDir::Hidden, QDir::Name);
}

} // namespace

class TestClickSnapshots : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    QString m_video; // 12 s of testsrc2, 1920 × 1080 at 30 fps

    // A session folder holding a hard link of the test recording (a real
    // file inside the folder, no copy) and the given clicks.
    QString makeSession(const QString &name, const QList<Event> &events, int videoW = 1920)
    {
        const QString dir = m_tmp.filePath(name);
        QDir().mkpath(dir);
        if (::link(QFile::encodeName(m_video).constData(), QFile::encodeName(dir + "/recording.mp4").constData()) != 0)
            qWarning() << "could not link the recording";
        writeClicks(dir + "/clicks.json", events, videoW);
        return dir;
    }

    // A stand-in for ffmpeg: runs `body` (sh) with the real ffmpeg as $FF.
    QString fakeFfmpeg(const QString &name, const QString &body)
    {
        const QString path = m_tmp.filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return {};
        file.write(QStringLiteral("#!/bin/sh\nFF='%1'\nHERE=\"$(dirname \"$0\")\"\n%2\n")
                       .arg(AppPaths::ffmpegPath(), body)
                       .toUtf8());
        file.close();
        file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
        return path;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(!AppPaths::ffmpegPath().isEmpty());
        m_video = m_tmp.filePath("source.mp4");
        QByteArray log;
        const int rc = test::runProcess(AppPaths::ffmpegPath(),
                                        {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                         "testsrc2=size=1920x1080:rate=30:duration=12", "-c:v", "libx264", "-preset",
                                         "ultrafast", "-g", "30", "-pix_fmt", "yuv420p", "-y", m_video},
                                        &log, 300000);
        QVERIFY2(rc == 0, log.constData());
    }

    // The crop: the video size ÷ 1.8 rounded half away from zero and made
    // even, at a rounded, even offset kept inside the frame.
    void cropArithmetic_data()
    {
        QTest::addColumn<int>("videoW");
        QTest::addColumn<int>("videoH");
        QTest::addColumn<double>("cx");
        QTest::addColumn<double>("cy");
        QTest::addColumn<QRect>("crop");
        QTest::newRow("centre of 1920x1080") << 1920 << 1080 << 0.5 << 0.5 << QRect(426, 240, 1066, 600);
        QTest::newRow("clamped low") << 1920 << 1080 << 0.25 << 0.25 << QRect(0, 0, 1066, 600);
        QTest::newRow("clamped high") << 1920 << 1080 << 0.75 << 0.75 << QRect(854, 480, 1066, 600);
        // 711.67 → 712; 400.56 → 401 → 400; 640.5 − 356 = 284.5 → 285 → 284;
        // 360.5 − 200 = 160.5 → 161 → 160.
        QTest::newRow("odd size, halves away from zero") << 1281 << 721 << 0.5 << 0.5 << QRect(284, 160, 712, 400);
        // 5 ÷ 1.8 = 2.78 → 3 → 2; 2.5 − 1 = 1.5 → 2.
        QTest::newRow("smallest crop") << 5 << 5 << 0.5 << 0.5 << QRect(2, 2, 2, 2);
        QTest::newRow("narrower than the smallest crop") << 1 << 1 << 0.5 << 0.5 << QRect(0, 0, 2, 2);
    }
    void cropArithmetic()
    {
        QFETCH(int, videoW);
        QFETCH(int, videoH);
        QFETCH(double, cx);
        QFETCH(double, cy);
        QFETCH(QRect, crop);
        QCOMPARE(clickSnapshotCrop(videoW, videoH, cx, cy), crop);
    }

    void ffmpegArguments()
    {
        const QStringList args = clickSnapshotFfmpegArgs(5375, "file:/s/recording.mp4", "file:/s/keyframes/x.png");
        QCOMPARE(args,
                 QStringList({"-hide_banner", "-loglevel", "error", "-ss", "5.375", "-i", "file:/s/recording.mp4",
                              "-frames:v", "1", "-update", "1", "-y", "file:/s/keyframes/x.png"}));
        QCOMPARE(clickSnapshotFfmpegArgs(700, "v", "o").at(4), QStringLiteral("0.700"));
        QCOMPARE(clickSnapshotFfmpegArgs(0, "v", "o").at(4), QStringLiteral("0.000"));
    }

    // One click at 5000 ms in the middle: one segment 4550–6200 ms, the frame
    // at 5.375 s equal to ffmpeg's own decode, a 360-pixel thumbnail of the
    // crop, and the record of that snapshot.
    void oneClickInTheMiddle()
    {
        const QString dir = makeSession("centre", pressesAt({5000}));
        test::LogCapture log;
        const QJsonArray result = extractClickSnapshots(dir, dir + "/clicks.json", dir + "/recording.mp4",
                                                        AppPaths::ffmpegPath());
        QCOMPARE(result.size(), 1);
        const QJsonObject kf = result.at(0).toObject();
        QCOMPARE(kf.value("id").toString(), QStringLiteral("kf_001"));
        QCOMPARE(kf.value("timestamp_ms").toInteger(), 5375);
        QCOMPARE(kf.value("source").toString(), QStringLiteral("click"));
        QCOMPARE(kf.value("frame_path").toString(), QStringLiteral("keyframes/kf_001.png"));
        QCOMPARE(kf.value("thumbnail_path").toString(), QStringLiteral("keyframes/kf_001_thumb.png"));
        QCOMPARE(kf.value("click_position").toObject(), (QJsonObject {{"x", 960}, {"y", 540}}));
        QCOMPARE(kf.value("source_rect").toObject(), (QJsonObject {{"x", 426}, {"y", 240}, {"w", 1066}, {"h", 600}}));
        QCOMPARE(kf.value("pin_number"), QJsonValue(QJsonValue::Null));
        QCOMPARE(kf.value("ocr_text").toString(), QString());

        const QImage frame(dir + "/keyframes/kf_001.png");
        QCOMPARE(frame.size(), QSize(1920, 1080));
        const QImage reference = decodeAt(dir + "/recording.mp4", "5.375", m_tmp.filePath("reference.png"));
        QVERIFY(!reference.isNull());
        QCOMPARE(frame.convertToFormat(QImage::Format_RGB32), reference.convertToFormat(QImage::Format_RGB32));

        const QImage thumb(dir + "/keyframes/kf_001_thumb.png");
        QCOMPARE(thumb.width(), 360);
        QCOMPARE(thumb.convertToFormat(QImage::Format_RGB32),
                 frame.copy(426, 240, 1066, 600)
                     .scaledToWidth(360, Qt::SmoothTransformation)
                     .convertToFormat(QImage::Format_RGB32));
        // Nothing else is left in the folder (no temporary names).
        QCOMPARE(entries(dir + "/keyframes"), QStringList({"kf_001.png", "kf_001_thumb.png"}));
        QCOMPARE(log.count("Generated 1 click snapshots in"), 1);
    }

    // A click near the corner: the centre is clamped to (0.25, 0.25), so the
    // crop starts at the origin; the position is the clamped centre.
    void clickNearTheCorner()
    {
        const QString dir = makeSession("corner", pressesAt({3000}, 96, 54));
        const QJsonArray result = extractClickSnapshots(dir, dir + "/clicks.json", dir + "/recording.mp4",
                                                        AppPaths::ffmpegPath());
        QCOMPARE(result.size(), 1);
        const QJsonObject kf = result.at(0).toObject();
        QCOMPARE(kf.value("source_rect").toObject(), (QJsonObject {{"x", 0}, {"y", 0}, {"w", 1066}, {"h", 600}}));
        QCOMPARE(kf.value("click_position").toObject(), (QJsonObject {{"x", 480}, {"y", 270}}));
    }

    // Inputs that give nothing: no array, no keyframes folder, and only the
    // missing file says so.
    void nothingToExtract_data()
    {
        QTest::addColumn<QList<Event>>("events");
        QTest::addColumn<int>("videoW");
        QTest::addColumn<bool>("removeClicks");
        QTest::addColumn<int>("missingLines");
        QTest::newRow("moves only") << QList<Event> {{1000, 10, 10, 0}, {2000, 900, 500, 0}} << 1920 << false << 0;
        QTest::newRow("videoW 0") << pressesAt({5000}) << 0 << false << 0;
        QTest::newRow("no clicks.json") << pressesAt({5000}) << 1920 << true << 1;
    }
    void nothingToExtract()
    {
        QFETCH(QList<Event>, events);
        QFETCH(int, videoW);
        QFETCH(bool, removeClicks);
        QFETCH(int, missingLines);
        const QString dir = makeSession(QStringLiteral("nothing_%1").arg(QTest::currentDataTag()).replace(' ', '_'),
                                        events, videoW);
        if (removeClicks)
            QFile::remove(dir + "/clicks.json");
        test::LogCapture log;
        const QJsonArray result = extractClickSnapshots(dir, dir + "/clicks.json", dir + "/recording.mp4",
                                                        AppPaths::ffmpegPath());
        QVERIFY(result.isEmpty());
        QVERIFY(!QFileInfo::exists(dir + "/keyframes"));
        QCOMPARE(log.count("no clicks.json at"), missingLines);
        QCOMPARE(log.count("Generated"), 0);
    }

    // Runs that fail are skipped and the numbering stays consecutive among
    // the pictures written: the first segment's run fails, the second is
    // kf_001. A run that exits 0 without a picture is a failure too.
    void failedRunsAreSkipped_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("written");
        QTest::addColumn<QString>("failure");
        QTest::newRow("first run fails") << "if [ ! -e \"$HERE/ran_once\" ]; then : > \"$HERE/ran_once\"; "
                                            "echo broken >&2; exit 1; fi\nexec \"$FF\" \"$@\""
                                         << 1 << "snapshot extract failed at 2.875 s rc= 1";
        QTest::newRow("exit 0 without a picture") << "exit 0" << 0 << "snapshot extract failed at 2.875 s rc= 0";
        QTest::newRow("killed") << "kill -KILL $$" << 0 << "snapshot extract failed at 2.875 s rc= -1";
    }
    void failedRunsAreSkipped()
    {
        QFETCH(QString, body);
        QFETCH(int, written);
        QFETCH(QString, failure);
        const QString tag = QString::fromLatin1(QTest::currentDataTag()).replace(' ', '_');
        QDir().mkpath(m_tmp.filePath(tag));
        const QString ffmpeg = fakeFfmpeg(tag + "/ffmpeg", body);
        // Two clicks far apart: segments 2050–3700 (middle 2875) and
        // 7550–9200 ms (middle 8375).
        const QString dir = makeSession("fail_" + tag, pressesAt({2500, 8000}));
        test::LogCapture log;
        const QJsonArray result = extractClickSnapshots(dir, dir + "/clicks.json", dir + "/recording.mp4", ffmpeg);
        QCOMPARE(result.size(), written);
        QCOMPARE(log.count(failure), 1);
        if (written == 1) {
            const QJsonObject kf = result.at(0).toObject();
            QCOMPARE(kf.value("id").toString(), QStringLiteral("kf_001"));
            QCOMPARE(kf.value("timestamp_ms").toInteger(), (7550 + 9200) / 2);
            QCOMPARE(entries(dir + "/keyframes"), QStringList({"kf_001.png", "kf_001_thumb.png"}));
        } else {
            QCOMPARE(entries(dir + "/keyframes"), QStringList());
        }
    }

    void ffmpegThatDoesNotStart()
    {
        const QString dir = makeSession("nostart", pressesAt({5000}));
        test::LogCapture log;
        const QJsonArray result =
            extractClickSnapshots(dir, dir + "/clicks.json", dir + "/recording.mp4", m_tmp.filePath("no-ffmpeg"));
        QVERIFY(result.isEmpty());
        QCOMPARE(log.count("snapshot extract : ffmpeg failed to start · path="), 1);
        QCOMPARE(log.count("snapshot extract failed at 5.375 s rc= -1"), 1);
    }

    // A link where a picture goes is replaced, and what it pointed at is
    // left alone; a "%" in the folder's name is no picture pattern.
    void picturesAreRenamedIntoPlace()
    {
        const QString dir = makeSession("take%d 100%", pressesAt({5000}));
        const QString outside = m_tmp.filePath("outside.png");
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("keep me");
        file.close();
        QDir().mkpath(dir + "/keyframes");
        QVERIFY(QFile::link(outside, dir + "/keyframes/kf_001.png"));
        QVERIFY(QFile::link(outside, dir + "/keyframes/kf_001_thumb.png"));

        const QJsonArray result = extractClickSnapshots(dir, dir + "/clicks.json", dir + "/recording.mp4",
                                                        AppPaths::ffmpegPath());
        QCOMPARE(result.size(), 1);
        QVERIFY(!QFileInfo(dir + "/keyframes/kf_001.png").isSymLink());
        QVERIFY(!QFileInfo(dir + "/keyframes/kf_001_thumb.png").isSymLink());
        QCOMPARE(QImage(dir + "/keyframes/kf_001.png").size(), QSize(1920, 1080));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("keep me"));
        QCOMPARE(entries(dir + "/keyframes"), QStringList({"kf_001.png", "kf_001_thumb.png"}));
    }

    // clicks.json and recording.mp4 count only as regular files inside the
    // session folder: a link out of it is not followed.
    void inputsOutsideTheFolder()
    {
        const QString elsewhere = makeSession("elsewhere", pressesAt({5000}));
        {
            const QString dir = m_tmp.filePath("linked_clicks");
            QDir().mkpath(dir);
            QVERIFY(QFile::link(elsewhere + "/clicks.json", dir + "/clicks.json"));
            QVERIFY(::link(QFile::encodeName(m_video).constData(),
                           QFile::encodeName(dir + "/recording.mp4").constData())
                    == 0);
            test::LogCapture log;
            QVERIFY(extractClickSnapshots(dir, dir + "/clicks.json", dir + "/recording.mp4", AppPaths::ffmpegPath())
                        .isEmpty());
            QCOMPARE(log.count("no clicks.json at"), 1);
        }
        {
            const QString dir = m_tmp.filePath("linked_video");
            QDir().mkpath(dir);
            writeClicks(dir + "/clicks.json", pressesAt({5000}));
            QVERIFY(QFile::link(elsewhere + "/recording.mp4", dir + "/recording.mp4"));
            QVERIFY(extractClickSnapshots(dir, dir + "/clicks.json", dir + "/recording.mp4", AppPaths::ffmpegPath())
                        .isEmpty());
            QVERIFY(!QFileInfo::exists(dir + "/keyframes"));
        }
        {
            // A clicks.json path that names a file of another folder.
            const QString dir = m_tmp.filePath("other_clicks");
            QDir().mkpath(dir);
            test::LogCapture log;
            QVERIFY(extractClickSnapshots(dir, elsewhere + "/clicks.json", elsewhere + "/recording.mp4",
                                          AppPaths::ffmpegPath())
                        .isEmpty());
            QCOMPARE(log.count("no clicks.json at"), 1);
        }
    }
};

VELMARINTH_TEST_MAIN_CORE(TestClickSnapshots)
#include "tst_click_snapshots.moc"
