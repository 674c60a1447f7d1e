// Exports through the controller, with stand-ins for the session viewer and
// the edit panel (the editor page is made elsewhere) and real exporters and
// ffmpeg: the viewer's plain and composite exports with their reports,
// refusals, live flags and cancels; the edit panel's Replace (twice) and
// Save as New (at a fixed clock), read back with ffprobe and Python's json;
// failures that must leave the session's files alone.

#include "app/controller/VelmarinthApp.h"
#include "foundation/AppPaths.h"
#include "gui/EditPanel.h"
#include "gui/MainWindow.h"
#include "gui/StageReviewLeftRail.h"
#include "recording/archive/SessionArchive.h"
#include "recording/export/SmartCompositeExporter.h"
#include "recording/export/VideoExporter.h"
#include "tests/controller/LibraryViewDoubles.h"
#include "tests/export/ExportTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QApplication>
#include <QClipboard>
#include <QCryptographicHash>
#include <QPushButton>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>

using namespace velmarinth;
using namespace velmarinth::test;
using velmarinth::test::LogCapture;

namespace {

// The members of the session viewer the controller uses.
class ViewerDouble : public QObject, public SessionViewerExportInterface {
    Q_OBJECT
public:
    struct Finished {
        bool ok;
        QString text;
        bool report;
    };
    QString dir;
    QString recording;
    bool recapItems = false;
    QList<Finished> finished;
    QList<int> progress;
    QStringList notes;
    QStringList loaded;
    QList<bool> recapReady;
    int pauses = 0;

    QObject *exportViewerObject() override { return this; }
    QMetaObject::Connection connectExportProjectRequested(QObject *context, ExportProjectHandler handler) override
    {
        return connect(this, &ViewerDouble::exportProjectRequested, context, std::move(handler));
    }
    QMetaObject::Connection connectExportCancelRequested(QObject *context, std::function<void()> handler) override
    {
        return connect(this, &ViewerDouble::exportCancelRequested, context, std::move(handler));
    }
    QString sessionDir() const override { return dir; }
    QString findRecordingPath() const override { return recording; }
    bool hasRecapItems() const override { return recapItems; }
    void notifyExportFinished(bool ok, const QString &pathOrError, bool report) override
    {
        finished.append({ok, pathOrError, report});
    }
    void setExportProgress(int percent) override { progress << percent; }
    void showExportNote(const QString &text) override { notes << text; }
    void loadSession(const QString &folder) override { loaded << folder; }
    void setRecapExportReady(bool ready) override { recapReady << ready; }
    void pausePlayback() override { ++pauses; }

signals:
    void exportProjectRequested(const QString &input, const velmarinth::recording::EditSpec &spec);
    void exportCancelRequested();
};

// The edit panel: its signal and its button named "exportBtn".
class EditPanelDouble : public QWidget, public EditPanelExportInterface {
    Q_OBJECT
public:
    QPushButton *button;
    EditPanelDouble()
    {
        button = new QPushButton(QStringLiteral("Export MP4"), this);
        button->setObjectName(QStringLiteral("exportBtn"));
        (new QVBoxLayout(this))->addWidget(button);
    }
    void request(double in, double out, double system = 1.0, double mic = 1.0)
    {
        emit exportRequested(velmarinth::EditSpec{in, out, system, mic});
    }
    QWidget *editPanelWidget() override { return this; }
    QMetaObject::Connection connectExportRequested(QObject *context, ExportHandler handler) override
    {
        return connect(this, &EditPanelDouble::exportRequested, context, std::move(handler));
    }
signals:
    void exportRequested(const velmarinth::EditSpec &spec);
};

QByteArray md5Of(const QString &path)
{
    return QCryptographicHash::hash(readAll(path), QCryptographicHash::Md5).toHex();
}

// The file as Python's json reads it (empty when Python cannot).
QJsonObject pythonJson(const QString &path)
{
    QByteArray out;
    const int rc = runProcess(TestEnv::python(),
                              {"-c", "import json,sys\nd=json.load(open(sys.argv[1]))\nassert isinstance(d, dict)\n"
                                     "print(json.dumps(d))",
                               path},
                              &out);
    return rc == 0 ? QJsonDocument::fromJson(out.trimmed()).object() : QJsonObject();
}

// A review rail that records what the controller asks of its session card.
class CardRail : public StageReviewLeftRailInterface {
public:
    void setSnapshots(const QList<SnapshotRailEntry> &) override {}
    void setCurrentSnapshot(int) override {}
    void setAnalysing(bool) override {}
    void setAddSnapshotEnabled(bool) override {}
    void setSessionArchive(recording::SessionArchive *a) override { archives << a; }
    void rebuildSessionCard(const QString &dir) override { cards << dir; }
    QList<recording::SessionArchive *> archives;
    QStringList cards;
};

// The length of the file's picture (the sound may run a frame longer).
double probedSeconds(const QString &path)
{
    return firstStream(ffprobeJson(path), "video").value("duration").toString().toDouble();
}

bool near(double value, double expected, double tolerance)
{
    return qAbs(value - expected) < tolerance;
}

} // namespace

class TestControllerExport : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_root;
    QString m_sessions;    // the sessions folder
    QString m_master;      // a 24 s recording with sound
    QString m_small;       // a 2 s 320x180 recording for composites
    QString m_ffmpeg;
    int m_serial = 0;

    struct Rig {
        std::unique_ptr<VelmarinthApp> app;
        ViewerDouble viewer;
        EditPanelDouble panel;
        VelmarinthApp::ExportChoice answer = VelmarinthApp::ExportChoice::ReplaceOriginal;
        int asked = 0;
        QStringList warnings;
    };

    std::unique_ptr<Rig> rig()
    {
        auto r = std::make_unique<Rig>();
        r->app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
        VelmarinthApp::Timings t;
        t.exportButtonResetMs = 300;
        // The probe and poster runs after an export are checked for what
        // they write, not for how fast a loaded machine runs them.
        t.exportProbeMs = 120000;
        t.exportPosterMs = 120000;
        r->app->setTimings(t);
        r->app->setSessionViewer(&r->viewer);
        r->app->setEditPanel(&r->panel);
        Rig *raw = r.get();
        VelmarinthApp::ExportPrompts prompts;
        prompts.askReplaceOrNew = [raw] {
            ++raw->asked;
            return raw->answer;
        };
        prompts.warn = [raw](const QString &title, const QString &text) { raw->warnings << title + " | " + text; };
        r->app->setExportPrompts(prompts);
        return r;
    }

    // A session folder with the 24 s 160x90 recording and a session.json with two
    // keyframes 11 s apart.
    QString makeSession(const QString &name)
    {
        const QString dir = m_sessions + "/" + name;
        QDir().mkpath(dir);
        QFile::copy(m_master, dir + "/recording.mp4");
        const QJsonObject session{
            {"session_id", name},
            {"keyframes",
             QJsonArray{QJsonObject{{"timestamp_ms", 12000}, {"ocr_title", "Login"}},
                        QJsonObject{{"timestamp_ms", 23000}, {"ocr_title", "Settings"}}}}};
        writeFile(dir + "/session.json", QJsonDocument(session).toJson());
        return dir;
    }

    void openIn(Rig &r, const QString &dir)
    {
        r.viewer.dir = dir;
        r.viewer.recording = dir + "/recording.mp4";
    }

    recording::EditSpec compositeSpec(const QString &output) const
    {
        recording::EditSpec s;
        s.smartComposite = true;
        s.project.smartCapture = true;
        s.project.geometry.videoW = 320;
        s.project.geometry.videoH = 180;
        s.project.duration = 2.0;
        s.project.background.enabled = true;
        s.project.background.style = "solid";
        s.project.background.color = "#204060";
        s.project.background.padding = 0.1;
        s.sessionDir = m_root.path();
        s.outputPath = output;
        return s;
    }

    QString out(const QString &name) { return m_root.filePath(QStringLiteral("%1_%2").arg(++m_serial).arg(name)); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_root.isValid());
        m_sessions = m_root.filePath("sessions");
        QDir().mkpath(m_sessions);
        m_master = makeRecording(m_root.filePath("master.mp4"), true, "160x90", 24.0);
        QVERIFY(!m_master.isEmpty());
        m_small = makeRecording(m_root.filePath("small.mp4"), false, "320x180", 2.0);
        QVERIFY(!m_small.isEmpty());
        m_ffmpeg = QStandardPaths::findExecutable("ffmpeg");
        QVERIFY(!m_ffmpeg.isEmpty());
    }

    void durationFromProbe_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<double>("seconds");
        QTest::newRow("string") << QByteArray(R"({"format":{"duration":"12.500000"}})") << 12.5;
        QTest::newRow("number") << QByteArray(R"({"format":{"duration":3}})") << 3.0;
        QTest::newRow("nan") << QByteArray(R"({"format":{"duration":"nan"}})") << 0.0;
        QTest::newRow("inf") << QByteArray(R"({"format":{"duration":"inf"}})") << 0.0;
        QTest::newRow("negative") << QByteArray(R"({"format":{"duration":"-4"}})") << 0.0;
        QTest::newRow("text") << QByteArray(R"({"format":{"duration":"N/A"}})") << 0.0;
        QTest::newRow("missing") << QByteArray(R"({"format":{}})") << 0.0;
        QTest::newRow("not json") << QByteArray("Duration: 00:00:12") << 0.0;
        QTest::newRow("array") << QByteArray("[1,2]") << 0.0;
    }
    void durationFromProbe()
    {
        QFETCH(QByteArray, json);
        QFETCH(double, seconds);
        QCOMPARE(VelmarinthApp::durationFromProbeJson(json), seconds);
    }

    // Both exporters run the ffmpeg the program found (beside the program
    // first, else on the PATH) with its ffprobe, not whatever "ffmpeg" the
    // PATH names at export time.
    void exportersRunTheProgramsFfmpeg()
    {
        VelmarinthApp app;
        for (recording::VideoExporter *exporter : {app.editorExporter(), app.smartCaptureExporter()}) {
            QVERIFY(exporter);
            QCOMPARE(exporter->ffmpegPath(), AppPaths::ffmpegPath());
            QCOMPARE(exporter->ffprobePath(), AppPaths::ffprobePath());
        }
        QVERIFY(QFileInfo(AppPaths::ffmpegPath()).isAbsolute());
    }

    // A plain viewer export runs through the editor's exporter and is the
    // viewer's alone: reported once without the report flag, no edited-export
    // work (button, session files, poster) happens.
    void viewerPlainExport()
    {
        auto r = rig();
        const QString session = makeSession("20250301_090000");
        openIn(*r, session);
        const QByteArray sessionJson = readAll(session + "/session.json");
        const QString output = out("plain.mp4");
        recording::EditSpec spec;
        spec.trimStart = 1.0f;
        spec.trimEnd = 3.0f;
        spec.outputPath = output;
        emit r->viewer.exportProjectRequested(session + "/recording.mp4", spec);
        QTRY_COMPARE_WITH_TIMEOUT(r->viewer.finished.size(), 1, 120000);
        QVERIFY(r->viewer.finished[0].ok);
        QCOMPARE(r->viewer.finished[0].text, output);
        QVERIFY(!r->viewer.finished[0].report);
        QVERIFY(!r->viewer.progress.isEmpty());
        QVERIFY2(near(probedSeconds(output), 2.0, 0.1), qPrintable(QString::number(probedSeconds(output))));
        QTest::qWait(300);
        QCOMPARE(r->viewer.finished.size(), 1);
        QCOMPARE(r->panel.button->text(), QStringLiteral("Export MP4"));
        QVERIFY(r->panel.button->isEnabled());
        QVERIFY(!QFileInfo::exists(session + "/screenshots"));
        QVERIFY(!QFileInfo::exists(m_root.filePath("screenshots")));
        QCOMPARE(readAll(session + "/session.json"), sessionJson);
        QVERIFY(r->warnings.isEmpty());
        QVERIFY(r->viewer.loaded.isEmpty());
    }

    // A second plain request while one runs: its refusal reaches the viewer
    // once, and the running export still reports its own result.
    void viewerPlainRefusalKeepsRunningExport()
    {
        auto r = rig();
        const QString session = makeSession("20250301_091000");
        openIn(*r, session);
        recording::EditSpec first;
        first.outputPath = out("first.mp4");
        recording::EditSpec second;
        second.outputPath = out("second.mp4");
        emit r->viewer.exportProjectRequested(session + "/recording.mp4", first);
        QVERIFY(r->app->editorExporter()->isRunning());
        emit r->viewer.exportProjectRequested(session + "/recording.mp4", second);
        QCOMPARE(r->viewer.finished.size(), 1);
        QVERIFY(!r->viewer.finished[0].ok);
        QVERIFY(r->viewer.finished[0].report);
        QVERIFY(r->viewer.finished[0].text != QStringLiteral("cancelled"));
        QVERIFY(r->app->editorExporter()->isRunning());
        QTRY_COMPARE_WITH_TIMEOUT(r->viewer.finished.size(), 2, 120000);
        QVERIFY(r->viewer.finished[1].ok);
        QCOMPARE(r->viewer.finished[1].text, first.outputPath);
        QVERIFY(!QFileInfo::exists(second.outputPath));
    }

    // Cancelling a plain export: the exporter stops silently, the controller
    // reports "cancelled" once; the next export has its own flag.
    void viewerPlainCancel()
    {
        auto r = rig();
        const QString session = makeSession("20250301_092000");
        openIn(*r, session);
        recording::EditSpec spec;
        spec.outputPath = out("cancelled.mp4");
        emit r->viewer.exportProjectRequested(session + "/recording.mp4", spec);
        QVERIFY(r->app->editorExporter()->isRunning());
        emit r->viewer.exportCancelRequested();
        emit r->viewer.exportCancelRequested(); // a second press changes nothing
        QTRY_COMPARE_WITH_TIMEOUT(r->viewer.finished.size(), 1, 30000);
        QVERIFY(!r->viewer.finished[0].ok);
        QCOMPARE(r->viewer.finished[0].text, QStringLiteral("cancelled"));
        QVERIFY(r->viewer.finished[0].report);
        QVERIFY(!r->app->editorExporter()->isRunning());
        QTest::qWait(500);
        QCOMPARE(r->viewer.finished.size(), 1);
        QVERIFY(!QFileInfo::exists(spec.outputPath));

        // A cancel with nothing running reaches nobody.
        emit r->viewer.exportCancelRequested();
        spec.outputPath = out("after_cancel.mp4");
        spec.trimEnd = 2.0f;
        emit r->viewer.exportProjectRequested(session + "/recording.mp4", spec);
        QTRY_COMPARE_WITH_TIMEOUT(r->viewer.finished.size(), 2, 120000);
        QVERIFY(r->viewer.finished[1].ok);
        QCOMPARE(r->viewer.finished[1].text, spec.outputPath);
    }

    // A composite project goes to the composite exporter: progress to the
    // viewer (logged at multiples of 10), the result reported with the flag
    // on, and the live-flags timer stops after the job.
    void compositeExport()
    {
        auto r = rig();
        LogCapture log;
        const QString output = out("composite.mp4");
        emit r->viewer.exportProjectRequested(m_small, compositeSpec(output));
        QVERIFY(r->app->compositeExporter());
        QVERIFY(r->app->isExportLoadTimerActive());
        QTRY_COMPARE_WITH_TIMEOUT(r->viewer.finished.size(), 1, 180000);
        QVERIFY2(r->viewer.finished[0].ok, qPrintable(r->viewer.finished[0].text));
        QCOMPARE(r->viewer.finished[0].text, output);
        QVERIFY(r->viewer.finished[0].report);
        QCOMPARE(r->viewer.progress.last(), 100);
        int tens = 0;
        for (int p : std::as_const(r->viewer.progress))
            tens += p % 10 == 0 ? 1 : 0;
        QCOMPARE(log.count("Project export progress:"), tens);
        QCOMPARE(log.count("Project export complete:"), 1);
        const QJsonObject probe = ffprobeJson(output);
        QCOMPARE(firstStream(probe, "video").value("codec_name").toString(), QStringLiteral("h264"));
        QTRY_VERIFY_WITH_TIMEOUT(!r->app->isExportLoadTimerActive(), 2000);
    }

    // While a composite export runs: a second request is refused and the
    // job is untouched, the live flags follow the next tick, a cancel is
    // reported once, and the timer stops.
    void compositeRunning()
    {
        auto r = rig();
        const QString stall = writeScript(m_root.filePath("stall.sh"), "exec sleep 60\n");
        r->app->setCompositeExporterFactory([stall] {
            auto exporter = std::make_unique<recording::SmartCompositeExporter>();
            exporter->setFfmpegPath(stall);
            return exporter;
        });
        const QString output = out("running.mp4");
        emit r->viewer.exportProjectRequested(m_small, compositeSpec(output));
        recording::SmartCompositeExporter *exporter = r->app->compositeExporter();
        QVERIFY(exporter && exporter->isRunning());
        QVERIFY(!exporter->isRecordingActive());

        emit r->viewer.exportProjectRequested(m_small, compositeSpec(out("second.mp4")));
        QCOMPARE(r->viewer.finished.size(), 1);
        QVERIFY(!r->viewer.finished[0].ok);
        QCOMPARE(r->viewer.finished[0].text, QStringLiteral("an export is already running"));
        QVERIFY(r->viewer.finished[0].report);
        QVERIFY(exporter->isRunning());

        r->app->setDesktopRecordingActive(true);
        QTRY_VERIFY_WITH_TIMEOUT(exporter->isRecordingActive(), 3000);
        r->app->setDesktopRecordingActive(false);
        QTRY_VERIFY_WITH_TIMEOUT(!exporter->isRecordingActive(), 3000);

        emit r->viewer.exportCancelRequested();
        QTRY_COMPARE_WITH_TIMEOUT(r->viewer.finished.size(), 2, 30000);
        QVERIFY(!r->viewer.finished[1].ok);
        QCOMPARE(r->viewer.finished[1].text, QStringLiteral("cancelled"));
        QVERIFY(r->viewer.finished[1].report);
        QTRY_VERIFY_WITH_TIMEOUT(!r->app->isExportLoadTimerActive(), 3000);
        QTest::qWait(700);
        QCOMPARE(r->viewer.finished.size(), 2);
        QVERIFY(!QFileInfo::exists(output));
    }

    // Replace twice: the first keeps the recording as recording_original.mp4
    // and writes session.json, poster and chapters; the second replaces the
    // first edit and keeps the true original.
    void editPanelReplaceTwice()
    {
        auto r = rig();
        const QString session = makeSession("20250301_100000");
        openIn(*r, session);
        const QString recordingPath = session + "/recording.mp4";
        const QByteArray original = md5Of(recordingPath);

        r->panel.request(0.0, -1.0);
        QCOMPARE(r->asked, 1);
        QVERIFY(r->app->isEditedExportPending());
        QVERIFY(!r->panel.button->isEnabled());
        QVERIFY(r->panel.button->text().startsWith(QStringLiteral("Exporting… ")));
        QTRY_VERIFY_WITH_TIMEOUT(!r->app->isEditedExportPending(), 180000);
        QVERIFY2(r->warnings.isEmpty(), qPrintable(r->warnings.join('\n')));

        QCOMPARE(md5Of(session + "/recording_original.mp4"), original);
        QVERIFY(!QFileInfo::exists(session + "/recording_edited.mp4"));
        QVERIFY2(near(probedSeconds(recordingPath), 24.0, 0.2), qPrintable(QString::number(probedSeconds(recordingPath))));
        QJsonObject json = pythonJson(session + "/session.json");
        QCOMPARE(json.value("session_id").toString(), QStringLiteral("20250301_100000"));
        QCOMPARE(json.value("is_edited").toBool(), true);
        QCOMPARE(json.value("mp4_path").toString(), recordingPath);
        QCOMPARE(json.value("duration").toDouble(), formatDuration(ffprobeJson(recordingPath)));
        QCOMPARE(json.value("keyframes").toArray().size(), 2);
        const QJsonObject poster = firstStream(ffprobeJson(session + "/screenshots/thumbnail_001.png"), "video");
        QCOMPARE(poster.value("codec_name").toString(), QStringLiteral("png"));
        QCOMPARE(poster.value("width").toInt(), 160);
        const QByteArray chapters = "0:00 Intro\n0:12 Login\n0:23 Settings\n";
        QCOMPARE(readAll(session + "/chapters.txt"), chapters);
        QCOMPARE(QApplication::clipboard()->text(), QString::fromUtf8(chapters));
        QCOMPARE(r->panel.button->text(), QStringLiteral("Exported · chapters copied"));
        QVERIFY(r->panel.button->isEnabled());
        QCOMPARE(r->viewer.loaded, QStringList{session});
        QVERIFY(r->viewer.finished.isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(r->panel.button->text(), QStringLiteral("Export MP4"), 5000);

        // The second replace: keyframes outside the trim, so no chapters.
        r->panel.request(1.0, 3.0);
        QTRY_VERIFY_WITH_TIMEOUT(!r->app->isEditedExportPending(), 180000);
        QVERIFY2(r->warnings.isEmpty(), qPrintable(r->warnings.join('\n')));
        QCOMPARE(md5Of(session + "/recording_original.mp4"), original);
        QVERIFY2(near(probedSeconds(recordingPath), 2.0, 0.1), qPrintable(QString::number(probedSeconds(recordingPath))));
        QVERIFY(!QFileInfo::exists(session + "/recording_edited.mp4"));
        json = pythonJson(session + "/session.json");
        QCOMPARE(json.value("duration").toDouble(), formatDuration(ffprobeJson(recordingPath)));
        QCOMPARE(json.value("mp4_path").toString(), recordingPath);
        QCOMPARE(r->panel.button->text(), QStringLiteral("Exported!"));
        QCOMPARE(QDir(session).entryList({"*.mp4"}, QDir::Files),
                 (QStringList{"recording.mp4", "recording_original.mp4"}));
    }

    // The length probe after an export runs out of time: session.json takes
    // the edit's length (the trimmed range) instead of 0.
    void durationWhenTheProbeFails()
    {
        auto r = rig();
        VelmarinthApp::Timings t;
        t.exportButtonResetMs = 300;
        t.exportProbeMs = 1;
        r->app->setTimings(t);
        const QString session = makeSession("20250301_150000");
        openIn(*r, session);
        r->panel.request(1.0, 3.5);
        QTRY_VERIFY_WITH_TIMEOUT(!r->app->isEditedExportPending(), 180000);
        QVERIFY2(r->warnings.isEmpty(), qPrintable(r->warnings.join('\n')));
        QVERIFY(near(probedSeconds(session + "/recording.mp4"), 2.5, 0.1));
        const QJsonObject json = pythonJson(session + "/session.json");
        QCOMPARE(json.value("duration").toDouble(), 2.5);
        QCOMPARE(json.value("is_edited").toBool(), true);
    }

    // Save as New at a fixed clock: a new folder beside the sessions with the
    // export, its session.json and poster, opened in the viewer; the same
    // second again gets a suffix; the source session is untouched.
    void editPanelSaveAsNew()
    {
        auto r = rig();
        r->answer = VelmarinthApp::ExportChoice::SaveAsNew;
        const QDateTime at(QDate(2025, 3, 2), QTime(14, 3, 7));
        r->app->setExportClock([at] { return at; });
        const QString session = makeSession("20250301_110000");
        openIn(*r, session);
        const QByteArray sourceJson = readAll(session + "/session.json");
        const QStringList sourceFiles = QDir(session).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
        CardRail rail;
        testing::CallLog calls;
        testing::DrawerDouble drawer(&calls);
        testing::HomeDouble home(&calls);
        LibraryViews views;
        views.reviewRail = &rail;
        views.sessionsDrawer = &drawer;
        views.consoleHome = &home;
        r->app->setLibraryViews(views);
        // The library reads the folder these sessions are in.
        r->app->sessionArchive()->setRoot(m_sessions);

        r->panel.request(2.0, 4.0);
        QTRY_VERIFY_WITH_TIMEOUT(!r->app->isEditedExportPending(), 180000);
        QVERIFY2(r->warnings.isEmpty(), qPrintable(r->warnings.join('\n')));
        const QString made = m_sessions + "/20250302_140307_edited";
        QVERIFY2(near(probedSeconds(made + "/recording.mp4"), 2.0, 0.1), qPrintable(QString::number(probedSeconds(made + "/recording.mp4"))));
        const QJsonObject json = pythonJson(made + "/session.json");
        QCOMPARE(json.value("session_id").toString(), QStringLiteral("20250302_140307_edited"));
        QCOMPARE(json.value("edited_from").toString(), QStringLiteral("20250301_110000"));
        QCOMPARE(json.value("source_session_dir").toString(), session);
        QCOMPARE(json.value("is_edited").toBool(), true);
        QCOMPARE(json.value("mp4_path").toString(), made + "/recording.mp4");
        QCOMPARE(json.value("screenshots").toArray().size(), 0);
        QVERIFY(json.value("screenshots").isArray());
        QCOMPARE(json.value("start_time").toString(), at.toUTC().toString(Qt::ISODate));
        QCOMPARE(json.value("end_time").toString(), at.toUTC().toString(Qt::ISODate));
        QCOMPARE(json.value("duration").toDouble(), formatDuration(ffprobeJson(made + "/recording.mp4")));
        QVERIFY(QFileInfo(made + "/screenshots/thumbnail_001.png").size() > 0);
        QCOMPARE(r->viewer.loaded, QStringList{made});
        // The rail's session card follows the new session, at once and again
        // when the library scan that includes it lands.
        QVERIFY(rail.cards.size() >= 1);
        QTRY_VERIFY_WITH_TIMEOUT(rail.cards.size() >= 2, 30000);
        // The drawer and the console's shelf list the new session once the
        // library's rescan lands.
        const auto drawerLists = [&drawer](const QString &dir) {
            for (const QJsonValue &record : std::as_const(drawer.records))
                if (record.toObject().value("session_dir").toString() == dir)
                    return true;
            return false;
        };
        QTRY_VERIFY2_WITH_TIMEOUT(drawerLists(made), qPrintable(QJsonDocument(drawer.records).toJson()), 30000);
        if (r->app->mainWindow()) {
            QTRY_VERIFY_WITH_TIMEOUT(std::any_of(home.entries.cbegin(), home.entries.cend(),
                                                 [&made](const stage::StageSessionInfo &e) { return e.sessionDir == made; }),
                                     30000);
        }
        QCOMPARE(readAll(session + "/session.json"), sourceJson);
        QCOMPARE(QDir(session).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), sourceFiles);

        r->panel.request(2.0, 3.0);
        QTRY_VERIFY_WITH_TIMEOUT(!r->app->isEditedExportPending(), 180000);
        const QString second = made + "_2";
        QVERIFY2(near(probedSeconds(second + "/recording.mp4"), 1.0, 0.1), qPrintable(QString::number(probedSeconds(second + "/recording.mp4"))));
        QCOMPARE(pythonJson(second + "/session.json").value("session_id").toString(),
                 QStringLiteral("20250302_140307_edited_2"));
        QVERIFY2(near(probedSeconds(made + "/recording.mp4"), 2.0, 0.1), qPrintable(QString::number(probedSeconds(made + "/recording.mp4"))));
    }

    // Requests that stop before the exporter, and exports that fail: nothing
    // of the session is lost, only what the export made is removed.
    void editPanelRefusalsAndFailures()
    {
        auto r = rig();
        // No session open: nothing is asked or written.
        r->panel.request(0, -1);
        QCOMPARE(r->asked, 0);
        QVERIFY(r->warnings.isEmpty());

        // No recording in the session.
        const QString empty = m_sessions + "/20250301_120000";
        QDir().mkpath(empty);
        r->viewer.dir = empty;
        r->viewer.recording = empty + "/recording.mp4";
        r->panel.request(0, -1);
        QCOMPARE(r->asked, 0);
        QCOMPARE(r->warnings,
                 QStringList{"Export Failed | No recording file was found for this session, so there is nothing to "
                             "export."});
        r->warnings.clear();

        // The user cancels the question.
        const QString session = makeSession("20250301_121000");
        openIn(*r, session);
        r->answer = VelmarinthApp::ExportChoice::Cancel;
        const QStringList before = QDir(m_sessions).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        r->panel.request(0, -1);
        QCOMPARE(r->asked, 1);
        QVERIFY(!r->app->isEditedExportPending());
        QCOMPARE(r->panel.button->text(), QStringLiteral("Export MP4"));

        // A recording ffmpeg cannot read: Save as New removes its folder.
        writeFile(session + "/recording.mp4", QByteArray(4096, 'x'));
        r->answer = VelmarinthApp::ExportChoice::SaveAsNew;
        r->panel.request(0, -1);
        QTRY_VERIFY_WITH_TIMEOUT(!r->app->isEditedExportPending(), 60000);
        QCOMPARE(r->warnings.size(), 1);
        QVERIFY2(r->warnings[0].startsWith("Export Failed | Video export failed: "), qPrintable(r->warnings[0]));
        QCOMPARE(QDir(m_sessions).entryList(QDir::Dirs | QDir::NoDotAndDotDot), before);
        QCOMPARE(r->panel.button->text(), QStringLiteral("Export MP4"));
        QVERIFY(r->panel.button->isEnabled());

        // The same with Replace: the recording stays as it was.
        r->answer = VelmarinthApp::ExportChoice::ReplaceOriginal;
        r->panel.request(0, -1);
        QTRY_VERIFY_WITH_TIMEOUT(!r->app->isEditedExportPending(), 60000);
        QCOMPARE(r->warnings.size(), 2);
        QCOMPARE(readAll(session + "/recording.mp4"), QByteArray(4096, 'x'));
        QVERIFY(!QFileInfo::exists(session + "/recording_original.mp4"));
        QVERIFY(!QFileInfo::exists(session + "/recording_edited.mp4"));
        QVERIFY(r->viewer.finished.isEmpty());
    }

    // A session.json that cannot be read is left as it is; the recording is
    // still replaced.
    void replaceKeepsUnreadableSessionJson()
    {
        auto r = rig();
        const QString session = makeSession("20250301_130000");
        openIn(*r, session);
        const QByteArray damaged = "{\"session_id\": \"20250301_130000\", \"keyframes\": [";
        writeFile(session + "/session.json", damaged);
        r->panel.request(1.0, 2.0);
        QTRY_VERIFY_WITH_TIMEOUT(!r->app->isEditedExportPending(), 180000);
        QVERIFY2(r->warnings.isEmpty(), qPrintable(r->warnings.join('\n')));
        QCOMPARE(readAll(session + "/session.json"), damaged);
        QVERIFY2(near(probedSeconds(session + "/recording.mp4"), 1.0, 0.1), qPrintable(QString::number(probedSeconds(session + "/recording.mp4"))));
        QVERIFY2(near(probedSeconds(session + "/recording_original.mp4"), 24.0, 0.2), qPrintable(QString::number(probedSeconds(session + "/recording_original.mp4"))));
        QCOMPARE(r->panel.button->text(), QStringLiteral("Exported!"));
    }

    // A session.json that links out of the session folder is neither read
    // (no chapters from its keyframes) nor written through; the recording
    // is still replaced.
    void replaceLeavesSessionJsonOutsideAlone()
    {
        auto r = rig();
        const QString session = makeSession("20250301_140000");
        openIn(*r, session);
        const QString outside = m_root.filePath("outside_session.json");
        QVERIFY(QFile::rename(session + "/session.json", outside));
        QVERIFY(QFile::link(outside, session + "/session.json"));
        const QByteArray before = readAll(outside);
        // The whole take: its two keyframes would make chapters.
        r->panel.request(0.0, -1.0);
        QTRY_VERIFY_WITH_TIMEOUT(!r->app->isEditedExportPending(), 180000);
        QVERIFY2(r->warnings.isEmpty(), qPrintable(r->warnings.join('\n')));
        QCOMPARE(readAll(outside), before);
        QVERIFY(QFileInfo(session + "/session.json").isSymLink());
        QVERIFY(!QFileInfo::exists(session + "/chapters.txt"));
        QCOMPARE(md5Of(session + "/recording_original.mp4"), md5Of(m_master));
        QCOMPARE(r->panel.button->text(), QStringLiteral("Exported!"));
    }

    // The recap export offer follows the viewer, the token label the balance.
    void refreshViewerExportState()
    {
        auto r = rig();
        r->viewer.recapItems = true;
        r->app->refreshViewerExportState();
        r->viewer.recapItems = false;
        r->app->refreshViewerExportState();
        QCOMPARE(r->viewer.recapReady, (QList<bool>{true, false}));
        // Opening a session from the library refreshes it too.
        r->viewer.recapItems = true;
        r->app->onSessionClicked(makeSession("20260312_090000"));
        QCOMPARE(r->viewer.recapReady, (QList<bool>{true, false, true}));
        r->app->setSessionViewer(nullptr);
        r->app->refreshViewerExportState(); // no viewer: nothing to call
        QCOMPARE(r->viewer.recapReady.size(), 3);
    }

    // The window's own edit panel drives the export: its trim reaches the
    // file (ffprobe reads the trimmed length) and its button shows progress.
    void windowEditPanelExports()
    {
        auto r = rig();
        r->answer = VelmarinthApp::ExportChoice::SaveAsNew;
        const QDateTime at(QDate(2025, 4, 1), QTime(8, 0, 0));
        r->app->setExportClock([at] { return at; });
        EditPanel *panel = r->app->mainWindow()->editPanel;
        r->app->setEditPanel(panel);
        const QString session = makeSession("20250331_080000");
        openIn(*r, session);
        panel->setDuration(24.0);
        panel->setTrim(3.0, 6.0);
        auto *button = panel->findChild<QPushButton *>(QStringLiteral("exportBtn"));
        button->click();
        QTRY_VERIFY_WITH_TIMEOUT(!r->app->isEditedExportPending(), 180000);
        QVERIFY2(r->warnings.isEmpty(), qPrintable(r->warnings.join('\n')));
        const QString made = m_sessions + "/20250401_080000_edited/recording.mp4";
        QVERIFY2(near(probedSeconds(made), 3.0, 0.1), qPrintable(QString::number(probedSeconds(made))));
        QVERIFY(button->isEnabled());
        QVERIFY(button->text().startsWith(QStringLiteral("Export")));
    }

    // The program's window hands its rail and edit panel over in one place;
    // a rail gets the sessions library once and its card with each refresh.
    void windowViewsAndRailCard()
    {
        auto r = rig();
        MainWindow *window = r->app->mainWindow();
        QVERIFY(window && window->leftRail && window->editPanel);
        QCOMPARE(r->app->libraryViews().reviewRail, static_cast<StageReviewLeftRailInterface *>(window->leftRail));
        QCOMPARE(r->app->libraryViews().editPanel, static_cast<EditPanelInterface *>(window->editPanel));
        QVERIFY(window->editPanel->findChild<QPushButton *>(QStringLiteral("exportBtn")));
        QVERIFY(window->editPanel->isHidden());

        CardRail rail;
        LibraryViews views;
        views.reviewRail = &rail;
        r->app->setLibraryViews(views);
        r->app->setLibraryViews(views);
        QCOMPARE(rail.archives, (QList<recording::SessionArchive *>{r->app->sessionArchive()}));
        r->app->refreshViewerExportState();
        QCOMPARE(rail.cards, QStringList{QString()}); // no viewer among the views
        // A second set replaces the whole set: the window's panel is gone.
        QCOMPARE(r->app->libraryViews().editPanel, nullptr);
    }
};

VELMARINTH_TEST_MAIN(TestControllerExport)
#include "tst_controller_export.moc"
