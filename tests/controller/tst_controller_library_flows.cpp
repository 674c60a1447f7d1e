// The controller's snapshot and sessions-library flows, driven through
// doubles of the widgets they use (session viewer, detail panel, review
// rail, inspector, sidebar, sessions drawer, console home, edit panel, live
// overlay) under a fixed time zone and day: what each widget is told when a
// snapshot is selected, stepped to, renamed, duplicated or deleted, where a
// clicked session opens, what the drawer and the console home receive, and
// which folders a confirmed delete takes.

#include "analytics/AnalyticsManager.h"
#include "app/controller/VelmarinthApp.h"
#include "foundation/SettingsStore.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"
#include "tests/controller/LibraryViewDoubles.h"
#include "tests/support/FifoWatchdog.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>

#include <sys/stat.h>
#include <unistd.h>

using namespace velmarinth;
using namespace velmarinth::testing;
using recording::RecapItem;
using recording::SessionInfo;

namespace {

void writeJson(const QString &path, const QJsonObject &object)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(object).toJson());
}

QImage picture(QRgb colour)
{
    QImage image(32, 18, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}

// Answers the next modal widget once it is up.
void answerNextModal(std::function<void(QWidget *)> answer)
{
    QTimer::singleShot(20, [answer] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal) {
            answerNextModal(answer);
            return;
        }
        answer(modal);
    });
}

// A controller over a test sessions folder with one recorded take whose
// recap holds three snapshots: 0:03 with a rich-text write-up, 75.6 s, and
// one without a video time made at 17:40:05 local time.
struct Fixture {
    QTemporaryDir dir;
    QString root;
    QString take;
    std::unique_ptr<VelmarinthApp> app;
    recording::SessionRecap recap;
    LibraryDoubles doubles;
    QStringList paths;

    Fixture()
    {
        root = dir.path() + "/sessions";
        take = root + "/20260310_091500";
        writeJson(take + "/session.json",
                  {{"session_id", "take"}, {"duration", 80.0}, {"start_time", "2026-03-10T09:15:00.000"}});
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root}});
        app = std::make_unique<VelmarinthApp>();
        app->setToday([] { return QDate(2026, 3, 10); });
        recap.setSessionDir(take);
        const QDateTime made(QDate(2026, 3, 10), QTime(17, 40, 5));
        const struct {
            const char *name;
            QRgb colour;
            const char *note;
            double sec;
        } items[] = {{"pin_a.jpg", qRgb(200, 0, 0), "<p>Login <b>page</b></p>", 3.0},
                     {"pin_b.jpg", qRgb(0, 200, 0), "", 75.6},
                     {"pin_c.jpg", qRgb(0, 0, 200), "", -1}};
        for (const auto &i : items) {
            const QString path = take + "/" + i.name;
            picture(i.colour).save(path, "JPG");
            recap.addPlaybackPin(path, picture(i.colour), QString::fromUtf8(i.note), made, i.sec);
            paths << path;
        }
        doubles.viewer.openRecap = &recap;
        doubles.viewer.openDir = take;
        app->setLibraryViews(doubles.views());
        app->bindSidebarToRecap(&recap);
        // What binding did to the feed is not these tests' business.
        doubles.log.calls.clear();
    }
    MainWindow &window() { return *app->mainWindow(); }
    CallLog &log() { return doubles.log; }
};

} // namespace

class TestControllerLibraryFlows : public QObject {
    Q_OBJECT

private slots:
    // Selecting a snapshot tells every widget about it: panel, sidebar,
    // viewer, rail, slide header, inspector and navigation buttons.
    void selectionReachesEveryWidget()
    {
        Fixture f;
        QVERIFY(f.app->mainWindow());
        f.window().stageView = 1; // Guide
        f.app->onSnapshotSelected(f.paths[1]);

        QCOMPARE(f.app->currentSnapshotKey(), f.paths[1]);
        QVERIFY(f.log().has("panel.showSnapshot(" + f.paths[1] + ")"));
        QVERIFY(f.log().has("viewer.pauseAndRemember"));
        QVERIFY(f.log().has("sidebar.setSelectedSnapshot(" + f.paths[1] + ")"));
        QVERIFY(f.log().has("viewer.setSelectedSnapshot(1)"));
        QVERIFY(f.log().has("panel.showNavigation(1,3)"));
        QCOMPARE(f.doubles.rail.current, 1);
        QCOMPARE(f.window().slideTitle, QString("Snapshot 2"));
        QCOMPARE(f.window().slideMetaPrefix, QString("Snapshot 2 of 3 · From the video · 1:16"));
        QVERIFY(f.log().has("viewer.setClipTitle(Snapshot 2)"));
        QVERIFY(f.log().has("inspector.setGuideSnapshot(|From the video|1:16|2 of 3)"));
        QVERIFY(f.log().has("inspector.setGuideUndoVisible(0)"));
        // The Guide view arms the annotator with "draw" when it has no tool.
        QCOMPARE(f.doubles.panel.annotator.currentTool, QString("draw"));
        QVERIFY(f.log().has("inspector.setGuideAnnotateTool(draw)"));
        QVERIFY(f.log().has("viewer.seekTo(75.6)"));
        QVERIFY(f.window().previousButton->isEnabled());
        QVERIFY(f.window().nextButton->isEnabled());

        // The write-up reaches the inspector as plain text; no time but a
        // timestamp shows the time of day; the last one has no "next".
        f.log().calls.clear();
        f.app->onSnapshotSelected(f.paths[0]);
        QVERIFY(f.log().has("inspector.setGuideWriteUpText(Login page)"));
        // Text still being typed for the last snapshot is handed over before
        // anything moves on to the next one.
        const qsizetype flushed = f.log().calls.indexOf("inspector.flushPendingEdits");
        QCOMPARE(flushed, qsizetype(0));
        QVERIFY(flushed < f.log().calls.indexOf("panel.showSnapshot(" + f.paths[0] + ")"));
        QVERIFY(!f.window().previousButton->isEnabled());
        f.app->onSnapshotSelected(f.paths[2]);
        QCOMPARE(f.window().slideMetaPrefix, QString("Snapshot 3 of 3 · From the video · 17:40:05"));
        QVERIFY(f.log().has("inspector.setGuideSnapshot(|From the video||3 of 3)"));
        QVERIFY(!f.window().nextButton->isEnabled());

        // An unknown key shows nothing.
        f.log().calls.clear();
        f.app->onSnapshotCardActivated(f.take + "/nope.jpg");
        QVERIFY(f.log().starting("panel.showSnapshot").isEmpty());
        QCOMPARE(f.app->currentSnapshotKey(), f.paths[2]);
    }

    // The Guide view seeks only when the playhead is more than 0.05 s away;
    // the Video view never seeks.
    void guideSeeksOnlyWhenAway_data()
    {
        QTest::addColumn<int>("view");
        QTest::addColumn<double>("position");
        QTest::addColumn<bool>("seeks");
        QTest::newRow("guide, 0.04 s away") << 1 << 75.64 << false;
        QTest::newRow("guide, 0.06 s away") << 1 << 75.66 << true;
        QTest::newRow("guide, far") << 1 << 0.0 << true;
        QTest::newRow("video, far") << 0 << 0.0 << false;
    }
    void guideSeeksOnlyWhenAway()
    {
        QFETCH(int, view);
        QFETCH(double, position);
        QFETCH(bool, seeks);
        Fixture f;
        f.window().stageView = view;
        f.doubles.viewer.position = position;
        f.app->onSnapshotSelected(f.paths[1]);
        QCOMPARE(!f.log().starting("viewer.seekTo").isEmpty(), seeks);
    }

    // Stepping from what the detail panel shows.
    void stepping_data()
    {
        QTest::addColumn<int>("shown"); // -1: nothing shown
        QTest::addColumn<int>("delta");
        QTest::addColumn<bool>("absolute");
        QTest::addColumn<int>("selected"); // -1: nothing happens
        QTest::newRow("nothing shown, next") << -1 << 1 << false << 1;
        QTest::newRow("nothing shown, first") << -1 << -1 << true << -1;
        QTest::newRow("first shown, previous") << 0 << -1 << false << -1;
        QTest::newRow("first shown, last") << 0 << 1 << true << 2;
        QTest::newRow("middle, next") << 1 << 1 << false << 2;
        QTest::newRow("last shown, next") << 2 << 1 << false << -1;
        QTest::newRow("last shown, first") << 2 << -1 << true << 0;
    }
    void stepping()
    {
        QFETCH(int, shown);
        QFETCH(int, delta);
        QFETCH(bool, absolute);
        QFETCH(int, selected);
        Fixture f;
        if (shown >= 0)
            f.doubles.panel.key = f.paths[shown];
        f.app->stepSnapshot(delta, absolute);
        const QStringList shows = f.log().starting("panel.showSnapshot");
        if (selected < 0)
            QVERIFY(shows.isEmpty());
        else
            QCOMPARE(shows, QStringList {"panel.showSnapshot(" + f.paths[selected] + ")"});
    }

    void steppingWithoutSnapshotsDoesNothing()
    {
        Fixture f;
        f.recap.clear();
        f.app->stepSnapshot(1);
        f.doubles.viewer.openRecap = nullptr;
        f.app->stepSnapshot(1, true);
        QVERIFY(f.log().starting("panel.").isEmpty());
    }

    // Deleting selects the neighbour; deleting the only one empties every
    // place that showed it.
    void deleting()
    {
        Fixture f;
        f.app->onDeleteSnapshotRequested(2); // the last
        QCOMPARE(f.recap.items().size(), 2);
        QVERIFY(!QFile::exists(f.paths[2]));
        QVERIFY(f.log().has("viewer.reloadSnapshots"));
        QVERIFY(f.log().has("rail.setSnapshots(2)"));
        QCOMPARE(f.app->currentSnapshotKey(), f.paths[1]);
        QCOMPARE(f.doubles.rail.current, 1);

        f.app->onDeleteSnapshotRequested(5); // out of the list
        f.app->onDeleteSnapshotRequested(-1);
        QCOMPARE(f.recap.items().size(), 2);

        f.app->onDeleteSnapshotRequested(0); // the first: the next moves up
        QCOMPARE(f.app->currentSnapshotKey(), f.paths[1]);
        QCOMPARE(f.doubles.rail.current, 0);

        f.log().calls.clear();
        f.app->onDeleteSnapshotRequested(0); // the only one
        QVERIFY(f.recap.items().isEmpty());
        QCOMPARE(f.log().calls.value(0), QString("inspector.flushPendingEdits"));
        QVERIFY(f.log().has("panel.clearSnapshot"));
        QVERIFY(f.log().has("viewer.setSelectedSnapshot(-1)"));
        QCOMPARE(f.window().slideTitle, QString("Snapshot"));
        QCOMPARE(f.window().slideMetaPrefix, QString());
        QVERIFY(!f.window().previousButton->isEnabled());
        QVERIFY(!f.window().nextButton->isEnabled());
        QCOMPARE(f.doubles.rail.current, -1);
        QVERIFY(f.log().has("inspector.setGuideSnapshot(|||)"));
        QVERIFY(f.log().starting("panel.showSnapshot").isEmpty());
    }

    void deletingWithoutViewerDoesNothing()
    {
        Fixture f;
        LibraryViews views = f.doubles.views();
        views.viewer = nullptr;
        f.app->setLibraryViews(views);
        f.app->onDeleteSnapshotRequested(0);
        f.app->onDuplicateSnapshotRequested(0);
        QCOMPARE(f.recap.items().size(), 3);
    }

    void duplicating()
    {
        Fixture f;
        f.app->onDuplicateSnapshotRequested(1);
        QCOMPARE(f.recap.items().size(), 4);
        const QString copy = f.recap.items().at(2).path;
        QCOMPARE(QFileInfo(copy).fileName(), QString("dup_001.jpg"));
        QVERIFY(QFile::exists(copy));
        QVERIFY(f.log().has("viewer.reloadSnapshots"));
        QVERIFY(f.log().has("rail.setSnapshots(4)"));
        QCOMPARE(f.app->currentSnapshotKey(), copy);
        QCOMPARE(f.doubles.rail.current, 2);
    }

    // Rename asks with the current title; the trimmed text is stored, and
    // blanks bring the fallback title back.
    void renaming_data()
    {
        QTest::addColumn<QString>("entered");
        QTest::addColumn<bool>("accept");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shown");
        QTest::newRow("named") << "  Checkout  " << true << "Checkout" << "Checkout";
        QTest::newRow("blanks") << "   " << true << "" << "Snapshot 2";
        QTest::newRow("cancelled") << "Ignored" << false << "Old" << "Old";
    }
    void renaming()
    {
        QFETCH(QString, entered);
        QFETCH(bool, accept);
        QFETCH(QString, title);
        QFETCH(QString, shown);
        Fixture f;
        f.recap.setTitle(f.paths[1], "Old");
        f.app->onSnapshotSelected(f.paths[1]);
        QString caption, label, prefilled;
        answerNextModal([&](QWidget *modal) {
            auto *dialog = qobject_cast<QInputDialog *>(modal);
            QVERIFY(dialog);
            caption = dialog->windowTitle();
            label = dialog->labelText();
            prefilled = dialog->textValue();
            dialog->setTextValue(entered);
            accept ? dialog->accept() : dialog->reject();
        });
        f.app->onRenameSnapshotRequested();
        QCOMPARE(caption, QString("Rename snapshot"));
        QCOMPARE(label, QString("Title:"));
        QCOMPARE(prefilled, QString("Old"));
        QCOMPARE(f.recap.items().at(1).title, title);
        QCOMPARE(f.window().slideTitle, shown);
    }

    void renamingWithoutShownSnapshotAsksNothing()
    {
        Fixture f;
        f.app->onRenameSnapshotRequested(); // the panel shows nothing
        QVERIFY(!QApplication::activeModalWidget());
    }

    // Rail entries: the annotated copy for a marked item, the source label
    // with the time, the note flag from the plain write-up; counts follow.
    void railEntries()
    {
        Fixture f;
        recording::AnnotationMark mark;
        mark.kind = recording::AnnotationMark::Stroke;
        mark.points = {QPointF(0.1, 0.1), QPointF(0.5, 0.5)};
        f.recap.setMarks(f.paths[1], {mark});
        f.recap.setUserNote(f.paths[2], "<p>  </p>");
        f.doubles.viewer.intro = "Intro";
        f.doubles.viewer.analysing = true;
        f.app->refreshSnapshotRail(&f.doubles.viewer, &f.doubles.rail);

        const QList<SnapshotRailEntry> &entries = f.doubles.rail.entries;
        QCOMPARE(entries.size(), 3);
        QCOMPARE(entries[0], (SnapshotRailEntry {f.paths[0], "Snapshot 1", "From the video · 0:03", true}));
        QVERIFY(entries[1].imagePath != f.paths[1]);
        QVERIFY(entries[1].imagePath.contains("/annotated/"));
        QVERIFY(QFile::exists(entries[1].imagePath));
        QCOMPARE(entries[1].subtitle, QString("From the video · 1:16"));
        QVERIFY(!entries[2].hasNote);
        QCOMPARE(entries[2].subtitle, QString("From the video · 17:40:05"));
        QVERIFY(f.log().has("rail.setAnalysing(1)"));
        QVERIFY(f.log().has("inspector.setGuideCounts(3,1)"));
        QVERIFY(f.log().has("inspector.setGuideIntro(Intro)"));
        QVERIFY(f.log().has("rail.setAddSnapshotEnabled(1)"));
        QCOMPARE(f.window().snapshotCountLabel ? f.window().snapshotCountLabel->text() : QString("· 3"),
                 QString("· 3"));

        f.doubles.viewer.snapshotOnly = true;
        f.doubles.viewer.hasInspector = false;
        f.log().calls.clear();
        f.app->refreshSnapshotRail(&f.doubles.viewer, &f.doubles.rail);
        QVERIFY(f.log().has("rail.setAddSnapshotEnabled(0)"));
        QVERIFY(f.log().starting("inspector.").isEmpty());
        f.app->refreshSnapshotRail(nullptr, &f.doubles.rail);
        f.app->refreshSnapshotRail(&f.doubles.viewer, nullptr);
    }

    // A recording opens in the Video view, a snapshot capture in the Guide
    // view with its first snapshot in the embedded panel after the
    // zero-delay step; the editor-opened event only when coming from
    // another page.
    void openingSessions()
    {
        Fixture f;
        analytics::AnalyticsManager *analytics = f.app->analytics();
        QVERIFY(analytics);
        analytics->setEnabled(true);
        auto opened = [&] {
            int n = 0;
            for (const analytics::AnalyticsEvent &event : analytics->queuedEvents()) {
                if (event.eventName == QLatin1String("ux_editor_opened")) {
                    ++n;
                    if (event.payload.value("source").toString() != QLatin1String("library"))
                        return -1;
                }
            }
            return n;
        };
        f.window().showMainPage();
        // (The console page unbinds the feed: not what this test follows.)
        f.log().calls.clear();
        f.app->onSessionClicked(f.take);
        QCOMPARE(opened(), 1);
        QCOMPARE(f.log().calls.mid(0, 2), (QStringList {"edit.resetEdits", "viewer.loadSession(" + f.take + ")"}));
        QCOMPARE(f.window().currentPage(), MainWindow::StagePage);
        QVERIFY(f.log().has("panel.showEmbedded(0)"));
        QCOMPARE(f.window().stageView, 0);

        // Already on the stage: no second event.
        const QString capture = f.root + "/recap_20260309_120000";
        f.log().calls.clear();
        f.app->onSessionClicked(capture);
        QCOMPARE(opened(), 1);
        QVERIFY(f.doubles.viewer.isSnapshotOnly());
        QCOMPARE(f.window().stageView, 1);
        QVERIFY(!f.log().has("panel.showEmbedded(0)"));
        QVERIFY(f.log().starting("panel.showSnapshot").isEmpty()); // deferred
        QTRY_VERIFY(f.doubles.panel.embedded);
        QTRY_COMPARE(f.app->currentSnapshotKey(), f.paths[0]);
    }

    void autoOpenNeedsSnapshotOnlyWithSnapshots()
    {
        Fixture f;
        f.app->maybeAutoOpenFirstSnapshot(); // a recording
        f.doubles.viewer.snapshotOnly = true;
        f.recap.clear();
        f.app->maybeAutoOpenFirstSnapshot(); // no snapshots when it fires
        QTest::qWait(20);
        QVERIFY(!f.doubles.panel.embedded);
        QVERIFY(f.log().starting("panel.showSnapshot").isEmpty());
    }

    // The drawer: opening rescans and loads records, closing does not; the
    // console home gets the first four sessions and the total.
    void drawerAndHome()
    {
        Fixture f;
        for (int i = 0; i < 9; ++i) {
            writeJson(f.root + QString("/2026030%1_1000%2/session.json").arg(1 + i % 8).arg(i),
                      {{"duration", 59.6}, {"start_time", QString("2026-03-0%1T10:00:0%2.000").arg(1 + i % 8).arg(i)}});
        }
        f.app->onSessionsClicked();
        QVERIFY(f.doubles.drawer.open);
        // The scan runs off the GUI thread; the records follow it.
        QTRY_COMPARE(f.doubles.drawer.records.size(), 10);
        QVERIFY(f.log().has("drawer.loadSessions(10)"));
        f.log().calls.clear();
        f.app->onSessionsClicked();
        QVERIFY(!f.doubles.drawer.open);
        QTRY_VERIFY(!f.app->sessionArchive()->isScanning());
        QCOMPARE(f.log().starting("drawer."), QStringList {"drawer.slideTo"});

        f.app->refreshSessionsList();
        QTRY_VERIFY(f.log().has("drawer.loadSessions(10)"));
        QCOMPARE(f.doubles.home.total, 10);
        QCOMPARE(f.doubles.home.entries.size(), 4);
        const stage::StageSessionInfo &newest = f.doubles.home.entries.first();
        QCOMPARE(newest.sessionDir, f.take);
        QCOMPARE(newest.kindLabel, QString("Screen recording"));
        QCOMPARE(newest.metaText, QString("1:20 · Today, 09:15"));
        QCOMPARE(f.doubles.home.entries.at(1).metaText, QString("1:00 · 8 Mar, 10:00"));

        // Without a drawer nothing breaks; the home still fills.
        LibraryViews views = f.doubles.views();
        views.sessionsDrawer = nullptr;
        f.app->setLibraryViews(views);
        f.app->onSessionsClicked();
        f.app->refreshSessionsList();
        QTRY_VERIFY(!f.app->sessionArchive()->isScanning());
    }

    // The sessions folder goes while the program runs: the library says so
    // instead of showing an empty list without a word, and lists again once
    // the folder is back.
    void missingSessionsFolder()
    {
        Fixture f;
        f.app->onSessionsClicked();
        QTRY_COMPARE(f.doubles.drawer.records.size(), 1);
        QCOMPARE(f.doubles.drawer.note, QString());

        QVERIFY(QDir(f.root).removeRecursively());
        const QString note = QStringLiteral("The sessions folder %1 is missing.").arg(f.root);
        QTRY_COMPARE_WITH_TIMEOUT(f.doubles.drawer.note, note, 20000);
        QCOMPARE(f.doubles.drawer.records.size(), 0);
        // Asking again says the same.
        f.app->refreshSessionsList();
        QTRY_VERIFY(!f.app->sessionArchive()->isScanning());
        QCOMPARE(f.doubles.drawer.note, note);

        // Back whole, as a disk that is mounted again.
        const QString staging = f.dir.path() + "/staging";
        writeJson(staging + "/20260310_091500/session.json", {{"session_id", "take"}, {"duration", 80.0}});
        QVERIFY(QDir().rename(staging, f.root));
        QTRY_COMPARE_WITH_TIMEOUT(f.doubles.drawer.records.size(), 1, 20000);
        QCOMPARE(f.doubles.drawer.note, QString());
    }

    // A sessions folder of 100,000 folders: refreshing the lists returns at
    // once and the GUI thread's event loop keeps turning until the drawer
    // and the console home show the new list.
    void largeLibraryKeepsTheInterfaceTurning()
    {
        // On a memory file system where there is one: making and removing
        // so many folders on a busy disk takes minutes.
        const bool shm = QFileInfo("/dev/shm").isDir() && QFileInfo("/dev/shm").isWritable();
        QTemporaryDir many(shm ? QStringLiteral("/dev/shm/velmarinth-many-XXXXXX") : QString());
        QVERIFY(many.isValid());
        const QString sessions = many.path() + "/sessions";
        const QString take = sessions + "/20260310_091500";
        writeJson(take + "/session.json", {{"session_id", "take"}, {"start_time", "2026-03-10T09:15:00.000"}});
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), sessions}});
        LibraryDoubles doubles;
        auto app = std::make_unique<VelmarinthApp>();
        app->setLibraryViews(doubles.views());
        const QByteArray root = QFile::encodeName(sessions);
        // Removed here by name, also on a failure: a recursive removal of so
        // many folders takes minutes.
        struct Sweep {
            QByteArray root;
            ~Sweep()
            {
                for (int i = 0; i < 100000; ++i)
                    ::rmdir((root + "/20250101_" + QByteArray::number(100000 + i)).constData());
            }
        } sweep {root};
        for (int i = 0; i < 100000; ++i)
            QVERIFY(::mkdir((root + "/20250101_" + QByteArray::number(100000 + i)).constData(), 0755) == 0);
        int ticks = 0;
        int ticksWhenShown = -1;
        QTimer spinner;
        spinner.setInterval(0);
        connect(&spinner, &QTimer::timeout, this, [&] { ++ticks; });
        // Connected after the controller: runs once the lists were given.
        connect(app->sessionArchive(), &recording::SessionArchive::sessionsLoaded, this,
                [&] { ticksWhenShown = ticks; });
        spinner.start();
        app->refreshSessionsList();
        QVERIFY(doubles.log.starting("drawer.loadSessions").isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(ticksWhenShown >= 0, 300000);
        spinner.stop();
        QVERIFY2(ticksWhenShown >= 2, qPrintable(QString::number(ticksWhenShown)));
        QVERIFY(doubles.log.has("drawer.loadSessions(1)"));
        QCOMPARE(doubles.home.total, 1);
        QCOMPARE(doubles.home.entries.first().sessionDir, take);
        app.reset();
    }

    void sessionRecords_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("aiSummary");
        QTest::addColumn<QJsonObject>("sessionJson");
        QTest::addColumn<QJsonObject>("expected");
        const QString dir = "DIR";
        QTest::newRow("capture") << 1 << "" << QJsonObject {}
                                 << QJsonObject {{"session_dir", dir},
                                                 {"start_time", "2026-03-10T09:05:07"},
                                                 {"type", "keyframe"},
                                                 {"keyframe_count", 3},
                                                 {"thumbnail_path", "thumb.png"},
                                                 {"has_ai", false},
                                                 {"has_edits", false}};
        QTest::newRow("edited take with AI") << 0 << "summary" << QJsonObject {{"is_edited", true}}
                                             << QJsonObject {{"session_dir", dir},
                                                             {"start_time", "2026-03-10T09:05:07"},
                                                             {"type", "recorded"},
                                                             {"duration", 59.6},
                                                             {"has_ai", true},
                                                             {"has_edits", true}};
        QTest::newRow("plain take") << 0 << "" << QJsonObject {{"is_edited", "yes"}}
                                    << QJsonObject {{"session_dir", dir},
                                                    {"start_time", "2026-03-10T09:05:07"},
                                                    {"type", "recorded"},
                                                    {"duration", 59.6},
                                                    {"has_ai", false},
                                                    {"has_edits", false}};
    }
    void sessionRecords()
    {
        QFETCH(int, kind);
        QFETCH(QString, aiSummary);
        QFETCH(QJsonObject, sessionJson);
        QFETCH(QJsonObject, expected);
        QTemporaryDir dir;
        // "is_edited" as the library's scan reads it.
        SessionInfo info = recording::readSessionJson(sessionJson, dir.path(), dir.path());
        info.dir = dir.path();
        info.kind = kind;
        info.startTime = QDateTime(QDate(2026, 3, 10), QTime(9, 5, 7, 450));
        info.duration = 59.6;
        info.keyframeCount = 3;
        info.thumbnailPath = "thumb.png";
        info.aiSummary = aiSummary;
        expected.insert("session_dir", dir.path());
        QCOMPARE(VelmarinthApp::sessionRecordJson(info), expected);
    }

    // The sessions lists are shown on the GUI thread from what the scan
    // read off it: a session.json and a poster that turned into FIFOs or
    // 1 GB files after the scan are not waited on; the drawer's record keeps
    // what the scan saw, the home shows no picture.
    void listsShownWaitOnNoFile_data()
    {
        QTest::addColumn<QString>("replacement");
        QTest::newRow("FIFOs nobody writes to") << "fifo";
        QTest::newRow("sparse 1 GB files") << "huge";
    }
    void listsShownWaitOnNoFile()
    {
        QFETCH(QString, replacement);
        QTemporaryDir dir;
        const QString sessions = dir.path() + "/sessions";
        const QString take = sessions + "/20260310_091500";
        writeJson(take + "/session.json", {{"session_id", "take"},
                                           {"start_time", "2026-03-10T09:15:00.000"},
                                           {"thumbnail_path", "poster.png"},
                                           {"is_edited", true}});
        QVERIFY(picture(qRgb(0, 120, 0)).save(take + "/poster.png", "PNG"));
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), sessions}});
        LibraryDoubles doubles;
        auto app = std::make_unique<VelmarinthApp>();
        app->setLibraryViews(doubles.views());
        app->refreshSessionsList();
        QTRY_VERIFY_WITH_TIMEOUT(doubles.log.has("drawer.loadSessions(1)"), 60000);
        QCOMPARE(doubles.drawer.records.at(0).toObject().value("has_edits"), QJsonValue(true));
        QCOMPARE(doubles.home.entries.size(), 1);
        QCOMPARE(doubles.home.entries.at(0).thumbnail.size(), QSize(32, 18));

        QList<QByteArray> replaced;
        for (const QString &name : {QStringLiteral("session.json"), QStringLiteral("poster.png")}) {
            const QString path = take + "/" + name;
            replaced << QFile::encodeName(path);
            QVERIFY(QFile::remove(path));
            if (replacement == "fifo") {
                QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
            } else {
                QFile huge(path);
                QVERIFY(huge.open(QIODevice::WriteOnly));
                QVERIFY(huge.resize(1024ll * 1024 * 1024));
            }
        }
        doubles.drawer.records = {};
        doubles.home.entries.clear();
        test::FifoWatchdog watchdog(replaced, std::chrono::seconds(30));
        app->showSessionsLists();
        QVERIFY2(!watchdog.stop(), "showing the lists waited on a FIFO");
        QCOMPARE(doubles.drawer.records.size(), 1);
        const QJsonObject record = doubles.drawer.records.at(0).toObject();
        QCOMPARE(record.value("session_dir").toString(), take);
        QCOMPARE(record.value("has_edits"), QJsonValue(true));
        QCOMPARE(doubles.home.entries.size(), 1);
        QCOMPARE(doubles.home.entries.at(0).sessionDir, take);
        QVERIFY(doubles.home.entries.at(0).thumbnail.isNull());
        app.reset();
    }

    // Deleting the session the editor shows unloads it and returns to the
    // console before the folder goes; another session leaves the editor.
    void deletingTheOpenSession()
    {
        Fixture f;
        writeJson(f.root + "/other/session.json", {{"duration", 1.0}});
        f.window().showStage();
        bool unloadedBeforeRemoval = false;
        QObject::connect(f.app->sessionArchive(), &recording::SessionArchive::sessionDeleted, [&] {
            unloadedBeforeRemoval = f.log().has("viewer.unloadSession")
                && f.window().currentPage() == MainWindow::MainPage;
        });

        answerNextModal([](QWidget *modal) {
            auto *box = qobject_cast<QMessageBox *>(modal);
            QVERIFY(box);
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() == QLatin1String("Delete"))
                    button->click();
            }
        });
        f.app->onSessionDeleteRequested(f.root + "/other");
        QVERIFY(!QFile::exists(f.root + "/other"));
        QVERIFY(!f.log().has("viewer.unloadSession"));
        QCOMPARE(f.window().currentPage(), MainWindow::StagePage);

        answerNextModal([](QWidget *modal) {
            for (QAbstractButton *button : qobject_cast<QMessageBox *>(modal)->buttons()) {
                if (button->text() == QLatin1String("Delete"))
                    button->click();
            }
        });
        // The same folder spelled with a trailing separator and a "." part.
        f.app->onBulkSessionDeleteRequested({f.root + "/./20260310_091500/"});
        QVERIFY(unloadedBeforeRemoval);
        QVERIFY(!QFile::exists(f.take));
    }

    void sceneChangeFadesTheOverlay()
    {
        Fixture f;
        f.app->onSceneChanged(QImage(), 0.4);
        QCOMPARE(f.log().calls, QStringList {"overlay.onSceneChanged"});
        f.app->setLibraryViews({});
        f.app->onSceneChanged(QImage(), 0.4);
        QCOMPARE(f.log().calls.size(), 1);
    }
};

VELMARINTH_TEST_MAIN_FIRST(TestControllerLibraryFlows, QApplication, qputenv("TZ", "Europe/Berlin"))
#include "tst_controller_library_flows.moc"
