// The sessions drawer in the real program, as a user meets it: a private
// Xvfb desktop with openbox, its own PulseAudio daemon and network, signed
// in through the fake web service, seven sessions already in the sessions
// folder, each with a 1920 x 1080 thumbnail of its own colour. Only
// independent readers judge it: ffmpeg's x11grab for what the screen shows,
// xdotool for keys and the pointer and the window's title, the program's
// log and the sessions folder itself.
//
// In order: Ctrl+L slides the drawer up with the sessions in five columns,
// newest first; "Longest" puts them in the order of their durations;
// Select, two ticks and "Delete 2…" ask, Return (the default, Cancel)
// keeps both folders, Delete removes both and the drawer and the shelf
// follow; a press above the drawer closes it; opened again, a card click
// opens its session in the editor.

#include "tests/controller/ProgramRig.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>

using namespace velmarinth;
using test::Blob;
using test::blobsWithPixels;
using test::near;

namespace {

const QSize kScreen(1920, 1080);
const QSize kWindow(1900, 1000);

struct Session {
    QColor colour;
    int day;         // of December 2026: the start time
    double duration; // seconds
};
// Newest first is 7, 6, 5, 4, 3 (then 2, 1); longest first 2, 5, 7, 3, 6.
const Session kSessions[] = {
    {QColor(230, 40, 40), 1, 30},   {QColor(40, 200, 60), 2, 700},  {QColor(40, 80, 230), 3, 300},
    {QColor(230, 210, 30), 4, 60},  {QColor(210, 40, 200), 5, 600}, {QColor(30, 200, 210), 6, 200},
    {QColor(240, 130, 20), 7, 400},
};

QString folderName(int i)
{
    return QStringLiteral("202612%1_100000").arg(kSessions[i].day, 2, 10, QLatin1Char('0'));
}

// A card's thumbnail on the screen: 236 x 132 of one session's colour.
struct Card {
    int session = -1;
    QRect box;
};

// The drawer's thumbnails shown (the shelf's are of another size), left to
// right along the top row, then the next row.
QList<Card> drawerCards(const QImage &shot)
{
    QList<Card> cards;
    for (int i = 0; i < 7; ++i) {
        for (const Blob &blob : blobsWithPixels(shot, kSessions[i].colour, 12, shot.rect(), 4000)) {
            if (qAbs(blob.box.width() - 236) <= 3 && qAbs(blob.box.height() - 132) <= 3)
                cards.append({i, blob.box});
        }
    }
    std::sort(cards.begin(), cards.end(), [](const Card &a, const Card &b) {
        return a.box.y() / 50 != b.box.y() / 50 ? a.box.y() < b.box.y() : a.box.x() < b.box.x();
    });
    return cards;
}

QList<int> sessionsOf(const QList<Card> &cards)
{
    QList<int> out;
    for (const Card &card : cards)
        out << card.session;
    return out;
}

// The columns of light text in a band of the screen, grouped into words or
// phrases (gaps below 14 px join): the header's "Library", the sort
// choice's text, "Select" / "Done" and the bulk button's text. Grey texts
// ("· 7 sessions", "✕", the icons) are not light enough to count.
QList<QRect> lightTextGroups(const QImage &shot, const QRect &band)
{
    QList<QRect> groups;
    QRect current;
    int lastX = -100;
    for (int x = band.left(); x <= band.right(); ++x) {
        int top = -1, bottom = -1;
        for (int y = band.top(); y <= band.bottom(); ++y) {
            const QColor c = shot.pixelColor(x, y);
            if (c.red() > 215 && c.green() > 215 && c.blue() > 215) {
                if (top < 0)
                    top = y;
                bottom = y;
            }
        }
        if (top < 0)
            continue;
        const QRect column(x, top, 1, bottom - top + 1);
        if (x - lastX > 14) {
            if (!current.isEmpty())
                groups << current;
            current = column;
        } else {
            current |= column;
        }
        lastX = x;
    }
    if (!current.isEmpty())
        groups << current;
    return groups;
}

} // namespace

class ProgramDrawerEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void drawerSortSelectDeleteOpen();

private:
    QImage screenshot(const QString &name) { return m_screen.screenshot(name); }
    int x(const QStringList &args, QByteArray *output = nullptr) { return m_screen.xdotool(args, output); }
    bool key(const QString &keys) { return m_screen.key(m_window, keys, true); }
    bool click(const QPoint &at) { return m_screen.click(at); }
    QString windowTitle();
    // Screenshots until `done` holds for the drawer's cards (or the time is
    // up); the last cards seen.
    QList<Card> waitForCards(const QString &name, const std::function<bool(const QList<Card> &)> &done,
                             QImage *shot = nullptr);
    // The header's light text groups above the cards' row.
    QList<QRect> headerGroups(const QImage &shot, const QList<Card> &cards);
    void movePointerAway() { x({"mousemove", "--sync", "3", "3"}); }

    test::ProgramRig m_rig;
    test::DesktopSession m_desktop;
    QTemporaryDir m_dir;
    test::ScreenReader m_screen {m_desktop, kScreen, m_dir.path(), QStringLiteral("drawer_e2e_")};
    QString m_sessions;
    QString m_window;
};

void ProgramDrawerEndToEndTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    for (const char *tool : {"Xvfb", "openbox", "xdotool", "ffmpeg"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_rig.prepare(&error), qPrintable(error));
    QVERIFY2(m_desktop.start(kScreen), qPrintable(m_desktop.error()));
    QSettings().setValue(QStringLiteral("ui/focusPromptDismissed"), true);
    QSettings().sync();

    m_sessions = m_dir.filePath(QStringLiteral("sessions"));
    for (int i = 0; i < 7; ++i) {
        const QString dir = m_sessions + QLatin1Char('/') + folderName(i);
        QVERIFY(QDir().mkpath(dir));
        QImage poster(1920, 1080, QImage::Format_RGB32);
        poster.fill(kSessions[i].colour);
        QVERIFY(poster.save(dir + QStringLiteral("/thumbnail.png")));
        const QJsonObject session {
            {"session_id", folderName(i)},
            {"start_time", QStringLiteral("2026-12-%1T10:00:00").arg(kSessions[i].day, 2, 10, QLatin1Char('0'))},
            {"thumbnail_path", "thumbnail.png"},
            {"duration", kSessions[i].duration}};
        QFile file(dir + QStringLiteral("/session.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(session).toJson());
    }
}

void ProgramDrawerEndToEndTest::cleanupTestCase()
{
    m_rig.kill();
    m_desktop.stop();
}

QString ProgramDrawerEndToEndTest::windowTitle()
{
    QByteArray name;
    x({"getwindowname", m_window}, &name);
    return QString::fromUtf8(name).trimmed();
}

QList<Card> ProgramDrawerEndToEndTest::waitForCards(const QString &name,
                                                    const std::function<bool(const QList<Card> &)> &done,
                                                    QImage *shot)
{
    // Until the drawer stands still too: two screenshots in a row with the
    // cards in the same places (a slide moves them).
    QList<Card> cards;
    QList<QRect> before;
    QImage last;
    QDeadlineTimer by(30000);
    bool settled = false;
    do {
        QTest::qWait(300);
        last = screenshot(name);
        cards = drawerCards(last);
        QList<QRect> boxes;
        for (const Card &card : std::as_const(cards))
            boxes << card.box;
        settled = boxes == before;
        before = boxes;
    } while (!(settled && done(cards)) && !by.hasExpired());
    if (shot)
        *shot = last;
    return cards;
}

QList<QRect> ProgramDrawerEndToEndTest::headerGroups(const QImage &shot, const QList<Card> &cards)
{
    // The header row stands above the cards' row: the card's 10 px inset,
    // the layout's 10 px and the 26 px buttons.
    const int top = cards.first().box.top() - 10 - 10 - 30;
    return lightTextGroups(shot, QRect(0, top, kWindow.width(), 30));
}

void ProgramDrawerEndToEndTest::drawerSortSelectDeleteOpen()
{
    QVERIFY(m_rig.start(m_desktop.display(), m_sessions, false, m_dir.filePath(QStringLiteral("program.stderr"))));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Connection status: Waiting for AirPlay connection...")));
    QByteArray found;
    QDeadlineTimer by(20000);
    while (m_window.isEmpty() && !by.hasExpired()) {
        found.clear();
        x({"search", "--onlyvisible", "--name", "^Velmarinth$"}, &found);
        m_window = QString::fromUtf8(found).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
        QTest::qWait(200);
    }
    QVERIFY(!m_window.isEmpty());
    QCOMPARE(x({"windowsize", "--sync", m_window, QString::number(kWindow.width()), QString::number(kWindow.height())}),
             0);
    QCOMPARE(x({"windowmove", "--sync", m_window, "0", "0"}), 0);
    movePointerAway();

    // Ctrl+L: the drawer slides up, five cards in its first row, newest
    // first.
    QVERIFY(key(QStringLiteral("ctrl+l")));
    const QList<int> newest {6, 5, 4, 3, 2};
    QImage shot;
    const auto firstRow = [&](const QList<Card> &c) { return sessionsOf(c).mid(0, 5) == newest; };
    QList<Card> cards = waitForCards(QStringLiteral("drawer_open"), firstRow, &shot);
    // A key a starved program's window has not yet taken is given again:
    // Ctrl+L only ever opens the drawer, so a second press changes nothing
    // once it is open.
    for (int again = 0; again < 2 && !firstRow(cards); ++again) {
        QVERIFY(key(QStringLiteral("ctrl+l")));
        cards = waitForCards(QStringLiteral("drawer_open_again"), firstRow, &shot);
    }
    QCOMPARE(sessionsOf(cards).mid(0, 5), newest);
    for (int i = 1; i < 5; ++i) {
        QCOMPARE(cards.at(i).box.top(), cards.first().box.top());
        QCOMPARE(cards.at(i).box.left() - cards.at(i - 1).box.left(), 256 + 12);
    }
    // The drawer stands on the bottom of the content area.
    QVERIFY2(cards.first().box.top() > kWindow.height() - 300, qPrintable(test::describe(cards.first().box)));

    // "Longest": the sort choice is the second light text of the header.
    QList<QRect> groups = headerGroups(shot, cards);
    QVERIFY2(groups.size() >= 3, qPrintable(QString::number(groups.size())));
    QVERIFY(click(groups.at(1).center()));
    QTest::qWait(500);
    QVERIFY(key(QStringLiteral("Down")));
    QVERIFY(key(QStringLiteral("Return")));
    movePointerAway();
    const QList<int> longest {1, 4, 6, 2, 5};
    cards = waitForCards(
        QStringLiteral("drawer_longest"), [&](const QList<Card> &c) { return sessionsOf(c).mid(0, 5) == longest; },
        &shot);
    QCOMPARE(sessionsOf(cards).mid(0, 5), longest);

    // Select (the header's last light text), then two ticks.
    groups = headerGroups(shot, cards);
    QVERIFY(click(groups.last().center()));
    QTest::qWait(400);
    const QString first = folderName(cards.at(0).session);
    const QString third = folderName(cards.at(2).session);
    QVERIFY(click(cards.at(0).box.center()));
    QVERIFY(click(cards.at(2).box.center()));
    movePointerAway();
    QTest::qWait(500);
    shot = screenshot(QStringLiteral("drawer_ticked"));
    cards = drawerCards(shot);
    groups = headerGroups(shot, cards);
    // "Delete 2…" is now the last light text, "Done" before it.
    const QPoint bulk = groups.last().center();

    // Asked first; Return is Cancel, the default: both folders stay.
    const QString boxName = test::exactName(QStringLiteral("Delete Sessions"));
    QVERIFY(click(bulk));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Session delete requested for 2 session(s)"), 20000));
    QString box = m_screen.waitForWindow(boxName, 20000, 200);
    QVERIFY(!box.isEmpty());
    QVERIFY(m_screen.key(box, QStringLiteral("Return"), true));
    QDeadlineTimer closedBy(20000);
    while (!m_screen.findWindow(boxName).isEmpty() && !closedBy.hasExpired())
        QTest::qWait(200);
    QVERIFY(m_screen.findWindow(boxName).isEmpty());
    QVERIFY(QFileInfo::exists(m_sessions + QLatin1Char('/') + first));
    QVERIFY(QFileInfo::exists(m_sessions + QLatin1Char('/') + third));

    // Asked again; Tab moves to Delete, Space presses it.
    QVERIFY(click(bulk));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Session delete requested for 2 session(s)"), 20000, 2));
    box = m_screen.waitForWindow(boxName, 20000, 200);
    QVERIFY(!box.isEmpty());
    QVERIFY(m_screen.key(box, QStringLiteral("Tab"), true));
    QVERIFY(m_screen.key(box, QStringLiteral("space"), true));
    QDeadlineTimer goneBy(20000);
    while ((QFileInfo::exists(m_sessions + QLatin1Char('/') + first)
            || QFileInfo::exists(m_sessions + QLatin1Char('/') + third))
           && !goneBy.hasExpired())
        QTest::qWait(200);
    QVERIFY(!QFileInfo::exists(m_sessions + QLatin1Char('/') + first));
    QVERIFY(!QFileInfo::exists(m_sessions + QLatin1Char('/') + third));
    QCOMPARE(QDir(m_sessions).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 5);
    movePointerAway();
    QList<int> remaining = longest;
    remaining.removeAt(2);
    remaining.removeAt(0);
    cards = waitForCards(
        QStringLiteral("drawer_after_delete"),
        [&](const QList<Card> &c) { return sessionsOf(c).mid(0, 3) == remaining && c.size() == 5; }, &shot);
    QCOMPARE(sessionsOf(cards).mid(0, 3), remaining);
    QCOMPARE(cards.size(), 5);

    // A press above the drawer closes it; the shelf shows no deleted
    // session's colour.
    const int drawerCardsTop = cards.first().box.top();
    QVERIFY(click(QPoint(cards.first().box.left(), drawerCardsTop - 200)));
    movePointerAway();
    cards = waitForCards(QStringLiteral("drawer_closed"), [](const QList<Card> &c) { return c.isEmpty(); }, &shot);
    QVERIFY(cards.isEmpty());
    // (A shelf picture would be thousands of pixels; a few stray ones of a
    // similar shade belong to the page's own chrome.)
    for (int deleted : {longest.at(0), longest.at(2)})
        QVERIFY(test::countNear(shot, kSessions[deleted].colour, shot.rect(), 12) < 300);

    // Opened again (still in select mode): Done, then a card opens its
    // session in the editor.
    QVERIFY(key(QStringLiteral("ctrl+l")));
    cards = waitForCards(QStringLiteral("drawer_again"), [](const QList<Card> &c) { return c.size() == 5; }, &shot);
    QCOMPARE(cards.size(), 5);
    groups = headerGroups(shot, cards);
    QVERIFY(groups.size() >= 4);
    QVERIFY(click(groups.at(groups.size() - 2).center())); // Done
    QTest::qWait(400);
    const QString opened = folderName(cards.at(1).session);
    QVERIFY(click(cards.at(1).box.center()));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Session clicked:"), 20000));
    QVERIFY2(QRegularExpression(QStringLiteral("Session clicked: \"[^\"]*/%1\"").arg(opened))
                 .match(QString::fromUtf8(m_rig.log()))
                 .hasMatch(),
             qPrintable(opened));
    QDeadlineTimer titleBy(20000);
    while (!windowTitle().startsWith(QStringLiteral("Velmarinth \u2014")) && !titleBy.hasExpired())
        QTest::qWait(200);
    QVERIFY2(windowTitle().startsWith(QStringLiteral("Velmarinth \u2014")), qPrintable(windowTitle()));
    QVERIFY(m_rig.stop());
}

VELMARINTH_NETNS_TEST_MAIN(ProgramDrawerEndToEndTest)
#include "tst_program_drawer_e2e.moc"
