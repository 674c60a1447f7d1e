// The export worker against scripted stand-ins for ffmpeg: progress from
// "time=", the output tail in failures, the stall watchdog, exit codes,
// crashes, a program that cannot start, cancel, the partial file replacing
// the target only on success, and the child's lower priority.

#include "recording/export/ExportWorker.h"
#include "tests/export/ExportTestSupport.h"
#include "tests/support/TestMain.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <memory>

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// Short stall and wait times keep the failure cases quick; the start and
// finish bounds stay generous, as a loaded machine may take seconds there.
ExportWorker::Timings fastTimings()
{
    ExportWorker::Timings t;
    t.startMs = 30000;
    t.pollMs = 100;
    // The stall rows in failuresKeepTheTarget_data spell this value out as "0.8 s", so the two
    // change together. The scripts' pauses are chosen around it too: 0.3 s stays below it, while
    // the 2 s sleep of the silent program goes well past it.
    t.stallMs = 800;
    t.cancelWaitMs = 500;
    t.stallWaitMs = 500;
    t.finishMs = 30000;
    t.destroyWaitMs = 10000;
    return t;
}

// Signals are kept as lists, not as flags or last values, so that comparing with a one-entry list
// fails on a missing signal as well as on a repeated one. finished stays false if the worker
// refuses to start or run() gives up waiting.
struct Outcome {
    QList<int> progress;
    QStringList completed;
    QStringList failed;
    bool finished = false;
};

// Runs a worker to its end and records what it emitted.
Outcome run(ExportWorker &worker, const ExportWorker::Timings &timings = fastTimings(), int timeoutMs = 60000)
{
    Outcome o;
    // The worker as context: delivered on this thread.
    QObject::connect(&worker, &ExportWorker::progress, &worker, [&o](int p) { o.progress << p; });
    QObject::connect(&worker, &ExportWorker::completed, &worker, [&o](const QString &p) { o.completed << p; });
    QObject::connect(&worker, &ExportWorker::failed, &worker, [&o](const QString &m) { o.failed << m; });
    QObject::connect(&worker, &ExportWorker::finished, &worker, [&o] { o.finished = true; });
    // The connections and timings are in place before start(), so a failure reported at once, as
    // for an empty command, is still recorded.
    worker.setTimings(timings);
    if (!worker.start())
        return o;
    QElapsedTimer t;
    t.start();
    // Any queued signal reaches the lambdas only while events are processed here. The time limit
    // keeps a worker that does not end from hanging the whole test program.
    while (!o.finished && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    return o;
}

} // namespace

// Most tests write a small shell script that plays ffmpeg, run a worker on it, then check the
// signals and what is left of the target and partial files. Qt Test calls init() before every test
// function and data row, so no files are carried over from one to the next.
class TestExportWorker : public QObject {
    Q_OBJECT
private slots:
    void init();
    void progress_data();
    void progress();
    void successReplacesTheTarget();
    void failuresKeepTheTarget_data();
    void failuresKeepTheTarget();
    void exactOutputTail_data();
    void exactOutputTail();
    void charactersSplitAcrossReads();
    void silentProgramWithoutOutputRunsToItsEnd();
    void writerThatPrintsNothingIsNotAStall();
    void cancelIsSilent();
    void destroyingARunningWorker();
    void childRunsAtLowerPriority();
    void startsOnce();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_target;
    // Only a path: init() does not create the file. The scripts write it as "$1", and startsOnce()
    // puts a stale one there itself.
    QString m_partial;
    QString path(const QString &name) const { return m_dir->filePath(name); }
    // Builds the command line: the script is the program, the partial file becomes its "$1", and
    // the first entry of more becomes "$2".
    QStringList args(const QString &script, const QStringList &more = {}) const
    {
        return QStringList{script, m_partial} + more;
    }
};

void TestExportWorker::init()
{
    // Replacing the pointer destroys the previous QTemporaryDir, which deletes that folder with
    // its contents.
    m_dir = std::make_unique<QTemporaryDir>();
    m_target = path("target.mp4");
    m_partial = path(".target.abc123.part");
    QVERIFY(writeFile(m_target, "earlier export"));
    // Read and write for the owner, read for the group, nothing for others. This differs from the
    // usual mode of a new file, so successReplacesTheTarget() can tell carried-over permissions
    // from default ones.
    QFile::setPermissions(m_target, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
}

void TestExportWorker::progress_data()
{
    QTest::addColumn<QByteArray>("time");
    QTest::addColumn<double>("duration");
    QTest::addColumn<QList<int>>("expected");
    // 1 min 30.5 s is 90.5 s, and 90.5 of 120 s is 75.4 %, reported as 75. The 100 after it comes
    // with the successful end.
    QTest::newRow("75 %") << QByteArray("00:01:30.50") << 120.0 << QList<int>{75, 100};
    // 3600 s of a 60 s export would be 6000 %, so the value is held at 100. The second 100 is the
    // one for success, sent even though the number does not change.
    QTest::newRow("capped") << QByteArray("01:00:00.00") << 60.0 << QList<int>{100, 100};
    // With a duration of 0 there is nothing to divide by, so the printed time gives no progress
    // and just the final 100 remains.
    QTest::newRow("no duration") << QByteArray("00:00:01.00") << 0.0 << QList<int>{100};
}

void TestExportWorker::progress()
{
    QFETCH(QByteArray, time);
    QFETCH(double, duration);
    QFETCH(QList<int>, expected);
    // The status line ends in a carriage return, not a newline, so progress has to be found
    // without waiting for a full line. The pause leaves time to read it while the program still
    // runs.
    const QString script = writeScript(path("ff.sh"), "printf 'frame=  10 fps=0.0 q=-1.0 size=  1kB time=" + time
                                                          + " bitrate=1.0kbits/s speed=1x\\r'\n"
                                                            "sleep 0.3\nprintf video > \"$1\"\nexit 0\n");
    ExportWorker worker(args(script), duration, m_target);
    // The script gets this path through its arguments and the worker gets it here. Both must name
    // the same file, or the worker would look for output where none was written.
    worker.setPartialPath(m_partial);
    const Outcome o = run(worker);
    QVERIFY(o.finished);
    QCOMPARE(o.failed, QStringList());
    QCOMPARE(o.progress, expected);
}

void TestExportWorker::successReplacesTheTarget()
{
    const QString script = writeScript(path("ff.sh"), "printf 'new video' > \"$1\"\nexit 0\n");
    ExportWorker worker(args(script), 1.0, m_target);
    worker.setPartialPath(m_partial);
    const Outcome o = run(worker);
    QCOMPARE(o.completed, QStringList{m_target});
    QCOMPARE(o.failed, QStringList());
    // On an empty list value(-1) gives 0 instead of reading out of bounds, so a run without
    // progress fails the comparison.
    QCOMPARE(o.progress.value(o.progress.size() - 1), 100);
    QCOMPARE(readAll(m_target), QByteArray("new video"));
    QVERIFY(!QFile::exists(m_partial));
    // The replaced file's permissions carry over.
    const QFile::Permissions modeBits(QFlag(0x7077)); // owner, group, other
    // The mask drops the bits Qt reports for the current user (0x0700), which are not part of the
    // file's mode. What remains must be 0x6040: owner read and write, group read.
    QCOMPARE(QFile::permissions(m_target) & modeBits, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);

    // A new target gets the permissions of a new file.
    const QString fresh = path("fresh.mp4");
    // The same partial path can serve again because the first run moved its file onto the target.
    ExportWorker second(args(script), 1.0, fresh);
    second.setPartialPath(m_partial);
    QCOMPARE(run(second).completed, QStringList{fresh});
    // Expects a umask that leaves others read access, such as 022. A partial file created for its
    // owner alone and merely renamed would fail here.
    QVERIFY(QFile::permissions(fresh) & QFile::ReadOther);
}

void TestExportWorker::failuresKeepTheTarget_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("exit 1") << QByteArray("printf partial > \"$1\"\necho 'Invalid argument'\nexit 1\n")
                            << "ffmpeg exited with code 1: Invalid argument\n";
    // A complete file does not outweigh the exit code. The program printed nothing, so the message
    // ends right after the colon.
    QTest::newRow("valid output, exit 1") << QByteArray("printf video > \"$1\"\nexit 1\n")
                                          << "ffmpeg exited with code 1: ";
    QTest::newRow("clean exit, empty file") << QByteArray(": > \"$1\"\nexit 0\n")
                                            << "Export produced no output (ffmpeg exited cleanly but wrote an empty file).";
    QTest::newRow("clean exit, no file") << QByteArray("exit 0\n")
                                         << "Export produced no output (ffmpeg exited cleanly but wrote an empty file).";
    // The shell sends the signal to itself, so it ends by a signal and not with an exit code,
    // which selects the other message.
    QTest::newRow("crash") << QByteArray("printf partial > \"$1\"\nkill -SEGV $$\n") << "ffmpeg crashed: ";
    // exec turns the shell into the sleep, so the process that gets stopped is the one hanging and
    // no child outlives it. The file written first gives the watchdog something to watch.
    QTest::newRow("silent hang") << QByteArray("printf partial > \"$1\"\nexec sleep 30\n")
                                 << "ffmpeg stopped making progress (its output did not change for 0.8 s) and was "
                                    "stopped; nothing was saved.";
    // With TERM ignored, the program goes away only when it is killed. The short sleeps mean that
    // a child left by the killed shell ends by itself within about 0.1 s.
    QTest::newRow("hang ignoring TERM") << QByteArray("trap '' TERM\nprintf partial > \"$1\"\nwhile :; do sleep 0.1; done\n")
                                        << "ffmpeg stopped making progress (its output did not change for 0.8 s) and was "
                                           "stopped; nothing was saved.";
}

void TestExportWorker::failuresKeepTheTarget()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    const QString script = writeScript(path("ff.sh"), body);
    ExportWorker worker(args(script), 1.0, m_target);
    worker.setPartialPath(m_partial);
    const Outcome o = run(worker);
    QVERIFY(o.finished);
    QCOMPARE(o.completed, QStringList());
    QCOMPARE(o.failed, QStringList{message});
    QCOMPARE(readAll(m_target), QByteArray("earlier export"));
    QVERIFY(!QFile::exists(m_partial));
}

void TestExportWorker::exactOutputTail_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("read during the run") << QByteArray("cat \"$2\"\nsleep 0.5\nexit 1\n");
    QTest::newRow("read after the exit") << QByteArray("cat \"$2\"\nexit 1\n");
    // The two halves of 1000 bytes make up the 2000-byte text exactly, with no overlap, so the
    // expected tail is the same as in the other rows.
    QTest::newRow("in many pieces") << QByteArray("head -c 1000 \"$2\"\nsleep 0.3\ntail -c 1000 \"$2\"\nexit 1\n");
}

void TestExportWorker::exactOutputTail()
{
    QFETCH(QByteArray, body);
    QByteArray text;
    for (int i = 0; i < 2000; ++i)
        text.append(char('a' + (i * 7 + i / 26) % 26));
    QVERIFY(writeFile(path("out.txt"), text));
    const QString script = writeScript(path("ff.sh"), body);
    ExportWorker worker(args(script, {path("out.txt")}), 1.0, m_target);
    worker.setPartialPath(m_partial);
    const Outcome o = run(worker);
    QCOMPARE(o.failed, QStringList{"ffmpeg exited with code 1: " + QString::fromLatin1(text.right(500))});
}

void TestExportWorker::charactersSplitAcrossReads()
{
    // "é" is two bytes in UTF-8; the first arrives well before the second.
    const QString script = writeScript(path("ff.sh"), "printf 'caf\\303'\nsleep 0.4\nprintf '\\251 time=00:00:00.50'\n"
                                                      "sleep 0.2\nexit 2\n");
    ExportWorker worker(args(script), 1.0, m_target);
    worker.setPartialPath(m_partial);
    const Outcome o = run(worker);
    // Decoding each read by itself would turn the two halves of the character into replacement
    // characters.
    QCOMPARE(o.failed, QStringList{QStringLiteral("ffmpeg exited with code 2: café time=00:00:00.50")});
    // 0.5 s of 1.0 s is 50. No 100 follows, because exit code 2 makes the run a failure.
    QCOMPARE(o.progress, QList<int>{50});
}

void TestExportWorker::silentProgramWithoutOutputRunsToItsEnd()
{
    // Nothing printed and no file: the watchdog has nothing to judge, so the
    // program runs until it ends (well past the stall time).
    const QString marker = path("ended");
    // The marker is made after the sleep, so its existence proves that the program was not stopped
    // early.
    const QString script = writeScript(path("ff.sh"), "sleep 2\n: > \"$2\"\nexit 0\n");
    ExportWorker worker(args(script, {marker}), 1.0, m_target);
    worker.setPartialPath(m_partial);
    const Outcome o = run(worker);
    QVERIFY(QFile::exists(marker));
    QCOMPARE(o.failed, QStringList{"Export produced no output (ffmpeg exited cleanly but wrote an empty file)."});
}

void TestExportWorker::writerThatPrintsNothingIsNotAStall()
{
    // Silent, but the file keeps growing: not stopped. The gaps between the
    // writes are far below the stall time, so a slow machine cannot turn a
    // late write into a stall.
    const QString script = writeScript(path("ff.sh"), "i=0\nwhile [ $i -lt 8 ]; do printf x >> \"$1\"; sleep 0.3; "
                                                      "i=$((i+1)); done\nexit 0\n");
    ExportWorker worker(args(script), 1.0, m_target);
    worker.setPartialPath(m_partial);
    ExportWorker::Timings timings = fastTimings();
    timings.stallMs = 6000;
    const Outcome o = run(worker, timings);
    QCOMPARE(o.failed, QStringList());
    // The script appends one "x" in each of its 8 rounds, so a shorter text would mean that it was
    // cut off.
    QCOMPARE(readAll(m_target), QByteArray("xxxxxxxx"));
}

void TestExportWorker::cancelIsSilent()
{
    // A program that ignores the request to stop is killed.
    const QString started = path("started");
    const QString script = writeScript(path("ff.sh"), "trap '' TERM\nprintf partial > \"$1\"\n: > \"$2\"\n"
                                                      "while :; do echo 'time=00:00:00.10'; sleep 0.05; done\n");
    ExportWorker worker(args(script, {started}), 10.0, m_target);
    worker.setPartialPath(m_partial);
    Outcome o;
    // run() would block until the end, but the cancel has to come midway, so this test connects
    // and waits for itself.
    connect(&worker, &ExportWorker::completed, this, [&o](const QString &p) { o.completed << p; });
    connect(&worker, &ExportWorker::failed, this, [&o](const QString &m) { o.failed << m; });
    QSignalSpy finished(&worker, &ExportWorker::finished);
    worker.setTimings(fastTimings());
    QVERIFY(worker.start());
    // The script creates this marker after setting its trap and writing the partial file, so the
    // cancel meets a program that already ignores TERM and has a file to clean up.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), 10000);
    QVERIFY(worker.isRunning());
    worker.requestCancel();
    QVERIFY(finished.wait(10000));
    QTRY_VERIFY(!worker.isRunning());
    // Delivers results that may still be queued; without this the empty lists below could merely
    // mean that a signal had not arrived yet.
    QCoreApplication::processEvents();
    QCOMPARE(o.completed, QStringList());
    QCOMPARE(o.failed, QStringList());
    QCOMPARE(readAll(m_target), QByteArray("earlier export"));
    QVERIFY(!QFile::exists(m_partial));
}

void TestExportWorker::destroyingARunningWorker()
{
    const QString started = path("started");
    const QString script = writeScript(path("ff.sh"), "printf partial > \"$1\"\n: > \"$2\"\nexec sleep 30\n");
    auto *worker = new ExportWorker(args(script, {started}), 10.0, m_target);
    worker->setPartialPath(m_partial);
    QStringList results;
    // The context is the test object, not the worker, so a result queued before the delete would
    // still be delivered by processEvents() and be noticed.
    connect(worker, &ExportWorker::failed, this, [&results](const QString &m) { results << m; });
    connect(worker, &ExportWorker::completed, this, [&results](const QString &m) { results << m; });
    worker->setTimings(fastTimings());
    QVERIFY(worker->start());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(started), 10000);
    delete worker; // waits for the run, which stops the program
    QCoreApplication::processEvents();
    QCOMPARE(results, QStringList());
    QVERIFY(!QFile::exists(m_partial));
    QCOMPARE(readAll(m_target), QByteArray("earlier export"));
}

void TestExportWorker::childRunsAtLowerPriority()
{
    const QString stat = path("stat");
    // read is built into the shell, so no further process is needed and $$ names the very process
    // the worker started.
    const QString script =
        writeScript(path("ff.sh"), "read -r line < /proc/$$/stat\necho \"$line\" > \"$2\"\nprintf v > \"$1\"\nexit 0\n");
    ExportWorker worker(args(script, {stat}), 1.0, m_target);
    worker.setPartialPath(m_partial);
    QCOMPARE(run(worker).completed.size(), qsizetype(1));
    // A higher nice value means a lower priority; an ordinary process has 0.
    QCOMPARE(niceFromStat(readAll(stat)), 10);
}

void TestExportWorker::startsOnce()
{
    // Nothing to run.
    ExportWorker empty({}, 1.0, m_target);
    empty.setPartialPath(m_partial);
    // Although no program runs, a partial file that already exists must be removed when the worker
    // fails.
    QVERIFY(writeFile(m_partial, "stale"));
    const Outcome o = run(empty);
    QCOMPARE(o.failed, QStringList{"Empty ffmpeg command"});
    QVERIFY(!QFile::exists(m_partial));

    // A program that cannot start.
    const QString notExecutable = path("ffmpeg");
    // Written with writeFile() and not writeScript(), so it lacks the execute permission and the
    // system refuses to start it.
    QVERIFY(writeFile(notExecutable, "#!/bin/sh\nexit 0\n"));
    ExportWorker worker(args(notExecutable), 1.0, m_target);
    worker.setPartialPath(m_partial);
    const Outcome failed = run(worker);
    QCOMPARE(failed.failed.size(), qsizetype(1));
    // Just the start is compared, as the rest of the message gives the reason and can differ
    // between systems.
    QVERIFY2(failed.failed[0].startsWith("ffmpeg failed to start: "), qPrintable(failed.failed[0]));
    // A worker is good for one run: even after a failed one, start() returns false.
    QVERIFY(!worker.start());
    QCOMPARE(readAll(m_target), QByteArray("earlier export"));
}

VELMARINTH_TEST_MAIN_CORE(TestExportWorker)
#include "tst_export_worker.moc"
