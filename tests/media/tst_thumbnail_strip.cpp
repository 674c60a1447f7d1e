// The timeline's thumbnail strip: step and folder names, a real extraction
// checked with ffprobe, the "done" marker, folders that are incomplete, shared
// by two jobs or named with '%', and what stale or cancelled jobs leave: the
// result lands on the owner's thread, and a job cancelled or outliving its
// owner ends its ffmpeg and completes nothing.

#include "foundation/AppPaths.h"
#include "foundation/ThreadHandOff.h"
#include "media/ThumbnailStrip.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>

#include <cmath>
#include <memory>

using namespace velmarinth;
using media::ThumbnailStrip;

namespace {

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

// 10 s of a 4:3-ish picture (odd aspect, so the width must be rounded even)
// whose brightness climbs with time.
bool makeTake(const QString &path)
{
    return ffmpeg({"-f", "lavfi", "-i", "color=c=black:s=202x150:r=25:d=10,geq=lum='T*25':cb=128:cr=128",
                   "-c:v", "libx264", "-pix_fmt", "yuv420p", path});
}

struct Delivery {
    QList<QImage> frames;
    double step = 0;
    QString path;
    bool delivered = false;
    QThread *thread = nullptr; // where ready() was emitted
};

Delivery request(ThumbnailStrip &strip, const QString &video, const QString &cache, double duration,
                 double minStep, int height)
{
    QSignalSpy spy(&strip, &ThumbnailStrip::ready);
    QThread *emittedOn = nullptr;
    const QMetaObject::Connection seen =
        QObject::connect(&strip, &ThumbnailStrip::ready, [&emittedOn] { emittedOn = QThread::currentThread(); });
    strip.start(video, cache, duration, minStep, height);
    const bool waited = spy.wait(120000) || !spy.isEmpty();
    QObject::disconnect(seen);
    if (!waited)
        return {};
    const QList<QVariant> args = spy.takeFirst();
    return {args.at(0).value<QList<QImage>>(), args.at(1).toDouble(), args.at(2).toString(), true, emittedOn};
}

QString wrapper(const QString &dir, const QString &real, const QString &log, bool sleepy = false)
{
    const QString path = dir + "/ffmpeg";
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

// Field 22 of /proc/<pid>/stat (start time in clock ticks), read from `line`
// or the file; empty when there is no such process. The command name in
// field 2 may hold spaces, so fields are counted after its closing ')'.
QByteArray processStartTime(const QByteArray &pid, QByteArray line = {})
{
    if (line.isEmpty()) {
        QFile stat("/proc/" + pid + "/stat");
        if (!stat.open(QIODevice::ReadOnly))
            return {};
        line = stat.readAll();
    }
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return {};
    const QList<QByteArray> fields = line.mid(close + 2).split(' ');
    // Fields after the name start at field 3 (state); 22 is index 19.
    return fields.size() > 19 ? fields.at(19) : QByteArray();
}

int lineCount(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? int(file.readAll().count('\n')) : 0;
}

QStringList thumbFolders(const QString &cache)
{
    return QDir(cache + "/thumbs").entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

} // namespace

class TestThumbnailStrip : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_take = m_dir.filePath("take.mp4");
        QVERIFY(makeTake(m_take));
    }

    void steps_data()
    {
        QTest::addColumn<double>("duration");
        QTest::addColumn<double>("minStep");
        QTest::addColumn<double>("step");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("an hour: 600 frames") << 3600.0 << 1.0 << 6.0 << "s6000_h36_";
        QTest::newRow("short: at most 25 per second") << 1.0 << 0.01 << 0.04 << "s40_h36_";
        QTest::newRow("asked step wins") << 60.0 << 2.0 << 2.0 << "s2000_h36_";
        QTest::newRow("62.5 ms rounds away from zero") << 1.0 << 0.0625 << 0.0625 << "s63_h36_";
    }
    void steps()
    {
        QFETCH(double, duration);
        QFETCH(double, minStep);
        QFETCH(double, step);
        QFETCH(QString, prefix);
        const double got = ThumbnailStrip::intervalFor(duration, minStep);
        QCOMPARE(got, step);
        const QFileInfo info(m_take);
        QCOMPARE(ThumbnailStrip::folderName(got, 36, info),
                 prefix + QStringLiteral("%1_%2").arg(info.lastModified().toSecsSinceEpoch()).arg(info.size()));
    }

    // One frame per step, 36 px high and even-width JPEGs (ffprobe), in time
    // order, a "done" holding "ok"; opened again, no ffmpeg runs.
    void extractsAndReuses()
    {
        QTemporaryDir session;
        const QString cache = session.filePath(".editor-cache");
        const QString log = session.filePath("runs.log");
        ThumbnailStrip strip;
        strip.setToolPath(wrapper(session.path(), AppPaths::ffmpegPath(), log));
        const Delivery d = request(strip, m_take, cache, 10.0, 2.0, 36);
        QVERIFY(d.delivered);
        // Built on a pool thread, handed back to the strip's own thread.
        QCOMPARE(d.thread, strip.thread());
        QCOMPARE(d.step, 2.0);
        QCOMPARE(d.path, m_take);
        QVERIFY2(d.frames.size() >= 5 && d.frames.size() <= 6, qPrintable(QString::number(d.frames.size())));
        for (const QImage &frame : d.frames) {
            QCOMPARE(frame.format(), QImage::Format_RGB32);
            QCOMPARE(frame.height(), 36);
        }
        // Later frames are brighter.
        QVERIFY(qGray(d.frames.last().pixel(10, 10)) > qGray(d.frames.first().pixel(10, 10)) + 60);

        const QString name = ThumbnailStrip::folderName(2.0, 36, QFileInfo(m_take));
        const QString folder = cache + "/thumbs/" + name;
        QFile done(folder + "/done");
        QVERIFY(done.open(QIODevice::ReadOnly));
        QCOMPARE(done.readAll(), QByteArray("ok"));
        QVERIFY(QFileInfo::exists(folder + "/00000.jpg"));
        QCOMPARE(thumbFolders(cache), QStringList{name}); // no private folder left
        QByteArray out;
        QCOMPARE(test::runProcess(AppPaths::ffprobePath(),
                                  {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0",
                                   folder + "/00000.jpg"},
                                  &out),
                 0);
        const QList<QByteArray> fields = out.trimmed().split(',');
        QCOMPARE(fields.size(), 3);
        QCOMPARE(fields.at(0), QByteArray("mjpeg"));
        QCOMPARE(fields.at(2).toInt(), 36);
        QCOMPARE(fields.at(1).toInt() % 2, 0);
        QCOMPARE(fields.at(1).toInt(), 48); // 202 x 150 at 36 high: 48.48, even

        QCOMPARE(lineCount(log), 1);
        ThumbnailStrip reopened;
        reopened.setToolPath(session.filePath("ffmpeg"));
        const Delivery again = request(reopened, m_take, cache, 10.0, 2.0, 36);
        QCOMPARE(again.frames.size(), d.frames.size());
        QCOMPARE(lineCount(log), 1);
    }

    // A folder under the final name without "done" is redone; its old frames
    // do not survive.
    void incompleteFolderIsRedone()
    {
        QTemporaryDir session;
        const QString cache = session.filePath(".editor-cache");
        const QString folder = cache + "/thumbs/" + ThumbnailStrip::folderName(2.0, 36, QFileInfo(m_take));
        QVERIFY(QDir().mkpath(folder));
        QImage stale(10, 36, QImage::Format_RGB32);
        stale.fill(Qt::red);
        for (int i = 0; i < 40; ++i)
            QVERIFY(stale.save(folder + QStringLiteral("/%1.jpg").arg(i, 5, 10, QLatin1Char('0'))));
        ThumbnailStrip strip;
        const Delivery d = request(strip, m_take, cache, 10.0, 2.0, 36);
        QVERIFY(d.frames.size() >= 5 && d.frames.size() <= 6);
        QCOMPARE(QDir(folder).entryList({"*.jpg"}, QDir::Files).size(), d.frames.size());
        QVERIFY(QFileInfo::exists(folder + "/done"));
    }

    // A finished folder holding pictures no extraction of this strip makes
    // (another height, or a header claiming 20000x20000) is not shown: its
    // sizes are read from the headers before any decode, and it is made
    // again. A strip folder that is a link leading out of the take is
    // neither read nor touched.
    void foreignStripIsMadeAgain_data()
    {
        QTest::addColumn<QByteArray>("picture");
        QImage tall(48, 300, QImage::Format_RGB32);
        tall.fill(Qt::red);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QVERIFY(tall.save(&buffer, "JPEG"));
        QTest::newRow("another height") << bytes;
        // A baseline JPEG header (SOI, SOF0) claiming 20000x20000, no data.
        const QByteArray huge = QByteArray::fromHex("ffd8ffc00011084e204e2003012200021101031101ffd9");
        QTest::newRow("20000x20000 header") << huge;
    }
    void foreignStripIsMadeAgain()
    {
        QFETCH(QByteArray, picture);
        QTemporaryDir session;
        const QString cache = session.filePath(".editor-cache");
        const QString folder = cache + "/thumbs/" + ThumbnailStrip::folderName(2.0, 36, QFileInfo(m_take));
        QVERIFY(QDir().mkpath(folder));
        for (int i = 0; i < 3; ++i) {
            QFile file(folder + QStringLiteral("/%1.jpg").arg(i, 5, 10, QLatin1Char('0')));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(picture);
        }
        QFile done(folder + "/done");
        QVERIFY(done.open(QIODevice::WriteOnly));
        done.write("ok");
        done.close();

        ThumbnailStrip strip;
        const Delivery d = request(strip, m_take, cache, 10.0, 2.0, 36);
        QVERIFY(d.frames.size() >= 5 && d.frames.size() <= 6);
        for (const QImage &frame : d.frames)
            QCOMPARE(frame.height(), 36);
        QCOMPARE(QDir(folder).entryList({"*.jpg"}, QDir::Files).size(), d.frames.size());
    }
    void linkedStripFolderIsLeftAlone()
    {
        QTemporaryDir session;
        QTemporaryDir elsewhere;
        const QString cache = session.filePath(".editor-cache");
        QVERIFY(QDir().mkpath(cache + "/thumbs"));
        QImage frame(48, 36, QImage::Format_RGB32);
        frame.fill(Qt::green);
        QVERIFY(frame.save(elsewhere.filePath("00000.jpg"), "JPEG"));
        QFile done(elsewhere.filePath("done"));
        QVERIFY(done.open(QIODevice::WriteOnly));
        done.write("ok");
        done.close();
        const QString folder = cache + "/thumbs/" + ThumbnailStrip::folderName(2.0, 36, QFileInfo(m_take));
        QVERIFY(QFile::link(elsewhere.path(), folder));

        ThumbnailStrip strip;
        const Delivery d = request(strip, m_take, cache, 10.0, 2.0, 36);
        QVERIFY(d.frames.isEmpty());
        QVERIFY(QFileInfo(folder).isSymLink());
        QCOMPARE(QDir(elsewhere.path()).entryList(QDir::Files), (QStringList{"00000.jpg", "done"}));
    }

    // Two strips ask for the same folder at once: both get the whole strip,
    // one folder stands, complete.
    void twoJobsOnOneFolder()
    {
        QTemporaryDir session;
        const QString cache = session.filePath(".editor-cache");
        ThumbnailStrip a;
        ThumbnailStrip b;
        QSignalSpy spyA(&a, &ThumbnailStrip::ready);
        QSignalSpy spyB(&b, &ThumbnailStrip::ready);
        a.start(m_take, cache, 10.0, 1.0, 36);
        b.start(m_take, cache, 10.0, 1.0, 36);
        QTRY_COMPARE_WITH_TIMEOUT(spyA.size() + spyB.size(), 2, 120000);
        const auto framesA = spyA.first().at(0).value<QList<QImage>>();
        const auto framesB = spyB.first().at(0).value<QList<QImage>>();
        QVERIFY(framesA.size() >= 10 && framesA.size() <= 11);
        QCOMPARE(framesB.size(), framesA.size());
        const QString name = ThumbnailStrip::folderName(1.0, 36, QFileInfo(m_take));
        QCOMPARE(thumbFolders(cache), QStringList{name});
        QCOMPARE(QDir(cache + "/thumbs/" + name).entryList({"*.jpg"}, QDir::Files).size(), framesA.size());
    }

    // A session folder whose name holds '%' (ffmpeg's pattern character).
    void percentInFolder()
    {
        QTemporaryDir root;
        const QString session = root.filePath("take 100%d 5%%");
        QVERIFY(QDir().mkpath(session));
        const QString take = session + "/recording.mp4";
        QVERIFY(QFile::copy(m_take, take));
        ThumbnailStrip strip;
        const Delivery d = request(strip, take, session + "/.editor-cache", 10.0, 2.0, 36);
        QVERIFY(d.frames.size() >= 5);
        const QString folder =
            session + "/.editor-cache/thumbs/" + ThumbnailStrip::folderName(2.0, 36, QFileInfo(take));
        QVERIFY(QFileInfo::exists(folder + "/00000.jpg"));
        QVERIFY(QFileInfo::exists(folder + "/done"));
        QCOMPARE(ThumbnailStrip::outputPattern("/a%b"), QStringLiteral("file:/a%%b/%05d.jpg"));
    }

    // No frames made (a file ffmpeg cannot read): warned, empty, no "done",
    // so the next request tries again.
    void noFramesNoMarker()
    {
        QTemporaryDir session;
        const QString bogus = session.filePath("recording.mp4");
        QFile file(bogus);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
        file.close();
        test::LogCapture log;
        ThumbnailStrip strip;
        const Delivery d = request(strip, bogus, session.filePath(".editor-cache"), 10.0, 1.0, 36);
        QVERIFY(d.delivered);
        QVERIFY(d.frames.isEmpty());
        QVERIFY(log.contains("ffmpeg exit"));
        const QString folder = session.filePath(".editor-cache/thumbs/")
                               + ThumbnailStrip::folderName(1.0, 36, QFileInfo(bogus));
        QVERIFY(!QFileInfo::exists(folder + "/done"));
        QCOMPARE(thumbFolders(session.filePath(".editor-cache")), QStringList());
    }

    // Nothing is started for an empty path, no duration or no height; a
    // missing source or cache parent delivers an empty strip and creates no
    // folder.
    void nothingToDo()
    {
        ThumbnailStrip strip;
        QSignalSpy spy(&strip, &ThumbnailStrip::ready);
        strip.start(QString(), m_dir.filePath(".c"), 10.0, 1.0, 36);
        strip.start(m_take, m_dir.filePath(".c"), 0.0, 1.0, 36);
        strip.start(m_take, m_dir.filePath(".c"), 10.0, 1.0, 0);
        QCOMPARE(strip.generation(), 0);
        QTest::qWait(100);
        QCOMPARE(spy.size(), 0);

        const QString gone = m_dir.filePath("gone/.editor-cache");
        const Delivery d = request(strip, m_take, gone, 10.0, 1.0, 36);
        QVERIFY(d.delivered && d.frames.isEmpty());
        QVERIFY(!QFileInfo::exists(m_dir.filePath("gone")));
        const Delivery missing = request(strip, m_dir.filePath("nope.mp4"), m_dir.filePath(".c"), 10.0, 1.0, 36);
        QVERIFY(missing.delivered && missing.frames.isEmpty());

        // No ffmpeg to run: nothing at all is made in the take's folder.
        QTemporaryDir session;
        ThumbnailStrip toolless;
        toolless.setToolPath(session.filePath("no-such-ffmpeg"));
        const Delivery none = request(toolless, m_take, session.filePath(".editor-cache"), 10.0, 1.0, 36);
        QVERIFY(none.delivered && none.frames.isEmpty());
        QCOMPARE(QDir(session.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    // Cancelling, or destroying the strip while its job runs, ends the job's
    // ffmpeg, emits nothing and completes no folder; the job itself runs to
    // its end without touching the strip.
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
        auto strip = std::make_unique<ThumbnailStrip>();
        strip->setToolPath(wrapper(session.path(), {}, log, true));
        int emitted = 0;
        QObject::connect(strip.get(), &ThumbnailStrip::ready, [&emitted] { ++emitted; });
        strip->start(m_take, session.filePath(".editor-cache"), 10.0, 1.0, 36);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(log + ".pid").size() > 0, 60000);
        QFile pidFile(log + ".pid");
        QVERIFY(pidFile.open(QIODevice::ReadOnly));
        const QByteArray pid = pidFile.readAll().trimmed();
        const QByteArray startedAt = processStartTime(pid);
        QVERIFY(!startedAt.isEmpty());
        if (destroyOwner)
            strip.reset();
        else
            strip->cancel();
        // Ended once it is a zombie, gone, or its number belongs to a newer
        // process (this machine's process numbers wrap at 32768, and a busy
        // one reuses a freed number within moments). Latched, so a reuse
        // between two looks cannot undo an ending already seen.
        bool ended = false;
        const auto childEnded = [&] {
            if (!ended) {
                QFile stat("/proc/" + pid + "/stat");
                const QByteArray line = stat.open(QIODevice::ReadOnly) ? stat.readAll() : QByteArray();
                ended = line.isEmpty() || line.contains(") Z") || processStartTime(pid, line) != startedAt;
            }
            return ended;
        };
        QTRY_VERIFY_WITH_TIMEOUT(childEnded(), 60000);
        QVERIFY(handoff::waitForDone(*QThreadPool::globalInstance(), 60000));
        QCoreApplication::processEvents();
        QCOMPARE(emitted, 0);
        QCOMPARE(thumbFolders(session.filePath(".editor-cache")), QStringList());
    }

private:
    QTemporaryDir m_dir;
    QString m_take;
};

VELMARINTH_TEST_MAIN(TestThumbnailStrip)
#include "tst_thumbnail_strip.moc"
