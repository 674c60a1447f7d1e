/*
 * Runs real child processes through runTool() and checks what it reports about how they ended and
 * what they wrote. The calls take either a time limit with a keep-output flag, or a ToolOptions
 * holding the limits, the capture mode and the hooks. An exit code is reported only for a tool
 * that ended by itself; otherwise it is -1, and started, timedOut and cancelled help to tell the
 * reasons apart. The call blocks until the outcome is known, so hooks may refer to a test's local
 * variables.
 */
#include "foundation/AppPaths.h"
#include "foundation/ToolRunner.h"
#include "tests/support/TestMain.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

using namespace velmarinth;
using velmarinth::recording::runTool;

class TestToolRunner : public QObject {
    Q_OBJECT
private slots:
    void exitCodes_data();
    void exitCodes();
    void keepsOnlyTheTail();
    void unwantedOutputIsDropped();
    void childIgnoringTermIsKilled();
    void crashIsNotAnExitCode();
    void missingProgram();
    void toolLookup();
    void channelsAndLimit_data();
    void channelsAndLimit();
    void prepareRunsBeforeTheStart();
    void streamsStandardOutput();
    void cancelEndsTheTool();
};

void TestToolRunner::exitCodes_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("output");
    QTest::newRow("zero") << "echo hi" << 0 << QByteArray("hi\n");
    QTest::newRow("three") << "echo out; echo err >&2; exit 3" << 3 << QByteArray("out\nerr\n");
    // Both output channels close well before the exit, so the end of output must not be taken for
    // the end of the process: the runner has to wait for code 5.
    QTest::newRow("closed stdout, still running") << "exec >&-; exec 2>&-; sleep 0.3; exit 5" << 5 << QByteArray();
}

void TestToolRunner::exitCodes()
{
    QFETCH(QString, script);
    QFETCH(int, code);
    QFETCH(QByteArray, output);
    const auto r = runTool(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script}, 10000, true);
    QVERIFY(r.started);
    QVERIFY(!r.timedOut);
    QCOMPARE(r.exitCode, code);
    QCOMPARE(r.output, output);
}

void TestToolRunner::keepsOnlyTheTail()
{
    // 200,000 bytes: a counter pattern so the exact tail can be checked.
    const QString script = QStringLiteral("import sys\n"
                                          "data=bytes((i*7+i//251)%256 for i in range(200000))\n"
                                          "sys.stdout.buffer.write(data)\n");
    const auto r = runTool(test::TestEnv::python(), {QStringLiteral("-c"), script}, 20000, true);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.output.size(), qsizetype(65536));
    QByteArray expected;
    // Rebuilds the last 65,536 of the 200,000 bytes, from index 134,464 on. The i / 251 term
    // matters: i * 7 alone repeats every 256 bytes, and a tail cut 256 bytes off would look the
    // same.
    for (int i = 200000 - 65536; i < 200000; ++i)
        expected.append(char((i * 7 + i / 251) % 256));
    QCOMPARE(r.output, expected);
}

void TestToolRunner::unwantedOutputIsDropped()
{
    const auto r = runTool(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo a; echo b >&2; exit 0")},
                           10000, false);
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.output.isEmpty());
}

void TestToolRunner::childIgnoringTermIsKilled()
{
    QElapsedTimer t;
    t.start();
    // With TERM ignored, only KILL can end this shell. "ready" is printed once the trap is in
    // place, and must survive in the output although the tool was killed.
    const auto r = runTool(QStringLiteral("/bin/sh"),
                           {QStringLiteral("-c"), QStringLiteral("trap '' TERM; echo ready; while :; do sleep 0.1; done")},
                           1000, true);
    // About 4000 ms are expected, 1000 for the limit and 3000 for the grace period. The lower
    // bound of 3900 allows for timer rounding, the upper one of 9000 for a busy machine.
    const qint64 took = t.elapsed();
    QVERIFY(r.started);
    QVERIFY(r.timedOut);
    QCOMPARE(r.exitCode, -1);
    QVERIFY(r.output.startsWith("ready"));
    // time-out, then the 3 s grace after TERM, then KILL
    QVERIFY2(took >= 3900 && took < 9000, QByteArray::number(took));
}

void TestToolRunner::crashIsNotAnExitCode()
{
    // $$ is the shell's own process id, so the shell itself dies from the signal. The result
    // shares its -1 with a time-out, and only timedOut separates the two.
    const auto r = runTool(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("kill -SEGV $$")}, 10000, true);
    QVERIFY(r.started);
    QVERIFY(!r.timedOut);
    QCOMPARE(r.exitCode, -1);
}

void TestToolRunner::missingProgram()
{
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not start")));
    const auto r = runTool(QStringLiteral("/nonexistent/tool"), {}, 1000, true);
    QVERIFY(!r.started);
    QCOMPARE(r.exitCode, -1);
    QVERIFY(!r.error.isEmpty());
}

void TestToolRunner::toolLookup()
{
    // ffmpeg and ffprobe are found on PATH (none beside the test binary).
    QVERIFY(AppPaths::ffmpegPath().endsWith(QLatin1String("/ffmpeg")));
    QVERIFY(AppPaths::ffprobePath().endsWith(QLatin1String("/ffprobe")));
    QCOMPARE(AppPaths::ffmpegPath(), AppPaths::ffmpegPath());
    // A tool that is not found comes back as the bare name, not as an empty string.
    QCOMPARE(AppPaths::findTool(QStringLiteral("no-such-tool-xyz")), QStringLiteral("no-such-tool-xyz"));
    const auto r = runTool(AppPaths::ffprobePath(), {QStringLiteral("-version")}, 10000, true);
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.output.startsWith("ffprobe version"));
}

void TestToolRunner::channelsAndLimit_data()
{
    QTest::addColumn<int>("capture");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QByteArray>("output");
    QTest::addColumn<bool>("truncated");
    const int merged = int(recording::ToolCapture::Merged);
    const int stdoutOnly = int(recording::ToolCapture::StandardOutput);
    QTest::newRow("stdout only") << stdoutOnly << 1000 << QByteArray("out1\nout2\n") << false;
    QTest::newRow("merged") << merged << 1000 << QByteArray("out1\nerr\nout2\n") << false;
    // The output is 10 bytes long and the limit keeps the end, so the last 4 remain: "ut2" and the
    // newline.
    QTest::newRow("stdout only, limited") << stdoutOnly << 4 << QByteArray("ut2\n") << true;
    // All 10 bytes fit a limit of 10, so nothing is lost and the truncated flag must stay false.
    QTest::newRow("exactly the limit") << stdoutOnly << 10 << QByteArray("out1\nout2\n") << false;
}

void TestToolRunner::channelsAndLimit()
{
    QFETCH(int, capture);
    QFETCH(int, limit);
    QFETCH(QByteArray, output);
    QFETCH(bool, truncated);
    recording::ToolOptions options;
    options.finishMs = 10000;
    options.capture = recording::ToolCapture(capture);
    options.outputLimit = limit;
    // The pauses keep the three writes apart in time, so the merged row has a definite order to
    // compare with.
    const auto r = runTool(QStringLiteral("/bin/sh"),
                           {QStringLiteral("-c"), QStringLiteral("echo out1; sleep 0.1; echo err >&2; sleep 0.1; echo out2")},
                           options);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(r.output, output);
    QCOMPARE(r.outputTruncated, truncated);
}

void TestToolRunner::prepareRunsBeforeTheStart()
{
    recording::ToolOptions options;
    options.finishMs = 10000;
    options.capture = recording::ToolCapture::StandardOutput;
    QTemporaryDir dir;
    // The working directory has to be set before the start; changing it on a running QProcess does
    // not move the child.
    options.prepare = [&dir](QProcess &p) { p.setWorkingDirectory(dir.path()); };
    const auto r = runTool(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("pwd")}, options);
    QCOMPARE(r.exitCode, 0);
    // The temporary path may run through a symbolic link, so it is resolved before it is compared
    // with what the shell prints.
    QCOMPARE(QString::fromUtf8(r.output).trimmed(), QFileInfo(dir.path()).canonicalFilePath());
}

// A sink gets all of stdout in bounded chunks, in order, far beyond the
// tail a plain capture keeps; the output field then holds stderr's tail.
void TestToolRunner::streamsStandardOutput()
{
    recording::ToolOptions options;
    options.finishMs = 60000;
    // With a sink in place this limit applies to stderr, not to the streamed stdout. The two
    // stderr lines make 10 + 8 = 18 bytes, so a limit of 16 drops the leading "st".
    options.outputLimit = 16;
    options.sinkChunk = 4096;
    QByteArray all;
    qsizetype largest = 0;
    options.standardOutputSink = [&](const QByteArray &chunk) {
        all += chunk;
        largest = qMax(largest, chunk.size());
    };
    const auto r = runTool(QStringLiteral("/bin/sh"),
                           {QStringLiteral("-c"),
                            QStringLiteral("echo start-err >&2; head -c 3000000 /dev/zero | tr '\\0' 'a'; echo end-err >&2")},
                           options);
    QCOMPARE(r.exitCode, 0);
    QCOMPARE(all.size(), 3000000);
    QCOMPARE(all.count('a'), 3000000);
    QVERIFY(largest <= 4096);
    QCOMPARE(r.output, QByteArray("art-err\nend-err\n")); // stderr, its last 16 bytes
    QVERIFY(r.outputTruncated);
    QVERIFY(!r.cancelled);
}

// A set cancel flag ends a tool that would run for minutes; the result says
// cancelled, not timed out, and carries no exit code.
void TestToolRunner::cancelEndsTheTool()
{
    std::atomic<bool> cancel{false};
    recording::ToolOptions options;
    // Ten minutes, so that a time-out cannot be what ends the tool here.
    options.finishMs = 600000;
    options.cancel = &cancel;
    // The flag is set from the started signal, so the first run is cancelled after the tool has
    // really begun and started must be true.
    options.prepare = [&cancel](QProcess &p) {
        QObject::connect(&p, &QProcess::started, [&cancel] { cancel.store(true); });
    };
    const auto r = runTool(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}, options);
    QVERIFY(r.started);
    QVERIFY(r.cancelled);
    QVERIFY(!r.timedOut);
    QCOMPARE(r.exitCode, -1);

    // Already set: the tool is ended at once as well.
    const auto again = runTool(QStringLiteral("/bin/sleep"), {QStringLiteral("600")}, options);
    // The same options are passed again with the flag still true from the first run. Only
    // cancelled is checked, which leaves open whether the tool got as far as starting.
    QVERIFY(again.cancelled);
}

VELMARINTH_TEST_MAIN_CORE(TestToolRunner)
#include "tst_toolrunner.moc"
