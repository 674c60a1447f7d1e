// The console home wired into the real controller (offscreen, in a private
// network): each console signal reaches its handler once, the connection
// and the stored receiver name reach the console, the bay gets the mirrored
// picture only on the idle, visible console and at its own size (made by
// the decoder before the frame leaves it, never while the window is
// minimised; the live view's likewise in the live layout), and the
// shelf is filled from the sessions library with pictures of the session's
// own folder only; a phone connecting while a desktop take records brings
// the live layout forward. Before the wiring the same handlers run without
// it.

#include "app/controller/VelmarinthApp.h"
#include "auth/AuthManager.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/OverlayWidget.h"
#include "gui/RecordingStrip.h"
#include "media/MirrorFrame.h"
#include "media/VideoDecoder.h"
#include "media/VideoWidget.h"
#include "recording/archive/SessionArchive.h"
#include "recording/capture/DesktopRecordingController.h"
#include "stage/StageCaptureSettings.h"
#include "stage/StageHomeWidget.h"
#include "stage/StageIphoneBay.h"
#include "stage/StageKit.h"
#include "stage/StageSourceCard.h"
#include "stage/StageSwitch.h"
#include "tests/controller/QuietCaptureSource.h"
#include "tests/media/VideoTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMain.h"
#include "tests/support/netns/NetworkLab.h"

#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QTemporaryDir>

#include <functional>
#include <utility>

using namespace velmarinth;
using stage::StageHomeWidget;

namespace {

bool firstUseRecorded(const QString &feature)
{
    return QSettings().value(QStringLiteral("analytics/firstUse/") + feature, false).toBool();
}

media::MirrorFramePtr phoneFrame(const QColor &colour, int w = 1170, int h = 2532)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(colour);
    return media::MirrorFrame::fromImage(image);
}

// Calls back when the watched widget is shown, whether or not its window is.
class ShowWatch : public QObject {
public:
    explicit ShowWatch(std::function<void()> shown) : m_shown(std::move(shown)) {}
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::ShowToParent)
            m_shown();
        return false;
    }

private:
    std::function<void()> m_shown;
};

// Desktop takes of `desktop` record with a quiet source into `dir`; the
// latest source is left in `source`.
void takeQuietly(recording::DesktopRecordingController *desktop, test::QuietCaptureSource *&source, const QString &dir)
{
    desktop->setSourceFactory([&source, dir](recording::CaptureMode, QObject *parent,
                                             std::function<void(const QString &)>) {
        source = new test::QuietCaptureSource(parent);
        source->dir = dir;
        return source;
    });
}

} // namespace

class ControllerConsoleTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void consoleRegisteredAndInStep();
    void signalsReachTheirHandlers();
    void connectionAndReceiverName();
    void phoneConnectsDuringADesktopTake_data();
    void phoneConnectsDuringADesktopTake();
    void bayPictureOnlyOnIdleVisibleConsole();
    void viewsPicturesMadeWhereDecoded();
    void shelfFromTheLibrary();
    void consoleNotWired();
    void takeOptionsAndTheStripsPen();

private:
    struct Rig {
        Rig()
            : app(VelmarinthApp::NetworkPorts::anyOnLoopback())
        {
            app.init();
            window = app.mainWindow();
            QTRY_VERIFY_WITH_TIMEOUT(app.authManager()->state() == Auth::AuthState::SignedOut, 20000);
            window->showMainPage();
            window->resize(1400, 950);
            window->show();
            home = window->stageConsole;
        }
        // A phone connected as the receiver reports one: its session, then
        // its stream's keys.
        void connectPhone()
        {
            app.onClientConnecting(QStringLiteral("Phone"));
            app.onClientConnected(QStringLiteral("Phone"));
            app.onRecordStarted();
            app.onVideoKeysReady(QByteArray(16, 'k'), QByteArray(16, 'v'));
        }
        VelmarinthApp app;
        MainWindow *window = nullptr;
        StageHomeWidget *home = nullptr;
    };
};

void ControllerConsoleTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
}

void ControllerConsoleTest::init()
{
    QSettings().remove(QStringLiteral("analytics/firstUse"));
    // A connected phone is offered Focus Mode in a modal dialog 900 ms
    // later; on a slow machine that comes due inside these tests' waits,
    // where nobody answers it.
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
}

void ControllerConsoleTest::consoleRegisteredAndInStep()
{
    Rig rig;
    QVERIFY(rig.home);
    // In the scroll area, its shelf below it, outside the scroll.
    QCOMPARE(rig.window->stageScroll->widget(), rig.home);
    QCOMPARE(rig.home->sessionsShelf()->parentWidget(), rig.window->contentArea);
    QTRY_VERIFY(rig.home->isVisible());
    QVERIFY(rig.home->sessionsShelf()->isVisible());
    QVERIFY(!rig.window->videoWidget->isVisible());
    // The live layout hides console and shelf, and back.
    rig.window->setMainPageLive(true);
    QVERIFY(!rig.window->stageScroll->isVisible());
    QVERIFY(!rig.home->sessionsShelf()->isVisible());
    QVERIFY(rig.window->videoWidget->isVisible());
    rig.window->setMainPageLive(false);
    QVERIFY(rig.home->sessionsShelf()->isVisible());

    // The presenter switch follows the controller's flag through the typed
    // view: the controller's presenter path moves the console's switch.
    QCOMPARE(rig.home->captureSettings()->cameraSwitch()->isChecked(), rig.app.isPresenterActive());
    // The stored receiver name is in the bay from the start.
    QVERIFY(rig.home->iphoneBay()->instructionText().contains(SettingsStore::instance().receiverName().toHtmlEscaped()));
}

void ControllerConsoleTest::signalsReachTheirHandlers()
{
    Rig rig;
    StageHomeWidget *home = rig.home;
    test::LogCapture log;

    emit home->sourceChanged(QStringLiteral("window"));
    QCOMPARE(log.count(QStringLiteral("Console source changed: window")), 1);

    emit home->animateClicksToggled(true);
    emit home->snapshotOnClickToggled(false);
    QCOMPARE(log.count(QStringLiteral("Smart capture · Animate clicks ON — applied post-recording.")), 1);
    QCOMPARE(log.count(QStringLiteral("Smart capture · Snapshot on click OFF — captured during the take.")), 1);

    // iPhone without a phone: ignored, once.
    emit home->recordRequested(QStringLiteral("iphone"), true, true);
    QCOMPARE(log.count(QStringLiteral("no iPhone connected -> ignoring")), 1);

    // Settings and account open the settings page.
    emit home->settingsRequested();
    QCOMPARE(rig.window->currentPage(), MainWindow::SettingsPage);
    rig.window->showMainPage();
    emit home->accountRequested();
    QCOMPARE(rig.window->currentPage(), MainWindow::SettingsPage);
    rig.window->showMainPage();

    // A shelf card opens its session on the stage page.
    emit home->sessionActivated(QStringLiteral("/no/such/session"));
    QCOMPARE(log.count(QStringLiteral("Session clicked: \"/no/such/session\"")), 1);
    QCOMPARE(rig.window->currentPage(), MainWindow::StagePage);

    // First uses, where sharing is on.
    if (firstUseRecorded(QStringLiteral("window_capture"))) {
        emit home->micToggled(false);
        emit home->systemAudioToggled(true);
        QVERIFY(firstUseRecorded(QStringLiteral("microphone")));
        QVERIFY(firstUseRecorded(QStringLiteral("system_audio")));
        QVERIFY(firstUseRecorded(QStringLiteral("settings")));
        QVERIFY(firstUseRecorded(QStringLiteral("smart_capture")));
        // The library's first use counts only on the console page.
        emit home->viewAllRequested();
        QVERIFY(!firstUseRecorded(QStringLiteral("sessions_browser")));
        rig.window->showMainPage();
        emit rig.window->libraryDrawerRequested();
        QVERIFY(firstUseRecorded(QStringLiteral("sessions_browser")));
    }
}

void ControllerConsoleTest::connectionAndReceiverName()
{
    Rig rig;
    StageHomeWidget *home = rig.home;
    home->sourceCard(QStringLiteral("iphone"))->setChecked(true);
    QVERIFY(!home->recordButton()->isEnabled());
    rig.app.onClientConnecting(QStringLiteral("<b>x</b><img src=a>"));
    rig.app.onClientConnected(QStringLiteral("<b>x</b><img src=a>"));
    QCOMPARE(home->iphoneBay()->currentPage(), 1);
    QCOMPARE(home->iphoneBay()->badgeText(), QStringLiteral("● Mirroring · <b>x</b><img src=a>"));
    QVERIFY(home->recordButton()->isEnabled());
    QVERIFY(home->takeLine()->text().contains(QStringLiteral("&lt;b&gt;x&lt;/b&gt;&lt;img src=a&gt;")));
    rig.app.onTeardown();
    QCOMPARE(home->iphoneBay()->currentPage(), 0);
    QVERIFY(!home->recordButton()->isEnabled());

    const QString before = SettingsStore::instance().receiverName();
    rig.app.onReceiverNameChanged(QStringLiteral("Studio Desk"));
    QVERIFY(home->iphoneBay()->instructionText().contains(QStringLiteral(">Studio Desk</span>")));
    // (The tooltip is rich text: its blanks may be non-breaking.)
    QVERIFY(home->recordButton()->toolTip().contains(QStringLiteral("Desk)")));
    AppSettings settings;
    settings.receiverName = QStringLiteral("Other Room");
    rig.app.onSettingsApplied(settings);
    QVERIFY(home->iphoneBay()->instructionText().contains(QStringLiteral(">Other Room</span>")));
    rig.app.onReceiverNameChanged(before);
}

void ControllerConsoleTest::phoneConnectsDuringADesktopTake_data()
{
    QTest::addColumn<bool>("takeRunning");
    QTest::newRow("no take: the console stays") << false;
    QTest::newRow("desktop take: the live layout") << true;
}

void ControllerConsoleTest::phoneConnectsDuringADesktopTake()
{
    QFETCH(bool, takeRunning);
    QTemporaryDir takeDir;
    QVERIFY(takeDir.isValid());
    Rig rig;
    StageHomeWidget *home = rig.home;
    recording::DesktopRecordingController *desktop = rig.app.desktopRecording();
    QVERIFY(desktop);
    test::QuietCaptureSource *source = nullptr;
    takeQuietly(desktop, source, takeDir.path());
    if (takeRunning) {
        emit home->recordRequested(QStringLiteral("full"), false, false);
        QTRY_VERIFY_WITH_TIMEOUT(desktop->isRecording() && source, 20000);
    }
    QVERIFY(!rig.window->mainPageLive);

    // The layout changes before the console learns of the phone: the bay
    // is still waiting when the live view is shown.
    int bayPageWhenLive = -1;
    ShowWatch watch([&] { bayPageWhenLive = home->iphoneBay()->currentPage(); });
    rig.window->videoWidget->installEventFilter(&watch);
    rig.app.onClientConnecting(QStringLiteral("Desk Phone"));
    rig.app.onClientConnected(QStringLiteral("Desk Phone"));
    rig.window->videoWidget->removeEventFilter(&watch);
    QCOMPARE(bayPageWhenLive, takeRunning ? 0 : -1);
    QCOMPARE(rig.window->mainPageLive, takeRunning);
    QCOMPARE(rig.window->videoWidget->isVisibleTo(rig.window), takeRunning);
    QCOMPARE(rig.window->stageScroll->isVisibleTo(rig.window), !takeRunning);
    // Either way the console knows the phone.
    QCOMPARE(home->iphoneBay()->currentPage(), 1);
    QCOMPARE(home->iphoneBay()->badgeText(), QStringLiteral("● Mirroring · Desk Phone"));
    QCOMPARE(desktop->iPhoneConnected(), true);

    if (takeRunning) {
        // The take's end brings the console back with the phone still in
        // its bay.
        desktop->requestStop();
        QTRY_VERIFY_WITH_TIMEOUT(!desktop->isRecording() && !desktop->isFinishing(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!rig.window->mainPageLive, 20000);
        QCOMPARE(home->iphoneBay()->currentPage(), 1);
    }
    rig.app.onTeardown();
    QVERIFY(!rig.window->mainPageLive);
}

void ControllerConsoleTest::bayPictureOnlyOnIdleVisibleConsole()
{
    Rig rig;
    StageHomeWidget *home = rig.home;
    QTRY_VERIFY(home->isVisible());
    rig.connectPhone();
    stage::StripeSurface *surface = home->iphoneBay()->surface();

    // The live layout: the bay gets nothing.
    rig.window->setMainPageLive(true);
    rig.app.onMirrorFrameReady(phoneFrame(Qt::red));
    QVERIFY(surface->framePixmap.isNull());
    rig.window->setMainPageLive(false);
    // Another page: nothing either.
    rig.window->showStageSettings();
    rig.app.onMirrorFrameReady(phoneFrame(Qt::red));
    QVERIFY(surface->framePixmap.isNull());
    rig.window->showMainPage();
    QTRY_VERIFY(home->isVisible());

    rig.app.onMirrorFrameReady(phoneFrame(QColor(0, 180, 90)));
    QVERIFY(!surface->framePixmap.isNull());
    // At the bay's size, not the phone's.
    // (A decoder's picture is converted to exactly that size; this plain
    // image is scaled, its sides rounded down to even.)
    const QSize expected = home->iphoneBay()->frameSizeFor(QSize(1170, 2532));
    QVERIFY2(qAbs(surface->framePixmap.width() - expected.width()) <= 1
                 && qAbs(surface->framePixmap.height() - expected.height()) <= 1,
             qPrintable(QStringLiteral("%1x%2").arg(surface->framePixmap.width()).arg(surface->framePixmap.height())));
    QVERIFY(expected.width() < 1170);
    QCOMPARE(surface->framePixmap.toImage().pixelColor(5, 5), QColor(0, 180, 90));
}

// The decoder's frames as they reach the controller: the picture of the
// view that shows the phone (the bay, then the live view) is made on the
// decoder's side before the frame leaves it, once the view's size is known;
// nothing is made, nor handed to the bay, while the window is minimised.
void ControllerConsoleTest::viewsPicturesMadeWhereDecoded()
{
    QTemporaryDir dir;
    const QSize phone(390, 844);
    const test::TestClip clip = test::makeClip(dir.path(), QStringLiteral("phone"), phone.width(), phone.height(), 12);
    QVERIFY(!clip.path.isEmpty());
    const QList<QByteArray> units = test::receiverUnits(clip.path);
    QCOMPARE(units.size(), 12);
    Rig rig;
    StageHomeWidget *home = rig.home;
    QTRY_VERIFY(home->isVisible());
    rig.connectPhone();
    stage::StripeSurface *surface = home->iphoneBay()->surface();
    media::VideoDecoder *decoder = rig.app.videoDecoder();
    QVERIFY(decoder);
    const QSize bay = home->iphoneBay()->frameSizeFor(phone);
    QVERIFY(!bay.isEmpty() && bay.width() < phone.width());

    // Where each frame leaves the decoder, before the queue to the GUI.
    QList<QSize> madeForBay;
    connect(
        decoder, &media::VideoDecoder::mirrorFrameReady, decoder,
        [&](const media::MirrorFramePtr &frame) { madeForBay.append(frame->holdsImageAt(bay) ? bay : QSize()); },
        Qt::DirectConnection);
    int next = 0;
    const auto decodeNext = [&] { QVERIFY(decoder->decode(units.at(next++))); };

    // The first frame tells the decoder the bay's size; the next are made
    // for it before they leave.
    decodeNext();
    QTRY_VERIFY(!surface->framePixmap.isNull());
    QCOMPARE(decoder->drawnSizes(phone), QList<QSize> {bay});
    QCOMPARE(madeForBay.last(), QSize());
    decodeNext();
    QCOMPARE(madeForBay.last(), bay);
    QTRY_COMPARE(surface->framePixmap.size(), bay);

    // Minimised: the bay keeps its last picture, nothing is made for it.
    rig.window->showMinimized();
    QTRY_VERIFY(rig.window->isMinimized());
    const qint64 shown = surface->framePixmap.cacheKey();
    decodeNext();
    QTRY_VERIFY(decoder->drawnSizes(phone).isEmpty());
    decodeNext();
    QCOMPARE(madeForBay.last(), QSize());
    QCOMPARE(surface->framePixmap.cacheKey(), shown);
    // Back: the next frames reach it again.
    rig.window->showNormal();
    QTRY_VERIFY(!rig.window->isMinimized());
    decodeNext();
    QTRY_VERIFY(surface->framePixmap.cacheKey() != shown);
    QTRY_COMPARE(decoder->drawnSizes(phone), QList<QSize> {bay});

    // The live layout: the live view's size instead of the bay's (here the
    // whole frame: the view draws it larger).
    rig.window->setMainPageLive(true);
    QTRY_VERIFY(rig.window->videoWidget->isVisible());
    decodeNext();
    const QSize live = rig.window->videoWidget->drawnSize(phone);
    QVERIFY(!live.isEmpty());
    QTRY_COMPARE(decoder->drawnSizes(phone), QList<QSize> {live});
    QList<bool> madeForLive;
    connect(
        decoder, &media::VideoDecoder::mirrorFrameReady, decoder,
        [&](const media::MirrorFramePtr &frame) { madeForLive.append(frame->holdsImageAt(live)); },
        Qt::DirectConnection);
    decodeNext();
    QCOMPARE(madeForLive, QList<bool> {true});
    QCOMPARE(madeForBay.last(), QSize());
    // The live view draws it.
    QTRY_VERIFY(rig.window->videoWidget->hasFrame());
}

void ControllerConsoleTest::shelfFromTheLibrary()
{
    Rig rig;
    StageHomeWidget *home = rig.home;
    const QString root = SettingsStore::instance().sessionsFolder();
    QVERIFY(QDir().mkpath(root));
    // Six sessions; the newest names a picture in another session's folder
    // (inside the sessions root, so the library itself accepts it).
    QImage poster(64, 36, QImage::Format_RGB32);
    poster.fill(Qt::magenta);
    QStringList dirs;
    for (int i = 0; i < 6; ++i) {
        const QString name = QStringLiteral("2026120%1_100000").arg(i + 1);
        const QString dir = QDir(root).filePath(name);
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(poster.save(QDir(dir).filePath(QStringLiteral("thumbnail.png"))));
        QJsonObject session {{QStringLiteral("session_id"), name},
                             {QStringLiteral("start_time"), QStringLiteral("2026-12-0%1T10:00:00").arg(i + 1)},
                             {QStringLiteral("thumbnail_path"), QStringLiteral("thumbnail.png")}};
        if (i == 5)
            session.insert(QStringLiteral("thumbnail_path"), QStringLiteral("../20261201_100000/thumbnail.png"));
        QFile file(QDir(dir).filePath(QStringLiteral("session.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(session).toJson());
        dirs << dir;
    }
    rig.app.sessionArchive()->refreshInBackground();
    QTRY_VERIFY_WITH_TIMEOUT(home->shelfTitle()->accessibleName() == QStringLiteral("Recent sessions: 6"), 20000);
    QGridLayout *grid = home->shelfGrid();
    QTRY_VERIFY(grid->itemAtPosition(0, 4));
    QCOMPARE(grid->itemAtPosition(0, 4)->widget()->objectName(), QStringLiteral("folderTile"));
    // Newest first; its picture from elsewhere is not shown, the next
    // card's own picture is.
    QWidget *newest = grid->itemAtPosition(0, 0)->widget();
    QWidget *next = grid->itemAtPosition(0, 1)->widget();
    auto magentaAt = [](QWidget *card) {
        const QImage image = card->grab().toImage();
        const QColor c = image.pixelColor(12, 40);
        return c.red() > 200 && c.blue() > 200 && c.green() < 60;
    };
    QVERIFY(!magentaAt(newest));
    QVERIFY(magentaAt(next));
    // A card opens its session.
    test::LogCapture log;
    qobject_cast<QAbstractButton *>(newest)->click();
    QCOMPARE(log.count(QStringLiteral("Session clicked:")), 1);
    QVERIFY(log.contains(dirs.at(5)));
    for (const QString &dir : dirs)
        QDir(dir).removeRecursively();
}

void ControllerConsoleTest::consoleNotWired()
{
    // A controller that has not wired its window: the console is not among
    // its views, its signals reach no handler, and the handlers that push
    // into it run all the same.
    VelmarinthApp app;
    QVERIFY(!app.libraryViews().consoleHome);
    test::LogCapture log;
    if (StageHomeWidget *home = app.mainWindow() ? app.mainWindow()->stageConsole : nullptr) {
        emit home->sourceChanged(QStringLiteral("region"));
        emit home->animateClicksToggled(true);
    }
    QCOMPARE(log.count(QStringLiteral("Console source changed:")), 0);
    QCOMPARE(log.count(QStringLiteral("Smart capture")), 0);
    app.onClientConnecting(QStringLiteral("Phone"));
    app.onClientConnected(QStringLiteral("Phone"));
    app.onMirrorFrameReady(phoneFrame(Qt::blue, 64, 128));
    app.onReceiverNameChanged(SettingsStore::instance().receiverName());
    app.onTeardown();
}

// The console's record button hands the take its options: Smart Capture's
// flags and the console's cursor style, which the take reads when it builds
// its capture. The iPhone strip's pen switches the live overlay's annotate
// tool, only once the pen's own click is over (a tool changed inside the
// click would take that click as the first stroke).
void ControllerConsoleTest::takeOptionsAndTheStripsPen()
{
    Rig rig;
    StageHomeWidget *home = rig.home;
    recording::DesktopRecordingController *desktop = rig.app.desktopRecording();
    QVERIFY(desktop);
    QTemporaryDir takeDir;
    QVERIFY(takeDir.isValid());
    test::QuietCaptureSource *source = nullptr;
    takeQuietly(desktop, source, takeDir.path());
    test::LogCapture log;
    QCOMPARE(desktop->cursorStyle(), -1); // none given before a take
    emit home->recordRequested(QStringLiteral("full"), false, false);
    QTRY_VERIFY_WITH_TIMEOUT(desktop->isRecording() && source, 20000);
    QCOMPARE(desktop->cursorStyle(), home->cursorStyle());
    QCOMPARE(log.count(QStringLiteral("cursorStyle=%1 ").arg(home->cursorStyle())), 1);
    desktop->requestStop();
    QTRY_VERIFY_WITH_TIMEOUT(!desktop->isRecording() && !desktop->isFinishing(), 60000);

    // The strip of an iPhone take (as the take's Focus chrome shows it).
    OverlayWidget *overlay = rig.app.liveOverlayWidget();
    QVERIFY(overlay);
    desktop->showIPhoneStrip(false);
    RecordingStrip *strip = rig.app.recordingStrip();
    QVERIFY(strip && strip->penChip());
    QString toolInsideTheClick = QStringLiteral("<unset>");
    QObject::connect(strip->penChip(), &QPushButton::clicked, overlay,
                     [&] { toolInsideTheClick = overlay->toolMode(); });
    strip->penChip()->click();
    QCOMPARE(toolInsideTheClick, QString()); // unchanged while the click runs
    QCOMPARE(overlay->toolMode(), QString());
    QCOMPARE(log.count(QStringLiteral("iPhoneStripAnnotate: setToolMode begin.")), 0);
    QTRY_COMPARE(overlay->toolMode(), QStringLiteral("annotate"));
    QCOMPARE(log.count(QStringLiteral("iPhoneStripAnnotate: setToolMode done.")), 1);
    strip->penChip()->click(); // off again
    QCOMPARE(overlay->toolMode(), QStringLiteral("annotate"));
    QTRY_COMPARE(overlay->toolMode(), QString());
    desktop->hideIPhoneStrip();
}

VELMARINTH_NETNS_TEST_MAIN(ControllerConsoleTest)
#include "tst_controller_console.moc"
