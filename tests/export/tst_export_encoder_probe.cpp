// The export encoder decision and the export process helpers: the decision
// table through an injected test-encode runner, what is remembered in the
// settings and the cache, real test encodes (and their failures) with
// stand-in programs, one measurement reused by the next process, thread
// budgets, and the lower priority of export threads and child processes.

#include "foundation/ThreadHandOff.h"
#include "foundation/WorkerThread.h"
#include "recording/render/ExportEncoderProbe.h"
#include "recording/render/ExportProcess.h"
#include "tests/export/ExportTestSupport.h"
#include "tests/support/TestMain.h"

#include <QJsonDocument>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <memory>

#include <sys/syscall.h>
#include <unistd.h>

// Lets failures_data keep whole runs in its columns and failures fetch them back by type. The
// macro has to stand at global scope, outside every namespace, which is why the type is written
// with its full name.
Q_DECLARE_METATYPE(velmarinth::recording::EncoderProbeRun)

using namespace velmarinth;
using namespace velmarinth::recording;
using namespace velmarinth::test;

namespace {

// Scripted test encodes: {hardware, seconds} -> run; every call counted.
struct ScriptedRunner {
    // A pair that is not in the table gives a default-constructed run, whose ok is left as
    // failedRun leaves it. Tests that script only the software mode rely on this for the hardware
    // calls.
    QHash<QPair<bool, int>, EncoderProbeRun> runs;
    // Shared, because the runner is copied into the probe code and the test still has to read the
    // same counter afterwards. Atomic, because the concurrent test calls the runner from worker
    // threads.
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);

    // The returned function holds its own copy of the table and a share of the counter, so it
    // stays valid after this object is gone. Runs inserted after this call are not seen by it:
    // fill the table first.
    EncoderProbeRunner runner() const
    {
        const auto table = runs;
        const auto count = calls;
        return [table, count](const QString &, bool hardware, int seconds) {
            count->fetch_add(1);
            return table.value({hardware, seconds});
        };
    }
};

EncoderProbeRun okRun(double elapsed, double fps)
{
    EncoderProbeRun r;
    r.ok = true;
    r.elapsedSec = elapsed;
    r.fps = fps;
    return r;
}

// Leaves ok, the elapsed time and the speed at their defaults; only the texts that end up in the
// decision's detail are set.
EncoderProbeRun failedRun(const QString &error, const QString &line = {})
{
    EncoderProbeRun r;
    r.error = error;
    r.stderrLine = line;
    return r;
}

// A mode whose 1 s and 3 s runs differ by exactly `60 / fps` seconds, or
// (with `same`) take equally long, so that the 3 s run's own speed counts.
void addMode(ScriptedRunner &s, bool hardware, double fps, bool same = false)
{
    s.runs.insert({hardware, 1}, okRun(1.0, 30.0));
    // The 3 s source has 90 frames at 30 fps and the 1 s source has 30, so the difference covers
    // 60 frames. For 100 fps the long run takes 1.0 + 60 / 100 = 1.6 s, and 60 / (1.6 - 1.0) gives
    // 100 again. With `same` the difference is 0 and cannot be divided by, so the reported fps is
    // used as it stands, free of rounding.
    s.runs.insert({hardware, 3}, okRun(same ? 1.0 : 1.0 + 60.0 / fps, fps));
}

// Linux keeps a nice value for each thread, so this reads the stat file of the calling thread's
// own task. The plain /proc/self/stat would show the main thread whichever thread asked.
int threadNice()
{
    const QString stat = QStringLiteral("/proc/self/task/%1/stat").arg(long(::syscall(SYS_gettid)));
    return niceFromStat(readAll(stat));
}

} // namespace

// The runner, the timeout, the decision cache and the settings are shared by the whole process,
// not held by this object. A test that changes one of them depends on init and cleanup to put it
// back. The class is declared in a .cpp file, so the moc output has to be included at the end.
class TestExportEncoderProbe : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void decisionTable_data();
    void decisionTable();
    void failures_data();
    void failures();
    void shortDifferenceUsesTheLongRunsOwnSpeed();
    void rememberedAndCached();
    void zeroSpeedIsNotRemembered();
    void concurrentCallersShareOneMeasurement();
    void missingFfmpegIsNotStored();
    void probeKey();
    void commandLines();
    void testEncodesWithStandIns_data();
    void testEncodesWithStandIns();
    void realTestEncode();
    void nextProcessReusesTheDecision();
    void threadBudgets_data();
    void threadBudgets();
    void threadsArgs_data();
    void threadsArgs();
    void exportThreadsRunLower();
    void childProcessesRunLower();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_ffmpeg; // an existing file; the injected runner never starts it
};

// Runs before every test function and every data row. Without the two clearing calls a decision
// from the previous row would be answered from the settings or the cache, and the call counts
// would be wrong.
void TestExportEncoderProbe::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    // The file has to exist, since a missing program skips the probe before the runner is asked.
    // Its path and content also take part in the settings key, so it must not change between
    // storing and reading back.
    m_ffmpeg = writeScript(m_dir->filePath("ffmpeg"), "exit 0\n");
    QSettings().remove(QStringLiteral("export"));
    clearH264MfDecisionCache();
}

// Also runs after a failed test, so an injected runner or a short timeout cannot leak into the
// next one.
void TestExportEncoderProbe::cleanup()
{
    setEncoderProbeRunner({});
    setEncoderProbeTimeoutMs(0);
}

// The rows pin the margin: hardware must be more than 10 percent faster than software. Against 100
// fps, 105 loses, 111 wins and exactly 110 still loses.
void TestExportEncoderProbe::decisionTable_data()
{
    QTest::addColumn<double>("software");
    QTest::addColumn<double>("hardware");
    QTest::addColumn<bool>("exact"); // speeds taken as the runs report them
    QTest::addColumn<bool>("chooseHardware");
    QTest::addColumn<QString>("detail");
    QTest::newRow("105 against 100") << 100.0 << 105.0 << false << false
                                     << "h264_mf software 100 fps, hardware 105 fps -> software";
    QTest::newRow("111 against 100") << 100.0 << 111.0 << false << true
                                     << "h264_mf software 100 fps, hardware 111 fps -> hardware";
    // Needs the exact speeds. Worked out from a time difference, 110 could come back a hair above
    // or below the limit, and the row would then test rounding instead of the strict comparison.
    QTest::newRow("exactly 110 against 100") << 100.0 << 110.0 << true << false
                                             << "h264_mf software 100 fps, hardware 110 fps -> software";
    // Every ordered comparison with NaN is false, so the test for "faster" has to be written such
    // that false means software.
    QTest::newRow("not a number") << 100.0 << std::nan("") << true << false
                                  << "h264_mf software 100 fps, hardware nan fps -> software";
}

void TestExportEncoderProbe::decisionTable()
{
    QFETCH(double, software);
    QFETCH(double, hardware);
    QFETCH(bool, exact);
    QFETCH(bool, chooseHardware);
    QFETCH(QString, detail);
    ScriptedRunner s;
    addMode(s, false, software, exact);
    addMode(s, true, hardware, exact);
    setEncoderProbeRunner(s.runner());
    const H264MfDecision d = decideH264MfMode(m_ffmpeg);
    QCOMPARE(d.hardware, chooseHardware);
    // 1.6 - 1.0 is not exactly 0.6 in binary floating point, so the speed that comes back may be
    // off in its last digits.
    QVERIFY(std::abs(d.softwareFps - software) < 1e-6);
    QCOMPARE(d.detail, detail);
    // Two modes with a short and a long run each.
    QCOMPARE(s.calls->load(), 4);
    // No hardware switch reaches the software encoder's command line.
    QCOMPARE(hwEncodingArgs(d.hardware), QStringList());
}

// The calls column shows where measuring stops. Software is the fallback, so once it fails there
// is nothing to compare and the hardware mode is not tried.
void TestExportEncoderProbe::failures_data()
{
    QTest::addColumn<EncoderProbeRun>("software1");
    QTest::addColumn<EncoderProbeRun>("software3");
    QTest::addColumn<int>("calls");
    QTest::addColumn<QString>("detail");
    // The short run fails, so the good 3 s run in this row is never asked for. The stderr line
    // follows the error after a colon; in the next row it is empty and the colon is left out.
    QTest::newRow("software fails at once") << failedRun("exit 1", "Unknown encoder 'libx264'") << okRun(1, 30) << 1
                                            << "h264_mf software probe failed (exit 1): Unknown encoder 'libx264' -> software";
    QTest::newRow("long run times out") << okRun(1, 30) << failedRun("timed out after 15 s") << 2
                                        << "h264_mf software probe failed (timed out after 15 s) -> software";
}

void TestExportEncoderProbe::failures()
{
    QFETCH(EncoderProbeRun, software1);
    QFETCH(EncoderProbeRun, software3);
    QFETCH(int, calls);
    QFETCH(QString, detail);
    ScriptedRunner s;
    s.runs.insert({false, 1}, software1);
    s.runs.insert({false, 3}, software3);
    setEncoderProbeRunner(s.runner());
    // Goes through chooseH264MfMode, the call that stores decisions, so that the check at the end
    // can show that this one was not stored.
    const H264MfDecision d = chooseH264MfMode(m_ffmpeg);
    QCOMPARE(d.detail, detail);
    QVERIFY(!d.hardware);
    QCOMPARE(d.softwareFps, 0.0);
    QCOMPARE(s.calls->load(), calls);
    // A failed measurement is not remembered: the next process measures again.
    H264MfDecision stored;
    QVERIFY(!readH264MfProbe(m_ffmpeg, stored));
}

// Between 0.9 s and 0.93 s lie only 0.03 s, and 60 / 0.03 would claim 2000 fps. Such a small
// difference is mostly noise, so the long run's own 90 / 0.93, about 97 fps, has to be used,
// start-up time included.
void TestExportEncoderProbe::shortDifferenceUsesTheLongRunsOwnSpeed()
{
    ScriptedRunner s;
    s.runs.insert({false, 1}, okRun(0.9, 33.3));
    s.runs.insert({false, 3}, okRun(0.93, 90.0 / 0.93));
    setEncoderProbeRunner(s.runner());
    const EncoderProbeRun r = measureEncoder(m_ffmpeg, false);
    QVERIFY(r.ok);
    QCOMPARE(r.fps, 90.0 / 0.93);
    QCOMPARE(r.elapsedSec, 0.93);

    // With the real runner the hardware mode fails before any process.
    setEncoderProbeRunner({});
    const H264MfDecision d = [&] {
        ScriptedRunner soft;
        addMode(soft, false, 100.0);
        EncoderProbeRunner inner = soft.runner();
        setEncoderProbeRunner([inner](const QString &f, bool hw, int sec) {
            return hw ? runEncoderProbe(f, hw, sec) : inner(f, hw, sec);
        });
        return decideH264MfMode(m_ffmpeg);
    }();
    QCOMPARE(d.detail, QStringLiteral("h264_mf software 100 fps, hardware unavailable (failed to start: no hardware "
                                      "H.264 encoder here) -> software"));
}

void TestExportEncoderProbe::rememberedAndCached()
{
    ScriptedRunner s;
    addMode(s, false, 100.0);
    s.runs.insert({true, 1}, failedRun("failed to start: none"));
    setEncoderProbeRunner(s.runner());
    const H264MfDecision first = chooseH264MfMode(m_ffmpeg);
    QCOMPARE(first.detail, QStringLiteral("h264_mf software 100 fps, hardware unavailable (failed to start: none) -> software"));
    // Software takes its 1 s and 3 s runs; the hardware mode fails in its 1 s run, so its 3 s run
    // is left out.
    QCOMPARE(s.calls->load(), 3);
    // Cached in the process: nothing runs again, and the same detail comes back.
    QCOMPARE(chooseH264MfMode(m_ffmpeg).detail, first.detail);
    QCOMPARE(s.calls->load(), 3);

    // Stored in the settings under the machine's key.
    QSettings settings;
    // The key is the prefix of four separate values, which the lines below read one by one. The
    // stored detail is the plain text; "(remembered)" is added when a stored decision is used.
    const QString key = h264MfProbeKey(m_ffmpeg);
    QCOMPARE(settings.value(key + "/hardware").toBool(), false);
    QVERIFY(std::abs(settings.value(key + "/softwareFps").toDouble() - 100.0) < 1e-6);
    QCOMPARE(settings.value(key + "/hardwareFps").toDouble(), 0.0);
    QCOMPARE(settings.value(key + "/detail").toString(), first.detail);

    // A process without the cache finds it remembered.
    clearH264MfDecisionCache();
    // The count still being 3 proves that the answer came from the settings and not from a new
    // measurement.
    const H264MfDecision again = chooseH264MfMode(m_ffmpeg);
    QCOMPARE(again.detail, first.detail + " (remembered)");
    QCOMPARE(s.calls->load(), 3);
    // Remembered hardware never adds a switch.
    settings.setValue(key + "/hardware", true);
    settings.sync();
    H264MfDecision tampered;
    QVERIFY(readH264MfProbe(m_ffmpeg, tampered));
    QCOMPARE(hwEncodingArgs(tampered.hardware), QStringList());
}

// A software speed of 0 marks a decision as unusable in both directions: it is not accepted when
// read, and it is not written after a measurement.
void TestExportEncoderProbe::zeroSpeedIsNotRemembered()
{
    // A stored decision without a speed is measured again.
    QSettings settings;
    const QString key = h264MfProbeKey(m_ffmpeg);
    settings.setValue(key + "/hardware", false);
    // The entry is complete apart from its speed, so the speed alone must be what makes it
    // rejected.
    settings.setValue(key + "/softwareFps", 0.0);
    settings.setValue(key + "/detail", "old");
    settings.sync();
    ScriptedRunner s;
    addMode(s, false, 80.0);
    setEncoderProbeRunner(s.runner());
    const H264MfDecision d = chooseH264MfMode(m_ffmpeg);
    QVERIFY(!d.detail.endsWith("(remembered)"));
    QVERIFY(s.calls->load() > 0);

    // A measured speed of 0 is not stored.
    clearH264MfDecisionCache();
    // Both stores have to be emptied, or the 80 fps decision from the first half would be returned
    // and the zero runner never asked.
    settings.remove("export");
    ScriptedRunner zero;
    zero.runs.insert({false, 1}, okRun(1.0, 0.0));
    // Both runs take 1.0 s, so there is no difference to divide by and the long run's reported 0
    // fps becomes the result.
    zero.runs.insert({false, 3}, okRun(1.0, 0.0));
    setEncoderProbeRunner(zero.runner());
    QCOMPARE(chooseH264MfMode(m_ffmpeg).softwareFps, 0.0);
    QSettings fresh;
    QVERIFY(!fresh.contains(key + "/hardware"));
}

// Four callers ask for the same program at once. One measurement costs three runs here: two for
// software and one failing for hardware. A total of 3 shows that the others waited for that
// result; measuring separately would make 12.
void TestExportEncoderProbe::concurrentCallersShareOneMeasurement()
{
    ScriptedRunner s;
    addMode(s, false, 100.0);
    s.runs.insert({true, 1}, failedRun("failed to start: none"));
    const EncoderProbeRunner inner = s.runner();
    // Slow test encodes, so the callers overlap.
    setEncoderProbeRunner([inner](const QString &f, bool hw, int sec) {
        QThread::msleep(100);
        return inner(f, hw, sec);
    });
    QList<QFuture<H264MfDecision>> futures;
    // The jobs use `this` and the installed runner, so all of them are waited for before any
    // result is compared or the test returns.
    for (int i = 0; i < 4; ++i)
        futures << handoff::runJob([this] { return chooseH264MfMode(m_ffmpeg); });
    for (const auto &f : futures)
        handoff::waitFor(f);
    for (auto &f : futures)
        QCOMPARE(f.result().softwareFps, futures.first().result().softwareFps);
    QCOMPARE(s.calls->load(), 3);
}

// With no program there is nothing to measure: the runner stays unasked, the detail names the path
// that was looked for, and the settings get no entry that could outlive the missing file.
void TestExportEncoderProbe::missingFfmpegIsNotStored()
{
    ScriptedRunner s;
    setEncoderProbeRunner(s.runner());
    const QString missing = m_dir->filePath("no-such-ffmpeg");
    const H264MfDecision d = chooseH264MfMode(missing);
    QCOMPARE(d.detail, QStringLiteral("h264_mf probe skipped: ffmpeg not found (%1) -> software").arg(missing));
    QCOMPARE(s.calls->load(), 0);
    QVERIFY(!QSettings().contains(h264MfProbeKey(missing) + "/hardware"));
}

void TestExportEncoderProbe::probeKey()
{
    const QString key = h264MfProbeKey(m_ffmpeg);
    QVERIFY(key.startsWith("export/h264mf_probe/"));
    const QString digest = key.mid(QStringLiteral("export/h264mf_probe/").size());
    // Sixteen lower-case hex digits are 64 bits of digest. They contain no slash, which QSettings
    // would take as another group level.
    QCOMPARE(digest.size(), qsizetype(16));
    QVERIFY(QRegularExpression("^[0-9a-f]{16}$").match(digest).hasMatch());
    QCOMPARE(h264MfProbeKey(m_ffmpeg), key);
    // Another file or another program at the same path: a new key.
    QVERIFY(h264MfProbeKey(writeScript(m_dir->filePath("other"), "exit 0\n")) != key);
    // Both the content and the length change, so the check does not depend on the file's time
    // stamp moving on between two quick writes.
    writeScript(m_ffmpeg, "exit 0 # a longer program\n");
    QVERIFY(h264MfProbeKey(m_ffmpeg) != key);
    // The processor's name comes from the kernel.
    const QByteArray cpuinfo = readAll("/proc/cpuinfo");
    // Some architectures have no "model name" line in /proc/cpuinfo; the name is compared only
    // where the kernel gives one.
    if (cpuinfo.contains("model name"))
        QVERIFY(!processorIdentifier().isEmpty() && cpuinfo.contains(processorIdentifier().toUtf8()));
    QVERIFY(probeSettingsAvailable());
}

// The asked length appears as d=3 in the generated source. The null muxer throws the result away,
// so no output file is written, and the error log level keeps stderr for the line that is reported
// after a failure.
void TestExportEncoderProbe::commandLines()
{
    QCOMPARE(h264MfProbeArgs(false, 3),
             QStringList({"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=30:d=3",
                          "-c:v", "libx264", "-profile:v", "main", "-pix_fmt", "yuv420p", "-preset", "veryfast", "-b:v",
                          "16M", "-f", "null", "-"}));
    QCOMPARE(hwEncodingArgs(true), QStringList());
    QCOMPARE(hwEncodingArgs(false), QStringList());
}

void TestExportEncoderProbe::testEncodesWithStandIns_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("timeoutMs");
    // Only the hang gets a short bound; the others must never reach theirs,
    // however slowly a loaded machine starts the stand-in.
    const int generous = 120000;
    const QByteArray longLine(300, 'x');
    QTest::newRow("clean") << QByteArray("exit 0\n") << true << "" << "" << generous;
    // Two lines are written, the first with spaces around it: the report must hold only the first,
    // trimmed.
    QTest::newRow("exit 3") << QByteArray("echo '  Unknown encoder  ' >&2\necho second >&2\nexit 3\n") << false << "exit 3"
                            << "Unknown encoder" << generous;
    // 300 characters go in and 160 are expected back, so a talkative program cannot flood the
    // detail text.
    QTest::newRow("long line") << "echo " + longLine + " >&2\nexit 1\n" << false << "exit 1" << QString(160, 'x')
                               << generous;
    // The shell sends the signal to itself, so the started process ends by a signal and has no
    // exit code to report.
    QTest::newRow("crash") << QByteArray("kill -SEGV $$\n") << false << "crashed" << "" << generous;
    // `exec` turns the shell into sleep itself, so stopping the started process stops the sleep
    // too. Under a plain shell the sleep would survive as an orphan, holding the stderr pipe open.
    QTest::newRow("hang") << QByteArray("exec sleep 30\n") << false << "timed out after 1 s" << "" << 1000;
}

void TestExportEncoderProbe::testEncodesWithStandIns()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, ok);
    QFETCH(QString, error);
    QFETCH(QString, line);
    QFETCH(int, timeoutMs);
    setEncoderProbeTimeoutMs(timeoutMs);
    const QString program = writeScript(m_dir->filePath("stand-in"), body);
    const EncoderProbeRun r = runEncoderProbe(program, false, 3);
    QCOMPARE(r.ok, ok);
    QCOMPARE(r.error, error);
    QCOMPARE(r.stderrLine, line);
    if (ok) {
        QVERIFY(r.elapsedSec > 0.0);
        QCOMPARE(r.fps, 90.0 / r.elapsedSec);
    }
}

void TestExportEncoderProbe::realTestEncode()
{
    // A loaded machine runs the lowered encoder slowly: this is no speed test.
    setEncoderProbeTimeoutMs(300000);
    // A bare name, found through PATH, where the other tests pass full paths. It needs an ffmpeg
    // with libx264, the encoder in the probe's command line.
    const EncoderProbeRun r = runEncoderProbe(QStringLiteral("ffmpeg"), false, 1);
    QVERIFY2(r.ok, qPrintable(r.error + ": " + r.stderrLine));
    QVERIFY(r.fps > 0.0);
    const EncoderProbeRun missing = runEncoderProbe(m_dir->filePath("missing"), false, 1);
    QVERIFY(!missing.ok);
    QVERIFY2(missing.error.startsWith("failed to start: "), qPrintable(missing.error));
}

// Each run of export_tool is a process with an empty decision cache, so what the second one knows
// must come from the settings. The wrapper must stay unchanged in between, because another program
// at that path would get another key.
void TestExportEncoderProbe::nextProcessReusesTheDecision()
{
    // A wrapper around the real ffmpeg that counts its runs.
    const QString counter = m_dir->filePath("runs");
    const QString wrapper =
        writeScript(m_dir->filePath("counting-ffmpeg"), "echo run >> '" + counter.toUtf8() + "'\nexec ffmpeg \"$@\"\n");
    const QString tool = TestEnv::binaryDir() + "/tests/export/export_tool";
    QByteArray out;
    // A loaded machine runs the lowered encoder slowly: this is no speed test.
    QCOMPARE(runProcess(tool, {"decide", wrapper, "300000"}, &out, 600000), 0);
    // Only the last line of the output is read as JSON, so lines printed before it do no harm.
    const QJsonObject first = QJsonDocument::fromJson(out.trimmed().split('\n').last()).object();
    QVERIFY2(first.value("softwareFps").toDouble() > 0.0, out.constData());
    QVERIFY(!first.value("detail").toString().endsWith("(remembered)"));
    QVERIFY2(first.value("detail").toString().contains("hardware unavailable"), out.constData());
    QCOMPARE(readAll(counter).count("run"), 2); // the 1 s and 3 s software encodes

    QCOMPARE(runProcess(tool, {"decide", wrapper, "300000"}, &out, 600000), 0);
    const QJsonObject second = QJsonDocument::fromJson(out.trimmed().split('\n').last()).object();
    QCOMPARE(second.value("detail").toString(), first.value("detail").toString() + " (remembered)");
    QCOMPARE(second.value("key").toString(), first.value("key").toString());
    QCOMPARE(readAll(counter).count("run"), 2);
}

void TestExportEncoderProbe::threadBudgets_data()
{
    QTest::addColumn<int>("cores");
    QTest::addColumn<bool>("mirroring");
    QTest::addColumn<bool>("recording");
    QTest::addColumn<int>("decoder");
    QTest::addColumn<int>("encoder");
    QTest::addColumn<int>("painter");
    // One core still gives each stage a thread, and 0 cores, the last row, is treated alike. From
    // 8 to 16 cores only the painter's share grows, from 2 to 4.
    QTest::newRow("1 core") << 1 << false << false << 1 << 1 << 1;
    QTest::newRow("8 cores") << 8 << false << false << 2 << 4 << 2;
    QTest::newRow("16 cores") << 16 << false << false << 2 << 4 << 4;
    // While mirroring runs, 16 cores get 1, 2 and 1 threads instead of 2, 4 and 4. The next row
    // expects the same three numbers for recording on a single core, where the encoder may have
    // more threads than there are cores.
    QTest::newRow("16 cores, mirroring") << 16 << true << false << 1 << 2 << 1;
    QTest::newRow("1 core, recording") << 1 << false << true << 1 << 2 << 1;
    QTest::newRow("0 cores") << 0 << false << false << 1 << 1 << 1;
}

void TestExportEncoderProbe::threadBudgets()
{
    QFETCH(int, cores);
    QFETCH(bool, mirroring);
    QFETCH(bool, recording);
    QFETCH(int, decoder);
    QFETCH(int, encoder);
    QFETCH(int, painter);
    const ExportThreadPolicy policy{cores, mirroring, recording};
    QCOMPARE(policy.decoderThreads(), decoder);
    QCOMPARE(policy.encoderThreads(), encoder);
    QCOMPARE(policy.paintThreads(), painter);
}

// Anything below 1 is written as 1. ffmpeg reads "-threads 0" as "choose for yourself", which
// would undo the budget.
void TestExportEncoderProbe::threadsArgs_data()
{
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("written");
    QTest::newRow("0") << 0 << "1";
    QTest::newRow("-3") << -3 << "1";
    QTest::newRow("6") << 6 << "6";
}

void TestExportEncoderProbe::threadsArgs()
{
    QFETCH(int, n);
    QFETCH(QString, written);
    // The namespace is needed: inside this class the plain name finds the test slot, not the
    // function under test.
    QCOMPARE(recording::threadsArgs(n), QStringList({"-threads", written}));
}

void TestExportEncoderProbe::exportThreadsRunLower()
{
    const int mainBefore = threadNice();
    // Nice values run from -20 to 19, so -100 cannot be mistaken for a reading if the thread's
    // body never ran.
    std::atomic<int> lowered{-100};
    WorkerThread thread(QStringLiteral("lowered"));
    QVERIFY(thread.start([&lowered] {
        lowerThreadPriority();
        lowered = threadNice();
    }));
    QVERIFY(thread.stop(std::chrono::seconds(10)));
    // A thread that already runs at a nice value above 10 must stay there. Going back down would
    // raise its priority, which an ordinary process may not do.
    QCOMPARE(lowered.load(), std::max(mainBefore, 10));
    // Only the calling thread is lowered.
    QCOMPARE(threadNice(), mainBefore);
}

void TestExportEncoderProbe::childProcessesRunLower()
{
    // An earlier modifier (a process group of its own) keeps working.
    QProcess process;
    // QProcess holds a single modifier, and setting another replaces it. So
    // startBelowNormalPriority has to call this one from its own, and this one has to be set
    // first.
    process.setChildProcessModifier([] { ::setpgid(0, 0); });
    startBelowNormalPriority(process);
    process.start("sleep", {"5"});
    // The modifier runs in the child before the program is loaded, and the start is reported after
    // that, so both the group and the nice value are in place when stat is read.
    QVERIFY(process.waitForStarted());
    const QByteArray stat = readAll(QStringLiteral("/proc/%1/stat").arg(process.processId()));
    QCOMPARE(niceFromStat(stat), 10);
    // The second field is the program name in parentheses and may itself hold spaces or
    // parentheses, so the split begins after the last one. Index 0 is then field 3, and index 2 is
    // field 5. A child that leads its own group has its process id there.
    const qsizetype close = stat.lastIndexOf(')');
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    QCOMPARE(fields.value(2).toLongLong(), qint64(process.processId())); // field 5: process group
    process.kill();
    process.waitForFinished();

    // A test encode's child too.
    const QString statFile = m_dir->filePath("stat");
    // `read` and `echo` are built into the shell, and $$ is the shell's own id, so the saved line
    // describes the very process the probe started.
    const QString program =
        writeScript(m_dir->filePath("stand-in"), "read -r line < /proc/$$/stat\necho \"$line\" > '" + statFile.toUtf8() + "'\nexit 0\n");
    QVERIFY(runEncoderProbe(program, false, 1).ok);
    QCOMPARE(niceFromStat(readAll(statFile)), 10);
}

VELMARINTH_TEST_MAIN_CORE(TestExportEncoderProbe)
#include "tst_export_encoder_probe.moc"
