// Exporting and sharing a take from the session viewer as a user does it:
// the real controller and main window on a private desktop (Xvfb, openbox),
// a private session bus whose org.freedesktop.FileManager1 is a stand-in
// that writes down what it is asked to show, the private data folder's
// Trash, and a stand-in recogniser given to the controller. The export
// sheet is opened by a real click (xdotool) on the header's "Export" pill,
// its buttons pressed as assistive tools press them, the export bar's
// Cancel clicked; the save and confirm questions are answered by the test.
// What comes out is judged by other programs: cmp, ffprobe, xclip, Python's
// configparser, and by screenshots.
#include "ai/ocr/OCREngine.h"
#include "app/controller/VelmarinthApp.h"
#include "app/shell/Application.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/SessionViewer.h"
#include "gui/ViewerDialogs.h"
#include "platform/filemanager/FileManager.h"
#include "stage/ExportSheet.h"
#include "stage/StageControlPanel.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/ClickUntil.h"
#include "tests/controller/DesktopTestMain.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/ProcessSpace.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestEnv.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <cstdio>
#include <functional>
#include <memory>

using namespace velmarinth;
using velmarinth::test::runProcess;

namespace {

test::DesktopSession *g_desktop = nullptr;
const QSize kScreen(1920, 1080);
// Every wait on the program is at least this long: a starved machine does
// everything late, never not at all.
constexpr int kWaitMs = 60000;
// Exports encode on the CPU; a loaded machine takes minutes.
constexpr int kExportWaitMs = 300000;

bool writeJson(const QString &path, const QJsonObject &o)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(o).toJson()) > 0;
}

QByteArray bytesOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A take of `seconds`: a moving test picture, a tone, a keyframe a second.
bool makeTake(const QString &dir, double seconds)
{
    if (!QDir().mkpath(dir))
        return false;
    QByteArray output;
    const int rc = runProcess(AppPaths::ffmpegPath(),
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               QStringLiteral("testsrc2=s=640x360:r=25:d=%1").arg(seconds), "-f", "lavfi", "-i",
                               QStringLiteral("sine=f=440:d=%1").arg(seconds), "-c:v", "libx264", "-preset",
                               "ultrafast", "-g", "25", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                               "file:" + dir + "/recording.mp4"},
                              &output, 240000);
    if (rc != 0) {
        qWarning() << output;
        return false;
    }
    return writeJson(dir + "/session.json", {{"duration", seconds},
                                             {"start_time", "2024-05-01T09:30:00"},
                                             {"canvas", "640x360"},
                                             {"source", "screen"}});
}

// Two snapshots beside the take, as a recap lists them; the pictures are
// 40 and 41 pixels wide so that the stand-in recogniser knows which it reads.
bool addSnapshots(const QString &dir)
{
    QJsonArray items;
    for (int i = 0; i < 2; ++i) {
        QImage picture(40 + i, 30, QImage::Format_RGB32);
        picture.fill(QColor::fromHsv(i * 120, 200, 200));
        const QString name = QStringLiteral("snap_%1.png").arg(i + 1);
        if (!picture.save(dir + "/" + name))
            return false;
        items.append(QJsonObject {{"type", "pin"}, {"file", name}, {"timestamp", ""}});
    }
    return writeJson(dir + "/recap.json", {{"version", 1}, {"items", items}});
}

// ffprobe's view of a file's first video stream and its format.
QJsonObject probe(const QString &path)
{
    QByteArray out;
    const QString ffprobe = QFileInfo(AppPaths::ffmpegPath()).absoluteDir().filePath(QStringLiteral("ffprobe"));
    const QString program = QFileInfo::exists(ffprobe) ? ffprobe : QStringLiteral("ffprobe");
    if (runProcess(program,
                   {"-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                    "stream=codec_name,width,height,nb_read_frames:format=duration", "-of", "json", "file:" + path},
                   &out, 120000)
        != 0)
        return {};
    const QJsonObject doc = QJsonDocument::fromJson(out).object();
    QJsonObject result = doc.value("streams").toArray().first().toObject();
    result.insert("duration", doc.value("format").toObject().value("duration").toString().toDouble());
    return result;
}

bool sameBytes(const QString &a, const QString &b)
{
    return runProcess(QStringLiteral("cmp"), {QStringLiteral("--"), a, b}) == 0;
}

QString toastText(const SessionViewer *viewer)
{
    QLabel *label = viewer->toast() ? viewer->toast()->findChild<QLabel *>() : nullptr;
    return label ? label->text() : QString();
}

// The button assistive tools find under `name` inside `root`; with
// `objectName`, only one of that kind (the sheet has two "Show in Folder").
QAbstractButton *buttonNamed(QWidget *root, const QString &name, const QString &objectName = QString())
{
    if (!root)
        return nullptr;
    for (QAbstractButton *b : root->findChildren<QAbstractButton *>())
        if (b->accessibleName() == name && b->isVisible() && (objectName.isEmpty() || b->objectName() == objectName))
            return b;
    return nullptr;
}

QRect globalRect(const QWidget *w)
{
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

// The text of `label` drawn on the screen: its light pixels cover about the
// width its font gives the text.
bool showsText(const QImage &shot, const QLabel *label, QString *why = nullptr)
{
    if (!label || !label->isVisible() || shot.isNull())
        return false;
    const QRect area = globalRect(label).intersected(shot.rect());
    int count = 0, left = INT_MAX, right = INT_MIN;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(shot.pixel(x, y)) > 150) {
                ++count;
                left = std::min(left, x);
                right = std::max(right, x);
            }
    const int span = count ? right - left + 1 : 0;
    const int advance = label->fontMetrics().horizontalAdvance(label->text());
    if (why)
        *why = QStringLiteral("\"%1\" at %2: %3 light pixels over %4 px, its advance %5 px")
                   .arg(label->text(), test::describe(area))
                   .arg(count)
                   .arg(span)
                   .arg(advance);
    return count > 40 && span > advance * 0.7 && span < advance * 1.3 + 4;
}

// Answers the viewer's questions in place of a person.
class AnsweringDialogs : public ViewerDialogs {
public:
    QString answer; // the path chosen; empty: the one proposed
    bool confirm = true;
    QStringList asked;

    QString saveFilePath(QWidget *, const QString &title, const QString &proposedPath, const QString &) override
    {
        asked << title + "|" + proposedPath;
        return answer.isEmpty() ? proposedPath : answer;
    }
    bool confirmDestructive(QWidget *, const QString &title, const QString &, const QString &, const QString &) override
    {
        asked << title;
        return confirm;
    }
};

// Where finished exports are shown, kept instead of opening a file manager.
class RecordingFileManager : public FileManager {
public:
    QStringList shown;
    bool showInFolder(const QString &filePath) override
    {
        shown << filePath;
        return true;
    }
};

// A recogniser that knows the snapshots by their width.
class StandInEngine : public ai::OCREngine {
public:
    bool isAvailable() const override { return true; }
    QString extractText(const QImage &image) override { return image.width() == 40 ? QStringLiteral("Hello") : QString(); }
};

} // namespace

class ViewerExportTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void untouchedTakeIsCopiedByteForByte();
    void trimmedTakeIsDrawnAgain();
    void cancelKeepsTheEarlierFile();
    void gifOfThePlainTake();
    void copiesReachOtherPrograms();
    void showInFolderAndDelete();
    void snapshotsTextGoesToTheFileAndTheClipboard();

private:
    void openTake(const QString &dir);
    // The sheet as a user opens it: the inspector's button.
    // The sheet as a user opens it.
    stage::ExportSheet *openSheet();
    bool clickWidget(QWidget *w);
    bool press(QAbstractButton *b, const std::function<bool()> &done);
    bool pressNamed(QWidget *root, const QString &name, const std::function<bool()> &done,
                    const QString &objectName = QString());
    bool clickUntil(QWidget *w, const std::function<bool()> &done);
    QImage shotShowing(const QString &name, const std::function<bool(const QImage &)> &shows);
    // A screenshot kept for people to look at, once two in a row agree: the
    // desktop can show a frame from before the last change.
    void keepSettledShot(const QString &name);
    // What xclip reads from the clipboard, the event loop running so that
    // this process, the clipboard's owner, can answer.
    QByteArray xclip(const QString &target);

    std::unique_ptr<test::PulseAudioServer> m_pulse;
    test::KeyringSession m_bus;
    std::unique_ptr<test::ScreenReader> m_screen;
    QTemporaryDir m_dir;
    QString m_root;
    QString m_plain;
    AnsweringDialogs m_dialogs;
    RecordingFileManager m_files;
    std::unique_ptr<VelmarinthApp> m_app;
    MainWindow *m_window = nullptr;
    SessionViewer *m_viewer = nullptr;
};

void ViewerExportTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(!QStandardPaths::findExecutable("xclip").isEmpty());
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    // The desktop's session bus is never this test's: a private one, before
    // anything in the process talks D-Bus.
    QString error;
    QVERIFY2(m_bus.startBus(&error), qPrintable(error));
    m_pulse = std::make_unique<test::PulseAudioServer>();
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    m_screen = std::make_unique<test::ScreenReader>(*g_desktop, kScreen, m_dir.path(), QStringLiteral("export_"));
    m_root = m_dir.filePath(QStringLiteral("sessions"));
    QVERIFY(QDir().mkpath(m_root));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("out"))));
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), m_root},
                                    {QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});
    m_plain = m_root + QStringLiteral("/20240501_093000");
    QVERIFY(makeTake(m_plain, 4));

    m_app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
    m_window = m_app->mainWindow();
    QVERIFY(m_window);
    m_window->setGeometry(0, 0, 1600, 1000);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window, kWaitMs));
    m_viewer = m_window->sessionViewer;
    QVERIFY(m_viewer);
    m_viewer->setDialogs(&m_dialogs);
    m_app->setOcrEngine(std::make_unique<StandInEngine>());
}

void ViewerExportTest::cleanupTestCase()
{
    m_viewer = nullptr;
    m_window = nullptr;
    m_app.reset();
}

void ViewerExportTest::init()
{
    m_dialogs.answer.clear();
    m_dialogs.confirm = true;
    m_dialogs.asked.clear();
    m_files.shown.clear();
    // Finished exports are shown in a folder; here they are written down.
    m_viewer->setFileManager(&m_files);
}

void ViewerExportTest::openTake(const QString &dir)
{
    m_app->onSessionClicked(dir);
    QCOMPARE(m_window->currentPage(), MainWindow::StagePage);
    QCOMPARE(m_viewer->sessionDir(), dir);
}

stage::ExportSheet *ViewerExportTest::openSheet()
{
    // The header's "Export ▾" pill, the first thing a user reaches for.
    QAbstractButton *pill = buttonNamed(m_window, QStringLiteral("Export"), QStringLiteral("stageExportPill"));
    const auto shown = [&] { return m_viewer->exportSheet() && m_viewer->exportSheet()->isVisible(); };
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!clickUntil(pill, shown))
            return nullptr;
        // Its buttons are clicked where they are drawn: a starved program
        // lays the sheet out after showing it, and a click where a button is
        // not yet lands on the shade around the sheet, which closes it.
        keepSettledShot(QStringLiteral("sheet_opened"));
        if (shown())
            break;
        // A second click on the pill, sent while the starved program had
        // not shown the sheet yet, reached the shade once it had and closed
        // the sheet again: the user opens it once more.
        qWarning() << "openSheet: the sheet closed again; opening it once more";
    }
    if (!shown())
        return nullptr;
    return m_viewer->exportSheet();
}

bool ViewerExportTest::press(QAbstractButton *b, const std::function<bool()> &done)
{
    // Inside the sheet the buttons are pressed as assistive tools press
    // them: on a starved machine the sheet's layout can still move between
    // reading a button's place and the pointer's click, and a click on the
    // shade closes the sheet.
    // A starved program may not have shown or enabled the button yet.
    if (!b || !QTest::qWaitFor([b] { return b->isVisible() && b->isEnabled(); }, kWaitMs)) {
        qWarning().noquote() << "press:" << (b ? QStringLiteral("\"%1\" %2, %3").arg(b->accessibleName(),
                                                     b->isVisible() ? "shown" : "hidden",
                                                     b->isEnabled() ? "enabled" : "disabled")
                                                : QStringLiteral("no such button"));
        return false;
    }
    const QString name = b->accessibleName();
    b->click();
    if (QTest::qWaitFor(done, kWaitMs))
        return true;
    // Said so that a failure on a starved machine can be told apart from a
    // click the program ignored.
    qWarning().noquote() << "press: nothing followed a click on" << name << "- toast" << toastText(m_viewer)
                         << "export running" << m_viewer->isExportRunning() << "session" << m_viewer->sessionDir();
    return false;
}

bool ViewerExportTest::pressNamed(QWidget *root, const QString &name, const std::function<bool()> &done,
                                  const QString &objectName)
{
    // The button is looked for until it shows: a starved program may not
    // have laid the sheet's page out yet when the test reaches for it.
    QAbstractButton *b = nullptr;
    (void)QTest::qWaitFor([&] { return (b = buttonNamed(root, name, objectName)) != nullptr; }, kWaitMs);
    if (!b)
        qWarning().noquote() << "press: no button" << name << "shown in" << (root ? root->objectName() : "nothing");
    return press(b, done);
}

bool ViewerExportTest::clickWidget(QWidget *w)
{
    return w && w->isVisible() && m_screen->click(w->mapToGlobal(w->rect().center()), true);
}

bool ViewerExportTest::clickUntil(QWidget *w, const std::function<bool()> &done)
{
    return test::clickUntil(w, [this](QWidget *target) { return clickWidget(target); }, done, kWaitMs);
}

QImage ViewerExportTest::shotShowing(const QString &name, const std::function<bool(const QImage &)> &shows)
{
    return test::retakeUntil([&] { return m_screen->screenshot(name); }, shows, kWaitMs);
}

void ViewerExportTest::keepSettledShot(const QString &name)
{
    QImage previous;
    shotShowing(name, [&](const QImage &shot) {
        const bool same = !previous.isNull() && shot == previous;
        previous = shot;
        return same;
    });
}

QByteArray ViewerExportTest::xclip(const QString &target)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", g_desktop->display());
    p.setProcessEnvironment(env);
    p.start("xclip", {"-selection", "clipboard", "-t", target, "-o"});
    if (!p.waitForStarted(10000))
        return "xclip did not start";
    test::recordStartedProcess(pid_t(p.processId()), QStringLiteral("xclip"));
    if (!QTest::qWaitFor([&p] { return p.state() == QProcess::NotRunning; }, kWaitMs)) {
        p.kill();
        p.waitForFinished();
        return "xclip did not finish";
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return "xclip failed: " + p.readAllStandardError();
    return p.readAllStandardOutput();
}

void ViewerExportTest::untouchedTakeIsCopiedByteForByte()
{
    openTake(m_plain);

    // Untouched: the recording itself, byte for byte.
    const QString copy = m_dir.filePath(QStringLiteral("out/plain.mp4"));
    m_dialogs.answer = copy;
    stage::ExportSheet *sheet = openSheet();
    QVERIFY(sheet);
    QCOMPARE(sheet->currentTab(), int(stage::ExportSheet::VideoTab));
    keepSettledShot(QStringLiteral("sheet_video"));
    QVERIFY(pressNamed(sheet, QStringLiteral("Export video"), [&] { return !m_dialogs.asked.isEmpty(); }));
    QCOMPARE(m_dialogs.asked.value(0).section('|', 0, 0), QStringLiteral("Export MP4"));
    QTRY_COMPARE_WITH_TIMEOUT(toastText(m_viewer), QStringLiteral("Exported to plain.mp4"), kExportWaitMs);
    QVERIFY(!m_viewer->isExportRunning());
    QVERIFY(sameBytes(m_plain + "/recording.mp4", copy));

}

// Trimmed to 1-3 s: drawn again, two seconds of H.264.
void ViewerExportTest::trimmedTakeIsDrawnAgain()
{
    openTake(m_plain);
    m_viewer->setTrimRange(1.0, 3.0, true);
    const QString trimmed = m_dir.filePath(QStringLiteral("out/trimmed.mp4"));
    m_dialogs.answer = trimmed;
    stage::ExportSheet *sheet = openSheet();
    QVERIFY(sheet);
    QVERIFY(pressNamed(sheet, QStringLiteral("Export video"), [&] { return !m_dialogs.asked.isEmpty(); }));
    QTRY_COMPARE_WITH_TIMEOUT(toastText(m_viewer), QStringLiteral("Exported to trimmed.mp4"), kExportWaitMs);
    const QJsonObject info = probe(trimmed);
    QCOMPARE(info.value("codec_name").toString(), QStringLiteral("h264"));
    QVERIFY2(qAbs(info.value("duration").toDouble() - 2.0) <= 0.05,
             qPrintable(QString::number(info.value("duration").toDouble())));
    QVERIFY(!sameBytes(m_plain + "/recording.mp4", trimmed));
    // The finished file is shown in its folder.
    QCOMPARE(m_files.shown, QStringList {trimmed});

}

// A long export over an earlier file: its progress on the screen, then
// Cancel; the earlier file is what it was.
void ViewerExportTest::cancelKeepsTheEarlierFile()
{
    const QString longTake = m_root + QStringLiteral("/20240501_100000");
    QVERIFY(makeTake(longTake, 60));
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("cancel"))));
    const QString earlier = m_dir.filePath(QStringLiteral("cancel/earlier.mp4"));
    const QString kept = m_dir.filePath(QStringLiteral("kept.mp4"));
    QVERIFY(QFile::copy(m_plain + "/recording.mp4", earlier));
    QVERIFY(QFile::copy(m_plain + "/recording.mp4", kept));
    openTake(longTake);
    m_viewer->setTrimRange(2.0, 58.0, true);
    m_dialogs.answer = earlier;
    stage::ExportSheet *sheet = openSheet();
    QVERIFY(sheet);
    QAbstractButton *exportButton = buttonNamed(sheet, QStringLiteral("Export video"));
    if (!press(exportButton, [&] { return !m_dialogs.asked.isEmpty(); })) {
        keepSettledShot(QStringLiteral("cancel_not_asked"));
        QFAIL(qPrintable(QStringLiteral("no save question: button %1, sheet %2, toast \"%3\"")
                             .arg(exportButton ? (exportButton->isEnabled() ? "enabled" : "disabled") : "missing")
                             .arg(sheet->isVisible() ? "shown" : "hidden")
                             .arg(toastText(m_viewer))));
    }
    QVERIFY2(m_viewer->isExportRunning(), qPrintable(toastText(m_viewer)));
    QWidget *bar = m_viewer->exportBar();
    QVERIFY(bar);
    QLabel *label = bar->findChild<QLabel *>();
    QVERIFY(label);
    const QRegularExpression running(QStringLiteral("^Exporting… ([1-9]\\d?)%$"));
    QTRY_VERIFY_WITH_TIMEOUT(running.match(label->text()).hasMatch() || !m_viewer->isExportRunning(), kExportWaitMs);
    QVERIFY2(m_viewer->isExportRunning(), "the export ended before it could be cancelled");
    QString why;
    const QImage shot = shotShowing(QStringLiteral("exporting"), [&](const QImage &s) {
        return running.match(label->text()).hasMatch() && showsText(s, label);
    });
    QVERIFY2(showsText(shot, label, &why), qPrintable(why));
    QVERIFY2(running.match(label->text()).hasMatch(), qPrintable(label->text()));

    QPushButton *cancel = bar->findChild<QPushButton *>();
    QVERIFY(cancel);
    QVERIFY(clickUntil(cancel, [&] { return !m_viewer->isExportRunning() || !cancel->isEnabled(); }));
    QTRY_VERIFY_WITH_TIMEOUT(!m_viewer->isExportRunning(), kExportWaitMs);
    QCOMPARE(toastText(m_viewer), QStringLiteral("Export cancelled"));
    keepSettledShot(QStringLiteral("cancelled"));
    QVERIFY(sameBytes(kept, earlier));
    // No partial file is left beside it.
    QTRY_COMPARE_WITH_TIMEOUT(QDir(m_dir.filePath("cancel")).entryList(QDir::Files | QDir::Hidden),
                              QStringList {"earlier.mp4"}, kWaitMs);
    QVERIFY(QDir(longTake).removeRecursively());
}

void ViewerExportTest::gifOfThePlainTake()
{
    openTake(m_plain);
    m_viewer->setTrimRange(1.0, 3.0, true);
    const QString gif = m_dir.filePath(QStringLiteral("out/clip.gif"));
    m_dialogs.answer = gif;
    QSignalSpy ended(m_viewer, &SessionViewer::gifExportFinished);
    stage::ExportSheet *sheet = openSheet();
    QVERIFY(sheet);
    QVERIFY(pressNamed(sheet, QStringLiteral("GIF"),
                       [&] { return sheet->currentTab() == int(stage::ExportSheet::GifTab); }));
    QAbstractButton *width = buttonNamed(sheet, QStringLiteral("480"));
    QAbstractButton *fps = buttonNamed(sheet, QStringLiteral("10 fps"));
    QVERIFY(width && fps);
    QVERIFY(press(width, [&] { return width->isChecked(); }));
    QVERIFY(press(fps, [&] { return fps->isChecked(); }));
    keepSettledShot(QStringLiteral("sheet_gif"));
    QVERIFY(pressNamed(sheet, QStringLiteral("Export GIF"), [&] { return !m_dialogs.asked.isEmpty(); }));
    QCOMPARE(m_dialogs.asked.value(0).section('|', 0, 0), QStringLiteral("Export GIF"));
    QTRY_COMPARE_WITH_TIMEOUT(ended.size(), 1, kExportWaitMs);
    QVERIFY2(ended.at(0).at(0).toBool(), qPrintable(ended.at(0).at(1).toString()));

    const QJsonObject info = probe(gif);
    QCOMPARE(info.value("codec_name").toString(), QStringLiteral("gif"));
    QCOMPARE(info.value("width").toInt(), 480);
    const double frames = info.value("nb_read_frames").toString().toDouble();
    const double seconds = info.value("duration").toDouble();
    QVERIFY2(qAbs(seconds - 2.0) <= 0.25, qPrintable(QString::number(seconds)));
    QVERIFY2(qAbs(frames / seconds - 10.0) <= 1.0, qPrintable(QStringLiteral("%1 frames").arg(frames)));
}

void ViewerExportTest::copiesReachOtherPrograms()
{
    openTake(m_plain);
    const QString recap = QStringLiteral("Recap: opened the settings — saved ✓");
    m_viewer->setRecapText(recap);
    stage::ExportSheet *sheet = openSheet();
    QVERIFY(sheet);
    QVERIFY(press(buttonNamed(sheet, QStringLiteral("Share"), QStringLiteral("exportTab")),
                       [&] { return sheet->currentTab() == int(stage::ExportSheet::ShareTab); }));
    keepSettledShot(QStringLiteral("sheet_share"));
    QAbstractButton *copyVideo = buttonNamed(sheet, QStringLiteral("Copy video to clipboard"));
    QVERIFY(press(copyVideo, [&] { return !sheet->isVisible(); }));
    QTRY_COMPARE_WITH_TIMEOUT(toastText(m_viewer), QStringLiteral("Copied — paste into Mail, Slack, anywhere"), kWaitMs);
    QCOMPARE(xclip("text/uri-list").trimmed(), QUrl::fromLocalFile(m_plain + "/recording.mp4").toEncoded());

    sheet = openSheet();
    QVERIFY(sheet);
    QVERIFY(press(buttonNamed(sheet, QStringLiteral("Share"), QStringLiteral("exportTab")),
                       [&] { return sheet->currentTab() == int(stage::ExportSheet::ShareTab); }));
    QVERIFY(pressNamed(sheet, QStringLiteral("Copy recap text"), [&] { return !sheet->isVisible(); }));
    QTRY_COMPARE_WITH_TIMEOUT(toastText(m_viewer), QStringLiteral("Recap copied"), kWaitMs);
    QCOMPARE(QString::fromUtf8(xclip("UTF8_STRING")), recap);
    m_viewer->setRecapText(QString());
}

void ViewerExportTest::showInFolderAndDelete()
{
    const QString take = m_root + QStringLiteral("/20240501_110000");
    QVERIFY(makeTake(take, 1));
    openTake(take);

    // Show in Folder: the desktop's file manager is asked to show the file.
    m_viewer->setFileManager(nullptr);
    const QString record = m_dir.filePath(QStringLiteral("shown.txt"));
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    peer.start(test::TestEnv::python(),
               {test::TestEnv::sourceDir() + "/tests/desktop_services/file_manager_peer.py", record});
    QVERIFY(peer.waitForStarted());
    test::recordStartedProcess(pid_t(peer.processId()), QStringLiteral("stand-in file manager"));
    QTRY_VERIFY_WITH_TIMEOUT(peer.canReadLine(), kWaitMs);
    QCOMPARE(peer.readLine().trimmed(), QByteArray("ready"));
    stage::ExportSheet *sheet = openSheet();
    QVERIFY(sheet);
    QVERIFY(press(buttonNamed(sheet, QStringLiteral("Share"), QStringLiteral("exportTab")),
                       [&] { return sheet->currentTab() == int(stage::ExportSheet::ShareTab); }));
    QVERIFY(press(buttonNamed(sheet, QStringLiteral("Show in Folder"), QStringLiteral("exportRow")),
                       [&] { return !sheet->isVisible(); }));
    QTRY_COMPARE_WITH_TIMEOUT(bytesOf(record),
                              QUrl::fromLocalFile(take + "/recording.mp4").toString(QUrl::FullyEncoded).toUtf8() + "\n",
                              kWaitMs);
    if (!peer.waitForFinished(kWaitMs)) {
        peer.kill();
        peer.waitForFinished();
    }

    // Delete: confirmed, the session goes to the private data folder's Trash
    // with its .trashinfo, and the page closes.
    const QString trash = qEnvironmentVariable("XDG_DATA_HOME") + "/Trash";
    QVERIFY(trash.startsWith(test::TestEnv::root()));
    sheet = openSheet();
    QVERIFY(sheet);
    QVERIFY(pressNamed(sheet, QStringLiteral("Delete session"), [&] { return !m_dialogs.asked.isEmpty(); }));
    QCOMPARE(m_dialogs.asked, QStringList {"Delete session"});
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->sessionDir().isEmpty(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_window->currentPage() != MainWindow::StagePage, kWaitMs);
    keepSettledShot(QStringLiteral("after_delete"));
    QVERIFY(!QFileInfo::exists(take));
    QVERIFY(QFileInfo::exists(trash + "/files/20240501_110000/recording.mp4"));
    QByteArray out;
    QCOMPARE(runProcess(test::TestEnv::python(),
                        {"-c",
                         "import configparser, sys, urllib.parse, datetime\n"
                         "c = configparser.ConfigParser(interpolation=None)\n"
                         "c.read(sys.argv[1])\n"
                         "s = c['Trash Info']\n"
                         "datetime.datetime.fromisoformat(s['DeletionDate'])\n"
                         "print(urllib.parse.unquote(s['Path']))\n",
                         trash + "/info/20240501_110000.trashinfo"},
                        &out, kWaitMs),
             0);
    QCOMPARE(QString::fromUtf8(out.trimmed()), take);
}

void ViewerExportTest::snapshotsTextGoesToTheFileAndTheClipboard()
{
    const QString take = m_root + QStringLiteral("/20240501_120000");
    QVERIFY(makeTake(take, 2));
    QVERIFY(addSnapshots(take));
    openTake(take);
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->snapshotCount(), 2, kWaitMs);
    QVERIFY(m_viewer->canExtractText());

    stage::ExportSheet *sheet = openSheet();
    QVERIFY(sheet);
    QVERIFY(press(buttonNamed(sheet, QStringLiteral("Text"), QStringLiteral("exportTab")),
                       [&] { return sheet->currentTab() == int(stage::ExportSheet::TextTab); }));
    QAbstractButton *all = buttonNamed(sheet, QStringLiteral("All snapshots"));
    QVERIFY(all);
    QVERIFY(press(all, [&] { return all->isChecked(); }));
    keepSettledShot(QStringLiteral("sheet_text"));
    QVERIFY(pressNamed(sheet, QStringLiteral("Extract text"), [&] { return !m_dialogs.asked.isEmpty(); }));
    QCOMPARE(m_dialogs.asked, QStringList {"Save extracted text|" + take + "/extracted_text.txt"});
    QTRY_COMPARE_WITH_TIMEOUT(toastText(m_viewer), QStringLiteral("Text copied — also saved to extracted_text.txt"),
                              kWaitMs);
    keepSettledShot(QStringLiteral("text_extracted"));
    QCOMPARE(bytesOf(take + "/extracted_text.txt"), QByteArray("Session text extract\n"
                                                               "\n"
                                                               "Snapshot 1\n"
                                                               "----------\n"
                                                               "Hello\n"
                                                               "\n"
                                                               "Snapshot 2\n"
                                                               "----------\n"
                                                               "(no text detected)\n"
                                                               "\n"));
    QCOMPARE(xclip("UTF8_STRING"), QByteArray("Hello"));
}

int main(int argc, char *argv[])
{
    return test::runOnPrivateDesktop<ViewerExportTest>(argc, argv, kScreen, g_desktop, __FILE__);
}

#include "tst_viewer_export_e2e.moc"
