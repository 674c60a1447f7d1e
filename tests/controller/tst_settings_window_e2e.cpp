// The full-page settings of the real window and what they change, as a user
// works them: the real controller (started as the program starts it) and
// main window on a private desktop (Xvfb, openbox) of 2560 x 1440 with a
// sound server of its own, in a network of its own (the start-up announces
// the receiver), signed out. The page is opened from the top bar's gear and
// its sections from its list; controls are clicked through the window's own
// event path (QTest), keys typed and a path selected through the X server
// (xdotool). What the program stored is read by Python's json and its
// desktop takes by ffprobe.
//
// Covered: the Storage section's texts and its path that can be selected;
// the receiver-name field following a rename made in the sidebar, so that
// Enter there does not send the old name back; a desktop take recorded at
// the resolution and frame rate chosen in the Capture section (1080p at
// 60 fps from a 2560 x 1440 screen, then the screen's own size at 30).
#include "app/controller/VelmarinthApp.h"
#include "app/shell/Application.h"
#include "auth/AuthManager.h"
#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "gui/MainWindow.h"
#include "gui/RecordingStrip.h"
#include "gui/Sidebar.h"
#include "recording/capture/DesktopRecordingController.h"
#include "stage/StageHomeWidget.h"
#include "stage/StageSettingsPage.h"
#include "stage/StageTopBar.h"
#include "tests/controller/DesktopTestMain.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/ClickUntil.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/JsonFiles.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TestEnv.h"
#include "tests/support/netns/NetworkLab.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

using namespace velmarinth;
using velmarinth::test::readJsonByPython;

namespace {

test::DesktopSession *g_desktop = nullptr;
const QSize kScreen(2560, 1440);
// Every wait on the program is at least this long: a starved machine does
// everything late, never not at all.
constexpr int kWaitMs = 60000;

struct Probe {
    int width = 0;
    int height = 0;
    QString rate;
};

// ffprobe's size and frame rate of a recording's video (its stream's own
// rate: a loaded machine may drop a frame here and there, which the
// average would count).
Probe probe(const QString &mp4)
{
    QByteArray out;
    Probe p;
    if (test::runProcess(QStringLiteral("ffprobe"),
                         {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height,r_frame_rate",
                          "-of", "json", "file:" + mp4},
                         &out, 60000)
        != 0)
        return p;
    const QJsonObject stream = QJsonDocument::fromJson(out).object().value("streams").toArray().at(0).toObject();
    p.width = stream.value("width").toInt();
    p.height = stream.value("height").toInt();
    p.rate = stream.value("r_frame_rate").toString();
    return p;
}

} // namespace

class SettingsWindowTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void storageSectionNamesTheFolder();
    void receiverNameFollowsARenameElsewhere();
    void desktopTakeHasTheChosenFormat_data();
    void desktopTakeHasTheChosenFormat();

private:
    bool clickWidget(QWidget *w);
    bool clickUntil(QWidget *w, const std::function<bool()> &done);
    bool pressKeys(const QString &keys);
    // The settings page from the console's gear, on the section named.
    void openSection(const QString &name);
    stage::StageSettingsPage *page() const { return static_cast<stage::StageSettingsPage *>(m_window->settingsPage); }
    // The visible label of the page with exactly this text.
    QLabel *pageLabel(const QString &text) const;

    std::unique_ptr<test::PulseAudioServer> m_pulse;
    std::unique_ptr<test::ScreenReader> m_screen;
    QTemporaryDir m_dir;
    QString m_root;
    std::unique_ptr<VelmarinthApp> m_app;
    MainWindow *m_window = nullptr;
};

void SettingsWindowTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    QVERIFY(m_dir.isValid());
    QCOMPARE(g_desktop->x(QStringLiteral("xset"), {QStringLiteral("r"), QStringLiteral("off")}), 0);
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    m_pulse = std::make_unique<test::PulseAudioServer>();
    QString error;
    QVERIFY2(m_pulse->start(&error), qPrintable(error));
    m_pulse->exportToEnvironment();
    m_screen = std::make_unique<test::ScreenReader>(*g_desktop, kScreen, m_dir.path(), QStringLiteral("settings_"));
    m_root = m_dir.filePath(QStringLiteral("sessions"));
    QVERIFY(QDir().mkpath(m_root));
    SettingsStore::instance().save({{QStringLiteral("sessions_folder"), m_root},
                                    {QStringLiteral("receiver_name"), QStringLiteral("Studio Mac")},
                                    {QStringLiteral("update_feed_url"), QStringLiteral("http://127.0.0.1:9/appcast.xml")}});

    m_app = std::make_unique<VelmarinthApp>(VelmarinthApp::NetworkPorts::anyOnLoopback());
    m_window = m_app->mainWindow();
    QVERIFY(m_window);
    m_window->setGeometry(0, 0, 1600, 1000);
    m_window->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_window, kWaitMs));
    // As the program starts: the window shows, then the controller wires
    // its signals and starts its services.
    m_app->init();
    QVERIFY(page());
    // Signed out, the start-up ends on the sign-in page; the console is
    // where a signed-in user starts.
    QTRY_COMPARE_WITH_TIMEOUT(m_app->authManager()->state(), Auth::AuthState::SignedOut, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(m_window->currentPage(), MainWindow::WelcomePage, kWaitMs);
    m_window->showMainPage();
    QCOMPARE(m_screen->xdotool({"mousemove", "--sync", "2400", "1400"}), 0);
}

void SettingsWindowTest::cleanupTestCase()
{
    m_window = nullptr;
    m_app.reset();
}

bool SettingsWindowTest::clickWidget(QWidget *w)
{
    if (!w || !w->isVisible())
        return false;
    // Through the window's own event path (QTest), on the control where it
    // stands now: the page's sections switch in place under the pointer.
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, w->rect().center());
    return true;
}

bool SettingsWindowTest::clickUntil(QWidget *w, const std::function<bool()> &done)
{
    return test::clickUntil(w, [this](QWidget *target) { return clickWidget(target); }, done, kWaitMs);
}

bool SettingsWindowTest::pressKeys(const QString &keys)
{
    return m_screen->key(QString::number(m_window->winId()), keys, true);
}

void SettingsWindowTest::openSection(const QString &name)
{
    if (m_window->currentPage() != MainWindow::SettingsPage) {
        if (m_window->currentPage() != MainWindow::MainPage)
            m_window->showMainPage();
        QPushButton *gear = nullptr;
        for (QPushButton *b : m_window->stageTopBar->findChildren<QPushButton *>())
            if (b->accessibleName() == QStringLiteral("Settings"))
                gear = b;
        QVERIFY(gear);
        QTRY_VERIFY_WITH_TIMEOUT(gear->isVisible(), kWaitMs);
        QVERIFY(clickUntil(gear, [this] { return m_window->currentPage() == MainWindow::SettingsPage; }));
    }
    const int index = QStringList{QStringLiteral("Capture"), QStringLiteral("AirPlay"), QStringLiteral("Storage"),
                                  QStringLiteral("Account"), QStringLiteral("Updates")}
                          .indexOf(name);
    QVERIFY(index >= 0);
    QPushButton *item = nullptr;
    for (QPushButton *b : page()->findChildren<QPushButton *>())
        if (b->accessibleName() == name && b->isCheckable())
            item = b;
    QVERIFY(item);
    // The list's item may show checked while another section is up (the
    // page opens on the section it was asked for).
    QVERIFY(clickUntil(item, [this, index] { return page()->currentSection() == index; }));
}

QLabel *SettingsWindowTest::pageLabel(const QString &text) const
{
    for (QLabel *l : page()->findChildren<QLabel *>())
        if (l->isVisible() && l->text() == text)
            return l;
    return nullptr;
}

void SettingsWindowTest::storageSectionNamesTheFolder()
{
    openSection(QStringLiteral("Storage"));
    QTRY_VERIFY_WITH_TIMEOUT(page()->chooseFolderButton()->isVisible(), kWaitMs);
    QVERIFY(pageLabel(QStringLiteral("STORAGE")) || pageLabel(QStringLiteral("Storage")));
    QVERIFY(pageLabel(QStringLiteral("Sessions folder")));
    QPushButton *choose = page()->chooseFolderButton();
    QCOMPARE(choose->text(), QStringLiteral("Choose\u2026"));
    QCOMPARE(choose->accessibleName(), QStringLiteral("Choose sessions folder"));
    QCOMPARE(choose->toolTip(), QStringLiteral("Pick the folder where new recordings and sessions are saved."));
    QLabel *caption = pageLabel(QStringLiteral(
        "Moving the folder only changes where new sessions are saved \u2014 existing recordings stay where they are."));
    QVERIFY(caption);
    // Under the button's row, 16 px of room first.
    QVERIFY(caption->mapToGlobal(QPoint()).y() >= choose->mapToGlobal(QPoint(0, choose->height())).y() + 16);

    // The folder shows as a path the user can select and copy: a double
    // click takes a word of it.
    QLabel *path = page()->pathLabel();
    QVERIFY(path->isVisible());
    QVERIFY(!path->text().isEmpty());
    QVERIFY(!path->hasSelectedText());
    const QPoint at = path->mapToGlobal(QPoint(path->fontMetrics().horizontalAdvance(path->text()) / 2, path->height() / 2));
    QCOMPARE(m_screen->xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}), 0);
    QCOMPARE(m_screen->xdotool({"click", "--repeat", "2", "--delay", "80", "1"}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(path->hasSelectedText(), kWaitMs);
    QVERIFY(path->text().contains(path->selectedText()));
}

void SettingsWindowTest::receiverNameFollowsARenameElsewhere()
{
    openSection(QStringLiteral("AirPlay"));
    QLineEdit *field = page()->receiverNameEdit();
    QTRY_VERIFY_WITH_TIMEOUT(field->isVisible(), kWaitMs);
    QCOMPARE(field->text(), QStringLiteral("Studio Mac"));

    // Renamed in the sidebar's settings (typed into its field, Enter).
    QLineEdit *other = m_window->sidebar->receiverNameEdit;
    QVERIFY(other);
    other->selectAll();
    QTest::keyClicks(other, QStringLiteral("Kitchen Display"));
    QTest::keyClick(other, Qt::Key_Return);
    QTRY_COMPARE_WITH_TIMEOUT(SettingsStore::instance().receiverName(), QStringLiteral("Kitchen Display"), kWaitMs);
    // The page's field shows it, and so does its hint.
    QCOMPARE(field->text(), QStringLiteral("Kitchen Display"));
    QVERIFY(page()->connectHintLabel()->text().contains(QStringLiteral("Kitchen Display")));

    // Enter in the page's field keeps the new name.
    QSignalSpy sent(page(), &stage::StageSettingsPage::receiverNameChanged);
    QVERIFY(clickUntil(field, [field] { return field->hasFocus(); }));
    QVERIFY(pressKeys(QStringLiteral("End")));
    QVERIFY(pressKeys(QStringLiteral("Return")));
    QTRY_VERIFY_WITH_TIMEOUT(!sent.isEmpty(), kWaitMs);
    QCOMPARE(sent.last().at(0).toString(), QStringLiteral("Kitchen Display"));
    QCOMPARE(SettingsStore::instance().receiverName(), QStringLiteral("Kitchen Display"));
    QCOMPARE(readJsonByPython(AppPaths::settingsPath()).value("receiver_name").toString(),
             QStringLiteral("Kitchen Display"));
}

void SettingsWindowTest::desktopTakeHasTheChosenFormat_data()
{
    QTest::addColumn<QString>("resolution");
    QTest::addColumn<QString>("rate");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QString>("streamRate");
    QTest::addColumn<int>("fps");
    QTest::newRow("1080p at 60") << "Record at 1080p" << "Record at 60 frames per second" << QSize(1920, 1080) << "60/1"
                                 << 60;
    QTest::newRow("native at 30") << "Record at native resolution" << "Record at 30 frames per second"
                                  << QSize(2560, 1440) << "30/1" << 30;
}

void SettingsWindowTest::desktopTakeHasTheChosenFormat()
{
    QFETCH(QString, resolution);
    QFETCH(QString, rate);
    QFETCH(QSize, size);
    QFETCH(QString, streamRate);
    QFETCH(int, fps);

    // Chosen on the Capture section.
    openSection(QStringLiteral("Capture"));
    for (const QString &name : {resolution, rate}) {
        QPushButton *segment = nullptr;
        for (QPushButton *b : page()->findChildren<QPushButton *>())
            if (b->accessibleName() == name && b->isVisible())
                segment = b;
        QVERIFY2(segment, qPrintable(name));
        QVERIFY2(clickUntil(segment, [segment] { return segment->isChecked(); }),
                 qPrintable(QStringLiteral("%1 at %2, page %3, window shown %4")
                                .arg(name, test::describe(QRect(segment->mapToGlobal(QPoint()), segment->size())))
                                .arg(int(m_window->currentPage()))
                                .arg(m_window->isVisible())));
    }
    // Back to the console; its record bar takes the whole screen.
    QVERIFY(clickUntil(page()->backButton(), [this] { return m_window->currentPage() == MainWindow::MainPage; }));
    QVERIFY(pressKeys(QStringLiteral("ctrl+1")));
    recording::DesktopRecordingController *desktop = m_app->desktopRecording();
    QVERIFY(desktop);
    QPushButton *record = nullptr;
    for (QPushButton *b : m_window->stageConsole->findChildren<QPushButton *>())
        if (b->accessibleName() == QStringLiteral("Record") && b->isVisible())
            record = b;
    QVERIFY(record);
    const QStringList before = QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    QVERIFY(clickUntil(record, [desktop] { return desktop->isCountingDown() || desktop->isRecording(); }));
    QTRY_VERIFY_WITH_TIMEOUT(desktop->isRecording(), kWaitMs);
    // A second and a half of the take, by the take's own clock.
    QTRY_VERIFY_WITH_TIMEOUT(m_app->currentTakeElapsedMs() >= 1500, kWaitMs);
    RecordingStrip *strip = m_app->recordingStrip();
    QVERIFY(strip);
    QPushButton *stop = nullptr;
    for (QPushButton *b : strip->findChildren<QPushButton *>())
        if (b->text() == QStringLiteral("Stop"))
            stop = b;
    QVERIFY(stop);
    QTRY_VERIFY_WITH_TIMEOUT(stop->isVisible(), kWaitMs);
    QVERIFY(clickUntil(stop, [desktop] { return !desktop->isRecording(); }));
    QTRY_VERIFY_WITH_TIMEOUT(!desktop->isFinishing(), 2 * kWaitMs);

    // The new take's folder, its recording and its session.json.
    QStringList after = QDir(m_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &old : before)
        after.removeAll(old);
    QCOMPARE(after.size(), 1);
    const QString take = m_root + QLatin1Char('/') + after.first();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(take + QStringLiteral("/session.json")), kWaitMs);
    const Probe p = probe(take + QStringLiteral("/recording.mp4"));
    QCOMPARE(QSize(p.width, p.height), size);
    QCOMPARE(p.rate, streamRate);
    const QJsonObject session = readJsonByPython(take + QStringLiteral("/session.json"));
    QCOMPARE(session.value("fps").toInt(), fps);
    QCOMPARE(session.value("canvas").toString(), QStringLiteral("%1x%2").arg(size.width()).arg(size.height()));
    // The take opens in the editor afterwards; the next case starts from
    // the console.
    QTRY_COMPARE_WITH_TIMEOUT(m_window->currentPage(), MainWindow::StagePage, kWaitMs);
    m_window->showMainPage();
}

int main(int argc, char *argv[])
{
    // Before any thread exists: the program announces its receiver.
    test::NetworkLab::enterPrivateNetwork();
    return test::runOnPrivateDesktop<SettingsWindowTest>(argc, argv, kScreen, g_desktop, __FILE__);
}

#include "tst_settings_window_e2e.moc"
