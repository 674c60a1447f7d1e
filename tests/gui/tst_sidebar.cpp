// The sidebar offscreen: the page rule, opening and closing, the header's
// connection states, the settings page (what building, typing, switching and
// choosing a folder emit and store), the device lists from a given device
// source, the microphone-test controls, and the account section.

#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/AccountChip.h"
#include "gui/GearButton.h"
#include "gui/Sidebar.h"
#include "tests/support/TestMain.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMutex>
#include <QSemaphore>
#include <QThread>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QVBoxLayout>

#include <atomic>
#include <memory>

using namespace velmarinth;

namespace {

// Every signal of the settings page, counted together.
struct SettingsSpies {
    // The spies attach to a finished sidebar, so they count what happens after this point and miss
    // anything emitted while it was being built.
    explicit SettingsSpies(Sidebar *s)
        : name(s, &Sidebar::receiverNameChanged)
        , pin(s, &Sidebar::pinToggleChanged)
        , audio(s, &Sidebar::systemAudioChanged)
        , analytics(s, &Sidebar::analyticsToggleChanged)
        , folder(s, &Sidebar::sessionsFolderChanged)
        , clarity(s, &Sidebar::voiceClarityChanged)
        , echo(s, &Sidebar::echoCancellationChanged)
        , camera(s, &Sidebar::cameraDeviceChanged)
        , mic(s, &Sidebar::micDeviceChanged)
    {
    }
    // Zero means the page stayed silent on these nine signals. A signal added to the struct must
    // be added here too, or the silence checks will not notice it.
    int total() const
    {
        return name.count() + pin.count() + audio.count() + analytics.count() + folder.count() + clarity.count()
            + echo.count() + camera.count() + mic.count();
    }
    QSignalSpy name, pin, audio, analytics, folder, clarity, echo, camera, mic;
};

// The device lists a test hands out, changed between reads with set(). The
// source holds them with the test, since a read may still be running on the
// reader thread when the test's sidebar and locals are gone.
struct FixedDevices {
    // Takes the lock because the reader thread may be copying a list at this moment. Both lists
    // change under one lock, but a read fetches cameras and microphones in two separate calls, so
    // a set() between them can give it the old cameras and the new microphones.
    void set(const QList<CaptureDevice> &cams, const QList<CaptureDevice> &mics)
    {
        QMutexLocker lock(&mutex);
        cameras = cams;
        microphones = mics;
    }
    QMutex mutex;
    QList<CaptureDevice> cameras;
    QList<CaptureDevice> microphones;
};

// Each lambda holds its own shared_ptr, which keeps the lists and the mutex alive for as long as
// the source or a copy of it exists. The lists are copied out under the lock, so a later set()
// does not touch what a read has returned.
CaptureDeviceSource fixedDevices(const std::shared_ptr<FixedDevices> &lists)
{
    CaptureDeviceSource source;
    source.cameras = [lists] {
        QMutexLocker lock(&lists->mutex);
        return lists->cameras;
    };
    source.microphones = [lists] {
        QMutexLocker lock(&lists->mutex);
        return lists->microphones;
    };
    return source;
}

// For tests whose devices stay the same: nobody outside the source keeps the lists, so they cannot
// be changed afterwards.
CaptureDeviceSource fixedDevices(const QList<CaptureDevice> &cameras, const QList<CaptureDevice> &microphones)
{
    auto lists = std::make_shared<FixedDevices>();
    lists->set(cameras, microphones);
    return fixedDevices(lists);
}

// A device source whose reads wait for the test to let each one through and
// then give the next of the lists queued for them. Shared, since a read may
// still be running on the reader thread when the test's sidebar is gone.
struct GatedDevices {
    // Starts with no permits, so a camera read waits until the test calls release(); each camera
    // read uses up one permit.
    QSemaphore gate;
    // Guards cameraLists and microphones. The tests fill both before the first read is asked for;
    // after that the reads themselves take lists off the queue.
    QMutex mutex;
    QList<QList<CaptureDevice>> cameraLists; // one per read, the last repeats
    QList<CaptureDevice> microphones;
    // Camera reads that have got past the gate. Atomic, since the test polls it while the reader
    // thread raises it.
    std::atomic<int> reads {0};
    // Once true it stays true, so one read on the wrong thread shows up however many correct ones
    // follow.
    std::atomic<bool> readOnGuiThread {false};

    // Builds a source whose camera read is gated while the microphone read returns at once. The
    // lambdas share the state, so it outlives the test if a read is still waiting.
    static CaptureDeviceSource source(const std::shared_ptr<GatedDevices> &state)
    {
        CaptureDeviceSource s;
        s.cameras = [state] {
            state->readOnGuiThread = state->readOnGuiThread || QThread::currentThread() == qApp->thread();
            // Bounded, so a read made on the GUI thread by mistake ends the
            // test with a failure instead of hanging it.
            state->gate.tryAcquire(1, 30000);
            QMutexLocker lock(&state->mutex);
            // Takes lists in order and keeps the last one. With A and B queued, three reads give
            // A, B, B. With nothing queued, value(0) gives an empty list instead of reading out of
            // range.
            const QList<CaptureDevice> list = state->cameraLists.size() > 1 ? state->cameraLists.takeFirst()
                                                                            : state->cameraLists.value(0);
            // Raised before the list is handed back, so a test that sees the count go up cannot
            // yet assume that the sidebar has the result; it has to wait for deviceListsLoading()
            // as well.
            ++state->reads;
            return list;
        };
        s.microphones = [state] {
            QMutexLocker lock(&state->mutex);
            return state->microphones;
        };
        return s;
    }
};

// Reads the settings from disk instead of asking SettingsStore, so a test can tell what was really
// written. A file that cannot be opened gives an empty object, and a lookup in that gives an empty
// string.
QJsonObject settingsJson()
{
    QFile file(AppPaths::settingsPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Finds a button that is looked up by its accessible name. Returns the first match, or null if
// there is none.
QPushButton *buttonNamed(Sidebar &sidebar, const QString &accessibleName)
{
    for (QPushButton *button : sidebar.findChildren<QPushButton *>())
        if (button->accessibleName() == accessibleName)
            return button;
    return nullptr;
}

} // namespace

// The stored settings are shared by these tests and there is no init() to reset them, so a test
// that writes QSettings keys removes them again at its end. A test added here should do the same,
// or later ones start from its values.
class SidebarTest : public QObject {
    Q_OBJECT
private slots:
    void pageRule_data();
    void pageRule();
    void gearFillsTheListsOnce();
    void closeThenOpenQuicklyEndsOpen();
    void repeatedOpenOrCloseEmitsNothing();
    void connectionStateColours_data();
    void connectionStateColours();
    void buildingEmitsNothing();
    void receiverNameCommits();
    void voiceSwitchesWriteBeforeTheSignal();
    void sessionsFolder();
    void unwritableSettingsShowTheWarning();
    void deviceLists();
    void noDevices();
    void devicesReadOffTheGuiThread();
    void onlyTheNewestReadFills();
    void readOutlivesTheSidebar();
    void micLevel_data();
    void micLevel();
    void micTestLabelColours_data();
    void micTestLabelColours();
    void focusModeSwitch();
    void accountSection();
    void initials_data();
    void initials();
    void chipClicks();
    void switchTogglesOnItsText();
};

void SidebarTest::pageRule_data()
{
    QTest::addColumn<bool>("settingsOpen");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("feedItems");
    QTest::addColumn<int>("page");
    for (int settings = 0; settings < 2; ++settings)
        for (int conn = 0; conn < 2; ++conn)
            for (int items : {0, 2}) {
                // The settings page wins over everything else; otherwise a connection or at least
                // one feed item is enough for page 1. For example, settings 0, connected 0 and
                // items 2 give page 1, while 0, 0 and 0 give page 0. The loops make eight rows.
                const int page = settings ? 2 : (conn || items) ? 1 : 0;
                QTest::addRow("settings=%d connected=%d items=%d", settings, conn, items)
                    << bool(settings) << bool(conn) << items << page;
            }
}

void SidebarTest::pageRule()
{
    QFETCH(bool, settingsOpen);
    QFETCH(bool, connected);
    QFETCH(int, feedItems);
    QFETCH(int, page);
    Sidebar sidebar;
    // An empty source keeps the gear click from listing the real devices of the machine running
    // the test.
    sidebar.setDeviceSource(fixedDevices({}, {}));
    QCOMPARE(sidebar.pageStack->currentIndex(), 0);
    for (int i = 0; i < feedItems; ++i)
        sidebar.feedLayout->insertWidget(0, new QLabel(QStringLiteral("tile")));
    // Two tiles must count as two, whatever else the feed layout may hold.
    QCOMPARE(sidebar.feedItemCount(), feedItems);
    if (connected)
        sidebar.updateConnectionState(QStringLiteral("Connected: Phone"), QStringLiteral("connected"));
    if (settingsOpen)
        sidebar.gearButton->click();
    // The tiles were put straight into the layout, so the page rule has to be applied by hand
    // here.
    sidebar.updatePage();
    QCOMPARE(sidebar.pageStack->currentIndex(), page);
    // Leaving the settings page goes back by the same rule.
    sidebar.closeSettingsPage();
    QCOMPARE(sidebar.pageStack->currentIndex(), (connected || feedItems) ? 1 : 0);
    QVERIFY(!sidebar.gearButton->active);
}

void SidebarTest::gearFillsTheListsOnce()
{
    Sidebar sidebar;
    // Written by the camera read on the reader thread and captured by reference. The test reads it
    // after loading has ended, when the one read is over.
    int fills = 0;
    CaptureDeviceSource source;
    source.cameras = [&fills] {
        ++fills;
        return QList<CaptureDevice> {{"cam-a", QStringLiteral("Camera A"), true}};
    };
    source.microphones = [] { return QList<CaptureDevice> {{"mic-a", QStringLiteral("Mic A"), true}}; };
    sidebar.setDeviceSource(source);
    // Before the page is first opened no read has been made, and the list says so with a
    // placeholder.
    QCOMPARE(sidebar.cameraCombo->itemText(0), QStringLiteral("Select to detect cameras\u2026"));
    sidebar.gearButton->click();
    QVERIFY(sidebar.gearButton->active);
    QCOMPARE(sidebar.pageStack->currentIndex(), 2);
    // A second click closes the page and a third opens it again, while the first read may still be
    // running. The reopening must not ask for another read, which the count of one below checks.
    sidebar.gearButton->click();
    QCOMPARE(sidebar.pageStack->currentIndex(), 0);
    sidebar.gearButton->click();
    // The one read runs off the GUI thread; its lists arrive later.
    QTRY_VERIFY_WITH_TIMEOUT(!sidebar.deviceListsLoading(), 30000);
    QCOMPARE(fills, 1);
    QCOMPARE(sidebar.currentCameraId(), QByteArray("cam-a"));
    // Hiding the gear while the page is open leaves the page first.
    sidebar.setSettingsButtonVisible(false);
    // An open page with no gear to close it would trap the user there, so hiding the button also
    // closes the page.
    QVERIFY(!sidebar.settingsOpen);
    QCOMPARE(sidebar.pageStack->currentIndex(), 0);
    QVERIFY(sidebar.gearButton->isHidden());
}

void SidebarTest::closeThenOpenQuicklyEndsOpen()
{
    // The sidebar needs a shown parent: the isVisible() checks below would fail under a hidden
    // one.
    QWidget host;
    auto *sidebar = new Sidebar(&host);
    host.show();
    QSignalSpy closed(sidebar, &Sidebar::sidebarClosed);
    QSignalSpy opened(sidebar, &Sidebar::sidebarOpened);
    sidebar->closeSidebar();
    QCOMPARE(closed.count(), 1); // at once, while the animation runs
    QVERIFY(sidebar->isVisible());
    // Reopens while the closing animation is still under way. The end of that animation hides the
    // sidebar, so it must not take effect any more once the sidebar has been asked to open.
    sidebar->openSidebar();
    QCOMPARE(opened.count(), 1);
    // Past both animations: open, 380 wide, visible. The width reaches 380
    // only when the opening animation ends, however late its frames come.
    QTRY_COMPARE_WITH_TIMEOUT(sidebar->width(), 380, 10000);
    QVERIFY(sidebar->isOpen());
    QVERIFY(sidebar->isVisible());

    sidebar->closeSidebar();
    QTRY_VERIFY_WITH_TIMEOUT(sidebar->isHidden(), 5000);
    // Hidden at the end, and ready to open at full width.
    QCOMPARE(sidebar->maximumWidth(), 380);
}

// A new sidebar counts as open, so openSidebar() has nothing to do. The second closeSidebar()
// comes while the first is still closing and must not report again.
void SidebarTest::repeatedOpenOrCloseEmitsNothing()
{
    Sidebar sidebar;
    QSignalSpy closed(&sidebar, &Sidebar::sidebarClosed);
    QSignalSpy opened(&sidebar, &Sidebar::sidebarOpened);
    sidebar.openSidebar();
    QCOMPARE(opened.count(), 0);
    sidebar.closeSidebar();
    sidebar.closeSidebar();
    QCOMPARE(closed.count(), 1);
}

// The state is matched exactly, case included: "Connected" gets the same grey dot and text as an
// empty state and does not count as a connection.
void SidebarTest::connectionStateColours_data()
{
    QTest::addColumn<QString>("state");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<QString>("dot");
    QTest::addColumn<QString>("text");
    QTest::newRow("connected") << "connected" << true << "#34D399" << "#FFFFFF";
    QTest::newRow("connecting") << "connecting" << false << "#FBBF24" << "#a1a1aa";
    QTest::newRow("capital C is idle") << "Connected" << false << "#71717a" << "#71717a";
    QTest::newRow("empty") << "" << false << "#71717a" << "#71717a";
}

// Sets a status text with tags and an overlong name, then checks the colours by looking for the
// declaration inside each style sheet, so other rules in the sheet may change freely.
void SidebarTest::connectionStateColours()
{
    QFETCH(QString, state);
    QFETCH(bool, connected);
    QFETCH(QString, dot);
    QFETCH(QString, text);
    Sidebar sidebar;
    // Text from a sender is shown as it is, never as markup.
    const QString status = QStringLiteral("Connected: <b>Bob's</b> iPhone with a very long name that never fits");
    sidebar.updateConnectionState(status, state);
    QCOMPARE(sidebar.statusLabel->text(), status);
    QCOMPARE(sidebar.statusLabel->textFormat(), Qt::PlainText);
    QCOMPARE(sidebar.connected, connected);
    QVERIFY(sidebar.statusDot->styleSheet().contains(QStringLiteral("background-color: ") + dot));
    QVERIFY(sidebar.statusLabel->styleSheet().contains(QStringLiteral("color: ") + text));
    // The connection state alone moves the sidebar from page 0 to page 1, with no feed items and
    // no call to updatePage().
    QCOMPARE(sidebar.pageStack->currentIndex(), connected ? 1 : 0);
    // The long name must not stretch the sidebar past its fixed 380.
    QCOMPARE(sidebar.width(), 380);
}

void SidebarTest::buildingEmitsNothing()
{
    // Signals connected before the page exists would be missed by a spy,
    // so the check is that the values start where the stores say and that
    // nothing fires after construction's events run.
    QSettings().setValue(QStringLiteral("Audio/voiceClarity"), false);
    QSettings().setValue(QStringLiteral("FocusMode/enabled"), true);
    SettingsStore::instance().save({{QStringLiteral("receiver_name"), QStringLiteral("Studio")},
                                    {QStringLiteral("require_pin"), true},
                                    {QStringLiteral("analytics_enabled"), false}});
    // Built after the values are stored, since the checks below are about what a new page loads.
    Sidebar sidebar;
    SettingsSpies spies(&sidebar);
    QTest::qWait(1300); // longer than the receiver-name pause
    QCOMPARE(spies.total(), 0);
    QVERIFY(!sidebar.voiceClaritySwitch->isChecked());
    // This test stores nothing for echo cancellation, and the switch is expected to be on in that
    // case.
    QVERIFY(sidebar.echoCancellationSwitch->isChecked());
    QVERIFY(sidebar.focusModeSwitch->isChecked());
    QVERIFY(sidebar.pinSwitch->isChecked());
    QVERIFY(!sidebar.analyticsSwitch->isChecked());
    QVERIFY(sidebar.systemAudioSwitch->isChecked());
    QCOMPARE(sidebar.receiverNameEdit->text(), QStringLiteral("Studio"));
    // Shortcut and platform wording of this system.
    QVERIFY(sidebar.focusModeSwitch->toolTip().contains(QStringLiteral("Ctrl+Shift+F")));
    // Goes through the labels the page has, so wording added later is checked as well. U+2318 is
    // the Mac's Command sign.
    for (QLabel *label : sidebar.findChildren<QLabel *>()) {
        QVERIFY2(!label->text().contains(QStringLiteral("Mac")), qPrintable(label->text()));
        QVERIFY2(!label->text().contains(QChar(0x2318)), qPrintable(label->text()));
    }
    QSettings().remove(QStringLiteral("Audio/voiceClarity"));
    QSettings().remove(QStringLiteral("FocusMode/enabled"));
}

void SidebarTest::receiverNameCommits()
{
    Sidebar sidebar;
    // Shortens the pause after typing to 200 ms so that the test need not wait for the normal one.
    sidebar.setReceiverNameDelay(200);
    QSignalSpy name(&sidebar, &Sidebar::receiverNameChanged);
    sidebar.receiverNameEdit->setText(QStringLiteral("  Kitchen  "));
    // The second edit comes within the pause, so the two give one signal with the last text;
    // "Kitchen" is not sent on its own.
    sidebar.receiverNameEdit->setText(QStringLiteral("  Kitchen TV  "));
    QTRY_COMPARE_WITH_TIMEOUT(name.count(), 1, 5000);
    QCOMPARE(name.first().first().toString(), QStringLiteral("Kitchen TV"));
    // Stands in for Enter or leaving the field. It commits at once, without the pause, and reports
    // the name again even though it has not changed.
    emit sidebar.receiverNameEdit->editingFinished();
    QCOMPARE(name.count(), 2);
    QCOMPARE(name.last().first().toString(), QStringLiteral("Kitchen TV"));
    // Blanks commit nothing and leave the field alone.
    sidebar.receiverNameEdit->setText(QStringLiteral("   "));
    emit sidebar.receiverNameEdit->editingFinished();
    // Twice the pause of 200 ms, so a timer left running by the blank text would have fired by
    // now.
    QTest::qWait(400);
    QCOMPARE(name.count(), 2);
    QCOMPARE(sidebar.receiverNameEdit->text(), QStringLiteral("   "));
}

// The slots read QSettings while the signal is being delivered, so they see the new value just
// when the sidebar wrote it before emitting. With the order reversed they would read the old value
// or none, and a receiver that reloads its settings on the signal would miss the change.
void SidebarTest::voiceSwitchesWriteBeforeTheSignal()
{
    Sidebar sidebar;
    QVariant seenClarity, seenEcho;
    connect(&sidebar, &Sidebar::voiceClarityChanged, this,
            [&] { seenClarity = QSettings().value(QStringLiteral("Audio/voiceClarity")); });
    connect(&sidebar, &Sidebar::echoCancellationChanged, this,
            [&] { seenEcho = QSettings().value(QStringLiteral("Audio/echoCancellation")); });
    // Voice clarity is compared with the opposite of its starting state; echo cancellation is
    // taken to start on, so one click must store false.
    const bool clarity = sidebar.voiceClaritySwitch->isChecked();
    QTest::mouseClick(sidebar.voiceClaritySwitch, Qt::LeftButton);
    QTest::mouseClick(sidebar.echoCancellationSwitch, Qt::LeftButton);
    QCOMPARE(seenClarity, QVariant(!clarity));
    QCOMPARE(seenEcho, QVariant(false));
    QSettings().remove(QStringLiteral("Audio"));
}

void SidebarTest::sessionsFolder()
{
    // Placed under the home folder to get the shortened label: the home part becomes "~" and the
    // rest stays, so <home>/sessions-AbC123 reads ~/sessions-AbC123.
    QTemporaryDir inHome(QDir::homePath() + QStringLiteral("/sessions-XXXXXX"));
    QVERIFY(inHome.isValid());
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), inHome.path()}});
    Sidebar sidebar;
    QSignalSpy folder(&sidebar, &Sidebar::sessionsFolderChanged);
    QCOMPARE(sidebar.sessionsFolderLabel->text(), QStringLiteral("~") + inHome.path().mid(QDir::homePath().size()));
    // Tips take markup: the path is converted, so it reads as written.
    QCOMPARE(sidebar.sessionsFolderLabel->toolTip(), Qt::convertFromPlainText(inHome.path(), Qt::WhiteSpaceNormal));
    QCOMPARE(sidebar.sessionsFolderLabel->textFormat(), Qt::PlainText);

    // The same folder: nothing emitted, settings.json untouched.
    const QDateTime before = QFileInfo(AppPaths::settingsPath()).lastModified();
    QString offered;
    // Replaces the folder dialog, which would wait for a user. It notes the folder offered as the
    // starting point and gives the same one back.
    sidebar.setFolderChooser([&](const QString &current) {
        offered = current;
        return current;
    });
    // Lets the clock move on, so that a rewrite of settings.json would get a later time than the
    // one noted above.
    QTest::qWait(20);
    sidebar.chooseFolderButton->click();
    QCOMPARE(offered, inHome.path());
    QCOMPARE(folder.count(), 0);
    QCOMPARE(QFileInfo(AppPaths::settingsPath()).lastModified(), before);
    // Cancelled: nothing.
    sidebar.setFolderChooser([](const QString &) { return QString(); });
    sidebar.chooseFolderButton->click();
    QCOMPARE(folder.count(), 0);

    // A different folder takes the full path: one signal, the new path on disk and in the tip, and
    // no warning, since the write worked.
    QTemporaryDir elsewhere;
    sidebar.setFolderChooser([&](const QString &) { return elsewhere.path(); });
    sidebar.chooseFolderButton->click();
    QCOMPARE(folder.count(), 1);
    QCOMPARE(folder.first().first().toString(), elsewhere.path());
    QCOMPARE(settingsJson().value(QStringLiteral("sessions_folder")).toString(), elsewhere.path());
    QCOMPARE(sidebar.sessionsFolderLabel->toolTip(), Qt::convertFromPlainText(elsewhere.path(), Qt::WhiteSpaceNormal));
    QVERIFY(sidebar.saveWarningLabel->isHidden());
}

void SidebarTest::unwritableSettingsShowTheWarning()
{
    // A settings file that cannot be replaced (a folder in its place): the
    // choice holds for this run and the page says so.
    const QString path = AppPaths::settingsPath();
    // Keeps the file's content so that the end of the test can put it back; a file that cannot be
    // opened is kept as empty.
    const QByteArray saved = [&] {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    QFile::remove(path);
    // The folder at the file's path holds another folder, so it is not empty and cannot simply be
    // removed or replaced by a file.
    QVERIFY(QDir().mkpath(path + QStringLiteral("/blocker")));
    Sidebar sidebar;
    QTemporaryDir chosen;
    sidebar.setFolderChooser([&](const QString &) { return chosen.path(); });
    QSignalSpy folder(&sidebar, &Sidebar::sessionsFolderChanged);
    sidebar.chooseFolderButton->click();
    // A failed write does not hold back the signal: receivers still learn of the new folder.
    QCOMPARE(folder.count(), 1);
    QVERIFY(!sidebar.saveWarningLabel->isHidden());
    QCOMPARE(sidebar.saveWarningLabel->text(), QStringLiteral("Couldn\u2019t save this setting \u2014 it applies until you quit"));
    // The store answers with the new folder although the file could not be written, which is what
    // the warning promises.
    QCOMPARE(SettingsStore::instance().sessionsFolder(), chosen.path());
    // Clears the blocking folder and writes the old content back, as the tests after this one use
    // the same settings file.
    QDir(path).removeRecursively();
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(saved);
}

// Follows the selection through three reads: with nothing remembered, after a choice by the user,
// and after the chosen devices have gone. Each populateDeviceLists() returns before its lists
// arrive, so each is followed by a wait.
void SidebarTest::deviceLists()
{
    auto lists = std::make_shared<FixedDevices>();
    // The default device is second in both lists, so a sidebar that simply took the first entry
    // would fail.
    lists->set({{"cam-1", QStringLiteral("Front"), false}, {"cam-2", QStringLiteral("Desk"), true}},
               {{"mic-1", QStringLiteral("Headset"), false}, {"mic-2", QStringLiteral("Array"), true}});
    Sidebar sidebar;
    sidebar.setDeviceSource(fixedDevices(lists));
    SettingsSpies spies(&sidebar);
    sidebar.populateDeviceLists();
    QTRY_VERIFY_WITH_TIMEOUT(!sidebar.deviceListsLoading(), 30000);
    // Nothing remembered: the system defaults, silently.
    QCOMPARE(sidebar.currentCameraId(), QByteArray("cam-2"));
    QCOMPARE(sidebar.currentMicId(), QByteArray("mic-2"));
    QCOMPARE(spies.total(), 0);
    // A user choice is reported, and remembered across a refill.
    sidebar.cameraCombo->setCurrentIndex(0);
    sidebar.micCombo->setCurrentIndex(0);
    // The index set here counts as a user choice, whereas the selection made during a fill must
    // not emit. Mixing up the two would report a device change on each refill.
    QCOMPARE(spies.camera.count(), 1);
    QCOMPARE(spies.camera.first().first().toByteArray(), QByteArray("cam-1"));
    QCOMPARE(spies.mic.first().first().toByteArray(), QByteArray("mic-1"));
    sidebar.populateDeviceLists();
    QTRY_VERIFY_WITH_TIMEOUT(!sidebar.deviceListsLoading(), 30000);
    QCOMPARE(sidebar.currentCameraId(), QByteArray("cam-1"));
    QCOMPARE(sidebar.currentMicId(), QByteArray("mic-1"));
    // Both vanished: back to the defaults, still silently.
    lists->set({{"cam-3", QStringLiteral("USB"), false}, {"cam-2", QStringLiteral("Desk"), true}},
               {{"mic-3", QStringLiteral("USB mic"), false}, {"mic-2", QStringLiteral("Array"), true}});
    sidebar.populateDeviceLists();
    QTRY_VERIFY_WITH_TIMEOUT(!sidebar.deviceListsLoading(), 30000);
    QCOMPARE(sidebar.currentCameraId(), QByteArray("cam-2"));
    QCOMPARE(sidebar.currentMicId(), QByteArray("mic-2"));
    // Still the two choices made by hand, one camera and one microphone; neither refill added a
    // signal.
    QCOMPARE(spies.total(), 2);
    QCOMPARE(sidebar.cameraCombo->count(), 2);
}

void SidebarTest::noDevices()
{
    Sidebar sidebar;
    sidebar.setDeviceSource(fixedDevices({}, {}));
    QSignalSpy camera(&sidebar, &Sidebar::cameraDeviceChanged);
    QSignalSpy mic(&sidebar, &Sidebar::micDeviceChanged);
    sidebar.populateDeviceLists();
    QTRY_VERIFY_WITH_TIMEOUT(!sidebar.deviceListsLoading(), 30000);
    // The message is an ordinary entry in the combo, so the count is 1 and not 0, and the current
    // id is empty.
    QCOMPARE(sidebar.cameraCombo->count(), 1);
    QCOMPARE(sidebar.cameraCombo->itemText(0), QStringLiteral("No camera detected"));
    // The two kinds differ here: having no camera is reported once with an empty id, having no
    // microphone is not reported at all.
    QCOMPARE(camera.count(), 1);
    QCOMPARE(camera.first().first().toByteArray(), QByteArray());
    QCOMPARE(sidebar.micCombo->itemText(0), QStringLiteral("No microphone detected"));
    QCOMPARE(mic.count(), 0);
    QCOMPARE(sidebar.currentMicId(), QByteArray());
}

void SidebarTest::devicesReadOffTheGuiThread()
{
    auto devices = std::make_shared<GatedDevices>();
    // The outer list is the queue of reads and holds one entry, a list of two cameras, so the
    // second read in this test gets the same two.
    devices->cameraLists = {{{"cam-1", QStringLiteral("Front"), false}, {"cam-2", QStringLiteral("Desk"), true}}};
    devices->microphones = {{"mic-1", QStringLiteral("Headset"), true}};
    Sidebar sidebar;
    sidebar.setDeviceSource(GatedDevices::source(devices));
    SettingsSpies spies(&sidebar);

    // The page opens while the read is held: the lists say they are looking.
    sidebar.gearButton->click();
    QVERIFY(sidebar.settingsOpen);
    QCOMPARE(sidebar.pageStack->currentWidget(), sidebar.settingsPage);
    // No permit has been released yet, so the read cannot have finished and the loading state is
    // certain, not a matter of timing.
    QVERIFY(sidebar.deviceListsLoading());
    for (QComboBox *combo : {sidebar.cameraCombo, sidebar.micCombo}) {
        QCOMPARE(combo->count(), 1);
        QCOMPARE(combo->currentText(), QStringLiteral("Looking for devices\u2026"));
    }
    // The "Looking for devices" entry must not pass for a camera, so the id stays empty.
    QCOMPARE(sidebar.currentCameraId(), QByteArray());
    QCOMPARE(spies.total(), 0);

    // One permit lets just the first read through; the refill below waits for its own.
    devices->gate.release();
    QTRY_VERIFY_WITH_TIMEOUT(!sidebar.deviceListsLoading(), 30000);
    QVERIFY(!devices->readOnGuiThread);
    QCOMPARE(sidebar.cameraCombo->count(), 2);
    QCOMPARE(sidebar.currentCameraId(), QByteArray("cam-2"));
    QCOMPARE(sidebar.currentMicId(), QByteArray("mic-1"));
    QCOMPARE(spies.total(), 0);

    // A refill keeps the lists and the choice on show until it returns,
    // and the choice made meanwhile is the one kept.
    sidebar.populateDeviceLists();
    // Unlike the first read, a refill does not swap the lists for the "Looking" entry, so the user
    // can still choose.
    QVERIFY(sidebar.deviceListsLoading());
    QCOMPARE(sidebar.cameraCombo->count(), 2);
    sidebar.cameraCombo->setCurrentIndex(0);
    QCOMPARE(spies.camera.count(), 1);
    devices->gate.release();
    QTRY_VERIFY_WITH_TIMEOUT(!sidebar.deviceListsLoading(), 30000);
    QCOMPARE(sidebar.currentCameraId(), QByteArray("cam-1"));
    // The one signal is the user's own choice. The refill puts "cam-1" back although "cam-2" is
    // the default, and does so silently.
    QCOMPARE(spies.total(), 1);
    // One read for opening the page and one for the refill.
    QCOMPARE(devices->reads.load(), 2);
}

void SidebarTest::onlyTheNewestReadFills()
{
    // The first read finds no camera, which would announce "No camera
    // detected"; a second read asked before it returned finds one. Only the
    // second may fill the lists, so nothing is announced.
    auto devices = std::make_shared<GatedDevices>();
    devices->cameraLists = {{}, {{"cam-1", QStringLiteral("Front"), true}}};
    Sidebar sidebar;
    sidebar.setDeviceSource(GatedDevices::source(devices));
    QSignalSpy camera(&sidebar, &Sidebar::cameraDeviceChanged);
    // Both requests are made before a permit exists, so the first is out of date before it can
    // return.
    sidebar.populateDeviceLists();
    sidebar.populateDeviceLists();
    devices->gate.release(2);
    // Waits for both reads, so the outdated empty result has been produced before the check that
    // nothing was announced.
    QTRY_VERIFY_WITH_TIMEOUT(devices->reads.load() == 2, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(!sidebar.deviceListsLoading(), 30000);
    QCOMPARE(sidebar.currentCameraId(), QByteArray("cam-1"));
    QCOMPARE(sidebar.cameraCombo->count(), 1);
    QCOMPARE(camera.count(), 0);
}

// Deletes the sidebar while its read is held at the gate. The read then finishes with no sidebar
// to hand its lists to, which must neither crash nor stop later reads.
void SidebarTest::readOutlivesTheSidebar()
{
    auto devices = std::make_shared<GatedDevices>();
    devices->cameraLists = {{}};
    // On the heap, so that it can be destroyed in the middle of the test while the read is
    // waiting.
    auto *sidebar = new Sidebar;
    sidebar->setDeviceSource(GatedDevices::source(devices));
    sidebar->populateDeviceLists();
    // The source's lambdas share ownership of the state, so the waiting read can go on using it
    // after this.
    delete sidebar;
    devices->gate.release();
    QTRY_VERIFY_WITH_TIMEOUT(devices->reads.load() == 1, 30000);

    // Later pages still get their lists. Reads return in the order they
    // were asked, so the gone sidebar's lists are handed back (to nobody)
    // before these arrive.
    Sidebar next;
    QList<CaptureDevice> cameras {{"cam-9", QStringLiteral("Spare"), true}}, none;
    next.setDeviceSource(fixedDevices(cameras, none));
    next.populateDeviceLists();
    QTRY_VERIFY_WITH_TIMEOUT(!next.deviceListsLoading(), 30000);
    QCOMPARE(next.currentCameraId(), QByteArray("cam-9"));
}

// The level is held to 0 to 1 and shown as a whole percentage, cut off and not rounded: 0.999 is
// 99.9 and shows 99, while 1.7 shows 100. A value that is not a number shows 0.
void SidebarTest::micLevel_data()
{
    QTest::addColumn<float>("level");
    QTest::addColumn<int>("shown");
    QTest::newRow("above one") << 1.7f << 100;
    QTest::newRow("negative") << -0.2f << 0;
    QTest::newRow("not a number") << std::numeric_limits<float>::quiet_NaN() << 0;
    QTest::newRow("truncated") << 0.999f << 99;
    QTest::newRow("half") << 0.5f << 50;
}

void SidebarTest::micLevel()
{
    QFETCH(float, level);
    QFETCH(int, shown);
    Sidebar sidebar;
    // The bar is hidden outside a test, so the test is made active before a level is set.
    sidebar.setMicTestActive(true);
    QVERIFY(!sidebar.micLevelBar->isHidden());
    sidebar.setMicLevel(level);
    QCOMPARE(sidebar.micLevelBar->value(), shown);
    sidebar.setMicTestActive(false);
    QVERIFY(sidebar.micLevelBar->isHidden());
    // Ending the test also clears the bar, so the next one does not open with the last level of
    // this one.
    QCOMPARE(sidebar.micLevelBar->value(), 0);
}

// The hint is not used as it comes but mapped to the sidebar's own colours. Red gets the same grey
// as a hint that is no colour at all, so just green and orange stand out.
void SidebarTest::micTestLabelColours_data()
{
    QTest::addColumn<QString>("hint");
    QTest::addColumn<QString>("colour");
    QTest::newRow("green") << "#4CAF50" << "#2ECC6A";
    QTest::newRow("orange") << "#FF9800" << "#F5A623";
    QTest::newRow("red") << "#FF5252" << "#9A9EA8";
    QTest::newRow("invalid") << "nonsense" << "#9A9EA8";
}

void SidebarTest::micTestLabelColours()
{
    QFETCH(QString, hint);
    QFETCH(QString, colour);
    Sidebar sidebar;
    sidebar.setMicTestLabel(QStringLiteral("Recording\u2026 speak now"), hint);
    QVERIFY(!sidebar.micTestLabel->isHidden());
    QVERIFY(sidebar.micTestLabel->styleSheet().contains(QStringLiteral("color: ") + colour));
    // An empty text hides the label, whatever the hint.
    sidebar.setMicTestLabel(QString(), hint);
    QVERIFY(sidebar.micTestLabel->isHidden());
    sidebar.setMicTestButton(QStringLiteral("Stop"));
    // For the button an empty text is ignored instead, so it keeps "Stop" and is not left without
    // a caption.
    sidebar.setMicTestButton(QString());
    QCOMPARE(sidebar.micTestButton->text(), QStringLiteral("Stop"));
}

void SidebarTest::focusModeSwitch()
{
    Sidebar sidebar;
    const QString tip = sidebar.focusModeSwitch->toolTip();
    sidebar.setFocusModeAvailable(false);
    QVERIFY(!sidebar.focusModeSwitch->isEnabled());
    QCOMPARE(sidebar.focusModeSwitch->toolTip(), QStringLiteral("Connect your iPhone to use Focus Mode."));
    // Called twice on purpose: if the second call saved the current tip again, it would save the
    // "Connect your iPhone" text, and making the switch available would bring that back instead of
    // the real tip.
    sidebar.setFocusModeAvailable(false);
    sidebar.setFocusModeAvailable(true);
    QCOMPARE(sidebar.focusModeSwitch->toolTip(), tip);
    QSignalSpy toggled(sidebar.focusModeSwitch, &QCheckBox::toggled);
    // Setting the state from code flips the switch without toggled(), so code that listens for the
    // user's clicks does not react to it.
    sidebar.setFocusModeChecked(!sidebar.focusModeSwitch->isChecked());
    QCOMPARE(toggled.count(), 0);
}

// Goes from signed out to signed in and back. The isHidden() checks ask about each widget's own
// state, so they work although the sidebar is not shown.
void SidebarTest::accountSection()
{
    Sidebar sidebar;
    QVERIFY(sidebar.manageAccountButton->isHidden());
    QVERIFY(sidebar.signOutRow->isHidden());
    QVERIFY(!sidebar.signInButton->isHidden());
    const QString email = QStringLiteral("<i>jane.doe</i>@example.com");
    sidebar.setUserProfile(email);
    QCOMPARE(sidebar.accountTitleLabel->text(), email);
    QCOMPARE(sidebar.accountTitleLabel->textFormat(), Qt::PlainText);
    // Tags in an address are not markup: the tip reads them as written.
    QCOMPARE(sidebar.accountChip->toolTip(), Qt::convertFromPlainText(email, Qt::WhiteSpaceNormal));
    QVERIFY(!sidebar.manageAccountButton->isHidden());
    QVERIFY(!sidebar.signOutRow->isHidden());
    QVERIFY(!sidebar.signOutDivider->isHidden());
    QVERIFY(sidebar.signInButton->isHidden());
    QSignalSpy out(&sidebar, &Sidebar::signOutClicked);
    QSignalSpy manage(&sidebar, &Sidebar::manageAccountClicked);
    // The click must reach the sidebar's own signOutClicked, which is the signal its users connect
    // to.
    buttonNamed(sidebar, QStringLiteral("Sign out"))->click();
    sidebar.manageAccountButton->click();
    QCOMPARE(out.count(), 1);
    QCOMPARE(manage.count(), 1);
    // An empty address means signed out and must undo what the earlier call set, tip included.
    sidebar.setUserProfile(QString());
    QCOMPARE(sidebar.accountTitleLabel->text(), QStringLiteral("Not signed in"));
    QVERIFY(sidebar.accountTitleLabel->toolTip().isEmpty());
    QVERIFY(sidebar.signOutRow->isHidden());
}

// The part before the @ is split at dots, hyphens and underscores, and the first letters of the
// first two parts that are not empty are used. So "mary-ann.o" gives MA and "_bob" gives B. A name
// of one part gives its first two letters if it has them, and nothing before the @ gives "?".
// Without an @ the whole text is the name.
void SidebarTest::initials_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("initials");
    QTest::newRow("dotted") << "jane.doe@x.com" << "JD";
    QTest::newRow("hyphen first") << "mary-ann.o@x.com" << "MA";
    QTest::newRow("leading underscore") << "_bob@x.com" << "B";
    QTest::newRow("plain") << "jane@x.com" << "JA";
    QTest::newRow("one letter") << "x@x.com" << "X";
    QTest::newRow("at first") << "@x" << "?";
    QTest::newRow("empty") << "" << "?";
    QTest::newRow("no at") << "sam.k" << "SK";
}

void SidebarTest::initials()
{
    QFETCH(QString, email);
    QFETCH(QString, initials);
    QCOMPARE(initialsFromEmail(email), initials);
}

// Covers both sides of a left click: signed out it asks for sign-in and opens nothing, signed in
// it opens the popover and sends no further sign-in signal.
void SidebarTest::chipClicks()
{
    QWidget host;
    host.resize(400, 100);
    auto *chip = new AccountChip(&host);
    // Far enough to the right for the popover, 268 wide and lined up with the chip's right edge,
    // to extend left.
    chip->move(300, 10);
    host.show();
    QSignalSpy signIn(chip, &AccountChip::signInClicked);
    QSignalSpy manage(chip, &AccountChip::manageAccountClicked);
    QSignalSpy out(chip, &AccountChip::signOutClicked);
    QTest::mouseClick(chip, Qt::RightButton);
    QCOMPARE(signIn.count(), 0);
    QTest::mouseClick(chip, Qt::LeftButton);
    QCOMPARE(signIn.count(), 1);
    QVERIFY(!chip->popover());

    chip->setProfile(QStringLiteral("jane.doe@example.com"));
    QCOMPARE(chip->avatarLabel->text(), QStringLiteral("JD"));
    QTest::mouseClick(chip, Qt::LeftButton);
    QFrame *popover = chip->popover();
    QVERIFY(popover);
    QCOMPARE(signIn.count(), 1);
    const QPoint chipBottomRight = chip->mapToGlobal(QPoint(chip->width(), chip->height()));
    // QRect::right() is left + width - 1, so one is added to compare it with the chip's edge.
    QCOMPARE(popover->geometry().right() + 1, chipBottomRight.x());
    // The popover hangs 6 below the chip.
    QCOMPARE(popover->geometry().top(), chipBottomRight.y() + 6);
    QCOMPARE(popover->width(), 268);
    QPushButton *manageRow = nullptr;
    for (QPushButton *b : popover->findChildren<QPushButton *>())
        if (b->text() == QLatin1String("Manage account"))
            manageRow = b;
    QVERIFY(manageRow);
    // Turns null when the popover is destroyed. The plain pointer could not show that and must not
    // be used after the click.
    QPointer<QFrame> guard(popover);
    manageRow->click();
    QCOMPARE(manage.count(), 1);
    QCOMPARE(out.count(), 0);
    // Choosing an entry also gets rid of the popover, possibly not until the event loop runs
    // again, hence the wait.
    QTRY_VERIFY(guard.isNull());
}

void SidebarTest::switchTogglesOnItsText()
{
    Sidebar sidebar;
    QCheckBox *pin = sidebar.pinSwitch;
    const bool before = pin->isChecked();
    QSignalSpy spy(&sidebar, &Sidebar::pinToggleChanged);
    // The point is far from the knob, so this shows that the whole switch takes clicks and not
    // just its knob.
    QTest::mouseClick(pin, Qt::LeftButton, {}, QPoint(8, 12)); // on the "On"/"Off" text
    QCOMPARE(pin->isChecked(), !before);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.first().first().toBool(), !before);
    // The knob: x 35 off, 49 on.
    pin->setChecked(false);
    QImage off(pin->size(), QImage::Format_ARGB32);
    // A black ground, so a white pixel must come from the switch's own painting.
    off.fill(Qt::black);
    pin->render(&off);
    // Samples 7 in from the knob's left edge: 35 + 7 = 42 when off, and 49 + 7 = 56 when on.
    QCOMPARE(QColor(off.pixel(42, 12)), QColor(Qt::white));
    pin->setChecked(true);
    QImage on(pin->size(), QImage::Format_ARGB32);
    on.fill(Qt::black);
    pin->render(&on);
    QCOMPARE(QColor(on.pixel(56, 12)), QColor(Qt::white));
    // The knob must have left its old place; without this check, white painted in both places
    // would pass.
    QVERIFY(QColor(on.pixel(42, 12)) != QColor(Qt::white));
}

VELMARINTH_TEST_MAIN(SidebarTest)
#include "tst_sidebar.moc"
