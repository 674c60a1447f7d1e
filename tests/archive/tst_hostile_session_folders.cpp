// The sessions library over a sessions folder that someone else filled:
// links that lead out of it, FIFOs where files should be, a 1 GB
// session.json, malformed and deeply nested JSON, names that are not UTF-8
// or 255 bytes long, and 100,000 sub-folders. The library lists what it
// can, never follows a link out, never blocks on a FIFO, never changes a
// file it did not make (the whole tree is compared before and after, the
// deletions included) and scans without holding up the GUI thread.

#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"
#include "tests/support/FifoWatchdog.h"
#include "tests/support/TestMain.h"
#include "tests/support/TreeSnapshot.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmarinth;
using namespace velmarinth::recording;
using velmarinth::test::FifoWatchdog;
using velmarinth::test::snapshotTree;

namespace {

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

QByteArray sessionText(const QString &id, const QString &extra = QString())
{
    QJsonObject o {{"session_id", id}, {"start_time", "2024-01-01T09:00:00.000"}, {"duration", 12.0}};
    if (!extra.isEmpty())
        o.insert("mp4_path", extra);
    return QJsonDocument(o).toJson();
}

QStringList folderNames(const QList<SessionInfo> &sessions)
{
    QStringList names;
    for (const SessionInfo &info : sessions)
        names << QFileInfo(info.dir).fileName();
    names.sort();
    return names;
}

} // namespace

class TestHostileSessionFolders : public QObject {
    Q_OBJECT

    QTemporaryDir m_tmp;
    int m_counter = 0;

    // A hostile sessions folder: root/ beside outside/, which the root's
    // links lead to and which holds a well-formed take and picture.
    struct Place {
        QString root;
        QString outside;
        QList<QByteArray> fifos;
    };

    Place freshPlace()
    {
        Place place;
        const QString base = m_tmp.path() + QStringLiteral("/place%1").arg(++m_counter);
        place.root = base + "/sessions";
        place.outside = base + "/outside";
        QDir().mkpath(place.root);
        QDir().mkpath(place.outside + "/take");
        writeRaw(bytesOf(place.outside + "/take/session.json"), sessionText("outside_take"));
        writeRaw(bytesOf(place.outside + "/secret.txt"), "not the library's\n");
        writeRaw(bytesOf(place.outside + "/recap.json"), R"({"items":[{"file":"x.png"}]})");
        // One ordinary take, always listed.
        QDir().mkpath(place.root + "/20240101_090000");
        writeRaw(bytesOf(place.root + "/20240101_090000/session.json"), sessionText("good"));
        return place;
    }

    static bool makeFifo(Place &place, const QByteArray &path)
    {
        place.fifos << path;
        return ::mkfifo(path.constData(), 0644) == 0;
    }

    // Builds the hostile entry `setup` in the place.
    static bool build(Place &place, const QString &setup)
    {
        const QByteArray root = bytesOf(place.root);
        const QByteArray outside = bytesOf(place.outside);
        auto folder = [&](const QByteArray &name) {
            const QByteArray path = root + '/' + name;
            ::mkdir(path.constData(), 0755);
            return path;
        };
        auto link = [](const QByteArray &target, const QByteArray &path) {
            return ::symlink(target.constData(), path.constData()) == 0;
        };
        auto sparse = [](const QByteArray &path, qint64 size, const QByteArray &head) {
            if (!writeRaw(path, head))
                return false;
            return ::truncate(path.constData(), off_t(size)) == 0;
        };
        auto nested = [](const QByteArray &head) { return head + QByteArray(100000, '['); };
        if (setup == "folder link out")
            return link(outside + "/take", root + "/20240102_000000");
        if (setup == "file link out")
            return link(outside + "/secret.txt", root + "/20240102_000001");
        if (setup == "session.json links out")
            return link(outside + "/take/session.json", folder("20240102_000002") + "/session.json");
        if (setup == "session.json links to a device")
            return link("/dev/zero", folder("20240102_000003") + "/session.json");
        if (setup == "recap.json links out")
            return link(outside + "/recap.json", folder("recap_20240102_000004") + "/recap.json");
        if (setup == "recording links out")
            return writeRaw(folder("20240102_000005") + "/session.json", sessionText("linked_video", "recording.mp4"))
                && link(outside + "/secret.txt", root + "/20240102_000005/recording.mp4");
        if (setup == "link loop")
            return link(root + "/20240102_000006", root + "/20240102_000006");
        if (setup == "dangling link")
            return link(outside + "/gone", root + "/20240102_000007");
        if (setup == "session.json is a FIFO")
            return makeFifo(place, folder("20240103_000000") + "/session.json");
        if (setup == "recap.json is a FIFO")
            return makeFifo(place, folder("recap_20240103_000001") + "/recap.json");
        if (setup == "recording is a FIFO")
            return writeRaw(folder("20240103_000002") + "/session.json", sessionText("fifo_video", "recording.mp4"))
                && makeFifo(place, root + "/20240103_000002/recording.mp4");
        if (setup == "poster is a FIFO")
            return writeRaw(folder("20240103_000003") + "/session.json", sessionText("fifo_poster"))
                && makeFifo(place, root + "/20240103_000003/thumbnail.png");
        if (setup == "recap picture is a FIFO")
            return writeRaw(folder("recap_20240103_000005") + "/recap.json", R"({"items":[{"file":"shot.png"}]})")
                && makeFifo(place, root + "/recap_20240103_000005/shot.png");
        if (setup == "screenshot is a FIFO")
            return writeRaw(folder("20240103_000006") + "/session.json",
                            R"({"session_id":"fifo_shot","screenshots":[{"path":"shot.png"}],)"
                            R"("keyframes":[{"frame_path":"shot.png","timestamp":1}]})")
                && makeFifo(place, root + "/20240103_000006/shot.png");
        if (setup == "FIFO beside the folders")
            return makeFifo(place, root + "/20240103_000004");
        if (setup == "session.json of 1 GB")
            return sparse(folder("20240104_000000") + "/session.json", 1ll << 30, "{\"session_id\": \"huge\", \"x\": \"");
        if (setup == "recap.json of 1 GB")
            return sparse(folder("recap_20240104_000001") + "/recap.json", 1ll << 30, "{\"items\": [");
        if (setup == "malformed session.json")
            return writeRaw(folder("20240105_000000") + "/session.json", "{\"session_id\": \"cut\", \"dur");
        if (setup == "session.json not UTF-8")
            return writeRaw(folder("20240105_000001") + "/session.json",
                            QByteArray("{\"session_id\": \"bad\xff\xfe\", \"x\": \"\0\"}", 33));
        if (setup == "session.json nested deeply")
            return writeRaw(folder("20240105_000002") + "/session.json", nested(QByteArray()));
        if (setup == "session.json object nested deeply")
            return writeRaw(folder("20240105_000003") + "/session.json", nested("{\"session_id\": \"deep\", \"k\": "));
        if (setup == "recap.json nested deeply")
            return writeRaw(folder("recap_20240105_000004") + "/recap.json", nested("{\"items\": "));
        if (setup == "session.json is a folder")
            return ::mkdir((folder("20240105_000005") + "/session.json").constData(), 0755) == 0;
        if (setup == "name of 255 bytes")
            return writeRaw(folder(QByteArray("20240106_000000_") + QByteArray(255 - 16, 'n')) + "/session.json",
                            sessionText("long_ascii"));
        if (setup == "name of 255 bytes in two-byte letters") {
            QByteArray name("20240106_000001_");
            while (name.size() + 2 <= 255)
                name += "\xc3\xa9"; // é
            name += QByteArray(255 - name.size(), 'x');
            return writeRaw(folder(name) + "/session.json", sessionText("long_letters"));
        }
        if (setup == "name not UTF-8")
            return writeRaw(folder("20240107_000000_\xff\xfe") + "/session.json", sessionText("not_utf8"));
        return false;
    }

private slots:
    void initTestCase() { QVERIFY(m_tmp.isValid()); }
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    // Each hostile entry beside one ordinary take: the scan (on the GUI
    // thread and in the background alike) lists exactly the expected
    // folders, ends without anyone writing to a FIFO, and leaves the tree
    // and what the links lead to exactly as they were.
    void hostileEntries_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QStringList>("listed"); // besides 20240101_090000
        const QStringList none;
        QTest::newRow("folder link out") << "folder link out" << none;
        QTest::newRow("file link out") << "file link out" << none;
        QTest::newRow("session.json links out") << "session.json links out" << none;
        QTest::newRow("session.json links to a device") << "session.json links to a device" << none;
        // A capture whose recap.json cannot be read is still listed, empty.
        QTest::newRow("recap.json links out") << "recap.json links out" << QStringList {"recap_20240102_000004"};
        QTest::newRow("recording links out") << "recording links out" << QStringList {"20240102_000005"};
        QTest::newRow("link loop") << "link loop" << none;
        QTest::newRow("dangling link") << "dangling link" << none;
        QTest::newRow("session.json is a FIFO") << "session.json is a FIFO" << none;
        QTest::newRow("recap.json is a FIFO") << "recap.json is a FIFO" << QStringList {"recap_20240103_000001"};
        QTest::newRow("recording is a FIFO") << "recording is a FIFO" << QStringList {"20240103_000002"};
        QTest::newRow("poster is a FIFO") << "poster is a FIFO" << QStringList {"20240103_000003"};
        QTest::newRow("recap picture is a FIFO") << "recap picture is a FIFO" << QStringList {"recap_20240103_000005"};
        QTest::newRow("screenshot is a FIFO") << "screenshot is a FIFO" << QStringList {"20240103_000006"};
        QTest::newRow("FIFO beside the folders") << "FIFO beside the folders" << none;
        QTest::newRow("session.json of 1 GB") << "session.json of 1 GB" << none;
        QTest::newRow("recap.json of 1 GB") << "recap.json of 1 GB" << QStringList {"recap_20240104_000001"};
        QTest::newRow("malformed session.json") << "malformed session.json" << none;
        QTest::newRow("session.json not UTF-8") << "session.json not UTF-8" << none;
        QTest::newRow("session.json nested deeply") << "session.json nested deeply" << none;
        QTest::newRow("session.json object nested deeply") << "session.json object nested deeply" << none;
        QTest::newRow("recap.json nested deeply") << "recap.json nested deeply" << QStringList {"recap_20240105_000004"};
        QTest::newRow("session.json is a folder") << "session.json is a folder" << none;
        QTest::newRow("name of 255 bytes")
            << "name of 255 bytes" << QStringList {"20240106_000000_" + QString(255 - 16, 'n')};
        QString letters = "20240106_000001_";
        while (letters.toUtf8().size() + 2 <= 255)
            letters += QChar(0xe9);
        letters += QString(255 - letters.toUtf8().size(), 'x');
        QTest::newRow("name of 255 bytes in two-byte letters") << "name of 255 bytes in two-byte letters"
                                                               << QStringList {letters};
        // A name the program cannot spell is left out, and left alone.
        QTest::newRow("name not UTF-8") << "name not UTF-8" << none;
    }
    void hostileEntries()
    {
        QFETCH(QString, setup);
        QFETCH(QStringList, listed);
        Place place = freshPlace();
        QVERIFY2(build(place, setup), qPrintable(setup));
        QStringList expected = listed;
        expected << "20240101_090000";
        expected.sort();
        const QByteArray base = bytesOf(QFileInfo(place.root).absolutePath());
        const auto before = snapshotTree(base);

        SessionArchive archive(place.root);
        archive.setFfmpegPath(QStringLiteral("/nonexistent/ffmpeg"));
        {
            FifoWatchdog watchdog(place.fifos, std::chrono::seconds(60));
            const QList<SessionInfo> sessions = archive.list();
            QVERIFY2(!watchdog.stop(), "the scan waited on a FIFO");
            QCOMPARE(folderNames(sessions), expected);
            const QString canonicalRoot = QFileInfo(place.root).canonicalFilePath();
            for (const SessionInfo &info : sessions) {
                QCOMPARE(QFileInfo(info.dir).absolutePath(), place.root);
                // A poster is never taken from outside the root nor from
                // anything but a regular file.
                if (!info.thumbnailPath.isEmpty()) {
                    const QFileInfo poster(info.thumbnailPath);
                    QVERIFY2(!poster.exists() || (poster.isFile() && poster.canonicalFilePath().startsWith(canonicalRoot + '/')),
                             qPrintable(info.thumbnailPath));
                }
            }
        }
        {
            FifoWatchdog watchdog(place.fifos, std::chrono::seconds(60));
            QSignalSpy loaded(&archive, &SessionArchive::sessionsLoaded);
            archive.refreshInBackground();
            QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 90000);
            QVERIFY2(!watchdog.stop(), "the background scan waited on a FIFO");
            QCOMPARE(folderNames(archive.list()), expected);
            // The poster work the scan starts is done before the tree is
            // looked at again.
            QThreadPool::globalInstance()->waitForDone();
        }
        {
            // What the viewer reads when a session is opened: the recap and
            // the snapshots of session.json, of every folder there is.
            FifoWatchdog watchdog(place.fifos, std::chrono::seconds(60));
            const QStringList folders = QDir(place.root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            for (const QString &name : folders) {
                SessionRecap recap;
                recap.load(place.root + '/' + name);
                recap.ingest(place.root + '/' + name);
                for (const RecapItem &item : recap.items())
                    QVERIFY2(QFileInfo(item.path).isFile() || !QFileInfo::exists(item.path), qPrintable(item.path));
            }
            QVERIFY2(!watchdog.stop(), "opening a session waited on a FIFO");
        }
        QCOMPARE(snapshotTree(base), before);
    }

    // Deleting every listed session of a folder full of hostile entries
    // removes those folders and nothing else: links inside a deleted session
    // go as links, what they lead to stays byte for byte, and the entries
    // the library did not list are still there, unchanged.
    void deletionTouchesOnlyTheSession()
    {
        Place place = freshPlace();
        for (const char *setup : {"folder link out", "file link out", "session.json links out",
                                     "session.json is a FIFO", "recording is a FIFO", "FIFO beside the folders",
                                     "session.json of 1 GB", "name not UTF-8", "recap.json links out"})
            QVERIFY2(build(place, setup), qPrintable(setup));
        // Inside the ordinary take: links out to a folder and to a file, a
        // FIFO and a picture with a 255-byte name.
        const QByteArray take = bytesOf(place.root + "/20240101_090000");
        QVERIFY(::symlink(bytesOf(place.outside).constData(), (take + "/escape").constData()) == 0);
        QVERIFY(::symlink(bytesOf(place.outside + "/secret.txt").constData(), (take + "/secret.txt").constData()) == 0);
        QVERIFY(makeFifo(place, take + "/pipe"));
        QVERIFY(writeRaw(take + '/' + QByteArray(251, 'p') + ".png", "png"));
        QDir().mkpath(place.root + "/20240101_090000/screenshots");
        QVERIFY(::symlink(bytesOf(place.outside + "/take").constData(),
                          bytesOf(place.root + "/20240101_090000/screenshots/linked").constData()) == 0);

        const QByteArray rootBytes = bytesOf(place.root);
        const QByteArray outside = bytesOf(place.outside);
        const auto outsideBefore = snapshotTree(outside);
        auto rootBefore = snapshotTree(rootBytes);

        SessionArchive archive(place.root);
        archive.setFfmpegPath(QStringLiteral("/nonexistent/ffmpeg"));
        FifoWatchdog watchdog(place.fifos, std::chrono::seconds(60));
        const QList<SessionInfo> sessions = archive.list();
        QStringList deleted;
        for (const SessionInfo &info : sessions) {
            const QString name = QFileInfo(info.dir).fileName();
            QVERIFY2(archive.deleteSession(name), qPrintable(name));
            deleted << name;
        }
        // Names that were not listed: a link to a file and a FIFO are not
        // session folders and stay.
        QVERIFY(!archive.deleteSession("20240102_000001"));
        QVERIFY(!archive.deleteSession("20240103_000004"));
        QVERIFY2(!watchdog.stop(), "a deletion waited on a FIFO");

        deleted.sort();
        QCOMPARE(deleted, (QStringList {"20240101_090000", "20240103_000002", "recap_20240102_000004"}));
        QCOMPARE(snapshotTree(outside), outsideBefore);
        for (auto it = rootBefore.begin(); it != rootBefore.end();) {
            const QByteArray top = it.key().left(it.key().indexOf('/') < 0 ? it.key().size() : it.key().indexOf('/'));
            it = deleted.contains(QString::fromUtf8(top)) ? rootBefore.erase(it) : std::next(it);
        }
        QCOMPARE(snapshotTree(rootBytes), rootBefore);
    }

    // 100,000 sub-folders: the background scan lists the sessions among
    // them while the GUI thread's event loop keeps turning.
    void manyFoldersKeepTheInterfaceTurning()
    {
        // On a memory file system where there is one: making and removing
        // so many folders on a busy disk takes minutes.
        const bool shm = QFileInfo("/dev/shm").isDir() && QFileInfo("/dev/shm").isWritable();
        QTemporaryDir many(shm ? QStringLiteral("/dev/shm/velmarinth-many-XXXXXX") : QString());
        QVERIFY(many.isValid());
        Place place;
        place.root = many.path() + "/sessions";
        QDir().mkpath(place.root);
        const QByteArray root = bytesOf(place.root);
        // Removed here by name, also on a failure: a recursive removal of so
        // many folders takes minutes.
        struct Sweep {
            QByteArray root;
            ~Sweep()
            {
                for (int i = 0; i < 100000; ++i) {
                    const QByteArray path = root + "/20230101_" + QByteArray::number(100000 + i);
                    ::unlink((path + "/session.json").constData());
                    ::rmdir(path.constData());
                }
            }
        } sweep {root};
        for (int i = 0; i < 100000; ++i) {
            const QByteArray path = root + "/20230101_" + QByteArray::number(100000 + i);
            QVERIFY(::mkdir(path.constData(), 0755) == 0);
            if (i % 1000 == 0)
                QVERIFY(writeRaw(path + "/session.json", sessionText(QString::number(i))));
        }
        SessionArchive archive(place.root);
        archive.setFfmpegPath(QStringLiteral("/nonexistent/ffmpeg"));
        QSignalSpy loaded(&archive, &SessionArchive::sessionsLoaded);

        int ticks = 0;
        int ticksWhenLoaded = -1;
        QTimer spinner;
        spinner.setInterval(0);
        connect(&spinner, &QTimer::timeout, this, [&] { ++ticks; });
        connect(&archive, &SessionArchive::sessionsLoaded, this, [&] { ticksWhenLoaded = ticks; });
        spinner.start();
        archive.refreshInBackground();
        // The call returns before the folders are read: nothing is loaded
        // yet, and the event loop turns on until the list arrives.
        QVERIFY(loaded.isEmpty());
        QVERIFY(archive.isScanning());
        QTRY_VERIFY_WITH_TIMEOUT(!loaded.isEmpty(), 300000);
        spinner.stop();
        QVERIFY2(ticksWhenLoaded >= 2, qPrintable(QString::number(ticksWhenLoaded)));
        QCOMPARE(loaded.first().first().toInt(), 100);
        QCOMPARE(archive.list().size(), 100);
        QVERIFY(!archive.isScanning());
    }

    // A change of the library while a background scan runs is never undone
    // by that scan's older result: the deleted session does not come back.
    void deletionDuringABackgroundScan()
    {
        Place place = freshPlace();
        QDir().mkpath(place.root + "/20240201_000000");
        writeRaw(bytesOf(place.root + "/20240201_000000/session.json"), sessionText("second"));
        SessionArchive archive(place.root);
        QSignalSpy loaded(&archive, &SessionArchive::sessionsLoaded);
        archive.refreshInBackground();
        QVERIFY(archive.deleteSession("20240201_000000"));
        QTRY_VERIFY(!loaded.isEmpty());
        QTRY_VERIFY(!archive.isScanning());
        QCOMPARE(loaded.last().first().toInt(), 1);
        QCOMPARE(folderNames(archive.list()), QStringList {"20240101_090000"});
        // Two calls while one runs: one more scan, one more list.
        loaded.clear();
        archive.refreshInBackground();
        archive.refreshInBackground();
        archive.refreshInBackground();
        QTRY_VERIFY(!archive.isScanning());
        QCOMPARE(loaded.size(), 1);
    }
};

VELMARINTH_TEST_MAIN(TestHostileSessionFolders)
#include "tst_hostile_session_folders.moc"
