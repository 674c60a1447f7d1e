// The sessions library: what a scan lists and in which order, the fields of
// an entry, deleting with hostile names, and poster repair with a real
// ffmpeg over test-made takes.

#include "recording/archive/SessionArchive.h"
#include "foundation/AppPaths.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <ctime>
#include <QThreadPool>

using namespace velmarinth;
using namespace velmarinth::recording;
using velmarinth::test::LogCapture;

namespace {

void writeJson(const QString &path, const QJsonObject &object)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(object).toJson());
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

void writeGrey(const QString &path, int level, QSize size = QSize(64, 48))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QImage image(size, QImage::Format_RGB32);
    image.fill(qRgb(level, level, level));
    QVERIFY(image.save(path, "PNG"));
}

// A short testsrc2 clip made by ffmpeg itself (`muxer` adds the MP4
// muxer's options, such as a fragmented file's).
void writeVideo(const QString &path, int seconds = 3, const QStringList &muxer = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QByteArray output;
    const int code = test::runProcess(
        AppPaths::ffmpegPath(),
        QStringList {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     QStringLiteral("testsrc2=size=320x240:rate=10:duration=%1").arg(seconds), "-c:v", "libx264",
                     "-pix_fmt", "yuv420p", "-g", "10"}
            + muxer + QStringList {path},
        &output);
    QVERIFY2(code == 0, output.constData());
}

// Every file under `root` (links as their targets' names) with its bytes.
QMap<QString, QByteArray> contents(const QString &root)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.isSymLink())
            files.insert(info.filePath(), "-> " + QFile::encodeName(info.symLinkTarget()));
        else if (info.isFile()) {
            QFile file(info.filePath());
            files.insert(info.filePath(), file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("?"));
        } else
            files.insert(info.filePath(), info.isDir() ? "dir" : "other");
    }
    return files;
}

QStringList ids(const QList<SessionInfo> &sessions)
{
    QStringList result;
    for (const SessionInfo &s : sessions)
        result << s.id;
    return result;
}

const SessionInfo *byId(const QList<SessionInfo> &sessions, const QString &id)
{
    for (const SessionInfo &s : sessions) {
        if (s.id == id)
            return &s;
    }
    return nullptr;
}

// A desktop take whose thumbnail.png is black and whose video is a real clip.
void writeDesktopTake(const QString &dir, double duration)
{
    writeVideo(dir + "/recording.mp4");
    writeGrey(dir + "/thumbnail.png", 0, QSize(320, 240));
    writeJson(dir + "/session.json", {{"start_time", "2024-03-02T12:00:00.000"}, {"duration", duration},
                                      {"mp4_path", "recording.mp4"}, {"source", "desktop"}});
}

} // namespace

class TestSessionArchive : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_tmp;
    int m_counter = 0;

    QString freshRoot()
    {
        const QString root = m_tmp.path() + QStringLiteral("/root%1").arg(++m_counter);
        QDir().mkpath(root);
        return root;
    }

private slots:
    void initTestCase() { QVERIFY(m_tmp.isValid()); }
    void cleanup() { QThreadPool::globalInstance()->waitForDone(); }

    // A mirror take with keyframes, recap_ folders (one suffixed), a broken
    // session.json, a link out of the root and folders that are no sessions.
    void scanListsNewestFirst()
    {
        const QString root = freshRoot();
        const QString mirror = root + "/20240301_100000";
        for (int i = 1; i <= 3; ++i)
            writeGrey(mirror + QStringLiteral("/keyframes/kf_00%1.png").arg(i), 100);
        writeJson(mirror + "/session.json",
                  {{"session_id", "20240301_100000"}, {"start_time", "2024-03-01T10:00:00.000"}, {"duration", 30.5},
                   {"canvas", "1170x2532"}, {"device", "iphone"}, {"screenshot_count", 2},
                   {"screenshots", QJsonArray {QJsonObject {{"path", "screenshots/first.jpg"}}}},
                   {"keyframes", QJsonArray {QJsonObject {}, QJsonObject {}, QJsonObject {}}},
                   {"recordings", QJsonArray {}}});
        writeJson(root + "/recap_20240303_080000/recap.json",
                  {{"items", QJsonArray {QJsonObject {{"file", "pin_001.jpg"}}, QJsonObject {{"file", "b.jpg"}}}}});
        writeGrey(root + "/recap_20240303_080000/pin_001.jpg", 90);
        writeJson(root + "/recap_20240303_080000_2/recap.json", {{"items", QJsonArray {}}});
        writeBytes(root + "/broken/session.json", "{\"session_id\": ");
        writeJson(root + "/recap_20240101_000000/recap.json", {{"items", QJsonArray {}}});
        writeBytes(root + "/recap_20240101_000000/session.json", "[1, 2]");
        writeJson(root + "/both/session.json", {{"session_id", "both"}});
        writeJson(root + "/both/recap.json", {{"items", QJsonArray {}}});
        const QString outside = m_tmp.path() + "/elsewhere/20250101_000000";
        writeJson(outside + "/session.json", {{"session_id", "outside"}});
        QVERIFY(QFile::link(outside, root + "/20990101_000000"));
        QDir().mkpath(root + "/notes");
        QDir().mkpath(root + "/recap_x");
        writeJson(root + "/.hidden/session.json", {{"session_id", "hidden"}});
        writeBytes(root + "/stray.txt", "x");

        SessionArchive archive(root);
        QSignalSpy loaded(&archive, &SessionArchive::sessionsLoaded);
        archive.refresh();
        QCOMPARE(loaded.size(), 1);
        const QList<SessionInfo> list = archive.list();
        QCOMPARE(loaded.first().first().toInt(), int(list.size()));
        // Dated entries newest first; "both" has no time and goes by id alone
        // ("both" is greater than every stamp).
        QCOMPARE(ids(list), (QStringList {"both", "20240303_080000_2", "20240303_080000", "20240301_100000"}));

        const SessionInfo *take = byId(list, "20240301_100000");
        QVERIFY(take);
        QCOMPARE(take->kind, 0);
        QCOMPARE(take->device, QString("iphone"));
        QCOMPARE(take->keyframeCount, 3);
        QCOMPARE(take->screenshotCount, 2);
        QCOMPARE(take->duration, 30.5);
        QCOMPARE(take->canvas, QString("1170x2532"));
        QCOMPARE(take->dir, mirror);
        QCOMPARE(take->startTime, QDateTime::fromString("2024-03-01T10:00:00.000", Qt::ISODateWithMs));
        QCOMPARE(take->thumbnailPath, mirror + "/screenshots/first.jpg"); // taken without checking it exists
        QVERIFY(take->sessionJson.contains("recordings"));

        const SessionInfo *recap = byId(list, "20240303_080000");
        QVERIFY(recap);
        QCOMPARE(recap->kind, 1);
        QCOMPARE(recap->device, QString("iphone"));
        QCOMPARE(recap->keyframeCount, 2);
        QCOMPARE(recap->startTime, QDateTime(QDate(2024, 3, 3), QTime(8, 0)));
        QCOMPARE(recap->thumbnailPath, root + "/recap_20240303_080000/pin_001.jpg");
        // A suffixed recap_ folder is dated by the stamp before its suffix.
        QCOMPARE(byId(list, "20240303_080000_2")->startTime, QDateTime(QDate(2024, 3, 3), QTime(8, 0)));
        QCOMPARE(byId(list, "both")->kind, 0);
        QVERIFY(!byId(list, "20240301_100000")->sessionJson.isEmpty());
        QVERIFY(byId(list, "both")->sessionJson.isEmpty());

        // Nothing watches the disk: a new folder shows after a rescan.
        writeJson(root + "/20240305_000000/session.json", {{"start_time", "2024-03-05T00:00:00.000"}});
        QCOMPARE(archive.list().size(), list.size());
        QVERIFY(!byId(archive.list(), "20240305_000000"));
        archive.refresh();
        QCOMPARE(ids(archive.list()).mid(0, 2), (QStringList {"both", "20240305_000000"}));
    }

    void sessionJsonFields_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<QString>("device");
        QTest::addColumn<int>("keyframes");
        QTest::addColumn<QString>("id");
        QTest::newRow("source only") << QJsonObject {{"source", QJsonValue()}} << "desktop" << 0 << "folder";
        QTest::newRow("neither") << QJsonObject {} << "iphone" << 0 << "folder";
        QTest::newRow("device and source") << QJsonObject {{"device", "iphone"}, {"source", "x"}} << "iphone" << 0
                                           << "folder";
        QTest::newRow("keyframes counted")
            << QJsonObject {{"keyframes", QJsonArray {1, 2, 3}}, {"session_id", "abc"}} << "iphone" << 3 << "abc";
        QTest::newRow("count wins") << QJsonObject {{"keyframes", QJsonArray {1}}, {"keyframe_count", 7}} << "iphone"
                                    << 7 << "folder";
        QTest::newRow("wrong types") << QJsonObject {{"device", 5}, {"keyframe_count", "x"}, {"session_id", 3},
                                                     {"duration", "long"}, {"keyframe_count", 1e300}}
                                     << "iphone" << 0 << "folder";
    }
    void sessionJsonFields()
    {
        QFETCH(QJsonObject, json);
        QFETCH(QString, device);
        QFETCH(int, keyframes);
        QFETCH(QString, id);
        const QString root = freshRoot();
        writeJson(root + "/folder/session.json", json);
        SessionArchive archive(root);
        const QList<SessionInfo> list = archive.list();
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.first().device, device);
        QCOMPARE(list.first().keyframeCount, keyframes);
        QCOMPARE(list.first().id, id);
        QCOMPARE(list.first().duration, 0.0);
    }

    // The poster named by a session.json reads the same whether the scan
    // knows the folder's real path (its short cut for pictures directly in
    // the folder) or not; a name with a NUL in it names no file either way
    // (the short cut used to hand it out as a picture not written yet).
    void posterSameWithAndWithoutShortCut_data()
    {
        QTest::addColumn<QString>("named");
        QTest::addColumn<QString>("poster"); // relative to the folder; empty: none
        QTest::newRow("file") << "shot.png" << "shot.png";
        QTest::newRow("missing file") << "later.png" << "later.png";
        QTest::newRow("NUL inside") << QString("sh") + QChar(0) + "ot.png" << "";
        QTest::newRow("NUL at the end") << QString("shot.png") + QChar(0) << "";
        QTest::newRow("folder") << "pictures" << "";
    }
    void posterSameWithAndWithoutShortCut()
    {
        QFETCH(QString, named);
        QFETCH(QString, poster);
        const QString root = QFileInfo(freshRoot()).canonicalFilePath();
        const QString dir = root + "/take";
        writeGrey(dir + "/shot.png", 200);
        QVERIFY(QDir().mkpath(dir + "/pictures"));
        const QJsonObject json {{"thumbnail_path", named}};
        const SessionInfo known = readSessionJson(json, dir, root, dir);
        const SessionInfo unknown = readSessionJson(json, dir, root);
        QCOMPARE(known.thumbnailPath, unknown.thumbnailPath);
        QCOMPARE(known.thumbnailPath, poster.isEmpty() ? QString() : dir + "/" + poster);
    }

    // A rescan reuses what an unchanged session gave before, and sees every
    // change: session.json rewritten in place with the same size, replaced
    // by a new file, a thumbnail.png added, a folder removed. The files are
    // dated an hour back first, as a library's quiet sessions are.
    void rescanSeesChanges()
    {
        const QString root = freshRoot();
        const auto age = [](const QString &path) {
            const timespec old[2] {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
            QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), old, 0) == 0);
        };
        const auto quiet = [&] {
            for (const char *name : {"a", "b", "c", "d"}) {
                const QString dir = root + "/" + name;
                if (QFileInfo::exists(dir + "/session.json"))
                    age(dir + "/session.json");
                if (QFileInfo::exists(dir))
                    age(dir);
            }
        };
        for (const char *name : {"a", "b", "c", "d"})
            writeJson(root + "/" + name + "/session.json", {{"session_id", name}, {"duration", 1.5}});
        quiet();
        SessionArchive archive(root);
        archive.refresh();
        QCOMPARE(archive.list().size(), 4);
        archive.refresh(); // from what the first scan read
        QCOMPARE(byId(archive.list(), "a")->duration, 1.5);

        {   // Same size, in place: only the file's times (and ctime) move.
            QFile file(root + "/a/session.json");
            QVERIFY(file.open(QIODevice::ReadWrite));
            QByteArray text = file.readAll();
            const qsizetype at = text.indexOf("1.5");
            QVERIFY(at > 0);
            text.replace(at, 3, "2.5");
            QVERIFY(file.seek(0));
            QCOMPARE(file.write(text), text.size());
        }
        writeJson(root + "/b/session.json", {{"session_id", "b"}, {"duration", 7.0}, {"canvas", "wide"}});
        writeGrey(root + "/c/thumbnail.png", 200);
        QVERIFY(QDir(root + "/d").removeRecursively());
        archive.refresh();
        const QList<SessionInfo> list = archive.list();
        QCOMPARE(list.size(), 3);
        QCOMPARE(byId(list, "a")->duration, 2.5);
        QCOMPARE(byId(list, "b")->duration, 7.0);
        QCOMPARE(byId(list, "b")->canvas, QStringLiteral("wide"));
        QCOMPARE(byId(list, "c")->thumbnailPath, root + "/c/thumbnail.png");
        QVERIFY(!byId(list, "d"));

        // Quiet again, a further rescan still gives the new values.
        quiet();
        archive.refresh();
        archive.refresh();
        QCOMPARE(byId(archive.list(), "a")->duration, 2.5);
        QCOMPARE(byId(archive.list(), "c")->thumbnailPath, root + "/c/thumbnail.png");
    }

    // The poster: "thumbnail_path", else thumbnail.png, else the first
    // screenshot; paths out of the root are never taken.
    void posterResolution()
    {
        const QString root = freshRoot();
        writeGrey(m_tmp.path() + "/private/secret.png", 200);
        writeGrey(root + "/a/custom.png", 200);
        writeGrey(root + "/a/thumbnail.png", 200);
        writeJson(root + "/a/session.json", {{"session_id", "a"}, {"thumbnail_path", "custom.png"}});
        writeGrey(root + "/b/thumbnail.png", 200);
        writeJson(root + "/b/session.json", {{"session_id", "b"}, {"thumbnail_path", "gone.png"}});
        writeJson(root + "/c/session.json", {{"session_id", "c"}, {"thumbnail_path", m_tmp.path() + "/private/secret.png"},
                                             {"screenshots", QJsonArray {QJsonObject {{"path", "../../private/secret.png"}}}}});
        QDir().mkpath(root + "/d");
        QVERIFY(QFile::link(m_tmp.path() + "/private/secret.png", root + "/d/thumbnail.png"));
        writeJson(root + "/d/session.json", {{"session_id", "d"}});
        SessionArchive archive(root);
        const QList<SessionInfo> list = archive.list();
        QCOMPARE(byId(list, "a")->thumbnailPath, root + "/a/custom.png");
        QCOMPARE(byId(list, "b")->thumbnailPath, root + "/b/thumbnail.png");
        QVERIFY(byId(list, "c")->thumbnailPath.isEmpty());
        QVERIFY(byId(list, "d")->thumbnailPath.isEmpty());
    }

    // Links wherever a session's files may be: the scan takes a real folder's
    // own files directly and resolves everything else in full.
    void linksInsideSessions_data()
    {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QString>("poster"); // relative to the session folder; "" none
        QTest::newRow("plain files") << "plain" << true << "poster.png";
        QTest::newRow("session.json links out") << "json-out" << false << "";
        QTest::newRow("session.json links to a neighbour") << "json-neighbour" << false << "";
        QTest::newRow("poster links out") << "poster-out" << true << "";
        QTest::newRow("poster links to a neighbour") << "poster-neighbour" << true << "poster.png";
        QTest::newRow("poster in a linked subfolder out") << "subfolder-out" << true << "";
        QTest::newRow("poster is a folder") << "poster-folder" << true << "";
        QTest::newRow("folder links to a neighbour") << "folder-neighbour" << true << "poster.png";
        QTest::newRow("root reached through a link") << "root-link" << true << "poster.png";
    }
    void linksInsideSessions()
    {
        QFETCH(QString, setup);
        QFETCH(bool, listed);
        QFETCH(QString, poster);
        QString root = freshRoot();
        const QString outside = m_tmp.path() + "/outside-" + setup;
        writeGrey(outside + "/secret.png", 200);
        writeJson(outside + "/session.json", {{"session_id", "s"}, {"thumbnail_path", "poster.png"}});
        writeGrey(root + "/n/poster.png", 200);
        writeJson(root + "/n/session.json", {{"session_id", "n"}, {"thumbnail_path", "poster.png"}});
        const QString s = root + "/s";
        QDir().mkpath(s);
        const QJsonObject json {{"session_id", "s"}, {"thumbnail_path", "poster.png"}};
        if (setup == "json-out") {
            QVERIFY(QFile::link(outside + "/session.json", s + "/session.json"));
        } else if (setup == "json-neighbour") {
            QVERIFY(QFile::link(root + "/n/session.json", s + "/session.json"));
        } else if (setup == "poster-out") {
            writeJson(s + "/session.json", json);
            QVERIFY(QFile::link(outside + "/secret.png", s + "/poster.png"));
        } else if (setup == "poster-neighbour") {
            writeJson(s + "/session.json", json);
            QVERIFY(QFile::link(root + "/n/poster.png", s + "/poster.png"));
        } else if (setup == "subfolder-out") {
            writeJson(s + "/session.json", {{"session_id", "s"}, {"thumbnail_path", "sub/secret.png"}});
            QVERIFY(QFile::link(outside, s + "/sub"));
        } else if (setup == "poster-folder") {
            writeJson(s + "/session.json", json);
            QDir().mkpath(s + "/poster.png");
        } else if (setup == "folder-neighbour") {
            QDir(s).removeRecursively();
            writeGrey(root + "/real/poster.png", 200);
            writeJson(root + "/real/session.json", {{"session_id", "real"}, {"thumbnail_path", "poster.png"}});
            QVERIFY(QFile::link(root + "/real", s));
            // The linked folder lists under its own name with the target's fields.
        } else {
            writeGrey(s + "/poster.png", 200);
            writeJson(s + "/session.json", json);
            if (setup == "root-link") {
                const QString link = m_tmp.path() + "/root-link";
                QFile::remove(link);
                QVERIFY(QFile::link(root, link));
                root = link;
            }
        }
        SessionArchive archive(root);
        const QList<SessionInfo> list = archive.list();
        QVERIFY(byId(list, "n"));
        const QString id = setup == "folder-neighbour" ? "real" : "s";
        const QString folder = root + "/s";
        const SessionInfo *info = nullptr;
        for (const SessionInfo &candidate : list) {
            if (candidate.dir == folder)
                info = &candidate;
        }
        QCOMPARE(info != nullptr, listed);
        if (!info)
            return;
        QCOMPARE(info->id, id);
        QCOMPARE(info->thumbnailPath, poster.isEmpty() ? QString() : folder + "/" + poster);
    }

    // A take whose session.json could not be written (a full disk when it
    // ended) is listed from its recording, with the facts the video gives,
    // and nothing is written for it.
    void takeWithoutSessionFileListedFromItsRecording_data()
    {
        QTest::addColumn<QStringList>("muxer");
        QTest::addColumn<double>("shortest"); // the listed length may fall short by a fragment
        QTest::newRow("merged take") << QStringList {} << 2.9;
        QTest::newRow("fragmented video kept as the recording")
            << QStringList {"-movflags", "frag_keyframe+empty_moov", "-frag_duration", "1000000"} << 1.9;
    }

    void takeWithoutSessionFileListedFromItsRecording()
    {
        QFETCH(QStringList, muxer);
        QFETCH(double, shortest);
        const QString root = freshRoot();
        const QString id = QStringLiteral("20240601_090000");
        const QString folder = root + "/" + id;
        writeVideo(folder + "/recording.mp4", 3, muxer);
        writeBytes(folder + "/_audio.pcm", QByteArray(176400, '\0'));
        writeBytes(folder + "/mic_audio.pcm", QByteArray(88200, '\0'));
        QVERIFY(QDir(folder).mkdir("screenshots"));
        writeJson(root + "/20240501_080000/session.json", {{"start_time", "2024-05-01T08:00:00.000"}});
        const QMap<QString, QByteArray> before = contents(root);

        SessionArchive archive(root);
        const QList<SessionInfo> list = archive.list();
        QCOMPARE(ids(list), (QStringList {id, "20240501_080000"}));
        const SessionInfo &take = list.first();
        QCOMPARE(take.kind, 0);
        QCOMPARE(take.dir, folder);
        QCOMPARE(take.mp4Path, folder + "/recording.mp4");
        QCOMPARE(take.startTime, QDateTime(QDate(2024, 6, 1), QTime(9, 0), QTimeZone::utc()));
        QVERIFY2(take.duration >= shortest && take.duration <= 3.1, qPrintable(QString::number(take.duration)));
        QCOMPARE(take.canvas, QString("320x240"));
        QCOMPARE(take.thumbnailPath, QString());
        QVERIFY(take.sessionJson.isEmpty());
        QCOMPARE(contents(root), before);

        // Its poster, once there, is the library's picture of it.
        writeGrey(folder + "/thumbnail.png", 40);
        archive.refresh();
        QCOMPARE(archive.list().first().thumbnailPath, folder + "/thumbnail.png");
    }

    // A take folder without session.json that is not listed from its
    // recording: a take still being written (or killed: the next start
    // finishes it), and recordings that are no whole video of the folder's
    // own. None of them is opened in a way that could block, or changed.
    void takeWithoutSessionFileNotListed_data()
    {
        QTest::addColumn<QString>("what");
        for (const char *marker : {"_video_only.mp4", ".session-room.part", "_video_noaudio.mp4", "_take.json"})
            QTest::newRow(marker) << QString::fromLatin1(marker);
        QTest::newRow("index cut off") << "cut";
        QTest::newRow("empty recording") << "empty";
        QTest::newRow("no movie box") << "garbage";
        QTest::newRow("countless tiny boxes, the movie box last") << "tiny";
        QTest::newRow("recording is a link") << "link";
        QTest::newRow("recording is a FIFO") << "fifo";
        QTest::newRow("recording is a folder") << "folder";
        QTest::newRow("marker is a link") << "marker-link";
    }

    void takeWithoutSessionFileNotListed()
    {
        QFETCH(QString, what);
        const QString root = freshRoot();
        const QString folder = root + "/20240601_090000";
        const QString recording = folder + "/recording.mp4";
        QVERIFY(QDir().mkpath(folder));
        const QString clip = m_tmp.path() + QStringLiteral("/clip%1.mp4").arg(m_counter);
        writeVideo(clip, 2);
        if (what.startsWith('_') || what.startsWith('.')) {
            QVERIFY(QFile::copy(clip, recording));
            writeBytes(folder + "/" + what, "x");
        } else if (what == "cut") {
            // ffmpeg writes the index last: half the file has none.
            QFile source(clip);
            QVERIFY(source.open(QIODevice::ReadOnly));
            writeBytes(recording, source.read(source.size() / 2));
        } else if (what == "empty") {
            writeBytes(recording, {});
        } else if (what == "garbage") {
            writeBytes(recording, QByteArray(4096, 'g'));
        } else if (what == "tiny") {
            // A quarter of a million empty boxes before the clip's own: the
            // library does not walk that far for a movie box.
            QByteArray bytes;
            const QByteArray box("\0\0\0\x08free", 8);
            for (int i = 0; i < 250000; ++i)
                bytes += box;
            QFile source(clip);
            QVERIFY(source.open(QIODevice::ReadOnly));
            writeBytes(recording, bytes + source.readAll());
        } else if (what == "link") {
            QVERIFY(QFile::link(clip, recording));
        } else if (what == "fifo") {
            QVERIFY(::mkfifo(QFile::encodeName(recording).constData(), 0600) == 0);
        } else if (what == "folder") {
            QVERIFY(QDir().mkpath(recording));
        } else if (what == "marker-link") {
            QVERIFY(QFile::copy(clip, recording));
            QVERIFY(QFile::link(m_tmp.path() + "/nowhere", folder + "/_take.json"));
        }
        const QMap<QString, QByteArray> before = contents(root);
        SessionArchive archive(root);
        QCOMPARE(ids(archive.list()), QStringList());
        QCOMPARE(contents(root), before);
    }

    void missingAndEmptyRoot()
    {
        SessionArchive missing(m_tmp.path() + "/no/such/root");
        QSignalSpy loaded(&missing, &SessionArchive::sessionsLoaded);
        missing.refresh();
        QCOMPARE(loaded.size(), 1);
        QCOMPARE(loaded.first().first().toInt(), 0);
        SessionArchive empty(freshRoot());
        QSignalSpy loadedEmpty(&empty, &SessionArchive::sessionsLoaded);
        LogCapture log;
        empty.refresh();
        QCOMPARE(loadedEmpty.first().first().toInt(), 0);
        QCOMPARE(log.count("poster extract"), 0);
    }

    // Whether the root was there at the last scan: a missing root and an
    // empty one list the same, but only one of them is missing.
    void rootMissingFollowsTheScan()
    {
        const QString root = m_tmp.path() + "/comes/and/goes";
        SessionArchive archive(root);
        QVERIFY(archive.list().isEmpty());
        QVERIFY(archive.rootMissing());
        QVERIFY(QDir().mkpath(root));
        archive.refresh();
        QVERIFY(!archive.rootMissing());
        QVERIFY(QDir(m_tmp.path() + "/comes").removeRecursively());
        archive.refreshInBackground();
        QTRY_VERIFY(!archive.isScanning());
        QVERIFY(archive.rootMissing());
        // A file in its place is no sessions folder either.
        QVERIFY(QDir().mkpath(m_tmp.path() + "/comes/and"));
        writeBytes(root, "not a folder");
        archive.refresh();
        QVERIFY(archive.rootMissing());
    }

    // Watched, the root that goes - with the folders above it - and comes
    // back is listed again without anyone asking.
    void watchedRootListsAgainWhenItComesBack()
    {
        const QString top = m_tmp.path() + "/watched";
        const QString root = top + "/user/sessions";
        writeJson(root + "/20250101_120000/session.json", {{"duration", 2.0}});
        SessionArchive archive(root);
        archive.watchRoot();
        QCOMPARE(archive.list().size(), 1);
        QSignalSpy loaded(&archive, &SessionArchive::sessionsLoaded);

        QVERIFY(QDir(top).removeRecursively());
        QTRY_VERIFY_WITH_TIMEOUT(archive.rootMissing(), 20000);
        QCOMPARE(archive.list().size(), 0);
        QCOMPARE(loaded.last().first().toInt(), 0);

        QVERIFY(QDir().mkpath(top + "/user")); // not yet the root
        QTest::qWait(200);
        QVERIFY(archive.rootMissing());
        // Back whole, as a disk that is mounted again.
        writeJson(top + "/staging/20250102_120000/session.json", {{"duration", 3.0}});
        QVERIFY(QDir().rename(top + "/staging", root));
        QTRY_VERIFY_WITH_TIMEOUT(!archive.rootMissing() && archive.list().size() == 1, 20000);
        QCOMPARE(archive.list().first().id, QStringLiteral("20250102_120000"));
    }

    // The comparison is not transitive once dated and undated entries mix:
    // the sort still returns the same entries; consistent input is ordered
    // and ties keep their order.
    void sortStaysSafe()
    {
        QRandomGenerator random(7);
        QList<SessionInfo> mixed;
        for (int i = 0; i < 3000; ++i) {
            SessionInfo s;
            s.id = QString::number(random.bounded(500));
            if (random.bounded(2))
                s.startTime = QDateTime(QDate(2024, 1, 1), QTime(0, 0)).addSecs(random.bounded(100000));
            mixed.append(s);
        }
        QStringList before = ids(mixed);
        sortSessions(mixed);
        QStringList after = ids(mixed);
        before.sort();
        after.sort();
        QCOMPARE(after, before);

        QList<SessionInfo> dated;
        const QDateTime base(QDate(2024, 1, 1), QTime(0, 0));
        const QList<int> offsets {5, 1, 9, 5, 3};
        const QStringList names {"first5", "one", "nine", "second5", "three"};
        for (int i = 0; i < offsets.size(); ++i) {
            SessionInfo s;
            s.id = names.at(i);
            s.startTime = base.addSecs(offsets.at(i));
            dated.append(s);
        }
        sortSessions(dated);
        QCOMPARE(ids(dated), (QStringList {"nine", "first5", "second5", "three", "one"}));
    }

    void deleteSessionNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("removed");
        QTest::newRow("empty") << "" << false;
        QTest::newRow("dot") << "." << false;
        QTest::newRow("dotdot") << ".." << false;
        QTest::newRow("nested") << "a/b" << false;
        QTest::newRow("slash") << "/" << false;
        QTest::newRow("climb") << "../victim" << false;
        QTest::newRow("missing") << "nothing_here" << false;
        QTest::newRow("link out") << "link" << true;
        QTest::newRow("session") << "a" << true;
    }
    void deleteSessionNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, removed);
        const QString base = freshRoot();
        const QString root = base + "/sessions";
        writeJson(root + "/a/session.json", {{"session_id", "a"}});
        writeJson(root + "/a/b/session.json", {{"session_id", "b"}});
        writeJson(base + "/victim/session.json", {{"session_id", "victim"}});
        QVERIFY(QFile::link(base + "/victim", root + "/link"));
        SessionArchive archive(root);
        archive.list();
        QSignalSpy deleted(&archive, &SessionArchive::sessionDeleted);
        QCOMPARE(archive.deleteSession(name), removed);
        QCOMPARE(deleted.size(), removed ? 1 : 0);
        // Nothing outside the root, nor the root itself, is touched.
        QVERIFY(QFile::exists(base + "/victim/session.json"));
        QVERIFY(QFileInfo(root).isDir());
        QCOMPARE(QFile::exists(root + "/a/session.json"), name != "a");
        QCOMPARE(QFileInfo(root + "/link").isSymLink(), name != "link");
    }

    // A session folder from elsewhere may hold names that are not UTF-8,
    // links and FIFOs anywhere inside it: deleting the session removes all
    // of it (links as links, nothing they lead to), or reports failure.
    // Deletion used to stop at the first such name, half done.
    void deleteSessionWithOddNames()
    {
        const QString base = freshRoot();
        const QString root = base + "/sessions";
        writeJson(root + "/odd/session.json", {{"session_id", "odd"}});
        writeJson(base + "/victim/session.json", {{"session_id", "victim"}});
        const QByteArray odd = QFile::encodeName(root + "/odd");
        QVERIFY(::mkdir((odd + "/caf\xe9").constData(), 0755) == 0);
        for (const QByteArray &file : {QByteArray("/caf\xe9/notes\xff.txt"), QByteArray("/\xfe\xfd.png")}) {
            const int fd = ::open((odd + file).constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, "x", 1), ssize_t(1));
            ::close(fd);
        }
        QVERIFY(::mkfifo((odd + "/caf\xe9/pipe").constData(), 0600) == 0);
        QVERIFY(QFile::link(base + "/victim", root + "/odd/link_to_victim"));
        QVERIFY(QFile::link(base + "/victim/session.json", root + "/odd/caf\u00e9_file_link"));
        QVERIFY(QDir().mkpath(root + "/kept"));

        SessionArchive archive(root);
        QSignalSpy deleted(&archive, &SessionArchive::sessionDeleted);
        QVERIFY(archive.deleteSession("odd"));
        QCOMPARE(deleted.size(), 1);
        struct stat st {};
        QCOMPARE(::lstat(odd.constData(), &st), -1);
        QVERIFY(QFile::exists(base + "/victim/session.json"));
        QVERIFY(QFileInfo(root + "/kept").isDir());
    }

    void posterChecks()
    {
        struct Case { const char *what; int level; bool repair; };
        const QString root = freshRoot();
        for (const Case &c : {Case {"brightest 17", 17, true}, Case {"brightest 18", 18, false}, Case {"black", 0, true},
                              Case {"bright", 200, false}}) {
            const QString path = root + "/" + c.what + ".png";
            writeGrey(path, c.level);
            QVERIFY2(posterNeedsRepair(path) == c.repair, c.what);
        }
        writeBytes(root + "/garbage.png", "not a picture");
        QVERIFY(posterNeedsRepair(root + "/garbage.png"));
        QVERIFY(posterNeedsRepair(root + "/missing.png"));
        QVERIFY(posterNeedsRepair(QString()));
        // One bright pixel in a dark picture survives the nearest reduction only where sampled.
        QImage dark(32, 32, QImage::Format_RGB32);
        dark.fill(Qt::black);
        dark.setPixel(0, 0, qRgb(255, 255, 255));
        QVERIFY(dark.save(root + "/spot.png"));
        QVERIFY(!posterNeedsRepair(root + "/spot.png"));
    }

    void posterSeeks_data()
    {
        QTest::addColumn<double>("duration");
        QTest::addColumn<QString>("seek");
        QTest::newRow("0 s") << 0.0 << "1.00";
        QTest::newRow("3 s") << 3.0 << "0.50";
        QTest::newRow("120 s") << 120.0 << "12.00";
        QTest::newRow("400 s") << 400.0 << "30.00";
        QTest::newRow("37 s") << 37.0 << "3.70";
    }
    void posterSeeks()
    {
        QFETCH(double, duration);
        QFETCH(QString, seek);
        const QStringList args = posterFrameArguments("/s/v.mp4", "/s/t.png", posterSeek(duration), 50);
        QCOMPARE(args.mid(0, 6), (QStringList {"-hide_banner", "-loglevel", "error", "-y", "-ss", seek}));
        QVERIFY(args.contains("thumbnail=50,scale='min(1280,iw)':-2"));
        QCOMPARE(args.last(), QString("/s/t.png"));
        const QStringList second = posterFrameArguments("/s/v.mp4", "/s/t.png", 0, 120);
        QVERIFY(!second.contains("-ss"));
        QVERIFY(second.contains("thumbnail=120,scale='min(1280,iw)':-2"));
        QCOMPARE(second.at(second.indexOf("-i") + 1), QString("file:/s/v.mp4"));
    }

    // A desktop take with a black thumbnail.png: the poster becomes a frame
    // of the video, announced once; later refreshes do not queue it again.
    // A folder with "%" in its name and a thumbnail.png that links to a
    // user's file outside are repaired in place without touching that file.
    void posterRepair()
    {
        const QString root = freshRoot();
        writeDesktopTake(root + "/20240302_120000", 3);
        writeDesktopTake(root + "/take%d_20240302", 0);
        const QString userFile = m_tmp.path() + "/user/holiday.png";
        writeGrey(userFile, 0, QSize(40, 30));
        const QByteArray userBytes = [&] { QFile f(userFile); f.open(QIODevice::ReadOnly); return f.readAll(); }();
        const QString linked = root + "/20240303_000000";
        writeVideo(linked + "/recording.mp4");
        QVERIFY(QFile::link(userFile, linked + "/thumbnail.png"));
        writeJson(linked + "/session.json", {{"mp4_path", linked + "/recording.mp4"}, {"duration", 3}});
        // A video outside the session folder is never read.
        writeVideo(m_tmp.path() + "/user/other.mp4", 1);
        writeJson(root + "/foreign/session.json", {{"mp4_path", m_tmp.path() + "/user/other.mp4"}});
        writeJson(root + "/recap_20240101_000000/recap.json", {{"items", QJsonArray {}}});

        SessionArchive archive(root);
        QSignalSpy ready(&archive, &SessionArchive::posterThumbnailReady);
        LogCapture log;
        archive.refresh();
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 3, 120000);
        QThreadPool::globalInstance()->waitForDone();
        QStringList dirs;
        for (const QList<QVariant> &args : ready)
            dirs << args.first().toString();
        dirs.sort();
        QCOMPARE(dirs, (QStringList {root + "/20240302_120000", root + "/20240303_000000", root + "/take%d_20240302"}));
        for (const QString &dir : std::as_const(dirs)) {
            QVERIFY2(!posterNeedsRepair(dir + "/thumbnail.png"), qPrintable(dir));
            QVERIFY(!QFileInfo(dir + "/thumbnail.png").isSymLink());
            QCOMPARE(QImage(dir + "/thumbnail.png").size(), QSize(320, 240));
            QCOMPARE(QDir(dir).entryList({".thumbnail-*"}, QDir::Files | QDir::Hidden).size(), 0);
        }
        QVERIFY(!QFile::exists(root + "/take1_20240302"));
        QFile user(userFile);
        QVERIFY(user.open(QIODevice::ReadOnly));
        QCOMPARE(user.readAll(), userBytes);
        QCOMPARE(log.count("poster repaired:"), 3);
        QCOMPARE(log.count("-ss 0.50"), 2); // 3-second takes
        QCOMPARE(log.count("-ss 1.00"), 1); // the take without a duration
        QCOMPARE(log.count("other.mp4"), 0);
        // The list was invalidated: the next list has the new poster.
        QCOMPARE(byId(archive.list(), "20240303_000000")->thumbnailPath, linked + "/thumbnail.png");
        archive.refresh();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCOMPARE(ready.size(), 3);
        QCOMPARE(log.count("poster extract:"), 3);
    }

    // A video that is only written after the first refresh is queued at the
    // next one; a failed repair is not tried again.
    void posterLaterVideoAndFailure()
    {
        const QString root = freshRoot();
        const QString dir = root + "/20240302_120000";
        writeJson(dir + "/session.json", {{"mp4_path", "recording.mp4"}, {"duration", 2}});
        writeJson(root + "/bad/session.json", {{"mp4_path", "recording.mp4"}});
        writeBytes(root + "/bad/recording.mp4", "not a video at all");
        SessionArchive archive(root);
        QSignalSpy ready(&archive, &SessionArchive::posterThumbnailReady);
        LogCapture log;
        archive.refresh();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QCOMPARE(log.count("poster repair failed for"), 1);
        QCOMPARE(log.count("poster extract:"), 2); // two attempts for the bad one
        writeVideo(dir + "/recording.mp4", 2);
        archive.refresh();
        QTRY_COMPARE_WITH_TIMEOUT(ready.size(), 1, 60000);
        QThreadPool::globalInstance()->waitForDone();
        QCOMPARE(log.count("poster repair failed for"), 1);
        QCOMPARE(log.count("poster extract:"), 3);
    }

    // The archive goes while its job runs: its end waits for the job, which
    // finishes its files (nothing of the library's runs or logs after the
    // archive), and the job's announcement finds nobody.
    void jobOutlivesArchive()
    {
        const QString root = freshRoot();
        writeDesktopTake(root + "/20240302_120000", 3);
        auto *archive = new SessionArchive(root);
        QPointer<SessionArchive> guard(archive);
        LogCapture log;
        archive->refresh();
        delete archive;
        const int linesAtTheEnd = log.count("poster");
        QVERIFY(!posterNeedsRepair(root + "/20240302_120000/thumbnail.png"));
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::processEvents();
        QVERIFY(!guard);
        QCOMPARE(log.count("poster"), linesAtTheEnd);
    }
};

VELMARINTH_TEST_MAIN(TestSessionArchive)
#include "tst_session_archive.moc"
