// The review page's rows in the controller: the real window's widgets emit
// (session viewer, stage header, detail panel, review rail, inspector,
// snapshot annotator) and the controller answers through doubles of the
// views' interfaces. Each row is checked with its views present (its effect,
// exactly once per signal) and with the view it needs missing (nothing).
// Then the rows that work on the selected snapshot, the detail panel's
// close, the rail's activation, and text typed in the guide card: handed
// over before the controller moves the guide anywhere, on doubles and on the
// real inspector with a real take.

#include "analytics/AnalyticsManager.h"
#include "app/controller/VelmarinthApp.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/AiReportDialog.h"
#include "gui/FloatingToolbar.h"
#include "gui/MainWindow.h"
#include "gui/SessionDetailPanel.h"
#include "gui/SessionViewer.h"
#include "gui/SnapshotAnnotator.h"
#include "gui/StageReviewLeftRail.h"
#include "recording/archive/SessionArchive.h"
#include "recording/archive/SessionRecap.h"
#include "stage/StageControlPanel.h"
#include "stage/StageHomeWidget.h"
#include "tests/controller/LibraryViewDoubles.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QInputDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using namespace velmarinth;
using namespace velmarinth::testing;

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

recording::AnnotationMark stroke(double x)
{
    recording::AnnotationMark mark;
    mark.points = {QPointF(x, 0.2), QPointF(x + 0.1, 0.3)};
    return mark;
}

// A controller over a sessions folder with one take whose recap holds three
// snapshots; the window's library views are doubles that share one log.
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
        recap.setSessionDir(take);
        const QDateTime made(QDate(2026, 3, 10), QTime(17, 40, 5));
        const QRgb colours[] = {qRgb(200, 0, 0), qRgb(0, 200, 0), qRgb(0, 0, 200)};
        for (int i = 0; i < 3; ++i) {
            const QString path = take + QStringLiteral("/pin_%1.jpg").arg(i);
            picture(colours[i]).save(path, "JPG");
            recap.addPlaybackPin(path, picture(colours[i]), QString(), made, 10.0 * (i + 1));
            paths << path;
        }
        doubles.viewer.openRecap = &recap;
        doubles.viewer.openDir = take;
        app->setLibraryViews(doubles.views());
        app->bindSidebarToRecap(&recap);
        log().calls.clear();
    }
    // The controller goes first: its widgets still reach the doubles while
    // they are taken down.
    ~Fixture() { app.reset(); }
    MainWindow &window() { return *app->mainWindow(); }
    SessionViewer *viewer() { return window().sessionViewer; }
    SessionDetailPanel *panel() { return window().snapshotDetailPanel; }
    StageReviewLeftRail *rail() { return window().leftRail; }
    // The real inspector (made on first use, which wires its rows).
    stage::StageControlPanel *inspector() { return viewer()->inspector(); }
    SnapshotAnnotator *annotator() { return panel()->annotator(); }
    CallLog &log() { return doubles.log; }
    // Replaces the controller's views with the doubles minus what drop takes.
    void without(const std::function<void(LibraryViews &)> &drop)
    {
        LibraryViews views = doubles.views();
        drop(views);
        app->setLibraryViews(views);
    }
    void select(int index)
    {
        app->onSnapshotSelected(paths.at(index));
        log().calls.clear();
    }
};

// One row: what is prepared, the signal, the view taken away for the
// "missing" run, and the calls the row makes (each once) that must not
// happen without that view.
struct Row {
    const char *name;
    std::function<void(Fixture &)> prepare;
    std::function<void(Fixture &)> fire;
    std::function<void(LibraryViews &)> drop;
    std::function<QStringList(Fixture &)> calls;
};

const std::function<void(LibraryViews &)> noViewer = [](LibraryViews &v) { v.viewer = nullptr; };
const std::function<void(LibraryViews &)> noRail = [](LibraryViews &v) { v.reviewRail = nullptr; };
const std::function<void(LibraryViews &)> noSidebar = [](LibraryViews &v) { v.sidebar = nullptr; };
const std::function<void(LibraryViews &)> noDrawer = [](LibraryViews &v) { v.sessionsDrawer = nullptr; };
const auto nothing = [](Fixture &) {};

const QList<Row> &rows()
{
    static const QList<Row> table = {
        {"viewer snapshotCreated, Guide view", [](Fixture &f) { f.window().stageView = 1; },
         [](Fixture &f) { emit f.viewer()->snapshotCreated(f.paths[1]); }, noViewer,
         [](Fixture &) { return QStringList{"viewer.setSelectedSnapshot(1)", "panel.showNavigation(1,3)"}; }},
        {"viewer snapshotSelected", nothing, [](Fixture &f) { emit f.viewer()->snapshotSelected(f.paths[2]); },
         noViewer, [](Fixture &) { return QStringList{"viewer.setSelectedSnapshot(2)"}; }},
        {"viewer analysingChanged", nothing, [](Fixture &f) { emit f.viewer()->analysingChanged(true); }, noRail,
         [](Fixture &) { return QStringList{"rail.setSnapshots(3)", "rail.setAnalysing(0)"}; }},
        {"window exportRequested", nothing, [](Fixture &f) { emit f.window().exportRequested(); }, noViewer,
         [](Fixture &) { return QStringList{"viewer.openExportSheet"}; }},
        {"window directorRequested", nothing, [](Fixture &f) { emit f.window().directorRequested(); }, noViewer,
         [](Fixture &) { return QStringList{"viewer.setDirectorOpen(1)"}; }},
        {"window directorRequested, drawer open", [](Fixture &f) { f.doubles.viewer.directorOpen = true; },
         [](Fixture &f) { emit f.window().directorRequested(); }, noViewer,
         [](Fixture &) { return QStringList{"viewer.setDirectorOpen(0)"}; }},
        {"viewer openInGuideRequested", nothing, [](Fixture &f) { emit f.viewer()->openInGuideRequested(f.paths[2]); },
         noViewer, [](Fixture &) { return QStringList{"viewer.setSelectedSnapshot(2)"}; }},
        {"viewer snapshotTitleEdited", nothing, [](Fixture &f) { emit f.viewer()->snapshotTitleEdited(f.paths[0]); },
         noViewer, [](Fixture &) { return QStringList{"rail.setSnapshots(3)", "viewer.setSelectedSnapshot(0)"}; }},
        {"viewer browseSessionsRequested", nothing, [](Fixture &f) { emit f.viewer()->browseSessionsRequested(); },
         noDrawer, [](Fixture &) { return QStringList{"drawer.slideTo"}; }},
        {"panel notePreviewChanged", nothing,
         [](Fixture &f) { emit f.panel()->notePreviewChanged(f.paths[0], QStringLiteral("Opens the menu")); },
         noSidebar, [](Fixture &f) { return QStringList{"sidebar.setSnapshotNote(" + f.paths[0] + "|Opens the menu)"}; }},
        {"panel closeRequested", nothing, [](Fixture &f) { emit f.panel()->closeRequested(); }, noViewer,
         [](Fixture &) { return QStringList{"viewer.resumeIfPaused"}; }},
        {"panel nextSnapshotRequested", [](Fixture &f) { f.select(0); },
         [](Fixture &f) { emit f.panel()->nextSnapshotRequested(); }, noViewer,
         [](Fixture &) { return QStringList{"viewer.setSelectedSnapshot(1)"}; }},
        {"rail backRequested", nothing, [](Fixture &f) { emit f.rail()->backRequested(); }, noViewer,
         [](Fixture &) { return QStringList{"viewer.onClose"}; }},
        {"rail snapshotActivated", nothing, [](Fixture &f) { emit f.rail()->snapshotActivated(1); }, noViewer,
         [](Fixture &) { return QStringList{"viewer.setSelectedSnapshot(1)"}; }},
        {"previous button", [](Fixture &f) { f.select(1); }, [](Fixture &f) { f.window().previousButton->click(); },
         noViewer, [](Fixture &) { return QStringList{"viewer.setSelectedSnapshot(0)"}; }},
        {"next button", [](Fixture &f) { f.select(1); }, [](Fixture &f) { f.window().nextButton->click(); },
         noViewer, [](Fixture &) { return QStringList{"viewer.setSelectedSnapshot(2)"}; }},
        {"Done button", nothing, [](Fixture &f) { f.window().doneButton->click(); }, noViewer,
         [](Fixture &) { return QStringList{"viewer.onClose"}; }},
        {"inspector guideSnapshotTitleEdited", [](Fixture &f) { f.inspector(); f.select(1); },
         [](Fixture &f) { emit f.inspector()->guideSnapshotTitleEdited(QStringLiteral("Login")); }, noViewer,
         [](Fixture &) { return QStringList{"rail.setSnapshots(3)", "viewer.setSelectedSnapshot(1)"}; }},
        {"inspector guideWriteIntroRequested", [](Fixture &f) { f.inspector(); },
         [](Fixture &f) { emit f.inspector()->guideWriteIntroRequested(); }, noViewer,
         [](Fixture &) { return QStringList{"viewer.generateSessionRecap"}; }},
        {"annotator toolCleared", [](Fixture &f) { f.inspector(); },
         [](Fixture &f) { emit f.annotator()->toolCleared(); }, noViewer,
         [](Fixture &) { return QStringList{"inspector.setGuideAnnotateTool()"}; }},
        {"annotator marksChanged", [](Fixture &f) { f.inspector(); f.select(1); },
         [](Fixture &f) { emit f.annotator()->marksChanged({stroke(0.1)}); }, noRail,
         [](Fixture &) { return QStringList{"rail.setSnapshots(3)"}; }},
    };
    return table;
}

// A viewer whose own snapshot list differs from its recap (the rail's
// fallback reads it).
class ListViewer : public ViewerDouble {
public:
    using ViewerDouble::ViewerDouble;
    QString snapshotPathAt(int index) const override { return own.value(index); }
    int snapshotIndexForPath(const QString &path) const override { return int(own.indexOf(path)); }
    QStringList own;
};

// A take of the real viewer: a 4 s recording with keyframes at 1, 2 and 3 s.
bool makeTake(const QString &dir)
{
    QByteArray output;
    if (!QDir().mkpath(dir + "/keyframes"))
        return false;
    if (test::runProcess(AppPaths::ffmpegPath(),
                         {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=s=320x240:r=25:d=4", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                          "yuv420p", "file:" + dir + "/recording.mp4"},
                         &output, 120000)
        != 0) {
        qWarning() << output;
        return false;
    }
    QJsonArray keyframes;
    for (int i = 0; i < 3; ++i) {
        QImage image(390, 844, QImage::Format_RGB32);
        image.fill(QColor::fromHsv(i * 100, 200, 200));
        const QString name = QStringLiteral("keyframes/kf_%1.jpg").arg(i + 1);
        if (!image.save(dir + "/" + name, "JPEG", 90))
            return false;
        keyframes.append(QJsonObject{{"id", QStringLiteral("kf%1").arg(i + 1)},
                                     {"timestamp_ms", (i + 1) * 1000},
                                     {"source", "click"},
                                     {"frame_path", name}});
    }
    writeJson(dir + "/session.json", {{"duration", 4.0},
                                      {"start_time", "2024-05-01T09:30:00"},
                                      {"source", "screen"},
                                      {"device", "iphone"},
                                      {"keyframes", keyframes}});
    return true;
}

} // namespace

class TestControllerReviewRows : public QObject {
    Q_OBJECT
private slots:
    void rowHasItsEffectOnce_data()
    {
        QTest::addColumn<int>("row");
        QTest::addColumn<bool>("present");
        for (int i = 0; i < rows().size(); ++i) {
            QTest::addRow("%s, present", rows().at(i).name) << i << true;
            QTest::addRow("%s, missing", rows().at(i).name) << i << false;
        }
    }
    void rowHasItsEffectOnce()
    {
        QFETCH(int, row);
        QFETCH(bool, present);
        const Row &r = rows().at(row);
        Fixture f;
        r.prepare(f);
        if (!present)
            f.without(r.drop);
        f.log().calls.clear();
        r.fire(f);
        for (const QString &call : r.calls(f)) {
            QVERIFY2(f.log().calls.count(call) == (present ? 1 : 0),
                     qPrintable(call + QStringLiteral(" in: ") + f.log().calls.join(QStringLiteral("; "))));
        }
    }

    // Rows whose effect is on the window, the toolbar, the annotator, the
    // analytics queue or a dialog rather than on a view's interface.
    void rowsBeyondTheViews()
    {
        Fixture f;
        MainWindow &window = f.window();

        // Ctrl+Z and the header's Undo reach the viewer once; without it,
        // nothing.
        emit window.undoRequested();
        QCOMPARE(f.doubles.viewer.undos, 1);
        f.without(noViewer);
        emit window.undoRequested();
        QCOMPARE(f.doubles.viewer.undos, 1);
        f.without([](LibraryViews &) {});

        // A new snapshot refills the rail once, before it is selected.
        window.stageView = 1;
        f.log().calls.clear();
        emit f.viewer()->snapshotCreated(f.paths[1]);
        QCOMPARE(f.log().calls.count(QStringLiteral("rail.setSnapshots(3)")), 1);
        QVERIFY(f.log().calls.indexOf(QStringLiteral("rail.setSnapshots(3)"))
                < f.log().calls.indexOf(QStringLiteral("viewer.setSelectedSnapshot(1)")));
        f.without(noRail);
        f.log().calls.clear();
        emit f.viewer()->snapshotCreated(f.paths[1]);
        QVERIFY(f.log().starting("rail.").isEmpty());
        f.without([](LibraryViews &) {});
        // Over the video the new snapshot waits in the rail: nothing covers
        // the picture or stops its playback.
        window.stageView = 0;
        f.log().calls.clear();
        emit f.viewer()->snapshotCreated(f.paths[2]);
        QCOMPARE(f.log().calls.count(QStringLiteral("rail.setSnapshots(3)")), 1);
        QVERIFY(f.log().starting("panel.").isEmpty());
        QVERIFY(!f.log().has(QStringLiteral("viewer.pauseAndRemember")));
        QVERIFY(f.log().starting("viewer.setSelectedSnapshot").isEmpty());
        f.log().calls.clear();

        // "Open in Guide" shows the Guide view; an empty key selects nothing.
        emit f.viewer()->openInGuideRequested(QString());
        QCOMPARE(window.stageView, 1);
        QVERIFY(f.log().starting("viewer.setSelectedSnapshot").isEmpty());

        // Back on the console the toolbar is pinned and shown for a moment.
        FloatingToolbar *toolbar = window.floatingToolbar;
        QVERIFY(toolbar);
        toolbar->setPinned(false);
        emit f.viewer()->closed();
        QVERIFY(toolbar->isPinned());

        // The guide's "Show in video" goes to the window.
        QSignalSpy shown(&window, &MainWindow::showInVideoRequested);
        emit f.inspector()->guideShowInVideoRequested();
        QCOMPARE(shown.count(), 1);

        // The viewer's feature uses and events reach analytics as they are.
        analytics::AnalyticsManager *analytics = f.app->analytics();
        QVERIFY(analytics);
        analytics->setEnabled(true);
        const int queued = int(analytics->queuedEvents().size());
        emit f.viewer()->telemetryEvent(QStringLiteral("editor_trim"),
                                        {{QStringLiteral("seconds"), 2.5}, {QStringLiteral("kind"), QStringLiteral("in")}});
        QTRY_COMPARE(int(analytics->queuedEvents().size()), queued + 1);
        const auto event = analytics->queuedEvents().last();
        QCOMPARE(event.eventName, QStringLiteral("editor_trim"));
        QCOMPARE(event.payload.value(QLatin1String("seconds")).toDouble(), 2.5);
        QCOMPARE(event.payload.value(QLatin1String("kind")).toString(), QStringLiteral("in"));
        emit f.viewer()->featureUsed(QStringLiteral("review_rows_probe"));
        QCOMPARE(int(analytics->queuedEvents().size()), queued + 2);
        QCOMPARE(analytics->queuedEvents().last().eventName, QStringLiteral("ux_feature_first_use"));
        QCOMPARE(analytics->queuedEvents().last().payload.value(QLatin1String("feature")).toString(),
                 QStringLiteral("review_rows_probe"));

        // A recap export asks for its file once (cancelled here).
        int asked = 0;
        f.app->setRecapPrompts({[&asked](const QString &, const QString &, const QString &) {
                                    ++asked;
                                    return QString();
                                },
                                [](const QString &) {}});
        emit f.viewer()->recapExportRequested(QStringLiteral("pdf"));
        QCOMPARE(asked, 1);

        // The report dialog opens on the viewer's request.
        emit f.viewer()->aiReportRequested(QStringLiteral("AI Director edit"));
        const QList<AiReportDialog *> reports = window.findChildren<AiReportDialog *>();
        QCOMPARE(reports.size(), 1);
        QVERIFY(reports.first()->isVisible());
        reports.first()->close();
    }

    // The slide header's pen asks once for the shown snapshot's title, after
    // text typed in the guide card was handed over.
    void renameButtonAsksOnce()
    {
        Fixture f;
        f.select(1);
        int asked = 0;
        answerNextModal([&asked](QWidget *modal) {
            auto *dialog = qobject_cast<QInputDialog *>(modal);
            QVERIFY(dialog);
            ++asked;
            dialog->setTextValue(QStringLiteral("Checkout"));
            dialog->accept();
        });
        f.window().renameButton->click();
        QCOMPARE(asked, 1);
        QCOMPARE(f.recap.items().at(1).title, QStringLiteral("Checkout"));
        QCOMPARE(f.log().calls.value(0), QStringLiteral("inspector.flushPendingEdits"));
        QVERIFY(!QApplication::activeModalWidget());
    }

    // The inspector's annotation tools act on the detail panel's annotator;
    // its undo and clear come back as marks of the selected snapshot.
    void inspectorToolsDriveTheAnnotator()
    {
        Fixture f;
        stage::StageControlPanel *inspector = f.inspector();
        SnapshotAnnotator *annotator = f.annotator();
        f.select(1);
        emit inspector->guideAnnotateToolRequested(QStringLiteral("pin"));
        QCOMPARE(annotator->tool(), QStringLiteral("pin"));
        emit inspector->guideAnnotateColorRequested(QColor(10, 20, 30));
        QCOMPARE(annotator->color(), QColor(10, 20, 30));
        annotator->setMarks({stroke(0.1), stroke(0.5)});
        emit inspector->guideAnnotateUndoRequested();
        QCOMPARE(annotator->marks().size(), 1);
        QCOMPARE(f.recap.items().at(1).marks.size(), 1);
        emit inspector->guideAnnotateClearRequested();
        QVERIFY(annotator->marks().isEmpty());
        QVERIFY(f.recap.items().at(1).marks.isEmpty());
        QVERIFY(f.recap.items().at(0).marks.isEmpty());
    }

    // The inspector's rename and the annotator's marks act on the viewer
    // recap's selected item, and on nothing without one.
    void selectedSnapshotGuards_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<int>("changed"); // the item changed, -1 for none
        QTest::newRow("selected") << "selected" << 1;
        QTest::newRow("first selected") << "first" << 0;
        QTest::newRow("nothing selected") << "none" << -1;
        QTest::newRow("index past the recap") << "past" << -1;
        QTest::newRow("viewer without a recap") << "no recap" << -1;
        QTest::newRow("no viewer") << "no viewer" << -1;
    }
    void selectedSnapshotGuards()
    {
        QFETCH(QString, state);
        QFETCH(int, changed);
        Fixture f;
        stage::StageControlPanel *inspector = f.inspector();
        f.doubles.viewer.selected = state == "first" ? 0 : state == "none" ? -1 : state == "past" ? 3 : 1;
        if (state == "no recap")
            f.doubles.viewer.openRecap = nullptr;
        if (state == "no viewer")
            f.without(noViewer);
        f.log().calls.clear();

        emit inspector->guideSnapshotTitleEdited(QStringLiteral("Login"));
        emit f.annotator()->marksChanged({stroke(0.3)});
        for (int i = 0; i < 3; ++i) {
            const recording::RecapItem &item = f.recap.items().at(i);
            QCOMPARE(item.title, i == changed ? QStringLiteral("Login") : QString());
            QCOMPARE(int(item.marks.size()), i == changed ? 1 : 0);
        }
        if (changed < 0)
            QVERIFY2(f.log().calls.isEmpty(), qPrintable(f.log().calls.join("; ")));
        else
            QCOMPARE(f.log().calls.count(QStringLiteral("viewer.setSelectedSnapshot(%1)").arg(changed)), 1);
        // A title that found no snapshot to go to is not dropped without a
        // word: the user is told it was not saved.
        QWidget *box = f.app->takeWarningBox();
        QCOMPARE(box && box->isVisible() && box->windowTitle() == QStringLiteral("Title not saved"), changed < 0);
    }

    // Closing the detail panel: the panel, the sidebar's selection, the
    // viewer's playback, then the card that opened the panel gets the focus
    // back; afterwards no card and no key are left.
    void closeRequestedOrder_data()
    {
        QTest::addColumn<QString>("opener");
        QTest::addColumn<bool>("refocus");
        QTest::newRow("sidebar card") << "card" << true;
        QTest::newRow("sidebar card, then stepped") << "card, stepped" << true;
        QTest::newRow("review rail") << "rail" << false;
        QTest::newRow("sidebar card, no sidebar") << "card, no sidebar" << false;
    }
    void closeRequestedOrder()
    {
        QFETCH(QString, opener);
        QFETCH(bool, refocus);
        Fixture f;
        if (opener.startsWith("card"))
            f.app->onSnapshotCardActivated(f.paths[1]);
        else
            emit f.rail()->snapshotActivated(1);
        QCOMPARE(f.app->cardToRefocus(), opener.startsWith("card") ? f.paths[1] : QString());
        if (opener.contains("stepped")) {
            emit f.panel()->nextSnapshotRequested();
            QCOMPARE(f.app->currentSnapshotKey(), f.paths[2]);
        }
        if (opener.contains("no sidebar"))
            f.without(noSidebar);
        f.log().calls.clear();

        emit f.panel()->closeRequested();
        QStringList expected{"panel.clearSnapshot"};
        if (!opener.contains("no sidebar"))
            expected << "sidebar.setSelectedSnapshot()";
        expected << "viewer.resumeIfPaused";
        if (refocus)
            expected << "sidebar.focusSnapshotCard(" + f.paths[1] + ")";
        QCOMPARE(f.log().calls, expected);
        QVERIFY(f.app->cardToRefocus().isEmpty());
        QVERIFY(f.app->currentSnapshotKey().isEmpty());

        // A second close has no card left to refocus.
        f.without([](LibraryViews &) {});
        f.log().calls.clear();
        emit f.panel()->closeRequested();
        QVERIFY(f.log().starting("sidebar.focusSnapshotCard").isEmpty());
    }

    // The rail's row is the recap's item while the recap has it, else the
    // viewer's own snapshot at that place; an empty path selects nothing.
    void railActivation_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<bool>("withRecap");
        QTest::addColumn<QString>("selected"); // the item's name, empty for none
        QTest::addColumn<int>("viewerIndex");
        QTest::newRow("inside the recap") << 0 << true << "pin_0.jpg" << 2;
        QTest::newRow("past the recap") << 3 << true << "extra.jpg" << 3;
        QTest::newRow("no recap") << 1 << false << "pin_1.jpg" << 1;
        QTest::newRow("nowhere") << 7 << true << "" << -1;
        QTest::newRow("negative") << -1 << true << "" << -1;
    }
    void railActivation()
    {
        QFETCH(int, index);
        QFETCH(bool, withRecap);
        QFETCH(QString, selected);
        QFETCH(int, viewerIndex);
        Fixture f;
        ListViewer viewer(&f.log());
        // The controller never keeps a viewer that is gone.
        const auto restore = qScopeGuard([&f] { f.without([](LibraryViews &) {}); });
        viewer.openRecap = withRecap ? &f.recap : nullptr;
        viewer.openDir = f.take;
        // The viewer lists its snapshots in another order, and one more.
        viewer.own = QStringList{f.paths[2], f.paths[1], f.paths[0], f.take + "/extra.jpg"};
        f.without([&viewer](LibraryViews &v) { v.viewer = &viewer; });
        f.log().calls.clear();

        emit f.rail()->snapshotActivated(index);
        const QStringList selections = f.log().starting("viewer.setSelectedSnapshot");
        if (selected.isEmpty()) {
            QVERIFY2(selections.isEmpty(), qPrintable(f.log().calls.join("; ")));
            QVERIFY(f.log().starting("panel.showSnapshot").isEmpty());
            return;
        }
        QCOMPARE(selections, QStringList{QStringLiteral("viewer.setSelectedSnapshot(%1)").arg(viewerIndex)});
        // Items of the recap in use open in the detail panel.
        const QString path = f.take + "/" + selected;
        QCOMPARE(f.log().calls.count("panel.showSnapshot(" + path + ")"), f.paths.contains(path) ? 1 : 0);
    }

    // "Open Editor" off the stage page opens the newest session; on the
    // stage page it does nothing; with an empty library the sessions
    // browser opens.
    void openEditor()
    {
        Fixture f;
        MainWindow &window = f.window();
        window.showMainPage();
        f.log().calls.clear();
        emit window.openEditorRequested();
        QCOMPARE(f.log().starting("viewer.loadSession"), QStringList{"viewer.loadSession(" + f.take + ")"});
        QCOMPARE(window.currentPage(), MainWindow::StagePage);

        f.log().calls.clear();
        emit window.openEditorRequested();
        QVERIFY(f.log().starting("viewer.loadSession").isEmpty());

        // An empty sessions folder.
        QVERIFY(QDir(f.take).removeRecursively());
        f.app->sessionArchive()->refresh();
        window.showMainPage();
        f.log().calls.clear();
        QVERIFY(window.stageConsole);
        QSignalSpy browse(window.stageConsole, &stage::StageHomeWidget::viewAllRequested);
        emit window.openEditorRequested();
        QCOMPARE(browse.count(), 1);
        QVERIFY(f.log().starting("viewer.loadSession").isEmpty());
    }

    // Text still being typed in the guide card is handed over before the
    // controller moves the guide: the inspector's flush comes before the
    // switch's first call.
    void flushComesFirst_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("switchCall"); // empty: the switch calls no view
        QTest::newRow("rail click") << "rail" << "viewer.setSelectedSnapshot(2)";
        QTest::newRow("stepping") << "step" << "viewer.setSelectedSnapshot(1)";
        QTest::newRow("header's next") << "next" << "viewer.setSelectedSnapshot(1)";
        QTest::newRow("viewer selection") << "viewer" << "viewer.setSelectedSnapshot(2)";
        QTest::newRow("new snapshot") << "created" << "viewer.setSelectedSnapshot(2)";
        QTest::newRow("rename in the viewer") << "renamed" << "rail.setSnapshots(3)";
        QTest::newRow("Video button") << "video" << "";
        QTest::newRow("Guide button") << "guide" << "";
        QTest::newRow("page change") << "page" << "panel.clearSnapshot";
    }
    void flushComesFirst()
    {
        QFETCH(QString, action);
        QFETCH(QString, switchCall);
        Fixture f;
        MainWindow &window = f.window();
        window.showStage();
        window.stageView = 1;
        f.select(0);

        if (action == "rail")
            emit f.rail()->snapshotActivated(2);
        else if (action == "step")
            emit f.panel()->nextSnapshotRequested();
        else if (action == "next")
            window.nextButton->click();
        else if (action == "viewer")
            emit f.viewer()->snapshotSelected(f.paths[2]);
        else if (action == "created")
            emit f.viewer()->snapshotCreated(f.paths[2]);
        else if (action == "renamed")
            emit f.viewer()->snapshotTitleEdited(f.paths[0]);
        else if (action == "video")
            window.videoButton->click();
        else if (action == "guide")
            window.guideButton->click();
        else if (action == "page")
            window.showMainPage();

        const qsizetype flushed = f.log().calls.indexOf(QStringLiteral("inspector.flushPendingEdits"));
        QVERIFY2(flushed >= 0, qPrintable(f.log().calls.join("; ")));
        if (!switchCall.isEmpty()) {
            const qsizetype switched = f.log().calls.indexOf(switchCall);
            QVERIFY2(switched > flushed, qPrintable(f.log().calls.join("; ")));
        }
    }

    // The detail panel pauses the take's playback and its close resumes
    // it; a take the user had paused, or started again meanwhile, is left
    // as it is.
    void closingThePanelResumesPlayback()
    {
        QTemporaryDir dir;
        const QString root = dir.path() + "/sessions";
        const QString take = root + "/20240501_093000";
        QVERIFY(makeTake(take));
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root}});
        VelmarinthApp app;
        MainWindow *window = app.mainWindow();
        SessionViewer *viewer = window->sessionViewer;
        SessionDetailPanel *panel = window->snapshotDetailPanel;
        app.onSessionClicked(take);
        QTRY_COMPARE_WITH_TIMEOUT(viewer->snapshotCount(), 3, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(viewer->isCompositeMounted(), 30000);
        const QString key = viewer->snapshotPathAt(1);

        viewer->onPlayPause();
        QVERIFY(viewer->isPlaying());
        app.onSnapshotCardActivated(key);
        QVERIFY(!viewer->isPlaying());
        emit panel->closeRequested();
        QVERIFY(viewer->isPlaying());

        // Paused by the user: the panel has nothing to resume.
        viewer->onPlayPause();
        QVERIFY(!viewer->isPlaying());
        app.onSnapshotCardActivated(key);
        emit panel->closeRequested();
        QVERIFY(!viewer->isPlaying());

        // Started again while the panel was open: the close keeps it playing.
        viewer->onPlayPause();
        app.onSnapshotCardActivated(key);
        viewer->onPlayPause();
        QVERIFY(viewer->isPlaying());
        emit panel->closeRequested();
        QVERIFY(viewer->isPlaying());
        viewer->onPlayPause();
    }

    // The real inspector with a real take: a write-up typed for one
    // snapshot is handed over while that snapshot is still the selected one,
    // whatever moves the guide on (rail, stepping, Ctrl+1, Ctrl+2, a page
    // change); with nothing typed, nothing is handed over.
    void typedTextGoesOutBeforeTheSwitch_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("rail click") << "rail";
        QTest::newRow("stepping") << "step";
        QTest::newRow("Ctrl+1") << "ctrl1";
        QTest::newRow("Ctrl+2") << "ctrl2";
        QTest::newRow("page change") << "page";
    }
    void typedTextGoesOutBeforeTheSwitch()
    {
        QFETCH(QString, action);
        QTemporaryDir dir;
        const QString root = dir.path() + "/sessions";
        const QString take = root + "/20240501_093000";
        QVERIFY(makeTake(take));
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root}});

        VelmarinthApp app;
        MainWindow *window = app.mainWindow();
        window->resize(1600, 900);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        app.onSessionClicked(take);
        SessionViewer *viewer = window->sessionViewer;
        QTRY_COMPARE_WITH_TIMEOUT(viewer->snapshotCount(), 3, 30000);
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, Qt::Key_2, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(viewer->selectedSnapshot(), 0, 30000);
        QCOMPARE(window->stageView, 1);

        stage::StageControlPanel *inspector = viewer->inspector();
        auto *box = inspector->findChild<QPlainTextEdit *>(QStringLiteral("guideWriteUpBox"));
        QVERIFY(box);
        QTRY_VERIFY_WITH_TIMEOUT(box->isEnabled(), 30000);
        // What was handed over, with the selection and the view at that moment.
        struct HandedOver {
            QString text;
            int selected;
            int view;
        };
        QList<HandedOver> handed;
        connect(inspector, &stage::StageControlPanel::guideWriteUpEdited, this, [&](const QString &text) {
            handed.append({text, viewer->selectedSnapshot(), window->stageView});
        });
        const auto act = [&] {
            if (action == "rail")
                emit window->leftRail->snapshotActivated(2);
            else if (action == "step")
                emit window->snapshotDetailPanel->nextSnapshotRequested();
            else if (action == "ctrl1")
                QTest::keyClick(window, Qt::Key_1, Qt::ControlModifier);
            else if (action == "ctrl2")
                QTest::keyClick(window, Qt::Key_2, Qt::ControlModifier);
            else if (action == "page")
                window->showMainPage();
        };

        // Typed, and the switch comes before the box's own save would.
        box->setFocus();
        QTest::keyClicks(box, QStringLiteral("Opens the menu"));
        act();
        QCOMPARE(handed.size(), 1);
        QCOMPARE(handed.first().text, QStringLiteral("Opens the menu"));
        QCOMPARE(handed.first().selected, 0);
        QCOMPARE(handed.first().view, 1);

        // Nothing typed since: the next switch hands nothing over.
        handed.clear();
        if (action == "page")
            window->showStage();
        act();
        QTest::qWait(0);
        QVERIFY(handed.isEmpty());
    }
};

VELMARINTH_TEST_MAIN_FIRST(TestControllerReviewRows, QApplication, qputenv("TZ", "UTC"))
#include "tst_controller_review_rows.moc"
