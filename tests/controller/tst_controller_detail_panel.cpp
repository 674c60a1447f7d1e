// The snapshot detail panel in the program: a take with three keyframes
// opened from the library, Ctrl+2 shows its first snapshot in the phone
// frame, the window's zoom scales the phone, Alt+Right steps to the next,
// a write-up reaches the recap and Escape goes back to the video.
#include "app/controller/VelmarinthApp.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/SessionDetailPanel.h"
#include "gui/SessionViewer.h"
#include "gui/SnapshotAnnotator.h"
#include "recording/archive/SessionRecap.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TestMain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtTest>

using namespace velmarinth;

namespace {

const QColor kColours[] = {QColor(220, 40, 40), QColor(40, 200, 60), QColor(40, 80, 230)};

// A 4 s take with keyframes at 1, 2 and 3 s as the tracker writes them,
// each a portrait picture of one colour.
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
        QImage picture(390, 844, QImage::Format_RGB32);
        picture.fill(kColours[i]);
        const QString name = QStringLiteral("keyframes/kf_%1.jpg").arg(i + 1);
        if (!picture.save(dir + "/" + name, "JPEG", 95))
            return false;
        keyframes.append(QJsonObject{{"id", QStringLiteral("kf%1").arg(i + 1)},
                                     {"timestamp_ms", (i + 1) * 1000},
                                     {"source", "click"},
                                     {"frame_path", name},
                                     {"thumbnail_path", ""},
                                     {"ocr_text", ""},
                                     {"ocr_title", ""},
                                     {"click_target", ""},
                                     {"click_position", QJsonValue::Null},
                                     {"pin_number", QJsonValue::Null},
                                     {"annotation_type", QJsonValue::Null}});
    }
    QFile meta(dir + "/session.json");
    if (!meta.open(QIODevice::WriteOnly))
        return false;
    meta.write(QJsonDocument(QJsonObject{{"duration", 4.0},
                                         {"start_time", "2024-05-01T09:30:00"},
                                         {"source", "screen"},
                                         {"device", "iphone"},
                                         {"keyframes", keyframes}})
                   .toJson());
    return true;
}

QLabel *frameView(SessionDetailPanel *panel)
{
    return panel->findChild<QLabel *>(QStringLiteral("detailFrameView"));
}

// The colour in the middle of the picture the panel drew, from a grab of
// its frame view.
QColor pictureColour(SessionDetailPanel *panel)
{
    const QImage grab = frameView(panel)->grab().toImage();
    const QPointF centre = panel->imageRect().center() * grab.devicePixelRatio();
    return grab.pixelColor(centre.toPoint());
}

bool near(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 && std::abs(a.blue() - b.blue()) < 24;
}

// Width of what differs from the view's left edge along its middle row.
int phoneWidth(SessionDetailPanel *panel)
{
    const QImage grab = frameView(panel)->grab().toImage();
    const int y = grab.height() / 2;
    const QRgb edge = grab.pixel(0, y);
    int first = -1;
    int last = -1;
    for (int x = 0; x < grab.width(); ++x) {
        if (grab.pixel(x, y) != edge) {
            if (first < 0)
                first = x;
            last = x;
        }
    }
    return first < 0 ? 0 : last - first + 1;
}

} // namespace

class TestControllerDetailPanel : public QObject {
    Q_OBJECT
private slots:
    void guideViewShowsSnapshotsInThePhone()
    {
        QTemporaryDir dir;
        const QString root = dir.path() + "/sessions";
        const QString take = root + "/20240501_093000";
        QVERIFY(makeTake(take));
        SettingsStore::instance().save({{QStringLiteral("sessions_folder"), root}});
        QStringList keys;
        for (int i = 1; i <= 3; ++i)
            keys << QFileInfo(take + QStringLiteral("/keyframes/kf_%1.jpg").arg(i)).canonicalFilePath();

        VelmarinthApp app;
        MainWindow *window = app.mainWindow();
        SessionDetailPanel *panel = window->snapshotDetailPanel;
        QVERIFY(panel);
        QCOMPARE(app.libraryViews().detailPanel, static_cast<SessionDetailPanelInterface *>(panel));
        window->resize(1800, 900);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));

        app.onSessionClicked(take);
        SessionViewer *viewer = window->sessionViewer;
        QTRY_COMPARE_WITH_TIMEOUT(viewer->snapshotCount(), 3, 30000);
        QCOMPARE(window->stageView, 0);
        QVERIFY(panel->isHidden());
        const StageViewerState state = window->stageViewerState();
        QCOMPARE(state.snapshotTimes, (QList<double>{1.0, 2.0, 3.0}));

        // Ctrl+2: the Guide view selects the first snapshot and the panel
        // shows it inside the phone.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, Qt::Key_2, Qt::ControlModifier);
        QCOMPARE(window->stageView, 1);
        QTRY_COMPARE_WITH_TIMEOUT(panel->currentItemKey(), keys.at(0), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(panel->isVisible(), 30000);
        QVERIFY(panel->phoneFrame());
        QCOMPARE(viewer->selectedSnapshot(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!panel->imageRect().isEmpty(), 30000);
        QVERIFY2(near(pictureColour(panel), kColours[0]), qPrintable(pictureColour(panel).name()));
        QCOMPARE(panel->annotator()->tool(), QStringLiteral("draw"));

        // The window's zoom doubles the phone.
        const int fit = phoneWidth(panel);
        QVERIFY(fit > 60);
        // Room for the doubled phone, so that the grab measures it whole.
        QVERIFY2(2 * fit < frameView(panel)->width(), qPrintable(QString::number(fit)));
        window->setPhoneFrameZoom(200);
        const int doubled = phoneWidth(panel);
        QVERIFY2(std::abs(doubled - 2 * fit) <= 3, qPrintable(QStringLiteral("%1 vs %2").arg(doubled).arg(fit)));
        window->setPhoneFrameZoom(100);

        // A write-up given to the first snapshot reaches the recap once the
        // panel moves on; Alt+Right shows the next snapshot.
        panel->editor()->setPlainText(QStringLiteral("Opens the menu"));
        panel->setFocus();
        QTest::keyClick(panel, Qt::Key_Right, Qt::AltModifier);
        QTRY_COMPARE_WITH_TIMEOUT(panel->currentItemKey(), keys.at(1), 30000);
        QCOMPARE(viewer->selectedSnapshot(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(near(pictureColour(panel), kColours[1]), 30000);
        const recording::RecapItem first = viewer->recap()->items().at(0);
        QCOMPARE(first.path, keys.at(0));
        QVERIFY2(first.userNote.contains(QStringLiteral("Opens the menu")), qPrintable(first.userNote));
        // Stepping on over a note nobody touched writes nothing new.
        const QString secondNote = viewer->recap()->items().at(1).userNote;
        QTest::keyClick(panel, Qt::Key_Right, Qt::AltModifier);
        QTRY_COMPARE_WITH_TIMEOUT(panel->currentItemKey(), keys.at(2), 30000);
        QCOMPARE(viewer->recap()->items().at(1).userNote, secondNote);
        // Home goes back to the first.
        QTest::keyClick(panel, Qt::Key_Home);
        QTRY_COMPARE_WITH_TIMEOUT(panel->currentItemKey(), keys.at(0), 30000);

        // The Guide view follows the playhead: stopped away from every
        // snapshot it offers to keep the frame and hides the panel; the
        // offer's add button pins the frame through the viewer.
        viewer->seekTo(0.0);
        QTRY_VERIFY_WITH_TIMEOUT(panel->isHidden(), 30000);
        QVERIFY(window->guidePrompt->isVisible());
        QCOMPARE(window->guidePromptLabel->text(), QStringLiteral("Keep this frame as snapshot 4"));
        auto *add = window->guidePrompt->findChild<QPushButton *>(QStringLiteral("guideAddBtn"));
        QVERIFY(add);
        add->click();
        QTRY_COMPARE_WITH_TIMEOUT(viewer->snapshotCount(), 4, 30000);
        // Stopped near another snapshot, the panel shows that one.
        viewer->seekTo(2.1);
        QTRY_COMPARE_WITH_TIMEOUT(panel->currentItemKey(), keys.at(1), 30000);
        QVERIFY(panel->isVisible());
        QVERIFY(window->guidePrompt->isHidden());

        // Escape closes the panel and shows the video again.
        panel->setFocus();
        QTest::keyClick(panel, Qt::Key_Escape);
        QTRY_COMPARE_WITH_TIMEOUT(window->stageView, 0, 30000);
        QVERIFY(panel->isHidden());
        QVERIFY(panel->annotator()->tool().isEmpty());
    }
};

VELMARINTH_TEST_MAIN_FIRST(TestControllerDetailPanel, QApplication, qputenv("TZ", "UTC"))
#include "tst_controller_detail_panel.moc"
