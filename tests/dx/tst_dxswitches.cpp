// Every developer switch forces its capability off and gives the specified
// "unavailable" answer; each case runs in a fresh process (dx_tool), since
// the device and the probe are decided once per process.

#include "platform/gpu/Switches.h"
#include "tests/dx/DxTestUtil.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTemporaryDir>

using namespace velmarinth::test;
using namespace velmarinth::test::dx;

namespace {

// Starts the dx_tool helper under a chosen VELMARINTH_DX_OFF value and compares the "key: value"
// lines it prints with a table of expected answers. runTool prepares the environment and waits for
// the child, parse turns its output into a map, and the test methods look up the keys they care
// about. switchNames works differently: it changes this process's own environment and asks the gpu
// functions directly. The adapter name below is pasted into many expected texts, so it has to
// match what the tool reports character for character.
const QString kAdapter = QStringLiteral("Velmarinth software video device (CPU)");

// Splits each line at its first ": ", so a value may hold more of them: "reason: no hardware D3D11
// device: ..." gives the key "reason" and keeps the rest whole. Lines without the separator, or
// starting with it, are dropped, and a repeated key keeps its last value.
QMap<QString, QString> parse(const QByteArray &out)
{
    QMap<QString, QString> values;
    for (const QByteArray &line : out.split('\n')) {
        const int colon = line.indexOf(": ");
        if (colon > 0)
            values.insert(QString::fromUtf8(line.left(colon)), QString::fromUtf8(line.mid(colon + 2)));
    }
    return values;
}

QString tool()
{
    return TestEnv::binaryDir() + QStringLiteral("/tests/dx/dx_tool");
}

// Returns an empty map when the tool cannot be started or needs more than 60 seconds, so callers
// that want a clear message test for emptiness first.
QMap<QString, QString> runTool(const QStringList &args, const QString &switches, const QString &tmpDir)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Without switches the variable is removed, not merely left alone, or a value set in the
    // developer's own shell would reach the child and change the "none" case.
    if (switches.isEmpty())
        env.remove(QStringLiteral("VELMARINTH_DX_OFF"));
    else
        env.insert(QStringLiteral("VELMARINTH_DX_OFF"), switches);
    // Points the child's temporary files at a directory the caller owns, which lets a test list
    // afterwards what was left behind.
    env.insert(QStringLiteral("TMPDIR"), tmpDir);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(tool(), args);
    if (!p.waitForFinished(60000))
        return {};
    return parse(p.readAllStandardOutput());
}

} // namespace

// Qt Test pairs a slot with the one of the same name plus "_data" and runs it once per row, so the
// two must be renamed together.
class TstDxSwitches : public QObject {
    Q_OBJECT

private slots:
    void switchNames();
    void eachSwitchGivesItsAnswer_data();
    void eachSwitchGivesItsAnswer();
    void failedCreationIsTriedAgain();
    void fileSizeLimitFailsTheTake();
};

// The variable changes between the calls and the answers must follow, so this test depends on
// isForcedOff reading the environment anew rather than remembering the first value.
void TstDxSwitches::switchNames()
{
    namespace gpu = velmarinth::platform::gpu;
    // Mixed case and stray blanks are deliberate: names must match whatever their case and after
    // trimming, so " Encoder " counts as "encoder".
    qputenv("VELMARINTH_DX_OFF", " Encoder , nv12RT ");
    QVERIFY(gpu::isForcedOff(gpu::Capability::Encoder));
    QVERIFY(gpu::isForcedOff(gpu::Capability::Nv12RenderTarget));
    QVERIFY(!gpu::isForcedOff(gpu::Capability::Preview));
    qputenv("VELMARINTH_DX_OFF", "all");
    QVERIFY(gpu::isForcedOff(gpu::Capability::Export));
    qunsetenv("VELMARINTH_DX_OFF");
    QVERIFY(!gpu::isForcedOff(gpu::Capability::Device));
    // The variable is already unset here; the reason text is built from the capability alone and
    // names the switch in lower case.
    QCOMPARE(gpu::forcedOffReason(gpu::Capability::BgraVideoProcessorInput),
             QStringLiteral("switched off by VELMARINTH_DX_OFF=bgravpin"));
}

// Apart from the switches, each column holds the expected value of one key printed by the tool. An
// empty expectation also matches a key that was not printed, since looking up an absent key yields
// an empty string.
void TstDxSwitches::eachSwitchGivesItsAnswer_data()
{
    QTest::addColumn<QString>("switches");
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("caps");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("capenc");

    const QString noDevice = QStringLiteral("no hardware D3D11 device: ");
    const QString created = QStringLiteral("D3D11CreateDevice (hardware, BGRA + video) failed: the software video device is "
                                           "switched off by VELMARINTH_DX_OFF=device");
    const QString software = QStringLiteral("adapter \"%1\" is a software renderer (WARP / Basic Render Driver); refused").arg(kAdapter);
    const QString video = QStringLiteral("ID3D11VideoDevice/ID3D11VideoContext unavailable on \"%1\"").arg(kAdapter);
    // Only %1 is filled here. The %2 stays in the text as the lowest marker left, so a later
    // lacks.arg(caps) puts the capability line there.
    const QString lacks = QStringLiteral("open(): device \"%1\" lacks what the GPU recorder needs (%2)").arg(kAdapter);

    // The reason stops after "3 frames, " because available rows are compared by prefix; whatever
    // the tool prints after that is not checked.
    QTest::newRow("none") << "" << "ok" << "hwAdapter=1 video=1 nv12RT=1 nv12VPout=1 bgraVPin=1 d3d11vaH264=0 h264Decode=1"
                          << QStringLiteral("GPU recorder available on \"%1\": encoder MFT \"libx264\" (hardware, D3D11-aware); "
                                            "samples via MF sample allocator (up to 8 NV12 single textures, bind 0x28); "
                                            "hardware transforms enabled; registered hardware encoders: libx264; "
                                            "probe 320x240, 3 frames, ").arg(kAdapter)
                          << "ok";
    // With no device there are no capabilities to list, so caps and capenc are empty, and the
    // recorder's reason is the device error behind a common prefix.
    QTest::newRow("device") << "device" << created << "" << noDevice + created << "";
    QTest::newRow("hwadapter") << "hwadapter" << software << "" << noDevice + software << "";
    QTest::newRow("video") << "video" << video << "" << noDevice + video << "";
    // Just one flag differs from the "none" row, nv12RT=0, which shows that a switch does not
    // disturb its neighbours. The same flag line comes back inside the capenc error.
    QTest::newRow("nv12rt") << "nv12rt" << "ok" << "hwAdapter=1 video=1 nv12RT=0 nv12VPout=1 bgraVPin=1 d3d11vaH264=0 h264Decode=1"
                            << QStringLiteral("no NV12 render-target textures on \"%1\"").arg(kAdapter)
                            << lacks.arg("hwAdapter=1 video=1 nv12RT=0 nv12VPout=1 bgraVPin=1 d3d11vaH264=0 h264Decode=1");
    QTest::newRow("nv12vpout") << "nv12vpout" << "ok" << "hwAdapter=1 video=1 nv12RT=1 nv12VPout=0 bgraVPin=1 d3d11vaH264=0 h264Decode=1"
                               << QStringLiteral("the video processor on \"%1\" cannot output NV12").arg(kAdapter)
                               << lacks.arg("hwAdapter=1 video=1 nv12RT=1 nv12VPout=0 bgraVPin=1 d3d11vaH264=0 h264Decode=1");
    QTest::newRow("bgravpin") << "bgravpin" << "ok" << "hwAdapter=1 video=1 nv12RT=1 nv12VPout=1 bgraVPin=0 d3d11vaH264=0 h264Decode=1"
                              << QStringLiteral("the video processor on \"%1\" cannot take BGRA input").arg(kAdapter)
                              << lacks.arg("hwAdapter=1 video=1 nv12RT=1 nv12VPout=1 bgraVPin=0 d3d11vaH264=0 h264Decode=1");
    // The encoder still runs, but as a fallback the recorders must not trust.
    QTest::newRow("encoder") << "encoder" << "ok" << "hwAdapter=1 video=1 nv12RT=1 nv12VPout=1 bgraVPin=1 d3d11vaH264=0 h264Decode=1"
                             << "no hardware H.264 encoder MFT on this machine; the sink writer used encoder MFT \"libx264\" "
                                "(not marked hardware)"
                             << "ok";
    // The export's decoder is a capability of its own; recording does not need it.
    QTest::newRow("decoder") << "decoder" << "ok" << "hwAdapter=1 video=1 nv12RT=1 nv12VPout=1 bgraVPin=1 d3d11vaH264=0 h264Decode=0"
                             << QStringLiteral("GPU recorder available on \"%1\"").arg(kAdapter) << "ok";
    QTest::newRow("preview and export leave recording alone")
        << "preview,export" << "ok" << "hwAdapter=1 video=1 nv12RT=1 nv12VPout=1 bgraVPin=1 d3d11vaH264=0 h264Decode=1"
        << QStringLiteral("GPU recorder available on \"%1\"").arg(kAdapter) << "ok";
}

void TstDxSwitches::eachSwitchGivesItsAnswer()
{
    QFETCH(QString, switches);
    QFETCH(QString, device);
    QFETCH(QString, caps);
    QFETCH(QString, reason);
    QFETCH(QString, capenc);
    QTemporaryDir tmp(TestEnv::root() + QStringLiteral("/tmp-XXXXXX"));
    QVERIFY(tmp.isValid());
    const auto out = runTool({QStringLiteral("caps")}, switches, tmp.path());
    QVERIFY2(!out.isEmpty(), "dx_tool did not answer");
    QCOMPARE(out.value("device"), device);
    QCOMPARE(out.value("caps"), caps);
    // These are the settings that leave recording usable. "encoder" is absent although its capenc
    // is "ok": the encoder runs there, yet the probe must still answer 0.
    const bool available = switches.isEmpty() || switches == QLatin1String("preview,export") || switches == QLatin1String("decoder");
    QCOMPARE(out.value("available"), available ? QStringLiteral("1") : QStringLiteral("0"));
    // Available reasons are matched by their beginning only, while refusals are fixed texts and
    // must match in full.
    if (available)
        QVERIFY2(out.value("reason").startsWith(reason), qPrintable(out.value("reason")));
    else
        QCOMPARE(out.value("reason"), reason);
    QCOMPARE(out.value("capenc"), capenc);
    // The image encoder trusts only the probe.
    QCOMPARE(out.value("imageenc"), available ? QStringLiteral("ok") : QStringLiteral("no hardware H.264 encoder: ") + reason);
    // The probe's trial file is gone, whatever the answer.
    QCOMPARE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// Both attempts happen inside one tool process, so the second "ok" proves that a failed creation
// is not remembered as the final answer. No switch is set; the failure comes from the tool's
// "retry" mode.
void TstDxSwitches::failedCreationIsTriedAgain()
{
    QTemporaryDir tmp(TestEnv::root() + QStringLiteral("/tmp-XXXXXX"));
    const auto out = runTool({QStringLiteral("retry")}, QString(), tmp.path());
    QVERIFY(out.value("first").startsWith(QLatin1String("D3D11CreateDevice (hardware, BGRA + video) failed:")));
    QCOMPARE(out.value("second"), QStringLiteral("ok"));
}

void TstDxSwitches::fileSizeLimitFailsTheTake()
{
    // A disk that fills up mid-take: the writer reports it on a later frame
    // and finish fails; nothing reports success.
    QTemporaryDir tmp(TestEnv::root() + QStringLiteral("/tmp-XXXXXX"));
    const QString file = tmp.filePath(QStringLiteral("limited.mp4"));
    const auto out = runTool({QStringLiteral("fsize"), file, QStringLiteral("300000")}, QString(), tmp.path());
    // Opening has to succeed under the limit, otherwise the write and finish checks below would be
    // testing a different failure.
    QCOMPARE(out.value("open"), QStringLiteral("ok"));
    QVERIFY2(out.value("write").contains(QLatin1String("the encoder stopped: av_interleaved_write_frame")),
             qPrintable(out.value("write")));
    // The finish error must name the file, so a user can tell which recording was lost.
    QVERIFY2(out.value("finish").startsWith(QStringLiteral("Finalize (\"%1\",").arg(file)), qPrintable(out.value("finish")));
}

// The .moc include that follows is required because a Q_OBJECT class defined in a .cpp file has
// its meta-object code compiled into that same file.
VELMARINTH_TEST_MAIN_CORE(TstDxSwitches)
#include "tst_dxswitches.moc"
