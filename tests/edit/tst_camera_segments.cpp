// The camera segment files of a project that exist, the one that covers a
// moment, and the rule that keeps project paths inside the session folder.

#include "recording/edit/CameraSegments.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace velmarinth::recording;

namespace {

// Creates the file or empties an existing one, then leaves one byte in it. QVERIFY returns from
// this helper alone, so after a failed open the test is marked as failed but the caller runs on.
// The file is closed when f goes out of scope, before the caller uses the path.
void touch(const QString &path)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("x");
}

} // namespace

class TestCameraSegments : public QObject {
    Q_OBJECT

private slots:
    void indexAt_data()
    {
        QTest::addColumn<double>("t");
        QTest::addColumn<int>("expected");
        QTest::newRow("inside the first") << 4.9 << 0;
        // The end is exclusive: 5000 ms is the first moment the segment no longer covers, so 5.0
        // gives -1 and not 0.
        QTest::newRow("at the first's end") << 5.0 << -1;
        QTest::newRow("in the gap") << 7.0 << -1;
        QTest::newRow("at the second's start") << 8.0 << 1;
        QTest::newRow("open to the end") << 100.0 << 1;
        QTest::newRow("before every segment") << -0.5 << -1;
    }

    void indexAt()
    {
        QFETCH(double, t);
        QFETCH(int, expected);
        // Segments are in milliseconds, the queried time in seconds. The first covers 0 to 5 s,
        // the second starts at 8 s, and its end of 0 means open.
        const std::vector<CameraSegmentFile> files{{"a.mov", 0, 5000}, {"b.mov", 8000, 0}};
        QCOMPARE(cameraSegmentIndexAt(files, t), expected);
        QCOMPARE(cameraSegmentIndexAt({}, t), -1);
    }

    void existingSegments()
    {
        QTemporaryDir dir;
        touch(dir.filePath("webcam.mov"));
        touch(dir.filePath("webcam_3.mov"));
        CameraLayer camera;
        // Listed out of time order, and webcam_2.mov is not on disk. The result must be sorted by
        // offset, with the missing file left out.
        camera.segments = {{"webcam_3.mov", 9000, 0}, {"webcam.mov", 0, 4000}, {"webcam_2.mov", 4000, 0}};
        // Has to exist before the call below, or the message about the skipped file would not be
        // counted.
        velmarinth::test::LogCapture log;
        const std::vector<CameraSegmentFile> files = existingCameraSegments(camera, dir.path(), "ignored.mov");
        QCOMPARE(files.size(), size_t(2));
        // Returned paths are canonical. The temporary folder may itself be reached through a link,
        // so the expected path is resolved as well.
        QCOMPARE(files[0].path, QFileInfo(dir.filePath("webcam.mov")).canonicalFilePath());
        QCOMPARE(files[0].offsetMs, 0);
        // Losing the file at 4000 leaves a gap up to 9000; the first segment is not stretched over
        // it.
        QCOMPARE(files[0].endMs, 4000);
        QCOMPARE(files[1].path, QFileInfo(dir.filePath("webcam_3.mov")).canonicalFilePath());
        QCOMPARE(files[1].offsetMs, 9000);
        QCOMPARE(files[1].endMs, 0);
        QCOMPARE(log.count("camera segment file missing — skipped ·"), 1);

        // Without segments or a track: the fallback track, from 0, open.
        const std::vector<CameraSegmentFile> fallback = existingCameraSegments(CameraLayer{}, dir.path(), "webcam.mov");
        QCOMPARE(fallback.size(), size_t(1));
        QCOMPARE(fallback[0].offsetMs, 0);
        QCOMPARE(fallback[0].endMs, 0);
    }

    // Paths from project.json name files of the session only.
    void confinedToTheSession_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("relative") << "clip.mov" << true;
        QTest::newRow("subfolder") << "sub/clip.mov" << true;
        // The session folder has no name yet when the rows are built, so the test function fills
        // in these markers.
        QTest::newRow("absolute inside") << "@SESSION@/clip.mov" << true;
        QTest::newRow("absolute outside") << "@OUTSIDE@/secret.mov" << false;
        QTest::newRow("dot-dot") << "../outside/secret.mov" << false;
        // This leads to a clip.mov that exists inside the session and is refused all the same,
        // because of the dot-dot.
        QTest::newRow("dot-dot back inside") << "sub/../clip.mov" << false;
        QTest::newRow("link leading out") << "escape.mov" << false;
        QTest::newRow("link to a folder outside") << "outlink/secret.mov" << false;
        QTest::newRow("URL") << "file:///etc/passwd" << false;
        QTest::newRow("protocol") << "http://example.invalid/x.mov" << false;
        QTest::newRow("control character") << "clip\n.mov" << false;
        QTest::newRow("a folder") << "sub" << false;
        QTest::newRow("a FIFO") << "pipe.mov" << false;
        QTest::newRow("missing") << "nothing.mov" << false;
        QTest::newRow("empty") << "" << false;
    }

    void confinedToTheSession()
    {
        QFETCH(QString, path);
        QFETCH(bool, accepted);
        QTemporaryDir root;
        const QString session = root.filePath("session");
        const QString outside = root.filePath("outside");
        QVERIFY(QDir().mkpath(session + "/sub"));
        QVERIFY(QDir().mkpath(outside));
        touch(session + "/clip.mov");
        touch(session + "/sub/clip.mov");
        touch(outside + "/secret.mov");
        // The first argument is the target, the second the link to create.
        QVERIFY(QFile::link(outside + "/secret.mov", session + "/escape.mov"));
        QVERIFY(QFile::link(outside, session + "/outlink"));
        QCOMPARE(::mkfifo(QFile::encodeName(session + "/pipe.mov").constData(), 0600), 0);
        path.replace("@SESSION@", session).replace("@OUTSIDE@", outside);

        const QString got = sessionMediaPath(session, path);
        QCOMPARE(!got.isEmpty(), accepted);
        // The slash after the folder keeps a sibling such as "session2" from passing as inside.
        if (accepted)
            QVERIFY(got.startsWith(QFileInfo(session).canonicalFilePath() + "/"));

        // A camera segment with that path counts as missing.
        CameraLayer camera;
        camera.segments = {{path, 0, 0}};
        // The fallback track is empty too, so nothing can stand in for a refused path and the list
        // stays empty.
        QCOMPARE(existingCameraSegments(camera, session, {}).size(), size_t(accepted && !path.isEmpty() ? 1 : 0));
        QCOMPARE(sessionMediaPath(QString(), "clip.mov"), QString());
    }
};

VELMARINTH_TEST_MAIN_CORE(TestCameraSegments)
#include "tst_camera_segments.moc"
