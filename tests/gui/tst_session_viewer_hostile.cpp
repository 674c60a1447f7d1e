// The session viewer over take folders that someone else filled: links that
// lead out of the folder and FIFOs in place of the recording, the camera and
// iPhone videos, project.json, the recap and its pictures, marks, the poster
// and the editor cache; a 1 GB project.json; empty, cut and 20000 x 20000
// videos; a recap of 100,000 items; folder and file names with a newline, a
// leading '-', bytes that are not UTF-8 or 255 bytes long.
//
// The viewer opens what it can and shows the no-recording placeholder for a
// video it cannot play; it never reads through a FIFO (a watchdog releases
// any reader that waits on one, and the case fails), never changes anything
// outside the folder nor any file of the folder (only its editor cache may
// gain files), and its GUI thread keeps turning: over the open, the jobs it
// starts and the viewer's end, the thread never works 1.5 s (3 s under
// AddressSanitizer) between two turns of a 10 ms timer, and no gap (working,
// waiting or starved of a core on a loaded machine) reaches 15 s.

#include "foundation/AppPaths.h"
#include "gui/SessionViewer.h"
#include "recording/edit/ProjectFile.h"
#include "recording/edit/ProjectFromRecording.h"
#include "tests/support/FifoWatchdog.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TreeSnapshot.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QTimer>
#include <QtTest>

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmarinth;
using velmarinth::test::snapshotTree;
using velmarinth::test::FifoWatchdog;
using velmarinth::test::runProcess;

namespace {

// Largest pause of the GUI thread's event loop allowed while a hostile take
// opens: far above any honest frame, far below a wait on a FIFO or a decode
// of a giant picture. AddressSanitizer makes the same work about twice as
// long, more on a loaded machine.
constexpr qint64 kMaxGapMs = test::kAddressSanitizer ? 3000 : 1500;
// However loaded the machine, nothing the viewer does may keep its GUI
// thread from turning this long (a wait on a file or a process would).
constexpr qint64 kMaxWallGapMs = 15000;

QByteArray bytesOf(const QString &path)
{
    return QFile::encodeName(path);
}

bool writeRaw(const QByteArray &path, const QByteArray &bytes)
{
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
    ::close(fd);
    return done == bytes.size();
}

QByteArray readRaw(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces every `from` in `bytes` by `to` (same length); the count.
int patchAll(QByteArray &bytes, const QByteArray &from, const QByteArray &to)
{
    int count = 0;
    for (qsizetype at = bytes.indexOf(from); at >= 0; at = bytes.indexOf(from, at + from.size())) {
        bytes.replace(at, to.size(), to);
        ++count;
    }
    return count;
}

QByteArray be16(int v)
{
    const char bytes[2] = {char((v >> 8) & 0xff), char(v & 0xff)};
    return QByteArray(bytes, 2);
}

QByteArray be32(quint32 v)
{
    return be16(int(v >> 16)) + be16(int(v & 0xffff));
}

// Measures the largest pause between the turns of the GUI thread's event
// loop, by a timer that asks to run every 10 ms, and how much of a pause the
// thread spent working: on a loaded machine a long pause can also be the
// thread waiting for a core, which is not the viewer's doing.
class GapMeter : public QObject {
public:
    GapMeter()
    {
        m_timer.setInterval(10);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 cpu = threadCpuMs();
            m_largest = qMax(m_largest, m_clock.restart());
            m_largestBusy = qMax(m_largestBusy, cpu - m_cpuAtTick);
            m_cpuAtTick = cpu;
        });
        m_clock.start();
        m_cpuAtTick = threadCpuMs();
        m_timer.start();
    }
    // The largest gap so far, counting the one still open.
    qint64 largest() const { return qMax(m_largest, m_clock.elapsed()); }
    // The most CPU time the GUI thread spent within one gap.
    qint64 largestBusy() const { return qMax(m_largestBusy, threadCpuMs() - m_cpuAtTick); }

private:
    static qint64 threadCpuMs()
    {
        timespec ts {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_largest = 0;
    qint64 m_largestBusy = 0;
    qint64 m_cpuAtTick = 0;
};

} // namespace

class SessionViewerHostileTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    int m_counter = 0;
    QByteArray m_clip;       // a 2 s 160x120 take with sound
    QByteArray m_giant;      // a 20000 x 20000 picture stream in a MOV
    QByteArray m_large;      // the same at 16000 x 16000
    QByteArray m_snapshot;   // a small PNG

    // A picture stream whose every header says `side` x `side`: made at
    // 64 x 48, then the JPEG frame headers, the sample description and the
    // track header are rewritten. Nothing that size may be allocated.
    QByteArray giantPicture(int side)
    {
        const QString small = m_tmp.filePath("giant.mov");
        QByteArray output;
        if (runProcess(AppPaths::ffmpegPath(),
                       {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                        "color=c=red:s=64x48:r=5:d=1", "-c:v", "mjpeg", "-f", "mov", "file:" + small},
                       &output, 120000)
            != 0)
            return {};
        QByteArray bytes = readRaw(small);
        // SOF0: marker, length 17, precision 8, height, width.
        const QByteArray sof("\xff\xc0\x00\x11\x08", 5);
        if (patchAll(bytes, sof + be16(48) + be16(64), sof + be16(side) + be16(side)) < 5)
            return {};
        const qsizetype entry = bytes.indexOf("jpeg");
        if (entry < 0 || bytes.mid(entry + 28, 4) != be16(64) + be16(48))
            return {};
        bytes.replace(entry + 28, 4, be16(side) + be16(side));
        const qsizetype tkhd = bytes.indexOf("tkhd");
        if (tkhd < 0 || bytes.mid(tkhd + 80, 8) != be32(64u << 16) + be32(48u << 16))
            return {};
        bytes.replace(tkhd + 80, 8, be32(quint32(side) << 16) + be32(quint32(side) << 16));
        return bytes;
    }

    struct Place {
        QString base;
        QString take;    // the folder the viewer opens
        QString outside; // beside it: what links lead to
        QList<QByteArray> fifos;
    };

    bool makeFifo(Place &place, const QString &path)
    {
        place.fifos << bytesOf(path);
        return ::mkfifo(bytesOf(path).constData(), 0644) == 0;
    }
    static bool link(const QString &target, const QString &path)
    {
        QFile::remove(path);
        return ::symlink(bytesOf(target).constData(), bytesOf(path).constData()) == 0;
    }

    // An ordinary plain take named `name` (raw bytes) beside a folder of
    // well-formed files links may point at.
    Place freshPlace(const QByteArray &name = "take")
    {
        Place place;
        place.base = m_tmp.path() + QStringLiteral("/place%1").arg(++m_counter);
        place.outside = place.base + "/outside";
        QDir().mkpath(place.outside + "/cache");
        const QByteArray takeBytes = bytesOf(place.base) + '/' + name;
        ::mkdir(takeBytes.constData(), 0755);
        place.take = QFile::decodeName(takeBytes);
        writeRaw(takeBytes + "/recording.mp4", m_clip);
        writeRaw(takeBytes + "/session.json",
                 QJsonDocument(QJsonObject {{"duration", 2.0}, {"start_time", "2024-05-01T09:30:00"},
                                            {"canvas", "160x120"}, {"source", "screen"}})
                     .toJson());
        writeRaw(bytesOf(place.outside + "/clip.mp4"), m_clip);
        writeRaw(bytesOf(place.outside + "/shot.png"), m_snapshot);
        writeRaw(bytesOf(place.outside + "/recap.json"), R"({"items":[{"file":"shot.png","sec":1}]})");
        writeRaw(bytesOf(place.outside + "/clicks.json"), R"({"clicks":[{"t":0.5,"x":10,"y":10}]})");
        writeRaw(bytesOf(place.outside + "/secret.txt"), "not the take's\n");
        return place;
    }

    // Turns the take into a project naming a camera and an iPhone layer.
    static bool makeProject(const Place &place)
    {
        recording::SmartProject project;
        project.smartCapture = true;
        project.duration = 2.0;
        project.sources.screen = QStringLiteral("recording.mp4");
        project.sources.camera = QStringLiteral("webcam.mov");
        project.camera.enabled = true;
        project.iphone.enabled = true;
        project.iphone.path = QStringLiteral("iphone.mp4");
        QString error;
        return recording::saveProject(place.take, project, &error)
            && recording::markSessionAsProject(place.take, &error);
    }

    bool writeRecap(const Place &place, const QString &file)
    {
        return writeRaw(bytesOf(place.take + "/recap.json"),
                        QJsonDocument(QJsonObject {{"items", QJsonArray {QJsonObject {
                                                                 {"file", file}, {"sec", 1.0}, {"title", "Shot"}}}}})
                            .toJson());
    }

    // Builds the hostile entry `setup`.
    bool build(Place &place, const QString &setup)
    {
        const QString t = place.take;
        const QString o = place.outside;
        if (setup == "ordinary take")
            return true;
        if (setup == "recording links out")
            return link(o + "/clip.mp4", t + "/recording.mp4");
        if (setup == "recording is a FIFO")
            return QFile::remove(t + "/recording.mp4") && makeFifo(place, t + "/recording.mp4");
        if (setup == "recording is empty")
            return writeRaw(bytesOf(t + "/recording.mp4"), QByteArray());
        if (setup == "recording cut short")
            return writeRaw(bytesOf(t + "/recording.mp4"), m_clip.left(m_clip.size() * 2 / 5));
        if (setup == "recording of 20000x20000")
            return writeRaw(bytesOf(t + "/recording.mp4"), m_giant);
        if (setup == "recording of 16000x16000")
            return writeRaw(bytesOf(t + "/recording.mp4"), m_large);
        if (setup == "session.json links out")
            return writeRaw(bytesOf(o + "/session.json"), readRaw(t + "/session.json"))
                && link(o + "/session.json", t + "/session.json");
        if (setup == "session.json is a FIFO")
            return QFile::remove(t + "/session.json") && makeFifo(place, t + "/session.json");
        if (setup == "project.json links out")
            return makeProject(place) && writeRaw(bytesOf(o + "/project.json"), readRaw(t + "/project.json"))
                && link(o + "/project.json", t + "/project.json");
        if (setup == "project.json is a FIFO")
            return makeProject(place) && QFile::remove(t + "/project.json") && makeFifo(place, t + "/project.json");
        if (setup == "project.json of 1 GB") {
            if (!makeProject(place) || !writeRaw(bytesOf(t + "/project.json"), "{\"version\": 1, \"x\": \""))
                return false;
            return ::truncate(bytesOf(t + "/project.json").constData(), off_t(1) << 30) == 0;
        }
        if (setup == "webcam links out")
            return makeProject(place) && link(o + "/clip.mp4", t + "/webcam.mov");
        if (setup == "webcam is a FIFO")
            return makeProject(place) && makeFifo(place, t + "/webcam.mov");
        if (setup == "iphone links out")
            return makeProject(place) && link(o + "/clip.mp4", t + "/iphone.mp4");
        if (setup == "iphone is a FIFO")
            return makeProject(place) && makeFifo(place, t + "/iphone.mp4");
        if (setup == "recap.json links out")
            return link(o + "/recap.json", t + "/recap.json");
        if (setup == "recap.json is a FIFO")
            return makeFifo(place, t + "/recap.json");
        if (setup == "snapshot links out")
            return writeRecap(place, "shot.png") && link(o + "/shot.png", t + "/shot.png");
        if (setup == "snapshot is a FIFO")
            return writeRecap(place, "shot.png") && makeFifo(place, t + "/shot.png");
        if (setup == "snapshot named outside")
            return writeRecap(place, "../outside/shot.png");
        if (setup == "marks link out")
            return writeRecap(place, "shot.png") && writeRaw(bytesOf(t + "/shot.png"), m_snapshot)
                && QDir().mkpath(t + "/annotated") && link(o + "/shot.png", t + "/annotated/shot.png")
                && link(o + "/secret.txt", t + "/annotated/shot.png.marks");
        if (setup == "marks are a FIFO")
            return writeRecap(place, "shot.png") && writeRaw(bytesOf(t + "/shot.png"), m_snapshot)
                && QDir().mkpath(t + "/annotated") && makeFifo(place, t + "/annotated/shot.png")
                && makeFifo(place, t + "/annotated/shot.png.marks");
        if (setup == "poster links out")
            return link(o + "/shot.png", t + "/thumbnail.png");
        if (setup == "poster is a FIFO")
            return makeFifo(place, t + "/thumbnail.png");
        if (setup == "clicks links out")
            return link(o + "/clicks.json", t + "/clicks.json");
        if (setup == "clicks are a FIFO")
            return makeFifo(place, t + "/clicks.json");
        if (setup == "editor cache links out")
            return link(o + "/cache", t + "/.editor-cache");
        if (setup == "editor cache is a FIFO")
            return makeFifo(place, t + "/.editor-cache");
        if (setup == "editor cache files are FIFOs") {
            // Every name the cache could use for a file lies in a folder of
            // its own or under a prefix: FIFOs under the likely ones.
            if (!QDir().mkpath(t + "/.editor-cache"))
                return false;
            for (const char *name : {"peaks.f32", "done", "00001.jpg"})
                if (!makeFifo(place, t + "/.editor-cache/" + name))
                    return false;
            return true;
        }
        if (setup == "recap of 100,000 items") {
            QByteArray json = "{\"items\":[";
            for (int i = 0; i < 100000; ++i) {
                if (i)
                    json += ',';
                json += "{\"file\":\"shots/s" + QByteArray::number(i) + ".png\",\"sec\":"
                    + QByteArray::number(i % 2000 / 1000.0) + ",\"title\":\"Shot " + QByteArray::number(i) + "\"}";
            }
            json += "]}";
            QDir().mkpath(t + "/shots");
            for (int i = 0; i < 20; ++i)
                writeRaw(bytesOf(t + "/shots/s" + QString::number(i) + ".png"), m_snapshot);
            return writeRaw(bytesOf(t + "/recap.json"), json);
        }
        if (setup == "recording named with a leading '-'")
            return QFile::rename(t + "/recording.mp4", t + "/-i.mp4")
                && writeRaw(bytesOf(t + "/session.json"),
                            QJsonDocument(QJsonObject {{"duration", 2.0}, {"mp4_path", "-i.mp4"}}).toJson());
        if (setup == "recording named with a newline")
            return QFile::rename(t + "/recording.mp4", t + "/a\nb.mp4")
                && writeRaw(bytesOf(t + "/session.json"),
                            QJsonDocument(QJsonObject {{"duration", 2.0}, {"mp4_path", "a\nb.mp4"}}).toJson());
        // The folder names are made by freshPlace; nothing more to build.
        if (setup.startsWith("folder named"))
            return true;
        return false;
    }

    static QByteArray folderNameFor(const QString &setup)
    {
        if (setup == "folder named with a newline")
            return "take\nsecond line";
        if (setup == "folder named with a leading '-'")
            return "-i take";
        if (setup == "folder named not UTF-8")
            return "take_\xff\xfe";
        if (setup == "folder named with 255 bytes") {
            QByteArray name("take_");
            while (name.size() + 2 <= 255)
                name += "\xc3\xa9";
            return name + QByteArray(255 - name.size(), 'x');
        }
        return "take";
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        const QString clip = m_tmp.filePath("clip.mp4");
        QByteArray output;
        QCOMPARE(runProcess(AppPaths::ffmpegPath(),
                            {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=s=160x120:r=25:d=2", "-f", "lavfi", "-i", "sine=f=440:d=2", "-c:v", "libx264",
                             "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                             "file:" + clip},
                            &output, 120000),
                 0);
        m_clip = readRaw(clip);
        QVERIFY(m_clip.size() > 1000);

        m_giant = giantPicture(20000);
        QVERIFY(!m_giant.isEmpty());
        // Small enough for FFmpeg's own size check, too large for ours.
        m_large = giantPicture(16000);
        QVERIFY(!m_large.isEmpty());

        QImage picture(32, 24, QImage::Format_RGB32);
        picture.fill(Qt::blue);
        QBuffer buffer(&m_snapshot);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(picture.save(&buffer, "PNG"));

        // An ordinary take opened once, unmeasured: what the process does
        // only once (codecs, fonts, the first paint) is no take's doing.
        Place place = freshPlace(folderNameFor("ordinary take"));
        QVERIFY(build(place, "ordinary take"));
        SessionViewer viewer;
        viewer.resize(1000, 650);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        viewer.loadSession(place.take);
        QTRY_VERIFY_WITH_TIMEOUT(!viewer.isRecapReading() && !viewer.snapshotCardsPending(), 60000);
        viewer.unloadSession();
        QThreadPool::globalInstance()->waitForDone();
    }
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    void hostileTakes_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("playable"); // a recording of the folder is on screen
        QTest::addColumn<bool>("project");  // the folder's project.json is mounted

        // setup, playable, project
        const struct {
            const char *setup;
            bool playable;
            bool project;
        } rows[] = {
            {"ordinary take", true, false},
            {"recording links out", false, false},
            {"recording is a FIFO", false, false},
            {"recording is empty", false, false},
            {"recording cut short", false, false},
            {"recording of 20000x20000", false, false},
            {"recording of 16000x16000", false, false},
            {"session.json links out", true, false},
            {"session.json is a FIFO", true, false},
            // A project that cannot be read falls back to the plain video.
            {"project.json links out", true, false},
            {"project.json is a FIFO", true, false},
            {"project.json of 1 GB", true, false},
            // A layer that cannot be used is left out of a project that can.
            {"webcam links out", true, true},
            {"webcam is a FIFO", true, true},
            {"iphone links out", true, true},
            {"iphone is a FIFO", true, true},
            {"recap.json links out", true, false},
            {"recap.json is a FIFO", true, false},
            {"snapshot links out", true, false},
            {"snapshot is a FIFO", true, false},
            {"snapshot named outside", true, false},
            {"marks link out", true, false},
            {"marks are a FIFO", true, false},
            {"poster links out", true, false},
            {"poster is a FIFO", true, false},
            {"clicks links out", true, false},
            {"clicks are a FIFO", true, false},
            {"editor cache links out", true, false},
            {"editor cache is a FIFO", true, false},
            {"editor cache files are FIFOs", true, false},
            {"recap of 100,000 items", true, false},
            {"recording named with a leading '-'", true, false},
            // A control character never names a file the viewer opens.
            {"recording named with a newline", false, false},
            {"folder named with a newline", true, false},
            {"folder named with a leading '-'", true, false},
            // A name the program cannot spell cannot be opened: the folder
            // is shown as having no recording and is left alone.
            {"folder named not UTF-8", false, false},
            {"folder named with 255 bytes", true, false},
        };
        for (const auto &row : rows)
            QTest::newRow(row.setup) << QString::fromUtf8(row.setup) << row.playable << row.project;
    }

    void hostileTakes()
    {
        QFETCH(QString, setup);
        QFETCH(bool, playable);
        QFETCH(bool, project);
        Place place = freshPlace(folderNameFor(setup));
        QVERIFY2(build(place, setup), qPrintable(setup));
        const QByteArray takeBytes = bytesOf(place.base) + '/' + folderNameFor(setup);
        const QByteArray outsideBytes = bytesOf(place.outside);
        const auto takeBefore = snapshotTree(takeBytes);
        const auto outsideBefore = snapshotTree(outsideBytes);

        qint64 gap = 0;
        qint64 busy = 0;
        QString mounted;
        bool snapshotOnly = false;
        bool placeholderShown = false;
        QString placeholderText;
        bool projectMounted = false;
        int snapshots = -1;
        int cards = -1;
        {
            FifoWatchdog watchdog(place.fifos, std::chrono::seconds(60));
            auto viewer = std::make_unique<SessionViewer>();
            viewer->resize(1000, 650);
            viewer->show();
            QVERIFY(QTest::qWaitForWindowExposed(viewer.get()));
            {
                // From the open to the take's end: its reads, the jobs it
                // starts and what they bring back.
                GapMeter meter;
                viewer->loadSession(place.take);
                QTest::qWait(1500);
                // The recap's kept items and their cards, all of them, while
                // the GUI thread keeps turning.
                QTRY_VERIFY_WITH_TIMEOUT(!viewer->isRecapReading() && !viewer->snapshotCardsPending(), 60000);
                snapshots = viewer->snapshotCount();
                cards = int(viewer->snapshotCards().size());
                mounted = viewer->mountedRecording();
                snapshotOnly = viewer->isSnapshotOnly();
                placeholderShown = viewer->placeholderWidget()->isVisible();
                if (auto *title = viewer->placeholderWidget()->findChild<QLabel *>("placeholderTitle"))
                    placeholderText = title->text();
                projectMounted = viewer->isProjectMounted();
                viewer->unloadSession();
                QTest::qWait(50);
                gap = meter.largest();
                busy = meter.largestBusy();
            }
            viewer.reset();
            QVERIFY2(!watchdog.stop(), "the viewer waited on a FIFO");
        }
        qInfo().noquote() << setup << ": largest GUI gap" << gap << "ms, at most" << busy << "ms of it working";

        QCOMPARE(projectMounted, project);
        QCOMPARE(cards, snapshots);
        if (setup == "recap of 100,000 items")
            QCOMPARE(snapshots, 2000);
        if (playable) {
            QVERIFY2(!mounted.isEmpty(), "no recording on screen");
            const QString inside = QFileInfo(place.take).canonicalFilePath() + '/';
            QVERIFY2(mounted.startsWith(inside), qPrintable(mounted));
            QVERIFY(!snapshotOnly);
        } else {
            // The user is told there is no recording to play.
            QVERIFY2(mounted.isEmpty(), qPrintable(mounted));
            QVERIFY(snapshotOnly);
            QVERIFY(placeholderShown);
            // A video that is there but cannot be played is named as such.
            const bool broken = setup == "recording cut short" || setup.startsWith("recording of 1") || setup.startsWith("recording of 2");
            QCOMPARE(placeholderText.contains("could not be played"), broken);
        }

        // Nothing outside changed; nothing of the folder changed, only its
        // own editor cache may have gained files.
        QThreadPool::globalInstance()->waitForDone();
        QCOMPARE(snapshotTree(outsideBytes), outsideBefore);
        auto takeAfter = snapshotTree(takeBytes);
        // A cache folder that was there may change its own time.
        if (takeBefore.value(".editor-cache").startsWith("40") && takeAfter.value(".editor-cache").startsWith("40"))
            takeAfter[".editor-cache"] = takeBefore.value(".editor-cache");
        for (auto it = takeAfter.begin(); it != takeAfter.end();) {
            const bool cacheEntry = it.key() == ".editor-cache" || it.key().startsWith(".editor-cache/");
            it = (cacheEntry && !takeBefore.contains(it.key())) ? takeAfter.erase(it) : std::next(it);
        }
        QCOMPARE(takeAfter, takeBefore);

        QVERIFY2(busy < kMaxGapMs, qPrintable(QStringLiteral("the GUI thread worked %1 ms without turning").arg(busy)));
        QVERIFY2(gap < kMaxWallGapMs, qPrintable(QStringLiteral("the GUI thread stood still for %1 ms").arg(gap)));
    }
};

VELMARINTH_TEST_MAIN(SessionViewerHostileTest)
#include "tst_session_viewer_hostile.moc"
