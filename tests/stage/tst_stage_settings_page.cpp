// The stage's settings page, offscreen: sections and navigation, the
// receiver name's commit (after a pause, on Enter, trimmed, literal), the
// PIN switch, Focus Mode and "Check now" through the window's host
// interface, and the Storage section's folder change stored before it is
// announced, shown with "~" and sized as GNU find sums it — also when the
// folder changes while a walk is still running. The Capture section: voice
// processing and recording quality stored (read back by Python's
// configparser) before their signals, a stored value of unknown spelling
// shown as the default and left as it is, the device lists read only when
// the section is first seen, and the microphone test's slots. The Account
// section's two states, token figures and usage-data switch.

#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "foundation/ThreadHandOff.h"
#include "stage/StageSettingsHost.h"
#include "stage/StageSettingsPage.h"
#include "tests/support/TestMain.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QUrl>

#include <climits>
#include <cmath>
#include <memory>

using namespace velmarinth;

namespace {

// QDesktopServices calls its handler by slot name through the meta-object system, so this needs
// Q_OBJECT and a public slot taking one QUrl. Addresses are collected in call order and no browser
// is started.
struct UrlCatcher : QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl &url) { opened << url; }
};

// Serves as both the parent window and the host. The tests register it nowhere: building a page
// with it as parent is enough for the page to find it. Focus requests are kept as a list, so an
// unwanted extra call shows up as well as a wrong value.
struct HostWindow : QWidget, stage::StageSettingsHost {
    QList<bool> focus;
    int checks = 0;
    void setFocusModeFromSettings(bool enabled) override { focus << enabled; }
    void requestUpdateCheck() override { ++checks; }
};

// Gives the page's own walk an independent figure to match. Only regular files count, symbolic
// links are not followed, and sizes are lengths in bytes rather than disk blocks. Returns -1 when
// find can't be started or takes longer than two minutes, which no real sum can equal; an empty
// tree gives 0.
qint64 findSum(const QString &path)
{
    QProcess p;
    // The doubled backslash leaves a literal \n in the argument, which find itself turns into a
    // line break after each size.
    p.start(QStringLiteral("find"), {QStringLiteral("-P"), path, QStringLiteral("-type"), QStringLiteral("f"),
                                     QStringLiteral("-printf"), QStringLiteral("%s\\n")});
    if (!p.waitForFinished(120000))
        return -1;
    qint64 sum = 0;
    // The output ends with a line break, so the split leaves an empty last piece, which is
    // skipped.
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            sum += line.toLongLong();
    return sum;
}

// Reads the JSON file itself instead of asking SettingsStore, so a value held only in memory does
// not pass for a stored one. An unreadable file or a missing key both give an empty string.
QString storedFolder()
{
    QFile f(AppPaths::settingsPath());
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("sessions_folder")).toString();
}

// A device source that counts its reads, so a test sees when the lists
// were filled (the system's source would start the desktop's device
// monitor).
struct FakeDevices {
    QList<CaptureDevice> cameras;
    QList<CaptureDevice> microphones;
    int reads = 0;
    // The functions hold a pointer to this object, so it must stay in place for as long as the
    // source is used. They read the lists when called, not when the source is made, which lets a
    // test fill the lists after the page is built.
    CaptureDeviceSource source()
    {
        CaptureDeviceSource s;
        // Only the camera function counts, so one refresh that asks for both lists adds one to
        // reads, not two.
        s.cameras = [this] {
            ++reads;
            return cameras;
        };
        s.microphones = [this] { return microphones; };
        return s;
    }
};

// The page as the tests build it: never the system's device lists.
struct TestPage : stage::StageSettingsPage {
    explicit TestPage(QWidget *parent = nullptr)
        : stage::StageSettingsPage(parent)
    {
        // Members are constructed before the constructor's body runs, so the source points at a
        // finished FakeDevices even though it is declared further down.
        setDeviceSource(devices.source());
    }
    FakeDevices devices;
};

// A key of the program's QSettings file as Python's configparser reads it
// ("<missing>" when absent).
QString iniValue(const QString &key)
{
    // The path comes from a default-constructed QSettings, so this is the same file presetSetting
    // writes to.
    const QString file = QSettings().fileName();
    // Everything before the first slash is the section and the rest is the name:
    // "Audio/voiceClarity" becomes section "Audio" and name "voiceClarity".
    const QString section = key.section(QLatin1Char('/'), 0, 0);
    const QString name = key.section(QLatin1Char('/'), 1);
    QProcess p;
    // Setting optionxform to str keeps the case of names, which configparser would otherwise turn
    // to lower case and then fail to tell apart. Interpolation is off so that a percent sign is
    // read as it stands. The file, section and name travel as arguments, so they need no quoting
    // inside the script.
    p.start(QStringLiteral("python3"),
            {QStringLiteral("-c"),
             QStringLiteral("import configparser,sys\n"
                            "c=configparser.RawConfigParser(interpolation=None)\n"
                            "c.optionxform=str\n"
                            "c.read(sys.argv[1])\n"
                            "print(c.get(sys.argv[2],sys.argv[3],fallback='<missing>'),end='')\n"),
             file, section, name});
    // The failure text equals no value the tests expect, so the comparison that follows fails and
    // prints Python's own error.
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        return QStringLiteral("<python failed: %1>").arg(QString::fromUtf8(p.readAllStandardError()));
    return QString::fromUtf8(p.readAllStandardOutput());
}

// Puts one key into a known state before a page is built. An invalid QVariant means "not stored"
// and removes the key, which is how rows ask for the default and how tests clean up after
// themselves. The sync matters because iniValue reads the file from another process.
void presetSetting(const QString &key, const QVariant &value)
{
    QSettings settings;
    if (value.isValid())
        settings.setValue(key, value);
    else
        settings.remove(key);
    settings.sync();
}

} // namespace

// Qt Test runs each slot whose name ends in _data first and then the slot of the same name once
// per row. All tests share one settings store and one QSettings file, so a test that changes a
// stored value puts it back or removes it at its end.
class StageSettingsPageTest : public QObject {
    Q_OBJECT

private slots:
    void sections_data()
    {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("shown");
        QTest::newRow("capture") << 0 << 0;
        QTest::newRow("account") << 3 << 3;
        QTest::newRow("updates") << 4 << 4;
        // The two rows outside 0 to 4 expect section 1, the one chosen just before, because an
        // index out of range is ignored rather than clamped to the nearest section.
        QTest::newRow("past the end") << 5 << 1;
        QTest::newRow("negative") << -1 << 1;
    }
    void sections()
    {
        QFETCH(int, index);
        QFETCH(int, shown);
        TestPage page;
        QCOMPARE(page.sectionCount(), 5);
        QCOMPARE(page.currentSection(), 0);
        // Moving away from the opening section first makes an ignored index visible: a page that
        // fell back to section 0 would otherwise look the same as one that stayed where it was.
        page.showSection(1);
        page.showSection(index);
        QCOMPARE(page.currentSection(), shown);
        QCOMPARE(page.navSubtitle(0), QStringLiteral("Camera · microphone · quality"));
        QVERIFY(page.navSubtitle(4).startsWith(QStringLiteral("Version ")));
    }

    void back()
    {
        TestPage page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QSignalSpy back(&page, &stage::StageSettingsPage::backRequested);
        page.backButton()->click();
        QCOMPARE(back.count(), 1);
        page.receiverNameEdit()->setFocus();
        // The key goes to the name field and not to the page, so this shows that Escape leads back
        // even while text is being edited.
        QTest::keyClick(page.receiverNameEdit(), Qt::Key_Escape);
        QCOMPARE(back.count(), 2);
    }

    void nameCommit_data()
    {
        // A row's emitted list is the whole expected series of signals, so an empty list means
        // that no commit may happen. The last two rows hold text that a second formatting pass or
        // a rich text label would change.
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QStringList>("emitted");
        QTest::newRow("plain") << "Studio" << QStringList{QStringLiteral("Studio")};
        QTest::newRow("trimmed") << "  Desk  " << QStringList{QStringLiteral("Desk")};
        QTest::newRow("empty") << "   " << QStringList{};
        QTest::newRow("percent literal") << "%1 and %2" << QStringList{QStringLiteral("%1 and %2")};
        QTest::newRow("markup literal") << "<b>x</b>" << QStringList{QStringLiteral("<b>x</b>")};
    }
    void nameCommit()
    {
        QFETCH(QString, typed);
        QFETCH(QStringList, emitted);
        TestPage page;
        QSignalSpy spy(&page, &stage::StageSettingsPage::receiverNameChanged);
        // setText raises textChanged but not textEdited. The rows that expect a commit therefore
        // need the page to count a change made by code as an edit too.
        page.receiverNameEdit()->setText(typed);
        // Nothing may be sent from within the edit itself; the commit belongs to the timer.
        QCOMPARE(spy.count(), 0);
        // One second after the last edit, however late that timer fires;
        // then nothing more (and for blanks nothing at all) past the pause.
        QTRY_COMPARE_WITH_TIMEOUT(spy.count(), emitted.size(), 10000);
        // For a blank name the wait above is over at once, since zero signals are already the
        // expected number. Only this stretch, longer than the one second pause, gives a wrong
        // commit time to appear.
        QTest::qWait(1300);
        QStringList got;
        for (const auto &args : spy)
            got << args.at(0).toString();
        QCOMPARE(got, emitted);
        // A blank field falls back to the stored name in the texts, while any other name is shown
        // trimmed: "  Desk  " appears as "Desk".
        const QString shown = typed.trimmed().isEmpty() ? SettingsStore::instance().receiverName() : typed.trimmed();
        // The expected text is formatted once, so a "%1" inside the name stays as typed. The page
        // has to reach the same result for the percent row to pass.
        QCOMPARE(page.connectHintLabel()->text(),
                 QStringLiteral("Open Control Centre → Screen Mirroring → choose “%1”").arg(shown));
        QCOMPARE(page.connectHintLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(page.navSubtitle(1), QStringLiteral("Visible as “%1” · PIN off").arg(shown));
    }

    void nameOnEnter()
    {
        TestPage page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The name field belongs to section 1, which has to be on screen before the field can take
        // the keyboard focus.
        page.showSection(1);
        QSignalSpy spy(&page, &stage::StageSettingsPage::receiverNameChanged);
        // The field starts with the stored name, so it is emptied first; otherwise the typed
        // letters would be added to that name.
        page.receiverNameEdit()->clear();
        page.receiverNameEdit()->setFocus();
        // Seven separate edits are made here, and the single signal expected below shows that none
        // of them commits by itself.
        QTest::keyClicks(page.receiverNameEdit(), QStringLiteral("Kitchen"));
        QTest::keyClick(page.receiverNameEdit(), Qt::Key_Return);
        QCOMPARE(spy.count(), 1);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("Kitchen"));
        // The pause's commit was taken by Enter: nothing more follows.
        QTest::qWait(1300);
        QCOMPARE(spy.count(), 1);
    }

    void pinAndFocus()
    {
        HostWindow host;
        // The page is a child of the host, so Qt deletes it with the window.
        auto *page = new TestPage(&host);
        QSignalSpy pin(page, &stage::StageSettingsPage::pinToggleChanged);
        // The switch starts off, so one click must announce true and change both the hint's ending
        // and the subtitle.
        page->pinSwitch()->click();
        QCOMPARE(pin.count(), 1);
        QCOMPARE(pin.at(0).at(0).toBool(), true);
        QVERIFY(page->connectHintLabel()->text().endsWith(QStringLiteral(" — then enter the PIN shown on this screen")));
        QVERIFY(page->navSubtitle(1).endsWith(QStringLiteral("PIN on")));

        page->focusModeSwitch()->click();
        QCOMPARE(host.focus, QList<bool>{true});
        // This is the way back, from the window to the page. The switch must follow without
        // calling the host again, or the two would keep answering each other.
        page->setFocusModeChecked(false);
        QCOMPARE(host.focus, QList<bool>{true}); // nothing sent back
        QVERIFY(!page->focusModeSwitch()->isChecked());
        QVERIFY(page->focusModeSwitch()->toolTip().contains(QStringLiteral("Ctrl+Shift+F")));
        // Kept so that the later comparison can show that the usual tip returns word for word once
        // the mode is available again.
        const QString tip = page->focusModeSwitch()->toolTip();
        page->setFocusModeAvailable(false);
        QVERIFY(!page->focusModeSwitch()->isEnabled());
        QCOMPARE(page->focusModeSwitch()->toolTip(), QStringLiteral("Connect your iPhone to use Focus Mode."));
        page->setFocusModeAvailable(true);
        QCOMPARE(page->focusModeSwitch()->toolTip(), tip);

        page->checkNowButton()->click();
        QCOMPARE(host.checks, 1);
        // Without a host the buttons do nothing.
        TestPage lone;
        lone.checkNowButton()->click();
        lone.focusModeSwitch()->click();
        QCOMPARE(host.checks, 1);
    }

    void storage()
    {
        // The folder is made inside the home directory because only such a path can be shortened
        // with "~". The X characters are replaced by random ones.
        QTemporaryDir tmp(QDir::homePath() + QStringLiteral("/sessions-XXXXXX"));
        QVERIFY(tmp.isValid());
        // The only file lies inside a hidden directory, so a walk that skipped hidden entries
        // would report 0 instead of 4321.
        QVERIFY(QDir().mkpath(tmp.path() + QStringLiteral("/take/.cache")));
        QFile f(tmp.path() + QStringLiteral("/take/.cache/a"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4321, 'a'));
        f.close();

        TestPage page;
        const QString before = SettingsStore::instance().sessionsFolder();
        // One answer per click: an empty string for a cancelled dialog, the folder already in use,
        // then a new one. Only the third may count as a change.
        QStringList answers{QString(), before, tmp.path()};
        page.setFolderChooser([&answers](QWidget *, const QString &) { return answers.takeFirst(); });
        QSignalSpy changed(&page, &stage::StageSettingsPage::sessionsFolderChanged);
        QString storedAtSignal;
        // The slot runs while the signal is being emitted, so it records what the file held at
        // that very moment. Reading the file after the click would not show which of the two came
        // first.
        connect(&page, &stage::StageSettingsPage::sessionsFolderChanged, this,
                [&storedAtSignal] { storedAtSignal = storedFolder(); });
        QSignalSpy sized(&page, &stage::StageSettingsPage::folderSizeShown);

        page.chooseFolderButton()->click(); // cancelled
        page.chooseFolderButton()->click(); // the same folder
        QCOMPARE(changed.count(), 0);
        page.chooseFolderButton()->click();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(storedAtSignal, tmp.path());
        // Cutting the home directory's length off the front leaves "/sessions-" and the random
        // part, so the label reads "~/sessions-" followed by that part.
        const QString display = QStringLiteral("~") + tmp.path().mid(QDir::homePath().size());
        QCOMPARE(page.pathLabel()->text(), display);
        QVERIFY(page.saveErrorLabel()->isHidden());

        // The last figure is compared, not the first, because the page may already have reported
        // the size of the folder it was opened with.
        QTRY_VERIFY_WITH_TIMEOUT(!sized.isEmpty() && sized.last().at(0).toLongLong() == findSum(tmp.path()), 60000);
        // The fixed number keeps the test from passing when both sides agree on a wrong figure,
        // such as the -1 that findSum gives on failure.
        QCOMPARE(sized.last().at(0).toLongLong(), qint64(4321));
        // Units are decimal: 4321 / 1000 gives 4.3, where a division by 1024 would give 4.2.
        QCOMPARE(page.usageLabel()->text(), QStringLiteral("4.3 kB used"));
        QCOMPARE(page.navSubtitle(2), QStringLiteral("%1 · 4.3 kB used").arg(display));
        // The store outlives this test while the temporary folder does not, so the earlier folder
        // has to be put back.
        QVERIFY(SettingsStore::instance().save({{QStringLiteral("sessions_folder"), before}}));
    }

    // A folder change while the old folder's walk is still running ends with
    // the new folder's size, never the old one's.
    void folderChangeDuringWalk()
    {
        QTemporaryDir big;
        QTemporaryDir small;
        QVERIFY(big.isValid() && small.isValid());
        // 40 directories of 100 files with 10 bytes each make 40000 bytes, a slow walk whose
        // figure can't be mistaken for the small folder's 77.
        for (int d = 0; d < 40; ++d) {
            const QString dir = big.path() + QStringLiteral("/d%1").arg(d);
            QVERIFY(QDir().mkpath(dir));
            for (int i = 0; i < 100; ++i) {
                QFile f(dir + QStringLiteral("/f%1").arg(i));
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write("0123456789");
            }
        }
        QFile s(small.path() + QStringLiteral("/one"));
        QVERIFY(s.open(QIODevice::WriteOnly));
        s.write(QByteArray(77, 's'));
        s.close();

        const QString before = SettingsStore::instance().sessionsFolder();
        // Stored before the page is built, so that the page's first walk is over the large folder.
        QVERIFY(SettingsStore::instance().save({{QStringLiteral("sessions_folder"), big.path()}}));
        TestPage page;
        QSignalSpy sized(&page, &stage::StageSettingsPage::folderSizeShown);
        page.setFolderChooser([&small](QWidget *, const QString &) { return small.path(); });
        // No event has been processed since the page was built, so a result of the first walk
        // can't have been delivered yet, even if the walk itself was quick.
        page.chooseSessionsFolder();
        QTRY_COMPARE_WITH_TIMEOUT(sized.count(), 1, 60000);
        QCOMPARE(sized.at(0).at(0).toLongLong(), qint64(77));
        // Leaves time for a late figure from the large folder to come in. The count must stay at
        // one, which also rules out that figure arriving after the right one.
        QTest::qWait(200);
        QCOMPARE(sized.count(), 1);
        QVERIFY(SettingsStore::instance().save({{QStringLiteral("sessions_folder"), before}}));
    }


    // The size walk runs on a pool thread and its figure lands on the page's
    // thread; a page closed before its figure arrived (the walk waiting for a
    // pool thread, running, or done with its result still queued) is never
    // reached by it.
    void folderSizeJobAndItsPage()
    {
        QTemporaryDir tree;
        QVERIFY(tree.isValid());
        // 20 directories of 50 files with 10 bytes each, 10000 bytes in all.
        for (int d = 0; d < 20; ++d) {
            const QString dir = tree.path() + QStringLiteral("/d%1").arg(d);
            QVERIFY(QDir().mkpath(dir));
            for (int i = 0; i < 50; ++i) {
                QFile f(dir + QStringLiteral("/f%1").arg(i));
                QVERIFY(f.open(QIODevice::WriteOnly));
                f.write("0123456789");
            }
        }
        const QString before = SettingsStore::instance().sessionsFolder();
        QVERIFY(SettingsStore::instance().save({{QStringLiteral("sessions_folder"), tree.path()}}));
        {
            // The block ends this page's life before the rounds below begin. The page is never
            // shown, so being built is enough to start the walk.
            TestPage page;
            QThread *shownOn = nullptr;
            // Starts at -1 so that a reported size of 0 would still differ from "nothing reported
            // yet".
            qint64 shown = -1;
            connect(&page, &stage::StageSettingsPage::folderSizeShown, this, [&](qint64 bytes) {
                shownOn = QThread::currentThread();
                shown = bytes;
            });
            QTRY_COMPARE_WITH_TIMEOUT(shown, qint64(20 * 50 * 10), 60000);
            QCOMPARE(shownOn, page.thread());
            // The running flag must already be down once the figure has been shown.
            QVERIFY(!page.folderSizeRunning());
        }
        // Repeated because the walk may be at a different point each time the page goes away; one
        // round would meet only one of those timings.
        for (int round = 0; round < 20; ++round) {
            auto page = std::make_unique<TestPage>();
            int shown = 0;
            connect(page.get(), &stage::StageSettingsPage::folderSizeShown, this, [&shown] { ++shown; });
            // The page is deleted straight after it was built, before the event loop has had a
            // chance to deliver anything to it.
            page.reset();
            // The order matters. Once the pool is idle, a finished walk has already queued its
            // result, and the event processing that follows then delivers it. The other way round,
            // a result could be queued after the events were handled and go unnoticed in this
            // round.
            QVERIFY(handoff::waitForDone(*QThreadPool::globalInstance(), 60000));
            QCoreApplication::processEvents();
            QCOMPARE(shown, 0);
        }
        QVERIFY(SettingsStore::instance().save({{QStringLiteral("sessions_folder"), before}}));
    }


    // Each Capture control stores its value before it announces it: a
    // listener of the signal reads the new value from the file.
    void captureStoredBeforeSignal_data()
    {
        // control picks the button in the test's table and key names its setting. before is the
        // stored value at the start, with an invalid QVariant for none. stored is the text Python
        // must find, and announced is the signal's argument.
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("before");
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QVariant>("announced");
        QTest::newRow("voice off") << "voice" << "Audio/voiceClarity" << QVariant(true) << "false" << QVariant(false);
        QTest::newRow("voice on") << "voice" << "Audio/voiceClarity" << QVariant(false) << "true" << QVariant(true);
        // With nothing stored, voice processing counts as on, so the first click turns it off and
        // writes "false".
        QTest::newRow("voice from default") << "voice" << "Audio/voiceClarity" << QVariant() << "false" << QVariant(false);
        QTest::newRow("echo off") << "echo" << "Audio/echoCancellation" << QVariant(true) << "false" << QVariant(false);
        QTest::newRow("echo on") << "echo" << "Audio/echoCancellation" << QVariant(false) << "true" << QVariant(true);
        QTest::newRow("1080p") << "1080p" << "Recording/resolution" << QVariant(QStringLiteral("native")) << "1080p"
                               << QVariant(QStringLiteral("1080p"));
        QTest::newRow("native") << "native" << "Recording/resolution" << QVariant(QStringLiteral("1080p")) << "native"
                                << QVariant(QStringLiteral("native"));
        // The unknown spelling already shows as native, so the button looks chosen before the
        // click. The click must still replace the old text in the file.
        QTest::newRow("native over 1080P") << "native" << "Recording/resolution" << QVariant(QStringLiteral("1080P"))
                                           << "native" << QVariant(QStringLiteral("native"));
        // Choosing the segment that is already chosen still stores and announces it. The button's
        // checked state does not change here, so a page that waited for such a change would stay
        // silent.
        QTest::newRow("native again") << "native" << "Recording/resolution" << QVariant() << "native"
                                      << QVariant(QStringLiteral("native"));
        QTest::newRow("60 fps") << "60" << "Recording/frameRate" << QVariant(30) << "60" << QVariant(60);
        QTest::newRow("30 fps") << "30" << "Recording/frameRate" << QVariant(60) << "30" << QVariant(30);
        QTest::newRow("30 fps again") << "30" << "Recording/frameRate" << QVariant() << "30" << QVariant(30);
    }
    void captureStoredBeforeSignal()
    {
        QFETCH(QString, control);
        QFETCH(QString, key);
        QFETCH(QVariant, before);
        QFETCH(QString, stored);
        QFETCH(QVariant, announced);
        // The page takes its starting state from the stored values, so the preset has to come
        // before it is built.
        presetSetting(key, before);
        TestPage page;
        QList<QVariant> heard;
        QString readAtSignal;
        // Python reads the file while the signal is still being delivered. The page must therefore
        // have written the value to disk by then, not merely handed it to a QSettings object.
        const auto listen = [&](const QVariant &value) {
            heard << value;
            readAtSignal = iniValue(key);
        };
        using P = stage::StageSettingsPage;
        // All four signals feed the same list, so a control that also set off another one's signal
        // would make the list too long and fail the comparison.
        connect(&page, &P::voiceClarityChanged, this, [&](bool on) { listen(on); });
        connect(&page, &P::echoCancellationChanged, this, [&](bool on) { listen(on); });
        connect(&page, &P::recordingResolutionChanged, this, [&](const QString &r) { listen(r); });
        connect(&page, &P::recordingFrameRateChanged, this, [&](int fps) { listen(fps); });
        const QHash<QString, QAbstractButton *> controls{
            {QStringLiteral("voice"), page.voiceClaritySwitch()},
            {QStringLiteral("echo"), page.echoCancellationSwitch()},
            {QStringLiteral("1080p"), page.resolution1080Button()},
            {QStringLiteral("native"), page.resolutionNativeButton()},
            {QStringLiteral("30"), page.frameRate30Button()},
            {QStringLiteral("60"), page.frameRate60Button()},
        };
        // A name missing from the table gives a null pointer, and the check below ends the test
        // before it is used.
        QAbstractButton *button = controls.value(control);
        QVERIFY(button);
        button->click();
        QCOMPARE(heard, QList<QVariant>{announced});
        QCOMPARE(readAtSignal, stored);
        presetSetting(key, QVariant());
    }

    // The segments start from the stored values; a spelling the page does not
    // know shows the default and stays stored as it is until a click.
    void captureInitialState_data()
    {
        QTest::addColumn<QVariant>("resolution");
        QTest::addColumn<QVariant>("frameRate");
        QTest::addColumn<bool>("shows1080");
        QTest::addColumn<bool>("shows60");
        QTest::newRow("nothing stored") << QVariant() << QVariant() << false << false;
        QTest::newRow("1080p, 60") << QVariant(QStringLiteral("1080p")) << QVariant(60) << true << true;
        // The spelling is compared with regard to case: "1080P" is not "1080p", so native is
        // shown.
        QTest::newRow("1080P, 30") << QVariant(QStringLiteral("1080P")) << QVariant(30) << false << false;
        // A frame rate other than 60 is shown as 30, as 45 is here.
        QTest::newRow("other words") << QVariant(QStringLiteral("4k")) << QVariant(45) << false << false;
        // An INI file holds text, and QSettings hands a number back as a string once it has been
        // read from disk, so "60" has to count like 60.
        QTest::newRow("native, 60 as text") << QVariant(QStringLiteral("native")) << QVariant(QStringLiteral("60"))
                                            << false << true;
    }
    void captureInitialState()
    {
        QFETCH(QVariant, resolution);
        QFETCH(QVariant, frameRate);
        QFETCH(bool, shows1080);
        QFETCH(bool, shows60);
        presetSetting(QStringLiteral("Recording/resolution"), resolution);
        presetSetting(QStringLiteral("Recording/frameRate"), frameRate);
        // Taken before a page exists, to be compared with the file once the page has come and
        // gone.
        const QString resolutionBefore = iniValue(QStringLiteral("Recording/resolution"));
        const QString frameRateBefore = iniValue(QStringLiteral("Recording/frameRate"));
        {
            // The block closes the page before the file is read again, so a write made while it
            // was built, shown or destroyed would be noticed.
            TestPage page;
            page.show();
            QVERIFY(QTest::qWaitForWindowExposed(&page));
            QCOMPARE(page.resolution1080Button()->isChecked(), shows1080);
            QCOMPARE(page.resolutionNativeButton()->isChecked(), !shows1080);
            QCOMPARE(page.frameRate60Button()->isChecked(), shows60);
            QCOMPARE(page.frameRate30Button()->isChecked(), !shows60);
            QVERIFY(page.voiceClaritySwitch()->isChecked()); // default on
            QVERIFY(page.systemAudioSwitch()->isChecked());  // never stored: on at every start
        }
        QCOMPARE(iniValue(QStringLiteral("Recording/resolution")), resolutionBefore);
        QCOMPARE(iniValue(QStringLiteral("Recording/frameRate")), frameRateBefore);
        // Makes sure the odd spelling really reached the file. Without this, two readings of
        // "<missing>" would match and the test would prove nothing.
        if (resolution == QVariant(QStringLiteral("1080P")))
            QCOMPARE(resolutionBefore, QStringLiteral("1080P"));
        presetSetting(QStringLiteral("Recording/resolution"), QVariant());
        presetSetting(QStringLiteral("Recording/frameRate"), QVariant());
    }

    void systemAudioAnnounced()
    {
        TestPage page;
        QSignalSpy audio(&page, &stage::StageSettingsPage::systemAudioChanged);
        // The switch starts on, so the first click announces false and the second true.
        page.systemAudioSwitch()->click();
        page.systemAudioSwitch()->click();
        QCOMPARE(audio.count(), 2);
        QCOMPARE(audio.at(0).at(0).toBool(), false);
        QCOMPARE(audio.at(1).at(0).toBool(), true);
    }

    // The lists are read once, when the Capture section is first on screen:
    // not when the page is built, not when its window shows another page,
    // not while another section is current.
    void devicesReadWhenCaptureFirstSeen()
    {
        // A stack shows one child at a time and starts with the first one added, so the page stays
        // hidden behind the other widget when the window opens.
        QStackedWidget window;
        auto *console = new QWidget(&window);
        window.addWidget(console);
        auto *page = new TestPage;
        window.addWidget(page);
        // The marked camera comes second, so picking the first entry would fail. Two microphones
        // are marked, so picking the last marked one would fail as well.
        page->devices.cameras = {{"cam-a", QStringLiteral("Camera A"), false},
                                 {"cam-b", QStringLiteral("Camera B"), true}};
        page->devices.microphones = {{"mic-a", QStringLiteral("Mic A"), false},
                                     {"mic-b", QStringLiteral("Mic B"), true},
                                     {"mic-c", QStringLiteral("Mic C"), true}};
        // The spies exist before the lists are filled, so a signal caused by the filling itself
        // would be counted.
        QSignalSpy camera(page, &stage::StageSettingsPage::cameraDeviceChanged);
        QSignalSpy mic(page, &stage::StageSettingsPage::micDeviceChanged);
        // Until the first read the box holds a single placeholder row and no device.
        QCOMPARE(page->cameraCombo()->count(), 1);
        QCOMPARE(page->cameraCombo()->itemText(0), QStringLiteral("Select to detect cameras…"));

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(page->devices.reads, 0);
        // Capture is the section a new page opens on. Leaving it while the page is still hidden is
        // what lets the page appear without a read.
        page->showSection(1);
        window.setCurrentWidget(page);
        QCoreApplication::processEvents();
        QCOMPARE(page->devices.reads, 0);
        QVERIFY(!page->devicesPopulated());

        page->showSection(0);
        QTRY_VERIFY_WITH_TIMEOUT(!page->devicesLoading(), 30000);
        QCOMPARE(page->devices.reads, 1);
        // The camera that calls itself the default; the system's default
        // input (the first so marked); neither announced.
        QCOMPARE(page->currentCameraId(), QByteArray("cam-b"));
        QCOMPARE(page->currentMicId(), QByteArray("mic-b"));
        QCOMPARE(camera.count() + mic.count(), 0);

        // Capture leaves the screen and returns in both possible ways, through the window's stack
        // and through the page's sections. Neither may cause a second read.
        window.setCurrentWidget(console);
        window.setCurrentWidget(page);
        page->showSection(2);
        page->showSection(0);
        QTRY_VERIFY_WITH_TIMEOUT(!page->devicesLoading(), 30000);
        QCOMPARE(page->devices.reads, 1);

        // An index set from outside counts as a choice and is announced, unlike the selection made
        // while the list was filled.
        page->cameraCombo()->setCurrentIndex(0);
        QCOMPARE(camera.count(), 1);
        QCOMPARE(camera.at(0).at(0).toByteArray(), QByteArray("cam-a"));
        page->micCombo()->setCurrentIndex(2);
        QCOMPARE(mic.count(), 1);
        QCOMPARE(mic.at(0).at(0).toByteArray(), QByteArray("mic-c"));

        // A refresh keeps the choices and says nothing.
        page->populateDevices();
        QTRY_VERIFY_WITH_TIMEOUT(!page->devicesLoading(), 30000);
        QCOMPARE(page->devices.reads, 2);
        // cam-b and mic-b are still the ones the source marks as default, so a refresh that chose
        // afresh would bring them back here.
        QCOMPARE(page->currentCameraId(), QByteArray("cam-a"));
        QCOMPARE(page->currentMicId(), QByteArray("mic-c"));
        QCOMPARE(camera.count(), 1);
        QCOMPARE(mic.count(), 1);
    }

    // The page opens on Capture: showing it fills the lists at once.
    void devicesNoneAttached()
    {
        TestPage page;
        QSignalSpy camera(&page, &stage::StageSettingsPage::cameraDeviceChanged);
        QSignalSpy mic(&page, &stage::StageSettingsPage::micDeviceChanged);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // Checked before loading is waited for, so the flag has to be set as soon as a fill has
        // begun.
        QVERIFY(page.devicesPopulated());
        QTRY_VERIFY_WITH_TIMEOUT(!page.devicesLoading(), 30000);
        QCOMPARE(page.devices.reads, 1);
        QCOMPARE(page.cameraCombo()->currentText(), QStringLiteral("No camera detected"));
        QCOMPARE(page.micCombo()->currentText(), QStringLiteral("No microphone detected"));
        // The two lists differ here: having no camera is announced once with an empty id, while
        // having no microphone is not announced.
        QCOMPARE(camera.count(), 1);
        QVERIFY(camera.at(0).at(0).toByteArray().isEmpty());
        QCOMPARE(mic.count(), 0);
    }

    void micTest_data()
    {
        // colour is what the caller passes and shown is the page's own shade for it. Only the
        // green and the amber have one of their own; the other rows, red and an unreadable name
        // included, end in the same grey.
        QTest::addColumn<QString>("colour");
        QTest::addColumn<QString>("shown");
        QTest::newRow("green") << "#4CAF50" << "#2ecc6a";
        QTest::newRow("amber") << "#FF9800" << "#f5a623";
        QTest::newRow("red") << "#FF5252" << "#9a9ea8";
        QTest::newRow("blue") << "#2196F3" << "#9a9ea8";
        QTest::newRow("grey") << "#9A9EA8" << "#9a9ea8";
        QTest::newRow("invalid") << "not-a-colour" << "#9a9ea8";
    }
    void micTest()
    {
        QFETCH(QString, colour);
        QFETCH(QString, shown);
        TestPage page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        // The calls below go through the interface, so they reach the page the way a caller that
        // knows only the interface would.
        MicTestViewInterface &view = page;
        QSignalSpy clicked(&page, &stage::StageSettingsPage::testMicClicked);
        page.testMicButton()->click();
        QCOMPARE(clicked.count(), 1);

        // The click above only announced the wish to test; the level bar waits for
        // setMicTestActive.
        QVERIFY(page.micLevelBar()->isHidden());
        view.setMicTestActive(true);
        QVERIFY(page.micLevelBar()->isVisible());
        // Levels are limited to 0 to 1, multiplied by 100 and cut, not rounded: 0.456 gives 45.6
        // and shows 45. NaN counts as silence. The last level is 50 so that the reset to 0
        // afterwards can be seen.
        const std::pair<float, int> levels[] = {{1.7f, 100}, {-0.2f, 0}, {0.456f, 45}, {NAN, 0}, {0.5f, 50}};
        for (const auto &[level, value] : levels) {
            view.setMicLevel(level);
            QCOMPARE(page.micLevelBar()->value(), value);
        }
        view.setMicTestActive(false);
        QVERIFY(page.micLevelBar()->isHidden());
        QCOMPARE(page.micLevelBar()->value(), 0);

        view.setMicTestButton(QStringLiteral("Stop"));
        QCOMPARE(page.testMicButton()->text(), QStringLiteral("Stop"));
        QCOMPARE(page.testMicButton()->accessibleName(), QStringLiteral("Stop"));
        // An empty caption is ignored and the earlier one stays, so the button is never left
        // blank.
        view.setMicTestButton(QString());
        QCOMPARE(page.testMicButton()->text(), QStringLiteral("Stop"));

        // The message is set after the test has ended, so the label can't depend on the test being
        // active.
        view.setMicTestLabel(QStringLiteral("<b>Done</b>"), colour);
        QVERIFY(page.micTestLabel()->isVisible());
        QCOMPARE(page.micTestLabel()->text(), QStringLiteral("<b>Done</b>"));
        QCOMPARE(page.micTestLabel()->textFormat(), Qt::PlainText);
        QVERIFY2(page.micTestLabel()->styleSheet().contains(QStringLiteral("color: ") + shown, Qt::CaseInsensitive),
                 qPrintable(page.micTestLabel()->styleSheet()));
        // The last message outlives the bar; an empty one hides it.
        QVERIFY(page.micLevelBar()->isHidden());
        view.setMicTestLabel(QString(), QStringLiteral("#4CAF50"));
        QVERIFY(page.micTestLabel()->isHidden());
    }

    void accountStates()
    {
        TestPage page;
        QCOMPARE(page.avatarLabel()->text(), QStringLiteral("?"));
        QCOMPARE(page.emailLabel()->text(), QStringLiteral("Not signed in"));
        QVERIFY(!page.signInButton()->isHidden());
        QVERIFY(page.signOutRow()->isHidden());
        QCOMPARE(page.tokensLabel()->text(), QStringLiteral("0 AI tokens"));
        QCOMPARE(page.navSubtitle(3), QStringLiteral("Not signed in · 0 AI tokens"));

        // The total is monthly plus bonus, 250 + 1000 = 1250; the limit of 500 plays no part in
        // it. The figures are set while signed out and must still be there after the sign-in.
        page.setTokenBalance(250, 1000, 500);
        page.setUserProfile(QStringLiteral("<b>ann.lee</b>@example.com"));
        // The part before the "@" is "<b>ann.lee</b>". Its two pieces around the dot start with
        // "<" and "l", which gives "<L" in capitals.
        QCOMPARE(page.avatarLabel()->text(), QStringLiteral("<L"));
        QCOMPARE(page.emailLabel()->text(), QStringLiteral("<b>ann.lee</b>@example.com"));
        QCOMPARE(page.emailLabel()->textFormat(), Qt::PlainText);
        // Qt tool tips switch to rich text when the text looks like markup, so the address has to
        // be escaped there. The label is plain text and shows it unescaped.
        QVERIFY(page.emailLabel()->toolTip().contains(QStringLiteral("&lt;b&gt;")));
        QVERIFY(page.signInButton()->isHidden());
        QVERIFY(!page.signOutRow()->isHidden());
        QCOMPARE(page.navSubtitle(3), QStringLiteral("<b>ann.lee</b>@example.com · 1250 AI tokens"));
        QSignalSpy out(&page, &stage::StageSettingsPage::signOutClicked);
        page.signOutButton()->click();
        QCOMPARE(out.count(), 1);

        // Signing out keeps the figures until new ones arrive.
        page.setUserProfile(QString());
        QCOMPARE(page.tokensLabel()->text(), QStringLiteral("1250 AI tokens"));
        QVERIFY(page.emailLabel()->toolTip().isEmpty());
        QVERIFY(page.signOutRow()->isHidden());
        QSignalSpy in(&page, &stage::StageSettingsPage::signInClicked);
        page.signInButton()->click();
        QCOMPARE(in.count(), 1);

        // Had the subtitle been built by one arg call after another, the token total would have
        // landed in the address's own "%1".
        page.setUserProfile(QStringLiteral("x%1y@example.com"));
        QCOMPARE(page.navSubtitle(3), QStringLiteral("x%1y@example.com · 1250 AI tokens"));
    }

    void tokens_data()
    {
        QTest::addColumn<int>("monthly");
        QTest::addColumn<int>("bonus");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("total");
        QTest::addColumn<int>("bar");
        QTest::addColumn<QString>("detail");
        // Negative amounts count as 0, and a limit of 0 leaves the bar empty instead of being
        // divided by.
        QTest::newRow("negative") << -5 << -1 << 0 << "0" << 0 << "0 monthly + 0 bonus";
        // The bar compares only the monthly part with the limit: 250 * 100 / 500 = 50. The bonus
        // of 1000 does not fill it.
        QTest::newRow("half") << 250 << 1000 << 500 << "1250" << 50 << "250 monthly + 1000 bonus";
        // 800 * 100 / 500 would be 160, which is held at 100.
        QTest::newRow("over the limit") << 800 << 0 << 500 << "800" << 100 << "800 monthly + 0 bonus";
        // 3 * 100 / 500 is 0.6, which is cut to 0.
        QTest::newRow("integer division") << 3 << 0 << 500 << "3" << 0 << "3 monthly + 0 bonus";
        // The sum stops at the largest int instead of wrapping to a negative number, and the
        // percentage must not overflow on the way to 100 either.
        QTest::newRow("largest") << INT_MAX << INT_MAX << 1 << "2147483647" << 100
                                 << "2147483647 monthly + 2147483647 bonus";
    }
    void tokens()
    {
        QFETCH(int, monthly);
        QFETCH(int, bonus);
        QFETCH(int, limit);
        QFETCH(QString, total);
        QFETCH(int, bar);
        QFETCH(QString, detail);
        TestPage page;
        page.setTokenBalance(monthly, bonus, limit);
        QCOMPARE(page.tokensLabel()->text(), total + QStringLiteral(" AI tokens"));
        QCOMPARE(page.tokenBar()->value(), bar);
        QCOMPARE(page.tokenDetailLabel()->text(), detail + QStringLiteral(" · bonus tokens never expire"));
        QCOMPARE(page.navSubtitle(3), QStringLiteral("Not signed in · %1 AI tokens").arg(total));
    }

    // The switch only announces (the controller stores); the link opens the
    // web site's privacy article.
    void usageData()
    {
        // The file's bytes are taken before the page is built, so a write by its constructor would
        // be noticed too. A file that can't be opened counts as empty, here and in the comparison
        // below.
        const QByteArray settingsBefore = [] {
            QFile f(AppPaths::settingsPath());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        }();
        TestPage page;
        QCOMPARE(page.analyticsSwitch()->isChecked(), SettingsStore::instance().analyticsEnabled());
        QSignalSpy toggled(&page, &stage::StageSettingsPage::analyticsToggleChanged);
        page.analyticsSwitch()->click();
        page.analyticsSwitch()->click();
        QCOMPARE(toggled.count(), 2);
        // The stored setting did not change with the click, so its opposite is what the first
        // click must have announced.
        QCOMPARE(toggled.at(0).at(0).toBool(), !SettingsStore::instance().analyticsEnabled());
        QFile f(AppPaths::settingsPath());
        QCOMPARE(f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray(), settingsBefore);

        UrlCatcher catcher;
        const QUrl site(SettingsStore::instance().webSiteUrl());
        // The handler takes over the web site's scheme, so the click ends in the catcher. It is
        // removed again straight after the click, before the catcher goes out of scope.
        QDesktopServices::setUrlHandler(site.scheme(), &catcher, "open");
        page.whatWeCollectButton()->click();
        QDesktopServices::unsetUrlHandler(site.scheme());
        QCOMPARE(catcher.opened.size(), 1);
        // Host and end of path are checked separately, which leaves room for a path prefix that
        // the web site's address may carry.
        QCOMPARE(catcher.opened.at(0).host(), site.host());
        QVERIFY(catcher.opened.at(0).path().endsWith(QStringLiteral("/help/analytics-privacy")));
    }

    void screenshots()
    {
        // Without this variable the pages are still drawn and checked, but no image is saved.
        const QString dir = qEnvironmentVariable("VELMARINTH_SHOT_DIR");
        TestPage page;
        page.resize(1280, 800);
        page.setUserProfile(QStringLiteral("jane.doe@example.com"));
        page.setTokenBalance(1200, 300, 1500);
        // Devices are filled in before the page is shown, because showing it on Capture starts the
        // read.
        page.devices.cameras = {{"cam", QStringLiteral("Integrated Camera"), true}};
        page.devices.microphones = {{"mic", QStringLiteral("Built-in Microphone"), true}};
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        for (int i = 0; i < page.sectionCount(); ++i) {
            page.showSection(i);
            QCoreApplication::processEvents();
            const QImage img = page.grab().toImage();
            // The point lies five pixels in from the lower left corner, where the page's
            // background must show in every section. A section that covered it or left it
            // unpainted would fail.
            QCOMPARE(QColor(img.pixel(5, img.height() - 5)), QColor(QStringLiteral("#14161C")));
            if (!dir.isEmpty())
                QVERIFY(img.save(dir + QStringLiteral("/settings_%1.png").arg(i)));
        }
    }
};

// The classes with Q_OBJECT are defined in this source file, so the generated moc code has to be
// included after them.
VELMARINTH_TEST_MAIN(StageSettingsPageTest)
#include "tst_stage_settings_page.moc"
