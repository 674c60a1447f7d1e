// The supervised ffmpeg runner against scripted stand-in processes (small
// shell scripts given the output path as $1): what counts as success, when
// a stalled or endless process is ended, and that what it wrote stays for
// the caller.

#include "foundation/FfmpegProcess.h"
#include "tests/support/TestMain.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace velmarinth::recording;

Q_DECLARE_METATYPE(velmarinth::recording::FfmpegRunEnd)

namespace {

// Short waits; the stall and overall limits are set per case.
FfmpegRunTimings quick()
{
    FfmpegRunTimings t;
    t.sliceMs = 50;
    t.stallMs = 600;
    t.terminateWaitMs = 1000;
    t.finishWaitMs = 500;
    t.overallMs = 120000;
    return t;
}

FfmpegRunResult runScript(const QString &script, const QString &output, const FfmpegRunTimings &timings)
{
    return superviseFfmpegProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), output},
                                  output, timings);
}

} // namespace

class TestFfmpegProcess : public QObject {
    Q_OBJECT

private slots:
    // How a process that ends by itself is judged: only a normal exit with
    // code 0 and bytes in the output file is a success.
    void exitOutcomes_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<bool>("normalExit");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<qint64>("bytes");

        QTest::newRow("clean success") << "printf 'frames' > \"$1\"; echo done" << true << true << 0 << qint64(6);
        QTest::newRow("exit 0 without output") << "exit 0" << false << true << 0 << qint64(0);
        QTest::newRow("exit 0 with an empty file") << ": > \"$1\"; exit 0" << false << true << 0 << qint64(0);
        QTest::newRow("error exit after writing") << "printf 'half' > \"$1\"; exit 3" << false << true << 3 << qint64(4);
        QTest::newRow("killed after writing") << "printf 'half' > \"$1\"; kill -KILL $$" << false << false << -1
                                              << qint64(4);
    }
    void exitOutcomes()
    {
        QFETCH(QString, script);
        QFETCH(bool, ok);
        QFETCH(bool, normalExit);
        QFETCH(int, exitCode);
        QFETCH(qint64, bytes);
        QTemporaryDir dir;
        const QString out = dir.filePath("out.mp4");
        const FfmpegRunResult r = runScript(script, out, quick());
        QCOMPARE(r.end, FfmpegRunEnd::Exited);
        QCOMPARE(r.ok, ok);
        QCOMPARE(r.normalExit, normalExit);
        if (normalExit)
            QCOMPARE(r.exitCode, exitCode);
        QCOMPARE(r.outputBytes, bytes);
        QCOMPARE(runFfmpegProcess(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script, QStringLiteral("sh"), out},
                                  out, quick()),
                 ok);
    }

    void missingProgramFails()
    {
        QTemporaryDir dir;
        const FfmpegRunResult r = superviseFfmpegProcess(dir.filePath("no-such-ffmpeg"), {}, dir.filePath("o"), quick());
        QCOMPARE(r.end, FfmpegRunEnd::NotStarted);
        QVERIFY(!r.ok);
    }

    // 10 MB of video, then silence: ended once the file has not changed for
    // the stall time, and a failure although the file has bytes (a killed
    // encoder leaves a cut file). The file stays for the caller. A process
    // that ignores the request to end is killed.
    void stalledWriterIsEndedAndFails_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("ends when asked") << "head -c 10485760 /dev/zero > \"$1\"; exec sleep 120";
        QTest::newRow("ignores the request") << "trap '' TERM; head -c 10485760 /dev/zero > \"$1\"; exec sleep 120";
    }
    void stalledWriterIsEndedAndFails()
    {
        QFETCH(QString, script);
        QTemporaryDir dir;
        const QString out = dir.filePath("out.mp4");
        const FfmpegRunResult r = runScript(script, out, quick());
        QCOMPARE(r.end, FfmpegRunEnd::Stalled);
        QVERIFY(!r.ok);
        QVERIFY(!r.normalExit);
        QCOMPARE(QFileInfo(out).size(), qint64(10485760));
    }

    // Progress lines keep restarting the stall clock, so a process that
    // chatters over an unchanged file is not stalled; the overall limit
    // ends it. So does it a process that neither prints nor writes.
    void overallLimitEndsWhatTheStallRuleCannot_data()
    {
        QTest::addColumn<QString>("script");
        QTest::newRow("chatter over an unchanged file")
            << "printf 'x' > \"$1\"; while :; do echo 'frame=1'; sleep 0.05; done";
        QTest::newRow("chatter without a file") << "while :; do echo 'frame=1'; sleep 0.05; done";
        QTest::newRow("silent, no file") << "exec sleep 120";
        QTest::newRow("closed its output, no file") << "exec >/dev/null 2>&1; exec sleep 120";
    }
    void overallLimitEndsWhatTheStallRuleCannot()
    {
        QFETCH(QString, script);
        QTemporaryDir dir;
        // Lines every 50 ms against a stall time far longer than any gap a
        // loaded machine puts between them, and an overall limit well past it.
        FfmpegRunTimings t = quick();
        t.stallMs = 1500;
        t.overallMs = 4500;
        const FfmpegRunResult r = runScript(script, dir.filePath("out.mp4"), t);
        QCOMPARE(r.end, FfmpegRunEnd::OverLimit);
        QVERIFY(!r.ok);
    }

    // A file that keeps growing (silently) keeps the process alive well past
    // the stall time, and its clean exit is a success.
    void growingFileIsProgress()
    {
        QTemporaryDir dir;
        const QString out = dir.filePath("out.mp4");
        FfmpegRunTimings t = quick();
        t.stallMs = 1500;
        const FfmpegRunResult r =
            runScript("exec >/dev/null; i=0; while [ $i -lt 40 ]; do printf 'abcd' >> \"$1\"; i=$((i+1)); sleep 0.1; done",
                      out, t);
        QCOMPARE(r.end, FfmpegRunEnd::Exited);
        QVERIFY(r.ok);
        QCOMPARE(r.outputBytes, qint64(160));
    }
};

VELMARINTH_TEST_MAIN_CORE(TestFfmpegProcess)
#include "tst_ffmpeg_process.moc"
