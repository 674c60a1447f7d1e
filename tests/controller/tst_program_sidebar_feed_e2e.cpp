// The sidebar's live feed in the real program, as a user meets it: a
// private Xvfb desktop with openbox, the program's own PulseAudio daemon and
// network, signed in through the fake web service, two sessions made by the
// test already in its folder. Only independent readers judge it: ffmpeg's
// x11grab for what the screen shows, xdotool for the pointer and keys,
// Python's json for recap.json, the fake's record of requests, `unzip -t`
// for the exported deck.
//
// In order: a mirror take runs in Focus Mode, where two clicks drop pins and
// an Alt-drag spotlights a part of the picture; Esc (after peeling the
// overlay's layers) leaves Focus Mode with the take going on, and the pull
// tab shuts and opens the sidebar: three recap tiles, the spotlight on top,
// each with its picture, its badge and its time; a middle click focuses the
// oldest pin's tile without activating it and Space selects it (the accent
// frame); its × removes the tile and recap.json loses the item; "Summary"
// streams the fake's answer into a new AI card on top of the feed, a summary
// of the two items left; "Export ▾" → PowerPoint writes a deck of two slides
// that `unzip -t` passes.

#include "tests/controller/ProgramRig.h"
#include "tests/controller/ScreenReader.h"
#include "tests/gui/DesktopSession.h"
#include "tests/support/PhoneSender.h"
#include "tests/support/TestMain.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>

using namespace velmarinth;

namespace {

const QSize kScreen(1920, 1080);
const QColor kPhone(0x20, 0xB0, 0x50); // the phone's picture
const QColor kAccent(0x6C, 0x63, 0xFF); // the selection frame, the Summary button
const QColor kTile(0x24, 0x24, 0x28);
const QColor kTimeText(0x71, 0x71, 0x7a);
constexpr int kSidebarWidth = 380;

using test::boundsOf;
using test::countNear;
using test::describe;

// A badge's translucent background as it shows over an idle tile.
QColor over(const QColor &tile, const QColor &tint, double alpha)
{
    const auto mix = [&](int a, int b) { return int(a + alpha * (b - a) + 0.5); };
    return QColor(mix(tile.red(), tint.red()), mix(tile.green(), tint.green()), mix(tile.blue(), tint.blue()));
}

const QColor kPinBadge = over(kTile, QColor(255, 138, 101), 0.16);
const QColor kSpotlightBadge = over(kTile, QColor(236, 64, 122), 0.18);

// The badges of one kind in the area, top to bottom (a badge is a pill of
// some 60 x 20 pixels; its text is drawn over it).
QList<QRect> badges(const QImage &shot, const QColor &badge, const QRect &area)
{
    QList<QRect> found = test::blobs(shot, badge, 5, area, 250);
    found.removeIf([](const QRect &r) { return r.width() < 30 || r.height() < 12 || r.height() > 40; });
    return found;
}

} // namespace

class ProgramSidebarFeedEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void pinsAndSpotlightInFocusMode();
    void pullTabShowsTheRecapNewestFirst();
    void spaceSelectsAndTheCrossRemoves();
    void summaryStreamsIntoANewCard();
    void exportWritesAPowerPointDeck();

private:
    QImage screenshot(const QString &name) { return m_screen.screenshot(name); }
    int x(const QStringList &args, QByteArray *output = nullptr) { return m_screen.xdotool(args, output); }
    bool click(const QPoint &at) { return m_screen.click(at); }
    QRect clientArea() { return m_screen.windowArea(m_window); }
    QRect sidebarArea();
    void findWindow();
    bool altDrag(const QPoint &from, const QPoint &to);
    // The live recap's recap.json as Python's json reads it: {"path", "items"}
    // of the newest one holding items (empty when there is none yet).
    QJsonObject liveRecap() const { return m_rig.newestRecap(m_sessions); }
    // Polls the live recap until `done` holds for its items.
    QJsonObject waitForRecap(const std::function<bool(const QJsonArray &)> &done, int timeoutMs = 60000) const
    {
        return m_rig.waitForRecap(m_sessions, done, timeoutMs);
    }
    // The feed's badges now on the screen.
    QList<QRect> pinBadges(const QImage &shot) { return badges(shot, kPinBadge, sidebarArea()); }
    QList<QRect> spotlightBadges(const QImage &shot) { return badges(shot, kSpotlightBadge, sidebarArea()); }
    void pointerAway();

    test::ProgramRig m_rig;
    test::DesktopSession m_desktop;
    QTemporaryDir m_dir;
    test::ScreenReader m_screen {m_desktop, kScreen, m_dir.path(), QStringLiteral("sidebar_feed_e2e_")};
    QString m_sessions;
    QString m_clip;
    QString m_window;
    test::PhoneSender m_phone;
    bool m_pinned = false;
    bool m_feedShown = false;
    bool m_removed = false;
};

void ProgramSidebarFeedEndToEndTest::initTestCase()
{
    if (!test::NetworkLab::isolated())
        QSKIP(qPrintable(test::NetworkLab::skipReason()));
    for (const char *tool : {"Xvfb", "openbox", "xdotool", "xwininfo", "ffmpeg", "unzip"})
        QVERIFY2(!QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty(), tool);
    QVERIFY(m_dir.isValid());
    QString error;
    QVERIFY2(m_rig.prepare(&error), qPrintable(error));
    QVERIFY2(m_desktop.start(kScreen), qPrintable(m_desktop.error()));

    // The Focus Mode offer after a connect and the tips in Focus Mode are
    // modal cards this test does not ask about: turned down beforehand.
    QFile ini(test::TestEnv::root() + QStringLiteral("/config/Velmarinth/Velmarinth.conf"));
    QVERIFY(ini.open(QIODevice::Append));
    ini.write("\n[ui]\nfocusPromptDismissed=true\nfocusTipsDismissed=true\n");
    ini.close();

    // Two earlier sessions in the folder: the live feed is about the take
    // alone, whatever the library holds.
    m_sessions = m_dir.filePath(QStringLiteral("sessions"));
    const QList<QPair<QString, double>> earlier {{QStringLiteral("2026-11-30T09:15:00"), 65.9},
                                                 {QStringLiteral("2026-12-01T14:02:00"), 3725.0}};
    for (const auto &[start, duration] : earlier) {
        const QString folder = m_sessions + QStringLiteral("/session_") + QString(start).remove(QLatin1Char(':'));
        QVERIFY(QDir().mkpath(folder));
        QFile json(folder + QStringLiteral("/session.json"));
        QVERIFY(json.open(QIODevice::WriteOnly));
        json.write(QJsonDocument(QJsonObject {{"start_time", start}, {"duration", duration}}).toJson());
    }

    // The phone's picture: green, ten frames a second for four minutes.
    m_clip = m_dir.filePath(QStringLiteral("portrait.h264"));
    QByteArray output;
    QVERIFY2(test::encodePhoneClip(QStringLiteral("color=c=0x20B050:s=720x1560:r=10"), 2400, m_clip, &output),
             output.constData());
}

void ProgramSidebarFeedEndToEndTest::cleanupTestCase()
{
    m_rig.keepLog(QStringLiteral("sidebar_feed_e2e_airplay.log"));
    m_phone.stop();
    m_rig.kill();
    m_desktop.stop();
}

QRect ProgramSidebarFeedEndToEndTest::sidebarArea()
{
    const QRect client = clientArea();
    return QRect(client.right() - kSidebarWidth + 1, client.top(), kSidebarWidth, client.height());
}

void ProgramSidebarFeedEndToEndTest::findWindow()
{
    QByteArray found;
    x({"search", "--onlyvisible", "--name", "^Velmarinth$"}, &found);
    const QString id = QString::fromUtf8(found).split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0);
    if (!id.isEmpty())
        m_window = id;
}

bool ProgramSidebarFeedEndToEndTest::altDrag(const QPoint &from, const QPoint &to)
{
    QStringList args {"mousemove", "--sync", QString::number(from.x()), QString::number(from.y()), "keydown", "alt",
                      "mousedown", "1"};
    for (int k = 1; k <= 10; ++k) {
        const QPoint p = from + (to - from) * k / 10;
        args << "mousemove" << "--sync" << QString::number(p.x()) << QString::number(p.y()) << "sleep" << "0.03";
    }
    args << "mouseup" << "1" << "keyup" << "alt";
    return x(args) == 0;
}

void ProgramSidebarFeedEndToEndTest::pointerAway()
{
    // Over the window's title bar: no tile, no picture, no tool under it.
    const QRect client = clientArea();
    x({"mousemove", "--sync", QString::number(client.left() + 200), QString::number(std::max(2, client.top() - 12))});
}

void ProgramSidebarFeedEndToEndTest::pinsAndSpotlightInFocusMode()
{
    QVERIFY(m_rig.start(m_desktop.display(), m_sessions, false, m_dir.filePath(QStringLiteral("program.stderr"))));
    QVERIFY(m_rig.waitForLog(QStringLiteral("Connection status: Waiting for AirPlay connection...")));
    QDeadlineTimer windowBy(45000);
    while (m_window.isEmpty() && !windowBy.hasExpired()) {
        findWindow();
        QTest::qWait(200);
    }
    QVERIFY(!m_window.isEmpty());
    QCOMPARE(x({"windowsize", "--sync", m_window, "1600", "1000"}), 0);
    QCOMPARE(x({"windowmove", "--sync", m_window, "0", "0"}), 0);
    // The console's source is the phone (Ctrl+4): its Record makes a mirror
    // take once the phone is there.
    x({"windowactivate", "--sync", m_window});
    QCOMPARE(x({"key", "--clearmodifiers", "ctrl+4"}), 0);
    QVERIFY(m_rig.waitForLog(QStringLiteral("Console source changed: iphone")));

    QVERIFY(m_phone.start());
    QVERIFY(m_phone.call("connect", {{"port", 7100}, {"name", "Desk iPhone"}}).value("connected").toBool());
    QCOMPARE(m_phone.call("info").value("status").toInt(), 200);
    QCOMPARE(m_phone.call("pair_transient").value("status").toInt(), 200);
    QVERIFY(m_phone.call("verify").value("encrypted").toBool());
    QCOMPARE(m_phone.call("setup_session").value("status").toInt(), 200);
    QCOMPARE(m_phone.call("setup_streams", {{"stream_connection_id", 5151}}).value("status").toInt(), 200);
    QCOMPARE(m_phone.call("record").value("status").toInt(), 200);
    QVERIFY(m_phone.call("stream", {{"clips", QJsonArray {m_clip}}, {"fps", 10}}).value("started").toBool());
    QVERIFY(m_rig.waitForLog(QStringLiteral("[TIMING] First decoded VIDEO frame"), 45000));

    // A mirror take from the console (Ctrl+Shift+R) runs in Focus Mode.
    const QString recordFlow = QStringLiteral("Stage Record (iphone) -> iPhone recording flow.");
    x({"windowactivate", "--sync", m_window});
    QCOMPARE(x({"key", "--clearmodifiers", "ctrl+shift+r"}), 0);
    if (!m_rig.waitForLog(recordFlow, 20000)) {
        // On a starved desktop the activation may not have come before the
        // key, which then went to no window: once more, as a user would.
        x({"windowactivate", "--sync", m_window});
        QCOMPARE(x({"key", "--clearmodifiers", "ctrl+shift+r"}), 0);
        QVERIFY(m_rig.waitForLog(recordFlow, 45000));
    }
    QVERIFY(m_rig.waitForLog(QStringLiteral("Recording started"), 45000));
    QVERIFY(m_rig.waitForLog(QStringLiteral("applyIPhoneFocusRecordingChrome: done on= true"), 45000));

    // The picture on the screen: the window is a frame of it now.
    QRect picture;
    QDeadlineTimer pictureBy(45000);
    do {
        QTest::qWait(300);
        findWindow();
        picture = boundsOf(screenshot(QStringLiteral("focus")), kPhone, QRect(QPoint(0, 0), kScreen), 40);
    } while ((picture.width() < 200 || picture.height() < 400 || picture.width() > picture.height())
             && !pictureBy.hasExpired());
    QVERIFY2(picture.width() >= 200 && picture.height() >= 400, qPrintable(describe(picture)));

    // Two clicks drop two pins; each becomes a recap item (the second after
    // the first is stored, so that the two never make a double click).
    const QPoint c = picture.center();
    QVERIFY(click(c + QPoint(0, -picture.height() / 5)));
    QJsonObject recap = waitForRecap([](const QJsonArray &items) { return items.size() >= 1; });
    QCOMPARE(recap.value("items").toArray().size(), 1);
    QVERIFY(click(c + QPoint(picture.width() / 6, picture.height() / 20)));
    recap = waitForRecap([](const QJsonArray &items) { return items.size() >= 2; });
    QCOMPARE(recap.value("items").toArray().size(), 2);
    // An Alt-drag spotlights a part of the picture.
    QVERIFY(altDrag(c + QPoint(-picture.width() / 4, picture.height() / 5),
                    c + QPoint(picture.width() / 8, picture.height() / 3)));
    recap = waitForRecap([](const QJsonArray &items) { return items.size() >= 3; });
    const QJsonArray items = recap.value("items").toArray();
    QCOMPARE(items.size(), 3);
    QStringList kinds;
    for (const QJsonValue &item : items)
        kinds << item.toObject().value("type").toString();
    QCOMPARE(kinds, QStringList({"pin", "pin", "spotlight"}));
    QCOMPARE(items.at(0).toObject().value("pinNumber").toInt(), 1);
    QCOMPARE(items.at(1).toObject().value("pinNumber").toInt(), 2);
    m_pinned = true;
}

void ProgramSidebarFeedEndToEndTest::pullTabShowsTheRecapNewestFirst()
{
    QVERIFY(m_pinned);
    // Esc leaves Focus Mode; the take goes on in the window. While the
    // overlay has the keyboard, each press first peels one of its layers
    // (the spotlight, the pins) and the press after the last one leaves:
    // Esc again every few seconds while Focus Mode lasts. Its frame is a
    // masked window as large as the normal one, so the screen tells: the
    // window's right part, black around the frame, shows the sidebar again.
    QImage shot;
    QRect client;
    const auto inFocusMode = [&] {
        const QRect right(client.left() + client.width() * 3 / 4, client.top() + 150, client.width() / 4 - 20,
                          std::max(0, client.height() - 300));
        return !client.isValid() || countNear(shot, Qt::black, right, 6) > right.width() * right.height() * 9 / 10;
    };
    QCOMPARE(x({"key", "Escape"}), 0);
    QDeadlineTimer backBy(90000);
    QDeadlineTimer escapeAgainBy(6000);
    do {
        QTest::qWait(300);
        // Leaving Focus Mode gives the window a new X window.
        findWindow();
        client = clientArea();
        shot = screenshot(QStringLiteral("leaving_focus"));
        if (escapeAgainBy.hasExpired() && inFocusMode()) {
            x({"windowactivate", "--sync", m_window});
            x({"key", "Escape"});
            escapeAgainBy.setRemainingTime(6000);
        }
    } while ((client.width() < 1500 || inFocusMode()) && !backBy.hasExpired());
    QVERIFY2(client.width() >= 1500 && !inFocusMode(), qPrintable(describe(client)));
    QVERIFY(!m_rig.log().contains("Recording stopped"));

    // The pull tab: a 30 x 90 grey tab at the page's right edge (the
    // sidebar's left edge while it is open, the window's while it is shut);
    // the longest run of its grey down the column.
    const auto tabAt = [&](int column) {
        QRect best, run;
        for (int y = client.top(); y <= client.bottom(); ++y) {
            const QColor c = shot.pixelColor(column, y);
            if (c.red() >= 20 && c.red() <= 60 && qAbs(c.red() - c.green()) <= 4 && c.blue() >= c.red()
                && c.blue() - c.red() <= 8) {
                run |= QRect(column, y, 1, 1);
                continue;
            }
            if (run.height() > best.height())
                best = run;
            run = QRect();
        }
        if (run.height() > best.height())
            best = run;
        return best.height() >= 80 && best.height() <= 96 ? best : QRect();
    };
    const int besideSidebar = client.right() - kSidebarWidth - 5;
    const int atEdge = client.right() - 5;
    // Leaving Focus Mode on the live console opens the sidebar: the tab
    // shuts it, and opens it again.
    QRect tab;
    QDeadlineTimer tabBy(45000);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("after_focus"));
        tab = tabAt(besideSidebar);
    } while (tab.isNull() && !tabBy.hasExpired());
    QVERIFY2(!tab.isNull(), qPrintable(describe(tabAt(atEdge))));
    QVERIFY(click(tab.center()));
    QDeadlineTimer shutBy(45000);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("sidebar_shut"));
        tab = tabAt(atEdge);
    } while ((tab.isNull() || !pinBadges(shot).isEmpty()) && !shutBy.hasExpired());
    QVERIFY2(!tab.isNull() && pinBadges(shot).isEmpty(), qPrintable(describe(tab)));
    QVERIFY(click(tab.center()));
    pointerAway();

    // Three recap tiles, newest on top: the spotlight above the two pins.
    QList<QRect> pins, spots;
    QDeadlineTimer openBy(45000);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("feed"));
        pins = pinBadges(shot);
        spots = spotlightBadges(shot);
    } while ((pins.size() != 2 || spots.size() != 1) && !openBy.hasExpired());
    QCOMPARE(pins.size(), 2);
    QCOMPARE(spots.size(), 1);
    QVERIFY2(spots.first().bottom() < pins.first().top(), qPrintable(describe(spots.first()) + " / " + describe(pins.first())));
    QVERIFY(pins.first().bottom() < pins.last().top());
    // Each tile: the picture as its thumbnail left of the badge, and the
    // time under the title.
    for (const QRect &badge : {spots.first(), pins.first(), pins.last()}) {
        const QRect thumbnail(badge.left() - 10 - 144, badge.top(), 144, 81);
        QVERIFY2(countNear(shot, kPhone, thumbnail, 40) > 2000,
                 qPrintable(QStringLiteral("thumbnail %1: %2").arg(describe(thumbnail)).arg(countNear(shot, kPhone, thumbnail, 40))));
        const QRect time(badge.left(), badge.bottom() + 18, 90, 30);
        QVERIFY2(countNear(shot, kTimeText, time, 20) > 8,
                 qPrintable(QStringLiteral("time %1: %2").arg(describe(time)).arg(countNear(shot, kTimeText, time, 20))));
    }
    m_feedShown = true;
}

void ProgramSidebarFeedEndToEndTest::spaceSelectsAndTheCrossRemoves()
{
    QVERIFY(m_feedShown);
    QImage shot = screenshot(QStringLiteral("before_select"));
    const QList<QRect> pins = pinBadges(shot);
    QCOMPARE(pins.size(), 2);
    // The oldest pin: the lowest tile.
    const QRect badge = pins.last();
    const QRect band(sidebarArea().left(), badge.top() - 14, kSidebarWidth, 140);
    QVERIFY2(countNear(shot, kAccent, band, 10) < 40, qPrintable(QString::number(countNear(shot, kAccent, band, 10))));

    // A middle click focuses the tile (it takes focus from any button) but
    // activates nothing; Space then selects it: its 2 px accent frame.
    const QPoint onTile(badge.left() + 120, badge.top() + 40);
    QCOMPARE(x({"mousemove", "--sync", QString::number(onTile.x()), QString::number(onTile.y()), "click", "2"}), 0);
    pointerAway();
    QTest::qWait(300);
    shot = screenshot(QStringLiteral("focused"));
    QVERIFY2(countNear(shot, kAccent, band, 10) < 40, qPrintable(QString::number(countNear(shot, kAccent, band, 10))));
    QCOMPARE(x({"key", "space"}), 0);
    QRect frame;
    QDeadlineTimer selectedBy(30000);
    do {
        QTest::qWait(300);
        shot = screenshot(QStringLiteral("selected"));
        frame = boundsOf(shot, kAccent, band, 10);
    } while ((countNear(shot, kAccent, band, 10) < 400 || frame.height() < 90) && !selectedBy.hasExpired());
    QVERIFY2(countNear(shot, kAccent, band, 10) >= 400 && frame.height() >= 90,
             qPrintable(QStringLiteral("%1 in %2").arg(countNear(shot, kAccent, band, 10)).arg(describe(frame))));
    QVERIFY(frame.contains(badge));

    // Its ×, in the tile's top right corner while the pointer is over it.
    const QPoint cross(frame.right() - 6 - 10, frame.top() + 6 + 10);
    QCOMPARE(x({"mousemove", "--sync", QString::number(frame.center().x()), QString::number(frame.center().y())}), 0);
    QDeadlineTimer crossBy(20000);
    const QRect crossArea(cross - QPoint(10, 10), QSize(21, 21));
    const QColor crossBackground = over(QColor(0x2c, 0x2c, 0x32), Qt::black, 0.55);
    do {
        QTest::qWait(200);
        shot = screenshot(QStringLiteral("cross"));
    } while (countNear(shot, crossBackground, crossArea, 8) < 60 && !crossBy.hasExpired());
    QVERIFY2(countNear(shot, crossBackground, crossArea, 8) >= 60,
             qPrintable(QString::number(countNear(shot, crossBackground, crossArea, 8))));
    QVERIFY(click(cross));

    // recap.json loses the first pin; the feed loses its tile.
    const QJsonObject recap = waitForRecap([](const QJsonArray &items) { return items.size() == 2; });
    const QJsonArray items = recap.value("items").toArray();
    QCOMPARE(items.size(), 2);
    for (const QJsonValue &item : items)
        QVERIFY(!(item.toObject().value("type").toString() == "pin" && item.toObject().value("pinNumber").toInt() == 1));
    pointerAway();
    QDeadlineTimer goneBy(30000);
    do {
        QTest::qWait(300);
        shot = screenshot(QStringLiteral("removed"));
    } while (pinBadges(shot).size() != 1 && !goneBy.hasExpired());
    QCOMPARE(pinBadges(shot).size(), 1);
    QCOMPARE(spotlightBadges(shot).size(), 1);
    m_removed = true;
}

void ProgramSidebarFeedEndToEndTest::summaryStreamsIntoANewCard()
{
    QVERIFY(m_removed);
    // The answer: five lines of solid blocks, 4, 8, 12, 16 and 20 long,
    // streamed a line at a time, so that the finished card shows five white
    // bars of growing length: every piece arrived, once, in order.
    QJsonArray chunks;
    for (int line = 1; line <= 5; ++line)
        chunks.append(QString(4 * line, QChar(0x2588)) + QLatin1Char('\n'));
    m_rig.service().command("ai_answer", {{"chunks", chunks}, {"cost", 1}, {"interval_ms", 150}});
    QImage shot = screenshot(QStringLiteral("before_summary"));
    const QRect side = sidebarArea();
    const QRect actions(side.left(), side.bottom() - 90, kSidebarWidth, 90);
    const QRect summary = boundsOf(shot, kAccent, actions, 6);
    QVERIFY2(summary.width() > 60 && summary.height() > 25, qPrintable(describe(summary)));
    const QRect spotBefore = spotlightBadges(shot).value(0);
    QVERIFY(!spotBefore.isNull());
    QVERIFY(click(summary.center()));
    pointerAway();

    // The summary request reached the fake, and a new card on top of the
    // feed (its top edge in the accent's hue) holds the answer.
    QDeadlineTimer askedBy(45000);
    while (m_rig.service().requestsTo(QStringLiteral("/api/v1/ai/analyse")).isEmpty() && !askedBy.hasExpired())
        QTest::qWait(200);
    const QJsonArray asked = m_rig.service().requestsTo(QStringLiteral("/api/v1/ai/analyse"));
    QCOMPARE(asked.size(), 1);
    // A summary of what the recap holds now: the removed pin is not in it.
    const QJsonObject body = QJsonDocument::fromJson(asked.first().toObject().value("body").toString().toUtf8()).object();
    QCOMPARE(body.value("action").toString(), QStringLiteral("session_summary"));
    QCOMPARE(body.value("images").toArray().size(), 2);
    QStringList summarised;
    for (const QJsonValue &meta : body.value("frame_meta").toArray())
        summarised << meta.toObject().value("keyframe_type").toString() + QString::number(meta.toObject().value("pin_number").toInt());
    summarised.sort();
    QCOMPARE(summarised, QStringList({"pin2", "spotlight0"}));
    const QColor edge = QColor::fromHslF(kAccent.hslHueF(), 0.55, 0.60);
    QRect top, spot;
    QList<int> bars; // the white bars' lengths in the card, top to bottom
    const auto barsIn = [&](const QImage &image, int from, int to) {
        // Runs of at least four rows holding the same count of white
        // pixels: the glyphs' antialiased edges make no run of their own.
        QList<int> found;
        int run = 0, last = -1;
        for (int y = from; y <= to + 1; ++y) {
            const int n = y <= to ? countNear(image, Qt::white, QRect(side.left(), y, kSidebarWidth, 1), 8) : -1;
            if (n == last) {
                ++run;
                continue;
            }
            if (last > 0 && run >= 4 && (found.isEmpty() || found.last() != last))
                found << last;
            last = n;
            run = 1;
        }
        return found;
    };
    QDeadlineTimer cardBy(45000);
    do {
        QTest::qWait(400);
        shot = screenshot(QStringLiteral("summary"));
        spot = spotlightBadges(shot).value(0);
        top = boundsOf(shot, edge, QRect(side.left(), side.top(), kSidebarWidth, spot.isNull() ? side.height() : spot.top() - side.top()), 10);
        bars = top.isNull() || spot.isNull() ? QList<int>() : barsIn(shot, top.bottom(), spot.top() - 40);
    } while ((top.width() < 200 || bars.size() != 5) && !cardBy.hasExpired());
    QVERIFY2(top.width() >= 200, qPrintable(describe(top)));
    QString lengths;
    for (int bar : bars)
        lengths += QString::number(bar) + QLatin1Char(' ');
    QVERIFY2(bars.size() == 5, qPrintable(lengths));
    // Growing lengths, the longest five times the shortest.
    for (int i = 1; i < bars.size(); ++i)
        QVERIFY2(bars.at(i) > bars.at(i - 1), qPrintable(lengths));
    QVERIFY2(qAbs(bars.last() - 5 * bars.first()) <= 10, qPrintable(lengths));
    // The tiles moved down under the card, their order kept.
    QVERIFY(spot.top() > spotBefore.top());
    const QList<QRect> pins = pinBadges(shot);
    QCOMPARE(pins.size(), 1);
    QVERIFY(spot.bottom() < pins.first().top());
}

void ProgramSidebarFeedEndToEndTest::exportWritesAPowerPointDeck()
{
    QVERIFY(m_removed);
    QImage shot = screenshot(QStringLiteral("before_export"));
    const QRect side = sidebarArea();
    const QRect summary = boundsOf(shot, kAccent, QRect(side.left(), side.bottom() - 90, kSidebarWidth, 90), 6);
    QVERIFY2(summary.width() > 60, qPrintable(describe(summary)));
    // The three action buttons share the bar equally, 8 px apart: "Export ▾"
    // is the third.
    const QPoint exportAt(summary.center().x() + 2 * (summary.width() + 8), summary.center().y());
    // The menu (PDF, PowerPoint, Keynote) is wider than the button and
    // reaches past the window's right edge over the empty desktop: the keys
    // go to it once it is there.
    const QRect client = clientArea();
    const QRect pastWindow(client.right() + 8, client.top() + client.height() / 2, kScreen.width() - client.right() - 9,
                           kScreen.height() - client.top() - client.height() / 2);
    const auto lit = [&](const QImage &image) {
        return image.isNull() ? 0 : pastWindow.width() * pastWindow.height() - countNear(image, Qt::black, pastWindow, 6);
    };
    QVERIFY2(lit(shot) < 50, qPrintable(QString::number(lit(shot))));
    QVERIFY(click(exportAt));
    QDeadlineTimer menuBy(30000);
    do {
        QTest::qWait(300);
        shot = screenshot(QStringLiteral("export_menu"));
    } while (lit(shot) < 500 && !menuBy.hasExpired());
    QVERIFY2(lit(shot) >= 500, qPrintable(QString::number(lit(shot))));
    QCOMPARE(x({"key", "Down", "Down", "Return"}), 0);
    const QString dialogName = test::exactName(QStringLiteral("Export Session Recap"));
    const QString dialog = m_screen.waitForWindow(dialogName, 45000, 300);
    QVERIFY2(!dialog.isEmpty(), "no save dialog");

    // The suggested name in the recap's folder, as offered. A Return that
    // came before the dialog's name field took focus is sent again while
    // the dialog is still there.
    const QString recapDir = QFileInfo(liveRecap().value("path").toString()).absolutePath();
    QVERIFY(!recapDir.isEmpty());
    QStringList decks;
    QDeadlineTimer writtenBy(90000);
    QDeadlineTimer returnAgainBy(0);
    do {
        if (returnAgainBy.hasExpired() && !m_screen.findWindow(dialogName).isEmpty()) {
            m_screen.key(dialog, QStringLiteral("Return"), true);
            returnAgainBy.setRemainingTime(15000);
        }
        QTest::qWait(300);
        decks = QDir(recapDir).entryList({QStringLiteral("*.pptx")}, QDir::Files);
    } while (decks.isEmpty() && !writtenBy.hasExpired());
    QCOMPARE(decks.size(), 1);
    // "Done" (Esc) closes the message that follows.
    const QString boxName = test::exactName(QStringLiteral("Recap exported"));
    QVERIFY2(!m_screen.waitForWindow(boxName, 45000, 300).isEmpty(), "no message after the export");
    QDeadlineTimer closedBy(45000);
    QDeadlineTimer escapeAgainBy(0);
    QString box;
    while (!(box = m_screen.findWindow(boxName)).isEmpty() && !closedBy.hasExpired()) {
        if (escapeAgainBy.hasExpired()) {
            m_screen.key(box, QStringLiteral("Escape"), true);
            escapeAgainBy.setRemainingTime(10000);
        }
        QTest::qWait(300);
    }
    QVERIFY(box.isEmpty());

    QByteArray output;
    QCOMPARE(test::runProcess(QStringLiteral("unzip"), {"-t", QDir(recapDir).filePath(decks.first())}, &output, 60000), 0);
    QVERIFY2(output.contains("No errors detected"), output.constData());
    // Two slides: the second pin and the spotlight.
    QVERIFY2(output.contains("ppt/slides/slide2.xml") && !output.contains("ppt/slides/slide3.xml"), output.constData());
}

VELMARINTH_NETNS_TEST_MAIN(ProgramSidebarFeedEndToEndTest)
#include "tst_program_sidebar_feed_e2e.moc"
