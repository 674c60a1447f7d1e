// The review side's jobs of the drill runner: the writes a user starts in the
// editor and the library (the viewer's project save, a snapshot write-up's
// delayed save, a snapshot's rename, duplicate and delete, the exports the
// export sheet starts), each driven through the classes that do it in the
// program (widgets offscreen).
//
// Jobs (see drill_runner.cpp for the common lines "ready", "ok", "failed"):
//   viewer-save   the viewer saves the earlier session's project.json after
//                 an inspector change (over and over; once: one change)
//   writeup       the snapshot panel's write-up of the first snapshot, saved
//                 into recap.json by its delayed save (and, over and over,
//                 by leaving the box)
//   rename        the first snapshot's title (recap.json)
//   duplicate     a copy of the first snapshot (picture and recap.json)
//   delete        a copy made and deleted again (once: the second snapshot)
//   sheet-mp4     the export sheet's MP4 of the project ("sheet_export.mp4"
//                 in the session), the composite exporter wired to the
//                 viewer as the controller wires it
//   sheet-gif     the export sheet's GIF ("sheet_export.gif"): the bake in
//                 a private folder, then the conversion
//   wizard        the startup wizard shown and clicked through, over and
//                 over (its shown-at time and its completion, in the native
//                 settings file); once: "ok <completedVersion>" as stored
//   start         what the program's start clears of an interrupted run's
//                 settings writes (the native settings file's stale lock):
//                 "ok removed" or "ok none"
//   settings      the settings page's writes: the sessions folder (to
//                 "<root>/A" or "<root>/B", settings.json) and the recording
//                 resolution (the native settings file); its message is the
//                 page's red line
// Once a job failed, DRILL_ROOM_FILE (when set) is removed, as a user frees
// room, and the user's next step is taken: the same change again, leaving
// the box or closing the take. It reports "later ok <path>" when the unsaved
// change then reached the disk, else "later failed <text>".

#include "gui/SessionDetailPanel.h"
#include "gui/SessionViewer.h"
#include "gui/ViewerDialogs.h"
#include "platform/filemanager/FileManager.h"
#include "recording/archive/SessionRecap.h"
#include "recording/edit/ProjectFile.h"
#include "recording/export/SmartCompositeExporter.h"
#include "app/controller/VelmarinthApp.h"
#include "app/shell/Application.h"
#include "foundation/AppPaths.h"
#include "gui/StartupWizard.h"
#include "foundation/SettingsStore.h"
#include "stage/StageControlPanel.h"
#include "stage/StageSettingsPage.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFocusEvent>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <functional>

using namespace velmarinth;
using namespace velmarinth::recording;

namespace {

void line(const char *what, const QString &text = QString())
{
    if (text.isEmpty())
        std::printf("%s\n", what);
    else
        std::printf("%s %s\n", what, qPrintable(QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '))));
    std::fflush(stdout);
}

int finished(bool ok, const QString &text)
{
    line(ok ? "ok" : "failed", text);
    return ok ? 0 : 1;
}

// Runs the event loop until `done` holds or `ms` have passed.
bool spin(const std::function<bool()> &done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// After a failure: the user frees room (when the drill says where).
bool freeRoom()
{
    const QString file = qEnvironmentVariable("DRILL_ROOM_FILE");
    if (file.isEmpty())
        return false;
    QFile::remove(file);
    QFile::remove(QFileInfo(file).absolutePath() + QStringLiteral("/rest"));
    return true;
}

int later(bool ok, const QString &text)
{
    line(ok ? "later ok" : "later failed", text);
    return 1; // the job itself failed first
}

class FixedDialogs final : public ViewerDialogs {
public:
    explicit FixedDialogs(QString path) : m_path(std::move(path)) {}
    QString saveFilePath(QWidget *, const QString &, const QString &, const QString &) override { return m_path; }
    bool confirmDestructive(QWidget *, const QString &, const QString &, const QString &, const QString &) override
    {
        return false;
    }

private:
    QString m_path;
};

class NoFileManager final : public FileManager {
public:
    bool showInFolder(const QString &) override { return true; }
};

QString toastText(const SessionViewer &viewer)
{
    if (!viewer.toast())
        return {};
    QStringList texts;
    for (const QLabel *label : viewer.toast()->findChildren<QLabel *>())
        if (!label->text().isEmpty())
            texts << label->text();
    return texts.join(QLatin1Char(' '));
}

// --- the viewer's project save ------------------------------------------------

int viewerSave(const QString &earlier, bool once)
{
    SessionViewer viewer;
    viewer.resize(1280, 720);
    viewer.show();
    viewer.loadSession(earlier);
    if (!viewer.isProjectMounted())
        return finished(false, QStringLiteral("the project did not mount"));
    int saves = 0;
    bool lastOk = false;
    QObject::connect(&viewer, &SessionViewer::projectSaved, &viewer, [&](bool ok) {
        ++saves;
        lastOk = ok;
    });
    stage::StageControlPanel *panel = viewer.inspector();
    const auto edit = [&](const QString &colour) {
        SmartProject edited = panel->smartProject();
        edited.background.color = colour;
        panel->setSmartProject(edited);
        emit panel->changed();
    };
    if (!once) {
        for (int n = 0;; ++n) {
            const int before = saves;
            edit(n % 2 ? QStringLiteral("#445566") : QStringLiteral("#112233"));
            if (!spin([&] { return saves > before; }, 30000))
                return finished(false, QStringLiteral("no save came"));
            if (!lastOk)
                return finished(false, viewer.saveError());
            if (n == 3)
                line("ready");
        }
    }
    const QString wanted = QStringLiteral("#abcdef");
    edit(wanted);
    // A take that takes no writes refuses the edit instead, with a notice.
    if (!spin([&] { return saves > 0 || (viewer.isReadOnlySession() && !toastText(viewer).isEmpty()); }, 30000))
        return finished(false, QStringLiteral("no save came"));
    if (saves == 0)
        return finished(false, toastText(viewer));
    if (lastOk)
        return finished(true, QDir(earlier).filePath(QStringLiteral("project.json")));
    finished(false, viewer.saveError());
    if (!freeRoom())
        return 1;
    // The user closes the take: what was not saved is written now.
    const int before = saves;
    viewer.unloadSession();
    SmartProject reread;
    QString error;
    const bool onDisk = loadProject(earlier, reread, &error) && reread.background.color == wanted;
    return later(saves > before && lastOk && onDisk,
                 onDisk ? QDir(earlier).filePath(QStringLiteral("project.json"))
                        : QStringLiteral("the edit is not in project.json (%1 saves, %2)").arg(saves - before).arg(error));
}

// --- the snapshot write-up --------------------------------------------------------

int writeUp(const QString &earlier, bool once)
{
    SessionRecap recap;
    if (recap.load(earlier) < 1)
        return finished(false, QStringLiteral("no snapshots in %1").arg(earlier));
    const RecapItem first = recap.items().first();
    SessionDetailPanel panel;
    panel.resize(900, 700);
    panel.show();
    // As the controller wires it: the panel hears when the note did not
    // reach the disk.
    QObject::connect(&panel, &SessionDetailPanel::snapshotWriteUpEdited, &panel,
                     [&](const QString &key, const QString &note) {
                         if (!recap.setUserNote(key, note) && recap.hasUnsavedChanges())
                             panel.reportWriteUpNotSaved(key, recap.lastSaveError());
                     });
    panel.showSnapshot(first);
    QTextEdit *editor = panel.editor();
    if (!editor)
        return finished(false, QStringLiteral("no write-up box"));
    const auto savedNote = [&] {
        SessionRecap disk;
        disk.load(earlier);
        return disk.items().isEmpty() ? QString() : disk.items().first().userNote;
    };
    if (!once) {
        // The delayed save first, then leaving the box over and over.
        editor->setPlainText(QStringLiteral("Typed write-up A"));
        if (!spin([&] { return savedNote().contains(QLatin1String("Typed write-up A")); }, 10000))
            return finished(false, panel.writeUpStatusText());
        for (int n = 0;; ++n) {
            editor->setPlainText(n % 2 ? QStringLiteral("Typed write-up A") : QStringLiteral("Typed write-up B"));
            QFocusEvent out(QEvent::FocusOut, Qt::OtherFocusReason);
            QCoreApplication::sendEvent(editor, &out);
            if (n == 10)
                line("ready");
        }
    }
    const QString typed = QStringLiteral("Typed on a full disk");
    editor->setPlainText(typed);
    // The delayed save: a second after the last key.
    const QString before = panel.writeUpStatusText();
    if (!spin([&] { return panel.writeUpStatusText() != before && !panel.writeUpStatusText().isEmpty(); }, 10000))
        return finished(false, QStringLiteral("the write-up was not saved: %1").arg(panel.writeUpStatusText()));
    const QString status = panel.writeUpStatusText();
    if (status.startsWith(QLatin1String("Auto-saved")))
        return finished(savedNote().contains(typed), status);
    finished(false, status);
    if (!freeRoom())
        return 1;
    // The user moves on to another snapshot: the box hands its text over.
    panel.clearSnapshot();
    return later(savedNote().contains(typed), savedNote().contains(typed)
                                                  ? QDir(earlier).filePath(QStringLiteral("recap.json"))
                                                  : QStringLiteral("the write-up is not in recap.json"));
}

// --- rename, duplicate and delete -----------------------------------------------

int renameJob(const QString &earlier, bool once)
{
    SessionRecap recap;
    if (recap.load(earlier) < 1)
        return finished(false, QStringLiteral("no snapshots in %1").arg(earlier));
    const QString path = recap.items().first().path;
    if (!once) {
        for (int n = 0;; ++n) {
            if (!recap.setTitle(path, n % 2 ? QStringLiteral("Renamed A") : QStringLiteral("Renamed B")))
                return finished(false, recap.lastSaveError());
            if (n == 20)
                line("ready");
        }
    }
    const QString title = QStringLiteral("Renamed once");
    if (recap.setTitle(path, title))
        return finished(true, QDir(earlier).filePath(QStringLiteral("recap.json")));
    finished(false, recap.lastSaveError());
    if (!freeRoom())
        return 1;
    // The user gives the same name again.
    const bool ok = recap.setTitle(path, title);
    SessionRecap disk;
    disk.load(earlier);
    const bool onDisk = !disk.items().isEmpty() && disk.items().first().title == title;
    return later(ok && onDisk, onDisk ? QDir(earlier).filePath(QStringLiteral("recap.json")) : recap.lastSaveError());
}

int duplicateJob(const QString &earlier, bool once, bool thenDelete)
{
    SessionRecap recap;
    if (recap.load(earlier) < 2)
        return finished(false, QStringLiteral("no snapshots in %1").arg(earlier));
    const QString path = recap.items().first().path;
    if (!once) {
        for (int n = 0;; ++n) {
            const QString copy = recap.duplicateItem(path);
            if (copy.isEmpty())
                return finished(false, recap.lastSaveError());
            if (thenDelete && !recap.removeByPath(copy))
                return finished(false, recap.lastSaveError());
            if (n == 10)
                line("ready");
        }
    }
    if (thenDelete) {
        const QString second = recap.items().at(1).path;
        const bool ok = recap.removeByPath(second);
        bool listed = false;
        for (const RecapItem &item : recap.items())
            listed = listed || item.path == second;
        if (ok && !listed && !QFileInfo::exists(second))
            return finished(true, second);
        return finished(false, recap.lastSaveError().isEmpty() ? QStringLiteral("the snapshot stayed")
                                                               : recap.lastSaveError());
    }
    const QString copy = recap.duplicateItem(path);
    if (!copy.isEmpty())
        return finished(true, copy);
    finished(false, recap.lastSaveError());
    if (!freeRoom())
        return 1;
    const QString again = recap.duplicateItem(path);
    SessionRecap disk;
    disk.load(earlier);
    return later(!again.isEmpty() && disk.items().size() == 3, again.isEmpty() ? recap.lastSaveError() : again);
}

// --- the export sheet's MP4 and GIF --------------------------------------------------

int sheetExport(QApplication &app, const QString &earlier, bool gif)
{
    // A new file: the viewer refuses a target that is one of the take's own.
    const QString target = QDir(earlier).filePath(gif ? QStringLiteral("sheet_export.gif")
                                                      : QStringLiteral("sheet_export.mp4"));
    FixedDialogs dialogs(target);
    NoFileManager files;
    SessionViewer viewer;
    viewer.setDialogs(&dialogs);
    viewer.setFileManager(&files);
    viewer.resize(1280, 720);
    viewer.show();
    viewer.loadSession(earlier);
    if (!viewer.isProjectMounted())
        return finished(false, QStringLiteral("the project did not mount"));
    // The controller's side: the composite exporter, its end reported back.
    SmartCompositeExporter exporter;
    exporter.setMirroringActive(true); // paced: the drill lands mid-job
    QObject::connect(&viewer, &SessionViewer::exportProjectRequested, &app,
                     [&](const QString &input, const recording::EditSpec &spec) { exporter.startExport(input, spec); });
    QObject::connect(&exporter, &SmartCompositeExporter::completed, &viewer,
                     [&](const QString &path) { viewer.notifyExportFinished(true, path, true); });
    QObject::connect(&exporter, &SmartCompositeExporter::failed, &viewer,
                     [&](const QString &reason) { viewer.notifyExportFinished(false, reason, true); });
    int result = -1;
    QString message;
    if (gif) {
        QObject::connect(&viewer, &SessionViewer::gifExportFinished, &app, [&](bool ok, const QString &text) {
            result = ok ? 0 : 1;
            message = text;
        });
    } else {
        QObject::connect(&exporter, &SmartCompositeExporter::completed, &app, [&](const QString &path) {
            result = 0;
            message = path;
        });
        QObject::connect(&exporter, &SmartCompositeExporter::failed, &app, [&](const QString &reason) {
            result = 1;
            message = reason;
        });
    }
    // "ready" once a partial file of the export has bytes.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &app, [&] {
        const QFileInfoList files =
            QDir(earlier).entryInfoList({QStringLiteral(".*.part*")}, QDir::Files | QDir::Hidden);
        for (const QFileInfo &file : files) {
            if (file.size() > 0) {
                line("ready");
                watch.stop();
                return;
            }
        }
    });
    watch.start(10);
    if (gif)
        viewer.exportGif(false, 320, 10);
    else
        viewer.exportVideo(0, 0);
    if (!spin([&] { return result >= 0; }, 240000))
        return finished(false, QStringLiteral("the export did not end"));
    QCoreApplication::processEvents();
    // What the user reads: the viewer's notice.
    const QString shown = toastText(viewer);
    if (result == 0)
        return finished(QFileInfo(target).size() > 0, shown.isEmpty() ? message : shown);
    return finished(false, shown.isEmpty() ? message : shown + QStringLiteral(" | ") + message);
}

// --- the settings page ---------------------------------------------------------

int settingsJob(const QString &root, bool once)
{
    const QString folders[2] {QDir(root).filePath(QStringLiteral("A")), QDir(root).filePath(QStringLiteral("B"))};
    int pick = 0;
    stage::StageSettingsPage page;
    page.setFolderChooser([&](QWidget *, const QString &) { return folders[pick]; });
    page.resize(1000, 700);
    page.show();
    const auto messages = [&] {
        QStringList shown;
        for (const QLabel *label : {page.saveErrorLabel(), page.deviceSaveErrorLabel()})
            if (!label->isHidden())
                shown << label->text();
        return shown.join(QStringLiteral(" | "));
    };
    if (!once) {
        for (int n = 0;; ++n) {
            pick = n % 2;
            page.chooseFolderButton()->click();
            (n % 2 ? page.resolution1080Button() : page.resolutionNativeButton())->click();
            if (!messages().isEmpty())
                return finished(false, messages());
            if (n == 20)
                line("ready");
        }
    }
    // The other folder and resolution than those stored.
    pick = SettingsStore::instance().sessionsFolder() == folders[0] ? 1 : 0;
    const bool to1080 = QSettings().value(QStringLiteral("Recording/resolution")).toString() != QLatin1String("1080p");
    QPushButton *resolution = to1080 ? page.resolution1080Button() : page.resolutionNativeButton();
    page.chooseFolderButton()->click();
    resolution->click();
    if (messages().isEmpty())
        return finished(true, AppPaths::settingsPath());
    finished(false, messages());
    if (!freeRoom())
        return 1;
    // The user makes the same choices again.
    page.chooseFolderButton()->click();
    resolution->click();
    SettingsStore disk(AppPaths::settingsPath());
    QSettings native;
    native.sync(); // reads what is on disk now
    const bool onDisk = disk.sessionsFolder() == folders[pick]
        && native.value(QStringLiteral("Recording/resolution")).toString()
            == (to1080 ? QLatin1String("1080p") : QLatin1String("native"));
    return later(messages().isEmpty() && onDisk, onDisk ? AppPaths::settingsPath() : messages());
}

// --- the startup wizard ------------------------------------------------------------

int wizardJob(bool once)
{
    // The controller shows the wizard and stores what it records (loopback
    // ports: nothing reachable from outside).
    VelmarinthApp app(VelmarinthApp::NetworkPorts::anyOnLoopback());
    const auto clickThrough = [&app] {
        QSettings().setValue(QStringLiteral("wizard/completedVersion"), QStringLiteral("0"));
        app.showStartupWizard(false);
        StartupWizard *wizard = app.startupWizard();
        for (int i = 0; wizard && wizard->isVisible() && i < 10; ++i)
            wizard->onPrimaryClicked();
        return wizard && !wizard->isVisible();
    };
    for (int n = 0; !once; ++n) {
        if (!clickThrough()) {
            app.shutdown();
            return finished(false, QStringLiteral("the wizard did not finish"));
        }
        if (n == 10)
            line("ready");
    }
    const bool done = clickThrough();
    QSettings stored;
    stored.sync();
    const QString completed = stored.value(QStringLiteral("wizard/completedVersion")).toString();
    app.shutdown();
    return finished(done, completed);
}

} // namespace

// -1: not a job of the review side.
int runReviewJob(QApplication &app, const QString &job, const QString &root, const QString &earlier, bool once)
{
    if (job == QLatin1String("settings"))
        return settingsJob(root, once);
    if (job == QLatin1String("wizard"))
        return wizardJob(once);
    if (job == QLatin1String("start"))
        return finished(true, removeStaleSettingsLock() ? QStringLiteral("removed") : QStringLiteral("none"));
    if (job == QLatin1String("viewer-save"))
        return viewerSave(earlier, once);
    if (job == QLatin1String("writeup"))
        return writeUp(earlier, once);
    if (job == QLatin1String("rename"))
        return renameJob(earlier, once);
    if (job == QLatin1String("duplicate"))
        return duplicateJob(earlier, once, false);
    if (job == QLatin1String("delete"))
        return duplicateJob(earlier, once, true);
    if (job == QLatin1String("sheet-mp4"))
        return sheetExport(app, earlier, false);
    if (job == QLatin1String("sheet-gif"))
        return sheetExport(app, earlier, true);
    return -1;
}
