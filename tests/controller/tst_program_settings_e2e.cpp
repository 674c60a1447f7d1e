// The top bar and the full-page settings in the real program, as a user
// meets them: a private Xvfb desktop with openbox, the program's own
// PulseAudio daemon and network with avahi-daemon, signed in through the fake
// web service (250 monthly and 1000 bonus tokens), a receiver name of the
// user's own and an update feed on a loopback server signed by
// tests/shell/sign_feed.py. Only independent readers judge it: ffmpeg's
// x11grab for what the screen shows, xdotool for the pointer, keys and
// windows, the program's log, Python's json for settings.json and
// avahi-browse for what phones on the network see.
//
// In order: the bar names the stored receiver, the account's initials and
// its credits; a click on the chip opens the settings page and Esc brings
// the console back, a click on the account button opens the page on its
// Account section; a name typed into the AirPlay section (no Enter) is in
// settings.json, on the network and on the chip; "Choose…" in the Storage
// section opens the folder dialog, where a folder under HOME is typed in:
// settings.json names it, the page shows it with "~" and the size find(1)
// sums for its files, dot-files included; "Check now" on the Updates
// section answers in a box for a newer version, for the same version and for
// a feed whose signature does not verify, each box closed with Esc.
//
// Not driven here: a take in the chosen folder (the page's choice goes
// through the controller's one folder handler, which the sidebar's
// end-to-end test drives with a phone's take into the new folder), PIN
// pairing (the PIN is drawn on screen only) and a background check's box
// after a take (the controller's own test covers it with a take it
// controls).

#include "tests/controller/ProgramRig.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/DesktopSession.h"
#include "tests/shell/SignedFeed.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <tuple>

using namespace velmarinth;

namespace {

const QSize kScreen(1920, 1080);
const QSize kWindow(1600, 1000);
const QString kReceiver = QStringLiteral("Studio Desk");
const QString kRenamed = QStringLiteral("Rehearsal Room Two");
// The chip's dot; the avatar's disc (also a checked navigation item); the
// name field's inside; a card of the settings page; its text.
const QColor kChipDot(0x2E, 0xCC, 0x6A);
const QColor kAvatar(0x2A, 0x2D, 0x38);
const QColor kFieldInside(0x13, 0x14, 0x19);
const QColor kCard(0x1D, 0x1F, 0x27);
const QColor kText(0xF4, 0xF5, 0xF8);
constexpr int kNavColumn = 316;
constexpr int kNavStep = 58; // navigation items are 52 px high, 6 apart

using test::blobs;
using test::boundsOf;
using test::describe;
using test::near;

} // namespace

class ProgramSettingsEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void barShowsReceiverAccountAndCredits();
    void chipAndAccountButtonOpenTheSettings();
    void nameTypedInTheAirPlaySection();
    void chosenFolderStoredAndShown();
    void checkNowAnswersInABox();

private:
    QImage screenshot(const QString &name) { return m_screen.screenshot(name); }
    int x(const QStringList &args, QByteArray *output = nullptr) { return m_screen.xdotool(args, output); }
    bool click(const QPoint &at) { return m_screen.click(at); }
    bool key(const QString &keys) { return m_screen.key(m_window, keys); }
    // The first visible window whose title is exactly `title`.
    QString windowNamed(const QString &title) { return m_screen.findWindow(test::exactName(title)); }
    // The program's window, its client area on the screen.
    QRect client() { return m_screen.windowArea(m_window); }
    // The band at the top of the window that holds the menu bar and the
    // 44 px bar under it.
    QRect topBand() { return QRect(client().topLeft(), QSize(kWindow.width(), 100)); }
    // The chip's dot in the bar, or an empty box while the bar is not shown.
    QRect chipDot(const QImage &shot);
    // The checked navigation item of the settings page, or an empty box
    // while the page is not shown.
    QRect checkedNavItem(const QImage &shot);
    // Waits for the settings page with `section` checked (its index); true
    // when it shows within the time.
    bool waitForSection(int section, const QString &shotName);
    // Waits for the console (the bar back, the page gone).
    bool waitForConsole(const QString &shotName);
    // The middle of the text at the right of the shown section's first card
    // (its button), or a null point with *why.
    QPoint firstCardButton(const QString &shotName, QString *why);
    // A key of settings.json as Python's json reads it (null when absent).
    QJsonValue storedSetting(const QString &key) { return m_rig.storedSetting(key); }
    // Clicks "Check now" and waits for the next notice: its text as logged;
    // the box is closed with Esc, and must be gone afterwards.
    QString checkNow(const QString &shotName);

    test::ProgramRig m_rig;
    test::DesktopSession m_desktop;
    test::HttpTestServer m_server;
    test::FeedSigner m_signer;
    QString m_priv, m_otherPriv;
    QTemporaryDir m_dir;
    test::ScreenReader m_screen {m_desktop, kScreen, m_dir.path(), QStringLiteral("settings_e2e_")};
    QString m_window;
    QRect m_firstNavItem; // the Capture item, where the page first opened
    QPoint m_checkNow;
    int m_notices = 0;
};

void ProgramSettingsEndToEndTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    for (const char *tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "ffmpeg", "avahi-browse", "avahi-daemon"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_rig.prepare(&error), qPrintable(error));
    m_rig.service().addAccount(QStringLiteral("kay@example.com"), QStringLiteral("alan-kay-1940"),
                               {{"tokens_remaining", 1250}, {"monthly_remaining", 250}, {"bonus_tokens", 1000},
                                {"monthly_token_limit", 500}});
    test::NetworkLab::AvahiOptions avahi;
    avahi.allowInterfaces = {QStringLiteral("eth0")};
    QVERIFY2(m_rig.lab().startAvahi(avahi, &error), qPrintable(error));
    QVERIFY2(m_desktop.start(kScreen), qPrintable(m_desktop.error()));

    // The update feed: nothing is served until the program has said which
    // version it is, so the check at sign-in fails quietly.
    QString pub;
    std::tie(m_priv, pub) = m_signer.keygen();
    m_otherPriv = m_signer.keygen().first;
    QVERIFY(!m_priv.isEmpty() && !pub.isEmpty() && !m_otherPriv.isEmpty());
    QVERIFY(m_server.start());
    m_rig.setExtraSettings({{QStringLiteral("update_feed_url"), m_server.baseUrl() + QStringLiteral("/appcast.xml")},
                            {QStringLiteral("update_public_key"), pub}});
    m_rig.setReceiverName(kReceiver);
}

void ProgramSettingsEndToEndTest::cleanupTestCase()
{
    m_rig.keepLog(QStringLiteral("settings_e2e_airplay.log"));
    m_rig.kill();
    m_server.stop();
    m_desktop.stop();
}

QRect ProgramSettingsEndToEndTest::chipDot(const QImage &shot)
{
    const QRect dot = boundsOf(shot, kChipDot, topBand(), 12);
    return dot.width() >= 5 && dot.width() <= 14 && dot.height() >= 5 && dot.height() <= 14 ? dot : QRect();
}

QRect ProgramSettingsEndToEndTest::checkedNavItem(const QImage &shot)
{
    const QRect area = client();
    // The checked item is the one large area of its colour in the
    // navigation column (the avatar's disc is far smaller, and right).
    const QList<QRect> items = blobs(shot, kAvatar, 0, QRect(area.left(), area.top(), kNavColumn, area.height()), 5000);
    return items.size() == 1 ? items.first() : QRect();
}

bool ProgramSettingsEndToEndTest::waitForSection(int section, const QString &shotName)
{
    QImage shot;
    QRect item;
    const auto atPlace = [&] {
        if (item.isEmpty() || !chipDot(shot).isEmpty())
            return false;
        if (m_firstNavItem.isEmpty())
            return section == 0;
        return qAbs(item.center().y() - (m_firstNavItem.center().y() + section * kNavStep)) <= 3;
    };
    QDeadlineTimer by(30000);
    do {
        QTest::qWait(300);
        shot = screenshot(shotName);
        item = checkedNavItem(shot);
    } while (!atPlace() && !by.hasExpired());
    if (!atPlace()) {
        qWarning().noquote() << "settings page, section" << section << "not shown: checked item" << describe(item)
                             << "first item" << describe(m_firstNavItem) << "chip dot" << describe(chipDot(shot));
        return false;
    }
    if (m_firstNavItem.isEmpty())
        m_firstNavItem = item;
    return true;
}

bool ProgramSettingsEndToEndTest::waitForConsole(const QString &shotName)
{
    QImage shot;
    QDeadlineTimer by(30000);
    do {
        QTest::qWait(300);
        shot = screenshot(shotName);
    } while ((chipDot(shot).isEmpty() || !checkedNavItem(shot).isEmpty()) && !by.hasExpired());
    return !chipDot(shot).isEmpty() && checkedNavItem(shot).isEmpty();
}

QPoint ProgramSettingsEndToEndTest::firstCardButton(const QString &shotName, QString *why)
{
    const QImage shot = screenshot(shotName);
    const QRect area = client();
    QList<QRect> cards =
        blobs(shot, kCard, 0, QRect(area.left() + kNavColumn, area.top(), area.width() - kNavColumn, area.height()), 5000);
    // (The sections' cards are at most 720 px wide.)
    cards.removeIf([](const QRect &r) { return r.width() < 500 || r.width() > 730; });
    if (cards.isEmpty()) {
        *why = QStringLiteral("no card");
        return {};
    }
    const QRect card = cards.first();
    const QRect label = boundsOf(shot, kText, QRect(card.right() - 220, card.top(), 220, card.height()), 60);
    if (label.width() < 30 || label.width() > 140 || label.height() < 6) {
        *why = describe(card) + QStringLiteral(" / ") + describe(label);
        return {};
    }
    return label.center();
}

void ProgramSettingsEndToEndTest::barShowsReceiverAccountAndCredits()
{
    QVERIFY(m_rig.start(m_desktop.display(), m_dir.filePath(QStringLiteral("sessions")), false,
                        m_dir.filePath(QStringLiteral("program.stderr"))));
    QDeadlineTimer by(30000);
    while (m_window.isEmpty() && !by.hasExpired()) {
        m_window = windowNamed(QStringLiteral("Velmarinth"));
        QTest::qWait(200);
    }
    QVERIFY(!m_window.isEmpty());
    QCOMPARE(x({"windowsize", "--sync", m_window, QString::number(kWindow.width()), QString::number(kWindow.height())}),
             0);
    QCOMPARE(x({"windowmove", "--sync", m_window, "0", "0"}), 0);

    // What the bar says, as it logs it: the stored receiver, "KA" for
    // kay@example.com and 250 + 1000 tokens.
    QVERIFY(m_rig.waitForLog(QStringLiteral("Top bar chip shows \"AirPlay ready · visible as “%1”\"").arg(kReceiver)));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Top bar account shows \"KA\"")));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Top bar balance shows \"1250 credits\""), 30000));
    // And on the screen: the bar across the top with the chip's dot.
    QVERIFY(waitForConsole(QStringLiteral("console")));
}

void ProgramSettingsEndToEndTest::chipAndAccountButtonOpenTheSettings()
{
    QVERIFY(!m_window.isEmpty());
    // The chip: its dot and caption are one button.
    const QRect dot = chipDot(screenshot(QStringLiteral("before_chip")));
    QVERIFY(!dot.isEmpty());
    QVERIFY(click(dot.center() + QPoint(40, 0)));
    QVERIFY(waitForSection(0, QStringLiteral("page_from_chip")));
    QVERIFY(key(QStringLiteral("Escape")));
    QVERIFY(waitForConsole(QStringLiteral("console_after_esc")));

    // The account button: the avatar's disc at the right end of the bar
    // (the row of the chip's dot).
    const QImage shot = screenshot(QStringLiteral("before_account"));
    const QRect bar = chipDot(shot);
    QVERIFY(!bar.isEmpty());
    const QRect band = topBand();
    const QList<QRect> discs =
        blobs(shot, kAvatar, 2, QRect(band.right() - 300, bar.center().y() - 18, 300, 36), 150);
    QCOMPARE(discs.size(), 1);
    QVERIFY2(discs.first().width() >= 18 && discs.first().width() <= 26, qPrintable(describe(discs.first())));
    QVERIFY(click(discs.first().center()));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Settings section shown: Account")));
    QVERIFY(waitForSection(3, QStringLiteral("page_from_account")));
    QVERIFY(key(QStringLiteral("Escape")));
    QVERIFY(waitForConsole(QStringLiteral("console_after_account")));
}

void ProgramSettingsEndToEndTest::nameTypedInTheAirPlaySection()
{
    QVERIFY(!m_firstNavItem.isEmpty());
    // The page again (it keeps the section shown last), then AirPlay, the
    // second item.
    const QRect dot = chipDot(screenshot(QStringLiteral("before_rename")));
    QVERIFY(!dot.isEmpty());
    QVERIFY(click(dot.center() + QPoint(40, 0)));
    QVERIFY(waitForSection(3, QStringLiteral("page_again")));
    QVERIFY(click(m_firstNavItem.center() + QPoint(0, kNavStep)));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Settings section shown: AirPlay")));
    QVERIFY(waitForSection(1, QStringLiteral("airplay")));

    // The name field (its dark inside), the text replaced by typing; no
    // Enter: the pause after the last key commits it.
    QImage shot = screenshot(QStringLiteral("airplay_field"));
    const QRect area = client();
    QList<QRect> fields =
        blobs(shot, kFieldInside, 0, QRect(area.left() + kNavColumn, area.top(), area.width() - kNavColumn, area.height()),
              4000);
    // (260 x 36 with its border; nothing else of that size in the colour.)
    fields.removeIf([](const QRect &r) { return r.width() < 200 || r.width() > 300 || r.height() > 50; });
    QCOMPARE(fields.size(), 1);
    QVERIFY(click(fields.first().center()));
    QCOMPARE(x({"key", "--clearmodifiers", "ctrl+a"}), 0);
    QCOMPARE(x({"type", "--delay", "30", kRenamed}), 0);
    QDeadlineTimer storedBy(30000);
    while (storedSetting(QStringLiteral("receiver_name")) != QJsonValue(kRenamed) && !storedBy.hasExpired())
        QTest::qWait(200);
    QCOMPARE(storedSetting(QStringLiteral("receiver_name")), QJsonValue(kRenamed));

    // Phones on the network see it, and the chip names it.
    bool seen = false;
    QDeadlineTimer seenBy(90000);
    while (!seen && !seenBy.hasExpired()) {
        for (const test::NetworkLab::Service &s : m_rig.lab().browse(QStringLiteral("_airplay._tcp"), kRenamed, 5000))
            seen = seen || s.name == kRenamed;
        if (!seen)
            QTest::qWait(250);
    }
    QVERIFY2(seen, qPrintable(m_rig.lab().avahiLog().right(2000)));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Top bar chip shows \"AirPlay ready · visible as “%1”\"").arg(kRenamed)));
}

void ProgramSettingsEndToEndTest::chosenFolderStoredAndShown()
{
    QVERIFY(!m_firstNavItem.isEmpty());
    // The folder the user picks, made beforehand under HOME with files of
    // known sizes: one in a subfolder and a dot-file among them (the size
    // shown is the space used, so dot-files count).
    const QString chosen = QDir::homePath() + QStringLiteral("/Takes Elsewhere");
    QVERIFY(QDir().mkpath(chosen + QStringLiteral("/older take")));
    const QList<std::pair<QString, qsizetype>> files = {{QStringLiteral("notes.txt"), 5000},
                                                        {QStringLiteral("older take/recording.mp4"), 7321},
                                                        {QStringLiteral(".hidden-index"), 4567}};
    for (const auto &[name, size] : files) {
        QFile f(chosen + QLatin1Char('/') + name);
        QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(f.fileName()));
        QCOMPARE(f.write(QByteArray(size, 'v')), qint64(size));
    }
    // What find(1) sums for the folder's files.
    QProcess find;
    find.start(QStringLiteral("find"), {chosen, QStringLiteral("-type"), QStringLiteral("f"), QStringLiteral("-printf"),
                                        QStringLiteral("%s\n")});
    QVERIFY(find.waitForFinished(30000));
    QCOMPARE(find.exitCode(), 0);
    qint64 found = 0;
    int counted = 0;
    for (const QByteArray &line : find.readAllStandardOutput().split('\n')) {
        if (!line.trimmed().isEmpty()) {
            found += line.trimmed().toLongLong();
            ++counted;
        }
    }
    QCOMPARE(counted, int(files.size()));

    // Storage, the third item (the page still shows AirPlay).
    QVERIFY(click(m_firstNavItem.center() + QPoint(0, 2 * kNavStep)));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Settings section shown: Storage")));
    QVERIFY(waitForSection(2, QStringLiteral("storage")));
    // "Choose…" is the only text at the right of the section's first card.
    QString why;
    const QPoint change = firstCardButton(QStringLiteral("storage_section"), &why);
    QVERIFY2(!change.isNull(), qPrintable(why));
    QVERIFY(click(change));

    // Qt's folder dialog: the path typed into its name field, Enter
    // accepts it.
    const QString title = test::exactName(QStringLiteral("Choose sessions folder"));
    const QString dialog = m_screen.waitForWindow(title, 30000, 250);
    QVERIFY2(!dialog.isEmpty(), "no folder dialog");
    QTest::qWait(500);
    screenshot(QStringLiteral("storage_folder_dialog"));
    x({"windowactivate", "--sync", dialog});
    QCOMPARE(x({"key", "--clearmodifiers", "ctrl+a", "BackSpace"}), 0);
    QCOMPARE(x({"type", "--delay", "30", chosen}), 0);
    // The controller hears of it through the sidebar's one handler. Enter
    // may first close the name field's completion list: once more while
    // the dialog is still there.
    const QByteArray changed = (QStringLiteral("[App] Sessions folder changed to: ") + chosen).toUtf8();
    QDeadlineTimer acceptedBy(60000);
    QDeadlineTimer pressAgainBy(0);
    while (!m_rig.log().contains(changed) && !acceptedBy.hasExpired()) {
        if (pressAgainBy.hasExpired()) {
            if (!m_screen.findWindow(title).isEmpty())
                x({"key", "--clearmodifiers", "Return"});
            pressAgainBy.setRemainingTime(4000);
        }
        QTest::qWait(250);
    }
    QVERIFY2(m_rig.log().contains(changed), qPrintable(QString::fromUtf8(m_rig.log().right(3000))));

    // settings.json names the folder (it was stored before the controller
    // heard of it; polled all the same).
    QDeadlineTimer storedBy(30000);
    while (storedSetting(QStringLiteral("sessions_folder")) != QJsonValue(chosen) && !storedBy.hasExpired())
        QTest::qWait(250);
    QCOMPARE(storedSetting(QStringLiteral("sessions_folder")), QJsonValue(chosen));

    // The page shows it under "~", then with the size it measured.
    const QString shown = QStringLiteral("Storage shows \"~/Takes Elsewhere\" (");
    QVERIFY2(m_rig.waitForLog(shown, 60000), qPrintable(QString::fromUtf8(m_rig.log().right(3000))));
    const QString log = QString::fromUtf8(m_rig.log());
    const QRegularExpressionMatch size =
        QRegularExpression(QRegularExpression::escape(shown) + QStringLiteral("([0-9]+(?:[.,][0-9]+)?) (bytes|kB|MB)"))
            .match(log);
    QVERIFY2(size.hasMatch(), qPrintable(log.mid(log.indexOf(shown), 200)));
    const double number = QString(size.captured(1)).replace(QLatin1Char(','), QLatin1Char('.')).toDouble();
    const QString unitName = size.captured(2);
    const double unit = unitName == QLatin1String("MB") ? 1e6 : unitName == QLatin1String("kB") ? 1e3 : 1;
    // One decimal shown: off by at most half of its last digit (and the
    // dot-file alone is far more than that).
    QVERIFY2(qAbs(number * unit - double(found)) <= 0.05 * unit + 0.5,
             qPrintable(QStringLiteral("shown %1 %2, find sums %3 bytes").arg(size.captured(1), unitName).arg(found)));
    screenshot(QStringLiteral("storage_chosen"));
}

QString ProgramSettingsEndToEndTest::checkNow(const QString &shotName)
{
    const QString marker = QStringLiteral("Update notice shown:");
    if (!click(m_checkNow))
        return QStringLiteral("(no click)");
    if (!m_rig.waitForLog(marker, 30000, m_notices + 1))
        return QStringLiteral("(no notice)");
    ++m_notices;
    const QString log = QString::fromUtf8(m_rig.log());
    qsizetype at = -1;
    for (int i = 0; i < m_notices; ++i)
        at = log.indexOf(marker, at + 1);
    const QString text = log.mid(at, log.indexOf(QLatin1Char('\n'), at) - at);

    // The box over the window, closed with Esc.
    QString box;
    QDeadlineTimer boxBy(30000);
    while ((box = windowNamed(QStringLiteral("Software Update"))).isEmpty() && !boxBy.hasExpired())
        QTest::qWait(200);
    if (box.isEmpty())
        return QStringLiteral("(no box) ") + text;
    screenshot(shotName);
    QDeadlineTimer closedBy(30000);
    do {
        x({"windowactivate", "--sync", box});
        x({"key", "--clearmodifiers", "Escape"});
        QTest::qWait(500);
    } while (!windowNamed(QStringLiteral("Software Update")).isEmpty() && !closedBy.hasExpired());
    if (!windowNamed(QStringLiteral("Software Update")).isEmpty())
        return QStringLiteral("(box not closed) ") + text;
    return text;
}

void ProgramSettingsEndToEndTest::checkNowAnswersInABox()
{
    QVERIFY(!m_firstNavItem.isEmpty());
    // The check at sign-in found no feed and told nobody.
    QVERIFY(m_rig.waitForLog(QStringLiteral("Background update check failed; nothing shown"), 30000));
    QVERIFY(!m_rig.log().contains("Update notice shown:"));
    const QRegularExpressionMatch version =
        QRegularExpression(QStringLiteral("WinSparkle initialised · version=(\\d+(?:\\.\\d+)*)")).match(QString::fromUtf8(m_rig.log()));
    QVERIFY(version.hasMatch());
    const QString current = version.captured(1);
    const QString newer = QString::number(current.section(QLatin1Char('.'), 0, 0).toInt() + 7) + QStringLiteral(".0.1");
    const QString feed = QStringLiteral("/appcast.xml");

    // Updates, the last item; "Check now" is the only text at the right of
    // its first card.
    QVERIFY(click(m_firstNavItem.center() + QPoint(0, 4 * kNavStep)));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Settings section shown: Updates")));
    QVERIFY(waitForSection(4, QStringLiteral("updates")));
    QString why;
    m_checkNow = firstCardButton(QStringLiteral("updates_section"), &why);
    QVERIFY2(!m_checkNow.isNull(), qPrintable(why));

    // A newer version.
    m_server.addRoute(QStringLiteral("GET"), feed, 200,
                      m_signer.sign(test::appcastWith({{current, ""}, {newer, ""}}), m_priv));
    QString told = checkNow(QStringLiteral("box_newer"));
    QVERIFY2(told.startsWith(QStringLiteral("Update notice shown: \"A new version of Velmarinth is available.")), qPrintable(told));
    QVERIFY2(told.contains(QStringLiteral("Velmarinth %1 is out — you have %2.").arg(newer, current)), qPrintable(told));

    // The same version.
    m_server.addRoute(QStringLiteral("GET"), feed, 200,
                      m_signer.sign(test::appcastWith({{current, ""}, {QStringLiteral("0.9"), ""}}), m_priv));
    told = checkNow(QStringLiteral("box_same"));
    QVERIFY2(told.startsWith(QStringLiteral("Update notice shown: \"You’re up to date.")), qPrintable(told));
    QVERIFY2(told.contains(QStringLiteral("Velmarinth %1 is the newest version available.").arg(current)),
             qPrintable(told));

    // A feed signed with another key: why the check failed, and no offer.
    m_server.addRoute(QStringLiteral("GET"), feed, 200,
                      m_signer.sign(test::appcastWith({{newer, ""}}), m_otherPriv));
    told = checkNow(QStringLiteral("box_bad_signature"));
    QVERIFY2(told.startsWith(QStringLiteral("Update notice shown: \"Couldn’t check for updates.")), qPrintable(told));
    QVERIFY2(told.contains(QStringLiteral("The feed's signature does not verify.")), qPrintable(told));

    // Every check was fetched from the loopback feed; the program quits
    // cleanly after the boxes.
    int fetched = 0;
    for (const QJsonValue &request : m_server.requests())
        fetched += request.toObject().value(QStringLiteral("path")).toString() == feed;
    QVERIFY2(fetched >= 4, qPrintable(QString::number(fetched)));
    QVERIFY(m_rig.stop());
}

VELMARINTH_NETNS_TEST_MAIN(ProgramSettingsEndToEndTest)
#include "tst_program_settings_e2e.moc"
