// Reviewing a take's snapshots as a user does: the real controller and main
// window on a private desktop (Xvfb, openbox) with its own sound server,
// signed in to the fake web service on loopback (AI on) through a private
// keyring. A phone take with three keyframes and its recap is opened and
// Ctrl+2 shows the Guide view; everything after that is real clicks and
// keys (xdotool). What the program stored is read back by Python's json:
// recap.json for titles, marks, notes and the list itself, and the fake's
// own record of the analytics batch.
#include "ai/AIService.h"
#include "analytics/AnalyticsManager.h"
#include "app/controller/VelmarinthApp.h"
#include "app/shell/Application.h"
#include "auth/AuthManager.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/SessionDetailPanel.h"
#include "gui/SessionViewer.h"
#include "gui/SnapshotAnnotator.h"
#include "gui/StageReviewLeftRail.h"
#include "recording/archive/SessionRecap.h"
#include "recording/archive/SnapshotTracker.h"
#include "stage/DirectorDrawer.h"
#include "stage/StageControlPanel.h"
#include "tests/controller/ScreenReader.h"
#include "tests/controller/TrackedKeyframes.h"
#include "tests/gui/ClickUntil.h"
#include "tests/controller/DesktopTestMain.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/FakeService.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestEnv.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <memory>

using namespace velmarinth;
using velmarinth::test::readJsonByPython;

namespace {

test::DesktopSession *g_desktop = nullptr;
const QSize kScreen(1920, 1080);
// Every wait on the program is at least this long: a starved machine does
// everything late, never not at all.
constexpr int kWaitMs = 60000;
constexpr double kDuration = 8.0;
const QList<double> kKeyframes {1.0, 3.5, 6.0};
const QList<QColor> kKeyframeColours {QColor(0xD0, 0x40, 0x40), QColor(0x40, 0xB0, 0x40), QColor(0x40, 0x60, 0xE0)};
// The annotation colour drawn with: none of the keyframes' colours.
const QColor kMarkColour(0xF3, 0x9C, 0x12);
const QString kAnalyse = QStringLiteral("/api/v1/ai/analyse");
const QString kEvents = QStringLiteral("/api/v1/analytics/events");

bool writeJson(const QString &path, const QJsonObject &o)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(QJsonDocument(o).toJson()) > 0;
}

// A portrait mirror take of one flat colour with a tone, a keyframe every
// second of the encoder's.
bool makeVideo(const QString &mp4)
{
    QByteArray output;
    const int rc = test::runProcess(
        AppPaths::ffmpegPath(),
        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         QStringLiteral("color=c=0x28303C:s=240x480:r=25:d=%1,format=yuv420p").arg(kDuration), "-f", "lavfi", "-i",
         QStringLiteral("sine=f=440:d=%1").arg(kDuration), "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
         "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "file:" + mp4},
        &output, 120000);
    if (rc != 0)
        qWarning() << output;
    return rc == 0;
}

// recap.json's items as Python's json reads them: what the checks judge.
QJsonArray recapItems(const QString &take)
{
    return readJsonByPython(take + QStringLiteral("/recap.json")).value(QStringLiteral("items")).toArray();
}

// The same read in-process, for waiting on the file to change (a Python
// start per poll would be most of the wait).
QJsonArray recapItemsNow(const QString &take)
{
    return test::readJsonObject(take + QStringLiteral("/recap.json")).value(QStringLiteral("items")).toArray();
}

QString itemText(const QString &take, int index, const QString &key)
{
    return recapItems(take).at(index).toObject().value(key).toString();
}

QString itemTextNow(const QString &take, int index, const QString &key)
{
    return recapItemsNow(take).at(index).toObject().value(key).toString();
}

QRect globalRect(const QWidget *w)
{
    return QRect(w->mapToGlobal(QPoint(0, 0)), w->size());
}

// Pixels of `area` that differ between two screenshots by more than JPEG
// and scaling noise.
int differingPixels(const QImage &a, const QImage &b, const QRect &area)
{
    int count = 0;
    const QRect within = area.intersected(a.rect()).intersected(b.rect());
    for (int y = within.top(); y <= within.bottom(); ++y)
        for (int x = within.left(); x <= within.right(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            if (std::max({qAbs(p.red() - q.red()), qAbs(p.green() - q.green()), qAbs(p.blue() - q.blue())}) > 24)
                ++count;
        }
    return count;
}

} // namespace

class SnapshotReviewTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void railSelectsAndButtonsStepAndRename();
    void drawnMarkIsStoredAndShownOnTheRail();
    void duplicateAndDeleteFromTheRail();
    void writeUpTypedJustBeforeAClickIsKept();
    void writeItStreamsAndUndoGivesTheNoteBack();
    void introIsWrittenOrComesBackWhenRefused();
    void featureUsesAndTelemetryReachTheServiceInABatch();

private:
    bool clickWidget(QWidget *w);
    bool clickUntil(QWidget *w, const std::function<bool()> &done);
    bool pressKeys(const QString &keys);
    bool typeText(const QString &text);
    // The rail's snapshot rows, top to bottom.
    QList<QPushButton *> railRows() const;
    bool selectRow(int index);
    QPushButton *inspectorButton(const QString &accessibleName) const;
    template<typename T>
    T *inspectorField(const QString &accessibleName) const;
    stage::StageControlPanel *inspector() const { return m_viewer->inspector(); }

    std::unique_ptr<test::PulseAudioServer> m_pulse;
    test::KeyringSession m_keyring;
    test::FakeService m_fake;
    std::unique_ptr<test::ScreenReader> m_screen;
    QTemporaryDir m_dir;
    QString m_take;
    QStringList m_keyframePaths;
    std::unique_ptr<VelmarinthApp> m_app;
    MainWindow *m_window = nullptr;
    SessionViewer *m_viewer = nullptr;
    SessionDetailPanel *m_panel = nullptr;
    StageReviewLeftRail *m_rail = nullptr;
};

void SnapshotReviewTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A starved machine can hold a key down past the repeat delay.
    QCOMPARE(g_desktop->x(QStringLiteral("xset"), {QStringLiteral("r"), QStringLiteral("off")}), 0);
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    QSettings().setValue(QStringLiteral("viewer/keyframeCoachmarkShown"), true);
    m_pulse = std::make_unique<test::PulseAudioServer>();
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    QVERIFY2(m_keyring.startBus(&error), qPrintable(error));
    QVERIFY2(m_keyring.startKeyring(&error), qPrintable(error));
    QVERIFY(m_fake.start());
    qputenv("VELMARINTH_BACKEND_URL", m_fake.baseUrl().toUtf8());
    m_fake.addAccount("ada@example.com", "analytical-1843",
                      {{"tokens_remaining", 480}, {"bonus_tokens", 30}, {"monthly_remaining", 450},
                       {"monthly_token_limit", 500}});
    m_screen = std::make_unique<test::ScreenReader>(*g_desktop, kScreen, m_dir.path(), QStringLiteral("review_"));
    const QString root = m_dir.filePath(QStringLiteral("sessions"));
    QVERIFY(QDir().mkpath(root));
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root},
                                    {QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});

    // The take: its video, three keyframes as the tracker records them and
    // the recap the recap store makes of them.
    m_take = root + QStringLiteral("/20240503_111500");
    QVERIFY(QDir().mkpath(m_take));
    QVERIFY(makeVideo(m_take + QStringLiteral("/recording.mp4")));
    QList<test::TrackedKeyframe> tracked;
    for (int i = 0; i < kKeyframes.size(); ++i)
        tracked.append({kKeyframes.at(i), kKeyframeColours.at(i)});
    QJsonArray keyframes;
    QVERIFY(test::writeTrackedKeyframes(m_take, tracked, &keyframes, &m_keyframePaths));
    QVERIFY(writeJson(m_take + QStringLiteral("/session.json"), {{"duration", kDuration},
                                                                {"start_time", "2024-05-03T11:15:00"},
                                                                {"device", "iphone"},
                                                                {"canvas", "240x480"},
                                                                {"keyframes", keyframes}}));
    {
        recording::SessionRecap recap;
        recap.setSessionDir(m_take);
        QCOMPARE(recap.ingest(m_take), 3);
        recap.save();
        QVERIFY(recap.waitForPendingWrites(kWaitMs));
    }
    QCOMPARE(recapItems(m_take).size(), 3);

    m_app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
    m_window = m_app->mainWindow();
    QVERIFY(m_window);
    m_window->setGeometry(0, 0, 1600, 1000);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window, kWaitMs));
    // As the program starts: the window shows, then the controller wires
    // its signals and starts its services.
    m_app->init();
    m_viewer = m_window->sessionViewer;
    m_panel = m_window->snapshotDetailPanel;
    m_rail = m_window->leftRail;
    QVERIFY(m_viewer && m_panel && m_rail);
    m_app->authManager()->login("ada@example.com", "analytical-1843");
    QTRY_VERIFY_WITH_TIMEOUT(m_app->aiService()->isReady(), kWaitMs);
    QVERIFY(m_app->analytics() && m_app->analytics()->isEnabled());

    m_app->onSessionClicked(m_take);
    QCOMPARE(m_window->currentPage(), MainWindow::StagePage);
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->snapshotCount(), 3, kWaitMs);
    // The pointer off the window while only keys are used.
    QCOMPARE(m_screen->xdotool({"mousemove", "--sync", "1700", "1050"}), 0);
    QVERIFY(pressKeys(QStringLiteral("ctrl+2")));
    QTRY_COMPARE_WITH_TIMEOUT(m_window->stageView, 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(m_panel->isVisible() && !m_panel->currentItemKey().isEmpty(), kWaitMs);
    QVERIFY(inspector());
    QTRY_VERIFY_WITH_TIMEOUT(m_rail->isVisible(), kWaitMs);
    if (m_rail->isCollapsed()) {
        QPushButton *expand = nullptr;
        for (QPushButton *b : m_rail->findChildren<QPushButton *>())
            if (b->accessibleName() == QStringLiteral("Show snapshots"))
                expand = b;
        QVERIFY(clickUntil(expand, [this] { return !m_rail->isCollapsed(); }));
    }
    QTRY_COMPARE_WITH_TIMEOUT(railRows().size(), 3, kWaitMs);
}

void SnapshotReviewTest::cleanupTestCase()
{
    m_viewer = nullptr;
    m_panel = nullptr;
    m_rail = nullptr;
    m_window = nullptr;
    m_app.reset();
}

bool SnapshotReviewTest::clickWidget(QWidget *w)
{
    return w && w->isVisible() && m_screen->click(w->mapToGlobal(w->rect().center()), true);
}

bool SnapshotReviewTest::clickUntil(QWidget *w, const std::function<bool()> &done)
{
    return test::clickUntil(w, [this](QWidget *target) { return clickWidget(target); }, done, kWaitMs);
}

bool SnapshotReviewTest::pressKeys(const QString &keys)
{
    return m_screen->key(QString::number(m_window->winId()), keys, true);
}

bool SnapshotReviewTest::typeText(const QString &text)
{
    return m_screen->xdotool({"type", "--delay", "30", text}) == 0;
}

QList<QPushButton *> SnapshotReviewTest::railRows() const
{
    QList<QPushButton *> rows;
    for (QPushButton *b : m_rail->findChildren<QPushButton *>(QStringLiteral("stageKfRow")))
        if (b->isVisible())
            rows << b;
    std::sort(rows.begin(), rows.end(),
              [](QWidget *a, QWidget *b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
    return rows;
}

bool SnapshotReviewTest::selectRow(int index)
{
    const QList<QPushButton *> rows = railRows();
    if (index >= rows.size())
        return false;
    const QString path = m_viewer->snapshotPathAt(index);
    return clickUntil(rows.at(index), [&] {
        return m_viewer->selectedSnapshot() == index && m_panel->currentItemKey() == path;
    });
}

QPushButton *SnapshotReviewTest::inspectorButton(const QString &accessibleName) const
{
    for (QPushButton *b : inspector()->findChildren<QPushButton *>())
        if (b->accessibleName() == accessibleName && b->isVisible())
            return b;
    return nullptr;
}

template<typename T>
T *SnapshotReviewTest::inspectorField(const QString &accessibleName) const
{
    for (T *field : inspector()->findChildren<T *>())
        if (field->accessibleName() == accessibleName && field->isVisible())
            return field;
    return nullptr;
}

void SnapshotReviewTest::railSelectsAndButtonsStepAndRename()
{
    // A click on the second row: the viewer, the detail panel, the slide's
    // heading and the guide card all show that snapshot. Its title is the
    // text read off the picture until the user gives it one.
    QVERIFY(selectRow(1));
    auto *title = inspectorField<QLineEdit>(QStringLiteral("Guide snapshot title"));
    QVERIFY(title);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->slideTitle, QStringLiteral("Step 2"), kWaitMs);
    QCOMPARE(title->text(), QString());
    QCOMPARE(m_rail->currentIndex(), 1);

    // Next, then previous, from the keyboard on the detail panel.
    m_panel->setFocus();
    QVERIFY(pressKeys(QStringLiteral("alt+Right")));
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->selectedSnapshot(), 2, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->currentItemKey(), m_viewer->snapshotPathAt(2), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->slideTitle, QStringLiteral("Step 3"), kWaitMs);
    QCOMPARE(m_rail->currentIndex(), 2);
    m_panel->setFocus();
    QVERIFY(pressKeys(QStringLiteral("alt+Left")));
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->selectedSnapshot(), 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_panel->currentItemKey(), m_viewer->snapshotPathAt(1), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->slideTitle, QStringLiteral("Step 2"), kWaitMs);

    // Renamed in the guide card: recap.json holds the new title.
    QVERIFY(clickUntil(title, [title] { return title->hasFocus(); }));
    QVERIFY(pressKeys(QStringLiteral("ctrl+a")));
    QVERIFY(typeText(QStringLiteral("Sign-in screen")));
    QTRY_COMPARE_WITH_TIMEOUT(title->text(), QStringLiteral("Sign-in screen"), kWaitMs);
    QVERIFY(pressKeys(QStringLiteral("Return")));
    QTRY_COMPARE_WITH_TIMEOUT(itemTextNow(m_take, 1, QStringLiteral("title")), QStringLiteral("Sign-in screen"), kWaitMs);
    QCOMPARE(itemText(m_take, 1, QStringLiteral("title")), QStringLiteral("Sign-in screen"));
    QVERIFY(itemText(m_take, 0, QStringLiteral("title")).isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(m_window->slideTitle, QStringLiteral("Sign-in screen"), kWaitMs);
}

void SnapshotReviewTest::drawnMarkIsStoredAndShownOnTheRail()
{
    QCOMPARE(m_viewer->selectedSnapshot(), 1);
    QPushButton *draw = inspectorButton(QStringLiteral("Annotate: Draw"));
    QVERIFY(draw);
    SnapshotAnnotator *annotator = m_panel->annotator();
    QVERIFY(annotator);
    // The Guide view opens with the pen: Draw shows on, and a click on it
    // would put it away.
    QTRY_COMPARE_WITH_TIMEOUT(annotator->tool(), QStringLiteral("draw"), kWaitMs);
    QVERIFY(draw->isChecked());
    QPushButton *swatch = inspectorButton(QStringLiteral("Annotation colour #F39C12"));
    QVERIFY(swatch);
    QVERIFY(clickUntil(swatch, [annotator] { return annotator->color() == kMarkColour; }));
    QCOMPARE(annotator->tool(), QStringLiteral("draw"));

    // The rail as it stands before the stroke.
    const auto thumbOf = [this](int row) -> QWidget * {
        const QList<QPushButton *> rows = railRows();
        return row < rows.size() ? rows.at(row)->findChild<QLabel *>(QStringLiteral("stageKfThumb")) : nullptr;
    };
    QTRY_VERIFY_WITH_TIMEOUT(!m_rail->thumbnailsPending() && thumbOf(1) && thumbOf(0), kWaitMs);
    const auto showsOwnColour = [&](const QImage &s, int row) {
        return test::countNear(s, kKeyframeColours.at(row), globalRect(thumbOf(row)), 30) > 1000;
    };
    const QImage thumbsBefore = test::retakeUntil([&] { return m_screen->screenshot(QStringLiteral("rail_before")); },
                                                  [&](const QImage &s) { return showsOwnColour(s, 0) && showsOwnColour(s, 1); },
                                                  kWaitMs);
    QVERIFY(showsOwnColour(thumbsBefore, 0) && showsOwnColour(thumbsBefore, 1));

    // A stroke across the middle of the picture.
    QTRY_VERIFY_WITH_TIMEOUT(!annotator->imageRect().isEmpty(), kWaitMs);
    const QRectF image = annotator->imageRect();
    const QPoint from = annotator->mapToGlobal(QPointF(image.left() + image.width() * 0.2, image.center().y()).toPoint());
    const QPoint to = annotator->mapToGlobal(QPointF(image.left() + image.width() * 0.8, image.center().y()).toPoint());
    QCOMPARE(m_screen->xdotool({"mousemove", "--sync", QString::number(from.x()), QString::number(from.y())}), 0);
    QCOMPARE(m_screen->xdotool({"mousedown", "1"}), 0);
    for (int step = 1; step <= 8; ++step) {
        const QPoint at = from + (to - from) * step / 8;
        QCOMPARE(m_screen->xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}), 0);
        QTest::qWait(30);
    }
    QCOMPARE(m_screen->xdotool({"mouseup", "1"}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(!recapItemsNow(m_take).at(1).toObject().value(QStringLiteral("marks")).toArray().isEmpty(),
                             kWaitMs);
    QVERIFY(!recapItems(m_take).at(1).toObject().value(QStringLiteral("marks")).toArray().isEmpty());
    QVERIFY(recapItems(m_take).at(0).toObject().value(QStringLiteral("marks")).toArray().isEmpty());

    // The rail's row shows the mark on its thumbnail: the thumbnail is not
    // the picture it was before the stroke; the others are unchanged.
    QTRY_VERIFY_WITH_TIMEOUT(!m_rail->thumbnailsPending(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(thumbOf(1) && thumbOf(0), kWaitMs);
    const auto changed = [&](const QImage &s, int row) {
        return differingPixels(s, thumbsBefore, globalRect(thumbOf(row)));
    };
    const QImage shot = test::retakeUntil([&] { return m_screen->screenshot(QStringLiteral("rail_mark")); },
                                          [&](const QImage &s) { return changed(s, 1) > 8 && changed(s, 0) == 0; },
                                          kWaitMs);
    QVERIFY2(changed(shot, 1) > 8, qPrintable(QStringLiteral("%1 pixels of %2 changed")
                                                  .arg(changed(shot, 1))
                                                  .arg(test::describe(globalRect(thumbOf(1))))));
    QCOMPARE(changed(shot, 0), 0);

    // Draw again puts the pen away; the picture then takes no stroke.
    QVERIFY(clickUntil(draw, [annotator] { return annotator->tool().isEmpty(); }));
    QVERIFY(!draw->isChecked());
}

void SnapshotReviewTest::duplicateAndDeleteFromTheRail()
{
    QCOMPARE(m_viewer->selectedSnapshot(), 1);
    // The rail's Duplicate pill is kept up to date but never shown (its
    // footer stays hidden): it is pressed as its own click would.
    QPushButton *duplicate = nullptr;
    for (QPushButton *b : m_rail->findChildren<QPushButton *>(QStringLiteral("stageFootPill")))
        if (b->text().contains(QStringLiteral("Duplicate")))
            duplicate = b;
    QVERIFY(duplicate);
    QVERIFY(duplicate->isEnabled());
    duplicate->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->snapshotCount(), 4, kWaitMs);
    // The copy is selected.
    QTRY_COMPARE_WITH_TIMEOUT(m_viewer->selectedSnapshot(), 2, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(railRows().size(), 4, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(recapItemsNow(m_take).size(), 4, kWaitMs);
    // The copy, right after its original: a picture file of its own, the
    // original's marks and a title that says what it is.
    const QJsonArray items = recapItems(m_take);
    QCOMPARE(items.size(), 4);
    const QJsonObject original = items.at(1).toObject();
    const QJsonObject copied = items.at(2).toObject();
    QVERIFY2(copied.value("file").toString() != original.value("file").toString(),
             QJsonDocument(items).toJson().constData());
    QVERIFY(QFileInfo::exists(m_take + "/" + copied.value("file").toString()));
    QCOMPARE(copied.value("title").toString(), QStringLiteral("Sign-in screen copy"));
    QCOMPARE(copied.value("marks").toArray(), original.value("marks").toArray());

    // Deleted from its row: the rail and recap.json are back to three.
    const QString copy = m_viewer->snapshotPathAt(2);
    // The rail may build its rows again while the copy's picture lands, so
    // the row under the pointer is looked up afresh on every try.
    auto hoveredDelete = [this]() -> QPushButton * {
        const QList<QPushButton *> rows = railRows();
        if (rows.size() < 3)
            return nullptr;
        const QPoint centre = globalRect(rows.at(2)).center();
        if (m_screen->xdotool({"mousemove", "--sync", QString::number(centre.x()), QString::number(centre.y())}) != 0)
            return nullptr;
        QPushButton *del = rows.at(2)->findChild<QPushButton *>(QStringLiteral("stageKfDelete"));
        return del && del->isVisible() ? del : nullptr;
    };
    QPointer<QPushButton> del;
    QTRY_VERIFY_WITH_TIMEOUT((del = hoveredDelete()), kWaitMs);
    QVERIFY(clickUntil(del, [this] { return m_viewer->snapshotCount() == 3; }));
    QTRY_COMPARE_WITH_TIMEOUT(railRows().size(), 3, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(recapItemsNow(m_take).size(), 3, kWaitMs);
    QCOMPARE(recapItems(m_take).size(), 3);
    for (const QJsonValue &item : recapItems(m_take))
        QVERIFY(!item.toObject().value("file").toString().endsWith(QFileInfo(copy).fileName()));
    QCOMPARE(recapItems(m_take).at(1).toObject().value("title").toString(), QStringLiteral("Sign-in screen"));
}

void SnapshotReviewTest::writeUpTypedJustBeforeAClickIsKept()
{
    QVERIFY(selectRow(0));
    auto *box = inspectorField<QPlainTextEdit>(QStringLiteral("Write-up"));
    QVERIFY(box);
    QVERIFY(clickUntil(box, [box] { return box->hasFocus(); }));
    QVERIFY(typeText(QStringLiteral("Opens the app.")));
    QTRY_COMPARE_WITH_TIMEOUT(box->toPlainText(), QStringLiteral("Opens the app."), kWaitMs);
    // A tenth of a second later, long before the box saves on its own.
    QTest::qWait(100);
    QVERIFY(selectRow(1));
    QTRY_COMPARE_WITH_TIMEOUT(box->toPlainText(), QString(), kWaitMs);

    QVERIFY(clickUntil(box, [box] { return box->hasFocus(); }));
    QVERIFY(typeText(QStringLiteral("Signs in.")));
    QTRY_COMPARE_WITH_TIMEOUT(box->toPlainText(), QStringLiteral("Signs in."), kWaitMs);
    QTest::qWait(100);
    QVERIFY(selectRow(0));
    QTRY_COMPARE_WITH_TIMEOUT(box->toPlainText(), QStringLiteral("Opens the app."), kWaitMs);

    QTRY_VERIFY_WITH_TIMEOUT(itemTextNow(m_take, 0, "userNote").contains(QStringLiteral("Opens the app.")), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(itemTextNow(m_take, 1, "userNote").contains(QStringLiteral("Signs in.")), kWaitMs);
    QVERIFY(itemText(m_take, 0, "userNote").contains(QStringLiteral("Opens the app.")));
    QVERIFY(itemText(m_take, 1, "userNote").contains(QStringLiteral("Signs in.")));
    QVERIFY(!itemText(m_take, 0, "userNote").contains(QStringLiteral("Signs in.")));
    QVERIFY(!itemText(m_take, 1, "userNote").contains(QStringLiteral("Opens the app.")));
}

void SnapshotReviewTest::writeItStreamsAndUndoGivesTheNoteBack()
{
    QCOMPARE(m_viewer->selectedSnapshot(), 0);
    m_fake.command("ai_answer", {{"chunks", QJsonArray {"The sign-in ", "screen ", "opens."}}, {"cost", 1},
                                 {"interval_ms", 1500}});
    const int before = int(m_fake.requestsTo(kAnalyse).size());
    QPushButton *writeIt = inspectorButton(QStringLiteral("Write this snapshot's write-up with AI"));
    QVERIFY(writeIt);
    QVERIFY(clickUntil(writeIt, [&] { return m_fake.requestsTo(kAnalyse).size() > before || !writeIt->isEnabled(); }));

    // The detail panel's write-up (the Guide view keeps it out of sight:
    // the card beside it is where one writes) waits while the answer
    // streams and holds the whole of it at the end.
    // (Each snapshot shown builds the panel's write-up anew; the ones
    // before it may still be waiting for deletion.)
    const auto panelWaits = [this] {
        for (QLabel *status : m_panel->findChildren<QLabel *>(QStringLiteral("kfWriteUpAiStatus")))
            if (status->text() == QStringLiteral("\u2726 Writing\u2026"))
                return true;
        return false;
    };
    const auto panelHolds = [this](const QString &text) {
        for (QTextEdit *editor : m_panel->findChildren<QTextEdit *>(QStringLiteral("kfWriteUpEditor")))
            if (editor->toPlainText() == text && !editor->isReadOnly())
                return true;
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(panelWaits(), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(panelHolds(QStringLiteral("The sign-in screen opens.")), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(itemTextNow(m_take, 0, "userNote").contains(QStringLiteral("The sign-in screen opens.")),
                             kWaitMs);
    auto *box = inspectorField<QPlainTextEdit>(QStringLiteral("Write-up"));
    QVERIFY(box);
    QTRY_COMPARE_WITH_TIMEOUT(box->toPlainText(), QStringLiteral("The sign-in screen opens."), kWaitMs);
    QCOMPARE(int(m_fake.requestsTo(kAnalyse).size()), before + 1);

    // "Drafted · Undo": a click on the link gives the typed note back.
    auto *status = inspector()->findChild<QLabel *>(QStringLiteral("guideWriteStatus"));
    QVERIFY(status);
    QTRY_VERIFY_WITH_TIMEOUT(status->isVisible() && status->text().contains(QStringLiteral("href=\"undo\"")), kWaitMs);
    const QFontMetrics metrics(status->font());
    const QRect text = status->contentsRect();
    const int x = text.left() + metrics.horizontalAdvance(QStringLiteral("Drafted · "))
                  + metrics.horizontalAdvance(QStringLiteral("Undo")) / 2;
    const QPoint link = status->mapToGlobal(QPoint(x, text.center().y()));
    QVERIFY(m_screen->click(link, true));
    QTRY_COMPARE_WITH_TIMEOUT(box->toPlainText(), QStringLiteral("Opens the app."), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(!itemTextNow(m_take, 0, "userNote").contains(QStringLiteral("The sign-in")), kWaitMs);
    QVERIFY(itemText(m_take, 0, "userNote").contains(QStringLiteral("Opens the app.")));
}

void SnapshotReviewTest::introIsWrittenOrComesBackWhenRefused()
{
    auto *intro = inspectorField<QPlainTextEdit>(QStringLiteral("Guide intro"));
    if (!intro) {
        QPushButton *open = inspectorButton(QStringLiteral("Open Guide"));
        QVERIFY(open);
        QVERIFY(clickUntil(open, [this, &intro] {
            return (intro = inspectorField<QPlainTextEdit>(QStringLiteral("Guide intro"))) != nullptr;
        }));
    }
    QPushButton *write = inspectorButton(QStringLiteral("Write the intro with AI"));
    QVERIFY(write);
    m_fake.command("ai_answer", {{"chunks", QJsonArray {"A short tour ", "of signing in."}}, {"cost", 1},
                                 {"interval_ms", 0}});
    QVERIFY(clickUntil(write, [&] { return intro->toPlainText().contains(QStringLiteral("of signing in.")); }));
    QTRY_VERIFY_WITH_TIMEOUT(!write->text().contains(QStringLiteral("Writing")), kWaitMs);
    QVERIFY(write->isEnabled());
    const QString idle = write->text();

    // The service refuses the next one (the request is held three seconds,
    // so "Writing…" shows even to a starved test): the button comes back,
    // the intro stays.
    m_fake.script(QJsonObject {{"method", "POST"}, {"path", kAnalyse}, {"status", 503}, {"delay_ms", 3000},
                               {"body", QJsonObject {{"detail", "Service unavailable"}}}, {"times", 1}});
    const int before = int(m_fake.requestsTo(kAnalyse).size());
    QVERIFY(clickUntil(write, [&] { return m_fake.requestsTo(kAnalyse).size() > before || write->text() != idle; }));
    QTRY_VERIFY_WITH_TIMEOUT(write->text().contains(QStringLiteral("Writing")), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(int(m_fake.requestsTo(kAnalyse).size()), before + 1, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(write->text(), idle, kWaitMs);
    QVERIFY(write->isEnabled());
    QVERIFY(intro->toPlainText().contains(QStringLiteral("of signing in.")));
    m_fake.command("clear_script");
}

void SnapshotReviewTest::featureUsesAndTelemetryReachTheServiceInABatch()
{
    // Ctrl+K opens the director (a feature's first use); an instruction
    // typed there is an AI action the viewer reports.
    QCOMPARE(m_screen->xdotool({"mousemove", "--sync", "1700", "1050"}), 0);
    QVERIFY(pressKeys(QStringLiteral("ctrl+k")));
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isDirectorOpen(), kWaitMs);
    stage::DirectorDrawer *drawer = inspector()->directorDrawer();
    QVERIFY(drawer);
    auto *box = drawer->findChild<QPlainTextEdit *>(QStringLiteral("directorInputEdit"));
    QVERIFY(box);
    QTRY_VERIFY_WITH_TIMEOUT(box->isVisible(), kWaitMs);
    m_fake.command("ai_answer", {{"chunks", QJsonArray {R"([{"target":"zoom.add","atSec":2,"endSec":4,"value":2}])"}},
                                 {"cost", 1},
                                 {"interval_ms", 0}});
    QVERIFY(clickUntil(box, [box] { return box->hasFocus(); }));
    QVERIFY(typeText(QStringLiteral("zoom in at 0:02")));
    QTRY_COMPARE_WITH_TIMEOUT(box->toPlainText(), QStringLiteral("zoom in at 0:02"), kWaitMs);
    QVERIFY(pressKeys(QStringLiteral("Return")));
    QTRY_VERIFY_WITH_TIMEOUT(m_viewer->isAiUndoAvailable(), kWaitMs);

    // The batch goes now rather than at the manager's next tick.
    analytics::AnalyticsManager *manager = m_app->analytics();
    QVERIFY(QTest::qWaitFor(
        [manager] {
            if (!manager->isBatchInFlight() && !manager->queuedEvents().isEmpty())
                manager->onFlushTimer();
            return !manager->isBatchInFlight() && manager->queuedEvents().isEmpty();
        },
        kWaitMs));
    QVERIFY(!m_fake.requestsTo(kEvents).isEmpty());
    // Every batch sent, as Python reads its body.
    QTemporaryDir bodies;
    QJsonArray events;
    const QJsonArray sent = m_fake.requestsTo(kEvents);
    for (int i = 0; i < sent.size(); ++i) {
        const QString path = bodies.filePath(QStringLiteral("batch_%1.json").arg(i));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(sent.at(i).toObject().value("body").toString().toUtf8());
        f.close();
        const QJsonObject batch = readJsonByPython(path);
        QVERIFY(!batch.value("device_id").toString().isEmpty());
        for (const QJsonValue &e : batch.value("events").toArray())
            events.append(e);
    }
    const auto has = [&](const QString &name, const QString &key, const QString &value) {
        for (const QJsonValue &e : events) {
            const QJsonObject o = e.toObject();
            if (o.value("event_name").toString() == name && o.value("payload").toObject().value(key).toString() == value)
                return true;
        }
        return false;
    };
    const QByteArray all = QJsonDocument(events).toJson();
    QVERIFY2(has("ux_feature_first_use", "feature", "director"), all.constData());
    QVERIFY2(has("ai_action_used", "action", "keyframe_ai_writeup"), all.constData());
    QVERIFY2(has("ai_action_used", "action", "edit_command"), all.constData());
}

int main(int argc, char *argv[])
{
    return test::runOnPrivateDesktop<SnapshotReviewTest>(argc, argv, kScreen, g_desktop, __FILE__);
}

#include "tst_snapshot_review_e2e.moc"
