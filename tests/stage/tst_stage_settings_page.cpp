// The stage's settings page, offscreen: sections and navigation, the
// receiver name's commit (after a pause, on Enter, trimmed, literal), the
// PIN switch, Focus Mode and "Check now" through the window's host
// interface, and the Storage section's folder change stored before it is
// announced, shown with "~" and sized as GNU find sums it — also when the
// folder changes while a walk is still running.

#include "foundation/AppPaths.h"
#include "foundation/SettingsStore.h"
#include "stage/StageSettingsHost.h"
#include "stage/StageSettingsPage.h"
#include "tests/support/TestMain.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace velmarinth;

namespace {

struct HostWindow : QWidget, stage::StageSettingsHost {
    QList<bool> focus;
    int checks = 0;
    void setFocusModeFromSettings(bool enabled) override { focus << enabled; }
    void requestUpdateCheck() override { ++checks; }
};

qint64 findSum(const QString &path)
{
    QProcess p;
    p.start(QStringLiteral("find"), {QStringLiteral("-P"), path, QStringLiteral("-type"), QStringLiteral("f"),
                                     QStringLiteral("-printf"), QStringLiteral("%s\\n")});
    if (!p.waitForFinished(120000))
        return -1;
    qint64 sum = 0;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            sum += line.toLongLong();
    return sum;
}

QString storedFolder()
{
    QFile f(AppPaths::settingsPath());
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    return QJsonDocument::fromJson(f.readAll()).object().value(QStringLiteral("sessions_folder")).toString();
}

} // namespace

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
        QTest::newRow("past the end") << 5 << 1;
        QTest::newRow("negative") << -1 << 1;
    }
    void sections()
    {
        QFETCH(int, index);
        QFETCH(int, shown);
        stage::StageSettingsPage page;
        QCOMPARE(page.sectionCount(), 5);
        QCOMPARE(page.currentSection(), 0);
        page.showSection(1);
        page.showSection(index);
        QCOMPARE(page.currentSection(), shown);
        QCOMPARE(page.navSubtitle(0), QStringLiteral("Camera · microphone · quality"));
        QVERIFY(page.navSubtitle(4).startsWith(QStringLiteral("Version ")));
    }

    void back()
    {
        stage::StageSettingsPage page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        QSignalSpy back(&page, &stage::StageSettingsPage::backRequested);
        page.backButton()->click();
        QCOMPARE(back.count(), 1);
        page.receiverNameEdit()->setFocus();
        QTest::keyClick(page.receiverNameEdit(), Qt::Key_Escape);
        QCOMPARE(back.count(), 2);
    }

    void nameCommit_data()
    {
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
        stage::StageSettingsPage page;
        QSignalSpy spy(&page, &stage::StageSettingsPage::receiverNameChanged);
        page.receiverNameEdit()->setText(typed);
        QCOMPARE(spy.count(), 0);
        // One second after the last edit.
        QTest::qWait(1300);
        QStringList got;
        for (const auto &args : spy)
            got << args.at(0).toString();
        QCOMPARE(got, emitted);
        const QString shown = typed.trimmed().isEmpty() ? SettingsStore::instance().receiverName() : typed.trimmed();
        QCOMPARE(page.connectHintLabel()->text(),
                 QStringLiteral("Open Control Centre → Screen Mirroring → choose “%1”").arg(shown));
        QCOMPARE(page.connectHintLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(page.navSubtitle(1), QStringLiteral("Visible as “%1” · PIN off").arg(shown));
    }

    void nameOnEnter()
    {
        stage::StageSettingsPage page;
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        page.showSection(1);
        QSignalSpy spy(&page, &stage::StageSettingsPage::receiverNameChanged);
        page.receiverNameEdit()->clear();
        page.receiverNameEdit()->setFocus();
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
        auto *page = new stage::StageSettingsPage(&host);
        QSignalSpy pin(page, &stage::StageSettingsPage::pinToggleChanged);
        page->pinSwitch()->click();
        QCOMPARE(pin.count(), 1);
        QCOMPARE(pin.at(0).at(0).toBool(), true);
        QVERIFY(page->connectHintLabel()->text().endsWith(QStringLiteral(" — then enter the PIN shown on this screen")));
        QVERIFY(page->navSubtitle(1).endsWith(QStringLiteral("PIN on")));

        page->focusModeSwitch()->click();
        QCOMPARE(host.focus, QList<bool>{true});
        page->setFocusModeChecked(false);
        QCOMPARE(host.focus, QList<bool>{true}); // nothing sent back
        QVERIFY(!page->focusModeSwitch()->isChecked());
        QVERIFY(page->focusModeSwitch()->toolTip().contains(QStringLiteral("Ctrl+Shift+F")));
        const QString tip = page->focusModeSwitch()->toolTip();
        page->setFocusModeAvailable(false);
        QVERIFY(!page->focusModeSwitch()->isEnabled());
        QCOMPARE(page->focusModeSwitch()->toolTip(), QStringLiteral("Connect your iPhone to use Focus Mode."));
        page->setFocusModeAvailable(true);
        QCOMPARE(page->focusModeSwitch()->toolTip(), tip);

        page->checkNowButton()->click();
        QCOMPARE(host.checks, 1);
        // Without a host the buttons do nothing.
        stage::StageSettingsPage lone;
        lone.checkNowButton()->click();
        lone.focusModeSwitch()->click();
        QCOMPARE(host.checks, 1);
    }

    void storage()
    {
        QTemporaryDir tmp(QDir::homePath() + QStringLiteral("/sessions-XXXXXX"));
        QVERIFY(tmp.isValid());
        QVERIFY(QDir().mkpath(tmp.path() + QStringLiteral("/take/.cache")));
        QFile f(tmp.path() + QStringLiteral("/take/.cache/a"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4321, 'a'));
        f.close();

        stage::StageSettingsPage page;
        const QString before = SettingsStore::instance().sessionsFolder();
        QStringList answers{QString(), before, tmp.path()};
        page.setFolderChooser([&answers](QWidget *, const QString &) { return answers.takeFirst(); });
        QSignalSpy changed(&page, &stage::StageSettingsPage::sessionsFolderChanged);
        QString storedAtSignal;
        connect(&page, &stage::StageSettingsPage::sessionsFolderChanged, this,
                [&storedAtSignal] { storedAtSignal = storedFolder(); });
        QSignalSpy sized(&page, &stage::StageSettingsPage::folderSizeShown);

        page.changeFolderButton()->click(); // cancelled
        page.changeFolderButton()->click(); // the same folder
        QCOMPARE(changed.count(), 0);
        page.changeFolderButton()->click();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(storedAtSignal, tmp.path());
        const QString display = QStringLiteral("~") + tmp.path().mid(QDir::homePath().size());
        QCOMPARE(page.pathLabel()->text(), display);
        QVERIFY(page.saveErrorLabel()->isHidden());

        QTRY_VERIFY_WITH_TIMEOUT(!sized.isEmpty() && sized.last().at(0).toLongLong() == findSum(tmp.path()), 60000);
        QCOMPARE(sized.last().at(0).toLongLong(), qint64(4321));
        QCOMPARE(page.usageLabel()->text(), QStringLiteral("4.3 kB used"));
        QCOMPARE(page.navSubtitle(2), QStringLiteral("%1 · 4.3 kB used").arg(display));
        QVERIFY(SettingsStore::instance().save({{QStringLiteral("sessions_folder"), before}}));
    }

    // A folder change while the old folder's walk is still running ends with
    // the new folder's size, never the old one's.
    void folderChangeDuringWalk()
    {
        QTemporaryDir big;
        QTemporaryDir small;
        QVERIFY(big.isValid() && small.isValid());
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
        QVERIFY(SettingsStore::instance().save({{QStringLiteral("sessions_folder"), big.path()}}));
        stage::StageSettingsPage page;
        QSignalSpy sized(&page, &stage::StageSettingsPage::folderSizeShown);
        page.setFolderChooser([&small](QWidget *, const QString &) { return small.path(); });
        page.chooseSessionsFolder();
        QTRY_COMPARE_WITH_TIMEOUT(sized.count(), 1, 60000);
        QCOMPARE(sized.at(0).at(0).toLongLong(), qint64(77));
        QTest::qWait(200);
        QCOMPARE(sized.count(), 1);
        QVERIFY(SettingsStore::instance().save({{QStringLiteral("sessions_folder"), before}}));
    }

    void screenshots()
    {
        const QString dir = qEnvironmentVariable("VELMARINTH_SHOT_DIR");
        stage::StageSettingsPage page;
        page.resize(1280, 800);
        page.setUserProfile(QStringLiteral("jane.doe@example.com"));
        page.setTokenBalance(1200, 300, 1500);
        page.show();
        QVERIFY(QTest::qWaitForWindowExposed(&page));
        for (int i = 0; i < page.sectionCount(); ++i) {
            page.showSection(i);
            QCoreApplication::processEvents();
            const QImage img = page.grab().toImage();
            QCOMPARE(QColor(img.pixel(5, img.height() - 5)), QColor(QStringLiteral("#14161C")));
            if (!dir.isEmpty())
                QVERIFY(img.save(dir + QStringLiteral("/settings_%1.png").arg(i)));
        }
    }
};

VELMARINTH_TEST_MAIN(StageSettingsPageTest)
#include "tst_stage_settings_page.moc"
