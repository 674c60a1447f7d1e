// The real program's first start, end to end: a private Xvfb desktop with
// openbox and the xcompmgr compositor, a private HOME and network, the fake
// web service with usage sharing on. 400 ms after start the tour dims the
// window (a screenshot); real clicks (xdotool) run it to its end, with the
// permission screen's two "Granted" rows and the network row's "Grant"
// turning into "Skipped". Python's configparser reads what the program
// stored, Python's json the usage events the fake received. A second start
// shows no tour, Help → "Show Welcome…" replays it without touching the
// stored version, a stored "0" brings it back as a version bump, and "Sign
// in" on its last screen runs the Google sign-in through a stand-in browser
// to a signed-in account.

#include "tests/controller/ProgramRig.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/TestMain.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>

using namespace velmarinth;

namespace {

const QSize kScreen(1920, 1080);
const QSize kCard(640, 600);
const QColor kAccent(0x6C, 0x63, 0xFF);
const QColor kGranted(0x7E, 0xD9, 0x57);
const QColor kSkipped(0xFF, 0xB4, 0x54);

using test::boundsOf;
using test::near;

// The tour's card is not quite opaque, and the desktop runs a compositor:
// what the window behind shows (its live source thumbnails, a page still
// being laid out) comes through by a few levels. Two shots of one picture
// are alike when no channel of any pixel differs by more than that.
bool alike(const QImage &a, const QImage &b, int tolerance = 24)
{
    if (a.size() != b.size())
        return false;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            if (!near(QColor(a.pixel(x, y)), QColor(b.pixel(x, y)), tolerance))
                return false;
    return true;
}

// Says how a shot's band differs from the reference: how many pixels and by
// how much, where the card was looked for, and at which shift (within 40 px)
// the reference would be found instead, if any.
QString pictureDifference(const QImage &shot, const QRect &card, const QRect &band, const QImage &reference)
{
    const QImage here = shot.copy(card).copy(band);
    int differing = 0;
    int most = 0;
    for (int y = 0; y < here.height() && y < reference.height(); ++y)
        for (int x = 0; x < here.width() && x < reference.width(); ++x) {
            const QRgb p = here.pixel(x, y);
            const QRgb q = reference.pixel(x, y);
            const int d = std::max({qAbs(qRed(p) - qRed(q)), qAbs(qGreen(p) - qGreen(q)), qAbs(qBlue(p) - qBlue(q))});
            differing += d > 24;
            most = std::max(most, d);
        }
    QString shift = QStringLiteral("none");
    for (int dy = -40; dy <= 40 && shift == QLatin1String("none"); dy += 1)
        for (int dx = -40; dx <= 40; dx += 1)
            if ((dx || dy) && alike(shot.copy(card.translated(dx, dy)).copy(band), reference)) {
                shift = QStringLiteral("%1,%2").arg(dx).arg(dy);
                break;
            }
    return QStringLiteral("%1 of %2 pixels differ, by up to %3; card at %4,%5; found shifted by %6")
        .arg(differing)
        .arg(here.width() * here.height())
        .arg(most)
        .arg(card.left())
        .arg(card.top())
        .arg(shift);
}

// The rows (bands of y) of the area that hold the colour.
int rowsWith(const QImage &shot, const QColor &colour, const QRect &area)
{
    int rows = 0;
    int lastY = -100;
    const QRect in = area.intersected(shot.rect());
    for (int y = in.top(); y <= in.bottom(); ++y) {
        int hits = 0;
        for (int x = in.left(); x <= in.right(); ++x)
            hits += near(shot.pixelColor(x, y), colour, 20);
        if (hits >= 3) {
            if (y - lastY > 12)
                ++rows;
            lastY = y;
        }
    }
    return rows;
}

double luma(const QColor &c)
{
    return 0.299 * c.red() + 0.587 * c.green() + 0.114 * c.blue();
}

} // namespace

class ProgramFirstStartTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void firstStartTourToItsEnd();
    void secondStartReplayAndVersionBump();
    void signInFromTheTour();

private:
    bool startProgram(bool signedIn = true);
    QImage screenshot(const QString &name) { return m_screen.screenshot(name); }
    int x(const QStringList &args, QByteArray *output = nullptr) { return m_screen.xdotool(args, output); }
    // The first visible window whose title is exactly `title`, waited for.
    QString findWindow(const QString &title, int timeoutMs = 20000)
    {
        return m_screen.waitForWindow(test::exactName(title), timeoutMs, 100);
    }
    QRect windowRect(const QString &window) { return m_screen.windowArea(window); }
    bool click(const QPoint &at) { return m_screen.click(at); }
    // The tour's card on the screen (centred in the tour's window).
    QRect card() const { return test::tourCard(m_tourRect, kCard); }
    // The primary button in the lower part of the card.
    QRect primaryButton(const QImage &shot) const { return test::tourPrimaryButton(shot, card(), kAccent); }
    // Clicks the primary button and waits until the card shows another screen.
    bool clickPrimaryAndWait(const QString &name, QImage *next)
    {
        return m_screen.clickTourPrimaryAndWait(card(), kAccent, name, 60000, next);
    }
    // Python with the configparser reading of the program's settings.
    QJsonObject storedWizardKeys();
    // The usage events the fake received, in order, as Python's json reads them.
    QJsonArray receivedEvents() { return m_rig.usageEvents(); }
    void setStoredVersion(const QString &value);

    test::ProgramRig m_rig;
    test::DesktopSession m_desktop;
    QTemporaryDir m_dir;
    test::ScreenReader m_screen {m_desktop, kScreen, m_dir.path(), QStringLiteral("first_start_")};
    QString m_tourWindow;
    QRect m_tourRect;
    QImage m_firstScreen; // the first start's card, screen 1
};

void ProgramFirstStartTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    for (const char *tool : {"Xvfb", "openbox", "xcompmgr", "xdotool", "xwininfo", "xdg-open", "ffmpeg"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_rig.prepare(&error), qPrintable(error));
    QVERIFY2(m_desktop.start(kScreen), qPrintable(m_desktop.error()));
    QVERIFY2(m_desktop.startCompositor(), qPrintable(m_desktop.error()));

    // The stand-in browser the desktop opens web pages with: the Google
    // authorization page answers with a code from the fake (which plays the
    // provider), handed to the program's loopback listener as a browser
    // redirect would.
    const QString browser = m_dir.filePath(QStringLiteral("browser.py"));
    QFile script(browser);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/usr/bin/python3\n"
                 "import json, os, sys, urllib.parse, urllib.request\n"
                 "url = urllib.parse.urlsplit(sys.argv[1])\n"
                 "q = dict(urllib.parse.parse_qsl(url.query))\n"
                 "with open(os.environ['FIRST_START_BROWSER_LOG'], 'a') as log:\n"
                 "    log.write(url.netloc + url.path + '\\n')\n"
                 "base = os.environ['VELMARINTH_BACKEND_URL']\n"
                 "ask = urllib.parse.urlencode({'provider': 'google', 'email': 'kay@example.com',\n"
                 "                              'code_challenge': q['code_challenge']})\n"
                 "code = json.load(urllib.request.urlopen(base + '/_fake/authorize?' + ask, timeout=20))['code']\n"
                 "back = urllib.parse.urlencode({'code': code, 'state': q['state']})\n"
                 "urllib.request.urlopen(q['redirect_uri'] + '?' + back, timeout=20).read()\n");
    script.close();
    QFile::setPermissions(browser, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("FIRST_START_BROWSER_LOG", m_dir.filePath(QStringLiteral("browser.log")).toUtf8());
    // The private desktop's default browser for web pages (a real browser
    // installed on the machine would otherwise be the system's default).
    const QString applications = test::TestEnv::root() + QStringLiteral("/data/applications");
    QVERIFY(QDir().mkpath(applications));
    QFile entry(applications + QStringLiteral("/velmarinth-test-browser.desktop"));
    QVERIFY(entry.open(QIODevice::WriteOnly));
    entry.write("[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser.toUtf8()
                + " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    entry.close();
    QFile defaults(test::TestEnv::root() + QStringLiteral("/config/mimeapps.list"));
    QVERIFY(defaults.open(QIODevice::WriteOnly | QIODevice::Append));
    defaults.write("[Default Applications]\nx-scheme-handler/https=velmarinth-test-browser.desktop\n"
                   "x-scheme-handler/http=velmarinth-test-browser.desktop\n");
    defaults.close();
}

void ProgramFirstStartTest::cleanupTestCase()
{
    m_rig.kill();
    m_desktop.stop();
}

void ProgramFirstStartTest::cleanup()
{
    m_rig.keepLog(QStringLiteral("first_start_%1.log").arg(QLatin1String(QTest::currentTestFunction())));
    m_rig.kill();
}

bool ProgramFirstStartTest::startProgram(bool signedIn)
{
    const QString sessions = m_dir.filePath(QStringLiteral("sessions"));
    const QString err = m_dir.filePath(QStringLiteral("program.stderr"));
    return signedIn ? m_rig.start(m_desktop.display(), sessions, false, err)
                    : m_rig.startSignedOut(m_desktop.display(), sessions, err);
}

QJsonObject ProgramFirstStartTest::storedWizardKeys()
{
    QByteArray out;
    const QString conf = test::TestEnv::root() + QStringLiteral("/config/Velmarinth/Velmarinth.conf");
    const QString script = QStringLiteral("import configparser, json, sys\n"
                                          "c = configparser.ConfigParser()\n"
                                          "c.optionxform = str\n"
                                          "c.read(sys.argv[1])\n"
                                          "print(json.dumps(dict(c['wizard']) if c.has_section('wizard') else {}))\n");
    if (test::runPython({QStringLiteral("-c"), script, conf}, &out) != 0)
        return {{QStringLiteral("error"), QString::fromUtf8(out)}};
    return QJsonDocument::fromJson(out).object();
}

void ProgramFirstStartTest::setStoredVersion(const QString &value)
{
    // The program is not running: its settings file is this process's.
    QSettings settings;
    settings.sync();
    if (value.isEmpty())
        settings.remove(QStringLiteral("wizard/completedVersion"));
    else
        settings.setValue(QStringLiteral("wizard/completedVersion"), value);
    settings.remove(QStringLiteral("wizard/lastShownAt"));
    settings.sync();
}

void ProgramFirstStartTest::firstStartTourToItsEnd()
{
    setStoredVersion(QString());
    QVERIFY(startProgram());
    QVERIFY(m_rig.waitForLog(QStringLiteral("StartupWizard shown (manual=false)")));
    const QString mainWindow = findWindow(QStringLiteral("Velmarinth"));
    QVERIFY(!mainWindow.isEmpty());
    m_tourWindow = findWindow(QStringLiteral("Welcome to Velmarinth"));
    QVERIFY(!m_tourWindow.isEmpty());
    m_tourRect = windowRect(m_tourWindow);
    const QRect windowArea = windowRect(mainWindow);
    // The tour lies exactly over the window.
    QCOMPARE(m_tourRect, windowArea);

    // The first screen is kept once two shots in a row agree on it, so a
    // half-painted card is never the reference the later starts compare to.
    QImage shot;
    QImage previous;
    QDeadlineTimer by(60000);
    do {
        QTest::qWait(200);
        previous = shot;
        shot = screenshot(QStringLiteral("tour_screen1"));
    } while ((primaryButton(shot).width() < 60 || previous.isNull() || !alike(shot.copy(card()), previous.copy(card())))
             && !by.hasExpired());
    QVERIFY2(primaryButton(shot).width() >= 60, "the first screen's button is not on the screen");
    m_firstScreen = shot.copy(card());

    // Screen 1 → 2 → 3 → the permission screen.
    QImage next;
    QVERIFY(clickPrimaryAndWait(QStringLiteral("tour_screen2"), &next));
    QVERIFY(clickPrimaryAndWait(QStringLiteral("tour_screen3"), &next));
    QVERIFY(clickPrimaryAndWait(QStringLiteral("tour_permissions"), &next));
    const QRect c = card();
    const QRect rowsArea(c.left() + 40, c.top() + 32, c.width() - 80, 240);
    QTRY_COMPARE_WITH_TIMEOUT(rowsWith(next = screenshot(QStringLiteral("tour_permissions")), kGranted, rowsArea), 2,
                              10000);
    QCOMPARE(rowsWith(next, kSkipped, rowsArea), 0);
    // The network row's "Grant" is the one accent button among the rows.
    const QRect grant = boundsOf(next, kAccent, rowsArea, 24);
    QVERIFY2(grant.width() >= 30 && grant.height() >= 15, qPrintable(QStringLiteral("%1x%2").arg(grant.width()).arg(grant.height())));
    QVERIFY(click(grant.center()));
    QVERIFY(m_rig.waitForLog(QStringLiteral("StartupWizard permission: network granted= false")));
    QTRY_COMPARE_WITH_TIMEOUT(rowsWith(next = screenshot(QStringLiteral("tour_network_skipped")), kSkipped, rowsArea),
                              1, 10000);
    QCOMPARE(rowsWith(next, kGranted, rowsArea), 2);
    QVERIFY(boundsOf(next, kAccent, rowsArea, 24).isEmpty());

    // "Next" to the export screen, then "Start recording".
    QVERIFY(clickPrimaryAndWait(QStringLiteral("tour_export"), &next));
    const QImage last = screenshot(QStringLiteral("tour_export_final"));
    QVERIFY(click(primaryButton(last).center()));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Startup wizard completed - completedVersion = 1")));
    QTRY_VERIFY_WITH_TIMEOUT(findWindow(QStringLiteral("Welcome to Velmarinth"), 200).isEmpty(), 10000);

    // The dim: the window under the tour was far darker than it is now.
    QTest::qWait(500);
    const QImage after = screenshot(QStringLiteral("after_tour"));
    // Measured where the window shows something bright (text, controls).
    double dimmed = 0, plain = 0;
    int bright = 0;
    const QRect in = windowArea.intersected(after.rect());
    for (int y = in.top(); y <= in.bottom(); ++y)
        for (int x = in.left(); x <= in.right(); ++x) {
            if (c.contains(x, y))
                continue;
            const double l = luma(after.pixelColor(x, y));
            if (l < 60)
                continue;
            plain += l;
            dimmed += luma(shot.pixelColor(x, y));
            ++bright;
        }
    QVERIFY2(bright > 200 && dimmed < plain * 0.5,
             qPrintable(QStringLiteral("%1 px: %2 vs %3").arg(bright).arg(dimmed / qMax(1, bright)).arg(plain / qMax(1, bright))));

    const QJsonObject stored = storedWizardKeys();
    QCOMPARE(stored.value(QLatin1String("completedVersion")).toString(), QStringLiteral("1"));
    const QDateTime shownAt =
        QDateTime::fromString(stored.value(QLatin1String("lastShownAt")).toString(), Qt::ISODate);
    QVERIFY2(shownAt.isValid(), qPrintable(stored.value(QLatin1String("lastShownAt")).toString()));
    QVERIFY(qAbs(shownAt.secsTo(QDateTime::currentDateTimeUtc())) < 600);

    QVERIFY(m_rig.stop());
    QStringList names;
    QJsonObject shownPayload;
    for (const QJsonValue &e : receivedEvents()) {
        const QString name = e.toObject().value(QLatin1String("name")).toString();
        if (name.startsWith(QLatin1String("wizard_")) || name == QLatin1String("permission_prompted"))
            names << name;
        if (name == QLatin1String("wizard_shown"))
            shownPayload = e.toObject().value(QLatin1String("payload")).toObject();
    }
    QCOMPARE(names, (QStringList {"wizard_shown", "wizard_screen_viewed", "wizard_screen_advanced",
                                  "wizard_screen_viewed", "wizard_screen_advanced", "wizard_screen_viewed",
                                  "wizard_screen_advanced", "wizard_screen_viewed", "permission_prompted",
                                  "wizard_screen_advanced", "wizard_screen_viewed", "wizard_completed"}));
    QCOMPARE(shownPayload.value(QLatin1String("trigger")).toString(), QStringLiteral("first_launch"));
}

void ProgramFirstStartTest::secondStartReplayAndVersionBump()
{
    setStoredVersion(QStringLiteral("1"));
    QVERIFY(startProgram());
    const QString mainWindow = findWindow(QStringLiteral("Velmarinth"));
    QVERIFY(!mainWindow.isEmpty());
    // The start-up check has found the tour done: no tour.
    QVERIFY(m_rig.waitForLog(QStringLiteral("StartupWizard not due - completedVersion = \"1\"")));
    QVERIFY(!m_rig.log().contains("StartupWizard shown"));
    QVERIFY(findWindow(QStringLiteral("Welcome to Velmarinth"), 200).isEmpty());

    // Help → "Show Welcome…" from the keyboard, as a user would (again
    // when a loaded desktop opened the menu too late for the second key).
    bool replayed = false;
    for (int attempt = 0; attempt < 5 && !replayed; ++attempt) {
        QVERIFY(x({"windowfocus", "--sync", mainWindow}) == 0);
        QVERIFY(x({"key", "alt+h"}) == 0);
        QTest::qWait(700);
        QVERIFY(x({"key", "w"}) == 0);
        replayed = m_rig.waitForLog(QStringLiteral("StartupWizard shown (manual=true)"), 4000);
        if (!replayed)
            x({"key", "Escape"});
    }
    QVERIFY(replayed);
    m_tourWindow = findWindow(QStringLiteral("Welcome to Velmarinth"));
    QVERIFY(!m_tourWindow.isEmpty());
    m_tourRect = windowRect(m_tourWindow);
    // Skip it: a replay leaves the stored version alone.
    QVERIFY(x({"windowfocus", "--sync", m_tourWindow}) == 0);
    QImage shot;
    QDeadlineTimer by(60000);
    do {
        QTest::qWait(200);
        shot = screenshot(QStringLiteral("replay"));
    } while (primaryButton(shot).width() < 60 && !by.hasExpired());
    const QRect primary = primaryButton(shot);
    // "Skip tour" sits at the left end of the button row.
    QVERIFY(click(QPoint(card().left() + 40 + 30, primary.center().y())));
    QVERIFY(m_rig.waitForLog(QStringLiteral("StartupWizard manual replay finished")));
    QCOMPARE(storedWizardKeys().value(QLatin1String("completedVersion")).toString(), QStringLiteral("1"));
    QVERIFY(m_rig.stop());

    QJsonObject replayShown;
    for (const QJsonValue &e : receivedEvents())
        if (e.toObject().value(QLatin1String("name")).toString() == QLatin1String("wizard_shown"))
            replayShown = e.toObject().value(QLatin1String("payload")).toObject();
    QCOMPARE(replayShown.value(QLatin1String("trigger")).toString(), QStringLiteral("manual"));

    // A stored "0": the tour comes back as a version bump.
    setStoredVersion(QStringLiteral("0"));
    QVERIFY(startProgram());
    QVERIFY(m_rig.waitForLog(QStringLiteral("StartupWizard shown (manual=false)")));
    m_tourWindow = findWindow(QStringLiteral("Welcome to Velmarinth"));
    QVERIFY(!m_tourWindow.isEmpty());
    m_tourRect = windowRect(m_tourWindow);
    // The first screen (its picture, as at the first start) with another
    // headline ("What's new in Velmarinth 1."). Shots are retaken, with the
    // tour's place read again, until the picture is whole: a loaded desktop
    // maps the tour before it has placed and painted it.
    const QRect artBand(40, 40, kCard.width() - 80, 220);
    const QRect headlineBand(40, 292, kCard.width() - 80, 34);
    const auto bumpReady = [&](const QImage &shot) {
        return primaryButton(shot).width() >= 60
            && (m_firstScreen.isNull() || alike(shot.copy(card()).copy(artBand), m_firstScreen.copy(artBand)));
    };
    QImage bump;
    QDeadlineTimer shownBy(60000);
    do {
        QTest::qWait(200);
        m_tourRect = windowRect(m_tourWindow);
        bump = screenshot(QStringLiteral("version_bump"));
    } while (!bumpReady(bump) && !shownBy.hasExpired());
    if (!m_firstScreen.isNull()) {
        const QImage bumpCard = bump.copy(card());
        QVERIFY2(alike(bumpCard.copy(artBand), m_firstScreen.copy(artBand)),
                 qPrintable(QStringLiteral("the first screen's picture is not shown: ")
                            + pictureDifference(bump, card(), artBand, m_firstScreen.copy(artBand))));
        QVERIFY2(!alike(bumpCard.copy(headlineBand), m_firstScreen.copy(headlineBand)), "the headline is the first start's");
    }
    QVERIFY(m_rig.stop());
    QJsonObject bumpShown;
    for (const QJsonValue &e : receivedEvents())
        if (e.toObject().value(QLatin1String("name")).toString() == QLatin1String("wizard_shown"))
            bumpShown = e.toObject().value(QLatin1String("payload")).toObject();
    QCOMPARE(bumpShown.value(QLatin1String("trigger")).toString(), QStringLiteral("version_bump"));
    QCOMPARE(bumpShown.value(QLatin1String("from_version")).toString(), QStringLiteral("0"));
    // Closed with the program, not dismissed: nothing recorded.
    QCOMPARE(storedWizardKeys().value(QLatin1String("completedVersion")).toString(), QStringLiteral("0"));
}

void ProgramFirstStartTest::signInFromTheTour()
{
    setStoredVersion(QString());
    QFile::remove(m_dir.filePath(QStringLiteral("browser.log")));
    QVERIFY(startProgram(false));
    QVERIFY(m_rig.waitForLog(QStringLiteral("StartupWizard shown (manual=false)")));
    m_tourWindow = findWindow(QStringLiteral("Welcome to Velmarinth"));
    QVERIFY(!m_tourWindow.isEmpty());
    m_tourRect = windowRect(m_tourWindow);
    QImage shot;
    QDeadlineTimer by(60000);
    do {
        QTest::qWait(200);
        shot = screenshot(QStringLiteral("signin_screen1"));
    } while (primaryButton(shot).width() < 60 && !by.hasExpired());
    QImage next;
    for (const char *name : {"signin_screen2", "signin_screen3", "signin_permissions", "signin_export"})
        QVERIFY(clickPrimaryAndWait(QLatin1String(name), &next));
    const QImage last = screenshot(QStringLiteral("signin_export_final"));
    const QRect primary = primaryButton(last);
    // "Sign in" stands just left of the primary button.
    QVERIFY(click(QPoint(primary.left() - 12 - 25, primary.center().y())));
    QVERIFY(m_rig.waitForLog(QStringLiteral("StartupWizard: signInRequested -> startOAuth(google)")));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Auth state changed: 3"), 60000));
    QFile browserLog(m_dir.filePath(QStringLiteral("browser.log")));
    QVERIFY(browserLog.open(QIODevice::ReadOnly));
    QCOMPARE(browserLog.readAll(), QByteArray("accounts.google.com/o/oauth2/v2/auth\n"));
    // Left by signing in: the automatic showing counts as completed.
    QCOMPARE(storedWizardKeys().value(QLatin1String("completedVersion")).toString(), QStringLiteral("1"));
    QVERIFY(m_rig.stop());
    int signInCompleted = 0;
    QString source;
    for (const QJsonValue &e : receivedEvents()) {
        const QString name = e.toObject().value(QLatin1String("name")).toString();
        signInCompleted += name == QLatin1String("wizard_signin_completed");
        if (name == QLatin1String("sign_in_completed"))
            source = e.toObject().value(QLatin1String("payload")).toObject().value(QLatin1String("source")).toString();
    }
    QCOMPARE(signInCompleted, 1);
    QCOMPARE(source, QStringLiteral("wizard"));
}

VELMARINTH_NETNS_TEST_MAIN(ProgramFirstStartTest)
#include "tst_program_first_start_e2e.moc"
